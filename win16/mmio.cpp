// Multimedia file I/O over the file system: a file opened by name, read through a 64 KB buffer
// so that small reads (one ADPCM block at a time) cost no system call each. Reads as large as
// the buffer go straight to the file. A seek inside what the buffer holds only moves in it.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <new>

#include "win16/mmsystem.h"

namespace win16 {

struct mmio_file {
  static constexpr std::size_t kBuffer = 64 * 1024;
  int fd;
  bool seekable;
  off_t start = 0;         // file offset of buffer[0]; the descriptor stands at start + filled
  std::size_t filled = 0;  // bytes held
  std::size_t next = 0;    // the next byte to hand out
  unsigned char buffer[kBuffer];
};

namespace {

// One read(2) that survives signals; -1 on error.
ssize_t read_some(int fd, void* to, std::size_t bytes) {
  for (;;) {
    const ssize_t got = ::read(fd, to, bytes);
    if (got >= 0 || errno != EINTR) return got;
  }
}

}  // namespace

HMMIO mmioOpen(LPSTR szFilename, void* lpmmioinfo, DWORD dwOpenFlags) {
  (void)lpmmioinfo;
  if (szFilename == nullptr || dwOpenFlags != MMIO_READ) return nullptr;
  int fd = ::open(szFilename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* file = new (std::nothrow) mmio_file;
  if (file == nullptr) {
    ::close(fd);
    return nullptr;
  }
  file->fd = fd;
  // A pipe refuses every seek, as its descriptor does.
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  file->seekable = at >= 0;
  file->start = at >= 0 ? at : 0;
  return file;
}

LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch) {
  if (hmmio == nullptr || cch < 0 || (pch == nullptr && cch > 0)) return -1;
  mmio_file& f = *hmmio;
  const std::size_t want = static_cast<std::size_t>(cch);
  std::size_t done = 0;
  while (done < want) {
    if (f.next < f.filled) {
      const std::size_t n = std::min(want - done, f.filled - f.next);
      std::memcpy(pch + done, f.buffer + f.next, n);
      f.next += n;
      done += n;
      continue;
    }
    f.start += static_cast<off_t>(f.filled);
    f.filled = f.next = 0;
    const std::size_t rest = want - done;
    if (rest >= mmio_file::kBuffer) {
      const ssize_t got = read_some(f.fd, pch + done, rest);
      if (got < 0) return done > 0 ? static_cast<LONG>(done) : -1;
      if (got == 0) break;
      f.start += got;
      done += static_cast<std::size_t>(got);
      continue;
    }
    const ssize_t got = read_some(f.fd, f.buffer, mmio_file::kBuffer);
    if (got < 0) return done > 0 ? static_cast<LONG>(done) : -1;
    if (got == 0) break;
    f.filled = static_cast<std::size_t>(got);
  }
  return static_cast<LONG>(done);
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin) {
  if (hmmio == nullptr || !hmmio->seekable) return -1;
  mmio_file& f = *hmmio;
  const off_t here = f.start + static_cast<off_t>(f.next);
  off_t target = -1;
  if (iOrigin == SEEK_CUR) {
    target = here + lOffset;
  } else if (iOrigin != SEEK_END) {
    target = lOffset;
  }
  if (target >= f.start && target <= f.start + static_cast<off_t>(f.filled)) {
    f.next = static_cast<std::size_t>(target - f.start);
  } else {
    // Outside the buffer (or from the end, which only the file knows): the descriptor moves
    // and the buffer is dropped; a refused seek leaves the position where it was.
    const off_t pos = iOrigin == SEEK_END ? ::lseek(f.fd, lOffset, SEEK_END)
                      : target < 0        ? -1
                                          : ::lseek(f.fd, target, SEEK_SET);
    if (pos < 0) return -1;
    f.start = pos;
    f.filled = f.next = 0;
    target = pos;
  }
  if (target > 0x7FFFFFFF) return -1;
  return static_cast<LONG>(target);
}

MMRESULT mmioClose(HMMIO hmmio, UINT uFlags) {
  (void)uFlags;
  if (hmmio == nullptr) return MMSYSERR_INVALHANDLE;
  ::close(hmmio->fd);
  delete hmmio;
  return MMSYSERR_NOERROR;
}

}  // namespace win16
