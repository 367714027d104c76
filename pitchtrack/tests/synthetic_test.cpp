// A synthetic voice with a known, slowly gliding fundamental, with silence and noise between its
// stretches, through the whole program: the voiced records follow the fundamental and the
// silence and noise come out unvoiced.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "pitchtrack/tests/text_files.h"
#include "testsupport/testkit.h"

namespace pitchtrack::testing {
namespace {

using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

enum class Kind { silence, noise, voiced };

struct Stretch {
  Kind kind;
  double seconds;
  double f0_start = 0.0;  // voiced: the fundamental glides linearly from start to end
  double f0_end = 0.0;
};

// The three vectors run in parallel: synthesise appends to all of them once per sample, so one
// index reads a sample, its kind and its true fundamental.
struct Signal {
  std::vector<std::int16_t> samples;
  std::vector<Kind> kind;  // per sample
  std::vector<double> f0;  // per sample, 0 where not voiced
};

// Voiced stretches are a sum of harmonics up to 3 kHz falling as 1/h, with the phase carried
// through the glide so that the period changes smoothly.
Signal synthesise(long rate, const std::vector<Stretch>& stretches) {
  Signal s;
  // The fixed seed repeats the same noise on every run with the same library, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> noise(-2000.0, 2000.0);
  const double two_pi = 8.0 * std::atan(1.0);
  // Declared outside the stretch loop, so a later voiced stretch starts at the phase where the
  // previous one stopped. Silence and noise leave it alone.
  double phase = 0.0;
  for (const Stretch& st : stretches) {
    const long count = std::lround(st.seconds * static_cast<double>(rate));
    for (long i = 0; i < count; ++i) {
      double x = 0.0, f0 = 0.0;
      if (st.kind == Kind::noise) {
        x = noise(rng);
      } else if (st.kind == Kind::voiced) {
        // The fraction i / count stays below 1, so the glide ends one increment short of f0_end.
        // From 110 to 180 Hz over 9600 samples, the halfway sample 4800 gets 145 Hz.
        f0 = st.f0_start + (st.f0_end - st.f0_start) * static_cast<double>(i) / static_cast<double>(count);
        // Adding up small increments makes the momentary frequency equal f0. Computing the sine
        // from f0 times elapsed time would bend the pitch away from the recorded truth during a
        // glide.
        phase += two_pi * f0 / static_cast<double>(rate);
        // At 110 Hz the last harmonic is h = 27 (2970 Hz), below half of either sample rate, so
        // nothing folds back. Partial sums of sin(hx)/h stay under 1.86, which keeps the peaks
        // near 5600 and inside 16 bits.
        for (int h = 1; h * f0 < 3000.0; ++h) x += 3000.0 / h * std::sin(h * phase);
      }
      s.samples.push_back(static_cast<std::int16_t>(std::lround(x)));
      s.kind.push_back(st.kind);
      s.f0.push_back(f0);
    }
  }
  return s;
}

struct Case {
  long rate;
  const char* f0_min;
  const char* f0_max;
  std::vector<Stretch> stretches;
};

TEST(SyntheticVoice, VoicedRecordsFollowTheFundamentalAndTheRestIsUnvoiced) {
  const Case cases[] = {
      {8000,
       "60",
       "400",
       {{Kind::silence, 0.4},
        {Kind::voiced, 1.2, 110.0, 180.0},
        {Kind::silence, 0.4},
        {Kind::noise, 0.6},
        {Kind::voiced, 1.0, 200.0, 140.0},
        {Kind::silence, 0.3}}},
      {16000,
       "100",
       "800",
       {{Kind::silence, 0.4},
        {Kind::voiced, 1.2, 140.0, 220.0},
        {Kind::silence, 0.4},
        {Kind::noise, 0.6},
        {Kind::voiced, 1.0, 260.0, 170.0},
        {Kind::silence, 0.3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const Signal sig = synthesise(c.rate, c.stretches);
    ScratchDir dir;
    ParamFile pf;
    pf.sample_rate = std::to_string(c.rate);
    pf.f0_min = c.f0_min;
    pf.f0_max = c.f0_max;
    // The frame_len computed below relies on this value: c.rate / 40 is 25 ms in samples. Change
    // the two together.
    pf.window_ms = "25";
    write_file(dir / "amdf.ini", pf.text());
    write_file(dir / "in.raw", testkit::sample_bytes(sig.samples));
    ASSERT_EQ(testkit::run({"pitchtrack"}, dir.path()).status, 0);
    const std::vector<Record> records = parse_records(read_file(dir / "out.txt"));
    // Matches the default step_ms of 10. The record count is the sample count divided by the step,
    // rounded up: 3.9 s at 8000 per second is 31200 samples, so 390 records.
    const long step = c.rate / 100;
    ASSERT_EQ(records.size(), (sig.samples.size() + step - 1) / step);

    const long lag_max = c.rate / std::atol(c.f0_min);
    // The frame holds the window or the 20 ms span plus the longest lag, whichever is longer. At
    // 8000 per second with f0_min 60 that is max(200, 160 + 133) = 293 samples; at 16000 with
    // f0_min 100 it is max(400, 320 + 160) = 480.
    const long frame_len = std::max(c.rate / 40, c.rate / 50 + lag_max);
    int voiced_frames = 0, voiced_found = 0, off_pitch = 0, quiet_frames = 0, false_voiced = 0;
    std::string report;
    for (std::size_t n = 3; n <= records.size(); ++n) {
      // Record n carries the decision on analysis frame n - 2; look at frames that lie, with
      // three steps to spare on either side, inside one stretch.
      const long first = static_cast<long>(n - 3) * step - 3 * step;
      const long last = static_cast<long>(n - 3) * step + frame_len + 3 * step;
      // Record 3 gives first = -240 at 8000 per second and is skipped; record 6 is the first to
      // reach 0.
      if (first < 0 || last > static_cast<long>(sig.samples.size())) continue;
      bool one_kind = true;
      for (long i = first; i < last; ++i) one_kind = one_kind && sig.kind[i] == sig.kind[first];
      if (!one_kind) continue;
      const double pitch = records[n - 1].pitch;
      if (sig.kind[first] == Kind::voiced) {
        ++voiced_frames;
        // A miss counts against voiced_found alone; without this the zero pitch would also be
        // counted as off pitch.
        if (pitch == 0.0) continue;
        ++voiced_found;
        // The truth is read at the middle of the frame, 146 samples in for a frame of 293, because
        // the fundamental moves while the frame lasts: about 2 Hz in the first glide at 8000 per
        // second.
        const double truth = sig.f0[(n - 3) * step + frame_len / 2];
        if (std::fabs(pitch / truth - 1.0) > 0.05) {
          ++off_pitch;
          report +=
              " record " + std::to_string(n) + ": " + std::to_string(pitch) + " for " + std::to_string(truth);
        }
      } else {
        ++quiet_frames;
        if (pitch != 0.0) {
          ++false_voiced;
          report += " record " + std::to_string(n) + " voiced in silence or noise";
        }
      }
    }
    // These two floors keep the checks below from passing on nothing, as they would if no frame
    // lay inside a single stretch.
    EXPECT_GT(voiced_frames, 150);
    EXPECT_GT(quiet_frames, 100);
    // Integer division rounds the limit down: of 151 voiced frames at least 143 must be found.
    EXPECT_GE(voiced_found, voiced_frames * 95 / 100) << report;
    EXPECT_EQ(off_pitch, 0) << report;
    EXPECT_EQ(false_voiced, 0) << report;
    std::printf("%ld per second: %d of %d voiced frames found, %d off pitch; %d of %d quiet frames voiced\n",
                c.rate, voiced_found, voiced_frames, off_pitch, false_voiced, quiet_frames);
  }
}

TEST(SyntheticVoice, TheFirstTwoRecordsCarryNoPitchEvenWhenTheVoiceStartsAtOnce) {
  const Signal sig = synthesise(8000, {{Kind::voiced, 0.5, 150.0, 150.0}});
  ScratchDir dir;
  write_file(dir / "amdf.ini", ParamFile{}.text());
  write_file(dir / "in.raw", testkit::sample_bytes(sig.samples));
  ASSERT_EQ(testkit::run({"pitchtrack"}, dir.path()).status, 0);
  const std::vector<Record> records = parse_records(read_file(dir / "out.txt"));
  ASSERT_EQ(records.size(), 50u);
  EXPECT_EQ(records[0].pitch, 0.0);
  EXPECT_EQ(records[1].pitch, 0.0);
  int voiced = 0;
  // Adds 1 for a pitch within 7.5 Hz of 150. An unvoiced record has pitch 0, a deviation of 1.0,
  // and adds nothing, so more than 40 of the 48 remaining records must be voiced and on pitch.
  for (std::size_t i = 2; i < records.size(); ++i) voiced += std::fabs(records[i].pitch / 150.0 - 1.0) < 0.05;
  EXPECT_GT(voiced, 40);
}

}  // namespace
}  // namespace pitchtrack::testing
