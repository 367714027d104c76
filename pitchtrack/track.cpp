// The tracker's core: the checks on the parameters, the frame loop over samples in memory, the
// record each frame gives and the bytes of its text line.
#include "pitchtrack/track.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "pitchtrack/chain.h"

namespace pitchtrack {

namespace {

// sample_rate x ms / 1000, truncated toward zero: the rate becomes a float and the product
// with the float field is single precision; the division by 1000.0 is double.
double size_from_ms(long sample_rate, float ms) {
  return std::trunc(static_cast<double>(static_cast<float>(sample_rate) * ms) / 1000.0);
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string number_ms(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

[[noreturn]] void reject(const std::string& message) { throw ParamError(message); }

}  // namespace

PitchSizes derive_sizes(const PitchParams& p) {
  const std::string rate = " at " + std::to_string(p.sample_rate) + " samples per second";
  if (p.sample_rate < 2000)
    reject("Bad parameter sample_rate: " + std::to_string(p.sample_rate) +
           "; allowed 2000 to 2147483647 samples per second");
  if (p.f0_min < 1)
    reject("Bad parameter f0_min: " + std::to_string(p.f0_min) + "; allowed 1 to 32766 Hz, below f0_max");
  if (p.f0_max < 1)
    reject("Bad parameter f0_max: " + std::to_string(p.f0_max) + "; allowed 2 to 32767 Hz, above f0_min");
  if (p.f0_min >= p.f0_max)
    reject("Bad parameter f0_min: " + std::to_string(p.f0_min) + " is not below f0_max " +
           std::to_string(p.f0_max) + "; allowed 1 to " + std::to_string(p.f0_max - 1) + " Hz");

  const double step = size_from_ms(p.sample_rate, p.step_ms);
  const double window_len = size_from_ms(p.sample_rate, p.window_ms);
  const double amdf_span = size_from_ms(p.sample_rate, p.amdf_span_ms);
  if (!(step >= 1.0 && step <= kFrameCapacity))
    reject("Bad parameter step_ms: " + number_ms(p.step_ms) + " ms gives a step of " + number(step) +
           " samples" + rate + "; allowed 1 to " + std::to_string(kFrameCapacity) + " samples");
  if (!(window_len >= 2.0 && window_len <= kFrameCapacity))
    reject("Bad parameter window_ms: " + number_ms(p.window_ms) + " ms gives a window of " +
           number(window_len) + " samples" + rate + "; allowed 2 to " + std::to_string(kFrameCapacity) +
           " samples");
  constexpr int kSpanLimit = kFrameCapacity - kLargestLag;
  if (!(amdf_span >= 1.0 && amdf_span <= kSpanLimit))
    reject("Bad parameter amdf_span_ms: " + number_ms(p.amdf_span_ms) + " ms gives a span of " +
           number(amdf_span) + " samples" + rate + "; allowed 1 to " + std::to_string(kSpanLimit) +
           " samples (amdf_span + 156 at most 1000)");
  PitchSizes s;
  s.step = static_cast<int>(step);
  s.window_len = static_cast<int>(window_len);
  s.amdf_span = static_cast<int>(amdf_span);

  const long lag_max = p.sample_rate / p.f0_min;
  const long lag_min = p.sample_rate / p.f0_max;
  if (s.amdf_span + lag_max > kFrameCapacity) {
    // Smallest f0_min whose lag_max still fits beside the span.
    const long room = kFrameCapacity - s.amdf_span;
    const long lowest_f0 = p.sample_rate / (room + 1) + 1;
    reject("Bad parameter f0_min: " + std::to_string(p.f0_min) + " Hz gives lag_max " +
           std::to_string(lag_max) + " samples, and amdf_span + lag_max = " +
           std::to_string(s.amdf_span + lag_max) + " exceeds the frame of 1000 samples; allowed " +
           std::to_string(lowest_f0) + " to " + std::to_string(p.f0_max - 1) + " Hz" + rate +
           " with an AMDF span of " + std::to_string(s.amdf_span) + " samples");
  }
  s.lag_max = static_cast<int>(lag_max);
  s.lag_min = static_cast<int>(lag_min);
  s.frame_len = std::max(s.window_len, s.amdf_span + s.lag_max);

  // The frame buffer moves by one step per frame, so a step must fit inside the frame.
  if (s.step > s.frame_len)
    reject("Bad parameter step_ms: " + number_ms(p.step_ms) + " ms gives a step of " +
           std::to_string(s.step) + " samples, longer than the frame of " + std::to_string(s.frame_len) +
           " samples; allowed 1 to " + std::to_string(s.frame_len) + " samples");

  // The voicing decision reads n low-passed samples, all of which this frame must have written.
  const long n = voicing_window(p.sample_rate);
  if (n > s.amdf_span + s.lag_max || n > s.frame_len) {
    const long need = n - s.lag_max;
    reject("Bad parameter amdf_span_ms: " + number_ms(p.amdf_span_ms) + " ms gives a span of " +
           std::to_string(s.amdf_span) + " samples; the voicing window of " + std::to_string(n) + " samples" +
           rate + " needs amdf_span + lag_max (" + std::to_string(s.lag_max) + ") of at least " +
           std::to_string(n) + "; allowed " + std::to_string(need) + " to " + std::to_string(kSpanLimit) +
           " samples");
  }
  s.voicing_n = static_cast<int>(n);
  return s;
}

void validate(const PitchParams& params) { (void)derive_sizes(params); }

void start_chain(FrameChain& chain, const PitchParams& p, const PitchSizes& s) {
  chain.setup.sample_rate = p.sample_rate;
  chain.setup.order = p.order;
  chain.setup.window_len = s.window_len;
  chain.setup.amdf_span = s.amdf_span;
  chain.setup.lag_max = s.lag_max;
  chain.setup.preemph_percent = p.preemph_percent;
  chain.setup.preemph_on = p.preemph_on != 0;
  chain.voicing_n = s.voicing_n;

  FrameAnalysis& fa = chain.analysis;
  // Places of lowpassed beyond amdf_span + lag_max are never written, so they hold 0 for the
  // whole run: the AMDF of a lag above lag_max compares the frame's end with silence.
  fa = FrameAnalysis{};
  make_lag_table(fa.lag_table);
  init_tracker(chain.tracker);
  init_voicing(chain.voicing, fa.k1, fa.k2);
  make_window(fa.window, s.window_len);
}

void analyse_frame(FrameChain& chain, const float* frame_samples) {
  FrameAnalysis& fa = chain.analysis;
  weight_frame(chain.setup, frame_samples, fa);
  autocorrelate(chain.setup, fa);
  reflection_pair(chain.setup, fa);
  lowpass_frame(chain.setup, frame_samples, fa);
  decide_voicing(chain.voicing, fa.k1, fa.k2, fa.lowpassed, frame_samples, chain.voicing_n);
  compute_amdf(chain.setup, fa);
  update_tracker(chain.tracker, chain.voicing, fa.amdf, fa.amdf_min);
}

void analyse_frames(FrameChain& chain, FrameBatch& batch, const float* first, int step,
                    const std::function<void(int)>& done) {
  FrameAnalysis& fa = chain.analysis;
  const AnalysisSetup& setup = chain.setup;
  const int n = chain.voicing_n;
  // The low-pass, whose state runs from frame to frame in order, frame by frame; then the raw
  // and low-passed rows laid out lane by lane, and the weighting of all frames in their lanes.
  const float* lowpassed[kLanes];
  const float* samples[kLanes];
  for (int f = 0; f < kLanes; ++f) {
    const float* x = first + static_cast<std::ptrdiff_t>(f) * step;
    lowpass_frame(setup, x, fa.lowpass_state, batch.lowpassed[f]);
    lowpassed[f] = batch.lowpassed[f];
    samples[f] = x;
  }
  rows_to_lanes(samples, std::max(setup.window_len, n), batch.samples_lanes);
  rows_to_lanes(lowpassed, n, batch.lowpassed_lanes);
  weight_lanes(setup, batch.samples_lanes, fa.window, batch.weighted);
  LaneSums sums;
  autocorrelation_sums(batch.weighted, setup.window_len, sums);
  VoicingSums voicing[kLanes];
  voicing_sums(batch.lowpassed_lanes, batch.samples_lanes, n, voicing);
  compute_amdf_frames(setup, lowpassed, step, batch.amdf_runs, batch.amdf, batch.amdf_min);
  // The decisions, frame after frame.
  for (int f = 0; f < kLanes; ++f) {
    const float* x = first + static_cast<std::ptrdiff_t>(f) * step;
    keep_autocorrelation(setup, sums, f, fa);
    reflection_pair(setup, fa);
    decide_voicing(chain.voicing, fa.k1, fa.k2, voicing[f], batch.lowpassed[f], x, n);
    std::memcpy(fa.amdf, batch.amdf[f], sizeof fa.amdf);
    fa.amdf_min = batch.amdf_min[f];
    update_tracker(chain.tracker, chain.voicing, fa.amdf, fa.amdf_min);
    done(f);
  }
}

// ---- Text lines ------------------------------------------------------------------------------

namespace {

char* put_padded(char* out, const char* digits, std::size_t length, std::size_t width) {
  for (std::size_t i = length; i < width; ++i) *out++ = ' ';
  std::memcpy(out, digits, length);
  return out + length;
}

// v with `decimals` digits after the point, right-aligned in `width`, as "%*.*f" writes it.
// The common values are written here; a value whose rounding is a near tie, or that is
// negative, not finite or very large, is left to the C library, which rounds the exact value.
char* put_fixed(char* out, double v, int decimals, int width) {
  static constexpr double kScale[] = {1.0, 10.0, 100.0, 1000.0};
  static constexpr std::uint64_t kIntScale[] = {1, 10, 100, 1000};
  if (v >= 0.0 && !std::signbit(v) && v < 1e9 && decimals <= 3) {
    // The product is within half a unit in its last place of v x 10^decimals, so a fraction
    // clear of one half by more than a few such units rounds the same way as the exact value.
    const double scaled = v * kScale[decimals];
    const double whole = std::floor(scaled);
    const double fraction = scaled - whole;
    if (std::fabs(fraction - 0.5) > scaled * 1e-15 + 1e-300) {
      const std::uint64_t r = static_cast<std::uint64_t>(whole) + (fraction > 0.5 ? 1 : 0);
      std::uint64_t ip = r / kIntScale[decimals];
      std::uint64_t fp = r % kIntScale[decimals];
      char digits[32];
      char* end = digits + sizeof digits;
      char* d = end;
      for (int i = 0; i < decimals; ++i) {
        *--d = static_cast<char>('0' + fp % 10);
        fp /= 10;
      }
      if (decimals > 0) *--d = '.';
      do {
        *--d = static_cast<char>('0' + ip % 10);
        ip /= 10;
      } while (ip != 0);
      return put_padded(out, d, static_cast<std::size_t>(end - d), static_cast<std::size_t>(width));
    }
  }
  // At most 309 digits before the point for a double, so this always fits.
  char buf[kTextLineMax];
  const int length = std::snprintf(buf, sizeof buf, "%*.*f", width, decimals, v);
  std::memcpy(out, buf, static_cast<std::size_t>(length));
  return out + length;
}

char* put_integer(char* out, std::int64_t v, int width) {
  if (v < 0) {
    char buf[32];
    const int length = std::snprintf(buf, sizeof buf, "%*" PRId64, width, v);
    std::memcpy(out, buf, static_cast<std::size_t>(length));
    return out + length;
  }
  char digits[24];
  char* end = digits + sizeof digits;
  char* d = end;
  auto u = static_cast<std::uint64_t>(v);
  do {
    *--d = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  return put_padded(out, d, static_cast<std::size_t>(end - d), static_cast<std::size_t>(width));
}

}  // namespace

std::size_t format_text_line(const PitchRecord& r, char* out) {
  char* p = put_integer(out, r.number, 6);
  *p++ = ' ';
  *p++ = ' ';
  p = put_fixed(p, r.time, 3, 6);
  *p++ = ' ';
  *p++ = ' ';
  *p++ = ' ';
  p = put_fixed(p, static_cast<double>(r.pitch), 1, 4);
  *p++ = '\n';
  return static_cast<std::size_t>(p - out);
}

std::string text_line(const PitchRecord& record) {
  char buf[kTextLineMax];
  return std::string(buf, format_text_line(record, buf));
}

// ---- The frame loop --------------------------------------------------------------------------

namespace {
// Converted samples held at once: the current frame and what has come in after it.
constexpr std::size_t kBufferLen = 8192 + kFrameCapacity;
}  // namespace

struct Tracker::State {
  PitchParams params;
  PitchSizes sizes;
  FrameChain chain;
  FrameBatch batch;
  float buffer[kBufferLen] = {};
  std::size_t start = 0;  // the current frame's first place in buffer
  std::size_t have = 0;   // samples in buffer from start on
  std::int64_t samples_read = 0;
  std::int64_t records = 0;
  bool carried_pitch = false;
  bool finished = false;
  // The periodicity and the low-passed places of the last three frames analysed (frame k in
  // place k % 3): a record carries the frame two before the latest, and its measures come from
  // it.
  float recent_periodicity[3] = {};
  float recent_lowpassed[3][kFrameCapacity] = {};
  std::int64_t frames = 0;
  bool measures = true;
  PeriodicityRun periodicity_candidates;

  // After each frame's tracker update, with the frame's own low-passed places.
  void keep_frame(const float* lowpassed) {
    ++frames;
    if (!measures) return;
    recent_periodicity[frames % 3] = amdf_periodicity(chain.analysis.amdf, periodicity_candidates);
    std::memcpy(recent_lowpassed[frames % 3], lowpassed,
                sizeof(float) * static_cast<std::size_t>(sizes.amdf_span + sizes.lag_max));
  }

  // The record of the latest decision: the voicing state and the traced candidate.
  PitchRecord next_record() {
    const VoicingState& vs = chain.voicing;
    int lag = 0;
    if (vs.voicing_state == 1 || (vs.voicing_state == 2 && carried_pitch)) {
      lag = chain.analysis.lag_table[chain.tracker.traced[0]];
      carried_pitch = true;
    } else {
      carried_pitch = false;
    }
    if (!(lag > sizes.lag_min && lag < sizes.lag_max)) lag = 0;
    PitchRecord r;
    r.number = ++records;
    const long rate = params.sample_rate;
    // The time is formed in double, so the millisecond digit stays right on inputs of any length.
    r.time = static_cast<double>(r.number - 1) * static_cast<double>(params.step_ms) / 1000.0;
    // The pitch is the rate as a float over the lag, in single precision.
    r.pitch = lag != 0 ? static_cast<float>(rate) / static_cast<float>(lag) : 0.0f;
    r.binary = static_cast<std::int16_t>(static_cast<std::uint16_t>(lag != 0 ? rate / lag : 0));
    r.lag = static_cast<std::int16_t>(lag);
    if (measures && frames >= 3) {
      const std::int64_t k = (frames - 2) % 3;
      const FrameAnalysis& fa = chain.analysis;
      r.periodicity = recent_periodicity[k];
      if (lag != 0)
        r.refined_pitch = static_cast<float>(
            static_cast<double>(rate) /
            refined_lag(chain.setup, fa.lag_table, recent_lowpassed[k], chain.tracker.traced[0]));
    }
    return r;
  }
};

Tracker::Tracker(const PitchParams& params, Measures measures) : state_(std::make_unique<State>()) {
  state_->params = params;
  state_->measures = measures == Measures::on;
  state_->sizes = derive_sizes(params);
  start_chain(state_->chain, params, state_->sizes);
  state_->periodicity_candidates = periodicity_run(state_->chain.analysis.lag_table, state_->sizes.lag_min,
                                                   state_->sizes.lag_max, amdf_reach(state_->chain.setup));
}

Tracker::~Tracker() = default;

const PitchSizes& Tracker::sizes() const { return state_->sizes; }

void Tracker::feed(std::span<const std::int16_t> samples, const RecordSink& emit) {
  State& st = *state_;
  const auto frame_len = static_cast<std::size_t>(st.sizes.frame_len);
  const auto step = static_cast<std::size_t>(st.sizes.step);
  while (!samples.empty()) {
    if (st.start + st.have == kBufferLen) {
      std::memmove(st.buffer, st.buffer + st.start, sizeof(float) * st.have);
      st.start = 0;
    }
    const std::size_t n = std::min(samples.size(), kBufferLen - st.start - st.have);
    float* to = st.buffer + st.start + st.have;
    for (std::size_t i = 0; i < n; ++i) to[i] = static_cast<float>(samples[i]);
    samples = samples.subspan(n);
    st.have += n;
    st.samples_read += static_cast<std::int64_t>(n);
    // A frame once frame_len samples are there, then one more for every further step; as many
    // as are there at once side by side. Frames short of a whole batch wait while more of this
    // call's samples are still to be taken in, and are taken one by one only at its end.
    const std::function<void(int)> record = [&](int f) {
      st.keep_frame(st.batch.lowpassed[f]);
      const PitchRecord r = st.next_record();
      if (emit) emit(r);
    };
    while (st.have >= frame_len + (kLanes - 1) * step) {
      analyse_frames(st.chain, st.batch, st.buffer + st.start, static_cast<int>(step), record);
      st.start += kLanes * step;
      st.have -= kLanes * step;
    }
    if (!samples.empty()) continue;
    while (st.have >= frame_len) {
      analyse_frame(st.chain, st.buffer + st.start);
      st.keep_frame(st.chain.analysis.lowpassed);
      const PitchRecord r = st.next_record();
      if (emit) emit(r);
      st.start += step;
      st.have -= step;
    }
  }
}

void Tracker::finish(const RecordSink& emit) {
  State& st = *state_;
  if (st.finished) return;
  st.finished = true;
  // One record per step of input: the records past the last whole frame repeat its decision.
  const std::int64_t step = st.sizes.step;
  const std::int64_t due = st.samples_read / step + (st.samples_read % step != 0 ? 1 : 0);
  while (st.records < due) {
    const PitchRecord r = st.next_record();
    if (emit) emit(r);
  }
}

std::vector<PitchRecord> track(std::span<const std::int16_t> samples, const PitchParams& params,
                               const RecordSink& on_record, Measures measures) {
  Tracker tracker(params, measures);
  std::vector<PitchRecord> records;
  const PitchSizes& s = tracker.sizes();
  records.reserve(samples.size() / static_cast<std::size_t>(s.step) + 1);
  const RecordSink keep = [&](const PitchRecord& r) {
    records.push_back(r);
    if (on_record) on_record(r);
  };
  tracker.feed(samples, keep);
  tracker.finish(keep);
  return records;
}

// ---- Ranges and times ------------------------------------------------------------------------

LagRange lag_range(long sample_rate) {
  const auto rate = static_cast<double>(sample_rate);
  return {rate / kLargestLag, rate / kSmallestLag};
}

bool lags_cover(long sample_rate, int f0_min, int f0_max) {
  const LagRange r = lag_range(sample_rate);
  return r.f0_low <= f0_min && r.f0_high >= f0_max;
}

long covering_rate(int f0_min, int f0_max) {
  static const long usual[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (long rate : usual)
    if (lags_cover(rate, f0_min, f0_max)) return rate;
  for (long rate = 2000; rate <= 96000; rate += 1000)
    if (lags_cover(rate, f0_min, f0_max)) return rate;
  return 0;
}

std::string no_covering_rate(int f0_min, int f0_max) {
  const auto hz = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  const LagRange r8 = lag_range(8000);
  return "no pitch rate covers " + std::to_string(f0_min) + " to " + std::to_string(f0_max) +
         " Hz: the tracker's fixed lags reach from the highest to the lowest pitch over a ratio of " +
         hz(r8.f0_high / r8.f0_low) + " (at 8000/s " + hz(r8.f0_low) + " to " + hz(r8.f0_high) +
         " Hz; other rates scale both ends alike), and the range asked for spans " +
         hz(static_cast<double>(f0_max) / f0_min);
}

std::string reach_warning(const PitchParams& p) {
  const LagRange range = lag_range(p.sample_rate);
  if (!(p.f0_min < range.f0_low || p.f0_max > range.f0_high)) return std::string();
  char buf[256];
  std::snprintf(buf, sizeof buf,
                "Warning: at %ld samples per second the fixed lags cover only %.1f to %.1f Hz, not f0_min %d "
                "to f0_max %d Hz",
                p.sample_rate, range.f0_low, range.f0_high, p.f0_min, p.f0_max);
  return buf;
}

double window_centre_seconds(const PitchParams& params, std::int64_t number) {
  const PitchSizes s = derive_sizes(params);
  const auto rate = static_cast<double>(params.sample_rate);
  constexpr long kRecordLag = 2;  // a record trails its analysis frame by two steps
  const double step_s = static_cast<double>(s.step) / rate;
  const double first_s = (s.window_len / 2.0) / rate - kRecordLag * step_s;
  return first_s + static_cast<double>(number - 1) * step_s;
}

}  // namespace pitchtrack
