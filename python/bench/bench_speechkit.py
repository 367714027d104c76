"""Speed of a 60 s analysis from Python beside the program's own, in the same run.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/bench_speechkit.py build/bin [seconds]

earmodel: speechkit.earmodel on 60 s at 16000/s against bin/earmodel on the same samples (its
input, frame files, progress file and image included), on all the cores this process may use and
on one. pitch: speechkit.pitch on 60 s at 8000/s against bin/pitchtrack. Best of five wall-clock
runs each; the last column is the module's time over the program's (below 1.05: within 5 %).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import warnings
import wave

import numpy as np

import speechkit

BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build/bin")
SECONDS = float(sys.argv[2]) if len(sys.argv) > 2 else 60.0
HERE = os.path.dirname(os.path.abspath(__file__))
SPEECH = os.path.join(HERE, "..", "..", "examples", "speech16k.raw")
RUNS = 5


def best(fn):
    times = []
    for _ in range(RUNS):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def line(what, module_s, program_s, seconds):
    print(f"  {what:<24} module {module_s:7.3f} s ({seconds / module_s:6.1f} x real time)   "
          f"program {program_s:7.3f} s ({seconds / program_s:6.1f} x real time)   "
          f"module/program {module_s / program_s:5.3f}")


def main():
    speech = np.fromfile(SPEECH, dtype="<i2")
    x16 = np.resize(speech, int(SECONDS * 16000))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        x8 = speechkit.resample(x16, 16000, 8000)
    all_cores = os.sched_getaffinity(0)
    one_core = {min(all_cores)}
    work = tempfile.mkdtemp(prefix="speechkit_bench.")
    try:
        x16.tofile(os.path.join(work, "input.am"))
        with open(os.path.join(work, "am.par"), "w") as f:
            f.write(f"{len(x16)}\n10\n")
        shutil.copy(os.path.join(BIN, "coeff.dat"), work)
        x8.astype("<i2").tofile(os.path.join(work, "in8k.raw"))
        with open(os.path.join(work, "amdf.ini"), "w") as f:
            f.write("input_name in8k.raw\ntext_name out8k.txt\nsample_rate 8000\norder 2\namdf_span_ms 20\n"
                    "window_ms 30\nstep_ms 10\nf0_min 60\nf0_max 400\npreemph_percent 95\npreemph_on 1\n")

        def program(*args):
            subprocess.run(list(args), cwd=work, check=True, stdout=subprocess.DEVNULL)

        print(f"earmodel: {SECONDS:.0f} s at 16000/s, 10 ms frames")
        for name, cores in ((f"{len(all_cores)} cores", all_cores), ("1 core", one_core)):
            # Threads (the program's and the module's) inherit this process's affinity.
            os.sched_setaffinity(0, cores)
            m = best(lambda: speechkit.earmodel(x16))
            p = best(lambda: program(os.path.join(BIN, "earmodel")))
            line(name, m, p, SECONDS)
            with open(os.path.join(work, "out_err.am")) as f:
                if f.read():
                    sys.exit("earmodel failed")
        os.sched_setaffinity(0, all_cores)

        print(f"pitch: {SECONDS:.0f} s at 8000/s, 10 ms steps")
        m = best(lambda: speechkit.pitch(x8, 8000))
        p = best(lambda: program(os.path.join(BIN, "pitchtrack"), "amdf.ini"))
        line("one thread", m, p, SECONDS)

        print("reading and resampling: a 44.1 kHz stereo WAV of the same length to 16000/s mono")
        wav = os.path.join(work, "s.wav")
        stereo = np.stack([np.resize(speech, int(SECONDS * 44100))] * 2, axis=1).astype("<i2")
        with wave.open(wav, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(44100)
            w.writeframes(stereo.tobytes())
        r = best(lambda: speechkit.read(wav, mono=True))
        y, rate = speechkit.read(wav, mono=True)
        s = best(lambda: speechkit.resample(y, rate, 16000))
        z = speechkit.resample(y, rate, 16000)
        e = best(lambda: speechkit.earmodel(z))
        print(f"  read {r:.3f} s, resample {s:.3f} s, earmodel {e:.3f} s: resampling is {100 * s / e:.1f} % "
              "of the analysis")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
