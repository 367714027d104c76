// earmodel_bench: speed of a whole earmodel run (model, frame files, progress file, image) on a
// 60-second input made by repeating the example speech, 10 ms frames, on one core and on all.
//
//   earmodel_bench [seconds]
//
// Prints samples per second and the real-time factor for each (best of three runs, wall-clock
// time), the processor time the run took, and whether both runs wrote the same bytes.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "earmodel/driver.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct result {
    double seconds;
    double cpu;
    std::string env, syn, envsyn, err;
};

result run(const fs::path& dir, int threads)
{
    fs::path old = fs::current_path();
    fs::current_path(dir);
    run_options opt;
    opt.threads = threads;
    double c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    earmodel_run(opt);
    auto t1 = std::chrono::steady_clock::now();
    double c1 = cpu_seconds();
    result r{std::chrono::duration<double>(t1 - t0).count(), c1 - c0, slurp("out_env.am"), slurp("out_syn.am"),
             slurp("envsyn.am"), slurp("out_err.am")};
    fs::current_path(old);
    return r;
}

}  // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
    const long ns = static_cast<long>(seconds * 16000);
    const std::string speech = slurp(fs::path(KIT_SOURCE_DIR) / "examples" / "speech16k.raw");
    const fs::path coeff = fs::path(KIT_SOURCE_DIR) / "earmodel" / "data" / "coeff.dat";
    if (speech.size() < 2 || !fs::exists(coeff)) {
        std::fprintf(stderr, "earmodel_bench: example speech or coeff.dat missing\n");
        return 1;
    }
    std::string input;
    while (input.size() < static_cast<size_t>(2 * ns))
        input += speech;
    input.resize(static_cast<size_t>(2 * ns));

    std::string tmpl = (fs::temp_directory_path() / "earmodel-bench-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = buf.data();
    std::ofstream(dir / "input.am", std::ios::binary) << input;
    std::ofstream(dir / "am.par") << ns << "\n10\n";
    fs::copy_file(coeff, dir / "coeff.dat");

    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    std::printf("earmodel: %.1f s of speech (%ld samples at 16000/s), 10 ms frames, 40 channels\n", seconds, ns);
    // One core, then doubling up to all cores: the speed-up column shows how the work scales.
    std::vector<int> counts{1};
    for (int t = 2; t < cores; t *= 2)
        counts.push_back(t);
    if (cores > 1)
        counts.push_back(cores);
    result first;
    bool same = true;
    for (int threads : counts) {
        result best;
        for (int rep = 0; rep < 3; ++rep) {
            result r = run(dir, threads);
            if (rep == 0 || r.seconds < best.seconds)
                best = r;
        }
        if (!best.err.empty())
            std::printf("  run reported: %s", best.err.c_str());
        if (threads == 1)
            first = best;
        else
            same = same && best.env == first.env && best.syn == first.syn && best.envsyn == first.envsyn;
        std::printf("  %2d thread%s: %6.3f s  %10.0f samples/s  %6.1f x real time  %5.2f x one thread"
                    "  (%.3f s of processor time)\n",
                    threads, threads == 1 ? " " : "s", best.seconds, ns / best.seconds, seconds / best.seconds,
                    first.seconds / best.seconds, best.cpu);
    }
    std::printf("  outputs of every run identical: %s\n", same ? "yes" : "NO");
    fs::remove_all(dir);
    return same ? 0 : 1;
}
