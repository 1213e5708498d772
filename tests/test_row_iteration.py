"""`for row in t`: every row as indexing gives it, over every kind of table and column,
also while the table is edited in this process or by another one during the loop."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tavorine
from tavorine import tables

import other_process
import tablemaker


def outcome(read):
    """A read's value, or its error's type and text."""
    try:
        return read()
    except Exception as e:  # noqa: BLE001 - the error is what is compared
        return (type(e), str(e))


def same(a, b):
    """Rows compared cell by cell, arrays by shape, dtype and values."""
    if isinstance(a, dict) and isinstance(b, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray) or isinstance(b, np.ndarray):
        return (isinstance(a, np.ndarray) and isinstance(b, np.ndarray) and a.shape == b.shape
                and a.dtype == b.dtype and np.array_equal(a, b))
    return type(a) is type(b) and a == b


def assert_rows_as_indexed(t):
    got = list(t)
    want = [t[r] for r in range(t.nrows())]
    assert len(got) == len(want)
    for r, (a, b) in enumerate(zip(got, want)):
        assert same(a, b), (r, a, b)


def varied(path):
    """Cells of several shapes, never-written cells, texts, records and an empty table's
    worth of rows past the written ones (rows 4-5 written by nobody)."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("C", 0j),
        tables.makearrcoldesc("DATA", 0.0, ndim=2, datamanagertype="TiledShapeStMan"),
        tables.makearrcoldesc("V", 0.0, ndim=1),
        tables.makearrcoldesc("S", "", ndim=1),
        tables.makescacoldesc("R", {"a": 1}),
    ])
    t = tables.table(path, desc, nrow=6)
    for r in range(4):
        t.putcell("TIME", r, r * 1.5)
        t.putcell("C", r, complex(r, -r))
        t.putcell("DATA", r, np.full((2, 2) if r < 2 else (4, 2), r + 0.5))
        t.putcell("V", r, np.arange(r + 1.0))
        t.putcell("S", r, np.array([f"s{r}"] * (r + 1)))
        t.putcell("R", r, {"a": r, "b": f"x{r}"})
    t.close()
    return path


def large_cells(path):
    """Rows of 40000-element cells: a block ends after a few of them."""
    t = tables.table(str(path), tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[40000]),
                                                   tables.makescacoldesc("K", 0)]), nrow=7)
    t.putcol("A", np.arange(7 * 40000.0).reshape(7, 40000))
    t.putcol("K", np.arange(7) * 3)
    t.close()
    return tables.table(str(path), readonly=True)


TABLES = {
    "main read-only": lambda p: tables.table(tablemaker.make_main(p), readonly=True),
    "main nolock": lambda p: tables.table(tablemaker.make_main(p), readonly=True, lockoptions="nolock"),
    "main permanent": lambda p: tables.table(tablemaker.make_main(p), readonly=True, lockoptions="permanent"),
    "main writable": lambda p: tables.table(tablemaker.make_main(p), readonly=False),
    "main user lock": lambda p: tables.table(tablemaker.make_main(p), readonly=True, lockoptions="user"),
    "varied read-only": lambda p: tables.table(varied(str(p)), readonly=True),
    "varied writable": lambda p: tables.table(varied(str(p)), readonly=False),
    "reference": lambda p: tablemaker.reference(tables.table(tablemaker.make_main(p), readonly=True), [7, 2, 2, 5]),
    "query": lambda p: tables.table(tablemaker.make_main(p), readonly=True).query("ID > 3"),
    "sorted": lambda p: tables.table(tablemaker.make_main(p), readonly=True).sort("BIG DESC"),
    "computed": lambda p: tables.table(tablemaker.make_main(p), readonly=True).taql(
        "SELECT ID * 2 AS X, NAME, SUM(DATA) AS D FROM $1 WHERE ID % 2 == 0"),
    "no rows": lambda p: tables.table(tablemaker.make_main(p, nrow=0), readonly=True),
    "large cells": large_cells,
    "many rows": lambda p: tables.table(tablemaker.make_main(p, nrow=1300), readonly=True),
}


@pytest.mark.parametrize("kind", TABLES)
def test_rows_as_indexing_gives_them(tmp_path, kind):
    t = TABLES[kind](tmp_path / "t")
    assert_rows_as_indexed(t)
    assert len(list(t)) == t.nrows()


def test_cells_that_raise_end_the_loop_at_their_row(tmp_path):
    # The array file cut in half when the table is opened: the rows whose cells lie in
    # the lost half raise, those before read. The loop raises at the first of them, as
    # indexing does, and asked again raises again without skipping the row.
    path = tablemaker.make_main(tmp_path / "t", nrow=40)
    array_file = os.path.join(path, "table.f0i")
    os.truncate(array_file, os.path.getsize(array_file) // 2)
    t = tables.table(path, readonly=True)
    outcomes = [outcome(lambda r=r: t[r]) for r in range(t.nrows())]
    first_bad = next(r for r, o in enumerate(outcomes) if isinstance(o, tuple))
    assert 0 < first_bad < t.nrows() - 1
    it = iter(t)
    for r in range(first_bad):
        assert same(next(it), outcomes[r])
    for _ in range(2):
        assert outcome(lambda: next(it)) == outcomes[first_bad]
    assert outcome(lambda: list(t)) == outcomes[first_bad]


def step_and_compare(t, it, row):
    """The iterator's next row is what indexing gives for it now."""
    want = outcome(lambda: t[row])
    got = outcome(lambda: next(it))
    assert same(got, want) if isinstance(want, dict) else got == want, (row, got, want)
    return want


def compare_to_the_end(t, it, first):
    """The rest of the loop as indexing gives each row: up to the end, or up to a row
    that raises, which raises again when asked again."""
    for r in range(first, t.nrows()):
        if not isinstance(step_and_compare(t, it, r), dict):
            step_and_compare(t, it, r)
            return
    with pytest.raises(StopIteration):
        next(it)


def put_cells(w, r):
    w.putcell("ID", r + 1, 1000 + r)
    w.putcell("NAME", r + 5, f"new{r}")
    if r % 2:
        w.flush()


def remove_rows(w, r):
    if r == 1:
        w.removerows(list(range(8, 30)))
        w.flush()


@pytest.mark.parametrize("edit", [put_cells, remove_rows])
@pytest.mark.parametrize("reader_options", ["auto", "nolock"])
def test_flushes_of_another_object_show_at_the_next_row(tmp_path, reader_options, edit):
    path = tablemaker.make_main(tmp_path / "t", nrow=30)
    t = tables.table(path, readonly=True, lockoptions=reader_options)
    it = iter(t)
    step_and_compare(t, it, 0)
    w = tables.table(path, readonly=False)
    for r in range(1, 6):
        edit(w, r)
        step_and_compare(t, it, r)
    w.flush()
    compare_to_the_end(t, it, 6)
    if edit is put_cells:
        assert [t[r]["ID"] for r in range(6, 8)] == [1005, 7]  # the flushed values do show


def test_edits_of_the_iterated_writer_show_at_the_next_row(tmp_path):
    path = tablemaker.make_main(tmp_path / "t", nrow=20)
    t = tables.table(path, readonly=False)
    other = tables.table(path, readonly=False)
    it = iter(t)
    step_and_compare(t, it, 0)
    t.putcell("ID", 1, 501)
    step_and_compare(t, it, 1)
    other.putcell("ID", 2, 502)
    t.putcol("BIG", np.arange(20, dtype=np.int64) * -1)
    step_and_compare(t, it, 2)
    assert t[2]["ID"] == 502 and t[2]["BIG"] == -2
    t.flush()
    t.addrows(3)
    step_and_compare(t, it, 3)
    t.removerows([0, 1])  # row 4 is now the old row 6
    step_and_compare(t, it, 4)
    other.removerows(list(range(10, t.nrows())))
    rest = list(it)
    assert [row["ID"] for row in rest] == [t[r]["ID"] for r in range(5, 10)]
    with pytest.raises(StopIteration):
        next(it)
    t.addrows(1)
    with pytest.raises(StopIteration):  # a loop that ended stays ended, as over a sequence
        next(it)


WRITER = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=False)
t.putcell("ID", 5, 555)
t.putcell("NAME", 25, "from another process")
t.close()
"""


def test_a_change_by_another_process_shows_once_the_lock_is_back(tmp_path):
    path = tablemaker.make_main(tmp_path / "t", nrow=30)
    # Holds the read lock; every probing call looks whether a writer waits for it.
    t = tables.table(path, readonly=True, lockoptions={"option": "auto", "interval": 0})
    it = iter(t)
    step_and_compare(t, it, 0)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], env=env)
    try:
        other_process.wait_for_a_waiter(path)
        for _ in range(600):  # the automatic step sees the waiting writer and lets it in
            t.nrows()
            if not t.haslock(False):
                break
            time.sleep(0.05)
        assert writer.wait(timeout=60) == 0
        step_and_compare(t, it, 1)  # read without the lock, as indexing reads it
        t.nrows()  # takes the lock back: the table as the writer left it
        for r in range(2, 30):
            step_and_compare(t, it, r)
    finally:
        writer.kill()
        writer.wait()
    assert t[5]["ID"] == 555 and t[25]["NAME"] == "from another process"
    with pytest.raises(StopIteration):
        next(it)


def test_a_change_made_between_unlock_and_lock_shows(tmp_path):
    # In the mode user the object reads under the lock it was asked to take; lock() reads
    # the table anew. A block read before stays unused even while a query made from the
    # old table keeps that table alive.
    path = tablemaker.make_main(tmp_path / "t", nrow=30)
    t = tables.table(path, readonly=True, lockoptions="user")
    t.lock(write=False)
    it = iter(t)
    step_and_compare(t, it, 0)
    kept = t.query("ID >= 0")
    t.unlock()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    assert subprocess.run([sys.executable, "-c", WRITER, path], env=env, timeout=60).returncode == 0
    for r in range(1, 8):  # without the lock each row is read as indexing reads it
        step_and_compare(t, it, r)
    t.lock(write=False)
    compare_to_the_end(t, it, 8)
    assert t[5]["ID"] == 555 and kept.nrows() == 30


def test_threads_sharing_a_loop_each_get_other_rows(tmp_path):
    # Blocks are read with the interpreter let go; a row is still handed to one thread.
    path = tablemaker.make_main(tmp_path / "t", nrow=3000)
    t = tables.table(path, readonly=True)
    w = tables.table(path, readonly=False)
    it = iter(t)
    got = []

    def loop():
        got.extend(row["ID"] for row in it)

    def flushes():
        for k in range(30):
            w.putcell("BIG", k, -k)
            w.flush()

    threads = [threading.Thread(target=loop) for _ in range(3)] + [threading.Thread(target=flushes)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(got) == list(range(3000))
