// The system's default sound output through PortAudio: PCM at the opened rate and channel
// count (8-bit unsigned or 16-bit signed). A thread of the device writes the queued buffers
// to a blocking stream in pieces; a buffer completes when its last piece has been taken.
// The audio libraries' own messages (a machine without sound has many) are kept quiet.
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include "win16/internal.h"
#include "win16/wave_backend.h"

namespace win16::detail {

namespace {

void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

constexpr unsigned long kFramesPerPiece = 512;

// PortAudio's ALSA side aborts the program when the configuration names no PCM device at
// all; such a machine simply has no sound output.
bool alsa_names_devices() {
  if (snd_config_update() < 0 || snd_config == nullptr) return false;
  snd_config_t* pcm = nullptr;
  if (snd_config_search(snd_config, "pcm", &pcm) < 0) return false;
  return snd_config_iterator_first(pcm) != snd_config_iterator_end(pcm);
}

MMRESULT open_error(PaError e) {
  switch (e) {
    case paInvalidSampleRate:
    case paSampleFormatNotSupported:
    case paInvalidChannelCount:
    case paIncompatibleHostApiSpecificStreamInfo:
      return WAVERR_BADFORMAT;
    case paDeviceUnavailable:
      return MMSYSERR_ALLOCATED;
    case paInsufficientMemory:
      return MMSYSERR_NOMEM;
    case paNoDevice:
    case paInvalidDevice:
      return MMSYSERR_NODRIVER;
    default:
      return MMSYSERR_ERROR;
  }
}

class PortAudioSink final : public WaveBackendBase {
 public:
  explicit PortAudioSink(wave_out_device& device) : device_(device) {}
  ~PortAudioSink() override { close(); }

  MMRESULT open(const WaveFormat& f, DWORD flags) override {
    if (f.tag != WAVE_FORMAT_PCM || (f.bits != 8 && f.bits != 16) || f.channels == 0 || f.rate == 0 ||
        f.block_align != f.channels * (f.bits / 8)) {
      return WAVERR_BADFORMAT;
    }
    snd_lib_error_set_handler(quiet_alsa);
    if (!quietly([] { return alsa_names_devices(); })) return MMSYSERR_NODRIVER;
    if (quietly([] { return Pa_Initialize(); }) != paNoError) return MMSYSERR_NODRIVER;
    initialised_ = true;
    const PaDeviceIndex out = Pa_GetDefaultOutputDevice();
    const PaDeviceInfo* info = out == paNoDevice ? nullptr : Pa_GetDeviceInfo(out);
    if (info == nullptr) {
      shutdown();
      return MMSYSERR_NODRIVER;
    }
    PaStreamParameters params{};
    params.device = out;
    params.channelCount = f.channels;
    params.sampleFormat = f.bits == 8 ? paUInt8 : paInt16;
    params.suggestedLatency = info->defaultHighOutputLatency;
    const PaError supported = quietly([&] { return Pa_IsFormatSupported(nullptr, &params, f.rate); });
    if (supported != paFormatIsSupported) {
      shutdown();
      return open_error(supported);
    }
    if (flags & WAVE_FORMAT_QUERY) {
      shutdown();
      return MMSYSERR_NOERROR;
    }
    const PaError opened = quietly([&] {
      return Pa_OpenStream(&stream_, nullptr, &params, f.rate, paFramesPerBufferUnspecified, paClipOff,
                           nullptr, nullptr);
    });
    if (opened != paNoError) {
      stream_ = nullptr;
      shutdown();
      return open_error(opened);
    }
    if (quietly([&] { return Pa_StartStream(stream_); }) != paNoError) {
      shutdown();
      return MMSYSERR_ERROR;
    }
    const std::size_t frame = f.block_align;
    player_ = std::make_unique<BufferPlayer>(
        device_, kFramesPerPiece * frame, /*copy=*/true,
        [this, frame](const unsigned char* data, std::size_t n, std::unique_lock<std::mutex>& lock) {
          if (n < frame) return;
          lock.unlock();
          Pa_WriteStream(stream_, data, n / frame);
          lock.lock();
        });
    player_->start();
    return MMSYSERR_NOERROR;
  }

  MMRESULT write(WAVEHDR* hdr) override {
    if (!player_) return MMSYSERR_INVALHANDLE;
    player_->write(hdr);
    return MMSYSERR_NOERROR;
  }
  void reset() override {
    if (player_) player_->reset();
  }
  bool busy() const override { return player_ && player_->busy(); }
  void close() override {
    if (player_) player_->stop();
    player_.reset();
    shutdown();
  }

 private:
  void shutdown() {
    if (stream_ != nullptr) {
      quietly([&] {
        Pa_StopStream(stream_);
        return Pa_CloseStream(stream_);
      });
      stream_ = nullptr;
    }
    if (initialised_) quietly([] { return Pa_Terminate(); });
    initialised_ = false;
  }

  wave_out_device& device_;
  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  std::unique_ptr<BufferPlayer> player_;
};

}  // namespace

std::unique_ptr<WaveBackendBase> make_portaudio(wave_out_device& device) {
  return std::make_unique<PortAudioSink>(device);
}

}  // namespace win16::detail
