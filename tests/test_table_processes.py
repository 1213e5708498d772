"""Several processes on one table: no deadlock in the default lock mode, no locking lost to
a missing or busy table.lock, writer states that follow other processes' changes, lock
waits that survive signal handlers, descriptors given back, one state per call.

Every wait for another process is bounded; children are killed when a test fails."""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import tavorine
from tavorine import tables

from other_process import next_line, reachable_tempdir, start_holder, stop_holder

NROW = 10


@pytest.fixture
def path(tmp_path):
    p = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("ID", 0), tables.makescacoldesc("X", 0.0)])
    t = tables.table(p, desc, nrow=NROW)
    t.putcol("ID", np.arange(NROW, dtype=np.int32))
    t.close()
    return p


def child_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(
        [os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))


class Children:
    """Child processes running a script; each prints "ready", waits for a line on its
    standard input, then prints what it has to say. Killed when the test ends."""

    def __init__(self):
        self.procs = []

    def start(self, script, *args):
        proc = subprocess.Popen([sys.executable, "-c", script, *map(str, args)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=child_env())
        self.procs.append(proc)
        return proc

    def finish(self, proc, timeout=30):
        try:
            out, _ = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            raise AssertionError("a child process did not finish: it hangs")
        assert proc.returncode == 0, out
        return out.strip()

    def kill_all(self):
        for proc in self.procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


@pytest.fixture
def children():
    c = Children()
    yield c
    c.kill_all()


def run_together(children, script, path, count=2):
    """Starts `count` children, lets them all get ready, then sets them going at once."""
    procs = [children.start(script, path, k + 1) for k in range(count)]
    for proc in procs:
        assert next_line(proc, timeout=30) == "ready"
    for proc in procs:
        proc.stdin.write("go\n")
        proc.stdin.flush()
    return [children.finish(proc) for proc in procs]


# Each process reads in the default mode (which holds the read lock) and writes the same
# table: before its flush waits for the write lock it gives its own read lock up.
READ_AND_WRITE = """
import sys
from tavorine import tables
path, k = sys.argv[1], int(sys.argv[2])
r = tables.table(path, readonly=True)
w = tables.table(path)
assert r.haslock(False)
print("ready", flush=True)
sys.stdin.readline()
w.putcell("X", k, float(k))
w.flush()
r.nrows()  # the read lock is taken again by the next read
print(r.haslock(False), flush=True)
"""

# The same with read locks the user asked for, which stay: the two upgrades can only wait
# for each other, and that ends in an error instead of a hang.
FIRM_READ_AND_WRITE = """
import sys
from tavorine import tables
path, k = sys.argv[1], int(sys.argv[2])
r = tables.table(path, readonly=True, lockoptions="autonoread")
r.lock(False)
w = tables.table(path)
print("ready", flush=True)
sys.stdin.readline()
w.putcell("X", k, float(k))
try:
    w.flush()
    print("flushed", flush=True)
except RuntimeError as e:
    print(e, flush=True)
r.unlock()
"""


def test_readers_in_the_default_mode_do_not_deadlock_writers(path, children):
    assert run_together(children, READ_AND_WRITE, path) == ["True", "True"]
    assert tables.table(path, readonly=True).getcol("X")[1:3].tolist() == [1.0, 2.0]


def test_a_deadlocked_upgrade_is_an_error(path, children):
    outcomes = run_together(children, FIRM_READ_AND_WRITE, path)
    assert any("another process that waits for this one holds a lock on it" in o for o in outcomes), outcomes


LOCKED_APPENDS = """
import sys
from tavorine import tables
path, k = sys.argv[1], int(sys.argv[2])
w = tables.table(path)
print("ready", flush=True)
sys.stdin.readline()
for i in range(20):
    w.lock()
    w.addrows(1)
    w.putcell("ID", w.nrows() - 1, 1000 * k + i)
    w.unlock()
print(w.haslock(), flush=True)
"""


def test_a_writable_open_makes_a_missing_table_lock(path, children):
    os.remove(os.path.join(path, "table.lock"))
    outcomes = run_together(children, LOCKED_APPENDS, path, count=3)
    assert outcomes == ["False"] * 3
    ids = tables.table(path, readonly=True).getcol("ID").tolist()
    assert len(ids) == NROW + 60
    assert sorted(ids[NROW:]) == sorted(1000 * k + i for k in (1, 2, 3) for i in range(20))


# Opens the table read-only where table.lock is missing and cannot be made. Root passes
# every permission check, so a root child first drops to an unprivileged user (after
# importing the module, which may live where that user cannot read).
NO_LOCK_CLAIMED = """
import os, sys
from tavorine import tables
if os.geteuid() == 0:
    os.setgroups([])
    os.setgid(65534)
    os.setuid(65534)
r = tables.table(sys.argv[1], readonly=True)
assert (r.haslock(), r.haslock(False)) == (False, False)
try:
    r.lock(False)
except RuntimeError as error:
    assert "no table.lock, and it cannot be made here" in str(error), error
else:
    raise AssertionError("lock(False) took a lock without table.lock")
assert r.haslock(False) is False
print("checked", flush=True)
"""


def test_without_table_lock_no_lock_is_claimed(path):
    # In a directory of its own that any user may enter: pytest's are private to us.
    base = reachable_tempdir("tavorine-nolock-")
    try:
        table = os.path.join(base, "t")
        shutil.copytree(path, table)
        os.remove(os.path.join(table, "table.lock"))
        os.chmod(table, 0o555)
        child = subprocess.run([sys.executable, "-c", NO_LOCK_CLAIMED, table], capture_output=True, text=True,
                               env=child_env(), timeout=60)
        assert (child.returncode, child.stdout) == (0, "checked\n"), child.stderr
        assert not os.path.exists(os.path.join(table, "table.lock"))
    finally:
        if os.path.isdir(os.path.join(base, "t")):
            os.chmod(os.path.join(base, "t"), 0o755)
        shutil.rmtree(base)


def test_a_busy_writability_probe_does_not_make_the_process_read_only(path, children):
    # Another process holds the probe byte of table.lock at the moment of our first open.
    prober = children.start("""
import fcntl, sys
f = open(sys.argv[1] + "/table.lock", "r+b")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0x100000)
print("ready", flush=True)
sys.stdin.readline()
""", path)
    assert next_line(prober) == "ready"
    w = tables.table(path)
    prober.stdin.write("go\n")
    prober.stdin.flush()
    children.finish(prober)
    w.putcell("X", 1, 5.0)
    w.flush()
    w.lock()
    assert w.haslock()
    w.unlock()
    assert tables.table(path, readonly=True).getcell("X", 1) == 5.0


def in_other_process(path, code):
    script = f"from tavorine import tables\nw = tables.table({path!r})\n{code}\nw.close()\n"
    subprocess.run([sys.executable, "-c", script], check=True, env=child_env(), timeout=60)


def test_a_state_without_edits_follows_other_processes(path):
    a = tables.table(path)
    assert a.nrows() == NROW
    in_other_process(path, "w.removerows([0, 1])")
    assert a.nrows() == NROW - 2
    assert a.getcol("ID").tolist() == list(range(2, NROW))
    in_other_process(path, "w.putcell('X', 0, 4.0)")
    assert a.getcell("X", 0) == 4.0
    # lock() takes in a change too, and the edits made under it are written over it.
    in_other_process(path, "w.removerows([0])")
    a.lock()
    assert a.nrows() == NROW - 3
    a.putcell("X", 0, 9.0)
    a.unlock()
    on_disk = tables.table(path, readonly=True)
    assert on_disk.getcol("ID").tolist() == list(range(3, NROW))
    assert on_disk.getcol("X").tolist() == [9.0] + [0.0] * (NROW - 4)


KEPT = list(range(2, NROW))  # the rows left once another process removed rows 0 and 1
EDITS_AFTER_ANOTHER_PROCESS = {
    "putcell": (lambda a: a.putcell("X", len(KEPT) - 1, 5.0), KEPT, [0.0] * (len(KEPT) - 1) + [5.0]),
    "putcol": (lambda a: a.putcol("X", np.arange(len(KEPT), dtype=float)), KEPT, list(range(len(KEPT)))),
    "addrows": (lambda a: a.addrows(1), KEPT + [0], [0.0] * (len(KEPT) + 1)),
    "removerows": (lambda a: a.removerows([0]), KEPT[1:], [0.0] * (len(KEPT) - 1)),
    "putcolnp": (lambda a: a.putcolnp("X", np.full(len(KEPT), 2.0)), KEPT, [2.0] * len(KEPT)),
    "putvarcol": (lambda a: a.putvarcol("X", {f"r{r + 1}": np.array([1.0]) for r in range(len(KEPT))}), KEPT,
                  [1.0] * len(KEPT)),
    "putkeyword": (lambda a: a.putkeyword("K", 1), KEPT, [0.0] * len(KEPT)),
    "putcolkeyword": (lambda a: a.putcolkeyword("X", "K", 1), KEPT, [0.0] * len(KEPT)),
    "addcols": (lambda a: a.addcols(tables.makescacoldesc("Y", 0.0)), KEPT, [0.0] * len(KEPT)),
    "putcolslice": (lambda a: a.putcolslice("A", np.full((len(KEPT), 1), 3.0), [1], [1]), KEPT,
                    [0.0] * len(KEPT)),
    "removecols": (lambda a: a.removecols(["A"]), KEPT, [0.0] * len(KEPT)),
    "removekeyword": (lambda a: a.removekeyword("K"), KEPT, [0.0] * len(KEPT)),
    "removecolkeyword": (lambda a: a.removecolkeyword("X", "K"), KEPT, [0.0] * len(KEPT)),
    "putkeywords": (lambda a: a.putkeywords({"K": 2}), KEPT, [0.0] * len(KEPT)),
    "putcolkeywords": (lambda a: a.putcolkeywords("X", {"K": 2}), KEPT, [0.0] * len(KEPT)),
}
# What each edit wrote besides the rows, read back from the table on disk.
WRITTEN_BESIDES = {
    "putcolslice": lambda t: t.getcol("A").tolist() == [[0.0, 3.0]] * len(KEPT),
    "removecols": lambda t: t.colnames() == ["ID", "X"],
    "removekeyword": lambda t: "K" not in t.getkeywords(),
    "removecolkeyword": lambda t: "K" not in t.getcolkeywords("X"),
    "putkeywords": lambda t: t.getkeyword("K") == 2,
    "putcolkeywords": lambda t: t.getcolkeywords("X")["K"] == 2,
}


@pytest.mark.parametrize("edit", EDITS_AFTER_ANOTHER_PROCESS, ids=list(EDITS_AFTER_ANOTHER_PROCESS))
def test_an_edit_of_a_state_without_edits_takes_other_processes_changes_first(path, edit):
    # Edited against the table this writer saw before, the edit would make the flush refuse
    # it (and every edit after it) as the table changed by another process.
    a = tables.table(path)
    # What the edits change or remove, written before the other process runs.
    a.addcols(tables.makearrcoldesc("A", 0.0, shape=[2]))
    a.putkeyword("K", 1)
    a.putcolkeyword("X", "K", 1)
    a.flush()
    a.getcol("ID")
    a.unlock()
    in_other_process(path, "w.removerows([0, 1])")
    change, ids, xs = EDITS_AFTER_ANOTHER_PROCESS[edit]
    change(a)
    a.flush()
    a.close()
    on_disk = tables.table(path, readonly=True)
    assert on_disk.getcol("ID").tolist() == ids
    assert on_disk.getcol("X").tolist() == xs
    assert WRITTEN_BESIDES.get(edit, lambda t: True)(on_disk)


def test_a_state_with_edits_that_conflict_raises_and_goes_with_its_objects(path):
    a = tables.table(path)
    a.putcell("X", NROW - 1, 3.0)
    in_other_process(path, "w.removerows([0])")
    changed = "was changed by another process"
    with pytest.raises(RuntimeError, match=changed):
        a.flush()
    assert a.getcell("X", NROW - 1) == 3.0  # the edit stays readable
    with pytest.raises(RuntimeError, match=changed):
        a.close()
    b = tables.table(path)  # a new state, read from the disk
    assert b.nrows() == NROW - 1
    b.putcell("X", 0, 1.0)
    b.flush()
    assert tables.table(path, readonly=True).getcol("X")[0] == 1.0


def holder_released_after(holder, seconds):
    timer = threading.Timer(seconds, lambda: stop_holder(holder))
    timer.start()
    return timer


@pytest.mark.parametrize("wait", ["flush", "lock", "UPDATE"])
def test_a_signal_handler_that_returns_does_not_end_a_lock_wait(path, wait):
    w = tables.table(path)
    w.putcell("X", 2, 7.0)
    if wait == "UPDATE":
        w.flush()
    holder = start_holder(path, "write")
    assert next_line(holder) == "locked"
    handled = []

    def handler(*_):
        # A handler may use the table the waiting statement is about to change.
        handled.append(w.nrows())
    previous = signal.signal(signal.SIGALRM, handler)
    timer = holder_released_after(holder, 1.0)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.1, 0.1)
        if wait == "flush":
            w.flush()
        elif wait == "UPDATE":
            tables.taql("UPDATE $1 SET X = 7 WHERE ROWID() == 2", tables=[w])
            w.lock(True, 5)
        else:
            w.lock(True, 5)  # timed tries: the interruptions do not use them up
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        timer.join(timeout=30)
    assert len(handled) >= 3
    w.unlock()
    assert tables.table(path, readonly=True).getcell("X", 2) == 7.0


@pytest.mark.parametrize("bound", [False, True])
def test_an_edit_by_a_signal_handler_while_a_statement_waits_is_not_lost(path, bound):
    """A handler that edits the table a statement waits to change: its edit is refused at
    the call or written before the statement goes on, never left pending under it."""
    w = tables.table(path)
    holder = start_holder(path, "write")
    assert next_line(holder) == "locked"
    outcome = {}

    def handler(*_):
        if outcome:
            return
        try:
            w.putcell("ID", 0, 100)
            outcome["put"] = True
        except RuntimeError as error:
            outcome["refused"] = str(error)
        stop_holder(holder)
    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
        if bound:
            tables.taql("DELETE FROM $1 WHERE ID < 3", tables=[w])
        else:
            tables.taql(f"DELETE FROM '{path}' WHERE ID < 3")
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert outcome, "the handler never ran"
    w.close()  # nothing pending that the statement made unwritable
    got = tables.table(path, readonly=True).getcol("ID").tolist()
    if "refused" in outcome:
        assert "statement" in outcome["refused"], outcome
        assert got == list(range(3, NROW))
    else:  # written first: the statement then finds row 0 at 100 and keeps it
        assert got == [100] + list(range(3, NROW))


def test_a_signal_handler_that_raises_ends_a_lock_wait(path):
    w = tables.table(path)
    w.putcell("X", 2, 7.0)
    holder = start_holder(path, "write")
    assert next_line(holder) == "locked"

    class Stop(Exception):
        pass

    def stop(*_):
        raise Stop()

    previous = signal.signal(signal.SIGALRM, stop)
    try:
        for call in (w.flush, lambda: w.lock(True, 5)):
            signal.setitimer(signal.ITIMER_REAL, 0.2)
            with pytest.raises(Stop):
                call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        stop_holder(holder)
    w.lock(True, 1)  # a later call starts afresh
    w.unlock()
    assert tables.table(path, readonly=True).getcell("X", 2) == 7.0


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_closed_writers_give_their_descriptors_back(path, tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0)])
    tables.table(path).close()  # whatever the first open keeps for the process
    before = open_descriptors()
    for k in range(2000):
        t = tables.table(path)
        t.close()
        del t
    for k in range(50):
        t = tables.table(str(tmp_path / f"new{k}"), desc, nrow=1)
        t.close()
        del t
    assert open_descriptors() == before
    # A state with pending edits stays for the next open.
    t = tables.table(path)
    t.putcell("X", 0, 2.0)
    del t
    assert tables.table(path).getcell("X", 0) == 2.0


def test_a_column_read_sees_the_table_before_or_after_a_row_removal(tmp_path):
    p = str(tmp_path / "big")
    desc = tables.maketabdesc([tables.makescacoldesc("ID", 0)])
    t = tables.table(p, desc, nrow=400)
    t.putcol("ID", np.arange(400, dtype=np.int32))
    t.flush()
    reader = tables.table(p)
    failures = []
    done = threading.Event()

    def read():
        while not done.is_set():
            try:
                ids = reader.getcol("ID")
                assert ids.tolist() == list(range(400 - len(ids), 400))
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
                return

    thread = threading.Thread(target=read)
    thread.start()
    try:
        for _ in range(300):
            t.removerows([0])
    finally:
        done.set()
        thread.join(timeout=60)
    assert not failures, failures[0]


def claim_rows_in_the_record(path, nrow):
    """Sets the row count of the synchronisation record of table.lock (version 1: after
    the magic, the object length, the type name "sync" and the version)."""
    with open(os.path.join(path, "table.lock"), "r+b") as f:
        f.seek(264 + 4 + 4 + 8)
        assert struct.unpack(">I", f.read(4))[0] == 1
        f.write(struct.pack(">I", nrow))


def test_a_record_that_claims_rows_the_files_lack(path):
    claim_rows_in_the_record(path, NROW + 2)
    with pytest.raises(RuntimeError, match=f"table.lock: its synchronisation record claims {NROW + 2} rows "
                                           f"but the data files hold {NROW}"):
        tables.table(path, readonly=True)
    w = tables.table(path)
    assert w.nrows() == NROW
    assert w.getcol("ID").tolist() == list(range(NROW))
    w.flush()  # writes the record anew
    assert tables.table(path, readonly=True).getcol("ID").tolist() == list(range(NROW))


def test_many_writers_and_readers_for_a_few_seconds():
    # The figure run of bench/many_writers.py, short: no restart, no torn read, no row lost.
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench", "many_writers.py")
    out = subprocess.run([sys.executable, bench, "--seconds", "3", "--writers", "3", "--readers", "2", "--json"],
                         check=True, capture_output=True, text=True, env=child_env(), timeout=150).stdout
    figures = json.loads(out.strip().splitlines()[-1])
    assert figures["operations"] > 0 and figures["reads"] > 0
    assert figures["rows_found"] == figures["rows_expected"]
    assert (figures["writer_restarts"], figures["torn_reads"], figures["failed_reads"],
            figures["hung_processes"]) == (0, 0, 0, 0)
