// Driver and outputs: the program's files, console and progress file around the tracker's core.
#include "pitchtrack/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "pitchtrack/params.h"
#include "pitchtrack/track.h"

namespace pitchtrack {

namespace {

const char* const kProgressName = "curfr.pch";

const char* const kUsage =
    "Usage: pitchtrack [PARAMETER-FILE]\n"
    "\n"
    "Estimates the pitch of a speech signal frame by frame. Reads PARAMETER-FILE (amdf.ini in\n"
    "the current folder when none is given): eleven lines of a label and a value, in this order\n"
    "input_name, text_name, sample_rate, order, amdf_span_ms, window_ms, step_ms, f0_min, f0_max,\n"
    "preemph_percent, preemph_on. Reads input_name: raw signed 16-bit little-endian samples, one\n"
    "channel, no header, at sample_rate samples per second.\n"
    "\n"
    "Writes, one record per frame step:\n"
    "  text_name    a line per record: record number, time in seconds, pitch in Hz (0.0: none)\n"
    "  NAME.pit     text_name up to its first \".\" followed by \"pit\": the pitch in whole Hz,\n"
    "               one signed 16-bit little-endian value per record\n"
    "  curfr.pch    in the current folder: the number of records written so far\n"
    "and a dot per record on standard output. Exit status 0 on success, 1 on any failure.\n";

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

std::string binary_name_for(const std::string& text_name) {
  const std::size_t file_part = text_name.rfind('/');
  const std::size_t dot = text_name.find('.', file_part == std::string::npos ? 0 : file_part + 1);
  if (dot == std::string::npos) return std::string();
  return text_name.substr(0, dot + 1) + "pit";
}

namespace {

struct Run {
  PitchParams params;
  std::FILE* input = nullptr;
  std::FILE* text = nullptr;
  std::FILE* binary = nullptr;
  long progress = 1;
  bool progress_warned = false;
  bool dot_flush = false;
};

// Re-creates curfr.pch holding `progress` and a line feed: opened for writing (created when
// missing), the text written from its start, and anything beyond it cut. The count only grows,
// so within a run nothing needs cutting; cutting a file on every record would cost tens of
// microseconds of file-system work each time, far more than the frame's analysis.
bool write_progress(long progress) {
  char text[32];
  const int length = std::snprintf(text, sizeof text, "%ld\n", progress);
  const int fd = ::open(kProgressName, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::pwrite(fd, text, static_cast<std::size_t>(length), 0) == length;
  struct stat st;
  if (ok && ::fstat(fd, &st) == 0 && st.st_size > length) ok = ::ftruncate(fd, length) == 0;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void write_pitch_record(Run& run, const PitchRecord& r) {
  char line[kTextLineMax];
  std::fwrite(line, 1, format_text_line(r, line), run.text);
  const auto value = static_cast<std::uint16_t>(r.binary);
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                  static_cast<unsigned char>(value >> 8)};
  std::fwrite(bytes, 1, 2, run.binary);
  std::fputc('.', stdout);
  if (run.dot_flush) std::fflush(stdout);

  if (!write_progress(run.progress) && !run.progress_warned) {
    // The record is written; only the follower loses sight of the run. Say so once, go on.
    std::fprintf(stderr, "\nWarning: cannot create progress file %s: %s\n", kProgressName, std::strerror(errno));
    run.progress_warned = true;
  }
  ++run.progress;
}

// The input, block by block, through the tracker; every whole sample counts, an odd last byte
// is no sample.
void track_pitch(Run& run, Tracker& tracker) {
  const RecordSink write = [&](const PitchRecord& r) { write_pitch_record(run, r); };
  constexpr std::size_t kBlock = 16384;
  auto bytes = std::make_unique<unsigned char[]>(2 * kBlock);
  auto samples = std::make_unique<std::int16_t[]>(kBlock);
  for (;;) {
    const std::size_t got = std::fread(bytes.get(), 2, kBlock, run.input);
    for (std::size_t i = 0; i < got; ++i) {
      const auto lo = static_cast<std::uint16_t>(bytes[2 * i]);
      const auto hi = static_cast<std::uint16_t>(bytes[2 * i + 1]);
      samples[i] = static_cast<std::int16_t>(lo | (hi << 8));
    }
    tracker.feed({samples.get(), got}, write);
    if (got < kBlock) break;
  }
  std::fclose(run.input);
  run.input = nullptr;
  tracker.finish(write);
}

// Opens an output for writing without emptying it yet; `created` tells whether it is new.
std::FILE* open_output(const std::string& name, bool& created) {
  struct stat st;
  created = ::stat(name.c_str(), &st) != 0;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) ::close(fd);
  return f;
}

// Empties an opened output, as opening it with "w" would (devices are left as they are).
bool empty_output(std::FILE* f) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || ::ftruncate(::fileno(f), 0) == 0;
}

bool close_output(std::FILE* f, const char* kind, const std::string& name) {
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    std::printf("\nError writing %s output file: %s\n", kind, name.c_str());
    return false;
  }
  return true;
}

}  // namespace

int run_pitchtrack(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  const char* param_name = argc == 2 ? argv[1] : "amdf.ini";
  auto run = std::make_unique<Run>();
  PitchParams& p = run->params;

  std::FILE* param_file = std::fopen(param_name, "r");
  if (param_file == nullptr) {
    std::printf("Wrong parameter file");
    return 1;
  }
  // Everything is checked before any file is created, so a rejected run loses nothing.
  std::unique_ptr<Tracker> tracker;
  try {
    p = read_parameters(param_file);
    std::fclose(param_file);
    param_file = nullptr;
    tracker = std::make_unique<Tracker>(p);
  } catch (const ParamError& e) {
    if (param_file != nullptr) std::fclose(param_file);
    std::printf("\n%s\n", e.what());
    return 1;
  }
  const std::string binary_name = binary_name_for(p.text_name);
  if (binary_name.empty()) {
    std::printf("\nBad parameter text_name: %s has no \".\"; the binary output is named after it up to "
                "its first \".\" followed by \"pit\"\n",
                p.text_name.c_str());
    return 1;
  }
  if (binary_name == p.text_name || same_file(binary_name, p.text_name)) {
    std::printf("\nBad parameter text_name: %s would also be the binary output file; allowed a name "
                "whose extension is not \"pit\"\n",
                p.text_name.c_str());
    return 1;
  }
  // Neither output may land on a file the run reads or keeps.
  const std::pair<const std::string*, const char*> outputs[] = {{&p.text_name, "the text output"},
                                                                {&binary_name, "the binary output"}};
  for (const auto& [name, what] : outputs) {
    const char* clash = nullptr;
    if (*name == p.input_name || same_file(*name, p.input_name)) clash = "the input file";
    else if (*name == param_name || same_file(*name, param_name)) clash = "the parameter file";
    else if (*name == kProgressName || same_file(*name, kProgressName)) clash = "the progress file";
    if (clash != nullptr) {
      std::printf("\nBad parameter text_name: %s %s would overwrite %s\n", what, name->c_str(), clash);
      return 1;
    }
  }

  run->input = std::fopen(p.input_name.c_str(), "rb");
  if (run->input == nullptr) {
    std::printf("\nError opening input file: %s\n", p.input_name.c_str());
    return 1;
  }
  // Both outputs are opened before either is emptied, so that when one cannot be created the
  // other keeps what it held (and is removed again only if this run created it).
  bool text_created = false, binary_created = false;
  run->text = open_output(p.text_name, text_created);
  if (run->text == nullptr) {
    std::printf("\nError opening ASCII output file: %s\n", p.text_name.c_str());
    std::fclose(run->input);
    return 1;
  }
  run->binary = open_output(binary_name, binary_created);
  if (run->binary == nullptr) {
    std::printf("\nError opening BINARY output file: %s\n", binary_name.c_str());
    std::fclose(run->input);
    std::fclose(run->text);
    if (text_created) std::remove(p.text_name.c_str());
    return 1;
  }
  const bool text_emptied = empty_output(run->text);
  if (!text_emptied || !empty_output(run->binary)) {
    std::printf("\nError opening %s output file: %s\n", text_emptied ? "BINARY" : "ASCII",
                text_emptied ? binary_name.c_str() : p.text_name.c_str());
    std::fclose(run->input);
    std::fclose(run->text);
    std::fclose(run->binary);
    return 1;
  }
  run->dot_flush = ::isatty(STDOUT_FILENO) != 0;
  // A range the fixed lags cannot reach is the user's to know; the run goes on as set.
  const std::string warning = reach_warning(p);
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());

  std::printf("\nWait. I am working!");
  track_pitch(*run, *tracker);
  const bool text_ok = close_output(run->text, "ASCII", p.text_name);
  const bool binary_ok = close_output(run->binary, "BINARY", binary_name);
  if (!text_ok || !binary_ok) return 1;
  std::printf(" Done!\n");
  return 0;
}

}  // namespace pitchtrack
