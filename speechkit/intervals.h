// The intervals of a recording's TextGrid against its analyses: for every interval (and every
// point) of every tier, the pitch records and the model's frames that belong to it, and what they
// come to. `speechkit analyse` writes the table as NAME.intervals.csv and the mean envelope of
// each interval as NAME.intervals.env.npy; the Python module's analyse() gives both.
//
// The table is made as the analyses run: frames and records are handed over in time order and
// added to the sums of the intervals they belong to, so nothing of a long input is held but
// the voiced f0 values (for each interval's median).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pitchtrack/track.h"
#include "textgrid/textgrid.h"

namespace speechkit {

// Whether something at time t (a frame's start from the frame clock, as NAME.times.npy holds
// it, or a pitch record's window centre, as NAME.pitch.csv's time_s) belongs to the interval
// from start to end: start <= t < end, and t == end too for the last interval of its tier, so
// that the tier's end takes the frame that starts there. Every membership is decided here.
inline bool belongs(double t, double start, double end, bool last_of_tier) {
  return start <= t && (t < end || (last_of_tier && t == end));
}

// A few named bands of the model's channels by their characteristic frequencies: at or below
// 500 Hz, above 500 to 1500, above 1500 to 4000, above 4000.
struct Band {
  std::string column;                 // "env_below_500hz", ...
  std::vector<std::size_t> channels;  // in channel order; empty when no channel lies there
};
std::vector<Band> channel_bands(const std::vector<double>& cf_hz);

// What one interval (or point) came to. A point has start_s == end_s == its time and takes the
// nearest frame and the nearest record, when it lies within the recording.
struct IntervalStats {
  std::string tier;
  std::size_t index = 0;  // from 1 in its tier, as Praat numbers them
  std::string label;
  double start_s = 0, end_s = 0;
  bool point = false;
  std::size_t records = 0, voiced = 0;  // pitch table rows inside, and the voiced among them
  double f0_mean = 0, f0_median = 0;    // of the voiced rows' f0 (when voiced > 0)
  float f0_min = 0, f0_max = 0;
  double periodicity_mean = 0;  // of every row inside (when records > 0)
  std::size_t frames = 0;       // model frames inside
  std::vector<double> env_mean;  // per channel, the mean envelope of the frames inside (when frames > 0)
};

// The tiers' intervals and points, filled as the frames and records come.
class IntervalTable {
 public:
  // `pitch` places the records (their window centres); `channels` is the values per frame.
  IntervalTable(const std::vector<textgrid::Tier>& tiers, const pitchtrack::PitchParams& pitch,
                std::size_t channels = 40);
  // Frame n's envelope; frames come in order.
  void frame(std::size_t n, const double* env);
  // Every record of the tracker, the first two (which carry no frame) included.
  void record(const pitchtrack::PitchRecord& r);
  // Every interval, tier by tier in the file's order, each tier's in its order. Points outside
  // 0 .. duration_s take nothing.
  std::vector<IntervalStats> finish(double duration_s);

 private:
  struct Item {
    IntervalStats stats;
    bool last = false;  // the last interval of its tier
    double f0_sum = 0, periodicity_sum = 0;
    std::vector<float> f0s;
    std::vector<double> env_sum;
  };
  // The items of one tier in the order of their start (or time), how many of them were
  // reached, and of an interval tier those reached that may still take what comes.
  struct Cursor {
    bool points = false;
    std::vector<std::size_t> order;
    std::size_t next = 0;
    std::vector<std::size_t> active;
  };
  void add_frame(std::size_t item, const double* env);
  void add_record(std::size_t item, float f0, float periodicity);
  const pitchtrack::PitchParams& pitch_;
  std::size_t channels_;
  int frame_samples_;
  std::vector<Item> items_;
  std::vector<Cursor> frame_cursors_, record_cursors_;  // one of each per tier
  std::size_t records_seen_ = 0;
  // The frame and the record before the current one, for the points between them.
  bool have_frame_ = false, have_record_ = false;
  double last_frame_t_ = 0, last_record_t_ = 0;
  std::vector<double> last_env_;
  float last_f0_ = 0, last_periodicity_ = 0;
};

// NAME.intervals.csv: its header line (with its line feed) and its rows. A cell without a value
// (no frame, no record, no voiced record inside) is empty.
std::string intervals_csv_header(const std::vector<Band>& bands);
std::string intervals_csv_rows(const std::vector<IntervalStats>& rows, const std::vector<Band>& bands);
// The band's mean of an interval's per-channel means; false when it has none.
bool band_mean(const IntervalStats& row, const Band& band, double* mean);

// NAME.intervals.env.npy's values: intervals x channels, row-major, NaN for an interval without frames.
std::vector<double> intervals_env(const std::vector<IntervalStats>& rows, std::size_t channels = 40);

// The tiers of a TextGrid that the table takes: all of them, or those named (in the file's
// order). Each name that no tier has is a text in *missing.
std::vector<textgrid::Tier> chosen_tiers(const textgrid::TextGrid& grid, const std::vector<std::string>& names,
                                         std::vector<std::string>* missing);

}  // namespace speechkit
