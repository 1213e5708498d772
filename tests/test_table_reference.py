"""Reference objects (a selection of a source table's rows in any order, as a sort then a
query make them): metadata, locks, reads through the row list, and the refusal of writes."""
import numpy as np
import pytest

from tavorine import tables

import tablemaker
from tablemaker import NROW, cube, reference

ROWS = [7, 2, 5]


@pytest.fixture
def path(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab", keywords={"SUB": "Table: ./SUB", "x": 1})


@pytest.fixture
def ref(path):
    return reference(tables.table(path, readonly=True), ROWS)


def test_reads_follow_the_row_list(ref):
    # UChar scalars come back as uint8 only from the raw road (the merged road gives
    # uint16): the raw road maps through the row list too.
    byte = ref.getcol("BYTE")
    assert byte.dtype == np.uint8 and byte.tolist() == [r + 1 for r in ROWS]
    assert ref["BYTE"].tolist() == byte.tolist()
    assert ref.getcol("ID").tolist() == ROWS
    assert ref.getcol("NAME") == [f"n{r}" for r in ROWS]  # the merged road
    assert ref.getcol("COUNT", 1).tolist() == [r // 3 for r in ROWS[1:]]
    np.testing.assert_array_equal(ref.getcol("DATA"), np.stack([cube(r) for r in ROWS]))
    np.testing.assert_array_equal(ref.getcol("TILED", 2, 1), [np.arange(3.0) + ROWS[2]])
    np.testing.assert_array_equal(ref.getcolslice("DATA", [0, 0], [0, 1]),
                                  np.stack([cube(r)[0:1, 0:2] for r in ROWS]))
    buf = np.zeros(2, np.int32)
    ref.getcolnp("ID", buf, 1)
    assert buf.tolist() == ROWS[1:]
    assert ref.getcell("ID", 2) == ROWS[2] and ref[0]["NAME"] == f"n{ROWS[0]}"
    assert ref.getvarcol("ID") == {"r1": 7, "r2": 2, "r3": 5}
    # Row numbers are the reference's own.
    with pytest.raises(ValueError, match=r"row range 0\.\.5 is outside the table \(3 rows\)"):
        ref.getcol("ID", 0, 5)
    with pytest.raises(ValueError, match=r"row 3 is out of range \(table has 3 rows\)"):
        ref.getcell("ID", 3)
    # A reference over a reference maps through both lists.
    assert reference(ref, [2, 0]).getcol("BYTE").tolist() == [ROWS[2] + 1, ROWS[0] + 1]


def test_locks_and_flushes_do_nothing(ref):
    assert ref.lockoptions() == {"option": "nolock", "interval": 5, "maxwait": 0}
    for call in (ref.lock, ref.unlock, ref.flush, ref.close):
        assert call() is None
    assert (ref.haslock(), ref.haslock(False), ref.ismultiused()) == (False, False, False)
    with ref as same:
        assert same is ref
    assert ref.getcol("ID").tolist() == ROWS


REFUSED = ("this is a reference table (a query()/sort() result): tavorine does not route writes "
           "through its row order yet, so it is read-only — write through the source table instead")


@pytest.mark.parametrize("write, error, text", [
    (lambda t: t.putcell("ID", 0, 1), ValueError, REFUSED),
    (lambda t: t.putcol("ID", [1, 2, 3]), ValueError, REFUSED),
    (lambda t: t.putcol("ID", {"r0": 1}), ValueError, REFUSED),
    (lambda t: t.putkeyword("k", 1), ValueError, REFUSED),
    (lambda t: t.addrows(1), ValueError, REFUSED),
    (lambda t: t.removerows([0]), ValueError, REFUSED),
    # The column lookup and the value conversion come before the guard.
    (lambda t: t.putcell("NOPE", 0, 1), KeyError, "no such column: NOPE"),
    (lambda t: t.putcol("ID", {"rx": 1}), ValueError, "bad row key rx"),
])
def test_writes_are_refused(ref, path, write, error, text):
    with pytest.raises(error) as raised:
        write(ref)
    assert text in str(raised.value)
    assert ref.store_col_len(0) == 0
    assert tables.table(path, readonly=True).getcol("ID").tolist() == list(range(NROW))


def test_reference_over_a_writable_object_sees_its_edits(path):
    w = tables.table(path)
    w.putcell("ID", 2, 222)
    ref = reference(w, [2, 3])  # pending edits are flushed first
    assert ref.getcol("ID").tolist() == [222, 3]
    assert ref.iswritable() is False and ref.name() == path
    assert tables.table(path, readonly=True).getcell("ID", 2) == 222
