"""Calls that name a table by path while others use it: statements by path wait for the
table's lock instead of reading a state another flush has half written; deletion and
creation by path keep off tables in use and directories that are not tables."""
import os
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tavorine
from tavorine import tables

from other_process import next_line

DESC = tables.maketabdesc([tables.makescacoldesc("G", 0), tables.makescacoldesc("D", 0.0)])

def churn_rows(path, going):
    """Adds three rows to the table and removes them again, flushing each step, while
    going() says so."""
    t = tables.table(path)
    while going():
        t.addrows(3)
        t.putcol("D", np.arange(t.nrows(), dtype=float))
        t.flush()
        t.removerows([t.nrows() - 1, t.nrows() - 2, t.nrows() - 3])
        t.flush()
    t.close()


# churn_rows in another process, until its standard input closes.
CHURN = """
import select, sys
from test_table_path_statements import churn_rows
print("running", flush=True)
churn_rows(sys.argv[1], lambda: not select.select([sys.stdin], [], [], 0)[0])
"""


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return env


def make(path, nrow=50):
    t = tables.table(path, DESC, nrow=nrow)
    t.putcol("D", np.arange(nrow, dtype=float))
    t.close()
    return path


def test_update_by_path_waits_for_another_process_that_adds_and_removes_rows(tmp_path):
    path = make(str(tmp_path / "x.ms"))
    churn = subprocess.Popen([sys.executable, "-c", CHURN, path], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert next_line(churn) == "running"
        failures, runs = [], 0
        stop = time.monotonic() + 1.5
        while time.monotonic() < stop:
            for statement in (f"UPDATE '{path}' SET G = G + 1", f"SELECT D FROM '{path}'"):
                try:
                    tables.taql(statement)
                    runs += 1
                except RuntimeError as e:
                    failures.append(str(e))
    finally:
        churn.stdin.close()
        churn.wait(timeout=30)
    assert failures == [] and runs > 0
    assert churn.returncode == 0
    # Every UPDATE reached every row it saw; the other process's own rows come and go.
    t = tables.table(path, readonly=True)
    assert t.nrows() == 50
    g = t.getcol("G")[:50]
    assert (g == g[0]).all() and g[0] > 0
    np.testing.assert_array_equal(t.getcol("D"), np.arange(50.0))


def test_opens_and_selects_by_path_in_one_thread_while_another_flushes(tmp_path):
    path = make(str(tmp_path / "x.ms"))
    stop = time.monotonic() + 1.5
    failures = []

    def read():
        while time.monotonic() < stop:
            try:
                # A table read whole: the stored rows, and the added ones or none (the
                # open writes what the writer holds pending, which may precede its putcol).
                for d in (tables.table(path, readonly=True).getcol("D"),
                          tables.taql(f"SELECT D FROM '{path}'").getcol("D")):
                    assert len(d) in (50, 53)
                    np.testing.assert_array_equal(d[:50], np.arange(50.0))
            except Exception as e:  # noqa: BLE001 - every failure is one to report
                failures.append(str(e))

    threads = [threading.Thread(target=churn_rows, args=(path, lambda: time.monotonic() < stop))] + [threading.Thread(target=read) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert failures == []


def test_tabledelete_refuses_a_table_another_process_has_locked(tmp_path):
    path = make(str(tmp_path / "t"))
    holder = subprocess.Popen([sys.executable, "-c", "import sys, time\nfrom tavorine import tables\n"
                               "t = tables.table(sys.argv[1]); t.lock(); t.putcol('G', [5] * 50)\n"
                               "print('locked', flush=True); sys.stdin.read()", path],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert next_line(holder) == "locked"
        for remove in (lambda: tables.tabledelete(path), lambda: tables.taql(f"DROPTABLE '{path}'")):
            with pytest.raises(RuntimeError, match="the table is locked by another process"):
                remove()
            assert tables.tableexists(path)
    finally:
        holder.stdin.close()
        holder.wait(timeout=30)
    tables.tabledelete(path)
    assert not os.path.exists(path)


def make_table(path):
    tables.table(path, DESC, nrow=2).close()


def from_ascii(path):
    text = os.path.join(os.path.dirname(path), "in.txt")
    with open(text, "w") as f:
        f.write("A\nI\n1\n")
    tables.tablefromascii(path, text)


@pytest.mark.parametrize("create", [
    make_table,
    tables.default_ms,
    lambda path: tables.default_ms_subtable("ANTENNA", path),
    from_ascii,
    lambda path: tables.taql(f"CREATE TABLE '{path}' [A INT]"),
    lambda path: tables.taql(f"SELECT 1 AS X INTO '{path}' FROM '{path}/../src'"),
], ids=["table", "default_ms", "default_ms_subtable", "tablefromascii", "CREATE TABLE", "SELECT INTO"])
def test_no_table_is_made_among_files_that_are_not_a_tables(tmp_path, create):
    make_table(str(tmp_path / "src"))
    target = tmp_path / "mine"
    target.mkdir()
    (target / "notes.txt").write_text("kept")
    with pytest.raises((RuntimeError, ValueError), match=f"{target}: it is a directory that holds no table"):
        create(str(target))
    assert os.listdir(target) == ["notes.txt"]
    # An empty directory, and a table standing there, are taken.
    (target / "notes.txt").unlink()
    create(str(target))
    create(str(target))
    assert tables.tableexists(str(target))
