// The four-lane step functions take and return 256-bit values in code built for the baseline
// instruction set, where they are passed in memory.  run_wide, built for AVX2, inlines them;
// what it leaves a call (a build without inlining) takes only pointers, so no 256-bit value
// passes between code built for different instruction sets.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wpsabi"
#elif defined(__GNUC__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "earmodel/engine.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "earmodel/ear.h"
#include "earmodel/envelope.h"
#include "earmodel/filter.h"
#include "earmodel/lanes.h"
#include "earmodel/synchro.h"
#include "earmodel/wide.h"

namespace earmodel::detail {

namespace {

constexpr int span = 256;              // samples a kernel takes at a time
constexpr int history = delay_places;  // past detector inputs kept before a span

// A synchrony channel's line for one block, held as the detector's past inputs in time order
// (x[-1] the last one), so that every tap of a span is a plain load and the span's sums and
// differences are a map over time, two samples to a register.  A line at twice the rate holds
// each input and the midpoint before it; the midpoint is formed again from the two inputs, by
// the same operations, whenever it is needed.
struct linear_line {
  double buf[history + span];
  int j2;
  bool midpoint;
  double weight;

  double* now() { return buf + history; }

  void load(const DELAYING_ELEMENT& de) {
    // Tap k is the k-th value shifted in last; at twice the rate the odd taps are the inputs.
    std::memset(buf, 0, sizeof(double) * history);
    if (midpoint)
      for (int i = 1; i <= delay_places / 2; ++i) buf[history - i] = delay_tap_(de, 2 * i - 1);
    else
      for (int i = 1; i <= delay_places; ++i) buf[history - i] = delay_tap_(de, i);
  }

  // The line as the ring form holds it after n more inputs: the newest taps from the block,
  // older ones from the ring as it was.
  void store(DELAYING_ELEMENT& de, long n) const {
    double taps[delay_places + 1];
    const long fresh = midpoint ? 2 * n : n;
    const double* x = buf + history;
    for (int k = 1; k <= delay_places; ++k) {
      if (k > fresh)
        taps[k] = delay_tap_(de, static_cast<int>(k - fresh));
      else if (!midpoint)
        taps[k] = x[-k];
      else if (k % 2 == 1)
        taps[k] = x[-(k + 1) / 2];
      else
        taps[k] = synchrony_midpoint_value_(x[-k / 2], x[-k / 2 - 1]);
    }
    std::memcpy(de.d_de, taps + 1, sizeof de.d_de);
    de.head = 0;
  }

  // The span's rectified sums and differences for the m inputs at now(), from sample t on;
  // `delayed` gives the delayed copy of the inputs at x + t.
  template <class T, class D>
  static int compare(const double* x, int t, int m, double weight, D delayed, double* ysum, double* ydif) {
    const T w = splat<T>(weight);
    constexpr int step = lane_count<T>;
    for (; t + step <= m; t += step) {
      const T xv = load_lanes<T>(x + t);
      T s, f;
      synchrony_compare_(xv, delayed(static_cast<T*>(nullptr), x + t), w, &s, &f);
      store_lanes(ysum + t, s);
      store_lanes(ydif + t, f);
    }
    return t;
  }

  // W lanes at a time, the rest one by one.
  template <class W, class D>
  void compare_with(int m, D delayed, double* ysum, double* ydif) {
    const double* x = now();
    compare<double>(x, compare<W>(x, 0, m, weight, delayed, ysum, ydif), m, weight, delayed, ysum, ydif);
  }

  template <class W>
  void compare_span(int m, double* ysum, double* ydif) {
    // Tap j2 of the line: the input j2 back, or at twice the rate the midpoint (j2 - 1) / 2
    // inputs back (odd taps) or the input j2 / 2 back (even taps).
    const int j = j2;
    if (j == 0)
      compare_with<W>(
          m,
          [](auto* lanes, const double* at) {
            return load_lanes<std::remove_pointer_t<decltype(lanes)>>(at);
          },
          ysum, ydif);
    else if (!midpoint)
      compare_with<W>(
          m,
          [j](auto* lanes, const double* at) {
            return load_lanes<std::remove_pointer_t<decltype(lanes)>>(at - j);
          },
          ysum, ydif);
    else if (j % 2 == 1)
      compare_with<W>(
          m,
          [h = (j - 1) / 2](auto* lanes, const double* at) {
            using T = std::remove_pointer_t<decltype(lanes)>;
            return synchrony_midpoint_value_(load_lanes<T>(at - h), load_lanes<T>(at - h - 1));
          },
          ysum, ydif);
    else
      compare_with<W>(
          m,
          [h = j / 2](auto* lanes, const double* at) {
            return load_lanes<std::remove_pointer_t<decltype(lanes)>>(at - h);
          },
          ysum, ydif);
  }

  // Keeps the last inputs as the next span's past.
  void advance(int m) { std::memmove(buf, buf + m, sizeof(double) * history); }
};

}  // namespace

namespace {
std::atomic<int> lane_limit{0};
}

int widest_lanes() {
  const int limit = lane_limit.load(std::memory_order_relaxed);
  return limit != 2 && wide_lanes_available() ? 4 : 2;
}

void limit_lanes(int widest) { lane_limit.store(widest, std::memory_order_relaxed); }

void block_engine::make_groups() {
  // Channels side by side make a core's recursions faster (four cost about 2.3 times one, two
  // about 1.4 times), so the channels are cut into fours, then a two and a one.  A group's
  // blocks run one after another, so with more workers than fours the channels are cut into
  // twos, which keeps every worker busy.  With four lanes to a register a four takes one
  // register and costs about what a two-lane four does less a fifth, an eight about 1.9 times a
  // four: eights while every worker still has one, else fours.
  wide = widest_lanes() == 4;
  const int widest = wide ? (workers > nf / 8 ? 4 : 8) : (workers > nf / 4 ? 2 : 4);
  groups = 0;
  int c = 0;
  for (int size : {8, 4, 2, 1})
    if (size <= widest)
      for (; nf - c >= size; c += size) group_list[groups++] = {c, size};
  for (int g = 0; g < groups; ++g) {
    next_[g] = 0;
    busy_[g] = false;
  }
  for (int c = 0; c < nf; ++c) line_weight[c] = ::pow(s_d->beta_di, s_d->delay_de[c]);
}

// The block is taken in spans and passes: the parallel sections' recursion, the transduction
// (library calls, no state), the adaptation chain, the envelope detector, the synchrony lines,
// then the synchrony detector's smoothers.  Each pass runs the step functions of the stages on
// local copies of the channels' state, so each channel's doubles are exactly theirs.
template <class T, int V>
void block_engine::run_lanes(int c0, const block_slot& b) const {
  constexpr int E = lane_count<T>;
  constexpr int L = V * E;
  const int n = b.n;
  double* const env_out = b.env;
  double* const syn_out = b.syn;
  auto row = [&](const double* base, int l) { return base + static_cast<long>(c0 + l) * stride; };

  T pa[V][5], pb[V][5], pd[V][5], ovg[V];
  T sn[V], cn[V], srd[V][5], rad[V][2];
  T lsd[V][3], sumd[V][3], difd[V][3];
  linear_line line[L];
  for (int l = 0; l < L; ++l) {
    const int c = c0 + l, p = l / E, e = l % E;
    const FILTERING_ELEMENT& f = e_m->fie[c];
    // A group touches only its own channels' state; the cascade's state (d_s_fi) is the
    // cascade's alone.
    for (int i = 0; i < 5; ++i) {
      set_lane(pa[p][i], e, f.a_p_fi[i]);
      set_lane(pb[p][i], e, f.b_p_fi[i]);
      set_lane(pd[p][i], e, f.d_p_fi[i]);
    }
    set_lane(ovg[p], e, f.ovg_fi);
    for (int i = 0; i < 5; ++i) set_lane(srd[p][i], e, e_m->sre[c].d_sr[i]);
    set_lane(sn[p], e, e_m->ade[c].sn_ad);
    set_lane(cn[p], e, e_m->ade[c].cn_ad);
    set_lane(rad[p][0], e, e_m->rae[c].d_ra[0]);
    set_lane(rad[p][1], e, e_m->rae[c].d_ra[1]);
    for (int i = 0; i < 3; ++i) {
      set_lane(lsd[p][i], e, e_d->lse[c].d_ls[i]);
      set_lane(sumd[p][i], e, s_d->ede[c].d_sum_ed[i]);
      set_lane(difd[p][i], e, s_d->ede[c].d_dif_ed[i]);
    }
    line[l].j2 = static_cast<int>(s_d->delay_de[c]);
    line[l].midpoint = synchrony_midpoint_(c);
    line[l].weight = line_weight[c];
    line[l].load(s_d->dee[c]);
  }
  const EAR_SHARED k = ear_shared_(e_m);
  const ear_shared<T> kl = ear_lanes_<T>(k);
  T a_ls[3], b_ls[3], a_ed[3], b_ed[3];
  for (int i = 0; i < 3; ++i) {
    a_ls[i] = splat<T>(e_d->a_ls[i]);
    b_ls[i] = splat<T>(e_d->b_ls[i]);
    a_ed[i] = splat<T>(s_d->a_ed[i]);
    b_ed[i] = splat<T>(s_d->b_ed[i]);
  }
  const double gain_ls = e_d->gain_ls;

  if constexpr (E == 4) {
#if defined(EARMODEL_WIDE)
    // Four channels to a register (compiled for AVX2 in run_wide): the rows are taken four
    // times at a time and turned in registers, and the envelope detector runs beside the
    // synchrony detector's smoothers, their recursions side by side.
    T v[span][V];
    double ysum[L][span + 8], ydif[L][span + 8];  // rows a line more apart, as the series rows
    const double* series_rows[V][E];
    double* line_rows[V][E];
    const double* sum_rows[V][E];
    const double* dif_rows[V][E];
    for (int l = 0; l < L; ++l) {
      series_rows[l / E][l % E] = row(b.series, l);
      line_rows[l / E][l % E] = line[l].now();
      sum_rows[l / E][l % E] = ysum[l];
      dif_rows[l / E][l % E] = ydif[l];
    }
    int next = b.first_frame;
    int frame_base = 0;  // frames of the block before this span
    for (int t0 = 0; t0 < n; t0 += span) {
      const int m = n - t0 < span ? n - t0 : span;
      const int m4 = m & ~3;
      for (int t = 0; t < m4; t += 4) {
        T x[V][4];
        for (int p = 0; p < V; ++p) across4(series_rows[p], t0 + t, reinterpret_cast<double*>(x[p]));
        for (int i = 0; i < 4; ++i)
#pragma GCC unroll 4
          for (int p = 0; p < V; ++p) v[t + i][p] = filter_parallel_(x[p][i], pd[p], pa[p], pb[p], ovg[p]);
      }
      for (int t = m4; t < m; ++t)
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p)
          v[t][p] = filter_parallel_(lanes_across<T>(series_rows[p], t0 + t), pd[p], pa[p], pb[p], ovg[p]);
      transduction_row_wide_(reinterpret_cast<double*>(v), static_cast<long>(m) * L, k);

      for (int t = 0; t < m; ++t)
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) v[t][p] = adaptation_(v[t][p], sn[p], cn[p], srd[p], rad[p], kl);
      for (int t = 0; t < m4; t += 4)
        for (int p = 0; p < V; ++p)
          store_across4(line_rows[p], t, reinterpret_cast<const double*>(&v[t][p]), L);
      for (int t = m4; t < m; ++t)
        for (int p = 0; p < V; ++p) store_across(line_rows[p], t, v[t][p]);
      for (int l = 0; l < L; ++l) line[l].template compare_span<lanes4>(m, ysum[l], ydif[l]);

      int frames = 0;
      auto detect = [&](int t, const T* ys, const T* yd) {
        const bool frame = t0 + t == next;
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) {
          const T ye = envelope_step_(v[t][p], lsd[p], a_ls, b_ls);
          T os, od;
          synchrony_smooth_(ys[p], yd[p], sumd[p], difd[p], a_ed, b_ed, &os, &od);
          if (frame)
            for (int e = 0; e < E; ++e) {
              const int l = p * E + e;
              env_out[(frame_base + frames) * max_channels + c0 + l] = lane(ye, e) * gain_ls;
              ysum[l][frames] = lane(os, e);  // read again only from later times on
              ydif[l][frames] = lane(od, e);
            }
        }
        if (frame) {
          ++frames;
          next += fr;
        }
      };
      for (int t = 0; t < m4; t += 4) {
        T ys[V][4], yd[V][4];
        for (int p = 0; p < V; ++p) {
          across4(sum_rows[p], t, reinterpret_cast<double*>(ys[p]));
          across4(dif_rows[p], t, reinterpret_cast<double*>(yd[p]));
        }
        for (int i = 0; i < 4; ++i) {
          T s[V], d[V];
          for (int p = 0; p < V; ++p) {
            s[p] = ys[p][i];
            d[p] = yd[p][i];
          }
          detect(t + i, s, d);
        }
      }
      for (int t = m4; t < m; ++t) {
        T s[V], d[V];
        for (int p = 0; p < V; ++p) {
          s[p] = lanes_across<T>(sum_rows[p], t);
          d[p] = lanes_across<T>(dif_rows[p], t);
        }
        detect(t, s, d);
      }
      for (int l = 0; l < L; ++l) {
        for (int i = 0; i < frames; ++i)
          syn_out[(frame_base + i) * max_channels + c0 + l] =
              synchrony_output_(ysum[l][i], ydif[l][i], s_d->gain_ed, s_d->delta_di, s_d->a0_tr);
        line[l].advance(m);
      }
      frame_base += frames;
    }
#endif
  } else {
    T v[span][V];
    double ysum[L][span + 8], ydif[L][span + 8];  // rows a line more apart, as the series rows
    int next = b.first_frame;
    int frame_base = 0;  // frames of the block before this span
    for (int t0 = 0; t0 < n; t0 += span) {
      const int m = n - t0 < span ? n - t0 : span;
      for (int t = 0; t < m; ++t)
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) {
          T x;
          for (int e = 0; e < E; ++e) set_lane(x, e, row(b.series, p * E + e)[t0 + t]);
          v[t][p] = filter_parallel_(x, pd[p], pa[p], pb[p], ovg[p]);
        }
      // Transduction: no state, so the span's values go through in any order.
      transduction_row_(reinterpret_cast<double*>(v), static_cast<long>(m) * L, k);

      // The hair-cell chain, its output also into the synchrony lines; then the envelope
      // detector.  Apart, each pass keeps its recursions' state in registers.
      double* xs[L];
      for (int l = 0; l < L; ++l) xs[l] = line[l].now();
      for (int t = 0; t < m; ++t) {
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) {
          const T a = adaptation_(v[t][p], sn[p], cn[p], srd[p], rad[p], kl);
          v[t][p] = a;
          for (int e = 0; e < E; ++e) xs[p * E + e][t] = lane(a, e);
        }
      }
      for (int t = 0, frames = 0; t < m; ++t) {
        const bool frame = t0 + t == next + frames * fr;
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) {
          const T ye = envelope_step_(v[t][p], lsd[p], a_ls, b_ls);
          if (frame)
            for (int e = 0; e < E; ++e)
              env_out[(frame_base + frames) * max_channels + c0 + p * E + e] = lane(ye, e) * gain_ls;
        }
        frames += frame;
      }
      for (int l = 0; l < L; ++l) line[l].template compare_span<lanes2>(m, ysum[l], ydif[l]);

      // The synchrony detector's smoothers; at a frame start the values the frame keeps.
      int frames = 0;
      for (int t = 0; t < m; ++t) {
        const bool frame = t0 + t == next;
#pragma GCC unroll 4
        for (int p = 0; p < V; ++p) {
          T ys, yd;
          for (int e = 0; e < E; ++e) {
            set_lane(ys, e, ysum[p * E + e][t]);
            set_lane(yd, e, ydif[p * E + e][t]);
          }
          T os, od;
          synchrony_smooth_(ys, yd, sumd[p], difd[p], a_ed, b_ed, &os, &od);
          if (frame)
            for (int e = 0; e < E; ++e) {
              const int l = p * E + e;
              ysum[l][frames] = lane(os, e);
              ydif[l][frames] = lane(od, e);
            }
        }
        if (frame) {
          ++frames;
          next += fr;
        }
      }
      for (int l = 0; l < L; ++l) {
        for (int i = 0; i < frames; ++i)
          syn_out[(frame_base + i) * max_channels + c0 + l] =
              synchrony_output_(ysum[l][i], ydif[l][i], s_d->gain_ed, s_d->delta_di, s_d->a0_tr);
        line[l].advance(m);
      }
      frame_base += frames;
    }
  }

  for (int l = 0; l < L; ++l) {
    const int c = c0 + l, p = l / E, e = l % E;
    for (int i = 0; i < 5; ++i) e_m->fie[c].d_p_fi[i] = lane(pd[p][i], e);
    for (int i = 0; i < 5; ++i) e_m->sre[c].d_sr[i] = lane(srd[p][i], e);
    e_m->ade[c].sn_ad = lane(sn[p], e);
    e_m->ade[c].cn_ad = lane(cn[p], e);
    e_m->rae[c].d_ra[0] = lane(rad[p][0], e);
    e_m->rae[c].d_ra[1] = lane(rad[p][1], e);
    for (int i = 0; i < 3; ++i) {
      e_d->lse[c].d_ls[i] = lane(lsd[p][i], e);
      s_d->ede[c].d_sum_ed[i] = lane(sumd[p][i], e);
      s_d->ede[c].d_dif_ed[i] = lane(difd[p][i], e);
    }
    line[l].store(s_d->dee[c], n);
  }
}

#if defined(EARMODEL_WIDE)
// Everything it calls is inlined (flatten), so the four-lane kernel and every step function in it
// are compiled for AVX2 here, and nowhere else.  A build that inlines nothing runs the kernel as
// baseline code, which calls the AVX2 helpers through pointers: slower, the same doubles.
__attribute__((target("avx2"), flatten)) void block_engine::run_wide(int c0, int count,
                                                                     const block_slot& b) const {
  if (count == 8)
    run_lanes<lanes4, 2>(c0, b);
  else
    run_lanes<lanes4, 1>(c0, b);
}
#else
void block_engine::run_wide(int, int, const block_slot&) const {}
#endif

void block_engine::run_group(int g, const block_slot& b) const {
  const int c = group_list[g].c0;
  const int count = group_list[g].count;
  if (wide && count >= 4)
    run_wide(c, count, b);
  else if (count == 4)
    run_lanes<lanes2, 2>(c, b);
  else if (count == 2)
    run_lanes<lanes2, 1>(c, b);
  else
    run_lanes<double, 1>(c, b);
}

void block_engine::cascade(block_slot& b) {
  const auto channels = static_cast<int16_t>(nf);
#if defined(EARMODEL_WIDE)
  if (wide) return ear_cascade_rows_wide_(b.pre, b.series, stride, 0, b.n, b.h1, b.h2, e_m, channels);
#endif
  ear_cascade_rows_(b.pre, b.series, stride, 0, b.n, b.h1, b.h2, e_m, channels);
}

void block_engine::prepare(int n, int first_frame, long index) {
  block_slot& b = slot[index % slots];
  b.n = n;
  b.first_frame = first_frame;
#if defined(EARMODEL_WIDE)
  if (wide)
    ear_prefilter_block_wide_(x, b.pre, n, e_m);
  else
#endif
    ear_prefilter_block_(x, b.pre, n, e_m);
  const auto channels = static_cast<int16_t>(nf);
  ear_cascade_inputs_(b.pre, 0, e_m, channels, b.h1, b.h2);
  ear_cascade_advance_(b.pre, n, e_m, channels);
}

void block_engine::run_alone(long index) {
  block_slot& b = slot[index % slots];
  cascade(b);
  for (int g = 0; g < groups; ++g) run_group(g, b);
}

void block_engine::publish(long index) {
  std::lock_guard<std::mutex> lk(m_);
  groups_done[index % slots] = 0;
  slot[index % slots].cascaded = false;
  prepared_ = index + 1;
  if (waiting_ > 0) more_.notify_one();
}

void block_engine::no_more_blocks() {
  std::lock_guard<std::mutex> lk(m_);
  input_over_ = true;
  more_.notify_all();
}

void block_engine::stop() {
  std::lock_guard<std::mutex> lk(m_);
  stop_ = true;
  more_.notify_all();
}

bool block_engine::done(long index) {
  std::lock_guard<std::mutex> lk(m_);
  return done_upto_ > index;
}

bool block_engine::help() {
  std::unique_lock<std::mutex> lk(m_);
  long b = 0;
  int left = 0;
  const int pick = stop_ ? none : claim(&b, &left);
  if (pick == none) return false;
  run_task(pick, b, left, true, lk);
  return true;
}

void block_engine::wait_done_or_work(long index) {
  std::unique_lock<std::mutex> lk(m_);
  if (done_upto_ > index || stop_ || claimable() > 0) return;
  driver_waiting_ = true;
  ++waiting_;
  more_.wait(lk, [&] { return done_upto_ > index || stop_ || claimable() > 0; });
  --waiting_;
  driver_waiting_ = false;
}

int block_engine::claimable() const {
  int n = static_cast<int>(prepared_ - next_cascade_);
  for (int g = 0; g < groups; ++g) n += !busy_[g] && next_[g] < cascaded_;
  return n;
}

// A prepared block's cascade comes first (it frees the groups of that block); else the group
// that is furthest behind among those whose next block is through the cascade.
int block_engine::claim(long* block, int* left) {
  int pick = none;
  if (next_cascade_ < prepared_) {
    *block = next_cascade_++;
    pick = static_cast<int>(-1 - *block % slots);
  } else {
    int g_pick = -1;
    for (int g = 0; g < groups; ++g)
      if (!busy_[g] && next_[g] < cascaded_ && (g_pick < 0 || next_[g] < next_[g_pick])) g_pick = g;
    if (g_pick >= 0) {
      busy_[g_pick] = true;
      *block = next_[g_pick];
      pick = g_pick;
    }
  }
  *left = pick == none ? 0 : claimable();
  return pick;
}

void block_engine::run_task(int pick, long b, int left, bool driver, std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < left && i < waiting_; ++i) more_.notify_one();
  lk.unlock();
  if (pick < 0)
    cascade(slot[b % slots]);
  else
    run_group(pick, slot[b % slots]);
  lk.lock();
  if (pick < 0) {
    slot[b % slots].cascaded = true;
    // Cascades finish in any order; the groups take blocks in order.
    while (cascaded_ < next_cascade_ && slot[cascaded_ % slots].cascaded) ++cascaded_;
    // The cascade frees a task for every group: beyond the one a worker takes next, sleepers
    // are woken for them (all of them when the driver, which has duties of its own, ran it).
    const int more = claimable() - (driver ? 0 : 1);
    for (int i = 0; i < more && i < waiting_; ++i) more_.notify_one();
  } else {
    busy_[pick] = false;
    ++next_[pick];
    if (++groups_done[b % slots] == groups) {
      // Blocks finish in order: a group's blocks run in order and all groups count.
      done_upto_ = b + 1;
      // The driver waits for it; after the last block the workers asleep are to leave.
      if (driver_waiting_ || (input_over_ && done_upto_ == prepared_)) more_.notify_all();
    }
  }
}

// Claims tasks one at a time under the lock and runs them outside it.  A group's blocks run in
// order, each on whichever worker is free, so no worker waits for another as long as some group
// has work; a worker that leaves more work claimable than there are workers awake wakes as many
// sleepers as it can use, rather than all of them.
void block_engine::work() {
  std::unique_lock<std::mutex> lk(m_);
  for (;;) {
    if (stop_) return;
    long b = 0;
    int left = 0;
    const int pick = claim(&b, &left);
    if (pick != none) {
      run_task(pick, b, left, false, lk);
      continue;
    }
    if (input_over_ && cascaded_ == prepared_) {
      bool all = true;
      for (int g = 0; g < groups; ++g) all = all && next_[g] == prepared_;
      if (all) {
        more_.notify_all();  // the others see it too
        return;
      }
    }
    ++waiting_;
    more_.wait(lk);
    --waiting_;
  }
}

}  // namespace earmodel::detail
