#include "tools/amview/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <utility>

#include "earmodel/api.h"

namespace amview {
namespace {

constexpr int kText = 2;  // scale of labels and panel titles
constexpr int kTitle = 3;
constexpr int kTick = 6;
constexpr int kMargin = 16;
constexpr int kLeft = kMargin + 9 * kText + 10 + 5 * 6 * kText + 10;
constexpr int kTop = kMargin + 7 * kTitle + 20 + 9 * kText + 8;
constexpr int kPanelGap = kTick + 9 * kText + 16 + 9 * kText + 8;
constexpr int kBottom = kTick + 9 * kText + 12 + 9 * kText + kMargin;
constexpr int kPitchAxis = kTick + 4 * 6 * kText + 10 + 9 * kText + 12;
constexpr int kLegendBar = 20;
constexpr int kLegendColumn = 24 + kLegendBar + 8 + 11 * 6 * kText;
constexpr int kLevels = kHighestLevel - kLowestLevel + 1;

const Rgb kWhite{255, 255, 255};
const Rgb kInk{0, 0, 0};
const Rgb kHatchLight{232, 232, 240};
const Rgb kHatchDark{196, 196, 212};

Rgb mix(Rgb a, Rgb b, double t) {
  auto m = [t](uint8_t x, uint8_t y) {
    return static_cast<uint8_t>(std::lround(x + (static_cast<double>(y) - x) * t));
  };
  return {m(a.r, b.r), m(a.g, b.g), m(a.b, b.b)};
}

Rgb pitch_colour(Ramp ramp) { return ramp == Ramp::Grey ? Rgb{220, 20, 20} : Rgb{0, 225, 255}; }
// The whole range of a column's records, quieter than the middle half drawn over it.
Rgb pitch_range_colour(Ramp ramp) { return ramp == Ramp::Grey ? Rgb{235, 150, 150} : Rgb{0, 120, 150}; }

// A step of 1, 2 or 5 times a power of ten that puts ticks at least min_px apart.
double nice_step(double span, double px, double min_px) {
  if (span <= 0 || px <= 0) return 1;
  // raw is the smallest step that keeps the distance. For 3 s over 1000 pixels with ticks 90 apart
  // it is 0.27, p is 0.1 and 0.5 is the first candidate large enough, so ticks fall about 167
  // pixels apart.
  double raw = span * min_px / px;
  double p = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (m * p >= raw) return m * p;
  return 10 * p;
}

std::string fmt(double v, int decimals) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

void hatch_pixel_row(uint8_t* row, int x0, int x1, int y, uint8_t dark, uint8_t light) {
  for (int x = x0; x < x1; ++x) row[x] = ((x + y) % 6 < 2) ? dark : light;
}

void hatch(Image& img, const Rect& r) {
  const uint8_t dark = img.index_of(kHatchDark), light = img.index_of(kHatchLight);
  for (int y = r.y; y < r.bottom(); ++y) hatch_pixel_row(img.row(y), r.x, r.right(), y, dark, light);
}

// The frame that sample s (0 or more) belongs to: the frames that start up to and including it,
// less one.
int64_t frame_of_sample(int64_t s, int fr_size_sp) {
  return static_cast<int64_t>(earmodel::frame_count(static_cast<std::size_t>(s) + 1, fr_size_sp)) - 1;
}

// The frames that start before sample s.
int64_t frames_before(int64_t s, int fr_size_sp) {
  return static_cast<int64_t>(earmodel::frame_count(static_cast<std::size_t>(s), fr_size_sp));
}

// What each plot column shows of both panels: the level of each of the 128 bins, or nothing
// (no row holds its frames). Kept from one picture to the next on the same thread.
struct Columns {
  std::vector<int8_t> levels;  // columns x 128
  std::vector<char> none;      // columns
  std::vector<double> strongest;  // columns x 80: the frames' largest value of each channel
};

// The levels of one half (40 channels, channel 0 first) spread onto its 64 bins as earmodel's
// image spreads them: channel 39 - j on bin 63 j / 39, the bins between two such anchors on
// the straight line between their driven values.
void spread(const double* values, const PanelLevels& lv, int8_t* bins) {
  double d[kHalf];
  int kp = 0;
  for (int j = 0; j < kChannels; ++j) {
    const int c = kChannels - 1 - j;
    const int k = (63 * j) / 39;
    d[k] = lv.driven(c, values[c]);
    for (int m = kp + 1; m < k; ++m) d[m] = d[kp] + ((d[k] - d[kp]) * (m - kp)) / (k - kp);
    kp = k;
  }
  for (int b = 0; b < kHalf; ++b) bins[b] = static_cast<int8_t>(lv.level_of_driven(d[b]));
}

// The levels from the frames: every frame is read once, in order, for the file's largest
// value of each channel and for the columns that span it.
bool levels_from_frames(const ViewSetup& setup, const Layout& lay, Columns& cols) {
  FrameSource& src = *setup.frame_data;
  const int w = lay.env.w;
  const int64_t frames = std::min(src.frames(), setup.frames);
  cols.strongest.assign(static_cast<size_t>(w) * 2 * kChannels, -HUGE_VAL);
  double channel_max[2][kChannels];
  std::fill(&channel_max[0][0], &channel_max[0][0] + 2 * kChannels, -HUGE_VAL);
  std::vector<Span> spans(static_cast<size_t>(w));
  for (int x = 0; x < w; ++x) spans[static_cast<size_t>(x)] = frames_at_column(setup, lay, x);
  int x0 = 0;
  for (int64_t f = 0; f < frames; ++f) {
    const double* env = nullptr;
    const double* syn = nullptr;
    if (!src.frame(f, &env, &syn)) return false;
    for (int c = 0; c < kChannels; ++c) {
      channel_max[0][c] = std::max(channel_max[0][c], env[c]);
      channel_max[1][c] = std::max(channel_max[1][c], syn[c]);
    }
    while (x0 < w && spans[static_cast<size_t>(x0)].last <= f) ++x0;
    for (int x = x0; x < w && spans[static_cast<size_t>(x)].first <= f; ++x) {
      double* m = &cols.strongest[static_cast<size_t>(x) * 2 * kChannels];
      for (int c = 0; c < kChannels; ++c) {
        m[c] = std::max(m[c], env[c]);
        m[kChannels + c] = std::max(m[kChannels + c], syn[c]);
      }
    }
  }
  const ModelScale& ms = setup.scale ? *setup.scale : model_scale(earmodel::shipped_coefficients());
  const PanelLevels env_lv(ms.rest_env, ms.full_env, setup.levels, channel_max[0]);
  const PanelLevels syn_lv(ms.rest_syn, ms.full_syn, setup.levels, channel_max[1]);
  for (int x = 0; x < w; ++x) {
    const double* m = &cols.strongest[static_cast<size_t>(x) * 2 * kChannels];
    int8_t* bins = &cols.levels[static_cast<size_t>(x) * kRowValues];
    spread(m, env_lv, bins);
    spread(m + kChannels, syn_lv, bins + kHalf);
  }
  return true;
}

// The levels from envsyn.am's rows, as earmodel scaled them: per column the strongest row.
bool levels_from_rows(const ViewSetup& setup, const Layout& lay, Columns& cols) {
  const int w = lay.env.w;
  for (int x = 0; x < w; ++x) {
    const RowSpan rows = rows_at_column(setup, lay, x);
    if (rows.empty()) {
      cols.none[static_cast<size_t>(x)] = 1;
      continue;
    }
    int16_t m[kRowValues];
    std::fill(m, m + kRowValues, INT16_MIN);
    auto take = [&](int64_t r) {
      const int16_t* values = setup.rows->row(r);
      if (values == nullptr) return false;  // the caller finds the source's error
      for (int b = 0; b < kRowValues; ++b) m[b] = std::max(m[b], values[b]);
      return true;
    };
    for (int64_t r = rows.rows.first; r < rows.rows.last; ++r)
      if (!take(r)) return false;
    if (rows.last_row && !take(setup.rows->rows() - 1)) return false;
    int8_t* bins = &cols.levels[static_cast<size_t>(x) * kRowValues];
    for (int b = 0; b < kRowValues; ++b)
      bins[b] = static_cast<int8_t>(std::clamp<int>(m[b], kLowestLevel, kHighestLevel));
  }
  return true;
}

// Fills one panel from its columns' levels: each bin's row of pixels is made once and copied
// to the bin's other rows.
void fill_panel(Image& img, const ViewSetup& setup, const Rect& r, const Columns& cols, int first_bin,
                const uint8_t* colour_of_level) {
  const uint8_t dark = img.index_of(kHatchDark), light = img.index_of(kHatchLight);
  for (int b = 0; b < kHalf; ++b) {
    const int y0 = r.y + panel_y_of_bin(setup, b);
    uint8_t* first = img.row(y0) + r.x;
    for (int x = 0; x < r.w; ++x)
      first[x] = colour_of_level[cols.levels[static_cast<size_t>(x) * kRowValues + first_bin + b] - kLowestLevel];
    for (int y = y0 + 1; y < y0 + setup.bin_height; ++y) std::memcpy(img.row(y) + r.x, first, static_cast<size_t>(r.w));
  }
  for (int x = 0; x < r.w; ++x) {
    if (!cols.none[static_cast<size_t>(x)]) continue;
    for (int y = r.y; y < r.bottom(); ++y) hatch_pixel_row(img.row(y), r.x + x, r.x + x + 1, y, dark, light);
  }
}

std::string clock_label(double t, bool hours) {
  const long s = std::lround(t);
  char buf[32];
  if (hours)
    std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
  return buf;
}

// The legend's words for the top and bottom of the scale.
std::pair<const char*, const char*> legend_words(const ViewSetup& setup) {
  if (!setup.frame_data) return {"0 = run max", nullptr};
  return {setup.levels == Levels::Absolute ? "0 = full scale" : "0 = file max", "-80 = at rest"};
}

}  // namespace

Rgb level_colour(int v, Ramp ramp) {
  double t = (std::clamp(v, -80, 0) + 80) / 80.0;  // 0 at the bottom of the scale
  if (ramp == Ramp::Grey) {
    auto g = static_cast<uint8_t>(std::lround(255.0 * (1.0 - t)));
    return {g, g, g};
  }
  static const Rgb stops[] = {{0, 0, 0}, {30, 20, 110}, {190, 40, 90}, {245, 140, 40}, {255, 245, 180}};
  double pos = t * 4.0;
  // Level 0 gives pos 4; the cap at 3 keeps stops[i + 1] inside the array. Level -30 gives t 0.625
  // and pos 2.5, halfway between the third and fourth colours.
  int i = std::min(3, static_cast<int>(pos));
  return mix(stops[i], stops[i + 1], pos - i);
}

std::string hz_label(double hz) {
  if (hz >= 1000) return fmt(hz / 1000.0, hz >= 10000 ? 0 : 1) + "k";
  return fmt(hz, 0);
}

std::vector<std::string> channel_labels(const std::optional<std::vector<double>>& cf) {
  std::vector<std::string> labels(kChannels);
  for (int c : {0, 5, 10, 15, 20, 25, 30, 35, 39})
    labels[static_cast<size_t>(c)] = cf ? hz_label((*cf)[static_cast<size_t>(c)]) : std::to_string(c);
  return labels;
}

std::vector<Tick> time_ticks(double seconds, int px, int min_px) {
  std::vector<Tick> ticks;
  if (!(seconds > 0) || px <= 0) return ticks;
  double step;
  int decimals = 0;
  const bool clock = seconds >= 120, hours = seconds >= 3600;
  if (clock) {
    // Steps a clock reads: seconds, then minutes, then hours.
    static const double steps[] = {10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200};
    const double raw = seconds * min_px / px;
    step = steps[std::size(steps) - 1];
    for (double s : steps)
      if (s >= raw) {
        step = s;
        break;
      }
    while (step < raw) step *= 2;
  } else {
    step = nice_step(seconds, px, min_px);
    decimals = step >= 1 ? 0 : (step >= 0.1 ? 1 : 2);
  }
  for (int i = 0;; ++i) {
    const double t = i * step;
    if (t > seconds * (1 + 1e-9)) break;
    ticks.push_back({t, clock ? clock_label(t, hours) : fmt(t, decimals)});
  }
  return ticks;
}

std::string time_axis_title(double seconds) {
  return seconds >= 3600 ? "time (h:min:s)" : seconds >= 120 ? "time (min:s)" : "time (s)";
}

bool summarise_pitch(PitchSource& source, PitchSummary* summary) {
  PitchSummary s;
  if (!source.rewind()) return false;
  PitchPoint p;
  while (source.next(&p)) {
    if (s.n == 0) s.first_s = p.time_s;
    s.last_s = p.time_s;
    ++s.n;
    if (p.f0_hz > 0 && std::isfinite(p.f0_hz))
      s.highest_hz = std::max(s.highest_hz, std::min(p.f0_hz, 32767.0));
  }
  if (!source.error().empty()) return false;
  *summary = s;
  return true;
}

bool pitch_as_columns(const PitchSummary& s, double seconds, int columns) {
  if (s.n < 2 || !(seconds > 0) || columns <= 0) return false;
  const double step = (s.last_s - s.first_s) / static_cast<double>(s.n - 1);
  return step > 0 && columns * step / seconds < 0.5;
}

bool pitch_as_columns(std::span<const PitchPoint> points, double seconds, int columns) {
  PitchSummary s;
  s.n = static_cast<int64_t>(points.size());
  if (!points.empty()) s = {s.n, points.front().time_s, points.back().time_s, 0};
  return pitch_as_columns(s, seconds, columns);
}

PitchColumnBuilder::PitchColumnBuilder(double seconds, int columns)
    : seconds_(seconds), columns_(columns), out_(static_cast<size_t>(std::max(columns, 0))) {}

void PitchColumnBuilder::flush() {
  if (col_ < 0 || v_.empty()) return;
  std::sort(v_.begin(), v_.end());
  const size_t n = v_.size();
  out_[static_cast<size_t>(col_)] = {static_cast<int>(n), v_.front(), v_[(n - 1) / 4],
                                     v_[(3 * (n - 1) + 3) / 4], v_.back()};
  v_.clear();
}

void PitchColumnBuilder::add(const PitchPoint& p) {
  if (!(seconds_ > 0) || columns_ <= 0) return;
  if (!(p.f0_hz > 0) || !std::isfinite(p.f0_hz) || !std::isfinite(p.time_s)) return;
  const double xf = std::floor(p.time_s / seconds_ * columns_);
  if (xf < 0 || xf >= columns_) return;
  const int x = static_cast<int>(xf);
  if (x != col_) {
    flush();
    col_ = x;
  }
  v_.push_back(p.f0_hz);
}

std::vector<PitchColumn> PitchColumnBuilder::finish() {
  flush();
  return std::move(out_);
}

std::vector<PitchColumn> pitch_columns(std::span<const PitchPoint> points, double seconds, int columns) {
  PitchColumnBuilder b(seconds, columns);
  for (const PitchPoint& p : points) b.add(p);
  return b.finish();
}

void clock_from_rows(ViewSetup* setup) {
  setup->frames = setup->frame_data ? setup->frame_data->frames() : setup->rows->rows();
  setup->samples =
      static_cast<int64_t>(earmodel::frame_start(static_cast<std::size_t>(setup->frames), setup->fr_size_sp));
}

Layout layout(const ViewSetup& setup) {
  Layout lay;
  int w = setup.plot_width;
  if (w <= 0) {
    int64_t n = std::max<int64_t>(1, setup.frames);
    // Each frame gets a whole number of pixels, enough for at least 1000 in all: 300 frames get 4
    // each, so 1200. Above 2400 frames the cap below wins and some frames get no column.
    int64_t per_frame = std::max<int64_t>(1, (1000 + n - 1) / n);
    w = static_cast<int>(std::min<int64_t>(n * per_frame, 2400));
  }
  const int h = kHalf * setup.bin_height;
  lay.env = {kLeft, kTop, w, h};
  lay.syn = {kLeft, kTop + h + kPanelGap, w, h};
  int right = lay.env.right() + (setup.pitch ? kPitchAxis : kMargin);
  lay.legend = {right + 24, lay.env.y, kLegendBar, h};
  lay.width = right + kLegendColumn + kMargin;
  lay.height = lay.syn.bottom() + kBottom;
  return lay;
}

Span frames_at_column(const ViewSetup& setup, const Layout& lay, int x) {
  if (setup.frames <= 0 || setup.samples <= 0 || lay.env.w <= 0) return {};
  const double per_column = static_cast<double>(setup.samples) / lay.env.w;
  if (per_column < setup.fr_size_sp) {
    // A frame spans several columns: each shows the frame its centre falls in.
    const int64_t s = static_cast<int64_t>((x + 0.5) * per_column);
    const int64_t f = std::clamp<int64_t>(frame_of_sample(s, setup.fr_size_sp), 0, setup.frames - 1);
    return {f, f + 1};
  }
  // A column spans a frame or more: each frame's start lies in exactly one column.
  const int64_t s0 = static_cast<int64_t>(x * per_column);
  const int64_t s1 = x + 1 >= lay.env.w ? setup.samples : static_cast<int64_t>((x + 1) * per_column);
  const int64_t first = std::min(frames_before(s0, setup.fr_size_sp), setup.frames);
  const int64_t last = x + 1 >= lay.env.w ? setup.frames : std::min(frames_before(s1, setup.fr_size_sp), setup.frames);
  return {first, last};
}

RowSpan rows_at_column(const ViewSetup& setup, const Layout& lay, int x) {
  const Span f = frames_at_column(setup, lay, x);
  const int64_t rows = setup.rows ? setup.rows->rows() : 0;
  RowSpan r;
  if (f.empty() || rows <= 0) return r;
  if (setup.raw_rows) {
    r.rows = {f.first, std::min(f.last, rows)};
  } else {
    // earmodel writes frame f to row f - 4 and repeats the last frame in the last rows;
    // frames 0 to 3 are held back and lie in no row.
    r.last_row = f.last >= setup.frames;
    const int64_t last = r.last_row ? setup.frames - 1 : f.last;
    r.rows = {std::max<int64_t>(f.first, kHeldBack) - kHeldBack,
              std::min(std::max<int64_t>(last, kHeldBack) - kHeldBack, rows)};
  }
  if (r.rows.empty()) r.rows = {};
  return r;
}

namespace {

// How the contour lies: read once before it is drawn.
struct PitchPlan {
  PitchSummary summary;
  int top_hz = 500;
  bool as_columns = false;
  std::vector<PitchColumn> columns;  // as_columns: per plot column, the same for both panels
};

// Reads the contour for its plan: once for how it lies, and once more for its columns when the
// records crowd them. False when the records could not be read (the source says why).
bool plan_pitch(const ViewSetup& setup, const Layout& lay, double seconds, PitchPlan* plan) {
  const PitchContour& pc = *setup.pitch;
  MemoryPitch held(pc.points);
  PitchSource& src = pc.source ? *pc.source : held;
  if (!summarise_pitch(src, &plan->summary)) return false;
  plan->top_hz = pc.top_hz > 0 ? pc.top_hz : pitch_axis_top(plan->summary, pc.f0_max);
  plan->as_columns = pitch_as_columns(plan->summary, seconds, lay.env.w);
  if (!plan->as_columns) return true;
  if (!src.rewind()) return false;
  PitchColumnBuilder builder(seconds, lay.env.w);
  PitchPoint p;
  while (src.next(&p)) builder.add(p);
  plan->columns = builder.finish();
  return src.error().empty();
}

// The pitch contour over one panel: a line through the records, broken wherever a record
// carries no pitch; or, where records crowd the columns, each column's range and middle half.
// A line reads the records again, in order. False when they could not be read.
bool draw_pitch(Image& img, const ViewSetup& setup, const PitchPlan& plan, const Rect& r, double seconds) {
  const PitchContour& pc = *setup.pitch;
  const Rgb pcol = pitch_colour(setup.ramp);
  auto y_of = [&](double hz) { return r.bottom() - 1 - hz / plan.top_hz * (r.h - 1); };
  if (plan.as_columns) {
    const std::vector<PitchColumn>& columns = plan.columns;
    const Rgb faint = pitch_range_colour(setup.ramp);
    // Pixel rows y0 .. y1 (rounded) of column x, inside the panel.
    auto run = [&](int x, double y0, double y1, Rgb c) {
      const long top = std::max<long>(std::lround(y0), r.y), bottom = std::min<long>(std::lround(y1), r.bottom() - 1);
      if (top <= bottom) img.fill({r.x + x, static_cast<int>(top), 1, static_cast<int>(bottom - top + 1)}, c);
    };
    for (int x = 0; x < r.w; ++x) {
      const PitchColumn& c = columns[static_cast<size_t>(x)];
      if (c.n == 0) continue;
      run(x, y_of(c.hi), y_of(c.lo), faint);
      // The middle half at least three pixels tall, so that a steady voice shows as a line.
      const double top = y_of(c.q3), bottom = y_of(c.q1), mid = (top + bottom) / 2;
      run(x, std::min(top, mid - 1), std::max(bottom, mid + 1), pcol);
    }
    return true;
  }
  MemoryPitch held(pc.points);
  PitchSource& src = pc.source ? *pc.source : held;
  if (!src.rewind()) return false;
  auto px = [&](const PitchPoint& q) { return r.x + q.time_s / seconds * r.w; };
  auto py = [&](const PitchPoint& q) { return y_of(q.f0_hz); };
  auto voiced = [](const PitchPoint& q) { return q.f0_hz > 0; };
  // Each point is drawn knowing its neighbours: the one before and the one after.
  PitchPoint cur, nxt;
  bool have = src.next(&cur), prev = false;
  while (have) {
    const bool more = src.next(&nxt);
    if (voiced(cur)) {
      const bool next = more && voiced(nxt);
      if (next)
        img.line(px(cur), py(cur), px(nxt), py(nxt), 3, pcol, r);
      else if (!prev)
        img.line(px(cur), py(cur), px(cur), py(cur), 3, pcol, r);
    }
    prev = voiced(cur);
    cur = nxt;
    have = more;
  }
  return src.error().empty();
}

// Draws the picture into img; false when a row or frame could not be read (the source says
// why), and img then holds what could be drawn.
bool draw(Image& img, const ViewSetup& setup, const Layout& lay) {
  thread_local Columns cols;
  const size_t w = static_cast<size_t>(lay.env.w);
  cols.levels.assign(w * kRowValues, static_cast<int8_t>(kLowestLevel));
  cols.none.assign(w, 0);
  const bool read = setup.frame_data ? levels_from_frames(setup, lay, cols) : levels_from_rows(setup, lay, cols);
  const bool any_blank = std::find(cols.none.begin(), cols.none.end(), 1) != cols.none.end();

  img.reset(lay.width, lay.height, kWhite);
  uint8_t colour_of_level[kLevels];
  for (int v = kLowestLevel; v <= kHighestLevel; ++v)
    colour_of_level[v - kLowestLevel] = img.index_of(level_colour(v, setup.ramp));

  const double seconds = static_cast<double>(setup.samples) / earmodel::input_rate;
  img.text(lay.env.x, kMargin, setup.title, kTitle, kInk);

  struct PanelInfo {
    const Rect* r;
    int first_bin;
    const char* title;
  };
  PitchPlan plan;
  bool pitch_read = !setup.pitch || plan_pitch(setup, lay, seconds, &plan);
  const PanelInfo panels[] = {{&lay.env, 0, "Envelope (mean rate)"}, {&lay.syn, kHalf, "Synchrony"}};
  const int label_h = 9 * kText;
  const std::vector<std::string> labels = channel_labels(setup.cf);
  const std::vector<Tick> ticks = time_ticks(seconds, lay.env.w, 90);

  for (const PanelInfo& p : panels) {
    const Rect& r = *p.r;
    img.text(r.x, r.y - label_h - 6, p.title, kText, kInk);
    fill_panel(img, setup, r, cols, p.first_bin, colour_of_level);
    img.frame(r, kInk);

    // Time axis under every panel.
    for (const Tick& t : ticks) {
      int x = r.x + static_cast<int>(std::lround(t.t / seconds * r.w));
      if (x > r.right()) break;
      img.fill({x, r.bottom() + 1, 1, kTick}, kInk);
      img.text(x - Image::text_width(t.label, kText) / 2, r.bottom() + kTick + 4, t.label, kText, kInk);
    }

    // Channel axis: every fifth channel, lowest characteristic frequency at the bottom.
    for (int c = kChannels - 1; c >= 0; --c) {
      const std::string& s = labels[static_cast<size_t>(c)];
      if (s.empty()) continue;
      int y = r.y + panel_y_of_bin(setup, channel_bin(c)) + setup.bin_height / 2;
      img.fill({r.x - 1 - kTick, y, kTick, 1}, kInk);
      img.text(r.x - kTick - 6 - Image::text_width(s, kText), y - 7 * kText / 2, s, kText, kInk);
    }
    std::string ylab = setup.cf ? "CF (Hz)" : "channel";
    img.text_up(kMargin, r.y + r.h / 2 + Image::text_width(ylab, kText) / 2, ylab, kText, kInk);

    if (setup.pitch && pitch_read) {
      const int top_hz = plan.top_hz;
      double hz_step = nice_step(top_hz, r.h, 40);
      for (double hz = 0; hz <= top_hz + 1e-9; hz += hz_step) {
        int y = r.bottom() - 1 - static_cast<int>(std::lround(hz / top_hz * (r.h - 1)));
        img.fill({r.right() + 1, y, kTick, 1}, kInk);
        img.text(r.right() + kTick + 5, y - 7 * kText / 2, fmt(hz, 0), kText, kInk);
      }
      std::string plab = "F0 (Hz)";
      img.text_up(r.right() + kTick + 5 + 4 * 6 * kText + 6,
                  r.y + r.h / 2 + Image::text_width(plab, kText) / 2, plab, kText, kInk);
      if (!draw_pitch(img, setup, plan, r, seconds)) pitch_read = false;
    }
  }
  const std::string taxis = time_axis_title(seconds);
  img.text(lay.syn.x + lay.syn.w / 2 - Image::text_width(taxis, kText) / 2,
           lay.syn.bottom() + kTick + 4 + label_h + 12, taxis, kText, kInk);

  // Legend: the ramp with its scale, then what the other marks mean.
  const Rect& bar = lay.legend;
  img.text(bar.x, bar.y - label_h - 6, "level", kText, kInk);
  for (int y = 0; y < bar.h; ++y) {
    int v = -static_cast<int>(std::lround(80.0 * y / std::max(1, bar.h - 1)));
    img.fill({bar.x, bar.y + y, bar.w, 1}, level_colour(v, setup.ramp));
  }
  img.frame(bar, kInk);
  for (int v = 0; v >= -80; v -= 20) {
    int y = bar.y + static_cast<int>(std::lround(-v / 80.0 * (bar.h - 1)));
    img.fill({bar.right() + 1, y, kTick, 1}, kInk);
    img.text(bar.right() + kTick + 4, y - 7 * kText / 2, std::to_string(v), kText, kInk);
  }
  int ly = bar.bottom() + 12;
  const auto [top_words, bottom_words] = legend_words(setup);
  img.text(bar.x, ly, top_words, kText, kInk);
  if (bottom_words) img.text(bar.x, ly + label_h + 4, bottom_words, kText, kInk);
  ly = lay.syn.y;
  if (setup.pitch) {
    img.line(bar.x, ly + 7, bar.x + 24, ly + 7, 3, pitch_colour(setup.ramp), {0, 0, lay.width, lay.height});
    img.text(bar.x + 32, ly, "F0", kText, kInk);
    ly += 30;
  }
  if (any_blank) {
    hatch(img, {bar.x, ly, 24, 14});
    img.frame({bar.x, ly, 24, 14}, kInk);
    img.text(bar.x + 32, ly, "no frame", kText, kInk);
  }
  return read && pitch_read;
}

}  // namespace

Image render(const ViewSetup& setup, const Layout& lay) {
  Image img;
  draw(img, setup, lay);
  return img;
}

bool write_view(const ViewSetup& setup, const std::string& path, std::string* err, int* width, int* height) {
  // One picture's memory, kept for the next picture drawn on this thread (a worker's next file).
  thread_local Image img;
  Layout lay = layout(setup);
  const bool read = draw(img, setup, lay);
  std::string why = setup.frame_data ? setup.frame_data->error() : setup.rows->error();
  if (why.empty() && setup.pitch && setup.pitch->source) why = setup.pitch->source->error();
  if (!read || !why.empty()) {
    *err = why.empty() ? "the picture's data could not be read" : why;
    return false;
  }
  if (!write_png(img, path, err)) return false;
  if (width) *width = img.width();
  if (height) *height = img.height();
  return true;
}

}  // namespace amview
