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
    ordered_json j;
    j["input"] = {{"path", a.input_path},          {"format", a.sound.format}, {"sample_rate", a.sound.rate},
                  {"channels", a.sound.channels}, {"frames", a.sound.frames}, {"duration_s", a.duration_s},
                  {"bytes", a.source.bytes},      {"modified_ns", a.source.modified_ns}};
    j["settings"] = a.settings_record;
    j["picture"] = a.picture_record;
    j["model"] = {{"samples", a.model_in.samples.size()},
                  {"frames", a.frames.frames},
                  {"values_per_frame", a.frames.channels},
                  {"model_channels", a.frames.model_channels},
                  {"samples_clipped", a.model_in.clipped}};
    j["pitch"] = {{"samples", a.pitch_in.samples.size()},
                  {"records", a.records.size()},
                  {"frames", a.rows.size()},
                  {"voiced_frames", a.voiced_frames},
                  {"step_s", a.settings->pitch.step_ms / 1000.0},
                  {"samples_clipped", a.pitch_in.clipped}};
    j["summary"] = {{"duration_s", a.summary.duration_s},
                    {"frames", a.summary.frames},
                    {"voiced_fraction", a.summary.voiced_fraction},
                    {"median_f0_hz", a.summary.median_f0_hz}};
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
