// Wave output: the waveOut* services over the backend the machine's setting WAVE_OUT_DEVICE
// names. Headers move prepared -> queued -> done; every queued buffer completes exactly once,
// in the order written, with one MM_WOM_DONE to the callback window.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "win16/wave_backend.h"
#include "win16/windows.h"

namespace win16 {

namespace {

// Registry of the handles waveOutOpen has given out. valid() looks handles up here and
// waveOutClose takes them out. mu guards only the set; each device has its own mu for its queue
// and headers.
struct Devices {
  std::mutex mu;
  std::set<wave_out_device*> open;
};
// Allocated once and never destroyed, so the registry still exists when close_all_at_exit runs
// during process exit.
Devices& devices() {
  static Devices* d = new Devices;
  return *d;
}

// A handle that is not (or no longer) an open device is refused, not followed.
bool valid(HWAVEOUT h) {
  std::lock_guard<std::mutex> lock(devices().mu);
  return h != nullptr && devices().open.count(h) != 0;
}

// Exit handler for devices the program left open. Swapping the set out under the registry lock
// makes valid() refuse these handles from then on, and the slow closing happens without that lock.
void close_all_at_exit() {
  std::set<wave_out_device*> left;
  {
    std::lock_guard<std::mutex> lock(devices().mu);
    left.swap(devices().open);
  }
  for (wave_out_device* d : left) {
    {
      std::lock_guard<std::mutex> lock(d->mu);
      // Cleared before reset() so the buffers completed there post no messages to a window at
      // exit.
      d->callback = nullptr;
      d->backend->reset();
    }
    // Called after d->mu is released: close() may join the player thread, which needs that mutex
    // to finish.
    d->backend->close();
  }
}

struct ErrorText {
  MMRESULT code;
  const char* text;
};

// What the last device said about its failure.
struct DeviceErrorText {
  // Guards code and text as a pair, so a reader never sees the code of one failure with the text
  // of another.
  std::mutex mu;
  MMRESULT code = MMSYSERR_NOERROR;
  std::string text;
};
DeviceErrorText& device_error_text() {
  static DeviceErrorText* t = new DeviceErrorText;
  return *t;
}
constexpr ErrorText kErrorTexts[] = {
    {MMSYSERR_NOERROR, "The operation completed successfully."},
    {MMSYSERR_ERROR, "The wave-output device reported an unspecified error."},
    {MMSYSERR_BADDEVICEID, "The selected wave-output device does not exist."},
    {MMSYSERR_NOTENABLED, "The wave-output driver is not enabled."},
    {MMSYSERR_ALLOCATED, "The wave-output device is already in use by another program."},
    {MMSYSERR_INVALHANDLE, "The wave-output device handle is not valid."},
    {MMSYSERR_NODRIVER, "There is no wave-output driver installed on this system."},
    {MMSYSERR_NOMEM, "There is not enough memory available for this task."},
    {MMSYSERR_NOTSUPPORTED, "The wave-output device does not support this function."},
    {MMSYSERR_BADERRNUM, "The error number is not known to the wave-output services."},
    {MMSYSERR_INVALFLAG, "An invalid flag was passed to the wave-output services."},
    {MMSYSERR_INVALPARAM, "An invalid parameter was passed to the wave-output services."},
    {WAVERR_BADFORMAT, "The wave-output device cannot play this format."},
    {WAVERR_STILLPLAYING, "The wave-output device is still playing buffers."},
    {WAVERR_UNPREPARED, "The wave header was not prepared for the device."},
    {WAVERR_SYNC, "The wave-output device is synchronous and cannot stream buffers."},
};

// Picks the backend by the environment setting; unset and empty both mean the default output.
// "wav:out.wav" gives the file sink the path "out.wav". An unknown setting still yields a backend,
// whose open() then reports MMSYSERR_BADDEVICEID.
std::unique_ptr<WaveBackendBase> choose_backend(wave_out_device& device) {
  const char* setting = std::getenv("WAVE_OUT_DEVICE");
  const std::string s = setting != nullptr ? setting : "";
  if (s.empty() || s == "default") return detail::make_portaudio(device);
  if (s == "none") return detail::make_no_device(MMSYSERR_NODRIVER);
  if (s.rfind("wav:", 0) == 0) return detail::make_file_sink(device, s.substr(4));
  return detail::make_no_device(MMSYSERR_BADDEVICEID);
}

}  // namespace

// BufferPlayer calls this with the device's mu held. The flags change before the message is
// posted, so a window handling MM_WOM_DONE finds the header done and free to be written again.
void wave_out_device::complete(WAVEHDR* hdr) {
  hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
  if (callback != nullptr) {
    PostMessage(callback, MM_WOM_DONE, reinterpret_cast<WPARAM>(this), reinterpret_cast<LPARAM>(hdr));
  }
}

namespace detail {

void set_error_text(MMRESULT code, const std::string& text) {
  DeviceErrorText& t = device_error_text();
  std::lock_guard<std::mutex> lock(t.mu);
  t.code = code;
  t.text = text;
}

// A chunk of 0 becomes 1: with pieces of zero bytes the offset would never advance and a non-empty
// buffer would never finish.
BufferPlayer::BufferPlayer(wave_out_device& device, std::size_t chunk, bool copy, PlayFn play)
    : device_(device), chunk_(chunk == 0 ? 1 : chunk), copy_(copy), play_(std::move(play)) {}

BufferPlayer::~BufferPlayer() { stop(); }

void BufferPlayer::start() {
  thread_ = std::thread([this] { run(); });
}

// Takes no lock itself; the caller must hold the device's mu, as waveOutWrite does. Pointer and
// length are taken from the header now, the sample bytes only when each piece is played.
void BufferPlayer::write(WAVEHDR* hdr) {
  queue_.push_back({hdr, reinterpret_cast<const unsigned char*>(hdr->lpData), hdr->dwBufferLength, 0});
  cv_.notify_all();
}

// Needs the device's mu held. Completes the buffers in queue order, including one that is partly
// played, and raises generation_ so that run() can tell its buffer was taken away while it was
// playing a piece.
void BufferPlayer::reset() {
  for (const Entry& e : queue_) device_.complete(e.hdr);
  queue_.clear();
  ++generation_;
  cv_.notify_all();
}

// Must be called without the device's mu, since join() waits for a thread that needs it. Buffers
// still queued are dropped without completion. A second call is harmless because the thread is no
// longer joinable.
void BufferPlayer::stop() {
  {
    std::lock_guard<std::mutex> lock(device_.mu);
    stopping_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

// The player thread: holds mu except while waiting or where play_ releases it. With a chunk of
// 1024, a buffer of 2500 bytes goes out as 1024, 1024 and 452, and completes when the offset
// reaches 2500. An empty buffer makes one call with n = 0 and then completes.
void BufferPlayer::run() {
  std::unique_lock<std::mutex> lock(device_.mu);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    Entry& e = queue_.front();
    const std::uint64_t generation = generation_;
    const std::size_t n = std::min(chunk_, e.length - e.offset);
    const unsigned char* data = e.data + e.offset;
    if (copy_) {
      // play_ may release the lock, and a reset can then return the buffer to the program, which
      // may free it. The private copy stays valid for the whole call.
      piece_.assign(data, data + n);
      data = piece_.data();
    }
    // Advanced before play_, because e may refer to a removed entry once the lock has been
    // released.
    e.offset += n;
    play_(data, n, lock);
    // After a reset the front entry, if there is one, is a buffer written later, so it must not be
    // judged by the piece just played. For the same reason the front is read again below instead
    // of using e.
    if (interrupted(generation) || queue_.empty()) continue;
    if (queue_.front().offset >= queue_.front().length) {
      WAVEHDR* done = queue_.front().hdr;
      queue_.pop_front();
      device_.complete(done);
    }
  }
}

namespace {

// Stands in when there is no usable device: open() fails with the fixed error, for queries too, so
// waveOutOpen never hands out a handle backed by it.
class NoDevice final : public WaveBackendBase {
 public:
  explicit NoDevice(MMRESULT error) : error_(error) {}
  MMRESULT open(const WaveFormat&, DWORD) override { return error_; }
  MMRESULT write(WAVEHDR*) override { return error_; }
  void reset() override {}
  bool busy() const override { return false; }
  void close() override {}

 private:
  MMRESULT error_;
};

}  // namespace

std::unique_ptr<WaveBackendBase> make_no_device(MMRESULT error) { return std::make_unique<NoDevice>(error); }

}  // namespace detail

// Builds the device, lets its backend judge the format, and registers the handle only after a
// successful open. A query takes the same path but closes and deletes the device, so lphWaveOut
// may be null for it.
MMRESULT waveOutOpen(LPHWAVEOUT lphWaveOut, UINT uDeviceID, const WAVEFORMAT* lpFormat, DWORD_PTR dwCallback,
                     DWORD_PTR dwCallbackInstance, DWORD dwFlags) {
  (void)dwCallbackInstance;
  const bool query = (dwFlags & WAVE_FORMAT_QUERY) != 0;
  if (lpFormat == nullptr || (lphWaveOut == nullptr && !query)) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  WaveFormat f{lpFormat->wFormatTag,      lpFormat->nChannels,   lpFormat->nSamplesPerSec,
               lpFormat->nAvgBytesPerSec, lpFormat->nBlockAlign, 0};
  if (f.tag == WAVE_FORMAT_PCM) {
    // Only the PCM structure carries the sample size, so a PCM caller must pass a full
    // PCMWAVEFORMAT. For other tags bits stays 0.
    f.bits = reinterpret_cast<const PCMWAVEFORMAT*>(lpFormat)->wBitsPerSample;
  }
  // Forgets the text of an earlier failure, so waveOutGetErrorText cannot return it for this open.
  detail::set_error_text(MMSYSERR_NOERROR, "");
  auto* device = new wave_out_device;
  device->backend = choose_backend(*device);
  const MMRESULT rc = device->backend->open(f, dwFlags);
  if (rc != MMSYSERR_NOERROR || query) {
    if (rc == MMSYSERR_NOERROR) device->backend->close();
    delete device;
    return rc;
  }
  // Set before the handle is published, so no buffer can complete without its notification. Other
  // callback kinds are accepted but get no messages.
  if ((dwFlags & 0x00070000) == CALLBACK_WINDOW) device->callback = reinterpret_cast<HWND>(dwCallback);
  {
    std::lock_guard<std::mutex> lock(devices().mu);
    static bool cleanup_registered = false;
    if (!cleanup_registered) {
      cleanup_registered = true;
      std::atexit(close_all_at_exit);
    }
    devices().open.insert(device);
  }
  *lphWaveOut = device;
  if (device->callback != nullptr) {
    PostMessage(device->callback, MM_WOM_OPEN, reinterpret_cast<WPARAM>(device), 0);
  }
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize) {
  if (!valid(hWaveOut)) return MMSYSERR_INVALHANDLE;
  if (lpWaveOutHdr == nullptr || uSize < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(hWaveOut->mu);
  if (lpWaveOutHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // The backend may refuse the header; it is marked prepared only on success.
  const MMRESULT rc = hWaveOut->backend->prepare(lpWaveOutHdr);
  if (rc != MMSYSERR_NOERROR) return rc;
  lpWaveOutHdr->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize) {
  if (!valid(hWaveOut)) return MMSYSERR_INVALHANDLE;
  if (lpWaveOutHdr == nullptr || uSize < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(hWaveOut->mu);
  if (lpWaveOutHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  lpWaveOutHdr->dwFlags &= ~WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutWrite(HWAVEOUT hWaveOut, LPWAVEHDR lpWaveOutHdr, UINT uSize) {
  if (!valid(hWaveOut)) return MMSYSERR_INVALHANDLE;
  if (lpWaveOutHdr == nullptr || uSize < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  std::lock_guard<std::mutex> lock(hWaveOut->mu);
  if (!(lpWaveOutHdr->dwFlags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (lpWaveOutHdr->dwFlags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  if (lpWaveOutHdr->lpData == nullptr && lpWaveOutHdr->dwBufferLength != 0) return MMSYSERR_INVALPARAM;
  // Marked queued before the backend sees the header, so a completion is not overwritten
  // afterwards. If the backend refuses it, the mark is taken back and the header can be written
  // again.
  lpWaveOutHdr->dwFlags = (lpWaveOutHdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
  const MMRESULT rc = hWaveOut->backend->write(lpWaveOutHdr);
  if (rc != MMSYSERR_NOERROR) lpWaveOutHdr->dwFlags &= ~WHDR_INQUEUE;
  return rc;
}

MMRESULT waveOutReset(HWAVEOUT hWaveOut) {
  if (!valid(hWaveOut)) return MMSYSERR_INVALHANDLE;
  std::lock_guard<std::mutex> lock(hWaveOut->mu);
  hWaveOut->backend->reset();
  return MMSYSERR_NOERROR;
}

// Refuses while buffers are pending; a program calls waveOutReset first to get them back. The
// handle leaves the registry before the backend closes, so later calls with it are refused.
MMRESULT waveOutClose(HWAVEOUT hWaveOut) {
  if (!valid(hWaveOut)) return MMSYSERR_INVALHANDLE;
  {
    std::lock_guard<std::mutex> lock(hWaveOut->mu);
    if (hWaveOut->backend->busy()) return WAVERR_STILLPLAYING;
  }
  {
    std::lock_guard<std::mutex> lock(devices().mu);
    devices().open.erase(hWaveOut);
  }
  // Outside the device's mu, because the backend may join its player thread here.
  hWaveOut->backend->close();
  if (hWaveOut->callback != nullptr) {
    PostMessage(hWaveOut->callback, MM_WOM_CLOSE, reinterpret_cast<WPARAM>(hWaveOut), 0);
  }
  delete hWaveOut;
  return MMSYSERR_NOERROR;
}

// An unknown code still fills lpText with a message but returns MMSYSERR_BADERRNUM. The device's
// own text replaces the general one when it was recorded for this same code.
MMRESULT waveOutGetErrorText(MMRESULT wError, LPSTR lpText, UINT uSize) {
  if (lpText == nullptr || uSize == 0) return MMSYSERR_INVALPARAM;
  const char* text = nullptr;
  for (const ErrorText& e : kErrorTexts) {
    if (e.code == wError) text = e.text;
  }
  const MMRESULT rc = text != nullptr ? MMSYSERR_NOERROR : MMSYSERR_BADERRNUM;
  if (text == nullptr) text = "The error number is not known to the wave-output services.";
  std::string device_text;
  {
    DeviceErrorText& t = device_error_text();
    std::lock_guard<std::mutex> lock(t.mu);
    // Copied under the lock, since another thread may replace the text; the copy outlives the
    // memcpy below.
    if (wError != MMSYSERR_NOERROR && t.code == wError) device_text = t.text;
  }
  if (!device_text.empty()) text = device_text.c_str();
  // Leaves room for the terminator: with uSize 10 at most 9 characters are copied.
  std::size_t n = std::min<std::size_t>(std::strlen(text), uSize - 1u);
  std::memcpy(lpText, text, n);
  lpText[n] = '\0';
  return rc;
}

}  // namespace win16
