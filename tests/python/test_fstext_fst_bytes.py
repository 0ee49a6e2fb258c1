import copy
import os
import pickle
import random

import pytest

from conftest import DATA_DIR
from _zemba import fstext, util
from test_fstext_fst_classes import content, random_fst

VectorFst = fstext.VectorFst
ConstFst = fstext.ConstFst
HEADER_ERROR = "Reading FST: error reading FST header"


@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("cls", [VectorFst, ConstFst])
def test_bytes_round_trip(cls, seed):
    f = cls(random_fst(random.Random(seed)))
    data = f.write_to_string()
    assert isinstance(data, bytes)
    for form in (data, bytearray(data)):
        g = cls.from_string(form)
        assert type(g) is cls and content(g) == content(f)


def test_empty_vector_fst_bytes():
    g = VectorFst.from_string(VectorFst().write_to_string())
    assert (g.Type(), g.NumStates(), g.Start()) == ("vector", 0, -1)


def test_str_argument_reaches_the_header_reader():
    # OpenFst's magic number is not valid UTF-8, so no str is an FST image.
    with pytest.raises(util.KaldiFatalError, match=HEADER_ERROR):
        VectorFst.from_string("not an fst")


@pytest.mark.parametrize("cls", [VectorFst, ConstFst])
@pytest.mark.parametrize("data", [b"", b"\x00" * 3, b"\x01\x02\x03\x04" * 20])
def test_bad_header_raises(cls, data):
    with pytest.raises(util.KaldiFatalError, match=HEADER_ERROR):
        cls.from_string(data)


def test_other_type_or_damaged_body_gives_none():
    f = random_fst(random.Random(3), 6)
    vbytes = f.write_to_string()
    cbytes = ConstFst(f).write_to_string()
    assert VectorFst.from_string(cbytes) is None
    assert ConstFst.from_string(vbytes) is None
    for cut in (len(vbytes) - 1, len(vbytes) // 2):
        assert VectorFst.from_string(vbytes[:cut]) is None
    assert ConstFst.from_string(cbytes[:-3]) is None


@pytest.mark.parametrize("cls", [VectorFst, ConstFst])
def test_damaged_images_never_crash(cls):
    # Damaged lengths, counts, offsets, destinations and property bits give
    # None or the header error; whatever reads back is usable.
    rng = random.Random(7)
    data = cls(random_fst(rng, 8)).write_to_string()
    for _ in range(1500):
        d = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            d[rng.randrange(len(d))] = rng.randrange(256)
        try:
            g = cls.from_string(bytes(d))
        except util.KaldiFatalError:
            continue
        if g is not None:
            g.Properties(0xFFFFFFFF0000, True)
            VectorFst(g).Connect()
            for s in range(g.NumStates()):
                g.Final(s)
                fstext.VectorFstArcIterator(VectorFst(g), s).Done()


def test_pickle_and_copy():
    f = random_fst(random.Random(4), 7)
    state = f.__getstate__()
    assert state == (f.write_to_string(),)
    for g in (pickle.loads(pickle.dumps(f)), copy.deepcopy(f), copy.copy(f)):
        assert type(g) is VectorFst and content(g) == content(f)
    assert content(pickle.loads(pickle.dumps(VectorFst()))) == (-1, [])


def test_pickle_failures():
    def fresh():
        return VectorFst.__new__(VectorFst)
    with pytest.raises(RuntimeError, match="Invalid state!"):
        fresh().__setstate__(())
    with pytest.raises(RuntimeError, match="Invalid state!"):
        fresh().__setstate__((b"", b""))
    with pytest.raises(util.KaldiFatalError, match=HEADER_ERROR):
        fresh().__setstate__((b"",))
    good = random_fst(random.Random(5), 4).write_to_string()
    with pytest.raises(TypeError, match="factory function returned nullptr"):
        fresh().__setstate__((good[:-5],))
    with pytest.raises(TypeError, match="factory function returned nullptr"):
        fresh().__setstate__((ConstFst().write_to_string(),))
    with pytest.raises(TypeError):
        fresh().__setstate__([good])
    with pytest.raises(RuntimeError):
        fresh().__setstate__((3,))
    with pytest.raises(TypeError):
        pickle.dumps(ConstFst())


@pytest.mark.parametrize("cls", [VectorFst, ConstFst])
def test_reading_a_device_that_never_ends_gives_none(cls):
    assert cls.Read("/dev/zero") is None


def test_file_names_as_bytes(tmp_path):
    f = random_fst(random.Random(6), 3)
    path = str(tmp_path / "f.fst")
    assert f.Write(path.encode())
    assert content(VectorFst.Read(bytearray(path.encode()))) == content(f)


def test_repeated_reads_do_not_grow_memory():
    import resource
    data = VectorFst.Read(os.path.join(DATA_DIR, "fst", "L.fst")).write_to_string()
    for _ in range(200):
        VectorFst.from_string(data)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(2000):
        VectorFst.from_string(data)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before < 5000
