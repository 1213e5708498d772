"""SELECT projections held against NumPy: each expression's values and the type of its
result column, in table order and under ORDERBY, LIMIT, OFFSET and DISTINCT, over more
rows than one block of the evaluator holds; edge values (NaN, infinities, -0.0, the
integer extremes, whose arithmetic wraps) included. Expressions the column-wise road does
not take (complex numbers, texts) give the same answers by the per-row road."""
import gc
import itertools
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

from tavorine import tables

NROW = 9000  # more than two blocks of rows
I64 = np.iinfo(np.int64)
I32 = np.iinfo(np.int32)


@pytest.fixture(scope="module")
def cols():
    rng = np.random.default_rng(48)
    x = rng.normal(size=NROW)
    x[:6] = [np.nan, np.inf, -np.inf, -0.0, 0.0, 5e-324]
    x[4500] = np.nan
    k = rng.integers(-50, 50, NROW).astype(np.int32)
    k[:3] = [I32.max, I32.min, 0]
    big = rng.integers(-10, 10, NROW).astype(np.int64)
    big[:3] = [I64.max, I64.min, -1]
    return {
        "X": x,
        "K": k,
        "L": big,
        "B": rng.random(NROW) < 0.5,
        "R": rng.permutation(NROW).astype(np.int32),  # a sort key without ties
        "S": np.array([f"s{i}" for i in range(NROW)]),
        "C": (rng.normal(size=NROW) + 1j * rng.normal(size=NROW)).astype(np.complex128),
        "FLAG": rng.random((NROW, 4)) < 0.2,
        "U": rng.integers(0, 256, NROW).astype(np.uint8),
        "H": rng.integers(-2 ** 15, 2 ** 15, NROW).astype(np.int16),
        "W": rng.integers(0, 2 ** 32, NROW).astype(np.uint32),
    }


@pytest.fixture(scope="module")
def t(tmp_path_factory, cols):
    path = str(tmp_path_factory.mktemp("projection") / "p.tab")
    desc = tables.maketabdesc([
        tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0), tables.makescacoldesc("L", 0, valuetype="int64"),
        tables.makescacoldesc("B", False), tables.makescacoldesc("R", 0), tables.makescacoldesc("S", ""),
        tables.makescacoldesc("C", 0j, valuetype="dcomplex"),
        tables.makearrcoldesc("FLAG", False, shape=[4]),
        tables.makescacoldesc("U", 0, valuetype="uchar"), tables.makescacoldesc("H", 0, valuetype="short"),
        tables.makescacoldesc("W", 0, valuetype="uint"),
    ])
    w = tables.table(path, desc, nrow=NROW, ack=False)
    for name, values in cols.items():
        w.putcol(name, values)
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t
    t.close()


def euclid_div(a, b):
    q = np.floor_divide(a, b)
    return np.where(np.mod(a, b) < 0, q + 1, q)  # remainders are never negative


# expression, NumPy's answer over the columns, the result column's value type
with np.errstate(all="ignore"):
    PROJECTIONS = [
        ("X + 1", lambda c: c["X"] + 1, "double"),
        ("X * 2 - K", lambda c: c["X"] * 2 - c["K"], "double"),
        ("X / 0", lambda c: c["X"] / 0.0, "double"),
        ("-X", lambda c: -c["X"], "double"),
        ("K + 1", lambda c: c["K"].astype(np.int64) + 1, "int64"),
        ("L / 2 + 1", lambda c: c["L"] // 2 + np.int64(1), "int64"),  # the extremes halved: no overflow
        ("L / 4 * 3 - K", lambda c: c["L"] // 4 * np.int64(3) - c["K"], "int64"),
        ("-(L / 2)", lambda c: -(c["L"] // 2), "int64"),
        ("K / 7", lambda c: euclid_div(c["K"].astype(np.int64), 7), "int64"),
        ("K % -7", lambda c: np.fmod(c["K"].astype(np.int64), -7), "int64"),
        ("B + B", lambda c: c["B"].astype(np.int64) * 2, "int64"),
        ("X < 0.5", lambda c: c["X"] < 0.5, "boolean"),
        ("X != X", lambda c: c["X"] != c["X"], "boolean"),
        ("K >= L", lambda c: c["K"].astype(np.int64) >= c["L"], "boolean"),
        ("B AND X > 0 OR K = 0", lambda c: (c["B"] & (c["X"] > 0)) | (c["K"] == 0), "boolean"),
        ("NOT B", lambda c: ~c["B"], "boolean"),
        ("any(FLAG)", lambda c: c["FLAG"].any(axis=1), "boolean"),
        ("all(FLAG)", lambda c: c["FLAG"].all(axis=1), "boolean"),
        ("ntrue(FLAG)", lambda c: c["FLAG"].sum(axis=1), "int64"),
        ("sqrt(abs(X))", lambda c: np.sqrt(np.abs(c["X"])), "double"),
        ("isnan(X)", lambda c: np.isnan(c["X"]), "boolean"),
        ("abs(K)", lambda c: np.abs(c["K"].astype(np.int64)), "int64"),
        ("iif(X > 0, K, -K)", lambda c: np.where(c["X"] > 0, c["K"], -c["K"].astype(np.int64)), "int64"),
        ("1 + 2.5", lambda c: np.full(NROW, 3.5), "double"),
        ("rowid()", lambda c: np.arange(NROW), "int64"),
        ("X", lambda c: c["X"], "double"),
        ("K", lambda c: c["K"], "int"),
        ("B", lambda c: c["B"], "boolean"),
        ("U", lambda c: c["U"], "uchar"),
        ("H", lambda c: c["H"], "short"),
        ("W", lambda c: c["W"], "uint"),
        ("W + H", lambda c: c["W"].astype(np.int64) + c["H"], "int64"),
        # The per-row road: complex numbers and texts.
        ("abs(C)", lambda c: np.hypot(c["C"].real, c["C"].imag), "double"),
        ("real(C) + 1", lambda c: c["C"].real + 1, "double"),
        ("C", lambda c: c["C"], "dcomplex"),
        ("upper(S)", lambda c: np.char.upper(c["S"]), "string"),
    ]

# clause, the positions of NumPy's rows it keeps, in order
ORDERS = [
    ("", lambda c: np.arange(NROW)),
    ("ORDERBY R DESC LIMIT 700", lambda c: np.argsort(-c["R"], kind="stable")[:700]),
    ("ORDERBY R OFFSET 8990", lambda c: np.argsort(c["R"], kind="stable")[8990:]),
    ("WHERE K > 0 LIMIT 5000", lambda c: np.flatnonzero(c["K"] > 0)[:5000]),
]


def same_values(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape
    if got.dtype.kind in "fc":
        # bit for bit: NaN where NumPy has NaN, -0.0 where it has -0.0
        assert np.array_equal(got.view(np.uint8), want.astype(got.dtype).view(np.uint8))
    else:
        assert np.array_equal(got, want)


@pytest.mark.parametrize("clause, positions", ORDERS, ids=[o[0] or "table order" for o in ORDERS])
@pytest.mark.parametrize("expr, numpy, value_type", PROJECTIONS, ids=[p[0] for p in PROJECTIONS])
def test_projection_gives_numpys_values_and_column_type(t, cols, expr, numpy, value_type, clause, positions):
    result = t.taql(f"SELECT {expr} AS A FROM $1 {clause}")
    with np.errstate(all="ignore"):
        want = np.asarray(numpy(cols))[positions(cols)]
    # Read first as the result holds it, then from its table once the description asks
    # for that.
    held = result.getcol("A")
    assert result.getcoldesc("A")["valueType"] == value_type
    same_values(held, want)
    same_values(result.getcol("A"), want)


def test_several_projections_keep_their_names_and_rows(t, cols):
    result = t.taql("SELECT K, X + 1, any(FLAG) AS F, K * 2 FROM $1 WHERE X > 1 ORDERBY R")
    order = np.argsort(cols["R"])
    keep = order[cols["X"][order] > 1]
    assert result.colnames() == ["K", "col0", "F", "col1"]
    same_values(result.getcol("K"), cols["K"][keep])
    same_values(result.getcol("col0"), cols["X"][keep] + 1)
    same_values(result.getcol("F"), cols["FLAG"][keep].any(axis=1))
    same_values(result.getcol("col1"), cols["K"][keep].astype(np.int64) * 2)


def first_of_each(keys):
    """The positions of the first row of each distinct tuple of keys, in row order; -0.0
    is 0.0 and every NaN one key."""
    seen = {}
    for i, row in enumerate(zip(*[k.tolist() for k in keys])):
        row = tuple("nan" if isinstance(v, float) and v != v else (0.0 if v == 0 else v) for v in row)
        seen.setdefault(row, i)
    return np.array(list(seen.values()), dtype=np.int64)


# UNIQUE over typed columns of each width and over a text, in table order and after
# WHERE, ORDERBY (rows out of table order) and LIMIT: the first row of each key stays,
# with its own value (-0.0 where that came first).
UNIQUE_CASES = [
    ("K % 5 AS M, B", "", lambda c: [np.fmod(c["K"].astype(np.int64), 5), c["B"]]),
    ("X", "", lambda c: [c["X"]]),
    ("FLOOR(X) AS F", "WHERE K > 0", lambda c: [np.floor(c["X"][c["K"] > 0])]),
    ("U % 7 AS U7, H % 3 AS H3", "", lambda c: [c["U"] % 7, np.fmod(c["H"], 3).astype(np.int64)]),
    ("W % 11 AS W11", "ORDERBY R DESC", lambda c: [(c["W"] % 11)[np.argsort(-c["R"].astype(np.int64))]]),
    ("L, K % 2 AS K2", "ORDERBY R LIMIT 4000",
     lambda c: [c["L"][np.argsort(c["R"])[:4000]], np.fmod(c["K"], 2)[np.argsort(c["R"])[:4000]]]),
    ("IIF(K > 0, 'p', 'n') AS P, B", "", lambda c: [np.where(c["K"] > 0, "p", "n"), c["B"]]),
    ("K", "", lambda c: [c["K"]]),
    ("L", "", lambda c: [c["L"]]),
    ("B", "", lambda c: [c["B"]]),
    ("U", "LIMIT 100", lambda c: [c["U"][:100]]),
]


@pytest.mark.parametrize("select,clause,model", UNIQUE_CASES, ids=[c[0] + " " + c[1] for c in UNIQUE_CASES])
def test_unique_keeps_first_rows_of_each_value(t, cols, select, clause, model):
    result = t.taql(f"SELECT UNIQUE {select} FROM $1 {clause}")
    keys = model(cols)
    first = first_of_each(keys)
    assert result.nrows() == len(first)
    for name, key in zip(result.colnames(), keys):
        same_values(result.getcol(name), key[first])


def sort_key(value):
    """A value as ORDERBY orders it: numbers by value, -0.0 as 0.0, every NaN after every
    number and all NaNs alike."""
    value = value.item() if hasattr(value, "item") else value
    if isinstance(value, float) and value != value:
        return (1, 0.0)
    return (0, value + 0)


# Sorts on several keys held against successive stable sorts in Python, last key first:
# ties keep table order, NaN sorts last (first under DESC), -0.0 ties with 0.0.
SORT_CASES = [
    ("B, X DESC", [("B", False), ("X", True)]),
    ("K % 3, X", [(lambda c: np.fmod(c["K"], 3), False), ("X", False)]),
    ("B DESC, K % 5 DESC, R", [("B", True), (lambda c: np.fmod(c["K"], 5), True), ("R", False)]),
    ("FLOOR(X * 2), B", [(lambda c: np.floor(c["X"] * 2), False), ("B", False)]),
    ("L DESC, H", [("L", True), ("H", False)]),
]


@pytest.mark.parametrize("keys,model", SORT_CASES, ids=[c[0] for c in SORT_CASES])
def test_sort_on_several_keys(t, cols, keys, model):
    order = list(range(NROW))
    for key, desc in reversed(model):
        values = cols[key] if isinstance(key, str) else key(cols)
        order.sort(key=lambda i: sort_key(values[i]), reverse=desc)
    assert t.sort(keys).rownumbers().tolist() == order


@pytest.mark.parametrize("valuetype,limits", [("int64", I64), ("int", I32)])
def test_unique_of_integers_whose_span_widens_late(tmp_path, valuetype, limits):
    # Narrow keys for several blocks of rows, then keys far apart: the first rows of each
    # key stay the same whichever way the keys are told apart.
    k = np.random.default_rng(3).integers(0, 50, 70000).astype(limits.dtype)
    k[60000:60010] = [limits.min, limits.max, -(2 ** 30), 2 ** 30, 7, limits.min, 3, 2 ** 30, -1, 0]
    k[40000:40002] = [3000, -3000]  # wider, still within the span a table by value holds
    k[65000] = -5
    path = str(tmp_path / "late.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype=valuetype)]), nrow=len(k))
    w.putcol("K", k)
    w.close()
    got = tables.table(path, readonly=True).taql("SELECT UNIQUE K FROM $1").getcol("K")
    same_values(got, k[first_of_each([k])])


def test_empty_selection_gives_int64_columns(t):
    result = t.taql("SELECT X + 1 AS A, any(FLAG) AS F FROM $1 WHERE R < 0")
    assert result.nrows() == 0
    assert [result.getcoldesc(c)["valueType"] for c in ("A", "F")] == ["int64", "int64"]


@pytest.mark.parametrize("clause", ["", "ORDERBY R", "ORDERBY R DESC"])
def test_errors_name_the_first_failing_row_in_result_order(t, cols, clause):
    # Texts cannot be negated; the message holds the first row's text in the result's order.
    order = {"": np.arange(NROW), "ORDERBY R": np.argsort(cols["R"]),
             "ORDERBY R DESC": np.argsort(-cols["R"])}[clause]
    with pytest.raises(Exception) as failed:
        t.taql(f"SELECT -S FROM $1 {clause}")
    assert f'cannot negate "{cols["S"][order[0]]}"' in str(failed.value)
    # An integer division by zero where K is 0, and not before: the rows kept before that
    # one are never answered.
    with pytest.raises(Exception, match="division by zero"):
        t.taql(f"SELECT 100 / K FROM $1 {clause}")


def test_a_result_of_many_cells_reads_the_same(tmp_path):
    # More cells than a result holds as values: its typed columns are held all the same.
    n = 300_000
    rng = np.random.default_rng(7)
    x = rng.normal(size=n)
    flags = rng.random((n, 4)) < 0.1
    path = str(tmp_path / "big.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0),
                                               tables.makearrcoldesc("FLAG", False, shape=[4])]), nrow=n, ack=False)
    w.putcol("X", x)
    w.putcol("FLAG", flags)
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    result = t.taql("SELECT any(FLAG) AS F, X * 3 AS A, X FROM $1")
    assert [result.getcoldesc(c)["valueType"] for c in ("F", "A", "X")] == ["boolean", "double", "double"]
    same_values(result.getcol("F"), flags.any(axis=1))
    same_values(result.getcol("A"), x * 3)
    same_values(result.getcol("X"), x)


HELD_ROWS = 300_000  # more cells than a result holds as values


@pytest.fixture(scope="module")
def held_source(tmp_path_factory):
    rng = np.random.default_rng(11)
    x = rng.normal(size=HELD_ROWS)
    k = rng.integers(-1000, 1000, HELD_ROWS).astype(np.int32)
    path = str(tmp_path_factory.mktemp("held") / "h.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0)]),
                     nrow=HELD_ROWS, ack=False)
    w.putcol("X", x)
    w.putcol("K", k)
    w.putkeyword("ORIGIN", "bench")  # keywords travel with a result
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, x, k
    t.close()


def outcome(call):
    """What a call gives: its value, or its exception's type and text."""
    try:
        return "value", call()
    except Exception as e:  # noqa: BLE001 - the exception itself is the answer compared
        return type(e), str(e)


def same_outcome(got, want):
    assert got[0] == want[0], (got, want)
    if got[0] == "value" and isinstance(want[1], np.ndarray):
        same_values(got[1], want[1])
    else:
        assert got[1] == want[1]


# A read of a computed result column Y, and NumPy's answer from y, the expected column
# (None: the answer of the result's built table is the one to match, mostly an error).
HELD_READS = [
    ("getcol", lambda r: r.getcol("Y"), lambda y: y),
    ("getcol range", lambda r: r.getcol("Y", 5, 100, 3), lambda y: y[5:5 + 300:3]),
    ("getcol from the end", lambda r: r.getcol("Y", -10), lambda y: y[-10:]),
    ("getcol none", lambda r: r.getcol("Y", 7, 0), lambda y: y[:0]),
    ("getcol past the end", lambda r: r.getcol("Y", 10, len(r.getcol("Y"))), None),
    ("getcol before the first", lambda r: r.getcol("Y", -10 ** 9), None),
    ("getcol of no column", lambda r: r.getcol("Z"), None),
    ("subscript", lambda r: r["Y"], lambda y: y),
    ("nrows", lambda r: r.nrows(), lambda y: len(y)),
    ("len", lambda r: len(r), lambda y: len(y)),
    ("getcell", lambda r: r.getcell("Y", 7), lambda y: y[7]),
    ("getcell from the end", lambda r: r.getcell("Y", -1), lambda y: y[-1]),
    ("rownumbers", lambda r: r.rownumbers(), lambda y: np.arange(len(y), dtype=np.uint64)),
    ("row", lambda r: r[3]["Y"], lambda y: y[3]),
    ("keywords", lambda r: r.getkeywords(), lambda y: {"ORIGIN": "bench"}),
    ("iswritable", lambda r: r.iswritable(), lambda y: True),
    ("getcolslice", lambda r: r.getcolslice("Y", [0], [0]), None),
]
HELD_STATEMENTS = [
    ("SELECT X * 2 + 1 AS Y FROM $1", lambda x, k: x * 2 + 1),
    ("SELECT 2 * K + 1 AS Y FROM $1 WHERE K > 0", lambda x, k: 2 * k[k > 0].astype(np.int64) + 1),
    ("SELECT X > 0 AS Y FROM $1 ORDERBY K DESC LIMIT 280000",
     lambda x, k: (x > 0)[np.argsort(-k.astype(np.int64), kind="stable")][:280000]),
    ("SELECT sin(X) AS Y FROM $1 OFFSET 1000", lambda x, k: np.sin(x[1000:])),
]


@pytest.mark.parametrize("statement, numpy", HELD_STATEMENTS, ids=[s[0] for s in HELD_STATEMENTS])
@pytest.mark.parametrize("name, read, want", HELD_READS, ids=[r[0] for r in HELD_READS])
def test_a_held_result_answers_as_its_table(held_source, statement, numpy, name, read, want):
    t, x, k = held_source
    y = numpy(x, k)
    held = outcome(lambda: read(t.taql(statement)))
    built = t.taql(statement)
    built.colnames()  # the table of the result is built
    from_table = outcome(lambda: read(built))
    if want is not None and "sin" in statement and isinstance(held[1], np.ndarray):
        np.testing.assert_array_max_ulp(held[1], np.asarray(want(y)), 1)  # two sine implementations
    elif want is not None:
        same_outcome(held, ("value", want(y)))
    same_outcome(held, from_table)


@pytest.mark.parametrize("statement, numpy", HELD_STATEMENTS[:2], ids=[s[0] for s in HELD_STATEMENTS[:2]])
def test_a_held_result_takes_writes_copies_and_statements(held_source, tmp_path, statement, numpy):
    t, x, k = held_source
    y = numpy(x, k)
    result = t.taql(statement)
    copied = str(tmp_path / "copy.tab")
    result.copy(copied)
    again = tables.table(copied, readonly=True, ack=False)
    same_values(again.getcol("Y"), y)
    again.close()
    same_values(result.taql("SELECT Y * 2 AS Z FROM $1").getcol("Z"), y * 2)
    result = t.taql(statement)
    new = np.arange(len(y), dtype=y.dtype)
    result.putcol("Y", new)
    same_values(result.getcol("Y"), new)
    result.flush()
    on_disk = tables.table(result.name(), readonly=True, ack=False)
    same_values(on_disk.getcol("Y"), new)
    on_disk.close()


# Results of at least 32 MiB per column are held in a memory file, and getcol hands out a
# copy-on-write mapping of it; smaller ones are copied.
LARGE_ROWS = 4_400_000  # a Double column of 33.6 MiB


@pytest.fixture(scope="module")
def large_source(tmp_path_factory):
    x = np.random.default_rng(5).normal(size=LARGE_ROWS)
    path = str(tmp_path_factory.mktemp("large") / "l.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=LARGE_ROWS, ack=False)
    w.putcol("X", x)
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, x, path
    t.close()


# Every road by which a computed column is written: the column walked in storage order,
# a stretch that is not the whole table, a row list, rows put back in ORDERBY's order,
# and a plain column copied from the statement's copy of it.
LARGE_STATEMENTS = [
    ("SELECT X + 1 AS Y FROM $1", lambda x: x + 1),
    ("SELECT X - 1 AS Y FROM $1 OFFSET 7 LIMIT 4399990", lambda x: x[7:4399997] - 1),
    ("SELECT X * 2 AS Y FROM $1 WHERE X > -100", lambda x: x * 2),
    ("SELECT X / 4 AS Y FROM $1 ORDERBY rowid DESC", lambda x: x[::-1] / 4),
    ("SELECT X + 0 AS Y FROM $1", lambda x: x),
]


@pytest.mark.parametrize("statement, numpy", LARGE_STATEMENTS, ids=[s[0] for s in LARGE_STATEMENTS])
def test_a_large_column_read_is_a_private_copy(large_source, tmp_path, statement, numpy):
    t, x, _ = large_source
    want = numpy(x)
    result = t.taql(statement)
    y = result.getcol("Y")
    assert not y.flags.owndata and y.flags.writeable  # the mapping, not a copy
    same_values(y, want)
    y[:] = -7.0  # every page written: each is the reader's own from here on
    y[123] = 5.0
    # Nothing written to the array reaches the result, by any later read of it.
    same_values(result.getcol("Y"), want)
    same_values(result["Y"], want)
    same_values(result.getcol("Y", 1000, 50, 7), want[1000:1350:7])
    assert result.getcell("Y", 123) == want[123]
    copied = str(tmp_path / "copy.tab")
    result.copy(copied)  # builds the result's table from the held bytes
    again = tables.table(copied, readonly=True, ack=False)
    same_values(again.getcol("Y"), want)
    again.close()
    same_values(result.getcol("Y"), want)  # read from the table now
    same_values(result.taql("SELECT Y + 1 AS Z FROM $1").getcol("Z"), want + 1)
    assert (y[:123] == -7.0).all() and y[123] == 5.0


def test_a_large_column_read_outlives_the_result_and_its_source(large_source):
    _, x, path = large_source
    source = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    result = source.taql("SELECT X + 1 AS Y FROM $1")
    a, b = result.getcol("Y"), result.getcol("Y")
    del result
    source.close()
    del source
    gc.collect()
    a[0] = 1e300  # two readers' copies share no page they write
    same_values(b, x + 1)
    assert a[0] == 1e300
    same_values(a[1:], (x + 1)[1:])
    with pytest.raises(ValueError):  # the array maps the result's memory: not resized in place
        a.resize(10)
    own = a.copy()  # a copy resizes as any array does
    own.resize(10)
    assert own[0] == 1e300 and np.array_equal(own[1:], (x + 1)[1:10])


def test_many_large_results_keep_descriptors_free(large_source):
    # Each memory file holds a descriptor: past a share of the descriptor limit, results
    # are held in memory of their own, and the program can still open its files.
    _, _, path = large_source
    script = textwrap.dedent(f"""
        import os, resource
        import numpy as np
        from tavorine import tables
        resource.setrlimit(resource.RLIMIT_NOFILE, (24, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
        t = tables.table({path!r}, readonly=True, lockoptions="nolock", ack=False)
        x = t.getcol("X")
        held = [t.taql(f"SELECT X + {{k}} AS Y FROM $1") for k in range(4)]
        reads = [r.getcol("Y") for r in held]
        assert [r.flags.owndata for r in reads] == [False, False, False, True], [r.flags.owndata for r in reads]
        for k, y in enumerate(reads):
            assert np.array_equal(y, x + k)
        opened = [os.open(os.devnull, os.O_RDONLY) for _ in range(8)]
        for fd in opened:
            os.close(fd)
        del held, reads
        again = t.taql("SELECT X + 9 AS Y FROM $1").getcol("Y")
        assert not again.flags.owndata and np.array_equal(again, x + 9)
    """)
    subprocess.run([sys.executable, "-c", script], check=True, env=os.environ.copy(), timeout=120)


CELL_ROWS = 16_400  # AMPLITUDE of [4, 64] cells: 33.6 MiB of doubles


@pytest.fixture(scope="module")
def cells_source(tmp_path_factory):
    rng = np.random.default_rng(9)
    c = (rng.normal(size=(CELL_ROWS, 4, 64)) + 1j * rng.normal(size=(CELL_ROWS, 4, 64))).astype(np.complex64)
    path = str(tmp_path_factory.mktemp("cells") / "c.tab")
    desc = tables.makearrcoldesc("C", 0, shape=[4, 64], valuetype="complex", options=4)
    w = tables.table(path, tables.maketabdesc([desc]), nrow=CELL_ROWS, ack=False)
    w.putcol("C", c)
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, c
    t.close()


def amplitudes(c):
    return np.hypot(c.real.astype(np.float64), c.imag.astype(np.float64))


# Held result columns of every size the memory takes apart: below a page, above a huge
# page, and at least 32 MiB (whose first private copy moves them into a memory file):
# scalars, array cells the evaluator writes in place (from the first row, or a stretch),
# and cells of listed rows.
# Amplitudes are within an ulp of NumPy's.
HELD_SIZES = [
    ("below a page", "SELECT X + 1 AS Y FROM $1 LIMIT 100", lambda x, c: x[:100] + 1),
    ("above a huge page", "SELECT X + 1 AS Y FROM $1 LIMIT 300000", lambda x, c: x[:300000] + 1),
    ("32 MiB of scalars", "SELECT X + 1 AS Y FROM $1", lambda x, c: x + 1),
    ("32 MiB of cells", "SELECT AMPLITUDE(C) AS Y FROM $2", lambda x, c: amplitudes(c)),
    ("cells of a stretch", "SELECT AMPLITUDE(C) AS Y FROM $2 OFFSET 1001 LIMIT 9000",
     lambda x, c: amplitudes(c[1001:10001])),
    ("cells of listed rows", "SELECT AMPLITUDE(C) AS Y FROM $2 WHERE rowid() % 5 != 1",
     lambda x, c: amplitudes(c[np.arange(len(c)) % 5 != 1])),
]


def near_values(got, want):
    if isinstance(want, np.ndarray) and want.ndim == 3:
        np.testing.assert_array_max_ulp(np.asarray(got), want, 1)
    else:
        same_values(got, want)


def getcol_written_then_again(r, _):
    first = r.getcol("Y")
    first[...] = -1.0
    return r.getcol("Y")


def getcol_on_two_threads(r, _):
    got = [None, None]

    def read(i):
        got[i] = r.getcol("Y")

    threads = [threading.Thread(target=read, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    got[0][...] = -1.0  # the two copies share no page either writes
    return got[1]


def getcol_while_cells_are_read(r, _):
    stop = threading.Event()
    cells = []

    def read_cells():
        while not stop.is_set():
            cells.append(r.getcell("Y", len(cells) % 100))

    thread = threading.Thread(target=read_cells)
    thread.start()
    try:
        whole = r.getcol("Y")
    finally:
        stop.set()
        thread.join()
    same_values(np.array(cells[:100]), whole[:len(cells[:100])])
    return whole


def selected_into(r, tmp_path):
    path = str(tmp_path / "into.tab")
    tables.taql(f"SELECT Y INTO '{path}' FROM $1", [r]).close()
    with tables.table(path, readonly=True, ack=False) as again:
        return again.getcol("Y")


def copied(r, tmp_path):
    path = str(tmp_path / "copy.tab")
    r.copy(path)
    with tables.table(path, readonly=True, ack=False) as again:
        return again.getcol("Y")


HELD_READERS = [
    ("getcol", lambda r, _: r.getcol("Y"), lambda y: y),
    ("getcol written, then again", getcol_written_then_again, lambda y: y),
    ("getcol rows apart", lambda r, _: r.getcol("Y", 3, 40, 2), lambda y: y[3:83:2]),
    ("getcell", lambda r, _: np.array([r.getcell("Y", i) for i in (0, 57, -1)]), lambda y: y[[0, 57, -1]]),
    ("getcolslice", lambda r, _: r.getcolslice("Y", [1, 2], [2, 40], [1, 3]) if np.ndim(r.getcell("Y", 0)) else None,
     lambda y: y[:, 1:3, 2:41:3] if y.ndim == 3 else None),
    ("iteration", lambda r, _: np.array([row["Y"] for row in itertools.islice(r, 5)]), lambda y: y[:5]),
    ("a result of the result", lambda r, _: r.taql("SELECT Y * 2 AS Z FROM $1").getcol("Z"), lambda y: y * 2),
    ("SELECT INTO", selected_into, lambda y: y),
    ("copy", copied, lambda y: y),
    ("getcol on two threads", getcol_on_two_threads, lambda y: y),
    ("getcol while cells are read", getcol_while_cells_are_read, lambda y: y),
]


@pytest.mark.parametrize("name, read, want", HELD_READERS, ids=[r[0] for r in HELD_READERS])
@pytest.mark.parametrize("size, statement, numpy", HELD_SIZES, ids=[s[0] for s in HELD_SIZES])
def test_every_reader_of_a_held_column_as_its_first(large_source, cells_source, tmp_path, size, statement, numpy,
                                                    name, read, want):
    x, c = large_source[1], cells_source[1]
    y = numpy(x, c)
    result = tables.taql(statement, [large_source[0], cells_source[0]])
    near_values(read(result, tmp_path), want(y))
    near_values(result.getcol("Y"), y)  # nothing a reader did reached the result
    result.close()


@pytest.mark.parametrize("size, statement, numpy", HELD_SIZES, ids=[s[0] for s in HELD_SIZES])
def test_a_held_column_outlives_its_sources(large_source, cells_source, size, statement, numpy):
    sources = [tables.table(source[0].name(), readonly=True, lockoptions="nolock", ack=False)
               for source in (large_source, cells_source)]
    result = tables.taql(statement, sources)
    for source in sources:
        source.close()
    del sources
    gc.collect()
    near_values(result.getcol("Y"), numpy(large_source[1], cells_source[1]))


def test_a_large_column_failing_halfway_leaves_nothing_held(large_source):
    # A division by zero in row 4000000: the 34 MiB column built up to there is let go.
    def mapped_bytes():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmSize:")) * 1024

    statement = "SELECT 1 / (rowid() - 4000000) AS Y FROM $1"
    with pytest.raises(RuntimeError, match="row 4000000: division by zero"):
        tables.taql(statement, [large_source[0]])
    before = mapped_bytes()
    for _ in range(3):
        with pytest.raises(RuntimeError, match="row 4000000: division by zero"):
            tables.taql(statement, [large_source[0]])
    assert mapped_bytes() - before < 16 << 20


# Array columns of a fixed shape are read a block of rows at a time by the reductions over
# them; rows taken in few-row blocks (a sparse WHERE) are read through the whole column.
@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    rng = np.random.default_rng(21)
    cols = {
        "F": rng.random((NROW, 3, 5)) < 0.04,
        "A": rng.normal(size=(NROW, 2, 3)),
        "I": rng.integers(-9, 9, (NROW, 2, 2)).astype(np.int32),
        "K": rng.integers(-50, 50, NROW).astype(np.int32),
        "R": rng.permutation(NROW).astype(np.int32),
    }
    cols["F"][17] = True  # a row with every flag set
    path = str(tmp_path_factory.mktemp("arrays") / "a.tab")
    desc = tables.maketabdesc([
        tables.makearrcoldesc("F", False, shape=[3, 5]), tables.makearrcoldesc("A", 0.0, shape=[2, 3]),
        tables.makearrcoldesc("I", 0, shape=[2, 2]), tables.makescacoldesc("K", 0), tables.makescacoldesc("R", 0),
    ])
    w = tables.table(path, desc, nrow=NROW, ack=False)
    for name, values in cols.items():
        w.putcol(name, values)
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, cols
    t.close()


REDUCTIONS = [
    ("any(F)", lambda c: c["F"].any(axis=(1, 2))),
    ("all(F)", lambda c: c["F"].all(axis=(1, 2))),
    ("ntrue(F)", lambda c: c["F"].sum(axis=(1, 2)).astype(np.int64)),
    ("nfalse(F) + 1", lambda c: (~c["F"]).sum(axis=(1, 2)).astype(np.int64) + 1),
    ("max(I)", lambda c: c["I"].max(axis=(1, 2)).astype(np.int64)),
    ("sum(I) * 2", lambda c: c["I"].sum(axis=(1, 2)).astype(np.int64) * 2),
    ("any(A > 1.5)", lambda c: (c["A"] > 1.5).any(axis=(1, 2))),
]
ARRAY_ROWS = [
    ("", lambda c: np.arange(NROW)),
    ("OFFSET 100 LIMIT 8000", lambda c: np.arange(100, 8100)),
    ("WHERE K > 0", lambda c: np.flatnonzero(c["K"] > 0)),
    ("WHERE R % 50 = 0", lambda c: np.flatnonzero(c["R"] % 50 == 0)),
    ("ORDERBY R DESC", lambda c: np.argsort(-c["R"], kind="stable")),
]


@pytest.mark.parametrize("clause, positions", ARRAY_ROWS, ids=[a[0] or "table order" for a in ARRAY_ROWS])
@pytest.mark.parametrize("expr, numpy", REDUCTIONS, ids=[r[0] for r in REDUCTIONS])
def test_array_reductions_give_numpys_values(arrays, expr, numpy, clause, positions):
    t, cols = arrays
    want = numpy(cols)[positions(cols)]
    same_values(t.taql(f"SELECT {expr} AS Y FROM $1 {clause}").getcol("Y"), want)
    # The same rows through a reference table, whose rows the windows are read through.
    if clause.startswith("WHERE"):
        selected = t.query(clause[len("WHERE "):])
        same_values(selected.taql(f"SELECT {expr} AS Y FROM $1").getcol("Y"), want)


@pytest.mark.parametrize("name", ["X", "K", "L", "B", "U", "H", "W"])
@pytest.mark.parametrize("clause, rows", [("", slice(None)), ("OFFSET 4097 LIMIT 3000", slice(4097, 7097))],
                         ids=["table order", "a stretch"])
def test_a_renamed_column_gives_the_stored_values_and_type(t, cols, name, clause, rows):
    # A stored column under another name is read straight into the result's column.
    got = t.taql(f"SELECT {name} AS Y FROM $1 {clause}").getcol("Y")
    assert got.dtype == cols[name].dtype
    same_values(got, cols[name][rows])
