// Writing results so that no half-written file ever stands under its final name: every file
// is written to a fresh temporary name beside it (created exclusively, so two runs never share
// one) and renamed into place once it is whole.
#pragma once

#include <cstddef>
#include <cstdint>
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
// renamed into place by commit(), in the order they were added. Files not committed (an error,
// an exception) are removed when the set goes away.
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
  void commit();

 private:
  struct Entry {
    std::string temp, final_path;
  };
  std::vector<Entry> entries_;
};

// One file on its own, written through a temporary name.
void write_file_atomically(const std::string& path, const std::string& bytes);

// The bytes of a NumPy .npy file (format 1.0) holding a rows x cols array of little-endian
// float64 values in row order.
std::string npy_float64(std::span<const double> values, std::size_t rows, std::size_t cols);

// Modification time in nanoseconds since the epoch; -1 when the file is not there.
std::int64_t modified_ns(const std::string& path);

}  // namespace speechkit
