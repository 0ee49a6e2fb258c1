"""The nnet2 feature pipeline from Python against offline MFCC (and offline
MFCC plus i-vector extraction) of the same audio.

The golden waves repeated to ten minutes of 16 kHz audio are fed to an
OnlineNnet2FeaturePipeline in 0.1 s chunks on one core, the frames of each
chunk read with one GetFrames as they become ready, then InputFinished and
the last frames. Three pipelines:
  - MFCC only (default options, no dither), against feat.Mfcc over the whole
    signal: ratio online / offline (goal: 1.2 or less);
  - with the recipe's i-vector configuration (i-vectors appended): real-time
    factor (goal: 0.002 or less), and the ratio to offline MFCC plus
    ivector.ivector_extract over 3-second pieces of the same features;
  - the same with pitch too: real-time factor (goal: 0.004 or less).
Min and median of interleaved runs are printed.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/online2_pipeline_bench.py
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import statistics  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import wave  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import feat, gmm, ivector, matrix, online2, util  # noqa: E402

SECONDS = 600
CHUNK = 1600
REPEATS = 3
DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                    "tests", "data")
UTTS = ["spk01_0001", "spk01_0002", "spk01_0003", "spk02_0001", "spk02_0002",
        "spk02_0003"]


def data(*parts):
    return os.path.join(DATA, *parts)


def vector(values):
    v = matrix.FloatVector()
    v.from_numpy(np.ascontiguousarray(values, dtype=np.float32))
    return v


def layout(root):
    """The golden folder's layout, which the configuration files assume."""
    os.makedirs(os.path.join(root, "online2", "conf"))
    os.makedirs(os.path.join(root, "model", "tri2"))
    for name in os.listdir(data("online2", "conf")):
        os.symlink(data("online2", "conf", name),
                   os.path.join(root, "online2", "conf", name))
    for src, dst in [(("ivector", "lda.mat"), "model/tri2/final.mat"),
                     (("pitch", "global_cmvn.stats"), "model/global_cmvn.stats"),
                     (("gmm", "ubm.dubm"), "model/ubm.dubm"),
                     (("ivector", "extractor.ie"), "model/extractor.ie")]:
        os.symlink(data(*src), os.path.join(root, dst))


def run(info, chunks, out):
    p = online2.OnlineNnet2FeaturePipeline(info)
    done = 0
    for chunk in chunks:
        p.AcceptWaveform(16000.0, chunk)
        ready = p.NumFramesReady()
        if ready > done:
            p.GetFrames(list(range(done, ready)), out.RowRange(done, ready - done))
            done = ready
    p.InputFinished()
    ready = p.NumFramesReady()
    if ready > done:
        p.GetFrames(list(range(done, ready)), out.RowRange(done, ready - done))
    return ready


def read(obj, p):
    inp = util.Input()
    ok, binary = inp.Open(p, True)
    obj.Read(inp.Stream(), binary)
    return obj


def offline_ivectors(mfcc, audio, ubm, extractor, lda):
    """Offline MFCC, splicing and LDA, and one i-vector per 3 s."""
    feats = mfcc.compute(audio)
    x = feats.numpy()
    n = x.shape[0]
    padded = np.concatenate([np.repeat(x[:1], 4, 0), x, np.repeat(x[-1:], 4, 0)])
    spliced = np.concatenate([padded[i:i + n] for i in range(9)], axis=1)
    projected = spliced @ lda.numpy()[:, :117].T
    if lda.NumCols() == 118:
        projected += lda.numpy()[:, 117]
    for s in range(0, n, 300):
        piece = matrix.FloatMatrix()
        piece.from_numpy(np.ascontiguousarray(projected[s:s + 300], dtype=np.float32))
        ivector.ivector_extract(ubm, extractor, piece, 0.1, 0.0, 5, 0.025)
    return n


def main():
    audio = np.concatenate([
        np.frombuffer(wave.open(data("wav", u + ".wav"), "rb").readframes(10 ** 7),
                      dtype="<i2").astype(np.float32) for u in UTTS])
    audio = np.resize(audio, SECONDS * 16000)
    chunks = [vector(audio[s:s + CHUNK]) for s in range(0, len(audio), CHUNK)]
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    mfcc = feat.Mfcc(opts)

    root = tempfile.mkdtemp(prefix="online2-bench-")
    layout(root)
    os.chdir(root)
    infos = {}
    plain = online2.OnlineNnet2FeaturePipelineConfig()
    infos["mfcc"] = online2.OnlineNnet2FeaturePipelineInfo(plain)
    with_iv = online2.OnlineNnet2FeaturePipelineConfig()
    with_iv.mfcc_config = "online2/conf/mfcc.conf"
    with_iv.ivector_extraction_config = "online2/conf/ivector_extractor.conf"
    infos["ivector"] = online2.OnlineNnet2FeaturePipelineInfo(with_iv)
    with_iv.add_pitch = True
    infos["ivector+pitch"] = online2.OnlineNnet2FeaturePipelineInfo(with_iv)
    for info in infos.values():
        info.mfcc_opts.frame_opts.dither = 0.0
    recipe_opts = feat.MfccOptions()
    recipe_opts.frame_opts.dither = 0.0
    recipe_opts.use_energy = False
    recipe_mfcc = feat.Mfcc(recipe_opts)
    ubm = read(gmm.DiagGmm(), "model/ubm.dubm")
    extractor = read(ivector.IvectorExtractor(), "model/extractor.ie")
    lda = matrix.FloatMatrix()
    util.ReadKaldiObject("model/tri2/final.mat", lda)

    ref = mfcc.compute(audio)
    outs = {name: matrix.FloatMatrix(ref.NumRows() + 10, online2.OnlineNnet2FeaturePipeline(info).Dim())
            for name, info in infos.items()}
    n = run(infos["mfcc"], chunks, outs["mfcc"])
    if n != ref.NumRows() or not np.allclose(outs["mfcc"].numpy()[:n], ref.numpy(), atol=1e-3):
        raise SystemExit("online and offline MFCC differ")

    times = {k: [] for k in ["offline mfcc", "offline mfcc+ivector"] + list(infos)}
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        mfcc.compute(audio)
        times["offline mfcc"].append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        offline_ivectors(recipe_mfcc, audio, ubm, extractor, lda)
        times["offline mfcc+ivector"].append(time.perf_counter() - t0)
        for name, info in infos.items():
            t0 = time.perf_counter()
            run(info, chunks, outs[name])
            times[name].append(time.perf_counter() - t0)
    for name, t in times.items():
        print("%-22s %d s of audio: min %.3f s (real-time factor %.5f), median %.3f s"
              % (name, SECONDS, min(t), min(t) / SECONDS, statistics.median(t)))
    print("MFCC pipeline / offline Mfcc: %.2f (goal 1.2 or less)"
          % (min(times["mfcc"]) / min(times["offline mfcc"])))
    print("i-vector pipeline: real-time factor %.5f (goal 0.002 or less); "
          "ratio to offline Mfcc + ivector_extract: %.2f"
          % (min(times["ivector"]) / SECONDS,
             min(times["ivector"]) / min(times["offline mfcc+ivector"])))
    print("i-vector + pitch pipeline: real-time factor %.5f (goal 0.004 or less)"
          % (min(times["ivector+pitch"]) / SECONDS))


if __name__ == "__main__":
    main()
