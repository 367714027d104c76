// The server's answers. Every request carries the session's token, which the page was given in
// its own address.
const TOKEN = new URLSearchParams(location.search).get('t') || '';

export function url(path, params) {
  const q = new URLSearchParams(params || {});
  q.set('t', TOKEN);
  return path + '?' + q.toString();
}

const notJson = () => ({ error: 'the answer is not JSON' });
async function refused(r) {
  const body = await r.json().catch(notJson);
  return new Error(body.error || ('HTTP ' + r.status));
}

export async function getJson(path, params) {
  const r = await fetch(url(path, params));
  const body = await r.json().catch(notJson);
  if (!r.ok) throw new Error(body.error || ('HTTP ' + r.status));
  return body;
}

// Frames f0..f1-1 of entry n in at most cols columns: per column the levels of every panel in
// turn (perColumn a column), then their values. log gets one line per request.
export async function getFrames(n, f0, f1, cols, perColumn, log) {
  const u = url(`/api/frames/${n}`, { f0, f1, cols });
  const r = await fetch(u);
  log.push({ kind: 'frames', url: u, status: r.status, f0, f1, cols });
  if (!r.ok) throw await refused(r);
  const buf = await r.arrayBuffer(), c = +r.headers.get('X-Columns');
  return { first: f0, count: f1 - f0, columns: c,
           levels: new Int8Array(buf, 0, c * perColumn), values: new Float32Array(buf, c * perColumn, c * perColumn) };
}

// Samples s0..s1-1 of entry n's recording as (lowest, highest) pairs in at most cols columns.
export async function getWave(n, s0, s1, cols, log) {
  const u = url(`/api/wave/${n}`, { s0, s1, cols });
  const r = await fetch(u);
  log.push({ kind: 'wave', url: u, status: r.status });
  if (!r.ok) throw await refused(r);
  const buf = await r.arrayBuffer(), c = +r.headers.get('X-Columns');
  return { first: s0, count: s1 - s0, columns: c, mm: new Float32Array(buf) };
}
