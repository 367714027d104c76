/*
 * Supplies blocks of about 10 ms of interleaved 16-bit samples, either decoded from a sound file
 * and held back by the clock, or read from an input device through PortAudio. The constructors do
 * the opening, so the object a factory returns can be read at once; read() then blocks until its
 * block is due or has arrived. A file's end is told by false, a device's failure by an exception.
 * Opening a device also touches process-wide state: stderr, the ALSA error handler and its message
 * buffer.
 */
#include "speechkit/live/capture.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <portaudio.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "soundio/soundio.h"

namespace speechkit::live {
namespace {

// ---- a file, paced by the clock ----

class FileSource : public Source {
 public:
  explicit FileSource(const std::string& path) : path_(path), decoder_(path) {
    // Frames per block, rounded down: 44100 Hz gives 441, 22050 Hz gives 220. The floor of 1 keeps
    // a rate below 100 from asking for empty blocks, which read() would take for the end.
    step_ = std::max<std::size_t>(1, static_cast<std::size_t>(decoder_.rate() / 100));
    // For the benchmark of long recordings only: played this many times faster.
    if (const char* v = std::getenv("SPEECHKIT_LIVE_TEST_PACE")) pace_ = std::max(1.0, std::atof(v));
  }
  long rate() const override { return decoder_.rate(); }
  int channels() const override { return decoder_.channels(); }
  std::string description() const override { return path_ + " (" + decoder_.format() + ")"; }
  std::size_t clipped() const override { return clipping_.clipped; }

  bool read(Block& b) override {
    const std::size_t ch = static_cast<std::size_t>(channels());
    // Decoded chunks need not match the block size, so they are gathered until a whole block is
    // there or the file is over; the last block may be shorter.
    while (pending_.size() - at_ < step_ * ch && !decoder_.over()) {
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at_));
      at_ = 0;
      std::span<const float> next = decoder_.next();
      pending_.insert(pending_.end(), next.begin(), next.end());
    }
    const std::size_t n = std::min(step_ * ch, pending_.size() - at_);
    if (n == 0) return false;
    // The clock starts with the first read, so time spent between opening and reading is not made
    // up by a burst of blocks.
    if (delivered_ == 0) started_ = Clock::now();
    b.samples.resize(n);
    soundio::to_int16(std::span<const float>(pending_.data() + at_, n), b.samples.data(), clipping_);
    at_ += n;
    delivered_ += n / ch;
    // Handed out when its last frame would have been heard.
    b.captured = started_ + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(delivered_) / static_cast<double>(rate()) / pace_));
    // The due time counts from the start, not from the previous block, so small delays do not add
    // up: at 44100 Hz and pace 2, the third block is due 1323 / 44100 / 2 s = 15 ms after the
    // start. A reader that comes late gets its blocks without sleep until it has caught up.
    std::this_thread::sleep_until(b.captured);
    return true;
  }

 private:
  std::string path_;
  soundio::Decoder<float> decoder_;
  std::vector<float> pending_;
  // at_ counts samples already taken from pending_, while step_ and delivered_ count frames.
  std::size_t at_ = 0, step_ = 1;
  std::size_t delivered_ = 0;
  double pace_ = 1;
  Clock::time_point started_;
  soundio::Clipping clipping_;
};

// ---- the input device ----

// The audio libraries talk on stderr while they probe (sound servers that are not running,
// plugins of the system's configuration): keep their last word as part of a failure's reason
// and let the rest go.
char last_alsa_message[256];

void quiet_alsa(const char*, int, const char*, int, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(last_alsa_message, sizeof last_alsa_message, fmt, ap);
  va_end(ap);
}

// Sends the whole process's stderr to /dev/null while it lives, by swapping the descriptor, so
// that direct writes by C libraries are caught too; other threads' messages are lost meanwhile.
class Quiet {
 public:
  Quiet() {
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDERR_FILENO);
      ::close(null);
    }
  }
  ~Quiet() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
    }
  }

 private:
  int saved_ = -1;
};

// PortAudio's ALSA side aborts the program when the configuration names no PCM device at all;
// such a machine simply has no input device.
bool alsa_names_devices() {
  if (snd_config_update() < 0 || snd_config == nullptr) return false;
  snd_config_t* pcm = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcm) < 0) return false;
  return snd_config_iterator_first(pcm) != snd_config_iterator_end(pcm);
}

std::string reason(PaError e) {
  std::string r = Pa_GetErrorText(e);
  if (e == paUnanticipatedHostError) {
    const PaHostErrorInfo* h = Pa_GetLastHostErrorInfo();
    if (h && h->errorText && *h->errorText) r += std::string(" (") + h->errorText + ")";
  } else if (last_alsa_message[0]) {
    r += std::string(" (") + last_alsa_message + ")";
  }
  return r;
}

class DeviceSource : public Source {
 public:
  explicit DeviceSource(const std::string& name) {
    // Declared first, so stderr is back before the caller can report an exception thrown from
    // here.
    Quiet quiet;
    last_alsa_message[0] = 0;
    snd_lib_error_set_handler(quiet_alsa);
    ::setenv("JACK_NO_START_SERVER", "1", 0);
    if (!alsa_names_devices()) throw SourceError("no input device: the sound system names no devices");
    if (PaError e = Pa_Initialize(); e != paNoError) throw SourceError("no input device: " + reason(e));
    initialised_ = true;
    PaDeviceIndex dev = paNoDevice;
    if (name.empty()) {
      dev = Pa_GetDefaultInputDevice();
    } else {
      for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
        const PaDeviceInfo* d = Pa_GetDeviceInfo(i);
        if (d && d->maxInputChannels > 0 && std::string(d->name).find(name) != std::string::npos) {
          dev = i;
          break;
        }
      }
    }
    const PaDeviceInfo* info = dev == paNoDevice ? nullptr : Pa_GetDeviceInfo(dev);
    if (info == nullptr || info->maxInputChannels < 1) {
      // A throwing constructor runs no destructor, so PortAudio has to be shut down by hand before
      // the throw.
      shutdown();
      throw SourceError(name.empty() ? std::string("no input device: there is no default input device")
                                     : "no input device: none is named like \"" + name + "\"");
    }
    name_ = info->name;
    rate_ = static_cast<long>(info->defaultSampleRate > 0 ? info->defaultSampleRate : 48000);
    channels_ = std::min(2, info->maxInputChannels);
    PaStreamParameters in{};
    in.device = dev;
    in.channelCount = channels_;
    in.sampleFormat = paInt16;
    in.suggestedLatency = info->defaultLowInputLatency;
    // Without a callback the stream is a blocking one, which Pa_ReadStream needs.
    if (PaError e = Pa_OpenStream(&stream_, &in, nullptr, static_cast<double>(rate_), paFramesPerBufferUnspecified,
                                  paNoFlag, nullptr, nullptr);
        e != paNoError) {
      stream_ = nullptr;
      std::string why = reason(e);
      shutdown();
      throw SourceError("no input device: " + name_ + ": " + why);
    }
    if (PaError e = Pa_StartStream(stream_); e != paNoError) {
      // Taken before shutdown(), whose PortAudio calls could replace the host error that reason()
      // looks up.
      std::string why = reason(e);
      shutdown();
      throw SourceError("no input device: " + name_ + ": " + why);
    }
    step_ = std::max<long>(1, rate_ / 100);
    last_alsa_message[0] = 0;  // what the probing said is no part of a later failure's reason
    // For tests only: the device goes away after this many blocks, as an unplugged one does.
    if (const char* v = std::getenv("SPEECHKIT_LIVE_TEST_DEVICE_FAILS_AFTER")) fails_after_ = std::atol(v);
  }
  ~DeviceSource() override {
    Quiet quiet;
    shutdown();
  }
  long rate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::string description() const override { return name_; }
  std::size_t overruns() const override { return overruns_; }

  bool read(Block& b) override {
    b.samples.resize(static_cast<std::size_t>(step_ * channels_));
    PaError e = Pa_ReadStream(stream_, b.samples.data(), static_cast<unsigned long>(step_));
    b.captured = Clock::now();
    // With a limit of 3, three reads pass and the fourth fails.
    if (fails_after_ > 0 && ++reads_ > fails_after_) e = paDeviceUnavailable;
    // An overflow means that input was lost before this block; the block itself is filled, so the
    // loss is counted and the block handed on.
    if (e == paInputOverflowed)
      ++overruns_;
    else if (e != paNoError)
      throw SourceError("the input device " + name_ + " failed: " + reason(e));
    return true;
  }

 private:
  // The stream goes before the library, and the cleared members make a second call do nothing.
  // Abort does not wait for pending buffers as a stop would.
  void shutdown() {
    if (stream_) {
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    if (initialised_) Pa_Terminate();
    initialised_ = false;
  }
  bool initialised_ = false;
  PaStream* stream_ = nullptr;
  std::string name_;
  long rate_ = 0, step_ = 1;
  int channels_ = 1;
  std::size_t overruns_ = 0;
  long fails_after_ = 0, reads_ = 0;
};

}  // namespace

std::unique_ptr<Source> open_file(const std::string& path) { return std::make_unique<FileSource>(path); }
std::unique_ptr<Source> open_device(const std::string& name) { return std::make_unique<DeviceSource>(name); }

}  // namespace speechkit::live
