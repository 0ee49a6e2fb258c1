"""The nnet2 procedures of the training recipes: combining networks on a
validation set, network statistics, mixing up, shrinking, rescaling,
widening and rank limiting."""
import re

import numpy as np
import pytest

from _zemba import hmm, matrix, nnet2, util
from testkit import fvec, opened, path

F32 = np.float32


def read_model(name):
    inp, binary = opened(path("nnet2", name))
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = nnet2.AmNnet()
    am.Read(inp.Stream(), binary)
    return am


@pytest.fixture(scope="module")
def egs():
    r = nnet2._SequentialNnetExampleReader("ark:" + path("nnet2", "egs.ark"))
    out = []
    while not r.Done():
        out.append(r.Value())
        r.Next()
    return out


def init_net():
    return read_model("init.mdl").GetNnet()


def params(net):
    v = matrix.FloatVector(net.GetParameterDim())
    net.Vectorize(v)
    return v.numpy().copy()


def sgd(net, egs, size=32):
    for s in range(0, len(egs), size):
        nnet2.DoBackprop(net, egs[s:s + size], net)


@pytest.fixture(scope="module")
def trained(egs):
    """A network after one pass over the first 1000 examples, its
    statistics kept."""
    net = init_net()
    net.ZeroStats()
    sgd(net, egs[:1000])
    return net


def objf(net, egs):
    return nnet2.ComputeNnetObjf(net, egs, minibatch_size=500) / len(egs)


# --- combination --------------------------------------------------------

@pytest.mark.parametrize("cls,want", [
    (nnet2.NnetCombineAconfig,
     [15, 0.10000000149011612, 0.5, 1.7999999523162842, 0.5, 2.0,
      9.999999747378752e-05]),
    (nnet2.NnetCombineFastConfig,
     [-1, 10, 1, 0.009999999776482582, 9.999999682655225e-21,
      0.009999999776482582, 64, 1024, 10, 0.0]),
    (nnet2.NnetCombineConfig, [-1, 30, 0.009999999776482582, False]),
    (nnet2.NnetMixupConfig, [0.25, 1000.0, -1, 0.009999999776482582]),
    (nnet2.NnetRescaleConfig,
     [0.20000000298023224, 0.30000001192092896, 0.10000000149011612, 10.0,
      0.009999999776482582, 0.20000000298023224, 9.999999747378752e-06]),
    (nnet2.NnetShrinkConfig, [10, 0.10000000149011612]),
    (nnet2.NnetWidenConfig, [-1, 1.0, 0.5]),
    (nnet2.NnetLimitRankOpts, [1, 0.75]),
    (nnet2.NnetStatsConfig, [0.02500000037252903]),
])
def test_config_defaults(cls, want):
    c = cls()
    names = [n for n in cls.__dict__ if not n.startswith("_")]
    assert [getattr(c, n) for n in names] == want


def test_config_fields_keep_their_types():
    r = nnet2.NnetRescaleConfig()
    r.num_iters = 5
    assert r.num_iters == 5.0 and isinstance(r.num_iters, float)
    w = nnet2.NnetWidenConfig()
    with pytest.raises(TypeError):
        w.hidden_layer_dim = 2.5
    w.hidden_layer_dim = 512
    assert w.hidden_layer_dim == 512
    c = nnet2.NnetCombineConfig()
    c.test_gradient = None
    assert c.test_gradient is False


COMBINERS = [
    (nnet2.CombineNnets, nnet2.NnetCombineConfig),
    (nnet2.CombineNnetsFast, nnet2.NnetCombineFastConfig),
    (nnet2.CombineNnetsA, nnet2.NnetCombineAconfig),
]


@pytest.mark.parametrize("combine,config", COMBINERS)
def test_combining_a_network_with_itself_is_no_worse(egs, trained, combine,
                                                     config):
    valid = egs[1000:1300]
    net = nnet2.Nnet(trained)
    before = params(net)
    base = objf(net, valid)
    c = config()
    if hasattr(c, "num_threads"):
        c.num_threads = 2
    # The output may be one of the inputs: they are copied first.
    combine(c, valid, [net, net], net)
    assert objf(net, valid) >= base - 1e-6
    out = nnet2.Nnet()
    keep = valid[0].labels
    combine(c, tuple(valid), (trained, trained), out)
    assert objf(out, valid) >= base - 1e-6
    assert valid[0].labels == keep
    np.testing.assert_array_equal(params(trained), before)


@pytest.mark.parametrize("combine,config", COMBINERS)
def test_combining_two_networks_beats_both(egs, trained, combine, config):
    valid = egs[1000:1412]
    old = init_net()
    scores = [objf(old, valid), objf(trained, valid)]
    out = nnet2.Nnet()
    combine(config(), valid, [old, trained], out)
    got = objf(out, valid)
    assert got >= max(scores) - 1e-4
    if combine is nnet2.CombineNnetsA:
        # The learning rates follow the step taken, within their limits.
        rates = matrix.FloatVector(2)
        out.GetLearningRates(rates)
        assert all(0.02 - 1e-6 <= r <= 0.08 + 1e-6 for r in rates.numpy())


def test_combining_refuses_bad_inputs(egs, trained):
    valid = egs[:50]
    for combine, config in COMBINERS:
        with pytest.raises(util.KaldiFatalError):
            combine(config(), valid, [], nnet2.Nnet())
        with pytest.raises(util.KaldiFatalError):
            combine(config(), [], [trained, trained], nnet2.Nnet())
        other = nnet2.Nnet(trained)
        other.Resize(3)
        with pytest.raises(util.KaldiFatalError):
            combine(config(), valid, [trained, other], nnet2.Nnet())
        with pytest.raises(TypeError):
            combine(config(), valid, [trained, None], nnet2.Nnet())
        with pytest.raises(TypeError):
            combine(config(), valid, [trained], None)
        with pytest.raises(TypeError):
            combine(None, valid, [trained], nnet2.Nnet())
    with pytest.raises(util.KaldiFatalError):
        nnet2.CombineNnetsA(nnet2.NnetCombineAconfig(), valid, [trained],
                            nnet2.Nnet())


# --- statistics ---------------------------------------------------------

def tanh_stats(net):
    """Average derivative and value of each unit of the tanh layer."""
    t = net.GetComponent(2)
    n = t.Count()
    return (t.DerivSum().numpy() / n, t.ValueSum().numpy() / n)


def test_network_statistics(tmp_path, trained):
    stats = []
    assert nnet2.GetNnetStats(nnet2.NnetStatsConfig(), trained, stats) is None
    # Only the affine layer before the tanh: the softmax one is left out.
    assert len(stats) == 1 and isinstance(stats[0], nnet2.NnetStats)
    p = str(tmp_path / "stats.txt")
    out = util.Output(p, False)
    stats[0].PrintStats(out.Stream())
    out.Close()
    text = open(p).read()
    deriv, value = tanh_stats(trained)
    m = re.search(r"Global stats: \[0:-1\] count=(\d+), deriv mean,stddev="
                  r"([-\d.e]+),([-\d.e]+), abs-avg-value mean,stddev="
                  r"([-\d.e]+),([-\d.e]+)", text)
    assert m and int(m.group(1)) == 64
    assert float(m.group(2)) == pytest.approx(deriv.mean(), rel=1e-4)
    assert float(m.group(3)) == pytest.approx(deriv.std(), rel=1e-3)
    assert float(m.group(4)) == pytest.approx(np.abs(value).mean(), rel=1e-4)
    # One line per bucket up to the largest derivative, counts adding up.
    counts = [int(c) for c in re.findall(r"\] count=(\d+)", text)[:-1]]
    assert sum(counts) == 64
    assert len(counts) == int(deriv.max() / 0.025 + 0.5) + 1
    # The statistics of one unit by hand.
    s = nnet2.NnetStats(3, 0.5)
    s.AddStats(0.3, -0.2)
    with pytest.raises(TypeError):
        nnet2.NnetStats(3.0, 0.5)


def test_network_statistics_refusals(trained):
    kept = nnet2.NnetStats(1, 0.025)
    stats = [kept]
    with pytest.raises(util.KaldiFatalError):
        nnet2.GetNnetStats(nnet2.NnetStatsConfig(), trained, stats)
    assert stats == [kept]
    with pytest.raises(TypeError):
        nnet2.GetNnetStats(nnet2.NnetStatsConfig(), trained, [1])
    with pytest.raises(TypeError):
        nnet2.GetNnetStats(nnet2.NnetStatsConfig(), trained, ())
    for index in (0, 2, 3, 9, -1):
        with pytest.raises(util.KaldiFatalError):
            nnet2.NnetStats(index, 0.025).AddStatsFromNnet(trained)
    with pytest.raises(util.KaldiFatalError):
        nnet2.NnetStats(1, 0.025).AddStats(-0.5, 0.0)


# --- mixing up, shrinking, rescaling, widening, rank limiting ------------

def test_mixing_up_keeps_the_outputs_without_perturbation(egs, trained):
    net = nnet2.Nnet(trained)
    before = objf(net, egs[:300])
    c = nnet2.NnetMixupConfig()
    c.num_mixtures, c.min_count, c.perturb_stddev = 120, 1.0, 0.0
    nnet2.MixupNnet(c, net)
    assert net.NumComponents() == 6
    assert net.GetComponent(5).Type() == "SumGroupComponent"
    assert net.GetComponent(4).OutputDim() > 67
    assert net.GetComponent(4).OutputDim() <= 120
    assert net.OutputDim() == 67
    # Each split row halves the two outputs' probabilities (log 0.5 on the
    # biases): the sums stay as they were.
    assert objf(net, egs[:300]) == pytest.approx(before, rel=1e-5)
    # Mixing up again keeps the SumGroupComponent and grows further.
    c.num_mixtures, c.perturb_stddev = 200, 0.01
    nnet2.MixupNnet(c, net)
    assert net.NumComponents() == 6
    assert net.GetComponent(4).OutputDim() > 120


def test_mixing_up_refusals(trained):
    c = nnet2.NnetMixupConfig()
    c.num_mixtures = 100
    fresh = init_net()
    fresh.ZeroStats()
    with pytest.raises(util.KaldiFatalError, match="without counts"):
        nnet2.MixupNnet(c, fresh)
    assert fresh.NumComponents() == 5
    bad = nnet2.Nnet(trained)
    bad.Resize(3)
    with pytest.raises(util.KaldiFatalError,
                       match="Neural net has wrong topology"):
        nnet2.MixupNnet(c, bad)
    with pytest.raises(TypeError):
        nnet2.MixupNnet(c, None)


def test_shrinking_is_no_worse_on_validation(egs, trained):
    valid = egs[1000:1412]
    net = nnet2.Nnet(trained)
    before = objf(net, valid)
    keep = [eg.labels for eg in valid[:3]]
    nnet2.ShrinkNnet(nnet2.NnetShrinkConfig(), tuple(valid), net)
    assert objf(net, valid) >= before - 1e-6
    assert [eg.labels for eg in valid[:3]] == keep
    # Only the scales of the two affine layers changed.
    p, q = params(trained), params(net)
    w1 = slice(0, 64 * 195)
    ratio = q[w1] / p[w1]
    assert np.allclose(ratio, ratio[0], rtol=1e-4)


def hidden_avg_deriv(net, egs):
    mat = matrix.FloatMatrix()
    nnet2.FormatNnetInput(net, egs, mat)
    x = mat.numpy().astype(np.float64).reshape(len(egs), 195)
    p = params(net)
    w, b = p[:64 * 195].reshape(64, 195), p[64 * 195:64 * 196]
    h = np.tanh(x @ w.T + b)
    return np.mean(1 - h * h)


def test_rescaling_reaches_the_target_derivative(egs, trained):
    net = nnet2.Nnet(trained)
    examples = egs[:400]
    assert abs(hidden_avg_deriv(net, examples) - 0.3) > 0.02
    c = nnet2.NnetRescaleConfig()
    nnet2.RescaleNnet(c, examples, net)
    # One hidden layer: it is the first, whose target is 0.3 (tanh).
    assert hidden_avg_deriv(net, examples) == pytest.approx(0.3, abs=2e-3)
    # The output layer is left alone.
    np.testing.assert_array_equal(params(net)[64 * 196:],
                                  params(trained)[64 * 196:])


def test_widening_keeps_the_outputs(egs, trained):
    net = nnet2.Nnet(trained)
    c = nnet2.NnetWidenConfig()
    c.hidden_layer_dim = 80
    nnet2.WidenNnet(c, net)
    assert [net.GetComponent(i).OutputDim() for i in range(5)] == [
        195, 80, 80, 67, 67]
    assert objf(net, egs[:300]) == pytest.approx(objf(trained, egs[:300]),
                                                 rel=1e-5)
    with pytest.raises(util.KaldiFatalError):
        nnet2.WidenNnet(nnet2.NnetWidenConfig(), net)


# Where each affine layer's weights and bias lie in the parameter vector.
LAYOUT = {1: ((64, 195), 0), 3: ((67, 64), 64 * 196)}


def affine_matrix(net, c):
    (rows, cols), o = LAYOUT[c]
    return params(net)[o:o + rows * cols].reshape(rows, cols).astype(
        np.float64)


def affine_bias(net, c):
    (rows, cols), o = LAYOUT[c]
    return params(net)[o + rows * cols:o + rows * cols + rows]


@pytest.mark.parametrize("threads,proportion", [(1, 0.75), (2, 0.5),
                                                (4, 0.9)])
def test_rank_limiting_against_numpy_svd(trained, threads, proportion):
    net = nnet2.Nnet(trained)
    opts = nnet2.NnetLimitRankOpts()
    opts.num_threads, opts.parameter_proportion = threads, proportion
    nnet2.LimitRankParallel(opts, net)
    for c in (1, 3):
        w = affine_matrix(trained, c)
        rows, cols = w.shape
        b = rows + cols
        d = int((b - np.sqrt(b * b - 4.0 * rows * cols * proportion)) / 2)
        u, s, vt = np.linalg.svd(w, full_matrices=False)
        want = (u[:, :d] * s[:d]) @ vt[:d]
        got = affine_matrix(net, c)
        np.testing.assert_allclose(got, want, atol=1e-4 * np.abs(w).max())
        assert np.linalg.matrix_rank(got, tol=1e-3 * s[0]) == d
        np.testing.assert_array_equal(affine_bias(net, c),
                                      affine_bias(trained, c))
    for bad in (0.0, 1.5):
        opts.parameter_proportion = bad
        with pytest.raises(util.KaldiFatalError):
            nnet2.LimitRankParallel(opts, nnet2.Nnet(trained))
