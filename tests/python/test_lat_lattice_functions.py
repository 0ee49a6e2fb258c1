"""The lattice functions of `lat`: state times, forward-backward, alphas and
betas, depth, pruning, phone conversion, boosting, best paths, expansion,
rescoring, composition with on-demand FSTs and the reading of linear
lattices. Small lattices are checked against the enumeration of their
paths; the monophone lattices against the toolkit's outputs."""
import functools
import math
import random

import pytest

from _zemba import fstext, gmm, lat, matrix, util
from testkit import longest_gap_fraction, path
import decoder_data as dd
import gmm_data

LW, CLW = fstext.LatticeWeight, fstext.CompactLatticeWeight
Lattice, CompactLattice = lat.Lattice, lat.CompactLattice
INF = math.inf
ACWT = 0.083333


# ---------------------------------------------------------------- builders

def lattice(arcs, finals, num_states=None, start=0):
    """arcs: (src, ilabel, olabel, graph, acoustic, dst); finals: {s: (g, a)}."""
    n = num_states or 1 + max([a[0] for a in arcs] + [a[5] for a in arcs]
                              + list(finals) + [0])
    f = Lattice()
    for _ in range(n):
        f.AddState()
    if start is not None:
        f.SetStart(start)
    for s, i, o, g, a, d in arcs:
        f.AddArc(s, lat.LatticeArc(i, o, LW(g, a), d))
    for s, (g, a) in finals.items():
        f.SetFinal(s, LW(g, a))
    return f


def clattice(arcs, finals, num_states=None, start=0):
    """arcs: (src, word, graph, acoustic, tids, dst); finals: {s: (g, a, tids)}."""
    n = num_states or 1 + max([a[0] for a in arcs] + [a[5] for a in arcs]
                              + list(finals) + [0])
    f = CompactLattice()
    for _ in range(n):
        f.AddState()
    if start is not None:
        f.SetStart(start)
    for s, w, g, a, tids, d in arcs:
        f.AddArc(s, lat.CompactLatticeArc(w, w, CLW(LW(g, a), tids), d))
    for s, (g, a, tids) in finals.items():
        f.SetFinal(s, CLW(LW(g, a), tids))
    return f


def arcs_of(f, s):
    it = (lat.LatticeArcIterator if isinstance(f, Lattice)
          else lat.CompactLatticeArcIterator)(f, s)
    out = []
    while not it.Done():
        out.append(it.Value())
        it.Next()
    return out


def wkey(w):
    if isinstance(w, CLW):
        return (w.Weight().Value1(), w.Weight().Value2(), tuple(w.String()))
    return (w.Value1(), w.Value2())


def content(f):
    return (f.Start(), [(wkey(f.Final(s)),
                         [(a.ilabel, a.olabel, wkey(a.weight), a.nextstate)
                          for a in arcs_of(f, s)])
                        for s in range(f.NumStates())])


def cost(w):
    k = wkey(w)
    return k[0] + k[1]


def paths(f):
    """Every complete path of an acyclic lattice: (total cost, acoustic cost,
    [(state, arc index)], labels), the labels being (ilabel, olabel) pairs,
    the strings of compact lattices included."""
    out = []
    if f.Start() < 0:
        return out

    def walk(s, total, ac, used, labels):
        fw = f.Final(s)
        if cost(fw) < INF:
            extra = tuple(fw.String()) if isinstance(fw, CLW) else ()
            out.append((total + cost(fw), ac + wkey(fw)[1], used,
                        tuple(labels) + (("final", extra),)))
        for i, a in enumerate(arcs_of(f, s)):
            lab = (a.ilabel, a.olabel)
            if isinstance(a.weight, CLW):
                lab += (tuple(a.weight.String()),)
            walk(a.nextstate, total + cost(a.weight), ac + wkey(a.weight)[1],
                 used + [(s, i)], labels + [lab])
    walk(f.Start(), 0.0, 0.0, [], [])
    return out


def logsumexp(xs):
    m = max(xs)
    return m + math.log(sum(math.exp(x - m) for x in xs))


def layered_lattice(rng, num_frames=4, width=3, eps_prob=0.3):
    """A random acyclic Lattice with consistent frames: states in layers, one
    layer per frame boundary, arcs with transition-ids 1..9 from a layer to
    the next and input-epsilon arcs within a layer (to later states)."""
    layers, n = [], 0
    for t in range(num_frames + 1):
        k = 1 if t == 0 else rng.randint(1, width)
        layers.append(list(range(n, n + k)))
        n += k
    arcs = []
    for t in range(num_frames):
        for s in layers[t]:
            for d in rng.sample(layers[t + 1], rng.randint(1, len(layers[t + 1]))):
                arcs.append((s, rng.randint(1, 9), rng.randint(0, 3),
                             round(rng.uniform(0, 3), 2),
                             round(rng.uniform(0, 3), 2), d))
            later = [d for d in layers[t] if d > s]
            if later and rng.random() < eps_prob:
                arcs.append((s, 0, rng.randint(1, 3), round(rng.uniform(0, 1), 2),
                             0.0, rng.choice(later)))
    finals = {s: (round(rng.uniform(0, 1), 2), round(rng.uniform(0, 1), 2))
              for s in layers[-1]}
    f = lattice(arcs, finals, n)
    # Every state reaches the end and is reached from the start.
    f.Connect()
    f.TopSort()
    return f


def random_clattice(rng, n=6, max_arcs=3):
    """A random acyclic, sorted CompactLattice from state 0."""
    arcs = []
    for s in range(n - 1):
        for _ in range(rng.randint(1, max_arcs)):
            d = rng.randrange(s + 1, n)
            arcs.append((s, rng.randint(0, 4), round(rng.uniform(0, 3), 2),
                         round(rng.uniform(0, 3), 2),
                         [rng.randint(1, 9) for _ in range(rng.randint(0, 3))],
                         d))
    finals = {n - 1: (0.5, 0.25, [])}
    if rng.random() < 0.5:
        finals[rng.randrange(n - 1)] = (1.0, 0.5, [7])
    f = clattice(arcs, finals, n)
    f.TopSort()
    return f


@functools.lru_cache(maxsize=None)
def _golden_clats():
    reader = lat.SequentialCompactLatticeReader(
        "ark:" + path("fst", "mono_lat.ark"))
    out = []
    while not reader.Done():
        out.append((reader.Key(), reader.Value().write_to_string()))
        reader.Next()
    return out


def golden_clats():
    """[(key, CompactLattice)] of the monophone decode, new objects each call."""
    return [(k, CompactLattice.from_string(b)) for k, b in _golden_clats()]


def to_lattice(clat):
    out = Lattice()
    fstext.ConvertLattice(clat, out)
    return out


def read_text_clats(name):
    reader = lat.SequentialCompactLatticeReader("ark:" + path("lat", name))
    out = {}
    while not reader.Done():
        out[reader.Key()] = CompactLattice(reader.Value())
        reader.Next()
    return out


def tm():
    return dd.transition_model()


# ------------------------------------------------------------- state times

def test_state_times_of_both_forms():
    f = lattice([(0, 3, 0, 0, 0, 2), (0, 0, 5, 0, 0, 1), (1, 4, 0, 0, 0, 2),
                 (2, 6, 0, 0, 0, 3)], {3: (0, 0)})
    assert lat.LatticeStateTimes(f) == (2, [0, 0, 1, 2])
    c = clattice([(0, 1, 0, 0, [1, 2], 1), (0, 2, 0, 0, [3, 4], 1),
                  (1, 3, 0, 0, [5], 2)], {2: (0, 0, [6, 7])})
    assert lat.CompactLatticeStateTimes(c) == (5, [0, 2, 3])
    assert lat.CompactLatticeStateTimes(clat=c)[0] == 5
    assert lat.CompactLatticeStateTimes(clattice([], {}, 1)) == (0, [0])


@pytest.mark.parametrize("fn,make", [
    (lat.LatticeStateTimes, lambda arcs, **kw: lattice(
        [(s, 1, 0, 0, 0, d) for s, d in arcs], {}, **kw)),
    (lat.CompactLatticeStateTimes, lambda arcs, **kw: clattice(
        [(s, 1, 0, 0, [1], d) for s, d in arcs], {}, **kw)),
])
def test_state_times_refuse_bad_lattices(fn, make):
    with pytest.raises(util.KaldiFatalError, match="topologically sorted"):
        fn(make([(1, 0)]))
    with pytest.raises(util.KaldiFatalError, match="start at state 0"):
        fn(make([(0, 1)], start=1))
    with pytest.raises(util.KaldiFatalError, match="start at state 0"):
        fn(make([], num_states=0, start=None))
    # Two ways to state 2 of different lengths.
    bad = make([(0, 1), (1, 2), (0, 2)])
    with pytest.raises(util.KaldiFatalError, match="inconsistent"):
        fn(bad)


# -------------------------------------------------------- forward-backward

@pytest.mark.parametrize("seed", range(8))
def test_forward_backward_against_enumerated_paths(seed):
    f = layered_lattice(random.Random(seed))
    before = content(f)
    total, post, ac_sum = lat.LatticeForwardBackward(f)
    ps = paths(f)
    logz = logsumexp([-c for c, _, _, _ in ps])
    assert total == pytest.approx(logz, rel=1e-5, abs=1e-5)
    num_frames, times = lat.LatticeStateTimes(f)
    assert len(post) == num_frames
    # Per frame and transition-id, the summed probability of the paths.
    expect = [{} for _ in range(num_frames)]
    expect_ac = 0.0
    for c, ac, used, _ in ps:
        p = math.exp(-c - logz)
        expect_ac -= p * ac
        for s, i in used:
            a = arcs_of(f, s)[i]
            if a.ilabel:
                d = expect[times[s]]
                d[a.ilabel] = d.get(a.ilabel, 0.0) + p
    for t in range(num_frames):
        got = dict(post[t])
        assert sorted(got) == sorted(k for k, v in expect[t].items() if v > 0)
        for k, v in expect[t].items():
            assert got[k] == pytest.approx(v, rel=1e-4, abs=1e-6)
        assert sum(got.values()) == pytest.approx(1.0, rel=1e-5)
        assert all(isinstance(x, tuple) and len(x) == 2 for x in post[t])
    assert ac_sum == pytest.approx(expect_ac, rel=1e-5)
    assert content(f) == before


def parse_post(name):
    out = {}
    with open(path("lat", name)) as fh:
        for line in fh:
            fields = line.split()
            if not fields:
                continue
            frames, cur = [], None
            for x in fields[1:]:
                if x == "[":
                    cur = []
                elif x == "]":
                    frames.append([(int(cur[i]), float(cur[i + 1]))
                                   for i in range(0, len(cur), 2)])
                else:
                    cur.append(x)
            out[fields[0]] = frames
    return out


@pytest.mark.parametrize("name,scale", [("mono_lat_post.txt", ACWT),
                                        ("mono_lat_post_acwt0.1.txt", 0.1)])
def test_forward_backward_matches_the_toolkit_posteriors(name, scale):
    golden = parse_post(name)
    clats = golden_clats()
    assert sorted(k for k, _ in clats) == sorted(golden)
    for key, clat in clats:
        clat.ScaleLattice(acoustic_scale=scale)
        f = to_lattice(clat)
        lat.TopSortLatticeIfNeeded(f)
        total, post, _ = lat.LatticeForwardBackward(f)
        assert math.isfinite(total)
        assert len(post) == len(golden[key])
        for got, want in zip(post, golden[key]):
            assert [k for k, _ in got] == [k for k, _ in want], key
            assert [v for _, v in got] == pytest.approx(
                [v for _, v in want], rel=1e-4, abs=1e-6)


def test_forward_backward_with_an_unreachable_state():
    # State 1 has no frame (-1): nothing reaches it; its arc gets no
    # posterior (and is never written before frame 0).
    f = lattice([(0, 5, 0, 1.0, 0, 2), (2, 6, 0, 0, 0, 3), (1, 7, 0, 0, 0, 4)],
                {3: (0, 0)})
    assert lat.LatticeStateTimes(f) == (2, [0, -1, 1, 2, 0])
    total, post, _ = lat.LatticeForwardBackward(f)
    assert total == pytest.approx(-1.0)
    assert post == [[(5, 1.0)], [(6, 1.0)]]


def test_forward_backward_checks():
    unsorted = lattice([(1, 1, 0, 0, 0, 0)], {0: (0, 0)}, start=1)
    with pytest.raises(util.KaldiFatalError, match="topologically sorted"):
        lat.LatticeForwardBackward(unsorted)
    # A final state before the last frame.
    early = lattice([(0, 1, 0, 0, 0, 1), (1, 2, 0, 0, 0, 2)],
                    {1: (0, 0), 2: (0, 0)})
    with pytest.raises(util.KaldiFatalError, match="final-prob not at max_time"):
        lat.LatticeForwardBackward(early)
    f = layered_lattice(random.Random(1))
    for call in (lambda: lat.LatticeForwardBackward(f, []),
                 lambda: lat.LatticeForwardBackward(f, acoustic_like_sum=0.0),
                 lambda: lat.LatticeForwardBackward(None),
                 lambda: lat.LatticeForwardBackward(CompactLattice())):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("seed", range(5))
def test_compact_alphas_and_betas(seed):
    c = random_clattice(random.Random(seed))
    ok, alpha = lat.ComputeCompactLatticeAlphas(lat=c)
    ok2, beta = lat.ComputeCompactLatticeBetas(lat=c)
    assert ok and ok2 and len(alpha) == len(beta) == c.NumStates()
    ps = paths(c)
    assert beta[0] == pytest.approx(logsumexp([-p[0] for p in ps]), rel=1e-6)
    assert alpha[0] == 0.0
    # alpha + beta at the end state of a path ending there (no other way).
    total, a2, b2 = lat.ComputeLatticeAlphasAndBetas(c, False)
    assert total == pytest.approx(beta[0], rel=1e-6)
    assert a2 == pytest.approx(alpha) and b2 == pytest.approx(beta)
    vtotal, _, vbeta = lat.ComputeLatticeAlphasAndBetas(lat=c, viterbi=True)
    assert vtotal == pytest.approx(-min(p[0] for p in ps), rel=1e-6)
    assert vbeta[0] == pytest.approx(vtotal)
    with pytest.raises(TypeError):
        lat.ComputeCompactLatticeAlphas(clat=c)


def test_alphas_and_betas_refuse_unsorted_or_other_start():
    unsorted = clattice([(1, 1, 0, 0, [], 0)], {0: (0, 0, [])}, start=1)
    other_start = clattice([(1, 1, 0, 0, [], 2)], {2: (0, 0, [])}, start=1)
    for c in (unsorted, other_start, CompactLattice()):
        assert lat.ComputeCompactLatticeAlphas(c) == (False, [])
        assert lat.ComputeCompactLatticeBetas(c) == (False, [])
        with pytest.raises(util.KaldiFatalError):
            lat.ComputeLatticeAlphasAndBetas(c, True)


def test_alphas_and_betas_of_a_lattice_match_the_compact_form():
    f = layered_lattice(random.Random(3))
    total, alpha, beta = lat.ComputeLatticeAlphasAndBetas(lat=f, viterbi=False)
    assert total == pytest.approx(lat.LatticeForwardBackward(f)[0], rel=1e-6)
    assert len(alpha) == len(beta) == f.NumStates()
    vtotal = lat.ComputeLatticeAlphasAndBetas(f, True)[0]
    assert vtotal == pytest.approx(-min(p[0] for p in paths(f)), rel=1e-6)


# ------------------------------------------------------------------ sorting

def test_top_sort_if_needed():
    f = lattice([(1, 1, 0, 0, 0, 0)], {0: (0, 0)}, start=1)
    lat.TopSortLatticeIfNeeded(clat=f)
    assert f.Start() == 0 and arcs_of(f, 0)[0].nextstate == 1
    with pytest.raises(TypeError):
        lat.TopSortLatticeIfNeeded(lat=f)
    c = clattice([(1, 1, 0, 0, [], 0)], {0: (0, 0, [])}, start=1)
    lat.TopSortCompactLatticeIfNeeded(c)
    assert c.Start() == 0
    cyclic = lattice([(0, 1, 0, 0, 0, 1), (1, 1, 0, 0, 0, 0)], {1: (0, 0)})
    before = content(cyclic)
    with pytest.raises(util.KaldiFatalError, match="Topological sorting failed"):
        lat.TopSortLatticeIfNeeded(cyclic)
    assert content(cyclic) == before


# -------------------------------------------------------------------- depth

def test_depth_and_depth_per_frame():
    c = clattice([(0, 1, 0, 0, [1, 2], 2), (0, 2, 0, 0, [3], 1),
                  (1, 3, 0, 0, [4], 2), (2, 4, 0, 0, [5], 3)],
                 {3: (0, 0, [6])})
    assert lat.CompactLatticeDepthPerFrame(c) == [2, 2, 1, 1]
    depth, frames = lat.CompactLatticeDepth(c)
    assert frames == 4 and depth == pytest.approx(6 / 4)
    assert lat.CompactLatticeDepth(CompactLattice()) == (1.0, 0)
    assert lat.CompactLatticeDepthPerFrame(CompactLattice()) == []
    unsorted = clattice([(1, 1, 0, 0, [1], 0)], {0: (0, 0, [])}, start=1)
    for fn in (lat.CompactLatticeDepth, lat.CompactLatticeDepthPerFrame):
        with pytest.raises(util.KaldiFatalError, match="topologically"):
            fn(unsorted)


def test_limit_depth_on_the_monophone_lattices():
    for key, c in golden_clats():
        best = CompactLattice()
        lat.CompactLatticeShortestPath(c, best)
        lat.CompactLatticeLimitDepth(2, c)
        assert max(lat.CompactLatticeDepthPerFrame(c)) <= 2
        again = CompactLattice()
        lat.CompactLatticeShortestPath(c, again)
        assert content(again) == content(best), key
    with pytest.raises(TypeError):
        lat.CompactLatticeLimitDepth(c, 20)
    with pytest.raises(TypeError):
        lat.CompactLatticeLimitDepth(2 ** 31, c)
    empty = CompactLattice()
    lat.CompactLatticeLimitDepth(1, empty)
    assert empty.NumStates() == 0


def test_limit_depth_without_a_complete_path_empties_the_lattice():
    c = clattice([(0, 1, 0, 0, [1, 2], 1)], {})
    lat.CompactLatticeLimitDepth(1, c)
    assert c.NumStates() == 0


# ------------------------------------------------------------------ pruning

@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("compact", [False, True])
def test_prune_keeps_exactly_the_paths_within_the_beam(seed, compact):
    rng = random.Random(seed)
    f = random_clattice(rng, n=7) if compact else layered_lattice(rng, 5)
    ps = paths(f)
    best = min(p[0] for p in ps)
    beam = rng.choice([0.5, 1.5, 3.0])
    within = [p for p in ps if p[0] <= best + beam + 1e-4]
    want = {(round(p[0], 3), p[3]) for p in within}
    assert lat.PruneLattice(beam, lat=f) is True
    kept = paths(f)
    got = {(round(p[0], 3), p[3]) for p in kept}
    # Every path within the beam remains ...
    assert want <= got
    assert min(p[0] for p in kept) == pytest.approx(best)
    # ... and every arc and final weight left lies on one of them.
    on_good = {u for p in kept if p[0] <= best + beam + 1e-4 for u in p[2]}
    assert on_good == {(s, i) for s in range(f.NumStates())
                       for i in range(len(arcs_of(f, s)))}
    for p in kept:
        if p[0] > best + beam + 1e-4:  # a mix of good arcs
            assert all(u in on_good for u in p[2])


@pytest.mark.parametrize("make", [lambda: layered_lattice(random.Random(0)),
                                  lambda: random_clattice(random.Random(0))])
def test_prune_failures(make):
    f = make()
    for beam in (0.0, -1.0, math.nan):
        with pytest.raises(util.KaldiFatalError, match="beam must be positive"):
            lat.PruneLattice(beam, f)
    assert lat.PruneLattice(8.0, type(f)()) is False
    no_start = make()
    no_start.SetStart(-1)
    assert lat.PruneLattice(8.0, no_start) is False
    assert no_start.NumStates() == 0


def test_prune_of_a_cycle_is_false():
    cyclic = lattice([(0, 1, 0, 0, 0, 1), (1, 1, 0, 0, 0, 0)], {1: (0, 0)})
    assert lat.PruneLattice(8.0, cyclic) is False


# ------------------------------------------------------ phones and boosting

def first_golden_lattice():
    key, c = golden_clats()[0]
    f = to_lattice(c)
    f.TopSort()
    return key, c, f


def test_active_phones_and_conversion_to_phones():
    model = tm()
    key, c, f = first_golden_lattice()
    active = lat.LatticeActivePhones(f, model, [])
    num_frames = lat.LatticeStateTimes(f)[0]
    assert len(active) == num_frames and all(isinstance(s, set) for s in active)
    assert 1 in active[0]  # the utterance starts in silence
    no_sil = lat.LatticeActivePhones(f, model, list(range(1, 11)))
    assert all(s.isdisjoint(range(1, 11)) for s in no_sil)
    with pytest.raises(util.KaldiFatalError, match="sorted and unique"):
        lat.LatticeActivePhones(f, model, [3, 1])

    phones = Lattice(f)
    lat.ConvertLatticeToPhones(model, phones)
    for s in range(f.NumStates()):
        for a, b in zip(arcs_of(f, s), arcs_of(phones, s)):
            assert a.ilabel == b.ilabel and wkey(a.weight) == wkey(b.weight)
            if b.olabel:
                assert b.olabel == model.TransitionIdToPhone(a.ilabel)

    cp = CompactLattice(c)
    lat.ConvertCompactLatticeToPhones(trans_model=model, clat=cp)
    tids = [t for s in range(c.NumStates()) for a in arcs_of(c, s)
            for t in a.weight.String()]
    got = [p for s in range(cp.NumStates()) for a in arcs_of(cp, s)
           for p in a.weight.String()]
    assert got == [model.TransitionIdToPhone(t) for t in tids
                   if model.IsFinal(t)]


def test_transition_ids_outside_the_model_raise_and_change_nothing():
    model = tm()
    big = model.NumTransitionIds() + 1
    f = lattice([(0, 1, 7, 0, 0, 1), (1, big, 8, 0, 0, 2)], {2: (0, 0)})
    c = clattice([(0, 1, 0, 0, [1, big], 1)], {1: (0, 0, [])})
    for fn, obj in ((lat.ConvertLatticeToPhones, f),
                    (lat.ConvertCompactLatticeToPhones, c)):
        before = content(obj)
        with pytest.raises(util.KaldiFatalError, match="not in the model"):
            fn(model, obj)
        assert content(obj) == before
    with pytest.raises(util.KaldiFatalError, match="not in the model"):
        lat.LatticeActivePhones(f, model, [])


def boost_case():
    """A two-frame lattice with two arcs per frame and the alignment of the
    first arcs; the phones of the tids come from the model."""
    model = tm()
    ali = dd.alignments()["spk01_0001"]
    t1, t2 = ali[0], ali[-1]  # silence at both ends
    other = next(t for t in range(1, model.NumTransitionIds() + 1)
                 if model.TransitionIdToPhone(t)
                 != model.TransitionIdToPhone(t1)
                 and model.TransitionIdToPhone(t) > 10)
    f = lattice([(0, t1, 0, 1.0, 1.0, 1), (0, other, 0, 1.0, 1.0, 1),
                 (1, t2, 0, 1.0, 1.0, 2), (1, other, 0, 1.0, 1.0, 2)],
                {2: (0, 0)})
    return model, [t1, t2], f


def test_lattice_boost():
    model, ali, f = boost_case()
    assert lat.LatticeBoost(model, ali, [], 0.5, 0.0, f) is True
    g = [wkey(a.weight)[0] for s in (0, 1) for a in arcs_of(f, s)]
    assert g == [1.0, 0.5, 1.0, 0.5]
    # A wrong phone that is silence costs max_silence_error.
    model, ali, f = boost_case()
    other_phone = model.TransitionIdToPhone(arcs_of(f, 0)[1].ilabel)
    assert lat.LatticeBoost(trans=model, alignment=ali,
                            silence_phones=[other_phone], b=1.0,
                            max_silence_error=0.25, lat=f) is True
    g = [wkey(a.weight)[0] for s in (0, 1) for a in arcs_of(f, s)]
    assert g == [1.0, 0.75, 1.0, 0.75]


def test_lattice_boost_refusals():
    model, ali, f = boost_case()
    before = content(f)
    for args, text in [((ali, [], 1.0, 1.5), "max_silence_error"),
                       ((ali, [], 1.0, -0.1), "max_silence_error"),
                       ((ali, [5, 2], 1.0, 0.0), "sorted and unique"),
                       ((ali[:1], [], 1.0, 0.0), "alignment"),
                       (([ali[0], 10 ** 6], [], 1.0, 0.0), "not in the model")]:
        with pytest.raises(util.KaldiFatalError, match=text):
            lat.LatticeBoost(model, *args, f)
        assert content(f) == before
    # A lattice transition-id outside the model: False, costs unchanged.
    big = model.NumTransitionIds() + 1
    g = lattice([(0, ali[0], 0, 1.0, 1.0, 1), (1, big, 0, 1.0, 1.0, 2)],
                {2: (0, 0)})
    before = content(g)
    assert lat.LatticeBoost(model, ali, [], 1.0, 0.0, g) is False
    assert content(g) == before


def test_mpe_variants():
    model, ali, f = boost_case()
    for criterion in ("mpfe", "smbr"):
        value, post = lat.LatticeForwardBackwardMpeVariants(
            model, [], f, ali, criterion, True)
        # Each frame: two equally likely arcs, one right.
        assert value == pytest.approx(1.0, rel=1e-5)
        assert len(post) == 2
        for frame in post:
            d = dict(frame)
            assert len(d) == 2 and sum(d.values()) == pytest.approx(0, abs=1e-6)
    with pytest.raises(util.KaldiFatalError, match="criterion"):
        lat.LatticeForwardBackwardMpeVariants(model, [], f, ali, "mmi", True)
    with pytest.raises(util.KaldiFatalError, match="alignment"):
        lat.LatticeForwardBackwardMpeVariants(model, [], f, ali[:1], "mpfe",
                                              False)
    with pytest.raises(util.KaldiFatalError, match="not in the model"):
        lat.LatticeForwardBackwardMpeVariants(model, [], f, [ali[0], 10 ** 6],
                                              "smbr", False)


@pytest.mark.parametrize("criterion", ["mpfe", "smbr"])
@pytest.mark.parametrize("one_silence_class", [False, True])
def test_mpe_variants_on_the_monophone_lattices(criterion, one_silence_class):
    model = tm()
    with open(path("gmm", "silence.csl")) as fh:
        sil = sorted(int(x) for x in fh.read().strip().split(":"))
    alis = dd.alignments()
    for key, c in golden_clats()[:3]:
        c.ScaleLattice(acoustic_scale=ACWT)
        f = to_lattice(c)
        lat.TopSortLatticeIfNeeded(f)
        ali = alis[key]
        value, post = lat.LatticeForwardBackwardMpeVariants(
            model, sil, f, ali, criterion, one_silence_class)
        _, occupancy, _ = lat.LatticeForwardBackward(f)

        def accuracy(t, tid):
            ref = ali[t]
            p, rp = model.TransitionIdToPhone(tid), model.TransitionIdToPhone(ref)
            same = (p == rp) if criterion == "mpfe" else (
                model.TransitionIdToPdf(tid) == model.TransitionIdToPdf(ref))
            if not one_silence_class:
                return float(same and p not in sil)
            return float(same or (p in sil and rp in sil))
        # The criterion is the expected frame accuracy ...
        want = sum(w * accuracy(t, tid) for t, frame in enumerate(occupancy)
                   for tid, w in frame)
        assert value == pytest.approx(want, rel=1e-4)
        assert 0 <= value <= len(ali)
        # ... and on each frame the derivatives sum to zero.
        assert len(post) == len(ali)
        for frame in post:
            assert sum(w for _, w in frame) == pytest.approx(0.0, abs=1e-3)


# ------------------------------------------------------------ linear lattices

def linear_clat(words, lengths, tid=1):
    arcs = [(i, w, 0.5, 0.5, [tid] * n, i + 1)
            for i, (w, n) in enumerate(zip(words, lengths))]
    return clattice(arcs, {len(words): (0, 0, [])})


def test_word_alignment_of_linear_lattices():
    c = linear_clat([5, 0, 7], [3, 2, 4])
    assert lat.CompactLatticeToWordAlignment(c) == (True, [5, 0, 7], [0, 3, 5],
                                                    [3, 2, 4])
    assert lat.CompactLatticeToWordAlignment(CompactLattice()) == (False, [], [],
                                                                   [])
    branching = linear_clat([5, 7], [1, 1])
    branching.AddArc(0, lat.CompactLatticeArc(3, 3, CLW(LW(0, 0), [1]), 2))
    assert lat.CompactLatticeToWordAlignment(branching)[0] is False


def test_word_alignment_and_prons_of_a_cycle_give_false():
    cyclic = clattice([(0, 1, 0, 0, [1], 1), (1, 2, 0, 0, [1], 0)], {})
    assert lat.CompactLatticeToWordAlignment(cyclic)[0] is False
    assert lat.CompactLatticeToWordProns(tm(), cyclic)[0] is False


def test_per_frame_acoustic_costs():
    f = lattice([(0, 0, 0, 0, 0.5, 1), (1, 3, 0, 0, 1.0, 2),
                 (2, 0, 0, 0, 0.25, 3), (3, 4, 0, 0, 2.0, 4)], {4: (0, 0)})
    v = lat.GetPerFrameAcousticCosts(f)
    assert isinstance(v, matrix.FloatVector)
    # Costs of epsilon arcs before the first frame go to it, later ones to
    # the frame before them.
    assert list(v.numpy()) == [1.75, 2.0]
    assert lat.GetPerFrameAcousticCosts(lattice([], {0: (0, 0)})).Dim() == 0


@pytest.mark.parametrize("f", [
    lattice([(0, 1, 0, 0, 1, 1), (1, 2, 0, 0, 1, 0)], {}),     # a cycle
    lattice([(0, 1, 0, 0, 1, 0)], {}),                          # a self-loop
    lattice([(0, 1, 0, 0, 1, 1)], {1: (0, 0)}, start=None),     # no start
    lattice([(0, 1, 0, 0, 1, 1), (0, 2, 0, 0, 1, 1)], {1: (0, 0)}),
    Lattice(),
], ids=["cycle", "self-loop", "no-start", "branching", "empty"])
def test_per_frame_acoustic_costs_refuse_other_lattices(f):
    with pytest.raises(util.KaldiFatalError):
        lat.GetPerFrameAcousticCosts(f)


def test_per_frame_acoustic_costs_release_the_lock():
    n = 3_000_000
    f = Lattice()
    for _ in range(n + 1):
        f.AddState()
    f.SetStart(0)
    arc = lat.LatticeArc(1, 0, LW(0.0, 1.0), 0)
    for s in range(n):
        arc.nextstate = s + 1
        f.AddArc(s, arc)
    f.SetFinal(n, LW(0, 0))
    assert lat.GetPerFrameAcousticCosts(f).Dim() == n
    assert any(longest_gap_fraction(lambda: lat.GetPerFrameAcousticCosts(f))
               < 0.5 for _ in range(5))


# ---------------------------------------------------------------- best paths

def test_shortest_path_matches_the_toolkit_one_best():
    golden = read_text_clats("mono_1best.txt")
    clats = golden_clats()
    assert sorted(golden) == sorted(k for k, _ in clats)
    for key, c in clats:
        c.ScaleLattice(acoustic_scale=ACWT)
        before = content(c)
        best = CompactLattice()
        assert lat.CompactLatticeShortestPath(c, best) is None
        assert content(c) == before
        best.ScaleLattice(acoustic_scale=1.0 / ACWT)
        got, want = content(best), content(golden[key])
        assert got[0] == want[0] and len(got[1]) == len(want[1])
        for (gf, ga), (wf, wa) in zip(got[1], want[1]):
            assert gf[2:] == wf[2:] and gf[:2] == pytest.approx(wf[:2], rel=1e-4)
            assert [(a[0], a[1], a[2][2], a[3]) for a in ga] == \
                [(a[0], a[1], a[2][2], a[3]) for a in wa]
            for a, b in zip(ga, wa):
                assert a[2][:2] == pytest.approx(b[2][:2], rel=1e-4)


def test_shortest_path_into_its_own_input_and_of_unsorted_input():
    rng = random.Random(4)
    c = random_clattice(rng, 6)
    want = CompactLattice()
    lat.CompactLatticeShortestPath(c, want)
    best_cost = min(p[0] for p in paths(c))
    assert paths(want)[0][0] == pytest.approx(best_cost)
    same = CompactLattice(c)
    lat.CompactLatticeShortestPath(same, same)
    assert content(same) == content(want)
    # The same lattice with its states renumbered (not sorted).
    rev = CompactLattice()
    n = c.NumStates()
    for _ in range(n):
        rev.AddState()
    rev.SetStart(n - 1 - c.Start())
    for s in range(n):
        rev.SetFinal(n - 1 - s, c.Final(s))
        for a in arcs_of(c, s):
            rev.AddArc(n - 1 - s, lat.CompactLatticeArc(
                a.ilabel, a.olabel, a.weight, n - 1 - a.nextstate))
    out = CompactLattice()
    lat.CompactLatticeShortestPath(rev, out)
    assert content(out) == content(want)
    with pytest.raises(TypeError):
        lat.CompactLatticeShortestPath(c, None)
    cyclic = clattice([(0, 1, 0, 0, [], 1), (1, 1, 0, 0, [], 0)], {1: (0, 0, [])})
    with pytest.raises(util.KaldiFatalError, match="cycles"):
        lat.CompactLatticeShortestPath(cyclic, out)
    old = CompactLattice(want)
    lat.CompactLatticeShortestPath(CompactLattice(), old)
    assert old.NumStates() == 0


@pytest.mark.parametrize("seed", range(5))
def test_best_costs_and_tracebacks(seed):
    c = random_clattice(random.Random(seed), 7)
    fwd, bwd = lat.CompactLatticeBestCostsAndTracebacks(c)
    assert len(fwd) == len(bwd) == c.NumStates()
    best = min(p[0] for p in paths(c))
    assert fwd[0] == (0.0, -1)
    assert bwd[0][0] == pytest.approx(best)
    # Following the successors from the start gives a best path.
    s, total = 0, 0.0
    while bwd[s][1] != -1:
        nxt = bwd[s][1]
        total += min(cost(a.weight) for a in arcs_of(c, s) if a.nextstate == nxt)
        s = nxt
    total += cost(c.Final(s))
    assert total == pytest.approx(best)
    for s in range(1, c.NumStates()):
        cost_s, pred = fwd[s]
        if pred == -1:
            assert cost_s == INF
        else:
            step = min(cost(a.weight) for a in arcs_of(c, pred)
                       if a.nextstate == s)
            assert cost_s == pytest.approx(fwd[pred][0] + step)


def test_best_costs_of_empty_and_unsorted_lattices():
    assert lat.CompactLatticeBestCostsAndTracebacks(CompactLattice()) == ([], [])
    no_start = clattice([(0, 1, 1.0, 0, [], 1)], {1: (0, 0, [])}, start=None)
    fwd, bwd = lat.CompactLatticeBestCostsAndTracebacks(no_start)
    assert fwd == [(INF, -1), (INF, -1)] and bwd == [(1.0, 1), (0.0, -1)]
    unsorted = clattice([(1, 1, 0, 0, [], 0)], {0: (0, 0, [])}, start=1)
    with pytest.raises(util.KaldiFatalError, match="topologically sorted"):
        lat.CompactLatticeBestCostsAndTracebacks(unsorted)
    with pytest.raises(TypeError):
        lat.CompactLatticeBestCostsAndTracebacks(Lattice())


# ---------------------------------------------------------------- expansion

@pytest.mark.parametrize("seed", range(5))
@pytest.mark.parametrize("epsilon", [0.0, 0.2, 2.0])
def test_expand_keeps_the_paths(seed, epsilon):
    c = random_clattice(random.Random(seed), 7)
    before = content(c)
    out = CompactLattice()
    assert lat.ExpandCompactLattice(c, epsilon, out) is None
    assert content(c) == before
    key = lambda ps: sorted((round(p[0], 4), p[3]) for p in ps)  # noqa: E731
    assert key(paths(out)) == key(paths(c))
    if epsilon >= 1.0:  # no arc splits: the same number of states
        assert out.NumStates() <= c.NumStates()
    same = CompactLattice(c)
    lat.ExpandCompactLattice(same, epsilon, same)
    assert content(same) == content(out)


def test_expand_of_an_empty_lattice_empties_the_output():
    out = random_clattice(random.Random(1))
    lat.ExpandCompactLattice(CompactLattice(), 0.1, out)
    assert out.NumStates() == 0
    with pytest.raises(TypeError):
        lat.ExpandCompactLattice(CompactLattice(), 0.1, None)


# ----------------------------------------------------- scores on the arcs

def test_word_insertion_penalty_and_nnlm_scores():
    c = clattice([(0, 5, 1.0, 2.0, [1], 1), (1, 0, 1.0, 2.0, [2], 2)],
                 {2: (0.5, 0.0, [])})
    lat.AddWordInsPenToCompactLattice(0.5, c)
    assert [wkey(a.weight)[:2] for s in (0, 1) for a in arcs_of(c, s)] == \
        [(1.5, 2.0), (1.0, 2.0)]
    lat.AddNnlmScoreToCompactLattice({(0, 1): 0.25, (1, 2): 9.0, (2, 2): 1.0},
                                     clat=c)
    assert [wkey(a.weight)[:2] for s in (0, 1) for a in arcs_of(c, s)] == \
        [(1.75, 2.0), (1.0, 2.0)]  # the epsilon arc keeps its cost
    assert wkey(c.Final(2))[:2] == (1.5, 0.0)
    before = content(c)
    with pytest.raises(util.KaldiFatalError, match="neural language model"):
        lat.AddNnlmScoreToCompactLattice({(0, 1): 0.25}, c)
    assert content(c) == before
    for bad in ({(1, 2, 3): 0.5}, [((0, 1), 0.5)], {(0, 1): "x"},
                {(2 ** 31, 1): 0.5}):
        with pytest.raises(TypeError):
            lat.AddNnlmScoreToCompactLattice(bad, c)
    lat.AddNnlmScoreToCompactLattice({(1, 2): 0.5}, CompactLattice())


def test_longest_sentence_length():
    f = lattice([(0, 1, 5, 0, 0, 1), (1, 1, 0, 0, 0, 2), (0, 1, 6, 0, 0, 2),
                 (2, 1, 7, 0, 0, 3), (1, 1, 8, 0, 0, 3)], {3: (0, 0)})
    assert lat.LongestSentenceLength(f) == 2
    c = clattice([(1, 5, 0, 0, [], 2), (0, 4, 0, 0, [], 1), (0, 3, 0, 0, [], 2),
                  (0, 0, 0, 0, [], 1)],
                 {2: (0, 0, [])})
    assert lat.LongestSentenceLength(lat=c) == 2
    cyclic = lattice([(0, 1, 5, 0, 0, 1), (1, 1, 5, 0, 0, 0)], {1: (0, 0)})
    with pytest.raises(util.KaldiFatalError, match="cycles"):
        lat.LongestSentenceLength(cyclic)


def test_acoustic_scores_map_round_trip():
    f = layered_lattice(random.Random(2), eps_prob=0.0)
    # Zero final acoustic costs, as in a lattice from a decoder.
    for s in range(f.NumStates()):
        w = f.Final(s)
        if w.Value1() < INF:
            f.SetFinal(s, LW(w.Value1(), 0.0))
    scores = lat.ComputeAcousticScoresMap(f)
    assert all(isinstance(k, tuple) and isinstance(v, tuple)
               for k, v in scores.items())
    assert sum(v[1] for v in scores.values()) == sum(
        1 for s in range(f.NumStates()) for a in arcs_of(f, s) if a.ilabel)
    before = content(f)
    lat.ReplaceAcousticScoresFromMap(lat.ComputeAcousticScoresMap(f), f)
    _, times = lat.LatticeStateTimes(f)
    for s in range(f.NumStates()):
        for a in arcs_of(f, s):
            total, n = scores[(times[s], a.ilabel)]
            assert a.weight.Value2() == pytest.approx(total / n)
    # A missing entry or a count of zero raises before anything changes.
    f2 = lattice(*[[(0, 3, 0, 1.0, 2.0, 1), (1, 4, 0, 1.0, 2.0, 2)],
                   {2: (0, 0)}])
    before = content(f2)
    for bad in ({(0, 3): (5.0, 1)}, {(0, 3): (5.0, 1), (1, 4): (1.0, 0)}):
        with pytest.raises(util.KaldiFatalError):
            lat.ReplaceAcousticScoresFromMap(bad, f2)
        assert content(f2) == before
    with pytest.raises(TypeError):
        lat.ReplaceAcousticScoresFromMap({(0, 3): 5.0}, f2)
    eps_cost = lattice([(0, 0, 0, 0, 1.0, 1)], {1: (0, 0)})
    with pytest.raises(util.KaldiFatalError, match="epsilon"):
        lat.ComputeAcousticScoresMap(eps_cost)
    assert before is not None


# ----------------------------------------------------------- composition

def backoff_lm():
    lm = fstext.VectorFst()
    lm.AddState()
    lm.AddState()
    lm.SetStart(0)
    lm.AddArc(0, fstext.StdArc(1, 1, 1.0, 1))
    lm.AddArc(0, fstext.StdArc(2, 2, 2.0, 0))
    lm.AddArc(1, fstext.StdArc(0, 0, 0.5, 0))
    lm.AddArc(1, fstext.StdArc(2, 2, 0.25, 0))
    lm.SetFinal(0, 3.0)
    return lm


def lm_cost(words):
    s, total = 0, 0.0
    for w in words:
        if w == 1:
            total, s = total + (1.0 if s == 0 else 0.5 + 1.0), 1
        elif w == 2:
            total, s = total + (2.0 if s == 0 else 0.25), 0
    return total + (3.0 if s == 0 else 0.5 + 3.0)


def test_compose_with_a_deterministic_fst():
    lm = backoff_lm()
    det = fstext.BackoffDeterministicOnDemandFst(lm)
    c = clattice([(0, 1, 0.5, 1.0, [1], 1), (0, 2, 0.5, 1.0, [2], 1),
                  (1, 0, 0.0, 0.5, [3], 2), (1, 2, 0.25, 0.0, [4], 2),
                  (2, 1, 0.0, 0.0, [], 3)],
                 {2: (0.0, 0.0, []), 3: (0.0, 0.0, [5])})
    before = content(c)
    out = CompactLattice()
    assert lat.ComposeCompactLatticeDeterministic(c, det, out) is None
    assert content(c) == before
    want = sorted((round(p[0] + lm_cost([x[0] for x in p[3][:-1]]), 4),
                   p[3]) for p in paths(c))
    assert sorted((round(p[0], 4), p[3]) for p in paths(out)) == want
    same = CompactLattice(c)
    lat.ComposeCompactLatticeDeterministic(same, det, same)
    assert content(same) == content(out)
    lat.ComposeCompactLatticeDeterministic(CompactLattice(), det, same)
    assert same.NumStates() == 0
    no_start = fstext.BackoffDeterministicOnDemandFst(fstext.VectorFst())
    lat.ComposeCompactLatticeDeterministic(c, no_start, out)
    assert out.NumStates() == 0
    with pytest.raises(TypeError):
        lat.ComposeCompactLatticeDeterministic(c, None, out)
    with pytest.raises(TypeError):
        lat.ComposeCompactLatticeDeterministic(c, det, None)


# ---------------------------------------------------------------- rescoring

@functools.lru_cache(maxsize=None)
def _features():
    return {k: m for k, m in gmm_data.features()}


_kept = []  # what the decodables read


def decodable(key, frames=None):
    model, am = gmm_data.model()
    feats = _features()[key]
    if frames is not None:
        feats = matrix.FloatMatrix(feats.Range(0, frames, 0, feats.NumCols()))
    _kept.append((model, am, feats))
    return gmm.DecodableAmDiagGmmScaled(am, model, feats, 1.0)


def acoustic_total(f):
    """Log-sum over paths of the negated acoustic costs."""
    g = type(f)(f)
    g.ScaleLattice(lm_scale=0.0)
    if isinstance(g, Lattice):
        lat.TopSortLatticeIfNeeded(g)
    else:
        lat.TopSortCompactLatticeIfNeeded(g)
    return lat.ComputeLatticeAlphasAndBetas(g, False)[0]


@pytest.mark.parametrize("form", ["compact", "lattice", "speedup"])
def test_rescoring_restores_the_acoustic_costs(form):
    key, c = golden_clats()[0]
    f = c if form != "lattice" else to_lattice(c)
    want = acoustic_total(f)
    f.ScaleLattice(acoustic_scale=0.0)
    d = decodable(key)
    if form == "compact":
        assert lat.RescoreCompactLattice(d, c) is True
    elif form == "lattice":
        assert lat.RescoreLattice(decodable=d, lat=f) is True
    else:
        assert lat.RescoreCompactLatticeSpeedup(tm(), 1.0, d, c) is True
    assert acoustic_total(f) == pytest.approx(want, rel=1e-4)


@pytest.mark.parametrize("compact", [True, False])
def test_rescoring_with_too_few_frames_is_false_and_changes_nothing(compact):
    key, c = golden_clats()[0]
    f = c if compact else to_lattice(c)
    (lat.TopSortCompactLatticeIfNeeded if compact
     else lat.TopSortLatticeIfNeeded)(f)
    before = content(f)
    d = decodable(key, frames=10)
    fn = lat.RescoreCompactLattice if compact else lat.RescoreLattice
    assert fn(d, f) is False
    assert content(f) == before
    assert fn(d, type(f)()) is False


def test_rescoring_speedup_checks():
    key, c = golden_clats()[0]
    with pytest.raises(util.KaldiFatalError, match="speedup_factor"):
        lat.RescoreCompactLatticeSpeedup(tm(), 0.5, decodable(key), c)
    with pytest.raises(TypeError):
        lat.RescoreCompactLattice(None, c)


# -------------------------------------------------------------- type errors

@pytest.mark.parametrize("call", [
    lambda: lat.LatticeStateTimes(CompactLattice()),
    lambda: lat.CompactLatticeStateTimes(None),
    lambda: lat.PruneLattice(8.0, None),
    lambda: lat.PruneLattice(beam=8.0, clat=Lattice()),
    lambda: lat.ConvertLatticeToPhones(None, Lattice()),
    lambda: lat.LatticeActivePhones(Lattice(), tm(), [1.5]),
    lambda: lat.LatticeBoost(tm(), [2 ** 31], [], 1.0, 0.0, Lattice()),
    lambda: lat.CompactLatticeToWordAlignment(Lattice()),
    lambda: lat.GetPerFrameAcousticCosts(None),
    lambda: lat.ReplaceAcousticScoresFromMap([], Lattice()),
    lambda: lat.AddWordInsPenToCompactLattice(0.5, None),
])
def test_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_overloads_pick_the_lattice_type():
    f = layered_lattice(random.Random(5))
    c = random_clattice(random.Random(5))
    assert lat.PruneLattice(8.0, f) is True and lat.PruneLattice(8.0, c) is True
    assert isinstance(lat.LongestSentenceLength(f), int)
    assert isinstance(lat.LongestSentenceLength(c), int)
    for x in (f, c):
        total, alpha, beta = lat.ComputeLatticeAlphasAndBetas(x, True)
        assert len(alpha) == x.NumStates()


# ------------------------------------------------------- arbitrary lattices

def wild_lattice(cls, rng):
    """Any shape: cycles, self-loops, unreachable states, no start state,
    infinite and negative costs, frames of any length."""
    f = cls()
    n = rng.randint(0, 6)
    for _ in range(n):
        f.AddState()
    if n and rng.random() < 0.9:
        f.SetStart(rng.randrange(n))
    costs = [0.0, 0.5, 1.0, 2.5, -1.0, INF, 1e30]
    for s in range(n):
        for _ in range(rng.randint(0, 3)):
            d = rng.randrange(n)
            if rng.random() < 0.6:
                d = rng.randrange(s, n)
            w = LW(rng.choice(costs), rng.choice(costs))
            label = rng.choice([0, 0, 1, 2, 3, 40, 100000])
            if cls is CompactLattice:
                w = CLW(w, [rng.choice([1, 2, 3, 40, 100000])
                            for _ in range(rng.randint(0, 3))])
                f.AddArc(s, lat.CompactLatticeArc(label, label, w, d))
            else:
                f.AddArc(s, lat.LatticeArc(label, rng.randint(0, 3), w, d))
        if rng.random() < 0.5:
            w = LW(rng.choice(costs), rng.choice([0.0, 0.5]))
            if cls is CompactLattice:
                w = CLW(w, [rng.choice([1, 2])
                            for _ in range(rng.randint(0, 2))])
            f.SetFinal(s, w)
    return f


def every_function(f, model, rng):
    """Calls on a copy of f each function of the submodule that takes its
    type."""
    fresh = lambda: type(f)(f)  # noqa: E731
    if isinstance(f, Lattice):
        frames = rng.randint(0, 4)
        ali = [rng.randint(1, 5) for _ in range(frames)]
        yield lambda: lat.LatticeStateTimes(f)
        yield lambda: lat.LatticeForwardBackward(f)
        yield lambda: lat.ComputeLatticeAlphasAndBetas(f, rng.random() < 0.5)
        yield lambda: lat.TopSortLatticeIfNeeded(fresh())
        yield lambda: lat.LatticeActivePhones(f, model, [1])
        yield lambda: lat.ConvertLatticeToPhones(model, fresh())
        yield lambda: lat.PruneLattice(rng.choice([0.5, 8.0]), fresh())
        yield lambda: lat.LatticeBoost(model, ali, [1], 0.5, 0.5, fresh())
        yield lambda: lat.LatticeForwardBackwardMpeVariants(
            model, [1], f, ali, rng.choice(["mpfe", "smbr"]), True)
        yield lambda: lat.LongestSentenceLength(f)
        yield lambda: lat.ComputeAcousticScoresMap(f)
        yield lambda: lat.ReplaceAcousticScoresFromMap(
            {(0, 1): (1.0, 1), (1, 2): (0.5, 2)}, fresh())
        yield lambda: lat.GetPerFrameAcousticCosts(f)
        yield lambda: lat.LatticeForwardBackwardMmi(model, f, ali, True, True,
                                                    True)
    else:
        out = CompactLattice()
        yield lambda: lat.CompactLatticeStateTimes(f)
        yield lambda: lat.ComputeCompactLatticeAlphas(f)
        yield lambda: lat.ComputeCompactLatticeBetas(f)
        yield lambda: lat.ComputeLatticeAlphasAndBetas(f, rng.random() < 0.5)
        yield lambda: lat.TopSortCompactLatticeIfNeeded(fresh())
        yield lambda: lat.CompactLatticeDepth(f)
        yield lambda: lat.CompactLatticeDepthPerFrame(f)
        yield lambda: lat.CompactLatticeLimitDepth(rng.randint(0, 2), fresh())
        yield lambda: lat.PruneLattice(rng.choice([0.5, 8.0]), fresh())
        yield lambda: lat.ConvertCompactLatticeToPhones(model, fresh())
        yield lambda: lat.CompactLatticeToWordAlignment(f)
        yield lambda: lat.CompactLatticeToWordProns(model, f)
        yield lambda: lat.CompactLatticeShortestPath(f, out)
        yield lambda: lat.ExpandCompactLattice(f, 0.1, out)
        yield lambda: lat.CompactLatticeBestCostsAndTracebacks(f)
        yield lambda: lat.AddNnlmScoreToCompactLattice(
            {(s, t): 0.5 for s in range(6) for t in range(6)}, fresh())
        yield lambda: lat.AddWordInsPenToCompactLattice(0.5, fresh())
        yield lambda: lat.LongestSentenceLength(f)
        det = fstext.BackoffDeterministicOnDemandFst(backoff_lm())
        yield lambda: lat.ComposeCompactLatticeDeterministic(f, det, out)
        yield lambda: lat.RescoreCompactLatticeSpeedup(
            model, 2.0, decodable("spk01_0001", frames=3), fresh())


@pytest.mark.parametrize("seed", range(300))
@pytest.mark.parametrize("cls", [Lattice, CompactLattice])
def test_any_lattice_is_handled_or_refused(cls, seed):
    rng = random.Random(seed)
    model = tm()
    f = wild_lattice(cls, rng)
    before = content(f)
    for call in every_function(f, model, rng):
        try:
            call()
        except util.KaldiFatalError:
            pass
    assert content(f) == before
