// The tiers of the file's TextGrid under the panels, on the page's time axis, and their editor:
// intervals and points selected, played and zoomed to; boundaries added, dragged and removed;
// labels and tier names edited in place; tiers added; an undo stack; the TextGrid saved back
// through the server's one write, which refuses it when the file changed since it was read.
// The page (page.js) hands in what it shares through init(host).
import { getJson, url } from './api.js?t=@TOKEN@';
import { LEFT, RIGHT, sizeCanvas } from './draw.js?t=@TOKEN@';
import { xOf, tOf } from './scale.js?t=@TOKEN@';

export const TIER_HEIGHT = 36;
const GRAB = 4;           // CSS pixels either side of a boundary that take it
const WATCH_MS = 2000;    // how often the file is looked at for a change elsewhere
const BOUNDARY = '#2b50c8', SELECTED = '#d02020', SEL_FILL = 'rgba(255, 214, 80, .45)', CURSOR = 'rgba(200, 40, 40, .7)';

const $ = (id) => document.getElementById(id);
let host = null;
const T = {
  n: -1, info: null, grid: null, stamp: '', dirty: false, undo: [], changed: false,
  tier: 0,            // the tier edits go to
  item: null,         // {tier, i}: the selected interval (or point)
  boundary: null,     // {tier, i}: the selected boundary, the start of interval i (or point i)
  drag: null, editor: null, watch: null, saving: false, width: 600, ratio: 1,
  saves: 0,           // saves begun, so that a stamp asked for before one is not taken for a change
  pendingEdit: 0,     // the label editor a second click opens, unless the click was a double one
  lastX: null,        // where the pointer was last seen over a tier, in the plots' CSS pixels
};

// ---- the grid -----------------------------------------------------------------------------------

function copy(g) { return JSON.parse(JSON.stringify(g)); }
function remember() { T.undo.push(copy(T.grid)); if (T.undo.length > 200) T.undo.shift(); }
function changed() { T.dirty = true; status(); draw(); }

// The interval of tier k at time t (the last whose start is not after it), or -1.
function intervalAt(tier, t) {
  const a = tier.intervals;
  let lo = 0, hi = a.length;
  while (lo < hi) { const m = (lo + hi) >> 1; if (a[m].xmin <= t) lo = m + 1; else hi = m; }
  const i = lo - 1;
  return i >= 0 && t < a[i].xmax + (i === a.length - 1 ? 1e-12 : 0) ? i : -1;
}

function nearestPoint(tier, t) {
  let best = -1;
  tier.points.forEach((p, i) => { if (best < 0 || Math.abs(p.time - t) < Math.abs(tier.points[best].time - t)) best = i; });
  return best;
}

// The boundary (or point) of tier k within GRAB pixels of x: {tier, i} or null. The first and
// last ends of an interval tier are its bounds, not boundaries.
function boundaryNear(k, x) {
  const tier = T.grid.tiers[k], v = host.view();
  if (tier.kind === 'interval') {
    for (let i = 1; i < tier.intervals.length; i++)
      if (Math.abs(xOf(v, tier.intervals[i].xmin) - x) <= GRAB) return { tier: k, i };
  } else {
    const i = nearestPoint(tier, tOf(v, x));
    if (i >= 0 && Math.abs(xOf(v, tier.points[i].time) - x) <= GRAB) return { tier: k, i };
  }
  return null;
}

// A boundary at t (on its sample) on tier k: the interval holding t is split there (its label stays on the
// left part), or a point with an empty mark is added.
function addBoundary(k, t) {
  t = onSample(t);
  const tier = T.grid.tiers[k];
  if (!(t > tier.xmin && t < tier.xmax)) return false;
  if (tier.kind === 'interval') {
    const i = intervalAt(tier, t);
    if (i < 0 || t <= tier.intervals[i].xmin || t >= tier.intervals[i].xmax) return false;
    remember();
    const iv = tier.intervals[i];
    tier.intervals.splice(i + 1, 0, { xmin: t, xmax: iv.xmax, text: '' });
    iv.xmax = t;
    T.boundary = { tier: k, i: i + 1 };
  } else {
    if (tier.points.some((p) => p.time === t)) return false;
    remember();
    let i = 0;
    while (i < tier.points.length && tier.points[i].time < t) i++;
    tier.points.splice(i, 0, { time: t, mark: '' });
    T.boundary = { tier: k, i };
  }
  T.item = null;
  changed();
  return true;
}

// Removes the selected boundary: the intervals either side become one, their labels joined
// (as Praat joins them); a point goes.
function removeBoundary() {
  const b = T.boundary;
  if (!b) return false;
  const tier = T.grid.tiers[b.tier];
  remember();
  if (tier.kind === 'interval') {
    const left = tier.intervals[b.i - 1], right = tier.intervals[b.i];
    left.xmax = right.xmax;
    left.text = left.text + right.text;
    tier.intervals.splice(b.i, 1);
  } else {
    tier.points.splice(b.i, 1);
  }
  T.boundary = null;
  T.item = null;
  changed();
  return true;
}

// A time put by the mouse lands on a sample of the recording: finer than that the recording
// cannot tell, and the file then holds k / rate exactly.
function onSample(t) {
  const m = host.meta(), rate = m && m.audio && m.audio.rate;
  return rate > 0 ? Math.round(t * rate) / rate : t;
}

// Moves boundary b to t (on its sample), kept strictly between its neighbours.
function moveBoundary(b, t) {
  t = onSample(t);
  const tier = T.grid.tiers[b.tier];
  if (tier.kind === 'interval') {
    const left = tier.intervals[b.i - 1], right = tier.intervals[b.i];
    const lo = left.xmin, hi = right.xmax, eps = (hi - lo) * 1e-9;
    t = Math.max(lo + eps, Math.min(hi - eps, t));
    left.xmax = right.xmin = t;
  } else {
    const pts = tier.points, lo = b.i > 0 ? pts[b.i - 1].time : tier.xmin, hi = b.i + 1 < pts.length ? pts[b.i + 1].time : tier.xmax;
    const eps = (hi - lo) * 1e-9;
    pts[b.i].time = Math.max(lo + eps, Math.min(hi - eps, t));
  }
}

function duration() {
  const m = host.meta(), a = m && m.audio;
  return a && a.samples > 0 ? a.samples / a.rate : host.dur();
}

function addTier(kind, name) {
  if (!T.grid) return;
  remember();
  const g = T.grid, tier = { name, kind, xmin: g.xmin, xmax: g.xmax };
  if (kind === 'interval') tier.intervals = [{ xmin: g.xmin, xmax: g.xmax, text: '' }];
  else tier.points = [];
  g.tiers.push(tier);
  T.tier = g.tiers.length - 1;
  build();
  changed();
}

function startGrid() {
  const d = duration();
  T.grid = { xmin: 0, xmax: d, tiers: [] };
  T.undo = [];
  addTier('interval', 'words');
  T.undo = [];
}

function undo() {
  if (!T.undo.length) return;
  T.grid = T.undo.pop();
  T.item = T.boundary = null;
  T.tier = Math.min(T.tier, T.grid.tiers.length - 1);
  build();
  changed();
}

// ---- talking to the server ----------------------------------------------------------------------

export async function open(n) {
  closeEditor(false);
  T.n = n; T.info = null; T.grid = null; T.stamp = ''; T.dirty = false; T.undo = []; T.changed = false;
  T.item = T.boundary = null; T.tier = 0;
  build();
  status();
  let info;
  try { info = await getJson(`/api/textgrid/${n}`); } catch (e) { if (T.n === n) status('no TextGrid: ' + e.message); return; }
  if (T.n !== n) return;
  T.info = info;
  T.stamp = info.stamp;
  T.grid = info.grid;
  build();
  status();
  draw();
  watch();
}

async function save() {
  if (!T.grid || T.saving || !T.info || !T.info.writable) return;
  closeEditor(true);
  T.saving = true;
  T.saves++;
  status('saving …');
  const n = T.n, body = JSON.stringify({ stamp: T.stamp, ...T.grid });
  try {
    const r = await fetch(url(`/api/textgrid/${n}`), { method: 'POST', headers: { 'Content-Type': 'application/json' }, body });
    const answer = await r.json().catch(() => ({ error: 'the answer is not JSON' }));
    if (T.n !== n) return;
    if (!r.ok) {
      if (r.status === 409) T.changed = true;
      status('not saved: ' + (answer.error || 'HTTP ' + r.status));
      return;
    }
    T.stamp = answer.stamp;
    T.info.exists = true;
    T.info.layout = answer.layout;
    T.dirty = false;
    T.changed = false;
    status('saved ' + answer.path + (answer.kept ? ' (the one before kept as ' + answer.kept + ')' : ''));
  } catch (e) {
    status('not saved: ' + e.message);
  } finally {
    T.saving = false;
  }
}

// Looks at the file's stamp now and then: a change made elsewhere (another page, Praat) is said,
// and saving over it is refused by the server until the page reads it again.
function watch() {
  if (T.watch) clearInterval(T.watch);
  const n = T.n;
  T.watch = setInterval(async () => {
    if (T.n !== n || T.saving || document.hidden) return;
    const saves = T.saves;  // a stamp asked for before a save of ours ended says nothing
    try {
      const { stamp } = await getJson(`/api/textgrid/${n}/stamp`);
      if (T.n === n && !T.saving && T.saves === saves && stamp !== T.stamp && !T.changed) { T.changed = true; status(); }
    } catch (e) { /* the server is gone: the page says so elsewhere */ }
  }, WATCH_MS);
}

// ---- the page's parts ---------------------------------------------------------------------------

function status(text) {
  const bar = $('tiers-status');
  if (!bar) return;
  const i = T.info;
  let s = text;
  if (s == null) {
    if (!i) s = '';
    else if (!i.writable && !i.grid) s = 'no TextGrid: ' + i.why;
    else if (!T.grid) s = 'no TextGrid yet (it would be ' + i.path + ')';
    else s = (T.dirty ? 'edited, not saved · ' : '') + i.path +
      (i.layout ? ` (${i.layout.form} form, ${i.layout.encoding})` : ' (new: long form, ASCII or else UTF-16)') +
      (i.writable ? '' : ' · read only: ' + i.why);
  }
  if (T.changed) s = 'the TextGrid changed on disk since this page read it: reload it to edit it · ' + s;
  bar.textContent = s;
  bar.classList.toggle('changed', T.changed);
  $('tiers-start').style.display = i && i.writable && !T.grid ? '' : 'none';
  $('tiers-reload').style.display = T.changed ? '' : 'none';
  for (const id of ['tiers-save', 'tiers-undo', 'tiers-add', 'tiers-add-point'])
    $(id).style.display = T.grid && i && i.writable ? '' : 'none';
  $('tiers-save').disabled = !T.dirty;
}

// The tiers' box: a bar of actions and a canvas a tier, in the page's #tiers.
function build() {
  const box = $('tiers');
  box.querySelectorAll('canvas.tier').forEach((c) => c.remove());
  if (!T.grid) { draw(); return; }
  T.grid.tiers.forEach((tier, k) => {
    const c = document.createElement('canvas');
    c.className = 'tier';
    c.id = 'tier-' + k;
    c.dataset.k = k;
    box.appendChild(c);
    c.addEventListener('mousedown', (ev) => down(ev, k));
    c.addEventListener('mousemove', (ev) => { host.readout(ev, c.id); hover(ev, k); });
    c.addEventListener('dblclick', (ev) => doubleClick(ev, k));
  });
  layout(T.width, T.ratio);
}

export function layout(width, ratio) {
  T.width = width; T.ratio = ratio;
  document.querySelectorAll('#tiers canvas.tier').forEach((c) => sizeCanvas(c, width + LEFT + RIGHT, TIER_HEIGHT, ratio));
  draw();
}

function ellipsised(g, text, room) {
  if (g.measureText(text).width <= room) return text;
  let lo = 0, hi = text.length;
  while (lo < hi) { const m = (lo + hi + 1) >> 1; if (g.measureText(text.slice(0, m) + '…').width <= room) lo = m; else hi = m - 1; }
  return lo >= 1 ? text.slice(0, lo) + '…' : '';
}

export function draw() {
  if (!T.grid || !host) return;
  const v = host.view(), sel = host.sel(), cursor = host.cursor();
  T.grid.tiers.forEach((tier, k) => {
    const c = $('tier-' + k);
    if (!c) return;
    const w = parseFloat(c.style.width), h = TIER_HEIGHT, g = c.getContext('2d');
    g.setTransform(1, 0, 0, 1, 0, 0);
    g.clearRect(0, 0, c.width, c.height);
    g.setTransform(c.width / w, 0, 0, c.height / h, 0, 0);
    g.font = '12px system-ui, "DejaVu Sans", sans-serif';
    g.textBaseline = 'middle';
    // The name in the margin; the tier edits go to is marked.
    g.fillStyle = k === T.tier ? '#1d1d24' : '#667';
    g.textAlign = 'right';
    g.fillText(ellipsised(g, (k === T.tier ? '▸ ' : '') + tier.name, LEFT - 8), LEFT - 6, h / 2);
    g.save();
    g.translate(LEFT, 0);
    g.beginPath(); g.rect(0, 0, v.width, h); g.clip();
    g.fillStyle = '#fff';
    g.fillRect(0, 0, v.width, h);
    if (sel && sel[1] > sel[0]) {
      g.fillStyle = 'rgba(90, 120, 230, .12)';
      g.fillRect(xOf(v, sel[0]), 0, xOf(v, sel[1]) - xOf(v, sel[0]), h);
    }
    g.textAlign = 'center';
    if (tier.kind === 'interval') {
      const a = tier.intervals;
      let i = Math.max(0, intervalAt(tier, v.t0));
      for (; i < a.length && a[i].xmin <= v.t1; i++) {
        const x0 = xOf(v, a[i].xmin), x1 = xOf(v, a[i].xmax);
        if (T.item && T.item.tier === k && T.item.i === i) { g.fillStyle = SEL_FILL; g.fillRect(x0, 0, x1 - x0, h); }
        if (i > 0) {
          const on = T.boundary && T.boundary.tier === k && T.boundary.i === i;
          g.fillStyle = on ? SELECTED : BOUNDARY;
          g.fillRect(Math.round(x0) - (on ? 1 : 0), 0, on ? 2 : 1, h);
        }
        const room = x1 - x0 - 6, text = ellipsised(g, a[i].text.replace(/\r?\n/g, ' '), room);
        if (text && room > 0) {
          g.fillStyle = '#1d1d24';
          g.fillText(text, (Math.max(x0, 0) + Math.min(x1, v.width)) / 2, h / 2);
        }
      }
    } else {
      tier.points.forEach((p, i) => {
        const x = xOf(v, p.time);
        if (x < -200 || x > v.width + 200) return;
        const on = (T.boundary && T.boundary.tier === k && T.boundary.i === i) || (T.item && T.item.tier === k && T.item.i === i);
        g.fillStyle = on ? SELECTED : BOUNDARY;
        g.fillRect(Math.round(x) - 1, 0, 2, h);
        g.fillStyle = '#1d1d24';
        g.textAlign = 'left';
        g.fillText(p.mark.replace(/\r?\n/g, ' '), x + 4, h / 2);
      });
    }
    if (cursor != null) { g.fillStyle = CURSOR; g.fillRect(xOf(v, cursor) - 0.5, 0, 1, h); }
    g.restore();
    g.strokeStyle = '#bbc';
    g.strokeRect(LEFT + 0.5, 0.5, v.width - 1, h - 1);
  });
}

// What the readout says of time t: the interval (or the point near it) on every tier.
export function readout(t) {
  if (!T.grid) return [];
  return T.grid.tiers.map((tier) => {
    if (tier.kind === 'interval') {
      const i = intervalAt(tier, t);
      return i < 0 ? `${tier.name}: –` : `${tier.name}: "${tier.intervals[i].text.replace(/\r?\n/g, ' ')}" (${i + 1})`;
    }
    const i = nearestPoint(tier, t);
    return i < 0 ? `${tier.name}: –` : `${tier.name}: "${tier.points[i].mark}" at ${tier.points[i].time.toFixed(3)} s`;
  });
}

// ---- the mouse ----------------------------------------------------------------------------------

function xIn(ev) { return host.stageX(ev); }

function hover(ev, k) {
  T.lastX = xIn(ev);
  if (T.drag) return;
  $('tier-' + k).style.cursor = T.grid && T.info.writable && boundaryNear(k, xIn(ev)) ? 'col-resize' : 'default';
}

function down(ev, k) {
  if (ev.button !== 0 || !T.grid) return;
  ev.preventDefault();
  const x = xIn(ev);
  if (x < 0) { T.tier = k; draw(); if (ev.detail === 2) renameTier(k); return; }  // the name's margin
  closeEditor(true);
  T.tier = k;
  const b = T.info.writable ? boundaryNear(k, x) : null;
  if (b) {
    T.boundary = b; T.item = null;
    T.drag = { b, moved: false, x };
    draw();
    return;
  }
  T.boundary = null;
  const tier = T.grid.tiers[k], t = tOf(host.view(), x);
  if (tier.kind === 'interval') {
    const i = intervalAt(tier, t);
    const again = T.item && T.item.tier === k && T.item.i === i;
    T.item = i >= 0 ? { tier: k, i } : null;
    if (i >= 0) host.select([tier.intervals[i].xmin, tier.intervals[i].xmax]);
    // A click on the interval already selected edits its label, unless it was the first of a
    // double click.
    clearTimeout(T.pendingEdit);
    if (again && ev.detail === 1 && T.info.writable) T.pendingEdit = setTimeout(() => { if (!T.drag && T.item) editLabel(); }, 350);
  } else {
    T.item = null;
  }
  draw();
}

function dragTo(ev) {
  if (!T.drag) return;
  const x = T.lastX = xIn(ev);
  if (!T.drag.moved && Math.abs(x - T.drag.x) < 2) return;
  if (!T.drag.moved) { remember(); T.drag.moved = true; }
  moveBoundary(T.drag.b, tOf(host.view(), x));
  T.dirty = true;
  draw();
}

function endDrag() {
  if (!T.drag) return;
  const moved = T.drag.moved;
  T.drag = null;
  if (moved) changed();
}

function doubleClick(ev, k) {
  clearTimeout(T.pendingEdit);
  if (!T.grid || xIn(ev) < 0) return;
  const tier = T.grid.tiers[k], t = tOf(host.view(), xIn(ev));
  if (tier.kind !== 'interval') return;
  const i = intervalAt(tier, t);
  if (i >= 0) host.zoom(tier.intervals[i].xmin, tier.intervals[i].xmax);
}

// ---- editing in place ---------------------------------------------------------------------------

// An input over the canvas of tier k from x (CSS pixels in the canvas) w wide; Enter keeps its
// text, Escape or leaving it with the mouse elsewhere drops it.
function editor(k, x, w, text, done) {
  closeEditor(false);
  const c = $('tier-' + k), input = document.createElement('input');
  input.className = 'tier-editor';
  input.value = text;
  input.style.left = (c.offsetLeft + x) + 'px';
  input.style.top = (c.offsetTop + 4) + 'px';
  input.style.width = Math.max(80, w) + 'px';
  input.style.height = (TIER_HEIGHT - 8) + 'px';
  c.parentNode.appendChild(input);
  T.editor = { input, done };
  input.addEventListener('keydown', (ev) => {
    ev.stopPropagation();
    if (ev.key === 'Enter') { ev.preventDefault(); closeEditor(true); }
    else if (ev.key === 'Escape') { ev.preventDefault(); closeEditor(false); }
    else if ((ev.ctrlKey || ev.metaKey) && ev.key === 's') { ev.preventDefault(); save(); }
  });
  input.focus();
  input.select();
}

function closeEditor(keep) {
  const e = T.editor;
  if (!e) return;
  T.editor = null;
  const text = e.input.value;
  e.input.remove();
  if (keep) e.done(text);
}

function editLabel() {
  const it = T.item;
  if (!it || !T.info.writable) return;
  const tier = T.grid.tiers[it.tier], iv = tier.intervals[it.i], v = host.view();
  const x0 = Math.max(0, xOf(v, iv.xmin)), x1 = Math.min(v.width, xOf(v, iv.xmax));
  editor(it.tier, LEFT + x0, x1 - x0, iv.text, (text) => {
    if (text === iv.text) return;
    remember();
    T.grid.tiers[it.tier].intervals[it.i].text = text;
    changed();
  });
}

function editMark() {
  const b = T.boundary, tier = b && T.grid.tiers[b.tier];
  if (!tier || tier.kind !== 'point' || !T.info.writable) return;
  const p = tier.points[b.i];
  editor(b.tier, LEFT + Math.max(0, xOf(host.view(), p.time)), 120, p.mark, (text) => {
    if (text === p.mark) return;
    remember();
    T.grid.tiers[b.tier].points[b.i].mark = text;
    changed();
  });
}

function renameTier(k) {
  if (!T.info.writable) return;
  editor(k, 0, LEFT + 60, T.grid.tiers[k].name, (text) => {
    if (!text || text === T.grid.tiers[k].name) return;
    remember();
    T.grid.tiers[k].name = text;
    changed();
  });
}

function newTierName(base) {
  const names = new Set(T.grid.tiers.map((t) => t.name));
  for (let i = 1; ; i++) if (!names.has(base + i)) return base + i;
}

// ---- keys ---------------------------------------------------------------------------------------

// The tiers' keys, before the page's own: true when the key was taken.
//   Enter: a boundary (or point) at the cursor on the marked tier · Delete / Backspace: the
//   selected boundary or point goes · F2: edit the selected label (or mark), or the tier's name
//   · Ctrl-S: save · Ctrl-Z: undo
export function key(ev) {
  if (ev.target instanceof HTMLInputElement || !T.grid) return false;
  const k = ev.key, ctrl = ev.ctrlKey || ev.metaKey;
  if (ctrl && (k === 's' || k === 'S')) { save(); return true; }
  if (ctrl && (k === 'z' || k === 'Z')) { undo(); return true; }
  if (ctrl || ev.altKey || !T.info.writable) return false;
  if (k === 'Enter') {
    const t = host.cursor() != null ? host.cursor() : host.sel() ? host.sel()[0] : null;
    if (t != null) addBoundary(T.tier, t);
    return true;
  }
  if (k === 'Delete' || k === 'Backspace') return removeBoundary() || true;
  if (k === 'F2') {
    if (T.item) editLabel(); else if (T.boundary && T.grid.tiers[T.boundary.tier].kind === 'point') editMark(); else renameTier(T.tier);
    return true;
  }
  return false;
}

// The page's parts it shares: view(), dur(), meta(), sel(), cursor(), select([t0, t1]),
// zoom(t0, t1), readout(ev, id), stageX(ev).
export function init(h) {
  host = h;
  $('tiers-save').onclick = save;
  $('tiers-undo').onclick = undo;
  $('tiers-start').onclick = () => { startGrid(); status(); };
  $('tiers-reload').onclick = () => {
    if (!T.dirty || confirm('Drop the edits made here and read the TextGrid again?')) open(T.n);
  };
  $('tiers-add').onclick = () => addTier('interval', newTierName('tier'));
  $('tiers-add-point').onclick = () => addTier('point', newTierName('points'));
  window.addEventListener('mousemove', dragTo);
  window.addEventListener('mouseup', endDrag);
  window.addEventListener('beforeunload', (ev) => { if (T.dirty) { ev.preventDefault(); ev.returnValue = ''; } });
  status();
}

// The tiers' state, for the browser tests.
export const state = T;
export const actions = { addBoundary, removeBoundary, save, undo, addTier, open };
