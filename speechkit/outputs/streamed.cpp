/*
 * Buffers sequential writes into staged files, builds .npy arrays on top of that, and reads pairs
 * of frame arrays back in blocks. An array starts with blank room for its header, takes its rows
 * through the shared buffer, and gets the real header at close, when the row count is known.
 * Reading back uses positioned reads from the same data offset, so the arrays must have been
 * closed first. System calls interrupted by a signal are retried, and short transfers continue
 * where they stopped.
 */
#include "speechkit/outputs/streamed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

constexpr std::size_t kBuffer = std::size_t{1} << 17;
constexpr std::size_t kValues = 40;       // per frame and side
constexpr std::size_t kFramesRead = 16;  // frames read back at a time
// The disk is asked to start writing a file's bytes every this many, so that the sync as the set
// is committed finds little left of a long input's arrays.
constexpr std::uint64_t kWriteBehind = std::uint64_t{8} << 20;

std::string reason(int err) { return std::strerror(err); }

}  // namespace

// ---- StreamedFile ----------------------------------------------------------------------------

StreamedFile::StreamedFile(StagedFiles& out, const std::string& path) : path_(path) {
  staged_ = out.reserve(path);
  // There is no O_CREAT, so the open succeeds only if a file already exists under the staged name.
  fd_ = ::open(staged_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd_ < 0) throw WriteError("cannot write " + path_ + ": " + reason(errno));
  buffer_.resize(kBuffer);
}

// Closes the descriptor without flushing: bytes still in the buffer are dropped unless close() ran
// first.
StreamedFile::~StreamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

void StreamedFile::flush() {
  std::size_t done = 0;
  while (done < used_) {
    ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteError("cannot write " + path_ + ": " + reason(errno));
    done += static_cast<std::size_t>(n);
  }
  written_ += used_;
  used_ = 0;
  // Full buffers are 128 KiB, so the threshold of 8 MiB is reached after 64 of them.
  if (written_ - behind_ >= kWriteBehind) {
    // Only a hint: a failure to write shows at the sync.
    ::sync_file_range(fd_, static_cast<off_t>(behind_), static_cast<off_t>(written_ - behind_),
                      SYNC_FILE_RANGE_WRITE);
    behind_ = written_;
  }
}

void StreamedFile::write(const void* data, std::size_t bytes) {
  if (fd_ < 0) throw std::logic_error("StreamedFile: written after close");
  const char* p = static_cast<const char*>(data);
  while (bytes > 0) {
    // A full buffer is flushed only when another byte needs room, so up to 128 KiB can wait here
    // until close() or write_at().
    if (used_ == buffer_.size()) flush();
    const std::size_t n = std::min(bytes, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    bytes -= n;
  }
}

void StreamedFile::write_at(std::uint64_t offset, const void* data, std::size_t bytes) {
  // Buffered bytes go out first, so none of them can later land on top of the patch. pwrite leaves
  // the file position alone, so later appends still go to the end.
  flush();
  const char* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pwrite(fd_, p + done, bytes - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw WriteError("cannot write " + path_ + ": " + reason(errno));
    done += static_cast<std::size_t>(n);
  }
}

void StreamedFile::close() {
  flush();
  const int fd = fd_;
  // Cleared before ::close so that the destructor cannot close the descriptor a second time if
  // this throws.
  fd_ = -1;
  buffer_ = {};
  if (::close(fd) != 0) throw WriteError("cannot write " + path_ + ": " + reason(errno));
}

// ---- .npy arrays -----------------------------------------------------------------------------

std::string npy_header(std::size_t rows, std::size_t cols) {
  // One dimension needs the trailing comma, as in (5,), to be a Python tuple.
  const std::string shape =
      cols == 0 ? std::to_string(rows) + "," : std::to_string(rows) + ", " + std::to_string(cols);
  std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" + shape + "), }";
  // Magic (6) + version (2) + length (2) + header, padded with blanks to a multiple of 64 and
  // ended by a line feed, so the data starts aligned.
  std::size_t total = 10 + header.size() + 1;
  // For 1000 rows of 40 the text is 63 characters, so total is 74 and 54 blanks bring the file
  // header to 128 bytes. The outer modulo adds none when total is already a multiple of 64.
  header.append((64 - total % 64) % 64, ' ');
  header.push_back('\n');
  std::string out("\x93NUMPY\x01\x00", 8);
  // The length is stored low byte first and counts the padding and line feed: 118 for a 128-byte
  // header.
  out.push_back(static_cast<char>(header.size() & 0xff));
  out.push_back(static_cast<char>(header.size() >> 8));
  return out + header;
}

std::size_t NpyFile::data_offset(std::size_t cols) {
  // The largest row count has the most digits, so its header is the longest; padding brings
  // shorter counts to the same length, 128 bytes for 40 columns.
  return npy_header(std::numeric_limits<std::size_t>::max(), cols).size();
}

NpyFile::NpyFile(StagedFiles& out, const std::string& path, std::size_t cols) : file_(out, path), cols_(cols) {
  // Room for the header, written over once the rows are counted.
  file_.write(std::string(data_offset(cols_), ' '));
}

void NpyFile::append(const double* row) {
  file_.write(row, (cols_ == 0 ? 1 : cols_) * sizeof(double));
  ++rows_;
}

void NpyFile::close() {
  const std::string header = npy_header(rows_, cols_);
  // The rows already lie right after the reserved room, so a header of another length would
  // overwrite data or leave a gap.
  if (header.size() != data_offset(cols_))
    throw OutputError("the .npy header of " + std::to_string(rows_) + " rows does not fit its room");
  file_.write_at(0, header.data(), header.size());
  file_.close();
}

// ---- WrittenFrames ---------------------------------------------------------------------------

WrittenFrames::WrittenFrames(const std::string& env_path, const std::string& syn_path, std::uint64_t offset,
                             std::size_t frames)
    : offset_(offset), frames_(frames) {
  env_.path = env_path;
  syn_.path = syn_path;
  for (Side* s : {&env_, &syn_}) {
    s->fd = ::open(s->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (s->fd < 0) throw OutputError("cannot read the frames back from " + s->path + ": " + reason(errno));
    s->values.resize(kFramesRead * kValues);
  }
}

WrittenFrames::~WrittenFrames() {
  for (Side* s : {&env_, &syn_})
    if (s->fd >= 0) ::close(s->fd);
}

void WrittenFrames::load(Side& side, std::size_t first, std::size_t count) {
  char* p = reinterpret_cast<char*>(side.values.data());
  const std::size_t bytes = count * kValues * sizeof(double);
  // With an offset of 128, frame 100 starts at 128 + 100 * 320 = 32128.
  const std::uint64_t at = offset_ + first * kValues * sizeof(double);
  std::size_t done = 0;
  while (done < bytes) {
    ssize_t n = ::pread(side.fd, p + done, bytes - done, static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file; without this case a truncated file would loop forever.
    if (n <= 0)
      throw OutputError("cannot read frame " + std::to_string(first) + " back from " + side.path + ": " +
                        (n < 0 ? reason(errno) : std::string("the file ends before it")));
    done += static_cast<std::size_t>(n);
  }
}

void WrittenFrames::frame(std::size_t n, const double** env, const double** syn) {
  if (n >= frames_) throw std::out_of_range("WrittenFrames: no frame " + std::to_string(n));
  // Both sides always hold the same frames. With 100 frames, asking for 96 loads the last 4;
  // count_ starts at 0, so the first call always loads.
  if (n < first_ || n >= first_ + count_) {
    first_ = n;
    count_ = std::min(kFramesRead, frames_ - n);
    load(env_, first_, count_);
    load(syn_, first_, count_);
  }
  *env = env_.values.data() + (n - first_) * kValues;
  *syn = syn_.values.data() + (n - first_) * kValues;
}

}  // namespace speechkit
