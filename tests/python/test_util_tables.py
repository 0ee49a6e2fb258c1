"""Table classes of util over the integer shapes; the behaviour shared by
every table class (opening, closing, errors, background reading)."""
import gc
import os
import threading
import time

import pytest

from _zemba import util

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data")

EMPTY_READER = ("Trying to use empty SequentialTableReader (perhaps you "
                "passed the empty string as an argument to a program?)")
EMPTY_RANDOM = ("Trying to use empty RandomAccessTableReader (perhaps you "
                "passed the empty string as an argument to a program?)")
EMPTY_WRITER = ("Trying to use empty TableWriter (perhaps you "
                "passed the empty string as an argument to a program?)")

# (writer, sequential reader, random-access reader, sample values)
SHAPES = {
    "int": (util.Int32Writer, util.SequentialInt32Reader,
            util.RandomAccessInt32Reader, [5, -1, 0, 2**31 - 1]),
    "vector": (util.Int32VectorWriter, util.SequentialInt32VectorReader,
               util.RandomAccessInt32VectorReader,
               [[1, 2, 3], [], [-7], [2**31 - 1, -2**31]]),
    "vectorvector": (util.Int32VectorVectorWriter,
                     util.SequentialInt32VectorVectorReader,
                     util.RandomAccessInt32VectorVectorReader,
                     [[[1, 2], [], [3]], [], [[]], [[4]]]),
}
KEYS = ["a", "b", "c", "d"]


def write_table(writer_class, wspecifier, values):
    writer = writer_class(wspecifier)
    assert writer.IsOpen()
    for key, value in zip(KEYS, values):
        assert writer.Write(key, value) is None
    assert writer.Close() is True
    assert not writer.IsOpen()


def walk(reader):
    entries = []
    while not reader.Done():
        entries.append((reader.Key(), reader.Value()))
        reader.Next()
    return entries


@pytest.fixture(params=sorted(SHAPES))
def shape(request):
    return SHAPES[request.param]


@pytest.mark.parametrize("options", ["ark", "ark,t", "ark,b,f"])
@pytest.mark.parametrize("read_options", ["ark", "ark,bg", "ark,s", "ark,p"])
def test_archive_round_trip(tmp_path, shape, options, read_options):
    writer, sequential, random_access, values = shape
    path = str(tmp_path / "t.ark")
    write_table(writer, options + ":" + path, values)
    reader = sequential(read_options + ":" + path)
    assert walk(reader) == list(zip(KEYS, values))
    assert reader.Close() is True
    assert not reader.IsOpen()
    lookup = random_access(read_options + ":" + path)
    for key, value in reversed(list(zip(KEYS, values))):
        if read_options == "ark,s" and key != "d":
            continue  # sorted readers need no read-back of earlier keys
        assert lookup.HasKey(key)
        assert lookup.Value(key) == value
    assert not lookup.HasKey("zz")
    assert lookup.Close() is True


def test_script_round_trip_and_bytes(tmp_path, shape):
    writer, sequential, random_access, values = shape
    ark, scp = str(tmp_path / "t.ark"), str(tmp_path / "t.scp")
    write_table(writer, "ark,scp:%s,%s" % (ark, scp), values)
    with open(scp) as f:
        lines = f.read().splitlines()
    assert [line.split()[0] for line in lines] == KEYS
    assert lines[0] == "a %s:2" % ark
    for rspecifier in ["scp:" + scp, "scp,bg:" + scp, "scp,p:" + scp]:
        assert walk(sequential(rspecifier)) == list(zip(KEYS, values))
    lookup = random_access("scp:" + scp)
    assert lookup.Value("c") == values[2]
    assert lookup.Value("a") == values[0]
    # The archive written alongside equals one written alone.
    write_table(writer, "ark:" + str(tmp_path / "alone.ark"), values)
    with open(ark, "rb") as a, open(str(tmp_path / "alone.ark"), "rb") as b:
        assert a.read() == b.read()


def test_text_archive_bytes(tmp_path):
    path = str(tmp_path / "t.ark")
    write_table(util.Int32Writer, "ark,t:" + path, [5, -1])
    write_table(util.Int32VectorWriter, "ark,t:" + path + "v", [[1, 2, 3], []])
    write_table(util.Int32VectorVectorWriter, "ark,t:" + path + "vv", [[[1, 2], [], [3]]])
    write_table(util.Int32VectorWriter, "ark:" + path + "b", [[1, -2]])
    assert open(path, "rb").read() == b"a 5 \nb -1 \n"
    assert open(path + "v", "rb").read() == b"a 1 2 3 \nb \n"
    assert open(path + "vv", "rb").read() == b"a 1 2 ; ; 3 ; \n"
    assert open(path + "b", "rb").read() == (
        b"a \0B\x04\x02\0\0\0\x04\x01\0\0\0\x04\xfe\xff\xff\xff")


def test_golden_alignments(tmp_path):
    golden = os.path.join(DATA, "tables", "mono_ali.txt")
    with open(golden) as f:
        expected = [(line.split()[0], [int(x) for x in line.split()[1:]])
                    for line in f]
    assert len(expected) == 6
    for rspecifier in ["ark:" + golden, "ark,bg:" + golden]:
        assert walk(util.SequentialInt32VectorReader(rspecifier)) == expected
    lookup = util.RandomAccessInt32VectorReader("ark:" + golden)
    assert lookup.Value(expected[3][0]) == expected[3][1]
    out = str(tmp_path / "ali.txt")
    writer = util.Int32VectorWriter("ark,t:" + out)
    for key, value in expected:
        writer.Write(key, value)
    assert writer.Close()
    assert open(out, "rb").read() == open(golden, "rb").read()
    # Through a gzip pipe both ways, then binary and back to text.
    gz = str(tmp_path / "ali.gz")
    writer = util.Int32VectorWriter("ark:| gzip -c > " + gz)
    for key, value in expected:
        writer.Write(key, value)
    assert writer.Close()
    assert walk(util.SequentialInt32VectorReader("ark:gunzip -c %s |" % gz)) == expected


def test_not_open_objects():
    for cls in (util.SequentialInt32Reader, util.SequentialInt32VectorReader):
        for reader in (cls(), cls("")):
            assert not reader.IsOpen()
            for call in (reader.Done, reader.Key, reader.Value, reader.Next,
                         reader.FreeCurrent, reader.Close):
                with pytest.raises(util.KaldiFatalError) as e:
                    call()
                assert str(e.value) == EMPTY_READER
    lookup = util.RandomAccessInt32Reader("")
    assert not lookup.IsOpen()
    for call in (lambda: lookup.HasKey("a"), lambda: lookup.Value("a"), lookup.Close):
        with pytest.raises(util.KaldiFatalError) as e:
            call()
        assert str(e.value) == EMPTY_RANDOM
    writer = util.Int32Writer()
    assert not writer.IsOpen()
    for call in (lambda: writer.Write("a", 1), writer.Flush, writer.Close):
        with pytest.raises(util.KaldiFatalError) as e:
            call()
        assert str(e.value) == EMPTY_WRITER
    assert util.Int32Writer("").IsOpen() is False


def test_open_failures(tmp_path):
    missing = str(tmp_path / "missing.ark")
    for cls in (util.SequentialInt32Reader, util.RandomAccessInt32Reader):
        assert cls().Open("ark:" + missing) is False
        assert cls().Open("nonsense") is False
        with pytest.raises(util.KaldiFatalError) as e:
            cls("ark:" + missing)
        assert missing in str(e.value)
    with pytest.raises(util.KaldiFatalError) as e:
        util.SequentialInt32Reader("ark:" + missing)
    assert str(e.value) == "Error constructing TableReader: rspecifier is ark:" + missing
    assert util.Int32Writer().Open("") is False
    assert util.Int32Writer().Open("ark:/nonexistent/dir/x") is False
    with pytest.raises(util.KaldiFatalError) as e:
        util.Int32Writer("ark:/nonexistent/dir/x")
    assert str(e.value).startswith(
        "Failed to open table for writing with wspecifier: ark:/nonexistent/dir/x"
        ": errno (in case it's relevant) is: ")


def test_reopen_and_close_twice(tmp_path):
    first, second = str(tmp_path / "1.ark"), str(tmp_path / "2.ark")
    writer = util.Int32Writer("ark,t:" + first)
    writer.Write("a", 1)
    assert writer.Open("ark,t:" + second)  # closes the first table
    writer.Write("b", 2)
    assert writer.Close()
    with pytest.raises(util.KaldiFatalError):
        writer.Close()
    assert open(first).read() == "a 1 \n"
    assert open(second).read() == "b 2 \n"
    reader = util.SequentialInt32Reader("ark:" + first)
    assert reader.Open("ark:" + second)
    assert reader.Key() == "b"
    assert reader.Close()
    with pytest.raises(util.KaldiFatalError) as e:
        reader.Close()
    assert str(e.value) == EMPTY_READER
    lookup = util.RandomAccessInt32Reader("ark:" + first)
    with pytest.raises(util.KaldiFatalError):
        lookup.Open("ark:" + second)
    assert lookup.IsOpen()
    assert lookup.Close()
    assert lookup.Open("ark:" + second)
    assert lookup.Value("b") == 2


def test_write_conversions(tmp_path):
    path = str(tmp_path / "c.ark")
    ints = util.Int32Writer("ark,t:" + path)
    for bad in (1.5, 2**31, "3", None):
        with pytest.raises(TypeError):
            ints.Write("a", bad)
    ints.Write(key="k", value=True)
    ints.Write(b"bytes", 2)
    ints.Write(bytearray(b"ba"), 3)
    with pytest.raises(util.KaldiFatalError) as e:
        ints.Write("has blank", 1)
    assert str(e.value) == "Using invalid key has blank"
    assert ints.Close()
    assert open(path).read() == "k 1 \nbytes 2 \nba 3 \n"
    vectors = util.Int32VectorWriter("ark,t:" + path)
    vectors.Write("t", (1, 2, 3))
    for bad in ("123", b"12", [1.5], None, [[1]]):
        with pytest.raises(TypeError):
            vectors.Write("a", bad)
    assert vectors.Close()
    assert open(path).read() == "t 1 2 3 \n"


def test_random_access_value_is_positional(tmp_path):
    path = str(tmp_path / "p.ark")
    write_table(util.Int32Writer, "ark:" + path, [1, 2])
    lookup = util.RandomAccessInt32Reader("ark:" + path)
    assert lookup.HasKey(key="b")
    with pytest.raises(TypeError):
        lookup.Value(key="b")
    with pytest.raises(util.KaldiFatalError) as e:
        lookup.Value("zz")
    assert "zz" in str(e.value) and path in str(e.value)
    with pytest.raises(util.KaldiFatalError):
        lookup.HasKey("bad key")


def test_values_are_independent_copies(tmp_path):
    path = str(tmp_path / "v.ark")
    write_table(util.Int32VectorWriter, "ark:" + path, [[1, 2], [3]])
    reader = util.SequentialInt32VectorReader("ark:" + path)
    first = reader.Value()
    first.append(99)
    assert reader.Value() == [1, 2]
    reader.FreeCurrent()
    reader.Next()
    assert reader.Value() == [3]
    reader.Close()
    assert first == [1, 2, 99]


@pytest.mark.parametrize("options", ["ark", "ark,bg"])
def test_truncated_archive(tmp_path, options):
    path = str(tmp_path / "t.ark")
    write_table(util.Int32VectorWriter, "ark:" + path, [[1, 2], [3], [4, 5, 6]])
    data = open(path, "rb").read()
    open(path, "wb").write(data[:-3])
    reader = util.SequentialInt32VectorReader(options + ":" + path)
    assert [k for k, _ in walk(reader)] == ["a", "b"]
    assert reader.Done()
    assert reader.Close() is False
    assert not reader.IsOpen()
    reader = util.SequentialInt32VectorReader(options + ",p:" + path)
    walk(reader)
    assert reader.Close() is True
    # Left open in its error state and dropped: nothing is raised.
    reader = util.SequentialInt32VectorReader(options + ":" + path)
    walk(reader)
    del reader
    gc.collect()
    # Open without Close on a table that ended in an error.
    reader = util.SequentialInt32VectorReader(options + ":" + path)
    walk(reader)
    with pytest.raises(util.KaldiFatalError) as e:
        reader.Open(options + ":" + path)
    assert str(e.value) == "Could not close previously open object."
    assert not reader.IsOpen()
    assert reader.Open(options + ",p:" + path)
    # Random access finds the keys before the cut; Close reports the error.
    lookup = util.RandomAccessInt32VectorReader("ark:" + path)
    assert lookup.Value("b") == [3]
    assert not lookup.HasKey("c")
    assert lookup.Close() is False


def test_unsorted_archive_read_as_sorted(tmp_path):
    path = str(tmp_path / "u.ark")
    writer = util.Int32Writer("ark:" + path)
    for key in ["b", "a", "c"]:
        writer.Write(key, 1)
    writer.Close()
    lookup = util.RandomAccessInt32Reader("ark,s:" + path)
    with pytest.raises(util.KaldiFatalError) as e:
        lookup.HasKey("c")
    assert "not in sorted order: b is followed by a" in str(e.value)
    assert lookup.IsOpen()


def test_garbled_key_and_wrong_type(tmp_path):
    path = str(tmp_path / "g.ark")
    open(path, "wb").write(b"a\x01\x02junk\n")
    assert util.SequentialInt32Reader().Open("ark:" + path) is False
    open(path, "wb").write(b"x 1 \ny 1 2 \n")  # the second is no integer
    reader = util.SequentialInt32Reader("ark:" + path)
    assert walk(reader) == [("x", 1)]
    assert reader.Close() is False
    open(path, "wb").write(b"\xff\xfe 1 \n")
    reader = util.SequentialInt32Reader("ark:" + path)
    with pytest.raises(UnicodeDecodeError):
        reader.Key()
    assert reader.Value() == 1


def test_script_pointing_at_missing_file(tmp_path):
    ark, scp = str(tmp_path / "x.ark"), str(tmp_path / "x.scp")
    write_table(util.Int32Writer, "ark,scp:%s,%s" % (ark, scp), [1, 2, 3])
    lines = open(scp).read().splitlines()
    lines.insert(1, "missing " + str(tmp_path / "nothing.ark"))
    open(scp, "w").write("\n".join(lines) + "\n")
    for options in ["scp", "scp,bg"]:
        reader = util.SequentialInt32Reader(options + ":" + scp)
        keys, values = [], []
        while not reader.Done():
            keys.append(reader.Key())
            try:
                values.append(reader.Value())
            except util.KaldiFatalError as e:
                assert "missing" in str(e)
            reader.Next()
        assert keys == ["a", "missing", "b", "c"]
        assert values == [1, 2, 3]
        assert reader.Close()
    assert walk(util.SequentialInt32Reader("scp,p:" + scp)) == [("a", 1), ("b", 2), ("c", 3)]
    lookup = util.RandomAccessInt32Reader("scp:" + scp)
    assert lookup.HasKey("missing")
    with pytest.raises(util.KaldiFatalError) as e:
        lookup.Value("missing")
    assert "missing" in str(e.value)
    assert lookup.Value("b") == 2
    assert not util.RandomAccessInt32Reader("scp,p:" + scp).HasKey("missing")


def test_failing_pipes(tmp_path):
    reader = util.SequentialInt32Reader("ark:gunzip -c %s |" % (tmp_path / "no.gz"))
    assert reader.Done()
    assert reader.Close() is False
    writer = util.Int32Writer("ark:| exit 3")
    try:
        writer.Write("a", 1)
    except util.KaldiFatalError as e:
        assert str(e) == "Error in TableWriter::Write"
    assert writer.Close() is False
    writer = util.Int32VectorWriter("ark:| exit 3")
    with pytest.raises(util.KaldiFatalError) as e:
        for i in range(50):
            writer.Write("k%d" % i, list(range(100000)))
    assert str(e.value) == "Error in TableWriter::Write"
    assert writer.IsOpen()
    del writer  # dropped in its error state: nothing is raised
    gc.collect()


def test_reopen_after_failed_table(tmp_path):
    writer = util.Int32Writer("ark:| exit 3")
    try:
        writer.Write("a", 1)
    except util.KaldiFatalError:
        pass
    with pytest.raises(util.KaldiFatalError) as e:
        writer.Open("ark:" + str(tmp_path / "next.ark"))
    assert str(e.value) == "Failed to close previously open writer."
    assert not writer.IsOpen()
    assert writer.Open("ark:" + str(tmp_path / "next.ark"))
    writer.Write("b", 2)
    assert writer.Close()


def test_empty_archive(tmp_path):
    path = str(tmp_path / "e.ark")
    open(path, "wb").close()
    reader = util.SequentialInt32Reader("ark:" + path)
    assert reader.Done()
    assert reader.Close()


@pytest.mark.parametrize("options", ["scp", "scp,bg"])
def test_reading_releases_the_lock(tmp_path, options):
    # The second entry comes from a command that takes half a second; other
    # threads run while Next (background) or Value (plain) waits for it.
    first = str(tmp_path / "first")
    open(first, "w").write("1 \n")
    script = str(tmp_path / "slow.scp")
    open(script, "w").write("a %s\nb sleep 0.5; echo '2 ' |\n" % first)
    reader = util.SequentialInt32Reader(options + ":" + script)
    assert reader.Value() == 1
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    time.sleep(0.01)
    before = len(ticks)
    reader.Next()
    value = reader.Value()
    during = len(ticks) - before
    stop.set()
    thread.join()
    assert reader.Key() == "b" and value == 2
    assert reader.Close()
    assert during > 50


def test_background_reader(tmp_path):
    path = str(tmp_path / "bg.ark")
    values = [list(range(i)) for i in range(300)]
    writer = util.Int32VectorWriter("ark:" + path)
    for i, value in enumerate(values):
        writer.Write("k%04d" % i, value)
    writer.Close()
    reader = util.SequentialInt32VectorReader("ark,bg:" + path)
    assert [v for _, v in walk(reader)] == values
    assert reader.Close()
    # Stopping early and dropping a background reader never hangs.
    for stop_at in (0, 1, 10):
        reader = util.SequentialInt32VectorReader("ark,bg:" + path)
        for _ in range(stop_at):
            reader.Next()
        if stop_at % 2:
            assert reader.Close()
        del reader
        gc.collect()


def test_read_ahead_shows_the_caller_what_reading_entry_by_entry_shows(tmp_path):
    """An archive in a file is read ahead (several entries per release of
    the interpreter lock); the same archive through a pipe is read entry by
    entry. Both show the same entries, values, freed values, errors and
    Close() results, wherever the caller stops."""
    path = str(tmp_path / "ahead.ark")
    values = [list(range(i % 7)) for i in range(40)]
    writer = util.Int32VectorWriter("ark:" + path)
    for i, value in enumerate(values):
        writer.Write("k%02d" % i, value)
    writer.Close()
    data = open(path, "rb").read()
    open(path, "wb").write(data[:-3])  # The last entry is cut.
    specifiers = ["ark:" + path, "ark:cat %s |" % path]

    def scenario(rspecifier, stop):
        r = util.SequentialInt32VectorReader(rspecifier)
        seen = []
        for i in range(stop):
            if r.Done():
                break
            key = r.Key()
            if i % 5 == 3:  # Two values of one entry: equal, independent.
                first = r.Value()
                first.append(-1)
                seen.append((key, r.Value(), first))
            elif i % 5 == 4:  # A freed value.
                r.FreeCurrent()
                with pytest.raises(util.KaldiFatalError) as e:
                    r.Value()
                seen.append((key, str(e.value)))
            elif i >= 30:  # Keys only.
                seen.append(key)
            else:
                seen.append((key, r.Value()))
            r.Next()
        return seen, r.Done(), r.Close()

    for stop in (0, 1, 2, 7, 20, 38, 39, 40, 50):
        ahead, plain = (scenario(s, stop) for s in specifiers)
        assert ahead == plain, stop
    seen, done, closed = scenario(specifiers[0], 50)
    assert len(seen) == 39 and done and closed is False
    assert seen[3] == ("k03", [0, 1, 2], [0, 1, 2, -1])
    assert seen[4] == ("k04", "Value() called on TableReader object at the "
                              "wrong time.")
    # Opening again while the reader is ahead of the caller (the error read,
    # not reached): no error, as entry by entry.
    for rspecifier in specifiers:
        r = util.SequentialInt32VectorReader(rspecifier)
        r.Value()
        r.Next()
        assert r.Open(rspecifier) is True
        assert r.Key() == "k00"
        walk(r)
        assert r.Close() is False


def test_docstrings():
    assert util.Int32Writer.__doc__ == ""
    assert util.SequentialInt32Reader.Next.__doc__.endswith(
        "Next goes to the next key.  It will not throw; any error will result "
        "in Done() returning true, and then the destructor will throw unless "
        "you call Close().\n")
    assert "Opens the table.  See docs for wspecifier above." in util.Int32Writer.Open.__doc__
    names = ["SequentialBaseFloatMatrixReader", "SequentialBaseDoubleMatrixReader",
             "RandomAccessBaseFloatMatrixReader", "RandomAccessBaseDoubleMatrixReader",
             "BaseFloatMatrixWriter", "BaseDoubleMatrixWriter",
             "SequentialBaseFloatVectorReader", "SequentialBaseDoubleVectorReader",
             "RandomAccessBaseFloatVectorReader", "RandomAccessBaseDoubleVectorReader",
             "BaseFloatVectorWriter", "BaseDoubleVectorWriter", "CompressedMatrixWriter",
             "SequentialInt32VectorReader", "RandomAccessInt32VectorReader",
             "Int32VectorWriter", "SequentialInt32VectorVectorReader",
             "RandomAccessInt32VectorVectorReader", "Int32VectorVectorWriter",
             "SequentialInt32Reader", "RandomAccessInt32Reader", "Int32Writer"]
    for name in names:
        assert getattr(util, name).__doc__ == "", name


def test_int_vector_holder(tmp_path):
    assert util.IntVectorHolder.IsReadInBinary() is True
    holder = util.IntVectorHolder()
    assert holder.IsReadInBinary() is True
    assert holder.Value() == []
    path = str(tmp_path / "v")
    for binary in (True, False):
        writer = util.Int32VectorWriter(("ark" if binary else "ark,t") + ":" + path)
        writer.Write("k", [4, 5, 6])
        writer.Close()
        # Skip the key and its blank, then read the value.
        data = open(path, "rb").read()
        raw = str(tmp_path / "raw")
        open(raw, "wb").write(data[2:])
        inp = util.Input()
        inp.Open(raw)
        holder = util.IntVectorHolder()
        assert holder.Read(inp.Stream()) is True
        assert holder.Value() == [4, 5, 6]
        assert holder.Read(inp.Stream()) is False  # at its end
        holder.Clear()
        assert holder.Value() == []
        with pytest.raises(TypeError):
            holder.Read(None)


def test_const_integer_set(tmp_path):
    s = util.ConstIntegerSet([3, 1, 3])
    assert s.size() == 2 and not s.empty()
    assert (s.count(1), s.count(2), s.count(3)) == (1, 0, 1)
    assert util.ConstIntegerSet().empty() and util.ConstIntegerSet(set()).size() == 0
    a, b = util.ConstIntegerSet({7, 5}), util.ConstIntegerSet([5, 7])
    assert a.size() == b.size() and [a.count(i) for i in range(9)] == [b.count(i) for i in range(9)]
    assert (s.begin(), s.end()) == (0, 2)
    with pytest.raises(TypeError):
        util.ConstIntegerSet([1.5])
    with pytest.raises(TypeError):
        util.ConstIntegerSet([2**40])
    with pytest.raises(TypeError):
        util.ConstIntegerSet(None)
    for binary in (True, False):
        path = str(tmp_path / ("s%d" % binary))
        out = util.Output(path, binary)
        util.ConstIntegerSet([3, 1, 2]).Write(out.Stream(), binary)
        assert out.Close()
        copy = util.ConstIntegerSet(a)
        inp = util.Input()
        assert inp.Open(path, True) == [True, binary]
        a.Read(inp.Stream(), binary)
        assert a.size() == 3 and a.count(2) == 1
        assert copy.size() == 2 and copy.count(7) == 1
        a = util.ConstIntegerSet({7, 5})
    with pytest.raises(TypeError):
        s.Write(None, True)


def _table_classes():
    from _zemba import feat, fstext, lat
    for module in (util, fstext, lat, feat):
        for name, cls in sorted(vars(module).items()):
            if isinstance(cls, type) and (name.endswith("Writer") or
                                          name.endswith("Reader")):
                yield cls


@pytest.mark.parametrize("cls", list(_table_classes()),
                         ids=lambda c: c.__name__)
def test_unconstructed_table_is_refused(cls):
    obj = cls.__new__(cls)
    with pytest.raises(TypeError, match="the object holds no value"):
        obj.IsOpen()
