import pytest

from _zemba import fstext, lat

LEVELS = [(fstext.VectorFstBase, "Fst<A>"),
          (fstext.VectorFstExpandedBase, "ExpandedFst<A>"),
          (fstext.VectorMutableFstBase, "MutableFst<A>"),
          (lat.LatticeBase, "Fst<A>"),
          (lat.LatticeExpandedBase, "ExpandedFst<A>"),
          (lat.CompactLatticeMutableBase, "MutableFst<A>")]

CONCRETE = {fstext.VectorFstBase: fstext.VectorFst,
            fstext.VectorFstExpandedBase: fstext.VectorFst,
            fstext.VectorMutableFstBase: fstext.VectorFst,
            lat.LatticeBase: lat.Lattice,
            lat.LatticeExpandedBase: lat.Lattice,
            lat.CompactLatticeMutableBase: lat.CompactLattice}

PURE = 'Tried to call pure virtual function "%s::%s"'


@pytest.mark.parametrize("base,level", LEVELS)
def test_base_object_raises_pure_virtual_error(base, level):
    obj = base()
    with pytest.raises(RuntimeError) as e:
        CONCRETE[base](obj)
    assert str(e.value) == PURE % (level, "InputSymbols")


def make_fst(base, **methods):
    return type("PyFst", (base,), methods)()


def minimal(**extra):
    methods = dict(InputSymbols=lambda self: None,
                   OutputSymbols=lambda self: None,
                   Start=lambda self: 0,
                   Properties=lambda self, mask, test: 0,
                   NumStates=lambda self: 1)
    methods.update(extra)
    return methods


@pytest.mark.parametrize("base,level", LEVELS)
def test_operations_are_called_in_order_until_a_missing_one(base, level):
    with pytest.raises(RuntimeError) as e:
        CONCRETE[base](make_fst(base, **minimal()))
    assert str(e.value) == PURE % (level, "InitStateIterator")


def test_iterator_data_cannot_reach_python():
    obj = make_fst(fstext.VectorFstBase,
                   **minimal(InitStateIterator=lambda self, data: None))
    with pytest.raises(RuntimeError, match="Unable to convert call argument '0'"):
        fstext.VectorFst(obj)


def test_symbol_tables_from_python_are_accepted():
    seen = []
    table = fstext.SymbolTable()

    def isyms(self):
        seen.append("in")
        return table
    obj = make_fst(fstext.VectorFstBase, **minimal(InputSymbols=isyms))
    with pytest.raises(RuntimeError, match="InitStateIterator"):
        fstext.ConstFst(obj)
    assert seen == ["in"]


@pytest.mark.parametrize("value,needle", [
    (2.0, "Unable to cast Python instance of type <class 'float'> to C++ type 'int'"),
    ("2", "Unable to cast Python instance of type <class 'str'>"),
    (None, 'The Python method "Fst<A>::Start" returned None'),
    (2 ** 40, "Unable to cast Python instance of type <class 'int'>"),
])
def test_bad_results_raise_clear_errors(value, needle):
    obj = make_fst(fstext.VectorFstBase, **minimal(Start=lambda self: value))
    with pytest.raises(RuntimeError) as e:
        fstext.VectorFst(obj)
    assert needle in str(e.value)


def test_wrong_symbol_table_type_and_negative_properties():
    obj = make_fst(fstext.VectorFstBase, **minimal(InputSymbols=lambda self: 3))
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        fstext.VectorFst(obj)
    obj = make_fst(fstext.VectorFstBase,
                   **minimal(Properties=lambda self, mask, test: -1))
    with pytest.raises(RuntimeError, match="Unable to cast Python instance"):
        fstext.VectorFst(obj)


def test_python_exception_propagates_unchanged():
    def start(self):
        raise ValueError("no start here")
    obj = make_fst(lat.LatticeBase, **minimal(Start=start))
    with pytest.raises(ValueError, match="no start here"):
        lat.Lattice(obj)


def test_non_callable_attribute_is_a_type_error():
    obj = make_fst(fstext.VectorFstBase, InputSymbols=3)
    with pytest.raises(TypeError,
                       match="Object of type 'int' is not an instance of 'function'"):
        fstext.VectorFst(obj)


def test_claimed_expanded_or_mutable_bits_are_ignored():
    # A plain Fst that says it is expanded and mutable must not be treated
    # as one (OpenFst would cast it to an interface it does not have).
    obj = make_fst(fstext.VectorFstBase,
                   **minimal(Properties=lambda self, mask, test: mask))
    with pytest.raises(RuntimeError, match="InitStateIterator"):
        fstext.VectorFst(obj)


def test_subclass_must_call_base_init():
    class Bad(fstext.VectorFstBase):
        def __init__(self):
            pass
    with pytest.raises(TypeError, match="__init__\\(\\) must be called"):
        Bad()


def test_no_base_implementation_to_fall_back_to():
    class Sub(fstext.VectorMutableFstBase):
        def Start(self):
            return super().Start()
    with pytest.raises(AttributeError):
        Sub().Start()


def test_base_init_signature():
    assert "__init__(self: _zemba.fstext.VectorFstBase) -> None" in \
        fstext.VectorFstBase.__init__.__doc__
