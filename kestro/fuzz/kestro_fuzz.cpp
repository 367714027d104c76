// The recorder's command line and the machine's two settings under arbitrary input. The input
// is fields separated by NUL bytes: PC_SOUNDCARD, PC_XMS_KB, then the arguments. A field that
// is a single 0x01 byte stands for an unset variable.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestro/kestro.h"
#include "pcdos/capture.h"
#include "pcdos/xmsdriver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back() += char(data[i]);
  }
  while (fields.size() < 2) fields.emplace_back("\x01");
  auto value = [](const std::string& f) { return f == "\x01" ? nullptr : f.c_str(); };

  pc::soundcard::Setting card = pc::soundcard::input_from_setting(value(fields[0]));
  if (card.present != bool(card.input) || (!card.error.empty() && card.present)) std::abort();

  pc::xms::Setting xms = pc::xms::setting_from(value(fields[1]));
  if (!xms.error.empty() && xms.installed) std::abort();

  std::vector<char*> argv = {const_cast<char*>("kestro")};
  for (std::size_t i = 2; i < fields.size(); ++i) argv.push_back(fields[i].data());
  argv.push_back(nullptr);
  float time = 0;
  std::uint16_t rate = 0;
  std::string name;
  if (kestro::getparameters(int(argv.size() - 1), argv.data(), &time, &rate, &name)) {
    // What the recorder goes on with: a whole number of samples that its counters hold.
    const double samples = double(rate) * double(time);
    if (argv.size() != 5) std::abort();
    if (!std::isfinite(time) || time <= 0 || rate < 4000 || rate > 48000 || name.empty() || samples < 1.0 ||
        samples > 1073741824.0)
      std::abort();
  }
  return 0;
}
