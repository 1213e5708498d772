"""What each storage manager keeps through every edit: one table of edits (row and column
edits, cell writes, the statements that write) by every manager kind, with getdminfo
before and after compared field by field.

An edit keeps every manager's name, number, columns, bucket size and tile shapes. What it
may change follows from the rows alone: the row extent of a tiled hypercube (its
CubeShape's and DEFAULTCUBESHAPE's last entry) and a StandardStMan's index length. A column removed leaves its
manager; a column added joins a manager of its own."""
import os
import struct

import numpy as np
import pytest

from tavorine import tables

NROW = 10

# The asked layout of each manager kind: its columns, its dminfo entry and how its cells
# are written before the edit.
DMINFO = {
    "*1": {"TYPE": "StandardStMan", "NAME": "ssm", "SPEC": {"BUCKETSIZE": 8192}, "COLUMNS": ["S"]},
    "*2": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {"BUCKETSIZE": 8192}, "COLUMNS": ["I"]},
    "*3": {"TYPE": "TiledColumnStMan", "NAME": "tcol", "SPEC": {"DEFAULTTILESHAPE": [4, 64]}, "COLUMNS": ["TC"]},
    "*4": {"TYPE": "TiledShapeStMan", "NAME": "tshape", "SPEC": {"DEFAULTTILESHAPE": [2, 2, 32768]},
           "COLUMNS": ["TS"]},
    "*5": {"TYPE": "TiledShapeStMan", "NAME": "tunwritten", "SPEC": {"DEFAULTTILESHAPE": [2, 2, 1, 64]},
           "COLUMNS": ["TU"]},
}


def set_cache_sizes(path, sizes):
    """Sets the persistent cache size in the header of each StandardStMan and
    IncrementalStMan data file of the table, by manager type, as other software stores
    it (1 or 2 in real MeasurementSets; this system writes 0)."""
    for entry in tables.table(str(path), ack=False).getdminfo().values():
        if entry["TYPE"] not in sizes:
            continue
        name = os.path.join(str(path), f"table.f{entry['SEQNR']}")
        with open(name, "r+b") as f:
            head = f.read(64)
            # magic, object length, type name (u32 length and text), version, byte-order
            # flag, bucket size, bucket count, then the cache size (little-endian).
            (n,) = struct.unpack_from("<I", head, 8)
            assert head[:4] == b"\xbe\xbe\xbe\xbe" and head[12:12 + n].decode() == entry["TYPE"]
            f.seek(12 + n + 4 + 1 + 8)
            f.write(struct.pack("<I", sizes[entry["TYPE"]]))


def make(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("S", 0), tables.makescacoldesc("I", 0.0), tables.makescacoldesc("K", 0),
        tables.makearrcoldesc("TC", 0.0, shape=[4], valuetype="float"),
        tables.makearrcoldesc("TS", 0.0, ndim=2), tables.makearrcoldesc("TU", False, ndim=3),
    ])
    t = tables.table(str(path), desc, dminfo=DMINFO, nrow=NROW)
    t.putcol("S", np.arange(NROW))
    t.putcol("I", np.repeat([1.0, 2.0], NROW // 2))
    t.putcol("K", np.arange(NROW))
    t.putcol("TC", np.arange(4.0 * NROW).reshape(NROW, 4))
    t.putcol("TS", np.arange(4.0 * NROW).reshape(NROW, 2, 2))
    t.close()
    set_cache_sizes(path, {"StandardStMan": 1, "IncrementalStMan": 2})
    return tables.table(str(path), readonly=False)


def taql(statement):
    return lambda t: tables.taql(statement, tables=[t])


EDITS = {
    "addrows": lambda t: t.addrows(3),
    "addrows many": lambda t: t.addrows(70000),
    "removerows": lambda t: t.removerows([0, 3]),
    "putcell tiled": lambda t: t.putcell("TS", 1, np.full((2, 2), 7.0)),
    "putcell new shape": lambda t: t.putcell("TS", 2, np.full((3, 2), 7.0)),
    "putcol": lambda t: t.putcol("S", np.arange(NROW)[::-1].copy()),
    "putcolslice": lambda t: t.putcolslice("TC", np.ones((NROW, 2), np.float32), [1], [2]),
    "addcols": lambda t: t.addcols(tables.makescacoldesc("N", 0)),
    "removecols": lambda t: t.removecols(["K"]),
    "UPDATE": taql("UPDATE $1 SET K = K + 1, TC = TC, TS = TS"),
    "DELETE": taql("DELETE FROM $1 WHERE rownumber() < 2"),
    "INSERT": taql("INSERT INTO $1 SELECT * FROM $1"),
}


ASKED = {entry["NAME"] for entry in DMINFO.values()}


def after_columns(info):
    return {c for entry in info.values() for c in entry["COLUMNS"]}


def by_name(info):
    return {entry["NAME"]: entry for entry in info.values()}


def assert_layout_kept(before, after, nrow):
    """Every manager of `before` that still holds columns is in `after` with the same
    fields, apart from what the row count decides (and the bucket size of a StandardStMan
    that nobody asked for, which creation chose for the rows)."""
    for name, was in by_name(before).items():
        now = by_name(after).get(name)
        if now is None:  # its one column was removed
            assert was["COLUMNS"] == ["K"] and "K" not in after_columns(after), name
            continue
        assert (now["TYPE"], now["SEQNR"]) == (was["TYPE"], was["SEQNR"]), name
        assert set(now["COLUMNS"]) <= set(was["COLUMNS"]), name
        spec, spec_was = dict(now["SPEC"]), dict(was["SPEC"])
        if now["TYPE"] == "StandardStMan":
            spec.pop("IndexLength"), spec_was.pop("IndexLength")
            if name not in ASKED:  # creation chose it for the rows: it follows them
                spec.pop("BUCKETSIZE"), spec_was.pop("BUCKETSIZE")
        # One hypercube more for each new cell shape.
        if "IndexSize" in spec:
            assert spec.pop("IndexSize") >= spec_was.pop("IndexSize"), name
        cubes, cubes_was = spec.pop("HYPERCUBES", {}), spec_was.pop("HYPERCUBES", {})
        if "DEFAULTCUBESHAPE" in spec_was:
            assert spec.pop("DEFAULTCUBESHAPE")[:-1] == spec_was.pop("DEFAULTCUBESHAPE")[:-1], name
        assert spec == spec_was, name
        # Cubes of cells of a shape the table still holds keep their tiles.
        tiles_was = {tuple(c["CellShape"]): c for c in cubes_was.values()}
        for cube in cubes.values():
            old = tiles_was.get(tuple(cube["CellShape"]))
            if old is None:
                continue
            assert cube["TileShape"] == old["TileShape"], (name, cube, old)
            assert cube["BucketSize"] == old["BucketSize"], (name, cube, old)
            assert cube["CubeShape"][:-1] == old["CubeShape"][:-1], (name, cube, old)
            if name == "tcol":
                assert cube["CubeShape"][-1] == nrow


@pytest.mark.parametrize("edit", EDITS)
def test_every_edit_keeps_every_managers_layout(tmp_path, edit):
    t = make(tmp_path / "t")
    before = t.getdminfo()
    # What was asked at creation is what was stored.
    assert by_name(before)["ssm"]["SPEC"]["BUCKETSIZE"] == 8192
    assert by_name(before)["ism"]["SPEC"]["BUCKETSIZE"] == 8192
    assert by_name(before)["tshape"]["SPEC"]["DEFAULTTILESHAPE"] == [2, 2, 32768]
    assert by_name(before)["tunwritten"]["SPEC"]["DEFAULTTILESHAPE"] == [2, 2, 1, 64]
    assert by_name(before)["ssm"]["SPEC"]["PERSCACHESIZE"] == 1
    assert by_name(before)["ism"]["SPEC"]["MaxCacheSize"] == 2
    EDITS[edit](t)
    t.close()
    back = tables.table(str(tmp_path / "t"), readonly=True)
    assert_layout_kept(before, back.getdminfo(), back.nrows())


def test_a_tile_shape_other_software_chose_survives_a_rewrite(tmp_path):
    """A stored cube tiled by fewer rows than a new table of this size would take, and a
    default tile shape that differs from it: both as they were after rows are removed."""
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0.0, ndim=2)])
    dm = {"*1": {"TYPE": "TiledShapeStMan", "NAME": "data", "SPEC": {"DEFAULTTILESHAPE": [2, 2, 8]},
                 "COLUMNS": ["D"]}}
    t = tables.table(str(tmp_path / "t"), desc, dminfo=dm, nrow=0)
    t.addrows(20)
    t.putcol("D", np.arange(80.0).reshape(20, 2, 2))
    t.close()
    t = tables.table(str(tmp_path / "t"), readonly=False)
    before = t.getdminfo()["*1"]["SPEC"]
    t.removerows([0])
    t.close()
    after = tables.table(str(tmp_path / "t"), readonly=True)
    spec = after.getdminfo()["*1"]["SPEC"]
    assert spec["DEFAULTTILESHAPE"] == before["DEFAULTTILESHAPE"]
    assert [c["TileShape"] for c in spec["HYPERCUBES"].values()] == \
        [c["TileShape"] for c in before["HYPERCUBES"].values()]
    assert after.getcol("D").tolist() == np.arange(4.0, 80.0).reshape(19, 2, 2).tolist()


def make_ms_main(path, nrow=20):
    """A table bound as the main table of a real MeasurementSet is: an IncrementalStMan
    per slowly varying column (named after it, ARRAY_ID's "Array_ID"), a StandardStMan per
    ANTENNA1 and FLAG_ROW in large buckets, UVW in a TiledColumnStMan and DATA in a
    TiledShapeStMan whose rows hold cells of two shapes; persistent cache sizes 1 and 2
    as other software stores them."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0), tables.makescacoldesc("ARRAY_ID", 0),
        tables.makescacoldesc("ANTENNA1", 0), tables.makescacoldesc("FLAG_ROW", False),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]), tables.makearrcoldesc("DATA", 0j, ndim=2)])
    managers = [("IncrementalStMan", "TIME", ["TIME"], {}), ("IncrementalStMan", "Array_ID", ["ARRAY_ID"], {}),
                ("StandardStMan", "ANTENNA1", ["ANTENNA1"], {"BUCKETSIZE": 32768}),
                ("StandardStMan", "FLAG_ROW", ["FLAG_ROW"], {"BUCKETSIZE": 8192}),
                ("TiledColumnStMan", "TiledColumnStMan", ["UVW"], {"DEFAULTTILESHAPE": [3, 43690]}),
                ("TiledShapeStMan", "TiledShapeStMan", ["DATA"], {"DEFAULTTILESHAPE": [2, 2, 32768]})]
    dminfo = {f"*{i + 1}": {"TYPE": kind, "NAME": name, "SPEC": spec, "COLUMNS": columns}
              for i, (kind, name, columns, spec) in enumerate(managers)}
    t = tables.table(str(path), desc, dminfo=dminfo, nrow=nrow, ack=False)
    t.putcol("TIME", np.repeat([4.5e9, 4.5e9 + 10], nrow // 2))
    t.putcol("ANTENNA1", np.arange(nrow) % 4)
    t.putcol("UVW", np.arange(3.0 * nrow).reshape(nrow, 3))
    for row in range(nrow):
        t.putcell("DATA", row, np.full((2, 2) if row < nrow // 2 else (4, 2), row + 1j))
    t.close()
    set_cache_sizes(path, {"StandardStMan": 1, "IncrementalStMan": 2})


@pytest.mark.parametrize("edit", [lambda t: t.addrows(3), lambda t: t.removerows([0, 5]),
                                  lambda t: t.putcol("ANTENNA1", np.zeros(20, np.int32))],
                         ids=["addrows", "removerows", "putcol"])
def test_edits_of_a_measurement_set_keep_its_cache_sizes(tmp_path, edit):
    make_ms_main(tmp_path / "ms")
    t = tables.table(str(tmp_path / "ms"), readonly=False, ack=False)
    before = t.getdminfo()
    edit(t)
    t.close()
    after = tables.table(str(tmp_path / "ms"), ack=False).getdminfo()
    sizes = {e["NAME"]: (e["SPEC"]["MaxCacheSize"], e["SPEC"]["PERSCACHESIZE"]) for e in after.values()
             if e["TYPE"] in ("StandardStMan", "IncrementalStMan")}
    assert sizes == {e["NAME"]: (1, 1) if e["TYPE"] == "StandardStMan" else (2, 2) for e in before.values()
                     if e["TYPE"] in ("StandardStMan", "IncrementalStMan")}


# Rows and cells added to the empty table, in place or by a rewrite (a column added too).
FIRST_CELLS = {"none": None, "grown": (4, 4), "rewritten": (3, 2)}


@pytest.mark.parametrize("first", FIRST_CELLS)
def test_a_tile_shape_asked_before_any_cell_is_kept(tmp_path, first):
    """A TiledColumnStMan column of two axes without a fixed shape, asked to tile [4, 4,
    16] and made without rows: its hypercube has the column's three axes and that tile
    shape (not one axis, which readers of the format refuse), and keeps it when the first
    cells come."""
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("C", 0.0, ndim=2, valuetype="float")])
    dm = {"*1": {"TYPE": "TiledColumnStMan", "NAME": "g", "SPEC": {"DEFAULTTILESHAPE": [4, 4, 16]}, "COLUMNS": ["C"]}}
    tables.table(path, desc, dminfo=dm, nrow=0).close()
    shape = FIRST_CELLS[first]
    if shape:
        t = tables.table(path, readonly=False)
        t.addrows(3)
        cells = np.arange(3.0 * np.prod(shape), dtype=np.float32).reshape(3, *shape)
        t.putcol("C", cells)
        if first == "rewritten":
            t.addcols(tables.makescacoldesc("N", 0))
        t.close()
    t = tables.table(path)
    spec = by_name(t.getdminfo())["g"]["SPEC"]
    assert spec["DEFAULTTILESHAPE"] == [4, 4, 16]
    assert spec["DEFAULTCUBESHAPE"] == ([4, 4, 0] if shape is None else [shape[1], shape[0], 3])
    if shape:
        assert np.array_equal(t.getcol("C"), cells)


@pytest.mark.parametrize("kind, size, message", [
    ("IncrementalStMan", 16, r"IncrementalStMan of 1 columns: one row needs \d+ bytes, more than a bucket of 16"),
    ("StandardStMan", 64, r"StandardStMan s: a bucket of 64 bytes cannot hold its columns"),
    ("IncrementalStMan", -1, r"bad SPEC.BUCKETSIZE in dminfo: expected a positive integer of at most 32 bits"),
    ("StandardStMan", 2**32, r"bad SPEC.BUCKETSIZE in dminfo: expected a positive integer of at most 32 bits"),
    ("StandardStMan", "8192", r"bad SPEC.BUCKETSIZE in dminfo: expected a positive integer of at most 32 bits"),
])
def test_a_bucket_size_that_cannot_be_honoured_is_refused(tmp_path, kind, size, message):
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0)])
    dm = {"*1": {"TYPE": kind, "NAME": "s", "SPEC": {"BUCKETSIZE": size}, "COLUMNS": ["X"]}}
    with pytest.raises(Exception, match=message):
        tables.table(str(tmp_path / "t"), desc, dminfo=dm, nrow=3)
    assert not (tmp_path / "t" / "table.dat").exists()


@pytest.mark.parametrize("manager", ["TiledColumnStMan", "TiledShapeStMan"])
def test_a_scalar_column_bound_to_a_tiled_manager_is_refused(tmp_path, manager):
    """A tiled manager stores arrays: a scalar bound to one was created, then its puts
    failed at the flush (TiledColumnStMan) or read back as zeros (TiledShapeStMan)."""
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makearrcoldesc("A", 0.0, shape=[2])])
    for columns in (["X"], ["A", "X"]):
        dm = {"*1": {"TYPE": manager, "NAME": "t", "COLUMNS": columns}}
        with pytest.raises(ValueError, match=f'dminfo binds scalar column "X" to "{manager}", which stores array'):
            tables.table(str(tmp_path / "t"), desc, dminfo=dm, nrow=3)
        assert not (tmp_path / "t").exists()
    t = tables.table(str(tmp_path / "t"), desc, dminfo={"*1": {"TYPE": manager, "NAME": "t", "COLUMNS": ["A"]}}, nrow=3)
    t.putcol("X", [1.0, 2.0, 3.0])
    t.putcol("A", np.arange(6.0).reshape(3, 2))
    t.close()
    back = tables.table(str(tmp_path / "t"), readonly=True)
    assert back.getcol("X").tolist() == [1.0, 2.0, 3.0] and back.getcol("A").tolist() == [[0, 1], [2, 3], [4, 5]]


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
def test_insert_copies_never_written_cells_as_never_written(tmp_path, manager):
    """A MeasurementSet's FLAG_CATEGORY is described with three axes and mostly never
    written; INSERT ... SELECT * copies such rows, and their cells stay unwritten."""
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("FLAG_CATEGORY", False, ndim=3)])
    dm = {"*1": {"TYPE": manager, "NAME": "fc", "COLUMNS": ["FLAG_CATEGORY"]}}
    t = tables.table(str(tmp_path / "ms"), desc, dminfo=dm, nrow=3)
    t.putcol("TIME", [1.0, 2.0, 3.0])
    t.putcell("FLAG_CATEGORY", 1, np.ones((1, 2, 2), bool))
    t.flush()
    tables.taql("INSERT INTO $1 SELECT * FROM $1", tables=[t])
    t.close()
    back = tables.table(str(tmp_path / "ms"), readonly=True)
    assert back.getcol("TIME").tolist() == [1.0, 2.0, 3.0] * 2
    for row in range(6):
        cell = back.getcell("FLAG_CATEGORY", row)
        if row % 3 == 1:
            assert cell.tolist() == np.ones((1, 2, 2), bool).tolist()
        else:
            assert np.size(cell) == 0, (row, cell)
