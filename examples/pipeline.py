"""The example pipeline: a connected-digits recogniser trained and tested
through `_zemba` alone.

It synthesises a corpus with espeak-ng and sox (or takes one in the
toolkit's data layout with --corpus), computes MFCC features with per-speaker
mean normalisation and deltas, builds the language as prepare_lang.sh does,
trains monophones as steps/train_mono.sh does and delta triphones as
steps/train_deltas.sh does, builds each system's decoding graph, decodes the
held-out speakers as gmm-latgen-faster does (lattices determinised) and
scores those lattices as score_kaldi.sh does. Utterances that fail a stage (a word missing
from the lexicon, too few frames for the transcript, an unreadable wave) are
reported with their key and left out; the run goes on."""
import argparse
import hashlib
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from asr import data, decode, lang, synth, train, triphone  # noqa: E402

DIGITS = ["ZERO", "ONE", "TWO", "THREE", "FOUR", "FIVE", "SIX", "SEVEN",
          "EIGHT", "NINE", "OH"]


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def alignment_digest(alis):
    h = hashlib.sha256()
    for key in sorted(alis):
        h.update(("%s %s\n" % (key, " ".join(map(str, alis[key])))).encode())
    return h.hexdigest()


def parse(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--corpus", help="a corpus in the toolkit's data layout "
                   "(train/, test/, lexicon.txt, ...) instead of synthesis")
    p.add_argument("--workdir", help="where to write the corpus and models "
                   "(default: a temporary folder)")
    p.add_argument("--seed", type=int, default=20261226,
                   help="seed of the synthesis (the toolkit's own generator "
                   "starts each step as in a fresh process of its programs)")
    p.add_argument("--toolkit-seed", type=int, default=1,
                   help="where each step starts the toolkit's generator "
                   "(1: as a fresh process of the toolkit's programs)")
    p.add_argument("--mfcc-jobs", type=int, default=4,
                   help="feature jobs, each with its own dither stream "
                   "(make_mfcc.sh: 4)")
    p.add_argument("--train-per-speaker", type=int, default=0,
                   help="use only this many training utterances per speaker")
    p.add_argument("--test-per-speaker", type=int, default=0,
                   help="use only this many test utterances per speaker")
    p.add_argument("--iters", type=int, default=40,
                   help="training passes (train_mono.sh: 40)")
    p.add_argument("--totgauss", type=int, default=1000)
    p.add_argument("--mono-only", action="store_true",
                   help="skip the delta triphones (train_deltas.sh)")
    p.add_argument("--leaves", type=int, default=200)
    p.add_argument("--tri-gauss", type=int, default=1500)
    p.add_argument("--tri-iters", type=int, default=35)
    p.add_argument("--jobs", type=int, default=4,
                   help="parallel jobs of synthesis, alignment and "
                   "accumulation (the statistics of the jobs are summed in "
                   "order: a run repeats exactly for the same number)")
    return p.parse_args(argv)


def decode_and_score(name, language, grammar, model, test_set, test_feats,
                     refs, failures, stage, log, context=(1, 0)):
    """Builds the graph of `model`, decodes the test set, scores it."""
    t0 = time.time()
    hclg = decode.make_hclg(language, model.tm, model.ctx, grammar, *context)
    log("%s HCLG: %d states" % (name, hclg.NumStates()))
    stage(name + " graph", t0)
    t0 = time.time()
    dec = decode.Decoder(hclg, model.tm, model.am)
    best, per_setting = {}, {}
    for key in test_set.keys:
        if key not in test_feats:
            continue
        out = dec.decode(test_feats[key])
        if out is None:
            failures.add(name + " decode", key, "no path survived")
            continue
        best[key], grid, final = out
        if not final:
            failures.add(name + " decode", key, "no final state reached; "
                         "partial result kept")
        for setting, hyp in grid.items():
            per_setting.setdefault(setting, {})[key] = hyp
    stage(name + " decoding", t0)
    names = language.word_names

    def as_words(hyps):
        return {k: [names[w] for w in v] if v is not None else None
                for k, v in hyps.items()}

    results = {}
    scoring = os.path.join(model.workdir, "scoring")
    os.makedirs(scoring, exist_ok=True)
    with open(os.path.join(scoring, "best_path.txt"), "w") as f:
        f.writelines("%s %s\n" % (k, " ".join(v or []))
                     for k, v in sorted(as_words(best).items()))
    err, n = decode.wer(refs, as_words(best))
    results["best_path"] = (err, n)
    log("%s WER of the decoder's best path (acoustic scale 0.083333): "
        "%.2f%% (%d / %d)" % (name, 100.0 * err / n, err, n))
    grid = {s: decode.wer(refs, as_words(h)) for s, h in per_setting.items()}
    if grid:
        e12 = grid.get((12, 0.0))
        if e12:
            log("%s determinised lattice at LM weight 12, penalty 0: %.2f%% "
                "(%d / %d)" % (name, 100.0 * e12[0] / e12[1], e12[0], e12[1]))
        (lm, pen), (e, n2) = min(grid.items(),
                                 key=lambda kv: (kv[1][0], kv[0]))
        results["lattice_12"] = e12
        results["lattice_best"] = (e, n2, lm, pen)
        log("%s best over LM weights 7-17 and penalties 0, 0.5, 1.0: %.2f%% "
            "(%d / %d) at LM weight %d, penalty %g" % (
                name, 100.0 * e / n2, e, n2, lm, pen))
    return results


def run(args, log=print):
    times = {}
    results = {}

    def stage(name, t0):
        times[name] = time.time() - t0
        log("[%s: %.1f s]" % (name, times[name]))

    work = args.workdir or tempfile.mkdtemp(prefix="zemba-pipeline-")
    os.makedirs(work, exist_ok=True)
    log("working in " + work)
    failures = data.Failures(log)

    t0 = time.time()
    if args.corpus:
        corpus = args.corpus
        log("corpus: " + corpus)
    else:
        if not synth.have_tools():
            sys.exit("espeak-ng and sox are needed to synthesise the corpus "
                     "(bash scripts/install-deps.sh), or give --corpus DIR")
        per = {}
        if args.train_per_speaker:
            per["train"] = args.train_per_speaker
        if args.test_per_speaker:
            per["test"] = args.test_per_speaker
        log("synthesising the corpus (espeak-ng, sox)")
        corpus = synth.synthesise(os.path.join(work, "corpus"), args.seed,
                                  per, args.jobs, log)
        stage("synthesis", t0)

    train_set = data.DataSet(corpus, "train")
    test_set = data.DataSet(corpus, "test")
    if args.train_per_speaker:
        train_set.subset(args.train_per_speaker)
    if args.test_per_speaker:
        test_set.subset(args.test_per_speaker)
    log("train: %d utterances, test: %d utterances" % (len(train_set.keys),
                                                       len(test_set.keys)))

    t0 = time.time()
    data.TOOLKIT_SEED[0] = args.toolkit_seed
    mfcc_dir = os.path.join(work, "mfcc")
    train_feats = data.compute_features(train_set, failures, mfcc_dir,
                                        jobs=args.mfcc_jobs)
    test_feats = data.compute_features(test_set, failures, mfcc_dir,
                                       jobs=args.mfcc_jobs)
    frames = sum(m.NumRows() for m in train_feats.values())
    log("features: %d train utterances (%d frames, %.1f s), %d test" % (
        len(train_feats), frames, frames / 100.0, len(test_feats)))
    stage("features", t0)

    t0 = time.time()
    language = lang.Lang(corpus)
    log("language: %d phones, %d disambiguation symbols, %d words" % (
        len(language.silence) + len(language.nonsilence),
        len(language.disambig), len(language.words) - 4))
    stage("language", t0)

    t0 = time.time()
    cfg = train.MonoConfig()
    cfg.num_iters = args.iters
    cfg.totgauss = args.totgauss
    cfg.jobs = args.jobs
    cfg.max_iter_inc = min(cfg.max_iter_inc, max(args.iters - 10, 1))
    log("monophone training")
    trainer = train.Trainer(language, os.path.join(work, "mono"), cfg, log)
    trainer.train(train_set.keys, train_set.text, train_feats,
                         failures)
    stage("monophone training", t0)

    t0 = time.time()
    alis, like, _ = trainer.align(trainer.graphs, train_feats,
                                  cfg.regular_beam, failures)
    log("aligned %d training utterances with the final model: %.4f per "
        "frame" % (len(alis), like))
    stage("alignment", t0)

    words = [w for w in DIGITS if w in language.words] or [
        w for w in language.word_names[1:-3] if w not in ("!SIL", "<UNK>")]
    grammar = language.grammar(words)
    refs = {k: test_set.text[k] for k in test_set.keys}
    results["mono"] = decode_and_score(
        "mono", language, grammar, trainer, test_set, test_feats, refs,
        failures, stage, log)
    results.update(results["mono"])

    if not args.mono_only:
        t0 = time.time()
        log("delta triphone training (%d leaves, %d Gaussians)" % (
            args.leaves, args.tri_gauss))
        tcfg = triphone.DeltaConfig()
        tcfg.num_leaves, tcfg.totgauss = args.leaves, args.tri_gauss
        tcfg.num_iters = args.tri_iters
        tcfg.jobs = args.jobs
        tcfg.max_iter_inc = min(tcfg.max_iter_inc, max(args.tri_iters - 10, 1))
        tri = triphone.DeltaTrainer(language, os.path.join(work, "tri1"),
                                    tcfg, log)
        tri_alis = tri.train_from(trainer, alis, train_set.text, train_feats,
                                  failures)
        stage("triphone training", t0)
        results["tri1"] = decode_and_score(
            "tri1", language, grammar, tri, test_set, test_feats, refs,
            failures, stage, log, context=(3, 1))
        results["tri1"]["model_sha256"] = file_digest(
            os.path.join(work, "tri1", "final.mdl"))
        results["tri1"]["alignment_sha256"] = alignment_digest(tri_alis)

    results["model_sha256"] = file_digest(os.path.join(work, "mono",
                                                       "final.mdl"))
    results["alignment_sha256"] = alignment_digest(alis)
    results["mono"]["model_sha256"] = results["model_sha256"]
    results["mono"]["alignment_sha256"] = results["alignment_sha256"]
    results["reported"] = list(failures.items)
    results["times"] = times
    log("")
    log("system  WER at LM weight 12  best of 33 settings   final model "
        "sha256 (first 16), alignments")
    for name in ("mono", "tri1"):
        r = results.get(name)
        if not r:
            continue
        e, n = r.get("lattice_12") or r["best_path"]
        b = r.get("lattice_best")
        best = ("%5.2f%% (%d) lmwt %d wip %g" % (100.0 * b[0] / b[1], b[0],
                                                 b[2], b[3]) if b else "-")
        log("%-6s  %5.2f%% (%d / %d)      %-24s %s %s" % (
            name, 100.0 * e / n, e, n, best, r["model_sha256"][:16],
            r["alignment_sha256"][:16]))
    log("reports of failed utterances: %d" % len(failures.items))
    log("stage times: " + ", ".join("%s %.1f s" % kv for kv in times.items()))
    return results


def main(argv=None):
    run(parse(argv))


if __name__ == "__main__":
    main()
