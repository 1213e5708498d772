"""What a column's cells hold is decided from the table's metadata, never from the values
that happen to be stored, and every shape and tile read from a file is checked against
the other records and the file sizes before anything is allocated or written."""
import json
import os
import shutil

import numpy as np
import pytest

import buildtree
from tavorine import tables
from test_ssm_buckets import index_rows_per_bucket, ssm_header
from test_table_damage import run_python

hooks = buildtree.hooks("_tavorine_table_hooks")

# Prints every column of a table as JSON: another process's view of what was written.
READ_BACK = """
import json, sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True, lockoptions="nolock")
out = {"nrow": t.nrows()}
for name in t.colnames():
    cells = [t.getcell(name, r) for r in range(t.nrows())]
    out[name] = [c.tolist() if hasattr(c, "tolist") else c for c in cells]
print(json.dumps(out, default=lambda z: [z.real, z.imag]))
"""


def as_read(array):
    """An array as READ_BACK shows it (complex elements as [real, imaginary])."""
    return json.loads(json.dumps(array.tolist(), default=lambda z: [z.real, z.imag]))


def read_elsewhere(path):
    done = run_python(READ_BACK, path)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def offset_like_table(path, nrow):
    # D's cells are 16, 32, 48, ...: where the records of A's one-element cells start in
    # the array file, as 32 array-file references of a 256-byte slot would read.
    desc = tables.maketabdesc([
        tables.makearrcoldesc("D", 0, shape=[1], options=5, valuetype="int64"),
        tables.makearrcoldesc("A", 0, valuetype="int64"),
        tables.makescacoldesc("S", 0),
    ])
    t = tables.table(path, desc, nrow=nrow, ack=False)
    for r in range(nrow):
        t.putcell("A", r, np.array([1000 + r], np.int64))
    t.putcol("D", np.arange(1, nrow + 1, dtype=np.int64).reshape(nrow, 1) * 16)
    t.putcol("S", np.arange(nrow, dtype=np.int32))
    return t


def test_direct_cells_like_offsets_read_as_values_on_every_road(tmp_path):
    path = str(tmp_path / "t")
    nrow = 40
    t = offset_like_table(path, nrow)
    t.close()
    want = {"nrow": nrow, "D": [[16 * (r + 1)] for r in range(nrow)], "A": [[1000 + r] for r in range(nrow)],
            "S": list(range(nrow))}

    def check():
        assert read_elsewhere(path) == want
        assert index_rows_per_bucket(*ssm_header(path)) != 32  # the row count says: inline
        with tables.table(path, readonly=True, ack=False) as r:
            np.testing.assert_array_equal(r.getcol("D"), want["D"])

    check()
    t = tables.table(path, readonly=False, ack=False)
    t.putcell("S", 3, 99)  # an edit elsewhere, patched in place
    want["S"][3] = 99
    t.flush()
    check()
    t.addrows(30)  # grown in place
    t.putcell("D", 45, np.array([48], np.int64))
    t.putcell("A", 45, np.array([7], np.int64))
    want["nrow"] += 30
    want["D"] += [[0]] * 30
    want["D"][45] = [48]
    want["A"] += [[]] * 30
    want["A"][45] = [7]
    want["S"] += [0] * 30
    t.flush()
    check()
    t.removerows([0])  # the whole table written anew
    for name in ("D", "A", "S"):
        del want[name][0]
    want["nrow"] -= 1
    t.close()
    check()


def test_edit_elsewhere_leaves_ambiguous_direct_cells_of_other_software_alone(tmp_path):
    # Another program's file in the one layout whose Direct cells only their values tell
    # apart from array-file references, holding inline values that lead to records: they
    # read as references. An edit of another column patches that column alone; it does not
    # decode those cells and write them back in another layout.
    path = str(tmp_path / "t")
    nrow = 32
    hooks.make_table(path, nrow, [
        ("D", "Int64", "StandardStMan", {"direct": [1]}, [[16 * (r + 1)] for r in range(nrow)]),
        ("A", "Int64", "StandardStMan", "var", [[1000 + r] for r in range(nrow)]),
        ("S", "Int", "StandardStMan", None, list(range(nrow))),
    ], ssm_layout=dict(bucket_size=5 * 256, rows_per_bucket=[32], array_file_version=0))
    files = {name: open(os.path.join(path, name), "rb").read() for name in ("table.f0", "table.f0i")}
    t = tables.table(path, readonly=False, ack=False)
    before = t.getcol("D")
    t.putcell("S", 5, 77)
    t.close()
    after = {name: open(os.path.join(path, name), "rb").read() for name in ("table.f0", "table.f0i")}
    assert after["table.f0i"] == files["table.f0i"]
    changed = [i for i, (a, b) in enumerate(zip(files["table.f0"], after["table.f0"])) if a != b]
    assert len(after["table.f0"]) == len(files["table.f0"]) and len(changed) == 1, changed
    with tables.table(path, readonly=True, ack=False) as r:
        np.testing.assert_array_equal(r.getcol("D"), before)
        assert r.getcell("S", 5) == 77


def damaged_copy(tmp_path, made, file, find, replace):
    """A copy of the table `made` (in a directory this process holds no writer state of)
    whose `file` has its first bytes `find` replaced by `replace`."""
    path = str(tmp_path / "damaged")
    shutil.copytree(made, path)
    with open(os.path.join(path, file), "rb") as f:
        data = f.read()
    assert find in data
    with open(os.path.join(path, file), "wb") as f:
        f.write(data.replace(find, replace, 1))
    return path


def ipos(*extents):
    return b"IPosition" + (1).to_bytes(4, "big") + len(extents).to_bytes(4, "big") + b"".join(
        e.to_bytes(4, "big") for e in extents)


def direct_int_table(path, nrow):
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0, shape=[2], options=5),
                               tables.makearrcoldesc("A", 0.0)])
    t = tables.table(path, desc, nrow=nrow, ack=False)
    t.putcol("D", np.arange(2 * nrow, dtype=np.int32).reshape(nrow, 2))
    t.close()
    return path, "table.dat", ipos(2), ipos(16777218)


def tiled_table(path, nrow):
    desc = tables.maketabdesc([tables.makearrcoldesc("T", 0.0, shape=[4], datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="G")])
    dminfo = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "G", "SPEC": {"DEFAULTTILESHAPE": [4, 16]},
                     "COLUMNS": ["T"]}}
    t = tables.table(path, desc, nrow=nrow, dminfo=dminfo, ack=False)
    if nrow:
        t.putcol("T", np.arange(4 * nrow, dtype=np.float64).reshape(nrow, 4))
    t.close()
    return path, "table.f0", ipos(4, 16), ipos(16777220, 16)


# Opens the damaged table read-only, then for writing, adds a row and flushes; prints
# each error or what was read. Run with its address space capped, so that a regression
# that allocates what the damaged record claims fails here instead of taxing the machine.
OPEN_AND_WRITE = """
import sys
from tavorine import tables
path = sys.argv[1]
def step(what):
    try:
        out = what()
    except RuntimeError as e:
        print("error:", e)
    else:
        print("ok", out)
step(lambda: tables.table(path, readonly=True, lockoptions="nolock").getcol(sys.argv[2]).sum())
t = None
def open_writable():
    global t
    t = tables.table(path, readonly=False)
step(open_writable)
if t is not None:
    step(lambda: t.addrows(1))
    step(t.flush)
    step(lambda: t.getcol(sys.argv[2]).sum())
"""


@pytest.mark.parametrize("make, column, refusal", [
    (direct_int_table, "D", "{}/table.f0: the cells of column D (shape [16777218]) do not fit the 1024 bytes its "
                            "buckets of 64 rows keep for them (is the described shape damaged?)"),
    (tiled_table, "T", "invalid hypercube geometry (cube [4, 50], tile [16777220, 16])"),
], ids=["direct-shape", "tile-shape"])
def test_damaged_shapes_are_refused_at_open(tmp_path, make, column, refusal):
    # One flipped bit makes a cell or a tile claim gigabytes the files never held: the
    # table is refused at open, before anything is allocated, and no file changes.
    made, file, find, replace = make(str(tmp_path / "made"), 50)
    path = damaged_copy(tmp_path, made, file, find, replace)
    before = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.lock"}
    done = run_python(OPEN_AND_WRITE, path, column, address_space=1 << 30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["error: storage error: " + refusal.format(path)] * 2
    assert {f: open(os.path.join(path, f), "rb").read() for f in before} == before


def test_damaged_tile_of_an_empty_column_is_laid_out_at_the_cells_extents(tmp_path):
    # Without rows, the file holds no tile the damaged record could be checked against;
    # a row added lays out tiles no wider than the cells: 16 rows of 4 doubles.
    made, file, find, replace = tiled_table(str(tmp_path / "made"), 0)
    path = damaged_copy(tmp_path, made, file, find, replace)
    done = run_python(OPEN_AND_WRITE, path, "T", address_space=1 << 30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["ok 0.0", "ok None", "ok None", "ok None", "ok 0.0"]
    assert os.path.getsize(os.path.join(path, "table.f0_TSM0")) == 16 * 4 * 8
    with tables.table(path, readonly=False, ack=False) as t:
        t.putcell("T", 0, np.arange(4.0))
        t.addrows(20)
        t.putcell("T", 20, np.ones(4))
    assert os.path.getsize(os.path.join(path, "table.f0_TSM0")) == 2 * 16 * 4 * 8
    assert read_elsewhere(path)["T"] == [[0.0, 1.0, 2.0, 3.0]] + [[0.0] * 4] * 19 + [[1.0] * 4]


def test_damaged_rows_per_tile_of_a_wide_cell_never_grow_the_file_past_its_cells(tmp_path):
    # Bool cells [4, 512] in tiles [4, 2] of 2048 rows, damaged to 524288 rows a tile: a
    # tile then claims 512 KiB, and the 256 tiles of a cell side by side 128 MiB for five
    # rows. A row added is refused or laid out by the cells, never grown in place into them.
    path = str(tmp_path / "made")
    dminfo = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "G", "SPEC": {"DEFAULTTILESHAPE": [4, 2, 2048]},
                     "COLUMNS": ["B"]}}
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("B", False, shape=[512, 4])]), nrow=4,
                     dminfo=dminfo, ack=False)
    t.putcol("B", np.arange(4 * 512 * 4).reshape(4, 512, 4) % 3 == 0)
    t.close()
    path = damaged_copy(tmp_path, path, "table.f0", ipos(4, 2, 2048), ipos(4, 2, 524288))
    done = run_python(OPEN_AND_WRITE, path, "B", address_space=1 << 30)
    # Its cells lie past the end of the file: the flush is refused, and the writer says at
    # exit that its row was not written.
    assert done.returncode == 120 and "pending edits of table" in done.stderr, done.stderr
    assert done.stdout.splitlines()[-2:] == [f"error: storage error: {path}: row 0 outside the 4 rows of the tiled "
                                             "data", "error: row 0 outside the 4 rows of the tiled data"]
    assert os.path.getsize(os.path.join(path, "table.f0_TSM0")) == 1 << 19


@pytest.mark.parametrize("dtype", [np.int32, np.bool_, np.complex128])
@pytest.mark.parametrize("road", ["putcell", "putvarcol", "putcol", "putcolslice"])
def test_reshaped_tiled_cell_reads_back_with_its_new_shape(tmp_path, dtype, road):
    # The same elements put again in another shape: the cell is not patched into the old
    # one in place, which would keep the old shape. A block of such cells lying back to
    # back in one tile is not written there as one run either, and a slice put into the
    # reshaped cell takes its new shape.
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("V", dtype(0).item(), ndim=2, datamanagertype="TiledShapeStMan",
                                                     datamanagergroup="G")])
    t = tables.table(path, desc, nrow=2, ack=False)
    first = np.array([[4], [5], [6]]).astype(dtype)
    cells = [first, first[::-1].copy() if road == "putcol" else np.ones((2, 2), dtype)]
    t.putcell("V", 0, cells[0])
    t.putcell("V", 1, cells[1])
    t.flush()
    if road == "putcell":
        cells[0] = first.reshape(1, 3)
        t.putcell("V", 0, cells[0])
    elif road == "putvarcol":
        cells[0] = first.reshape(1, 3)
        t.putvarcol("V", {"r1": cells[0]}, 0, 1)
    elif road == "putcolslice":
        cells[0] = first.reshape(1, 3).copy()
        t.putcell("V", 0, cells[0])
        cells[0][0, 1:] = cells[1][0, 0]
        t.putcolslice("V", cells[0][np.newaxis, :, 1:], [0, 1], [0, 2], startrow=0, nrow=1)
    else:
        cells = list(np.stack(cells).reshape(2, 1, 3))
        t.putcol("V", np.stack(cells))
    for flushed in (False, True):
        if flushed:
            t.flush()
        for row, cell in enumerate(cells):
            np.testing.assert_array_equal(t.getcell("V", row), cell, strict=True)
    t.close()
    assert read_elsewhere(path)["V"] == [as_read(c) for c in cells]


def test_table_keeps_its_rows_when_its_last_column_goes(tmp_path):
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=3, ack=False)
    t.removecols(["A"])
    assert t.nrows() == len(t) == 3
    t.close()
    assert read_elsewhere(path) == {"nrow": 3}
    with tables.table(path, readonly=False, ack=False) as t:
        assert t.nrows() == 3
        t.addcols(tables.makescacoldesc("B", 7))
        assert t.nrows() == 3 and list(t.getcol("B")) == [0, 0, 0]


def test_cells_with_a_zero_length_axis(tmp_path):
    # A block of such cells keeps their shape as putcell does; a tiled column, whose
    # tiles have no room for them, refuses them at the call, and the other edits reach
    # the disk.
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=3),
                               tables.makearrcoldesc("S", 0.0, ndim=2, datamanagertype="TiledShapeStMan",
                                                     datamanagergroup="G"),
                               tables.makescacoldesc("X", 0)])
    t = tables.table(path, desc, nrow=2, ack=False)
    t.putcol("A", np.zeros((2, 0, 1, 1)))
    assert [t.getcell("A", r).shape for r in range(2)] == [(0, 1, 1)] * 2
    t.putcell("X", 1, 5)
    t.putcell("S", 1, np.ones((2, 2)))
    refusal = "column S: a tiled column holds no cell with an axis of length 0 (shape [0, 2])"
    for put in (lambda: t.putcell("S", 0, np.zeros((0, 2))), lambda: t.putvarcol("S", {"r1": np.zeros((0, 2))}, 0, 1),
                lambda: t.putcol("S", np.zeros((1, 0, 2)), 0, 1)):
        with pytest.raises(RuntimeError) as e:
            put()
        assert str(e.value) == refusal
    t.close()
    back = read_elsewhere(path)
    assert back["A"] == [[]] * 2 and back["X"] == [0, 5] and back["S"][1] == [[1.0, 1.0], [1.0, 1.0]]
    with tables.table(path, readonly=True, ack=False) as r:
        assert [r.getcell("A", i).shape for i in range(2)] == [(0, 1, 1)] * 2


def test_shapeless_tiled_column_made_empty_gets_tiles_of_its_cells(tmp_path):
    # An empty column without a fixed shape holds a stand-in cube: reopened, rows added
    # and flushed, its row extent must not become a cell extent of the tiles.
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("C", 0.0, ndim=2, datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="G")])
    tables.table(path, desc, nrow=0, ack=False).close()
    with tables.table(path, readonly=False, ack=False) as t:
        t.addrows(1000)
        t.flush()
        for r in range(1000):
            t.putcell("C", r, np.full((1, 1), r, np.float64))
    # 1000 cells of 8 bytes: one default tile of 65536 of them.
    assert os.path.getsize(os.path.join(path, "table.f0_TSM0")) == 65536 * 8
    assert read_elsewhere(path)["C"] == [[[float(r)]] for r in range(1000)]


def shapeless_tiled(path, value=0.0, spec=None):
    """An empty table: C a TiledColumnStMan column of two axes and no fixed shape, S an int."""
    desc = tables.maketabdesc([tables.makearrcoldesc("C", value, ndim=2, datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="G"), tables.makescacoldesc("S", 0)])
    extra = {"dminfo": {"*1": {"TYPE": "TiledColumnStMan", "NAME": "G", "SPEC": spec, "COLUMNS": ["C"]}}} if spec else {}
    tables.table(path, desc, nrow=0, ack=False, **extra).close()


def assert_tiles_sized(path, nrow, cell_elements, flags=False):
    """The tile file holds the cells and at most one tile (512 KiB) of room beside them."""
    (tiles,) = [f for f in os.listdir(path) if "_TSM" in f]
    data = (nrow * cell_elements + 7) // 8 if flags else nrow * cell_elements * 8
    assert data <= os.path.getsize(os.path.join(path, tiles)) <= data + 512 * 1024


IMPLICIT_FLUSHES = {
    "none": lambda t, path: None,
    "flush": lambda t, path: t.flush(),
    "query": lambda t, path: t.query("S>=0").nrows(),
    "taql": lambda t, path: tables.taql(f"SELECT * FROM {path}").nrows(),
    "getdminfo": lambda t, path: t.getdminfo(),
    "read-only open": lambda t, path: tables.table(path, readonly=True, ack=False).close(),
}


@pytest.mark.parametrize("trigger", list(IMPLICIT_FLUSHES))
def test_rows_without_cells_stay_unwritten_whatever_flushes_them(tmp_path, trigger):
    # Rows added to an empty shapeless column hold stand-ins once flushed; the first real
    # cell still gives the column its shape, whether or not something flushed between.
    path = str(tmp_path / "t")
    shapeless_tiled(path)
    with tables.table(path, readonly=False, ack=False) as t:
        t.addrows(8)
        IMPLICIT_FLUSHES[trigger](t, path)
        for r in (2, 5):
            t.putcell("C", r, np.full((2, 3), r, np.float64))
        t.flush()
        mine = [t.getcell("C", r).tolist() for r in range(8)]
    want = [np.full((2, 3), r if r in (2, 5) else 0, np.float64).tolist() for r in range(8)]
    assert mine == want
    assert read_elsewhere(path)["C"] == want
    assert_tiles_sized(path, 8, 6)


@pytest.mark.parametrize("value, flags", [(True, True), (0.0, False)])
def test_never_written_cells_give_no_cell_shape(tmp_path, value, flags):
    # Rows added, all removed, added again, the table closed and reopened between steps:
    # no cell was ever written, and no extent of a tile becomes a cell's.
    path = str(tmp_path / "t")
    shapeless_tiled(path, value)
    for step in (lambda t: t.addrows(5), lambda t: t.removerows(list(range(5))), lambda t: t.addrows(15)):
        with tables.table(path, readonly=False, ack=False) as t:
            step(t)
    back = read_elsewhere(path)
    assert back["nrow"] == 15 and all(np.shape(c) == (1, 1) for c in back["C"])
    assert_tiles_sized(path, 15, 1, flags)
    # Another process finds a cube of one-element cells: that is their shape for it.
    done = run_python(
        "import sys, numpy as np\nfrom tavorine import tables\n"
        "t = tables.table(sys.argv[1], readonly=False, ack=False)\n"
        "try:\n    t.putcell('C', 3, np.ones((2, 3)))\nexcept Exception as e:\n    print(e)\n", path)
    assert "a cell of shape [2, 3] in a hypercube of cells of shape [1, 1]" in done.stdout, done.stdout + done.stderr
    # This process wrote the stand-ins and knows them: the first cell lays the cube out anew.
    cell = np.arange(6).reshape(2, 3) % 2 == 1 if flags else np.arange(6.0).reshape(2, 3)
    with tables.table(path, readonly=False, ack=False) as t:
        t.putcell("C", 3, cell)
    back = read_elsewhere(path)
    assert back["C"][3] == cell.tolist()
    assert all(np.shape(c) == (2, 3) for c in back["C"])
    assert_tiles_sized(path, 15, 6, flags)


@pytest.mark.parametrize("spec", [None, {"DEFAULTTILESHAPE": [4, 4, 8]}])
@pytest.mark.parametrize("flush_between", [True, False])
def test_rows_added_after_every_row_removed_read_alike_everywhere(tmp_path, spec, flush_between):
    path = str(tmp_path / "t")
    shapeless_tiled(path, spec=spec)
    with tables.table(path, readonly=False, ack=False) as t:
        t.addrows(10)
        for r in range(10):
            t.putcell("C", r, np.full((2, 3), r, np.float64))
        t.flush()
        t.removerows(list(range(10)))
        if flush_between:
            t.flush()
        t.addrows(3)
        before = [t.getcell("C", r).tolist() for r in range(3)]
        t.flush()
        mine = [t.getcell("C", r).tolist() for r in range(3)]
        # The writer reads what the flush writes, before it and after.
        assert before == mine == read_elsewhere(path)["C"]
        # No cell was given to these rows: a cell of any shape may come.
        t.putcell("C", 1, np.full((4, 5), 7.0))
    back = read_elsewhere(path)
    assert back["C"] == [np.full((4, 5), 7.0 if r == 1 else 0.0).tolist() for r in range(3)]
    # The tile stored for the earlier (2, 3) cells stays the column's, as for a writer that
    # opened the table afresh: it covers a (4, 5) cell in four, each with room of its own.
    (tiles,) = [f for f in os.listdir(path) if "_TSM" in f]
    assert os.path.getsize(os.path.join(path, tiles)) <= 4 * 512 * 1024


@pytest.mark.parametrize("spec", [None, {"DEFAULTTILESHAPE": [4, 4, 8]}])
@pytest.mark.parametrize("added", [0, 3])
def test_removing_every_row_keeps_the_stored_cell_shape_for_any_writer(tmp_path, spec, added):
    # Cells flushed, then every row removed: the writer that put them and a writer that
    # opened the table afterwards store the same cube, and rows added later read alike.
    outcomes = []
    for reopen in (False, True):
        path = str(tmp_path / f"t{reopen}")
        shapeless_tiled(path, spec=spec)
        t = tables.table(path, readonly=False, ack=False)
        t.addrows(4)
        t.putcol("C", np.ones((4, 2, 3)))
        t.flush()
        if reopen:
            t.close()
            t = tables.table(path, readonly=False, ack=False)
        t.removerows(list(range(4)))
        t.addrows(added)
        mine = [t.getcell("C", r).tolist() for r in range(added)]
        t.close()
        with tables.table(path, readonly=True, ack=False) as r:
            (cube,) = [dm["SPEC"]["DEFAULTCUBESHAPE"] for dm in r.getdminfo().values() if dm["COLUMNS"] == ["C"]]
        outcomes.append((cube, mine, read_elsewhere(path)["C"]))
    assert outcomes[0] == outcomes[1]
    cube, mine, elsewhere = outcomes[0]
    assert cube[-1] == added and mine == elsewhere
    if spec is None:  # no tile asked: the cells' own shape (the cube's axes run the other way)
        assert cube == [3, 2, added] and mine == [np.zeros((2, 3)).tolist()] * added


# ---- the stored forms crossed with the roads that write them ---------------------------

def direct_pairs_beside_cells(path, first):
    # Int [2] cells of 8 bytes, 32 rows to a 256-byte slot: each cell is one offset into
    # the array file of A, in either half.
    nrow = 40
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0, shape=[2], options=5),
                               tables.makearrcoldesc("A", 0, valuetype="int64"), tables.makescacoldesc("S", 0)])
    cells = [[16 * (r + 1), 0][::1 if first else -1] for r in range(nrow)]
    with tables.table(path, desc, nrow=nrow, ack=False) as t:
        t.putcol("A", np.arange(nrow, dtype=np.int64).reshape(nrow, 1) + 1000)
        t.putcol("D", np.array(cells, np.int32))
        t.flush()
        t.putcell("S", 3, 9)  # patched in place beside them
        t.addrows(1)
    return {"nrow": nrow + 1, "D": cells + [[0, 0]], "A": [[1000 + r] for r in range(nrow)] + [[]],
            "S": [0, 0, 0, 9] + [0] * (nrow - 3)}, None


def direct_doubles_beside_cells(path, _):
    nrow = 33
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0.0, shape=[1], options=5),
                               tables.makearrcoldesc("A", 0.0, ndim=2)])
    with tables.table(path, desc, nrow=nrow, ack=False) as t:
        t.putcell("A", 0, np.ones((2, 1)))
        t.putcol("D", np.arange(1, nrow + 1, dtype=np.float64).reshape(nrow, 1) * 16)
        t.removerows([nrow - 1])  # the whole table written anew
    return {"nrow": nrow - 1, "D": [[16.0 * (r + 1)] for r in range(nrow - 1)],
            "A": [[[1.0], [1.0]]] + [[]] * (nrow - 2)}, None


def open_shapeless_tiled(path, dtype=np.float64):
    """A new table whose one column is like shapeless_tiled's C, left open."""
    desc = tables.maketabdesc([tables.makearrcoldesc("C", dtype(0).item(), ndim=2, datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="G")])
    return tables.table(path, desc, nrow=0, ack=False)


def reopened(t, path, reopen):
    if not reopen:
        return t
    t.close()
    return tables.table(path, readonly=False, ack=False)


def tiled_refilled(path, reopen):
    # Cells of (2, 3) fix the hypercube's shape; with every row gone, new rows take
    # cells of that shape again, put before anything reads them.
    t = open_shapeless_tiled(path, np.complex128)
    t.addrows(3)
    t.putcol("C", np.ones((3, 2, 3), np.complex128))
    t.flush()
    t.removerows([0, 1, 2])
    t = reopened(t, path, reopen)
    cells = np.arange(12).reshape(2, 2, 3) * (1 + 1j)
    t.addrows(2)
    t.putcol("C", cells)
    t.close()
    return {"nrow": 2, "C": as_read(cells)}, None


def tiled_cells_without_a_flush_between(path, reopen):
    # 1000 one-element cells put into rows added just before (or before a reopening):
    # one default tile of 65536 of them.
    t = open_shapeless_tiled(path)
    t.addrows(1000)
    t = reopened(t, path, reopen)
    for r in range(1000):
        t.putcell("C", r, np.full((1, 1), r, np.float64))
    t.close()
    return {"nrow": 1000, "C": [[[float(r)]] for r in range(1000)]}, {"table.f0_TSM0": 65536 * 8}


@pytest.mark.parametrize("make, variant", [
    (direct_pairs_beside_cells, True), (direct_pairs_beside_cells, False), (direct_doubles_beside_cells, None),
    (tiled_refilled, False), (tiled_refilled, True),
    (tiled_cells_without_a_flush_between, False), (tiled_cells_without_a_flush_between, True),
], ids=["direct-int2-offset-first", "direct-int2-offset-last", "direct-double-rewritten", "tiled-refilled",
        "tiled-refilled-reopened", "tiled-one-element-cells", "tiled-one-element-cells-reopened"])
def test_stored_forms_read_back_elsewhere(tmp_path, make, variant):
    path = str(tmp_path / "t")
    want, sizes = make(path, variant)
    assert read_elsewhere(path) == want
    for name, size in (sizes or {}).items():
        assert os.path.getsize(os.path.join(path, name)) == size, name


@pytest.mark.parametrize("big_endian", [False, True])
def test_tiled_rows_outside_every_cube_keep_their_values_as_rows_come(tmp_path, big_endian):
    # As other software lays a TiledShapeStMan out: its cube holds the first 61 of 70 rows
    # and the rows after them lie in no cube. Its row extent is not the row count, so
    # rows added are not grown into the cube: every row reads as before, the new ones as
    # they are put.
    path = str(tmp_path / "t")
    buildtree.hooks("_tavorine_raw_hooks").make_table(path, big_endian)
    before = read_elsewhere(path)
    assert before["nrow"] == 70
    with tables.table(path, readonly=False, ack=False) as t:
        t.addrows(2)
        t.putcell("MASK", 70, np.array([True, False, True, True, False]))
        t.putcell("MODEL", 71, np.array([1.5, -2.0, 3.25]))
    after = read_elsewhere(path)
    assert after["nrow"] == 72
    for name in before:
        if name != "nrow":
            # The table is written anew: WAVE's never-written cells of its fixed shape
            # become its default, as any full rewrite makes them.
            assert [a for a, b in zip(after[name], before[name]) if b != []] == [b for b in before[name] if b != []]
            assert name == "WAVE" or after[name][:70] == before[name], name
    assert after["MASK"][70] == [True, False, True, True, False]
    assert after["MODEL"][71] == [1.5, -2.0, 3.25]
