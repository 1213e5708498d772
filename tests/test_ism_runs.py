"""IncrementalStMan columns whose values come in runs: every road of reading gives the
values written, after creation, an update in place, appends and a full rewrite, and the
file keeps one entry per run."""
import os

import numpy as np
import pytest

from tavorine import tables

N = 20000
ISM = "IncrementalStMan"
# Bytes a row of the three columns takes with one entry per row: a u32 row number and a
# u32 offset per column, and the values of 8, 4 and 1 bytes.
ONE_ENTRY_PER_ROW = 3 * 8 + 8 + 4 + 1


def run_values():
    rows = np.arange(N)
    return {
        "D": (rows // 7).astype(np.float64) * 0.5,
        "I": (rows // 3 % 11).astype(np.int32),
        "B": rows // 5 % 2 == 1,
    }


@pytest.fixture
def made(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0, datamanagertype=ISM),
        tables.makescacoldesc("I", 0, datamanagertype=ISM, valuetype="int"),
        tables.makescacoldesc("B", False, datamanagertype=ISM),
    ])
    path = str(tmp_path / "runs")
    t = tables.table(path, desc, nrow=N)
    expected = run_values()
    for name, values in expected.items():
        t.putcol(name, values)
    t.close()
    return path, expected


def ism_bytes(path):
    names = [n for n in os.listdir(path) if n.startswith("table.f")]
    return sum(os.path.getsize(os.path.join(path, n)) for n in names)


def check_roads(path, expected):
    t = tables.table(path, readonly=True, lockoptions="nolock")
    n = t.nrows()
    for name, values in expected.items():
        assert np.array_equal(t.getcol(name), values), name
        for start, count in [(0, 1), (6, 2), (7, 7), (n - 5, 5), (12345, 3000)]:
            assert np.array_equal(t.getcol(name, start, count), values[start:start + count]), (name, start)
        buffer = np.zeros(n, dtype=values.dtype)
        t.getcolnp(name, buffer)
        assert np.array_equal(buffer, values)
        for row in (0, 6, 7, 8, n // 2, n - 1):
            assert t.getcell(name, row) == values[row], (name, row)
    t.close()


def test_runs_read_back_through_every_road(made):
    path, expected = made
    check_roads(path, expected)
    assert ism_bytes(path) < 0.3 * ONE_ENTRY_PER_ROW * N


def test_updates_in_place_appends_and_rewrites_keep_the_runs(made):
    path, expected = made
    t = tables.table(path)
    t.putcell("D", 100, -1.0)
    expected["D"][100] = -1.0
    t.putcol("I", np.full(50, 99, np.int32), startrow=1000)
    expected["I"][1000:1050] = 99
    # Every row of D differs from the next: its buckets overflow and split in place.
    t.putcol("D", np.arange(3000, dtype=np.float64), startrow=5000)
    expected["D"][5000:8000] = np.arange(3000)
    t.flush()
    check_roads(path, expected)

    t.addrows(700)
    t.putcol("I", np.repeat(np.arange(7, dtype=np.int32), 100), startrow=N)
    t.flush()
    expected = {k: np.concatenate([v, np.zeros(700, v.dtype)]) for k, v in expected.items()}
    expected["I"][N:] = np.repeat(np.arange(7), 100)
    check_roads(path, expected)

    # Removing rows rewrites the table.
    t.removerows([3, 4, 5])
    t.close()
    check_roads(path, {k: np.delete(v, [3, 4, 5]) for k, v in expected.items()})
    assert ism_bytes(path) < 0.4 * ONE_ENTRY_PER_ROW * N



# ---- an append's bytes, laid out by hand ----------------------------------------------
# Tables made here are little-endian, as is every number below.


def u32(*values):
    return np.array(values, "<u4").tobytes()


def aipsio_object(type_name, version, contents, top_level=False):
    """An AipsIO object: [magic], a length counting from itself to the object's last
    byte, the type name as a counted string, the version, the contents."""
    name = type_name.encode()
    length = 4 + 4 + len(name) + 4 + len(contents)
    magic = b"\xbe\xbe\xbe\xbe" if top_level else b""
    return magic + u32(length, len(name)) + name + u32(version) + contents


def test_append_adds_an_entry_only_where_the_value_changes(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0, datamanagertype=ISM, valuetype="int")])
    path = str(tmp_path / "appended")
    t = tables.table(path, desc, nrow=4)
    t.putcol("I", np.array([5, 5, 6, 6], np.int32))
    t.close()
    t = tables.table(path)
    t.addrows(3)
    # Row 4 goes on with the run of 6 (no entry of its own); row 5 starts a run of 8.
    t.putcol("I", np.array([6, 8, 8], np.int32), startrow=4)
    t.close()

    # Header: version 5, the byte-order flag 0 (little-endian), the bucket size, one
    # bucket, no cache size, unique number 0, no free buckets, first free bucket -1.
    fields = bytes([0]) + u32(32768, 1, 0, 0, 0) + np.array([-1], "<i4").tobytes()
    header = aipsio_object("IncrementalStMan", 5, fields, top_level=True)
    # The one bucket: the index position (after the word and three values: 16), the
    # values 5, 6 and 8 from byte 4, then the column's entries: n = 3, the rows 0, 2
    # and 5, and their values' offsets from byte 4.
    bucket = u32(16, 5, 6, 8, 3, 0, 2, 5, 0, 4, 8)
    bucket += bytes(32768 - len(bucket))
    # Index: one bucket in use; its start row 0 and the end mark 7 (u32 rows: version 1
    # of the block); it is bucket 0.
    blocks = aipsio_object("Block", 1, u32(2, 0, 7)) + aipsio_object("Block", 1, u32(1, 0))
    index = aipsio_object("ISMIndex", 1, u32(1) + blocks, top_level=True)
    expected = header + bytes(512 - len(header)) + bucket + index
    with open(os.path.join(path, "table.f0"), "rb") as f:
        assert f.read() == expected


@pytest.mark.parametrize("valuetype,dtype", [("short", np.int16), ("uchar", np.uint8), ("float", np.float32),
                                             ("int64", np.int64), ("complex", np.complex64),
                                             ("dcomplex", np.complex128)])
def test_columns_of_every_width_keep_their_runs_beside_a_default_column(tmp_path, valuetype, dtype):
    # The cells go to the file as the array's own bytes; the column never written beside
    # them keeps its default.
    desc = tables.maketabdesc([tables.makescacoldesc("V", dtype(0).item(), datamanagertype=ISM, valuetype=valuetype),
                               tables.makescacoldesc("Z", 0.0, datamanagertype=ISM)])
    rows = np.arange(N)
    values = ((rows // 9 % 13) - 4).astype(dtype)
    if np.iscomplexobj(values):
        values = values + 1j * (rows // 4 % 3).astype(dtype)
    path = str(tmp_path / "widths")
    t = tables.table(path, desc, nrow=N)
    t.putcol("V", values)
    t.close()
    t = tables.table(path, readonly=True, lockoptions="nolock")
    assert t.getcol("V").dtype == values.dtype
    assert np.array_equal(t.getcol("V"), values)
    assert np.array_equal(t.getcol("Z"), np.zeros(N))
    assert np.array_equal(t.getcol("V", N - 7, 7), values[-7:])
