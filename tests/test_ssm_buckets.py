"""StandardStMan buckets sized for the table at creation, checked byte by byte against
layouts made here by hand, and Bool columns (flags stored as bits) read and written in
bulk, held against NumPy."""
import os
import struct

import numpy as np
import pytest

from tavorine import tables

HEADER_AREA = 512
# Little-endian header: magic, object length, "StandardStMan" (u32 length + 13 bytes),
# version, byte-order flag, then the u32 fields from bucket_size on.
HEADER_FIELDS = 4 + 4 + 4 + 13 + 4 + 1
FIELDS = ["bucket_size", "nr_buckets", "pers_cache_size", "nr_free_buckets", "first_free_bucket", "nr_idx_buckets",
          "first_idx_bucket", "idx_bucket_offset", "last_string_bucket", "index_length", "nr_indices"]


def ssm_header(path):
    with open(os.path.join(path, "table.f0"), "rb") as f:
        data = f.read()
    assert data[:4] == b"\xbe\xbe\xbe\xbe" and data[12:25] == b"StandardStMan"
    values = struct.unpack_from("<IIIIiIiiiII", data, HEADER_FIELDS)
    return dict(zip(FIELDS, values)), data


def index_rows_per_bucket(header, data):
    # The index stream starts in its first bucket after the 8-byte link; the SSMIndex
    # object (magic, length, "SSMIndex" with its u32 length, version) is followed by the
    # number of entries used and the rows per bucket.
    at = HEADER_AREA + header["first_idx_bucket"] * header["bucket_size"] + 8
    assert data[at:at + 4] == b"\xbe\xbe\xbe\xbe" and data[at + 12:at + 20] == b"SSMIndex"
    return struct.unpack_from("<I", data, at + 28)[0]


@pytest.mark.parametrize("nrow, rows_per_bucket", [
    (100, 32),      # a small table keeps 32-row buckets
    (4095, 32),
    (8192, 128),    # doubled while the table keeps 64 buckets
    (10 ** 5, 1024),
    (300000, 4096),
])
def test_bucket_rows_follow_the_table_size(tmp_path, nrow, rows_per_bucket):
    # X (Double), K (Int) and F (Bool): shares of 64, 32 and 1 bits a row, one after
    # the other in every bucket.
    rng = np.random.default_rng(nrow)
    x = rng.random(nrow)
    k = rng.integers(-1000, 1000, nrow).astype(np.int32)
    f = rng.random(nrow) < 0.5
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0),
                               tables.makescacoldesc("F", False)])
    t = tables.table(path, desc, nrow=nrow, ack=False)
    t.putcol("X", x)
    t.putcol("K", k)
    t.putcol("F", f)
    t.close()

    header, data = ssm_header(path)
    r = rows_per_bucket
    bucket_size = max(64, r * 8 + r * 4 + r // 8)
    buckets = -(-nrow // r)
    assert header["bucket_size"] == bucket_size
    assert header["first_idx_bucket"] == buckets
    assert index_rows_per_bucket(header, data) == r
    for b in range(buckets):
        rows = slice(b * r, min((b + 1) * r, nrow))
        n = rows.stop - rows.start
        at = HEADER_AREA + b * bucket_size
        assert data[at:at + 8 * n] == x[rows].astype("<f8").tobytes()
        at += 8 * r
        assert data[at:at + 4 * n] == k[rows].astype("<i4").tobytes()
        at += 4 * r
        assert data[at:at + (n + 7) // 8] == np.packbits(f[rows], bitorder="little").tobytes()

    t = tables.table(path, ack=False)
    assert np.array_equal(t.getcol("X"), x) and np.array_equal(t.getcol("K"), k)
    assert np.array_equal(t.getcol("F"), f)
    t.close()


FLAG_FORMS = [
    ("StandardStMan", 5, None),  # direct: bits inline in the buckets
    ("StandardStMan", 0, None),  # array-file records of packed bits
    ("TiledColumnStMan", 0, None),
    ("TiledColumnStMan", 0, [3, 37]),  # whole cells, rows over many tiles
    ("TiledShapeStMan", 0, [2, 16]),   # cells split over two tiles each
]


@pytest.mark.parametrize("manager, options, tile", FLAG_FORMS)
def test_flag_columns_read_and_write_in_bulk(tmp_path, manager, options, tile):
    # Cells of 3 flags, so that cells straddle bytes; 1000 rows cross buckets and tiles.
    nrow = 1000
    rng = np.random.default_rng(7)
    flags = rng.random((nrow, 3)) < 0.4
    path = str(tmp_path / "t")
    extra = {} if manager == "StandardStMan" else {"datamanagertype": manager, "datamanagergroup": "G"}
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0),
                               tables.makearrcoldesc("FLAG", False, shape=[3], options=options, **extra),
                               tables.makescacoldesc("FLAG_ROW", False)])
    dminfo = None
    if tile:
        dminfo = {"*1": {"TYPE": manager, "NAME": "G", "SPEC": {"DEFAULTTILESHAPE": tile}, "COLUMNS": ["FLAG"]}}
    t = tables.table(path, desc, nrow=nrow, dminfo=dminfo, ack=False)
    if tile:
        assert list(t.getdminfo()["*2"]["SPEC"]["DEFAULTTILESHAPE"]) == tile
    t.putcol("FLAG", flags)
    t.putcol("FLAG_ROW", flags[:, 0])
    t.close()

    t = tables.table(path, readonly=False, ack=False)
    assert np.array_equal(t.getcol("FLAG"), flags)
    assert np.array_equal(t.getcol("FLAG", 37, 501), flags[37:538])
    assert np.array_equal(t.getcol("FLAG_ROW"), flags[:, 0])
    # Writes that start and end inside a byte of the stored bits leave the bits around
    # them as they were.
    expect = flags.copy()
    expect_row = flags[:, 0].copy()
    for start, count in [(3, 5), (11, 600), (999, 1)]:
        part = rng.random((count, 3)) < 0.5
        t.putcol("FLAG", part, start, count)
        t.putcol("FLAG_ROW", part[:, 1], start, count)
        expect[start:start + count] = part
        expect_row[start:start + count] = part[:, 1]
        t.flush()
    t.close()
    t = tables.table(path, ack=False)
    assert np.array_equal(t.getcol("FLAG"), expect)
    assert np.array_equal(t.getcol("FLAG_ROW"), expect_row)
    assert [bool(v) for v in t.getcell("FLAG", 11)] == list(expect[11])
    sel = t.query("X >= 0")
    assert np.array_equal(sel.getcol("FLAG"), expect)
    t.close()
