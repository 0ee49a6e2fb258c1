"""RegressionTree: building over the recipe's model, reading and writing,
gathering statistics by regression class, and refused input."""
import numpy as np
import pytest

from _zemba import gmm, transform, util
from transform_data import fv, model, read_bytes, write_bytes


@pytest.fixture(scope="module")
def am():
    return model("tri3_final.mdl")[1]


def built(am, clusters=8, sil=()):
    tree = transform.RegressionTree()
    tree.BuildTree(fv(np.full(am.NumPdfs(), 5.0)), list(sil), am,
                   randmax_clusters_prune=clusters)
    return tree


def stats_list(n, dim=2):
    out = []
    for b in range(n):
        s = transform.AffineXformStats()
        s.Init(dim, dim)
        s.beta_ = 10.0 * (b + 1)
        out.append(s)
    return out


@pytest.mark.parametrize("sil", [(), (0, 1, 2)])
def test_build_covers_every_gaussian_once(am, sil):
    tree = built(am, 8, sil)
    assert 1 < tree.NumBaseclasses() <= 8
    seen = {}
    for b in range(tree.NumBaseclasses()):
        for pair in tree.GetBaseclass(b):
            assert pair not in seen
            seen[pair] = b
            assert tree.Gauss2BaseclassId(*pair) == b
    assert len(seen) == am.NumGauss()
    if sil:
        assert {p for p, _ in tree.GetBaseclass(0)} == set(sil)
    a, b = tree.GetBaseclass(0), tree.GetBaseclass(0)
    assert a == b and a is not b
    a.append((9, 9))
    assert tree.GetBaseclass(0) == b


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_same_bytes(tmp_path, am, binary):
    tree = built(am)
    data = write_bytes(tmp_path, tree.Write, binary)
    back = transform.RegressionTree()
    read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, am))
    assert back.NumBaseclasses() == tree.NumBaseclasses()
    for b in range(tree.NumBaseclasses()):
        assert back.GetBaseclass(b) == tree.GetBaseclass(b)
    assert write_bytes(tmp_path, back.Write, binary, "again") == data


def test_gather_stats(am):
    tree = built(am, 6)
    n = tree.NumBaseclasses()
    stats = stats_list(n)
    total = sum(s.beta_ for s in stats)
    ok, regclasses, out = tree.GatherStats(stats_in=stats, min_count=0.0)
    assert ok and len(out) == n and len(regclasses) == n
    assert sorted(regclasses) == list(range(n))
    for b in range(n):
        assert out[regclasses[b]].beta_ == stats[b].beta_
    ok, regclasses, out = tree.GatherStats(stats, total)
    assert ok and regclasses == [0] * n and len(out) == 1
    assert out[0].beta_ == pytest.approx(total)
    assert isinstance(out[0], transform.AffineXformStats)
    ok, regclasses, out = tree.GatherStats(stats, total + 1)
    assert (ok, regclasses, out) == (False, [0] * n, [])
    with pytest.raises(TypeError):
        tree.GatherStats(stats[:-1] + [None], 0.0)
    with pytest.raises(TypeError):
        tree.GatherStats(stats[:-1] + [1], 0.0)
    with pytest.raises(util.KaldiFatalError):
        tree.GatherStats(stats[:-1], 0.0)
    with pytest.raises(util.KaldiFatalError):
        tree.GatherStats(stats[:-1] + stats_list(1, 3), 0.0)


def test_empty_and_bad_input(tmp_path, am):
    empty = transform.RegressionTree()
    assert empty.NumBaseclasses() == 0
    with pytest.raises(IndexError):
        empty.GetBaseclass(0)
    with pytest.raises(IndexError):
        empty.Gauss2BaseclassId(0, 0)
    with pytest.raises(util.KaldiFatalError):
        empty.GatherStats([], 0.0)
    tree = built(am, 4)
    for b in (-1, tree.NumBaseclasses()):
        with pytest.raises(IndexError):
            tree.GetBaseclass(b)
    with pytest.raises(IndexError):
        tree.Gauss2BaseclassId(am.NumPdfs(), 0)
    with pytest.raises(TypeError):
        tree.Gauss2BaseclassId(-1, 0)
    occs = fv(np.ones(am.NumPdfs()))
    for args in [(fv(np.ones(3)), [], am, 4), (occs, [2, 1], am, 4),
                 (occs, [am.NumPdfs()], am, 4), (occs, [0], am, 1)]:
        with pytest.raises(util.KaldiFatalError):
            empty.BuildTree(*args)
    with pytest.raises(TypeError):
        empty.BuildTree(occs, [], None, 4)
    # A model of another shape.
    other = gmm.AmDiagGmm()
    other.CopyFromAmDiagGmm(am)
    other.AddPdf(am.GetPdf(0))
    data = write_bytes(tmp_path, tree.Write, False)
    back = transform.RegressionTree()
    with pytest.raises(util.KaldiFatalError, match="Gaussian"):
        read_bytes(tmp_path, data, lambda s, b: back.Read(s, b, other))
    with pytest.raises(util.KaldiFatalError):
        read_bytes(tmp_path, data[:len(data) // 2],
                   lambda s, b: tree.Read(s, b, am))
    assert write_bytes(tmp_path, tree.Write, False, "again") == data
