// Index files from anywhere (merge reads what shards on other machines wrote): reading must
// never crash, and whatever reads as an index must write back to text that reads the same.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "speechkit/index.h"

namespace {

std::string scratch_file() {
  static std::string path = [] {
    char t[] = "/tmp/speechkit_index_fuzz_XXXXXX";
    int fd = mkstemp(t);
    if (fd < 0) std::abort();
    close(fd);
    static std::string name = t;
    std::atexit([] { unlink(name.c_str()); });
    return name;
  }();
  return path;
}

void put(const std::string& path, const std::string& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

bool same(const speechkit::IndexRow& a, const speechkit::IndexRow& b) {
  return a.path == b.path && a.duration_s == b.duration_s && a.status == b.status && a.frames == b.frames &&
         a.voiced_fraction == b.voiced_fraction && a.median_f0_hz == b.median_f0_hz && a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_file();
  put(path, std::string(std::string(speechkit::kIndexHeader) + "\n") +
                std::string(reinterpret_cast<const char*>(data), size));
  std::string why;
  auto rows = speechkit::read_index(path, &why);
  if (!rows) return 0;
  put(path, speechkit::index_text(*rows));
  auto again = speechkit::read_index(path, &why);
  if (!again || again->size() != rows->size()) std::abort();
  for (std::size_t i = 0; i < rows->size(); ++i)
    if (!same((*rows)[i], (*again)[i])) std::abort();
  return 0;
}
