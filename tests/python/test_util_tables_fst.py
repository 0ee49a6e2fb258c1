"""FST and lattice tables (fstext and lat) against the toolkit's archives."""
import os

import pytest

from _zemba import fstext, lat, util

if not hasattr(fstext, "VectorFstWriter") or not hasattr(lat, "LatticeWriter"):
    pytest.skip("the FST and lattice table classes are not registered",
                allow_module_level=True)

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")
GRAPHS = os.path.join(DATA, "tables", "train_graphs.fsts")
LATTICES = os.path.join(DATA, "fst", "mono_lat.ark")
LATTICES_TXT = os.path.join(DATA, "fst", "mono_lat.txt")
UTTS = ["spk01_0001", "spk01_0002", "spk01_0003",
        "spk02_0001", "spk02_0002", "spk02_0003"]


def walk(reader):
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value()))
        reader.Next()
    assert reader.Close()
    return out


def rewrite(reader, writer):
    while not reader.Done():
        writer.Write(reader.Key(), reader.Value())
        reader.Next()
    assert reader.Close()
    assert writer.Close()


@pytest.mark.parametrize("options", ["ark", "ark,bg"])
def test_training_graphs(tmp_path, options):
    graphs = walk(fstext.SequentialVectorFstReader(options + ":" + GRAPHS))
    assert [k for k, _ in graphs] == UTTS
    for _, fst in graphs:
        assert type(fst) is fstext.VectorFst and fst.NumStates() > 0
    out = str(tmp_path / "g.fsts")
    rewrite(fstext.SequentialVectorFstReader("ark:" + GRAPHS),
            fstext.VectorFstWriter("ark:" + out))
    assert open(out, "rb").read() == open(GRAPHS, "rb").read()
    # Text archive and back.
    text = str(tmp_path / "g.txt")
    rewrite(fstext.SequentialVectorFstReader("ark:" + GRAPHS),
            fstext.VectorFstWriter("ark,t:" + text))
    back = dict(walk(fstext.SequentialVectorFstReader("ark:" + text)))
    for key, fst in graphs:
        assert back[key].NumStates() == fst.NumStates()
    # (A text FST computes fewer properties, so compare text with text.)
    text2 = str(tmp_path / "g2.txt")
    rewrite(fstext.SequentialVectorFstReader("ark:" + text),
            fstext.VectorFstWriter("ark,t:" + text2))
    assert open(text2, "rb").read() == open(text, "rb").read()
    lookup = fstext.RandomAccessVectorFstReader("ark:" + GRAPHS)
    assert lookup.Value(UTTS[4]).write_to_string() == graphs[4][1].write_to_string()


def test_fst_values_are_independent(tmp_path):
    reader = fstext.SequentialVectorFstReader("ark:" + GRAPHS)
    first = reader.Value()
    states = first.NumStates()
    first.AddState()
    assert reader.Value().NumStates() == states
    reader.Next()
    reader.Close()
    assert first.NumStates() == states + 1
    writer = fstext.VectorFstWriter("ark:" + str(tmp_path / "x"))
    with pytest.raises(TypeError):
        writer.Write("a", None)
    with pytest.raises(TypeError):
        writer.Write("a", lat.Lattice())


@pytest.mark.parametrize("options", ["ark", "ark,bg", "ark,s"])
def test_compact_lattices_binary_and_text(tmp_path, options):
    binary = walk(lat.SequentialCompactLatticeReader(options + ":" + LATTICES))
    text = walk(lat.SequentialCompactLatticeReader(options + ":" + LATTICES_TXT))
    assert [k for k, _ in binary] == [k for k, _ in text] == UTTS
    for (_, a), (_, b) in zip(binary, text):
        assert type(a) is lat.CompactLattice
        assert a.NumStates() == b.NumStates()
    out = str(tmp_path / "l.ark")
    rewrite(lat.SequentialCompactLatticeReader("ark:" + LATTICES),
            lat.CompactLatticeWriter("ark:" + out))
    assert open(out, "rb").read() == open(LATTICES, "rb").read()
    out_txt = str(tmp_path / "l.txt")
    rewrite(lat.SequentialCompactLatticeReader("ark:" + LATTICES),
            lat.CompactLatticeWriter("ark,t:" + out_txt))
    assert open(out_txt, "rb").read() == open(LATTICES_TXT, "rb").read()
    # The text archive read back and written as text gives itself.
    out2 = str(tmp_path / "l2.txt")
    rewrite(lat.SequentialCompactLatticeReader("ark:" + LATTICES_TXT),
            lat.CompactLatticeWriter("ark,t:" + out2))
    assert open(out2, "rb").read() == open(LATTICES_TXT, "rb").read()


def test_lattices_random_access_and_conversion(tmp_path):
    lookup = lat.RandomAccessCompactLatticeReader("ark:" + LATTICES)
    clat = lookup.Value(UTTS[3])
    assert type(clat) is lat.CompactLattice
    # A compact-lattice archive read as lattices converts each entry.
    lattices = walk(lat.SequentialLatticeReader("ark:" + LATTICES))
    assert [k for k, _ in lattices] == UTTS
    assert all(type(l) is lat.Lattice for _, l in lattices)
    out = str(tmp_path / "lat.ark")
    writer = lat.LatticeWriter("ark:" + out)
    for key, value in lattices:
        writer.Write(key, value)
    with pytest.raises(TypeError):
        writer.Write("x", clat)
    assert writer.Close()
    again = lat.RandomAccessLatticeReader("ark:" + out)
    assert again.Value(UTTS[0]).NumStates() == lattices[0][1].NumStates()
    assert not again.HasKey("nothing")
