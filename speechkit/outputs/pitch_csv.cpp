// NAME.pitch.csv: one row per analysed pitch frame, the centre of its window in seconds (six
// decimals), f0 in Hz (the tracker's single-precision value, shortest exact form; 0 unvoiced)
// and voiced 1 or 0.
#include <charconv>
#include <cstdio>

#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

class PitchCsv : public Output {
 public:
  std::string_view suffix() const override { return ".pitch.csv"; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    std::string text = "time_s,f0_hz,voiced\n";
    for (const pitchtrack::PitchRecord& r : a.rows) {
      char time[64], f0[64];
      std::snprintf(time, sizeof time, "%.6f", pitchtrack::window_centre_seconds(a.settings->pitch, r.number));
      const auto end = std::to_chars(f0, f0 + sizeof f0, r.pitch).ptr;  // reads back as the same value
      text += std::string(time) + "," + std::string(f0, end) + "," + (r.pitch > 0 ? "1" : "0") + "\n";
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
