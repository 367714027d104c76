// NAME.intervals.csv and NAME.intervals.env.npy: the input's TextGrid against its analyses, one
// row per interval (and per point) of every tier taken: the pitch table's rows and the model's
// frames inside it and what they come to (speechkit/intervals.h), and each interval's mean
// envelope per channel, intervals x 40 float64. An input without a TextGrid that reads has
// neither. The sums grow as the frames and records come; the files are written at the end.
#include <optional>

#include "speechkit/intervals.h"
#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

constexpr std::size_t kValues = 40;  // per frame

class IntervalsWriter : public Writer {
 public:
  IntervalsWriter(const std::string& path, const Settings& settings, StagedFiles& out, bool table)
      : path_(path), settings_(settings), out_(out), table_(table) {}
  void annotation(const std::vector<textgrid::Tier>& tiers) override { intervals_.emplace(tiers, settings_.pitch, kValues); }
  void frame(std::size_t n, const double* env, const double*) override {
    if (intervals_) intervals_->frame(n, env);
  }
  void record(const pitchtrack::PitchRecord& r) override {
    if (intervals_) intervals_->record(r);
  }
  void finish(const Analysis& a) override {
    if (!intervals_) return;
    const std::vector<IntervalStats> rows = intervals_->finish(a.duration_s);
    if (table_) {
      const std::vector<Band> bands = channel_bands(earmodel::channel_frequencies(*a.coefficients));
      out_.add(path_, intervals_csv_header(bands) + intervals_csv_rows(rows, bands));
    } else {
      out_.add(path_, npy_float64(intervals_env(rows, kValues), rows.size(), kValues));
    }
  }
  bool wrote() const override { return intervals_.has_value(); }

 private:
  std::string path_;
  const Settings& settings_;
  StagedFiles& out_;
  bool table_;
  std::optional<IntervalTable> intervals_;
};

class Intervals : public Output {
 public:
  Intervals(std::string_view suffix, bool table) : suffix_(suffix), table_(table) {}
  std::string_view suffix() const override { return suffix_; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& settings, StagedFiles& out) const override {
    return std::make_unique<IntervalsWriter>(path, settings, out, table_);
  }

 private:
  std::string_view suffix_;
  bool table_;
};

}  // namespace

const Output& intervals_csv() {
  static const Intervals output(".intervals.csv", true);
  return output;
}

const Output& intervals_env_npy() {
  static const Intervals output(".intervals.env.npy", false);
  return output;
}

}  // namespace speechkit
