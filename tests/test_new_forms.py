"""Forms of cells and headers that recent write roads make, each run through the calls
that meet it later: a TiledColumnStMan column without a fixed shape whose rows hold no
cell (stored as zeros of a stand-in shape), a stack of Bool and Int cells written into a
column, and an image's "fitsheader" facts carried through regrid and subimage into a
FITS file that astropy reads. Every table is read back by another process."""
import os
import subprocess
import sys

import numpy as np
import pytest
from astropy import wcs
from astropy.io import fits

import tavorine
from tavorine import images, tables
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


def _put_again_after_removing_the_only_cell(t):
    # The removed cell's shape went with it: the flush stored stand-ins, which give no
    # shape, and the next cell lays the cube out anew at its own.
    t.addrows(3)
    t.putcell("A", 0, CELL)
    t.removerows([0])
    t.flush()
    t.putcell("A", 0, CELL)
    return [0, 0], [CELL, np.zeros((2, 3))]


def _cells_of_two_shapes_in_one_call(t):
    # Refused whole at the call, whichever form carries them, and the shape of none kept.
    t.addrows(2)
    with pytest.raises(RuntimeError, match=r"column A: .*cell of shape \[1, 1\] in a hypercube of cells of shape \[2, 3\]"):
        t.putvarcol("A", {"r1": CELL, "r2": np.ones((1, 1))})
    with pytest.raises((RuntimeError, ValueError)):
        t.putcol("A", [CELL, np.ones((1, 1))])
    t.putcell("A", 1, np.full((1, 1), 3.0))
    return [0, 0], [np.zeros((1, 1)), np.full((1, 1), 3.0)]


def _update_the_stand_in(t):
    t.addrows(2)
    t.flush()
    taql(t, "UPDATE $1 SET A = A + 1, K = K + 2")
    return [2, 2], [np.ones((1, 1))] * 2


def _another_shape_after_the_stand_in(t):
    # The flush stored stand-ins, which give no shape: the first cell still gives it, and
    # a cell of another shape is then refused at its call, leaving the flush nothing to
    # refuse.
    t.addrows(2)
    t.flush()
    t.putcell("A", 0, CELL)
    with pytest.raises(RuntimeError, match=r"column A: .*cell of shape \[1, 1\] in a hypercube of cells of shape \[2, 3\]"):
        t.putcell("A", 1, np.full((1, 1), 7.0))
    t.flush()
    return [0, 0], [CELL, np.zeros((2, 3))]


def _patched_in_place_after_a_cell(t):
    # Flushes that patch the stored cube in place leave its cell shape as it was: a cell
    # of another shape stays refused at its call after each of them.
    t.addrows(2)
    t.putcell("A", 0, CELL)
    t.flush()
    for k in (7, 8):
        t.putcell("K", 1, k)
        t.flush()
        with pytest.raises(RuntimeError, match=r"column A: .*cell of shape \[3, 1\] in a hypercube of cells of shape \[2, 3\]"):
            t.putcell("A", 1, np.ones((3, 1)))
    t.putcell("A", 1, CELL * 2)
    t.flush()
    return [0, 8], [CELL, CELL * 2]


def _another_writer_gives_another_shape(t):
    # Another process empties the table and stores cells of another shape: this writer
    # takes that shape at its next flush, and refuses the one it knew before.
    t.addrows(1)
    t.putcell("A", 0, CELL)
    t.flush()
    t.unlock()
    code = ("import numpy as np; from tavorine import tables; "
            f"u = tables.table({t.name()!r}, readonly=False, ack=False); u.removerows([0]); u.close(); "
            f"u = tables.table({t.name()!r}, readonly=False, ack=False); u.addrows(2); "
            "u.putcell('A', 0, np.ones((3, 1))); u.putcell('A', 1, np.ones((3, 1))); u.close()")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
    assert t.nrows() == 2  # a read takes in what the other process wrote
    t.putcell("K", 1, 3)
    t.flush()
    with pytest.raises(RuntimeError, match=r"column A: .*cell of shape \[2, 3\] in a hypercube of cells of shape \[3, 1\]"):
        t.putcell("A", 0, CELL)
    t.putcell("A", 0, np.full((3, 1), 5.0))
    return [0, 3], [np.full((3, 1), 5.0), np.ones((3, 1))]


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


STAND_IN = [_put_one_cell, _remove_the_only_cell, _put_again_after_removing_the_only_cell,
            _cells_of_two_shapes_in_one_call, _update_the_stand_in, _another_shape_after_the_stand_in,
            _patched_in_place_after_a_cell, _another_writer_gives_another_shape, _insert_without_the_column,
            _delete_then_add]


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


# ---------------------------------------------------------------------------------------
# A stack of Bool and Int cells: promoted to Int, then converted to each column it is
# written into (Bool: nonzero; Double: the value), in the shape np.stack gives.

FLAG = np.array([[1, 0, 1], [0, 0, 1], [1, 1, 1], [0, 0, 0]], bool)
INTS = np.arange(12, dtype=np.int32).reshape(4, 3) - 5


def stack_source(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("K", 0), tables.makearrcoldesc("FLAG", False, shape=[3]),
        tables.makearrcoldesc("I", 0, shape=[3]), tables.makearrcoldesc("J", 0, shape=[2, 3]),
        tables.makearrcoldesc("V", 0, ndim=2), tables.makearrcoldesc("D", 0.0, ndim=2),
        tables.makearrcoldesc("B", False, ndim=2),
        tables.makearrcoldesc("T", 0, ndim=2, datamanagertype="TiledShapeStMan")])
    t = tables.table(path, desc, nrow=4, ack=False)
    t.putcol("K", np.array([0, 1, 0, 1], np.int32))
    t.putcol("FLAG", FLAG)
    t.putcol("I", INTS)
    return t


def test_a_stack_of_flags_and_ints_is_written_as_np_stack_gives_it(tmp_path):
    path = str(tmp_path / "t")
    t = stack_source(path)
    stacked = np.stack([FLAG, INTS], axis=1)  # rows of [2, 3]: the flags as 0 and 1
    # Into Int columns of a fixed shape, of none, and tiled; into Double and Bool columns.
    taql(t, "UPDATE $1 SET J = ARRAY(FLAG, I), V = ARRAY(FLAG, I), T = ARRAY(FLAG, I), D = ARRAY(FLAG, I), "
            "B = ARRAY(FLAG, I)")
    taql(t, "INSERT INTO $1 (K, J) SELECT K + 5, ARRAY(FLAG, I) FROM $1 WHERE ROWID() == 3")
    into = str(tmp_path / "into")
    tables.taql(f"SELECT ARRAY(FLAG, I) AS S, ARRAY(FLAG, FLAG) AS SB INTO '{into}' FROM $1 WHERE ROWID() < 4",
                tables=[t]).close()
    grouped = str(tmp_path / "grouped")
    tables.taql(f"SELECT K, GAGGR(FLAG) AS G INTO '{grouped}' FROM $1 WHERE ROWID() < 4 GROUPBY K ORDERBY K",
                tables=[t]).close()
    # An Int stack does not fit an Int column of cells of another shape.
    with pytest.raises(RuntimeError, match=r"column I: an array of shape \[2, 3\] does not fit the cell shape \[3\]"):
        taql(t, "UPDATE $1 SET I = ARRAY(FLAG, I)")
    t.close()
    read = read_in_other_process([path, into, grouped], str(tmp_path))

    def column(where, name, rows=slice(None)):
        return np.array([as_value(c) for c in read[where][0][name][rows]])
    for name, want in [("J", stacked), ("V", stacked), ("T", stacked), ("D", stacked * 1.0),
                       ("B", stacked != 0)]:
        got = column(path, name, slice(4))
        assert got.dtype == want.dtype and np.array_equal(got, want), name
    assert read[path][0]["K"][4] == 6 and np.array_equal(as_value(read[path][0]["J"][4]), stacked[3])
    assert np.array_equal(column(path, "I"), np.vstack([INTS, [[0] * 3]]))  # the refused UPDATE left it
    assert np.array_equal(column(into, "S"), stacked)
    assert column(into, "SB").dtype == np.bool_ and np.array_equal(column(into, "SB"), np.stack([FLAG, FLAG], 1))
    g = column(grouped, "G")
    assert g.dtype == np.bool_ and np.array_equal(g, np.stack([FLAG[[0, 2]], FLAG[[1, 3]]]))


# ---------------------------------------------------------------------------------------
# What a FITS header said beyond the coordinates (a CD matrix, no SPECSYS, a rest
# frequency) kept by every road from an image table to a FITS file.

def header_facts(spectral):
    h = fits.Header()
    axes = [("RA---SIN", 30.0, 3.0, "deg"), ("DEC--SIN", -20.0, 3.0, "deg")]
    if spectral:
        axes.append(("FREQ", 1.4e9, 1.0, "Hz"))
    for i, (ctype, crval, crpix, cunit) in enumerate(axes, 1):
        h[f"CTYPE{i}"], h[f"CRVAL{i}"], h[f"CRPIX{i}"], h[f"CUNIT{i}"] = ctype, crval, crpix, cunit
    c, s, d = np.cos(0.3), np.sin(0.3), 1e-3
    h["CD1_1"], h["CD1_2"], h["CD2_1"], h["CD2_2"] = -d * c, d * s, d * s, d * c
    if spectral:
        h["CD3_3"] = 1e6
        h["RESTFRQ"] = 1.420405752e9
    else:
        h["RESTWAV"] = 0.21106114
    return h


@pytest.mark.parametrize("spectral", [True, False], ids=["freq-restfrq", "sky-restwav"])
def test_fits_header_facts_survive_saveas_regrid_and_a_new_image(tmp_path, spectral):
    header = header_facts(spectral)
    shape = (2, 5, 6) if spectral else (5, 6)
    source = str(tmp_path / "src.fits")
    fits.PrimaryHDU(np.arange(np.prod(shape), dtype=np.float32).reshape(shape), header).writeto(source)
    images.image(source).saveas(str(tmp_path / "t.im"))
    table = images.image(str(tmp_path / "t.im"))
    axes = list(range(len(shape)))
    roads = {
        "saveas": table,
        "regrid": table.regrid(axes, table.coordinates()),
        "regrid saved": None,
        "new image": images.image(str(tmp_path / "n.im"), shape=list(shape), coordsys=table.coordinates()),
    }
    roads["regrid"].saveas(str(tmp_path / "r.im"))
    roads["regrid saved"] = images.image(str(tmp_path / "r.im"))
    facts = [k for k in ("RESTFRQ", "RESTWAV") if k in header]
    pixels = np.array([[0] * len(shape), [n - 1 for n in reversed(shape)]], float)
    want_world = wcs.WCS(header).all_pix2world(pixels, 0)
    for name, im in roads.items():
        out = str(tmp_path / f"{name}.fits")
        im.tofits(out)
        got = fits.getheader(out)
        assert "SPECSYS" not in got and not any(k.startswith("PC") for k in got), name
        for key in [k for k in header if k.startswith("CD")] + facts:
            assert got[key] == pytest.approx(header[key], rel=1e-12), (name, key)
        np.testing.assert_allclose(wcs.WCS(got).all_pix2world(pixels, 0), want_world, rtol=1e-12, err_msg=name)


# ---------------------------------------------------------------------------------------
# Rows added to a TiledShapeStMan column without a fixed shape hold no cell until one is
# put, whether the rows before them were flushed or not.

@pytest.mark.parametrize("flushed_first", [True, False])
def test_rows_added_to_a_tiled_shape_column_hold_no_cell(tmp_path, flushed_first):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("V", 0, ndim=1)])
    t = tables.table(path, desc, nrow=1, ack=False,
                     dminfo={"*1": {"TYPE": "TiledShapeStMan", "NAME": "dmV", "SPEC": {}, "COLUMNS": ["V"]}})
    t.putcell("V", 0, np.arange(2, dtype=np.int32))
    if flushed_first:
        t.flush()
    t.addrows(2)
    t.putcell("V", 2, np.arange(3, dtype=np.int32))
    before = t.getvarcol("V")
    t.close()
    cols, _ = read_in_other_process([path], str(tmp_path))[path]
    want = [[0, 1], [], [0, 1, 2]]
    assert [list(before[f"r{r + 1}"]) for r in range(3)] == want
    assert [list(np.ravel(as_value(c))) if c is not None else [] for c in cols["V"]] == want
