import pytest

from _zemba import fstext


def test_symbol_table_operations(tmp_path):
    t = fstext.SymbolTable("digits")
    assert t.Name() == "digits" and t.NumSymbols() == 0
    assert t.AddSymbol("<eps>") == 0
    assert t.AddSymbol("one") == 1
    assert t.AddSymbol("ten", 10) == 10
    assert t.AvailableKey() == 11
    assert (t.Find("one"), t.Find(10), t.Find("none"), t.Find(5)) == \
        (1, "ten", -1, "")
    assert t.Member("ten") and not t.Member(2)
    assert list(t) == [(0, "<eps>"), (1, "one"), (10, "ten")]
    assert t.GetNthKey(2) == 10 and len(t) == 3
    with pytest.raises(IndexError):
        t.GetNthKey(3)
    c = t.Copy()
    c.AddSymbol("more")
    assert t.NumSymbols() == 3 and c.NumSymbols() == 4
    text = str(tmp_path / "t.txt")
    assert t.WriteText(text)
    with open(text) as fh:
        assert fh.read() == "<eps>\t0\none\t1\nten\t10\n"
    assert list(fstext.SymbolTable.ReadText(text)) == list(t)
    binary = str(tmp_path / "t.syms")
    assert t.Write(binary)
    assert list(fstext.SymbolTable.Read(binary)) == list(t)
    assert fstext.SymbolTable.Read(str(tmp_path / "missing")) is None
    t.RemoveSymbol(1)
    assert t.Find(1) == ""
    u = fstext.SymbolTable()
    u.AddTable(t)
    assert u.Member("ten") and u.NumSymbols() == 2
    with pytest.raises(TypeError):
        u.AddTable(None)
