"""Monophone training as the toolkit's steps/train_mono.sh does it with its
defaults: flat start from the first ten utterances, training graphs from the
lexicon, equal alignment, 40 passes of accumulation and re-estimation, with
realignment on the script's schedule and mixing up to 1000 Gaussians."""
import concurrent.futures
import os

from _zemba import decoder, fstext, gmm, hmm, matrix, tree, util

from .data import fresh_generator

REALIGN_ITERS = (1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 14, 16, 18, 20, 23, 26,
                 29, 32, 35, 38)


class MonoConfig:
    num_iters = 40
    max_iter_inc = 30
    initial_beam = 6.0
    regular_beam = 10.0
    retry_beam = 40.0
    totgauss = 1000
    power = 0.25
    init_utts = 10
    realign_iters = REALIGN_ITERS
    acoustic_scale = 0.1
    transition_scale = 1.0
    self_loop_scale = 0.1
    jobs = 4  # parallel jobs of alignment and accumulation


def read_model(path):
    tm, am = hmm.TransitionModel(), gmm.AmDiagGmm()
    inp = util.Input()
    _, binary = inp.Open(path, True)
    tm.Read(inp.Stream(), binary)
    am.Read(inp.Stream(), binary)
    inp.Close()
    return tm, am


def write_model(path, tm, am):
    out = util.Output(path, True)
    tm.Write(out.Stream(), True)
    am.Write(out.Stream(), True)
    out.Close()


def string_hash(key):
    """The toolkit's StringHasher of `key`, as the 32-bit seed its
    equal-alignment program passes on."""
    h = 0
    for c in key.encode():
        h = (h * 7853 + (c - 256 if c > 127 else c)) % (1 << 64)
    h &= 0xFFFFFFFF
    return h - (1 << 32) if h >= (1 << 31) else h


def linear_path(f):
    """Input and output labels of a one-path FST."""
    ilabels, olabels = [], []
    s = f.Start()
    while s >= 0:
        it = fstext.VectorFstArcIterator(f, s)
        if it.Done():
            break
        a = it.Value()
        if a.ilabel:
            ilabels.append(a.ilabel)
        if a.olabel:
            olabels.append(a.olabel)
        s = a.nextstate
    return ilabels, olabels


def equal_align(graph, key, frames):
    path = fstext.VectorFst()
    if not fstext.EqualAlign(graph, frames, string_hash(key), path):
        return None
    ali, _ = linear_path(path)
    return ali if len(ali) == frames else None


class Trainer:
    def __init__(self, lang, workdir, config=None, log=print):
        self.lang = lang
        self.workdir = workdir
        self.cfg = config or MonoConfig()
        self.log = log
        os.makedirs(workdir, exist_ok=True)

    def split(self, keys):
        """`keys` in `jobs` contiguous parts (the toolkit's jobs): the
        statistics of the parts are summed in this order, so a run is the
        same for the same number of jobs."""
        keys = sorted(keys)
        n = max(1, min(self.cfg.jobs, len(keys)))
        return [keys[len(keys) * j // n:len(keys) * (j + 1) // n]
                for j in range(n)]

    def in_parallel(self, fn, parts):
        if len(parts) == 1:
            return [fn(parts[0])]
        with concurrent.futures.ThreadPoolExecutor(len(parts)) as pool:
            return list(pool.map(fn, parts))

    def compile_graphs(self, keys, text, failures):
        lex = self.lang.lexicon_fst(disambig=False)
        opts = decoder.TrainingGraphCompilerOptions(0.0, 0.0)
        compiler = decoder.TrainingGraphCompiler(
            self.tm, self.ctx, lex, self.lang.disambig, opts)
        graphs = {}
        for key in keys:
            ids, unknown = self.lang.transcript(text[key])
            if unknown:
                if self.lang.oov is None:
                    failures.add("graphs", key, "not in the lexicon: " +
                                 " ".join(unknown))
                    continue
                failures.add("graphs", key, "not in the lexicon, taken as "
                             "%s: %s" % (self.lang.word_names[self.lang.oov],
                                         " ".join(unknown)))
            if not ids:
                failures.add("graphs", key, "empty transcript")
                continue
            try:
                graphs[key] = compiler.CompileGraphFromText(ids)
            except util.KaldiFatalError as e:
                failures.add("graphs", key, str(e).strip().splitlines()[-1])
        return graphs

    def accumulate(self, feats, alis):
        """GMM and transition statistics of the alignments (gmm-acc-stats-ali
        per job, summed as gmm-sum-accs does)."""
        def job(keys):
            accs = gmm.AccumAmDiagGmm()
            accs.Init(self.am, gmm.kGmmAll)
            tstats = matrix.DoubleVector()
            self.tm.InitStats(tstats)
            like = frames = 0
            for key in keys:
                like += accs.acc_stats(self.am, self.tm, alis[key], feats[key])
                self.tm.acc_stats(alis[key], tstats)
                frames += len(alis[key])
            return accs, tstats, like, frames
        parts = self.in_parallel(job, self.split(alis))
        accs, tstats, like, frames = parts[0]
        for other, ostats, olike, oframes in parts[1:]:
            accs.Add(1.0, other)
            tstats.numpy()[:] += ostats.numpy()
            like += olike
            frames += oframes
        return accs, tstats, like / max(frames, 1)

    def update(self, accs, tstats, numgauss, min_occupancy=10.0):
        """gmm-est: transitions, then the GMMs, mixed up to `numgauss`."""
        fresh_generator()
        self.tm.mle_update(tstats)
        self.am.mle_update(accs, mixup=numgauss, power=self.cfg.power,
                           min_gaussian_occupancy=min_occupancy)

    def align(self, graphs, feats, beam, failures):
        """gmm-align-compiled of each graph (a fresh copy) in parallel jobs."""
        c = self.cfg

        def job(keys):
            return [(key,) + tuple(gmm.gmm_align_compiled(
                self.tm, self.am, fstext.VectorFst(graphs[key]), feats[key],
                acoustic_scale=c.acoustic_scale,
                transition_scale=c.transition_scale,
                self_loop_scale=c.self_loop_scale, beam=beam,
                retry_beam=c.retry_beam, careful=False)) for key in keys]
        alis, like, frames, retried = {}, 0.0, 0, 0
        results = [r for part in self.in_parallel(job, self.split(graphs))
                   for r in part]
        for key, ali, _, lik, _, final, retry in results:
            retried += retry
            if not final or not ali:
                failures.add("align", key, "no final state reached (beam %g, "
                             "retry beam %g)" % (beam, c.retry_beam))
                continue
            alis[key] = ali
            like += lik
            frames += len(ali)
        return alis, like / max(frames, 1), retried

    def train(self, keys, text, feats, failures):
        """Trains on the utterances of `keys` that have features; returns
        the final alignments."""
        c = self.cfg
        keys = [k for k in keys if k in feats]
        init = [feats[k] for k in keys[:c.init_utts]]
        mdl, tree_path = (os.path.join(self.workdir, n) for n in ("0.mdl",
                                                                   "tree"))
        fresh_generator()
        gmm.gmm_init_mono(self.lang.topology(self.workdir), init,
                          self.lang.sets_int, mdl, tree_path)
        self.tm, self.am = read_model(mdl)
        self.ctx = tree.ContextDependency()
        util.ReadKaldiObject(tree_path, self.ctx)
        numgauss = self.am.NumGauss()
        incgauss = (c.totgauss - numgauss) // c.max_iter_inc
        self.log("  initial model: %d pdfs, %d Gaussians, dimension %d" %
                 (self.am.NumPdfs(), numgauss, self.am.Dim()))
        graphs = self.compile_graphs(keys, text, failures)
        alis = {}
        for key, g in graphs.items():
            ali = equal_align(g, key, feats[key].NumRows())
            if ali is None:
                failures.add("align-equal", key, "%d frames are too few for "
                             "its transcript" % feats[key].NumRows())
                continue
            alis[key] = ali
        graphs = {k: g for k, g in graphs.items() if k in alis}
        self.graphs = graphs
        accs, tstats, like = self.accumulate(feats, alis)
        self.update(accs, tstats, numgauss, min_occupancy=3.0)
        self.log("  pass 0 (equal alignment of %d utterances): log-likelihood "
                 "per frame %.4f" % (len(alis), like))
        beam = c.initial_beam
        for x in range(1, c.num_iters):
            note = ""
            if x in c.realign_iters:
                alis, alike, retried = self.align(graphs, feats, beam,
                                                  failures)
                note = ", realigned (beam %g): %.4f per frame, %d retried" % (
                    beam, alike, retried)
            accs, tstats, like = self.accumulate(feats, alis)
            self.update(accs, tstats, numgauss)
            self.log("  pass %d: %d Gaussians, log-likelihood per frame "
                     "%.4f%s" % (x, numgauss, like, note))
            if x <= c.max_iter_inc:
                numgauss += incgauss
            beam = c.regular_beam
        write_model(os.path.join(self.workdir, "final.mdl"), self.tm, self.am)
        self.log("  final model: %d Gaussians" % self.am.NumGauss())
        return alis
