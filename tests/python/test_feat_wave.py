import glob
import os
import struct
import wave

import numpy as np
import pytest

from _zemba import feat, matrix, util
from testkit import fmat  # noqa: F401

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
WAVS = sorted(glob.glob(os.path.join(DATA, "wav", "*.wav")))


def samples_of(path):
    with wave.open(path, "rb") as w:
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
        return w.getframerate(), data.reshape(-1, w.getnchannels()).T


def read_wave_file(path):
    inp = util.Input()
    assert inp.Open(path) == [True]
    w = feat.WaveData()
    w.Read(inp.Stream())
    return w


def pcm_file(path, samples, rate=16000):
    samples = np.atleast_2d(samples)
    with wave.open(str(path), "wb") as w:
        w.setnchannels(samples.shape[0])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(samples.T.astype("<i2").tobytes())
    return str(path)


@pytest.fixture
def scp(tmp_path):
    path = tmp_path / "wav.scp"
    path.write_text("".join(
        f"{os.path.basename(p)[:-4]} {p}\n" for p in WAVS))
    return str(path)


def test_wave_info_defaults():
    i = feat.WaveInfo()
    assert (i.SampFreq(), i.SampleCount(), i.NumChannels(), i.IsStreamed(),
            i.ReverseBytes(), i.BlockAlign(), i.DataBytes()) == (
                0.0, 0, 0, False, False, 0, 0)
    assert feat.WaveInfo.IsStreamed.__doc__.endswith(
        "Is stream size unknown? Duration and SampleCount not valid if true.\n")
    assert feat.WaveInfo.__doc__ is None and feat.WaveData.__doc__ is None


def test_wave_data_lifecycle():
    w = feat.WaveData()
    assert w.SampFreq() == 0.0
    assert (w.Data().NumRows(), w.Data().NumCols()) == (0, 0)
    m = matrix.FloatMatrix(1, 32000)
    w = feat.WaveData(16000, m)
    assert (w.SampFreq(), w.Duration()) == (16000.0, 2.0)
    m.numpy()[:] = 1
    assert not w.Data().numpy().any()
    d = w.Data()
    assert isinstance(d, matrix.FloatMatrix)
    d.numpy()[0, :3] = [1, 2, 3]
    np.testing.assert_array_equal(w.Data().numpy()[0, :3], [1, 2, 3])
    w.Clear()
    assert (d.NumRows(), d.NumCols(), w.SampFreq()) == (0, 0, 0.0)
    with pytest.raises(TypeError):
        feat.WaveData(16000, matrix.FloatVector(3))
    with pytest.raises(TypeError):
        feat.WaveData(16000, fmat(np.ones((2, 4))).RowRange(0, 1))
    with pytest.raises(TypeError):
        feat.WaveData(16000, None)
    assert feat.WaveData(samp_freq=8000, data=m).Duration() == 4.0


def test_data_view_outlives_its_wave():
    w = feat.WaveData(8000, fmat(np.arange(6).reshape(2, 3)))
    d = w.Data()
    del w
    np.testing.assert_array_equal(d.numpy(), np.arange(6).reshape(2, 3))


def test_swap_and_copy_from():
    a = feat.WaveData(16000, matrix.FloatMatrix(1, 16000))
    b = feat.WaveData(8000, fmat(np.ones((2, 4000))))
    a.Swap(b)
    assert (a.Duration(), b.Duration()) == (0.5, 1.0)
    assert (a.SampFreq(), a.Data().NumRows()) == (8000.0, 2)
    a.CopyFrom(b)
    assert (a.SampFreq(), a.Data().NumCols()) == (16000.0, 16000)
    a.Data().numpy()[0, 0] = 5
    assert b.Data().numpy()[0, 0] == 0
    for call in (lambda: a.Swap(None), lambda: a.CopyFrom(None),
                 lambda: a.Read(None), lambda: a.Swap(other=b)):
        with pytest.raises(TypeError):
            call()


def test_no_reallocation_under_a_numpy_view(tmp_path):
    path = pcm_file(tmp_path / "a.wav", np.arange(100))
    w = feat.WaveData(16000, fmat(np.ones((1, 100))))
    other = feat.WaveData(16000, fmat(np.ones((1, 50))))
    view = w.Data().numpy()
    for call in (w.Clear, lambda: w.Swap(other), lambda: other.Swap(w),
                 lambda: w.CopyFrom(other)):
        with pytest.raises(BufferError):
            call()
    w.CopyFrom(feat.WaveData(8000, fmat(np.full((1, 100), 2.0))))
    np.testing.assert_array_equal(view, np.full((1, 100), 2.0))
    inp = util.Input()
    inp.Open(path)
    w.Read(inp.Stream())  # same shape: read into the viewed storage
    np.testing.assert_array_equal(view[0], np.arange(100))
    inp.Open(pcm_file(tmp_path / "b.wav", np.arange(7)))
    with pytest.raises(BufferError):
        w.Read(inp.Stream())
    del view
    w.Clear()


@pytest.mark.parametrize("path", WAVS, ids=os.path.basename)
def test_read_matches_the_file(path):
    rate, samples = samples_of(path)
    w = read_wave_file(path)
    assert w.SampFreq() == rate
    np.testing.assert_array_equal(w.Data().numpy(), samples)


def test_table_readers(scp):
    names = [os.path.basename(p)[:-4] for p in WAVS]
    reader = feat.SequentialWaveReader("scp:" + scp)
    seen = []
    while not reader.Done():
        w = reader.Value()
        assert isinstance(w, feat.WaveData)
        rate, samples = samples_of(WAVS[len(seen)])
        np.testing.assert_array_equal(w.Data().numpy(), samples)
        seen.append(reader.Key())
        reader.Next()
    assert seen == names
    infos = feat.SequentialWaveInfoReader("scp:" + scp)
    for path in WAVS:
        info = infos.Value()
        assert isinstance(info, feat.WaveInfo)
        with wave.open(path, "rb") as f:
            n = f.getnframes()
        assert (info.SampFreq(), info.SampleCount(), info.NumChannels(),
                info.BlockAlign(), info.DataBytes(), info.IsStreamed(),
                info.ReverseBytes()) == (16000.0, n, 1, 2, 2 * n, False, False)
        assert info.Duration() == pytest.approx(n / 16000)
        infos.Next()
    assert infos.Done()
    random = feat.RandomAccessWaveReader("scp:" + scp)
    assert random.HasKey(names[-1]) and not random.HasKey("nobody")
    a = random.Value(names[0])
    a.Data().numpy()[:] = 0  # values are independent copies
    assert random.Value(names[0]).Data().numpy().any()
    info = feat.RandomAccessWaveInfoReader("scp:" + scp).Value(names[1])
    assert info.SampleCount() == samples_of(WAVS[1])[1].shape[1]


def test_mfcc_from_a_wave_table_matches_the_toolkit(scp):
    reader = feat.SequentialWaveReader("scp:" + scp)
    assert reader.Key() == "spk01_0001"
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    got = feat.Mfcc(opts).compute(reader.Value().Data().numpy()[0]).numpy()
    with open(os.path.join(DATA, "feat", "mfcc_default.txt")) as f:
        body = f.read().split("[", 1)[1].split("]", 1)[0]
    ref = np.array([[float(v) for v in line.split()]
                    for line in body.strip().splitlines()])
    assert got.shape == ref.shape
    assert np.allclose(got, ref, rtol=1e-4, atol=1e-3)


def test_stereo_and_big_endian(tmp_path):
    samples = np.array([[1, -2, 3, 32767], [-32768, 5, 6, 7]])
    w = read_wave_file(pcm_file(tmp_path / "s.wav", samples, rate=8000))
    assert w.SampFreq() == 8000.0
    np.testing.assert_array_equal(w.Data().numpy(), samples)
    riff = open(pcm_file(tmp_path / "m.wav", samples[0]), "rb").read()
    # The same file in RIFX (big-endian) form.
    fmt = struct.unpack("<HHIIHH", riff[20:36])
    rifx = (b"RIFX" + struct.pack(">I", len(riff) - 8) + b"WAVEfmt " +
            struct.pack(">I", 16) + struct.pack(">HHIIHH", *fmt) + b"data" +
            struct.pack(">I", 8) + samples[0].astype(">i2").tobytes())
    (tmp_path / "x.wav").write_bytes(rifx)
    info = feat.SequentialWaveInfoReader(
        "scp:" + str(write_scp(tmp_path, tmp_path / "x.wav"))).Value()
    assert info.ReverseBytes() is True
    w = read_wave_file(str(tmp_path / "x.wav"))
    np.testing.assert_array_equal(w.Data().numpy()[0], samples[0])


def write_scp(tmp_path, path):
    scp = tmp_path / "one.scp"
    scp.write_text(f"utt {path}\n")
    return scp


def header(fmt_id=1, channels=1, rate=16000, bits=16, data_bytes=8,
           riff=b"RIFF"):
    align = channels * bits // 8
    return (riff + struct.pack("<I", 36 + data_bytes) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, fmt_id, channels, rate, rate * align,
                        align, bits) +
            b"data" + struct.pack("<I", data_bytes))


BAD_FILES = [
    ("cut header", header()[:30],
     "WaveData: unexpected end of file or read error"),
    ("only RIFF", b"RIF", "WaveData: expected 4-byte chunk-name, got read "
     "error"),
    ("no data", header(), "WaveData: empty file (no data)"),
    ("no data, streamed", header(data_bytes=0),
     "WaveData: empty file (no data)"),
    ("bad RIFF header", header(riff=b"JUNK") + bytes(8),
     "WaveData: expected RIFF or RIFX, got JUNK"),
    ("float format", header(fmt_id=3) + bytes(8),
     "WaveData: can read only PCM data, format id in file is: 3"),
    ("8-bit samples", header(bits=8) + bytes(8),
     "WaveData: unsupported bits_per_sample = 8"),
    ("zero channels", header(channels=0) + bytes(8),
     "WaveData: no channels present"),
]


@pytest.mark.parametrize("name, content, message", BAD_FILES,
                         ids=[b[0] for b in BAD_FILES])
def test_bad_files(tmp_path, name, content, message):
    path = tmp_path / "bad.wav"
    path.write_bytes(content)
    with pytest.raises(util.KaldiFatalError) as e:
        read_wave_file(str(path))
    assert str(e.value) == message
    scp = "scp:" + str(write_scp(tmp_path, path))
    for reader_class in (feat.SequentialWaveReader,
                         feat.SequentialWaveInfoReader):
        if reader_class is feat.SequentialWaveInfoReader and \
                "data" in message:
            continue  # the header alone is fine
        reader = reader_class(scp)
        with pytest.raises(util.KaldiFatalError):
            reader.Value()
    assert feat.SequentialWaveReader("scp,p:" + scp[4:]).Done()


def test_data_shorter_than_the_header_says(tmp_path):
    path = tmp_path / "short.wav"
    path.write_bytes(header(data_bytes=200) + struct.pack("<5h", 1, 2, 3, 4,
                                                          5))
    w = read_wave_file(str(path))
    np.testing.assert_array_equal(w.Data().numpy(), [[1, 2, 3, 4, 5]])
    info = feat.SequentialWaveInfoReader(
        "scp:" + str(write_scp(tmp_path, path))).Value()
    assert info.SampleCount() == 100


def test_every_truncation_fails_cleanly(tmp_path):
    content = header(channels=2, data_bytes=16) + bytes(range(16))
    path = tmp_path / "t.wav"
    for n in range(len(content)):
        path.write_bytes(content[:n])
        try:
            w = read_wave_file(str(path))
        except util.KaldiFatalError:
            continue
        assert w.Data().NumRows() == 2 and n >= 48


def test_sample_frequency_mismatch(tmp_path):
    w = read_wave_file(pcm_file(tmp_path / "a.wav", np.arange(8000) % 100,
                                rate=8000))
    mfcc = feat.Mfcc(feat.MfccOptions())
    out = matrix.FloatMatrix()
    wave_vec = matrix.FloatVector(w.Data().NumCols())
    wave_vec.CopyFromVec(w.Data().Row(0))
    with pytest.raises(util.KaldiFatalError,
                       match="^Waveform and config sample Frequency mismatch: "
                             "8000 .vs 16000 \\(use --allow-upsample=true "):
        mfcc.ComputeFeatures(wave_vec, w.SampFreq(), 1.0, out)
