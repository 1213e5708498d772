"""Column, cell and slice reads of the table class."""
import re

import numpy as np
import pytest

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")
from tavorine import tables

import tablemaker
from tablemaker import NROW, cube


@pytest.fixture
def t(tmp_path):
    return tables.table(tablemaker.make_main(tmp_path / "main.tab"), readonly=True)


# ---------------------------------------------------------------------------------------
# Row ranges and column forms

@pytest.mark.parametrize("args, rows", [
    ((), range(10)),
    ((-2,), [8, 9]),
    ((3, -5), range(3, 10)),
    ((3, 4), range(3, 7)),
    ((10,), []),
    ((12,), []),
])
def test_getcol_row_ranges(t, args, rows):
    assert t.getcol("ID", *args).tolist() == list(rows)
    # An empty read of a String column is the empty int32 array of the scalar form.
    assert list(t.getcol("NAME", *args)) == [f"n{r}" for r in rows]


def test_getcol_ranges_past_the_end_fail_before_reading(t):
    for args, text in [((0, 10**12), "row range 0..1000000000000 is outside the table (10 rows)"),
                       ((8, 5), "row range 8..13 is outside the table (10 rows)")]:
        with pytest.raises(ValueError, match=text.replace(".", r"\.").replace("(", r"\(").replace(")", r"\)")):
            t.getcol("DATA", *args)
    with pytest.raises(ValueError):
        t.getcolnp("ID", np.zeros(10**6, np.int32), 0, 10**12)


@pytest.mark.parametrize("column, dtype, shape", [
    ("ID", np.int32, (10,)),
    ("FLAG", np.bool_, (10,)),
    ("BYTE", np.uint8, (10,)),  # read raw; the merged road gives uint16 for UChar scalars
    ("BIG", np.int64, (10,)),
    ("COUNT", np.int32, (10,)),
    ("DATA", np.float32, (10, 4, 8)),  # description shape [8, 4] reversed
    ("TILED", np.float64, (10, 3)),
])
def test_column_forms(t, column, dtype, shape):
    values = t.getcol(column)
    assert values.dtype == dtype and values.shape == shape
    assert t.getcol(column, 2, 0).dtype == dtype


def test_column_values(t):
    assert t.getcol("FLAG").tolist() == [i % 2 == 0 for i in range(NROW)]
    assert t.getcol("BIG").tolist() == [i * 1000 for i in range(NROW)]
    assert t.getcol("COUNT").tolist() == [i // 3 for i in range(NROW)]
    np.testing.assert_array_equal(t.getcol("DATA", 2, 3), np.stack([cube(i) for i in (2, 3, 4)]))
    np.testing.assert_array_equal(t["TILED"], np.stack([np.arange(3.0) + i for i in range(NROW)]))
    with pytest.raises(TypeError, match="rowincr"):
        t.getcol("ID", rowincr="x")
    with pytest.raises(KeyError, match="no such column: id"):
        t.getcol("id")


def test_call_frame_wording(t):
    assert np.array_equal(t.getcol("ID", nrow=5), t.getcol(column="ID", startrow=0, nrow=5))
    with pytest.raises(TypeError, match=r"table.getcol\(\) missing 1 required positional argument: 'column'"):
        t.getcol()
    with pytest.raises(TypeError, match=r"table.getcell\(\) missing 2 required positional arguments: "
                                        r"'column' and 'row'"):
        t.getcell()
    with pytest.raises(TypeError, match=r"table.getcol\(\) takes from 1 to 4 positional arguments but 5 were given"):
        t.getcol("ID", 0, 1, 1, 1)
    with pytest.raises(TypeError, match=r"table.getcol\(\) got an unexpected keyword argument 'foo'"):
        t.getcol("ID", foo=1)


# ---------------------------------------------------------------------------------------
# Row steps: nrow counts the rows read, rowincr apart

def handles(t, tmp_path):
    """The same ten rows as a reader, a reference table (a sort that keeps the order) and
    a writer whose values are pending."""
    writer = tables.table(tablemaker.make_main(tmp_path / "w.tab"), readonly=False)
    for column in ("ID", "COUNT", "TILED", "DATA"):
        writer.putcol(column, t.getcol(column))
    writer.putcol("NAME", [f"n{i}" for i in range(NROW)])
    return {"reader": t, "reference": t.sort("ID"), "writer": writer}


@pytest.mark.parametrize("road", ["reader", "reference", "writer"])
@pytest.mark.parametrize("args, rows", [
    ((1, 4, 2), [1, 3, 5, 7]),
    ((0, -1, 3), [0, 3, 6, 9]),
    ((-3, -1, 2), [7, 9]),
    ((9, -1, 4), [9]),
    ((0, 1, 100), [0]),
    ((2, 0, 5), []),
])
def test_row_steps(t, tmp_path, road, args, rows):
    h = handles(t, tmp_path)[road]
    assert h.getcol("ID", *args).tolist() == rows
    assert list(h.getcol("NAME", *args)) == [f"n{r}" for r in rows]
    assert h.getcol("COUNT", *args).tolist() == [r // 3 for r in rows]
    if rows:
        cubes = np.stack([cube(r) for r in rows])
        np.testing.assert_array_equal(h.getcol("DATA", *args), cubes)
        np.testing.assert_array_equal(h.getcol("TILED", *args), np.stack([np.arange(3.0) + r for r in rows]))
        buf = np.zeros(cubes.shape, np.float32)
        h.getcolnp("DATA", buf, *args)
        np.testing.assert_array_equal(buf, cubes)
        start, nrow, step = args
        np.testing.assert_array_equal(h.getcolslice("DATA", [1, 2], [2, 6], None, start, nrow, step),
                                      cubes[:, 1:3, 2:7])
        for blc, trc, want in (([1, 2], [2, 6], cubes[:, 1:3, 2:7]), ([], [], cubes)):
            buf = np.zeros(want.shape, np.float32)
            h.getcolslicenp("DATA", buf, blc, trc, None, start, nrow, rowincr=step)
            np.testing.assert_array_equal(buf, want)


def test_row_steps_refused(t, tmp_path):
    for h in handles(t, tmp_path).values():
        with pytest.raises(ValueError, match=r"^row range 2\.\.11 is outside the table \(10 rows\)$"):
            h.getcol("ID", 2, 5, 2)
        with pytest.raises(ValueError, match=r"^row range 2\.\.11 is outside the table \(10 rows\)$"):
            h.getcolslice("DATA", [0, 0], [1, 1], None, 2, 5, 2)
        for call in (lambda: h.getcol("ID", 0, -1, 0), lambda: h.getcolnp("ID", np.zeros(10, np.int32), 0, -1, -2),
                     lambda: h.getcolslice("DATA", [0, 0], [1, 1], rowincr=0),
                     lambda: h.getcolslicenp("DATA", np.zeros((10, 2, 2), np.float32), [0, 0], [1, 1], rowincr=0)):
            with pytest.raises(ValueError, match="^rowincr must be 1 or more"):
                call()


# ---------------------------------------------------------------------------------------
# getcolnp

def test_getcolnp(t):
    buf = np.zeros((3, 4, 8), np.float32)
    assert t.getcolnp("DATA", buf, 5, 3) is None
    np.testing.assert_array_equal(buf, np.stack([cube(i) for i in (5, 6, 7)]))
    ids = np.zeros(10, np.int64)
    t.getcolnp("ID", ids)
    assert ids.tolist() == list(range(NROW))
    frozen = np.zeros(10, np.int32)
    frozen.flags.writeable = False
    with pytest.raises(ValueError, match="read-only buffer"):
        t.getcolnp("ID", frozen)
    assert not frozen.any()


@pytest.mark.parametrize("road", ["reader", "writer"])
@pytest.mark.parametrize("call, shape, want", [
    (lambda h, b: h.getcolnp("DATA", b), (10, 8, 4), (10, 4, 8)),  # the axes swapped
    (lambda h, b: h.getcolnp("DATA", b), (320,), (10, 4, 8)),
    (lambda h, b: h.getcolnp("DATA", b, 0, 5), (10, 4, 8), (5, 4, 8)),
    (lambda h, b: h.getcolnp("ID", b), (10, 1), (10,)),
    (lambda h, b: h.getcolnp("ID", b), (12,), (10,)),
    (lambda h, b: h.getcolnp("NAME", b), (9,), (10,)),
    (lambda h, b: h.getcolslicenp("DATA", b, [0, 0], [1, 1]), (10, 4), (10, 2, 2)),
    (lambda h, b: h.getcolslicenp("DATA", b, [], []), (10, 32), (10, 4, 8)),
])
def test_buffers_of_another_shape_are_refused(t, tmp_path, road, call, shape, want):
    h = handles(t, tmp_path)[road]
    buf = np.full(shape, 7, np.float64 if len(want) > 1 else np.int64)
    text = f"the buffer has shape {shape}, the values read have shape {want}"
    with pytest.raises(ValueError, match=re.escape(text)):
        call(h, buf)
    assert (buf == 7).all()


def test_fortran_ordered_buffers_get_values_on_their_axes(t, tmp_path):
    want = np.stack([cube(r) for r in range(NROW)])
    for road in ("reader", "writer"):
        h = handles(t, tmp_path)[road]
        buf = np.zeros(want.shape, np.float32, order="F")
        h.getcolnp("DATA", buf)
        np.testing.assert_array_equal(buf, want)
        part = np.zeros((NROW, 2, 3), np.float64, order="F")
        h.getcolslicenp("DATA", part, [1, 2], [2, 4])
        np.testing.assert_array_equal(part, want[:, 1:3, 2:5])


# ---------------------------------------------------------------------------------------
# Cells, getvarcol and indexing

def test_cells(t):
    assert t.getcell("ID", 4) == 4 and t.getcell("NAME", 4) == "n4"
    assert t.getcell("FLAG", 4) is True
    np.testing.assert_array_equal(t.getcell("DATA", 4), cube(4))
    with pytest.raises(ValueError, match=r"row 10 is out of range \(table has 10 rows\)"):
        t.getcell("ID", 10)
    assert t.getcell("ID", -1) == 9  # a negative row counts from the end
    with pytest.raises(IndexError, match=r"row -11 is out of range \(table has 10 rows\)"):
        t.getcell("ID", -11)


def test_getvarcol(t):
    assert t.getvarcol("ID", 5, 2) == {"r1": 5, "r2": 6}
    assert t.getvarcol("ID", -3) == {"r1": 7, "r2": 8, "r3": 9}
    with pytest.raises(ValueError, match="row 10 is out of range"):
        t.getvarcol("ID", 8, 5)


def test_indexing_and_iteration(t):
    row = t[3]
    assert list(row) == t.colnames() and row["NAME"] == "n3"
    assert t[-1]["ID"] == 9 and t[-10]["ID"] == 0  # as a Python sequence
    for key in (10, -11):
        with pytest.raises(IndexError, match=rf"row {key} is out of range \(table has 10 rows\)"):
            t[key]
    with pytest.raises(TypeError, match=r"table key must be a column name \(str\) or a row number \(int\)"):
        t[1.5]
    with pytest.raises(KeyError, match="no such column: nope"):
        t["nope"]
    assert [r["ID"] for r in t] == list(range(NROW))  # the IndexError past the end stops the loop


def test_iteration_of_a_table_without_columns_ends(tmp_path):
    hooks.make_table(str(tmp_path / "empty"), 2, [])
    t = tables.table(str(tmp_path / "empty"), readonly=True)
    assert t[1] == {}
    assert list(t) == [{}, {}]


# ---------------------------------------------------------------------------------------
# Slices

@pytest.mark.parametrize("blc, trc, inc, expected", [
    ([1, 2], [2, 6], None, np.s_[1:3, 2:7]),
    ([1, 2], [2, 6], [1, 2], np.s_[1:3, 2:7:2]),
    ([1, 2], [2, 6], [1, 3], np.s_[1:3, 2:7:3]),  # the step does not land on 6
    ([0, 0], [0, 0], None, np.s_[0:1, 0:1]),
    ([0, 0], [3, 7], [0, -4], np.s_[:, :]),
    ([0, 0], [3, 7], [2, 2, 2], np.s_[::2, ::2]),
    # A negative entry opens its own axis only: blc from the start, trc to the end.
    ([-1, 0], [3, 7], None, np.s_[:, :]),
    ([0, 1], [-1, 1], None, np.s_[:, 1:2]),
    ([2, -1], [-1, 5], None, np.s_[2:, :6]),
    ([-5, 3], [1, -9], [1, 2], np.s_[:2, 3::2]),
    ([-1, -1], [-1, -1], None, np.s_[:, :]),
    ([], [], None, np.s_[:, :]),
])
def test_getcolslice(t, blc, trc, inc, expected):
    got = t.getcolslice("DATA", blc, trc, inc, 2, 3)
    np.testing.assert_array_equal(got, np.stack([cube(i)[expected] for i in (2, 3, 4)]))
    buf = np.zeros(got.shape, np.float32)
    t.getcolslicenp("DATA", buf, blc, trc, inc, 2, 3)
    np.testing.assert_array_equal(buf, got)


@pytest.mark.parametrize("blc, trc", [([0, 0], [3, 8]), ([0], [3]), ([], [3, 7]), ([2, 0], [1, 7])])
def test_slices_that_do_not_fit(t, blc, trc):
    with pytest.raises(RuntimeError, match=r"slice \[.*\]\.\.\[.*\] does not fit the cell shape \[4, 8\]"):
        t.getcolslice("DATA", blc, trc)


def test_slice_row_arguments(t):
    whole = t.getcol("DATA")
    sl = [0, 0], [3, 7]
    np.testing.assert_array_equal(t.getcolslice("DATA", *sl, 5, 3), whole[5:8])  # legacy: inc is startrow
    assert t.getcolslice("DATA", *sl, 5).shape == (0,)  # nrow becomes the omitted startrow, 0
    assert t.getcolslice("DATA", *sl, 5, nrow=10).shape == (0,)
    np.testing.assert_array_equal(t.getcolslice("DATA", *sl, [1, 1], startrow=-3), whole[-3:])
    assert t.getcolslice("ID", [0], [0]).tolist() == list(range(NROW))  # scalars pass through
    assert t.getcolslice("DATA", *sl, None, 12).dtype == np.int32
    with pytest.raises(TypeError, match="inc must be a sequence of ints"):
        t.getcolslice("DATA", *sl, "x")
    with pytest.raises(TypeError, match="blc"):
        t.getcolslice("DATA", "ab", [1, 1])
    with pytest.raises(ValueError, match=r"row range 8\.\.13 is outside"):
        t.getcolslice("DATA", [1, 1], [2, 2], None, 8, 5)


def test_getcellslice_and_count_of_partial_slices(t):
    np.testing.assert_array_equal(t.getcellslice("DATA", 1, [0, 1], [0, 2]), cube(1)[0:1, 1:3])
    np.testing.assert_array_equal(t.getcellslice("DATA", 1, [-1, 3], [1, -1]), cube(1)[:2, 3:])
    with pytest.raises(RuntimeError, match=r"slice \[-1\]\.\.\[0\] does not fit the cell shape \[4, 8\]"):
        t.getcellslice("DATA", 1, [-1], [0])
    # A partial slice fills 28 elements per row.
    buf = np.zeros((2, 4, 7), np.float32)
    t.getcolslicenp("DATA", buf, [0, 0], [3, 6], None, 0, 2)
    np.testing.assert_array_equal(buf, np.stack([cube(i)[:, :7] for i in (0, 1)]))
