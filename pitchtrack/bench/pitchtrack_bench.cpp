// Prints how fast pitchtrack runs on ten minutes of speech-like signal at 8000 samples per
// second (f0 50 to 400 Hz) and 16000 (100 to 800 Hz), on one core, each beside a floor computed
// in the same run:
//
//  - the whole program as a user runs it (start-up, the parameter file, reading the input,
//    both outputs, curfr.pch after every record and a dot per record; best of five runs),
//    beside the floor of the frame chain plus what reading the input and writing the outputs'
//    bytes cost alone plus the start-up of a program that does nothing;
//  - the frame chain as the program runs it, through the tracker's core with the input in
//    memory (frame moves, analysis, voicing, tracker, record decision; best of seven), beside
//    its floor: the AMDF's terms at the vector floor (the
//    four operations each term needs, four lanes to an instruction, no data moved between
//    lanes), the in-order single-precision sums of the frame (energy, the two lag sums, the
//    voicing means and level, and the crossing counts) as if eight frames ran side by side in
//    vector lanes, and the other steps as they run (the weighting eight frames at a time in
//    vector lanes, as the chain weights them; the low-pass; the tracker).
//
// Also counts the allocations made inside the frame loop.
//
//   pitchtrack_bench [seconds]      (default 600)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "pitchtrack/chain.h"
#include "pitchtrack/track.h"

namespace {

std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced pair: the compiler cannot tell that this new and this delete belong together.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pitchtrack;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Speech-like: voiced glides with harmonics, pauses and noise bursts, repeating.
std::vector<std::int16_t> speech_like(long rate, double seconds) {
  std::vector<std::int16_t> s(static_cast<std::size_t>(seconds * static_cast<double>(rate)));
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> noise(-1500.0, 1500.0);
  const double two_pi = 8.0 * std::atan(1.0);
  double phase = 0.0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const double t = std::fmod(static_cast<double>(i) / static_cast<double>(rate), 1.3);
    double x = 0.0;
    if (t < 0.8) {
      const double f0 = 110.0 + 80.0 * t;
      phase += two_pi * f0 / static_cast<double>(rate);
      for (int h = 1; h * f0 < 3000.0; ++h) x += 3000.0 / h * std::sin(h * phase);
    } else if (t > 1.0) {
      x = noise(rng);
    }
    s[i] = static_cast<std::int16_t>(std::lround(x));
  }
  return s;
}

struct Setting {
  long rate;
  int f0_min;
  int f0_max;
  float window_ms;
};

PitchParams params_for(const Setting& st) {
  PitchParams p;
  p.input_name = "bench.raw";
  p.text_name = "bench.txt";
  p.sample_rate = st.rate;
  p.order = 2;
  p.amdf_span_ms = 20.0f;
  p.window_ms = st.window_ms;
  p.step_ms = 10.0f;
  p.f0_min = st.f0_min;
  p.f0_max = st.f0_max;
  p.preemph_percent = 95;
  p.preemph_on = 1;
  return p;
}

std::vector<float> as_floats(const std::vector<std::int16_t>& input) {
  return std::vector<float>(input.begin(), input.end());
}

std::size_t frame_count(const PitchSizes& s, std::size_t samples) {
  return samples < static_cast<std::size_t>(s.frame_len)
             ? 0
             : (samples - static_cast<std::size_t>(s.frame_len)) / static_cast<std::size_t>(s.step) + 1;
}

// ---- The frame chain, as the program runs it, input in memory --------------------------------

struct ChainRun {
  double seconds = 1e30;
  long frames = 0;
  long allocs = 0;
  long checksum = 0;
};

// The frame chain as the program runs it (frame moves, analysis, voicing, tracker, record
// decision), on samples in memory, through the tracker's core; with Measures::on as well the
// records' periodicity and refined pitch, as speechkit analyse and the Python module run it.
void time_chain(const PitchParams& p, const std::vector<std::int16_t>& input, ChainRun& best,
                Measures measures = Measures::off) {
  Tracker tracker(p, measures);
  long frames = 0, checksum = 0;
  const RecordSink count = [&](const PitchRecord& r) {
    ++frames;
    checksum += r.lag;
  };
  const long before = allocations.load();
  const auto start = Clock::now();
  tracker.feed(input, count);
  const double seconds = since(start);
  best.allocs = allocations.load() - before;
  best.frames = frames;
  best.checksum = checksum;
  best.seconds = std::min(best.seconds, seconds);
}

// ---- The chain's floor -----------------------------------------------------------------------

struct Floor {
  double amdf = 1e30;      // the AMDF's terms at the vector floor
  double amdf_now = 1e30;  // the AMDF as it runs
  double sums = 1e30;      // the in-order sums and crossing counts, eight frames in lanes
  double sums_now = 1e30;  // the same sums as the chain runs them, and the voicing decisions
  double weight = 1e30;    // pre-emphasis and window, as it runs
  double lowpass = 1e30;   // low-pass, as it runs
  double tracker = 1e30;   // tracker update, as it runs
  double total() const { return amdf + sums + weight + lowpass + tracker; }
};

#if defined(__x86_64__)
// Every AMDF term: the difference in double, its magnitude, the add to the sum and the sum's
// rounding to single and back; 15 independent sums of four lanes, consecutive data, in two
// passes over the terms of eight and seven sums as the chain runs them, so that every sum stays
// in a register.
#define AMDF_FLOOR_TERM(acc, at)         \
  acc = _mm256_cvtps_pd(_mm256_cvtpd_ps( \
      _mm256_add_pd(acc, _mm256_and_pd(_mm256_sub_pd(here, _mm256_loadu_pd(at)), magnitude))))
__attribute__((target("avx2"))) double amdf_floor_kernel(const double* data, std::size_t frames,
                                                         int terms_per_sum, double& sink) {
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d lowest = _mm256_setzero_pd();
  const auto start = Clock::now();
  for (std::size_t f = 0; f < frames; ++f) {
    const double* x = data + (f % 64) * 4;
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
    for (int j = 0; j < terms_per_sum; ++j) {
      const __m256d here = _mm256_broadcast_sd(x + j);
      const double* y = x + j;
      AMDF_FLOOR_TERM(a0, y);
      AMDF_FLOOR_TERM(a1, y + 4);
      AMDF_FLOOR_TERM(a2, y + 8);
      AMDF_FLOOR_TERM(a3, y + 12);
      AMDF_FLOOR_TERM(a4, y + 16);
      AMDF_FLOOR_TERM(a5, y + 20);
      AMDF_FLOOR_TERM(a6, y + 24);
      AMDF_FLOOR_TERM(a7, y + 28);
    }
    lowest =
        _mm256_min_pd(_mm256_min_pd(_mm256_min_pd(a0, a1), _mm256_min_pd(a2, a3)),
                      _mm256_min_pd(_mm256_min_pd(a4, a5), _mm256_min_pd(a6, _mm256_min_pd(a7, lowest))));
    a0 = a1 = a2 = a3 = a4 = a5 = a6 = _mm256_setzero_pd();
    for (int j = 0; j < terms_per_sum; ++j) {
      const __m256d here = _mm256_broadcast_sd(x + j);
      const double* y = x + j + 32;
      AMDF_FLOOR_TERM(a0, y);
      AMDF_FLOOR_TERM(a1, y + 4);
      AMDF_FLOOR_TERM(a2, y + 8);
      AMDF_FLOOR_TERM(a3, y + 12);
      AMDF_FLOOR_TERM(a4, y + 16);
      AMDF_FLOOR_TERM(a5, y + 20);
      AMDF_FLOOR_TERM(a6, y + 24);
    }
    lowest = _mm256_min_pd(_mm256_min_pd(_mm256_min_pd(a0, a1), _mm256_min_pd(a2, a3)),
                           _mm256_min_pd(_mm256_min_pd(a4, a5), _mm256_min_pd(a6, lowest)));
  }
  const double seconds = since(start);
  double out[4];
  _mm256_storeu_pd(out, lowest);
  sink += out[0] + out[3];
  return seconds;
}
#undef AMDF_FLOOR_TERM

// The frame's in-order sums with eight frames side by side: the energy and two lag sums over
// the window (a product and an add each), the two means and the level over the voicing window,
// and the two crossing counts.
__attribute__((target("avx2"))) double sums_floor_kernel(const float* data, std::size_t frames,
                                                         int window_len, int n, double& sink) {
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 e = _mm256_setzero_ps(), r1 = e, r2 = e, a = e, b = e, dev = e;
  __m256i cross = _mm256_setzero_si256();
  const auto start = Clock::now();
  for (std::size_t f = 0; f < frames; f += 8) {
    const float* x = data + ((f / 8) % 16) * 8;
    for (int j = 0; j < window_len; ++j) {
      const __m256 w0 = _mm256_loadu_ps(x + 8 * j), w1 = _mm256_loadu_ps(x + 8 * j + 8),
                   w2 = _mm256_loadu_ps(x + 8 * j + 16);
      e = _mm256_add_ps(e, _mm256_mul_ps(w0, w0));
      r1 = _mm256_add_ps(r1, _mm256_mul_ps(w0, w1));
      r2 = _mm256_add_ps(r2, _mm256_mul_ps(w0, w2));
    }
    const __m256 m = _mm256_set1_ps(x[3]);
    for (int i = 0; i < n; ++i) {
      const __m256 v = _mm256_loadu_ps(x + 8 * i), u = _mm256_loadu_ps(x + 8 * i + 8);
      a = _mm256_add_ps(a, v);
      b = _mm256_add_ps(b, u);
      dev = _mm256_add_ps(dev, _mm256_and_ps(_mm256_sub_ps(v, m), magnitude));
    }
    // Crossings are counted within one frame, eight neighbours to an instruction.
    for (int k = 0; k < 8; ++k) {
      const float* y = x + k;
      for (int i = 0; i + 8 < n; i += 8) {
        const __m256 p0 = _mm256_loadu_ps(y + i), p1 = _mm256_loadu_ps(y + i + 1);
        const __m256 q0 = _mm256_loadu_ps(y + 1000 + i), q1 = _mm256_loadu_ps(y + 1001 + i);
        const __m256 c0 = _mm256_xor_ps(_mm256_cmp_ps(p0, m, _CMP_LT_OQ), _mm256_cmp_ps(p1, m, _CMP_LT_OQ));
        const __m256 c1 = _mm256_xor_ps(_mm256_cmp_ps(q0, m, _CMP_LT_OQ), _mm256_cmp_ps(q1, m, _CMP_LT_OQ));
        cross = _mm256_sub_epi32(cross, _mm256_castps_si256(c0));
        cross = _mm256_sub_epi32(cross, _mm256_castps_si256(c1));
      }
    }
  }
  const double seconds = since(start);
  float out[8];
  _mm256_storeu_ps(
      out, _mm256_add_ps(_mm256_add_ps(e, r1), _mm256_add_ps(_mm256_add_ps(r2, a), _mm256_add_ps(b, dev))));
  sink += out[0] + out[7] + _mm256_extract_epi32(cross, 0);
  return seconds;
}
#endif

void time_floor(const PitchParams& p, const PitchSizes& s, const std::vector<std::int16_t>& input,
                Floor& floor) {
  const std::vector<float> x = as_floats(input);
  const std::size_t frames = frame_count(s, x.size());
  auto chain = std::make_unique<FrameChain>();
  start_chain(*chain, p, s);
  FrameAnalysis& fa = chain->analysis;
  auto frame_at = [&](std::size_t f) { return x.data() + f * static_cast<std::size_t>(s.step); };
  double sink = 0.0;

  // The steps as they run, each over every frame on its own; the weighting as the chain runs
  // it, eight frames at a time in their lanes (laid out once, outside the timing).
  std::vector<float> sample_lanes(kLanes * kFrameCapacity), weighted_lanes(kLanes * kFrameCapacity);
  if (frames >= static_cast<std::size_t>(kLanes)) {
    const float* rows[kLanes];
    for (int f = 0; f < kLanes; ++f) rows[f] = frame_at(static_cast<std::size_t>(f));
    rows_to_lanes(rows, std::max(s.window_len, s.voicing_n), sample_lanes.data());
  }
  auto start = Clock::now();
  for (std::size_t f = 0; f < frames; f += kLanes)
    weight_lanes(chain->setup, sample_lanes.data(), fa.window, weighted_lanes.data());
  floor.weight = std::min(floor.weight, since(start));
  sink += weighted_lanes[3];
  start = Clock::now();
  for (std::size_t f = 0; f < frames; ++f) lowpass_frame(chain->setup, frame_at(f), fa);
  floor.lowpass = std::min(floor.lowpass, since(start));
  // The in-order sums as the chain runs them: energy, lag sums, voicing means and level eight
  // frames at a time in their lanes (laid out once, outside the timing), then every frame's
  // decision with its crossing counts.
  std::vector<float> lowpassed_lanes(kLanes * kFrameCapacity);
  {
    const float* rows[kLanes];
    for (auto& row : rows) row = fa.lowpassed;
    rows_to_lanes(rows, s.voicing_n, lowpassed_lanes.data());
  }
  LaneSums lane_sums;
  VoicingSums voicing[kLanes];
  start = Clock::now();
  for (std::size_t f = 0; f < frames; f += kLanes) {
    autocorrelation_sums(weighted_lanes.data(), s.window_len, lane_sums);
    voicing_sums(lowpassed_lanes.data(), sample_lanes.data(), s.voicing_n, voicing);
    sink += lane_sums.r1[2] + voicing[5].level;
  }
  const double lane_sums_now = since(start);
  {
    // The AMDF as the chain runs it: eight frames a step apart at a time, each batch low-passed
    // outside the timing.
    auto batch = std::make_unique<FrameBatch>();
    LowpassState state;
    const float* rows[kLanes];
    for (int f = 0; f < kLanes; ++f) rows[f] = batch->lowpassed[f];
    double amdf_now = 0.0;
    for (std::size_t f0 = 0; f0 + kLanes <= frames; f0 += kLanes) {
      for (int f = 0; f < kLanes; ++f)
        lowpass_frame(chain->setup, frame_at(f0 + static_cast<std::size_t>(f)), state, batch->lowpassed[f]);
      start = Clock::now();
      compute_amdf_frames(chain->setup, rows, s.step, batch->amdf_runs, batch->amdf, batch->amdf_min);
      amdf_now += since(start);
      sink += batch->amdf_min[3];
    }
    floor.amdf_now = std::min(floor.amdf_now, amdf_now);
  }
  VoicingState vs = chain->voicing;
  start = Clock::now();
  for (std::size_t f = 0; f < frames; ++f)
    decide_voicing(vs, fa.k1, fa.k2, voicing[f % kLanes], fa.lowpassed, frame_at(f), s.voicing_n);
  floor.sums_now = std::min(floor.sums_now, lane_sums_now + since(start));

  // The tracker, replayed on the voicing states, AMDF values and minima of the real run (the
  // minimum comes with the AMDF, so it is not searched for again here).
  std::vector<VoicingState> states(frames);
  std::vector<float> amdfs(frames * (kCandidates + 1));
  std::vector<float> minima(frames);
  start_chain(*chain, p, s);
  for (std::size_t f = 0; f < frames; ++f) {
    analyse_frame(*chain, frame_at(f));
    states[f] = chain->voicing;
    std::memcpy(&amdfs[f * (kCandidates + 1)], fa.amdf, sizeof fa.amdf);
    minima[f] = fa.amdf_min;
  }
  TrackerState ts;
  init_tracker(ts);
  start = Clock::now();
  for (std::size_t f = 0; f < frames; ++f)
    update_tracker(ts, states[f], &amdfs[f * (kCandidates + 1)], minima[f]);
  floor.tracker = std::min(floor.tracker, since(start));
  sink += ts.traced[0];

#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) {
    const int d = static_cast<int>(p.sample_rate / 2000);
    const int terms = (s.amdf_span + d - 1) / d;
    std::vector<double> data(1200);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = x[i % x.size()];
    // 15 sums of four lanes make the 60 candidates of one frame.
    floor.amdf = std::min(floor.amdf, amdf_floor_kernel(data.data(), frames, terms, sink));
    std::vector<float> lanes(8 * 2000 + 400);
    for (std::size_t i = 0; i < lanes.size(); ++i) lanes[i] = x[i % x.size()];
    floor.sums =
        std::min(floor.sums, sums_floor_kernel(lanes.data(), frames, s.window_len, s.voicing_n, sink));
  }
#endif
  if (sink == 1.2345) std::printf(" ");
}

// ---- The whole program -----------------------------------------------------------------------

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/pitchtrack-bench-XXXXXX";
    if (::mkdtemp(pattern) != nullptr) path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const char* name) const { return path + "/" + name; }
};

void write_bytes(const std::string& path, const void* data, std::size_t size) {
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
}

std::string read_bytes(const std::string& path) {
  std::string bytes;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    char buf[65536];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, got);
    std::fclose(f);
  }
  return bytes;
}

double run_command(const std::string& cmd) {
  const auto start = Clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds = since(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

struct ProgramRun {
  double seconds = 1e30;  // the whole program
  double io = 1e30;       // reading the input and writing the outputs' bytes alone
  double startup = 1e30;  // a program that does nothing, started the same way
  bool ok = true;
};

void time_program(const std::string& exe, const PitchParams& p, const std::vector<std::int16_t>& input,
                  ProgramRun& best) {
  Folder dir;
  std::vector<unsigned char> bytes;
  for (std::int16_t v : input) {
    bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(v) & 0xff));
    bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(v) >> 8));
  }
  write_bytes(dir / "bench.raw", bytes.data(), bytes.size());
  if (std::FILE* f = std::fopen((dir / "amdf.ini").c_str(), "w")) {
    std::fprintf(f,
                 "in %s\ntext %s\nrate %ld\norder %d\nspan %g\nwindow %g\nstep %g\nf0min %d\nf0max %d\npct "
                 "%d\non %d\n",
                 p.input_name.c_str(), p.text_name.c_str(), p.sample_rate, p.order,
                 static_cast<double>(p.amdf_span_ms), static_cast<double>(p.window_ms),
                 static_cast<double>(p.step_ms), p.f0_min, p.f0_max, p.preemph_percent, p.preemph_on);
    std::fclose(f);
  }
  const std::string cd = "cd '" + dir.path + "' && ";
  for (int rep = 0; rep < 5; ++rep) {
    const double s = run_command(cd + "'" + exe + "' >/dev/null 2>&1");
    if (s < 0)
      best.ok = false;
    else
      best.seconds = std::min(best.seconds, s);
    best.startup = std::min(best.startup, std::max(0.0, run_command(cd + "/bin/true >/dev/null 2>&1")));
  }
  // The same bytes in and out, with nothing done to them.
  const std::string text = read_bytes(dir / "bench.txt");
  const std::string binary = read_bytes(dir / "bench.pit");
  for (int rep = 0; rep < 5; ++rep) {
    const auto start = Clock::now();
    const int fd = ::open((dir / "bench.raw").c_str(), O_RDONLY);
    static char block[1 << 16];
    while (::read(fd, block, sizeof block) > 0) {
    }
    ::close(fd);
    write_bytes(dir / "copy.txt", text.data(), text.size());
    write_bytes(dir / "copy.pit", binary.data(), binary.size());
    best.io = std::min(best.io, since(start));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const std::string exe = std::string(KIT_PITCHTRACK_EXE);
  const Setting settings[] = {{8000, 50, 400, 30.0f}, {16000, 100, 800, 25.0f}};
  std::printf("pitchtrack benchmark: %.0f s of speech-like signal, 10 ms step, one core\n", audio_seconds);
  for (const Setting& st : settings) {
    const PitchParams p = params_for(st);
    const PitchSizes s = derive_sizes(p);
    const std::vector<std::int16_t> input = speech_like(st.rate, audio_seconds);
    ChainRun chain, measured;
    Floor floor;
    for (int rep = 0; rep < 7; ++rep) {
      time_chain(p, input, chain);
      time_chain(p, input, measured, Measures::on);
    }
    for (int rep = 0; rep < 5; ++rep) time_floor(p, s, input, floor);
    ProgramRun program;
    time_program(exe, p, input, program);

    const auto times = [&](double seconds) { return audio_seconds / seconds; };
    std::printf("\n%ld per second, f0 %d to %d Hz: frame %d samples, AMDF span %d, window %d, %ld frames\n",
                st.rate, st.f0_min, st.f0_max, s.frame_len, s.amdf_span, s.window_len, chain.frames);
    const double whole_floor = floor.total() + program.io + program.startup;
    if (program.ok)
      std::printf(
          "  whole program: %.3f s = %.0fx real time; its floor %.3f s = %.0fx (the program at %.0f %% of "
          "it)\n",
          program.seconds, times(program.seconds), whole_floor, times(whole_floor),
          100.0 * whole_floor / program.seconds);
    else
      std::printf("  whole program: could not run %s\n", exe.c_str());
    std::printf(
        "    floor = frame chain floor %.3f s + reading the input and writing the outputs %.4f s + start-up "
        "%.4f s\n",
        floor.total(), program.io, program.startup);
    std::printf(
        "  frame chain: %.3f s = %.0fx real time, %ld allocations in the loop, checksum %ld; its floor %.3f "
        "s "
        "= %.0fx (the chain at %.0f %% of it)\n",
        chain.seconds, times(chain.seconds), chain.allocs, chain.checksum, floor.total(),
        times(floor.total()), 100.0 * floor.total() / chain.seconds);
    std::printf(
        "    floor = AMDF terms at the vector floor %.4f s (as they run %.4f s) + in-order sums with 8 "
        "frames "
        "in lanes %.4f s (as they run %.4f s) + weighting %.4f s + low-pass %.4f s + tracker %.4f s as they "
        "run\n",
        floor.amdf, floor.amdf_now, floor.sums, floor.sums_now, floor.weight, floor.lowpass, floor.tracker);
    std::printf(
        "  with each record's periodicity and refined f0: %.3f s = %.0fx real time, %ld allocations in the "
        "loop, checksum %ld (the measures take %.0f %% of it)\n",
        measured.seconds, times(measured.seconds), measured.allocs, measured.checksum,
        100.0 * (measured.seconds - chain.seconds) / measured.seconds);
  }
  return 0;
}
