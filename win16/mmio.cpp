// Multimedia file I/O over the file system: buffered reads of a file opened by name.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>

#include "win16/mmsystem.h"

namespace win16 {

struct mmio_file {
  int fd;
};

HMMIO mmioOpen(LPSTR szFilename, void* lpmmioinfo, DWORD dwOpenFlags) {
  (void)lpmmioinfo;
  if (szFilename == nullptr || dwOpenFlags != MMIO_READ) return nullptr;
  int fd = ::open(szFilename, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  auto* file = new (std::nothrow) mmio_file{fd};
  if (file == nullptr) ::close(fd);
  return file;
}

LONG mmioRead(HMMIO hmmio, HPSTR pch, LONG cch) {
  if (hmmio == nullptr || cch < 0 || (pch == nullptr && cch > 0)) return -1;
  LONG done = 0;
  while (done < cch) {
    ssize_t got = ::read(hmmio->fd, pch + done, static_cast<size_t>(cch - done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? done : -1;
    }
    if (got == 0) break;
    done += static_cast<LONG>(got);
  }
  return done;
}

LONG mmioSeek(HMMIO hmmio, LONG lOffset, int iOrigin) {
  if (hmmio == nullptr) return -1;
  int whence = iOrigin == SEEK_CUR ? SEEK_CUR : iOrigin == SEEK_END ? SEEK_END : SEEK_SET;
  off_t pos = ::lseek(hmmio->fd, lOffset, whence);
  if (pos < 0 || pos > 0x7FFFFFFF) return -1;
  return static_cast<LONG>(pos);
}

MMRESULT mmioClose(HMMIO hmmio, UINT uFlags) {
  (void)uFlags;
  if (hmmio == nullptr) return MMSYSERR_INVALHANDLE;
  ::close(hmmio->fd);
  delete hmmio;
  return MMSYSERR_NOERROR;
}

}  // namespace win16
