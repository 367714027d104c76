/*
 * Makes sound files by running command-line tools and turns output folders into maps that tests
 * can compare. Synthesised speech goes into a temporary folder, is converted from there into each
 * readable format, and the unreadable files are then written directly or cut from the finished
 * FLAC, so the order of steps matters. A tool that exits with a non-zero status stops the whole
 * build with an exception. For comparison, a folder is read whole, then shard indexes are dropped
 * and the JSON files are rewritten without their timings.
 */
#include "speechkit/tests/corpus.h"

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace speechkit_test {

// Keys are relative to dir, so two runs in different folders compare equal; directories get no
// entry, so an empty one goes unnoticed.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().lexically_relative(dir).string()] = read_file(e.path().string());
  return out;
}

namespace {

void must(const std::string& command) {
  const testkit::RunResult r = testkit::shell(command);
  if (r.status != 0) throw std::runtime_error("test material: " + command + " failed: " + r.out);
}

const char* const kSentences[] = {
    "The north wind and the sun were disputing which was the stronger.",
    "A traveller came along wrapped in a warm cloak.",
    "They agreed that the one who first made the traveller take off his cloak should be considered stronger.",
    "Then the north wind blew as hard as he could.",
    "Then the sun shined out warmly, and at once the traveller took off his cloak.",
};

}  // namespace

std::vector<std::string> speech_files(const fs::path& dir, int count, double seconds) {
  fs::create_directories(dir);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    // Rounds to whole sentences, at least one: 3.0 s gives 1, 4.5 s gives 2. Starting at sentence
    // i makes neighbouring files differ in text.
    std::string text;
    // About 3 s per sentence at the default speed.
    for (int k = 0; k < std::max(1, static_cast<int>(seconds / 3.0 + 0.5)); ++k)
      text += std::string(kSentences[(i + k) % 5]) + " ";
    char name[32];
    std::snprintf(name, sizeof name, "speech%03d.wav", i);
    std::string path = (dir / name).string();
    // Voices and pitches vary, so the tracker sees low and high voices.
    must("espeak-ng -w " + quote(path) + " -p " + std::to_string(20 + (i * 17) % 60) + " -v en+" +
         (i % 2 ? "f2" : "m3") + " " + quote(text));
    out.push_back(path);
  }
  return out;
}

Corpus make_mixed_corpus(const fs::path& dir) {
  std::string s = speech_files(dir / "src", 2, 3.0)[0];
  // Relies on the numbering in speech_files: index 1 is the f2 voice, index 0 the m3 one.
  std::string t = (dir / "src/speech001.wav").string();
  fs::path c = dir / "corpus";
  fs::create_directories(c / "sub");
  must("sox " + quote(s) + " -r 48000 -b 16 " + quote((c / "a48k.wav").string()));
  // Two different voices on the two channels, so that a channel is told from the mean.
  must("sox -M " + quote(t) + " " + quote(s) + " -r 44100 " + quote((c / "sub/b.aiff").string()));
  must("flac -s -f " + quote(s) + " -o " + quote((c / "sub/c.flac").string()));
  // At 44.1 kHz: soundio takes lame's 22.05 kHz MP3s for damaged (they decode a few hundred
  // frames short of what libsndfile's header estimate says).
  must("sox " + quote(t) + " -r 44100 " + quote((dir / "t44.wav").string()));
  must("lame --quiet " + quote((dir / "t44.wav").string()) + " " + quote((c / "d.mp3").string()));
  fs::remove(dir / "t44.wav");
  must("oggenc -Q " + quote(s) + " -o " + quote((c / "e.ogg").string()));
  write_file((c / "damaged.wav").string(), "RIFF\x24\x00\x00\x00WAVEjunk: this is not a sound file\n");
  // Cut inside its first frame, after the whole header (a cut further on is read with a
  // warning): nothing decodes.
  std::string flac = read_file((c / "sub/c.flac").string());
  // Metadata starts after the 4-byte marker. Each block has a 4-byte header, a last-block flag in
  // the top bit and a 24-bit big-endian length, then its body: a first block of 34 bytes moves the
  // offset from 4 to 42.
  std::size_t frames_at = 4;
  for (bool last = false; !last && frames_at + 4 <= flac.size();) {
    last = flac[frames_at] & 0x80;
    // The unsigned casts keep a length byte of 0x80 or more from being sign-extended into a huge
    // offset.
    frames_at += 4 + (std::size_t{static_cast<unsigned char>(flac[frames_at + 1])} << 16 |
                      std::size_t{static_cast<unsigned char>(flac[frames_at + 2])} << 8 |
                      static_cast<unsigned char>(flac[frames_at + 3]));
  }
  write_file((c / "sub/cut.flac").string(), flac.substr(0, frames_at + 100));
  write_file((c / "empty.wav").string(), "");
  fs::remove_all(dir / "src");
  Corpus out;
  for (const char* g : {"a48k.wav", "d.mp3", "e.ogg", "sub/b.aiff", "sub/c.flac"})
    out.good.push_back((c / g).string());
  for (const char* b : {"damaged.wav", "empty.wav", "sub/cut.flac"}) out.bad.push_back((c / b).string());
  return out;
}

std::string json_without_timings(const std::string& text) {
  // The ordered type keeps the keys as written, so a changed key order still shows as a
  // difference.
  nlohmann::ordered_json j = nlohmann::ordered_json::parse(text);
  j.erase("timings_s");
  return j.dump(2);
}

std::map<std::string, std::string> outputs_without_timings(const fs::path& dir) {
  std::map<std::string, std::string> t = tree(dir);
  for (auto it = t.begin(); it != t.end();) {
    const std::string& name = it->first;
    // Matches only at the top of dir, since keys in subfolders start with the folder's name. The
    // erased entry takes name with it, hence the immediate continue.
    if (name.rfind("index.shard-", 0) == 0) {
      it = t.erase(it);
      continue;
    }
    if (name.size() > 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      it->second = json_without_timings(it->second);
    ++it;
  }
  return t;
}

}  // namespace speechkit_test
