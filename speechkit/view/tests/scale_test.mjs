// The page's arithmetic against fixed numbers: where frames lie (a chunk of the model's input
// starts a new frame), which frame and which server column each pixel column shows, the samples
// and bytes a selection plays, the time axis's ticks and the colours of levels.
// Run: node --test speechkit/view/tests/scale_test.mjs
import assert from 'node:assert/strict';
import test from 'node:test';

import * as scale from '../page/scale.js';

// 40000 samples in 10 ms frames, as the server describes them: 205 frames in the first chunk of
// 32756 samples (the last of them 116 samples long), then 46 in the second.
const model = { rate: 16000, frame_samples: 160, samples: 40000, frame_runs: { frame: [0, 205], sample: [0, 32756] } };
const clock = scale.frameClock(model, 251);
const at = (sample) => (sample + 0.5) / 16000;  // a time well inside that sample

test('frames start every 160 samples and anew at the second chunk', () => {
  const starts = [[0, 0], [1, 160], [204, 32640], [205, 32756], [206, 32916], [250, 39956]];
  for (const [f, s] of starts) assert.equal(scale.frameStart(clock, f), s, `frame ${f}`);
  assert.equal(scale.frameTime(clock, 205), 32756 / 16000);
});

test('a time falls in the frame whose samples hold it', () => {
  const cases = [
    [0, 0], [159, 0], [160, 1],
    [32639, 203], [32640, 204], [32755, 204],  // the short last frame of the first chunk
    [32756, 205], [32915, 205], [32916, 206],
    [39999, 250], [45000, 250],                // past the last frame: the last
  ];
  for (const [s, f] of cases) assert.equal(scale.frameAt(clock, at(s)), f, `sample ${s}`);
  assert.equal(scale.frameAt(clock, -1), 0);
  assert.equal(scale.frameAt(scale.frameClock({ ...model, frame_runs: { frame: [], sample: [] } }, 0), 0.5), -1);
});

test('each pixel column shows the frame its centre falls in', () => {
  // 8 columns over 0.1 s: 12.5 ms a column, centres at 6.25, 18.75, ... ms.
  const view = { t0: 0, t1: 0.1, width: 8 };
  const frames = Array.from({ length: 8 }, (_, x) => scale.frameOfPixel(clock, view, x));
  assert.deepEqual(frames, [0, 1, 3, 4, 5, 6, 8, 9]);
  assert.equal(scale.xOf(view, 0.05), 4);
  assert.equal(scale.tOf(view, 2), 0.025);
});

test('the server\'s columns hold the frames the server put in them', () => {
  // Frames 10..16 in 3 columns: 10-11, 12-13, 14-16.
  const d = { first: 10, count: 7, columns: 3 };
  assert.deepEqual([0, 1, 2].map((i) => scale.columnFrames(d, i)), [[10, 12], [12, 14], [14, 17]]);
  const cases = [[9, -1], [10, 0], [11, 0], [12, 1], [13, 1], [14, 2], [16, 2], [17, -1]];
  for (const [f, i] of cases) assert.equal(scale.columnOf(d, f), i, `frame ${f}`);
  assert.equal(scale.columnOf(null, 10), -1);
  // Every frame, in answers of every shape, lies in the column columnOf names.
  for (const [count, columns] of [[1, 1], [5, 5], [12, 5], [300, 7], [1000, 999]])
    for (let f = 0; f < count; f++) {
      const dd = { first: 3, count, columns }, [a, b] = scale.columnFrames(dd, scale.columnOf(dd, f + 3));
      assert.ok(a <= f + 3 && f + 3 < b, `${count} frames in ${columns} columns, frame ${f + 3}`);
    }
});

test('pixel columns map to the answer\'s columns, pending or past the end', () => {
  const view = { t0: 0, t1: 0.1, width: 8 };
  const d = { first: 2, count: 6, columns: 3 };  // frames 2-3, 4-5, 6-7
  const P = scale.PAST_END, M = scale.MISSING;
  assert.deepEqual(Array.from(scale.pixelColumns(clock, view, d, 0.1)), [M, M, 0, 1, 1, 2, M, M]);
  assert.deepEqual(Array.from(scale.pixelColumns(clock, view, d, 0.08)), [M, M, 0, 1, 1, 2, P, P]);
  assert.deepEqual(Array.from(scale.pixelColumns(clock, view, null, 0.1)), [M, M, M, M, M, M, M, M]);
});

test('the view asks for the frames it shows, at most one column a pixel', () => {
  const cases = [
    [{ t0: 2.0, t1: 2.1, width: 1000 }, { f0: 200, f1: 211, cols: 11 }],  // across the chunk's end
    [{ t0: 0, t1: 2.5, width: 1000 }, { f0: 0, f1: 251, cols: 251 }],
    [{ t0: 0, t1: 2.5, width: 100 }, { f0: 0, f1: 251, cols: 100 }],
    [{ t0: 0.01, t1: 0.02, width: 100 }, { f0: 1, f1: 2, cols: 1 }],      // exactly one frame
  ];
  for (const [view, want] of cases) assert.deepEqual(scale.framesRequest(clock, view), want, JSON.stringify(view));
});

test('a selection plays the samples nearest its ends and their bytes', () => {
  const cases = [
    // t0, t1 at 8000/s of 8000 samples -> samples [s0, s1)
    [0.1, 0.2, [800, 1600]],
    [0.10006, 0.20007, [800, 1601]],  // 800.48 and 1600.56 rounded
    [0.5, 0.5, [4000, 4001]],         // at least one sample
    [0.9, 1.7, [7200, 8000]],         // up to the end
    [1.2, 1.5, [7999, 8000]],         // past the end: the last sample
    [-0.1, 0.001, [0, 8]],
  ];
  for (const [t0, t1, want] of cases) assert.deepEqual(scale.playSamples(t0, t1, 8000, 8000), want, `${t0}..${t1}`);
  // 16-bit samples after a 44-byte header: the range names the last byte, not the one after.
  assert.equal(scale.byteRange(44, 800, 1600), 'bytes=1644-3243');
  assert.equal(scale.byteRange(44, 0, 1), 'bytes=44-45');
});

test('the waveform asks for every sample the view touches', () => {
  assert.deepEqual(scale.waveRequest({ t0: 0.10006, t1: 0.20007, width: 50 }, 8000, 8000), { s0: 800, s1: 1601, cols: 50 });
  assert.deepEqual(scale.waveRequest({ t0: 0.1, t1: 0.101, width: 50 }, 8000, 8000), { s0: 800, s1: 808, cols: 8 });
  assert.deepEqual(scale.waveRequest({ t0: 0.9, t1: 2, width: 2000 }, 8000, 8000), { s0: 7200, s1: 8000, cols: 800 });
});

test('the view stays inside the file and at least a few frames wide', () => {
  const cases = [
    [[-1, 0.5], [0, 1.5]],
    [[5.9, 6.4], [5.5, 6]],
    [[1, 1.01], [1, 1.04]],
    [[2, 9], [0, 6]],
  ];
  for (const [[t0, t1], want] of cases) assert.deepEqual(scale.clampView(t0, t1, 6, 0.04), want, `${t0}..${t1}`);
  // Zooming in by two at 1.5 s keeps 1.5 s under the same pixel (a quarter of the way in).
  assert.deepEqual(scale.zoomView({ t0: 1, t1: 3, width: 400 }, 0.5, 1.5, 6, 0.04), [1.25, 2.25]);
  assert.deepEqual(scale.zoomView({ t0: 1, t1: 3, width: 400 }, 4, 2, 6, 0.04), [0, 6]);
});

test('ticks fall on round times with as many decimals as their step', () => {
  const whole = scale.timeTicks({ t0: 0, t1: 6.748, width: 1360 }, 90);
  assert.deepEqual(whole.map((t) => t.label),
    ['0.0', '0.5', '1.0', '1.5', '2.0', '2.5', '3.0', '3.5', '4.0', '4.5', '5.0', '5.5', '6.0', '6.5']);
  assert.deepEqual(whole.slice(0, 4).map((t) => t.x), [0, 101, 202, 302]);
  const close = scale.timeTicks({ t0: 1.23, t1: 1.31, width: 800 }, 90);
  assert.deepEqual(close.map((t) => t.label), ['1.23', '1.24', '1.25', '1.26', '1.27', '1.28', '1.29', '1.30', '1.31']);
  assert.equal(close[1].x, 100);
  assert.deepEqual([[1, 100, 28], [400, 200, 28], [0.04, 1400, 90]].map(([s, px, min]) => scale.niceStep(s, px, min)),
    [0.5, 100, 0.005]);
});

test('levels take the colours of their panel, NO_PANEL none', () => {
  const panel = { levels: [-80, 0], colours: Array.from({ length: 81 }, (_, i) => [i, 2 * i, 0]) };
  const cases = [[-80, [0, 0, 0]], [-79, [1, 2, 0]], [-1, [79, 158, 0]], [0, [80, 160, 0]],
                 [-100, [0, 0, 0]], [5, [80, 160, 0]]];
  for (const [level, colour] of cases) assert.deepEqual(scale.levelColour(panel, level), colour, `level ${level}`);
  assert.equal(scale.levelColour(panel, scale.NO_PANEL), null);
  // Three panels of 40, 40 and 12 channels: where each starts in a column.
  assert.deepEqual(scale.panelOffsets([{ channels: 40 }, { channels: 40 }, { channels: 12 }]),
    { at: [0, 40, 80], perColumn: 92 });
});

test('the cursor finds the nearest pitch point within reach', () => {
  const pitch = { t: [1, 1.5, 2, 2.5] };
  assert.equal(scale.pitchStep(pitch), 0.5);
  assert.equal(scale.pitchStep({ t: [3] }), 0.01);
  const cases = [[1.2, 0], [1.3, 1], [2.5, 3], [2.8, 3], [2.81, -1], [0.75, 0], [0.69, -1]];
  for (const [t, i] of cases) assert.equal(scale.nearestPoint(pitch.t, t, 0.3), i, `at ${t}`);
  assert.equal(scale.nearestPoint([], 1, 0.3), -1);
});

test('labels: the channels NAME.png labels, with its words', () => {
  assert.deepEqual([6400, 950, 12000, 1000].map(scale.hzLabel), ['6.4k', '950', '12k', '1.0k']);
  const labels = Array(40).fill('');
  Object.assign(labels, { 0: '6.4k', 5: '3.2k', 35: '327', 39: '130' });
  assert.deepEqual(scale.channelTicks(labels),
    [{ ch: 0, label: '6.4k' }, { ch: 5, label: '3.2k' }, { ch: 35, label: '327' }, { ch: 39, label: '130' }]);
  assert.deepEqual(scale.channelTicks(undefined), []);
});

test('crowded pitch points: each column its range and middle half', () => {
  // 100 pixels over 1 s: records every 2 ms, five a column. Column 0 holds 100, 0 (unvoiced),
  // 300, 110, 120; column 1 a steady 200; column 2 nothing voiced; column 3 one record.
  const view = { t0: 0, t1: 1, width: 100 };
  const t = [0.000, 0.002, 0.004, 0.006, 0.008, 0.010, 0.012, 0.014, 0.016, 0.018, 0.020, 0.022, 0.030];
  const f0 = [100, 0, 300, 110, 120, 200, 200, 200, 200, 200, 0, 0, 95];
  const cols = scale.pitchColumns(view, { t, f0 }, 0, t.length);
  assert.deepEqual(cols, [
    { x: 0, n: 4, lo: 100, q1: 100, q3: 300, hi: 300 },  // sorted 100 110 120 300: v[0], v[3]
    { x: 1, n: 5, lo: 200, q1: 200, q3: 200, hi: 200 },
    { x: 3, n: 1, lo: 95, q1: 95, q3: 95, hi: 95 },
  ]);
  // Nine values 1..9: the middle half is v[2] .. v[6].
  const nine = { t: Array.from({ length: 9 }, (_, i) => 0.5 + i * 0.001), f0: [9, 1, 8, 2, 7, 3, 6, 4, 5] };
  assert.deepEqual(scale.pitchColumns(view, nine, 0, 9), [{ x: 50, n: 9, lo: 1, q1: 3, q3: 7, hi: 9 }]);
  // Points outside the view are no column's.
  assert.deepEqual(scale.pitchColumns({ t0: 0.1, t1: 0.2, width: 10 }, { t, f0 }, 0, t.length), []);
});

test('the list leaves off the folder every file lies in, and no more', () => {
  const cases = [
    [['rec/speech.wav', 'rec/speech2.wav'], 'rec/'],
    [['/data/a/x.wav', '/data/b/y.wav', '/data/a/z.wav'], '/data/'],
    [['/data/take1.wav'], '/data/'],
    [['/data/ab/x.wav', '/data/abc/x.wav'], '/data/'],  // a folder, not a common start of names
    [['/x.wav', 'rel/y.wav'], ''],
    [['/x.wav', '/y.wav'], '/'],
    [['x.wav', 'y.wav'], ''],
    [[], ''],
  ];
  for (const [paths, want] of cases) assert.equal(scale.sharedFolder(paths), want, paths.join(' '));
});

test('device pixels take the CSS pixel their centre lies in', () => {
  const cases = [
    [3, 3, [0, 1, 2]],
    [3, 6, [0, 0, 1, 1, 2, 2]],              // twice as many
    [4, 5, [0, 1, 2, 2, 3]],                 // 1.25 device pixels a CSS pixel
    [4, 6, [0, 1, 1, 2, 3, 3]],              // 1.5
    [2, 0, []],
  ];
  for (const [css, device, want] of cases) assert.deepEqual(Array.from(scale.cssPixelOf(css, device)), want, `${css} in ${device}`);
});
