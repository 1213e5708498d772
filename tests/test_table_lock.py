"""Locking from Python: lock, unlock, haslock, ismultiused, close and the automatic
release of a reader's lock when another process waits for the table."""
import os
import time

import pytest

from tavorine import tables

import tablemaker
from other_process import holder_sees_another_process, next_line, start_holder, stop_holder, wait_for_a_waiter


@pytest.fixture
def main(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab")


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


@pytest.mark.parametrize("mode", ["default", "auto", "user", "usernoread", "autonoread", "permanent"])
def test_a_read_lock_asked_for_stays_until_unlock(main, mode):
    # lock() opens the table again under the new lock; dropping the old engine table must
    # not take the lock away.
    t = tables.table(main, readonly=True, lockoptions=mode)
    t.lock(write=False)
    assert t.haslock(False) is True
    assert t.getcell("ID", 1) == 1
    assert t.haslock(False) is True
    t.unlock()
    assert t.haslock(False) is False


def test_nolock_objects_take_nothing(main):
    t = tables.table(main, readonly=True, lockoptions="nolock")
    assert t.lock() is None
    assert (t.haslock(), t.haslock(False), t.ismultiused()) == (False, False, False)


def test_two_processes(main):
    t = tables.table(main, readonly=True, lockoptions="autonoread")
    assert t.ismultiused() is False
    holder = start_holder(main, "write")
    try:
        assert next_line(holder) == "locked"
        assert t.ismultiused() is True
        with pytest.raises(RuntimeError,
                           match=f"Error \\(gave up acquiring the lock\\) when acquiring read-lock on {main}$"):
            t.lock(write=False, nattempts=1)
        assert t.haslock(False) is False
        # A wait bounded by maxwait lasts at least that many seconds before it gives up.
        start = time.monotonic()
        with pytest.raises(RuntimeError, match=main):
            tables.table(main, readonly=True, lockoptions={"option": "auto", "maxwait": 2})
        assert time.monotonic() - start >= 2
        # Probing does not give up this process's own in-use lock: the other process
        # still sees it.
        assert t.ismultiused() is True
        assert holder_sees_another_process(holder)
    finally:
        stop_holder(holder)
    assert t.ismultiused() is False
    t.lock(write=False, nattempts=1)
    assert t.haslock(False) is True


def auto_reader(path):
    # Interval 0: every probing read looks at the waiting list of table.lock.
    return tables.table(path, readonly=True, lockoptions={"option": "auto", "interval": 0})


def release_for_a_writer(t, path):
    """Starts a process that waits for the write lock and runs probing reads until `t`
    has given its read lock up for it; returns that process, holding the write lock."""
    holder = start_holder(path, "write")  # entered as waiting while our read lock stands
    for _ in range(600):
        t.nrows()
        if not t.haslock(False):
            break
        time.sleep(0.05)
    assert t.haslock(False) is False
    assert next_line(holder) == "locked"
    return holder


def test_automatic_release_when_another_process_waits(main):
    t = auto_reader(main)
    assert t.haslock(False) is True
    holder = release_for_a_writer(t, main)
    try:
        # Reads that run no automatic step go on unlocked; the next probing one would wait
        # for the writer to finish.
        assert t[3]["ID"] == 3
    finally:
        stop_holder(holder)
    t.nrows()  # the next probing call takes the read lock back
    assert t.haslock(False) is True


def test_probe_cadence(main):
    # With the default interval the first 25 probing calls after the lock file was
    # attached read nothing; the 26th looks at the waiting list.
    t = tables.table(main, readonly=True)
    holder = start_holder(main, "write")
    try:
        wait_for_a_waiter(main)
        for _ in range(25):
            t.nrows()
            assert t.haslock(False) is True
        t.nrows()
        assert t.haslock(False) is False
        assert next_line(holder) == "locked"
    finally:
        stop_holder(holder)


def test_lock_after_an_automatic_release_locks_again(main):
    t = auto_reader(main)
    stop_holder(release_for_a_writer(t, main))
    t.lock(write=False)
    assert t.haslock(False) is True
    t.unlock()
    assert t.haslock(False) is False


def test_failed_reacquire_is_retried(main):
    t = auto_reader(main)
    stop_holder(release_for_a_writer(t, main))
    os.rename(f"{main}/table.dat", f"{main}/table.dat.away")
    try:
        # The reopen that takes the lock back fails; every probing call tries again.
        for _ in range(2):
            with pytest.raises(RuntimeError, match="is not a table: the directory holds no table.dat"):
                t.nrows()
            assert t.haslock(False) is False
        # lock() takes the lock, and keeps it when the reopen under it fails.
        with pytest.raises(RuntimeError, match="is not a table: the directory holds no table.dat"):
            t.lock(write=False)
        assert t.haslock(False) is True
    finally:
        os.rename(f"{main}/table.dat.away", f"{main}/table.dat")
    assert t.nrows() == tablemaker.NROW
    assert t.haslock(False) is True
    t.unlock()
    assert t.haslock(False) is False
    assert t.getcol("ID").tolist() == list(range(tablemaker.NROW))


def permanent_reader(path):
    return tables.table(path, readonly=True, lockoptions={"option": "permanent", "interval": 0})


def locked_writer(path):
    t = tables.table(path, lockoptions={"option": "default", "interval": 0})
    t.lock()
    return t


def user_locked_reader(path, mode):
    t = tables.table(path, readonly=True, lockoptions={"option": mode, "interval": 0})
    t.lock(write=False)
    return t


@pytest.mark.parametrize("open_locked, release", [
    (permanent_reader, lambda t: t.close()),
    (locked_writer, lambda t: t.unlock()),
    # A read lock the user took is the user's, in the modes the automatic step acts on too.
    (lambda path: user_locked_reader(path, "default"), lambda t: t.unlock()),
    (lambda path: user_locked_reader(path, "auto"), lambda t: t.close()),
], ids=["permanent reader", "writer", "lock() in default mode", "lock() in auto mode"])
def test_locks_the_automatic_step_keeps(main, open_locked, release):
    t = open_locked(main)
    holder = start_holder(main, "write")
    try:
        wait_for_a_waiter(main)
        for _ in range(30):  # probing calls, each of which would look at the waiting list
            t.nrows()
            t.getcol("ID")
        assert t.haslock(False) is True
        release(t)
        assert next_line(holder) == "locked"
    finally:
        stop_holder(holder)


def test_short_lock_file_means_nobody_waits(main):
    with open(f"{main}/table.lock", "r+b") as f:
        f.truncate(2)
    t = auto_reader(main)
    for _ in range(30):
        assert t.nrows() == tablemaker.NROW
    assert t.haslock(False) is True


def test_with_block(main):
    t = tables.table(main, readonly=True)
    with t as same:
        assert same is t
    assert t.getcell("ID", 1) == 1  # the object stays usable
    with pytest.raises(ZeroDivisionError):
        with t:
            1 / 0
    assert t.flush() is None


# ---------------------------------------------------------------------------------------
# The synchronisation record's counters

def sync_counters(path):
    """(modify counter, table change counter, per-data-manager change counters) of the
    synchronisation record in path/table.lock, read from its bytes."""
    import struct
    data = open(os.path.join(path, "table.lock"), "rb").read()
    (length,) = struct.unpack(">I", data[260:264])
    record = data[264:264 + length]
    (version,) = struct.unpack(">I", record[16:20])
    at = 20 + (4 if version == 1 else 8)
    _ncolumn, modify, table_change = struct.unpack(">iII", record[at:at + 12])
    at += 12 + 4 + 4 + 5 + 4  # the Block object's length, its type name and version
    (n,) = struct.unpack(">I", record[at:at + 4])
    return modify, table_change, list(struct.unpack(f">{n}I", record[at + 4:at + 4 + 4 * n]))


def test_a_flush_raises_the_counter_of_each_manager_it_wrote(tmp_path):
    """Other readers of the format drop what they cached of a data manager when its
    counter moved: a putcol-only flush moves the counters of the managers it wrote by one,
    and only those."""
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("K", 0),
                               tables.makearrcoldesc("DATA", 0.0, shape=[2], datamanagertype="TiledColumnStMan")])
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["K"]}}
    t = tables.table(path, desc, nrow=10, dminfo=dminfo, ack=False)
    t.close()
    # The counters' places follow the managers of table.dat, as getdminfo lists them.
    places = {}
    info = tables.table(path, readonly=True, ack=False).getdminfo()
    for place, key in enumerate(sorted(info, key=lambda k: int(k[1:]))):
        for column in info[key]["COLUMNS"]:
            places[column] = place
    assert sorted(places.values()) == [0, 1, 2]
    for written in (["A"], ["K", "DATA"], ["A", "K", "DATA"]):
        modify, table_change, counters = sync_counters(path)
        t = tables.table(path, readonly=False, ack=False)
        for column in written:
            t.putcol(column, t.getcol(column) + 1)
        t.close()
        want = list(counters)
        for column in written:
            want[places[column]] += 1
        assert sync_counters(path) == (modify + 1, table_change, want), written
