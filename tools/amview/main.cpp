// amview: draws earmodel's envsyn.am (and pitchtrack's pitch contour) as a PNG picture.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "tools/amview/files.h"
#include "tools/amview/picture.h"
#include "tools/amview/raster.h"
#include "tools/amview/view.h"
#include "tools/common/runfiles.h"

namespace {

const char kUsage[] =
    "usage: amview [options] ENVSYN_FILE\n"
    "  -o, --output FILE     picture to write (default: ENVSYN_FILE with .png)\n"
    "  --par FILE            earmodel's am.par, for the time axis (default: am.par beside\n"
    "                        ENVSYN_FILE, when there is one)\n"
    "  --frame-ms MS         frame length, when there is no am.par\n"
    "  --coeff FILE          coeff.dat, to label channels with their characteristic\n"
    "                        frequency (default: coeff.dat beside ENVSYN_FILE, if any)\n"
    "  --pitch FILE          pitchtrack's binary pitch file (.pit) to draw as a contour\n"
    "  --pitch-par FILE      pitchtrack's parameter file, for the pitch frame step\n"
    "                        (default: amdf.ini beside the pitch file, if any)\n"
    "  --pitch-step-ms MS    pitch frame step, when there is no parameter file\n"
    "  --pitch-lag N         records a pitch value trails its frame by (default 2)\n"
    "  --pitch-max HZ        top of the pitch axis\n"
    "  --colour heat|grey    level ramp (default heat: bright is strong; grey: dark is strong)\n"
    "  --width PX            width of the time axis in pixels\n"
    "  --bin-height PX       height of one of the 64 bins of a panel (default 5)\n"
    "  --raw-rows            draw file row r at frame r (do not put back the 4 held-back frames)\n"
    "  --title TEXT          title over the picture\n";

int fail(const std::string& msg) {
  std::fprintf(stderr, "amview: %s\n", msg.c_str());
  return 1;
}

bool parse_double(const char* s, double* out) {
  char* end = nullptr;
  double v = std::strtod(s, &end);
  if (end == s || *end != 0 || !std::isfinite(v)) return false;
  *out = v;
  return true;
}

bool parse_int(const char* s, long lo, long hi, long* out) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (end == s || *end != 0 || v < lo || v > hi) return false;
  *out = v;
  return true;
}

bool exists(const std::string& p) { return amtools::file_size(p) >= 0; }

std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output, par, coeff, pitch, pitch_par, title;
  double frame_ms = 0, pitch_step_ms = 0, pitch_max = 0;
  long pitch_lag = 2, width = 0, bin_height = 5;
  amview::Ramp ramp = amview::Ramp::Heat;
  bool raw_rows = false;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char** v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    const char* v = nullptr;
    if (a == "-h" || a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--raw-rows") {
      raw_rows = true;
    } else if (a == "-o" || a == "--output" || a == "--par" || a == "--coeff" || a == "--pitch" ||
               a == "--pitch-par" || a == "--title" || a == "--frame-ms" ||
               a == "--pitch-step-ms" || a == "--pitch-lag" || a == "--pitch-max" ||
               a == "--colour" || a == "--color" || a == "--width" || a == "--bin-height") {
      if (!value(&v)) return fail(a + " needs a value\n" + kUsage);
      bool ok = true;
      if (a == "-o" || a == "--output") output = v;
      else if (a == "--par") par = v;
      else if (a == "--coeff") coeff = v;
      else if (a == "--pitch") pitch = v;
      else if (a == "--pitch-par") pitch_par = v;
      else if (a == "--title") title = v;
      else if (a == "--frame-ms") ok = parse_double(v, &frame_ms) && frame_ms > 0;
      else if (a == "--pitch-step-ms") ok = parse_double(v, &pitch_step_ms) && pitch_step_ms > 0;
      else if (a == "--pitch-max") ok = parse_double(v, &pitch_max) && pitch_max >= 1;
      else if (a == "--pitch-lag") ok = parse_int(v, -1000, 1000, &pitch_lag);
      else if (a == "--width") ok = parse_int(v, 16, 20000, &width);
      else if (a == "--bin-height") ok = parse_int(v, 1, 32, &bin_height);
      else if (std::strcmp(v, "grey") == 0 || std::strcmp(v, "gray") == 0) ramp = amview::Ramp::Grey;
      else if (std::strcmp(v, "heat") == 0) ramp = amview::Ramp::Heat;
      else ok = false;
      if (!ok) return fail("bad value for " + a + ": " + v);
    } else if (!a.empty() && a[0] == '-') {
      return fail("unknown option " + a + "\n" + kUsage);
    } else if (input.empty()) {
      input = a;
    } else {
      return fail("only one envsyn file, please\n" + std::string(kUsage));
    }
  }
  if (input.empty()) return fail(std::string("no envsyn file given\n") + kUsage);
  if (output.empty()) {
    std::string b = base_name(input);
    auto dot = b.rfind('.');
    output = input.substr(0, input.size() - b.size()) + (dot == std::string::npos ? b : b.substr(0, dot)) + ".png";
  }
  if (output == input) return fail("the picture would overwrite " + input);

  std::string err;
  auto data = amview::EnvsynFile::open(input, &err);
  if (!data) return fail(err);

  amview::ViewSetup setup;
  setup.rows = data.get();
  setup.raw_rows = raw_rows;
  setup.ramp = ramp;
  setup.plot_width = static_cast<int>(width);
  setup.bin_height = static_cast<int>(bin_height);

  // The time axis: from am.par when there is one, else from the rows and a frame length.
  // Files found beside the input only help: if they cannot be used, say so and go on.
  const std::string dir = amtools::dir_of(input);
  const bool par_found = par.empty() && frame_ms == 0 && exists(amtools::join_path(dir, "am.par"));
  if (par_found) par = amtools::join_path(dir, "am.par");
  std::optional<amtools::EarParams> ear;
  if (!par.empty() && frame_ms == 0) {
    ear = amtools::read_am_par(par, &err);
    if (!ear && !par_found) return fail(err);
    if (!ear) std::fprintf(stderr, "amview: warning: %s\n", err.c_str());
  }
  double shown_ms = 10;
  if (frame_ms > 0) {
    setup.fr_size_sp = amtools::ear_frame_samples(static_cast<float>(frame_ms));
    if (setup.fr_size_sp == 0) return fail("frame length of " + fmt("%g", frame_ms) + " ms is not usable");
    shown_ms = frame_ms;
    amview::clock_from_rows(&setup);
  } else if (ear) {
    const auto& p = ear;
    setup.fr_size_sp = p->fr_size_sp;
    shown_ms = p->fr_size_ms;
    setup.frames = amtools::ear_frame_count(p->ns, p->fr_size_sp);
    setup.samples = p->ns;
    int64_t rows_due = raw_rows ? setup.frames : std::max<int64_t>(setup.frames, amview::kHeldBack);
    if (rows_due != setup.rows->rows()) {
      std::fprintf(stderr,
                   "amview: warning: %s holds %lld rows but %s gives %lld frames; "
                   "timing the rows by the frame length alone\n",
                   input.c_str(), static_cast<long long>(setup.rows->rows()), par.c_str(),
                   static_cast<long long>(setup.frames));
      amview::clock_from_rows(&setup);
    }
  } else {
    std::fprintf(stderr, "amview: warning: no usable am.par beside %s and no --frame-ms; "
                 "assuming 10 ms frames\n", input.c_str());
    setup.fr_size_sp = amtools::ear_frame_samples(10.0f);
    amview::clock_from_rows(&setup);
  }

  const bool coeff_found = coeff.empty() && exists(amtools::join_path(dir, "coeff.dat"));
  if (setup.frames <= 0 || setup.samples <= 0)
    return fail(par + " gives no frames, so no row of " + input + " belongs to a frame: nothing to draw");

  if (coeff_found) coeff = amtools::join_path(dir, "coeff.dat");
  if (!coeff.empty()) {
    auto cf = amview::read_channel_cf(coeff, &err);
    if (cf) setup.cf = std::move(*cf);
    else if (coeff_found) std::fprintf(stderr, "amview: warning: %s; labelling channels by number\n", err.c_str());
    else return fail(err);
  }

  size_t pitch_records = 0;
  double pitch_step_s = 0;
  if (!pitch.empty()) {
    auto hz = amview::read_pitch(pitch, &err);
    if (!hz) return fail(err);
    amview::PitchContour pc;
    double first_s = 0, step_s = 0;
    int f0_max = 0;
    if (pitch_par.empty() && pitch_step_ms == 0 &&
        exists(amtools::join_path(amtools::dir_of(pitch), "amdf.ini")))
      pitch_par = amtools::join_path(amtools::dir_of(pitch), "amdf.ini");
    if (pitch_step_ms > 0) {
      step_s = pitch_step_ms / 1000.0;
      first_s = -pitch_lag * step_s;
    } else if (!pitch_par.empty()) {
      auto pp = amtools::read_pitch_params(pitch_par, &err);
      if (!pp) return fail(err);
      // Each record belongs to the analysis frame it trails; put it at that frame's window centre.
      step_s = static_cast<double>(pp->step) / pp->sample_rate;
      first_s = (pp->window_len / 2.0) / pp->sample_rate - pitch_lag * step_s;
      f0_max = pp->f0_max;
    } else {
      return fail("the pitch file needs its frame step: give --pitch-par FILE or --pitch-step-ms MS");
    }
    pc.points = amview::pitch_points(*hz, first_s, step_s);
    pc.top_hz = pitch_max > 0 ? static_cast<int>(std::ceil(pitch_max))
                              : amview::pitch_axis_top(pc.points, f0_max);
    pitch_records = hz->size();
    pitch_step_s = step_s;
    setup.pitch = std::move(pc);
  }

  double seconds = static_cast<double>(setup.samples) / amtools::kEarRate;
  if (setup.pitch) {
    // Both files come from one recording; a pitch file of another length is likely another's.
    double pitch_s = pitch_records * pitch_step_s;
    if (std::fabs(pitch_s - seconds) > 0.05 * seconds + 2 * pitch_step_s)
      std::fprintf(stderr, "amview: warning: %s covers %.2f s but %s covers %.2f s\n", pitch.c_str(),
                   pitch_s, input.c_str(), seconds);
  }
  setup.title = !title.empty() ? title
                              : amview::default_title(base_name(input), setup.frames, shown_ms, seconds);

  int img_w = 0, img_h = 0;
  if (!amview::write_view(setup, output, &err, &img_w, &img_h)) return fail(err);
  std::printf("amview: wrote %s (%d x %d pixels, %lld rows, %.2f s)\n", output.c_str(), img_w,
              img_h, static_cast<long long>(setup.rows->rows()), seconds);
  return 0;
}
