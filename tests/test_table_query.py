"""Queries from Python: plain selections answered as reference tables, everything else
materialised into scratch tables, and the scratch directories' lifetime."""
import gc
import os
import subprocess
import sys

import numpy as np
import pytest

import tavorine
from tavorine import tables

import tablemaker
from tablemaker import NROW


@pytest.fixture
def path(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab", keywords={"SUB": "Table: ./SUB", "x": 1})


@pytest.fixture
def t(path):
    return tables.table(path, readonly=True)


def scratch_dirs():
    base = os.environ.get("TMPDIR", "/tmp")
    return {e for e in os.listdir(base) if e.startswith(f"tavorine-taql-{os.getpid()}-")}


@pytest.mark.parametrize("call, rows", [
    (lambda t: t.query("ID > 6"), [7, 8, 9]),
    (lambda t: t.select("ID % 4 == 1"), [1, 5, 9]),
    (lambda t: t.sort("COUNT DESC"), [9, 6, 7, 8, 3, 4, 5, 0, 1, 2]),  # equal keys keep their order
    (lambda t: t.sort("COUNT, ID DESC"), [2, 1, 0, 5, 4, 3, 8, 7, 6, 9]),
    (lambda t: t.sort("FLAG"), [1, 3, 5, 7, 9, 0, 2, 4, 6, 8]),  # stable among equals
    (lambda t: t.select_run("select * from $1 where ID < 3;"), [0, 1, 2]),
    (lambda t: t.select_run("SELECT * FROM $1 LIMIT 2 OFFSET 1"), [1, 2]),
    (lambda t: t.select_run("SELECT * FROM $1 OFFSET 8 LIMIT 5"), [8, 9]),
    (lambda t: t.select_run("SELECT ID, NAME, FLAG, BYTE, BIG, DATA, TILED, COUNT FROM $1 ORDERBY ID DESC LIMIT 2"),
     [9, 8]),
])
def test_plain_selections_are_reference_tables(t, call, rows):
    ref = call(t)
    assert ref.rownumbers().dtype == np.uint64
    assert ref.rownumbers().tolist() == rows
    assert ref.nrows() == len(rows) and ref.getcol("ID").tolist() == rows
    assert ref.name() == t.name() and not ref.iswritable()
    with pytest.raises(ValueError):
        ref.putcell("ID", 0, 1)


def test_queries_of_references_name_the_underlying_rows(t):
    ref = t.sort("ID DESC").query("ID % 2 == 0").sort("ID")
    assert ref.rownumbers().tolist() == [0, 2, 4, 6, 8]
    np.testing.assert_array_equal(ref.getcol("TILED"), [np.arange(3.0) + r for r in [0, 2, 4, 6, 8]])
    assert t.rownumbers().tolist() == list(range(NROW))
    del t
    gc.collect()
    assert ref.getcol("NAME") == [f"n{r}" for r in [0, 2, 4, 6, 8]]  # the source outlives its handle


def test_errors(t):
    cases = [
        (lambda: t.select_run("SELECT * FROM $1;;"), RuntimeError, r"TaQL parse error: trailing tokens after query: `;`"),
        (lambda: t.sort("NOSUCH"), RuntimeError, "^no such column: NOSUCH$"),
        (lambda: t.sort("ID, NOSUCH DESC"), RuntimeError, "^no such column: NOSUCH$"),
        (lambda: t.query("ID >"), RuntimeError, "TaQL parse error"),
        (lambda: t.query(5), TypeError, "argument 'query'"),
        (lambda: t.select("ID > 1", _sort=1), TypeError, "argument '_sort'"),
        (lambda: t.sort("ID", _addtoprefix="x"), TypeError, "argument '_addtoprefix'"),
        (lambda: t.select_run("SELECT ID FROM $1 HAVING ID > 1"), RuntimeError, "HAVING without GROUPBY"),
        (lambda: tables.taql("SELECT * FROM $2", [t]), RuntimeError, r"out-of-range table \(got 2\)"),
        (lambda: tables.taql("SELECT * FROM $1"), RuntimeError, r"out-of-range table \(got 1\)"),
        (lambda: tables.taql("SELECT * FROM $1", [t, "x"]), ValueError, "taql: expected table objects"),
        (lambda: tables.taql("SELECT * FROM $1", (t,)), TypeError, "argument 'tables'"),
    ]
    for call, kind, text in cases:
        with pytest.raises(kind, match=text):
            call()
    assert t.query("ID > 1", _options={"anything": 1}).nrows() == 8


def test_other_selections_are_materialised(t, path):
    before = scratch_dirs()
    res = t.select_run("SELECT ID+1, NAME AS label, ID FROM $1 WHERE ID < 3 ORDERBY ID DESC")
    assert res.colnames() == ["col0", "label", "ID"]
    assert res.getcol("col0").tolist() == [3, 2, 1] and res.getcol("label") == ["n2", "n1", "n0"]
    assert res.rownumbers().tolist() == [0, 1, 2] and res.iswritable()
    # Source keywords travel, subtable references resolved against the source.
    assert res.getkeyword("SUB") == "Table: " + os.path.join(os.path.dirname(path), "SUB")
    (scratch,) = scratch_dirs() - before
    assert scratch.startswith(f"tavorine-taql-{os.getpid()}-")
    full = os.path.join(os.environ.get("TMPDIR", "/tmp"), scratch)
    assert res.name() == full and os.stat(full).st_mode & 0o777 == 0o700

    uniq = t.select_run("SELECT UNIQUE COUNT FROM $1 LIMIT 5")  # the limit cuts first
    assert uniq.getcol("COUNT").tolist() == [0, 1]
    arrays = tables.taql("SELECT TILED, DATA FROM $1 WHERE ID < 2", [t])
    np.testing.assert_array_equal(arrays.getcol("TILED"), [np.arange(3.0), np.arange(3.0) + 1])
    assert arrays.getcol("DATA").shape == (2, 4, 8)
    empty = t.taql("SELECT ID, NAME FROM $1 WHERE ID > 100")
    assert empty.nrows() == 0 and empty.colnames() == ["ID", "NAME"]
    copy = t.query("ID >= 8").materialise_result()
    assert copy.getcol("ID").tolist() == [8, 9] and copy.iswritable()

    del res, uniq, arrays, empty, copy
    gc.collect()
    assert scratch_dirs() == before
    assert tables._cleanup_scratch() == 0


def test_cleanup_and_exit_remove_scratch(t):
    gc.collect()
    tables._cleanup_scratch()  # results other tests still hold are not counted below
    before = scratch_dirs()
    # A small result is held in memory: reads leave the disk alone, and one dropped
    # before anything needed its directory never had one.
    passing = t.taql("SELECT ID FROM $1 WHERE ID < 4")
    assert passing.nrows() == 4 and passing.getcol("ID").tolist() == [0, 1, 2, 3] and passing.colnames() == ["ID"]
    assert len(passing) == 4 and passing["ID"].tolist() == [0, 1, 2, 3] and [row["ID"] for row in passing] == [0, 1, 2, 3]
    assert passing.getcell("ID", -1) == 3
    del passing
    live = [t.taql("SELECT ID + 0 AS ID FROM $1"), t.taql("SELECT NAME, ID + 1 FROM $1")]
    assert scratch_dirs() == before
    # Its name makes the directory, which the table then lives in.
    names = [r.name() for r in live]
    assert len(scratch_dirs() - before) == 2 and all(os.path.isfile(os.path.join(n, "table.dat")) for n in names)
    assert live[1].getcol("NAME") == [f"n{i}" for i in range(10)]
    assert tables._cleanup_scratch() == 2
    assert tables._cleanup_scratch() == 0
    del live
    # A process that exits with a live result leaves nothing behind.
    code = ("import sys; from tavorine import tables; t = tables.table(sys.argv[1], readonly=True); "
            "r = t.taql('SELECT ID+1 FROM $1'); print(r.name())")
    out = subprocess.run([sys.executable, "-c", code, t.name()], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert not os.path.exists(out.stdout.strip())



def test_reads_and_closing_leave_a_held_result_on_no_disk(t):
    # Description, slices, flush, close and a with block need no directory: a result held
    # in memory answers them without writing itself out (a close of a large result wrote
    # it whole), and answers as the same result given its directory does.
    query = "SELECT ID + 1 AS N, DATA AS D, NAME AS S FROM $1 WHERE ID < 6"
    calls = {
        "getcoldesc": lambda r: r.getcoldesc("D"),
        "getcolkeywords": lambda r: r.getcolkeywords("D"),
        "getkeywords": lambda r: r.getkeywords(),
        "getkeyword": lambda r: r.getkeyword("x"),
        "getdesc": lambda r: r._getdesc(),
        "getcolslice": lambda r: r.getcolslice("D", [0, 1], [2, 3]),
        "getcellslice": lambda r: r.getcellslice("D", 2, [1, 0], [3, 2]),
        "getvarcol": lambda r: r.getvarcol("S", 1, 3),
        "getcolnp": lambda r: (lambda buf: (r.getcolnp("N", buf), buf)[1])(np.zeros(6, np.int64)),
        "iswritable": lambda r: r.iswritable(),
        "lockoptions": lambda r: r.lockoptions(),
        "flush, close": lambda r: (r.flush(), r.close(), r.getcol("N").tolist()),
        "with": lambda r: [(w is r, w.getcol("S")) for w in [r.__enter__()] if r.__exit__(None, None, None) is None],
    }
    gc.collect()
    before = scratch_dirs()
    for name, call in calls.items():
        held = call(t.taql(query))
        assert scratch_dirs() == before, name
        written = t.taql(query)
        written.name()  # makes its directory
        expected = call(written)
        if isinstance(expected, np.ndarray):
            np.testing.assert_array_equal(held, expected, err_msg=name)
        else:
            assert repr(held) == repr(expected), name
        del written
        gc.collect()


# A result made in a forked child names its directory after the child, whose exit
# removes it and whose absence lets a later sweep take what it left.
FORKED_RESULTS = """
import os, sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True, lockoptions="nolock")
query = "SELECT ID + 1 AS N FROM $1"
print(os.getpid(), tables.taql(query, [t]).name(), flush=True)
child = os.fork()
if child == 0:
    print(os.getpid(), tables.taql(query, [t]).name(), flush=True)
    os._exit(0)
os.waitpid(child, 0)
print(os.getpid(), tables.taql(query, [t]).name(), flush=True)
"""


def test_results_of_a_forked_child_carry_its_pid(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))
    done = subprocess.run([sys.executable, "-c", FORKED_RESULTS, path], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    lines = [line.split(" ", 1) for line in done.stdout.splitlines()]
    assert len(lines) == 3 and lines[0][0] == lines[2][0] != lines[1][0]
    base = os.environ.get("TMPDIR", "/tmp").rstrip("/") or "/"
    for pid, name in lines:
        assert name.startswith(os.path.join(base, f"tavorine-taql-{pid}-"))


def test_stale_scratch_swept_once(tmp_path, t, monkeypatch):
    # A dead process's directory two days old goes at the first materialisation of a new
    # process; a fresh one, one of a live process and a link stay.
    base = tmp_path / "tmp"
    base.mkdir()
    old = 2 * 86400
    dead = base / "tavorine-taql-4000000000-1"   # beyond any pid: no such process
    fresh = base / "tavorine-taql-4000000001-1"
    alive = base / f"tavorine-taql-{os.getppid()}-1"
    for d in (dead, fresh, alive):
        d.mkdir()
    target = base / "target"
    target.mkdir()
    link = base / "tavorine-taql-4000000002-1"
    link.symlink_to(target)
    for d in (dead, alive):
        os.utime(d, (os.stat(d).st_atime - old, os.stat(d).st_mtime - old))
    os.utime(link, (0, 0), follow_symlinks=False)
    code = ("import sys; from tavorine import tables; t = tables.table(sys.argv[1], readonly=True); "
            "t.taql('SELECT ID + 1 FROM $1').name()")  # the first directory made sweeps
    subprocess.run([sys.executable, "-c", code, t.name()], check=True,
                   env={**os.environ, "TMPDIR": str(base), "PYTHONPATH": os.pathsep.join(sys.path)})
    assert sorted(os.listdir(base)) == sorted(p.name for p in (fresh, alive, link, target))


def test_writable_sources_are_flushed_first(tmp_path):
    path = tablemaker.make_main(tmp_path / "w.tab")
    w = tables.table(path)
    w.putcol("ID", np.arange(NROW, dtype=np.int32)[::-1].copy())
    assert w.query("ID < 2").rownumbers().tolist() == [8, 9]
    w.putcell("ID", 0, 100)
    res = tables.taql(f"SELECT ID FROM {path} WHERE ID > 50")  # named by path: flushed too
    assert res.getcol("ID").tolist() == [100]
    w.putcell("ID", 1, 200)
    assert tables.taql("SELECT ID FROM $1 WHERE ID > 50", [w, w]).getcol("ID").tolist() == [100, 200]


def test_conditions_over_many_columns_agree_with_numpy(tmp_path):
    # Several columns share each small StandardStMan bucket, so a column is stored in
    # runs of a few dozen rows; the selection must not depend on where runs and blocks
    # of evaluation begin and end.
    rows = 20011
    rng = np.random.default_rng(5)
    columns = {"X": rng.random(rows), "Y": rng.uniform(0, 5, rows),
               "A": rng.integers(-50, 50, rows).astype(np.int32), "S": rng.integers(-9, 9, rows).astype(np.int16),
               "F": rng.standard_normal(rows).astype(np.float32)}
    types = {"X": "double", "Y": "double", "A": "int", "S": "short", "F": "float"}
    desc = [tables.makescacoldesc(name, 0, valuetype=types[name]) for name in columns]
    path = str(tmp_path / "wide.tab")
    w = tables.table(path, tables.maketabdesc(desc), nrow=rows)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()
    t = tables.table(path, readonly=True)
    x, y, a, s, f = (columns[k] for k in "XYASF")
    for condition, expected in [
        ("X > 0.5", x > 0.5),
        ("X > 0.5 AND Y < 3", (x > 0.5) & (y < 3)),
        ("Y < 3 OR A == 7", (y < 3) | (a == 7)),
        ("A > 10 AND S <= 0", (a > 10) & (s <= 0)),
        ("F < 0.25 AND X + Y > 2", (f.astype(float) < 0.25) & (x + y > 2)),
        ("S * 2 == A", s.astype(np.int64) * 2 == a),
    ]:
        np.testing.assert_array_equal(t.query(condition).rownumbers(), np.nonzero(expected)[0], err_msg=condition)
        # A count alone lists no rows; every other use of the same result lists them then.
        counted = t.query(condition)
        assert counted.nrows() == len(counted) == np.count_nonzero(expected), condition
        np.testing.assert_array_equal(counted.getcol("A"), a[expected], err_msg=condition)
        np.testing.assert_array_equal(counted.query("X < 0.75").rownumbers(), np.nonzero(expected & (x < 0.75))[0])
        inner = counted.query("X < 0.75")
        assert inner.nrows() == np.count_nonzero(expected & (x < 0.75))
        assert tables.taql("SELECT GCOUNT() FROM $1", [t.query(condition)]).getcol("col0")[0] == expected.sum()
        np.testing.assert_array_equal(tables.taql("SELECT A FROM $1", [t.query(condition)]).getcol("A"), a[expected])
    waiting = t.query("A > 10")
    t.close()
    del t
    gc.collect()
    np.testing.assert_array_equal(waiting.getcol("S"), s[a > 10])  # the source outlives its handle


@pytest.mark.parametrize("condition, order", [
    ("D > 0", "D"),           # most rows, sorted: every column taken whole
    ("D > 0.95", "I64 DESC"),  # few rows: the columns not in the statement gathered
    ("U > 40000", None),
])
def test_selected_cells_keep_their_stored_types_and_values(tmp_path, condition, order):
    rows = 3001
    rng = np.random.default_rng(9)
    types = {"B": ("uchar", np.uint8), "S": ("short", np.int16), "US": ("ushort", np.uint16),
             "I": ("int", np.int32), "U": ("uint", np.uint32), "I64": ("int64", np.int64),
             "F": ("float", np.float32), "D": ("double", np.float64)}
    columns = {name: rng.integers(np.iinfo(dtype).min, np.iinfo(dtype).max, rows, dtype=dtype, endpoint=True)
               if np.issubdtype(dtype, np.integer) else rng.standard_normal(rows).astype(dtype)
               for name, (_, dtype) in types.items()}
    columns["D"][:4] = [-0.0, np.inf, np.nan, 5e-324]
    path = str(tmp_path / "typed.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc(n, 0, valuetype=v) for n, (v, _) in types.items()]),
                     nrow=rows)
    for name, value in columns.items():
        w.putcol(name, value)
    w.close()
    t = tables.table(path, readonly=True)
    statement = f"SELECT * FROM $1 WHERE {condition}" + (f" ORDERBY {order}" if order else "")
    result = tables.taql(statement, [t])
    d = columns["D"]
    keep = {"D > 0": d > 0, "D > 0.95": d > 0.95, "U > 40000": columns["U"] > 40000}[condition]
    picked = np.nonzero(keep)[0]
    if order == "D":
        picked = picked[np.argsort(d[picked], kind="stable")]
    elif order == "I64 DESC":
        picked = picked[np.argsort(-columns["I64"][picked], kind="stable")]
    assert result.nrows() == len(picked)
    for name, (_, dtype) in types.items():
        got = result.getcol(name)
        assert got.dtype == dtype, name
        np.testing.assert_array_equal(got.view(f"u{got.itemsize}"), columns[name][picked].view(f"u{got.itemsize}"),
                                      err_msg=name)


def test_scratch_result_has_a_new_lock_file_and_takes_writes(t):
    # The lock file of a scratch result is made without a sync, but as any new one:
    # 260 zero bytes (no waiting process, no record) beside the table's files.
    res = tables.taql("SELECT ID * 2 AS TWICE FROM $1 WHERE ID < 3", [t])
    assert sorted(os.listdir(res.name())) == ["table.dat", "table.f0", "table.lock"]
    with open(os.path.join(res.name(), "table.lock"), "rb") as f:
        assert f.read() == bytes(260)
    res.putcell("TWICE", 0, 7)
    res.flush()
    assert tables.table(res.name(), readonly=True).getcol("TWICE").tolist() == [7, 2, 4]


def test_result_columns_of_every_kind_side_by_side(tmp_path):
    # Numeric columns go to the scratch table as blocks of bytes, Bool and String cells
    # one by one: both in one result, and a column whose rows mix Int and Double values.
    rows = 50
    rng = np.random.default_rng(4)
    c = (rng.standard_normal(rows) + 1j * rng.standard_normal(rows)).astype(np.complex64)
    dc = rng.standard_normal(rows) + 1j * rng.standard_normal(rows)
    flag = rng.random(rows) > 0.5
    name = np.array([f"n{i}" * (i % 4) for i in range(rows)])
    k = rng.integers(-5, 5, rows).astype(np.int32)
    path = str(tmp_path / "kinds.tab")
    w = tables.table(path, tables.maketabdesc([
        tables.makescacoldesc("C", 0j, valuetype="complex"), tables.makescacoldesc("DC", 0j, valuetype="dcomplex"),
        tables.makescacoldesc("FLAG", False), tables.makescacoldesc("NAME", ""),
        tables.makescacoldesc("K", 0, valuetype="int")]), nrow=rows)
    for col, value in (("C", c), ("DC", dc), ("FLAG", flag), ("NAME", name), ("K", k)):
        w.putcol(col, value)
    w.close()
    t = tables.table(path, readonly=True)
    result = tables.taql("SELECT C, FLAG, DC, NAME, IIF(K > 0, K, K / 2.0) AS M FROM $1 WHERE K != 0 ORDERBY NAME DESC",
                         [t])
    picked = np.nonzero(k != 0)[0]
    picked = picked[np.argsort(name[picked], kind="stable")[::-1]]
    # ORDERBY DESC keeps equal names in table order.
    picked = np.concatenate([picked[name[picked] == v][::-1] for v in dict.fromkeys(name[picked])])
    expected = {"C": c[picked], "FLAG": flag[picked], "DC": dc[picked], "NAME": name[picked],
                "M": np.where(k[picked] > 0, k[picked], k[picked] / 2.0)}
    assert result.colnames() == list(expected)
    for col, want in expected.items():
        got = result.getcol(col)
        if col == "NAME":
            assert list(got) == list(want)
        else:
            assert got.dtype == want.dtype, col
            np.testing.assert_array_equal(got, want, err_msg=col)


def test_held_result_takes_writes_before_its_name_is_asked(t):
    # The first write makes the directory of a result held in memory; the write and the
    # result's rows are both there afterwards, and the directory goes with the result.
    res = tables.taql("SELECT ID, NAME, ID * 2 AS TWICE FROM $1 WHERE ID >= 7 ORDERBY ID DESC", [t])
    res.putcell("NAME", 1, "eight")
    assert res.getcol("NAME") == ["n9", "eight", "n7"]
    res.flush()
    path = res.name()
    back = tables.table(path, readonly=True)
    assert back.getcol("ID").tolist() == [9, 8, 7] and back.getcol("NAME") == ["n9", "eight", "n7"]
    del back, res
    gc.collect()
    assert not os.path.exists(path)


def test_small_results_of_plain_values_answer_every_road(tmp_path):
    # Results of plain values without keywords wait even for their table until first
    # used: whichever use comes first, the values are the statement's; a result whose
    # column mixes kinds that share no type is still refused by the statement itself.
    path = str(tmp_path / "plain.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("S", "")]),
                     nrow=6)
    x = np.array([0.25, 0.75, 0.5, 0.9, 0.1, 0.6])
    w.putcol("X", x)
    w.putcol("S", [f"s{i}" for i in range(6)])
    w.close()
    t = tables.table(path, readonly=True)
    # Every column in order would be rows of the table itself; in another order they are
    # its rows with those columns, which take no writes. Values computed are held in
    # memory; such a result takes writes.
    count, select = "COUNT FROM $1 WHERE X > 0.5", "SELECT S, X FROM $1 WHERE X > 0.5"
    held = "SELECT S, X * 1 AS X FROM $1 WHERE X > 0.5"
    computed = "SELECT X * 1 AS X, S FROM $1 WHERE X > 0.5"
    roads = [
        (count, lambda r: len(r) == 1 and r.getcell("count", 0) == 3),
        (count, lambda r: r.colnames() == ["count"] and r.getcol("count").tolist() == [3]),
        (select, lambda r: r.nrows() == 3 and r["S"] == ["s1", "s3", "s5"]),
        (select, lambda r: [row["X"] for row in r] == x[x > 0.5].tolist()),
        (select, lambda r: r.name() == t.name() and not r.iswritable() and r.colnames() == ["S", "X"]),
        (held, lambda r: r.nrows() == 3 and r["S"] == ["s1", "s3", "s5"]),
        (held, lambda r: os.path.isfile(os.path.join(r.name(), "table.dat"))
         and tables.table(r.name(), readonly=True).getcol("X").tolist() == x[x > 0.5].tolist()),
        (computed, lambda r: r.putcell("X", 0, 2.0) is None and r.getcol("X").tolist() == [2.0, 0.9, 0.6]),
    ]
    for statement, check in roads:
        assert check(tables.taql(statement, [t])), statement
    # A cell read first, before the table exists, and after it: the same answers, the
    # same errors.
    errors = []
    for built in (False, True):
        r = tables.taql(held, [t])
        if built:
            assert r.nrows() == 3
        assert (r.getcell("S", -1), r.getcell("X", 0), r.getcell("S", -3)) == ("s5", 0.75, "s1")
        errors.append([])
        for column, row in (("x", 0), ("X", 3), ("X", -4)):
            with pytest.raises(Exception) as refused:
                r.getcell(column, row)
            errors[-1].append((refused.type, str(refused.value)))
    assert errors[0] == errors[1]
    assert errors[0][0] == (KeyError, "'no such column: x'")
    with pytest.raises(RuntimeError, match="result column m:"):
        tables.taql("SELECT IIF(X > 0.5, 'a', 1.0) AS m FROM $1", [t])



def test_stored_columns_are_rows_of_the_source_under_the_lists_names(t):
    # A SELECT of stored columns of $1 keeps those columns of the selected rows, renamed
    # as the list says, read from the source as a query's rows are: every read, a query
    # or statement over it and a copy of it give NumPy's selection of the source.
    src = {c: t.getcol(c) for c in ("ID", "NAME", "FLAG", "DATA", "TILED", "COUNT")}
    statement = "SELECT DATA AS D, NAME, TILED AS T, COUNT FROM $1 WHERE ID % 3 != 1 ORDERBY BIG DESC LIMIT 5"
    rows = np.flatnonzero(np.arange(NROW) % 3 != 1)[::-1][:5]
    p = tables.taql(statement, [t])
    assert p.colnames() == ["D", "NAME", "T", "COUNT"] and p.nrows() == 5 and not p.iswritable()
    assert p.rownumbers().tolist() == rows.tolist() and p.name() == t.name()
    want = {"D": src["DATA"][rows], "NAME": [src["NAME"][r] for r in rows], "T": src["TILED"][rows],
            "COUNT": src["COUNT"][rows]}
    d = want["D"]
    copied = os.path.join(os.path.dirname(t.name()), "pcopy")
    reads = [
        (lambda: p.getcol("D"), d), (lambda: p["T"], want["T"]), (lambda: p.getcol("NAME"), want["NAME"]),
        (lambda: p.getcol("D", 1, 3), d[1:4]), (lambda: p.getcol("D", 0, -1, 2), d[::2]),
        (lambda: p.getcol("COUNT", 0, -1, 2), want["COUNT"][::2]),
        # Slices as the source's own slices of the same cells.
        (lambda: p.getcolslice("D", [1, 2], [3, 3]), t.getcolslice("DATA", [1, 2], [3, 3])[rows]),
        (lambda: p.getcolslice("D", [0, 0], [2, 3], [2, 1], 1, 2), t.getcolslice("DATA", [0, 0], [2, 3], [2, 1])[rows[1:3]]),
        (lambda: p.getcellslice("D", 4, [1, 2], [2, 5]), t.getcellslice("DATA", int(rows[4]), [1, 2], [2, 5])),
        (lambda: p.getcell("T", -1), want["T"][-1]), (lambda: p.getcell("NAME", 2), want["NAME"][2]),
        (lambda: [p.getvarcol("T")[f"r{i + 1}"] for i in range(5)], want["T"]),
        (lambda: (lambda b: (p.getcolnp("D", b), b)[1])(np.zeros_like(d)), d),
        (lambda: [row["NAME"] for row in p], want["NAME"]),
        (lambda: p.query("COUNT > 1").getcol("D"), d[want["COUNT"] > 1]),
        (lambda: p.sort("COUNT").getcol("NAME"), [want["NAME"][i] for i in np.argsort(want["COUNT"], kind="stable")]),
        (lambda: tables.taql("SELECT T AS U FROM $1 WHERE COUNT > 1", [p]).getcol("U"), want["T"][want["COUNT"] > 1]),
        (lambda: tables.taql("SELECT sum(T) AS S FROM $1", [p]).getcol("S"), want["T"].sum(axis=1)),
        (lambda: (p.copy(copied, deep=True), tables.table(copied).getcol("D"))[1], d),
        # As the second table of a statement, read by a subquery.
        (lambda: tables.taql("SELECT ID FROM $1 WHERE ID IN ([SELECT COUNT FROM $2 WHERE T[0] > -1e30])", [t, p])
         .getcol("ID"), np.flatnonzero(np.isin(np.arange(NROW), want["COUNT"]))),
    ]
    for k, (read, expected) in enumerate(reads):
        got = read()
        if isinstance(expected, list):
            assert list(got) == expected, k
        else:
            np.testing.assert_array_equal(np.asarray(got), expected, err_msg=str(k))
    # The column's description is the source's under its new name; the data managers
    # name the kept columns.
    described = p.getcoldesc("D")
    assert described["valueType"] == "float" and described["keywords"]["UNIT"] == "Jy"
    assert "T" in {c for dm in p.getdminfo().values() for c in dm["COLUMNS"]}
    with pytest.raises(KeyError):
        p.getcol("DATA")
    # A list that names a column twice is a copy of the rows.
    twice = tables.taql("SELECT ID, ID FROM $1 WHERE ID < 3", [t])
    assert twice.getcol("ID").tolist() == [0, 1, 2] and twice.rownumbers().tolist() == [0, 1, 2]


def test_query_condition_may_hold_a_subquery_of_its_table(t):
    ids = t.getcol("ID")
    q = t.query("ID > [SELECT ID FROM $1 WHERE ID == 6][0]")
    np.testing.assert_array_equal(q.rownumbers(), np.flatnonzero(ids > 6).astype(np.uint64))
