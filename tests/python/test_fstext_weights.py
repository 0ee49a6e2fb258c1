import math

import pytest

import _zemba

if not hasattr(_zemba.fstext, "LatticeWeight"):
    pytest.skip("the lattice weights are not registered in fstext", allow_module_level=True)

fstext = _zemba.fstext
LatticeWeight = fstext.LatticeWeight
CompactLatticeWeight = fstext.CompactLatticeWeight
inf = math.inf


def pair(w):
    return (w.Value1(), w.Value2())


def same_pair(got, expected):
    """Equality of cost pairs with NaN equal to NaN."""
    return all((math.isnan(a) and math.isnan(b)) or a == b
               for a, b in zip(got, expected))


def test_class_docstrings_and_registration():
    assert LatticeWeight.__doc__ == (
        "Contain two values: value1 is the lm cost and value2 is the acoustic cost.")
    assert CompactLatticeWeight.__doc__ == (
        "Contain two members: fst::LatticeWeight and std::vector<int>")
    assert fstext.ScaleTupleWeight.__doc__.endswith(
        "ScaleTupleWeight is a function defined for LatticeWeightTpl and "
        "CompactLatticeWeightTpl that mutliplies the pair (value1_, value2_) by a "
        "2x2 matrix.  Used, for example, in applying acoustic scaling.\n")
    for cls in (LatticeWeight, CompactLatticeWeight):
        assert cls.__hash__ is None
        with pytest.raises(TypeError):
            hash(cls())


@pytest.mark.parametrize("make, expected", [
    (lambda: LatticeWeight(), (0.0, 0.0)),
    (lambda: LatticeWeight(1, 2), (1.0, 2.0)),
    (lambda: LatticeWeight(0.1, 0), (0.10000000149011612, 0.0)),
    (lambda: LatticeWeight(LatticeWeight(3, 4)), (3.0, 4.0)),
    (LatticeWeight.One, (0.0, 0.0)),
    (LatticeWeight.Zero, (inf, inf)),
    (LatticeWeight.NoWeight, (math.nan, math.nan)),
    (lambda: LatticeWeight().Zero(), (inf, inf)),
    (lambda: LatticeWeight(1, 2).Reverse(), (1.0, 2.0)),
    (lambda: LatticeWeight(0.3, 0.7).Quantize(), (0.2998046875, 0.7001953125)),
    (lambda: LatticeWeight(0.3, 0.7).Quantize(0.5), (0.5, 0.5)),
    (lambda: LatticeWeight(0.3, 0.7).Quantize(delta=0.5), (0.5, 0.5)),
    (lambda: LatticeWeight(inf, 5).Quantize(), (inf, inf)),
    (lambda: LatticeWeight(-inf, 1).Quantize(), (-inf, -inf)),
    (lambda: LatticeWeight(-inf, inf).Quantize(), (math.nan, math.nan)),
])
def test_lattice_weight_values(make, expected):
    assert same_pair(pair(make()), expected)


def test_setters_and_independence():
    w = LatticeWeight(1, 2)
    w.SetValue1(5)
    w.SetValue2(f=6.5)
    assert pair(w) == (5.0, 6.5)
    copy = LatticeWeight(w)
    copy.SetValue1(0)
    assert w.Value1() == 5.0
    one = LatticeWeight.One()
    one.SetValue1(9)
    assert LatticeWeight.One().Value1() == 0.0


@pytest.mark.parametrize("w, member", [
    (LatticeWeight.Zero(), True), (LatticeWeight.One(), True),
    (LatticeWeight(inf, 0), False), (LatticeWeight(-inf, 0), False),
    (LatticeWeight(0, -inf), False), (LatticeWeight(math.nan, 0), False),
    (LatticeWeight.NoWeight(), False),
])
def test_member(w, member):
    assert w.Member() is member


def test_comparison_and_hash():
    assert LatticeWeight() == LatticeWeight.One()
    assert LatticeWeight(0.0, 0.0) == LatticeWeight(-0.0, 0.0)
    nw = LatticeWeight.NoWeight()
    assert not (nw == nw) and (nw != nw)
    assert LatticeWeight(1, 2) != LatticeWeight(1, 3)
    assert LatticeWeight.One().Hash() == 0
    assert LatticeWeight.Zero().Hash() == 4278190080
    assert LatticeWeight.NoWeight().Hash() == 4286578688
    assert LatticeWeight.Type() == "lattice4"
    assert LatticeWeight.Properties() == 31
    assert CompactLatticeWeight.Properties() == 27
    # A static method: an instance answers too.
    assert LatticeWeight(1, 2).Properties() == 31
    assert CompactLatticeWeight(LatticeWeight(), [1]).Properties() == 27


@pytest.mark.parametrize("w, text", [
    (LatticeWeight(1.5, 2), "Value1 (lm cost): 1.5\nValue2 (acoustic cost): 2\n"),
    (LatticeWeight(), "Value1 (lm cost): 0\nValue2 (acoustic cost): 0\n"),
    (LatticeWeight.Zero(), "Value1 (lm cost): inf\nValue2 (acoustic cost): inf\n"),
    (LatticeWeight.NoWeight(), "Value1 (lm cost): nan\nValue2 (acoustic cost): nan\n"),
    (LatticeWeight(1 / 3, 2e6),
     "Value1 (lm cost): 0.333333\nValue2 (acoustic cost): 2e+06\n"),
])
def test_lattice_weight_display(w, text):
    assert str(w) == text


@pytest.mark.parametrize("w, scale, expected", [
    (LatticeWeight(1, 2), [[1, 0], [0, 0.5]], (1.0, 1.0)),
    (LatticeWeight(inf, 3), [[0, 0], [0, 0]], (inf, inf)),
    (LatticeWeight(2, inf), [[1, 0], [0, 1]], (math.nan, inf)),
    (LatticeWeight(1, 2), [[1, 0, 7], [0, 2, 7], [7, 7, 7]], (1.0, 4.0)),
    (LatticeWeight(1, 2), ((2, 1), (1, 2)), (4.0, 5.0)),
])
def test_scale_tuple_weight(w, scale, expected):
    assert same_pair(pair(fstext.ScaleTupleWeight(w, scale)), expected)
    assert same_pair(pair(fstext.ScaleTupleWeight(w=w, scale=scale)), expected)


@pytest.mark.parametrize("scale", [[], [[1, 0]], [[1, 0], [0]], [[1], [0, 1]]])
def test_scale_tuple_weight_short_scale(scale):
    with pytest.raises(ValueError):
        fstext.ScaleTupleWeight(LatticeWeight(1, 2), scale)


def test_compact_weight_basics():
    w = CompactLatticeWeight(LatticeWeight(1.5, 2), [3, 4, 5])
    assert pair(w.Weight()) == (1.5, 2.0)
    assert w.String() == [3, 4, 5]
    assert CompactLatticeWeight() == CompactLatticeWeight.One()
    assert CompactLatticeWeight.Zero().String() == []
    assert pair(CompactLatticeWeight.Zero().Weight()) == (inf, inf)
    assert CompactLatticeWeight.Type() == "compactlattice44"
    assert CompactLatticeWeight.GetIntSizeString() == "4"
    r = CompactLatticeWeight(LatticeWeight(1, 2), [1, 2, 3]).Reverse()
    assert r == CompactLatticeWeight(LatticeWeight(1, 2), [3, 2, 1])
    q = CompactLatticeWeight(LatticeWeight(0.3, 0.7), [9]).Quantize(0.5)
    assert q == CompactLatticeWeight(LatticeWeight(0.5, 0.5), [9])
    w.SetWeight(LatticeWeight(7, 8))
    w.SetString((1,))
    assert w == CompactLatticeWeight(LatticeWeight(7, 8), [1])
    assert (CompactLatticeWeight(LatticeWeight(1, 2), [1, 2])
            != CompactLatticeWeight(LatticeWeight(1, 2), [1, 2, 3]))
    nw = CompactLatticeWeight.NoWeight()
    assert nw != nw and not nw.Member()


def test_compact_weight_parts_are_copies():
    w = CompactLatticeWeight(LatticeWeight(1, 2), [1])
    part = w.Weight()
    part.SetValue1(7)
    labels = w.String()
    labels.append(5)
    assert w == CompactLatticeWeight(LatticeWeight(1, 2), [1])
    given = LatticeWeight(3, 4)
    w.SetWeight(given)
    given.SetValue1(0)
    assert pair(w.Weight()) == (3.0, 4.0)


@pytest.mark.parametrize("w, member", [
    (CompactLatticeWeight.Zero(), True),
    (CompactLatticeWeight(LatticeWeight.Zero(), [1]), False),
    (CompactLatticeWeight(LatticeWeight(1, 2), [1]), True),
    (CompactLatticeWeight(LatticeWeight(inf, 0), []), False),
])
def test_compact_member(w, member):
    assert w.Member() is member


@pytest.mark.parametrize("w, text", [
    (CompactLatticeWeight(LatticeWeight(1.5, 2), [3, 4, 5]), "1.5,2,3_4_5"),
    (CompactLatticeWeight.One(), "0,0,"),
    (CompactLatticeWeight.Zero(), "Infinity,Infinity,"),
    (CompactLatticeWeight.NoWeight(), "BadNumber,BadNumber,"),
    (CompactLatticeWeight(LatticeWeight(-inf, 0), [7]), "-Infinity,0,7"),
    (CompactLatticeWeight(LatticeWeight(1e-7, 1e6), [-1]), "1e-07,1e+06,-1"),
])
def test_compact_weight_text(w, text):
    assert str(w) == text


@pytest.mark.parametrize("call", [
    lambda: LatticeWeight(1, 2) == 5,
    lambda: LatticeWeight(1, 2) != "x",
    lambda: LatticeWeight(1, 2) == None,  # noqa: E711
    lambda: LatticeWeight(1, 2) == CompactLatticeWeight(),
    lambda: CompactLatticeWeight() == LatticeWeight(),
    lambda: LatticeWeight(None),
    lambda: LatticeWeight("a", 1),
    lambda: LatticeWeight(1, 2, 3),
    lambda: LatticeWeight().SetValue1("x"),
    lambda: CompactLatticeWeight(None, []),
    lambda: CompactLatticeWeight(LatticeWeight(), "12"),
    lambda: CompactLatticeWeight(LatticeWeight(), [1.0]),
    lambda: CompactLatticeWeight(LatticeWeight(), [2 ** 31]),
    lambda: CompactLatticeWeight().SetWeight(None),
    lambda: CompactLatticeWeight().SetString(b"ab"),
    lambda: fstext.ScaleTupleWeight(None, [[1, 0], [0, 1]]),
    lambda: fstext.ScaleTupleWeight(LatticeWeight(), [["a", 0], [0, 1]]),
])
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call()


def test_failed_call_leaves_object_unchanged():
    w = CompactLatticeWeight(LatticeWeight(1, 2), [1])
    with pytest.raises(TypeError):
        w.SetString([1, "x"])
    assert w.String() == [1]
