"""A stand-in for the OpenFst Python wrapper ("pywrapfst") in tests.

It publishes the part of the wrapper's interface that the module uses: FST
objects of class `Fst` (and its subclass `MutableFst`) with `arc_type()` and
`write_to_string()`, and the mutable `SymbolTable` with `add_symbol`,
`find`, `num_symbols`, `available_key` and iteration over (key, symbol)
pairs. Install it with `install()`, which puts it into sys.modules under the
wrapper's name.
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


class SymbolTable:
    def __init__(self, name="<unspecified>"):
        self._name = name
        self._by_key = {}
        self._by_symbol = {}
        self._available = 0

    @classmethod
    def read_text(cls, filename):
        table = cls(filename)
        with open(filename) as f:
            for line in f:
                fields = line.split()
                if fields:
                    table.add_symbol(fields[0], int(fields[1]))
        return table

    def add_symbol(self, symbol, key=-1):
        if symbol in self._by_symbol:
            return self._by_symbol[symbol]
        if key == -1:
            key = self._available
        self._by_key[key] = symbol
        self._by_symbol[symbol] = key
        self._available = max(self._available, key + 1)
        return key

    def find(self, key):
        if isinstance(key, str):
            return self._by_symbol.get(key, -1)
        return self._by_key.get(key, "")

    def num_symbols(self):
        return len(self._by_key)

    def available_key(self):
        return self._available

    def __iter__(self):
        return iter(sorted(self._by_key.items()))


def install(monkeypatch):
    monkeypatch.setitem(sys.modules, "pywrapfst", sys.modules[__name__])
