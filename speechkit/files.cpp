/*
 * Puts bytes into temporary files and renames these to their final names only at commit. The set
 * records each temporary as soon as it exists, so its destructor can remove whatever has not been
 * renamed, also when a write throws. A single file goes through the same steps as a set of one.
 */
#include "speechkit/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace speechkit {

namespace fs = std::filesystem;

namespace {

static_assert(std::endian::native == std::endian::little, "the .npy writer copies doubles as they lie");

std::string reason(int err) { return std::strerror(err); }

void make_parent_folders(const std::string& path) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) throw WriteError("cannot create folder " + parent.string() + ": " + ec.message());
}

// Creates a new file beside path under a name no other writer uses; returns the open descriptor.
int create_temporary(const std::string& path, std::string& temp) {
  static std::atomic<unsigned> serial{0};
  make_parent_folders(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    temp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    // O_EXCL makes open fail with EEXIST when the name is already taken, and the loop then tries
    // the next serial.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) throw WriteError("cannot create " + temp + ": " + reason(errno));
  }
  throw WriteError("cannot create a temporary file beside " + path);
}

void write_all(int fd, std::span<const char> bytes, const std::string& name) {
  std::size_t done = 0;
  // write may take only part of the bytes, or be interrupted by a signal before any, so the loop
  // goes on from what was done.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteError("cannot write " + name + ": " + reason(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

StagedFiles::~StagedFiles() {
  for (const Entry& e : entries_) ::unlink(e.temp.c_str());
}

void StagedFiles::add(const std::string& path, std::span<const char> bytes) {
  std::string temp;
  int fd = create_temporary(path, temp);
  entries_.push_back({temp, path});
  try {
    write_all(fd, bytes, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw WriteError("cannot write " + path + ": " + reason(errno));
}

std::string StagedFiles::reserve(const std::string& path) {
  std::string temp;
  int fd = create_temporary(path, temp);
  ::close(fd);
  entries_.push_back({temp, path});
  return temp;
}

void StagedFiles::commit() {
  while (!entries_.empty()) {
    const Entry& e = entries_.front();
    if (::rename(e.temp.c_str(), e.final_path.c_str()) != 0)
      throw WriteError("cannot rename " + e.temp + " to " + e.final_path + ": " + reason(errno));
    // Dropped only after its rename: if one fails, that entry and the later ones stay listed for
    // the destructor, while files already renamed keep their final names.
    entries_.erase(entries_.begin());
  }
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
  StagedFiles files;
  files.add(path, bytes);
  files.commit();
}

std::string npy_float64(std::span<const double> values, std::size_t rows, std::size_t cols) {
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + std::to_string(rows) + ", " +
                       std::to_string(cols) + "), }";
  // Magic (6) + version (2) + length (2) + header, padded with blanks to a multiple of 64 and
  // ended by a line feed, so the data starts aligned.
  std::size_t total = 10 + header.size() + 1;
  // For 100 x 3 the dictionary has 61 characters, so total is 72 and 56 blanks bring it to 128.
  // The outer remainder gives 0, not 64, when total already fits.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  std::string out("\x93NUMPY\x01\x00", 8);
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  out += header;
  const char* data = reinterpret_cast<const char*>(values.data());
  out.append(data, std::min(values.size(), rows * cols) * sizeof(double));
  return out;
}

std::int64_t modified_ns(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace speechkit
