"""The speechkit module against the programs and soundio, run by CTest with Debian's python3.

The environment names the build: KIT_BIN_DIR (the programs), KIT_SOURCE_DIR (the repository),
SOUNDIO_DUMP (the helper that prints what soundio makes of a file).
"""
import csv
import json
import math
import os
import pathlib
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import unittest
import warnings
import wave

import numpy as np

import speechkit

BIN = os.environ["KIT_BIN_DIR"]
SOURCE = os.environ["KIT_SOURCE_DIR"]
SPEECH = os.path.join(SOURCE, "examples", "speech16k.raw")
COEFF = os.path.join(BIN, "coeff.dat")


# The programs run without the sanitizer runtime the interpreter may have been given: they carry
# their own (clang links it into them, and two of them refuse to start).
PROGRAM_ENV = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}


def speech16k():
    return np.fromfile(SPEECH, dtype="<i2")


def to_int16(x):
    """The conversion the module promises for float input: x * 32768, halves away from zero."""
    v = np.asarray(x, dtype=np.float64) * 32768.0
    v = np.where(v >= 0, np.floor(v + 0.5), np.ceil(v - 0.5))
    return np.clip(v, -32768, 32767).astype("<i2")


class Scratch:
    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="speechkit_test.")
        return self.path

    def __exit__(self, *exc):
        shutil.rmtree(self.path)


def run_earmodel(samples, frame_ms, coeff_path=COEFF):
    """bin/earmodel on the samples in a scratch folder: the bytes of out_env.am and out_syn.am."""
    with Scratch() as d:
        np.asarray(samples, dtype="<i2").tofile(os.path.join(d, "input.am"))
        with open(os.path.join(d, "am.par"), "w") as f:
            f.write(f"{len(samples)}\n{frame_ms}\n")
        shutil.copy(coeff_path, os.path.join(d, "coeff.dat"))
        subprocess.run([os.path.join(BIN, "earmodel")], cwd=d, check=True, env=PROGRAM_ENV)
        with open(os.path.join(d, "out_err.am")) as f:
            err = f.read()
        if err:
            raise AssertionError("earmodel failed: " + err)
        with open(os.path.join(d, "out_env.am"), "rb") as f:
            env = f.read()
        with open(os.path.join(d, "out_syn.am"), "rb") as f:
            syn = f.read()
        return env, syn


def soundio_dump(path, rate, channel=None):
    """What soundio::prepare (speechkit analyse's reading) makes of a file at a rate."""
    args = [os.environ["SOUNDIO_DUMP"], path, str(rate)] + ([] if channel is None else [str(channel)])
    return np.frombuffer(subprocess.run(args, check=True, capture_output=True, env=PROGRAM_ENV).stdout, "<i2")


def write_wav(path, samples, rate, channels):
    with wave.open(path, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def runs_unlocked(test, analysis):
    """Runs analysis (far longer than 10 ms) in a thread; fails unless this thread ran meanwhile."""
    started = threading.Event()
    result = []

    def run():
        started.set()
        result.append(analysis())

    t = threading.Thread(target=run)
    t.start()
    started.wait()
    time.sleep(0.01)
    # This line runs only when the interpreter's lock is free.
    alive = t.is_alive()
    t.join()
    test.assertTrue(alive, "the main thread could not run while the analysis ran")
    return result[0]


class EarmodelTest(unittest.TestCase):
    def assert_same_as_program(self, env, syn, program):
        self.assertEqual(env.dtype, np.float64)
        self.assertEqual(env.shape[1], 40)
        self.assertEqual(env.shape, syn.shape)
        self.assertEqual(env.astype("<f8").tobytes(), program[0])
        self.assertEqual(syn.astype("<f8").tobytes(), program[1])

    def test_bit_identical_to_the_program(self):
        x = speech16k()
        noisy = np.random.default_rng(7).uniform(-1.2, 1.2, 40000)
        cases = [
            # (what, samples given to the module, the program's samples, frame_ms)
            ("speech, int16", x, x, 10),
            ("speech, 8 ms frames", x, x, 8),
            ("float64 beyond full scale", noisy, to_int16(noisy), 10),
            ("float32", (x / 32768.0).astype(np.float32), x, 12.5),
            ("int32 holding 16-bit values", x[:20000].astype(np.int32), x[:20000], 10),
            ("a strided view", x[::2], x[::2], 10),
            ("big-endian int16", x.astype(">i2"), x, 10),
            ("uint8", (np.arange(30000) % 256).astype(np.uint8), np.arange(30000) % 256, 10),
        ]
        for what, given, expected, frame_ms in cases:
            with self.subTest(what):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    env, syn = speechkit.earmodel(given, frame_ms=frame_ms)
                self.assert_same_as_program(env, syn, run_earmodel(expected, frame_ms))

    def test_coefficients_as_path_text_or_shipped(self):
        x = speech16k()[:40000]
        with open(COEFF) as f:
            text = f.read()
        # Twenty channels: the unused ones are written as 0.0.
        lines = text.splitlines(keepends=True)
        fields = lines[40].split()
        fields[-1] = "20"
        lines[40] = " ".join(fields) + "\n"
        twenty = "".join(lines)
        with Scratch() as d:
            path = os.path.join(d, "coeff20.dat")
            with open(path, "w") as f:
                f.write(twenty)
            program = run_earmodel(x, 10, path)
            for what, coeff in [("text", twenty), ("path", path), ("bytes", twenty.encode())]:
                with self.subTest(what):
                    env, syn = speechkit.earmodel(x, coeff=coeff)
                    self.assert_same_as_program(env, syn, program)
                    self.assertTrue(np.all(env[:, 20:] == 0.0))
        shipped = speechkit.earmodel(x)
        for coeff in (text, COEFF):
            env, syn = speechkit.earmodel(x, coeff=coeff)
            self.assertTrue(np.array_equal(env, shipped[0]) and np.array_equal(syn, shipped[1]))

    def test_workers_do_not_change_the_result(self):
        x = speech16k()
        one = speechkit.earmodel(x, workers=1)
        for workers in (2, 5, None, 0):
            with self.subTest(workers=workers):
                env, syn = speechkit.earmodel(x, workers=workers)
                self.assertTrue(np.array_equal(env, one[0]) and np.array_equal(syn, one[1]))

    def test_analysis_runs_without_the_interpreter_lock(self):
        x = np.tile(speech16k(), 5)  # about 34 s
        env = runs_unlocked(self, lambda: speechkit.earmodel(x, workers=1)[0])
        self.assertEqual(env.shape[1], 40)

    def test_clipped_float_input_warns(self):
        x = np.array([0.0, 0.5, 1.0, -1.0, 2.0, -3.0] * 1000)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            speechkit.earmodel(x)
        self.assertEqual(len(caught), 1)
        self.assertIn("3000 samples", str(caught[0].message))
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            with self.assertRaises(RuntimeWarning):
                speechkit.earmodel(x)


PITCH_DEFAULTS = dict(order=2, amdf_span_ms=20, window_ms=30, step_ms=10, f0_min=60, f0_max=400,
                      preemph_percent=95, preemph_on=1)


def run_pitchtrack(samples, rate, **params):
    """bin/pitchtrack on the samples: the lines of its text file and the values of its .pit file."""
    p = dict(PITCH_DEFAULTS, **params)
    with Scratch() as d:
        np.asarray(samples, dtype="<i2").tofile(os.path.join(d, "in.raw"))
        values = ["in.raw", "out.txt", rate] + [p[k] for k in PITCH_DEFAULTS]
        labels = ["input_name", "text_name", "sample_rate"] + list(PITCH_DEFAULTS)
        with open(os.path.join(d, "amdf.ini"), "w") as f:
            f.writelines(f"{k} {v}\n" for k, v in zip(labels, values))
        subprocess.run([os.path.join(BIN, "pitchtrack"), "amdf.ini"], cwd=d, check=True, env=PROGRAM_ENV,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(os.path.join(d, "out.txt")) as f:
            lines = f.read().splitlines()
        return lines, np.fromfile(os.path.join(d, "out.pit"), dtype="<i2")


class PitchTest(unittest.TestCase):
    def test_records_are_the_programs(self):
        x16 = speech16k()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            x8 = speechkit.resample(x16, 16000, 8000)
        noisy = np.random.default_rng(11).uniform(-1.1, 1.1, 8000) * np.tile([1.0, 0.0], 4000)
        cases = [
            # (what, samples given, the program's samples, rate, parameters)
            ("16 kHz speech", x16, x16, 16000, dict(f0_min=103, f0_max=800, window_ms=25)),
            ("8 kHz speech, the defaults", x8, x8, 8000, {}),
            ("8 kHz as float", x8 / np.float32(32768), x8, 8000, dict(step_ms=7.5, order=1)),
            ("no pre-emphasis, short window", x8, x8, 8000, dict(preemph_on=0, window_ms=12, amdf_span_ms=25)),
            ("weaker pre-emphasis", x8, x8, 8000, dict(preemph_percent=50)),
            ("float beyond full scale", noisy, to_int16(noisy), 8000, {}),
            ("fewer samples than a frame", x8[:100], x8[:100], 8000, {}),
        ]
        for what, given, expected, rate, params in cases:
            with self.subTest(what):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", RuntimeWarning)
                    t, f0 = speechkit.pitch(given, rate, **params)
                lines, pit = run_pitchtrack(expected, rate, **params)
                self.assertEqual((t.dtype, f0.dtype), (np.float64, np.float64))
                self.assertEqual(len(f0), len(lines))
                self.assertEqual([line.split()[2] for line in lines], ["%.1f" % v for v in f0])
                self.assertTrue(np.array_equal(pit, np.trunc(f0).astype("<i2")))
                # the centre of each record's window, two steps before the record
                p = dict(PITCH_DEFAULTS, **params)
                step = int(rate * np.float32(p["step_ms"]) / 1000)
                window = int(rate * np.float32(p["window_ms"]) / 1000)
                n = np.arange(1, len(t) + 1)
                self.assertTrue(np.allclose(t, ((n - 3) * step + window / 2) / rate, rtol=0, atol=1e-12))
                if "speech" in what:  # a sanity check that the cases do track something
                    self.assertGreater(np.count_nonzero(f0), len(f0) // 4)

    def test_a_rate_the_lags_cannot_cover_is_resampled(self):
        # An 83 Hz voice at 22050/s, where the lags reach down to 141 Hz only: it is tracked at
        # 8000/s, from the very samples speechkit analyse makes of the file, with no warning.
        t = np.arange(22050 * 2) / 22050
        voice = 0.25 * sum(np.sin(2 * np.pi * k * 83 * t + k * k) / k for k in range(1, 36))
        with Scratch() as d:
            path = os.path.join(d, "voice.wav")
            write_wav(path, to_int16(voice), 22050, 1)
            x, rate = speechkit.read(path, mono=True)
            dumped = soundio_dump(path, 8000)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            r = speechkit.pitch(x, rate)
        self.assertEqual(r.rate, 8000)
        lines, pit = run_pitchtrack(dumped, 8000)
        self.assertEqual([line.split()[2] for line in lines], ["%.1f" % v for v in r.f0])
        self.assertTrue(np.array_equal(pit, np.trunc(r.f0).astype("<i2")))
        n = np.arange(1, len(r.time) + 1)
        self.assertTrue(np.allclose(r.time, ((n - 3) * 80 + 120) / 8000, rtol=0, atol=1e-12))
        voiced = np.flatnonzero(r.voiced)
        self.assertGreater(len(voiced), 0.9 * len(r.f0))
        self.assertTrue(np.all(np.abs(r.refined_f0[voiced[3:]] - 83.0) < 0.5), r.refined_f0[voiced])

        x16 = speech16k()
        cases = [
            # (what, samples, rate, parameters, the rate tracked at, the same run at that rate)
            ("int16 at 16000/s, 60 to 400 Hz", x16, 16000, {}, 8000,
             lambda: speechkit.pitch(speechkit.resample(x16, 16000, 8000), 8000)),
            ("float64 at 16000/s", x16 / 32768.0, 16000, {}, 8000,
             lambda: speechkit.pitch(speechkit.resample(x16 / 32768.0, 16000, 8000), 8000)),
            ("a range the lags cover at 16000/s is not resampled", x16, 16000, dict(f0_min=110), 16000,
             lambda: speechkit.pitch(x16, 16000, resample=False, f0_min=110)),
        ]
        for what, given, rate, params, tracked_at, same in cases:
            with self.subTest(what):
                r = speechkit.pitch(given, rate, **params)
                self.assertEqual(r.rate, tracked_at)
                expected = same()
                for name in ("time", "f0", "voiced", "periodicity", "refined_f0"):
                    self.assertTrue(np.array_equal(getattr(r, name), getattr(expected, name)), name)

    def test_periodicity_and_refined_f0_beside_the_tracks(self):
        rng = np.random.default_rng(4)
        t = np.arange(8000 * 2) / 8000
        tone = 0.25 * sum(np.sin(2 * np.pi * k * 150 * t + k * k) / k for k in range(1, 20))
        noise = rng.normal(0, 0.1, len(t))
        x = np.concatenate([tone, np.zeros(8000), noise]).astype(np.float32)
        r = speechkit.pitch(x, 8000)
        self.assertEqual(type(r).__name__, "Pitch")
        time, f0 = r  # unpacks as before
        self.assertIs(time, r.time)
        self.assertIs(f0, r.f0)
        for name in ("time", "f0", "periodicity", "refined_f0"):
            self.assertEqual((getattr(r, name).dtype, len(getattr(r, name))), (np.float64, len(x) // 80))
        self.assertEqual(r.voiced.dtype, np.bool_)
        self.assertTrue(np.array_equal(r.voiced, f0 > 0))
        self.assertTrue(np.array_equal(r.refined_f0 > 0, r.voiced))
        self.assertEqual(r.rate, 8000)
        tone_records = np.flatnonzero((time > 0.1) & (time < 1.9))
        noise_records = np.flatnonzero(time > 3.05)
        silence_records = np.flatnonzero((time > 2.05) & (time < 2.95))
        # The tracker's f0 is 8000 over a whole lag, 148.1 Hz; the refined f0 is the tone's.
        self.assertTrue(np.all(np.abs(f0[tone_records] - 148.148148) < 1e-4))
        self.assertTrue(np.all(np.abs(r.refined_f0[tone_records] - 150.0) < 0.5))
        self.assertGreater(np.min(r.periodicity[tone_records]), 0.8)
        self.assertLess(np.median(r.periodicity[noise_records]), 0.3)
        self.assertTrue(np.all(r.periodicity[silence_records] == 0.0))
        self.assertTrue(np.all(r.periodicity[:2] == 0.0))  # no frame behind the first two records

    def test_tracking_runs_without_the_interpreter_lock(self):
        x = np.tile(speechkit.resample(speech16k(), 16000, 8000), 300)  # about 34 minutes at 8000/s
        f0 = runs_unlocked(self, lambda: speechkit.pitch(x, 8000)[1])
        self.assertEqual(len(f0), -(-len(x) // 80))  # one record per 10 ms step


class ErrorTest(unittest.TestCase):
    def test_bad_input_raises_with_the_reason(self):
        x = speech16k()[:16000]
        with Scratch() as d:
            empty = os.path.join(d, "empty.wav")
            open(empty, "wb").close()
            header_only = os.path.join(d, "none.wav")
            write_wav(header_only, [], 16000, 1)
            stereo = os.path.join(d, "stereo.wav")
            write_wav(stereo, np.zeros(200, "<i2"), 16000, 2)
            damaged = os.path.join(d, "damaged.wav")
            with open(damaged, "wb") as f:
                f.write(b"RIFF\x24\x00\x00\x00WAVEfmt " + bytes(30))
            cases = [
                ("pitch rate too low", lambda: speechkit.pitch(x, 1000), ValueError, "Bad parameter sample_rate"),
                ("pitch f0_min too low", lambda: speechkit.pitch(x, 16000, f0_min=5), ValueError,
                 "Bad parameter f0_min: 5 Hz"),
                ("pitch step not a number", lambda: speechkit.pitch(x, 8000, step_ms="a"), ValueError, "step_ms"),
                ("pitch f0 not whole", lambda: speechkit.pitch(x, 8000, f0_max=400.5), ValueError,
                 "f0_max: 400.5 is not a whole number"),
                ("pitch order beyond 16 bits", lambda: speechkit.pitch(x, 8000, order=40000), ValueError,
                 "allowed -32768 to 32767"),
                ("pitch unknown parameter", lambda: speechkit.pitch(x, 8000, f0min=60), TypeError, "f0min"),
                ("pitch two-dimensional", lambda: speechkit.pitch(np.zeros((9, 2)), 8000), ValueError,
                 "one-dimensional"),
                ("frame length 0", lambda: speechkit.earmodel(x, frame_ms=0), ValueError, "0023"),
                ("frame length NaN", lambda: speechkit.earmodel(x, frame_ms=float("nan")), ValueError, "0023"),
                ("missing coeff.dat", lambda: speechkit.earmodel(x, coeff=os.path.join(d, "no.dat")), OSError,
                 "no.dat: cannot open the coefficient file (ERROR - 0017"),
                ("coeff text unreadable", lambda: speechkit.earmodel(x, coeff="1 2 3\nfour\n"), ValueError, "0018"),
                ("coeff of a wrong type", lambda: speechkit.earmodel(x, coeff=3), TypeError, "coeff"),
                ("negative workers", lambda: speechkit.earmodel(x, workers=-1), ValueError, "workers"),
                ("two-dimensional", lambda: speechkit.earmodel(np.zeros((100, 2), "int16")), ValueError,
                 "one-dimensional"),
                ("strings", lambda: speechkit.earmodel(np.array(["a", "b"])), TypeError, "int16 or float"),
                ("32-bit values", lambda: speechkit.earmodel(np.array([0, 40000])), ValueError, "sample 1 (40000)"),
                ("unsigned 64-bit values", lambda: speechkit.earmodel(np.array([5, 2**64 - 1], "uint64")), ValueError,
                 "sample 1 (18446744073709551615)"),
                ("missing file", lambda: speechkit.read(os.path.join(d, "no.wav")), OSError, "no.wav: cannot read"),
                ("empty file", lambda: speechkit.read(empty), OSError, "empty.wav: empty: the file holds no bytes"),
                ("a NUL byte in the path", lambda: speechkit.read(stereo + "\0.wav"), ValueError, "NUL byte"),
                ("a NUL byte in a bytes path", lambda: speechkit.read(os.fsencode(stereo) + b"\0"), ValueError,
                 "NUL byte"),
                ("no frames", lambda: speechkit.read(header_only), OSError, "empty"),
                ("damaged header", lambda: speechkit.read(damaged), OSError, "damaged.wav: "),
                ("folder", lambda: speechkit.read(d), OSError, "cannot read"),
                ("channel out of range", lambda: speechkit.read(stereo, channel=2), ValueError, "channel 2"),
                ("channel and mono", lambda: speechkit.read(stereo, channel=0, mono=True), ValueError, "not both"),
                ("unknown dtype", lambda: speechkit.read(stereo, dtype="int8"), ValueError, "dtype"),
                ("a NumPy type none of the three", lambda: speechkit.read(stereo, dtype=np.int8), ValueError,
                 "dtype must be float32, float64 or int16"),
                ("no dtype at all", lambda: speechkit.read(stereo, dtype="no such type"), ValueError, "dtype must"),
                ("rate 0", lambda: speechkit.resample(np.zeros(10, "float32"), 0, 16000), ValueError, "rates"),
                ("rate NaN", lambda: speechkit.resample(np.zeros(10), 16000, float("nan")), ValueError, "rates"),
                ("resample objects", lambda: speechkit.resample(np.array([None, 1]), 8000, 16000), TypeError,
                 "float32, float64 or int16"),
                ("resample 3-D", lambda: speechkit.resample(np.zeros((2, 2, 2)), 8000, 16000), ValueError, "frames"),
                ("resample 1 to 1000000", lambda: speechkit.resample(np.zeros(10, "float32"), 1, 1000000), ValueError,
                 "from 1 to 1000000 per second changes the rate by a factor of 1000000"),
                ("resample 1 to 1e12", lambda: speechkit.resample(np.zeros(1), 1, 1e12), ValueError,
                 "factor of 1000000000000; the resampler takes at most 65536"),
                ("resample 1e6 to 1", lambda: speechkit.resample(np.zeros(10, "int16"), 1e6, 1), ValueError,
                 "factor of 1000000"),
                ("resample beyond memory", lambda: speechkit.resample(np.zeros(10**6, "float32"), 1, 60000),
                 MemoryError, "more than this machine's"),
                ("pitch at a rate the lags cannot cover, not resampled",
                 lambda: speechkit.pitch(x, 22050, resample=False), ValueError,
                 "at 22050 samples per second the fixed lags cover only 141.3 to 1102.5 Hz, not f0_min 60 to "
                 "f0_max 400 Hz; 8000 samples per second would"),
                ("pitch range no rate covers", lambda: speechkit.pitch(x, 8000, f0_min=40, f0_max=1000), ValueError,
                 "pitch: no pitch rate covers 40 to 1000 Hz"),
                ("pitch rate too far to resample from", lambda: speechkit.pitch(x, 2000000000), ValueError,
                 "factor of 250000"),
            ]
            for what, call, kind, text in cases:
                with self.subTest(what):
                    with self.assertRaises(kind) as caught:
                        call()
                    self.assertIn(text, str(caught.exception))


    def test_earmodel_errors_say_what_is_wrong_first(self):
        x = speech16k()[:16000]
        cases = [
            (lambda: speechkit.earmodel(x, frame_ms=0), ValueError,
             "earmodel: frame_ms must come to 1 to 32767 samples at 16000/s (about 0.06 to 2048 ms) "
             "(ERROR - 0023  lunghezza del frame non valida)"),
            (lambda: speechkit.earmodel(x, coeff="1 2 3\nfour\n"), ValueError,
             "earmodel: the coefficients do not give all their numbers (too short, or not numbers) "
             "(ERROR - 0018  lettura file dei coefficienti)"),
        ]
        for call, kind, message in cases:
            with self.subTest(message):
                with self.assertRaises(kind) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)


class SoundFileTest(unittest.TestCase):
    def test_read_gives_the_samples_and_rate(self):
        rng = np.random.default_rng(3)
        stereo = rng.integers(-32768, 32768, size=(3001, 2), dtype=np.int64).astype("<i2")
        with Scratch() as d:
            path = os.path.join(d, "s.wav")
            write_wav(path, stereo, 22050, 2)
            x, rate = speechkit.read(path)
            self.assertEqual(rate, 22050)
            self.assertEqual((x.shape, x.dtype), ((3001, 2), np.float32))
            self.assertTrue(np.array_equal(x, stereo / np.float32(32768)))
            x16, _ = speechkit.read(path, dtype="int16")
            self.assertTrue(np.array_equal(x16, stereo))
            right, _ = speechkit.read(path, channel=1, dtype="float64")
            self.assertTrue(np.array_equal(right, stereo[:, 1] / 32768.0))
            mean, _ = speechkit.read(path, mono=True, dtype="float64")
            self.assertTrue(np.array_equal(mean, (stereo[:, 0] / 32768.0 + stereo[:, 1] / 32768.0) / 2))
            mono_path = os.path.join(d, "m.wav")
            write_wav(mono_path, stereo[:, 0], 8000, 1)
            m, rate = speechkit.read(mono_path)
            self.assertEqual((m.shape, rate), ((3001,), 8000))

    def test_read_takes_the_sample_type_by_name_or_numpy_type(self):
        rng = np.random.default_rng(8)
        samples = rng.integers(-32768, 32768, size=(500, 2), dtype=np.int64).astype("<i2")
        with Scratch() as d:
            path = os.path.join(d, "s.wav")
            write_wav(path, samples, 16000, 2)
            by_name = {name: speechkit.read(path, dtype=name)[0] for name in ("float32", "float64", "int16")}
            for name, given in [("float64", np.float64), ("float64", np.dtype("float64")), ("float64", "f8"),
                                ("float32", np.float32), ("float32", None), ("int16", np.int16),
                                ("int16", np.dtype("<i2"))]:
                with self.subTest(given=given):
                    x, rate = speechkit.read(path, dtype=given)
                    self.assertEqual((x.dtype, rate), (by_name[name].dtype, 16000))
                    self.assertTrue(np.array_equal(x, by_name[name]))
            self.assertTrue(np.array_equal(by_name["float64"], samples / 32768.0))

    def test_read_and_resample_agree_with_soundio(self):
        # What the front end makes of a file (soundio::prepare) equals the module's steps.
        t = np.arange(44100 * 2) / 44100
        left = 0.6 * np.sin(2 * np.pi * 440 * t)
        right = 0.6 * np.sin(2 * np.pi * 1250 * t + 1)
        stereo = to_int16(np.stack([left, right], axis=1))
        with Scratch() as d:
            path = os.path.join(d, "tone.wav")
            write_wav(path, stereo, 44100, 2)
            for channel in (None, 0, 1):
                with self.subTest(channel=channel):
                    dumped = soundio_dump(path, 16000, channel)
                    x, rate = speechkit.read(path, channel=channel, mono=channel is None)
                    y = speechkit.resample(x, rate, 16000)
                    self.assertEqual(y.dtype, np.float32)
                    self.assertEqual(len(y), round(len(x) * 16000 / 44100))
                    self.assertTrue(np.array_equal(to_int16(y), dumped))
                    # and earmodel's own conversion of that float array is the same one
                    env, _ = speechkit.earmodel(y)
                    self.assertTrue(np.array_equal(env, speechkit.earmodel(dumped)[0]))

    def test_resample_shapes_types_and_determinism(self):
        rng = np.random.default_rng(5)
        x = rng.uniform(-0.5, 0.5, size=(48000, 3))
        y = speechkit.resample(x, 48000, 16000)
        self.assertEqual((y.shape, y.dtype), ((16000, 3), np.float64))
        for c in range(3):
            self.assertTrue(np.array_equal(y[:, c], speechkit.resample(np.ascontiguousarray(x[:, c]), 48000, 16000)))
        self.assertTrue(np.array_equal(y, speechkit.resample(x, 48000, 16000)))
        x16 = to_int16(x[:, 0])
        y16 = speechkit.resample(x16, 48000, 16000)
        self.assertEqual((y16.shape, y16.dtype), ((16000,), np.int16))
        self.assertTrue(np.array_equal(y16, to_int16(speechkit.resample(x16 / np.float32(32768), 48000, 16000))))
        same = speechkit.resample(x, 16000, 16000)
        self.assertTrue(np.array_equal(same, x))
        # a sine keeps its level and frequency
        t = np.arange(44100) / 44100
        s = speechkit.resample(0.5 * np.sin(2 * np.pi * 1000 * t), 44100, 16000)
        ideal = 0.5 * np.sin(2 * np.pi * 1000 * np.arange(len(s)) / 16000)
        self.assertLess(np.max(np.abs(s - ideal)[1600:-1600]), 5e-4)


def run_speechkit(inputs, out, *options):
    """bin/speechkit analyse on the inputs: each set's files by NAME."""
    subprocess.run([os.path.join(BIN, "speechkit"), "analyse", *options, *inputs, "-o", out], check=True,
                   env=PROGRAM_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


class AnalyseTest(unittest.TestCase):
    def assert_same_as_the_set(self, r, base):
        for key, suffix in (("env", ".env.npy"), ("syn", ".syn.npy"), ("times", ".times.npy")):
            written = np.load(base + suffix)
            self.assertEqual(r[key].dtype, np.float64, key)
            self.assertEqual(r[key].shape, written.shape, key)
            self.assertEqual(r[key].tobytes(), written.tobytes(), key)
        with open(base + ".json") as f:
            record = json.load(f)
        self.assertEqual(list(r["cf_hz"]), record["model"]["cf_hz"])
        self.assertEqual(r["warnings"], record["warnings"])
        self.assertEqual(r["pitch_rate"], record["settings"]["pitchtrack"]["sample_rate"])
        self.assertEqual(r["duration_s"], record["input"]["duration_s"])
        with open(base + ".pitch.csv") as f:
            rows = [line.split(",") for line in f.read().splitlines()[1:]]
        self.assertEqual(len(rows), len(r["f0_hz"]))
        self.assertEqual([row[0] for row in rows], ["%.6f" % t for t in r["time_s"]])
        self.assertTrue(np.array_equal(np.array([row[1] for row in rows], dtype=np.float32),
                                       r["f0_hz"].astype(np.float32)))
        self.assertEqual([row[2] for row in rows], ["1" if v else "0" for v in r["voiced"]])
        self.assertEqual(r["voiced"].dtype, np.bool_)
        for column, key in ((3, "periodicity"), (4, "refined_f0_hz")):
            self.assertTrue(np.array_equal(np.array([row[column] for row in rows], dtype=np.float32),
                                           r[key].astype(np.float32)), key)
        self.assertGreater(np.count_nonzero(r["voiced"]), len(rows) // 4)

    def test_the_commands_outputs_bit_for_bit(self):
        x = speech16k()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)
            other = speechkit.resample(x[::-1].copy(), 16000, 22050)
            voice = speechkit.resample(x, 16000, 22050)
        n = min(len(voice), len(other))
        with Scratch() as d:
            mono = os.path.join(d, "mono.wav")
            write_wav(mono, x, 16000, 1)
            stereo = os.path.join(d, "stereo.wav")
            write_wav(stereo, np.stack([voice[:n], other[:n]], axis=1), 22050, 2)
            cases = [
                # (what, input, the command's options, analyse()'s settings)
                ("16 kHz mono", mono, [], {}),
                ("stereo, the mean", stereo, [], {}),
                ("stereo, the second channel", stereo, ["--channel", "2"], dict(channel=1)),
                ("a higher range and other steps", mono, ["--f0-min", "110", "--f0-max", "700", "--step-ms", "7.5"],
                 dict(f0_min=110, f0_max=700, step_ms=7.5)),
            ]
            for what, path, options, settings in cases:
                with self.subTest(what):
                    out = os.path.join(d, "out-" + what.replace(" ", "_").replace(",", ""))
                    run_speechkit([path], out, *options)
                    base = os.path.join(out, os.path.splitext(os.path.basename(path))[0])
                    self.assert_same_as_the_set(speechkit.analyse(path, **settings), base)
                    # The samples as read give the same, and so does a path-like.
                    samples, rate = speechkit.read(path)
                    self.assert_same_as_the_set(speechkit.analyse(samples, rate, workers=2, **settings), base)
                    self.assert_same_as_the_set(speechkit.analyse(pathlib.Path(path), workers=1, **settings), base)

    def test_clipping_is_warned_and_listed_as_the_command_lists_it(self):
        t = np.arange(16000 * 2) / 16000
        loud = (1.5 * np.sin(2 * np.pi * 150 * t)).astype("<f4")
        with Scratch() as d:
            path = os.path.join(d, "loud.wav")
            data = loud.tobytes()
            with open(path, "wb") as f:  # a float WAV keeps the values beyond full scale
                f.write(b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
                        struct.pack("<IHHIIHH", 16, 3, 1, 16000, 64000, 4, 32) + b"data" +
                        struct.pack("<I", len(data)) + data)
            run_speechkit([path], os.path.join(d, "out"))
            with open(os.path.join(d, "out", "loud.json")) as f:
                listed = json.load(f)["warnings"]
            self.assertEqual(len(listed), 2)
            self.assertRegex(listed[0], r"^\d+ samples clipped to 16 bits at 16000/s$")
            self.assertRegex(listed[1], r"^\d+ samples clipped to 16 bits at 8000/s$")
            for given, rate in ((path, None), (loud, 16000)):
                with self.subTest(type(given).__name__):
                    with warnings.catch_warnings(record=True) as caught:
                        warnings.simplefilter("always")
                        r = speechkit.analyse(given, rate)
                    self.assertEqual(r["warnings"], listed)
                    self.assertEqual(len(caught), 2)
                    for w, text in zip(caught, listed):
                        self.assertTrue(str(w.message).startswith("analyse: "))
                        self.assertTrue(str(w.message).endswith(text))

    def test_bad_input_raises_with_the_reason(self):
        with Scratch() as d:
            mono = os.path.join(d, "mono.wav")
            write_wav(mono, speech16k()[:16000], 16000, 1)
            one = os.path.join(d, "one.wav")
            write_wav(one, [100], 44100, 1)
            damaged = os.path.join(d, "damaged.wav")
            with open(damaged, "wb") as f:
                f.write(b"RIFF\x24\x00\x00\x00WAVEjunk" + bytes(30))
            empty = os.path.join(d, "empty.wav")
            open(empty, "wb").close()
            x = np.zeros(1600, np.float32)
            cases = [
                ("a channel the file lacks", lambda: speechkit.analyse(mono, channel=1), ValueError,
                 "channel 1 does not exist: the file has 1 channel, numbered from 0"),
                ("a channel the samples lack", lambda: speechkit.analyse(np.zeros((100, 2)), 8000, channel=2),
                 ValueError, "channel 2 does not exist: the samples have 2 channels"),
                ("not one sample at 16000/s", lambda: speechkit.analyse(one), ValueError, "too short"),
                ("not a sound file", lambda: speechkit.analyse(damaged), OSError, "damaged.wav: cannot read"),
                ("an empty file", lambda: speechkit.analyse(empty), OSError, "empty: the file holds no bytes"),
                ("no file", lambda: speechkit.analyse(os.path.join(d, "no.wav")), OSError, "no.wav: cannot read"),
                ("a rate for a file", lambda: speechkit.analyse(mono, 16000), TypeError, "own rate"),
                ("samples without their rate", lambda: speechkit.analyse(x), TypeError, "rate"),
                ("a rate of 0", lambda: speechkit.analyse(x, 0), ValueError, "rate"),
                ("three dimensions", lambda: speechkit.analyse(np.zeros((2, 2, 2)), 8000), ValueError, "(frames,"),
                ("strings", lambda: speechkit.analyse(np.array(["a"]), 8000), TypeError, "float32, float64 or int16"),
                ("an unknown setting", lambda: speechkit.analyse(x, 8000, f0min=60), TypeError, "f0min"),
                ("no rate covers the range", lambda: speechkit.analyse(x, 8000, f0_min=50, f0_max=500), ValueError,
                 "no pitch rate covers 50 to 500 Hz"),
                ("a setting the tracker refuses", lambda: speechkit.analyse(x, 8000, step_ms=400), ValueError,
                 "Bad parameter step_ms"),
            ]
            for what, call, kind, text in cases:
                with self.subTest(what):
                    with self.assertRaises(kind) as caught:
                        call()
                    self.assertIn(text, str(caught.exception))

    def test_the_interval_table_as_the_command_writes_it(self):
        x = speech16k()
        duration = len(x) / 16000
        words = [(0, 0.8, "so"), (0.8, 1.9, "hello, \"you\""), (1.9, duration, "")]
        with Scratch() as d:
            path = os.path.join(d, "voice.wav")
            write_wav(path, x, 16000, 1)
            grid = os.path.join(d, "voice.TextGrid")
            speechkit.write_textgrid(grid, [
                {"name": "words", "start": [w[0] for w in words], "end": [w[1] for w in words],
                 "labels": [w[2] for w in words]},
                {"name": "tones", "time": [0.5, 2.2], "labels": ["H*", "L%"]},
            ], xmax=duration, encoding="utf-16")
            for tiers, options in ((None, []), (["tones"], ["--tiers", "tones"])):
                with self.subTest(tiers=tiers):
                    out = os.path.join(d, "out-%s" % tiers)
                    run_speechkit([path], out, *options)
                    r = speechkit.analyse(path, textgrid=grid, tiers=tiers)
                    with open(os.path.join(out, "voice.intervals.csv"), newline="") as f:
                        rows = list(csv.reader(f))
                    header, rows = rows[0], rows[1:]
                    self.assertEqual(list(r["intervals"]), header)
                    self.assertEqual(len(rows), 2 if tiers else 5)
                    for column, name in enumerate(header):
                        got = r["intervals"][name]
                        written = [row[column] for row in rows]
                        if name in ("tier", "label"):
                            self.assertEqual(got, written, name)
                        elif name in ("index", "pitch_records", "frames"):
                            self.assertEqual(got.dtype, np.int64, name)
                            self.assertEqual([str(v) for v in got], written, name)
                        else:  # the same values (f0's ends in single precision); NaN where the table is empty
                            single = name in ("f0_min_hz", "f0_max_hz")
                            self.assertEqual(got.dtype, np.float64, name)
                            self.assertEqual([None if math.isnan(v) else v for v in got.tolist()],
                                             [None if w == "" else float(np.float32(w)) if single else float(w)
                                              for w in written], name)
                    env = np.load(os.path.join(out, "voice.intervals.env.npy"))
                    self.assertEqual(r["intervals_env"].shape, (len(rows), 40))
                    self.assertEqual(r["intervals_env"].tobytes(), env.tobytes())
            self.assertEqual(r["intervals"]["label"], ["H*", "L%"])
            self.assertNotIn("intervals", speechkit.analyse(path))
            with open(os.path.join(d, "cut.TextGrid"), "wb") as f:
                with open(grid, "rb") as g:
                    f.write(g.read()[:300])
            for what, call, kind, text in (
                    ("a TextGrid that does not parse", lambda: speechkit.analyse(path, textgrid=os.path.join(d, "cut.TextGrid")),
                     ValueError, "cut.TextGrid: line "),
                    ("no TextGrid", lambda: speechkit.analyse(path, textgrid=os.path.join(d, "no.TextGrid")),
                     OSError, "no.TextGrid: cannot read"),
                    ("tiers as one str", lambda: speechkit.analyse(path, textgrid=grid, tiers="words"), TypeError,
                     "list of names"),
                    ("tiers without a TextGrid", lambda: speechkit.analyse(path, tiers=["words"]), TypeError,
                     "give textgrid=PATH")):
                with self.subTest(what):
                    with self.assertRaises(kind) as caught:
                        call()
                    self.assertIn(text, str(caught.exception))
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                r = speechkit.analyse(path, textgrid=grid, tiers=["phones"])
            self.assertEqual(r["warnings"], [grid + ': no tier "phones" (its tiers: "words", "tones")'])
            self.assertEqual(len(caught), 1)
            self.assertEqual(len(r["intervals"]["tier"]), 0)

    def test_analysis_runs_without_the_interpreter_lock(self):
        x = np.tile(speech16k(), 7)  # about 47 s: frames beyond one piece of those kept
        r = runs_unlocked(self, lambda: speechkit.analyse(x, 16000, workers=1))
        # 16-bit samples at the model's rate reach it as they are.
        env, syn = speechkit.earmodel(x)
        self.assertGreater(len(env), 4096)
        self.assertEqual(r["env"].tobytes(), env.tobytes())
        self.assertEqual(r["syn"].tobytes(), syn.tobytes())


if __name__ == "__main__":
    unittest.main()
