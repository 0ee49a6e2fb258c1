"""Pruned lattice determinisation: the option records, the toolkit's own
outputs on the monophone decode, best paths of small lattices built here,
the limits of a lattice that blows up, refusals and the interpreter lock."""
import math
import random
import time

import pytest

from _zemba import fstext, hmm, lat, util
from testkit import longest_gap_fraction, path

LatticeWeight = fstext.LatticeWeight
Lattice, CompactLattice, LatticeArc = lat.Lattice, lat.CompactLattice, lat.LatticeArc
Opts, PhoneOpts = lat.DeterminizeLatticePrunedOptions, lat.DeterminizeLatticePhonePrunedOptions
ACWT = 0.083333
INF = math.inf


def transition_model():
    inp = util.Input()
    ok, binary = inp.Open(path("gmm", "mono_final.mdl"), True)
    assert ok
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    return tm


def read(reader_cls, *parts):
    reader = reader_cls("ark:" + path(*parts))
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value()))
        reader.Next()
    return out


def arcs(f, s):
    it = (lat.LatticeArcIterator if isinstance(f, Lattice)
          else lat.CompactLatticeArcIterator)(f, s)
    out = []
    while not it.Done():
        out.append(it.Value())
        it.Next()
    return out


def weight_of(w):
    return (w.Value1(), w.Value2())


def invert_scale_sort(f, acwt=1.0):
    """The lattice with its labels swapped, acoustic costs scaled, states in
    topological order and arcs sorted on input label."""
    g = Lattice()
    for _ in range(f.NumStates()):
        g.AddState()
    g.SetStart(f.Start())
    for s in range(f.NumStates()):
        fw = f.Final(s)
        if fw != LatticeWeight.Zero():
            g.SetFinal(s, LatticeWeight(fw.Value1(), fw.Value2() * acwt))
        for a in arcs(f, s):
            g.AddArc(s, LatticeArc(a.olabel, a.ilabel,
                                   LatticeWeight(a.weight.Value1(),
                                                 a.weight.Value2() * acwt),
                                   a.nextstate))
    g.TopSort()
    h = Lattice()
    for _ in range(g.NumStates()):
        h.AddState()
    h.SetStart(g.Start())
    for s in range(g.NumStates()):
        h.SetFinal(s, g.Final(s))
        for a in sorted(arcs(g, s), key=lambda a: a.ilabel):
            h.AddArc(s, a)
    return h


def compact_paths(clat):
    """{input labels: (cost, string)} over every path; each input sequence
    must appear once."""
    out = {}

    def walk(s, labels, string, cost):
        fw = clat.Final(s)
        if fw != fstext.CompactLatticeWeight.Zero():
            key = tuple(labels)
            assert key not in out, "input sequence on two paths"
            w = fw.Weight()
            out[key] = (cost + w.Value1() + w.Value2(),
                        tuple(string + list(fw.String())))
        for a in arcs(clat, s):
            w = a.weight.Weight()
            walk(a.nextstate, labels + ([a.ilabel] if a.ilabel else []),
                 string + list(a.weight.String()),
                 cost + w.Value1() + w.Value2())

    if clat.Start() >= 0:
        walk(clat.Start(), [], [], 0.0)
    return out


def best_paths(lattice):
    """{input labels: (cost, output labels)} of the best path of each input
    sequence."""
    out = {}

    def walk(s, ins, outs, cost):
        fw = lattice.Final(s)
        if fw != LatticeWeight.Zero():
            c = cost + fw.Value1() + fw.Value2()
            key = tuple(ins)
            if key not in out or c < out[key][0]:
                out[key] = (c, tuple(outs))
        for a in arcs(lattice, s):
            walk(a.nextstate, ins + ([a.ilabel] if a.ilabel else []),
                 outs + ([a.olabel] if a.olabel else []),
                 cost + a.weight.Value1() + a.weight.Value2())

    walk(lattice.Start(), [], [], 0.0)
    return out


def random_lattice(rng, n):
    f = Lattice()
    for _ in range(n):
        f.AddState()
    f.SetStart(0)
    for s in range(n - 1):
        for _ in range(rng.randint(1, 3)):
            f.AddArc(s, LatticeArc(rng.randint(0, 3), rng.randint(0, 5),
                                   LatticeWeight(rng.uniform(0, 4),
                                                 rng.uniform(0, 4)),
                                   rng.randint(s + 1, min(n - 1, s + 3))))
    f.SetFinal(n - 1, LatticeWeight(rng.uniform(0, 4), 0.0))
    return f


def as_compact(lattice_out):
    clat = CompactLattice()
    fstext.ConvertLattice(lattice_out, clat, False)
    return clat


def test_option_texts_and_defaults():
    assert str(Opts()) == ("delta: 0.000976562\nmax_mem: -1\nmax_loop: -1\n"
                           "max_states: -1\nmax_arcs: -1\nretry_cutoff: 0.5\n")
    assert str(PhoneOpts()) == ("delta: 0.000976562\nmax_mem: 50000000\n"
                                "phone_determinize: 1\nword_determinize: 1\n"
                                "minimize: 0\n")
    o = Opts()
    with pytest.raises(TypeError):
        o.max_arcs = 2 ** 31
    assert o.max_arcs == -1
    o.retry_cutoff = 0.2
    assert o.retry_cutoff == 0.20000000298023224


def test_decoder_lattices_at_beam_four_match_the_toolkit():
    # lattice-determinize-pruned --acoustic-scale=0.083333 --beam=4 of the
    # decoder's lattices, in the lattice output form here.
    lats = read(lat.SequentialLatticeReader, "fst", "mono_lat.ark")
    want = read(lat.SequentialCompactLatticeReader, "lat",
                "mono_lat_detpruned_beam4.txt")
    assert [k for k, _ in lats] == [k for k, _ in want]
    opts = Opts()
    opts.max_mem, opts.max_loop = 50000000, 0
    for (key, lattice), (_, expected) in zip(lats, want):
        out = Lattice()
        assert lat.DeterminizeLatticePruned(invert_scale_sort(lattice, ACWT),
                                            4.0, out, opts) is True
        clat = as_compact(out)
        clat.ScaleLattice(acoustic_scale=1.0 / ACWT)
        got, exp = compact_paths(clat), compact_paths(expected)
        assert got.keys() == exp.keys(), key
        for k in exp:
            assert got[k][1] == exp[k][1], key
            assert got[k][0] == pytest.approx(exp[k][0], rel=1e-4), key


def test_wrapper_gives_the_decoder_lattices():
    tm = transition_model()
    raw = read(lat.SequentialLatticeReader, "lat", "mono_lat_raw.txt")
    want = read(lat.SequentialCompactLatticeReader, "fst", "mono_lat.ark")
    for (key, lattice), (_, expected) in zip(raw, want):
        lattice.ScaleLattice(acoustic_scale=ACWT)
        clat = CompactLattice()
        assert lat.DeterminizeLatticePhonePrunedWrapper(
            tm, lattice, 6.0, clat) is True
        clat.ScaleLattice(acoustic_scale=1.0 / ACWT)
        assert clat.NumStates() == expected.NumStates(), key
        for s in range(expected.NumStates()):
            a, b = arcs(clat, s), arcs(expected, s)
            assert [(x.ilabel, x.nextstate, list(x.weight.String())) for x in a] == \
                [(x.ilabel, x.nextstate, list(x.weight.String())) for x in b]
            for x, y in zip(a, b):
                assert weight_of(x.weight.Weight()) == pytest.approx(
                    weight_of(y.weight.Weight()), rel=1e-3)


def test_phone_pruned_forms_agree_with_the_wrapper():
    tm = transition_model()
    key, lattice = read(lat.SequentialLatticeReader, "lat", "mono_lat_raw.txt")[1]
    prepared = invert_scale_sort(lattice, ACWT)
    const_out, wrapped = CompactLattice(), CompactLattice()
    assert lat.DeterminizeLatticePhonePruned(tm, prepared, 6.0, const_out)
    const_out.Connect()
    scaled = Lattice(lattice)
    scaled.ScaleLattice(acoustic_scale=ACWT)
    assert lat.DeterminizeLatticePhonePrunedWrapper(tm, scaled, 6.0, wrapped)
    assert compact_paths(const_out).keys() == compact_paths(wrapped).keys()
    # The constant form leaves its input as it was.
    assert prepared.NumStates() == invert_scale_sort(lattice, ACWT).NumStates()


@pytest.mark.parametrize("seed", range(30))
def test_infinite_beam_keeps_the_best_path_of_each_word_sequence(seed):
    rng = random.Random(seed)
    lattice = random_lattice(rng, rng.randint(3, 9))
    want = best_paths(lattice)
    out = Lattice()
    assert lat.DeterminizeLatticePruned(lattice, INF, out) is True
    got = compact_paths(as_compact(out))
    assert got.keys() == want.keys()
    for k, (cost, outs) in want.items():
        assert got[k][0] == pytest.approx(cost, abs=1e-3)
        assert got[k][1] == outs


def test_default_options_and_the_callers_options_unchanged():
    rng = random.Random(3)
    lattice = random_lattice(rng, 9)
    a, b = Lattice(), Lattice()
    assert lat.DeterminizeLatticePruned(lattice, 2.0, a) == \
        lat.DeterminizeLatticePruned(lattice, 2.0, b, Opts())
    assert a.write_to_string() == b.write_to_string()
    opts = Opts()
    opts.max_states = 1
    before = str(opts)
    lat.DeterminizeLatticePruned(lattice, 2.0, b, opts)
    assert str(opts) == before


def blow_up_lattice(length=40, n=18, tid=7):
    """Words 1 and 2 on the input side; a word 1 at some position k and at
    k + n: about 2^n determinised states, every path of the same cost."""
    f = Lattice()
    wait = [f.AddState() for _ in range(length + 1)]
    done = [f.AddState() for _ in range(length + 1)]
    f.SetStart(wait[0])
    f.SetFinal(done[length], LatticeWeight.One())
    w = LatticeWeight(0.5, 0.5)
    for i in range(length):
        for word in (1, 2):
            f.AddArc(wait[i], LatticeArc(word, tid, w, wait[i + 1]))
            f.AddArc(done[i], LatticeArc(word, tid, w, done[i + 1]))
    for k in range(length - n):
        prev = f.AddState()
        f.AddArc(wait[k], LatticeArc(1, tid, w, prev))
        for _ in range(1, n):
            nxt = f.AddState()
            for word in (1, 2):
                f.AddArc(prev, LatticeArc(word, tid, w, nxt))
            prev = nxt
        f.AddArc(prev, LatticeArc(1, tid, w, done[k + n + 1]))
    f.TopSort()
    return f


@pytest.mark.parametrize("field, value", [
    ("max_states", 2000), ("max_arcs", 4000), ("max_mem", 2000000)])
def test_a_blow_up_stops_at_the_limit(field, value):
    lattice = blow_up_lattice()
    opts = Opts()
    setattr(opts, field, value)
    out = Lattice()
    start = time.perf_counter()
    assert lat.DeterminizeLatticePruned(lattice, 10.0, out, opts) is False
    assert time.perf_counter() - start < 10.0
    assert out.NumStates() > 10


def cyclic_lattice():
    f = Lattice()
    f.AddState()
    f.AddState()
    f.SetStart(0)
    f.AddArc(0, LatticeArc(1, 1, LatticeWeight(1, 0), 1))
    f.AddArc(1, LatticeArc(2, 2, LatticeWeight(1, 0), 0))
    f.SetFinal(1, LatticeWeight.One())
    return f


def test_refusals():
    out = Lattice()
    with pytest.raises(util.KaldiFatalError, match="topologically sorted"):
        lat.DeterminizeLatticePruned(cyclic_lattice(), 5.0, out)
    unsorted = Lattice()
    unsorted.AddState()
    unsorted.AddState()
    unsorted.SetStart(1)
    unsorted.AddArc(1, LatticeArc(1, 1, LatticeWeight(1, 0), 0))
    unsorted.SetFinal(0, LatticeWeight.One())
    with pytest.raises(util.KaldiFatalError, match="topologically sorted"):
        lat.DeterminizeLatticePruned(unsorted, 5.0, out)
    good = random_lattice(random.Random(1), 5)
    for beam in (0.0, -1.0, math.nan):
        with pytest.raises(util.KaldiFatalError, match="beam"):
            lat.DeterminizeLatticePruned(good, beam, out)
    for cutoff in (-0.5, 1.0):
        opts = Opts()
        opts.retry_cutoff = cutoff
        with pytest.raises(util.KaldiFatalError, match="retry_cutoff"):
            lat.DeterminizeLatticePruned(good, 5.0, out, opts)
    with pytest.raises(TypeError):
        lat.DeterminizeLatticePruned(good, 5.0, CompactLattice())
    with pytest.raises(TypeError):
        lat.DeterminizeLatticePruned(good, 5.0, None)
    tm = transition_model()
    with pytest.raises(util.KaldiFatalError, match="Topological sorting"):
        lat.DeterminizeLatticePhonePrunedWrapper(tm, cyclic_lattice(), 5.0,
                                                 CompactLattice())
    with pytest.raises(TypeError):
        lat.DeterminizeLatticePhonePrunedWrapper(tm, None, 5.0, CompactLattice())


def test_delete_phones():
    f = Lattice()
    for _ in range(3):
        f.AddState()
    f.SetStart(0)
    f.AddArc(0, LatticeArc(5, 1, LatticeWeight.One(), 1))
    f.AddArc(1, LatticeArc(9, 2, LatticeWeight.One(), 2))
    f.AddArc(1, LatticeArc(10, 3, LatticeWeight.One(), 2))
    lat.DeterminizeLatticeDeletePhones(9, f)
    assert [a.ilabel for s in range(3) for a in arcs(f, s)] == [5, 0, 0]
    with pytest.raises(TypeError):
        lat.DeterminizeLatticeDeletePhones(9.0, f)


def test_wrapper_releases_the_lock_and_the_others_keep_it():
    tm = transition_model()
    lattice = blow_up_lattice(length=40, n=14)
    # Raw form: transition-ids in, words out.
    raw = Lattice()
    for _ in range(lattice.NumStates()):
        raw.AddState()
    raw.SetStart(lattice.Start())
    for s in range(lattice.NumStates()):
        raw.SetFinal(s, lattice.Final(s))
        for a in arcs(lattice, s):
            raw.AddArc(s, LatticeArc(a.olabel, a.ilabel, a.weight, a.nextstate))
    opts = PhoneOpts()
    opts.max_mem = 2000000

    def wrapper():
        assert lat.DeterminizeLatticePhonePrunedWrapper(
            tm, Lattice(raw), 10.0, CompactLattice(), opts) is False

    assert min(longest_gap_fraction(wrapper) for _ in range(2)) < 0.5
    det_opts = Opts()
    det_opts.max_mem = 2000000

    def plain():
        lat.DeterminizeLatticePruned(lattice, 10.0, Lattice(), det_opts)

    assert max(longest_gap_fraction(plain) for _ in range(2)) > 0.5
