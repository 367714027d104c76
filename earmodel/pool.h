// The worker pool of a run: a fixed set of threads that each run a job handed over by the driver
// thread, which then awaits them.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace earmodel::detail {

// The workers of a run: the calling thread and workers - 1 threads, so a run never has more
// threads busy than the cores it may use.  Which worker runs what never changes a result: each
// double is formed by the same operations in the same order.
class channel_pool {
 public:
  explicit channel_pool(int workers) {
    for (int i = 0; i + 1 < workers; ++i) {
      try {
        threads_.emplace_back([this, i] { loop(i); });
      } catch (...) {
        break;  // fewer workers, same results
      }
    }
  }

  ~channel_pool() { stop_all(); }

  // The workers, the calling thread included.
  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // Sets the threads on job(0) .. job(size() - 2); returns at once.  The calling thread is
  // worker size() - 1 and does its own share meanwhile.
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

  // Returns when every thread has finished the job.
  void finish() {
    if (threads_.empty()) return;
    std::unique_lock<std::mutex> lk(m_);
    done_.wait(lk, [this] { return remaining_ == 0; });
  }

  // job(0) .. job(size() - 1), the last one on the calling thread.
  void run(const std::function<void(int)>& job) {
    start(job);
    job(size() - 1);
    finish();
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
