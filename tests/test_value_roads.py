"""One table of Python values against every road that writes them: cell writes (putcell,
putcol in its list, array and dict forms, putvarcol, putcolslice, rows added by addrows),
keyword writes (putkeyword, putkeywords, putcolkeyword, values nested in records,
keywords given when a table is made), TaQL UPDATE and INSERT, the pixels that
image.putdata stores and the R and X columns of tablefromascii; long doubles beyond double
precision on the roads that take NumPy values.

Each value is held to an independent answer: what NumPy stores when it converts the value
exactly (np.array(v).astype(dtype)), or the refusal that names it. A refused call must
leave every column and keyword as it was."""
import os
import re

import numpy as np
import pytest

from tavorine import images, tables

# value type -> (scalar column, array column, NumPy dtype)
TYPES = {
    "boolean": ("B", "AB", np.bool_), "uchar": ("UC", "AUC", np.uint8), "short": ("SH", "ASH", np.int16),
    "ushort": ("US", "AUS", np.uint16), "int": ("I", "AI", np.int32), "uint": ("UI", "AUI", np.uint32),
    "int64": ("L", "AL", np.int64), "float": ("F", "AF", np.float32), "double": ("D", "AD", np.float64),
    "complex": ("C", "AC", np.complex64), "dcomplex": ("DC", "ADC", np.complex128), "string": ("S", "AS", None),
}
NROW = 2


@pytest.fixture
def t(tmp_path):
    descs = []
    for vt, (scalar, array, _) in TYPES.items():
        example = "" if vt == "string" else 0
        descs.append(tables.makescacoldesc(scalar, example, valuetype=vt))
        if array:
            descs.append(tables.makearrcoldesc(array, example, shape=[2], valuetype=vt))
    table = tables.table(str(tmp_path / "t"), tables.maketabdesc(descs), nrow=NROW)
    table.putkeyword("kept", 1)
    table.putcolkeyword("D", "kept", 2)
    table.flush()
    return table


def snapshot(t):
    """Every column, table keyword and column keyword, as plain values."""
    columns = {c: t.getcol(c) for c in t.colnames()}
    columns = {c: v.tolist() if isinstance(v, np.ndarray) else v for c, v in columns.items()}
    # String arrays of several axes come as {"shape", "array"}: as nested lists, per row.
    columns = {c: np.array(v["array"], object).reshape(v["shape"]).tolist() if isinstance(v, dict) else v
               for c, v in columns.items()}
    keywords = repr(t.getkeywords()), repr({c: t.getcolkeywords(c) for c in t.colnames()})
    return t.nrows(), columns, keywords


def same(a, b):
    """Equality that takes NaN as equal to NaN (in snapshots too)."""
    return repr(a) == repr(b)


# ---------------------------------------------------------------------------------------
# Cell roads
#
# A case: (value type, value, answer). The answer is STORED when NumPy's conversion of the
# value is what the column must hold, else (exception type, message pattern). "{c}" in a
# pattern stands for the column's name.

STORED = "stored"


def over(text):
    return OverflowError, rf"^{re.escape(text)} does not fit column {{c}} of type \w+ \(row \d+\)$"


def kind(value_kind, column_kind):
    return TypeError, (rf"^putcol/putcell: {value_kind} cannot be stored in column {{c}} "
                       rf"\(valueType {column_kind}\)$")


INT_EDGES = [
    ("uchar", 0, 255), ("short", -2**15, 2**15 - 1), ("ushort", 0, 2**16 - 1),
    ("int", -2**31, 2**31 - 1), ("uint", 0, 2**32 - 1), ("int64", -2**63, 2**63 - 1),
]

# Values that Python gives (ints, floats, complex numbers, bools) and that NumPy gives
# (scalars of every dtype). Python numbers are not cast into integer columns (a float
# there is refused), NumPy scalars are cast as astype casts them unless the cast would
# wrap, turn NaN into a number or drop an imaginary part.
CELL_CASES = (
    [(vt, v, STORED) for vt, lo, hi in INT_EDGES for v in (lo, hi)]
    + [(vt, v, over(str(v))) for vt, lo, hi in INT_EDGES for v in (lo - 1, hi + 1)]
    + [
        ("int64", 2**64 - 1, over(str(2**64 - 1))),
        ("int64", 2**64 + 5, over(str(2**64 + 5))),
        ("uint", -1, over("-1")),
        ("double", 2**64 + 5, STORED),        # the nearest double
        ("double", -2**63 - 1, STORED),
        ("float", 2**63, STORED),
        ("dcomplex", 2**63 - 1, STORED),
        ("int64", np.uint64(2**64 - 1), over(str(2**64 - 1))),
        ("double", np.uint64(2**64 - 1), STORED),
        ("uchar", np.int8(-1), over("-1")),
        ("short", np.int8(-1), STORED),
        ("uint", np.int64(-1), over("-1")),
        ("int", np.uint32(2**31), over(str(2**31))),
        ("ushort", np.uint16(65535), STORED),
        ("int", np.float32("nan"), over("nan")),
        ("int64", np.float64("inf"), over("inf")),
        ("short", np.float64(40000.0), over("40000.0")),
        ("int", np.float64(-2.75), STORED),    # astype truncates toward zero
        ("int", 1.5, kind("double", "int")),
        ("int", float("nan"), over("nan")),
        ("short", float("-inf"), over("-inf")),
        ("int", 3e10, over("30000000000.0")),
        ("float", np.float64(0.1), STORED),
        ("float", 3.4e38, STORED),             # below the largest float
        ("float", float("inf"), STORED),
        ("float", 1e300, over("1e+300")),      # finite values that would become infinities
        ("float", np.float64(-1e39), over("-1e+39")),
        ("float", 2**200, over(str(2**200))),
        ("complex", 1e300j, over("1e+300j")),
        ("complex", np.complex128(complex(1, -1e39)), over("(1-1e+39j)")),
        ("dcomplex", 1e300j, STORED),
        ("double", np.float32(0.1), STORED),
        ("double", np.float16(1.5), STORED),
        ("boolean", np.int8(-1), STORED),      # NumPy's truth of a number
        ("int", np.True_, STORED),
        ("int", True, kind("boolean", "int")),
        ("boolean", 1, kind("int", "boolean")),
        ("complex", 1 + 2j, STORED),
        ("dcomplex", np.complex64(1 + 2j), STORED),
        ("complex", np.float32(2.5), STORED),
        ("double", 1 + 2j, kind("dcomplex", "double")),
        ("double", np.complex128(1 + 2j), kind("dcomplex", "double")),
        ("float", np.complex64(1 + 0j), kind("complex", "float")),
        ("int", np.complex128(3 + 0j), kind("dcomplex", "int")),
        ("boolean", np.complex64(1j), kind("complex", "boolean")),
        ("string", "x", STORED),
        ("string", 5, kind("int", "string")),
        ("string", np.float64(1.0), kind("double", "string")),
    ]
)


def expected_scalar(vt, v):
    if vt == "string":
        return v
    return np.array(v).astype(TYPES[vt][2])[()]


def assert_stored(back, answer):
    """An array cell comes back at the column's dtype, a scalar as the Python number of
    its kind; either equals NumPy's answer."""
    answer = np.asarray(answer)
    if isinstance(back, tuple):  # a complex scalar reads back as (real, imaginary)
        back = complex(*back)
    if isinstance(back, np.ndarray):
        assert back.dtype == answer.dtype, (back, answer)
    else:
        kinds = {bool: "b", int: "iu", float: "f", complex: "c", str: "U"}[type(back)]
        assert answer.dtype.kind in kinds, (back, answer)
    assert np.array_equal(np.asarray(back), answer, equal_nan=answer.dtype.kind in "fc"), (back, answer)


def is_numpy(v):
    return isinstance(v, np.generic)


# A road: (name, applies(vt, v), write(t, column, value) -> row written).
def put_added(t, c, v):
    t.addrows(1)
    row = t.nrows() - 1
    t.putcell(c, row, v)
    return row


SCALAR_ROADS = [
    ("putcell", lambda t, c, v: (t.putcell(c, 1, v), 1)[1]),
    ("putcol list", lambda t, c, v: (t.putcol(c, [v], 1, 1), 1)[1]),
    ("putcol tuple", lambda t, c, v: (t.putcol(c, (v,), 1, 1), 1)[1]),
    ("putcol dict", lambda t, c, v: (t.putcol(c, {"r1": v}), 1)[1]),
    ("putcolnp dict", lambda t, c, v: (t.putcolnp(c, {"r0": v}, 1), 1)[1]),
    ("putvarcol", lambda t, c, v: (t.putvarcol(c, {"r4": v}, 1), 1)[1]),
    ("addrows putcell", put_added),
]
# An array of the value (NumPy's own, when NumPy holds the value at its type).
ARRAY_OF_SCALAR_ROAD = ("putcol array", lambda t, c, v: (t.putcol(c, np.array([v, v]), 0), 1)[1])


def cell_cases():
    for vt, v, answer in CELL_CASES:
        c = TYPES[vt][0]
        for name, road in SCALAR_ROADS:
            yield pytest.param(c, vt, v, answer, road, id=f"{name}-{vt}-{v!r}")
        if is_numpy(v) or vt == "string" and isinstance(v, str):
            name, road = ARRAY_OF_SCALAR_ROAD
            yield pytest.param(c, vt, v, answer, road, id=f"{name}-{vt}-{v!r}")


def check_road(t, c, vt, v, answer, road, stored_answer):
    if answer == STORED:
        row = road(t, c, v)
        assert_stored(t.getcell(c, row), stored_answer)
        t.flush()
        assert_stored(tables.table(t.name(), readonly=True).getcell(c, row), stored_answer)
        return
    exc, pattern = answer
    before = snapshot(t)
    with pytest.raises(exc, match=pattern.format(c=c)):
        road(t, c, v)
    after = snapshot(t)
    if after[0] != before[0]:  # the road added a row first: it keeps its defaults
        assert after[0] == before[0] + 1
        after = (before[0], {k: col[:-1] for k, col in after[1].items()}, after[2])
    assert same(after, before)


@pytest.mark.parametrize("c, vt, v, answer, road", list(cell_cases()))
def test_scalar_cell_roads(t, c, vt, v, answer, road):
    check_road(t, c, vt, v, answer, road, expected_scalar(vt, v) if answer == STORED else None)


# Array columns: a cell of two elements. Lists and tuples go through NumPy's asarray
# (so a list of Python floats is cast as NumPy casts it); a real array whose last axis
# is 2 stays real in a real column, and is taken element by element into a complex one.
ARRAY_CASES = [
    ("int", [1.0, 2.0], STORED),
    ("int", [1.5, -2.5], STORED),
    ("int", [1, 2**31], over(str(2**31))),
    ("uchar", np.array([-1, 1], np.int8), over("-1")),
    ("int64", np.array([2**64 - 1, 0], np.uint64), over(str(2**64 - 1))),
    ("int", np.array([np.nan, 1], np.float32), over("nan")),
    ("short", np.array([1, 40000]), over("40000")),
    ("double", np.array([1.0, 2.0]), STORED),
    ("float", np.array([1e300, 1.0]), over("1e+300")),
    ("float", [np.inf, -3.4e38], STORED),
    ("float", [2**200, 1], over(str(2**200))),  # NumPy holds the list as objects
    ("complex", [1, 2**200], over(str(2**200))),
    ("double", [2**200, 1], STORED),
    ("complex", np.array([1e39j, 0]), over("1e+39j")),
    ("double", [1.0, 2.0], STORED),
    ("double", np.array([2**64 - 1, 1], np.uint64), STORED),
    ("double", np.array([1 + 2j, 3]), kind("dcomplex", "double")),
    ("double", [1 + 2j, 3], kind("dcomplex", "double")),
    ("float", np.array([1j, 0], np.complex64), kind("complex", "float")),
    ("int", np.array([1 + 0j, 2]), kind("dcomplex", "int")),
    ("boolean", np.array([1j, 0]), kind("dcomplex", "boolean")),
    ("complex", np.array([1.0, 2.0]), STORED),
    ("complex", [1.0, 2.0], STORED),
    ("dcomplex", np.array([1 + 2j, 3 - 4j], np.complex64), STORED),
    ("boolean", np.array([2, 0], np.int8), STORED),
    ("int", np.array([True, False]), STORED),
    ("double", (1.0, 2.0), STORED),            # a tuple is one value, not asarray's arguments
    ("int", (1, 2**31), over(str(2**31))),
    ("dcomplex", (1 + 2j, 3.0), STORED),
]
# Python ints in lists at each bound and one step past it: NumPy holds [2**63 - 1, 2**63]
# as float64, where both are 2**63; each is checked as the number it is.
ARRAY_CASES += [(vt, [lo, hi], STORED) for vt, lo, hi in INT_EDGES]
ARRAY_CASES += [(vt, v, over(str(bad))) for vt, lo, hi in INT_EDGES
                for v, bad in (([lo - 1, hi], lo - 1), ([lo, hi + 1], hi + 1))]

ARRAY_ROADS = [
    ("putcell", lambda t, c, v: (t.putcell(c, 1, v), 1)[1]),
    ("putcol", lambda t, c, v: (t.putcol(c, np.asarray(v)[None, :], 1, 1), 1)[1]),
    ("putcol list", lambda t, c, v: (t.putcol(c, [v, v]), 1)[1]),
    ("putcol dict", lambda t, c, v: (t.putcol(c, {"r1": v}), 1)[1]),
    ("putvarcol", lambda t, c, v: (t.putvarcol(c, {"r9": v}, 1), 1)[1]),
    ("addrows putcell", put_added),
]


def array_cases():
    for vt, v, answer in ARRAY_CASES:
        c = TYPES[vt][1]
        for name, road in ARRAY_ROADS:
            if name in ("putcol", "putcol list") and not isinstance(v, np.ndarray):
                continue  # NumPy holds lists at its own type first
            yield pytest.param(c, vt, v, answer, road, id=f"{name}-{vt}-{v!r}")


@pytest.mark.parametrize("c, vt, v, answer, road", list(array_cases()))
def test_array_cell_roads(t, c, vt, v, answer, road):
    stored = np.asarray(v).astype(TYPES[vt][2]) if answer == STORED else None
    check_road(t, c, vt, v, answer, road, stored)


@pytest.mark.parametrize("vt, v, answer", [case for case in ARRAY_CASES if isinstance(case[1], np.ndarray)],
                         ids=lambda x: repr(x))
def test_slice_road(t, vt, v, answer):
    """putcolslice writes the first element of row 1's cell."""
    c = TYPES[vt][1]
    part = np.asarray(v)[None, :1]
    if answer == STORED:
        t.putcolslice(c, part, [0], [0], 1, 1)
        cell = np.zeros(2, TYPES[vt][2])
        cell[:1] = part[0].astype(TYPES[vt][2])
        assert_stored(t.getcell(c, 1), cell)
        return
    exc, pattern = answer
    before = snapshot(t)
    if exc is OverflowError and np.can_cast(np.min_scalar_type(v[0]), TYPES[vt][2]):
        t.putcolslice(c, part, [0], [0], 1, 1)  # the refused element is not in the slice
        return
    with pytest.raises(exc, match=pattern.format(c=c)):
        t.putcolslice(c, part, [0], [0], 1, 1)
    assert same(snapshot(t), before)


# Real numbers of every float width at each integer type's bounds and one step either
# side, on every road that takes arrays. astype truncates toward zero, so a value fits
# when its whole part lies in the range; the check must not round the bound first
# (2^63 - 1 as a double is 2^63, which would wrap to -2^63).
FLOAT_SOURCES = [np.float16, np.float32, np.float64, np.longdouble]


def float_edges(lo, hi, ftype):
    """The float values of `ftype` next to lo and to hi + 1 (both 0 or powers of two, so
    exact where finite), and the bounds themselves; NaN and infinity."""
    values = [ftype("nan"), ftype("inf"), ftype("-inf")]
    with np.errstate(over="ignore"):
        for bound in (ftype(lo), ftype(hi + 1)):
            if np.isfinite(bound):
                values += [bound, np.nextafter(bound, ftype("-inf")), np.nextafter(bound, ftype("inf"))]
    return values


def whole_part_fits(v, lo, hi):
    return bool(np.isfinite(v)) and lo <= int(np.trunc(v)) <= hi


FLOAT_BOUND_CASES = [(vt, ftype, v) for vt, lo, hi in INT_EDGES for ftype in FLOAT_SOURCES
                     for v in float_edges(lo, hi, ftype)]

# A road: (name, write(t, scalar column, array column, value, dtype), read(t, ...)).
FLOAT_ROADS = [
    ("putcol scalar", lambda t, c, a, v, f: t.putcol(c, np.array([v, 0], f)), lambda t, c, a: t.getcell(c, 0)),
    ("putcell array", lambda t, c, a, v, f: t.putcell(a, 1, np.array([0, v], f)), lambda t, c, a: t.getcell(a, 1)[1]),
    ("putcol 2-D", lambda t, c, a, v, f: t.putcol(a, np.array([[0, 0], [0, v]], f)),
     lambda t, c, a: t.getcell(a, 1)[1]),
    ("putcolslice", lambda t, c, a, v, f: t.putcolslice(a, np.array([[v]], f), [1], [1], 1, 1),
     lambda t, c, a: t.getcell(a, 1)[1]),
    ("putvarcol", lambda t, c, a, v, f: t.putvarcol(a, {"r9": np.array([0, v], f)}, 1),
     lambda t, c, a: t.getcell(a, 1)[1]),
]


@pytest.mark.parametrize("vt, ftype, v", FLOAT_BOUND_CASES, ids=lambda x: getattr(x, "__name__", repr(x)))
def test_integer_bounds_of_real_arrays(t, vt, ftype, v):
    c, a, dtype = TYPES[vt]
    lo, hi = next((lo, hi) for name, lo, hi in INT_EDGES if name == vt)
    fits = whole_part_fits(v, lo, hi)
    for name, write, read in FLOAT_ROADS:
        before = snapshot(t)
        if not fits:
            with pytest.raises(OverflowError, match=rf"does not fit column {c if name == 'putcol scalar' else a} "):
                write(t, c, a, v, ftype)
            assert same(snapshot(t), before), name
            continue
        write(t, c, a, v, ftype)
        with np.errstate(invalid="ignore"):
            want = np.array([v]).astype(dtype)[0]
        assert int(read(t, c, a)) == int(want), (name, v)


# Text arrays: a str array is taken from its buffer, as tolist() would give its texts
# (padding NULs dropped, every plane of Unicode); bytes as UTF-8 text; in object arrays a
# number is refused, not stored as "".
TEXT_ARRAYS = [
    np.array(["a", "", "é€", "\U0001F600xyz"], "<U8"),
    np.array(["ab", "c"], "<U2")[::-1],
    np.array([["x", "yy"], ["zzz", ""]]).T,
    np.array([b"ab", b"c\xc3\xa9"]),
    np.array(["a", None], object),
]


@pytest.mark.parametrize("value", TEXT_ARRAYS, ids=lambda v: f"{v.dtype}{v.shape}")
def test_text_arrays_on_string_roads(t, value):
    want = [x.decode() if isinstance(x, bytes) else "" if x is None else x for x in np.ravel(value).tolist()]
    t.addrows(len(want) - NROW)
    t.putcol("S", value.ravel())
    assert t.getcol("S") == want
    t.putcell("AS", 0, value.ravel()[:2])
    assert t.getcell("AS", 0) == want[:2]
    if value.ndim == 2:
        t.putcol("AS", value)
        assert t.getcol("AS", 0, 2)["array"] == want


@pytest.mark.parametrize("value, refusal", [
    (np.array([1, "a"], object), (TypeError, r"^putcol/putcell: int cannot be stored in column AS \(valueType string\)$")),
    (np.array([b"\xff", b"a"]), (TypeError, r"bytes b'\\xff' are not UTF-8 text")),
    (np.array(["\ud800", "a"]), (UnicodeEncodeError, "surrogates not allowed")),
])
def test_text_arrays_that_are_not_text_are_refused(t, value, refusal):
    before = snapshot(t)
    for write in (lambda: t.putcell("AS", 0, value), lambda: t.putcol("AS", value[None, :], 0, 1)):
        with pytest.raises(refusal[0], match=refusal[1]):
            write()
    assert same(snapshot(t), before)


UNHELD_ARRAYS = [np.array([1, 2], np.int8), np.array([2**64 - 1, 0], np.uint64), np.array([1.5, 2], np.float16)]


@pytest.mark.parametrize("value", UNHELD_ARRAYS, ids=lambda v: str(v.dtype))
def test_unsupported_arrays_in_a_string_column(t, value):
    """A NumPy array of an element type that no cell holds is refused, not stored as the
    text of its str()."""
    before = snapshot(t)
    for write in (lambda: t.putcol("S", value), lambda: t.putcol("S", {"r0": value}), lambda: t.putcell("S", 0, value)):
        with pytest.raises(TypeError, match=rf"^putcol: unsupported array data {value.dtype}$"):
            write()
    assert same(snapshot(t), before)


# Record cells: values nested in a record at depth 1 to 3 meet the one conversion of
# record values, on putcell and on putcol.
@pytest.fixture
def records(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("R", {}), tables.makescacoldesc("I", 0)])
    table = tables.table(str(tmp_path / "records"), desc, nrow=NROW)
    table.putcell("R", 0, {"kept": 1})
    table.flush()
    return table


def nested(value, depth):
    for name in "cba"[3 - depth:]:
        value = {name: value}
    return value


RECORD_VALUES = [(2**63 - 1, 2**63 - 1), (-2**31, -2**31), (np.int8(-1), -1), (np.float32(0.5), 0.5),
                 ("x", "x")]
RECORD_REFUSED = [(2**63, OverflowError, "9223372036854775808 is outside the range of Int64"),
                  (-2**63 - 1, OverflowError, "-9223372036854775809 is outside the range of Int64"),
                  (np.uint64(2**64 - 1), OverflowError, "18446744073709551615 is outside the range of Int64"),
                  ([1, 2**64 + 5], OverflowError, "18446744073709551621 is outside the range of Int64")]


@pytest.mark.parametrize("depth", [1, 2, 3])
@pytest.mark.parametrize("road", ["putcell", "putcol"])
def test_record_cell_roads(records, depth, road):
    def write(value):
        if road == "putcell":
            records.putcell("R", 1, nested(value, depth))
        else:
            records.putcol("R", [nested(1, depth), nested(value, depth)], 0)

    def read(cell):
        for name in "abc"[:depth]:
            cell = cell[name]
        return cell

    before = snapshot(records)
    for value, exc, text in RECORD_REFUSED:
        with pytest.raises(exc, match=f"^{re.escape(text)}$"):
            write(value)
    assert same(snapshot(records), before)
    for value, answer in RECORD_VALUES:
        write(value)
        assert_same_value(read(records.getcell("R", 1)), answer)


# ---------------------------------------------------------------------------------------
# Keyword roads: a value keeps its type and shape (a real pair stays real); one no stored
# type holds is refused, naming the keyword.

KEYWORD_VALUES = [
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (2**31, 2**31),
    (np.uint32(4_000_000_000), 4_000_000_000),
    (np.int8(-1), -1),
    (np.uint8(200), 200),
    (np.float32(0.1), float(np.float32(0.1))),
    (np.float32("nan"), float("nan")),
    (float("-inf"), float("-inf")),
    (np.complex64(1 + 2j), 1 + 2j),
    (1 - 1j, 1 - 1j),
    (True, True),
    (np.array([1.0, 2.0]), np.array([1.0, 2.0])),
    (np.zeros((3, 2)), np.zeros((3, 2))),
    ([1.0, 2.0], np.array([1.0, 2.0])),
    ([1, 2**40], np.array([1, 2**40], np.int64)),
    ((1, 2), np.array([1, 2], np.int32)),
    (np.array([1, 2], np.uint16), np.array([1, 2], np.uint16)),
    (np.array([1 + 2j, 3], np.complex64), np.array([1 + 2j, 3], np.complex64)),
    ({"x": np.array([[1, 2]], np.int16)}, {"x": np.array([[1, 2]], np.int16)}),
    # Object arrays: their numbers, as NumPy holds them without the objects (ints that fit
    # 32 bits as int32, as a list of them is stored).
    (np.array([1, 2], object), np.array([1, 2], np.int32)),
    (np.array([1, 2**40], object), np.array([1, 2**40], np.int64)),
    (np.array([[1, 2.5]], object), np.array([[1.0, 2.5]])),
    (np.array([True, False], object), np.array([True, False])),
    (np.array(["a", "é"], object), ["a", "é"]),
]

KEYWORD_REFUSED = [
    (2**63, OverflowError, "9223372036854775808 is outside the range of Int64"),
    (-2**63 - 1, OverflowError, "-9223372036854775809 is outside the range of Int64"),
    (2**64 - 1, OverflowError, "18446744073709551615 is outside the range of Int64"),
    (2**64 + 5, OverflowError, "18446744073709551621 is outside the range of Int64"),
    (np.uint64(2**64 - 1), OverflowError, "18446744073709551615 is outside the range of Int64"),
    ([1, 2**64], OverflowError, "18446744073709551616 is outside the range of Int64"),
    (np.array([1, 2], np.int8), TypeError, "NumPy arrays of dtype int8 cannot be stored"),
    (np.array([1, 2], np.uint64), TypeError, "NumPy arrays of dtype uint64 cannot be stored"),
    (None, TypeError, "a value of type NoneType cannot be stored"),
    (np.array([1, 2**70], object), OverflowError, "1180591620717411303424 is outside the range of Int64"),
    (np.array([None, 1], object), TypeError, "a value of type NoneType cannot be stored"),
]

# A keyword road: (name, write(t, value), read(t), the name in messages).
KEYWORD_ROADS = [
    ("putkeyword", lambda t, v: t.putkeyword("k", v), lambda t: t.getkeyword("k"), "keyword k: "),
    ("putkeywords", lambda t, v: t.putkeywords({"k": v}), lambda t: t.getkeyword("k"), "keyword k: "),
    ("putcolkeyword", lambda t, v: t.putcolkeyword("AD", "k", v), lambda t: t.getcolkeywords("AD")["k"],
     "keyword k of column AD: "),
    ("putcolkeywords", lambda t, v: t.putcolkeywords("I", {"k": v}), lambda t: t.getcolkeywords("I")["k"],
     "keyword k of column I: "),
    ("depth 1", lambda t, v: t.putkeyword("r", {"a": v}), lambda t: t.getkeyword("r")["a"], "keyword r.a: "),
    ("depth 2", lambda t, v: t.putkeyword("r", {"a": {"b": v}}), lambda t: t.getkeyword("r")["a"]["b"],
     "keyword r.a.b: "),
    ("depth 3", lambda t, v: t.putcolkeyword("D", "r", {"a": {"b": {"c": v}}}),
     lambda t: t.getcolkeywords("D")["r"]["a"]["b"]["c"], "keyword r.a.b.c of column D: "),
]


def assert_same_value(back, answer):
    if isinstance(answer, dict):
        assert isinstance(back, dict) and back.keys() == answer.keys()
        for k in answer:
            assert_same_value(back[k], answer[k])
    elif isinstance(answer, np.ndarray):
        assert isinstance(back, np.ndarray) and back.dtype == answer.dtype and back.shape == answer.shape
        assert np.array_equal(back, answer)
    else:
        assert type(back) is type(answer) and same(back, answer), (back, answer)


@pytest.mark.parametrize("name, write, read, _", KEYWORD_ROADS, ids=[r[0] for r in KEYWORD_ROADS])
def test_keyword_roads(t, name, write, read, _):
    for value, answer in KEYWORD_VALUES:
        write(t, value)
        assert_same_value(read(t), answer)
        t.flush()
        assert_same_value(read(tables.table(t.name(), readonly=True)), answer)


@pytest.mark.parametrize("name, write, read, prefix", KEYWORD_ROADS, ids=[r[0] for r in KEYWORD_ROADS])
def test_keyword_roads_refuse(t, name, write, read, prefix):
    before = snapshot(t)
    for value, exc, text in KEYWORD_REFUSED:
        if isinstance(value, list) and name != "putkeyword":
            continue  # the list's element names no deeper keyword: one road holds it
        with pytest.raises(exc, match=f"^{re.escape(prefix + text)}$"):
            write(t, value)
    assert same(snapshot(t), before)


def test_putkeywords_converts_every_value_before_setting_one(t):
    before = snapshot(t)
    with pytest.raises(OverflowError):
        t.putkeywords({"a": 1, "b": 2**64})
    with pytest.raises(OverflowError):
        t.putcolkeywords("D", {"a": 1, "b": np.uint64(2**64 - 1)})
    assert same(snapshot(t), before)


@pytest.mark.parametrize("where", ["column", "table"])
def test_keywords_given_at_creation(tmp_path, where):
    def make(value, path):
        keywords = {"k": {"a": {"b": value}}}
        col = tables.makescacoldesc("X", 0, keywords=keywords if where == "column" else None)
        col2 = tables.makearrcoldesc("Y", 0.0, shape=[2], keywords=keywords if where == "column" else None)
        desc = tables.maketabdesc([col, col2])
        if where == "table":
            desc["_keywords_"] = keywords
        table = tables.table(str(path), desc, nrow=1)
        table.close()
        back = tables.table(str(path), readonly=True)
        return back.getcolkeywords("X")["k"]["a"]["b"] if where == "column" else back.getkeyword("k")["a"]["b"]

    for i, (value, answer) in enumerate(KEYWORD_VALUES):
        assert_same_value(make(value, tmp_path / f"ok{i}"), answer)
    for i, (value, exc, text) in enumerate(KEYWORD_REFUSED):
        with pytest.raises(exc, match=re.escape(text)):
            make(value, tmp_path / f"bad{i}")
        assert not os.path.exists(tmp_path / f"bad{i}")


# ---------------------------------------------------------------------------------------
# TaQL: literals into every scalar type, by UPDATE and by INSERT ... SELECT, the table
# given as $1.

TAQL_CASES = (
    [(vt, str(v), STORED, v) for vt, lo, hi in INT_EDGES for v in (lo, hi) if vt != "int64" or v > 0]
    + [(vt, str(v), f"the value {v} is outside the range of {name}")
       for (vt, lo, hi), name in zip(INT_EDGES[:5], ["UChar", "Short", "UShort", "Int", "UInt"])
       for v in (lo - 1, hi + 1)]
    + [
        ("int", "40000*100000", "the value 4000000000 is outside the range of Int", None),
        ("int", "1e300", r"the value 1e\+300 is outside the range of Int", None),
        ("int", "-2.75", STORED, -2),          # truncated as astype truncates
        ("double", "2.5", STORED, 2.5),
        ("float", "0.1", STORED, np.float32(0.1)),
        ("float", "-1e300", r"the value -1e\+300 is outside the range of Float", None),
        ("complex", "complex(0, 1e300)", r"the value DComplex\(0\.0, 1e300\) is outside the range of Complex", None),
        ("complex", "1.5", STORED, 1.5),
        ("dcomplex", "complex(1, 2)", STORED, 1 + 2j),
        ("double", "complex(1, 2)", r"cannot store DComplex\(1\.0, 2\.0\) as Double", None),
        ("int", "complex(3, 0)", r"cannot store DComplex\(3\.0, 0\.0\) as Int", None),
        ("boolean", "complex(0, 1)", r"cannot store DComplex\(0\.0, 1\.0\) as Bool", None),
        ("int", "'7'", r'cannot store String\("7"\) as Int', None),
        ("boolean", "1", STORED, True),
        ("string", "'x'", STORED, "x"),
        # Reals at the bounds of Int64: 2^63 is past them, -2^63 and the largest double
        # below 2^63 are inside.
        ("int64", "pow(2.0, 63)", r"the value 9\.223372036854776e\+18 is outside the range of Int64", None),
        ("int64", "-pow(2.0, 63)", STORED, -2**63),
        ("int64", "9223372036854774784.0", STORED, 2**63 - 1024),
        ("uint", "4294967295.9", STORED, 2**32 - 1),
        ("uint", "4294967296.0", "the value 4294967296 is outside the range of UInt", None),
    ]
)
TAQL_CASES = [case if len(case) == 4 else (*case, None) for case in TAQL_CASES]
TAQL_CASES = [(vt, lit, ans, int(lit) if stored is None and ans == STORED else stored)
              for vt, lit, ans, stored in TAQL_CASES]


@pytest.mark.parametrize("vt, literal, answer, stored", TAQL_CASES, ids=lambda x: str(x))
@pytest.mark.parametrize("statement", ["UPDATE", "INSERT"])
def test_taql_roads(t, statement, vt, literal, answer, stored):
    c = TYPES[vt][0]
    query = (f"UPDATE $1 SET {c} = {literal} WHERE rownumber() == 1" if statement == "UPDATE"
             else f"INSERT INTO $1 ({c}) SELECT {literal} AS x FROM $1 LIMIT 1")
    row = 1 if statement == "UPDATE" else NROW
    if answer == STORED:
        tables.taql(query, tables=[t])
        want = stored if vt == "string" else np.array(stored).astype(TYPES[vt][2])[()]
        assert_stored(t.getcell(c, row), want)
        return
    before = snapshot(t)
    with pytest.raises(RuntimeError, match=f"{statement}: column {c}: {answer}"):
        tables.taql(query, tables=[t])
    assert same(snapshot(t), before)


# TaQL from one column into another: the values of a Double and a Complex column, cells
# and arrays, written into columns of other types by UPDATE.
COLUMN_TO_COLUMN = [
    ("F", "D", None, np.float32([1e30, -2.5])),
    ("I", "D", "the value 1e+30 is outside the range of Int", None),
    ("AF", "AD", "the value 1e+300 is outside the range of Float", None),
    ("AI", "AD", "the value 1e+300 is outside the range of Int", None),
    ("AUC", "AD", "the value 1e+300 is outside the range of UChar", None),
    ("AD", "AC", "cannot store Complex elements as Double", None),
    ("ADC", "AD", None, np.array([[1e300, 1.0], [2.5, -3.5]], np.complex128)),
    ("D", "C", "cannot store DComplex(1.0, 2.0) as Double", None),
]


@pytest.mark.parametrize("target, source, refusal, answer", COLUMN_TO_COLUMN, ids=lambda x: str(x))
def test_taql_column_to_column(t, target, source, refusal, answer):
    t.putcol("D", [1e30, -2.5])
    t.putcol("AD", np.array([[1e300, 1.0], [2.5, -3.5]]))
    t.putcol("AC", np.array([[1j, 2], [3, 4]], np.complex64))
    t.putcol("C", np.array([1 + 2j, 0], np.complex64))
    t.flush()
    if refusal is None:
        tables.taql(f"UPDATE $1 SET {target} = {source}", tables=[t])
        assert_stored(t.getcol(target), answer)
        return
    before = snapshot(t)
    with pytest.raises(RuntimeError, match=f"UPDATE: column {target}: {re.escape(refusal)}"):
        tables.taql(f"UPDATE $1 SET {target} = {source}", tables=[t])
    assert same(snapshot(t), before)


# ---------------------------------------------------------------------------------------
# Single precision outside tables: image pixels and ASCII import
#
# Edge values of single precision, each held to NumPy's rounding: a finite value whose
# float32 is an infinity is refused, anything else is stored as np.float32(v) (underflow to
# zero is rounding, not overflow; NaN and infinities given as such are stored).
HALFWAY = 3.4028235677973366e38  # between the largest float32 and 2**128: rounds to inf
SINGLE_EDGES = [3.4028234663852886e38, np.nextafter(HALFWAY, 0), HALFWAY, -HALFWAY, 1e39, 1e300, -1e300,
                1e-300, -1e-46, 0.1, float("nan"), float("inf"), float("-inf")]


def single_answer(v):
    """np.float32(v), or None when a finite v would be lost as an infinity."""
    with np.errstate(over="ignore"):
        rounded = np.float32(v)
    return None if np.isinf(rounded) and np.isfinite(v) else rounded


def image_road(tmp_path, road):
    """An image on one of the roads by which putdata values reach pixels, and the kind of
    its pixels: "float" for an image table as made ("table") and an in-memory image from
    regrid ("memory"), which round to float32; "double" for an image table that other
    software wrote with a Double raster, which keeps float64."""
    made = images.image(str(tmp_path / "f.im"), shape=[2, 3])
    if road == "table":
        return made, "float"
    if road == "memory":
        return made.regrid([0, 1], made.coordinates()), "float"
    desc = tables.maketabdesc([tables.makearrcoldesc("map", 0.0, shape=[2, 3], valuetype="double")])
    wide = tables.table(str(tmp_path / "d.im"), desc, nrow=1)
    wide.putkeyword("coords", tables.table(str(tmp_path / "f.im"), readonly=True).getkeyword("coords"))
    wide.close()
    (tmp_path / "d.im" / "table.info").write_text("Type = Image\nSubType = \n\n")
    return images.image(str(tmp_path / "d.im")), "double"


VALUE_FORMS = {
    "ndarray": lambda a: a,
    "strided": lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],
    "big-endian": lambda a: a.astype(">f8"),
    "longdouble": lambda a: a.astype(np.longdouble),
    "list": lambda a: a.tolist(),
    "tuple": lambda a: tuple(map(tuple, a.tolist())),
}


@pytest.mark.parametrize("v", SINGLE_EDGES, ids=repr)
@pytest.mark.parametrize("form", VALUE_FORMS)
@pytest.mark.parametrize("road", ["table", "memory", "double"])
def test_image_pixel_roads(tmp_path, road, form, v):
    im, kind = image_road(tmp_path, road)
    before = np.arange(6.0).reshape(2, 3)
    im.putdata(before)
    given = before.copy()
    given[1, 2] = v
    answer = v if kind == "double" else single_answer(v)
    if answer is None:
        with pytest.raises(OverflowError, match=rf"^putdata: {re.escape(repr(float(v)))} does not fit an image "
                                                rf"that stores Float \(pixel \[1, 2\]\)$"):
            im.putdata(VALUE_FORMS[form](given))
        assert same(im.getdata().tolist(), before.tolist())
        if im.name():
            assert same(images.image(im.name()).getdata().tolist(), before.tolist())
        return
    im.putdata(VALUE_FORMS[form](given))
    stored = im.getdata()
    assert stored.dtype == (np.float64 if kind == "double" else np.float32)
    given[1, 2] = answer
    assert same(stored.tolist(), given.astype(stored.dtype).tolist())


@pytest.mark.parametrize("road", ["table", "memory"])
def test_image_shape_and_type_refusals_come_first(tmp_path, road):
    im, _ = image_road(tmp_path, road)
    with pytest.raises(RuntimeError, match=r"^putdata: array shape \[3, 3\] does not match the image \[2, 3\]$"):
        im.putdata(np.full((3, 3), 1e300))
    with pytest.raises(RuntimeError, match=r"^putdata: invalid data type Array<DComplex> for an image that "
                                           r"stores Float$"):
        im.putdata(np.full((2, 3), 1e300j))


# A token for each edge value, and tokens only the text form has: beyond double
# precision (still finite digits, so refused under R), words in other cases.
ASCII_TOKENS = [(repr(float(v)), float(v)) for v in SINGLE_EDGES] + [
    ("1E39", 1e39), ("-1e400", -1e400), ("1e400", 1e400), ("-1e-400", -0.0), ("-Infinity", float("-inf")),
    ("NaN", float("nan")),
]


@pytest.mark.parametrize("token, v", ASCII_TOKENS, ids=[t for t, _ in ASCII_TOKENS])
def test_ascii_single_and_complex_columns(tmp_path, token, v):
    src = tmp_path / "a.txt"
    src.write_text(f"R X D\nR X D\n1 2 3 4\n{token} {token} 5 {token}\n")
    refused = single_answer(v) is None or (np.isinf(v) and any(c.isdigit() for c in token))
    if refused:
        with pytest.raises(ValueError, match=f"^line 4, column R: {re.escape(token)} is outside the range of "
                                             "a 32-bit float$"):
            tables.tablefromascii(str(tmp_path / "t"), str(src))
        assert not (tmp_path / "t").exists()
        return
    t = tables.tablefromascii(str(tmp_path / "t"), str(src))
    assert same(t.getcol("R").tolist(), [1.0, float(single_answer(v))])
    # X is stored as dcomplex and D as double: every value the text reads as is kept.
    assert same(t.getcol("X").tolist(), [2 + 3j, complex(v, 5)])
    assert same(t.getcol("D").tolist(), [4.0, v])


# ---------------------------------------------------------------------------------------
# Double precision: long doubles beyond it, on every road that takes NumPy values
#
# Where long double is wider than double, a finite long double whose float64 is an
# infinity is refused on each road (cells, keywords, record cells, image pixels); anything
# else is stored as np.float64(v) (as np.float32(v) in a Float image).
WIDE = np.finfo(np.longdouble).max > np.finfo(np.float64).max
if WIDE:
    DOUBLE_HALFWAY = np.ldexp(np.longdouble(2**54 - 1), 970)  # rounds to 2**1024: inf
    DOUBLE_EDGES = [np.longdouble(np.finfo(np.float64).max), np.nextafter(DOUBLE_HALFWAY, np.longdouble(0)),
                    DOUBLE_HALFWAY, -DOUBLE_HALFWAY, np.longdouble("1e4000"), np.longdouble("-1e4500"),
                    np.longdouble("0.1"), np.longdouble("inf"), np.longdouble("nan")]
else:
    DOUBLE_EDGES = []


def double_answer(v):
    """np.float64(v), or None when a finite v would be lost as an infinity."""
    with np.errstate(over="ignore"):
        rounded = np.float64(v)
    return None if np.isinf(rounded) and np.isfinite(v) else rounded


def keyword_refusal(prefix):
    return lambda text: (OverflowError, f"^{re.escape(f'{prefix}{text} is outside the range of ')}D(ouble|Complex)$")


# A road: (name, column, the value given for v, write(t, records, given), the stored value
# that answers v, message of a refusal of the given value).
LONG_DOUBLE_ROADS = [
    ("putcell", "D", lambda v: v, lambda t, r, g: t.putcell("D", 1, g), lambda t, r: t.getcell("D", 1), over),
    ("putcol array", "D", lambda v: np.array([v, v]), lambda t, r, g: t.putcol("D", g),
     lambda t, r: t.getcell("D", 1), over),
    ("putcol list", "D", lambda v: [v], lambda t, r, g: t.putcol("D", g, 1, 1), lambda t, r: t.getcell("D", 1), over),
    ("array cell", "AD", lambda v: np.array([0, v]), lambda t, r, g: t.putcell("AD", 1, g),
     lambda t, r: t.getcell("AD", 1)[1], over),
    ("dcomplex", "DC", lambda v: np.clongdouble(1) + v * 1j, lambda t, r, g: t.putcell("DC", 1, g),
     lambda t, r: complex(*t.getcell("DC", 1)).imag, over),
    ("keyword", None, lambda v: v, lambda t, r, g: t.putkeyword("k", g), lambda t, r: t.getkeyword("k"),
     keyword_refusal("keyword k: ")),
    ("complex keyword", None, lambda v: np.clongdouble(1) + v * 1j, lambda t, r, g: t.putkeyword("k", g),
     lambda t, r: t.getkeyword("k").imag, keyword_refusal("keyword k: ")),
    ("record cell", None, lambda v: v, lambda t, r, g: r.putcell("R", 1, {"a": {"b": g}}),
     lambda t, r: r.getcell("R", 1)["a"]["b"], keyword_refusal("")),
]


def long_double_cases():
    for road in LONG_DOUBLE_ROADS:
        for v in DOUBLE_EDGES:
            if road[0] == "record cell" and not np.isfinite(v):
                continue  # record cells are JSON text, which holds no NaN or infinity
            yield pytest.param(*road, v, id=f"{road[0]}-{v!r}")


@pytest.mark.skipif(not WIDE, reason="long double is double here")
@pytest.mark.parametrize("name, c, given, write, read, refusal, v", list(long_double_cases()))
def test_long_doubles_on_cell_and_keyword_roads(t, records, name, c, given, write, read, refusal, v):
    with np.errstate(invalid="ignore"):  # inf * 1j has a NaN real part
        g = given(v)
    answer = double_answer(v)
    if answer is None:
        before = snapshot(t), snapshot(records)
        element = g if np.ndim(g) == 0 else next(x for x in np.ravel(g) if x == v)
        exc, pattern = refusal(str(element))
        with pytest.raises(exc, match=pattern.format(c=c)):
            write(t, records, g)
        assert same((snapshot(t), snapshot(records)), before)
        return
    write(t, records, g)
    assert same(float(read(t, records)), float(answer))


@pytest.mark.skipif(not WIDE, reason="long double is double here")
@pytest.mark.parametrize("v", DOUBLE_EDGES, ids=repr)
@pytest.mark.parametrize("road", ["table", "memory", "double"])
def test_long_double_pixels(tmp_path, road, v):
    im, kind = image_road(tmp_path, road)
    before = np.arange(6.0).reshape(2, 3)
    im.putdata(before)
    given = before.astype(np.longdouble)
    given[1, 2] = v
    answer = double_answer(v)
    if answer is not None and kind == "float":
        answer = single_answer(answer)
    if answer is None:
        with pytest.raises(OverflowError, match=r"^putdata: \S+ does not fit an image that stores Float "
                                                r"\(pixel \[1, 2\]\)$"):
            im.putdata(given)
        assert same(im.getdata().tolist(), before.tolist())
        return
    im.putdata(given)
    assert same(float(im.getdata()[1, 2]), float(answer))


def test_a_long_double_of_another_shape_is_refused_for_its_shape(tmp_path):
    im, _ = image_road(tmp_path, "table")
    with pytest.raises(RuntimeError, match=r"^putdata: array shape \[3, 3\] does not match the image \[2, 3\]$"):
        im.putdata(np.full((3, 3), np.longdouble("1e4000")))
