"""PLDA: the model's ratio against numpy's evaluation of the formula from the
model's text form, estimation on synthetic speakers of known covariances,
unsupervised adaptation, the batch scoring procedures, pickling and the
refusals of bad input."""
import math
import pickle
import re

import numpy as np
import pytest

from _zemba import ivector, matrix, util
from testkit import dmat, dvec, fvec, longest_gap_fraction, write_bytes

DIM = 6
RNG = np.random.RandomState(7)
A = RNG.randn(DIM, DIM)
BETWEEN = A @ A.T + 0.5 * np.eye(DIM)
C = RNG.randn(DIM, DIM) * 0.4
WITHIN = C @ C.T + 0.3 * np.eye(DIM)
MEAN = RNG.randn(DIM)


def speakers(rng, num_speakers, per_speaker):
    """Per speaker a (per_speaker x DIM) array drawn from the model."""
    lb = np.linalg.cholesky(BETWEEN)
    lw = np.linalg.cholesky(WITHIN)
    out = []
    for s in range(num_speakers):
        n = per_speaker if np.isscalar(per_speaker) else per_speaker[s]
        centre = MEAN + lb @ rng.randn(DIM)
        out.append(centre + rng.randn(n, DIM) @ lw.T)
    return out


def train(groups, iters=10):
    stats = ivector.PldaStats()
    for g in groups:
        stats.AddSamples(1.0, dmat(g))
    stats.Sort()
    config = ivector.PldaEstimationConfig()
    config.num_em_iters = iters
    return ivector.PldaEstimator(stats).estimate(config)


@pytest.fixture(scope="module")
def plda():
    return train(speakers(np.random.RandomState(1), 300, [2, 3, 5, 8] * 75))


def parse_text(text):
    """(mean, transform, psi) from the text form of Write."""
    blocks = re.findall(r"\[([^\]]*)\]", text)
    mean = np.array(blocks[0].split(), dtype=np.float64)
    transform = np.array(blocks[1].split(), dtype=np.float64).reshape(
        len(mean), len(mean))
    psi = np.array(blocks[2].split(), dtype=np.float64)
    return mean, transform, psi


def model_arrays(p, tmp_path):
    return parse_text(write_bytes(tmp_path, p.Write, False).decode())


def numpy_ratio(psi, e, n, t):
    mean = n * psi / (n * psi + 1.0) * e
    var = 1.0 + psi / (n * psi + 1.0)
    given = -0.5 * (np.sum(np.log(var)) + np.sum((t - mean) ** 2 / var))
    total = 1.0 + psi
    without = -0.5 * (np.sum(np.log(total)) + np.sum(t ** 2 / total))
    return given - without


def transformed(p, x, n=1):
    return p.transform_ivector(np.asarray(x, dtype=np.float64), n)


def test_options_defaults_and_pickling():
    c = ivector.PldaConfig()
    assert (c.normalize_length, c.simple_length_norm) == (True, False)
    c.simple_length_norm = True
    c2 = pickle.loads(pickle.dumps(c))
    assert (c2.normalize_length, c2.simple_length_norm) == (True, True)
    e = ivector.PldaEstimationConfig()
    assert e.num_em_iters == 10
    e.num_em_iters = 3
    assert pickle.loads(pickle.dumps(e)).num_em_iters == 3
    a = ivector.PldaUnsupervisedAdaptorConfig()
    assert (a.mean_diff_scale, a.within_covar_scale, a.between_covar_scale) == (
        1.0, 0.30000001192092896, 0.699999988079071)
    a.within_covar_scale = 0.1
    assert a.within_covar_scale == 0.10000000149011612
    a2 = pickle.loads(pickle.dumps(a))
    assert a2.within_covar_scale == a.within_covar_scale
    for obj, bad in [(c, (True,)), (c, (True, False, True)), (e, (1, 2)),
                     (a, (1.0, 2.0))]:
        with pytest.raises(RuntimeError, match="Invalid state!"):
            type(obj).__new__(type(obj)).__setstate__(bad)


def test_ratio_equals_numpy_formula_from_text_form(plda, tmp_path):
    # The model read back from its text form holds exactly the printed
    # values.
    p = tmp_path / "text"
    p.write_bytes(write_bytes(tmp_path, plda.Write, False))
    inp = util.Input()
    assert list(inp.Open(str(p), True)) == [True, False]
    plda = ivector.Plda()
    plda.Read(inp.Stream(), False)
    mean, transform, psi = model_arrays(plda, tmp_path)
    assert plda.Dim() == DIM and np.all(np.diff(psi) <= 0)
    rng = np.random.RandomState(3)
    for n in (1, 2, 7):
        x, y = MEAN + rng.randn(DIM), MEAN + rng.randn(DIM)
        e, t = transformed(plda, x, n), transformed(plda, y)
        # The transform recomputed: transform (x - mean), length-normalised.
        te = transform @ (x - mean)
        te *= math.sqrt(DIM / np.sum(te ** 2 / (psi + 1.0 / n)))
        assert np.allclose(e.numpy(), te, rtol=1e-10)
        want = numpy_ratio(psi, e.numpy(), n, t.numpy())
        for got in (plda.LogLikelihoodRatio(e, n, t),
                    plda.LogLikelihoodRatio(e.numpy(), n, t.numpy()),
                    plda.log_likelihood_ratio(e.numpy(), n, t.numpy())):
            assert got == pytest.approx(want, rel=1e-10)
        fe, ft = fvec(e.numpy()), fvec(t.numpy())
        assert plda.LogLikelihoodRatio(fe, n, ft) == plda.LogLikelihoodRatio(
            dvec(fe.numpy()), n, dvec(ft.numpy()))


def test_estimation_recovers_the_generating_model(plda):
    rng = np.random.RandomState(11)
    # Held-out same-speaker pairs rank above different-speaker pairs.
    groups = speakers(rng, 200, 2)
    ts = [[transformed(plda, x) for x in g] for g in groups]
    same = [plda.LogLikelihoodRatio(a, 1, b) for a, b in ts]
    diff = [plda.LogLikelihoodRatio(ts[i][0], 1, ts[i + 1][1])
            for i in range(len(ts) - 1)]
    auc = np.mean([s > d for s in same for d in diff])
    assert auc > 0.97
    # Nearly the ratios of the true model, computed in numpy in the
    # original space without length normalisation.
    cfg = ivector.PldaConfig()
    cfg.normalize_length = False

    def true_ratio(x, y):
        tot = BETWEEN + WITHIN
        cond_mean = MEAN + BETWEEN @ np.linalg.solve(tot, x - MEAN)
        cond_var = tot - BETWEEN @ np.linalg.solve(tot, BETWEEN)

        def logn(v, m, s):
            d = v - m
            return -0.5 * (np.linalg.slogdet(s)[1] + d @ np.linalg.solve(s, d))
        return logn(y, cond_mean, cond_var) - logn(y, MEAN, tot)

    got, want = [], []
    for g in groups[:60]:
        a, b = matrix.DoubleVector(DIM), matrix.DoubleVector(DIM)
        plda.TransformIvector(cfg, dvec(g[0]), 1, a)
        plda.TransformIvector(cfg, dvec(g[1]), 1, b)
        got.append(plda.LogLikelihoodRatio(a, 1, b))
        want.append(true_ratio(g[0], g[1]))
    assert np.corrcoef(got, want)[0, 1] > 0.98
    assert np.median(np.abs(np.array(got) - want)) < 0.5


def test_adaptor_fed_the_models_own_distribution_changes_little(plda, tmp_path):
    mean, transform, psi = model_arrays(plda, tmp_path)
    # The model's total covariance in the original space.
    inv = np.linalg.inv(transform)
    total = inv @ np.diag(1.0 + psi) @ inv.T
    rng = np.random.RandomState(5)
    draws = mean + rng.randn(20000, DIM) @ np.linalg.cholesky(total).T
    adaptor = ivector.PldaUnsupervisedAdaptor()
    for i, x in enumerate(draws):
        adaptor.AddStats(1.0, dvec(x) if i % 2 else fvec(x))
    adapted = ivector.Plda(plda)
    adaptor.UpdatePlda(ivector.PldaUnsupervisedAdaptorConfig(), adapted)
    xs = mean + rng.randn(40, DIM) @ np.linalg.cholesky(total).T
    before = [plda.LogLikelihoodRatio(transformed(plda, a), 1,
                                      transformed(plda, b))
              for a, b in zip(xs[::2], xs[1::2])]
    after = [adapted.LogLikelihoodRatio(transformed(adapted, a), 1,
                                        transformed(adapted, b))
             for a, b in zip(xs[::2], xs[1::2])]
    assert np.allclose(before, after, atol=0.1 + 0.05 * np.abs(before).max())
    # The adapted model transforms as it does once written and read back.
    again = pickle.loads(pickle.dumps(adapted))
    x = xs[0]
    assert np.allclose(transformed(adapted, x).numpy(),
                       transformed(again, x).numpy(), rtol=1e-12)


def test_adaptor_moves_the_mean_to_the_new_domain(plda, tmp_path):
    shift = np.full(DIM, 3.0)
    rng = np.random.RandomState(8)
    adaptor = ivector.PldaUnsupervisedAdaptor()
    for x in MEAN + shift + rng.randn(500, DIM):
        adaptor.AddStats(1.0, dvec(x))
    adapted = ivector.Plda(plda)
    adaptor.UpdatePlda(ivector.PldaUnsupervisedAdaptorConfig(), adapted)
    mean, _, _ = model_arrays(adapted, tmp_path)
    assert np.allclose(mean, MEAN + shift, atol=0.3)
    assert np.allclose(model_arrays(plda, tmp_path)[0], MEAN, atol=0.5)


def test_pickling_copying_and_file_forms(plda, tmp_path):
    state = plda.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1
    assert state[0] == write_bytes(tmp_path, plda.Write, True)[2:]
    again = pickle.loads(pickle.dumps(plda))
    assert again.Dim() == DIM
    x = transformed(plda, MEAN + 1.0)
    y = transformed(plda, MEAN - 0.5)
    assert again.LogLikelihoodRatio(x, 2, y) == plda.LogLikelihoodRatio(x, 2, y)
    for binary in (True, False):
        data = write_bytes(tmp_path, plda.Write, binary)
        p = tmp_path / "m"
        p.write_bytes(data)
        inp = util.Input()
        ok, b = inp.Open(str(p), True)
        assert ok and b == binary
        read = ivector.Plda()
        read.Read(inp.Stream(), b)
        assert write_bytes(tmp_path, read.Write, binary) == data
    copy = ivector.Plda(plda)
    copy.ApplyTransform(dmat(np.eye(DIM)[:3]))
    assert (copy.Dim(), plda.Dim()) == (3, DIM)
    for bad in [(), (state[0], state[0])]:
        with pytest.raises(RuntimeError, match="Invalid state!"):
            ivector.Plda.__new__(ivector.Plda).__setstate__(bad)
    with pytest.raises(util.KaldiFatalError):
        ivector.Plda.__new__(ivector.Plda).__setstate__((state[0][:-9],))
    assert ivector.Plda().Dim() == 0


def test_apply_transform_and_smoothing(plda, tmp_path):
    # Projecting onto a PCA basis: the projected model's ratio on projected
    # i-vectors is the one numpy gets from the projected covariances.
    mean, transform, psi = model_arrays(plda, tmp_path)
    inv = np.linalg.inv(transform)
    within, between = inv @ inv.T, inv @ np.diag(psi) @ inv.T
    proj = np.linalg.qr(np.random.RandomState(2).randn(DIM, DIM))[0][:4]
    small = ivector.Plda(plda)
    small.ApplyTransform(dmat(proj))
    m2, t2, p2 = model_arrays(small, tmp_path)
    assert np.allclose(m2, proj @ mean)
    assert np.allclose(t2 @ proj @ within @ proj.T @ t2.T, np.eye(4), atol=1e-4)
    assert np.allclose(t2 @ proj @ between @ proj.T @ t2.T, np.diag(p2),
                       atol=1e-4)
    smooth = ivector.Plda(plda)
    smooth.SmoothWithinClassCovariance(0.1)
    _, t3, p3 = model_arrays(smooth, tmp_path)
    assert np.allclose(p3, psi / (1 + 0.1 * psi), rtol=1e-5)
    assert np.allclose(t3 @ (within + 0.1 * between) @ t3.T, np.eye(DIM),
                       atol=1e-4)
    with pytest.raises(util.KaldiFatalError):
        smooth.SmoothWithinClassCovariance(1.5)
    with pytest.raises(util.KaldiFatalError):
        smooth.ApplyTransform(dmat(np.eye(DIM + 1)))


def test_scoring_procedures(plda):
    rng = np.random.RandomState(4)
    raw = MEAN + rng.randn(7, DIM)
    counts = [1, 3, 2, 5, 1, 4, 2]
    enrolled = plda.transform_ivectors(raw, np.array(counts, dtype=np.int32))
    assert len(enrolled) == 7
    as_list = plda.transform_ivectors([dvec(x) for x in raw], counts)
    for a, b, x, n in zip(enrolled, as_list, raw, counts):
        assert np.array_equal(a.numpy(), b.numpy())
        assert np.array_equal(a.numpy(), transformed(plda, x, n).numpy())
    utt = transformed(plda, MEAN + rng.randn(DIM))
    # The count belongs to the enrolled side, as in classify_utterance.
    want = [np.float32(plda.LogLikelihoodRatio(e, n, utt))
            for e, n in zip(enrolled, counts)]
    scores = plda.score(utt, enrolled, counts)
    assert scores == [float(w) for w in want]
    assert scores != [float(np.float32(plda.LogLikelihoodRatio(utt, n, e)))
                      for e, n in zip(enrolled, counts)]
    best = int(np.argmax(want))
    assert plda.classify_utterance(utt, enrolled, counts) == (best, want[best])
    stacked = np.array([e.numpy() for e in enrolled])
    assert plda.classify_utterance(utt.numpy(), stacked,
                                   np.array(counts, np.int32)) == (best, want[best])
    assert plda.classify_utterance(utt, enrolled[:1], [3]) == (
        0, float(np.float32(plda.LogLikelihoodRatio(enrolled[0], 3, utt))))
    fl = plda.score(fvec(utt.numpy()), [fvec(e.numpy()) for e in enrolled])
    assert fl == plda.score(dvec(fvec(utt.numpy()).numpy()),
                            [dvec(fvec(e.numpy()).numpy()) for e in enrolled],
                            [1] * 7)
    # The affinity matrix: every ordered pair with count 1.
    aff = plda.generate_affinity_matrix(enrolled).numpy()
    want_aff = np.array([[plda.LogLikelihoodRatio(a, 1, b) for b in enrolled]
                         for a in enrolled])
    assert aff.dtype == np.float32 and aff.shape == (7, 7)
    assert np.allclose(aff, want_aff, rtol=1e-6, atol=1e-5)
    # Distances.
    a, b = enrolled[0].numpy(), enrolled[1].numpy()
    d = plda.log_likelihood_distance(a, b)
    assert d == float(np.float32(1.0 / math.exp(plda.LogLikelihoodRatio(a, 1, b))))
    rows = plda.log_likelihood_distance_vectorized(stacked[:4], stacked[3:])
    assert rows.dtype == np.float32 and rows.shape == (4,)
    assert list(rows) == [plda.log_likelihood_distance(x, y)
                          for x, y in zip(stacked[:4], stacked[3:])]
    r = plda.log_likelihood_ratio(a, np.array([[1, 2, 3], [4, 5, 6]]), b)
    assert r.shape == (2, 3) and r.dtype == np.float64
    assert r[0, 2] == plda.LogLikelihoodRatio(a, 3, b)
    assert isinstance(plda.log_likelihood_ratio(a, 3, b), float)
    # Empty inputs.
    assert plda.transform_ivectors([], []) == []
    assert plda.score(utt, [], []) == []
    assert plda.generate_affinity_matrix([]).NumRows() == 0
    # float32 arrays convert.
    x = raw[0]
    assert np.array_equal(plda.transform_ivector(x.astype(np.float32), 1).numpy(),
                          plda.transform_ivector(
                              x.astype(np.float32).astype(np.float64), 1).numpy())


def test_distance_extremes(plda):
    # 1 where the ratio is 0; infinity and 0 beyond single precision.
    assert np.float32(1.0 / math.exp(-0.0)) == 1.0
    e = transformed(plda, MEAN).numpy()
    far = e * 50
    assert plda.log_likelihood_distance(e, far) in (math.inf,) or \
        plda.LogLikelihoodRatio(e, 1, far) > -88.72
    if plda.LogLikelihoodRatio(e, 1, far) < -88.73:
        assert plda.log_likelihood_distance(e, far) == math.inf


def test_bad_input_raises(plda):
    utt = transformed(plda, MEAN)
    e = [transformed(plda, MEAN + 1)] * 3
    cases = [
        (lambda: plda.score(utt, e, [1, 1]), ValueError, "num_enroll_utts"),
        (lambda: plda.classify_utterance(utt, e[:2], [1, 1, 1]), ValueError,
         "speaker_ivectors"),
        (lambda: plda.transform_ivectors(e, [1]), ValueError, "num_examples"),
        (lambda: plda.transform_ivectors(np.zeros((2, DIM)),
                                         np.ones(3, np.int32)), ValueError,
         "ivectors"),
        (lambda: plda.classify_utterance(utt.numpy(), np.zeros((2, DIM - 1)),
                                         np.ones(2, np.int32)), ValueError,
         "speaker_ivectors"),
        (lambda: plda.log_likelihood_distance_vectorized(
            np.zeros((2, DIM)), np.zeros((3, DIM))), ValueError, "shapes"),
        (lambda: plda.transform_ivector(np.zeros((2, DIM)), 1), ValueError,
         "array has incorrect number of dimensions: 2; expected 1"),
        (lambda: plda.log_likelihood_distance_vectorized(
            np.zeros(DIM), np.zeros(DIM)), ValueError,
         "array has incorrect number of dimensions: 1; expected 2"),
        (lambda: plda.score(utt, e, [1, 0, 1]), util.KaldiFatalError,
         "at least 1"),
        (lambda: plda.LogLikelihoodRatio(utt, 0, utt), util.KaldiFatalError,
         "at least 1"),
        (lambda: plda.transform_ivector(np.zeros(DIM), -2),
         util.KaldiFatalError, "at least 1"),
        (lambda: plda.score(dvec(np.zeros(DIM + 1)), e, [1, 1, 1]),
         util.KaldiFatalError, "dimension 7"),
        (lambda: plda.LogLikelihoodRatio(np.zeros(3), 1, np.zeros(DIM)),
         util.KaldiFatalError, "dimension 3"),
        (lambda: plda.generate_affinity_matrix([utt, dvec(np.zeros(2))]),
         util.KaldiFatalError, "dimension 2"),
        (lambda: plda.classify_utterance(utt, [], []), util.KaldiFatalError,
         "Empty vector"),
        (lambda: plda.score(utt, [e[0], None], [1, 1]), TypeError, "None"),
        (lambda: plda.generate_affinity_matrix([None]), TypeError, "None"),
        (lambda: plda.TransformIvector(ivector.PldaConfig(), utt, 1, None),
         TypeError, ""),
        (lambda: plda.TransformIvector(ivector.PldaConfig(), utt, 1,
                                       matrix.DoubleVector(3)),
         util.KaldiFatalError, "transformed_ivector"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=re.escape(text)):
            call()


def test_statistics_and_estimator_refusals():
    stats = ivector.PldaStats()
    assert stats.Dim() == 0
    stats.Init(5)
    assert stats.Dim() == 5
    with pytest.raises(util.KaldiFatalError, match="dimension 4"):
        stats.AddSamples(1.0, dmat(np.zeros((2, 4))))
    with pytest.raises(util.KaldiFatalError, match="no samples"):
        ivector.PldaStats().AddSamples(1.0, matrix.DoubleMatrix())
    rng = np.random.RandomState(0)
    stats.AddSamples(1.0, dmat(rng.randn(3, 5)))
    stats.AddSamples(1.0, dmat(rng.randn(2, 5)))
    assert not stats.IsSorted()
    with pytest.raises(util.KaldiFatalError):
        ivector.PldaEstimator(stats)
    stats.Sort()
    assert stats.IsSorted()
    est = ivector.PldaEstimator(stats)
    del stats
    for _ in range(3):
        ivector.PldaStats()  # The estimator's statistics stay alive.
    out = ivector.Plda()
    est.Estimate(ivector.PldaEstimationConfig(), out)
    assert out.Dim() == 5
    assert est.estimate(ivector.PldaEstimationConfig()).Dim() == 5
    # Without statistics, or with a dimension set only later.
    empty = ivector.PldaStats()
    late = ivector.PldaEstimator(empty)
    with pytest.raises(util.KaldiFatalError):
        late.estimate(ivector.PldaEstimationConfig())
    for g in speakers(rng, 5, 3):
        empty.AddSamples(1.0, dmat(g))
    with pytest.raises(util.KaldiFatalError, match="dimension 0"):
        late.estimate(ivector.PldaEstimationConfig())
    adaptor = ivector.PldaUnsupervisedAdaptor()
    with pytest.raises(util.KaldiFatalError):
        adaptor.UpdatePlda(ivector.PldaUnsupervisedAdaptorConfig(), out)
    adaptor.AddStats(1.0, dvec(np.zeros(5)))
    with pytest.raises(util.KaldiFatalError, match="dimension 4"):
        adaptor.AddStats(1.0, dvec(np.zeros(4)))
    with pytest.raises(util.KaldiFatalError):
        adaptor.AddStats(-1.0, dvec(np.zeros(5)))
    with pytest.raises(TypeError):
        adaptor.UpdatePlda(ivector.PldaUnsupervisedAdaptorConfig(), None)
    with pytest.raises(TypeError):
        est.Estimate(ivector.PldaEstimationConfig(), None)
    small = train(speakers(rng, 20, 3))
    with pytest.raises(util.KaldiFatalError, match="dimension 5"):
        adaptor.UpdatePlda(ivector.PldaUnsupervisedAdaptorConfig(), small)


def test_scoring_releases_the_lock(plda):
    enrolled = [transformed(plda, MEAN + x)
                for x in np.random.RandomState(9).randn(20000, DIM)]
    utt = enrolled[0]
    counts = [2] * len(enrolled)
    assert min(longest_gap_fraction(
        lambda: [plda.score(utt, enrolled, counts) for _ in range(10)])
        for _ in range(3)) < 0.5
    some = enrolled[:700]
    assert min(longest_gap_fraction(
        lambda: plda.generate_affinity_matrix(some)) for _ in range(3)) < 0.6
