// A picture of a few colours with the few drawing operations a labelled plot needs, and its
// PNG writer. Pixels are held as indices into the picture's own palette (a plot has under a
// hundred colours), a byte a pixel, and the PNG is written with that palette.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace amview {

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  int right() const { return x + w; }
  int bottom() const { return y + h; }
};

class Image {
 public:
  Image() = default;
  Image(int w, int h, Rgb fill) { reset(w, h, fill); }
  // A picture of w x h pixels of the fill colour, keeping the memory of an earlier one.
  void reset(int w, int h, Rgb fill);
  int width() const { return w_; }
  int height() const { return h_; }

  // The palette index of a colour, added on first use; a palette is at most 256 colours, and
  // a colour beyond them takes the nearest one there.
  uint8_t index_of(Rgb c);
  const std::vector<Rgb>& palette() const { return palette_; }
  uint8_t* row(int y) { return px_.data() + static_cast<size_t>(y) * w_; }
  const uint8_t* row(int y) const { return px_.data() + static_cast<size_t>(y) * w_; }
  Rgb at(int x, int y) const { return palette_[row(y)[x]]; }

  void set(int x, int y, Rgb c);  // ignores points outside the picture
  void fill(const Rect& r, Rgb c);
  void frame(const Rect& r, Rgb c);  // one-pixel outline just outside r
  void line(double x0, double y0, double x1, double y1, int thickness, Rgb c, const Rect& clip);

  // Text at scale s (each font pixel an s x s block); (x, y) is the top left of the cell.
  void text(int x, int y, const std::string& s, int scale, Rgb c);
  // Text turned a quarter left, reading upwards; (x, y) is the bottom left of the run.
  void text_up(int x, int y, const std::string& s, int scale, Rgb c);
  static int text_width(const std::string& s, int scale);

 private:
  void fill_index(const Rect& r, uint8_t i);
  int w_ = 0, h_ = 0;
  std::vector<uint8_t> px_;
  std::vector<Rgb> palette_;
  Rgb last_colour_;  // the colour asked for last and its index: most calls ask for it again
  uint8_t last_index_ = 0;
};

// Writes the picture as an 8-bit palette PNG, through a new temporary file beside path (created
// with O_EXCL, so never through a planted link) renamed over path when complete: a failed
// write leaves any earlier picture in place. An existing path that is not a regular file
// (folder, device, FIFO, symbolic link) is refused, not replaced.
bool write_png(const Image& img, const std::string& path, std::string* err);

}  // namespace amview
