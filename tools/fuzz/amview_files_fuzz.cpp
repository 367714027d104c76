// Fuzzes amview's file readers over any bytes: envsyn.am (opened and every row read),
// the pitch file, coeff.dat, am.par, amdf.ini and the frame files (the file as both halves,
// after an offset the second byte gives). The first byte picks the reader; the rest is the
// file. No read outside a buffer, no undefined arithmetic, no exception.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "earmodel/api.h"
#include "tools/amview/files.h"
#include "tools/common/runfiles.h"

namespace {

std::string scratch_file() {
  static std::string path = [] {
    char tmpl[] = "/tmp/amview_files_fuzz_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    ::close(fd);
    return std::string(tmpl);
  }();
  // Registered once the name exists, so it runs before the name is destroyed.
  static const bool removed_at_exit = (std::atexit([] { ::unlink(path.c_str()); }), true);
  (void)removed_at_exit;
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string path = scratch_file();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size > 1) std::fwrite(data + 1, 1, size - 1, f);
  std::fclose(f);
  std::string err;
  switch (data[0] % 6) {
    case 0:
      if (auto e = amview::EnvsynFile::open(path, &err)) {
        for (int64_t r = 0; r < e->rows(); ++r)
          if (!e->row(r)) std::abort();  // the file did not change
        if (e->row(e->rows())) std::abort();
      }
      break;
    case 1:
      if (auto p = amview::read_pitch(path, &err); p && p->size() * 2 != size - 1) std::abort();
      break;
    case 2:
      (void)amview::read_channel_cf(path, &err);
      break;
    case 3:
      if (auto p = amtools::read_am_par(path, &err)) {
        (void)earmodel::frame_count(p->ns, p->fr_size_sp);
        (void)earmodel::frame_start(p->ns, p->fr_size_sp);
      }
      break;
    case 4:
      if (auto p = amtools::load_pitch_params(path, &err))
        (void)amtools::pitch_record_count(static_cast<int64_t>(size) * 1000, p->sizes.step);
      break;
    case 5: {
      const int64_t offset = size > 1 ? data[1] : 0;
      if (auto f = amview::FrameFiles::open(path, path, &err, offset, 0)) {
        const double* env = nullptr;
        const double* syn = nullptr;
        for (int64_t i = 0; i < f->frames(); ++i)
          if (!f->frame(i, &env, &syn)) std::abort();  // the file did not change
        if (f->frame(f->frames(), &env, &syn)) std::abort();
      }
      break;
    }
  }
  return 0;
}
