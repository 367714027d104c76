// The analysis itself, apart from any file: the samples come in chunk by chunk or as a stream of
// pushes, the model runs over them in blocks on the workers, and every frame's envelope and
// synchrony values go to a sink in order, on the calling thread.  The program and the library
// both run this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

// The model as a stream over the initialised model in `m` with frames of fr samples: samples are
// pushed in any amounts, with no count given in advance, and are cut into blocks at the block
// length and at every chunk's end, so the blocks and frames are those of the whole input however
// it was pushed.  Every frame goes to the sink in order, on the pushing thread, once its block is
// done.  With several workers the blocks run on them while the pusher goes on; the workers wait
// between pushes.  Each call returns 0 or the error code that ended the stream (err_alloc_vectors
// at the start, or what the sink returned); after an error every call returns it again.
class model_stream {
 public:
  model_stream(const model_state& m, int fr, const engine_options& opt, frame_sink& out);
  ~model_stream();
  model_stream(const model_stream&) = delete;
  model_stream& operator=(const model_stream&) = delete;

  int status() const;
  // Samples 0 .. n - 1 of the source's current chunk, read through get().  Full blocks go to the
  // model; the rest waits in the input block for more.  The frames of blocks already done are
  // handed over; the others at a later call.
  int push(int32_t n, const sample_source& in);
  // Everything pushed through the model, the part of a block included, and every frame it starts
  // handed over.
  int drain();
  // drain(), then the workers leave and the sink's last frames are flushed.  Nothing may be
  // pushed after it.
  int finish();

 private:
  struct state;
  std::unique_ptr<state> s_;
};

// Runs ns samples through the initialised model in `m` with frames of fr samples: the stream fed
// chunk by chunk.  Returns 0 or the error code that ended the run: err_alloc_vectors before
// anything else, what the sink returned, or err_short_input after the frames of every complete
// block went to the sink.
int run_model(const model_state& m, int32_t ns, int fr, const engine_options& opt, sample_source& in,
              frame_sink& out);

}  // namespace earmodel::detail
