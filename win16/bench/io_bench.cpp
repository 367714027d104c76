// The layer's file paths as the player drives them, beside their floors in the same run:
// mmioRead in ADPCM-block-sized reads against one read(2) per 64 KB, and the wav: sink in
// 4096-byte buffers against a bare pwrite of the same bytes, with and without a header
// written after each. Figures in MB/s, best of 5.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "win16/mmsystem.h"

using namespace win16;

namespace {

constexpr std::size_t kBytes = 64u << 20;

template <typename Fn>
double best_mb_per_s(Fn fn) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, kBytes / s / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/win16-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  std::string in = dir + "/in.bin";
  {
    std::vector<char> block(1 << 20, 7);
    const int fd = ::open(in.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t done = 0; done < kBytes; done += block.size()) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) return 1;
    }
    ::close(fd);
  }
  std::vector<char> buf(1 << 16);
  const double floor_read = best_mb_per_s([&] {
    const int fd = ::open(in.c_str(), O_RDONLY);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
  });
  std::printf("reading %zu MB from the page cache\n", kBytes >> 20);
  std::printf("  %-34s %8.0f MB/s\n", "read(2), 64 KB a call (floor)", floor_read);
  for (const LONG block : {256L, 2048L, 4096L}) {
    const double mb = best_mb_per_s([&] {
      HMMIO h = mmioOpen(in.data(), nullptr, MMIO_READ);
      while (mmioRead(h, buf.data(), block) > 0) {
      }
      mmioClose(h, 0);
    });
    std::printf("  mmioRead, %4d bytes a call          %8.0f MB/s  (%.0f%% of the floor)\n",
                static_cast<int>(block), mb, 100 * mb / floor_read);
  }

  // The three ways take turns, each on a new file (as the player's sink makes one), so that
  // none of them meets the dirty pages and the writeback the others left behind.
  const std::string out = dir + "/out.wav";
  std::vector<char> data(4096, 3);
  auto data_only = [&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t at = 0; at < kBytes; at += data.size()) {
      if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(44 + at)) < 0) std::abort();
    }
    ::close(fd);
  };
  // A file that is whole after every buffer, its header written after every buffer.
  auto data_and_header = [&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char header[44] = {};
    for (std::size_t at = 0; at < kBytes; at += data.size()) {
      if (::pwrite(fd, data.data(), data.size(), static_cast<off_t>(44 + at)) < 0 ||
          ::pwrite(fd, header, sizeof header, 0) < 0) {
        std::abort();
      }
    }
    ::close(fd);
  };
  ::setenv("WAVE_OUT_DEVICE", ("wav:" + out).c_str(), 1);
  auto sink = [&] {
    PCMWAVEFORMAT f{};
    f.wf = {WAVE_FORMAT_PCM, 1, 16000, 16000, 1};
    f.wBitsPerSample = 8;
    HWAVEOUT h = nullptr;
    if (waveOutOpen(&h, WAVE_MAPPER, &f.wf, 0, 0, 0) != MMSYSERR_NOERROR) std::abort();
    WAVEHDR hdr{};
    hdr.lpData = data.data();
    hdr.dwBufferLength = static_cast<DWORD>(data.size());
    waveOutPrepareHeader(h, &hdr, sizeof hdr);
    for (std::size_t at = 0; at < kBytes; at += data.size()) {
      if (waveOutWrite(h, &hdr, sizeof hdr) != MMSYSERR_NOERROR) std::abort();
    }
    waveOutUnprepareHeader(h, &hdr, sizeof hdr);
    waveOutClose(h);
  };
  double best[3] = {0, 0, 0};
  const std::function<void()> ways[3] = {data_only, data_and_header, sink};
  for (int run = 0; run < 5; ++run) {
    for (int w = 0; w < 3; ++w) {
      ::unlink(out.c_str());
      const auto start = std::chrono::steady_clock::now();
      ways[w]();
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best[w] = std::max(best[w], kBytes / s / 1e6);
    }
  }
  std::printf("writing %zu MB in 4096-byte buffers, a new file each time\n", kBytes >> 20);
  std::printf("  %-34s %8.0f MB/s\n", "pwrite(2) of the data only (floor)", best[0]);
  std::printf("  %-34s %8.0f MB/s\n", "pwrite(2) of data and header", best[1]);
  std::printf("  %-34s %8.0f MB/s  (%.0f%% of the data only)\n", "wav: sink, whole after each", best[2],
              100 * best[2] / best[0]);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
