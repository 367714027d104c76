/*
 * Reads the parameter and counter files of the analysis programs, and offers the path and size
 * helpers that go with them. Both parameter readers open their file through open_text and leave
 * the sizes to earmodel's or pitchtrack's own functions. They report failure as nullopt, with a
 * message if err is not null; the counter readers return nullopt without one.
 */
#include "tools/common/runfiles.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "earmodel/api.h"
#include "pitchtrack/params.h"

namespace amtools {
namespace {

// A parameter file for reading as text; a folder is refused by name (it would only read as
// a file without values).
FILE* open_text(const std::string& path, std::string* err) {
  struct stat st;
  // A failed stat is not reported here: fopen is still tried, and its failure sets the message.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (err) *err = path + " is a folder, not a parameter file";
    return nullptr;
  }
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f && err) *err = "cannot open parameter file " + path;
  return f;
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

}  // namespace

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
  p.fr_size_sp = earmodel::frame_samples(ms);
  if (p.fr_size_sp == 0) {
    if (err) *err = path + ": frame length of " + std::to_string(ms) + " ms is not usable";
    return std::nullopt;
  }
  return p;
}

std::optional<PitchRun> load_pitch_params(const std::string& path, std::string* err) {
  // Closes the file on each way out, including a throw from the calls below; unique_ptr does not
  // call the deleter on null.
  std::unique_ptr<FILE, FileCloser> f(open_text(path, err));
  if (!f) return std::nullopt;
  try {
    PitchRun run;
    run.params = pitchtrack::read_parameters(f.get());
    run.sizes = pitchtrack::derive_sizes(run.params);
    return run;
  } catch (const pitchtrack::ParamError& e) {
    if (err) *err = path + ": " + e.what();
    return std::nullopt;
  }
}

int64_t pitch_record_count(int64_t input_bytes, long step) {
  // Takes in the -1 that file_size returns for a missing file, and keeps a zero step out of the
  // division.
  if (input_bytes <= 0 || step <= 0) return 0;
  const int64_t samples = input_bytes / 2;
  // Rounds up: 2002 bytes are 1001 samples, and a step of 160 gives 1160 / 160 = 7 records, the
  // last one partial.
  return (samples + step - 1) / step;
}

// The copy supplies the terminating null that strtol needs and a string_view may lack.
std::optional<long> parse_counter(std::string_view text) {
  // A file caught between re-creation and write is empty: no value yet.
  std::string buf(text.substr(0, 63));
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would reject a
  // good number.
  errno = 0;
  long v = std::strtol(buf.c_str(), &end, 10);
  if (end == buf.c_str() || errno != 0) return std::nullopt;
  while (*end == '\r' || *end == '\n' || *end == ' ') ++end;
  // Only trailing spaces and line ends are accepted: "12\r\n" gives 12, "12 34" gives nullopt.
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
  // For "/am.par" the part before the slash is empty, so the root is returned by name.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (name.empty() || name[0] == '/' || dir.empty() || dir == ".") return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace amtools
