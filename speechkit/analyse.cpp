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
#include "tools/amview/picture.h"

namespace speechkit {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

const char* const kOutputSuffixes[5] = {".env.npy", ".syn.npy", ".pitch.csv", ".png", ".json"};

namespace {

// The model and the tracker's files as the programs name them, in NAME.am/.
const char* const kProgramFiles[] = {"am.par",    "input.am", "coeff.dat", "out_env.am", "out_syn.am",
                                     "envsyn.am", "amdf.ini", "pitch.raw", "pitch.txt",  "pitch.pit"};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool covers(long rate, int f0_min, int f0_max) {
  pitchtrack::LagRange r = pitchtrack::lag_range(rate);
  return r.f0_low <= f0_min && r.f0_high >= f0_max;
}

std::string hz(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Shortest text that reads back as the same value.
template <class T>
std::string exact(T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

std::string microseconds(double seconds) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6f", seconds);
  return buf;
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
  for (const char* suffix : kOutputSuffixes) out.push_back(base + suffix);
  if (keep)
    for (const char* name : kProgramFiles) out.push_back(base + ".am/" + name);
  return out;
}

// The row of an input whose outputs are whole, newer than it and made with these settings;
// nullopt when it must be analysed.
std::optional<FileResult> up_to_date(const Input& input, const std::string& base, const Settings& settings) {
  std::int64_t input_time = modified_ns(input.path);
  if (input_time < 0) return std::nullopt;
  for (const std::string& p : output_paths(base, settings.keep_program_files))
    if (modified_ns(p) < input_time) return std::nullopt;
  try {
    std::ifstream in(base + ".json");
    ordered_json j = ordered_json::parse(in);
    struct stat st {};
    if (::stat(input.path.c_str(), &st) != 0) return std::nullopt;
    if (j.at("settings") != settings_json(settings) || j.at("input").at("bytes") != st.st_size)
      return std::nullopt;
    if (j.value("picture", picture_json(Settings{})) != picture_json(settings)) return std::nullopt;
    const ordered_json& s = j.at("summary");
    FileResult r;
    r.row = summary_row(input.path,
                        {s.at("duration_s"), s.at("frames"), s.at("voiced_fraction"), s.at("median_f0_hz")},
                        "skipped");
    r.audio_seconds = s.at("duration_s");
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string pitch_csv(const std::vector<pitchtrack::PitchRecord>& records, const pitchtrack::PitchParams& p) {
  std::string out = "time_s,f0_hz,voiced\n";
  for (const pitchtrack::PitchRecord& r : records) {
    out += microseconds(pitchtrack::window_centre_seconds(p, r.number)) + "," + exact(r.pitch) + "," +
           (r.pitch > 0 ? "1" : "0") + "\n";
  }
  return out;
}

// The settings hold the program files' names, so the file runs as it is in NAME.am/.
std::string amdf_ini(const pitchtrack::PitchParams& p) { return pitchtrack::parameter_file_text(p); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

FileResult analyse_now(const Input& input, const std::string& base, const Settings& settings) {
  Clock::time_point start = Clock::now();
  ordered_json timings;
  ordered_json warnings = ordered_json::array();

  // Decode once; both rates are made from the same mono signal.
  soundio::Sound<float> sound;
  std::error_code ec;
  if (fs::file_size(input.path, ec) == 0 && !ec)
    return failed_result(input.path, "empty: the file holds no bytes");
  try {
    sound = soundio::read_float(input.path);
  } catch (const soundio::Error& e) {
    return failed_result(input.path, e.reason());
  }
  double duration = static_cast<double>(sound.frames) / static_cast<double>(sound.rate);
  for (const std::string& w : sound.warnings) warnings.push_back(w);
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
  for (auto [clipped, rate] :
       {std::pair{model_in.clipped, kModelRate}, std::pair{pitch_in.clipped, pitch_rate}})
    if (clipped)
      warnings.push_back(std::to_string(clipped) + " samples clipped to 16 bits at " + std::to_string(rate) +
                         "/s");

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
  auto centre = [&](const pitchtrack::PitchRecord& r) {
    return pitchtrack::window_centre_seconds(settings.pitch, r.number);
  };
  std::vector<double> voiced;
  for (const pitchtrack::PitchRecord& r : rows)
    if (r.pitch > 0) voiced.push_back(r.pitch);
  Summary summary{duration, static_cast<long long>(frames.frames),
                  rows.empty() ? 0.0 : static_cast<double>(voiced.size()) / static_cast<double>(rows.size()),
                  median(voiced)};

  StagedFiles out;
  const std::size_t cells = frames.frames * static_cast<std::size_t>(frames.channels);
  out.add(base + kOutputSuffixes[0],
          npy_float64(frames.env, frames.frames, static_cast<std::size_t>(frames.channels)));
  out.add(base + kOutputSuffixes[1],
          npy_float64(frames.syn, frames.frames, static_cast<std::size_t>(frames.channels)));
  out.add(base + kOutputSuffixes[2], pitch_csv(rows, settings.pitch));

  t = Clock::now();
  amview::Picture picture;
  picture.env = frames.env;
  picture.syn = frames.syn;
  picture.coefficients = &coefficients;
  picture.levels = settings.levels;
  picture.pitch_top_hz = settings.pitch_max;
  picture.clock = {static_cast<std::int64_t>(model_in.samples.size()), kModelFrameMs};
  picture.channel_hz = earmodel::channel_frequencies(coefficients);
  for (const pitchtrack::PitchRecord& r : rows) picture.pitch.push_back({centre(r), r.pitch});
  picture.pitch_f0_max = settings.pitch.f0_max;
  picture.title = amview::default_title(fs::path(input.path).filename().string(),
                                        static_cast<std::int64_t>(frames.frames), kModelFrameMs, duration);
  std::string why;
  if (!amview::write_picture(picture, out.reserve(base + kOutputSuffixes[3]), &why))
    return failed_result(input.path, "picture: " + why, duration);
  timings["picture"] = seconds_since(t);

  if (settings.keep_program_files) {
    const std::string dir = base + ".am/";
    out.add(dir + "am.par", std::to_string(model_in.samples.size()) + "\n" + exact(kModelFrameMs) + "\n");
    out.add(dir + "input.am", le_bytes(model_in.samples.data(), model_in.samples.size() * 2));
    out.add(dir + "coeff.dat", std::string(earmodel::shipped_coeff_dat()));
    out.add(dir + "out_env.am", le_bytes(frames.env.data(), cells * sizeof(double)));
    out.add(dir + "out_syn.am", le_bytes(frames.syn.data(), cells * sizeof(double)));
    out.add(dir + "envsyn.am", le_bytes(frames.image.data(), frames.image.size() * 2));
    out.add(dir + "amdf.ini", amdf_ini(settings.pitch));
    out.add(dir + "pitch.raw", le_bytes(pitch_in.samples.data(), pitch_in.samples.size() * 2));
    std::string text, binary;
    for (const pitchtrack::PitchRecord& r : records) {
      text += pitchtrack::text_line(r);
      binary += le_bytes(&r.binary, 2);
    }
    out.add(dir + "pitch.txt", text);
    out.add(dir + "pitch.pit", binary);
  }

  struct stat st {};
  ::stat(input.path.c_str(), &st);
  ordered_json j;
  j["input"] = {{"path", input.path},         {"format", sound.format}, {"sample_rate", sound.rate},
                {"channels", sound.channels}, {"frames", sound.frames}, {"duration_s", duration},
                {"bytes", st.st_size}};
  j["settings"] = settings_json(settings);
  j["picture"] = picture_json(settings);
  j["model"] = {{"samples", model_in.samples.size()},
                {"frames", frames.frames},
                {"values_per_frame", frames.channels},
                {"model_channels", frames.model_channels},
                {"samples_clipped", model_in.clipped}};
  j["pitch"] = {{"samples", pitch_in.samples.size()},
                {"records", records.size()},
                {"frames", rows.size()},
                {"voiced_frames", voiced.size()},
                {"step_s", settings.pitch.step_ms / 1000.0},
                {"samples_clipped", pitch_in.clipped}};
  j["summary"] = {{"duration_s", summary.duration_s},
                  {"frames", summary.frames},
                  {"voiced_fraction", summary.voiced_fraction},
                  {"median_f0_hz", summary.median_f0_hz}};
  j["warnings"] = warnings;
  timings["total"] = seconds_since(start);
  j["timings_s"] = timings;
  // A file name need not be UTF-8; JSON must be.
  out.add(base + kOutputSuffixes[4], j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  out.commit();

  FileResult r;
  r.row = summary_row(input.path, summary, "done");
  r.audio_seconds = duration;
  return r;
}

}  // namespace

long choose_pitch_rate(int f0_min, int f0_max) {
  static const long usual[] = {8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000};
  for (long rate : usual)
    if (covers(rate, f0_min, f0_max)) return rate;
  for (long rate = 2000; rate <= 96000; rate += 1000)
    if (covers(rate, f0_min, f0_max)) return rate;
  pitchtrack::LagRange r8 = pitchtrack::lag_range(8000);
  throw UsageError(
      "no pitch rate covers " + std::to_string(f0_min) + " to " + std::to_string(f0_max) +
      " Hz: the tracker's fixed lags reach from the highest to the lowest pitch over a ratio of " +
      hz(r8.f0_high / r8.f0_low) + " (at 8000/s " + hz(r8.f0_low) + " to " + hz(r8.f0_high) +
      " Hz; other rates scale both ends alike), and the range asked for spans " +
      hz(static_cast<double>(f0_max) / f0_min));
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
  // Results of an earlier run of this input must not stand beside a failure as if current.
  if (r.failed)
    for (bool keep : {false, true})
      for (const std::string& p : output_paths(base, keep)) ::unlink(p.c_str());
  return r;
}

}  // namespace speechkit
