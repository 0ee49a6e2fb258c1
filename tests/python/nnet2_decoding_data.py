"""Shared inputs of the online nnet2 decoding tests and benchmark: the
recipe's nnet2 feature pipeline (MFCC and online i-vectors), a small nnet2
acoustic model made from a configuration on that input with the monophone
transitions, the monophone graph, the golden waves, and the reference
decoding of the pipeline's frames with the whole-utterance decoder."""
import contextlib
import ctypes
import os
import tempfile
import wave

import numpy as np

from _zemba import decoder, fstext, matrix, nnet2, online2
from decoder_data import transition_model
from nnet_helpers import cu
from testkit import fvec, opened, path

UTTERANCES = ["spk01_0001", "spk01_0002", "spk01_0003",
              "spk02_0001", "spk02_0002", "spk02_0003"]
SAMPLE_RATE = 16000.0
ACOUSTIC_SCALE = 0.1

# Splice of the 45-dimensional input (13 MFCC + 32 i-vector), one hidden
# tanh layer, softmax over the 67 monophone pdfs.
MODEL_CONFIG = """\
SpliceComponent input-dim=45 left-context=2 right-context=2
AffineComponent input-dim=225 output-dim=64 learning-rate=0.001 param-stddev=0.15 bias-stddev=0.5
TanhComponent dim=64
AffineComponent input-dim=64 output-dim=67 learning-rate=0.001 param-stddev=0.6 bias-stddev=0.1
SoftmaxComponent dim=67
"""


def read_wave(utt):
    with wave.open(path("wav", utt + ".wav"), "rb") as w:
        return np.frombuffer(w.readframes(w.getnframes()),
                             dtype="<i2").astype(np.float32)


def vector(values):
    return fvec(np.asarray(values, dtype=np.float32))


@contextlib.contextmanager
def golden_layout():
    """The working directory set to a folder laid out as the golden one,
    whose configuration files name their files relative to it."""
    old = os.getcwd()
    with tempfile.TemporaryDirectory() as d:
        os.makedirs(os.path.join(d, "online2", "conf"))
        os.makedirs(os.path.join(d, "model", "tri2"))
        for name in os.listdir(path("online2", "conf")):
            os.symlink(path("online2", "conf", name),
                       os.path.join(d, "online2", "conf", name))
        links = {"model/tri2/final.mat": ("ivector", "lda.mat"),
                 "model/global_cmvn.stats": ("pitch", "global_cmvn.stats"),
                 "model/ubm.dubm": ("gmm", "ubm.dubm"),
                 "model/extractor.ie": ("ivector", "extractor.ie")}
        for name, parts in links.items():
            os.symlink(path(*parts), os.path.join(d, name))
        os.chdir(d)
        try:
            yield d
        finally:
            os.chdir(old)


def feature_info(most_recent_ivector=False):
    """The recipe's MFCC and i-vector pipeline, without dither. By default
    each frame gets the i-vector of its own period, so that a frame's value
    does not depend on how far the pipeline has been read (the recipe's
    setting, most_recent_ivector, gives a frame read again the latest
    i-vector)."""
    config = online2.OnlineNnet2FeaturePipelineConfig()
    config.mfcc_config = "online2/conf/mfcc.conf"
    config.ivector_extraction_config = "online2/conf/ivector_extractor.conf"
    with golden_layout():
        info = online2.OnlineNnet2FeaturePipelineInfo(config)
    info.mfcc_opts.frame_opts.dither = 0.0
    info.ivector_extractor_info.use_most_recent_ivector = most_recent_ivector
    return info


def priors():
    text = open(path("nnet1", "prior_counts")).read()
    counts = np.array(text.replace("[", "").replace("]", "").split(),
                      dtype=np.float64)
    return counts / counts.sum()


def small_model():
    """The AmNnet of MODEL_CONFIG after srand(0), priors set."""
    with tempfile.NamedTemporaryFile("w", suffix=".config") as f:
        f.write(MODEL_CONFIG)
        f.flush()
        ctypes.CDLL(None).srand(0)
        am = nnet2.AmNnet()
        inp, _ = opened(f.name)
        am.Init(inp.Stream())
    am.SetPriors(fvec(priors()))
    return am


def graph():
    return fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst"))


def decoder_config():
    c = decoder.LatticeFasterDecoderConfig()
    c.beam = 13.0
    c.max_active = 7000
    c.lattice_beam = 6.0
    return c


def pipeline_frames(info, samples):
    """Every frame of a fresh pipeline given the whole wave."""
    p = online2.OnlineNnet2FeaturePipeline(info)
    p.AcceptWaveform(SAMPLE_RATE, vector(samples))
    p.InputFinished()
    out = np.zeros((p.NumFramesReady(), p.Dim()), dtype=np.float32)
    row = matrix.FloatVector(p.Dim())
    for t in range(p.NumFramesReady()):
        p.GetFrame(t, row)
        out[t] = row.numpy()
    return out


def reference_decoding(info, am, g, samples):
    """(words, cost, frames) of the whole-utterance lattice decoder over
    DecodableAmNnet of the pipeline's frames."""
    frames = pipeline_frames(info, samples)
    d = nnet2.DecodableAmNnet(transition_model(), am, cu(frames), True,
                              ACOUSTIC_SCALE)
    dec = decoder.LatticeFasterDecoder(g, decoder_config())
    assert dec.Decode(d)
    ok, best = dec.GetBestPath()
    assert ok
    _, words, w = fstext.GetLinearSymbolSequence(best)
    return list(words), w.Value1() + w.Value2(), len(frames)


def best_path_result(lattice):
    """(words, cost) of a linear lattice."""
    _, words, w = fstext.GetLinearSymbolSequence(lattice)
    return list(words), w.Value1() + w.Value2()
