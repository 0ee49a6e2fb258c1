"""The single-utterance nnet3 decoders of online2: registered with their
methods, but no Python object can be their looped network information, so
Python cannot create one."""
import pytest

import _zemba
from decoder_data import transition_model
from testkit import path

online2 = _zemba.online2
decoder = _zemba.decoder

PLAIN = online2.SingleUtteranceNnet3Decoder
INCREMENTAL = online2.SingleUtteranceNnet3IncrementalDecoder


def arguments(cls):
    opts = (decoder.LatticeFasterDecoderConfig() if cls is PLAIN
            else decoder.LatticeIncrementalDecoderConfig())
    graph = _zemba.fstext.ReadFstKaldiGeneric(path("fst", "HCLG_mono.fst"))
    pipeline = online2.OnlineNnet2FeaturePipeline(
        online2.OnlineNnet2FeaturePipelineInfo())
    return opts, transition_model(), graph, pipeline


@pytest.mark.parametrize("cls", [PLAIN, INCREMENTAL])
def test_no_python_object_is_the_network_information(cls):
    opts, model, graph, pipeline = arguments(cls)
    for info in (object(), None, opts, model, pipeline, 3):
        with pytest.raises(TypeError):
            cls(opts, model, info, graph, pipeline)
        with pytest.raises(TypeError):
            cls(decoder_opts=opts, trans_model=model, info=info, fst=graph,
                features=pipeline)
    with pytest.raises(TypeError):
        cls()
    # An instance made without __init__ holds nothing to call.
    with pytest.raises(TypeError):
        cls.__new__(cls).NumFramesDecoded()
    assert cls.__doc__ is None


@pytest.mark.parametrize("cls,names", [
    (PLAIN, ["InitDecoding", "AdvanceDecoding", "FinalizeDecoding",
             "NumFramesDecoded", "GetLattice", "GetBestPath",
             "EndpointDetected", "Decoder"]),
    (INCREMENTAL, ["InitDecoding", "AdvanceDecoding", "FinalizeDecoding",
                   "NumFramesDecoded", "NumFramesInLattice", "GetLattice",
                   "GetBestPath", "EndpointDetected", "Decoder"]),
])
def test_methods_signatures_and_docstrings(cls, names):
    for name in names:
        assert callable(getattr(cls, name)), name
    assert "frame_offset: int = 0" in cls.InitDecoding.__doc__
    docs = {
        "InitDecoding": "Initializes the decoding and sets the frame offset "
                        "of the underlying decodable object.",
        "AdvanceDecoding": "Advances the decoding as far as we can.",
        "FinalizeDecoding": "Finalizes the decoding. Cleans up and prunes "
                            "remaining tokens, so the GetLattice() call will "
                            "return faster.  You must not call this before "
                            "calling (TerminateDecoding() or "
                            "InputIsFinished()) and then Wait().",
        "GetLattice": "Gets the lattice.  The output lattice has any "
                      "acoustic scaling in it",
        "GetBestPath": "Outputs an FST corresponding to the single best path "
                       "through the current lattice.",
        "EndpointDetected": "This function calls EndpointDetected from "
                            "online-endpoint,with the required arguments.",
    }
    for name, start in docs.items():
        lines = getattr(cls, name).__doc__.split("\n")
        assert any(line.startswith(start) for line in lines), name
    lattice_doc = cls.GetLattice.__doc__
    if cls is INCREMENTAL:
        assert ("num_frames_to_include: int, use_final_probs: bool = False"
                in lattice_doc)
        assert "CompactLattice" in lattice_doc.split("\n")[0]
    else:
        assert "end_of_utterance: bool, clat:" in lattice_doc
    assert "DecodableNnetSimpleLoopedInfo" in cls.__init__.__doc__
