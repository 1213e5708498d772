"""Writer states under faults: an edit made before the state looked at another process's change,
and a read whose reopen of the snapshot after a flush fails.

Pending cells are buffered by `putcell`; what reached the disk is checked with read-only
objects, after the flush the test means to check."""
import os

import pytest

from tavorine import tables

import tablemaker
from tablemaker import NROW
from test_table_write_state import append_in_another_process


@pytest.fixture
def path(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab")


def test_an_edit_before_another_process_append_is_kept(path):
    a = tables.table(path)
    append_in_another_process(path, NROW + 1)
    a.putcell("ID", 0, -7)  # the state has not looked at the disk since it opened
    b = tables.table(path)  # joins the state with its edit: nothing is reloaded
    assert a.getcell("ID", 0) == b.getcell("ID", 0) == -7
    b.flush()
    # The flush neither loses the edit nor the other process's rows.
    on_disk = tables.table(path, readonly=True)
    assert on_disk.getcell("ID", 0) == -7
    assert on_disk.nrows() == NROW + 2 and on_disk.getcell("ID", NROW + 1) == 111


def test_creating_over_a_state_in_use_is_refused(path):
    # A state in use: objects hold it, or it holds edits no flush wrote yet.
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0)])
    w = tables.table(path)
    w.putcell("ID", 1, 11)
    in_use = f"^table {path} is in use$"
    with pytest.raises(RuntimeError, match=in_use):
        tables.table(path, desc)  # an object holds the state
    del w
    with pytest.raises(RuntimeError, match=in_use):
        tables.table(path, desc)  # the state holds an edit no flush wrote
    tables.table(path, readonly=True)  # flushes the pending edit
    assert tables.table(path, desc, nrow=2).colnames() == ["A"]


def test_failed_snapshot_reopen_is_retried_by_the_next_read(path):
    w = tables.table(path)
    w.putcell("ID", 3, 33)
    # The flush rewrites only the file of the edited column; the reopen after it, made by
    # the next read, needs every data file.
    other_file = f"{path}/table.f2"
    os.rename(other_file, other_file + ".away")
    try:
        w.flush()  # the edits are on disk
        for _ in range(2):  # each read tries the reopen again, reads nothing stale
            with pytest.raises(RuntimeError, match="table.f2: No such file or directory"):
                w.getcell("ID", 4)
    finally:
        os.rename(other_file + ".away", other_file)
    assert w.getcell("ID", 3) == 33 and w.getcol("COUNT").tolist() == [i // 3 for i in range(NROW)]
    assert tables.table(path, readonly=True).getcell("ID", 3) == 33
    w.flush()  # nothing left to write


def test_scratch_state_goes_with_its_last_object(path):
    # A query result's state leaves the registry with its last object, and its directory
    # goes with the state, pending edits and all; other states stay registered.
    first = tables.taql("SELECT ID + 0 AS ID FROM $1", [tables.table(path, readonly=True)])
    result = first.name()
    second = tables.table(result)  # joins the scratch state
    second.putcell("ID", 0, 5)
    del first
    assert os.path.isdir(result)
    assert tables.table(result).getcell("ID", 0) == 5  # still registered: joined again
    del second
    assert not os.path.exists(result)
