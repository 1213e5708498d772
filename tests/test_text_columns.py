"""String columns read whole: the list getcol gives equals the texts written and the
cells read one by one, for texts held in the cells, in the string buckets and in
fixed-length cells."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

from tavorine import tables


def texts(n):
    kinds = ["", "a", "12345678", "123456789", "héllo wörld", "x" * 300, "日本語のテキスト", "tail "]
    return [f"{kinds[i % len(kinds)]}{i}" if i % 3 else kinds[i % len(kinds)] for i in range(n)]


@pytest.mark.parametrize("maxlen", [0, 12])
def test_text_column_equals_its_cells(tmp_path, maxlen):
    n = 3000
    written = texts(n)
    desc = tables.maketabdesc([tables.makescacoldesc("S", "", maxlen=maxlen)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=n)
    t.putcol("S", written)
    t.close()
    r = tables.table(str(tmp_path / "t"), readonly=True, lockoptions="nolock")
    whole = r.getcol("S")
    cells = [r.getcell("S", i) for i in range(n)]
    assert whole == cells
    if maxlen == 0:
        assert whole == written
    else:
        # A fixed-length cell keeps the longest whole-character prefix that fits.
        assert all(w.encode()[:maxlen].decode("utf-8", "ignore") == c for w, c in zip(written, whole))
    for start, count in [(0, 0), (5, 1), (997, 1500), (n - 3, 3)]:
        assert r.getcol("S", start, count) == cells[start:start + count]
    r.close()


def test_writable_table_reads_stored_texts_and_its_pending_edits(tmp_path):
    # A writable table reads the stored texts straight from the files while none of the
    # rows asked for has a pending edit, and through its edits otherwise.
    n = 2000
    written = texts(n)
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=n)
    t.putcol("S", written)
    t.flush()
    assert t.getcol("S") == written
    t.putcell("S", 1500, "edited")
    t.addrows(2)
    expect = written[:1500] + ["edited"] + written[1501:] + ["", ""]
    for start, count in [(0, 1500), (0, -1), (1400, 200), (n, 2)]:
        stop = len(expect) if count < 0 else start + count
        assert t.getcol("S", start, count) == expect[start:stop]
    t.flush()
    assert t.getcol("S") == expect
    t.close()


def test_texts_written_over_in_place_keep_their_neighbours(tmp_path):
    # Short texts over short texts are written into their cells; a long text, or a short
    # one over a stored long one, makes the flush lay the string buckets out again. Each
    # way every row reads back as written, in this process and in a fresh one.
    n = 300
    written = texts(n)
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makescacoldesc("X", 0.0)]),
                     nrow=n)
    t.putcol("S", written)
    t.putcol("X", np.arange(n, dtype=float))
    t.flush()
    expect = list(written)
    short = [i for i in range(n) if len(written[i].encode()) <= 8]
    long_ = [i for i in range(n) if len(written[i].encode()) > 8]
    data = os.path.join(path, "table.f0")
    for rows, text, in_place in [(short[:40], "ok", True), (short[40:41], "x" * 30, False), (long_[:3], "s", False)]:
        inode = os.stat(data).st_ino
        for i in rows:
            t.putcell("S", i, text)
            expect[i] = text
        t.flush()
        assert t.getcol("S") == expect
        if in_place:  # a rewrite replaces the file
            assert os.stat(data).st_ino == inode
    t.close()
    r = tables.table(path, readonly=True)
    assert r.getcol("S") == expect and np.array_equal(r.getcol("X"), np.arange(n, dtype=float))
    r.close()


@pytest.mark.parametrize("kind", ["String", "Double"])
def test_column_put_whole_and_in_runs_reads_back_through_edits(tmp_path, kind):
    # A column put whole, then in runs of rows, written over in part and cell by cell,
    # with rows removed before the flush, reads back as the same edits made on a Python
    # list give: before and after the flush, and after reopening. Texts are empty,
    # non-ASCII, and longer than a bucket among short ones.
    n = 3000
    if kind == "String":
        def make(tag, count):
            out = texts(count)
            return [f"{tag}{s}" if i % 4 else s for i, s in enumerate(out)]
        whole = make("", n)
        whole[7] = "ü" * 6000
        column = tables.makescacoldesc("C", "")
    else:
        def make(tag, count):
            return list(np.arange(count, dtype=float) + hash(tag) % 1000)
        whole = make("", n)
        column = tables.makescacoldesc("C", 0.0)
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([column, tables.makescacoldesc("K", 0)]), nrow=n)
    t.putcol("K", np.arange(n, dtype=np.int32))

    def put(value, start=0):
        t.putcol("C", value if kind == "String" else np.array(value), start, len(value))
        expect[start:start + len(value)] = value

    def check(table):
        got = table.getcol("C")
        assert (got if kind == "String" else list(got)) == expect
        assert list(table.getcol("K")) == keys

    expect, keys = list(whole), list(range(n))
    put(whole)
    t.flush()
    check(t)
    for start in range(500, 2500, 250):
        put(make(f"r{start}", 250), start)
    put(make("over", 100), 1000)
    for row, value in [(0, whole[5]), (1100, whole[7]), (2999, whole[9])]:
        t.putcell("C", row, value)
        expect[row] = value
    gone = [0, 1, 499, 500, 1099, 1100, 1101, 2998]
    t.removerows(gone)
    expect = [v for i, v in enumerate(expect) if i not in gone]
    keys = [k for k in keys if k not in gone]
    check(t)
    t.flush()
    check(t)
    t.close()
    reopened = tables.table(path, ack=False)
    check(reopened)
    reopened.close()


def data_file(path):
    with open(os.path.join(path, "table.f0"), "rb") as f:
        return f.read()


@pytest.mark.parametrize("maxlen", [0, 12])
def test_texts_are_stored_alike_by_every_road(tmp_path, maxlen):
    # A column put whole, the same texts put cell by cell, and a rewrite that drops rows
    # of a stored column lay out the same bytes, which read back as the texts.
    n = 1500
    written = texts(n)
    desc = tables.maketabdesc([tables.makescacoldesc("S", "", maxlen=maxlen)])
    paths = {road: str(tmp_path / road) for road in ("whole", "cells", "dropped", "kept")}
    whole = tables.table(paths["whole"], desc, nrow=n)
    whole.putcol("S", written)
    whole.close()
    cells = tables.table(paths["cells"], desc, nrow=n)
    for i, text in enumerate(written):
        cells.putcell("S", i, text)
    cells.close()
    assert data_file(paths["whole"]) == data_file(paths["cells"])

    gone = [0, 1, 2, 700, 701, n - 1]
    kept = [text for i, text in enumerate(written) if i not in gone]
    dropped = tables.table(paths["dropped"], desc, nrow=n)
    dropped.putcol("S", written)
    dropped.flush()
    dropped.removerows(gone)
    dropped.close()
    fresh = tables.table(paths["kept"], desc, nrow=len(kept))
    fresh.putcol("S", kept)
    fresh.close()
    assert data_file(paths["dropped"]) == data_file(paths["kept"])
    r = tables.table(paths["dropped"], readonly=True, lockoptions="nolock")
    assert [r.getcell("S", i) for i in range(len(kept))] == tables.table(paths["kept"], readonly=True).getcol("S")
    if maxlen == 0:
        assert r.getcol("S") == kept
    r.close()


def test_stored_bytes_that_are_not_utf8_read_and_rewrite_replaced(tmp_path):
    # Stored texts that are not UTF-8, as other software may leave them: held in the
    # cell, long in one string bucket, and long over a chain of buckets. getcol, getcell
    # and a rewrite that drops rows give each as Python's replacing decode of its bytes,
    # and the rewritten file is that of a table given those texts afresh.
    n = 700
    written = [f"row {i:05d} text" for i in range(n)]
    bad = {3: b"a\xffbcd", 40: b"\xc3(ok", 300: b"mid \xe6\x97 cut", 650: b"\xf0\x9f\x98 at the end"}
    chained = 500  # longer than a bucket: its first bytes are made invalid
    for row, raw in bad.items():
        written[row] = f"~{row:0{len(raw) - 1}d}"  # a placeholder found once in the file
    written[chained] = "Q" * 12 + "y" * 5000
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("S", "")])
    t = tables.table(path, desc, nrow=n)
    t.putcol("S", written)
    t.close()

    stored = [w.encode() for w in written]
    data = bytearray(open(os.path.join(path, "table.f0"), "rb").read())
    patches = [(written[row].encode(), raw) for row, raw in bad.items()]
    patches.append((b"Q" * 12, b"\xff\xfe" + b"Q" * 10))
    for old, new in patches:
        assert data.count(old) == 1 and len(old) == len(new)
        at = data.index(old)
        data[at:at + len(old)] = new
    for row, raw in bad.items():
        stored[row] = raw
    stored[chained] = b"\xff\xfe" + stored[chained][2:]
    with open(os.path.join(path, "table.f0"), "wb") as f:
        f.write(data)
    expect = [s.decode("utf-8", "replace") for s in stored]

    r = tables.table(path, readonly=True, lockoptions="nolock")
    assert r.getcol("S") == expect
    assert [r.getcell("S", i) for i in range(n)] == expect
    # A match of the texts sees them so too, replacement characters and all.
    for where, has in (("S LIKE '%\ufffd%'", lambda e: "\ufffd" in e), ("S ~ '\ufffd.*ok'", lambda e: "\ufffd(ok" in e)):
        assert r.query(where).rownumbers().tolist() == [i for i, e in enumerate(expect) if has(e)], where
    r.close()
    gone = [0, 41, 299, n - 1]
    kept = [e for i, e in enumerate(expect) if i not in gone]
    t = tables.table(path, readonly=False)
    t.removerows(gone)
    t.close()
    fresh = tables.table(str(tmp_path / "fresh"), desc, nrow=len(kept))
    fresh.putcol("S", kept)
    fresh.close()
    assert data_file(path) == data_file(str(tmp_path / "fresh"))
    r = tables.table(path, readonly=True, lockoptions="nolock")
    assert r.getcol("S") == kept
    r.close()


# NumPy str arrays put whole: texts of one byte a character, other characters at the
# start, in the middle and at the end of the array and of a text, NULs inside a text,
# empty texts, strided views (stepped, reversed, one text broadcast) and the other byte
# order.
STR_ARRAYS = {
    "ascii": np.array(["ab", "", "abcdef", "x"]),
    "other first": np.array(["\u00e9a", "b", "c", "d"]),
    "other inside": np.array(["a", "b\u20acc", "d", "e"]),
    "other last": np.array(["a", "b", "c", "d\U0001F600"]),
    "inner NUL": np.array(["a\x00b", "\x00c", "d", "e"]),
    "all empty": np.array(["", "", "", ""]),
    "strided": np.array(["a", "-", "b\u00e9", "-", "c", "-", "d", "-"])[::2],
    "reversed": np.array(["a", "bc\u00e9", "", "\U0001F600d"])[::-1],
    "one text repeated": np.broadcast_to(np.array(["ab\u20ac"]), (4,)),
    "other byte order": np.array(["a", "b\u00e9", "c", "\U0001F600"], dtype=">U2"),
}

READ_TEXTS = """
import json, sys
from tavorine import tables
print(json.dumps([tables.table(p, readonly=True).getcol("S") for p in sys.argv[1:]]))
"""


def test_str_arrays_put_whole_read_back_in_another_process(tmp_path):
    paths = []
    for i, values in enumerate(STR_ARRAYS.values()):
        paths.append(str(tmp_path / f"t{i}"))
        t = tables.table(paths[-1], tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=len(values))
        t.putcol("S", values)
        t.close()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", READ_TEXTS, *paths], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    for name, values, read in zip(STR_ARRAYS, STR_ARRAYS.values(), json.loads(done.stdout)):
        assert read == values.tolist(), name


def test_str_array_with_a_surrogate_is_refused_as_its_list_is(tmp_path):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=3)
    t.putcol("S", ["x", "y", "z"])
    values = np.array(["a", "b\ud800", "c"])
    errors = []
    for value in (values, values.tolist()):
        with pytest.raises(UnicodeEncodeError) as refused:
            t.putcol("S", value)
        errors.append(str(refused.value))
    assert errors[0] == errors[1]
    assert t.getcol("S") == ["x", "y", "z"]
    t.close()
