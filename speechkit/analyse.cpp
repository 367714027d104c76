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
#include <nlohmann/json.hpp>
#include <sstream>

#include "earmodel/api.h"
#include "pitchtrack/params.h"
#include "soundio/soundio.h"
#include "speechkit/files.h"
#include "speechkit/outputs/output.h"

namespace speechkit {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The model and the tracker's files as the programs name them, in NAME.am/.
const char* const kProgramFiles[] = {"am.par",    "input.am", "coeff.dat", "out_env.am", "out_syn.am",
                                     "envsyn.am", "amdf.ini", "pitch.raw", "pitch.txt",  "pitch.pit"};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Shortest text that reads back as the same value.
template <class T>
std::string exact(T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string le_bytes(const void* data, std::size_t bytes) {
  return std::string(static_cast<const char*>(data), bytes);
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
  for (const pitchtrack::ParamSpec& spec : pitchtrack::kPitchParams)
    if (spec.role != pitchtrack::ParamRole::file_name)
      std::visit([&](auto field) { pitch[spec.name] = p.*field; }, spec.field);
  j["keep_program_files"] = s.keep_program_files;
  return j;
}

// How the picture is drawn: a set drawn otherwise is drawn again. A set without them (made
// before they were recorded) was drawn with the defaults.
ordered_json picture_json(const Settings& s) {
  return {{"levels", amview::levels_name(s.levels)},
          {"pitch_max_hz", s.pitch_max == 0 ? ordered_json(nullptr) : ordered_json(s.pitch_max)}};
}

std::vector<std::string> output_paths(const std::string& base, bool keep) {
  std::vector<std::string> out;
  for (const Output* o : outputs()) out.push_back(base + std::string(o->suffix()));
  if (keep)
    for (const char* name : kProgramFiles) out.push_back(base + ".am/" + name);
  return out;
}

// The row of an input whose outputs are whole, newer than it and made with these settings from
// the file as it is now (its size and time those recorded when it was read); nullopt when it
// must be analysed.
std::optional<FileResult> up_to_date(const Input& input, const std::string& base, const Settings& settings) {
  const std::optional<FileState> now = file_state(input.path);
  if (!now) return std::nullopt;
  for (const std::string& p : output_paths(base, settings.keep_program_files))
    if (modified_ns(p) < now->modified_ns) return std::nullopt;
  try {
    std::ifstream in(base + std::string(record_json().suffix()));
    ordered_json j = ordered_json::parse(in);
    const ordered_json& read = j.at("input");
    if (j.at("settings") != settings_json(settings) || read.at("bytes") != now->bytes ||
        read.at("modified_ns") != now->modified_ns)
      return std::nullopt;
    if (j.value("picture", picture_json(Settings{})) != picture_json(settings)) return std::nullopt;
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

// The settings hold the program files' names, so the file runs as it is in NAME.am/.
std::string amdf_ini(const pitchtrack::PitchParams& p) { return pitchtrack::parameter_file_text(p); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The programs' own files for the same run (--keep-program-files), in NAME.am/: not outputs of
// the set, but what earmodel and pitchtrack read and write when run by hand on these samples.
void add_program_files(const Analysis& a, const std::string& dir, StagedFiles& out) {
  const std::size_t cells = a.frames.frames * static_cast<std::size_t>(a.frames.channels);
  out.add(dir + "am.par", std::to_string(a.model_in.samples.size()) + "\n" + exact(kModelFrameMs) + "\n");
  out.add(dir + "input.am", le_bytes(a.model_in.samples.data(), a.model_in.samples.size() * 2));
  out.add(dir + "coeff.dat", std::string(earmodel::shipped_coeff_dat()));
  out.add(dir + "out_env.am", le_bytes(a.frames.env.data(), cells * sizeof(double)));
  out.add(dir + "out_syn.am", le_bytes(a.frames.syn.data(), cells * sizeof(double)));
  out.add(dir + "envsyn.am", le_bytes(a.frames.image.data(), a.frames.image.size() * 2));
  out.add(dir + "amdf.ini", amdf_ini(a.settings->pitch));
  out.add(dir + "pitch.raw", le_bytes(a.pitch_in.samples.data(), a.pitch_in.samples.size() * 2));
  std::string text, binary;
  for (const pitchtrack::PitchRecord& r : a.records) {
    text += pitchtrack::text_line(r);
    binary += le_bytes(&r.binary, 2);
  }
  out.add(dir + "pitch.txt", text);
  out.add(dir + "pitch.pit", binary);
}

FileResult analyse_now(const Input& input, const std::string& base, const Settings& settings) {
  Clock::time_point start = Clock::now();
  ordered_json timings;
  ordered_json warnings = ordered_json::array();

  // Decode once; both rates are made from the same mono signal. The set records the file as it
  // was when the read began.
  soundio::Sound<float> sound;
  const SourceFile source(input.path);
  if (source.before() && source.before()->bytes == 0)
    return failed_result(input.path, "empty: the file holds no bytes");
  try {
    sound = soundio::read_float(input.path);
  } catch (const soundio::Error& e) {
    return failed_result(input.path, e.reason());
  }
  double duration = static_cast<double>(sound.frames) / static_cast<double>(sound.rate);
  // The file's own doubts come with the clipping below (soundio::warnings); one that changed while
  // it was read is said first.
  if (const std::string w = source.changed(); !w.empty()) warnings.push_back(w);
  const std::optional<FileState> read_state = source.before() ? source.before() : file_state(input.path);
  if (settings.channel > sound.channels)
    return failed_result(input.path,
                         "--channel " + std::to_string(settings.channel) + ": the file has " +
                             std::to_string(sound.channels) +
                             (sound.channels == 1 ? " channel" : " channels"),
                         duration);
  std::vector<float> one = soundio::mono(sound, settings.channel - 1);
  timings["decode"] = seconds_since(start);

  Clock::time_point t = Clock::now();
  const long pitch_rate = settings.pitch.sample_rate;
  std::vector<float> at_model = soundio::resample(std::span<const float>(one), sound.rate, kModelRate);
  std::vector<float> at_pitch = soundio::resample(std::span<const float>(one), sound.rate, pitch_rate);
  soundio::Int16 model_in = soundio::to_int16(std::span<const float>(at_model));
  soundio::Int16 pitch_in = soundio::to_int16(std::span<const float>(at_pitch));
  timings["resample"] = seconds_since(t);
  if (model_in.samples.empty())
    return failed_result(input.path, "too short: not one sample at " + std::to_string(kModelRate) + "/s",
                         duration);
  // Every doubt about the input, as soundio words them.
  for (const std::string& w :
       soundio::warnings(sound.warnings, {{kModelRate, model_in.clipped}, {pitch_rate, pitch_in.clipped}}))
    warnings.push_back(w);

  t = Clock::now();
  const earmodel::Coefficients& coefficients = earmodel::shipped_coefficients();
  earmodel::Frames frames;
  try {
    earmodel::Options options;
    options.frame_ms = kModelFrameMs;
    options.workers = settings.model_workers;
    frames = earmodel::analyse(model_in.samples, coefficients, options);
  } catch (const earmodel::Error& e) {
    return failed_result(input.path, std::string("earmodel: ") + e.what(), duration);
  }
  timings["model"] = seconds_since(t);

  t = Clock::now();
  std::vector<pitchtrack::PitchRecord> records;
  try {
    records = pitchtrack::track(pitch_in.samples, settings.pitch);
  } catch (const pitchtrack::ParamError& e) {
    return failed_result(input.path, std::string("pitchtrack: ") + e.what(), duration);
  }
  timings["pitch"] = seconds_since(t);

  // Records 1 and 2 only fill the tracker's two-frame lag: from record 3 on, record n carries
  // analysis frame n - 2, and its time is that frame's window centre.
  std::vector<pitchtrack::PitchRecord> rows(records.begin() + std::min<std::size_t>(2, records.size()),
                                            records.end());
  std::vector<double> voiced;
  for (const pitchtrack::PitchRecord& r : rows)
    if (r.pitch > 0) voiced.push_back(r.pitch);
  Summary summary{duration, static_cast<long long>(frames.frames),
                  rows.empty() ? 0.0 : static_cast<double>(voiced.size()) / static_cast<double>(rows.size()),
                  median(voiced)};

  Analysis a{.input_path = input.path,
             .source = read_state.value_or(FileState{}),
             .settings = &settings,
             .settings_record = settings_json(settings),
             .picture_record = picture_json(settings),
             .sound = std::move(sound),
             .duration_s = duration,
             .model_in = std::move(model_in),
             .pitch_in = std::move(pitch_in),
             .coefficients = &coefficients,
             .frames = std::move(frames),
             .records = std::move(records),
             .rows = std::move(rows),
             .voiced_frames = voiced.size(),
             .summary = summary,
             .warnings = std::move(warnings),
             .timings = std::move(timings),
             .start = start};
  StagedFiles out;
  auto write = [&](const Output& o) {
    t = Clock::now();
    o.write(a, base + std::string(o.suffix()), out);
    if (!o.timing().empty()) a.timings[std::string(o.timing())] = seconds_since(t);
  };
  try {
    for (const Output* o : outputs())
      if (!o->closes_set()) write(*o);
    if (settings.keep_program_files)
      add_program_files(a, base + ".am/", out);
    else
      for (const char* name : kProgramFiles) out.retire(base + ".am/" + name);
    for (const Output* o : outputs())
      if (o->closes_set()) write(*o);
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
  if (long rate = pitchtrack::covering_rate(f0_min, f0_max)) return rate;
  throw UsageError(pitchtrack::no_covering_rate(f0_min, f0_max));
}

Settings settings_for(const AnalyseOptions& o) {
  Settings s;
  s.channel = o.channel;
  s.f0_min = o.pitch.f0_min;
  s.f0_max = o.pitch.f0_max;
  s.keep_program_files = o.keep_program_files;
  if (!amview::parse_levels(o.levels, &s.levels)) throw UsageError("--levels " + o.levels + ": need relative or absolute");
  s.pitch_max = o.pitch_max;
  pitchtrack::PitchParams& p = s.pitch;
  p = o.pitch;
  p.input_name = "pitch.raw";
  p.text_name = "pitch.txt";
  p.sample_rate = choose_pitch_rate(p.f0_min, p.f0_max);
  try {
    pitchtrack::validate(p);
  } catch (const pitchtrack::ParamError& e) {
    throw UsageError(std::string("the pitch tracker refuses these settings at ") +
                     std::to_string(p.sample_rate) + "/s: " + e.what());
  }
  return s;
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

std::string settings_text(const Settings& settings) { return settings_json(settings).dump(); }

}  // namespace speechkit
