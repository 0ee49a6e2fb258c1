"""The decoding graph as the toolkit's mkgraph.sh builds it, decoding with
the lattice-generating decoder, and scoring as score_kaldi.sh does: the
best path of each raw lattice at LM weights 7-17 and word insertion
penalties 0, 0.5 and 1.0, and the word error rate of each setting."""
import numpy as np

from _zemba import decoder, fstext, gmm, hmm, lat

LM_WEIGHTS = tuple(range(7, 18))
PENALTIES = (0.0, 0.5, 1.0)


def make_hclg(lang, tm, ctx, grammar, context_width=1, central_position=0):
    """HCLG of the lexicon with disambiguation symbols and `grammar`."""
    lg = fstext.fst_table_compose(lang.lexicon_fst(disambig=True), grammar)
    fstext.fst_determinize_star(lg, use_log=True)
    fstext.fst_minimize_encoded(lg)
    fstext.fst_push_special(lg)
    clg, _, ilabels = fstext.fst_compose_context(
        lg, lang.disambig, context_width, central_position)
    fstext.fst_arc_sort(clg, "ilabel")
    h, disambig_tid = hmm.make_h_transducer(ctx, tm, ilabels)
    hclg = fstext.fst_table_compose(h, clg)
    fstext.fst_determinize_star(hclg, use_log=True)
    fstext.fst_rm_symbols(hclg, disambig_tid)
    fstext.fst_rm_eps_local(hclg)
    fstext.fst_minimize_encoded(hclg)
    fstext.fst_add_self_loops(hclg, tm, [], 0.1, True)
    return hclg


def lattice_arrays(lattice):
    """(src, dst, olabel, graph cost, acoustic cost) per arc and (state,
    graph, acoustic) per final state of a lattice, as numpy arrays."""
    src, dst, ol, g, a = [], [], [], [], []
    fin = []
    for s in range(lattice.NumStates()):
        w = lattice.Final(s)
        if w.Value1() != np.inf:
            fin.append((s, w.Value1(), w.Value2()))
        it = lat.LatticeArcIterator(lattice, s)
        while not it.Done():
            arc = it.Value()
            src.append(s)
            dst.append(arc.nextstate)
            ol.append(arc.olabel)
            g.append(arc.weight.Value1())
            a.append(arc.weight.Value2())
            it.Next()
    return (np.array(src, dtype=np.int64), np.array(dst, dtype=np.int64),
            np.array(ol, dtype=np.int64), np.array(g), np.array(a),
            np.array(fin).reshape(-1, 3))


def best_paths(arrays, num_states, start, settings):
    """The word sequence of the best path of an acyclic lattice whose arcs
    go from lower to higher states, for each (lm weight, penalty) setting:
    cost = graph + penalty * words + acoustic / lm weight (the acoustic costs
    unscaled), as lattice-scale, lattice-add-penalty and lattice-best-path."""
    src, dst, ol, g, a, fin = arrays
    if len(fin) == 0 or np.any(dst <= src):
        return None
    inv = np.array([1.0 / lm for lm, _ in settings])
    pen = np.array([p for _, p in settings])
    w = g[:, None] + (ol != 0)[:, None] * pen[None, :] + a[:, None] * inv
    k = len(settings)
    cost = np.full((num_states, k), np.inf)
    back = np.full((num_states, k), -1, dtype=np.int64)
    cost[start] = 0.0
    order = np.argsort(dst, kind="stable")
    bounds = np.searchsorted(dst[order], np.arange(num_states + 1))
    for s in range(start + 1, num_states):
        lo, hi = bounds[s], bounds[s + 1]
        if lo == hi:
            continue
        arcs = order[lo:hi]
        cand = cost[src[arcs]] + w[arcs]
        best = np.argmin(cand, axis=0)
        cost[s] = cand[best, np.arange(k)]
        back[s] = arcs[best]
    fstates = fin[:, 0].astype(np.int64)
    total = cost[fstates] + fin[:, 1][:, None] + fin[:, 2][:, None] * inv
    ends = fstates[np.argmin(total, axis=0)]
    out = []
    for j in range(k):
        words, s = [], ends[j]
        if not np.isfinite(cost[s, j]):
            out.append(None)
            continue
        while s != start:
            arc = back[s, j]
            if ol[arc]:
                words.append(int(ol[arc]))
            s = src[arc]
        out.append(words[::-1])
    return out


class Decoder:
    def __init__(self, hclg, tm, am, beam=13.0, max_active=7000,
                 lattice_beam=6.0, acoustic_scale=0.083333):
        cfg = decoder.LatticeFasterDecoderConfig()
        cfg.beam, cfg.max_active, cfg.lattice_beam = beam, max_active, lattice_beam
        self.hclg, self.tm, self.am = hclg, tm, am
        self.acoustic_scale = acoustic_scale
        self.dec = decoder.LatticeFasterDecoder(hclg, cfg)

    def decode(self, feats):
        """(best-path words, per-setting lattice words, reached final), or
        None when no path survived."""
        d = gmm.DecodableAmDiagGmmScaled(self.am, self.tm, feats,
                                         self.acoustic_scale)
        if not self.dec.Decode(d):
            return None
        final = self.dec.ReachedFinal()
        _, path = self.dec.GetBestPath()
        _, words, _ = fstext.GetLinearSymbolSequence(path)
        ok, raw = self.dec.GetRawLattice()
        settings = [(lm, p) for lm in LM_WEIGHTS for p in PENALTIES]
        per = None
        if ok and raw.NumStates() > 0:
            raw.TopSort()
            raw.ScaleLattice(acoustic_scale=1.0 / self.acoustic_scale)
            per = best_paths(lattice_arrays(raw), raw.NumStates(), raw.Start(),
                             settings)
        return list(words), dict(zip(settings, per or [None] * len(settings))), final


def edit_distance(ref, hyp):
    d = list(range(len(hyp) + 1))
    for i, r in enumerate(ref, 1):
        prev, d[0] = d[0], i
        for j, h in enumerate(hyp, 1):
            prev, d[j] = d[j], min(d[j] + 1, d[j - 1] + 1, prev + (r != h))
    return d[len(hyp)]


def wer(refs, hyps):
    """(errors, reference words) over the utterances of `refs`; a missing
    hypothesis counts as empty."""
    errors = words = 0
    for key, ref in refs.items():
        errors += edit_distance(ref, hyps.get(key) or [])
        words += len(ref)
    return errors, words
