#include "tools/amview/files.h"

#include <cmath>
#include <cstdio>
#include <memory>

namespace amview {
namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads the whole file; the size is taken from the file itself, and a file that
// changes length while it is read is reported rather than trusted.
bool slurp(const std::string& path, std::vector<unsigned char>* out, std::string* err) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) {
    *err = "cannot open " + path;
    return false;
  }
  if (std::fseek(f.get(), 0, SEEK_END) != 0) {
    *err = "cannot size " + path;
    return false;
  }
  long size = std::ftell(f.get());
  if (size < 0 || std::fseek(f.get(), 0, SEEK_SET) != 0) {
    *err = "cannot size " + path;
    return false;
  }
  out->resize(static_cast<size_t>(size));
  size_t got = size ? std::fread(out->data(), 1, out->size(), f.get()) : 0;
  if (got != out->size()) {
    *err = path + ": read " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
    return false;
  }
  return true;
}

int16_t le16(const unsigned char* p) {
  return static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
}

}  // namespace

std::optional<EnvSyn> read_envsyn(const std::string& path, std::string* err) {
  std::vector<unsigned char> bytes;
  if (!slurp(path, &bytes, err)) return std::nullopt;
  if (bytes.size() % kRowBytes != 0) {
    *err = path + ": " + std::to_string(bytes.size()) +
           " bytes is not a whole number of 256-byte rows (" +
           std::to_string(bytes.size() / kRowBytes) + " rows and " +
           std::to_string(bytes.size() % kRowBytes) + " bytes over)";
    return std::nullopt;
  }
  if (bytes.empty()) {
    *err = path + ": empty, no rows to draw";
    return std::nullopt;
  }
  EnvSyn e;
  e.rows = static_cast<int64_t>(bytes.size() / kRowBytes);
  e.values.resize(bytes.size() / 2);
  for (size_t i = 0; i < e.values.size(); ++i) e.values[i] = le16(&bytes[2 * i]);
  return e;
}

std::optional<std::vector<int16_t>> read_pitch(const std::string& path, std::string* err) {
  std::vector<unsigned char> bytes;
  if (!slurp(path, &bytes, err)) return std::nullopt;
  if (bytes.size() % 2 != 0) {
    *err = path + ": " + std::to_string(bytes.size()) +
           " bytes is not a whole number of 2-byte pitch values";
    return std::nullopt;
  }
  std::vector<int16_t> v(bytes.size() / 2);
  for (size_t i = 0; i < v.size(); ++i) v[i] = le16(&bytes[2 * i]);
  return v;
}

std::optional<std::vector<double>> read_channel_cf(const std::string& path, std::string* err) {
  File f(std::fopen(path.c_str(), "r"));
  if (!f) {
    *err = "cannot open " + path;
    return std::nullopt;
  }
  double angle[kChannels];
  for (int c = 0; c < kChannels; ++c) {
    double d[9];
    if (std::fscanf(f.get(), "%lf%lf%lf%lf%lf%lf%lf%lf%lf", &d[0], &d[1], &d[2], &d[3], &d[4],
                    &d[5], &d[6], &d[7], &d[8]) != 9) {
      *err = path + ": channel line " + std::to_string(c + 1) + " does not hold nine numbers";
      return std::nullopt;
    }
    angle[c] = d[1];  // pole angle, radians per sample
  }
  double fs = 0;
  int l_fi = 0;
  if (std::fscanf(f.get(), "%lf%d", &fs, &l_fi) != 2 || !(fs > 0)) {
    *err = path + ": line 41 does not hold a sampling frequency and a channel count";
    return std::nullopt;
  }
  std::vector<double> cf(kChannels);
  for (int c = 0; c < kChannels; ++c) cf[c] = std::fabs(angle[c]) * fs / (2.0 * M_PI);
  return cf;
}

}  // namespace amview
