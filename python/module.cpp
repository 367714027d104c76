// `import speechkit`: the auditory model, the pitch tracker and sound file reading over NumPy
// arrays. The analyses run through the same cores as the programs, without the interpreter's
// lock; results are handed to NumPy without a further copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"
#include "speechkit/pipeline.h"

namespace py = pybind11;

namespace {

// A file the module was given that cannot be read: OSError, with the file named first.
struct FileError : std::runtime_error {
  FileError(const std::string& path, const std::string& message)
      : std::runtime_error(path + ": " + message) {}
};

// ---- Arrays in and out --------------------------------------------------------------------

// A vector handed to NumPy as it is: the array owns it from now on.
template <class T>
py::array_t<T> adopt(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  auto* owned = new std::vector<T>(std::move(values));
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  return py::array_t<T>(std::move(shape), owned->data(), owner);
}

void warn(const std::string& message) {
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}

std::string dtype_name(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Mono samples as the analyses read them, 16-bit. An int16 array is read in place; a float
// array (full scale -1..1) is scaled by 32768 and rounded through soundio, clipping counted and
// warned about; other integer arrays must hold 16-bit values.
struct Pcm {
  py::array keep;  // the caller's array, alive while the view is used
  std::vector<std::int16_t> converted;
  std::span<const std::int16_t> view;
};

// Integer samples of another width, each of which must fit in 16 bits.
template <class Wide>
std::vector<std::int16_t> narrow_to_int16(const py::array& a, const char* function) {
  auto c = py::array_t<Wide, py::array::c_style | py::array::forcecast>::ensure(a);
  std::vector<std::int16_t> out(static_cast<std::size_t>(c.size()));
  const Wide* v = c.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool fits =
        std::is_signed_v<Wide> ? (v[i] >= Wide(-32768) && v[i] <= Wide(32767)) : v[i] <= Wide(32767);
    if (!fits)
      throw py::value_error(std::string(function) + ": sample " + std::to_string(i) + " (" +
                            std::to_string(v[i]) + ") does not fit in 16 bits; " + dtype_name(a) +
                            " input must hold 16-bit values");
    out[i] = static_cast<std::int16_t>(v[i]);
  }
  return out;
}

Pcm pcm_from(py::handle x, const char* function) {
  Pcm pcm;
  py::array a = py::array::ensure(x);
  if (!a) throw py::type_error(std::string(function) + ": x must be an array of samples");
  if (a.ndim() != 1)
    throw py::value_error(std::string(function) + ": x must be one-dimensional (mono samples), got " +
                          std::to_string(a.ndim()) + " dimensions");
  const char kind = a.dtype().kind();
  if (kind == 'i' && a.dtype().itemsize() == 2) {
    auto c = py::array_t<std::int16_t, py::array::c_style>::ensure(a);
    pcm.view = std::span<const std::int16_t>(c.data(), static_cast<std::size_t>(c.size()));
    pcm.keep = std::move(c);
    return pcm;
  }
  soundio::Int16 converted;
  if (kind == 'f') {
    if (a.dtype().itemsize() == 4) {
      auto c = py::array_t<float, py::array::c_style>::ensure(a);
      std::span<const float> in(c.data(), static_cast<std::size_t>(c.size()));
      py::gil_scoped_release unlocked;
      converted = soundio::to_int16(in);
    } else {
      auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
      std::span<const double> in(c.data(), static_cast<std::size_t>(c.size()));
      py::gil_scoped_release unlocked;
      converted = soundio::to_int16(in);
    }
    if (converted.clipped)
      warn(std::string(function) + ": " + std::to_string(converted.clipped) +
           " samples lay outside -1..1 and were clipped to 16 bits");
  } else if (kind == 'i') {
    converted.samples = narrow_to_int16<std::int64_t>(a, function);
  } else if (kind == 'u') {
    converted.samples = narrow_to_int16<std::uint64_t>(a, function);
  } else {
    throw py::type_error(std::string(function) + ": x must hold int16 or float samples, not " +
                         dtype_name(a));
  }
  pcm.converted = std::move(converted.samples);
  pcm.view = pcm.converted;
  return pcm;
}

// ---- speechkit.earmodel ------------------------------------------------------------------

earmodel::Coefficients coefficients_from(py::handle coeff) {
  if (coeff.is_none()) return earmodel::shipped_coefficients();
  if (py::isinstance<py::bytes>(coeff)) {
    std::string text = coeff.cast<std::string>();
    py::gil_scoped_release unlocked;
    return earmodel::coefficients_from_text(text);
  }
  if (py::isinstance<py::str>(coeff) || py::hasattr(coeff, "__fspath__")) {
    std::string s = py::module_::import("os").attr("fspath")(coeff).cast<std::string>();
    py::gil_scoped_release unlocked;
    // A coeff.dat is many lines; a path is one.
    if (py::isinstance<py::str>(coeff) && s.find('\n') != std::string::npos)
      return earmodel::coefficients_from_text(s);
    try {
      return earmodel::coefficients_from_file(s);
    } catch (const earmodel::Error& e) {
      if (e.code() == earmodel::err_open_coeff) throw FileError(s, e.what());
      throw;
    }
  }
  throw py::type_error("earmodel: coeff must be None, a path or the text of a coeff.dat");
}

py::tuple earmodel_analyse(py::handle x, double frame_ms, py::handle coeff, std::optional<int> workers) {
  if (workers && *workers < 0)
    throw py::value_error(
        "earmodel: workers must be a positive count (or None: the cores this process may use)");
  Pcm pcm = pcm_from(x, "earmodel");
  earmodel::Coefficients coefficients = coefficients_from(coeff);
  // The model's stream, as every front end runs it: the samples pushed a piece at a time, each
  // frame put in its place in arrays of the size the frame clock gives.
  constexpr std::size_t kValues = 40;
  const int frame_samples = earmodel::frame_samples(frame_ms);
  const std::size_t count = frame_samples > 0 ? earmodel::frame_count(pcm.view.size(), frame_samples) : 0;
  std::vector<double> env(count * kValues), syn(count * kValues);
  earmodel::Options options;
  options.frame_ms = frame_ms;
  options.workers = workers.value_or(0);
  options.keep_frames = false;
  options.image = false;
  options.on_frame = [&](std::size_t n, const double* e, const double* s) {
    if (n >= count) throw std::logic_error("earmodel: more frames than the frame clock gives");
    std::copy(e, e + kValues, env.data() + n * kValues);
    std::copy(s, s + kValues, syn.data() + n * kValues);
  };
  earmodel::Frames frames;
  {
    py::gil_scoped_release unlocked;
    // As the program reads at most this many samples (am.par's count is a 32-bit long).
    if (pcm.view.size() > 0x7fffffffUL) throw earmodel::Error(earmodel::err_read_par);
    earmodel::Stream stream(coefficients, options);
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t at = 0; at < pcm.view.size(); at += kPiece) {
      stream.push(pcm.view.subspan(at, std::min(kPiece, pcm.view.size() - at)));
      // Ctrl-C ends a long analysis: between pieces the lock is taken back to look for a signal.
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    frames = stream.finish();
  }
  if (frames.frames != count) throw std::logic_error("earmodel: fewer frames than the frame clock gives");
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(kValues)};
  return py::make_tuple(adopt(std::move(env), shape), adopt(std::move(syn), shape));
}

// ---- speechkit.pitch ---------------------------------------------------------------------

// A whole number within [low, high], read as the parameter file reader reads one.
long whole_number(py::handle value, const char* name, long low, long high) {
  long long v = 0;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  } else {
    PyErr_Clear();
    double d = 0;
    if (py::isinstance<py::float_>(value)) d = value.cast<double>();
    if (!py::isinstance<py::float_>(value) || !std::isfinite(d) || d != std::floor(d))
      throw py::value_error(std::string("Cannot read parameter ") + name + ": " +
                            py::repr(value).cast<std::string>() + " is not a whole number");
    v = d > 9e18 ? LLONG_MAX : d < -9e18 ? LLONG_MIN : static_cast<long long>(d);
  }
  if (v < low || v > high)
    throw py::value_error(std::string("Bad parameter ") + name + ": " + std::to_string(v) + "; allowed " +
                          std::to_string(low) + " to " + std::to_string(high));
  return static_cast<long>(v);
}

float real_number(py::handle value, const char* name) {
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f || py::isinstance<py::bool_>(value)) {
    PyErr_Clear();
    Py_XDECREF(f);
    throw py::value_error(std::string("Cannot read parameter ") + name + ": " +
                          py::repr(value).cast<std::string>() + " is not a number");
  }
  double d = PyFloat_AsDouble(f);
  Py_DECREF(f);
  return static_cast<float>(d);
}

// The keywords are the tracker's settings (every parameter but the file names and the rate),
// by their names, at their defaults unless given.
bool is_keyword(const pitchtrack::ParamSpec& spec) { return spec.role == pitchtrack::ParamRole::setting; }

pitchtrack::PitchParams pitch_params(py::handle rate, const py::kwargs& given) {
  pitchtrack::PitchParams p = pitchtrack::default_params();
  p.sample_rate = whole_number(rate, "sample_rate", INT32_MIN, INT32_MAX);
  for (auto item : given) {
    const std::string key = py::str(item.first).cast<std::string>();
    bool known = false;
    for (const pitchtrack::ParamSpec& spec : pitchtrack::kPitchParams)
      known = known || (is_keyword(spec) && key == spec.name);
    if (!known) {
      std::string names;
      for (const pitchtrack::ParamSpec& spec : pitchtrack::kPitchParams)
        if (is_keyword(spec)) names += std::string(names.empty() ? "" : ", ") + spec.name;
      throw py::type_error("pitch: no parameter '" + key + "'; the parameters are " + names);
    }
  }
  for (const pitchtrack::ParamSpec& spec : pitchtrack::kPitchParams) {
    if (!is_keyword(spec) || !given.contains(spec.name)) continue;
    py::object v = given[spec.name];
    if (pitchtrack::kind_of(spec) == pitchtrack::ParamKind::real)
      pitchtrack::set_real(p, spec, real_number(v, spec.name));
    else
      pitchtrack::set_whole(p, spec, whole_number(v, spec.name, spec.low, spec.high));
  }
  return p;
}

// The keywords' part of pitch()'s docstring.
std::string pitch_keywords_doc() {
  std::string text = "Keyword parameters, as in pitchtrack's parameter file, with their defaults:\n";
  for (const pitchtrack::ParamSpec& spec : pitchtrack::kPitchParams) {
    if (!is_keyword(spec)) continue;
    char line[256];
    std::snprintf(line, sizeof line, "  %s (%g%s%s): %s\n", spec.name, spec.fallback, *spec.unit ? " " : "",
                  spec.unit, spec.doc);
    text += line;
  }
  return text;
}

py::tuple pitch(py::handle x, py::handle rate, const py::kwargs& given) {
  const pitchtrack::PitchParams params = pitch_params(rate, given);
  pitchtrack::validate(params);
  if (std::string reach = pitchtrack::reach_warning(params); !reach.empty()) warn("pitch: " + reach);
  Pcm pcm = pcm_from(x, "pitch");
  std::vector<double> time, f0;
  {
    py::gil_scoped_release unlocked;
    std::int64_t seen = 0;
    // Ctrl-C ends a long run, as in earmodel().
    std::vector<pitchtrack::PitchRecord> records =
        pitchtrack::track(pcm.view, params, [&](const pitchtrack::PitchRecord&) {
          if (++seen % 1024 == 0) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          }
        });
    time.resize(records.size());
    f0.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      time[i] = pitchtrack::window_centre_seconds(params, records[i].number);
      f0[i] = records[i].pitch;
    }
  }
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(time.size())};
  return py::make_tuple(adopt(std::move(time), shape), adopt(std::move(f0), shape));
}

// ---- speechkit.read and speechkit.resample -----------------------------------------------

template <class Sample>
py::array read_as(const std::string& path, std::optional<int> channel, bool mono, long& rate) {
  std::vector<Sample> samples;
  int channels = 0;
  std::size_t frames = 0;
  std::vector<std::string> warnings;
  {
    py::gil_scoped_release unlocked;
    soundio::Sound<Sample> sound;
    if constexpr (std::is_same_v<Sample, float>)
      sound = soundio::read_float(path);
    else
      sound = soundio::read_double(path);
    rate = sound.rate;
    frames = sound.frames;
    warnings = sound.warnings;
    if (channel || mono) {
      samples = soundio::mono(sound, channel.value_or(-1));
      channels = 1;
    } else {
      samples = std::move(sound.samples);
      channels = sound.channels;
    }
  }
  for (const std::string& w : warnings) warn(path + ": " + w);
  if (channels == 1) return adopt(std::move(samples), {static_cast<py::ssize_t>(frames)});
  return adopt(std::move(samples), {static_cast<py::ssize_t>(frames), channels});
}

py::tuple read_file(py::handle path_like, std::optional<int> channel, bool mono, const std::string& dtype) {
  std::string path = py::module_::import("os").attr("fspath")(path_like).cast<std::string>();
  if (channel && mono) throw py::value_error("read: give channel or mono, not both");
  if (channel && *channel < 0) throw py::value_error("read: channels are numbered from 0");
  long rate = 0;
  py::array samples;
  if (dtype == "float32") {
    samples = read_as<float>(path, channel, mono, rate);
  } else if (dtype == "float64") {
    samples = read_as<double>(path, channel, mono, rate);
  } else if (dtype == "int16") {
    py::array f = read_as<float>(path, channel, mono, rate);
    auto c = py::array_t<float, py::array::c_style>::ensure(f);
    soundio::Int16 pcm;
    {
      std::span<const float> in(c.data(), static_cast<std::size_t>(c.size()));
      py::gil_scoped_release unlocked;
      pcm = soundio::to_int16(in);
    }
    if (pcm.clipped) warn(path + ": " + std::to_string(pcm.clipped) + " samples clipped to 16 bits");
    std::vector<py::ssize_t> shape(c.shape(), c.shape() + c.ndim());
    samples = adopt(std::move(pcm.samples), shape);
  } else {
    throw py::value_error("read: dtype must be 'float32', 'float64' or 'int16', not '" + dtype + "'");
  }
  return py::make_tuple(samples, rate);
}

template <class Sample>
py::array resample_as(const py::array& a, double from_rate, double to_rate) {
  auto c = py::array_t<Sample, py::array::c_style>::ensure(a);
  const int channels = a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1;
  std::vector<Sample> out;
  {
    std::span<const Sample> in(c.data(), static_cast<std::size_t>(c.size()));
    py::gil_scoped_release unlocked;
    out = soundio::resample(in, from_rate, to_rate, channels);
  }
  const auto frames = static_cast<py::ssize_t>(out.size() / channels);
  if (a.ndim() == 2) return adopt(std::move(out), {frames, channels});
  return adopt(std::move(out), {frames});
}

py::array resample_array(py::handle x, double from_rate, double to_rate) {
  py::array a = py::array::ensure(x);
  if (!a) throw py::type_error("resample: x must be an array of samples");
  if (a.ndim() != 1 && a.ndim() != 2)
    throw py::value_error("resample: x must be samples (frames,) or frames x channels (frames, channels)");
  if (a.ndim() == 2 && a.shape(1) == 0) throw py::value_error("resample: x has no channels");
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  if (kind == 'f' && size == 4) return resample_as<float>(a, from_rate, to_rate);
  if (kind == 'f' && size == 8) return resample_as<double>(a, from_rate, to_rate);
  if (kind == 'i' && size == 2) {
    // 16-bit in, 16-bit out: through float at full scale, rounded back, clipping counted.
    auto c = py::array_t<std::int16_t, py::array::c_style>::ensure(a);
    const int channels = a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1;
    soundio::Int16 pcm;
    {
      std::span<const std::int16_t> in(c.data(), static_cast<std::size_t>(c.size()));
      py::gil_scoped_release unlocked;
      std::vector<float> scaled(in.begin(), in.end());
      for (float& v : scaled) v /= 32768.0f;
      std::vector<float> y = soundio::resample(std::span<const float>(scaled), from_rate, to_rate, channels);
      pcm = soundio::to_int16(std::span<const float>(y));
    }
    if (pcm.clipped) warn("resample: " + std::to_string(pcm.clipped) + " samples clipped to 16 bits");
    const auto frames = static_cast<py::ssize_t>(pcm.samples.size() / channels);
    if (a.ndim() == 2) return adopt(std::move(pcm.samples), {frames, channels});
    return adopt(std::move(pcm.samples), {frames});
  }
  throw py::type_error("resample: x must hold float32, float64 or int16 samples, not " + dtype_name(a));
}

// ---- speechkit.analyse -------------------------------------------------------------------

// Frames kept in pieces of a fixed size, so that nothing is copied while they come (their count
// is known only at the end), then put together in one array of their size.
class FramePieces {
 public:
  void add(const double* values) {
    if (used_ % kPiece == 0) pieces_.push_back(std::make_unique<double[]>(kPiece));
    std::copy(values, values + kValues, pieces_.back().get() + used_ % kPiece);
    used_ += kValues;
  }
  std::vector<double> take() {
    std::vector<double> out(used_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::size_t at = i * kPiece;
      std::copy(pieces_[i].get(), pieces_[i].get() + std::min(kPiece, used_ - at), out.data() + at);
      pieces_[i].reset();
    }
    pieces_.clear();
    used_ = 0;
    return out;
  }
  static constexpr std::size_t kValues = 40;

 private:
  static constexpr std::size_t kPiece = 4096 * kValues;
  std::vector<std::unique_ptr<double[]>> pieces_;
  std::size_t used_ = 0;
};

// What the analyses give, kept: the arrays of the set that `speechkit analyse` writes.
class Kept : public speechkit::Consumer {
 public:
  FramePieces env, syn;
  std::vector<pitchtrack::PitchRecord> records;

  void frame(std::size_t n, const double* e, const double* s) override {
    env.add(e);
    syn.add(s);
    // Ctrl-C ends a long analysis, as in earmodel().
    if (n % 256 == 255) {
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  void record(const pitchtrack::PitchRecord& r) override { records.push_back(r); }
};

// The keywords of analyse(): channel and workers, and the tracker's settings as pitch() takes
// them (the range among them chooses the pitch rate, as the command's options do).
struct AnalyseSettings {
  speechkit::Settings settings;
  std::optional<int> channel;  // from 0; none: the mean
};

AnalyseSettings analyse_settings(const py::kwargs& given) {
  AnalyseSettings a;
  pitchtrack::PitchParams p = pitchtrack::default_params();
  int workers = 0;
  for (auto item : given) {
    const std::string key = py::str(item.first).cast<std::string>();
    py::handle v = item.second;
    if (key == "channel") {
      if (!v.is_none()) {
        const long c = whole_number(v, "channel", 0, 65535);
        a.channel = static_cast<int>(c);
      }
      continue;
    }
    if (key == "workers") {
      if (!v.is_none()) workers = static_cast<int>(whole_number(v, "workers", 0, 4096));
      continue;
    }
    const pitchtrack::ParamSpec* spec = nullptr;
    for (const pitchtrack::ParamSpec& s : pitchtrack::kPitchParams)
      if (is_keyword(s) && key == s.name) spec = &s;
    if (!spec) {
      std::string names = "channel, workers";
      for (const pitchtrack::ParamSpec& s : pitchtrack::kPitchParams)
        if (is_keyword(s)) names += std::string(", ") + s.name;
      throw py::type_error("analyse: no setting '" + key + "'; the settings are " + names);
    }
    if (pitchtrack::kind_of(*spec) == pitchtrack::ParamKind::real)
      pitchtrack::set_real(p, *spec, real_number(v, spec->name));
    else
      pitchtrack::set_whole(p, *spec, whole_number(v, spec->name, spec->low, spec->high));
  }
  // No rate covering the range is a std::invalid_argument, a setting the tracker refuses a
  // ParamError: both ValueError.
  a.settings = speechkit::make_settings(a.channel ? *a.channel + 1 : 0, p, false);
  a.settings.model_workers = workers;
  return a;
}

// Interleaved float samples at full scale, as a file is decoded: float32 as it is, float64
// rounded to single precision, int16 over 32768.
std::vector<float> frames_from(const py::array& a) {
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  std::vector<float> out(static_cast<std::size_t>(a.size()));
  if (kind == 'f' && size == 4) {
    auto c = py::array_t<float, py::array::c_style>::ensure(a);
    std::copy(c.data(), c.data() + c.size(), out.begin());
  } else if (kind == 'f' && size == 8) {
    auto c = py::array_t<double, py::array::c_style>::ensure(a);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(c.data()[i]);
  } else if (kind == 'i' && size == 2) {
    auto c = py::array_t<std::int16_t, py::array::c_style>::ensure(a);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(c.data()[i]) / 32768.0f;
  } else {
    throw py::type_error("analyse: samples must be float32, float64 or int16, not " + dtype_name(a));
  }
  return out;
}

py::dict analyse(py::handle input, py::handle rate, const py::kwargs& given) {
  const AnalyseSettings as = analyse_settings(given);
  const speechkit::Settings& settings = as.settings;
  const bool is_path = py::isinstance<py::str>(input) || py::isinstance<py::bytes>(input) ||
                       py::hasattr(input, "__fspath__");
  std::string path;
  std::vector<float> samples;
  int channels = 1;
  long samples_rate = 0;
  if (is_path) {
    if (!rate.is_none()) throw py::type_error("analyse: a file gives its own rate; rate is for samples only");
    path = py::module_::import("os").attr("fsencode")(input).cast<std::string>();
  } else {
    py::array a = py::array::ensure(input);
    if (!a) throw py::type_error("analyse: give a path or an array of samples");
    if (a.ndim() != 1 && a.ndim() != 2)
      throw py::value_error("analyse: samples must be (frames,) or (frames, channels)");
    if (rate.is_none()) throw py::type_error("analyse: samples need their rate: analyse(x, rate)");
    samples_rate = whole_number(rate, "rate", 1, INT32_MAX);
    channels = a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1;
    if (channels < 1) throw py::value_error("analyse: the samples have no channels");
    samples = frames_from(a);
  }

  Kept kept;
  speechkit::Run run;
  try {
    py::gil_scoped_release unlocked;
    run = is_path ? speechkit::analyse_file(path, settings, kept)
                  : speechkit::analyse_samples(samples, channels, samples_rate, settings, kept);
  } catch (const speechkit::Failed& f) {
    using Stage = speechkit::Failed::Stage;
    if (f.stage == Stage::read) throw FileError(path, f.what());
    if (f.stage == Stage::channel) {
      // The reason names the command's option, numbered from 1: said here as the module numbers.
      const std::string why = f.what();
      throw py::value_error("analyse: channel " + std::to_string(*as.channel) + " does not exist: " +
                            why.substr(why.find(": ") + 2) + ", numbered from 0");
    }
    if (f.cause) std::rethrow_exception(f.cause);
    throw py::value_error(std::string("analyse: ") + f.what());
  }
  samples = {};

  std::vector<std::string> warnings = run.warnings;
  for (auto [clipped, r] : {std::pair{run.model_clipping.clipped, speechkit::kModelRate},
                            std::pair{run.pitch_clipping.clipped, settings.pitch.sample_rate}})
    if (clipped) warnings.push_back(std::to_string(clipped) + " samples clipped to 16 bits at " + std::to_string(r) + "/s");
  for (const std::string& w : warnings) warn(std::string("analyse: ") + (is_path ? path + ": " : "") + w);

  const std::size_t frames = run.model.frames;
  const int frame_samples = earmodel::frame_samples(speechkit::kModelFrameMs);
  std::vector<double> times(frames);
  for (std::size_t f = 0; f < frames; ++f) times[f] = earmodel::frame_time(f, frame_samples);
  // The pitch table's rows: the records from the third on, as NAME.pitch.csv has them.
  const std::size_t first = std::min<std::size_t>(2, kept.records.size());
  const std::size_t rows = kept.records.size() - first;
  std::vector<double> time_s(rows), f0_hz(rows);
  py::array_t<bool> voiced(static_cast<py::ssize_t>(rows));
  bool* is_voiced = voiced.mutable_data();
  for (std::size_t i = 0; i < rows; ++i) {
    const pitchtrack::PitchRecord& r = kept.records[first + i];
    time_s[i] = pitchtrack::window_centre_seconds(settings.pitch, r.number);
    f0_hz[i] = r.pitch;
    is_voiced[i] = r.pitch > 0;
  }
  kept.records = {};

  const std::vector<py::ssize_t> grid{static_cast<py::ssize_t>(frames), static_cast<py::ssize_t>(FramePieces::kValues)};
  const std::vector<py::ssize_t> per_frame{static_cast<py::ssize_t>(frames)};
  const std::vector<py::ssize_t> per_row{static_cast<py::ssize_t>(rows)};
  py::dict out;
  out["env"] = adopt(kept.env.take(), grid);
  out["syn"] = adopt(kept.syn.take(), grid);
  out["times"] = adopt(std::move(times), per_frame);
  std::vector<double> cf = earmodel::channel_frequencies(earmodel::shipped_coefficients());
  const std::vector<py::ssize_t> per_channel{static_cast<py::ssize_t>(cf.size())};
  out["cf_hz"] = adopt(std::move(cf), per_channel);
  out["time_s"] = adopt(std::move(time_s), per_row);
  out["f0_hz"] = adopt(std::move(f0_hz), per_row);
  out["voiced"] = voiced;
  out["pitch_rate"] = settings.pitch.sample_rate;
  out["duration_s"] = run.duration_s;
  out["warnings"] = warnings;
  return out;
}

}  // namespace

PYBIND11_MODULE(speechkit, m) {
  m.doc() =
      "The speechkit analyses over NumPy arrays: both at once as `speechkit analyse` runs them "
      "(analyse), the auditory model (earmodel), the pitch tracker (pitch), and sound files read "
      "and resampled (read, resample).";

  // A file that cannot be read is an OSError; a failed analysis is a ValueError with the
  // program's own message, or a MemoryError when it ran out of memory.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const soundio::Error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const earmodel::Error& e) {
      switch (e.code()) {
        case earmodel::err_open_coeff:
          PyErr_SetString(PyExc_OSError, e.what());
          break;
        case earmodel::err_alloc_ear_model:
        case earmodel::err_alloc_synchrony:
        case earmodel::err_alloc_envelope:
        case earmodel::err_alloc_bsigin:
        case earmodel::err_alloc_vectors:
          PyErr_SetString(PyExc_MemoryError, e.what());
          break;
        default:
          PyErr_SetString(PyExc_ValueError, e.what());
      }
    }
  });

  m.def("earmodel", &earmodel_analyse, py::arg("x"), py::arg("frame_ms") = 10.0,
        py::arg("coeff") = py::none(), py::arg("workers") = py::none(),
        R"(Runs the auditory model over mono samples at 16000/s.

x: int16 samples, or float samples at full scale -1..1 (scaled by 32768 and rounded).
frame_ms: the frame length in ms, as in am.par.
coeff: None (the shipped coefficients), a path to a coeff.dat, or its text.
workers: threads; None for the cores this process may use. The results do not depend on it.

Returns (env, syn), float64 arrays of frames x 40, channel 0 the highest characteristic
frequency: the values earmodel writes to out_env.am and out_syn.am.)");

  static const std::string analyse_doc = R"(Does what `speechkit analyse` does for one file, and gives the arrays it writes.

path_or_samples: a sound file (any format libsndfile reads), or samples at full scale -1..1
  (float32; float64 is taken in single precision, int16 over 32768) as (frames,) or
  (frames, channels), at `rate` per second.
rate: the samples' rate; None for a file, which gives its own.
channel: None for the mean of the channels, N for channel N alone (from 0).
workers: threads for the model; None for the cores this process may use.
The tracker's settings, as pitch() takes them; f0_min and f0_max choose the pitch rate as the
command does.

The input is read, one channel taken, resampled to 16000/s and to the pitch rate, turned into
16 bits and analysed a block at a time, exactly as the command does. Returns a dict:
  env, syn   float64 frames x 40 (NAME.env.npy, NAME.syn.npy)
  times      float64, when each frame starts in seconds (NAME.times.npy)
  cf_hz      float64, each channel's characteristic frequency (NAME.json's cf_hz)
  time_s, f0_hz, voiced   one per row of NAME.pitch.csv
  pitch_rate, duration_s, warnings (the texts NAME.json lists, also given as RuntimeWarning).)";
  m.def("analyse", &analyse, py::arg("path_or_samples"), py::arg("rate") = py::none(), analyse_doc.c_str());

  static const std::string pitch_doc = R"(Tracks the pitch of mono samples at `rate` samples per second.

x: int16 samples, or float samples at full scale -1..1 (scaled by 32768 and rounded).
)" + pitch_keywords_doc() + R"(
Returns (time, f0), float64 arrays with one value per pitch record: the centre of the analysis
window the record belongs to in seconds (the tracker's two-step lag undone; the first two
records, never voiced, fall before 0) and the pitch in Hz, 0 where unvoiced: the records
pitchtrack writes for the same samples. Bad parameters raise ValueError with pitchtrack's
message; a range the fixed lags cannot reach at that rate gives a RuntimeWarning.)";
  m.def("pitch", &pitch, py::arg("x"), py::arg("rate"), pitch_doc.c_str());

  m.def("read", &read_file, py::arg("path"), py::arg("channel") = py::none(), py::arg("mono") = false,
        py::arg("dtype") = "float32",
        R"(Reads a sound file (any format libsndfile reads).

Returns (samples, rate): samples at full scale -1..1, shape (frames,) for one channel or
(frames, channels); channel=N takes one channel (from 0), mono=True averages them.
dtype: 'float32' (default), 'float64' or 'int16' (rounded, clipping warned about).
A file that cannot be read, is empty or is damaged raises OSError.)");

  m.def("resample", &resample_array, py::arg("x"), py::arg("from_rate"), py::arg("to_rate"),
        R"(Resamples x (frames,) or (frames, channels) from from_rate to to_rate with libsoxr's
high quality, deterministically. float32 and float64 keep their type; int16 comes back int16
(rounded, clipping warned about). The result holds round(frames * to_rate / from_rate) frames.)");

  m.attr("__version__") = SPEECHKIT_VERSION;
}
