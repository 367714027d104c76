#include "tools/amview/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

// A step of 1, 2 or 5 times a power of ten that puts ticks at least min_px apart.
double nice_step(double span, double px, double min_px) {
  if (span <= 0 || px <= 0) return 1;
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

std::string hz_label(double hz) {
  if (hz >= 1000) return fmt(hz / 1000.0, hz >= 10000 ? 0 : 1) + "k";
  return fmt(hz, 0);
}

void hatch(Image& img, const Rect& r) {
  for (int y = r.y; y < r.bottom(); ++y)
    for (int x = r.x; x < r.right(); ++x) img.set(x, y, ((x + y) % 6 < 2) ? kHatchDark : kHatchLight);
}

// The frame that sample s (0 or more) belongs to: the frames that start up to and including it,
// less one.
int64_t frame_of_sample(int64_t s, int fr_size_sp) {
  return static_cast<int64_t>(earmodel::frame_count(static_cast<std::size_t>(s) + 1, fr_size_sp)) - 1;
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
  int i = std::min(3, static_cast<int>(pos));
  return mix(stops[i], stops[i + 1], pos - i);
}

void clock_from_rows(ViewSetup* setup) {
  setup->frames = setup->rows->rows();
  setup->samples =
      static_cast<int64_t>(earmodel::frame_start(static_cast<std::size_t>(setup->frames), setup->fr_size_sp));
}

Layout layout(const ViewSetup& setup) {
  Layout lay;
  int w = setup.plot_width;
  if (w <= 0) {
    int64_t n = std::max<int64_t>(1, setup.frames);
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

int64_t row_at_column(const ViewSetup& setup, const Layout& lay, int x) {
  const int64_t rows = setup.rows->rows();
  if (setup.frames <= 0 || rows <= 0 || setup.samples <= 0) return -1;
  int64_t s = static_cast<int64_t>((x + 0.5) * static_cast<double>(setup.samples) / lay.env.w);
  int64_t f = std::clamp<int64_t>(frame_of_sample(s, setup.fr_size_sp), 0, setup.frames - 1);
  if (setup.raw_rows) return f < rows ? f : -1;
  // earmodel writes frame f to row f - 4 and repeats the last frame in the last rows;
  // frames 0 to 3 are held back and lie in no row.
  if (f == setup.frames - 1) return rows - 1;
  if (f >= kHeldBack && f - kHeldBack < rows) return f - kHeldBack;
  return -1;
}

Image render(const ViewSetup& setup, const Layout& lay) {
  Image img(lay.width, lay.height, kWhite);
  const double seconds = static_cast<double>(setup.samples) / earmodel::input_rate;
  bool any_blank = false;

  img.text(lay.env.x, kMargin, setup.title, kTitle, kInk);

  struct PanelInfo {
    const Rect* r;
    int first_bin;
    const char* title;
  };
  const PanelInfo panels[] = {{&lay.env, 0, "Envelope (mean rate)"}, {&lay.syn, kHalf, "Synchrony"}};
  const int label_h = 9 * kText;

  for (const PanelInfo& p : panels) {
    const Rect& r = *p.r;
    img.text(r.x, r.y - label_h - 6, p.title, kText, kInk);
    for (int x = 0; x < r.w; ++x) {
      int64_t row = row_at_column(setup, lay, x);
      if (row < 0) {
        any_blank = true;
        hatch(img, {r.x + x, r.y, 1, r.h});
        continue;
      }
      const int16_t* values = setup.rows->row(row);
      if (values == nullptr) continue;  // the caller finds the source's error
      for (int b = 0; b < kHalf; ++b)
        img.fill({r.x + x, r.y + panel_y_of_bin(setup, b), 1, setup.bin_height},
                 level_colour(values[p.first_bin + b], setup.ramp));
    }
    img.frame(r, kInk);

    // Time axis under every panel.
    double step = nice_step(seconds, r.w, 90);
    int decimals = step >= 1 ? 0 : (step >= 0.1 ? 1 : 2);
    for (int i = 0;; ++i) {
      double t = i * step;
      if (t > seconds * (1 + 1e-9)) break;
      int x = r.x + static_cast<int>(std::lround(t / seconds * r.w));
      if (x > r.right()) break;
      img.fill({x, r.bottom() + 1, 1, kTick}, kInk);
      std::string s = fmt(t, decimals);
      img.text(x - Image::text_width(s, kText) / 2, r.bottom() + kTick + 4, s, kText, kInk);
    }

    // Channel axis: every fifth channel, lowest characteristic frequency at the bottom.
    for (int c : {39, 35, 30, 25, 20, 15, 10, 5, 0}) {
      int y = r.y + panel_y_of_bin(setup, channel_bin(c)) + setup.bin_height / 2;
      img.fill({r.x - 1 - kTick, y, kTick, 1}, kInk);
      std::string s = setup.cf ? hz_label((*setup.cf)[static_cast<size_t>(c)]) : std::to_string(c);
      img.text(r.x - kTick - 6 - Image::text_width(s, kText), y - 7 * kText / 2, s, kText, kInk);
    }
    std::string ylab = setup.cf ? "CF (Hz)" : "channel";
    img.text_up(kMargin, r.y + r.h / 2 + Image::text_width(ylab, kText) / 2, ylab, kText, kInk);

    if (setup.pitch) {
      const PitchContour& pc = *setup.pitch;
      double hz_step = nice_step(pc.top_hz, r.h, 40);
      for (double hz = 0; hz <= pc.top_hz + 1e-9; hz += hz_step) {
        int y = r.bottom() - 1 - static_cast<int>(std::lround(hz / pc.top_hz * (r.h - 1)));
        img.fill({r.right() + 1, y, kTick, 1}, kInk);
        img.text(r.right() + kTick + 5, y - 7 * kText / 2, fmt(hz, 0), kText, kInk);
      }
      std::string plab = "F0 (Hz)";
      img.text_up(r.right() + kTick + 5 + 4 * 6 * kText + 6,
                  r.y + r.h / 2 + Image::text_width(plab, kText) / 2, plab, kText, kInk);
      // The contour, broken wherever a record carries no pitch.
      const Rgb pcol = pitch_colour(setup.ramp);
      const std::vector<PitchPoint>& pts = pc.points;
      auto px = [&](size_t k) { return r.x + pts[k].time_s / seconds * r.w; };
      auto py = [&](size_t k) { return r.bottom() - 1 - pts[k].f0_hz / pc.top_hz * (r.h - 1); };
      auto voiced = [&](size_t k) { return pts[k].f0_hz > 0; };
      for (size_t k = 0; k < pts.size(); ++k) {
        if (!voiced(k)) continue;
        bool next = k + 1 < pts.size() && voiced(k + 1);
        bool prev = k > 0 && voiced(k - 1);
        if (next)
          img.line(px(k), py(k), px(k + 1), py(k + 1), 3, pcol, r);
        else if (!prev)
          img.line(px(k), py(k), px(k), py(k), 3, pcol, r);
      }
    }
  }
  img.text(lay.syn.x + lay.syn.w / 2 - Image::text_width("time (s)", kText) / 2,
           lay.syn.bottom() + kTick + 4 + label_h + 12, "time (s)", kText, kInk);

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
  img.text(bar.x, ly, "0 = run max", kText, kInk);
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
  return img;
}

bool write_view(const ViewSetup& setup, const std::string& path, std::string* err, int* width, int* height) {
  Layout lay = layout(setup);
  Image img = render(setup, lay);
  if (std::string why = setup.rows->error(); !why.empty()) {
    *err = why;
    return false;
  }
  if (!write_png(img, path, err)) return false;
  if (width) *width = img.width();
  if (height) *height = img.height();
  return true;
}

}  // namespace amview
