// The ADPCM decoder: byte accounting, the arithmetic of one step, clamping, the ends of the
// input, and that it stays inside the bytes and the room it is given (buffers here are
// exactly as large as stated, so the address sanitizer sees any step outside).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mavode/ADPCM.h"
#include "mavode/tests/adpcm_format.h"

namespace {

using Bytes = std::vector<unsigned char>;
using mavode::adpcmDecode4Bit;
using mavode::adpcmDecodeBlocks;
using mavode_test::adpcm_format;
using mavode_test::kStandardCoefs;

win16::PCMWAVEFORMAT out_format(unsigned bits) {
  win16::PCMWAVEFORMAT p{};
  p.wBitsPerSample = static_cast<std::uint16_t>(bits);
  return p;
}

// One block header: per channel predictor, step, first and second sample.
Bytes block_header(std::vector<int> pred, std::vector<int> delta, std::vector<int> samp1,
                   std::vector<int> samp2) {
  Bytes h;
  for (int p : pred) h.push_back(static_cast<unsigned char>(p));
  for (auto* v : {&delta, &samp1, &samp2}) {
    for (int x : *v) {
      h.push_back(static_cast<unsigned char>(x & 0xFF));
      h.push_back(static_cast<unsigned char>((x >> 8) & 0xFF));
    }
  }
  return h;
}

struct Decoded {
  std::uint32_t bytes;
  Bytes out;
};

Decoded decode(const Bytes& fmt, const Bytes& src, unsigned bits, std::size_t room) {
  const win16::PCMWAVEFORMAT pcm = out_format(bits);
  // Exactly sized copies: one byte more read or written is outside.
  std::vector<unsigned char> f(fmt), s(src);
  auto* dst = new unsigned char[room == 0 ? 1 : room];
  std::memset(dst, 0xEE, room == 0 ? 1 : room);
  const std::uint32_t n =
      adpcmDecode4Bit(reinterpret_cast<const win16::ADPCMWAVEFORMAT*>(f.data()),
                      s.empty() ? nullptr : s.data(), &pcm, dst, static_cast<std::uint32_t>(s.size()),
                      static_cast<std::uint32_t>(f.size()), static_cast<std::uint32_t>(room));
  Decoded d{n, Bytes(dst, dst + std::min<std::size_t>(n, room))};
  delete[] dst;
  return d;
}

std::int16_t sample16(const Bytes& out, std::size_t i) {
  return static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
}

Bytes with_codes(Bytes block, std::size_t total, unsigned char code_byte = 0x12) {
  block.resize(total, code_byte);
  return block;
}

TEST(Adpcm, ByteAccountingOfWholeBlocks) {
  const Bytes mono = with_codes(block_header({0}, {16}, {0}, {0}), 256);
  const Bytes stereo = with_codes(block_header({0, 1}, {16, 20}, {0, 0}, {0, 0}), 512);
  struct Case {
    const char* name;
    unsigned channels;
    Bytes src;
    unsigned bits;
    std::uint32_t result;
  } cases[] = {
      {"mono 8-bit", 1, mono, 8, 500},
      {"mono 16-bit", 1, mono, 16, 1000},
      {"stereo 8-bit", 2, stereo, 8, 1000},
      {"stereo 16-bit", 2, stereo, 16, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(adpcm_format(c.channels, 500, kStandardCoefs), c.src, c.bits, 4096).bytes, c.result);
  }
}

TEST(Adpcm, OneStepOfTheArithmetic) {
  // Step 16, prediction 0 (both samples 0): code 7 gives 112 and step 38; then code -8
  // with step 38 and prediction 112 gives -192 and step 114.
  Bytes src = block_header({0}, {16}, {0}, {0});
  src.push_back(0x78);
  const Decoded d = decode(adpcm_format(1, 4, kStandardCoefs), src, 16, 64);
  ASSERT_EQ(d.bytes, 8u);
  EXPECT_EQ(sample16(d.out, 0), 0);  // older header sample first
  EXPECT_EQ(sample16(d.out, 1), 0);
  EXPECT_EQ(sample16(d.out, 2), 112);
  EXPECT_EQ(sample16(d.out, 3), -8 * 38 + 112);

  // Code -8 first: -128 and step (768*16)/256 = 48; then code 1 adds that step to the
  // prediction (-128*256)/256.
  src = block_header({0}, {16}, {0}, {0});
  src.push_back(0x81);
  const Decoded e = decode(adpcm_format(1, 4, kStandardCoefs), src, 16, 64);
  ASSERT_EQ(e.bytes, 8u);
  EXPECT_EQ(sample16(e.out, 2), -128);
  EXPECT_EQ(sample16(e.out, 3), 48 - 128);
}

TEST(Adpcm, StepIsHeldAtSixteen) {
  // Code 0 with step 16 would give (230*16)/256 = 14: held at 16, so code 1 then adds 16.
  Bytes src = block_header({2}, {16}, {0}, {0});  // predictor (0,0): prediction always 0
  src.push_back(0x01);
  const Decoded d = decode(adpcm_format(1, 4, kStandardCoefs), src, 16, 64);
  ASSERT_EQ(d.bytes, 8u);
  EXPECT_EQ(sample16(d.out, 2), 0);
  EXPECT_EQ(sample16(d.out, 3), 16);
}

TEST(Adpcm, ClampingAndEightBitOutput) {
  // Prediction 2 x 32767 with (512, -256) and samp2 0, plus 7 x 1000: clamped to 32767.
  Bytes up = block_header({1}, {1000}, {32767}, {0});
  up.push_back(0x70);
  Decoded d = decode(adpcm_format(1, 3, kStandardCoefs), up, 16, 64);
  ASSERT_EQ(d.bytes, 6u);
  EXPECT_EQ(sample16(d.out, 2), 32767);
  d = decode(adpcm_format(1, 3, kStandardCoefs), up, 8, 64);
  ASSERT_EQ(d.bytes, 3u);
  EXPECT_EQ(d.out[0], 0x80);  // 0 -> 128
  EXPECT_EQ(d.out[1], 0xFF);  // 32767 -> 0xFF
  EXPECT_EQ(d.out[2], 0xFF);

  Bytes down = block_header({1}, {1000}, {-32768}, {0});
  down.push_back(0x80);
  d = decode(adpcm_format(1, 3, kStandardCoefs), down, 8, 64);
  ASSERT_EQ(d.bytes, 3u);
  EXPECT_EQ(d.out[1], 0x00);  // -32768 -> 0x00
  EXPECT_EQ(d.out[2], 0x00);

  // The prediction is formed in 32 bits: (-32768 x -32768) x 2 wraps to -2^31, so the sum
  // is clamped low, as stored files were decoded.
  Bytes wrap = block_header({0}, {16}, {-32768}, {-32768});
  wrap.push_back(0x00);
  d = decode(adpcm_format(1, 3, {{-32768, -32768}}), wrap, 16, 64);
  ASSERT_EQ(d.bytes, 6u);
  EXPECT_EQ(sample16(d.out, 2), -32768);
}

TEST(Adpcm, EndsOfTheInput) {
  const Bytes fmt = adpcm_format(1, 500, kStandardCoefs);
  const Bytes block = with_codes(block_header({0}, {16}, {0}, {0}), 256);
  Bytes two = block;
  two.insert(two.end(), block.begin(), block.end());
  Bytes cut = block;
  cut.insert(cut.end(), block.begin(), block.begin() + 100);  // 7 header + 93 code bytes
  struct Case {
    const char* name;
    Bytes src;
    std::uint32_t result;
  } cases[] = {
      {"two blocks", two, 1000},
      {"second block cut in its codes", cut, 500 + 2 + 186},
      {"second block cut in its header", Bytes(two.begin(), two.begin() + 256 + 6), 500},
      {"shorter than a header", Bytes(block.begin(), block.begin() + 6), 0},
      {"just a header", Bytes(block.begin(), block.begin() + 7), 2},
      {"nothing", Bytes{}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(fmt, c.src, 8, 4096).bytes, c.result);
  }
  // Stereo: a frame is one code byte; an input cut after 3 code bytes gives 2 + 3 frames.
  const Bytes st = with_codes(block_header({0, 0}, {16, 16}, {0, 0}, {0, 0}), 14 + 3);
  EXPECT_EQ(decode(adpcm_format(2, 500, kStandardCoefs), st, 16, 4096).bytes, 5u * 2 * 2);
}

TEST(Adpcm, BadPredictorYieldsNothingForTheWholeCall) {
  const Bytes good = with_codes(block_header({0}, {16}, {0}, {0}), 256);
  Bytes bad = good;
  bad[0] = 7;  // the table has 7 entries: 0..6
  Bytes src = good;
  src.insert(src.end(), bad.begin(), bad.end());
  EXPECT_EQ(decode(adpcm_format(1, 500, kStandardCoefs), src, 8, 4096).bytes, 0u);
  // Stereo: the second channel's index counts too.
  const Bytes st = with_codes(block_header({0, 9}, {16, 16}, {0, 0}, {0, 0}), 512);
  EXPECT_EQ(decode(adpcm_format(2, 500, kStandardCoefs), st, 8, 4096).bytes, 0u);
}

TEST(Adpcm, StaysInsideWhatItIsGiven) {
  const Bytes block = with_codes(block_header({6}, {16}, {100}, {-100}), 256);
  // A record whose coefficient table is cut short: index 6 lies outside the copied bytes.
  Bytes short_fmt = adpcm_format(1, 500, kStandardCoefs);
  short_fmt.resize(22 + 4 * 6);
  EXPECT_EQ(decode(short_fmt, block, 8, 4096).bytes, 0u);
  // A record too short for the block fields at all.
  const Bytes full = adpcm_format(1, 500, kStandardCoefs);
  EXPECT_EQ(decode(Bytes(full.begin(), full.begin() + 20), block, 8, 4096).bytes, 0u);
  // Room for fewer samples than the block holds: whole frames up to the room.
  const Decoded d = decode(adpcm_format(1, 500, kStandardCoefs), block, 16, 301);
  EXPECT_EQ(d.bytes, 300u);
  EXPECT_EQ(decode(adpcm_format(1, 500, kStandardCoefs), block, 8, 1).bytes, 0u);
  const Bytes st = with_codes(block_header({0, 0}, {16, 16}, {0, 0}, {0, 0}), 512);
  EXPECT_EQ(decode(adpcm_format(2, 500, kStandardCoefs), st, 16, 4 * 3 + 2).bytes, 12u);
  // More samples per block than the room the player gives (four times the block size).
  EXPECT_EQ(decode(adpcm_format(1, 65535, kStandardCoefs), block, 8, 4 * 256).bytes, 2u + 249 * 2);
}

TEST(Adpcm, ChannelCountsOutsideOneAndTwoYieldNothing) {
  const Bytes block = with_codes(block_header({0, 0, 0}, {16, 16, 16}, {0, 0, 0}, {0, 0, 0}), 256);
  for (unsigned channels : {0u, 3u, 255u}) {
    SCOPED_TRACE(channels);
    EXPECT_EQ(decode(adpcm_format(channels, 500, kStandardCoefs), block, 8, 4096).bytes, 0u);
  }
}

}  // namespace

namespace {

// The decoder as the algorithm reads, one code at a time with a check before every byte:
// what the decoder's whole-byte loops must give, byte for byte and in the count.
std::uint32_t plain_decode(const Bytes& fmt, const Bytes& src, unsigned bits, Bytes& dst) {
  static const int gai[16] = {230, 230, 230, 230, 307, 409, 512, 614, 768, 614, 512, 409, 307, 230, 230, 230};
  auto s16 = [](const unsigned char* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); };
  const unsigned C = fmt[2], preds = fmt[20];
  const unsigned spb = fmt[18] | (fmt[19] << 8);
  const std::size_t sb = bits == 8 ? 1 : 2;
  std::uint64_t pos = 0;
  std::uint32_t decoded = 0;
  std::size_t out = 0;
  auto put = [&](int s) {
    if (sb == 1) {
      dst[out++] = static_cast<unsigned char>((s >> 8) + 128);
    } else {
      dst[out++] = static_cast<unsigned char>(s & 0xFF);
      dst[out++] = static_cast<unsigned char>((s >> 8) & 0xFF);
    }
  };
  while (pos < src.size()) {
    const std::uint64_t h = pos;
    pos += 7 * C;
    if (pos > src.size()) break;
    int c1[2], c2[2], delta[2], s1[2], s2[2];
    for (unsigned c = 0; c < C; ++c) {
      if (src[h + c] >= preds) return 0;
      c1[c] = s16(&fmt[22 + 4 * src[h + c]]);
      c2[c] = s16(&fmt[24 + 4 * src[h + c]]);
      delta[c] = s16(&src[h + C + 2 * c]);
      s1[c] = s16(&src[h + 3 * C + 2 * c]);
      s2[c] = s16(&src[h + 5 * C + 2 * c]);
    }
    if (out + 2 * C * sb > dst.size()) break;
    for (unsigned c = 0; c < C; ++c) put(s2[c]);
    for (unsigned c = 0; c < C; ++c) put(s1[c]);
    decoded += 2;
    bool high = true;
    int saved = 0;
    for (unsigned n = 2; n < spb; ++n) {
      if (out + C * sb > dst.size()) return decoded * static_cast<std::uint32_t>(sb * C);
      for (unsigned c = 0; c < C; ++c) {
        int code;
        if (high) {
          if (++pos > src.size()) return decoded * static_cast<std::uint32_t>(sb * C);
          const auto b = static_cast<std::int8_t>(src[pos - 1]);
          code = b >> 4;
          saved = ((b & 0x0F) ^ 0x08) - 0x08;
        } else {
          code = saved;
        }
        high = !high;
        const int d = delta[c];
        int next = static_cast<std::int16_t>((gai[code & 15] * d) >> 8);
        delta[c] = next < 16 ? 16 : next;
        const auto sum =
            static_cast<std::uint32_t>(s1[c] * c1[c]) + static_cast<std::uint32_t>(s2[c] * c2[c]);
        int s = code * d + (static_cast<std::int32_t>(sum) >> 8);
        s = s > 32767 ? 32767 : s < -32768 ? -32768 : s;
        put(s);
        s2[c] = s1[c];
        s1[c] = s;
      }
      ++decoded;
    }
  }
  return decoded * static_cast<std::uint32_t>(sb * C);
}

TEST(Adpcm, WholeByteLoopsMatchTheCodeByCodeForm) {
  std::uint32_t x = 7;
  auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  // Extreme coefficients and steps as well as the standard ones, so that clamping, the
  // held step and the wrapping sum all occur.
  const std::vector<std::pair<int, int>> coefs = {
      {256, 0}, {512, -256}, {-32768, -32768}, {32767, 32767}, {0, 0}};
  int nonzero = 0;
  for (unsigned channels : {1u, 2u}) {
    for (unsigned spb : {0u, 1u, 2u, 3u, 4u, 9u, 10u, 61u, 62u, 500u}) {
      for (unsigned bits : {8u, 16u}) {
        for (int round = 0; round < 12; ++round) {
          SCOPED_TRACE(testing::Message() << channels << " channels, " << spb << " samples per block, "
                                          << bits << " bits, round " << round);
          const Bytes fmt = adpcm_format(channels, spb, coefs);
          Bytes src(next() % 700);
          for (auto& b : src) b = static_cast<unsigned char>(next());
          // Valid predictor indices at the block heads, mostly.
          const std::size_t block = 7 * channels + (spb > 2 ? ((spb - 2) * channels + 1) / 2 : 0);
          for (std::size_t at = 0; at < src.size(); at += block) {
            for (unsigned c = 0; c < channels && at + c < src.size(); ++c) {
              src[at + c] = static_cast<unsigned char>(next() % (round == 11 ? 6 : 5));
            }
          }
          const std::size_t room = round % 3 == 0 ? next() % 400 : 4096 * 2;
          Bytes expected(room, 0xEE);
          const std::uint32_t n = plain_decode(fmt, src, bits, expected);
          const Decoded d = decode(fmt, src, bits, room);
          ASSERT_EQ(d.bytes, n);
          nonzero += n != 0;
          ASSERT_EQ(d.out, Bytes(expected.begin(), expected.begin() + std::min<std::size_t>(n, room)));
        }
      }
    }
  }
  EXPECT_GT(nonzero, 300) << "most cases decode something";
}

// The blocks of a buffer decoded side by side give what one call per block gives, whatever
// the blocks hold: the plain shape writers use, samples per block that leave codes over (a
// second header inside the block) or want more than the block holds, predictors outside
// the table, a short last block, and too little room per block.
TEST(Adpcm, BlocksSideBySideMatchOneCallPerBlock) {
  std::uint32_t x = 11;
  auto next = [&] {
    x = x * 1664525u + 1013904223u;
    return x >> 8;
  };
  const std::vector<std::pair<int, int>> coefs = {
      {256, 0}, {512, -256}, {-32768, -32768}, {32767, 32767}, {0, 0}};
  struct Shape {
    unsigned channels, align, spb;
  } shapes[] = {{1, 256, 500}, {1, 256, 501}, {1, 256, 499}, {1, 256, 300},   {1, 256, 700},
                {1, 7, 2},     {1, 64, 116},  {2, 512, 500}, {2, 2048, 2036}, {2, 512, 400},
                {2, 512, 600}, {2, 14, 2},    {2, 64, 52}};
  int nonzero = 0;
  for (const Shape& sh : shapes) {
    for (unsigned bits : {8u, 16u}) {
      // From round 8 on, runs long enough for the sixteen-lane form (sixteen mono or eight
      // stereo blocks) once or twice, with the eight-lane form and single blocks after them.
      for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(testing::Message() << sh.channels << " channels, align " << sh.align << ", " << sh.spb
                                        << " samples per block, " << bits << " bits, round " << round);
        const Bytes fmt = adpcm_format(sh.channels, sh.spb, coefs, sh.align);
        const std::size_t blocks = round < 8 ? 1 + next() % 20 : 16 + next() % 24;
        Bytes src(blocks * sh.align - (round % 2 ? next() % sh.align : 0));
        for (auto& b : src) b = static_cast<unsigned char>(next());
        for (std::size_t at = 0; at < src.size(); at += sh.align) {
          for (unsigned c = 0; c < sh.channels && at + c < src.size(); ++c) {
            src[at + c] = static_cast<unsigned char>(next() % (round == 7 || round == 10 ? 6 : 5));
          }
        }
        const std::uint32_t room =
            round % 4 == 3 ? static_cast<std::uint32_t>(next() % (4 * sh.align)) : 4 * sh.align * (bits / 8);
        const auto out = out_format(bits);
        const auto* wf = reinterpret_cast<const win16::ADPCMWAVEFORMAT*>(fmt.data());
        const auto fmt_bytes = static_cast<std::uint32_t>(fmt.size());

        Bytes expected;
        Bytes piece(room + 1);
        for (std::size_t at = 0; at < src.size(); at += sh.align) {
          const auto len = static_cast<std::uint32_t>(std::min<std::size_t>(sh.align, src.size() - at));
          const std::uint32_t n =
              adpcmDecode4Bit(wf, src.data() + at, &out, piece.data(), len, fmt_bytes, room);
          expected.insert(expected.end(), piece.begin(), piece.begin() + n);
        }
        Bytes got(blocks * room + 1, 0xEE);
        const std::uint32_t n = adpcmDecodeBlocks(wf, src.data(), &out, got.data(),
                                                  static_cast<std::uint32_t>(src.size()), fmt_bytes, room);
        ASSERT_EQ(n, expected.size());
        ASSERT_EQ(Bytes(got.begin(), got.begin() + n), expected);
        nonzero += n != 0;
      }
    }
  }
  EXPECT_GT(nonzero, 150) << "most cases decode something";
}

}  // namespace
