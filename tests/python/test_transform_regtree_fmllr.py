"""Regression-tree fMLLR: options, transforms and accumulators, against
gmm-est-fmllr's transforms with one base class, and the lifetime of the
statistics handed out."""
import gc

import numpy as np
import pytest

from _zemba import matrix, transform, util
from transform_data import (alignments, fm, fv, matrices, model, read_bytes,
                            spk2utt, write_bytes)


@pytest.fixture(scope="module")
def am():
    return model("tri3_final.mdl")[1]


@pytest.fixture(scope="module")
def one_class_tree(am):
    tree = transform.RegressionTree()
    tree.BuildTree(fv(np.ones(am.NumPdfs())), [], am, 1)
    return tree


def pdf_post(tm, ali):
    sil = set(range(1, 11))
    return [[] if tm.TransitionIdToPhone(t) in sil
            else [(tm.TransitionIdToPdf(t), 1.0)] for t in ali]


@pytest.fixture(scope="module")
def speaker_accs(am, one_class_tree):
    tm, _ = model("tri3_final.mdl")
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    ali = alignments("transform", "tri3_si_ali.txt")
    out = {}
    for spk, utts in spk2utt().items():
        accs = transform.RegtreeFmllrDiagGmmAccs()
        accs.Init(1, am.Dim())
        for utt in utts:
            for t, pairs in enumerate(pdf_post(tm, ali[utt])):
                for pdf, w in pairs:
                    accs.AccumulateForGmm(one_class_tree, am, feats[utt].Row(t),
                                          pdf, w)
        out[spk] = accs
    return out


def golden_opts():
    o = transform.RegtreeFmllrOptions()
    o.use_regtree, o.min_count, o.num_iters = False, 100.0, 40
    return o


def test_options():
    o = transform.RegtreeFmllrOptions()
    assert (o.update_type, o.min_count, o.num_iters, o.use_regtree) == (
        "full", 1000.0, 10, True)
    o.update_type, o.min_count, o.num_iters, o.use_regtree = "diag", 2.5, 3, False
    assert (o.update_type, o.min_count, o.num_iters, o.use_regtree) == (
        "diag", 2.5, 3, False)


def test_update_gives_gmm_est_fmllr(speaker_accs, one_class_tree):
    golden = dict(matrices("transform", "tri3_fmllr.txt"))
    for spk, accs in speaker_accs.items():
        fmllr = transform.RegtreeFmllrDiagGmm()
        impr, count = accs.Update(one_class_tree, golden_opts(), fmllr)
        m = matrix.FloatMatrix()
        fmllr.GetXformMatrix(0, m)
        assert np.allclose(m.numpy(), golden[spk].numpy(), atol=1e-4)
        assert impr / count > 21.0
        assert accs.Update(one_class_tree, golden_opts(), fmllr) == (impr, count)
        assert fmllr.Base2RegClass(0) == 0


def test_empty_objects_and_transform_set():
    t = transform.RegtreeFmllrDiagGmm()
    assert (t.Dim(), t.NumRegClasses(), t.NumBaseClasses()) == (-1, -1, 0)
    with pytest.raises(util.KaldiFatalError, match="^Do not call Validate"):
        t.Validate()
    a = transform.RegtreeFmllrDiagGmmAccs()
    assert (a.Dim(), a.NumBaseClasses(), a.baseclass_stats()) == (-1, -1, [])
    t.Init(num_xforms=2, dim=3)
    assert (t.NumRegClasses(), t.Dim()) == (2, 3)
    m = matrix.FloatMatrix()
    t.GetXformMatrix(1, m)
    assert (m.NumRows(), m.NumCols()) == (3, 4)
    with pytest.raises(util.KaldiFatalError, match=r"^Index \(2\) out of range \[0, 2\]"):
        t.GetXformMatrix(2, m)
    with pytest.raises(IndexError):
        t.GetXformMatrix(-1, m)
    w = np.hstack([2 * np.eye(3), np.ones((3, 1))])
    copy = transform.RegtreeFmllrDiagGmm(t)
    copy.SetParameters(fm(w), 1)
    copy.set_bclass2xforms([1, 0])
    t.GetXformMatrix(1, m)
    assert np.array_equal(m.numpy(), np.eye(3, 4))
    assert t.NumBaseClasses() == 0 and copy.NumBaseClasses() == 2
    v = fv([1.0, 2.0, 3.0])
    out = copy.TransformFeature(v)
    assert len(out) == 2
    assert np.allclose(out[0].numpy(), [1, 2, 3])
    assert np.allclose(out[1].numpy(), [3, 5, 7])
    assert np.array_equal(v.numpy(), [1, 2, 3])
    with pytest.raises(util.KaldiFatalError):
        copy.GetLogDets(fv(np.zeros(2)))  # not current after SetParameters
    copy.ComputeLogDets()
    logdets = fv(np.zeros(2))
    copy.GetLogDets(logdets)
    assert np.allclose(logdets.numpy(), [0, 3 * np.log(2)])
    for bad in (lambda: copy.SetParameters(fm(w), 2),
                lambda: copy.Base2RegClass(2), lambda: copy.Base2RegClass(-1)):
        with pytest.raises(IndexError):
            bad()
    with pytest.raises(TypeError):
        copy.SetParameters(fm(w), -1)
    with pytest.raises(util.KaldiFatalError):
        copy.SetParameters(fm(np.eye(3)), 0)
    copy.set_bclass2xforms([0, 2])
    with pytest.raises(util.KaldiFatalError):
        copy.Validate()


@pytest.mark.parametrize("binary", [True, False])
def test_write_read(tmp_path, speaker_accs, one_class_tree, binary):
    accs = speaker_accs["spk01"]
    data = write_bytes(tmp_path, accs.Write, binary)
    back = transform.RegtreeFmllrDiagGmmAccs()
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, False))
    assert (back.Dim(), back.NumBaseClasses()) == (accs.Dim(), 1)
    assert write_bytes(tmp_path, back.Write, binary, "again") == data
    f1, f2 = transform.RegtreeFmllrDiagGmm(), transform.RegtreeFmllrDiagGmm()
    # (The text form holds the statistics in single precision.)
    assert (accs.Update(one_class_tree, golden_opts(), f1)
            == pytest.approx(back.Update(one_class_tree, golden_opts(), f2),
                             rel=1e-6))
    beta = back.baseclass_stats()[0].beta_
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, True))
    assert back.baseclass_stats()[0].beta_ == pytest.approx(2 * beta)
    fdata = write_bytes(tmp_path, f1.Write, binary, "fmllr")
    f3 = transform.RegtreeFmllrDiagGmm()
    read_bytes(tmp_path, fdata, f3.Read)
    assert write_bytes(tmp_path, f3.Write, binary, "fmllr2") == fdata
    other = transform.RegtreeFmllrDiagGmmAccs()
    other.Init(2, accs.Dim())
    with pytest.raises(util.KaldiFatalError):
        read_bytes(tmp_path, write_bytes(tmp_path, other.Write, binary, "o"),
                   lambda s, b: back.Read(s, b, True))


def test_baseclass_stats_refer_into_the_accumulator(tmp_path, am, one_class_tree):
    accs = transform.RegtreeFmllrDiagGmmAccs()
    accs.Init(1, am.Dim())
    stats = accs.baseclass_stats()
    assert accs.baseclass_stats()[0] is stats[0]
    accs.AccumulateForGmm(one_class_tree, am, fv(np.zeros(am.Dim())), 0, 2.0)
    assert stats[0].beta_ == pytest.approx(2.0)
    stats[0].Add(stats[0])  # seen by the accumulator
    assert accs.baseclass_stats()[0].beta_ == pytest.approx(4.0)
    data = write_bytes(tmp_path, accs.Write, True)
    # Init and Read replace the statistics: the old handles keep the old.
    accs.Init(1, am.Dim())
    assert stats[0].beta_ == pytest.approx(4.0)
    assert accs.baseclass_stats()[0].beta_ == 0.0
    new = accs.baseclass_stats()
    read_bytes(tmp_path, data, lambda s, b: accs.Read(s, b, False))
    assert new[0].beta_ == 0.0 and accs.baseclass_stats()[0].beta_ == pytest.approx(4.0)
    kept = accs.baseclass_stats()
    del accs
    gc.collect()
    assert kept[0].beta_ == pytest.approx(4.0) and stats[0].Dim() == am.Dim()


def test_bad_input(am, one_class_tree):
    accs = transform.RegtreeFmllrDiagGmmAccs()
    out = transform.RegtreeFmllrDiagGmm()
    with pytest.raises(util.KaldiFatalError):
        accs.Update(one_class_tree, transform.RegtreeFmllrOptions(), out)
    accs.Init(1, am.Dim())
    frame = fv(np.zeros(am.Dim()))
    for call in (lambda: accs.AccumulateForGmm(one_class_tree, am, fv(np.zeros(3)), 0, 1.0),
                 lambda: accs.AccumulateForGmm(one_class_tree, am, frame, am.NumPdfs(), 1.0),
                 lambda: accs.AccumulateForGaussian(one_class_tree, am, frame, 0, 99, 1.0),
                 lambda: accs.AccumulateForGmm(transform.RegressionTree(), am, frame, 0, 1.0)):
        with pytest.raises(util.KaldiFatalError):
            call()
    with pytest.raises(TypeError):
        accs.AccumulateForGmm(one_class_tree, am, frame, -1, 1.0)
    with pytest.raises(TypeError):
        accs.Update(one_class_tree, transform.RegtreeFmllrOptions(), None)
    with pytest.raises(TypeError):
        accs.Init(-1, 2)
