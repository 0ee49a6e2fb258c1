import os
import threading
import wave

import numpy as np
import pytest

from _zemba import feat, matrix, util
from testkit import matrix_archive

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")


def read_wave():
    with wave.open(os.path.join(DATA, "wav", "spk01_0001.wav"), "rb") as w:
        assert w.getframerate() == 16000 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def read_golden(name):
    with open(os.path.join(DATA, "feat", name + ".txt")) as f:
        text = f.read()
    key, rest = text.split("[", 1)
    assert key.strip() == "spk01_0001"
    body = rest.split("]", 1)[0]
    return np.array([[float(v) for v in line.split()]
                     for line in body.strip().splitlines()])


def assert_close(got, ref, atol=1e-3, rtol=1e-4):
    assert got.shape == ref.shape
    excess = np.abs(got - ref) - (atol + rtol * np.abs(ref))
    assert (excess <= 0).all(), np.unravel_index(np.argmax(excess), ref.shape)


def no_dither(opts):
    opts.frame_opts.dither = 0.0
    return opts


def mfcc_variant():
    o = no_dither(feat.MfccOptions())
    o.use_energy = False
    o.frame_opts.snip_edges = False
    o.num_ceps = 20
    o.mel_opts.num_bins = 30
    o.cepstral_lifter = 0.0
    return o


def fbank_variant():
    o = no_dither(feat.FbankOptions())
    o.use_energy = True
    o.mel_opts.num_bins = 40
    o.use_power = False
    return o


def plp_variant():
    o = no_dither(feat.PlpOptions())
    o.lpc_order = 10
    o.num_ceps = 10
    o.compress_factor = 0.5
    return o


GOLDEN = [
    ("mfcc_default", feat.Mfcc, lambda: no_dither(feat.MfccOptions()), 1e-3),
    ("mfcc_noenergy_nosnip_20ceps_30bins_nolifter", feat.Mfcc, mfcc_variant,
     1e-3),
    ("fbank_default", feat.Fbank, lambda: no_dither(feat.FbankOptions()), 1e-3),
    ("fbank_energy_40bins_magnitude", feat.Fbank, fbank_variant, 1e-3),
    ("plp_default", feat.Plp, lambda: no_dither(feat.PlpOptions()), 2e-3),
    ("plp_order10_ceps10_compress05", feat.Plp, plp_variant, 2e-3),
]


@pytest.mark.parametrize("name, cls, make_opts, atol", GOLDEN,
                         ids=[g[0] for g in GOLDEN])
def test_compute_matches_the_toolkit(name, cls, make_opts, atol):
    computer = cls(make_opts())
    got = computer.compute(read_wave())  # int16 samples, converted
    assert isinstance(got, matrix.FloatMatrix)
    assert got.NumCols() == computer.Dim()
    assert_close(got.numpy(), read_golden(name), atol=atol)


def wave_of(key):
    with wave.open(os.path.join(DATA, "wav", key + ".wav"), "rb") as w:
        samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    v = matrix.FloatVector()
    v.from_numpy(samples.astype(np.float32))
    return v


# Binary archives of compute-mfcc-feats: its defaults (energy from the raw
# frame), and the recipe's --use-energy=false.
BIT_EXACT = [("pitch/mfcc_default.ark", True),
             ("ivector/mfcc_recipe_conf.ark", False)]


@pytest.mark.parametrize("archive, use_energy", BIT_EXACT,
                         ids=["defaults", "no_energy"])
def test_mfcc_is_the_toolkits_bit_for_bit(archive, use_energy):
    """The same single-precision operations as the toolkit's program, its
    BLAS products included, give its binary archive exactly, offline and
    online (frames arriving in pieces)."""
    golden = matrix_archive(os.path.join(DATA, archive))
    opts = no_dither(feat.MfccOptions())
    opts.use_energy = use_energy
    computer = feat.Mfcc(opts)
    assert len(golden) == 6
    for key, want in golden.items():
        samples = wave_of(key)
        out = matrix.FloatMatrix()
        computer.ComputeFeatures(samples, 16000, 1.0, out)
        np.testing.assert_array_equal(out.numpy(), want, err_msg=key)
        online = feat.OnlineMfcc(opts)
        flat = samples.numpy()
        for start in range(0, len(flat), 1234):
            piece = matrix.FloatVector()
            piece.from_numpy(flat[start:start + 1234])
            online.AcceptWaveform(16000.0, piece)
        online.InputFinished()
        assert online.NumFramesReady() == want.shape[0]
        row = matrix.FloatVector(online.Dim())
        for t in range(want.shape[0]):
            online.GetFrame(t, row)
            np.testing.assert_array_equal(row.numpy(), want[t],
                                          err_msg="%s frame %d" % (key, t))


def test_compute_features_resamples_and_warps():
    o = no_dither(feat.MfccOptions())
    o.frame_opts.samp_freq = 8000
    o.frame_opts.allow_downsample = True
    wave_vec = matrix.FloatVector()
    wave_vec.from_numpy(read_wave().astype(np.float32))
    out = matrix.FloatMatrix()
    feat.Mfcc(o).ComputeFeatures(wave_vec, 16000, 1.0, out)
    assert_close(out.numpy(), read_golden("mfcc_downsampled_8k"))
    warped = matrix.FloatMatrix(3, 3)
    feat.Mfcc(no_dither(feat.MfccOptions())).ComputeFeatures(
        wave_vec, 16000, 0.9, warped)
    assert_close(warped.numpy(), read_golden("mfcc_vtln_0.9"))


def test_dims():
    assert feat.Mfcc(feat.MfccOptions()).Dim() == 13
    assert feat.Plp(feat.PlpOptions()).Dim() == 13
    o = feat.FbankOptions()
    fb = feat.Fbank(o)
    assert fb.Dim() == 23
    o.use_energy = True
    assert fb.Dim() == 23
    assert feat.Fbank(o).Dim() == 24


@pytest.fixture(scope="module")
def mfcc():
    return feat.Mfcc(no_dither(feat.MfccOptions()))


def test_input_forms_agree(mfcc):
    samples = read_wave()[:8000]
    ref = mfcc.compute(samples.astype(np.float32)).numpy()
    for form in (samples, samples.astype(np.float64), samples.tolist()):
        np.testing.assert_array_equal(mfcc.compute(form).numpy(), ref)
    vec = matrix.FloatVector()
    vec.from_numpy(samples.astype(np.float32))
    np.testing.assert_array_equal(mfcc.compute(vec).numpy(), ref)
    longer = np.repeat(samples.astype(np.float32), 2)
    np.testing.assert_array_equal(mfcc.compute(longer[::2]).numpy(), ref)
    backwards = samples.astype(np.float32)[::-1]
    np.testing.assert_array_equal(
        mfcc.compute(backwards).numpy(),
        mfcc.compute(np.ascontiguousarray(backwards)).numpy())


def test_results_are_separate(mfcc):
    samples = read_wave()[:4000].astype(np.float32)
    a = mfcc.compute(samples)
    a.numpy()[:] = 0
    b = mfcc.compute(samples)
    assert np.abs(b.numpy()).sum() > 0


@pytest.mark.parametrize("wave_arg, message", [
    (np.zeros((5, 1), np.float32), "array has incorrect number of dimensions: 2; expected 1"),
    (np.zeros((), np.float32), "array has incorrect number of dimensions: 0; expected 1"),
])
def test_dimension_errors(mfcc, wave_arg, message):
    with pytest.raises(ValueError) as e:
        mfcc.compute(wave_arg)
    assert str(e.value) == message


def test_short_and_empty_waves(mfcc):
    for n in (0, 399):
        m = mfcc.compute(np.zeros(n, np.float32))
        assert (m.NumRows(), m.NumCols()) == (0, 0)
    out = matrix.FloatMatrix(2, 2)
    mfcc.ComputeFeatures(matrix.FloatVector(10), 16000, 1.0, out)
    assert (out.NumRows(), out.NumCols()) == (0, 0)


def test_argument_errors(mfcc):
    with pytest.raises(TypeError):
        mfcc.compute(wave=np.zeros(400, np.float32))
    with pytest.raises(TypeError):
        mfcc.compute(None)
    with pytest.raises(TypeError):
        mfcc.compute("abc")
    with pytest.raises(TypeError):
        mfcc.ComputeFeatures(matrix.FloatVector(400), 16000, 1.0, None)
    with pytest.raises(util.KaldiFatalError,
                       match="^Waveform and config sample Frequency mismatch: "):
        mfcc.ComputeFeatures(matrix.FloatVector(400), 8000, 1.0,
                             matrix.FloatMatrix())


def test_toolkit_errors_arrive_as_kaldi_fatal_error():
    o = feat.MfccOptions()
    o.num_ceps = 30
    with pytest.raises(util.KaldiFatalError, match="num-ceps cannot be larger"):
        feat.Mfcc(o)


def test_output_with_a_live_view_is_not_reallocated(mfcc):
    out = matrix.FloatMatrix(2, 2)
    view = out.numpy()
    with pytest.raises(BufferError):
        mfcc.ComputeFeatures(matrix.FloatVector(16000), 16000, 1.0, out)
    assert view.shape == (2, 2)


def test_threads_share_one_computer(mfcc):
    samples = read_wave().astype(np.float32)
    ref = mfcc.compute(samples).numpy()
    results = [None] * 4

    def work(i):
        results[i] = mfcc.compute(samples).numpy()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, ref)
