"""fMPE: FmpeOptions, FmpeUpdateOptions, FmpeStats, Fmpe and
ComputeAmGmmFeatureDeriv, against the linearity of the offsets in the
projection, finite differences of the likelihood and the toolkit's file
layout."""
import gc

import numpy as np
import pytest

from _zemba import gmm, matrix, transform, util
from transform_data import (alignments, fm, fv, matrices, model, read_bytes,
                            write_bytes)

DEFAULT_CONTEXTS = ("0,1.0:-1,1.0:1,1.0:-2,0.5;-3,0.5:2,0.5;3,0.5:-4,0.5;"
                    "-5,0.5:4,0.5;5,0.5:-6,0.333;-7,0.333;-8,0.333:6,0.333;"
                    "7,0.333;8,0.333")


def small_gmm(dim=3, n=4, seed=0):
    rng = np.random.default_rng(seed)
    g = gmm.DiagGmm(n, dim)
    w = rng.uniform(0.5, 1.5, size=n)
    g.SetWeights(fv(w / w.sum()))
    g.SetInvVarsAndMeans(fm(rng.uniform(0.5, 2.0, size=(n, dim))),
                         fm(rng.normal(size=(n, dim)) * 2))
    g.ComputeGconsts()
    return g


def frames(t=12, dim=3, seed=1):
    return fm(np.random.default_rng(seed).normal(size=(t, dim)) * 2)


def gselect_of(g, x, n=2):
    """The n best Gaussians of each frame, as the selection programs give."""
    out = []
    for t in range(x.NumRows()):
        ll = [g.ComponentLogLikelihood(x.Row(t), k) for k in range(g.NumGauss())]
        out.append([int(k) for k in np.argsort(ll)[::-1][:n]])
    return out


def options(contexts="0,1.0:-1,0.5;1,0.5", post_scale=5.0):
    o = transform.FmpeOptions()
    o.context_expansion, o.post_scale = contexts, post_scale
    return o


def trained(fmpe, x, gsel, seed=2, l2_weight=1.0):
    """fmpe with a projection from one update on random feature
    derivatives; returns (stats, gain, derivatives)."""
    deriv = fm(np.random.default_rng(seed).normal(size=(x.NumRows(),
                                                        x.NumCols())))
    stats = transform.FmpeStats(fmpe)
    fmpe.AccStats(x, gsel, deriv, None, stats)
    up = transform.FmpeUpdateOptions()
    up.l2_weight = l2_weight
    gain = fmpe.Update(up, stats)
    return stats, gain, deriv


def test_options_defaults():
    o = transform.FmpeOptions()
    assert o.context_expansion == DEFAULT_CONTEXTS
    assert len(o.context_expansion) == 121
    assert o.post_scale == 5.0
    u = transform.FmpeUpdateOptions()
    assert (u.learning_rate, u.l2_weight) == (np.float32(0.1), 100.0)
    assert u.learning_rate == 0.10000000149011612
    o.context_expansion, o.post_scale = "0,1.0", 2.5
    u.learning_rate, u.l2_weight = 0.5, 0.0
    assert (o.context_expansion, o.post_scale) == ("0,1.0", 2.5)
    assert (u.learning_rate, u.l2_weight) == (0.5, 0.0)


@pytest.mark.parametrize("binary", [True, False])
def test_options_write_read(tmp_path, binary):
    o = options("0,1.0:-2,0.25", 3.0)
    data = write_bytes(tmp_path, o.Write, binary)
    if not binary:
        assert data == b"0,1.0:-2,0.25 3 "
    back = transform.FmpeOptions()
    read_bytes(tmp_path, data, back.Read)
    assert (back.context_expansion, back.post_scale) == ("0,1.0:-2,0.25", 3.0)


@pytest.mark.parametrize("contexts, count", [
    (DEFAULT_CONTEXTS, 9), ("0,1.0", 1), ("0,1.0:-1,0.5;1,0.5", 2)])
def test_sizes(contexts, count):
    g = small_gmm(dim=3, n=4)
    f = transform.Fmpe(g, options(contexts))
    assert (f.FeatDim(), f.NumGauss(), f.NumContexts()) == (3, 4, count)
    assert f.ProjectionTNumRows() == (3 + 1) * 4
    assert f.ProjectionTNumCols() == 3 * count
    empty = transform.Fmpe()
    assert (empty.FeatDim(), empty.NumGauss(), empty.NumContexts()) == (0, 0, 0)
    a, b = transform.FmpeStats(f), transform.FmpeStats()
    b.Init(f)
    for s in (a, b):
        assert (s.DerivPlus().NumRows(), s.DerivPlus().NumCols()) == (16, 3 * count)
        assert (s.DerivMinus().NumRows(), s.DerivMinus().NumCols()) == (16, 3 * count)


@pytest.mark.parametrize("contexts", [
    "", "0,1.0:", "0", "0,1.0,2", "a,1.0", "0,x", "0,1.0;;1,1.0", "0,1.0::1,1.0"])
def test_malformed_contexts_raise(contexts):
    with pytest.raises(util.KaldiFatalError, match="Mal-formed context string"):
        transform.Fmpe(small_gmm(), options(contexts))


def test_zero_projection_gives_zero_offsets():
    g = small_gmm()
    f = transform.Fmpe(g, options(DEFAULT_CONTEXTS))
    x = frames()
    out = matrix.FloatMatrix()
    f.ComputeFeatures(x, gselect_of(g, x), out)
    assert out.numpy().shape == (12, 3)
    assert not out.numpy().any()


@pytest.mark.parametrize("contexts", [DEFAULT_CONTEXTS, "0,1.0:-1,0.5;1,0.5"])
def test_the_update_gain_is_the_linear_change_of_the_objective(contexts):
    # With feature derivatives G the objective is sum(G * offsets), linear in
    # the projection: its change from the zero projection is the update's
    # gain, and AccStats at any projection gives the same statistics.
    g = small_gmm()
    f = transform.Fmpe(g, options(contexts))
    x = frames()
    gsel = gselect_of(g, x)
    stats, gain, deriv = trained(f, x, gsel)
    assert gain > 0
    out = matrix.FloatMatrix()
    f.ComputeFeatures(x, gsel, out)
    assert np.sum(deriv.numpy().astype(np.float64) * out.numpy()) == \
        pytest.approx(gain, rel=1e-4)
    again = transform.FmpeStats(f)
    f.AccStats(x, gsel, deriv, None, again)
    assert np.allclose(again.DerivPlus().numpy(), stats.DerivPlus().numpy())
    plus, minus = stats.DerivPlus().numpy(), stats.DerivMinus().numpy()
    assert plus.min() >= 0 and minus.min() >= 0
    # Only the selected Gaussians' blocks have statistics.
    used = sorted({k for s in gsel for k in s})
    blocks = np.abs(plus + minus).reshape(g.NumGauss(), 4, -1).sum(axis=(1, 2))
    assert [k for k in range(g.NumGauss()) if blocks[k] > 0] == used


def test_offsets_follow_the_definition():
    # One context with frame offsets -1 and +1: the offset of frame t is
    # C (0.5 h_{t-1} + 0.5 h_{t+1}) P^T with h the high-dimensional vector.
    g = small_gmm(dim=2, n=3)
    f = transform.Fmpe(g, options("-1,0.5;1,0.5", post_scale=2.0))
    x = frames(6, 2)
    gsel = gselect_of(g, x, n=3)
    trained(f, x, gsel)
    out = matrix.FloatMatrix()
    f.ComputeFeatures(x, gsel, out)
    # The projection, read back from the object's text form.
    proj = parse_fmpe_projection(f)
    inv_vars = g.inv_vars().numpy().astype(np.float64)
    means = g.means_invvars().numpy() / inv_vars
    sd = 1 / np.sqrt(inv_vars)
    xs = x.numpy().astype(np.float64)
    high = np.zeros((6, 3 * 3))
    for t in range(6):
        ll = np.array([g.ComponentLogLikelihood(x.Row(t), k) for k in range(3)])
        post = np.exp(ll - ll.max())
        post /= post.sum()
        for k in range(3):
            high[t, 3 * k:3 * k + 2] = post[k] * (xs[t] - means[k]) / sd[k]
            high[t, 3 * k + 2] = post[k] * 2.0
    inter = high @ proj
    ctx = np.zeros((6, 2))
    for t in range(6):
        for s in (t - 1, t + 1):
            if 0 <= s < 6:
                ctx[t] += 0.5 * inter[s]
    w = g.weights().numpy()
    mean = w @ means
    cov = (means.T * w) @ means + np.diag(w @ (1 / inv_vars)) - np.outer(mean, mean)
    C = np.linalg.cholesky(cov)
    assert np.allclose(out.numpy(), ctx @ C.T, rtol=1e-4, atol=1e-5)


def parse_fmpe_projection(f):
    import tempfile
    with tempfile.TemporaryDirectory() as d:
        from pathlib import Path
        text = write_bytes(Path(d), f.Write, False).decode()
    body = text.split("</DiagGMM>")[1]
    mat = body.split("[")[1].split("]")[0]
    return np.array([[float(v) for v in r.split()] for r in mat.strip().splitlines()])


def test_without_statistics_or_penalty_the_projection_stays():
    # l2_weight 0 with Gaussians never selected: their elements have no
    # curvature and keep their value instead of becoming 0/0.
    g = small_gmm(n=5)
    f = transform.Fmpe(g, options())
    x = frames()
    gsel = [[0]] * x.NumRows()
    _, gain, _ = trained(f, x, gsel, l2_weight=0.0)
    proj = parse_fmpe_projection(f)
    assert np.all(np.isfinite(proj)) and gain > 0
    assert not proj[4:].any()
    with pytest.raises(util.KaldiFatalError):
        up = transform.FmpeUpdateOptions()
        up.learning_rate = 0.0
        f.Update(up, transform.FmpeStats(f))


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_same_bytes_and_results(tmp_path, binary):
    g = small_gmm()
    f = transform.Fmpe(g, options(DEFAULT_CONTEXTS))
    x = frames()
    gsel = gselect_of(g, x)
    trained(f, x, gsel)
    data = write_bytes(tmp_path, f.Write, binary)
    # The GMM comes first, as Gaussian selection reads it.
    assert data.startswith(write_bytes(tmp_path, g.Write, binary, name="g"))
    back = transform.Fmpe()
    read_bytes(tmp_path, data, back.Read)
    assert (back.FeatDim(), back.NumGauss(), back.ProjectionTNumRows(),
            back.NumContexts()) == (3, 4, 16, 9)
    # In text the GMM's constants are recomputed from the rounded
    # parameters (as the toolkit does), so only binary is bit for bit.
    if binary:
        assert write_bytes(tmp_path, back.Write, binary) == data
    a, b = matrix.FloatMatrix(), matrix.FloatMatrix()
    f.ComputeFeatures(x, gsel, a)
    back.ComputeFeatures(x, gsel, b)
    if binary:
        assert np.array_equal(a.numpy(), b.numpy())
    else:
        assert np.allclose(a.numpy(), b.numpy(), rtol=1e-5, atol=1e-6)
    with pytest.raises(util.KaldiFatalError, match="not initialized"):
        write_bytes(tmp_path, transform.Fmpe().Write, binary)


def test_damaged_fmpe_files_raise_and_change_nothing(tmp_path):
    g = small_gmm()
    f = transform.Fmpe(g, options())
    data = write_bytes(tmp_path, f.Write, True)
    gmm_bytes = write_bytes(tmp_path, g.Write, True, name="g")
    other = transform.FmpeOptions()
    other.context_expansion = "0,1.0"
    wrong_contexts = (gmm_bytes + write_bytes(tmp_path, other.Write, True, name="o")
                      + data[len(gmm_bytes) + len(write_bytes(
                          tmp_path, options().Write, True, name="p")):])
    bad = write_bytes(tmp_path, options("0,zz").Write, True, name="q")
    for damaged in (data[:-7], data[:len(gmm_bytes) + 5], wrong_contexts,
                    gmm_bytes + bad):
        target = transform.Fmpe(small_gmm(seed=5), options("0,1.0"))
        before = write_bytes(tmp_path, target.Write, True)
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, damaged, target.Read)
        assert write_bytes(tmp_path, target.Write, True) == before


@pytest.mark.parametrize("binary", [True, False])
def test_stats_write_read_and_add(tmp_path, binary):
    g = small_gmm()
    f = transform.Fmpe(g, options())
    x = frames()
    gsel = gselect_of(g, x)
    stats, _, deriv = trained(f, x, gsel)
    data = write_bytes(tmp_path, stats.Write, binary)
    back = transform.FmpeStats()
    read_bytes(tmp_path, data, back.Read)
    assert write_bytes(tmp_path, back.Write, binary) == data
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, True))
    assert np.allclose(back.DerivPlus().numpy(), 2 * stats.DerivPlus().numpy(),
                       rtol=1e-5)
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, add=False))
    assert np.allclose(back.DerivPlus().numpy(), stats.DerivPlus().numpy(),
                       rtol=1e-5)
    other = transform.FmpeStats(transform.Fmpe(small_gmm(n=2), options()))
    with pytest.raises(util.KaldiFatalError):
        read_bytes(tmp_path, data, lambda s, b: other.Read(s, b, True))
    empty = transform.FmpeStats()
    assert write_bytes(tmp_path, empty.Write, binary) == \
        write_bytes(tmp_path, matrix.FloatMatrix().Write, binary, name="m") + \
        write_bytes(tmp_path, matrix.DoubleMatrix().Write, binary,
                    name="d")[2 if binary else 0:]


def test_views_keep_the_statistics_and_block_reallocation(tmp_path):
    f = transform.Fmpe(small_gmm(), options())
    stats = transform.FmpeStats(f)
    plus = stats.DerivPlus()
    assert isinstance(plus, matrix.FloatSubMatrix)
    plus.numpy()[0, 0] = 3.0
    assert stats.DerivPlus().numpy()[0, 0] == 3.0
    data = write_bytes(tmp_path, stats.Write, True)
    with pytest.raises(BufferError):
        stats.Init(f)
    with pytest.raises(BufferError):
        read_bytes(tmp_path, data, stats.Read)
    read_bytes(tmp_path, data, lambda s, b: stats.Read(s, b, True))
    assert plus.numpy()[0, 0] == 6.0
    minus = stats.DerivMinus()
    del stats
    gc.collect()
    assert plus.numpy()[0, 0] == 6.0 and minus.numpy().shape == (16, 6)
    del plus, minus
    fresh = transform.FmpeStats()
    with pytest.raises(util.KaldiFatalError):
        fresh.DerivPlus()
    with pytest.raises(TypeError):
        fresh.Init(None)
    with pytest.raises(TypeError):
        fresh.Init(fmpe=f)


def test_checks_with_an_indirect_derivative():
    g = small_gmm()
    f = transform.Fmpe(g, options())
    x = frames()
    gsel = gselect_of(g, x)
    stats = transform.FmpeStats(f)
    direct = fm(np.ones((12, 3)))
    indirect = fm(-np.ones((12, 3)))
    f.AccStats(x, gsel, direct, indirect, stats)
    # Cancelling derivatives give no statistics; the checks see both.
    assert not stats.DerivPlus().numpy().any()
    stats.DoChecks()
    stats.AccumulateChecks(x, direct, indirect)
    with pytest.raises(util.KaldiFatalError):
        stats.AccumulateChecks(x, fm(np.ones((11, 3))), indirect)
    with pytest.raises(util.KaldiFatalError):
        transform.FmpeStats().AccumulateChecks(x, direct, indirect)


def test_bad_input_raises():
    g = small_gmm()
    f = transform.Fmpe(g, options())
    x = frames()
    gsel = gselect_of(g, x)
    stats = transform.FmpeStats(f)
    d = fm(np.zeros((12, 3)))
    out = matrix.FloatMatrix()
    for bad in ([[0]] * 11, [[0]] * 11 + [[4]], [[0]] * 11 + [[-1]]):
        with pytest.raises(util.KaldiFatalError):
            f.ComputeFeatures(x, bad, out)
        with pytest.raises(util.KaldiFatalError):
            f.AccStats(x, bad, d, None, stats)
    with pytest.raises(util.KaldiFatalError):
        f.ComputeFeatures(frames(dim=2), gsel, out)
    with pytest.raises(util.KaldiFatalError):
        f.AccStats(x, gsel, fm(np.zeros((12, 2))), None, stats)
    with pytest.raises(util.KaldiFatalError):
        f.AccStats(x, gsel, d, None, transform.FmpeStats())
    with pytest.raises(util.KaldiFatalError):
        f.Update(transform.FmpeUpdateOptions(),
                 transform.FmpeStats(transform.Fmpe(small_gmm(n=2), options())))
    with pytest.raises(util.KaldiFatalError):
        transform.Fmpe(gmm.DiagGmm(), options())
    with pytest.raises(TypeError):
        f.ComputeFeatures(x, gsel, None)
    with pytest.raises(TypeError):
        f.ComputeFeatures(x, [0] * 12, out)
    with pytest.raises(TypeError):
        f.AccStats(x, gsel, d, None, None)
    f.ComputeFeatures(x, gsel, out)
    view = out.numpy()
    with pytest.raises(BufferError):
        f.ComputeFeatures(frames(t=5), gsel[:5], out)
    del view
    # Frames without selected Gaussians have no offset.
    f2 = transform.Fmpe(g, options("0,1.0"))
    trained(f2, x, gsel)
    f2.ComputeFeatures(x, [[]] * 12, out)
    assert not out.numpy().any()


@pytest.fixture(scope="module")
def tri3():
    return model("tri3_final.mdl")


def loglike(am, tm, post, x):
    total = 0.0
    for t, pairs in enumerate(post):
        for tid, w in pairs:
            total += w * am.GetPdf(tm.TransitionIdToPdf(tid)).LogLikelihood(fv(x[t]))
    return total


def test_feature_derivative_matches_finite_differences(tri3):
    tm, am = tri3
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    ali = alignments("transform", "tri3_si_ali.txt")
    utt = sorted(feats)[0]
    x = feats[utt].numpy()[:6].astype(np.float64)
    post = [[(ali[utt][t], 1.0), (ali[utt][t + 20], -0.4)] for t in range(6)]
    deriv = matrix.FloatMatrix()
    ans = transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), deriv)
    assert ans == pytest.approx(loglike(am, tm, post, x), rel=1e-4)
    assert deriv.numpy().shape == (6, 40)
    rng = np.random.default_rng(0)
    for t, d in [(0, 0), (3, 17), (5, 39)] + [(int(rng.integers(6)),
                                                 int(rng.integers(40)))]:
        h = 1e-2
        xp, xm = x.copy(), x.copy()
        xp[t, d] += h
        xm[t, d] -= h
        fd = (loglike(am, tm, post, xp) - loglike(am, tm, post, xm)) / (2 * h)
        assert deriv.numpy()[t, d] == pytest.approx(fd, rel=2e-2, abs=2e-2)
    # None for the optional pair is leaving them out; with both the indirect
    # derivative is filled too.
    same = matrix.FloatMatrix()
    assert transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), same, None,
                                              None) == ans
    assert np.array_equal(same.numpy(), deriv.numpy())
    diff = gmm.AccumAmDiagGmm()
    diff.init(am)
    indirect = matrix.FloatMatrix()
    transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), same, diff, indirect)
    assert indirect.numpy().shape == (6, 40) and not indirect.numpy().any()
    # Statistics as the model derivative: the indirect derivative of frame t
    # sums, over the positive-weight pdfs, the posteriors times (the mean
    # statistics + 2 x the variance statistics).
    for t in range(6):
        diff.AccumulateForGmm(am, fv(x[t] * 0.5), tm.TransitionIdToPdf(ali[utt][t]),
                              1.0)
    transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), same, diff, indirect)
    for t in range(6):
        pdf = tm.TransitionIdToPdf(post[t][0][0])
        g = am.GetPdf(pdf)
        p = matrix.FloatVector()
        g.ComponentPosteriors(fv(x[t]), p)
        acc = diff.GetAcc(pdf)
        expect = (acc.mean_accumulator().numpy().T @ p.numpy()
                  + 2 * x[t] * (acc.variance_accumulator().numpy().T @ p.numpy()))
        assert np.allclose(indirect.numpy()[t], expect, rtol=1e-4, atol=1e-3)
    with pytest.raises(util.KaldiFatalError):
        transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), same, diff)
    with pytest.raises(util.KaldiFatalError):
        transform.ComputeAmGmmFeatureDeriv(am, tm, post[:5], fm(x), same)
    with pytest.raises(util.KaldiFatalError):
        transform.ComputeAmGmmFeatureDeriv(am, tm, [[(10 ** 6, 1.0)]] * 6,
                                           fm(x), same)
    with pytest.raises(TypeError):
        transform.ComputeAmGmmFeatureDeriv(am, tm, post, fm(x), None)
