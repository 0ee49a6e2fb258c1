import random
import sys

import pytest

import fake_pywrapfst
from _zemba import fstext
from test_fstext_fst_classes import content, random_fst


def test_without_the_wrapper_the_import_error_is_raised(monkeypatch):
    monkeypatch.setitem(sys.modules, "pywrapfst", None)
    with pytest.raises(ImportError):
        fstext.VectorFst.from_pynini(object())


@pytest.mark.parametrize("seed", range(3))
def test_copy_of_a_wrapper_fst(monkeypatch, seed):
    fake_pywrapfst.install(monkeypatch)
    f = random_fst(random.Random(seed))
    t = fstext.SymbolTable()
    t.AddSymbol("<eps>")
    f.SetInputSymbols(t)
    wrapped = fake_pywrapfst.MutableFst(f.write_to_string())
    g = fstext.VectorFst.from_pynini(wrapped)
    assert type(g) is fstext.VectorFst and content(g) == content(f)
    assert list(g.InputSymbols()) == [(0, "<eps>")]
    g.AddState()
    assert fstext.VectorFst.from_string(wrapped.write_to_string()).NumStates() \
        == f.NumStates()


def test_const_and_empty_wrapper_fsts(monkeypatch):
    fake_pywrapfst.install(monkeypatch)
    f = random_fst(random.Random(9))
    c = fake_pywrapfst.Fst(fstext.ConstFst(f).write_to_string())
    assert content(fstext.VectorFst.from_pynini(c)) == content(f)
    e = fstext.VectorFst.from_pynini(
        fake_pywrapfst.Fst(fstext.VectorFst().write_to_string()))
    assert (e.NumStates(), e.Start()) == (0, -1)


@pytest.mark.parametrize("obj", [None, "fst", 3, fstext.VectorFst(),
                                 fake_pywrapfst.Fst(b"", arc_type="log")])
def test_unsuitable_objects_raise_type_error(monkeypatch, obj):
    fake_pywrapfst.install(monkeypatch)
    with pytest.raises(TypeError):
        fstext.VectorFst.from_pynini(obj)
