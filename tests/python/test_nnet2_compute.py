"""The nnet2 network over utterances: whole, in chunks and online against
nnet-am-compute's output, and the decodables over the acoustic model."""
import numpy as np
import pytest

from _zemba import cudamatrix, decoder, fstext, hmm, matrix, nnet2, util
from nnet_helpers import cu, to_np
from testkit import fvec, opened, path


def archive(spec):
    r = util.SequentialBaseFloatMatrixReader(spec)
    out = {}
    while not r.Done():
        out[r.Key()] = r.Value().numpy().copy()
        r.Next()
    return out


@pytest.fixture(scope="module")
def model():
    inp, binary = opened(path("nnet2", "init.mdl"))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return tm, am


@pytest.fixture(scope="module")
def feats():
    return archive("ark:" + path("nnet1", "mono_input_feats.ark"))


@pytest.fixture(scope="module")
def golden():
    return archive("ark,t:" + path("nnet2", "compute.txt"))


def compute(net, x, pad=True):
    rows = x.shape[0] - (0 if pad else net.LeftContext() + net.RightContext())
    out = cudamatrix.FloatCuMatrix(rows, net.OutputDim())
    nnet2.NnetComputation(net, cu(x), pad, out)
    return to_np(out)


def test_whole_utterances_give_the_toolkits_output(model, feats, golden):
    net = model[1].GetNnet()
    assert sorted(golden) == sorted(feats)
    for key, x in feats.items():
        np.testing.assert_allclose(compute(net, x), golden[key], rtol=1e-5,
                                   atol=1e-7)


@pytest.mark.parametrize("chunk_size", [1, 7, 50])
def test_chunks_give_the_toolkits_output(model, feats, golden, chunk_size):
    net = model[1].GetNnet()
    for key, x in list(feats.items())[:3]:
        out = cudamatrix.FloatCuMatrix(x.shape[0], 67)
        nnet2.NnetComputationChunked(net, cu(x), chunk_size, out)
        np.testing.assert_allclose(to_np(out), golden[key], rtol=1e-5,
                                   atol=1e-7)


def online(net, x, step, pad=True):
    c = nnet2.NnetOnlineComputer(net, pad)
    parts = []
    for start in range(0, x.shape[0], step):
        out = cudamatrix.FloatCuMatrix()
        c.Compute(cu(x[start:start + step]), out)
        parts.append(to_np(out).reshape(-1, net.OutputDim()))
    out = cudamatrix.FloatCuMatrix()
    c.Flush(out)
    parts.append(to_np(out).reshape(-1, net.OutputDim()))
    return c, np.concatenate(parts)


@pytest.mark.parametrize("step", [1, 7, 10000])
def test_online_gives_the_toolkits_output(model, feats, golden, step):
    net = model[1].GetNnet()
    for key, x in list(feats.items())[:2]:
        c, got = online(net, x, step)
        np.testing.assert_allclose(got, golden[key], rtol=1e-5, atol=1e-7)
        # Nothing may follow Flush.
        with pytest.raises(util.KaldiFatalError):
            c.Flush(cudamatrix.FloatCuMatrix())
        with pytest.raises(util.KaldiFatalError):
            c.Compute(cu(x[:3]), cudamatrix.FloatCuMatrix())


@pytest.mark.parametrize("rows", [1, 2, 4, 5])
def test_short_input_flushes_what_padded_computation_gives(model, feats,
                                                           rows):
    net = model[1].GetNnet()
    x = next(iter(feats.values()))[:rows]
    _, got = online(net, x, 1)
    np.testing.assert_allclose(got, compute(net, x), rtol=1e-5, atol=1e-7)
    # Without padding, the frames the context allows.
    _, got = online(net, x, 2, pad=False)
    assert got.shape[0] == max(0, rows - 4)


def test_online_fresh_flush_and_changed_network(model, feats):
    net = model[1].GetNnet()
    c = nnet2.NnetOnlineComputer(net, True)
    out = cudamatrix.FloatCuMatrix(2, 2)
    c.Flush(out)
    assert out.NumRows() == 0
    x = next(iter(feats.values()))
    c = nnet2.NnetOnlineComputer(net, True)
    c.Compute(cu(x[:10]), cudamatrix.FloatCuMatrix())
    net.SetComponent(2, nnet2.SigmoidComponent(64))
    with pytest.raises(util.KaldiFatalError, match="changed"):
        c.Compute(cu(x[10:20]), cudamatrix.FloatCuMatrix())
    c2 = nnet2.NnetOnlineComputer(net, True)
    net.Resize(3)
    with pytest.raises(util.KaldiFatalError, match="changed"):
        c2.Flush(cudamatrix.FloatCuMatrix())
    # The computer keeps its network alive.
    c3 = nnet2.NnetOnlineComputer(model[1].GetNnet(), True)
    out = cudamatrix.FloatCuMatrix()
    c3.Compute(cu(x[:10]), out)
    assert out.NumRows() == 8


def test_bad_inputs_raise(model, feats):
    net = model[1].GetNnet()
    x = next(iter(feats.values()))
    with pytest.raises(util.KaldiFatalError,
                       match="Feature dimension is 13 but network expects 39"):
        compute(net, x[:, :13])
    with pytest.raises(util.KaldiFatalError):
        compute(net, x[:0])
    with pytest.raises(util.KaldiFatalError):
        compute(net, x[:4], pad=False)
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetComputation(net, cu(x), True,
                              cudamatrix.FloatCuMatrix(3, 67))
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetComputationChunked(net, cu(x), 0,
                                     cudamatrix.FloatCuMatrix(len(x), 67))
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetComputation(nnet2.Nnet(), cu(x), True,
                              cudamatrix.FloatCuMatrix(len(x), 67))
    with pytest.raises(TypeError):
        nnet2.NnetComputation(net, cu(x), True, None)
    with pytest.raises(util.KaldiFatalError, match="Feature dimension"):
        nnet2.NnetOnlineComputer(net, True).Compute(
            cu(x[:, :13]), cudamatrix.FloatCuMatrix())


def test_unpadded_computation_is_the_middle_of_the_padded(model, feats):
    net = model[1].GetNnet()
    x = next(iter(feats.values()))
    np.testing.assert_allclose(compute(net, x, pad=False),
                               compute(net, x)[2:-2], rtol=1e-5, atol=1e-7)


def priors():
    text = open(path("nnet1", "prior_counts")).read()
    counts = np.array(text.replace("[", "").replace("]", "").split(),
                      dtype=np.float64)
    return counts / counts.sum()


@pytest.fixture(scope="module")
def am_with_priors(model):
    am = nnet2.AmNnet(model[1])
    am.SetPriors(fvec(priors()))
    return am


def test_decodable_needs_priors(model, feats):
    tm, am = model
    x = next(iter(feats.values()))
    with pytest.raises(util.KaldiFatalError,
                       match="Priors in neural network not set up."):
        nnet2.DecodableAmNnet(tm, am, cu(x))
    d = nnet2.DecodableAmNnetParallel(tm, am, cu(x))
    assert d.NumFramesReady() == len(x)
    with pytest.raises(util.KaldiFatalError,
                       match="Priors in neural network not set up."):
        d.Compute()


@pytest.mark.parametrize("cls", ["DecodableAmNnet", "DecodableAmNnetParallel"])
@pytest.mark.parametrize("pad", [True, False])
def test_decodables_give_scaled_log_likelihoods(model, am_with_priors, feats,
                                                golden, cls, pad):
    tm, _ = model
    key = sorted(feats)[0]
    x = feats[key]
    post = golden[key] if pad else golden[key][2:-2]
    want = 2.0 * (np.log(np.maximum(post, 1e-20)) - np.log(priors()))
    d = getattr(nnet2, cls)(tm, am_with_priors, cu(x), pad, 2)
    assert d.NumFramesReady() == len(want)
    assert d.NumIndices() == tm.NumTransitionIds()
    if cls == "DecodableAmNnetParallel":
        d.Compute()
        d.Compute()  # nothing more
    tids = range(1, tm.NumTransitionIds() + 1)
    for t in (0, 5, len(want) - 1):
        got = [d.LogLikelihood(t, tid) for tid in tids]
        np.testing.assert_allclose(
            got, [want[t, tm.TransitionIdToPdf(tid)] for tid in tids],
            rtol=1e-4, atol=1e-4)
    assert d.IsLastFrame(len(want) - 1) and not d.IsLastFrame(-1)
    for bad in ((len(want), 1), (-1, 1), (0, 0),
                (0, tm.NumTransitionIds() + 1)):
        with pytest.raises(util.KaldiFatalError):
            d.LogLikelihood(*bad)
    with pytest.raises(util.KaldiFatalError):
        d.IsLastFrame(len(want))


@pytest.mark.parametrize("cls", ["DecodableAmNnet", "DecodableAmNnetParallel"])
def test_too_few_rows_give_no_frames(model, am_with_priors, feats, cls):
    tm, _ = model
    x = next(iter(feats.values()))[:4]
    d = getattr(nnet2, cls)(tm, am_with_priors, cu(x), False)
    assert d.NumFramesReady() == 0
    assert d.IsLastFrame(-1)
    with pytest.raises(util.KaldiFatalError):
        d.LogLikelihood(0, 1)


def test_parallel_decodable_owns_its_features(model, am_with_priors, feats):
    tm, _ = model
    x = next(iter(feats.values()))
    m = cu(x)
    d = nnet2.DecodableAmNnetParallel(tm, am_with_priors, m, False)
    assert d.NumFramesReady() == len(x) - 4
    del m
    import gc
    gc.collect()
    first = d.LogLikelihood(0, 1)
    assert d.NumFramesReady() == len(x) - 4
    assert np.isfinite(first)


def test_decoding_with_the_network(model, am_with_priors, feats):
    tm, _ = model
    graph = fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst"))
    opts = decoder.LatticeFasterDecoderConfig()
    key = sorted(feats)[0]
    d = nnet2.DecodableAmNnet(tm, am_with_priors, cu(feats[key]), True, 0.1)
    dec = decoder.LatticeFasterDecoder(graph, opts)
    assert dec.Decode(d)
    assert dec.NumFramesDecoded() == len(feats[key])
