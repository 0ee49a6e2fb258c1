"""The decoding graph as the toolkit's mkgraph.sh builds it, decoding as
steps/decode.sh does (gmm-latgen-faster: the lattice determinised at the
lattice beam, its acoustic scale removed), and scoring as score_kaldi.sh
does: the best path of each determinised lattice at LM weights 7-17 and
word insertion penalties 0, 0.5 and 1.0, and the word error rate of each
setting."""
import struct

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


def single(x):
    """`x` rounded to single precision, as the toolkit's options hold it."""
    return struct.unpack("f", struct.pack("f", x))[0]


def best_paths(clat, settings):
    """The words of the best path of a compact lattice (acoustic costs
    unscaled) for each (LM weight, penalty) setting, as score_kaldi.sh finds
    them: lattice-scale --inv-acoustic-scale (acoustic costs over the LM
    weight), lattice-add-penalty (the penalty on each word's graph cost) and
    lattice-best-path (scales 1). None where the lattice has no path."""
    out = []
    for lm, penalty in settings:
        c = lat.CompactLattice(clat)
        c.ScaleLattice(acoustic_scale=1.0 / lm, lm_scale=1.0)
        if penalty:
            lat.AddWordInsPenToCompactLattice(penalty, c)
        path = lat.lattice_best_path(c)
        if path.NumStates() == 0:
            out.append(None)
            continue
        _, words, _ = fstext.GetLinearSymbolSequence(path)
        out.append(list(words))
    return out


class Decoder:
    """gmm-latgen-faster with steps/decode.sh's options (--allow-partial)."""

    def __init__(self, hclg, tm, am, beam=13.0, max_active=7000,
                 lattice_beam=6.0, acoustic_scale=0.083333):
        cfg = decoder.LatticeFasterDecoderConfig()
        cfg.beam, cfg.max_active, cfg.lattice_beam = beam, max_active, lattice_beam
        self.hclg, self.tm, self.am = hclg, tm, am
        self.acoustic_scale = single(acoustic_scale)
        self.dec = decoder.LatticeFasterDecoder(hclg, cfg)

    def decode(self, feats):
        """(best-path words, per-setting words of the determinised lattice,
        reached final), or None when no path survived."""
        d = gmm.DecodableAmDiagGmmScaled(self.am, self.tm, feats,
                                         self.acoustic_scale)
        ok, _, words, clat = decoder.gmm_latgen_faster(
            self.dec, d, self.tm, self.acoustic_scale, True, True)
        if not ok:
            return None
        final = self.dec.ReachedFinal()
        settings = [(lm, p) for lm in LM_WEIGHTS for p in PENALTIES]
        per = [None] * len(settings)
        if clat.NumStates() > 0:
            per = best_paths(clat, settings)
        return list(words), dict(zip(settings, per)), final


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
