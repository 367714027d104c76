// The file sink, WAVE_OUT_DEVICE=wav:PATH[,flag]...: a RIFF WAVE file at PATH in the opened
// PCM format, holding exactly the bytes of every buffer played, in order. The file appears
// when a device is opened and its header is kept true after every buffer, so it is whole even
// if the program ends without closing (a regular file's header through a shared mapping of
// its first page, so one write call per buffer; a device's written after the data). Past
// 4 GiB of data it becomes an RF64 file (a ds64 chunk after the RF64 header holds the 64-bit
// sizes); below that it keeps the plain 44-byte header that simple readers expect.
//
// Flags: mono refuses two channels, sync refuses every open without WAVE_ALLOWSYNC, realtime
// plays each buffer in its playing time and writes what has played, so a reset drops what
// had not. As a test aid the sink can also fail on request: fail-prepare=N and fail-write=N
// refuse the Nth header preparation or write of an opened device and every one after it,
// fail-alloc[=N] makes the Nth global-memory allocation after the open fail, and every one
// after it, until the device is closed (a machine out of memory).
//
// The sink only ever removes a file it created itself; an existing file is rewritten in
// place, a device is written through, and what cannot hold a header it rewrites (a pipe) is
// refused.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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
void put64(unsigned char* p, std::uint64_t v) {
  put32(p, static_cast<std::uint32_t>(v));
  put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

// Where the data start: after the plain header, or after the RF64 header with its ds64 chunk
// (36 bytes more).
constexpr off_t kRiffData = 44;
constexpr off_t kRf64Data = 80;

// A flag word: letters, digits, '-' and '='. Anything else (a dot, a slash) is a file name.
bool looks_like_flag(const std::string& word) {
  if (word.empty()) return false;
  for (unsigned char c : word) {
    if (!(std::isalnum(c) != 0 || c == '-' || c == '=')) return false;
  }
  return true;
}

class FileSink final : public WaveBackendBase {
 public:
  FileSink(wave_out_device& device, const std::string& setting) : device_(device), setting_(setting) {
    // Flags are read from the end, so a path may hold commas of its own; a trailing comma
    // ends the flags (wav:take,2, is the file "take,2").
    std::string path = setting;
    if (!path.empty() && path.back() == ',') {
      path.pop_back();
    } else {
      for (;;) {
        const std::size_t comma = path.rfind(',');
        if (comma == std::string::npos) break;
        const std::string word = path.substr(comma + 1);
        if (!looks_like_flag(word)) break;
        if (!take_flag(word)) {
          setting_error_ =
              "The wave-output setting \"wav:" + setting + "\" has an unknown flag: " + word + ".";
          break;
        }
        path.resize(comma);
      }
    }
    path_ = path;
    if (setting_error_.empty() && path_.empty()) {
      setting_error_ = "The wave-output setting \"wav:" + setting + "\" names no file.";
    }
  }
  ~FileSink() override { close(); }

  MMRESULT prepare(WAVEHDR*) override {
    if (fail_prepare_ != 0 && ++prepares_ >= fail_prepare_) return MMSYSERR_NOMEM;
    return MMSYSERR_NOERROR;
  }

  MMRESULT open(const WaveFormat& f, DWORD flags) override {
    if (!setting_error_.empty()) return failed(MMSYSERR_BADDEVICEID, setting_error_);
    if (f.tag != WAVE_FORMAT_PCM || f.channels == 0 || f.rate == 0 || f.bits == 0 || f.bits % 8 != 0 ||
        f.bits > 32 || f.block_align != f.channels * (f.bits / 8)) {
      return WAVERR_BADFORMAT;
    }
    if (mono_ && f.channels > 1) return WAVERR_BADFORMAT;
    if (sync_ && !(flags & WAVE_ALLOWSYNC)) return WAVERR_SYNC;
    if (flags & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
    const MMRESULT opened = open_file();
    if (opened != MMSYSERR_NOERROR) return opened;
    format_ = f;
    data_bytes_ = 0;
    data_at_ = kRiffData;
    if (!write_header()) {
      const int error = errno;
      drop_file();
      return failed(MMSYSERR_ERROR,
                    "The wave-output device cannot write " + path_ + ": " + std::strerror(error) + ".");
    }
    map_header();
    if (realtime_) start_player(f);
    if (fail_alloc_ != 0) detail::fail_global_alloc_from(fail_alloc_);
    return MMSYSERR_NOERROR;
  }

  MMRESULT write(WAVEHDR* hdr) override {
    if (fd_ < 0) return MMSYSERR_INVALHANDLE;
    if (fail_write_ != 0 && ++writes_ >= fail_write_) return MMSYSERR_ERROR;
    if (!pending_error_.empty()) {
      reported_ = true;
      return failed(MMSYSERR_ERROR, pending_error_);
    }
    if (player_) {
      player_->write(hdr);
      return MMSYSERR_NOERROR;
    }
    if (!append(hdr->lpData, hdr->dwBufferLength)) {
      return failed(MMSYSERR_ERROR,
                    "The wave-output device cannot write " + path_ + ": " + std::strerror(errno) + ".");
    }
    device_.complete(hdr);
    return MMSYSERR_NOERROR;
  }

  void reset() override {
    if (player_) player_->reset();
  }
  bool busy() const override { return player_ && player_->busy(); }

  void close() override {
    if (player_) player_->stop();
    player_.reset();
    unmap_header();
    if (fd_ >= 0) {
      ::close(fd_);
      if (fail_alloc_ != 0) detail::fail_global_alloc_from(0);
      // A write that failed while playing in real time and that no later write could report.
      if (!pending_error_.empty() && !reported_) std::fprintf(stderr, "%s\n", pending_error_.c_str());
    }
    fd_ = -1;
  }

  // Grows the data by a hole of zero bytes without writing them (a sparse file): how the
  // tests reach the 4 GiB step without writing 4 GiB.
  bool add_hole(std::uint64_t bytes) {
    std::lock_guard<std::mutex> lock(device_.mu);
    return fd_ >= 0 && append(nullptr, bytes);
  }

 private:
  MMRESULT failed(MMRESULT code, const std::string& text) {
    detail::set_error_text(code, text);
    return code;
  }

  // Creates the file, or opens what is there: a regular file is emptied, anything else is
  // written through as it is. Nothing that was there is ever removed or replaced.
  MMRESULT open_file() {
    created_ = false;
    const char* doing = "create";
    // Read access too, for moving the data at the 4 GiB step.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd_ >= 0) {
      created_ = true;
    } else if (errno == EEXIST) {
      // Without blocking on a pipe; a pipe is refused below anyway.
      doing = "open";
      fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
      if (fd_ < 0 && errno == EACCES)
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    }
    if (fd_ < 0) {
      return failed(MMSYSERR_ERROR, std::string("The wave-output device cannot ") + doing + " " + path_ +
                                        ": " + std::strerror(errno) + ".");
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) st.st_mode = 0;
    std::string refusal;
    if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
      refusal = "it is a pipe, and a WAVE file's header is rewritten after every buffer";
    } else if (S_ISREG(st.st_mode) && !created_ && ::ftruncate(fd_, 0) != 0) {
      refusal = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode) && ::fcntl(fd_, F_SETFL, 0) != 0) {
      refusal = std::strerror(errno);
    }
    if (!refusal.empty()) {
      drop_file();
      return failed(MMSYSERR_ERROR, "The wave-output device cannot write " + path_ + ": " + refusal + ".");
    }
    moves_data_ = S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
    regular_ = S_ISREG(st.st_mode);
    return MMSYSERR_NOERROR;
  }

  // Closes the file after a failed open; removes it only when this sink created it and the
  // name still leads to it.
  void drop_file() {
    unmap_header();
    struct stat mine, there;
    const bool ours = created_ && ::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 &&
                      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
    if (ours) ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

  void start_player(const WaveFormat& f) {
    const double bytes_per_second = f.avg_bytes != 0 ? f.avg_bytes : double(f.rate) * f.block_align;
    // Pieces of about 10 ms in whole sample frames: what has played is written, piece by piece.
    std::size_t piece = static_cast<std::size_t>(bytes_per_second / 100) / f.block_align * f.block_align;
    if (piece == 0) piece = f.block_align;
    player_ = std::make_unique<BufferPlayer>(
        device_, piece, /*copy=*/false,
        [this, bytes_per_second](const unsigned char* data, std::size_t n,
                                 std::unique_lock<std::mutex>& lock) {
          const std::uint64_t generation = player_->generation();
          const auto wait = std::chrono::duration<double>(double(n) / bytes_per_second);
          if (player_->wakeup().wait_for(lock, wait, [&] { return player_->interrupted(generation); }))
            return;
          // Played in full and still queued (the lock is held again): its bytes are valid.
          if (pending_error_.empty() && !append(data, n)) {
            pending_error_ =
                "The wave-output device cannot write " + path_ + ": " + std::strerror(errno) + ".";
          }
        });
    player_->start();
  }

  // Adds n bytes of data (a hole when data is null), then the header that counts them: the
  // file is whole again when this returns. The first time the data pass what a RIFF header
  // can count, the data move up to make room for the ds64 chunk.
  bool append(const void* data, std::uint64_t n) {
    if (n == 0) return true;
    const std::uint64_t total = data_bytes_ + n;
    if (data_at_ == kRiffData && 36 + total + (total & 1) > 0xFFFFFFFFu) {
      if (!move_data_up()) return false;
      data_at_ = kRf64Data;
      if (!write_header()) return false;
    }
    const off_t at = data_at_ + static_cast<off_t>(data_bytes_);
    unsigned char zero = 0;
    if (data != nullptr) {
      // The data and the pad byte an odd total needs, in one call.
      iovec parts[2] = {{const_cast<void*>(data), static_cast<std::size_t>(n)}, {&zero, total & 1}};
      if (!write_all(parts, 2, at)) return false;
    } else if (::ftruncate(fd_, at + static_cast<off_t>(n)) != 0) {
      return false;
    } else if (total & 1) {
      iovec pad{&zero, 1};
      if (!write_all(&pad, 1, at + static_cast<off_t>(n))) return false;
    }
    data_bytes_ = total;
    return write_header(/*through_map=*/true);
  }

  // Shifts the data written so far from behind the plain header to behind the RF64 one. Only
  // the parts of the file that hold data are copied, from the end down, so a sparse file
  // stays sparse; the bytes a hole moves over are cleared.
  bool move_data_up() {
    if (!moves_data_) return true;  // a device without storage: nothing to keep
    constexpr off_t shift = kRf64Data - kRiffData;
    const off_t begin = kRiffData, end = kRiffData + static_cast<off_t>(data_bytes_);
    struct Extent {
      off_t from, to;
    };
    std::vector<Extent> extents;
    for (off_t pos = begin; pos < end;) {
      const off_t d = ::lseek(fd_, pos, SEEK_DATA);
      if (d < 0) {
        if (errno == ENXIO) break;  // only a hole is left
        extents = {{begin, end}};   // no hole map: all of it is data
        break;
      }
      if (d >= end) break;
      off_t h = ::lseek(fd_, d, SEEK_HOLE);
      if (h < 0 || h > end) h = end;
      extents.push_back({std::max(d, begin), h});
      pos = h;
    }
    std::vector<unsigned char> buf(1 << 20);
    std::vector<unsigned char> zeros(static_cast<std::size_t>(shift), 0);
    for (auto e = extents.rbegin(); e != extents.rend(); ++e) {
      for (off_t top = e->to; top > e->from;) {
        const std::size_t n = static_cast<std::size_t>(std::min<off_t>(top - e->from, off_t(buf.size())));
        top -= static_cast<off_t>(n);
        if (!read_all(buf.data(), n, top)) return false;
        iovec part{buf.data(), n};
        if (!write_all(&part, 1, top + shift)) return false;
      }
      // What lay below this extent was a hole; its bytes now start shift higher. The header
      // covers the lowest shift bytes.
      if (e->from > begin) {
        iovec part{zeros.data(), static_cast<std::size_t>(std::min(shift, e->to - e->from))};
        if (!write_all(&part, 1, e->from)) return false;
      }
    }
    return true;
  }

  bool read_all(unsigned char* to, std::size_t n, off_t offset) {
    while (n > 0) {
      const ssize_t got = ::pread(fd_, to, n, offset);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) {
        std::memset(to, 0, n);  // past the end: a hole's zeros
        return true;
      }
      to += got;
      n -= static_cast<std::size_t>(got);
      offset += got;
    }
    return true;
  }

  // Writes the pieces at offset, however many calls the system takes.
  bool write_all(iovec* parts, int count, off_t offset) {
    for (;;) {
      while (count > 0 && parts->iov_len == 0) ++parts, --count;
      while (count > 0 && parts[count - 1].iov_len == 0) --count;
      if (count == 0) return true;
      // One piece (the usual buffer of even length) by the plain call, which costs less.
      const ssize_t wrote = count == 1 ? ::pwrite(fd_, parts->iov_base, parts->iov_len, offset)
                                       : ::pwritev(fd_, parts, count, offset);
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote < 0) return false;
      if (wrote == 0) {
        errno = ENOSPC;
        return false;
      }
      offset += wrote;
      std::size_t left = static_cast<std::size_t>(wrote);
      while (count > 0 && left >= parts->iov_len) left -= parts->iov_len, ++parts, --count;
      if (count > 0) {
        parts->iov_base = static_cast<unsigned char*>(parts->iov_base) + left;
        parts->iov_len -= left;
      }
    }
  }

  // The header for the data so far: the plain 44 bytes, or the RF64 form whose 32-bit sizes
  // say 0xFFFFFFFF and whose ds64 chunk holds the real ones. Through the mapping only right
  // after data were added, when the file surely reaches past the header's bytes (a store
  // past the end of the file would be lost).
  bool write_header(bool through_map = false) {
    const std::uint64_t pad = data_bytes_ & 1;
    unsigned char h[kRf64Data];
    unsigned char* p = h;
    if (data_at_ == kRiffData) {
      std::memcpy(p, "RIFF", 4);
      put32(p + 4, static_cast<std::uint32_t>(36 + data_bytes_ + pad));
      std::memcpy(p + 8, "WAVE", 4);
      p += 12;
    } else {
      std::memcpy(p, "RF64", 4);
      put32(p + 4, 0xFFFFFFFFu);
      std::memcpy(p + 8, "WAVEds64", 8);
      put32(p + 16, 28);
      put64(p + 20, kRf64Data - 8 + data_bytes_ + pad);
      put64(p + 28, data_bytes_);
      put64(p + 36, data_bytes_ / format_.block_align);
      put32(p + 44, 0);  // no table of other chunk sizes
      p += 48;
    }
    std::memcpy(p, "fmt ", 4);
    put32(p + 4, 16);
    put16(p + 8, format_.tag);
    put16(p + 10, format_.channels);
    put32(p + 12, format_.rate);
    put32(p + 16, format_.avg_bytes);
    put16(p + 20, format_.block_align);
    put16(p + 22, format_.bits);
    std::memcpy(p + 24, "data", 4);
    put32(p + 28, data_at_ == kRiffData ? static_cast<std::uint32_t>(data_bytes_) : 0xFFFFFFFFu);
    if (through_map && header_map_ != nullptr) {
      std::memcpy(header_map_, h, static_cast<std::size_t>(data_at_));
      return true;
    }
    iovec part{h, static_cast<std::size_t>(data_at_)};
    return write_all(&part, 1, 0);
  }

  // A regular file's header is kept current through a shared mapping of its first page: the
  // stores land in the page cache that every reader of the file sees, and that the system
  // writes out even if the program ends without closing, as with a write, but without a
  // call per buffer. Where there is no mapping (a device, a file opened for writing only,
  // a file system that cannot map), the header is written as before. (Another program that
  // emptied the file between a buffer's data and this store would meet a bus error, where
  // a write would have grown the file again.)
  void map_header() {
    if (!regular_) return;
    void* p = ::mmap(nullptr, kRf64Data, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) header_map_ = static_cast<unsigned char*>(p);
  }

  void unmap_header() {
    if (header_map_ != nullptr) ::munmap(header_map_, kRf64Data);
    header_map_ = nullptr;
  }

  // One flag of the setting; false when it is not one the sink knows.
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
  std::string setting_, path_, setting_error_;
  bool mono_ = false, sync_ = false, realtime_ = false;
  // Failures on request: from the nth preparation, write or allocation on (0: never).
  unsigned long fail_prepare_ = 0, fail_write_ = 0, fail_alloc_ = 0;
  unsigned long prepares_ = 0, writes_ = 0;
  int fd_ = -1;
  // The file's first bytes, mapped shared; null where the header is written with pwrite.
  unsigned char* header_map_ = nullptr;
  bool created_ = false;     // this sink made the file (so it may remove it again)
  bool moves_data_ = false;  // the target stores what is written (a file, a disk)
  bool regular_ = false;     // a regular file, whose header can be mapped
  WaveFormat format_{};
  off_t data_at_ = kRiffData;
  std::uint64_t data_bytes_ = 0;
  std::string pending_error_;  // a failed write of the real-time player (mu held)
  bool reported_ = false;
  std::unique_ptr<BufferPlayer> player_;
};

}  // namespace

std::unique_ptr<WaveBackendBase> make_file_sink(wave_out_device& device, const std::string& setting) {
  return std::make_unique<FileSink>(device, setting);
}

bool file_sink_add_hole(WaveBackendBase& sink, std::uint64_t bytes) {
  auto* file = dynamic_cast<FileSink*>(&sink);
  return file != nullptr && file->add_hole(bytes);
}

}  // namespace win16::detail
