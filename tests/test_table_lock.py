"""Locking from Python: lock, unlock, haslock, ismultiused, close and the automatic
release of a reader's lock when another process waits for the table."""
import os
import subprocess
import sys
import time

import pytest

import tavorine
from tavorine import tables

import tablemaker

# A second process that opens the table (taking nothing at open), takes the lock asked
# for, says so, and keeps it until its standard input closes.
HOLDER = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True, lockoptions="autonoread")
t.lock(write=sys.argv[2] == "write")
print("locked", flush=True)
sys.stdin.read()
t.unlock()
print("released", flush=True)
"""


@pytest.fixture
def main(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab")


def start_holder(path, kind):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return subprocess.Popen([sys.executable, "-c", HOLDER, path, kind], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True, env=env)


def test_lock_states_in_one_process(main):
    t = tables.table(main, readonly=True)
    assert (t.haslock(), t.haslock(False)) == (False, True)  # the default mode reads under a lock
    t.unlock()
    assert t.haslock(False) is False
    assert t.getcol("ID").tolist() == list(range(tablemaker.NROW))  # still readable
    t.lock(write=False)
    assert (t.haslock(), t.haslock(False)) == (False, True)
    t.lock()
    assert t.haslock() is True
    t.unlock()
    assert t.haslock(False) is False
    t.lock(False)
    t.close()
    assert t.haslock(False) is False
    t.close()  # harmless a second time
    with pytest.raises(TypeError, match="write"):
        t.lock(write=1)
    with pytest.raises(OverflowError):
        t.lock(nattempts=-1)


def test_nolock_objects_take_nothing(main):
    t = tables.table(main, readonly=True, lockoptions="nolock")
    assert t.lock() is None
    assert (t.haslock(), t.haslock(False), t.ismultiused()) == (False, False, False)


def test_two_processes(main):
    t = tables.table(main, readonly=True, lockoptions="autonoread")
    assert t.ismultiused() is False
    holder = start_holder(main, "write")
    try:
        assert holder.stdout.readline().strip() == "locked"
        assert t.ismultiused() is True
        with pytest.raises(RuntimeError,
                           match=f"Error \\(gave up acquiring the lock\\) when acquiring read-lock on {main}$"):
            t.lock(write=False, nattempts=1)
        assert t.haslock(False) is False
        # The probe did not drop this process's own in-use lock.
        assert t.ismultiused() is True
    finally:
        holder.stdin.close()
        assert holder.stdout.readline().strip() == "released"
        holder.wait(timeout=30)
    assert t.ismultiused() is False
    t.lock(write=False, nattempts=1)
    assert t.haslock(False) is True


def test_automatic_release_when_another_process_waits(main):
    # Interval 0: every probing read looks at the waiting list of table.lock.
    t = tables.table(main, readonly=True, lockoptions={"option": "auto", "interval": 0})
    assert t.haslock(False) is True
    holder = start_holder(main, "write")  # waits for our read lock, entered as waiting
    try:
        for _ in range(200):
            t.nrows()
            if not t.haslock(False):
                break
            time.sleep(0.05)
        assert t.haslock(False) is False  # released for the waiting writer
        assert holder.stdout.readline().strip() == "locked"
        # Reads that run no automatic step go on unlocked; the next probing one would wait
        # for the writer to finish.
        assert t[3]["ID"] == 3
    finally:
        holder.stdin.close()
        assert holder.stdout.readline().strip() == "released"
        holder.wait(timeout=30)
    t.nrows()  # the next probing call takes the read lock back
    assert t.haslock(False) is True


def test_lock_after_an_automatic_release_locks_again(main):
    t = tables.table(main, readonly=True, lockoptions={"option": "auto", "interval": 0})
    holder = start_holder(main, "write")
    try:
        while t.haslock(False):
            t.nrows()
        assert holder.stdout.readline().strip() == "locked"
    finally:
        holder.stdin.close()
        holder.stdout.readline()
        holder.wait(timeout=30)
    t.lock(write=False)
    assert t.haslock(False) is True
    t.unlock()
    assert t.haslock(False) is False


def test_with_block(main):
    t = tables.table(main, readonly=True)
    with t as same:
        assert same is t
    assert t.getcell("ID", 1) == 1  # the object stays usable
    with pytest.raises(ZeroDivisionError):
        with t:
            1 / 0
    assert t.flush() is None
