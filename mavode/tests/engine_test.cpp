// fill_block without a device: the conversions in their order, the short-fill rule, the
// 16-bit and stereo reductions with odd counts, and the ADPCM block loop with its carry-over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "mavode/ADPCM.h"
#include "mavode/engine.h"
#include "mavode/mavode.h"
#include "mavode/tests/adpcm_format.h"
#include "mavode/tests/player.h"
#include "mavode/tests/playthrough.h"
#include "testsupport/testkit.h"

using namespace mavode;
using namespace mavode_test;
using testkit::pattern;
using testkit::write_file;

namespace {

class Fill : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_playback_state();
    adpcm_data = nullptr;
    adpcm_data_bytes = 0;
    pcm_data = nullptr;
  }
  void TearDown() override {
    blocks_.reset();
    playthrough::finish_playback(nullptr);
    if (infile2 != nullptr) win16::mmioClose(infile2, 0);
    infile2 = nullptr;
    adpcm_data = nullptr;
    pcm_data = nullptr;
  }
  // The sample data as the engine's file, from offset 0.
  void data(const Bytes& bytes) {
    write_file(dir_ / "data", bytes);
    std::string name = dir_ / "data";
    infile2 = win16::mmioOpen(name.data(), nullptr, win16::MMIO_READ);
    ASSERT_NE(infile2, nullptr);
  }
  // Fills buffer 0 until it yields nothing; every fill's output, in order.
  std::vector<Bytes> fills(std::uint32_t buffer, std::int16_t two = 1) {
    buffer2_size = buffer;
    two_buffers = two;
    blocks_.emplace();
    std::vector<Bytes> out;
    for (int guard = 0; guard < 100000; ++guard) {
      const std::int32_t n = fill_block(guard & 1);
      if (n <= 0) break;
      const unsigned char* b = reinterpret_cast<const unsigned char*>(lpData[guard & 1]);
      out.emplace_back(b, b + n);
    }
    return out;
  }
  static Bytes joined(const std::vector<Bytes>& parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  }
  testkit::ScratchDir dir_{"mavode-test"};
  std::optional<playthrough::EngineBlocks> blocks_;
};

TEST_F(Fill, ShortFillLosesItsLastByteButASingleBytePlays) {
  struct Case {
    std::size_t bytes;
    std::vector<std::size_t> sizes;
  } cases[] = {{4097, {4096, 1}}, {4098, {4096, 1}}, {4096, {4096}}, {132, {131}}, {1, {1}}, {2, {1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    SetUp();
    const Bytes in = pattern(c.bytes);
    data(in);
    const std::vector<Bytes> out = fills(4096);
    std::vector<std::size_t> sizes;
    for (const Bytes& o : out) sizes.push_back(o.size());
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(out[0], Bytes(in.begin(), in.begin() + static_cast<long>(out[0].size())));
    TearDown();
  }
}

TEST_F(Fill, DataBytesEndsTheSoundBeforeTheFileEnds) {
  data(pattern(10000));
  data_bytes = 5000;
  const std::vector<Bytes> out = fills(4096);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].size(), 4096u);
  EXPECT_EQ(out[1].size(), 903u);  // 904 left, a short fill
  EXPECT_EQ(data_bytes, 0u);
}

TEST_F(Fill, SignedSixteenBitKeepsTheConvertedHighByte) {
  // LSB first: 0x00 0x80 is -32768 and plays as 0x00; 0xFF 0x7F is 32767 and plays as 0xFF.
  const Bytes lsb = {0x00, 0x80, 0xFF, 0x7F, 0x34, 0x00, 0x00, 0x00};
  data(lsb);
  style = kStyleSigned;
  size = kSize16BitLsbFirst;
  // One buffer of exactly this size: no short-fill loss.
  EXPECT_EQ(joined(fills(8, 0)), (Bytes{0x00, 0xFF, 0x80, 0x80}));
  TearDown();
  SetUp();
  // MSB first.
  data({0x80, 0x00, 0x7F, 0xFF, 0x00, 0x12, 0xFF, 0xFF});
  style = kStyleSigned;
  size = kSize16BitMsbFirst;
  EXPECT_EQ(joined(fills(8, 0)), (Bytes{0x00, 0xFF, 0x80, 0x7F}));
}

TEST_F(Fill, OddCountsReadNothingPastTheirEnd) {
  // Single-buffer mode with an odd file: 5 bytes fill a 5-byte buffer; the fifth belongs
  // to no 16-bit sample and no byte past it is looked at (the block is exactly 5 bytes).
  data({0x01, 0x02, 0x03, 0x04, 0x05});
  size = kSize16BitLsbFirst;
  EXPECT_EQ(joined(fills(5, 0)), (Bytes{0x02, 0x04}));
  TearDown();
  SetUp();
  data({10, 20, 30, 41, 50});
  stereo = 1;
  EXPECT_EQ(joined(fills(5, 0)), (Bytes{15, 35}));
  TearDown();
  SetUp();
  // 16-bit stereo, odd: 7 bytes -> 3 high bytes -> one mixed frame.
  data({0, 100, 0, 200, 0, 7, 9});
  size = kSize16BitLsbFirst;
  stereo = 1;
  EXPECT_EQ(joined(fills(7, 0)), (Bytes{150}));
}

TEST_F(Fill, SixteenBitStereoFullBufferGivesAQuarter) {
  Bytes in(16384);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * 7);
  data(in);
  size = kSize16BitLsbFirst;
  stereo = 1;
  const std::vector<Bytes> out = fills(16384);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 4096u);
  for (std::size_t f = 0; f < 4096; ++f) {
    ASSERT_EQ(out[0][f], (in[4 * f + 1] + in[4 * f + 3]) / 2) << f;
  }
}

TEST_F(Fill, MuLawThenShortFill) {
  data({0x00, 0x7F, 0x80, 0xFF, 0x0F});
  style = kStyleMuLaw;
  EXPECT_EQ(joined(fills(4096)), (Bytes{0x02, 0x80, 0xFD, 0x80}));
}

// The conversions run in runs of many bytes and then byte by byte: every combination, for
// every length across a few runs, against a plain byte-by-byte form of the same steps.
TEST_F(Fill, ConversionsMatchThePlainFormForEveryLength) {
  auto plain = [](Bytes b, std::int16_t st, std::int16_t sz, std::int16_t two_channels) {
    for (auto& v : b) {
      if (st == 1) v ^= 0x80;
      if (st == 2) {
        const int u = ~v & 0xFF;
        const int t = ((u & 0x0F) * 8 + 132) << ((u & 0x70) >> 4);
        v = static_cast<unsigned char>((((u & 0x80) ? 132 - t : t - 132) >> 8) ^ 0x80);
      }
    }
    if (sz != 0) {
      Bytes high;
      for (std::size_t i = 0; i + 1 < b.size(); i += 2) high.push_back(b[i + (sz == 2 ? 1 : 0)]);
      b = high;
    }
    if (two_channels) {
      Bytes mixed;
      for (std::size_t i = 0; i + 1 < b.size(); i += 2)
        mixed.push_back(static_cast<unsigned char>((b[i] + b[i + 1]) / 2));
      b = mixed;
    }
    return b;
  };
  for (std::size_t n = 1; n <= 300; ++n) {
    const Bytes in = pattern(n, static_cast<unsigned>(n) + 77);
    data(in);
    for (std::int16_t st = 0; st <= 2; ++st) {
      for (std::int16_t sz = 0; sz <= 2; ++sz) {
        for (std::int16_t two_channels = 0; two_channels <= 1; ++two_channels) {
          SCOPED_TRACE(testing::Message()
                       << "n " << n << " style " << st << " size " << sz << " stereo " << two_channels);
          ASSERT_EQ(win16::mmioSeek(infile2, 0, SEEK_SET), 0);
          data_bytes = 0x7FFFFFFF;
          style = st;
          size = sz;
          stereo = two_channels;
          // One buffer of exactly n bytes: a full fill, nothing dropped.
          ASSERT_EQ(joined(fills(static_cast<std::uint32_t>(n), 0)), plain(in, st, sz, two_channels));
        }
      }
    }
    win16::mmioClose(infile2, 0);
    infile2 = nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// The window procedure over the file sink, in this process.

class Engine : public Fill {
 protected:
  // Opens the wav: sink for 8-bit mono at 8000 with the engine's window as the target.
  void open_device(const std::string& flags = "") {
    ::mkdir((dir_ / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
    ::setenv("WAVE_OUT_DEVICE", ("wav:" + (dir_ / "out.wav") + flags).c_str(), 1);
    static win16::HWND hwnd = [] {
      win16::WNDCLASS wc{};
      wc.lpfnWndProc = WNDPROC;
      wc.lpszClassName = "EngineTest";
      win16::RegisterClass(&wc);
      return win16::CreateWindow("EngineTest", "EngineTest", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                 nullptr);
    }();
    win16::PCMWAVEFORMAT f{};
    f.wf.wFormatTag = 1;
    f.wf.nChannels = 1;
    f.wf.nSamplesPerSec = 8000;
    f.wf.nAvgBytesPerSec = 8000;
    f.wf.nBlockAlign = 1;
    f.wBitsPerSample = 8;
    ASSERT_EQ(win16::waveOutOpen(&hWaveOut, win16::WAVE_MAPPER, &f.wf,
                                 reinterpret_cast<win16::DWORD_PTR>(hwnd), 0, win16::CALLBACK_WINDOW),
              win16::MMSYSERR_NOERROR);
  }
  int loop() {
    win16::MSG msg{};
    while (win16::GetMessage(&msg, nullptr, 0, 0)) win16::DispatchMessage(&msg);
    return static_cast<int>(msg.wParam);
  }
};

TEST_F(Engine, PlaysEveryFillAndEndsWhenBothBuffersAreIdle) {
  const Bytes in = pattern(20000, 21);
  data(in);
  choose_stream_buffers();
  open_device();
  EXPECT_EQ(loop(), 0);
  EXPECT_EQ(read_sink(dir_ / "out.wav").data, Bytes(in.begin(), in.begin() + 19999));
  EXPECT_EQ(hWaveOut, nullptr) << "closed";
  EXPECT_EQ(lpData[0], nullptr) << "released";
}

TEST_F(Engine, AStopBeforeTheDeviceOpenedStillPlaysTheFirstBuffers) {
  const Bytes in = pattern(20000, 22);
  data(in);
  choose_stream_buffers();
  open_device();
  EXPECT_EQ(WNDPROC(nullptr, win16::WM_DESTROY, 0, 0), 0);  // before MM_WOM_OPEN is handled
  EXPECT_EQ(abort_output, 1);
  EXPECT_EQ(loop(), 0);
  EXPECT_EQ(read_sink(dir_ / "out.wav").data, Bytes(in.begin(), in.begin() + 8192));
}

TEST_F(Engine, SingleBufferHoldsTheWholeSound) {
  const Bytes in = pattern(20000, 23);
  data(in);
  two_buffers = 0;
  buffer2_size = 20000 + 44;  // the file's length, as start-up sets it
  open_device();
  EXPECT_EQ(loop(), 0);
  EXPECT_EQ(read_sink(dir_ / "out.wav").data, Bytes(in.begin(), in.begin() + 19999));
}

// A failed start releases the blocks; a failed write leaves them (and the device) to the
// end of the program.
TEST_F(Engine, FailuresReleaseTheBlocksExceptAfterAWrite) {
  struct Case {
    const char* flags;
    bool released;
  } cases[] = {{",fail-alloc=2", true},
               {",fail-prepare=1", true},
               {",fail-prepare=2", true},
               {",fail-write=1", false},
               {",fail-write=2", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    SetUp();
    data(pattern(20000, 24));
    choose_stream_buffers();
    open_device(c.flags);
    EXPECT_EQ(loop(), 0);
    EXPECT_NE(hWaveOut, nullptr) << "the device is left open";
    EXPECT_EQ(lpData[0] == nullptr && lpData[1] == nullptr, c.released);
    EXPECT_EQ(lpWaveHdr[0] == nullptr && lpWaveHdr[1] == nullptr, c.released);
    // The program's end: whatever was left is released and the device closes.
    playthrough::finish_playback(nullptr);
    EXPECT_EQ(hWaveOut, nullptr);
    EXPECT_TRUE(lpData[0] == nullptr && lpData[1] == nullptr && lpWaveHdr[0] == nullptr);
    TearDown();
  }
}

// ---------------------------------------------------------------------------------------
// ADPCM through fill_block.

struct AdpcmFile {
  Bytes fmt;
  Bytes blocks;
};

Bytes adpcm_block(unsigned align, unsigned char predictor, unsigned seed) {
  Bytes b = pattern(align, seed);
  b[0] = predictor;
  b[1] = 16;  // step 16
  b[2] = 0;
  return b;
}

class AdpcmFill : public Fill {
 protected:
  void format(unsigned channels, unsigned spb, unsigned align) {
    fmt_ = adpcm_format(channels, spb, kStandardCoefs, align);
    adpcm_data = reinterpret_cast<win16::ADPCMWAVEFORMAT*>(fmt_.data());
    adpcm_data_bytes = static_cast<std::uint32_t>(fmt_.size());
    pcm_ = win16::PCMWAVEFORMAT{};
    pcm_.wBitsPerSample = 8;
    pcm_data = &pcm_;
    style = kStyleAdpcm;
  }
  // What the decoder makes of one block on its own.
  Bytes decoded(const Bytes& block) {
    Bytes out(4 * block.size());
    const std::uint32_t n = adpcmDecode4Bit(adpcm_data, block.data(), pcm_data, out.data(),
                                            static_cast<std::uint32_t>(block.size()), adpcm_data_bytes,
                                            static_cast<std::uint32_t>(out.size()));
    out.resize(n);
    return out;
  }
  Bytes fmt_;
  win16::PCMWAVEFORMAT pcm_{};
};

TEST_F(AdpcmFill, BlocksCarryOverBetweenFillsAndABadBlockIsSkipped) {
  format(1, 500, 256);
  const Bytes b1 = adpcm_block(256, 0, 1), bad = adpcm_block(256, 9, 2), b3 = adpcm_block(256, 1, 3);
  Bytes file = b1;
  file.insert(file.end(), bad.begin(), bad.end());
  file.insert(file.end(), b3.begin(), b3.end());
  data(file);
  adpcm_bytes = static_cast<std::uint32_t>(file.size());
  // 300-byte buffers: the 500 bytes of each block spread over two fills.
  const std::vector<Bytes> out = fills(300);
  Bytes expected = decoded(b1);
  const Bytes third = decoded(b3);
  expected.insert(expected.end(), third.begin(), third.end());
  ASSERT_EQ(expected.size(), 1000u);
  std::vector<std::size_t> sizes;
  for (const Bytes& o : out) sizes.push_back(o.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 300, 99}));
  expected.pop_back();  // the last, short fill loses its last byte
  EXPECT_EQ(joined(out), expected);
}

TEST_F(AdpcmFill, TheDataChunkLengthBoundsTheBlocksAndAShortLastBlockDecodesItsWholeGroups) {
  format(1, 500, 256);
  const Bytes b1 = adpcm_block(256, 0, 4), b2 = adpcm_block(256, 0, 5);
  Bytes file = b1;
  file.insert(file.end(), b2.begin(), b2.end());
  file.resize(file.size() + 300, 0x55);  // bytes after the data chunk
  data(file);
  adpcm_bytes = 256 + 100;  // the second block is cut to 100 bytes
  const Bytes whole = joined(fills(4096));
  Bytes expected = decoded(b1);
  const Bytes part = decoded(Bytes(b2.begin(), b2.begin() + 100));
  ASSERT_EQ(part.size(), 2u + 93 * 2);
  expected.insert(expected.end(), part.begin(), part.end());
  expected.pop_back();
  EXPECT_EQ(whole, expected);
  EXPECT_EQ(adpcm_bytes, 0u);
}

TEST_F(AdpcmFill, UnusableFormatsPlayNothing) {
  struct Case {
    const char* name;
    unsigned channels, spb, align;
    std::uint32_t record_bytes;  // 0: the whole record
  } cases[] = {
      {"block size 0", 1, 500, 0, 0},
      {"block smaller than its header", 1, 500, 5, 0},
      {"no channels", 0, 500, 256, 0},
      {"record too short for the block fields", 1, 500, 256, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    format(c.channels, c.spb, c.align);
    if (c.record_bytes != 0) adpcm_data_bytes = c.record_bytes;
    data(pattern(2048));
    adpcm_bytes = 2048;
    EXPECT_TRUE(joined(fills(4096)).empty());
    TearDown();
  }
}

// Many blocks per read, decoded side by side: the fills carry exactly the blocks' own
// decodings in order, for mono and stereo, with bad blocks skipped and the data chunk ending
// inside a block.
TEST_F(AdpcmFill, ManyBlocksPlayAsEachDecodedAlone) {
  struct Case {
    unsigned channels, spb, align, blocks;
    std::uint32_t buffer;
  } cases[] = {
      {1, 500, 256, 45, 4096}, {1, 500, 256, 45, 777}, {2, 2036, 2048, 21, 8192}, {2, 500, 512, 37, 1000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.blocks << " blocks, buffer "
                                    << c.buffer);
    SetUp();
    format(c.channels, c.spb, c.align);
    Bytes file, expected;
    for (unsigned b = 0; b < c.blocks; ++b) {
      Bytes block = adpcm_block(c.align, static_cast<unsigned char>(b % 13 == 5 ? 7 : b % 7), 100 + b);
      if (c.channels == 2) block[1] = static_cast<unsigned char>((b + 2) % 7);
      file.insert(file.end(), block.begin(), block.end());
    }
    const std::uint32_t data_length = static_cast<std::uint32_t>(file.size() - c.align / 3);
    for (std::uint32_t at = 0; at < data_length; at += c.align) {
      const Bytes d = decoded(Bytes(file.begin() + at, file.begin() + std::min(data_length, at + c.align)));
      expected.insert(expected.end(), d.begin(), d.end());
    }
    data(file);
    adpcm_bytes = data_length;
    const std::vector<Bytes> out = fills(c.buffer);
    ASSERT_FALSE(out.empty());
    for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].size(), c.buffer) << "fill " << i;
    if (expected.size() % c.buffer > 1) expected.pop_back();  // the last, short fill
    EXPECT_EQ(joined(out), expected);
    TearDown();
  }
}

}  // namespace
