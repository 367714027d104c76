#include "earmodel/driver.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "earmodel/analysis.h"
#include "earmodel/errlog.h"
#include "earmodel/esr.h"
#include "earmodel/frame_files.h"
#include "earmodel/init.h"
#include "earmodel/model.h"

using namespace earmodel::detail;

namespace {

// input.am read a chunk at a time into the sample buffer.
class input_file : public sample_source {
public:
    input_file(std::FILE* f, unsigned char* buffer) : f_(f), b_(buffer) {}
    bool next_chunk(int32_t n) override
    {
        // Never analyse what an earlier chunk left in the buffer.
        return std::fread(b_, 2, static_cast<size_t>(n), f_) == static_cast<size_t>(n);
    }
    void get(int32_t from, int n, double* x) const override
    {
        for (int t = 0; t < n; ++t) {
            const unsigned char* p = b_ + 2 * (from + t);
            x[t] = static_cast<double>(static_cast<int16_t>(p[0] | (p[1] << 8)));
        }
    }

private:
    std::FILE* f_;
    unsigned char* b_;
};

}  // namespace

void earmodel_run(const run_options& opt)
{
    auto allocate = [&](alloc_site site, std::size_t size) -> void* {
        return opt.allocate ? opt.allocate(site, size) : std::malloc(size);
    };

    std::FILE* err = std::fopen("out_err.am", "w");
    if (!err)
        return;   // no log, no run: nothing could report how it went

    EAR_MODEL* e_m = nullptr;
    ENVELOPE_DETECTOR* e_d = nullptr;
    SYNCHRONY_DETECTOR* s_d = nullptr;
    unsigned char* BSigIn = nullptr;
    std::FILE* par = nullptr;
    std::FILE* input = nullptr;
    auto release = [&] {
        std::free(e_m);
        std::free(s_d);
        std::free(e_d);
        std::free(BSigIn);
        e_m = nullptr;
        s_d = nullptr;
        e_d = nullptr;
        BSigIn = nullptr;
        for (std::FILE** f : {&par, &input})
            if (*f) {
                std::fclose(*f);
                *f = nullptr;
            }
    };
    auto fail = [&](int code) {
        release();
        log_error_and_close(err, code);
    };

    e_m = static_cast<EAR_MODEL*>(allocate(alloc_site::ear_model, sizeof(EAR_MODEL)));
    if (!e_m)
        return fail(err_alloc_ear_model);
    e_d = static_cast<ENVELOPE_DETECTOR*>(allocate(alloc_site::envelope_detector, sizeof(ENVELOPE_DETECTOR)));
    if (!e_d)
        return fail(err_alloc_envelope);
    s_d = static_cast<SYNCHRONY_DETECTOR*>(allocate(alloc_site::synchrony_detector, sizeof(SYNCHRONY_DETECTOR)));
    if (!s_d)
        return fail(err_alloc_synchrony);

    par = std::fopen("am.par", "r");
    if (!par)
        return fail(err_open_par);
    input = std::fopen("input.am", "rb");
    if (!input)
        return fail(err_open_input);

    unsigned long ns_read = 0;
    float fr_size_ms = 0;
    if (std::fscanf(par, "%lu\n", &ns_read) != 1 || std::fscanf(par, "%f", &fr_size_ms) != 1 ||
        ns_read > 0x7fffffffUL)
        return fail(err_read_par);
    const int32_t ns = static_cast<int32_t>(ns_read);
    const int fr_size_sp = frame_samples(fr_size_ms);
    if (fr_size_sp == 0)
        return fail(err_bad_frame);

    BSigIn = static_cast<unsigned char*>(allocate(alloc_site::sample_buffer, 2 * chunk_samples));
    if (!BSigIn)
        return fail(err_alloc_bsigin);

    // The coefficient file and the input length are checked before any output is touched, so a
    // bad coeff.dat or a short input.am costs no earlier results.
    if (int rc = hearing_model_initialization_(e_m, e_d, s_d))
        return fail(rc);
    if (std::fseek(input, 0, SEEK_END) == 0) {
        long size = std::ftell(input);
        if (size >= 0 && size / 2 < static_cast<long>(ns))
            return fail(err_short_input);
        std::fseek(input, 0, SEEK_SET);
    }

    input_file source(input, BSigIn);
    frame_files out;
    engine_options eo;
    eo.workers = opt.threads;
    eo.block = opt.block;
    eo.allocate = opt.allocate;
    if (int rc = run_model({e_m, e_d, s_d}, ns, fr_size_sp, eo, source, out))
        return fail(rc);
    release();
    if (int rc = out.close())
        return fail(rc);
    std::fclose(err);
    esr(out.env_max(), out.syn_max(), out.frames());
}
