#include "earmodel/driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "earmodel/analysis.h"
#include "earmodel/errlog.h"
#include "earmodel/esr.h"
#include "earmodel/frame_files.h"
#include "earmodel/init.h"
#include "earmodel/model.h"
#include "earmodel/pool.h"

namespace earmodel {

using namespace detail;

namespace {

// input.am read a chunk at a time into the sample buffer.
class input_file : public sample_source {
 public:
  input_file(std::FILE* f, unsigned char* buffer) : f_(f), b_(buffer) {}
  bool next_chunk(int32_t n) override {
    // Never analyse what an earlier chunk left in the buffer.
    return std::fread(b_, 2, static_cast<size_t>(n), f_) == static_cast<size_t>(n);
  }
  void get(int32_t from, int n, double* x) const override {
    for (int t = 0; t < n; ++t) {
      const unsigned char* p = b_ + 2 * (from + t);
      x[t] = static_cast<double>(static_cast<int16_t>(p[0] | (p[1] << 8)));
    }
  }

 private:
  std::FILE* f_;
  unsigned char* b_;
};

// out_err.am.  From the start of a run it holds a line saying the run did not finish; a failure
// puts its own line in that place, a finished run cuts it to nothing.  So the log is empty only
// after a run that finished, never after one that was killed or starved of disk.  The line is
// written over the reserved one before the file is cut to its length, so a full disk still takes
// it.  Whatever cannot be written to the log is said on standard error.
class run_log {
 public:
  ~run_log() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool reserve() {
    fd_ = ::open("out_err.am", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0 ? put(err_unfinished) : complain();
  }
  // The line of `code`, or nothing for 0; false when the log would not take it.
  bool put(int code) {
    const char* line = code == err_none ? "" : error_line(code);
    const ssize_t len = static_cast<ssize_t>(std::strlen(line));
    if ((len > 0 && ::pwrite(fd_, line, static_cast<size_t>(len), 0) != len) || ::ftruncate(fd_, len) != 0)
      return complain();
    return true;
  }

 private:
  bool complain() {
    std::fprintf(stderr, "earmodel: cannot write out_err.am: %s\n", std::strerror(errno));
    return false;
  }
  int fd_ = -1;
};

// The sample count of am.par: only a whole number from 0 to 2147483647 followed by white space
// is one (a sign, a fraction or an exponent is an error, never a different count).  The white
// space after it is consumed.
bool read_count(std::FILE* f, int32_t* ns) {
  int c;
  while ((c = std::getc(f)) != EOF && std::isspace(c))
    ;
  if (c == '+') c = std::getc(f);
  if (c == EOF || !std::isdigit(c)) return false;
  unsigned long long v = 0;
  for (; c != EOF && std::isdigit(c); c = std::getc(f))
    if ((v = v * 10 + static_cast<unsigned>(c - '0')) > 0x7fffffffULL) return false;
  if (c != EOF && !std::isspace(c)) return false;
  while (c != EOF && std::isspace(c)) c = std::getc(f);
  if (c != EOF) std::ungetc(c, f);
  *ns = static_cast<int32_t>(v);
  return true;
}

}  // namespace

int earmodel_run(const run_options& opt) {
  auto allocate = [&](alloc_site site, std::size_t size) -> void* {
    return opt.allocate ? opt.allocate(site, size) : std::malloc(size);
  };

  run_log log;
  if (!log.reserve()) return 1;  // no log, no run: nothing could report how it went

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
    return log.put(code) ? 0 : 1;
  };

  e_m = static_cast<EAR_MODEL*>(allocate(alloc_site::ear_model, sizeof(EAR_MODEL)));
  if (!e_m) return fail(err_alloc_ear_model);
  e_d = static_cast<ENVELOPE_DETECTOR*>(allocate(alloc_site::envelope_detector, sizeof(ENVELOPE_DETECTOR)));
  if (!e_d) return fail(err_alloc_envelope);
  s_d =
      static_cast<SYNCHRONY_DETECTOR*>(allocate(alloc_site::synchrony_detector, sizeof(SYNCHRONY_DETECTOR)));
  if (!s_d) return fail(err_alloc_synchrony);

  par = std::fopen("am.par", "r");
  if (!par) return fail(err_open_par);
  input = std::fopen("input.am", "rb");
  if (!input) return fail(err_open_input);

  int32_t ns = 0;
  float fr_size_ms = 0;
  if (!read_count(par, &ns) || std::fscanf(par, "%f", &fr_size_ms) != 1) return fail(err_read_par);
  const int fr_size_sp = frame_samples(fr_size_ms);
  if (fr_size_sp == 0) return fail(err_bad_frame);

  BSigIn = static_cast<unsigned char*>(allocate(alloc_site::sample_buffer, 2 * chunk_samples));
  if (!BSigIn) return fail(err_alloc_bsigin);

  // The coefficient file and the input length are checked before any output is touched, so a
  // bad coeff.dat or a short input.am costs no earlier results.
  if (int rc = hearing_model_initialization_(e_m, e_d, s_d)) return fail(rc);
  // A folder reads as nothing at all.
  struct stat st;
  if (::fstat(::fileno(input), &st) == 0 && S_ISDIR(st.st_mode)) return fail(err_short_input);
  if (std::fseek(input, 0, SEEK_END) == 0) {
    long size = std::ftell(input);
    if (size >= 0 && size / 2 < static_cast<long>(ns)) return fail(err_short_input);
    std::fseek(input, 0, SEEK_SET);
  }

  input_file source(input, BSigIn);
  frame_files out;
  // One set of workers for the model and then the image.
  int workers = opt.threads > 0 ? opt.threads : detail::usable_cores();
  if (workers > e_m->l_fi) workers = e_m->l_fi;
  channel_pool pool(workers);
  engine_options eo;
  eo.workers = opt.threads;
  eo.pool = &pool;
  eo.block = opt.block;
  eo.allocate = opt.allocate;
  if (int rc = run_model({e_m, e_d, s_d}, ns, fr_size_sp, eo, source, out)) return fail(rc);
  release();
  if (int rc = out.close()) return fail(rc);
  return log.put(esr_write(out.env_max(), out.syn_max(), out.frames(), pool)) ? 0 : 1;
}

}  // namespace earmodel
