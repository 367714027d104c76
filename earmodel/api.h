// The auditory model as a library: coefficients from a coeff.dat text, a file, values or the
// shipped bank; analyse() over samples in memory, or a Stream of them pushed as they come, giving
// the frames the program writes to out_env.am, out_syn.am and envsyn.am for the same samples
// (chunks of 32756 samples, each starting a new frame), or throwing the Error the program logs in
// out_err.am.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace earmodel {

// The four-digit codes of out_err.am, by name.
enum error_code : int {
  err_none = 0,
  err_alloc_ear_model = 1,
  err_alloc_synchrony = 2,
  err_alloc_envelope = 3,
  err_open_par = 4,
  err_open_input = 5,
  err_alloc_bsigin = 6,
  err_write_env = 8,
  err_write_syn = 9,
  err_esr_open_env = 10,
  err_esr_open_syn = 11,
  err_esr_open_envsyn = 12,
  err_esr_read_env = 13,
  err_esr_read_syn = 14,
  err_esr_write_row = 15,
  err_esr_write_last = 16,
  err_open_coeff = 17,
  err_read_coeff = 18,
  err_bad_fs = 19,
  err_zero_hm = 20,
  err_bad_channels = 21,
  err_read_par = 22,
  err_bad_frame = 23,
  err_short_input = 24,
  err_create_env = 25,
  err_create_syn = 26,
  err_write_curfr = 27,
  err_alloc_vectors = 28,
  err_unfinished = 29,  // what the log holds while a run is under way
  err_not_finite = 30,
};

// A failed analysis: code() is the four-digit code of out_err.am, what() its line without the
// line feed, e.g. "ERROR - 0017  apertura file dei coefficienti".
class Error : public std::runtime_error {
 public:
  explicit Error(int code);
  int code() const { return code_; }

 private:
  int code_;
};

// One channel line of coeff.dat, in its order.
struct ChannelValues {
  double frequency;  // the twofold pole pair's frequency in Hz: the channel's characteristic frequency
  double pole_angle, pole_radius;
  double series_zero_angle, series_zero_radius;
  double zero_angle, zero_radius;  // the twofold zero pair
  double reference_gain;           // hm: divided out of the channel gain
  double gain;                     // g
};

// The numbers of coeff.dat: fs, the channels (their count is line 41's), the pre-filter zeros.
struct CoefficientValues {
  double fs = 16000;
  std::vector<ChannelValues> channels;       // 1 to 40
  std::array<double, 4> prefilter_radius{};  // line 42
  std::array<double, 4> prefilter_angle{};   // line 43
};

struct model_records;  // the initialised model

// A coefficient set, checked and ready for the model.  Cheap to copy; never changed by a run.
struct Coefficients {
  int channels() const;  // the channels the model runs, 1 to 40
  double fs() const;
  const CoefficientValues& values() const;  // the numbers it was made from
  const model_records& records() const;

  std::shared_ptr<const model_records> r;
};

Coefficients coefficients_from_text(std::string_view coeff_dat_text);    // throws Error (0018 to 0021, ...)
Coefficients coefficients_from_file(const std::string& path);            // throws Error (0017 too)
Coefficients coefficients_from_values(const CoefficientValues& values);  // throws Error as the file would
const Coefficients& shipped_coefficients();  // the coeff.dat that ships with the toolkit, built in
std::string_view shipped_coeff_dat();        // its text

struct Frames {
  int channels = 0;        // values per frame: 40, as in the frame files (past the model's channels 0.0)
  int model_channels = 0;  // the channels the model ran
  std::size_t frames = 0;
  std::vector<double> env;          // frames x channels, row-major, channel 0 first: the bytes of out_env.am
  std::vector<double> syn;          // the same for out_syn.am
  std::vector<std::int16_t> image;  // frames x 128: the rows of envsyn.am (empty when no frames)
  // The largest value of each over all frames, every channel (-32767 without frames): what the
  // image rows are scaled against.
  double env_max = -32767.0, syn_max = -32767.0;
};

using FrameCallback = std::function<void(std::size_t frame, const double* env, const double* syn)>;

struct Options {
  double frame_ms = 10.0;   // am.par's frame length in ms (taken in single precision, as am.par is read)
  int workers = 0;          // 0: the cores this process may use (its affinity mask); several
                            // analyses at once each do best with 1
  FrameCallback on_frame;   // after every frame, in order, on the calling thread; 40 values each
  bool keep_frames = true;  // false: env and syn stay empty (streaming through on_frame)
  bool image = true;        // also build the image rows
};

// The frames the program writes for am.par = "<samples.size()> <frame_ms>" and input.am = the
// samples: the Stream fed once.  Throws Error for what the program logs (0023 for the frame
// length, 0022 for more than 2147483647 samples, 0001 to 0003 and 0028 when memory runs out); an
// exception from on_frame ends the run and is passed on.
Frames analyse(std::span<const std::int16_t> samples, const Coefficients& coefficients,
               const Options& options = {});

// The analysis as a stream: samples pushed as they come (a file as it is decoded, a live input),
// in pieces of any size and with no count given in advance, giving exactly the frames analyse()
// gives for all the samples pushed.  Every frame goes to on_frame once the model has passed its
// first sample, in order, on the pushing thread: push() hands over the frames of the blocks
// already done (with several workers the rest run on while the caller goes on, and come out of a
// later push), drain() waits for every frame of what was pushed, finish() ends the stream.
// With keep_frames and image false nothing grows with the input: finish() then gives the frame
// count and the maxima, and the image can be drawn in a second pass over the frames as written
// (image_row).  Errors as analyse(); after one, or after finish(), the stream takes nothing more.
class Stream {
 public:
  explicit Stream(const Coefficients& coefficients, const Options& options = {});  // throws Error
  ~Stream();
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;

  // Full blocks of the model (4096 samples, cut at every chunk's end) run at once; the rest waits
  // for more.  Throws Error, or passes on what on_frame threw.
  void push(std::span<const std::int16_t> samples);
  // Everything pushed through the model, and every frame it starts handed to on_frame: for a
  // live input, after each push it has to see the frames of.  Costs a partial block each time.
  void drain();
  // The last frames, then the Frames of analyse() for all samples pushed (env and syn with
  // keep_frames, image with image, and always frames and the maxima).
  Frames finish();

  std::size_t samples() const;  // pushed so far
  std::size_t frames() const;   // handed to on_frame so far

 private:
  struct impl;
  std::unique_ptr<impl> p_;
  friend Frames analyse(std::span<const std::int16_t>, const Coefficients&, const Options&);
};

// One row of envsyn.am: a frame's 40 envelope and 40 synchrony values against the run's maxima
// (Frames::env_max, syn_max), 128 values.  envsyn.am holds the rows of frames image_held_back ..
// n - 1, then the last frame's row image_held_back more times.
void image_row(const double* env, const double* syn, double env_max, double syn_max, std::int16_t* row);
constexpr int image_held_back = 4;
// Samples per second of the model's input (input.am, analyse()'s samples): the rate of the frame
// clock, whatever coeff.dat's fs says.
constexpr int input_rate = 16000;

// Number of frames analyse() gives for ns samples and frames of fr samples (the chunk rule).
std::size_t frame_count(std::size_t ns, int frame_samples);
// First sample of frame `frame` (chunks of 32756 samples, frames every frame_samples inside each).
std::size_t frame_start(std::size_t frame, int frame_samples);
// Frame length in samples for a length in ms, 0 when the program would refuse it (0023).
int frame_samples(double frame_ms);
// Start of frame `frame` in seconds at input_rate: the frame clock every output, picture and page
// uses.
double frame_time(std::size_t frame, int frame_samples);

// The characteristic frequency of each channel in Hz, channel 0 (the highest) first: the
// frequency the bank was designed to peak at, coeff.dat's first number of each channel line.
// Every label and every output that names a channel's frequency takes it from here.
std::vector<double> channel_frequencies(const Coefficients& coefficients);

// The cores this process may use (its affinity mask), at least 1.
int usable_cores();

// A value's level on the image's scale against its half's maximum, as envsyn.am's bins hold it:
// trunc((value / max - 1) * 80), so 0 at the maximum; -80 when max is 0 or below.
int image_level(double value, double max);

}  // namespace earmodel
