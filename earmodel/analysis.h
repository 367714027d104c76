// The analysis itself, apart from any file: the samples come from a source chunk by chunk, the
// model runs over them in blocks on the workers, and every frame's envelope and synchrony values
// go to a sink in order, on the calling thread.  The program and the library both run this.
#pragma once

#include <cstddef>
#include <cstdint>

#include "earmodel/api.h"
#include "earmodel/model.h"

namespace earmodel {

// What a run allocates; tests use it to make one allocation fail.
enum class alloc_site { ear_model, envelope_detector, synchrony_detector, sample_buffer, channel_vectors };

}  // namespace earmodel

namespace earmodel::detail {

constexpr int32_t chunk_samples = 32756;  // samples per chunk: every chunk starts a new frame

// The frame length in samples for a length in ms as am.par gives it (single precision), or 0
// when it rounds to fewer than 1 or more than 32767 samples.
int frame_samples(float ms);

class sample_source {
 public:
  virtual ~sample_source() = default;
  // Makes the next n samples the current chunk; false when fewer than n are there.
  virtual bool next_chunk(int32_t n) = 0;
  // Samples from .. from + n - 1 of the current chunk, as doubles.
  virtual void get(int32_t from, int n, double* x) const = 0;
};

class frame_sink {
 public:
  virtual ~frame_sink() = default;
  // Once the run has all it needs, before the first sample: 0, or an error code that ends it.
  virtual int open() { return 0; }
  // One frame: max_channels values each, the channels past the model's count 0.0.  Returns 0 or
  // an error code that ends the run.
  virtual int frame(const double* env, const double* syn) = 0;
  // After the frames of a block: 0, or an error code that ends the run.
  virtual int flush() { return 0; }
};

struct model_state {
  EAR_MODEL* e_m;
  ENVELOPE_DETECTOR* e_d;
  SYNCHRONY_DETECTOR* s_d;
};

class channel_pool;

struct engine_options {
  int workers = 0;               // 0: one per usable core
  channel_pool* pool = nullptr;  // the workers to run on (else a pool of `workers` of the run's own)
  int block = 4096;
  void* (*allocate)(alloc_site, std::size_t) = nullptr;
};

// Runs ns samples through the initialised model in `m` with frames of fr samples.  Returns 0 or
// the error code that ended the run: err_alloc_vectors before anything else, what the sink
// returned, or err_short_input after the frames of every complete block went to the sink.
int run_model(const model_state& m, int32_t ns, int fr, const engine_options& opt, sample_source& in,
              frame_sink& out);

}  // namespace earmodel::detail
