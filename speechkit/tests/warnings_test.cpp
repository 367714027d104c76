// Every doubt about an input, as NAME.json records it: clipping, samples that are not numbers, a
// stream that ends before its end, a very low rate; and a rate no recording has, refused.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>

#include "speechkit/tests/corpus.h"

using namespace speechkit_test;
using nlohmann::json;

namespace {

// A WAV as its header says: 16-bit (format 1) or 32-bit float (format 3), one channel.
std::string wav(std::uint32_t rate, unsigned format, const std::vector<float>& x) {
  const unsigned width = format == 3 ? 4 : 2;
  testkit::Bytes data;
  for (float v : x) {
    if (format == 3) {
      std::uint32_t bits;
      std::memcpy(&bits, &v, 4);
      data.le32(bits);
    } else {
      data.le16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32767))));
    }
  }
  testkit::Bytes b;
  b.str("RIFF").le32(static_cast<std::uint32_t>(36 + data.size())).str("WAVE");
  b.str("fmt ").le32(16).le16(format).le16(1).le32(rate).le32(rate * width).le16(width).le16(width * 8);
  b.str("data").le32(static_cast<std::uint32_t>(data.size()));
  return (b + data).string();
}

std::vector<float> tone(std::size_t n, double rate, double level) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i)
    x[i] = static_cast<float>(level * std::sin(2 * std::numbers::pi * 200 * static_cast<double>(i) / rate));
  return x;
}

void must(const std::string& line, const std::string& dir) {
  RunResult r = shell(line, dir);
  ASSERT_EQ(r.status, 0) << line << "\n" << r.out;
}

}  // namespace

TEST(SpeechkitWarnings, EveryDoubtIsInTheRecordAndARateNoRecordingHasIsRefused) {
  ScratchDir dir("speechkit_warnings");
  const std::string in = dir / "in";
  // 100 samples beyond full scale, in two runs, so that they clip at 8000/s as well; exactly
  // 100 at 16000/s, the model's rate, where nothing is resampled.
  std::vector<float> loud = tone(16000, 16000, 0.25);
  for (std::size_t i = 0; i < 50; ++i) loud[2000 + i] = loud[9000 + i] = 1.5f;
  write_file(in + "/loud.wav", wav(16000, 3, loud));
  std::vector<float> odd = tone(16000, 16000, 0.25);
  for (std::size_t i = 0; i < 100; ++i) odd[1000 + 150 * i] = NAN;
  write_file(in + "/nan.wav", wav(16000, 3, odd));
  write_file(in + "/low.wav", wav(4000, 1, tone(8000, 4000, 0.5)));
  // 200 frames at 1/s would be 3.2 million samples at 16000/s.
  write_file(in + "/1hz.wav", wav(1, 1, tone(200, 1000, 0.5)));
  // Seven seconds of a tone in noise (so that the encoders spread their bytes evenly), cut at
  // three sevenths of their bytes.
  std::vector<float> noisy = tone(7 * 44100, 44100, 0.4);
  const std::vector<unsigned char> noise = testkit::pattern(noisy.size());
  for (std::size_t i = 0; i < noisy.size(); ++i) noisy[i] += (noise[i] - 128) / 1024.0f;
  write_file(dir / "ref.wav", wav(44100, 1, noisy));
  must("oggenc -Q ref.wav -o full.ogg && lame --quiet ref.wav full.mp3", dir.path());
  for (const auto& [full, cut] : {std::pair{"full.ogg", "vorbis.ogg"}, std::pair{"full.mp3", "layer3.mp3"}}) {
    const std::string bytes = read_file(dir / full);
    write_file(in + "/" + cut, bytes.substr(0, bytes.size() * 3 / 7));
  }

  const std::string out = dir / "out";
  RunResult r = shell(speechkit_exe() + " analyse " + quote(in) + " -o " + quote(out));
  EXPECT_EQ(r.status, 1) << r.out;  // the 1/s file
  EXPECT_NE(r.out.find("1hz.wav: damaged: the header gives a rate of 1/s; no recording is made below 1000/s"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(out + "/1hz.json"));

  auto record = [&](const std::string& name) {
    const std::string text = read_file(out + "/" + name + ".json");
    if (text.empty()) ADD_FAILURE() << "no " << name << ".json:\n" << r.out;
    return text.empty() ? json::object() : json::parse(text);
  };
  const json l = record("loud");
  ASSERT_EQ(l["warnings"].size(), 2u) << l["warnings"];
  EXPECT_EQ(l["warnings"][0], "100 samples clipped to 16 bits at 16000/s");
  EXPECT_EQ(l["warnings"][1].get<std::string>().find(" samples clipped to 16 bits at 8000/s"),
            std::to_string(l["pitch"]["samples_clipped"].get<std::size_t>()).size());
  EXPECT_EQ(l["model"]["samples_clipped"], 100);

  // Not numbers, not clipping: silence where they were, nothing spread around them.
  const json n = record("nan");
  EXPECT_EQ(n["warnings"], json::array({"100 of the 16000 samples are not a number (NaN); read as 0"}));
  EXPECT_EQ(n["model"]["samples_clipped"], 0);
  EXPECT_EQ(n["pitch"]["samples_clipped"], 0);

  EXPECT_EQ(record("low")["warnings"],
            json::array({"a very low rate: at 4000/s the recording holds nothing above 2000 Hz"}));

  for (const auto& [name, says] : {std::pair{"vorbis", " without its end-of-stream mark; read the "},
                                   std::pair{"layer3", " of the 7.000 s its header gives; read the "}}) {
    SCOPED_TRACE(name);
    const json c = record(name);
    ASSERT_EQ(c["warnings"].size(), 1u) << c["warnings"];
    const std::string w = c["warnings"][0];
    EXPECT_EQ(w.rfind("the stream ends after ", 0), 0u) << w;
    EXPECT_NE(w.find(says), std::string::npos) << w;
    EXPECT_GT(c["input"]["duration_s"].get<double>(), 2.0);
    EXPECT_LT(c["input"]["duration_s"].get<double>(), 3.1);
  }
}
