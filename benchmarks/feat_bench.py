"""Real-time factor of MFCC extraction from Python.

Tiles the test utterance to ten minutes of 16 kHz audio, then times
Mfcc.compute (default options, no dither) on one core, best of a few runs,
and prints the real-time factor (audio seconds per second of compute; goal:
2,800x or more).  OpenBLAS is held to one thread.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/feat_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import time  # noqa: E402
import wave  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import feat  # noqa: E402

SECONDS = 600
REPEATS = 5
WAV = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                   "tests", "data", "wav", "spk01_0001.wav")


def main():
    with wave.open(WAV, "rb") as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    n = SECONDS * rate
    audio = np.resize(samples.astype(np.float32), n)
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    mfcc = feat.Mfcc(opts)
    times = []
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        out = mfcc.compute(audio)
        times.append(time.perf_counter() - t0)
    best = min(times)
    print("%d s of audio -> %d x %d MFCCs in %.3f s (best of %d)" %
          (SECONDS, out.NumRows(), out.NumCols(), best, REPEATS))
    print("real-time factor: %.0fx (goal 2800x)" % (SECONDS / best))


if __name__ == "__main__":
    main()
