"""Delta triphones as the toolkit's steps/train_deltas.sh does it (its
defaults, 200 leaves and 1500 Gaussians): tree statistics from the monophone
alignments, questions by clustering the phone sets plus the position
questions, a tree, a first model, the alignments converted to it, and 35
passes with realignment at passes 10, 20 and 30."""
import os

from _zemba import gmm, hmm, matrix, tree, util

from . import train
from .data import fresh_generator

REALIGN_ITERS = (10, 20, 30)


class DeltaConfig(train.MonoConfig):
    num_iters = 35
    max_iter_inc = 25
    num_leaves = 200
    totgauss = 1500
    beam = 10.0
    realign_iters = REALIGN_ITERS
    context_width = 3
    central_position = 1


def extra_questions(lang):
    """The questions prepare_lang.sh adds (extra_questions.txt empty): the
    non-silence phones of each word position, then the silence phones of
    each position and of none."""
    positions = ("_B", "_E", "_I", "_S")
    out = [[lang.phones[p] for p in lang.nonsilence if p.endswith(s)]
           for s in positions]
    base = [p for p in lang.silence if not p.endswith(positions)]
    out += [[lang.phones[p + s] for p in base] for s in ("",) + positions]
    return [q for q in out if q]


class DeltaTrainer(train.Trainer):
    def __init__(self, lang, workdir, config=None, log=print):
        super().__init__(lang, workdir, config or DeltaConfig(), log)

    def train_from(self, mono, alis, text, feats, failures):
        c = self.cfg
        topo = self.lang.topology(self.workdir)
        opts = hmm.AccumulateTreeStatsOptions()
        opts.ci_phones_str = ":".join(str(p) for p in self.lang.silence_int)
        opts.context_width = c.context_width
        opts.central_position = c.central_position
        info = hmm.AccumulateTreeStatsInfo(opts)
        stats = {}
        for key in sorted(alis):
            try:
                result = hmm.AccumulateTreeStats(mono.tm, info, alis[key],
                                                 feats[key], stats)
            except util.KaldiFatalError as e:
                failures.add("tree-stats", key, str(e).strip().splitlines()[-1])
                continue
            stats = {tuple(tuple(p) for p in e): cl for e, cl in result}
        listed = sorted([list(e), cl] for e, cl in stats.items())
        fresh_generator()  # cluster-phones
        questions = tree.automatically_obtain_questions(
            listed, self.lang.sets_int, [1], c.central_position)
        questions += extra_questions(self.lang)
        roots = os.path.join(self.workdir, "roots.int")
        with open(roots, "w") as f:
            f.writelines("shared split %s\n" % " ".join(map(str, s))
                         for s in self.lang.sets_int)
        tree_path = os.path.join(self.workdir, "tree")
        fresh_generator()  # build-tree
        tree.build_tree(topo, questions, listed, roots, tree_path,
                        max_leaves=c.num_leaves, cluster_thresh=-1.0,
                        P=c.central_position, N=c.context_width)
        self.ctx = tree.ContextDependency(tree_path)
        mdl = os.path.join(self.workdir, "1.mdl")
        fresh_generator()  # gmm-init-model
        gmm.gmm_init_model(topo, self.ctx, listed, mdl)
        self.tm, self.am = train.read_model(mdl)
        new_alis = {}
        for key, ali in alis.items():
            try:
                new_alis[key] = hmm.convert_alignments(mono.tm, self.tm,
                                                       self.ctx, ali)
            except util.KaldiFatalError as e:
                failures.add("convert-ali", key, str(e).strip().splitlines()[-1])
        numgauss = c.num_leaves
        if self.am.NumGauss() < numgauss:
            occs = matrix.FloatVector(self.am.NumPdfs())
            for ali in new_alis.values():
                for tid in ali:
                    pdf = self.tm.TransitionIdToPdf(tid)
                    occs[pdf] = occs[pdf] + 1.0
            fresh_generator()  # gmm-mixup
            self.am.SplitByCount(occs, numgauss, 0.01, 0.2, 20.0)
        incgauss = (c.totgauss - numgauss) // c.max_iter_inc
        self.log("  tree: %d leaves; initial model: %d Gaussians" % (
            self.am.NumPdfs(), self.am.NumGauss()))
        graphs = self.compile_graphs(sorted(new_alis), text, failures)
        self.graphs = graphs
        alis = {k: a for k, a in new_alis.items() if k in graphs}
        for x in range(1, c.num_iters):
            note = ""
            if x in c.realign_iters:
                alis, alike, retried = self.align(graphs, feats, c.beam,
                                                  failures)
                note = ", realigned (beam %g): %.4f per frame, %d retried" % (
                    c.beam, alike, retried)
            accs, tstats, like = self.accumulate(feats, alis)
            self.update(accs, tstats, numgauss)
            self.log("  pass %d: %d Gaussians, log-likelihood per frame "
                     "%.4f%s" % (x, numgauss, like, note))
            if x <= c.max_iter_inc:
                numgauss += incgauss
        train.write_model(os.path.join(self.workdir, "final.mdl"), self.tm,
                          self.am)
        self.log("  final model: %d pdfs, %d Gaussians" % (
            self.am.NumPdfs(), self.am.NumGauss()))
        return alis
