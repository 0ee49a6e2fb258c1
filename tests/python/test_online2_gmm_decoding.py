"""Online GMM decoding of online2: the fMLLR schedule, the decoding
configuration and its nested records, the models a configuration loads,
the speaker adaptation state in the toolkit's format, and the decoder
that Python cannot construct."""
import gc

import numpy as np
import pytest

import _zemba
from testkit import path, read_from, write_bytes
from transform_data import alignments, matrices, silence_set, spk2utt

online2 = _zemba.online2
decoder = _zemba.decoder
gmm = _zemba.gmm
hmm = _zemba.hmm
lat = _zemba.lat
matrix = _zemba.matrix
transform = _zemba.transform
util = _zemba.util
F32 = lambda x: float(np.float32(x))  # noqa: E731
Policy = online2.OnlineGmmDecodingAdaptationPolicyConfig
Config = online2.OnlineGmmDecodingConfig
Models = online2.OnlineGmmDecodingModels
State = online2.OnlineGmmAdaptationState


# --- The adaptation schedule -----------------------------------------------

def test_policy_defaults_and_fields():
    p = Policy()
    assert (p.adaptation_first_utt_delay, p.adaptation_first_utt_ratio,
            p.adaptation_delay, p.adaptation_ratio) == (2.0, 1.5, 5.0, 2.0)
    p.adaptation_ratio = 1.3
    assert p.adaptation_ratio == F32(1.3)
    p.adaptation_delay = 4
    assert p.adaptation_delay == 4.0
    assert Policy.__doc__ is None
    assert (
        "This function returns true if we are scheduled to re-estimate fMLLR "
        "somewhere in the interval [ chunk_begin_secs, chunk_end_secs )."
        in Policy.DoAdapt.__doc__)
    for name in ("__str__", "__getstate__", "__setstate__"):
        assert name not in Policy.__dict__


# Schedules 2.0 * 1.5^n (first utterance: 2, 3, 4.5, 6.75, ...) and
# 5.0 * 2^n (later ones: 5, 10, 20, ...) over [begin, end).
@pytest.mark.parametrize("begin,end,first,expected", [
    (0.0, 1.99, True, False),
    (0.0, 2.0, True, False),
    (1.95, 2.01, True, True),
    (2.0, 2.05, True, True),
    (2.01, 2.99, True, False),
    (2.95, 3.0, True, False),
    (2.99, 3.01, True, True),
    (4.49, 4.51, True, True),
    (6.7, 6.8, True, True),
    (4.6, 6.7, True, False),
    (1.95, 2.05, False, False),
    (4.99, 5.0, False, False),
    (4.99, 5.01, False, True),
    (10.0, 10.05, False, True),
    (10.01, 19.99, False, False),
    (19.99, 20.01, False, True),
    (3.0, 3.0, True, False),
])
def test_do_adapt_follows_the_schedule(begin, end, first, expected):
    assert Policy().DoAdapt(begin, end, first) is expected


def test_do_adapt_of_every_chunk_of_an_utterance():
    """Chunks of 0.05 s over 30 s: adaptation at the schedule's times."""
    p = Policy()
    times = [round(i * 0.05, 2) for i in range(600)
             if p.DoAdapt(i * 0.05, (i + 1) * 0.05, True)]
    assert times == [2.0, 3.0, 4.5, 6.75, 10.1, 15.15, 22.75]
    later = [round(i * 0.05, 2) for i in range(600)
             if p.DoAdapt(i * 0.05, (i + 1) * 0.05, False)]
    assert later == [5.0, 10.0, 20.0]


@pytest.mark.parametrize("field,value", [
    ("adaptation_first_utt_ratio", 1.0),
    ("adaptation_ratio", 0.5),
    ("adaptation_first_utt_delay", 0.0),
    ("adaptation_delay", -1.0),
])
def test_a_schedule_that_stands_still_is_refused(field, value):
    p = Policy()
    p.Check()
    setattr(p, field, value)
    with pytest.raises(util.KaldiFatalError, match="Assertion failed"):
        p.Check()
    # Without the check, a ratio <= 1 would loop for ever.
    with pytest.raises(util.KaldiFatalError, match="Assertion failed"):
        p.DoAdapt(100.0, 101.0, field.startswith("adaptation_first"))


def test_an_infinite_chunk_start_ends():
    assert Policy().DoAdapt(float("inf"), float("inf"), True) is False
    assert Policy().DoAdapt(float("nan"), 1.0, False) is False


# --- The configuration -----------------------------------------------------

def test_config_defaults():
    c = Config()
    assert c.fmllr_lattice_beam == 3.0
    assert c.acoustic_scale == F32(0.1) == 0.10000000149011612
    assert c.silence_weight == F32(0.1)
    for name in ("online_alimdl_rxfilename", "model_rxfilename",
                 "rescore_model_rxfilename", "fmllr_basis_rxfilename",
                 "silence_phones"):
        assert getattr(c, name) == ""
    b = c.basis_opts
    assert (b.num_iters, b.size_scale, b.min_count, b.step_size_iters) == \
        (10, F32(0.2), 50.0, 3)
    f = c.faster_decoder_opts
    assert (f.beam, f.max_active, f.min_active, f.lattice_beam,
            f.prune_interval, f.determinize_lattice, f.beam_delta,
            f.hash_ratio, f.prune_scale) == (16.0, 2147483647, 200, 10.0, 25,
                                             True, 0.5, 2.0, F32(0.1))
    d = f.det_opts
    assert (d.delta, d.max_mem, d.phone_determinize, d.word_determinize,
            d.minimize) == (1 / 1024, 50000000, True, True, False)
    a = c.adaptation_policy_opts
    assert (a.adaptation_first_utt_delay, a.adaptation_first_utt_ratio,
            a.adaptation_delay, a.adaptation_ratio) == (2.0, 1.5, 5.0, 2.0)


def test_config_docstrings():
    doc = {name: getattr(Config, name).__doc__ for name in (
        "basis_opts", "online_alimdl_rxfilename", "model_rxfilename",
        "rescore_model_rxfilename", "fmllr_basis_rxfilename", "acoustic_scale")}
    assert doc["basis_opts"] == "options for basis-fMLLR adaptation."
    assert doc["rescore_model_rxfilename"] == (
        "rxfilename for possible discriminatively trained model(only needed "
        "if different from model_rxfilename)")
    assert doc["fmllr_basis_rxfilename"] == (
        "rxfilename for the BasisFmllrEstimate object containing the basis "
        "used for basis-fMLLR.")
    assert doc["model_rxfilename"] == (
        "rxfilename for model used for estimating fMLLR transforms")
    assert not doc["acoustic_scale"]
    assert Config.__doc__ is None


def test_config_fields_refer_and_assign_by_copy():
    c = Config()
    c.acoustic_scale = 0.3
    assert c.acoustic_scale == 0.30000001192092896
    c.adaptation_policy_opts.adaptation_delay = 7.5
    assert c.adaptation_policy_opts.adaptation_delay == 7.5
    basis = c.basis_opts
    del c
    gc.collect()
    basis.num_iters = 4
    assert basis.num_iters == 4
    c = Config()
    f = decoder.LatticeFasterDecoderConfig()
    f.beam = 11.0
    c.faster_decoder_opts = f
    f.beam = 3.0
    assert c.faster_decoder_opts.beam == 11.0
    c.model_rxfilename = b"model.mdl"
    assert c.model_rxfilename == "model.mdl"
    c.silence_phones = bytearray(b"1:2")
    assert c.silence_phones == "1:2"
    c.fmllr_basis_rxfilename = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        c.fmllr_basis_rxfilename
    for name in ("basis_opts", "faster_decoder_opts",
                 "adaptation_policy_opts"):
        with pytest.raises(TypeError):
            setattr(c, name, None)
    with pytest.raises(TypeError):
        c.basis_opts = decoder.LatticeFasterDecoderConfig()


# --- The models ------------------------------------------------------------

def models_config(basis=""):
    c = Config()
    c.model_rxfilename = path("gmm", "tri3_final.mdl")
    c.online_alimdl_rxfilename = path("online2", "tri3_final.oalimdl")
    c.fmllr_basis_rxfilename = basis
    return c


def read_model(p):
    def reader(stream, binary):
        tm = hmm.TransitionModel()
        tm.Read(stream, binary)
        am = gmm.AmDiagGmm()
        am.Read(stream, binary)
        return tm, am
    return read_from(p, reader)


@pytest.fixture(scope="module")
def small_basis(tmp_path_factory):
    """A basis of the tri3 model from its two speakers' statistics, as a
    file."""
    tm, am = read_model(path("gmm", "tri3_final.mdl"))
    feats = dict(matrices("transform", "lda_input_feats.txt"))
    ali = alignments("transform", "tri3_si_ali.txt")
    accs = transform.BasisFmllrAccus()
    accs.ResizeAccus(am.Dim())
    for spk, utts in spk2utt().items():
        stats = transform.FmllrDiagGmmAccs(am.Dim())
        for utt in utts:
            transform.accumulate_from_alignment(tm, am, feats[utt], ali[utt],
                                                silence_set(), stats, 0.0)
        accs.AccuGradientScatter(stats)
    est = transform.BasisFmllrEstimate()
    est.EstimateFmllrBasis(am, accs)
    p = str(tmp_path_factory.mktemp("basis") / "fmllr.basis")
    out = util.Output(p, True)
    est.Write(out.Stream(), True)
    assert out.Close()
    return p, est


def model_bytes(tmp_path, am):
    return write_bytes(tmp_path, am.Write)


def test_models_hold_the_files_models(tmp_path, small_basis):
    models = Models(models_config(small_basis[0]))
    tm, am = read_model(path("gmm", "tri3_final.mdl"))
    _, oali = read_model(path("online2", "tri3_final.oalimdl"))
    got_tm = models.GetTransitionModel()
    assert got_tm.NumTransitionIds() == tm.NumTransitionIds()
    assert got_tm.Compatible(tm)
    assert model_bytes(tmp_path, models.GetModel()) == model_bytes(tmp_path, am)
    assert model_bytes(tmp_path, models.GetFinalModel()) == \
        model_bytes(tmp_path, am)
    assert model_bytes(tmp_path, models.GetOnlineAlignmentModel()) == \
        model_bytes(tmp_path, oali)
    assert model_bytes(tmp_path, oali) != model_bytes(tmp_path, am)
    basis = models.GetFmllrBasis()
    assert isinstance(basis, transform.BasisFmllrEstimate)
    assert basis.Dim() == 40
    assert write_bytes(tmp_path, basis.Write) == \
        write_bytes(tmp_path, small_basis[1].Write)


def test_models_fall_back_to_the_main_model(tmp_path):
    c = Config()
    c.model_rxfilename = path("gmm", "tri3_final.mdl")
    models = Models(config=c)
    want = model_bytes(tmp_path, models.GetModel())
    assert model_bytes(tmp_path, models.GetOnlineAlignmentModel()) == want
    assert model_bytes(tmp_path, models.GetFinalModel()) == want
    assert models.GetFmllrBasis().Dim() == 0


def test_model_references_keep_the_models_and_the_basis_is_a_copy(tmp_path):
    models = Models(models_config())
    am = models.GetModel()
    tm = models.GetTransitionModel()
    basis = models.GetFmllrBasis()
    del models
    gc.collect()
    assert am.NumPdfs() == tm.NumPdfs() > 0
    models = Models(models_config())
    am = models.GetModel()
    n = am.NumGaussInPdf(0)
    am.SplitPdf(0, n + 2, 0.1)
    assert models.GetModel().NumGaussInPdf(0) == n + 2
    assert models.GetFinalModel().NumGaussInPdf(0) == n + 2
    assert models.GetOnlineAlignmentModel().NumGaussInPdf(0) == n
    basis = models.GetFmllrBasis()
    assert basis is not models.GetFmllrBasis()


def test_models_refuse_bad_configurations(tmp_path):
    with pytest.raises(TypeError):
        Models(None)
    with pytest.raises(util.KaldiFatalError, match="--model option"):
        Models(Config())
    c = models_config()
    c.online_alimdl_rxfilename = path("gmm", "mono_final.mdl")
    with pytest.raises(util.KaldiFatalError, match="Incompatible models"):
        Models(c)
    c = models_config()
    c.rescore_model_rxfilename = path("gmm", "tri2_final.mdl")
    with pytest.raises(util.KaldiFatalError, match="Incompatible models"):
        Models(c)
    c = models_config(str(tmp_path / "missing.basis"))
    with pytest.raises(util.KaldiFatalError):
        Models(c)
    bad = tmp_path / "bad.basis"
    bad.write_bytes(b"\0B<Fmllr")
    with pytest.raises(util.KaldiFatalError):
        Models(models_config(str(bad)))


# --- The adaptation state --------------------------------------------------

def test_default_state_is_empty():
    s = State()
    assert (s.transform.NumRows(), s.transform.NumCols()) == (0, 0)
    assert s.spk_stats.Dim() == 0
    assert isinstance(s.cmvn_state, _zemba.feat.OnlineCmvnState)
    assert State.__doc__ is None


@pytest.mark.parametrize("binary", [True, False])
def test_state_write_read_write_gives_the_same_bytes(tmp_path, binary):
    s = State()
    empty = write_bytes(tmp_path, s.Write, binary)
    back = State()
    read_from_bytes(tmp_path, back, empty, binary)
    assert write_bytes(tmp_path, back.Write, binary) == empty
    # A filled state: a transform and statistics.
    t = matrix.FloatMatrix(3, 4)
    t.from_numpy(np.arange(12, dtype=np.float32).reshape(3, 4) / 7)
    s.transform = t
    stats = transform.FmllrDiagGmmAccs(3)
    stats.beta_ = 2.5
    s.spk_stats = stats
    full = write_bytes(tmp_path, s.Write, binary)
    assert full != empty
    back = State()
    read_from_bytes(tmp_path, back, full, binary)
    assert write_bytes(tmp_path, back.Write, binary) == full
    assert np.allclose(back.transform.numpy(), t.numpy())
    assert back.spk_stats.beta_ == 2.5
    if binary:
        assert full.startswith(b"\0B<ONLINEGMMADAPTATIONSTATE> <TRANSFORM> ")
    else:
        assert full.startswith(b"<ONLINEGMMADAPTATIONSTATE> <TRANSFORM> ")
        assert full.rstrip().endswith(b"</ONLINEGMMADAPTATIONSTATE>")


def read_from_bytes(tmp_path, state, data, binary):
    p = tmp_path / "in"
    p.write_bytes(data)
    inp = util.Input()
    ok, is_binary = inp.Open(str(p), True)
    assert ok and is_binary == binary
    state.Read(in_stream=inp.Stream(), binary=binary)


def test_damaged_state_raises_and_changes_nothing(tmp_path):
    s = State()
    s.transform = matrix.FloatMatrix(2, 3)
    good = write_bytes(tmp_path, s.Write, True)
    for cut in (len(good) // 2, len(good) - 3):
        back = State()
        back.transform = matrix.FloatMatrix(5, 6)
        with pytest.raises(util.KaldiFatalError):
            read_from_bytes(tmp_path, back, good[:cut], True)
        assert back.transform.NumRows() == 5
    with pytest.raises(util.KaldiFatalError):
        read_from_bytes(tmp_path, State(),
                        good.replace(b"<SPKSTATS>", b"<SPKSTAT_>"), True)


def test_state_fields_refer_assign_by_copy_and_guard_views(tmp_path):
    s = State()
    t = matrix.FloatMatrix(2, 2)
    s.transform = t
    t.numpy()[:] = 1.0
    assert s.transform.numpy().sum() == 0.0
    view = s.transform.numpy()
    s.transform.numpy()[:] = 2.0
    assert view.sum() == 8.0
    with pytest.raises(BufferError):
        s.transform = matrix.FloatMatrix(3, 3)
    s.transform = t  # same shape: copied into the viewed storage
    assert view.sum() == 4.0
    data = write_bytes(tmp_path, State().Write, True)
    with pytest.raises(BufferError):
        read_from_bytes(tmp_path, s, data, True)
    del view
    gc.collect()
    read_from_bytes(tmp_path, s, data, True)
    assert s.transform.NumRows() == 0
    stats = s.spk_stats
    del s
    gc.collect()
    assert stats.Dim() == 0
    s = State()
    with pytest.raises(TypeError):
        s.transform = None
    with pytest.raises(TypeError):
        s.spk_stats = None
    with pytest.raises(TypeError):
        s.cmvn_state = None
    with pytest.raises(TypeError):
        s.Write(None, True)
    with pytest.raises(TypeError):
        s.Read(None, True)


# --- The decoder -----------------------------------------------------------

def test_decoder_cannot_be_constructed_from_python():
    D = online2.SingleUtteranceGmmDecoder
    assert D.__doc__.startswith(
        "You will instantiate this class when you want to decode a single "
        "utterance using the online-decoding setup.  This is an alternative "
        "to manually putting things together yourself.")
    c = models_config()
    models = Models(c)
    graph = _zemba.fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst"))
    for args in ((c, models, online2.OnlineFeaturePipelineConfig(), graph,
                  State()),
                 (c, models, None, graph, State()),
                 ()):
        with pytest.raises(TypeError):
            D(*args)
    for name, start in (
            ("AdvanceDecoding", "advance the decoding as far as we can.  May "
             "also estimate fMLLR"),
            ("EstimateFmllr", "Estimate the [basis-]fMLLR transform and apply "
             "it to the features."),
            ("GetLattice", "Gets the lattice.  If rescore_if_needed is true, "
             "and if there is"),
            ("GetBestPath", "Outputs an FST corresponding to the single best "
             "path through the current lattice."),
            ("FinalRelativeCost", "This function outputs to"),
            ("EndpointDetected", "This function calls EndpointDetected from "
             "online-endpoint, with the required arguments.")):
        doc = getattr(D, name).__doc__.split("\n")
        assert any(line.startswith(start) for line in doc), name
    with pytest.raises(TypeError):
        D.__new__(D).HaveTransform()
