import os

import pytest

import _zemba
from conftest import DATA_DIR

FST_DIR = os.path.join(DATA_DIR, "fst")
fstext = _zemba.fstext
MODULES = [_zemba.online, _zemba.online2]

needs_fst_classes = pytest.mark.skipif(
    not (hasattr(fstext, "VectorFst") and hasattr(fstext, "ConstFst")),
    reason="VectorFst and ConstFst are not registered")
needs_symbol_table = pytest.mark.skipif(
    not hasattr(fstext, "SymbolTable"), reason="SymbolTable is not registered")


def test_functions_in_both_submodules():
    assert _zemba.online.ReadDecodeGraph is not _zemba.online2.ReadDecodeGraph
    assert (_zemba.online.PrintPartialResult
            is not _zemba.online2.PrintPartialResult)
    for m in MODULES:
        assert m.ReadDecodeGraph.__doc__.endswith(
            "\nReads a decoding graph from a file\n")
        assert m.PrintPartialResult.__doc__.endswith(
            '\nPrints a string corresponding to (a possibly partial) decode '
            'result as and adds a "new line" character if "line_break" '
            'argument is true\n')


# Counts as fstinfo reports them.
@needs_fst_classes
@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("name, cls, num_states, num_arcs, start", [
    ("small.fst", "VectorFst", 4, 4, 0),
    ("small_const.fst", "ConstFst", 4, 4, 0),
    ("HCLG_mono.fst", "ConstFst", 108, 236, 78),
])
def test_read_decode_graph(module, name, cls, num_states, num_arcs, start):
    graph = module.ReadDecodeGraph(filename=os.path.join(FST_DIR, name))
    assert type(graph) is getattr(fstext, cls)
    assert graph.NumStates() == num_states
    assert sum(graph.NumArcs(s) for s in range(num_states)) == num_arcs
    assert graph.Start() == start


@pytest.mark.parametrize("module", MODULES)
@pytest.mark.parametrize("name", ["missing.fst", "small.txt", "mono_lat.ark"])
def test_read_decode_graph_errors(module, name):
    with pytest.raises(_zemba.util.KaldiFatalError):
        module.ReadDecodeGraph(os.path.join(FST_DIR, name))


@needs_symbol_table
@pytest.mark.parametrize("module", MODULES)
def test_print_partial_result(module, capfd):
    syms = fstext.SymbolTable.ReadText(os.path.join(FST_DIR, "words.txt"))
    module.PrintPartialResult([3, 4], syms, True)
    module.PrintPartialResult(words=[1], word_syms=syms, line_break=False)
    assert capfd.readouterr().out == "EIGHT FIVE \n\n!SIL "
    with pytest.raises(_zemba.util.KaldiFatalError):
        module.PrintPartialResult([99999], syms, False)
    with pytest.raises(_zemba.util.KaldiFatalError):
        module.PrintPartialResult([1], None, False)


@pytest.mark.parametrize("module", MODULES)
def test_print_partial_result_bad_arguments(module):
    with pytest.raises(TypeError):
        module.PrintPartialResult("12", None, True)
