// The program's frame files: out_env.am and out_syn.am (40 little-endian doubles per frame) and
// the progress count curfr.am, written as each frame arrives.
#pragma once

#include <cstdint>
#include <cstdio>

#include "earmodel/analysis.h"

namespace earmodel::detail {

class frame_files : public frame_sink {
public:
    frame_files() = default;
    frame_files(const frame_files&) = delete;
    frame_files& operator=(const frame_files&) = delete;
    ~frame_files() override;

    // Creates out_env.am and out_syn.am: err_create_env or err_create_syn when one cannot be.
    int open() override;
    // Appends the frame to both files and then counts it in curfr.am.
    int frame(const double* env, const double* syn) override;
    // Closes both files: err_write_env or err_write_syn when what they hold is not all written.
    int close();

    int32_t frames() const { return frames_; }
    double env_max() const { return env_max_; }
    double syn_max() const { return syn_max_; }

private:
    std::FILE* env_ = nullptr;
    std::FILE* syn_ = nullptr;
    int32_t frames_ = 0;
    double env_max_ = -32767.0;
    double syn_max_ = -32767.0;
};

}  // namespace earmodel::detail
