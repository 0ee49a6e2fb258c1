"""Single lattices on streams (WriteLattice, ReadLattice and the compact
forms) and the two lattice holders."""
import pytest

from _zemba import fstext, lat, util

LW, CLW = fstext.LatticeWeight, fstext.CompactLatticeWeight


def small(cls):
    f = cls()
    s, t = f.AddState(), f.AddState()
    f.SetStart(s)
    if cls is lat.Lattice:
        f.AddArc(s, lat.LatticeArc(1, 2, LW(0.5, 0.25), t))
        f.SetFinal(t, LW(1.5, 2.0))
    else:
        f.AddArc(s, lat.CompactLatticeArc(1, 1, CLW(LW(0.5, 0.25), [3, 4]), t))
        f.SetFinal(t, CLW(LW(1.5, 2.0), [5]))
    return f


def write(path, binary, fn, f):
    out = util.Output(str(path), binary)
    assert fn(out.Stream(), binary, f) is True
    assert out.Close()


def open_input(path, expect_binary):
    inp = util.Input()
    assert inp.Open(str(path), True) == [True, expect_binary]
    return inp


FORMS = [(lat.Lattice, lat.WriteLattice, lat.ReadLattice, lat.LatticeHolder),
         (lat.CompactLattice, lat.WriteCompactLattice, lat.ReadCompactLattice,
          lat.CompactLatticeHolder)]


@pytest.mark.parametrize("cls,write_fn,read_fn,holder_cls", FORMS)
@pytest.mark.parametrize("binary", [True, False])
def test_round_trip_through_functions_and_holders(tmp_path, cls, write_fn,
                                                  read_fn, holder_cls, binary):
    f = small(cls)
    path = tmp_path / "one"
    write(path, binary, write_fn, f)
    got = read_fn(open_input(path, binary).Stream(), binary)
    assert isinstance(got, cls)
    assert got.write_to_string() == f.write_to_string()

    h = holder_cls()
    assert h.Read(open_input(path, binary).Stream()) is True
    value = h.Value()
    assert value.write_to_string() == f.write_to_string()
    h.Clear()
    assert h.Value() is None
    # What Value() returned stays valid after the holder lets go.
    assert value.NumStates() == 2 and value.Start() == 0

    path2 = tmp_path / "two"
    o = util.Output(str(path2), True)
    assert holder_cls.Write(o.Stream(), True, f) is True
    o.Close()
    assert read_fn(open_input(path2, True).Stream(), True).NumStates() == 2


@pytest.mark.parametrize("read_fn,message",
                         [(lat.ReadLattice, "Failed to read lattice"),
                          (lat.ReadCompactLattice,
                           "Failed to read compact lattice")])
@pytest.mark.parametrize("binary", [True, False])
def test_failed_read_raises_with_its_message(tmp_path, read_fn, message,
                                             binary):
    path = tmp_path / "bad"
    path.write_bytes(b"not a lattice at all\n")
    inp = util.Input()
    assert inp.Open(str(path)) == [True]
    with pytest.raises(util.KaldiFatalError) as e:
        read_fn(inp.Stream(), binary)
    assert str(e.value) == message


@pytest.mark.parametrize("holder_cls",
                         [lat.LatticeHolder, lat.CompactLatticeHolder])
def test_holder_edges(tmp_path, holder_cls):
    h = holder_cls()
    assert h.Value() is None
    assert holder_cls.IsReadInBinary() is True and h.IsReadInBinary() is True
    path = tmp_path / "bad"
    path.write_bytes(b"")
    inp = util.Input()
    inp.Open(str(path))
    assert h.Read(inp.Stream()) is False
    assert h.Value() is None
    assert holder_cls.__doc__ is None
    with pytest.raises(TypeError):
        h.Read(None)


def test_registration_order_and_argument_names():
    names = list(lat.__dict__)
    order = ["CompactLatticeMutableArcIterator", "WriteLattice",
             "WriteCompactLattice", "ReadLattice", "ReadCompactLattice",
             "LatticeHolder", "CompactLatticeHolder",
             "SequentialLatticeReader"]
    assert [names.index(n) for n in order] == sorted(
        names.index(n) for n in order)
    assert lat.WriteLattice.__doc__.startswith(
        "WriteLattice(os: _zemba.util.ostream, binary: bool, "
        "lat: _zemba.lat.Lattice) -> bool")
    assert lat.WriteCompactLattice.__doc__.startswith(
        "WriteCompactLattice(os: _zemba.util.ostream, binary: bool, "
        "clat: _zemba.lat.CompactLattice) -> bool")
    assert lat.ReadLattice.__doc__.startswith(
        "ReadLattice(is: _zemba.util.istream, binary: bool)")
    assert lat.LatticeHolder.Write.__doc__.startswith(
        "Write(os: _zemba.util.ostream, binary: bool, t: _zemba.lat.Lattice)")
    with pytest.raises(TypeError):
        lat.WriteLattice(None, True, lat.Lattice())
    with pytest.raises(TypeError):
        lat.LatticeHolder.Write(None, True, lat.CompactLattice())
