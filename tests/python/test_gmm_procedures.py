"""gmm_post_to_gpost, pdf_post_to_gpost and gmm_compute_likes."""
import numpy as np
import pytest

from _zemba import gmm, matrix, util
from gmm_data import (features, fmat, gauss_posteriors, matrices, model,
                      posteriors)


@pytest.mark.parametrize("name,likes", [("mono_final.mdl", "mono_loglikes.ark"),
                                        ("tri1_final.mdl", "tri1_loglikes.ark")])
def test_compute_likes_golden(name, likes):
    _, am = model(name)
    gold = dict(matrices(likes))
    for key, feats in features():
        out = gmm.gmm_compute_likes(am, feats)
        assert isinstance(out, matrix.FloatMatrix)
        assert (out.NumRows(), out.NumCols()) == (feats.NumRows(), am.NumPdfs())
        assert np.allclose(out.numpy(), gold[key].numpy(), rtol=1e-4, atol=1e-3)


def test_compute_likes_edges():
    _, am = model()
    # No frames give an empty matrix (a matrix of no rows has no columns).
    out = gmm.gmm_compute_likes(am, matrix.FloatMatrix())
    assert (out.NumRows(), out.NumCols()) == (0, 0)
    out = gmm.gmm_compute_likes(gmm.AmDiagGmm(), fmat(np.zeros((4, 39))))
    assert (out.NumRows(), out.NumCols()) == (0, 0)
    with pytest.raises(util.KaldiFatalError):
        gmm.gmm_compute_likes(am, fmat(np.zeros((4, 13))))
    with pytest.raises(TypeError):
        gmm.gmm_compute_likes(None, fmat(np.zeros((4, 39))))
    g = am.GetPdf(0)
    bad = gmm.AmDiagGmm()
    bad.AddPdf(g)
    inv = g.inv_vars().numpy()
    inv[0, 0] = -1.0
    broken = gmm.DiagGmm(g)
    broken.SetInvVars(fmat(inv))
    with pytest.raises(util.KaldiFatalError):
        broken.ComputeGconsts()


def test_post_to_gpost_golden():
    tm, am = model()
    post = posteriors("mono_post.txt")
    gold = gauss_posteriors("mono_gpost.txt")
    for key, feats in features():
        gpost, like, weight = gmm.gmm_post_to_gpost(tm, am, post[key], feats)
        assert len(gpost) == len(post[key]) == len(gold[key])
        assert weight == pytest.approx(sum(w for f in post[key] for _, w in f))
        for ours, theirs in zip(gpost, gold[key]):
            assert [p for p, _ in ours] == [p for p, _ in theirs]
            for (_, v), (_, g) in zip(ours, theirs):
                assert isinstance(v, matrix.FloatVector)
                np.testing.assert_allclose(v.numpy(), g, rtol=1e-4, atol=1e-6)
        assert np.isfinite(like) and like < 0


def test_post_to_gpost_properties():
    tm, am = model()
    feats = features()[0][1]
    t1, t2 = 1, 2
    assert tm.TransitionIdToPdf(t1) == tm.TransitionIdToPdf(t2)
    post = [[(t1, 0.25), (t2, 0.5)], [], [(5, 1.0)]]
    gpost, like, weight = gmm.gmm_post_to_gpost(tm, am, post, feats, 0.0)
    assert len(gpost) == 3 and gpost[1] == []
    assert len(gpost[0]) == 1 and gpost[0][0][0] == tm.TransitionIdToPdf(t1)
    assert gpost[0][0][1].numpy().sum() == pytest.approx(0.75, rel=1e-5)
    assert weight == pytest.approx(1.75)
    pdf = tm.TransitionIdToPdf(5)
    expected = (0.75 * am.LogLikelihood(tm.TransitionIdToPdf(t1), feats.Row(0))
                + am.LogLikelihood(pdf, feats.Row(2)))
    assert like == pytest.approx(expected, rel=1e-5)
    pdf_post = [[(tm.TransitionIdToPdf(t1), 0.75)], [], [(pdf, 1.0)]]
    direct = gmm.pdf_post_to_gpost(pdf_post, am, feats)
    assert [[(p, v.numpy().tolist()) for p, v in f] for f in direct] == \
        [[(p, v.numpy().tolist()) for p, v in f] for f in gpost]
    assert gmm.pdf_post_to_gpost([], am, feats) == []
    pruned = gmm.pdf_post_to_gpost(pdf_post, am, feats, 0.5)
    for f in pruned:
        for _, v in f:
            vals = v.numpy()
            assert ((vals == 0) | (np.abs(vals) >= 0.5 - 1e-6)).all()


def test_post_to_gpost_limits():
    tm, am = model()
    feats = fmat(features()[0][1].numpy()[:2])
    for post in ([[(1, 1.0)]] * 3, [[(0, 1.0)]],
                 [[(tm.NumTransitionIds() + 1, 1.0)]]):
        with pytest.raises(util.KaldiFatalError):
            gmm.gmm_post_to_gpost(tm, am, post, feats)
    for post in ([[(0, 1.0)]] * 3, [[(am.NumPdfs(), 1.0)]], [[(-1, 1.0)]]):
        with pytest.raises(util.KaldiFatalError):
            gmm.pdf_post_to_gpost(post, am, feats)
    with pytest.raises(util.KaldiFatalError):
        gmm.pdf_post_to_gpost([[(0, 1.0)]], am, fmat(np.zeros((2, 13))))
    with pytest.raises(TypeError):
        gmm.gmm_post_to_gpost(None, am, [], feats)
