// Where a live recording's samples come from: the system's input device through PortAudio, or a
// sound file decoded through soundio and handed out as fast as it would be heard. Either way the
// samples are 16-bit, interleaved, at the source's own rate and channel count: what is saved is
// exactly what was analysed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace speechkit::live {

using Clock = std::chrono::steady_clock;

// The source cannot be opened, or stopped giving samples; what() says why.
class SourceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Block {
  std::vector<std::int16_t> samples;  // frames x channels, interleaved
  Clock::time_point captured;         // when its last frame came in
};

class Source {
 public:
  virtual ~Source() = default;
  virtual long rate() const = 0;
  virtual int channels() const = 0;
  virtual std::string description() const = 0;  // the device's name, or the file and its format
  // The next block, waiting for it; false at the end of a file. Throws SourceError when the
  // device fails.
  virtual bool read(Block& block) = 0;
  // Blocks the device could not hand over in time (its own buffer ran full).
  virtual std::size_t overruns() const { return 0; }
  // Samples clipped on the way to 16 bits (a file's floating-point samples beyond full scale).
  virtual std::size_t clipped() const { return 0; }
};

// A file played in real time in blocks of 10 ms. Throws soundio::Error.
std::unique_ptr<Source> open_file(const std::string& path);

// The default input device, or the first whose name holds `name`, at its own rate, with up to
// two channels. Throws SourceError ("no input device: ...") when there is none or it cannot be
// opened.
std::unique_ptr<Source> open_device(const std::string& name);

}  // namespace speechkit::live
