// Frame analysis: the measurements taken on every frame before the voicing decision and the
// tracker see it. A pre-emphasised Hamming-windowed copy of the frame gives the first two
// reflection coefficients (k1, k2); a ten-tap low-pass copy gives the AMDF at the 60 fixed
// candidate lags. The lag table that turns a traced candidate into a lag lives here too.
#pragma once

#include <cstdint>

namespace pitchtrack {

constexpr int kFrameCapacity = 1000;  // places of every per-frame array
constexpr int kCandidates = 60;       // candidate lags, numbered 1 to 60
constexpr int kSmallestLag = 20;      // lag_table[1]
constexpr int kLargestLag = 156;      // lag_table[60]

// What the analysis needs of the run's settings, all sizes in samples.
struct AnalysisSetup {
  long sample_rate = 8000;
  int order = 2;
  int window_len = 2;
  int amdf_span = 1;
  int lag_max = 1;
  int preemph_percent = 0;
  bool preemph_on = false;
};

// The low-pass filter's delay values, carried from frame to frame.
struct LowpassState {
  float input[4] = {};   // previous inputs, newest first
  float first[3] = {};   // previous first-stage sums, newest first
  float second[2] = {};  // previous second-stage sums, newest first
};

// Everything the analysis of one run computes and keeps; index 0 of the 1-based tables is unused.
struct FrameAnalysis {
  std::int16_t lag_table[kCandidates + 1] = {};
  float window[kFrameCapacity] = {};
  float weighted[kFrameCapacity] = {};
  float autocorr[3] = {};
  float k1 = 0.0f;
  float k2 = 0.0f;
  float lowpassed[kFrameCapacity] = {};
  LowpassState lowpass_state;
  float amdf[kCandidates + 1] = {};
  float amdf_min = 0.0f;
};

void make_lag_table(std::int16_t lag_table[kCandidates + 1]);
void make_window(float* window, int window_len);

// Pre-emphasis and window over window_len samples of x.
void weight_frame(const AnalysisSetup& setup, const float* x, FrameAnalysis& fa);
// weight_frame for kLanes frames side by side: x and weighted hold place j of frame f at
// kLanes x j + f; every lane gets exactly what weight_frame gives its frame.
void weight_lanes(const AnalysisSetup& setup, const float* x, const float* window, float* weighted);
// autocorr[0..2] from weighted; a frame of energy at most 50 counts as silent.
void autocorrelate(const AnalysisSetup& setup, FrameAnalysis& fa);

// The same for kLanes frames side by side: their weighted frames interleaved, place j of frame
// f at weighted[kLanes x j + f]. Every lane's energy and lag sums run over j in the order
// autocorrelate runs them, so each frame gets exactly its own values.
constexpr int kLanes = 8;
struct LaneSums {
  float energy[kLanes];
  float r1[kLanes];
  float r2[kLanes];
};
void autocorrelation_sums(const float* weighted, int window_len, LaneSums& sums);
// Places 0 to count - 1 of kLanes rows laid side by side: place i of row f at
// lanes[kLanes x i + f].
void rows_to_lanes(const float* const rows[kLanes], int count, float* lanes);
// autocorr[0..2] of lane f of those sums, as autocorrelate sets them.
void keep_autocorrelation(const AnalysisSetup& setup, const LaneSums& sums, int f, FrameAnalysis& fa);
// k1 and k2 from autocorr.
void reflection_pair(const AnalysisSetup& setup, FrameAnalysis& fa);
// The first amdf_span + lag_max samples of x through the ten-tap low-pass into lowpassed.
void lowpass_frame(const AnalysisSetup& setup, const float* x, FrameAnalysis& fa);
// The same into an array of its own, carrying the filter's state in `state`.
void lowpass_frame(const AnalysisSetup& setup, const float* x, LowpassState& state, float* lowpassed);
// amdf[1..60] and amdf_min from lowpassed.
void compute_amdf(const AnalysisSetup& setup, FrameAnalysis& fa);
// The same from a low-passed frame of its own (kFrameCapacity places, 0 beyond those written).
void compute_amdf(const AnalysisSetup& setup, const float* lowpassed, FrameAnalysis& fa);

// ---- Measures of a frame's AMDF, beside the tracker's own decisions ------------------------

// How periodic the frame is: the depth of the AMDF's lowest dip below its mean, 1 - dip / mean,
// over the candidates whose lag lies strictly between lag_min and lag_max (the lags a record
// can carry). A dip is a candidate no higher than its neighbours in the table on either side
// (a neighbour whose sum would read past what this frame wrote, lag above `reach`, or that is
// not in the table, counts as higher), so that an AMDF that only rises with the lag, as that of
// low-frequency noise does, has none at its shortest lag. Near 1 where the frame repeats itself
// at one of those lags, low where no lag matches it much better than the others; 0 with no dip
// below the mean, no such candidate or an AMDF of 0 (silence). The mean is summed in double.
// Which candidates count depends only on the run's sizes: periodicity_run finds them once.
struct PeriodicityRun {
  int first = 1;    // the first candidate in the range
  int last = 0;     // the last (below first when none is)
  int reached = 0;  // the last whose lag is at most `reach`
};
PeriodicityRun periodicity_run(const std::int16_t lag_table[kCandidates + 1], int lag_min, int lag_max,
                               int reach);
float amdf_periodicity(const float amdf[kCandidates + 1], const PeriodicityRun& run);

// The longest lag whose AMDF, summed over every d-th place as compute_amdf sums it, reads only
// places that lowpass_frame wrote this frame (those past amdf_span + lag_max hold 0).
int amdf_reach(const AnalysisSetup& setup);

// The lag, between whole lags, at which the AMDF of a low-passed frame is least near the lag of
// `candidate`: from that lag, the AMDF is taken at whole lags with every place of the span
// summed (in double), stepping towards lower values but no further than the neighbouring
// candidates' lags; then the minimum is placed between the lowest whole lag and its two
// neighbours by two lines of equal and opposite slope, the steeper side giving the slope. Near
// its minimum the AMDF of a periodic signal rises in proportion to the distance from the
// period, like a V, which these lines follow exactly (a parabola through the same three values
// is off by up to a tenth of a sample); and with every place summed, not every d-th, the sums
// do not ripple with the few phases of the wave that d-th places see. Every sum takes the same
// places: those of the span past the first nine (which still hold the low-pass's history from
// the previous frame's pass), less what the longest lag would read beyond the amdf_span +
// lag_max places lowpass_frame wrote; with no place left, the candidate's own lag.
double refined_lag(const AnalysisSetup& setup, const std::int16_t lag_table[kCandidates + 1],
                   const float* lowpassed, int candidate);

// Room for the places the AMDF's lags read, laid out once for kLanes frames a step apart.
struct AmdfRuns {
  float places[kLanes * kFrameCapacity];
  double by1[kLanes * kFrameCapacity + 16];
  double by2[2][kLanes * kFrameCapacity / 2 + 4];
  double by4[4][kLanes * kFrameCapacity / 4 + 4];
};
// compute_amdf of kLanes frames, frame f starting f x step samples after the first and
// low-passed into lowpassed[f] (each of kFrameCapacity places, 0 beyond those written):
// amdf[f][1..60] and amdf_min[f], exactly what compute_amdf gives each frame.
void compute_amdf_frames(const AnalysisSetup& setup, const float* const lowpassed[kLanes], int step,
                         AmdfRuns& runs, float (*amdf)[kCandidates + 1], float* amdf_min);

}  // namespace pitchtrack
