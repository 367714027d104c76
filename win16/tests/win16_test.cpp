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

#include "testsupport/testkit.h"
#include "win16/internal.h"
#include "win16/mmsystem.h"
#include "win16/wave_backend.h"
#include "win16/windows.h"

using namespace win16;

namespace {

using testkit::read_file;
using testkit::ScratchDir;

// Windows made here become findable in a runtime folder of this test's own.
void private_runtime() {
  static const ScratchDir folder("win16-test");
  ::setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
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
  const ScratchDir scratch("win16-test");
  const std::string& dir = scratch.path();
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
}

// Reads go through a buffer; every read and seek must still land where the file says, also
// across the buffer's edges, from the end, back into what was read and past the end.
TEST(FileIO, BufferedReadsAndSeeksMatchTheFile) {
  const ScratchDir scratch("win16-test");
  const std::string& dir = scratch.path();
  std::string path = dir + "/f.bin";
  const long size = 200001;  // three buffers and an odd rest
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
  for (long i = 0; i < size; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>((i * 7) ^ (i >> 8));
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), size);
  }
  struct Step {
    int origin;     // SEEK_SET, SEEK_CUR, SEEK_END, or -1 for a read
    LONG amount;    // the offset, or the byte count to read
    LONG expected;  // the seek's result or the bytes read
  } steps[] = {
      {-1, 256, 256},
      {-1, 65536 - 300, 65236},
      {-1, 100, 100},  // across the edge
      {SEEK_CUR, -200, 65392},
      {-1, 4, 4},  // back into the buffer
      {SEEK_END, 0, size},
      {-1, 10, 0},  // at the end
      {SEEK_END, -10, size - 10},
      {-1, 64, 10},  // the last bytes
      {SEEK_END, -size - 1, -1},
      {-1, 1, 0},  // refused: stays at the end
      {SEEK_SET, -1, -1},
      {SEEK_CUR, 0, size},
      {SEEK_SET, 3, 3},
      {-1, 70000, 70000},  // larger than the buffer
      {SEEK_CUR, 0, 70003},
      {-1, 2, 2},
      {SEEK_SET, size + 50, size + 50},
      {-1, 8, 0},  // past the end
      {SEEK_SET, 131072, 131072},
      {SEEK_CUR, -131071, 1},
      {-1, 65536, 65536},
      {SEEK_END, -65537, size - 65537},
      {-1, 65537, 65537},
      {-1, 1, 0},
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
      ASSERT_EQ(static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]),
                bytes[static_cast<std::size_t>(pos + i)])
          << "byte " << pos + i;
    }
    pos += got;
  }
  EXPECT_EQ(mmioClose(h, 0), MMSYSERR_NOERROR);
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

// What fn writes to standard error.
std::string stderr_of(const std::function<void()>& fn) { return testkit::output_of(2, fn); }

TEST(Boxes, CaptionColonTextAndCancelWithoutATerminal) {
  int answer = 0;
  const int saved_in = ::dup(0);
  const int null = ::open("/dev/null", O_RDONLY);
  ::dup2(null, 0);
  ::close(null);
  EXPECT_EQ(
      stderr_of([&] { answer = MessageBox(nullptr, "two\nlines", "Cap", MB_OKCANCEL | MB_ICONEXCLAMATION); }),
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
  ScratchDir scratch{"win16-test"};
  std::string dir = scratch.path();
  std::string path = dir + "/out.wav";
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
  const std::string bytes = read_file(path);
  const std::vector<unsigned char> f(bytes.begin(), bytes.end());
  if (f.size() < 44 || std::memcmp(f.data(), "RIFF", 4) != 0 ||
      std::memcmp(f.data() + 8, "WAVEfmt ", 8) != 0 || le32(&f[16]) != 16 ||
      std::memcmp(f.data() + 36, "data", 4) != 0) {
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

// A program killed while it plays never closes its device: what it wrote is a whole file all
// the same, the header counting every buffer that completed.
TEST(WaveOut, FileSinkIsWholeWhenTheProgramDiesWithoutClosing) {
  SinkRun s;
  s.use("");
  std::vector<unsigned char> expected;
  for (const DWORD n : {4096u, 4096u, 777u}) {
    for (DWORD i = 0; i < n; ++i) expected.push_back(static_cast<unsigned char>(expected.size() * 7 + 1));
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const PCMWAVEFORMAT f = pcm(1, 16000, 8);
    HWAVEOUT h = nullptr;
    if (waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0) != MMSYSERR_NOERROR) ::_exit(1);
    std::size_t at = 0;
    for (const DWORD n : {4096u, 4096u, 777u}) {
      WAVEHDR hdr{};
      hdr.lpData = reinterpret_cast<char*>(expected.data() + at);
      hdr.dwBufferLength = n;
      if (waveOutPrepareHeader(h, &hdr, sizeof hdr) != MMSYSERR_NOERROR ||
          waveOutWrite(h, &hdr, sizeof hdr) != MMSYSERR_NOERROR)
        ::_exit(1);
      at += n;
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const WaveFile w = read_wave(s.path);
  ASSERT_TRUE(w.whole);
  EXPECT_EQ(w.rate, 16000u);
  EXPECT_EQ(w.data, expected);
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
    for (WAVEHDR* hdr : {&ha, &hb, &hc})
      EXPECT_EQ(waveOutUnprepareHeader(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_INVALHANDLE) << "a closed device is not followed";
    const std::string file = read_file(s.path);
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

std::string error_text(MMRESULT code) {
  char text[256];
  waveOutGetErrorText(code, text, sizeof text);
  return text;
}

// The setting names its flags and its file; a flag the sink does not know or a file it cannot
// make is an open that fails with a text that says which, and nothing is written.
TEST(WaveOut, FileSinkSettingErrorsNameTheFlagOrThePath) {
  SinkRun s;
  const std::string d = s.dir;
  struct Case {
    std::string setting;
    MMRESULT result;
    std::string text;  // the error text, or the file that is written
  } cases[] = {
      {"wav:" + d + "/o.wav,stereo", MMSYSERR_BADDEVICEID,
       "The wave-output setting \"wav:" + d + "/o.wav,stereo\" has an unknown flag: stereo."},
      {"wav:" + d + "/o.wav,bogus,mono", MMSYSERR_BADDEVICEID,
       "The wave-output setting \"wav:" + d + "/o.wav,bogus,mono\" has an unknown flag: bogus."},
      {"wav:" + d + "/o.wav,fail-write=x", MMSYSERR_BADDEVICEID,
       "The wave-output setting \"wav:" + d + "/o.wav,fail-write=x\" has an unknown flag: fail-write=x."},
      {"wav:", MMSYSERR_BADDEVICEID, "The wave-output setting \"wav:\" names no file."},
      {"wav:,mono", MMSYSERR_BADDEVICEID, "The wave-output setting \"wav:,mono\" names no file."},
      {"wav:" + d + "/no/such/dir/x.wav", MMSYSERR_ERROR,
       "The wave-output device cannot create " + d + "/no/such/dir/x.wav: No such file or directory."},
      {"wav:" + d, MMSYSERR_ERROR, "The wave-output device cannot open " + d + ": Is a directory."},
      // Commas of the file's own name.
      {"wav:" + d + "/a,b.wav,mono", MMSYSERR_NOERROR, d + "/a,b.wav"},
      {"wav:" + d + "/take,2,", MMSYSERR_NOERROR, d + "/take,2"},
      {"wav:" + d + "/run,1/../o.wav", MMSYSERR_ERROR,
       "The wave-output device cannot create " + d + "/run,1/../o.wav: No such file or directory."},
  };
  const PCMWAVEFORMAT f = pcm(1, 8000, 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    ::setenv("WAVE_OUT_DEVICE", c.setting.c_str(), 1);
    HWAVEOUT h = nullptr;
    ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0), c.result);
    if (c.result != MMSYSERR_NOERROR) {
      EXPECT_EQ(error_text(c.result), c.text);
      if (c.result == MMSYSERR_BADDEVICEID) {
        EXPECT_EQ(waveOutOpen(nullptr, WAVE_MAPPER, &f.wf, 0, 0, WAVE_FORMAT_QUERY), c.result)
            << "a query fails alike";
      }
      continue;
    }
    EXPECT_TRUE(read_wave(c.text).whole);
    EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  }
  // Nothing of the failed settings was written.
  EXPECT_NE(::access((d + "/o.wav,stereo").c_str(), F_OK), 0);
  EXPECT_NE(::access((d + "/o.wav").c_str(), F_OK), 0);
  // The device's text lasts until the next open.
  ::setenv("WAVE_OUT_DEVICE", ("wav:" + d + "/o.wav").c_str(), 1);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0), MMSYSERR_NOERROR);
  EXPECT_EQ(error_text(MMSYSERR_ERROR), "The wave-output device reported an unspecified error.");
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
}

// What is at the path and not the sink's own is written through or refused, never removed or
// replaced; a file the sink created goes again when its header cannot be written.
TEST(WaveOut, FileSinkNeverRemovesOrReplacesWhatItDidNotCreate) {
  SinkRun s;
  const std::string d = s.dir;
  const PCMWAVEFORMAT f = pcm(1, 8000, 8);
  auto open_sink = [&](const std::string& path, HWAVEOUT* h) {
    ::setenv("WAVE_OUT_DEVICE", ("wav:" + path).c_str(), 1);
    return waveOutOpen(h, WAVE_MAPPER, &f.wf, 0, 0, 0);
  };
  auto kind = [](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::string("nothing");
    return std::string(S_ISLNK(st.st_mode)    ? "link"
                       : S_ISCHR(st.st_mode)  ? "char"
                       : S_ISFIFO(st.st_mode) ? "fifo"
                       : S_ISREG(st.st_mode)  ? "file"
                                              : "other");
  };

  // A pipe, read by somebody or not: refused, without waiting (the header is rewritten).
  const std::string fifo = d + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  HWAVEOUT h = nullptr;
  const std::string pipe_text = "The wave-output device cannot write " + fifo +
                                ": it is a pipe, and a WAVE file's header is rewritten after every buffer.";
  EXPECT_EQ(open_sink(fifo, &h), MMSYSERR_ERROR);
  EXPECT_EQ(error_text(MMSYSERR_ERROR), pipe_text);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  EXPECT_EQ(open_sink(fifo, &h), MMSYSERR_ERROR);
  EXPECT_EQ(error_text(MMSYSERR_ERROR), pipe_text);
  char got[8];
  EXPECT_LE(::read(reader, got, sizeof got), 0) << "nothing was written into it";
  ::close(reader);
  EXPECT_EQ(kind(fifo), "fifo");

  // A link to a file: written through, the link stays.
  const std::string target = d + "/target.wav", link = d + "/link.wav";
  { std::ofstream(target) << "old"; }
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(open_sink(link, &h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(kind(link), "link");
  EXPECT_TRUE(read_wave(target).whole);
  // A dangling link: nothing is made where it points.
  const std::string dangling = d + "/dangling.wav";
  ASSERT_EQ(::symlink((d + "/nowhere.wav").c_str(), dangling.c_str()), 0);
  EXPECT_EQ(open_sink(dangling, &h), MMSYSERR_ERROR);
  EXPECT_EQ(kind(d + "/nowhere.wav"), "nothing");
  EXPECT_EQ(kind(dangling), "link");

  // A file that cannot take the header (here: a file size limit of 20 bytes). The sink's own
  // goes; one that was there stays.
  const std::string existing = d + "/existing.wav", fresh = d + "/fresh.wav";
  { std::ofstream(existing) << "x"; }
  {
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &saved);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 20;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const MMRESULT fresh_rc = open_sink(fresh, &h);
    const std::string fresh_text = error_text(MMSYSERR_ERROR);
    const MMRESULT existing_rc = open_sink(existing, &h);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &saved, nullptr);
    EXPECT_EQ(fresh_rc, MMSYSERR_ERROR);
    EXPECT_EQ(fresh_text, "The wave-output device cannot write " + fresh + ": File too large.");
    EXPECT_EQ(existing_rc, MMSYSERR_ERROR);
  }
  EXPECT_EQ(kind(fresh), "nothing");
  EXPECT_EQ(kind(existing), "file");

  if (::getuid() != 0) GTEST_SKIP() << "device nodes need root";
  // A device that takes everything, and one that is always full.
  const std::string null_node = d + "/null", full_node = d + "/full";
  ASSERT_EQ(::mknod(null_node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(full_node.c_str(), S_IFCHR | 0600, ::makedev(1, 7)), 0);
  ASSERT_EQ(open_sink(null_node, &h), MMSYSERR_NOERROR);
  std::vector<char> data(400000, 5);
  WAVEHDR hdr{};
  hdr.lpData = data.data();
  hdr.dwBufferLength = static_cast<DWORD>(data.size());
  waveOutPrepareHeader(h, &hdr, sizeof hdr);
  EXPECT_EQ(waveOutWrite(h, &hdr, sizeof hdr), MMSYSERR_NOERROR);
  waveOutUnprepareHeader(h, &hdr, sizeof hdr);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(kind(null_node), "char");
  for (int attempt = 0; attempt < 3; ++attempt) {  // the player tries three ways of opening
    EXPECT_EQ(open_sink(full_node, &h), MMSYSERR_ERROR);
  }
  EXPECT_EQ(error_text(MMSYSERR_ERROR),
            "The wave-output device cannot write " + full_node + ": No space left on device.");
  EXPECT_EQ(kind(full_node), "char");
}

// Past 4 GiB of data the file becomes RF64: the data move up behind a ds64 chunk that holds
// the 64-bit sizes; the 32-bit sizes say 0xFFFFFFFF. Shown on a sparse file: a hole stands for
// the 4 GiB in the middle.
TEST(WaveOut, FileSinkBecomesRf64Past4GiB) {
  SinkRun s;
  s.use("");
  const PCMWAVEFORMAT f = pcm(2, 44100, 16);
  HWAVEOUT h = nullptr;
  ASSERT_EQ(waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0), MMSYSERR_NOERROR);
  auto write = [&](const std::vector<char>& data) {
    WAVEHDR hdr{};
    hdr.lpData = const_cast<char*>(data.data());
    hdr.dwBufferLength = static_cast<DWORD>(data.size());
    waveOutPrepareHeader(h, &hdr, sizeof hdr);
    const MMRESULT rc = waveOutWrite(h, &hdr, sizeof hdr);
    waveOutUnprepareHeader(h, &hdr, sizeof hdr);
    return rc;
  };
  std::vector<char> head(5000), tail(9000);
  for (std::size_t i = 0; i < head.size(); ++i) head[i] = static_cast<char>(i * 3 + 1);
  for (std::size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<char>(i * 5 + 2);
  ASSERT_EQ(write(head), MMSYSERR_NOERROR);
  // Up to the last size a RIFF header can count: still the plain header.
  const std::uint64_t riff_most = 0xFFFFFFFFull - 37;  // even: one more would need a pad byte too
  ASSERT_TRUE(detail::file_sink_add_hole(*h->backend, riff_most - head.size() - 4000));
  ASSERT_EQ(write(std::vector<char>(4000, 9)), MMSYSERR_NOERROR);
  {
    const int fd = ::open(s.path.c_str(), O_RDONLY);
    unsigned char hdr[44];
    ASSERT_EQ(::pread(fd, hdr, 44, 0), 44);
    EXPECT_EQ(std::memcmp(hdr, "RIFF", 4), 0);
    EXPECT_EQ(le32(hdr + 4), 0xFFFFFFFEu);
    EXPECT_EQ(le32(hdr + 40), riff_most);
    struct stat st;
    ::fstat(fd, &st);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 44 + riff_most);
    ::close(fd);
  }
  ASSERT_EQ(write(tail), MMSYSERR_NOERROR) << error_text(MMSYSERR_ERROR);
  const std::uint64_t total = riff_most + tail.size();
  const int fd = ::open(s.path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char hdr[80];
  ASSERT_EQ(::pread(fd, hdr, 80, 0), 80);
  auto le64 = [](const unsigned char* p) { return le32(p) | (std::uint64_t{le32(p + 4)} << 32); };
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hdr), 4), "RF64");
  EXPECT_EQ(le32(hdr + 4), 0xFFFFFFFFu);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hdr + 8), 8), "WAVEds64");
  EXPECT_EQ(le32(hdr + 16), 28u);
  EXPECT_EQ(le64(hdr + 20), 80 - 8 + total + (total & 1)) << "the RIFF size";
  EXPECT_EQ(le64(hdr + 28), total) << "the data size";
  EXPECT_EQ(le64(hdr + 36), total / 4) << "the sample frames";
  EXPECT_EQ(le32(hdr + 44), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hdr + 48), 4), "fmt ");
  EXPECT_EQ(le32(hdr + 52), 16u);
  EXPECT_EQ(hdr[58], 2);  // channels
  EXPECT_EQ(le32(hdr + 60), 44100u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(hdr + 72), 4), "data");
  EXPECT_EQ(le32(hdr + 76), 0xFFFFFFFFu);
  struct stat st;
  ::fstat(fd, &st);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), 80 + total + (total & 1));
  EXPECT_LT(st.st_blocks * 512, 64 << 20) << "the hole stayed a hole";
  // The data, moved: the head, the hole's zeros (also where the head's old bytes lay), the
  // buffer before the step and the one that crossed it.
  auto bytes_at = [&](std::uint64_t offset, std::size_t n) {
    std::vector<char> b(n);
    EXPECT_EQ(::pread(fd, b.data(), n, static_cast<off_t>(80 + offset)), static_cast<ssize_t>(n));
    return b;
  };
  EXPECT_EQ(bytes_at(0, head.size()), head);
  EXPECT_EQ(bytes_at(head.size(), 100000), std::vector<char>(100000, 0));
  EXPECT_EQ(bytes_at(riff_most - 4000 - 100, 100), std::vector<char>(100, 0));
  EXPECT_EQ(bytes_at(riff_most - 4000, 4000), std::vector<char>(4000, 9));
  EXPECT_EQ(bytes_at(riff_most, tail.size()), tail);
  ::close(fd);
  // It goes on counting.
  ASSERT_EQ(write(std::vector<char>(3, 7)), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  std::ifstream in(s.path, std::ios::binary);
  in.read(reinterpret_cast<char*>(hdr), 80);
  EXPECT_EQ(le64(hdr + 28), total + 3);
  EXPECT_EQ(le64(hdr + 20), 80 - 8 + total + 3 + 1);
}

// A real-time file sink at 8000 bytes a second reporting to a recording window.
HWAVEOUT open_realtime(SinkRun& s, const char* window) {
  private_runtime();
  s.use(",realtime");
  HWND w = recording_window(window);
  seen.clear();
  const PCMWAVEFORMAT f = pcm(1, 8000, 8);
  HWAVEOUT h = nullptr;
  return waveOutOpen(&h, WAVE_MAPPER, &f.wf, reinterpret_cast<DWORD_PTR>(w), 0, CALLBACK_WINDOW) ==
                 MMSYSERR_NOERROR
             ? h
             : nullptr;
}

// What each call refuses for the state a header is in. A refused call changes nothing: a
// queued header refused a second write still completes once.
TEST(WaveOut, HeaderCallsRefuseWhatTheStateForbids) {
  SinkRun s;
  HWAVEOUT h = open_realtime(s, "StateTest");
  ASSERT_NE(h, nullptr);
  std::vector<char> a(480000, 1), b(16, 2);  // a minute: queued until the reset
  WAVEHDR queued{}, fresh{}, empty{};
  queued.lpData = a.data();
  queued.dwBufferLength = static_cast<DWORD>(a.size());
  fresh.lpData = b.data();
  fresh.dwBufferLength = static_cast<DWORD>(b.size());
  empty.lpData = nullptr;
  empty.dwBufferLength = 16;
  ASSERT_EQ(waveOutPrepareHeader(h, &queued, sizeof queued), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutWrite(h, &queued, sizeof queued), MMSYSERR_NOERROR);
  ASSERT_EQ(waveOutPrepareHeader(h, &empty, sizeof empty), MMSYSERR_NOERROR);
  HWAVEOUT closed = reinterpret_cast<HWAVEOUT>(&fresh);  // no device at all
  struct Row {
    const char* what;
    std::function<MMRESULT()> call;
    MMRESULT expected;
  } rows[] = {
      {"write an unprepared header", [&] { return waveOutWrite(h, &fresh, sizeof fresh); },
       WAVERR_UNPREPARED},
      {"write a header already queued", [&] { return waveOutWrite(h, &queued, sizeof queued); },
       WAVERR_STILLPLAYING},
      {"prepare a queued header", [&] { return waveOutPrepareHeader(h, &queued, sizeof queued); },
       WAVERR_STILLPLAYING},
      {"unprepare a queued header", [&] { return waveOutUnprepareHeader(h, &queued, sizeof queued); },
       WAVERR_STILLPLAYING},
      {"close with a header queued", [&] { return waveOutClose(h); }, WAVERR_STILLPLAYING},
      {"write bytes without data", [&] { return waveOutWrite(h, &empty, sizeof empty); },
       MMSYSERR_INVALPARAM},
      {"write a header too small", [&] { return waveOutWrite(h, &queued, sizeof queued - 1); },
       MMSYSERR_INVALPARAM},
      {"write to what is no device", [&] { return waveOutWrite(closed, &queued, sizeof queued); },
       MMSYSERR_INVALHANDLE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(r.call(), r.expected);
    EXPECT_TRUE(queued.dwFlags & WHDR_INQUEUE) << "the queued header is still queued";
  }
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutUnprepareHeader(h, &queued, sizeof queued), MMSYSERR_NOERROR);
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  PostQuitMessage(0);
  loop();
  int done = 0;
  for (const MSG& m : seen) done += m.message == MM_WOM_DONE && m.lParam == reinterpret_cast<LPARAM>(&queued);
  EXPECT_EQ(done, 1);
}

// In real time the file is written after waveOutWrite has returned: a write that fails then
// (here: a file size limit) fails the next waveOutWrite with its text, or, when no write
// follows, is said on standard error when the device closes. It never passes for success.
TEST(WaveOut, RealTimeWriteFailuresAreReported) {
  struct sigaction ignore {
  }, saved{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &saved);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  for (const bool another_write : {true, false}) {
    SCOPED_TRACE(another_write);
    SinkRun s;
    HWAVEOUT h = open_realtime(s, "FailTest");
    ASSERT_NE(h, nullptr);
    rlimit small = old;
    small.rlim_cur = 100;  // the header and not much more
    ::setrlimit(RLIMIT_FSIZE, &small);
    std::vector<char> a(400, 1), b(16, 2);
    WAVEHDR ha{}, hb{};
    ha.lpData = a.data();
    ha.dwBufferLength = static_cast<DWORD>(a.size());
    hb.lpData = b.data();
    hb.dwBufferLength = static_cast<DWORD>(b.size());
    waveOutPrepareHeader(h, &ha, sizeof ha);
    waveOutPrepareHeader(h, &hb, sizeof hb);
    ASSERT_EQ(waveOutWrite(h, &ha, sizeof ha), MMSYSERR_NOERROR);
    MSG msg{};
    while (GetMessage(&msg, nullptr, 0, 0) && msg.message != MM_WOM_DONE) DispatchMessage(&msg);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_EQ(msg.lParam, reinterpret_cast<LPARAM>(&ha)) << "the buffer completes all the same";
    const std::string text = "The wave-output device cannot write " + s.path + ": File too large.";
    if (another_write) {
      EXPECT_EQ(waveOutWrite(h, &hb, sizeof hb), MMSYSERR_ERROR);
      EXPECT_EQ(error_text(MMSYSERR_ERROR), text);
    }
    std::string err = stderr_of([&] { EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR); });
    EXPECT_EQ(err, another_write ? "" : text + "\n");
    PostQuitMessage(0);
    loop();
  }
  ::sigaction(SIGXFSZ, &saved, nullptr);
}

// In real time the file holds what has played; a reset returns every queued buffer at once
// and what had not played by then never reaches the file.
TEST(WaveOut, ResetReturnsEveryQueuedBufferAtOnceAndPlaysNoMoreOfThem) {
  SinkRun s;
  HWAVEOUT h = open_realtime(s, "ResetTest");
  ASSERT_NE(h, nullptr);
  // Two buffers of a minute each: only a reset ends them in time.
  std::vector<char> a(480000, 1), b(480000, 2);
  WAVEHDR ha{}, hb{};
  ha.lpData = a.data();
  ha.dwBufferLength = static_cast<DWORD>(a.size());
  hb.lpData = b.data();
  hb.dwBufferLength = static_cast<DWORD>(b.size());
  const auto started = std::chrono::steady_clock::now();
  for (WAVEHDR* hdr : {&ha, &hb}) {
    waveOutPrepareHeader(h, hdr, sizeof(WAVEHDR));
    ASSERT_EQ(waveOutWrite(h, hdr, sizeof(WAVEHDR)), MMSYSERR_NOERROR);
  }
  EXPECT_EQ(waveOutUnprepareHeader(h, &ha, sizeof ha), WAVERR_STILLPLAYING);
  EXPECT_EQ(waveOutClose(h), WAVERR_STILLPLAYING);
  // Let some of the first buffer play.
  for (int i = 0; i < 500 && read_wave(s.path).data.empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(waveOutReset(h), MMSYSERR_NOERROR);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_FALSE(ha.dwFlags & WHDR_INQUEUE);
  EXPECT_FALSE(hb.dwFlags & WHDR_INQUEUE);
  const WaveFile at_reset = read_wave(s.path);
  ASSERT_TRUE(at_reset.whole);
  EXPECT_FALSE(at_reset.data.empty());
  EXPECT_LE(at_reset.data.size(), seconds * 8000 + 80) << "no more than its playing time allowed";
  EXPECT_EQ(at_reset.data, std::vector<unsigned char>(at_reset.data.size(), 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(read_wave(s.path).data, at_reset.data) << "the returned buffers do not play on";
  EXPECT_EQ(waveOutClose(h), MMSYSERR_NOERROR);
  EXPECT_EQ(read_wave(s.path).data, at_reset.data);
  PostQuitMessage(0);
  loop();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1].message, MM_WOM_DONE);
  EXPECT_EQ(seen[1].lParam, reinterpret_cast<LPARAM>(&ha));
  EXPECT_EQ(seen[2].message, MM_WOM_DONE);
  EXPECT_EQ(seen[2].lParam, reinterpret_cast<LPARAM>(&hb));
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
      {"private XDG_RUNTIME_DIR",
       [](const std::string& b, const std::string&) {
         ::mkdir((b + "/xdg").c_str(), 0700);
         ::setenv("XDG_RUNTIME_DIR", (b + "/xdg").c_str(), 1);
       },
       "xdg"},
      {"XDG_RUNTIME_DIR open to others",
       [](const std::string& b, const std::string&) {
         ::mkdir((b + "/xdg").c_str(), 0700);
         ::chmod((b + "/xdg").c_str(), 0755);
         ::setenv("XDG_RUNTIME_DIR", (b + "/xdg").c_str(), 1);
       },
       "fallback"},
      {"XDG_RUNTIME_DIR relative",
       [](const std::string&, const std::string&) { ::setenv("XDG_RUNTIME_DIR", "xdg", 1); }, "fallback"},
      {"no XDG_RUNTIME_DIR", [](const std::string&, const std::string&) {}, "fallback"},
      {"fallback is a link",
       [](const std::string& b, const std::string& f) {
         ::mkdir((b + "/elsewhere").c_str(), 0700);
         ::symlink((b + "/elsewhere").c_str(), f.c_str());
       },
       "is a symbolic link"},
      {"fallback is a file", [](const std::string&, const std::string& f) { std::ofstream(f) << "x"; },
       "is not a folder"},
      {"fallback open to others",
       [](const std::string&, const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         ::chmod(f.c_str(), 0777);
       },
       "is open to other users (mode 0777)"},
      {"fallback made by another user",
       [](const std::string&, const std::string& f) {
         ::mkdir(f.c_str(), 0700);
         if (::chown(f.c_str(), 65534, 65534) != 0) ::chmod(f.c_str(), 0777);
       },
       ::getuid() == 0 ? "belongs to another user (uid 65534)" : "is open to other users (mode 0777)"},
  };
  const char* saved_xdg = std::getenv("XDG_RUNTIME_DIR");
  const std::string restore_xdg = saved_xdg != nullptr ? saved_xdg : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScratchDir scratch("win16-test");
    const std::string& base = scratch.path();
    const std::string fallback = base + "/win16-" + uid;
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", base.c_str(), 1);
    // Gone with the folder, however the case ends: the next scratch folder must not be made in it.
    const struct UnsetTmpdir {
      ~UnsetTmpdir() { ::unsetenv("TMPDIR"); }
    } unset_tmpdir;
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
      EXPECT_EQ(err, std::string(program_invocation_short_name) + ": the runtime folder " + fallback + " " +
                         c.expected +
                         ", so copies of this program cannot find each other: a second start cannot stop a "
                         "running copy\n")
          << "said once";
      EXPECT_EQ(::access((base + "/elsewhere/win16").c_str(), F_OK), -1) << "nothing is made through a link";
    }
  }
  if (restore_xdg.empty()) {
    ::unsetenv("XDG_RUNTIME_DIR");
  } else {
    ::setenv("XDG_RUNTIME_DIR", restore_xdg.c_str(), 1);
  }
}

// A copy of win16_copy run with its own runtime folder and nothing else of the test's
// environment, started at once on a thread of its own; its status and standard error.
class Copy {
 public:
  Copy(const std::string& runtime, long delay_ms, long play_ms, const std::string& tmpdir = "",
       const std::string& ready = "") {
    testkit::RunOptions o;
    o.args = {WIN16_COPY, std::to_string(delay_ms), std::to_string(play_ms)};
    o.clear_env = true;
    o.env["XDG_RUNTIME_DIR"] = tmpdir.empty() ? runtime : "";
    if (!tmpdir.empty()) o.env["TMPDIR"] = tmpdir;
    if (!ready.empty()) o.env["COPY_READY"] = ready;
    o.limit = std::chrono::milliseconds(15000);
    runner_ = std::thread([this, o] { result_ = testkit::run(o); });
  }
  // The exit status, or -1 when it did not end within the time (then it is killed).
  int wait() {
    if (runner_.joinable()) runner_.join();
    return result_.timed_out ? -1 : result_.status;
  }
  std::string err() {
    wait();
    return result_.err;
  }
  ~Copy() { wait(); }

 private:
  std::thread runner_;
  testkit::RunResult result_;
};

struct CopiesRun {
  ScratchDir scratch{"win16-test"};
  std::string dir = scratch.path();
  std::string runtime = dir + "/run";
  CopiesRun() { ::mkdir(runtime.c_str(), 0700); }
};

// A second start stops the first also when the first holds the instance lock but has no
// window yet: the second waits for the window instead of finding none.
TEST(Copies, SecondStartStopsTheFirstEvenBeforeItsWindowExists) {
  CopiesRun r;
  const std::string ready = r.dir + "/first-is-first";
  Copy first(r.runtime, 1500, 10000, "", ready);
  // Locked, no window for 1.5 s more: however slowly a copy starts, the second comes meanwhile.
  ASSERT_TRUE(
      testkit::eventually([&] { return testkit::file_exists(ready); }, std::chrono::milliseconds(10000)));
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
  EXPECT_EQ(c.err(),
            "win16_copy: the runtime folder " + folder +
                " is not a folder, so copies of this program cannot find each other: a second start cannot "
                "stop a running copy\n");
}

TEST(Help, SectionsOfThePlainTextFile) {
  const ScratchDir scratch("win16-test");
  const std::string& dir = scratch.path();
  const std::string path = dir + "/x.hlp";
  {
    std::ofstream f(path);
    f << "[index]\nthe index\n[options]\nabout options\nmore\n[troubleshooting]\nfixes\n";
  }
  auto shown = [&](UINT command, const char* key) {
    return testkit::output_of(
        1, [&] { WinHelp(nullptr, path.c_str(), command, reinterpret_cast<DWORD_PTR>(key)); });
  };
  EXPECT_EQ(shown(HELP_KEY, "options"), "about options\nmore\n");
  EXPECT_EQ(shown(HELP_KEY, "troubleshooting"), "fixes\n");
  EXPECT_EQ(shown(HELP_INDEX, nullptr), "the index\n");
  EXPECT_EQ(shown(HELP_KEY, "nothing"), "the index\n");
}

}  // namespace
