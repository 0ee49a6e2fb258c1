"""OnlineIvectorEstimationStats and EstimateIvectorsOnline against the
offline posterior mean of the same frames."""
import math

import numpy as np
import pytest

from _zemba import ivector, matrix, util
from ivector_data import extractor, fmat, read_from, utterances, write_bytes


def offline_mean(ext, feats, post):
    s = ivector.IvectorExtractorUtteranceStats(ext.NumGauss(), ext.FeatDim(),
                                               False)
    s.AccStats(feats, post)
    mean = matrix.DoubleVector(ext.IvectorDim())
    ext.GetIvectorDistribution(s, mean, None)
    return mean.numpy().copy()


def test_fresh_statistics():
    s = ivector.OnlineIvectorEstimationStats(10, 100.0, 0.0)
    assert (s.IvectorDim(), s.PriorOffset(), s.NumFrames(), s.Count()) == \
        (10, 100.0, 0.0, 0.0)
    v = matrix.DoubleVector(10)
    s.GetIvector(5, v)  # no frames: the prior mean
    np.testing.assert_array_equal(v.numpy(), [100.0] + [0.0] * 9)
    assert s.ObjfChange(v) == 0.0


def test_exact_estimate_equals_the_offline_mean():
    e = extractor()
    for utt, feats, post in utterances():
        s = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 0.0)
        s.AccStats(e, feats, post)
        assert s.Count() == s.NumFrames()
        assert s.NumFrames() == pytest.approx(
            sum(w for frame in post for _, w in frame), rel=1e-5)
        v = matrix.DoubleVector(32)
        s.GetIvector(-1, v)
        want = offline_mean(e, feats, post)
        np.testing.assert_allclose(v.numpy(), want, rtol=1e-6, atol=1e-6,
                                   err_msg=utt)
        assert s.ObjfChange(v) > 0
        # A few conjugate-gradient iterations from the estimate keep it.
        s.GetIvector(3, v)
        np.testing.assert_allclose(v.numpy(), want, rtol=1e-3, atol=1e-3)


def test_frame_and_sequence_overloads_and_copies():
    e = extractor()
    _, feats, post = utterances()[0]
    by_frame = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 0.0)
    copy = ivector.OnlineIvectorEstimationStats(by_frame)
    rows = feats.numpy()
    for t, frame in enumerate(post):
        by_frame.AccStats(e, fmat(rows[t:t + 1]).Row(0), frame)
    whole = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 0.0)
    whole.AccStats(e, feats, post)
    assert by_frame.NumFrames() == pytest.approx(whole.NumFrames(), rel=1e-6)
    a, b = matrix.DoubleVector(32), matrix.DoubleVector(32)
    by_frame.GetIvector(-1, a)
    whole.GetIvector(-1, b)
    np.testing.assert_allclose(a.numpy(), b.numpy(), rtol=1e-6, atol=1e-6)
    assert copy.NumFrames() == 0.0  # the copy is independent
    with pytest.raises(TypeError):
        whole.AccStats(e, feats, post[0])
    with pytest.raises(util.KaldiFatalError, match="frames"):
        whole.AccStats(e, feats, post[:3])
    with pytest.raises(util.KaldiFatalError, match="Gaussian index 64"):
        whole.AccStats(e, fmat(rows[:1]).Row(0), [(64, 1.0)])
    with pytest.raises(util.KaldiFatalError, match="dimension"):
        ivector.OnlineIvectorEstimationStats(31, 1.0, 0.0).AccStats(e, feats, post)
    with pytest.raises(util.KaldiFatalError, match="dimension 30"):
        whole.GetIvector(-1, matrix.DoubleVector(30))
    with pytest.raises(TypeError):
        whole.GetIvector(-1, None)
    with pytest.raises(util.KaldiFatalError, match="scale"):
        whole.Scale(2.0)


def test_count_limit_and_scale():
    e = extractor()
    _, feats, post = utterances()[3]
    limited = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 2.0)
    free = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 0.0)
    limited.AccStats(e, feats, post)
    free.AccStats(e, feats, post)
    a, b = matrix.DoubleVector(32), matrix.DoubleVector(32)
    limited.GetIvector(-1, a)
    free.GetIvector(-1, b)
    prior = np.zeros(32)
    prior[0] = e.PriorOffset()
    # The prior weighs more: the estimate lies nearer the prior mean.
    assert np.linalg.norm(a.numpy() - prior) < np.linalg.norm(b.numpy() - prior)
    frames = free.NumFrames()
    free.Scale(0.5)
    assert free.NumFrames() == pytest.approx(frames / 2)


@pytest.mark.parametrize("binary", [True, False])
def test_write_and_read(binary, tmp_path):
    e = extractor()
    _, feats, post = utterances()[1]
    s = ivector.OnlineIvectorEstimationStats(32, e.PriorOffset(), 3.0)
    s.AccStats(e, feats, post)
    data = write_bytes(s, binary, str(tmp_path))
    p = tmp_path / "online"
    p.write_bytes(data)
    back = read_from(ivector.OnlineIvectorEstimationStats(0, 0.0, 0.0), str(p))
    assert back.IvectorDim() == 32
    assert back.NumFrames() == pytest.approx(s.NumFrames(), rel=1e-6)
    assert back.PriorOffset() == pytest.approx(s.PriorOffset(), rel=1e-6)
    assert write_bytes(back, binary, str(tmp_path)) == data
    p.write_bytes(data[:len(data) // 2])
    with pytest.raises(util.KaldiFatalError):
        read_from(back, str(p))


@pytest.mark.parametrize("period", [1, 10, 7, 1000])
def test_periodic_estimates(period):
    e = extractor()
    _, feats, post = utterances()[2]
    frames = feats.NumRows()
    out = matrix.FloatMatrix()
    impr = ivector.EstimateIvectorsOnline(feats, post, e, period, -1, 0.0, out)
    rows = math.ceil(frames / period)
    assert (out.NumRows(), out.NumCols()) == (rows, 32)
    got = out.numpy()
    for k in sorted({0, rows // 2, rows - 1}):
        last = k * period
        prefix = fmat(feats.numpy()[:last + 1])
        want = offline_mean(e, prefix, post[:last + 1])
        np.testing.assert_allclose(got[k], want, rtol=1e-5, atol=1e-5,
                                   err_msg="row %d" % k)
    assert impr > 0
    # The raw estimates keep the prior offset in element 0.
    assert got[0, 0] > 1.0


def test_periodic_estimate_arguments():
    e = extractor()
    _, feats, post = utterances()[0]
    out = matrix.FloatMatrix()
    with pytest.raises(util.KaldiFatalError, match="ivector_period"):
        ivector.EstimateIvectorsOnline(feats, post, e, 0, -1, 0.0, out)
    with pytest.raises(util.KaldiFatalError, match="frames"):
        ivector.EstimateIvectorsOnline(feats, post[:-1], e, 10, -1, 0.0, out)
    with pytest.raises(TypeError):
        ivector.EstimateIvectorsOnline(feats.RowRange(0, 5), post[:5], e, 10,
                                       -1, 0.0, out)
    big = matrix.FloatMatrix(3, 40)
    with pytest.raises(TypeError):
        ivector.EstimateIvectorsOnline(feats, post, e, 10, -1, 0.0,
                                       big.RowRange(0, 2))
    with pytest.raises(TypeError):
        ivector.EstimateIvectorsOnline(feats, post, e, 10, -1, 0.0, None)
    viewed = matrix.FloatMatrix(2, 2)
    keep = viewed.numpy()
    with pytest.raises(BufferError):
        ivector.EstimateIvectorsOnline(feats, post, e, 10, -1, 0.0, viewed)
    del keep
