"""The example pipeline (examples/pipeline.py) cut down: a few utterances and
passes end to end, bad utterances reported by key, two runs alike; its
language and decoding graph against the toolkit's files, its decoder against
gmm-latgen-faster's lattices, lattice scoring against the toolkit's best
paths and against enumeration, and the synthesis."""
import itertools
import math
import os
import random
import shutil
import subprocess
import sys
import wave

import numpy as np
import pytest

import decoder_data as dd
import gmm_data
from conftest import DATA_DIR
from _zemba import fstext, lat, tree, util
from lattice_paths import read_compact_lattices

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(DATA_DIR)),
                        "examples")
sys.path.insert(0, EXAMPLES)

import pipeline  # noqa: E402
from asr import data, decode, lang, synth, train, triphone  # noqa: E402

HAVE_FST_TOOLS = shutil.which("fstisomorphic") is not None


def write_dict(d):
    synth.write_dict(str(d))


def write_wave(path, samples):
    with wave.open(str(path), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())


def read_wave(path):
    with wave.open(str(path), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def mini_corpus(root):
    """The six test utterances as training data (two speakers), two of them
    again as test data, and bad entries: a missing wave, a wave of garbage,
    a word not in the lexicon, a wave far too short for its transcript."""
    texts = dict(l.split(None, 1) for l in
                 open(os.path.join(DATA_DIR, "pipeline", "text")))
    wav = os.path.join(DATA_DIR, "wav")
    for part in ("train", "test"):
        os.makedirs(root / part)
    train = sorted(texts)
    (root / "short.wav").write_bytes(b"")
    write_wave(root / "short.wav", read_wave(os.path.join(
        wav, "spk01_0001.wav"))[8000:11200])
    (root / "garbage.wav").write_bytes(b"RIFF not a wave at all")
    write_wave(root / "empty.wav", [])
    rows = [(k, os.path.join(wav, k + ".wav"), texts[k].strip()) for k in train]
    rows += [("spk01_0004", str(root / "missing.wav"), "ONE TWO"),
             ("spk01_0005", str(root / "empty.wav"), "ONE"),
             ("spk02_0004", os.path.join(wav, "spk02_0001.wav"),
              "SIX SIX HELLO FIVE"),
             ("spk02_0005", str(root / "short.wav"),
              "ONE TWO THREE FOUR FIVE SIX SEVEN")]
    tests = [("spk01_0003", os.path.join(wav, "spk01_0003.wav"),
              texts["spk01_0003"].strip()),
             ("spk02_0003", "cat %s |" % os.path.join(wav, "spk02_0003.wav"),
              texts["spk02_0003"].strip())]  # a command, as wav.scp allows
    tests.append(("spk02_0009", str(root / "garbage.wav"), "ONE"))
    for part, items in (("train", rows), ("test", tests)):
        items.sort()
        with open(root / part / "wav.scp", "w") as f:
            f.writelines("%s %s\n" % (k, p) for k, p, _ in items)
        with open(root / part / "text", "w") as f:
            f.writelines("%s %s\n" % (k, t) for k, _, t in items)
        with open(root / part / "utt2spk", "w") as f:
            f.writelines("%s %s\n" % (k, k.split("_")[0]) for k, _, _ in items)
    write_dict(root)
    return root


def run_pipeline(corpus, work):
    args = pipeline.parse(["--corpus", str(corpus), "--workdir", str(work),
                           "--iters", "4", "--totgauss", "120", "--leaves",
                           "20", "--tri-gauss", "40", "--tri-iters", "4"])
    lines = []
    return pipeline.run(args, log=lines.append), lines


def test_cut_down_pipeline_runs_reports_and_repeats(tmp_path):
    corpus = mini_corpus(tmp_path / "corpus")
    first, log = run_pipeline(corpus, tmp_path / "one")
    second, _ = run_pipeline(corpus, tmp_path / "two")
    reported = {(stage, key) for stage, key, _ in first["reported"]}
    assert ("features", "spk01_0004") in reported  # missing wave
    assert ("features", "spk02_0009") in reported  # garbage wave
    assert ("features", "spk01_0005") in reported  # no samples
    assert not any(key in ("spk01_0003", "spk02_0003") for _, key in reported)
    assert ("graphs", "spk02_0004") in reported  # HELLO, taken as <UNK>
    assert ("align-equal", "spk02_0005") in reported  # too short
    assert any("spk02_0004" in l and "HELLO" in l for l in log)
    err, words = first["best_path"]
    assert words == 14 and 1 <= err <= words  # the garbage wave: 1 error
    e12 = first["lattice_12"]
    assert e12 == first["best_path"]
    assert first["lattice_best"][0] <= e12[0]
    for key in ("best_path", "lattice_12", "lattice_best", "model_sha256",
                "alignment_sha256", "reported", "mono", "tri1"):
        assert first[key] == second[key], key
    assert first["tri1"]["best_path"][1] == words
    with open(tmp_path / "one" / "mono" / "final.mdl", "rb") as a, \
            open(tmp_path / "two" / "mono" / "final.mdl", "rb") as b:
        assert a.read() == b.read()
    for stage in ("features", "monophone training", "alignment",
                  "mono graph", "mono decoding", "triphone training",
                  "tri1 graph", "tri1 decoding"):
        assert first["times"][stage] >= 0.0


@pytest.mark.skipif(not HAVE_FST_TOOLS, reason="OpenFst's tools missing")
@pytest.mark.parametrize("name,disambig", [("L.fst", False),
                                           ("L_disambig.fst", True)])
def test_lexicon_is_the_toolkits(tmp_path, name, disambig):
    d = tmp_path / "dict"
    os.makedirs(d)
    write_dict(d)
    language = lang.Lang(str(d))
    with open(os.path.join(DATA_DIR, "fst", "phones.txt")) as f:
        assert language.phone_names == f.read().split()[0::2]
    with open(os.path.join(DATA_DIR, "fst", "words.txt")) as f:
        assert language.word_names == f.read().split()[0::2]
    assert language.disambig == [87, 88]
    out = str(tmp_path / name)
    language.lexicon_fst(disambig).Write(out)
    assert subprocess.run(["fstisomorphic", out, os.path.join(
        DATA_DIR, "fst", name)]).returncode == 0
    g = str(tmp_path / "G.fst")
    language.grammar(pipeline.DIGITS).Write(g)
    assert subprocess.run(["fstisomorphic", g, os.path.join(
        DATA_DIR, "fst", "G.fst")]).returncode == 0


@pytest.mark.skipif(not HAVE_FST_TOOLS, reason="OpenFst's tools missing")
def test_graph_of_the_recipes_model_is_mkgraphs(tmp_path):
    """The example's language, grammar and graph building with the recipe's
    monophone model and tree give mkgraph.sh's HCLG: the same states, arcs
    and weights (transition probabilities in the self-loops included)."""
    d = tmp_path / "dict"
    os.makedirs(d)
    write_dict(d)
    language = lang.Lang(str(d))
    tm, _ = gmm_data.model()
    ctx = tree.ContextDependency()
    util.ReadKaldiObject(os.path.join(DATA_DIR, "tree", "mono_tree"), ctx)
    hclg = decode.make_hclg(language, tm, ctx,
                            language.grammar(pipeline.DIGITS))
    out = str(tmp_path / "HCLG.fst")
    hclg.Write(out)
    assert subprocess.run(["fstisomorphic", "--delta=1e-6", out,
                           os.path.join(DATA_DIR, "fst", "HCLG_mono.fst")]
                          ).returncode == 0


def test_position_questions_are_the_toolkits(tmp_path):
    write_dict(tmp_path)
    with open(os.path.join(DATA_DIR, "tree", "questions.int")) as f:
        golden = [[int(x) for x in l.split()] for l in f.read().splitlines()]
    extra = triphone.extra_questions(lang.Lang(str(tmp_path)))
    assert len(extra) == 9 and extra == golden[-9:]


@pytest.mark.parametrize("jobs,n", [(1, 5), (4, 5), (4, 2), (8, 3), (3, 0)])
def test_jobs_split_the_keys_in_order(jobs, n):
    cfg = train.MonoConfig()
    cfg.jobs = jobs
    t = train.Trainer(None, os.path.join(DATA_DIR, "pipeline"), cfg)
    keys = ["u%d" % i for i in range(n)]
    parts = t.split(reversed(keys))
    assert sum(parts, []) == keys
    assert len(parts) == max(1, min(jobs, n))
    assert all(parts) or n == 0
    assert t.in_parallel(len, parts) == [len(p) for p in parts]


def test_equal_alignment_is_the_toolkits():
    with open(os.path.join(DATA_DIR, "align", "mono_equal_ali.txt")) as f:
        golden = {l.split()[0]: [int(x) for x in l.split()[1:]] for l in f
                  if l.strip()}
    reader = fstext.SequentialVectorFstReader("ark:" + os.path.join(
        DATA_DIR, "align", "train_graphs.fsts"))
    n = 0
    while not reader.Done():
        key = reader.Key()
        graph = fstext.VectorFst(reader.Value())
        assert train.equal_align(graph, key, len(golden[key])) == golden[key]
        assert train.equal_align(graph, key, 3) is None  # too few frames
        n += 1
        reader.Next()
    assert n == 6


def test_features_repeat_for_a_toolkit_seed_and_differ_for_another(tmp_path):
    corpus = mini_corpus(tmp_path / "corpus")
    d = data.DataSet(str(corpus), "test")
    fails = data.Failures(log=lambda *_: None)
    a = data.compute_features(d, fails, str(tmp_path / "a"), jobs=2)
    b = data.compute_features(d, fails, str(tmp_path / "b"), jobs=2)
    assert sorted(a) == ["spk01_0003", "spk02_0003"]
    for key in a:
        assert a[key].NumCols() == 39
        assert np.array_equal(a[key].numpy(), b[key].numpy())
    data.TOOLKIT_SEED[0] = 5
    try:
        c = data.compute_features(d, fails, str(tmp_path / "c"), jobs=2)
    finally:
        data.TOOLKIT_SEED[0] = 1
    assert not np.array_equal(a["spk01_0003"].numpy(),
                              c["spk01_0003"].numpy())
    plain = data.compute_features(d, fails, str(tmp_path / "d"), jobs=2,
                                  compress=False)
    assert np.abs(plain["spk01_0003"].numpy() -
                  a["spk01_0003"].numpy()).max() < 0.5  # compression's loss


@pytest.mark.parametrize("n,jobs,sizes", [(50, 4, [13, 13, 12, 12]),
                                          (240, 4, [60] * 4), (3, 4, [1] * 3),
                                          (0, 4, [0])])
def test_feature_jobs_split_as_split_scp(n, jobs, sizes):
    keys = list(range(n))
    parts = data.split_scp(keys, jobs)
    assert [len(p) for p in parts] == sizes and sum(parts, []) == keys


def test_string_hash_is_the_toolkits_seed():
    # StringHasher: h = h * 7853 + c over the bytes, then the low 32 bits
    # as a signed int.
    assert train.string_hash("") == 0
    assert train.string_hash("a") == 97
    assert train.string_hash("ab") == 97 * 7853 + 98
    h = 0
    for c in b"spk01_0001":
        h = (h * 7853 + c) % 2 ** 64
    h &= 0xFFFFFFFF
    assert train.string_hash("spk01_0001") == (h - 2 ** 32 if h >= 2 ** 31
                                               else h)


def test_transcripts_map_unknown_words_to_the_oov_word(tmp_path):
    write_dict(tmp_path)
    with_oov = lang.Lang(str(tmp_path))
    ids, unknown = with_oov.transcript(["ONE", "HELLO", "#0", "TWO"])
    assert unknown == ["HELLO", "#0"]
    assert ids == [with_oov.words["ONE"], with_oov.oov, with_oov.oov,
                   with_oov.words["TWO"]]
    without = lang.Lang(str(tmp_path), oov="<NONE>")
    assert without.oov is None
    assert without.transcript(["ONE", "HELLO"]) == ([without.words["ONE"]],
                                                    ["HELLO"])


def test_lexicon_disambiguation_of_prefixes_and_homophones():
    lex = [("A", ["x_B", "y_E"]), ("B", ["x_B", "y_E"]), ("C", ["x_B"]),
           ("D", ["z_S"])]
    out, top = lang.Lang._add_disambig(lex)
    assert top == 2
    assert out == [("A", ["x_B", "y_E", "#1"]), ("B", ["x_B", "y_E", "#2"]),
                   ("C", ["x_B", "#1"]), ("D", ["z_S"])]


def read_int_table(path):
    with open(path) as f:
        return {l.split()[0]: [int(x) for x in l.split()[1:]] for l in f
                if l.strip()}


def lattice_arrays(lattice):
    """(src, dst, olabel, graph cost, acoustic cost) per arc and (state,
    graph, acoustic) per final state, as numpy arrays."""
    src, dst, ol, g, a, fin = [], [], [], [], [], []
    for s in range(lattice.NumStates()):
        w = lattice.Final(s)
        if w.Value1() != math.inf:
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
    return (np.array(src), np.array(dst), np.array(ol), np.array(g),
            np.array(a), np.array(fin).reshape(-1, 3))


def viterbi(arrays, num_states, start, settings):
    """Best-path words of a topologically sorted lattice per setting, in
    numpy: cost = graph + penalty * words + acoustic / LM weight."""
    src, dst, ol, g, a, fin = arrays
    inv = np.array([1.0 / lm for lm, _ in settings])
    pen = np.array([p for _, p in settings])
    w = g[:, None] + (ol != 0)[:, None] * pen[None, :] + a[:, None] * inv
    k = len(settings)
    cost = np.full((num_states, k), np.inf)
    back = np.full((num_states, k), -1)
    cost[start] = 0.0
    for s in range(num_states):
        arcs = np.nonzero(dst == s)[0]
        if len(arcs) == 0 or s == start:
            continue
        cand = cost[src[arcs]] + w[arcs]
        best = np.argmin(cand, axis=0)
        cost[s] = cand[best, np.arange(k)]
        back[s] = arcs[best]
    fstates = fin[:, 0].astype(int)
    total = cost[fstates] + fin[:, 1][:, None] + fin[:, 2][:, None] * inv
    out = []
    for j, end in enumerate(fstates[np.argmin(total, axis=0)]):
        words, s = [], end
        while s != start:
            arc = back[s, j]
            if ol[arc]:
                words.append(int(ol[arc]))
            s = src[arc]
        out.append(words[::-1])
    return out


def as_lattice(clat):
    out = lat.Lattice()
    fstext.ConvertLattice(clat, out)
    out.TopSort()
    return out


SETTINGS = [(lm, p) for lm in decode.LM_WEIGHTS for p in decode.PENALTIES]


def test_best_paths_of_determinised_lattices_are_the_toolkits():
    golden = read_int_table(os.path.join(
        DATA_DIR, "pipeline", "mono_best_words_lmwt12_wip0.5.txt"))
    n = 0
    for key, clat in read_compact_lattices("fst", "mono_lat.ark"):
        got = decode.best_paths(clat, SETTINGS)
        assert got[SETTINGS.index((12, 0.5))] == golden[key]
        assert got[SETTINGS.index((12, 0.0))] == golden[key]
        f = as_lattice(clat)
        assert got == viterbi(lattice_arrays(f), f.NumStates(), f.Start(),
                              SETTINGS)
        n += 1
    assert n == 6


def test_decoder_scores_gmm_latgen_fasters_lattices():
    """The example's decoder on the recipe's model, graph and features: the
    words of gmm-latgen-faster's best path, and at every setting the best
    path of gmm-latgen-faster's determinised lattice."""
    tm, am = gmm_data.model()
    dec = decode.Decoder(dd.const_graph(), tm, am)
    golden = dict(read_compact_lattices("fst", "mono_lat.ark"))
    words = dd.words()
    n = 0
    for key, feats in gmm_data.features():
        best, per, final = dec.decode(feats)
        assert final and best == words[key]
        assert per == dict(zip(SETTINGS, decode.best_paths(golden[key],
                                                            SETTINGS))), key
        n += 1
    assert n == 6


def test_the_decoders_acoustic_scale_is_single_precision():
    assert decode.single(0.083333) == float(np.float32(0.083333))
    assert decode.single(0.083333) != 0.083333
    assert decode.single(0.5) == 0.5


def random_dag(rng, states=7):
    f = lat.Lattice()
    for _ in range(states):
        f.AddState()
    f.SetStart(0)
    for s in range(states - 1):
        for d in rng.sample(range(s + 1, states), min(2, states - 1 - s)):
            w = fstext.LatticeWeight(rng.uniform(0, 3), rng.uniform(0, 30))
            f.AddArc(s, lat.LatticeArc(rng.randint(1, 5), rng.choice(
                [0, 0, 1, 2, 3]), w, d))
    f.SetFinal(states - 1, fstext.LatticeWeight(rng.uniform(0, 1), 0.0))
    f.SetFinal(states - 2, fstext.LatticeWeight(rng.uniform(0, 1), 1.0))
    return f


def enumerate_paths(arrays, start):
    src, dst, ol, g, a, fin = arrays
    finals = {int(s): (gf, af) for s, gf, af in fin}
    out = []

    def walk(s, arcs):
        if s in finals:
            out.append((arcs, finals[s]))
        for i in np.nonzero(src == s)[0]:
            walk(int(dst[i]), arcs + [i])
    walk(start, [])
    return out


def test_best_paths_match_enumeration():
    rng = random.Random(5)
    settings = [(lm, p) for lm in (7, 12, 17) for p in (0.0, 1.0, 3.0)]
    for _ in range(20):
        f = random_dag(rng)
        arrays = lattice_arrays(f)
        src, dst, ol, g, a, fin = arrays
        clat = lat.CompactLattice()
        fstext.ConvertLattice(f, clat)
        got = decode.best_paths(clat, settings)
        assert got == viterbi(arrays, f.NumStates(), f.Start(), settings)
        paths = enumerate_paths(arrays, f.Start())
        for (lm, p), words in zip(settings, got):
            def cost(path):
                arcs, (gf, af) = path
                return (sum(g[i] + p * (ol[i] != 0) + a[i] / lm for i in arcs)
                        + gf + af / lm)
            best = min(paths, key=cost)
            assert words == [int(ol[i]) for i in best[0] if ol[i]]
    empty = lat.CompactLattice()
    empty.AddState()
    empty.SetStart(0)
    assert decode.best_paths(empty, settings) == [None] * len(settings)


@pytest.mark.parametrize("ref,hyp,errors", [
    ([], [], 0), (["A"], [], 1), ([], ["A", "B"], 2),
    (["A", "B", "C"], ["A", "C"], 1), (["A", "B"], ["B", "A"], 2),
    (["A", "B", "C"], ["X", "B", "C", "D"], 2)])
def test_edit_distance(ref, hyp, errors):
    assert decode.edit_distance(ref, hyp) == errors


def test_wer_counts_a_missing_hypothesis_as_empty():
    refs = {"a": ["ONE", "TWO"], "b": ["THREE"]}
    assert decode.wer(refs, {"a": ["ONE"]}) == (2, 3)
    assert decode.wer(refs, {"a": ["ONE", "TWO"], "b": None}) == (1, 3)


@pytest.mark.skipif(not synth.have_tools(), reason="espeak-ng or sox missing")
def test_synthesis_is_repeatable_and_as_described(tmp_path):
    per = {"train": 1, "test": 1}
    a = synth.synthesise(str(tmp_path / "a"), 7, per, log=lambda *_: None)
    b = synth.synthesise(str(tmp_path / "b"), 7, per, log=lambda *_: None)
    files = sorted(os.listdir(os.path.join(a, "train", "wav")))
    assert len(files) == 8
    for part, n in (("train", 8), ("test", 2)):
        with open(os.path.join(a, part, "text")) as f:
            lines = [l.split() for l in f]
        assert len(lines) == n
        assert all(2 <= len(l) - 1 <= 7 and set(l[1:]) <= set(synth.WORDS)
                   for l in lines)
        for name in os.listdir(os.path.join(a, part, "wav")):
            pa, pb = (os.path.join(x, part, "wav", name) for x in (a, b))
            with open(pa, "rb") as fa, open(pb, "rb") as fb:
                da = fa.read()
                assert da == fb.read()
            assert os.path.getsize(pa) == 44 + 2 * (len(da) - 44) // 2
            with wave.open(pa) as w:
                assert (w.getframerate(), w.getnchannels(),
                        w.getsampwidth()) == (16000, 1, 2)
            x = read_wave(pa).astype(float)
            lead = x[:3200]  # within the 0.2-0.4 s of padding
            assert 0 < np.sqrt(np.mean(lead ** 2)) < 0.1 * np.sqrt(
                np.mean(x ** 2))
    c = synth.synthesise(str(tmp_path / "c"), 8, per, log=lambda *_: None)
    with open(os.path.join(a, "train", "text")) as f1, \
            open(os.path.join(c, "train", "text")) as f2:
        assert f1.read() != f2.read()
