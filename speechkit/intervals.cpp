/*
 * Accumulates per-interval and per-point statistics in one pass over two time-ordered streams,
 * then turns them into CSV text and a flat envelope array. The constructor flattens the tiers into
 * one item list and gives every tier two cursors over it, one driven by frame() and one by
 * record(), so either stream may run ahead of the other. Both add to sums and counts in the shared
 * items, and finish() divides these into means once the streams have ended. The CSV and array
 * functions work only on the rows finish() returns, where a zero count marks a value as absent.
 */
#include "speechkit/intervals.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <numeric>

#include "earmodel/api.h"
#include "speechkit/pipeline.h"

namespace speechkit {

namespace {

// Shortest text that reads back as the same value.
template <class T>
void put(std::string& out, T v) {
  char buf[64];
  // A float goes through the float overload, so f0_min prints as 112.3 and not with the extra
  // digits it would gain if widened to double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// One field as CSV writes it: quoted when it holds a comma, a quote or a line break.
void put_text(std::string& out, const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    // An inner quote is doubled: the label say "a" is written as "say ""a""".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

}  // namespace

std::vector<Band> channel_bands(const std::vector<double>& cf_hz) {
  // The order here is fixed by the indices 0 to 3 chosen below, and it is also the column order of
  // the CSV.
  std::vector<Band> bands = {{"env_below_500hz", {}},
                             {"env_500_1500hz", {}},
                             {"env_1500_4000hz", {}},
                             {"env_above_4000hz", {}}};
  for (std::size_t c = 0; c < cf_hz.size(); ++c) {
    const double f = cf_hz[c];
    bands[f <= 500 ? 0 : f <= 1500 ? 1 : f <= 4000 ? 2 : 3].channels.push_back(c);
  }
  return bands;
}

// pitch is kept by reference, so the caller's object must outlive the table.
IntervalTable::IntervalTable(const std::vector<textgrid::Tier>& tiers, const pitchtrack::PitchParams& pitch,
                             std::size_t channels)
    : pitch_(pitch), channels_(channels), frame_samples_(earmodel::frame_samples(kModelFrameMs)), last_env_(channels) {
  for (const textgrid::Tier& tier : tiers) {
    Cursor c;
    c.points = tier.kind == textgrid::TierKind::point;
    const std::size_t first = items_.size();
    const std::size_t n = c.points ? tier.points.size() : tier.intervals.size();
    for (std::size_t i = 0; i < n; ++i) {
      Item item;
      item.stats.tier = tier.name;
      item.stats.index = i + 1;
      item.stats.point = c.points;
      if (c.points) {
        item.stats.label = tier.points[i].mark;
        item.stats.start_s = item.stats.end_s = tier.points[i].time;
      } else {
        item.stats.label = tier.intervals[i].text;
        item.stats.start_s = tier.intervals[i].xmin;
        item.stats.end_s = tier.intervals[i].xmax;
      }
      // Last by position in the tier, not by time; belongs() lets this item alone take something
      // exactly at its end.
      item.last = i + 1 == n;
      item.env_sum.assign(channels_, 0.0);
      items_.push_back(std::move(item));
      c.order.push_back(first + i);
    }
    // With starts ascending, a cursor can stop at the first item that starts after t. Items with
    // equal starts keep their order in the tier.
    std::stable_sort(c.order.begin(), c.order.end(),
                     [&](std::size_t a, std::size_t b) { return items_[a].stats.start_s < items_[b].stats.start_s; });
    frame_cursors_.push_back(c);
    record_cursors_.push_back(std::move(c));
  }
}

void IntervalTable::add_frame(std::size_t item, const double* env) {
  Item& it = items_[item];
  ++it.stats.frames;
  for (std::size_t c = 0; c < channels_; ++c) it.env_sum[c] += env[c];
}

// An unvoiced record still counts in records and in the periodicity mean; only f0 above 0 enters
// the f0 figures.
void IntervalTable::add_record(std::size_t item, float f0, float periodicity) {
  Item& it = items_[item];
  IntervalStats& s = it.stats;
  ++s.records;
  it.periodicity_sum += periodicity;
  if (f0 > 0) {
    // The first voiced value replaces the initial 0, which would otherwise remain the minimum. The
    // test relies on voiced being incremented afterwards.
    s.f0_min = s.voiced == 0 ? f0 : std::min(s.f0_min, f0);
    s.f0_max = s.voiced == 0 ? f0 : std::max(s.f0_max, f0);
    ++s.voiced;
    it.f0_sum += f0;
    it.f0s.push_back(f0);
  }
}

void IntervalTable::frame(std::size_t n, const double* env) {
  const double t = earmodel::frame_time(n, frame_samples_);
  for (Cursor& c : frame_cursors_) {
    if (c.points) {
      // Each point reached takes the nearer of this frame and the one before (the earlier when
      // they are as near).
      for (; c.next < c.order.size() && items_[c.order[c.next]].stats.start_s <= t; ++c.next) {
        const double p = items_[c.order[c.next]].stats.start_s;
        // With frames at 0.010 and 0.020, a point at 0.013 is 0.003 from the earlier and 0.007
        // from the later, so it takes the earlier. Before any frame has been kept, the current one
        // is taken.
        const bool before = have_frame_ && p - last_frame_t_ <= t - p;
        add_frame(c.order[c.next], before ? last_env_.data() : env);
      }
      continue;
    }
    // An interval lying wholly between two frames, say 0.011 to 0.014, enters active and is
    // dropped again just below, ending with no frames.
    for (; c.next < c.order.size() && items_[c.order[c.next]].stats.start_s <= t; ++c.next)
      c.active.push_back(c.order[c.next]);
    // What no longer takes this frame takes none later: the times only grow.
    std::erase_if(c.active, [&](std::size_t i) {
      const IntervalStats& s = items_[i].stats;
      if (!belongs(t, s.start_s, s.end_s, items_[i].last)) return true;
      add_frame(i, env);
      return false;
    });
  }
  // Updated only after all tiers are served, since the points above need the previous frame. The
  // envelope is copied, so env need not stay valid after the call.
  have_frame_ = true;
  last_frame_t_ = t;
  std::copy(env, env + channels_, last_env_.begin());
}

void IntervalTable::record(const pitchtrack::PitchRecord& r) {
  // Records 1 and 2 only fill the tracker's two-frame lag: the pitch table starts at the third.
  if (++records_seen_ <= 2) return;
  // The time comes from the record's own number, not from records_seen_, which only counts off the
  // two skipped records.
  const double t = pitchtrack::window_centre_seconds(pitch_, r.number);
  for (Cursor& c : record_cursors_) {
    if (c.points) {
      for (; c.next < c.order.size() && items_[c.order[c.next]].stats.start_s <= t; ++c.next) {
        const double p = items_[c.order[c.next]].stats.start_s;
        const bool before = have_record_ && p - last_record_t_ <= t - p;
        add_record(c.order[c.next], before ? last_f0_ : r.pitch, before ? last_periodicity_ : r.periodicity);
      }
      continue;
    }
    for (; c.next < c.order.size() && items_[c.order[c.next]].stats.start_s <= t; ++c.next)
      c.active.push_back(c.order[c.next]);
    std::erase_if(c.active, [&](std::size_t i) {
      const IntervalStats& s = items_[i].stats;
      if (!belongs(t, s.start_s, s.end_s, items_[i].last)) return true;
      add_record(i, r.pitch, r.periodicity);
      return false;
    });
  }
  have_record_ = true;
  last_record_t_ = t;
  last_f0_ = r.pitch;
  last_periodicity_ = r.periodicity;
}

// Call it once, after the last frame and record: it empties items_, while the cursors still hold
// indices into it.
std::vector<IntervalStats> IntervalTable::finish(double duration_s) {
  // Points after the last frame or record take the last.
  for (Cursor& c : frame_cursors_)
    if (c.points && have_frame_)
      for (; c.next < c.order.size(); ++c.next) add_frame(c.order[c.next], last_env_.data());
  for (Cursor& c : record_cursors_)
    if (c.points && have_record_)
      for (; c.next < c.order.size(); ++c.next) add_record(c.order[c.next], last_f0_, last_periodicity_);
  std::vector<IntervalStats> out;
  out.reserve(items_.size());
  for (Item& it : items_) {
    IntervalStats s = std::move(it.stats);
    // Points before 0 took the first frame and record, and points past the end took the last, so
    // both are undone here. A time exactly at duration_s is kept.
    if (s.point && !(s.start_s >= 0 && s.start_s <= duration_s)) {
      // Outside the recording: no frame or record is near it.
      s.records = s.voiced = s.frames = 0;
      // The sums may stay as they are, because the zeroed counts keep them from being read.
      it.f0s.clear();
    }
    if (s.voiced > 0) {
      s.f0_mean = it.f0_sum / static_cast<double>(s.voiced);
      std::sort(it.f0s.begin(), it.f0s.end());
      const std::size_t m = it.f0s.size() / 2;
      // For 100, 110, 130, 200, m is 2 and the median is (110 + 130) / 2 = 120; for three values m
      // is 1, the middle one.
      s.f0_median = it.f0s.size() % 2 ? static_cast<double>(it.f0s[m])
                                       : (static_cast<double>(it.f0s[m - 1]) + static_cast<double>(it.f0s[m])) / 2;
    }
    if (s.records > 0) s.periodicity_mean = it.periodicity_sum / static_cast<double>(s.records);
    if (s.frames > 0) {
      s.env_mean.resize(channels_);
      for (std::size_t c = 0; c < channels_; ++c) s.env_mean[c] = it.env_sum[c] / static_cast<double>(s.frames);
    }
    // Frees this item's f0 list and sums before the next row is built, so memory falls as the rows
    // grow.
    it = Item{};
    out.push_back(std::move(s));
  }
  items_.clear();
  return out;
}

// The fixed columns must stay in the order in which intervals_csv_rows writes its cells.
std::string intervals_csv_header(const std::vector<Band>& bands) {
  std::string h =
      "tier,index,label,start_s,end_s,duration_s,pitch_records,voiced_fraction,f0_mean_hz,f0_median_hz,"
      "f0_min_hz,f0_max_hz,periodicity_mean,frames";
  for (const Band& b : bands) h += "," + b.column;
  return h + "\n";
}

bool band_mean(const IntervalStats& row, const Band& band, double* mean) {
  // env_mean is empty when the row has no frames, so this test also guards the indexing below.
  if (row.frames == 0 || band.channels.empty()) return false;
  double sum = 0;
  // Each channel weighs the same, whatever its frequency spacing.
  for (std::size_t c : band.channels) sum += row.env_mean[c];
  *mean = sum / static_cast<double>(band.channels.size());
  return true;
}

std::string intervals_csv_rows(const std::vector<IntervalStats>& rows, const std::vector<Band>& bands) {
  std::string out;
  for (const IntervalStats& s : rows) {
    put_text(out, s.tier);
    out += ',';
    put(out, s.index);
    out += ',';
    put_text(out, s.label);
    out += ',';
    put(out, s.start_s);
    out += ',';
    put(out, s.end_s);
    out += ',';
    put(out, s.point ? 0.0 : s.end_s - s.start_s);
    out += ',';
    put(out, s.records);
    out += ',';
    if (s.records > 0) put(out, static_cast<double>(s.voiced) / static_cast<double>(s.records));
    out += ',';
    if (s.voiced > 0) {
      put(out, s.f0_mean);
      out += ',';
      put(out, s.f0_median);
      out += ',';
      put(out, s.f0_min);
      out += ',';
      put(out, s.f0_max);
    } else {
      // Three separators stand for four empty f0 cells, keeping later columns aligned.
      out += ",,,";
    }
    out += ',';
    if (s.records > 0) put(out, s.periodicity_mean);
    out += ',';
    put(out, s.frames);
    for (const Band& b : bands) {
      out += ',';
      double m = 0;
      if (band_mean(s, b, &m)) put(out, m);
    }
    out += '\n';
  }
  return out;
}

// A row without frames is still written, so row i of the array remains row i of the table.
std::vector<double> intervals_env(const std::vector<IntervalStats>& rows, std::size_t channels) {
  std::vector<double> out;
  out.reserve(rows.size() * channels);
  for (const IntervalStats& s : rows) {
    if (s.frames > 0)
      out.insert(out.end(), s.env_mean.begin(), s.env_mean.end());
    else
      out.insert(out.end(), channels, std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

// Tiers sharing a requested name are all taken. missing must not be null if a name may be
// unmatched; texts are appended to what it already holds.
std::vector<textgrid::Tier> chosen_tiers(const textgrid::TextGrid& grid, const std::vector<std::string>& names,
                                         std::vector<std::string>* missing) {
  std::vector<textgrid::Tier> out;
  for (const textgrid::Tier& t : grid.tiers)
    if (names.empty() || std::find(names.begin(), names.end(), t.name) != names.end()) out.push_back(t);
  for (const std::string& name : names) {
    if (std::any_of(grid.tiers.begin(), grid.tiers.end(), [&](const textgrid::Tier& t) { return t.name == name; }))
      continue;
    std::string have;
    for (const textgrid::Tier& t : grid.tiers) have += (have.empty() ? "" : ", ") + ("\"" + t.name + "\"");
    missing->push_back("no tier \"" + name + "\"" + (have.empty() ? " (it has no tiers)" : " (its tiers: " + have + ")"));
  }
  return out;
}

}  // namespace speechkit
