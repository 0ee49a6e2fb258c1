"""The online nnet2 decoders from Python against their parts alone.

The six golden waves (14.1 s of 16 kHz audio), a small nnet2 network made
from a configuration on the recipe's MFCC and i-vector pipeline (one tanh
layer of 64, 67 monophone pdfs), the monophone graph, one BLAS thread. The
decoders are driven as the toolkit's programs drive them
(online2-wav-nnet2-latgen-faster and -threaded, default 0.05 s chunks,
without their real-time sleeps):
  - SingleUtteranceNnet2Decoder fed 0.05 s chunks, AdvanceDecoding after
    each, finalised, best path: time and real-time factor;
  - its parts run alone in the same process: the feature pipeline fed the
    same chunks, the network over the pipeline's frames (numpy's splice,
    products, tanh, softmax, log and prior; NnetComputation printed
    beside), and LatticeFasterDecoder over the precomputed log-likelihoods
    (goal: the decoder within 1.2x the sum of the parts with numpy's
    network);
  - SingleUtteranceNnet2DecoderThreaded fed the same chunks, waited for,
    finalised, best path: wall time against the single decoder's (goal:
    1.0x or less). Its workers overlap the features and the network with
    the search; also printed: its Wait after the last chunk, the start and
    stop of its workers without audio, and the ratio against max(pipeline
    + network, search), what a perfect overlap would take.
  - The programs' last step, the determinised lattice (GetLattice after
    FinalizeDecoding), runs once both workers are done and cannot overlap:
    it is timed alone for both decoders (outside the times above) and the
    ratio with it is printed.
Min of interleaved runs; the load average is printed with the figures.

Run: PYTHONPATH=<build>/python /usr/bin/python3 benchmarks/online2_nnet2_decoding_bench.py
"""

import os
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "tests", "python"))

import time  # noqa: E402

import numpy as np  # noqa: E402

from _zemba import (cudamatrix, decoder, feat, fstext, lat, matrix,  # noqa: E402
                    nnet2, online2)
import nnet2_decoding_data as dd  # noqa: E402
from decoder_data import transition_model  # noqa: E402
from nnet_helpers import cu  # noqa: E402

CHUNK = 800  # 0.05 s, the toolkit programs' default chunk length
REPEATS = 11


def chunks_of(samples):
    return [dd.vector(samples[s:s + CHUNK])
            for s in range(0, len(samples), CHUNK)]


def main():
    info = dd.feature_info()
    am = dd.small_model()
    graph = dd.graph()
    tm = transition_model()
    waves = [dd.read_wave(u) for u in dd.UTTERANCES]
    seconds = sum(len(w) for w in waves) / dd.SAMPLE_RATE
    chunked = [chunks_of(w) for w in waves]
    frames = [dd.pipeline_frames(info, w) for w in waves]
    cu_frames = [cu(f) for f in frames]
    num_frames = sum(len(f) for f in frames)

    net = am.GetNnet()
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    p, o, prm = v.numpy().copy(), 0, []
    for shape in ((64, 225), (64,), (67, 64), (67,)):
        size = int(np.prod(shape))
        prm.append(p[o:o + size].reshape(shape))
        o += size
    w1, b1, w2, b2 = prm
    log_prior = np.log(am.Priors().numpy().astype(np.float32))

    def numpy_loglikes(x):
        idx = np.clip(np.arange(len(x))[:, None] + np.arange(-2, 3), 0,
                      len(x) - 1)
        a = np.tanh(x[idx].reshape(len(x), -1) @ w1.T + b1) @ w2.T + b2
        e = np.exp(a - a.max(1, keepdims=True))
        y = e / e.sum(1, keepdims=True)
        return dd.ACOUSTIC_SCALE * (np.log(np.maximum(y, 1e-20)) - log_prior)

    loglikes = []
    for x in frames:
        m = matrix.FloatMatrix()
        m.from_numpy(np.ascontiguousarray(numpy_loglikes(x), dtype=np.float32))
        loglikes.append(m)

    dconf = online2.OnlineNnet2DecodingConfig()
    dconf.decoder_opts = dd.decoder_config()
    tconf = online2.OnlineNnet2DecodingThreadedConfig()
    tconf.decoder_opts = dd.decoder_config()
    results, lattices = {}, {}
    # Seconds of the phases of the last run of each decoder.
    phases = {}

    def single():
        out, t_lattice = [], 0.0
        for pieces in chunked:
            pipe = online2.OnlineNnet2FeaturePipeline(info)
            d = online2.SingleUtteranceNnet2Decoder(dconf, tm, am, graph, pipe)
            for i, piece in enumerate(pieces):
                pipe.AcceptWaveform(16000.0, piece)
                if i == len(pieces) - 1:
                    pipe.InputFinished()
                d.AdvanceDecoding()
            d.FinalizeDecoding()
            best = lat.Lattice()
            d.GetBestPath(True, best)
            out.append(dd.best_path_result(best))
            t0 = time.perf_counter()
            clat = lat.CompactLattice()
            d.GetLattice(True, clat)
            t_lattice += time.perf_counter() - t0
            lattices.setdefault("single", []).append(clat)
        results["single"] = out
        phases["single"] = {"lattice": t_lattice}

    def threaded():
        out, t_wait, t_lattice = [], 0.0, 0.0
        for pieces in chunked:
            d = online2.SingleUtteranceNnet2DecoderThreaded(
                tconf, tm, am, graph, info,
                online2.OnlineIvectorExtractorAdaptationState(
                    info.ivector_extractor_info), feat.OnlineCmvnState())
            for piece in pieces:
                d.AcceptWaveform(16000.0, piece)
            d.InputFinished()
            t0 = time.perf_counter()
            d.Wait()
            t_wait += time.perf_counter() - t0
            d.FinalizeDecoding()
            best = lat.Lattice()
            d.GetBestPath(True, best)
            out.append(dd.best_path_result(best))
            t0 = time.perf_counter()
            clat = lat.CompactLattice()
            d.GetLattice(True, clat)
            t_lattice += time.perf_counter() - t0
            lattices.setdefault("threaded", []).append(clat)
        results["threaded"] = out
        phases["threaded"] = {"wait": t_wait, "lattice": t_lattice}

    def threads_alone():
        # The workers started and stopped, without audio.
        for _ in chunked:
            d = online2.SingleUtteranceNnet2DecoderThreaded(
                tconf, tm, am, graph, info,
                online2.OnlineIvectorExtractorAdaptationState(
                    info.ivector_extractor_info), feat.OnlineCmvnState())
            d.InputFinished()
            d.Wait()
            del d

    def pipeline():
        for pieces in chunked:
            pipe = online2.OnlineNnet2FeaturePipeline(info)
            out = matrix.FloatMatrix(4000, pipe.Dim())
            done = 0
            for piece in pieces:
                pipe.AcceptWaveform(16000.0, piece)
                ready = pipe.NumFramesReady()
                if ready > done:
                    pipe.GetFrames(list(range(done, ready)),
                                   out.RowRange(done, ready - done))
                    done = ready
            pipe.InputFinished()
            ready = pipe.NumFramesReady()
            if ready > done:
                pipe.GetFrames(list(range(done, ready)),
                               out.RowRange(done, ready - done))

    def network_numpy():
        for x in frames:
            numpy_loglikes(x)

    outs = [cudamatrix.FloatCuMatrix(len(x), 67) for x in frames]

    def network_toolkit():
        for c, out in zip(cu_frames, outs):
            nnet2.NnetComputation(net, c, True, out)

    def search():
        config = dd.decoder_config()
        for m in loglikes:
            dec = decoder.LatticeFasterDecoder(graph, config)
            dec.Decode(decoder.DecodableMatrixScaledMapped(tm, m, 1.0))
            dec.GetBestPath()

    jobs = {"single": single, "threaded": threaded, "pipeline": pipeline,
            "network_numpy": network_numpy,
            "network_toolkit": network_toolkit, "search": search,
            "threads_alone": threads_alone}
    times = {name: [] for name in jobs}
    phase_times = {}
    for _ in range(REPEATS):
        lattices.clear()
        for name, job in jobs.items():
            phases.pop(name, None)
            t0 = time.perf_counter()
            job()
            elapsed = time.perf_counter() - t0
            # The lattice step is timed alone, outside the decoder's time.
            times[name].append(elapsed - phases.get(name, {}).get("lattice", 0))
        for name, p in phases.items():
            for key, value in p.items():
                phase_times.setdefault((name, key), []).append(value)
    best = {name: min(t) for name, t in times.items()}
    best_phase = {k: min(v) for k, v in phase_times.items()}

    def best_paths(clats):
        out = []
        for clat in clats:
            shortest = lat.CompactLattice()
            lat.CompactLatticeShortestPath(clat, shortest)
            path = lat.Lattice()
            fstext.ConvertLattice(shortest, path)
            out.append(dd.best_path_result(path))
        return out

    assert [a[0] for a in results["single"]] == \
        [b[0] for b in results["threaded"]]
    assert [a[0] for a in best_paths(lattices["single"])] == \
        [b[0] for b in best_paths(lattices["threaded"])]

    print("%.1f s of audio, %d frames, %.2f s chunks, %d repeats (min), "
          "load average %.2f" % (seconds, num_frames, CHUNK / dd.SAMPLE_RATE,
                                 REPEATS, os.getloadavg()[0]))
    for name in ("single", "threaded", "pipeline", "network_numpy",
                 "network_toolkit", "search"):
        print("  %-16s %8.4f s   RTF %.5f" % (name, best[name],
                                              best[name] / seconds))
    lat_single = best_phase[("single", "lattice")]
    lat_threaded = best_phase[("threaded", "lattice")]
    print("  final lattice step alone (GetLattice after FinalizeDecoding): "
          "single %.4f s, threaded %.4f s" % (lat_single, lat_threaded))
    print("  threaded: Wait after the last chunk %.4f s; workers started and "
          "stopped without audio %.5f s per utterance" %
          (best_phase[("threaded", "wait")],
           best["threads_alone"] / len(chunked)))
    parts = best["pipeline"] + best["network_numpy"] + best["search"]
    parts_toolkit = best["pipeline"] + best["network_toolkit"] + best["search"]
    overlap = max(best["pipeline"] + best["network_toolkit"], best["search"])
    print("single / (pipeline + numpy network + search)    %.2f (goal <= 1.2)"
          % (best["single"] / parts))
    print("single / (pipeline + toolkit network + search)  %.2f"
          % (best["single"] / parts_toolkit))
    print("threaded / single wall time                     %.2f (goal <= 1.0)"
          % (best["threaded"] / best["single"]))
    print("the same with the final lattice step            %.2f"
          % ((best["threaded"] + lat_threaded) /
             (best["single"] + lat_single)))
    print("threaded / max(pipeline + toolkit network, search)  %.2f"
          % (best["threaded"] / overlap))


if __name__ == "__main__":
    main()
