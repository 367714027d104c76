#include "tools/amview/raster.h"

#include <fcntl.h>
#include <png.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "tools/amview/font.h"

namespace amview {

void Image::reset(int w, int h, Rgb fill) {
  w_ = w;
  h_ = h;
  palette_.clear();
  palette_.push_back(fill);
  last_colour_ = fill;
  last_index_ = 0;
  px_.assign(static_cast<size_t>(w) * h, 0);
}

uint8_t Image::index_of(Rgb c) {
  if (c == last_colour_ && !palette_.empty()) return last_index_;
  last_colour_ = c;
  for (size_t i = 0; i < palette_.size(); ++i)
    if (palette_[i] == c) return last_index_ = static_cast<uint8_t>(i);
  if (palette_.size() < 256) {
    palette_.push_back(c);
    return last_index_ = static_cast<uint8_t>(palette_.size() - 1);
  }
  size_t best = 0;
  long best_d = -1;
  for (size_t i = 0; i < palette_.size(); ++i) {
    const long dr = palette_[i].r - c.r, dg = palette_[i].g - c.g, db = palette_[i].b - c.b;
    const long d = dr * dr + dg * dg + db * db;
    if (best_d < 0 || d < best_d) best = i, best_d = d;
  }
  return last_index_ = static_cast<uint8_t>(best);
}

void Image::set(int x, int y, Rgb c) {
  if (x < 0 || y < 0 || x >= w_ || y >= h_) return;
  row(y)[x] = index_of(c);
}

void Image::fill_index(const Rect& r, uint8_t i) {
  const int x0 = std::max(r.x, 0), x1 = std::min(r.right(), w_);
  const int y0 = std::max(r.y, 0), y1 = std::min(r.bottom(), h_);
  if (x0 >= x1) return;
  for (int y = y0; y < y1; ++y) std::memset(row(y) + x0, i, static_cast<size_t>(x1 - x0));
}

void Image::fill(const Rect& r, Rgb c) {
  if (r.w <= 0 || r.h <= 0) return;
  fill_index(r, index_of(c));
}

void Image::frame(const Rect& r, Rgb c) {
  const uint8_t i = index_of(c);
  fill_index({r.x - 1, r.y - 1, r.w + 2, 1}, i);
  fill_index({r.x - 1, r.bottom(), r.w + 2, 1}, i);
  fill_index({r.x - 1, r.y, 1, r.h}, i);
  fill_index({r.right(), r.y, 1, r.h}, i);
}

void Image::line(double x0, double y0, double x1, double y1, int thickness, Rgb c, const Rect& clip) {
  if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return;
  double len = std::max(std::fabs(x1 - x0), std::fabs(y1 - y0));
  if (!(len < 1e15)) return;  // beyond any picture; the step count would not fit
  const int64_t steps = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(len)));
  int lo = -(thickness - 1) / 2, hi = thickness / 2;
  const uint8_t colour = index_of(c);
  // Only the stretch of the line that can touch the clip rectangle is stepped through, so
  // a segment reaching far outside the picture costs no more than one inside it. The
  // points are the same as when stepping the whole line.
  double t0 = 0, t1 = 1;
  const double pad = thickness + 1;
  auto keep = [&](double p0, double d, double lo_edge, double hi_edge) {
    if (d == 0) return p0 >= lo_edge - pad && p0 <= hi_edge + pad;
    double a = (lo_edge - pad - p0) / d, b = (hi_edge + pad - p0) / d;
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
    return t0 <= t1;
  };
  if (!keep(x0, x1 - x0, clip.x, clip.right()) || !keep(y0, y1 - y0, clip.y, clip.bottom())) return;
  const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(t0 * steps)) - 1);
  const int64_t last = std::min<int64_t>(steps, static_cast<int64_t>(std::ceil(t1 * steps)) + 1);
  for (int64_t i = first; i <= last; ++i) {
    double t = static_cast<double>(i) / steps;
    const double fx = x0 + (x1 - x0) * t, fy = y0 + (y1 - y0) * t;
    if (!(std::fabs(fx) < 1e9 && std::fabs(fy) < 1e9)) continue;
    int x = static_cast<int>(std::lround(fx));
    int y = static_cast<int>(std::lround(fy));
    for (int dy = lo; dy <= hi; ++dy)
      for (int dx = lo; dx <= hi; ++dx) {
        int px = x + dx, py = y + dy;
        if (px >= clip.x && px < clip.right() && py >= clip.y && py < clip.bottom() && px >= 0 && py >= 0 &&
            px < w_ && py < h_)
          row(py)[px] = colour;
      }
  }
}

void Image::text(int x, int y, const std::string& s, int scale, Rgb c) {
  const uint8_t colour = index_of(c);
  for (size_t i = 0; i < s.size(); ++i) {
    int gx = x + static_cast<int>(i) * kGlyphAdvance * scale;
    for (int r = 0; r < kGlyphH; ++r) {
      unsigned bits = glyph_row(s[i], r);
      for (int col = 0; col < kGlyphW; ++col)
        if (bits & (1u << (kGlyphW - 1 - col))) fill_index({gx + col * scale, y + r * scale, scale, scale}, colour);
    }
  }
}

void Image::text_up(int x, int y, const std::string& s, int scale, Rgb c) {
  // The glyph's top edge faces left, so glyph row r runs along x and column along -y.
  const uint8_t colour = index_of(c);
  for (size_t i = 0; i < s.size(); ++i) {
    int gy = y - static_cast<int>(i) * kGlyphAdvance * scale;
    for (int r = 0; r < kGlyphH; ++r) {
      unsigned bits = glyph_row(s[i], r);
      for (int col = 0; col < kGlyphW; ++col)
        if (bits & (1u << (kGlyphW - 1 - col)))
          fill_index({x + r * scale, gy - (col + 1) * scale, scale, scale}, colour);
    }
  }
}

// The blank column after the last letter is not counted: "abc" at scale 2 is (18 - 1) * 2 = 34
// pixels.
int Image::text_width(const std::string& s, int scale) {
  if (s.empty()) return 0;
  return (static_cast<int>(s.size()) * kGlyphAdvance - 1) * scale;
}

namespace {

// Frees the libpng structures on whichever return leaves encode, including the one taken when the
// info structure could not be made.
struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// libpng requires that an error handler does not return. The message is copied into the string
// given to png_create_write_struct before the jump.
void png_error_to_longjmp(png_structp png, png_const_charp msg) {
  auto* err = static_cast<std::string*>(png_get_error_ptr(png));
  if (err) *err = msg;
  png_longjmp(png, 1);
}

// Kept apart so that nothing with a destructor lives in the frame that setjmp guards.
//
// The settings are the fastest measured for these pictures, which are also the smallest: every
// row filtered against the one above (the rows of a bin are alike, so they come out as zeros)
// and compressed as runs (zlib's Z_RLE), over the palette's byte a pixel. Adaptive filters at
// zlib's default level took ten times as long, on three bytes a pixel.
bool encode(FILE* f, const Image& img, const std::vector<png_color>& palette, std::vector<png_bytep>& rows,
            std::string* err) {
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, png_error_to_longjmp, nullptr);
  if (!w.png) return false;
  w.info = png_create_info_struct(w.png);
  if (!w.info) return false;
  if (setjmp(png_jmpbuf(w.png))) return false;
  png_init_io(w.png, f);
  png_set_IHDR(w.png, w.info, static_cast<png_uint_32>(img.width()), static_cast<png_uint_32>(img.height()),
               8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_PLTE(w.png, w.info, palette.data(), static_cast<int>(palette.size()));
  png_set_filter(w.png, PNG_FILTER_TYPE_BASE, PNG_FILTER_UP);
  png_set_compression_strategy(w.png, Z_RLE);
  png_set_compression_level(w.png, 1);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, nullptr);
  return true;
}

}  // namespace

bool write_png(const Image& img, const std::string& path, std::string* err) {
  // Only a picture is replaced: a folder, device, FIFO or link under the name stays as it is.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    *err = path + " exists and is not a regular file (" +
           (S_ISLNK(st.st_mode)   ? "a symbolic link"
            : S_ISDIR(st.st_mode) ? "a folder"
                                  : "a device or FIFO") +
           "): not replaced";
    return false;
  }
  // A new file of our own beside the target, never one found under a name that another
  // user could guess and plant a link at; renamed over the target once complete.
  std::string tmp;
  int fd = -1;
  std::random_device rd;
  for (int tries = 0; fd < 0 && tries < 100; ++tries) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x.tmp", static_cast<unsigned>(rd()));
    tmp = path + suffix;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    *err = "cannot create a temporary file beside " + path + ": " + std::strerror(errno);
    return false;
  }
  FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    ::close(fd);
    ::unlink(tmp.c_str());
    *err = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  std::vector<png_color> palette(img.palette().size());
  for (size_t i = 0; i < palette.size(); ++i)
    palette[i] = {img.palette()[i].r, img.palette()[i].g, img.palette()[i].b};
  std::vector<png_bytep> rows(static_cast<size_t>(img.height()));
  for (int y = 0; y < img.height(); ++y) rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.row(y));
  std::string why;
  bool ok = encode(f, img, palette, rows, &why);
  ok = (std::fflush(f) == 0) && ok;
  if (!ok && why.empty()) why = std::strerror(errno);
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    ::unlink(tmp.c_str());
    *err = "cannot write " + path + (why.empty() ? "" : ": " + why);
    return false;
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot replace " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace amview
