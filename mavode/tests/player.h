// The player as users run it, on testkit: runs with the device and runtime folder in the
// environment, what the wav: sink wrote, and WAVE files laid out as users' files are.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/testkit.h"

namespace mavode_test {

using Bytes = std::vector<unsigned char>;
using testkit::RunResult;

// Variables set over the test's environment; nullopt unsets one.
using Env = std::map<std::string, std::optional<std::string>>;

inline std::string player() { return testkit::bin_path("mavode"); }

// Standard input from /dev/null; a run still going after 20 s is killed. uid >= 0 runs as
// that user.
inline testkit::RunOptions options(const std::vector<std::string>& args, const Env& env, int uid = -1) {
  testkit::RunOptions o;
  o.args = args;
  o.env = env;
  o.uid = uid;
  o.limit = std::chrono::milliseconds(20000);
  return o;
}

inline RunResult run(const std::vector<std::string>& args, const Env& env) {
  return testkit::run(options(args, env));
}

// A copy that plays on while the test starts others.
inline testkit::Started start(const std::vector<std::string>& args, const Env& env, int uid = -1) {
  return testkit::start(options(args, env, uid));
}

inline Bytes file_bytes(const std::string& path) {
  const std::string s = testkit::read_file(path);
  return Bytes(s.begin(), s.end());
}

inline std::uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (std::uint32_t{p[3]} << 24);
}
inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

// What the wav: sink wrote: the opened format and the data bytes.
struct Sink {
  bool ok = false;
  std::uint16_t tag = 0, channels = 0, block_align = 0, bits = 0;
  std::uint32_t rate = 0, avg_bytes = 0;
  Bytes data;
};

inline Sink read_sink(const std::string& path) {
  Sink s;
  const Bytes f = file_bytes(path);
  if (f.size() < 44 || std::string(f.begin(), f.begin() + 4) != "RIFF" ||
      std::string(f.begin() + 8, f.begin() + 16) != "WAVEfmt " ||
      std::string(f.begin() + 36, f.begin() + 40) != "data") {
    return s;
  }
  s.tag = le16(&f[20]);
  s.channels = le16(&f[22]);
  s.rate = le32(&f[24]);
  s.avg_bytes = le32(&f[28]);
  s.block_align = le16(&f[32]);
  s.bits = le16(&f[34]);
  const std::uint32_t n = le32(&f[40]);
  if (44 + std::size_t{n} > f.size()) return s;
  s.data.assign(f.begin() + 44, f.begin() + 44 + n);
  // The RIFF size covers the data and its pad byte.
  s.ok = le32(&f[4]) == 36 + n + (n & 1) && f.size() == 44 + std::size_t{n} + (n & 1);
  return s;
}

// Little-endian WAVE file with a PCM (or other) format chunk, as users' files are laid out.
inline Bytes wave_file(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                       const Bytes& data, const Bytes& fmt_extra = {}) {
  const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits == 4 ? 1 : bits / 8));
  testkit::Bytes f;
  f.str("RIFF").le32(0).str("WAVE").str("fmt ").le32(static_cast<std::uint32_t>(16 + fmt_extra.size()));
  f.le16(tag).le16(channels).le32(rate).le32(rate * align).le16(align).le16(bits).raw(fmt_extra);
  f.str("data").le32(static_cast<std::uint32_t>(data.size())).raw(data);
  f.put_le32(4, static_cast<std::uint32_t>(f.size() - 8));
  return f.data();
}

}  // namespace mavode_test
