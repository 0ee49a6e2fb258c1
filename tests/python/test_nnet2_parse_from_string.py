"""ParseFromString: one name=value field taken out of an initialiser line,
returned as (found, the line as left, the value as left)."""
import pytest

from _zemba import nnet2, util

DOC = ('Functions used in Init routines.  Suppose name=="foo", if "string" '
       'has a field like foo=12, this function will set "param" to 12 and '
       'remove that element from "string".  It returns true if the parameter '
       'was read.')


@pytest.mark.parametrize("name,string,param,want", [
    ("foo", "foo=12", 0, (True, "", 12)),
    ("foo", "bar=3", 7, (False, "bar=3", 7)),
    ("foo", "a=1 foo=-4 b=2", 0, (True, "a=1 b=2", -4)),
    ("foo", "foo=0.5", 1.0, (True, "", 0.5)),
    ("foo", "foo=0.1", 1.0, (True, "", 0.10000000149011612)),
    ("foo", "foo=1", True, (True, "", 1)),          # a bool is an int
    ("foo", "foo=1:2:3", [], (True, "", [1, 2, 3])),
    ("foo", "x=1", (5, 6), (False, "x=1", [5, 6])),
    ("foo", "foo=true", None, (True, "", True)),    # None reaches the bool form
    ("fo", "foo=3", 0, (False, "foo=3", 0)),        # whole names only
])
def test_fields(name, string, param, want):
    got = nnet2.ParseFromString(name, string, param)
    assert got == want
    assert type(got[2]) is type(want[2])


@pytest.mark.parametrize("string,param", [
    ("dim=abc", 0), ("dim=1.5", 0), ("dim=x", 1.0), ("dim=1:b", []),
    ("dim=maybe", None)])
def test_bad_values_raise(string, param):
    with pytest.raises(util.KaldiFatalError, match="Bad option " + string):
        nnet2.ParseFromString("dim", string, param)


def test_signatures_and_docstring():
    with pytest.raises(TypeError):
        nnet2.ParseFromString("dim", 3, 0)
    with pytest.raises(TypeError):
        nnet2.ParseFromString("dim", "dim=3", "x")
    doc = nnet2.ParseFromString.__doc__
    assert doc.count(DOC) == 4
