"""AffineXformStats, CompressedAffineXformStats, ComposeTransforms,
compose_transforms and ApplyAffineTransform."""
import gc

import numpy as np
import pytest

from _zemba import matrix, transform, util
from transform_data import dm, fm, fv, path, read_bytes, read_matrix, write_bytes


def random_stats(dim=4, frames=200, seed=0):
    """Statistics of a random diagonal model: K and positive definite G_i
    accumulated from random frames."""
    rng = np.random.default_rng(seed)
    s = transform.AffineXformStats()
    s.Init(dim, dim)
    k = np.zeros((dim, dim + 1))
    g = [np.zeros((dim + 1, dim + 1)) for _ in range(dim)]
    mean = rng.normal(size=dim)
    inv_var = 0.5 + rng.random(dim)
    for _ in range(frames):
        x = np.append(rng.normal(size=dim) * 1.5 + 0.3, 1.0)
        k += np.outer(mean * inv_var, x)
        for i in range(dim):
            g[i] += inv_var[i] * np.outer(x, x)
    s.beta_ = float(frames)
    s.K_ = dm(k)
    return s, k, g


def test_new_statistics_are_empty():
    s = transform.AffineXformStats()
    assert s.beta_ == 0.0 and s.dim_ == 0 and s.Dim() == 0
    assert (s.K_.NumRows(), s.K_.NumCols()) == (0, 0)


def test_init_takes_the_dimension_first():
    s = transform.AffineXformStats()
    s.Init(40, 1)
    assert s.Dim() == 40 and s.dim_ == 40
    assert (s.K_.NumRows(), s.K_.NumCols()) == (40, 41)
    s.Init(num_bclass=5, dim=2)  # the first value is the dimension
    assert s.Dim() == 5


def test_copy_is_independent_of_later_changes():
    s, k, _ = random_stats()
    copy = transform.AffineXformStats(s)
    s.Add(s)
    assert copy.beta_ == 200.0 and s.beta_ == 400.0
    s.SetZero()
    assert s.beta_ == 0.0 and not s.K_.numpy().any()
    assert np.allclose(copy.K_.numpy(), k)


def test_k_is_a_view_that_keeps_its_statistics_alive():
    s = transform.AffineXformStats()
    s.Init(3, 3)
    k = s.K_
    k[1, 2] = 7.5
    assert s.K_[1, 2] == 7.5
    del s
    gc.collect()
    assert k[1, 2] == 7.5 and k.NumCols() == 4


def test_assigning_k_copies_and_resizes():
    s = transform.AffineXformStats()
    value = np.arange(12.0).reshape(3, 4)
    src = dm(value)
    s.K_ = src
    assert np.array_equal(s.K_.numpy(), value)
    src[0, 0] = 100.0
    assert s.K_[0, 0] == 0.0


@pytest.mark.parametrize("call", [
    lambda s: s.Init(5, 5),
    lambda s: setattr(s, "K_", dm(np.zeros((2, 3)))),
])
def test_numpy_views_of_k_block_reallocation(call):
    s = transform.AffineXformStats()
    s.Init(3, 3)
    view = s.K_.numpy()
    with pytest.raises(BufferError):
        call(s)
    assert s.Dim() == 3
    del view
    gc.collect()
    call(s)


def test_numpy_views_of_k_block_read_that_replaces(tmp_path):
    s, _, _ = random_stats()
    data = write_bytes(tmp_path, s.Write)
    view = s.K_.numpy()
    with pytest.raises(BufferError):
        read_bytes(tmp_path, data, lambda st, b: s.Read(st, b, False))
    # Adding to statistics held keeps K_'s storage.
    read_bytes(tmp_path, data, lambda st, b: s.Read(st, b, True))
    assert s.beta_ == 400.0 and view.base is not None
    same_shape = transform.AffineXformStats()
    same_shape.Init(4, 4)
    same_shape.Init(4, 4)  # a resize to the same shape keeps the storage
    v = same_shape.K_.numpy()
    same_shape.Init(4, 4)
    assert v.shape == (4, 5)


@pytest.mark.parametrize("binary", [True, False])
def test_write_read_and_read_with_add(tmp_path, binary):
    s, k, _ = random_stats()
    data = write_bytes(tmp_path, s.Write, binary)
    back = transform.AffineXformStats()
    read_bytes(tmp_path, data, lambda st, b: back.Read(st, b, False))
    assert back.beta_ == s.beta_ and back.dim_ == 4
    assert np.allclose(back.K_.numpy(), k, rtol=1e-6)
    assert write_bytes(tmp_path, back.Write, binary) == data
    read_bytes(tmp_path, data, lambda st, b: back.Read(st, b, True))
    assert back.beta_ == 2 * s.beta_
    assert np.allclose(back.K_.numpy(), 2 * k, rtol=1e-6)


@pytest.mark.parametrize("binary", [True, False])
def test_read_refuses_damaged_streams_and_changes_nothing(tmp_path, binary):
    s, _, _ = random_stats()
    data = write_bytes(tmp_path, s.Write, binary)
    other = transform.AffineXformStats()
    other.Init(2, 2)
    small = write_bytes(tmp_path, other.Write, binary, name="small")
    before = write_bytes(tmp_path, s.Write, binary, name="before")
    header = 2 if binary else 0
    for bad in [data[:len(data) // 2], small,
                data[:header] + data[header:].replace(b"<BETA>", b"<BATE>")]:
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, bad, lambda st, b: s.Read(st, b, True))
        assert write_bytes(tmp_path, s.Write, binary, name="after") == before


def test_add_and_copy_refuse_other_sizes():
    s, _, _ = random_stats()
    other = transform.AffineXformStats()
    other.Init(2, 2)
    for call in (s.Add, s.CopyStats):
        with pytest.raises(util.KaldiFatalError, match="do not match"):
            call(other)
    assert s.beta_ == 200.0


def test_none_is_refused():
    s = transform.AffineXformStats()
    for call in (s.Add, s.CopyStats, transform.AffineXformStats):
        with pytest.raises(TypeError):
            call(None)
    with pytest.raises(TypeError):
        transform.CompressedAffineXformStats().CopyToAffineXformStats(None)


def fmllr_stats(dim=4, seed=1):
    """FmllrDiagGmmAccs filled through the single-frame route, so that every
    G_i is positive definite."""
    from _zemba import gmm
    rng = np.random.default_rng(seed)
    g = gmm.DiagGmm(3, dim)
    g.SetInvVarsAndMeans(fm(0.5 + rng.random((3, dim))),
                         fm(rng.normal(size=(3, dim))))
    g.SetWeights(fv([0.2, 0.3, 0.5]))
    g.ComputeGconsts()
    accs = transform.FmllrDiagGmmAccs(dim)
    for _ in range(300):
        accs.AccumulateForGmm(g, fv(rng.normal(size=dim) * 1.3 + 0.2), 1.0)
    accs.AccumulateForGmm(g, fv(np.full(dim, 1e3)), 0.0)  # commits the last
    return accs


def test_compression_keeps_dimension_and_values():
    stats = fmllr_stats()
    c = transform.CompressedAffineXformStats(stats)
    target = transform.AffineXformStats()
    c.CopyToAffineXformStats(target)
    assert target.Dim() == stats.Dim() == 4
    assert target.beta_ == pytest.approx(stats.beta_, rel=1e-6)
    assert np.allclose(target.K_.numpy(), stats.K_.numpy(), rtol=0.02,
                       atol=0.02 * np.abs(stats.K_.numpy()).max())
    again = transform.CompressedAffineXformStats()
    again.CopyFromAffineXformStats(stats)
    target2 = transform.AffineXformStats()
    again.CopyToAffineXformStats(target2)
    assert np.array_equal(target2.K_.numpy(), target.K_.numpy())


def test_compressed_read_write(tmp_path):
    c = transform.CompressedAffineXformStats(fmllr_stats())
    data = write_bytes(tmp_path, c.Write, True)
    back = transform.CompressedAffineXformStats()
    read_bytes(tmp_path, data, back.Read)
    assert write_bytes(tmp_path, back.Write, True) == data
    text = write_bytes(tmp_path, c.Write, False, name="text")
    assert text.startswith(b"<CompressedAffineXformStats> ")
    read_bytes(tmp_path, text, back.Read)
    for bad in [data[:len(data) // 2], data.replace(b"</Compressed", b"</Kompressed")]:
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, bad, back.Read)


def test_copy_to_statistics_with_viewed_k():
    c = transform.CompressedAffineXformStats(fmllr_stats())
    target = transform.AffineXformStats()
    target.Init(4, 4)
    view = target.K_.numpy()
    c.CopyToAffineXformStats(target)  # same shape: the storage stays
    assert np.array_equal(view, target.K_.numpy())
    other = transform.AffineXformStats()
    other.Init(2, 2)
    v2 = other.K_.numpy()
    with pytest.raises(BufferError):
        c.CopyToAffineXformStats(other)
    assert other.Dim() == 2 and v2.shape == (2, 3)


def augmented(t):
    """t (R x C) with the row [0 ... 0 1] below it."""
    t = np.asarray(t, dtype=np.float64)
    out = np.zeros((t.shape[0] + 1, t.shape[1]))
    out[:-1] = t
    out[-1, -1] = 1.0
    return out


def test_compose_with_lda_matrix_is_numpys_product():
    lda = read_matrix("transform", "final.mat")  # 40 x 117
    rng = np.random.default_rng(3)
    fmllr = fm(np.hstack([np.eye(40) + 0.05 * rng.normal(size=(40, 40)),
                          rng.normal(size=(40, 1))]))
    c = transform.compose_transforms(fmllr, lda, False)
    a = fmllr.numpy().astype(np.float64)
    expected = a @ augmented(np.hstack([lda.numpy(), np.zeros((40, 1))]))
    assert c.NumRows() == 40 and c.NumCols() == 118
    assert np.allclose(c.numpy(), expected, rtol=1e-4, atol=1e-4)
    affine = fm(np.hstack([lda.numpy()[:, :116], lda.numpy()[:, 116:]]))
    c2 = transform.compose_transforms(fmllr, affine, True)
    expected2 = a @ augmented(affine.numpy())
    assert c2.NumCols() == 117
    assert np.allclose(c2.numpy(), expected2, rtol=1e-4, atol=1e-4)
    out = matrix.FloatMatrix(1, 1)
    assert transform.ComposeTransforms(fmllr, affine, True, out) is True
    assert np.array_equal(out.numpy(), c2.numpy())


def test_compose_leaves_arguments_and_reports_failure_with_the_flag():
    a = fm(np.arange(6.0).reshape(2, 3))
    b = fm(np.arange(9.0).reshape(3, 3))
    a0, b0 = a.numpy().copy(), b.numpy().copy()
    c = transform.compose_transforms(a, b, False)
    assert np.array_equal(c.numpy(), a0 @ b0)
    assert np.array_equal(a.numpy(), a0) and np.array_equal(b.numpy(), b0)
    empty = matrix.FloatMatrix()
    assert transform.compose_transforms(a, empty, False).NumRows() == 0
    out = matrix.FloatMatrix(2, 2)
    assert transform.ComposeTransforms(a, empty, False, out) is False
    with pytest.raises(util.KaldiFatalError, match="mismatched dimensions"):
        transform.compose_transforms(a, fm(np.ones((5, 5))), False)
    with pytest.raises(TypeError):
        transform.ComposeTransforms(a, b, False, None)
    view = out.numpy()
    with pytest.raises(BufferError):
        transform.ComposeTransforms(a, b, False, out)
    del view


def test_apply_affine_transform_overwrites_the_vector():
    xform = fm([[2.0, 0.0, 1.0], [1.0, 1.0, -1.0]])
    v = fv([3.0, 4.0])
    assert transform.ApplyAffineTransform(xform, v) is None
    assert list(v.numpy()) == [7.0, 6.0]
    assert "overwrites the contents of 'vec'" in transform.ApplyAffineTransform.__doc__
    with pytest.raises(util.KaldiFatalError):
        transform.ApplyAffineTransform(xform, fv([1.0, 2.0, 3.0]))
    with pytest.raises(TypeError):
        transform.ApplyAffineTransform(xform, None)


def test_g_reads_as_square_copies_and_takes_square_matrices():
    s = fmllr_stats()
    g = s.G_
    assert len(g) == 4
    assert all(isinstance(m, matrix.DoubleMatrix) and (m.NumRows(), m.NumCols()) == (5, 5)
               for m in g)
    first = g[0].numpy()
    assert np.array_equal(first, first.T) and np.all(np.linalg.eigvalsh(first) > 0)
    g[0][1, 1] = 1e9  # a copy: the statistics do not change
    assert s.G_[0][1, 1] != 1e9
    lower = np.tril(np.arange(25.0).reshape(5, 5))
    upper_noise = lower + np.triu(np.full((5, 5), 99.0), 1)
    s.G_ = [dm(upper_noise)] * 4  # the lower triangle is read
    back = s.G_[3].numpy()
    assert np.array_equal(back, lower + np.tril(lower, -1).T)
    with pytest.raises(util.KaldiFatalError, match="square"):
        s.G_ = [dm(np.zeros((5, 4)))]
    assert len(s.G_) == 4
    with pytest.raises(TypeError):
        s.G_ = [None]
    s.G_ = []
    assert s.G_ == []
    assert transform.AffineXformStats().G_ == []


def test_g_and_k_written_and_read(tmp_path):
    s = fmllr_stats()
    data = write_bytes(tmp_path, s.Write, True)
    back = transform.AffineXformStats()
    read_bytes(tmp_path, data, lambda st, b: back.Read(st, b, False))
    assert len(back.G_) == 4
    for a, b in zip(back.G_, s.G_):
        assert np.allclose(a.numpy(), b.numpy(), rtol=1e-6)
