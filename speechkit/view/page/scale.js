// The page's arithmetic, apart from the page: where frames lie in time, which frame and which
// column of the server's answer each pixel column shows, the samples of a span, the time axis's
// ticks and the colours of levels. Nothing here touches the document, so Node's test runner
// checks it as it stands.

// ---- frames in time -------------------------------------------------------------------------

// The model's frames as the server places them: runs of frames frameSamples apart, each run
// starting where the server says (the first frame of every chunk of the model's input).
// model is the entry's "model" field; frames the frames the arrays hold.
export function frameClock(model, frames) {
  return {
    rate: model.rate,
    frameSamples: model.frame_samples,
    samples: model.samples,
    frames,
    runFrame: model.frame_runs.frame,
    runSample: model.frame_runs.sample,
  };
}

// The last index i with a[i] <= v, -1 when there is none (a ascending).
function lastAtOrBelow(a, v) {
  let lo = 0, hi = a.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] <= v) lo = m + 1; else hi = m; }
  return lo - 1;
}

// The first sample of frame f.
export function frameStart(clock, f) {
  const r = Math.max(0, lastAtOrBelow(clock.runFrame, f));
  return clock.runSample[r] + (f - clock.runFrame[r]) * clock.frameSamples;
}

// The start of frame f in seconds.
export function frameTime(clock, f) { return frameStart(clock, f) / clock.rate; }

// The frame that holds time t (seconds): the last frame that starts at or before its sample,
// within 0 .. frames - 1 (-1 when there are no frames).
export function frameAt(clock, t) {
  if (clock.frames <= 0 || !clock.runFrame.length) return -1;
  const s = Math.max(0, Math.floor(t * clock.rate));
  const r = Math.max(0, lastAtOrBelow(clock.runSample, s));
  let f = clock.runFrame[r] + Math.floor((s - clock.runSample[r]) / clock.frameSamples);
  if (r + 1 < clock.runFrame.length) f = Math.min(f, clock.runFrame[r + 1] - 1);
  return Math.min(clock.frames - 1, f);
}

// A frame's length in seconds (the last of each chunk is shorter).
export function frameSeconds(clock) { return clock.frameSamples / clock.rate; }

// ---- the view: [t0, t1] seconds over width pixel columns ------------------------------------

export function xOf(view, t) { return (t - view.t0) / (view.t1 - view.t0) * view.width; }
export function tOf(view, x) { return view.t0 + x / view.width * (view.t1 - view.t0); }

// The frame pixel column x shows: the one its centre falls in.
export function frameOfPixel(clock, view, x) { return frameAt(clock, tOf(view, x + 0.5)); }

// The frames in view, [first, end): what the page asks the server for.
export function framesInView(clock, view) {
  const fa = frameAt(clock, view.t0);
  const fb = Math.min(clock.frames, frameAt(clock, Math.max(view.t0, view.t1 - 1e-9)) + 1);
  return [fa, Math.max(fa + 1, fb)];
}

// The frames request for the view: f0..f1 in at most one column per pixel.
export function framesRequest(clock, view) {
  const [f0, f1] = framesInView(clock, view);
  return { f0, f1, cols: Math.min(view.width, f1 - f0) };
}

// The view after asking for [t0, t1]: at least minSpan and at most the whole duration wide,
// inside 0..dur.
export function clampView(t0, t1, dur, minSpan) {
  const span = Math.max(Math.min(dur, minSpan), Math.min(dur, t1 - t0));
  const a = Math.max(0, Math.min(dur - span, t0));
  return [a, a + span];
}

// The view zoomed by factor around time at, which stays under the same pixel.
export function zoomView(view, factor, at, dur, minSpan) {
  const span = Math.max(Math.min(dur, minSpan), Math.min(dur, (view.t1 - view.t0) * factor));
  const u = (at - view.t0) / (view.t1 - view.t0);
  return clampView(at - u * span, at - u * span + span, dur, minSpan);
}

// ---- the server's columns -------------------------------------------------------------------

// The server's answer d for frames d.first .. d.first + d.count - 1 in d.columns columns:
// column i holds frames first + floor(i count / columns) up to the next column's first.
export function columnFrames(d, i) {
  return [d.first + Math.floor(i * d.count / d.columns), d.first + Math.floor((i + 1) * d.count / d.columns)];
}

// The column of d that holds frame f, -1 when d does not hold it.
export function columnOf(d, f) {
  if (!d || f < d.first || f >= d.first + d.count) return -1;
  const i = Math.ceil((f - d.first + 1) * d.columns / d.count) - 1;
  return Math.max(0, Math.min(d.columns - 1, i));
}

export const PAST_END = -2;  // a pixel column after the recording's end
export const MISSING = -1;   // a pixel column whose frame the answer in hand does not hold

// For every pixel column of the view, the column of d it shows, or PAST_END, or MISSING.
export function pixelColumns(clock, view, d, dur) {
  const out = new Int32Array(Math.max(0, view.width));
  for (let x = 0; x < out.length; x++) {
    const t = tOf(view, x + 0.5);
    out[x] = t < dur ? columnOf(d, frameAt(clock, t)) : PAST_END;
  }
  return out;
}

// Where each panel's values start in one column of the server's answer: the panels one after
// the other, each with its channels.
export function panelOffsets(panels) {
  const at = [];
  let n = 0;
  for (const p of panels) { at.push(n); n += p.channels; }
  return { at, perColumn: n };
}

// ---- samples of the recording -----------------------------------------------------------------

// The samples [s0, s1) of the recording (rate samples a second, samples long) that a span
// [t0, t1] plays: its ends rounded to the nearest sample, at least one sample.
export function playSamples(t0, t1, rate, samples) {
  const s0 = Math.max(0, Math.min(samples - 1, Math.round(t0 * rate)));
  const s1 = Math.max(s0 + 1, Math.min(samples, Math.round(t1 * rate)));
  return [s0, s1];
}

// The HTTP byte range of samples [s0, s1) of 16-bit mono data that start at dataOffset.
export function byteRange(dataOffset, s0, s1) {
  return `bytes=${dataOffset + 2 * s0}-${dataOffset + 2 * s1 - 1}`;
}

// The waveform request for the view: every sample the view touches, at most one column a pixel.
export function waveRequest(view, rate, samples) {
  const s0 = Math.max(0, Math.min(samples - 1, Math.floor(view.t0 * rate)));
  const s1 = Math.max(s0 + 1, Math.min(samples, Math.ceil(view.t1 * rate)));
  return { s0, s1, cols: Math.min(view.width, s1 - s0) };
}

// ---- axes and labels ------------------------------------------------------------------------

// A step of 1, 2 or 5 times a power of ten that puts ticks at least minPx apart.
export function niceStep(span, px, minPx) {
  if (span <= 0 || px <= 0) return 1;
  const raw = span * minPx / px, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}

// The decimals a label of that step needs.
export function decimals(step) { return Math.max(0, Math.ceil(-Math.log10(step) - 1e-9)); }

// The time axis's ticks for the view, at least minPx apart: {t, x (pixel column), label}.
export function timeTicks(view, minPx) {
  const step = niceStep(view.t1 - view.t0, view.width, minPx), dec = decimals(step), ticks = [];
  for (let t = Math.ceil(view.t0 / step) * step; t <= view.t1 + 1e-9; t += step)
    ticks.push({ t, x: Math.round(xOf(view, t)), label: t.toFixed(dec) });
  return ticks;
}

// A frequency as a short label: 950, 1.2k, 12k.
export function hzLabel(v) { return v >= 1000 ? (v / 1000).toFixed(v >= 10000 ? 0 : 1) + 'k' : v.toFixed(0); }

// The channel axis's labels as the server hands them (NAME.png's, "" where a channel carries
// none): [{ch, label}] of the labelled channels.
export function channelTicks(labels) {
  const ticks = [];
  (labels || []).forEach((label, ch) => { if (label) ticks.push({ ch, label }); });
  return ticks;
}

// Where more pitch points than pixels share the view: per pixel column x of the view the voiced
// f0 values' count n, lowest, middle half (quartiles of the sorted values v: v[floor((n-1)/4)]
// and v[ceil(3(n-1)/4)]) and highest, as NAME.png draws them; points i0 .. i1 - 1 of the pitch
// table {t, f0}. Columns without a voiced value are left out.
export function pitchColumns(view, pitch, i0, i1) {
  const out = [];
  let col = null, v = [];
  const flush = () => {
    if (col === null || !v.length) return;
    v.sort((a, b) => a - b);
    const n = v.length;
    out.push({ x: col, n, lo: v[0], q1: v[Math.floor((n - 1) / 4)], q3: v[Math.ceil(3 * (n - 1) / 4)], hi: v[n - 1] });
    v = [];
  };
  for (let i = i0; i < i1; i++) {
    const f = pitch.f0[i];
    if (!(f > 0)) continue;
    const x = Math.floor(xOf(view, pitch.t[i]));
    if (x < 0 || x >= view.width) continue;
    if (x !== col) { flush(); col = x; }
    v.push(f);
  }
  flush();
  return out;
}

// The seconds between the pitch table's points ({t: [...]}).
export function pitchStep(pitch) {
  const t = pitch.t;
  return t.length > 1 ? (t[t.length - 1] - t[0]) / (t.length - 1) : 0.01;
}

// The first index i with a[i] >= v (a ascending).
export function lowerBound(a, v) {
  let lo = 0, hi = a.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] < v) lo = m + 1; else hi = m; }
  return lo;
}

// The index of the time in t (ascending) nearest to v, -1 when none lies within within.
export function nearestPoint(t, v, within) {
  const k = lowerBound(t, v);
  let best = -1;
  for (const j of [k - 1, k]) if (j >= 0 && j < t.length && (best < 0 || Math.abs(t[j] - v) < Math.abs(t[best] - v))) best = j;
  return best >= 0 && Math.abs(t[best] - v) <= within ? best : -1;
}

// ---- levels ---------------------------------------------------------------------------------

export const NO_PANEL = -128;  // the level the server sends where a panel cannot be read

// The colour of a level of a panel: its colours run from its lowest level to its highest; a
// level outside takes the nearest end; null for NO_PANEL.
export function levelColour(panel, level) {
  if (level === NO_PANEL) return null;
  const [lo, hi] = panel.levels;
  return panel.colours[Math.max(lo, Math.min(hi, level)) - lo];
}

// ---- the list of files ------------------------------------------------------------------------

// The folder every path lies in, up to and with its last '/': what the list leaves off, so that
// each row shows the part that tells the files apart.
export function sharedFolder(paths) {
  if (!paths.length) return '';
  let common = paths[0].slice(0, paths[0].lastIndexOf('/') + 1);
  for (const p of paths) {
    while (common && !p.startsWith(common)) {
      const cut = common.length > 1 ? common.lastIndexOf('/', common.length - 2) : -1;
      common = cut < 0 ? '' : common.slice(0, cut + 1);
    }
  }
  return common;
}

// ---- device pixels ----------------------------------------------------------------------------

// For each of deviceCount device pixels along a canvas of cssCount CSS pixels, the CSS pixel
// its centre lies in: how a picture drawn column by column in CSS pixels fills a canvas backed
// by as many pixels as the screen has.
export function cssPixelOf(cssCount, deviceCount) {
  const out = new Int32Array(Math.max(0, deviceCount));
  for (let d = 0; d < out.length; d++) out[d] = Math.min(cssCount - 1, Math.floor((d + 0.5) * cssCount / deviceCount));
  return out;
}
