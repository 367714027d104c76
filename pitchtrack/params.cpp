// The parameter file, read and written by the table of parameters. Names are read whole, never
// cut: longer than the platform allows is an error. Numbers are read as the C library's "%d",
// "%ld" and "%f" read them, but a word that is not a whole number of its kind is an error naming
// the parameter, not a silent zero.
#include "pitchtrack/params.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

// One callable out of several, for visiting a parameter's field by its type.
template <class... Ways>
struct Overloaded : Ways... {
  using Ways::operator()...;
};
template <class... Ways>
Overloaded(Ways...) -> Overloaded<Ways...>;

}  // namespace

PitchParams default_params() {
  PitchParams p;
  for (const ParamSpec& param : kPitchParams) {
    if (kind_of(param) == ParamKind::whole) set_whole(p, param, static_cast<long>(param.fallback));
    if (kind_of(param) == ParamKind::real) set_real(p, param, static_cast<float>(param.fallback));
  }
  return p;
}

void set_whole(PitchParams& p, const ParamSpec& param, long value) {
  if (auto* field = std::get_if<long PitchParams::*>(&param.field)) p.*(*field) = value;
  if (auto* field = std::get_if<int PitchParams::*>(&param.field)) p.*(*field) = static_cast<int>(value);
}

void set_real(PitchParams& p, const ParamSpec& param, float value) {
  if (auto* field = std::get_if<float PitchParams::*>(&param.field)) p.*(*field) = value;
}

PitchParams read_parameters(std::FILE* f) {
  PitchParams p;
  for (const ParamSpec& param : kPitchParams) {
    switch (kind_of(param)) {
      case ParamKind::name:
        p.*std::get<std::string PitchParams::*>(param.field) = read_name(f, param.name);
        break;
      case ParamKind::whole:
        set_whole(p, param, read_integer(f, param.name, param.low, param.high));
        break;
      case ParamKind::real:
        set_real(p, param, read_real(f, param.name));
        break;
    }
  }
  return p;
}

std::string parameter_file_text(const PitchParams& p) {
  std::size_t width = 0;
  for (const ParamSpec& param : kPitchParams) width = std::max(width, std::strlen(param.label));
  std::string text;
  for (const ParamSpec& param : kPitchParams) {
    text += param.label;
    text.append(width + 1 - std::strlen(param.label), ' ');
    char buf[64];
    std::visit(Overloaded{[&](std::string PitchParams::*field) { text += p.*field; },
                          [&](long PitchParams::*field) { text += std::to_string(p.*field); },
                          [&](int PitchParams::*field) { text += std::to_string(p.*field); },
                          [&](float PitchParams::*field) {
                            text.append(buf, std::to_chars(buf, buf + sizeof buf, p.*field).ptr);
                          }},
               param.field);
    text += '\n';
  }
  return text;
}

}  // namespace pitchtrack
