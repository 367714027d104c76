// NAME.png: amview's picture of the run, the envelope panel above the synchrony panel, the
// channels up the side and the pitch contour against an F0 axis. Its levels are scaled to the
// whole run, so it is drawn once the run is over, from the frames as NAME.env.npy and
// NAME.syn.npy hold them, reading a block of frames at a time, and from the contour as
// NAME.pitch.csv holds it, reading a row at a time.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "speechkit/outputs/output.h"
#include "speechkit/outputs/streamed.h"
#include "tools/amview/files.h"
#include "tools/amview/picture.h"

namespace speechkit {

namespace {

// The contour as the pitch table holds it, a row at a time: each row's F0 is the tracker's
// single-precision value (written in the shortest form that reads back as that value), its
// time the window centre of its record, so the points are those of the records themselves.
class PitchTable : public amview::PitchSource {
 public:
  PitchTable(std::string path, const pitchtrack::PitchParams& params, std::int64_t first, std::int64_t rows)
      : path_(std::move(path)), params_(params), first_(first), rows_(rows) {}
  ~PitchTable() override {
    if (f_) std::fclose(f_);
  }
  bool rewind() override {
    if (!f_) {
      if (!(f_ = std::fopen(path_.c_str(), "rb"))) return fail("cannot be opened");
      std::setvbuf(f_, nullptr, _IOFBF, 1 << 16);
    }
    std::rewind(f_);
    k_ = 0;
    char line[256];
    if (!std::fgets(line, sizeof line, f_)) return fail("has no header");
    return true;
  }
  bool next(amview::PitchPoint* p) override {
    if (!error_.empty() || !f_) return false;
    char line[256];
    if (!std::fgets(line, sizeof line, f_)) {
      if (k_ != rows_)
        fail("ends after " + std::to_string(k_) + " of its " + std::to_string(rows_) + " rows");
      return false;
    }
    const char* comma = std::strchr(line, ',');
    float f0 = 0;
    const char* end = line + std::strlen(line);
    if (k_ >= rows_ || !comma || std::from_chars(comma + 1, end, f0).ec != std::errc{})
      return fail("row " + std::to_string(k_ + 1) + " is not one the analysis wrote");
    *p = {pitchtrack::window_centre_seconds(params_, first_ + k_), f0};
    ++k_;
    return true;
  }
  std::string error() const override { return error_; }

 private:
  bool fail(const std::string& why) {
    error_ = "the pitch table " + path_ + " " + why;
    return false;
  }
  std::string path_;
  const pitchtrack::PitchParams& params_;
  std::int64_t first_, rows_, k_ = 0;
  std::FILE* f_ = nullptr;
  std::string error_;
};

class PictureWriter : public Writer {
 public:
  PictureWriter(const std::string& path, const Settings& settings, StagedFiles& out)
      : path_(path), settings_(settings), out_(out) {}
  // The contour: one point per row of the pitch table, read back from it when drawn; only
  // where it starts and how many rows it has are kept.
  void record(const pitchtrack::PitchRecord& r) override {
    if (++records_ <= 2) return;
    if (rows_ == 0) first_ = r.number;
    if (r.number != first_ + rows_) throw std::logic_error("picture: the pitch records are not in order");
    ++rows_;
  }
  void finish(const Analysis& a) override {
    const auto env = a.staged.find(envelope_npy().suffix()), syn = a.staged.find(synchrony_npy().suffix());
    if (env == a.staged.end() || syn == a.staged.end()) throw OutputError("picture: the frames were not written");
    std::unique_ptr<PitchTable> table;
    if (rows_ > 0) {
      const auto csv = a.staged.find(pitch_csv().suffix());
      if (csv == a.staged.end()) throw OutputError("picture: the pitch table was not written");
      table = std::make_unique<PitchTable>(csv->second, settings_.pitch, first_, rows_);
    }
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
    picture.pitch_source = table.get();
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
  std::int64_t rows_ = 0;
};

class PicturePng : public Output {
 public:
  std::string_view suffix() const override { return ".png"; }
  std::string_view timing() const override { return "picture"; }
  bool finishes_beside() const override { return true; }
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
