"""The language directory as the toolkit's prepare_lang.sh makes it by default
from a dictionary (lexicon.txt, silence_phones.txt, nonsilence_phones.txt,
optional_silence.txt): word-position-dependent phones, optional silence of
probability 0.5 in the lexicon, disambiguation symbols, the 3-state and
5-state topology, shared-split roots; and the one-state word-loop grammar."""
import math
import os

from _zemba import fstext, hmm, util

POSITIONS = ("_B", "_E", "_I", "_S")


def _lines(path):
    with open(path) as f:
        return [l.split() for l in f if l.strip()]


class Lang:
    """Symbol tables, phone sets, topology, L (training), L_disambig and G."""

    def __init__(self, dict_dir, oov="<UNK>", sil_prob=0.5):
        self.lexicon = [(l[0], l[1:]) for l in _lines(
            os.path.join(dict_dir, "lexicon.txt"))]
        for word, pron in self.lexicon:
            if not pron:
                raise ValueError("lexicon: %s has an empty pronunciation" % word)
        sil = _lines(os.path.join(dict_dir, "silence_phones.txt"))
        nonsil = _lines(os.path.join(dict_dir, "nonsilence_phones.txt"))
        self.optional_silence = _lines(
            os.path.join(dict_dir, "optional_silence.txt"))[0][0]
        self.sil_prob = sil_prob
        # Each base phone becomes its position-dependent variants; silence
        # also keeps its plain form (the lexicon's optional silence).
        self.sets = ([[p + s for p in line for s in ("",) + POSITIONS]
                      for line in sil] +
                     [[p + s for p in line for s in POSITIONS]
                      for line in nonsil])
        self.silence = [p + s for line in sil for p in line
                        for s in ("",) + POSITIONS]
        self.nonsilence = [p + s for line in nonsil for p in line
                           for s in POSITIONS]
        self.pd_lexicon = [(w, self._positions(p)) for w, p in self.lexicon]
        self.disambig_lexicon, ndisambig = self._add_disambig(self.pd_lexicon)
        ndisambig += 1  # one more, for the optional silence
        names = ["<eps>"] + self.silence + self.nonsilence + [
            "#%d" % n for n in range(ndisambig + 1)]
        self.phones = {p: i for i, p in enumerate(names)}
        self.phone_names = names
        self.disambig = [self.phones["#%d" % n] for n in range(ndisambig + 1)]
        self.sil_disambig = "#%d" % ndisambig
        words = sorted({w for w, _ in self.lexicon})
        for bad in ("<s>", "</s>", "<eps>", "#0"):
            if bad in words:
                raise ValueError("lexicon: %s is in the vocabulary" % bad)
        wnames = ["<eps>"] + words + ["#0", "<s>", "</s>"]
        self.words = {w: i for i, w in enumerate(wnames)}
        self.word_names = wnames
        self.oov = self.words.get(oov)
        self.sets_int = [[self.phones[p] for p in s] for s in self.sets]
        self.silence_int = [self.phones[p] for p in self.silence]
        self.nonsilence_int = [self.phones[p] for p in self.nonsilence]

    @staticmethod
    def _positions(pron):
        if len(pron) == 1:
            return [pron[0] + "_S"]
        return ([pron[0] + "_B"] + [p + "_I" for p in pron[1:-1]] +
                [pron[-1] + "_E"])

    @staticmethod
    def _add_disambig(lexicon):
        """#1, #2, ... after each pronunciation that is another's prefix or
        is repeated; returns the lexicon and the highest symbol used."""
        count, prefixes = {}, set()
        for _, pron in lexicon:
            key = tuple(pron)
            count[key] = count.get(key, 0) + 1
            for n in range(len(pron)):
                prefixes.add(tuple(pron[:n]))
        last, top, out = {}, 0, []
        for word, pron in lexicon:
            key = tuple(pron)
            if key in prefixes or count[key] > 1:
                n = last.get(key, 0) + 1
                last[key] = n
                top = max(top, n)
                pron = pron + ["#%d" % n]
            out.append((word, pron))
        return out, top

    def topology_text(self):
        nonsil = " ".join(str(p) for p in self.nonsilence_int)
        sil = " ".join(str(p) for p in self.silence_int)
        out = ["<Topology>", "<TopologyEntry>", "<ForPhones>", nonsil,
               "</ForPhones>"]
        for s in range(3):
            out.append("<State> %d <PdfClass> %d <Transition> %d 0.75 "
                       "<Transition> %d 0.25 </State>" % (s, s, s, s + 1))
        out += ["<State> 3 </State>", "</TopologyEntry>", "<TopologyEntry>",
                "<ForPhones>", sil, "</ForPhones>",
                "<State> 0 <PdfClass> 0 " + " ".join(
                    "<Transition> %d 0.25" % t for t in range(4)) + " </State>"]
        for s in (1, 2, 3):
            out.append("<State> %d <PdfClass> %d " % (s, s) + " ".join(
                "<Transition> %d 0.25" % t for t in range(1, 5)) + " </State>")
        out += ["<State> 4 <PdfClass> 4 <Transition> 4 0.75 <Transition> 5 "
                "0.25 </State>", "<State> 5 </State>", "</TopologyEntry>",
                "</Topology>"]
        return "\n".join(out) + "\n"

    def topology(self, workdir):
        path = os.path.join(workdir, "topo")
        with open(path, "w") as f:
            f.write(self.topology_text())
        topo = hmm.HmmTopology()
        inp = util.Input()
        inp.Open(path, False)
        topo.Read(inp.Stream(), False)
        inp.Close()
        return topo

    def lexicon_fst(self, disambig):
        """L (disambig False, for training graphs) or L_disambig (with the
        disambiguation symbols and the #0 self-loop), sorted on olabels."""
        lex = self.disambig_lexicon if disambig else self.pd_lexicon
        f = fstext.VectorFst()
        start, loop, sil_state = (f.AddState() for _ in range(3))
        f.SetStart(start)
        sil_cost = -math.log(self.sil_prob)
        no_sil_cost = -math.log(1.0 - self.sil_prob)
        sil = self.phones[self.optional_silence]
        f.AddArc(start, fstext.StdArc(0, 0, no_sil_cost, loop))
        f.AddArc(start, fstext.StdArc(0, 0, sil_cost, sil_state))
        if disambig:
            d = f.AddState()
            f.AddArc(sil_state, fstext.StdArc(sil, 0, 0.0, d))
            f.AddArc(d, fstext.StdArc(self.phones[self.sil_disambig], 0, 0.0,
                                      loop))
        else:
            f.AddArc(sil_state, fstext.StdArc(sil, 0, 0.0, loop))
        for word, pron in lex:
            w = self.words[word]
            labels = [self.phones[p] for p in pron]
            cur = loop
            for i, p in enumerate(labels[:-1]):
                nxt = f.AddState()
                f.AddArc(cur, fstext.StdArc(p, w if i == 0 else 0, 0.0, nxt))
                cur = nxt
            olabel = w if len(labels) == 1 else 0
            f.AddArc(cur, fstext.StdArc(labels[-1], olabel, no_sil_cost, loop))
            f.AddArc(cur, fstext.StdArc(labels[-1], olabel, sil_cost,
                                        sil_state))
        f.SetFinal(loop, 0.0)
        if disambig:
            fstext.AddSelfLoops(f, [self.phones["#0"]], [self.words["#0"]])
        fstext.fst_arc_sort(f, "olabel")
        return f

    def grammar(self, words, cost=None):
        """A one-state loop over `words`, each arc and the final state at
        `cost` (default -log(1 / (len(words) + 1)))."""
        if cost is None:
            cost = -math.log(1.0 / (len(words) + 1))
        g = fstext.VectorFst()
        s = g.AddState()
        g.SetStart(s)
        for w in words:
            g.AddArc(s, fstext.StdArc(self.words[w], self.words[w], cost, s))
        g.SetFinal(s, cost)
        fstext.fst_arc_sort(g, "ilabel")
        return g

    def transcript(self, words):
        """Word ids of a transcript, unknown words mapped to the OOV word;
        returns (ids, unknown words)."""
        ids, unknown = [], []
        for w in words:
            if w in self.words and w not in ("<eps>", "#0", "<s>", "</s>"):
                ids.append(self.words[w])
            else:
                unknown.append(w)
                if self.oov is not None:
                    ids.append(self.oov)
        return ids, unknown
