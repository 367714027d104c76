// Driver and outputs: parameter file, frame loop, pitch records.
#include "pitchtrack/driver.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cinttypes>
#include <memory>
#include <utility>
#include <unistd.h>

namespace pitchtrack {

namespace {

// File names may be as long as the platform allows; longer ones are refused, never cut.
constexpr std::size_t kNameLimit = PATH_MAX - 1;

const char* const kProgressName = "curfr.pch";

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
bool read_value_word(std::FILE* f, const char* name, std::string& value, std::size_t limit,
                     std::string& message) {
  std::string label;
  std::size_t length = 0;
  if (!next_word(f, label, 0, length) || !next_word(f, value, limit, length)) {
    message = std::string("\nCannot read parameter ") + name + ": the parameter file ends before it\n";
    return false;
  }
  if (length > limit) {
    message = std::string("\nBad parameter ") + name + ": a value of " + std::to_string(length) +
              " characters; allowed 1 to " + std::to_string(limit) + " characters\n";
    return false;
  }
  return true;
}

bool read_name(std::FILE* f, const char* name, std::string& value, std::string& message) {
  if (!read_value_word(f, name, value, kNameLimit, message)) return false;
  if (value.find('\0') != std::string::npos) {
    message = std::string("\nCannot read parameter ") + name + ": the name holds a NUL character\n";
    return false;
  }
  return true;
}

// A whole decimal number, as "%d" / "%ld" reads one, within [low, high].
bool read_integer(std::FILE* f, const char* name, long low, long high, long& value,
                  std::string& message) {
  std::string word;
  if (!read_value_word(f, name, word, kNameLimit, message)) return false;
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(word.c_str(), &end, 10);
  if (end == word.c_str() || *end != '\0') {
    message = std::string("\nCannot read parameter ") + name + ": " + quoted(word) +
              " is not a whole number\n";
    return false;
  }
  if (errno == ERANGE || v < low || v > high) {
    message = std::string("\nBad parameter ") + name + ": " + word + "; allowed " +
              std::to_string(low) + " to " + std::to_string(high) + "\n";
    return false;
  }
  value = v;
  return true;
}

// A number as "%f" reads one into a float.
bool read_real(std::FILE* f, const char* name, float& value, std::string& message) {
  std::string word;
  if (!read_value_word(f, name, word, kNameLimit, message)) return false;
  char* end = nullptr;
  const float v = std::strtof(word.c_str(), &end);
  if (end == word.c_str() || *end != '\0') {
    message = std::string("\nCannot read parameter ") + name + ": " + quoted(word) + " is not a number\n";
    return false;
  }
  value = v;
  return true;
}

// sample_rate x ms / 1000, truncated toward zero: the rate becomes a float and the product
// with the float field is single precision; the division by 1000.0 is double.
double size_from_ms(long sample_rate, float ms) {
  return std::trunc(static_cast<double>(static_cast<float>(sample_rate) * ms) / 1000.0);
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

std::string number_ms(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v));
  return buf;
}

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

bool read_parameter_values(std::FILE* f, PitchParams& p, std::string& message) {
  long v = 0;
  if (!read_name(f, "input_name", p.input_name, message)) return false;
  if (!read_name(f, "text_name", p.text_name, message)) return false;
  if (!read_integer(f, "sample_rate", INT32_MIN, INT32_MAX, v, message)) return false;
  p.sample_rate = v;
  if (!read_integer(f, "order", INT16_MIN, INT16_MAX, v, message)) return false;
  p.order = static_cast<int>(v);
  if (!read_real(f, "amdf_span_ms", p.amdf_span_ms, message)) return false;
  if (!read_real(f, "window_ms", p.window_ms, message)) return false;
  if (!read_real(f, "step_ms", p.step_ms, message)) return false;
  if (!read_integer(f, "f0_min", INT16_MIN, INT16_MAX, v, message)) return false;
  p.f0_min = static_cast<int>(v);
  if (!read_integer(f, "f0_max", INT16_MIN, INT16_MAX, v, message)) return false;
  p.f0_max = static_cast<int>(v);
  if (!read_integer(f, "preemph_percent", INT16_MIN, INT16_MAX, v, message)) return false;
  p.preemph_percent = static_cast<int>(v);
  if (!read_integer(f, "preemph_on", INT16_MIN, INT16_MAX, v, message)) return false;
  p.preemph_on = static_cast<int>(v);
  return true;
}

bool derive_sizes(const PitchParams& p, PitchSizes& s, std::string& message) {
  const std::string rate = " at " + std::to_string(p.sample_rate) + " samples per second";
  if (p.sample_rate < 2000) {
    message = "\nBad parameter sample_rate: " + std::to_string(p.sample_rate) +
              "; allowed 2000 to 2147483647 samples per second\n";
    return false;
  }
  if (p.f0_min < 1) {
    message = "\nBad parameter f0_min: " + std::to_string(p.f0_min) + "; allowed 1 to 32766 Hz, below f0_max\n";
    return false;
  }
  if (p.f0_max < 1) {
    message = "\nBad parameter f0_max: " + std::to_string(p.f0_max) + "; allowed 2 to 32767 Hz, above f0_min\n";
    return false;
  }
  if (p.f0_min >= p.f0_max) {
    message = "\nBad parameter f0_min: " + std::to_string(p.f0_min) + " is not below f0_max " +
              std::to_string(p.f0_max) + "; allowed 1 to " + std::to_string(p.f0_max - 1) + " Hz\n";
    return false;
  }

  const double step = size_from_ms(p.sample_rate, p.step_ms);
  const double window_len = size_from_ms(p.sample_rate, p.window_ms);
  const double amdf_span = size_from_ms(p.sample_rate, p.amdf_span_ms);
  if (!(step >= 1.0 && step <= kFrameCapacity)) {
    message = "\nBad parameter step_ms: " + number_ms(p.step_ms) + " ms gives a step of " + number(step) +
              " samples" + rate + "; allowed 1 to " + std::to_string(kFrameCapacity) + " samples\n";
    return false;
  }
  if (!(window_len >= 2.0 && window_len <= kFrameCapacity)) {
    message = "\nBad parameter window_ms: " + number_ms(p.window_ms) + " ms gives a window of " +
              number(window_len) + " samples" + rate + "; allowed 2 to " + std::to_string(kFrameCapacity) +
              " samples\n";
    return false;
  }
  constexpr int kSpanLimit = kFrameCapacity - kLargestLag;
  if (!(amdf_span >= 1.0 && amdf_span <= kSpanLimit)) {
    message = "\nBad parameter amdf_span_ms: " + number_ms(p.amdf_span_ms) + " ms gives a span of " +
              number(amdf_span) + " samples" + rate + "; allowed 1 to " + std::to_string(kSpanLimit) +
              " samples (amdf_span + 156 at most 1000)\n";
    return false;
  }
  s.step = static_cast<int>(step);
  s.window_len = static_cast<int>(window_len);
  s.amdf_span = static_cast<int>(amdf_span);

  const long lag_max = p.sample_rate / p.f0_min;
  const long lag_min = p.sample_rate / p.f0_max;
  if (s.amdf_span + lag_max > kFrameCapacity) {
    // Smallest f0_min whose lag_max still fits beside the span.
    const long room = kFrameCapacity - s.amdf_span;
    const long lowest_f0 = p.sample_rate / (room + 1) + 1;
    message = "\nBad parameter f0_min: " + std::to_string(p.f0_min) + " Hz gives lag_max " +
              std::to_string(lag_max) + " samples, and amdf_span + lag_max = " +
              std::to_string(s.amdf_span + lag_max) + " exceeds the frame of 1000 samples; allowed " +
              std::to_string(lowest_f0) + " to " + std::to_string(p.f0_max - 1) + " Hz" + rate +
              " with an AMDF span of " + std::to_string(s.amdf_span) + " samples\n";
    return false;
  }
  s.lag_max = static_cast<int>(lag_max);
  s.lag_min = static_cast<int>(lag_min);
  s.frame_len = std::max(s.window_len, s.amdf_span + s.lag_max);

  // The frame buffer moves by one step per frame, so a step must fit inside the frame.
  if (s.step > s.frame_len) {
    message = "\nBad parameter step_ms: " + number_ms(p.step_ms) + " ms gives a step of " +
              std::to_string(s.step) + " samples, longer than the frame of " + std::to_string(s.frame_len) +
              " samples; allowed 1 to " + std::to_string(s.frame_len) + " samples\n";
    return false;
  }

  // The voicing decision reads n low-passed samples, all of which this frame must have written.
  const long n = voicing_window(p.sample_rate);
  if (n > s.amdf_span + s.lag_max || n > s.frame_len) {
    const long need = n - s.lag_max;
    message = "\nBad parameter amdf_span_ms: " + number_ms(p.amdf_span_ms) + " ms gives a span of " +
              std::to_string(s.amdf_span) + " samples; the voicing window of " + std::to_string(n) +
              " samples" + rate + " needs amdf_span + lag_max (" + std::to_string(s.lag_max) +
              ") of at least " + std::to_string(n) + "; allowed " + std::to_string(need) + " to " +
              std::to_string(kSpanLimit) + " samples\n";
    return false;
  }
  s.voicing_n = static_cast<int>(n);
  return true;
}

std::string binary_name_for(const std::string& text_name) {
  const std::size_t file_part = text_name.rfind('/');
  const std::size_t dot = text_name.find('.', file_part == std::string::npos ? 0 : file_part + 1);
  if (dot == std::string::npos) return std::string();
  return text_name.substr(0, dot + 1) + "pit";
}

void start_chain(FrameChain& chain, const PitchParams& p, const PitchSizes& s) {
  chain.setup.sample_rate = p.sample_rate;
  chain.setup.order = p.order;
  chain.setup.window_len = s.window_len;
  chain.setup.amdf_span = s.amdf_span;
  chain.setup.lag_max = s.lag_max;
  chain.setup.preemph_percent = p.preemph_percent;
  chain.setup.preemph_on = p.preemph_on != 0;
  chain.voicing_n = s.voicing_n;

  FrameAnalysis& fa = chain.analysis;
  // Places of lowpassed beyond amdf_span + lag_max are never written, so they hold 0 for the
  // whole run: the AMDF of a lag above lag_max compares the frame's end with silence.
  fa = FrameAnalysis{};
  make_lag_table(fa.lag_table);
  init_tracker(chain.tracker);
  init_voicing(chain.voicing, fa.k1, fa.k2);
  make_window(fa.window, s.window_len);
}

void analyse_frame(FrameChain& chain, const float* frame_samples) {
  FrameAnalysis& fa = chain.analysis;
  weight_frame(chain.setup, frame_samples, fa);
  autocorrelate(chain.setup, fa);
  reflection_pair(chain.setup, fa);
  lowpass_frame(chain.setup, frame_samples, fa);
  decide_voicing(chain.voicing, fa.k1, fa.k2, fa.lowpassed, frame_samples, chain.voicing_n);
  compute_amdf(chain.setup, fa);
  update_tracker(chain.tracker, chain.voicing, fa.amdf, fa.amdf_min);
}

namespace {

struct Run {
  PitchParams params;
  PitchSizes sizes;
  std::FILE* input = nullptr;
  std::FILE* text = nullptr;
  std::FILE* binary = nullptr;
  FrameChain chain;
  float frame_samples[kFrameCapacity] = {};
  unsigned char read_buffer[2 * kFrameCapacity] = {};
  std::int64_t frame_no = 1;  // wide enough for any run: 16 bits last only five minutes at 10 ms
  long progress = 1;
  std::int64_t samples_read = 0;
  bool carried_pitch = false;
  bool progress_warned = false;
  bool dot_flush = false;
};

// Reads `count` samples into the read buffer; false when the file returns fewer. Every whole
// sample returned counts towards samples_read.
bool read_block(Run& run, int count) {
  const std::size_t got = std::fread(run.read_buffer, 2, static_cast<std::size_t>(count), run.input);
  run.samples_read += static_cast<std::int64_t>(got);
  return got == static_cast<std::size_t>(count);
}

// The read buffer's first `count` little-endian samples as floats, unscaled.
void convert_block(const Run& run, int count, float* out) {
  for (int i = 0; i < count; ++i) {
    const auto lo = static_cast<std::uint16_t>(run.read_buffer[2 * i]);
    const auto hi = static_cast<std::uint16_t>(run.read_buffer[2 * i + 1]);
    out[i] = static_cast<float>(static_cast<std::int16_t>(lo | (hi << 8)));
  }
}

// First read: a whole frame. Next reads: one step, shifted in at the end. A short read is the
// end of the input and leaves the frame as it is.
bool read_frame(Run& run, bool first) {
  const int frame_len = run.sizes.frame_len;
  const int step = run.sizes.step;
  if (!read_block(run, first ? frame_len : step)) return false;
  if (first) {
    convert_block(run, frame_len, run.frame_samples);
  } else {
    std::memmove(run.frame_samples, run.frame_samples + step,
                 sizeof(float) * static_cast<std::size_t>(frame_len - step));
    convert_block(run, step, run.frame_samples + (frame_len - step));
  }
  return true;
}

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

void write_pitch_record(Run& run) {
  const VoicingState& vs = run.chain.voicing;
  int lag = 0;
  if (vs.voicing_state == 1 || (vs.voicing_state == 2 && run.carried_pitch)) {
    lag = run.chain.analysis.lag_table[run.chain.tracker.traced[0]];
    run.carried_pitch = true;
  } else {
    run.carried_pitch = false;
  }
  if (!(lag > run.sizes.lag_min && lag < run.sizes.lag_max)) lag = 0;

  const long rate = run.params.sample_rate;
  // The pitch is the rate as a float over the lag, in single precision.
  const float pitch = lag != 0 ? static_cast<float>(rate) / static_cast<float>(lag) : 0.0f;
  // The time is formed in double, so the millisecond digit stays right on inputs of any length.
  const double time = static_cast<double>(run.frame_no - 1) * static_cast<double>(run.params.step_ms) / 1000.0;
  std::fprintf(run.text, "%6" PRId64 "  %6.3f   %4.1f\n", run.frame_no, time, static_cast<double>(pitch));
  const auto value = static_cast<std::uint16_t>(lag != 0 ? rate / lag : 0);
  const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                  static_cast<unsigned char>(value >> 8)};
  std::fwrite(bytes, 1, 2, run.binary);
  std::fputc('.', stdout);
  if (run.dot_flush) std::fflush(stdout);
  ++run.frame_no;

  if (!write_progress(run.progress) && !run.progress_warned) {
    // The record is written; only the follower loses sight of the run. Say so once, go on.
    std::fprintf(stderr, "\nWarning: cannot create progress file %s: %s\n", kProgressName, std::strerror(errno));
    run.progress_warned = true;
  }
  ++run.progress;
}

void track_pitch(Run& run) {
  start_chain(run.chain, run.params, run.sizes);
  run.carried_pitch = false;
  std::memset(run.read_buffer, 0, sizeof run.read_buffer);

  bool more = read_frame(run, true);
  while (more) {
    analyse_frame(run.chain, run.frame_samples);
    write_pitch_record(run);
    more = read_frame(run, false);
  }
  std::fclose(run.input);
  run.input = nullptr;

  // One record per step of input: the records past the last whole frame repeat its decision.
  const std::int64_t step = run.sizes.step;
  const std::int64_t frames_due = run.samples_read / step + (run.samples_read % step != 0 ? 1 : 0);
  while (run.progress <= frames_due) write_pitch_record(run);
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
  const char* param_name = argc == 2 ? argv[1] : "amdf.ini";
  auto run = std::make_unique<Run>();
  PitchParams& p = run->params;
  std::string message;

  std::FILE* param_file = std::fopen(param_name, "r");
  if (param_file == nullptr) {
    std::printf("Wrong parameter file");
    return 1;
  }
  const bool read_ok = read_parameter_values(param_file, p, message);
  std::fclose(param_file);
  // Everything is checked before any file is created, so a rejected run loses nothing.
  if (!read_ok || !derive_sizes(p, run->sizes, message)) {
    std::fputs(message.c_str(), stdout);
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

  std::printf("\nWait. I am working!");
  track_pitch(*run);
  const bool text_ok = close_output(run->text, "ASCII", p.text_name);
  const bool binary_ok = close_output(run->binary, "BINARY", binary_name);
  if (!text_ok || !binary_ok) return 1;
  std::printf(" Done!\n");
  return 0;
}

}  // namespace pitchtrack
