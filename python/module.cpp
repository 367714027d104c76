// `import speechkit`: the auditory model, the pitch tracker and sound file reading over NumPy
// arrays. The analyses run through the same cores as the programs, without the interpreter's
// lock; results are handed to NumPy without a further copy.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <limits>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "pitchtrack/params.h"
#include "pitchtrack/track.h"
#include "soundio/soundio.h"
#include "speechkit/intervals.h"
#include "speechkit/pipeline.h"
#include "textgrid/textgrid.h"

namespace py = pybind11;

namespace {

// A file the module was given that cannot be read: OSError, with the file named first.
struct FileError : std::runtime_error {
  // The type selects the Python exception, not the text: the translator registered in the module
  // body catches FileError and raises OSError with what() unchanged.
  FileError(const std::string& path, const std::string& message)
      : std::runtime_error(path + ": " + message) {}
};

// What an earmodel code means, in English.
const char* earmodel_meaning(int code) {
  // The five allocation codes share one text here and are grouped again in the module's exception
  // translator, where they become MemoryError. A new allocation code belongs in both lists,
  // otherwise it reads as a general failure and is raised as ValueError.
  switch (code) {
    case earmodel::err_alloc_ear_model:
    case earmodel::err_alloc_synchrony:
    case earmodel::err_alloc_envelope:
    case earmodel::err_alloc_bsigin:
    case earmodel::err_alloc_vectors:
      return "out of memory for the model";
    case earmodel::err_open_coeff:
      return "cannot open the coefficient file";
    case earmodel::err_read_coeff:
      return "the coefficients do not give all their numbers (too short, or not numbers)";
    case earmodel::err_bad_fs:
      return "the coefficients' sample rate (fs) is not a positive finite number, or too low for the model";
    case earmodel::err_zero_hm:
      return "a channel's reference gain (hm) in the coefficients is 0";
    case earmodel::err_bad_channels:
      return "the channel count of the coefficients (line 41) is not 1 to 40";
    case earmodel::err_read_par:
      return "more samples than the model takes (at most 2147483647)";
    case earmodel::err_bad_frame:
      return "frame_ms must come to 1 to 32767 samples at 16000/s (about 0.06 to 2048 ms)";
    case earmodel::err_short_input:
      return "the input holds fewer samples than its count";
    case earmodel::err_not_finite:
      return "a coefficient is not finite (NaN or infinite), or one formed from them overflows";
    default:
      return "the model failed";
  }
}

// The English first, then the program's own code and line: "frame_ms must ... (ERROR - 0023 ...)".
std::string earmodel_message(const earmodel::Error& e) {
  // Names neither the function nor the file. The exception translator puts "earmodel: " in front,
  // and coefficients_from passes the text to FileError, which puts the path in front.
  return std::string(earmodel_meaning(e.code())) + " (" + e.what() + ")";
}

// ---- Arrays in and out --------------------------------------------------------------------

// A vector handed to NumPy as it is: the array owns it from now on.
template <class T>
py::array_t<T> adopt(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
  // The vector object moves to the heap so that its buffer outlives this call. The product of
  // shape must equal values.size(), since nothing here checks it, and callers must work out shape
  // before they move the vector in.
  auto* owned = new std::vector<T>(std::move(values));
  // The capsule deletes the vector when the last array or view that refers to it goes away, so a
  // slice kept by the Python caller keeps the whole buffer alive.
  py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
  // Passing owner as the base object is what avoids a copy: without a base, pybind11 copies the
  // data into memory that NumPy owns, and the vector would be left to nobody.
  return py::array_t<T>(std::move(shape), owned->data(), owner);
}

void warn(const std::string& message) {
  // The call fails when the user's warning filter turns warnings into exceptions. The Python error
  // is then already set and has to be carried out as error_already_set. This needs the
  // interpreter's lock, so callers count clipped samples while unlocked and warn only after the
  // unlocked block has closed.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}

std::string dtype_name(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// Mono samples as the analyses read them, 16-bit. An int16 array is read in place; a float
// array (full scale -1..1) is scaled by 32768 and rounded through soundio, clipping counted and
// warned about; other integer arrays must hold 16-bit values.
struct Pcm {
  py::array keep;  // the caller's array, alive while the view is used
  // Filled when the samples had to be converted or resampled; stays empty when view points into
  // keep.
  std::vector<std::int16_t> converted;
  // Points into the buffer of keep or of converted. Moving a Pcm leaves both buffers where they
  // are, so view stays valid; a copy would get its own converted while its view still pointed into
  // the source's.
  std::span<const std::int16_t> view;
};

// Integer samples of another width, each of which must fit in 16 bits.
template <class Wide>
std::vector<std::int16_t> narrow_to_int16(const py::array& a, const char* function) {
  // Wide is the 64-bit type of the array's own signedness, so widening loses nothing and the range
  // test below sees the caller's true values. The c_style flag makes the data contiguous, which
  // the plain index over v relies on.
  auto c = py::array_t<Wide, py::array::c_style | py::array::forcecast>::ensure(a);
  std::vector<std::int16_t> out(static_cast<std::size_t>(c.size()));
  const Wide* v = c.data();
  for (std::size_t i = 0; i < out.size(); ++i) {
    // An unsigned type gets the upper bound alone, because Wide(-32768) would wrap to a huge
    // number and refuse every ordinary sample. A uint16 value of 32767 passes and 40000 is
    // refused.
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

// Chooses the conversion by the dtype's kind letter. Integers keep their values whatever their
// width, so an int8 sample of 100 stays 100 and is not scaled up, while floats are taken as full
// scale -1 to 1. Other kinds, such as bool and complex, are refused. The function argument only
// names the caller in messages.
Pcm pcm_from(py::handle x, const char* function) {
  Pcm pcm;
  // ensure returns an empty array and clears the Python error when x cannot become an array, so
  // the test below can raise its own TypeError.
  py::array a = py::array::ensure(x);
  if (!a) throw py::type_error(std::string(function) + ": x must be an array of samples");
  if (a.ndim() != 1)
    throw py::value_error(std::string(function) + ": x must be one-dimensional (mono samples), got " +
                          std::to_string(a.ndim()) + " dimensions");
  const char kind = a.dtype().kind();
  if (kind == 'i' && a.dtype().itemsize() == 2) {
    // A contiguous array in native byte order is used as it stands; a strided or byte-swapped one
    // is copied into a new array. That is why c, and not a, goes into keep: view must point into
    // the array that holds the data. Moving c hands over the reference and leaves the data in
    // place.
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
      // Declared after c so that it is destroyed first: the lock is held again by the time c gives
      // up its reference to the NumPy array. The other unlocked blocks over arrays keep the same
      // order.
      py::gil_scoped_release unlocked;
      converted = soundio::to_int16(in);
    } else {
      // Takes every float width other than 4 bytes. forcecast lets long double narrow to double,
      // and float16 widens.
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
  // The samples move first and view is taken afterwards, so that view refers to the vector that
  // leaves with pcm.
  pcm.converted = std::move(converted.samples);
  pcm.view = pcm.converted;
  return pcm;
}

// ---- speechkit.earmodel ------------------------------------------------------------------

earmodel::Coefficients coefficients_from(py::handle coeff) {
  if (coeff.is_none()) return earmodel::shipped_coefficients();
  // Bytes are taken as the text of the coefficients, never as a path, unlike in read and analyse
  // where bytes name a file.
  if (py::isinstance<py::bytes>(coeff)) {
    // The text is copied out of the Python object while the lock is still held; the parsing after
    // it needs no Python object.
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
      // Only a file that cannot be opened is rethrown with its path. The other codes, such as
      // numbers that cannot be read, go on unchanged and the module's translator words them.
      if (e.code() == earmodel::err_open_coeff) throw FileError(s, earmodel_message(e));
      throw;
    }
  }
  throw py::type_error("earmodel: coeff must be None, a path or the text of a coeff.dat");
}

py::tuple earmodel_analyse(py::handle x, double frame_ms, py::handle coeff, std::optional<int> workers) {
  // Checked before the samples and coefficients are converted, so a bad count costs no work. None
  // later becomes 0 in the options, the same value as an explicit 0.
  if (workers && *workers < 0)
    throw py::value_error(
        "earmodel: workers must be a positive count (or None: the cores this process may use)");
  Pcm pcm = pcm_from(x, "earmodel");
  earmodel::Coefficients coefficients = coefficients_from(coeff);
  // The model's stream, as every front end runs it: the samples pushed a piece at a time, each
  // frame put in its place in arrays of the size the frame clock gives.
  constexpr std::size_t kValues = 40;
  // A frame length that comes to no samples gives a count of 0, so frame_count is not called with
  // it and nothing is allocated for it. At 16000 samples per second, 10 ms comes to 160 samples.
  const int frame_samples = earmodel::frame_samples(frame_ms);
  const std::size_t count = frame_samples > 0 ? earmodel::frame_count(pcm.view.size(), frame_samples) : 0;
  // Sized in full before the run, so that the callback can write each frame straight to row n and
  // the vectors can go to NumPy without being rearranged.
  std::vector<double> env(count * kValues), syn(count * kValues);
  earmodel::Options options;
  options.frame_ms = frame_ms;
  options.workers = workers.value_or(0);
  options.keep_frames = false;
  options.image = false;
  // Called while the interpreter's lock is released, so it touches only plain memory. Frame n
  // fills places n x 40 to n x 40 + 39 of both arrays; the test in front of the copies keeps an
  // unexpected extra frame from writing past their ends.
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
    // 65536 samples are about 4.1 seconds of sound at 16000 per second, which sets how much input
    // is worked through between two looks for Ctrl-C.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    for (std::size_t at = 0; at < pcm.view.size(); at += kPiece) {
      // The last piece is cut to what is left: 100000 samples go in as 65536 and then 34464. Empty
      // input skips the loop and goes straight to finish.
      stream.push(pcm.view.subspan(at, std::min(kPiece, pcm.view.size() - at)));
      // Ctrl-C ends a long analysis: between pieces the lock is taken back to look for a signal.
      py::gil_scoped_acquire locked;
      // The pending KeyboardInterrupt is fetched into the C++ exception here, while the lock is
      // held. Unwinding then leaves both lock scopes in turn, so the lock is held again when the
      // exception reaches pybind11.
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
    frames = stream.finish();
  }
  // Together with the test in the callback this pins the number of frames exactly; a shorter run
  // would otherwise return trailing rows still holding the zeros they were created with.
  if (frames.frames != count) throw std::logic_error("earmodel: fewer frames than the frame clock gives");
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(kValues)};
  return py::make_tuple(adopt(std::move(env), shape), adopt(std::move(syn), shape));
}

// ---- speechkit.pitch ---------------------------------------------------------------------

// A whole number within [low, high], read as the parameter file reader reads one.
long whole_number(py::handle value, const char* name, long low, long high) {
  // PyNumber_Index takes Python and NumPy integers. A float fails there and goes through the
  // second branch, which accepts it only when it has no fraction: 16000.0 gives 16000, while 0.5
  // is refused.
  long long v = 0;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index) {
    int overflow = 0;
    v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // An integer too large for long long is pinned to the nearest limit rather than reported
    // separately, so the range test below refuses it like any other value outside narrower limits.
    // The message then shows the limit, not the number given.
    if (overflow) v = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  } else {
    // Drops the TypeError that PyNumber_Index left behind; it must not stay pending while more
    // Python calls are made.
    PyErr_Clear();
    double d = 0;
    if (py::isinstance<py::float_>(value)) d = value.cast<double>();
    // NaN and infinity are refused before the comparison with floor. numpy.float64 counts as a
    // float here because it derives from Python's float; numpy.float32 does not and is refused.
    if (!py::isinstance<py::float_>(value) || !std::isfinite(d) || d != std::floor(d))
      throw py::value_error(std::string("Cannot read parameter ") + name + ": " +
                            py::repr(value).cast<std::string>() + " is not a whole number");
    // Converting a double outside the range of long long is undefined, so large values are
    // replaced first. 9e18 lies just under the limit of about 9.22e18.
    v = d > 9e18 ? LLONG_MAX : d < -9e18 ? LLONG_MIN : static_cast<long long>(d);
  }
  if (v < low || v > high)
    throw py::value_error(std::string("Bad parameter ") + name + ": " + std::to_string(v) + "; allowed " +
                          std::to_string(low) + " to " + std::to_string(high));
  return static_cast<long>(v);
}

float real_number(py::handle value, const char* name) {
  // Accepts whatever Python's float() accepts, which includes numeric strings. Only the form is
  // checked here; whether the value makes sense for the tracker is left to the validation that
  // follows in pitch.
  PyObject* f = PyNumber_Float(value.ptr());
  if (!f || py::isinstance<py::bool_>(value)) {
    PyErr_Clear();
    // f is null when the conversion failed but a real object when a bool was given, hence the
    // variant that allows null. Bools are refused by name because they would otherwise convert to
    // 0.0 or 1.0.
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
bool is_keyword(const pitchtrack::ParamSpec& param) { return param.role == pitchtrack::ParamRole::setting; }

// Reads the rate first, then looks for unknown names, then reads the values. A misspelt keyword is
// therefore reported before a bad value, and bad values are reported in the order of the parameter
// table, not in the order the caller wrote them.
pitchtrack::PitchParams pitch_params(py::handle rate, const py::kwargs& given) {
  pitchtrack::PitchParams p = pitchtrack::default_params();
  // The limits are only those of a 32-bit number, so a zero or negative rate gets through here;
  // pitch sends rates below 2000 to the tracker's own validation, whose message is the one users
  // know.
  p.sample_rate = whole_number(rate, "sample_rate", INT32_MIN, INT32_MAX);
  for (auto item : given) {
    const std::string key = py::str(item.first).cast<std::string>();
    bool known = false;
    for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams)
      known = known || (is_keyword(param) && key == param.name);
    if (!known) {
      std::string names;
      for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams)
        if (is_keyword(param)) names += std::string(names.empty() ? "" : ", ") + param.name;
      throw py::type_error("pitch: no parameter '" + key + "'; the parameters are " + names);
    }
  }
  for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams) {
    if (!is_keyword(param) || !given.contains(param.name)) continue;
    py::object v = given[param.name];
    // Whole settings are held to the table's low and high on the way in; real ones are only
    // checked for being numbers.
    if (pitchtrack::kind_of(param) == pitchtrack::ParamKind::real)
      pitchtrack::set_real(p, param, real_number(v, param.name));
    else
      pitchtrack::set_whole(p, param, whole_number(v, param.name, param.low, param.high));
  }
  return p;
}

// The keywords' part of pitch()'s docstring.
std::string pitch_keywords_doc() {
  // Built from the same table and the same is_keyword filter that pitch_params accepts names by,
  // so a setting added to the table appears in the docstring and becomes a valid keyword together.
  std::string text = "Keyword parameters, as in pitchtrack's parameter file, with their defaults:\n";
  for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams) {
    if (!is_keyword(param)) continue;
    char line[256];
    // snprintf cuts a line at 255 characters, and a line cut that way also loses its line feed.
    // The space before the unit is printed only when there is a unit.
    std::snprintf(line, sizeof line, "  %s (%g%s%s): %s\n", param.name, param.fallback, *param.unit ? " " : "",
                  param.unit, param.doc);
    text += line;
  }
  return text;
}

// The most the resampler is asked to change a rate by, either way: libsoxr's filters for a
// larger factor take minutes to run, or never end (from 1 to 1000000 per second).
constexpr double kMostResampling = 65536.0;

// Refuses, before anything is allocated, rates libsoxr cannot sensibly go between and a result
// larger than this machine's memory.
void check_resampling(const char* function, double from_rate, double to_rate, std::size_t frames,
                      int channels, std::size_t sample_bytes) {
  const auto text = [](double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", v);
    return std::string(buf);
  };
  // Written as a negated conjunction so that NaN is refused as well: a comparison with NaN is
  // false, while a test for <= 0 would let it through.
  if (!(from_rate > 0.0 && to_rate > 0.0 && std::isfinite(from_rate) && std::isfinite(to_rate)))
    throw py::value_error(std::string(function) + ": rates must be positive and finite (got " +
                          text(from_rate) + " and " + text(to_rate) + ")");
  // The larger of the two quotients is at least 1 in both directions: 8000 to 48000 and 48000 to
  // 8000 both give 6. A factor of exactly 65536 is still accepted.
  const double factor = std::max(to_rate / from_rate, from_rate / to_rate);
  if (factor > kMostResampling)
    throw py::value_error(std::string(function) + ": from " + text(from_rate) + " to " + text(to_rate) +
                          " per second changes the rate by a factor of " + text(factor) +
                          "; the resampler takes at most " + text(kMostResampling) + " either way");
  // Worked out in double so that an enormous request gives a large number instead of wrapping
  // around to a small one. For example, 480000 stereo float32 frames going from 48000 to 16000
  // become 160000 frames x 2 channels x 4 bytes, or 1.28 MB.
  const double bytes = static_cast<double>(soundio::resampled_frames(frames, from_rate, to_rate)) * channels *
                       static_cast<double>(sample_bytes);
  // The machine's total physical memory, not what is free at the moment, so passing this test does
  // not promise that the allocation will succeed.
  const double memory =
      static_cast<double>(::sysconf(_SC_PHYS_PAGES)) * static_cast<double>(::sysconf(_SC_PAGE_SIZE));
  if (memory > 0 && bytes > memory) {
    const std::string message = std::string(function) + ": the result would take " +
                                text(std::round(bytes / 1e9)) + " GB, more than this machine's " +
                                text(std::round(memory / 1e9)) + " GB of memory";
    // Raised through the Python API because std::bad_alloc, which pybind11 also turns into
    // MemoryError, cannot carry this text.
    PyErr_SetString(PyExc_MemoryError, message.c_str());
    throw py::error_already_set();
  }
}

// What pitch() returns: a tuple (time, f0) that also holds the measures by name.
PyTypeObject* pitch_type = nullptr;

// pitch() fills these by position, so the order must match its array of values. Only the first two
// are part of the tuple; the rest can be reached by name alone. The null entry ends the list.
PyStructSequence_Field pitch_fields[] = {
    {"time", "the centre in seconds of the window each record carries the pitch of"},
    {"f0", "the tracker's pitch in Hz, 0 where unvoiced"},
    {"voiced", "f0 > 0"},
    {"periodicity",
     "1 - (lowest AMDF dip) / (mean AMDF) of the record's frame: near 1 for a voice, low for noise"},
    {"refined_f0", "Hz, 0 where unvoiced: the AMDF's minimum around the tracker's lag, between the lags"},
    {"rate", "the samples per second the tracker ran at"},
    {nullptr, nullptr}};

// The closing 2 is the length of the tuple that callers unpack. Raising it would break every
// `time, f0 = pitch(...)`.
PyStructSequence_Desc pitch_desc = {
    "speechkit.Pitch",
    "The pitch records of speechkit.pitch: unpacks as (time, f0); voiced, periodicity, refined_f0 and "
    "rate by name.",
    pitch_fields, 2};

// x at `from` per second as 16-bit samples at `to`, the way speechkit analyse makes them: float
// samples resampled as they are and then rounded; integer samples at full scale through float.
Pcm pcm_resampled(py::handle x, long from, long to) {
  // a may come out empty for input that is no array. It then counts as not real and as size 0, and
  // pcm_from further down raises the TypeError.
  py::array a = py::array::ensure(x);
  // Only float32 and float64 are resampled at their own precision. Other float widths take the
  // integer route, where pcm_from rounds them to 16 bits before they are resampled.
  const bool real = a && a.dtype().kind() == 'f' && (a.dtype().itemsize() == 4 || a.dtype().itemsize() == 8);
  if (real && a.ndim() != 1)
    throw py::value_error("pitch: x must be one-dimensional (mono samples), got " + std::to_string(a.ndim()) +
                          " dimensions");
  Pcm pcm;
  soundio::Int16 converted;
  // Counts 8 bytes for each output sample whatever the input, the width of the float64 route and
  // the larger of the two. It runs before any conversion, so a hopeless request fails without
  // first copying the samples.
  check_resampling("pitch", static_cast<double>(from), static_cast<double>(to),
                   a ? static_cast<std::size_t>(a.size()) : 0, 1, sizeof(double));
  if (real && a.dtype().itemsize() == 8) {
    auto c = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(a);
    std::span<const double> in(c.data(), static_cast<std::size_t>(c.size()));
    py::gil_scoped_release unlocked;
    // The vector that resample returns is a temporary that lives to the end of this statement,
    // long enough for to_int16 to read it through the span.
    converted = soundio::to_int16(std::span<const double>(soundio::resample(in, from, to)));
  } else {
    // These are declared outside the inner branches because in only points at memory: scaled or
    // keep has to hold that memory until the resampling below is done.
    std::vector<float> scaled;
    std::span<const float> in;
    py::array keep;
    if (real) {
      auto c = py::array_t<float, py::array::c_style>::ensure(a);
      in = std::span<const float>(c.data(), static_cast<std::size_t>(c.size()));
      // c ends with this branch, so its reference moves to keep; in goes on pointing at the same
      // buffer.
      keep = std::move(c);
    } else {
      Pcm whole = pcm_from(x, "pitch");
      scaled.assign(whole.view.begin(), whole.view.end());
      // Brings 16-bit values to full scale: -32768 becomes -1.0 and 32767 about 0.99997.
      for (float& v : scaled) v /= 32768.0f;
      in = scaled;
    }
    py::gil_scoped_release unlocked;
    converted = soundio::to_int16(std::span<const float>(soundio::resample(in, from, to)));
  }
  // Even samples that started inside the range can be clipped here, because the filtering may
  // overshoot at steep edges near full scale.
  if (converted.clipped)
    warn("pitch: " + std::to_string(converted.clipped) + " samples resampled to " + std::to_string(to) +
         "/s lay outside -1..1 and were clipped to 16 bits");
  pcm.converted = std::move(converted.samples);
  pcm.view = pcm.converted;
  return pcm;
}

// Settles the settings before it touches the samples: it reads the keywords, picks the rate to
// track at, validates the result, and only then converts or resamples x. The tracker runs without
// the lock into plain vectors, which become the fields of the Pitch tuple.
py::object pitch(py::handle x, py::handle rate, bool resample, const py::kwargs& given) {
  pitchtrack::PitchParams params = pitch_params(rate, given);
  // Kept apart because params.sample_rate may be replaced below. Comparing the two afterwards
  // tells whether x needs resampling, and pcm_resampled needs the original rate.
  const long given_rate = params.sample_rate;
  // Below the tracker's own floor a rate is refused as it is, resampling or not.
  if (given_rate < 2000) pitchtrack::validate(params);
  // The lags are fixed in samples: where they cannot reach the range at this rate, the pitch
  // would be wrong, so the samples go to the rate the command would track them at.
  if (!pitchtrack::lags_cover(given_rate, params.f0_min, params.f0_max)) {
    // For 60 to 350 Hz at 16000 per second the lags reach only 102.6 to 800 Hz, so the samples go
    // to 8000 per second, where they reach 51.3 to 400 Hz. For 50 to 500 Hz the span is a factor
    // of 10, more than the lags allow at a single rate, and the result is 0.
    const long to = pitchtrack::covering_rate(params.f0_min, params.f0_max);
    if (to == 0) {
      pitchtrack::validate(params);  // a range that is wrong in itself says so first
      throw py::value_error("pitch: " + pitchtrack::no_covering_rate(params.f0_min, params.f0_max));
    }
    if (!resample) {
      const pitchtrack::LagRange r = pitchtrack::lag_range(given_rate);
      char text[512];
      std::snprintf(text, sizeof text,
                    "pitch: at %ld samples per second the fixed lags cover only %.1f to %.1f Hz, not f0_min "
                    "%d to f0_max %d Hz; %ld samples per second would (resample=True resamples to it)",
                    given_rate, r.f0_low, r.f0_high, params.f0_min, params.f0_max, to);
      throw py::value_error(text);
    }
    // From here on params describe the resampled signal: the sizes, the window times and the rate
    // field of the result all follow from this value. The times are still true seconds, because
    // the sample positions are divided by the same rate.
    params.sample_rate = to;
  }
  // Comes before the samples are converted, so a bad setting is reported without paying for a
  // resampling.
  pitchtrack::validate(params);
  Pcm pcm = params.sample_rate == given_rate ? pcm_from(x, "pitch")
                                             : pcm_resampled(x, given_rate, params.sample_rate);
  // Plain vectors, because they are filled while the lock is released and a NumPy array cannot be
  // created then.
  std::vector<double> time, f0, periodicity, refined;
  {
    py::gil_scoped_release unlocked;
    std::int64_t seen = 0;
    // Ctrl-C ends a long run, as in earmodel().
    std::vector<pitchtrack::PitchRecord> records =
        pitchtrack::track(pcm.view, params, [&](const pitchtrack::PitchRecord&) {
          // Taking the lock back for every record would be costly, so signals are looked for once
          // in 1024 records. A KeyboardInterrupt thrown here leaves through track and ends the
          // run.
          if (++seen % 1024 == 0) {
            py::gil_scoped_acquire locked;
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
          }
        });
    time.resize(records.size());
    f0.resize(records.size());
    periodicity.resize(records.size());
    refined.resize(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Undoes the two-step delay of the records: record 3 gets half a window length, the centre
      // of the first frame, and the records before it get earlier times.
      time[i] = pitchtrack::window_centre_seconds(params, records[i].number);
      f0[i] = records[i].pitch;
      periodicity[i] = records[i].periodicity;
      refined[i] = records[i].refined_pitch;
    }
  }
  // Taken while time still holds its values; once it is moved into an array its size can no longer
  // be relied on.
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(time.size())};
  py::array_t<bool> voiced(shape);
  bool* v = voiced.mutable_data();
  // Derived from f0 so that the two fields cannot disagree, and done before the next statement
  // moves f0 away.
  for (std::size_t i = 0; i < f0.size(); ++i) v[i] = f0[i] > 0.0;
  // The order is that of pitch_fields. The vectors are given up here and must not be read
  // afterwards. The rate is the one the tracker ran at, which differs from the caller's after
  // resampling.
  py::object fields[] = {
      adopt(std::move(time), shape),        adopt(std::move(f0), shape),      std::move(voiced),
      adopt(std::move(periodicity), shape), adopt(std::move(refined), shape), py::int_(params.sample_rate)};
  py::object result = py::reinterpret_steal<py::object>(PyStructSequence_New(pitch_type));
  if (!result) throw py::error_already_set();
  // PyStructSequence_SetItem takes over the reference, so each object has to be released; if
  // fields kept it too, it would be given back twice.
  for (Py_ssize_t k = 0; k < static_cast<Py_ssize_t>(std::size(fields)); ++k)
    PyStructSequence_SetItem(result.ptr(), k, fields[k].release().ptr());
  return result;
}

// ---- speechkit.read and speechkit.resample -----------------------------------------------

template <class Sample>
py::array read_as(const std::string& path, std::optional<int> channel, bool mono, long& rate) {
  // These outlive the unlocked block below because arrays can be built and warnings raised only
  // once the lock is held again. The decoded sound itself ends with that block, so what is needed
  // from it is moved or copied out.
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
    // A chosen channel and the mean both go through soundio::mono, with -1 standing for the mean.
    // Otherwise the interleaved samples are kept as decoded.
    if (channel || mono) {
      samples = soundio::mono(sound, channel.value_or(-1));
      channels = 1;
    } else {
      samples = std::move(sound.samples);
      channels = sound.channels;
    }
  }
  // If the user's filter makes warnings into errors, the first one ends the read here and no
  // samples are returned.
  for (const std::string& w : warnings) warn(path + ": " + w);
  // A file with a single channel gives a flat array even when neither channel nor mono was asked
  // for. With more channels the interleaved samples already lie in the row order of a frames x
  // channels array.
  if (channels == 1) return adopt(std::move(samples), {static_cast<py::ssize_t>(frames)});
  return adopt(std::move(samples), {static_cast<py::ssize_t>(frames), channels});
}

// A path as the file system takes it (str, bytes or os.PathLike); a NUL byte would cut it short
// and name another file, so it is refused.
std::string file_path(py::handle path_like, const char* function) {
  // fsencode uses the file system's encoding and restores the escaped bytes of names that are not
  // valid text, so such files can still be opened.
  const py::bytes encoded = py::module_::import("os").attr("fsencode")(path_like);
  std::string path = encoded;
  if (path.find('\0') != std::string::npos)
    throw py::value_error(std::string(function) + ": the path holds a NUL byte, which no file name can");
  return path;
}

// The sample type asked for, as NumPy reads it: 'float32', numpy.float64, numpy.dtype('int16')...
// None is the default, float32.
std::string sample_type(py::handle dtype) {
  if (dtype.is_none()) return "float32";
  const auto refuse = [&]() {
    return py::value_error("read: dtype must be float32, float64 or int16 (a name or a NumPy type), not " +
                           py::repr(dtype).cast<std::string>());
  };
  py::dtype d;
  try {
    d = py::dtype::from_args(py::reinterpret_borrow<py::object>(dtype));
  } catch (py::error_already_set&) {
    throw refuse();
  }
  // Only kind and width are compared, so 'f4', numpy.float32 and a dtype object all lead to the
  // same name. Other widths, such as float16 or int32, fall through to the refusal.
  if (d.kind() == 'f' && d.itemsize() == 4) return "float32";
  if (d.kind() == 'f' && d.itemsize() == 8) return "float64";
  if (d.kind() == 'i' && d.itemsize() == 2) return "int16";
  throw refuse();
}

// Checks the path, the dtype and the channel choice before it opens anything, so a wrong argument
// is reported even when the file does not exist either.
py::tuple read_file(py::handle path_like, std::optional<int> channel, bool mono, py::handle dtype_like) {
  const std::string path = file_path(path_like, "read");
  const std::string dtype = sample_type(dtype_like);
  if (channel && mono) throw py::value_error("read: give channel or mono, not both");
  if (channel && *channel < 0) throw py::value_error("read: channels are numbered from 0");
  // As speechkit analyse says it, before the decoder finds nothing it knows.
  struct stat st {};
  // Limited to regular files because a pipe or device can report a size of 0 and still deliver
  // data. A path that cannot be examined is passed on, so that the decoder gives the reason.
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0)
    throw FileError(path, "empty: the file holds no bytes");
  long rate = 0;
  py::array samples;
  if (dtype == "float32") {
    samples = read_as<float>(path, channel, mono, rate);
  } else if (dtype == "float64") {
    samples = read_as<double>(path, channel, mono, rate);
  } else {
    // 16-bit output is made from the float32 samples, after a channel has been picked or the mean
    // taken, so the averaging happens before the rounding.
    py::array f = read_as<float>(path, channel, mono, rate);
    auto c = py::array_t<float, py::array::c_style>::ensure(f);
    soundio::Int16 pcm;
    {
      std::span<const float> in(c.data(), static_cast<std::size_t>(c.size()));
      py::gil_scoped_release unlocked;
      pcm = soundio::to_int16(in);
    }
    if (pcm.clipped) warn(path + ": " + std::to_string(pcm.clipped) + " samples clipped to 16 bits");
    // Copied from the float array, which keeps the result flat or frames x channels just as
    // read_as decided.
    std::vector<py::ssize_t> shape(c.shape(), c.shape() + c.ndim());
    samples = adopt(std::move(pcm.samples), shape);
  }
  return py::make_tuple(samples, rate);
}

template <class Sample>
py::array resample_as(const py::array& a, double from_rate, double to_rate) {
  // Row-major contiguous data is what makes a frames x channels array read as interleaved samples.
  // A transposed or strided array is copied into that order here.
  auto c = py::array_t<Sample, py::array::c_style>::ensure(a);
  const int channels = a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1;
  std::vector<Sample> out;
  {
    std::span<const Sample> in(c.data(), static_cast<std::size_t>(c.size()));
    py::gil_scoped_release unlocked;
    out = soundio::resample(in, from_rate, to_rate, channels);
  }
  // resample_array has already refused an array with no channels, so the divisor is at least 1.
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
  // Passes frames and channels separately because only the number of frames changes with the rate.
  // The size is that of the array's own sample type, which the result keeps.
  check_resampling("resample", from_rate, to_rate, static_cast<std::size_t>(a.shape(0)),
                   a.ndim() == 2 ? static_cast<int>(a.shape(1)) : 1, static_cast<std::size_t>(size));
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
  // A new piece is started when the earlier ones are exactly full, which also covers the first
  // call. After 4096 frames used_ is 163840, the remainder is 0, and frame 4096 goes to the start
  // of a second piece.
  void add(const double* values) {
    if (used_ % kPiece == 0) pieces_.push_back(std::make_unique<double[]>(kPiece));
    std::copy(values, values + kValues, pieces_.back().get() + used_ % kPiece);
    used_ += kValues;
  }
  // Leaves the object empty and ready for use again. Each piece is freed as soon as it has been
  // copied, so the pieces and the finished array do not both sit in memory at full size to the
  // end.
  std::vector<double> take() {
    std::vector<double> out(used_);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
      const std::size_t at = i * kPiece;
      // The last piece is usually only partly filled, so its copy is limited to the values left;
      // the rest of it was never part of a frame.
      std::copy(pieces_[i].get(), pieces_[i].get() + std::min(kPiece, used_ - at), out.data() + at);
      pieces_[i].reset();
    }
    pieces_.clear();
    used_ = 0;
    return out;
  }
  static constexpr std::size_t kValues = 40;

 private:
  // Must stay a multiple of kValues: add copies a whole frame into the current piece without
  // looking for its end. At 4096 frames a piece holds 163840 doubles, about 1.3 MB.
  static constexpr std::size_t kPiece = 4096 * kValues;
  std::vector<std::unique_ptr<double[]>> pieces_;
  // Counts doubles, not frames, over all the pieces.
  std::size_t used_ = 0;
};

// What the analyses give, kept: the arrays of the set that `speechkit analyse` writes.
class Kept : public speechkit::Consumer {
 public:
  FramePieces env, syn;
  std::vector<pitchtrack::PitchRecord> records;

  // Runs while the lock is released, so it stores into C++ memory only. The interval table takes
  // its share from the envelope alone, not from the synchrony values.
  void frame(std::size_t n, const double* e, const double* s) override {
    env.add(e);
    syn.add(s);
    if (intervals) intervals->frame(n, e);
    // Ctrl-C ends a long analysis, as in earmodel().
    if (n % 256 == 255) {
      // Taken at frames 255, 511 and so on, once in 256 frames. The lock is needed both to look
      // for a signal and to build the exception that carries it out.
      py::gil_scoped_acquire locked;
      if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
  }
  void record(const pitchtrack::PitchRecord& r) override {
    records.push_back(r);
    if (intervals) intervals->record(r);
  }
  std::optional<speechkit::IntervalTable> intervals;  // with a TextGrid: its intervals, filled as they come
};

// The keywords of analyse(): channel and workers, and the tracker's settings as pitch() takes
// them (the range among them chooses the pitch rate, as the command's options do).
struct AnalyseSettings {
  speechkit::Settings settings;
  // The speechkit settings number channels from 1 and use 0 for the mean, so analyse_settings
  // passes this value plus 1: channel 0 goes in as 1. analyse turns the number back in its error
  // message.
  std::optional<int> channel;  // from 0; none: the mean
  std::optional<std::string> textgrid;  // the TextGrid whose intervals are tabled
};

// Handles the keywords one by one in the order the caller gave them, so the first wrong one is the
// one reported. This differs from pitch_params, which looks for unknown names before it reads a
// value.
AnalyseSettings analyse_settings(const py::kwargs& given) {
  AnalyseSettings a;
  pitchtrack::PitchParams p = pitchtrack::default_params();
  int workers = 0;
  std::vector<std::string> tiers;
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
    if (key == "textgrid") {
      if (!v.is_none()) a.textgrid = py::module_::import("os").attr("fsencode")(v).cast<std::string>();
      continue;
    }
    if (key == "tiers") {
      if (v.is_none()) continue;
      // A str can be iterated too, so without this test "words" would be read as five tiers named
      // by single letters.
      if (py::isinstance<py::str>(v)) throw py::type_error("analyse: tiers must be a list of names, not a str");
      for (py::handle name : v) {
        if (!py::isinstance<py::str>(name)) throw py::type_error("analyse: tiers must be a list of names (str)");
        tiers.push_back(name.cast<std::string>());
      }
      continue;
    }
    const pitchtrack::ParamSpec* param = nullptr;
    for (const pitchtrack::ParamSpec& s : pitchtrack::kPitchParams)
      if (is_keyword(s) && key == s.name) param = &s;
    if (!param) {
      std::string names = "channel, workers, textgrid, tiers";
      for (const pitchtrack::ParamSpec& s : pitchtrack::kPitchParams)
        if (is_keyword(s)) names += std::string(", ") + s.name;
      throw py::type_error("analyse: no setting '" + key + "'; the settings are " + names);
    }
    if (pitchtrack::kind_of(*param) == pitchtrack::ParamKind::real)
      pitchtrack::set_real(p, *param, real_number(v, param->name));
    else
      pitchtrack::set_whole(p, *param, whole_number(v, param->name, param->low, param->high));
  }
  // No rate covering the range is a std::invalid_argument, a setting the tracker refuses a
  // ParamError: both ValueError.
  a.settings = speechkit::make_settings(a.channel ? *a.channel + 1 : 0, p, false);
  a.settings.model_workers = workers;
  // Checked after the loop because the two keywords may come in either order.
  if (!tiers.empty() && !a.textgrid) throw py::type_error("analyse: tiers are those of a textgrid: give textgrid=PATH");
  a.settings.tiers = tiers;
  return a;
}

// Interleaved float samples at full scale, as a file is decoded: float32 as it is, float64
// rounded to single precision, int16 over 32768.
std::vector<float> frames_from(const py::array& a) {
  const char kind = a.dtype().kind();
  const auto size = a.dtype().itemsize();
  // size() counts frames times channels, and the row-major arrays below put the channels of a
  // frame next to each other, which is the interleaving the analysis is given.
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

// NAME.intervals.csv as columns: a list of str for the tier and the label, an array for each
// other column; a value the table leaves empty is NaN.
py::dict interval_columns(const std::vector<speechkit::IntervalStats>& rows) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The band columns follow from the channel frequencies of the shipped coefficients, the same
  // list that analyse returns as cf_hz.
  const std::vector<speechkit::Band> bands =
      speechkit::channel_bands(earmodel::channel_frequencies(earmodel::shipped_coefficients()));
  const std::size_t n = rows.size();
  py::list tier, label;
  std::vector<std::int64_t> index(n), records(n), frames(n);
  std::vector<double> start(n), end(n), duration(n), voiced(n), mean(n), median(n), low(n), high(n), periodicity(n);
  std::vector<std::vector<double>> band(bands.size(), std::vector<double>(n));
  for (std::size_t i = 0; i < n; ++i) {
    const speechkit::IntervalStats& s = rows[i];
    tier.append(py::str(s.tier));
    label.append(py::str(s.label));
    index[i] = static_cast<std::int64_t>(s.index);
    start[i] = s.start_s;
    end[i] = s.end_s;
    // A point has no length, so its duration is set to 0 rather than computed from its two times.
    duration[i] = s.point ? 0.0 : s.end_s - s.start_s;
    records[i] = static_cast<std::int64_t>(s.records);
    // NaN marks a value that has nothing behind it. With 30 of 40 records voiced this is 0.75.
    // With records but none voiced it is 0 while the four f0 columns are NaN, and with no records
    // at all both this and the periodicity are NaN.
    voiced[i] = s.records > 0 ? static_cast<double>(s.voiced) / static_cast<double>(s.records) : nan;
    mean[i] = s.voiced > 0 ? s.f0_mean : nan;
    median[i] = s.voiced > 0 ? s.f0_median : nan;
    low[i] = s.voiced > 0 ? static_cast<double>(s.f0_min) : nan;
    high[i] = s.voiced > 0 ? static_cast<double>(s.f0_max) : nan;
    periodicity[i] = s.records > 0 ? s.periodicity_mean : nan;
    frames[i] = static_cast<std::int64_t>(s.frames);
    // band_mean reports through its return value whether the interval has a mean for the band;
    // when it has none the cell becomes NaN.
    for (std::size_t b = 0; b < bands.size(); ++b)
      if (!speechkit::band_mean(s, bands[b], &band[b][i])) band[b][i] = nan;
  }
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(n)};
  py::dict d;
  // A Python dict keeps the order of insertion, so these lines also set the order in which the
  // columns are listed.
  d["tier"] = tier;
  d["index"] = adopt(std::move(index), shape);
  d["label"] = label;
  d["start_s"] = adopt(std::move(start), shape);
  d["end_s"] = adopt(std::move(end), shape);
  d["duration_s"] = adopt(std::move(duration), shape);
  d["pitch_records"] = adopt(std::move(records), shape);
  d["voiced_fraction"] = adopt(std::move(voiced), shape);
  d["f0_mean_hz"] = adopt(std::move(mean), shape);
  d["f0_median_hz"] = adopt(std::move(median), shape);
  d["f0_min_hz"] = adopt(std::move(low), shape);
  d["f0_max_hz"] = adopt(std::move(high), shape);
  d["periodicity_mean"] = adopt(std::move(periodicity), shape);
  d["frames"] = adopt(std::move(frames), shape);
  for (std::size_t b = 0; b < bands.size(); ++b) d[py::str(bands[b].column)] = adopt(std::move(band[b]), shape);
  return d;
}

// Runs in a fixed order: the settings, the input, the TextGrid, the analysis without the lock, the
// warnings, and last the arrays. What the analysis produces is gathered in Kept while it runs and
// turned into NumPy arrays afterwards.
py::dict analyse(py::handle input, py::handle rate, const py::kwargs& given) {
  const AnalyseSettings as = analyse_settings(given);
  const speechkit::Settings& settings = as.settings;
  // What can name a file is taken as a path; everything else has to convert to an array. The two
  // cases treat rate in opposite ways: a file must not have one, samples must.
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
    // The samples are copied into a vector of their own, so the analysis does not depend on the
    // caller's array while the lock is released.
    samples = frames_from(a);
  }

  Kept kept;
  // The TextGrid is read first, so that its intervals fill as the analyses run.
  std::optional<textgrid::TextGrid> annotation;
  std::vector<std::string> missing;
  if (as.textgrid) {
    try {
      // textgrid's own exceptions are turned into the module's here: a file that cannot be read
      // becomes an OSError and a text that cannot be parsed a ValueError.
      annotation = textgrid::read(*as.textgrid);
    } catch (const textgrid::FileError& e) {
      throw FileError(e.path(), e.reason());
    } catch (const textgrid::ParseError& e) {
      throw py::value_error(std::string("analyse: ") + e.what());
    }
    // The chosen tiers replace the full set, so both the interval table and the later check deal
    // with these alone. Requested names that are not found are collected in missing and reported
    // as warnings, not errors.
    annotation->tiers = speechkit::chosen_tiers(*annotation, settings.tiers, &missing);
    kept.intervals.emplace(annotation->tiers, settings.pitch);
  }
  speechkit::Run run;
  try {
    // Belongs to the try block, so unwinding takes the lock back before a handler below runs; the
    // handlers build Python exceptions and could not do so without it.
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
    // A failure that wraps another exception is rethrown as that exception, so its own type
    // decides what Python sees. One without a cause becomes a ValueError.
    if (f.cause) std::rethrow_exception(f.cause);
    throw py::value_error(std::string("analyse: ") + f.what());
  }
  samples = {};

  std::vector<std::string> warnings = speechkit::warnings(run, settings);
  for (const std::string& w : warnings) warn(std::string("analyse: ") + (is_path ? path + ": " : "") + w);
  // Then what is wrong with the TextGrid, as the command lists it.
  if (annotation) {
    // Comes after the run because the check compares the annotation with the recording's duration,
    // which is known only now. Each text is both raised as a warning and added to the list
    // returned under "warnings".
    std::vector<std::string> said;
    for (const std::string& m : missing) said.push_back(*as.textgrid + ": " + m);
    for (const textgrid::Warning& w : textgrid::check(*annotation, run.duration_s))
      said.push_back(*as.textgrid + ": " + textgrid::to_string(w));
    for (const std::string& w : said) {
      warn("analyse: " + w);
      warnings.push_back(w);
    }
  }

  // The shape of env and syn takes its row count from here while their data comes from Kept, so
  // the two agree only as long as Kept::frame is called once for each frame of the model.
  const std::size_t frames = run.model.frames;
  const int frame_samples = earmodel::frame_samples(speechkit::kModelFrameMs);
  std::vector<double> times(frames);
  for (std::size_t f = 0; f < frames; ++f) times[f] = earmodel::frame_time(f, frame_samples);
  // The pitch table's rows: the records from the third on, as NAME.pitch.csv has them.
  const std::size_t first = std::min<std::size_t>(2, kept.records.size());
  // first is capped at the number of records, so this subtraction cannot wrap around: with one
  // record first is 1 and there are 0 rows.
  const std::size_t rows = kept.records.size() - first;
  std::vector<double> time_s(rows), f0_hz(rows), periodicity(rows), refined_f0_hz(rows);
  py::array_t<bool> voiced(static_cast<py::ssize_t>(rows));
  bool* is_voiced = voiced.mutable_data();
  for (std::size_t i = 0; i < rows; ++i) {
    const pitchtrack::PitchRecord& r = kept.records[first + i];
    time_s[i] = pitchtrack::window_centre_seconds(settings.pitch, r.number);
    f0_hz[i] = r.pitch;
    is_voiced[i] = r.pitch > 0;
    periodicity[i] = r.periodicity;
    refined_f0_hz[i] = r.refined_pitch;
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
  out["periodicity"] = adopt(std::move(periodicity), per_row);
  out["refined_f0_hz"] = adopt(std::move(refined_f0_hz), per_row);
  out["pitch_rate"] = settings.pitch.sample_rate;
  out["duration_s"] = run.duration_s;
  out["warnings"] = warnings;
  if (kept.intervals) {
    // finish closes the table and needs the duration, so it waits until the analysis is over.
    // Inside this block rows means the intervals and hides the count of pitch rows above.
    const std::vector<speechkit::IntervalStats> rows = kept.intervals->finish(run.duration_s);
    out["intervals"] = interval_columns(rows);
    const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows.size()),
                                         static_cast<py::ssize_t>(FramePieces::kValues)};
    out["intervals_env"] = adopt(speechkit::intervals_env(rows, FramePieces::kValues), shape);
  }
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
      // An exception that matches no handler below leaves this function, and pybind11 then tries
      // its other translators. That is how ParamError, a std::invalid_argument, comes out as
      // ValueError.
      if (p) std::rethrow_exception(p);
    } catch (const soundio::Error& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const FileError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const earmodel::Error& e) {
      const std::string message = "earmodel: " + earmodel_message(e);
      // The code decides the Python type: OSError for a coefficient file that cannot be opened,
      // MemoryError for the five allocation failures, ValueError for all else.
      switch (e.code()) {
        case earmodel::err_open_coeff:
          PyErr_SetString(PyExc_OSError, message.c_str());
          break;
        case earmodel::err_alloc_ear_model:
        case earmodel::err_alloc_synchrony:
        case earmodel::err_alloc_envelope:
        case earmodel::err_alloc_bsigin:
        case earmodel::err_alloc_vectors:
          PyErr_SetString(PyExc_MemoryError, message.c_str());
          break;
        default:
          PyErr_SetString(PyExc_ValueError, message.c_str());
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
textgrid: a TextGrid of the recording: its intervals are tabled as NAME.intervals.csv has them.
tiers: the names of the tiers to table (None: all).
The tracker's settings, as pitch() takes them; f0_min and f0_max choose the pitch rate as the
command does.

The input is read, one channel taken, resampled to 16000/s and to the pitch rate, turned into
16 bits and analysed a block at a time, exactly as the command does. Returns a dict:
  env, syn   float64 frames x 40 (NAME.env.npy, NAME.syn.npy)
  times      float64, when each frame starts in seconds (NAME.times.npy)
  cf_hz      float64, each channel's characteristic frequency (NAME.json's cf_hz)
  time_s, f0_hz, voiced, periodicity, refined_f0_hz   one per row of NAME.pitch.csv
  pitch_rate, duration_s, warnings (the texts NAME.json lists, also given as RuntimeWarning).
With a textgrid also:
  intervals      the columns of NAME.intervals.csv by name: tier and label lists of str, the
                 others arrays; a cell the table leaves empty is NaN
  intervals_env  float64 intervals x 40, each interval's mean envelope (NAME.intervals.env.npy).)";
  m.def("analyse", &analyse, py::arg("path_or_samples"), py::arg("rate") = py::none(), analyse_doc.c_str());

  // pitch() builds its results from this type, so it is made while the module loads, before the
  // function is defined. The module's Pitch attribute takes over the reference, and the global is
  // a plain pointer to the same type.
  pitch_type = PyStructSequence_NewType(&pitch_desc);
  if (!pitch_type) throw py::error_already_set();
  m.add_object("Pitch", py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(pitch_type)));

  static const std::string pitch_doc = R"(Tracks the pitch of mono samples at `rate` samples per second.

x: int16 samples, or float samples at full scale -1..1 (scaled by 32768 and rounded).
resample: where the tracker's fixed lags cannot cover f0_min to f0_max at `rate`, the samples
are first resampled to the rate speechkit analyse would choose (times stay in seconds); with
resample=False that is a ValueError naming that rate.
)" + pitch_keywords_doc() + R"(
Returns a speechkit.Pitch, which unpacks as (time, f0): float64 arrays with one value per pitch
record: the centre of the analysis window the record belongs to in seconds (the tracker's
two-step lag undone; the first two records, never voiced, fall before 0) and the pitch in Hz, 0
where unvoiced: the records pitchtrack writes for the same samples. By name it also holds
voiced (f0 > 0), periodicity (1 - lowest dip / mean of the AMDF of the record's frame, over the
lags the range allows: near 1 for a voice, low for noise, 0 for silence), refined_f0 (Hz, 0
where unvoiced: the AMDF's minimum around the tracker's lag, placed between whole lags by two
lines of equal slope) and rate (the rate the tracker ran at). Bad parameters raise
ValueError with pitchtrack's message.)";
  // What follows rate has to be given by name. resample is a declared argument and so does not
  // reach the keyword dictionary, which pitch_params would refuse it from as an unknown name.
  m.def("pitch", &pitch, py::arg("x"), py::arg("rate"), py::kw_only(), py::arg("resample") = true,
        pitch_doc.c_str());

  m.def("read", &read_file, py::arg("path"), py::arg("channel") = py::none(), py::arg("mono") = false,
        py::arg("dtype") = "float32",
        R"(Reads a sound file (any format libsndfile reads).

Returns (samples, rate): samples at full scale -1..1, shape (frames,) for one channel or
(frames, channels); channel=N takes one channel (from 0), mono=True averages them.
dtype: float32 (default), float64 or int16 (rounded, clipping warned about), as a name
('float32') or a NumPy type (numpy.float64).
A file that cannot be read, is empty or is damaged raises OSError; a path holding a NUL byte
raises ValueError.)");

  m.def("resample", &resample_array, py::arg("x"), py::arg("from_rate"), py::arg("to_rate"),
        R"(Resamples x (frames,) or (frames, channels) from from_rate to to_rate with libsoxr's
high quality, deterministically. float32 and float64 keep their type; int16 comes back int16
(rounded, clipping warned about). The result holds round(frames * to_rate / from_rate) frames.
Rates more than 65536 times apart raise ValueError, and a result larger than this machine's
memory MemoryError, before any work is done.)");

  void add_textgrid(py::module_&); add_textgrid(m);  // read_textgrid, write_textgrid: python/textgrid.cpp
  m.attr("__version__") = SPEECHKIT_VERSION;
}
