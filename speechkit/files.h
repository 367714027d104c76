// Writing results so that no half-written file ever stands under its final name: every file
// is written to a fresh temporary name beside it (created exclusively, so two runs never share
// one), made durable (fsync) and renamed into place once it is whole, its folder made durable
// after the rename. A set of files whose last is its record (NAME.json) is replaced so that the
// record says the truth at every moment: the old record goes before any new file comes in, and
// the new record comes in after every other file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace speechkit {

// A file could not be written; what() names the file and the system's reason.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A set of files written together: each one goes to its temporary name at once, and all are
// renamed into place by commit(), in the order they were added. When the set has more than one
// file, the last one added is its record: commit() first removes the record that stands there
// (so that an interrupted commit leaves a set without a record, which is redone), then renames
// the others, then the record. Files not committed (an error, an exception) are removed when
// the set goes away.
class StagedFiles {
 public:
  StagedFiles() = default;
  StagedFiles(const StagedFiles&) = delete;
  StagedFiles& operator=(const StagedFiles&) = delete;
  ~StagedFiles();

  // Creates the folders above path as needed; throws WriteError.
  void add(const std::string& path, std::span<const char> bytes);
  void add(const std::string& path, const std::string& bytes) {
    add(path, std::span(bytes.data(), bytes.size()));
  }
  // A temporary name, created empty, for a writer that wants a path of its own; the caller
  // fills it before commit().
  std::string reserve(const std::string& path);
  // A file of an earlier set that this one does not write: removed with the old record, before
  // any new file takes its name.
  void retire(const std::string& path);
  // Throws WriteError; what was renamed before the failure stays, without its record.
  void commit();

 private:
  struct Entry {
    std::string temp, final_path;
    bool synced = false;  // on disk already (add() syncs as it writes)
  };
  std::vector<Entry> entries_;
  std::vector<std::string> retired_;
};

// One file on its own, written through a temporary name.
void write_file_atomically(const std::string& path, const std::string& bytes);

// Removes path (nothing when it is not there), the removal made durable; throws WriteError.
void remove_file(const std::string& path);

// The bytes of a NumPy .npy file (format 1.0) holding a rows x cols array of little-endian
// float64 values in row order.
std::string npy_float64(std::span<const double> values, std::size_t rows, std::size_t cols);

// Modification time in nanoseconds since the epoch; -1 when the file is not there.
std::int64_t modified_ns(const std::string& path);

// Which file a path leads to and what it was when looked at: the identity tells one file
// reached by two paths, the size and time tell a file from itself once it has changed.
struct FileState {
  std::uint64_t device = 0, inode = 0;
  std::int64_t bytes = 0;
  std::int64_t modified_ns = 0;
  bool same_file(const FileState& o) const { return device == o.device && inode == o.inode; }
  bool operator==(const FileState&) const = default;
};
// Links followed; nullopt when there is nothing there.
std::optional<FileState> file_state(const std::string& path);

// An input held open while the analysis reads it. Its state is taken from the open file before
// the read: that is what the set records, so that a file that grew meanwhile (a recording still
// being copied in) differs from the record at the next run and is analysed again.
class SourceFile {
 public:
  explicit SourceFile(const std::string& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  // nullopt when it could not be opened (the reader then says why).
  const std::optional<FileState>& before() const { return before_; }
  // After the read: empty when the file is as it was, else a warning that says how it changed.
  std::string changed() const;

 private:
  std::string path_;
  int fd_ = -1;
  std::optional<FileState> before_;
};

}  // namespace speechkit
