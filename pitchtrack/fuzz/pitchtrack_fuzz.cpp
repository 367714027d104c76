// Fuzz target: the bytes up to the first NUL are a parameter file, the bytes after it the input
// samples. The parameter file goes through the reader and the checks as it is, and then the
// whole program runs on both in a scratch folder of its own: the outputs, the record lines,
// curfr.pch and every failure path. File names that could reach outside the scratch folder
// (any "/") are replaced before the program sees them, so a run touches nothing else.
#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pitchtrack/driver.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"

namespace {

std::FILE* g_console = nullptr;
char g_folder[] = "/tmp/pitchtrack-fuzz-XXXXXX";

void write_file(const char* name, const std::string& bytes) {
  std::ofstream f(name, std::ios::binary);
  f << bytes;
}

std::string read_file(const char* name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Empties the scratch folder (the program creates files only, never folders).
void clear_folder() {
  DIR* d = ::opendir(".");
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  ::closedir(d);
  for (const std::string& n : names) ::unlink(n.c_str());
}

// The parameter file's words, with the two names kept inside the scratch folder.
std::string confined(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  if (words.size() > 1 && words[1].find('/') != std::string::npos) words[1] = "in.raw";
  if (words.size() > 3 && words[3].find('/') != std::string::npos) words[3] = "out.txt";
  std::string out;
  for (const std::string& w : words) out += w + "\n";
  return out;
}

void remove_folder() {
  clear_folder();
  if (::chdir("/") == 0) ::rmdir(g_folder);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(g_folder) == nullptr || ::chdir(g_folder) != 0) std::abort();
  std::atexit(remove_folder);
  g_console = std::fopen("/dev/null", "w");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* nul = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
  const std::size_t text_size = nul != nullptr ? static_cast<std::size_t>(nul - data) : size;
  std::string text(reinterpret_cast<const char*>(data), text_size);
  const std::string samples = nul != nullptr
                                  ? std::string(reinterpret_cast<const char*>(nul + 1), size - text_size - 1)
                                  : std::string();

  // The reader and the checks on the bytes as they are.
  if (std::FILE* f = ::fmemopen(text.data(), text.size() + 1, "r")) {
    try {
      const pitchtrack::PitchParams p = pitchtrack::read_parameters(f);
      pitchtrack::validate(p);
      (void)pitchtrack::reach_warning(p);
      (void)pitchtrack::window_centre_seconds(p, 1);
    } catch (const pitchtrack::ParamError&) {
    }
    std::fclose(f);
  }

  // The whole program.
  clear_folder();
  write_file("amdf.ini", confined(text));
  write_file("in.raw", samples);
  char program[] = "pitchtrack";
  char help[] = "--help";
  char* argv[] = {program, text.rfind("--help", 0) == 0 ? help : nullptr, nullptr};
  const int status = pitchtrack::run_pitchtrack(argv[1] != nullptr ? 2 : 1, argv, g_console, g_console);
  std::fflush(g_console);
  if (status != 0 && status != 1) __builtin_trap();
  if (status == 0 && argv[1] == nullptr) {
    // A finished run: one record per step in each output, and curfr.pch counting them.
    try {
      std::FILE* f = std::fopen("amdf.ini", "r");
      const pitchtrack::PitchParams p = pitchtrack::read_parameters(f);
      std::fclose(f);
      const std::string lines = read_file(p.text_name.c_str());
      std::size_t records = 0;
      for (char c : lines) records += c == '\n';
      const std::string binary = pitchtrack::binary_name_for(p.text_name);
      if (read_file(binary.c_str()).size() != 2 * records) __builtin_trap();
      if (records > 0 && read_file("curfr.pch") != std::to_string(records) + "\n") __builtin_trap();
    } catch (const pitchtrack::ParamError&) {
      __builtin_trap();  // it ran, so it read them
    }
  }
  return 0;
}
