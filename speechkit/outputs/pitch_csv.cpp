// NAME.pitch.csv: one row per analysed pitch frame, the centre of its window in seconds (six
// decimals), f0 in Hz (the tracker's single-precision value, shortest exact form; 0 unvoiced),
// voiced 1 or 0, the frame's periodicity (0 to 1) and the refined f0 (0 unvoiced).
#include <charconv>
#include <cstdio>

#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

class PitchCsv : public Output {
 public:
  std::string_view suffix() const override { return ".pitch.csv"; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    std::string text = "time_s,f0_hz,voiced,periodicity,refined_f0_hz\n";
    // Shortest text that reads back as the same value.
    auto exact = [](auto v) {
      char buf[64];
      return std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
    };
    for (const pitchtrack::PitchRecord& r : a.rows) {
      char time[64];
      std::snprintf(time, sizeof time, "%.6f", pitchtrack::window_centre_seconds(a.settings->pitch, r.number));
      text += std::string(time) + "," + exact(r.pitch) + "," + (r.pitch > 0 ? "1" : "0") + "," +
              exact(r.periodicity) + "," + exact(r.refined_pitch) + "\n";
    }
    out.add(path, text);
  }
};

}  // namespace

const Output& pitch_csv() {
  static const PitchCsv output;
  return output;
}

}  // namespace speechkit
