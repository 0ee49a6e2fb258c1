"""IvectorEstimationOptions, IvectorExtractorUtteranceStats,
IvectorExtractorOptions and IvectorExtractor: the toolkit's extractor file,
its i-vectors of the golden utterances and the posterior computed with numpy
from the extractor's text form."""
import pickle

import numpy as np
import pytest

from _zemba import gmm, ivector, matrix, util
from ivector_data import (TextModel, dvec, extractor, fmat, golden_ivectors,
                          path, read_from, ubm, utterances, write_bytes)


def dmat(a):
    m = matrix.DoubleMatrix()
    m.from_numpy(np.asarray(a, dtype=np.float64))
    return m


def stats_of(feats, post, second_order=False, ext=None):
    ext = ext or extractor()
    s = ivector.IvectorExtractorUtteranceStats(ext.NumGauss(), ext.FeatDim(),
                                               second_order)
    s.AccStats(feats, post)
    return s


@pytest.fixture(scope="module")
def model(tmp_path_factory):
    """The extractor's text form: its numbers for numpy (TextModel) and the
    extractor read back from it, so that both use the same rounded values."""
    d = tmp_path_factory.mktemp("model")
    p = d / "text.ie"
    p.write_bytes(write_bytes(extractor(), False, str(d)))
    text_extractor = read_from(ivector.IvectorExtractor(), str(p))
    return TextModel(text_extractor, str(d)), text_extractor


def numpy_stats(feats, post, num_gauss=64):
    x = feats.numpy().astype(np.float64)
    gamma = np.zeros(num_gauss)
    first = np.zeros((num_gauss, x.shape[1]))
    for t, frame in enumerate(post):
        for g, w in frame:
            gamma[g] += np.float32(w)
            first[g] += np.float32(w) * x[t]
    return gamma, first


def numpy_posterior(model, gamma, first):
    """Mean and variance of the i-vector: precision I + sum_i gamma_i U_i,
    linear term offset e_0 + sum_i M_i^T Sigma_i^-1 X_i."""
    s = model.M.shape[2]
    precision = np.eye(s)
    linear = np.zeros(s)
    linear[0] = model.offset
    for i in range(len(gamma)):
        sm = model.Sigma_inv[i] @ model.M[i]
        precision += gamma[i] * model.M[i].T @ sm
        linear += sm.T @ first[i]
    var = np.linalg.inv(precision)
    return var @ linear, var


@pytest.mark.parametrize("cls, fields, defaults", [
    (ivector.IvectorEstimationOptions, ("acoustic_weight", "max_count"),
     (1.0, 0.0)),
    (ivector.IvectorExtractorOptions, ("ivector_dim", "num_iters", "use_weights"),
     (400, 2, True)),
])
def test_option_records(cls, fields, defaults):
    o = cls()
    assert tuple(getattr(o, f) for f in fields) == defaults
    assert o.__getstate__() == defaults
    changed = tuple(type(v)(not v) if isinstance(v, bool) else v * 3 + 1
                    for v in defaults)
    for f, v in zip(fields, changed):
        setattr(o, f, v)
    back = pickle.loads(pickle.dumps(o))
    assert back.__getstate__() == changed
    for bad in (defaults[:-1], defaults + (1,)):
        with pytest.raises(RuntimeError, match="^Invalid state!$"):
            cls.__new__(cls).__setstate__(bad)
    with pytest.raises(TypeError):
        cls.__new__(cls).__setstate__(list(defaults))


def test_utterance_stats_count_and_scale():
    s = ivector.IvectorExtractorUtteranceStats(4, 3, False)
    assert s.NumFrames() == 0.0
    feats = fmat(np.arange(6).reshape(2, 3))
    s.AccStats(feats, [[(0, 1.0), (3, 0.5)], [(1, 1.0)]])
    assert s.NumFrames() == pytest.approx(2.5)
    s.Scale(2.0)
    assert s.NumFrames() == pytest.approx(5.0)
    with pytest.raises(util.KaldiFatalError, match="Gaussian index 4"):
        s.AccStats(feats, [[(4, 1.0)], []])
    with pytest.raises(util.KaldiFatalError, match="frames"):
        s.AccStats(feats, [[(0, 1.0)]])
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        s.AccStats(fmat(np.ones((2, 4))), [[], []])
    with pytest.raises(TypeError):
        s.AccStats(None, [])


def test_golden_extractor_reads_and_writes_back(tmp_path):
    e = extractor()
    assert (e.NumGauss(), e.FeatDim(), e.IvectorDim()) == (64, 40, 32)
    assert not e.IvectorDependentWeights()
    assert e.PriorOffset() == pytest.approx(8.908051, abs=1e-6)
    with open(path("ivector", "extractor.ie"), "rb") as f:
        assert write_bytes(e, True, str(tmp_path)) == f.read()
    text = write_bytes(e, False, str(tmp_path))
    p = tmp_path / "text.ie"
    p.write_bytes(text)
    back = read_from(ivector.IvectorExtractor(), str(p))
    assert write_bytes(back, False, str(tmp_path)) == text
    assert (back.NumGauss(), back.FeatDim(), back.IvectorDim(),
            back.IvectorDependentWeights()) == (64, 40, 32, False)
    assert back.PriorOffset() == pytest.approx(e.PriorOffset(), rel=1e-6)


def test_golden_ivectors():
    e = extractor()
    golden = golden_ivectors()
    assert len(utterances()) == 6
    for utt, feats, post in utterances():
        mean = matrix.DoubleVector(e.IvectorDim())
        e.GetIvectorDistribution(stats_of(feats, post), mean, None)
        got = mean.numpy().copy()
        got[0] -= e.PriorOffset()
        np.testing.assert_allclose(got, golden[utt], rtol=1e-4, atol=1e-4,
                                   err_msg=utt)


def test_distribution_equals_the_numpy_posterior(model):
    model, e = model
    for utt, feats, post in utterances():
        want_mean, want_var = numpy_posterior(model, *numpy_stats(feats, post))
        mean = matrix.DoubleVector(e.IvectorDim())
        var = matrix.DoubleMatrix()  # resized by the call
        e.GetIvectorDistribution(stats_of(feats, post), mean, var)
        np.testing.assert_allclose(mean.numpy(), want_mean, rtol=1e-8,
                                   atol=1e-8, err_msg=utt)
        np.testing.assert_allclose(var.numpy(), want_var, rtol=1e-8,
                                   atol=1e-10, err_msg=utt)
        # The variance is the inverse of the precision.
        np.testing.assert_allclose(np.linalg.inv(var.numpy()) @ want_var,
                                   np.eye(32), atol=1e-8)


def test_distribution_arguments():
    e = extractor()
    _, feats, post = utterances()[0]
    s = stats_of(feats, post)
    mean = matrix.DoubleVector(32)
    with pytest.raises(TypeError):
        e.GetIvectorDistribution(s, mean)  # var must be given
    with pytest.raises(TypeError):
        e.GetIvectorDistribution(s, None, None)
    with pytest.raises(util.KaldiFatalError, match="dimension 31"):
        e.GetIvectorDistribution(s, matrix.DoubleVector(31), None)
    with pytest.raises(util.KaldiFatalError, match="10 Gaussians"):
        e.GetIvectorDistribution(
            ivector.IvectorExtractorUtteranceStats(10, 40, False), mean, None)
    var = matrix.DoubleMatrix(32, 32)
    view = var.numpy()
    e.GetIvectorDistribution(s, mean, var)  # same shape: filled in place
    assert view[3, 3] > 0
    small = matrix.DoubleMatrix(2, 2)
    keep = small.numpy()
    with pytest.raises(BufferError):
        e.GetIvectorDistribution(s, mean, small)
    del keep
    # A view of a larger vector is a DoubleVectorBase of the right size.
    big = np.zeros(40)
    e.GetIvectorDistribution(s, matrix.DoubleSubVector(big[4:36]), None)
    np.testing.assert_allclose(big[4:36], mean.numpy(), rtol=1e-12)


def test_auxf_is_the_sum_of_its_parts(model):
    model, e = model
    _, feats, post = utterances()[1]
    for second_order in (False, True):
        s = stats_of(feats, post, second_order)
        mean = matrix.DoubleVector(32)
        var = matrix.DoubleMatrix()
        e.GetIvectorDistribution(s, mean, var)
        for v in (None, var):
            parts = (e.GetAcousticAuxfWeight(s, mean, v) +
                     e.GetAcousticAuxfGconst(s) +
                     e.GetAcousticAuxfMean(s, mean, v) +
                     e.GetAcousticAuxfVariance(s))
            assert e.GetAcousticAuxf(s, mean, v) == pytest.approx(parts, rel=1e-12)
            assert e.GetAuxf(s, mean, v) == pytest.approx(
                parts + e.GetPriorAuxf(mean, v), rel=1e-12)
        gamma, _ = numpy_stats(feats, post)
        assert e.GetAcousticAuxfWeight(s, mean) == pytest.approx(
            gamma @ np.log(model.w_vec), rel=1e-9)
        if not second_order:
            assert e.GetAcousticAuxfVariance(s) == pytest.approx(
                -0.5 * gamma.sum() * 40, rel=1e-9)
        offset = mean.numpy().copy()
        offset[0] -= e.PriorOffset()
        assert e.GetPriorAuxf(mean) == pytest.approx(
            -0.5 * (offset @ offset + 32 * np.log(2 * np.pi)), rel=1e-12)
        w = var.numpy()
        assert e.GetPriorAuxf(mean, var) == pytest.approx(
            -0.5 * (offset @ offset + np.trace(w) - 32 -
                    np.linalg.slogdet(w)[1]), rel=1e-10)
    # Only the lower triangle of a variance is read; a non-square one raises.
    upper_noise = var.numpy() + np.triu(np.full((32, 32), 7.0), 1)
    assert e.GetPriorAuxf(mean, dmat(upper_noise)) == pytest.approx(
        e.GetPriorAuxf(mean, var), rel=1e-12)
    with pytest.raises(util.KaldiFatalError, match="square"):
        e.GetPriorAuxf(mean, dmat(np.eye(32)[:31]))
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        e.GetPriorAuxf(mean, dmat(np.eye(5)))
    with pytest.raises(TypeError):
        e.GetAuxf(s, mean)  # var must be given
    with pytest.raises(TypeError):
        e.GetPriorAuxf(mean, matrix.FloatMatrix(32, 32))


def test_quadratic_terms(model):
    model, e = model
    _, feats, post = utterances()[2]
    s = stats_of(feats, post)
    gamma, first = numpy_stats(feats, post)
    linear = matrix.DoubleVector(32)
    quadratic = dmat(np.zeros((32, 32)))
    e.GetIvectorDistMean(s, linear, quadratic)
    want_q = sum(g * m.T @ si @ m for g, m, si in
                 zip(gamma, model.M, model.Sigma_inv))
    want_l = sum(m.T @ si @ f for m, si, f in zip(model.M, model.Sigma_inv, first))
    np.testing.assert_allclose(quadratic.numpy(), want_q, rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(linear.numpy(), want_l, rtol=1e-9, atol=1e-9)
    e.GetIvectorDistPrior(s, linear, quadratic)  # adds the prior
    np.testing.assert_allclose(quadratic.numpy(), want_q + np.eye(32),
                               rtol=1e-9, atol=1e-9)
    assert linear.numpy()[0] == pytest.approx(want_l[0] + model.offset)
    before = quadratic.numpy().copy()
    e.GetIvectorDistWeight(s, linear, linear, quadratic)  # no weights: nothing
    np.testing.assert_array_equal(quadratic.numpy(), before)
    # The mean solves quadratic x = linear.
    mean = matrix.DoubleVector(32)
    e.GetIvectorDistribution(s, mean, None)
    np.testing.assert_allclose(np.linalg.solve(before, linear.numpy()),
                               mean.numpy(), rtol=1e-8, atol=1e-8)
    for call in (lambda: e.GetIvectorDistMean(s, linear, None),
                 lambda: e.GetIvectorDistPrior(s, linear, None),
                 lambda: e.GetIvectorDistWeight(s, mean, linear)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(util.KaldiFatalError, match="square"):
        e.GetIvectorDistMean(s, linear, dmat(np.zeros((32, 31))))


def full_ubm():
    full = gmm.FullGmm()
    full.CopyFromDiagGmm(ubm())
    return full


@pytest.mark.parametrize("use_weights", [False, True])
def test_construction_from_a_full_gmm(use_weights, tmp_path):
    opts = ivector.IvectorExtractorOptions()
    opts.ivector_dim = 6
    opts.use_weights = use_weights
    e = ivector.IvectorExtractor(opts, full_ubm())
    assert (e.NumGauss(), e.FeatDim(), e.IvectorDim()) == (64, 40, 6)
    assert e.PriorOffset() == 100.0
    assert e.IvectorDependentWeights() == use_weights
    model = TextModel(e, str(tmp_path))
    means = matrix.DoubleMatrix()
    full_ubm().GetMeans(means)
    np.testing.assert_allclose(model.M[:, :, 0], means.numpy() / 100.0,
                               rtol=1e-6, atol=1e-12)
    rest = model.M[:, :, 1:]
    assert abs(rest.mean()) < 0.1 and abs(rest.std() - 1.0) < 0.1
    # Without data the estimate is the prior mean.
    mean = matrix.DoubleVector(6)
    var = matrix.DoubleMatrix()
    e.GetIvectorDistribution(ivector.IvectorExtractorUtteranceStats(64, 40, False),
                             mean, var)
    np.testing.assert_allclose(mean.numpy(), [100, 0, 0, 0, 0, 0], atol=1e-9)
    _, feats, post = utterances()[0]
    e.GetIvectorDistribution(stats_of(feats, post, ext=e), mean, var)
    assert np.all(np.linalg.eigvalsh(var.numpy()) > 0)
    with pytest.raises(TypeError):
        ivector.IvectorExtractor(opts, None)
    opts.ivector_dim = 0
    with pytest.raises(util.KaldiFatalError, match="ivector_dim"):
        ivector.IvectorExtractor(opts, full_ubm())


def test_damaged_files_are_refused(tmp_path):
    with open(path("ivector", "extractor.ie"), "rb") as f:
        data = f.read()
    e = extractor()
    for cut in (10, len(data) // 2, len(data) - 3):
        p = tmp_path / "cut.ie"
        p.write_bytes(data[:cut])
        inp = util.Input()
        ok, binary = inp.Open(str(p), True)
        with pytest.raises(util.KaldiFatalError):
            e.Read(inp.Stream(), binary)
    assert e.NumGauss() == 64  # unchanged
    text = write_bytes(e, False, str(tmp_path)).replace(b"<SigmaInv>", b"<SigmaInw>")
    p = tmp_path / "bad.ie"
    p.write_bytes(text)
    inp = util.Input()
    ok, binary = inp.Open(str(p), True)
    with pytest.raises(util.KaldiFatalError, match="SigmaInv"):
        e.Read(inp.Stream(), binary)
    with pytest.raises(TypeError):
        e.Read(None, True)
    empty = ivector.IvectorExtractor()
    assert (empty.NumGauss(), empty.IvectorDim(), empty.PriorOffset()) == (0, 0, 0.0)
    with pytest.raises(util.KaldiFatalError, match="empty"):
        empty.FeatDim()


@pytest.mark.parametrize("cls, method", [
    (ivector.IvectorExtractor, "NumGauss"),
    (ivector.IvectorExtractorUtteranceStats, "NumFrames"),
    (ivector.OnlineIvectorEstimationStats, "NumFrames"),
    (ivector.IvectorExtractorStats, "AuxfPerFrame"),
])
def test_objects_without_init_are_refused(cls, method):
    with pytest.raises(TypeError, match="without calling __init__"):
        getattr(cls.__new__(cls), method)()
