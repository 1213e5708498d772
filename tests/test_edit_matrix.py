"""Every edit a table takes reaches the disk. One table of cases, a column of every value
type and shape kind bound to every storage manager, each run through every call that
changes a table: the call is either taken, and another process reads the table back equal
to the model kept here, or refused before it changes anything, with an error that names
the column. No flush refuses an edit a call took."""
import json
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

from tavorine import tables

NROW = 4
MANAGERS = ["StandardStMan", "IncrementalStMan", "TiledColumnStMan", "TiledShapeStMan"]
TYPES = {"bool": np.bool_, "int": np.int32, "double": np.float64, "dcomplex": np.complex128, "string": np.str_}
KINDS = ["scalar", "fixed", "var"]
SHAPE, OTHER_SHAPE = (2, 3), (1, 4)


def value(vt, kind, seed, shape=SHAPE):
    """A value of the column's type: seed picks it."""
    n = 1 if kind == "scalar" else int(np.prod(shape))
    raw = np.arange(seed * 10, seed * 10 + n)
    if vt == "bool":
        a = raw % 3 == 1
    elif vt == "string":
        a = np.array([f"s{x}" for x in raw])
    else:
        a = (raw * (1.5 if vt in ("double", "dcomplex") else 1)).astype(TYPES[vt])
        if vt == "dcomplex":
            a = a + 1j * a
    return a[0].item() if kind == "scalar" else a.reshape(shape)


def default(vt, kind, manager):
    """What a row that was never written reads as (None: no cell)."""
    if kind == "scalar":
        return {"bool": False, "int": 0, "double": 0.0, "dcomplex": 0j, "string": ""}[vt]
    if kind == "fixed" or manager == "TiledColumnStMan":
        return np.zeros(SHAPE, TYPES[vt]) if vt != "string" else np.full(SHAPE, "")
    return None


def creation_refusal(vt, kind, manager):
    """The reason a column cannot be made at all (checked at creation), or None."""
    if manager == "IncrementalStMan" and (kind != "scalar" or vt == "string"):
        return "IncrementalStMan"
    if manager.startswith("Tiled") and (kind == "scalar" or vt == "string"):
        return manager
    return None


def coldesc(name, vt, kind):
    if kind == "scalar":
        return tables.makescacoldesc(name, value(vt, "scalar", 0), valuetype=vt)
    extra = {"shape": list(SHAPE)} if kind == "fixed" else {"ndim": len(SHAPE)}
    return tables.makearrcoldesc(name, value(vt, "scalar", 0), valuetype=vt, **extra)


def dminfo(manager, column):
    return {"*1": {"TYPE": manager, "NAME": f"dm{column}", "SPEC": {}, "COLUMNS": [column]}}


CASES = [(vt, kind, m) for vt in TYPES for kind in KINDS for m in MANAGERS]


class Model:
    """The table as the calls that were taken should leave it: rows of column values."""

    def __init__(self, t, vt, kind, manager):
        self.t, self.vt, self.kind, self.manager = t, vt, kind, manager
        self.col = "C"
        self.cols = {"C": [default(vt, kind, manager)] * NROW, "H": [0] * NROW}
        self.keywords = {}
        self.refusals = []

    def call(self, name, run, apply, refused_when=False):
        """Runs a call; when it is taken the model follows it, when refused the error must
        name the column and the model stays."""
        try:
            run()
        except Exception as e:  # noqa: BLE001 - every refusal is checked below
            assert refused_when, f"{name}: {e}"
            assert self.col in str(e) or "N" in str(e), f"{name}: {e}"
            self.refusals.append(name)
            return
        assert not refused_when, f"{name} was taken"
        apply()

    def rows(self):
        return len(next(iter(self.cols.values())))


def run_calls(t, path, vt, kind, manager, scratch):
    m = Model(t, vt, kind, manager)

    def taql(statement):
        return lambda: tables.taql(statement, tables=[t])
    tcs_var = manager == "TiledColumnStMan" and kind == "var"
    vals = [value(vt, kind, r + 1) for r in range(NROW)]
    m.call("putcol", lambda: t.putcol("C", np.array(vals) if kind != "scalar" else vals),
           lambda: m.cols.__setitem__("C", list(vals)))
    v = value(vt, kind, 7)
    m.call("putcell", lambda: t.putcell("C", 1, v), lambda: m.cols["C"].__setitem__(1, v))
    if kind == "var":
        w = value(vt, kind, 8, OTHER_SHAPE)
        m.call("putcell other shape", lambda: t.putcell("C", 2, w), lambda: m.cols["C"].__setitem__(2, w),
               refused_when=tcs_var)
    if kind == "fixed":
        one = np.array([value(vt, "scalar", 9)] * NROW, dtype=object if vt == "string" else TYPES[vt]).reshape(NROW, 1, 1)

        def sliced():
            for r in range(NROW):
                cell = np.array(m.cols["C"][r])
                cell[0, 0] = one[r, 0, 0]
                m.cols["C"][r] = cell
        m.call("putcolslice", lambda: t.putcolslice("C", one, [0, 0], [0, 0]), sliced)
    if kind == "var":
        u = value(vt, kind, 5)
        m.call("putvarcol", lambda: t.putvarcol("C", {"r1": u}, startrow=3, nrow=1),
               lambda: m.cols["C"].__setitem__(3, u))
    t.flush()

    def added(n):
        for c in m.cols:
            m.cols[c] = m.cols[c] + [default(vt, kind, manager) if c in ("C", "N") else 0] * n
    m.call("addrows", lambda: t.addrows(2), lambda: added(2))
    x = value(vt, kind, 11)
    m.call("putcell new row", lambda: t.putcell("C", m.rows() - 1, x), lambda: m.cols["C"].__setitem__(m.rows() - 1, x))

    def removed(rows):
        for c in m.cols:
            m.cols[c] = [v for r, v in enumerate(m.cols[c]) if r not in rows]
    m.call("removerows", lambda: t.removerows([1]), lambda: removed({1}))
    t.flush()

    new = coldesc("N", vt, kind)
    m.call("addcols", lambda: t.addcols(new, dminfo(manager, "N")),
           lambda: m.cols.__setitem__("N", [default(vt, kind, manager)] * m.rows()))
    if "N" in m.cols:
        y = value(vt, kind, 13)
        m.call("putcell added column", lambda: t.putcell("N", 0, y), lambda: m.cols["N"].__setitem__(0, y))
    m.call("removecols", lambda: t.removecols(["H"]), lambda: m.cols.pop("H"))
    m.call("renamecol", taql("ALTER TABLE $1 RENAME C TO C2"), lambda: m.cols.__setitem__("C2", m.cols.pop("C")))
    m.col = "C2"
    m.call("putkeyword", lambda: t.putkeyword("K", 3), lambda: m.keywords.__setitem__("K", 3))
    m.call("putcolkeyword", lambda: t.putcolkeyword("C2", "unit", "m"), lambda: None)
    t.flush()

    m.call("UPDATE", taql("UPDATE $1 SET C2 = C2"), lambda: None)

    def inserted():
        for c in m.cols:
            m.cols[c] = m.cols[c] + [m.cols[c][0]]
    m.call("INSERT", taql("INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == 0"), inserted)
    m.call("DELETE", taql("DELETE FROM $1 WHERE ROWID() == 1"), lambda: removed({1}))
    t.close()
    copies = [f"{scratch}/into", f"{scratch}/copy"]
    tables.taql(f"SELECT * INTO '{copies[0]}' FROM $1", tables=[t]).close()
    t.copy(copies[1], deep=True)
    return m, [path] + copies


READER = """
import pickle, sys
import numpy as np
from tavorine import tables
out = {}
for path in sys.argv[2:]:
    t = tables.table(path, readonly=True, ack=False)
    cols = {}
    for c in t.colnames():
        cells = []
        for r in range(t.nrows()):
            try:
                cells.append(t.getcell(c, r))
            except Exception:
                cells.append(None)
        cols[c] = cells
    out[path] = (cols, t.getkeywords())
    t.close()
with open(sys.argv[1], "wb") as f:
    pickle.dump(out, f)
"""


def read_in_other_process(paths, scratch):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    dump = os.path.join(scratch, "read.pickle")
    done = subprocess.run([sys.executable, "-c", READER, dump, *paths], env=env, timeout=300, capture_output=True,
                          text=True)
    assert done.returncode == 0, done.stderr
    with open(dump, "rb") as f:
        return pickle.load(f)


def as_value(cell):
    """A cell as getcell gives it, as a plain value: a complex scalar comes as (re, im),
    a String array as {"shape", "array"}."""
    if isinstance(cell, tuple) and len(cell) == 2:
        return complex(*cell)
    if isinstance(cell, dict) and set(cell) == {"shape", "array"}:
        return np.array(cell["array"]).reshape(cell["shape"])
    return cell


def cell_equal(got, want):
    got = as_value(got)
    if want is None:
        return got is None or np.size(got) == 0
    if got is None:
        return False
    return np.shape(got) == np.shape(want) and np.array_equal(np.asarray(got), np.asarray(want))


@pytest.fixture(scope="module")
def matrix(tmp_path_factory):
    """Runs every case, then reads every table they left in one other process."""
    root = tmp_path_factory.mktemp("matrix")
    runs = {}
    for vt, kind, manager in CASES:
        case = f"{vt}-{kind}-{manager}"
        path = str(root / case)
        desc = tables.maketabdesc([coldesc("C", vt, kind), tables.makescacoldesc("H", 0)])
        try:
            t = tables.table(path, desc, dminfo=dminfo(manager, "C"), nrow=NROW, ack=False)
        except Exception as e:  # noqa: BLE001 - compared with the expected refusal below
            if (manager, kind) != ("TiledColumnStMan", "var") or creation_refusal(vt, kind, manager):
                runs[case] = ("refused", str(e), path)
                continue
            # Its one hypercube needs a cell in every row, so rows come only with cells:
            # here by a copy of a table that holds them.
            assert "column C" in str(e) and "TiledColumnStMan" in str(e), e
            source = tables.table(path + ".src", desc, nrow=NROW, ack=False)
            source.putcol("C", np.array([value(vt, kind, r + 1) for r in range(NROW)]))
            source.flush()
            source.copy(path, deep=True, dminfo=dminfo(manager, "C"))
            source.close()
            t = tables.table(path, readonly=False, ack=False)
        os.makedirs(root / f"{case}.copies")
        model, paths = run_calls(t, path, vt, kind, manager, str(root / f"{case}.copies"))
        runs[case] = ("made", model, paths)
    made = [p for kind, _, paths in runs.values() if kind == "made" for p in paths]
    return runs, read_in_other_process(made, str(root))


@pytest.mark.parametrize("vt,kind,manager", CASES, ids=[f"{vt}-{k}-{m}" for vt, k, m in CASES])
def test_every_taken_edit_reaches_another_process(matrix, vt, kind, manager):
    runs, read = matrix
    outcome, detail, where = runs[f"{vt}-{kind}-{manager}"]
    reason = creation_refusal(vt, kind, manager)
    if reason:
        # Refused at creation, naming the column and the manager; nothing is left behind.
        assert outcome == "refused", "the column was made"
        assert re.search(r'column "?C\b', detail) and reason in detail, detail
        assert not os.path.exists(where)
        return
    assert outcome == "made", detail
    model = detail
    for path in where:
        cols, keywords = read[path]
        assert sorted(cols) == sorted(model.cols), path
        for c, want in model.cols.items():
            got = cols[c]
            assert len(got) == len(want), (path, c)
            for r, (g, w) in enumerate(zip(got, want)):
                assert cell_equal(g, w), (path, c, r, g, w)
        if path == where[0]:
            assert keywords.get("K") == 3
    expected_refusals = ["putcell other shape"] if (manager, kind) == ("TiledColumnStMan", "var") else []
    assert model.refusals == expected_refusals


@pytest.mark.parametrize("column, manager, text", [
    (tables.makearrcoldesc("N", 0.0, shape=[100, 100]), "StandardStMan", "column N: a StandardStMan bucket of 128"),
    (tables.makescacoldesc("N", 0.0), "IncrementalStMan", "column N: one row of an IncrementalStMan needs 24 bytes"),
    (tables.makearrcoldesc("N", 0.0, shape=[100000, 100000]), None,
     "column N: cannot be added to a table that has rows: a never-written cell of 10000000000 elements"),
])
def test_an_added_column_its_manager_cannot_hold_is_refused_at_the_call(tmp_path, column, manager, text):
    # A bucket asked too small for it, or rows whose default cells could not be built.
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("H", 0)]), nrow=3, ack=False)
    info = manager and {"*1": {"TYPE": manager, "NAME": "small", "SPEC": {"BUCKETSIZE": 128 if manager[0] == "S" else 8},
                               "COLUMNS": ["N"]}}
    with pytest.raises(ValueError, match=text):
        t.addcols(column, info) if info else t.addcols(column)
    assert t.colnames() == ["H"]
    t.close()


# ---------------------------------------------------------------------------------------
# A manager this library cannot write: the String column of an IncrementalStMan

def pointing(path):
    """A table shaped like the POINTING subtable of a real MeasurementSet: NAME is a String
    column that an IncrementalStMan holds beside TIME and INTERVAL. Written with NAME as an
    Int column, whose description in table.dat is then retyped to String (a class name of
    the same length, the type code, and a default whose 4 zero bytes read as the empty
    string): no cell of NAME is ever decoded by the library."""
    import struct
    desc = tables.maketabdesc([
        tables.makescacoldesc("ANTENNA_ID", 0), tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("INTERVAL", 0.0), tables.makescacoldesc("NAME", 0),
        tables.makearrcoldesc("DIRECTION", 0.0, shape=[2, 1]),
    ])
    info = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ISMPointing", "SPEC": {},
                   "COLUMNS": ["TIME", "INTERVAL", "NAME"]},
            "*2": {"TYPE": "StandardStMan", "NAME": "SSMPointing", "SPEC": {}, "COLUMNS": ["ANTENNA_ID", "DIRECTION"]}}
    t = tables.table(path, desc, dminfo=info, nrow=NROW, ack=False)
    t.putcol("ANTENNA_ID", np.arange(NROW, dtype=np.int32))
    t.putcol("TIME", np.repeat([10.0, 20.0], NROW // 2))
    t.putcol("INTERVAL", np.ones(NROW))
    t.close()
    with open(os.path.join(path, "table.dat"), "rb") as f:
        dat = f.read()
    old, new = b"ScalarColumnDesc<Int     ", b"ScalarColumnDesc<String  "
    at = dat.index(struct.pack(">I", len(old)) + old + struct.pack(">II", 1, 4) + b"NAME") + 4
    dat = dat[:at] + new + dat[at + len(old):]
    field = at + len(new) + 12  # base version and the name
    for _ in range(3):  # comment, manager type and group
        field += 4 + struct.unpack(">I", dat[field:field + 4])[0]
    assert struct.unpack(">i", dat[field:field + 4])[0] == 5  # Int
    dat = dat[:field] + struct.pack(">i", 11) + dat[field + 4:]
    with open(os.path.join(path, "table.dat"), "wb") as f:
        f.write(dat)


def ism_bytes(path):
    """The bytes of the IncrementalStMan's data file."""
    for name in sorted(os.listdir(path)):
        with open(os.path.join(path, name), "rb") as f:
            data = f.read()
        if name.startswith("table.f") and b"IncrementalStMan" in data[:64]:
            return data
    raise AssertionError("no IncrementalStMan file")


@pytest.mark.parametrize("call", [
    lambda t: t.putcol("TIME", np.arange(NROW, dtype=float)),
    lambda t: t.putcell("INTERVAL", 0, 2.0),
    lambda t: t.putcol("TIME", [1.0, 2.0, 3.0, 4.0]),
    lambda t: t.putvarcol("INTERVAL", {"r1": 2.0, "r2": 3.0}),
    lambda t: t.addrows(3),
    lambda t: t.removerows([0]),
    lambda t: t.removecols(["TIME"]),
    lambda t: tables.taql("UPDATE $1 SET TIME = 1", tables=[t]),
    lambda t: tables.taql("INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == 0", tables=[t]),
    lambda t: tables.taql("DELETE FROM $1 WHERE ROWID() == 0", tables=[t]),
    lambda t: tables.taql("ALTER TABLE $1 RENAME TIME TO T", tables=[t]),
    lambda t: tables.taql("ALTER TABLE $1 DROP COLUMN TIME", tables=[t]),
], ids=["putcol", "putcell", "putcol-list", "putvarcol", "addrows", "removerows", "removecols", "UPDATE", "INSERT", "DELETE", "rename", "drop"])
def test_edits_a_string_column_of_an_incremental_manager_would_need_are_refused_at_the_call(tmp_path, call):
    path = str(tmp_path / "POINTING")
    pointing(path)
    ism = ism_bytes(path)
    t = tables.table(path, readonly=False, ack=False)
    with pytest.raises(Exception, match="NAME"):
        call(t)
    # What needs no rewrite of the IncrementalStMan is taken and written.
    t.putcol("ANTENNA_ID", np.arange(NROW, dtype=np.int32)[::-1].copy())
    t.removecols(["DIRECTION"])
    tables.taql("ALTER TABLE $1 RENAME ANTENNA_ID TO ANTENNA", tables=[t])
    t.putkeyword("K", 1)
    t.close()
    assert ism_bytes(path) == ism
    cols, keywords = read_in_other_process([path], str(tmp_path))[path]
    assert cols["ANTENNA"] == list(range(NROW))[::-1]
    assert cols["TIME"] == [10.0, 10.0, 20.0, 20.0] and cols["INTERVAL"] == [1.0] * NROW
    assert "DIRECTION" not in cols and keywords["K"] == 1
