// One input through both analyses as a stream, against the whole file at once (read, one
// channel, resampled, 16 bits, then the model and the tracker over all of it): the same samples,
// frames and records bit for bit on lengths around every block and chunk boundary, and every way
// a run can end early ending in the reason it must give. Then the files the outputs stream.
#include <gtest/gtest.h>

#include <cmath>

#include "earmodel/api.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"
#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "speechkit/pipeline.h"
#include "speechkit/tests/corpus.h"

using namespace speechkit_test;
using speechkit::Failed;

namespace {

// A voiced, speech-like sound: a 110-220 Hz harmonic tone that comes and goes, a little noise,
// each channel its own pitch, as 16-bit PCM WAV.
std::string voiced_wav(long rate, int channels, std::uint32_t frames) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * static_cast<std::size_t>(channels));
  std::uint32_t noise = 12345;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / static_cast<double>(rate);
    const double on = std::fmod(t, 0.6) < 0.4 ? 1.0 : 0.05;
    for (int c = 0; c < channels; ++c) {
      const double f0 = 110.0 * (1 + c) + 20 * std::sin(2 * M_PI * 0.7 * t);
      double v = 0;
      for (int h = 1; h <= 5; ++h) v += std::sin(2 * M_PI * f0 * h * t) / h;
      noise = noise * 1664525u + 1013904223u;
      v = 0.3 * on * v + 0.01 * (static_cast<double>(noise >> 8) / 8388608.0 - 1.0);
      pcm[static_cast<std::size_t>(i) * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] =
          static_cast<std::int16_t>(std::lround(v * 20000));
    }
  }
  const std::uint32_t bytes = static_cast<std::uint32_t>(pcm.size() * 2);
  testkit::Bytes wav;
  wav.str("RIFF").le32(36 + bytes).str("WAVEfmt ").le32(16).le16(1).le16(static_cast<std::uint16_t>(channels));
  wav.le32(static_cast<std::uint32_t>(rate)).le32(static_cast<std::uint32_t>(rate * 2 * channels));
  wav.le16(static_cast<std::uint16_t>(2 * channels)).le16(16).str("data").le32(bytes);
  return wav.string() + testkit::sample_bytes(pcm);
}

// Everything a run hands on, kept.
struct Kept : speechkit::Consumer {
  std::vector<float> mono;
  std::vector<std::int16_t> model_in, pitch_in;
  std::vector<double> env, syn;
  std::vector<std::size_t> numbers;
  std::vector<pitchtrack::PitchRecord> records;
  void source(std::span<const float> x) override { mono.insert(mono.end(), x.begin(), x.end()); }
  void model_samples(std::span<const std::int16_t> x) override { model_in.insert(model_in.end(), x.begin(), x.end()); }
  void pitch_samples(std::span<const std::int16_t> x) override { pitch_in.insert(pitch_in.end(), x.begin(), x.end()); }
  void frame(std::size_t n, const double* e, const double* s) override {
    numbers.push_back(n);
    env.insert(env.end(), e, e + 40);
    syn.insert(syn.end(), s, s + 40);
  }
  void record(const pitchtrack::PitchRecord& r) override { records.push_back(r); }
};

bool same_records(const std::vector<pitchtrack::PitchRecord>& a, const std::vector<pitchtrack::PitchRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].number != b[i].number || a[i].time != b[i].time || a[i].pitch != b[i].pitch ||
        a[i].binary != b[i].binary || a[i].lag != b[i].lag)
      return false;
  return true;
}

speechkit::Settings settings(int channel, int workers) {
  speechkit::Settings s = speechkit::make_settings(channel, pitchtrack::default_params(), false);
  s.model_workers = workers;
  return s;
}

}  // namespace

TEST(SpeechkitPipeline, StreamedEqualsTheWholeFileOnEveryBoundary) {
  ScratchDir d("speechkit_pipeline");
  // The decoder's blocks are 65536 frames; the model's chunks 32756 samples at 16000/s and its
  // blocks 4096; the pitch rate is 8000/s.
  struct Case {
    long rate;
    int channels, channel;  // channel: 0 the mean, n channel n
    std::uint32_t frames;
    int workers;
  };
  const Case cases[] = {
      {16000, 1, 0, 4095, 1},        {16000, 1, 0, 4096, 2},        {16000, 1, 0, 32755, 1},
      {16000, 1, 0, 32756, 3},       {16000, 1, 0, 32757, 1},       {16000, 1, 0, 65535, 1},
      {16000, 1, 0, 65536, 2},       {16000, 1, 0, 65537, 1},       {16000, 1, 1, 131073, 4},
      {44100, 2, 0, 65535, 1},       {44100, 2, 0, 65536, 1},       {44100, 2, 2, 65537, 3},
      {44100, 2, 0, 2 * 65536 + 1, 2}, {48000, 3, 3, 65537, 1},       {48000, 3, 0, 100000, 1},
      {8000, 1, 0, 65537, 1},        {22050, 1, 0, 98304, 2},       {11025, 2, 1, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << "/s, " << c.channels << " channels, channel " << c.channel
                                    << ", " << c.frames << " frames, " << c.workers << " workers");
    const std::string path = d / "in.wav";
    write_file(path, voiced_wav(c.rate, c.channels, c.frames));
    const speechkit::Settings s = settings(c.channel, c.workers);

    // The whole file at once, as the analysis ran before it streamed.
    const soundio::Sound<float> sound = soundio::read_float(path);
    const std::vector<float> one = soundio::mono(sound, c.channel - 1);
    const soundio::Int16 model_in =
        soundio::to_int16(std::span<const float>(soundio::resample(std::span<const float>(one), c.rate, 16000)));
    const soundio::Int16 pitch_in =
        soundio::to_int16(std::span<const float>(soundio::resample(std::span<const float>(one), c.rate, 8000)));
    earmodel::Options options;
    options.workers = 1;
    const earmodel::Frames frames = earmodel::analyse(model_in.samples, earmodel::shipped_coefficients(), options);
    const std::vector<pitchtrack::PitchRecord> records = pitchtrack::track(pitch_in.samples, s.pitch);

    Kept kept;
    const speechkit::Run run = speechkit::analyse_file(path, s, kept);
    EXPECT_EQ(kept.mono, one);
    EXPECT_EQ(kept.model_in, model_in.samples);
    EXPECT_EQ(kept.pitch_in, pitch_in.samples);
    EXPECT_EQ(kept.env, frames.env);
    EXPECT_EQ(kept.syn, frames.syn);
    ASSERT_EQ(kept.numbers.size(), frames.frames);
    for (std::size_t n = 0; n < kept.numbers.size(); ++n) ASSERT_EQ(kept.numbers[n], n);
    EXPECT_TRUE(same_records(kept.records, records));
    EXPECT_EQ(run.model.frames, frames.frames);
    EXPECT_EQ(run.model.env_max, frames.env_max);
    EXPECT_EQ(run.model.syn_max, frames.syn_max);
    EXPECT_EQ(run.model_samples, model_in.samples.size());
    EXPECT_EQ(run.pitch_samples, pitch_in.samples.size());
    EXPECT_EQ(run.records, records.size());
    EXPECT_EQ(run.frames, c.frames);
    EXPECT_EQ(run.duration_s, static_cast<double>(c.frames) / static_cast<double>(c.rate));
    EXPECT_EQ((std::pair{run.rate, run.channels}), (std::pair{c.rate, c.channels}));
    EXPECT_EQ(run.format, "WAV (Microsoft), Signed 16 bit PCM");

    // The same frames handed over in memory, as the Python module hands them.
    Kept in_memory;
    const speechkit::Run mem = speechkit::analyse_samples(sound.samples, c.channels, c.rate, s, in_memory);
    EXPECT_EQ(in_memory.env, frames.env);
    EXPECT_EQ(in_memory.syn, frames.syn);
    EXPECT_TRUE(same_records(in_memory.records, records));
    EXPECT_EQ(mem.frames, c.frames);
  }
}

TEST(SpeechkitPipeline, ClippingIsCountedAtEachRate) {
  ScratchDir d("speechkit_pipeline");
  // Float samples beyond full scale: clipped at both rates, as to_int16 counts them.
  std::vector<float> x(30000);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 1.5f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
  Kept kept;
  const speechkit::Run run = speechkit::analyse_samples(x, 1, 16000, settings(0, 1), kept);
  soundio::Int16 model_in = soundio::to_int16(std::span<const float>(x));
  soundio::Int16 pitch_in = soundio::to_int16(std::span<const float>(soundio::resample(std::span<const float>(x), 16000, 8000)));
  EXPECT_GT(model_in.clipped, 5000u);
  EXPECT_EQ(run.model_clipping.clipped, model_in.clipped);
  EXPECT_EQ(run.pitch_clipping.clipped, pitch_in.clipped);
}

// However a run ends early, every stage ends, the rest of the input is still read to its end, and
// the reason is the one the index gives: the file's own failure first, then the channel, then
// what went wrong on the way, with the input's length wherever it was read. A file cut short is
// read as far as it goes and said in the warnings; what fails on its way fails with that length.
TEST(SpeechkitPipeline, ARunThatEndsEarlyGivesItsReason) {
  ScratchDir d("speechkit_pipeline");
  write_file(d / "speech.wav", voiced_wav(16000, 1, 48000));
  write_file(d / "one.wav", voiced_wav(44100, 1, 1));
  write_file(d / "empty.wav", "");
  write_file(d / "junk.wav", "RIFF\x24\x00\x00\x00WAVEjunk: not a sound file\n");
  // A FLAC cut in half: it shows only at its end.
  write_file(d / "long.wav", voiced_wav(16000, 1, 160000));
  RunResult flac = shell("flac -s -f " + quote(d / "long.wav") + " -o " + quote(d / "whole.flac"));
  ASSERT_EQ(flac.status, 0) << flac.out;
  const std::string whole = read_file(d / "whole.flac");
  write_file(d / "cut.flac", whole.substr(0, whole.size() / 2));

  // Throws at the n-th frame, or at the first call of a hook.
  struct Throwing : speechkit::Consumer {
    std::string hook;
    void frame(std::size_t n, const double*, const double*) override {
      if (hook == "frame" && n == 20) throw speechkit::OutputError("out of room");
    }
    void record(const pitchtrack::PitchRecord&) override {
      if (hook == "record") throw std::runtime_error("record refused");
    }
    void source(std::span<const float>) override {
      if (hook == "source") throw speechkit::WriteError("cannot write x");
    }
  };
  // The cut file's length: what could be decoded, less than the whole's 10 s.
  constexpr double kCutLength = -2;
  double cut_length = 0;
  {
    Throwing consumer;
    const speechkit::Run run = speechkit::analyse_file(d / "cut.flac", settings(0, 2), consumer);
    cut_length = run.duration_s;
    EXPECT_GT(cut_length, 1.0);
    EXPECT_LT(cut_length, 9.0);
    EXPECT_FALSE(run.warnings.empty());
  }
  struct Case {
    const char* file;
    int channel;
    const char* hook;
    Failed::Stage stage;
    std::string reason;  // the start of it
    double duration_s;
  };
  const Case cases[] = {
      {"speech.wav", 0, "frame", Failed::Stage::consumer, "out of room", 3.0},
      {"speech.wav", 0, "record", Failed::Stage::consumer, "record refused", 3.0},
      {"speech.wav", 0, "source", Failed::Stage::consumer, "cannot write x", 3.0},
      {"speech.wav", 2, "", Failed::Stage::channel, "--channel 2: the file has 1 channel", 3.0},
      {"one.wav", 0, "", Failed::Stage::too_short, "too short: not one sample at 16000/s", 1.0 / 44100},
      {"cut.flac", 0, "frame", Failed::Stage::consumer, "out of room", kCutLength},
      {"cut.flac", 2, "", Failed::Stage::channel, "--channel 2: the file has 1 channel", kCutLength},
      {"junk.wav", 0, "", Failed::Stage::read, "cannot read: ", -1},
      {"empty.wav", 0, "", Failed::Stage::read, "empty: the file holds no bytes", -1},
      {"none.wav", 0, "", Failed::Stage::read, "cannot read: ", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << ", channel " << c.channel << ", " << c.hook);
    Throwing consumer;
    consumer.hook = c.hook;
    try {
      speechkit::analyse_file(d / c.file, settings(c.channel, 2), consumer);
      ADD_FAILURE() << "no failure";
    } catch (const Failed& f) {
      EXPECT_EQ(f.stage, c.stage);
      EXPECT_EQ(std::string(f.what()).substr(0, c.reason.size()), c.reason) << f.what();
      EXPECT_EQ(f.duration_s, c.duration_s == kCutLength ? cut_length : c.duration_s);
    }
  }
}

TEST(SpeechkitStreamedFiles, ArraysWrittenRowByRowAreTheArraysWrittenAtOnce) {
  ScratchDir d("speechkit_streamed");
  std::vector<double> values(3 * 40);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i) - 7;
  for (std::size_t rows : {0u, 1u, 3u}) {
    SCOPED_TRACE(rows);
    const std::string path = d / ("a" + std::to_string(rows) + ".npy");
    {
      speechkit::StagedFiles out;
      speechkit::NpyFile f(out, path, 40);
      for (std::size_t r = 0; r < rows; ++r) f.append(values.data() + r * 40);
      f.close();
      out.commit();
    }
    EXPECT_EQ(read_file(path), speechkit::npy_float64(values, rows, 40));
  }
  // One dimension: one value a row, the shape NumPy writes for it.
  const std::string path = d / "t.npy";
  {
    speechkit::StagedFiles out;
    speechkit::NpyFile f(out, path, 0);
    for (double t : {0.0, 0.01, 2.04725}) f.append(&t);
    f.close();
    out.commit();
  }
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 128u + 24);
  EXPECT_EQ(bytes.substr(10, 50), "{'descr': '<f8', 'fortran_order': False, 'shape': ");
  EXPECT_EQ(bytes.substr(60, 8), "(3,), }\x20");
  EXPECT_EQ(bytes[127], '\n');
  EXPECT_EQ(testkit::doubles_of(bytes.substr(128)), (std::vector<double>{0.0, 0.01, 2.04725}));
}

TEST(SpeechkitStreamedFiles, FramesReadBackInAnyOrder) {
  ScratchDir d("speechkit_streamed");
  const std::size_t n = 50;
  std::vector<double> env(n * 40), syn(n * 40);
  for (std::size_t i = 0; i < env.size(); ++i) {
    env[i] = static_cast<double>(i);
    syn[i] = -static_cast<double>(i);
  }
  write_file(d / "env", std::string(7, 'x') + std::string(reinterpret_cast<const char*>(env.data()), env.size() * 8));
  write_file(d / "syn", std::string(7, 'y') + std::string(reinterpret_cast<const char*>(syn.data()), syn.size() * 8));
  speechkit::WrittenFrames frames(d / "env", d / "syn", 7, n);
  for (std::size_t f : {0u, 1u, 17u, 16u, 49u, 3u, 33u}) {
    const double *e, *s;
    frames.frame(f, &e, &s);
    EXPECT_EQ(e[0], static_cast<double>(f * 40));
    EXPECT_EQ(e[39], static_cast<double>(f * 40 + 39));
    EXPECT_EQ(s[5], -static_cast<double>(f * 40 + 5));
  }
  // A file cut short is a reason, not a crash.
  speechkit::WrittenFrames beyond(d / "env", d / "syn", 7, n + 1);
  const double *e, *s;
  EXPECT_THROW(beyond.frame(n, &e, &s), speechkit::OutputError);
}
