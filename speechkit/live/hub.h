// The live stream's events, handed to every page that listens: each page has a queue of its own,
// bounded, so that a page that reads too slowly is dropped rather than waited for; the last
// seconds are kept, so that a page that (re)connects starts with what it would have shown.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace speechkit::live {

class Hub {
 public:
  // history: events kept for pages that join; queue: events a page may fall behind by.
  Hub(std::size_t history, std::size_t queue) : history_(history), queue_(queue) {}

  struct Listener;
  // A new page, given the kept events after `last_id` (0: all kept).
  std::shared_ptr<Listener> join(std::uint64_t last_id);
  void leave(const std::shared_ptr<Listener>& l);
  // The next events of a page as the stream's text, waiting up to `wait`; false once the page is
  // dropped or the hub closed and nothing is left for it.
  bool next(Listener& l, std::string& text, std::chrono::milliseconds wait);

  // One event of the given type with a JSON body.
  void publish(const std::string& type, const std::string& json);
  void close();
  // After close(): waits until every page has had the last events and left, at most `limit`.
  void wait_empty(std::chrono::milliseconds limit);

  std::size_t listeners() const;
  std::size_t dropped() const;

 private:
  struct Event {
    std::uint64_t id;
    std::string text;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::size_t history_, queue_;
  std::deque<Event> kept_;
  std::vector<std::shared_ptr<Listener>> listeners_;
  std::uint64_t last_id_ = 0;
  std::size_t dropped_ = 0;
  bool closed_ = false;
};

struct Hub::Listener {
  std::deque<std::string> queue;
  bool dropped = false;
};

}  // namespace speechkit::live
