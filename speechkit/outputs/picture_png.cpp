// NAME.png: amview's picture of the run, the envelope panel above the synchrony panel, the
// channels up the side and the pitch contour against an F0 axis. Its levels are scaled to the
// whole run, so it is drawn once the run is over, from the frames as NAME.env.npy and
// NAME.syn.npy hold them, reading a block of frames at a time.
#include <filesystem>
#include <memory>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "tools/amview/files.h"
#include "tools/amview/picture.h"

namespace speechkit {

namespace {

class PictureWriter : public Writer {
 public:
  PictureWriter(const std::string& path, const Settings& settings, StagedFiles& out)
      : path_(path), settings_(settings), out_(out) {}
  // The contour: one point per row of the pitch table.
  void record(const pitchtrack::PitchRecord& r) override {
    if (++records_ <= 2) return;
    if (f0_.empty()) first_ = r.number;
    if (r.number != first_ + static_cast<std::int64_t>(f0_.size()))
      throw std::logic_error("picture: the pitch records are not in order");
    f0_.push_back(r.pitch);
  }
  void finish(const Analysis& a) override {
    const auto env = a.staged.find(envelope_npy().suffix()), syn = a.staged.find(synchrony_npy().suffix());
    if (env == a.staged.end() || syn == a.staged.end()) throw OutputError("picture: the frames were not written");
    amview::Picture picture;
    // No frame at all is drawn as none held in memory, which the picture refuses.
    std::unique_ptr<amview::FrameFiles> frames;
    if (a.run.model.frames > 0) {
      const auto offset = static_cast<std::int64_t>(NpyFile::data_offset(40));
      std::string why;
      frames = amview::FrameFiles::open(env->second, syn->second, &why, offset, offset);
      if (!frames) throw OutputError("picture: " + why);
      picture.frames = frames.get();
    }
    picture.coefficients = a.coefficients;
    picture.levels = settings_.levels;
    picture.pitch_top_hz = settings_.pitch_max;
    picture.clock = {static_cast<std::int64_t>(a.run.model_samples), kModelFrameMs};
    picture.channel_hz = earmodel::channel_frequencies(*a.coefficients);
    picture.pitch.reserve(f0_.size());
    for (std::size_t i = 0; i < f0_.size(); ++i)
      picture.pitch.push_back(
          {pitchtrack::window_centre_seconds(settings_.pitch, first_ + static_cast<std::int64_t>(i)), f0_[i]});
    f0_ = {};
    picture.pitch_f0_max = settings_.pitch.f0_max;
    picture.title = amview::default_title(std::filesystem::path(a.input_path).filename().string(),
                                          static_cast<std::int64_t>(a.run.model.frames), kModelFrameMs,
                                          a.duration_s);
    std::string why;
    if (!amview::write_picture(picture, out_.reserve(path_), &why)) throw OutputError("picture: " + why);
  }

 private:
  std::string path_;
  const Settings& settings_;
  StagedFiles& out_;
  std::size_t records_ = 0;
  std::int64_t first_ = 0;  // the record number of the first row
  std::vector<float> f0_;
};

class PicturePng : public Output {
 public:
  std::string_view suffix() const override { return ".png"; }
  std::string_view timing() const override { return "picture"; }
  std::unique_ptr<Writer> start(const std::string& path, const Settings& settings,
                                StagedFiles& out) const override {
    return std::make_unique<PictureWriter>(path, settings, out);
  }
};

}  // namespace

const Output& picture_png() {
  static const PicturePng output;
  return output;
}

}  // namespace speechkit
