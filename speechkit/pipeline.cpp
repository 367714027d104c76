#include "speechkit/pipeline.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace speechkit {

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// ---- Where the blocks come from ------------------------------------------------------------

// Interleaved frames a block at a time; at its end, what it came to.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  virtual long rate() const = 0;
  virtual int channels() const = 0;
  // The next block, empty once the input is over; a file that cannot be read throws
  // soundio::Error, at the latest at its end.
  virtual std::span<const float> next() = 0;
  virtual std::size_t frames() const = 0;  // so far
  virtual std::string format() const { return {}; }
  virtual std::vector<std::string> warnings() const { return {}; }
  virtual std::string has() const { return "the file has "; }  // as a reason names it
};

class FileSource : public BlockSource {
 public:
  FileSource(const std::string& path, int threads) : d_(path, threads) {}
  long rate() const override { return d_.rate(); }
  int channels() const override { return d_.channels(); }
  std::span<const float> next() override { return d_.next(); }
  std::size_t frames() const override { return d_.frames(); }
  std::string format() const override { return d_.format(); }
  std::vector<std::string> warnings() const override { return d_.warnings(); }

 private:
  soundio::Decoder<float> d_;
};

class MemorySource : public BlockSource {
 public:
  MemorySource(std::span<const float> x, int channels, long rate) : x_(x), channels_(channels), rate_(rate) {}
  long rate() const override { return rate_; }
  int channels() const override { return channels_; }
  std::span<const float> next() override {
    const std::size_t ch = static_cast<std::size_t>(channels_);
    const std::size_t n = std::min(soundio::block_frames, x_.size() / ch - frames_);
    std::span<const float> b = x_.subspan(frames_ * ch, n * ch);
    frames_ += n;
    return b;
  }
  std::size_t frames() const override { return frames_; }
  std::string has() const override { return "the samples have "; }

 private:
  std::span<const float> x_;
  int channels_;
  long rate_;
  std::size_t frames_ = 0;
};

// ---- Stages on threads of their own, joined by bounded queues -------------------------------

// One producer, one consumer, a few items at most. cancel() ends both sides' waits for good.
template <class T>
class Queue {
 public:
  bool push(T item) {
    std::unique_lock<std::mutex> lock(m_);
    room_.wait(lock, [&] { return cancelled_ || items_.size() < kCapacity; });
    if (cancelled_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  std::optional<T> pop() {
    std::unique_lock<std::mutex> lock(m_);
    ready_.wait(lock, [&] { return cancelled_ || !items_.empty(); });
    if (cancelled_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void cancel() {
    std::lock_guard<std::mutex> lock(m_);
    cancelled_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  static constexpr std::size_t kCapacity = 3;
  std::mutex m_;
  std::condition_variable room_, ready_;
  std::deque<T> items_;
  bool cancelled_ = false;
};

// A block of the one channel, shared by the stages that read it.
using Mono = std::shared_ptr<const std::vector<float>>;

// What passes from one stage to the next: a block's worth, or the end (a resampler's last
// samples come with it), or what stopped the stage before.
template <class Payload>
struct Item {
  Payload data{};
  bool end = false;
  std::exception_ptr error;
  static Item of(Payload data, bool end = false) { return {std::move(data), end, nullptr}; }
  static Item failure(std::exception_ptr e) { return {{}, false, std::move(e)}; }
};
struct PitchPart {
  std::vector<std::int16_t> pcm;
  std::vector<pitchtrack::PitchRecord> records;
};

// A consumer's exception on its way out of the run, told apart from the analyses' own.
struct ConsumerThrew {
  std::exception_ptr what;
};
template <class F>
void consume(F&& f) {
  try {
    f();
  } catch (...) {
    throw ConsumerThrew{std::current_exception()};
  }
}

std::string text_of(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown failure";
  }
}

// The model's workers when a run may use `cores`. The model keeps at most about eleven busy at
// once (its channels in groups of four, and the cascade ahead of them); beyond that a worker only
// takes a core from the run's own stages (the decoding threads, both resamplings and the
// tracker, together about a core and a half beside a model on many), and one that shares a core
// with them holds back the others at every block. The results do not depend on the count.
int model_workers(int cores) { return cores > 8 ? std::min(cores - 2, 10) : cores; }

class Pipeline {
 public:
  Pipeline(BlockSource& source, const Settings& settings)
      : src_(source), settings_(settings), rate_(source.rate()), channels_(source.channels()) {}
  ~Pipeline() { stop(); }

  Run run(Consumer& consumer) {
    Run r;
    r.rate = rate_;
    r.channels = channels_;
    if (settings_.channel > r.channels) {
      // The whole input is still read, so that its length, or what is wrong with it, is known.
      discard_.store(true);
      decode();
      if (decode_error_) fail_reading();
      throw Failed(Failed::Stage::channel,
                   "--channel " + std::to_string(settings_.channel) + ": " + src_.has() +
                       std::to_string(r.channels) + (r.channels == 1 ? " channel" : " channels"),
                   duration(), nullptr);
    }
    channel_ = settings_.channel - 1;
    threads_.emplace_back([this] { decode(); });
    threads_.emplace_back([this] { resample_model(); });
    threads_.emplace_back([this] { resample_and_track(); });

    std::optional<Failed> failure;
    std::exception_ptr other;
    try {
      analyse(consumer, r);
    } catch (const ConsumerThrew& c) {
      failure.emplace(Failed::Stage::consumer, text_of(c.what), -1, c.what);
    } catch (const earmodel::Error& e) {
      failure.emplace(Failed::Stage::model, std::string("earmodel: ") + e.what(), -1, std::current_exception());
    } catch (const pitchtrack::ParamError& e) {
      failure.emplace(Failed::Stage::pitch, std::string("pitchtrack: ") + e.what(), -1,
                      std::current_exception());
    } catch (const soundio::Error&) {
      // The decoder's own failure: taken from it below.
    } catch (...) {
      other = std::current_exception();
    }
    // The rest of the input is decoded without being analysed, then every stage has ended.
    stop();
    if (decode_error_) fail_reading();
    if (other) std::rethrow_exception(other);
    if (failure) throw Failed(failure->stage, failure->what(), duration(), failure->cause);

    r.format = src_.format();
    r.frames = src_.frames();
    r.warnings = src_.warnings();
    r.duration_s = duration();
    r.model_clipping = model_clipping_;
    r.pitch_clipping = pitch_clipping_;
    r.decode_s = decode_s_;
    r.resample_s = model_resample_s_ + pitch_resample_s_;
    r.pitch_s = pitch_s_;
    if (r.model_samples == 0)
      throw Failed(Failed::Stage::too_short, "too short: not one sample at " + std::to_string(kModelRate) + "/s",
                   r.duration_s, nullptr);
    return r;
  }

 private:
  // On the calling thread: the model and the consumer, block by block.
  void analyse(Consumer& consumer, Run& r) {
    earmodel::Options options;
    options.frame_ms = kModelFrameMs;
    options.workers = model_workers(settings_.model_workers);
    options.keep_frames = false;
    options.image = false;
    options.on_frame = [&consumer](std::size_t n, const double* env, const double* syn) {
      consume([&] { consumer.frame(n, env, syn); });
    };
    Clock::time_point t = Clock::now();
    earmodel::Stream model(earmodel::shipped_coefficients(), options);
    r.model_s += seconds_since(t);
    for (;;) {
      // Each stage gives one item per block and one for the end, so the three keep step.
      std::optional<Item<Mono>> s = to_analyse_.pop();
      std::optional<Item<std::vector<std::int16_t>>> m = model_pcm_.pop();
      std::optional<Item<PitchPart>> p = pitch_part_.pop();
      if (!s || !m || !p) throw std::logic_error("speechkit: a stage of the analysis ended early");
      if (s->error) std::rethrow_exception(s->error);
      if (m->error) std::rethrow_exception(m->error);
      if (p->error) std::rethrow_exception(p->error);
      if (!s->end) consume([&] { consumer.source(*s->data); });

      const std::vector<std::int16_t>& pcm = m->data;
      // The program reads at most this many samples (am.par's count is a 32-bit long).
      if (r.model_samples + pcm.size() > 0x7fffffffUL) throw earmodel::Error(earmodel::err_read_par);
      consume([&] { consumer.model_samples(pcm); });
      t = Clock::now();
      model.push(pcm);
      r.model_s += seconds_since(t);
      r.model_samples += pcm.size();

      consume([&] { consumer.pitch_samples(p->data.pcm); });
      for (const pitchtrack::PitchRecord& rec : p->data.records) consume([&] { consumer.record(rec); });
      r.pitch_samples += p->data.pcm.size();
      r.records += p->data.records.size();
      if (s->end) break;
    }
    t = Clock::now();
    r.model = model.finish();
    r.model_s += seconds_since(t);
  }

  // The decoding thread: blocks of the one channel to both resamplers and to the analysis; once
  // the run is abandoned, the rest is only decoded.
  void decode() {
    try {
      const std::size_t ch = static_cast<std::size_t>(channels_);
      for (;;) {
        Clock::time_point t = Clock::now();
        std::span<const float> b = src_.next();
        if (b.empty()) break;
        if (discard_.load()) {
          decode_s_ += seconds_since(t);
          continue;
        }
        auto one = std::make_shared<std::vector<float>>(b.size() / ch);
        if (ch == 1)
          std::copy(b.begin(), b.end(), one->begin());
        else
          soundio::mono(b, static_cast<int>(ch), channel_, one->data());
        decode_s_ += seconds_since(t);
        Mono block = std::move(one);
        if (!(to_model_.push(Item<Mono>::of(block)) && to_pitch_.push(Item<Mono>::of(block)) &&
              to_analyse_.push(Item<Mono>::of(block))))
          discard_.store(true);
      }
      if (!discard_.load()) {
        for (Queue<Item<Mono>>* q : {&to_model_, &to_pitch_, &to_analyse_}) q->push(Item<Mono>::of({}, true));
      }
    } catch (...) {
      decode_error_ = std::current_exception();
      for (Queue<Item<Mono>>* q : {&to_model_, &to_pitch_, &to_analyse_}) q->push(Item<Mono>::failure(decode_error_));
    }
  }

  void resample_model() {
    try {
      soundio::Resampler<float> resampler(static_cast<double>(rate_), static_cast<double>(kModelRate));
      for (;;) {
        std::optional<Item<Mono>> in = to_model_.pop();
        if (!in) return;
        if (in->error) {
          model_pcm_.push(Item<std::vector<std::int16_t>>::failure(in->error));
          return;
        }
        Clock::time_point t = Clock::now();
        std::span<const float> y = in->end ? resampler.finish() : resampler.process(*in->data);
        std::vector<std::int16_t> pcm(y.size());
        soundio::to_int16(y, pcm.data(), model_clipping_);
        model_resample_s_ += seconds_since(t);
        if (!model_pcm_.push(Item<std::vector<std::int16_t>>::of(std::move(pcm), in->end)) || in->end) return;
      }
    } catch (...) {
      model_pcm_.push(Item<std::vector<std::int16_t>>::failure(std::current_exception()));
    }
  }

  void resample_and_track() {
    try {
      const pitchtrack::PitchParams& params = settings_.pitch;
      pitchtrack::Tracker tracker(params);
      soundio::Resampler<float> resampler(static_cast<double>(rate_), static_cast<double>(params.sample_rate));
      for (;;) {
        std::optional<Item<Mono>> in = to_pitch_.pop();
        if (!in) return;
        if (in->error) {
          pitch_part_.push(Item<PitchPart>::failure(in->error));
          return;
        }
        Clock::time_point t = Clock::now();
        std::span<const float> y = in->end ? resampler.finish() : resampler.process(*in->data);
        PitchPart part;
        part.pcm.resize(y.size());
        soundio::to_int16(y, part.pcm.data(), pitch_clipping_);
        pitch_resample_s_ += seconds_since(t);
        t = Clock::now();
        auto keep = [&part](const pitchtrack::PitchRecord& rec) { part.records.push_back(rec); };
        tracker.feed(part.pcm, keep);
        if (in->end) tracker.finish(keep);
        pitch_s_ += seconds_since(t);
        if (!pitch_part_.push(Item<PitchPart>::of(std::move(part), in->end)) || in->end) return;
      }
    } catch (...) {
      pitch_part_.push(Item<PitchPart>::failure(std::current_exception()));
    }
  }

  // Every stage ends: the resamplers at once, the decoder once the input is read to its end.
  void stop() {
    discard_.store(true);
    for (Queue<Item<Mono>>* q : {&to_model_, &to_pitch_, &to_analyse_}) q->cancel();
    model_pcm_.cancel();
    pitch_part_.cancel();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  [[noreturn]] void fail_reading() {
    try {
      std::rethrow_exception(decode_error_);
    } catch (const soundio::Error& e) {
      throw Failed(Failed::Stage::read, e.reason(), -1, decode_error_);
    }
  }

  double duration() const {
    return static_cast<double>(src_.frames()) / static_cast<double>(rate_);
  }

  BlockSource& src_;  // read by the decoding thread alone while it runs
  const Settings& settings_;
  const long rate_;
  const int channels_;
  int channel_ = -1;
  std::atomic<bool> discard_{false};
  std::exception_ptr decode_error_;
  Queue<Item<Mono>> to_model_, to_pitch_, to_analyse_;
  Queue<Item<std::vector<std::int16_t>>> model_pcm_;
  Queue<Item<PitchPart>> pitch_part_;
  soundio::Clipping model_clipping_, pitch_clipping_;
  double decode_s_ = 0, model_resample_s_ = 0, pitch_resample_s_ = 0, pitch_s_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

long pitch_rate_for(int f0_min, int f0_max) {
  if (long rate = pitchtrack::covering_rate(f0_min, f0_max)) return rate;
  throw std::invalid_argument(pitchtrack::no_covering_rate(f0_min, f0_max));
}

std::vector<std::string> warnings(const Run& run, const Settings& settings) {
  return soundio::warnings(run.warnings, {{kModelRate, run.model_clipping.clipped},
                                          {settings.pitch.sample_rate, run.pitch_clipping.clipped}});
}

Settings make_settings(int channel, const pitchtrack::PitchParams& pitch, bool keep_program_files) {
  Settings s;
  s.channel = channel;
  s.f0_min = pitch.f0_min;
  s.f0_max = pitch.f0_max;
  s.keep_program_files = keep_program_files;
  pitchtrack::PitchParams& p = s.pitch;
  p = pitch;
  p.input_name = "pitch.raw";
  p.text_name = "pitch.txt";
  p.sample_rate = pitch_rate_for(p.f0_min, p.f0_max);
  pitchtrack::validate(p);
  return s;
}

Run analyse_file(const std::string& path, const Settings& settings, Consumer& consumer) {
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == 0 && !ec)
    throw Failed(Failed::Stage::read, "empty: the file holds no bytes", -1, nullptr);
  std::unique_ptr<FileSource> source;
  try {
    // A model on many cores would wait on one thread's decoding: a thread of decoding for
    // every four of the model's.
    source = std::make_unique<FileSource>(path, std::clamp(settings.model_workers / 4, 1, 4));
  } catch (const soundio::Error& e) {
    throw Failed(Failed::Stage::read, e.reason(), -1, std::current_exception());
  }
  Pipeline pipeline(*source, settings);
  return pipeline.run(consumer);
}

Run analyse_samples(std::span<const float> frames, int channels, long rate, const Settings& settings,
                    Consumer& consumer) {
  if (rate < 1) throw std::invalid_argument("the rate must be at least 1 per second");
  if (channels < 1) throw std::invalid_argument("the channel count must be at least 1");
  if (frames.size() % static_cast<std::size_t>(channels) != 0)
    throw std::invalid_argument(std::to_string(frames.size()) + " samples are not a whole number of " +
                                std::to_string(channels) + "-channel frames");
  MemorySource source(frames, channels, rate);
  Pipeline pipeline(source, settings);
  return pipeline.run(consumer);
}

}  // namespace speechkit
