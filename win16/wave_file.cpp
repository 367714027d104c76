// The file sink, WAVE_OUT_DEVICE=wav:PATH[,flag]...: a RIFF WAVE file at PATH in the opened
// PCM format, holding exactly the bytes of every buffer written, in order. The file appears
// when a device is opened and its header is kept true after every write, so it is whole even
// if the program ends without closing. Flags: mono refuses two channels, sync refuses every
// open without WAVE_ALLOWSYNC, realtime completes a buffer after its playing time instead of
// at once. As a test aid the sink can also fail on request: fail-prepare=N and fail-write=N
// refuse the Nth header preparation or write of an opened device and every one after it,
// fail-alloc[=N] makes the Nth global-memory allocation after the open fail, and every one
// after it, until the device is closed (a machine out of memory).
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "win16/internal.h"
#include "win16/wave_backend.h"

namespace win16::detail {

namespace {

void put16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, std::uint32_t v) {
  put16(p, v & 0xFFFF);
  put16(p + 2, v >> 16);
}

class FileSink final : public WaveBackendBase {
 public:
  FileSink(wave_out_device& device, std::string setting) : device_(device) {
    // Flags are read from the end, so a path may hold commas of its own.
    for (;;) {
      const std::size_t comma = setting.rfind(',');
      if (comma == std::string::npos || !take_flag(setting.substr(comma + 1))) break;
      setting.resize(comma);
    }
    path_ = setting;
  }
  ~FileSink() override { close(); }

  MMRESULT prepare(WAVEHDR*) override {
    if (fail_prepare_ != 0 && ++prepares_ >= fail_prepare_) return MMSYSERR_NOMEM;
    return MMSYSERR_NOERROR;
  }

  MMRESULT open(const WaveFormat& f, DWORD flags) override {
    if (path_.empty()) return MMSYSERR_BADDEVICEID;
    if (f.tag != WAVE_FORMAT_PCM || f.channels == 0 || f.rate == 0 || f.bits == 0 ||
        f.bits % 8 != 0 || f.bits > 32 || f.block_align != f.channels * (f.bits / 8)) {
      return WAVERR_BADFORMAT;
    }
    if (mono_ && f.channels > 1) return WAVERR_BADFORMAT;
    if (sync_ && !(flags & WAVE_ALLOWSYNC)) return WAVERR_SYNC;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return MMSYSERR_ERROR;
    format_ = f;
    data_bytes_ = 0;
    if (!write_header()) {
      ::close(fd_);
      fd_ = -1;
      std::remove(path_.c_str());
      return MMSYSERR_ERROR;
    }
    if (realtime_) {
      const double bytes_per_second = f.avg_bytes != 0 ? f.avg_bytes : double(f.rate) * f.block_align;
      player_ = std::make_unique<BufferPlayer>(
          device_, std::size_t(-1) / 2, /*copy=*/false,
          [this, bytes_per_second](const unsigned char*, std::size_t n, std::unique_lock<std::mutex>& lock) {
            const std::uint64_t generation = player_->generation();
            const auto wait = std::chrono::duration<double>(double(n) / bytes_per_second);
            player_->wakeup().wait_for(lock, wait, [&] { return player_->interrupted(generation); });
          });
      player_->start();
    }
    if (fail_alloc_ != 0) detail::fail_global_alloc_from(fail_alloc_);
    return MMSYSERR_NOERROR;
  }

  MMRESULT write(WAVEHDR* hdr) override {
    if (fd_ < 0) return MMSYSERR_INVALHANDLE;
    if (fail_write_ != 0 && ++writes_ >= fail_write_) return MMSYSERR_ERROR;
    const DWORD n = hdr->dwBufferLength;
    if (n != 0) {
      // The data and the pad byte an odd total needs, then the header that counts them: the
      // file is whole again when the call returns.
      const std::uint32_t total = data_bytes_ + n;
      unsigned char zero = 0;
      iovec parts[2] = {{hdr->lpData, n}, {&zero, total & 1}};
      if (!write_all(parts, 2, 44 + static_cast<off_t>(data_bytes_))) return MMSYSERR_ERROR;
      data_bytes_ = total;
      if (!write_header()) return MMSYSERR_ERROR;
    }
    if (player_) {
      player_->write(hdr);
    } else {
      device_.complete(hdr);
    }
    return MMSYSERR_NOERROR;
  }

  void reset() override {
    if (player_) player_->reset();
  }
  bool busy() const override { return player_ && player_->busy(); }

  void close() override {
    if (player_) player_->stop();
    player_.reset();
    if (fd_ >= 0) {
      ::close(fd_);
      if (fail_alloc_ != 0) detail::fail_global_alloc_from(0);
    }
    fd_ = -1;
  }

 private:
  // Writes the pieces at offset, however many calls the system takes.
  bool write_all(iovec* parts, int count, off_t offset) {
    for (;;) {
      while (count > 0 && parts->iov_len == 0) ++parts, --count;
      if (count == 0) return true;
      const ssize_t wrote = ::pwritev(fd_, parts, count, offset);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return false;
      offset += wrote;
      std::size_t left = static_cast<std::size_t>(wrote);
      while (count > 0 && left >= parts->iov_len) left -= parts->iov_len, ++parts, --count;
      if (count > 0) {
        parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
    }
  }

  // The header for the data so far (an empty data chunk gets no pad byte).
  bool write_header() {
    const std::uint32_t pad = data_bytes_ & 1;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes_ + pad);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, format_.tag);
    put16(h + 22, format_.channels);
    put32(h + 24, format_.rate);
    put32(h + 28, format_.avg_bytes);
    put16(h + 32, format_.block_align);
    put16(h + 34, format_.bits);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes_);
    iovec part{h, sizeof h};
    return write_all(&part, 1, 0);
  }

  // One flag of the setting; false when it is none (then it belongs to the path).
  bool take_flag(const std::string& flag) {
    if (flag == "mono") return mono_ = true;
    if (flag == "sync") return sync_ = true;
    if (flag == "realtime") return realtime_ = true;
    if (flag == "fail-alloc") {
      fail_alloc_ = 1;
      return true;
    }
    const std::size_t eq = flag.find('=');
    if (eq == std::string::npos) return false;
    const std::string name = flag.substr(0, eq), value = flag.substr(eq + 1);
    unsigned long* count = name == "fail-prepare" ? &fail_prepare_
                           : name == "fail-write" ? &fail_write_
                           : name == "fail-alloc" ? &fail_alloc_
                                                  : nullptr;
    if (count == nullptr || value.empty() || value.size() > 9 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    *count = std::stoul(value);  // 0: never
    return true;
  }

  wave_out_device& device_;
  std::string path_;
  bool mono_ = false, sync_ = false, realtime_ = false;
  // Failures on request: from the nth preparation, write or allocation on (0: never).
  unsigned long fail_prepare_ = 0, fail_write_ = 0, fail_alloc_ = 0;
  unsigned long prepares_ = 0, writes_ = 0;
  int fd_ = -1;
  WaveFormat format_{};
  std::uint32_t data_bytes_ = 0;
  std::unique_ptr<BufferPlayer> player_;
};

}  // namespace

std::unique_ptr<WaveBackendBase> make_file_sink(wave_out_device& device, const std::string& setting) {
  return std::make_unique<FileSink>(device, setting);
}

}  // namespace win16::detail
