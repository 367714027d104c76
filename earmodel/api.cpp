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

class span_source : public sample_source {
 public:
  explicit span_source(std::span<const std::int16_t> s) : s_(s) {}
  bool next_chunk(int32_t n) override {
    pos_ += last_;
    last_ = static_cast<std::size_t>(n);
    return pos_ + last_ <= s_.size();
  }
  void get(int32_t from, int n, double* x) const override {
    const std::int16_t* p = s_.data() + pos_ + from;
    for (int t = 0; t < n; ++t) x[t] = static_cast<double>(p[t]);
  }

 private:
  std::span<const std::int16_t> s_;
  std::size_t pos_ = 0, last_ = 0;
};

constexpr int failed_in_callback = -1;

class memory_frames : public frame_sink {
 public:
  memory_frames(const Options& o, Frames& f) : o_(o), f_(f), keep_(o.keep_frames || o.image) {}
  int frame(const double* env, const double* syn) override {
    for (int k = 0; k < max_channels; ++k) {
      if (env[k] > env_max) env_max = env[k];
      if (syn[k] > syn_max) syn_max = syn[k];
    }
    if (keep_) {
      f_.env.insert(f_.env.end(), env, env + max_channels);
      f_.syn.insert(f_.syn.end(), syn, syn + max_channels);
    }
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
  static const Coefficients c = coefficients_from_text(shipped_coeff_dat());
  return c;
}

int frame_samples(double frame_ms) { return detail::frame_samples(static_cast<float>(frame_ms)); }

std::size_t frame_count(std::size_t ns, int fr) {
  if (fr <= 0) return 0;
  const std::size_t per_chunk = (chunk_samples + fr - 1) / fr;
  const std::size_t rest = ns % chunk_samples;
  return ns / chunk_samples * per_chunk + (rest + fr - 1) / fr;
}

std::size_t frame_start(std::size_t frame, int fr) {
  if (fr <= 0) return 0;
  const std::size_t per_chunk = (chunk_samples + fr - 1) / fr;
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

Frames analyse(std::span<const std::int16_t> samples, const Coefficients& coefficients,
               const Options& options) {
  if (samples.size() > 0x7fffffffUL) throw Error(err_read_par);
  const int fr = frame_samples(options.frame_ms);
  if (fr == 0) throw Error(err_bad_frame);
  // Each run starts from the initialised records and changes only its own copy.
  std::unique_ptr<EAR_MODEL> e_m(new (std::nothrow) EAR_MODEL(coefficients.records().e_m));
  if (!e_m) throw Error(err_alloc_ear_model);
  std::unique_ptr<ENVELOPE_DETECTOR> e_d(new (std::nothrow) ENVELOPE_DETECTOR(coefficients.records().e_d));
  if (!e_d) throw Error(err_alloc_envelope);
  std::unique_ptr<SYNCHRONY_DETECTOR> s_d(new (std::nothrow) SYNCHRONY_DETECTOR(coefficients.records().s_d));
  if (!s_d) throw Error(err_alloc_synchrony);

  Frames f;
  f.channels = max_channels;
  f.model_channels = e_m->l_fi;
  const std::size_t expected = frame_count(samples.size(), fr);
  memory_frames sink(options, f);
  try {
    if (options.keep_frames || options.image) {
      f.env.reserve(expected * max_channels);
      f.syn.reserve(expected * max_channels);
    }
    if (options.image) f.image.reserve(expected * 128);
  } catch (const std::bad_alloc&) {
    throw Error(err_alloc_vectors);
  }
  span_source source(samples);
  engine_options eo;
  eo.workers = options.workers;
  const int rc = run_model({e_m.get(), e_d.get(), s_d.get()}, static_cast<int32_t>(samples.size()), fr, eo,
                           source, sink);
  if (rc == failed_in_callback) std::rethrow_exception(sink.failure);
  if (rc != err_none) throw Error(rc);

  if (options.image && f.frames > 0) {
    std::int16_t row[128];
    for (std::size_t n = 0; n < f.frames; ++n) {
      esr_row(&f.env[n * max_channels], &f.syn[n * max_channels], sink.env_max, sink.syn_max, row);
      if (n >= static_cast<std::size_t>(esr_skipped_frames)) f.image.insert(f.image.end(), row, row + 128);
    }
    // The last row stands in for the frames held back at the start.
    for (int i = 0; i < esr_skipped_frames; ++i) f.image.insert(f.image.end(), row, row + 128);
  }
  if (!options.keep_frames) {
    f.env = {};
    f.syn = {};
  }
  return f;
}

}  // namespace earmodel
