"""UPDATE, DELETE and INSERT through tables.taql: what writable objects of the table see
afterwards, array cells, and a writer in another process whose rows must not be lost."""
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import tavorine
from tavorine import tables

from other_process import next_line


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "dml.tab")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("I", 0),
                               tables.makearrcoldesc("C", 0j, shape=[2]),
                               tables.makearrcoldesc("F", False, shape=[3])])
    t = tables.table(p, desc, nrow=4)
    t.putcol("X", np.arange(4.0))
    t.putcol("I", np.arange(4) * 10)
    t.putcol("C", np.array([[1 + 2j, -3j]] * 4) * np.arange(1, 5)[:, None])
    for row in range(4):
        t.putcell("F", row, np.array([True, row % 2 == 1, False]))
    t.close()
    return p


@pytest.mark.parametrize("lockoptions", ["default", "nolock", "user"])
def test_a_writable_object_sees_the_change(path, lockoptions):
    t = tables.table(path, readonly=False, lockoptions=lockoptions)
    t.putcell("X", 0, 5.0)  # pending: written before the statement runs
    assert tables.taql("UPDATE $1 SET X = X + 1, I = X WHERE X > 1", [t]).colnames() == []
    assert list(t.getcol("X")) == [6.0, 1.0, 3.0, 4.0]
    assert list(t.getcol("I")) == [5, 10, 2, 3]
    # A statement naming the table by path is seen too.
    assert t.taql(f"DELETE FROM '{path}' WHERE I == 10").nrows() == 0
    assert t.nrows() == 3
    assert list(tables.table(path, readonly=True).getcol("X")) == [6.0, 3.0, 4.0]


def test_insert_of_the_table_into_itself_keeps_array_cells(path):
    t = tables.table(path, readonly=False)
    complex_before = t.getcol("C")
    flags_before = [t.getcell("F", row) for row in range(4)]
    tables.taql("INSERT INTO $1 SELECT * FROM $1", [t])
    assert t.nrows() == 8
    assert np.array_equal(t.getcol("C"), np.concatenate([complex_before, complex_before]))
    for row in range(8):
        assert np.array_equal(t.getcell("F", row), flags_before[row % 4])
    with pytest.raises(RuntimeError, match="UPDATE: column C: an array column cannot hold the scalar"):
        tables.taql("UPDATE $1 SET C = 0", [t])
    assert np.array_equal(t.getcol("C")[:4], complex_before)


def test_a_reference_table_is_refused(path):
    t = tables.table(path, readonly=False)
    view = t.query("X > 1")
    with pytest.raises(RuntimeError, match="it is a reference table"):
        tables.taql("UPDATE $1 SET X = 0", [view])
    assert list(t.getcol("X")) == [0.0, 1.0, 2.0, 3.0]


@pytest.mark.parametrize("lockoptions", ["user", "permanent"])
def test_a_lock_this_process_holds_for_the_user_lends_its_writer(path, lockoptions):
    t = tables.table(path, readonly=False, lockoptions=lockoptions)
    t.lock(write=True)
    tables.taql("UPDATE $1 SET X = 7 WHERE I > 10", [t])
    assert t.haslock(write=True)
    assert list(t.getcol("X")) == [0.0, 1.0, 7.0, 7.0]
    # A statement that fails leaves nothing of itself in the writer.
    with pytest.raises(RuntimeError, match="UPDATE: no column Q"):
        t.taql("UPDATE $1 SET X = 0, Q = 1")
    t.flush()
    assert list(t.getcol("X")) == [0.0, 1.0, 7.0, 7.0]
    assert t.taql(f"DELETE FROM '{path}' WHERE X > 5").nrows() == 0
    assert t.nrows() == 2
    if lockoptions == "user":
        # Given back, the lock is the statement's own again.
        t.unlock()
        assert tables.taql("INSERT INTO $1 SELECT * FROM $1", [t]).colnames() == []
        assert t.nrows() == 4 and not t.haslock(write=True)


def test_a_read_only_object_holding_the_write_lock_is_not_waited_for(path):
    r = tables.table(path, readonly=True, lockoptions="user")
    r.lock(write=True)
    with pytest.raises(RuntimeError, match="another writer of this process holds its write lock"):
        tables.taql(f"UPDATE '{path}' SET X = 9")
    r.unlock()
    assert list(tables.table(path, readonly=True).getcol("X")) == [0.0, 1.0, 2.0, 3.0]


# Holds the write lock, says so, and after a line on its standard input appends two rows
# and flushes them before it lets the lock go.
APPENDER = """
import sys, time
import numpy as np
from tavorine import tables
t = tables.table(sys.argv[1], readonly=False, lockoptions="user")
t.lock(write=True)
print("locked", flush=True)
sys.stdin.readline()
time.sleep(0.3)
n = t.nrows()
t.addrows(2)
t.putcol("X", np.array([100.0, 200.0]), startrow=n)
t.flush()
t.unlock()
print("done", flush=True)
"""


def test_a_writer_in_another_process_keeps_its_rows(path):
    t = tables.table(path, readonly=False)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    child = subprocess.Popen([sys.executable, "-c", APPENDER, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=env)
    try:
        assert next_line(child) == "locked"
        child.stdin.write("go\n")
        child.stdin.flush()
        started = time.monotonic()
        # Waits for the other process's lock, then reads the table as that process left it.
        tables.taql("UPDATE $1 SET I = ROWID() + 1000", [t])
        assert time.monotonic() - started > 0.2
        assert next_line(child) == "done"
        child.wait(timeout=30)
    finally:
        if child.poll() is None:
            child.kill()
    on_disk = tables.table(path, readonly=True)
    assert list(on_disk.getcol("X")) == [0.0, 1.0, 2.0, 3.0, 100.0, 200.0]
    assert list(on_disk.getcol("I")) == [1000, 1001, 1002, 1003, 1004, 1005]
    assert list(t.getcol("I")) == list(on_disk.getcol("I"))


# UPDATE over every row goes without a list of rows; a WHERE keeping every row takes the
# same road, and one keeping rows scattered in short runs puts them among the column's
# stored values. Each case: the statement's clauses, and the columns it leaves as NumPy
# computes them from the columns before it.
def _selected(mask, new, old):
    return np.where(mask, new, old)


UPDATES = [
    ("SET X = X + 1", lambda c: {"X": c["X"] + 1}),
    ("SET X = X + 1 WHERE X > -100", lambda c: {"X": c["X"] + 1}),
    ("SET X = X + 1 WHERE K < -100", lambda c: {}),
    ("SET X = X + 1 WHERE K % 3 == 0", lambda c: {"X": _selected(c["K"] % 3 == 0, c["X"] + 1, c["X"])}),
    ("SET K = K - 1 WHERE X < 0", lambda c: {"K": _selected(c["X"] < 0, c["K"] - 1, c["K"])}),
    # Values the block evaluator leaves boxed, among typed ones.
    ("SET X = iif(K > 2, X, K) WHERE K % 3 == 0",
     lambda c: {"X": _selected(c["K"] % 3 == 0, np.where(c["K"] > 2, c["X"], c["K"]), c["X"])}),
    ("SET X = X * 2 ORDERBY X DESC LIMIT 5",
     lambda c: {"X": _selected(np.isin(np.arange(len(c["X"])), np.argsort(-c["X"])[:5]), c["X"] * 2, c["X"])}),
    # Both right-hand sides see the columns as they were; K and X share a manager.
    ("SET K = K * 2, X = K", lambda c: {"K": c["K"] * 2, "X": c["K"].astype(float)}),
    ("SET K = X * 3", lambda c: {"K": np.trunc(c["X"] * 3).astype(np.int32)}),
    ("SET X = 7", lambda c: {"X": np.full(len(c["X"]), 7.0)}),
    ("SET X = K > 2", lambda c: {"X": (c["K"] > 2).astype(float)}),
    ("SET A = A * 2", lambda c: {"A": c["A"] * 2}),
    ("SET S = upcase(S)", lambda c: {"S": np.char.upper(c["S"])}),
]


@pytest.fixture(params=[("StandardStMan", "StandardStMan"), ("IncrementalStMan", "TiledColumnStMan")],
                ids=["StandardStMan", "IncrementalStMan+TiledColumnStMan"])
def shared(tmp_path, request):
    p = str(tmp_path / "shared.tab")
    manager, array_manager = request.param
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype="int", datamanagertype=manager),
                               tables.makescacoldesc("X", 0.0, datamanagertype=manager),
                               tables.makearrcoldesc("A", 0.0, shape=[2], valuetype="float", options=4,
                                                     datamanagertype=array_manager),
                               tables.makescacoldesc("S", "")])
    n = 5000  # more rows than one block of the evaluator
    rng = np.random.default_rng(11)
    t = tables.table(p, desc, nrow=n)
    # Runs of equal values, as an IncrementalStMan stores them.
    t.putcol("K", np.repeat(rng.integers(-4, 5, n // 10), 10).astype(np.int32))
    t.putcol("X", rng.normal(size=n))
    t.putcol("A", rng.normal(size=(n, 2)).astype(np.float32))
    t.putcol("S", np.array([f"s{r % 7}" for r in range(n)]))
    t.close()
    return p


def _columns(path):
    t = tables.table(path, readonly=True, lockoptions="nolock")
    return {name: np.asarray(t.getcol(name)) for name in ("K", "X", "A", "S")}


@pytest.mark.parametrize("clauses,changed", UPDATES, ids=[c for c, _ in UPDATES])
def test_update_matches_numpy(shared, clauses, changed):
    before = _columns(shared)
    tables.taql(f"UPDATE '{shared}' {clauses}")
    after = _columns(shared)
    want = {**before, **changed(before)}
    for name in want:
        assert after[name].dtype == before[name].dtype, name
        np.testing.assert_array_equal(after[name], want[name], err_msg=name)


def test_update_of_every_row_refusals_leave_the_table(shared):
    before = _columns(shared)
    first_kept = int(np.nonzero(before["K"] % 3 == 1)[0][0])
    for statement, message in [
        (f"UPDATE '{shared}' SET K = X * 1e12", "UPDATE: column K: "),
        (f"UPDATE '{shared}' SET X = 1, K = K / 0", "row 0: division by zero"),
        (f"UPDATE '{shared}' SET K = K / 0 WHERE K % 3 == 1", f"row {first_kept}: division by zero"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            tables.taql(statement)
        after = _columns(shared)
        for name in before:
            np.testing.assert_array_equal(after[name], before[name])


def test_update_of_every_row_sees_pending_cells_and_empty_tables(shared):
    t = tables.table(shared, readonly=False)
    x = t.getcol("X")
    t.putcell("X", 3, 100.0)  # pending, not flushed
    tables.taql("UPDATE $1 SET X = X + 1", [t])
    x[3] = 100.0
    np.testing.assert_array_equal(t.getcol("X"), x + 1)
    tables.taql("DELETE FROM $1", [t])
    tables.taql("UPDATE $1 SET X = X + 1, A = A * 2", [t])
    assert t.nrows() == 0
