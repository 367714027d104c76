// Arbitrary bytes as a command line and a help file: the text up to the first zero byte is
// the command line start-up parses (options, presets, the file name and its short form),
// the rest is the help file, whose sections the help viewer looks up for each keyword the
// program asks for. Built as a libFuzzer target and as a replay program, like the formats
// target.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "mavode/mavode.h"
#include "mavode/options.h"
#include "win16/windows.h"

namespace {

const std::string& help_path() {
  static const std::string path =
      ((std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                  : std::filesystem::temp_directory_path()) /
       ("mavode-fuzz-" + std::to_string(::getpid()) + ".hlp"))
          .string();
  return path;
}

struct remove_help {
  ~remove_help() { std::remove(help_path().c_str()); }
} remove_at_exit;

// The viewer prints its section on standard output.
struct quiet_stdout {
  quiet_stdout() { static_cast<void>(std::freopen("/dev/null", "w", stdout)); }
} quiet;

// The viewer's "cannot open" box goes to standard error, which the fuzzer needs for its
// own report: it is muted only around the viewer.
void help(win16::UINT command, const char* key) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 2);
    ::close(null);
  }
  win16::WinHelp(nullptr, help_path().c_str(), command, reinterpret_cast<win16::DWORD_PTR>(key));
  std::fflush(stderr);
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const std::size_t line_length = strnlen(text, size);
  const std::string line(text, line_length);
  const std::size_t help_at = line_length < size ? line_length + 1 : size;

  mavode::reset_playback_state();
  char cmdline[mavode::kCommandLineBytes];
  const mavode::Options o = mavode::parse_command_line(line.c_str(), cmdline);
  if (o.infile_name != nullptr) {
    const mavode::PathParts parts = mavode::split_path(o.infile_name);
    static_cast<void>(mavode::join_path(parts));
    static_cast<void>(mavode::short_name(o.infile_name));
  }

  std::FILE* f = std::fopen(help_path().c_str(), "wb");
  if (f == nullptr) return 0;
  if (size > help_at) std::fwrite(data + help_at, 1, size - help_at, f);
  std::fclose(f);
  help(win16::HELP_KEY, "options");
  help(win16::HELP_KEY, "troubleshooting");
  help(win16::HELP_INDEX, nullptr);
  return 0;
}
