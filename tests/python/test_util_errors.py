import pytest

from _zemba import util


def test_exception_class():
    cls = util.KaldiFatalError
    assert issubclass(cls, RuntimeError)
    assert cls.__module__ == "_zemba.util"
    assert cls.__name__ == "KaldiFatalError"
    assert cls.__doc__ is None


@pytest.mark.parametrize("make, message", [
    (lambda: util.Input().Stream(), "Input::Stream(), not open."),
    (lambda: util.Output().Stream(), "Output::Stream() called but not open."),
    (lambda: util.Input("/nonexistent/file", True),
     "Error opening input stream /nonexistent/file"),
    (lambda: util.Output("/nonexistent/dir/file", True),
     "Error opening output stream /nonexistent/dir/file"),
])
def test_toolkit_errors_carry_the_toolkit_text(make, message):
    with pytest.raises(RuntimeError) as info:  # caught as its base class too
        make()
    assert type(info.value) is util.KaldiFatalError
    assert str(info.value) == message
    assert info.value.args == (message,)


def test_wrong_argument_type_is_a_type_error():
    with pytest.raises(TypeError):
        util.Output().Open(1, True, True)
    with pytest.raises(TypeError):
        util.Input("only one argument")


@pytest.mark.parametrize("make, prefix", [
    (lambda: util.Input(b"/nonexistent/\xff\xfe", True),
     "Error opening input stream"),
    (lambda: util.RandomAccessBaseFloatMatrixReader("ark:/dev/null")
     .Value(b"key\xff"), "Invalid key"),
    (lambda: util.SequentialBaseFloatMatrixReader(b"ark:/nonexistent/\xc3"),
     "Error constructing TableReader: rspecifier is ark:/nonexistent/"),
])
def test_message_with_bytes_that_are_not_utf8(make, prefix):
    # The undecodable bytes are replaced; the rest of the text stays.
    with pytest.raises(util.KaldiFatalError) as info:
        make()
    assert len(info.value.args) == 1
    message = info.value.args[0]
    assert message.startswith(prefix)
    assert "\ufffd" in message
