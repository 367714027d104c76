// curfr.pch is opened once and written in place through a shared mapping of its first page, so a
// record costs a copy of a few bytes instead of an open, a write and a close. When the count
// gains a digit, the text is written with pwrite, which changes length and content at once, as
// re-creating the file did. A file that is not a regular file, or cannot be opened for reading
// and writing or mapped, is re-created for every record instead, as before.
//
// A mapped page of a file that someone else cuts to nothing faults on access; that one copy is
// guarded, and such a fault turns the mapping off for the rest of the run.
#include "pitchtrack/progress.h"

#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace pitchtrack {

namespace {

constexpr std::size_t kPage = 4096;

sigjmp_buf* volatile g_guard = nullptr;
struct sigaction g_previous = {};

void on_bus_error(int) {
  if (g_guard != nullptr) siglongjmp(*g_guard, 1);
  // Not ours: with the handler that was there before back in place, the faulting instruction
  // runs again and meets it.
  ::sigaction(SIGBUS, &g_previous, nullptr);
}

// Copies into the mapping; false when the page is no longer backed by the file.
bool guarded_copy(char* to, const char* from, std::size_t n) {
  static bool installed = false;
  if (!installed) {
    // Installed once for the run; a fault outside the guarded copy keeps its usual effect.
    struct sigaction action = {};
    action.sa_handler = on_bus_error;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &g_previous);
    installed = true;
  }
  sigjmp_buf guard;
  if (sigsetjmp(guard, 0) != 0) {
    g_guard = nullptr;
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    ::sigprocmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  // The fences keep the copy between setting and clearing the guard.
  g_guard = &guard;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(to, from, n);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_guard = nullptr;
  return true;
}

// "%ld\n" of a count, which is never negative.
int format_count(long count, char* text) {
  char digits[24];
  int n = 0;
  auto u = static_cast<unsigned long>(count);
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  int length = 0;
  while (n > 0) text[length++] = digits[--n];
  text[length++] = '\n';
  return length;
}

}  // namespace

ProgressFile::~ProgressFile() {
  if (map_ != nullptr) ::munmap(map_, kPage);
  if (fd_ >= 0) ::close(fd_);
}

bool ProgressFile::open_mapped() {
  tried_ = true;
  const int fd = ::open(name_, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  struct stat st;
  void* map = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
    map = ::mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  map_ = static_cast<char*>(map);
  length_ = static_cast<long>(st.st_size);
  return true;
}

// Opened for writing (created when missing), the text written from its start, anything beyond
// it cut.
bool ProgressFile::recreate(const char* text, int length) {
  const int fd = ::open(name_, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
  struct stat st;
  if (ok && ::fstat(fd, &st) == 0 && st.st_size > length) ok = ::ftruncate(fd, length) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

bool ProgressFile::write(long count) {
  char text[24];
  const int length = format_count(count, text);
  if (!tried_) open_mapped();
  if (map_ == nullptr) return recreate(text, length);
  if (length == length_) {
    if (guarded_copy(map_, text, static_cast<std::size_t>(length))) return true;
  } else if (::pwrite(fd_, text, static_cast<std::size_t>(length), 0) == length &&
             (length_ < length || ::ftruncate(fd_, length) == 0)) {
    length_ = length;
    return true;
  }
  // The file changed under the run: re-create it from now on.
  ::munmap(map_, kPage);
  ::close(fd_);
  map_ = nullptr;
  fd_ = -1;
  return recreate(text, length);
}

}  // namespace pitchtrack
