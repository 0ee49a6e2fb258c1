"""The online front end of online2: endpoint rules, the feature pipeline
configurations, online i-vector extraction, silence weighting and the nnet2
feature pipeline, against the toolkit's i-vectors and features."""
import gc
import math
import os
import wave

import numpy as np
import pytest

from _zemba import feat, gmm, hmm, ivector, matrix, online2, util
from decoder_data import transition_model
from testkit import DATA, matrix_archive, path, write_bytes

F32 = lambda x: float(np.float32(x))  # noqa: E731


def read_wave(utt):
    with wave.open(path("wav", utt + ".wav"), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()),
                             dtype="<i2").astype(np.float32)


def vector(values):
    v = matrix.FloatVector()
    v.from_numpy(np.asarray(values, dtype=np.float32))
    return v


def speakers():
    with open(path("ivector", "spk2utt")) as f:
        return [(l.split()[0], l.split()[1:]) for l in f if l.strip()]


@pytest.fixture
def golden_dir(tmp_path, monkeypatch):
    """A folder laid out as the golden one (its configuration files name
    their files relative to it), made the working directory."""
    (tmp_path / "online2" / "conf").mkdir(parents=True)
    (tmp_path / "model" / "tri2").mkdir(parents=True)
    for name in os.listdir(path("online2", "conf")):
        os.symlink(path("online2", "conf", name),
                   tmp_path / "online2" / "conf" / name)
    os.symlink(path("ivector", "lda.mat"), tmp_path / "model/tri2/final.mat")
    os.symlink(path("pitch", "global_cmvn.stats"),
               tmp_path / "model/global_cmvn.stats")
    os.symlink(path("gmm", "ubm.dubm"), tmp_path / "model/ubm.dubm")
    os.symlink(path("ivector", "extractor.ie"), tmp_path / "model/extractor.ie")
    monkeypatch.chdir(tmp_path)
    return tmp_path


def ivector_config():
    """The recipe's i-vector configuration, as its file sets it."""
    c = online2.OnlineIvectorExtractionConfig()
    c.lda_mat_rxfilename = "model/tri2/final.mat"
    c.global_cmvn_stats_rxfilename = "model/global_cmvn.stats"
    c.cmvn_config_rxfilename = "online2/conf/online_cmvn.conf"
    c.splice_config_rxfilename = "online2/conf/splice.conf"
    c.diag_ubm_rxfilename = "model/ubm.dubm"
    c.ivector_extractor_rxfilename = "model/extractor.ie"
    return c


def read_frames(f, start, rows):
    row = matrix.FloatVector(f.Dim())
    for t in range(start, f.NumFramesReady()):
        f.GetFrame(t, row)
        rows.append(row.numpy().copy())
    return len(rows)


def run_pipeline(info, samples, chunk, state=None):
    p = online2.OnlineNnet2FeaturePipeline(info)
    if state is not None:
        p.SetAdaptationState(state)
    rows = []
    for s in range(0, len(samples), chunk):
        p.AcceptWaveform(16000.0, vector(samples[s:s + chunk]))
        read_frames(p, len(rows), rows)
    p.InputFinished()
    read_frames(p, len(rows), rows)
    return p, np.array(rows).reshape(-1, p.Dim())


# --- Endpointing -----------------------------------------------------------

@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, (True, 1.0, math.inf, 0.0)),
    ((False, 0.5), {}, (False, 0.5, math.inf, 0.0)),
    ((), {"max_relative_cost": 2.0}, (True, 1.0, 2.0, 0.0)),
    ((0,), {}, (False, 1.0, math.inf, 0.0)),
    ((None, 2), {}, (False, 2.0, math.inf, 0.0)),
])
def test_endpoint_rule_construction(args, kwargs, expected):
    r = online2.OnlineEndpointRule(*args, **kwargs)
    assert (r.must_contain_nonsilence, r.min_trailing_silence,
            r.max_relative_cost, r.min_utterance_length) == expected


def test_endpoint_config_defaults_and_references():
    c = online2.OnlineEndpointConfig()
    assert c.silence_phones == ""
    rules = [(r.must_contain_nonsilence, r.min_trailing_silence,
              r.max_relative_cost, r.min_utterance_length)
             for r in (c.rule1, c.rule2, c.rule3, c.rule4, c.rule5)]
    assert rules == [(False, 5.0, math.inf, 0.0), (True, 0.5, 2.0, 0.0),
                     (True, 1.0, 8.0, 0.0), (True, 2.0, math.inf, 0.0),
                     (False, 0.0, math.inf, 20.0)]
    c.rule2.min_trailing_silence = 0.75
    assert c.rule2.min_trailing_silence == 0.75
    r = online2.OnlineEndpointRule()
    c.rule3 = r
    r.min_trailing_silence = 9.0
    assert c.rule3.min_trailing_silence == 1.0
    c.rule1.min_trailing_silence = 0.1
    assert c.rule1.min_trailing_silence == 0.10000000149011612
    kept = c.rule5
    del c
    gc.collect()
    assert kept.min_utterance_length == 20.0
    c = online2.OnlineEndpointConfig()
    with pytest.raises(TypeError):
        c.rule1 = None
    with pytest.raises(TypeError):
        online2.OnlineEndpointRule("yes")
    with pytest.raises(TypeError):
        c.rule1.min_trailing_silence = "1"
    c.silence_phones = b"1:2"
    assert c.silence_phones == "1:2"
    c.silence_phones = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        c.silence_phones
    assert online2.OnlineEndpointConfig.silence_phones.__doc__.startswith(
        "e.g. 1:2:3:4, colon separated list of phones")


# --- Feature pipeline configuration -----------------------------------------

def test_feature_pipeline_configurations():
    cmd = online2.OnlineFeaturePipelineCommandLineConfig()
    assert cmd.add_deltas is False and cmd.feature_type == "mfcc"
    assert online2.OnlineFeaturePipelineConfig().add_deltas is True
    assert online2.OnlineFeaturePipelineConfig().feature_type == "mfcc"
    with pytest.raises(util.KaldiFatalError,
                       match="--global-cmvn-stats option is required"):
        online2.OnlineFeaturePipelineConfig(cmd)
    cmd.global_cmvn_stats_rxfilename = path("pitch", "global_cmvn.stats")
    cmd.mfcc_config = path("online2", "conf", "mfcc.conf")
    cmd.splice_feats = True
    cmd.splice_config = path("online2", "conf", "splice.conf")
    before = [getattr(cmd, n) for n in dir(cmd) if not n.startswith("_")]
    c = online2.OnlineFeaturePipelineConfig(cmd)
    assert [getattr(cmd, n) for n in dir(cmd) if not n.startswith("_")] == before
    assert c.mfcc_opts.use_energy is False
    assert c.mfcc_opts.frame_opts.samp_freq == 16000
    assert (c.splice_opts.left_context, c.splice_opts.right_context) == (4, 4)
    assert c.add_deltas is False and c.splice_feats is True
    assert c.FrameShiftInSeconds() == pytest.approx(0.01)
    splice = c.splice_opts
    splice.left_context = 2
    assert c.splice_opts.left_context == 2
    del c
    gc.collect()
    assert splice.left_context == 2
    c = online2.OnlineFeaturePipelineConfig()
    d = feat.DeltaFeaturesOptions()
    c.delta_opts = d
    d.order = 7
    assert c.delta_opts.order != 7
    cmd.feature_type = "mel"
    with pytest.raises(util.KaldiFatalError, match="Invalid feature type: mel"):
        online2.OnlineFeaturePipelineConfig(cmd)
    with pytest.raises(TypeError):
        online2.OnlineFeaturePipelineConfig(online2.OnlineEndpointConfig())
    with pytest.raises(TypeError):
        c.mfcc_opts = feat.PlpOptions()


def test_option_files_with_unknown_or_bad_options(tmp_path):
    cmd = online2.OnlineFeaturePipelineCommandLineConfig()
    cmd.global_cmvn_stats_rxfilename = path("pitch", "global_cmvn.stats")
    for text, message in [("--no-such-option=1\n", "Invalid option --no-such-option=1"),
                          ("--num-ceps=x\n", 'Invalid integer option "x"'),
                          ("use-energy=false\n", "does not look like a line")]:
        p = tmp_path / "bad.conf"
        p.write_text(text)
        cmd.mfcc_config = str(p)
        with pytest.raises(util.KaldiFatalError, match=message):
            online2.OnlineFeaturePipelineConfig(cmd)
    cmd.mfcc_config = str(tmp_path / "missing.conf")
    with pytest.raises(util.KaldiFatalError, match="Cannot open config file"):
        online2.OnlineFeaturePipelineConfig(cmd)


# --- i-vector extraction settings -----------------------------------------

def test_extraction_config_defaults():
    c = online2.OnlineIvectorExtractionConfig()
    for name in ("lda_mat_rxfilename", "global_cmvn_stats_rxfilename",
                 "splice_config_rxfilename", "cmvn_config_rxfilename",
                 "diag_ubm_rxfilename", "ivector_extractor_rxfilename"):
        assert getattr(c, name) == ""
    assert (c.online_cmvn_iextractor, c.ivector_period, c.num_gselect,
            c.min_post, c.posterior_scale, c.max_count, c.num_cg_iters,
            c.use_most_recent_ivector, c.greedy_ivector_extractor,
            c.max_remembered_frames) == (
        False, 10, 5, 0.02500000037252903, 0.10000000149011612, 0.0, 15,
        True, False, 1000.0)
    c.posterior_scale = 0.3
    assert c.posterior_scale == 0.30000001192092896
    with pytest.raises(TypeError):
        c.ivector_period = 2.5
    assert c.ivector_period == 10


def test_info_init_check_and_fields(golden_dir):
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    assert info.ExpectedFeatureDim() == 13
    assert info.extractor.IvectorDim() == 32
    assert info.diag_ubm.Dim() == 40
    info.Check()
    opts = info.cmvn_opts
    opts.cmn_window = 300
    assert info.cmvn_opts.cmn_window == 300
    del info
    gc.collect()
    assert opts.cmn_window == 300
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    m = matrix.FloatMatrix(2, 3)
    info.lda_mat = m
    m.numpy()[:] = 5
    assert info.lda_mat.numpy().sum() == 0
    with pytest.raises(AttributeError):
        info.diag_ubm = gmm.DiagGmm()
    with pytest.raises(TypeError):
        online2.OnlineIvectorExtractionInfo(None)
    with pytest.raises(util.KaldiFatalError):
        info.Check()
    # A numpy view of the field blocks reallocating it.
    view = info.global_cmvn_stats.numpy()
    with pytest.raises(BufferError):
        info.Init(ivector_config())
    with pytest.raises(BufferError):
        info.global_cmvn_stats = matrix.DoubleMatrix(3, 3)
    del view
    gc.collect()
    info.Init(ivector_config())
    info.Check()
    empty = online2.OnlineIvectorExtractionInfo()
    with pytest.raises(util.KaldiFatalError, match="--lda-matrix option must be set"):
        empty.Init(online2.OnlineIvectorExtractionConfig())
    with pytest.raises(util.KaldiFatalError):
        empty.Check()


# --- Silence weighting ------------------------------------------------------

def test_silence_weighting_config_and_queries():
    c = online2.OnlineSilenceWeightingConfig()
    assert (c.silence_phones_str, c.silence_weight, c.max_state_duration,
            c.new_data_weight) == ("", 1.0, -1.0, 0.0)
    assert not c.Active()
    c.silence_phones_str = "1:2"
    assert not c.Active()
    c.silence_weight = 0.5
    assert c.Active()
    tm = transition_model()
    w = online2.OnlineSilenceWeighting(tm, c)
    del tm
    gc.collect()
    assert w.Active()
    c.silence_weight = 1.0
    assert not w.Active()
    c.silence_weight = 0.5
    a = w.GetDeltaWeights(5)
    assert a == [(i, 0.5) for i in range(5)]
    w2 = online2.OnlineSilenceWeighting(transition_model(), c)
    assert w2.GetDeltaWeights(5, 0) == a
    assert w2.GetDeltaWeights(num_frames_ready=5, first_decoder_frame=0) == [(4, 0.0)]
    assert w.GetNonsilenceFrames(5, 0) == []
    assert w.GetDeltaWeights(5) is not w.GetDeltaWeights(5)
    with pytest.raises(TypeError):
        w.GetDeltaWeights(1.5, 0)
    with pytest.raises(util.KaldiFatalError):
        w.GetDeltaWeights(3, 3)
    with pytest.raises(TypeError):
        online2.OnlineSilenceWeighting(None, c)
    c.silence_phones_str = "1;2"
    with pytest.raises(util.KaldiFatalError, match="bad silence phones"):
        online2.OnlineSilenceWeighting(transition_model(), c)


# --- Online i-vector feature -------------------------------------------------

def recipe_mfcc(samples):
    opts = feat.MfccOptions()
    opts.use_energy = False
    opts.frame_opts.dither = 0.0
    m = feat.OnlineMfcc(opts)
    m.AcceptWaveform(16000.0, vector(samples))
    m.InputFinished()
    return m


def test_golden_online_ivectors_over_online_mfcc(golden_dir):
    """The program's protocol (a state per speaker carried through its
    utterances, frames 0, 10, 20, ...) over MFCC of the golden waves."""
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    golden = matrix_archive(path("online2", "ivectors_online.txt"))
    rel = []
    for spk, utts in speakers():
        state = online2.OnlineIvectorExtractorAdaptationState(info)
        for utt in utts:
            ivec = online2.OnlineIvectorFeature(info, recipe_mfcc(read_wave(utt)))
            ivec.SetAdaptationState(state)
            assert len(golden[utt]) == (ivec.NumFramesReady() + 9) // 10
            v = matrix.FloatVector(32)
            for t in range(0, ivec.NumFramesReady(), 10):
                ivec.GetFrame(t, v)
                ref = golden[utt][t // 10]
                rel.append(np.linalg.norm(v.numpy() - ref) / np.linalg.norm(ref))
            ivec.GetAdaptationState(state)
            assert ivec.UbmLogLikePerFrame() < 0
    # The program's estimates to the precision of its text (seven digits):
    # fifteen warm-started conjugate-gradient steps magnify any difference
    # in rounding by orders of magnitude, so this holds only while every step
    # rounds as the toolkit's does (measured: median 1.5e-7, largest 2.4e-7).
    assert np.median(rel) < 3e-7 and max(rel) < 1e-6, (np.median(rel), max(rel))


def test_golden_ivectors_through_the_recipe_pipeline(golden_dir):
    """The program's protocol through the pipeline: it sets
    use_most_recent_ivector off and reads the i-vectors of frames 0, 10,
    20, ... only, so that the statistics it hands to the speaker's next
    utterance stop at the last frame it read. (Reading every frame carries
    up to nine more frames of each utterance into the next: the later
    utterances of a speaker then start from another state, and their
    i-vectors lie up to 8% from the program's.)"""
    config = online2.OnlineNnet2FeaturePipelineConfig()
    config.feature_type = "mfcc"
    config.mfcc_config = "online2/conf/mfcc.conf"
    config.ivector_extraction_config = "online2/conf/ivector_extractor.conf"
    info = online2.OnlineNnet2FeaturePipelineInfo(config)
    info.mfcc_opts.frame_opts.dither = 0.0
    info.ivector_extractor_info.use_most_recent_ivector = False
    assert info.use_ivectors and not info.use_cmvn
    assert info.IvectorDim() == 32
    assert info.GetSamplingFrequency() == 16000.0
    golden = matrix_archive(path("online2", "ivectors_online.txt"))
    mfcc = matrix_archive(path("ivector", "mfcc_recipe_conf.ark"))
    rel = []
    for spk, utts in speakers():
        state = online2.OnlineIvectorExtractorAdaptationState(
            info.ivector_extractor_info)
        for utt in utts:
            samples = read_wave(utt)
            p = online2.OnlineNnet2FeaturePipeline(info)
            p.SetAdaptationState(state)
            row = matrix.FloatVector(p.Dim())
            rows, ready = [], 0
            for s in range(0, len(samples) + 1600, 1600):
                if s < len(samples):
                    p.AcceptWaveform(16000.0, vector(samples[s:s + 1600]))
                else:
                    p.InputFinished()
                # Every tenth frame, as it becomes ready.
                for t in range(ready, p.NumFramesReady()):
                    if t % 10 == 0:
                        p.GetFrame(t, row)
                        rows.append(row.numpy().copy())
                ready = p.NumFramesReady()
            assert ready == mfcc[utt].shape[0]
            got = np.array(rows)
            # The pipeline's MFCC are the archive's, bit for bit.
            np.testing.assert_array_equal(got[:, :13], mfcc[utt][::10])
            ref = golden[utt]
            assert got.shape == (len(ref), 13 + 32)
            rel.extend(np.linalg.norm(got[:, 13:] - ref, axis=1)
                       / np.linalg.norm(ref, axis=1))
            iv = p.IvectorFeature()
            assert isinstance(iv, online2.OnlineIvectorFeature)
            p.GetAdaptationState(state)
    # To the precision of the program's text, as above.
    assert np.median(rel) < 3e-7 and max(rel) < 1e-6, (np.median(rel), max(rel))


def test_ivector_feature_lifetimes_weights_and_periods(golden_dir):
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    mfcc = feat.OnlineMfcc(feat.MfccOptions())
    ivec = online2.OnlineIvectorFeature(info, mfcc)
    assert isinstance(ivec, feat.OnlineFeatureInterface)
    del info, mfcc
    gc.collect()
    assert ivec.Dim() == 32 and ivec.NumFramesReady() == 0
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    samples = read_wave("spk01_0001")
    samples = samples + 0  # a copy
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    opts.use_energy = False

    def make():
        m = feat.OnlineMfcc(opts)
        m.AcceptWaveform(16000.0, vector(samples))
        m.InputFinished()
        return online2.OnlineIvectorFeature(info, m)

    plain, weighted = make(), make()
    weighted.UpdateFrameWeights([(t, 1.0) for t in range(weighted.NumFramesReady())])
    a, b = matrix.FloatVector(32), matrix.FloatVector(32)
    for t in range(0, plain.NumFramesReady(), 7):
        plain.GetFrame(t, a)
        weighted.GetFrame(t, b)
        np.testing.assert_allclose(a.numpy(), b.numpy(), atol=1e-5)
    nf = plain.NumFrames()
    info.posterior_scale = 0.2
    assert plain.NumFrames() == pytest.approx(nf / 2, rel=1e-6)
    info.posterior_scale = 0.1
    info.use_most_recent_ivector = False
    periodic = make()
    first = None
    for t in range(30):
        periodic.GetFrame(t, a)
        if t % 10 == 0:
            first = a.numpy().copy()
        np.testing.assert_array_equal(a.numpy(), first)
    info.use_most_recent_ivector = True
    # Faults: an info edited under a live feature, bad weights, bad frames.
    f = make()
    f.GetFrame(3, a)
    info.ivector_period = 0
    with pytest.raises(util.KaldiFatalError):
        f.GetFrame(4, a)
    info.ivector_period = 10
    info.use_most_recent_ivector = False
    g = make()
    g.GetFrame(5, a)
    info.use_most_recent_ivector = True
    g.GetFrame(25, a)
    info.use_most_recent_ivector = False
    with pytest.raises(util.KaldiFatalError):
        g.GetFrame(26, a)
    info.use_most_recent_ivector = True
    h = make()
    with pytest.raises(util.KaldiFatalError):
        h.UpdateFrameWeights([(0, 1.0), (-1, 0.5)])
    h.GetFrame(0, a)  # no weights were queued: reading without them works
    with pytest.raises(util.KaldiFatalError):
        h.GetFrame(h.NumFramesReady(), a)
    with pytest.raises(util.KaldiFatalError):
        h.GetFrame(0, matrix.FloatVector(31))
    with pytest.raises(TypeError):
        h.GetFrame(0, None)
    with pytest.raises(TypeError):
        h.UpdateFrameWeights([("0", 1.0)])
    with pytest.raises(TypeError):
        h.UpdateFrameWeights([(0, 1.0, 2)])
    k = make()
    k.UpdateFrameWeights([])
    k.UpdateFrameWeights([(0, 0.5), [1, 1.0]])
    with pytest.raises(TypeError):
        online2.OnlineIvectorFeature(info, None)
    with pytest.raises(util.KaldiFatalError):
        online2.OnlineIvectorFeature(online2.OnlineIvectorExtractionInfo(),
                                     feat.OnlineMfcc(opts))


def test_adaptation_state_round_trip(golden_dir, tmp_path):
    info = online2.OnlineIvectorExtractionInfo(ivector_config())
    with pytest.raises(TypeError):
        online2.OnlineIvectorExtractorAdaptationState()
    opts = feat.MfccOptions()
    opts.frame_opts.dither = 0.0
    opts.use_energy = False
    m = feat.OnlineMfcc(opts)
    m.AcceptWaveform(16000.0, vector(read_wave("spk01_0002")))
    m.InputFinished()
    ivec = online2.OnlineIvectorFeature(info, m)
    v = matrix.FloatVector(32)
    ivec.GetFrame(ivec.NumFramesReady() - 1, v)
    state = online2.OnlineIvectorExtractorAdaptationState(info)
    assert ivec.GetAdaptationState(state) is None
    with pytest.raises(TypeError):
        ivec.GetAdaptationState(None)
    assert state.ivector_stats.NumFrames() > 0
    copy = online2.OnlineIvectorExtractorAdaptationState(state)
    copy.LimitFrames(10.0, 0.1)
    assert copy.ivector_stats.Count() == pytest.approx(1.0)
    assert state.ivector_stats.Count() > 1.0
    with pytest.raises(util.KaldiFatalError):
        copy.LimitFrames(-1.0, 0.1)
    for binary in (True, False):
        data = write_bytes(tmp_path, state.Write, binary)
        p = tmp_path / "state"
        p.write_bytes(data)
        again = online2.OnlineIvectorExtractorAdaptationState(info)
        inp = util.Input()
        ok, b = inp.Open(str(p), True)
        assert ok and b == binary
        again.Read(inp.Stream(), b)
        assert write_bytes(tmp_path, again.Write, binary) == data
        if not binary:
            assert b"<OnlineIvectorExtractorAdaptationState> <CmvnState> <OnlineCmvnState>" in data
        # A truncated stream leaves the state unchanged.
        p.write_bytes(data[:len(data) // 2])
        inp = util.Input()
        ok, b = inp.Open(str(p), True)
        with pytest.raises(util.KaldiFatalError):
            again.Read(inp.Stream(), b)
        assert write_bytes(tmp_path, again.Write, binary) == data
    stats = state.ivector_stats
    del state
    gc.collect()
    assert stats.NumFrames() > 0
    with pytest.raises(TypeError):
        copy.ivector_stats = feat.OnlineCmvnState()


# --- The nnet2 feature pipeline ----------------------------------------------

def test_pipeline_config_and_info_defaults():
    c = online2.OnlineNnet2FeaturePipelineConfig()
    assert c.feature_type == "mfcc" and c.add_pitch is False
    for n in ("mfcc_config", "plp_config", "fbank_config", "cmvn_config",
              "global_cmvn_stats_rxfilename", "online_pitch_config",
              "ivector_extraction_config"):
        assert getattr(c, n) == ""
    assert c.silence_weighting_config.silence_weight == 1.0
    c.mfcc_config = b"a.conf"
    assert c.mfcc_config == "a.conf"
    info = online2.OnlineNnet2FeaturePipelineInfo()
    assert info.feature_type == "mfcc"
    assert not (info.add_pitch or info.use_cmvn or info.use_ivectors)
    assert (info.global_cmvn_stats.NumRows(), info.global_cmvn_stats.NumCols()) == (0, 0)
    o = info.cmvn_opts
    o.cmn_window = 17
    assert info.cmvn_opts.cmn_window == 17
    fresh = feat.OnlineCmvnOptions()
    info.cmvn_opts = fresh
    fresh.cmn_window = 3
    assert info.cmvn_opts.cmn_window == 600
    m = matrix.DoubleMatrix(2, 3)
    m.numpy()[:] = [[1, 2, 3], [4, 5, 6]]
    info.global_cmvn_stats = m
    m.numpy()[:] = 0
    np.testing.assert_array_equal(info.global_cmvn_stats.numpy(),
                                  [[1, 2, 3], [4, 5, 6]])
    with pytest.raises(AttributeError):
        info.ivector_extractor_info = online2.OnlineIvectorExtractionInfo()
    with pytest.raises(util.KaldiFatalError, match="Invalid feature type: x"):
        c2 = online2.OnlineNnet2FeaturePipelineConfig()
        c2.feature_type = "x"
        online2.OnlineNnet2FeaturePipelineInfo(c2)


def test_pipeline_without_ivectors_global_cmvn_and_errors():
    c = online2.OnlineNnet2FeaturePipelineConfig()
    c.cmvn_config = path("online2", "conf", "online_cmvn.conf")
    c.global_cmvn_stats_rxfilename = path("pitch", "global_cmvn.stats")
    info = online2.OnlineNnet2FeaturePipelineInfo(c)
    info.mfcc_opts.frame_opts.dither = 0.0
    assert info.use_cmvn
    golden = matrix_archive(path("pitch", "mfcc_online_cmvn_global.txt"))
    for utt, ref in golden.items():
        p, frames = run_pipeline(info, read_wave(utt), 1000)
        np.testing.assert_allclose(frames, ref, rtol=2e-3, atol=2e-3)
    p = online2.OnlineNnet2FeaturePipeline(info)
    del info
    gc.collect()
    assert p.IvectorFeature() is None
    inp = p.InputFeature()
    assert isinstance(inp, feat.OnlineFeatureInterface)
    del p
    gc.collect()
    assert inp.Dim() == 13
    p = inp = None
    info = online2.OnlineNnet2FeaturePipelineInfo(c)
    p = online2.OnlineNnet2FeaturePipeline(info)
    assert p.IsLastFrame(frame=0) is False
    for call in (lambda: p.GetFrame(0, None), lambda: p.GetAdaptationState(None),
                 lambda: p.GetCmvnState(None), lambda: p.AcceptWaveform(16000, None),
                 lambda: online2.OnlineNnet2FeaturePipeline(None)):
        with pytest.raises(TypeError):
            call()
    with pytest.raises(util.KaldiFatalError):
        p.AcceptWaveform(8000.0, vector(np.zeros(800)))
    p.AcceptWaveform(16000.0, vector([]))
    p.InputFinished()
    assert p.NumFramesReady() == 0
    with pytest.raises(util.KaldiFatalError,
                       match="AcceptWaveform called after InputFinished"):
        p.AcceptWaveform(16000.0, vector(np.zeros(160)))
    state = feat.OnlineCmvnState()
    p.GetCmvnState(state)
    p.SetCmvnState(state)


@pytest.mark.parametrize("chunk", [1, 160, 1000])
def test_pipeline_chunks_give_the_whole_wave_frames(golden_dir, chunk):
    config = online2.OnlineNnet2FeaturePipelineConfig()
    config.mfcc_config = "online2/conf/mfcc.conf"
    config.ivector_extraction_config = "online2/conf/ivector_extractor.conf"
    info = online2.OnlineNnet2FeaturePipelineInfo(config)
    info.mfcc_opts.frame_opts.dither = 0.0
    samples = read_wave("spk02_0001")
    if chunk == 1:
        samples = samples[:8000]
    _, whole = run_pipeline(info, samples, len(samples))
    p, chunked = run_pipeline(info, samples, chunk)
    assert chunked.shape == whole.shape
    np.testing.assert_allclose(chunked, whole, atol=1e-4, rtol=1e-4)
    iv = p.IvectorFeature()
    del p
    gc.collect()
    assert iv.Dim() == 32


def test_pipeline_with_pitch(golden_dir):
    config = online2.OnlineNnet2FeaturePipelineConfig()
    config.add_pitch = True
    info = online2.OnlineNnet2FeaturePipelineInfo(config)
    info.mfcc_opts.frame_opts.dither = 0.0
    info.pitch_process_opts.delta_pitch_noise_stddev = 0.0
    golden = matrix_archive(path("pitch", "pitch_computed_and_processed_nonoise.txt")) \
        if os.path.exists(path("pitch", "pitch_computed_and_processed_nonoise.txt")) else None
    if golden is None:
        pytest.skip("no processed-pitch golden file")
    for utt, ref in list(golden.items())[:2]:
        p = online2.OnlineNnet2FeaturePipeline(info)
        p.AcceptWaveform(16000.0, vector(read_wave(utt)))
        p.InputFinished()
        rows = []
        read_frames(p, 0, rows)
        frames = np.array(rows)
        assert frames.shape[1] == 16
        n = min(len(frames), len(ref))
        np.testing.assert_allclose(frames[:n, 13:], ref[:n], atol=2e-3, rtol=2e-3)
