// Index files and shard records from anywhere (merge reads what shards on other machines
// wrote): reading must never crash, and whatever reads as an index must write back to text that
// reads the same. Bytes that begin with "path," are a whole index file (the earlier seven
// columns' header among them); others are rows under the current header, and a shard's record.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = scratch_file();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string why;
  if (bytes.rfind("path,", 0) != 0) {
    put(path, bytes);
    if (auto record = speechkit::read_batch_record(path, &why))
      if (!speechkit::batch_difference(*record, *record).empty()) std::abort();
  }
  put(path, bytes.rfind("path,", 0) == 0 ? bytes : std::string(speechkit::kIndexHeader) + "\n" + bytes);
  auto rows = speechkit::read_index(path, &why);
  if (!rows) return 0;
  put(path, speechkit::index_text(*rows));
  auto again = speechkit::read_index(path, &why);
  if (!again || *again != *rows) std::abort();
  return 0;
}
