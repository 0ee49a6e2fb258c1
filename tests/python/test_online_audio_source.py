import numpy as np
import pytest

import _zemba
from testkit import fmat, fvec

online = _zemba.online
matrix = _zemba.matrix


def test_the_interface_cannot_be_made():
    with pytest.raises(TypeError):
        online.OnlineAudioSourceItf()
    assert issubclass(online.OnlineVectorSource, online.OnlineAudioSourceItf)
    assert (online.OnlineVectorSource.Read.__doc__.split("\n", 1)[1]
            == online.OnlineAudioSourceItf.Read.__doc__.split("\n", 1)[1])
    doc = online.OnlineVectorSource.__doc__
    assert doc.startswith("Simulates audio input, by returning data from a "
                          "Vector.")
    read_doc = online.OnlineAudioSourceItf.Read.__doc__
    assert ('Reads from the audio source, and writes the samples converted '
            'to BaseFloat into the vector pointed by "data".') in read_doc
    assert "\nNOTE: The older version of this interface had a second " \
        "parameter" in read_doc


@pytest.mark.parametrize("as_base", [False, True])
def test_reads_in_order_then_false(as_base):
    src = online.OnlineVectorSource(fvec(range(10)))
    read = (online.OnlineAudioSourceItf.Read if as_base
            else online.OnlineVectorSource.Read)
    data = matrix.FloatVector(4)
    for expected in ([0, 1, 2, 3], [4, 5, 6, 7], [8, 9]):
        assert read(src, data) is True
        np.testing.assert_array_equal(data.numpy(), expected)
    data = fvec([7, 7, 7])
    assert read(src, data=data) is False
    np.testing.assert_array_equal(data.numpy(), [7, 7, 7])


def test_copies_its_input():
    m = fmat(np.arange(20).reshape(2, 10))
    src = online.OnlineVectorSource(input=m.Row(1))
    m.SetZero()
    del m
    data = matrix.FloatVector(10)
    assert src.Read(data)
    np.testing.assert_array_equal(data.numpy(), np.arange(10, 20))


def test_refusals():
    src = online.OnlineVectorSource(fvec(range(10)))
    with pytest.raises(_zemba.util.KaldiFatalError):
        src.Read(matrix.FloatVector())  # no samples asked for
    empty = online.OnlineVectorSource(matrix.FloatVector())
    assert empty.Read(matrix.FloatVector(3)) is False
    m = fmat(np.zeros((2, 4)))
    for bad in (None, m.Row(0)):
        with pytest.raises(TypeError):
            src.Read(bad)
    with pytest.raises(TypeError):
        online.OnlineVectorSource(None)
    # The last read shrinks the vector: refused while numpy views it.
    data = matrix.FloatVector(8)
    src.Read(data)
    view = data.numpy()
    with pytest.raises(BufferError):
        src.Read(data)
    del view
    assert src.Read(data) and data.Dim() == 2
