"""Real-time factor of the pitch extractor through the bindings, on the
test utterances: ComputeKaldiPitch (raw pitch) and compute_pitch (raw and
processed pitch in one online pass).

Run from the top of the tree with the module on the path:
    PYTHONPATH=<build>/python OPENBLAS_NUM_THREADS=1 /usr/bin/python3 benchmarks/pitch_bench.py
CPU time is reported beside wall-clock time: on a loaded machine it is the
fairer figure.
"""
import glob
import os
import time
import wave

import numpy as np

from _zemba import feat, matrix

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data", "wav")


def read_waves():
    waves = []
    for path in sorted(glob.glob(os.path.join(DATA, "*.wav"))):
        with wave.open(path, "rb") as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
            waves.append(samples.astype(np.float32))
    return waves


def measure(fn, waves, num_samples, repeat=20):
    seconds = num_samples / 16000.0 * repeat
    wall, cpu = time.perf_counter(), time.process_time()
    for _ in range(repeat):
        for w in waves:
            fn(w)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    return seconds / wall, seconds / cpu


def main():
    waves = read_waves()
    vectors = []
    for w in waves:
        v = matrix.FloatVector()
        v.from_numpy(w)
        vectors.append(v)
    p, q = feat.PitchExtractionOptions(), feat.ProcessPitchOptions()

    def raw(v):
        feat.ComputeKaldiPitch(p, v, matrix.FloatMatrix())

    def processed(w):
        feat.compute_pitch(w, p, q)

    for name, fn, inputs in (("ComputeKaldiPitch", raw, vectors),
                             ("compute_pitch", processed, waves)):
        wall, cpu = measure(fn, inputs, sum(len(w) for w in waves))
        print("%-18s %7.0fx real time (wall clock), %7.0fx (CPU time)" % (name, wall, cpu))


if __name__ == "__main__":
    main()
