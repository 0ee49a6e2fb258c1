"""Agglomerative clustering against scipy's average linkage, the two-pass
mode on separated groups, repeated calls and the refusals; energy-based
voice-activity detection against numpy's threshold-and-context rule."""
import gc
import pickle

import numpy as np
import pytest
from scipy.cluster.hierarchy import fcluster, linkage
from scipy.spatial.distance import pdist, squareform

from _zemba import ivector, matrix, util
from testkit import fmat


def partition(labels):
    """The partition of a labelling, as a frozenset of frozensets."""
    groups = {}
    for i, label in enumerate(labels):
        groups.setdefault(label, []).append(i)
    return frozenset(frozenset(g) for g in groups.values())


def scipy_partition(points, threshold):
    z = linkage(pdist(points), method="average")
    return partition(fcluster(z, t=threshold, criterion="distance")), z


def safe_threshold(z, k):
    """A threshold halfway between the k-th and (k+1)-th merge heights."""
    heights = np.sort(z[:, 2])
    return float((heights[k] + heights[k + 1]) / 2)


@pytest.mark.parametrize("seed, n, merges", [(0, 40, 20), (1, 120, 100),
                                             (2, 200, 150), (3, 64, 63)])
def test_single_pass_is_average_linkage(seed, n, merges):
    rng = np.random.RandomState(seed)
    points = rng.randn(n, 3)
    costs = fmat(squareform(pdist(points)))
    _, z = scipy_partition(points, 0.0)
    threshold = safe_threshold(z, merges - 1) if merges < n - 1 else 1e9
    want, _ = scipy_partition(points, threshold)
    out = [7] * 3
    same = out
    ivector.AgglomerativeCluster(costs, threshold, 1, n, 1.0, out)
    assert out is same and len(out) == n
    assert partition(out) == want
    assert sorted(set(out)) == list(range(1, len(want) + 1))
    c_out = []
    clusterer = ivector.AgglomerativeClusterer(costs, threshold, 1, n, 1.0,
                                               c_out)
    for method in ("Cluster", "ClusterSinglePass", "Cluster"):
        getattr(clusterer, method)()
        assert c_out == out


def test_two_pass_on_separated_groups_agrees_with_scipy():
    rng = np.random.RandomState(5)
    centres = np.array([[0, 0], [60, 0], [0, 60], [60, 60], [120, 0], [0, 120]])
    points = np.concatenate([c + rng.randn(25, 2) for c in centres])
    order = rng.permutation(len(points))
    points = points[order]
    costs = fmat(squareform(pdist(points)))
    want, _ = scipy_partition(points, 15.0)
    assert len(want) == 6 and all(len(g) == 25 for g in want)
    out = []
    clusterer = ivector.AgglomerativeClusterer(costs, 15.0, 1, 40, 1.0, out)
    del costs
    gc.collect()
    clusterer.ClusterTwoPass()
    first = list(out)
    assert partition(first) == want
    # A second call starts afresh and gives the same labels.
    clusterer.ClusterTwoPass()
    assert out == first
    clusterer.Cluster()
    assert out == first
    via_function = []
    ivector.AgglomerativeCluster(fmat(squareform(pdist(points))), 15.0, 1, 40,
                                 1.0, via_function)
    assert via_function == first
    single = []
    ivector.AgglomerativeCluster(fmat(squareform(pdist(points))), 15.0, 1,
                                 1000, 1.0, single)
    assert partition(single) == want


def test_min_clusters_and_max_cluster_fraction():
    rng = np.random.RandomState(6)
    points = rng.randn(30, 2)
    costs = fmat(squareform(pdist(points)))
    out = []
    ivector.AgglomerativeCluster(costs, 1e9, 4, 30, 1.0, out)
    assert len(set(out)) == 4
    ivector.AgglomerativeCluster(costs, 1e9, 2, 30, 0.5, out)
    assert np.bincount(out)[1:].max() <= 15
    ivector.AgglomerativeClusterer(costs, 1e9, 1, 30, 0.2, out).Cluster()
    assert np.bincount(out)[1:].max() <= 6
    ivector.AgglomerativeCluster(costs, -1.0, 1, 30, 1.0, out)
    assert sorted(out) == list(range(1, 31))


def test_clustering_refusals():
    costs = fmat(np.zeros((3, 3)))
    cases = [
        (lambda: ivector.AgglomerativeCluster(fmat(np.zeros((3, 4))), 1.0, 1,
                                              10, 1.0, []), "square"),
        (lambda: ivector.AgglomerativeCluster(costs, 1.0, 0, 10, 1.0, []),
         "Assertion failed"),
        (lambda: ivector.AgglomerativeCluster(costs, 1.0, -1, 10, 1.0, []),
         "Assertion failed"),
        (lambda: ivector.AgglomerativeCluster(matrix.FloatMatrix(), 1.0, 1,
                                              10, 1.0, []), "no points"),
        (lambda: ivector.AgglomerativeClusterer(costs, 1.0, 1, 0, 1.0,
                                                []).ClusterTwoPass(),
         "first_pass_max_points"),
    ]
    for call, text in cases:
        with pytest.raises(util.KaldiFatalError, match=text):
            call()
    out = [5, 6]
    clusterer = ivector.AgglomerativeClusterer(costs, 1.0, 1, 10, 1.0, out)
    costs.Resize(4, 4)
    with pytest.raises(util.KaldiFatalError, match="3 x 3"):
        clusterer.Cluster()
    assert out == [5, 6]
    with pytest.raises(TypeError):
        ivector.AgglomerativeCluster(costs, 1.0, 1, 10, 1.0, (1, 2))
    with pytest.raises(TypeError):
        ivector.AgglomerativeCluster(None, 1.0, 1, 10, 1.0, [])
    ivector.AhcCluster(1, -1, -1, [0, 3])


def test_vad_options_defaults_and_pickling():
    o = ivector.VadEnergyOptions()
    assert (o.vad_energy_threshold, o.vad_energy_mean_scale,
            o.vad_frames_context) == (5.0, 0.5, 0)
    assert o.vad_proportion_threshold == 0.6000000238418579
    o.vad_frames_context = 3
    o.vad_energy_threshold = 0.1
    again = pickle.loads(pickle.dumps(o))
    assert again.__getstate__() == o.__getstate__()
    assert again.vad_energy_threshold == np.float32(0.1)
    with pytest.raises(RuntimeError, match="^Invalid state!$"):
        ivector.VadEnergyOptions.__new__(ivector.VadEnergyOptions).__setstate__(
            (1.0, 2.0, 3))


def numpy_vad(energy, threshold, mean_scale, context, proportion):
    # In single precision throughout, as the toolkit decides.
    f = np.float32
    e = energy.astype(f)
    cut = f(threshold)
    if mean_scale != 0:
        cut = f(cut + f(f(mean_scale) * e.sum(dtype=f)) / f(len(e)))
    above = e > cut
    out = np.zeros(len(e), f)
    for t in range(len(e)):
        lo, hi = max(0, t - context), min(len(e), t + context + 1)
        out[t] = above[lo:hi].sum() >= f(hi - lo) * f(proportion)
    return out


@pytest.mark.parametrize("context, proportion, mean_scale", [
    (0, 0.6, 0.5), (2, 0.6, 0.5), (2, 0.3, 0.0), (5, 0.9, 1.0),
    (10**9, 0.5, 0.5), (2**31 - 1, 0.4, 0.5)])
def test_vad_is_the_threshold_and_context_rule(context, proportion, mean_scale):
    rng = np.random.RandomState(context % 97)
    energy = rng.randn(50) * 3 + 10
    energy[:3] = 30  # Edge frames above, the last ones below.
    energy[-3:] = -10
    feats = np.column_stack([energy, rng.randn(50)])
    o = ivector.VadEnergyOptions()
    o.vad_frames_context = context
    o.vad_proportion_threshold = proportion
    o.vad_energy_mean_scale = mean_scale
    got = ivector.ComputeVadEnergy(o, fmat(feats)).numpy()
    want = numpy_vad(energy, o.vad_energy_threshold, mean_scale,
                     min(context, 100), o.vad_proportion_threshold)
    assert np.array_equal(got, want)
    sub = matrix.FloatSubMatrix(fmat(feats), 10, 20, 0, 2)
    assert np.array_equal(ivector.ComputeVadEnergy(o, sub).numpy(),
                          numpy_vad(energy[10:30], o.vad_energy_threshold,
                                    mean_scale, min(context, 100),
                                    o.vad_proportion_threshold))


def test_vad_edge_cases_and_refusals():
    o = ivector.VadEnergyOptions()
    assert ivector.ComputeVadEnergy(o, matrix.FloatMatrix()).Dim() == 0
    feats = fmat(np.ones((4, 2)))
    for field, value in [("vad_energy_mean_scale", -0.5),
                         ("vad_frames_context", -1),
                         ("vad_proportion_threshold", 0.0),
                         ("vad_proportion_threshold", 1.0)]:
        bad = ivector.VadEnergyOptions()
        setattr(bad, field, value)
        with pytest.raises(util.KaldiFatalError, match="Assertion failed"):
            ivector.ComputeVadEnergy(bad, feats)
    with pytest.raises(TypeError):
        ivector.ComputeVadEnergy(o, None)
