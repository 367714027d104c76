/*
 * Fans each published event out to a queue per listener as server-sent-event text, and keeps the
 * latest ones for listeners that join later. One mutex guards all of it, and one condition
 * variable serves both the readers in next() and wait_empty(), so wake-ups go to all waiters.
 */
#include "speechkit/live/hub.h"

#include <algorithm>

namespace speechkit::live {

std::shared_ptr<Hub::Listener> Hub::join(std::uint64_t last_id) {
  auto l = std::make_shared<Listener>();
  std::lock_guard<std::mutex> lock(m_);
  // Backlog and registration share one lock, so no event slips between them or comes twice: with 5
  // to 9 kept, last_id 7 yields 8 and 9.
  for (const Event& e : kept_)
    if (e.id > last_id) l->queue.push_back(e.text);
  listeners_.push_back(l);
  return l;
}

void Hub::leave(const std::shared_ptr<Listener>& l) {
  std::lock_guard<std::mutex> lock(m_);
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), l), listeners_.end());
  cv_.notify_all();
}

void Hub::wait_empty(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, limit, [&] { return listeners_.empty(); });
}

bool Hub::next(Listener& l, std::string& text, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(m_);
  cv_.wait_for(lock, wait, [&] { return !l.queue.empty() || l.dropped || closed_; });
  text.clear();
  if (l.dropped) return false;
  while (!l.queue.empty()) {
    text += l.queue.front();
    l.queue.pop_front();
  }
  // True with empty text means the wait ran out; after close() the remaining events are still
  // handed over before false.
  return !(closed_ && text.empty());
}

void Hub::publish(const std::string& type, const std::string& json) {
  std::lock_guard<std::mutex> lock(m_);
  const std::uint64_t id = ++last_id_;
  std::string text = "id: " + std::to_string(id) + "\nevent: " + type + "\ndata: " + json + "\n\n";
  for (const auto& l : listeners_) {
    if (l->dropped) continue;
    if (l->queue.size() >= queue_) {
      // The listener stays registered, passed over by later events, until leave() is called for
      // it.
      l->dropped = true;
      l->queue.clear();
      ++dropped_;
    } else {
      l->queue.push_back(text);
    }
  }
  kept_.push_back({id, std::move(text)});
  while (kept_.size() > history_) kept_.pop_front();
  cv_.notify_all();
}

void Hub::close() {
  std::lock_guard<std::mutex> lock(m_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t Hub::listeners() const {
  std::lock_guard<std::mutex> lock(m_);
  return listeners_.size();
}

std::size_t Hub::dropped() const {
  std::lock_guard<std::mutex> lock(m_);
  return dropped_;
}

}  // namespace speechkit::live
