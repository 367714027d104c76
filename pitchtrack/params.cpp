// Parameter file reader. Names are read whole, never cut: longer than the platform allows is an
// error. Numbers are read as the C library's "%d", "%ld" and "%f" read them, but a word that is
// not a whole number of its kind is an error naming the parameter, not a silent zero.
#include "pitchtrack/params.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace pitchtrack {

namespace {

// File names may be as long as the platform allows; longer ones are refused, never cut.
constexpr std::size_t kNameLimit = PATH_MAX - 1;

[[noreturn]] void reject(const std::string& message) { throw ParamError(message); }

// Reads the next word (a run of non-blank characters, blanks as the C library counts them).
// Keeps at most `limit` + 1 characters; `length` is the full length. False at the end of file.
bool next_word(std::FILE* f, std::string& word, std::size_t limit, std::size_t& length) {
  word.clear();
  length = 0;
  int ch;
  while ((ch = std::getc(f)) != EOF && std::isspace(ch)) {
  }
  if (ch == EOF) return false;
  do {
    if (word.size() <= limit) word.push_back(static_cast<char>(ch));
    ++length;
  } while ((ch = std::getc(f)) != EOF && !std::isspace(ch));
  return true;
}

std::string quoted(const std::string& word) {
  return "\"" + (word.size() > 40 ? word.substr(0, 40) + "..." : word) + "\"";
}

// The label word, which is skipped, and the value word after it.
std::string read_value_word(std::FILE* f, const char* name, std::size_t limit) {
  std::string label, value;
  std::size_t length = 0;
  if (!next_word(f, label, 0, length) || !next_word(f, value, limit, length))
    reject(std::string("Cannot read parameter ") + name + ": the parameter file ends before it");
  if (length > limit)
    reject(std::string("Bad parameter ") + name + ": a value of " + std::to_string(length) +
           " characters; allowed 1 to " + std::to_string(limit) + " characters");
  return value;
}

std::string read_name(std::FILE* f, const char* name) {
  std::string value = read_value_word(f, name, kNameLimit);
  if (value.find('\0') != std::string::npos)
    reject(std::string("Cannot read parameter ") + name + ": the name holds a NUL character");
  return value;
}

// A whole decimal number, as "%d" / "%ld" reads one, within [low, high].
long read_integer(std::FILE* f, const char* name, long low, long high) {
  const std::string word = read_value_word(f, name, kNameLimit);
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0')
    reject(std::string("Cannot read parameter ") + name + ": " + quoted(word) + " is not a whole number");
  if (errno == ERANGE || v < low || v > high)
    reject(std::string("Bad parameter ") + name + ": " + word + "; allowed " + std::to_string(low) + " to " +
           std::to_string(high));
  return v;
}

// A number as "%f" reads one into a float.
float read_real(std::FILE* f, const char* name) {
  const std::string word = read_value_word(f, name, kNameLimit);
  char* end = nullptr;
  const float v = std::strtof(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0')
    reject(std::string("Cannot read parameter ") + name + ": " + quoted(word) + " is not a number");
  return v;
}

int read_short(std::FILE* f, const char* name) {
  return static_cast<int>(read_integer(f, name, INT16_MIN, INT16_MAX));
}

}  // namespace

PitchParams read_parameters(std::FILE* f) {
  PitchParams p;
  p.input_name = read_name(f, "input_name");
  p.text_name = read_name(f, "text_name");
  p.sample_rate = read_integer(f, "sample_rate", INT32_MIN, INT32_MAX);
  p.order = read_short(f, "order");
  p.amdf_span_ms = read_real(f, "amdf_span_ms");
  p.window_ms = read_real(f, "window_ms");
  p.step_ms = read_real(f, "step_ms");
  p.f0_min = read_short(f, "f0_min");
  p.f0_max = read_short(f, "f0_max");
  p.preemph_percent = read_short(f, "preemph_percent");
  p.preemph_on = read_short(f, "preemph_on");
  return p;
}

}  // namespace pitchtrack
