// The viewer's page: the list of analysed files, and for one file the envelope and synchrony
// panels, the pitch contour, the waveform and a time axis, all on one view [t0, t1] in seconds
// that the wheel, dragging and the keys move. Only what is in view is asked of the server, at
// the resolution it is drawn.
'use strict';

const TOKEN = new URLSearchParams(location.search).get('t') || '';
const LEFT = 74, RIGHT = 66, BIN = 5, CHANNELS = 40, NO_PANEL = -128;
const RATE = 16000, FRAME = 160, CHUNK = 32756, PER_CHUNK = Math.ceil(CHUNK / FRAME);
const MIN_SPAN_FRAMES = 4;

const $ = (id) => document.getElementById(id);
const S = {
  entries: [], n: -1, meta: null, dur: 0, frames: 0, t0: 0, t1: 1, width: 600,
  data: null, wave: null, sel: null, cursorT: null, play: null, pitchTop: 400,
  pending: { frames: null, wave: null }, busy: { frames: false, wave: false },
  log: [],   // every request the page made for data: {kind, url, range, status}
  readout: null,
};
window.viewer = S;  // for the browser tests and the curious

// ---- server -------------------------------------------------------------------------------

function url(path, params) {
  const q = new URLSearchParams(params || {});
  q.set('t', TOKEN);
  return path + '?' + q.toString();
}

async function getJson(path, params) {
  const r = await fetch(url(path, params));
  const body = await r.json().catch(() => ({ error: 'the answer is not JSON' }));
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
}

// ---- time and frames ------------------------------------------------------------------------

function frameStart(f) { return Math.floor(f / PER_CHUNK) * CHUNK + (f % PER_CHUNK) * FRAME; }
function frameOf(t) {
  const s = Math.max(0, Math.floor(t * RATE));
  const f = Math.floor(s / CHUNK) * PER_CHUNK + Math.floor((s % CHUNK) / FRAME);
  return Math.min(S.frames - 1, f);
}
function xOf(t) { return (t - S.t0) / (S.t1 - S.t0) * S.width; }
function tOf(x) { return S.t0 + x / S.width * (S.t1 - S.t0); }
function framesInView() {
  const fa = frameOf(S.t0), fb = Math.min(S.frames, frameOf(Math.max(S.t0, S.t1 - 1e-9)) + 1);
  return [fa, Math.max(fa + 1, fb)];
}
// The column of the server's answer that holds frame f, -1 when it holds none.
function columnOf(d, f) {
  if (!d || f < d.first || f >= d.first + d.count) return -1;
  const i = Math.ceil((f - d.first + 1) * d.columns / d.count) - 1;
  return Math.max(0, Math.min(d.columns - 1, i));
}
function columnFrames(d, i) {
  return [d.first + Math.floor(i * d.count / d.columns), d.first + Math.floor((i + 1) * d.count / d.columns)];
}

// ---- colours (the model picture's ramp and levels) ------------------------------------------

const STOPS = [[0, 0, 0], [30, 20, 110], [190, 40, 90], [245, 140, 40], [255, 245, 180]];
function rampColour(level) {
  const t = (Math.max(-80, Math.min(0, level)) + 80) / 80;
  const pos = t * 4, i = Math.min(3, Math.floor(pos)), u = pos - i;
  return STOPS[i].map((a, k) => Math.round(a + (STOPS[i + 1][k] - a) * u));
}
const LUT = [];
for (let v = -80; v <= 0; v++) LUT[v + 80] = rampColour(v);
const HATCH_DARK = [196, 196, 212], HATCH_LIGHT = [232, 232, 240], PENDING = [236, 236, 242];
const PITCH = 'rgb(0,225,255)';

// ---- layout ---------------------------------------------------------------------------------

function layout() {
  const stage = $('stage');
  const w = Math.max(300, $('viewer').clientWidth - 30);
  S.width = w - LEFT - RIGHT;
  for (const id of ['overview', 'wave', 'env', 'syn', 'axis']) $(id).width = w;
  $('env').height = $('syn').height = CHANNELS * BIN;
  const ov = $('overlay');
  ov.width = w;
  ov.height = stage.clientHeight;
}

// ---- drawing --------------------------------------------------------------------------------

function drawPanel(id, p) {
  const c = $(id), g = c.getContext('2d'), h = CHANNELS * BIN;
  g.clearRect(0, 0, c.width, c.height);
  if (!S.meta) return;
  const img = g.createImageData(S.width, h), px = img.data, d = S.data;
  for (let x = 0; x < S.width; x++) {
    const t = tOf(x + 0.5);
    const i = t < S.dur ? columnOf(d, frameOf(t)) : -2;
    for (let ch = 0; ch < CHANNELS; ch++) {
      const lev = i >= 0 ? d.levels[i * 80 + p * CHANNELS + ch] : 0;
      for (let y = ch * BIN; y < (ch + 1) * BIN; y++) {
        let col;
        if (i === -2) col = [255, 255, 255];
        else if (i < 0) col = PENDING;
        else if (lev === NO_PANEL) col = (x + y) % 6 < 2 ? HATCH_DARK : HATCH_LIGHT;
        else col = LUT[lev + 80];
        const o = (y * S.width + x) * 4;
        px[o] = col[0]; px[o + 1] = col[1]; px[o + 2] = col[2]; px[o + 3] = 255;
      }
    }
  }
  g.putImageData(img, LEFT, 0);
  // Channels up the left side by their characteristic frequency, f0 up the right.
  g.fillStyle = '#334'; g.font = '11px system-ui, sans-serif'; g.textBaseline = 'middle';
  g.textAlign = 'right';
  const cf = S.meta.cf_hz;
  for (let ch = 0; ch < CHANNELS; ch += 4) {
    const y = ch * BIN + BIN / 2;
    g.fillText(hz(cf[ch]), LEFT - 8, y);
    g.fillRect(LEFT - 5, y, 4, 1);
  }
  g.save(); g.translate(11, h / 2); g.rotate(-Math.PI / 2); g.textAlign = 'center';
  g.fillText('CF (Hz)', 0, 0); g.restore();
  g.textAlign = 'left';
  g.fillStyle = '#0a7d99';
  const step = niceStep(S.pitchTop, h, 28);
  for (let f = 0; f <= S.pitchTop + 1e-9; f += step) {
    const y = h - f / S.pitchTop * h;
    g.fillRect(LEFT + S.width + 1, Math.round(y), 4, 1);
    g.fillText(String(Math.round(f)), LEFT + S.width + 8, Math.min(h - 5, Math.max(5, y)));
  }
  g.save(); g.translate(c.width - 8, h / 2); g.rotate(Math.PI / 2); g.textAlign = 'center';
  g.fillText('f0 (Hz)', 0, 0); g.restore();
}

function drawWave() {
  const c = $('wave'), g = c.getContext('2d'), h = c.height, mid = h / 2;
  g.clearRect(0, 0, c.width, h);
  g.fillStyle = '#fff'; g.fillRect(LEFT, 0, S.width, h);
  g.strokeStyle = '#dde'; g.beginPath(); g.moveTo(LEFT, mid + 0.5); g.lineTo(LEFT + S.width, mid + 0.5); g.stroke();
  g.fillStyle = '#556'; g.font = '11px system-ui, sans-serif'; g.textAlign = 'right'; g.textBaseline = 'middle';
  g.fillText('wave', LEFT - 8, mid);
  const w = S.wave, a = S.meta && S.meta.audio;
  if (!w || !a) return;
  g.save(); g.beginPath(); g.rect(LEFT, 0, S.width, h); g.clip();
  g.strokeStyle = '#2a3a6a'; g.fillStyle = '#2a3a6a';
  const yOf = (v) => mid - v * (mid - 2);
  if (w.columns === w.count) {
    g.beginPath();
    for (let i = 0; i < w.columns; i++) {
      const x = LEFT + xOf((w.first + i) / a.rate);
      if (i === 0) g.moveTo(x, yOf(w.mm[2 * i])); else g.lineTo(x, yOf(w.mm[2 * i]));
    }
    g.stroke();
  } else {
    for (let i = 0; i < w.columns; i++) {
      const s0 = w.first + Math.floor(i * w.count / w.columns), s1 = w.first + Math.floor((i + 1) * w.count / w.columns);
      const x0 = LEFT + xOf(s0 / a.rate), x1 = LEFT + xOf(s1 / a.rate);
      const y0 = yOf(w.mm[2 * i + 1]), y1 = yOf(w.mm[2 * i]);
      g.fillRect(Math.floor(x0), y0, Math.max(1, Math.ceil(x1) - Math.floor(x0)), Math.max(1, y1 - y0));
    }
  }
  g.restore();
}

function niceStep(span, px, minPx) {
  if (span <= 0 || px <= 0) return 1;
  const raw = span * minPx / px, p = Math.pow(10, Math.floor(Math.log10(raw)));
  for (const m of [1, 2, 5, 10]) if (m * p >= raw) return m * p;
  return 10 * p;
}
function hz(v) { return v >= 1000 ? (v / 1000).toFixed(v >= 10000 ? 0 : 1) + 'k' : v.toFixed(0); }
function decimals(step) { return Math.max(0, Math.ceil(-Math.log10(step) - 1e-9)); }

function drawAxis() {
  const c = $('axis'), g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (!S.meta) return;
  const span = S.t1 - S.t0, step = niceStep(span, S.width, 90), dec = decimals(step);
  g.fillStyle = '#334'; g.strokeStyle = '#334'; g.font = '11px system-ui, sans-serif';
  g.textAlign = 'center'; g.textBaseline = 'top';
  g.fillRect(LEFT, 0, S.width, 1);
  const ticks = [];
  for (let t = Math.ceil(S.t0 / step) * step; t <= S.t1 + 1e-9; t += step) {
    const x = LEFT + Math.round(xOf(t));
    g.fillRect(x, 0, 1, 6);
    const label = t.toFixed(dec);
    g.fillText(label, x, 8);
    ticks.push(label);
  }
  g.textAlign = 'right';
  g.fillText('time (s)', LEFT - 14, 20);
  S.axisLabels = ticks;
}

function drawOverview() {
  const c = $('overview'), g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (!S.meta) return;
  g.fillStyle = '#e2e2ea'; g.fillRect(LEFT, 2, S.width, c.height - 4);
  const x0 = S.t0 / S.dur * S.width, x1 = S.t1 / S.dur * S.width;
  g.fillStyle = '#6b7bb8'; g.fillRect(LEFT + x0, 2, Math.max(3, x1 - x0), c.height - 4);
  if (S.sel) {
    g.fillStyle = '#e8a33a';
    g.fillRect(LEFT + S.sel[0] / S.dur * S.width, 0, Math.max(2, (S.sel[1] - S.sel[0]) / S.dur * S.width), 2);
  }
}

// The pitch contour over both panels, the selection, the cursor and the play head.
function drawOverlay() {
  const c = $('overlay'), g = c.getContext('2d');
  g.clearRect(0, 0, c.width, c.height);
  if (!S.meta) return;
  const top = $('wave').offsetTop, bottom = $('syn').offsetTop + $('syn').height;
  g.save(); g.beginPath(); g.rect(LEFT, 0, S.width, c.height); g.clip();
  if (S.sel) {
    const x0 = LEFT + xOf(S.sel[0]), x1 = LEFT + xOf(S.sel[1]);
    g.fillStyle = 'rgba(120, 170, 255, 0.22)'; g.fillRect(x0, top, x1 - x0, bottom - top);
    g.fillStyle = 'rgba(90, 140, 255, 0.9)'; g.fillRect(x0, top, 1, bottom - top); g.fillRect(x1, top, 1, bottom - top);
  }
  const p = S.meta.pitch, step = pitchStep();
  const i0 = lowerBound(p.t, S.t0 - step), i1 = lowerBound(p.t, S.t1 + step);
  const pxPerPoint = S.width / Math.max(1, (S.t1 - S.t0) / step);
  for (const id of ['env', 'syn']) {
    const y0 = $(id).offsetTop, h = CHANNELS * BIN, yOf = (f) => y0 + h - f / S.pitchTop * h;
    if (pxPerPoint < 0.5) {
      // More points than pixels: each pixel column shows the range of its voiced f0 values.
      g.fillStyle = PITCH;
      let col = -1, lo = 0, hi = 0;
      const flush = () => { if (col >= 0) g.fillRect(LEFT + col, yOf(hi) - 1, 1, Math.max(2, yOf(lo) - yOf(hi) + 1)); };
      for (let i = i0; i < i1; i++) {
        const f = Math.min(p.f0[i], S.pitchTop);
        if (!(f > 0)) continue;
        const x = Math.floor(xOf(p.t[i]));
        if (x !== col) { flush(); col = x; lo = hi = f; } else { lo = Math.min(lo, f); hi = Math.max(hi, f); }
      }
      flush();
      continue;
    }
    for (const [width, colour] of [[4, 'rgba(0,0,0,0.75)'], [2, PITCH]]) {
      g.lineWidth = width; g.strokeStyle = colour; g.fillStyle = colour; g.lineJoin = 'round';
      g.beginPath();
      let open = false;
      for (let i = i0; i < i1; i++) {
        const f = p.f0[i];
        if (!(f > 0)) { open = false; continue; }
        const x = LEFT + xOf(p.t[i]), y = yOf(Math.min(f, S.pitchTop));
        if (open && p.t[i] - p.t[i - 1] < 1.5 * step) g.lineTo(x, y); else g.moveTo(x, y);
        open = true;
      }
      g.stroke();
      if (pxPerPoint > 12)
        for (let i = i0; i < i1; i++)
          if (p.f0[i] > 0) { g.beginPath(); g.arc(LEFT + xOf(p.t[i]), yOf(Math.min(p.f0[i], S.pitchTop)), width, 0, 7); g.fill(); }
    }
  }
  for (const [t, colour] of [[S.cursorT, 'rgba(255,255,255,0.85)'], [S.play && S.play.head, '#ffd400']]) {
    if (t == null) continue;
    const x = Math.round(LEFT + xOf(t)) + 0.5;
    g.lineWidth = 1; g.strokeStyle = colour; g.beginPath(); g.moveTo(x, top); g.lineTo(x, bottom); g.stroke();
  }
  g.restore();
}

function pitchStep() {
  const t = S.meta.pitch.t;
  return t.length > 1 ? (t[t.length - 1] - t[0]) / (t.length - 1) : 0.01;
}
function lowerBound(a, v) {
  let lo = 0, hi = a.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (a[m] < v) lo = m + 1; else hi = m; }
  return lo;
}

function drawAll() {
  drawOverview(); drawWave(); drawPanel('env', 0); drawPanel('syn', 1); drawAxis(); drawOverlay();
  S.drawn = S.data && `${S.data.key}@${S.t0}:${S.t1}`;  // what the canvases show now
  const span = S.t1 - S.t0;
  $('viewspan').textContent = S.meta ?
    `${S.t0.toFixed(3)} – ${S.t1.toFixed(3)} s (${span.toFixed(3)} s, ${framesInView()[1] - framesInView()[0]} frames)` +
    (S.sel ? `   selection ${S.sel[0].toFixed(3)} – ${S.sel[1].toFixed(3)} s (${(S.sel[1] - S.sel[0]).toFixed(3)} s)` : '') : '';
}

let drawQueued = false;
function redraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => { drawQueued = false; drawAll(); fetchView(); });
}

// ---- data for the view ------------------------------------------------------------------------

// Asks for what the view shows, one request of each kind at a time; when the view moved while a
// request was out, the next one asks for the new view.
function fetchView() {
  if (!S.meta) return;
  const n = S.n;
  if (S.frames > 0) {
    const [fa, fb] = framesInView(), cols = Math.min(S.width, fb - fa);
    const key = `${n}:${fa}:${fb}:${cols}`;
    if ((!S.data || S.data.key !== key) && !S.busy.frames) {
      S.busy.frames = true;
      const u = url(`/api/frames/${n}`, { f0: fa, f1: fb, cols });
      fetch(u).then(async (r) => {
        S.log.push({ kind: 'frames', url: u, status: r.status, f0: fa, f1: fb, cols });
        if (!r.ok) throw new Error((await r.json()).error);
        const buf = await r.arrayBuffer(), c = +r.headers.get('X-Columns');
        if (n === S.n)
          S.data = { key, first: fa, count: fb - fa, columns: c,
                     levels: new Int8Array(buf, 0, c * 80), values: new Float32Array(buf, c * 80, c * 80) };
      }).catch((e) => problem('frames: ' + e.message)).finally(() => { S.busy.frames = false; redraw(); });
    }
  }
  const a = S.meta.audio;
  if (a.samples > 0) {
    const s0 = Math.max(0, Math.min(a.samples - 1, Math.floor(S.t0 * a.rate)));
    const s1 = Math.max(s0 + 1, Math.min(a.samples, Math.ceil(S.t1 * a.rate)));
    const cols = Math.min(S.width, s1 - s0), key = `${n}:${s0}:${s1}:${cols}`;
    if ((!S.wave || S.wave.key !== key) && !S.busy.wave) {
      S.busy.wave = true;
      const u = url(`/api/wave/${n}`, { s0, s1, cols });
      fetch(u).then(async (r) => {
        S.log.push({ kind: 'wave', url: u, status: r.status });
        if (!r.ok) throw new Error((await r.json()).error);
        const buf = await r.arrayBuffer(), c = +r.headers.get('X-Columns');
        if (n === S.n) S.wave = { key, first: s0, count: s1 - s0, columns: c, mm: new Float32Array(buf) };
      }).catch((e) => problem('waveform: ' + e.message)).finally(() => { S.busy.wave = false; redraw(); });
    }
  }
}

// ---- the view -------------------------------------------------------------------------------

function minSpan() { return Math.min(S.dur, MIN_SPAN_FRAMES * FRAME / RATE); }
function setView(t0, t1) {
  let span = Math.max(minSpan(), Math.min(S.dur, t1 - t0));
  t0 = Math.max(0, Math.min(S.dur - span, t0));
  S.t0 = t0; S.t1 = t0 + span;
  redraw();
}
function zoom(factor, at) {
  if (at == null) at = (S.t0 + S.t1) / 2;
  const span = Math.max(minSpan(), Math.min(S.dur, (S.t1 - S.t0) * factor));
  const u = (at - S.t0) / (S.t1 - S.t0);
  setView(at - u * span, at - u * span + span);
}
function scroll(dt) { setView(S.t0 + dt, S.t1 + dt); }

// ---- a file -----------------------------------------------------------------------------------

function problem(text) {
  const d = document.createElement('div');
  d.textContent = text;
  $('problems').appendChild(d);
}

function pitchAxisTop(meta) {
  const v = meta.pitch.f0.filter((f) => f > 0).sort((a, b) => a - b);
  const settings = meta.facts && meta.facts.settings;
  if (!v.length) return (settings && settings.f0_max_hz) || 400;
  const median = v.length % 2 ? v[(v.length - 1) / 2] : (v[v.length / 2 - 1] + v[v.length / 2]) / 2;
  return Math.max(50, Math.ceil(Math.min(2.5 * median, v[v.length - 1]) / 50) * 50);
}

async function openEntry(n) {
  stopPlay();
  S.n = n; S.meta = null; S.data = null; S.wave = null; S.sel = null; S.cursorT = null;
  $('problems').textContent = '';
  for (const id of ['env-problem', 'syn-problem']) $(id).style.display = 'none';
  document.querySelectorAll('#files tbody tr').forEach((tr) => tr.classList.toggle('current', +tr.dataset.n === n));
  const e = S.entries[n];
  $('name').textContent = e.path;
  $('summary').textContent = '';
  if (location.hash !== '#' + n) history.replaceState(null, '', location.pathname + location.search + '#' + n);
  if (!e.viewable) {
    problem(e.status === 'failed' ? `the analysis failed: ${e.error || e.note}` : e.note);
    drawAll();
    return;
  }
  let meta;
  try { meta = await getJson(`/api/entry/${n}`); } catch (err) { problem(err.message); return; }
  if (S.n !== n) return;
  S.meta = meta;
  S.frames = meta.frames;
  S.dur = meta.model.samples / RATE;
  S.pitchTop = pitchAxisTop(meta);
  const voiced = meta.pitch.f0.filter((f) => f > 0).length;
  $('summary').textContent = `${S.dur.toFixed(3)} s · ${meta.frames} frames of 10 ms · ` +
    `voiced ${(100 * voiced / Math.max(1, meta.pitch.f0.length)).toFixed(1)} % · median f0 ${e.median_f0_hz} Hz` +
    (meta.audio.rate ? ` · recording ${meta.audio.rate}/s` : '');
  for (const [key, name] of [['env', 'envelope'], ['syn', 'synchrony']])
    if (meta[key].error) {
      problem(`${name} (${e.path.replace(/\.[^./]*$/, '')}.${key}.npy): ${meta[key].error}`);
      const box = $(key + '-problem');
      box.textContent = `The ${name} cannot be shown: ${meta[key].error}`;
      box.style.display = 'block';
      box.style.left = (LEFT + 20) + 'px';
      box.style.top = ($(key).offsetTop + 60) + 'px';
    }
  if (meta.pitch.error) problem('pitch table: ' + meta.pitch.error);
  if (meta.audio.error) problem('recording (no waveform, no sound): ' + meta.audio.error);
  layout();
  S.t0 = 0; S.t1 = S.dur;
  redraw();
}

// ---- the list of files ------------------------------------------------------------------------

function matches(e, terms) {
  for (const term of terms) {
    const m = /^(f0|dur|s)\s*(<=|>=|<|>|=)\s*([\d.]+)$/.exec(term);
    if (m) {
      const v = parseFloat(m[1] === 'f0' ? e.median_f0_hz : e.duration_s), w = parseFloat(m[3]);
      if (isNaN(v)) return false;
      const ok = { '<': v < w, '>': v > w, '<=': v <= w, '>=': v >= w, '=': v === w }[m[2]];
      if (!ok) return false;
    } else if (!(e.path + ' ' + e.status + ' ' + e.error).toLowerCase().includes(term)) return false;
  }
  return true;
}

function fillList() {
  const terms = $('filter').value.toLowerCase().split(/\s+/).filter(Boolean)
    .join(' ').replace(/\s*(<=|>=|<|>|=)\s*/g, '$1').split(' ').filter(Boolean);
  const body = $('files').tBodies[0];
  body.textContent = '';
  let shown = 0;
  for (const e of S.entries) {
    if (!matches(e, terms)) continue;
    shown++;
    const tr = document.createElement('tr');
    tr.dataset.n = e.n;
    if (e.status === 'failed' || !e.viewable) tr.classList.add('failed');
    if (e.n === S.n) tr.classList.add('current');
    tr.title = e.path + (e.error ? '\n' + e.error : e.note ? '\n' + e.note : '');
    const cells = [e.path.split('/').slice(-2).join('/'), e.duration_s, e.status,
                   e.status === 'failed' ? '' : e.median_f0_hz];
    cells.forEach((text, k) => {
      const td = document.createElement('td');
      td.textContent = text;
      if (k === 1 || k === 3) td.className = 'num';
      tr.appendChild(td);
    });
    tr.addEventListener('click', () => openEntry(e.n));
    body.appendChild(tr);
  }
  $('count').textContent = `${shown} of ${S.entries.length} files`;
}

// ---- cursor, selection, dragging --------------------------------------------------------------

function stageX(ev) { return ev.clientX - $('env').getBoundingClientRect().left - LEFT; }

function readout(ev, id) {
  if (!S.meta) return;
  const x = stageX(ev), t = tOf(x + 0.5);
  if (x < 0 || x >= S.width || t >= S.dur) { $('readout').textContent = ''; return; }
  S.cursorT = t;
  const f = frameOf(t);
  const parts = [`t ${t.toFixed(4)} s`, `frame ${f}`];
  const r = { t, frame: f };
  if (id === 'env' || id === 'syn') {
    const p = id === 'env' ? 0 : 1;
    const y = ev.clientY - $(id).getBoundingClientRect().top;
    const ch = Math.max(0, Math.min(CHANNELS - 1, Math.floor(y / BIN)));
    Object.assign(r, { panel: id, channel: ch, cf: S.meta.cf_hz[ch] });
    parts.push(`channel ${ch}  CF ${S.meta.cf_hz[ch].toFixed(0)} Hz`);
    const i = columnOf(S.data, f);
    if (i >= 0) {
      const lev = S.data.levels[i * 80 + p * CHANNELS + ch], v = S.data.values[i * 80 + p * CHANNELS + ch];
      const [a, b] = columnFrames(S.data, i);
      r.level = lev === NO_PANEL ? null : lev; r.value = v;
      parts.push(lev === NO_PANEL ? `${id === 'env' ? 'envelope' : 'synchrony'} not readable` :
        `${id === 'env' ? 'envelope' : 'synchrony'} level ${lev} (${v.toPrecision(5)})` +
        (b - a > 1 ? ` max of frames ${a}–${b - 1}` : ''));
    }
  }
  const p = S.meta.pitch, k = lowerBound(p.t, t);
  let best = -1;
  for (const j of [k - 1, k]) if (j >= 0 && j < p.t.length && (best < 0 || Math.abs(p.t[j] - t) < Math.abs(p.t[best] - t))) best = j;
  if (best >= 0 && Math.abs(p.t[best] - t) <= 0.6 * pitchStep()) {
    r.f0 = p.f0[best];
    parts.push(p.f0[best] > 0 ? `f0 ${p.f0[best].toFixed(1)} Hz` : 'unvoiced');
  }
  S.readout = r;
  $('readout').textContent = parts.join('   ');
  drawOverlay();
}

let drag = null;
function startDrag(ev, mode) {
  if (!S.meta || ev.button !== 0) return;
  ev.preventDefault();
  const x = stageX(ev);
  drag = { mode, x, t: tOf(x), t0: S.t0, t1: S.t1, moved: false };
  if (mode === 'overview') centreAt(x);
}
function centreAt(x) {
  const span = S.t1 - S.t0, t = x / S.width * S.dur;
  setView(t - span / 2, t + span / 2);
}
window.addEventListener('mousemove', (ev) => {
  if (!drag) return;
  const x = stageX(ev);
  if (Math.abs(x - drag.x) > 2) drag.moved = true;
  if (drag.mode === 'select' && drag.moved) {
    const t = Math.max(0, Math.min(S.dur, tOf(x)));
    S.sel = [Math.min(drag.t, t), Math.max(drag.t, t)];
    redraw();
  } else if (drag.mode === 'pan') {
    const dt = (x - drag.x) / S.width * (drag.t1 - drag.t0);
    setView(drag.t0 - dt, drag.t1 - dt);
  } else if (drag.mode === 'overview') centreAt(x);
});
window.addEventListener('mouseup', () => {
  if (drag && drag.mode === 'select' && !drag.moved) { S.sel = null; redraw(); }
  drag = null;
});

// ---- sound ------------------------------------------------------------------------------------

let audioContext = null;
function stopPlay() {
  if (S.play && S.play.source) { try { S.play.source.stop(); } catch (e) { /* already ended */ } }
  S.play = null;
  $('play').textContent = '▶ play';
}

// Fetches the bytes of the span from the server's WAV (a byte range) and plays them.
async function play() {
  if (S.play) { stopPlay(); drawOverlay(); return; }
  const a = S.meta && S.meta.audio;
  if (!a || !(a.samples > 0)) { problem('nothing to play: ' + ((a && a.error) || 'no recording')); return; }
  const [t0, t1] = S.sel && S.sel[1] > S.sel[0] ? S.sel : [S.t0, S.t1];
  const s0 = Math.max(0, Math.min(a.samples - 1, Math.round(t0 * a.rate)));
  const s1 = Math.max(s0 + 1, Math.min(a.samples, Math.round(t1 * a.rate)));
  const range = `bytes=${a.data_offset + 2 * s0}-${a.data_offset + 2 * s1 - 1}`;
  const u = url(`/api/audio/${S.n}.wav`);
  const token = {};
  S.play = token;
  $('play').textContent = '■ stop';
  try {
    const r = await fetch(u, { headers: { Range: range } });
    S.log.push({ kind: 'audio', url: u, range, status: r.status, t0, t1 });
    if (r.status !== 206) throw new Error('the server answered ' + r.status + ' to ' + range);
    const pcm = await r.arrayBuffer();
    if (S.play !== token) return;
    audioContext = audioContext || new AudioContext();
    const buffer = await audioContext.decodeAudioData(wavOf(pcm, a.rate));
    if (S.play !== token) return;
    const source = audioContext.createBufferSource();
    source.buffer = buffer;
    source.connect(audioContext.destination);
    const start = audioContext.currentTime;
    source.start();
    token.source = source;
    source.onended = () => { if (S.play === token) { stopPlay(); drawOverlay(); } };
    const tick = () => {
      if (S.play !== token) return;
      token.head = t0 + (audioContext.currentTime - start);
      drawOverlay();
      requestAnimationFrame(tick);
    };
    tick();
  } catch (e) {
    if (S.play === token) stopPlay();
    $('readout').textContent = 'cannot play: ' + e.message;
  }
}

// A WAV file around 16-bit mono samples.
function wavOf(pcm, rate) {
  const h = new DataView(new ArrayBuffer(44));
  const str = (o, s) => { for (let i = 0; i < 4; i++) h.setUint8(o + i, s.charCodeAt(i)); };
  str(0, 'RIFF'); h.setUint32(4, 36 + pcm.byteLength, true); str(8, 'WAVE');
  str(12, 'fmt '); h.setUint32(16, 16, true); h.setUint16(20, 1, true); h.setUint16(22, 1, true);
  h.setUint32(24, rate, true); h.setUint32(28, rate * 2, true); h.setUint16(32, 2, true); h.setUint16(34, 16, true);
  str(36, 'data'); h.setUint32(40, pcm.byteLength, true);
  const out = new Uint8Array(44 + pcm.byteLength);
  out.set(new Uint8Array(h.buffer), 0); out.set(new Uint8Array(pcm), 44);
  return out.buffer;
}

// ---- wiring -----------------------------------------------------------------------------------

function wire() {
  const stage = $('stage');
  stage.addEventListener('wheel', (ev) => {
    if (!S.meta) return;
    ev.preventDefault();
    const span = S.t1 - S.t0, unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? 400 : 1;
    if (ev.shiftKey || Math.abs(ev.deltaX) > Math.abs(ev.deltaY)) {
      scroll((ev.shiftKey ? ev.deltaY || ev.deltaX : ev.deltaX) * unit / S.width * span);
    } else {
      zoom(Math.exp(ev.deltaY * unit * 0.0018), tOf(stageX(ev)));
    }
  }, { passive: false });
  for (const id of ['env', 'syn', 'wave']) {
    $(id).addEventListener('mousedown', (ev) => startDrag(ev, 'select'));
    $(id).addEventListener('mousemove', (ev) => readout(ev, id));
  }
  $('axis').addEventListener('mousedown', (ev) => startDrag(ev, 'pan'));
  $('axis').style.cursor = 'grab';
  $('overview').addEventListener('mousedown', (ev) => startDrag(ev, 'overview'));
  $('overview').style.cursor = 'pointer';
  stage.addEventListener('mouseleave', () => { S.cursorT = null; drawOverlay(); });
  $('play').onclick = play;
  $('zoomin').onclick = () => zoom(0.5);
  $('zoomout').onclick = () => zoom(2);
  $('whole').onclick = () => setView(0, S.dur);
  $('zoomsel').onclick = zoomToSelection;
  $('filter').addEventListener('input', fillList);
  window.addEventListener('resize', () => { layout(); redraw(); });
  document.addEventListener('keydown', (ev) => {
    if (ev.target === $('filter') || !S.meta || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const span = S.t1 - S.t0, k = ev.key;
    if (k === ' ') play();
    else if (k === 'ArrowLeft') scroll(-(ev.shiftKey ? FRAME / RATE : span / 4));
    else if (k === 'ArrowRight') scroll(ev.shiftKey ? FRAME / RATE : span / 4);
    else if (k === '+' || k === '=') zoom(0.5);
    else if (k === '-' || k === '−' || k === '_') zoom(2);
    else if (k === '0' || k === 'Home') setView(0, S.dur);
    else if (k === 'z') zoomToSelection();
    else if (k === 'Escape') { S.sel = null; redraw(); }
    else return;
    ev.preventDefault();
  });
  const ramp = $('ramp'), g = ramp.getContext('2d');
  for (let x = 0; x < ramp.width; x++) {
    const c = LUT[Math.round(x / (ramp.width - 1) * 80)];
    g.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`; g.fillRect(x, 0, 1, ramp.height);
  }
}
function zoomToSelection() { if (S.sel && S.sel[1] > S.sel[0]) setView(S.sel[0], S.sel[1]); }

async function start() {
  wire();
  layout();
  drawAll();
  let idx;
  try { idx = await getJson('/api/index'); } catch (e) { problem('the index cannot be had: ' + e.message); return; }
  $('outdir').textContent = idx.outdir;
  S.entries = idx.entries;
  fillList();
  const wanted = parseInt(location.hash.slice(1), 10);
  const first = S.entries[wanted] ? wanted : S.entries.findIndex((e) => e.viewable);
  if (first >= 0) await openEntry(first);
  else if (S.entries.length) openEntry(0);
  else problem('the index lists no files');
}
start();
