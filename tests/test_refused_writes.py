"""Writes that cannot land where they were sent are refused whole: a selection of a table
takes no writes that would never reach it, a row range past the end or a value that
fails part-way writes no cell, no integer wraps into another number, and an ALTER TABLE
that fails in a later sub-command changes nothing. Every refusal is held to the bytes of
the table directory, hashed before and after."""
import hashlib
import os

import numpy as np
import pytest

from tavorine import tables

NROW = 20


def digest(path):
    """The bytes of every file below the directory, by relative path."""
    out = {}
    for root, _dirs, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                out[os.path.relpath(full, path)] = hashlib.sha256(f.read()).hexdigest()
    return out


def scalar(name, vt, default=0):
    return tables.makescacoldesc(name, default, valuetype=vt)


def array(name, vt, shape, default=0):
    return tables.makearrcoldesc(name, default, shape=shape, valuetype=vt)


def make(path):
    desc = tables.maketabdesc([
        scalar("I", "int"), scalar("SH", "short"), scalar("UC", "uchar"), scalar("US", "ushort"),
        scalar("UI", "uint"), scalar("L", "int64"), scalar("X", "double"), scalar("S", "string", ""),
        array("A", "double", [2]), array("AI", "int", [2]), array("AS", "string", [2], ""),
    ])
    t = tables.table(str(path), desc, nrow=NROW)
    rows = np.arange(NROW)
    t.putcol("I", rows % 4)
    t.putcol("X", rows * 1.5)
    t.putcol("L", rows * 10**12)
    t.putcol("S", [f"s{r}" for r in rows])
    t.putcol("A", np.stack([rows * 1.0, -rows * 1.0], axis=1))
    t.putcol("AI", np.stack([rows, rows + 1], axis=1).astype(np.int32))
    t.putkeyword("KEEP", 1)
    t.flush()
    return t


@pytest.fixture
def t(tmp_path):
    table = make(tmp_path / "t")
    yield table
    table.close()


def refused(t, call, exception, *texts):
    """Runs a call that must be refused; the table directory must not change, also when
    the table is flushed and closed afterwards."""
    before = digest(t.name())
    with pytest.raises(exception) as raised:
        call()
    for text in texts:
        assert text in str(raised.value)
    t.flush()
    assert digest(t.name()) == before
    return raised.value


# ---------------------------------------------------------------------------------------
# Selections of one table through taql() and select_run()

REFERENCE_TEXT = "this is a reference table (a query()/sort() result)"
COPY_TEXT = "this is a copy of the selected rows"

# Every write a table object offers, each given a value the column takes.
WRITES = [
    lambda s: s.putcol("X", np.zeros(s.nrows())),
    lambda s: s.putcol("X", {"r0": 1.0}),
    lambda s: s.putcell("X", 0, 2.0),
    lambda s: s.putvarcol("A", {"r0": np.ones(2)}),
    lambda s: s.putcolslice("A", np.ones((1, 1)), [1], [1]),
    lambda s: s.putkeyword("NEW", 1),
    lambda s: s.putkeywords({"NEW": 1}),
    lambda s: s.putcolkeyword("X", "NEW", 1),
    lambda s: s.removekeyword("KEEP"),
    lambda s: s.addrows(1),
    lambda s: s.removerows([0]),
    lambda s: s.addcols(tables.makescacoldesc("NEWCOL", 0)),
    lambda s: s.removecols(["X"]),
    lambda s: tables.taql("UPDATE $1 SET X = 7", [s]),
]


def source_values(t):
    return {name: t.getcol(name) for name in ("I", "X", "L", "S", "A")}


def selected(values, rows):
    return {name: (np.asarray(v)[rows] if not isinstance(v, list) else [v[r] for r in rows])
            for name, v in values.items()}


ALL = "I, SH, UC, US, UI, L, X, S, A, AI, AS"

# (statement, tables given, rows it picks from the source as NumPy finds them, kind)
# kind: "reference" (rows of the source), "projection" (rows of the source, some of its
# columns under the list's names), "copy" (a read-only copy of stored columns of a table
# named by path), "scratch" (computed values, writable).
SELECTIONS = [
    ("SELECT * FROM $1 WHERE I == 1", "list", lambda v: np.flatnonzero(v["I"] == 1), "reference"),
    ("select * from $1 where I == 1;", "method", lambda v: np.flatnonzero(v["I"] == 1), "reference"),
    ("SELECT * FROM $1 WHERE I > 1 ORDERBY X DESC LIMIT 4 OFFSET 1", "list",
     lambda v: np.flatnonzero(v["I"] > 1)[::-1][1:5], "reference"),
    (f"SELECT {ALL} FROM $1 WHERE X < 10", "list", lambda v: np.flatnonzero(v["X"] < 10), "reference"),
    # A table named by path is read under its lock: its rows are copied.
    ("SELECT * FROM {path} WHERE I == 2", "none", lambda v: np.flatnonzero(v["I"] == 2), "copy"),
    ("SELECT * FROM $2 WHERE I == 3", "second", lambda v: np.flatnonzero(v["I"] == 3), "reference"),
    ("SELECT * FROM $1 WHERE X > [SELECT X FROM $1 WHERE I == 3][0]", "list",
     lambda v: np.flatnonzero(v["X"] > v["X"][v["I"] == 3][0]), "reference"),
    ("SELECT X, I, A FROM $1 WHERE I == 1", "list", lambda v: np.flatnonzero(v["I"] == 1), "projection"),
    ("SELECT I AS ANTENNA, X, A FROM $1 WHERE I != 1", "method", lambda v: np.flatnonzero(v["I"] != 1), "projection"),
    ("SELECT A, X FROM {path} ORDERBY X DESC", "none", lambda v: np.arange(NROW)[::-1], "copy"),
    ("SELECT * FROM $1 WHERE I == 1 ORDERBY X DESC", "select_run", lambda v: np.flatnonzero(v["I"] == 1)[::-1],
     "reference"),
    ("SELECT A, X FROM $1 WHERE I == 1", "select_run", lambda v: np.flatnonzero(v["I"] == 1), "projection"),
    ("SELECT X * 2 AS X2 FROM $1 WHERE I == 1", "list", lambda v: np.flatnonzero(v["I"] == 1), "scratch"),
    ("SELECT UNIQUE I FROM $1", "list", None, "scratch"),
    ("SELECT I, gcount() AS N FROM $1 GROUPBY I", "list", None, "scratch"),
]


@pytest.mark.parametrize("statement, given, rows_of, kind", SELECTIONS)
def test_selection_kinds(t, statement, given, rows_of, kind):
    values = source_values(t)
    text = statement.replace("{path}", t.name())
    if given == "method":
        s = t.taql(text)
    elif given == "select_run":
        s = t.select_run(text)
    elif given == "none":
        s = tables.taql(text)
    elif given == "second":
        other = make(os.path.join(os.path.dirname(t.name()), "other"))
        s = tables.taql(text, [other, t])
    else:
        s = tables.taql(text, [t])
    if rows_of is not None:
        rows = rows_of(values)
        assert s.nrows() == len(rows)
        if kind != "scratch":
            for name in s.colnames():
                origin = {"ANTENNA": "I"}.get(name, name)
                if origin in values:
                    expected = selected(values, rows)[origin]
                    np.testing.assert_array_equal(np.asarray(s.getcol(name)), np.asarray(expected))
    if kind in ("reference", "projection"):
        np.testing.assert_array_equal(s.rownumbers(), rows.astype(np.uint64))
    elif rows_of is not None:
        np.testing.assert_array_equal(s.rownumbers(), np.arange(s.nrows(), dtype=np.uint64))
    if kind == "scratch":
        assert s.iswritable()
        name = s.colnames()[0]
        s.putcell(name, 0, s.getcell(name, 0))
        return
    assert not s.iswritable()
    before = digest(t.name())
    for write in WRITES:
        with pytest.raises((ValueError, RuntimeError)) as raised:
            write(s)
        assert "read-only" in str(raised.value)
        if raised.type is ValueError:  # the engine words its refusal of a statement on a reference itself
            assert (REFERENCE_TEXT if kind == "reference" else COPY_TEXT) in str(raised.value)
            assert "write through the source table" in str(raised.value)
    s.flush()
    t.flush()
    assert digest(t.name()) == before
    assert t.getcol("X").tolist() == values["X"].tolist()


def test_selection_of_a_reference_names_its_source_rows(t):
    q = t.query("I >= 2")
    s = tables.taql("SELECT * FROM $1 WHERE X > 10", [q])
    x = t.getcol("X")
    i = t.getcol("I")
    np.testing.assert_array_equal(s.rownumbers(), np.flatnonzero((i >= 2) & (x > 10)).astype(np.uint64))
    np.testing.assert_array_equal(s.getcol("X"), x[(i >= 2) & (x > 10)])


def test_selection_sees_pending_writes(t):
    t.putcol("I", np.full(NROW, 3))
    s = tables.taql("SELECT * FROM $1 WHERE I == 3", [t])
    np.testing.assert_array_equal(s.rownumbers(), np.arange(NROW, dtype=np.uint64))


# ---------------------------------------------------------------------------------------
# Row ranges past the end and values that fail part-way

def strings(n):
    return [f"v{i}" for i in range(n)]


RANGES = [
    # (call, exception, text)
    (lambda t: t.putcol("X", np.zeros(NROW + 1)), RuntimeError, "row 20 is out of range (table has 20 rows)"),
    (lambda t: t.putcol("X", np.zeros(5), 18), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("X", np.zeros(5), -3), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("X", [1.0] * (NROW + 1)), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("I", np.arange(NROW + 1, dtype=np.int16)), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("S", strings(NROW + 1)), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("A", np.zeros((NROW + 1, 2))), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("A", np.zeros((3, 2)).tolist(), NROW - 1), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcol("X", {"r0": 1.0, "r5": 2.0, "r25": 3.0}), RuntimeError, "row 25 is out of range"),
    (lambda t: t.putcol("AS", {"shape": [NROW + 1, 2], "array": strings(2 * NROW + 2)}), RuntimeError,
     "row 20 is out of range"),
    (lambda t: t.putvarcol("A", {f"r{i}": np.ones(2) for i in range(1, NROW + 2)}), RuntimeError,
     "row 20 is out of range"),
    (lambda t: t.putcell("X", NROW, 1.0), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcolslice("A", np.ones((5, 1)), [1], [1], NROW - 3), RuntimeError, "row 20 is out of range"),
    (lambda t: t.putcolslice("A", np.ones((5, 2)), [], [], NROW - 3), RuntimeError, "row 20 is out of range"),
    # A value that fails to convert part-way.
    (lambda t: t.putcol("X", [1.0] * 9 + ["a"]), TypeError, "string cannot be stored in column X"),
    (lambda t: t.putcol("X", {"r0": 1.0, "r1": "a"}), TypeError, "string cannot be stored in column X"),
    (lambda t: t.putvarcol("A", {"r0": np.ones(2), "r1": np.ones(3)}), ValueError, "does not match column A"),
    (lambda t: t.putcol("A", [[1.0, 2.0]] * 3 + [[1.0, 2.0, 3.0]]), ValueError, ""),
    (lambda t: t.putcol("I", [1] * 5 + [2**40]), OverflowError, "does not fit column I"),
    (lambda t: t.putcolslice("A", np.ones((3, 1)), [3], [3]), ValueError, "does not lie inside"),
]


@pytest.mark.parametrize("call, exception, text", RANGES)
def test_refused_writes_write_nothing(t, call, exception, text):
    before = {name: t.getcol(name) for name in ("X", "I", "S", "A")}
    refused(t, lambda: call(t), exception, text)
    for name, values in before.items():
        np.testing.assert_array_equal(np.asarray(t.getcol(name)), np.asarray(values))
    t.close()
    reopened = tables.table(t.name(), readonly=True)
    np.testing.assert_array_equal(reopened.getcol("X"), before["X"])
    reopened.close()


# ---------------------------------------------------------------------------------------
# Integers beyond their type, on every road

INT64_MAX = 2**63 - 1

INTEGERS = [
    # (call, exception, texts that must appear)
    (lambda t: t.putkeyword("K", 2**64 + 5), OverflowError, ["keyword K", "18446744073709551621", "Int64"]),
    (lambda t: t.putkeyword("K", INT64_MAX + 1), OverflowError, ["keyword K", str(INT64_MAX + 1)]),
    (lambda t: t.putkeyword("K", -(2**63) - 1), OverflowError, ["keyword K", str(-(2**63) - 1)]),
    (lambda t: t.putkeyword("K", 2**200), OverflowError, ["keyword K", "Int64"]),
    (lambda t: t.putkeyword("U", np.uint64(2**64 - 1)), OverflowError, ["keyword U", "18446744073709551615"]),
    (lambda t: t.putcolkeyword("I", "K", 2**65), OverflowError, ["keyword K of column I", str(2**65)]),
    (lambda t: t.putkeyword("R", {"a": 2**64}), OverflowError, ["keyword R.a", str(2**64)]),
    (lambda t: t.putkeyword("R", {"a": {"b": {"c": [1, 2**64]}}}), OverflowError, ["keyword R.a.b.c", str(2**64)]),
    (lambda t: t.putkeyword("L", [1, 2, 2**64]), OverflowError, ["keyword L", str(2**64)]),
    (lambda t: t.putkeyword("T", (2**70,)), OverflowError, ["keyword T", str(2**70)]),
    (lambda t: t.putkeywords({"OK": 1, "BAD": 2**64}), OverflowError, ["keyword BAD"]),
    (lambda t: t.putcolkeywords("X", {"OK": 1, "BAD": {"x": 2**64}}), OverflowError, ["keyword BAD.x of column X"]),
    (lambda t: t.putkeyword("A", np.array([2**63], dtype=np.uint64)), TypeError, ["keyword A", "uint64"]),
    # Cells.
    (lambda t: t.putcell("I", 0, 3e10), OverflowError, ["30000000000", "column I", "int32"]),
    (lambda t: t.putcell("I", 0, float("nan")), OverflowError, ["nan", "column I"]),
    (lambda t: t.putcell("L", 0, 1e19), OverflowError, ["column L", "int64"]),
    (lambda t: t.putcell("SH", 0, 40000), OverflowError, ["40000", "column SH", "int16"]),
    (lambda t: t.putcol("I", [1.0, 3e10] + [0.0] * 18), OverflowError, ["column I"]),
    (lambda t: t.putcol("UC", np.full(NROW, -1)), OverflowError, ["-1", "column UC", "uint8"]),
    (lambda t: t.putvarcol("I", {"r0": 1, "r1": 2**33}), OverflowError, ["column I"]),
    (lambda t: t.putcolslice("AI", np.full((1, 2), 5e9), [], []), OverflowError, ["column AI"]),
    (lambda t: t.putcol("AI", [[1, 2**40]] * NROW), OverflowError, ["column AI"]),
    # TaQL UPDATE: constants, columns, expressions, arrays.
    (lambda t: tables.taql("UPDATE $1 SET SH = 40000", [t]), RuntimeError, ["column SH", "40000", "Short"]),
    (lambda t: tables.taql("UPDATE $1 SET I = 1099511627776", [t]), RuntimeError, ["column I", "1099511627776", "Int"]),
    (lambda t: tables.taql("UPDATE $1 SET I = 3.7e9", [t]), RuntimeError, ["column I", "Int"]),
    (lambda t: tables.taql("UPDATE $1 SET I = 1e308 * 10", [t]), RuntimeError, ["column I", "inf"]),
    (lambda t: tables.taql("UPDATE $1 SET UC = -1 WHERE X > 3", [t]), RuntimeError, ["column UC", "-1", "UChar"]),
    (lambda t: tables.taql("UPDATE $1 SET US = 70000", [t]), RuntimeError, ["column US", "70000", "UShort"]),
    (lambda t: tables.taql("UPDATE $1 SET UI = -1", [t]), RuntimeError, ["column UI", "-1", "UInt"]),
    (lambda t: tables.taql("UPDATE $1 SET L = 1e19", [t]), RuntimeError, ["column L", "Int64"]),
    (lambda t: tables.taql("UPDATE $1 SET I = L", [t]), RuntimeError, ["column I", "Int"]),
    (lambda t: tables.taql("UPDATE $1 SET X = 1, I = X * 1e9", [t]), RuntimeError, ["column I"]),
    (lambda t: tables.taql("UPDATE $1 SET I = iif(ROWID() == 19, 5000000000, 1)", [t]), RuntimeError,
     ["column I", "5000000000"]),
    (lambda t: tables.taql("UPDATE $1 SET AI = array(1, 5000000000)", [t]), RuntimeError, ["column AI", "5000000000"]),
    (lambda t: tables.taql("UPDATE $1 SET AI = array(X * 1e9, 1)", [t]), RuntimeError, ["column AI"]),
    # TaQL INSERT of values and of another table's rows.
    (lambda t: tables.taql("INSERT INTO $1 (I) SELECT 5000000000 AS I FROM $1 LIMIT 1", [t]), RuntimeError,
     ["column I", "5000000000", "Int"]),
    (lambda t: tables.taql("INSERT INTO $1 (SH, X) SELECT I * 20000, X FROM $1", [t]), RuntimeError,
     ["column SH", "Short"]),
    (lambda t: tables.taql("INSERT INTO $1 (AI) SELECT array(L, 1) FROM $1 LIMIT 2", [t]), RuntimeError,
     ["column AI"]),
]


@pytest.mark.parametrize("call, exception, texts", INTEGERS)
def test_integers_never_wrap(t, call, exception, texts):
    keywords = t.getkeywords()
    nrow = t.nrows()
    refused(t, lambda: call(t), exception, *texts)
    assert t.getkeywords() == keywords
    assert t.getcolkeywords("X") == {} and t.getcolkeywords("I") == {}
    assert t.nrows() == nrow


@pytest.mark.parametrize("value, stored", [
    (INT64_MAX, INT64_MAX), (-(2**63), -(2**63)), (np.uint64(2**63 - 1), INT64_MAX), (2**31, 2**31),
])
def test_keyword_integers_at_the_edge_are_kept(t, value, stored):
    t.putkeyword("K", value)
    t.putkeyword("R", {"a": [value, 1]})
    t.flush()
    assert t.getkeyword("K") == stored
    assert list(t.getkeyword("R")["a"]) == [stored, 1]


def test_update_at_the_edge_of_the_type_is_stored(t):
    tables.taql("UPDATE $1 SET SH = -32768, UC = 255, I = 2147483647.9, UI = 4294967295", [t])
    assert set(t.getcol("SH")) == {-32768}
    assert set(t.getcol("UC")) == {255}
    assert set(t.getcol("I")) == {2147483647}
    assert set(t.getcol("UI")) == {4294967295}


# ---------------------------------------------------------------------------------------
# ALTER TABLE with several sub-commands

ALTERS = [
    ("ALTER TABLE $1 RENAME I TO II RENAME NOPE TO X", "column NOPE does not exist"),
    ("ALTER TABLE $1 ADD COLUMN N I4 DROP COLUMN NOPE", "ALTER DROP: no column NOPE"),
    ("ALTER TABLE $1 SET K = 1 ADD COLUMN I I4", "ALTER ADD: column I already exists"),
    ("ALTER TABLE $1 DROP COLUMN I RENAME I TO J", "column I does not exist"),
    ("ALTER TABLE $1 RENAME I TO J ADD COLUMN J I4", "ALTER ADD: column J already exists"),
    ("ALTER TABLE $1 REMOVE KEEP DROP X DROP X", "ALTER DROP: no column X"),
    ("ALTER TABLE {path} ADD N I4 RENAME N TO X", "X"),
]


@pytest.mark.parametrize("statement, text", ALTERS)
def test_alter_fails_whole(t, statement, text):
    names = t.colnames()
    keywords = t.getkeywords()
    given = [] if "{path}" in statement else [t]
    refused(t, lambda: tables.taql(statement.replace("{path}", t.name()), given), RuntimeError, text)
    assert t.colnames() == names
    assert t.getkeywords() == keywords


def test_alter_sub_commands_build_on_one_another(t):
    tables.taql("ALTER TABLE $1 RENAME I TO J ADD COLUMN I I4 SET K = 5 DROP COLUMN SH", [t])
    assert "SH" not in t.colnames() and "J" in t.colnames() and "I" in t.colnames()
    assert t.getkeyword("K") == 5
    np.testing.assert_array_equal(t.getcol("J"), np.arange(NROW) % 4)
