"""A stand-in for the OpenFst Python wrapper ("pywrapfst") in tests.

It publishes the part of the wrapper's interface that the module uses: FST
objects of class `Fst` (and its subclass `MutableFst`) with `arc_type()` and
`write_to_string()`. Install it with `install()`, which puts it into
sys.modules under the wrapper's name.
"""

import sys


class Fst:
    def __init__(self, data, arc_type="standard"):
        self._data = bytes(data)
        self._arc_type = arc_type

    def arc_type(self):
        return self._arc_type

    def write_to_string(self):
        return self._data


class MutableFst(Fst):
    pass


def install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pywrapfst", sys.modules[__name__])
