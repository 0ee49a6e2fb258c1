import gc
import math

import pytest

import _zemba

if not hasattr(_zemba.lat, "LatticeArc"):
    pytest.skip("the lattice arcs are not registered in lat", allow_module_level=True)

LatticeWeight = _zemba.fstext.LatticeWeight
CompactLatticeWeight = _zemba.fstext.CompactLatticeWeight
LatticeArc = _zemba.lat.LatticeArc
CompactLatticeArc = _zemba.lat.CompactLatticeArc

ARCS = [
    pytest.param(LatticeArc, lambda: LatticeWeight(1.5, 2), id="lattice"),
    pytest.param(CompactLatticeArc,
                 lambda: CompactLatticeWeight(LatticeWeight(1.5, 2), [11, 12]),
                 id="compact"),
]


@pytest.mark.parametrize("Arc, make_weight", ARCS)
def test_default_and_field_constructors(Arc, make_weight):
    a = Arc()
    assert (a.ilabel, a.olabel, a.nextstate) == (0, 0, 0)
    assert a.weight == type(make_weight()).One()
    b = Arc(3, 5, make_weight(), 7)
    assert (b.ilabel, b.olabel, b.nextstate) == (3, 5, 7)
    assert b.weight == make_weight()
    c = Arc(ilabel=1, olabel=2, weight=make_weight(), nextstate=3)
    assert c.nextstate == 3
    assert Arc.__doc__ is None or Arc.__doc__ == ""


@pytest.mark.parametrize("Arc, make_weight", ARCS)
def test_copy_constructor_takes_arc_under_keyword_weight(Arc, make_weight):
    a = Arc(3, 5, make_weight(), 7)
    b = Arc(weight=a)
    b.ilabel = 9
    assert a.ilabel == 3 and b.olabel == 5 and b.weight == a.weight
    with pytest.raises(TypeError):
        Arc(weight=make_weight())


@pytest.mark.parametrize("Arc, make_weight, text", [
    (LatticeArc, lambda: LatticeWeight(1.5, 2),
     "(ilabel: 3, olabel: 5, weight: 1.5,2, nextstate: 7)"),
    (CompactLatticeArc, lambda: CompactLatticeWeight(LatticeWeight(1.5, 2), [11, 12]),
     "(ilabel: 3, olabel: 5, weight: 1.5,2,11_12, nextstate: 7)"),
    (LatticeArc, LatticeWeight.Zero,
     "(ilabel: 3, olabel: 5, weight: Infinity,Infinity, nextstate: 7)"),
    (LatticeArc, LatticeWeight.NoWeight,
     "(ilabel: 3, olabel: 5, weight: BadNumber,BadNumber, nextstate: 7)"),
    (LatticeArc, lambda: LatticeWeight(1e-7, 1e6),
     "(ilabel: 3, olabel: 5, weight: 1e-07,1e+06, nextstate: 7)"),
])
def test_text(Arc, make_weight, text):
    assert str(Arc(3, 5, make_weight(), 7)) == text


def test_default_text_and_type():
    assert str(LatticeArc()) == "(ilabel: 0, olabel: 0, weight: 0,0, nextstate: 0)"
    assert str(CompactLatticeArc()) == (
        "(ilabel: 0, olabel: 0, weight: 0,0,, nextstate: 0)")
    assert LatticeArc.Type() == "lattice4"
    assert LatticeArc().Type() == "lattice4"
    assert CompactLatticeArc.Type() == "compactlattice44"


def test_weight_property_is_a_view_that_keeps_the_arc_alive():
    arc = LatticeArc(1, 2, LatticeWeight(1, 2), 3)
    view = arc.weight
    view.SetValue1(5)
    assert arc.weight.Value1() == 5.0
    arc.weight = LatticeWeight(8, 9)  # the view shows the new value
    assert view.Value1() == 8.0
    del arc
    gc.collect()
    view.SetValue2(4)
    assert (view.Value1(), view.Value2()) == (8.0, 4.0)


def test_assigned_weight_is_copied():
    arc = CompactLatticeArc()
    w = CompactLatticeWeight(LatticeWeight(1, 2), [4])
    arc.weight = w
    w.SetWeight(LatticeWeight(7, 7))
    w.SetString([])
    assert arc.weight == CompactLatticeWeight(LatticeWeight(1, 2), [4])
    view = arc.weight
    view.SetString([5, 6])
    view.SetWeight(LatticeWeight(0, 1))
    assert arc.weight == CompactLatticeWeight(LatticeWeight(0, 1), [5, 6])


def test_labels():
    arc = LatticeArc()
    arc.ilabel = -1
    assert arc.ilabel == -1
    arc.nextstate = 2 ** 31 - 1
    assert arc.nextstate == 2 ** 31 - 1
    for bad in (2 ** 31, 1.0, "1", None):
        with pytest.raises(TypeError):
            arc.ilabel = bad
    assert arc.ilabel == -1


@pytest.mark.parametrize("call", [
    lambda: LatticeArc(1, 2, None, 3),
    lambda: LatticeArc(1, 2, CompactLatticeWeight(), 3),
    lambda: CompactLatticeArc(1, 2, LatticeWeight(), 3),
    lambda: LatticeArc(1.0, 2, LatticeWeight(), 3),
    lambda: LatticeArc(2 ** 31, 2, LatticeWeight(), 3),
    lambda: LatticeArc(None),
    lambda: LatticeArc(CompactLatticeArc()),
    lambda: LatticeArc(1, 2),
])
def test_bad_arguments(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("value", [None, CompactLatticeWeight(), 1.0])
def test_bad_weight_assignment_leaves_arc_unchanged(value):
    arc = LatticeArc(1, 2, LatticeWeight(3, 4), 5)
    with pytest.raises(TypeError):
        arc.weight = value
    assert arc.weight == LatticeWeight(3, 4)


def test_arcs_compare_and_hash_by_identity():
    a, b = LatticeArc(), LatticeArc()
    assert a != b and a == a
    assert len({a: 1, b: 2}) == 2
