"""Supervision on the root module: fields and their conversions, copies,
Swap, the summary text, and the handles to the FST fields."""
import gc

import pytest

import _zemba
from _zemba import fstext

Supervision = _zemba.Supervision
INT_MIN, INT_MAX = -2147483648, 2147483647


def linear(n):
    f = fstext.VectorFst()
    s = f.AddState()
    f.SetStart(s)
    for i in range(n):
        t = f.AddState()
        f.AddArc(s, fstext.StdArc(i + 1, i + 1, 0.0, t))
        s = t
    f.SetFinal(s, 0.0)
    return f


def test_defaults_and_text():
    s = Supervision()
    assert (s.weight, s.num_sequences, s.frames_per_sequence, s.label_dim) == \
        (1.0, 1, -1, -1)
    assert s.fst.NumStates() == 0
    assert s.e2e_fsts == [] and s.alignment_pdfs == []
    assert str(s) == ("weight: 1\nnum_sequences: 1\nframes_per_sequence: -1\n"
                      "label_dim: -1\n")
    assert Supervision.__module__ == "_zemba"
    assert Supervision.__doc__.startswith("struct Supervision is the fully-processed")
    assert Supervision.label_dim.__doc__.startswith(
        "the maximum possible value of the labels in 'fst' (which go from 1 to "
        "label_dim).")
    assert not hasattr(Supervision, "Read") and not hasattr(Supervision, "Write")


@pytest.mark.parametrize("weight, text", [(0.5, "0.5"), (0.00001, "1e-05"),
                                          (2e6, "2e+06"), (0.1234567, "0.123457")])
def test_weight_text(weight, text):
    s = Supervision()
    s.weight = weight
    assert str(s).splitlines()[0] == "weight: " + text


def test_field_conversions():
    s = Supervision()
    s.weight = 0.1
    assert s.weight == 0.10000000149011612
    s.num_sequences = INT_MIN
    assert s.num_sequences == INT_MIN
    for field in ("num_sequences", "frames_per_sequence", "label_dim"):
        for bad in (INT_MAX + 1, 1.5, None, "1"):
            with pytest.raises(TypeError):
                setattr(s, field, bad)
    assert s.num_sequences == INT_MIN
    for bad in (None, 5, Supervision()):
        with pytest.raises(TypeError):
            s.fst = bad
    for bad in ("ab", b"ab", [linear(1), 3], 5):
        with pytest.raises(TypeError):
            s.e2e_fsts = bad
    with pytest.raises(TypeError):
        s.alignment_pdfs = [1, "x"]
    with pytest.raises(TypeError):
        s.alignment_pdfs = "12"


def test_copy_and_swap():
    a = Supervision()
    a.weight, a.num_sequences, a.frames_per_sequence, a.label_dim = 0.5, 2, 3, 4
    a.fst = linear(3)
    a.e2e_fsts = (linear(1), linear(2))
    a.alignment_pdfs = [1, 2]
    b = Supervision(a)
    a.fst = linear(1)
    a.alignment_pdfs = []
    assert b.fst.NumStates() == 4 and b.alignment_pdfs == [1, 2]
    b.label_dim = 9
    assert a.label_dim == 4
    c = Supervision()
    c.Swap(b)
    assert (c.weight, c.num_sequences, c.frames_per_sequence, c.label_dim) == \
        (0.5, 2, 3, 9)
    assert [f.NumStates() for f in c.e2e_fsts] == [2, 3]
    assert c.alignment_pdfs == [1, 2] and c.fst.NumStates() == 4
    assert (b.weight, b.label_dim, b.e2e_fsts) == (1.0, -1, [])
    c.Swap(c)
    assert c.label_dim == 9
    with pytest.raises(TypeError):
        c.Swap(None)
    with pytest.raises(TypeError):
        c.Swap(other=b)
    with pytest.raises(TypeError):
        Supervision(None)


def test_lists_are_copies():
    s = Supervision()
    s.alignment_pdfs = (3, 4)
    pdfs = s.alignment_pdfs
    pdfs.append(5)
    assert s.alignment_pdfs == [3, 4]
    assert s.alignment_pdfs is not s.alignment_pdfs
    s.e2e_fsts = (linear(1),)
    assert len(s.e2e_fsts) == 1
    s.e2e_fsts.append(linear(2))
    assert len(s.e2e_fsts) == 1
    s.e2e_fsts = []
    assert s.e2e_fsts == []


def test_fst_field_is_the_supervisions_own():
    s = Supervision()
    s.fst = linear(2)
    f = s.fst
    f.AddState()
    assert s.fst.NumStates() == 4
    s.fst = linear(5)
    assert f.NumStates() == 6  # the field itself, now holding the new FST
    del s
    gc.collect()
    assert f.NumStates() == 6


def test_e2e_elements_survive_replacement_and_swap():
    s = Supervision()
    s.e2e_fsts = [linear(1), linear(2)]
    first, second = s.e2e_fsts
    first.AddState()
    assert s.e2e_fsts[0].NumStates() == 3
    s.e2e_fsts = [linear(7)]
    assert first.NumStates() == 3 and second.NumStates() == 3
    first.AddState()
    assert s.e2e_fsts[0].NumStates() == 8
    held = s.e2e_fsts[0]
    other = Supervision()
    other.e2e_fsts = [linear(4)]
    mine = other.e2e_fsts[0]
    s.Swap(other)
    assert [f.NumStates() for f in s.e2e_fsts] == [5]
    assert [f.NumStates() for f in other.e2e_fsts] == [8]
    assert held.NumStates() == 8 and mine.NumStates() == 5
    held.AddState()
    assert other.e2e_fsts[0].NumStates() == 8
    del s, other
    gc.collect()
    assert held.NumStates() == 9 and mine.NumStates() == 5
    assert first.NumStates() == 4
