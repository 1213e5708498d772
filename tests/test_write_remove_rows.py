"""Rows removed by removerows and TaQL DELETE: every kind of column reads back as NumPy's
masked arrays of the original, with cells written but not yet flushed applied, and the data
files of the rewritten table are those of a table written afresh with the kept rows."""
import os

import numpy as np
import pytest

from tavorine import tables

ROWS = 9000  # more than one window of rows, so that the kept rows span several gathers


def _columns():
    """(column description, values of ROWS rows) of every kind the rewrite moves."""
    rng = np.random.default_rng(48)
    scalar_types = [("bool", rng.random(ROWS) < 0.5), ("uchar", rng.integers(0, 255, ROWS, dtype=np.uint8)),
                    ("short", rng.integers(-300, 300, ROWS, dtype=np.int16)),
                    ("int", rng.integers(-10 ** 6, 10 ** 6, ROWS, dtype=np.int32)),
                    ("int64", rng.integers(-10 ** 12, 10 ** 12, ROWS, dtype=np.int64)),
                    ("float", rng.random(ROWS).astype(np.float32)), ("double", rng.random(ROWS)),
                    ("complex", (rng.random(ROWS) + 1j * rng.random(ROWS)).astype(np.complex64)),
                    ("dcomplex", rng.random(ROWS) - 1j * rng.random(ROWS))]
    cols = [(tables.makescacoldesc(f"S_{t}", v[0], valuetype=t), v) for t, v in scalar_types]
    cols.append((tables.makescacoldesc("TEXT", ""), np.array([f"t{i % 97}" * (i % 5) for i in range(ROWS)])))
    # IncrementalStMan: runs of equal values.
    for t, v in (("int", np.repeat(np.arange(ROWS // 30, dtype=np.int32), 30)),
                 ("double", np.repeat(rng.random(ROWS // 45), 45)), ("bool", np.arange(ROWS) // 7 % 2 == 0)):
        cols.append((tables.makescacoldesc(f"I_{t}", v[0], valuetype=t, datamanagertype="IncrementalStMan"), v))
    flags = rng.random((ROWS, 4)) < 0.3
    cube = rng.random((ROWS, 2, 3))
    data = (rng.random((ROWS, 4)) + 1j).astype(np.complex64)
    # Fixed shapes in the array file (options 0), inline in the buckets (options 5), tiled.
    for options in (0, 5):
        cols.append((tables.makearrcoldesc(f"F{options}", False, shape=[4], options=options), flags))
        cols.append((tables.makearrcoldesc(f"D{options}", 0.0, shape=[2, 3], options=options), cube))
    cols.append((tables.makearrcoldesc("TF", False, shape=[4], datamanagertype="TiledColumnStMan",
                                       datamanagergroup="TF"), flags))
    cols.append((tables.makearrcoldesc("TD", 0j, shape=[4], datamanagertype="TiledColumnStMan",
                                       datamanagergroup="TD"), data))
    cols.append((tables.makearrcoldesc("TS", 0, shape=[3], valuetype="int", datamanagertype="TiledShapeStMan",
                                       datamanagergroup="TS"), rng.integers(0, 9, (ROWS, 3), dtype=np.int32)))
    return cols


def _variable_cells():
    """Cells of a Double array column without a fixed shape and of a String array column."""
    return ([np.arange(i % 4 + 1, dtype=float) * i for i in range(ROWS)],
            [np.array([f"v{i}"] * (i % 3 + 1)) for i in range(ROWS)])


def _make(path, cols):
    variable, texts = _variable_cells()
    desc = tables.maketabdesc([c for c, _ in cols] + [tables.makearrcoldesc("VAR", 0.0, ndim=1),
                                                        tables.makearrcoldesc("VTEXT", "", ndim=1)])
    t = tables.table(path, desc, nrow=ROWS, ack=False)
    for c, values in cols:
        t.putcol(c["name"], values)
    for i in range(ROWS):
        t.putcell("VAR", i, variable[i])
        t.putcell("VTEXT", i, texts[i])
    t.close()
    return variable, texts


def _check(t, cols, variable, texts, keep):
    assert t.nrows() == int(keep.sum())
    for c, values in cols:
        got = t.getcol(c["name"])
        assert np.array_equal(np.asarray(got), np.asarray(values)[keep]), c["name"]
    kept = np.nonzero(keep)[0]
    for new, old in zip(range(0, len(kept), 97), kept[::97]):
        assert np.array_equal(t.getcell("VAR", new), variable[old])
        assert list(t.getcell("VTEXT", new)) == list(texts[old])


@pytest.fixture(scope="module")
def original(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("remove") / "orig")
    cols = _columns()
    variable, texts = _make(path, cols)
    return path, cols, variable, texts


def _copy(src, dst):
    import shutil
    shutil.copytree(src, dst)
    return dst


# Rows removed: scattered (a tenth at random), a long stretch, the first and last rows,
# every other row, every third row and the last (the last gather call ends on a drop).
_REMOVALS = {
    "scattered": lambda rng: np.nonzero(rng.random(ROWS) < 0.1)[0],
    "stretch": lambda rng: np.arange(1000, 7000),
    "ends": lambda rng: np.array([0, 1, ROWS - 1]),
    "alternate": lambda rng: np.arange(0, ROWS, 2),
    "thirds_and_last": lambda rng: np.r_[np.arange(0, ROWS, 3), ROWS - 1],
}


@pytest.mark.parametrize("how", ["removerows", "delete"])
@pytest.mark.parametrize("removal", sorted(_REMOVALS))
def test_removed_rows_read_back_as_numpy_masks(original, tmp_path, how, removal):
    path, cols, variable, texts = original
    gone = _REMOVALS[removal](np.random.default_rng(7))
    keep = np.ones(ROWS, bool)
    keep[gone] = False
    t = tables.table(_copy(path, str(tmp_path / "t")), readonly=False, ack=False)
    if how == "removerows":
        t.removerows(gone)
    else:
        # The marked rows are the ones to go, found by the query itself.
        t.addcols(tables.makescacoldesc("GONE", False))
        t.putcol("GONE", ~keep)
        t.flush()
        t.taql("DELETE FROM $1 WHERE GONE")
    t.close()
    t = tables.table(str(tmp_path / "t"), ack=False)
    _check(t, cols, variable, texts, keep)


def test_pending_cells_applied_to_the_kept_rows(original, tmp_path):
    """Cells written before the removal and not flushed: single cells, whole columns and
    stretches, in rows that stay and rows that go."""
    path, cols, variable, texts = original
    t = tables.table(_copy(path, str(tmp_path / "t")), readonly=False, ack=False)
    expected = {c["name"]: np.array(v, copy=True) for c, v in cols}
    for name, values in expected.items():
        column = t.getcol(name)
        if name in ("S_double", "D0", "TD", "F5"):
            # A whole column, then one cell more.
            fresh = np.asarray(column)[::-1].copy()
            t.putcol(name, fresh)
            expected[name] = fresh
        elif name in ("S_int", "F0", "TF", "I_int", "TEXT"):
            # A stretch across the removed rows, and single cells.
            fresh = np.asarray(column)[:600][::-1].copy()
            t.putcol(name, fresh, startrow=4000, nrow=600)
            expected[name][4000:4600] = fresh
        row = 4321
        t.putcell(name, row, expected[name][row + 1])
        expected[name][row] = expected[name][row + 1]
    gone = np.nonzero(np.random.default_rng(3).random(ROWS) < 0.2)[0]
    keep = np.ones(ROWS, bool)
    keep[gone] = False
    t.removerows(gone)
    t.close()
    t = tables.table(str(tmp_path / "t"), ack=False)
    _check(t, [(c, expected[c["name"]]) for c, _ in cols], variable, texts, keep)


def test_rows_added_before_the_removal(original, tmp_path):
    """Rows appended and partly written before the flush keep their cells and defaults."""
    path, cols, variable, texts = original
    t = tables.table(_copy(path, str(tmp_path / "t")), readonly=False, ack=False)
    t.addrows(10)
    t.putcell("S_double", ROWS + 3, 7.5)
    t.removerows(np.arange(0, ROWS, 3))
    n = t.nrows()
    t.close()
    t = tables.table(str(tmp_path / "t"), ack=False)
    x = t.getcol("S_double")
    assert len(x) == n
    keep = np.ones(ROWS, bool)
    keep[::3] = False
    assert np.array_equal(x[:keep.sum()], dict((c["name"], v) for c, v in cols)["S_double"][keep])
    assert x[keep.sum() + 3] == 7.5 and x[-1] == 0.0
    assert np.array_equal(t.getcol("F0")[keep.sum():], np.zeros((10, 4), bool))


def _data_files(path):
    return {name: open(os.path.join(path, name), "rb").read() for name in sorted(os.listdir(path))
            if name.startswith("table.f")}


def test_rewritten_files_equal_a_table_written_afresh(tmp_path):
    """Scalars, texts in the string buckets, inline and array-file Bool and Double arrays,
    and tiled cells: the files of the table after removerows are byte for byte those of a
    new table given the kept rows (the same managers, names, bucket sizes and tile shapes)."""
    rng = np.random.default_rng(5)
    n = 20000
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz0123456789"))
    values = {"X": rng.random(n), "K": rng.integers(0, 99, n, dtype=np.int32),
              "S": np.array(["".join(letters[rng.integers(0, 36, rng.integers(10, 15))]) for _ in range(n)]),
              "F0": rng.random((n, 4)) < 0.5, "F5": rng.random((n, 4)) < 0.5,
              "D0": rng.random((n, 2)), "TD": (rng.random((n, 4)) + 1j).astype(np.complex64)}
    desc = tables.maketabdesc([
        tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0, valuetype="int"),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("F0", False, shape=[4]), tables.makearrcoldesc("F5", False, shape=[4], options=5),
        tables.makearrcoldesc("D0", 0.0, shape=[2]),
        tables.makearrcoldesc("TD", 0j, shape=[4], datamanagertype="TiledColumnStMan", datamanagergroup="TD")])
    keep = ~(values["X"] < 0.25)

    def write(path, rows, cut=None):
        t = tables.table(path, desc, nrow=rows, ack=False)
        for name, v in values.items():
            t.putcol(name, v if cut is None else v[cut])
        t.close()

    write(str(tmp_path / "rewritten"), n)
    write(str(tmp_path / "fresh"), int(keep.sum()), keep)
    t = tables.table(str(tmp_path / "rewritten"), readonly=False, ack=False)
    t.removerows(np.nonzero(~keep)[0])
    t.close()
    rewritten, fresh = _data_files(str(tmp_path / "rewritten")), _data_files(str(tmp_path / "fresh"))
    assert sorted(rewritten) == sorted(fresh)
    for name in fresh:
        assert rewritten[name] == fresh[name], name
    t = tables.table(str(tmp_path / "rewritten"), ack=False)
    for name, v in values.items():
        assert np.array_equal(t.getcol(name), v[keep]), name
