// Test material for the whole program: a folder of speech-like recordings in the formats users
// bring (made by espeak-ng, sox, flac, lame and oggenc), with a damaged, a truncated and an empty
// file among them, and the outputs compared without their timings.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testsupport/testkit.h"

namespace speechkit_test {

namespace fs = std::filesystem;

// What the speechkit tests take from testkit.
using testkit::quote;
using testkit::read_file;
using testkit::RunResult;
using testkit::ScratchDir;
using testkit::shell;
using testkit::write_file;

// The speechkit program in the build, quoted for a command line.
inline std::string speechkit_exe() { return testkit::quote(testkit::bin_path("speechkit")); }

// Every file below dir (relative path -> bytes).
std::map<std::string, std::string> tree(const fs::path& dir);

// Writes `count` sentences of synthetic speech as 16-bit mono WAV at 22050/s into dir,
// returning their paths; `seconds` per file roughly (sentences are repeated to fill it).
std::vector<std::string> speech_files(const fs::path& dir, int count, double seconds);

// The mixed folder: a48k.wav (48 kHz mono), sub/b.aiff (44.1 kHz stereo, a voice a channel), sub/c.flac,
// d.mp3, e.ogg, and damaged.wav (not a sound file), cut.flac (truncated), empty.wav (0 bytes).
struct Corpus {
  std::vector<std::string> good;  // paths of the readable ones, sorted
  std::vector<std::string> bad;   // the three that must fail, sorted
};
Corpus make_mixed_corpus(const fs::path& dir);

// NAME.json with its timings removed: the part of the outputs that must repeat exactly.
std::string json_without_timings(const std::string& text);
// Every file below dir, NAME.json files without their timings, shard index files left out.
std::map<std::string, std::string> outputs_without_timings(const fs::path& dir);

}  // namespace speechkit_test
