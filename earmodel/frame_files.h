// The program's frame files: out_env.am and out_syn.am (40 little-endian doubles per frame) and
// the progress count curfr.am.  The frames of a block are gathered and written with one write per
// file; then curfr.am counts them one by one, so it only ever counts frames whose values are in
// both files, and steps through every count as each frame is done.  curfr.am is a shared mapping
// of the file, written in place: counting a frame costs no system call.
#pragma once

#include <cstdint>
#include <string>

#include "earmodel/analysis.h"

namespace earmodel::detail {

// curfr.am, kept open for the run.
class progress_file {
 public:
  progress_file() = default;
  progress_file(const progress_file&) = delete;
  progress_file& operator=(const progress_file&) = delete;
  ~progress_file();
  // The count of frames done: false when the file cannot be written.  The first count of a run
  // also cuts what an earlier run left to the new length.
  bool count(long frames);

 private:
  bool open();
  int fd_ = -1;
  char* map_ = nullptr;  // the file's first page, or null: pwrite in place
  int len_ = 0;          // length of the count's text now in the file
};

class frame_files : public frame_sink {
 public:
  frame_files() = default;
  frame_files(const frame_files&) = delete;
  frame_files& operator=(const frame_files&) = delete;
  ~frame_files() override;

  // Creates out_env.am and out_syn.am: err_create_env or err_create_syn when one cannot be.
  int open() override;
  // Takes the frame into the block's batch.
  int frame(const double* env, const double* syn) override;
  // Writes the batch to both files, then counts its frames in curfr.am.  On a failure the files
  // hold what writing and counting frame by frame would have left: the envelope file one frame
  // ahead of the synchrony file when the synchrony file fails, both one frame ahead of the count
  // when curfr.am fails.
  int flush() override;
  // Closes both files: err_write_env or err_write_syn when what they hold is not all written.
  int close();

  int32_t frames() const { return frames_; }
  double env_max() const { return env_max_; }
  double syn_max() const { return syn_max_; }

 private:
  int env_ = -1;
  int syn_ = -1;
  std::string env_batch_, syn_batch_;
  progress_file progress_;
  int32_t frames_ = 0;  // frames counted in curfr.am
  double env_max_ = -32767.0;
  double syn_max_ = -32767.0;
};

}  // namespace earmodel::detail
