// The library: analyse() over samples in memory against the program's files for the same run,
// byte for byte, and the errors it throws against the program's log.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "earmodel/api.h"
#include "earmodel/tests/reference.h"
#include "earmodel/tests/material.h"

namespace {

std::vector<int16_t> speech(size_t n) {
  std::vector<int16_t> s = example_speech();
  std::vector<int16_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = s[(i * 7) % s.size()];
  return out;
}

std::string coeff_with_line41(const std::string& text) {
  std::string c = shipped_coeff();
  size_t at = c.find("16000 40");
  return c.substr(0, at) + text + c.substr(c.find('\n', at));
}

struct program_files {
  std::string env, syn, envsyn, err;
};

program_files run_program(const std::vector<int16_t>& in, const std::string& ms, const std::string& coeff) {
  testkit::ScratchDir dir("earmodel-test");
  testkit::InDir here(dir.path());
  setup_run(in, std::to_string(in.size()) + "\n" + ms + "\n", coeff);
  EXPECT_GE(testkit::run({"earmodel"}).status, 0);
  return {read_file("out_env.am"), read_file("out_syn.am"), read_file("envsyn.am"), read_file("out_err.am")};
}

std::string bytes_of(const std::vector<double>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 8};
}
std::string bytes_of(const std::vector<int16_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size() * 2};
}

}  // namespace

// The arrays are the program's files: across a chunk boundary, with one-sample frames, with
// fewer channels, without samples, whatever the number of workers.
TEST(EarmodelApi, AnalyseGivesTheProgramsFiles) {
  struct api_case {
    size_t ns;
    const char* ms;
    int channels;
  } cases[] = {
      {33000, "10", 40},     // 205 + 2 frames
      {32757, "10", 40},     // the second chunk holds one sample: one frame
      {2500, "0.0625", 40},  // every sample a frame
      {5000, "12.5", 25},    // channels 25..39 are 0.0
      {3, "10", 40},         // one frame, four image rows
      {0, "10", 40},         // no frames, no image
  };
  for (const api_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ns) + " samples, " + c.ms + " ms, " + std::to_string(c.channels) +
                 " channels");
    const std::vector<int16_t> in = speech(c.ns);
    const std::string coeff =
        c.channels == 40 ? shipped_coeff() : coeff_with_line41("16000 " + std::to_string(c.channels));
    const program_files files = run_program(in, c.ms, coeff);
    ASSERT_EQ(files.err, "");
    const earmodel::Coefficients co = earmodel::coefficients_from_text(coeff);
    EXPECT_EQ(co.channels(), c.channels);
    for (int workers : {1, 3, 8}) {
      SCOPED_TRACE(workers);
      earmodel::Options o;
      o.frame_ms = std::atof(c.ms);
      o.workers = workers;
      const earmodel::Frames f = earmodel::analyse(in, co, o);
      EXPECT_EQ(f.channels, 40);
      EXPECT_EQ(f.model_channels, c.channels);
      EXPECT_EQ(f.frames * 320, files.env.size());
      EXPECT_EQ(f.frames, earmodel::frame_count(c.ns, earmodel::frame_samples(o.frame_ms)));
      EXPECT_TRUE(bytes_of(f.env) == files.env);
      EXPECT_TRUE(bytes_of(f.syn) == files.syn);
      EXPECT_TRUE(bytes_of(f.image) == files.envsyn);
    }
  }
}

// The frame clock: frames every frame length inside each chunk of 32756 samples.
TEST(EarmodelApi, FrameClockFollowsChunks) {
  struct length_case {
    double ms;
    int samples;  // 0: refused
  } lengths[] = {{10.0, 160}, {12.5, 200}, {5.0, 80}, {25.6, 410},      {0.0625, 1},
                 {0.01, 0},   {0.0, 0},    {-5.0, 0}, {2047.25, 32756}, {2048.0, 0}};
  for (const length_case& c : lengths) EXPECT_EQ(earmodel::frame_samples(c.ms), c.samples) << c.ms;

  struct count_case {
    std::size_t ns;
    int fr;
    std::size_t frames;
  } counts[] = {{40000, 160, 251}, {0, 160, 0},       {32756, 160, 205}, {32757, 160, 206},
                {65512, 160, 410}, {5, 1, 5},         {1600, 160, 10},   {1601, 160, 11},
                {70000, 32756, 3}, {32756, 32760, 1}, {106207, 160, 665}};
  for (const count_case& c : counts)
    EXPECT_EQ(earmodel::frame_count(c.ns, c.fr), c.frames) << c.ns << " samples, " << c.fr;

  // Frame 205 opens the second chunk, at sample 32756, not at 205 x 160.
  struct start_case {
    std::size_t frame;
    std::size_t sample;
    double seconds;
  } starts[] = {{0, 0, 0.0}, {204, 32640, 2.04}, {205, 32756, 2.04725}, {206, 32916, 2.05725}};
  for (const start_case& c : starts) {
    EXPECT_EQ(earmodel::frame_start(c.frame, 160), c.sample) << c.frame;
    EXPECT_DOUBLE_EQ(earmodel::frame_time(c.frame, 160), c.seconds) << c.frame;
  }
}

// The channels' frequencies are the ones the bank was designed to peak at: the first number of
// each channel line, channel 0 (the highest) first, as many as the model runs.
TEST(EarmodelApi, ChannelFrequenciesAreTheDesignedOnes) {
  const std::vector<double> cf = earmodel::channel_frequencies(earmodel::shipped_coefficients());
  ASSERT_EQ(cf.size(), 40u);
  EXPECT_EQ(cf[0], 6400);
  EXPECT_DOUBLE_EQ(cf[1], 5333.333333333333);
  EXPECT_DOUBLE_EQ(cf[39], 130.08130081300814);
  const earmodel::Coefficients twelve = earmodel::coefficients_from_text(coeff_with_line41("16000 12"));
  const std::vector<double> first = earmodel::channel_frequencies(twelve);
  ASSERT_EQ(first.size(), 12u);
  EXPECT_EQ(first[11], 2000);
}

// Streaming: every frame once, in order, on the calling thread, the same values the arrays hold;
// without keep_frames the arrays stay empty and the image is the same.
TEST(EarmodelApi, FrameCallbackStreams) {
  const std::vector<int16_t> in = speech(40000);
  const earmodel::Coefficients& co = earmodel::shipped_coefficients();
  const earmodel::Frames whole = earmodel::analyse(in, co);
  ASSERT_EQ(whole.frames, 251u);
  std::vector<double> env, syn;
  std::size_t next = 0;
  bool in_order = true;
  earmodel::Options o;
  o.workers = 4;
  o.keep_frames = false;
  o.on_frame = [&](std::size_t n, const double* e, const double* s) {
    in_order = in_order && n == next++;
    env.insert(env.end(), e, e + 40);
    syn.insert(syn.end(), s, s + 40);
  };
  const earmodel::Frames streamed = earmodel::analyse(in, co, o);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(streamed.frames, 251u);
  EXPECT_TRUE(streamed.env.empty());
  EXPECT_TRUE(env == whole.env);
  EXPECT_TRUE(syn == whole.syn);
  EXPECT_TRUE(streamed.image == whole.image);

  // A callback that throws ends the run; its exception comes out of analyse.
  o.on_frame = [](std::size_t n, const double*, const double*) {
    if (n == 30) throw std::runtime_error("enough");
  };
  EXPECT_THROW(earmodel::analyse(in, co, o), std::runtime_error);
}

// The shipped bank built in is the file; values give what their text gives.
TEST(EarmodelApi, CoefficientsFromTextFileAndValues) {
  const std::vector<int16_t> in = speech(6000);
  const earmodel::Frames shipped = earmodel::analyse(in, earmodel::shipped_coefficients());
  EXPECT_TRUE(std::string(earmodel::shipped_coeff_dat()) == shipped_coeff());
  const std::string path = testkit::source_path("earmodel/data/coeff.dat");
  const earmodel::Frames from_file = earmodel::analyse(in, earmodel::coefficients_from_file(path));
  EXPECT_TRUE(from_file.env == shipped.env && from_file.syn == shipped.syn &&
              from_file.image == shipped.image);

  const earmodel::CoefficientValues v = earmodel::shipped_coefficients().values();
  ASSERT_EQ(v.channels.size(), 40u);
  EXPECT_EQ(v.channels[0].frequency, 6400);
  EXPECT_EQ(v.fs, 16000);
  const earmodel::Frames from_values = earmodel::analyse(in, earmodel::coefficients_from_values(v));
  EXPECT_TRUE(from_values.env == shipped.env && from_values.syn == shipped.syn);
  earmodel::CoefficientValues few = v;
  few.channels.resize(12);
  const earmodel::Frames twelve =
      earmodel::analyse(in, earmodel::coefficients_from_text(coeff_with_line41("16000 12")));
  EXPECT_TRUE(earmodel::analyse(in, earmodel::coefficients_from_values(few)).env == twelve.env);
}

// What the program logs, the library throws: the same code and line.
TEST(EarmodelApi, ErrorsAreTheProgramsLogLines) {
  const std::vector<int16_t> in = speech(100);
  auto code_of = [](auto&& f) -> std::pair<int, std::string> {
    try {
      f();
    } catch (const earmodel::Error& e) {
      return {e.code(), e.what()};
    }
    return {0, ""};
  };
  struct error_case {
    const char* what;
    std::string ms, coeff;
  } cases[] = {
      {"frame rounds to 0", "0.01", shipped_coeff()},
      {"frame above 32767", "2048", shipped_coeff()},
      {"no numbers", "10", coeff_with_line41("sixteen thousand")},
      {"fs zero", "10", coeff_with_line41("0 40")},
      {"41 channels", "10", coeff_with_line41("16000 41")},
      {"empty coeff.dat", "10", ""},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.what);
    const program_files files = run_program(in, c.ms, c.coeff);
    ASSERT_FALSE(files.err.empty());
    const auto [code, line] = code_of([&] {
      earmodel::Options o;
      o.frame_ms = std::atof(c.ms.c_str());
      earmodel::analyse(in, earmodel::coefficients_from_text(c.coeff), o);
    });
    EXPECT_EQ(line + "\n", files.err);
    EXPECT_EQ(code, std::atoi(files.err.c_str() + 8));
  }
  const auto missing = code_of([] { earmodel::coefficients_from_file("/nonexistent/coeff.dat"); });
  EXPECT_EQ(missing.first, 17);
  EXPECT_EQ(missing.second, "ERROR - 0017  apertura file dei coefficienti");
  earmodel::CoefficientValues none = earmodel::shipped_coefficients().values();
  none.channels.clear();
  EXPECT_EQ(code_of([&] { earmodel::coefficients_from_values(none); }).first, 21);
}
