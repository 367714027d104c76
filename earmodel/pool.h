// The worker pool of a run: a fixed set of threads that each run a job handed over by the driver
// thread, which then awaits them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace earmodel::detail {

// The workers of a run.  With one worker there is no thread: the driver runs the job itself;
// otherwise every worker is a thread of its own and the driver reads, pre-filters and writes
// meanwhile.  Which worker runs what never changes a result: each double is formed by the same
// operations in the same order.
class channel_pool {
 public:
  explicit channel_pool(int workers) {
    if (workers > 1)
      for (int i = 0; i < workers; ++i) {
        try {
          threads_.emplace_back([this, i] { loop(i); });
        } catch (...) {
          break;  // fewer workers, same results
        }
      }
    // One thread alone is no help: the driver does the work then.
    if (threads_.size() == 1) {
      stop_all();
      threads_.clear();
    }
  }

  ~channel_pool() { stop_all(); }

  int size() const { return threads_.empty() ? 1 : static_cast<int>(threads_.size()); }

  // Sets the workers on job(worker); returns at once.
  void start(const std::function<void(int)>& job) {
    job_ = &job;
    if (threads_.empty()) return;
    {
      std::lock_guard<std::mutex> lk(m_);
      remaining_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    start_.notify_all();
  }

  // Returns when every worker has finished the job (running it here when there are no threads).
  void finish() {
    if (threads_.empty()) {
      (*job_)(0);
      return;
    }
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [this] { return remaining_ == 0; });
  }

 private:
  void stop_all() {
    {
      std::lock_guard<std::mutex> lk(m_);
      stop_ = true;
    }
    start_.notify_all();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

  void loop(int worker) {
    unsigned long seen = 0;
    for (;;) {
      const std::function<void(int)>* job;
      {
        std::unique_lock<std::mutex> lk(m_);
        start_.wait(lk, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        job = job_;
      }
      (*job)(worker);
      std::lock_guard<std::mutex> lk(m_);
      if (--remaining_ == 0) done_.notify_one();
    }
  }

  std::mutex m_;
  std::condition_variable start_, done_;
  const std::function<void(int)>* job_ = nullptr;
  unsigned long generation_ = 0;
  int remaining_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The cores this process may run on (its affinity mask), at least 1.
int usable_cores();

}  // namespace earmodel::detail
