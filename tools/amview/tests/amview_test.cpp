// amview: reading envsyn.am and pitch files, and the pixels of the picture it writes.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "earmodel/api.h"
#include "testsupport/testkit.h"
#include "tools/amview/files.h"
#include "tools/amview/picture.h"
#include "tools/amview/view.h"

namespace fs = std::filesystem;
using amview::Rgb;

namespace {

using testkit::read_file;
using testkit::ScratchDir;
using testkit::write_file;

void write_values(const std::string& path, const std::vector<int16_t>& v) {
  write_file(path, testkit::sample_bytes(v));
}

struct Png {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
};

bool read_png(const std::string& path, Png* out) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return false;
  img.format = PNG_FORMAT_RGB;
  out->w = static_cast<int>(img.width);
  out->h = static_cast<int>(img.height);
  out->px.resize(PNG_IMAGE_SIZE(img));
  bool ok = png_image_finish_read(&img, nullptr, out->px.data(), 0, nullptr) != 0;
  png_image_free(&img);
  return ok;
}

// amview with a command line as a user types it; its messages and errors in `out`.
testkit::RunResult run(const std::string& args, const std::string& dir = "") {
  return testkit::shell(testkit::bin_path("amview") + " " + args, dir);
}

// Ten handmade rows, every value a step of 5 from -80 (step k is -80 + 5k): the envelope half
// of row r holds step 16 - r (-5r) in every bin, the synchrony half step (b + r) mod 17 in bin
// b, so each row and each bin can be told apart.
int env_step(int row) { return 16 - row; }
int syn_step(int row, int bin) { return (bin + row) % 17; }

std::vector<int16_t> ten_rows() {
  std::vector<int16_t> v;
  for (int r = 0; r < 10; ++r) {
    for (int b = 0; b < 64; ++b) v.push_back(static_cast<int16_t>(-80 + 5 * env_step(r)));
    for (int b = 0; b < 64; ++b) v.push_back(static_cast<int16_t>(-80 + 5 * syn_step(r, b)));
  }
  return v;
}

// The grey ramp's pixel for step k: 255 x (16 - k) / 16 rounded, from white at -80 to black at 0.
const uint8_t kGreyOfStep[17] = {255, 239, 223, 207, 191, 175, 159, 143, 128, 112, 96, 80, 64, 48, 32, 16, 0};
Rgb grey_of_step(int k) { return {kGreyOfStep[k], kGreyOfStep[k], kGreyOfStep[k]}; }

amview::ViewSetup ten_row_spec(bool raw, bool pitch) {
  static const std::vector<int16_t> values = ten_rows();
  static amview::MemoryRows rows(values);
  amview::ViewSetup s;
  s.rows = &rows;
  s.fr_size_sp = 160;
  s.frames = 10;
  s.samples = 1600;
  s.raw_rows = raw;
  s.plot_width = 200;
  if (pitch) s.pitch = amview::PitchContour{};
  return s;
}

// coeff.dat for 40 channels designed to peak at top_hz, top_hz - 100, ..., whose pole angles
// say 3 % more: labels must show the first number, not the angle.
std::string coeff_text(double top_hz) {
  std::string s;
  for (int c = 0; c < 40; ++c) {
    const double hz = top_hz - 100.0 * c;
    s += std::to_string(static_cast<int>(hz)) + " " + std::to_string(2 * M_PI * 1.03 * hz / 16000.0) +
         " 0.98 0 0 0 0 1 1\n";
  }
  return s + "16000 40\n0.9 0.9 0.9 0.9\n0 0 0 0\n";
}

bool hatched(Rgb c) { return c.b > c.r; }  // the "no frame" hatch is the only bluish grey

}  // namespace

TEST(EnvsynFile, SizeMustBeWholeRows) {
  ScratchDir d;
  struct Case {
    size_t bytes;
    int64_t rows;  // -1: rejected
  } cases[] = {{0, -1}, {1, -1}, {255, -1}, {256, 1}, {257, -1}, {511, -1}, {512, 2}, {2560, 10}};
  for (const Case& c : cases) {
    std::string p = d / "envsyn.am";
    write_file(p, std::vector<unsigned char>(c.bytes, 0xb0));
    std::string err;
    auto e = amview::EnvsynFile::open(p, &err);
    SCOPED_TRACE(c.bytes);
    if (c.rows < 0) {
      EXPECT_FALSE(e);
      EXPECT_FALSE(err.empty());
      if (c.bytes) {
        EXPECT_NE(err.find("not a whole number of 256-byte rows"), std::string::npos) << err;
      }
    } else {
      ASSERT_TRUE(e) << err;
      EXPECT_EQ(e->rows(), c.rows);
      EXPECT_TRUE(e->row(c.rows - 1));
      EXPECT_FALSE(e->row(c.rows));
    }
  }
}

TEST(EnvsynFile, ValuesAreSigned16BitLittleEndian) {
  ScratchDir d;
  std::vector<int16_t> v(128, 0);
  v[0] = -80;
  v[1] = -1;
  v[64] = 300;
  v[127] = -32768;
  write_values(d / "e.am", v);
  std::string err;
  auto e = amview::EnvsynFile::open(d / "e.am", &err);
  ASSERT_TRUE(e) << err;
  const int16_t* row = e->row(0);
  ASSERT_TRUE(row) << e->error();
  EXPECT_EQ(row[0], -80);
  EXPECT_EQ(row[1], -1);
  EXPECT_EQ(row[64], 300);
  EXPECT_EQ(row[127], -32768);
}

TEST(PitchFile, OddSizeRejectedAndValuesRead) {
  ScratchDir d;
  write_file(d / "odd.pit", std::vector<unsigned char>{0x80, 0x00, 0x10});
  std::string err;
  EXPECT_FALSE(amview::read_pitch(d / "odd.pit", &err));
  EXPECT_NE(err.find("2-byte"), std::string::npos) << err;
  write_values(d / "f.pit", {0, 129, 250});
  auto p = amview::read_pitch(d / "f.pit", &err);
  ASSERT_TRUE(p) << err;
  EXPECT_EQ(*p, (std::vector<int16_t>{0, 129, 250}));
}

// Channels are labelled with the frequency they were designed to peak at (each channel line's
// first number), not one worked out from the pole angle: the shipped bank's top channel is
// 6400 Hz, where its pole angle would say 6577 Hz.
TEST(CoeffFile, ChannelsLabelledWithTheDesignedFrequency) {
  std::string err;
  auto shipped = amview::read_channel_cf(testkit::source_path("earmodel/data/coeff.dat"), &err);
  ASSERT_TRUE(shipped) << err;
  EXPECT_EQ((*shipped)[0], 6400);
  EXPECT_DOUBLE_EQ((*shipped)[39], 130.08130081300814);

  ScratchDir d;
  write_file(d / "coeff.dat", coeff_text(4000));
  auto cf = amview::read_channel_cf(d / "coeff.dat", &err);
  ASSERT_TRUE(cf) << err;
  EXPECT_EQ((*cf)[0], 4000);
  EXPECT_EQ((*cf)[39], 100);

  // What earmodel refuses, amview refuses; and a bank of other than 40 channels labels no picture.
  std::string twelve = coeff_text(4000);
  twelve.replace(twelve.find("16000 40"), 8, "16000 12");
  struct Case {
    std::string text;
    const char* says;
  } cases[] = {
      {"0 1 2 3\n", "is not a coefficient file earmodel can use (ERROR - 0018"},
      {twelve, "describes 12 channels, not the picture's 40"},
  };
  for (const Case& c : cases) {
    write_file(d / "bad.dat", c.text);
    EXPECT_FALSE(amview::read_channel_cf(d / "bad.dat", &err));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// Both ramps at known levels; values outside -80..0 take the nearest end.
TEST(LevelColour, RampsAtKnownLevelsAndClamped) {
  struct Case {
    int v;
    Rgb grey, heat;
  } cases[] = {
      {0, {0, 0, 0}, {255, 245, 180}},       {-5, {16, 16, 16}, {253, 219, 145}},
      {-10, {32, 32, 32}, {250, 193, 110}},  {-20, {64, 64, 64}, {245, 140, 40}},
      {-40, {128, 128, 128}, {190, 40, 90}}, {-45, {143, 143, 143}, {150, 35, 95}},
      {-60, {191, 191, 191}, {30, 20, 110}}, {-80, {255, 255, 255}, {0, 0, 0}},
      {80, {0, 0, 0}, {255, 245, 180}},      {-32768, {255, 255, 255}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(amview::level_colour(c.v, amview::Ramp::Grey), c.grey) << c.v;
    EXPECT_EQ(amview::level_colour(c.v, amview::Ramp::Heat), c.heat) << c.v;
  }
}

// Without a coeff.dat of the run's own the labels are the shipped bank's, exactly as if it
// had been given; another bank's labels give another picture.
TEST(Picture, ShippedBankLabelsWithoutACoeffDat) {
  ScratchDir d;
  write_values(d / "envsyn.am", ten_rows());
  write_file(d / "am.par", "1600\n10\n");
  write_file(d / "other.dat", coeff_text(4000));
  const std::string shipped = testkit::source_path("earmodel/data/coeff.dat");
  std::string png[3];
  const std::string coeff[3] = {"", "--coeff " + shipped, "--coeff " + (d / "other.dat")};
  for (int i = 0; i < 3; ++i) {
    testkit::RunResult r = run(coeff[i] + " -o " + (d / "p.png") + " " + (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    png[i] = read_file(d / "p.png");
  }
  EXPECT_TRUE(png[0] == png[1]);
  EXPECT_FALSE(png[0] == png[2]);
}

// Rows land at the frames they hold: frames 0 to 3 are in no row, frame f >= 4 is row
// f - 4, and the last frame is also the last row; --raw-rows puts row r at frame r.
TEST(Picture, KnownRowsGiveKnownPixels) {
  ScratchDir d;
  write_values(d / "envsyn.am", ten_rows());
  write_file(d / "am.par", "1600\n10.0\n");
  for (bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw rows" : "frames");
    std::string png = d / (raw ? "raw.png" : "aligned.png");
    testkit::RunResult r = run((raw ? "--raw-rows " : "") + std::string("--colour grey --width 200 -o ") +
                               png + " " + (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;
    Png img;
    ASSERT_TRUE(read_png(png, &img));
    amview::ViewSetup setup = ten_row_spec(raw, false);
    amview::Layout lay = amview::layout(setup);
    // The panels of a 200-pixel time axis and 5-pixel bins, the legend to their right.
    ASSERT_EQ(img.w, 530);
    ASSERT_EQ(img.h, 859);
    ASSERT_EQ(lay.width, 530);
    ASSERT_EQ(lay.env.x, 114);
    ASSERT_EQ(lay.env.y, 83);
    ASSERT_EQ(lay.syn.y, 469);
    ASSERT_EQ(lay.env.h, 320);
    for (int f = 0; f < 10; ++f) {
      int x = lay.env.x + f * 20 + 10;
      int row = raw ? f : (f == 9 ? 9 : f - 4);
      for (int b : {0, 1, 31, 62, 63}) {
        int ye = lay.env.y + amview::panel_y_of_bin(setup, b) + 2;
        int ys = lay.syn.y + amview::panel_y_of_bin(setup, b) + 2;
        SCOPED_TRACE("frame " + std::to_string(f) + " bin " + std::to_string(b));
        if (row < 0) {
          EXPECT_TRUE(hatched(img.at(x, ye)));
          EXPECT_TRUE(hatched(img.at(x, ys)));
        } else {
          EXPECT_EQ(img.at(x, ye), grey_of_step(env_step(row)));
          EXPECT_EQ(img.at(x, ys), grey_of_step(syn_step(row, b)));
        }
      }
    }
    // Bin 0 (channel 39) is the bottom line of a panel, bin 63 (channel 0) the top.
    EXPECT_EQ(amview::panel_y_of_bin(setup, 0), 63 * setup.bin_height);
    EXPECT_EQ(amview::panel_y_of_bin(setup, 63), 0);
  }
}

// 40000 samples of 10 ms frames: the second input chunk starts frame 205 at sample
// 32756, where an even 160-sample grid would still be in frame 204.
TEST(Picture, ColumnsFollowEarmodelsChunkedFrames) {
  amview::ViewSetup setup;
  setup.fr_size_sp = 160;
  setup.frames = 251;
  setup.samples = 40000;
  const std::vector<int16_t> values(251 * 128, 0);
  amview::MemoryRows rows(values);
  setup.rows = &rows;
  setup.plot_width = 1000;  // 40 samples a column
  amview::Layout lay = amview::layout(setup);
  struct Case {
    int column;  // centre sample 40 * column + 20
    int64_t row;
  } cases[] = {{0, -1},    {15, -1},   {16, 0},    {815, 199}, {816, 200},
               {818, 200}, {819, 201}, {822, 201}, {823, 202}, {999, 250}};
  for (const Case& c : cases) {
    const amview::RowSpan rows = amview::rows_at_column(setup, lay, c.column);
    const int64_t row = rows.last_row ? 250 : rows.rows.empty() ? -1 : rows.rows.first;
    EXPECT_EQ(row, c.row) << "column " << c.column;
    EXPECT_EQ(rows.rows.empty() ? 0 : rows.rows.last - rows.rows.first, c.row < 0 || rows.last_row ? 0 : 1)
        << "column " << c.column;
  }
}

TEST(Picture, PitchContourDrawnAndBrokenWhereUnvoiced) {
  ScratchDir d;
  write_values(d / "envsyn.am", ten_rows());
  write_file(d / "am.par", "1600\n10.0\n");
  // Records 10 ms apart over a 100 ms picture: voiced 0-3 at 250 Hz, unvoiced 4, voiced 5-9.
  write_values(d / "p.pit", {250, 250, 250, 250, 0, 250, 250, 250, 250, 250});
  std::string png = d / "p.png";
  testkit::RunResult r =
      run("--colour grey --width 200 --pitch-lag 0 --pitch-step-ms 10 --pitch-max 500 --pitch " +
          (d / "p.pit") + " -o " + png + " " + (d / "envsyn.am"));
  ASSERT_EQ(r.status, 0) << r.out;
  Png img;
  ASSERT_TRUE(read_png(png, &img));
  amview::ViewSetup setup = ten_row_spec(false, true);
  amview::Layout lay = amview::layout(setup);
  ASSERT_EQ(img.w, lay.width);
  const Rgb red{220, 20, 20};
  // 250 Hz is half way up each 320-pixel panel, whose bottom lines are 402 and 788.
  for (const auto& [p, y] : {std::pair{&lay.env, 242}, std::pair{&lay.syn, 628}}) {
    EXPECT_EQ(img.at(p->x + 30, y), red);   // between records 1 and 2
    EXPECT_EQ(img.at(p->x + 130, y), red);  // between records 6 and 7
    EXPECT_NE(img.at(p->x + 90, y), red);   // between records 4 (no pitch) and 5
    EXPECT_NE(img.at(p->x + 30, y - 10), red);
  }
}

// Where a pitch record lands: record k describes the analysis frame k - lag (2 by default,
// as pitchtrack works), drawn at that frame's window centre when amdf.ini gives the window.
// amdf.ini's sizes are whole samples: at 8000/s, 10.05 ms steps are 80 samples (10 ms) and
// the 30.1 ms window is 240 (its centre at 15 ms).
TEST(Picture, PitchRecordsLandAtTheirFrames) {
  ScratchDir d;
  write_values(d / "envsyn.am", ten_rows());
  write_file(d / "am.par", "1600\n10.0\n");
  write_values(d / "p.pit", {0, 0, 0, 0, 200, 200, 200, 200, 0, 0});  // records 4 to 7 voiced
  write_file(d / "amdf.ini",
             "in in.raw\nout p.txt\nrate 8000\norder 2\nspan 10\nwindow 30.1\n"
             "step 10.05\nf0min 60\nf0max 400\npre 90\non 1\n");
  fs::create_directory(d / "elsewhere");
  fs::copy_file(d / "amdf.ini", d / "elsewhere/my.ini");
  struct Case {
    std::string args;
    double first_ms;  // where record 4 lands; record 7 three steps later
    double step_ms;
  } cases[] = {
      {"", 2 * 10 + 15, 10},  // amdf.ini beside the pitch file, the default lag
      {"--pitch-lag 0", 4 * 10 + 15, 10},
      {"--pitch-par " + (d / "elsewhere/my.ini"), 2 * 10 + 15, 10},
      {"--pitch-step-ms 10", 2 * 10, 10},
      {"--pitch-step-ms 12 --pitch-lag 1", 3 * 12, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string png = d / "t.png";
    testkit::RunResult r = run("--colour grey --width 200 --pitch-max 400 --pitch " + (d / "p.pit") + " " +
                               c.args + " -o " + png + " " + (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;
    Png img;
    ASSERT_TRUE(read_png(png, &img));
    amview::ViewSetup setup = ten_row_spec(false, true);
    amview::Layout lay = amview::layout(setup);
    const Rgb red{220, 20, 20};
    // 200 Hz is half way up each panel of a 400 Hz axis.
    for (const auto& panel : {std::pair{&lay.env, 242}, std::pair{&lay.syn, 628}}) {
      const int left = panel.first->x, y = panel.second;
      auto x = [&](double ms) { return left + static_cast<int>(std::lround(ms * 2)); };  // 2 px a ms
      const double last_ms = c.first_ms + 3 * c.step_ms;
      EXPECT_NE(img.at(x(c.first_ms - 2.5), y), red) << "before record 4";
      EXPECT_EQ(img.at(x(c.first_ms + 2.5), y), red) << "after record 4";
      EXPECT_EQ(img.at(x(last_ms - 2.5), y), red) << "before record 7";
      EXPECT_NE(img.at(x(last_ms + 2.5), y), red) << "after record 7";
    }
  }
}

// The help is written from the options as declared, ranges and defaults included; words
// amview cannot use are named, with the help after them.
TEST(CommandLine, HelpAndWordsItCannotUse) {
  ScratchDir d;
  write_values(d / "envsyn.am", ten_rows());
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> says;
  } cases[] = {
      {"--help",
       0,
       {"usage: amview [options] ENVSYN_FILE\n", "--pitch-lag N", "(-1000 to 1000, default 2)",
        "--frame-ms MS", "(more than 0, at most 2048)", "--colour,--color heat|grey",
        "--levels relative|absolute|envsyn"}},
      {"-h --bogus", 0, {"usage: amview"}},
      {"--bogus envsyn.am", 1, {"amview: unknown option --bogus\n", "usage: amview"}},
      {"envsyn.am other.am", 1, {"amview: only one envsyn file, please\n", "usage: amview"}},
      {"envsyn.am --par", 1, {"amview: --par", "usage: amview"}},
      {"--width 20 --width 15 envsyn.am", 1, {"amview: bad value for --width: 15\n"}},  // the last counts
      {"--width 15 --width 20 -o x.png envsyn.am", 0, {"wrote x.png (350 x 859 pixels, 10 rows"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult r = run(c.args, d.path());
    EXPECT_EQ(r.status, c.status) << r.out;
    for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
  }
}

TEST(Errors, BadInputGetsAClearMessageAndNoPicture) {
  ScratchDir d;
  write_file(d / "bad.am", std::vector<unsigned char>(300, 0));
  write_values(d / "good.am", ten_rows());
  write_values(d / "p.pit", {100, 0});
  write_file(d / "odd.pit", std::vector<unsigned char>{1, 2, 3});
  write_file(d / "am.par", "1600 0.01\n");  // rounds to no sample
  write_file(d / "empty.par", "0\n10\n");
  write_values(d / "four.am", std::vector<int16_t>(4 * 128, -80));
  struct Case {
    std::string args;
    std::string message;
  } cases[] = {
      {d / "bad.am", "300 bytes is not a whole number of 256-byte rows"},
      {d / "missing.am", "cannot open"},
      {"--frame-ms 10 --pitch " + (d / "p.pit") + " " + (d / "good.am"), "frame step"},
      {"--frame-ms 10 --pitch-step-ms 10 --pitch " + (d / "odd.pit") + " " + (d / "good.am"),
       "2-byte pitch values"},
      {"--par " + (d / "am.par") + " " + (d / "good.am"), "not usable"},
      {"--frame-ms 0.01 " + (d / "good.am"), "not usable"},
      {"--par " + (d / "empty.par") + " " + (d / "four.am"), "gives no frames"},
      {"--colour pink " + (d / "good.am"), "bad value"},
      {"", "no envsyn file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult r = run(c.args + " -o " + (d / "out.png"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(d / "out.png"));
    for (const auto& e : fs::directory_iterator(d.path()))  // nor a temporary left behind
      EXPECT_EQ(e.path().filename().string().rfind("out.png", 0), std::string::npos) << e.path();
  }
}

// Files found beside the envsyn file that do not fit are warned about, and the picture
// is still drawn.
TEST(Errors, FilesBesideThatDoNotFitAreWarnedAbout) {
  struct Case {
    const char* am_par;
    const char* coeff;
    std::vector<std::string> says;
  } cases[] = {
      {"40000\n10\n", nullptr, {"holds 10 rows but", "gives 251 frames"}},
      {"1600\n0.01\n", nullptr, {"not usable", "assuming 10 ms frames"}},
      {"1600\n10\n",
       "1 2 3\n",
       {"is not a coefficient file earmodel can use", "labelling channels by number"}},
      {"1600\n10\n", nullptr, {"p.pit covers 0.50 s but", "covers 0.10 s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.am_par);
    ScratchDir d;
    write_values(d / "envsyn.am", ten_rows());
    write_file(d / "am.par", c.am_par);
    if (c.coeff) write_file(d / "coeff.dat", c.coeff);
    write_values(d / "p.pit", std::vector<int16_t>(50, 120));  // 0.5 s of pitch
    bool pitch = c.says[0].find("p.pit") != std::string::npos;
    testkit::RunResult r =
        run("-o " + (d / "x.png") + (pitch ? " --pitch-step-ms 10 --pitch " + (d / "p.pit") : "") + " " +
            (d / "envsyn.am"));
    EXPECT_EQ(r.status, 0) << r.out;
    for (const std::string& s : c.says) EXPECT_NE(r.out.find(s), std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(d / "x.png"));
  }
}

// A synthetic utterance written the way earmodel writes envsyn.am, so the whole
// picture can be looked at before a real run exists. Left in the build folder.
TEST(Picture, SyntheticUtterance) {
  const int frames = 230, fr = 160;
  const double dt = fr / 16000.0;
  auto cf = [](int c) { return 100.0 * std::pow(6400.0 / 100.0, (39 - c) / 39.0); };
  auto f0_at = [](double t) { return 190.0 - 40.0 * t; };
  auto voiced = [](double t) { return (t > 0.25 && t < 0.95) || (t > 1.35 && t < 2.05); };
  auto gauss = [](double x, double m, double w) { return std::exp(-0.5 * (x - m) * (x - m) / (w * w)); };
  std::vector<std::array<double, 40>> env(frames), syn(frames);
  std::vector<int16_t> pitch;
  for (int f = 0; f < frames; ++f) {
    double t = f * dt;
    double f1 = 700 - 300 * std::sin(t * 2.2), f2 = 1200 + 900 * std::sin(t * 1.7), f3 = 2600;
    for (int c = 0; c < 40; ++c) {
      double lf = std::log(cf(c));
      double e = 0.02, s = 0.0;
      if (voiced(t)) {
        e += gauss(lf, std::log(f1), 0.18) + 0.7 * gauss(lf, std::log(f2), 0.15) +
             0.4 * gauss(lf, std::log(f3), 0.12);
        double h = cf(c) / f0_at(t);  // synchrony follows the resolved harmonics
        s = (cf(c) < 1500 ? 1.0 : 0.2) * std::pow(std::cos(M_PI * h), 8) + 0.3 * e;
      } else if (t > 1.05 && t < 1.3) {
        e += 0.5 * gauss(lf, std::log(5000.0), 0.3);  // a fricative
      }
      env[f][c] = e;
      syn[f][c] = s;
    }
  }
  for (double t = 0; t < frames * dt; t += 0.01)
    pitch.push_back(static_cast<int16_t>(voiced(t) ? f0_at(t) : 0));
  // The mapping of earmodel's image writer: 40 channels onto 64 bins, -80..0, 4 rows held back.
  auto scale = [](double v, double m) { return static_cast<int16_t>((v / m - 1.0) * 80); };
  double emax = 0, smax = 0;
  for (int f = 0; f < frames; ++f)
    for (int c = 0; c < 40; ++c) emax = std::max(emax, env[f][c]), smax = std::max(smax, syn[f][c]);
  std::vector<int16_t> rows, row(128);
  for (int f = 0; f < frames; ++f) {
    for (int half = 0; half < 2; ++half) {
      const auto& src = half ? syn[f] : env[f];
      double m = half ? smax : emax;
      double bins[64];
      int kp = 0;
      for (int j = 0; j < 40; ++j) {
        int k = 63 * j / 39;
        bins[k] = src[39 - j];
        for (int i = kp + 1; i < k; ++i) bins[i] = bins[kp] + (bins[k] - bins[kp]) * (i - kp) / (k - kp);
        kp = k;
      }
      for (int b = 0; b < 64; ++b) row[half * 64 + b] = scale(bins[b], m);
    }
    if (f >= 4) rows.insert(rows.end(), row.begin(), row.end());
  }
  for (int i = 0; i < 4; ++i) rows.insert(rows.end(), row.begin(), row.end());

  fs::path out = fs::path(KIT_BIN_DIR).parent_path() / "tests" / "amview_synthetic";
  fs::create_directories(out);
  write_values((out / "envsyn.am").string(), rows);
  write_file((out / "am.par").string(), std::to_string(frames * fr) + "\n10\n");
  std::string coeff;
  for (int c = 0; c < 40; ++c)
    coeff += "0 " + std::to_string(2 * M_PI * cf(c) / 16000.0) + " 0.98 0 0 0 0 1 1\n";
  write_file((out / "coeff.dat").string(), coeff + "16000 40\n0.9 0.9 0.9 0.9\n0 0 0 0\n");
  write_values((out / "f1.pit").string(), pitch);
  for (const char* ramp : {"grey", "heat"}) {
    std::string png = (out / (std::string("envsyn_") + ramp + ".png")).string();
    testkit::RunResult r =
        run("--colour " + std::string(ramp) + " --pitch " + (out / "f1.pit").string() +
            " --pitch-step-ms 10 --pitch-lag 0 -o " + png + " " + (out / "envsyn.am").string());
    ASSERT_EQ(r.status, 0) << r.out;
    Png img;
    ASSERT_TRUE(read_png(png, &img));
    EXPECT_GT(img.w, 1000);
    EXPECT_NE(r.out.find("230 rows"), std::string::npos) << r.out;
  }
}

// pitchtrack's parameters at 8000/s: a step of 80 samples (10 ms), a window of 240 (30 ms).
const char kAmdfIni[] =
    "input_name in.raw\ntext_name p.txt\nsample_rate 8000\norder 2\namdf_span_ms 10\n"
    "window_ms 30\nstep_ms 10\nf0_min 60\nf0_max 400\npreemph 90\npreemph_on 1\n";

// A picture drawn from memory is byte for byte the picture amview draws from the same data
// in files: rows, clock, channel frequencies and a pitch contour timed by amdf.ini.
TEST(PictureApi, FromMemoryIsTheProgramsPicture) {
  ScratchDir d;
  const std::vector<int16_t> rows = ten_rows();
  const std::vector<int16_t> hz = {0, 0, 180, 190, 200, 0, 210, 220, 0, 0};
  write_values(d / "envsyn.am", rows);
  write_file(d / "am.par", "1600\n10\n");
  write_file(d / "coeff.dat", coeff_text(4000));
  write_values(d / "p.pit", hz);
  write_file(d / "amdf.ini", kAmdfIni);
  for (const char* colour : {"grey", "heat"}) {
    SCOPED_TRACE(colour);
    testkit::RunResult r = run(std::string("--colour ") + colour + " --title 'ten rows' --pitch " +
                               (d / "p.pit") + " -o " + (d / "prog.png") + " " + (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;

    amview::Picture pic;
    pic.image = rows;
    pic.clock = {1600, 10.0};
    std::string err;
    // The labels amview reads from coeff.dat are earmodel's own channel frequencies.
    pic.channel_hz = earmodel::channel_frequencies(earmodel::coefficients_from_file(d / "coeff.dat"));
    // Record k belongs to the frame two steps back, at its window's centre: 15 ms - 2 x 10 ms.
    pic.pitch = amview::pitch_points(hz, 120 / 8000.0 - 2 * (80 / 8000.0), 80 / 8000.0);
    pic.pitch_f0_max = 400;
    pic.title = "ten rows";
    pic.ramp = std::string(colour) == "grey" ? amview::Ramp::Grey : amview::Ramp::Heat;
    ASSERT_TRUE(amview::write_picture(pic, d / "api.png", &err)) << err;
    EXPECT_EQ(read_file(d / "api.png"), read_file(d / "prog.png"));
  }
}

// Data that does not fit is refused with a reason and writes nothing.
TEST(PictureApi, DataThatDoesNotFitIsRefused) {
  ScratchDir d;
  const std::vector<int16_t> rows = ten_rows();
  const std::vector<int16_t> ragged(rows.begin(), rows.end() - 1);
  struct Case {
    const char* name;
    void (*change)(amview::Picture&);
    const char* says;
  } cases[] = {
      {"rows of the wrong count", [](amview::Picture& p) { p.clock.samples = 3200; },
       "10 image rows for 20 frames"},
      {"no samples", [](amview::Picture& p) { p.clock.samples = 0; }, "no frames"},
      {"frame length under a sample", [](amview::Picture& p) { p.clock.frame_ms = 0.01; }, "not usable"},
      {"frame length not a number", [](amview::Picture& p) { p.clock.frame_ms = NAN; }, "not usable"},
      {"39 channel frequencies", [](amview::Picture& p) { p.channel_hz.assign(39, 100); }, "not 40"},
      {"bins too tall", [](amview::Picture& p) { p.bin_height = 1000; }, "out of range"},
      {"F0 axis too high", [](amview::Picture& p) { p.pitch_top_hz = 1 << 30; }, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    amview::Picture pic;
    pic.image = rows;
    pic.clock = {1600, 10.0};
    c.change(pic);
    std::string err;
    EXPECT_FALSE(amview::write_picture(pic, d / "x.png", &err));
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
    EXPECT_TRUE(fs::is_empty(d.path()));
  }
  amview::Picture pic;
  pic.image = ragged;
  pic.clock = {1600, 10.0};
  std::string err;
  EXPECT_FALSE(amview::write_picture(pic, d / "x.png", &err));
  EXPECT_NE(err.find("not a whole number of rows"), std::string::npos) << err;
}

// The axis covers every voiced value: the highest rounded up to 50 Hz, whoever speaks.
TEST(PictureApi, PitchAxisTop) {
  using P = amview::PitchPoint;
  // A man near 110 Hz for most of the records and a woman near 250 Hz for the rest: an axis at
  // two and a half times the median (275, 300) would hold them, but not her highest, 331.5 Hz.
  std::vector<P> man_and_woman;
  for (int k = 0; k < 70; ++k) man_and_woman.push_back({k * 0.01, 100.0 + k % 20});
  for (int k = 0; k < 30; ++k) man_and_woman.push_back({0.7 + k * 0.01, 230.0 + 3.5 * k});
  struct Case {
    std::vector<P> points;
    int f0_max;
    int top;
  } cases[] = {
      {{}, 0, 400},
      {{{0, 0}, {0.01, 0}}, 350, 350},
      {{{0, 100}, {0.01, 110}, {0.02, 400}}, 400, 400},  // an octave jump is on the axis too
      {{{0, 100}, {0.01, 120}, {0.02, 130}}, 400, 150},  // the highest, 130 -> 150
      {{{0, 100}, {0.01, 150}}, 400, 150},               // a round highest is the top itself
      {{{0, 40}, {0.01, 42}}, 400, 50},
      {man_and_woman, 400, 350},
      {{{0, 1e30}, {0.01, NAN}}, 400, 32800},
  };
  for (const Case& c : cases) EXPECT_EQ(amview::pitch_axis_top(c.points, c.f0_max), c.top);
}

namespace {

bool sanitized() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

// A run folder with ten rows, am.par, coeff.dat, a pitch file and amdf.ini, and a victim: a
// file of someone else's that must come through untouched.
struct RunFolder {
  ScratchDir d;
  RunFolder() {
    write_values(d / "envsyn.am", ten_rows());
    write_file(d / "am.par", "1600\n10\n");
    write_file(d / "coeff.dat", coeff_text(4000));
    write_values(d / "p.pit", {0, 0, 180, 190, 200, 0, 210, 220, 0, 0});
    write_file(d / "amdf.ini", kAmdfIni);
    write_file(d / "secret", "not yours\n");
    fs::permissions(d / "secret", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string operator/(const std::string& name) const { return d / name; }
  // Everything in the folder but the given names.
  std::vector<std::string> others(std::initializer_list<std::string> known) const {
    std::vector<std::string> v;
    for (const auto& e : fs::directory_iterator(d.path())) {
      std::string n = e.path().filename().string();
      bool listed = n == "envsyn.am" || n == "am.par" || n == "coeff.dat" || n == "p.pit" ||
                    n == "amdf.ini" || n == "secret";
      for (const std::string& k : known) listed = listed || n == k;
      if (!listed) v.push_back(n);
    }
    return v;
  }
};

}  // namespace

// The temporary is a new file of amview's own: a link planted at a name it might use leads
// nowhere, and nothing is left beside the picture.
TEST(Output, TemporaryNeverFollowsAPlantedLink) {
  RunFolder r;
  for (const char* planted : {"out.png.tmp", "out.png.tmp.tmp", ".out.png.tmp"})
    fs::create_symlink(r / "secret", r / planted);
  testkit::RunResult res = run("-o " + (r / "out.png") + " " + (r / "envsyn.am"));
  ASSERT_EQ(res.status, 0) << res.out;
  EXPECT_EQ(read_file(r / "secret"), "not yours\n");
  EXPECT_TRUE(fs::is_symlink(r / "out.png.tmp"));
  EXPECT_FALSE(fs::is_symlink(r / "out.png"));
  Png img;
  EXPECT_TRUE(read_png(r / "out.png", &img));
  EXPECT_EQ(r.others({"out.png", "out.png.tmp", "out.png.tmp.tmp", ".out.png.tmp"}),
            std::vector<std::string>{});
}

// The picture is on disk before it takes its name, and the folder's new entry after: a crash
// leaves the whole picture or the one before, never a short one.
TEST(Output, PictureIsOnDiskBeforeItsNameAndItsFolderAfter) {
  RunFolder r;
  testkit::RunOptions o;
  o.args = {"amview", "-o", r / "out.png", r / "envsyn.am"};
  testkit::RunResult res;
  std::string why;
  const auto renames = testkit::traced_renames(o, &res, &why);
  if (!renames) GTEST_SKIP() << why;
  ASSERT_EQ(res.status, 0) << res.out << res.err;
  ASSERT_EQ(renames->size(), 1u);
  EXPECT_EQ(renames->front().to, fs::canonical(r / "out.png").string());
  EXPECT_TRUE(renames->front().file_synced);
  EXPECT_TRUE(renames->front().folder_synced);
}

// Only a picture is replaced: a link, FIFO, device or folder under the output's name stays.
TEST(Output, ExistingOutputThatIsNotARegularFileIsRefused) {
  struct Case {
    const char* name;
    bool (*make)(const std::string& path, const std::string& victim);
    fs::file_type type;
  } cases[] = {
      {"link to another's file",
       [](const std::string& p, const std::string& v) { return symlink(v.c_str(), p.c_str()) == 0; },
       fs::file_type::symlink},
      {"FIFO", [](const std::string& p, const std::string&) { return mkfifo(p.c_str(), 0600) == 0; },
       fs::file_type::fifo},
      {"character device (as /dev/full)",
       [](const std::string& p, const std::string&) {
         return mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
       },
       fs::file_type::character},
      {"folder", [](const std::string& p, const std::string&) { return mkdir(p.c_str(), 0700) == 0; },
       fs::file_type::directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder r;
    if (!c.make(r / "out.png", r / "secret")) {
      std::printf("skipped %s: cannot make one here\n", c.name);
      continue;
    }
    testkit::RunResult res = run("-o " + (r / "out.png") + " " + (r / "envsyn.am"));
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find("is not a regular file"), std::string::npos) << res.out;
    EXPECT_EQ(fs::symlink_status(r / "out.png").type(), c.type);
    EXPECT_EQ(read_file(r / "secret"), "not yours\n");
    EXPECT_EQ(r.others({"out.png"}), std::vector<std::string>{});
  }
}

// However a file is named (another spelling, a hard link), the picture does not replace a
// file amview reads or the run's files beside them.
TEST(Output, PictureNeverReplacesAnInput) {
  struct Case {
    std::string args;  // relative to the run folder
    std::string output;
    std::string input;  // the file that must stay as it is
  } cases[] = {
      {"envsyn.am", "./envsyn.am", "envsyn.am"},       {"envsyn.am", "../RUN/envsyn.am", "envsyn.am"},
      {"--pitch p.pit envsyn.am", "p.pit", "p.pit"},   {"envsyn.am", "am.par", "am.par"},
      {"envsyn.am", "coeff.dat", "coeff.dat"},         {"--pitch p.pit envsyn.am", "./amdf.ini", "amdf.ini"},
      {"--frame-ms 10 envsyn.am", "am.par", "am.par"}, {"envsyn.am", "hardlink.am", "envsyn.am"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args + " -o " + c.output);
    RunFolder r;
    fs::create_hard_link(r / "envsyn.am", r / "hardlink.am");
    const std::string before = read_file(r / c.input);
    std::string out = c.output;
    if (out.rfind("../RUN/", 0) == 0) out = "../" + fs::path(r.d.path()).filename().string() + out.substr(6);
    testkit::RunResult res = run(c.args + " -o " + out, r.d.path());
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find("would overwrite"), std::string::npos) << res.out;
    EXPECT_EQ(read_file(r / c.input), before);
    EXPECT_EQ(r.others({"hardlink.am"}), std::vector<std::string>{});
  }
}

// A folder, a FIFO or a device where a file belongs gets a message naming it, not an abort
// (or a wait for a writer that never comes).
TEST(Errors, FolderOrDeviceAsInputGetsAMessage) {
  RunFolder r;
  fs::create_directory(r / "dir");
  ASSERT_EQ(mkfifo((r / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {r / "dir", "dir is a folder"},
      {r / "fifo", "fifo is not a regular file"},
      {"/dev/zero", "is not a regular file"},
      {"--pitch-step-ms 10 --pitch " + (r / "dir") + " " + (r / "envsyn.am"), "dir is a folder"},
      {"--coeff " + (r / "dir") + " " + (r / "envsyn.am"), "dir is a folder"},
      {"--par " + (r / "dir") + " " + (r / "envsyn.am"), "dir is a folder"},
      {"--pitch p.pit --pitch-par " + (r / "dir") + " " + (r / "envsyn.am"), "dir is a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult res =
        testkit::shell("timeout 20 " + testkit::bin_path("amview") + " -o out.png " + c.args, r.d.path());
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(c.says), std::string::npos) << res.out;
    EXPECT_EQ(r.others({"dir", "fifo"}), std::vector<std::string>{});
  }
}

// Rows are read as the picture is drawn: an envsyn.am far larger than the memory amview may
// have (a sparse file of 400 MB, 27 hours of 10 ms frames) is drawn, and a picture too large
// for the memory gets a message instead of an abort.
TEST(Memory, LongRunDrawnInLittleMemory) {
  if (sanitized()) GTEST_SKIP() << "the sanitizers need more address space than the limit";
  ScratchDir d;
  const int64_t rows = 1600000;
  {
    std::ofstream f(d / "envsyn.am", std::ios::binary);
    f.seekp(rows * 256 - 1);
    f.put(0);
  }
  const std::string limit = "ulimit -v 200000 && ";
  testkit::RunResult res = testkit::shell(limit + testkit::bin_path("amview") + " --frame-ms 10 -o " +
                                          (d / "long.png") + " " + (d / "envsyn.am"));
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_NE(res.out.find("1600000 rows"), std::string::npos) << res.out;
  EXPECT_EQ(res.out.find("warning"), std::string::npos) << res.out;
  Png img;
  EXPECT_TRUE(read_png(d / "long.png", &img));

  // The largest picture, 20330 x 4315 pixels, takes a byte a pixel (88 MB): drawn within the
  // limit, and refused with the message under a limit below its pixels.
  const std::string huge = testkit::bin_path("amview") + " --frame-ms 10 --width 20000 --bin-height 32 -o " +
                           (d / "huge.png") + " " + (d / "envsyn.am");
  res = testkit::shell(limit + huge);
  EXPECT_EQ(res.status, 0) << res.out;
  EXPECT_NE(res.out.find("20330 x 4315 pixels"), std::string::npos) << res.out;
  fs::remove(d / "huge.png");
  res = testkit::shell("ulimit -v 80000 && " + huge);
  EXPECT_EQ(res.status, 1) << res.out;
  EXPECT_NE(res.out.find("not enough memory"), std::string::npos) << res.out;
  EXPECT_FALSE(fs::exists(d / "huge.png"));
}

// Values that would not fit the drawing's integers are refused, whatever the files say.
TEST(Errors, OutOfRangeNumbersAreRefused) {
  RunFolder r;
  write_file(r / "far.ini",
             "in in.raw\nout p.txt\nrate 8000\norder 2\nspan 10\nwindow 30\nstep 1e30\n"
             "f0min 60\nf0max 400\npre 90\non 1\n");
  write_file(r / "wide.ini",
             "in in.raw\nout p.txt\nrate 8000\norder 2\nspan 10\nwindow 1e30\nstep 10\n"
             "f0min 60\nf0max 400\npre 90\non 1\n");
  write_file(r / "top.ini",
             "in in.raw\nout p.txt\nrate 8000\norder 2\nspan 10\nwindow 30\nstep 10\n"
             "f0min 60\nf0max 32767\npre 90\non 1\n");
  write_values(r / "none.pit", std::vector<int16_t>(10, 0));
  struct Case {
    std::string args;
    std::string says;  // empty: drawn
  } cases[] = {
      {"--pitch p.pit --pitch-max 1e300", "bad value for --pitch-max: 1e300"},
      {"--pitch p.pit --pitch-max 32768", "bad value for --pitch-max"},
      {"--pitch p.pit --pitch-max 32767", ""},
      {"--pitch p.pit --pitch-step-ms 1e30", "bad value for --pitch-step-ms: 1e30"},
      {"--pitch p.pit --pitch-step-ms 500.5", "bad value for --pitch-step-ms"},
      {"--pitch p.pit --pitch-step-ms nan", "bad value for --pitch-step-ms"},
      {"--frame-ms 1e300", "bad value for --frame-ms"},
      {"--pitch-lag 99999999999999999999 --pitch p.pit", "bad value for --pitch-lag"},
      {"--pitch p.pit --pitch-par far.ini", "far.ini: Bad parameter step_ms: 1e+30 ms"},
      {"--pitch p.pit --pitch-par wide.ini", "wide.ini: Bad parameter window_ms: 1e+30 ms"},
      {"--pitch none.pit --pitch-par top.ini", ""},
      {"--pitch p.pit --pitch-step-ms 500 --pitch-lag -1000", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult res = run("-o out.png " + c.args + " envsyn.am", r.d.path());
    if (c.says.empty()) {
      EXPECT_EQ(res.status, 0) << res.out;
    } else {
      EXPECT_EQ(res.status, 1) << res.out;
      EXPECT_NE(res.out.find(c.says), std::string::npos) << res.out;
    }
    fs::remove(r / "out.png");
  }
}

// A row that cannot be had while drawing (a file cut short under amview) fails the picture:
// nothing is written, and an earlier picture under the name stays.
TEST(PictureApi, RowLostWhileDrawingWritesNothing) {
  struct LosesRowThree : amview::RowSource {
    std::vector<int16_t> values = ten_rows();
    int64_t rows() const override { return 10; }
    const int16_t* row(int64_t r) override {
      if (r == 3) lost = true;
      return lost ? nullptr : values.data() + r * 128;
    }
    std::string error() const override { return lost ? "row 3 is gone" : ""; }
    bool lost = false;
  } rows;
  ScratchDir d;
  write_file(d / "p.png", "earlier picture");
  amview::ViewSetup setup = ten_row_spec(false, false);
  setup.rows = &rows;
  std::string err;
  EXPECT_FALSE(amview::write_view(setup, d / "p.png", &err));
  EXPECT_EQ(err, "row 3 is gone");
  EXPECT_TRUE(read_file(d / "p.png") == "earlier picture");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

// A contour read as it is drawn (a long run's, from its pitch table) is the contour held in
// memory: the same picture, as a line or as columns, the axis's top given or found. The source
// is read from its start each time, never more than three times.
TEST(PictureApi, ContourFromASourceIsTheContourHeld) {
  struct Counted : amview::PitchSource {
    explicit Counted(std::span<const amview::PitchPoint> p) : held(p) {}
    bool rewind() override {
      ++readings;
      return held.rewind();
    }
    bool next(amview::PitchPoint* p) override { return held.next(p); }
    amview::MemoryPitch held;
    int readings = 0;
  };
  std::vector<amview::PitchPoint> crowded;  // 1000 records over 0.1 s: 5 a column
  for (int k = 0; k < 1000; ++k) crowded.push_back({k * 1e-4, k % 7 == 3 ? 0.0 : 120 + (k * 37) % 190});
  const std::vector<int16_t> hz = {0, 0, 180, 190, 410, 0, 210, 220, 0, 230};
  struct Case {
    const char* name;
    std::vector<amview::PitchPoint> points;
    int top_hz;
  } cases[] = {
      {"a line", amview::pitch_points(hz, 0.005, 0.01), 0},
      {"a line under a given top", amview::pitch_points(hz, 0.005, 0.01), 300},
      {"columns", crowded, 0},
      {"nothing voiced", amview::pitch_points(std::vector<int16_t>(10, 0), 0.005, 0.01), 0},
  };
  ScratchDir d;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    amview::Picture pic;
    const std::vector<int16_t> rows = ten_rows();
    pic.image = rows;
    pic.clock = {1600, 10.0};
    pic.width = 200;
    pic.pitch_top_hz = c.top_hz;
    pic.pitch_f0_max = 350;
    pic.pitch = c.points;
    std::string err;
    ASSERT_TRUE(amview::write_picture(pic, d / "held.png", &err)) << err;
    pic.pitch.clear();
    Counted source(c.points);
    pic.pitch_source = &source;
    ASSERT_TRUE(amview::write_picture(pic, d / "read.png", &err)) << err;
    EXPECT_EQ(read_file(d / "read.png"), read_file(d / "held.png"));
    EXPECT_GE(source.readings, 2);
    EXPECT_LE(source.readings, 3);
  }
  // The line through the highest record at its own value, 410 Hz on a 450 Hz axis.
  amview::Picture pic;
  const std::vector<int16_t> rows = ten_rows();
  pic.image = rows;
  pic.clock = {1600, 10.0};
  pic.width = 200;
  pic.ramp = amview::Ramp::Grey;
  Counted line(cases[0].points);
  pic.pitch_source = &line;
  std::string err;
  ASSERT_TRUE(amview::write_picture(pic, d / "line.png", &err)) << err;
  Png img;
  ASSERT_TRUE(read_png(d / "line.png", &img));
  amview::ViewSetup setup = ten_row_spec(false, true);
  const amview::Layout lay = amview::layout(setup);
  const Rgb red{220, 20, 20};
  // Record 4 (410 Hz) is at 45 ms, x = 90 of 200; the top of the axis is 450 Hz.
  EXPECT_EQ(img.at(lay.env.x + 90, lay.env.bottom() - 1 - static_cast<int>(std::lround(410.0 / 450 * 319))), red);
}

// A contour that cannot be read to its end (a pitch table cut short under the picture) fails
// the picture with the source's reason, and an earlier picture under the name stays.
TEST(PictureApi, ContourLostWhileDrawingWritesNothing) {
  struct LosesRecordSix : amview::PitchSource {
    bool rewind() override {
      k = 0;
      return true;
    }
    bool next(amview::PitchPoint* p) override {
      if (k == 6 && ++readings_at_six == 2) lost = true;  // the summary went by; the drawing does not
      if (lost) return false;
      *p = {0.005 + 0.01 * k, 200};
      return ++k <= 10;
    }
    std::string error() const override { return lost ? "record 6 is gone" : ""; }
    int k = 0, readings_at_six = 0;
    bool lost = false;
  } source;
  ScratchDir d;
  write_file(d / "p.png", "earlier picture");
  amview::Picture pic;
  const std::vector<int16_t> rows = ten_rows();
  pic.image = rows;
  pic.clock = {1600, 10.0};
  pic.pitch_source = &source;
  std::string err;
  EXPECT_FALSE(amview::write_picture(pic, d / "p.png", &err));
  EXPECT_EQ(err, "record 6 is gone");
  EXPECT_EQ(read_file(d / "p.png"), "earlier picture");
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path()), fs::directory_iterator()), 1);
}

// ---- Levels above the model's rest, from the frames ----------------------------------------

namespace {

// earmodel's files for these samples as a run leaves them: am.par, out_env.am, out_syn.am and
// envsyn.am, from the model's own library.
void write_run(const std::string& dir, const std::vector<int16_t>& samples) {
  earmodel::Options o;
  o.workers = 1;
  const earmodel::Frames fr = earmodel::analyse(samples, earmodel::shipped_coefficients(), o);
  auto bytes = [](const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); };
  write_file(dir + "/am.par", std::to_string(samples.size()) + "\n10\n");
  write_file(dir + "/out_env.am", bytes(fr.env.data(), fr.env.size() * 8));
  write_file(dir + "/out_syn.am", bytes(fr.syn.data(), fr.syn.size() * 8));
  write_file(dir + "/envsyn.am", bytes(fr.image.data(), fr.image.size() * 2));
}

std::vector<int16_t> tone(double hz, double amplitude, size_t n) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * i / 16000.0)));
  return v;
}

// The level a grey pixel stands for: the grey ramp's 81 greys (pinned by LevelColour) are all
// different. 99 for a pixel of no level.
int level_of_grey(Rgb c) {
  for (int v = -80; v <= 0; ++v)
    if (amview::level_colour(v, amview::Ramp::Grey) == c) return v;
  return 99;
}

// The levels drawn in a panel's column of a grey picture, bin 0 (channel 39) first.
std::vector<int> column_levels(const Png& img, const amview::Rect& panel, int x, int bin_height = 5) {
  std::vector<int> v;
  for (int b = 0; b < 64; ++b) v.push_back(level_of_grey(img.at(panel.x + x, panel.y + (63 - b) * bin_height + 2)));
  return v;
}

amview::Layout layout_of(int64_t frames, int64_t samples, int width, bool pitch) {
  amview::ViewSetup s;
  s.fr_size_sp = 160;
  s.frames = frames;
  s.samples = samples;
  s.plot_width = width;
  if (pitch) s.pitch = amview::PitchContour{};
  return amview::layout(s);
}

}  // namespace

// What the shipped bank gives for silence and at full scale, worked out by the model itself.
TEST(Levels, TheModelsRestAndFullScale) {
  const amview::ModelScale& m = amview::model_scale(earmodel::shipped_coefficients());
  for (int c : {0, 17, 39}) {
    EXPECT_NEAR(m.rest_env[static_cast<size_t>(c)], 16.5676305, 1e-6) << c;  // the resting mean rate
    EXPECT_EQ(m.rest_syn[static_cast<size_t>(c)], 0.0) << c;  // rests at -2 pi, taken as 0
  }
  EXPECT_NEAR(m.full_env, 270.9216, 1e-3);  // a full-scale 1 kHz tone's onset, above rest
  EXPECT_NEAR(m.full_syn, 2 * M_PI, 1e-6);  // the synchrony's soft limit
  EXPECT_EQ(&amview::model_scale(earmodel::shipped_coefficients()), &m);  // worked out once
}

// A channel's level: how far it lies above its rest against the top of the scale, truncated,
// within -80..0; the relative top is the file's strongest driven value, never under a
// hundredth of full scale; the absolute top is full scale.
TEST(Levels, DrivenAboveRestAgainstTheTop) {
  std::array<double, 40> rest{};
  rest.fill(10.0);
  rest[1] = 20.0;
  struct Case {
    const char* what;
    amview::Levels levels;
    std::vector<double> channel_max;
    double top;
    std::vector<std::pair<double, int>> value_level;  // of channel 0
  } cases[] = {
      {"relative", amview::Levels::Relative, {30, 25}, 20,
       {{30, 0}, {20, -40}, {15, -60}, {10, -80}, {5, -80}, {-5, -80}, {10.25, -79}, {29.9, 0}, {50, 0}}},
      {"relative, another channel strongest", amview::Levels::Relative, {15, 60}, 40, {{30, -40}, {15, -70}}},
      {"quiet: a hundredth of full scale", amview::Levels::Relative, {10.5, 20.1}, 2, {{10.5, -60}, {12, 0}}},
      {"silence", amview::Levels::Relative, {}, 2, {{10, -80}, {11, -40}}},
      {"absolute", amview::Levels::Absolute, {30, 25}, 200, {{110, -40}, {30, -72}, {210, 0}, {NAN, -80}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const amview::PanelLevels lv(rest, 200.0, c.levels, c.channel_max);
    EXPECT_EQ(lv.top(), c.top);
    for (const auto& [v, level] : c.value_level) EXPECT_EQ(lv.level(0, v), level) << v;
  }
  amview::Levels l = amview::Levels::Relative;
  EXPECT_TRUE(amview::parse_levels("absolute", &l));
  EXPECT_EQ(l, amview::Levels::Absolute);
  EXPECT_FALSE(amview::parse_levels("loud", &l));
}

// The levels are earmodel's image scale to the last bit, whatever the top: at every level's
// edge (k / 80 of the top and the doubles either side), and across the range.
TEST(Levels, TheImagesScaleToTheLastBit) {
  std::array<double, 40> rest{};
  for (double top : {20.0, 2.0, 270.92156019966285, 6.2831853066967174, 1e-300, 3e300, 0.7}) {
    const double channel_max[1] = {top};
    const amview::PanelLevels lv(rest, 0.0, amview::Levels::Relative, channel_max);
    ASSERT_EQ(lv.top(), top);
    std::vector<double> values = {0.0, -0.0, 1e-320, top, 2 * top, HUGE_VAL, NAN};
    for (int k = 0; k <= 81; ++k) {
      const double edge = top * k / 80;
      values.insert(values.end(), {edge, std::nextafter(edge, 0.0), std::nextafter(edge, HUGE_VAL)});
    }
    uint64_t seed = 99;
    for (int i = 0; i < 20000; ++i) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      values.push_back(top * static_cast<double>(seed >> 11) / 9007199254740992.0 * 1.1);
    }
    for (double v : values)
      ASSERT_EQ(lv.level(0, v), std::clamp(earmodel::image_level(std::max(v, 0.0), top), -80, 0)) << v << " of " << top;
  }
}

// Silence is dark, whether it is exact zeros, the last bits' noise or a file of one frame; on
// earmodel's own scale (envsyn.am, 0 = the run's maximum) the same files were bright throughout.
TEST(Levels, SilenceIsDark) {
  std::vector<int16_t> noise(32000);
  uint32_t seed = 7;
  for (int16_t& s : noise) s = static_cast<int16_t>(static_cast<int>(((seed = seed * 1103515245u + 12345u) >> 16) % 3) - 1);
  // Within a level of rest: the scale truncates towards 0, as earmodel's image does, so the
  // model settling a hundred-thousandth above its rest is -79.
  struct Case {
    const char* what;
    std::vector<int16_t> samples;
  } cases[] = {
      {"two seconds of zeros", std::vector<int16_t>(32000, 0)},
      {"two seconds of -1, 0 and 1", noise},
      {"10 ms", std::vector<int16_t>(160, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    write_run(d.path(), c.samples);
    testkit::RunResult r = run("--colour grey --width 200 -o " + (d / "p.png") + " " + (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("levels above rest, relative"), std::string::npos) << r.out;
    Png img;
    ASSERT_TRUE(read_png(d / "p.png", &img));
    const amview::Layout lay = layout_of(static_cast<int64_t>(c.samples.size() / 160), 1, 200, false);
    for (const amview::Rect* p : {&lay.env, &lay.syn})
      for (int x = 0; x < 200; ++x)
        for (int v : column_levels(img, *p, x)) ASSERT_LE(v, -79) << x;
  }
}

// The same tone at full scale and 20 dB down: on the relative scale each reaches 0 at its
// strongest; on the absolute scale the quieter one lies lower, and both where the full-scale
// tone's response puts them.
TEST(Levels, AbsoluteLevelsCompareAcrossFiles) {
  ScratchDir d;
  fs::create_directory(d / "loud");
  fs::create_directory(d / "quiet");
  write_run(d / "loud", tone(1000, 32767, 16000));
  write_run(d / "quiet", tone(1000, 3277, 16000));
  // Channel 24 (1 kHz) at frame 60, the steady tone: its bin, 63 x 15 / 39 = 24.
  const int bin = amview::channel_bin(24);
  struct Case {
    const char* folder;
    const char* levels;
    int level, strongest;
  } cases[] = {
      {"loud", "relative", -35, 0},
      {"quiet", "relative", -37, 0},
      {"loud", "absolute", -35, 0},  // this very tone is the full scale
      {"quiet", "absolute", -41, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + c.levels);
    const std::string png = d / (std::string(c.folder) + c.levels + ".png");
    testkit::RunResult r = run(std::string("--colour grey --width 100 --levels ") + c.levels + " -o " + png + " " +
                               (d / (std::string(c.folder) + "/envsyn.am")));
    ASSERT_EQ(r.status, 0) << r.out;
    Png img;
    ASSERT_TRUE(read_png(png, &img));
    const amview::Layout lay = layout_of(100, 16000, 100, false);
    EXPECT_EQ(column_levels(img, lay.env, 60)[static_cast<size_t>(bin)], c.level);
    int strongest = -80;
    for (int x = 0; x < 100; ++x)
      for (int v : column_levels(img, lay.env, x)) strongest = std::max(strongest, v);
    EXPECT_EQ(strongest, c.strongest);
  }
  // On earmodel's own scale (its run's maximum) both tones look alike.
  for (const char* folder : {"loud", "quiet"}) {
    testkit::RunResult r =
        run("--colour grey --width 100 --levels envsyn -o " + (d / "e.png") + " " + (d / (std::string(folder) + "/envsyn.am")));
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("envsyn.am's levels"), std::string::npos) << r.out;
  }
}

// The scale needs the frames; words amview does not know are refused.
TEST(Levels, AbsoluteNeedsTheFrames) {
  RunFolder r;
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"--levels absolute", "--levels absolute needs the frames, out_env.am and out_syn.am beside"},
      {"--levels loud", "bad value for --levels: loud"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    testkit::RunResult res = run("-o out.png " + c.args + " envsyn.am", r.d.path());
    EXPECT_EQ(res.status, 1) << res.out;
    EXPECT_NE(res.out.find(c.says), std::string::npos) << res.out;
    EXPECT_FALSE(fs::exists(r / "out.png"));
  }
}

// The frame files are read as earmodel writes them, and refused when they do not fit.
TEST(FrameFiles, SizesMustBeWholeFramesOfBoth) {
  ScratchDir d;
  std::vector<double> env(3 * 40), syn(3 * 40);
  for (size_t i = 0; i < env.size(); ++i) env[i] = 0.5 * i, syn[i] = -1.0 * i;
  auto bytes = [](const std::vector<double>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8); };
  write_file(d / "env", bytes(env));
  write_file(d / "syn", bytes(syn));
  write_file(d / "npy", std::string(128, ' ') + bytes(env));
  std::string err;
  auto f = amview::FrameFiles::open(d / "env", d / "syn", &err);
  ASSERT_TRUE(f) << err;
  EXPECT_EQ(f->frames(), 3);
  const double* e = nullptr;
  const double* s = nullptr;
  ASSERT_TRUE(f->frame(2, &e, &s));
  EXPECT_EQ(e[39], 0.5 * 119);
  EXPECT_EQ(s[1], -81.0);
  EXPECT_FALSE(f->frame(3, &e, &s));
  EXPECT_NE(f->error().find("frame 3 of 3 could not be read"), std::string::npos) << f->error();
  // After a header: an array's data.
  auto g = amview::FrameFiles::open(d / "npy", d / "syn", &err, 128, 0);
  ASSERT_TRUE(g) << err;
  ASSERT_TRUE(g->frame(1, &e, &s));
  EXPECT_EQ(e[0], 20.0);

  write_file(d / "short", bytes(env).substr(0, 319));
  write_file(d / "two", bytes(env).substr(0, 640));
  write_file(d / "empty", "");
  struct Case {
    std::string env, syn;
    const char* says;
  } cases[] = {
      {d / "short", d / "syn", "319 bytes of frames is not a whole number of 320-byte frames"},
      {d / "env", d / "two", "holds 3 frames but"},
      {d / "empty", d / "syn", "no frames to draw"},
      {d / "missing", d / "syn", "cannot open"},
      {d.path(), d / "syn", "is a folder"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(amview::FrameFiles::open(c.env, c.syn, &err)) << c.says;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// A column a frame or more wide shows every frame that starts in it: none is skipped, none
// is shown twice, across the chunk's short last frame.
TEST(Picture, EveryFrameInExactlyOneColumn) {
  amview::ViewSetup setup;
  setup.fr_size_sp = 160;
  setup.frames = 251;
  setup.samples = 40000;
  setup.plot_width = 100;  // 400 samples a column
  const amview::Layout lay = amview::layout(setup);
  struct Case {
    int column;
    int64_t first, last;
  } cases[] = {{0, 0, 3}, {1, 3, 5}, {2, 5, 8}, {81, 203, 206}, {82, 206, 208}, {99, 248, 251}};
  for (const Case& c : cases) {
    const amview::Span f = amview::frames_at_column(setup, lay, c.column);
    EXPECT_EQ(f.first, c.first) << c.column;
    EXPECT_EQ(f.last, c.last) << c.column;
  }
  int64_t next = 0;
  for (int x = 0; x < 100; ++x) {
    const amview::Span f = amview::frames_at_column(setup, lay, x);
    EXPECT_EQ(f.first, next) << x;
    EXPECT_GT(f.last, f.first) << x;
    next = f.last;
  }
  EXPECT_EQ(next, 251);
}

// One loud frame among ten that share a column is shown: the column takes the strongest of
// its frames (drawing one frame a column showed its neighbours only).
TEST(Picture, AShortEventInALongRunIsShown) {
  ScratchDir d;
  const int frames = 1000;
  const double rest = amview::model_scale(earmodel::shipped_coefficients()).rest_env[0];
  std::vector<double> env(frames * 40, rest), syn(frames * 40, 0.0);
  for (int c = 0; c < 40; ++c) env[static_cast<size_t>(503 * 40 + c)] = rest + 100;  // frame 503 alone
  env[static_cast<size_t>(10 * 40 + 0)] = rest + 200;                                 // the file's strongest
  auto bytes = [](const std::vector<double>& v) { return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 8); };
  write_file(d / "out_env.am", bytes(env));
  write_file(d / "out_syn.am", bytes(syn));
  write_values(d / "envsyn.am", std::vector<int16_t>(frames * 128, -80));
  write_file(d / "am.par", std::to_string(frames * 160) + "\n10\n");
  testkit::RunResult r = run("--colour grey --width 100 -o " + (d / "p.png") + " " + (d / "envsyn.am"));
  ASSERT_EQ(r.status, 0) << r.out;
  Png img;
  ASSERT_TRUE(read_png(d / "p.png", &img));
  const amview::Layout lay = layout_of(frames, frames * 160, 100, false);
  // Frames 500 to 509 in column 50 (1.0 % of the chunk rule aside): 100 of 200 above rest.
  EXPECT_EQ(column_levels(img, lay.env, 50), std::vector<int>(64, -40));
  EXPECT_EQ(column_levels(img, lay.env, 51), std::vector<int>(64, -80));
  EXPECT_EQ(column_levels(img, lay.env, 1)[63], 0);  // channel 0 of frame 10
}

// A picture drawn from the frames in memory is byte for byte the one amview draws from the
// frame files beside envsyn.am.
TEST(PictureApi, FramesFromMemoryAreTheProgramsPicture) {
  ScratchDir d;
  const std::vector<int16_t> samples = tone(440, 8000, 4800);
  write_run(d.path(), samples);
  earmodel::Options o;
  o.workers = 1;
  const earmodel::Frames fr = earmodel::analyse(samples, earmodel::shipped_coefficients(), o);
  for (const char* levels : {"relative", "absolute"}) {
    SCOPED_TRACE(levels);
    testkit::RunResult r = run(std::string("--levels ") + levels + " --title t -o " + (d / "prog.png") + " " +
                               (d / "envsyn.am"));
    ASSERT_EQ(r.status, 0) << r.out;
    amview::Picture pic;
    pic.env = fr.env;
    pic.syn = fr.syn;
    pic.clock = {4800, 10.0};
    pic.channel_hz = earmodel::channel_frequencies(earmodel::shipped_coefficients());
    pic.levels = std::string(levels) == "absolute" ? amview::Levels::Absolute : amview::Levels::Relative;
    pic.title = "t";
    std::string err;
    ASSERT_TRUE(amview::write_picture(pic, d / "api.png", &err)) << err;
    EXPECT_EQ(read_file(d / "api.png"), read_file(d / "prog.png"));
  }
  // Frames that do not fit the clock, or the two halves of other lengths, are refused.
  amview::Picture pic;
  pic.env = fr.env;
  pic.syn = std::span<const double>(fr.syn).first(40);
  pic.clock = {4800, 10.0};
  std::string err;
  EXPECT_FALSE(amview::write_picture(pic, d / "x.png", &err));
  EXPECT_NE(err.find("not the same whole number of frames"), std::string::npos) << err;
  pic.syn = fr.syn;
  pic.clock = {9600, 10.0};
  EXPECT_FALSE(amview::write_picture(pic, d / "x.png", &err));
  EXPECT_NE(err.find("30 frames for a clock of 60 frames"), std::string::npos) << err;
}

// ---- The F0 axis, the contour of long runs, the labels -------------------------------------

namespace {

// A run folder of n frames of rows at -80 and a pitch file of records every 10 ms with lag 0.
struct PitchRun {
  ScratchDir d;
  PitchRun(int frames, const std::vector<int16_t>& hz) {
    write_values(d / "envsyn.am", std::vector<int16_t>(static_cast<size_t>(frames) * 128, -80));
    write_file(d / "am.par", std::to_string(frames * 160) + "\n10\n");
    write_values(d / "p.pit", hz);
  }
  testkit::RunResult draw(const std::string& args) {
    return run("--colour grey --pitch-step-ms 10 --pitch-lag 0 --pitch " + (d / "p.pit") + " " + args + " -o " +
               (d / "p.png") + " " + (d / "envsyn.am"));
  }
};

const Rgb kRed{220, 20, 20}, kFaintRed{235, 150, 150};

// The pixel row of f0 hz in a panel of the F0 axis topped at top.
int y_of_hz(const amview::Rect& r, double hz, int top) {
  return r.bottom() - 1 - static_cast<int>(std::lround(hz / top * (r.h - 1)));
}

}  // namespace

// A man and a woman: every voiced record is drawn at its value on the axis, the woman's highest
// included (an axis at 2.5 x the median, 300 Hz, drew her top records along its edge).
TEST(Pitch, EveryVoicedRecordLiesOnTheAxis) {
  std::vector<int16_t> hz;
  for (int k = 0; k < 70; ++k) hz.push_back(static_cast<int16_t>(100 + k % 20));
  for (int k = 0; k < 30; ++k) hz.push_back(static_cast<int16_t>(230 + 4 * k));  // up to 346 Hz
  PitchRun r(100, hz);
  testkit::RunResult res = r.draw("--width 200");
  ASSERT_EQ(res.status, 0) << res.out;
  Png img;
  ASSERT_TRUE(read_png(r.d / "p.png", &img));
  const amview::Layout lay = layout_of(100, 16000, 200, true);
  // The axis reaches 350; record 99 (346 Hz) is drawn at 346, 2 pixels a record from the left.
  const int x = lay.env.x + 2 * 99;
  EXPECT_EQ(img.at(x, y_of_hz(lay.env, 346, 350)), kRed);
  for (int y = lay.env.y; y < y_of_hz(lay.env, 346, 350) - 2; ++y) EXPECT_NE(img.at(x, y), kRed) << y;
  // An axis asked for below the records cuts them off at the edge's line, never along it.
  ASSERT_EQ(r.draw("--width 200 --pitch-max 200").status, 0);
  ASSERT_TRUE(read_png(r.d / "p.png", &img));
  for (int k = 80; k < 99; ++k) EXPECT_NE(img.at(lay.env.x + 2 * k + 1, lay.env.y), kRed) << k;
}

// Ten records a column: each column shows its records' range (quietly) and their middle half
// over it, so that one stray record does not smear the contour into a wall.
TEST(Pitch, CrowdedRecordsShowTheirRangeAndMiddleHalf) {
  std::vector<int16_t> hz(1000, 150);  // 10 s, 1000 records over 100 columns
  for (int k = 0; k < 1000; k += 10) hz[static_cast<size_t>(k + 3)] = 300;  // one a column an octave up
  for (int k = 500; k < 510; ++k) hz[static_cast<size_t>(k)] = 0;           // column 50 unvoiced
  PitchRun r(1000, hz);
  testkit::RunResult res = r.draw("--width 100 --pitch-max 400");
  ASSERT_EQ(res.status, 0) << res.out;
  Png img;
  ASSERT_TRUE(read_png(r.d / "p.png", &img));
  const amview::Layout lay = layout_of(1000, 160000, 100, true);
  for (const amview::Rect* p : {&lay.env, &lay.syn})
    for (int x : {10, 49, 51}) {
      SCOPED_TRACE(x);
      EXPECT_EQ(img.at(p->x + x, y_of_hz(*p, 150, 400)), kRed);       // the middle half: 150 Hz
      EXPECT_EQ(img.at(p->x + x, y_of_hz(*p, 225, 400)), kFaintRed);  // the range, up to 300
      EXPECT_EQ(img.at(p->x + x, y_of_hz(*p, 300, 400)), kFaintRed);
      EXPECT_NE(img.at(p->x + x, y_of_hz(*p, 310, 400)), kFaintRed);
      EXPECT_NE(img.at(p->x + 50, y_of_hz(*p, 150, 400)), kRed);  // nothing voiced there
    }
  // The columns as numbers: nine at 150 and one at 300 in each.
  std::vector<amview::PitchPoint> pts = amview::pitch_points(hz, 0, 0.01);
  const std::vector<amview::PitchColumn> cols = amview::pitch_columns(pts, 10.0, 100);
  EXPECT_TRUE(amview::pitch_as_columns(pts, 10.0, 100));
  EXPECT_FALSE(amview::pitch_as_columns(pts, 10.0, 1000));  // a record a column: a line
  EXPECT_EQ(cols[10].n, 10);
  EXPECT_EQ(cols[10].lo, 150);
  EXPECT_EQ(cols[10].q1, 150);
  EXPECT_EQ(cols[10].q3, 150);
  EXPECT_EQ(cols[10].hi, 300);
  EXPECT_EQ(cols[50].n, 0);
}

// The column statistics are the page's (scale_test.mjs checks the page's on the same cases).
TEST(Pitch, ColumnStatisticsAsThePageHasThem) {
  using P = amview::PitchPoint;
  const std::vector<P> pts = {{0.000, 100}, {0.002, 0},   {0.004, 300}, {0.006, 110}, {0.008, 120},
                              {0.010, 200}, {0.012, 200}, {0.014, 200}, {0.016, 200}, {0.018, 200},
                              {0.020, 0},   {0.022, 0},   {0.030, 95}};
  const std::vector<amview::PitchColumn> cols = amview::pitch_columns(pts, 1.0, 100);
  struct Case {
    int x, n;
    double lo, q1, q3, hi;
  } cases[] = {{0, 4, 100, 100, 300, 300}, {1, 5, 200, 200, 200, 200}, {2, 0, 0, 0, 0, 0}, {3, 1, 95, 95, 95, 95}};
  for (const Case& c : cases) {
    const amview::PitchColumn& k = cols[static_cast<size_t>(c.x)];
    EXPECT_EQ(k.n, c.n) << c.x;
    EXPECT_EQ(std::vector<double>({k.lo, k.q1, k.q3, k.hi}), std::vector<double>({c.lo, c.q1, c.q3, c.hi})) << c.x;
  }
  std::vector<P> nine;
  for (int i = 0; i < 9; ++i) nine.push_back({0.5 + i * 0.001, static_cast<double>((i % 2) ? i / 2 + 1 : 9 - i / 2)});
  const amview::PitchColumn c = amview::pitch_columns(nine, 1.0, 100)[50];
  EXPECT_EQ(std::vector<double>({c.lo, c.q1, c.q3, c.hi}), std::vector<double>({1, 3, 7, 9}));
}

// The time axis says the span as a clock reads it once it runs to minutes or hours, and so
// does the title.
TEST(Picture, TheTimeAxisAndTitleSayTheSpan) {
  struct Case {
    double seconds;
    int px;
    std::string title;
    std::vector<std::string> first_labels;
    std::string last_label;
  } cases[] = {
      {6.76, 1000, "time (s)", {"0", "1", "2"}, "6"},
      {0.5, 1000, "time (s)", {"0.00", "0.05", "0.10"}, "0.50"},
      {90, 2400, "time (s)", {"0", "5", "10"}, "90"},
      {1860, 2400, "time (min:s)", {"0:00", "2:00", "4:00"}, "30:00"},
      {7200, 2400, "time (h:min:s)", {"0:00:00", "0:05:00", "0:10:00"}, "2:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(amview::time_axis_title(c.seconds), c.title);
    const std::vector<amview::Tick> ticks = amview::time_ticks(c.seconds, c.px, 90);
    ASSERT_GE(ticks.size(), 3u);
    for (size_t i = 0; i < c.first_labels.size(); ++i) EXPECT_EQ(ticks[i].label, c.first_labels[i]);
    EXPECT_EQ(ticks.back().label, c.last_label);
  }
  EXPECT_EQ(amview::default_title("a.wav", 676, 10, 6.76), "a.wav: 676 frames of 10 ms, 6.76 s");
  EXPECT_EQ(amview::default_title("b.wav", 186000, 10, 1860), "b.wav: 186000 frames of 10 ms, 1860.00 s (31:00)");
  EXPECT_EQ(amview::default_title("", 720000, 10, 7205.4), "720000 frames of 10 ms, 7205.40 s (2:00:05)");
}

// The channel axis's labels: every fifth channel and the last, from the designed frequencies;
// the viewer's page shows these very labels (the server hands them over).
TEST(Picture, ChannelLabels) {
  const std::vector<std::string> shipped =
      amview::channel_labels(earmodel::channel_frequencies(earmodel::shipped_coefficients()));
  ASSERT_EQ(shipped.size(), 40u);
  EXPECT_EQ(shipped[0], "6.4k");
  EXPECT_EQ(shipped[39], "130");
  std::vector<int> labelled;
  for (int c = 0; c < 40; ++c)
    if (!shipped[static_cast<size_t>(c)].empty()) labelled.push_back(c);
  EXPECT_EQ(labelled, (std::vector<int>{0, 5, 10, 15, 20, 25, 30, 35, 39}));
  const std::vector<std::string> numbers = amview::channel_labels(std::nullopt);
  EXPECT_EQ(numbers[35], "35");
  EXPECT_EQ(numbers[1], "");
  struct Case {
    double hz;
    const char* label;
  } cases[] = {{6400, "6.4k"}, {950, "950"}, {12000, "12k"}, {1000, "1.0k"}, {130.08, "130"}};
  for (const Case& c : cases) EXPECT_EQ(amview::hz_label(c.hz), c.label);
}

// Frame files beside envsyn.am that do not fit are warned about, and envsyn.am's own levels
// are drawn; a FIFO there is named, not waited on.
TEST(Errors, FrameFilesThatDoNotFitAreWarnedAbout) {
  struct Case {
    const char* what;
    void (*make)(const std::string& dir);
    const char* says;
  } cases[] = {
      {"cut short", [](const std::string& dir) {
         write_file(dir + "/out_env.am", std::string(3 * 320 - 1, '\0'));
         write_file(dir + "/out_syn.am", std::string(3 * 320, '\0'));
       }, "not a whole number of 320-byte frames"},
      {"of other lengths", [](const std::string& dir) {
         write_file(dir + "/out_env.am", std::string(3 * 320, '\0'));
         write_file(dir + "/out_syn.am", std::string(2 * 320, '\0'));
       }, "holds 3 frames but"},
      {"a FIFO", [](const std::string& dir) {
         write_file(dir + "/out_env.am", std::string(3 * 320, '\0'));
         ASSERT_EQ(mkfifo((dir + "/out_syn.am").c_str(), 0600), 0);
       }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir d;
    write_values(d / "envsyn.am", ten_rows());
    write_file(d / "am.par", "1600\n10\n");
    c.make(d.path());
    testkit::RunResult r = testkit::shell("timeout 20 " + testkit::bin_path("amview") + " -o " + (d / "x.png") + " " +
                                          (d / "envsyn.am"));
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("warning"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("envsyn.am's levels"), std::string::npos) << r.out;
  }
}
