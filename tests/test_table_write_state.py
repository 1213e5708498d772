"""Writable objects: table creation, shared writer states, pending cells in every read,
and the flushes that bring them to disk.

Pending cells are buffered by `putcell` and `addrows`; what reached the disk is read by
another process, whose writer states are its own (a read-only open in this process would
flush the pending edits first)."""
import os
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

from tavorine import tables

import tablemaker
from tablemaker import NROW, cube


@pytest.fixture
def path(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab")


READ = """
import sys
from tavorine import tables
print(repr(tables.table(sys.argv[1], readonly=True, lockoptions="nolock").getcell(sys.argv[2], int(sys.argv[3]))))
"""


def in_another_process(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], check=True, env=env, timeout=60,
                          capture_output=True, text=True).stdout


def on_disk(path, column, row):
    return eval(in_another_process(READ, path, column, row))


# ---------------------------------------------------------------------------------------
# Creation

@pytest.fixture
def desc():
    return tables.maketabdesc([tables.makescacoldesc("A", 0),
                               tables.makearrcoldesc("D", 0.0, shape=[2, 3]),
                               tables.makescacoldesc("S", "")])


@pytest.mark.parametrize("nrow, rows", [(3, 3), (0, 0), (-5, 0)])
def test_create(tmp_path, desc, nrow, rows):
    path = str(tmp_path / "new")
    t = tables.table(path, desc, nrow=nrow)
    assert t.iswritable() and t.nrows() == rows
    assert tables.table(path, readonly=True).nrows() == rows  # on disk before the call returned
    if rows:
        assert t.getcol("A").tolist() == [0] * rows
        assert t.getcol("D").shape == (rows, 2, 3)
        assert t[rows - 1] == {"A": 0, "D": pytest.approx(np.zeros((2, 3))), "S": ""}


def test_a_closed_object_holds_nothing_of_its_path(tmp_path, desc):
    """The notebook re-run: a table made, closed and made again at its path while the
    first object is still referenced. The closed object keeps working: its next call
    opens the table again (the new one)."""
    path = str(tmp_path / "new")
    t = tables.table(path, desc, nrow=3)
    t.putcell("A", 0, 5)
    t.close()
    assert on_disk(path, "A", 0) == 5
    assert t.name() == path and t.iswritable()  # asks nothing of the table: opens nothing
    again = tables.table(path, desc, nrow=2)
    assert again.nrows() == 2 and t.nrows() == 2
    t.putcell("A", 1, 6)
    t.close()
    assert on_disk(path, "A", 1) == 6 and again.getcell("A", 1) == 6
    t.close()  # nothing to write, nothing opened again
    again.close()
    tables.table(path, desc, nrow=1).close()


class ClosesWhenConverted:
    """A value whose conversion closes the table it is being put into (as a signal
    handler or a callback run in the middle of a call may)."""

    def __init__(self, table, value):
        self.table, self.value = table, value

    def __float__(self):
        self.table.close()
        return self.value

    __index__ = None


@pytest.mark.parametrize("put", [lambda t, v: t.putcell("X", 1, v), lambda t, v: t.putcol("X", [0.5, v, 2.5])])
def test_a_close_inside_a_call_leaves_the_call_its_table(tmp_path, put):
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=3)
    put(t, ClosesWhenConverted(t, 7.0))
    assert t.getcell("X", 1) == 7.0
    t.close()
    assert on_disk(path, "X", 1) == 7.0


class RemovesWhenConverted:
    """A value whose conversion removes a column of the table it is being put into."""

    def __init__(self, table, column, value):
        self.table, self.column, self.value = table, column, value

    def __float__(self):
        self.table.removecols([self.column])
        return self.value

    __index__ = None


COLUMN_PUTS = {
    "putcell": lambda t, c, v: t.putcell(c, 0, v),
    "putcol": lambda t, c, v: t.putcol(c, [v, 2.0]),
    "putvarcol": lambda t, c, v: t.putvarcol(c, {"r1": v}, 0, 1),
    "putcolkeyword": lambda t, c, v: t.putcolkeyword(c, "k", v),
}


@pytest.mark.parametrize("put", list(COLUMN_PUTS))
def test_a_column_removed_while_a_value_converts_takes_nothing_of_it(tmp_path, put):
    # The put finds its column again by name when it stores: a column removed before it
    # moves it, and no other column takes the value; its own column removed, it fails.
    desc = tables.maketabdesc([tables.makescacoldesc(c, 0.0) for c in "XYW"])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    COLUMN_PUTS[put](t, "Y", RemovesWhenConverted(t, "X", 5.0))
    if put == "putcolkeyword":
        assert t.getcolkeywords("Y") == {"k": 5.0} and t.getcolkeywords("W") == {}
    else:
        assert t.getcol("Y")[0] == 5.0 and t.getcol("W").tolist() == [0.0, 0.0]
    with pytest.raises(KeyError, match="no such column: Y"):
        COLUMN_PUTS[put](t, "Y", RemovesWhenConverted(t, "Y", 7.0))
    assert t.colnames() == ["W"] and t.getcol("W").tolist() == [0.0, 0.0] and t.getcolkeywords("W") == {}
    t.close()


# Another process that, for each line it reads, moves the first column of the table to
# its end (removed, then added again with its values) or, for "drop C", removes C.
ROTATOR = """
import sys
from tavorine import tables
values = {"A": 1, "B": 2, "C": 3}
for line in sys.stdin:
    t = tables.table(sys.argv[1])
    first = "C" if line.strip() == "drop C" else t.colnames()[0]
    t.removecols([first])
    if line.strip() != "drop C":
        t.addcols(tables.makescacoldesc(first, 0))
        t.putcol(first, [values[first]] * t.nrows())
    t.close()
    print("done", flush=True)
"""

READS_OF_C = {
    "getcol": lambda t: t.getcol("C")[2],
    "getcol stepped": lambda t: t.getcol("C", 0, 2, 2)[1],
    "getcell": lambda t: t.getcell("C", 2),
    "indexing": lambda t: t[2]["C"],
    "getvarcol": lambda t: t.getvarcol("C", 2, 1)["r1"],
    "getcolslice": lambda t: t.getcolslice("C", [], [], None, 2, 1)[0],
    "getcellslice": lambda t: t.getcellslice("C", 2, [], []),
    "getcolnp": lambda t: (lambda b: (t.getcolnp("C", b, 2, 1), b[0])[1])(np.zeros(1, np.int32)),
}


def test_reads_after_another_process_moved_the_columns_read_their_own(tmp_path):
    # A writer without edits looks its column up in the description it holds, then
    # takes in what another process wrote under the lock it reads under: the column is
    # found again there, so a column that moved is still read, and no other in its place.
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc(c, 0) for c in "ABC"]), nrow=4)
    for column, value in zip("ABC", (1, 2, 3)):
        t.putcol(column, np.full(4, value, np.int32))
    t.flush()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    rotator = subprocess.Popen([sys.executable, "-c", ROTATOR, path], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True, env=env)

    def other_process(line):
        rotator.stdin.write(line + "\n")
        rotator.stdin.flush()
        assert rotator.stdout.readline().strip() == "done"

    try:
        for name, read in READS_OF_C.items():
            before = t.colnames().index("C")
            other_process("rotate")
            assert (name, int(read(t))) == (name, 3)
            assert t.colnames().index("C") != before
        other_process("drop C")
        with pytest.raises(KeyError, match="no such column: C"):
            t.getcol("C")
    finally:
        rotator.stdin.close()
        rotator.wait(timeout=60)
    t.close()


MANY_ROW_READS = {
    "getcol": lambda t: t.getcol("D")[:, 0],
    "getcol stepped": lambda t: t.getcol("D", 0, -1, 3)[:, 0],
    "getcolslice": lambda t: t.getcolslice("D", [0], [0])[:, 0],
    "getcolslice stepped": lambda t: t.getcolslice("D", [0], [0], None, 0, -1, 3)[:, 0],
    "getcolslicenp": lambda t: (lambda b: (t.getcolslicenp("D", b, [0], [0]), b[:, 0])[1])(
        np.zeros((len(t), 1), np.int32)),
    "getvarcol": lambda t: np.array([cell[0] for cell in t.getvarcol("D").values()]),
}


@pytest.mark.parametrize("read", list(MANY_ROW_READS))
def test_a_read_of_many_rows_sees_another_threads_edit_whole_or_not_at_all(tmp_path, read):
    # Reads that go a chunk or a cell at a time hold the table across all of them: another
    # thread's putcol of the same object comes before or after the whole read.
    n = 2048
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makearrcoldesc("D", 0, shape=[2])]), nrow=n)
    t.putcol("D", np.zeros((n, 2), np.int32))
    done = threading.Event()

    def put_whole_columns():
        value = 0
        while not done.is_set():
            value += 1
            t.putcol("D", np.full((n, 2), value, np.int32))

    putter = threading.Thread(target=put_whole_columns)
    putter.start()
    try:
        mixed = [values for values in (MANY_ROW_READS[read](t) for _ in range(30)) if len(set(values.tolist())) > 1]
    finally:
        done.set()
        putter.join()
    assert mixed == []
    t.close()


def test_toascii_writes_one_view_of_a_table_another_thread_edits(tmp_path):
    # Every column from one view: rows another thread removes and adds meanwhile neither
    # fail the export nor shift one column against another.
    n, names = 3000, "ABCDEFGH"
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc(c, 0) for c in names]), nrow=n)
    for column in names:
        t.putcol(column, np.arange(n, dtype=np.int32))
    t.flush()
    done = threading.Event()

    def move_first_row_to_the_end():
        value = n
        while not done.is_set():
            t.removerows([0])
            t.addrows(1)
            for column in names:
                t.putcell(column, n - 1, value)
            value += 1

    mover = threading.Thread(target=move_first_row_to_the_end)
    mover.start()
    try:
        for _ in range(60):
            t.toascii(str(tmp_path / "t.txt"))
            with open(tmp_path / "t.txt") as f:
                rows = [line.split() for line in f.read().splitlines()[2:]]
            # The last row may be caught between its puts.
            assert len(rows) in (n - 1, n) and all(len(set(row)) == 1 for row in rows[:-1])
    finally:
        done.set()
        mover.join()
    t.close()


CLOSED_UNDER_CALLS = """
import sys, threading
import numpy as np
from tavorine import tables
t = tables.table(sys.argv[1], tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=64)
done = threading.Event()
def closer():
    while not done.is_set():
        t.close()
calls = [lambda i: t.putcell("X", i % 64, float(i)), lambda i: t.getcol("X"), lambda i: t.query("X > 5").nrows(),
         lambda i: t.taql("SELECT * FROM $1").nrows(), lambda i: t.putcol("X", np.full(64, float(i)))]
def caller(call):
    for i in range(800):
        call(i)
threads = [threading.Thread(target=caller, args=(c,)) for c in calls]
closing = threading.Thread(target=closer)
closing.start()
for th in threads: th.start()
for th in threads: th.join()
done.set(); closing.join()
t.close()
print("done")
"""


def test_a_close_on_another_thread_leaves_running_calls_their_table(tmp_path):
    # Run apart: the fault this guards against ended the process.
    out = in_another_process(CLOSED_UNDER_CALLS, tmp_path / "t")
    assert out.strip() == "done"


def test_create_arguments(tmp_path, desc):
    path = str(tmp_path / "new")
    t = tables.table(path, desc, readonly=True)
    assert t.iswritable() is False  # created all the same
    with pytest.raises(TypeError, match="dminfo must be a dict"):
        tables.table(str(tmp_path / "other"), desc, dminfo=[1])
    with pytest.raises(TypeError, match="dminfo values must be dicts with a list of COLUMNS"):
        tables.table(str(tmp_path / "other"), desc, dminfo={"*1": 5})
    with pytest.raises(RuntimeError, match=f"table {path} is in use"):
        tables.table(path, desc)  # `t` still holds its writer state
    del t
    tables.table(path, desc, nrow=1)  # a state without objects or edits may be replaced


# ---------------------------------------------------------------------------------------
# Shared states and pending cells

READS = [
    ("getcell", lambda t: t.getcell("ID", 2)),
    ("getcol", lambda t: t.getcol("ID")[2]),
    ("getcol range", lambda t: t.getcol("ID", 2, 1)[0]),
    ("indexing", lambda t: t[2]["ID"]),
    ("getvarcol", lambda t: t.getvarcol("ID", 2, 1)["r1"]),
    ("getcolslice", lambda t: t.getcolslice("ID", [0], [0], None, 2, 1)[0]),
    ("getcolnp", lambda t: (lambda b: (t.getcolnp("ID", b, 2, 1), b[0])[1])(np.zeros(1, np.int32))),
    ("getcolslicenp", lambda t: (lambda b: (t.getcolslicenp("ID", b, [], [], None, 2, 1), b[0])[1])(
        np.zeros(1, np.int32))),
]


@pytest.mark.parametrize("name, read", READS, ids=[r[0] for r in READS])
def test_pending_cells_in_every_read(path, name, read):
    a = tables.table(path)
    b = tables.table(path)  # joins a's writer state
    a.putcell("ID", 2, 99)
    assert read(a) == 99 and read(b) == 99
    assert on_disk(path, "ID", 2) == 2  # nothing flushed yet


def test_pending_array_cells_and_slices(path):
    w = tables.table(path)
    new = np.full((4, 8), 7.0, np.float32)
    w.putcell("DATA", 1, new)
    np.testing.assert_array_equal(w.getcell("DATA", 1), new)
    np.testing.assert_array_equal(w.getcol("DATA", 0, 3), np.stack([cube(0), new, cube(2)]))
    np.testing.assert_array_equal(w.getcolslice("DATA", [1, 2], [2, 6], [1, 2], 1, 2),
                                  np.stack([new[1:3, 2:7:2], cube(2)[1:3, 2:7:2]]))
    np.testing.assert_array_equal(w.getcellslice("DATA", 1, [0, 0], [0, 1]), new[0:1, 0:2])


def test_rows_added_before_a_flush(path):
    w = tables.table(path)
    w.addrows(2)
    w.putcell("ID", NROW + 1, 42)
    assert len(w) == w.nrows() == NROW + 2
    assert w.getcol("ID", NROW).tolist() == [0, 42]  # the default, then the pending cell
    assert w.getcol("NAME", NROW) == ["", ""]
    assert w.getcell("DATA", NROW).shape == (4, 8)
    with pytest.raises(ValueError, match=r"row range 12\.\.13 is outside the table \(12 rows\)"):
        w.getcol("ID", 12, 1)
    with pytest.raises(ValueError, match=r"row 12 is out of range \(table has 12 rows\)"):
        w.getcell("ID", 12)


def test_range_rules_of_writable_reads(path):
    w = tables.table(path)
    with pytest.raises(ValueError, match=r"row range 12\.\.12 is outside the table \(10 rows\)"):
        w.getcol("ID", 12)
    with pytest.raises(ValueError, match=r"row range 12\.\.12 is outside the table \(10 rows\)"):
        w.getcolslice("DATA", [0, 0], [1, 1], None, 12)
    assert w.getcol("DATA", 0, 0).dtype == np.int32


# ---------------------------------------------------------------------------------------
# Flushes

@pytest.mark.parametrize("finish", [
    lambda w, other: other.flush(),  # the flush of another object of the state
    lambda w, other: w.close(),
    lambda w, other: w.unlock(),
    lambda w, other: w.getdminfo(),
    lambda w, other: tables.table(w.name(), readonly=True),  # a read-only open flushes first
], ids=["flush", "close", "unlock", "getdminfo", "read-only open"])
def test_flushes(path, finish):
    w = tables.table(path)
    other = tables.table(path)
    w.putcell("ID", 3, 33)
    other.putcell("NAME", 3, "x")
    finish(w, other)
    assert on_disk(path, "ID", 3) == 33 and on_disk(path, "NAME", 3) == "x"
    assert w.getcell("ID", 3) == 33  # read through the new snapshot
    assert w.getcell("ID", 4) == 4


def test_with_block_flushes_and_freeing_does_not(path):
    w = tables.table(path)
    w.putcell("ID", 0, 5)
    del w  # freeing writes nothing; the state stays registered with its edit
    assert on_disk(path, "ID", 0) == 0
    with tables.table(path) as w:
        assert w.getcell("ID", 0) == 5
        w.putcell("ID", 1, 6)
    assert (on_disk(path, "ID", 0), on_disk(path, "ID", 1)) == (5, 6)
    with pytest.raises(ZeroDivisionError):
        with w:
            w.putcell("ID", 2, 7)
            1 / 0
    assert on_disk(path, "ID", 2) == 7


def test_replaced_directory_gets_a_new_state(path):
    w = tables.table(path)
    w.putcell("ID", 0, 77)
    del w
    shutil.rmtree(path)
    tablemaker.make_main(path)
    fresh = tables.table(path)
    assert fresh.getcell("ID", 0) == 0  # the old state's edit is not joined
    fresh.flush()
    assert on_disk(path, "ID", 0) == 0  # nor written


GONE = """
import shutil, sys
import pytest
from tavorine import tables
import tablemaker
path, how = sys.argv[1], sys.argv[2]
moved = path + ".moved"
w = tables.table(path)
w.putcell("ID", 3, 33)
if how == "deleted":
    shutil.rmtree(path)
    want = f"table directory {path} was deleted after it was opened"
else:
    shutil.move(path, moved)
    want = f"table directory {path} was moved to {moved} after it was opened"
    if how == "replaced":
        tablemaker.make_main(path)
        want = f"{path} is not the table directory opened there, which is now {moved}"
for finish in (w.flush, w.close):
    with pytest.raises(RuntimeError, match=want + "; the pending edits were not written"):
        finish()
"""


@pytest.mark.parametrize("how", ["renamed", "deleted", "replaced"])
def test_flush_after_the_directory_went_raises(path, how):
    """In a process of its own: the edits left pending end it with a failing status and
    the exit-time report, after flush and close said they could not be written."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", GONE, path, how], env=env, timeout=60,
                          capture_output=True, text=True)
    assert done.returncode == 120, done.stderr
    assert done.stderr.endswith(f"tavorine: pending edits of table {path} were not written at exit: "
                                "the table directory was removed or replaced\n")
    moved = path + ".moved"
    if how == "replaced":
        assert on_disk(path, "ID", 3) == 3  # the other table is left alone
    else:
        assert not os.path.exists(path)  # no table made at the old path
    if how != "deleted":
        assert on_disk(moved, "ID", 3) == 3


# ---------------------------------------------------------------------------------------
# Metadata and locks of writable objects

def test_writable_metadata_and_locks(path):
    w = tables.table(path, lockoptions="user")
    assert w.iswritable() and w.name() == path and w.colnames()[0] == "ID"
    assert w.lockoptions() == {"option": "user", "interval": 5, "maxwait": 0}
    assert w.getkeywords() == {} and w.getcoldesc("DATA")["shape"] == [4, 8]
    assert w.haslock() is False
    w.lock()
    assert w.haslock() is True
    w.putcell("ID", 5, 55)
    w.flush()
    assert w.haslock() is True  # a lock asked for stays across flushes
    w.unlock()
    assert w.haslock() is False
    assert on_disk(path, "ID", 5) == 55
    n = tables.table(path, lockoptions="nolock")
    n.lock()
    assert n.haslock() is True and n.ismultiused() is False
    n.unlock()
    assert n.haslock() is False


APPEND = """
import sys
from tavorine import tables
w = tables.table(sys.argv[1])
w.addrows(2)
w.putcell("ID", int(sys.argv[2]), 111)
w.flush()
"""


def append_in_another_process(path, row):
    in_another_process(APPEND, path, row)


def test_rows_appended_by_another_process(path):
    a = tables.table(path)
    assert a.nrows() == NROW
    append_in_another_process(path, NROW + 1)
    # A writable open that joins the clean state rebuilds it first; every object of the
    # state sees the new rows.
    b = tables.table(path)
    assert b.nrows() == a.nrows() == NROW + 2
    assert a.getcell("ID", NROW + 1) == 111
    # Taking the lock takes appended rows in as well.
    append_in_another_process(path, NROW + 3)
    a.lock()
    assert a.nrows() == NROW + 4 and a.getcell("ID", NROW + 3) == 111
    a.unlock()


def test_a_dirty_state_is_not_rebuilt(path):
    a = tables.table(path)
    a.putcell("ID", 0, -1)
    append_in_another_process(path, NROW + 1)
    b = tables.table(path)
    assert b.getcell("ID", 0) == -1  # the pending edit stays


def test_threads_opening_one_directory_share_one_state(path):
    import threading
    opened = []
    start = threading.Barrier(6)

    def open_writable():
        start.wait()
        opened.append(tables.table(path))

    threads = [threading.Thread(target=open_writable) for _ in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    opened[0].putcell("ID", 9, 900)
    assert [t.getcell("ID", 9) for t in opened] == [900] * 6


def test_record_columns_read_as_dicts(tmp_path):
    path = str(tmp_path / "rec")
    desc = tables.maketabdesc([tables.makescacoldesc("R", {"a": 1}), tables.makescacoldesc("I", 0)])
    w = tables.table(path, desc, nrow=2)
    w.putcell("R", 1, {"x": 2.5})
    assert w.getcol("R") == [{}, {"x": 2.5}]  # one dict per cell, not zeros
    assert w[1] == {"R": {"x": 2.5}, "I": 0}
    w.flush()
    assert tables.table(path, readonly=True).getcol("R") == [{}, {"x": 2.5}]
