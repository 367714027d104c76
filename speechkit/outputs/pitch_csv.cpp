// NAME.pitch.csv: one row per analysed pitch frame, the centre of its window in seconds (six
// decimals), f0 in Hz (the tracker's single-precision value, shortest exact form; 0 unvoiced),
// voiced 1 or 0, the frame's periodicity (0 to 1) and the refined f0 (0 unvoiced). Each row goes
// to the file as the tracker gives its record.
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
    file_.write("time_s,f0_hz,voiced,periodicity,refined_f0_hz\n");
  }
  void record(const pitchtrack::PitchRecord& r) override {
    // Records 1 and 2 only fill the tracker's two-frame lag.
    if (++records_ <= 2) return;
    char line[256];
    int n = std::snprintf(line, 64, "%.6f,", pitchtrack::window_centre_seconds(params_, r.number));
    // Each value in the shortest text that reads back as the same value.
    char* end = std::to_chars(line + n, line + n + 48, r.pitch).ptr;
    *end++ = ',';
    *end++ = r.pitch > 0 ? '1' : '0';
    *end++ = ',';
    end = std::to_chars(end, end + 48, r.periodicity).ptr;
    *end++ = ',';
    end = std::to_chars(end, end + 48, r.refined_pitch).ptr;
    *end++ = '\n';
    file_.write(line, static_cast<std::size_t>(end - line));
  }
  void finish(const Analysis&) override { file_.close(); }
  // The picture reads its contour back from here.
  std::string staged_path() const override { return file_.staged(); }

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
