"""What a column's cells hold is decided from the table's metadata, never from the values
that happen to be stored, and every shape and tile read from a file is checked against
the other records and the file sizes before anything is allocated or written."""
import json
import os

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
print(json.dumps(out))
"""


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
