#include "tools/common/runfiles.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace amtools {
namespace {

// A parameter file for reading as text; a folder is refused by name (it would only read as
// a file without values).
FILE* open_text(const std::string& path, std::string* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (err) *err = path + " is a folder, not a parameter file";
    return nullptr;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f && err) *err = "cannot open parameter file " + path;
  return f;
}

}  // namespace

int ear_frame_samples(float fr_size_ms) {
  // Same rounding as earmodel: in double, truncated after adding 0.5.
  double sp = static_cast<double>(fr_size_ms) / 1000.0 * 16000.0 + 0.5;
  if (!(sp >= 1.0) || sp >= 32768.0) return 0;
  return static_cast<int>(sp);
}

std::optional<EarParams> read_am_par(const std::string& path, std::string* err) {
  FILE* f = open_text(path, err);
  if (!f) return std::nullopt;
  unsigned long ns = 0;
  float ms = 0;
  int got = std::fscanf(f, "%lu %f", &ns, &ms);
  std::fclose(f);
  if (got != 2) {
    if (err) *err = path + ": expected a sample count and a frame length in ms";
    return std::nullopt;
  }
  EarParams p;
  p.ns = static_cast<uint32_t>(ns);
  p.fr_size_ms = ms;
  p.fr_size_sp = ear_frame_samples(ms);
  if (p.fr_size_sp == 0) {
    if (err) *err = path + ": frame length of " + std::to_string(ms) + " ms is not usable";
    return std::nullopt;
  }
  return p;
}

int64_t ear_frame_count(int64_t ns, int fr_size_sp) {
  if (fr_size_sp <= 0 || ns <= 0) return 0;
  const int64_t per_chunk = (kEarChunk + fr_size_sp - 1) / fr_size_sp;
  const int64_t full = ns / kEarChunk, rest = ns % kEarChunk;
  return full * per_chunk + (rest + fr_size_sp - 1) / fr_size_sp;
}

int64_t ear_frame_start(int64_t f, int fr_size_sp) {
  if (fr_size_sp <= 0) return 0;
  const int64_t per_chunk = (kEarChunk + fr_size_sp - 1) / fr_size_sp;
  return (f / per_chunk) * kEarChunk + (f % per_chunk) * fr_size_sp;
}

std::optional<PitchParams> read_pitch_params(const std::string& path, std::string* err) {
  FILE* f = open_text(path, err);
  if (!f) return std::nullopt;
  // Names are one word each; a name longer than the 12 characters of a DOS name is
  // still taken whole, so a longer name does not shift every later value.
  char in[256] = {0}, text[256] = {0};
  PitchParams p;
  int got = 0;
  got += std::fscanf(f, "%*s %255s", in);
  got += std::fscanf(f, "%*s %255s", text);
  got += std::fscanf(f, "%*s %ld\n", &p.sample_rate);
  got += std::fscanf(f, "%*s %d\n", &p.order);
  got += std::fscanf(f, "%*s %f\n", &p.amdf_span_ms);
  got += std::fscanf(f, "%*s %f\n", &p.window_ms);
  got += std::fscanf(f, "%*s %f\n", &p.step_ms);
  got += std::fscanf(f, "%*s %d\n", &p.f0_min);
  got += std::fscanf(f, "%*s %d\n", &p.f0_max);
  got += std::fscanf(f, "%*s %d\n", &p.preemph_percent);
  got += std::fscanf(f, "%*s %d\n", &p.preemph_on);
  std::fclose(f);
  if (got != 11) {
    if (err) *err = path + ": expected eleven label and value lines";
    return std::nullopt;
  }
  p.input_name = in;
  p.text_name = text;
  // Sizes in samples as pitchtrack derives them: rate times the ms field, over 1000.
  // A size that does not fit a long (a huge or not-a-number field) is no size pitchtrack
  // can have run with, and converting it would be undefined.
  const double step = static_cast<float>(p.sample_rate) * p.step_ms / 1000.0;
  const double window = static_cast<float>(p.sample_rate) * p.window_ms / 1000.0;
  if (!(std::fabs(window) < 2e9)) {
    if (err) *err = path + ": analysis window of " + std::to_string(p.window_ms) + " ms is not usable";
    return std::nullopt;
  }
  p.step = std::fabs(step) < 2e9 ? static_cast<long>(step) : 0;
  p.window_len = static_cast<long>(window);
  if (p.sample_rate <= 0 || p.step < 1) {
    if (err)
      *err = path + ": frame step of " + std::to_string(p.step_ms) + " ms at " +
             std::to_string(p.sample_rate) + " Hz is under one sample";
    return std::nullopt;
  }
  return p;
}

int64_t pitch_record_count(int64_t input_bytes, long step) {
  if (input_bytes <= 0 || step <= 0) return 0;
  const int64_t samples = input_bytes / 2;
  return (samples + step - 1) / step;
}

std::string pitch_binary_name(const std::string& text_name) {
  auto dot = text_name.find('.');
  if (dot == std::string::npos) return text_name + ".pit";
  return text_name.substr(0, dot + 1) + "pit";
}

std::optional<long> parse_counter(std::string_view text) {
  // A file caught between re-creation and write is empty: no value yet.
  std::string buf(text.substr(0, 63));
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(buf.c_str(), &end, 10);
  if (end == buf.c_str() || errno != 0) return std::nullopt;
  while (*end == '\r' || *end == '\n' || *end == ' ') ++end;
  if (*end != 0) return std::nullopt;
  return v;
}

std::optional<long> read_counter(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  char buf[64];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return parse_counter(std::string_view(buf, n));
}

int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

std::string dir_of(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace amtools
