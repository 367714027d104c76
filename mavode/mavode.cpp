// Mavode plays one sound file through the wave-output device and ends. WinMain reads the
// command line, recognises the file with the format readers, opens the device with a hidden
// window as the notification target and runs the message loop; the engine (engine.cpp)
// plays from the device's notifications. A second start stops the first.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "mavode/engine.h"
#include "mavode/mavode.h"
#include "mavode/options.h"
#include "win16/mmsystem.h"
#include "win16/windows.h"

using namespace win16;
using namespace mavode;

namespace {

constexpr const char* kAppName = "Mavode";
constexpr const char* kUsage =
    "Mavode 1.0, 22 December 2026\n"
    "\n"
    "Usage:\n"
    "MAVODE input_file [-r speed] [-s] [-u] [-v]\n"
    "\n"
    "input_file: Sound file name. Required\n"
    "-r:    set output rate (samples/sec)\n"
    "-s:    sample is signed\n"
    "-u:    sample is U_LAW\n"
    "-v:    verbose output\n"
    "\n"
    "Written for the speechkit sound toolkit.";

bool file_exists(const char* path) {
  struct stat st;
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Opens a regular file for reading; -1 when it is not there.
int open_input(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// An input that cannot seek (a pipe, a FIFO, a terminal) is read to its end into an
// unnamed temporary file, which then stands for it: the readers seek back and forth, and
// the engine must not open the name a second time (a FIFO's writer is gone by then, a
// pipe's bytes are consumed). Returns the copy at byte 0, or -1 with errno set.
int seekable_copy(int fd) {
  const char* tmp = std::getenv("TMPDIR");
  int copy =
      ::open(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
  if (copy < 0) copy = ::memfd_create("mavode-input", MFD_CLOEXEC);
  if (copy < 0) return -1;
  std::vector<char> buf(1 << 16);
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) break;
    ssize_t put = got < 0 ? -1 : 0;
    while (put >= 0 && put < got) {
      const ssize_t n = ::write(copy, buf.data() + put, static_cast<std::size_t>(got - put));
      if (n < 0 && errno == EINTR) continue;
      put = n < 0 ? -1 : put + n;
    }
    if (put < 0) {
      const int saved = errno;
      ::close(copy);
      errno = saved;
      return -1;
    }
  }
  if (::lseek(copy, 0, SEEK_SET) != 0) {
    ::close(copy);
    return -1;
  }
  return copy;
}

bool seekable(int fd) { return ::lseek(fd, 0, SEEK_CUR) >= 0 || errno != ESPIPE; }

void cannot_read(const std::string& name, int error) {
  const std::string text = "Input file could not be read:\n" + name + "\n" + std::strerror(error);
  MessageBox(nullptr, text.c_str(), kAppName, MB_ICONEXCLAMATION | MB_OK);
}

// Makes the help file's directory the current one and opens the viewer.
void start_help(HWND hwnd, const std::string& help_path, UINT command, const char* key) {
  PathParts p = split_path(help_path);
  // The folder without its trailing separator, "/" for the root.
  std::string dir(p.dir.empty() ? std::string_view(".") : std::string_view(p.dir));
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (::chdir(dir.c_str()) != 0) {
    // the viewer gets the full path anyway
  }
  WinHelp(hwnd, help_path.c_str(), command, reinterpret_cast<DWORD_PTR>(key));
}

}  // namespace

int WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nCmdShow) {
  (void)nCmdShow;
  // 1. The command-line state and the playback state.
  char cmdline[kCommandLineBytes];
  char szModuleName[260];
  reset_playback_state();  // size, stereo, speed, style 0; data_bytes to the end; abort_output 0

  // 2. One copy plays; a second start stops it.
  if (hPrevInstance == nullptr) {
    WNDCLASS wndclass{};
    wndclass.style = 0;
    wndclass.lpfnWndProc = WNDPROC;
    wndclass.cbClsExtra = 0;
    wndclass.cbWndExtra = 0;
    wndclass.hInstance = hInstance;
    wndclass.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
    wndclass.hCursor = LoadCursor(nullptr, IDC_ARROW);
    wndclass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    wndclass.lpszMenuName = nullptr;
    wndclass.lpszClassName = kAppName;
    RegisterClass(&wndclass);
  } else {
    HWND running = FindWindow(kAppName, kAppName);
    if (running != nullptr) {
      SendMessage(running, WM_DESTROY, 0, 0);
    } else {
      MessageBox(nullptr, "Null handle", kAppName, MB_ICONEXCLAMATION | MB_OK);
    }
    return 1;
  }

  // 3. The hidden window that receives the device's notifications.
  HWND hwnd = CreateWindow(kAppName, kAppName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, hInstance, nullptr);

  // 4, 5. The command line and the help file beside the program.
  const Options options = parse_command_line(lpCmdLine, cmdline);
  const int error_flag = options.error_flag;
  const int local_verbose = options.local_verbose;
  const char* infile_name = options.infile_name;
  GetModuleFileName(hInstance, szModuleName, sizeof szModuleName);
  PathParts module = split_path(szModuleName);
  const std::string help_path = module.drive + module.dir + "mavode" + "." + "hlp";

  // 6. Help, or the usage box.
  if (error_flag != 0 || infile_name == nullptr) {
    if (!file_exists(help_path.c_str()) || error_flag == 2) {
      MessageBox(nullptr, kUsage, kAppName, MB_OK);
      return 0;
    }
    if (error_flag == 1) {
      start_help(hwnd, help_path, HELP_KEY, "options");
    } else {
      start_help(hwnd, help_path, HELP_INDEX, nullptr);
    }
    return 0;
  }

  // 7, 8. The name as given; failing that, its 8.3 form.
  const std::string given = infile_name;
  std::string opened = given;
  int fd = open_input(given.c_str());
  if (fd < 0) {
    opened = short_name(given.c_str());
    fd = open_input(opened.c_str());
  }
  if (fd < 0) {
    const std::string text = "Input file not found:\n" + given;
    MessageBox(nullptr, text.c_str(), kAppName, MB_ICONEXCLAMATION | MB_OK);
    return 0;
  }
  const bool copied = !seekable(fd);
  if (copied) {
    const int copy = seekable_copy(fd);
    const int error = errno;
    ::close(fd);
    if (copy < 0) {
      cannot_read(given, error);
      return 0;
    }
    fd = copy;
  }
  infile_name = opened.c_str();
  infile = ::fdopen(fd, "rb");
  if (infile == nullptr) {
    ::close(fd);
    const std::string text = "Input file not found:\n" + given;
    MessageBox(nullptr, text.c_str(), kAppName, MB_ICONEXCLAMATION | MB_OK);
    return 0;
  }
  if (!read_header()) {
    MessageBox(nullptr, "Short Input File", kAppName, MB_ICONEXCLAMATION | MB_OK);
    std::fclose(infile);
    infile = nullptr;
    return 0;
  }

  // 9. Recognition; an unclaimed file plays raw from byte 0.
  recognise();
  long data_at = std::ftell(infile);
  if (data_at < 0) data_at = 0;

  // 10. The information box.
  if (local_verbose == 1) {
    const char* fmt = "Playing: %s\nFile type: %s, Speed: %u.%s%s%s";
    const char* shown_type = type != nullptr ? type : "(null)";
    const char* st = stereo ? " Stereo detected." : "";
    const char* sz = size != kSize8Bit ? " 16-bit." : "";
    const char* ad = style == kStyleAdpcm ? " ADPCM." : "";
    const int need = std::snprintf(nullptr, 0, fmt, infile_name, shown_type, unsigned{speed}, st, sz, ad);
    std::vector<char> text(static_cast<std::size_t>(need > 0 ? need : 0) + 1);
    std::snprintf(text.data(), text.size(), fmt, infile_name, shown_type, unsigned{speed}, st, sz, ad);
    MessageBox(nullptr, text.data(), kAppName, MB_OK);
  }

  // 11. The engine reads through infile2; a copied input is reopened through its
  // descriptor, never by its name.
  std::string infile2_name = copied ? "/proc/self/fd/" + std::to_string(::fileno(infile)) : infile_name;
  infile2 = mmioOpen(infile2_name.data(), nullptr, MMIO_READ);
  if (copied && infile2 == nullptr) {
    cannot_read(given, errno);
    std::fclose(infile);
    infile = nullptr;
    return 0;
  }
  mmioSeek(infile2, static_cast<LONG>(data_at > 0x7FFFFFFF ? 0x7FFFFFFF : data_at), SEEK_SET);

  // 12, 13. The buffers and the device: stereo, then mono, then the whole sound in one buffer.
  struct stat st;
  const std::uint64_t file_bytes =
      ::fstat(::fileno(infile), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  const MMRESULT rc = open_wave_out(hwnd, file_bytes);
  const bool open = rc == MMSYSERR_NOERROR;
  if (!open) {
    char errmsg[256 + 32];
    waveOutGetErrorText(rc, errmsg, 256);
    const bool help = file_exists(help_path.c_str());
    if (help) {
      std::strcat(errmsg, "\n\n\nHelp is available...");
      if (MessageBox(nullptr, errmsg, kAppName, MB_ICONEXCLAMATION | MB_OKCANCEL) == IDOK) {
        start_help(hwnd, help_path, HELP_KEY, "troubleshooting");
      }
    } else {
      MessageBox(nullptr, errmsg, kAppName, MB_ICONEXCLAMATION | MB_OK);
    }
    std::fclose(infile);
    infile = nullptr;
    mmioClose(infile2, 0);
    infile2 = nullptr;
    return 0;
  }

  // 14. Playback runs inside the dispatched messages.
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }

  // 15.
  std::fclose(infile);
  infile = nullptr;
  mmioClose(infile2, 0);
  infile2 = nullptr;
  return static_cast<int>(msg.wParam);
}
