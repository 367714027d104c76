/*
 * Turns coefficients from text, a file or plain numbers into initialised model records, and runs
 * samples through copies of them. The records sit behind a shared pointer to const, so several
 * streams can start from one set. A Stream passes its samples to a model_stream, whose frames come
 * back through a sink on the pushing thread; the sink tracks the maxima, stores the values and
 * calls on_frame. Codes from the model become exceptions, after which the stream is over. The
 * image is drawn at the end, because its rows are scaled against the whole run's maxima.
 */
#include "earmodel/api.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>

#include "earmodel/analysis.h"
#include "earmodel/errlog.h"
#include "earmodel/esr.h"
#include "earmodel/init.h"
#include "earmodel/model.h"
#include "earmodel/pool.h"

namespace earmodel {

using namespace detail;

struct model_records {
  EAR_MODEL e_m;
  ENVELOPE_DETECTOR e_d;
  SYNCHRONY_DETECTOR s_d;
  CoefficientValues values;
};

namespace {

// A code without a line of its own still gives a readable text, "ERROR - " and the number.
std::string line_of(int code) {
  const char* line = error_line(code);
  std::string s = line ? line : "ERROR - " + std::to_string(code);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

CoefficientValues public_values(const coefficient_values& t) {
  CoefficientValues v;
  v.fs = t.fs;
  for (int i = 0; i < t.l_fi; ++i) {
    const channel_values& c = t.ch[i];
    // The braces fill ChannelValues by position, angle before radius in each pair;
    // coefficients_from_values() relies on the same order the other way round.
    v.channels.push_back({c.dcp_f, c.dcp_p, c.dcp_m, c.scz_p, c.scz_m, c.dcz_p, c.dcz_m, c.hm, c.g});
  }
  for (int k = 0; k < pre_sections; ++k) {
    v.prefilter_radius[k] = t.rz_m[k];
    v.prefilter_angle[k] = t.rz_p[k];
  }
  return v;
}

Coefficients make(const coefficient_values& t) {
  auto r = std::make_shared<model_records>();
  if (int rc = hearing_model_from_values_(t, &r->e_m, &r->e_d, &r->s_d)) throw Error(rc);
  r->values = public_values(t);
  return Coefficients{std::move(r)};
}

// A piece of the pushed samples, as the current chunk of a source.
class piece_source : public sample_source {
 public:
  // Borrows the samples: model_stream::push() copies them into its input block as doubles, so they
  // need to live only until that call returns.
  explicit piece_source(const std::int16_t* p) : p_(p) {}
  bool next_chunk(int32_t) override { return true; }
  void get(int32_t from, int n, double* x) const override {
    const std::int16_t* p = p_ + from;
    for (int t = 0; t < n; ++t) x[t] = static_cast<double>(p[t]);
  }

 private:
  const std::int16_t* p_;
};

// Negative, so it cannot equal an error_code; it passes through the model as the sink's code, and
// check() turns it back into the callback's own exception.
constexpr int failed_in_callback = -1;

class memory_frames : public frame_sink {
 public:
  // The image needs the stored values even when the caller does not keep them; finish() then
  // empties them.
  memory_frames(const Options& o, Frames& f) : o_(o), f_(f), keep_(o.keep_frames || o.image) {}
  int frame(const double* env, const double* syn) override {
    // With fewer than 40 channels the 0.0 fillers count too, so after one frame neither maximum is
    // below 0.0.
    for (int k = 0; k < max_channels; ++k) {
      if (env[k] > env_max) env_max = env[k];
      if (syn[k] > syn_max) syn_max = syn[k];
    }
    if (keep_) {
      try {
        f_.env.insert(f_.env.end(), env, env + max_channels);
        f_.syn.insert(f_.syn.end(), syn, syn + max_channels);
      } catch (const std::bad_alloc&) {
        return err_alloc_vectors;
      }
    }
    // Counted before the callback runs, so frames() called from inside it includes the current
    // frame, and a frame whose callback throws is counted as well.
    const std::size_t n = f_.frames++;
    if (o_.on_frame) {
      try {
        o_.on_frame(n, env, syn);
      } catch (...) {
        failure = std::current_exception();
        return failed_in_callback;
      }
    }
    return err_none;
  }
  double env_max = -32767.0, syn_max = -32767.0;
  std::exception_ptr failure;

 private:
  const Options& o_;
  Frames& f_;
  bool keep_;
};

}  // namespace

Error::Error(int code) : std::runtime_error(line_of(code)), code_(code) {}

int Coefficients::channels() const { return r->e_m.l_fi; }
double Coefficients::fs() const { return r->e_m.fs; }
const CoefficientValues& Coefficients::values() const { return r->values; }
const model_records& Coefficients::records() const { return *r; }

Coefficients coefficients_from_text(std::string_view text) {
  coefficient_values t;
  if (int rc = coefficients_from_text_(text, &t)) throw Error(rc);
  return make(t);
}

Coefficients coefficients_from_file(const std::string& path) {
  coefficient_values t;
  if (int rc = coefficients_from_file_(path.c_str(), &t)) throw Error(rc);
  return make(t);
}

Coefficients coefficients_from_values(const CoefficientValues& v) {
  coefficient_values t;
  t.fs = v.fs;
  // Checked before the loop below, which writes into the fixed array t.ch.
  if (v.channels.empty() || v.channels.size() > static_cast<std::size_t>(max_channels))
    throw Error(err_bad_channels);
  t.l_fi = static_cast<int>(v.channels.size());
  for (int i = 0; i < t.l_fi; ++i) {
    const ChannelValues& c = v.channels[i];
    t.ch[i] = {c.frequency,         c.pole_angle,         c.pole_radius,
               c.series_zero_angle, c.series_zero_radius, c.zero_angle,
               c.zero_radius,       c.reference_gain,     c.gain};
  }
  for (int k = 0; k < pre_sections; ++k) {
    t.rz_m[k] = v.prefilter_radius[k];
    t.rz_p[k] = v.prefilter_angle[k];
  }
  return make(t);
}

const Coefficients& shipped_coefficients() {
  // Built on the first call; concurrent first callers wait for it, and if it throws the next call
  // tries again.
  static const Coefficients c = coefficients_from_text(shipped_coeff_dat());
  return c;
}

int frame_samples(double frame_ms) { return detail::frame_samples(static_cast<float>(frame_ms)); }

std::size_t frame_count(std::size_t ns, int fr) {
  if (fr <= 0) return 0;
  // Rounded up, as a chunk's last frame may be cut short. With fr = 160 a chunk has 32915 / 160 =
  // 205 frames; 40000 samples leave a rest of 7244, which gives 46 more, 251 in all.
  const std::size_t per_chunk = (chunk_samples + fr - 1) / fr;
  const std::size_t rest = ns % chunk_samples;
  return ns / chunk_samples * per_chunk + (rest + fr - 1) / fr;
}

std::size_t frame_start(std::size_t frame, int fr) {
  if (fr <= 0) return 0;
  const std::size_t per_chunk = (chunk_samples + fr - 1) / fr;
  // With fr = 160, frame 205 is the first of the second chunk and starts at 32756, not at 205 *
  // 160 = 32800.
  return frame / per_chunk * chunk_samples + frame % per_chunk * fr;
}

double frame_time(std::size_t frame, int fr) {
  return static_cast<double>(frame_start(frame, fr)) / input_rate;
}

std::vector<double> channel_frequencies(const Coefficients& coefficients) {
  std::vector<double> cf;
  for (const ChannelValues& c : coefficients.values().channels) cf.push_back(c.frequency);
  return cf;
}

int usable_cores() { return detail::usable_cores(); }

int image_level(double value, double max) { return esr_scale(value, max); }

struct Stream::impl {
  // The order of the checks decides which error is reported when several apply: frame length, the
  // three records, then the model's work memory.
  impl(const Coefficients& coefficients, const Options& o) : options(o), fr(frame_samples(o.frame_ms)) {
    if (fr == 0) throw Error(err_bad_frame);
    // Each run starts from the initialised records and changes only its own copy.
    e_m.reset(new (std::nothrow) EAR_MODEL(coefficients.records().e_m));
    if (!e_m) throw Error(err_alloc_ear_model);
    e_d.reset(new (std::nothrow) ENVELOPE_DETECTOR(coefficients.records().e_d));
    if (!e_d) throw Error(err_alloc_envelope);
    s_d.reset(new (std::nothrow) SYNCHRONY_DETECTOR(coefficients.records().s_d));
    if (!s_d) throw Error(err_alloc_synchrony);
    f.channels = max_channels;
    f.model_channels = e_m->l_fi;
    engine_options eo;
    eo.workers = options.workers;
    // The model keeps raw pointers to the records and a reference to the sink, so they must stay
    // in place and outlive run.
    run = std::make_unique<model_stream>(model_state{e_m.get(), e_d.get(), s_d.get()}, fr, eo, sink);
    if (int rc = run->status()) throw Error(rc);
  }

  // Room for the frames of a known number of samples, taken at once.
  void reserve(std::size_t samples) {
    const std::size_t expected = frame_count(samples, fr);
    try {
      if (options.keep_frames || options.image) {
        f.env.reserve(expected * max_channels);
        f.syn.reserve(expected * max_channels);
      }
      if (options.image) f.image.reserve(expected * 128);
    } catch (const std::bad_alloc&) {
      throw Error(err_alloc_vectors);
    }
  }

  void usable() const {
    if (over) throw std::logic_error("earmodel::Stream: the stream has ended");
  }

  // A code from the model: the stream ends, and the failure comes out as what caused it.
  void check(int rc) {
    if (rc == err_none) return;
    // Set before either throw, so later calls meet usable() and not a model that has already
    // failed.
    over = true;
    if (rc == failed_in_callback) std::rethrow_exception(sink.failure);
    throw Error(rc);
  }

  void draw_image() {
    if (!options.image || f.frames == 0) return;
    try {
      std::int16_t row[128];
      for (std::size_t n = 0; n < f.frames; ++n) {
        esr_row(&f.env[n * max_channels], &f.syn[n * max_channels], sink.env_max, sink.syn_max, row);
        // Rows of the first frames are computed but not stored; row must end up holding the last
        // frame for the loop below. Ten frames give rows 4 to 9, then row 9 four more times.
        if (n >= static_cast<std::size_t>(esr_skipped_frames)) f.image.insert(f.image.end(), row, row + 128);
      }
      // The last row stands in for the frames held back at the start.
      for (int i = 0; i < esr_skipped_frames; ++i) f.image.insert(f.image.end(), row, row + 128);
    } catch (const std::bad_alloc&) {
      throw Error(err_alloc_vectors);
    }
  }

  // A copy, so the caller's Options may go; sink refers to it and to f, and both must be declared
  // before sink.
  const Options options;
  const int fr;
  std::unique_ptr<EAR_MODEL> e_m;
  std::unique_ptr<ENVELOPE_DETECTOR> e_d;
  std::unique_ptr<SYNCHRONY_DETECTOR> s_d;
  Frames f;
  memory_frames sink{options, f};
  std::size_t samples = 0;
  bool over = false;
  std::unique_ptr<model_stream> run;  // last: it stops its workers before the rest goes
};

Stream::Stream(const Coefficients& coefficients, const Options& options)
    : p_(std::make_unique<impl>(coefficients, options)) {}
// Defaulted here, where impl is complete, as unique_ptr needs to delete it. A moved-from Stream
// has no impl and may only be assigned to or destroyed.
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

void Stream::push(std::span<const std::int16_t> samples) {
  impl& s = *p_;
  s.usable();
  // Pieces the model's counts take, whatever the length pushed.
  constexpr std::size_t piece = std::size_t{1} << 30;
  // Each piece fits int32_t. The model keeps its place in the chunk between calls, so where the
  // pieces are cut does not move any frame.
  while (!samples.empty()) {
    const std::size_t n = samples.size() < piece ? samples.size() : piece;
    s.check(s.run->push(static_cast<int32_t>(n), piece_source(samples.data())));
    // Added only after check() passes, so a piece that failed is not counted.
    s.samples += n;
    samples = samples.subspan(n);
  }
}

void Stream::drain() {
  impl& s = *p_;
  s.usable();
  s.check(s.run->drain());
}

Frames Stream::finish() {
  impl& s = *p_;
  s.usable();
  // Must precede draw_image(): the last frames arrive here and can still raise the maxima.
  s.check(s.run->finish());
  s.over = true;
  s.draw_image();
  s.f.env_max = s.sink.env_max;
  s.f.syn_max = s.sink.syn_max;
  if (!s.options.keep_frames) {
    s.f.env = {};
    s.f.syn = {};
  }
  return std::move(s.f);
}

std::size_t Stream::samples() const { return p_->samples; }
std::size_t Stream::frames() const { return p_->f.frames; }

void image_row(const double* env, const double* syn, double env_max, double syn_max, std::int16_t* row) {
  esr_row(env, syn, env_max, syn_max, row);
}
static_assert(image_held_back == esr_skipped_frames);

Frames analyse(std::span<const std::int16_t> samples, const Coefficients& coefficients,
               const Options& options) {
  // Tested before the Stream exists, so too many samples are reported ahead of a bad frame length.
  if (samples.size() > 0x7fffffffUL) throw Error(err_read_par);
  Stream stream(coefficients, options);
  // Done before the push, so running out of room here ends the run before on_frame has seen a
  // frame.
  stream.p_->reserve(samples.size());
  stream.push(samples);
  return stream.finish();
}

}  // namespace earmodel
