// Playing a span of the recording: its bytes fetched from the server's WAV with a byte range,
// a WAV header put before them, played through Web Audio.
import { byteRange, playSamples } from './scale.js?t=@TOKEN@';

let audioContext = null;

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

// A playing span: stop() ends it; head is where the sound is, in seconds (null before it starts).
export class Playing {
  constructor() { this.source = null; this.head = null; this.stopped = false; }
  stop() {
    this.stopped = true;
    if (this.source) { try { this.source.stop(); } catch (e) { /* already ended */ } }
  }
}

// Plays [t0, t1] of the recording a (the entry's "audio" field) of the file at wavUrl. on.moved
// is called as the head moves, on.ended when the sound ends by itself. log gets the request.
// Throws when the sound cannot be had or played.
export async function play(playing, a, wavUrl, t0, t1, log, on) {
  const [s0, s1] = playSamples(t0, t1, a.rate, a.samples);
  const range = byteRange(a.data_offset, s0, s1);
  const r = await fetch(wavUrl, { headers: { Range: range } });
  log.push({ kind: 'audio', url: wavUrl, range, status: r.status, t0, t1 });
  if (r.status !== 206) throw new Error('the server answered ' + r.status + ' to ' + range);
  const pcm = await r.arrayBuffer();
  if (playing.stopped) return;
  audioContext = audioContext || new AudioContext();
  const buffer = await audioContext.decodeAudioData(wavOf(pcm, a.rate));
  if (playing.stopped) return;
  const source = audioContext.createBufferSource();
  source.buffer = buffer;
  source.connect(audioContext.destination);
  const start = audioContext.currentTime;
  source.start();
  playing.source = source;
  source.onended = () => { if (!playing.stopped) on.ended(); };
  const tick = () => {
    if (playing.stopped) return;
    playing.head = t0 + (audioContext.currentTime - start);
    on.moved();
    requestAnimationFrame(tick);
  };
  tick();
}
