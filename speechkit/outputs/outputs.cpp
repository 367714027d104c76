#include <algorithm>

#include "speechkit/outputs/output.h"

namespace speechkit {

namespace {

// An output made at the end from what the run came to: nothing while the analyses run.
class AtTheEnd : public Writer {
 public:
  AtTheEnd(const Output& output, const std::string& path, StagedFiles& out)
      : output_(output), path_(path), out_(out) {}
  void finish(const Analysis& a) override { output_.write(a, path_, out_); }

 private:
  const Output& output_;
  std::string path_;
  StagedFiles& out_;
};

}  // namespace

std::unique_ptr<Writer> Output::start(const std::string& path, const Settings&, StagedFiles& out) const {
  return std::make_unique<AtTheEnd>(*this, path, out);
}

const std::vector<const Output*>& outputs() {
  static const std::vector<const Output*> list = [] {
#define SPEECHKIT_LIST_OUTPUT(name) &name(),
    std::vector<const Output*> all = {SPEECHKIT_OUTPUTS(SPEECHKIT_LIST_OUTPUT)};
#undef SPEECHKIT_LIST_OUTPUT
    std::stable_partition(all.begin(), all.end(), [](const Output* o) { return !o->closes_set(); });
    return all;
  }();
  return list;
}

}  // namespace speechkit
