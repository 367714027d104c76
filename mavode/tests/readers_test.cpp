// Each reader on small hand-built files: what it claims, what it leaves in the playback
// state and where it leaves the stream, including the damaged headers a file can carry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "mavode/mavode.h"
#include "mavode/readers.h"
#include "mavode/tests/reader_fixture.h"

namespace {

using namespace mavode;
using test::Bytes;
using test::Outcome;
using test::Preset;
// The data_bytes value expected wherever no WAVE data length was taken: in every case for the
// other formats and in raw playback, and when the WAVE reader declines. A damaged WAVE file
// expects 0 instead.
constexpr std::uint32_t kToEnd = 0x7FFFFFFF;

// ---- RIFF WAVE ----

Bytes riff(const Bytes& body) { return Bytes().str("RIFF").le32(4 + body.size()).str("WAVE").raw(body); }

// A chunk with its pad byte; declared overrides the length field.
Bytes chunk(const std::string& id, const Bytes& contents, std::optional<std::uint32_t> declared = {}) {
  // Only the length field follows declared; the contents and the pad byte keep their real size. A
  // 16-byte format chunk declared as 15 therefore still has its data chunk at offset 36, where a
  // reader that rounds 15 up to 16 finds it.
  Bytes b;
  b.str(id).le32(declared.value_or(static_cast<std::uint32_t>(contents.size()))).raw(contents);
  // The pad byte is not counted in the length. A 17-byte format chunk takes 8 + 17 + 1 = 26 bytes,
  // which moves the samples from offset 44 to 46.
  if (contents.size() & 1) b.u8(0);
  return b;
}

// Builds the 16-byte form without an extension. In a file where it comes first, the samples start
// at 12 + 8 + 16 + 8 = 44, the position most WAVE cases expect. Two channels of 16 bits at 44100
// give an align of 4 and 176400 bytes per second.
Bytes pcm_fmt(unsigned tag, unsigned channels, std::uint32_t rate, unsigned bits) {
  const unsigned align = channels * bits / 8;
  return Bytes().le16(tag).le16(channels).le32(rate).le32(rate * align).le16(align).le16(bits);
}

// The seven standard predictor pairs of WAVE format tag 2, in their standard order. They are
// fixed-point numbers in which 256 stands for 1, so the second pair means 2 and -1.
constexpr int kCoefs[7][2] = {{256, 0}, {512, -256}, {0, 0}, {192, 64}, {240, 0}, {460, -208}, {392, -232}};

// An ADPCM format chunk; coefs_present pairs of the table are stored (wNumCoef says 7).
Bytes adpcm_fmt(unsigned channels, unsigned block_align, unsigned samples_per_block, int coefs_present = 7) {
  // With all seven pairs the chunk holds 16 + 2 + 2 + 2 + 28 = 50 bytes, and the samples start at
  // 20 + 50 + 8 = 78. With two pairs it holds 30, while the count still says 7. The cases rely on
  // two limits: a mono block of 1024 samples plays but 1025 expects no data, and a stereo block of
  // 13 bytes is too small, each channel needing a 7-byte header.
  Bytes b;
  b.le16(2).le16(channels).le32(22050).le32(11155).le16(block_align).le16(4).le16(32);
  b.le16(samples_per_block).le16(7);
  // The mask turns a negative coefficient into its 16-bit two's complement form: -256 is stored as
  // 0xFF00.
  for (int i = 0; i < coefs_present; ++i) b.le16(kCoefs[i][0] & 0xFFFF).le16(kCoefs[i][1] & 0xFFFF);
  return b;
}

// The values repeat from run to run but don't decide a result, since an Outcome records lengths
// and positions and not the sound itself.
Bytes samples(std::size_t n) {
  Bytes b;
  for (std::size_t i = 0; i < n; ++i) b.u8(static_cast<unsigned>(i * 7));
  return b;
}

// n counts the contents with the "INFO" tag, so it must be at least 4, or n - 4 wraps round to a
// huge fill. list_chunk(10) takes 18 bytes in the file.
Bytes list_chunk(std::size_t n) { return chunk("LIST", Bytes().str("INFO").fill(n - 4, 'x')); }

// ---- IFF ----

Bytes form(const std::string& kind, const Bytes& body) {
  // The big-endian length counts the four bytes of kind but not the first eight, as in riff().
  // Body chunks start at offset 12.
  return Bytes().str("FORM").be32(4 + body.size()).str(kind).raw(body);
}

// The big-endian twin of chunk(): declared changes only the length field, and the pad byte depends
// on the real contents. The 7-byte "voice17" therefore takes 8 + 7 + 1 = 16 bytes.
Bytes iff_chunk(const std::string& id, const Bytes& contents, std::optional<std::uint32_t> declared = {}) {
  Bytes b;
  b.str(id).be32(declared.value_or(static_cast<std::uint32_t>(contents.size()))).raw(contents);
  if (contents.size() & 1) b.u8(0);
  return b;
}

// The contents come to 20 bytes, with the rate at offset 12 and the compression byte at 15. The
// chunk takes 28 bytes, so in the plainest voice file the samples start at 12 + 28 + 8 = 48.
Bytes vhdr(unsigned rate, unsigned compression = 0) {
  return iff_chunk("VHDR", Bytes().be32(100).be32(0).be32(0).be16(rate).u8(1).u8(compression).be32(0x10000));
}

// The 80-bit extended form of a finite non-zero double.
Bytes extended(double x) {
  Bytes b;
  int e = 0;
  // frexp gives a fraction from 0.5 up to but not including 1, so scaling by 2^64 sets the top
  // bit, the explicit integer bit of the format, and still fits 64 bits. Zero has no such fraction
  // and can't be built here.
  const double m = std::frexp(std::fabs(x), &e);
  const auto mant = static_cast<std::uint64_t>(std::ldexp(m, 64));
  // The format wants a mantissa from 1 to 2, twice what frexp gives, so the exponent drops by one
  // before the bias of 16383 is added. For 8000, e is 13 and the field is 16383 + 12 = 0x400B,
  // with a mantissa starting 0xFA00.
  b.be16((x < 0 ? 0x8000 : 0) | (16383 + e - 1));
  b.be32(static_cast<std::uint32_t>(mant >> 32)).be32(static_cast<std::uint32_t>(mant));
  return b;
}

// With a 10-byte rate the contents are 18 bytes; the case with the wrong length builds its own 20.
// The frame count stays at 1000 whatever sound follows. The expected rates show the conversion:
// 22050.5 becomes 22050, and 70000 keeps its low 16 bits, 70000 - 65536 = 4464.
Bytes comm(unsigned channels, unsigned bits, const Bytes& rate) {
  return iff_chunk("COMM", Bytes().be16(channels).be32(1000).be16(bits).raw(rate));
}

// Two 4-byte fields, both zero here, come before the samples, so after a normal COMM chunk the
// sound starts at 12 + 26 + 8 + 8 = 54.
Bytes ssnd(std::size_t n) { return iff_chunk("SSND", Bytes().be32(0).be32(0).raw(samples(n))); }
Bytes body(std::size_t n) { return iff_chunk("BODY", samples(n)); }

// ---- AU ----

Bytes au_header(const std::string& magic, bool big, std::uint32_t hdr_size, std::uint32_t encoding,
                std::uint32_t rate, std::uint32_t channels) {
  Bytes b;
  b.str(magic.substr(0, 4));
  // Six fields of four bytes, signature included, make 24 bytes. hdr_size is written as given and
  // adds no padding, so a case can name an offset inside its samples, such as 40, or one far past
  // the end of the file.
  for (std::uint32_t v : {hdr_size, 1000u, encoding, rate, channels}) big ? b.be32(v) : b.le32(v);
  return b;
}

// ---- VOC ----

Bytes voc_header(unsigned first_block = 26) {
  // The text and its end mark take 20 bytes and the three words 6, which makes 26, the default
  // offset of the first block. The last word checks the version: the complement of 0x010A plus
  // 0x1234 gives 0x1129 in 16 bits. Other offsets let the cases point before or beyond the file.
  return Bytes().str("Creative Voice File").u8(0x1A).le16(first_block).le16(0x010A).le16(0x1129);
}
Bytes voc_block(unsigned type, const Bytes& contents) {
  // One type byte and a 24-bit length, with no pad byte after odd contents. An empty block is
  // therefore 4 bytes long.
  return Bytes().u8(type).le24(contents.size()).raw(contents);
}
Bytes voc_sound(unsigned time_constant, unsigned packing, std::size_t n) {
  // The length covers the two leading bytes as well as the samples, which start at 26 + 4 + 2 = 32
  // when this block comes first. Time constant 166 means 1000000 / (256 - 166) = 11111. In the
  // high-rate case the two bytes are read as one word, 0x0600, and 256000000 / (65536 - 1536)
  // gives 4000.
  return voc_block(1, Bytes().u8(time_constant).u8(packing).raw(samples(n)));
}

// ---- modules ----

Bytes module(const std::vector<unsigned>& order, std::size_t total, unsigned first = 'S') {
  Bytes b;
  // The first byte and 951 letters put the order table at offset 952 and the "M.K." mark at 1080.
  // A first byte of 0x1F makes the title unprintable, which the reader is expected to decline.
  b.u8(first).fill(951, 'a');
  std::vector<unsigned char> table(128, 0);
  // order may hold at most 128 entries, the size of the table; the unused ones stay 0. The highest
  // entry up to 128 decides where the samples are expected: entries 0 to 9 mean ten patterns and
  // position 1088 + 10 × 1024 = 11328, while an entry of 200 is passed over.
  for (std::size_t i = 0; i < order.size(); ++i) table[i] = static_cast<unsigned char>(order[i]);
  b.raw(table).str("M.K.");
  return b.pad_to(total, 0x11);
}

// One row of the table: a file, the command-line presets and the full state expected afterwards.
// Outcome is filled by position, so its values must keep the order claimed, type, speed, style,
// size, stereo, data_bytes, position.
struct Case {
  // Serves as both the file name and the test name, so it must be unique and made of letters,
  // digits and underscores.
  const char* name;
  test::reader_fn reader;  // nullptr: the whole recognition order
  Bytes file;
  Preset preset;
  Outcome expect;
  // Left empty in most rows, which makes the test also check that the reader prints nothing.
  const char* out = "";  // what the reader writes on standard output
};

// Expected positions are added up from the builders. In the row with two LIST chunks, 12 + 18 + 24
// + 14 + 8 = 76, where 14 includes a pad byte. Limits are tested from both sides, such as 3999 and
// 4000, or 25000 and 25001, for the smallest header. Rows for declined files matter too: what a
// reader sets before it gives up stays in the state, and the rows without a reader show it
// reaching raw playback.
std::vector<Case> cases() {
  // The length is given because the string holds a zero byte; without it the constructor would
  // stop there and this signature would be empty.
  const std::string au0("\0ds.", 4);
  const std::string sd0(".sd\0", 4);
  return {
      // RIFF WAVE
      {"wav_16bit_stereo",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 2, 44100, 16)) + chunk("data", samples(400))),
       {},
       {1, "wav", 44100, 1, 2, 1, 400, 44}},
      {"wav_rate_option_wins",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 2, 44100, 16)) + chunk("data", samples(400))),
       {22050, 0},
       {1, "wav", 22050, 1, 2, 1, 400, 44}},
      {"wav_16bit_is_signed_despite_u",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 16)) + chunk("data", samples(200))),
       {0, 2},
       {1, "wav", 8000, 1, 2, 0, 200, 44}},
      {"wav_8bit_keeps_command_line_coding",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + chunk("data", samples(200))),
       {0, 1},
       {1, "wav", 8000, 1, 0, 0, 200, 44}},
      {"wav_8bit_unsigned",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 11025, 8)) + chunk("data", samples(201))),
       {},
       {1, "wav", 11025, 0, 0, 0, 201, 44}},
      {"wav_odd_fmt_has_pad_byte",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8).u8(0xEE)) + chunk("data", samples(200))),
       {},
       {1, "wav", 8000, 0, 0, 0, 200, 46}},
      {"wav_list_chunks_passed_over",
       wav,
       riff(list_chunk(10) + chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) +
            chunk("LIST", Bytes().str("INFO").u8('a')) + chunk("data", samples(200))),
       {},
       {1, "wav", 8000, 0, 0, 0, 200, 76}},
      {"wav_adpcm",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 256, 500)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 512, 78}},
      {"wav_adpcm_stereo",
       wav,
       riff(chunk("fmt ", adpcm_fmt(2, 512, 500)) + chunk("data", samples(1024))),
       {},
       {1, "wav", 22050, 3, 0, 1, 1024, 78}},
      {"wav_other_tag_declined_after_16bit",
       wav,
       riff(chunk("fmt ", pcm_fmt(85, 2, 44100, 16)) + chunk("data", samples(200))),
       {},
       {0, "(null)", 0, 1, 2, 0, kToEnd, 36}},
      {"wav_fmt_too_short_declined",
       wav,
       riff(chunk("fmt ", Bytes().fill(14)) + chunk("data", samples(200))),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 20}},
      {"wav_fmt_15_bytes_read_as_16",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8).raw({}), 15) + chunk("data", samples(200))),
       {},
       {1, "wav", 8000, 0, 0, 0, 200, 44}},
      {"wav_data_without_fmt_keeps_options",
       wav,
       riff(chunk("data", samples(300))),
       {8000, 1},
       {1, "wav", 8000, 1, 0, 0, 300, 20}},
      {"wav_no_data_plays_nothing",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + list_chunk(120)),
       {},
       {1, "wav", 8000, 0, 0, 0, 0, 164}},
      {"wav_streamed_data_length",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + chunk("data", samples(200), 0xFFFFFFFF)),
       {},
       {1, "wav", 8000, 0, 0, 0, 0xFFFFFFFF, 44}},
      {"wav_not_wave",
       wav,
       Bytes().str("RIFF").le32(200).str("AVI ").pad_to(200),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      // damaged WAVE files: claimed, nothing plays, the stream at the end
      {"wav_negative_chunk_length",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + chunk("LIST", Bytes(), static_cast<std::uint32_t>(-8)) +
            chunk("data", samples(200))),
       {},
       {1, "wav", 8000, 0, 0, 0, 0, 252}},
      {"wav_chunk_past_end",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) + chunk("LIST", samples(100), 5000) +
            chunk("data", samples(100))),
       {},
       {1, "wav", 8000, 0, 0, 0, 0, 252}},
      {"wav_fmt_larger_than_file",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8), 0x10000000) + samples(200)),
       {},
       {1, "wav", 0, 0, 0, 0, 0, 236}},
      {"wav_fmt_length_at_limit",
       wav,
       riff(chunk("fmt ", pcm_fmt(1, 1, 8000, 8), 0x7FFFFFFF) + samples(200)),
       {},
       {1, "wav", 0, 0, 0, 0, 0, 236}},
      {"wav_adpcm_table_cut_short",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 256, 500, 2)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 0, 58}},
      {"wav_adpcm_block_align_0",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 0, 500)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 0, 78}},
      {"wav_adpcm_block_below_header",
       wav,
       riff(chunk("fmt ", adpcm_fmt(2, 13, 2)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 1, 0, 78}},
      {"wav_adpcm_no_channels",
       wav,
       riff(chunk("fmt ", adpcm_fmt(0, 256, 500)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 0, 78}},
      {"wav_adpcm_three_channels",
       wav,
       riff(chunk("fmt ", adpcm_fmt(3, 256, 20)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 1, 0, 78}},
      {"wav_adpcm_block_overflows_output",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 256, 1025)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 0, 78}},
      {"wav_adpcm_block_fills_output",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 256, 1024)) + chunk("data", samples(512))),
       {},
       {1, "wav", 22050, 3, 0, 0, 512, 78}},
      {"wav_second_fmt_replaces_adpcm",
       wav,
       riff(chunk("fmt ", adpcm_fmt(1, 256, 500)) + chunk("fmt ", pcm_fmt(1, 1, 8000, 8)) +
            chunk("data", samples(64))),
       {0, 1},
       {1, "wav", 22050, 1, 0, 0, 64, 102}},

      // IFF 8SVX and AIFF
      {"8svx_mono", svx, form("8SVX", vhdr(8363) + body(200)), {}, {1, "8svx", 8363, 1, 0, 0, kToEnd, 48}},
      {"8svx_rate_option_wins",
       svx,
       form("8SVX", vhdr(8363) + body(200)),
       {11025, 0},
       {1, "8svx", 11025, 1, 0, 0, kToEnd, 48}},
      {"8svx_text_chunks_and_pad_byte",
       svx,
       form("8SVX", iff_chunk("ANNO", Bytes().fill(300, 'a')) + iff_chunk("NAME", Bytes().str("voice17")) +
                        vhdr(8363) + body(200)),
       {},
       {1, "8svx", 8363, 1, 0, 0, kToEnd, 372}},
      {"aiff_16bit_stereo",
       svx,
       form("AIFF", comm(2, 16, extended(44100)) + ssnd(400)),
       {},
       {1, "aiff", 44100, 1, 1, 1, kToEnd, 54}},
      {"aiff_ignores_rate_option",
       svx,
       form("AIFF", comm(2, 16, extended(44100)) + ssnd(400)),
       {22050, 0},
       {1, "aiff", 44100, 1, 1, 1, kToEnd, 54}},
      {"aiff_rate_truncated",
       svx,
       form("AIFF", comm(1, 8, extended(22050.5)) + ssnd(400)),
       {},
       {1, "aiff", 22050, 1, 0, 0, kToEnd, 54}},
      {"aiff_comm_wrong_length",
       svx,
       form("AIFF",
            iff_chunk("COMM", Bytes().be16(2).be32(0).be16(16).raw(extended(8000)).be16(0)) + ssnd(400)),
       {},
       {0, "aiff", 0, 1, 0, 0, kToEnd, 20}},
      {"iff_without_sound_data",
       svx,
       form("8SVX", vhdr(8363) + iff_chunk("ANNO", Bytes().fill(200, 'a'))),
       {},
       {0, "(null)", 8363, 1, 0, 0, kToEnd, 248}},
      {"iff_other_form_type",
       svx,
       form("ILBM", iff_chunk("BMHD", Bytes().fill(200))),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      {"iff_chunk_past_end",
       svx,
       form("8SVX", iff_chunk("ANNO", Bytes().fill(200), 0xFFFFFFFF) + body(10)),
       {},
       {0, "(null)", 0, 1, 0, 0, kToEnd, 238}},
      {"iff_voice_header_cut_short",
       svx,
       form("8SVX", iff_chunk("ANNO", Bytes().fill(120, 'a')) + Bytes().str("VHDR").be32(20).fill(10)),
       {},
       {0, "(null)", 0, 1, 0, 0, kToEnd, 158}},
      {"aiff_infinite_rate_keeps_option",
       svx,
       form("AIFF", comm(1, 8, Bytes().be16(0x7FFF).be32(0x80000000).be32(0)) + ssnd(400)),
       {8000, 0},
       {1, "aiff", 8000, 1, 0, 0, kToEnd, 54}},
      {"aiff_negative_rate_ignored",
       svx,
       form("AIFF", comm(1, 8, extended(-8000)) + ssnd(400)),
       {},
       {1, "aiff", 0, 1, 0, 0, kToEnd, 54}},
      {"aiff_rate_beyond_32_bits_ignored",
       svx,
       form("AIFF", comm(1, 8, extended(1099511627776.0)) + ssnd(400)),
       {},
       {1, "aiff", 0, 1, 0, 0, kToEnd, 54}},
      {"aiff_rate_low_16_bits",
       svx,
       form("AIFF", comm(1, 8, extended(70000)) + ssnd(400)),
       {},
       {1, "aiff", 4464, 1, 0, 0, kToEnd, 54}},

      // AU
      {"au_big_endian",
       au,
       au_header(".snd", true, 24, 1, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 24}},
      {"au_little_endian",
       au,
       au_header("dns.", false, 24, 1, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 24}},
      {"au_short_signature_little",
       au,
       au_header(au0, false, 24, 2, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 1, 0, 0, kToEnd, 24}},
      {"au_short_signature_big",
       au,
       au_header(sd0, true, 24, 2, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 1, 0, 0, kToEnd, 24}},
      {"au_annotation_skipped",
       au,
       au_header(".snd", true, 40, 1, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 40}},
      {"au_large_header",
       au,
       au_header(".snd", true, 1000, 1, 8000, 1).raw(samples(1200)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 1000}},
      {"au_header_too_small",
       au,
       au_header(".snd", true, 20, 1, 8000, 1).raw(samples(200)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 24},
       ".AU header too small."},
      {"au_unknown_encoding",
       au,
       au_header(".snd", true, 24, 27, 8000, 1).raw(samples(200)),
       {0, 1},
       {1, "au", 8000, 1, 0, 0, kToEnd, 24},
       "Unsupported encoding in .AU header.\n"},
      {"au_16bit_stereo_is_msb_first",
       au,
       au_header("dns.", false, 24, 3, 44100, 2).raw(samples(200)),
       {11025, 0},
       {1, "au", 11025, 1, 1, 1, kToEnd, 24}},
      {"au_header_beyond_file",
       au,
       au_header(".snd", true, 1000000, 1, 8000, 1).raw(samples(176)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 200},
       "Unexpected EOF in .AU header\n"},

      // VOC
      {"voc_sound_block",
       voc,
       voc_header() + voc_sound(166, 0, 200),
       {},
       {1, "voc", 11111, 0, 0, 0, kToEnd, 32}},
      {"voc_high_rate_form",
       voc,
       voc_header() + voc_sound(0x00, 0x06, 200),
       {},
       {1, "voc", 4000, 0, 0, 0, kToEnd, 32}},
      {"voc_extended_stereo",
       voc,
       voc_header() + voc_block(8, Bytes().le16(59731).u8(0).u8(1)) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 22049, 0, 0, 1, kToEnd, 40}},
      {"voc_extended_mono",
       voc,
       voc_header() + voc_block(8, Bytes().le16(53927).u8(0).u8(0)) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 22051, 0, 0, 0, kToEnd, 40}},
      {"voc_rate_option_still_stereo",
       voc,
       voc_header() + voc_block(8, Bytes().le16(59731).u8(0).u8(1)) + voc_sound(166, 0, 200),
       {8000, 1},
       {1, "voc", 8000, 1, 0, 1, kToEnd, 40}},
      {"voc_text_passed_over",
       voc,
       voc_header() + voc_block(5, Bytes().str("hello there!")) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 11111, 0, 0, 0, kToEnd, 48}},
      {"voc_repeat_and_marker_blocks_passed_over",
       voc,
       voc_header() + voc_block(3, Bytes().le16(100).u8(166)) + voc_block(4, Bytes().le16(1)) +
           voc_block(6, Bytes().le16(0xFFFF)) + voc_block(7, Bytes()) + voc_block(2, samples(200)),
       {},
       {1, "voc", 0, 0, 0, 0, kToEnd, 53}},
      {"voc_type_9_is_not_skipped",
       voc,
       voc_header() + voc_block(9, Bytes()) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 11111, 0, 0, 0, kToEnd, 36}},
      {"voc_without_sound_block",
       voc,
       voc_header() + voc_block(3, Bytes().le16(100).u8(166)) + Bytes().u8(0).pad_to(140),
       {},
       {1, "voc", 0, 0, 0, 0, kToEnd, 34}},
      {"voc_negative_first_block",
       voc,
       voc_header(0x8000) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 0, 0, 0, 0, kToEnd, 232}},
      {"voc_first_block_beyond_file",
       voc,
       voc_header(5000) + voc_sound(166, 0, 200),
       {},
       {1, "voc", 0, 0, 0, 0, kToEnd, 232}},
      {"voc_text_past_end",
       voc,
       voc_header() + Bytes().u8(5).le24(0xFFFFFF).fill(200, 'a') + voc_sound(166, 0, 10),
       {},
       {1, "voc", 0, 0, 0, 0, kToEnd, 246}},

      // small headers and modules
      {"sndt",
       sndt,
       Bytes().str("SOUND").pad_to(20).le16(8000).pad_to(300),
       {},
       {1, "sndt", 8000, 0, 0, 0, kToEnd, 124}},
      {"sndt_rate_option_wins",
       sndt,
       Bytes().str("SOUND").pad_to(20).le16(8000).pad_to(300),
       {11025, 0},
       {1, "sndt", 11025, 0, 0, 0, kToEnd, 124}},
      {"sndr",
       sndr,
       Bytes().le16(0).le16(11025).pad_to(300, 0x80),
       {},
       {1, "sndr", 11025, 0, 0, 0, kToEnd, 8}},
      {"sndr_lowest_rate",
       sndr,
       Bytes().le16(0).le16(4000).pad_to(300, 0x80),
       {},
       {1, "sndr", 4000, 0, 0, 0, kToEnd, 8}},
      {"sndr_highest_rate",
       sndr,
       Bytes().le16(0).le16(25000).pad_to(300, 0x80),
       {},
       {1, "sndr", 25000, 0, 0, 0, kToEnd, 8}},
      {"sndr_rate_too_low",
       sndr,
       Bytes().le16(0).le16(3999).pad_to(300, 0x80),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      {"sndr_rate_too_high",
       sndr,
       Bytes().le16(0).le16(25001).pad_to(300, 0x80),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      {"sndr_negative_rate",
       sndr,
       Bytes().le16(0).le16(0x9C40).pad_to(300, 0x80),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      {"mod_ten_patterns",
       mod,
       module({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 12000),
       {},
       {1, "mod", 0, 1, 0, 0, kToEnd, 11328}},
      {"mod_entry_above_128_ignored",
       mod,
       module({0, 3, 200, 1}, 6000),
       {},
       {1, "mod", 0, 1, 0, 0, kToEnd, 5184}},
      {"mod_entry_128_counts", mod, module({128, 2}, 134000), {}, {1, "mod", 0, 1, 0, 0, kToEnd, 133184}},
      {"mod_cut_short", mod, module({0, 9}, 5000), {}, {1, "mod", 0, 1, 0, 0, kToEnd, 5000}},
      {"mod_file_too_short",
       mod,
       Bytes().str("Some text").pad_to(1000, 'x'),
       {},
       {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},
      {"mod_title_not_printable", mod, module({0, 1}, 3000, 0x1F), {}, {0, "(null)", 0, 0, 0, 0, kToEnd, 0}},

      // the whole order: what a declining reader leaves behind reaches raw playback
      {"order_aiff_left_behind",
       nullptr,
       form("AIFF",
            iff_chunk("COMM", Bytes().be16(2).be32(0).be16(16).raw(extended(8000)).be16(0)) + ssnd(400)),
       {},
       {0, "aiff", 11000, 1, 0, 0, kToEnd, 0}},
      {"order_wave_other_tag_raw_16bit",
       nullptr,
       riff(chunk("fmt ", pcm_fmt(85, 1, 8000, 16)) + chunk("data", samples(200))),
       {},
       {0, "(null)", 11000, 1, 2, 0, kToEnd, 0}},
      {"order_raw_taken_for_sndr",
       nullptr,
       Bytes().le16(0).le16(8000).pad_to(300, 0x80),
       {},
       {1, "sndr", 8000, 0, 0, 0, kToEnd, 8}},
      {"order_raw",
       nullptr,
       Bytes().str("plain text, not a sound").pad_to(2000, 'x'),
       {8000, 0},
       {0, "(null)", 8000, 0, 0, 0, kToEnd, 0}},
      {"order_au_before_mod",
       nullptr,
       au_header(".snd", true, 24, 1, 8000, 1).raw(module({0}, 3000)),
       {},
       {1, "au", 8000, 2, 0, 0, kToEnd, 24}},
  };
}

// GoogleTest finds this through the argument's type and prints the name for a failing row;
// otherwise it would dump the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own. The playback state is global, and test::run resets it before each
// row.
class Reader : public ::testing::TestWithParam<Case> {};

TEST_P(Reader, LeavesStateAndStream) {
  const Case& c = GetParam();
  const auto path = test::write_file(std::string(c.name) + ".snd", c.file);
  ::testing::internal::CaptureStdout();
  // The reader gets a real file on disk, with the state reset and the presets set after that. The
  // result is a copy, so it stays valid when the next run clears the state.
  const Outcome got = test::run(path, c.reader, c.preset);
  // Taking the text also ends the capture, so it has to come before any other output that should
  // reach the console.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.out);
  // The whole outcome is compared at once, and a mismatch prints every field through the
  // operator<< of Outcome.
  EXPECT_EQ(got, c.expect);
}

// The lambda replaces the default numbering with the row's name, so a single file can be picked
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Files, Reader, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine's view of an ADPCM file: the copied chunk, its size, and 8-bit output.
TEST(WaveAdpcm, KeepsFormatChunkForDecoder) {
  const auto path = test::write_file(
      "adpcm.wav", riff(chunk("fmt ", adpcm_fmt(2, 512, 500)) + chunk("data", samples(1024))));
  // These are ASSERTs because the lines below read through both pointers, which would crash if the
  // reader had declined the file. The blocks belong to the playback state and last until the next
  // run releases them.
  ASSERT_EQ(test::run(path, wav).claimed, 1);
  ASSERT_NE(adpcm_data, nullptr);
  ASSERT_NE(pcm_data, nullptr);
  // All 50 bytes of the chunk are kept, the coefficient table included, and not just the 16 common
  // ones.
  EXPECT_EQ(adpcm_data_bytes, 50u);
  EXPECT_EQ(adpcm_bytes, 1024u);
  EXPECT_EQ(adpcm_data->wfx.nBlockAlign, 512);
  // Reading the fields back through the struct shows that the bytes were copied in the layout the
  // decoder expects: 500 sits at offset 18 of the chunk, right after the extension size.
  EXPECT_EQ(adpcm_data->wSamplesPerBlock, 500);
  EXPECT_EQ(adpcm_data->wNumCoef, 7);
  EXPECT_EQ(adpcm_data->aCoef[0].iCoef1, 256);
  EXPECT_EQ(pcm_data->wBitsPerSample, 8);

  // A chunk larger than the file is never allocated.
  const auto big =
      test::write_file("big.wav", riff(chunk("fmt ", adpcm_fmt(1, 256, 500), 0x7FFFFF00) + samples(100)));
  // This run first releases the blocks of the stereo file, so the null pointer below speaks for
  // this file alone. The reader still claims it although the chunk declares nearly 2 GB in a file
  // of 170 bytes.
  ASSERT_EQ(test::run(big, wav).claimed, 1);
  EXPECT_EQ(adpcm_data, nullptr);
  EXPECT_EQ(adpcm_data_bytes, 0u);
}

// A compressed voice: one line on standard output, and the program ends with status 1.
TEST(SvxCompressed, EndsProgram) {
  const Bytes file = form("8SVX", vhdr(8363, 1) + body(200));
  const auto path = test::write_file("compressed.8svx", file);
  // A type local to this test, so the catch below can't take an exception thrown for some other
  // reason.
  struct ended {
    int status;
  };
  const reader_exit_fn saved = reader_exit;
  // The replacement must not return, since the reader counts on the program ending here. Throwing
  // leaves the reader and test::run at once and keeps the test process alive.
  reader_exit = [](int status) { throw ended{status}; };
  ::testing::internal::CaptureStdout();
  // Stays -1 if the reader returns normally, so the check for 1 below fails in that case too.
  int status = -1;
  try {
    test::run(path, svx, {11025, 0});  // -r does not skip the compression byte
  } catch (const ended& e) {
    status = e.status;
  }
  // Put back before the checks and before the death test, which needs the real exit and not the
  // exception.
  reader_exit = saved;
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Unsupported compression\n");
  EXPECT_EQ(status, 1);

  // In this style the child process starts the test program afresh and runs this test again up to
  // the EXPECT_EXIT, instead of going on from a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any text on standard error. The message itself goes to standard
  // output and was checked above.
  EXPECT_EXIT(test::run(path, svx), ::testing::ExitedWithCode(1), "");
}

TEST(AuNumbers, ByteOrders) {
  EXPECT_EQ(swapl(0x11223344u), 0x44332211u);
  // Six bytes: enough for one full number and half of a second.
  const auto path = test::write_file("numbers.bin", Bytes().u8(1).u8(2).u8(3).u8(4).u8(5).u8(6));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  // The second argument picks the byte order: with 0 the first byte is the lowest, with 1 the
  // highest. Each call reads on from where the last one stopped, so the next gets 05 and 06.
  EXPECT_EQ(rlong(f, 0), 0x04030201u);
  EXPECT_EQ(rlong(f, 1), 0x05060000u);  // the missing bytes read as zero
  std::fclose(f);
}

}  // namespace
