import pytest

from _zemba import itf

INTERFACES = ["ContextDependencyInterface", "DecodableInterface", "OptionsItf",
              "Clusterable", "TransitionInformation"]


@pytest.mark.parametrize("name", INTERFACES)
def test_interfaces_cannot_be_constructed(name):
    cls = getattr(itf, name)
    with pytest.raises(TypeError, match=rf"^_zemba\.itf\.{name}: No constructor defined!$"):
        cls()


def test_python_subclass_without_initialiser_cannot_be_constructed():
    class Mine(itf.Clusterable):
        pass
    with pytest.raises(TypeError, match="No constructor defined!"):
        Mine()


@pytest.mark.parametrize("cls, method, first_words", [
    ("ContextDependencyInterface", None,
     "context-dep-itf.h provides a link between the tree-building code in ../tree/, and the FST code in ../fstext/"),
    ("ContextDependencyInterface", "ContextWidth",
     "ContextWidth() returns the value N (e.g. 3 for triphone models) that says how many phones are considered for computing context."),
    ("ContextDependencyInterface", "Compute",
     "Return a pair [is_succeeded, pdf_id], where is_succeeded is 0 if expansion somehow failed.\n"),
    ("ContextDependencyInterface", "GetPdfInfo",
     "GetPdfInfo returns a vector indexed by pdf-id, saying for each pdf which pairs of (phone, pdf-class) it can correspond to."),
    ("DecodableInterface", None, "\n"),
    ("DecodableInterface", "IsLastFrame", "\n    Returns true if this is the last frame."),
    ("DecodableInterface", "NumFramesReady",
     "\n    The call NumFramesReady() will return the number of frames currently available"),
    ("DecodableInterface", "NumIndices", "\n    Returns the number of states in the acoustic model"),
    ("Clusterable", "Add", "Add other stats."),
    ("TransitionInformation", "TransitionIdToPhone",
     "Phone is a historical term, and should be understood in a wider sense that also includes graphemes, word pieces, etc."),
])
def test_docstrings(cls, method, first_words):
    obj = getattr(itf, cls)
    if method is None:
        doc = obj.__doc__
    else:
        # pybind11 puts the signature first, then a blank line, then the text.
        doc = getattr(obj, method).__doc__
        if method == "GetPdfInfo":  # overloaded: "Overloaded function." first
            doc = doc.split("\n\n")[2].split("\n", 1)[0]
        else:
            doc = doc.split("\n\n", 1)[1]
    assert doc.startswith(first_words)


def test_options_itf_has_no_methods_or_docstring():
    assert itf.OptionsItf.__doc__ is None
    assert [k for k in vars(itf.OptionsItf) if not k.startswith("_")] == []


def test_clusterable_refuses_none():
    with pytest.raises(TypeError):
        itf.Clusterable.Add(None, None)
