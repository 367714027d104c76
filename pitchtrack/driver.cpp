// Driver and outputs: the program's files, console and progress file around the tracker's core.
#include "pitchtrack/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "pitchtrack/params.h"
#include "pitchtrack/progress.h"
#include "pitchtrack/track.h"

namespace pitchtrack {

namespace {

const char* const kProgressName = "curfr.pch";

// The usage text, its list of parameters from the table.
std::string usage() {
  std::string text =
      "Usage: pitchtrack [PARAMETER-FILE]\n"
      "\n"
      "Estimates the pitch of a speech signal frame by frame. Reads PARAMETER-FILE (amdf.ini in\n"
      "the current folder when none is given): one line of a label and a value for each of these,\n"
      "in this order:\n";
  for (const ParamSpec& param : kPitchParams) {
    char line[256];
    std::snprintf(line, sizeof line, "  %-16s %s%s%s%s\n", param.name, param.doc, *param.unit ? " (" : "",
                  param.unit, *param.unit ? ")" : "");
    text += line;
  }
  text +=
      "Reads input_name: raw signed 16-bit little-endian samples, one channel, no header, at\n"
      "sample_rate samples per second.\n"
      "\n"
      "Writes, one record per frame step:\n"
      "  text_name    a line per record: record number, time in seconds, pitch in Hz (0.0: none)\n"
      "  NAME.pit     text_name up to its first \".\" followed by \"pit\": the pitch in whole Hz,\n"
      "               one signed 16-bit little-endian value per record\n"
      "  curfr.pch    in the current folder: the number of records written so far\n"
      "and a dot per record on standard output. Exit status 0 on success, 1 on any failure.\n";
  return text;
}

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

// The console's dots: on a terminal they are pushed out at most every 50 ms rather than after
// every record, and before the program waits for more input, so that they still appear while
// the run goes on.
class Dots {
 public:
  explicit Dots(std::FILE* out) : out_(out), terminal_(::isatty(::fileno(out)) != 0) {}
  void put() {
    ::fputc_unlocked('.', out_);
    if (!terminal_) return;
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    const double t = static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
    if (t - flushed_ >= 0.05) {
      std::fflush(out_);
      flushed_ = t;
    }
  }
  void settle() {
    if (terminal_) std::fflush(out_);
  }

 private:
  std::FILE* out_;
  bool terminal_;
  double flushed_ = 0.0;
};

struct Run {
  PitchParams params;
  std::FILE* text = nullptr;
  std::FILE* binary = nullptr;
  std::FILE* out = stdout;  // the console: messages and dots
  std::FILE* err = stderr;  // warnings
  std::unique_ptr<Dots> dots;
  ProgressFile progress{kProgressName};
  bool progress_warned = false;
};

void write_pitch_record(Run& run, const PitchRecord& r) {
  char line[kTextLineMax];
  ::fwrite_unlocked(line, 1, format_text_line(r, line), run.text);
  const auto value = static_cast<std::uint16_t>(r.binary);
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                  static_cast<unsigned char>(value >> 8)};
  ::fwrite_unlocked(bytes, 1, 2, run.binary);
  run.dots->put();

  if (!run.progress.write(static_cast<long>(r.number)) && !run.progress_warned) {
    // The record is written; only the follower loses sight of the run. Say so once, go on.
    std::fprintf(run.err, "\nWarning: cannot create progress file %s: %s\n", kProgressName,
                 std::strerror(errno));
    run.progress_warned = true;
  }
}

// The input file in blocks of little-endian samples. Every whole sample counts; an odd last
// byte is no sample. A read that fails is an error, never the end of the input.
class SampleReader {
 public:
  explicit SampleReader(int fd) : fd_(fd) {}
  ~SampleReader() { ::close(fd_); }
  SampleReader(const SampleReader&) = delete;
  SampleReader& operator=(const SampleReader&) = delete;

  // The next block, empty at the end of the input; false on a read error (errno tells which).
  bool next(std::span<const std::int16_t>& block) {
    std::size_t filled = 0;
    while (filled < sizeof bytes_) {
      const ssize_t got = ::read(fd_, bytes_ + filled, sizeof bytes_ - filled);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return false;
      if (got == 0) break;
      filled += static_cast<std::size_t>(got);
    }
    const std::size_t count = filled / 2;
    for (std::size_t i = 0; i < count; ++i) {
      const auto lo = static_cast<std::uint16_t>(bytes_[2 * i]);
      const auto hi = static_cast<std::uint16_t>(bytes_[2 * i + 1]);
      samples_[i] = static_cast<std::int16_t>(lo | (hi << 8));
    }
    block = {samples_, count};
    return true;
  }

 private:
  static constexpr std::size_t kBlock = 16384;
  int fd_;
  unsigned char bytes_[2 * kBlock];
  std::int16_t samples_[kBlock];
};

// The input, block by block, through the tracker, starting with the block read before the
// outputs were opened; then the trailing records. False on a read error, which ends the run
// without them.
bool track_pitch(Run& run, Tracker& tracker, SampleReader& reader, std::span<const std::int16_t> block) {
  const RecordSink write = [&](const PitchRecord& r) { write_pitch_record(run, r); };
  while (!block.empty()) {
    tracker.feed(block, write);
    run.dots->settle();
    if (!reader.next(block)) return false;
  }
  tracker.finish(write);
  return true;
}

// Opens an output for writing without emptying it yet; `created` tells whether it is new.
std::FILE* open_output(const std::string& name, bool& created) {
  struct stat st;
  created = ::stat(name.c_str(), &st) != 0;
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  std::FILE* f = ::fdopen(fd, "w");
  if (f == nullptr)
    ::close(fd);
  else
    std::setvbuf(f, nullptr, _IOFBF, 1 << 16);
  return f;
}

// Empties an opened output, as opening it with "w" would (devices are left as they are).
bool empty_output(std::FILE* f) {
  struct stat st;
  if (::fstat(::fileno(f), &st) != 0) return false;
  return !S_ISREG(st.st_mode) || ::ftruncate(::fileno(f), 0) == 0;
}

bool close_output(std::FILE* f, const char* kind, const std::string& name, std::FILE* out) {
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) {
    std::fprintf(out, "\nError writing %s output file: %s\n", kind, name.c_str());
    return false;
  }
  return true;
}

}  // namespace

int run_pitchtrack(int argc, char** argv, std::FILE* out, std::FILE* err) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usage().c_str(), out);
    return 0;
  }
  const char* param_name = argc == 2 ? argv[1] : "amdf.ini";
  auto run = std::make_unique<Run>();
  PitchParams& p = run->params;

  std::FILE* param_file = std::fopen(param_name, "r");
  if (param_file == nullptr) {
    std::fprintf(out, "Wrong parameter file");
    return 1;
  }
  // Everything is checked before any file is created, so a rejected run loses nothing.
  std::unique_ptr<Tracker> tracker;
  try {
    p = read_parameters(param_file);
    std::fclose(param_file);
    param_file = nullptr;
    tracker = std::make_unique<Tracker>(p, Measures::off);  // the files hold no measures
  } catch (const ParamError& e) {
    if (param_file != nullptr) std::fclose(param_file);
    std::fprintf(out, "\n%s\n", e.what());
    return 1;
  }
  const std::string binary_name = binary_name_for(p.text_name);
  if (binary_name.empty()) {
    std::fprintf(out,
                 "\nBad parameter text_name: %s has no \".\"; the binary output is named after it up to "
                 "its first \".\" followed by \"pit\"\n",
                 p.text_name.c_str());
    return 1;
  }
  if (binary_name == p.text_name || same_file(binary_name, p.text_name)) {
    std::fprintf(out,
                 "\nBad parameter text_name: %s would also be the binary output file; allowed a name "
                 "whose extension is not \"pit\"\n",
                 p.text_name.c_str());
    return 1;
  }
  // Neither output may land on a file the run reads or keeps.
  const std::pair<const std::string*, const char*> outputs[] = {{&p.text_name, "the text output"},
                                                                {&binary_name, "the binary output"}};
  for (const auto& [name, what] : outputs) {
    const char* clash = nullptr;
    if (*name == p.input_name || same_file(*name, p.input_name))
      clash = "the input file";
    else if (*name == param_name || same_file(*name, param_name))
      clash = "the parameter file";
    else if (*name == kProgressName || same_file(*name, kProgressName))
      clash = "the progress file";
    if (clash != nullptr) {
      std::fprintf(out, "\nBad parameter text_name: %s %s would overwrite %s\n", what, name->c_str(), clash);
      return 1;
    }
  }

  const int input_fd = ::open(p.input_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (input_fd < 0) {
    std::fprintf(out, "\nError opening input file: %s\n", p.input_name.c_str());
    return 1;
  }
  auto reader = std::make_unique<SampleReader>(input_fd);
  // The first block is read before any output is touched, so an input that cannot be read at
  // all (a folder, say) fails with everything as it was.
  std::span<const std::int16_t> block;
  if (!reader->next(block)) {
    std::fprintf(out, "\nError reading input file: %s: %s\n", p.input_name.c_str(), std::strerror(errno));
    return 1;
  }
  // Both outputs are opened before either is emptied, so that when one cannot be created the
  // other keeps what it held (and is removed again only if this run created it).
  bool text_created = false, binary_created = false;
  run->text = open_output(p.text_name, text_created);
  if (run->text == nullptr) {
    std::fprintf(out, "\nError opening ASCII output file: %s\n", p.text_name.c_str());
    return 1;
  }
  run->binary = open_output(binary_name, binary_created);
  if (run->binary == nullptr) {
    std::fprintf(out, "\nError opening BINARY output file: %s\n", binary_name.c_str());
    std::fclose(run->text);
    if (text_created) std::remove(p.text_name.c_str());
    return 1;
  }
  const bool text_emptied = empty_output(run->text);
  if (!text_emptied || !empty_output(run->binary)) {
    std::fprintf(out, "\nError opening %s output file: %s\n", text_emptied ? "BINARY" : "ASCII",
                 text_emptied ? binary_name.c_str() : p.text_name.c_str());
    std::fclose(run->text);
    std::fclose(run->binary);
    return 1;
  }
  run->out = out;
  run->err = err;
  run->dots = std::make_unique<Dots>(out);
  // A range the fixed lags cannot reach is the user's to know; the run goes on as set.
  const std::string warning = reach_warning(p);
  if (!warning.empty()) std::fprintf(err, "%s\n", warning.c_str());

  std::fprintf(out, "\nWait. I am working!");
  const bool read_ok = track_pitch(*run, *tracker, *reader, block);
  const int read_error = errno;
  const bool text_ok = close_output(run->text, "ASCII", p.text_name, out);
  const bool binary_ok = close_output(run->binary, "BINARY", binary_name, out);
  if (!read_ok) {
    // The records so far stay written, but the run did not see the whole input.
    std::fprintf(out, "\nError reading input file: %s: %s\n", p.input_name.c_str(),
                 std::strerror(read_error));
    return 1;
  }
  if (!text_ok || !binary_ok) return 1;
  std::fprintf(out, " Done!\n");
  return 0;
}

int run_pitchtrack(int argc, char** argv) { return run_pitchtrack(argc, argv, stdout, stderr); }

}  // namespace pitchtrack
