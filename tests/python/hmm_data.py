"""Shared fixtures of the hmm and tree tests: the trained models, trees and
alignments in tests/data, and streams over files."""

from _zemba import hmm, tree, util
from testkit import DATA, path  # noqa: F401


def text(*parts):
    with open(path(*parts)) as f:
        return f.read()


def model(name="mono"):
    tm = hmm.TransitionModel()
    util.ReadKaldiObject(path("hmm", name + "_trans.mdl"), tm)
    return tm


def topology():
    topo = hmm.HmmTopology()
    inp = util.Input()
    assert inp.Open(path("hmm", "topo"), True) == [True, False]
    topo.Read(inp.Stream(), False)
    return topo


def archive(name):
    out = []
    with open(path("hmm", name)) as f:
        for line in f:
            fields = line.split()
            if fields:
                out.append((fields[0], [int(x) for x in fields[1:]]))
    return out


def write_with(tmp_path, name, binary, writer):
    """Calls writer(stream, binary) on a new file; returns its path."""
    p = str(tmp_path / name)
    out = util.Output(p, binary)
    writer(out.Stream(), binary)
    assert out.Close()
    return p


def read_with(p, reader):
    """Calls reader(stream, binary) on the file, its mode from its header."""
    inp = util.Input()
    opened, binary = inp.Open(p, True)
    assert opened
    return reader(inp.Stream(), binary)
