"""Online MFCC against offline MFCC from Python.

Tiles the test utterance to ten minutes of 16 kHz audio and times, on one
core (default options, no dither):
  - offline: Mfcc.compute over the whole signal;
  - online: OnlineMfcc fed chunks of 1,600 samples (0.1 s), the frames of
    each chunk read with one GetFrames into the rows of a preallocated
    matrix, then InputFinished and the last frames.
The chunks are made into vectors before timing, as the whole signal is for
the offline run. Prints min and median of several interleaved runs and the
ratio online / offline (goal: 1.2 or less); the two outputs must agree.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/online_feat_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import time  # noqa: E402
import wave  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import feat, matrix  # noqa: E402

SECONDS = 600
CHUNK = 1600
REPEATS = 7
WAV = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                   "tests", "data", "wav", "spk01_0001.wav")


def vector(values):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
    return v


def offline(mfcc, audio):
    return mfcc.compute(audio)


def online(opts, chunks, out):
    m = feat.OnlineMfcc(opts)
    done = 0
    for chunk in chunks:
        m.AcceptWaveform(16000.0, chunk)
        ready = m.NumFramesReady()
        if ready > done:
            m.GetFrames(list(range(done, ready)), out.RowRange(done, ready - done))
            done = ready
    m.InputFinished()
    ready = m.NumFramesReady()
    if ready > done:
        m.GetFrames(list(range(done, ready)), out.RowRange(done, ready - done))
    return ready


def main():
    with wave.open(WAV, "rb") as w:
        rate = w.getframerate()
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    audio = np.resize(samples.astype(np.float32), SECONDS * rate)
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    mfcc = feat.Mfcc(opts)
    chunks = [vector(audio[s:s + CHUNK]) for s in range(0, len(audio), CHUNK)]

    ref = offline(mfcc, audio)
    out = matrix.FloatMatrix(ref.NumRows(), ref.NumCols())
    num_frames = online(opts, chunks, out)
    if num_frames != ref.NumRows() or not np.array_equal(out.numpy(), ref.numpy()):
        raise SystemExit("online and offline MFCC differ")

    times = {"offline": [], "online": []}
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        offline(mfcc, audio)
        times["offline"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        online(opts, chunks, out)
        times["online"].append(time.perf_counter() - t0)
    for name in ("offline", "online"):
        t = times[name]
        print("%-8s %d s of audio -> %d frames: min %.3f s (%.0fx real time), "
              "median %.3f s (%.0fx)" % (name, SECONDS, num_frames, min(t), SECONDS / min(t),
                                        statistics.median(t), SECONDS / statistics.median(t)))
    print("online / offline: %.2f (min), %.2f (median); goal 1.2 or less" %
          (min(times["online"]) / min(times["offline"]),
           statistics.median(times["online"]) / statistics.median(times["offline"])))


if __name__ == "__main__":
    main()
