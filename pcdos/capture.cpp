/*
 * Supplies 16-bit samples from a raw file or from the default capture device, chosen by one
 * setting string. Parsing the setting only builds the source object; the file or device is opened
 * in start(), which has to succeed before read() is called. read() delivers whole blocks and
 * returns false both when cancelled and on failure, and only a failure sets the error text. A
 * restart opens the device stream afresh, while the file carries on from the position it had
 * reached.
 */
#include "pcdos/capture.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pc::soundcard {
namespace {

using clock = std::chrono::steady_clock;

// ---- samples from a file ----

class RawFile : public Input {
 public:
  RawFile(std::string path, bool realtime) : path_(std::move(path)), realtime_(realtime) {}
  ~RawFile() override {
    if (file_) std::fclose(file_);
  }
  bool start(unsigned rate, std::string& error) override {
    if (!file_ && !(file_ = std::fopen(path_.c_str(), "rb"))) {
      error = "sound card input " + path_ + ": " + std::strerror(errno);
      return false;
    }
    // A rate of 0 becomes 1 because read() divides by it.
    rate_ = rate ? rate : 1;
    // Start time and sample count are reset together, since read() works out each deadline from
    // the pair.
    started_ = clock::now();
    delivered_ = 0;
    return true;
  }
  bool read(std::int16_t* samples, unsigned n, const std::function<bool()>& cancelled,
            std::string& error) override {
    unsigned char bytes[2 * 1024];
    for (unsigned got = 0; got < n;) {
      unsigned want = std::min(n - got, 1024u);
      // fread counts whole two-byte items, so an odd last byte of the file is dropped. Once ended_
      // is set the file is not touched again, even after another start().
      std::size_t r = ended_ ? 0 : std::fread(bytes, 2, want, file_);
      // A failed read is not the end of the samples: silence would pass for a recording.
      if (r < want && std::ferror(file_)) {
        error = "sound card input " + path_ + ": " + std::strerror(errno);
        return false;
      }
      if (r < want) ended_ = true;
      // Low byte first whatever the host's byte order: bytes 34 12 give 0x1234, and FF FF gives
      // -1.
      for (std::size_t i = 0; i < r; ++i)
        samples[got + i] = std::int16_t(bytes[2 * i] | bytes[2 * i + 1] << 8);
      for (std::size_t i = r; i < want; ++i) samples[got + i] = 0;  // silence after the end
      got += want;
    }
    delivered_ += n;
    if (!realtime_) return !cancelled();
    // Paced like the card: the block is complete when its last sample has been heard.
    auto due = started_ + std::chrono::duration_cast<clock::duration>(
                              std::chrono::duration<double>(double(delivered_) / rate_));
    // The deadline comes from the total delivered since start(), so oversleeping in one block does
    // not add up: at 8000 samples per second, 4000 samples are due 0.5 s after the start. A caller
    // that is already late does not wait.
    while (clock::now() < due) {
      if (cancelled()) return false;
      // Sleeping at most 50 ms at a time keeps a cancel from waiting for a long block to end.
      std::this_thread::sleep_for(
          std::min<clock::duration>(due - clock::now(), std::chrono::milliseconds(50)));
    }
    return !cancelled();
  }
  void stop() override {}

 private:
  std::string path_;
  bool realtime_;
  std::FILE* file_ = nullptr;
  bool ended_ = false;
  unsigned rate_ = 1;
  clock::time_point started_;
  std::uint64_t delivered_ = 0;
};

// ---- the system's default capture device ----

// The audio libraries talk on stderr while they probe (sound servers that are not running,
// plugins of the system configuration). That is noise on the program's console: keep the
// last message of the sound library as part of the reason for a failure, and silence the rest.
char last_alsa_message[256];

// Each message overwrites the one before, cut to fit the buffer.
void quiet_alsa(const char*, int, const char*, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(last_alsa_message, sizeof last_alsa_message, fmt, ap);
  va_end(ap);
}

// Redirects the descriptor itself, because libraries may write to it without going through our
// stdio. This affects the whole process: what other threads print to stderr during the scope is
// lost too.
class StderrSilenced {
 public:
  StderrSilenced() {
    // Text already buffered must reach the real stderr before the switch.
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~StderrSilenced() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// stream_ is non-null only while a stream is open, which lets stop() be called at any time and
// more than once. The library stays initialised across restarts until the destructor, which closes
// the stream first.
class CaptureDevice : public Input {
 public:
  ~CaptureDevice() override {
    stop();
    if (initialised_) {
      StderrSilenced quiet;
      Pa_Terminate();
    }
  }
  bool start(unsigned rate, std::string& error) override {
    stop();
    StderrSilenced quiet;
    // Cleared so that a failure quotes a message from this attempt and not from an earlier one.
    last_alsa_message[0] = 0;
    if (!initialised_) {
      // The handler has to be in place before Pa_Initialize, which probes the devices. The final 0
      // of setenv keeps a value the user has already set.
      snd_lib_error_set_handler(quiet_alsa);
      ::setenv("JACK_NO_START_SERVER", "1", 0);
      if (PaError e = Pa_Initialize(); e != paNoError) return failed(e, error);
      initialised_ = true;
    }
    PaStreamParameters in{};
    in.device = Pa_GetDefaultInputDevice();
    if (in.device == paNoDevice) {
      error = "no capture device: there is no default input device";
      if (last_alsa_message[0]) error += std::string(" (") + last_alsa_message + ")";
      return false;
    }
    in.channelCount = 1;
    in.sampleFormat = paInt16;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(in.device);
    in.suggestedLatency = info ? info->defaultLowInputLatency : 0.05;
    // Passing no callback selects PortAudio's blocking mode, which read() depends on.
    if (PaError e = Pa_OpenStream(&stream_, &in, nullptr, rate, paFramesPerBufferUnspecified, paNoFlag,
                                  nullptr, nullptr);
        e != paNoError) {
      stream_ = nullptr;
      return failed(e, error);
    }
    if (PaError e = Pa_StartStream(stream_); e != paNoError) {
      Pa_CloseStream(stream_);
      stream_ = nullptr;
      return failed(e, error);
    }
    return true;
  }
  bool read(std::int16_t* samples, unsigned n, const std::function<bool()>& cancelled,
            std::string& error) override {
    // With one channel a frame is one sample. The call blocks until n have arrived, so a cancel is
    // noticed only after the block.
    PaError e = Pa_ReadStream(stream_, samples, n);
    // An overflow means earlier input was lost, but this block is still filled, so recording goes
    // on.
    if (e != paNoError && e != paInputOverflowed) {
      error = std::string("capture device failed: ") + Pa_GetErrorText(e);
      return false;
    }
    return !cancelled();
  }
  void stop() override {
    if (!stream_) return;
    StderrSilenced quiet;
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
    stream_ = nullptr;
  }

 private:
  // Returns false in every case so that start() can return its result directly.
  bool failed(PaError e, std::string& error) {
    error = std::string("no capture device: ") + Pa_GetErrorText(e);
    if (e == paUnanticipatedHostError) {
      const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
      if (h && h->errorText && *h->errorText) error += std::string(" (") + h->errorText + ")";
    } else if (last_alsa_message[0]) {
      error += std::string(" (") + last_alsa_message + ")";
    }
    return false;
  }
  bool initialised_ = false;
  PaStream* stream_ = nullptr;
};

}  // namespace

Setting input_from_environment() { return input_from_setting(std::getenv("PC_SOUNDCARD")); }

Setting input_from_setting(const char* v) {
  Setting s;
  std::string value = v ? v : "";
  if (value.empty() || value == "default") {
    s.input = std::make_unique<CaptureDevice>();
  } else if (value == "absent") {
    s.present = false;
  } else if (value.rfind("raw:", 0) == 0 && value.size() > 4) {
    std::string path = value.substr(4);
    bool realtime = false;
    const std::string suffix = ",realtime";
    // The size test leaves at least one character of path: "raw:,realtime" names a file called
    // ",realtime", unpaced.
    if (path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      realtime = true;
      path.resize(path.size() - suffix.size());
    }
    s.input = std::make_unique<RawFile>(path, realtime);
  } else {
    // No card is present here either; the error text is what tells this from "absent".
    s.present = false;
    s.error =
        "PC_SOUNDCARD=" + value + " is not understood: use default, raw:PATH, raw:PATH,realtime or absent";
  }
  return s;
}

}  // namespace pc::soundcard
