#include "pcdos/soundcard.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "pcdos/capture.h"
#include "pcdos/dma.h"
#include "pcdos/exitproc.h"
#include "pcdos/interrupts.h"
#include "pcdos/ports.h"

namespace pc::soundcard {
namespace {

enum class State { idle, running, paused };
constexpr std::uint64_t no_stop = ~std::uint64_t(0);

class Card : public PortDevice {
 public:
  explicit Card(std::unique_ptr<Input> input) : input_(std::move(input)) {}

  void start_worker() {
    worker_ = std::thread([this] { run(); });
  }

  // Bounded: a capture device that hangs in a read must not hang the program's end.
  void shut_down() {
    if (!worker_.joinable()) return;  // the machine never got the card's thread
    std::unique_lock l(bus::lock());
    shutting_down_ = true;
    stop_transfer();
    bool finished = changed_.wait_for(l, std::chrono::seconds(2), [&] { return worker_finished_; });
    l.unlock();
    if (!finished) {
      worker_.detach();
      input_.release();  // still in use by the stuck worker
      return;
    }
    worker_.join();
    input_.reset();
  }

  std::uint8_t in(std::uint16_t port) override {
    switch (port - base_port) {
      case 0xA: {  // read data
        if (out_.empty()) return last_read_;
        last_read_ = out_.front();
        out_.pop_front();
        return last_read_;
      }
      case 0xC:  // write status: busy for one look after each byte taken
        if (busy_) {
          busy_ = false;
          return 0xFF;
        }
        return 0x7F;
      case 0xE:  // read status (also acknowledges the 8-bit interrupt)
        return out_.empty() ? 0x7F : 0xFF;
      case 0xF:  // 16-bit interrupt acknowledge
        if (awaiting_ack_) {
          awaiting_ack_ = false;
          changed_.notify_all();
        }
        return 0xFF;
    }
    return 0xFF;
  }

  void out(std::uint16_t port, std::uint8_t v) override {
    switch (port - base_port) {
      case 0x6:
        if (v & 1) {
          in_reset_ = true;
          stop_transfer();
          out_.clear();
          command_.clear();
        } else if (in_reset_) {
          in_reset_ = false;
          out_.push_back(0xAA);
        }
        return;
      case 0xC:
        busy_ = true;
        command_.push_back(v);
        if (command_.size() == command_length(command_[0])) {
          execute();
          command_.clear();
        }
        return;
    }
  }

 private:
  static std::size_t command_length(std::uint8_t c) {
    if (c == 0x41 || c == 0x42) return 3;
    if ((c & 0xF0) == 0xB0 || (c & 0xF0) == 0xC0) return 4;
    if (c == 0x40 || c == 0xE0) return 2;
    return 1;
  }

  void execute() {
    const std::uint8_t c = command_[0];
    if (c == 0x41 || c == 0x42) {
      rate_ = unsigned(command_[1]) << 8 | command_[2];
    } else if ((c & 0xF0) == 0xB0) {
      // 16-bit transfer: bit 3 input, bit 2 auto-initialise; mode byte bit 4 signed.
      // Only input is wired: the card has no speaker.
      if (!(c & 0x08)) return;
      stop_transfer();
      autoinit_ = c & 0x04;
      signed_ = command_[1] & 0x10;
      block_ = (unsigned(command_[2]) | unsigned(command_[3]) << 8) + 1;
      stop_after_ = no_stop;
      state_ = State::running;
      starting_ = true;
      ++generation_;
      changed_.notify_all();
    } else if (c == 0xD5) {
      if (state_ == State::running) state_ = State::paused;
    } else if (c == 0xD6) {
      if (state_ == State::paused) {
        state_ = State::running;
        changed_.notify_all();
      }
    } else if (c == 0xD9) {
      // Leave auto-initialise mode at the end of the block being worked on; a repeat while
      // that block is recorded changes nothing.
      if (state_ != State::idle && stop_after_ == no_stop) stop_after_ = current_block_;
    } else if (c == 0xE1) {
      out_.push_back(4);
      out_.push_back(5);
    } else if (c == 0xE0) {
      out_.push_back(std::uint8_t(~command_[1]));
    }
  }

  void stop_transfer() {
    state_ = State::idle;
    awaiting_ack_ = false;
    ++generation_;
    changed_.notify_all();
  }

  // The card's own activity: fill a block from the input, move it by DMA, interrupt, and wait
  // for the acknowledge before the next one, so that the program always gets every block.
  void run() {
    std::vector<std::int16_t> samples;
    std::vector<std::uint16_t> words;
    bool input_open = false;
    std::unique_lock l(bus::lock());
    for (;;) {
      changed_.wait(l, [&] {
        return shutting_down_ || state_ == State::running || (input_open && state_ == State::idle);
      });
      if (shutting_down_) break;
      if (state_ == State::idle) {  // transfer over: release the input
        l.unlock();
        input_->stop();
        input_open = false;
        l.lock();
        continue;
      }
      const std::uint64_t gen = generation_;
      const unsigned n = block_, rate = rate_;
      const bool restart = starting_;
      starting_ = false;
      if (restart) current_block_ = 0;
      const std::uint64_t block = current_block_;
      l.unlock();

      std::string error;
      bool ok = true;
      if (restart || !input_open) {
        ok = input_->start(rate, error);
        input_open = ok;
      }
      samples.resize(n);
      auto cancelled = [&] { return generation_.load() != gen || shutting_down_.load(); };
      if (ok) ok = input_->read(samples.data(), n, cancelled, error);

      l.lock();
      if (!ok && !error.empty()) {
        fault(error);
        stop_transfer();
        continue;
      }
      changed_.wait(l, [&] { return state_ != State::paused || generation_ != gen || shutting_down_; });
      if (!ok || generation_ != gen || state_ != State::running) continue;

      words.resize(n);
      for (unsigned i = 0; i < n; ++i) words[i] = std::uint16_t(samples[i]) ^ (signed_ ? 0 : 0x8000);
      dma::write_to_memory(dma_channel, words.data(), n);
      awaiting_ack_ = true;
      current_block_ = block + 1;
      cpu::raise_irq_and_serve(irq_line, l);
      changed_.wait(l, [&] { return !awaiting_ack_ || generation_ != gen || shutting_down_; });
      if (generation_ != gen) continue;
      if (!autoinit_ || block == stop_after_) stop_transfer();
    }
    l.unlock();
    if (input_open) input_->stop();
    l.lock();
    worker_finished_ = true;
    changed_.notify_all();
  }

  // Under the bus lock.
  std::unique_ptr<Input> input_;
  std::deque<std::uint8_t> out_;
  std::uint8_t last_read_ = 0xFF;
  std::vector<std::uint8_t> command_;
  bool in_reset_ = false, busy_ = false;
  unsigned rate_ = 11025, block_ = 1;
  bool autoinit_ = false, signed_ = true, starting_ = false, awaiting_ack_ = false;
  State state_ = State::idle;
  std::uint64_t current_block_ = 0, stop_after_ = 0;
  // Written under the bus lock; also read by the input while it waits outside it.
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<bool> shutting_down_{false};
  bool worker_finished_ = false;
  std::condition_variable changed_;
  std::thread worker_;
};

Card* card = nullptr;

}  // namespace

void install() {
  Setting s = input_from_environment();
  if (!s.error.empty()) fault(s.error);
  if (!s.present) return;
  card = new Card(std::move(s.input));
  bus::map(base_port, base_port + 0xF, card);
  card->start_worker();
}

void power_off() {
  if (card) card->shut_down();
}

}  // namespace pc::soundcard
