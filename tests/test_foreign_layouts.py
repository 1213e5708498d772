"""Indirect and Direct array columns of every element type in StandardStMan files laid out
as other software lays them out: bucket sizes and rows per bucket of its own, columns
spread over several indexes whose buckets lie between each other's, indexes chained over
several buckets, array files whose records carry a reference count, String arrays in
string buckets, Direct cells inline in the buckets (Bool ones as runs of bits that cross
byte boundaries), cells of changing shapes and cells never written. Every read road is held to the
values the files were built from; edits must keep what other readers rely on."""
import copy
import json
import os
import shutil
import struct

import numpy as np
import pytest

import buildtree
from tavorine import tables
from test_ssm_buckets import (FIELDS, HEADER_AREA, HEADER_FIELDS, SMALLEST_BUCKET, index_as_other_readers_find_it,
                              ssm_header)
from test_table_damage import run_python

hooks = buildtree.hooks("_tavorine_table_hooks")

NROW = 60
# Element types by the hook's type names, with the NumPy type of their values.
TYPES = {"Bool": np.bool_, "UChar": np.uint8, "Short": np.int16, "Int": np.int32, "Int64": np.int64,
         "Float": np.float32, "Double": np.float64, "Complex": np.complex64, "DComplex": np.complex128,
         "String": np.str_}
# The fixed cell shape in NumPy order (stored first axis fastest: [3, 2]).
FIXED = (2, 3)


def values(kind, shape, seed):
    """Distinct values of `shape` for one cell; texts include empty ones and texts longer
    than a string reference holds."""
    n = int(np.prod(shape))
    k = np.arange(n) + 7 * seed
    if kind == "String":
        texts = ["" if (i + seed) % 4 == 0 else f"t{seed}-{i}" + "x" * ((i * 5 + seed) % 23) for i in range(n)]
        return np.array(texts, dtype=str).reshape(shape)
    if kind == "Bool":
        return (((k * 2654435761) >> 3) % 3 == 0).reshape(shape)
    if kind in ("Complex", "DComplex"):
        return (k * 1.5 - 40 + 1j * (k - seed)).astype(TYPES[kind]).reshape(shape)
    if kind in ("Float", "Double"):
        return (k * 0.25 - 30).astype(TYPES[kind]).reshape(shape)
    return (k % 250 if kind == "UChar" else k * (-1) ** seed * 1000).astype(TYPES[kind]).reshape(shape)


def var_shape(row):
    # 2 values in row 0, 4 in row 1, then a 2-D cell, as other software's tables hold them.
    return [(2,), (4,), (2, 3)][row % 3]


# Scalar columns sharing the buckets: a Double, an Int and texts (long ones in string
# buckets).
SCALARS = {"X": "Double", "K": "Int", "T": "String"}
WIDTHS = {"Double": 8, "Int": 4}


# Bytes of one element of a Direct cell (Bool: a bit; String cells are references).
ELEMENT_BYTES = {"UChar": 1, "Short": 2, "Int": 4, "Float": 4, "Int64": 8, "Double": 8, "Complex": 8, "DComplex": 16}


def kind_of(name):
    if name in SCALARS:
        return SCALARS[name]
    return "String" if name == "S_ONE" else name[2:]


def scalars(name, nrow, seed=0):
    if name == "T":
        return ["" if r % 6 == 0 else f"row {r + seed} " + "y" * ((r * 7 + seed) % 19) for r in range(nrow)]
    k = np.arange(nrow) + seed
    return list(k * 1.25 - 7) if name == "X" else list((k * 7919 % 1000 - 500).astype(np.int32))


def fixture_cells(nrow):
    """Per column its cells (None: never written): F_<type> of the fixed shape, D_<type>
    of the fixed shape stored Direct (every cell written, as a Direct cell always is),
    V_<type> of changing shapes, S_ONE, a String array of one empty string a row, and
    scalars."""
    cells = {}
    for kind in TYPES:
        cells[f"F_{kind}"] = [None if r % 5 == 3 else values(kind, FIXED, r).reshape(FIXED) for r in range(nrow)]
        cells[f"D_{kind}"] = [values(kind, FIXED, 200 + r).reshape(FIXED) for r in range(nrow)]
        cells[f"V_{kind}"] = [None if r % 7 == 5 else values(kind, var_shape(r), r) for r in range(nrow)]
    cells["S_ONE"] = [np.array([""]) for _ in range(nrow)]
    for name in SCALARS:
        cells[name] = scalars(name, nrow)
    return cells


def is_fixed(name):
    return name.startswith(("F_", "D_"))


def columns_of(cells):
    out = []
    for name, column in cells.items():
        shape = [FIXED[1], FIXED[0]] if is_fixed(name) else ("var1" if name == "S_ONE" else "var")
        if name.startswith("D_"):
            shape = {"direct": shape}
        out.append((name, kind_of(name), "StandardStMan", None if name in SCALARS else shape, list(column)))
    return out


def layout(cells, bucket_size, nindex=1, cap=None, **extra):
    """A layout of `bucket_size` bytes with the columns dealt over `nindex` indexes, each
    index holding as many rows per bucket as fit (at most `cap`)."""
    index = [i % nindex for i in range(len(cells))]
    row_bits = [[] for _ in range(nindex)]
    for name, g in zip(cells, index):
        kind = kind_of(name)
        if kind == "String":
            bits = 8 * 12
        elif name in SCALARS:
            bits = 8 * WIDTHS[kind]
        elif name.startswith("D_"):
            bits = int(np.prod(FIXED)) * (1 if kind == "Bool" else 8 * ELEMENT_BYTES[kind])
        else:
            bits = 8 * 8
        row_bits[g].append(bits)
    # Each column's share of a bucket is a whole number of bytes.
    rows = []
    for bits in row_bits:
        r = min(cap or bucket_size, 8 * bucket_size // sum(bits))
        while sum(-(-b * r // 8) for b in bits) > bucket_size:
            r -= 1
        rows.append(r)
    return dict(bucket_size=bucket_size, rows_per_bucket=rows, column_index=index, **extra)


# Bucket sizes and index lengths of other software's tables; the 640-byte buckets of one
# row each need an index over several chained buckets. Records and texts written a row at
# a time lie apart from the next row's of the same column; rows removed leave buckets
# partly filled (`fill`: the rows of the buckets in turn).
LAYOUTS = {
    "640, two indexes": dict(bucket_size=640, nindex=2, array_file_version=1, cells_by_row=True),
    "640, a row a bucket, index chained": dict(bucket_size=640, nindex=2, cap=1, array_file_version=1),
    "2052, five indexes": dict(bucket_size=2052, nindex=5, cap=7, array_file_version=1, cells_by_row=True,
                               fill=[7, 2, 5]),
    "3076, version 2 header": dict(bucket_size=3076, header_version=2, array_file_version=1, cells_by_row=True),
    "8192, records without counts": dict(bucket_size=8192, nindex=3, fill=[20, 3, 17]),
    "32768, one bucket": dict(bucket_size=32768, array_file_version=1),
}


def make(path, name, nrow=NROW, big_endian=False, cells=None):
    cells = cells or fixture_cells(nrow)
    spec = dict(LAYOUTS[name])
    hooks.make_table(str(path), nrow, columns_of(cells), big_endian=big_endian,
                     ssm_layout=layout(cells, spec.pop("bucket_size"), **spec))
    return cells


def dense(kind, column):
    """The column as getcol gives it whole: a never-written cell reads as the column's
    default (zeros, false or empty texts)."""
    return np.stack([c if c is not None else np.zeros(FIXED, TYPES[kind]) for c in column])


def assert_cell(got, want, what):
    if isinstance(got, dict):  # a String array
        got = np.array(got["array"], dtype=str).reshape(got["shape"])
    if want is None:
        assert np.size(got) == 0, what
    elif want.dtype.kind == "U":
        assert np.asarray(got).tolist() == want.tolist(), what
    else:
        np.testing.assert_array_equal(np.asarray(got), want, err_msg=what)
        assert np.asarray(got).shape == want.shape, what


def check_scalars(t, name, column):
    want = list(column)
    assert list(t.getcol(name)) == want, name
    assert list(t.getcol(name, 11, 30)) == want[11:41], name
    assert [t.getcell(name, r) for r in range(0, len(want), 7)] == want[::7], name
    assert list(t.sort("ROWID() DESC").getcol(name)) == want[::-1], name
    query, keep = {"X": ("X > 0", lambda v: v > 0), "K": ("K % 3 == 0", lambda v: v % 3 == 0),
                   "T": ("len(T) > 8", lambda v: len(v) > 8)}[name]
    assert list(t.query(query).rownumbers()) == [r for r, v in enumerate(want) if keep(v)], name


def check_reads(t, cells):
    nrow = len(next(iter(cells.values())))
    for name, column in cells.items():
        if name in SCALARS:
            check_scalars(t, name, column)
            continue
        kind = kind_of(name)
        for row in range(nrow):
            assert_cell(t.getcell(name, row), column[row], (name, row))
        var = t.getvarcol(name, 4, 9)
        for k in range(9):
            assert_cell(var[f"r{k + 1}"], column[4 + k], (name, "getvarcol", 4 + k))
        if not is_fixed(name):
            continue
        whole = dense(kind, column)
        if kind == "String":
            assert np.asarray(t.getcol(name)["array"]).reshape(whole.shape).tolist() == whole.tolist(), name
            continue
        np.testing.assert_array_equal(t.getcol(name), whole, err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 11, 30), whole[11:41], err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 2, 9, 4), whole[2::4][:9], err_msg=name)
        np.testing.assert_array_equal(t.getcolslice(name, [1, 0], [1, 1], [], 5, 40), whole[5:45, 1:2, 0:2],
                                      err_msg=name)
        buffer = np.zeros((20,) + FIXED, TYPES[kind])
        t.getcolnp(name, buffer, 7, 20)
        np.testing.assert_array_equal(buffer, whole[7:27], err_msg=name)
        # A sorted reference table reads the source rows in its own order.
        np.testing.assert_array_equal(t.sort("ROWID() DESC").getcol(name), whole[::-1], err_msg=name)
        picked = t.query("ROWID() % 3 == 1")
        np.testing.assert_array_equal(picked.getcol(name), whole[1::3], err_msg=name)
        np.testing.assert_array_equal(tables.taql(f"SELECT {name} FROM $1", tables=[t]).getcol(name), whole,
                                      err_msg=name)


def check_taql(t, cells):
    for name, column in cells.items():
        if name in SCALARS:
            continue
        kind = kind_of(name)
        # TaQL reads columns as getcol does: a never-written cell of a fixed shape as the
        # column's default.
        if is_fixed(name):
            column = list(dense(kind, column))
        sizes = [0 if c is None else c.size for c in column]
        got = tables.taql(f"SELECT nelements({name}) AS N FROM $1", tables=[t]).getcol("N")
        assert list(got) == sizes, name
        if kind == "String":
            rows = [r for r, c in enumerate(column) if c is not None and (c == "").any()]
            query = f"any({name} == '')"
        elif kind == "Bool":
            rows = [r for r, c in enumerate(column) if c is not None and c.sum() > 1]
            query = f"ntrue({name}) > 1"
        else:
            rows = [r for r, c in enumerate(column) if c is not None and (abs(c) > 20).any()]
            query = f"any(abs({name}) > 20)"
        assert list(t.query(query).rownumbers()) == rows, (name, query)
        if kind not in ("String", "Bool", "Complex", "DComplex"):
            sums = tables.taql(f"SELECT sum({name}) AS S FROM $1", tables=[t]).getcol("S")
            want = [0 if c is None else c.sum(dtype=float) for c in column]
            np.testing.assert_allclose(sums, want, rtol=1e-6, err_msg=name)


# Readers take the raw road where it serves the column; writers merge pending cells over
# the stored ones, cell by cell.
@pytest.mark.parametrize("readonly", [True, False], ids=["reader", "writer"])
@pytest.mark.parametrize("name", LAYOUTS)
def test_every_road_reads_other_softwares_layouts(tmp_path, name, readonly):
    cells = make(tmp_path / "t", name)
    t = tables.table(str(tmp_path / "t"), readonly=readonly, ack=False)
    check_reads(t, cells)
    check_taql(t, cells)
    t.close()


@pytest.mark.parametrize("readonly", [True, False], ids=["reader", "writer"])
def test_big_endian_layout_reads_alike(tmp_path, readonly):
    cells = make(tmp_path / "t", "2052, five indexes", big_endian=True)
    t = tables.table(str(tmp_path / "t"), readonly=readonly, ack=False)
    check_reads(t, cells)
    t.close()


def default_of(name):
    if name in SCALARS:
        return np.zeros((), TYPES[SCALARS[name]]).item()
    return np.zeros(FIXED, TYPES[kind_of(name)]) if is_fixed(name) else None


def bucket_sizes(t):
    return [dm["SPEC"]["BUCKETSIZE"] for dm in t.getdminfo().values()]


def edit(t, cells, path):
    """Edits of every kind, each flushed: cells put into written and never-written array
    cells (of new shapes where the column allows), whole columns put, rows added and
    removed. `cells` follows them. Edits of no texts come first: they patch the files in
    place (the buckets keep their size), read back by a fresh open; texts then have the
    table written anew."""
    def put(name, row, value):
        t.putcell(name, row, value)
        cells[name][row] = value

    stored = bucket_sizes(t)
    for name, row, value in [("F_Int", 3, values("Int", FIXED, 99)), ("F_Complex", 10, values("Complex", FIXED, 98)),
                             ("V_Double", 1, values("Double", (5,), 97)), ("V_Bool", 2, values("Bool", (2, 2), 95)),
                             ("D_Int", 3, values("Int", FIXED, 93)), ("D_Bool", 4, values("Bool", FIXED, 92)),
                             ("D_DComplex", 0, values("DComplex", FIXED, 90))]:
        put(name, row, value)
    t.flush()
    for name in ("F_Float", "D_Double", "D_Bool"):
        whole = np.stack([values(kind_of(name), FIXED, 50 + r) for r in range(t.nrows())])
        t.putcol(name, whole)
        cells[name] = list(whole)
    t.flush()
    # Whole scalar columns, which may be staged in a file of their manager's own; the
    # texts with the other texts.
    for name in ("X", "K"):
        cells[name] = scalars(name, t.nrows(), seed=100)
        t.putcol(name, cells[name])
    t.flush()
    assert bucket_sizes(t) == stored
    fresh = tables.table(path, readonly=True, ack=False)
    check_reads(fresh, cells)
    fresh.close()
    cells["T"] = scalars("T", t.nrows(), seed=100)
    t.putcol("T", cells["T"])
    for name, row, value in [("V_String", 5, values("String", (3,), 96)), ("S_ONE", 0, np.array(["", "now two"])),
                             ("D_String", 6, values("String", FIXED, 91))]:
        put(name, row, value)
    t.flush()
    t.addrows(3)
    for name in cells:
        cells[name] += [default_of(name)] * 3
    for name, value in [("V_Int64", values("Int64", (4,), 94)), ("D_Short", values("Short", FIXED, 89)),
                        ("D_String", values("String", FIXED, 88))]:
        put(name, t.nrows() - 1, value)
    t.flush()
    removed = [0, 7, 33]
    t.removerows(removed)
    # Removing rows writes the table anew, the never-written cells of a fixed shape as
    # the column's default.
    for name in cells:
        cells[name] = [default_of(name) if c is None else c for r, c in enumerate(cells[name]) if r not in removed]
    t.flush()


def check_layout_for_other_readers(path, nrow):
    # What other software's readers rely on in the files written here: buckets of at
    # least 640 bytes, and an index where they look for it, covering every row.
    header, data = ssm_header(path)
    size, length = header["bucket_size"], header["index_length"]
    assert size >= SMALLEST_BUCKET
    assert length >= size or length + 8 <= size
    assert index_as_other_readers_find_it(header, data) == nrow


@pytest.mark.parametrize("name, big_endian", [("640, a row a bucket, index chained", False),
                                              ("2052, five indexes", False), ("2052, five indexes", True),
                                              ("32768, one bucket", False)])
def test_edits_keep_other_softwares_files_readable(tmp_path, name, big_endian):
    path = str(tmp_path / "t")
    cells = make(path, name, big_endian=big_endian)
    t = tables.table(path, readonly=False, ack=False)
    edit(t, cells, path)
    check_reads(t, cells)
    t.close()
    t = tables.table(path, readonly=True, ack=False)
    check_reads(t, cells)
    check_taql(t, cells)
    t.close()
    check_layout_for_other_readers(path, NROW)


def patch(path, name, find, replace=None, cut=None):
    """Replaces the bytes `find` (found once) in file `name` by `replace`, or cuts the file
    `cut` bytes after them."""
    full = os.path.join(path, name)
    data = open(full, "rb").read()
    at = data.find(find)
    assert at > 0 and data.find(find, at + 1) < 0, (name, find)
    data = data[:at + cut] if cut is not None else data[:at] + replace + data[at + len(find):]
    open(full, "wb").write(data)


def damage_record(field, value=None, cut=None):
    # F_Int row 9's record: reference count, ndim 2, extents 3 and 2, the elements; its
    # reference in the bucket is the u64 offset of the record.
    def damage(path, cells):
        record = struct.pack("<4I", 1, 2, 3, 2) + cells["F_Int"][9].tobytes()
        at = open(os.path.join(path, "table.f0i"), "rb").read().find(record)
        if field == "reference":
            patch(path, "table.f0", struct.pack("<Q", at), struct.pack("<Q", value))
        elif field == "cut":
            patch(path, "table.f0i", record, cut=cut)
        else:
            patch(path, "table.f0i", record, record[:4] + value + record[4 + len(value):])
        return "F_Int", 9
    return damage


def stored_text(cell):
    """The bytes a text reference names: a text's own, or a String array of one axis
    serialized (u32 ndim, the extent, u32 1, each text as u32 length and bytes; big-endian)."""
    if isinstance(cell, str):
        return cell.encode()
    texts = [s.encode() for s in cell]
    return struct.pack(">3I", 1, len(texts), 1) + b"".join(struct.pack(">I", len(s)) + s for s in texts)


def text_reference(path, cell):
    """A text or String array cell's stored bytes, which lie whole in one string bucket of
    table.f0, and its 12-byte reference (bucket, offset after the bucket's header, length)."""
    header, data = ssm_header(path)
    size = header["bucket_size"]
    stored = stored_text(cell)
    at = data.find(stored) - HEADER_AREA
    bucket, offset = at // size, at % size - 16
    assert at >= 0 and offset >= 0 and offset + len(stored) <= size - 16, cell
    return stored, struct.pack("<3i", bucket, offset, len(stored))


def damage_strings(field, value):
    # V_String row 1's serialized array in its string bucket, and its reference.
    def damage(path, cells):
        stored, reference = text_reference(path, cells["V_String"][1])
        if field == "reference":
            patch(path, "table.f0", reference, struct.pack("<3i", *value))
        else:
            patch(path, "table.f0", stored, stored[:4] + value + stored[8:])
        return "V_String", 1
    return damage


DAMAGE = {
    "reference past the array file": damage_record("reference", 1 << 40),
    "reference into the file header": damage_record("reference", 8),
    "record cut short": damage_record("cut", cut=20),
    "dimensions past the file": damage_record("ndim", struct.pack("<I", 0x7FFFFFFF)),
    "extents whose product overflows": damage_record("ndim", struct.pack("<3I", 2, 0xFFFFFFFF, 0xFFFFFFFF)),
    "string reference past the file": damage_strings("reference", (1 << 20, 0, 64)),
    "string reference longer than its texts": damage_strings("reference", (0, 0, 1 << 30)),
    "string extents beyond the bytes": damage_strings("extents", struct.pack(">I", 0x7FFFFFFF)),
}


@pytest.mark.parametrize("damage", DAMAGE)
def test_damaged_cells_give_clear_errors(tmp_path, damage):
    # One damaged cell fails every road that reads it with an error, never a crash or a
    # huge allocation; the cells of other rows and columns read as they were built.
    path = str(tmp_path / "t")
    cells = make(path, "32768, one bucket")
    name, row = DAMAGE[damage](path, cells)
    t = tables.table(path, readonly=True, ack=False)
    reads = [lambda: t.getcell(name, row), lambda: t.getvarcol(name, row, 1),
             lambda: tables.taql(f"SELECT nelements({name}) AS N FROM $1", tables=[t]).getcol("N")]
    if name.startswith("F_"):
        reads += [lambda: t.getcol(name), lambda: t.getcol(name, row - 2, 4, 2),
                  lambda: t.getcolslice(name, [0, 0], [1, 1]), lambda: t.sort("ROWID() DESC").getcol(name)]
    for read in reads:
        with pytest.raises((RuntimeError, ValueError)):
            read()
    if damage != "record cut short":  # which takes the records after it too
        assert_cell(t.getcell(name, row + 1), cells[name][row + 1], name)
    # A column whose records lie before the damaged one's.
    np.testing.assert_array_equal(t.getcol("F_Short"), dense("Short", cells["F_Short"]))
    if name.startswith("F_"):
        np.testing.assert_array_equal(t.getcol(name, 0, row), dense("Int", cells[name])[:row])
    t.close()


# Every cell of a table as JSON, a cell that cannot be read as {"error": its message}:
# what another process reads.
EVERY_CELL = """
import json, sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True, lockoptions="nolock")
out = {}
for name in t.colnames():
    out[name] = []
    for row in range(t.nrows()):
        try:
            out[name].append(t.getcell(name, row))
        except RuntimeError as e:
            out[name].append({"error": str(e)})
print(json.dumps(out, default=lambda z: z.tolist() if hasattr(z, "tolist") else [z.real, z.imag]))
"""


def read_elsewhere(path):
    done = run_python(EVERY_CELL, path)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def stored_files(path):
    return {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.lock"}


# Opens a table for writing, makes an edit (Python text acting on t) and flushes it, in a
# process of its own, whose address space may be capped; prints what each step gave. A
# writer whose flush failed says so at exit (status 120).
EDIT = """
import sys
from tavorine import tables
t = None
def open_writable():
    global t
    t = tables.table(sys.argv[1], readonly=False)
for step in (open_writable, lambda: exec(sys.argv[2]), lambda: t.flush()):
    try:
        step()
    except RuntimeError as e:
        print("error:", e)
        break
    print("ok")
"""


def edit_elsewhere(path, edit, address_space=None):
    """The steps' outcomes of the edit made in another process; the files are as they
    were when a step failed."""
    before = stored_files(path)
    done = run_python(EDIT, path, edit, address_space=address_space)
    steps = done.stdout.splitlines()
    assert steps and done.returncode == (120 if steps[-1].startswith("error:") and len(steps) == 3 else 0), \
        done.stderr
    if steps[-1].startswith("error:"):
        assert stored_files(path) == before
    return steps


# T's row that holds a text of 625 bytes, more than a 640-byte string bucket holds: it
# runs on in a second one.
LONG_ROW = 5


@pytest.fixture(scope="module")
def texts_table(tmp_path_factory):
    """ "640, two indexes" with K first in bucket 0: its row 1 at bytes 4-7, where a string
    bucket keeps its count of bytes used, reads big-endian as 624, a full bucket. So a
    text that bucket 0 were taken for would read as bytes of rows, not as an error. With
    its cells and every cell as another process reads it."""
    path = str(tmp_path_factory.mktemp("texts") / "t")
    cells = fixture_cells(NROW)
    cells = {"K": cells.pop("K"), **cells}
    cells["K"][1] = struct.unpack("<i", struct.pack(">i", 624))[0]
    cells["T"][LONG_ROW] = "".join(f"<{i:03d}>" for i in range(125))
    make(path, "640, two indexes", cells=cells)
    return path, cells, read_elsewhere(path)


def bucket_of(into, header):
    # Bucket 0 holds rows of the first index; the index lies in buckets after the texts.
    return 0 if into == "rows" else header["first_idx_bucket"]


def misplaced_text(name, row, into):
    # The reference of a text or a String array names a bucket of rows or of the index
    # instead of the string bucket its bytes lie in.
    def damage(path, cells):
        stored, reference = text_reference(path, cells[name][row])
        target = bucket_of(into, ssm_header(path)[0])
        patch(path, "table.f0", reference, struct.pack("<3i", target, 0, len(stored)))
        return name, row, target
    return damage


def misplaced_continuation(into):
    # The string bucket where T's long text starts names a bucket of rows or of the index
    # as the one the text runs on in (a big-endian link at bytes 12-15 of its header).
    def damage(path, cells):
        header, data = ssm_header(path)
        first = (data.find(cells["T"][LONG_ROW].encode()[:16]) - HEADER_AREA) // header["bucket_size"]
        target = bucket_of(into, header)
        with open(os.path.join(path, "table.f0"), "r+b") as f:
            f.seek(HEADER_AREA + first * header["bucket_size"] + 12)
            assert struct.unpack(">i", f.read(4))[0] == first + 1
            f.seek(-4, os.SEEK_CUR)
            f.write(struct.pack(">i", target))
        return "T", LONG_ROW, target
    return damage


MISPLACED = {
    "text in rows": misplaced_text("T", 1, "rows"),
    "text in the index": misplaced_text("T", 1, "index"),
    "String array in rows": misplaced_text("V_String", 1, "rows"),
    "String array in the index": misplaced_text("V_String", 1, "index"),
    "continuation in rows": misplaced_continuation("rows"),
    "continuation in the index": misplaced_continuation("index"),
}

# Edits that write the buckets a misplaced reference names: rows added, a text put (into
# string buckets), a number put (into the rows' buckets); each with the cells it changes.
EDITS = {
    "add rows": ("t.addrows(2)", {}),
    "put a text": ("t.putcell('T', 2, 'a text put in place of another')", {("T", 2): "a text put in place of another"}),
    "put a number": ("t.putcell('K', 0, 4711)", {("K", 0): 4711}),
}


@pytest.mark.parametrize("edit", EDITS)
@pytest.mark.parametrize("damage", MISPLACED)
def test_text_in_rows_or_index_is_refused_and_edits_keep_other_rows(tmp_path, texts_table, damage, edit):
    # Read from a bucket of rows or of the index, the damaged cell would be bytes of other
    # rows, which the next write of those buckets changes: it is refused as a bad
    # reference. An edit then fails leaving the files as they were, or keeps what every
    # other cell reads, in another process too.
    made, cells, clean = texts_table
    path = str(tmp_path / "t")
    shutil.copytree(made, path)
    clean = copy.deepcopy(clean)
    name, row, target = MISPLACED[damage](path, cells)
    damaged = read_elsewhere(path)
    assert f"bad string reference: bucket {target}," in damaged[name][row]["error"]
    damaged[name][row] = clean[name][row]
    assert damaged == clean
    edit, changed = EDITS[edit]
    steps = edit_elsewhere(path, edit)
    if steps[-1].startswith("error:"):
        assert "bad string reference" in steps[-1]
        return
    after = read_elsewhere(path)
    nrow = len(after["T"])
    assert nrow == NROW + (2 if "addrows" in edit else 0)
    for (n, r), value in changed.items():
        clean[n][r] = value
    for n, column in clean.items():
        assert [c for r, c in enumerate(after[n][:NROW]) if (n, r) != (name, row)] == \
            [c for r, c in enumerate(column) if (n, r) != (name, row)], n


# Where a little-endian header keeps its fields: after the object's magic, length, type
# name and version, and the byte-order flag.
HEADER_FIELD_AT = {"StandardStMan": {name: HEADER_FIELDS + 4 * k for k, name in enumerate(FIELDS)},
                   "IncrementalStMan": {"bucket_size": 4 + 4 + 4 + 16 + 4 + 1}}
HUGE = 0x60000000
# Header fields damaged: the bucket size to 1.6 GB or to a little more than the file, with
# the index count of a StandardStMan too ("no index": its rows are then found nowhere);
# with the error that refuses the table or its flush, or None: the rows are added.
BUCKET_SIZE_DAMAGE = {
    "SSM, 1.6 GB": ("StandardStMan", NROW, {"bucket_size": HUGE},
                    "index says bucket 13 but the file has no such bucket"),
    "SSM, past the end": ("StandardStMan", NROW, {"bucket_size": "past the end"},
                          "index says bucket 13 but the file has no such bucket"),
    "SSM without rows, 1.6 GB": ("StandardStMan", 0, {"bucket_size": HUGE},
                                 "index says bucket 0 but the file has no such bucket"),
    "SSM, 1.6 GB, no index": ("StandardStMan", NROW, {"bucket_size": HUGE, "nr_indices": 0},
                              "index 0 not found (file holds 0)"),
    "ISM, 1.6 GB": ("IncrementalStMan", NROW, {"bucket_size": HUGE},
                    "corrupt IncrementalStMan data file: 1 buckets of 1610612736 bytes do not fit in a file of"),
    "ISM, past the end": ("IncrementalStMan", NROW, {"bucket_size": "past the end"},
                          "corrupt IncrementalStMan data file: 1 buckets of"),
    "ISM without rows, 1.6 GB": ("IncrementalStMan", 0, {"bucket_size": HUGE}, None),
    "ISM without rows, past the end": ("IncrementalStMan", 0, {"bucket_size": "past the end"}, None),
}


@pytest.mark.parametrize("damage", BUCKET_SIZE_DAMAGE)
def test_damaged_bucket_size_never_lays_out_the_rows_added(tmp_path, damage):
    # A header whose bucket size the file cannot hold: the table is refused at open, or
    # rows are added (in a process whose address space is capped at 1 GiB) without taking
    # that size for the buckets written (a window of gigabytes, a file of them), or the
    # flush fails leaving the files as they were.
    manager, nrow, fields, refusal = BUCKET_SIZE_DAMAGE[damage]
    path = str(tmp_path / "t")
    # A Bool column, whose bits a rewrite reads from the buckets in runs, beside others.
    columns = [("X", "Double", scalars("X", nrow)), ("K", "Int", scalars("K", nrow)),
               ("B", "Bool", [r % 3 == 0 for r in range(nrow)])]
    hooks.make_table(path, nrow, [(name, kind, manager, None, c) for name, kind, c in columns],
                     ssm_layout=dict(bucket_size=640, rows_per_bucket=[32], fill=[7, 2, 5]))
    clean = read_elsewhere(path)
    data = open(os.path.join(path, "table.f0"), "rb").read()
    assert data[12:12 + len(manager)] == manager.encode()
    at = HEADER_FIELD_AT[manager]
    assert struct.unpack_from("<I", data, at["bucket_size"])[0] == (640 if manager == "StandardStMan" else 32768)
    with open(os.path.join(path, "table.f0"), "r+b") as f:
        for field, value in fields.items():
            f.seek(at[field])
            f.write(struct.pack("<I", len(data) + 1 if value == "past the end" else value))
    steps = edit_elsewhere(path, "t.addrows(2)", address_space=1 << 30)
    if refusal:
        assert steps[-1].startswith("error: storage error: ") and refusal in steps[-1]
        return
    assert os.path.getsize(os.path.join(path, "table.f0")) < len(data) + 100000
    assert read_elsewhere(path) == {name: column + [0, 0] for name, column in clean.items()}


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
def test_bucket_size_asked_of_an_empty_table_stays(tmp_path, manager):
    # The file of an empty table holds no bucket to vouch for its header's bucket size;
    # a size a caller asked for is kept all the same when rows come.
    path = str(tmp_path / "t")
    dminfo = {"*1": {"TYPE": manager, "NAME": "M", "SPEC": {"BUCKETSIZE": 2048}, "COLUMNS": ["X"]}}
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=0, dminfo=dminfo).close()
    with tables.table(path, readonly=False, ack=False) as t:
        t.addrows(5)
    with tables.table(path, ack=False) as t:
        assert [dm["SPEC"]["BUCKETSIZE"] for dm in t.getdminfo().values()] == [2048]
        assert t.nrows() == 5


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
def test_column_shares_of_large_buckets(tmp_path, big_endian):
    # Scalar columns in 32 KiB buckets of two indexes, as other software sizes them for
    # a main table: each column's share of a bucket is several KiB and lies apart from its
    # share in the next bucket, with the other index's buckets in between.
    nrow = 5000
    rng = np.random.default_rng(5)
    kinds = {"X": "Double", "Y": "Double", "Z": "Double", "K": "Int", "F": "Float", "C": "DComplex"}
    want = {"X": rng.random(nrow), "Y": rng.random(nrow) - 0.5, "Z": np.arange(nrow) * 0.5,
            "K": rng.integers(-2 ** 31, 2 ** 31 - 1, nrow).astype(np.int32),
            "F": rng.random(nrow).astype(np.float32), "C": rng.random(nrow) + 1j * rng.random(nrow)}
    index = [0, 0, 1, 0, 1, 1]
    path = str(tmp_path / "t")
    hooks.make_table(path, nrow, [(n, kinds[n], "StandardStMan", None, list(v)) for n, v in want.items()],
                     big_endian=big_endian,
                     ssm_layout=dict(bucket_size=32768, rows_per_bucket=[32768 // 20, 32768 // 28], column_index=index))
    t = tables.table(path, readonly=True, ack=False)
    # Sorted references: every row in a random order, and a third of them.
    order = np.argsort(want["X"], kind="stable")
    some = np.flatnonzero(want["K"] % 3 == 0)
    some = some[np.argsort(want["Y"][some], kind="stable")]
    for name, column in want.items():
        np.testing.assert_array_equal(t.getcol(name), column, err_msg=name)
        np.testing.assert_array_equal(t.getcol(name, 1500, 2100), column[1500:3600], err_msg=name)
        np.testing.assert_array_equal(t.sort("X").getcol(name), column[order], err_msg=name)
        np.testing.assert_array_equal(t.query("K % 3 == 0").sort("Y").getcol(name), column[some], err_msg=name)
    t.close()


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
def test_direct_cells_that_look_like_array_file_offsets(tmp_path, big_endian):
    # Direct columns of 8 bytes a row in buckets of 32 rows fill 256-byte slots, as 32
    # array-file references would; with an array file of records without counts beside
    # them, row 0 of each reads as an offset into that file: 16 is where the first record
    # (of the column's own shape) starts, the others fall inside records. The cells are
    # values all the same, on every read road and through edits.
    nrow = 70
    order = ">" if big_endian else "<"

    def eight_bytes(kind, row0, r):
        # Row 0: the bytes of the offset row0 in the table's order; then other values.
        raw = struct.pack(order + "q", row0) if r == 0 else struct.pack("<q", 1000003 * r + 7)
        return np.frombuffer(raw, dtype=np.dtype(TYPES[kind]).newbyteorder(order)).astype(TYPES[kind])

    cells = {
        "D_Int64": [eight_bytes("Int64", 16, r) for r in range(nrow)],
        "D_Int": [eight_bytes("Int", 40, r).reshape(1, 2) for r in range(nrow)],
        "D_UChar": [eight_bytes("UChar", 100, r).reshape(2, 4) for r in range(nrow)],
        "D_Bool": [np.unpackbits(np.frombuffer(struct.pack(order + "q", 48 if r == 0 else r * 77), np.uint8),
                                 bitorder="little").astype(bool) for r in range(nrow)],
        "A": [np.array([r * 11], np.int64) if r % 4 else np.arange(r % 3 + 1) for r in range(nrow)],
    }
    shapes = {name: {"direct": list(column[0].shape[::-1])} for name, column in cells.items() if name != "A"}
    path = str(tmp_path / "t")
    columns = [(name, kind_of(name) if name != "A" else "Int64", "StandardStMan", shapes.get(name, "var"), column)
               for name, column in cells.items()]
    hooks.make_table(path, nrow, columns, big_endian=big_endian,
                     ssm_layout=dict(bucket_size=5 * 256, rows_per_bucket=[32], array_file_version=0))
    assert os.path.getsize(os.path.join(path, "table.f0i")) > 200

    def check(t, cells):
        for name, column in cells.items():
            if name == "A":
                for r in range(0, len(column), 9):
                    np.testing.assert_array_equal(t.getcell(name, r), column[r], err_msg=name)
                continue
            whole = np.stack(column)
            np.testing.assert_array_equal(t.getcol(name), whole, err_msg=name)
            np.testing.assert_array_equal(t.getcol(name, 0, 3, 2), whole[0:6:2], err_msg=name)
            assert_cell(t.getcell(name, 0), column[0], name)
            assert_cell(t.getvarcol(name, 0, 2)["r1"], column[0], name)
            corner = [0] * (whole.ndim - 1)
            np.testing.assert_array_equal(t.getcolslice(name, corner, corner, [], 0, 4),
                                          whole[(slice(0, 4),) + (slice(0, 1),) * len(corner)], err_msg=name)
            np.testing.assert_array_equal(tables.taql(f"SELECT {name} FROM $1", tables=[t]).getcol(name), whole,
                                          err_msg=name)

    t = tables.table(path, readonly=False, ack=False)
    check(t, cells)
    # Rows added in place in the last bucket and in new ones, and a cell put.
    t.addrows(40)
    for name in cells:
        cells[name] += [np.zeros_like(cells[name][0]) if name != "A" else None] * 40
    cells["A"] = cells["A"][:nrow]
    t.putcell("D_Int64", 1, np.array([5], np.int64))
    cells["D_Int64"][1] = np.array([5], np.int64)
    t.close()
    t = tables.table(path, readonly=True, ack=False)
    check(t, cells)
    t.close()
    if not big_endian:  # these checks read little-endian files
        # Grown in place: the buckets keep their size.
        assert ssm_header(path)[0]["bucket_size"] == 5 * 256
        check_layout_for_other_readers(path, nrow + 40)


@pytest.mark.parametrize("big_endian", [False, True], ids=["little", "big"])
def test_direct_columns_grow_in_place(tmp_path, big_endian):
    # One index of buckets partly filled, the last one too: rows added go first into the
    # room left in the last bucket, then into new buckets, each Direct cell (Bool ones 6
    # bits a row, across byte boundaries) zero until put.
    nrow = 47
    cells = {name: column for name, column in fixture_cells(nrow).items()
             if name.startswith("D_") and name != "D_String" or name in ("X", "K")}
    path = str(tmp_path / "t")
    hooks.make_table(path, nrow, columns_of(cells), big_endian=big_endian,
                     ssm_layout=layout(cells, 2052, fill=[7, 2, 5]))
    size = os.path.getsize(os.path.join(path, "table.f0"))
    t = tables.table(path, readonly=False, ack=False)
    t.addrows(30)
    for name in cells:
        cells[name] += [default_of(name)] * 30
    for name, row in [("D_Bool", nrow), ("D_Bool", nrow + 1), ("D_Short", nrow + 2), ("D_DComplex", nrow + 29)]:
        value = values(kind_of(name), FIXED, 300 + row)
        t.putcell(name, row, value)
        cells[name][row] = value
    t.close()
    # In place: the file grew by buckets, the buckets kept their size.
    grown = os.path.getsize(os.path.join(path, "table.f0"))
    assert grown > size and (grown - size) % 2052 == 0
    t = tables.table(path, readonly=True, ack=False)
    check_reads(t, cells)
    t.close()
