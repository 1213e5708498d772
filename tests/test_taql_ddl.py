"""The table statements from Python: CREATE TABLE, SELECT ... INTO, ALTER TABLE and
DROPTABLE with this process's objects on the same tables, DROPTABLE against another
process's lock, and COUNT, CALC and SHOW through tables.taql."""
import os

import numpy as np
import pytest

from tavorine import tables

from other_process import next_line, start_holder, stop_holder


def make(path, n=3):
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("a", 1), tables.makescacoldesc("b", 1.0)]),
                     nrow=n)
    t.putcol("a", np.arange(1, n + 1, dtype=np.int32))
    t.putcol("b", np.arange(n) + 0.5)
    t.flush()
    return t


def create_by_factory(path):
    desc = tables.maketabdesc([tables.makescacoldesc("a", 0), tables.makescacoldesc("b", 0.0)])
    return tables.table(path, desc, nrow=2)


@pytest.mark.parametrize("create", [
    create_by_factory,
    lambda path: tables.taql(f"CREATE TABLE '{path}' [a I4, b R8] LIMIT 2"),
])
def test_a_new_table_over_an_old_one_keeps_none_of_its_cells(tmp_path, create):
    old = make(tmp_path / "t")
    old.putkeyword("k", 1)
    old.close()
    del old  # the factory refuses to create over a table that objects of this process hold
    made = create(str(tmp_path / "t"))
    assert made.getcol("a").tolist() == [0, 0] and made.getcol("b").tolist() == [0.0, 0.0]
    assert made.getkeywords() == {}
    made.close()
    again = tables.table(str(tmp_path / "t"), readonly=True)
    assert again.getcol("a").tolist() == [0, 0] and again.getcol("b").tolist() == [0.0, 0.0]



def test_select_into_and_ascii_import_keep_every_value(tmp_path):
    # Values of every kind go into the new table as blocks of their column's type: each
    # column read back equals the source's (or NumPy's answer for a computed one), rows
    # beyond a block's first bucket included.
    n = 5000
    rng = np.random.default_rng(3)
    cols = {"B": rng.random(n) < 0.5, "U": rng.integers(0, 256, n).astype(np.uint8),
            "I": rng.integers(-2**31, 2**31, n).astype(np.int32), "L": rng.integers(-2**62, 2**62, n),
            "F": rng.random(n).astype(np.float32), "C": (rng.random(n) + 1j * rng.random(n)).astype(np.complex64),
            "A": rng.random((n, 2, 3)).astype(np.float32), "AB": rng.random((n, 3)) < 0.5,
            "S": np.array([f"t{i}" * (i % 4) for i in range(n)])}
    kinds = {"B": (False, "boolean"), "U": (0, "uchar"), "I": (0, "int"), "L": (0, "int64"), "F": (0.0, "float"),
             "C": (0j, "complex"), "S": ("", "string")}
    descs = [tables.makescacoldesc(k, v, valuetype=vt) for k, (v, vt) in kinds.items()]
    descs += [tables.makearrcoldesc("A", 0.0, shape=[2, 3], valuetype="float"),
              tables.makearrcoldesc("AB", False, shape=[3])]
    src = tables.table(str(tmp_path / "src"), tables.maketabdesc(descs), nrow=n)
    for k, v in cols.items():
        src.putcol(k, v)
    src.flush()
    into = tables.taql(f"SELECT B, U, I, L, F, C, A, AB, S, I * 2 AS I2, NOT B AS NB, F + 1 AS F1 INTO '{tmp_path}/into' FROM $1", [src])
    for k, v in cols.items():
        got = into.getcol(k)
        assert np.array_equal(np.asarray(got), v), k
    assert np.array_equal(into.getcol("I2"), cols["I"].astype(np.int64) * 2)
    assert np.array_equal(into.getcol("NB"), ~cols["B"])
    assert np.array_equal(into.getcol("F1"), cols["F"].astype(np.float64) + 1)

    text = tmp_path / "a.txt"
    text.write_text("I R D X S\nI R D X S\n" + "".join(
        f"{cols['I'][i]} {float(cols['F'][i])!r} {float(cols['L'][i] / 3)!r} {float(cols['C'][i].real)!r} "
        f"{float(cols['C'][i].imag)!r} s{i}\n"
        for i in range(n)))
    imported = tables.tablefromascii(str(tmp_path / "imported"), str(text))
    assert np.array_equal(imported.getcol("I"), cols["I"])
    assert np.array_equal(imported.getcol("R"), cols["F"])
    assert np.array_equal(imported.getcol("D"), cols["L"] / 3)
    assert np.array_equal(imported.getcol("X"), cols["C"].astype(np.complex128))
    assert imported.getcol("S") == [f"s{i}" for i in range(n)]

def test_select_into_keeps_columns_of_many_megabytes(tmp_path):
    # Blocks of several MiB are copied into memory laid out for large pages: every value
    # arrives, the stretches before and after the whole large pages included.
    n = 600_001
    rng = np.random.default_rng(5)
    x = rng.random(n)
    k = rng.integers(-2**31, 2**31, n).astype(np.int32)
    src = tables.table(str(tmp_path / "src"), tables.maketabdesc(
        [tables.makescacoldesc("K", 0, valuetype="int"), tables.makescacoldesc("X", 0.0, valuetype="double")]), nrow=n)
    src.putcol("K", k)
    src.putcol("X", x)
    src.flush()
    into = tables.taql(f"SELECT X, K, X * 2 AS X2 INTO '{tmp_path}/into' FROM $1", [src])
    assert np.array_equal(into.getcol("X"), x)
    assert np.array_equal(into.getcol("K"), k)
    assert np.array_equal(into.getcol("X2"), x * 2)


def test_create_and_select_into_answer_with_the_new_tables(tmp_path):
    created = tables.taql(f"CREATE TABLE '{tmp_path}/c' [id I4, data C [NDIM=2, SHAPE=[2, 3]], name S] "
                          f"KEYWORDS telescope='VLA', version=2 LIMIT 4")
    assert created.colnames() == ["id", "data", "name"]
    assert created.nrows() == 4
    assert created.getcol("data").shape == (4, 2, 3)
    assert not created.getcol("data").any()
    assert created.getkeywords() == {"telescope": "VLA", "version": 2}
    created.putcol("id", np.array([4, 3, 2, 1], dtype=np.int32))
    created.flush()

    into = tables.taql(f"SELECT id, data, id * 1.5 AS scaled INTO '{tmp_path}/i' FROM $1 WHERE id > 1", [created])
    assert into.colnames() == ["id", "data", "scaled"]
    assert into.getcol("id").tolist() == [4, 3, 2]
    assert into.getcol("scaled").tolist() == [6.0, 4.5, 3.0]
    assert into.getcoldesc("data")["valueType"] == "complex"
    assert into.getkeywords() == {}


def test_alter_on_an_object_shows_in_its_writers(tmp_path):
    t = make(tmp_path / "t")
    other = tables.table(str(tmp_path / "t"))  # the same writer state
    tables.taql("ALTER TABLE $1 DROP a ADD a STRING RENAME b TO bb SET origin = 'taql'", [t])
    for view in (t, other):
        assert view.colnames() == ["bb", "a"]
        assert view.getcol("bb").tolist() == [0.5, 1.5, 2.5]
        assert view.getcol("a") == ["", "", ""]
        assert view.getkeywords() == {"origin": "taql"}
    # The writer goes on from the altered table.
    other.putcell("a", 1, "x")
    other.flush()
    assert tables.table(str(tmp_path / "t"), readonly=True).getcol("a") == ["", "x", ""]

    # A statement that fails in a later sub-command changes nothing.
    with pytest.raises(RuntimeError, match="ALTER DROP: no column zz"):
        tables.taql("ALTER TABLE $1 ADD c INT DROP zz", [t])
    assert t.colnames() == ["bb", "a"]

    # A table this process holds the write lock of would never be given to the statement.
    held = tables.table(str(tmp_path / "held"), tables.maketabdesc([tables.makescacoldesc("a", 1)]),
                        lockoptions="permanent")
    for statement in (f"ALTER TABLE '{tmp_path}/held' ADD c INT", f"CREATE TABLE '{tmp_path}/held' [x INT]",
                      f"SELECT a INTO '{tmp_path}/held' FROM $1"):
        with pytest.raises(RuntimeError, match="this process holds its write lock"):
            tables.taql(statement, [held])
    assert held.colnames() == ["a"]

    # A query result is not a table to alter.
    with pytest.raises(RuntimeError, match="it is a reference table"):
        tables.taql("ALTER TABLE $1 ADD z INT", [t.query("bb > 1")])


def test_statements_by_path_see_this_process_pending_edits(tmp_path):
    path = str(tmp_path / "t")
    t = make(path)
    t.addrows(2)
    t.putcell("a", 4, 9)
    assert tables.taql(f"COUNT FROM '{path}' WHERE a > 2").getcell("count", 0) == 2
    t.putcell("a", 0, 7)
    tables.taql(f"ALTER TABLE '{path}' ADD c INT")
    assert t.colnames() == ["a", "b", "c"]
    assert t.getcol("a").tolist() == [7, 2, 3, 0, 9]
    assert tables.taql(f"SHOW TABLE '{path}'").getcol("name") == ["a", "b", "c"]


@pytest.mark.parametrize("statement, check", [
    ("SELECT a FROM {t} WHERE a > 5", lambda r, t: r.getcol("a").tolist() == [9]),
    ("select a from {t} where b < 1 orderby a", lambda r, t: r.getcol("a").tolist() == [9]),
    ("COUNT FROM {t} WHERE a > 5", lambda r, t: r.getcell("count", 0) == 1),
    ("CALC a FROM {t}", lambda r, t: r.getcell("col0", 0) == 9),
    ("UPDATE {t} SET b = 4 WHERE a > 5", lambda r, t: t.getcol("b").tolist() == [4.0, 1.5, 2.5]),
    ("DELETE FROM {t} WHERE a > 5", lambda r, t: t.getcol("a").tolist() == [2, 3]),
    ("INSERT INTO {t} SELECT * FROM {t} WHERE a > 5", lambda r, t: t.getcol("a").tolist() == [9, 2, 3, 9]),
])
@pytest.mark.parametrize("named", ["path", "object"])
def test_every_statement_reads_this_process_unflushed_edits(tmp_path, statement, check, named):
    path = str(tmp_path / "t")
    t = make(path)
    t.putcell("a", 0, 9)
    t.putcell("b", 0, 0.25)
    if named == "path":
        result = tables.taql(statement.format(t=f"'{path}'"))
    else:
        result = tables.taql(statement.format(t="$1"), [t])
    assert check(result, t)


def test_droptable_removes_the_table_and_this_process_writer(tmp_path):
    path = str(tmp_path / "t")
    t = make(path)
    t.putcell("a", 0, 99)  # pending, never to be written
    tables.taql(f"DROPTABLE '{path}'")
    assert not os.path.exists(path)
    with pytest.raises(RuntimeError, match="was deleted after it was opened"):
        t.flush()
    # A new table at the path starts afresh, not from the dropped one's writer.
    fresh = tables.taql(f"CREATE TABLE '{path}' [x DOUBLE] LIMIT 1")
    assert fresh.colnames() == ["x"]
    assert tables.table(path).colnames() == ["x"]


@pytest.mark.parametrize("kind", ["read", "write"])
def test_droptable_refuses_a_table_another_process_holds_locked(tmp_path, kind):
    path = str(tmp_path / "t")
    make(path).close()
    holder = start_holder(path, kind)
    try:
        assert next_line(holder) == "locked"
        with pytest.raises(RuntimeError, match=f"DROPTABLE {path}: the table is locked by another process"):
            tables.taql(f"DROPTABLE '{path}'")
        assert tables.table(path, readonly=True, lockoptions="nolock").getcol("a").tolist() == [1, 2, 3]
    finally:
        stop_holder(holder)
    tables.taql(f"DROPTABLE '{path}'")
    assert not os.path.exists(path)


def test_count_calc_show(tmp_path):
    t = make(tmp_path / "t", 5)
    assert tables.taql("COUNT FROM $1 WHERE a > 2", [t]).getcol("count").tolist() == [3]
    calc = tables.taql("CALC 1+2, 'a', b FROM $1", [t])
    assert calc.colnames() == ["col0", "col1", "col2"]
    assert (calc.getcell("col0", 0), calc.getcell("col1", 0), calc.getcell("col2", 0)) == (3, "a", 0.5)
    shown = tables.taql("SHOW TABLE $1", [t])
    assert shown.getcol("name") == ["a", "b"]
    assert shown.getcol("datatype") == ["int", "double"]
    assert tables.taql("HELP").getcell("help", 0).startswith("TaQL statements: SELECT [INTO], CREATE TABLE")


@pytest.mark.parametrize("rows", [31, 8160, 20011])
def test_count_over_many_rows_is_numpys(tmp_path, rows):
    # Around the widths the count adds its flags in: less than one stretch, whole rounds,
    # and rounds with a remainder; every row passing in the last case.
    t = make(tmp_path / "t", rows)
    for condition, want in (("a % 3 == 1", np.count_nonzero(np.arange(1, rows + 1) % 3 == 1)),
                            ("b > 0", rows), ("b < 0", 0)):
        assert tables.taql(f"COUNT FROM $1 WHERE {condition}", [t]).getcell("count", 0) == want, condition


def test_new_tables_appear_whole_or_not_at_all(tmp_path):
    # Built under a hidden name beside the target and renamed into place: nothing else is
    # left in the directory, and a statement killed midway leaves no table, empty or half
    # made, at the target.
    import signal
    import subprocess
    import sys
    import time
    source = tmp_path / "source"
    nrow = 20000
    t = tables.table(str(source), tables.maketabdesc([tables.makearrcoldesc("v", 0.0, shape=[64])]), nrow=nrow)
    t.putcol("v", np.ones((nrow, 64)))
    t.close()
    tables.taql(f"CREATE TABLE '{tmp_path}/made' [x DOUBLE] LIMIT 3")
    tables.taql(f"SELECT v INTO '{tmp_path}/copy' FROM '{source}'")
    assert sorted(os.listdir(tmp_path)) == ["copy", "made", "source"]
    assert tables.table(str(tmp_path / "copy")).nrows() == nrow

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = ("import sys; from tavorine import tables; print('go', flush=True); "
            "[tables.taql(f\"SELECT v INTO '{sys.argv[1]}{k}' FROM '{sys.argv[2]}'\") for k in range(50)]")
    for delay in (0.0, 0.02, 0.05, 0.1, 0.2):
        target = tmp_path / f"killed{delay}-"
        child = subprocess.Popen([sys.executable, "-c", code, str(target), str(source)], stdout=subprocess.PIPE,
                                 text=True, env=env)
        assert child.stdout.readline().strip() == "go"
        time.sleep(delay)
        child.send_signal(signal.SIGKILL)
        child.wait()
        child.stdout.close()
        for k in range(50):
            made = f"{target}{k}"
            if os.path.exists(made):
                assert tables.table(made, readonly=True).nrows() == nrow, made
