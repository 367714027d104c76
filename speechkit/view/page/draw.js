// Drawing the page's canvases from a scene: what is in view, the server's answers in hand and
// the layout. Every function draws one canvas and keeps nothing. Sizes are CSS pixels; each
// canvas is backed by as many pixels as the screen has (sizeCanvas), so that lines, text and
// the panels' rows stay sharp on a high-density screen.
import {
  MISSING, PAST_END, channelTicks, cssPixelOf, hzLabel, levelColour, lowerBound, niceStep, pitchColumns, pitchStep,
  timeTicks, xOf,
} from './scale.js?t=@TOKEN@';

export const LEFT = 74, RIGHT = 66, BIN = 5;  // margins of the plots and pixels per channel
export const OVERVIEW_HEIGHT = 14, WAVE_HEIGHT = 70, AXIS_HEIGHT = 34, RAMP_WIDTH = 200, RAMP_HEIGHT = 12;
const HATCH_DARK = [196, 196, 212], HATCH_LIGHT = [232, 232, 240], PENDING = [236, 236, 242], WHITE = [255, 255, 255];
const PITCH = 'rgb(0,225,255)', PITCH_RANGE = 'rgb(0,120,150)';  // NAME.png's colours

// A scene, as the page builds it for one redraw:
//   view {t0, t1, width}, dur, meta (the entry's facts) or null, clock, panels (the index's, each
//   with its offset `at` in a column), perColumn, data (the frames in hand) or null, columns
//   (pixelColumns of the view), wave or null, sel, cursorT, head (the play head), pitchTop.

export function panelHeight(panel) { return panel.channels * BIN; }

// Makes c width x height CSS pixels, backed by ratio (the screen's device pixels a CSS pixel)
// times as many.
export function sizeCanvas(c, width, height, ratio) {
  c.width = Math.max(1, Math.round(width * ratio));
  c.height = Math.max(1, Math.round(height * ratio));
  c.style.width = width + 'px';
  c.style.height = height + 'px';
}

// A cleared canvas's context drawing in CSS pixels, with its size in them.
function begin(c) {
  const w = parseFloat(c.style.width) || c.width, h = parseFloat(c.style.height) || c.height;
  const g = c.getContext('2d');
  g.setTransform(1, 0, 0, 1, 0, 0);
  g.clearRect(0, 0, c.width, c.height);
  g.setTransform(c.width / w, 0, 0, c.height / h, 0, 0);
  return { g, w, h };
}

// One panel: a row of BIN pixels per channel (channel 0 at the top), the channels' CF up the
// left (the labels of NAME.png, from the server), the f0 axis up the right.
export function drawPanel(c, s, p) {
  const { g, w, h: cssHeight } = begin(c), panel = s.panels[p], h = panelHeight(panel), width = s.view.width;
  if (!s.meta) return;
  // The levels go straight into device pixels, each showing the CSS pixel its centre lies in.
  const x0 = Math.round(LEFT * c.width / w), x1 = Math.round((LEFT + width) * c.width / w);
  const xs = cssPixelOf(width, x1 - x0), ys = cssPixelOf(h, Math.min(c.height, Math.round(h * c.height / cssHeight)));
  const img = g.createImageData(Math.max(1, xs.length), Math.max(1, ys.length)), px = img.data, d = s.data;
  for (let X = 0; X < xs.length; X++) {
    const x = xs[X], i = s.columns[x];
    let ch = -1, colour = null;
    for (let Y = 0; Y < ys.length; Y++) {
      const y = ys[Y];
      if (i >= 0 && Math.floor(y / BIN) !== ch) {
        ch = Math.floor(y / BIN);
        colour = levelColour(panel, d.levels[i * s.perColumn + panel.at + ch]);
      }
      let col;
      if (i === PAST_END) col = WHITE;
      else if (i === MISSING) col = PENDING;
      else if (!colour) col = (x + y) % 6 < 2 ? HATCH_DARK : HATCH_LIGHT;
      else col = colour;
      const o = (Y * xs.length + X) * 4;
      px[o] = col[0]; px[o + 1] = col[1]; px[o + 2] = col[2]; px[o + 3] = 255;
    }
  }
  g.putImageData(img, x0, 0);
  g.fillStyle = '#334'; g.font = '11px system-ui, sans-serif'; g.textBaseline = 'middle';
  g.textAlign = 'right';
  for (const { ch, label } of channelTicks(s.meta.cf_labels)) {
    if (ch >= panel.channels) continue;
    const y = ch * BIN + BIN / 2;
    g.fillText(label, LEFT - 8, y);
    g.fillRect(LEFT - 5, y, 4, 1);
  }
  g.save(); g.translate(11, h / 2); g.rotate(-Math.PI / 2); g.textAlign = 'center';
  g.fillText('CF (Hz)', 0, 0); g.restore();
  g.textAlign = 'left';
  g.fillStyle = '#0a7d99';
  const step = niceStep(s.pitchTop, h, 28);
  for (let f = 0; f <= s.pitchTop + 1e-9; f += step) {
    const y = h - f / s.pitchTop * h;
    g.fillRect(LEFT + width + 1, Math.round(y), 4, 1);
    g.fillText(String(Math.round(f)), LEFT + width + 8, Math.min(h - 5, Math.max(5, y)));
  }
  g.save(); g.translate(w - 8, h / 2); g.rotate(Math.PI / 2); g.textAlign = 'center';
  g.fillText('f0 (Hz)', 0, 0); g.restore();
}

// The waveform: per column the lowest and highest sample, or the samples themselves.
export function drawWave(c, s) {
  const { g, h } = begin(c), mid = h / 2, width = s.view.width;
  g.fillStyle = '#fff'; g.fillRect(LEFT, 0, width, h);
  g.strokeStyle = '#dde'; g.beginPath(); g.moveTo(LEFT, mid + 0.5); g.lineTo(LEFT + width, mid + 0.5); g.stroke();
  g.fillStyle = '#556'; g.font = '11px system-ui, sans-serif'; g.textAlign = 'right'; g.textBaseline = 'middle';
  g.fillText('wave', LEFT - 8, mid);
  const w = s.wave, a = s.meta && s.meta.audio;
  if (!w || !a) return;
  g.save(); g.beginPath(); g.rect(LEFT, 0, width, h); g.clip();
  g.strokeStyle = '#2a3a6a'; g.fillStyle = '#2a3a6a';
  const yOf = (v) => mid - v * (mid - 2);
  if (w.columns === w.count) {
    g.beginPath();
    for (let i = 0; i < w.columns; i++) {
      const x = LEFT + xOf(s.view, (w.first + i) / a.rate);
      if (i === 0) g.moveTo(x, yOf(w.mm[2 * i])); else g.lineTo(x, yOf(w.mm[2 * i]));
    }
    g.stroke();
  } else {
    for (let i = 0; i < w.columns; i++) {
      const s0 = w.first + Math.floor(i * w.count / w.columns), s1 = w.first + Math.floor((i + 1) * w.count / w.columns);
      const x0 = LEFT + xOf(s.view, s0 / a.rate), x1 = LEFT + xOf(s.view, s1 / a.rate);
      const y0 = yOf(w.mm[2 * i + 1]), y1 = yOf(w.mm[2 * i]);
      g.fillRect(Math.floor(x0), y0, Math.max(1, Math.ceil(x1) - Math.floor(x0)), Math.max(1, y1 - y0));
    }
  }
  g.restore();
}

// The time axis in seconds; returns the labels drawn.
export function drawAxis(c, s) {
  const { g } = begin(c);
  if (!s.meta) return [];
  g.fillStyle = '#334'; g.strokeStyle = '#334'; g.font = '11px system-ui, sans-serif';
  g.textAlign = 'center'; g.textBaseline = 'top';
  g.fillRect(LEFT, 0, s.view.width, 1);
  const ticks = timeTicks(s.view, 90);
  for (const tick of ticks) {
    g.fillRect(LEFT + tick.x, 0, 1, 6);
    g.fillText(tick.label, LEFT + tick.x, 8);
  }
  g.textAlign = 'right';
  g.fillText('time (s)', LEFT - 14, 20);
  return ticks.map((tick) => tick.label);
}

// The whole file as a bar, with the view and the selection on it.
export function drawOverview(c, s) {
  const { g, h } = begin(c), width = s.view.width;
  if (!s.meta) return;
  g.fillStyle = '#e2e2ea'; g.fillRect(LEFT, 2, width, h - 4);
  const x0 = s.view.t0 / s.dur * width, x1 = s.view.t1 / s.dur * width;
  g.fillStyle = '#6b7bb8'; g.fillRect(LEFT + x0, 2, Math.max(3, x1 - x0), h - 4);
  if (s.sel) {
    g.fillStyle = '#e8a33a';
    g.fillRect(LEFT + s.sel[0] / s.dur * width, 0, Math.max(2, (s.sel[1] - s.sel[0]) / s.dur * width), 2);
  }
}

// Over the waveform and the panels: the selection, the pitch contour over every panel, the
// cursor and the play head. top and bottom bound the selection; panelTops are the panels'
// canvases' tops in the overlay.
export function drawOverlay(c, s, top, bottom, panelTops) {
  const { g, h: height } = begin(c), v = s.view, width = v.width;
  if (!s.meta) return;
  g.save(); g.beginPath(); g.rect(LEFT, 0, width, height); g.clip();
  if (s.sel) {
    const x0 = LEFT + xOf(v, s.sel[0]), x1 = LEFT + xOf(v, s.sel[1]);
    g.fillStyle = 'rgba(120, 170, 255, 0.22)'; g.fillRect(x0, top, x1 - x0, bottom - top);
    g.fillStyle = 'rgba(90, 140, 255, 0.9)'; g.fillRect(x0, top, 1, bottom - top); g.fillRect(x1, top, 1, bottom - top);
  }
  const p = s.meta.pitch, step = pitchStep(p);
  const i0 = lowerBound(p.t, v.t0 - step), i1 = lowerBound(p.t, v.t1 + step);
  const pxPerPoint = width / Math.max(1, (v.t1 - v.t0) / step);
  s.panels.forEach((panel, k) => {
    const y0 = panelTops[k], h = panelHeight(panel), yOf = (f) => y0 + h - f / s.pitchTop * h;
    // Each value at its own height: what lies above the axis is cut by the panel's edge, never
    // drawn along it.
    g.save(); g.beginPath(); g.rect(LEFT, y0, width, h); g.clip();
    if (pxPerPoint < 0.5) {
      // More points than pixels: each pixel column shows the range of its voiced f0 values, and
      // over it their middle half, so that the contour's course stays readable.
      for (const c of pitchColumns(v, p, i0, i1)) {
        g.fillStyle = PITCH_RANGE; g.fillRect(LEFT + c.x, yOf(c.hi), 1, Math.max(1, yOf(c.lo) - yOf(c.hi)));
        const top = yOf(c.q3), bottom = yOf(c.q1), mid = (top + bottom) / 2;
        g.fillStyle = PITCH; g.fillRect(LEFT + c.x, Math.min(top, mid - 1), 1, Math.max(2, bottom - top));
      }
      g.restore();
      return;
    }
    for (const [lineWidth, colour] of [[4, 'rgba(0,0,0,0.75)'], [2, PITCH]]) {
      g.lineWidth = lineWidth; g.strokeStyle = colour; g.fillStyle = colour; g.lineJoin = 'round';
      g.beginPath();
      let open = false;
      for (let i = i0; i < i1; i++) {
        const f = p.f0[i];
        if (!(f > 0)) { open = false; continue; }
        const x = LEFT + xOf(v, p.t[i]), y = yOf(f);
        if (open && p.t[i] - p.t[i - 1] < 1.5 * step) g.lineTo(x, y); else g.moveTo(x, y);
        open = true;
      }
      g.stroke();
      if (pxPerPoint > 12)
        for (let i = i0; i < i1; i++)
          if (p.f0[i] > 0) {
            g.beginPath(); g.arc(LEFT + xOf(v, p.t[i]), yOf(p.f0[i]), lineWidth, 0, 7); g.fill();
          }
    }
    g.restore();
  });
  for (const [t, colour] of [[s.cursorT, 'rgba(255,255,255,0.85)'], [s.head, '#ffd400']]) {
    if (t == null) continue;
    const x = Math.round(LEFT + xOf(v, t)) + 0.5;
    g.lineWidth = 1; g.strokeStyle = colour; g.beginPath(); g.moveTo(x, top); g.lineTo(x, bottom); g.stroke();
  }
  g.restore();
}

// The legend's ramp: a panel's colours from its lowest level to its highest.
export function drawRamp(c, panel) {
  const { g, w, h } = begin(c), [lo, hi] = panel.levels;
  for (let x = 0; x < w; x++) {
    const col = levelColour(panel, lo + Math.round(x / (w - 1) * (hi - lo)));
    g.fillStyle = `rgb(${col[0]},${col[1]},${col[2]})`; g.fillRect(x, 0, 1, h);
  }
}
