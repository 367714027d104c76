#include "speechkit/files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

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

// A test hook, compiled in: SPEECHKIT_TEST_DIE_AT=N kills the process with SIGKILL, as kill -9
// would, just before its N-th step of putting files in place (writing a file, removing an old
// record, renaming a file to its final name; counted from 1 over the whole run). The tests stop
// a run at every such step and check what the next run makes of it.
void step() {
  static const long die_at = [] {
    const char* v = std::getenv("SPEECHKIT_TEST_DIE_AT");
    return v ? std::strtol(v, nullptr, 10) : 0L;
  }();
  static std::atomic<long> steps{0};
  if (die_at > 0 && ++steps == die_at) ::kill(::getpid(), SIGKILL);
}

std::string folder_of(const std::string& path) {
  std::string parent = fs::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

// The data of a file on disk before its name is; what a crash leaves under the name is then
// the whole file.
void sync_fd(int fd, const std::string& name) {
  if (::fsync(fd) != 0) throw WriteError("cannot write " + name + " to disk: " + reason(errno));
}

void sync_file(const std::string& temp, const std::string& name) {
  int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw WriteError("cannot write " + name + " to disk: " + reason(errno));
  int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err) throw WriteError("cannot write " + name + " to disk: " + reason(err));
}

// The folder's entries on disk: a rename or removal in it survives a crash.
void sync_folder(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw WriteError("cannot open the folder " + folder + ": " + reason(errno));
  // A file system that cannot sync a folder says EINVAL: its renames are as durable as it makes them.
  int err = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  if (err) throw WriteError("cannot write the folder " + folder + " to disk: " + reason(err));
}

void remove_old(const std::string& path, std::set<std::string>& touched) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
  step();
  if (::unlink(path.c_str()) == 0)
    touched.insert(folder_of(path));
  else if (errno != ENOENT)
    throw WriteError("cannot remove the earlier " + path + ": " + reason(errno));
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
    step();
    write_all(fd, bytes, path);
    sync_fd(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw WriteError("cannot write " + path + ": " + reason(errno));
  entries_.back().synced = true;
}

std::string StagedFiles::reserve(const std::string& path) {
  std::string temp;
  int fd = create_temporary(path, temp);
  ::close(fd);
  entries_.push_back({temp, path});
  step();
  return temp;
}

void StagedFiles::retire(const std::string& path) { retired_.push_back(path); }

void StagedFiles::commit() {
  if (entries_.empty()) return;
  for (Entry& e : entries_)
    if (!e.synced) {
      sync_file(e.temp, e.final_path);
      e.synced = true;
    }
  // The old record first: from here until the new one is in, the set has none.
  std::set<std::string> touched;
  if (entries_.size() > 1) {
    remove_old(entries_.back().final_path, touched);
    for (const std::string& p : retired_) remove_old(p, touched);
    for (const std::string& f : touched) sync_folder(f);
  }
  retired_.clear();
  auto rename_front = [&] {
    const Entry& e = entries_.front();
    step();
    if (::rename(e.temp.c_str(), e.final_path.c_str()) != 0)
      throw WriteError("cannot rename " + e.temp + " to " + e.final_path + ": " + reason(errno));
    touched.insert(folder_of(e.final_path));
    entries_.erase(entries_.begin());
  };
  // The record comes in only once every other file is in, on disk.
  touched.clear();
  while (entries_.size() > 1) rename_front();
  for (const std::string& f : touched) sync_folder(f);
  touched.clear();
  rename_front();
  for (const std::string& f : touched) sync_folder(f);
}

void write_file_atomically(const std::string& path, const std::string& bytes) {
  StagedFiles files;
  files.add(path, bytes);
  files.commit();
}

void remove_file(const std::string& path) {
  std::set<std::string> touched;
  remove_old(path, touched);
  for (const std::string& f : touched) sync_folder(f);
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

namespace {

FileState state_of(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

}  // namespace

std::int64_t modified_ns(const std::string& path) {
  auto s = file_state(path);
  return s ? s->modified_ns : -1;
}

std::optional<FileState> file_state(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return state_of(st);
}

SourceFile::SourceFile(const std::string& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  if (fd_ >= 0 && ::fstat(fd_, &st) == 0) before_ = state_of(st);
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SourceFile::changed() const {
  if (!before_) return "";
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return "";
  const FileState now = state_of(st);
  const std::optional<FileState> there = file_state(path_);
  if (!there || !there->same_file(*before_))
    return "the file was replaced while it was read: it is analysed again at the next run";
  if (now.bytes != before_->bytes)
    return std::string(now.bytes > before_->bytes ? "the file grew" : "the file shrank") + " from " +
           std::to_string(before_->bytes) + " to " + std::to_string(now.bytes) +
           " bytes while it was read: it is analysed again at the next run";
  if (now.modified_ns != before_->modified_ns)
    return "the file was written to while it was read: it is analysed again at the next run";
  return "";
}

}  // namespace speechkit
