// speechkit.read_textgrid and speechkit.write_textgrid: TextGrids as plain Python values, a dict
// for the TextGrid and one for each tier, times in NumPy arrays and labels in lists, through
// the same textgrid library `speechkit analyse` reads them with.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "textgrid/textgrid.h"

namespace py = pybind11;

namespace {

// Turns a TextGrid file into Python dicts, lists and NumPy arrays, and such values back into a
// file. Reading copies the library's TextGrid into new Python objects; writing first checks and
// copies the Python values into C++ structures, then settles missing bounds, then saves. File
// access runs with the interpreter lock released, so no Python object may be touched there, while
// the checks, warnings and errors need the lock held. The keys the reader puts in its dicts are
// those the writer looks up, so a change to a key or its meaning belongs on both sides.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

// os.fspath takes a str, bytes or an object with __fspath__ and raises TypeError for the rest, so
// pathlib paths work without a case of their own.
std::string path_of(py::handle path_like) {
  return py::module_::import("os").attr("fspath")(path_like).cast<std::string>();
}

// The values are copied into memory the array owns, so the vector may go out of scope as soon as
// this returns.
py::array_t<double> array_of(const std::vector<double>& values) {
  py::array_t<double> a(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), a.mutable_data());
  return a;
}

py::list labels_of(const std::vector<std::string>& labels) {
  py::list out;
  for (const std::string& s : labels) out.append(py::str(s));
  return out;
}

// The kind decides the keys: 'start' and 'end' for intervals, 'time' for points. tier_from relies
// on this when a dict has no 'kind'.
py::dict tier_dict(const textgrid::Tier& tier) {
  py::dict d;
  d["name"] = py::str(tier.name);
  d["kind"] = tier.kind == textgrid::TierKind::interval ? "interval" : "point";
  d["xmin"] = tier.xmin;
  d["xmax"] = tier.xmax;
  // Filled in the same loop as the times in either branch, so label k belongs to time k.
  std::vector<std::string> labels;
  if (tier.kind == textgrid::TierKind::interval) {
    std::vector<double> start, end;
    for (const textgrid::Interval& in : tier.intervals) {
      start.push_back(in.xmin);
      end.push_back(in.xmax);
      labels.push_back(in.text);
    }
    d["start"] = array_of(start);
    d["end"] = array_of(end);
  } else {
    std::vector<double> time;
    for (const textgrid::Point& pt : tier.points) {
      time.push_back(pt.time);
      labels.push_back(pt.mark);
    }
    d["time"] = array_of(time);
  }
  d["labels"] = labels_of(labels);
  return d;
}

void warn(const std::string& message) {
  // A negative result means the caller's warning filter turned the warning into an exception; it
  // is already set, and throwing passes it on.
  if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 2) < 0) throw py::error_already_set();
}

void warn_about(const std::string& path, const textgrid::TextGrid& grid) {
  for (const textgrid::Warning& w : textgrid::check(grid)) warn(path + ": " + textgrid::to_string(w));
}

py::dict read_textgrid(py::handle path_like) {
  const std::string path = path_of(path_like);
  textgrid::TextGrid grid;
  try {
    // Other Python threads run during the read, which gets only C++ values. The lock is taken back
    // when this scope is left, by an exception too, so the handlers below may call raise.
    py::gil_scoped_release unlocked;
    grid = textgrid::read(path);
  } catch (const textgrid::FileError& e) {
    raise(PyExc_OSError, e.what());
  } catch (const textgrid::ParseError& e) {
    raise(PyExc_ValueError, e.what());
  }
  // Comes before the dict is built: where warnings are made errors, the call raises here and
  // returns nothing.
  warn_about(path, grid);
  py::dict d;
  d["xmin"] = grid.xmin;
  d["xmax"] = grid.xmax;
  py::list tiers;
  for (const textgrid::Tier& tier : grid.tiers) tiers.append(tier_dict(tier));
  d["tiers"] = tiers;
  // The three layout entries are what setting looks up when this dict is written back; 'newline'
  // holds the characters themselves, not a name.
  d["form"] = py::str(std::string(textgrid::name(grid.layout.form)));
  d["encoding"] = py::str(std::string(textgrid::name(grid.layout.encoding)));
  d["newline"] = grid.layout.newline == textgrid::Newline::crlf ? "\r\n" : "\n";
  return d;
}

// ---- write_textgrid ----------------------------------------------------------------------------

// One tier as given, its bounds still to be settled.
struct Given {
  textgrid::Tier tier;
  // Empty when the key is missing or None; write_textgrid then fills in the TextGrid's bound.
  std::optional<double> xmin, xmax;
};

// Takes an index from 0 and shows it from 1: index 0 with the name words gives: write_textgrid:
// tier 1 ("words"). The name is left out while it is not yet known, or when it is empty.
std::string which(std::size_t i, const std::string& name = "") {
  return "write_textgrid: tier " + std::to_string(i + 1) + (name.empty() ? "" : " (\"" + name + "\")");
}

std::vector<double> times(const py::dict& d, const char* key, const std::string& own) {
  if (!d.contains(key)) raise(PyExc_ValueError, own + " has no '" + key + "'");
  py::object value = d[key];
  // Any sequence of numbers; what NumPy cannot make float64 of comes back empty.
  auto a = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(value);
  if (!a) raise(PyExc_TypeError, own + ": '" + key + "' must be an array of times in seconds");
  // A lone number converts to an array of no dimensions, so it passes the check above and is
  // refused here.
  if (a.ndim() != 1) raise(PyExc_ValueError, own + ": '" + key + "' must be one-dimensional");
  // Reading size() values on from data() is right only because c_style makes the array contiguous;
  // a slice with a step, such as a[::2], has been copied into that form by then.
  return std::vector<double>(a.data(), a.data() + a.size());
}

// A str as UTF-8; a lone surrogate raises UnicodeEncodeError.
std::string utf8_of(py::handle s) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s.ptr(), &size);
  if (!data) throw py::error_already_set();
  // The buffer belongs to the str object, so it is copied; passing the size keeps text after an
  // embedded null character.
  return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::string> labels(const py::dict& d, const std::string& own) {
  if (!d.contains("labels")) raise(PyExc_ValueError, own + " has no 'labels'");
  py::object value = d["labels"];
  // A str is itself iterable: without the first test, "abc" would pass as the three labels a, b
  // and c.
  if (py::isinstance<py::str>(value) || !py::isinstance<py::iterable>(value))
    raise(PyExc_TypeError, own + ": 'labels' must be a list of str");
  std::vector<std::string> out;
  for (py::handle item : value) {
    if (!py::isinstance<py::str>(item))
      raise(PyExc_TypeError, own + ": label " + std::to_string(out.size() + 1) + " is " +
                                 py::repr(item).cast<std::string>() + ", not a str");
    out.push_back(utf8_of(item));
  }
  return out;
}

std::optional<double> bound(const py::dict& d, const char* key) {
  if (!d.contains(key) || d[key].is_none()) return std::nullopt;
  return py::float_(d[key]).cast<double>();  // TypeError for what is not a number
}

// Copies one tier dict wholly into C++ values, so that saving needs no Python object. The index i
// counts from 0 and serves the messages alone.
Given tier_from(py::handle item, std::size_t i) {
  if (!py::isinstance<py::dict>(item))
    raise(PyExc_TypeError, which(i) + " must be a dict (name, kind, start/end or time, labels)");
  const py::dict d = py::reinterpret_borrow<py::dict>(item);
  Given g;
  if (!d.contains("name") || !py::isinstance<py::str>(d["name"]))
    raise(PyExc_ValueError, which(i) + " has no 'name' (a str)");
  g.tier.name = utf8_of(d["name"]);
  // Made once the name is known, so that every later message can show it.
  const std::string own = which(i, g.tier.name);
  std::string kind = d.contains("time") ? "point" : "interval";
  // A kind that is given wins over the guess: a dict with 'time' and the kind 'interval' must
  // still have 'start' and 'end'.
  if (d.contains("kind")) kind = py::str(d["kind"]).cast<std::string>();
  g.xmin = bound(d, "xmin");
  g.xmax = bound(d, "xmax");
  const std::vector<std::string> texts = labels(d, own);
  if (kind == "interval") {
    g.tier.kind = textgrid::TierKind::interval;
    const std::vector<double> start = times(d, "start", own), end = times(d, "end", own);
    // The loop below indexes all three lists by the count of starts, so unequal lengths must stop
    // here: 3 starts, 3 ends and 2 labels would read past the labels.
    if (start.size() != end.size() || start.size() != texts.size())
      raise(PyExc_ValueError, own + ": " + std::to_string(start.size()) + " starts, " + std::to_string(end.size()) +
                                  " ends and " + std::to_string(texts.size()) + " labels; there must be as many of each");
    for (std::size_t k = 0; k < start.size(); ++k) g.tier.intervals.push_back({start[k], end[k], texts[k]});
  } else if (kind == "point") {
    g.tier.kind = textgrid::TierKind::point;
    const std::vector<double> time = times(d, "time", own);
    if (time.size() != texts.size())
      raise(PyExc_ValueError, own + ": " + std::to_string(time.size()) + " times and " + std::to_string(texts.size()) +
                                  " labels; there must be as many of each");
    for (std::size_t k = 0; k < time.size(); ++k) g.tier.points.push_back({time[k], texts[k]});
  } else {
    raise(PyExc_ValueError, own + ": kind is '" + kind + "', not 'interval' or 'point'");
  }
  return g;
}

// A name given, or the TextGrid's own, or the default.
std::string setting(py::handle given, const py::dict* grid, const char* key, const char* fallback) {
  if (!given.is_none()) return py::str(given).cast<std::string>();
  if (grid && grid->contains(key) && !(*grid)[key].is_none()) return py::str((*grid)[key]).cast<std::string>();
  return fallback;
}

// Converts and checks the arguments, settles the bounds, warns, and saves last, so an error in any
// earlier step leaves the file on disk as it was.
void write_textgrid(py::handle path_like, py::handle tiers, py::handle form_name, py::handle encoding_name,
                    py::handle newline_name, std::optional<double> xmin, std::optional<double> xmax) {
  const std::string path = path_of(path_like);
  // A TextGrid as read_textgrid gives it, or its tiers alone.
  std::optional<py::dict> grid;
  py::object list = py::reinterpret_borrow<py::object>(tiers);
  if (py::isinstance<py::dict>(tiers)) {
    grid = py::reinterpret_borrow<py::dict>(tiers);
    if (!grid->contains("tiers")) raise(PyExc_ValueError, "write_textgrid: the TextGrid has no 'tiers'");
    list = (*grid)["tiers"];
    // An argument comes before the dict's own bound, which is looked up only when the argument was
    // left out.
    if (!xmin) xmin = bound(*grid, "xmin");
    if (!xmax) xmax = bound(*grid, "xmax");
  }
  if (py::isinstance<py::str>(list) || !py::isinstance<py::iterable>(list))
    raise(PyExc_TypeError, "write_textgrid: tiers must be a list of tier dicts, or a TextGrid as read_textgrid gives");

  textgrid::Layout layout;
  // Null when only a list of tiers was given; setting then goes straight from the argument to the
  // default.
  const py::dict* g = grid ? &*grid : nullptr;
  const std::string f = setting(form_name, g, "form", "long"), e = setting(encoding_name, g, "encoding", "utf-8"),
                    n = setting(newline_name, g, "newline", "\n");
  if (auto v = textgrid::form_named(f))
    layout.form = *v;
  else
    raise(PyExc_ValueError, "write_textgrid: form is '" + f + "', not 'long' or 'short'");
  if (auto v = textgrid::encoding_named(e))
    layout.encoding = *v;
  else
    raise(PyExc_ValueError, "write_textgrid: encoding is '" + e +
                                "', not 'utf-8', 'utf-8-sig', 'utf-16', 'utf-16-le' or 'latin-1'");
  if (n == "\n" || n == "\r\n")
    layout.newline = n == "\n" ? textgrid::Newline::lf : textgrid::Newline::crlf;
  else
    raise(PyExc_ValueError, "write_textgrid: newline must be '\\n' or '\\r\\n'");

  std::vector<Given> given;
  // The size before the push is the index of the item being converted, 0 for the first.
  for (py::handle item : list) given.push_back(tier_from(item, given.size()));
  // Bounds not given: the TextGrid from 0 (or its earliest time) to its latest, each tier the
  // TextGrid's.
  textgrid::TextGrid out;
  // Starting both at 0 keeps 0 inside the default bounds: times from 2 to 5 give 0 to 5, times
  // from -1 to 5 give -1 to 5.
  double low = 0, high = 0;
  for (const Given& t : given) {
    // A tier's own bounds count as well: with a last interval ending at 8 and a tier 'xmax' of 10,
    // the TextGrid reaches 10.
    for (std::optional<double> b : {t.xmin, t.xmax})
      if (b) low = std::min(low, *b), high = std::max(high, *b);
    for (const textgrid::Interval& in : t.tier.intervals)
      low = std::min({low, in.xmin, in.xmax}), high = std::max({high, in.xmin, in.xmax});
    for (const textgrid::Point& pt : t.tier.points) low = std::min(low, pt.time), high = std::max(high, pt.time);
  }
  // A bound that was given is used as it is, even when some times lie outside it.
  out.xmin = xmin.value_or(low);
  out.xmax = xmax.value_or(high);
  for (Given& t : given) {
    // Needs the TextGrid's bounds from just above, which in turn needed a pass over all the tiers;
    // hence the second loop.
    t.tier.xmin = t.xmin.value_or(out.xmin);
    t.tier.xmax = t.xmax.value_or(out.xmax);
    out.tiers.push_back(std::move(t.tier));
  }
  // Before the save and with the lock still held: a warning made an error by the caller's filter
  // stops the call with nothing written.
  warn_about(path, out);
  try {
    py::gil_scoped_release unlocked;
    textgrid::save(path, out, layout);
  } catch (const textgrid::FileError& err) {
    raise(PyExc_OSError, err.what());
  } catch (const std::invalid_argument& err) {
    raise(PyExc_ValueError, std::string("write_textgrid: ") + err.what());
  }
}

}  // namespace

// Called once from the module's set-up.
void add_textgrid(py::module_& m) {
  m.def("read_textgrid", &read_textgrid, py::arg("path"),
        R"(Reads a TextGrid: Praat's long or short text form, UTF-8 (with or without its mark),
UTF-16 of either byte order, or Latin-1; interval and point tiers.

Returns a dict: 'xmin', 'xmax' (seconds), 'tiers', and how the file was laid out: 'form'
('long' or 'short'), 'encoding' ('utf-8', 'utf-8-sig', 'utf-16', 'utf-16-le', 'latin-1') and
'newline' ('\n' or '\r\n'). Each tier is a dict: 'name', 'kind' ('interval' or 'point'),
'xmin', 'xmax', and for an interval tier 'start' and 'end' (float64 arrays, seconds), for a
point tier 'time' (float64 array), and 'labels' (a list of str, one per interval or point).

A file that cannot be read raises OSError; one that is not a TextGrid raises ValueError with
the line and the reason. Times out of order (overlaps, gaps, points backwards) give a
RuntimeWarning with their line; the TextGrid is returned as it is.)");

  // None as the default tells "not given" apart from a value, so a TextGrid's own layout and
  // bounds can come before the built-in defaults.
  m.def("write_textgrid", &write_textgrid, py::arg("path"), py::arg("tiers"), py::arg("form") = py::none(),
        py::arg("encoding") = py::none(), py::arg("newline") = py::none(), py::arg("xmin") = py::none(),
        py::arg("xmax") = py::none(),
        R"(Writes a TextGrid as Praat writes it, in place of the file in one step; a file that was
there is kept as PATH~.

tiers: a TextGrid as read_textgrid gives it (written back unchanged: its bounds and layout are
used unless given here), or a list of tier dicts as it holds ('kind' may be left out: a tier
with 'time' is a point tier; a tier's 'xmin' and 'xmax' default to the TextGrid's).
form: 'long' (default) or 'short'. encoding: 'utf-8' (default), 'utf-8-sig', 'utf-16'
(big-endian with its mark, as Praat writes), 'utf-16-le' or 'latin-1' (UTF-16 when a label
does not fit, as Praat does). newline: '\n' (default) or '\r\n'.
xmin, xmax: the TextGrid's bounds; by default from 0 (or the earliest time) to the latest time.

Raises ValueError for what a TextGrid cannot hold (a time that is not finite, counts that do
not match), TypeError for values of the wrong type, OSError when the file cannot be saved.
Times out of order give a RuntimeWarning; they are written as they are.)");
}
