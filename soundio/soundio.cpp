// Decoding through libsndfile, resampling through libsoxr, and the 16-bit conversion.
#include "soundio/soundio.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <sstream>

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

// libsndfile reads a WAV or AIFF whose data stops early as far as it goes and only says so in
// its log; these are the log lines that mean the header announced more than the file holds.
bool log_says_truncated(SNDFILE* f) {
  std::string log(16384, '\0');
  sf_command(f, SFC_GET_LOG_INFO, log.data(), static_cast<int>(log.size()));
  log.resize(log.find('\0'));
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    bool data_line = line.rfind("data", 0) == 0 || line.rfind("SSND", 0) == 0;
    if ((data_line && line.find("(should be") != std::string::npos) ||
        line.find("> file length") != std::string::npos ||
        line.find("not equal to frame count") != std::string::npos)
      return true;
  }
  return false;
}

sf_count_t read_frames(SNDFILE* f, float* out, sf_count_t frames) { return sf_readf_float(f, out, frames); }
sf_count_t read_frames(SNDFILE* f, double* out, sf_count_t frames) { return sf_readf_double(f, out, frames); }

// libsndfile keeps the reason of a failed open in one process-wide place, which every other
// open overwrites; opens are taken one at a time so a failure's reason is its own.
std::mutex open_lock;

SndfilePtr open_file(const std::string& path, SF_INFO& info) {
  std::lock_guard<std::mutex> one_at_a_time(open_lock);
  SndfilePtr file(sf_open(path.c_str(), SFM_READ, &info));
  if (!file) throw Error(path, std::string("cannot read: ") + sf_strerror(nullptr));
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

template <class Sample>
Sound<Sample> read_file(const std::string& path) {
  SF_INFO info{};
  SndfilePtr file = open_file(path, info);
  if (info.samplerate <= 0 || info.channels <= 0)
    throw Error(path, "damaged: the header gives no sample rate or channel count");

  Sound<Sample> sound;
  sound.rate = info.samplerate;
  sound.channels = info.channels;
  sound.format = format_name(info.format);
  // Integer data is scaled to -1..1; float data keeps its values, so clipping is seen later.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
  sf_command(file.get(), SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

  // The header's count is a promise to check, not a size to trust: read in blocks to the end.
  const sf_count_t block = 65536;
  const std::size_t ch = static_cast<std::size_t>(info.channels);
  std::size_t frames = 0;
  bool known = info.frames > 0 && info.frames < SF_COUNT_MAX;
  // Reserve what the header announces only up to what a few seconds' growth would reach anyway:
  // a damaged header can announce gigabytes in a file of a few hundred bytes.
  if (known)
    sound.samples.reserve(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(info.frames) * ch, std::uint64_t{1} << 22));
  for (;;) {
    sound.samples.resize((frames + block) * ch);
    sf_count_t got = read_frames(file.get(), sound.samples.data() + frames * ch, block);
    if (got <= 0) break;
    frames += static_cast<std::size_t>(got);
  }
  sound.samples.resize(frames * ch);
  sound.samples.shrink_to_fit();
  if (int err = sf_error(file.get()); err != SF_ERR_NO_ERROR)
    throw Error(path, std::string("damaged: ") + sf_error_number(err));
  if (frames == 0) throw Error(path, "empty: the file holds no audio frames");
  if (known && frames < static_cast<std::size_t>(info.frames)) {
    if (!short_within_estimate(info.format, info.frames, frames))
      throw Error(path, "damaged: decoded " + std::to_string(frames) + " of the " +
                            std::to_string(info.frames) + " frames its header announces");
    sound.warnings.push_back("decoded " + std::to_string(frames) + " of the about " +
                             std::to_string(info.frames) + " frames the stream's header estimates");
  }
  if (log_says_truncated(file.get()))
    sound.warnings.push_back("the file is shorter than its header says (truncated?); read the " +
                             std::to_string(frames) + " frames it holds");
  sound.frames = frames;
  return sound;
}

void check_rates(double from_rate, double to_rate) {
  if (!(from_rate > 0 && to_rate > 0 && std::isfinite(from_rate) && std::isfinite(to_rate)))
    throw std::invalid_argument("resample: rates must be positive and finite (got " +
                                std::to_string(from_rate) + " and " + std::to_string(to_rate) + ")");
}

template <class Sample>
std::vector<Sample> resample_any(std::span<const Sample> x, double from_rate, double to_rate, int channels) {
  check_rates(from_rate, to_rate);
  if (channels <= 0) throw std::invalid_argument("resample: the channel count must be positive");
  const std::size_t ch = static_cast<std::size_t>(channels);
  if (x.size() % ch != 0)
    throw std::invalid_argument("resample: " + std::to_string(x.size()) +
                                " samples are not a whole number of " + std::to_string(channels) +
                                "-channel frames");
  const std::size_t in_frames = x.size() / ch;
  if (from_rate == to_rate) return std::vector<Sample>(x.begin(), x.end());
  const std::size_t out_frames = resampled_frames(in_frames, from_rate, to_rate);
  std::vector<Sample> out(out_frames * ch);
  if (out_frames == 0) return out;

  constexpr soxr_datatype_t type = std::is_same_v<Sample, float> ? SOXR_FLOAT32_I : SOXR_FLOAT64_I;
  soxr_io_spec_t io = soxr_io_spec(type, type);
  io.flags |= SOXR_NO_DITHER;
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  // One thread: the result must not depend on how many cores the machine has.
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t err = nullptr;
  std::unique_ptr<soxr, void (*)(soxr_t)> rs(
      soxr_create(from_rate, to_rate, static_cast<unsigned>(channels), &err, &io, &quality, &runtime),
      soxr_delete);
  if (!rs || err) throw std::runtime_error(std::string("resample: libsoxr: ") + (err ? err : "failed"));

  // Feed everything, then flush (null input) until the output is full or soxr has no more.
  std::size_t done = 0, used = 0;
  while (done < out_frames) {
    const bool flushing = used == in_frames;
    std::size_t idone = 0, odone = 0;
    err = soxr_process(rs.get(), flushing ? nullptr : x.data() + used * ch, in_frames - used, &idone,
                       out.data() + done * ch, out_frames - done, &odone);
    if (err) throw std::runtime_error(std::string("resample: libsoxr: ") + err);
    used += idone;
    done += odone;
    if (flushing && odone == 0) break;
  }
  // soxr gives ceil of the exact length at most; a frame short at the very end stays silent.
  return out;
}

template <class Sample>
Int16 to_int16_any(std::span<const Sample> x) {
  Int16 out;
  out.samples.resize(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    double v = std::round(static_cast<double>(x[i]) * 32768.0);
    std::int16_t s;
    if (std::isnan(v)) {
      s = 0;
      ++out.clipped;
    } else if (v > 32767.0) {
      s = 32767;
      ++out.clipped;
    } else if (v < -32768.0) {
      s = -32768;
      ++out.clipped;
    } else {
      s = static_cast<std::int16_t>(v);
    }
    out.samples[i] = s;
  }
  return out;
}

}  // namespace

Sound<float> read_float(const std::string& path) { return read_file<float>(path); }
Sound<double> read_double(const std::string& path) { return read_file<double>(path); }

template <class Sample>
std::vector<Sample> mono(const Sound<Sample>& sound, int channel) {
  const std::size_t ch = static_cast<std::size_t>(sound.channels);
  if (channel >= sound.channels)
    throw std::invalid_argument("channel " + std::to_string(channel) + " does not exist: the sound has " +
                                std::to_string(sound.channels) + " channel(s), numbered from 0");
  std::vector<Sample> out(sound.frames);
  for (std::size_t f = 0; f < sound.frames; ++f) {
    const Sample* frame = sound.samples.data() + f * ch;
    if (channel >= 0) {
      out[f] = frame[channel];
    } else {
      double sum = 0;
      for (std::size_t c = 0; c < ch; ++c) sum += frame[c];
      out[f] = static_cast<Sample>(sum / static_cast<double>(ch));
    }
  }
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

Prepared prepare(const std::string& path, long rate, int channel) {
  if (rate <= 0) throw std::invalid_argument("prepare: the rate must be positive");
  Sound<float> sound = read_float(path);
  std::vector<float> one = mono(sound, channel);
  std::vector<float> at_rate =
      resample(std::span<const float>(one), static_cast<double>(sound.rate), static_cast<double>(rate));
  Prepared p;
  p.pcm = to_int16(std::span<const float>(at_rate));
  p.source_rate = sound.rate;
  p.source_channels = sound.channels;
  p.source_frames = sound.frames;
  p.format = std::move(sound.format);
  p.warnings = std::move(sound.warnings);
  return p;
}

}  // namespace soundio
