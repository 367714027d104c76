// Readers for what amview draws: earmodel's envsyn.am, pitchtrack's binary pitch
// file and the channel frequencies of coeff.dat. The binary files are read exactly as
// they are, and a file whose size does not fit its layout is rejected.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/amview/view.h"

namespace amview {

// envsyn.am, read row by row as the picture is drawn: however long the run, only one
// row is held. The size is checked when it is opened.
class EnvsynFile : public RowSource {
 public:
  // nullptr and *err when the file cannot be opened, is not a regular file, is empty or
  // is not a whole number of 256-byte rows.
  static std::unique_ptr<EnvsynFile> open(const std::string& path, std::string* err);
  ~EnvsynFile() override;
  int64_t rows() const override { return rows_; }
  const int16_t* row(int64_t r) override;
  std::string error() const override { return error_; }

 private:
  EnvsynFile(int fd, std::string path, int64_t rows) : fd_(fd), path_(std::move(path)), rows_(rows) {}
  int fd_;
  std::string path_;
  int64_t rows_;
  int64_t cached_ = -1;
  int16_t values_[kRowValues] = {};
  std::string error_;
};

// Pitch values in Hz, one per record; 0 = no pitch.
std::optional<std::vector<int16_t>> read_pitch(const std::string& path, std::string* err);

// Characteristic frequency of each channel in Hz (channel 0 first): coeff.dat read by
// earmodel, its channels' designed frequencies (earmodel::channel_frequencies). A file
// earmodel refuses, or one of other than 40 channels, gives nullopt and *err.
std::optional<std::vector<double>> read_channel_cf(const std::string& path, std::string* err);

}  // namespace amview
