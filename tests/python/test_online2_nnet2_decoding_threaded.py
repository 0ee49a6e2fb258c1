"""The threaded nnet2 decoder of online2, its configuration and the
producer-consumer synchroniser: decoding waveform in the decoder's own
threads against the single-utterance decoder, the order of calls, errors
in the workers, the remaining waveform, refusals, and which call releases
the interpreter lock. A watchdog ends the process rather than let a test
hang."""
import faulthandler
import gc
import math
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from _zemba import fstext, feat, lat, nnet2, online2, util
import nnet2_decoding_data as dd
from decoder_data import transition_model
from testkit import DATA, longest_gap_fraction

Sync = online2.ThreadSynchronizer
PRODUCER, CONSUMER = Sync.kProducer, Sync.kConsumer


@pytest.fixture(autouse=True)
def watchdog():
    # The process's own standard error: under --capture=sys, sys.stderr has no
    # file descriptor.
    faulthandler.dump_traceback_later(120, exit=True, file=sys.__stderr__)
    yield
    faulthandler.cancel_dump_traceback_later()


@pytest.fixture(scope="module")
def info():
    return dd.feature_info()


@pytest.fixture(scope="module")
def am():
    return dd.small_model()


@pytest.fixture(scope="module")
def graph():
    return dd.graph()


def config():
    c = online2.OnlineNnet2DecodingThreadedConfig()
    c.decoder_opts = dd.decoder_config()
    return c


def make(info, am, graph, c=None):
    return online2.SingleUtteranceNnet2DecoderThreaded(
        c or config(), transition_model(), am, graph, info,
        online2.OnlineIvectorExtractorAdaptationState(info.ivector_extractor_info),
        feat.OnlineCmvnState())


def feed(d, samples, chunk):
    for s in range(0, len(samples), chunk):
        d.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[s:s + chunk]))


def threaded(info, am, graph, samples, chunk=1600):
    """(words, cost, frames) of the threaded decoder, finalised."""
    d = make(info, am, graph)
    feed(d, samples, chunk)
    d.InputFinished()
    d.FinalizeDecoding()
    best = lat.Lattice()
    relative = d.GetBestPath(True, best)
    assert relative >= 0.0
    return dd.best_path_result(best) + (d.NumFramesDecoded(),)


def single(info, am, graph, samples):
    p = online2.OnlineNnet2FeaturePipeline(info)
    c = online2.OnlineNnet2DecodingConfig()
    c.decoder_opts = dd.decoder_config()
    d = online2.SingleUtteranceNnet2Decoder(c, transition_model(), am, graph,
                                            p)
    p.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples))
    p.InputFinished()
    d.AdvanceDecoding()
    d.FinalizeDecoding()
    best = lat.Lattice()
    d.GetBestPath(True, best)
    return dd.best_path_result(best) + (d.NumFramesDecoded(),)


# --- ThreadSynchronizer -----------------------------------------------------

def test_thread_types():
    assert Sync.kProducer == Sync.ThreadType.kProducer
    assert (int(PRODUCER), int(CONSUMER)) == (0, 1)
    assert not hasattr(online2, "kProducer")
    assert Sync.__doc__.startswith(
        "class ThreadSynchronizer acts to guard an arbitrary type of buffer "
        "between a producing")


def test_lock_and_unlock_in_turn():
    s = Sync()
    assert s.Lock(PRODUCER) is True
    assert s.UnlockSuccess(PRODUCER) is True
    assert s.Lock(CONSUMER) is True
    assert s.UnlockFailure(CONSUMER) is True
    assert s.Lock(PRODUCER) is True
    assert s.UnlockSuccess(PRODUCER) is True
    # The producer's success ended the consumer's stall.
    assert s.Lock(CONSUMER) is True
    assert s.UnlockSuccess(CONSUMER) is True


@pytest.mark.parametrize("t", [PRODUCER, CONSUMER])
def test_abort_makes_every_call_false(t):
    s = Sync()
    assert s.Lock(t) is True
    s.SetAbort()
    assert s.UnlockSuccess(t) is False
    assert s.Lock(PRODUCER) is False and s.Lock(CONSUMER) is False
    assert s.UnlockFailure(t) is False


@pytest.mark.parametrize("steps, bad, message", [
    ([], ("UnlockSuccess", PRODUCER), "does not hold the lock"),
    ([], ("UnlockFailure", CONSUMER), "does not hold the lock"),
    ([("Lock", PRODUCER)], ("UnlockSuccess", CONSUMER),
     "consumer side does not hold"),
    ([("Lock", CONSUMER)], ("UnlockFailure", PRODUCER),
     "producer side does not hold"),
    ([("Lock", PRODUCER)], ("Lock", PRODUCER), "already holds the lock"),
    ([("Lock", PRODUCER), ("UnlockFailure", PRODUCER), ("Lock", CONSUMER)],
     ("UnlockFailure", CONSUMER), "both unlocked with UnlockFailure"),
])
def test_misuse_raises(steps, bad, message):
    s = Sync()
    for name, t in steps:
        assert getattr(s, name)(t) is True
    with pytest.raises(util.KaldiFatalError, match=message):
        getattr(s, bad[0])(bad[1])


def test_failures_in_turn_leave_the_lock_free():
    s = Sync()
    s.Lock(PRODUCER)
    s.UnlockFailure(PRODUCER)
    s.Lock(CONSUMER)
    with pytest.raises(util.KaldiFatalError):
        s.UnlockFailure(CONSUMER)
    for t in (PRODUCER, CONSUMER, PRODUCER):
        assert s.Lock(t) is True
        assert s.UnlockSuccess(t) is True


def test_another_thread_may_unlock():
    s = Sync()
    worker = threading.Thread(target=lambda: s.Lock(PRODUCER))
    worker.start()
    worker.join(10)
    assert not worker.is_alive()
    assert s.UnlockSuccess(PRODUCER) is True
    assert s.Lock(CONSUMER) is True


def test_two_python_threads_through_a_stall_finish():
    s = Sync()
    events = []

    def consumer():
        s.Lock(CONSUMER)
        events.append("empty")
        s.UnlockFailure(CONSUMER)
        # Stalls until the producer's success; the main thread runs on.
        events.append(("relocked", s.Lock(CONSUMER)))
        s.UnlockSuccess(CONSUMER)

    worker = threading.Thread(target=consumer)
    worker.start()
    deadline = time.monotonic() + 10
    while "empty" not in events and time.monotonic() < deadline:
        time.sleep(0.001)
    time.sleep(0.05)
    assert events == ["empty"]  # still stalled, and this thread runs
    assert s.Lock(PRODUCER) is True
    assert s.UnlockSuccess(PRODUCER) is True
    worker.join(10)
    assert not worker.is_alive()
    assert events == ["empty", ("relocked", True)]


def test_a_stalled_lock_lets_other_threads_run():
    s = Sync()
    s.Lock(CONSUMER)
    s.UnlockFailure(CONSUMER)

    def release():
        time.sleep(0.2)
        s.Lock(PRODUCER)
        s.UnlockSuccess(PRODUCER)

    helper = threading.Thread(target=release)
    helper.start()
    try:
        assert longest_gap_fraction(lambda: s.Lock(CONSUMER)) < 0.5
    finally:
        helper.join(10)
    assert not helper.is_alive()
    assert s.UnlockSuccess(CONSUMER) is True


# --- Configuration ----------------------------------------------------------

def test_config_defaults_and_views():
    c = online2.OnlineNnet2DecodingThreadedConfig()
    assert (c.acoustic_scale, c.max_buffered_features, c.feature_batch_size,
            c.max_loglikes_copy, c.nnet_batch_size, c.decode_batch_size) == (
        0.10000000149011612, 100, 2, 20, 32, 2)
    assert (c.decoder_opts.beam, c.decoder_opts.max_active) == (16.0,
                                                                2147483647)
    view = c.decoder_opts
    view.beam = 11.0
    assert c.decoder_opts.beam == 11.0
    c.Check()
    assert online2.OnlineNnet2DecodingThreadedConfig.__doc__.startswith(
        "This is the configuration class for "
        "SingleUtteranceNnet2DecoderThreaded.")


@pytest.mark.parametrize("field, value", [
    ("max_buffered_features", 1), ("feature_batch_size", 0),
    ("max_loglikes_copy", -1), ("nnet_batch_size", 0),
    ("decode_batch_size", 0)])
def test_check_refuses_and_the_constructor_checks(info, am, graph, field,
                                                  value):
    c = config()
    setattr(c, field, value)
    with pytest.raises(util.KaldiFatalError, match=field):
        c.Check()
    with pytest.raises(util.KaldiFatalError, match=field):
        make(info, am, graph, c)


# --- Decoding ---------------------------------------------------------------

@pytest.mark.parametrize("utt", dd.UTTERANCES)
def test_equals_the_single_utterance_decoder(info, am, graph, utt):
    samples = dd.read_wave(utt)
    words, cost, frames = single(info, am, graph, samples)
    got = threaded(info, am, graph, samples)
    assert got[0] == words and got[2] == frames
    assert got[1] == pytest.approx(cost, rel=1e-4)


@pytest.mark.parametrize("chunk", [160, 1000])
def test_chunks_equal_one_whole_wave_call(info, am, graph, chunk):
    samples = dd.read_wave("spk02_0002")
    whole = threaded(info, am, graph, samples, len(samples))
    got = threaded(info, am, graph, samples, chunk)
    assert got[0] == whole[0] and got[2] == whole[2]
    assert got[1] == pytest.approx(whole[1], rel=1e-4)


def test_results_before_any_frame_and_order_of_calls(info, am, graph):
    d = make(info, am, graph)
    assert d.NumFramesReceivedApprox() == 0
    assert d.NumFramesDecoded() == 0
    clat = lat.CompactLattice()
    assert d.GetLattice(False, clat) >= 0.0
    assert (clat.NumStates(), clat.Start()) == (1, 0)
    assert clat.Final(0) == fstext.CompactLatticeWeight.One()
    best = lat.Lattice()
    assert d.GetBestPath(False, best) == math.inf
    assert best.NumStates() == 1 and best.Final(0) == fstext.LatticeWeight.One()
    endpoint = online2.OnlineEndpointConfig()
    endpoint.silence_phones = "1:2:3"
    assert d.EndpointDetected(endpoint) is False
    wait_text = ("You cannot call Wait\\(\\) before calling either "
                 "InputFinished\\(\\) or TerminateDecoding\\(\\).")
    with pytest.raises(util.KaldiFatalError, match=wait_text):
        d.Wait()
    with pytest.raises(util.KaldiFatalError, match=wait_text):
        d.FinalizeDecoding()
    with pytest.raises(util.KaldiFatalError,
                       match="It is an error to call GetRemainingWaveform "
                             "before Wait\\(\\)."):
        d.GetRemainingWaveform(util_vector())
    samples = dd.read_wave("spk01_0001")
    feed(d, samples, 1600)
    assert d.NumFramesReceivedApprox() == len(samples) // 160
    assert d.NumWaveformPiecesPending() >= 0
    d.InputFinished()
    with pytest.raises(util.KaldiFatalError,
                       match="AcceptWaveform called after InputFinished\\(\\) "
                             "was called."):
        d.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(samples[:160]))
    with pytest.raises(util.KaldiFatalError, match="InputFinished called twice"):
        d.InputFinished()
    d.Wait()
    d.FinalizeDecoding()
    assert d.NumWaveformPiecesPending() == 0
    assert d.GetLattice(True, clat) >= 0.0
    assert clat.NumStates() > 1
    state = online2.OnlineIvectorExtractorAdaptationState(
        info.ivector_extractor_info)
    d.GetAdaptationState(state)
    d.GetCmvnState(feat.OnlineCmvnState())


def util_vector():
    from _zemba import matrix
    return matrix.FloatVector()


def test_sampling_rate_changes_are_refused(info, am, graph):
    d = make(info, am, graph)
    d.AcceptWaveform(dd.SAMPLE_RATE, dd.vector(np.zeros(160)))
    with pytest.raises(util.KaldiFatalError,
                       match="sampling rate 8000 differs from the rate 16000"):
        d.AcceptWaveform(8000.0, dd.vector(np.zeros(160)))


def test_terminated_decoding_leaves_the_remaining_waveform(info, am, graph):
    samples = dd.read_wave("spk02_0003")
    d = make(info, am, graph)
    half = len(samples) // 2
    feed(d, samples[:half], 1600)
    deadline = time.monotonic() + 30
    while d.NumFramesDecoded() < 40 and time.monotonic() < deadline:
        time.sleep(0.002)
    feed(d, samples[half:], 1600)
    d.TerminateDecoding()
    d.Wait()
    frames = d.NumFramesDecoded()
    assert 40 <= frames < len(samples) // 160
    rest = util_vector()
    assert d.GetRemainingWaveform(rest) == dd.SAMPLE_RATE
    got = rest.numpy()
    assert frames * 160 + len(got) == len(samples)
    np.testing.assert_array_equal(got, samples[frames * 160:])
    with pytest.raises(BufferError):
        d.GetRemainingWaveform(rest)
    del got
    gc.collect()
    d.GetRemainingWaveform(rest)
    best = lat.Lattice()
    d.FinalizeDecoding()
    d.GetBestPath(True, best)
    assert best.NumStates() > 1


def test_worker_error_is_raised_with_its_message(info, am, graph):
    d = make(info, am, graph)
    d.AcceptWaveform(8000.0, dd.vector(dd.read_wave("spk01_0001")))
    with pytest.raises(util.KaldiFatalError,
                       match="Sampling frequency mismatch, expected 16000"):
        d.InputFinished()
        d.Wait()
    for call in (d.Wait, d.FinalizeDecoding,
                 lambda: d.GetLattice(True, lat.CompactLattice()),
                 lambda: d.GetBestPath(True, lat.Lattice())):
        with pytest.raises(util.KaldiFatalError,
                           match="Sampling frequency mismatch"):
            call()
    del d
    gc.collect()


@pytest.mark.parametrize("stop", ["drop", "terminate", "finish"])
def test_stopping_mid_utterance_never_hangs(info, am, graph, stop):
    d = make(info, am, graph)
    feed(d, dd.read_wave("spk01_0002"), 4000)
    if stop == "terminate":
        d.TerminateDecoding()
        d.Wait()
    elif stop == "finish":
        d.InputFinished()
    del d
    gc.collect()


def test_interpreter_exit_with_a_decoder_running():
    code = (
        "import sys; sys.path[:0] = %r\n"
        "import nnet2_decoding_data as dd\n"
        "from _zemba import online2, feat\n"
        "from decoder_data import transition_model\n"
        "info = dd.feature_info()\n"
        "d = online2.SingleUtteranceNnet2DecoderThreaded(\n"
        "    online2.OnlineNnet2DecodingThreadedConfig(), transition_model(),\n"
        "    dd.small_model(), dd.graph(), info,\n"
        "    online2.OnlineIvectorExtractorAdaptationState(\n"
        "        info.ivector_extractor_info), feat.OnlineCmvnState())\n"
        "d.AcceptWaveform(16000.0, dd.vector(dd.read_wave('spk01_0003')))\n"
        "print('running')\n" % (sys.path[:],))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True,
                       text=True, timeout=60, cwd=DATA)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "running\n"


def test_decoder_keeps_its_arguments_alive(info, am, graph):
    samples = dd.read_wave("spk01_0003")
    want = threaded(info, am, graph, samples)
    fresh = dd.feature_info()
    d = online2.SingleUtteranceNnet2DecoderThreaded(
        config(), transition_model(), dd.small_model(), dd.graph(), fresh,
        online2.OnlineIvectorExtractorAdaptationState(
            fresh.ivector_extractor_info), feat.OnlineCmvnState())
    del fresh
    gc.collect()
    feed(d, samples, 1600)
    d.InputFinished()
    d.Wait()
    best = lat.Lattice()
    d.GetBestPath(True, best)
    assert dd.best_path_result(best)[0] == want[0]


def test_wait_holds_the_interpreter_lock(info, am, graph):
    d = make(info, am, graph)
    samples = np.concatenate([dd.read_wave(u) for u in dd.UTTERANCES[:3]])
    feed(d, samples, len(samples))
    d.InputFinished()
    assert longest_gap_fraction(d.Wait) > 0.5


class PyTanh(nnet2.Component):
    def Type(self):
        return "PyTanh"

    def InputDim(self):
        return 64

    def OutputDim(self):
        return 64

    def Copy(self):
        return PyTanh()


def test_python_graph_or_component_is_refused(info, am, graph):
    py_graph = type("PyGraph", (fstext.VectorFstBase,), {})()
    with pytest.raises(util.KaldiFatalError, match="graph defined in Python"):
        make(info, am, py_graph)
    net = am.GetNnet()
    net.SetComponent(2, PyTanh())
    py_am = nnet2.AmNnet()
    py_am.Init(net)
    py_am.SetPriors(am.Priors())
    with pytest.raises(util.KaldiFatalError,
                       match="component 2 of the network, defined in Python"):
        make(info, py_am, graph)
    # C++ graphs of either class are taken.
    make(info, am, fstext.VectorFst(graph)).TerminateDecoding()


def test_none_is_refused(info, am, graph):
    state = online2.OnlineIvectorExtractorAdaptationState(
        info.ivector_extractor_info)
    args = [config(), transition_model(), am, graph, info, state,
            feat.OnlineCmvnState()]
    for i in range(len(args)):
        bad = list(args)
        bad[i] = None
        with pytest.raises(TypeError):
            online2.SingleUtteranceNnet2DecoderThreaded(*bad)
    d = make(info, am, graph)
    for call in (lambda: d.AcceptWaveform(16000.0, None),
                 lambda: d.GetLattice(True, None),
                 lambda: d.GetBestPath(True, None),
                 lambda: d.EndpointDetected(None),
                 lambda: d.GetAdaptationState(None),
                 lambda: d.GetCmvnState(None),
                 lambda: d.GetRemainingWaveform(None)):
        with pytest.raises(TypeError):
            call()
    s = Sync()
    with pytest.raises(TypeError):
        s.Lock(None)
    d.TerminateDecoding()


@pytest.mark.parametrize("samples", [0, 160, 400])
def test_empty_or_too_short_waves(info, am, graph, samples):
    d = make(info, am, graph)
    feed(d, np.zeros(samples, dtype=np.float32) + 1.0, 1600)
    d.AcceptWaveform(dd.SAMPLE_RATE, dd.vector([]))
    d.InputFinished()
    d.FinalizeDecoding()
    frames = d.NumFramesDecoded()
    assert frames == (1 if samples == 400 else 0)
    clat = lat.CompactLattice()
    assert d.GetLattice(True, clat) >= 0.0
    rest = util_vector()
    d.GetRemainingWaveform(rest)
    assert rest.Dim() == samples - frames * 160
