import pytest

import _zemba
import gmm_data
from testkit import fmat

online = _zemba.online
matrix = _zemba.matrix
feat = _zemba.feat

INPUTS = ["OnlineCmnInput", "OnlineCacheInput", "OnlineLdaInput",
          "OnlineDeltaInput"]


def text(method):
    """A docstring without its signature line."""
    return method.__doc__.split("\n", 1)[1]


def test_classes_and_docstrings():
    with pytest.raises(TypeError):
        online.OnlineFeatInputItf()
    for name in INPUTS:
        assert issubclass(getattr(online, name), online.OnlineFeatInputItf)
    doc = online.OnlineFeatInputItf.Compute.__doc__
    assert "Produces feature vectors in some way. The features may be e.g. " \
        "extracted" in doc
    assert doc.rstrip("\n").endswith(
        'Returns "false" if we know the underlying data source has no more '
        'data, and true if there may be more data.')
    assert text(online.OnlineCmnInput.Compute) == text(
        online.OnlineFeatInputItf.Compute)
    assert online.OnlineCacheInput.Compute.__doc__.rstrip("\n").endswith(
        "GetCachedData() will return the entire input up to the current "
        "time.")
    assert (text(online.OnlineLdaInput.Compute)
            == text(online.OnlineDeltaInput.Compute)
            == text(online.OnlineCacheInput.Compute))
    assert online.OnlineFeatureMatrix.GetFrame.__doc__.rstrip("\n").endswith(
        "you have to call IsValidFrame() for this frame, to see whether it "
        "is valid.")


def test_feature_matrix_options():
    o = online.OnlineFeatureMatrixOptions()
    assert (o.batch_size, o.num_tries) == (27, 5)
    o.batch_size = 3
    assert o.batch_size == 3
    with pytest.raises(TypeError):
        o.num_tries = 1.5


def test_no_input_is_none():
    # The chain has no leaf Python can make: every constructor needs an
    # input, and None is refused.
    with pytest.raises(TypeError):
        online.OnlineCmnInput(None, 600, 100)
    with pytest.raises(TypeError):
        online.OnlineCacheInput(input=None)
    with pytest.raises(TypeError):
        online.OnlineLdaInput(None, fmat([[1.0]]), 0, 0)
    with pytest.raises(TypeError):
        online.OnlineDeltaInput(feat.DeltaFeaturesOptions(), None)
    with pytest.raises(TypeError):
        online.OnlineFeatureMatrix(online.OnlineFeatureMatrixOptions(), None)
    with pytest.raises(TypeError):
        online.OnlineDeltaInput(None, None)


def test_decodable_class():
    assert issubclass(online.OnlineDecodableDiagGmmScaled,
                      _zemba.itf.DecodableInterface)
    tm, am = gmm_data.model()
    with pytest.raises(TypeError):
        online.OnlineDecodableDiagGmmScaled(am, tm, 0.1, None)
    with pytest.raises(TypeError):
        online.OnlineDecodableDiagGmmScaled(None, tm, 0.1, None)
    assert online.OnlineDecodableDiagGmmScaled.NumIndices.__doc__.rstrip(
        "\n").endswith("Indices are one-based!  This is for compatibility "
                       "with OpenFst.")
