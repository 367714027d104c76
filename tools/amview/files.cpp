/*
 * Opens and reads the inputs of a picture: rows of 16-bit values, a pair of files of frames of
 * doubles, pitch values and earmodel coefficients. What can be checked on opening is checked
 * there, mostly the size against the layout, and a failure comes back as null or nullopt with the
 * reason in *err. Rows and frames are then read on demand, a block at a time, and the pointers
 * handed out hold only until a call that needs another block. A failed read is remembered: later
 * calls fail too, without trying the file again.
 */
#include "tools/amview/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "earmodel/api.h"

namespace amview {
namespace {

// Opens a file amview reads. The binary files need a regular file, whose size is checked
// against their layout: a FIFO or a device is refused by name, and opening does not wait
// for a FIFO's writer. A text file may come from anything but a folder.
int open_input(const std::string& path, bool regular_only, int64_t* size, std::string* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (regular_only ? O_NONBLOCK : 0));
  if (fd < 0) {
    *err = "cannot open " + path + ": " + std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    *err = "cannot open " + path + ": " + std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    *err = path + " is a folder, not a file";
  } else if (regular_only && !S_ISREG(st.st_mode)) {
    *err = path + " is not a regular file (a device or a pipe has no size to check)";
  } else {
    *size = static_cast<int64_t>(st.st_size);
    // The open descriptor is now the caller's to close, and *size is set on this path alone; the
    // refusals above fall through to the close below.
    return fd;
  }
  ::close(fd);
  return -1;
}

// Reads exactly n bytes at offset; a short read is a file that changed while it was read.
bool read_at(int fd, void* buf, size_t n, int64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    // pread() takes its offset as an argument and leaves the descriptor's own position alone, so
    // blocks can be read in any order.
    ssize_t got = ::pread(fd, p, n, offset);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before n bytes were found.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// The low byte comes first whatever the machine's own order, and the sign is kept: FE FF is
// 0xFFFE, which is -2.
int16_t le16(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

std::unique_ptr<EnvsynFile> EnvsynFile::open(const std::string& path, std::string* err) {
  int64_t size = 0;
  int fd = open_input(path, true, &size, err);
  if (fd < 0) return nullptr;
  // 600 bytes would be reported as 2 rows and 88 bytes over.
  if (size % kRowBytes != 0) {
    *err = path + ": " + std::to_string(size) + " bytes is not a whole number of 256-byte rows (" +
           std::to_string(size / kRowBytes) + " rows and " + std::to_string(size % kRowBytes) +
           " bytes over)";
    ::close(fd);
    return nullptr;
  }
  if (size == 0) {
    *err = path + ": empty, no rows to draw";
    ::close(fd);
    return nullptr;
  }
  // The object takes over the descriptor, and its destructor closes it.
  return std::unique_ptr<EnvsynFile>(new EnvsynFile(fd, path, size / kRowBytes));
}

EnvsynFile::~EnvsynFile() { ::close(fd_); }

// A block starts at the row asked for, so going down the file costs one read for 1024 rows, while
// going up it costs one for each row.
const int16_t* EnvsynFile::row(int64_t r) {
  if (r >= first_ && r < first_ + count_) return values_.data() + (r - first_) * kRowValues;
  if (!error_.empty()) return nullptr;
  // A block of rows at a time: one read for many rows when the picture goes through them all.
  constexpr int64_t kBlock = 1024;
  // The last block is cut to what is left: at row 2048 of 2500, n is 452. A row outside the file
  // gives 0, which is handled as a failed read.
  const int64_t n = r >= 0 && r < rows_ ? std::min(kBlock, rows_ - r) : 0;
  std::vector<unsigned char> bytes(static_cast<size_t>(n) * kRowBytes);
  if (n == 0 || !read_at(fd_, bytes.data(), bytes.size(), r * kRowBytes)) {
    error_ = path_ + ": row " + std::to_string(r) + " of " + std::to_string(rows_) +
             " could not be read (the file changed while it was drawn?)";
    // With no rows held, the first test cannot match again, so every later call returns null.
    count_ = 0;
    return nullptr;
  }
  values_.resize(bytes.size() / 2);
  for (size_t i = 0; i < values_.size(); ++i) values_[i] = le16(&bytes[2 * i]);
  first_ = r;
  count_ = n;
  return values_.data();
}

std::unique_ptr<FrameFiles> FrameFiles::open(const std::string& env_path, const std::string& syn_path,
                                             std::string* err, int64_t env_offset, int64_t syn_offset) {
  // On each early return below, f is destroyed and its destructor closes whichever files were
  // opened by then.
  std::unique_ptr<FrameFiles> f(new FrameFiles());
  int64_t counts[2] = {0, 0};
  File* files[2] = {&f->env_, &f->syn_};
  const std::string* paths[2] = {&env_path, &syn_path};
  const int64_t offsets[2] = {env_offset, syn_offset};
  for (int i = 0; i < 2; ++i) {
    int64_t size = 0;
    File& file = *files[i];
    file.path = *paths[i];
    file.offset = offsets[i];
    file.fd = open_input(file.path, true, &size, err);
    if (file.fd < 0) return nullptr;
    // The offset skips what comes before the frames: 6440 bytes with an offset of 40 leave 6400,
    // which is 20 frames.
    const int64_t data = size - file.offset;
    if (file.offset < 0 || data <= 0) {
      *err = file.path + ": no frames to draw";
      return nullptr;
    }
    if (data % kFrameBytes != 0) {
      *err = file.path + ": " + std::to_string(data) + " bytes of frames is not a whole number of 320-byte frames";
      return nullptr;
    }
    counts[i] = data / kFrameBytes;
  }
  // Frame f of one file is drawn with frame f of the other, so the counts must agree.
  if (counts[0] != counts[1]) {
    *err = env_path + " holds " + std::to_string(counts[0]) + " frames but " + syn_path + " holds " +
           std::to_string(counts[1]);
    return nullptr;
  }
  f->frames_ = counts[0];
  return f;
}

FrameFiles::~FrameFiles() {
  for (File* file : {&env_, &syn_})
    if (file->fd >= 0) ::close(file->fd);
}

// Both files are refilled for the same block, so one first_ and count_ serve the two of them.
bool FrameFiles::frame(int64_t f, const double** env, const double** syn) {
  static_assert(std::endian::native == std::endian::little, "the frame files' doubles are read as they lie");
  if (f < first_ || f >= first_ + count_) {
    if (!error_.empty()) return false;
    constexpr int64_t kBlock = 512;
    const int64_t n = f >= 0 && f < frames_ ? std::min(kBlock, frames_ - f) : 0;
    for (File* file : {&env_, &syn_}) {
      file->values.resize(static_cast<size_t>(n) * kChannels);
      if (n == 0 || !read_at(file->fd, file->values.data(), file->values.size() * sizeof(double),
                             file->offset + f * kFrameBytes)) {
        error_ = file->path + ": frame " + std::to_string(f) + " of " + std::to_string(frames_) +
                 " could not be read (the file changed while it was drawn?)";
        // One buffer may already hold new frames and the other old ones, so neither may be used
        // after this.
        count_ = 0;
        return false;
      }
    }
    // Set only after both reads have succeeded.
    first_ = f;
    count_ = n;
  }
  *env = env_.values.data() + (f - first_) * kChannels;
  *syn = syn_.values.data() + (f - first_) * kChannels;
  return true;
}

std::optional<std::vector<int16_t>> read_pitch(const std::string& path, std::string* err) {
  int64_t size = 0;
  int fd = open_input(path, true, &size, err);
  if (fd < 0) return std::nullopt;
  if (size % 2 != 0) {
    *err = path + ": " + std::to_string(size) + " bytes is not a whole number of 2-byte pitch values";
    ::close(fd);
    return std::nullopt;
  }
  // A record per frame step: two hours at 10 ms are 1.4 MB, so the file is held whole.
  std::vector<unsigned char> bytes(static_cast<size_t>(size));
  // An empty file is no error: there is nothing to read, and the result is an empty list.
  bool ok = size == 0 || read_at(fd, bytes.data(), bytes.size(), 0);
  ::close(fd);
  if (!ok) {
    *err = path + ": could not read its " + std::to_string(size) + " bytes";
    return std::nullopt;
  }
  std::vector<int16_t> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = le16(&bytes[2 * i]);
  return v;
}

std::optional<earmodel::Coefficients> read_coefficients(const std::string& path, std::string* err) {
  // A folder or a file that cannot be opened is named as every other input is; what the file
  // holds is earmodel's to read.
  int64_t size = 0;
  // Opened only to get the error message and closed again; earmodel opens the path itself. The
  // size is not used, so the file need not be a regular one.
  int fd = open_input(path, false, &size, err);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  try {
    earmodel::Coefficients c = earmodel::coefficients_from_file(path);
    // The rest of the program works with kChannels values a frame, so a file for another number of
    // channels is refused here.
    if (c.channels() != kChannels) {
      *err = path + " describes " + std::to_string(c.channels()) + " channels, not the picture's 40";
      return std::nullopt;
    }
    return c;
  } catch (const earmodel::Error& e) {
    *err = path + " is not a coefficient file earmodel can use (" + e.what() + ")";
    return std::nullopt;
  }
}

std::optional<std::vector<double>> read_channel_cf(const std::string& path, std::string* err) {
  // The reason for a failure is already in *err.
  auto c = read_coefficients(path, err);
  if (!c) return std::nullopt;
  return earmodel::channel_frequencies(*c);
}

}  // namespace amview
