"""The clustering functions and their option records."""
import pytest

from _zemba import tree, util

from hmm_data import read_with, write_with
from tree_build_data import golden_stats, srand


@pytest.fixture(scope="module")
def points():
    """Per-phone sums of the golden statistics: Gaussian points."""
    stats = golden_stats()
    split = tree.SplitStatsByKey(stats, 1)
    return [s for s in tree.SumStatsVec(split) if s is not None]


def test_sums(points):
    assert tree.SumClusterable([]) is None
    assert tree.SumClusterable([None, None]) is None
    total = tree.SumClusterable(points + [None])
    assert isinstance(total, tree.GaussClusterable)
    assert total not in points
    before = points[0].Normalizer()
    total.Add(points[1])
    assert points[0].Normalizer() == before
    assert tree.SumClusterableNormalizer(points + [None]) == pytest.approx(
        sum(p.Normalizer() for p in points), rel=1e-6)
    assert tree.SumClusterableObjf([points[0], None]) == pytest.approx(
        points[0].Objf())


def test_ensure_not_null_and_add_to_clusters(points):
    a = points[0]
    out = tree.EnsureClusterableVectorNotNull([a, None])
    assert out[0] is a and type(out[1]) is tree.GaussClusterable
    assert out[1].Normalizer() == 0
    with pytest.raises(util.KaldiFatalError):
        tree.EnsureClusterableVectorNotNull([None])
    s1, s2, s3 = points[:3]
    got = tree.AddToClusters([s1, s2, s3], [0, 2, 0], [])
    assert len(got) == 3 and got[1] is None
    assert got[0].Normalizer() == s1.Normalizer() + s3.Normalizer()
    assert got[2].Normalizer() == s2.Normalizer()
    c = s1.Copy()
    got2 = tree.AddToClusters([s1, s2, s3], [0, 2, 0], [c])
    assert got2[0] is c
    assert c.Normalizer() == 2 * s1.Normalizer() + s3.Normalizer()
    total = tree.SumClusterable([s1, s2, s3])
    got3 = tree.AddToClustersOptimized([s1, s2, s3], [0, 2, 0], total, [])
    assert got3[0].Objf() == pytest.approx(got[0].Objf(), rel=1e-4)
    for bad in ([0, 2], [0, -1, 0]):
        with pytest.raises(util.KaldiFatalError):
            tree.AddToClusters([s1, s2, s3], bad, [])
    with pytest.raises(TypeError):
        tree.AddToClusters("abc", [0, 0, 0], [])
    with pytest.raises(TypeError):
        tree.AddToClustersOptimized([s1], [0], None, [])


def test_bottom_up(points):
    change, clusters, assignments = tree.ClusterBottomUp(points, 1e10, 3)
    assert change <= 0 and len(clusters) == 3
    assert len(assignments) == len(points)
    assert set(assignments) == {0, 1, 2}
    assert not any(c is p for c in clusters for p in points)
    change, clusters, assignments = tree.ClusterBottomUpCompartmentalized(
        [points[:4], points[4:]], 1e10, 3)
    assert [len(c) for c in clusters] in ([1, 2], [2, 1])
    assert [len(a) for a in assignments] == [4, len(points) - 4]
    with pytest.raises(util.KaldiFatalError):
        tree.ClusterBottomUpCompartmentalized([points[:2], points[2:]], 1.0, 1)
    with pytest.raises(util.KaldiFatalError):
        tree.ClusterBottomUp([points[0], None], 1.0, 0)


def test_refine_and_kmeans(points):
    srand(7)
    impr, clusters, assignments = tree.ClusterKMeans(
        points, 3, tree.ClusterKMeansOptions())
    assert len(clusters) == 3 and len(assignments) == len(points)
    assert impr >= 0
    impr2, same, new_assignments = tree.RefineClusters(
        points, clusters, assignments, tree.RefineClustersOptions())
    assert all(a is b for a, b in zip(same, clusters))
    assert len(new_assignments) == len(points)
    with pytest.raises(util.KaldiFatalError):
        tree.ClusterKMeans(points, len(points) + 1, tree.ClusterKMeansOptions())
    with pytest.raises(util.KaldiFatalError):
        tree.RefineClusters(points, clusters, [0] * (len(points) - 1),
                            tree.RefineClustersOptions())
    with pytest.raises(util.KaldiFatalError):
        tree.RefineClusters(points, clusters, [5] * len(points),
                            tree.RefineClustersOptions())
    with pytest.raises(util.KaldiFatalError):
        tree.RefineClusters(points, clusters, assignments,
                            tree.RefineClustersOptions(3, 1))


def test_tree_cluster_and_top_down(points):
    srand(8)
    impr, clusters, assignments, parents, num_leaves = tree.TreeCluster(
        points, 4, tree.TreeClusterOptions())
    assert num_leaves <= 4 and len(assignments) == len(points)
    assert len(parents) == len(clusters)
    assert parents[-1] == len(clusters) - 1
    assert all(parents[i] > i for i in range(len(parents) - 1))
    impr, leaves, assignments = tree.ClusterTopDown(points, 4,
                                                    tree.TreeClusterOptions())
    assert len(leaves) <= 4 and max(assignments) == len(leaves) - 1


def test_options():
    assert (tree.RefineClustersOptions().num_iters,
            tree.RefineClustersOptions().top_n) == (100, 5)
    r = tree.RefineClustersOptions(3, 7)
    assert (r.num_iters, r.top_n) == (3, 7)
    assert tree.ClusterKMeansOptions().verbose is True
    t = tree.TreeClusterOptions()
    assert t.kmeans_cfg.verbose is False
    assert (t.thresh, t.branch_factor) == (0.0, 2)
    k = tree.ClusterKMeansOptions()
    view = k.refine_cfg
    view.top_n = 9
    assert k.refine_cfg.top_n == 9
    del k
    assert view.top_n == 9


@pytest.mark.parametrize("binary", [False, True])
def test_refine_options_io(tmp_path, binary):
    p = write_with(tmp_path, "opts", binary,
                   lambda s, b: tree.RefineClustersOptions(3, 7).Write(s, b))
    r = tree.RefineClustersOptions()
    read_with(p, lambda s, b: r.Read(s, b))
    assert (r.num_iters, r.top_n) == (3, 7)
