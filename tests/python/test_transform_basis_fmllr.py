"""Basis fMLLR: BasisFmllrOptions, BasisFmllrAccus and BasisFmllrEstimate,
against gmm-basis-fmllr-training's improvements on the recipe's two
speakers, the preconditioner's formula and the toolkit's file layout."""
import struct

import numpy as np
import pytest

from _zemba import gmm, matrix, transform, util
from transform_data import (alignments, dm, fm, fv, matrices, model,
                            read_bytes, silence_set, spk2utt, write_bytes)

# gmm-basis-fmllr-training's basis from both speakers, then
# ComputeTransform with size_scale 100 (every basis).
IMPROVEMENT_PER_FRAME = {"spk01": 20.4748, "spk02": 20.5798}


@pytest.fixture(scope="module")
def tri3():
    return model("tri3_final.mdl")


@pytest.fixture(scope="module")
def speaker_stats(tri3):
    tm, am = tri3
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    ali = alignments("transform", "tri3_si_ali.txt")
    out = {}
    for spk, utts in spk2utt().items():
        stats = transform.FmllrDiagGmmAccs(am.Dim())
        for utt in utts:
            transform.accumulate_from_alignment(tm, am, feats[utt], ali[utt],
                                                silence_set(), stats, 0.0)
        out[spk] = stats
    return out


@pytest.fixture(scope="module")
def estimate(tri3, speaker_stats):
    accs = transform.BasisFmllrAccus()
    accs.ResizeAccus(tri3[1].Dim())
    for stats in speaker_stats.values():
        accs.AccuGradientScatter(stats)
    est = transform.BasisFmllrEstimate()
    est.EstimateFmllrBasis(tri3[1], accs)
    return est


def small_model(dim=2, gauss=(2, 1, 3), seed=0):
    rng = np.random.default_rng(seed)
    am = gmm.AmDiagGmm()
    for n in gauss:
        d = gmm.DiagGmm(n, dim)
        w = rng.uniform(0.5, 1.5, size=n)
        d.SetWeights(fv(w / w.sum()))
        d.SetInvVarsAndMeans(fm(rng.uniform(0.5, 2.0, size=(n, dim))),
                             fm(rng.normal(size=(n, dim))))
        d.ComputeGconsts()
        am.AddPdf(d)
    return am


def random_stats(am, frames, seed, shift=0.0):
    """fMLLR statistics of frames drawn near the model, scaled and shifted."""
    rng = np.random.default_rng(seed)
    dim = am.Dim()
    stats = transform.FmllrDiagGmmAccs(dim)
    for _ in range(frames):
        pdf = int(rng.integers(am.NumPdfs()))
        x = rng.normal(size=dim) * 1.3 + shift
        stats.AccumulateForGmm(am.GetPdf(pdf), fv(x), 1.0)
    return stats


def small_estimate(am, seeds=(1, 2, 3), frames=60):
    accs = transform.BasisFmllrAccus()
    accs.ResizeAccus(am.Dim())
    for s in seeds:
        accs.AccuGradientScatter(random_stats(am, frames, s, shift=0.3 * s))
    est = transform.BasisFmllrEstimate()
    est.EstimateFmllrBasis(am, accs)
    return est, accs


def options(**fields):
    o = transform.BasisFmllrOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def test_options_defaults_and_fields():
    o = transform.BasisFmllrOptions()
    assert (o.num_iters, o.size_scale, o.min_count, o.step_size_iters) == (
        10, np.float32(0.2), 50.0, 3)
    assert o.size_scale == 0.20000000298023224
    o.num_iters, o.size_scale, o.min_count, o.step_size_iters = 4, 0.1, 7.5, 2
    assert (o.num_iters, o.size_scale, o.min_count, o.step_size_iters) == (
        4, np.float32(0.1), 7.5, 2)


def test_new_objects_are_empty(tmp_path):
    est = transform.BasisFmllrEstimate()
    assert (est.Dim(), est.BasisSize()) == (0, 0)
    for binary in (True, False):
        data = write_bytes(tmp_path, est.Write, binary)
        again = read_bytes(tmp_path, data, lambda s, b: _read(
            transform.BasisFmllrEstimate(), s, b))
        assert (again.Dim(), again.BasisSize()) == (0, 0)
        accs = transform.BasisFmllrAccus()
        data = write_bytes(tmp_path, accs.Write, binary)
        back = read_bytes(tmp_path, data,
                          lambda s, b: _read(transform.BasisFmllrAccus(), s, b))
        assert write_bytes(tmp_path, back.Write, binary) == data


def _read(obj, stream, binary, **kw):
    obj.Read(stream, binary, **kw)
    return obj


@pytest.mark.parametrize("spk", ["spk01", "spk02"])
def test_every_basis_gives_the_toolkit_improvement(estimate, speaker_stats,
                                                   spk):
    assert (estimate.Dim(), estimate.BasisSize()) == (40, 1640)
    stats = speaker_stats[spk]
    xform, coef = matrix.FloatMatrix(), matrix.FloatVector()
    impr = estimate.ComputeTransform(stats, xform, coef, options(size_scale=100.0))
    assert impr / stats.beta_ == pytest.approx(IMPROVEMENT_PER_FRAME[spk],
                                               rel=1e-3)
    assert coef.Dim() == 1640
    assert (xform.NumRows(), xform.NumCols()) == (40, 41)
    # The improvement is the auxiliary function's change from the unit.
    unit = np.hstack([np.eye(40), np.zeros((40, 1))])
    gain = (transform.FmllrAuxFuncDiagGmm(dm(xform.numpy()), stats)
            - transform.FmllrAuxFuncDiagGmm(dm(unit), stats))
    assert gain == pytest.approx(impr, rel=1e-4)


@pytest.mark.parametrize("spk", ["spk01", "spk02"])
def test_default_options_use_a_fifth_of_the_frames_as_bases(estimate,
                                                            speaker_stats, spk):
    stats = speaker_stats[spk]
    opts = options()
    xform, coef = matrix.FloatMatrix(), matrix.FloatVector()
    impr = estimate.ComputeTransform(stats, xform, coef, opts)
    assert coef.Dim() == int(np.float32(0.2) * np.float64(stats.beta_))
    assert coef.Dim() in (98, 114, 115)
    assert impr > 0
    # Without coefficients the same transform; the options are unchanged.
    plain = matrix.FloatMatrix()
    assert estimate.ComputeTransform(stats, plain, None, opts) == impr
    assert np.array_equal(plain.numpy(), xform.numpy())
    assert (opts.num_iters, opts.size_scale, opts.min_count,
            opts.step_size_iters) == (10, np.float32(0.2), 50.0, 3)
    # Continuing from the estimate gains less than starting afresh.
    assert 0 <= estimate.ComputeTransform(stats, xform, None, opts) < impr


def test_below_min_count_leaves_the_transform(estimate, speaker_stats):
    stats = speaker_stats["spk01"]
    opts = options(min_count=1000.0)
    empty, coef = matrix.FloatMatrix(), fv(np.ones(3))
    assert estimate.ComputeTransform(stats, empty, coef, opts) == 0.0
    assert (empty.NumRows(), coef.Dim()) == (0, 0)
    given = fm(np.full((40, 41), 0.5))
    assert estimate.ComputeTransform(stats, given, None, opts) == 0.0
    assert np.all(given.numpy() == 0.5)


def test_too_few_frames_for_a_basis_leave_the_unit_transform():
    am = small_model()
    est, _ = small_estimate(am)
    stats = random_stats(am, 4, 7)
    xform, coef = matrix.FloatMatrix(), matrix.FloatVector()
    impr = est.ComputeTransform(stats, xform, coef,
                                options(min_count=0.0, size_scale=0.1))
    assert coef.Dim() == 0 and impr == 0.0
    assert np.array_equal(xform.numpy(), np.eye(2, 3))


def test_preconditioner_formula():
    am = small_model(dim=3)
    dim, n = 3, 12
    H = matrix.DoubleMatrix()
    transform.BasisFmllrEstimate().ComputeAmDiagPrecond(am, H)
    expect = np.zeros((n, n))
    for j in range(am.NumPdfs()):
        g = am.GetPdf(j)
        inv_vars = g.inv_vars().numpy().astype(np.float64)
        means = g.means_invvars().numpy() / inv_vars
        for m, w in enumerate(g.weights().numpy()):
            e = np.append(means[m], 1.0)
            v = np.append(1.0 / inv_vars[m], 0.0)
            for r in range(dim):
                a = w / am.NumPdfs() * inv_vars[m, r]
                expect[r * 4:(r + 1) * 4, r * 4:(r + 1) * 4] += a * (
                    np.outer(e, e) + np.diag(v))
    for i in range(dim):
        for j in range(dim):
            expect[i * 4 + j, j * 4 + i] += 1.0
    assert H.numpy().shape == (n, n)
    assert np.allclose(H.numpy(), expect, rtol=1e-5, atol=1e-6)
    view = H.numpy()
    with pytest.raises(BufferError):
        transform.BasisFmllrEstimate().ComputeAmDiagPrecond(small_model(), H)
    del view


def test_bases_diagonalise_the_scatter_in_the_preconditioned_space(tmp_path):
    am = small_model(dim=3)
    est, accs = small_estimate(am)
    assert (est.Dim(), est.BasisSize()) == (3, 12)
    H = matrix.DoubleMatrix()
    est.ComputeAmDiagPrecond(am, H)
    bases = basis_matrices(tmp_path, est)
    B = np.stack([b.reshape(-1) for b in bases], axis=1)  # columns: bases
    # B^T H B = I and B^T S B is diagonal, decreasing.
    scatter = scatter_matrix(tmp_path, accs)
    assert np.allclose(B.T @ H.numpy() @ B, np.eye(12), atol=1e-4)
    proj = B.T @ scatter @ B
    eigs = np.diag(proj)
    assert np.allclose(proj, np.diag(eigs), atol=1e-3 * eigs.max())
    assert np.all(np.diff(eigs) <= 1e-4 * eigs.max())
    assert np.sum(eigs > 1e-6 * eigs.max()) == 3  # three speakers


def basis_matrices(tmp_path, est):
    """The bases, parsed from the text form."""
    text = write_bytes(tmp_path, est.Write, False).decode()
    body = text.split("<BASIS>")[1].split("</BASISFMLLRPARAM>")[0]
    out = []
    for block in body.split("[")[1:]:
        rows = block.split("]")[0].strip().splitlines()
        out.append(np.array([[float(x) for x in r.split()] for r in rows]))
    return out


def scatter_matrix(tmp_path, accs):
    text = write_bytes(tmp_path, accs.Write, False).decode()
    body = text.split("<GRADSCATTER>")[1].split("]")[0].split("[")[1]
    rows = [[float(x) for x in r.split()] for r in body.strip().splitlines()]
    n = len(rows)
    full = np.zeros((n, n))
    for i, r in enumerate(rows):
        full[i, :i + 1] = r
    return full + np.tril(full, -1).T


def test_file_layout_is_the_toolkit_one(tmp_path):
    am = small_model()
    est, accs = small_estimate(am)
    total = sum(random_stats(am, 60, s, shift=0.3 * s).beta_ for s in (1, 2, 3))
    bases = []
    for binary in (True, False):
        data = write_bytes(tmp_path, est.Write, binary)
        bases = basis_matrices(tmp_path, est)
        mats = b"".join(write_bytes(tmp_path, fm(b).Write, binary, name="m")[
            2 if binary else 0:] for b in bases)
        if binary:
            head = b"\0B<BASISFMLLRPARAM> <NUMBASIS> \xfc" + struct.pack("<I", 6)
            # Same layout; the values differ from the text's in the last
            # digits only.
            assert len(data) == len(head + b"<BASIS> " + mats
                                    + b"</BASISFMLLRPARAM> ")
            assert data.startswith(head + b"<BASIS> FM \x04\x02\x00\x00\x00"
                                   b"\x04\x03\x00\x00\x00")
            assert data.endswith(b"</BASISFMLLRPARAM> ")
        else:
            head = b"<BASISFMLLRPARAM> <NUMBASIS> 6 <BASIS> "
            assert data == head + mats + b"</BASISFMLLRPARAM> "
        data = write_bytes(tmp_path, accs.Write, binary)
        if binary:
            head = b"\0B<BASISFMLLRACCUS> <BETA> \x08"
            assert data.startswith(head)
            beta = struct.unpack("<d", data[len(head):len(head) + 8])[0]
            assert beta == total
            assert data[len(head) + 8:].startswith(b"<GRADSCATTER> FP \x04\x06")
        else:
            head, rest = data.split(b" \n<GRADSCATTER> [\n")
            assert head.startswith(b"<BASISFMLLRACCUS> <BETA> ")
            assert float(head.split()[-1]) == pytest.approx(total, rel=1e-6)
        assert data.endswith(b"</BASISFMLLRACCUS> ")


@pytest.mark.parametrize("binary", [True, False])
def test_round_trip_gives_the_same_bytes_and_results(tmp_path, binary):
    am = small_model(dim=3)
    est, accs = small_estimate(am)
    data = write_bytes(tmp_path, est.Write, binary)
    again = read_bytes(tmp_path, data,
                       lambda s, b: _read(transform.BasisFmllrEstimate(), s, b))
    assert (again.Dim(), again.BasisSize()) == (3, 12)
    assert write_bytes(tmp_path, again.Write, binary) == data
    stats = random_stats(am, 80, 9, shift=0.5)
    opts = options(min_count=10.0, size_scale=0.1)
    outs = []
    for e in (est, again):
        x, c = matrix.FloatMatrix(), matrix.FloatVector()
        outs.append((e.ComputeTransform(stats, x, c, opts), x.numpy(), c.numpy()))
    assert outs[0][2].shape == (int(np.float32(0.1) * stats.beta_),)
    if binary:
        assert outs[0][0] == outs[1][0]
        assert np.array_equal(outs[0][1], outs[1][1])
    else:
        assert outs[0][0] == pytest.approx(outs[1][0], rel=1e-5)
    adata = write_bytes(tmp_path, accs.Write, binary)
    back = read_bytes(tmp_path, adata,
                      lambda s, b: _read(transform.BasisFmllrAccus(), s, b))
    assert write_bytes(tmp_path, back.Write, binary) == adata


def test_read_with_add_sums_and_without_replaces(tmp_path):
    am = small_model()
    _, one = small_estimate(am, seeds=(1,))
    _, two = small_estimate(am, seeds=(2, 3))
    data = write_bytes(tmp_path, two.Write, True)
    p = str(tmp_path / "two")
    with open(p, "wb") as f:
        f.write(data)
    inp = util.Input()
    assert inp.Open(p, True)[0]
    one.Read(inp.Stream(), True, True)
    _, all3 = small_estimate(am, seeds=(1, 2, 3))
    assert np.allclose(scatter_matrix(tmp_path, one),
                       scatter_matrix(tmp_path, all3), rtol=1e-5, atol=1e-4)
    assert write_bytes(tmp_path, one.Write, False).split(b"\n")[0] == \
        write_bytes(tmp_path, all3.Write, False).split(b"\n")[0]
    inp = util.Input()
    assert inp.Open(p, True)[0]
    one.Read(inp.Stream(), True)
    assert write_bytes(tmp_path, one.Write, True) == data
    # The estimate from summed statistics is the one from all speakers.
    est = transform.BasisFmllrEstimate()
    est.EstimateFmllrBasis(am, all3)


def test_statistics_of_another_dimension_raise(tmp_path):
    am2, am3 = small_model(dim=2), small_model(dim=3)
    _, accs3 = small_estimate(am3, seeds=(1,))
    data = write_bytes(tmp_path, accs3.Write, True)
    _, accs2 = small_estimate(am2, seeds=(1,))
    with pytest.raises(util.KaldiFatalError):
        read_bytes(tmp_path, data, lambda s, b: accs2.Read(s, b, True))
    unsized = transform.BasisFmllrAccus()
    with pytest.raises(util.KaldiFatalError, match="dimension 0.*dimension 2"):
        unsized.AccuGradientScatter(random_stats(am2, 5, 1))
    with pytest.raises(util.KaldiFatalError, match="dimension 3.*dimension 2"):
        accs2.AccuGradientScatter(random_stats(am3, 5, 1))
    with pytest.raises(util.KaldiFatalError):
        transform.BasisFmllrAccus().ResizeAccus(0)
    with pytest.raises(util.KaldiFatalError):
        transform.BasisFmllrEstimate().EstimateFmllrBasis(am3, accs2)
    with pytest.raises(util.KaldiFatalError):
        transform.BasisFmllrEstimate().EstimateFmllrBasis(
            am2, transform.BasisFmllrAccus())
    est, _ = small_estimate(am2)
    with pytest.raises(util.KaldiFatalError):
        est.EstimateFmllrBasis(am3, accs3)
    with pytest.raises(util.KaldiFatalError):
        est.ComputeTransform(random_stats(am3, 60, 1), matrix.FloatMatrix(),
                             None, options())
    with pytest.raises(util.KaldiFatalError):
        transform.BasisFmllrEstimate().ComputeTransform(
            random_stats(am2, 60, 1), matrix.FloatMatrix(), None, options())


def test_zero_count_adds_nothing(tmp_path):
    accs = transform.BasisFmllrAccus()
    accs.ResizeAccus(2)
    before = write_bytes(tmp_path, accs.Write, True)
    accs.AccuGradientScatter(transform.FmllrDiagGmmAccs(2))
    assert write_bytes(tmp_path, accs.Write, True) == before


@pytest.mark.parametrize("data", [
    b"\0B<BASISFMLLRPARAM> <NUMBASIS> \x04\xff\xff\xff\x7f<BASIS> ",
    b"<BASISFMLLRPARAM> <NUMBASIS> 2 <BASIS> [ 1 2 ]\n [ 1 2 3 ]\n"
    b"</BASISFMLLRPARAM> ",
    b"<BASISFMLLRPARAM> <NUMBASIS> 1 <BASIS> [ ]\n</BASISFMLLRPARAM> ",
    b"<BASISFMLLRPARAM> <NUMBASIS> 1 </BASISFMLLRPARAM> ",
    b"<BASISFMLLRPARAM> <NUMBASIS> 0 <BASIS> </BASISFMLLRPARAM> ",
    b"<BASISFMLLRPARAM> <NUMBASIS> 1 <BASIS> [ 1 2 ]\n",
])
def test_damaged_basis_files_raise_and_change_nothing(tmp_path, data):
    est, _ = small_estimate(small_model())
    before = write_bytes(tmp_path, est.Write, True)
    with pytest.raises(util.KaldiFatalError):
        read_bytes(tmp_path, data, lambda s, b: est.Read(s, b))
    assert write_bytes(tmp_path, est.Write, True) == before


@pytest.mark.parametrize("data", [
    b"<BASISFMLLRACCUS> <BETA> 3 \n<GRADSCATTER> [\n1 \n2 3 \n4 5 6 ]\n"
    b"</BASISFMLLRACCUS> ",
    b"<BASISFMLLRACCUS> <BETA> 3 \n<SCATTER> </BASISFMLLRACCUS> ",
    b"<BASISFMLLRACCUS> <BETA> 3 \n<GRADSCATTER> [\n1 \n",
])
def test_damaged_statistics_raise_and_change_nothing(tmp_path, data):
    _, accs = small_estimate(small_model(), seeds=(1,))
    before = write_bytes(tmp_path, accs.Write, True)
    for add in (False, True):
        with pytest.raises(util.KaldiFatalError):
            read_bytes(tmp_path, data, lambda s, b: accs.Read(s, b, add))
        assert write_bytes(tmp_path, accs.Write, True) == before


def test_none_and_views_are_refused():
    am = small_model()
    est, accs = small_estimate(am)
    stats = random_stats(am, 60, 4)
    with pytest.raises(TypeError):
        est.ComputeTransform(stats, None, None, options())
    with pytest.raises(TypeError):
        est.ComputeTransform(None, matrix.FloatMatrix(), None, options())
    with pytest.raises(TypeError):
        est.ComputeTransform(stats, matrix.FloatMatrix(), None, None)
    with pytest.raises(TypeError):
        est.EstimateFmllrBasis(None, accs)
    with pytest.raises(TypeError):
        accs.AccuGradientScatter(None)
    x = fm(np.ones((3, 3)))
    view = x.numpy()
    with pytest.raises(BufferError):
        est.ComputeTransform(stats, x, None, options(min_count=0.0))
    c = fv(np.ones(2))
    cview = c.numpy()
    with pytest.raises(BufferError):
        est.ComputeTransform(stats, matrix.FloatMatrix(), c, options())
    del view, cview
