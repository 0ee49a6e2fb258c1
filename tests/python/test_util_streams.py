import gc
import os

import pytest

from _zemba import util


@pytest.fixture
def binary_file(tmp_path):
    path = str(tmp_path / "binary")
    out = util.Output(path, True)
    assert out.IsOpen()
    assert out.Close() is True
    assert not out.IsOpen()
    return path


@pytest.fixture
def text_file(tmp_path):
    path = str(tmp_path / "text")
    out = util.Output(path, False)
    assert out.Close()
    return path


def test_binary_output_starts_with_header(binary_file):
    with open(binary_file, "rb") as f:
        assert f.read() == b"\0B"


@pytest.mark.parametrize("binary, write_header, content", [
    (True, True, b"\0B"),
    (True, False, b""),
    (False, True, b""),
])
def test_header_written_only_in_binary_mode(tmp_path, binary, write_header, content):
    path = str(tmp_path / "f")
    out = util.Output()
    assert out.Open(path, binary, write_header) is True
    assert out.Close()
    with open(path, "rb") as f:
        assert f.read() == content


def test_input_detects_mode(binary_file, text_file):
    inp = util.Input()
    assert not inp.IsOpen()
    assert inp.Open(binary_file, True) == [True, True]
    assert inp.Open(text_file, read_header=True) == [True, False]
    assert inp.Open(binary_file) == [True]
    assert inp.Open(text_file) == [True]
    assert inp.IsOpen()
    assert inp.Close() == 0
    assert inp.Close() == 0


def test_open_failures_are_reported_in_results(tmp_path):
    missing = str(tmp_path / "missing")
    inp = util.Input()
    assert inp.Open(missing) == [False]
    assert inp.Open(missing, True) == [False, False]
    assert not inp.IsOpen()
    assert util.Output().Open(str(tmp_path / "no" / "dir"), True, True) is False


def test_opening_constructor_reads_header(binary_file):
    inp = util.Input(binary_file, False)  # the flag selects the overload
    assert inp.IsOpen()
    assert isinstance(inp.Stream(), util.istream)


def test_stream_keeps_its_owner_alive(binary_file, tmp_path):
    out = util.Output(str(tmp_path / "kept"), True)
    os_ = out.Stream()
    del out
    gc.collect()
    assert isinstance(os_, util.ostream)
    inp = util.Input()
    inp.Open(binary_file)
    is_ = inp.Stream()
    del inp
    gc.collect()
    assert isinstance(is_, util.istream)


def test_stream_classes_have_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined"):
        util.istream()
    with pytest.raises(TypeError, match="No constructor defined"):
        util.ostream()


def test_pipes(tmp_path):
    path = str(tmp_path / "piped")
    out = util.Output("| cat > " + path, True)
    assert out.Close()
    with open(path, "rb") as f:
        assert f.read() == b"\0B"
    inp = util.Input()
    assert inp.Open("cat " + path + " |", True) == [True, True]
    assert inp.Close() == 0
    assert inp.Open("exit 3 |") == [True]
    assert inp.Close() != 0  # the command's exit status


def test_offset_names(tmp_path):
    path = str(tmp_path / "offsets")
    with open(path, "wb") as f:
        f.write(b"xyz\0B")
    inp = util.Input()
    assert inp.Open(path + ":3", True) == [True, True]
    assert inp.Open(path + ":0", True) == [True, False]


def test_docstrings():
    assert util.Input.IsOpen.__doc__.endswith(
        "Return true if currently open for reading and Stream() will succeed.  "
        "Does not guarantee that the stream is good.\n")
    assert util.Input.Open.__doc__.split("\n\n", 1)[1].startswith(
        "(1) If `read_header` is true, it returns [opened, binary]")
    assert "kaldi-table, so you don't have to worry about it." in util.Output.Close.__doc__
    for cls in (util.Input, util.Output, util.istream, util.ostream):
        assert cls.__doc__ is None
