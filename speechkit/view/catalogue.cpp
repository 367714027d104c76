#include "speechkit/view/catalogue.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "earmodel/api.h"
#include "soundio/soundio.h"
#include "speechkit/view/file.h"
#include "speechkit/view/viewfile.h"

namespace fs = std::filesystem;

namespace speechkit::view {
namespace {

constexpr std::uint64_t kLargestJson = std::uint64_t{64} << 20;    // NAME.json
constexpr std::uint64_t kLargestTable = std::uint64_t{1} << 31;   // NAME.pitch.csv: 70 MB for ten hours
constexpr std::uint64_t kPassRows = 4096;                          // frames read at once in a pass over an array

// A small file's text; ok false when it is not a regular file that can be read whole.
std::string read_text(const std::string& path, bool* ok, std::string* reason = nullptr) {
  std::string text, why;
  *ok = read_small_file(path, kLargestJson, &text, &why);
  if (reason) *reason = why;
  return *ok ? text : std::string();
}

// The output names an input path can have: NAME is the path below the folder that was searched,
// or the file name, without its suffix; so one of the path's trailing parts. Longest first.
std::vector<std::string> candidate_names(const std::string& path) {
  // For /data/sub/b.aiff the names are data/sub/b, sub/b and b: relative_path drops the root, and
  // stem takes off the last suffix only.
  fs::path p(path);
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) parts.push_back(part.string());
  std::vector<std::string> names;
  if (parts.empty()) return names;
  parts.back() = fs::path(parts.back()).stem().string();
  // One such part rules out all names, since a base built with ".." could point outside the output
  // folder.
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return names;
  for (std::size_t first = 0; first < parts.size(); ++first) {
    std::string name;
    for (std::size_t i = first; i < parts.size(); ++i) name += (i > first ? "/" : "") + parts[i];
    names.push_back(name);
  }
  return names;
}

// Text as JSON carries it: bytes that are not UTF-8 each become U+FFFD.
std::string as_utf8(const std::string& s) {
  return nlohmann::json::parse(nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// A field of NAME.json's "input" as text, when it is a string.
std::string input_text(const nlohmann::json& j, const char* key) {
  if (!j.is_object() || !j.contains("input") || !j["input"].is_object()) return {};
  const nlohmann::json& v = j["input"];
  return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

// The outputs of a row: the candidate whose NAME.json says it was made from this very path; and
// the input's path relative to OUTDIR as that NAME.json keeps it, when it does (the index keeps
// it too).
std::string find_base(const std::string& outdir, const IndexRow& row, std::string* note, std::string* from_outdir) {
  std::vector<std::string> names = candidate_names(row.path);
  if (!row.name.empty()) names.insert(names.begin(), row.name);  // the index's own name for it
  for (const std::string& name : names) {
    const std::string base = (fs::path(outdir) / name).string();
    bool ok = false;
    const std::string text = read_text(base + ".json", &ok);
    if (!ok) continue;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    const nlohmann::json* input = j.is_object() && j.contains("input") ? &j["input"] : nullptr;
    // NAME.json holds a path that is not UTF-8 with U+FFFD in place of its bytes, as JSON must.
    if (input && input->is_object() && input->contains("path") &&
        ((*input)["path"] == row.path || (*input)["path"] == as_utf8(row.path))) {
      *from_outdir = input_text(j, "path_from_outdir");
      return base;
    }
  }
  *note = "no outputs in " + outdir + " name this input (no NAME.json with its path)";
  return {};
}

// The recording: the path as the index gives it (absolute as it stands; a relative one below
// the current folder or OUTDIR's parent folder), then the path relative to OUTDIR that NAME.json
// keeps, so that results moved with their recordings still find them.
std::string find_source(const std::string& outdir, const std::string& path, const std::string& from_outdir,
                        std::vector<std::string>* looked, std::string* note) {
  fs::path p(path);
  std::vector<fs::path> tries;
  if (p.is_absolute())
    tries.push_back(p);
  else {
    tries.push_back(fs::current_path() / p);
    tries.push_back(fs::absolute(outdir).parent_path() / p);
  }
  if (!from_outdir.empty() && fs::path(from_outdir).is_relative())
    tries.push_back((fs::absolute(outdir) / from_outdir).lexically_normal());
  for (const fs::path& t : tries) {
    looked->push_back(t.string());
    std::error_code ec;
    if (fs::is_regular_file(t, ec)) return t.string();
  }
  std::string places;
  for (std::size_t i = 0; i < looked->size(); ++i)
    places += (i == 0 ? "" : i + 1 == looked->size() ? " and " : ", ") + (*looked)[i];
  *note = "the recording " + path + " is not there (looked at " + places + ")";
  return {};
}

// One line of the pitch table as the C++ streams read it ("t,f,voiced", anything after voiced
// ignored); false when it is not one.
bool pitch_line_slow(const std::string& line, PitchPoint* out) {
  double t = 0, f = 0;
  int voiced = 0;
  char c1 = 0, c2 = 0;
  std::istringstream ls(line);
  if (!(ls >> t >> c1 >> f >> c2 >> voiced) || c1 != ',' || c2 != ',' || !std::isfinite(t) || !std::isfinite(f))
    return false;
  *out = {t, voiced ? f : 0.0};
  return true;
}

// The same for the lines the analysis writes (two plain decimal numbers and a whole one, nothing
// around them but the further columns), read at memory speed: the same values, as both read to
// the nearest double.
bool pitch_line_fast(std::string_view line, PitchPoint* out) {
  const char* p = line.data();
  const char* end = p + line.size();
  auto plain = [](const char* q, const char* e) { return q < e && (*q == '-' ? q + 1 < e && q[1] >= '0' && q[1] <= '9' : *q >= '0' && *q <= '9'); };
  double t = 0, f = 0;
  int voiced = 0;
  if (!plain(p, end)) return false;
  auto r = std::from_chars(p, end, t);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return false;
  p = r.ptr + 1;
  if (!plain(p, end)) return false;
  r = std::from_chars(p, end, f);
  if (r.ec != std::errc() || r.ptr == end || *r.ptr != ',') return false;
  p = r.ptr + 1;
  if (p == end || *p < '0' || *p > '9') return false;
  auto ri = std::from_chars(p, end, voiced);
  // Whatever follows voiced (the tracker's measures) is not read, as the streams leave it.
  if (ri.ec != std::errc() || (ri.ptr != end && *ri.ptr != ',') || !std::isfinite(t) || !std::isfinite(f))
    return false;
  *out = {t, voiced ? f : 0.0};
  return true;
}

std::vector<PitchPoint> read_pitch(const std::string& path, std::string* err) {
  std::string text, why;
  std::vector<PitchPoint> out;
  if (!read_small_file(path, kLargestTable, &text, &why)) {
    *err = why;
    return out;
  }
  std::size_t at = 0, n = 1;
  auto next_line = [&](std::string_view* line) {
    if (at >= text.size()) return false;
    const std::size_t nl = text.find('\n', at);
    const std::size_t stop = nl == std::string::npos ? text.size() : nl;
    *line = std::string_view(text).substr(at, stop - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    return true;
  };
  std::string_view line;
  // Further columns after these three are the tracker's measures, not needed here.
  if (!next_line(&line) || line.substr(0, line.find(',', 19)) != "time_s,f0_hz,voiced") {
    *err = "not a pitch table (its header does not start time_s,f0_hz,voiced)";
    return out;
  }
  while (next_line(&line)) {
    ++n;
    PitchPoint pt{};
    if (!pitch_line_fast(line, &pt) && !pitch_line_slow(std::string(line), &pt)) {
      *err = "line " + std::to_string(n) + " is not time,f0,voiced";
      out.clear();
      return out;
    }
    out.push_back(pt);
  }
  return out;
}

// libsndfile writing into a string.
struct Sink {
  std::string bytes;
  sf_count_t pos = 0;
};
sf_count_t vsize(void* u) { return static_cast<sf_count_t>(static_cast<Sink*>(u)->bytes.size()); }
// A position before the start is moved to 0. One past the end is allowed, and a later vwrite fills
// the gap with zeros as it resizes.
sf_count_t vseek(sf_count_t off, int whence, void* u) {
  Sink* s = static_cast<Sink*>(u);
  sf_count_t base = whence == SEEK_SET   ? 0
                    : whence == SEEK_CUR ? s->pos
                                         : static_cast<sf_count_t>(s->bytes.size());
  s->pos = std::max<sf_count_t>(0, base + off);
  return s->pos;
}
sf_count_t vread(void* ptr, sf_count_t n, void* u) {
  Sink* s = static_cast<Sink*>(u);
  // Past the end the difference is negative; raised to 0 it makes the read return 0 bytes instead
  // of passing memcpy a huge length.
  const sf_count_t have = std::max<sf_count_t>(0, static_cast<sf_count_t>(s->bytes.size()) - s->pos);
  n = std::min(n, have);
  std::memcpy(ptr, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
// Grows the string only when the write passes its end, as libsndfile goes back to the header to
// fill in the lengths and must overwrite it in place.
sf_count_t vwrite(const void* ptr, sf_count_t n, void* u) {
  Sink* s = static_cast<Sink*>(u);
  const std::size_t end = static_cast<std::size_t>(s->pos + n);
  if (s->bytes.size() < end) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->pos, ptr, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
sf_count_t vtell(void* u) { return static_cast<Sink*>(u)->pos; }


// The image's levels of nothing and of the maximum: the ends of every panel's scale.
const int kNothing = earmodel::image_level(0.0, 1.0);
const int kMaximum = earmodel::image_level(1.0, 1.0);

// A panel's levels from one pass over its array: for a set without NAME.view, or one whose
// NAME.view was made from other arrays.
bool levels_by_pass(PanelData* p, std::string* reason) {
  FrameMaxima maxima(p->series.channels);
  std::vector<char> raw;
  std::vector<double> rows;
  const Level<double>& v = p->series.values;
  for (std::uint64_t f = 0; f < v.rows; f += kPassRows) {
    const std::uint64_t n = std::min(kPassRows, v.rows - f);
    raw.resize(static_cast<std::size_t>(n) * p->series.channels * 8);
    if (!v.file->read_at(v.offset + f * p->series.channels * 8, raw.size(), raw.data(), reason)) return false;
    rows.resize(static_cast<std::size_t>(n) * p->series.channels);
    decode_float64(raw.data(), rows.size(), rows.data());
    maxima.add(rows.data(), static_cast<std::size_t>(n));
  }
  p->max = maxima.max();
  p->series.levels.clear();
  for (int k = 1; k <= maxima.levels(); ++k) {
    Level<double> lv;
    lv.held = maxima.level(k);
    lv.rows = lv.held.size() / p->series.channels;
    p->series.levels.push_back(std::move(lv));
  }
  return true;
}

// The channel NAME.json says the analysis took: 0-based, -1 for the mean of the channels.
int analysed_channel(const nlohmann::json& j) {
  if (j.is_object() && j.contains("settings") && j["settings"].is_object() && j["settings"].contains("channel") &&
      j["settings"]["channel"].is_number_integer())
    return j["settings"]["channel"].get<int>() - 1;
  return -1;
}

// An unnamed file for the samples of a recording read in the background: gone with the viewer.
int unnamed_file(const std::string& scratch, std::string* reason) {
  std::string dir = scratch;
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t && *t ? t : "/tmp";
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/speechkit-view-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot keep the recording's samples in " + dir + ": " + std::strerror(errno);
    return -1;
  }
  ::unlink(name.c_str());
  return fd;
}

// The samples and levels of NAME.view as the recording's.
void audio_from_view(const ViewLayout& v, std::shared_ptr<const ReadFile> file, Audio* au) {
  std::string why;
  au->rate = static_cast<long>(v.rate);
  au->samples = static_cast<std::size_t>(v.samples);
  au->source = file->path();
  au->series.has_nan = v.has_nan;
  au->series.values.rows = v.samples;
  au->series.values.file = file;
  au->series.values.offset = v.samples_offset;
  au->series.values.stored = v.type == SampleType::int16 ? Stored::int16 : Stored::float32;
  for (int k = 1; k <= v.sample_levels && au->error.empty(); ++k) {
    Level<float> lv;
    if (!level_from_file(file, v.sample_level_offsets[static_cast<std::size_t>(k - 1)],
                         v.samples / level_block(kSampleBlock, k), 2, Stored::float32, &lv, &why))
      au->error = why;
    au->series.levels.push_back(std::move(lv));
  }
}

void set_wav_facts(Audio* au) {
  au->header = wav_header(au->rate, au->samples);
  au->data_offset = au->header.size();
  au->bytes = au->header.size() + 2 * au->samples;
}

}  // namespace

std::vector<FrameRun> frame_runs(std::size_t frames, int frame_samples) {
  std::vector<FrameRun> runs;
  for (std::size_t f = 0, prev = 0; f < frames; ++f) {
    const std::size_t s = earmodel::frame_start(f, frame_samples);
    if (f == 0 || s != prev + static_cast<std::size_t>(frame_samples)) runs.push_back({f, s});
    prev = s;
  }
  return runs;
}

int lowest_level() { return kNothing; }
int highest_level() { return kMaximum; }

std::size_t Analysis::frames() const {
  // The panels that could be read all hold the same frames.
  for (const PanelData& p : panels)
    if (p.error.empty()) return static_cast<std::size_t>(p.rows);
  return 0;
}

bool Audio::wav_bytes(std::uint64_t first, std::size_t n, char* out, std::string* reason) const {
  if (first > bytes || n > bytes - first) {
    *reason = "bytes past the end of the WAV";
    return false;
  }
  // The header, then the samples as 16-bit little-endian values.
  const std::size_t from_header = first < header.size() ? std::min<std::size_t>(n, header.size() - first) : 0;
  std::memcpy(out, header.data() + first, from_header);
  first += from_header;
  out += from_header;
  n -= from_header;
  if (n == 0) return true;
  const std::uint64_t at = first - header.size();  // bytes into the samples
  if (series.values.stored == Stored::int16)
    return series.values.file->read_at(series.values.offset + at, n, out, reason);
  const std::uint64_t s0 = at / 2, s1 = (at + n + 1) / 2;
  std::vector<float> x(static_cast<std::size_t>(s1 - s0));
  if (!read_samples(series, s0, x.size(), x.data(), reason)) return false;
  std::vector<std::int16_t> pcm(x.size());
  soundio::Clipping clipping;
  soundio::to_int16(std::span<const float>(x), pcm.data(), clipping);
  std::vector<char> le(pcm.size() * 2);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const std::uint16_t u = static_cast<std::uint16_t>(pcm[i]);
    le[2 * i] = static_cast<char>(u & 0xff);
    le[2 * i + 1] = static_cast<char>(u >> 8);
  }
  std::memcpy(out, le.data() + (at - 2 * s0), n);
  return true;
}

struct Catalogue::Opened {
  std::shared_ptr<const Analysis> analysis;
  std::mutex m;
  std::condition_variable changed;
  std::shared_ptr<const Audio> audio;  // replaced once when read in the background
  bool facts_known = true;             // audio's facts are there, though it may not be ready
  std::mutex answering;
  std::shared_ptr<const Audio> answered;
  std::string answered_key;
  std::shared_ptr<const std::string> answer;
};

struct Catalogue::Worker {
  std::thread thread;
  std::atomic<bool> done{false};
};

Catalogue::Catalogue(const std::string& outdir, CatalogueOptions options)
    : outdir_(outdir), options_(std::move(options)) {
  std::string err;
  auto rows = read_index((fs::path(outdir) / "index.csv").string(), &err);
  if (!rows) throw std::runtime_error(err);
  for (IndexRow& row : *rows) {
    Entry e;
    e.row = std::move(row);
    if (e.row.status == "failed")
      e.note = e.row.error.empty() ? "the analysis failed" : e.row.error;
    else {
      std::string from_outdir;
      e.base = find_base(outdir, e.row, &e.note, &from_outdir);
      if (!e.row.path_from_outdir.empty()) from_outdir = e.row.path_from_outdir;  // the index's, first
      e.source = find_source(outdir, e.row.path, from_outdir, &e.looked, &e.source_note);
    }
    entries_.push_back(std::move(e));
  }
}

Catalogue::~Catalogue() { stop(); }

void Catalogue::stop() {
  std::vector<std::unique_ptr<Worker>> workers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    workers.swap(workers_);
  }
  for (auto& w : workers) w->thread.join();
}

std::size_t Catalogue::openings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openings_;
}

std::shared_ptr<Catalogue::Opened> Catalogue::open(std::size_t n) {
  std::promise<std::shared_ptr<Opened>> promise;
  std::shared_future<std::shared_ptr<Opened>> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, o] : open_)
      if (k == n) return o;
    auto it = opening_.find(n);
    if (it != opening_.end()) {
      pending = it->second;
    } else {
      opening_[n] = promise.get_future().share();
      ++openings_;
    }
  }
  // Another request is reading it: wait for that one.
  if (pending.valid()) return pending.get();
  std::shared_ptr<Opened> o;
  try {
    o = load(n);
  } catch (...) {
    std::lock_guard<std::mutex> lock(mutex_);
    opening_.erase(n);
    promise.set_exception(std::current_exception());
    throw;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opening_.erase(n);
    open_.insert(open_.begin(), {n, o});
    if (open_.size() > 2) open_.pop_back();
  }
  promise.set_value(o);
  return o;
}

std::shared_ptr<const Analysis> Catalogue::analysis(std::size_t n) { return open(n)->analysis; }

std::shared_ptr<const Audio> Catalogue::audio(std::size_t n) {
  std::shared_ptr<Opened> o = open(n);
  std::unique_lock<std::mutex> lock(o->m);
  o->changed.wait(lock, [&] { return o->facts_known || o->audio->ready; });
  return o->audio;
}

std::shared_ptr<const Audio> Catalogue::ready_audio(std::size_t n) {
  std::shared_ptr<Opened> o = open(n);
  std::unique_lock<std::mutex> lock(o->m);
  o->changed.wait(lock, [&] { return o->audio->ready; });
  return o->audio;
}

std::shared_ptr<const std::string> Catalogue::answer(
    std::size_t n, const std::string& key, const std::function<std::string(const Analysis&, const Audio&)>& make) {
  std::shared_ptr<Opened> o = open(n);
  std::shared_ptr<const Audio> au = audio(n);
  std::lock_guard<std::mutex> lock(o->answering);
  if (o->answered != au || o->answered_key != key) {
    o->answer = std::make_shared<const std::string>(make(*o->analysis, *au));
    o->answered = au;
    o->answered_key = key;
  }
  return o->answer;
}

std::shared_ptr<Catalogue::Opened> Catalogue::load(std::size_t n) {
  auto o = std::make_shared<Opened>();
  auto a = std::make_shared<Analysis>();
  auto au = std::make_shared<Audio>();
  const Entry& e = entries_.at(n);
  a->panels.resize(std::size(kPanels));
  a->frame_samples = earmodel::frame_samples(kFrameMs);
  nlohmann::json facts;
  std::shared_ptr<const ReadFile> view_file;
  ViewLayout view;
  if (e.base.empty()) {
    for (PanelData& p : a->panels) p.error = e.note;
    a->pitch_error = a->facts_error = e.note;
  } else {
    bool ok = false;
    a->facts = read_text(e.base + ".json", &ok);
    facts = nlohmann::json::parse(a->facts, nullptr, false);
    if (!ok || facts.is_discarded() || !facts.is_object()) {
      a->facts_error = "NAME.json cannot be read";
      a->facts = "{}";
      facts = nlohmann::json::object();
    } else {
      if (facts.contains("model") && facts["model"].is_object() && facts["model"].contains("samples") &&
          facts["model"]["samples"].is_number_integer())
        a->model_samples = facts["model"]["samples"].get<long long>();
      // The frame length the arrays were made with, when NAME.json says it.
      const nlohmann::json* ms = nullptr;
      if (facts.contains("settings") && facts["settings"].is_object() && facts["settings"].contains("earmodel") &&
          facts["settings"]["earmodel"].is_object() && facts["settings"]["earmodel"].contains("frame_ms"))
        ms = &facts["settings"]["earmodel"]["frame_ms"];
      if (ms && ms->is_number() && ms->get<double>() > 0 && ms->get<double>() < 1e4 &&
          earmodel::frame_samples(ms->get<double>()) > 0)
        a->frame_samples = earmodel::frame_samples(ms->get<double>());
    }
    // NAME.view, when it is there and whole.
    a->view = e.base + ".view";
    std::string why;
    if (std::unique_ptr<ReadFile> f = ReadFile::open(a->view, &why)) {
      view_file = std::move(f);
      if (!read_view_layout(*view_file, &view, &why) || view.channels != static_cast<std::uint64_t>(kChannels)) {
        a->view_note = why.empty() ? "its frames are not of " + std::to_string(kChannels) + " channels" : why;
        view_file.reset();
      }
    } else {
      a->view_note = why;
    }

    const PanelData* first = nullptr;  // the first panel that could be read sets the frames
    for (std::size_t i = 0; i < a->panels.size(); ++i) {
      PanelData& p = a->panels[i];
      std::shared_ptr<const ReadFile> f = ReadFile::open(e.base + "." + std::string(kPanels[i].key) + ".npy", &p.error);
      NpyLayout layout;
      if (f && read_npy_layout(*f, &layout, &p.error)) {
        if (layout.cols != static_cast<std::uint64_t>(kChannels))
          p.error = "holds " + std::to_string(layout.cols) + " channels a frame, not " + std::to_string(kChannels);
        else if (first && layout.rows != first->rows)
          p.error = "holds " + std::to_string(layout.rows) + " frames, the " +
                    std::string(kPanels[first - a->panels.data()].name) + " " + std::to_string(first->rows);
      }
      p.max = -32767.0;  // as the model starts its own maxima: what an array that cannot be read gives
      if (!p.error.empty()) continue;
      p.rows = layout.rows;
      p.series.channels = kChannels;
      p.series.values = {layout.rows, {}, f, layout.data_offset, Stored::float64};
      // The levels NAME.view keeps for this very array, else a pass over it.
      const ViewLayout::Panel* vp = nullptr;
      for (const ViewLayout::Panel& c : view.panels)
        // Made from this very array: its size, and written after it (analyse writes NAME.view after
        // the arrays; an array written since is another).
        if (view_file && c.key == kPanels[i].key && c.npy_bytes == f->size() && view.frames == layout.rows &&
            f->modified_ns() <= view_file->modified_ns())
          vp = &c;
      bool levels_ok = vp != nullptr;
      for (int k = 1; vp && levels_ok && k <= view.frame_levels; ++k) {
        Level<double> lv;
        levels_ok = level_from_file(view_file, vp->level_offsets[static_cast<std::size_t>(k - 1)],
                                    view.frames / level_block(kFrameBlock, k), kChannels, Stored::float64, &lv, &why);
        p.series.levels.push_back(std::move(lv));
      }
      if (levels_ok) {
        p.max = vp->max;
      } else {
        if (view_file && a->view_note.empty()) a->view_note = "it was not made from " + f->path();
        if (!levels_by_pass(&p, &p.error)) {
          p.error = "cannot be read: " + p.error;
          p.series = {};
          p.rows = 0;
          continue;
        }
      }
      // Each channel's maximum, from -32767 up as the model starts its own: a column of the
      // whole array, from its top blocks.
      if (p.rows > 0) {
        p.channel_max.resize(kChannels);
        if (!frame_columns(p.series, 0, p.rows, 1, p.channel_max.data(), &why)) {
          p.error = "cannot be read: " + why;
          p.series = {};
          p.rows = 0;
          p.channel_max.clear();
          continue;
        }
        for (double& v : p.channel_max) v = std::max(-32767.0, v);
      }
      if (!first) first = &p;
    }
    a->pitch = read_pitch(e.base + ".pitch.csv", &a->pitch_error);
  }
  if (a->model_samples <= 0)
    a->model_samples = static_cast<long long>(earmodel::frame_start(a->frames(), a->frame_samples));
  a->runs = frame_runs(a->frames(), a->frame_samples);
  o->analysis = a;

  // The recording: NAME.view's samples, unless the recording beside them has changed since.
  const int channel = analysed_channel(facts);
  std::string why;
  bool stale = false;
  if (view_file && !e.source.empty()) {
    struct stat st {};
    const bool seen = ::stat(e.source.c_str(), &st) == 0;
    const std::int64_t ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    const bool same_size = facts.contains("input") && facts["input"].is_object() &&
                           facts["input"].contains("bytes") && facts["input"]["bytes"].is_number_integer() &&
                           facts["input"]["bytes"].get<long long>() == static_cast<long long>(st.st_size);
    stale = seen && (!same_size || ns > view_file->modified_ns());
  }
  if (view_file && view.channel == channel && !stale) {
    try {
      audio_from_view(view, view_file, au.get());
      if (au->error.empty()) set_wav_facts(au.get());
    } catch (const std::exception& ex) {
      au->error = ex.what();
    }
    if (!au->error.empty()) au->series = {};
  } else if (e.source.empty()) {
    au->error = e.row.status == "failed" ? e.note : e.source_note;
  } else {
    // Read in the background; the facts meanwhile from NAME.json, when it has them for this
    // very file.
    au->ready = false;
    au->source = e.source;
    const nlohmann::json* input = facts.contains("input") && facts["input"].is_object() ? &facts["input"] : nullptr;
    struct stat st {};
    if (input && input->contains("sample_rate") && (*input)["sample_rate"].is_number_integer() &&
        input->contains("frames") && (*input)["frames"].is_number_unsigned() && input->contains("bytes") &&
        (*input)["bytes"].is_number_integer() && ::stat(e.source.c_str(), &st) == 0 &&
        (*input)["bytes"].get<long long>() == static_cast<long long>(st.st_size) &&
        (*input)["sample_rate"].get<long long>() > 0 && (*input)["sample_rate"].get<long long>() < (1LL << 31)) {
      au->rate = static_cast<long>((*input)["sample_rate"].get<long long>());
      au->samples = (*input)["frames"].get<std::size_t>();
      try {
        set_wav_facts(au.get());
      } catch (const std::exception&) {
        o->facts_known = false;
      }
    } else {
      o->facts_known = false;
    }
  }
  o->audio = au;
  if (!au->ready) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) {
      auto stopped = std::make_shared<Audio>();
      stopped->error = "the viewer is stopping";
      o->audio = stopped;
    } else {
      // Those that have ended go first.
      for (auto it = workers_.begin(); it != workers_.end();)
        if ((*it)->done) {
          (*it)->thread.join();
          it = workers_.erase(it);
        } else {
          ++it;
        }
      auto w = std::make_unique<Worker>();
      Worker* me = w.get();
      w->thread = std::thread([this, n, o, channel, me] {
        read_in_background(n, o, channel);
        me->done = true;
      });
      workers_.push_back(std::move(w));
    }
  }
  return o;
}

// The recording decoded once, a block at a time, into an unnamed file: its samples and levels as
// NAME.view would hold them, the float32 values themselves.
void Catalogue::read_in_background(std::size_t n, std::shared_ptr<Opened> o, int channel) {
  if (options_.before_reading) options_.before_reading(n);
  const std::string source = entries_.at(n).source;
  auto au = std::make_shared<Audio>();
  au->source = source;
  try {
    soundio::Decoder<float> d(source);
    if (channel >= d.channels())
      throw std::invalid_argument("channel " + std::to_string(channel) + " does not exist: the sound has " +
                                  std::to_string(d.channels()) + " channel(s), numbered from 0");
    std::string why;
    const int fd = unnamed_file(options_.scratch, &why);
    if (fd < 0) throw std::runtime_error(why);
    std::shared_ptr<const ReadFile> file = ReadFile::adopt(fd, "the samples of " + source, &why);
    if (!file) throw std::runtime_error(why);
    SampleExtremes extremes;
    std::vector<float> one;
    std::vector<char> le;
    std::uint64_t written = 0;
    for (std::span<const float> block = d.next(); !block.empty(); block = d.next()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) throw std::runtime_error("the viewer is stopping");
      }
      // No request and no open entry holds it any more: no one will ask for it.
      if (o.use_count() == 1) throw std::runtime_error("the entry is no longer open");
      const std::size_t frames = block.size() / static_cast<std::size_t>(d.channels());
      one.resize(frames);
      soundio::mono(block, d.channels(), channel, one.data());
      extremes.add(one.data(), one.size());
      le.resize(frames * 4);
      for (std::size_t i = 0; i < frames; ++i) {
        const std::uint32_t u = std::bit_cast<std::uint32_t>(one[i]);
        for (int k = 0; k < 4; ++k) le[4 * i + static_cast<std::size_t>(k)] = static_cast<char>(u >> (8 * k) & 0xff);
      }
      for (std::size_t done = 0; done < le.size();) {
        const ssize_t w = ::pwrite(fd, le.data() + done, le.size() - done, static_cast<off_t>(written + done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throw std::runtime_error("cannot keep the recording's samples: " + std::string(std::strerror(errno)));
        done += static_cast<std::size_t>(w);
      }
      written += le.size();
    }
    file = ReadFile::adopt(::dup(fd), "the samples of " + source, &why);  // with its size now
    if (!file) throw std::runtime_error(why);
    au->rate = d.rate();
    au->samples = static_cast<std::size_t>(extremes.samples());
    au->series.has_nan = extremes.has_nan();
    au->series.values = {extremes.samples(), {}, file, 0, Stored::float32};
    for (int k = 1; k <= extremes.levels(); ++k) {
      Level<float> lv;
      lv.held = extremes.level(k);
      lv.rows = lv.held.size() / 2;
      au->series.levels.push_back(std::move(lv));
    }
    set_wav_facts(au.get());
  } catch (const std::exception& ex) {
    au = std::make_shared<Audio>();
    au->error = ex.what();
  }
  std::lock_guard<std::mutex> lock(o->m);
  o->audio = au;
  o->facts_known = true;
  o->changed.notify_all();
}

std::string wav_header(long rate, std::uint64_t samples) {
  std::size_t offset = 0;
  std::string h = wav_of({}, rate, &offset);
  // libsndfile's header of a 16-bit mono WAV: RIFF, its size, WAVE, the fmt chunk, data and its
  // size, the samples right after. Only the two sizes depend on the samples.
  if (h.size() != 44 || offset != 44 || h.compare(0, 4, "RIFF") != 0 || h.compare(8, 4, "WAVE") != 0 ||
      h.compare(36, 4, "data") != 0)
    throw std::runtime_error("cannot make the WAV: libsndfile's header is not the one expected");
  if (samples > (std::uint64_t{0xffffffff} - 36) / 2) throw std::runtime_error("cannot make the WAV: too many samples for one");
  const std::uint64_t data = 2 * samples;
  auto put32 = [&](std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 4; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i) & 0xff);
  };
  put32(4, 36 + data);
  put32(40, data);
  return h;
}

std::string wav_of(const std::vector<float>& samples, long rate, std::size_t* data_offset) {
  Sink sink;
  // The callbacks must stand in the order of the struct's fields: length, seek, read, write, tell.
  SF_VIRTUAL_IO io{vsize, vseek, vread, vwrite, vtell};
  SF_INFO info{};
  info.samplerate = static_cast<int>(rate);
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open_virtual(&io, SFM_WRITE, &info, &sink);
  if (!f) throw std::runtime_error(std::string("cannot make the WAV: ") + sf_strerror(nullptr));
  const soundio::Int16 pcm = soundio::to_int16(std::span<const float>(samples));
  const sf_count_t written =
      sf_write_short(f, pcm.samples.data(), static_cast<sf_count_t>(pcm.samples.size()));
  // Must come before the size is taken, as closing is what completes the file in the sink.
  sf_close(f);
  if (written != static_cast<sf_count_t>(pcm.samples.size())) throw std::runtime_error("cannot make the WAV");
  // The data chunk: its payload is the last 2 * samples bytes.
  *data_offset = sink.bytes.size() - 2 * pcm.samples.size();
  return sink.bytes;
}

}  // namespace speechkit::view
