// What is wrong with a TextGrid's times: against themselves (order, gaps, overlaps) and against
// the recording it annotates.
#include <cmath>

#include "textgrid/textgrid.h"
#include "textgrid/unicode.h"

namespace textgrid {

std::string to_string(const Warning& w) {
  return w.line > 0 ? "line " + std::to_string(w.line) + ": " + w.message : w.message;
}

namespace {

std::string s(double t) { return format_time(t) + " s"; }

constexpr std::size_t kPerTier = 10;

// One tier's warnings, the first kPerTier of them kept, the rest counted.
class TierWarnings {
 public:
  TierWarnings(std::vector<Warning>& out, std::string own) : out_(out), own_(std::move(own)) {}
  // Runs at the end of each pass of check's loop, so the count lands right after its own tier's
  // warnings and before the next tier's. With 14 gaps in a tier, 10 are kept and the count says 4
  // more. out_ is a reference, so the vector must outlive this object.
  ~TierWarnings() {
    if (more_ > 0)
      out_.push_back({0, own_ + ": " + std::to_string(more_) + " more warning" + (more_ > 1 ? "s" : "") +
                             " of this tier not shown"});
  }
  void add(int line, const std::string& message) {
    if (kept_ == kPerTier) {
      ++more_;
      return;
    }
    ++kept_;
    out_.push_back({line, message});
  }
  const std::string& own() const { return own_; }

 private:
  std::vector<Warning>& out_;
  std::string own_;
  std::size_t kept_ = 0, more_ = 0;
};

struct Recording {
  std::optional<double> duration;
  double tolerance;
  bool before(double t) const { return duration && t < -tolerance; }
  bool after(double t) const { return duration && t > *duration + tolerance; }
  // Dereferences duration, so it may be called only once after has returned true.
  std::string end() const { return "the end of the recording (" + s(*duration) + ")"; }
};

// Neighbours and tier bounds are compared exactly; only the recording gets a tolerance. An
// interval is held against the one just before it, not against the furthest end so far, and one
// interval can draw several warnings.
void check_intervals(const Tier& tier, const Recording& rec, TierWarnings& w) {
  const std::string& own = w.own();
  for (std::size_t k = 0; k < tier.intervals.size(); ++k) {
    const Interval& in = tier.intervals[k];
    const std::string which = "interval " + std::to_string(k + 1) + " of " + own;
    if (in.xmax < in.xmin)
      w.add(in.line, which + " goes backwards: it ends at " + s(in.xmax) + ", before it starts at " + s(in.xmin));
    else if (in.xmax == in.xmin)
      w.add(in.line, which + " has no length: it starts and ends at " + s(in.xmin));
    if (k == 0 && in.xmin != tier.xmin)
      w.add(in.line, which + " starts at " + s(in.xmin) + ", not where its tier starts (" + s(tier.xmin) + ")");
    if (k > 0) {
      // k counts from 0, so the number of the interval before is k itself: at k = 1 the message
      // speaks of interval 2 and interval 1.
      const double before = tier.intervals[k - 1].xmax;
      if (in.xmin < before)
        w.add(in.line, which + " starts at " + s(in.xmin) + ", before interval " + std::to_string(k) +
                           " ends (" + s(before) + "): they overlap");
      else if (in.xmin > before)
        w.add(in.line, which + " starts at " + s(in.xmin) + ", after interval " + std::to_string(k) +
                           " ends (" + s(before) + "): a gap between them");
    }
    if (k + 1 == tier.intervals.size() && in.xmax != tier.xmax)
      w.add(in.line, which + " ends at " + s(in.xmax) + ", not where its tier ends (" + s(tier.xmax) + ")");
    // Times the tier's own bounds share were said with the tier's or the TextGrid's.
    if (rec.before(in.xmin) && in.xmin != tier.xmin)
      w.add(in.line, which + " starts at " + s(in.xmin) + ", before the recording");
    if (rec.after(in.xmax) && in.xmax != tier.xmax)
      w.add(in.line, which + " ends at " + s(in.xmax) + ", after " + rec.end());
  }
}

void check_points(const Tier& tier, const Recording& rec, TierWarnings& w) {
  const std::string& own = w.own();
  for (std::size_t k = 0; k < tier.points.size(); ++k) {
    const Point& pt = tier.points[k];
    const std::string which = "point " + std::to_string(k + 1) + " of " + own;
    if (k > 0) {
      const double before = tier.points[k - 1].time;
      if (pt.time < before)
        w.add(pt.line, which + " at " + s(pt.time) + " comes before point " + std::to_string(k) + " (" +
                           s(before) + "): the points go backwards");
      else if (pt.time == before)
        w.add(pt.line, which + " is at the same time as point " + std::to_string(k) + " (" + s(pt.time) + ")");
    }
    // Both tier bounds count as inside. A point past the tier and the recording is reported by
    // this test and again below. Unlike an interval's end, a point's time is held against the
    // recording even where it equals the tier's bound.
    if (pt.time < tier.xmin || pt.time > tier.xmax)
      w.add(pt.line, which + " at " + s(pt.time) + " lies outside its tier (" + s(tier.xmin) + " to " +
                         s(tier.xmax) + ")");
    if (rec.before(pt.time)) w.add(pt.line, which + " at " + s(pt.time) + " lies before the recording");
    if (rec.after(pt.time)) w.add(pt.line, which + " at " + s(pt.time) + " lies after " + rec.end());
  }
}

}  // namespace

// The TextGrid's own bounds are checked first, then the tiers in order, so a bound shared further
// down can be left to the warning given at the higher level.
std::vector<Warning> check(const TextGrid& grid, std::optional<double> duration_s, double tolerance_s) {
  std::vector<Warning> out;
  const Recording rec{duration_s, tolerance_s};
  if (grid.xmax < grid.xmin)
    out.push_back({grid.line, "the TextGrid goes backwards: it ends at " + s(grid.xmax) + ", before it starts at " +
                                  s(grid.xmin)});
  if (rec.before(grid.xmin)) out.push_back({grid.line, "the TextGrid starts at " + s(grid.xmin) + ", before the recording"});
  if (rec.after(grid.xmax))
    out.push_back({grid.line, "the TextGrid ends at " + s(grid.xmax) + ", after " + rec.end()});
  for (std::size_t i = 0; i < grid.tiers.size(); ++i) {
    const Tier& tier = grid.tiers[i];
    TierWarnings w(out, "tier " + std::to_string(i + 1) + " (\"" + shortened(tier.name) + "\")");
    if (tier.xmax < tier.xmin)
      w.add(tier.line, w.own() + " goes backwards: it ends at " + s(tier.xmax) + ", before it starts at " + s(tier.xmin));
    if (tier.xmin < grid.xmin || tier.xmax > grid.xmax)
      w.add(tier.line, w.own() + " runs from " + s(tier.xmin) + " to " + s(tier.xmax) + ", beyond the TextGrid (" +
                           s(grid.xmin) + " to " + s(grid.xmax) + ")");
    if (rec.before(tier.xmin) && tier.xmin != grid.xmin)
      w.add(tier.line, w.own() + " starts at " + s(tier.xmin) + ", before the recording");
    if (rec.after(tier.xmax) && tier.xmax != grid.xmax)
      w.add(tier.line, w.own() + " ends at " + s(tier.xmax) + ", after " + rec.end());
    // check_intervals has nothing to loop over in an empty tier, so this has to be said here. A
    // point tier without points draws no warning.
    if (tier.kind == TierKind::interval && tier.intervals.empty())
      w.add(tier.line, w.own() + " has no intervals");
    if (tier.kind == TierKind::interval)
      check_intervals(tier, rec, w);
    else
      check_points(tier, rec, w);
  }
  return out;
}

}  // namespace textgrid
