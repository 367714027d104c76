/*
 * Writes and reads a binary file that holds a run of samples together with precomputed summaries
 * of them and of one or more panels of frames, in coarser and coarser levels of blocks.
 * FrameMaxima and SampleExtremes build those levels as a stream: each full block is folded into
 * the open block one level up. ViewWriter leaves room for the header and panel table, appends
 * samples, then has finish() append the levels and fill in the front. Its error_ is sticky, so
 * after a failure later writes do nothing. read_view_layout() computes the offsets again from the
 * counts, so writer and reader must keep the same order: samples, sample levels, then each panel's
 * levels.
 */
#include "speechkit/view/viewfile.h"

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "speechkit/view/file.h"

namespace speechkit::view {
namespace {

// The last byte is the format's version and is compared apart from the other seven, so a file of
// another version gets its own message.
constexpr char kMagic[8] = {'\x93', 'S', 'K', 'V', 'I', 'E', 'W', '\x01'};
constexpr std::size_t kHeaderBytes = 128;
// A panel record is the key in bytes 0 to 15, padded with zeros, npy_bytes in 16 to 23 and the
// bits of the panel's maximum in 24 to 31.
constexpr std::size_t kPanelBytes = 32;
constexpr std::size_t kKeyBytes = 16;
// The reader checks this cap before it allocates the panel table, which therefore takes at most 64
// * 32 = 2048 bytes.
constexpr std::size_t kMostPanels = 64;
constexpr std::uint64_t kMostValues = std::uint64_t{1} << 48;  // frames or samples: far beyond any recording

constexpr double kInf = std::numeric_limits<double>::infinity();

// The header's fields after the magic, in their order.
enum Field {
  f_frames,
  f_channels,
  f_panels,
  f_frame_block,
  f_frame_factor,
  f_frame_levels,
  f_samples,
  f_rate,
  f_channel,
  f_sample_type,
  f_sample_block,
  f_sample_factor,
  f_sample_levels,
  f_flags,
  f_file_bytes,
  f_count
};
// The magic takes 8 bytes and the 15 fields 8 bytes each: 8 + 120 = 128. A field's place is 8 + 8
// * its index, so f_rate, index 7, lies at byte 64. Reordering the enum changes the format without
// tripping this check.
static_assert(8 + 8 * f_count == kHeaderBytes);
// Bit 0 of f_flags. The reader refuses a file with any other bit set, so a new flag needs a change
// there too.
constexpr std::uint64_t kHasNan = 1;

// Shifts rather than a memcpy keep the low byte first on any machine: 0x0102 is stored as 02 01
// and six zeros.
void put_u64(char* at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(v >> (8 * i) & 0xff);
}
std::uint64_t get_u64(const char* at) {
  std::uint64_t v = 0;
  // The cast to unsigned char matters: where char is signed, a byte of 0x80 or more would
  // otherwise set all the bits above it.
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(at[i]);
  return v;
}

// a * b + c, false when it does not fit.
bool checked(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t* out) {
  // c is passed by value, so a caller may give the same variable as c and as out to advance an
  // offset. When the addition overflows, *out holds the wrapped sum, so the caller has to give up
  // on false.
  std::uint64_t ab = 0;
  return !__builtin_mul_overflow(a, b, &ab) && !__builtin_add_overflow(ab, c, out);
}

// Values as little-endian bytes (this build's own order when it is little-endian).
template <class T>
void append_le(std::vector<char>& out, const T* v, std::size_t n) {
  if (n == 0) return;  // a level of no blocks: v may be no buffer at all
  const std::size_t at = out.size();
  out.resize(at + n * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data() + at, v, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      unsigned char b[sizeof(T)];
      std::memcpy(b, &v[i], sizeof(T));
      // On a big-endian build each value's bytes go out in reverse, which makes the file the same
      // whichever machine wrote it.
      for (std::size_t k = 0; k < sizeof(T); ++k) out[at + i * sizeof(T) + k] = static_cast<char>(b[sizeof(T) - 1 - k]);
    }
  }
}

}  // namespace

// Levels count from 1: level 1 is base itself, and level 3 is base * kLevelFactor * kLevelFactor.
std::uint64_t level_block(std::uint64_t base, int level) {
  std::uint64_t b = base;
  for (int k = 1; k < level; ++k) b *= kLevelFactor;
  return b;
}

// The number of levels that have at least one whole block among n values. A count of base - 1
// gives 0, base * kLevelFactor - 1 gives 1, and base * kLevelFactor gives 2. The writer and the
// reader both rely on it, and it has to agree with what the carry() methods produce.
int level_count(std::uint64_t n, std::uint64_t base) {
  int k = 0;
  for (std::uint64_t b = base; n / b >= 1; b *= kLevelFactor) {
    ++k;
    // Stops before b would pass n, which also keeps the multiplication in the loop header from
    // overflowing.
    if (b > n / kLevelFactor) break;
  }
  return k;
}

// True only when x survives the trip to 16 bits and back bit for bit; *v is left alone otherwise.
// 0.5 gives 16384, while 1/65536 scales to 0.5 and is refused.
bool exact_in_int16(float x, std::int16_t* v) {
  // Written as a negated range so that a NaN, for which both comparisons are false, is refused as
  // well.
  if (!(x >= -1.0f && x < 1.0f)) return false;
  const double scaled = static_cast<double>(x) * 32768.0;
  if (scaled != std::trunc(scaled)) return false;
  const std::int16_t s = static_cast<std::int16_t>(scaled);
  const float back = sample_of(s);
  if (std::memcmp(&back, &x, sizeof x) != 0) return false;  // -0 comes back as +0
  *v = s;
  return true;
}

// ---- FrameMaxima -----------------------------------------------------------------------------

FrameMaxima::FrameMaxima(std::size_t channels) : channels_(channels) {}

// Takes one frame of channels_ values. The running maximum max_ covers every frame, including
// those of a last block that never fills, which reach no level. A NaN compares false and so leaves
// both max_ and the block's maximum as they were.
void FrameMaxima::add(const double* frame) {
  for (std::size_t c = 0; c < channels_; ++c) max_ = max_ < frame[c] ? frame[c] : max_;
  if (open_.empty()) {
    // Starting from minus infinity lets the first value of a block replace it without a special
    // case.
    open_.emplace_back(channels_, -kInf);
    open_count_.push_back(0);
  }
  double* acc = open_[0].data();
  for (std::size_t c = 0; c < channels_; ++c) acc[c] = acc[c] < frame[c] ? frame[c] : acc[c];
  ++frames_;
  if (++open_count_[0] == kFrameBlock) {
    // carry() works from a copy because the open block is reset before the call, ready for the
    // next frame.
    const std::vector<double> block = open_[0];
    std::fill(open_[0].begin(), open_[0].end(), -kInf);
    open_count_[0] = 0;
    carry(1, block.data());
  }
}

void FrameMaxima::add(const double* frames, std::size_t n) {
  // Frames lie one after another, channels_ values each, so frame i starts at i * channels_.
  for (std::size_t i = 0; i < n; ++i) add(frames + i * channels_);
}

// A whole block of level k: kept, and taken into the block of level k + 1 under way.
void FrameMaxima::carry(int k, const double* block) {
  const std::size_t i = static_cast<std::size_t>(k);
  // The level is added even when its blocks go to spill_, so level k stays at index k - 1 and the
  // levels above it keep their numbers.
  if (levels_.size() < i) levels_.emplace_back();
  // Only level 1, the largest, can be spilled; higher levels stay in memory until they are written
  // behind it.
  if (k == 1 && spill_)
    spill_(block);
  else
    levels_[i - 1].insert(levels_[i - 1].end(), block, block + channels_);
  // open_[0] gathers frames, and open_[i] gathers blocks of level i into one of level i + 1.
  if (open_.size() <= i) {
    open_.emplace_back(channels_, -kInf);
    open_count_.push_back(0);
  }
  double* acc = open_[i].data();
  for (std::size_t c = 0; c < channels_; ++c) acc[c] = acc[c] < block[c] ? block[c] : acc[c];
  if (++open_count_[i] == kLevelFactor) {
    const std::vector<double> whole = open_[i];
    std::fill(open_[i].begin(), open_[i].end(), -kInf);
    open_count_[i] = 0;
    // The recursion climbs one level for each block that fills, so its depth is bounded by the
    // number of levels and most calls stop at once.
    carry(k + 1, whole.data());
  }
}

// ---- SampleExtremes --------------------------------------------------------------------------

void SampleExtremes::add(const float* x, std::size_t n) {
  constexpr float kUp = std::numeric_limits<float>::infinity();
  if (open_.empty()) open_.push_back({kUp, -kUp});
  samples_ += n;
  while (n > 0) {
    // The rest of the block under way, in one run.
    Open& o = open_[0];  // carry() may move the blocks under way
    // Takes no more than the open block still lacks, so a call may begin and end anywhere in a
    // block and the result does not depend on how the samples were split.
    const std::size_t m = std::min<std::size_t>(n, kSampleBlock - o.count);
    float lo = o.lo, hi = o.hi;
    bool nan = false;
    for (std::size_t i = 0; i < m; ++i) {
      const float v = x[i];
      nan = nan || v != v;
      lo = v < lo ? v : lo;  // the first of the lowest value
      hi = v < hi ? hi : v;  // the last of the highest
    }
    has_nan_ = has_nan_ || nan;
    x += m;
    n -= m;
    o.count += m;
    if (o.count == kSampleBlock) {
      // Reset before carry(), which may grow open_ and leave the reference o dangling. The
      // finished extremes are safe in the locals lo and hi.
      o = {kUp, -kUp};
      carry(1, lo, hi);
    } else {
      o.lo = lo;
      o.hi = hi;
    }
  }
}

void SampleExtremes::carry(int k, float lo, float hi) {
  const std::size_t i = static_cast<std::size_t>(k);
  if (levels_.size() < i) levels_.emplace_back();
  if (k == 1 && spill_) {
    spill_(lo, hi);
  } else {
    // A block is stored as a pair, lowest then highest, which makes the 8 bytes per block that the
    // reader counts on.
    levels_[i - 1].push_back(lo);
    levels_[i - 1].push_back(hi);
  }
  if (open_.size() <= i) open_.push_back({std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()});
  Open& o = open_[i];
  // Ties go as in add(): the earlier block keeps the lowest, the later one takes the highest. That
  // decides which sign a zero ends up with.
  o.lo = lo < o.lo ? lo : o.lo;
  o.hi = hi < o.hi ? o.hi : hi;
  if (++o.count == kLevelFactor) {
    const float wlo = o.lo, whi = o.hi;
    open_[i] = {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
    carry(k + 1, wlo, whi);
  }
}

// ---- ViewWriter ------------------------------------------------------------------------------

ViewWriter::ViewWriter(int fd, std::size_t panels, SampleType type, std::uint64_t rate, int channel, bool narrow)
    : fd_(fd), panels_(panels), type_(type), rate_(rate), channel_(channel), narrow_(narrow && type == SampleType::float32) {
  // The descriptor has to be readable, writable and seekable, stand at offset 0 and not be in
  // append mode, because samples are read back and the front is written over by position. The
  // zeros put in the buffer here hold the front's place, so the samples start at 128 + 32 *
  // panels_; with two panels that is byte 192.
  buf_.reserve(1 << 20);
  // The header and panels are written last, in their place.
  buf_.assign(kHeaderBytes + kPanelBytes * panels_, '\0');
}

ViewWriter::~ViewWriter() = default;

// Writes the whole buffer, going on after short writes and interrupted calls. The buffer is
// emptied even on failure, so bytes are dropped once error_ is set. written_ counts what reached
// the file, the reserved front included.
bool ViewWriter::flush() {
  const char* p = buf_.data();
  std::size_t n = buf_.size();
  while (n > 0 && error_.empty()) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      error_ = std::string("cannot write the view file: ") + (w < 0 ? std::strerror(errno) : "nothing written");
      break;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    written_ += static_cast<std::uint64_t>(w);
  }
  buf_.clear();
  return error_.empty();
}

// Buffers the bytes and returns true without writing until 1 MiB has gathered, so a write error
// may only show in a later call.
bool ViewWriter::put(const void* p, std::size_t n) {
  const char* c = static_cast<const char*>(p);
  buf_.insert(buf_.end(), c, c + n);
  return buf_.size() < (1 << 20) || flush();
}

// May be called repeatedly, with runs of any length; they are stored as one sequence. On failure
// *reason gets the first error, and later calls fail with the same one.
bool ViewWriter::add_samples(const float* x, std::size_t n, std::string* reason) {
  if (!narrow_) extremes_.add(x, n);  // else made from the file at the end
  samples_ += n;
  for (std::size_t done = 0; done < n && error_.empty();) {
    // Runs of 65536 bound the array on the stack and let the buffer be flushed between them.
    const std::size_t m = std::min<std::size_t>(n - done, 65536);
    if (type_ == SampleType::int16) {
      std::int16_t v[65536];
      for (std::size_t i = 0; i < m; ++i)
        if (!exact_in_int16(x[done + i], &v[i])) {
          error_ = "a sample is not a 16-bit value";
          break;
        }
      append_le(buf_, v, m);
    } else {
      // Only keeps track of whether all samples so far fit 16 bits exactly. They are still stored
      // as floats, since a later sample may not fit; the first such one ends the checking for
      // good.
      if (narrow_ && all_int16_) {
        std::int16_t ignored = 0;
        for (std::size_t i = 0; i < m && all_int16_; ++i) all_int16_ = exact_in_int16(x[done + i], &ignored);
      }
      append_le(buf_, x + done, m);
    }
    done += m;
    if (buf_.size() >= (1 << 20)) flush();
  }
  if (!error_.empty()) *reason = error_;
  return error_.empty();
}

// The float32 samples written so far as 16-bit values, each read before its place is written
// over (a 16-bit sample lies at or before the float it replaces); writing goes on after them.
void ViewWriter::narrow_samples() {
  // The samples are read back from the file, so those still in the buffer have to get there first.
  if (!flush()) return;
  const std::uint64_t start = kHeaderBytes + kPanelBytes * panels_;
  const std::uint64_t n = samples_;
  constexpr std::size_t kRun = 65536;
  std::vector<char> raw(kRun * 4);
  std::vector<std::int16_t> pcm(kRun);
  std::vector<char> le;
  auto fail = [&](const char* what, ssize_t r) {
    error_ = std::string("cannot ") + what + " the view file's samples: " + (r < 0 ? std::strerror(errno) : "cut short");
  };
  for (std::uint64_t i = 0; i < n && error_.empty();) {
    // In the first full run, bytes 0 to 262143 of the samples are read and 0 to 131071 written;
    // the second reads from 262144 and writes up to 262143. Writing never reaches floats not yet
    // read, so runs must go in ascending order.
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, n - i));
    for (std::size_t got = 0; got < m * 4;) {
      const ssize_t r = ::pread(fd_, raw.data() + got, m * 4 - got, static_cast<off_t>(start + 4 * i + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return fail("read back", r);
      got += static_cast<std::size_t>(r);
    }
    for (std::size_t k = 0; k < m; ++k) {
      std::uint32_t u = 0;
      for (int b = 3; b >= 0; --b) u = u << 8 | static_cast<unsigned char>(raw[4 * k + static_cast<std::size_t>(b)]);
      // The result can be ignored because add_samples() has already found each sample to be exact.
      exact_in_int16(std::bit_cast<float>(u), &pcm[k]);
    }
    le.clear();
    append_le(le, pcm.data(), m);
    for (std::size_t put = 0; put < le.size();) {
      const ssize_t w = ::pwrite(fd_, le.data() + put, le.size() - put, static_cast<off_t>(start + 2 * i + put));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail("rewrite", w);
      put += static_cast<std::size_t>(w);
    }
    i += m;
  }
  written_ = start + 2 * n;
  // pread and pwrite leave the file position alone, so it still stands after the floats. It is
  // moved back to have the levels follow the shortened samples directly.
  if (::lseek(fd_, static_cast<off_t>(written_), SEEK_SET) < 0) return fail("rewrite", -1);
  // From here on the samples are 2 bytes wide, which extremes_from_file() and the header both take
  // from type_.
  type_ = SampleType::int16;
}

template <class T>
void ViewWriter::put_le(const T* v, std::size_t n) {
  append_le(buf_, v, n);
  if (buf_.size() >= (1 << 20)) flush();
}

// The samples' extremes from the samples as the file holds them, a run at a time, their first
// level going to the file behind the samples as it is made.
void ViewWriter::extremes_from_file() {
  // Puts all samples in the file, where they are read from, and leaves the buffer empty for the
  // level that follows them.
  if (!flush()) return;
  // Has to be set before the first add(), or early blocks would stay in memory and be written
  // after later ones. Appending while reading is possible because pread does not move the position
  // that write uses.
  extremes_.spill_first_level([this](float lo, float hi) {
    const float pair[2] = {lo, hi};
    put_le(pair, 2);
  });
  const std::uint64_t start = kHeaderBytes + kPanelBytes * panels_;
  // Follows type_, so this has to run after narrow_samples() when the samples are narrowed.
  const std::size_t width = type_ == SampleType::int16 ? 2 : 4;
  constexpr std::size_t kRun = 65536;
  std::vector<char> raw(kRun * width);
  std::vector<float> x(kRun);
  for (std::uint64_t i = 0; i < samples_ && error_.empty();) {
    const std::size_t m = static_cast<std::size_t>(std::min<std::uint64_t>(kRun, samples_ - i));
    for (std::size_t got = 0; got < m * width;) {
      const ssize_t r = ::pread(fd_, raw.data() + got, m * width - got, static_cast<off_t>(start + width * i + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        error_ = std::string("cannot read back the view file's samples: ") + (r < 0 ? std::strerror(errno) : "cut short");
        return;
      }
      got += static_cast<std::size_t>(r);
    }
    for (std::size_t k = 0; k < m; ++k) {
      const unsigned char* b = reinterpret_cast<const unsigned char*>(raw.data()) + k * width;
      if (width == 2)
        x[k] = sample_of(static_cast<std::int16_t>(static_cast<std::uint16_t>(b[0] | b[1] << 8)));
      else
        x[k] = std::bit_cast<float>(static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<std::uint32_t>(b[3]) << 24));
    }
    extremes_.add(x.data(), m);
    i += m;
  }
}

// To be called once, after the last add_samples(). The parts are appended in the order in which
// the reader computes their offsets, and the header and panel table are written over the reserved
// zeros only when all else has succeeded. A file abandoned before that has no magic and is refused
// by the reader.
bool ViewWriter::finish(const std::vector<ViewPanel>& panels, std::uint64_t frames, std::string* reason) {
  // The samples' place was fixed from panels_ at the start; a table of another length would run
  // into them or leave a gap.
  if (panels.size() != panels_) error_ = "the view file was begun for another number of panels";
  if (error_.empty() && narrow_ && all_int16_) narrow_samples();
  if (error_.empty() && narrow_) extremes_from_file();
  // A level 1 that was spilled is already out and left nothing in memory, so its turn here adds no
  // bytes and level 2 follows it directly.
  for (int k = 1; k <= extremes_.levels() && error_.empty(); ++k) {
    append_le(buf_, extremes_.level(k).data(), extremes_.level(k).size());
    flush();
  }
  const std::size_t channels = panels.empty() ? 0 : panels[0].maxima ? panels[0].maxima->channels() : panels[0].channels;
  std::vector<double> maxima;
  for (const ViewPanel& p : panels) {
    // A panel made now: its frames read in order, its first level written as it is made.
    FrameMaxima made(p.channels);
    const FrameMaxima* m = p.maxima;
    // A panel without ready maxima is computed now through its feed callback, which has to supply
    // all its frames in order. Its level 1 goes straight to the file, ahead of the higher levels
    // written below.
    if (!m && p.feed && error_.empty()) {
      made.spill_first_level([this, &p](const double* block) { put_le(block, p.channels); });
      std::string why;
      if (!p.feed(&made, &why)) error_ = why;
      m = &made;
    }
    // One frame count and one channel count in the header serve all panels, so each must match
    // them. A key over 16 bytes would run into the next field of its record.
    if (!m || m->frames() != frames || m->channels() != channels || p.key.size() > kKeyBytes) {
      if (error_.empty()) error_ = "the panels of a view file must hold the same frames and channels";
      break;
    }
    maxima.push_back(m->max());
    for (int k = 1; k <= m->levels() && error_.empty(); ++k) {
      append_le(buf_, m->level(k).data(), m->level(k).size());
      flush();
    }
  }
  // Has to come before the front is written: in a small file the reserved zeros may still be in
  // the buffer and would otherwise land on top of the header. It also makes written_ final before
  // it is recorded.
  flush();
  if (error_.empty()) {
    char head[kHeaderBytes] = {};
    std::memcpy(head, kMagic, 8);
    std::uint64_t f[f_count] = {};
    f[f_frames] = frames;
    f[f_channels] = channels;
    f[f_panels] = panels.size();
    f[f_frame_block] = kFrameBlock;
    f[f_frame_factor] = kLevelFactor;
    f[f_frame_levels] = static_cast<std::uint64_t>(level_count(frames, kFrameBlock));
    f[f_samples] = samples_;
    f[f_rate] = rate_;
    // Widened with its sign, so -1 is stored as 64 one bits and turns back into -1 in the reader.
    f[f_channel] = static_cast<std::uint64_t>(static_cast<std::int64_t>(channel_));
    f[f_sample_type] = static_cast<std::uint64_t>(type_);
    f[f_sample_block] = kSampleBlock;
    f[f_sample_factor] = kLevelFactor;
    f[f_sample_levels] = static_cast<std::uint64_t>(extremes_.levels());
    f[f_flags] = extremes_.has_nan() ? kHasNan : 0;
    f[f_file_bytes] = written_;
    for (int i = 0; i < f_count; ++i) put_u64(head + 8 + 8 * i, f[i]);
    std::vector<char> all(head, head + kHeaderBytes);
    for (std::size_t i = 0; i < panels.size(); ++i) {
      const ViewPanel& p = panels[i];
      char rec[kPanelBytes] = {};
      std::memcpy(rec, p.key.data(), p.key.size());
      put_u64(rec + 16, p.npy_bytes);
      const double mx = maxima[i];
      std::uint64_t bits = 0;
      std::memcpy(&bits, &mx, 8);
      put_u64(rec + 24, bits);
      all.insert(all.end(), rec, rec + kPanelBytes);
    }
    // Written by position, so neither the append position nor written_ changes.
    for (std::size_t done = 0; done < all.size() && error_.empty();) {
      const ssize_t w = ::pwrite(fd_, all.data() + done, all.size() - done, static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) error_ = std::string("cannot write the view file: ") + (w < 0 ? std::strerror(errno) : "nothing written");
      else done += static_cast<std::size_t>(w);
    }
    // Narrowed samples leave the file's old end behind them.
    if (error_.empty() && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
      error_ = std::string("cannot write the view file: ") + std::strerror(errno);
  }
  if (!error_.empty()) *reason = error_;
  return error_.empty();
}

// ---- Reading ---------------------------------------------------------------------------------

bool read_view_layout(const ReadFile& file, ViewLayout* out, std::string* reason) {
  // A file of 8 to 127 bytes is not refused yet: its magic is checked first, so that a short file
  // of another kind is not reported as a view file cut short.
  if (file.size() < kHeaderBytes) {
    *reason = file.size() >= 8 ? "cut short inside its header" : "not a view file (no \\x93SKVIEW magic)";
    if (file.size() < 8) return false;
  }
  char head[kHeaderBytes];
  const std::size_t got = static_cast<std::size_t>(std::min<std::uint64_t>(file.size(), kHeaderBytes));
  if (!file.read_at(0, got, head, reason)) return false;
  if (std::memcmp(head, kMagic, 7) != 0) {
    *reason = "not a view file (no \\x93SKVIEW magic)";
    return false;
  }
  if (head[7] != kMagic[7]) {
    *reason = "a view file of another version (" + std::to_string(static_cast<unsigned char>(head[7])) + ")";
    return false;
  }
  if (got < kHeaderBytes) {
    *reason = "cut short inside its header";
    return false;
  }
  std::uint64_t f[f_count];
  for (int i = 0; i < f_count; ++i) f[i] = get_u64(head + 8 + 8 * i);
  auto damaged = [&](const std::string& what) {
    *reason = "damaged: " + what;
    return false;
  };
  // The block sizes are recorded but not adjustable: the offsets below are computed with this
  // build's constants, so any other value would misplace the levels.
  if (f[f_frame_block] != kFrameBlock || f[f_frame_factor] != kLevelFactor || f[f_sample_block] != kSampleBlock ||
      f[f_sample_factor] != kLevelFactor)
    return damaged("its blocks are not those this viewer reads");
  // These limits come before any arithmetic or allocation that uses the counts.
  if (f[f_frames] > kMostValues || f[f_samples] > kMostValues) return damaged("it announces more values than any recording has");
  if (f[f_channels] == 0 || f[f_channels] > 4096 || f[f_panels] > kMostPanels) return damaged("its channels or panels are out of range");
  if (f[f_rate] == 0 || f[f_rate] > std::numeric_limits<std::int32_t>::max()) return damaged("its rate is out of range");
  const std::int64_t channel = static_cast<std::int64_t>(f[f_channel]);
  if (channel < -1 || channel > 4095) return damaged("its channel is out of range");
  if (f[f_sample_type] != static_cast<std::uint64_t>(SampleType::int16) &&
      f[f_sample_type] != static_cast<std::uint64_t>(SampleType::float32))
    return damaged("its samples are of no type it knows");
  if ((f[f_flags] & ~kHasNan) != 0) return damaged("it has flags this viewer does not know");
  // The level counts drive the loops below, so they are accepted only when they equal what the
  // value counts give.
  if (f[f_frame_levels] != static_cast<std::uint64_t>(level_count(f[f_frames], kFrameBlock)) ||
      f[f_sample_levels] != static_cast<std::uint64_t>(level_count(f[f_samples], kSampleBlock)))
    return damaged("its levels do not fit its counts");

  // Filled in locally and moved to *out at the very end, so a failed read leaves the caller's
  // layout untouched.
  ViewLayout v;
  v.frames = f[f_frames];
  v.channels = f[f_channels];
  v.frame_levels = static_cast<int>(f[f_frame_levels]);
  v.samples = f[f_samples];
  v.rate = f[f_rate];
  v.channel = static_cast<int>(channel);
  v.type = static_cast<SampleType>(f[f_sample_type]);
  v.has_nan = (f[f_flags] & kHasNan) != 0;
  v.sample_levels = static_cast<int>(f[f_sample_levels]);

  const std::uint64_t table = kPanelBytes * f[f_panels];
  if (file.size() < kHeaderBytes + table) {
    *reason = "cut short inside its panels";
    return false;
  }
  std::vector<char> recs(static_cast<std::size_t>(table));
  if (!file.read_at(kHeaderBytes, recs.size(), recs.data(), reason)) return false;
  // Every part in turn, each offset computed without overflow (the counts are bounded above).
  std::uint64_t at = kHeaderBytes + table;
  // From here at runs through the file. With two panels the samples start at 192, and 1000 samples
  // of 16 bits move it on to 2192, where the first sample level begins.
  v.samples_offset = at;
  if (!checked(v.samples, v.type == SampleType::int16 ? 2 : 4, at, &at)) return damaged("its sizes overflow");
  for (int k = 1; k <= v.sample_levels; ++k) {
    v.sample_level_offsets.push_back(at);
    // The division drops a last block that is not full, just as the writer never stores one.
    if (!checked(v.samples / level_block(kSampleBlock, k), 8, at, &at)) return damaged("its sizes overflow");
  }
  for (std::size_t p = 0; p < f[f_panels]; ++p) {
    ViewLayout::Panel panel;
    const char* rec = recs.data() + p * kPanelBytes;
    // A key of the full 16 bytes has no zero after it, so the search for its end has to stop at
    // the record's field.
    panel.key.assign(rec, strnlen(rec, kKeyBytes));
    panel.npy_bytes = get_u64(rec + 16);
    const std::uint64_t bits = get_u64(rec + 24);
    std::memcpy(&panel.max, &bits, 8);
    for (int k = 1; k <= v.frame_levels; ++k) {
      panel.level_offsets.push_back(at);
      std::uint64_t values = 0;
      // A level holds one double per channel for each whole block, hence two checked products.
      if (!checked(v.frames / level_block(kFrameBlock, k), v.channels, 0, &values) || !checked(values, 8, at, &at))
        return damaged("its sizes overflow");
    }
    v.panels.push_back(std::move(panel));
  }
  // The computed end has to match both the recorded size and the real one, so a file that is short
  // or has bytes after its last part is refused. When the header disagrees with its own counts,
  // that message replaces the one about the length.
  if (at != f[f_file_bytes] || at != file.size()) {
    *reason = (file.size() < at ? "cut short: holds " : "has extra bytes: holds ") + std::to_string(file.size()) +
              " bytes, its header announces " + std::to_string(at);
    if (at != f[f_file_bytes]) *reason = "damaged: its parts do not add up to the size it records";
    return false;
  }
  *out = std::move(v);
  return true;
}

}  // namespace speechkit::view
