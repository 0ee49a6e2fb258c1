import ctypes
import os
import shutil
import subprocess

import pytest

from conftest import DATA_DIR
from _zemba import fstext, util

VectorFst = fstext.VectorFst
StdArc = fstext.StdArc
FST_DIR = os.path.join(DATA_DIR, "fst")
HAVE_TOOLS = shutil.which("fstequivalent") is not None
needs_tools = pytest.mark.skipif(not HAVE_TOOLS, reason="OpenFst tools missing")


def read(name):
    return fstext.ReadFstKaldi(os.path.join(FST_DIR, name))


def equivalent(a, b, tmp_path, delta="1e-4"):
    """fstequivalent --random: 0 equivalent, 2 not, 1 error."""
    pa, pb = str(tmp_path / "a.fst"), str(tmp_path / "b.fst")
    fstext.WriteFstKaldi(a, pa)
    fstext.WriteFstKaldi(b, pb)
    return subprocess.run(
        ["fstequivalent", "--random", "--npath=1000", "--seed=1",
         "--delta=" + delta, pa, pb]).returncode


def build(arcs, finals, start=0):
    f = VectorFst()
    n = 1 + max([start] + [max(a[0], a[4]) for a in arcs] + list(finals))
    for _ in range(n):
        f.AddState()
    f.SetStart(start)
    for s, i, o, w, t in arcs:
        f.AddArc(s, StdArc(i, o, w, t))
    for s, w in finals.items():
        f.SetFinal(s, w)
    return f


def is_input_deterministic(f):
    for s in range(f.NumStates()):
        it = fstext.VectorFstArcIterator(f, s)
        labels = []
        while not it.Done():
            labels.append(it.Value().ilabel)
            it.Next()
        # Output strings are spelt as epsilon-input chains.
        if len(labels) != len(set(labels)) or (0 in labels and len(labels) > 1):
            return False
    return True


@needs_tools
def test_golden_lexicon(tmp_path):
    det = VectorFst()
    assert fstext.DeterminizeStar(read("L_disambig.fst"), det) is False
    assert is_input_deterministic(det)
    golden = read("L_disambig_detmin.fst")
    assert equivalent(det, golden, tmp_path) == 0
    assert equivalent(det, read("L.fst"), tmp_path) == 2
    fstext.MinimizeEncoded(det)
    assert equivalent(det, golden, tmp_path, "0.05") == 0
    fstext.MinimizeEncoded(golden)
    assert equivalent(det, golden, tmp_path) == 0


@needs_tools
@pytest.mark.parametrize("seed", range(1, 9))
def test_random_acyclic_acceptors_match_openfst(seed, tmp_path):
    opts = fstext.RandFstOptions()
    opts.acyclic = True
    ctypes.CDLL(None).srand(seed)  # the toolkit draws from rand()
    f = fstext.RandFst(opts)
    fstext.ClearSymbols(False, True, f)  # epsilon outputs: functional
    star, lattice = VectorFst(), VectorFst()
    assert fstext.DeterminizeStar(f, star) is False
    assert fstext.DeterminizeLattice(f, lattice) is True
    path = str(tmp_path / "f.fst")
    fstext.WriteFstKaldi(f, path)
    ref = str(tmp_path / "ref.fst")
    subprocess.run("fstrmepsilon %s | fstdeterminize - %s" % (path, ref),
                   shell=True, check=True)
    reference = fstext.ReadFstKaldi(ref)
    assert equivalent(star, reference, tmp_path) == 0
    assert equivalent(lattice, reference, tmp_path) == 0


def test_max_states_and_allow_partial():
    l = read("L_disambig.fst")
    assert fstext.DeterminizeStar(l, VectorFst(), max_states=5,
                                  allow_partial=True) is True
    with pytest.raises(util.KaldiFatalError,
                       match="Determinization aborted since passed 5 states"):
        fstext.DeterminizeStar(l, VectorFst(), max_states=5)
    # debug_ptr=False is the default.
    a, b = VectorFst(), VectorFst()
    fstext.DeterminizeStar(l, a, debug_ptr=False)
    fstext.DeterminizeStar(l, b)
    assert a.NumStates() == b.NumStates()


def test_non_functional_input():
    f = build([(0, 1, 5, 2.0, 1), (0, 1, 6, 1.0, 2)], {1: 0.0, 2: 0.0})
    with pytest.raises(util.KaldiFatalError,
                       match="FST was not functional -> not determinizable"):
        fstext.DeterminizeStar(f, VectorFst())
    out = VectorFst()
    assert fstext.DeterminizeLattice(f, out) is True
    assert is_input_deterministic(out)


def test_negative_epsilon_cycle_never_hangs():
    f = build([(0, 1, 1, 0.0, 1), (1, 0, 0, -1.0, 2), (2, 0, 0, -1.0, 1)],
              {2: 0.0})
    with pytest.raises(util.KaldiFatalError,
                       match="times during epsilon closure"):
        fstext.DeterminizeStar(f, VectorFst())
    g = VectorFst(f)
    with pytest.raises(util.KaldiFatalError,
                       match="times during epsilon closure"):
        fstext.DeterminizeStarInLog(g)
    assert fstext.DeterminizeLattice(f, VectorFst()) is False
    opts = fstext.DeterminizeLatticeOptions()
    opts.max_loop = 10
    assert fstext.DeterminizeLattice(f, VectorFst(), opts) is False


def test_lattice_options():
    o = fstext.DeterminizeLatticeOptions()
    assert (o.delta, o.max_mem, o.max_loop) == (0.0009765625, -1, -1)
    o.delta = 0.1
    assert o.delta != 0.1 and abs(o.delta - 0.1) < 1e-7
    o.max_mem = 10
    assert fstext.DeterminizeLattice(read("L_disambig.fst"), VectorFst(),
                                     o) is False


@pytest.mark.parametrize("fn", [fstext.DeterminizeStar,
                                fstext.DeterminizeLattice])
def test_none_is_refused(fn):
    with pytest.raises(TypeError):
        fn(read("L_disambig.fst"), None)
    with pytest.raises(TypeError):
        fn(None, VectorFst())
