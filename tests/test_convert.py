"""Conversions between Python objects and engine values, through the test-only module
_tavorine_convert_hooks. Engine values are written as tuples: ("Int", 5), ("Complex", (1, 2)),
("Array", "Double", [2, 3], [elements]), ("Record", [(name, data type, value), ...])."""

import decimal
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import buildtree
h = buildtree.hooks("_tavorine_convert_hooks")


def arr(kind, shape, elements):
    return ("Array", kind, list(shape), list(elements))


def rec(*fields):
    return ("Record", list(fields))


# ---------------------------------------------------------------------------------------
# Python values to engine values


class Unprintable:
    def __str__(self):
        raise ValueError("no text")


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, ("String", "")),
        (True, ("Bool", True)),
        (1, ("Int", 1)),
        ("héllo", ("String", "héllo")),
        (2147483647, ("Int", 2147483647)),
        (-2147483648, ("Int", -2147483648)),
        (2147483648, ("Int64", 2147483648)),
        (-2147483649, ("Int64", -2147483649)),
        (2**63 - 1, ("Int64", 2**63 - 1)),
        (-(2**63), ("Int64", -(2**63))),
        (1.5, ("Double", 1.5)),
        (1 + 2j, ("DComplex", (1.0, 2.0))),
        (decimal.Decimal("2.5"), ("Double", 2.5)),
        (b"ab", ("String", "ab")),  # bytes are taken as their UTF-8 text
        # NumPy scalars: fixed readings, no deprecated protocols.
        (np.float32(1.5), ("Double", 1.5)),
        (np.float64(2.5), ("Double", 2.5)),
        (np.int64(7), ("Int", 7)),
        (np.uint64(2**63 - 1), ("Int64", 2**63 - 1)),
        (np.True_, ("Bool", True)),
        (np.bool_(False), ("Bool", False)),
        (np.array(True), ("Bool", True)),
        (np.complex64(1 + 2j), ("DComplex", (1.0, 2.0))),
        (np.complex128(3 - 4j), ("DComplex", (3.0, -4.0))),
        (np.array(1 + 2j), ("DComplex", (1.0, 2.0))),
        (np.array(5), ("Int", 5)),
        (np.str_("s"), ("String", "s")),
        # Containers.
        ({}, ("Record", [])),
        ({"a": {"b": 1}}, ("Record", [("a", "Record", ("Record", [("b", "Int", ("Int", 1))]))])),
        ({"x": 1.5, "y": "t", "z": None},
         ("Record", [("x", "Double", ("Double", 1.5)), ("y", "String", ("String", "t")),
                     ("z", "String", ("String", ""))])),
        ({"c": [1, 2]}, ("Record", [("c", "ArrayInt", arr("Int", [2], [1, 2]))])),
        ([], arr("Int", [0], [])),
        ([1, 2**40], arr("Int64", [2], [1, 2**40])),  # no integer is cut to its low bits
        ([-1, 2**31], arr("Int64", [2], [-1, 2**31])),
        ((1, 2), arr("Int", [2], [1, 2])),
        ([1.5, 2.5], arr("Double", [2], [1.5, 2.5])),
        (["a", None], arr("String", [2], ["a", ""])),
        ([True, False], arr("Bool", [2], [True, False])),
        # String-array dicts.
        ({"shape": [2], "array": ["x", "y"]}, arr("String", [2], ["x", "y"])),
        ({"shape": [3], "array": ["x"]}, arr("String", [3], ["x"])),
        ({"shape": [2], "array": []}, arr("String", [2], [])),
        ({"shape": (2, 1), "array": ["x", "y"], "other": 1}, arr("String", [2, 1], ["x", "y"])),
        ({"shape": [2], "array": [1, 2]},
         ("Record", [("shape", "ArrayInt", arr("Int", [1], [2])),
                     ("array", "ArrayInt", arr("Int", [2], [1, 2]))])),
        ({"shape": "2", "array": ["x"]},
         ("Record", [("shape", "String", ("String", "2")),
                     ("array", "ArrayString", arr("String", [1], ["x"]))])),
        # NumPy arrays: shape in NumPy order, elements in logical row-major order.
        (np.arange(6, dtype=np.int64).reshape(2, 3), arr("Int", [2, 3], range(6))),
        (np.arange(6, dtype=np.int64).reshape(2, 3).T, arr("Int", [3, 2], [0, 3, 1, 4, 2, 5])),
        (np.arange(6, dtype=np.int32)[::-2], arr("Int", [3], [5, 3, 1])),
        (np.array([1, 2**40], dtype=np.int64), arr("Int64", [2], [1, 2**40])),
        (np.array([1.5, 2.0], dtype=np.float32), arr("Double", [2], [1.5, 2.0])),
        (np.array([[True], [False]]), arr("Bool", [2, 1], [True, False])),
        (np.array([1.5]), arr("Double", [1], [1.5])),
        (np.zeros((0, 4)), arr("Double", [0, 4], [])),
        # Arrays of the other dtypes keep their elements, never the text of their str():
        # object arrays by their elements' values (None an empty string, as alone).
        (np.array(["a", None], dtype=object), arr("String", [2], ["a", ""])),
        (np.array([[1, 2]], dtype=object), arr("Int", [1, 2], [1, 2])),
        (np.array([1, 2], dtype=np.uint8), arr("UChar", [2], [1, 2])),
        (np.array([1j, 2], dtype=np.complex128), arr("DComplex", [2], [(0.0, 1.0), (2.0, 0.0)])),
        (np.array([1.0, 2.0], dtype=">f8"), arr("Double", [2], [1.0, 2.0])),
    ],
)
def test_python_to_record(value, expected):
    assert h.to_record(value) == expected


@pytest.mark.parametrize(
    "value, error, text",
    [
        ({1: 2}, TypeError, "keyword names must be strings"),
        ({"a": {2: 3}}, TypeError, "keyword names must be strings"),
        ({"shape": [2], "array": ["x", 1]}, TypeError, "cannot convert mixed list to a keyword array"),
        ([1, 2.0], TypeError, "cannot convert mixed list to a keyword array"),
        ([True, 1], TypeError, "cannot convert mixed list to a keyword array"),
        ([[1, 2]], TypeError, "cannot convert mixed list to a keyword array"),
        ([1j], TypeError, "cannot convert mixed list to a keyword array"),
        ([{}], TypeError, "cannot convert mixed list to a keyword array"),
        (np.array(["a", 3], dtype=object), TypeError, "cannot convert mixed list to a keyword array"),
        (np.array([1, 2**70], dtype=object), OverflowError, f"{2**70} is outside the range of Int64"),
        (Unprintable(), ValueError, "no text"),
        # No integer wraps: beyond 64 bits none is stored.
        (2**63, OverflowError, "9223372036854775808 is outside the range of Int64"),
        (-(2**63) - 1, OverflowError, "-9223372036854775809 is outside the range of Int64"),
        (2**64 + 5, OverflowError, "18446744073709551621 is outside the range of Int64"),
        (2**200, OverflowError, f"{2**200} is outside the range of Int64"),
        (10**400, OverflowError, f"{10**400} is outside the range of Int64"),
        (np.uint64(2**64 - 1), OverflowError, "18446744073709551615 is outside the range of Int64"),
        ({"a": [1, 2**64]}, OverflowError, "18446744073709551616 is outside the range of Int64"),
        ("\udc80", UnicodeEncodeError, None),
    ],
)
def test_python_to_record_errors(value, error, text):
    with pytest.raises(error) as raised:
        h.to_record(value)
    if text is not None:
        assert str(raised.value) == text


def test_self_containing_values_raise_recursion_error():
    looped = []
    looped.append(looped)
    with pytest.raises(RecursionError):
        h.to_record(looped)
    nested = {}
    nested["self"] = nested
    with pytest.raises(RecursionError):
        h.to_record(nested)


def test_list_shrunk_by_a_conversion_ends_early():
    items = [1, None, 3, 4]

    class Shrinks:
        def __index__(self):
            del items[2:]
            return 2

    items[1] = Shrinks()
    assert h.to_record(items) == arr("Int", [2], [1, 2])


def test_dict_changed_by_a_conversion_fails():
    data = {"a": 0, "b": 0}

    class Grows:
        def __index__(self):
            data["c"] = 1
            return 1

    data["a"] = Grows()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        h.to_table_record(data)


def test_dict_to_table_record_keeps_order_and_types():
    assert h.to_table_record({"z": 1, "a": 2**40, "": True}) == (
        "Record",
        [("z", "Int", ("Int", 1)), ("a", "Int64", ("Int64", 2**40)), ("", "Bool", ("Bool", True))],
    )


@pytest.mark.parametrize(
    "value, error, text",
    [
        ({"array": ["x"]}, ValueError, "missing 'shape'"),
        ({"shape": [1]}, ValueError, "missing 'array'"),
        ({"shape": [-1], "array": []}, OverflowError, "number too small to fit in target type"),
        ({"shape": [2**32], "array": []}, OverflowError, "number too large to fit in target type"),
        ({"shape": [2**70], "array": []}, OverflowError, None),
        ({"shape": 2, "array": []}, TypeError, "'int' object cannot be cast as 'Sequence'"),
        ({"shape": "2", "array": []}, TypeError, None),
        ({"shape": [1.5], "array": []}, TypeError, None),
        ({"shape": [1], "array": "x"}, TypeError, None),
        ({"shape": [1], "array": [b"x"]}, TypeError, None),
        (["x"], ValueError, "expected a string {shape,array} dict"),
    ],
)
def test_string_array_errors(value, error, text):
    with pytest.raises(error) as raised:
        h.to_string_array(value)
    if text is not None:
        assert str(raised.value) == text


def test_string_array_accepts_sequences_and_object_arrays():
    assert h.to_string_array({"shape": np.array([2, 1]), "array": ("a", "b")}) == arr("String", [2, 1], ["a", "b"])
    assert h.to_string_array(np.array([["a", 1]], dtype=object)) == arr("String", [1, 2], ["a", ""])


@pytest.mark.parametrize(
    "target, value, expected",
    [
        ("UChar", ("Int", 300), ("UChar", 44)),
        ("Short", ("Int64", 2**16 + 7), ("Short", 7)),
        ("UShort", ("Int", -1), ("UShort", 65535)),
        ("UInt", ("Int", -1), ("UInt", 4294967295)),
        ("Int", ("Int64", 2**40 + 5), ("Int", 5)),
        ("Int64", ("Int", -3), ("Int64", -3)),
        ("Int", ("Double", 3.7), ("Double", 3.7)),
        ("Float", ("Int", 16777217), ("Float", 16777216.0)),
        ("Float", ("Double", 0.1), ("Float", float(np.float32(0.1)))),
        ("Double", ("Int64", 2**53 + 1), ("Double", float(2**53))),
        ("Complex", ("Int", 2), ("Complex", (2.0, 0.0))),
        ("Complex", ("DComplex", (0.1, 2.0)), ("Complex", (float(np.float32(0.1)), 2.0))),
        ("DComplex", ("Double", 1.5), ("DComplex", (1.5, 0.0))),
        ("Double", ("DComplex", (1.0, 2.0)), ("DComplex", (1.0, 2.0))),
        ("Int", ("Bool", True), ("Bool", True)),
        ("String", ("Int", 5), ("Int", 5)),
        ("ArrayInt", ("Int64", 2**40), ("Int64", 2**40)),
    ],
)
def test_cast_scalar_to(target, value, expected):
    assert h.cast(target, value) == expected


@pytest.mark.parametrize(
    "value, expected",
    [
        (np.arange(6, dtype=np.float32).reshape(2, 3).T,
         [("Float", v) for v in (0.0, 3.0, 1.0, 4.0, 2.0, 5.0)]),
        (np.array([2**40]), [("Int64", 2**40)]),
        (np.array([65535], dtype=np.uint16), [("UShort", 65535)]),
        (np.array([255], dtype=np.uint8), [("UChar", 255)]),
        (np.array([1 + 2j], dtype=np.complex64), [("Complex", (1.0, 2.0))]),
        (np.array([[1 - 2j]]), [("DComplex", (1.0, -2.0))]),
        (np.array([True, False]), [("Bool", True), ("Bool", False)]),
        (np.zeros((0, 4)), []),
        (np.array(3, dtype=np.int32), [("Int", 3)]),
        ([1.0, 2.0], None),
        (np.array([1], dtype=np.int16), None),
        (np.array([1], dtype=np.uint32), None),
        (np.array([1.0], dtype=">f8"), None),
        (np.array(["a"], dtype=object), None),
        (np.float64(1.0), None),
    ],
)
def test_numpy_to_record_flat(value, expected):
    assert h.numpy_flat(value) == expected


@pytest.mark.parametrize(
    "kind, value, expected",
    [
        ("Short", np.arange(6, dtype=np.int16).reshape(2, 3).T, [0, 3, 1, 4, 2, 5]),
        ("DComplex", np.array([1j, 2, 3 + 1j])[::-1], [(3.0, 1.0), (2.0, 0.0), (0.0, 1.0)]),
        ("Bool", np.array([0, 2, 1], dtype=np.uint8).view(np.bool_), [False, True, True]),
        ("Double", np.frombuffer(bytearray(17), dtype=np.float64, offset=1), [0.0, 0.0]),
        ("UInt", np.array(7, dtype=np.uint32), [7]),
        ("Int64", np.zeros((3, 0), dtype=np.int64), []),
    ],
)
def test_ndarray_elements_in_logical_order(kind, value, expected):
    assert h.elements(kind, value) == expected


def test_array_extents_beyond_32_bits_are_refused():
    huge = np.broadcast_to(np.array(1, dtype=np.int32), (2**32 + 1,))
    with pytest.raises(ValueError, match="does not fit in 32 bits"):
        h.to_record(huge)


def test_pure_python_conversions_do_not_import_numpy():
    code = (
        "import sys, _tavorine_convert_hooks as h\n"
        "h.to_record({'a': [1, 2], 'b': 1.5, 'c': {'shape': [1], 'array': ['x']}})\n"
        "h.to_py(('Record', [('x', ('Int', 1))]))\n"
        "assert 'numpy' not in sys.modules\n"
        "import tavorine\n"
        "assert 'numpy' not in sys.modules\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)


# ---------------------------------------------------------------------------------------
# Engine values to Python


@pytest.mark.parametrize(
    "value, expected",
    [
        (("Bool", 7), True),
        (("UChar", 255), 255),
        (("Short", -5), -5),
        (("UShort", 65535), 65535),
        (("Int", -7), -7),
        (("UInt", 2**32 - 1), 2**32 - 1),
        (("Int64", -(2**63)), -(2**63)),
        (("Float", 0.1), float(np.float32(0.1))),
        (("Double", 0.1), 0.1),
        (("Complex", (1.5, -2)), (1.5, -2.0)),
        (("DComplex", (1, 2)), (1.0, 2.0)),
        (("String", "x"), "x"),
        (("Table", "././ANTENNA"), "././ANTENNA"),
        (rec(("t", ("Table", "./SUB")), ("c", ("Complex", (1, 2)))), {"t": "./SUB", "c": (1.0, 2.0)}),
        (arr("String", [3], ["a", "b", "c"]), ["a", "b", "c"]),
        (arr("String", [2, 2], ["a", "b", "c"]), {"shape": [2, 2], "array": ["a", "b", "c"]}),
        (arr("String", [], ["a"]), ["a"]),
    ],
)
def test_cell_to_py(value, expected):
    got = h.to_py(value)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)


@pytest.mark.parametrize(
    "value, dtype, expected",
    [
        (arr("Int", [2, 3], [1, 2, 3, 4]), "int32", [[1, 2, 3], [4, 0, 0]]),
        (arr("Int", [2], [1, 2, 3, 4, 5]), "int32", [1, 2]),
        (arr("Double", [], [2.5]), "float64", 2.5),
        (arr("Double", [], []), "float64", 0.0),
        (arr("UChar", [2], [1, 255]), "uint8", [1, 255]),
        (arr("Bool", [2], [True, False]), "bool", [True, False]),
        (arr("Short", [1], [-2]), "int16", [-2]),
        (arr("UShort", [1], [65535]), "uint16", [65535]),
        (arr("UInt", [1], [2**32 - 1]), "uint32", [2**32 - 1]),
        (arr("Int64", [1], [2**40]), "int64", [2**40]),
        (arr("Float", [1], [1.5]), "float32", [1.5]),
        (arr("Complex", [1], [(1, 2)]), "complex64", [1 + 2j]),
        (arr("DComplex", [1, 1], [(1, 2)]), "complex128", [[1 + 2j]]),
    ],
)
def test_array_to_ndarray(value, dtype, expected):
    got = h.array_to_ndarray(value)
    assert got.dtype == np.dtype(dtype)
    np.testing.assert_array_equal(got, np.array(expected, dtype=dtype))
    assert got.shape == np.shape(expected)


def test_array_to_ndarray_zero_extent_keeps_shape():
    got = h.array_to_ndarray(arr("Float", [0, 4], []))
    assert got.shape == (0, 4) and got.dtype == np.float32


def test_keyword_dict_resolves_subtables_only_with_a_directory():
    record = ("Record", [("a", ("Table", "././ANTENNA")), ("b", ("Table", "./other.tab")),
                         ("n", rec(("s", ("Table", "SUB")))), ("x", ("Int", 1))], ["dangling"])
    assert h.record_to_dict(record, "/data/obs.ms") == {
        "a": "Table: /data/obs.ms/ANTENNA",
        "b": "Table: /data/other.tab",
        "n": {"s": "Table: /data/obs.ms/SUB"},
        "x": 1,
    }
    assert h.record_to_dict(record) == {"a": "././ANTENNA", "b": "./other.tab", "n": {"s": "SUB"}, "x": 1}


def test_invalid_utf8_from_files_is_replaced_not_raised():
    assert h.to_py(("String", b"a\xffb")) == "a\ufffdb"
    assert h.to_py(("Table", b"./\xff")) == "./\ufffd"
    assert h.record_to_dict(("Record", [(b"k\xff".decode("latin-1"), ("Int", 1))])) == {"k\xff": 1}
    assert h.column([("String", b"\xfe"), ("Int", 5)]) == ["\ufffd", "5"]
    assert h.array_to_ndarray(arr("String", [1], [b"\xc3"])) == ["\ufffd"]


# ---------------------------------------------------------------------------------------
# Column cells to Python


def int_cell(*values):
    return arr("Int", [len(values)], values)


@pytest.mark.parametrize(
    "cells, dtype, expected",
    [
        # Array form: [n] + first array cell's shape; cells cut or padded in flat order.
        ([arr("Int", [2, 3], range(6)), arr("Int", [4], [7, 8, 9, 10]), arr("Int", [8], range(8))],
         "int32", [[[0, 1, 2], [3, 4, 5]], [[7, 8, 9], [10, 0, 0]], [[0, 1, 2], [3, 4, 5]]]),
        ([("String", "x"), int_cell(1, 2)], "int32", [[0, 0], [1, 2]]),
        ([arr("Int", [], [4]), arr("Int", [], [5])], "int32", [4, 5]),
        ([arr("Bool", [2], [True, False]), arr("UChar", [2], [0, 3])], "bool", [[True, False], [False, True]]),
        ([arr("Int", [1], [1]), arr("Bool", [1], [True]), arr("Int64", [1], [2**32 + 3]),
          arr("UInt", [1], [9])], "int32", [[1], [1], [3], [0]]),
        ([arr("Int64", [1], [1]), arr("Bool", [1], [True]), arr("Short", [1], [-4])], "int64", [[1], [0], [-4]]),
        ([arr("UInt", [1], [1]), arr("Int", [1], [-1])], "uint32", [[1], [2**32 - 1]]),
        ([arr("Short", [1], [1]), arr("Int", [1], [65537])], "int16", [[1], [1]]),
        ([arr("UShort", [1], [1]), arr("UChar", [1], [200]), arr("Short", [1], [5])], "uint16", [[1], [200], [0]]),
        ([arr("Float", [1], [1]), arr("Double", [1], [0.1]), arr("Int", [1], [3])],
         "float32", [[1], [np.float32(0.1)], [0]]),
        ([arr("Double", [1], [1]), arr("Int", [1], [3]), arr("Int64", [1], [3])], "float64", [[1], [3], [0]]),
        ([arr("Complex", [1], [(1, 2)]), arr("DComplex", [1], [(3, 4)])], "complex64", [[1 + 2j], [3 + 4j]]),
        ([arr("UChar", [1], [7])], "uint8", [[7]]),
        ([arr("Int", [2, 0], [])] * 3, "int32", np.zeros((3, 2, 0))),
        # Scalar form.
        ([], "int32", []),
        ([("Int", 5), ("String", "a")], "int32", [5, 0]),
        ([("Int", 5), ("Int64", 2**32 + 7)], "int32", [5, 7]),
        ([("UChar", 200), ("UChar", 3)], "uint16", [200, 3]),
        ([("Double", 1.5), ("Float", 2.5)], "float64", [1.5, 2.5]),
        ([("Float", 1.5), ("Double", 2.5)], "float32", [1.5, 0]),
        ([("Bool", True), ("Int", 1)], "bool", [True, False]),
        ([("Short", 1), ("Int", 65538)], "int16", [1, 2]),
        ([("UShort", 1), ("UChar", 1)], "uint16", [1, 0]),
        ([("UInt", 1), ("Int", -1)], "uint32", [1, 2**32 - 1]),
        ([("Int64", 1), ("UChar", 250), ("Int", -2)], "int64", [1, 250, -2]),
        ([("Complex", (1, 2)), ("DComplex", (3, 4))], "complex64", [1 + 2j, 0]),
        ([("DComplex", (1, 2)), ("Complex", (3, 4))], "complex128", [1 + 2j, 3 + 4j]),
    ],
)
def test_column_numeric_forms(cells, dtype, expected):
    got = h.column(cells)
    assert isinstance(got, np.ndarray) and got.dtype == np.dtype(dtype)
    expected = np.asarray(expected, dtype=dtype)
    assert got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize(
    "cells, expected",
    [
        ([("String", "a"), ("String", "b")], ["a", "b"]),
        ([("String", "a"), ("Int", 5)], ["a", "5"]),
        ([("Table", "./SUB"), ("Table", "../X")], ["./SUB", "../X"]),
        ([arr("String", [2], ["a", "b"]), ("Int", 1), arr("String", [3], ["c"])],
         {"shape": [3, 2], "array": ["a", "b", "", "", "c", ""]}),
        ([("String", ""), arr("String", [1], ["z"])], {"shape": [2, 1], "array": ["", "z"]}),
        ([rec(("a", ("Int", 1))), rec(("t", ("Table", "./S")))], [{"a": 1}, {"t": "./S"}]),
    ],
)
def test_column_text_forms(cells, expected):
    got = h.column(cells)
    assert got == expected
    if isinstance(expected, dict):
        assert list(got) == ["shape", "array"]


def test_scalars_cells_to_array_reaches_every_kind():
    assert h.scalars([("Record", []), ("Int", 3)]).tolist() == [0, 3]


def test_column_with_overflowing_cell_shape_is_refused():
    huge = arr("Double", [2**32 - 1] * 3, [1.0])
    with pytest.raises((MemoryError, ValueError)):
        h.column([huge, huge])
    with pytest.raises((MemoryError, ValueError)):
        h.array_to_ndarray(huge)
    with pytest.raises((MemoryError, ValueError)):
        h.column([arr("String", [2**32 - 1] * 3, ["a"])])


def test_reshape_from_hands_the_vector_over():
    got = h.reshape_from("Int64", range(6), [2, 3])
    assert got.tolist() == [[0, 1, 2], [3, 4, 5]] and got.dtype == np.int64
    assert got.flags.writeable
    owner = got.base.base
    assert type(owner).__name__ == "PyCapsule"
    got[0, 0] = 9  # the memory is the vector's own and writeable
    assert got.base[0] == 9
    assert h.reshape_from("Bool", [], [0, 3]).shape == (0, 3)
    with pytest.raises(ValueError):
        h.reshape_from("Double", [1.0, 2.0], [3])


@pytest.mark.parametrize(
    "type_name, dtype",
    [("Bool", "bool"), ("UChar", "uint8"), ("Short", "int16"), ("UShort", "uint16"), ("Int", "int32"),
     ("UInt", "uint32"), ("Int64", "int64"), ("Float", "float32"), ("Double", "float64"),
     ("Complex", "complex64"), ("DComplex", "complex128")],
)
def test_zeros_for_column(type_name, dtype):
    got = h.zeros(type_name, [2, 3])
    assert got.dtype == np.dtype(dtype) and got.shape == (2, 3) and not got.any()
    assert h.zeros(type_name, [0]).shape == (0,)


def test_zeros_for_column_other_types_and_bad_extents():
    for type_name in ["String", "Table", "Record", "ArrayInt", "Char", "ArrayInt64"]:
        assert h.zeros(type_name, [2]) is None
    with pytest.raises(ValueError):
        h.zeros("Int", [-1])


# ---------------------------------------------------------------------------------------
# Filling caller buffers


def dbl(*values):
    return arr("Double", [len(values)], values)


# (buffer dtype, cells, g, expected buffer contents)
FILL_CASES = [
    ("float64", [dbl(1, 2), arr("Int", [2], [3, 4]), arr("Float", [2], [0.5, 1])], 2, [1, 2, 3, 4, 0.5, 1]),
    ("float64", [("Bool", True), ("Int", 2), ("Float", 0.5), ("Double", 3), ("UChar", 9)], 1, [1, 2, 0.5, 3, 0]),
    ("float64", [arr("Int64", [1], [5]), arr("Bool", [1], [True])], 1, [0, 0]),
    ("float32", [arr("Double", [1], [0.1]), arr("Int", [1], [3])], 1, [np.float32(0.1), 0]),
    ("float32", [("Int", 3), ("Bool", True), ("Double", 2.5)], 1, [3, 0, 2.5]),
    ("int64", [arr("UChar", [1], [200]), arr("Short", [1], [-2]), arr("Int", [1], [-3]),
               arr("Int64", [1], [2**40]), arr("Bool", [1], [True])], 1, [200, -2, -3, 2**40, 0]),
    ("int64", [("Bool", True), ("UChar", 2), ("Int", -3), ("Int64", 2**40), ("Short", 5)], 1, [1, 2, -3, 2**40, 0]),
    ("int32", [arr("Int64", [2], [2**32 + 5, -1]), arr("Bool", [2], [True, False])], 2, [5, -1, 1, 0]),
    ("int32", [("Short", -2), ("UChar", 255), ("Int64", 2**33 + 1), ("UInt", 4)], 1, [-2, 255, 1, 0]),
    ("int16", [arr("Int", [1], [65539]), arr("UChar", [1], [1])], 1, [3, 0]),
    ("int16", [("UChar", 7), ("Short", -1), ("Int", 65539)], 1, [7, -1, 3]),
    ("uint64", [arr("Int", [1], [-1]), arr("UInt", [1], [7])], 1, [2**64 - 1, 7]),
    ("uint64", [("Int", -1), ("Int64", 5)], 1, [2**64 - 1, 0]),
    ("uint32", [arr("Int", [1], [-1]), ("UInt", 9), ("UShort", 3)], 1, [2**32 - 1, 9, 0]),
    ("uint16", [arr("UChar", [1], [3]), arr("Int", [1], [70000]), ("Int", 65537), ("UShort", 9)], 1, [3, 0, 1, 9]),
    ("uint8", [arr("UChar", [1], [250]), arr("Bool", [1], [True]), ("Bool", True), ("Int", 4)], 1, [250, 0, 1, 0]),
    ("bool", [arr("Bool", [1], [True]), arr("UChar", [1], [2]), arr("Int", [1], [5]), ("Int", 5), ("UChar", 0)],
     1, [True, True, False, True, False]),
    ("complex128", [arr("Complex", [1], [(1, 2)]), arr("DComplex", [1], [(3, 4)]), dbl(5), ("Double", 5)],
     1, [1 + 2j, 3 + 4j, 0, 0]),
    ("complex64", [("DComplex", (0.1, 2)), ("Complex", (1, 1))], 1, [np.complex64(0.1 + 2j), 1 + 1j]),
]


@pytest.mark.parametrize("dtype, cells, g, expected", FILL_CASES)
def test_fill_buffer_conversion_matrix(dtype, cells, g, expected):
    buf = np.full(len(expected), 42, dtype=dtype)
    assert h.fill(buf, cells, g) is None
    np.testing.assert_array_equal(buf, np.array(expected, dtype=dtype))


def test_fill_buffer_memory_order_and_sizes():
    cells = [dbl(1, 2, 3, 4), dbl(5, 6, 7, 8), dbl(9, 10, 11, 12)]
    c_order = np.zeros((3, 4))
    h.fill(c_order, cells, 4)
    np.testing.assert_array_equal(c_order, np.arange(1, 13).reshape(3, 4))
    f_order = np.zeros((3, 4), order="F")
    h.fill(f_order, cells, 4)
    np.testing.assert_array_equal(f_order.ravel(order="K"), np.arange(1, 13))

    larger = np.full(14, -1.0)
    h.fill(larger, cells, 4)
    np.testing.assert_array_equal(larger[12:], [-1, -1])
    smaller = np.full(5, -1.0)
    h.fill(smaller, cells, 4)
    np.testing.assert_array_equal(smaller, [1, 2, 3, 4, 5])

    unaligned = np.frombuffer(bytearray(8 * 3 + 1), dtype=np.float64, offset=1)
    h.fill(unaligned, cells, 1)
    np.testing.assert_array_equal(unaligned, [1, 5, 9])

    short_cell = np.full(6, -1.0)
    h.fill(short_cell, [dbl(1), dbl(2, 3, 4, 5)], 3)
    np.testing.assert_array_equal(short_cell, [1, -1, -1, 2, 3, 4])

    scalar_zero_d = np.array(7.0)
    h.fill(scalar_zero_d, [("Double", 1.5), ("Double", 9)], 1)
    assert scalar_zero_d == 1.5
    h.fill(np.zeros(0), cells, 4)
    h.fill(np.zeros(3), [], 1)


@pytest.mark.parametrize(
    "buf, error, text",
    [
        (np.zeros(3, dtype=np.int8), TypeError, "getcolnp: unsupported buffer dtype int8"),
        (np.zeros(3, dtype=">f8"), TypeError, "getcolnp: unsupported buffer dtype >f8"),
        (np.zeros(3, dtype="U1"), TypeError, "getcolnp: unsupported buffer dtype <U1"),
        (np.float64(1.0), TypeError, "getcolnp: unsupported buffer dtype float64"),
        ([0.0, 0.0], AttributeError, None),
        (np.zeros(6)[::2], ValueError, "getcolnp: non-contiguous buffer"),
        (np.zeros((4, 4))[:, :2], ValueError, "getcolnp: non-contiguous buffer"),
    ],
)
def test_fill_buffer_refusals(buf, error, text):
    before = np.array(buf, copy=True)
    with pytest.raises(error) as raised:
        h.fill(buf, [("Double", 5.0)] * 3, 1)
    if text is not None:
        assert str(raised.value) == text
    np.testing.assert_array_equal(np.asarray(buf), before)


def test_fill_buffer_refuses_read_only_buffers():
    buf = np.zeros(3)
    buf.flags.writeable = False
    with pytest.raises(ValueError, match="read-only"):
        h.fill(buf, [("Double", 5.0)] * 3, 1)
    assert not buf.any()
    shared = np.broadcast_to(np.zeros(1), (3,))
    with pytest.raises(ValueError):
        h.fill(shared, [("Double", 5.0)] * 3, 1)
    assert not shared.any()


def borrowed(buf, exclusive):
    """A thread holding a borrow of `buf` until `release` is set, started and holding it."""
    held, release = threading.Event(), threading.Event()
    holder = threading.Thread(target=h.hold, args=(buf, exclusive, held, release))
    holder.start()
    assert held.wait(60)
    return holder, release


def test_array_borrows_conflict_across_threads():
    buf = np.zeros(8)
    holder, release = borrowed(buf, True)
    try:
        with pytest.raises(RuntimeError, match="another call is writing"):
            h.to_record(buf)
        with pytest.raises(RuntimeError, match="another call is writing"):
            h.numpy_flat(buf[2:4])
        with pytest.raises(RuntimeError, match="another call is using it"):
            h.fill(buf[4:], [("Double", 1.0)], 1)
        assert h.to_record(np.zeros(2)) == arr("Double", [2], [0.0, 0.0])  # other memory is free
    finally:
        release.set()
        holder.join()
    assert h.to_record(buf[:1]) == arr("Double", [1], [0.0])  # released afterwards

    reader, release = borrowed(buf, False)
    try:
        assert h.to_record(buf[:1]) == arr("Double", [1], [0.0])  # readers share
        with pytest.raises(RuntimeError, match="another call is using it"):
            h.fill(buf, [("Double", 1.0)], 1)
        assert not buf.any()
    finally:
        release.set()
        reader.join()
