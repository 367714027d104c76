// soundio against files written by the usual encoders (sox, flac, lame, oggenc, libsndfile's
// own Opus writer), damaged and empty files, the 16-bit conversion and the resampler; the streams
// against libsoxr asked once for a whole signal.
#include "soundio/soundio.h"
#include "testsupport/testkit.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <random>
#include <thread>

namespace fs = std::filesystem;
using soundio::Error;

namespace {

using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

// An encoder's command line, run in the folder.
void run(const std::string& command, const ScratchDir& dir) {
  // ASSERT_EQ needs a function returning void, and it leaves this helper alone: the calling test
  // goes on, with the failed command line in the log.
  ASSERT_EQ(testkit::shell(command, dir.path()).status, 0) << command;
}

// Interleaved 16-bit frames that use the whole range and differ per channel.
std::vector<std::int16_t> pattern(std::size_t frames, int channels) {
  // Needs at least two samples in all, because the first two slots are overwritten below; 800
  // frames of one channel is the smallest call made here.
  std::vector<std::int16_t> out(frames * channels);
  // The seed is fixed, so equal arguments give equal samples in each run and a failure can be
  // repeated.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < out.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    // The high half of the state is taken because the low bits of such a generator repeat after
    // short periods.
    out[i] = static_cast<std::int16_t>(state >> 16);
  }
  // Both ends of the 16-bit range are set by hand, so the round trip covers them whatever the
  // generator yields.
  out[0] = -32768;
  out[1] = 32767;
  return out;
}

// Frames of sines, channel c at base_hz * (c + 1), amplitude 0.5.
std::vector<std::int16_t> sines(std::size_t frames, int channels, long rate, double base_hz) {
  // 16384 is half of 32768, so after decoding to floats the amplitude reads 0.5. With base_hz 440
  // the channels carry 440, 880 and so on, which makes swapped or mixed channels show up as a
  // wrong tone.
  std::vector<std::int16_t> out(frames * channels);
  for (std::size_t f = 0; f < frames; ++f)
    for (int c = 0; c < channels; ++c)
      out[f * channels + c] = static_cast<std::int16_t>(
          std::lround(16384.0 * std::sin(2 * std::numbers::pi * base_hz * (c + 1) * f / rate)));
  return out;
}

// Writes 16-bit input in whatever container and coding `format` names. Empty `samples` give a file
// with a header and no frames, which the error test uses.
void write_sound(const std::string& path, int format, long rate, int channels,
                 const std::vector<std::int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  // After a failed open there is no handle to ask, so the library's reason is fetched with a null
  // one.
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  // sf_writef_short counts frames, not single samples, hence the division by the channel count on
  // both sides.
  ASSERT_EQ(sf_writef_short(f, samples.data(), samples.size() / channels),
            static_cast<sf_count_t>(samples.size() / channels));
  // Closing completes the header and flushes the data, so it must come before an encoder or the
  // reader opens the file.
  sf_close(f);
}

void write_floats(const std::string& path, long rate, int channels, const std::vector<float>& samples) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
  ASSERT_EQ(sf_writef_float(f, samples.data(), samples.size() / channels),
            static_cast<sf_count_t>(samples.size() / channels));
  sf_close(f);
}

// libsoxr given the whole signal at once, the way a signal held in memory is resampled: all the
// input offered in each call until it is taken, then flushed, the output never past
// round(frames * to / from) frames.
template <class Sample>
std::vector<Sample> soxr_whole(const std::vector<Sample>& x, double from, double to, int channels) {
  const std::size_t frames = x.size() / channels;
  const std::size_t out_frames = static_cast<std::size_t>(std::llround(frames * to / from));
  std::vector<Sample> out(out_frames * channels);
  if (out_frames == 0) return out;
  constexpr soxr_datatype_t type = std::is_same_v<Sample, float> ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_t rs = soxr_create(from, to, channels, nullptr, &io, &quality, &runtime);
  std::size_t used = 0, done = 0;
  while (done < out_frames) {
    const bool flushing = used == frames;
    std::size_t idone = 0, odone = 0;
    soxr_process(rs, flushing ? nullptr : x.data() + used * channels, frames - used, &idone,
                 out.data() + done * channels, out_frames - done, &odone);
    used += idone;
    done += odone;
    if (flushing && odone == 0) break;
  }
  soxr_delete(rs);
  return out;
}

// The frequency of the strongest component near `hz` (a fine DFT search) and its amplitude.
struct Tone {
  // The amplitude is in the units of the samples measured: a half-scale tone gives 0.5 for floats
  // and 16384 for 16-bit values.
  double hz, amplitude;
};
// Searches in three passes of 21 points, each centred on the best of the pass before. For a tone
// at 441.23 and a start at 440 they settle on 441, 441.2 and 441.23. The reach is about 11 Hz
// either side, so `hz` must already be close.
template <class Sample>
Tone measure_tone(const std::vector<Sample>& x, double rate, double hz) {
  // Hann window over the middle, away from the edges.
  std::size_t begin = x.size() / 8, n = x.size() * 3 / 4;
  // Correlates the windowed signal with a cosine and a sine at f. Taking the hypotenuse of both
  // sums makes the result independent of phase, and 2 / wsum undoes the half lost in the
  // correlation and the weight of the window.
  auto amplitude_at = [&](double f) {
    double re = 0, im = 0, wsum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The weight falls to zero at both ends, which keeps strong tones at other frequencies from
      // leaking into this one.
      double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
      double ph = 2 * std::numbers::pi * f * i / rate;
      re += w * x[begin + i] * std::cos(ph);
      im += w * x[begin + i] * std::sin(ph);
      wsum += w;
    }
    return 2 * std::hypot(re, im) / wsum;
  };
  // Starting from amplitude 0 means silence gives back the frequency asked for with amplitude 0.
  Tone best{hz, 0};
  for (double step : {1.0, 0.1, 0.01}) {
    // The centre is copied first because `best` moves while the inner loop runs; stepping from
    // best.hz itself would shift the grid midway.
    double centre = best.hz;
    for (int k = -10; k <= 10; ++k) {
      double a = amplitude_at(centre + k * step);
      if (a > best.amplitude) best = {centre + k * step, a};
    }
  }
  return best;
}

// ---- Reading -----------------------------------------------------------------------------

// Lossless files at several rates and channel counts decode to exactly the samples written.
TEST(Read, LosslessFormatsGiveBackTheSamples) {
  struct Case {
    const char* name;
    long rate;
    int channels;
    const char* convert;  // shell command from ref.wav to the file; "" keeps ref.wav
    const char* format;   // part of the format description
  };
  // The -D in the sox commands turns its dither off; dither would change sample values and break
  // the exact comparison.
  const Case cases[] = {
      {"a.wav", 16000, 1, "", "WAV"},
      {"b.wav", 44100, 2, "sox -D ref.wav -b 24 b.wav", "24 bit"},
      {"c.wav", 48000, 2, "sox -D ref.wav -b 32 c.wav", "32 bit"},
      {"d.wav", 22050, 1, "sox -D ref.wav -e floating-point -b 32 d.wav", "32 bit float"},
      {"e.wav", 8000, 3, "sox -D ref.wav -e floating-point -b 64 e.wav", "64 bit float"},
      {"f.flac", 96000, 2, "flac -s --best -o f.flac ref.wav", "FLAC"},
      {"g.flac", 11025, 6, "sox -D ref.wav g.flac", "FLAC"},
      {"h.aiff", 44100, 2, "sox -D ref.wav h.aiff", "AIFF"},
      {"i.aifc", 32000, 1, "sox -D ref.wav -e floating-point i.aifc", "AIFF"},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The length depends on the rate, for example 5160 frames at 16000 and 5441 at 44100, so the
    // cases do not all end at the same place in an encoder's block.
    auto samples = pattern(5000 + c.rate / 100, c.channels);
    write_sound(dir / "ref.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels, samples);
    // An empty command renames ref.wav to the case's name. That is harmless to the next case,
    // since ref.wav is written anew on each turn.
    if (*c.convert)
      run(c.convert, dir);
    else
      fs::rename(dir / "ref.wav", dir / c.name);
    // Pass 0 reads as float and also checks the metadata; pass 1 reads as double and checks the
    // samples and length.
    for (int precision = 0; precision < 2; ++precision) {
      soundio::Int16 back;
      std::size_t frames;
      if (precision == 0) {
        auto s = soundio::read_float(dir / c.name);
        EXPECT_EQ(s.rate, c.rate);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_NE(s.format.find(c.format), std::string::npos) << s.format;
        EXPECT_TRUE(s.warnings.empty());
        frames = s.frames;
        // A float holds each 16-bit value over 32768 exactly, so converting back must return the
        // very same integers with nothing clipped, even for -32768 and 32767.
        back = soundio::to_int16(std::span<const float>(s.samples));
      } else {
        auto s = soundio::read_double(dir / c.name);
        frames = s.frames;
        back = soundio::to_int16(std::span<const double>(s.samples));
      }
      EXPECT_EQ(frames, samples.size() / c.channels);
      EXPECT_EQ(back.clipped, 0u);
      EXPECT_TRUE(back.samples == samples);
    }
  }
}

// Lossy files keep rate, channel count, length (near enough), pitch and level.
TEST(Read, LossyFormatsKeepToneAndLevel) {
  struct Case {
    const char* name;
    long rate;
    int channels;
    const char* convert;
  };
  const Case cases[] = {
      {"a.mp3", 44100, 2, "lame --quiet -b 192 ref.wav a.mp3"},
      {"b.mp3", 16000, 1, "lame --quiet ref.wav b.mp3"},
      {"f.mp3", 22050, 1, "lame --quiet ref.wav f.mp3"},  // decodes a little short of its estimate
      {"c.ogg", 48000, 2, "oggenc -Q -q 6 ref.wav -o c.ogg"},
      {"d.ogg", 22050, 1, "sox -D ref.wav d.ogg"},
      {"e.opus", 48000, 2, ""},  // written by libsndfile itself
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One second of sound, so the frame count equals the rate.
    const std::size_t frames = static_cast<std::size_t>(c.rate);  // 1 s
    auto samples = sines(frames, c.channels, c.rate, 440.0);
    if (*c.convert) {
      write_sound(dir / "ref.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels, samples);
      run(c.convert, dir);
    } else {
      write_sound(dir / c.name, SF_FORMAT_OGG | SF_FORMAT_OPUS, c.rate, c.channels, samples);
    }
    auto s = soundio::read_float(dir / c.name);
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.channels, c.channels);
    // Lossy codecs pad or trim at the ends, so a tenth is allowed: 4410 frames either way at
    // 44100.
    EXPECT_NEAR(static_cast<double>(s.frames), static_cast<double>(frames), 0.1 * frames);
    for (int ch = 0; ch < c.channels; ++ch) {
      auto one = soundio::mono(s, ch);
      // Each channel is searched at its own multiple of 440, so a decoder that swapped or averaged
      // the channels would fail on level.
      Tone t = measure_tone(one, c.rate, 440.0 * (ch + 1));
      EXPECT_NEAR(t.hz, 440.0 * (ch + 1), 0.5) << "channel " << ch;
      EXPECT_NEAR(t.amplitude, 0.5, 0.03) << "channel " << ch;
    }
  }
}

// The bytes of a WAV whose header gives another rate (and the byte rate that goes with it).
std::string with_rate(std::string wav, std::uint32_t rate) {
  const std::size_t fmt = wav.find("fmt ");
  const std::uint32_t block = static_cast<unsigned char>(wav[fmt + 20]);
  const std::uint32_t bytes_per_second = rate * block;
  for (int i = 0; i < 4; ++i) {
    wav[fmt + 12 + i] = static_cast<char>(rate >> (8 * i));
    wav[fmt + 16 + i] = static_cast<char>(bytes_per_second >> (8 * i));
  }
  return wav;
}

// Where the first page of audio starts in an Ogg stream: the first page whose granule position
// counts samples (the pages before it hold the codec's headers).
std::size_t first_audio_page(const std::string& ogg) {
  for (std::size_t at = ogg.find("OggS"); at != std::string::npos; at = ogg.find("OggS", at + 4)) {
    std::int64_t granule = 0;
    std::memcpy(&granule, ogg.data() + at + 6, 8);
    if (granule > 0) return at;
  }
  return std::string::npos;
}

// Files that cannot be read come back as an Error naming the file and the reason, before any
// sample is decoded where the header already says it.
TEST(Read, UnreadableFilesAreErrorsWithTheirReason) {
  ScratchDir dir;
  auto tone = sines(44100, 2, 44100, 440.0);
  write_sound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, tone);
  write_sound(dir / "ok.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, tone);
  write_sound(dir / "ok.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, tone);
  const std::string flac = read_file(dir / "ok.flac"), wav = read_file(dir / "ok.wav");
  const std::string ogg = read_file(dir / "ok.ogg");
  ASSERT_NE(first_audio_page(ogg), std::string::npos);
  write_file(dir / "empty.wav", "");
  write_file(dir / "text.wav", std::string(2000, 'x'));
  // Its header whole, cut inside the first frame: nothing decodes.
  write_file(dir / "headonly.flac", flac.substr(0, 1000));
  write_file(dir / "headonly.ogg", ogg.substr(0, first_audio_page(ogg) + 100));
  write_sound(dir / "noframes.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 1, {});
  fs::create_directory(dir / "folder.wav");
  // 44100 frames at 1/s would be 12 hours on the way to 16000/s.
  write_file(dir / "1hz.wav", with_rate(wav, 1));
  write_file(dir / "999hz.wav", with_rate(wav, 999));

  struct Case {
    const char* name;
    const char* reason;  // the start of Error::reason()
  };
  const Case cases[] = {
      {"missing.wav", "cannot read: "},
      {"empty.wav", "empty: the file holds no bytes"},
      {"text.wav", "cannot read: "},
      {"folder.wav", "cannot read: "},
      {"noframes.wav", "empty: the file holds no audio frames"},
      {"headonly.flac", "damaged: "},
      {"headonly.ogg", "damaged: the stream ends before its first frame"},
      {"1hz.wav", "damaged: the header gives a rate of 1/s; no recording is made below 1000/s"},
      {"999hz.wav", "damaged: the header gives a rate of 999/s; no recording is made below 1000/s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      soundio::read_float(dir / c.name);
      ADD_FAILURE() << "read without an error";
    } catch (const Error& e) {
      EXPECT_EQ(e.path(), dir / c.name);
      EXPECT_EQ(e.reason().rfind(c.reason, 0), 0u) << e.reason();
      EXPECT_EQ(std::string(e.what()), e.path() + ": " + e.reason());
    }
  }
  // A rate no recording has is refused when the stream is made, before the resampler is.
  for (const char* name : {"1hz.wav", "999hz.wav"}) EXPECT_THROW(soundio::Stream(dir / name, 16000), Error);
}

// From the lowest rate a file is read; up to the usual lowest of speech recordings, with the
// warning of what it cannot hold.
TEST(Read, VeryLowRatesAreReadWithAWarning) {
  ScratchDir dir;
  write_sound(dir / "ref.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pattern(4000, 1));
  const std::string wav = read_file(dir / "ref.wav");
  struct Case {
    std::uint32_t rate;
    const char* warning;  // "" for none
  };
  const Case cases[] = {
      {1000, "a very low rate: at 1000/s the recording holds nothing above 500 Hz"},
      {4000, "a very low rate: at 4000/s the recording holds nothing above 2000 Hz"},
      {7999, "a very low rate: at 7999/s the recording holds nothing above 3999 Hz"},
      {8000, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    write_file(dir / "low.wav", with_rate(wav, c.rate));
    const auto s = soundio::read_float(dir / "low.wav");
    EXPECT_EQ(s.rate, static_cast<long>(c.rate));
    EXPECT_EQ(s.frames, 4000u);
    EXPECT_EQ(s.warnings, *c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});
    const auto p = soundio::prepare(dir / "low.wav", 16000);
    EXPECT_EQ(p.pcm.samples.size(), static_cast<std::size_t>(std::llround(4000.0 * 16000 / c.rate)));
    EXPECT_EQ(p.warnings, s.warnings);
  }
}

// A failed open's reason lives in one process-wide place in the decoder library: reads on other
// threads at the same time must not replace it with theirs.
TEST(Read, ReasonsStayTheirOwnUnderThreads) {
  ScratchDir dir;
  write_sound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, pattern(800, 1));
  write_file(dir / "text.wav", std::string(2000, 'x'));
  // Each thread writes its own slot and the vector is not resized while they run, so no lock is
  // needed.
  std::vector<std::string> reasons(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < reasons.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The rest is
    // captured by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        try {
          // Odd threads open a good file while even ones fail on text.wav, so successful and
          // failing opens overlap.
          soundio::read_float(dir / (t % 2 ? "ok.wav" : "text.wav"));
        } catch (const Error& e) {
          // The first reason fills the slot. A later different one is stored behind "changed: ",
          // so the prefix check after the join fails and prints it.
          if (e.reason() != reasons[t])
            reasons[t] = reasons[t].empty() ? e.reason() : "changed: " + e.reason();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < reasons.size(); t += 2) {
    EXPECT_EQ(reasons[t].rfind("cannot read: ", 0), 0u) << reasons[t];
    // "No Error" is the library's text when no error is set, which is what a failed read would
    // report if another thread's good open had cleared the reason first.
    EXPECT_EQ(reasons[t].find("No Error"), std::string::npos) << reasons[t];
  }
}

// A WAV or AIFF cut inside its data is read as far as it goes, and says how far of how much.
TEST(Read, TruncatedPcmIsReadWithAWarning) {
  ScratchDir dir;
  auto samples = pattern(8000, 2);
  for (int format : {SF_FORMAT_WAV, SF_FORMAT_AIFF}) {
    write_sound(dir / "full", format | SF_FORMAT_PCM_16, 16000, 2, samples);
    std::string bytes = read_file(dir / "full");
    write_file(dir / "cut", bytes.substr(0, bytes.size() - 4000 * 4));
    auto s = soundio::read_float(dir / "cut");
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0],
              "the stream ends after 0.250 s of the 0.500 s its header gives; read the 4000 frames it holds");
    ASSERT_LT(s.frames, 8000u);
    auto back = soundio::to_int16(std::span<const float>(s.samples));
    EXPECT_TRUE(std::equal(back.samples.begin(), back.samples.end(), samples.begin()));
  }
}

// A tone under noise, so that lossy encoders spread their bytes evenly over the seconds.
std::vector<std::int16_t> tone_in_noise(std::size_t frames, int channels, long rate) {
  std::vector<std::int16_t> out = sines(frames, channels, rate, 220.0);
  const std::vector<std::int16_t> noise = pattern(out.size(), 1);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(out[i] / 2 + noise[i] / 8);
  return out;
}

bool sf_can_write(int format, long rate, int channels) {
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = channels;
  info.format = format;
  return sf_format_check(&info) == SF_TRUE;
}

// One rule for every format: a stream cut at 3/7 of its bytes (about 3 of its 7 s) is read as far
// as it decodes, the frames the whole file begins with, and one warning says where it ends and,
// where the header gives it, of how much.
TEST(Read, CutStreamsAreReadAsFarAsTheyGoWithOneWarning) {
  enum Says { of_header, before_header_end, without_end_mark };
  struct Case {
    const char* name;
    int format;           // written by libsndfile from the signal; 0: `convert` from ref.wav
    const char* convert;  // the encoder's command line
    long rate;
    int channels;
    Says says;
  };
  const int pcm = SF_FORMAT_PCM_16;
  const Case cases[] = {
      {"a.wav", SF_FORMAT_WAV | pcm, "", 44100, 2, of_header},
      {"b.aiff", SF_FORMAT_AIFF | pcm, "", 44100, 1, of_header},
      {"c.au", SF_FORMAT_AU | pcm, "", 22050, 2, of_header},
      {"d.rf64", SF_FORMAT_RF64 | pcm, "", 44100, 2, of_header},
      {"e.w64", SF_FORMAT_W64 | pcm, "", 16000, 1, before_header_end},
      {"f.voc", SF_FORMAT_VOC | pcm, "", 16000, 1, before_header_end},
      {"g.flac", 0, "flac -s -o g.flac ref.wav", 44100, 2, of_header},
      {"h.mp3", 0, "lame --quiet ref.wav h.mp3", 44100, 1, of_header},
      {"i.ogg", 0, "oggenc -Q ref.wav -o i.ogg", 44100, 2, without_end_mark},
      {"j.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, "", 48000, 2, without_end_mark},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t frames = 7 * static_cast<std::size_t>(c.rate);
    const auto signal = tone_in_noise(frames, c.channels, c.rate);
    if (c.format) {
      if (!sf_can_write(c.format, c.rate, c.channels)) {
        std::cout << c.name << ": this libsndfile cannot write it; not tested\n";
        continue;
      }
      write_sound(dir / c.name, c.format, c.rate, c.channels, signal);
    } else {
      write_sound(dir / "ref.wav", SF_FORMAT_WAV | pcm, c.rate, c.channels, signal);
      run(c.convert, dir);
    }
    const auto whole = soundio::read_float(dir / c.name);
    ASSERT_EQ(whole.frames, frames);
    EXPECT_TRUE(whole.warnings.empty()) << whole.warnings[0];
    const std::string bytes = read_file(dir / c.name);
    write_file(dir / "cut", bytes.substr(0, bytes.size() * 3 / 7));

    const auto cut = soundio::read_float(dir / "cut");
    const double got = static_cast<double>(cut.frames) / c.rate;
    EXPECT_GT(got, 1.9);  // a page of Opus holds a second
    EXPECT_LT(got, 3.1);
    char at[32];
    std::snprintf(at, sizeof at, "%.3f s", got);
    const std::string held = "; read the " + std::to_string(cut.frames) + " frames it holds";
    const std::string says[] = {
        std::string("the stream ends after ") + at + " of the 7.000 s its header gives" + held,
        std::string("the stream ends after ") + at + ", before the end its header gives" + held,
        std::string("the stream ends after ") + at + " without its end-of-stream mark" + held,
    };
    EXPECT_EQ(cut.warnings, std::vector<std::string>{says[c.says]});
    // What decodes is the beginning of the whole file, to the bit, lossy decoders included.
    ASSERT_EQ(cut.samples.size(), cut.frames * c.channels);
    EXPECT_TRUE(std::equal(cut.samples.begin(), cut.samples.end(), whole.samples.begin()));

    // The stream says the same at its end.
    soundio::Stream stream(dir / "cut", 16000);
    while (!stream.next().empty()) {
    }
    EXPECT_TRUE(stream.shorter_than_header());
    EXPECT_EQ(stream.source_frames(), cut.frames);
    EXPECT_EQ(stream.warnings(), cut.warnings);
  }
}

// Bytes damaged in the middle: a FLAC decoder stops there, which reads as a cut; a Vorbis
// decoder skips to the next page it can read, and what follows comes early, which is said.
TEST(Read, DamageInsideAStreamIsSaid) {
  ScratchDir dir;
  write_sound(dir / "ref.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
              tone_in_noise(7 * 44100, 1, 44100));
  run("flac -s -o whole.flac ref.wav && oggenc -Q ref.wav -o whole.ogg", dir);
  struct Case {
    const char* name;
    const char* starts;  // the warning's beginning
    const char* ends;    // and its end
  };
  const Case cases[] = {
      {"flac", "the stream ends after ", " of the 7.000 s its header gives; read the "},
      {"ogg",
       "the stream is damaged: the decoder skipped data it could not read, so what follows comes early; read "
       "the ",
       " of the 7.000 s its header gives)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = read_file(dir / (std::string("whole.") + c.name));
    for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i)
      bytes[i] = static_cast<char>(bytes[i] * 7 + 13);
    write_file(dir / "damaged", bytes);
    const auto s = soundio::read_float(dir / "damaged");
    EXPECT_LT(s.frames, 7u * 44100);
    EXPECT_GT(s.frames, 2u * 44100);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].rfind(c.starts, 0), 0u) << s.warnings[0];
    EXPECT_NE(s.warnings[0].find(c.ends), std::string::npos) << s.warnings[0];
  }
}

// Samples that are not numbers are silence from the decoder on, counted and named: the
// resampler cannot spread them and the 16-bit conversion does not take them for clipping; the
// rest of the file is what it would be with zeros there.
TEST(Read, SamplesThatAreNotNumbersAreReadAsZeroWithAWarning) {
  struct Case {
    std::size_t nans, infinities;
    const char* warning;
  };
  const Case cases[] = {
      {100, 0, "100 of the 88200 samples are not a number (NaN); read as 0"},
      {0, 3, "3 of the 88200 samples are infinite; read as 0"},
      {100, 3, "100 of the 88200 samples are not a number (NaN) and 3 are infinite; read as 0"},
  };
  ScratchDir dir;
  const auto tone = sines(44100, 2, 44100, 300.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.warning);
    std::vector<float> x(tone.begin(), tone.end()), zeroed;
    for (float& v : x) v /= 32768.0f;
    zeroed = x;
    for (std::size_t k = 0; k < c.nans + c.infinities; ++k) {
      const std::size_t i = 1000 + 797 * k;  // both channels, spread over the second
      x[i] = k < c.nans ? NAN : (k % 2 ? -INFINITY : INFINITY);
      zeroed[i] = 0;
    }
    write_floats(dir / "odd.wav", 44100, 2, x);
    write_floats(dir / "zeroed.wav", 44100, 2, zeroed);

    const auto s = soundio::read_float(dir / "odd.wav");
    EXPECT_EQ(s.not_a_number, c.nans);
    EXPECT_EQ(s.infinite, c.infinities);
    EXPECT_EQ(s.warnings, std::vector<std::string>{c.warning});
    EXPECT_TRUE(s.samples == soundio::read_float(dir / "zeroed.wav").samples);
    const auto d = soundio::read_double(dir / "odd.wav");
    EXPECT_EQ(d.warnings, s.warnings);

    for (int channel : {-1, 1}) {
      SCOPED_TRACE(channel);
      const auto p = soundio::prepare(dir / "odd.wav", 16000, channel);
      EXPECT_EQ(p.pcm.clipped, 0u);
      EXPECT_EQ(p.pcm.not_a_number, 0u);
      EXPECT_EQ(p.not_a_number, c.nans);
      EXPECT_EQ(p.infinite, c.infinities);
      EXPECT_EQ(p.warnings, s.warnings);
      EXPECT_TRUE(p.pcm.samples == soundio::prepare(dir / "zeroed.wav", 16000, channel).pcm.samples);
    }
  }
}

// The channel index counts from zero and the default averages. In the second frame (1, 1, 0.5) the
// mean is 2.5 / 3, while channel 1 picks 0.5 and 1.0 from the two frames. An index equal to the
// channel count is refused.
TEST(Mono, AveragesOrPicksOneChannel) {
  soundio::Sound<float> s;
  s.rate = 8000;
  s.channels = 3;
  s.frames = 2;
  s.samples = {0.25f, 0.5f, -0.3f, 1.0f, 1.0f, 0.5f};
  // The expected sum is taken in double and narrowed once. double(-0.3f) is used because the
  // stored float is not exactly -0.3.
  EXPECT_EQ(soundio::mono(s), (std::vector<float>{static_cast<float>((0.25 + 0.5 + double(-0.3f)) / 3),
                                                  static_cast<float>(2.5 / 3)}));
  EXPECT_EQ(soundio::mono(s, 1), (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(soundio::mono(s, 2), (std::vector<float>{-0.3f, 0.5f}));
  EXPECT_THROW(soundio::mono(s, 3), std::invalid_argument);
}

// ---- 16-bit conversion --------------------------------------------------------------------

TEST(ToInt16, RoundsToNearestAndCountsClipping) {
  struct Case {
    double in;
    std::int16_t out;
    bool clipped;
  };
  const double q = 1.0 / 32768;
  const Case cases[] = {
      {0.0, 0, false},
      {q, 1, false},
      {0.5 * q, 1, false},
      {-0.5 * q, -1, false},
      {0.49 * q, 0, false},
      {-1.51 * q, -2, false},
      {32767 * q, 32767, false},
      {32767.4 * q, 32767, false},
      {32767.5 * q, 32767, true},
      {1.0, 32767, true},
      {-1.0, -32768, false},
      {-32768.5 * q, -32768, true},
      {3.0, 32767, true},
      {-1e30, -32768, true},
      {NAN, 0, true},
      {INFINITY, 32767, true},
  };
  std::vector<double> in;
  std::size_t clipped = 0;
  for (const Case& c : cases) {
    in.push_back(c.in);
    clipped += c.clipped;
  }
  auto got = soundio::to_int16(std::span<const double>(in));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(got.samples[i], cases[i].out) << "input " << in[i];
  EXPECT_EQ(got.clipped, clipped);
  EXPECT_EQ(got.not_a_number, 1u);
  // the float overload is the same conversion of the float values
  std::vector<float> narrow(in.begin(), in.end());
  std::vector<double> widened(narrow.begin(), narrow.end());
  auto from_float = soundio::to_int16(std::span<const float>(narrow));
  auto from_widened = soundio::to_int16(std::span<const double>(widened));
  EXPECT_EQ(from_float.samples, from_widened.samples);
  EXPECT_EQ(from_float.clipped, from_widened.clipped);
}

// The doubts of an input as a record carries them: the file's, then each rate's clipping.
TEST(Warnings, AreTheFilesThenEachRatesClipping) {
  const std::vector<std::string> file = {
      "a very low rate: at 4000/s the recording holds nothing above 2000 Hz",
      "3 of the 100000 samples are not a number (NaN); read as 0"};
  EXPECT_EQ(soundio::warnings(file, {{16000, 830}, {8000, 0}, {11025, 1}}),
            (std::vector<std::string>{file[0], file[1], "830 samples clipped to 16 bits at 16000/s",
                                      "1 samples clipped to 16 bits at 11025/s"}));
  EXPECT_TRUE(soundio::warnings({}, {{16000, 0}, {8000, 0}}).empty());
}

// ---- Resampling ---------------------------------------------------------------------------

// A sine keeps its frequency, level and timing; the output has the promised length.
TEST(Resample, SineKeepsFrequencyLevelAndTiming) {
  struct Case {
    double from, to, hz;
    int channels;
  };
  const Case cases[] = {
      {44100, 16000, 1000, 1}, {48000, 16000, 3000, 2}, {8000, 16000, 440, 1},
      {22050, 8000, 3000, 1},  {16000, 44100, 7000, 1}, {96000, 16000, 5000, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
    // The extra 7 frames make lengths that do not convert evenly: 22057 frames from 44100 to 16000
    // come to 8002.54, which must round to 8003.
    const std::size_t frames = static_cast<std::size_t>(c.from * 0.5) + 7;
    std::vector<double> x(frames * c.channels);
    for (std::size_t f = 0; f < frames; ++f)
      for (int ch = 0; ch < c.channels; ++ch)
        x[f * c.channels + ch] = 0.5 * std::sin(2 * std::numbers::pi * c.hz * f / c.from + ch);
    auto y = soundio::resample(std::span<const double>(x), c.from, c.to, c.channels);
    const std::size_t out_frames = soundio::resampled_frames(frames, c.from, c.to);
    // Length mismatches stop the test here, before the loops below index by out_frames.
    ASSERT_EQ(out_frames, static_cast<std::size_t>(std::llround(frames * c.to / c.from)));
    ASSERT_EQ(y.size(), out_frames * c.channels);
    for (int ch = 0; ch < c.channels; ++ch) {
      std::vector<double> one(out_frames);
      double worst = 0;
      for (std::size_t f = 0; f < out_frames; ++f) {
        one[f] = y[f * c.channels + ch];
        // away from the ends the output is the sine sampled at the new rate, in time
        if (f > out_frames / 10 && f < out_frames * 9 / 10)
          worst =
              std::max(worst, std::abs(one[f] - 0.5 * std::sin(2 * std::numbers::pi * c.hz * f / c.to + ch)));
      }
      EXPECT_LT(worst, 5e-4) << "channel " << ch;  // -60 dB: the pass band ends near 0.9 x Nyquist
      Tone t = measure_tone(one, c.to, c.hz);
      EXPECT_NEAR(t.hz, c.hz, 0.02);
      // A hundredth of a decibel is roughly 0.1 percent of the amplitude.
      EXPECT_NEAR(20 * std::log10(t.amplitude / 0.5), 0.0, 0.01);
      // the flush delivers the end too: the last frames are not left silent
      EXPECT_GT(std::abs(one[out_frames - 1]) + std::abs(one[out_frames - 2]), 1e-3);
    }
  }
}

// What lies above the new Nyquist frequency is removed, not folded down.
TEST(Resample, NoAliasing) {
  const double from = 48000, to = 16000;
  std::vector<float> x(48000);
  for (std::size_t i = 0; i < x.size(); ++i)
    x[i] = static_cast<float>(0.9 * std::sin(2 * std::numbers::pi * 11000 * i / from));
  auto y = soundio::resample(std::span<const float>(x), from, to);
  // 11 kHz would fold to 5 kHz
  Tone t = measure_tone(y, to, 5000);
  // -90 dB below 0.9 is an amplitude of about 0.00003.
  EXPECT_LT(20 * std::log10(t.amplitude / 0.9), -90.0);
}

// The same input gives the same bits, in any thread, any number of times.
TEST(Resample, DeterministicAcrossRunsAndThreads) {
  // One second of interleaved stereo. The noise is drawn as a single channel of twice the length,
  // since only the values matter here.
  std::vector<float> x(44100 * 2);
  auto noise = pattern(x.size(), 1);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = noise[i] / 32768.0f;
  const auto first = soundio::resample(std::span<const float>(x), 44100, 16000, 2);
  // Sized before the threads start, so the element each thread writes through its reference stays
  // where it is.
  std::vector<std::vector<float>> results(4);
  std::vector<std::thread> threads;
  for (auto& r : results)
    threads.emplace_back([&] { r = soundio::resample(std::span<const float>(x), 44100, 16000, 2); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r == first);
}

// Zero, negative and NaN rates are refused, as are zero channels and 10 samples that do not divide
// into 3 channels. Equal rates must return the input unchanged, and empty input gives empty
// output, not an error.
TEST(Resample, RefusesBadArguments) {
  std::vector<float> x(10);
  EXPECT_THROW(soundio::resample(std::span<const float>(x), 0, 16000), std::invalid_argument);
  EXPECT_THROW(soundio::resample(std::span<const float>(x), 16000, -1), std::invalid_argument);
  EXPECT_THROW(soundio::resample(std::span<const float>(x), NAN, 16000), std::invalid_argument);
  EXPECT_THROW(soundio::resample(std::span<const float>(x), 44100, 16000, 3), std::invalid_argument);
  EXPECT_THROW(soundio::resample(std::span<const float>(x), 44100, 16000, 0), std::invalid_argument);
  EXPECT_EQ(soundio::resample(std::span<const float>(x), 16000, 16000), x);
  EXPECT_TRUE(soundio::resample(std::span<const float>(), 44100, 16000).empty());
}

// ---- The whole way ------------------------------------------------------------------------

TEST(Prepare, StereoFileToMono16kSamples) {
  ScratchDir dir;
  // The left channel carries 500 Hz and the right 1000 Hz, so the level of each tone tells how
  // much of each channel reached the output.
  auto samples = sines(44100, 2, 44100, 500.0);
  write_sound(dir / "s.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 2, samples);
  auto p = soundio::prepare(dir / "s.wav", 16000);
  EXPECT_EQ(p.source_rate, 44100);
  EXPECT_EQ(p.source_channels, 2);
  EXPECT_EQ(p.source_frames, 44100u);
  ASSERT_EQ(p.pcm.samples.size(), 16000u);
  EXPECT_EQ(p.pcm.clipped, 0u);
  // both tones at half level, averaged: a quarter each
  std::vector<double> x(p.pcm.samples.begin(), p.pcm.samples.end());
  EXPECT_NEAR(measure_tone(x, 16000, 500).amplitude, 0.25 * 32768, 20);
  EXPECT_NEAR(measure_tone(x, 16000, 1000).amplitude, 0.25 * 32768, 20);
  // Channel 0 is the left one alone: its tone returns to half level, 16384, and the right
  // channel's tone must all but vanish.
  auto left = soundio::prepare(dir / "s.wav", 16000, 0);
  std::vector<double> l(left.pcm.samples.begin(), left.pcm.samples.end());
  EXPECT_NEAR(measure_tone(l, 16000, 500).amplitude, 0.5 * 32768, 20);
  EXPECT_LT(measure_tone(l, 16000, 1000).amplitude, 2);
  // A channel the file lacks is a caller's mistake and throws invalid_argument; a file that cannot
  // be read throws Error.
  EXPECT_THROW(soundio::prepare(dir / "s.wav", 16000, 2), std::invalid_argument);
  EXPECT_THROW(soundio::prepare(dir / "none.wav", 16000), Error);
}

}  // namespace

// ---- Streams ------------------------------------------------------------------------------

namespace {

template <class Sample>
bool same_bits(std::span<const Sample> a, std::span<const Sample> b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(Sample)) == 0);
}

}  // namespace

// Fed in blocks of any size, the resampler gives the bits libsoxr gives for the whole signal in
// one call, and so does resample(): lengths on both sides of its own blocks, rates up and down,
// one to three channels.
TEST(Resampler, BlocksGiveTheWholeSignalsBits) {
  struct Case {
    double from, to;
    int channels;
  };
  const Case cases[] = {{44100, 16000, 2}, {48000, 16000, 1}, {8000, 16000, 1},
                        {22050, 8000, 3},  {16000, 44100, 1}, {11025, 16000, 2}};
  const std::size_t lengths[] = {1, 2, 17, 1000, 65535, 65536, 65537, 140001};
  const std::size_t blocks[] = {1, 7, 160, 4096, 65536, 0};  // 0: random sizes
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    for (std::size_t frames : lengths) {
      SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + ", " +
                   std::to_string(c.channels) + " channels, " + std::to_string(frames) + " frames");
      std::vector<float> x(frames * c.channels);
      const auto noise = pattern(x.size() + 1, 1);  // at least the two it sets
      for (std::size_t i = 0; i < x.size(); ++i) x[i] = noise[i] / 65536.0f;
      const std::vector<float> whole = soxr_whole(x, c.from, c.to, c.channels);
      EXPECT_TRUE(
          same_bits<float>(soundio::resample(std::span<const float>(x), c.from, c.to, c.channels), whole));
      for (std::size_t block : blocks) {
        if (block == 1 && frames > 70000) continue;
        SCOPED_TRACE(block);
        soundio::Resampler<float> r(c.from, c.to, c.channels);
        std::vector<float> got;
        for (std::size_t at = 0; at < frames;) {
          const std::size_t n = std::min(
              block ? block : std::uniform_int_distribution<std::size_t>(1, 30000)(rng), frames - at);
          std::span<const float> y =
              r.process(std::span<const float>(x).subspan(at * c.channels, n * c.channels));
          got.insert(got.end(), y.begin(), y.end());
          at += n;
        }
        std::span<const float> y = r.finish();
        got.insert(got.end(), y.begin(), y.end());
        EXPECT_EQ(r.frames_in(), frames);
        EXPECT_EQ(r.frames_out(), whole.size() / c.channels);
        EXPECT_TRUE(same_bits<float>(got, whole));
      }
    }
  }
  // Doubles as well.
  std::vector<double> x(30001);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = std::sin(0.01 * i * i);
  soundio::Resampler<double> r(44100, 16000);
  std::vector<double> got;
  for (std::size_t at = 0; at < x.size(); at += 999) {
    std::span<const double> y =
        r.process(std::span<const double>(x).subspan(at, std::min<std::size_t>(999, x.size() - at)));
    got.insert(got.end(), y.begin(), y.end());
  }
  std::span<const double> y = r.finish();
  got.insert(got.end(), y.begin(), y.end());
  EXPECT_TRUE(same_bits<double>(got, soxr_whole(x, 44100, 16000, 1)));
  EXPECT_THROW(r.process(std::span<const double>(x)), std::logic_error);
}

// A file as a stream of 16-bit blocks: together they are what the whole file gives through the
// decoded samples, one channel, libsoxr in one call and the 16-bit conversion, for lengths on both
// sides of the decoder's blocks; no block is more than one decoder block makes, and the stream
// knows what the file is.
TEST(Stream, BlocksAreTheWholeFilesSamples) {
  struct Case {
    const char* name;
    int format;
    long rate;
    int channels, channel;
    std::size_t frames;
  };
  const int wav = SF_FORMAT_WAV | SF_FORMAT_PCM_16, flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_16;
  const Case cases[] = {
      {"a.wav", wav, 44100, 2, -1, 65535},   {"b.wav", wav, 44100, 2, 1, 65536},
      {"c.flac", flac, 44100, 2, -1, 65537}, {"d.wav", wav, 48000, 1, -1, 200001},
      {"e.wav", wav, 16000, 1, 0, 131073},   {"f.flac", flac, 8000, 3, -1, 70000},
      {"g.wav", wav, 22050, 6, 5, 1},        {"h.wav", wav, 96000, 2, 0, 131072},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_sound(dir / c.name, c.format, c.rate, c.channels, pattern(c.frames, c.channels));
    for (long rate : {16000L, 8000L}) {
      SCOPED_TRACE(rate);
      const soundio::Sound<float> sound = soundio::read_float(dir / c.name);
      const std::vector<float> one = soundio::mono(sound, c.channel);
      const std::vector<float> at_rate =
          rate == c.rate ? one : soxr_whole(one, static_cast<double>(c.rate), static_cast<double>(rate), 1);
      const soundio::Int16 whole = soundio::to_int16(std::span<const float>(at_rate));

      soundio::Stream s(dir / c.name, rate, c.channel);
      EXPECT_EQ(s.rate(), rate);
      EXPECT_EQ(s.source_rate(), c.rate);
      EXPECT_EQ(s.source_channels(), c.channels);
      EXPECT_EQ(s.announced_frames(), c.frames);
      EXPECT_EQ(s.format(), sound.format);
      std::vector<std::int16_t> got;
      const std::size_t most = soundio::block_frames * rate / c.rate + 1024;
      for (std::span<const std::int16_t> b; !(b = s.next()).empty();) {
        EXPECT_LE(b.size(), most);
        got.insert(got.end(), b.begin(), b.end());
      }
      EXPECT_TRUE(s.over());
      EXPECT_TRUE(s.next().empty());
      EXPECT_EQ(s.source_frames(), c.frames);
      EXPECT_EQ(s.samples(), got.size());
      EXPECT_FALSE(s.shorter_than_header());
      EXPECT_TRUE(s.warnings().empty());
      EXPECT_TRUE(got == whole.samples);
      EXPECT_EQ(s.clipping().clipped, whole.clipped);
      const soundio::Prepared p = soundio::prepare(dir / c.name, rate, c.channel);
      EXPECT_TRUE(p.pcm.samples == whole.samples);
      EXPECT_EQ(p.source_frames, c.frames);
    }
  }
}

// A FLAC decoded by several threads is decoded by one: the same blocks, block for block, the
// same counts and warnings, and the same failure; over stretches that end inside the file or
// with it, a file too short to share, one cut or damaged inside the stretches, and formats read
// on one thread whatever is asked.
TEST(Decoder, ThreadsGiveOneThreadsBlocks) {
  struct Case {
    const char* name;
    int format;
    long rate;
    int channels;
    std::size_t frames;
    const char* change;  // "cut": its first half; "damaged": bytes garbled in the middle
  };
  const std::size_t stretch = soundio::decoder_segment_frames;
  const int flac16 = SF_FORMAT_FLAC | SF_FORMAT_PCM_16, flac24 = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
  const Case cases[] = {
      {"over the stretches.flac", flac16, 8000, 1, 5 * stretch + 12345, ""},
      {"stretches to the end.flac", flac24, 44100, 2, 4 * stretch, ""},
      {"too short to share.flac", flac16, 8000, 1, 3 * stretch - 1, ""},
      {"cut.flac", flac16, 8000, 2, 6 * stretch + 7, "cut"},
      {"damaged.flac", flac16, 8000, 1, 6 * stretch, "damaged"},
      {"pcm.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 2, 4 * stretch + 1, ""},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    const bool damaged = std::string(c.change) == "damaged";
    if (damaged) {
      // As the flac encoder writes it (with its seek table), a tone in noise.
      write_sound(dir / "ref.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, c.rate, c.channels,
                  tone_in_noise(c.frames, c.channels, c.rate));
      run("flac -s -f -o " + testkit::quote(c.name) + " ref.wav", dir);
    } else {
      write_sound(path, c.format, c.rate, c.channels, sines(c.frames, c.channels, c.rate, 441));
    }
    std::string bytes = read_file(path);
    if (std::string(c.change) == "cut") write_file(path, bytes.substr(0, bytes.size() / 2));
    if (damaged) {
      for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 300; ++i)
        bytes[i] = static_cast<char>(bytes[i] * 7 + 13);
      write_file(path, bytes);
    }
    struct Read {
      std::vector<std::vector<float>> blocks;
      std::size_t frames = 0;
      std::vector<std::string> warnings;
      bool shorter = false;
      std::string failure;
    };
    auto read = [&](int threads) {
      Read r;
      soundio::Decoder<float> d(path, threads);
      try {
        for (std::span<const float> b; !(b = d.next()).empty();) r.blocks.emplace_back(b.begin(), b.end());
      } catch (const Error& e) {
        r.failure = e.what();
      }
      r.frames = d.frames();
      r.warnings = d.warnings();
      r.shorter = d.shorter_than_header();
      return r;
    };
    const Read one = read(1);
    for (int threads : {2, 4}) {
      SCOPED_TRACE(threads);
      const Read many = read(threads);
      ASSERT_EQ(many.blocks.size(), one.blocks.size());
      for (std::size_t k = 0; k < one.blocks.size(); ++k)
        ASSERT_TRUE(many.blocks[k] == one.blocks[k]) << "block " << k;
      EXPECT_EQ(many.frames, one.frames);
      EXPECT_EQ(many.warnings, one.warnings);
      EXPECT_EQ(many.shorter, one.shorter);
      EXPECT_EQ(many.failure, one.failure);
    }
    // The changed files are read as far as they go, and say so.
    if (*c.change) {
      EXPECT_LT(one.frames, c.frames);
      EXPECT_EQ(one.warnings.size(), 1u);
    } else {
      EXPECT_EQ(one.frames, c.frames);
      EXPECT_TRUE(one.warnings.empty());
    }
  }
}

// A file put in place of the one being read, under its name, is not read by the threads: every
// block is the first file's, as one thread reading its handle gives them.
TEST(Decoder, ThreadsReadTheFileOpenedNotOneInItsPlace) {
  ScratchDir dir;
  const std::size_t frames = 6 * soundio::decoder_segment_frames;
  write_sound(dir / "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, sines(frames, 1, 8000, 300));
  write_sound(dir / "b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, sines(frames, 1, 8000, 500));
  const soundio::Sound<float> a = soundio::read_float(dir / "a.flac");
  for (int round = 0; round < 3; ++round) {
    fs::copy_file(dir / "a.flac", dir / "x.flac", fs::copy_options::overwrite_existing);
    soundio::Decoder<float> d(dir / "x.flac", 3);
    fs::copy_file(dir / "b.flac", dir / "y.flac", fs::copy_options::overwrite_existing);
    fs::rename(dir / "y.flac", dir / "x.flac");
    std::vector<float> got;
    for (std::span<const float> b; !(b = d.next()).empty();) got.insert(got.end(), b.begin(), b.end());
    EXPECT_TRUE(got == a.samples) << "round " << round;
    EXPECT_TRUE(d.warnings().empty());
  }
}

// Decoders on several threads, abandoned part way through or never read, stop their threads.
TEST(Decoder, ThreadsAbandonedEndCleanly) {
  ScratchDir dir;
  const std::size_t frames = 8 * soundio::decoder_segment_frames;
  write_sound(dir / "a.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 8000, 1, sines(frames, 1, 8000, 300));
  for (int blocks : {0, 1, 5}) {
    soundio::Decoder<float> d(dir / "a.flac", 3);
    for (int k = 0; k < blocks; ++k) EXPECT_EQ(d.next().size(), soundio::block_frames);
    EXPECT_EQ(d.frames(), static_cast<std::size_t>(blocks) * soundio::block_frames);
  }
}

// Clipped and not-a-number samples are counted as they pass, apart (the file's NaN by the
// decoder, which reads them as 0); a stream shorter than its header says is told; one that
// decodes to nothing fails at its end and stays failed; a missing channel is refused before
// anything is decoded.
TEST(Stream, CountsShortfallsAndFailures) {
  ScratchDir dir;
  std::vector<float> x(100000, 0.25f);
  for (std::size_t i : {10, 70000, 99999}) x[i] = NAN;
  for (std::size_t i : {5, 6, 65536, 65537, 80000}) x[i] = i % 2 ? 1.5f : -2.0f;
  write_floats(dir / "odd.wav", 16000, 1, x);
  soundio::Stream odd(dir / "odd.wav", 16000);
  std::size_t n = 0;
  for (std::span<const std::int16_t> b; !(b = odd.next()).empty();) n += b.size();
  EXPECT_EQ(n, 100000u);
  EXPECT_EQ(odd.clipping().clipped, 5u);
  EXPECT_EQ(odd.clipping().not_a_number, 0u);
  EXPECT_EQ(odd.not_a_number(), 3u);
  EXPECT_EQ(odd.infinite(), 0u);
  EXPECT_EQ(odd.warnings(),
            std::vector<std::string>{"3 of the 100000 samples are not a number (NaN); read as 0"});
  // An array converted whole has no decoder before it: its NaN are the conversion's to count.
  const soundio::Int16 whole = soundio::to_int16(std::span<const float>(x));
  EXPECT_EQ(whole.clipped, 8u);
  EXPECT_EQ(whole.not_a_number, 3u);

  write_sound(dir / "full.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 16000, 2, pattern(100000, 2));
  const std::string bytes = read_file(dir / "full.wav");
  write_file(dir / "cut.wav", bytes.substr(0, bytes.size() - 30000 * 4));
  soundio::Stream cut(dir / "cut.wav", 8000);
  while (!cut.next().empty()) {
  }
  EXPECT_EQ(cut.source_frames(), 70000u);
  EXPECT_TRUE(cut.shorter_than_header());
  EXPECT_EQ(cut.warnings(),
            std::vector<std::string>{"the stream ends after 4.375 s of the 6.250 s its header "
                                     "gives; read the 70000 frames it holds"});

  // A FLAC cut in half, over many decoder blocks: the half, said.
  write_sound(dir / "long.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 2, pattern(300000, 2));
  const std::string flac = read_file(dir / "long.flac");
  write_file(dir / "short.flac", flac.substr(0, flac.size() / 2));
  soundio::Stream half(dir / "short.flac", 16000);
  while (!half.next().empty()) {
  }
  EXPECT_TRUE(half.over());
  EXPECT_TRUE(half.shorter_than_header());
  EXPECT_GT(half.source_frames(), 100000u);
  EXPECT_LT(half.source_frames(), 200000u);
  ASSERT_EQ(half.warnings().size(), 1u);
  EXPECT_EQ(half.warnings()[0].rfind("the stream ends after ", 0), 0u) << half.warnings()[0];
  EXPECT_EQ(half.samples(), soundio::prepare(dir / "short.flac", 16000).pcm.samples.size());

  // An Ogg stream cut inside its first page of audio: nothing to read.
  write_sound(dir / "long.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 2, pattern(300000, 2));
  const std::string ogg = read_file(dir / "long.ogg");
  write_file(dir / "none.ogg", ogg.substr(0, first_audio_page(ogg) + 100));
  soundio::Stream damaged(dir / "none.ogg", 16000);
  try {
    while (!damaged.next().empty()) {
    }
    ADD_FAILURE() << "a stream with no frames ended as if whole";
  } catch (const Error& e) {
    EXPECT_EQ(e.reason(), "damaged: the stream ends before its first frame");
  }
  EXPECT_THROW(damaged.next(), Error);
  EXPECT_FALSE(damaged.over());

  EXPECT_THROW(soundio::Stream(dir / "full.wav", 16000, 2), std::invalid_argument);
  EXPECT_THROW(soundio::Stream(dir / "full.wav", 0), std::invalid_argument);
  EXPECT_THROW(soundio::Stream(dir / "none.wav", 16000), Error);
}
