// Fuzz target: whole runs with arbitrary am.par, coeff.dat, input.am and number of workers.  The
// input is the text of am.par, a zero byte, the text of coeff.dat (the shipped one when empty),
// and optionally a zero byte, one byte for the workers (1 to 8) and the bytes of input.am (300
// samples of a tone when there is no second zero byte).  Every run must end with an empty log or
// exactly one known error line, and a finished run's files must agree with each other.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "earmodel/driver.h"
#include "earmodel/errlog.h"

using namespace earmodel;

namespace {

std::string shipped, tone;

void put(const char* name, const std::string& text) {
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << text;
}

std::string get(const char* name) {
  std::ifstream f(name, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

[[noreturn]] void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::ifstream f(std::string(KIT_SOURCE_DIR) + "/earmodel/data/coeff.dat", std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  shipped = s.str();
  static char dir[] = "/tmp/earmodel-fuzz-XXXXXX";
  if (!::mkdtemp(dir) || ::chdir(dir) != 0) std::abort();
  // The folder is the fuzzer's own: what the runs left in it goes with it at exit.
  std::atexit([] {
    for (const char* name : {"am.par", "coeff.dat", "input.am", "out_err.am", "out_env.am", "out_syn.am",
                             "curfr.am", "envsyn.am"})
      ::unlink(name);
    if (::chdir("/") == 0) ::rmdir(dir);
  });
  for (int i = 0; i < 300; ++i) {
    int16_t v = static_cast<int16_t>((i % 23) * 900 - 10000);
    tone.push_back(static_cast<char>(v & 0xff));
    tone.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const size_t cut2 = cut == std::string::npos ? cut : all.find('\0', cut + 1);
  put("am.par", all.substr(0, cut));
  const std::string coeff =
      cut == std::string::npos ? "" : all.substr(cut + 1, cut2 == std::string::npos ? cut2 : cut2 - cut - 1);
  put("coeff.dat", coeff.empty() ? shipped : coeff);
  run_options opt;
  opt.threads = 1;
  if (cut2 != std::string::npos && cut2 + 1 < all.size()) {
    opt.threads = 1 + static_cast<unsigned char>(all[cut2 + 1]) % 8;
    put("input.am", all.substr(cut2 + 2));
  } else {
    put("input.am", tone);
  }
  if (earmodel_run(opt) != 0) fail("run could not write its log", "");
  const std::string text = get("out_err.am");
  if (text.empty()) {
    const std::string env = get("out_env.am"), syn = get("out_syn.am"), envsyn = get("envsyn.am");
    const size_t frames = env.size() / 320;
    if (env.size() % 320 != 0 || syn.size() != env.size())
      fail("frame files disagree", std::to_string(env.size()) + " " + std::to_string(syn.size()));
    if (envsyn.size() != (frames == 0 ? 0 : (frames < 4 ? 4 : frames)) * 256)
      fail("image rows disagree with frames", std::to_string(envsyn.size()));
    if (frames > 0 && get("curfr.am") != std::to_string(frames) + "\n")
      fail("curfr.am disagrees with frames", get("curfr.am"));
    return 0;
  }
  for (int code = 1; code < 100; ++code)
    if (const char* line = error_line(code); line && text == line && code != err_unfinished) return 0;
  fail("unexpected log", text);
}
