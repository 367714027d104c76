// NAME.pitch.csv: one row per analysed pitch frame, the centre of its window in seconds (six
// decimals), f0 in Hz (the tracker's single-precision value, shortest exact form; 0 unvoiced)
// and voiced 1 or 0. Each row goes to the file as the tracker gives its record.
#include <charconv>
#include <cstdio>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"

namespace speechkit {

namespace {

class PitchCsvWriter : public Writer {
 public:
  PitchCsvWriter(StagedFiles& out, const std::string& path, const pitchtrack::PitchParams& params)
      : params_(params), file_(out, path) {
    file_.write("time_s,f0_hz,voiced\n");
  }
  void record(const pitchtrack::PitchRecord& r) override {
    // Records 1 and 2 only fill the tracker's two-frame lag.
    if (++records_ <= 2) return;
    char line[160];
    int n = std::snprintf(line, 64, "%.6f,", pitchtrack::window_centre_seconds(params_, r.number));
    char* end = std::to_chars(line + n, line + n + 64, r.pitch).ptr;  // reads back as the same value
    *end++ = ',';
    *end++ = r.pitch > 0 ? '1' : '0';
    *end++ = '\n';
    file_.write(line, static_cast<std::size_t>(end - line));
  }
  void finish(const Analysis&) override { file_.close(); }

 private:
  const pitchtrack::PitchParams& params_;
  StreamedFile file_;
  std::size_t records_ = 0;
};

class PitchCsv : public Output {
 public:
  std::string_view suffix() const override { return ".pitch.csv"; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& settings,
                                StagedFiles& out) const override {
    return std::make_unique<PitchCsvWriter>(out, path, settings.pitch);
  }
};

}  // namespace

const Output& pitch_csv() {
  static const PitchCsv output;
  return output;
}

}  // namespace speechkit
