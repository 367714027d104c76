#include "earmodel/frame_files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "earmodel/errlog.h"
#include "earmodel/fd_io.h"

namespace earmodel::detail {

namespace {

constexpr std::size_t frame_bytes = 8 * max_channels;

void put_le_doubles(std::string& out, const double* values, double* max) {
  unsigned char b[frame_bytes];
  for (int k = 0; k < max_channels; ++k) {
    uint64_t u;
    std::memcpy(&u, &values[k], 8);
    for (int i = 0; i < 8; ++i) b[8 * k + i] = static_cast<unsigned char>(u >> (8 * i));
    if (values[k] > *max) *max = values[k];
  }
  out.append(reinterpret_cast<const char*>(b), frame_bytes);
}

}  // namespace

progress_file::~progress_file() {
  if (map_) ::munmap(map_, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
  if (fd_ >= 0) ::close(fd_);
}

bool progress_file::open() {
  fd_ = ::open("curfr.am", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) fd_ = ::open("curfr.am", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

// The count is rewritten in place rather than the file emptied first: an observer never finds it
// empty, and the file system is not made to flush it at every frame (as it does for a file
// truncated to nothing and written again).  The count only grows, so the file changes length only
// when the count gains a digit, and at the first count of a run, over what an earlier run left.
bool progress_file::count(long frames) {
  const bool first = fd_ < 0;
  if (first && !open()) return false;
  char s[32];
  const int len = std::snprintf(s, sizeof s, "%ld\n", frames);
  if (map_) {
    if (len != len_) {
      if (::ftruncate(fd_, len) != 0) return false;
      len_ = len;
    }
    std::memcpy(map_, s, static_cast<std::size_t>(len));
    return true;
  }
  if (::pwrite(fd_, s, static_cast<std::size_t>(len), 0) != len || (first && ::ftruncate(fd_, len) != 0))
    return false;
  len_ = len;
  if (first) {
    // A regular file open for reading too is counted through a mapping from now on.
    struct stat st;
    const int mode = ::fcntl(fd_, F_GETFL) & O_ACCMODE;
    if (mode == O_RDWR && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE,
                       MAP_SHARED, fd_, 0);
      if (p != MAP_FAILED) map_ = static_cast<char*>(p);
    }
  }
  return true;
}

frame_files::~frame_files() {
  if (env_ >= 0) ::close(env_);
  if (syn_ >= 0) ::close(syn_);
}

int frame_files::open() {
  env_ = ::open("out_env.am", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (env_ < 0) return err_create_env;
  syn_ = ::open("out_syn.am", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (syn_ < 0) return err_create_syn;
  return err_none;
}

int frame_files::frame(const double* env, const double* syn) {
  put_le_doubles(env_batch_, env, &env_max_);
  put_le_doubles(syn_batch_, syn, &syn_max_);
  return err_none;
}

int frame_files::flush() {
  if (env_batch_.empty()) return err_none;
  const off_t base = static_cast<off_t>(frames_) * static_cast<off_t>(frame_bytes);
  int rc = err_none;
  // Frame by frame the run stops at the first frame a file refuses: the synchrony file then
  // holds the frames before it, the envelope file that frame too when only the synchrony file
  // refused it.
  const std::size_t env_done = write_full(env_, env_batch_.data(), env_batch_.size());
  std::size_t complete = env_done / frame_bytes;
  if (env_done < env_batch_.size()) rc = err_write_env;
  syn_batch_.resize(complete * frame_bytes);
  const std::size_t syn_done = write_full(syn_, syn_batch_.data(), syn_batch_.size());
  if (syn_done < syn_batch_.size()) {
    complete = syn_done / frame_bytes;
    rc = err_write_syn;
    // Should the cut fail, the envelope file stays further ahead: the error says which file failed.
    (void)::ftruncate(env_, base + static_cast<off_t>((complete + 1) * frame_bytes));
  }
  env_batch_.clear();
  syn_batch_.clear();
  for (std::size_t f = 0; f < complete; ++f) {
    if (!progress_.count(frames_ + 1)) {
      // Both files hold the frame that could not be counted, and none after it.
      const off_t keep = base + static_cast<off_t>((f + 1) * frame_bytes);
      (void)::ftruncate(env_, keep);
      (void)::ftruncate(syn_, keep);
      return err_write_curfr;
    }
    ++frames_;
  }
  return rc;
}

int frame_files::close() {
  const bool closed_env = ::close(env_) == 0;
  const bool closed_syn = ::close(syn_) == 0;
  env_ = syn_ = -1;
  if (!closed_env) return err_write_env;
  if (!closed_syn) return err_write_syn;
  return err_none;
}

}  // namespace earmodel::detail
