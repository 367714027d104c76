#include "speechkit/view/catalogue.h"

#include <sndfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "earmodel/api.h"
#include "soundio/soundio.h"

namespace fs = std::filesystem;

namespace speechkit::view {
namespace {

std::string read_text(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  *ok = static_cast<bool>(in);
  std::ostringstream ss;
  if (in) ss << in.rdbuf();
  return ss.str();
}

// The output names an input path can have: NAME is the path below the folder that was searched,
// or the file name, without its suffix; so one of the path's trailing parts. Longest first.
std::vector<std::string> candidate_names(const std::string& path) {
  fs::path p(path);
  std::vector<std::string> parts;
  for (const auto& part : p.relative_path()) parts.push_back(part.string());
  std::vector<std::string> names;
  if (parts.empty()) return names;
  parts.back() = fs::path(parts.back()).stem().string();
  for (const std::string& part : parts)
    if (part.empty() || part == "." || part == "..") return names;
  for (std::size_t first = 0; first < parts.size(); ++first) {
    std::string name;
    for (std::size_t i = first; i < parts.size(); ++i) name += (i > first ? "/" : "") + parts[i];
    names.push_back(name);
  }
  return names;
}

// The outputs of a row: the candidate whose NAME.json says it was made from this very path.
std::string find_base(const std::string& outdir, const IndexRow& row, std::string* note) {
  for (const std::string& name : candidate_names(row.path)) {
    const std::string base = (fs::path(outdir) / name).string();
    bool ok = false;
    const std::string text = read_text(base + ".json", &ok);
    if (!ok) continue;
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) continue;
    const nlohmann::json* input = j.contains("input") ? &j["input"] : nullptr;
    if (input && input->contains("path") && (*input)["path"] == row.path) return base;
  }
  *note = "no outputs in " + outdir + " name this input (no NAME.json with its path)";
  return {};
}

std::string find_source(const std::string& outdir, const std::string& path, std::string* note) {
  fs::path p(path);
  std::vector<fs::path> tries;
  if (p.is_absolute())
    tries.push_back(p);
  else {
    tries.push_back(fs::current_path() / p);
    tries.push_back(fs::absolute(outdir).parent_path() / p);
  }
  for (const fs::path& t : tries) {
    std::error_code ec;
    if (fs::is_regular_file(t, ec)) return t.string();
  }
  *note = "the recording " + path + " is not there (looked in " + tries.front().parent_path().string() +
          (tries.size() > 1 ? " and " + tries.back().parent_path().string() : "") + ")";
  return {};
}

std::vector<PitchPoint> read_pitch(const std::string& path, std::string* err) {
  bool ok = false;
  const std::string text = read_text(path, &ok);
  std::vector<PitchPoint> out;
  if (!ok) {
    *err = "missing: there is no " + path;
    return out;
  }
  std::istringstream in(text);
  std::string line;
  // Further columns after these three are the tracker's measures, not needed here.
  if (!std::getline(in, line) || line.substr(0, line.find(',', 19)) != "time_s,f0_hz,voiced") {
    *err = "not a pitch table (its header does not start time_s,f0_hz,voiced)";
    return out;
  }
  for (std::size_t n = 2; std::getline(in, line); ++n) {
    double t = 0, f = 0;
    int voiced = 0;
    char c1 = 0, c2 = 0;
    std::istringstream ls(line);
    if (!(ls >> t >> c1 >> f >> c2 >> voiced) || c1 != ',' || c2 != ',' || !std::isfinite(t) ||
        !std::isfinite(f)) {
      *err = "line " + std::to_string(n) + " is not time,f0,voiced";
      out.clear();
      return out;
    }
    out.push_back({t, voiced ? f : 0.0});
  }
  return out;
}

double max_of(const Matrix& m) {
  double mx = -32767.0;  // as the model starts its own maxima
  for (double v : m.values) mx = std::max(mx, v);
  return mx;
}

std::vector<double> channel_max_of(const Matrix& m) {
  if (m.rows == 0 || m.cols == 0) return {};
  std::vector<double> mx(m.cols, -32767.0);
  for (std::size_t r = 0; r < m.rows; ++r)
    for (std::size_t c = 0; c < m.cols; ++c) mx[c] = std::max(mx[c], m.values[r * m.cols + c]);
  return mx;
}

// libsndfile writing into a string.
struct Sink {
  std::string bytes;
  sf_count_t pos = 0;
};
sf_count_t vsize(void* u) { return static_cast<sf_count_t>(static_cast<Sink*>(u)->bytes.size()); }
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
  const sf_count_t have = std::max<sf_count_t>(0, static_cast<sf_count_t>(s->bytes.size()) - s->pos);
  n = std::min(n, have);
  std::memcpy(ptr, s->bytes.data() + s->pos, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
sf_count_t vwrite(const void* ptr, sf_count_t n, void* u) {
  Sink* s = static_cast<Sink*>(u);
  const std::size_t end = static_cast<std::size_t>(s->pos + n);
  if (s->bytes.size() < end) s->bytes.resize(end);
  std::memcpy(s->bytes.data() + s->pos, ptr, static_cast<std::size_t>(n));
  s->pos += n;
  return n;
}
sf_count_t vtell(void* u) { return static_cast<Sink*>(u)->pos; }

template <class T>
std::shared_ptr<const T> cached(std::vector<std::pair<std::size_t, std::shared_ptr<const T>>>& cache,
                                std::size_t n) {
  for (auto& [k, v] : cache)
    if (k == n) return v;
  return nullptr;
}

template <class T>
void remember(std::vector<std::pair<std::size_t, std::shared_ptr<const T>>>& cache, std::size_t n,
              std::shared_ptr<const T> v) {
  cache.insert(cache.begin(), {n, std::move(v)});
  if (cache.size() > 2) cache.pop_back();
}

// The image's levels of nothing and of the maximum: the ends of every panel's scale.
const int kNothing = earmodel::image_level(0.0, 1.0);
const int kMaximum = earmodel::image_level(1.0, 1.0);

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
    if (p.error.empty()) return p.values.rows;
  return 0;
}

Catalogue::Catalogue(const std::string& outdir) : outdir_(outdir) {
  std::string err;
  auto rows = read_index((fs::path(outdir) / "index.csv").string(), &err);
  if (!rows) throw std::runtime_error(err);
  for (IndexRow& row : *rows) {
    Entry e;
    e.row = std::move(row);
    if (e.row.status == "failed")
      e.note = e.row.error.empty() ? "the analysis failed" : e.row.error;
    else {
      e.base = find_base(outdir, e.row, &e.note);
      e.source = find_source(outdir, e.row.path, &e.source_note);
    }
    entries_.push_back(std::move(e));
  }
}

std::shared_ptr<const Analysis> Catalogue::analysis(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto a = cached(analyses_, n)) return a;
  }
  auto a = std::make_shared<Analysis>();
  const Entry& e = entries_.at(n);
  a->panels.resize(std::size(kPanels));
  a->frame_samples = earmodel::frame_samples(kFrameMs);
  if (e.base.empty()) {
    for (PanelData& p : a->panels) p.error = e.note;
    a->pitch_error = a->facts_error = e.note;
  } else {
    const PanelData* first = nullptr;  // the first panel that could be read sets the frames
    for (std::size_t i = 0; i < a->panels.size(); ++i) {
      PanelData& p = a->panels[i];
      if (!read_npy(e.base + "." + std::string(kPanels[i].key) + ".npy", &p.values, &p.error))
        p.values = {};
      else if (p.values.cols != kChannels)
        p.error = "holds " + std::to_string(p.values.cols) + " channels a frame, not " + std::to_string(kChannels);
      else if (first && p.values.rows != first->values.rows)
        p.error = "holds " + std::to_string(p.values.rows) + " frames, the " +
                  std::string(kPanels[first - a->panels.data()].name) + " " + std::to_string(first->values.rows);
      if (!p.error.empty())
        p.values = {};
      else if (!first)
        first = &p;
      p.max = max_of(p.values);
      p.channel_max = channel_max_of(p.values);
    }
    a->pitch = read_pitch(e.base + ".pitch.csv", &a->pitch_error);
    bool ok = false;
    a->facts = read_text(e.base + ".json", &ok);
    nlohmann::json j = nlohmann::json::parse(a->facts, nullptr, false);
    if (!ok || j.is_discarded() || !j.is_object()) {
      a->facts_error = "NAME.json cannot be read";
      a->facts = "{}";
    } else {
      if (j.contains("model") && j["model"].contains("samples") && j["model"]["samples"].is_number_integer())
        a->model_samples = j["model"]["samples"].get<long long>();
      // The frame length the arrays were made with, when NAME.json says it.
      const nlohmann::json* ms = nullptr;
      if (j.contains("settings") && j["settings"].is_object() && j["settings"].contains("earmodel") &&
          j["settings"]["earmodel"].is_object() && j["settings"]["earmodel"].contains("frame_ms"))
        ms = &j["settings"]["earmodel"]["frame_ms"];
      if (ms && ms->is_number() && ms->get<double>() > 0 && ms->get<double>() < 1e4 &&
          earmodel::frame_samples(ms->get<double>()) > 0)
        a->frame_samples = earmodel::frame_samples(ms->get<double>());
    }
  }
  if (a->model_samples <= 0)
    a->model_samples = static_cast<long long>(earmodel::frame_start(a->frames(), a->frame_samples));
  a->runs = frame_runs(a->frames(), a->frame_samples);
  std::lock_guard<std::mutex> lock(mutex_);
  remember<Analysis>(analyses_, n, a);
  return a;
}

std::shared_ptr<const Audio> Catalogue::audio(std::size_t n) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (auto a = cached(audios_, n)) return a;
  }
  auto a = std::make_shared<Audio>();
  const Entry& e = entries_.at(n);
  if (e.source.empty()) {
    a->error = e.row.status == "failed" ? e.note : e.source_note;
  } else {
    try {
      // The channel the analysis took (NAME.json's settings), so that what is heard is what was analysed.
      int channel = -1;
      bool ok = false;
      const std::string facts = e.base.empty() ? std::string() : read_text(e.base + ".json", &ok);
      nlohmann::json j = nlohmann::json::parse(facts, nullptr, false);
      if (ok && !j.is_discarded() && j.contains("settings") && j["settings"].contains("channel") &&
          j["settings"]["channel"].is_number_integer())
        channel = j["settings"]["channel"].get<int>() - 1;
      soundio::Sound<float> s = soundio::read_float(e.source);
      a->rate = s.rate;
      a->samples = soundio::mono(s, channel);
      a->wav = wav_of(a->samples, a->rate, &a->data_offset);
    } catch (const std::exception& ex) {
      a->error = ex.what();
      a->samples.clear();
      a->wav.clear();
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  remember<Audio>(audios_, n, a);
  return a;
}

std::string wav_of(const std::vector<float>& samples, long rate, std::size_t* data_offset) {
  Sink sink;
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
  sf_close(f);
  if (written != static_cast<sf_count_t>(pcm.samples.size())) throw std::runtime_error("cannot make the WAV");
  // The data chunk: its payload is the last 2 * samples bytes.
  *data_offset = sink.bytes.size() - 2 * pcm.samples.size();
  return sink.bytes;
}

}  // namespace speechkit::view
