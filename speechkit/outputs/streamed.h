// Files written piece by piece as the analyses run, and the frames read back from them: what
// lets an output of any length be written without holding it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "speechkit/files.h"

namespace speechkit {

// A file of the staged set written a piece at a time through a buffer, under its staged name.
// Every failure is a WriteError naming the file.
class StreamedFile {
 public:
  StreamedFile(StagedFiles& out, const std::string& path);
  ~StreamedFile();
  StreamedFile(const StreamedFile&) = delete;
  StreamedFile& operator=(const StreamedFile&) = delete;

  void write(const void* data, std::size_t bytes);
  void write(const std::string& text) { write(text.data(), text.size()); }
  // Overwrites bytes already written (a header whose counts are known at the end).
  void write_at(std::uint64_t offset, const void* data, std::size_t bytes);
  // Everything on disk and the file closed; nothing may be written after it.
  void close();
  const std::string& staged() const { return staged_; }

 private:
  void flush();
  std::string path_, staged_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0, behind_ = 0;  // bytes written, and those the disk was asked to write
};

// The header of a NumPy .npy file (format 1.0) of little-endian float64 values, rows x cols, or
// one-dimensional when cols is 0; the data starts right after it, at a multiple of 64 bytes.
// For two dimensions it is the header of npy_float64.
std::string npy_header(std::size_t rows, std::size_t cols);

// A float64 .npy array written row by row; its header, which holds the row count, is written
// once every row is in. Rows are cols values (one value when cols is 0, one-dimensional).
class NpyFile {
 public:
  NpyFile(StagedFiles& out, const std::string& path, std::size_t cols);
  void append(const double* row);
  void close();
  std::size_t rows() const { return rows_; }
  const std::string& staged() const { return file_.staged(); }
  // Where the data starts: the header's length, the same for every row count.
  static std::size_t data_offset(std::size_t cols);

 private:
  StreamedFile file_;
  std::size_t cols_;
  std::size_t rows_ = 0;
};

// The model's frames as written: frame n's 40 envelope and 40 synchrony values read back from
// two files of frames x 40 doubles, each from `offset` on (a .npy header's length, or 0 for the
// program's frame files). Reads a few frames at a time, so frames in order cost one read a few.
// Throws OutputError when a frame cannot be read.
class WrittenFrames {
 public:
  WrittenFrames(const std::string& env_path, const std::string& syn_path, std::uint64_t offset,
                std::size_t frames);
  ~WrittenFrames();
  WrittenFrames(const WrittenFrames&) = delete;
  WrittenFrames& operator=(const WrittenFrames&) = delete;

  std::size_t frames() const { return frames_; }
  // Pointers to frame n's values, valid until the next call.
  void frame(std::size_t n, const double** env, const double** syn);

 private:
  struct Side {
    std::string path;
    int fd = -1;
    std::vector<double> values;
  };
  void load(Side& side, std::size_t first, std::size_t count);
  Side env_, syn_;
  std::uint64_t offset_;
  std::size_t frames_;
  std::size_t first_ = 0, count_ = 0;  // the frames held
};

}  // namespace speechkit
