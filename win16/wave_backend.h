// The wave-output backends behind waveOut*: the system's sound output, the file sink and
// "no device". Each sits behind WaveBackend; the program never knows which one plays.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "win16/mmsystem.h"

namespace win16 {

struct WaveFormat {
  WORD tag;
  WORD channels;
  DWORD rate;
  DWORD avg_bytes;
  WORD block_align;
  WORD bits;
};

struct WaveBackendBase {
  virtual ~WaveBackendBase() = default;
  // Opens for the format (flags as waveOutOpen got them); nothing is created when it fails
  // or when WAVE_FORMAT_QUERY only asks.
  virtual MMRESULT open(const WaveFormat& format, DWORD flags) = 0;
  // Readies a buffer for the device (mu held).
  virtual MMRESULT prepare(WAVEHDR*) { return MMSYSERR_NOERROR; }
  // Queues a prepared buffer (mu held); it completes through device.complete, in order.
  virtual MMRESULT write(WAVEHDR* hdr) = 0;
  // Completes every queued buffer now, in order (mu held).
  virtual void reset() = 0;
  virtual bool busy() const = 0;  // mu held
  // Ends playback; mu not held (threads are joined here).
  virtual void close() = 0;
};

// An open device. Its lock guards the headers it holds and the backend's queue.
struct wave_out_device {
  std::mutex mu;
  HWND callback = nullptr;
  std::unique_ptr<WaveBackendBase> backend;
  // Marks a buffer done and tells the callback window (MM_WOM_DONE); called with mu held.
  void complete(WAVEHDR* hdr);
};

namespace detail {

// Plays queued buffers on a thread of its own: play_ gets each buffer in pieces of at most
// chunk bytes and may release the lock while it plays. With copy set the piece is a copy, so
// the program's buffer is never read outside the lock; else data points into the program's
// buffer, readable only while the lock is held and no reset or stop has come. A buffer
// completes after its last piece.
class BufferPlayer {
 public:
  using PlayFn =
      std::function<void(const unsigned char* data, std::size_t bytes, std::unique_lock<std::mutex>& lock)>;
  BufferPlayer(wave_out_device& device, std::size_t chunk, bool copy, PlayFn play);
  ~BufferPlayer();
  void start();
  void write(WAVEHDR* hdr);  // mu held
  void reset();              // mu held
  bool busy() const { return !queue_.empty(); }
  void stop();  // mu not held
  // For play functions that wait: true once a reset or stop makes the current piece moot.
  bool interrupted(std::uint64_t generation) const { return generation_ != generation || stopping_; }
  std::uint64_t generation() const { return generation_; }
  std::condition_variable& wakeup() { return cv_; }

 private:
  struct Entry {
    WAVEHDR* hdr;
    const unsigned char* data;
    std::size_t length;
    std::size_t offset;
  };
  void run();

  wave_out_device& device_;
  std::size_t chunk_;
  bool copy_;
  PlayFn play_;
  std::deque<Entry> queue_;
  std::uint64_t generation_ = 0;
  bool stopping_ = false;
  std::condition_variable cv_;
  std::thread thread_;
  std::vector<unsigned char> piece_;
};

std::unique_ptr<WaveBackendBase> make_no_device(MMRESULT error);
std::unique_ptr<WaveBackendBase> make_file_sink(wave_out_device& device, const std::string& setting);
std::unique_ptr<WaveBackendBase> make_portaudio(wave_out_device& device);

// The text waveOutGetErrorText gives for code until the next device is opened: what the
// device knows of its failure (the file and the reason), in place of the code's plain text.
void set_error_text(MMRESULT code, const std::string& text);

// Test aid: grows a file sink's data by a hole of zero bytes that is never written (a
// sparse file), so a test reaches 4 GiB of data without writing them. False when sink is no
// open file sink or the file cannot grow.
bool file_sink_add_hole(WaveBackendBase& sink, std::uint64_t bytes);

}  // namespace detail
}  // namespace win16
