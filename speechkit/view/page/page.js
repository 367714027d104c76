// The viewer's page: the list of analysed files, and for one file the panels the server lists
// (envelope and synchrony), the pitch contour, the waveform and a time axis, all on one view
// [t0, t1] in seconds that the wheel, dragging and the keys move. Only what is in view is asked
// of the server, at the resolution it is drawn. This module holds the page's state and its
// events; the arithmetic is in scale.js, the drawing in draw.js.
import * as scale from './scale.js?t=@TOKEN@';
import {
  AXIS_HEIGHT, BIN, LEFT, OVERVIEW_HEIGHT, RAMP_HEIGHT, RAMP_WIDTH, RIGHT, WAVE_HEIGHT,
  drawAxis, drawOverlay, drawOverview, drawPanel, drawRamp, drawWave, panelHeight, sizeCanvas,
} from './draw.js?t=@TOKEN@';
import { getFrames, getJson, getWave, url } from './api.js?t=@TOKEN@';
import { Playing, play as playSpan } from './sound.js?t=@TOKEN@';
import * as tiers from './tiers.js?t=@TOKEN@';

const MIN_SPAN_FRAMES = 4;
const LIST_MIN = 180, VIEWER_MIN = 420;  // CSS pixels the list and the file keep at least

const $ = (id) => document.getElementById(id);
const S = {
  entries: [], panels: [], perColumn: 0, n: -1, meta: null, clock: null, dur: 0, frames: 0,
  t0: 0, t1: 1, width: 600, ratio: 1, data: null, wave: null, sel: null, cursorT: null, play: null, pitchTop: 400,
  busy: { frames: false, wave: false },
  log: [],   // every request the page made for data: {kind, url, range, status}
  readout: null,
};

function view() { return { t0: S.t0, t1: S.t1, width: S.width }; }
function frameAt(t) { return S.clock ? scale.frameAt(S.clock, t) : -1; }

// ---- the panels ---------------------------------------------------------------------------------

// A label, a canvas and a box for its problem for each panel the server lists.
function buildPanels(panels) {
  const { at, perColumn } = scale.panelOffsets(panels);
  S.panels = panels.map((p, k) => ({ ...p, at: at[k] }));
  S.perColumn = perColumn;
  const box = $('panels');
  box.textContent = '';
  for (const p of S.panels) {
    const label = document.createElement('div');
    label.className = 'panel-label';
    label.textContent = p.label;
    const canvas = document.createElement('canvas');
    canvas.id = p.key;
    const problem = document.createElement('div');
    problem.id = p.key + '-problem';
    problem.className = 'panel-problem';
    box.append(label, canvas, problem);
    canvas.addEventListener('mousedown', (ev) => startDrag(ev, 'select'));
    canvas.addEventListener('mousemove', (ev) => readout(ev, p.key));
  }
  if (S.panels.length) drawRamp($('ramp'), S.panels[0]);
}

// ---- layout and drawing -----------------------------------------------------------------------

// Sizes every canvas to the file's width, in as many device pixels as the screen has.
function layout() {
  const w = Math.max(300, $('viewer').clientWidth - 30), ratio = window.devicePixelRatio || 1;
  S.width = w - LEFT - RIGHT;
  S.ratio = ratio;
  sizeCanvas($('overview'), w, OVERVIEW_HEIGHT, ratio);
  sizeCanvas($('wave'), w, WAVE_HEIGHT, ratio);
  for (const p of S.panels) sizeCanvas($(p.key), w, panelHeight(p), ratio);
  sizeCanvas($('axis'), w, AXIS_HEIGHT, ratio);
  sizeCanvas($('ramp'), RAMP_WIDTH, RAMP_HEIGHT, ratio);
  if (S.panels.length) drawRamp($('ramp'), S.panels[0]);
  tiers.layout(S.width, ratio);
  sizeCanvas($('overlay'), w, $('stage').clientHeight, ratio);
}

// Lays the page out again when the screen's pixel density changes (a window moved to another
// screen, the browser's zoom): the media query says so on some screens, a resize on others, and
// every redraw looks.
function watchRatio() {
  matchMedia(`(resolution: ${window.devicePixelRatio || 1}dppx)`).addEventListener('change', () => {
    redraw(); watchRatio();
  }, { once: true });
}

function scene() {
  const v = view();
  return {
    view: v, dur: S.dur, meta: S.meta, clock: S.clock, panels: S.panels, perColumn: S.perColumn,
    data: S.data, wave: S.wave, sel: S.sel, cursorT: S.cursorT, head: S.play && S.play.head, pitchTop: S.pitchTop,
    columns: S.meta && S.clock ? scale.pixelColumns(S.clock, v, S.data, S.dur) : null,
  };
}

function overlay(s) {
  const last = S.panels[S.panels.length - 1];
  const bottom = last ? $(last.key).offsetTop + panelHeight(last) : $('wave').offsetTop + WAVE_HEIGHT;
  drawOverlay($('overlay'), s, $('wave').offsetTop, bottom, S.panels.map((p) => $(p.key).offsetTop));
}
function drawOverlayOnly() { overlay(scene()); tiers.draw(); }

function drawAll() {
  const s = scene();
  drawOverview($('overview'), s);
  drawWave($('wave'), s);
  S.panels.forEach((p, k) => drawPanel($(p.key), s, k));
  S.axisLabels = drawAxis($('axis'), s);
  overlay(s);
  tiers.draw();
  S.drawn = S.data && `${S.data.key}@${S.t0}:${S.t1}`;  // what the canvases show now
  const span = S.t1 - S.t0;
  const inView = S.clock ? scale.framesInView(S.clock, view()) : [0, 0];
  $('viewspan').textContent = S.meta ?
    `${S.t0.toFixed(3)} – ${S.t1.toFixed(3)} s (${span.toFixed(3)} s, ${inView[1] - inView[0]} frames)` +
    (S.sel ? `   selection ${S.sel[0].toFixed(3)} – ${S.sel[1].toFixed(3)} s (${(S.sel[1] - S.sel[0]).toFixed(3)} s)` : '') : '';
}

let drawQueued = false;
function redraw() {
  if (drawQueued) return;
  drawQueued = true;
  requestAnimationFrame(() => {
    drawQueued = false;
    if ((window.devicePixelRatio || 1) !== S.ratio) layout();
    drawAll(); fetchView();
  });
}

// ---- data for the view ------------------------------------------------------------------------

// Asks for what the view shows, one request of each kind at a time; when the view moved while a
// request was out, the next one asks for the new view.
function fetchView() {
  if (!S.meta) return;
  const n = S.n;
  if (S.frames > 0) {
    const { f0, f1, cols } = scale.framesRequest(S.clock, view());
    const key = `${n}:${f0}:${f1}:${cols}`;
    if ((!S.data || S.data.key !== key) && !S.busy.frames) {
      S.busy.frames = true;
      getFrames(n, f0, f1, cols, S.perColumn, S.log).then((d) => { if (n === S.n) S.data = { key, ...d }; })
        .catch((e) => problem('frames: ' + e.message)).finally(() => { S.busy.frames = false; redraw(); });
    }
  }
  const a = S.meta.audio;
  if (a.samples > 0) {
    const { s0, s1, cols } = scale.waveRequest(view(), a.rate, a.samples);
    const key = `${n}:${s0}:${s1}:${cols}`;
    if ((!S.wave || S.wave.key !== key) && !S.busy.wave) {
      S.busy.wave = true;
      getWave(n, s0, s1, cols, S.log).then((w) => { if (n === S.n) S.wave = { key, ...w }; })
        .catch((e) => problem('waveform: ' + e.message)).finally(() => { S.busy.wave = false; redraw(); });
    }
  }
}

// ---- the view -------------------------------------------------------------------------------

function minSpan() { return S.clock ? MIN_SPAN_FRAMES * S.clock.frameSamples / S.clock.rate : 0; }
function setView(t0, t1) {
  [S.t0, S.t1] = scale.clampView(t0, t1, S.dur, minSpan());
  redraw();
}
function zoom(factor, at) {
  if (at == null) at = (S.t0 + S.t1) / 2;
  [S.t0, S.t1] = scale.zoomView(view(), factor, at, S.dur, minSpan());
  redraw();
}
function scroll(dt) { setView(S.t0 + dt, S.t1 + dt); }

// ---- a file -----------------------------------------------------------------------------------

function problem(text) {
  const d = document.createElement('div');
  d.textContent = text;
  $('problems').appendChild(d);
}

async function openEntry(n) {
  stopPlay();
  S.n = n; S.meta = null; S.clock = null; S.data = null; S.wave = null; S.sel = null; S.cursorT = null;
  $('problems').textContent = '';
  tiers.open(n);
  for (const p of S.panels) $(p.key + '-problem').style.display = 'none';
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
  S.clock = scale.frameClock(meta.model, meta.frames);
  S.dur = meta.model.samples / meta.model.rate;
  S.pitchTop = meta.pitch.top_hz || 400;  // NAME.png's axis, from the server
  const voiced = meta.pitch.f0.filter((f) => f > 0).length;
  $('summary').textContent = `${S.dur.toFixed(3)} s · ${meta.frames} frames of ${1000 * scale.frameSeconds(S.clock)} ms · ` +
    `voiced ${(100 * voiced / Math.max(1, meta.pitch.f0.length)).toFixed(1)} % · median f0 ${e.median_f0_hz} Hz` +
    (meta.audio.rate ? ` · recording ${meta.audio.rate}/s` : '');
  for (const p of S.panels) {
    const error = meta[p.key] && meta[p.key].error;
    if (!error) continue;
    problem(`${p.name} (${e.path.replace(/\.[^./]*$/, '')}.${p.key}.npy): ${error}`);
    const box = $(p.key + '-problem');
    box.textContent = `The ${p.name} cannot be shown: ${error}`;
    box.style.display = 'block';
    box.style.left = (LEFT + 20) + 'px';
    box.style.top = ($(p.key).offsetTop + 60) + 'px';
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

// The list's width, dragged at the bar between the list and the file.
function setListWidth(w) {
  const most = Math.max(LIST_MIN, window.innerWidth - VIEWER_MIN);
  $('list').style.width = Math.round(Math.max(LIST_MIN, Math.min(most, w))) + 'px';
}

function fillList() {
  const folder = scale.sharedFolder(S.entries.map((e) => e.path));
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
    const cells = [e.path.slice(folder.length), e.duration_s, e.status, e.status === 'failed' ? '' : e.median_f0_hz];
    cells.forEach((text, k) => {
      const td = document.createElement('td');
      if (k === 0) {
        // A name too long for its cell loses its start, not the end that tells it apart.
        const name = document.createElement('span');
        name.dir = 'ltr';
        name.textContent = text;
        td.className = 'name';
        td.appendChild(name);
      } else {
        td.textContent = text;
        if (k === 1 || k === 3) td.className = 'num';
      }
      tr.appendChild(td);
    });
    tr.addEventListener('click', () => openEntry(e.n));
    body.appendChild(tr);
  }
  $('count').textContent = `${shown} of ${S.entries.length} files`;
}

// ---- cursor, selection, dragging --------------------------------------------------------------

function stageX(ev) { return ev.clientX - $('wave').getBoundingClientRect().left - LEFT; }

function readout(ev, id) {
  if (!S.meta) return;
  const v = view(), x = stageX(ev), t = scale.tOf(v, x + 0.5);
  if (x < 0 || x >= S.width || t >= S.dur) { $('readout').textContent = ''; return; }
  S.cursorT = t;
  const f = frameAt(t);
  const parts = [`t ${t.toFixed(4)} s`, `frame ${f}`];
  const r = { t, frame: f };
  const panel = S.panels.find((p) => p.key === id);
  if (panel) {
    const y = ev.clientY - $(id).getBoundingClientRect().top;
    const ch = Math.max(0, Math.min(panel.channels - 1, Math.floor(y / BIN)));
    Object.assign(r, { panel: id, channel: ch, cf: S.meta.cf_hz[ch] });
    parts.push(`channel ${ch}  CF ${S.meta.cf_hz[ch].toFixed(0)} Hz`);
    const i = scale.columnOf(S.data, f);
    if (i >= 0) {
      const at = i * S.perColumn + panel.at + ch, lev = S.data.levels[at], value = S.data.values[at];
      const [a, b] = scale.columnFrames(S.data, i);
      r.level = lev === scale.NO_PANEL ? null : lev; r.value = value;
      parts.push(lev === scale.NO_PANEL ? `${panel.name} not readable` :
        `${panel.name} level ${lev} (${value.toPrecision(5)})` + (b - a > 1 ? ` max of frames ${a}–${b - 1}` : ''));
    }
  }
  const p = S.meta.pitch, best = scale.nearestPoint(p.t, t, 0.6 * scale.pitchStep(p));
  if (best >= 0) {
    r.f0 = p.f0[best];
    parts.push(p.f0[best] > 0 ? `f0 ${p.f0[best].toFixed(1)} Hz` : 'unvoiced');
  }
  parts.push(...(r.tiers = tiers.readout(t)));
  S.readout = r;
  $('readout').textContent = parts.join('   ');
  drawOverlayOnly();
}

let drag = null;
function startDrag(ev, mode) {
  if (!S.meta || ev.button !== 0) return;
  ev.preventDefault();
  const x = stageX(ev);
  drag = { mode, x, t: scale.tOf(view(), x), t0: S.t0, t1: S.t1, moved: false };
  if (mode === 'overview') centreAt(x);
}
function centreAt(x) {
  const span = S.t1 - S.t0, t = x / S.width * S.dur;
  setView(t - span / 2, t + span / 2);
}
function dragTo(ev) {
  if (!drag) return;
  const x = stageX(ev);
  if (Math.abs(x - drag.x) > 2) drag.moved = true;
  if (drag.mode === 'select' && drag.moved) {
    const t = Math.max(0, Math.min(S.dur, scale.tOf(view(), x)));
    S.sel = [Math.min(drag.t, t), Math.max(drag.t, t)];
    redraw();
  } else if (drag.mode === 'pan') {
    const dt = (x - drag.x) / S.width * (drag.t1 - drag.t0);
    setView(drag.t0 - dt, drag.t1 - dt);
  } else if (drag.mode === 'overview') centreAt(x);
}
function endDrag() {
  if (drag && drag.mode === 'select' && !drag.moved) { S.sel = null; redraw(); }
  drag = null;
}

// ---- sound ------------------------------------------------------------------------------------

function stopPlay() {
  if (S.play) S.play.stop();
  S.play = null;
  $('play').textContent = '▶ play';
}

// Plays the selection, or the view when nothing is selected; again: stops.
async function play() {
  if (S.play) { stopPlay(); drawOverlayOnly(); return; }
  const a = S.meta && S.meta.audio;
  if (!a || !(a.samples > 0)) { problem('nothing to play: ' + ((a && a.error) || 'no recording')); return; }
  const [t0, t1] = S.sel && S.sel[1] > S.sel[0] ? S.sel : [S.t0, S.t1];
  const playing = new Playing();
  S.play = playing;
  $('play').textContent = '■ stop';
  try {
    await playSpan(playing, a, url(`/api/audio/${S.n}.wav`), t0, t1, S.log, {
      moved: drawOverlayOnly,
      ended: () => { if (S.play === playing) { stopPlay(); drawOverlayOnly(); } },
    });
  } catch (e) {
    if (S.play === playing) stopPlay();
    $('readout').textContent = 'cannot play: ' + e.message;
  }
}

// ---- wiring -----------------------------------------------------------------------------------

function zoomToSelection() { if (S.sel && S.sel[1] > S.sel[0]) setView(S.sel[0], S.sel[1]); }

function wire() {
  const stage = $('stage');
  stage.addEventListener('wheel', (ev) => {
    if (!S.meta) return;
    ev.preventDefault();
    const span = S.t1 - S.t0, unit = ev.deltaMode === 1 ? 16 : ev.deltaMode === 2 ? 400 : 1;
    if (ev.shiftKey || Math.abs(ev.deltaX) > Math.abs(ev.deltaY)) {
      scroll((ev.shiftKey ? ev.deltaY || ev.deltaX : ev.deltaX) * unit / S.width * span);
    } else {
      zoom(Math.exp(ev.deltaY * unit * 0.0018), scale.tOf(view(), stageX(ev)));
    }
  }, { passive: false });
  $('wave').addEventListener('mousedown', (ev) => startDrag(ev, 'select'));
  $('wave').addEventListener('mousemove', (ev) => readout(ev, 'wave'));
  window.addEventListener('mousemove', dragTo);
  window.addEventListener('mouseup', endDrag);
  $('axis').addEventListener('mousedown', (ev) => startDrag(ev, 'pan'));
  $('axis').style.cursor = 'grab';
  $('overview').addEventListener('mousedown', (ev) => startDrag(ev, 'overview'));
  $('overview').style.cursor = 'pointer';
  stage.addEventListener('mouseleave', () => { S.cursorT = null; drawOverlayOnly(); });
  $('play').onclick = play;
  $('zoomin').onclick = () => zoom(0.5);
  $('zoomout').onclick = () => zoom(2);
  $('whole').onclick = () => setView(0, S.dur);
  $('zoomsel').onclick = zoomToSelection;
  $('filter').addEventListener('input', fillList);
  tiers.init({
    view, dur: () => S.dur, meta: () => S.meta, sel: () => S.sel, cursor: () => S.cursorT, stageX, readout,
    select: (span) => { S.sel = span; redraw(); }, zoom: (t0, t1) => setView(t0, t1),
  });
  // The file's area changes width with the window and with the list: lay it out again then.
  let laidOut = -1;
  new ResizeObserver(() => {
    const w = $('viewer').clientWidth;
    if (w === laidOut) return;
    laidOut = w;
    layout(); redraw();
  }).observe($('viewer'));
  watchRatio();
  window.addEventListener('resize', redraw);
  $('divider').addEventListener('mousedown', (ev) => {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const x = ev.clientX, w = $('list').getBoundingClientRect().width;
    $('divider').classList.add('dragging');
    const move = (e) => setListWidth(w + e.clientX - x);
    const up = () => {
      $('divider').classList.remove('dragging');
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  });
  document.addEventListener('keydown', (ev) => {
    if (S.meta && tiers.key(ev)) { ev.preventDefault(); return; }
    if (ev.target === $('filter') || !S.meta || ev.ctrlKey || ev.metaKey || ev.altKey) return;
    const span = S.t1 - S.t0, k = ev.key, frame = scale.frameSeconds(S.clock);
    if (k === ' ') play();
    else if (k === 'ArrowLeft') scroll(-(ev.shiftKey ? frame : span / 4));
    else if (k === 'ArrowRight') scroll(ev.shiftKey ? frame : span / 4);
    else if (k === '+' || k === '=') zoom(0.5);
    else if (k === '-' || k === '−' || k === '_') zoom(2);
    else if (k === '0' || k === 'Home') setView(0, S.dur);
    else if (k === 'z') zoomToSelection();
    else if (k === 'Escape') { S.sel = null; redraw(); }
    else return;
    ev.preventDefault();
  });
}

// The page's state and a few of its actions, for the browser tests and the curious.
window.viewer = S;
window.viewerPage = {
  openEntry, setView, fillList, stopPlay, setListWidth, LEFT,
  frameAt, frameStart: (f) => scale.frameStart(S.clock, f),
  xOf: (t) => scale.xOf(view(), t), tOf: (x) => scale.tOf(view(), x), tiers,
};

async function start() {
  wire();
  let idx;
  try { idx = await getJson('/api/index'); } catch (e) { layout(); drawAll(); problem('the index cannot be had: ' + e.message); return; }
  buildPanels(idx.panels);
  if (idx.scale) {
    // The ends of the level scale, as NAME.png's legend names them.
    $('legend-low').textContent = `level −80 (${idx.scale.bottom})`;
    $('legend-high').textContent = `0 (${idx.scale.top})`;
  }
  layout();
  drawAll();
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
