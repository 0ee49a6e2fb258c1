"""The inputs kept from fuzzing (tests/data/fuzz/<target>/) through the
module's own entry points: each is read or refused with a Python exception;
none may end the interpreter."""
import glob
import os

import pytest

from conftest import DATA_DIR
from _zemba import feat, fstext, lat, matrix, util

FUZZ = os.path.join(DATA_DIR, "fuzz")


def kept(*targets):
    return sorted(p for t in targets for p in glob.glob(os.path.join(FUZZ, t, "*")))


def read_or_refuse(f):
    try:
        f()
    except Exception:  # any Python exception is a refusal
        pass


@pytest.mark.parametrize("path", kept("fst"))
def test_fst_bytes(path):
    data = open(path, "rb").read()
    for cls in (fstext.VectorFst, fstext.ConstFst):
        read_or_refuse(lambda: cls.from_string(data))
    for cls in (fstext.VectorFst, fstext.ConstFst):
        read_or_refuse(lambda: cls.Read(path))


@pytest.mark.parametrize("path", kept("fst", "lattice"))
def test_lattice_fst_bytes(path):
    data = open(path, "rb").read()
    for cls in (lat.Lattice, lat.CompactLattice):
        read_or_refuse(lambda: cls.from_string(data))


@pytest.mark.parametrize("path", kept("matrix_binary", "matrix_text", "token"))
def test_objects(path):
    for obj in (matrix.FloatMatrix(), matrix.DoubleVector(),
                matrix.CompressedMatrix() if hasattr(matrix, "CompressedMatrix")
                else matrix.FloatMatrix()):
        read_or_refuse(lambda: util.ReadKaldiObject(path, obj))


@pytest.mark.parametrize("path", kept("archive", "lattice", "matrix_binary"))
def test_archives(path, tmp_path):
    ark = str(tmp_path / "a.ark")
    data = open(path, "rb").read()
    with open(ark, "wb") as f:
        f.write(data if path.split(os.sep)[-2] == "archive" else b"utt1 " + data)
    for name in ("SequentialBaseFloatMatrixReader", "SequentialBaseFloatVectorReader",
                 "SequentialInt32VectorReader"):
        def walk():
            r = getattr(util, name)("ark:" + ark)
            while not r.Done():
                r.Value()
                r.Next()
        read_or_refuse(walk)
    for reader in ("SequentialCompactLatticeReader", "SequentialLatticeReader"):
        def walk_lat():
            r = getattr(lat, reader)("ark:" + ark)
            while not r.Done():
                r.Value()
                r.Next()
        if hasattr(lat, reader):
            read_or_refuse(walk_lat)


@pytest.mark.parametrize("path", kept("wave"))
def test_waves(path, tmp_path):
    ark = str(tmp_path / "w.ark")
    with open(ark, "wb") as f:
        f.write(b"utt1 " + open(path, "rb").read())

    def walk():
        r = feat.SequentialWaveReader("ark:" + ark)
        while not r.Done():
            r.Value()
            r.Next()
    read_or_refuse(walk)


@pytest.mark.parametrize("path", kept("ilabel_info"))
def test_ilabel_info(path):
    for binary in (True, False):
        def read():
            inp = util.Input()
            inp.Open(path, False)
            fstext.ReadILabelInfo(inp.Stream(), binary)
        read_or_refuse(read)


@pytest.mark.parametrize("path", kept("grammar_fst"))
def test_grammar_fst_bytes(path, tmp_path):
    from _zemba import decoder
    stream = tmp_path / "grammar"
    stream.write_bytes(b"\0B" + open(path, "rb").read())
    for cls in (decoder.VectorGrammarFst, decoder.ConstGrammarFst):
        g = cls()
        inp = util.Input()
        assert inp.Open(str(stream), True)[0]
        read_or_refuse(lambda: g.Read(inp.Stream(), True))
        read_or_refuse(lambda: g.NumInputEpsilons(g.Start()))
