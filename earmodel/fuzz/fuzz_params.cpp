// Fuzz target: whole runs with arbitrary am.par and coeff.dat.  The input is the text of am.par,
// a zero byte, then the text of coeff.dat (the shipped one when nothing follows).  Every run
// must end normally with an empty log or exactly one known error line.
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

namespace {

std::string shipped;

void put(const char* name, const std::string& text)
{
    std::ofstream f(name, std::ios::binary | std::ios::trunc);
    f << text;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::ifstream f(std::string(KIT_SOURCE_DIR) + "/earmodel/data/coeff.dat", std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    shipped = s.str();
    char dir[] = "/tmp/earmodel-fuzz-XXXXXX";
    if (!::mkdtemp(dir) || ::chdir(dir) != 0)
        std::abort();
    // 300 samples of a little tone.
    std::string input;
    for (int i = 0; i < 300; ++i) {
        int16_t v = static_cast<int16_t>((i % 23) * 900 - 10000);
        input.push_back(static_cast<char>(v & 0xff));
        input.push_back(static_cast<char>((v >> 8) & 0xff));
    }
    put("input.am", input);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    put("am.par", all.substr(0, cut));
    put("coeff.dat", cut == std::string::npos || cut + 1 == all.size() ? shipped : all.substr(cut + 1));
    run_options opt;
    opt.threads = 1;
    earmodel_run(opt);
    std::ifstream log("out_err.am", std::ios::binary);
    std::ostringstream s;
    s << log.rdbuf();
    const std::string text = s.str();
    if (text.empty())
        return 0;
    for (int code = 1; code < 100; ++code)
        if (const char* line = error_line(code); line && text == line)
            return 0;
    std::fprintf(stderr, "unexpected log: %s\n", text.c_str());
    std::abort();
}
