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

#include "earmodel/esr.h"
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
  if (!std::getline(in, line) || line != "time_s,f0_hz,voiced") {
    *err = "not a pitch table (its header is not time_s,f0_hz,voiced)";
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

}  // namespace

long long frame_start_sample(long long f) {
  constexpr long long per_chunk = (kChunkSamples + kFrameSamples - 1) / kFrameSamples;
  return (f / per_chunk) * kChunkSamples + (f % per_chunk) * kFrameSamples;
}

int level_of(double v, double max) {
  return std::clamp<int>(earmodel::esr_scale(std::max(v, 0.0), max), -80, 0);
}

std::size_t Analysis::frames() const {
  if (env_error.empty() && syn_error.empty()) return std::min(env.rows, syn.rows);
  if (env_error.empty()) return env.rows;
  if (syn_error.empty()) return syn.rows;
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
  if (e.base.empty()) {
    a->env_error = a->syn_error = a->pitch_error = a->facts_error = e.note;
  } else {
    if (!read_npy(e.base + ".env.npy", &a->env, &a->env_error)) a->env = {};
    if (!read_npy(e.base + ".syn.npy", &a->syn, &a->syn_error)) a->syn = {};
    for (auto [m, err] : {std::pair{&a->env, &a->env_error}, std::pair{&a->syn, &a->syn_error}})
      if (err->empty() && m->cols != kChannels) {
        *err = "holds " + std::to_string(m->cols) + " channels a frame, not " + std::to_string(kChannels);
        *m = {};
      }
    if (a->env_error.empty() && a->syn_error.empty() && a->env.rows != a->syn.rows)
      a->syn_error =
          "holds " + std::to_string(a->syn.rows) + " frames, the envelope " + std::to_string(a->env.rows);
    a->env_max = max_of(a->env);
    a->syn_max = max_of(a->syn);
    a->pitch = read_pitch(e.base + ".pitch.csv", &a->pitch_error);
    bool ok = false;
    a->facts = read_text(e.base + ".json", &ok);
    nlohmann::json j = nlohmann::json::parse(a->facts, nullptr, false);
    if (!ok || j.is_discarded() || !j.is_object()) {
      a->facts_error = "NAME.json cannot be read";
      a->facts = "{}";
    } else if (j.contains("model") && j["model"].contains("samples") &&
               j["model"]["samples"].is_number_integer()) {
      a->model_samples = j["model"]["samples"].get<long long>();
    }
  }
  if (a->model_samples <= 0) a->model_samples = frame_start_sample(static_cast<long long>(a->frames()));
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
