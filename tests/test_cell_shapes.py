"""Columns whose cells differ in shape, cells never written, and the stored forms other
readers need: what reads give, what writes keep, and getdminfo's output taken back."""
import os

import numpy as np
import pytest

from tavorine import tables

SHAPE_ERROR = (r"^column {}: row {} holds a cell of shape \({}\), other rows cells of shape \({}\); "
               r"cells of different shapes do not form one array: read them with getvarcol$")


def two_window_desc():
    # DATA and FLAG in a TiledShapeStMan each, V an indirect StandardStMan array, S a
    # String array: none has a fixed shape.
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makearrcoldesc("DATA", 0.0, ndim=2, datamanagertype="TiledShapeStMan", datamanagergroup="TiledData"),
        tables.makearrcoldesc("FLAG", False, ndim=2, datamanagertype="TiledShapeStMan", datamanagergroup="TiledFlag"),
        tables.makearrcoldesc("V", 0.0, ndim=1),
        tables.makearrcoldesc("S", "", ndim=1)])


@pytest.fixture
def two_windows(tmp_path):
    """Rows 0-1 of 2 channels, rows 2-3 of 4, rows 4-5 never written."""
    path = str(tmp_path / "t")
    t = tables.table(path, two_window_desc(), nrow=6)
    for r in range(4):
        shape = (2, 2) if r < 2 else (4, 2)
        t.putcell("DATA", r, np.full(shape, r + 0.5))
        t.putcell("FLAG", r, np.arange(np.prod(shape)).reshape(shape) % 2 == r % 2)
        t.putcell("V", r, np.arange(r + 1.0))
    t.close()
    return path


def test_cells_of_several_shapes_are_stored_one_hypercube_per_shape(two_windows):
    files = sorted(f for f in os.listdir(two_windows) if "_TSM" in f)
    assert files == ["table.f1_TSM1", "table.f1_TSM2", "table.f2_TSM1", "table.f2_TSM2"]
    t = tables.table(two_windows, readonly=True)
    cubes = t.getdminfo()["*2"]["SPEC"]["HYPERCUBES"]
    assert [cubes[k]["CubeShape"] for k in ("*1", "*2", "*3")] == [[], [2, 2, 2], [2, 4, 2]]
    cells = t.getvarcol("DATA")
    assert [cells[f"r{r + 1}"].shape for r in range(6)] == [(2, 2), (2, 2), (4, 2), (4, 2), (0,), (0,)]
    np.testing.assert_array_equal(cells["r3"], np.full((4, 2), 2.5))
    np.testing.assert_array_equal(t.getcell("FLAG", 3), np.arange(8).reshape(4, 2) % 2 == 1)


@pytest.mark.parametrize("readonly", [True, False])
def test_column_reads_over_cells_of_several_shapes_raise(two_windows, readonly):
    t = tables.table(two_windows, readonly=readonly)
    cases = [
        (lambda: t.getcol("DATA"), ("DATA", 2, "4, 2", "2, 2")),
        (lambda: t.getcol("FLAG", 1), ("FLAG", 2, "4, 2", "2, 2")),
        (lambda: t["V"], ("V", 1, "2,", "1,")),
        (lambda: t.getcolnp("DATA", np.zeros((6, 2, 2))), ("DATA", 2, "4, 2", "2, 2")),
        (lambda: t.getcolslice("DATA", [-1, -1], [-1, -1], nrow=4), ("DATA", 2, "4, 2", "2, 2")),  # whole cells
        (lambda: t.getcol("DATA", 2, 3), ("DATA", 4, "0,", "4, 2")),  # written and never written
    ]
    for call, (column, row, shape, other) in cases:
        with pytest.raises(ValueError, match=SHAPE_ERROR.format(column, row, shape, other)):
            call()
    # A slice that cuts every cell to one shape is one array.
    assert t.getcolslice("DATA", [0, 0], [1, 0], nrow=4).shape == (4, 2, 1)
    assert t.getcol("DATA", 0, 2).shape == (2, 2, 2)


def test_never_written_cells_read_as_empty_arrays(two_windows):
    t = tables.table(two_windows, readonly=True)
    for column, dtype in (("DATA", np.float64), ("FLAG", np.bool_), ("V", np.float64)):
        cell = t.getcell(column, 5)
        assert cell.shape == (0,) and cell.dtype == dtype, column
        assert t.getvarcol(column, 4)["r1"].shape == (0,)
        assert t[5][column].shape == (0,)
        assert t.getcol(column, 4, 2).shape == (2, 0)
    assert t.getcol("S") == {"shape": [6, 0], "array": []}


def test_never_written_cells_never_block_a_write(tmp_path, two_windows):
    # Rows appended and removed, a column added, a table made with rows: the cells nobody
    # wrote stay empty, and the written ones keep their shapes.
    t = tables.table(two_windows)
    t.addrows(2)
    t.putcell("DATA", 7, np.ones((4, 2)))
    t.removerows([0])
    t.addcols(tables.makearrcoldesc("EXTRA", 0, ndim=1))
    t.close()
    t = tables.table(two_windows, readonly=True)
    assert t.nrows() == 7
    shapes = [c.shape for c in t.getvarcol("DATA").values()]
    assert shapes == [(2, 2), (4, 2), (4, 2), (0,), (0,), (0,), (4, 2)]
    assert t.getcell("EXTRA", 6).shape == (0,)


def test_blocks_written_in_place_over_cells_of_several_shapes(two_windows):
    # Blocks over rows of one stored shape patch their hypercube; a block over rows whose
    # stored records differ in shape overwrites the record of its shape and stores the
    # other anew; the cells nobody wrote and the rows outside the blocks keep theirs.
    t = tables.table(two_windows)
    data = np.arange(16.0).reshape(2, 4, 2) + 100
    t.putcol("DATA", data, startrow=2, nrow=2)
    v = np.array([[7.0, 8.0], [9.0, 10.0]])
    t.putcol("V", v, startrow=1, nrow=2)
    t.addrows(2)
    t.putcol("V", v, startrow=6, nrow=2)
    t.close()
    t = tables.table(two_windows, readonly=True)
    got = t.getvarcol("DATA")
    np.testing.assert_array_equal(got["r1"], np.full((2, 2), 0.5))
    np.testing.assert_array_equal(got["r3"], data[0])
    np.testing.assert_array_equal(got["r4"], data[1])
    assert [c.shape for c in got.values()] == [(2, 2), (2, 2), (4, 2), (4, 2), (0,), (0,), (0,), (0,)]
    values = list(t.getvarcol("V").values())
    np.testing.assert_array_equal(values[0], [0.0])
    for row, expected in ((1, v[0]), (2, v[1]), (6, v[0]), (7, v[1])):
        np.testing.assert_array_equal(values[row], expected)
    np.testing.assert_array_equal(values[3], np.arange(4.0))
    assert values[4].shape == values[5].shape == (0,)


def test_failed_creation_leaves_no_directory(tmp_path):
    # Two columns in one TiledColumnStMan cannot be written.
    desc = tables.maketabdesc([
        tables.makearrcoldesc(name, 0.0, shape=[2], datamanagertype="TiledColumnStMan", datamanagergroup="G")
        for name in ("A", "B")])
    path = tmp_path / "never"
    with pytest.raises(RuntimeError, match="one array column per group"):
        tables.table(str(path), desc, nrow=2)
    assert not path.exists()


def test_getdminfo_output_is_accepted_back(tmp_path, two_windows):
    t = tables.table(two_windows, readonly=True)
    copy = tables.table(str(tmp_path / "copy"), t._getdesc(), dminfo=t.getdminfo(), nrow=1)
    copy.close()
    info = tables.table(str(tmp_path / "copy"), readonly=True).getdminfo()
    assert [(v["TYPE"], v["NAME"], v["COLUMNS"]) for v in info.values()] == [
        (v["TYPE"], v["NAME"], v["COLUMNS"]) for v in t.getdminfo().values()]


def test_a_reopened_table_flushed_unchanged_keeps_its_table_dat(tmp_path):
    # Scalar columns are stored with ndim 0; read back they equal the description that
    # was written, so a flush without edits does not rewrite table.dat.
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("S", "")]),
                     nrow=2)
    t.close()
    before = os.stat(os.path.join(path, "table.dat")).st_ino
    t = tables.table(path)
    t.putcell("A", 1, 7)
    t.flush()
    t.close()
    assert os.stat(os.path.join(path, "table.dat")).st_ino == before
    assert tables.table(path, readonly=True).getcol("A").tolist() == [0, 7]


def test_a_single_hypercube_refuses_at_the_call_what_it_cannot_store(tmp_path):
    # A TiledColumnStMan holds one hypercube: a cell in every row, all of one shape. Rows
    # no cell gives a shape to hold zeros of one element along each of the column's axes
    # (those of a column without a number of axes are refused by the call), and a cell of
    # a second shape is refused by the call; the edits taken before stay and are written.
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0),
                               tables.makearrcoldesc("D", 0.0, ndim=2, datamanagertype="TiledColumnStMan"),
                               tables.makearrcoldesc("E", 0.0, datamanagertype="TiledColumnStMan")])
    t = tables.table(path, desc)
    with pytest.raises(RuntimeError, match="column E: rows without a cell cannot be stored: a TiledColumnStMan"):
        t.addrows(1)
    assert t.nrows() == 0
    t.removecols(["E"])
    t.addrows(2)
    t.putcell("A", 1, 4)
    t.close()
    stand_in = tables.table(path, readonly=True)
    assert stand_in.getcol("A").tolist() == [0, 4]
    np.testing.assert_array_equal(stand_in.getcol("D"), np.zeros((2, 1, 1)))
    stand_in.close()
    t = tables.table(path)
    t.addrows(1)
    t.putcell("D", 2, np.ones((1, 1)))
    with pytest.raises(RuntimeError, match=r"column D: a TiledColumnStMan holds cells of one shape"):
        t.putcell("D", 0, np.ones((2, 2)))
    t.close()
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("D"), [[[0]], [[0]], [[1]]])
    source = tables.table(str(tmp_path / "s"), tables.maketabdesc([tables.makescacoldesc("A", 0),
                                                                   tables.makearrcoldesc("D", 0.0, ndim=1)]), nrow=2)
    source.putcol("D", np.ones((2, 3)))
    source.flush()
    path = str(tmp_path / "c")
    source.copy(path, deep=True, dminfo={"*1": {"TYPE": "TiledColumnStMan", "NAME": "d", "SPEC": {}, "COLUMNS": ["D"]}})
    t = tables.table(path)
    t.putcell("A", 0, 5)
    with pytest.raises(RuntimeError, match=r"column D: a TiledColumnStMan holds cells of one shape: a cell of shape "
                                           r"\[2\] in a hypercube of cells of shape \[3\]"):
        t.putcell("D", 1, np.arange(2.0))
    t.putcell("D", 1, np.arange(3.0))
    t.addrows(1)  # the new row holds zeros of the cube's shape
    t.close()
    after = tables.table(path, readonly=True)
    assert after.getcol("A").tolist() == [5, 0, 0]
    np.testing.assert_array_equal(after.getcol("D"), [[1, 1, 1], [0, 1, 2], [0, 0, 0]])
