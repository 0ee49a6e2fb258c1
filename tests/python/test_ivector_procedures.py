"""ivector_extract, ivector_normalize_length and ivector_subtract_mean."""
import numpy as np
import pytest

from _zemba import hmm, ivector, matrix, util
from testkit import dvec, fvec  # noqa: F401
from ivector_data import (cmvn_features, extractor, fmat, longest_gap_fraction,
                          posteriors, ubm, utterances)


def frame_posteriors(g, feats, num_post, min_post):
    loglikes = matrix.FloatMatrix()
    g.LogLikelihoods(feats, loglikes)
    return [hmm.VectorToPosteriorEntry(loglikes.Row(t), num_post, min_post)[1]
            for t in range(feats.NumRows())]


def test_posterior_step_gives_the_toolkit_posteriors():
    g = ubm()
    golden = posteriors()
    diffs = []
    for utt, feats in cmvn_features().items():
        post = frame_posteriors(g, feats, 5, 0.025)
        assert len(post) == len(golden[utt])
        for got, want in zip(post, golden[utt]):
            assert [i for i, _ in got] == [i for i, _ in want], utt
            diffs += [abs(a - b) for (_, a), (_, b) in zip(got, want)]
    diffs = np.array(diffs)
    # Log-likelihoods of magnitude up to about 1100 carry single-precision
    # rounding of about 6e-5, which reaches the weights of close pairs.
    assert diffs.max() < 1e-4
    assert np.mean(diffs < 1e-5) > 0.95


@pytest.mark.parametrize("acoustic_weight, max_count", [
    (1.0, 0.0), (0.1, 0.0), (0.1, 5.0), (1.0, 30.0), (0.5, -1.0)])
def test_extraction_equals_the_steps_by_hand(acoustic_weight, max_count):
    g, e = ubm(), extractor()
    _, feats, _ = utterances()[4]
    got = ivector.ivector_extract(g, e, feats, acoustic_weight, max_count, 5,
                                  0.025)
    post = frame_posteriors(g, feats, 5, 0.025)
    total = hmm.TotalPosterior(post)
    scale = acoustic_weight
    if max_count > 0 and total * acoustic_weight > max_count:
        scale = acoustic_weight * max_count / (total * acoustic_weight)
    post = hmm.ScalePosterior(scale, post)
    stats = ivector.IvectorExtractorUtteranceStats(64, 40, False)
    stats.AccStats(feats, post)
    if max_count > 0 and total * acoustic_weight > max_count:
        assert stats.NumFrames() == pytest.approx(max_count, rel=1e-5)
    want = matrix.DoubleVector(32)
    e.GetIvectorDistribution(stats, want, None)
    assert isinstance(got, matrix.DoubleVector)
    np.testing.assert_allclose(got.numpy(), want.numpy(), rtol=1e-6, atol=1e-9)


def test_extraction_defaults_and_edges():
    g, e = ubm(), extractor()
    _, feats, _ = utterances()[0]
    default = ivector.ivector_extract(g, e, feats)
    explicit = ivector.ivector_extract(g, e, feats, acoustic_weight=1.0,
                                       max_count=0.0, num_post=50, min_post=0.0)
    np.testing.assert_array_equal(default.numpy(), explicit.numpy())
    assert default.Dim() == 32
    # No frames: the prior mean, offset included.
    prior = ivector.ivector_extract(g, e, matrix.FloatMatrix())
    np.testing.assert_allclose(prior.numpy(), [e.PriorOffset()] + [0.0] * 31,
                               atol=1e-12)
    cases = [
        (dict(num_post=0), "num_post"),
        (dict(min_post=1.0), "min_post"),
        (dict(min_post=-0.1), "min_post"),
    ]
    for kwargs, message in cases:
        with pytest.raises(util.KaldiFatalError, match=message):
            ivector.ivector_extract(g, e, feats, **kwargs)
    with pytest.raises(util.KaldiFatalError, match="dimension 39"):
        ivector.ivector_extract(g, e, fmat(np.ones((3, 39))))
    small = ivector.IvectorExtractor()
    with pytest.raises(util.KaldiFatalError, match="empty"):
        ivector.ivector_extract(g, small, feats)
    for args in ((None, e, feats), (g, None, feats), (g, e, None),
                 (g, e, feats.RowRange(0, 3))):
        with pytest.raises(TypeError):
            ivector.ivector_extract(*args)


def test_extraction_holds_the_lock():
    g, e = ubm(), extractor()
    feats = fmat(np.concatenate([u[1].numpy() for u in utterances()] * 20))
    # One long call (about 28,000 frames): the other thread waits for most
    # of it (a call that released the lock would leave gaps of a switch
    # interval).
    assert max(longest_gap_fraction(
        lambda: ivector.ivector_extract(g, e, feats)) for _ in range(3)) > 0.5


@pytest.mark.parametrize("make", [fvec, dvec])
@pytest.mark.parametrize("normalize, scaleup, norm", [
    (True, True, 2.0), (True, False, 1.0), (False, True, 5.0)])
def test_normalize_length(make, normalize, scaleup, norm):
    v = make([3.0, 4.0, 0.0, 0.0])
    ivector.ivector_normalize_length(v, normalize, scaleup)
    assert np.linalg.norm(v.numpy()) == pytest.approx(norm, rel=1e-6)
    np.testing.assert_allclose(v.numpy()[:2] / v.numpy()[1], [0.75, 1.0],
                               rtol=1e-6)


@pytest.mark.parametrize("make", [fvec, dvec])
def test_normalize_length_edges(make):
    zero = make(np.zeros(5))
    ivector.ivector_normalize_length(zero)  # left as it is, not NaN
    np.testing.assert_array_equal(zero.numpy(), np.zeros(5))
    empty = make([])
    ivector.ivector_normalize_length(empty)
    assert empty.Dim() == 0
    view = matrix.DoubleSubVector(np.ones(4)) if make is dvec else None
    if view is not None:
        with pytest.raises(TypeError):
            ivector.ivector_normalize_length(view)
    with pytest.raises(TypeError):
        ivector.ivector_normalize_length(None)


@pytest.mark.parametrize("make", [fvec, dvec])
@pytest.mark.parametrize("normalize", [False, True])
def test_subtract_mean(make, normalize):
    rng = np.random.default_rng(1)
    arrays = rng.normal(size=(5, 7))
    vectors = [make(a) for a in arrays]
    ivector.ivector_subtract_mean(vectors, normalize)
    want = arrays - arrays.mean(axis=0)
    if normalize:
        want /= (np.linalg.norm(want, axis=1) / np.sqrt(7))[:, None]
    tol = 1e-5 if make is fvec else 1e-12
    for v, w in zip(vectors, want):
        np.testing.assert_allclose(v.numpy(), w, rtol=tol, atol=tol)


def test_subtract_mean_edges():
    one = dvec([1.0, 2.0])
    ivector.ivector_subtract_mean([one])  # zero, and stays zero
    np.testing.assert_array_equal(one.numpy(), [0.0, 0.0])
    ivector.ivector_subtract_mean([])  # nothing to do
    a, b = dvec([1.0, 0.0]), dvec([4.0, 3.0])
    # Listed twice: counted twice in the mean, adjusted twice.
    ivector.ivector_subtract_mean([a, a, b], False)
    mean = (2 * np.array([1.0, 0.0]) + [4.0, 3.0]) / 3
    np.testing.assert_allclose(a.numpy(), [1.0, 0.0] - 2 * mean, atol=1e-12)
    np.testing.assert_allclose(b.numpy(), np.array([4.0, 3.0]) - mean, atol=1e-12)
    ivector.ivector_subtract_mean((dvec([1.0]), dvec([3.0])), False)  # a tuple
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        ivector.ivector_subtract_mean([dvec([1.0]), dvec([1.0, 2.0])])
    with pytest.raises(TypeError):
        ivector.ivector_subtract_mean([fvec([1.0]), dvec([1.0])])
    with pytest.raises(TypeError):
        ivector.ivector_subtract_mean([dvec([1.0]), None])
    with pytest.raises(TypeError):
        ivector.ivector_subtract_mean("ab")
