"""TransitionModel, its statistics and updates, GetPdfsForPhones and
GetPhonesForPdfs, ReadKaldiObject for models."""
import copy
import pickle
import threading

import pytest

from _zemba import hmm, matrix, tree, util
from hmm_data import archive, model, path, read_with, text, topology, write_with

MODELS = ["mono", "mono0", "tri1", "tri2", "tri3"]


@pytest.mark.parametrize("name", MODELS)
def test_golden_bytes_and_text(tmp_path, name):
    tm = model(name)
    p = write_with(tmp_path, "m", True, tm.Write)
    with open(path("hmm", name + "_trans.mdl"), "rb") as f:
        assert open(p, "rb").read() == f.read()
    assert str(tm) == text("hmm", name + "_trans.mdl.txt")


def test_built_from_trees():
    topo = topology()
    mono = hmm.TransitionModel(tree.ContextDependency(path("tree", "mono_tree")),
                               topo)
    assert pickle.dumps(mono) == pickle.dumps(model("mono0"))
    assert mono.__getstate__()[0] == open(path("hmm", "mono0_trans.mdl"),
                                          "rb").read()[2:]
    for name in ("tri1", "tri2", "tri3"):
        built = hmm.TransitionModel(
            tree.ContextDependency(path("tree", name + "_tree")), topo)
        assert built.Compatible(model(name))
    with pytest.raises(util.KaldiFatalError):
        hmm.TransitionModel(tree.ContextDependency(), topo)


def test_golden_alignment_pdfs():
    tm = model()
    pdfs = dict(archive("mono_pdf.txt"))
    for key, ali in archive("mono_ali.txt"):
        assert [tm.TransitionIdToPdf(t) for t in ali] == pdfs[key]


def test_queries():
    tm = model("tri1")
    n = tm.NumTransitionIds()
    table = tm.TransitionIdToPdfArray()
    assert len(table) == n + 1
    for tid in range(1, n + 1):
        assert tm.TransitionIdToPdf(tid) == tm.TransitionIdToPdfFast(tid) == \
            table[tid]
        ts = tm.TransitionIdToTransitionState(tid)
        assert tm.PairToTransitionId(ts, tm.TransitionIdToTransitionIndex(tid)) \
            == tid
    ts = 3
    assert tm.GetNonSelfLoopLogProb(trans_id=ts) <= 0
    with pytest.raises(TypeError):
        tm.GetNonSelfLoopLogProb(trans_state=ts)
    assert tm.GetPhones() == list(range(1, 87))
    assert tm.NumPhones() == 86
    itf_answer = hmm.TransitionModel.__mro__[1].NumTransitionIds(tm)
    assert itf_answer == n


@pytest.mark.parametrize("call", [
    lambda tm, bad: tm.TransitionIdToPdf(bad),
    lambda tm, bad: tm.TransitionIdToPdfFast(bad),
    lambda tm, bad: tm.IsFinal(bad),
    lambda tm, bad: tm.IsSelfLoop(bad),
    lambda tm, bad: tm.TransitionIdToPhone(bad),
    lambda tm, bad: tm.GetTransitionProb(bad),
    lambda tm, bad: tm.TransitionStateToPhone(bad),
    lambda tm, bad: tm.SelfLoopOf(bad),
    lambda tm, bad: tm.NumTransitionIndices(bad),
])
@pytest.mark.parametrize("which", ["zero", "past_end"])
def test_ids_out_of_range_raise(call, which):
    tm = model()
    bad = 0 if which == "zero" else tm.NumTransitionIds() + 1
    with pytest.raises(util.KaldiFatalError):
        call(tm, bad)


def test_pickle_copy_and_failed_setstate():
    tm = model()
    for other in (pickle.loads(pickle.dumps(tm)), copy.deepcopy(tm)):
        assert str(other) == str(tm)
    state = tm.__getstate__()
    assert isinstance(state, tuple) and isinstance(state[0], bytes)
    fresh = hmm.TransitionModel.__new__(hmm.TransitionModel)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        fresh.__setstate__((state[0], state[0]))
    with pytest.raises(TypeError):
        fresh.__setstate__([state[0]])
    with pytest.raises(util.KaldiFatalError):
        fresh.__setstate__((state[0][:100],))
    for call in (fresh.NumPdfs, lambda: fresh.TransitionIdsEquivalent(1, 1),
                 fresh.TransitionIdToPdfArray):
        with pytest.raises(TypeError):
            call()


def test_statistics_and_updates():
    tm = model()
    v = matrix.DoubleVector(3)
    tm.InitStats(v)
    assert v.Dim() == tm.NumTransitionIds() + 1
    tm.acc_stats([1, 1, 3], v)
    tm.acc_stats([], v)
    assert (v[1], v[2], v[3]) == (2.0, 0.0, 1.0)
    tm.acc_twofeats([[(1, 0.5), (2, 0.5)], [(1, 1.0)]], matrix.FloatMatrix(),
                    matrix.FloatMatrix(), v)
    assert (v[1], v[2]) == (3.5, 0.5)
    tm.Accumulate(0.25, 4, v)
    assert v[4] == 0.25
    for bad in ([0], [v.Dim()], [1, -5]):
        before = [v[i] for i in range(v.Dim())]
        with pytest.raises(ValueError):
            tm.acc_stats(bad, v)
        assert [v[i] for i in range(v.Dim())] == before
    with pytest.raises(ValueError):
        tm.acc_twofeats([[(v.Dim(), 1.0)]], matrix.FloatMatrix(),
                        matrix.FloatMatrix(), v)
    with pytest.raises(util.KaldiFatalError):
        tm.Accumulate(1.0, v.Dim(), v)
    with pytest.raises(TypeError):
        tm.acc_stats([1.0], v)
    with pytest.raises(TypeError):
        tm.acc_twofeats([[(1, 0.5), 3]], matrix.FloatMatrix(),
                        matrix.FloatMatrix(), v)

    for ali in (a for _, a in archive("mono_ali.txt")):
        tm.acc_stats(ali, v)
    a, b = model(), model()
    r1 = a.mle_update(v)
    cfg = hmm.MleTransitionUpdateConfig()
    assert (cfg.floor, cfg.mincount, cfg.share_for_pdfs) == (
        pytest.approx(0.01), 5.0, False)
    r2 = b.MleUpdate(v, cfg)
    assert isinstance(r1, tuple) and len(r1) == 2 and r1 == r2
    assert str(a) == str(b) != str(model())
    mcfg = hmm.MapTransitionUpdateConfig()
    assert (mcfg.tau, mcfg.share_for_pdfs) == (5.0, False)
    impr, count = model().MapUpdate(v, mcfg)
    assert count == pytest.approx(r1[1])
    with pytest.raises(util.KaldiFatalError):
        model().mle_update(matrix.DoubleVector(4))
    with pytest.raises(TypeError):
        model().MleUpdate(v, None)


def test_init_stats_refuses_resize_under_a_view():
    tm = model()
    v = matrix.DoubleVector(5)
    view = v.numpy() if hasattr(v, "numpy") else None
    if view is None:
        pytest.skip("no numpy view of vectors")
    with pytest.raises(BufferError):
        tm.InitStats(v)


def test_print_and_compatible(tmp_path):
    tm = model()
    names = ["<eps>"] + ["p%d" % i for i in range(1, 87)]
    p = write_with(tmp_path, "print.txt", False,
                   lambda s, b: tm.Print(s, names))
    listing = open(p).read()
    assert listing.startswith("Transition-state 1: phone = p1 hmm-state = 0 ")
    p2 = write_with(tmp_path, "print2.txt", False,
                    lambda s, b: tm.Print(s, names, None))
    assert open(p2).read() == listing
    with pytest.raises(util.KaldiFatalError):
        write_with(tmp_path, "print3.txt", False,
                   lambda s, b: tm.Print(s, names[:5]))
    assert tm.Compatible(model("mono0"))
    assert not tm.Compatible(model("tri1"))
    with pytest.raises(TypeError):
        tm.Compatible(None)


def test_pdfs_and_phones():
    tm = model()
    ok, pdfs = hmm.GetPdfsForPhones(tm, list(range(1, 11)))
    assert ok is True and pdfs
    ok, phones = hmm.GetPhonesForPdfs(tm, pdfs)
    assert ok is True and phones == list(range(1, 11))
    ok, _ = hmm.GetPdfsForPhones(tm, [1])
    assert ok is False
    assert "\nReturn a pair of [is_succeeded, pdfs]\n" in \
        hmm.GetPdfsForPhones.__doc__


def test_read_kaldi_object_overloads_come_first():
    doc = util.ReadKaldiObject.__doc__
    first = doc.index("TransitionModel")
    assert first < doc.index("ContextDependency") < doc.index("Matrix")
    with pytest.raises(util.KaldiFatalError):
        util.ReadKaldiObject(path("hmm", "topo"), hmm.TransitionModel())


def test_read_and_write_release_the_lock(tmp_path):
    tm = model("tri3")
    p = write_with(tmp_path, "m", True, tm.Write)
    done = []
    t = threading.Thread(target=lambda: done.append(
        read_with(p, hmm.TransitionModel().Read)))
    t.start()
    t.join()
    assert done == [None]
