// NAME.png: amview's picture of the run, the envelope panel above the synchrony panel, the
// channels up the side and the pitch contour against an F0 axis.
#include <filesystem>

#include "speechkit/outputs/output.h"
#include "tools/amview/picture.h"

namespace speechkit {

namespace {

class PicturePng : public Output {
 public:
  std::string_view suffix() const override { return ".png"; }
  std::string_view timing() const override { return "picture"; }
  void write(const Analysis& a, const std::string& path, StagedFiles& out) const override {
    amview::Picture picture;
    picture.env = a.frames.env;
    picture.syn = a.frames.syn;
    picture.coefficients = a.coefficients;
    picture.levels = a.settings->levels;
    picture.pitch_top_hz = a.settings->pitch_max;
    picture.clock = {static_cast<std::int64_t>(a.model_in.samples.size()), kModelFrameMs};
    picture.channel_hz = earmodel::channel_frequencies(*a.coefficients);
    for (const pitchtrack::PitchRecord& r : a.rows)
      picture.pitch.push_back({pitchtrack::window_centre_seconds(a.settings->pitch, r.number), r.pitch});
    picture.pitch_f0_max = a.settings->pitch.f0_max;
    picture.title = amview::default_title(std::filesystem::path(a.input_path).filename().string(),
                                          static_cast<std::int64_t>(a.frames.frames), kModelFrameMs, a.duration_s);
    std::string why;
    if (!amview::write_picture(picture, out.reserve(path), &why)) throw OutputError("picture: " + why);
  }
};

}  // namespace

const Output& picture_png() {
  static const PicturePng output;
  return output;
}

}  // namespace speechkit
