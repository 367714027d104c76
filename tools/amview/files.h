// Readers for what amview draws: earmodel's frame files (out_env.am, out_syn.am) and its
// envsyn.am, pitchtrack's binary pitch file and the channel frequencies of coeff.dat. The
// binary files are read exactly as they are, a block at a time as the picture is drawn, and a
// file whose size does not fit its layout is rejected.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "tools/amview/view.h"

namespace amview {

// envsyn.am, read row by row as the picture is drawn: however long the run, only a block of
// rows is held. The size is checked when it is opened.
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
  int64_t first_ = 0, count_ = 0;  // the rows in values_
  std::vector<int16_t> values_;
  std::string error_;
};

// The frames of a run, read as the picture is drawn: the envelope's and the synchrony's 40
// little-endian doubles a frame, from earmodel's out_env.am and out_syn.am or from the arrays
// of speechkit analyse (NAME.env.npy, NAME.syn.npy: their data after the header). Only a
// block of frames is held, however long the run.
class FrameFiles : public FrameSource {
 public:
  // offset: where the first frame starts in each file (0 in earmodel's files). nullptr and
  // *err when a file cannot be opened, is not a regular file, holds no frame or is not a
  // whole number of 320-byte frames, or when the two hold different numbers of frames.
  static std::unique_ptr<FrameFiles> open(const std::string& env_path, const std::string& syn_path,
                                          std::string* err, int64_t env_offset = 0, int64_t syn_offset = 0);
  ~FrameFiles() override;
  int64_t frames() const override { return frames_; }
  bool frame(int64_t f, const double** env, const double** syn) override;
  std::string error() const override { return error_; }

 private:
  FrameFiles() = default;
  struct File {
    int fd = -1;
    std::string path;
    int64_t offset = 0;
    std::vector<double> values;  // the block's frames
  };
  File env_, syn_;
  int64_t frames_ = 0;
  int64_t first_ = 0, count_ = 0;  // the frames in the blocks
  std::string error_;
};

// Pitch values in Hz, one per record; 0 = no pitch.
std::optional<std::vector<int16_t>> read_pitch(const std::string& path, std::string* err);

// Characteristic frequency of each channel in Hz (channel 0 first): coeff.dat read by
// earmodel, its channels' designed frequencies (earmodel::channel_frequencies). A file
// earmodel refuses, or one of other than 40 channels, gives nullopt and *err.
std::optional<std::vector<double>> read_channel_cf(const std::string& path, std::string* err);

// coeff.dat read by earmodel, for its channels' frequencies and the model's rest; nullopt and
// *err as read_channel_cf.
std::optional<earmodel::Coefficients> read_coefficients(const std::string& path, std::string* err);

}  // namespace amview
