// NAME.json: what was done to the input and with what, its summary, the warnings and the time
// each step took. Written last: a set with its NAME.json is whole.
#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

using nlohmann::ordered_json;

class RecordJson : public Output {
 public:
  std::string_view suffix() const override { return ".json"; }
  bool closes_set() const override { return true; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    const Run& run = a.run;
    ordered_json j;
    j["input"] = {{"path", a.input_path},      {"format", run.format},   {"sample_rate", run.rate},
                  {"channels", run.channels},   {"frames", run.frames},   {"duration_s", a.duration_s},
                  {"bytes", a.source.bytes},    {"modified_ns", a.source.modified_ns}};
    // The annotation the interval tables were made from, where the viewer saves it again.
    j["textgrid"] = a.textgrid;
    j["settings"] = a.settings_record;
    j["picture"] = a.picture_record;
    j["model"] = {{"samples", run.model_samples},
                  {"frames", run.model.frames},
                  {"values_per_frame", run.model.channels},
                  {"model_channels", run.model.model_channels},
                  {"samples_clipped", run.model_clipping.clipped},
                  {"cf_hz", earmodel::channel_frequencies(*a.coefficients)}};
    j["pitch"] = {{"samples", run.pitch_samples},
                  {"records", run.records},
                  {"frames", a.rows},
                  {"voiced_frames", a.voiced_frames},
                  {"step_s", a.settings->pitch.step_ms / 1000.0},
                  {"samples_clipped", run.pitch_clipping.clipped}};
    j["summary"] = {{"duration_s", a.summary.duration_s},
                    {"frames", a.summary.frames},
                    {"voiced_fraction", a.summary.voiced_fraction},
                    {"median_f0_hz", a.summary.median_f0_hz}};
    // The set's files: a rerun finds it whole when these are there.
    ordered_json files = ordered_json::array();
    for (const std::string& suffix : a.outputs) files.push_back(suffix);
    j["outputs"] = files;
    j["warnings"] = a.warnings;
    ordered_json timings = a.timings;
    timings["total"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - a.start).count();
    j["timings_s"] = timings;
    // A file name need not be UTF-8; JSON must be.
    out.add(path, j.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
  }
};

}  // namespace

const Output& record_json() {
  static const RecordJson output;
  return output;
}

}  // namespace speechkit
