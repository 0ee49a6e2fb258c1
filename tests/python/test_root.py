import subprocess
import sys
import types

import _zemba

SUBMODULES = [
    "itf", "util", "matrix", "cudamatrix", "fstext", "tree", "feat", "hmm",
    "gmm", "lat", "transform", "decoder", "chain", "ivector", "kws", "lm",
    "online", "online2", "nnet", "nnet2", "nnet3",
]


def test_version_and_docstring():
    assert _zemba.__version__ == "dev"
    assert _zemba.__doc__ is None


def test_submodules_in_order_with_docstrings():
    for name in SUBMODULES:
        sub = getattr(_zemba, name)
        assert isinstance(sub, types.ModuleType)
        assert sub.__name__ == "_zemba." + name
        assert sys.modules["_zemba." + name] is sub
        expected = "pybind for decoder" if name == "decoder" else name + " pybind for Kaldi"
        assert sub.__doc__ == expected
    own = [k for k, v in vars(_zemba).items() if isinstance(v, types.ModuleType)]
    assert own == SUBMODULES


def test_root_holds_only_the_chain_members():
    # The chain supervision lives on the root module itself.
    public = {k for k in vars(_zemba) if not k.startswith("__")}
    assert public - set(SUBMODULES) <= {"Supervision", "ChainTrainingOptions",
                                        "ComputeChainObjfAndDeriv"}
    assert "Supervision" in public
    assert not hasattr(_zemba.chain, "Supervision")


def test_submodules_import_by_full_name():
    import _zemba.nnet3 as nnet3
    from _zemba import online2
    assert nnet3 is _zemba.nnet3 and online2 is _zemba.online2


def _run(code):
    return subprocess.run([sys.executable, "-c", code], capture_output=True,
                          text=True, env={"PYTHONPATH": ":".join(sys.path)})


def test_toolkit_messages_never_reach_stderr():
    # An invalid name makes the toolkit warn before Open reports failure, and
    # a fatal error is logged before it is raised: neither prints anything.
    result = _run(
        "import _zemba\n"
        "i = _zemba.util.Input()\n"
        "assert i.Open(' bad name') == [False]\n"
        "try:\n"
        "    i.Stream()\n"
        "except _zemba.util.KaldiFatalError as e:\n"
        "    print(e)\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "Input::Stream(), not open.\n"
    assert result.stderr == ""
