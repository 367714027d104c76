// amview: draws earmodel's envsyn.am (and pitchtrack's pitch contour) as a PNG picture.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "tools/amview/files.h"
#include "tools/amview/options.h"
#include "tools/amview/picture.h"
#include "tools/amview/raster.h"
#include "tools/amview/view.h"
#include "tools/common/runfiles.h"

namespace {

// Turns one command line into one PNG. main parses the words and run does the work: it opens the
// envelope rows, settles the time axis, adds channel frequencies and a pitch contour where there
// are any, and hands the finished setup to write_view. Files named on the command line must be
// readable when they are used, while an am.par or coeff.dat merely found beside the input costs
// only a warning if it fails. The output is compared with the inputs last, once the names of the
// files found are settled, and before anything is written.
int fail(const std::string& msg) {
  std::fprintf(stderr, "amview: %s\n", msg.c_str());
  return 1;
}

bool exists(const std::string& p) { return amtools::file_size(p) >= 0; }

// The part after the last slash: "runs/a.am" gives "a.am", and a path that ends in a slash gives
// an empty name.
std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// f must take exactly one double; text beyond 63 characters is cut off.
std::string fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// A file amview writes must not be one it reads: compared as files (device and inode), so
// that "./envsyn.am", a hard link or another spelling of a name is caught too.
struct FileId {
  dev_t dev;
  ino_t ino;
};
// stat follows symbolic links, so a link has the identity of its target. An empty path or one that
// cannot be examined has none and so matches nothing.
std::optional<FileId> file_id(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

int run(const amview::Options& opt) {
  std::string input = opt.input, output = opt.output, par = opt.par, coeff = opt.coeff, pitch = opt.pitch,
              pitch_par = opt.pitch_par, title = opt.title;
  const double frame_ms = opt.frame_ms, pitch_step_ms = opt.pitch_step_ms, pitch_max = opt.pitch_max;
  const long pitch_lag = opt.pitch_lag, width = opt.width, bin_height = opt.bin_height;
  const amview::Ramp ramp = opt.ramp;
  const bool raw_rows = opt.raw_rows;
  const bool rows_only = opt.envsyn_levels || raw_rows;
  if (output.empty()) {
    std::string b = base_name(input);
    auto dot = b.rfind('.');
    output =
        input.substr(0, input.size() - b.size()) + (dot == std::string::npos ? b : b.substr(0, dot)) + ".png";
  }

  std::string err;
  auto data = amview::EnvsynFile::open(input, &err);
  if (!data) return fail(err);
  const std::string dir = amtools::dir_of(input);

  // The frames themselves lie beside envsyn.am after every earmodel run; with them the levels
  // are measured above the model's rest. Without them only envsyn.am's own levels can be drawn.
  std::unique_ptr<amview::FrameFiles> frames;
  const std::string env_file = amtools::join_path(dir, "out_env.am"), syn_file = amtools::join_path(dir, "out_syn.am");
  if (!rows_only && exists(env_file) && exists(syn_file)) {
    frames = amview::FrameFiles::open(env_file, syn_file, &err);
    if (!frames) std::fprintf(stderr, "amview: warning: %s; drawing the levels of %s\n", err.c_str(), input.c_str());
  }
  if (opt.levels == amview::Levels::Absolute && !frames)
    return fail("--levels absolute needs the frames, out_env.am and out_syn.am beside " + input +
                (rows_only ? " (not with --raw-rows or --levels envsyn)" : ""));

  amview::ViewSetup setup;
  setup.rows = data.get();
  setup.frame_data = frames.get();
  setup.levels = opt.levels;
  setup.raw_rows = raw_rows;
  setup.ramp = ramp;
  setup.plot_width = static_cast<int>(width);
  setup.bin_height = static_cast<int>(bin_height);

  // The time axis: from am.par when there is one, else from the rows and a frame length.
  // Files found beside the input only help: if they cannot be used, say so and go on.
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
    setup.fr_size_sp = earmodel::frame_samples(frame_ms);
    if (setup.fr_size_sp == 0) return fail("frame length of " + fmt("%g", frame_ms) + " ms is not usable");
    shown_ms = frame_ms;
    amview::clock_from_rows(&setup);
  } else if (ear) {
    const auto& p = ear;
    setup.fr_size_sp = p->fr_size_sp;
    shown_ms = p->fr_size_ms;
    setup.frames = static_cast<int64_t>(earmodel::frame_count(p->ns, p->fr_size_sp));
    setup.samples = p->ns;
    int64_t rows_due = raw_rows ? setup.frames : std::max<int64_t>(setup.frames, amview::kHeldBack);
    if (frames && frames->frames() != setup.frames) {
      std::fprintf(stderr,
                   "amview: warning: %s holds %lld frames but %s gives %lld; "
                   "timing the frames by the frame length alone\n",
                   env_file.c_str(), static_cast<long long>(frames->frames()), par.c_str(),
                   static_cast<long long>(setup.frames));
      amview::clock_from_rows(&setup);
    } else if (!frames && rows_due != setup.rows->rows()) {
      std::fprintf(stderr,
                   "amview: warning: %s holds %lld rows but %s gives %lld frames; "
                   "timing the rows by the frame length alone\n",
                   input.c_str(), static_cast<long long>(setup.rows->rows()), par.c_str(),
                   static_cast<long long>(setup.frames));
      amview::clock_from_rows(&setup);
    }
  } else {
    std::fprintf(stderr,
                 "amview: warning: no usable am.par beside %s and no --frame-ms; "
                 "assuming 10 ms frames\n",
                 input.c_str());
    setup.fr_size_sp = earmodel::frame_samples(10.0);
    amview::clock_from_rows(&setup);
  }

  const bool coeff_found = coeff.empty() && exists(amtools::join_path(dir, "coeff.dat"));
  if (setup.frames <= 0 || setup.samples <= 0)
    return fail(par + " gives no frames, so no row of " + input + " belongs to a frame: nothing to draw");

  if (coeff_found) coeff = amtools::join_path(dir, "coeff.dat");
  std::optional<earmodel::Coefficients> coefficients;
  if (!coeff.empty()) {
    coefficients = amview::read_coefficients(coeff, &err);
    if (coefficients)
      setup.cf = earmodel::channel_frequencies(*coefficients);
    else if (coeff_found)
      std::fprintf(stderr, "amview: warning: %s; labelling channels by number\n", err.c_str());
    else
      return fail(err);
  } else {
    // No coeff.dat of the run's own: the labels of the bank that ships with earmodel.
    setup.cf = earmodel::channel_frequencies(earmodel::shipped_coefficients());
  }
  if (frames) {
    // The run's rest and full scale come from the bank it ran with, or the shipped one.
    try {
      setup.scale = &amview::model_scale(coefficients ? *coefficients : earmodel::shipped_coefficients());
    } catch (const earmodel::Error& e) {
      return fail(std::string("the model's rest cannot be worked out: ") + e.what());
    }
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
      auto pp = amtools::load_pitch_params(pitch_par, &err);
      if (!pp) return fail(err);
      // Each record belongs to the analysis frame it trails; put it at that frame's window centre.
      const long rate = pp->params.sample_rate;
      step_s = static_cast<double>(pp->sizes.step) / rate;
      first_s = (pp->sizes.window_len / 2.0) / rate - pitch_lag * step_s;
      f0_max = pp->params.f0_max;
    } else {
      return fail("the pitch file needs its frame step: give --pitch-par FILE or --pitch-step-ms MS");
    }
    pc.points = amview::pitch_points(*hz, first_s, step_s);
    pc.top_hz =
        pitch_max > 0 ? static_cast<int>(std::ceil(pitch_max)) : amview::pitch_axis_top(pc.points, f0_max);
    pitch_records = hz->size();
    pitch_step_s = step_s;
    setup.pitch = std::move(pc);
  }

  double seconds = static_cast<double>(setup.samples) / earmodel::input_rate;
  if (setup.pitch) {
    // Both files come from one recording; a pitch file of another length is likely another's.
    double pitch_s = pitch_records * pitch_step_s;
    if (std::fabs(pitch_s - seconds) > 0.05 * seconds + 2 * pitch_step_s)
      std::fprintf(stderr, "amview: warning: %s covers %.2f s but %s covers %.2f s\n", pitch.c_str(), pitch_s,
                   input.c_str(), seconds);
  }
  setup.title =
      !title.empty() ? title : amview::default_title(base_name(input), setup.frames, shown_ms, seconds);

  // Every file read, and the run's files beside the input, stay as they are.
  if (auto out = file_id(output)) {
    const std::string beside_pitch =
        pitch.empty() ? "" : amtools::join_path(amtools::dir_of(pitch), "amdf.ini");
    for (const std::string& in : {input, par, coeff, pitch, pitch_par, amtools::join_path(dir, "am.par"),
                                  amtools::join_path(dir, "coeff.dat"), beside_pitch, env_file, syn_file}) {
      auto id = file_id(in);
      if (id && id->dev == out->dev && id->ino == out->ino)
        return fail("the picture would overwrite " + in + " (give another -o)");
    }
  }

  int img_w = 0, img_h = 0;
  if (!amview::write_view(setup, output, &err, &img_w, &img_h)) return fail(err);
  std::printf("amview: wrote %s (%d x %d pixels, %lld rows, %.2f s, %s)\n", output.c_str(), img_w, img_h,
              static_cast<long long>(setup.rows->rows()), seconds,
              frames ? (opt.levels == amview::Levels::Absolute ? "levels above rest, absolute"
                                                                : "levels above rest, relative")
                     : "envsyn.am's levels");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string err;
  auto opt = amview::parse_options(std::vector<std::string>(argv + 1, argv + argc), &err);
  if (!opt) return fail(err);
  if (opt->help) {
    std::fputs(amview::usage().c_str(), stdout);
    return 0;
  }
  try {
    return run(*opt);
  } catch (const std::bad_alloc&) {
    // A picture too large for the memory this process may have (ulimit -v, a small machine).
    return fail("not enough memory to draw the picture (a smaller --width or --bin-height needs less)");
  }
}
