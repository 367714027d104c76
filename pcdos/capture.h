// What the sound card hears. PC_SOUNDCARD chooses it: unset or "default" is the system's
// default capture device (through PortAudio), "raw:PATH" signed 16-bit little-endian mono
// samples from a file (silence after its end) as fast as they are taken, "raw:PATH,realtime"
// the same paced like a real card, and "absent" no card at all.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace pc::soundcard {

struct Input {
  // Opens or restarts the source for a transfer at rate samples per second.
  virtual bool start(unsigned rate, std::string& error) = 0;
  // Fills n samples. Returns false if cancelled() became true while waiting, or on a failure
  // (error set).
  virtual bool read(std::int16_t* samples, unsigned n, const std::function<bool()>& cancelled,
                    std::string& error) = 0;
  virtual void stop() = 0;  // the transfer has ended; a capture device is released
  virtual ~Input() = default;
};

struct Setting {
  bool present = true;
  std::unique_ptr<Input> input;
  std::string error;  // a setting that cannot be understood
};
Setting input_from_environment();
// The same for a given value of PC_SOUNDCARD (null: unset). Opens nothing.
Setting input_from_setting(const char* value);

}  // namespace pc::soundcard
