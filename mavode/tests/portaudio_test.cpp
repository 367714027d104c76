// The real sound-output path: the default device through PortAudio and ALSA, with an ALSA
// configuration of the test's own whose default device is the "file" plugin over a "null"
// device, so the bytes the program plays arrive in a file and nothing needs a sound card.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "mavode/tests/player.h"
#include "testsupport/testkit.h"

using namespace mavode_test;
using testkit::pattern;
using testkit::write_file;

namespace {

class ThroughPortAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "run").c_str(), 0700);
    std::ofstream conf(dir_ / "asound.conf");
    conf << "pcm.!default {\n"
            "  type file\n"
            "  slave.pcm { type null }\n"
            "  file \""
         << (dir_ / "played.raw")
         << "\"\n"
            "  format \"raw\"\n"
            "}\n";
  }
  RunResult play(std::vector<std::string> args) {
    args.insert(args.begin(), player());
    return run(args, {{"WAVE_OUT_DEVICE", std::nullopt},
                      {"ALSA_CONFIG_PATH", dir_ / "asound.conf"},
                      {"XDG_RUNTIME_DIR", dir_ / "run"}});
  }
  testkit::ScratchDir dir_{"mavode-test"};
};

TEST_F(ThroughPortAudio, RawFilesArriveByteForByte) {
  const Bytes data = pattern(10000, 11);
  write_file(dir_ / "in.raw", data);
  struct Case {
    std::vector<std::string> options;
    bool is_signed;
  } cases[] = {{{"-r", "8000"}, false}, {{"-r", "22050", "-s"}, true}};
  for (const Case& c : cases) {
    std::remove((dir_ / "played.raw").c_str());
    std::vector<std::string> args = c.options;
    args.push_back(dir_ / "in.raw");
    const RunResult r = play(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "") << "the audio libraries' messages stay out of sight";
    Bytes expected(data.begin(), data.begin() + 9999);
    if (c.is_signed) {
      for (auto& b : expected) b ^= 0x80;
    }
    EXPECT_EQ(file_bytes(dir_ / "played.raw"), expected);
  }
}

TEST_F(ThroughPortAudio, StereoFilesOpenTheDeviceInStereo) {
  const Bytes pcm = pattern(9000, 12);
  write_file(dir_ / "st.wav", wave_file(1, 2, 22050, 8, pcm));
  const RunResult r = play({dir_ / "st.wav"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file_bytes(dir_ / "played.raw"), Bytes(pcm.begin(), pcm.begin() + 8192 + 806));
}

TEST_F(ThroughPortAudio, AMachineWithoutSoundOutputGetsTheDeviceBoxOnly) {
  // ALSA configurations whose only device is a sound card that is not there, or that name
  // no device at all: the audio libraries complain, but only the program's box reaches the
  // user.
  for (const char* conf_text : {"pcm.!default {\n  type hw\n  card 97\n}\n", "# no devices\n"}) {
    SCOPED_TRACE(conf_text);
    {
      std::ofstream conf(dir_ / "asound.conf");
      conf << conf_text;
    }
    write_file(dir_ / "in.raw", pattern(1000));
    const RunResult r = play({dir_ / "in.raw"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("Mavode: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n\n\nHelp is available...\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ALSA"), std::string::npos) << r.err;
    EXPECT_FALSE(testkit::file_exists(dir_ / "played.raw"));
  }
}

}  // namespace
