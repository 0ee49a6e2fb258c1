"""Training graphs, forced alignment and first models from Python, against
the toolkit's programs on the test recipe: TrainingGraphCompiler and its
options, gmm_align_compiled, gmm_align_equal, AlignUtteranceWrapper,
ModifyGraphForCarefulAlignment, gmm_init_mono, gmm_init_model and
gmm_init_model_from_previous."""
import pickle

import pytest

from _zemba import decoder, fstext, gmm, hmm, tree, util
from gmm_data import features, model
from testkit import path
from tree_build_data import golden_stats, int_lines

DISAMBIG = [87, 88]


def int_archive(*parts):
    out = []
    with open(path(*parts)) as f:
        for line in f:
            items = line.split()
            if items:
                out.append((items[0], [int(x) for x in items[1:]]))
    return out


def read_tree(name="mono_tree"):
    t = tree.ContextDependency()
    util.ReadKaldiObject(path("tree", name), t)
    return t


def topology():
    topo = hmm.HmmTopology()
    inp = util.Input()
    inp.Open(path("hmm", "topo"), True)
    topo.Read(inp.Stream(), False)
    return topo


def golden_graphs():
    reader = fstext.SequentialVectorFstReader(
        "ark:" + path("align", "train_graphs.fsts"))
    out = []
    while not reader.Done():
        out.append((reader.Key(), fstext.VectorFst(reader.Value())))
        reader.Next()
    return out


def compiler(tm, opts=None, disambig=DISAMBIG):
    lex = fstext.VectorFst.Read(path("fst", "L.fst"))
    if opts is None:
        opts = decoder.TrainingGraphCompilerOptions(0.0, 0.0)
    return decoder.TrainingGraphCompiler(tm, read_tree(), lex, disambig, opts)


def same(a, b):
    return a.write_to_string() == b.write_to_string()


def num_arcs(f):
    return sum(f.NumArcs(s) for s in range(f.NumStates()))


def test_options_defaults_and_pickle():
    for o in (decoder.TrainingGraphCompilerOptions(),
              decoder.TrainingGraphCompilerOptions(1.0, 1.0, True)):
        assert (o.transition_scale, o.self_loop_scale, o.rm_eps,
                o.reorder) == (1.0, 1.0, False, True)
        assert o.__getstate__() == (1.0, 1.0, False, True)
    o = decoder.TrainingGraphCompilerOptions(b=False)
    assert (o.reorder, o.rm_eps) == (False, False)
    o.rm_eps = True
    again = pickle.loads(pickle.dumps(o))
    assert (again.rm_eps, again.reorder) == (True, False)
    for bad in ((1.0, 1.0, False), (1.0, 1.0, False, True, 1)):
        with pytest.raises(RuntimeError, match="Invalid state!"):
            cls = decoder.TrainingGraphCompilerOptions
            cls.__new__(cls).__setstate__(bad)
    c = decoder.AlignConfig()
    assert (c.beam, c.retry_beam, c.careful) == (200.0, 0.0, False)
    c.beam, c.retry_beam, c.careful = 10.0, 40.0, True
    again = pickle.loads(pickle.dumps(c))
    assert (again.beam, again.retry_beam, again.careful) == (10.0, 40.0, True)
    for bad in ((1.0, 2.0), (1.0, 2.0, True, 4)):
        with pytest.raises(RuntimeError, match="Invalid state!"):
            decoder.AlignConfig.__new__(decoder.AlignConfig).__setstate__(bad)


def test_compiled_graphs_match_the_toolkits():
    tm, _ = model()
    c = compiler(tm)
    text = int_archive("align", "text.int")
    golden = golden_graphs()
    singles = [c.CompileGraphFromText(t) for _, t in text]
    listed = c.CompileGraphsFromText([t for _, t in text])
    appended = []
    assert c.CompileGraphsFromText([t for _, t in text], appended)
    assert len(listed) == len(appended) == len(golden)
    for one, other, third, (key, gold) in zip(singles, listed, appended,
                                              golden):
        assert (one.NumStates(), num_arcs(one)) == (gold.NumStates(),
                                                    num_arcs(gold)), key
        assert same(one, other) and same(one, third)
    out = fstext.VectorFst()
    assert c.CompileGraphFromText(text[0][1], out)
    assert same(out, singles[0])
    # The word-acceptor forms give the same graphs.
    words = []
    for _, t in text:
        w = fstext.VectorFst()
        fstext.MakeLinearAcceptor(t, w)
        words.append(w)
    graphs = c.CompileGraphs(words)
    assert all(same(g, s) for g, s in zip(graphs, singles))
    into = [fstext.VectorFst()]
    assert c.CompileGraphs(words, into) and len(into) == len(words) + 1
    del c
    assert graphs[0].NumStates() == singles[0].NumStates()


def test_compiler_forms_and_refusals(tmp_path):
    tm, _ = model()
    ctx = read_tree()
    opts = decoder.TrainingGraphCompilerOptions()
    lex = fstext.VectorFst.Read(path("fst", "L.fst"))
    before = lex.NumStates()
    c = decoder.TrainingGraphCompiler(tm, ctx, lex, DISAMBIG, opts)
    del tm, ctx
    assert lex.NumStates() == before
    g = c.CompileGraphFromText([1, 2])
    assert g.NumStates() > 0
    tm, _ = model()
    from_file = decoder.TrainingGraphCompiler(tm, read_tree(),
                                              path("fst", "L.fst"), DISAMBIG,
                                              opts)
    assert same(from_file.CompileGraphFromText([1, 2]), g)
    with pytest.raises(util.KaldiFatalError):
        decoder.TrainingGraphCompiler(tm, read_tree(),
                                      str(tmp_path / "missing.fst"), DISAMBIG,
                                      opts)
    with pytest.raises(TypeError):
        decoder.TrainingGraphCompiler(tm, read_tree(), lex_fst="x",
                                      disambig_syms=DISAMBIG, opts=opts)
    with pytest.raises(TypeError):
        decoder.TrainingGraphCompiler(None, read_tree(), lex, DISAMBIG, opts)
    with pytest.raises(util.KaldiFatalError, match="compose to nothing"):
        c.CompileGraphFromText([1, 99999])
    with pytest.raises(TypeError):
        c.CompileGraphFromText(None)
    with pytest.raises(TypeError):
        c.CompileGraphs("abc")
    with pytest.raises(TypeError):
        c.CompileGraphs([g, None])


def align_golden(graphs=None, careful=False):
    tm, am = model()
    feats = dict(features())
    out = {}
    for key, g in graphs or golden_graphs():
        out[key] = gmm.gmm_align_compiled(
            tm, am, g, feats[key], acoustic_scale=0.1, transition_scale=1.0,
            self_loop_scale=0.1, beam=10, retry_beam=40, careful=careful)
    return out


def test_align_compiled_matches_the_toolkit():
    golden = dict(int_archive("align", "mono_ali.txt"))
    frame_likes = {}
    with open(path("align", "mono_align_frame_loglikes.txt")) as f:
        for line in f:
            items = line.replace("[", " ").replace("]", " ").split()
            frame_likes[items[0]] = [float(x) for x in items[1:]]
    results = align_golden()
    like = frames = 0
    for key, (ali, words, lik, costs, final, retried) in results.items():
        assert ali == golden[key]
        assert final and not retried
        assert words and all(w > 0 for w in words)
        assert costs.Dim() == len(ali)
        assert all(abs(costs[i] - v) < 2e-3
                   for i, v in enumerate(frame_likes[key]))
        like += lik
        frames += len(ali)
    assert frames == 1412
    assert abs(like / frames - -82.9427) < 1e-3
    careful = align_golden(careful=True)
    for key in results:
        assert careful[key][0] == golden[key]


def test_align_compiled_changes_the_graph_and_fails_cleanly():
    tm, am = model()
    key, feats = features()[0]
    g = golden_graphs()[0][1]
    first = gmm.gmm_align_compiled(tm, am, g, feats, 0.1, 1.0, 0.1)
    second = gmm.gmm_align_compiled(tm, am, g, feats, 0.1, 1.0, 0.1)
    assert first[2] != second[2]
    empty = gmm.gmm_align_compiled(tm, am, fstext.VectorFst(), feats)
    assert empty[:3] == ([], [], 0.0) and empty[3].Dim() == 0
    assert empty[4:] == (False, False)
    # One transition-id and no self-loop: no final state for 200 frames.
    tiny = fstext.VectorFst()
    tiny.AddState()
    tiny.AddState()
    tiny.SetStart(0)
    tiny.AddArc(0, fstext.StdArc(1, 0, 0.0, 1))
    tiny.SetFinal(1, 0.0)
    failed = gmm.gmm_align_compiled(tm, am, fstext.VectorFst(tiny), feats)
    assert failed[:3] == ([], [], 0.0) and failed[4:] == (False, True)
    no_retry = gmm.gmm_align_compiled(tm, am, fstext.VectorFst(tiny), feats,
                                      retry_beam=0)
    assert no_retry[4:] == (False, False)
    with pytest.raises(util.KaldiFatalError):
        gmm.gmm_align_compiled(tm, am, golden_graphs()[0][1], feats,
                               acoustic_scale=0.0)
    wrong = type(feats)(feats.NumRows(), 13)
    with pytest.raises(util.KaldiFatalError):
        gmm.gmm_align_compiled(tm, am, golden_graphs()[0][1], wrong)
    with pytest.raises(TypeError):
        gmm.gmm_align_compiled(tm, am, None, feats)


def test_align_equal_is_a_path_of_the_graph_every_time():
    tm, _ = model()
    feats = dict(features())
    for key, g in golden_graphs():
        ali, words = gmm.gmm_align_equal(g, feats[key])
        assert len(ali) == feats[key].NumRows()
        assert gmm.gmm_align_equal(g, feats[key]) == (ali, words)
        assert all(1 <= t <= tm.NumTransitionIds() for t in ali)
    short = type(feats[key])(2, 39)
    assert gmm.gmm_align_equal(golden_graphs()[0][1], short) == ([], [])


def test_align_utterance_wrapper_accumulates(tmp_path):
    tm, am = model()
    cfg = decoder.AlignConfig()
    cfg.beam, cfg.retry_beam = 10.0, 40.0
    out = str(tmp_path / "ali.txt")
    writer = util.Int32VectorWriter("ark,t:" + out)
    lex = fstext.VectorFst.Read(path("fst", "L.fst"))
    c = decoder.TrainingGraphCompiler(tm, read_tree(), lex, [],
                                      decoder.TrainingGraphCompilerOptions())
    text = dict(int_archive("align", "text.int"))
    totals = (0, 0, 0, 0.0, 0)
    for key, feats in features():
        g = c.CompileGraphFromText(text[key])
        dec = gmm.DecodableAmDiagGmmScaled(am, tm, feats, 1.0)
        totals = decoder.AlignUtteranceWrapper(cfg, key, 1.0, g, dec, writer,
                                               None, *totals)
    writer.Close()
    done, err, retried, like, frames = totals
    assert (done, err, retried, frames) == (6, 0, 0, 1412)
    assert abs(like / frames - -82.7229) < 1e-3
    assert int_archive(out) == int_archive("align",
                                           "mono_ali_from_lexicon.txt")
    g = fstext.VectorFst()
    dec = gmm.DecodableAmDiagGmmScaled(am, tm, features()[0][1], 1.0)
    assert decoder.AlignUtteranceWrapper(cfg, "e", 1.0, g, dec, writer, None,
                                         0, 0, 0, 0.0, 0) == (0, 1, 0, 0.0, 0)
    before = golden_graphs()[0][1]
    modified = fstext.VectorFst(before)
    decoder.ModifyGraphForCarefulAlignment(modified)
    assert modified.NumStates() == 2 * before.NumStates() + 1


def test_init_mono_writes_the_toolkits_model(tmp_path):
    topo = topology()
    feats = [f for _, f in features()]
    mdl, tr = str(tmp_path / "0.mdl"), str(tmp_path / "tree")
    gmm.gmm_init_mono(topo, feats, int_lines("tree", "sets.int"), mdl, tr)
    with open(mdl, "rb") as a, open(path("align", "mono_init.mdl"), "rb") as b:
        assert a.read() == b.read()
    with open(tr, "rb") as a, open(path("tree", "mono_tree"), "rb") as b:
        assert a.read() == b.read()
    for bad, message in (([], "no features were seen."),
                         ([type(feats[0])()], "no features were seen.")):
        with pytest.raises(util.KaldiFatalError, match=message):
            gmm.gmm_init_mono(topo, bad, int_lines("tree", "sets.int"), mdl,
                              tr)
    with pytest.raises(TypeError):
        gmm.gmm_init_mono(topo, None, int_lines("tree", "sets.int"), mdl, tr)


def test_init_model_writes_the_toolkits_model(tmp_path):
    topo = topology()
    t = read_tree("built_tree")
    stats = golden_stats()
    out = str(tmp_path / "1.mdl")
    gmm.gmm_init_model(topo, t, stats, out)
    with open(out, "rb") as a, open(path("gmm", "tree_1.mdl"), "rb") as b:
        assert a.read() == b.read()
    with pytest.raises(util.KaldiFatalError):
        gmm.gmm_init_model(topo, t, [], out)
    tm, am = model()
    prev = str(tmp_path / "prev.mdl")
    gmm.gmm_init_model_from_previous(topo, t, stats, am, tm, read_tree(),
                                     prev, mixup=400)
    new_tm, new_am = hmm.TransitionModel(), gmm.AmDiagGmm()
    inp = util.Input()
    inp.Open(prev, True)
    new_tm.Read(inp.Stream(), True)
    new_am.Read(inp.Stream(), True)
    assert new_am.NumPdfs() == t.NumPdfs()
    assert new_am.NumGauss() >= 400 - 5
