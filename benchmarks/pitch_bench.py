"""Real-time factor of the pitch extractor through the bindings, on the
test utterances repeated to ten minutes of audio per run:
ComputeKaldiPitch (raw pitch) and compute_pitch (raw and processed pitch
in one online pass); min and median over the runs.

Run from the top of the tree with the module on the path:
    PYTHONPATH=<build>/python OPENBLAS_NUM_THREADS=1 /usr/bin/python3 benchmarks/pitch_bench.py
CPU time is reported beside wall-clock time: on a loaded machine it is the
fairer figure.
"""
import glob
import math
import os
import statistics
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


def measure(fn, waves, num_samples, repeat):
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

    num_samples = sum(len(w) for w in waves)
    # Ten minutes of audio per run, the utterances repeated; the runs of the
    # two functions alternate.
    repeat = int(math.ceil(600.0 / (num_samples / 16000.0)))
    runs = 5
    results = {"ComputeKaldiPitch": [], "compute_pitch": []}
    for _ in range(runs):
        for name, fn, inputs in (("ComputeKaldiPitch", raw, vectors),
                                 ("compute_pitch", processed, waves)):
            results[name].append(measure(fn, inputs, num_samples, repeat))
    for name, res in results.items():
        wall = [r[0] for r in res]
        cpu = [r[1] for r in res]
        print("%-18s %.0f s of audio, %d runs: CPU time %.0fx min, %.0fx median; "
              "wall clock %.0fx min, %.0fx median" %
              (name, repeat * num_samples / 16000.0, runs, min(cpu),
               statistics.median(cpu), min(wall), statistics.median(wall)))


if __name__ == "__main__":
    main()
