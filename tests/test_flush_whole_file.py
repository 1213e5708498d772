"""A flush that changes most of a StandardStMan file writes a new file and renames it
over the old one; one that changes a small part patches in place. Both leave every
column, the ones not put included, as NumPy says."""
import os

import numpy as np
import pytest

from tavorine import tables

ROWS = 6000


def make(path):
    desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0),
                               tables.makescacoldesc("B", False)])
    i = np.arange(ROWS)
    old = {"D": i * 0.5, "I": i.astype(np.int32), "B": i % 3 == 0}
    t = tables.table(path, desc, nrow=ROWS, ack=False)
    for name, values in old.items():
        t.putcol(name, values)
    t.close()
    return old


# (columns put whole, whether the file is then new): D and I are most of the file's bytes;
# B (bits) or I alone are not.
CASES = [({"D": lambda i: -i * 1.5, "I": lambda i: (i * 7).astype(np.int32)}, True),
         ({"D": lambda i: -i * 1.5, "I": lambda i: (i * 7).astype(np.int32), "B": lambda i: i % 2 == 1}, True),
         ({"B": lambda i: i % 2 == 1}, False),
         ({"I": lambda i: (i * 7).astype(np.int32)}, False)]


@pytest.mark.parametrize("put, renamed", CASES)
def test_flush_over_most_of_a_file_keeps_every_column(tmp_path, put, renamed):
    path = str(tmp_path / "t")
    want = make(path)
    ino = os.stat(os.path.join(path, "table.f0")).st_ino
    t = tables.table(path, readonly=False, ack=False)
    for name, values in put.items():
        want[name] = values(np.arange(ROWS))
        t.putcol(name, want[name])
    t.putcell("D", 5, 99.0)
    want["D"][5] = 99.0
    t.close()
    assert (os.stat(os.path.join(path, "table.f0")).st_ino != ino) == renamed
    assert sorted(os.listdir(path)) == ["table.dat", "table.f0", "table.lock"]
    t = tables.table(path, ack=False)
    for name, values in want.items():
        got = t.getcol(name)
        assert np.array_equal(got, values), name
    t.close()
