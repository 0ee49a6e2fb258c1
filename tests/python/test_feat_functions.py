import math
import os

import numpy as np
import pytest

from _zemba import feat, matrix, util
from testkit import fmat, fvec, matrix_archive  # noqa: F401

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")


def read_golden(name):
    with open(os.path.join(DATA, "feat", name + ".txt")) as f:
        text = f.read()
    key, rest = text.split("[", 1)
    assert key.strip() == "spk01_0001"
    body = rest.split("]", 1)[0]
    return np.array([[float(v) for v in line.split()]
                     for line in body.strip().splitlines()])


def assert_close(got, ref):
    assert got.shape == ref.shape
    assert np.allclose(got, ref, rtol=1e-4, atol=1e-3)


@pytest.fixture(scope="module")
def mfcc():
    return fmat(read_golden("mfcc_default"))


def delta_opts(order, window):
    o = feat.DeltaFeaturesOptions()
    o.order, o.window = order, window
    return o


def sliding_center():
    o = feat.SlidingWindowCmnOptions()
    o.center = True
    return o


def sliding_cmvn_100():
    o = feat.SlidingWindowCmnOptions()
    o.center, o.normalize_variance, o.cmn_window = False, True, 100
    return o


GOLDEN = [
    ("mfcc_deltas_order2_window2",
     lambda m: feat.compute_deltas(feat.DeltaFeaturesOptions(), m)),
    ("mfcc_deltas_order3_window3",
     lambda m: feat.compute_deltas(delta_opts(3, 3), m)),
    ("mfcc_shifted_deltas_default", lambda m: out_of(
        feat.ComputeShiftedDeltas, feat.ShiftedDeltaFeaturesOptions(), m)),
    ("mfcc_splice_l3_r2", lambda m: feat.splice_frames(m, 3, 2)),
    ("mfcc_sliding_cmn_center",
     lambda m: feat.sliding_window_cmn(sliding_center(), m)),
    ("mfcc_sliding_cmvn_window100",
     lambda m: feat.sliding_window_cmn(sliding_cmvn_100(), m)),
    ("mfcc_subsample_n3_offset1", lambda m: feat.subsample_feats(m, 3, 1)),
    ("mfcc_subsample_repeat2", lambda m: feat.subsample_feats(m, n=-2)),
    ("mfcc_paste_pitch_raw", lambda m: feat.paste_feats(
        [m, fmat(read_golden("pitch_raw_default"))], 2)),
]


def out_of(fn, *args):
    out = matrix.FloatMatrix(1, 1)
    fn(*args, out)
    return out


@pytest.mark.parametrize("name, compute", GOLDEN, ids=[g[0] for g in GOLDEN])
def test_matches_the_toolkit(mfcc, name, compute):
    before = mfcc.numpy().copy()
    got = compute(mfcc)
    assert isinstance(got, matrix.FloatMatrix)
    assert_close(got.numpy(), read_golden(name))
    np.testing.assert_array_equal(mfcc.numpy(), before)


# The whole-matrix functions and the frame-level classes and module
# functions they correspond to give the same numbers.
def test_cmvn_and_deltas_are_the_toolkits_bit_for_bit():
    """apply-cmvn (per utterance) then add-deltas of the recipe's MFCC: the
    statistics, the normalised features and the deltas all equal the
    toolkit's binary archives exactly."""
    from _zemba import transform

    raw = matrix_archive(os.path.join(DATA, "ivector/mfcc_recipe_conf.ark"))
    stats = matrix_archive(os.path.join(DATA, "transform/cmvn_recipe_conf.ark"),
                           util.SequentialBaseDoubleMatrixReader)
    want = matrix_archive(os.path.join(DATA, "gmm/mono_input_feats.ark"))
    assert len(raw) == len(want) == 6
    for key, m in raw.items():
        feats = fmat(m)
        st = matrix.DoubleMatrix(2, m.shape[1] + 1)
        transform.AccCmvnStats(feats, None, st)
        np.testing.assert_array_equal(st.numpy(), stats[key], err_msg=key)
        transform.ApplyCmvn(st, False, feats)
        got = feat.compute_deltas(feat.DeltaFeaturesOptions(), feats)
        np.testing.assert_array_equal(got.numpy(), want[key], err_msg=key)


def test_frame_level_and_output_forms_agree(mfcc):
    o = delta_opts(2, 3)
    ref = feat.compute_deltas(o, mfcc).numpy()
    np.testing.assert_array_equal(out_of(feat.ComputeDeltas, o, mfcc).numpy(),
                                  ref)
    computer = feat.DeltaFeatures(o)
    o.order = 1  # the computer keeps its own copy
    frame = matrix.FloatVector(39)
    for t in (0, 5, mfcc.NumRows() - 1):
        computer.Process(mfcc, t, frame)
        np.testing.assert_allclose(frame.numpy(), ref[t], rtol=1e-6, atol=1e-5)

    so = feat.ShiftedDeltaFeaturesOptions()
    sref = out_of(feat.ComputeShiftedDeltas, so, mfcc).numpy()
    sdc = feat.ShiftedDeltaFeatures(so)
    rows = matrix.FloatMatrix(3, 13 * 8)
    sdc.Process(mfcc, 17, rows.Row(1))
    np.testing.assert_allclose(rows.numpy()[1], sref[17], rtol=1e-6, atol=1e-5)
    assert not rows.numpy()[[0, 2]].any()
    with pytest.raises(TypeError):
        sdc.Process(mfcc, 17, matrix.FloatVector(13 * 8))

    np.testing.assert_array_equal(
        out_of(feat.SpliceFrames, mfcc, 1, 4).numpy(),
        feat.splice_frames(mfcc, 1, 4).numpy())

    cmn = feat.SlidingWindowCmnOptions()
    out = matrix.FloatMatrix(mfcc.NumRows(), 13)
    feat.SlidingWindowCmn(cmn, mfcc, out)
    np.testing.assert_array_equal(out.numpy(),
                                  feat.sliding_window_cmn(cmn, mfcc).numpy())
    big = matrix.FloatMatrix(mfcc.NumRows() + 4, 13)
    feat.SlidingWindowCmn(cmn, mfcc, big.RowRange(2, mfcc.NumRows()))
    np.testing.assert_array_equal(big.numpy()[2:-2], out.numpy())
    assert not big.numpy()[[0, 1, -2, -1]].any()


def test_results_are_new_objects(mfcc):
    o = feat.DeltaFeaturesOptions()
    a, b = feat.compute_deltas(o, mfcc), feat.compute_deltas(o, mfcc)
    assert a is not b
    a.numpy()[:] = 0
    assert b.numpy().any()


def test_keyword_arguments(mfcc):
    feat.compute_deltas(delta_opts=feat.DeltaFeaturesOptions(),
                        input_features=mfcc)
    feat.ComputeDeltas(delta_opts=feat.DeltaFeaturesOptions(),
                       input_features=mfcc, output_features=matrix.FloatMatrix())
    feat.ComputeShiftedDeltas(delta_opts=feat.ShiftedDeltaFeaturesOptions(),
                              input_features=mfcc,
                              output_features=matrix.FloatMatrix())
    feat.DeltaFeatures(opts=feat.DeltaFeaturesOptions()).Process(
        input_feats=mfcc, frame=0, output_frame=matrix.FloatVector(39))
    feat.splice_frames(input_features=mfcc, left_context=1, right_context=1)
    feat.SpliceFrames(input_features=mfcc, left_context=1, right_context=1,
                      output_features=matrix.FloatMatrix())
    feat.ReverseFrames(input_features=mfcc, output_features=matrix.FloatMatrix())
    feat.InitIdftBases(n_bases=2, dimension=3, mat_out=matrix.FloatMatrix())
    feat.paste_feats([mfcc], tolerance=0)
    feat.sliding_window_cmn(opts=feat.SlidingWindowCmnOptions(), input=mfcc)
    feat.ComputePowerSpectrum(complex_fft=matrix.FloatVector(4))
    feat.subsample_feats(feats=mfcc, n=2, offset=1)
    feat.select_voiced_frames(feat=mfcc, voiced=fvec(np.ones(mfcc.NumRows())))


def test_option_defaults_and_fields():
    d = feat.DeltaFeaturesOptions()
    assert (d.order, d.window) == (2, 2)
    s = feat.ShiftedDeltaFeaturesOptions()
    assert (s.window, s.num_blocks, s.block_shift) == (1, 7, 3)
    c = feat.SlidingWindowCmnOptions()
    assert (c.cmn_window, c.min_window, c.max_warnings, c.normalize_variance,
            c.center) == (600, 100, 5, False, False)
    c.center = True
    assert c.center is True
    with pytest.raises(TypeError):
        c.center = "yes"
    with pytest.raises(TypeError):
        d.order = 2.5
    assert d.order == 2
    assert feat.DeltaFeaturesOptions.window.__doc__.startswith(
        "Parameter controlling window for delta computation")
    assert feat.SlidingWindowCmnOptions.max_warnings.__doc__ == (
        "Maximum warnings to report per utterance. 0 to disable, -1 to show "
        "all.")


def test_docstrings():
    assert feat.DeltaFeatures.__doc__.startswith(
        "This class provides a low-level function to compute delta features.")
    assert feat.ShiftedDeltaFeatures.__doc__.startswith(
        "This class provides a low-level function to compute shifted delta "
        "cesptra (SDC).")
    for fn in (feat.ComputeDeltas, feat.compute_deltas):
        assert ("\nComputeDeltas is a convenience function that computes deltas"
                " on a feature file.") in fn.__doc__
    for fn in (feat.SpliceFrames, feat.splice_frames):
        assert "\nSpliceFrames will normally be used together with LDA." \
            in fn.__doc__
    for fn in (feat.SlidingWindowCmn, feat.sliding_window_cmn):
        assert "\nApplies sliding-window cepstral mean and/or variance " \
            "normalization." in fn.__doc__
        assert fn.__doc__.endswith("input and output must have the same "
                                   "dimension.\n")
    assert "\nComputePowerSpectrum converts a complex FFT" in \
        feat.ComputePowerSpectrum.__doc__
    assert feat.ReverseFrames.__doc__.endswith(
        "\nReverseFrames reverses the frames in time (used for backwards "
        "decoding)\n")


def test_reverse_frames_and_idft_bases(mfcc):
    out = matrix.FloatMatrix()
    feat.ReverseFrames(mfcc, out)
    np.testing.assert_array_equal(out.numpy(), mfcc.numpy()[::-1])
    bases = matrix.FloatMatrix()
    feat.InitIdftBases(4, 5, bases)
    # Row i: the inverse DFT of a real even sequence given by 5 points.
    j = np.arange(5)
    for i in range(4):
        expected = np.cos(np.pi * i * j / 4) / 8
        expected[1:4] *= 2
        np.testing.assert_allclose(bases.numpy()[i], expected, atol=1e-6)
    for call in (lambda: feat.ReverseFrames(mfcc, None),
                 lambda: feat.InitIdftBases(4, 5, None)):
        with pytest.raises(TypeError):
            call()


def test_power_spectrum_in_place():
    fft = np.fft.rfft(np.random.default_rng(1).standard_normal(16))
    packed = np.empty(16, np.float32)
    packed[0], packed[1] = fft[0].real, fft[8].real
    packed[2::2], packed[3::2] = fft[1:8].real, fft[1:8].imag
    m = matrix.FloatMatrix(2, 16)
    m.numpy()[1] = packed
    assert feat.ComputePowerSpectrum(m.Row(1)) is None
    np.testing.assert_allclose(m.numpy()[1, :9], np.abs(fft) ** 2, rtol=1e-5)
    assert not m.numpy()[0].any()


@pytest.mark.parametrize("convolve", [
    feat.ConvolveSignals, feat.FFTbasedConvolveSignals,
    feat.FFTbasedBlockConvolveSignals])
def test_convolutions(convolve):
    rng = np.random.default_rng(2)
    f, s = rng.standard_normal(7), rng.standard_normal(300)
    filt, sig = fvec(f), fvec(s)
    assert convolve(filt, sig) is None
    np.testing.assert_allclose(sig.numpy(), np.convolve(f, s), atol=1e-4)
    np.testing.assert_array_equal(filt.numpy(), f.astype(np.float32))
    same = fvec(f)
    convolve(filter=same, signal=same)  # a filter that is the signal itself
    np.testing.assert_allclose(same.numpy(), np.convolve(f, f), atol=1e-4)
    with pytest.raises(TypeError):
        convolve(filt, matrix.FloatMatrix(2, 2).Row(0))
    with pytest.raises(TypeError):
        convolve(filt, None)
    viewed = fvec(s)
    view = viewed.numpy()
    with pytest.raises(BufferError):
        convolve(filt, viewed)
    np.testing.assert_array_equal(view, s.astype(np.float32))
    with pytest.raises(util.KaldiFatalError, match="empty filter or signal"):
        convolve(matrix.FloatVector(), fvec(s))


# paste_feats


def test_paste_side_by_side():
    rng = np.random.default_rng(3)
    a, b = rng.standard_normal((10, 13)), rng.standard_normal((12, 3))
    ma, mb = fmat(a), fmat(b)
    got = feat.paste_feats([ma, mb], 2).numpy()
    assert got.shape == (10, 16)
    np.testing.assert_array_equal(got[:, :13], a.astype(np.float32))
    np.testing.assert_array_equal(got[:, 13:], b[:10].astype(np.float32))
    np.testing.assert_array_equal(
        feat.paste_feats((ma, mb), 2).numpy(), got)
    res = feat.paste_feats([ma], 0)
    np.testing.assert_array_equal(res.numpy(), ma.numpy())
    res.numpy()[:] = 0
    np.testing.assert_array_equal(ma.numpy(), a.astype(np.float32))


@pytest.mark.parametrize("shapes, tolerance", [
    ([], 0), ([(0, 0)], 0), ([(0, 0)], 5), ([(0, 0), (0, 0)], 0),
    ([(3, 2), (0, 0)], 3)])
def test_paste_with_nothing_to_paste(shapes, tolerance):
    got = feat.paste_feats([matrix.FloatMatrix(*s) for s in shapes], tolerance)
    assert (got.NumRows(), got.NumCols()) == (0, 0)


@pytest.mark.parametrize("rows, tolerance, message", [
    ((10, 12), 1, "shortest 10 rows, longest 12 rows, tolerance 1"),
    ((10, 10), -1, "the tolerance must be nonnegative; got -1"),
    ((0, 4), 3, "shortest 0 rows, longest 4 rows, tolerance 3"),
    ((), -5, "the tolerance must be nonnegative; got -5"),
])
def test_paste_refuses_mismatched_lengths(rows, tolerance, message):
    mats = [matrix.FloatMatrix(r, 2) if r else matrix.FloatMatrix()
            for r in rows]
    with pytest.raises(util.KaldiFatalError, match=message):
        feat.paste_feats(mats, tolerance)


@pytest.mark.parametrize("arg", [
    "abc", b"abc", [matrix.FloatMatrix(2, 2), 3], [None],
    [matrix.FloatMatrix(2, 2).RowRange(0, 1)], [matrix.DoubleMatrix(2, 2)],
    None])
def test_paste_argument_types(arg):
    with pytest.raises(TypeError):
        feat.paste_feats(arg, 0)


# Bad arguments and unchecked preconditions


@pytest.mark.parametrize("call, message", [
    (lambda m: feat.compute_deltas(delta_opts(2, 0), m),
     "window must be in \\[1, 1000\\); got 0"),
    (lambda m: feat.DeltaFeatures(delta_opts(2, -1)), "got -1"),
    (lambda m: feat.compute_deltas(delta_opts(-1, 2), m), "order must be"),
    (lambda m: feat.DeltaFeatures(feat.DeltaFeaturesOptions()).Process(
        m, 0, matrix.FloatVector(38)), "output has 38 elements, expected 39"),
    (lambda m: feat.DeltaFeatures(feat.DeltaFeaturesOptions()).Process(
        m, m.NumRows(), matrix.FloatVector(39)), "frame 171 out of range"),
    (lambda m: feat.DeltaFeatures(feat.DeltaFeaturesOptions()).Process(
        m, -1, matrix.FloatVector(39)), "frame -1 out of range"),
    (lambda m: shifted(m, window=0), "window must be in \\[1, 1000\\); got 0"),
    (lambda m: shifted(m, num_blocks=-1), "num_blocks must be nonnegative"),
    (lambda m: shifted(m, num_blocks=2 ** 31 - 1), "does not fit a matrix"),
    (lambda m: feat.ShiftedDeltaFeatures(
        feat.ShiftedDeltaFeaturesOptions()).Process(
            m, 0, matrix.FloatMatrix(1, 13 * 8 - 1).Row(0)),
     "output has 103 elements, expected 104"),
    (lambda m: feat.splice_frames(m, -1, 2), "contexts must be nonnegative"),
    (lambda m: feat.splice_frames(m, 2 ** 31 - 1, 2 ** 31 - 1),
     "does not fit a matrix"),
    (lambda m: feat.splice_frames(matrix.FloatMatrix(), 1, 1), "empty input"),
    (lambda m: feat.ReverseFrames(m, m), "output must not be the input"),
    (lambda m: feat.InitIdftBases(3, 1, matrix.FloatMatrix()),
     "dimension >= 2"),
    (lambda m: feat.sliding_window_cmn(cmn_opts(cmn_window=0), m),
     "cmn_window must be positive; got 0"),
    (lambda m: feat.sliding_window_cmn(cmn_opts(cmn_window=-4), m),
     "cmn_window must be positive; got -4"),
    (lambda m: feat.sliding_window_cmn(feat.SlidingWindowCmnOptions(),
                                       matrix.FloatMatrix()), "empty input"),
    (lambda m: feat.SlidingWindowCmn(feat.SlidingWindowCmnOptions(), m,
                                     matrix.FloatMatrix(m.NumRows(), 12)),
     "but output is 171 x 12"),
    (lambda m: feat.ComputePowerSpectrum(matrix.FloatVector(7)),
     "even number of elements, at least 2; got 7"),
    (lambda m: feat.ComputePowerSpectrum(matrix.FloatVector(0)), "got 0"),
])
def test_preconditions_are_checked(mfcc, call, message):
    with pytest.raises(util.KaldiFatalError, match=message):
        call(mfcc)


def shifted(m, **fields):
    o = feat.ShiftedDeltaFeaturesOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    out = matrix.FloatMatrix()
    feat.ComputeShiftedDeltas(o, m, out)
    return out


def cmn_opts(**fields):
    o = feat.SlidingWindowCmnOptions()
    for k, v in fields.items():
        setattr(o, k, v)
    return o


@pytest.mark.parametrize("call", [
    lambda m: feat.ComputeDeltas(feat.DeltaFeaturesOptions(), m, None),
    lambda m: feat.ComputeDeltas(None, m, matrix.FloatMatrix()),
    lambda m: feat.ComputeDeltas(feat.DeltaFeaturesOptions(), m,
                                 matrix.FloatMatrix(2, 2).RowRange(0, 1)),
    lambda m: feat.compute_deltas(feat.DeltaFeaturesOptions(), None),
    lambda m: feat.compute_deltas(feat.DeltaFeaturesOptions()),
    lambda m: feat.DeltaFeatures(None),
    lambda m: feat.DeltaFeatures(feat.DeltaFeaturesOptions()).Process(
        m, 0, None),
    lambda m: feat.ComputeShiftedDeltas(feat.ShiftedDeltaFeaturesOptions(), m,
                                        None),
    lambda m: feat.SpliceFrames(m, 1, 1, None),
    lambda m: feat.splice_frames(m, 1),
    lambda m: feat.splice_frames(m.numpy(), 1, 1),
    lambda m: feat.SlidingWindowCmn(feat.SlidingWindowCmnOptions(), m, None),
    lambda m: feat.sliding_window_cmn(None, m),
    lambda m: feat.ComputePowerSpectrum(None),
    lambda m: feat.subsample_feats(m, 1.0),
    lambda m: feat.subsample_feats(m.RowRange(0, 2)),
    lambda m: feat.subsample_feats(None),
    lambda m: feat.select_voiced_frames(m, None),
    lambda m: feat.select_voiced_frames(
        m, matrix.FloatMatrix(1, m.NumRows()).Row(0)),
])
def test_argument_errors(mfcc, call):
    with pytest.raises(TypeError):
        call(mfcc)


@pytest.mark.parametrize("fn", [
    lambda i, o: feat.ComputeDeltas(feat.DeltaFeaturesOptions(), i, o),
    lambda i, o: feat.ComputeShiftedDeltas(feat.ShiftedDeltaFeaturesOptions(),
                                           i, o),
    lambda i, o: feat.SpliceFrames(i, 2, 2, o),
])
def test_outputs_that_alias_their_input(mfcc, fn):
    expected = matrix.FloatMatrix()
    fn(mfcc, expected)
    m = matrix.FloatMatrix(mfcc)
    fn(m, m)  # the input is the output itself
    np.testing.assert_array_equal(m.numpy(), expected.numpy())
    m = matrix.FloatMatrix(mfcc)
    with pytest.raises(BufferError):
        fn(m.RowRange(0, 20), m)  # a view of the output
    view = m.numpy()
    with pytest.raises(BufferError):
        fn(mfcc, m)
    np.testing.assert_array_equal(view, mfcc.numpy())


def test_sliding_cmn_in_place(mfcc):
    m = matrix.FloatMatrix(mfcc)
    feat.SlidingWindowCmn(sliding_cmvn_100(), m, m)
    assert_close(m.numpy(), read_golden("mfcc_sliding_cmvn_window100"))


# Voiced-frame selection and subsampling


def test_select_voiced_frames():
    m = fmat(np.arange(15).reshape(5, 3))
    got = feat.select_voiced_frames(m, fvec([1, 0, 0, 1, 2]))
    np.testing.assert_array_equal(got.numpy(), m.numpy()[[0, 3, 4]])
    got = feat.select_voiced_frames(m, fvec([0, math.nan, -0.0, 0, 0]))
    np.testing.assert_array_equal(got.numpy(), m.numpy()[[1]])
    got = feat.select_voiced_frames(m, fvec(np.zeros(5)))
    assert (got.NumRows(), got.NumCols()) == (0, 0)
    got = feat.select_voiced_frames(matrix.FloatMatrix(), matrix.FloatVector())
    assert (got.NumRows(), got.NumCols()) == (0, 0)
    for n in (4, 6):
        with pytest.raises(util.KaldiFatalError,
                           match=f"the voiced vector has {n} elements but the "
                                 "features have 5 rows"):
            feat.select_voiced_frames(m, fvec(np.ones(n)))


@pytest.mark.parametrize("args, rows", [
    ((), list(range(10))),
    ((3, 1), [1, 4, 7]),
    ((4, 9), [9]),
    ((2, 10), []),
    ((1, 2 ** 31 - 1), []),
    ((2 ** 31 - 1, 0), [0]),
    ((-2,), [0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9]),
    ((-1, -7), list(range(10))),  # the offset is not used when repeating
    ((0,), []),
    ((0, 5), []),
])
def test_subsample_feats(args, rows):
    m = fmat(np.arange(30).reshape(10, 3))
    got = feat.subsample_feats(m, *args)
    if rows:
        np.testing.assert_array_equal(got.numpy(), m.numpy()[rows])
    else:
        assert (got.NumRows(), got.NumCols()) == (0, 0)
    np.testing.assert_array_equal(m.numpy(), np.arange(30).reshape(10, 3))


@pytest.mark.parametrize("n, offset, message", [
    (3, -1, "offset must be nonnegative; got -1"),
    (-(2 ** 31), 0, "repeating 10 rows 2147483648 times"),
    (-(2 ** 28), 0, "repeating 10 rows 268435456 times"),
])
def test_subsample_feats_refuses(n, offset, message):
    with pytest.raises(util.KaldiFatalError, match=message):
        feat.subsample_feats(fmat(np.ones((10, 3))), n, offset)


@pytest.mark.parametrize("fn", [
    lambda m: feat.compute_deltas(feat.DeltaFeaturesOptions(), m),
    lambda m: feat.splice_frames(m, 4, 4),
    lambda m: feat.sliding_window_cmn(sliding_cmvn_100(), m),
    lambda m: feat.paste_feats([m, m], 0),
    lambda m: feat.subsample_feats(m, 2, 1),
    lambda m: feat.select_voiced_frames(m, fvec(np.arange(m.NumRows()) % 3)),
])
def test_threads_share_inputs(mfcc, fn):
    import threading
    ref = fn(mfcc).numpy()
    results = [None] * 4

    def work(i):
        results[i] = [fn(mfcc).numpy() for _ in range(20)]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        for got in r:
            np.testing.assert_array_equal(got, ref)
