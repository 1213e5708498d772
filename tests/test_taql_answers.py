"""TaQL answers held against NumPy on the same data: comparisons, names that are no
columns, IN with a subquery, sort keys, complex values, array indexes, read-only objects,
locks of tables named by path, long conditions and the tables every statement returns."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import tavorine
from tavorine import tables

NROW = 40


@pytest.fixture
def path(tmp_path):
    """Columns for comparisons and sorting, with NaN in Z, and a complex array column."""
    p = str(tmp_path / "t.tab")
    rng = np.random.default_rng(45)
    desc = tables.maketabdesc([
        tables.makescacoldesc("ID", 0), tables.makescacoldesc("A", 0), tables.makescacoldesc("Z", 0.0),
        tables.makescacoldesc("FLAG", False), tables.makescacoldesc("NAME", ""),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]),
        tables.makearrcoldesc("DATA", 0j, shape=[4, 2], valuetype="complex"),
    ])
    t = tables.table(p, desc, nrow=NROW)
    t.putcol("ID", np.arange(NROW, dtype=np.int32))
    t.putcol("A", rng.integers(0, 4, NROW).astype(np.int32))
    z = rng.random(NROW)
    z[::7] = np.nan
    t.putcol("Z", z)
    t.putcol("FLAG", rng.random(NROW) < 0.3)
    t.putcol("NAME", np.array([f"n{i % 5}" for i in range(NROW)]))
    t.putcol("UVW", rng.normal(size=(NROW, 3)))
    t.putcol("DATA", (rng.normal(size=(NROW, 4, 2)) + 1j * rng.normal(size=(NROW, 4, 2))).astype(np.complex64))
    t.close()
    return p


@pytest.fixture
def t(path):
    return tables.table(path, readonly=True)


def col(t, name):
    return t.getcol(name)


# Each query selects the rows NumPy's mask selects.
@pytest.mark.parametrize("query, mask", [
    ("FLAG = FALSE", lambda c: ~c["FLAG"]),
    ("FLAG == TRUE", lambda c: c["FLAG"]),
    ("FLAG != TRUE", lambda c: ~c["FLAG"]),
    ("FLAG < 1", lambda c: ~c["FLAG"]),
    ("A = FLAG", lambda c: c["A"] == c["FLAG"]),
    ("Z >= 0.5", lambda c: c["Z"] >= 0.5),
    ("Z < 0.5", lambda c: c["Z"] < 0.5),
    ("Z = Z", lambda c: c["Z"] == c["Z"]),
    ("Z != Z", lambda c: c["Z"] != c["Z"]),
    ("NOT (Z < 0.5)", lambda c: ~(c["Z"] < 0.5)),
    ("Z > A", lambda c: c["Z"] > c["A"]),
    ("A IN (1, 3.0, TRUE)", lambda c: np.isin(c["A"], [1, 3])),
    # Every value is in a set of itself but NaN, which IN finds no more than == does.
    ("Z IN (Z)", lambda c: np.isin(c["Z"], c["Z"])),
    ("NAME > 'n2'", lambda c: c["NAME"] > "n2"),
    ("A NOT IN (0)", lambda c: c["A"] != 0),
])
def test_comparisons_select_the_rows_numpy_selects(t, query, mask):
    c = {name: np.asarray(col(t, name)) for name in ("ID", "A", "Z", "FLAG", "NAME")}
    assert t.query(query).rownumbers().tolist() == np.flatnonzero(mask(c)).tolist()
    # The taql road (a scratch result) agrees with the reference-table road.
    got = tables.taql(f"SELECT ID FROM $1 WHERE {query}", [t])
    assert (got.getcol("ID").tolist() if got.nrows() else []) == np.flatnonzero(mask(c)).tolist()


# Misspelt names, aggregates in WHERE, kinds without a comparison and row failures are
# errors of the statement, and a changing statement that fails writes nothing.
@pytest.mark.parametrize("statement, message", [
    ("SELECT ID FROM $1 WHERE ANTENA1 == 0", "attribute `ANTENA1` of table does not exist"),
    ("SELECT ID FROM $1 WHERE A > GMEAN(A)", "aggregate function GMEAN cannot be used in WHERE"),
    ("SELECT ID FROM $1 WHERE NOSUCHFN(A) > 0", "unknown column or function: NOSUCHFN"),
    ("SELECT ID FROM $1 ORDERBY AA", "attribute `AA` of table does not exist"),
    ("SELECT ID FROM $1 WHERE ID > 'abc'", "row 0: cannot compare an integer with a text"),
    ("SELECT ID FROM $1 WHERE any(UVW > ARRAY(1, 2))", "row 0: cannot compare an array of shape [3] with an array of shape [2]"),
    ("SELECT ID FROM $1 WHERE 10 / (ID - 3) > 1", "row 3: division by zero"),
    ("SELECT ID FROM $1 WHERE UVW[3] > 0", "row 0: index 3 is out of range for UVW of shape [3]"),
    ("SELECT DATA[-9] FROM $1", "row 0: index -9 is out of range for DATA of shape [4, 2]"),
    ("SELECT ID FROM $1 WHERE SQRT(NAME) > 0", 'row 0: SQRT on non-number "n0"'),
    ("SELECT SQRT(DATA) FROM $1", "row 0: SQRT on non-number an array of 8 elements"),
    ("COUNT FROM $1 WHERE ANTENA1 == 0", "attribute `ANTENA1` of table does not exist"),
    ("SELECT GCOUNT() FROM $1 GROUPBY A HAVING GMIN(ID) / 0 > 1", "division by zero"),
    ("UPDATE $1 SET A = 5 WHERE ANTENA1 == 0", "attribute `ANTENA1` of table does not exist"),
    ("UPDATE $1 SET A = ANTENA1", "attribute `ANTENA1` of table does not exist"),
    ("UPDATE $1 SET A = 10 / (ID - 30)", "row 30: division by zero"),
    ("DELETE FROM $1 WHERE 1 / (ID - 5) > 0", "row 5: division by zero"),
])
def test_errors_end_the_statement_and_write_nothing(path, statement, message):
    t = tables.table(path, readonly=False)
    before = {name: t.getcol(name) for name in ("ID", "A")}
    with pytest.raises(RuntimeError, match=f"^(TaQL error: )?{__import__('re').escape(message)}$"):
        tables.taql(statement, [t])
    t2 = tables.table(path, readonly=True)
    assert t2.nrows() == NROW
    for name, values in before.items():
        np.testing.assert_array_equal(t2.getcol(name), values)
    with pytest.raises(RuntimeError, match="ANTENA1"):
        t2.query("ANTENA1 == 0")


@pytest.mark.parametrize("where, mask", [
    ("A IN ([SELECT A FROM $1 WHERE ID < 3])", lambda c: np.isin(c["A"], c["A"][:3])),
    ("A IN ([SELECT A FROM $1 WHERE ID < 0])", lambda c: np.zeros(NROW, bool)),
    ("A NOT IN ([SELECT A FROM $1 WHERE ID < 0])", lambda c: np.ones(NROW, bool)),
    ("ID IN ([SELECT ID * 2 FROM $1], 1)", lambda c: (c["ID"] % 2 == 0) | (c["ID"] == 1)),
])
def test_in_a_subquery_compares_with_its_values(t, where, mask):
    c = {name: col(t, name) for name in ("ID", "A")}
    got = tables.taql(f"SELECT ID FROM $1 WHERE {where}", [t])
    assert (got.getcol("ID").tolist() if got.nrows() else []) == np.flatnonzero(mask(c)).tolist()


# Each key's DESC reverses that key only; equal rows keep their order (np.lexsort is
# stable, its last key the first).
@pytest.mark.parametrize("keys, lexsort", [
    ("A DESC, ID", lambda c: np.lexsort((c["ID"], -c["A"]))),
    ("A DESC, NAME DESC", lambda c: np.lexsort((np.arange(NROW), -c["N"], -c["A"]))),
    ("A, NAME DESC", lambda c: np.lexsort((-c["N"], c["A"]))),
    ("FLAG DESC, A", lambda c: np.lexsort((c["A"], -c["FLAG"].astype(int)))),
    ("NAME", lambda c: np.lexsort((c["N"],))),
    ("NAME DESC", lambda c: np.lexsort((-c["N"],))),
])
def test_sort_keys_order_as_lexsort(t, keys, lexsort):
    c = {name: col(t, name) for name in ("ID", "A", "FLAG")}
    c["N"] = np.array([int(s[1:]) for s in col(t, "NAME")])  # n0..n4 sort as their digit
    want = lexsort(c).tolist()
    assert t.sort(keys).rownumbers().tolist() == want
    assert tables.taql(f"SELECT ID FROM $1 ORDERBY {keys}", [t]).getcol("ID").tolist() == want


@pytest.mark.parametrize("function, numpy", [
    ("AMPLITUDE", np.abs), ("ABS", np.abs), ("REAL", np.real), ("IMAG", np.imag),
    ("PHASE", np.angle), ("ARG", np.angle), ("NORM", np.abs), ("CONJ", np.conj),
])
def test_complex_functions_work_element_by_element(t, function, numpy):
    got = tables.taql(f"SELECT {function}(DATA) AS X, {function}(DATA[1]) AS Y FROM $1", [t])
    data = col(t, "DATA").astype(np.complex128)
    np.testing.assert_allclose(got.getcol("X"), numpy(data), rtol=1e-12, atol=0)  # each cell's shape
    # DATA[1]: the second stored element, one complex number.
    want = numpy(data.reshape(NROW, -1)[:, 1])
    np.testing.assert_allclose(got.getcol("Y"), want, rtol=1e-12, atol=0)


def test_complex_functions_refuse_what_they_cannot_take(t):
    with pytest.raises(RuntimeError, match=r'^TaQL error: row 0: AMPLITUDE does not take "n0"$'):
        tables.taql("SELECT AMPLITUDE(NAME) FROM $1", [t])


@pytest.mark.parametrize("statement", [
    "UPDATE $1 SET A = 7", "DELETE FROM $1 WHERE ID < 3", "INSERT INTO $1 SELECT * FROM $1",
    "ALTER TABLE $1 RENAME A TO B",
])
def test_read_only_objects_refuse_changing_statements(path, statement):
    ro = tables.table(path, readonly=True)
    with pytest.raises(ValueError) as putcol_error:
        ro.putcol("A", np.zeros(NROW, np.int32))
    with pytest.raises(ValueError) as statement_error:
        tables.taql(statement, [ro])
    assert str(statement_error.value) == str(putcol_error.value)
    t = tables.table(path, readonly=True)
    assert t.nrows() == NROW and "A" in t.colnames() and 7 not in t.getcol("A").tolist()


@pytest.mark.parametrize("statement, columns", [
    ("UPDATE $1 SET A = 1 WHERE ID < 2", []), ("DELETE FROM $1 WHERE ID > 30", []),
    ("INSERT INTO $1 SELECT * FROM $1 LIMIT 1", []), ("ALTER TABLE $1 RENAME A TO B", []),
])
def test_every_statement_returns_a_table(path, statement, columns):
    t = tables.table(path, readonly=False)
    result = tables.taql(statement, [t])
    assert isinstance(result, type(t)) and result.colnames() == columns and result.nrows() == 0


def test_droptable_returns_a_table(tmp_path, path):
    result = tables.taql(f"DROPTABLE '{path}'")
    assert result.colnames() == [] and not os.path.exists(path)


# Long generated conditions, in a child process: a crash takes only the child.
LONG = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True)
print(t.query(" OR ".join(f"ID=={i}" for i in range(10000))).nrows())
print(t.query(" || ".join(["ID == 1"] * 5000)).nrows())
print(tables.taql("SELECT " + "-".join(["A"] * 4000) + " AS P FROM $1 WHERE " + "-".join(["ID"] * 4000) + " * 0 <= 0", [t]).nrows())
try:
    t.query("UVW" + "[0]" * 5000 + " > 0")
except RuntimeError as e:
    print(e)
"""


def test_long_conditions_do_not_crash(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))
    run = subprocess.run([sys.executable, "-c", LONG, path], capture_output=True, text=True, env=env, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [str(NROW), "1", str(NROW), "TaQL parse error: expression nested too deeply"]


# A writer in another process sets G = n and H = 2n on every row, flush after flush
# under its write lock, or removes rows one by one; a statement that names the table by
# path reads it under its read lock, so it sees one flush or the next, never a mix.
WRITER = """
import sys
import numpy as np
from tavorine import tables
t = tables.table(sys.argv[1], readonly=False)
print("ready", flush=True)
n = 0
deadline = __import__("time").monotonic() + float(sys.argv[3])
while __import__("time").monotonic() < deadline:
    n += 1
    if sys.argv[2] == "values":
        t.putcol("G", np.full(t.nrows(), n, np.int32))
        t.putcol("H", np.full(t.nrows(), 2 * n, np.int32))
        t.flush()
    elif t.nrows() > 1:
        t.removerows([0])
        t.flush()
print("done", n, flush=True)
"""


@pytest.mark.parametrize("change", ["values", "rows"])
def test_a_table_named_by_path_is_read_under_its_lock(tmp_path, change):
    p = str(tmp_path / "locked.tab")
    nrow = 20000
    desc = tables.maketabdesc([tables.makescacoldesc("G", 0), tables.makescacoldesc("H", 0)])
    t = tables.table(p, desc, nrow=nrow)
    t.putcol("G", np.zeros(nrow, np.int32))
    t.putcol("H", np.zeros(nrow, np.int32))
    t.close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, p, change, "3"], stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert writer.stdout.readline().strip() == "ready"
        torn, reads = 0, 0
        deadline = time.monotonic() + 2.5
        while time.monotonic() < deadline:
            result = tables.taql(f"SELECT G, H FROM '{p}'")
            g, h = result.getcol("G"), result.getcol("H")
            reads += 1
            torn += int(not (np.all(h == 2 * g) and np.all(g == g[0])))
        assert reads > 5 and torn == 0, f"{torn} of {reads} reads torn"
    finally:
        out, _ = writer.communicate(timeout=60)
    assert writer.returncode == 0 and out.startswith("done")
