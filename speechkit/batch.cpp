/*
 * Spreads a list of inputs over threads that share one atomic counter, and turns what each input
 * comes to into an index row. A worker claims an index, calls the given analysis or builds a
 * failed row, reports to the mutex-guarded progress display, then stores the result in the slot of
 * that index. The calling thread works too and joins the others before the results are returned.
 */
#include "speechkit/batch.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <thread>

namespace speechkit {

namespace {

std::string fixed(double v, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, v);
  return buf;
}

// Counts and draws the progress; called by the workers as each file ends.
class Progress {
 public:
  Progress(std::size_t total, std::ostream& err, bool terminal)
      : total_(total), err_(err), terminal_(terminal), start_(std::chrono::steady_clock::now()) {}

  void finished(const Input& input, const FileResult& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    if (r.failed) ++failed_;
    audio_s_ += std::max(0.0, r.audio_seconds);
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
    // Mean wall time per finished file times the files left: 10 of 40 done after 60 s gives 60 /
    // 10 * 30 = 180 s, shown as 3m00s.
    double left = done_ ? elapsed / static_cast<double>(done_) * static_cast<double>(total_ - done_) : 0;
    if (terminal_) {
      const int width = 30;
      int filled = total_ ? static_cast<int>(width * done_ / total_) : width;
      std::string bar(static_cast<std::size_t>(filled), '#');
      bar.append(static_cast<std::size_t>(width - filled), '-');
      err_ << "\r[" << bar << "] " << done_ << "/" << total_ << " files, " << fixed(audio_s_ / 3600.0, 2)
           << " h audio, " << clock_text(left) << " left";
      if (failed_) err_ << ", " << failed_ << " failed";
      // The carriage return redraws over the same line, so the trailing spaces cover the end of a
      // slightly longer earlier one.
      err_ << "   " << std::flush;
      if (r.failed) err_ << "\n" << input.path << ": " << r.row.error << "\n";
    } else {
      err_ << "speechkit: " << done_ << "/" << total_ << " " << r.row.status << " " << input.path;
      if (r.failed) err_ << ": " << r.row.error;
      err_ << " (" << fixed(audio_s_ / 3600.0, 3) << " h audio done, " << clock_text(left) << " left)\n"
           << std::flush;
    }
  }

  void end() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (terminal_ && total_) err_ << "\n";
  }

 private:
  std::mutex mutex_;
  std::size_t total_, done_ = 0, failed_ = 0;
  double audio_s_ = 0;
  std::ostream& err_;
  bool terminal_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

std::string clock_text(double seconds) {
  // Rounding comes before the unit is chosen, so 59.6 becomes 60 and prints as 1m00s, not 60s.
  long s = std::lround(std::max(0.0, seconds));
  char buf[32];
  if (s >= 3600)
    std::snprintf(buf, sizeof buf, "%ldh%02ldm", s / 3600, s / 60 % 60);
  else if (s >= 60)
    std::snprintf(buf, sizeof buf, "%ldm%02lds", s / 60, s % 60);
  else
    std::snprintf(buf, sizeof buf, "%lds", s);
  return buf;
}

IndexRow summary_row(const std::string& path, const Summary& s, const std::string& status) {
  // Filled by position, so the order must match IndexRow's fields; run_batch sets the name and
  // path from OUTDIR later.
  return {path,
          fixed(s.duration_s, 3),
          status,
          std::to_string(s.frames),
          fixed(s.voiced_fraction, 4),
          fixed(s.median_f0_hz, 2),
          "",
          "",
          "",
          ""};
}

FileResult failed_result(const std::string& path, const std::string& reason, double duration_s) {
  FileResult r;
  // A negative duration means unknown: the cell stays empty and the progress total gains nothing.
  r.row = {path, duration_s >= 0 ? fixed(duration_s, 3) : "", "failed", "", "", "", reason, "", "", ""};
  r.audio_seconds = std::max(0.0, duration_s);
  r.failed = true;
  return r;
}

std::vector<FileResult> run_batch(const std::vector<Input>& inputs, int jobs, const AnalyseOne& analyse,
                                  std::ostream& err, bool err_is_terminal) {
  std::vector<FileResult> results(inputs.size());
  Progress progress(inputs.size(), err, err_is_terminal);
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i; (i = next++) < inputs.size();) {
      FileResult r;
      try {
        r = inputs[i].error.empty() ? analyse(inputs[i]) : failed_result(inputs[i].path, inputs[i].error);
      } catch (const std::exception& e) {
        r = failed_result(inputs[i].path, e.what());
      }
      // Set after the try block so that failed rows carry them too.
      r.row.name = inputs[i].stem;
      r.row.path_from_outdir = inputs[i].from_outdir;
      progress.finished(inputs[i], r);
      // Needs no lock, since each index is claimed once and the vector never resizes; the move
      // comes last because finished still reads r.
      results[i] = std::move(r);
    }
  };
  std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(1, jobs)), inputs.size());
  std::vector<std::thread> pool;
  // Starts at 1 because the caller is a worker: 8 jobs on 3 inputs start two threads.
  for (std::size_t t = 1; t < n; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  progress.end();
  return results;
}

}  // namespace speechkit
