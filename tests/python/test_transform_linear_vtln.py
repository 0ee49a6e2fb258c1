"""LinearVtln: classes of known transforms, the choice of the class that
generated a speaker's data, and its serialisation."""
import numpy as np
import pytest

from _zemba import transform, util
from transform_data import (alignments, fm, matrices, model, read_bytes,
                            silence_set, spk2utt, write_bytes)

SCALES = [0.6, 0.8, 1.0, 1.25, 1.6]


@pytest.fixture(scope="module")
def tri3():
    return model("tri3_final.mdl")


@pytest.fixture(scope="module")
def feats():
    # The speakers' features after their fMLLR transforms, which the model
    # fits best: scaling them by 1 / s makes class s the best.
    return dict(matrices("transform", "fmllr_feats.txt"))


@pytest.fixture(scope="module")
def ali():
    return alignments("transform", "tri3_si_ali.txt")


def scaling_classes(dim, scales=SCALES):
    lv = transform.LinearVtln(dim, len(scales), len(scales) // 2)
    for i, s in enumerate(scales):
        lv.SetTransform(i, fm(s * np.eye(dim)))
        lv.SetWarp(i, s)
    return lv


def stats_of(tri3, feats, ali, spk, scale):
    tm, am = tri3
    stats = transform.FmllrDiagGmmAccs(am.Dim())
    for utt in spk2utt()[spk]:
        warped = fm(feats[utt].numpy() * scale)
        transform.accumulate_from_alignment(tm, am, warped, ali[utt],
                                            silence_set(), stats, 0.0)
    return stats


def test_empty_and_sized():
    lv = transform.LinearVtln()
    assert (lv.NumClasses(), lv.Dim()) == (0, 0)
    lv = transform.LinearVtln(dim=3, num_classes=4, default_class=2)
    assert (lv.NumClasses(), lv.Dim()) == (4, 3)
    out = fm(np.zeros((3, 3)))
    lv.GetTransform(1, out)
    assert np.array_equal(out.numpy(), np.eye(3))
    assert lv.GetWarp(3) == 1.0
    lv.SetWarp(i=3, warp=0.2)
    assert lv.GetWarp(3) == pytest.approx(0.2) and lv.GetWarp(3) != 0.2
    assert transform.LinearVtln.ComputeTransform.__doc__.strip().endswith(
        "Compute the transform for the speaker.")


@pytest.mark.parametrize("spk", ["spk01", "spk02"])
def test_picks_the_class_that_undoes_the_warp(tri3, feats, ali, spk):
    _, am = tri3
    dim = am.Dim()
    lv = scaling_classes(dim)
    for k, s in enumerate(SCALES):
        stats = stats_of(tri3, feats, ali, spk, 1.0 / s)
        for norm in ("none", "offset"):
            ws = fm(np.zeros((dim, dim + 1)))
            cls, logdet, impr, count = lv.ComputeTransform(stats, norm, 1.0, ws)
            assert cls == k
            assert logdet == pytest.approx(dim * np.log(s), abs=1e-3)
            assert count == pytest.approx(stats.beta_)
            unit = np.hstack([np.eye(dim), np.zeros((dim, 1))])
            gain = (transform.FmllrAuxFuncDiagGmm(ws, stats)
                    - transform.FmllrAuxFuncDiagGmm(fm(unit), stats))
            assert impr == pytest.approx(gain, rel=1e-3, abs=1.0)
            if norm == "none":
                assert np.allclose(ws.numpy(), s * unit, atol=1e-6)
    # A scale on the log-determinant far above one pushes the choice to the
    # largest determinant.
    stats = stats_of(tri3, feats, ali, spk, 1.0)
    ws = fm(np.zeros((dim, dim + 1)))
    assert lv.ComputeTransform(stats, "none", 100.0, ws)[0] == len(SCALES) - 1


def test_no_statistics_give_the_default_class():
    lv = scaling_classes(2)
    ws = fm(np.full((2, 3), 7.0))
    assert lv.ComputeTransform(transform.FmllrDiagGmmAccs(2), "diag", 1.0,
                               ws) == (2, 0.0, 0.0, 0.0)
    assert np.array_equal(ws.numpy(), np.hstack([np.eye(2), np.zeros((2, 1))]))


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_same_bytes(tmp_path, binary):
    lv = scaling_classes(3)
    data = write_bytes(tmp_path, lv.Write, binary)
    back = transform.LinearVtln()
    read_bytes(tmp_path, data, back.Read)
    assert (back.NumClasses(), back.Dim()) == (5, 3)
    assert back.GetWarp(4) == pytest.approx(1.6)
    assert write_bytes(tmp_path, back.Write, binary, "again") == data


def test_bad_input(tmp_path):
    lv = scaling_classes(2)
    stats = transform.FmllrDiagGmmAccs(2)
    stats.beta_ = 1.0
    cases = [
        lambda: lv.ComputeTransform(stats, "full", 1.0, fm(np.zeros((2, 3)))),
        lambda: lv.ComputeTransform(transform.FmllrDiagGmmAccs(3), "none", 1.0,
                                    fm(np.zeros((2, 3)))),
        lambda: lv.ComputeTransform(stats, "none", 1.0, fm(np.zeros((2, 2)))),
        lambda: transform.LinearVtln().ComputeTransform(
            stats, "none", 1.0, fm(np.zeros((2, 3)))),
        lambda: lv.GetWarp(5),
        lambda: lv.SetWarp(-1, 1.0),
        lambda: lv.SetTransform(0, fm(np.eye(3))),
        lambda: lv.GetTransform(0, fm(np.eye(3))),
        lambda: transform.LinearVtln(2, 2, 2),
    ]
    for case in cases:
        with pytest.raises(util.KaldiFatalError):
            case()
    for arg in (None, 1):
        with pytest.raises(TypeError):
            lv.ComputeTransform(arg, "none", 1.0, fm(np.zeros((2, 3))))
        with pytest.raises(TypeError):
            lv.SetTransform(0, arg)
    text = write_bytes(tmp_path, lv.Write, False)
    bad = [text[:-20], text.replace(b"<DefaultClass> 2", b"<DefaultClass> 5"),
           b"<LinearVtln> 2 <A> [ 1 0 \n 0 1 ] <logdet> 0 <warp> 1 <A> [ 1 ] "
           b"<logdet> 0 <warp> 1 <DefaultClass> 0 </LinearVtln> "]
    for data in bad:
        back = transform.LinearVtln(1, 1, 0)
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, data, back.Read)
        assert back.NumClasses() == 1
