// NAME.png: amview's picture of the run, the envelope panel above the synchrony panel, the
// channels up the side and the pitch contour against an F0 axis. Its rows are scaled to the
// run's maxima, so it is drawn once the run is over, from the frames as NAME.env.npy and
// NAME.syn.npy hold them, reading only the rows it draws.
#include <filesystem>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "tools/amview/picture.h"

namespace speechkit {

namespace {

// The rows of envsyn.am made from the written frames as the picture asks for them: row r holds
// frame r + 4 (the first frames are held back), the last frame's row fills the last four.
class RowsOfWrittenFrames : public amview::RowSource {
 public:
  RowsOfWrittenFrames(WrittenFrames& frames, double env_max, double syn_max)
      : frames_(frames), env_max_(env_max), syn_max_(syn_max) {}
  int64_t rows() const override {
    return static_cast<int64_t>(std::max<std::size_t>(frames_.frames(), earmodel::image_held_back));
  }
  const int16_t* row(int64_t r) override {
    const std::size_t f = std::min(static_cast<std::size_t>(r) + earmodel::image_held_back, frames_.frames() - 1);
    const double *env, *syn;
    frames_.frame(f, &env, &syn);
    earmodel::image_row(env, syn, env_max_, syn_max_, row_);
    return row_;
  }

 private:
  WrittenFrames& frames_;
  double env_max_, syn_max_;
  int16_t row_[amview::kRowValues];
};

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
    WrittenFrames frames(env->second, syn->second, NpyFile::data_offset(40), a.run.model.frames);
    RowsOfWrittenFrames rows(frames, a.run.model.env_max, a.run.model.syn_max);

    amview::Picture picture;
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
    if (!amview::write_picture(picture, rows, out_.reserve(path_), &why)) throw OutputError("picture: " + why);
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
