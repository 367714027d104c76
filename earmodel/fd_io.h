// Whole reads and writes on file descriptors: the short counts a system call may return are
// carried on, so only the end of a file or an error stops them.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace earmodel::detail {

// Writes n bytes at the file's position; returns how many went into the file.
inline std::size_t write_full(int fd, const void* p, std::size_t n) {
  const char* b = static_cast<const char*>(p);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, b + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  return done;
}

// Reads up to n bytes from offset `at`; fewer only at the end of the file or on an error.
inline std::size_t read_full_at(int fd, void* p, std::size_t n, off_t at) {
  char* b = static_cast<char*>(p);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd, b + done, n - done, at + static_cast<off_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<std::size_t>(r);
  }
  return done;
}

}  // namespace earmodel::detail
