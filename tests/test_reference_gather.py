"""Reads through reference tables against NumPy fancy indexing of the whole column: the
gather that picks the selected cells out of each stored bucket must give what indexing
the full column gives, for any row list (ascending, shuffled, repeated, empty), and must
refuse rows its source does not have. Such row lists are no query's: the references are
made by the hook module, whose table class is the binding's code under a type of its own."""
import numpy as np
import pytest

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")
from tavorine import tables

NROW = 1500  # many buckets of every manager
LONG = "x" * 40  # beyond what a StandardStMan keeps inline in its bucket


def text(i):
    return LONG + str(i) if i % 7 == 0 else f"t{i}"


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("gather") / "src.tab")
    rng = np.random.default_rng(3)
    x = rng.random(NROW)
    x[::11] = np.nan
    values = {
        "X": x,
        "F": rng.random(NROW).astype(np.float32),
        "I": rng.integers(-2**31, 2**31, NROW).astype(np.int32),
        "B": (np.arange(NROW) % 256).astype(np.uint8),
        "Z": np.arange(NROW) * (1 - 1j),
        "S": [text(i) for i in range(NROW)],
        "A": np.arange(6.0 * NROW, dtype=np.float32).reshape(NROW, 2, 3),
        "T": np.arange(4.0 * NROW).reshape(NROW, 4),
        "K": (np.arange(NROW) // 50).astype(np.int32),
    }
    desc = tables.maketabdesc([
        tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("F", 0.0, valuetype="float"),
        tables.makescacoldesc("I", 0, valuetype="int"),
        tables.makescacoldesc("B", 0, valuetype="uchar"),
        tables.makescacoldesc("Z", 0j, valuetype="dcomplex"),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("A", 0.0, shape=[2, 3], valuetype="float"),
        tables.makearrcoldesc("T", 0.0, shape=[4], datamanagertype="TiledColumnStMan"),
        tables.makescacoldesc("K", 0, valuetype="int", datamanagertype="IncrementalStMan"),
    ])
    w = tables.table(path, desc, nrow=NROW)
    for name, value in values.items():
        w.putcol(name, value)
    w.close()
    return hooks.table(path, readonly=True)


ROW_LISTS = {
    "every other": np.arange(0, NROW, 2),
    "shuffled": np.random.default_rng(5).permutation(NROW)[:900],
    # Out of order over their whole span, as a sort leaves them: read as one block.
    "permuted with repeats": np.concatenate([np.random.default_rng(6).permutation(NROW), [7, 7, NROW - 1]]),
    "reversed part": np.arange(1200, 300, -1),
    "repeated": np.array([4, 4, 4, 1000, 3, 3, NROW - 1, 0, 0]),
    "ascending repeats": np.repeat(np.arange(0, NROW, 97), 3),
    "one": np.array([NROW - 1]),
    "empty": np.array([], dtype=np.int64),
}


@pytest.mark.parametrize("rows", ROW_LISTS.values(), ids=ROW_LISTS.keys())
@pytest.mark.parametrize("column", ["X", "F", "I", "B", "Z", "S", "A", "T", "K"])
def test_gather_equals_fancy_indexing(source, column, rows):
    ref = hooks.reference(source, [int(r) for r in rows])
    whole = source.getcol(column)
    got = ref.getcol(column)
    if column == "S":
        assert got == [whole[r] for r in rows]
        return
    expected = whole[rows]
    if len(rows) == 0:
        assert len(got) == 0  # an empty read is the empty column, whatever the cell shape
        return
    assert got.dtype == whole.dtype and got.shape == expected.shape
    np.testing.assert_array_equal(got, expected)
    if len(rows) > 2:
        # A part of the reference, and a fill of the caller's buffer, take the same road.
        np.testing.assert_array_equal(ref.getcol(column, 1, len(rows) - 2), expected[1:-1])
        buffer = np.zeros_like(expected)
        ref.getcolnp(column, buffer)
        np.testing.assert_array_equal(buffer, expected)


@pytest.mark.parametrize("column", ["X", "S", "A", "T", "K"])
def test_rows_beyond_the_source_are_refused(source, column):
    ref = hooks.reference(source, [5, NROW + 3, 2])
    with pytest.raises(RuntimeError, match=rf"{NROW + 3}"):
        ref.getcol(column)
    dense = hooks.reference(source, list(range(NROW - 1, -1, -1)) + [NROW + 3])
    with pytest.raises(RuntimeError, match=rf"{NROW + 3}"):
        dense.getcol(column)
    # The rows it does have still read.
    np.testing.assert_array_equal(ref.getcell(column, 0), source.getcell(column, 5))


def test_query_results_read_through_the_gather(source):
    # What a query makes: ascending rows of the source, and a sort's shuffled ones.
    whole = source.getcol("X")
    kept = source.query("X > 0.25")
    np.testing.assert_array_equal(kept.getcol("X"), whole[whole > 0.25])
    ordered = source.sort("F")
    order = np.argsort(source.getcol("F"), kind="stable")
    np.testing.assert_array_equal(ordered.getcol("X"), whole[order])
    assert ordered.getcol("S") == [source.getcol("S")[r] for r in order]
