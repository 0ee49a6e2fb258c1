"""Shared pieces of the graph-building tests: the monophone system's lexicon,
grammar and decoding graph in tests/data, and OpenFst's command-line tools
as the reference (composition, random equivalence)."""
import os
import shutil
import subprocess

import pytest

from conftest import DATA_DIR
from _zemba import fstext, hmm, tree, util

FST_DIR = os.path.join(DATA_DIR, "fst")
HAVE_TOOLS = all(shutil.which(t) for t in ("fstcompose", "fstequivalent"))
needs_tools = pytest.mark.skipif(not HAVE_TOOLS,
                                 reason="OpenFst's command-line tools missing")
DISAMBIG = [87, 88]  # fst/disambig.int of the monophone system


def read_fst(name):
    """A VectorFst of the file, vector or const."""
    return fstext.CastOrConvertToVectorFst(
        fstext.ReadFstKaldiGeneric(os.path.join(FST_DIR, name)))


def mono_model():
    tm = hmm.TransitionModel()
    util.ReadKaldiObject(os.path.join(DATA_DIR, "hmm", "mono_trans.mdl"), tm)
    return tm


def mono_tree():
    ctx = tree.ContextDependency()
    util.ReadKaldiObject(os.path.join(DATA_DIR, "tree", "mono_tree"), ctx)
    return ctx


def random_equivalent(a, b, tmp_path, npath=1000):
    """fstequivalent --random of two FSTs: 0 equivalent, 2 not, 1 error."""
    pa, pb = str(tmp_path / "a.fst"), str(tmp_path / "b.fst")
    a.Write(pa)
    b.Write(pb)
    return subprocess.run(["fstequivalent", "--random", "--npath=%d" % npath,
                           "--seed=1", "--delta=1e-4", pa, pb]).returncode


def openfst_compose(a, b, tmp_path):
    pa, pb, out = (str(tmp_path / n) for n in ("ca.fst", "cb.fst", "c.fst"))
    a.Write(pa)
    b.Write(pb)
    subprocess.run(["fstcompose", pa, pb, out], check=True)
    return fstext.VectorFst.Read(out)


def arcs(f, s):
    it = fstext.VectorFstArcIterator(f, s)
    out = []
    while not it.Done():
        a = it.Value()
        out.append((a.ilabel, a.olabel, a.weight, a.nextstate))
        it.Next()
    return out


def num_arcs(f):
    return sum(len(arcs(f, s)) for s in range(f.NumStates()))


def linear(labels, olabels=None, final=0.0):
    """A one-path FST of `labels` (output `olabels`, default the same)."""
    olabels = labels if olabels is None else olabels
    f = fstext.VectorFst()
    f.AddState()
    f.SetStart(0)
    for i, (il, ol) in enumerate(zip(labels, olabels)):
        f.AddState()
        f.AddArc(i, fstext.StdArc(il, ol, 0.0, i + 1))
    f.SetFinal(len(labels), final)
    return f
