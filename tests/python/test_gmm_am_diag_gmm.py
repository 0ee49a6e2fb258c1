"""AmDiagGmm with transform_means, boost_silence and mle_update;
UbmClusteringOptions and ClusterGaussiansToUbm."""
import pickle

import numpy as np
import pytest

from _zemba import gmm, hmm, matrix, util
from gmm_data import (features, file_bytes, fmat, fvec, golden_stats, model,
                      model_arrays, model_bytes, opened, path, read_from,
                      silence_phones, small_gmm, write_bytes)

MODELS = ["mono_final.mdl", "mono_0.mdl", "tree_1.mdl", "tri1_final.mdl",
          "tri2_final.mdl", "tri3_final.mdl", "tri3_final.alimdl",
          "mono_reestimated.mdl"]
TEXT_MODELS = ["mono_final.mdl", "mono_0.mdl", "tree_1.mdl", "tri1_final.mdl",
               "tri2_final.mdl", "tri3_final.mdl"]


@pytest.mark.parametrize("name", MODELS)
def test_binary_models_round_trip(tmp_path, name):
    tm, am = model(name)
    assert model_bytes(tmp_path, tm, am, True) == file_bytes("gmm", name)
    again = gmm.AmDiagGmm.__new__(gmm.AmDiagGmm)
    again.__setstate__(am.__getstate__())
    assert again.__getstate__() == am.__getstate__()


@pytest.mark.parametrize("name", TEXT_MODELS)
def test_text_models_round_trip(tmp_path, name):
    golden = file_bytes("gmm", name + ".txt")
    tm, am = model(name)
    assert model_bytes(tmp_path, tm, am, False) == golden
    # Reading recomputes the normalisers from the printed (rounded)
    # parameters, so the text form reads back to the same model up to the
    # printing precision, not to the same bytes.
    ttm, tam = model(name + ".txt")
    assert str(ttm) == str(tm)
    assert [tam.NumGaussInPdf(p) for p in range(tam.NumPdfs())] == \
        [am.NumGaussInPdf(p) for p in range(am.NumPdfs())]
    for ours, theirs in zip(model_arrays(tam), model_arrays(am)):
        for a, b in zip(ours, theirs):
            np.testing.assert_allclose(a, b, rtol=1e-5, atol=1e-6)


def test_ubm_round_trip(tmp_path):
    g = read_from(path("gmm", "ubm.dubm"),
                  lambda s, b: (lambda g: (g.Read(s, b), g)[1])(gmm.DiagGmm()))
    assert g.NumGauss() == 64
    assert write_bytes(tmp_path, g.Write) == file_bytes("gmm", "ubm.dubm")


def test_empty_and_init():
    am = gmm.AmDiagGmm()
    assert (am.NumPdfs(), am.Dim(), am.NumGauss()) == (0, 0, 0)
    proto = small_gmm(4, 3)
    am.Init(proto, 3)
    assert (am.NumPdfs(), am.NumGauss(), am.Dim()) == (3, 12, 3)
    assert [am.NumGaussInPdf(i) for i in range(3)] == [4, 4, 4]
    am.AddPdf(small_gmm(2, 3, seed=5))
    assert (am.NumPdfs(), am.NumGauss()) == (4, 14)
    with pytest.raises(util.KaldiFatalError):
        am.AddPdf(small_gmm(2, 5))
    other = gmm.AmDiagGmm()
    other.CopyFromAmDiagGmm(am)
    assert other.__getstate__() == am.__getstate__()
    for call in (lambda: am.Init(None, 2), lambda: am.AddPdf(None),
                 lambda: am.CopyFromAmDiagGmm(None)):
        with pytest.raises(TypeError):
            call()


def test_pdf_access_copies_and_checks_indices():
    _, am = model()
    x = features()[0][1].Row(0)
    before = am.LogLikelihood(0, x)
    assert before == pytest.approx(am.GetPdf(0).LogLikelihood(x), rel=1e-6)
    pdf = am.GetPdf(0)
    pdf.SetWeights(fvec(np.full(pdf.NumGauss(), 1.0 / pdf.NumGauss())))
    pdf.Resize(1, 39)
    assert am.LogLikelihood(0, x) == before
    assert am.NumGauss() == 998
    mean = matrix.FloatVector(39)
    am.GetGaussianMean(3, 0, mean)
    new = mean.numpy() + 1.5
    am.SetGaussianMean(3, 0, fvec(new))
    am.GetGaussianMean(3, 0, mean)
    np.testing.assert_allclose(mean.numpy(), new, rtol=1e-5)
    var = matrix.FloatVector(39)
    am.GetGaussianVariance(3, 0, var)
    assert (var.numpy() > 0).all()
    n = am.NumPdfs()
    for call in (lambda: am.GetPdf(n), lambda: am.GetPdf(-1),
                 lambda: am.LogLikelihood(n, x), lambda: am.NumGaussInPdf(n),
                 lambda: am.GetGaussianMean(0, 10**6, mean),
                 lambda: am.GetGaussianMean(n, 0, mean),
                 lambda: am.SetGaussianMean(0, 0, fvec([1.0])),
                 lambda: am.LogLikelihood(0, fvec([1.0, 2.0])),
                 lambda: am.SplitPdf(n, 4, 0.01)):
        with pytest.raises(util.KaldiFatalError):
            call()
    with pytest.raises(TypeError):
        am.GetGaussianMean(0, 0, None)


def test_split_merge_and_gconsts():
    _, am = model()
    am.SplitPdf(0, am.NumGaussInPdf(0) + 3, 0.01)
    assert am.NumGauss() == 1001
    occs = fvec(np.full(am.NumPdfs(), 100.0))
    am.SplitByCount(occs, 1200, 0.01, 0.2, 20.0)
    assert 1001 < am.NumGauss() <= 1200 + am.NumPdfs()
    am.MergeByCount(occs, 500, 0.2, 20.0)
    assert am.NumGauss() < 700
    assert am.ComputeGconsts() == 0
    with pytest.raises(util.KaldiFatalError):
        am.SplitByCount(fvec([1.0]), 2000, 0.01, 0.2, 20.0)
    with pytest.raises(util.KaldiFatalError):
        am.MergeByCount(fvec([1.0]), 100, 0.2, 20.0)


def test_transform_means():
    _, am = model()
    before = model_arrays(am)
    eye = fmat(np.eye(39))
    am.transform_means(eye)
    for (w0, m0, v0), (w1, m1, v1) in zip(before, model_arrays(am)):
        np.testing.assert_allclose(m1, m0, rtol=1e-5, atol=1e-5)
    c = np.linspace(-1, 1, 39)
    am.transform_means(fmat(np.hstack([np.eye(39), c[:, None]])))
    for (_, m0, v0), (_, m1, v1) in zip(before, model_arrays(am)):
        np.testing.assert_allclose(m1, m0 + c, rtol=1e-5, atol=1e-4)
        np.testing.assert_allclose(v1, v0, rtol=1e-5)
    a = np.random.default_rng(0).normal(size=(39, 39)) * 0.2 + np.eye(39)
    fresh = model()[1]
    fresh.transform_means(fmat(a))
    for (_, m0, _), (_, m1, _) in zip(before, model_arrays(fresh)):
        np.testing.assert_allclose(m1, m0 @ a.T, rtol=1e-4, atol=1e-4)
    x = features()[0][1].Row(0)
    g = fresh.GetPdf(5)
    assert fresh.LogLikelihood(5, x) == pytest.approx(g.LogLikelihood(x))


@pytest.mark.parametrize("shape,text", [
    ((38, 39), "Transform matrix has 38 rows but model has dimension 39"),
    ((39, 41), "Transform matrix has 41 columns but model has dimension 39 "
               "(neither a linear nor an affine transform"),
    ((39, 38), "Transform matrix has 38 columns but model has dimension 39 "
               "(neither a linear nor an affine transform"),
])
def test_transform_means_refuses_shapes(shape, text):
    _, am = model()
    state = am.__getstate__()
    with pytest.raises(util.KaldiFatalError) as err:
        am.transform_means(fmat(np.ones(shape)))
    assert text in str(err.value)
    assert am.__getstate__() == state


def test_boost_silence_golden(tmp_path):
    tm, am = model()
    am.boost_silence(tm, silence_phones(), 1.5)
    assert model_bytes(tmp_path, tm, am) == file_bytes("gmm", "mono_boosted.mdl")


def test_boost_silence_scales_only_silence_pdfs():
    tm, am = model()
    sil = silence_phones()
    sil_pdfs = set()
    for tid in range(1, tm.NumTransitionIds() + 1):
        if tm.TransitionIdToPhone(tid) in sil:
            sil_pdfs.add(tm.TransitionIdToPdf(tid))
    before = model_arrays(am)
    am.boost_silence(tm, sil, 2.0)
    for p, ((w0, m0, _), (w1, m1, _)) in enumerate(zip(before, model_arrays(am))):
        np.testing.assert_allclose(w1, w0 * (2.0 if p in sil_pdfs else 1.0),
                                   rtol=1e-6)
        np.testing.assert_array_equal(m0, m1)
    assert sil_pdfs and len(sil_pdfs) < am.NumPdfs()
    x = features()[0][1].Row(0)
    p = min(sil_pdfs)
    assert am.LogLikelihood(p, x) == pytest.approx(
        model()[1].LogLikelihood(p, x) + np.log(2.0), rel=1e-5)
    with pytest.raises(TypeError):
        am.boost_silence(tm, "12", 2.0)
    with pytest.raises(TypeError):
        am.boost_silence(None, sil, 2.0)
    small = gmm.AmDiagGmm()
    small.Init(small_gmm(2, 39), 3)
    with pytest.raises(util.KaldiFatalError):
        small.boost_silence(tm, sil, 2.0)


def test_mle_update_golden(tmp_path):
    trans, acc = golden_stats()
    tm, am = model()
    acc_state = acc.__getstate__()
    objf, count = am.mle_update(acc)
    assert acc.__getstate__() == acc_state
    assert isinstance(objf, float) and count == pytest.approx(1412.0)
    tm.mle_update(trans)
    gtm, gam = model("mono_reestimated.mdl")
    assert (am.NumGauss(), gam.NumGauss()) == (75, 75)
    assert [am.NumGaussInPdf(p) for p in range(am.NumPdfs())] == \
        [gam.NumGaussInPdf(p) for p in range(gam.NumPdfs())]
    for ours, theirs in zip(model_arrays(am), model_arrays(gam)):
        for a, b in zip(ours, theirs):
            np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-3)
    assert str(tm) == str(gtm)
    # The same figures as the module function with the same options.
    _, am2 = model()
    opts = gmm.MleDiagGmmOptions()
    assert gmm.MleAmDiagGmmUpdate(opts, acc, gmm.kGmmAll, am2) == (objf, count)
    assert am2.__getstate__() == am.__getstate__()


def test_mle_update_mixing():
    _, acc = golden_stats()
    _, am = model()
    objf, count = am.mle_update(acc, remove_low_count_gaussians=0)
    assert (am.NumGauss(), am.NumPdfs()) == (998, 67)
    _, am = model()
    am.mle_update(acc, mixup=1200, min_count=1.0,
                  remove_low_count_gaussians=0)
    assert am.NumGauss() > 998
    _, am = model()
    am.mle_update(acc, mixdown=300, remove_low_count_gaussians=0)
    assert am.NumGauss() <= 300 + 67
    with pytest.raises(util.KaldiFatalError):
        model()[1].mle_update(acc, update_flags_str="mvx")
    with pytest.raises(util.KaldiFatalError):
        model()[1].mle_update(gmm.AccumAmDiagGmm())
    with pytest.raises(TypeError):
        model()[1].mle_update(None)


def test_pickling():
    _, am = model()
    again = pickle.loads(pickle.dumps(am))
    assert again.__getstate__() == am.__getstate__()
    state = am.__getstate__()
    assert isinstance(state, tuple) and len(state) == 1
    for bad in ((), (state[0], state[0])):
        with pytest.raises(RuntimeError, match="Invalid state!"):
            gmm.AmDiagGmm.__new__(gmm.AmDiagGmm).__setstate__(bad)
    for kind in (bytearray, ):
        fresh = gmm.AmDiagGmm.__new__(gmm.AmDiagGmm)
        fresh.__setstate__((kind(state[0]),))
        assert fresh.__getstate__() == state
    with pytest.raises(util.KaldiFatalError):
        gmm.AmDiagGmm.__new__(gmm.AmDiagGmm).__setstate__((state[0][:1000],))


@pytest.mark.parametrize("data,text", [
    (b"\0B<DIMENSION> \4\1\0\0\0<NUMPDFS> \4\1\0\0\0<FullGMM> ",
     "Expected <DiagGMM>, got <FullGMM>"),
    (b"<DIMENSION> 39 <NUMPDFS> 1 <DiagGMM> <GCONSTS> [ 1 2 ]\n", ""),
    (b"<DIMENSION> 39 <NUMPDFS> 1 <DiagGMX> ", "Expected <DiagGMM>"),
    (b"", ""),
])
def test_bad_model_text(tmp_path, data, text):
    p = tmp_path / "bad.mdl"
    p.write_bytes(data)
    inp = util.Input()
    ok, binary = inp.Open(str(p), True)
    am = gmm.AmDiagGmm()
    with pytest.raises(util.KaldiFatalError) as err:
        am.Read(inp.Stream(), binary)
    assert text in str(err.value)


def test_truncated_and_corrupted_models():
    _, am = model()
    state = am.__getstate__()[0]
    for cut in (5, 100, len(state) // 2, len(state) - 3):
        with pytest.raises(util.KaldiFatalError):
            gmm.AmDiagGmm.__new__(gmm.AmDiagGmm).__setstate__((state[:cut],))
    bad = state.replace(b"<DiagGMM>", b"<DiagGMX>", 1)
    with pytest.raises(util.KaldiFatalError, match="Expected <DiagGMM>, got"):
        gmm.AmDiagGmm.__new__(gmm.AmDiagGmm).__setstate__((bad,))


def test_negative_inverse_variance_refused():
    g = small_gmm(2, 2)
    g.SetInvVars(fmat([[1.0, -1.0], [1.0, 1.0]]))
    with pytest.raises(util.KaldiFatalError,
                       match="At component 0, not a number in gconst computation"):
        g.ComputeGconsts()
    am = gmm.AmDiagGmm()
    am.AddPdf(small_gmm(2, 2))
    state = am.__getstate__()[0]
    with pytest.raises(util.KaldiFatalError):
        am.LogLikelihood(0, fvec([1.0, 2.0, 3.0]))


def test_ubm_clustering_options():
    o = gmm.UbmClusteringOptions()
    assert (o.ubm_num_gauss, o.reduce_state_factor, o.intermediate_num_gauss,
            o.cluster_varfloor, o.max_am_gauss) == (
                400, pytest.approx(0.2), 4000, pytest.approx(0.01), 20000)
    assert o.reduce_state_factor == 0.20000000298023224
    o = gmm.UbmClusteringOptions(10, 0.5, 20, 0.1, 30)
    assert (o.ubm_num_gauss, o.reduce_state_factor, o.intermediate_num_gauss,
            o.cluster_varfloor, o.max_am_gauss) == (
                10, 0.5, 20, pytest.approx(0.1), 30)
    o.Check()
    o.ubm_num_gauss = 50
    assert o.ubm_num_gauss == 50
    with pytest.raises(TypeError):
        o.ubm_num_gauss = 1.5
    with pytest.raises(TypeError):
        o.max_am_gauss = 2**40
    bad = gmm.UbmClusteringOptions(100, 0.5, 20, 0.1, 30)
    with pytest.raises(util.KaldiFatalError):
        bad.Check()


def test_cluster_gaussians_to_ubm():
    _, acc = golden_stats()
    _, am = model()
    occs = fvec([acc.GetAcc(i).occupancy().numpy().sum()
                 for i in range(acc.NumAccs())])
    ubm = gmm.DiagGmm()
    opts = gmm.UbmClusteringOptions(16, 0.5, 100, 0.01, 500)
    assert gmm.ClusterGaussiansToUbm(am, occs, opts, ubm) is None
    assert (ubm.NumGauss(), ubm.Dim()) == (16, 39)
    assert ubm.weights().numpy().sum() == pytest.approx(1.0, rel=1e-4)
    x = features()[0][1].Row(0)
    assert np.isfinite(ubm.LogLikelihood(x))
    with pytest.raises(util.KaldiFatalError):
        gmm.ClusterGaussiansToUbm(am, fvec([1.0]), opts, ubm)
    with pytest.raises(util.KaldiFatalError):
        gmm.ClusterGaussiansToUbm(gmm.AmDiagGmm(), fvec([]), opts, ubm)
    with pytest.raises(TypeError):
        gmm.ClusterGaussiansToUbm(am, occs, opts, None)


def test_model_with_negative_inverse_variance_is_refused(tmp_path):
    text = open(path("gmm", "mono_final.mdl.txt"), "rb").read()
    at = text.index(b"<INV_VARS>  [\n  ") + len(b"<INV_VARS>  [\n  ")
    # Component 1 of pdf 0: the second row of its inverse variances.
    second = text.index(b"\n  ", at) + 3
    bad = text[:second] + b"-" + text[second:]
    p = tmp_path / "bad.mdl"
    p.write_bytes(bad)
    with pytest.raises(util.KaldiFatalError,
                       match="At component 1, not a number in gconst "
                             "computation"):
        model_from(str(p))


def model_from(p):
    inp, binary = opened(p)
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    am = gmm.AmDiagGmm()
    am.Read(inp.Stream(), binary)
    return tm, am
