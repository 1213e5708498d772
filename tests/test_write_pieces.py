"""Columns written in large pieces (appends of many rows, each put at its start row) and
tables made with rows then filled: every manager stores the cells as put, whether the
pieces are written from their own bytes, joined, or cell by cell around a single cell
put among them."""
import numpy as np
import pytest

from tavorine import tables

PIECE = 70000  # rows: a piece of every column below is 256 KiB or more
PIECES = 3


def pieces_desc():
    return tables.maketabdesc([
        tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("I", 0, valuetype="int", datamanagertype="IncrementalStMan"),
        tables.makescacoldesc("K", 0, valuetype="int64", datamanagertype="IncrementalStMan"),
        tables.makearrcoldesc("A", 0.0, shape=[2], valuetype="float", datamanagertype="TiledColumnStMan"),
        tables.makescacoldesc("S", ""),
    ])


def expected_columns(n):
    rows = np.arange(n)
    return {
        "X": rows * 0.5 - 7,
        "I": (rows // 1000).astype(np.int32),
        "K": (rows // 3).astype(np.int64) << 33,
        "A": np.stack([rows, -rows], axis=1).astype(np.float32),
    }


@pytest.mark.parametrize("flush_each", [False, True])
@pytest.mark.parametrize("single_cell", [False, True])
def test_appended_pieces_read_back_as_put(tmp_path, flush_each, single_cell):
    n = PIECE * PIECES
    want = expected_columns(n)
    path = str(tmp_path / "pieces")
    t = tables.table(path, pieces_desc())
    for p in range(PIECES):
        t.addrows(PIECE)
        for name, values in want.items():
            t.putcol(name, values[p * PIECE:(p + 1) * PIECE], startrow=p * PIECE)
        if single_cell and p == 1:
            # A single cell among the pieces: the rows around it cannot be taken whole.
            t.putcell("X", PIECE + 5, 99.0)
            t.putcell("I", PIECE + 5, 7)
        if flush_each:
            t.flush()
    t.close()
    if single_cell:
        want["X"][PIECE + 5] = 99.0
        want["I"][PIECE + 5] = 7
    t = tables.table(path, readonly=True, lockoptions="nolock")
    for name, values in want.items():
        got = t.getcol(name)
        assert got.dtype == values.dtype and np.array_equal(got, values), name
    assert t.getcol("S", n - 3, 3) == ["", "", ""]
    t.close()


def test_a_table_made_with_rows_keeps_its_defaults_and_takes_every_column(tmp_path):
    n = 1 << 16  # enough rows that a flush replacing every cell writes the managers anew
    want = expected_columns(n)
    path = str(tmp_path / "made")
    t = tables.table(path, pieces_desc(), nrow=n)
    t.close()
    t = tables.table(path, readonly=False)
    for name in want:
        assert not np.any(t.getcol(name)), name
    assert t.getcol("S", 0, 2) == ["", ""]
    for name, values in want.items():
        t.putcol(name, values)
    t.close()
    t = tables.table(path, readonly=True, lockoptions="nolock")
    for name, values in want.items():
        assert np.array_equal(t.getcol(name), values), name
    t.close()


@pytest.mark.parametrize("valuetype,value,dtype", [("double", 0.0, np.float64), ("int", 0, np.int32),
                                                   ("boolean", False, np.bool_), ("dcomplex", 0j, np.complex128)])
def test_cells_put_one_by_one_read_back_before_and_after_the_flush(tmp_path, valuetype, value, dtype):
    # Cells put in row order are held as one run; cells put over it, before it, after a gap
    # and among pieces put whole must each keep their own value.
    n = 400
    rng = np.random.default_rng(5)
    want = (rng.integers(-50, 50, n) % 3 if dtype == np.bool_ else rng.integers(-50, 50, n)).astype(dtype)
    path = str(tmp_path / "cells")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("V", value, valuetype=valuetype)]), nrow=n)
    for row in list(range(10, 200)) + [5, 4, 6] + list(range(250, n)):
        t.putcell("V", row, want[row].item())
    t.putcol("V", want[200:230], startrow=200)
    t.putcell("V", 100, want[101].item())
    want[100] = want[101]
    want[:4] = 0
    want[7:10] = 0
    want[230:250] = 0
    assert np.array_equal(t.getcol("V"), want)
    assert np.array_equal(t.getcol("V", 199, 3), want[199:202])
    t.close()
    t = tables.table(path, readonly=True, lockoptions="nolock")
    assert np.array_equal(t.getcol("V"), want)
