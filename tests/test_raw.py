"""The raw read road, driven through _tavorine_raw_hooks over engine tables: what it fills
must be what the merged road (the engine's cell reads, converted) gives, for every column
type it serves, in both byte orders, plain and reference tables; and it must decline what
it cannot serve so that the merged road takes over."""

import numpy as np
import pytest

import buildtree
h = buildtree.hooks("_tavorine_raw_hooks")

ROWS = 70
# Column -> (NumPy dtype of the raw road, cell shape in NumPy order).
COLUMNS = {
    "U8": (np.uint8, ()),
    "I16": (np.int16, ()),
    "U16": (np.uint16, ()),
    "I32": (np.int32, ()),
    "U32": (np.uint32, ()),
    "I64": (np.int64, ()),
    "F32": (np.float32, ()),
    "F64": (np.float64, ()),
    "C64": (np.complex64, ()),
    "C128": (np.complex128, ()),
    "DIRECT": (np.int32, (3,)),
    "WAVE": (np.complex128, (2, 3)),  # every fifth cell never written
    "SPEC": (np.float32, (4,)),
    "FLAG": (np.bool_, ()),  # IncrementalStMan
    "SCAN": (np.int32, ()),
    "TIME": (np.float64, ()),
    "DATA": (np.complex64, (2, 4)),  # tiled
    "SPLIT": (np.int16, (4, 6)),  # tiles hold part of a cell
    "MASK": (np.bool_, (5,)),  # rows from 61 outside every hypercube
    "MODEL": (np.float64, (3,)),
}


@pytest.fixture(scope="module", params=[False, True], ids=["little", "big"])
def table_path(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("raw"))
    h.make_table(path, request.param)
    return path, h.open(path)


@pytest.fixture(scope="module")
def table(table_path):
    return table_path[1]


def check_same(raw, merged, dtype, shape):
    assert raw.dtype == dtype and raw.shape == shape
    np.testing.assert_array_equal(raw, np.asarray(merged).reshape(shape))


@pytest.mark.parametrize("column", COLUMNS)
def test_raw_equals_merged(table, column):
    dtype, cell = COLUMNS[column]
    check_same(h.getcol(table, column), h.merged(table, column), dtype, (ROWS,) + cell)
    check_same(h.getcol(table, column, 30, 7), h.merged(table, column, 30, 7), dtype, (7,) + cell)


# (The merged road shapes a column after its first cell, so no list starts with a
# never-written WAVE cell.)
@pytest.mark.parametrize("rows", [[5, 3, 4], [2, 2, 7], [68, 0, 31, 32, 33, 33, 60, 61, 62, 69, 4, 9]])
def test_reference_tables(table, rows):
    ref = h.reference(table, rows)
    for column, (dtype, cell) in COLUMNS.items():
        check_same(h.getcol(ref, column), h.merged(ref, column), dtype, (len(rows),) + cell)
    # A reference over a reference maps through both.
    inner = h.reference(ref, list(reversed(range(len(rows)))))
    np.testing.assert_array_equal(h.getcol(inner, "DATA"), h.getcol(ref, "DATA")[::-1])


def test_never_written_cells_read_as_zeros(table):
    wave = h.getcol(table, "WAVE")
    assert not wave[4].any() and wave[3].any()
    mask, model = h.getcol(table, "MASK"), h.getcol(table, "MODEL")
    assert not mask[61:].any() and mask[:61].any()
    assert not model[61:].any()


def test_buffers_the_road_declines(table):
    good = np.zeros((ROWS, 3), np.int32)
    assert h.fill(table, "DIRECT", good)
    np.testing.assert_array_equal(good, h.getcol(table, "DIRECT"))
    # Fortran order passes; its memory is written in storage order all the same.
    fortran = np.zeros((ROWS, 3), np.int32, order="F")
    assert h.fill(table, "DIRECT", fortran)
    np.testing.assert_array_equal(fortran.ravel(order="K"), good.ravel())
    declined = [
        np.zeros((ROWS, 3), ">i4"),  # not the native byte order
        np.zeros((ROWS, 3), np.int64),  # another element type
        np.zeros((ROWS, 6), np.int32)[:, ::2],  # not contiguous
        np.zeros((ROWS, 3 + 1), np.int32),  # one element too many per row
        np.zeros(ROWS * 3 - 1, np.int32),  # one too few
        [0] * (ROWS * 3),  # not an array
    ]
    readonly = np.zeros((ROWS, 3), np.int32)
    readonly.flags.writeable = False
    for buf in declined + [readonly]:
        before = np.array(buf, copy=True)
        assert h.fill(table, "DIRECT", buf) is False
        np.testing.assert_array_equal(np.asarray(buf), before)
    assert h.fill(table, "DIRECT", np.zeros((0, 3), np.int32), 5, 0)


def test_rows_outside_the_table(table):
    # getcol's road declines rows the table lacks; a buffer fill asks the managers.
    assert h.getcol(table, "I32", 65, 10) is None
    for column, message in [
        ("I32", "row 70 not covered by any indexed bucket"),
        ("SCAN", "row 70 not covered by any bucket"),
        ("DATA", "row 70 outside the 70 rows of the tiled data"),
    ]:
        dtype, cell = COLUMNS[column]
        with pytest.raises(RuntimeError, match=message):
            h.fill(table, column, np.zeros((10,) + cell, dtype), 65, 10)
    with pytest.raises(RuntimeError, match="row 5 is out of range for column I32"):
        h.fill(h.reference(table, [1, 2, 3, 4, 5]), "I32", np.zeros(10, np.int32), 3, 10)


def test_stored_cells_of_another_size(tmp_path):
    # Cells of 6 and 2 elements in a column described as [4] are neither cut nor padded:
    # the read fails naming the row and both shapes.
    h.make_mismatched(str(tmp_path))
    t = h.open(str(tmp_path))
    np.testing.assert_array_equal(h.getcol(t, "SPEC", 2, 1), [[9, 10, 11, 12]])
    with pytest.raises(ValueError, match=r"^column SPEC: row 0 holds a cell of shape \(6,\), other rows cells "
                                         r"of shape \(4,\); .* read them with getvarcol$"):
        h.getcol(t, "SPEC")
    buf = np.full((2, 4), -1, np.float32)
    with pytest.raises(ValueError, match=r"row 1 holds a cell of shape \(2,\)"):
        h.fill(t, "SPEC", buf, 1)


def test_table_class_takes_the_raw_road(table_path):
    # The table class reads these columns raw (the dtype of UChar scalars shows it:
    # the merged road gives uint16) and gives the merged road's values.
    tables = pytest.importorskip("tavorine.tables")
    path, engine = table_path
    t = tables.table(path, readonly=True)
    for column, (dtype, cell) in COLUMNS.items():
        check_same(t.getcol(column), h.merged(engine, column), dtype, (ROWS,) + cell)
        check_same(t[column], h.merged(engine, column), dtype, (ROWS,) + cell)
        buf = np.zeros((ROWS - 10,) + cell, dtype)
        assert t.getcolnp(column, buf, 10) is None
        check_same(buf, h.merged(engine, column, 10), dtype, (ROWS - 10,) + cell)
    full = np.zeros((ROWS, 2, 4), np.complex64)
    t.getcolslicenp("DATA", full, [0, 0], [1, 3])
    np.testing.assert_array_equal(full, h.merged(engine, "DATA"))


def test_slices_of_every_manager(table_path):
    # getcolslice of parts of each cell (those that lie together in storage order, and
    # one that does not) of every array column, plain and through a view of rows out of
    # order: NumPy's slice of the cell road's values.
    import tablemaker
    tables = pytest.importorskip("tavorine.tables")
    path, engine = table_path
    t = tables.table(path, readonly=True)
    rows = [68, 0, 31, 32, 33, 60, 61, 62, 69, 4, 9]  # (a sorted view repeats no row)
    view = tablemaker.reference(t, rows)
    for column, (dtype, cell) in COLUMNS.items():
        if not cell or column == "WAVE":  # (the cell road shapes WAVE after its first cell)
            continue
        values = np.asarray(h.merged(engine, column)).reshape((ROWS,) + cell)
        d, last = len(cell), [n - 1 for n in cell]
        whole = (slice(None),) * d
        cases = [
            ([last[0]] + [0] * (d - 1), last, None, (slice(None), slice(last[0], None))),  # the last of axis 0
            ([0] * d, [0] + last[1:], None, (slice(None), slice(0, 1))),  # the first of axis 0
            ([0] * d, last, [1] * (d - 1) + [2], whole + (slice(None, None, 2),)),  # every other, fastest axis
        ]
        if d >= 2:
            # A run of axis 1 for each of several indices of axis 0 (all, or every other).
            half = [last[0], last[1] // 2] + last[2:]
            cases += [([0] * d, [min(1, last[0])] + half[1:], None,
                       (slice(None), slice(0, min(1, last[0]) + 1), slice(0, last[1] // 2 + 1))),
                      ([0, 1] + [0] * (d - 2), half, [2] + [1] * (d - 1),
                       (slice(None), slice(0, None, 2), slice(1, last[1] // 2 + 1)))]
        for blc, trc, inc, index in cases:
            np.testing.assert_array_equal(t.getcolslice(column, blc, trc, inc), values[index], err_msg=column)
            np.testing.assert_array_equal(view.getcolslice(column, blc, trc, inc), values[rows][index],
                                          err_msg=column)


@pytest.mark.parametrize("big", [False, True], ids=["little", "big"])
@pytest.mark.parametrize("kind, column, rows, ncolumns", [("scalars", "D0", 200_000, 1), ("scalars", "D2", 100_000, 4),
                                                         ("tiled", "VIS", 2_000, 1)])
def test_long_stretches(tmp_path, big, kind, column, rows, ncolumns):
    # Stretches of stored bytes long enough to be read from the file rather than copied
    # from its mapping (and, big-endian, swapped piece by piece) give the cell road's
    # values, from the start, the middle and up to the end of the column: whole buckets
    # of one column, and one column's share of buckets it shares with three others.
    path = str(tmp_path / kind)
    h.make_bench(path, big, kind, rows, ncolumns)
    t = h.open(path)
    whole = h.getcol(t, column)
    np.testing.assert_array_equal(whole.ravel(), np.asarray(h.merged(t, column)).ravel())
    first, count = rows // 3 + 7, rows - rows // 3 - 7
    np.testing.assert_array_equal(h.getcol(t, column, first, count), whole[first:])


@pytest.mark.parametrize("column", [c for c in COLUMNS if c != "WAVE"])
def test_taql_reads_both_byte_orders(table_path, column):
    # TaQL reads whole columns straight from the stored bytes too (its column cache, and
    # the blocks a WHERE walks over scalar columns): in either byte order a condition
    # selects the rows NumPy selects on the engine's cell reads.
    tables = pytest.importorskip("tavorine.tables")
    path, engine = table_path
    values = np.asarray(h.merged(engine, column)).reshape(ROWS, -1)
    expr = column
    if np.iscomplexobj(values):
        values, expr = values.real, f"REAL({column})"
    if values.dtype == bool:
        cond, want = f"ANY({column})", values.any(axis=1)
    else:
        sums = values.astype(np.float64).sum(axis=1)
        cut = float(np.sort(sums)[ROWS // 2])
        cond = f"{expr} > {cut!r}" if values.shape[1] == 1 else f"SUM({expr}) > {cut!r}"
        want = sums > cut
    t = tables.table(path, readonly=True)
    assert t.query(cond).rownumbers().tolist() == np.flatnonzero(want).tolist()
