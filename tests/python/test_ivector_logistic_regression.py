"""Logistic regression: separable data classified, posteriors summing to
one, prior scaling, mixing up, the file forms and the refusals."""
import pickle

import numpy as np
import pytest

from _zemba import ivector, matrix, util
from testkit import fmat, fvec, write_bytes


def separable(rng, per_class=40, dim=4, classes=3):
    centres = rng.randn(classes, dim) * 6
    xs = np.concatenate([c + rng.randn(per_class, dim) for c in centres])
    ys = np.repeat(np.arange(classes), per_class)
    return xs, ys.tolist()


@pytest.fixture(scope="module")
def trained():
    xs, ys = separable(np.random.RandomState(0))
    lr = ivector.LogisticRegression()
    lr.Train(fmat(xs), ys, ivector.LogisticRegressionConfig())
    return lr, xs, ys


def log_posteriors(lr, xs):
    out = matrix.FloatMatrix()
    lr.GetLogPosteriors(fmat(xs), out)
    return out.numpy().copy()


def test_config_defaults_and_pickling():
    c = ivector.LogisticRegressionConfig()
    assert (c.max_steps, c.mix_up, c.normalizer, c.power) == (20, 0, 0.0025, 0.15)
    assert c.__getstate__() == (20, 0, 0.0025, 0.15)
    c.normalizer, c.power = 0.125, 0.375
    again = pickle.loads(pickle.dumps(c))
    assert (again.normalizer, again.power) == (0.125, 0.375)
    with pytest.raises(RuntimeError, match="^Invalid state!$"):
        ivector.LogisticRegressionConfig.__new__(
            ivector.LogisticRegressionConfig).__setstate__((1, 2, 3, 4, 5))


def test_separable_data_is_classified(trained):
    lr, xs, ys = trained
    post = log_posteriors(lr, xs)
    assert post.shape == (len(ys), 3)
    assert np.allclose(np.exp(post).sum(axis=1), 1.0, atol=1e-5)
    assert np.mean(post.argmax(axis=1) == np.array(ys)) > 0.98
    v = matrix.FloatVector()
    lr.GetLogPosteriors(fvec(xs[5]), v)
    assert np.allclose(v.numpy(), post[5], atol=1e-5)


def test_scale_priors_shifts_and_renormalises(trained, tmp_path):
    lr, xs, _ = trained
    copy = ivector.LogisticRegression()
    data = write_bytes(tmp_path, lr.Write, True)
    p = tmp_path / "m"
    p.write_bytes(data)
    inp = util.Input()
    ok, binary = inp.Open(str(p), True)
    copy.Read(inp.Stream(), binary)
    before = log_posteriors(copy, xs[:10])
    scales = np.array([0.5, 2.0, 1.0], np.float32)
    copy.ScalePriors(fvec(scales))
    after = log_posteriors(copy, xs[:10])
    shifted = before + np.log(scales)
    shifted -= np.log(np.exp(shifted).sum(axis=1, keepdims=True))
    assert np.allclose(after, shifted, atol=1e-4)
    with pytest.raises(util.KaldiFatalError, match="2 prior scales"):
        copy.ScalePriors(fvec([1.0, 1.0]))


def test_file_forms_round_trip(trained, tmp_path):
    lr, xs, _ = trained
    for binary in (True, False):
        data = write_bytes(tmp_path, lr.Write, binary)
        p = tmp_path / "m"
        p.write_bytes(data)
        inp = util.Input()
        ok, b = inp.Open(str(p), True)
        again = ivector.LogisticRegression()
        again.Read(inp.Stream(), b)
        assert write_bytes(tmp_path, again.Write, binary) == data
        got, want = log_posteriors(again, xs), log_posteriors(lr, xs)
        if binary:
            assert np.array_equal(got, want)
        else:  # Printed to seven digits.
            assert np.allclose(got, want, rtol=1e-4, atol=1e-4)
    text = write_bytes(tmp_path, lr.Write, False).decode()
    assert text.startswith("<LogisticRegression> <weights>")
    assert "<class> [ 0 1 2 ]" in text


def test_mixing_up_and_retraining(tmp_path):
    rng = np.random.RandomState(1)
    xs, ys = separable(rng)
    conf = ivector.LogisticRegressionConfig()
    conf.mix_up = 7
    lr = ivector.LogisticRegression()
    lr.Train(fmat(xs), ys, conf)
    post = log_posteriors(lr, xs)
    assert post.shape == (len(ys), 3)
    assert np.mean(post.argmax(axis=1) == np.array(ys)) > 0.98
    d = tmp_path
    text = write_bytes(d, lr.Write, False).decode()
    text_classes = text.split("<class> [")[1].split("]")[0].split()
    assert len(text_classes) == 7 and sorted(set(text_classes)) == ["0", "1", "2"]
    # Training again replaces the model rather than adding to it.
    lr.Train(fmat(xs), ys, ivector.LogisticRegressionConfig())
    text = write_bytes(d, lr.Write, False).decode()
    assert text.split("<class> [")[1].split("]")[0].split() == ["0", "1", "2"]
    assert log_posteriors(lr, xs).shape == (len(ys), 3)


def test_refusals(trained, tmp_path):
    lr, xs, ys = trained
    fresh = ivector.LogisticRegression()
    cases = [
        (lambda: fresh.GetLogPosteriors(fmat(xs), matrix.FloatMatrix()),
         "neither trained nor read"),
        (lambda: fresh.GetLogPosteriors(fvec(xs[0]), matrix.FloatVector()),
         "neither trained nor read"),
        (lambda: fresh.Train(fmat(xs), ys[:-1],
                             ivector.LogisticRegressionConfig()), "labels"),
        (lambda: fresh.Train(fmat(xs), [-1] + ys[1:],
                             ivector.LogisticRegressionConfig()), "label -1"),
        (lambda: fresh.Train(matrix.FloatMatrix(), [],
                             ivector.LogisticRegressionConfig()), "no training"),
        (lambda: lr.GetLogPosteriors(fmat(xs[:, :3]), matrix.FloatMatrix()),
         "dimension 3"),
    ]
    for call, text in cases:
        with pytest.raises(util.KaldiFatalError, match=text):
            call()
    for text in ("<LogisticRegression> <weights> [ 1 2 \n 3 4 ]\n<class> [ 0 5 ]\n"
                 "</LogisticRegression> ",
                 "<LogisticRegression> <weights> [ 1 2 \n 3 4 ]\n<class> [ 0 ]\n"
                 "</LogisticRegression> ",
                 "<LogisticRegression> <weights> [ 1 2 \n 3 4 ]\n<class> [ -1 0 ]\n"
                 "</LogisticRegression> ",
                 "<LogisticRegression> <weights> [ 1 2 \n 3 4 ]\n"
                 "<class> [ 0 2147483647 ]\n</LogisticRegression> "):
        p = tmp_path / "bad"
        p.write_text(text)
        inp = util.Input()
        ok, b = inp.Open(str(p), True)
        bad = ivector.LogisticRegression()
        bad.Read(inp.Stream(), b)
        with pytest.raises(util.KaldiFatalError, match="class label|labels for"):
            bad.GetLogPosteriors(fvec([1.0]), matrix.FloatVector())
    with pytest.raises(TypeError):
        lr.GetLogPosteriors(fmat(xs), None)
    # An output viewed by numpy is not reallocated.
    out = matrix.FloatMatrix(2, 3)
    view = out.numpy()
    with pytest.raises(BufferError):
        lr.GetLogPosteriors(fmat(xs[:5]), out)
    lr.GetLogPosteriors(fmat(xs[:2]), out)
    assert np.array_equal(view, log_posteriors(lr, xs[:2]))
