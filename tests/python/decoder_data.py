"""Shared inputs of the decoder tests: the monophone recipe's transition
model, decoding graph, log-likelihoods and the toolkit's decoding of its
six utterances (words, alignments, lattice costs), read through the module."""
import functools

from _zemba import fstext, hmm, lat, matrix, util
from testkit import DATA, path  # noqa: F401

ACOUSTIC_SCALE = 0.083333


@functools.lru_cache(maxsize=None)
def transition_model():
    inp = util.Input()
    ok, binary = inp.Open(path("gmm", "mono_final.mdl"), True)
    assert ok
    tm = hmm.TransitionModel()
    tm.Read(inp.Stream(), binary)
    return tm


def const_graph():
    return fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst"))


def vector_graph():
    return fstext.VectorFst(const_graph())


@functools.lru_cache(maxsize=None)
def _loglikes():
    reader = util.SequentialBaseFloatMatrixReader(
        "ark:" + path("gmm", "mono_loglikes.ark"))
    out = []
    while not reader.Done():
        out.append((reader.Key(), matrix.FloatMatrix(reader.Value())))
        reader.Next()
    return out


def loglikes():
    """[(key, FloatMatrix)]: new matrices each call."""
    return [(k, matrix.FloatMatrix(m)) for k, m in _loglikes()]


def int_archive(*parts):
    out = {}
    with open(path(*parts)) as f:
        for line in f:
            fields = line.split()
            if fields:
                out[fields[0]] = [int(x) for x in fields[1:]]
    return out


def words():
    return int_archive("decoder", "mono_words.txt")


def alignments():
    return int_archive("decoder", "mono_ali.txt")


def path_of(best):
    """(alignment, words, cost) of a linear lattice."""
    ali, wrd, w = fstext.GetLinearSymbolSequence(best)
    return ali, wrd, w.Value1() + w.Value2()


def best_cost(lattice):
    """The lowest total cost (graph + acoustic) of an acyclic lattice."""
    lattice.TopSort()
    inf = float("inf")
    n = lattice.NumStates()
    if n == 0:
        return inf
    dist = [inf] * n
    dist[lattice.Start()] = 0.0
    best = inf
    for s in range(n):
        if dist[s] == inf:
            continue
        fw = lattice.Final(s)
        best = min(best, dist[s] + fw.Value1() + fw.Value2())
        it = lat.LatticeArcIterator(lattice, s)
        while not it.Done():
            a = it.Value()
            d = dist[s] + a.weight.Value1() + a.weight.Value2()
            if d < dist[a.nextstate]:
                dist[a.nextstate] = d
            it.Next()
    return best


@functools.lru_cache(maxsize=None)
def golden_costs(*parts):
    """{key: best cost} of a compact-lattice archive after scaling its
    acoustic costs by the decoding's scale."""
    reader = lat.SequentialCompactLatticeReader("ark:" + path(*parts))
    out = {}
    while not reader.Done():
        lattice = lat.Lattice()
        fstext.ConvertLattice(reader.Value(), lattice)
        lattice.ScaleLattice(acoustic_scale=ACOUSTIC_SCALE)
        out[reader.Key()] = best_cost(lattice)
        reader.Next()
    return out
