"""Matrix, vector and compressed-matrix tables of util against the
toolkit's golden archives."""
import gc
import os

import numpy as np
import pytest

from _zemba import matrix, util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
FLOAT_ARK = os.path.join(DATA, "matrix", "float_binary.ark")
FLOAT_TXT = os.path.join(DATA, "matrix", "float_text.ark")
DOUBLE_ARK = os.path.join(DATA, "matrix", "double_binary.ark")
DOUBLE_TXT = os.path.join(DATA, "tables", "cmvn_stats_per_utt.txt")
SCRIPT = os.path.join(DATA, "tables", "feats_for_scp.scp")
UTTS = ["spk01_0001", "spk01_0002", "spk01_0003",
        "spk02_0001", "spk02_0002", "spk02_0003"]
FRAMES = [171, 227, 248, 196, 273, 297]


def walk(reader):
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value().numpy().copy()))
        reader.Next()
    assert reader.Close()
    return out


def read_text(path, reader_class=util.SequentialBaseFloatMatrixReader):
    return dict(walk(reader_class("ark:" + path)))


@pytest.fixture
def in_data_dir(monkeypatch):
    monkeypatch.chdir(DATA)


@pytest.mark.parametrize("options", ["ark", "ark,bg", "ark,p"])
def test_float_archive_against_text(options):
    text = read_text(FLOAT_TXT)
    got = walk(util.SequentialBaseFloatMatrixReader(options + ":" + FLOAT_ARK))
    assert [k for k, _ in got] == UTTS
    for (key, value), frames in zip(got, FRAMES):
        assert value.dtype == np.float32 and value.shape == (frames, 13)
        np.testing.assert_allclose(value, text[key], rtol=1e-6, atol=1e-5)


@pytest.mark.parametrize("options", ["ark", "ark,s", "ark,s,cs", "ark,o"])
def test_float_random_access(options):
    text = read_text(FLOAT_TXT)
    reader = util.RandomAccessBaseFloatMatrixReader(options + ":" + FLOAT_ARK)
    for key in UTTS[1::2]:
        assert reader.HasKey(key)
        value = reader.Value(key)
        assert isinstance(value, matrix.FloatMatrix)
        np.testing.assert_allclose(value.numpy(), text[key], rtol=1e-6, atol=1e-5)
    assert not reader.HasKey("spk03_0001")
    with pytest.raises(util.KaldiFatalError) as e:
        reader.Value("spk03_0001")
    assert "spk03_0001" in str(e.value)
    assert reader.Close()


@pytest.mark.parametrize("options", ["scp", "scp,bg", "scp,s", "scp,p"])
def test_script_with_offsets(in_data_dir, options):
    binary = dict(walk(util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK)))
    got = walk(util.SequentialBaseFloatMatrixReader(options + ":" + SCRIPT))
    assert [k for k, _ in got] == UTTS
    for key, value in got:
        np.testing.assert_array_equal(value, binary[key])
    reader = util.RandomAccessBaseFloatMatrixReader(options + ":" + SCRIPT)
    for key in reversed(UTTS):
        np.testing.assert_array_equal(reader.Value(key).numpy(), binary[key])


def test_script_ranges(in_data_dir, tmp_path):
    binary = dict(walk(util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK)))
    lines = open(SCRIPT).read().split("\n")
    first = lines[0].split()[1]
    script = str(tmp_path / "ranges.scp")
    with open(script, "w") as f:
        f.write("rows %s[0:9]\n" % first)
        f.write("block %s[5:9,2:4]\n" % first)
        f.write("cols %s[:,12:12]\n" % first)
        f.write("past %s[160:172]\n" % first)  # one row past the end: cut short
    expected = {
        "rows": binary[UTTS[0]][0:10],
        "block": binary[UTTS[0]][5:10, 2:5],
        "cols": binary[UTTS[0]][:, 12:13],
        "past": binary[UTTS[0]][160:],
    }
    got = dict(walk(util.SequentialBaseFloatMatrixReader("scp:" + script)))
    assert sorted(got) == sorted(expected)
    for key in expected:
        np.testing.assert_array_equal(got[key], expected[key])
    reader = util.RandomAccessBaseFloatMatrixReader("scp:" + script)
    for key in ["past", "rows", "block", "cols"]:
        np.testing.assert_array_equal(reader.Value(key).numpy(), expected[key])
    # A range beyond the matrix cannot be read.
    with open(script, "w") as f:
        f.write("bad %s[0:9,0:20]\n" % first)
    reader = util.RandomAccessBaseFloatMatrixReader("scp:" + script)
    with pytest.raises(util.KaldiFatalError):
        reader.Value("bad")
    assert not util.RandomAccessBaseFloatMatrixReader("scp,p:" + script).HasKey("bad")


@pytest.mark.parametrize("wspecifier, golden", [
    ("ark", FLOAT_ARK), ("ark,t", FLOAT_TXT)])
def test_float_write_back_is_byte_identical(tmp_path, wspecifier, golden):
    out = str(tmp_path / "out.ark")
    reader = util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK)
    writer = util.BaseFloatMatrixWriter(wspecifier + ":" + out)
    while not reader.Done():
        writer.Write(reader.Key(), reader.Value())
        reader.Next()
    assert writer.Close()
    assert open(out, "rb").read() == open(golden, "rb").read()


def test_both_archive_and_script_match_golden_script(tmp_path, in_data_dir):
    ark, scp = os.path.join("tables", "feats_for_scp.ark"), str(tmp_path / "x.scp")
    out_ark = str(tmp_path / "x.ark")
    reader = util.SequentialBaseFloatMatrixReader("ark:" + ark)
    writer = util.BaseFloatMatrixWriter("ark,scp:%s,%s" % (out_ark, scp))
    while not reader.Done():
        writer.Write(reader.Key(), reader.Value())
        reader.Next()
    assert writer.Close()
    golden = open(SCRIPT).read().replace("tables/feats_for_scp.ark", out_ark)
    assert open(scp).read() == golden


def test_double_matrices(tmp_path):
    text = read_text(DOUBLE_TXT, util.SequentialBaseDoubleMatrixReader)
    got = walk(util.SequentialBaseDoubleMatrixReader("ark:" + DOUBLE_ARK))
    assert [k for k, _ in got] == UTTS
    for key, value in got:
        assert value.dtype == np.float64 and value.shape == (2, 14)
        np.testing.assert_allclose(value, text[key], rtol=1e-6)
    lookup = util.RandomAccessBaseDoubleMatrixReader("ark:" + DOUBLE_ARK)
    assert isinstance(lookup.Value(UTTS[2]), matrix.DoubleMatrix)
    out = str(tmp_path / "d.ark")
    writer = util.BaseDoubleMatrixWriter("ark:" + out)
    for key, _ in got:
        writer.Write(key, lookup.Value(key))
    assert writer.Close()
    assert open(out, "rb").read() == open(DOUBLE_ARK, "rb").read()


@pytest.mark.parametrize("method", range(1, 8))
def test_compressed_archives(tmp_path, method):
    ark = os.path.join(DATA, "matrix", "compressed_method%d.ark" % method)
    decoded = read_text(os.path.join(DATA, "matrix", "compressed_method%d_decoded.txt" % method))
    got = walk(util.SequentialBaseFloatMatrixReader("ark:" + ark))
    assert [k for k, _ in got] == sorted(decoded)
    for key, value in got:
        np.testing.assert_allclose(value, decoded[key], rtol=1e-6, atol=1e-6)
    # Compressing the source matrices again writes the toolkit's archive.
    source = os.path.join(DATA, "matrix", "compressed_source_float_binary.ark")
    out = str(tmp_path / "c.ark")
    reader = util.SequentialBaseFloatMatrixReader("ark:" + source)
    writer = util.CompressedMatrixWriter("ark:" + out)
    while not reader.Done():
        writer.Write(reader.Key(), matrix.CompressedMatrix(reader.Value(), matrix.CompressionMethod(method)))
        reader.Next()
    assert writer.Close()
    assert open(out, "rb").read() == open(ark, "rb").read()


def test_values_are_independent_copies():
    reader = util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK)
    first = reader.Value()
    view = first.numpy()
    before = view.copy()
    view[:] = 0
    again = reader.Value()
    np.testing.assert_array_equal(again.numpy(), before)
    reader.FreeCurrent()
    reader.Next()
    reader.Close()
    del reader
    gc.collect()
    assert first.NumRows() == FRAMES[0] and not first.numpy().any()
    lookup = util.RandomAccessBaseFloatMatrixReader("ark:" + FLOAT_ARK)
    a = lookup.Value(UTTS[0])
    a.numpy()[0, 0] = 1234.5
    assert lookup.Value(UTTS[0]).numpy()[0, 0] != 1234.5
    lookup.Value(UTTS[5])
    del lookup
    assert a.numpy()[0, 0] == 1234.5


def test_writer_value_types(tmp_path):
    writer = util.BaseFloatMatrixWriter("ark:" + str(tmp_path / "w.ark"))
    m = matrix.FloatMatrix(3, 4)
    m.numpy()[:] = np.arange(12).reshape(3, 4)
    for bad in (np.zeros((3, 4), dtype=np.float32), matrix.FloatSubMatrix(m, 0, 2, 0, 2),
                matrix.DoubleMatrix(2, 2), None, [[1.0]]):
        with pytest.raises(TypeError):
            writer.Write("a", bad)

    class MyMatrix(matrix.FloatMatrix):
        pass

    mine = MyMatrix(2, 2)
    mine.numpy()[:] = 7
    writer.Write("m", m)
    writer.Write("mine", mine)
    assert writer.Close()
    got = dict(walk(util.SequentialBaseFloatMatrixReader("ark:" + str(tmp_path / "w.ark"))))
    np.testing.assert_array_equal(got["m"], m.numpy())
    np.testing.assert_array_equal(got["mine"], np.full((2, 2), 7, dtype=np.float32))


@pytest.mark.parametrize("real, writer, sequential, random_access", [
    ("Float", util.BaseFloatVectorWriter, util.SequentialBaseFloatVectorReader,
     util.RandomAccessBaseFloatVectorReader),
    ("Double", util.BaseDoubleVectorWriter, util.SequentialBaseDoubleVectorReader,
     util.RandomAccessBaseDoubleVectorReader),
])
@pytest.mark.parametrize("options", ["ark", "ark,t"])
def test_vectors(tmp_path, real, writer, sequential, random_access, options):
    cls = getattr(matrix, real + "Vector")
    values = {}
    path = str(tmp_path / "v.ark")
    w = writer(options + ":" + path)
    for i in range(5):
        v = cls(i + 1)
        v.numpy()[:] = np.arange(i + 1) / 4.0 - i
        values["k%d" % i] = v.numpy().copy()
        w.Write("k%d" % i, v)
    with pytest.raises(TypeError):
        w.Write("x", matrix.FloatMatrix(1, 1))
    assert w.Close()
    reader = sequential(options.replace(",t", "") + ",bg:" + path)
    got = {}
    while not reader.Done():
        value = reader.Value()
        assert isinstance(value, cls)
        got[reader.Key()] = value.numpy().copy()
        reader.Next()
    assert reader.Close()
    assert sorted(got) == sorted(values)
    for key in values:
        np.testing.assert_array_equal(got[key], values[key])
    lookup = random_access("ark:" + path)
    np.testing.assert_array_equal(lookup.Value("k3").numpy(), values["k3"])


def test_vector_ranges(tmp_path):
    path, scp = str(tmp_path / "v.ark"), str(tmp_path / "v.scp")
    v = matrix.FloatVector(10)
    v.numpy()[:] = np.arange(10)
    w = util.BaseFloatVectorWriter("ark,scp:%s,%s" % (path, scp))
    w.Write("v", v)
    w.Close()
    entry = open(scp).read().split()[1]
    open(scp, "w").write("part %s[2:4]\n" % entry)
    got = util.RandomAccessBaseFloatVectorReader("scp:" + scp).Value("part")
    np.testing.assert_array_equal(got.numpy(), [2, 3, 4])


def test_truncated_matrix_archive(tmp_path):
    data = open(FLOAT_ARK, "rb").read()
    path = str(tmp_path / "t.ark")
    open(path, "wb").write(data[:30000])
    reader = util.SequentialBaseFloatMatrixReader("ark:" + path)
    keys = []
    while not reader.Done():
        keys.append(reader.Key())
        reader.Next()
    assert keys == UTTS[:2]
    assert reader.Close() is False
    reader = util.SequentialBaseFloatVectorReader()
    assert reader.Open("ark:" + FLOAT_ARK) is False  # matrices are no vectors


@pytest.mark.parametrize("options", ["ark", "ark,bg"])
def test_directory_is_no_archive(tmp_path, options):
    rspecifier = options + ":" + str(tmp_path)
    with pytest.raises(util.KaldiFatalError) as e:
        util.SequentialBaseFloatMatrixReader(rspecifier)
    assert str(e.value) == "Error constructing TableReader: rspecifier is " + rspecifier
    assert util.SequentialBaseFloatMatrixReader().Open(rspecifier) is False


@pytest.mark.parametrize("options, closes", [
    ("ark", False), ("ark,s", False), ("ark,s,cs", False), ("ark,p", True)])
def test_directory_is_no_random_access_archive(tmp_path, options, closes):
    reader = util.RandomAccessBaseFloatMatrixReader(options + ":" + str(tmp_path))
    assert reader.HasKey("a") is False
    assert reader.Close() is closes


def write_buffer_sized_entries(path, entries=3):
    """An archive of binary 11 x 1489 float matrices under 4-character keys:
    65536 bytes an entry, the size of the reader's file buffer, so that every
    key is fetched by a read of its own."""
    writer = util.BaseFloatMatrixWriter("ark:" + path)
    for i in range(entries):
        m = matrix.FloatMatrix()
        m.from_numpy(np.full((11, 1489), i, dtype=np.float32))
        writer.Write("utt%d" % i, m)
    assert writer.Close()
    assert os.path.getsize(path) == 65536 * entries


def break_open_file(path, directory):
    """Points this process's open descriptor of path at a directory: its
    next read fails (EISDIR), as an I/O error in the middle of a file
    would."""
    real = os.path.realpath(path)
    fds = [int(fd) for fd in os.listdir("/proc/self/fd")
           if os.path.realpath("/proc/self/fd/" + fd) == real]
    assert fds
    d = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        for fd in fds:
            os.dup2(d, fd)
    finally:
        os.close(d)


@pytest.mark.parametrize("options, closes", [("ark", False), ("ark,p", True)])
def test_read_error_between_entries(tmp_path, options, closes):
    ark = str(tmp_path / "m.ark")
    write_buffer_sized_entries(ark)
    reader = util.SequentialBaseFloatMatrixReader(options + ":" + ark)
    assert reader.Key() == "utt0"
    break_open_file(ark, str(tmp_path))
    reader.Next()
    assert reader.Done()
    assert reader.Close() is closes


@pytest.mark.parametrize("options", ["ark", "ark,s", "ark,s,cs"])
def test_random_access_read_error_between_entries(tmp_path, options):
    ark = str(tmp_path / "m.ark")
    write_buffer_sized_entries(ark)
    reader = util.RandomAccessBaseFloatMatrixReader(options + ":" + ark)
    assert reader.HasKey("utt0")
    break_open_file(ark, str(tmp_path))
    assert reader.HasKey("utt2") is False
    assert reader.Close() is False


def test_gzip_pipe_round_trip(tmp_path):
    gz = str(tmp_path / "f.ark.gz")
    reader = util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK)
    writer = util.BaseFloatMatrixWriter("ark:| gzip -c > " + gz)
    while not reader.Done():
        writer.Write(reader.Key(), reader.Value())
        reader.Next()
    assert writer.Close()
    back = walk(util.SequentialBaseFloatMatrixReader("ark:gunzip -c %s |" % gz))
    original = walk(util.SequentialBaseFloatMatrixReader("ark:" + FLOAT_ARK))
    assert [k for k, _ in back] == UTTS
    for (_, a), (_, b) in zip(back, original):
        np.testing.assert_array_equal(a, b)
