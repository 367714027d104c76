// The model as a stream: samples pushed in pieces of any size give the frames of the whole input
// at once, whatever the pieces, the workers or the channel count, across block and chunk
// boundaries; frames come out in order as they are done, and a drain hands over every frame the
// samples so far start.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "earmodel/api.h"
#include "earmodel/tests/material.h"

namespace {

// The block is 4096 samples, the chunk 32756: lengths on both sides of each.
const std::size_t boundaries[] = {1,    159,   160,   161,   4095,  4096, 4097,
                                  8192, 32755, 32756, 32757, 36852, 36853};
constexpr std::size_t total = 36861;  // one chunk and a bit more than a block

std::vector<std::int16_t> speech() {
  const std::vector<std::int16_t> s = example_speech();
  return {s.begin(), s.begin() + total};
}

earmodel::Coefficients bank(int channels) {
  std::string c = shipped_coeff();
  const std::size_t at = c.find("16000 40");
  return earmodel::coefficients_from_text(c.substr(0, at) + "16000 " + std::to_string(channels) +
                                          c.substr(c.find('\n', at)));
}

bool same_doubles(const double* a, const double* b, std::size_t n) {
  return n == 0 || std::memcmp(a, b, n * sizeof(double)) == 0;
}

// What on_frame saw.
struct seen {
  std::vector<double> env, syn;
  std::size_t next = 0;
  bool in_order = true;
  earmodel::FrameCallback callback() {
    return [this](std::size_t n, const double* e, const double* s) {
      in_order = in_order && n == next++;
      env.insert(env.end(), e, e + 40);
      syn.insert(syn.end(), s, s + 40);
    };
  }
};

// Push sizes: a fixed size, or random from 1 to 50000 (most of them small).
struct pieces {
  std::size_t size;  // 0: random
  std::mt19937 rng{20240611};
  std::size_t next() {
    if (size) return size;
    return static_cast<std::size_t>(
        std::exp(std::uniform_real_distribution<double>(0, std::log(50000.0))(rng)));
  }
};

}  // namespace

// Every way of pushing the samples gives the bytes analyse() gives for all of them at once; with
// a drain at a boundary, on_frame has by then seen exactly the frames the samples so far start.
TEST(EarmodelStream, PiecesGiveTheFramesOfTheWhole) {
  struct push_case {
    const char* name;
    std::size_t size;  // 0: random
    bool drain_at_boundaries, drain_every_push;
  } cases[] = {
      {"1 at a time, drained at the boundaries", 1, true, false},
      {"7 at a time", 7, false, false},
      {"a frame at a time, drained after each (live)", 160, false, true},
      {"4096 at a time, drained at the boundaries", 4096, true, false},
      {"a chunk at a time", 32756, false, false},
      {"40000 at a time", 40000, false, false},
      {"random, drained at the boundaries", 0, true, false},
      {"random", 0, false, false},
  };
  const std::vector<std::int16_t> in = speech();
  for (int channels : {40, 25}) {
    const earmodel::Coefficients co = bank(channels);
    earmodel::Options one;
    one.workers = 1;
    const earmodel::Frames whole = earmodel::analyse(in, co, one);
    ASSERT_EQ(whole.frames, 205u + 26u);
    for (int workers : {1, 3, 8}) {
      for (const push_case& c : cases) {
        SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(workers) + " workers, " +
                     c.name);
        seen got;
        earmodel::Options o;
        o.workers = workers;
        o.on_frame = got.callback();
        // Without the arrays, as a bounded stream runs; with them the second time round.
        o.keep_frames = o.image = (c.size == 0 && !c.drain_at_boundaries);
        earmodel::Stream stream(co, o);
        pieces sizes{c.size};
        std::size_t pos = 0;
        const std::size_t* boundary = std::begin(boundaries);
        while (pos < in.size()) {
          std::size_t n = std::min(sizes.next(), in.size() - pos);
          if (c.drain_at_boundaries && boundary != std::end(boundaries)) n = std::min(n, *boundary - pos);
          stream.push(std::span<const std::int16_t>(in).subspan(pos, n));
          pos += n;
          const bool at_boundary = boundary != std::end(boundaries) && pos == *boundary;
          if (at_boundary) ++boundary;
          if (c.drain_every_push || (c.drain_at_boundaries && at_boundary)) {
            stream.drain();
            const std::size_t frames = earmodel::frame_count(pos, 160);
            ASSERT_EQ(stream.frames(), frames) << "after " << pos << " samples";
            ASSERT_EQ(got.env.size(), frames * 40);
            ASSERT_TRUE(same_doubles(got.env.data(), whole.env.data(), frames * 40)) << pos;
            ASSERT_TRUE(same_doubles(got.syn.data(), whole.syn.data(), frames * 40)) << pos;
          }
        }
        EXPECT_EQ(stream.samples(), in.size());
        const earmodel::Frames f = stream.finish();
        EXPECT_TRUE(got.in_order);
        EXPECT_EQ(f.frames, whole.frames);
        EXPECT_EQ(f.model_channels, channels);
        ASSERT_EQ(got.env.size(), whole.env.size());
        EXPECT_TRUE(same_doubles(got.env.data(), whole.env.data(), whole.env.size()));
        EXPECT_TRUE(same_doubles(got.syn.data(), whole.syn.data(), whole.syn.size()));
        EXPECT_EQ(std::memcmp(&f.env_max, &whole.env_max, 8), 0);
        EXPECT_EQ(std::memcmp(&f.syn_max, &whole.syn_max, 8), 0);
        if (o.keep_frames) {
          EXPECT_TRUE(f.env == whole.env && f.syn == whole.syn);
          EXPECT_TRUE(f.image == whole.image);
        } else {
          EXPECT_TRUE(f.env.empty() && f.syn.empty() && f.image.empty());
        }
      }
    }
  }
}

// A stream that ends at a boundary gives the frames, maxima and image of analyse() over those
// samples: the first frames of the whole, and for no samples no frames at all.
TEST(EarmodelStream, EndingAtEachBoundary) {
  const std::vector<std::int16_t> in = speech();
  const earmodel::Coefficients& co = earmodel::shipped_coefficients();
  earmodel::Options one;
  one.workers = 1;
  const earmodel::Frames whole = earmodel::analyse(in, co, one);
  std::vector<std::size_t> lengths(std::begin(boundaries), std::end(boundaries));
  lengths.push_back(0);
  pieces sizes{0};
  for (std::size_t n : lengths) {
    SCOPED_TRACE(std::to_string(n) + " samples");
    const std::span<const std::int16_t> part = std::span<const std::int16_t>(in).first(n);
    const earmodel::Frames once = earmodel::analyse(part, co, one);
    earmodel::Options o;
    o.workers = n % 2 ? 3 : 8;
    earmodel::Stream stream(co, o);
    for (std::size_t pos = 0; pos < n;) {
      const std::size_t k = std::min(sizes.next(), n - pos);
      stream.push(part.subspan(pos, k));
      pos += k;
    }
    const earmodel::Frames f = stream.finish();
    ASSERT_EQ(f.frames, earmodel::frame_count(n, 160));
    EXPECT_TRUE(same_doubles(f.env.data(), whole.env.data(), f.env.size()));
    EXPECT_TRUE(same_doubles(f.syn.data(), whole.syn.data(), f.syn.size()));
    EXPECT_TRUE(f.env == once.env && f.syn == once.syn && f.image == once.image);
    EXPECT_EQ(std::memcmp(&f.env_max, &once.env_max, 8), 0);
    EXPECT_EQ(std::memcmp(&f.syn_max, &once.syn_max, 8), 0);
    EXPECT_EQ(f.image.size(), n == 0 ? 0 : std::max<std::size_t>(f.frames, 4) * 128);
  }
  const earmodel::Frames none = earmodel::Stream(co).finish();
  EXPECT_EQ(none.frames, 0u);
  EXPECT_EQ(none.env_max, -32767.0);
  EXPECT_EQ(none.syn_max, -32767.0);
}

// The image as a second pass over the frames as they were written: image_row against the
// maxima finish() reports, rows from frame 4 on and the last one four times more.
TEST(EarmodelStream, ImageFromTheWrittenFrames) {
  const std::vector<std::int16_t> in = speech();
  const earmodel::Coefficients& co = earmodel::shipped_coefficients();
  const earmodel::Frames whole = earmodel::analyse(in, co);
  seen got;
  earmodel::Options o;
  o.keep_frames = o.image = false;
  o.on_frame = got.callback();
  earmodel::Stream stream(co, o);
  stream.push(in);
  const earmodel::Frames f = stream.finish();
  std::vector<std::int16_t> image;
  std::int16_t row[128];
  for (std::size_t n = 0; n < f.frames; ++n) {
    earmodel::image_row(&got.env[n * 40], &got.syn[n * 40], f.env_max, f.syn_max, row);
    if (n >= earmodel::image_held_back) image.insert(image.end(), row, row + 128);
  }
  for (int i = 0; i < earmodel::image_held_back; ++i) image.insert(image.end(), row, row + 128);
  EXPECT_TRUE(image == whole.image);
}

// Errors: the frame length at once, the callback's own exception out of the push that ran it,
// and after that, or after finish, nothing more is taken; a stream dropped half way just ends.
TEST(EarmodelStream, FailuresEndTheStream) {
  const std::vector<std::int16_t> in = speech();
  const earmodel::Coefficients& co = earmodel::shipped_coefficients();
  earmodel::Options bad;
  bad.frame_ms = 0.01;
  try {
    earmodel::Stream s(co, bad);
    ADD_FAILURE() << "a frame of no samples was taken";
  } catch (const earmodel::Error& e) {
    EXPECT_EQ(e.code(), earmodel::err_bad_frame);
  }
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    earmodel::Options o;
    o.workers = workers;
    o.on_frame = [](std::size_t n, const double*, const double*) {
      if (n == 30) throw std::runtime_error("enough");
    };
    earmodel::Stream s(co, o);
    try {
      for (std::size_t pos = 0; pos < in.size(); pos += 1000)
        s.push(std::span<const std::int16_t>(in).subspan(pos, std::min<std::size_t>(1000, in.size() - pos)));
      s.drain();
      ADD_FAILURE() << "the callback's exception was lost";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "enough");
    }
    EXPECT_THROW(s.push(in), std::logic_error);
    EXPECT_THROW(s.finish(), std::logic_error);
  }
  // Left unfinished with blocks in flight, a stream stops its workers as it goes.
  for (int workers : {1, 8}) {
    earmodel::Options o;
    o.workers = workers;
    earmodel::Stream left(co, o);
    left.push({});
    left.push(std::span<const std::int16_t>(in).first(30000));
  }
  earmodel::Stream done(co);
  done.push(in);
  done.finish();
  EXPECT_THROW(done.push(in), std::logic_error);
  EXPECT_THROW(done.drain(), std::logic_error);
}
