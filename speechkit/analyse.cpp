#include "speechkit/analyse.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "earmodel/api.h"
#include "pitchtrack/params.h"
#include "soundio/soundio.h"
#include "speechkit/files.h"
#include "speechkit/intervals.h"
#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "textgrid/textgrid.h"

namespace speechkit {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The model and the tracker's files as the programs name them, in NAME.am/.
const char* const kProgramFiles[] = {"am.par",    "input.am", "coeff.dat", "out_env.am", "out_syn.am",
                                     "envsyn.am", "amdf.ini", "pitch.raw", "pitch.txt",  "pitch.pit"};

// The outputs of a set made before NAME.json listed them: such a set is judged by these.
const char* const kFirstOutputs[] = {".env.npy", ".syn.npy", ".pitch.csv", ".png", ".json"};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Shortest text that reads back as the same value.
template <class T>
std::string exact(T v) {
  // to_chars ignores the locale, so the decimal mark is a point on any machine and the CSV stays
  // parseable.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

ordered_json settings_json(const Settings& s) {
  const pitchtrack::PitchParams& p = s.pitch;
  ordered_json j;
  j["channel"] = s.channel == 0 ? ordered_json("mean") : ordered_json(s.channel);
  j["f0_min_hz"] = s.f0_min;
  j["f0_max_hz"] = s.f0_max;
  j["resampler"] = "libsoxr high quality, one thread, no dither; 16-bit by rounding, clipped";
  j["earmodel"] = {
      {"sample_rate", kModelRate}, {"frame_ms", kModelFrameMs}, {"coefficients", "shipped coeff.dat"}};
  // Every parameter but the file names, in the tracker's order, under its name.
  ordered_json& pitch = j["pitchtrack"] = ordered_json::object();
  for (const pitchtrack::ParamSpec& param : pitchtrack::kPitchParams)
    if (param.role != pitchtrack::ParamRole::file_name)
      std::visit([&](auto field) { pitch[param.name] = p.*field; }, param.field);
  j["keep_program_files"] = s.keep_program_files;
  return j;
}

std::vector<std::string> program_file_paths(const std::string& base) {
  std::vector<std::string> out;
  for (const char* name : kProgramFiles) out.push_back(base + ".am/" + name);
  return out;
}

// How the picture is drawn: a set drawn otherwise is drawn again. A set without them (made
// before they were recorded) was drawn with the defaults.
ordered_json picture_json(const Settings& s) {
  return {{"levels", amview::levels_name(s.levels)},
          {"pitch_max_hz", s.pitch_max == 0 ? ordered_json(nullptr) : ordered_json(s.pitch_max)}};
}

// What decides whether a set's interval tables are current: the input's TextGrid (its path, size
// and time) and the tiers asked for; null when the input has none.
ordered_json textgrid_identity(const std::string& path, const std::optional<FileState>& state,
                               const Settings& s) {
  if (path.empty()) return nullptr;
  ordered_json asked = s.tiers.empty() ? ordered_json(nullptr) : ordered_json(s.tiers);
  return {{"path", path},
          {"bytes", state ? state->bytes : -1},
          {"modified_ns", state ? state->modified_ns : -1},
          {"tiers_asked", asked}};
}

// The same fields of what a set's NAME.json records.
ordered_json recorded_identity(const ordered_json& record) {
  const ordered_json t = record.value("textgrid", ordered_json(nullptr));
  if (!t.is_object()) return nullptr;
  return {{"path", t.at("path")},
          {"bytes", t.at("bytes")},
          {"modified_ns", t.at("modified_ns")},
          {"tiers_asked", t.at("tiers_asked")}};
}

std::vector<std::string> output_paths(const std::string& base, bool keep) {
  std::vector<std::string> out;
  for (const Output* o : outputs()) out.push_back(base + std::string(o->suffix()));
  if (keep)
    for (const std::string& p : program_file_paths(base)) out.push_back(p);
  return out;
}

// The row of an input whose set is whole (the files its NAME.json lists), newer than it and made
// with these settings from the file as it is now (its size and time those recorded when it was
// read); nullopt when it must be analysed. A set made by an earlier version lacks the outputs
// added since and is still whole.
std::optional<FileResult> up_to_date(const Input& input, const std::string& base, const Settings& settings) {
  const std::optional<FileState> now = file_state(input.path);
  if (!now) return std::nullopt;
  try {
    std::ifstream in(base + std::string(record_json().suffix()));
    ordered_json j = ordered_json::parse(in);
    std::vector<std::string> paths;
    if (j.contains("outputs"))
      for (const ordered_json& suffix : j.at("outputs")) paths.push_back(base + suffix.get<std::string>());
    else
      for (const char* suffix : kFirstOutputs) paths.push_back(base + suffix);
    if (settings.keep_program_files)
      for (const std::string& p : program_file_paths(base)) paths.push_back(p);
    for (const std::string& p : paths)
      if (modified_ns(p) < now->modified_ns) return std::nullopt;
    const ordered_json& read = j.at("input");
    if (j.at("settings") != settings_json(settings) || read.at("bytes") != now->bytes ||
        read.at("modified_ns") != now->modified_ns)
      return std::nullopt;
    if (j.value("picture", picture_json(Settings{})) != picture_json(settings)) return std::nullopt;
    // A TextGrid that changed, appeared or went, or other tiers asked for: the tables are redone.
    if (recorded_identity(j) != textgrid_identity(input.textgrid, file_state(input.textgrid), settings))
      return std::nullopt;
    const ordered_json& s = j.at("summary");
    FileResult r;
    r.row = summary_row(input.path,
                        {s.at("duration_s"), s.at("frames"), s.at("voiced_fraction"), s.at("median_f0_hz")},
                        "skipped");
    r.row.warnings = warnings_field(j.at("warnings").get<std::vector<std::string>>());
    r.audio_seconds = s.at("duration_s");
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether the set under base is another input's: its record names a file that is not this one.
bool of_another_input(const Input& input, const std::string& base) {
  try {
    std::ifstream in(base + std::string(record_json().suffix()));
    if (!in) return false;
    const std::string recorded = ordered_json::parse(in).at("input").at("path");
    if (recorded == input.path) return false;
    const std::optional<FileState> theirs = file_state(recorded), ours = file_state(input.path);
    return !(theirs && ours && theirs->same_file(*ours));
  } catch (const std::exception&) {
    return false;  // no readable record: no whole set of anyone's
  }
}

// The programs' own files for the same run (--keep-program-files), in NAME.am/: not outputs of
// the set, but what earmodel and pitchtrack read and write when run by hand on these samples.
class ProgramFiles : public Writer {
 public:
  ProgramFiles(const std::string& dir, const Settings& settings, StagedFiles& out)
      : dir_(dir),
        settings_(settings),
        out_(out),
        input_am_(out, dir + "input.am"),
        pitch_raw_(out, dir + "pitch.raw"),
        out_env_(out, dir + "out_env.am"),
        out_syn_(out, dir + "out_syn.am"),
        pitch_txt_(out, dir + "pitch.txt"),
        pitch_pit_(out, dir + "pitch.pit") {}

  void model_samples(std::span<const std::int16_t> x) override { input_am_.write(x.data(), x.size() * 2); }
  void pitch_samples(std::span<const std::int16_t> x) override { pitch_raw_.write(x.data(), x.size() * 2); }
  void frame(std::size_t, const double* env, const double* syn) override {
    out_env_.write(env, kValues * sizeof(double));
    out_syn_.write(syn, kValues * sizeof(double));
  }
  void record(const pitchtrack::PitchRecord& r) override {
    char line[pitchtrack::kTextLineMax];
    pitch_txt_.write(line, pitchtrack::format_text_line(r, line));
    pitch_pit_.write(&r.binary, 2);
  }

  void finish(const Analysis& a) override {
    for (StreamedFile* f : {&input_am_, &pitch_raw_, &out_env_, &out_syn_, &pitch_txt_, &pitch_pit_}) f->close();
    out_.add(dir_ + "am.par", std::to_string(a.run.model_samples) + "\n" + exact(kModelFrameMs) + "\n");
    out_.add(dir_ + "coeff.dat", std::string(earmodel::shipped_coeff_dat()));
    // The settings hold the program files' names, so the file runs as it is in NAME.am/.
    out_.add(dir_ + "amdf.ini", pitchtrack::parameter_file_text(settings_.pitch));
    // envsyn.am: the rows of frames 4 .. n - 1 against the run's maxima, then the last row four
    // times more, as the program's image writer makes them.
    const std::size_t n = a.run.model.frames;
    StreamedFile envsyn(out_, dir_ + "envsyn.am");
    if (n > 0) {
      WrittenFrames frames(out_env_.staged(), out_syn_.staged(), 0, n);
      std::int16_t row[128];
      const double *env, *syn;
      for (std::size_t f = std::min<std::size_t>(earmodel::image_held_back, n - 1); f < n; ++f) {
        frames.frame(f, &env, &syn);
        earmodel::image_row(env, syn, a.run.model.env_max, a.run.model.syn_max, row);
        if (f >= static_cast<std::size_t>(earmodel::image_held_back)) envsyn.write(row, sizeof row);
      }
      for (int i = 0; i < earmodel::image_held_back; ++i) envsyn.write(row, sizeof row);
    }
    envsyn.close();
  }

 private:
  static constexpr std::size_t kValues = 40;
  std::string dir_;
  const Settings& settings_;
  StagedFiles& out_;
  StreamedFile input_am_, pitch_raw_, out_env_, out_syn_, pitch_txt_, pitch_pit_;
};

// Hands what the analyses give to every writer, and counts what the summary needs: the rows of
// the pitch table and how often each voiced f0 value came (the tracker's f0 takes only as many
// values as it has lags, so the median needs no more).
class ToWriters : public Consumer {
 public:
  std::vector<Writer*> writers;
  std::size_t records = 0, rows = 0, voiced = 0;
  std::map<float, std::size_t> voiced_values;

  void source(std::span<const float> x) override {
    for (Writer* w : writers) w->source(x);
  }
  void model_samples(std::span<const std::int16_t> x) override {
    for (Writer* w : writers) w->model_samples(x);
  }
  void pitch_samples(std::span<const std::int16_t> x) override {
    for (Writer* w : writers) w->pitch_samples(x);
  }
  void frame(std::size_t n, const double* env, const double* syn) override {
    for (Writer* w : writers) w->frame(n, env, syn);
  }
  void record(const pitchtrack::PitchRecord& r) override {
    // Records 1 and 2 only fill the tracker's two-frame lag: from record 3 on, record n carries
    // analysis frame n - 2.
    if (++records > 2) {
      ++rows;
      if (r.pitch > 0) {
        ++voiced;
        ++voiced_values[r.pitch];
      }
    }
    for (Writer* w : writers) w->record(r);
  }

  // The median of the voiced values, the mean of the middle two for an even count; 0 for none.
  double median() const {
    if (voiced == 0) return 0;
    auto nth = [&](std::size_t k) {
      for (const auto& [value, count] : voiced_values) {
        if (k < count) return static_cast<double>(value);
        k -= count;
      }
      return 0.0;
    };
    const std::size_t m = voiced / 2;
    return voiced % 2 ? nth(m) : (nth(m - 1) + nth(m)) / 2;
  }
};

FileResult analyse_now(const Input& input, const std::string& base, const Settings& settings) {
  Clock::time_point start = Clock::now();
  StagedFiles out;
  // Every writer takes its part as the analyses run.
  std::vector<std::pair<const Output*, std::unique_ptr<Writer>>> writers;
  for (const Output* o : outputs()) writers.emplace_back(o, o->start(base + std::string(o->suffix()), settings, out));
  std::unique_ptr<ProgramFiles> program_files;
  if (settings.keep_program_files) program_files = std::make_unique<ProgramFiles>(base + ".am/", settings, out);
  ToWriters to_writers;
  for (auto& [o, w] : writers) to_writers.writers.push_back(w.get());
  if (program_files) to_writers.writers.push_back(program_files.get());

  // The input's TextGrid, read before the analyses so that the interval tables fill as they run;
  // one that does not read is a warning, and the analyses stand without the tables.
  const std::optional<FileState> textgrid_state =
      input.textgrid.empty() ? std::nullopt : file_state(input.textgrid);
  std::optional<textgrid::TextGrid> grid;
  std::vector<std::string> textgrid_warnings;
  std::string textgrid_error;
  if (!input.textgrid.empty()) {
    try {
      grid = textgrid::read(input.textgrid);
    } catch (const textgrid::ParseError& e) {
      textgrid_error = e.what();
    } catch (const textgrid::FileError& e) {
      textgrid_error = e.what();
    }
    if (grid) {
      std::vector<std::string> missing;
      grid->tiers = chosen_tiers(*grid, settings.tiers, &missing);
      for (const std::string& m : missing) textgrid_warnings.push_back(input.textgrid + ": " + m);
      for (auto& [o, w] : writers) w->annotation(grid->tiers);
    } else {
      textgrid_warnings.push_back(textgrid_error);
    }
  }

  // The set records the file as it was when the read began.
  const SourceFile source(input.path);
  if (source.before() && source.before()->bytes == 0)
    return failed_result(input.path, "empty: the file holds no bytes");
  Run run;
  try {
    run = analyse_file(input.path, settings, to_writers);
  } catch (const Failed& f) {
    if (f.stage == Failed::Stage::consumer) {
      // A writer's reason, with the input's length; a file that cannot be written goes on as such.
      try {
        std::rethrow_exception(f.cause);
      } catch (const OutputError& e) {
        return failed_result(input.path, e.what(), f.duration_s);
      }
    }
    return failed_result(input.path, f.what(), f.duration_s);
  }

  ordered_json warnings = ordered_json::array();
  // A file that changed while it was read is said first, then every doubt about the input as
  // soundio words them.
  if (const std::string w = source.changed(); !w.empty()) warnings.push_back(w);
  const std::optional<FileState> read_state = source.before() ? source.before() : file_state(input.path);
  for (const std::string& w : speechkit::warnings(run, settings)) warnings.push_back(w);
  // Then what is wrong with the TextGrid, against the recording's length.
  if (grid)
    for (const textgrid::Warning& w : textgrid::check(*grid, run.duration_s))
      textgrid_warnings.push_back(input.textgrid + ": " + textgrid::to_string(w));
  for (const std::string& w : textgrid_warnings) warnings.push_back(w);
  ordered_json textgrid_record = nullptr;
  if (!input.textgrid.empty()) {
    ordered_json tiers = ordered_json::array();
    if (grid)
      for (const textgrid::Tier& t : grid->tiers) tiers.push_back(t.name);
    textgrid_record = {{"path", input.textgrid}, {"path_from_outdir", input.textgrid_from_outdir}, {"tiers", tiers}};
    const ordered_json identity = textgrid_identity(input.textgrid, textgrid_state, settings);
    for (const auto& [key, value] : identity.items())
      if (key != "path") textgrid_record[key] = value;
    if (!grid) textgrid_record["error"] = textgrid_error;
  }
  ordered_json timings;
  timings["decode"] = run.decode_s;
  timings["resample"] = run.resample_s;
  timings["model"] = run.model_s;
  timings["pitch"] = run.pitch_s;

  const double duration = run.duration_s;
  const std::size_t rows = to_writers.rows;
  Summary summary{duration, static_cast<long long>(run.model.frames),
                  rows == 0 ? 0.0 : static_cast<double>(to_writers.voiced) / static_cast<double>(rows),
                  to_writers.median()};
  Analysis a{.input_path = input.path,
             .source = read_state.value_or(FileState{}),
             .settings = &settings,
             .settings_record = settings_json(settings),
             .picture_record = picture_json(settings),
             .run = std::move(run),
             .duration_s = duration,
             .coefficients = &earmodel::shipped_coefficients(),
             .rows = rows,
             .voiced_frames = to_writers.voiced,
             .summary = summary,
             .warnings = std::move(warnings),
             .textgrid = std::move(textgrid_record),
             .outputs = {},
             .timings = std::move(timings),
             .start = start,
             .staged = {}};
  // Each output's time, put into the timings in the list's order once all are done.
  std::vector<std::pair<const Output*, double>> spent;
  auto finish = [&](const Output* o, Writer& w) {
    Clock::time_point t = Clock::now();
    w.finish(a);
    if (std::string staged = w.staged_path(); !staged.empty()) a.staged[std::string(o->suffix())] = staged;
    spent.emplace_back(o, seconds_since(t));
  };
  // An output that finishes beside the next ones does so on a thread of its own, from a copy of
  // what the run came to (the others add to it as they finish); it is joined however they end.
  struct Beside {
    const Output* o = nullptr;
    Writer* w = nullptr;
    std::unique_ptr<const Analysis> a;
    double seconds = 0;
    std::exception_ptr error;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Beside>> beside;
  auto join_beside = [&] {
    for (auto& b : beside)
      if (b->thread.joinable()) b->thread.join();
  };
  struct Joins {
    std::function<void()> f;
    ~Joins() { f(); }
  } joins{join_beside};
  auto finish_all = [&] {
    std::exception_ptr error;
    try {
      for (auto& [o, w] : writers) {
        if (o->closes_set()) continue;
        if (!o->finishes_beside()) {
          finish(o, *w);
          continue;
        }
        auto b = std::make_unique<Beside>();
        b->o = o;
        b->w = w.get();
        b->a = std::make_unique<const Analysis>(a);
        spent.emplace_back(o, 0.0);
        Beside* p = b.get();
        beside.push_back(std::move(b));
        p->thread = std::thread([p] {
          Clock::time_point t = Clock::now();
          try {
            p->w->finish(*p->a);
          } catch (...) {
            p->error = std::current_exception();
          }
          p->seconds = seconds_since(t);
        });
      }
    } catch (...) {
      error = std::current_exception();
    }
    join_beside();
    // The first failure in the list's order: one beside the others came before them.
    for (auto& b : beside) {
      if (b->error) std::rethrow_exception(b->error);
      if (std::string staged = b->w->staged_path(); !staged.empty()) a.staged[std::string(b->o->suffix())] = staged;
      for (auto& [o, s] : spent)
        if (o == b->o) s = b->seconds;
    }
    if (error) std::rethrow_exception(error);
    for (const auto& [o, s] : spent)
      if (!o->timing().empty()) a.timings[std::string(o->timing())] = s;
    spent.clear();
  };
  try {
    finish_all();
    if (program_files)
      program_files->finish(a);
    else
      for (const std::string& p : program_file_paths(base)) out.retire(p);
    // The set's outputs: what the writers wrote; an output this input has none of goes if an
    // earlier set had it.
    for (auto& [o, w] : writers) {
      if (o->closes_set() || w->wrote())
        a.outputs.emplace_back(o->suffix());
      else
        out.retire(base + std::string(o->suffix()));
    }
    for (auto& [o, w] : writers)
      if (o->closes_set()) {
        finish(o, *w);
        if (!o->timing().empty()) a.timings[std::string(o->timing())] = spent.back().second;
      }
  } catch (const OutputError& e) {
    return failed_result(input.path, e.what(), duration);
  }
  out.commit();

  FileResult r;
  r.row = summary_row(input.path, summary, "done");
  r.row.warnings = warnings_field(a.warnings.get<std::vector<std::string>>());
  r.audio_seconds = duration;
  return r;
}

}  // namespace

long choose_pitch_rate(int f0_min, int f0_max) {
  try {
    return pitch_rate_for(f0_min, f0_max);
  } catch (const std::invalid_argument& e) {
    throw UsageError(e.what());
  }
}

Settings settings_for(const AnalyseOptions& o) {
  amview::Levels levels;
  if (!amview::parse_levels(o.levels, &levels)) throw UsageError("--levels " + o.levels + ": need relative or absolute");
  const long rate = choose_pitch_rate(o.pitch.f0_min, o.pitch.f0_max);
  try {
    Settings s = make_settings(o.channel, o.pitch, o.keep_program_files);
    s.levels = levels;
    s.pitch_max = o.pitch_max;
    s.tiers = o.tiers;
    return s;
  } catch (const pitchtrack::ParamError& e) {
    throw UsageError(std::string("the pitch tracker refuses these settings at ") + std::to_string(rate) +
                     "/s: " + e.what());
  }
}

FileResult analyse_input(const Input& input, const std::string& outdir, const Settings& settings,
                         bool force) {
  const std::string base = (fs::path(outdir) / input.stem).string();
  if (!force) {
    if (auto r = up_to_date(input, base, settings)) return *r;
  }
  FileResult r;
  try {
    r = analyse_now(input, base, settings);
  } catch (const std::exception& e) {
    r = failed_result(input.path, e.what());
  }
  // Results of an earlier run of this input must not stand beside a failure as if current; but
  // a set still up to date (a forced run that could not write its new one) stays, and so does
  // another input's.
  if (r.failed && !up_to_date(input, base, settings) && !of_another_input(input, base)) {
    ::unlink((base + std::string(record_json().suffix())).c_str());  // first: the set is not whole from here
    for (bool keep : {false, true})
      for (const std::string& p : output_paths(base, keep)) ::unlink(p.c_str());
    ::rmdir((base + ".am").c_str());
  }
  return r;
}

std::string settings_text(const Settings& settings, const std::string& textgrids) {
  ordered_json j = settings_json(settings);
  // Where the TextGrids are and the tiers the interval tables take: shards that took others
  // are not of one batch.
  if (!textgrids.empty()) j["textgrids"] = textgrids;
  if (!settings.tiers.empty()) j["tiers"] = settings.tiers;
  return j.dump();
}

}  // namespace speechkit
