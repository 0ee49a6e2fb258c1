"""Raw fMLLR: FmllrRawOptions and FmllrRawAccs, against gmm-est-fmllr's
transforms (raw features that are the model's features) and against the
likelihood of spliced, projected features with rejected dimensions."""
import numpy as np
import pytest

from _zemba import gmm, transform, util
from transform_data import alignments, fm, fv, matrices, model, spk2utt


def test_options():
    o = transform.FmllrRawOptions()
    assert (o.min_count, o.num_iters) == (100.0, 20)
    o.min_count, o.num_iters = 0.5, 3
    assert (o.min_count, o.num_iters) == (0.5, 3)


def test_sizes():
    a = transform.FmllrRawAccs()
    assert (a.RawDim(), a.FullDim(), a.SpliceWidth(), a.ModelDim()) == (0, 0, 0, 0)
    full = fm(np.eye(117))
    a = transform.FmllrRawAccs(13, 40, full)
    assert (a.RawDim(), a.FullDim(), a.SpliceWidth(), a.ModelDim()) == (13, 117, 9, 40)
    a = transform.FmllrRawAccs(raw_dim=13, model_dim=40,
                               full_transform=fm(np.eye(117, 118)))
    assert a.FullDim() == 117


@pytest.mark.parametrize("raw_dim, full, model_dim", [
    (13, np.eye(117, 119), 40), (12, np.eye(117), 40), (0, np.eye(117), 40),
    (13, np.eye(117), 118), (13, np.eye(117), 0)])
def test_bad_construction(raw_dim, full, model_dim):
    with pytest.raises(util.KaldiFatalError):
        transform.FmllrRawAccs(raw_dim, model_dim, fm(full))


def test_identity_full_transform_gives_gmm_est_fmllr():
    tm, am = model("tri3_final.mdl")
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    ali = alignments("transform", "tri3_si_ali.txt")
    golden = dict(matrices("transform", "tri3_fmllr.txt"))
    dim = am.Dim()
    for spk, utts in spk2utt().items():
        accs = transform.FmllrRawAccs(dim, dim, fm(np.eye(dim)))
        for utt in utts:
            pdf_post = hmm_pdf_post(tm, ali[utt])
            f = feats[utt]
            for t, pairs in enumerate(pdf_post):
                for pdf, w in pairs:
                    accs.AccumulateForGmm(am.GetPdf(pdf), f.Row(t), w)
        xform = fm(np.hstack([np.eye(dim), np.zeros((dim, 1))]))
        impr, count = accs.Update(transform.FmllrRawOptions(), xform)
        assert np.allclose(xform.numpy(), golden[spk].numpy(), atol=1e-4)
        assert impr / count > 21.0


def hmm_pdf_post(tm, ali):
    """Silence-free pdf posteriors [(pdf, weight)] per frame of ali."""
    sil = set(range(1, 11))
    out = []
    for tid in ali:
        phone = tm.TransitionIdToPhone(tid)
        out.append([] if phone in sil else [(tm.TransitionIdToPdf(tid), 1.0)])
    return out


def log_gauss(x, mean, var):
    return -0.5 * np.sum(np.log(2 * np.pi * var) + (x - mean) ** 2 / var, axis=-1)


def test_improvement_is_the_likelihood_gain_of_the_spliced_features():
    rng = np.random.default_rng(3)
    raw, n, model_dim, g, frames = 4, 2, 5, 3, 400
    full_dim = raw * n
    full = np.hstack([rng.normal(size=(full_dim, full_dim)) * 0.5 + np.eye(full_dim),
                      rng.normal(size=(full_dim, 1)) * 0.3])
    means = rng.normal(size=(g, model_dim))
    var = rng.uniform(0.5, 2.0, size=(g, model_dim))
    d = gmm.DiagGmm(g, model_dim)
    d.SetWeights(fv(np.full(g, 1.0 / g)))
    d.SetInvVarsAndMeans(fm(1 / var), fm(means))
    d.ComputeGconsts()
    x = rng.normal(size=(frames + n - 1, raw)) * 1.3 + 0.4
    post = rng.dirichlet(np.ones(g), size=frames)
    accs = transform.FmllrRawAccs(raw, model_dim, fm(full))

    def spliced(xx):
        return np.hstack([xx[b:b + frames] for b in range(n)])

    for t, s in enumerate(spliced(x)):
        accs.AccumulateFromPosteriors(d, fv(s), fv(post[t]))

    def auxf(w):
        y = x @ w[:, :raw].T + w[:, raw]
        z = spliced(y) @ full[:, :full_dim].T + full[:, full_dim]
        kept = np.stack([log_gauss(z[:, :model_dim], means[m], var[m])
                         for m in range(g)], axis=1)
        rejected = log_gauss(z[:, model_dim:], 0.0, 1.0)
        return (np.sum(post * kept) + np.sum(post.sum(1) * rejected)
                + frames * n * np.linalg.slogdet(w[:, :raw])[1])

    start = np.hstack([np.eye(raw), np.zeros((raw, 1))])
    w = fm(start)
    impr, count = accs.Update(transform.FmllrRawOptions(), w)
    assert count == pytest.approx(frames, rel=1e-5)
    assert impr > 0
    assert impr == pytest.approx(auxf(w.numpy().astype(np.float64)) - auxf(start),
                                 rel=1e-3)
    # A further update from the estimate gains (almost) nothing.
    again = fm(w.numpy())
    impr2, _ = accs.Update(transform.FmllrRawOptions(), again)
    assert impr2 < 1e-3 * impr
    # Below the count, or after SetZero, the transform is left.
    opts = transform.FmllrRawOptions()
    opts.min_count = frames + 1
    w2 = fm(start)
    assert accs.Update(opts, w2) == (0.0, pytest.approx(frames, rel=1e-5))
    assert np.array_equal(w2.numpy(), start)
    accs.SetZero()
    assert accs.Update(transform.FmllrRawOptions(), w2) == (0.0, 0.0)


def test_bad_input():
    d = gmm.DiagGmm(2, 5)
    accs = transform.FmllrRawAccs(4, 5, fm(np.eye(8)))
    with pytest.raises(util.KaldiFatalError):
        accs.AccumulateForGmm(d, fv(np.zeros(5)), 1.0)
    with pytest.raises(util.KaldiFatalError):
        accs.AccumulateFromPosteriors(d, fv(np.zeros(8)), fv(np.zeros(3)))
    with pytest.raises(util.KaldiFatalError):
        accs.AccumulateForGmm(gmm.DiagGmm(2, 4), fv(np.zeros(8)), 1.0)
    with pytest.raises(TypeError):
        accs.AccumulateForGmm(None, fv(np.zeros(8)), 1.0)
    with pytest.raises(TypeError):
        accs.Update(transform.FmllrRawOptions(), None)
    opts = transform.FmllrRawOptions()
    opts.min_count = 0.0
    with pytest.raises(util.KaldiFatalError):
        transform.FmllrRawAccs().Update(opts, fm(np.eye(2, 3)))
