// Prints how fast the pitch tracker runs on ten minutes of speech-like signal at 8000 and
// 16000 samples per second: the per-frame chain alone (frame buffer moves, analysis, voicing,
// tracker, record decision) and the whole program with its files, in frames per second and as
// a multiple of real time (best of several runs). Also counts allocations made inside the
// frame loop.
//
//   pitchtrack_bench [seconds]      (default 600)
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
#include <ctime>
#include <vector>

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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace pitchtrack;
using Clock = std::chrono::steady_clock;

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
  const char* f0_min;
  const char* f0_max;
  const char* window_ms;
};

PitchParams params_for(const Setting& st) {
  PitchParams p;
  p.input_name = "bench.raw";
  p.text_name = "bench.txt";
  p.sample_rate = st.rate;
  p.order = 2;
  p.amdf_span_ms = 20.0f;
  p.window_ms = std::strtof(st.window_ms, nullptr);
  p.step_ms = 10.0f;
  p.f0_min = std::atoi(st.f0_min);
  p.f0_max = std::atoi(st.f0_max);
  p.preemph_percent = 95;
  p.preemph_on = 1;
  return p;
}

// The frame loop as the program runs it, with the input in memory instead of a file.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct ChainTime {
  double wall = 1e30;
  double cpu = 1e30;
};

void chain_seconds(const PitchParams& p, const PitchSizes& s, const std::vector<std::int16_t>& input,
                   long& frames, long& allocs, long& checksum, ChainTime& best) {
  auto chain = std::make_unique<FrameChain>();
  auto frame = std::make_unique<float[]>(kFrameCapacity);
  const long before = allocations.load();
  const auto start = Clock::now();
  const double cpu_start = thread_seconds();
  start_chain(*chain, p, s);
  for (int i = 0; i < s.frame_len; ++i) frame[i] = static_cast<float>(input[i]);
  std::size_t next = static_cast<std::size_t>(s.frame_len);
  frames = 0;
  checksum = 0;
  bool carried = false;
  for (;;) {
    analyse_frame(*chain, frame.get());
    const VoicingState& vs = chain->voicing;
    int lag = 0;
    carried = vs.voicing_state == 1 || (vs.voicing_state == 2 && carried);
    if (carried) lag = chain->analysis.lag_table[chain->tracker.traced[0]];
    if (lag > s.lag_min && lag < s.lag_max) checksum += lag;
    ++frames;
    if (next + static_cast<std::size_t>(s.step) > input.size()) break;
    std::memmove(frame.get(), frame.get() + s.step, sizeof(float) * static_cast<std::size_t>(s.frame_len - s.step));
    for (int i = 0; i < s.step; ++i) frame[s.frame_len - s.step + i] = static_cast<float>(input[next + i]);
    next += static_cast<std::size_t>(s.step);
  }
  const double cpu = thread_seconds() - cpu_start;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  allocs = allocations.load() - before;
  best.wall = std::min(best.wall, seconds);
  best.cpu = std::min(best.cpu, cpu);
}

double program_seconds(const std::string& exe, const PitchParams& p, const std::vector<std::int16_t>& input) {
  char pattern[] = "/tmp/pitchtrack-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return -1.0;
  const std::string dir = pattern;
  if (std::FILE* f = std::fopen((dir + "/bench.raw").c_str(), "wb")) {
    std::vector<unsigned char> bytes;
    for (std::int16_t v : input) {
      bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(v) & 0xff));
      bytes.push_back(static_cast<unsigned char>(static_cast<std::uint16_t>(v) >> 8));
    }
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  if (std::FILE* f = std::fopen((dir + "/amdf.ini").c_str(), "w")) {
    std::fprintf(f, "in %s\ntext %s\nrate %ld\norder %d\nspan %g\nwindow %g\nstep %g\nf0min %d\nf0max %d\npct %d\non %d\n",
                 p.input_name.c_str(), p.text_name.c_str(), p.sample_rate, p.order, static_cast<double>(p.amdf_span_ms),
                 static_cast<double>(p.window_ms), static_cast<double>(p.step_ms), p.f0_min, p.f0_max,
                 p.preemph_percent, p.preemph_on);
    std::fclose(f);
  }
  const std::string cmd = "cd '" + dir + "' && '" + exe + "' >/dev/null";
  const auto start = Clock::now();
  const int status = std::system(cmd.c_str());
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const double audio_seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
  const std::string exe = std::string(KIT_PITCHTRACK_EXE);
  const Setting settings[] = {{8000, "60", "400", "30"}, {16000, "100", "800", "25"}};
  std::printf("pitchtrack benchmark: %.0f s of speech-like signal, 10 ms step, one core\n", audio_seconds);
  for (const Setting& st : settings) {
    const PitchParams p = params_for(st);
    const PitchSizes s = derive_sizes(p);
    const std::vector<std::int16_t> input = speech_like(st.rate, audio_seconds);
    ChainTime best;
    long frames = 0, allocs = 0, checksum = 0;
    for (int rep = 0; rep < 7; ++rep) chain_seconds(p, s, input, frames, allocs, checksum, best);
    std::printf("%5ld per second, frame %d samples, AMDF span %d, window %d:\n", st.rate, s.frame_len, s.amdf_span,
                s.window_len);
    std::printf("  frame chain: %ld frames in %.3f s = %.0f frames/s = %.0fx real time "
                "(processor time %.3f s = %.0fx), %ld allocations in the loop, checksum %ld\n",
                frames, best.wall, static_cast<double>(frames) / best.wall, audio_seconds / best.wall, best.cpu,
                audio_seconds / best.cpu, allocs, checksum);
    const double whole = program_seconds(exe, p, input);
    if (whole > 0)
      std::printf("  whole program (reading the file, both outputs, curfr.pch and a dot per record): "
                  "%.3f s = %.0f frames/s = %.0fx real time\n",
                  whole, static_cast<double>(frames) / whole, audio_seconds / whole);
    else
      std::printf("  whole program: could not run %s\n", exe.c_str());
  }
  return 0;
}
