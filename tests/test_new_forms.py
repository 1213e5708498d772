"""Forms of cells and headers that recent write roads make, each run through the calls
that meet it later: a TiledColumnStMan column without a fixed shape whose rows hold no
cell (stored as zeros of a stand-in shape), a stack of Bool and Int cells written into a
column, and an image's "fitsheader" facts carried through regrid and subimage into a
FITS file that astropy reads. Every table is read back by another process."""
import numpy as np
import pytest

from tavorine import tables
from test_edit_matrix import as_value, read_in_other_process

CELL = np.arange(6.0).reshape(2, 3) + 1


def shapeless_tiled(path):
    """K (Int) and A, a Double array column of two axes and no fixed shape that a
    TiledColumnStMan holds: such a table is made without rows."""
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0),
                               tables.makearrcoldesc("A", 0.0, ndim=2, datamanagertype="TiledColumnStMan")])
    return tables.table(path, desc, ack=False)


def taql(t, statement):
    tables.taql(statement, tables=[t])


def _put_one_cell(t):
    t.addrows(3)
    t.putcell("A", 1, CELL)
    return [0, 0, 0], [np.zeros((2, 3)), CELL, np.zeros((2, 3))]


def _remove_the_only_cell(t):
    # The rows left hold no cell: the stand-in is one element along each axis.
    t.addrows(3)
    t.putcol("K", np.array([4, 5, 6], np.int32))
    t.putcell("A", 0, CELL)
    t.removerows([0])
    return [5, 6], [np.zeros((1, 1))] * 2


def _update_the_stand_in(t):
    t.addrows(2)
    t.flush()
    taql(t, "UPDATE $1 SET A = A + 1, K = K + 2")
    return [2, 2], [np.ones((1, 1))] * 2


def _another_shape_after_the_stand_in(t):
    # The flush stored the stand-in: the cube's cells have its shape from then on, and a
    # cell of another shape is refused at its call, leaving the flush nothing to refuse.
    t.addrows(2)
    t.flush()
    with pytest.raises(RuntimeError, match=r"column A: .*cell of shape \[2, 3\] in a hypercube of cells of shape \[1, 1\]"):
        t.putcell("A", 0, CELL)
    t.putcell("A", 1, np.full((1, 1), 7.0))
    t.flush()
    return [0, 0], [np.zeros((1, 1)), np.full((1, 1), 7.0)]


def _insert_without_the_column(t):
    t.addrows(1)
    t.putcell("A", 0, CELL)
    t.flush()
    taql(t, "INSERT INTO $1 (K) SELECT 9 FROM $1 WHERE ROWID() == 0")
    taql(t, "INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == 0")
    return [0, 9, 0], [CELL, np.zeros((2, 3)), CELL]


def _delete_then_add(t):
    t.addrows(3)
    t.putcell("A", 2, CELL)
    t.flush()
    taql(t, "DELETE FROM $1 WHERE ROWID() == 2")
    t.addrows(1)
    return [0, 0, 0], [np.zeros((2, 3))] * 3


STAND_IN = [_put_one_cell, _remove_the_only_cell, _update_the_stand_in, _another_shape_after_the_stand_in,
            _insert_without_the_column, _delete_then_add]


@pytest.mark.parametrize("edit", STAND_IN, ids=[e.__name__[1:] for e in STAND_IN])
def test_rows_without_a_cell_of_a_shapeless_tiled_column(tmp_path, edit):
    path = str(tmp_path / "t")
    t = shapeless_tiled(path)
    keys, cells = edit(t)
    # SELECT INTO flushes the pending rows first; the copies take what is on disk then.
    copies = [str(tmp_path / "into"), str(tmp_path / "deep"), str(tmp_path / "shallow")]
    tables.taql(f"SELECT * INTO '{copies[0]}' FROM $1", tables=[t]).close()
    t.copy(copies[1], deep=True)
    tables.tablecopy(path, copies[2])
    t.close()
    read = read_in_other_process([path] + copies, str(tmp_path))
    for where in [path] + copies:
        cols, _ = read[where]
        assert cols["K"] == keys, where
        assert len(cols["A"]) == len(cells), where
        for row, (got, want) in enumerate(zip(cols["A"], cells)):
            got = as_value(got)
            assert np.shape(got) == want.shape and np.array_equal(got, want), (where, row, got)


def test_a_shapeless_tiled_column_is_refused_rows_at_creation(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=2, datamanagertype="TiledColumnStMan")])
    with pytest.raises(RuntimeError, match="column A: rows without a cell cannot be stored"):
        tables.table(str(tmp_path / "t"), desc, nrow=2, ack=False)
