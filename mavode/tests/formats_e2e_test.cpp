// Files of every format through the program with the wav: sink: the exact bytes the device
// receives, its rate and channels. Common files are written by sox from known samples; rare
// and damaged ones are built by hand. The expected stream follows the engine's rules from
// the samples and the settings each reader must find, not from another program's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mavode/tests/reader_fixture.h"
#include "testsupport/testkit.h"

namespace {

using test::Bytes;
using bytes_t = std::vector<unsigned char>;

const std::string kMavode = testkit::bin_path("mavode");

// The text is copied into unsigned bytes so that the shifts and comparisons in the parsers below
// work on values 0 to 255; a signed char such as 0x80 would be sign-extended and spoil the numbers
// put together from it.
bytes_t read_all(const std::string& path) {
  const std::string s = testkit::read_file(path);
  return bytes_t(s.begin(), s.end());
}

// A missing sox gives a non-zero status from the shell, which the tests turn into a skip and not a
// failure.
bool have_sox() { return testkit::shell("sox --version").status == 0; }

// ---- what the device received ----

struct Sink {
  // Set when a data chunk is found, even an empty one. It tells a device that was opened and got
  // no sound (present, no data) from a sink file that is missing or has no data chunk.
  bool present = false;
  unsigned channels = 0;
  std::uint32_t rate = 0;
  unsigned bits = 0;
  bytes_t data;
};

// Walks the chunks of the WAVE file left by the sink, starting after the 12 bytes of RIFF, size
// and WAVE. Chunks may come in any order and unknown ones are stepped over. A missing or cut-off
// file gives a Sink with its defaults, so callers check present before they trust the rest.
Sink read_sink(const std::string& path) {
  Sink s;
  const bytes_t f = read_all(path);
  if (f.size() < 12) return s;
  for (std::size_t at = 12; at + 8 <= f.size();) {
    const std::string id(f.begin() + at, f.begin() + at + 4);
    // The top byte is widened to 32 bits unsigned before the shift: as a plain int, a value of
    // 0x80 or more would be shifted into the sign bit.
    const std::uint32_t len =
        f[at + 4] | (f[at + 5] << 8) | (f[at + 6] << 16) | (std::uint32_t{f[at + 7]} << 24);
    const std::size_t body = at + 8;
    if (id == "fmt " && body + 16 <= f.size()) {
      s.channels = f[body + 2] | (f[body + 3] << 8);
      s.rate = f[body + 4] | (f[body + 5] << 8) | (f[body + 6] << 16) | (std::uint32_t{f[body + 7]} << 24);
      s.bits = f[body + 14] | (f[body + 15] << 8);
    } else if (id == "data") {
      s.present = true;
      // The length in the header may be larger than what the file holds, so the end is cut to the
      // file's size.
      const std::size_t end = std::min<std::size_t>(f.size(), body + len);
      s.data.assign(f.begin() + body, f.begin() + end);
    }
    // Chunks start at even offsets: a body of 5 bytes is followed by one pad byte that its length
    // does not count, so the walk moves on by 6.
    at = body + len + (len & 1);
  }
  return s;
}

struct Outcome {
  // Stays -1 until a run has finished, a value no normal exit gives.
  int status = -1;
  std::string out;  // standard output
  Sink sink;
};

// A runtime folder of this test program's own: copies of the program started by tests that
// run at the same time must not find each other and stop one another.
const std::string& runtime_dir() {
  // The static is set up on the first call, so the folder is made once and every run of this
  // process shares it.
  static const std::string dir = [] {
    const std::string d = test::scratch_dir() / "runtime";
    std::filesystem::create_directory(d);
    // The mode is replaced as a whole, so the folder ends up open to its owner alone whatever the
    // umask was; a runtime directory is required to be private to its user.
    std::filesystem::permissions(d, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    return d;
  }();
  return dir;
}

// How the file reaches the program: by its name, through a pipe on standard input
// (cat file | mavode /dev/stdin), or through a FIFO whose writer finishes before the
// program has read it all.
enum class Feed { kName, kPipe, kFifo };

// Runs the program once on the file and collects its status, its output and what the sink
// recorded. The paths are put in single quotes, but args goes in bare so that the shell splits it
// into separate options. device_flags is joined to the sink's file name, as in ",mono" or ",sync".
Outcome play(const std::string& file, const std::string& args = "", const std::string& device_flags = "",
             Feed feed = Feed::kName) {
  // Gives each run its own sink and FIFO name. A test that plays one file several times would
  // otherwise read back the result of an earlier run.
  static int serial = 0;
  const std::string base = test::scratch_dir() / ("run" + std::to_string(++serial));
  // A program stuck on its input is stopped (status 124).
  const std::string program = "XDG_RUNTIME_DIR='" + runtime_dir() + "' WAVE_OUT_DEVICE='wav:" + base +
                              ".wav" + device_flags + "' timeout 20 '" + kMavode + "' " + args + " ";
  std::string cmd;
  switch (feed) {
    // Standard input comes from /dev/null so that the program cannot wait on, or take input from,
    // the terminal the tests run in.
    case Feed::kName:
      cmd = program + "'" + file + "' </dev/null";
      break;
    // The status of a pipeline is that of its last command, so r.status is the program's and not
    // that of cat.
    case Feed::kPipe:
      cmd = "cat '" + file + "' | " + program + "/dev/stdin";
      break;
    // The writer must run in the background: opening a FIFO for writing blocks until a reader
    // opens it, so a cat in the foreground would wait for a program not yet started. The program
    // is the last command of the group, so its status is the one reported.
    case Feed::kFifo:
      cmd = "mkfifo '" + base + ".fifo' && { cat '" + file + "' >'" + base + ".fifo' & " + program + "'" +
            base + ".fifo' </dev/null; }";
      break;
  }
  Outcome r;
  const testkit::RunResult rc = testkit::run({"/bin/sh", "-c", cmd});
  r.status = rc.status;
  r.out = rc.out;
  // Read after the shell has returned, when the program has ended and the sink file is complete.
  r.sink = read_sink(base + ".wav");
  return r;
}

// ---- the engine's rules, from the samples ----

// The 16-bit µ-law expansion, from its definition.
int ulaw(unsigned char c) {
  // The code is stored inverted. After the inversion the low 4 bits are the step, the next 3 the
  // shift and the top bit the sign.
  const unsigned u = static_cast<unsigned char>(~c);
  // Worked values: 0xFF inverts to 0, giving 132 - 132 = 0. 0x80 inverts to 0x7F, giving (15 * 8 +
  // 132) << 7 = 32256 and the result 32124; 0x00 gives the same size with a minus sign.
  const int t = (static_cast<int>(u & 0x0F) * 8 + 132) << ((u & 0x70) >> 4);
  return (u & 0x80) ? 132 - t : t - 132;
}

// The settings a reader must find for a file, as far as they change the bytes sent to the device.
// The tests state them by hand for each case, and convert() and device_stream() turn them into the
// expected output.
struct Coding {
  int style = 0;                // 0 unsigned, 1 signed, 2 µ-law, 3 already decoded
  int size = 0;                 // 0, 1 MSB first, 2 LSB first
  bool mix = false;             // two channels on a mono device
  // Counted in bytes of the stream before conversion. Apart from the single-buffer cases it is
  // 4096 times the bytes per sample times the channels: 16384 for 16-bit stereo, also when that is
  // mixed down for a mono device.
  std::uint32_t buffer = 4096;  // 0: the file's length (one buffer for the whole sound)
  bool single = false;          // one buffer: a single fill
};

// One fill: at most `buffer` bytes of the stream, converted as fill_block does.
bytes_t convert(bytes_t w, const Coding& c) {
  // n is the count of bytes still valid in w. Each step below shrinks it while working in place,
  // which is possible because index i / 2 is never ahead of the bytes still to be read.
  std::size_t n = w.size();
  for (auto& b : w) {
    // Flipping the top bit moves signed samples to unsigned: -128 becomes 0 and 0 becomes 128. For
    // 16-bit samples both bytes are flipped, which does no harm because the low byte is dropped
    // below.
    if (c.style == 1) b ^= 0x80;
    // Keeps the high byte of the expanded value and moves it to unsigned. Code 0xFF gives 128,
    // 0x80 gives 125 + 128 = 253 and 0x00 gives -126 + 128 = 2.
    if (c.style == 2) b = static_cast<unsigned char>((ulaw(b) >> 8) ^ 0x80);
  }
  // A block that does not fill the buffer loses its last byte, unless it has just one. With a
  // buffer of 4096, a stream of 10001 bytes makes blocks of 4096, 4096 and 1809, and the last is
  // sent as 1808.
  if (1 < n && n < c.buffer) --n;
  // 16-bit samples are cut to their high byte, the first of the pair for MSB first and the second
  // for LSB first. A short block made odd above loses half a sample more: 3616 bytes become 3615
  // and then 1807 samples.
  if (c.size != 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) w[i / 2] = w[i + (c.size == 2 ? 1 : 0)];
    n /= 2;
  }
  // Comes after the cut to 8 bits, because it averages neighbouring samples and not neighbouring
  // bytes. The division rounds down, so 255 and 254 give 254, and a sample without a partner is
  // dropped.
  if (c.mix) {
    for (std::size_t i = 0; i + 1 < n; i += 2) w[i / 2] = static_cast<unsigned char>((w[i] + w[i + 1]) / 2);
    n /= 2;
  }
  w.resize(n);
  return w;
}

// The whole stream as the device receives it: buffers 0 and 1 first, then refills until
// one comes back empty.
bytes_t device_stream(const bytes_t& stream, const Coding& c) {
  bytes_t out;
  std::size_t at = 0;
  // Takes the next raw bytes, appends their converted form and returns the converted size. Since
  // that size decides when to stop, a last block of one byte in a 16-bit sound counts as empty.
  // c.buffer must not be 0 here, or each fill would take nothing and the result would be empty.
  auto fill = [&] {
    const std::size_t n = std::min<std::size_t>(c.buffer, stream.size() - at);
    bytes_t block = convert(bytes_t(stream.begin() + at, stream.begin() + at + n), c);
    at += n;
    out.insert(out.end(), block.begin(), block.end());
    return block.size();
  };
  fill();
  // With a single buffer whatever lies beyond the first fill is left out. Otherwise the second
  // fill is made whatever the first returned, and the refills go on only if the second brought
  // something.
  if (!c.single && fill() > 0) {
    while (fill() > 0) {
    }
  }
  return out;
}

// WAVE ADPCM to 8-bit unsigned, one block per call as the engine reads them.
bytes_t adpcm_decode(const bytes_t& data, unsigned block_align, unsigned channels, unsigned samples_per_block,
                     const std::vector<std::pair<int, int>>& coefs) {
  // How the step size changes after each code, in 256ths: 230 shrinks it to about nine tenths, 768
  // triples it. The index is the code's four bits, so entries 8 to 15 belong to the negative codes
  // -8 to -1.
  static const int adapt[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                768, 614, 512, 409, 307, 230, 230, 230};
  bytes_t out;
  auto s16 = [](const unsigned char* p) {
    return static_cast<int>(static_cast<std::int16_t>(p[0] | (p[1] << 8)));
  };
  // Keeps the high byte and moves it to unsigned: -32768 becomes 0, 0 becomes 128 and 32767
  // becomes 255.
  auto emit = [&](int s) { out.push_back(static_cast<unsigned char>((s >> 8) + 128)); };
  for (std::size_t at = 0; at < data.size(); at += block_align) {
    const std::size_t len = std::min<std::size_t>(block_align, data.size() - at);
    const unsigned char* b = data.data() + at;
    // Each channel has a 7-byte header: one byte for the coefficient pair and three 16-bit words.
    // A tail shorter than the headers ends the decoding, and so does a block_align of 0, which
    // would otherwise keep the loop in place for ever.
    const unsigned h = 7 * channels;
    if (len < h) break;
    // Room for two channels; callers must not ask for more.
    int c1[2], c2[2], delta[2], s1[2], s2[2];
    // The header fields are grouped by kind, not by channel. In stereo the pair indexes are at 0
    // and 1, the step sizes at 2 and 4, the newer samples at 6 and 8 and the older ones at 10 and
    // 12. An index outside the table makes at() throw.
    for (unsigned ch = 0; ch < channels; ++ch) {
      c1[ch] = coefs.at(b[ch]).first;
      c2[ch] = coefs.at(b[ch]).second;
      delta[ch] = s16(b + channels + 2 * ch);
      s1[ch] = s16(b + 3 * channels + 2 * ch);
      s2[ch] = s16(b + 5 * channels + 2 * ch);
    }
    // The two header samples are output too, the older one first. That is why the loop over the
    // codes starts at 2.
    for (unsigned ch = 0; ch < channels; ++ch) emit(s2[ch]);
    for (unsigned ch = 0; ch < channels; ++ch) emit(s1[ch]);
    std::size_t pos = h;
    bool high = true;
    int low = 0;
    // samples_per_block counts samples per channel. The half-byte state runs on across channels,
    // so in mono the two halves of a byte are successive samples, and in stereo they are the two
    // channels of one frame.
    for (unsigned n = 2; n < samples_per_block; ++n) {
      for (unsigned ch = 0; ch < channels; ++ch) {
        int code;
        if (high) {
          if (pos >= len) return out;  // the engine's blocks are whole but for the last
          // The signed byte makes the right shift extend the sign, so codes range from -8 to 7.
          // Byte 0x8F gives -8 for the high half, and the low half, moved up and back down, gives
          // -1.
          const int v = static_cast<std::int8_t>(b[pos++]);
          code = v >> 4;
          low = static_cast<std::int8_t>(static_cast<unsigned char>(v << 4)) >> 4;
        } else {
          code = low;
        }
        high = !high;
        // The sample is built with the step size from before the update, so it is saved first.
        // With a step of 16 and code 7 the sample is 112 plus the prediction, while the next step
        // becomes 614 * 16 >> 8 = 38.
        const int d = delta[ch];
        delta[ch] = static_cast<std::int16_t>((adapt[code & 15] * d) >> 8);
        // Without this floor a small step would shrink to 0 and the channel could no longer follow
        // the sound.
        if (delta[ch] < 16) delta[ch] = 16;
        // The coefficients are in 256ths. The pair 512, -256 carries on a straight line: after 90
        // and 100 it predicts (51200 - 23040) >> 8 = 110.
        const int prediction = (s1[ch] * c1[ch] + s2[ch] * c2[ch]) >> 8;
        int s = code * d + prediction;
        s = s < -32768 ? -32768 : s > 32767 ? 32767 : s;
        emit(s);
        // The older sample is replaced before the newer one is overwritten. The history holds the
        // clamped 16-bit value, not the 8-bit one that was output, so that rounding does not build
        // up.
        s2[ch] = s1[ch];
        s1[ch] = s;
      }
    }
  }
  return out;
}

// ---- the sample data fed to sox ----

// Pseudo-random bytes: no run repeats, so the samples are found in the file unambiguously.
bytes_t noise(std::size_t n, unsigned seed, unsigned avoid = 0x100) {
  // The same seed gives the same bytes on each run, so a failure can be repeated. The default of
  // avoid is 0x100, which no byte can equal, so by default nothing is rejected.
  bytes_t b(n);
  std::uint32_t x = seed;
  for (auto& v : b) {
    do {
      x = x * 1664525u + 1013904223u;
      // The top byte is used because the low bits of such a generator repeat after short periods.
      v = static_cast<unsigned char>(x >> 24);
    } while (v == avoid);
  }
  return b;
}

// A smooth two-channel signal as signed 16-bit little-endian, for ADPCM to follow.
bytes_t chord(std::size_t frames, unsigned channels) {
  Bytes b;
  for (std::size_t i = 0; i < frames; ++i) {
    for (unsigned c = 0; c < channels; ++c) {
      // The two sines add up to at most 12000, well inside 16 bits. The first runs twice as fast
      // in the second channel, so swapped or mixed-up channels would show.
      const double v =
          9000 * std::sin(0.031 * (c + 1) * static_cast<double>(i)) + 3000 * std::sin(0.0027 * i);
      // The mask turns a negative value into its 16-bit two's complement form.
      b.le16(static_cast<unsigned>(static_cast<int>(v)) & 0xFFFF);
    }
  }
  return b.data();
}

// Gives the big-endian form that AIFF and AU files store, from the little-endian samples fed to
// sox. An odd last byte stays where it is.
bytes_t swap16(bytes_t b) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
  return b;
}

// Returns the offset of the first match, or nothing if the bytes do not occur.
std::optional<std::size_t> find(const bytes_t& hay, const bytes_t& needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end());
  if (it == hay.end()) return std::nullopt;
  return static_cast<std::size_t>(it - hay.begin());
}

struct SoxCase {
  const char* name;
  const char* raw_in;    // sox options describing the raw samples
  const char* out_opts;  // sox options of the written file
  const char* ext;
  bytes_t samples;     // as they must appear in the file (after byte order)
  bytes_t raw;         // as fed to sox
  bool bounded;        // the data chunk's length bounds playback (WAVE); else to the end
  std::string args;    // command line options
  std::string device;  // sink flags
  std::uint32_t rate;
  unsigned channels;  // of the opened device
  Coding coding;
};

// The cases also fix which side wins when options and header disagree: -s applies to an 8-bit
// WAVE, while -u leaves a 16-bit one signed; -r replaces the rate of a WAVE but not that of an
// AIFF. The VOC rate is 10989 and not 11025 because the format stores a whole-number divisor:
// 1000000 / 91 = 10989.
std::vector<SoxCase> sox_cases() {
  // An odd length, so that the last block is 1809 bytes and the rule for short blocks shows.
  const bytes_t u8 = noise(10001, 1);
  // More than one buffer of 16384 bytes, so that even 16-bit stereo needs a second fill, which is
  // a short one.
  const bytes_t s16 = noise(20000, 2);
  const bytes_t s8 = noise(10000, 3);       // whole stereo frames
  const bytes_t mu = noise(9000, 4, 0x7F);  // 0x7F and 0xFF are both zero: keep one
  return {
      {"wave_u8_mono",
       "-r 8000 -e unsigned -b 8 -c 1",
       "-e unsigned -b 8",
       "wav",
       u8,
       u8,
       true,
       "",
       "",
       8000,
       1,
       {0, 0, false, 4096}},
      {"wave_u8_as_signed",
       "-r 8000 -e unsigned -b 8 -c 1",
       "-e unsigned -b 8",
       "wav",
       u8,
       u8,
       true,
       "-s",
       "",
       8000,
       1,
       {1, 0, false, 4096}},
      {"wave_s16_stereo",
       "-r 44100 -e signed -b 16 -c 2",
       "",
       "wav",
       s16,
       s16,
       true,
       "-u",
       "",
       44100,
       2,
       {1, 2, false, 16384}},
      {"wave_s16_stereo_mono_device",
       "-r 44100 -e signed -b 16 -c 2",
       "",
       "wav",
       s16,
       s16,
       true,
       "",
       ",mono",
       44100,
       1,
       {1, 2, true, 16384}},
      {"wave_s16_rate_option",
       "-r 44100 -e signed -b 16 -c 1",
       "",
       "wav",
       s16,
       s16,
       true,
       "-r 22050",
       "",
       22050,
       1,
       {1, 2, false, 8192}},
      {"aiff_s16_stereo",
       "-r 44100 -e signed -b 16 -c 2",
       "",
       "aiff",
       swap16(s16),
       s16,
       false,
       "-r 22050",
       "",
       44100,
       2,
       {1, 1, false, 16384}},
      {"aiff_s16_stereo_mono_device",
       "-r 22050 -e signed -b 16 -c 2",
       "",
       "aiff",
       swap16(s16),
       s16,
       false,
       "",
       ",mono",
       22050,
       1,
       {1, 1, true, 16384}},
      {"8svx_s8",
       "-r 8363 -e signed -b 8 -c 1",
       "",
       "8svx",
       s8,
       s8,
       false,
       "",
       "",
       8363,
       1,
       {1, 0, false, 4096}},
      {"au_ulaw",
       "-r 8000 -e mu-law -b 8 -c 1",
       "",
       "au",
       mu,
       mu,
       false,
       "",
       "",
       8000,
       1,
       {2, 0, false, 4096}},
      {"au_s8_stereo",
       "-r 11025 -e signed -b 8 -c 2",
       "",
       "au",
       s8,
       s8,
       false,
       "",
       ",mono",
       11025,
       1,
       {1, 0, true, 8192}},
      {"au_s16",
       "-r 16000 -e signed -b 16 -c 1",
       "",
       "au",
       swap16(s16),
       s16,
       false,
       "",
       "",
       16000,
       1,
       {1, 1, false, 8192}},
      {"voc_u8",
       "-r 11025 -e unsigned -b 8 -c 1",
       "",
       "voc",
       u8,
       u8,
       false,
       "",
       "",
       10989,
       1,
       {0, 0, false, 4096}},
      // a device that only plays whole sounds: one buffer of the file's length, mixed to mono
      {"wave_s16_stereo_single_buffer",
       "-r 44100 -e signed -b 16 -c 2",
       "",
       "wav",
       s16,
       s16,
       true,
       "",
       ",sync",
       44100,
       1,
       {1, 2, true, 0, true}},
      {"8svx_single_buffer",
       "-r 8363 -e signed -b 8 -c 1",
       "",
       "8svx",
       s8,
       s8,
       false,
       "",
       ",sync",
       8363,
       1,
       {1, 0, false, 0, true}},
  };
}

class SoxFile : public ::testing::TestWithParam<SoxCase> {};

TEST_P(SoxFile, PlaysExactBytes) {
  if (!have_sox()) GTEST_SKIP() << "sox not installed";
  const SoxCase& c = GetParam();
  const std::string raw = test::write_file(std::string(c.name) + ".raw", c.raw).string();
  const std::string file = test::scratch_dir() / (std::string(c.name) + "." + c.ext);
  const std::string cmd =
      std::string("sox -t raw ") + c.raw_in + " '" + raw + "' " + c.out_opts + " '" + file + "'";
  // Stops the test here if sox could not write the format, since every later check would fail for
  // that reason alone.
  ASSERT_EQ(testkit::shell(cmd).status, 0) << cmd;

  const bytes_t f = read_all(file);
  // Looks for the samples themselves and does not parse the header, so the expected start does not
  // depend on a second reader that could share a mistake with the program.
  const auto start = find(f, c.samples);
  ASSERT_TRUE(start.has_value()) << "samples not stored verbatim";
  // In a WAVE the stream ends with the samples, leaving out a pad byte or later chunks. In the
  // other formats whatever sox wrote after the samples is expected to be played as well.
  const std::size_t end = c.bounded ? *start + c.samples.size() : f.size();
  const bytes_t stream(f.begin() + static_cast<long>(*start), f.begin() + static_cast<long>(end));

  const Outcome r = play(file, c.args, c.device);
  EXPECT_EQ(r.status, 0);
  ASSERT_TRUE(r.sink.present);
  EXPECT_EQ(r.sink.rate, c.rate);
  EXPECT_EQ(r.sink.channels, c.channels);
  EXPECT_EQ(r.sink.bits, 8u);
  Coding coding = c.coding;
  // The file's length is known only now that sox has written it, so the case leaves the buffer at
  // 0 and it is filled in before the expected stream is made.
  if (coding.buffer == 0) coding.buffer = static_cast<std::uint32_t>(f.size());
  const bytes_t expect = device_stream(stream, coding);
  EXPECT_EQ(r.sink.data.size(), expect.size());
  // Compared as a plain true or false: on a mismatch EXPECT_EQ would print the vectors, while the
  // size check above already gives a readable hint.
  EXPECT_TRUE(r.sink.data == expect);
}

// The names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Formats, SoxFile, ::testing::ValuesIn(sox_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ADPCM written by sox: the stream is the decoder's rules applied to the file's blocks, and it
// follows the samples sox was given.
TEST(SoxAdpcm, PlaysDecodedBlocks) {
  if (!have_sox()) GTEST_SKIP() << "sox not installed";
  for (unsigned channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    const bytes_t src = chord(30000, channels);
    const std::string raw = test::write_file("adpcm" + std::to_string(channels) + ".raw", src).string();
    const std::string file = test::scratch_dir() / ("adpcm" + std::to_string(channels) + ".wav");
    const std::string cmd = "sox -t raw -r 22050 -e signed -b 16 -c " + std::to_string(channels) + " '" +
                            raw + "' -e ms-adpcm '" + file + "'";
    ASSERT_EQ(testkit::shell(cmd).status, 0);

    // The format chunk and the data chunk, as stored.
    const bytes_t f = read_all(file);
    const auto fmt = find(f, bytes_t{'f', 'm', 't', ' '});
    const auto data = find(f, bytes_t{'d', 'a', 't', 'a'});
    ASSERT_TRUE(fmt && data);
    // Skips the chunk's id and length, so the offsets below count from the start of the format
    // data: block size at 12, samples per block at 18, number of pairs at 20 and the pairs from
    // 22, four bytes each.
    const unsigned char* p = f.data() + *fmt + 8;
    // Tag 2 is Microsoft ADPCM. With another tag the fields read below would mean something else.
    ASSERT_EQ(p[0] | (p[1] << 8), 2);
    const unsigned block_align = p[12] | (p[13] << 8);
    const unsigned per_block = p[18] | (p[19] << 8);
    const unsigned ncoef = p[20] | (p[21] << 8);
    std::vector<std::pair<int, int>> coefs;
    // The coefficients are signed, hence the casts: the second of a pair is often negative.
    for (unsigned i = 0; i < ncoef; ++i) {
      const unsigned char* q = p + 22 + 4 * i;
      coefs.emplace_back(static_cast<std::int16_t>(q[0] | (q[1] << 8)),
                         static_cast<std::int16_t>(q[2] | (q[3] << 8)));
    }
    const unsigned char* d = f.data() + *data + 4;
    const std::uint32_t data_len = d[0] | (d[1] << 8) | (d[2] << 16) | (std::uint32_t{d[3]} << 24);
    const bytes_t blocks(
        f.begin() + static_cast<long>(*data + 8),
        f.begin() + static_cast<long>(std::min<std::size_t>(f.size(), *data + 8 + data_len)));

    const Outcome r = play(file);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.sink.rate, 22050u);
    EXPECT_EQ(r.sink.channels, channels);
    const bytes_t decoded = adpcm_decode(blocks, block_align, channels, per_block, coefs);
    // Style 3 leaves the bytes alone because the decoder already gives unsigned 8-bit samples. The
    // buffer counts decoded bytes, 4096 for each channel.
    const bytes_t expect = device_stream(decoded, {3, 0, false, channels == 2 ? 8192u : 4096u});
    EXPECT_EQ(r.sink.data.size(), expect.size());
    EXPECT_TRUE(r.sink.data == expect);

    // The decoded sound is the one sox was given, within the coding's error.
    std::size_t close = 0;
    // src has two bytes for each sample and the sink one, so both are counted in samples here.
    const std::size_t n = std::min(r.sink.data.size(), src.size() / 2);
    for (std::size_t i = 0; i < n; ++i) {
      // The source sample cut to its high byte and moved to unsigned, the same form the device
      // receives.
      const int want = (static_cast<std::int16_t>(src[2 * i] | (src[2 * i + 1] << 8)) >> 8) + 128;
      if (std::abs(want - r.sink.data[i]) <= 6) ++close;
    }
    // Guards against a mistake shared by the program and adpcm_decode(), which the exact
    // comparison could not see. The comparison is strict, so an empty stream fails too.
    EXPECT_GT(close, n * 95 / 100);

    // A device that only plays whole sounds: one buffer of twice the file's length.
    const Outcome one = play(file, "", ",sync");
    EXPECT_EQ(one.status, 0);
    EXPECT_EQ(one.sink.channels, 1u);
    // A 4-bit code becomes one output byte, so twice the file's length has room for the whole
    // sound. As the sound does not fill that buffer, its last byte is dropped before stereo is
    // mixed to mono.
    const bytes_t whole =
        device_stream(decoded, {3, 0, channels == 2, 2 * static_cast<std::uint32_t>(f.size()), true});
    EXPECT_EQ(one.sink.data.size(), whole.size());
    EXPECT_TRUE(one.sink.data == whole);
  }
}

// ---- hand-built files ----

Bytes riff(const Bytes& body) { return Bytes().str("RIFF").le32(4 + body.size()).str("WAVE").raw(body); }
// The length leaves out the pad byte: 3 bytes of contents are stored with length 3 but take up 12
// bytes with the id, the length and the padding.
Bytes chunk(const std::string& id, const Bytes& contents) {
  Bytes b;
  b.str(id).le32(static_cast<std::uint32_t>(contents.size())).raw(contents);
  if (contents.size() & 1) b.u8(0);
  return b;
}
Bytes pcm_fmt(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
  // Bytes per frame, from which the byte rate follows: 16-bit stereo at 22050 gives 4 and 88200.
  const unsigned align = channels * bits / 8;
  return Bytes().le16(tag).le16(channels).le32(rate).le32(rate * align).le16(align).le16(bits);
}
// The same layout as chunk(), but with the length in big-endian order, as AIFF and 8SVX need it.
Bytes iff_chunk(const std::string& id, const Bytes& contents) {
  Bytes b;
  b.str(id).be32(static_cast<std::uint32_t>(contents.size())).raw(contents);
  if (contents.size() & 1) b.u8(0);
  return b;
}

// A file made byte by byte with all that the program must do with it. The defaults describe the
// usual case: status 0, nothing on standard output and a device that is opened, even if no sound
// follows.
struct HandCase {
  const char* name;
  Bytes file;
  std::string args;
  bytes_t stream;  // the bytes the engine reads, from the data start to where playback ends
  std::uint32_t rate;
  unsigned channels;
  Coding coding;
  int status = 0;
  const char* out = "";
  bool plays = true;  // false: the program ends before any device is opened
};

std::vector<HandCase> hand_cases() {
  const bytes_t n1 = noise(5000, 11);
  // Holds the largest values of both signs (0x00, 0x80) and both zeros (0x7F, 0xFF), with some
  // codes in between.
  const bytes_t codes = {0x00, 0x7F, 0x80, 0xFF, 0x10, 0x90, 0x42, 0xC3};
  Bytes mu_body;
  // Forty rounds of 8 codes make the 320 bytes that the AU header below declares.
  for (int i = 0; i < 40; ++i) mu_body.raw(codes);
  // The signature, its end byte and three 16-bit words make 26 bytes, the very offset the header
  // gives for the first block.
  const Bytes voc = Bytes().str("Creative Voice File").u8(0x1A).le16(26).le16(0x010A).le16(0x1129);
  Bytes module;
  // 4 + 948 + 128 bytes put the mark at offset 1080. The table before it names patterns 0 and 1,
  // so two patterns of 1024 bytes follow. The expected sound starts after those 2048 bytes and 4
  // more.
  module.str("song").fill(948, 0).u8(0).u8(1).fill(126, 0).str("M.K.").fill(2048, 0x55).fill(4, 0x66).raw(n1);
  // The 15 characters are padded to 16, so with its id and length this chunk adds 24 bytes, which
  // are expected to be played as samples.
  Bytes aiff_tail = iff_chunk("ANNO", Bytes().str("after the sound"));

  // In voc_extended_stereo the extra block sets the rate: 256000000 / (65536 - 59731) / 2 = 22049,
  // and the divisor in the sound block is ignored; the closing 0 byte counts as sound. The AIFF
  // rate is an 80-bit float: exponent 0x400B is 2 to the 12th and the mantissa 1.953125, giving
  // 8000. A WAVE with tag 85 is played from its first byte, header included. In the damaged files
  // that play nothing the device is still opened, with the rate shown.
  return {
      {"au_ulaw_codes",
       Bytes().str(".snd").be32(24).be32(320).be32(1).be32(8000).be32(1).raw(mu_body),
       "",
       mu_body.data(),
       8000,
       1,
       {2, 0, false, 4096}},
      {"au_unknown_encoding_plays_options",
       Bytes().str(".snd").be32(24).be32(0).be32(23).be32(8000).be32(1).raw(n1),
       "-s",
       n1,
       8000,
       1,
       {1, 0, false, 4096},
       0,
       "Unsupported encoding in .AU header.\n"},
      {"au_header_beyond_file",
       Bytes().str(".snd").be32(900000).be32(0).be32(1).be32(8000).be32(1).raw(n1),
       "",
       {},
       8000,
       1,
       {2, 0, false, 4096},
       0,
       "Unexpected EOF in .AU header\n"},
      {"voc_extended_stereo",
       voc + Bytes().u8(8).le24(4).le16(59731).u8(0).u8(1) +
           Bytes().u8(1).le24(2 + n1.size()).u8(166).u8(0).raw(n1) + Bytes().u8(0),
       "",
       Bytes().raw(n1).u8(0).data(),
       22049,
       2,
       {0, 0, false, 8192}},
      {"voc_without_sound",
       voc + Bytes().u8(5).le24(200).fill(200, 'a') + Bytes().u8(0),
       "",
       {},
       11000,
       1,
       {0, 0, false, 4096}},
      {"sndt",
       Bytes().str("SOUND").fill(15).le16(8000).fill(102).raw(n1),
       "",
       n1,
       8000,
       1,
       {0, 0, false, 4096}},
      {"sndr", Bytes().le16(0).le16(11025).le32(0).raw(n1), "", n1, 11025, 1, {0, 0, false, 4096}},
      {"mod_two_patterns", module, "", n1, 11000, 1, {1, 0, false, 4096}},
      {"aiff_trailing_chunk_plays",
       Bytes().str("FORM").be32(0).str("AIFF") +
           iff_chunk("COMM", Bytes().be16(1).be32(2500).be16(16).be16(0x400B).be32(0xFA000000).be32(0)) +
           iff_chunk("SSND", Bytes().be32(0).be32(0).raw(n1)) + aiff_tail,
       "",
       Bytes().raw(n1).raw(aiff_tail).data(),
       8000,
       1,
       {1, 1, false, 8192}},
      {"wave_other_tag_plays_raw_16bit",
       riff(chunk("fmt ", pcm_fmt(85, 1, 8000, 16)) + chunk("data", Bytes().raw(n1))),
       "-r 8000",
       (riff(chunk("fmt ", pcm_fmt(85, 1, 8000, 16)) + chunk("data", Bytes().raw(n1)))).data(),
       8000,
       1,
       {1, 2, false, 8192}},
      {"wave_negative_chunk_plays_nothing",
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + Bytes().str("LIST").le32(0xFFFFFFF8) +
            chunk("data", Bytes().raw(n1))),
       "",
       {},
       8000,
       1,
       {0, 0, false, 4096}},
      {"wave_adpcm_short_table_plays_nothing",
       riff(chunk("fmt ", Bytes()
                              .le16(2)
                              .le16(1)
                              .le32(8000)
                              .le32(4000)
                              .le16(256)
                              .le16(4)
                              .le16(32)
                              .le16(500)
                              .le16(7)
                              .le32(256)) +
            chunk("data", Bytes().raw(n1))),
       "",
       {},
       8000,
       1,
       {3, 0, false, 4096}},
      {"wave_adpcm_block_align_0_plays_nothing",
       riff(
           chunk("fmt ",
                 Bytes().le16(2).le16(1).le32(8000).le32(4000).le16(0).le16(4).le16(4).le16(500).le16(1).le32(
                     256)) +
           chunk("data", Bytes().raw(n1))),
       "",
       {},
       8000,
       1,
       {3, 0, false, 4096}},
      {"8svx_compressed_ends_program",
       Bytes().str("FORM").be32(0).str("8SVX") +
           iff_chunk("VHDR", Bytes().be32(100).be32(0).be32(0).be16(8363).u8(1).u8(1).be32(0x10000)) +
           iff_chunk("BODY", Bytes().raw(n1)),
       "",
       {},
       0,
       0,
       {},
       1,
       "Unsupported compression\n",
       false},
  };
}

class HandFile : public ::testing::TestWithParam<HandCase> {};

TEST_P(HandFile, PlaysExactBytes) {
  const HandCase& c = GetParam();
  // Every file gets the same ending, so the name cannot tell the program which format it holds.
  const auto file = test::write_file(std::string(c.name) + ".snd", c.file);
  const Outcome r = play(file.string(), c.args);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.out, c.out);
  // No device was opened, so there is no rate, channel count or stream to compare.
  if (!c.plays) {
    EXPECT_FALSE(r.sink.present);
    return;
  }
  ASSERT_TRUE(r.sink.present);
  EXPECT_EQ(r.sink.rate, c.rate);
  EXPECT_EQ(r.sink.channels, c.channels);
  const bytes_t expect = device_stream(c.stream, c.coding);
  EXPECT_EQ(r.sink.data.size(), expect.size());
  EXPECT_TRUE(r.sink.data == expect);
}

INSTANTIATE_TEST_SUITE_P(Files, HandFile, ::testing::ValuesIn(hand_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// An input that cannot seek plays exactly as the file does: the readers see the whole file
// (no header bytes lost to a stream's buffer, no seek that fails), the engine reads the
// same data, and a FIFO is never opened twice.
struct UnseekableCase {
  const char* name;
  Bytes file;
  std::string device;
};

std::vector<UnseekableCase> unseekable_cases() {
  // More than two buffers of 4096 bytes, so the input is read in several steps and not in one.
  const bytes_t n1 = noise(10000, 21);
  const bytes_t n2 = noise(20000, 22);
  Bytes adpcm_blocks;
  // Each block is a 7-byte header and 249 bytes of codes, 256 in all. That gives 2 + 2 * 249 = 500
  // samples, as the format chunk declares, and b % 7 uses each of the seven coefficient pairs.
  for (unsigned b = 0; b < 12; ++b) {
    const bytes_t codes = noise(256 - 7, 30 + b);
    adpcm_blocks.u8(b % 7).le16(16 + 8 * b).le16(100 * b).le16(50 * b).raw(codes);
  }
  Bytes adpcm_fmt;
  // The 32 is the size of what follows it: two 16-bit words and seven pairs of 4 bytes.
  adpcm_fmt.le16(2).le16(1).le32(16000).le32(8000).le16(256).le16(4).le16(32).le16(500).le16(7);
  // The seven standard pairs of Microsoft ADPCM, in 256ths. Negative values are masked to 16 bits,
  // so -256 is stored as 0xFF00.
  for (const auto& [c1, c2] : std::vector<std::pair<int, int>>{
           {256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}})
    adpcm_fmt.le16(static_cast<unsigned>(c1) & 0xFFFF).le16(static_cast<unsigned>(c2) & 0xFFFF);
  // No expected stream is given, because the run by name serves as the reference. The LIST chunk
  // ahead of the format makes the reader skip forward, which a pipe cannot do by seeking. The AIFF
  // rate is 44100 / 32768 * 2 to the 14th = 22050.
  return {
      {"raw_8bit", Bytes().str("plain samples").raw(n1), ""},
      {"wave_s16_stereo_with_list",
       riff(chunk("LIST", Bytes().str("INFOtext")) + chunk("fmt ", pcm_fmt(1, 2, 22050, 16)) +
            chunk("data", Bytes().raw(n2))),
       ""},
      {"wave_adpcm_mono", riff(chunk("fmt ", adpcm_fmt) + chunk("data", adpcm_blocks)), ""},
      {"aiff_s16_stereo",
       Bytes().str("FORM").be32(0).str("AIFF") +
           iff_chunk("COMM", Bytes().be16(2).be32(5000).be16(16).be16(0x400D).be32(0xAC440000).be32(0)) +
           iff_chunk("SSND", Bytes().be32(0).be32(0).raw(n2)),
       ""},
      {"8svx",
       Bytes().str("FORM").be32(0).str("8SVX") +
           iff_chunk("VHDR", Bytes().be32(100).be32(0).be32(0).be16(8363).u8(1).u8(0).be32(0x10000)) +
           iff_chunk("BODY", Bytes().raw(n1)),
       ""},
      {"wave_s16_stereo_single_buffer",
       riff(chunk("fmt ", pcm_fmt(1, 2, 22050, 16)) + chunk("data", Bytes().raw(n2))), ",sync"},
  };
}

class Unseekable : public ::testing::TestWithParam<UnseekableCase> {};

TEST_P(Unseekable, PlaysAsTheFileDoes) {
  const UnseekableCase& c = GetParam();
  const auto file = test::write_file(std::string(c.name) + ".snd", c.file).string();
  // Tells whether other ways of input agree with this one, not whether this one is right; the
  // exact bytes are checked by the tests above.
  const Outcome by_name = play(file, "", c.device);
  ASSERT_EQ(by_name.status, 0);
  ASSERT_TRUE(by_name.sink.present);
  // Two empty streams would compare equal, so the reference must hold sound for the comparison to
  // mean anything.
  ASSERT_FALSE(by_name.sink.data.empty());
  for (Feed feed : {Feed::kPipe, Feed::kFifo}) {
    // Names the feed in the failure message, since both go through the same checks.
    SCOPED_TRACE(feed == Feed::kPipe ? "pipe" : "fifo");
    const Outcome r = play(file, "", c.device, feed);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, by_name.out);
    ASSERT_TRUE(r.sink.present);
    EXPECT_EQ(r.sink.rate, by_name.sink.rate);
    EXPECT_EQ(r.sink.channels, by_name.sink.channels);
    EXPECT_EQ(r.sink.data.size(), by_name.sink.data.size());
    EXPECT_TRUE(r.sink.data == by_name.sink.data);
  }
}

INSTANTIATE_TEST_SUITE_P(Inputs, Unseekable, ::testing::ValuesIn(unseekable_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// GoogleTest finds these by argument type, so they must stay in the namespace of the structs.
// Without them a failing case would be printed as a dump of the struct's raw bytes.
void PrintTo(const UnseekableCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const SoxCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const HandCase& c, std::ostream* os) { *os << c.name; }

}  // namespace
