// Sound files in, the analyses' samples out: the one place where recordings are decoded
// (libsndfile), mixed to one channel, resampled (libsoxr) and turned into the raw signed 16-bit
// samples that earmodel and pitchtrack read, a whole file at once or as a stream of blocks.
//
// Every step is deterministic: the same input gives the same output bit for bit on the same
// machine, whatever the thread count (the resampler runs on one thread), and there is no dither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace soundio {

// A file that cannot be read, is empty or is damaged. what() is "PATH: REASON", the reason one of
// "cannot read: ...", "empty: ..." (the file holds no bytes, or no audio frames) or
// "damaged: ..." (a header no sound has, a stream that ends before its first frame).
class Error : public std::runtime_error {
 public:
  Error(std::string path, std::string reason);
  const std::string& path() const { return path_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string path_, reason_;
};

// Rates a header may give: below lowest_rate a file is refused as damaged (no recording is made
// there, and the way up to an analysis rate would ask for memory by the ratio); below low_rate
// it is read with a warning (the recording holds nothing above half its rate).
constexpr long lowest_rate = 1000;
constexpr long low_rate = 8000;

// Decoded frames of a file. Sample is float or double; full scale is -1..1 (16-bit 32767 is
// 32767/32768), floating-point files keep their values as stored, beyond +-1 included, except
// samples that are not numbers (NaN, infinities): those are read as 0 and counted, so that no
// later step can spread them.
template <class Sample>
struct Sound {
  long rate = 0;                      // frames per second, >= lowest_rate
  int channels = 0;                   // > 0
  std::size_t frames = 0;             // > 0
  std::vector<Sample> samples;        // frames x channels, interleaved
  std::string format;                 // libsndfile's names, e.g. "WAV (Microsoft), Signed 24 bit PCM"
  std::size_t not_a_number = 0;       // NaN samples the file holds, read as 0
  std::size_t infinite = 0;           // infinite samples the file holds, read as 0
  std::vector<std::string> warnings;  // readable but suspect: the Decoder's warnings()
};

// Reads the whole file. Throws Error when it cannot be opened, is empty, has a rate below
// lowest_rate, or decodes to no frames at all. A stream that ends before its end (fewer frames
// than its header gives, a container cut inside its data, an Ogg stream without its last page)
// is read as far as it decodes, with a warning, the same in every format.
Sound<float> read_float(const std::string& path);
Sound<double> read_double(const std::string& path);

// One channel: channel < 0 averages all channels (in double, then rounded once to Sample),
// otherwise takes channel 0..channels-1. Throws std::invalid_argument for a channel out of range.
template <class Sample>
std::vector<Sample> mono(const Sound<Sample>& sound, int channel = -1);
// The same over interleaved frames of `channels` channels (a stream's block), into
// out[0 .. frames); the channel must exist.
template <class Sample>
void mono(std::span<const Sample> frames, int channels, int channel, Sample* out);

// Resamples interleaved frames of `channels` channels from from_rate to to_rate (both > 0,
// frames per second) with libsoxr's high quality (SOXR_HQ) on one thread. The output holds
// round(frames * to_rate / from_rate) frames, aligned with the input (the filter's delay is
// removed). Equal rates return the input unchanged. Throws std::invalid_argument for bad rates
// or a length that is not a whole number of frames, std::runtime_error if libsoxr fails.
std::vector<float> resample(std::span<const float> x, double from_rate, double to_rate, int channels = 1);
std::vector<double> resample(std::span<const double> x, double from_rate, double to_rate, int channels = 1);

// Frame count resample() gives for `frames` input frames.
std::size_t resampled_frames(std::size_t frames, double from_rate, double to_rate);

// ---- Streams: a file a block at a time ------------------------------------------------------
// What a whole-file call gives, block by block, with no more held than a few blocks: the same
// values bit for bit, however the blocks fall. The whole-file calls above are these fed once.

// Frames asked of the decoder at a time: a block of a stream.
constexpr std::size_t block_frames = 65536;

// A file decoded a block at a time. Sample is float or double, as read_float / read_double give.
//
// With threads > 1, a FLAC file whose header gives its length is decoded by that many threads
// at once, each a stretch of its own (decoder_segment_frames) through a handle of its own and an
// exact seek, the stretches handed out in order, a few at most decoded ahead; the end of the file
// is read by the one handle as a single thread reads it. The blocks are those of one thread, bit
// for bit and block for block, and so are the counts and warnings: a stretch that decodes short
// or with an error is read again from its start by the one handle, which then reads on alone.
// Other formats (cheap to decode, or with seeks that are not exact) are read on one thread.
constexpr std::size_t decoder_segment_frames = 2 * block_frames;

template <class Sample>
class Decoder {
 public:
  // Throws Error when the file cannot be opened.
  explicit Decoder(const std::string& path, int threads = 1);
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  long rate() const;                  // frames per second, > 0
  int channels() const;               // > 0
  const std::string& format() const;  // libsndfile's names
  std::size_t announced() const;      // the frames its header announces, 0 when it gives none

  // The next block of up to block_frames interleaved frames (valid until the next call), NaN and
  // infinite samples set to 0; empty once the file is over. At the end it throws Error where
  // read_float would (a stream that decodes to no frames); warnings() is complete from then on.
  std::span<const Sample> next();
  std::size_t frames() const;        // decoded so far
  std::size_t not_a_number() const;  // NaN samples so far, set to 0
  std::size_t infinite() const;      // infinite samples so far, set to 0
  bool over() const;
  // The stream ended before its end, read as far as it goes (said in warnings()).
  bool shorter_than_header() const;
  // Readable but suspect, one text each, in this order: a very low rate; samples that are not
  // numbers; a stream that ends before its end, or with a hole the decoder skipped; a decoder's
  // error after some frames.
  const std::vector<std::string>& warnings() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// libsoxr's stream of the resampling resample() does (SOXR_HQ, one thread, no dither): input in
// blocks of any size, output as it comes. Throws as resample() does.
template <class Sample>
class Resampler {
 public:
  Resampler(double from_rate, double to_rate, int channels = 1);
  ~Resampler();
  Resampler(Resampler&&) noexcept;
  Resampler& operator=(Resampler&&) noexcept;

  // Interleaved frames in; the frames that came out of them (valid until the next call). Equal
  // rates give the input itself.
  std::span<const Sample> process(std::span<const Sample> in);
  // The end of the input: the last frames, so that all that came out is
  // resampled_frames(frames_in()) frames, as resample() gives. Nothing may come in after it.
  std::span<const Sample> finish();
  std::size_t frames_in() const;
  std::size_t frames_out() const;

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// Samples at full scale -1..1 as 16-bit values: x * 32768 rounded to nearest (halves away from
// zero), so a 16-bit file read as float converts back to its own samples exactly. Values
// beyond -32768..32767 are clipped to the limit and counted; NaN becomes 0 and is counted too,
// and apart (a file's never come here: the Decoder reads them as 0).
struct Int16 {
  std::vector<std::int16_t> samples;
  std::size_t clipped = 0;       // NaN included
  std::size_t not_a_number = 0;  // of those, the NaN
};
Int16 to_int16(std::span<const float> x);
Int16 to_int16(std::span<const double> x);

// The same conversion of a stream's block into out[0 .. x.size()), its clipped and NaN samples
// added to the counts.
struct Clipping {
  std::size_t clipped = 0;
  std::size_t not_a_number = 0;
};
void to_int16(std::span<const float> x, std::int16_t* out, Clipping& counts);
void to_int16(std::span<const double> x, std::int16_t* out, Clipping& counts);

// The whole way from a file to an analysis input: read, one channel (channel < 0: average),
// resample to `rate`, convert to 16 bits: the Stream below fed to its end. Throws Error for the
// file, std::invalid_argument for a bad channel or rate.
struct Prepared {
  Int16 pcm;  // at `rate`, mono
  long source_rate = 0;
  int source_channels = 0;
  std::size_t source_frames = 0;
  std::size_t not_a_number = 0, infinite = 0;  // of the file's samples, read as 0
  std::string format;
  std::vector<std::string> warnings;  // the file's (the Decoder's)
};
Prepared prepare(const std::string& path, long rate, int channel = -1);

// prepare() as a stream: the file decoded, one channel taken, resampled and turned to 16 bits a
// block at a time, the blocks handed out as they are ready; memory stays a few blocks whatever
// the file's length. Together the blocks are prepare()'s samples. A mono file's samples go to
// the resampler as they are.
class Stream {
 public:
  // Throws Error for the file, std::invalid_argument for a rate below 1 or a channel the file
  // does not have (before anything is decoded).
  Stream(const std::string& path, long rate, int channel = -1);
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // The next samples at rate() (valid until the next call); empty once the file is over. A
  // stream that decodes to no frames throws Error at its end, as the Decoder does.
  std::span<const std::int16_t> next();
  bool over() const;

  long rate() const;
  long source_rate() const;
  int source_channels() const;
  const std::string& format() const;
  std::size_t announced_frames() const;  // the header's count, 0 when it gives none
  std::size_t source_frames() const;     // decoded so far
  std::size_t samples() const;           // handed out so far
  const Clipping& clipping() const;      // so far
  std::size_t not_a_number() const;      // the file's NaN samples so far, read as 0
  std::size_t infinite() const;          // the file's infinite samples so far, read as 0
  bool shorter_than_header() const;
  const std::vector<std::string>& warnings() const;  // the Decoder's, complete once over()

 private:
  struct impl;
  std::unique_ptr<impl> p_;
};

// ---- Warnings --------------------------------------------------------------------------------

// The samples clipped to 16 bits at one analysis rate.
struct ClippedAt {
  long rate = 0;
  std::size_t samples = 0;
};

// Every doubt about one analysis input as the texts a record of it carries: the file's own
// warnings (a very low rate, samples that are not numbers, a stream that ends before its end),
// then "N samples clipped to 16 bits at R/s" for each rate that clipped any.
std::vector<std::string> warnings(const std::vector<std::string>& file,
                                  std::initializer_list<ClippedAt> clipped);

}  // namespace soundio
