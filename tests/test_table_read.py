"""Column, cell and slice reads of the table class."""
import numpy as np
import pytest

import _tavorine_table_hooks as hooks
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
    assert t.getcol("ID", _rowincr=3).tolist() == list(range(NROW))
    with pytest.raises(TypeError, match="_rowincr"):
        t.getcol("ID", _rowincr="x")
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
    ([-1, 0], [3, 7], None, np.s_[:, :]),  # a negative entry reads whole cells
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
    np.testing.assert_array_equal(t.getcolslice("DATA", *sl, rowincr=4), whole)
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
    np.testing.assert_array_equal(t.getcellslice("DATA", 1, [-1], [0]), cube(1))
    # A partial slice fills 28 elements per row.
    buf = np.zeros((2, 4, 7), np.float32)
    t.getcolslicenp("DATA", buf, [0, 0], [3, 6], None, 0, 2)
    np.testing.assert_array_equal(buf, np.stack([cube(i)[:, :7] for i in (0, 1)]))
