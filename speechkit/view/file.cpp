/*
 * Gives the viewer read access to regular files through a descriptor that stays open for the
 * object's life. Both ways in, by path and by descriptor, take the file's type, size and
 * modification time from fstat on that descriptor, and the size recorded then bounds each later
 * read. Whole-file reads go through the positioned read. Failure comes back as null or false with
 * *reason written, so reason must point to a string.
 */
#include "speechkit/view/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace speechkit::view {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a plain file";
}

}  // namespace

std::unique_ptr<ReadFile> ReadFile::open(const std::string& path, std::string* reason) {
  // O_NONBLOCK: opening a FIFO returns at once instead of waiting for a writer; it is refused
  // below, and a regular file reads the same either way.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    *reason = errno == ENOENT ? "missing: there is no " + path : "cannot be read: " + std::string(std::strerror(errno));
    return nullptr;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = "cannot be read: " + std::string(std::strerror(errno));
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = std::string("is not a regular file (") + kind_of(st.st_mode) + ")";
    ::close(fd);
    return nullptr;
  }
  // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2000000005.
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::unique_ptr<ReadFile>(new ReadFile(fd, path, static_cast<std::uint64_t>(st.st_size), ns));
}

std::unique_ptr<ReadFile> ReadFile::adopt(int fd, const std::string& name, std::string* reason) {
  struct stat st {};
  // The descriptor belongs to this function from the call on: it is closed on refusal too, so the
  // caller must not close it again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *reason = "cannot read back " + name;
    ::close(fd);
    return nullptr;
  }
  const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::unique_ptr<ReadFile>(new ReadFile(fd, name, static_cast<std::uint64_t>(st.st_size), ns));
}

ReadFile::ReadFile(int fd, std::string path, std::uint64_t size, std::int64_t modified_ns)
    : fd_(fd), path_(std::move(path)), size_(size), modified_ns_(modified_ns) {}

ReadFile::~ReadFile() { ::close(fd_); }

bool ReadFile::read_at(std::uint64_t offset, std::size_t n, void* out, std::string* reason) const {
  // Written as a subtraction because offset + n could wrap around. With size 100 and offset 90, n
  // = 20 is refused since 20 > 10; offset 100 with n = 0 passes.
  if (offset > size_ || n > size_ - offset) {
    *reason = "cannot read " + std::to_string(n) + " bytes at " + std::to_string(offset) + " of " + path_ +
              ", which holds " + std::to_string(size_);
    return false;
  }
  char* p = static_cast<char*>(out);
  while (n > 0) {
    // pread leaves the descriptor's own position alone, so reads through the same object do not
    // disturb each other; it may return fewer bytes than asked, hence the loop.
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before the recorded size; errno says something only when got is
    // negative.
    if (got <= 0) {
      *reason = got < 0 ? "cannot read " + path_ + ": " + std::strerror(errno)
                        : path_ + " is shorter than when it was opened";
      return false;
    }
    p += got;
    offset += static_cast<std::uint64_t>(got);
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool ReadFile::read_all(std::string* out, std::uint64_t limit, std::string* reason) const {
  if (size_ > limit) {
    *reason = "holds " + std::to_string(size_) + " bytes, more than the " + std::to_string(limit) +
              " such a file may have";
    return false;
  }
  // Sized only after the limit check, so an oversized file causes no allocation. If the read then
  // fails, out keeps this size.
  out->resize(static_cast<std::size_t>(size_));
  return read_at(0, out->size(), out->data(), reason);
}

bool read_small_file(const std::string& path, std::uint64_t limit, std::string* out, std::string* reason) {
  std::unique_ptr<ReadFile> f = ReadFile::open(path, reason);
  return f && f->read_all(out, limit, reason);
}

}  // namespace speechkit::view
