// The layer's services on their own: memory, file I/O, the message queue fed from device
// threads, wave output over the file sink (formats, flags, completion order, reset) and the
// texts and boxes.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "win16/internal.h"
#include "win16/mmsystem.h"
#include "win16/wave_backend.h"
#include "win16/windows.h"

using namespace win16;

namespace {

std::string temp_dir() {
  char tmpl[] = "/tmp/win16-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

std::vector<unsigned char> read_all(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Windows made here become findable in a runtime folder of this test's own.
void private_runtime() {
  static const struct Folder {
    std::string path = temp_dir();
    ~Folder() { std::system(("rm -rf " + path).c_str()); }
  } folder;
  ::setenv("XDG_RUNTIME_DIR", folder.path.c_str(), 1);
}

TEST(Memory, BlocksBeyondOneSegment) {
  const DWORD bytes = 3 * 65536 + 17;
  HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE | GMEM_DDESHARE, bytes);
  ASSERT_NE(h, nullptr);
  auto* p = static_cast<unsigned char*>(GlobalLock(h));
  ASSERT_NE(p, nullptr);
  bool zeroed = true;
  for (DWORD i = 0; i < bytes; ++i) {
    zeroed = zeroed && p[i] == 0;
    p[i] = static_cast<unsigned char>(i);
  }
  EXPECT_TRUE(zeroed);
  EXPECT_EQ(p[bytes - 1], static_cast<unsigned char>(bytes - 1));
  EXPECT_EQ(GlobalUnlock(h), FALSE);
  EXPECT_EQ(GlobalFree(h), nullptr);
  EXPECT_EQ(GlobalLock(nullptr), nullptr);
}

TEST(FileIO, OpenSeekReadClose) {
  const std::string dir = temp_dir();
  std::string path = dir + "/f.bin";
  {
    std::ofstream f(path, std::ios::binary);
    for (int i = 0; i < 300; ++i) f.put(static_cast<char>(i));
  }
  std::string missing = dir + "/missing";
  EXPECT_EQ(mmioOpen(missing.data(), nullptr, MMIO_READ), nullptr);
  HMMIO h = mmioOpen(path.data(), nullptr, MMIO_READ);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(mmioSeek(h, 290, SEEK_SET), 290);
  char buf[64];
  EXPECT_EQ(mmioRead(h, buf, 64), 10);
  EXPECT_EQ(static_cast<unsigned char>(buf[0]), 290 % 256);
  EXPECT_EQ(mmioRead(h, buf, 64), 0);
  EXPECT_EQ(mmioRead(h, buf, -1), -1);
  EXPECT_EQ(mmioRead(nullptr, buf, 4), -1);
  EXPECT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
  std::system(("rm -rf " + dir).c_str());
}

// Reads go through a buffer; every read and seek must still land where the file says, also
// across the buffer's edges, from the end, back into what was read and past the end.
TEST(FileIO, BufferedReadsAndSeeksMatchTheFile) {
  const std::string dir = temp_dir();
  std::string path = dir + "/f.bin";
  const long size = 200001;  // three buffers and an odd rest
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  for (long i = 0; i < size; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i * 7) ^ (i >> 8));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), size);
  }
  struct Step {
    int origin;     // SEEK_SET, SEEK_CUR, SEEK_END, or -1 for a read
    LONG amount;    // the offset, or the byte count to read
    LONG expected;  // the seek's result or the bytes read
  } steps[] = {
      {-1, 256, 256},                {-1, 65536 - 300, 65236},  {-1, 100, 100},  // across the edge
      {SEEK_CUR, -200, 65392},       {-1, 4, 4},                                 // back into the buffer
      {SEEK_END, 0, size},           {-1, 10, 0},                                // at the end
      {SEEK_END, -10, size - 10},    {-1, 64, 10},                               // the last bytes
      {SEEK_END, -size - 1, -1},     {-1, 1, 0},                                 // refused: stays at the end
      {SEEK_SET, -1, -1},            {SEEK_CUR, 0, size},
      {SEEK_SET, 3, 3},              {-1, 70000, 70000},                          // larger than the buffer
      {SEEK_CUR, 0, 70003},          {-1, 2, 2},
      {SEEK_SET, size + 50, size + 50}, {-1, 8, 0},                               // past the end
      {SEEK_SET, 131072, 131072},    {SEEK_CUR, -131071, 1},   {-1, 65536, 65536},
      {SEEK_END, -65537, size - 65537}, {-1, 65537, 65537},    {-1, 1, 0},
  };
  HMMIO h = mmioOpen(path.data(), nullptr, MMIO_READ);
  ASSERT_NE(h, nullptr);
  long pos = 0;
  std::vector<char> buf(70000);
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE("step " + std::to_string(n++));
    if (s.origin >= 0) {
      const LONG got = mmioSeek(h, s.amount, s.origin);
      ASSERT_EQ(got, s.expected);
      if (got >= 0) pos = got;
      continue;
    }
    const LONG got = mmioRead(h, buf.data(), s.amount);
    ASSERT_EQ(got, s.expected);
    for (LONG i = 0; i < got; ++i) {
      ASSERT_EQ(static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]), bytes[static_cast<std::size_t>(pos + i)])
          << "byte " << pos + i;
    }
    pos += got;
  }
  EXPECT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
  std::system(("rm -rf " + dir).c_str());
}

// A window whose procedure records what it is given.
std::vector<MSG> seen;
LRESULT recorder(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  seen.push_back(MSG{hwnd, message, wParam, lParam, 0, {0, 0}});
  return 7;
}

HWND recording_window(const char* name) {
  WNDCLASS wc{};
  wc.lpfnWndProc = recorder;
  wc.lpszClassName = name;
  RegisterClass(&wc);
  return CreateWindow(name, name, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                      CW_USEDEFAULT, nullptr, nullptr, nullptr, nullptr);
}

// Runs the message loop until WM_QUIT; returns its exit code.
int loop() {
  MSG msg{};
  while (GetMessage(&msg, nullptr, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessage(&msg);
  }
  return static_cast<int>(msg.wParam);
}

TEST(Messages, PostedFromThreadsInOrderAndQuitComesLast) {
  private_runtime();
  HWND w = recording_window("QueueTest");
  ASSERT_NE(w, nullptr);
  seen.clear();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([w, t] {
      for (int i = 0; i < 200; ++i) PostMessage(w, static_cast<UINT>(0x400 + t), static_cast<WPARAM>(i), 0);
    });
  }
  for (auto& t : threads) t.join();
  PostQuitMessage(3);
  PostMessage(w, 0x500, 0, 0);  // still delivered: the quit waits for an empty queue
  EXPECT_EQ(loop(), 3);
  ASSERT_EQ(seen.size(), 801u);
  WPARAM next[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
    const int t = seen[i].message - 0x400;
    ASSERT_TRUE(t >= 0 && t < 4);
    EXPECT_EQ(seen[i].wParam, next[t]++);
  }
  EXPECT_EQ(seen.back().message, 0x500);
  EXPECT_EQ(SendMessage(w, 0x401, 1, 2), 7);  // a window of this program: called at once
  EXPECT_EQ(FindWindow("QueueTest", "QueueTest"), w);
  EXPECT_EQ(FindWindow("NoSuchClass", "NoSuchClass"), nullptr);
}

TEST(Messages, ArgumentBreaksOfAForeignLineAreItsSpaces) {
  const char line[] = "a b";
  EXPECT_FALSE(IsArgumentBreak(line, 0));
  EXPECT_TRUE(IsArgumentBreak(line, 1));
}

// Captures what fn writes to standard error.
template <typename Fn>
std::string stderr_of(Fn fn) {
  std::fflush(stderr);
  const std::string dir = temp_dir();
  const std::string path = dir + "/err";
  const int saved = ::dup(2);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  fn();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  const auto bytes = read_all(path);
  std::system(("rm -rf " + dir).c_str());
  return std::string(bytes.begin(), bytes.end());
}

TEST(Boxes, CaptionColonTextAndCancelWithoutATerminal) {
  int answer = 0;
  const int saved_in = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
  EXPECT_EQ(stderr_of([&] { answer = MessageBox(nullptr, "two\nlines", "Cap", MB_OKCANCEL | MB_ICONEXCLAMATION); }),
            "Cap: two\nlines\n");
  EXPECT_EQ(answer, IDCANCEL);
  EXPECT_EQ(stderr_of([&] { answer = MessageBox(nullptr, "t", "C", MB_OK); }), "C: t\n");
  EXPECT_EQ(answer, IDOK);
  ::dup2(saved_in, 0);
  ::close(saved_in);
}

TEST(Boxes, ErrorTexts) {
  char text[256];
  EXPECT_EQ(waveOutGetErrorText(MMSYSERR_NOMEM, text, sizeof text), MMSYSERR_NOERROR);
  EXPECT_STREQ(text, "There is not enough memory available for this task.");
  EXPECT_EQ(waveOutGetErrorText(999, text, sizeof text), MMSYSERR_BADERRNUM);
  EXPECT_GT(std::strlen(text), 0u);
  char small[6];
  waveOutGetErrorText(MMSYSERR_NODRIVER, small, sizeof small);
  EXPECT_STREQ(small, "There");
}

// ---------------------------------------------------------------------------------------
// Wave output over the file sink.

struct SinkRun {
  std::string dir = temp_dir();
  std::string path = dir + "/out.wav";
  ~SinkRun() { std::system(("rm -rf " + dir).c_str()); }
  void use(const std::string& flags) { ::setenv("WAVE_OUT_DEVICE", ("wav:" + path + flags).c_str(), 1); }
};

PCMWAVEFORMAT pcm(WORD channels, DWORD rate, WORD bits) {
  PCMWAVEFORMAT f{};
  f.wf.wFormatTag = WAVE_FORMAT_PCM;
  f.wf.nChannels = channels;
  f.wf.nSamplesPerSec = rate;
  f.wf.nBlockAlign = static_cast<WORD>(channels * bits / 8);
  f.wf.nAvgBytesPerSec = rate * f.wf.nBlockAlign;
  f.wBitsPerSample = bits;
  return f;
}

TEST(WaveOut, FileSinkFormatsAndFlags) {
  SinkRun s;
  struct Case {
    std::string flags;
    PCMWAVEFORMAT format;
    DWORD open_flags;
    MMRESULT result;
  } cases[] = {
      {"", pcm(2, 44100, 16), 0, MMSYSERR_NOERROR},
      {"", pcm(1, 8000, 8), WAVE_ALLOWSYNC, MMSYSERR_NOERROR},
      {",mono", pcm(2, 22050, 8), 0, WAVERR_BADFORMAT},
      {",mono", pcm(1, 22050, 8), 0, MMSYSERR_NOERROR},
      {",sync", pcm(1, 22050, 8), 0, WAVERR_SYNC},
      {",mono,sync", pcm(1, 22050, 8), WAVE_ALLOWSYNC, MMSYSERR_NOERROR},
      {",sync,mono", pcm(2, 22050, 8), WAVE_ALLOWSYNC, WAVERR_BADFORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::remove(s.path.c_str());
    s.use(c.flags);
    HWAVEOUT h = nullptr;
    EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &c.format.wf, 0, 0, c.open_flags), c.result);
    EXPECT_EQ(::access(s.path.c_str(), F_OK) == 0, c.result == MMSYSERR_NOERROR)
        << "the file appears exactly when a device opens";
    if (h != nullptr) {
      EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    }
  }
  // Not PCM, a query only, and no device.
  std::remove(s.path.c_str());
  s.use("");
  PCMWAVEFORMAT other = pcm(1, 8000, 8);
  other.wf.wFormatTag = 2;
  HWAVEOUT h = nullptr;
  EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &other.wf, 0, 0, 0), WAVERR_BADFORMAT);
  const PCMWAVEFORMAT mono = pcm(1, 8000, 8);
  EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &mono.wf, 0, 0, WAVE_FORMAT_QUERY), MMSYSERR_NOERROR);
  EXPECT_NE(::access(s.path.c_str(), F_OK), 0);
  ::setenv("WAVE_OUT_DEVICE", "none", 1);
  EXPECT_EQ(waveOutOpen(&h, WAVE_MAPPER, &mono.wf, 0, 0, 0), MMSYSERR_NODRIVER);
  EXPECT_EQ(waveOutOpen(&h, 3, &mono.wf, 0, 0, 0), MMSYSERR_BADDEVICEID);
  EXPECT_EQ(waveOutReset(nullptr), MMSYSERR_INVALHANDLE);
}

std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}

// The sink's file as a reader sees it: the 44-byte header of a PCM WAVE file, sizes that agree
// with the file's length, and the data.
struct WaveFile {
  bool whole = false;
  unsigned channels = 0, rate = 0, bits = 0;
  std::vector<unsigned char> data;
};
WaveFile read_wave(const std::string& path) {
  WaveFile w;
  const auto f = read_all(path);
  if (f.size() < 44 || std::memcmp(f.data(), "RIFF", 4) != 0 || std::memcmp(f.data() + 8, "WAVEfmt ", 8) != 0 ||
      le32(&f[16]) != 16 || std::memcmp(f.data() + 36, "data", 4) != 0) {
    return w;
  }
  w.channels = f[22] | (f[23] << 8);
  w.rate = le32(&f[24]);
  w.bits = f[34] | (f[35] << 8);
  const std::uint32_t n = le32(&f[40]);
  if (f.size() != 44 + std::size_t{n} + (n & 1) || le32(&f[4]) != 36 + n + (n & 1)) return w;
  w.data.assign(f.begin() + 44, f.begin() + 44 + n);
  w.whole = true;
  return w;
}

TEST(WaveOut, FileSinkIsAWholeFileAfterEveryBuffer) {
  SinkRun s;
  s.use("");
  const PCMWAVEFORMAT f = pcm(2, 22050, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0), MMSYSERR_NOERROR);
  WaveFile w = read_wave(s.path);
  ASSERT_TRUE(w.whole) << "whole as soon as the device opens";
  EXPECT_EQ(w.channels, 2u);
  EXPECT_EQ(w.rate, 22050u);
  EXPECT_EQ(w.bits, 16u);
  EXPECT_TRUE(w.data.empty());
  std::vector<unsigned char> expected;
  // Odd and even sizes: the pad byte comes and goes; a buffer of 0 bytes changes nothing.
  for (const DWORD n : {3u, 4096u, 0u, 1u, 70001u, 2u}) {
    SCOPED_TRACE(n);
    std::vector<char> buf(n);
    for (DWORD i = 0; i < n; ++i) buf[i] = static_cast<char>(expected.size() + i * 13);
    WAVEHDR hdr{};
    hdr.lpData = buf.data();
    hdr.dwBufferLength = n;
    ASSERT_EQ(waveOutPrepareHeader(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    ASSERT_EQ(waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
    expected.insert(expected.end(), buf.begin(), buf.end());
    w = read_wave(s.path);
    ASSERT_TRUE(w.whole);
    ASSERT_EQ(w.data, expected);
    waveOutUnprepareHeader(h, &hdr, sizeof hdr);
  }
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(read_wave(s.path).data, expected);
}

TEST(WaveOut, BuffersCompleteInOrderWithOneNotificationEach) {
  private_runtime();
  SinkRun s;
  for (const std::string flags : {"", ",realtime"}) {
    SCOPED_TRACE(flags);
    s.use(flags);
    HWND w = recording_window("SinkTest");
    seen.clear();
    const PCMWAVEFORMAT f = pcm(1, 64000, 8);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, reinterpret_cast<DWORD_PTR>(w), 0, CALLBACK_WINDOW),
              MMSYSERR_NOERROR);
    char a[3] = {1, 2, 3}, b[2] = {4, 5};
    WAVEHDR ha{}, hb{}, hc{};
    ha.lpData = a;
    ha.dwBufferLength = 3;
    hb.lpData = b;
    hb.dwBufferLength = 2;
    hc.lpData = nullptr;
    hc.dwBufferLength = 0;
    EXPECT_EQ(waveOutWrite(h, &ha, sizeof ha), WAVERR_UNPREPARED);
    for (WAVEHDR* hdr : {&ha, &hb, &hc}) {
      ASSERT_EQ(waveOutPrepareHeader(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
      ASSERT_EQ(waveOutWrite(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    }
    // Three completions, then the loop ends.
    int done = 0;
    MSG msg{};
    while (done < 3 && GetMessage(&msg, nullptr, 0, 0)) {
      DispatchMessage(&msg);
      if (msg.message == MM_WOM_DONE) ++done;
    }
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].message, MM_WOM_OPEN);
    EXPECT_EQ(seen[1].lParam, reinterpret_cast<LPARAM>(&ha));
    EXPECT_EQ(seen[2].lParam, reinterpret_cast<LPARAM>(&hb));
    EXPECT_EQ(seen[3].lParam, reinterpret_cast<LPARAM>(&hc));
    EXPECT_EQ(seen[1].wParam, reinterpret_cast<WPARAM>(h));
    EXPECT_TRUE(ha.dwFlags & WHDR_DONE);
    for (WAVEHDR* hdr : {&ha, &hb, &hc}) EXPECT_EQ(waveOutUnprepareHeader(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE) << "a closed device is not followed";
    const auto file = read_all(s.path);
    ASSERT_EQ(file.size(), 44u + 5 + 1);  // odd data: a pad byte
    EXPECT_EQ(std::vector<unsigned char>(file.begin() + 44, file.begin() + 49),
              (std::vector<unsigned char>{1, 2, 3, 4, 5}));
    EXPECT_EQ(file[40], 5);
    EXPECT_EQ(file[4], 36 + 5 + 1);
    MSG rest{};
    PostQuitMessage(0);
    while (GetMessage(&rest, nullptr, 0, 0)) DispatchMessage(&rest);  // MM_WOM_CLOSE
  }
}

TEST(WaveOut, ResetReturnsEveryQueuedBufferAtOnce) {
  private_runtime();
  SinkRun s;
  s.use(",realtime");
  HWND w = recording_window("ResetTest");
  seen.clear();
  const PCMWAVEFORMAT f = pcm(1, 8000, 8);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, reinterpret_cast<DWORD_PTR>(w), 0, CALLBACK_WINDOW),
            MMSYSERR_NOERROR);
  // Two buffers of a minute each: only a reset ends them in time.
  std::vector<char> a(480000, 1), b(480000, 2);
  WAVEHDR ha{}, hb{};
  ha.lpData = a.data();
  ha.dwBufferLength = static_cast<DWORD>(a.size());
  hb.lpData = b.data();
  hb.dwBufferLength = static_cast<DWORD>(b.size());
  for (WAVEHDR* hdr : {&ha, &hb}) {
    waveOutPrepareHeader(h, hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutUnprepareHeader(h, &ha, sizeof ha), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_FALSE(ha.dwFlags & WHDR_INQUEUE);
  EXPECT_FALSE(hb.dwFlags & WHDR_INQUEUE);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  PostQuitMessage(0);
  loop();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].message, MM_WOM_DONE);
  EXPECT_EQ(seen[1].lParam, reinterpret_cast<LPARAM>(&ha));
  EXPECT_EQ(seen[2].message, MM_WOM_DONE);
  EXPECT_EQ(seen[2].lParam, reinterpret_cast<LPARAM>(&hb));
  EXPECT_EQ(read_all(s.path).size(), 44u + 960000) << "every buffer written is in the file";
}

// ---------------------------------------------------------------------------------------
// Copies of a program finding each other.

// The runtime folder: the user's own private XDG_RUNTIME_DIR, else one made under TMPDIR;
// never one that another user (or a link, a file, loose permissions) could have provided, and
// then standard error says why, once.
TEST(Copies, RuntimeFolderIsOnlyEverThisUsersOwn) {
  const std::string uid = std::to_string(::getuid());
  struct Case {
    const char* name;
    std::function<void(const std::string& base, const std::string& fallback)> set_up;
    std::string expected;  // "xdg", "fallback", or the reason the folder is refused
  } cases[] = {
      {"private XDG_RUNTIME_DIR", [](const std::string& b, const std::string&) {
         ::mkdir((b + "/xdg").c_str(), 0700);
         ::setenv("XDG_RUNTIME_DIR", (b + "/xdg").c_str(), 1);
       }, "xdg"},
      {"XDG_RUNTIME_DIR open to others", [](const std::string& b, const std::string&) {
         ::mkdir((b + "/xdg").c_str(), 0700);
         ::chmod((b + "/xdg").c_str(), 0755);
         ::setenv("XDG_RUNTIME_DIR", (b + "/xdg").c_str(), 1);
       }, "fallback"},
      {"XDG_RUNTIME_DIR relative", [](const std::string&, const std::string&) { ::setenv("XDG_RUNTIME_DIR", "xdg", 1); },
       "fallback"},
      {"no XDG_RUNTIME_DIR", [](const std::string&, const std::string&) {}, "fallback"},
      {"fallback is a link", [](const std::string& b, const std::string& f) {
         ::mkdir((b + "/elsewhere").c_str(), 0700);
         ::symlink((b + "/elsewhere").c_str(), f.c_str());
       }, "is a symbolic link"},
      {"fallback is a file", [](const std::string&, const std::string& f) { std::ofstream(f) << "x"; },
       "is not a folder"},
      {"fallback open to others", [](const std::string&, const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       }, "is open to other users (mode 0777)"},
      {"fallback made by another user", [](const std::string&, const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         if (::chown(f.c_str(), 65534, 65534) != 0) ::chmod(f.c_str(), 0777);
       }, ::getuid() == 0 ? "belongs to another user (uid 65534)" : "is open to other users (mode 0777)"},
  };
  const char* saved_xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore_xdg = saved_xdg != nullptr ? saved_xdg : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = temp_dir();
    const std::string fallback = base + "/win16-" + uid;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", base.c_str(), 1);
    c.set_up(base, fallback);
    std::string first, second;
    const std::string err = stderr_of([&] {
      first = detail::user_runtime_dir();
      second = detail::user_runtime_dir();
    });
    EXPECT_EQ(first, second);
    if (c.expected == "xdg" || c.expected == "fallback") {
      const std::string want = c.expected == "xdg" ? base + "/xdg/win16" : fallback;
      EXPECT_EQ(first, want);
      struct stat st;
      ASSERT_EQ(::lstat(want.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(first, "");
      EXPECT_EQ(err, std::string(program_invocation_short_name) + ": the runtime folder " + fallback + " " + c.expected +
                         ", so copies of this program cannot find each other: a second start cannot stop a running copy\n")
          << "said once";
      EXPECT_EQ(::access((base + "/elsewhere/win16").c_str(), F_OK), -1) << "nothing is made through a link";
    }
    std::system(("rm -rf " + base).c_str());
  }
  ::unsetenv("TMPDIR");
  if (restore_xdg.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", restore_xdg.c_str(), 1);
  }
}

// A copy of win16_copy run with its own runtime folder; its status and standard error.
class Copy {
 public:
  Copy(const std::string& runtime, long delay_ms, long play_ms, const std::string& tmpdir = "") {
    err_path_ = runtime + "/../err-" + std::to_string(++count_);
    const std::string xdg = "XDG_RUNTIME_DIR=" + runtime, tmp = "TMPDIR=" + tmpdir;
    std::vector<const char*> env = {xdg.c_str()};
    if (!tmpdir.empty()) {
      env[0] = "XDG_RUNTIME_DIR=";
      env.push_back(tmp.c_str());
    }
    env.push_back(nullptr);
    const std::string d = std::to_string(delay_ms), p = std::to_string(play_ms);
    const char* argv[] = {WIN16_COPY, d.c_str(), p.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (::posix_spawn(&pid_, WIN16_COPY, &actions, nullptr, const_cast<char**>(argv), const_cast<char**>(env.data())) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  // The exit status, or -1 when it did not end within the time (then it is killed).
  int wait(int ms = 15000) {
    for (int waited = 0; pid_ > 0; waited += 2) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (waited >= ms) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
  }
  std::string err() const {
    const auto b = read_all(err_path_);
    return std::string(b.begin(), b.end());
  }
  ~Copy() { wait(); }

 private:
  static inline int count_ = 0;
  pid_t pid_ = -1;
  std::string err_path_;
};

struct CopiesRun {
  std::string dir = temp_dir();
  std::string runtime = dir + "/run";
  CopiesRun() { ::mkdir(runtime.c_str(), 0700); }
  ~CopiesRun() { std::system(("rm -rf " + dir).c_str()); }
};

// A second start stops the first also when the first holds the instance lock but has no
// window yet: the second waits for the window instead of finding none.
TEST(Copies, SecondStartStopsTheFirstEvenBeforeItsWindowExists) {
  CopiesRun r;
  Copy first(r.runtime, 300, 10000);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // locked, no window yet
  Copy second(r.runtime, 0, 10000);
  EXPECT_EQ(second.wait(), 1) << second.err();
  EXPECT_EQ(second.err(), "");
  EXPECT_EQ(first.wait(), 3) << "stopped";
  // A copy that ended leaves nothing to wait for: the next start plays at once.
  Copy third(r.runtime, 0, 10);
  EXPECT_EQ(third.wait(), 0);
}

// Two started together: whichever takes the lock first runs and the other stops it.
TEST(Copies, TwoStartedTogetherTheLaterStopsTheEarlierEveryTime) {
  CopiesRun r;
  int failed = 0;
  for (int trial = 0; trial < 30; ++trial) {
    Copy a(r.runtime, 0, 10000);
    Copy b(r.runtime, 0, 10000);
    const int sa = a.wait(), sb = b.wait();
    if (!((sa == 1 && sb == 3) || (sa == 3 && sb == 1))) {
      ++failed;
      ADD_FAILURE() << "trial " << trial << ": " << sa << " " << sb << " " << a.err() << b.err();
    }
  }
  EXPECT_EQ(failed, 0);
}

// Many started at once: whoever runs is stopped by a later start, so at most one plays to
// its end, and none hangs.
TEST(Copies, ManyStartedAtOnceLeaveAtMostOnePlaying) {
  CopiesRun r;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Copy>> copies;
    for (int i = 0; i < 8; ++i) copies.push_back(std::make_unique<Copy>(r.runtime, 0, 4000));
    int played = 0;
    for (auto& c : copies) {
      const int status = c->wait();
      EXPECT_NE(status, -1) << "ended";
      played += status == 0;
    }
    EXPECT_LE(played, 1);
  }
}

// With the runtime folder unusable, copies cannot find each other; a run says why, once.
TEST(Copies, AnUnusableRuntimeFolderIsSaidOnce) {
  CopiesRun r;
  const std::string folder = r.dir + "/win16-" + std::to_string(::getuid());
  { std::ofstream(folder) << "x"; }
  Copy c(r.runtime, 0, 10, r.dir);
  EXPECT_EQ(c.wait(), 0);
  EXPECT_EQ(c.err(), "win16_copy: the runtime folder " + folder +
                         " is not a folder, so copies of this program cannot find each other: a second start cannot "
                         "stop a running copy\n");
}

TEST(Help, SectionsOfThePlainTextFile) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/x.hlp";
  {
    std::ofstream f(path);
    f << "[index]\nthe index\n[options]\nabout options\nmore\n[troubleshooting]\nfixes\n";
  }
  auto shown = [&](UINT command, const char* key) {
    std::fflush(stdout);
    const std::string out = dir + "/out";
    const int saved = ::dup(1);
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
    WinHelp(nullptr, path.c_str(), command, reinterpret_cast<DWORD_PTR>(key));
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    const auto bytes = read_all(out);
    return std::string(bytes.begin(), bytes.end());
  };
  EXPECT_EQ(shown(HELP_KEY, "options"), "about options\nmore\n");
  EXPECT_EQ(shown(HELP_KEY, "troubleshooting"), "fixes\n");
  EXPECT_EQ(shown(HELP_INDEX, nullptr), "the index\n");
  EXPECT_EQ(shown(HELP_KEY, "nothing"), "the index\n");
  std::system(("rm -rf " + dir).c_str());
}

}  // namespace
