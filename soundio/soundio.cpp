// Decoding through libsndfile, resampling through libsoxr, and the 16-bit conversion.
#include "soundio/soundio.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <type_traits>

namespace soundio {

Error::Error(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason), path_(std::move(path)), reason_(std::move(reason)) {}

namespace {

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};
using SndfilePtr = std::unique_ptr<SNDFILE, SndfileCloser>;

std::string format_name(int format) {
  std::string out;
  SF_FORMAT_INFO info{};
  info.format = format & SF_FORMAT_TYPEMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name) out = info.name;
  info = {};
  info.format = format & SF_FORMAT_SUBMASK;
  if (sf_command(nullptr, SFC_GET_FORMAT_INFO, &info, sizeof info) == 0 && info.name)
    out += out.empty() ? info.name : std::string(", ") + info.name;
  return out;
}

// What libsndfile's log tells of a stream's end: it reads a container whose data stops early as
// far as it goes, and an Ogg stream without its last page or with a hole in it, and says so
// only there.
struct EndFacts {
  bool cut = false;                 // a header announced more data than the file holds
  bool no_end_mark = false;         // an Ogg stream that stops without its end-of-stream page
  bool hole = false;                // the decoder skipped data it could not read
  std::uint64_t header_frames = 0;  // the frames that header announced, 0 when the log gives none
};

// The numbers of "LABEL : A (should be B)"; false when the line has no such pair.
bool sizes(const std::string& line, std::uint64_t& said, std::uint64_t& is) {
  const std::size_t colon = line.find(':'), should = line.find("(should be ");
  if (colon == std::string::npos || should == std::string::npos) return false;
  char* end = nullptr;
  said = std::strtoull(line.c_str() + colon + 1, &end, 10);
  is = std::strtoull(line.c_str() + should + 11, nullptr, 10);
  return end != line.c_str() + colon + 1;
}

// The first decimal number after `key` in the line, 0 when there is none.
std::uint64_t number_after(const std::string& line, const std::string& key) {
  const std::size_t at = line.find(key);
  if (at == std::string::npos) return 0;
  return std::strtoull(line.c_str() + at + key.size(), nullptr, 10);
}

// Bytes a frame takes in a container's data where every sample has the same size; 0 otherwise.
std::uint64_t frame_bytes(int format, int channels) {
  switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      return static_cast<std::uint64_t>(channels);
    case SF_FORMAT_PCM_16:
      return 2 * static_cast<std::uint64_t>(channels);
    case SF_FORMAT_PCM_24:
      return 3 * static_cast<std::uint64_t>(channels);
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT:
      return 4 * static_cast<std::uint64_t>(channels);
    case SF_FORMAT_DOUBLE:
      return 8 * static_cast<std::uint64_t>(channels);
    default:
      return 0;
  }
}

EndFacts end_facts(SNDFILE* f, const SF_INFO& info) {
  std::string log(16384, '\0');
  sf_command(f, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.resize(log.find('\0'));
  EndFacts e;
  // A data size of all ones is a recorder's "unknown", not a promise.
  constexpr std::uint64_t unknown_size = 0xFFFFFFFFu;
  std::uint64_t data_bytes = 0, counted = 0, fact = 0;
  bool in_fact = false;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const std::string bare = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    std::uint64_t said = 0, is = 0;
    // The data chunk of WAV, AIFF and AU, the whole of a W64 (its data line has no check).
    const bool data_line = bare.rfind("data ", 0) == 0 || bare.rfind("SSND ", 0) == 0 ||
                           bare.rfind("Data Size ", 0) == 0 || bare.rfind("riff ", 0) == 0;
    if (data_line && sizes(bare, said, is) && said > is && said != unknown_size) {
      e.cut = true;
      if (bare.rfind("riff ", 0) != 0) data_bytes = said;
    }
    if (bare.find("> file length") != std::string::npos || bare.find("truncated file") != std::string::npos)
      e.cut = true;
    // AIFF's COMM count and RF64's ds64 count, against the data there is.
    if (bare.find("not equal to frame count") != std::string::npos) {
      e.cut = true;
      counted = number_after(bare, "chunk (");
    }
    if (bare.find("does not match value from 'ds64' chunk of ") != std::string::npos) {
      e.cut = true;
      counted = number_after(bare, "chunk of ");
    }
    if (bare.rfind("fact ", 0) == 0)
      in_fact = true;
    else if (in_fact && bare.rfind("frames ", 0) == 0)
      fact = number_after(bare, ":");
    else if (!bare.empty() && line[0] != ' ')
      in_fact = false;
    if (bare.find("without an End-Of-Stream flag") != std::string::npos) e.no_end_mark = true;
    if (bare.find("reports a hole") != std::string::npos ||
        bare.find("looking for the next page") != std::string::npos)
      e.hole = true;
  }
  if (e.cut) {
    const std::uint64_t per_frame = frame_bytes(info.format, info.channels);
    e.header_frames = counted ? counted : fact ? fact : per_frame && data_bytes ? data_bytes / per_frame : 0;
  }
  return e;
}

std::string seconds(std::uint64_t frames, long rate) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.3f s", static_cast<double>(frames) / static_cast<double>(rate));
  return buf;
}

sf_count_t read_frames(SNDFILE* f, float* out, sf_count_t frames) { return sf_readf_float(f, out, frames); }
sf_count_t read_frames(SNDFILE* f, double* out, sf_count_t frames) { return sf_readf_double(f, out, frames); }

// libsndfile keeps the reason of a failed open in one process-wide place, which every other
// open overwrites; opens are taken one at a time so a failure's reason is its own.
std::mutex open_lock;

SndfilePtr open_file(const std::string& path, SF_INFO& info) {
  std::lock_guard<std::mutex> one_at_a_time(open_lock);
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0 && !ec)
      throw Error(path, "empty: the file holds no bytes");
    throw Error(path, std::string("cannot read: ") + sf_strerror(nullptr));
  }
  return file;
}

// Compressed streams whose header count is an estimate (an encoder's padding, a bit-rate guess)
// may decode a few of their blocks short of it without being damaged; far short is a cut file.
bool short_within_estimate(int format, sf_count_t announced, std::size_t decoded) {
  const int container = format & SF_FORMAT_TYPEMASK;
  if (container != SF_FORMAT_MPEG && container != SF_FORMAT_OGG) return false;
  const std::uint64_t missing = static_cast<std::uint64_t>(announced) - decoded;
  return missing <= std::max<std::uint64_t>(4 * 1152, static_cast<std::uint64_t>(announced) / 100);
}

void check_rates(double from_rate, double to_rate) {
  if (!(from_rate > 0 && to_rate > 0 && std::isfinite(from_rate) && std::isfinite(to_rate)))
    throw std::invalid_argument("resample: rates must be positive and finite (got " +
                                std::to_string(from_rate) + " and " + std::to_string(to_rate) + ")");
}

// Room taken at once for what a header announces, in samples: a damaged header can announce
// gigabytes in a file of a few hundred bytes, so never more than a generous ratio to the bytes
// the file holds; a recording that packs tighter than that (long silence) grows the rest of
// the way.
std::size_t plausible_samples(const std::string& path, std::uint64_t announced) {
  std::error_code ec;
  const std::uint64_t bytes = std::filesystem::file_size(path, ec);
  const std::uint64_t bound = std::max<std::uint64_t>(std::uint64_t{1} << 22, ec ? 0 : bytes * 32);
  return static_cast<std::size_t>(std::min(announced, bound));
}

void check_channels(int channels) {
  if (channels <= 0) throw std::invalid_argument("resample: the channel count must be positive");
}

void check_whole_frames(std::size_t samples, std::size_t channels) {
  if (samples % channels != 0)
    throw std::invalid_argument("resample: " + std::to_string(samples) +
                                " samples are not a whole number of " + std::to_string(channels) +
                                "-channel frames");
}

template <class Sample>
void to_int16_into(std::span<const Sample> x, std::int16_t* out, Clipping& counts) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = std::round(static_cast<double>(x[i]) * 32768.0);
    std::int16_t s;
    if (std::isnan(v)) {
      s = 0;
      ++counts.clipped;
      ++counts.not_a_number;
    } else if (v > 32767.0) {
      s = 32767;
      ++counts.clipped;
    } else if (v < -32768.0) {
      s = -32768;
      ++counts.clipped;
    } else {
      s = static_cast<std::int16_t>(v);
    }
    out[i] = s;
  }
}

template <class Sample>
Int16 to_int16_any(std::span<const Sample> x) {
  Int16 out;
  out.samples.resize(x.size());
  Clipping counts;
  to_int16_into(x, out.samples.data(), counts);
  out.clipped = counts.clipped;
  out.not_a_number = counts.not_a_number;
  return out;
}

template <class Sample>
void check_channel(const Decoder<Sample>& d, int channel) {
  if (channel >= d.channels())
    throw std::invalid_argument("channel " + std::to_string(channel) + " does not exist: the sound has " +
                                std::to_string(d.channels()) + " channel(s), numbered from 0");
}

}  // namespace

// ---- Decoder ---------------------------------------------------------------------------------

// Stretches of a file decoded on threads of their own, each through its own handle and an
// exact seek, handed to the one reader in order; at most `slots` are held at once.
template <class Sample>
class Segments {
 public:
  struct Slot {
    std::vector<Sample> data;
    std::size_t frames = 0;
    bool ready = false, whole = false;  // whole: every frame asked for, without an error
  };

  // Stretches 0 .. count - 1 of decoder_segment_frames frames each, a thread for each handle.
  Segments(std::vector<SndfilePtr> handles, int channels, std::size_t count)
      : channels_(channels), count_(count), slots_(2 * handles.size()) {
    for (SndfilePtr& h : handles)
      threads_.emplace_back([this, f = std::move(h)]() mutable { work(std::move(f)); });
  }
  // A handle of its own on the file at path that is `file` (its device and inode), for a thread:
  // null when the name is by now another file's (one put in its place), whose stretches would
  // not belong, or when it cannot be had.
  static SndfilePtr open_own(const std::string& path, const struct stat& file, int channels) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || st.st_dev != file.st_dev || st.st_ino != file.st_ino) {
      ::close(fd);
      return nullptr;
    }
    SF_INFO info{};
    std::lock_guard<std::mutex> one_at_a_time(open_lock);
    SndfilePtr f(sf_open_fd(fd, SFM_READ, &info, SF_TRUE));  // closes fd, on failure too
    if (!f || info.channels != channels) return nullptr;
    sf_command(f.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    sf_command(f.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
    return f;
  }
  ~Segments() {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  std::size_t count() const { return count_; }

  // Stretch k (the one after the last released), once decoded: the reader's until released.
  Slot& wait(std::size_t k) {
    std::unique_lock<std::mutex> lock(m_);
    Slot& s = slots_[k % slots_.size()];
    ready_.wait(lock, [&] { return s.ready; });
    return s;
  }
  // Stretch k is done with: its slot takes a later one.
  void release(std::size_t k) {
    {
      std::lock_guard<std::mutex> lock(m_);
      slots_[k % slots_.size()].ready = false;
      released_ = k + 1;
    }
    room_.notify_all();
  }

 private:
  void work(SndfilePtr file) {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    for (;;) {
      std::size_t k;
      Slot* s;
      {
        std::unique_lock<std::mutex> lock(m_);
        room_.wait(lock, [&] { return stop_ || next_ >= count_ || next_ < released_ + slots_.size(); });
        if (stop_ || next_ >= count_) return;
        k = next_++;
        s = &slots_[k % slots_.size()];
      }
      // The slot is this thread's alone until it is marked ready.
      std::size_t got = 0;
      bool whole = false;
      if (file) {
        s->data.resize(decoder_segment_frames * ch);
        const auto at = static_cast<sf_count_t>(k * decoder_segment_frames);
        if (sf_seek(file.get(), at, SEEK_SET) == at) {
          for (sf_count_t n; got < decoder_segment_frames; got += static_cast<std::size_t>(n)) {
            n = read_frames(file.get(), s->data.data() + got * ch,
                            static_cast<sf_count_t>(decoder_segment_frames - got));
            if (n <= 0) break;
          }
          whole = got == decoder_segment_frames && sf_error(file.get()) == SF_ERR_NO_ERROR;
        }
      }
      {
        std::lock_guard<std::mutex> lock(m_);
        s->frames = got;
        s->whole = whole;
        s->ready = true;
      }
      ready_.notify_all();
    }
  }

  int channels_;
  std::size_t count_;
  std::mutex m_;
  std::condition_variable room_, ready_;
  std::vector<Slot> slots_;
  std::size_t next_ = 0, released_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

template <class Sample>
struct Decoder<Sample>::impl {
  std::string path;
  SndfilePtr file;
  // Decoding on several threads: the stretches not yet handed out, and where in the current
  // one the next block starts. Once they are over (or one is not whole), the one handle reads on.
  std::unique_ptr<Segments<Sample>> segments;
  std::size_t segment = 0, in_segment = 0;
  SF_INFO info{};
  std::string format;
  std::size_t announced = 0;
  std::vector<Sample> block;
  std::size_t frames = 0;
  std::size_t not_a_number = 0, infinite = 0;
  bool may_hold_non_numbers = true;  // integer data cannot
  bool over = false, shorter = false;
  std::exception_ptr failure;  // what the end found wrong, again for every later call
  std::vector<std::string> warnings;

  // A sample that is no number would be smeared by the resampler over every output sample its
  // filter reaches; it is silence here, and counted. The look is at the exponent's bits (all
  // ones), four samples at a time; the rare block that has any is mended sample by sample.
  void numbers_only(Sample* x, std::size_t n) {
    if (!may_hold_non_numbers) return;
    using Bits = std::conditional_t<sizeof(Sample) == 4, std::uint32_t, std::uint64_t>;
    constexpr Bits exponent = static_cast<Bits>(sizeof(Sample) == 4 ? 0x7F800000u : 0x7FF0000000000000u);
    auto odd = [&](std::size_t i) {
      Bits b;
      std::memcpy(&b, x + i, sizeof b);
      return Bits{(b & exponent) == exponent};
    };
    Bits a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      a0 |= odd(i);
      a1 |= odd(i + 1);
      a2 |= odd(i + 2);
      a3 |= odd(i + 3);
    }
    for (; i < n; ++i) a0 |= odd(i);
    if ((a0 | a1 | a2 | a3) == 0) return;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isfinite(x[k])) continue;
      ++(std::isnan(x[k]) ? not_a_number : infinite);
      x[k] = 0;
    }
  }

  std::string held() const { return "; read the " + std::to_string(frames) + " frames it holds"; }

  // The checks a whole read makes at the end. A stream that stops before its end, in any
  // format, is read as far as it decodes and says so; only one that decodes to nothing fails.
  void end() {
    over = true;
    const int err = sf_error(file.get());
    const EndFacts log = end_facts(file.get(), info);
    const long rate = info.samplerate;
    // The frames the stream should have had, 0 when nothing says.
    const std::uint64_t promised = announced > frames           ? announced
                                   : log.header_frames > frames ? log.header_frames
                                                                : 0;
    if (frames == 0) {
      if (err != SF_ERR_NO_ERROR) throw Error(path, std::string("damaged: ") + sf_error_number(err));
      if (announced > 0 || log.cut || log.no_end_mark || log.hole)
        throw Error(path,
                    "damaged: the stream ends before its first frame" +
                        (promised ? " (its header gives " + seconds(promised, rate) + ")" : std::string()));
      throw Error(path, "empty: the file holds no audio frames");
    }
    if (not_a_number || infinite) {
      std::string w = std::to_string(not_a_number ? not_a_number : infinite) + " of the " +
                      std::to_string(frames * static_cast<std::size_t>(info.channels)) + " samples " +
                      (not_a_number ? "are not a number (NaN)" : "are infinite");
      if (not_a_number && infinite) w += " and " + std::to_string(infinite) + " are infinite";
      warnings.push_back(w + "; read as 0");
    }
    const std::string of_header = promised ? " of the " + seconds(promised, rate) + " its header gives" : "";
    if (log.hole) {
      warnings.push_back(
          "the stream is damaged: the decoder skipped data it could not read, so what follows comes early; "
          "read the " +
          std::to_string(frames) + " frames it gives (" + seconds(frames, rate) + of_header + ")");
    } else if (announced > frames && short_within_estimate(info.format, info.frames, frames)) {
      warnings.push_back("decoded " + std::to_string(frames) + " of the about " +
                         std::to_string(info.frames) + " frames the stream's header estimates");
    } else if (promised) {
      warnings.push_back("the stream ends after " + seconds(frames, rate) + of_header + held());
    } else if (log.cut) {
      warnings.push_back("the stream ends after " + seconds(frames, rate) +
                         ", before the end its header gives" + held());
    } else if (log.no_end_mark) {
      warnings.push_back("the stream ends after " + seconds(frames, rate) +
                         " without its end-of-stream mark" + held());
    }
    shorter = log.hole || log.cut || log.no_end_mark || announced > frames;
    if (err != SF_ERR_NO_ERROR)
      warnings.push_back("the decoder stopped with an error after " + seconds(frames, rate) + ": " +
                         sf_error_number(err) + held());
    file.reset();
    block = {};
  }
};

template <class Sample>
Decoder<Sample>::Decoder(const std::string& path, int threads) : p_(std::make_unique<impl>()) {
  impl& d = *p_;
  d.path = path;
  // The file the name stands for before and after the open: the same one, or no threads.
  struct stat before{}, after{};
  const bool may_share = threads > 1 && ::stat(path.c_str(), &before) == 0;
  d.file = open_file(path, d.info);
  if (d.info.samplerate <= 0 || d.info.channels <= 0)
    throw Error(path, "damaged: the header gives no sample rate or channel count");
  // Below this no sound is recorded: such a header is damaged, and the way from it to an
  // analysis rate would ask for memory by the ratio of the rates.
  if (d.info.samplerate < lowest_rate)
    throw Error(path, "damaged: the header gives a rate of " + std::to_string(d.info.samplerate) +
                          "/s; no recording is made below " + std::to_string(lowest_rate) + "/s");
  if (d.info.samplerate < low_rate)
    d.warnings.push_back("a very low rate: at " + std::to_string(d.info.samplerate) +
                         "/s the recording holds nothing above " + std::to_string(d.info.samplerate / 2) +
                         " Hz");
  d.format = format_name(d.info.format);
  switch (d.info.format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_PCM_16:
    case SF_FORMAT_PCM_24:
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW:
      d.may_hold_non_numbers = false;
      break;
    default:
      break;
  }
  // Integer data is scaled to -1..1; float data keeps its values, so clipping is seen later.
  sf_command(d.file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(d.file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  // The header's count is a promise to check at the end, not a size to trust.
  if (d.info.frames > 0 && d.info.frames < SF_COUNT_MAX)
    d.announced = static_cast<std::size_t>(d.info.frames);
  // FLAC seeks to the exact frame, and its frames decode alike from any start. The last
  // stretch or two are left to this handle, which reads to the end as one thread would.
  const std::size_t stretches = d.announced / decoder_segment_frames;
  if (may_share && S_ISREG(before.st_mode) && (d.info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC &&
      d.info.seekable && stretches >= 3) {
    // Every handle opened here, between two looks at the name that find the same file.
    std::vector<SndfilePtr> handles;
    for (int t = 0; t < threads; ++t)
      if (SndfilePtr f = Segments<Sample>::open_own(path, before, d.info.channels))
        handles.push_back(std::move(f));
    if (handles.size() == static_cast<std::size_t>(threads) && ::stat(path.c_str(), &after) == 0 &&
        after.st_dev == before.st_dev && after.st_ino == before.st_ino)
      d.segments = std::make_unique<Segments<Sample>>(std::move(handles), d.info.channels, stretches - 1);
  }
}

template <class Sample>
Decoder<Sample>::~Decoder() = default;
template <class Sample>
Decoder<Sample>::Decoder(Decoder&&) noexcept = default;
template <class Sample>
Decoder<Sample>& Decoder<Sample>::operator=(Decoder&&) noexcept = default;

template <class Sample>
long Decoder<Sample>::rate() const {
  return p_->info.samplerate;
}
template <class Sample>
int Decoder<Sample>::channels() const {
  return p_->info.channels;
}
template <class Sample>
const std::string& Decoder<Sample>::format() const {
  return p_->format;
}
template <class Sample>
std::size_t Decoder<Sample>::announced() const {
  return p_->announced;
}
template <class Sample>
std::size_t Decoder<Sample>::frames() const {
  return p_->frames;
}
template <class Sample>
bool Decoder<Sample>::over() const {
  return p_->over;
}
template <class Sample>
std::size_t Decoder<Sample>::not_a_number() const {
  return p_->not_a_number;
}
template <class Sample>
std::size_t Decoder<Sample>::infinite() const {
  return p_->infinite;
}
template <class Sample>
bool Decoder<Sample>::shorter_than_header() const {
  return p_->shorter;
}
template <class Sample>
const std::vector<std::string>& Decoder<Sample>::warnings() const {
  return p_->warnings;
}

template <class Sample>
std::span<const Sample> Decoder<Sample>::next() {
  impl& d = *p_;
  if (d.failure) std::rethrow_exception(d.failure);
  if (d.over) return {};
  const std::size_t ch = static_cast<std::size_t>(d.info.channels);
  while (d.segments) {
    if (d.in_segment == decoder_segment_frames) {
      d.segments->release(d.segment++);
      d.in_segment = 0;
    }
    if (d.segment < d.segments->count()) {
      typename Segments<Sample>::Slot& s = d.segments->wait(d.segment);
      if (s.whole) {
        // A block of the stretch, where one thread's block would have been.
        Sample* b = s.data.data() + d.in_segment * ch;
        d.in_segment += block_frames;
        d.numbers_only(b, block_frames * ch);
        d.frames += block_frames;
        return {b, block_frames * ch};
      }
    }
    // The stretches are over, or this one is not whole: the one handle reads on from its start.
    const auto at = static_cast<sf_count_t>(d.segment * decoder_segment_frames);
    d.segments.reset();
    if (sf_seek(d.file.get(), at, SEEK_SET) != at) {
      d.failure = std::make_exception_ptr(
          Error(d.path, "cannot read: the decoder cannot return to frame " + std::to_string(at)));
      d.file.reset();
      std::rethrow_exception(d.failure);
    }
  }
  if (d.block.empty()) d.block.resize(block_frames * ch);
  const sf_count_t got = read_frames(d.file.get(), d.block.data(), static_cast<sf_count_t>(block_frames));
  if (got > 0) {
    d.numbers_only(d.block.data(), static_cast<std::size_t>(got) * ch);
    d.frames += static_cast<std::size_t>(got);
    return {d.block.data(), static_cast<std::size_t>(got) * ch};
  }
  try {
    d.end();
  } catch (...) {
    d.failure = std::current_exception();
    d.file.reset();
    d.block = {};
    throw;
  }
  return {};
}

template class Decoder<float>;
template class Decoder<double>;

// ---- Resampler -------------------------------------------------------------------------------

template <class Sample>
struct Resampler<Sample>::impl {
  double from = 0, to = 0;
  std::size_t ch = 1;
  bool same = false, finished = false;
  std::unique_ptr<soxr, void (*)(soxr_t)> rs{nullptr, soxr_delete};
  std::vector<Sample> out;  // what came out of the last call
  std::size_t in_frames = 0, out_frames = 0;

  void grow(std::size_t frames) {
    if (out.size() < frames * ch) out.resize(frames * ch);
  }
};

template <class Sample>
Resampler<Sample>::Resampler(double from_rate, double to_rate, int channels) : p_(std::make_unique<impl>()) {
  check_rates(from_rate, to_rate);
  check_channels(channels);
  impl& r = *p_;
  r.from = from_rate;
  r.to = to_rate;
  r.ch = static_cast<std::size_t>(channels);
  r.same = from_rate == to_rate;
  if (r.same) return;
  constexpr soxr_datatype_t type = std::is_same_v<Sample, float> ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the result must not depend on how many cores the machine has.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  r.rs.reset(soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &err, &io, &quality, &runtime));
  if (!r.rs || err) throw std::runtime_error(std::string("resample: libsoxr: ") + (err ? err : "failed"));
}

template <class Sample>
Resampler<Sample>::~Resampler() = default;
template <class Sample>
Resampler<Sample>::Resampler(Resampler&&) noexcept = default;
template <class Sample>
Resampler<Sample>& Resampler<Sample>::operator=(Resampler&&) noexcept = default;

template <class Sample>
std::size_t Resampler<Sample>::frames_in() const {
  return p_->in_frames;
}
template <class Sample>
std::size_t Resampler<Sample>::frames_out() const {
  return p_->out_frames;
}

template <class Sample>
std::span<const Sample> Resampler<Sample>::process(std::span<const Sample> in) {
  impl& r = *p_;
  if (r.finished) throw std::logic_error("resample: input after the end");
  check_whole_frames(in.size(), r.ch);
  const std::size_t frames = in.size() / r.ch;
  r.in_frames += frames;
  if (r.same) {
    r.out_frames += frames;
    return in;
  }
  // No input is no call: a null buffer would tell libsoxr the input has ended.
  if (frames == 0) return {};
  // Everything in; out comes what the filter has ready, which may take more than one call.
  const double ratio = r.to / r.from;
  std::size_t used = 0, done = 0;
  for (;;) {
    const std::size_t room = static_cast<std::size_t>(static_cast<double>(frames - used) * ratio) + 256;
    r.grow(done + room);
    std::size_t idone = 0, odone = 0;
    if (soxr_error_t err = soxr_process(r.rs.get(), in.data() + used * r.ch, frames - used, &idone,
                                        r.out.data() + done * r.ch, room, &odone))
      throw std::runtime_error(std::string("resample: libsoxr: ") + err);
    used += idone;
    done += odone;
    if (used == frames && odone < room) break;
    if (idone == 0 && odone == 0) throw std::runtime_error("resample: libsoxr took no input");
  }
  r.out_frames += done;
  return {r.out.data(), done * r.ch};
}

template <class Sample>
std::span<const Sample> Resampler<Sample>::finish() {
  impl& r = *p_;
  if (r.finished) throw std::logic_error("resample: finished twice");
  r.finished = true;
  if (r.same) return {};
  const std::size_t target = resampled_frames(r.in_frames, r.from, r.to);
  if (r.out_frames > target)
    throw std::runtime_error("resample: libsoxr gave " + std::to_string(r.out_frames) + " frames of the " +
                             std::to_string(target) + " the input makes");
  // Flush (null input) until the output is whole or libsoxr has no more.
  const std::size_t need = target - r.out_frames;
  r.grow(need);
  std::size_t done = 0;
  while (done < need) {
    std::size_t idone = 0, odone = 0;
    if (soxr_error_t err =
            soxr_process(r.rs.get(), nullptr, 0, &idone, r.out.data() + done * r.ch, need - done, &odone))
      throw std::runtime_error(std::string("resample: libsoxr: ") + err);
    done += odone;
    if (odone == 0) break;
  }
  // libsoxr gives ceil of the exact length at most; a frame short at the very end stays silent.
  std::fill(r.out.begin() + static_cast<std::ptrdiff_t>(done * r.ch),
            r.out.begin() + static_cast<std::ptrdiff_t>(need * r.ch), Sample(0));
  r.out_frames = target;
  return {r.out.data(), need * r.ch};
}

template class Resampler<float>;
template class Resampler<double>;

// ---- Whole files: the streams fed once -------------------------------------------------------

namespace {

template <class Sample>
Sound<Sample> read_file(const std::string& path) {
  Decoder<Sample> d(path);
  Sound<Sample> sound;
  sound.rate = d.rate();
  sound.channels = d.channels();
  sound.format = d.format();
  const std::size_t ch = static_cast<std::size_t>(d.channels());
  if (d.announced() > 0)
    sound.samples.reserve(plausible_samples(path, static_cast<std::uint64_t>(d.announced()) * ch));
  for (std::span<const Sample> b; !(b = d.next()).empty();)
    sound.samples.insert(sound.samples.end(), b.begin(), b.end());
  // Room left over from a header that announced more is given back (a copy, so only when it
  // is worth it).
  if (sound.samples.capacity() - sound.samples.size() > sound.samples.size() / 16)
    sound.samples.shrink_to_fit();
  sound.frames = d.frames();
  sound.not_a_number = d.not_a_number();
  sound.infinite = d.infinite();
  sound.warnings = d.warnings();
  return sound;
}

template <class Sample>
std::vector<Sample> resample_any(std::span<const Sample> x, double from_rate, double to_rate, int channels) {
  check_rates(from_rate, to_rate);
  check_channels(channels);
  const std::size_t ch = static_cast<std::size_t>(channels);
  check_whole_frames(x.size(), ch);
  if (from_rate == to_rate) return std::vector<Sample>(x.begin(), x.end());
  const std::size_t out_frames = resampled_frames(x.size() / ch, from_rate, to_rate);
  std::vector<Sample> out;
  if (out_frames == 0) return out;
  out.reserve(out_frames * ch);
  Resampler<Sample> r(from_rate, to_rate, channels);
  for (std::size_t at = 0; at < x.size(); at += block_frames * ch) {
    std::span<const Sample> y = r.process(x.subspan(at, std::min(block_frames * ch, x.size() - at)));
    out.insert(out.end(), y.begin(), y.end());
  }
  std::span<const Sample> y = r.finish();
  out.insert(out.end(), y.begin(), y.end());
  return out;
}

}  // namespace

Sound<float> read_float(const std::string& path) { return read_file<float>(path); }
Sound<double> read_double(const std::string& path) { return read_file<double>(path); }

template <class Sample>
void mono(std::span<const Sample> frames, int channels, int channel, Sample* out) {
  const std::size_t ch = static_cast<std::size_t>(channels);
  const std::size_t n = frames.size() / ch;
  for (std::size_t f = 0; f < n; ++f) {
    const Sample* frame = frames.data() + f * ch;
    if (channel >= 0) {
      out[f] = frame[channel];
    } else {
      double sum = 0;
      for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
      out[f] = static_cast<Sample>(sum / static_cast<double>(ch));
    }
  }
}
template void mono(std::span<const float>, int, int, float*);
template void mono(std::span<const double>, int, int, double*);

template <class Sample>
std::vector<Sample> mono(const Sound<Sample>& sound, int channel) {
  if (channel >= sound.channels)
    throw std::invalid_argument("channel " + std::to_string(channel) + " does not exist: the sound has " +
                                std::to_string(sound.channels) + " channel(s), numbered from 0");
  std::vector<Sample> out(sound.frames);
  mono(std::span<const Sample>(sound.samples.data(), sound.frames * static_cast<std::size_t>(sound.channels)),
       sound.channels, channel, out.data());
  return out;
}
template std::vector<float> mono(const Sound<float>&, int);
template std::vector<double> mono(const Sound<double>&, int);

std::size_t resampled_frames(std::size_t frames, double from_rate, double to_rate) {
  check_rates(from_rate, to_rate);
  if (from_rate == to_rate) return frames;
  return static_cast<std::size_t>(std::llround(static_cast<double>(frames) * to_rate / from_rate));
}

std::vector<float> resample(std::span<const float> x, double from_rate, double to_rate, int channels) {
  return resample_any(x, from_rate, to_rate, channels);
}
std::vector<double> resample(std::span<const double> x, double from_rate, double to_rate, int channels) {
  return resample_any(x, from_rate, to_rate, channels);
}

Int16 to_int16(std::span<const float> x) { return to_int16_any(x); }
Int16 to_int16(std::span<const double> x) { return to_int16_any(x); }
void to_int16(std::span<const float> x, std::int16_t* out, Clipping& counts) {
  to_int16_into(x, out, counts);
}
void to_int16(std::span<const double> x, std::int16_t* out, Clipping& counts) {
  to_int16_into(x, out, counts);
}

// ---- Stream ----------------------------------------------------------------------------------

struct Stream::impl {
  // The channel is checked once the file is open, before anything is decoded.
  impl(const std::string& path, long rate_, int channel_)
      : decoder(path),
        channel(existing(channel_)),
        rate(rate_),
        resampler(static_cast<double>(decoder.rate()), static_cast<double>(rate_)) {}
  int existing(int c) const {
    check_channel(decoder, c);
    return c;
  }

  Decoder<float> decoder;
  int channel;
  long rate;
  Resampler<float> resampler;
  std::vector<float> one;  // the block's one channel
  std::vector<std::int16_t> pcm;
  Clipping clipping;
  std::size_t samples = 0;
  bool over = false;
};

Stream::Stream(const std::string& path, long rate, int channel) {
  if (rate <= 0) throw std::invalid_argument("soundio::Stream: the rate must be positive");
  p_ = std::make_unique<impl>(path, rate, channel);
}
Stream::~Stream() = default;
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;

std::span<const std::int16_t> Stream::next() {
  impl& s = *p_;
  for (;;) {
    if (s.over) return {};
    const std::span<const float> block = s.decoder.next();
    std::span<const float> at_rate;
    if (block.empty()) {
      at_rate = s.resampler.finish();
      s.over = true;
    } else if (s.decoder.channels() == 1) {
      // One channel is its own average, to the bit.
      at_rate = s.resampler.process(block);
    } else {
      s.one.resize(block.size() / static_cast<std::size_t>(s.decoder.channels()));
      mono(block, s.decoder.channels(), s.channel, s.one.data());
      at_rate = s.resampler.process(s.one);
    }
    if (at_rate.empty()) continue;
    s.pcm.resize(at_rate.size());
    to_int16(at_rate, s.pcm.data(), s.clipping);
    s.samples += at_rate.size();
    return s.pcm;
  }
}

bool Stream::over() const { return p_->over; }
long Stream::rate() const { return p_->rate; }
long Stream::source_rate() const { return p_->decoder.rate(); }
int Stream::source_channels() const { return p_->decoder.channels(); }
const std::string& Stream::format() const { return p_->decoder.format(); }
std::size_t Stream::announced_frames() const { return p_->decoder.announced(); }
std::size_t Stream::source_frames() const { return p_->decoder.frames(); }
std::size_t Stream::samples() const { return p_->samples; }
const Clipping& Stream::clipping() const { return p_->clipping; }
std::size_t Stream::not_a_number() const { return p_->decoder.not_a_number(); }
std::size_t Stream::infinite() const { return p_->decoder.infinite(); }
bool Stream::shorter_than_header() const { return p_->decoder.shorter_than_header(); }
const std::vector<std::string>& Stream::warnings() const { return p_->decoder.warnings(); }

Prepared prepare(const std::string& path, long rate, int channel) {
  if (rate <= 0) throw std::invalid_argument("prepare: the rate must be positive");
  Stream s(path, rate, channel);
  Prepared p;
  if (s.announced_frames() > 0) {
    const std::size_t frames = plausible_samples(path, s.announced_frames());
    p.pcm.samples.reserve(
        resampled_frames(frames, static_cast<double>(s.source_rate()), static_cast<double>(rate)));
  }
  for (std::span<const std::int16_t> b; !(b = s.next()).empty();)
    p.pcm.samples.insert(p.pcm.samples.end(), b.begin(), b.end());
  p.pcm.clipped = s.clipping().clipped;
  p.pcm.not_a_number = s.clipping().not_a_number;
  p.source_rate = s.source_rate();
  p.source_channels = s.source_channels();
  p.source_frames = s.source_frames();
  p.not_a_number = s.not_a_number();
  p.infinite = s.infinite();
  p.format = s.format();
  p.warnings = s.warnings();
  return p;
}

std::vector<std::string> warnings(const std::vector<std::string>& file,
                                  std::initializer_list<ClippedAt> clipped) {
  std::vector<std::string> out = file;
  for (const ClippedAt& c : clipped)
    if (c.samples)
      out.push_back(std::to_string(c.samples) + " samples clipped to 16 bits at " + std::to_string(c.rate) +
                    "/s");
  return out;
}

}  // namespace soundio
