// The live page: the stream of frames, waveform ranges and pitch records from /api/live, kept for
// the longest span it can show and drawn scrolling, the newest at the right.
const token = new URL(import.meta.url).searchParams.get('t');
const api = (path) => `${path}${path.includes('?') ? '&' : '?'}t=${token}`;

const LEFT = 70, RIGHT = 56, CHANNELS = 40, KEEP = 3200;  // frames kept: 32 s
// Pixels per channel: as many as let the page fill the window's height (a lecture hall's
// screen gets tall panels), from 3 to 8.
let ROW = 5;

const state = {
  config: null, name: '', span: 10, latest: -1, seconds: 0,
  t: new Float64Array(KEEP).fill(-1), levels: new Int8Array(KEEP * 2 * CHANNELS),
  low: new Float32Array(KEEP), high: new Float32Array(KEEP), hasWave: new Uint8Array(KEEP),
  frameOf: new Int32Array(KEEP).fill(-1), pitch: [], peak: 0, clipUntil: 0, received: 0, pitchReceived: 0,
  drawn: 0, events: 0, saved: [], problem: '', status: 'connecting', cursor: null, behind: 0, overruns: 0,
  skipped: 0, skippedUntil: 0, reportedUpTo: -1, drawReports: [], reportsSent: 0,
};
window.live = state;
const $ = (id) => document.getElementById(id);

function reset(name) {
  state.name = name;
  state.latest = -1;
  state.reportedUpTo = -1;
  state.skipped = 0;
  state.t.fill(-1);
  state.frameOf.fill(-1);
  state.hasWave.fill(0);
  state.pitch = [];
}

function onFrames(d) {
  for (const f of d.frames) {
    const i = f.n % KEEP;
    state.frameOf[i] = f.n;
    state.t[i] = f.t;
    state.levels.set(f.l, i * 2 * CHANNELS);
    if (f.n > state.latest) state.latest = f.n;
    state.received++;
  }
  for (const [n, lo, hi] of d.wave) {
    const i = n % KEEP;
    state.low[i] = lo; state.high[i] = hi; state.hasWave[i] = 1;
  }
  for (const [rec, t, f0] of d.pitch) { state.pitch.push({ rec, t, f0 }); state.pitchReceived++; }
  const oldest = d.seconds - 35;
  while (state.pitch.length && state.pitch[0].t < oldest) state.pitch.shift();
  state.seconds = d.seconds;
  state.peak = Math.max(state.peak * 0.8, d.peak);
  if (d.clipped > 0) state.clipUntil = performance.now() + 2000;
  state.behind = d.behind;
  state.overruns = d.overruns;
  if (d.skipped > 0) {
    state.skipped += d.skipped;
    state.skippedUntil = performance.now() + 4000;
  }
}

// When each frame was first drawn, sent a few times a second: [first, last, t] per animation
// frame that drew new ones, beside this clock's now, so that the server can put them on its own.
const REPORT_MS = 500, REPORT_MAX = 256;

function noteDrawn() {
  if (state.latest <= state.reportedUpTo) return;
  state.drawReports.push([state.reportedUpTo + 1, state.latest, performance.now()]);
  if (state.drawReports.length > REPORT_MAX) state.drawReports.shift();
  state.reportedUpTo = state.latest;
}

function sendDrawn() {
  if (state.drawReports.length) {
    const body = JSON.stringify({ now: performance.now(), frames: state.drawReports });
    state.drawReports = [];
    fetch(api('/api/drawn'), { method: 'POST', body }).then(() => { state.reportsSent++; }, () => {});
  }
  setTimeout(sendDrawn, REPORT_MS);
}

function setStatus(s, text) {
  state.status = s;
  const el = $('status');
  el.className = `status ${s}`;
  el.textContent = text;
}

function connect() {
  const es = new EventSource(api('/api/live'));
  es.addEventListener('start', (e) => {
    const d = JSON.parse(e.data);
    reset(d.name);
    setStatus('recording', `● recording ${d.name}`);
  });
  es.addEventListener('frames', (e) => {
    state.events++;
    onFrames(JSON.parse(e.data));
    if (state.status !== 'recording' && state.status !== 'saved') setStatus('recording', `● recording ${state.name}`);
  });
  es.addEventListener('saved', (e) => {
    const d = JSON.parse(e.data);
    state.saved.push(d);
    setStatus('saved', `saved ${d.name}`);
    $('saved').textContent = state.saved.map((s) => `saved ${s.path} (${s.duration_s} s${s.error ? ', ' + s.error : ''})`).join(' · ');
  });
  es.addEventListener('problem', (e) => {
    state.problem = JSON.parse(e.data).message;
    $('problem').hidden = false;
    $('problem').textContent = state.problem;
  });
  es.addEventListener('end', () => { es.close(); if (state.status !== 'saved') setStatus('', 'ended'); else setStatus('saved', $('status').textContent + ' · ended'); });
  // EventSource reconnects by itself and says where it left off (Last-Event-ID).
  es.onerror = () => { if (es.readyState !== EventSource.CLOSED && state.status !== 'saved') setStatus('', 'reconnecting…'); };
  state.source = es;
}

async function stop(next) {
  const r = await fetch(api(`/api/stop${next ? '?next=1' : ''}`), { method: 'POST' });
  if (!r.ok) { $('problem').hidden = false; $('problem').textContent = (await r.json()).error; }
  else setStatus('', 'saving…');
}

// ---- drawing ----

function plotWidth() { return Math.max(200, $('plots').clientWidth - 28 - LEFT - RIGHT); }

// The kept frame shown at time t: the latest whose start is at or before t.
function frameAt(t) {
  if (state.latest < 0) return -1;
  const last = state.latest % KEEP;
  if (state.frameOf[last] === state.latest && t >= state.t[last] + 0.0101) return -1;  // not come yet
  let n = Math.min(state.latest, Math.floor(t * 100) + 1);
  for (let k = 0; k < 4 && n >= 0; k++, n--) {
    const i = n % KEEP;
    if (state.frameOf[i] === n && state.t[i] <= t) return n;
  }
  return -1;
}

function view() {
  const right = Math.max(state.seconds, state.span);
  return { left: right - state.span, right };
}

function drawPanel(id, p, panel) {
  const cv = $(id), w = plotWidth();
  if (cv.width !== w + LEFT + RIGHT) cv.width = w + LEFT + RIGHT;
  const ctx = cv.getContext('2d'), h = CHANNELS * ROW;
  ctx.fillStyle = '#111'; ctx.fillRect(0, 0, cv.width, cv.height);
  const img = ctx.createImageData(w, h), { left, right } = view(), lowest = panel.levels[0];
  for (let x = 0; x < w; x++) {
    const n = frameAt(left + (x + 0.5) * (right - left) / w);
    const base = n < 0 ? -1 : (n % KEEP) * 2 * CHANNELS + p * CHANNELS;
    for (let c = 0; c < CHANNELS; c++) {
      const rgb = base < 0 ? [0, 0, 0] : panel.colours[state.levels[base + c] - lowest];
      for (let r = 0; r < ROW; r++) {
        const o = ((c * ROW + r) * w + x) * 4;
        img.data[o] = rgb[0]; img.data[o + 1] = rgb[1]; img.data[o + 2] = rgb[2]; img.data[o + 3] = 255;
      }
    }
  }
  ctx.putImageData(img, LEFT, 0);
  // Channel labels: CF in Hz, channel 0 (the highest) at the top.
  ctx.fillStyle = '#bbb'; ctx.font = '13px system-ui'; ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
  // Each label names the channel in the middle of its group of rows, so none leaves the panel.
  const step = ROW >= 4 ? 5 : 10;
  for (let c = Math.floor(step / 2); c < CHANNELS; c += step) {
    const cf = state.config.cf_hz[c];
    ctx.fillText(cf >= 1000 ? `${(cf / 1000).toFixed(1)} kHz` : `${Math.round(cf)} Hz`, LEFT - 6, c * ROW + ROW / 2);
  }
  drawPitch(ctx, w, h);
}

function drawPitch(ctx, w, h) {
  const { left, right } = view(), top = state.config.f0_max_hz;
  const y = (f) => h - (f / top) * h;
  ctx.save();
  ctx.beginPath();
  let drawing = false, last = null;
  for (const p of state.pitch) {
    if (p.t < left - 0.05 || p.t > right) { drawing = false; continue; }
    if (p.f0 <= 0 || (last && p.t - last.t > 0.05)) drawing = false;
    last = p;
    if (p.f0 <= 0) continue;
    const x = LEFT + (p.t - left) / (right - left) * w;
    if (drawing) ctx.lineTo(x, y(p.f0)); else ctx.moveTo(x, y(p.f0));
    drawing = true;
  }
  ctx.strokeStyle = '#000'; ctx.lineWidth = 5; ctx.stroke();
  ctx.strokeStyle = '#7fffd4'; ctx.lineWidth = 2.5; ctx.stroke();
  ctx.restore();
  ctx.fillStyle = '#7fffd4'; ctx.font = '13px system-ui'; ctx.textAlign = 'left'; ctx.textBaseline = 'middle';
  for (let f = 0; f <= top; f += 100) ctx.fillText(f === top ? `${f} Hz` : `${f}`, LEFT + w + 6, Math.min(h - 8, Math.max(8, y(f))));
}

function drawWave() {
  const cv = $('wave'), w = plotWidth();
  if (cv.width !== w + LEFT + RIGHT) cv.width = w + LEFT + RIGHT;
  const ctx = cv.getContext('2d'), h = cv.height, { left, right } = view();
  ctx.fillStyle = '#181820'; ctx.fillRect(0, 0, cv.width, h);
  ctx.fillStyle = '#8ab4ff';
  for (let x = 0; x < w; x++) {
    const n = frameAt(left + (x + 0.5) * (right - left) / w);
    if (n < 0 || !state.hasWave[n % KEEP]) continue;
    const lo = state.low[n % KEEP], hi = state.high[n % KEEP];
    const y0 = h / 2 - hi * h / 2, y1 = h / 2 - lo * h / 2;
    ctx.fillRect(LEFT + x, y0, 1, Math.max(1, y1 - y0));
  }
  ctx.fillStyle = '#bbb'; ctx.font = '13px system-ui'; ctx.textAlign = 'right';
  ctx.fillText('+1', LEFT - 6, 12); ctx.fillText('−1', LEFT - 6, h - 4);
}

function drawAxis() {
  const cv = $('axis'), w = plotWidth();
  if (cv.width !== w + LEFT + RIGHT) cv.width = w + LEFT + RIGHT;
  const ctx = cv.getContext('2d'), { left, right } = view();
  ctx.clearRect(0, 0, cv.width, cv.height);
  ctx.fillStyle = '#ccc'; ctx.strokeStyle = '#888'; ctx.font = '14px system-ui'; ctx.textAlign = 'center';
  const step = state.span > 20 ? 5 : state.span > 8 ? 1 : 0.5;
  for (let s = Math.ceil(left / step) * step; s <= right; s += step) {
    const x = LEFT + (s - left) / (right - left) * w;
    ctx.beginPath(); ctx.moveTo(x, 0); ctx.lineTo(x, 6); ctx.stroke();
    ctx.fillText(`${+s.toFixed(1)} s`, x, 22);
  }
}

function drawLegend() {
  const cv = $('legend'), w = plotWidth(), panel = state.config.panels[0];
  if (cv.width !== w + LEFT + RIGHT) cv.width = w + LEFT + RIGHT;
  const ctx = cv.getContext('2d'), n = panel.colours.length;
  ctx.clearRect(0, 0, cv.width, cv.height);
  const bw = Math.min(w, 400);
  for (let i = 0; i < n; i++) {
    const [r, g, b] = panel.colours[i];
    ctx.fillStyle = `rgb(${r},${g},${b})`;
    ctx.fillRect(LEFT + i * bw / n, 4, bw / n + 1, 12);
  }
  ctx.fillStyle = '#ccc'; ctx.font = '13px system-ui'; ctx.textAlign = 'left';
  ctx.fillText(`level ${panel.levels[0]}`, LEFT, 30);
  ctx.textAlign = 'right'; ctx.fillText('0 (fixed top of the scale)', LEFT + bw, 30);
}

function drawMeter() {
  const cv = $('meter'), ctx = cv.getContext('2d'), w = cv.width, h = cv.height;
  const db = state.peak > 0 ? 20 * Math.log10(state.peak) : -90, fill = Math.max(0, Math.min(1, (db + 60) / 60));
  ctx.fillStyle = '#222'; ctx.fillRect(0, 0, w, h);
  const g = ctx.createLinearGradient(0, 0, w, 0);
  g.addColorStop(0, '#2a2'); g.addColorStop(0.8, '#dd2'); g.addColorStop(1, '#e22');
  ctx.fillStyle = g; ctx.fillRect(0, 0, w * fill, h);
  ctx.fillStyle = '#fff'; ctx.font = '13px system-ui'; ctx.textBaseline = 'middle';
  ctx.fillText(`${db > -90 ? db.toFixed(0) : '−∞'} dBFS`, 6, h / 2);
  const clipping = performance.now() < state.clipUntil;
  $('clip').hidden = !clipping;
  state.clipping = clipping;
  // The analysis fell behind: the display skipped what it could not show in time; the recording
  // and its saved set keep all of it.
  const skipping = performance.now() < state.skippedUntil;
  $('behind').hidden = !(state.behind > 5 || skipping);
  $('behind').textContent = skipping
    ? `the machine fell behind: the display skipped ${(state.skipped / 100).toFixed(2)} s (the recording keeps all of it)`
    : `display behind by ${(state.behind / 100).toFixed(2)} s`;
}

function drawReadout() {
  const c = state.cursor;
  if (!c) return;
  const { left, right } = view(), w = plotWidth();
  const t = left + (c.x - LEFT) / w * (right - left);
  if (c.x < LEFT || c.x >= LEFT + w) return;
  const n = frameAt(t);
  let text = `${t.toFixed(3)} s`;
  if (n >= 0) text += ` · frame ${n}`;
  if (c.panel !== undefined && c.y >= 0 && c.y < CHANNELS * ROW && n >= 0) {
    const ch = Math.floor(c.y / ROW), p = state.config.panels[c.panel];
    text += ` · channel ${ch} (${Math.round(state.config.cf_hz[ch])} Hz) · ${p.name} level ${state.levels[(n % KEEP) * 2 * CHANNELS + c.panel * CHANNELS + ch]}`;
  }
  let best = null;
  for (const p of state.pitch) if (!best || Math.abs(p.t - t) < Math.abs(best.t - t)) best = p;
  if (best && Math.abs(best.t - t) < 0.02) text += ` · ${best.f0 > 0 ? `f0 ${best.f0.toFixed(1)} Hz` : 'unvoiced'}`;
  $('readout').textContent = text;
}

function draw() {
  if (state.config) {
    drawWave();
    drawPanel('env', 0, state.config.panels[0]);
    drawPanel('syn', 1, state.config.panels[1]);
    drawAxis();
    drawLegend();
    drawMeter();
    drawReadout();
    state.drawn++;
    state.drawnLatest = state.latest;
    noteDrawn();
  }
  requestAnimationFrame(draw);
}

// The panels get the rows that fit the window's height, the waveform what is left (80 to 200
// pixels); a line is kept for what was saved.
function layout() {
  const env = $('env'), syn = $('syn'), wave = $('wave');
  const others = document.body.offsetHeight - env.height - syn.height - wave.height;
  const room = window.innerHeight - others - 24;
  const row = Math.max(3, Math.min(8, Math.floor((room - 80) / (2 * CHANNELS))));
  const waveHeight = Math.max(80, Math.min(200, room - 2 * CHANNELS * row));
  if (row !== ROW || env.height !== CHANNELS * row) {
    ROW = row;
    env.height = syn.height = CHANNELS * ROW;
  }
  if (wave.height !== waveHeight) wave.height = waveHeight;
  state.row = ROW;
}

async function main() {
  state.config = await (await fetch(api('/api/config'))).json();
  $('facts').textContent = `${state.config.source} · ${state.config.rate}/s · pitch at ${state.config.pitch_rate}/s`;
  $('env-heading').textContent = state.config.panels[0].label;
  $('syn-heading').textContent = state.config.panels[1].label;
  $('span').onchange = (e) => { state.span = +e.target.value; };
  $('stop').onclick = () => stop(false);
  $('next').onclick = () => stop(true);
  for (const [id, panel] of [['env', 0], ['syn', 1], ['wave', undefined]]) {
    $(id).onmousemove = (e) => { state.cursor = { x: e.offsetX, y: e.offsetY, panel }; };
    $(id).onmouseleave = () => { state.cursor = null; };
  }
  layout();
  window.addEventListener('resize', layout);
  connect();
  requestAnimationFrame(draw);
  setTimeout(sendDrawn, REPORT_MS);
}
main();
