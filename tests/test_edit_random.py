"""Random sequences of edits on a small table, each held against a model kept here in
NumPy and Python: after every edit the writer reads the model back (whole columns, every
other row into a buffer, cells, slices, variable-shape cells), and at the end another
process reopens the table and every copy made along the way and reads them equal to the
model as it stood then.

The table has an Int, a Double and a String scalar, a Double array of fixed shape [2] and
an Int array of one axis and no fixed shape, each bound to a manager drawn among those
that can hold it (StandardStMan alone or shared, IncrementalStMan, TiledColumnStMan,
TiledShapeStMan), made with rows or without. A few examples have 2**19 rows, enough that a
whole Double column is staged in a file of its own and a flush that replaces every cell
writes the manager anew. Edits: putcol (often of the whole column), putcell (of Python
values, NumPy scalars of the column's type or a narrower one, and zero-dimensional
arrays), putcolslice, putvarcol, addrows, removerows, addcols, removecols, renaming,
flush, close and reopen, UPDATE (of every row, of scattered rows, with LIMIT, OFFSET and
ORDERBY), INSERT, DELETE, a query and a sorted view read against the model, SELECT INTO
and a deep copy; among them edits the table must refuse at the call, which then leave
table and model as they were, and never a flush."""
import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
from hypothesis import event, given, strategies as st

import randomized
import tavorine
from tavorine import tables

BIG = 1 << 19  # rows: a whole Double column of 4 MiB is staged
PIECE = 1 << 15  # rows: an appended piece of Doubles of 256 KiB is kept apart

SCALARS = {"I": np.int32, "D": np.float64, "S": str, "N": np.float64}


def cell_of(name, seed, length=None):
    """The value `seed` stands for in column `name` (V: of `length` elements)."""
    if name == "I":
        return int(seed % 1000 - 500)
    if name in ("D", "N"):
        return seed * 0.25 - 3.0
    if name == "S":
        return "" if seed % 5 == 0 else f"s{seed % 37}" * (seed % 3 + 1)
    if name == "F":
        return np.array([seed * 0.5, -seed * 1.0])
    return np.arange(length, dtype=np.int32) + seed % 100


def column_of(name, seeds, length=None):
    """The array putcol takes for the cells of `seeds`."""
    if name == "S":
        return [cell_of(name, s) for s in seeds]
    if name in ("I", "D", "N"):
        return np.array([cell_of(name, s) for s in seeds], SCALARS[name])
    width = 2 if name == "F" else length
    return np.array([cell_of(name, s, length) for s in seeds]).reshape(len(seeds), width)


# The forms putcell takes a cell in: as made, a NumPy scalar of the column's type (or an
# array of its element type), the same in a zero-dimensional array, and a NumPy scalar of
# another type that the column's type holds exactly.
OWN = {"I": np.int32, "D": np.float64, "N": np.float64, "F": np.float64, "V": np.int32}
NARROW = {"I": np.int16, "D": np.float32, "N": np.float32, "F": np.float32, "V": np.int16}


def _as_made(name, value):
    return value


def _numpy_own(name, value):
    return np.str_(value) if name == "S" else np.asarray(value, OWN[name])[()]


def _zero_dim(name, value):
    return np.array(value) if name == "S" or np.ndim(value) else np.array(value, OWN[name])


def _numpy_narrow(name, value):
    return np.str_(value) if name == "S" else np.asarray(value, NARROW[name])[()]


CELL_FORMS = [_as_made, _numpy_own, _zero_dim, _numpy_narrow]


def default(name):
    return {"I": 0, "D": 0.0, "S": "", "N": 0.0}.get(name, np.zeros(2) if name == "F" else None)


@st.composite
def layouts(draw):
    """Managers of the columns and the rows the table is made with."""
    big = draw(st.integers(0, 19)) == 0
    nrow = BIG if big else draw(st.sampled_from([0, 0, 1, 3, 6]))
    managers = {
        "I": draw(st.sampled_from(["StandardStMan", "IncrementalStMan"])),
        # A large Double column alone in its StandardStMan is staged when put whole.
        "D": "StandardStMan" if big and draw(st.booleans()) else
             draw(st.sampled_from(["StandardStMan", "IncrementalStMan", "shared"])),
        "S": "StandardStMan",
        "F": draw(st.sampled_from(["StandardStMan", "TiledColumnStMan", "TiledShapeStMan"])),
    }
    if not big:
        # Without rows a TiledColumnStMan takes a column without a fixed shape: its rows
        # hold no cell until one gives the shape.
        choices = ["StandardStMan", "TiledShapeStMan"] + (["TiledColumnStMan"] if nrow == 0 else [])
        managers["V"] = draw(st.sampled_from(choices))
    return nrow, managers


EDITS = ["putcol", "putcol whole", "putcell", "putcells", "append", "putcolslice", "putvarcol", "addrows", "removerows",
         "addcol", "rename", "flush", "unlock", "other writer", "reopen", "update", "insert", "delete", "query", "copy",
         "refused"]


class Run:
    """The table, its writer, and the model: cells by column name, the V cells that no
    call gave (None), the cell shape of a V held as one hypercube, copies to check."""

    def __init__(self, root, nrow, managers, other):
        self.root, self.path, self.managers, self.other = root, os.path.join(root, "t"), managers, other
        self.cols = {n: defaults(n, nrow) for n in ["I", "D", "S", "F"] + (["V"] if "V" in managers else [])}
        self.cube = None
        self.copies = {}
        descs = [tables.makescacoldesc("I", 0), tables.makescacoldesc("D", 0.0), tables.makescacoldesc("S", ""),
                 tables.makearrcoldesc("F", 0.0, shape=[2])]
        if "V" in self.cols:
            descs.append(tables.makearrcoldesc("V", 0, ndim=1))
        info, groups = {}, {}
        for name, m in managers.items():
            key = "shared" if m == "shared" or (name == "I" and managers["D"] == "shared" and m == "StandardStMan") \
                else name
            groups.setdefault(key, ("StandardStMan" if m == "shared" else m, []))[1].append(name)
        for i, (key, (m, names)) in enumerate(groups.items()):
            info[f"*{i + 1}"] = {"TYPE": m, "NAME": f"dm{key}", "SPEC": {}, "COLUMNS": names}
        self.t = tables.table(self.path, tables.maketabdesc(descs), dminfo=info, nrow=nrow, ack=False)

    @property
    def nrow(self):
        return len(self.cols["I"])

    def append(self, cells):
        """Rows appended: `cells` by column name, in the column's model form."""
        for name, more in cells.items():
            held = self.cols[name]
            self.cols[name] = held + more if isinstance(held, list) else np.concatenate([held, more])

    def remove(self, rows):
        for name, held in self.cols.items():
            self.cols[name] = [c for r, c in enumerate(held) if r not in rows] if isinstance(held, list) \
                else np.delete(held, sorted(rows), axis=0)

    def single_cube(self):
        return self.managers.get("V") == "TiledColumnStMan"

    def given(self):
        """Whether a row of V holds a cell that gave the single hypercube its shape."""
        return any(c is not None for c in self.cols["V"])

    def flushed(self):
        """What a flush makes of V rows without a cell in a single hypercube: zeros of the
        cube's cell shape once a cell gave it. Without one they are stand-ins of one
        element, still rows without a cell for this writer: the first cell sets the shape."""
        if self.single_cube() and "V" in self.cols:
            if not self.given():
                if self.cols["V"]:
                    event("rows of a stand-in shape")
                self.cube = None
                return
            self.cols["V"] = [np.zeros(self.cube, np.int32) if c is None else c for c in self.cols["V"]]

    def resynced(self):
        """After another writer changed the table: stored stand-ins are what they read as,
        cells of one element."""
        if self.single_cube() and "V" in self.cols and self.cols["V"] and not self.given():
            self.cube = (1,)
            self.cols["V"] = [np.zeros(self.cube, np.int32)] * len(self.cols["V"])

    def read(self):
        """The columns as read: V rows without a cell in a single hypercube read as what a
        flush would write there, zeros of the cube's cell shape (a stand-in's without one)."""
        if not (self.single_cube() and "V" in self.cols):
            return self.cols
        shape = self.cube if self.given() else (1,)
        return dict(self.cols, V=[np.zeros(shape, np.int32) if c is None else c for c in self.cols["V"]])

    def takes_v(self, shapes):
        """Whether V cells of these shapes, put by one call, are taken: a single hypercube
        holds cells of one shape, set by the first cell taken."""
        if not self.single_cube() or not shapes:
            return True
        cube = self.cube or shapes[0]
        if any(shape != cube for shape in shapes):
            return False
        self.cube = cube
        return True

    # ---- checks -----------------------------------------------------------------

    def check(self, draw):
        t = self.t
        assert t.nrows() == self.nrow
        assert sorted(t.colnames()) == sorted(self.cols)
        cols = self.read()
        checked = cols
        if self.nrow >= BIG:
            # Half a million rows: one column after each edit, every one by the other process.
            name = draw(st.sampled_from(sorted(set(cols) - {"S"})))
            checked = {name: cols[name]}
        for name, want in checked.items():
            if not self.nrow:
                # An empty read of a writer is an empty int32 array whatever the column.
                assert np.size(t.getcol(name)) == 0 and t.getvarcol(name) == {}, name
            elif name == "V":
                got = t.getvarcol(name)
                assert_column([got[f"r{r + 1}"] for r in range(len(got))], want, name)
            else:
                assert_column(t.getcol(name), want, name)
                if name == "F":
                    assert np.array_equal(t.getcolslice(name, [1], [1]).reshape(-1), want[:, 1]), name
                if name != "S":
                    # Every other row into a caller's buffer.
                    buf = np.empty(((self.nrow + 1) // 2,) + want.shape[1:], want.dtype)
                    t.getcolnp(name, buf, 0, len(buf), 2)
                    assert np.array_equal(buf, want[::2]), name
        if self.nrow:
            row = draw(st.integers(0, self.nrow - 1))
            for name, want in cols.items():
                assert same_cell(t.getcell(name, row), want[row]), (name, row)

    def snapshot(self):
        return {n: c.copy() for n, c in self.read().items()}


def defaults(name, n):
    """The model of n rows never written."""
    if name in SCALARS and name != "S":
        return np.zeros(n, SCALARS[name])
    if name == "F":
        return np.zeros((n, 2))
    return [default(name)] * n


def assert_column(got, want, where):
    """A column read (an array, a list of str, or a list of V cells) equal to the model."""
    if isinstance(want, np.ndarray):
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype, (where, got)
        assert got.shape == want.shape and np.array_equal(got, want), where
    elif want and isinstance(want[0], str):
        assert got == want, where
    else:
        assert len(got) == len(want), where
        for row, (g, w) in enumerate(zip(got, want)):
            assert same_cell(g, w), (where, row, g, w)


def same_cell(got, want):
    if want is None:
        return got is None or np.size(got) == 0
    if isinstance(want, str):
        return got == want
    return np.shape(got) == np.shape(want) and np.array_equal(got, want)


# ---- edits ----------------------------------------------------------------------

def rows_range(draw, run, whole_often=True):
    n = run.nrow
    if whole_often and draw(st.booleans()):
        return 0, n
    start = draw(st.integers(0, n))
    return start, draw(st.integers(0, min(n - start, 5)))


def edit(draw, run, kind):
    """Makes one edit of `kind` and follows it in the model."""
    t, cols, n = run.t, run.cols, run.nrow
    names = [c for c in cols if c != "V"] + (["V"] if "V" in cols else [])
    if kind in ("putcol", "putcol whole", "putcol D"):
        name = "D" if kind == "putcol D" else draw(st.sampled_from(names))
        start, count = rows_range(draw, run) if kind == "putcol" else (0, n)
        seeds = [draw(st.integers(0, 10**6))] * 1 + list(range(1, count))
        seeds = [seeds[0] + i for i in range(count)]
        length = draw(st.integers(1, 3))
        if name == "V" and not run.takes_v([(length,)] * count):
            with pytest.raises(RuntimeError, match="column V"):
                t.putcol(name, column_of(name, seeds, length), startrow=start, nrow=count)
            return
        values = column_of(name, seeds, length)
        t.putcol(name, values, startrow=start, nrow=count)
        if any(".tavorine-tmp-" in f for f in os.listdir(run.path)):
            event("a column staged")
        cols[name][start:start + count] = list(values) if name == "V" else values
    elif kind == "putcell" and n:
        name = draw(st.sampled_from(names))
        row, seed, length = draw(st.integers(0, n - 1)), draw(st.integers(0, 999)), draw(st.integers(1, 3))
        value = cell_of(name, seed, length)
        if name == "V" and not run.takes_v([value.shape]):
            with pytest.raises(RuntimeError, match="column V"):
                t.putcell(name, row, value)
            return
        t.putcell(name, row, draw(st.sampled_from(CELL_FORMS))(name, value))
        cols[name][row] = value
    elif kind == "putcells" and n:
        # Cells put one by one in row order, then one among them again.
        name = draw(st.sampled_from([c for c in names if c != "V"]))
        start, count = rows_range(draw, run, whole_often=False)
        seed = draw(st.integers(0, 999))
        form = draw(st.sampled_from(CELL_FORMS))
        for row in range(start, start + count):
            t.putcell(name, row, form(name, cell_of(name, seed + row)))
            cols[name][row] = cell_of(name, seed + row)
        if count:
            t.putcell(name, start, cell_of(name, seed))
            cols[name][start] = cell_of(name, seed)
    elif kind == "append" and "V" not in cols:
        # Pieces of 256 KiB and more, each put at its first row: held apart until a flush.
        for _ in range(draw(st.integers(1, 3))):
            start, seed = run.nrow, draw(st.integers(0, 999))
            t.addrows(PIECE)
            run.append({name: defaults(name, PIECE) for name in cols})
            for name in draw(st.lists(st.sampled_from(["I", "D", "F"]), unique=True)):
                values = column_of(name, range(seed, seed + PIECE))
                t.putcol(name, values, startrow=start)
                cols[name][start:] = values
    elif kind == "putcolslice" and n:
        start, count = rows_range(draw, run)
        seed = draw(st.integers(0, 999))
        part = np.arange(count, dtype=np.float64).reshape(count, 1) + seed
        t.putcolslice("F", part, [1], [1], startrow=start, nrow=count)
        cols["F"][start:start + count, 1] = part[:, 0]
    elif kind == "putvarcol" and n and "V" in cols:
        start, count = rows_range(draw, run, whole_often=False)
        cells = {f"r{i + 1}": cell_of("V", start + i, draw(st.integers(1, 3))) for i in range(count)}
        if not run.takes_v([c.shape for c in cells.values()]):
            with pytest.raises(RuntimeError, match="column V"):
                t.putvarcol("V", cells, startrow=start, nrow=count)
            return
        t.putvarcol("V", cells, startrow=start, nrow=count)
        for i in range(count):
            cols["V"][start + i] = cells[f"r{i + 1}"]
    elif kind == "addrows":
        k = draw(st.integers(0, 3))
        t.addrows(k)
        run.append({name: defaults(name, k) for name in cols})
    elif kind == "removerows" and n:
        rows = sorted(set(draw(st.lists(st.integers(0, n - 1), max_size=3))))
        t.removerows(rows)
        run.remove(set(rows))
    elif kind == "addcol":
        if "N" in cols:
            t.removecols(["N"])
            del cols["N"]
        else:
            m = draw(st.sampled_from(["StandardStMan", "IncrementalStMan"]))
            t.addcols(tables.makescacoldesc("N", 0.0), {"*1": {"TYPE": m, "NAME": "dmN", "SPEC": {}, "COLUMNS": ["N"]}})
            cols["N"] = defaults("N", n)
    elif kind == "rename":
        # There and back: the names the model knows stay, the table is rewritten twice.
        tables.taql("ALTER TABLE $1 RENAME D TO D2", tables=[t])
        run.flushed()
        run.resynced()
        assert "D2" in t.colnames() and "D" not in t.colnames()
        tables.taql("ALTER TABLE $1 RENAME D2 TO D", tables=[t])
    elif kind in ("flush", "unlock"):
        getattr(t, kind)()
        run.flushed()
    elif kind == "other writer" and n:
        # Once this writer's edits are on disk, another process's reach it at its next call.
        t.unlock()
        run.flushed()
        row, value = draw(st.integers(0, n - 1)), draw(st.integers(-99, 99)) * 0.5
        run.other(["write", run.path, str(row), repr(value)])
        cols["D"][row] = value
        run.resynced()
        run.append({name: defaults(name, 1) for name in run.cols})
        run.flushed()  # by the other writer
    elif kind == "reopen":
        t.close()
        run.flushed()
        run.t = tables.table(run.path, readonly=False, ack=False)
    elif kind == "update":
        statement, apply = draw(st.sampled_from(UPDATES))
        tables.taql(statement, tables=[t])
        run.flushed()
        run.resynced()
        apply(run.cols)
    elif kind == "insert" and n:
        row = draw(st.integers(0, n - 1))
        tables.taql(f"INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == {row}", tables=[t])
        run.flushed()
        run.resynced()
        run.append({name: held[row:row + 1] for name, held in run.cols.items()})
    elif kind == "delete" and n:
        row = draw(st.integers(0, n - 1))
        tables.taql(f"DELETE FROM $1 WHERE ROWID() == {row}", tables=[t])
        run.flushed()
        run.resynced()
        run.remove({row})
    elif kind == "query" and n:
        # A result of the writer's cells, held in memory, and a view sorted on I.
        threshold = draw(st.integers(-500, 500))
        result = tables.taql(f"SELECT D * 2 AS Y, I, S FROM $1 WHERE I > {threshold}", tables=[t])
        run.flushed()
        kept = cols["I"] > threshold
        assert np.array_equal(result.getcol("Y"), cols["D"][kept] * 2) if kept.any() else result.nrows() == 0
        if kept.any():
            assert result.getcol("S") == [s for s, k in zip(cols["S"], kept) if k]
        order = np.argsort(cols["I"], kind="stable")
        view = t.sort("I")
        for name in ("D", "F", "S") + (("V",) if "V" in cols else ()):
            if name == "V":
                got = view.getvarcol("V")
                assert_column([got[f"r{r + 1}"] for r in range(n)], [run.read()["V"][r] for r in order], "sorted V")
            elif name == "S":
                assert view.getcol("S") == [cols["S"][r] for r in order]
            else:
                assert_column(view.getcol(name), cols[name][order], f"sorted {name}")
    elif kind == "copy":
        where = os.path.join(run.root, f"copy{len(run.copies)}")
        how = draw(st.sampled_from(["into", "deep", "shallow"]))
        if how == "into":
            tables.taql(f"SELECT * INTO '{where}' FROM $1", tables=[t]).close()
            run.flushed()
        else:
            # A copy takes what is on disk.
            t.flush()
            run.flushed()
            t.copy(where, deep=True) if how == "deep" else tables.tablecopy(run.path, where)
        run.copies[where] = run.snapshot()
    elif kind == "refused":
        refused(draw, run)


def _update_d(cols):
    cols["D"] += 1


def _update_i(cols):
    cols["I"][::2] *= 2


def _update_s(cols):
    cols["S"] = [s.upper() for s in cols["S"]]


def _update_f(cols):
    cols["F"] *= 2


def _update_d_where_i(cols):
    kept = cols["I"] % 3 == 0
    cols["D"][kept] = cols["D"][kept] * 2


def _update_i_stretch(cols):
    cols["I"][1:3] += 1


def _update_d_ordered(cols):
    rows = np.lexsort((np.arange(len(cols["I"])), -cols["I"].astype(np.int64)))[:3]
    cols["D"][rows] = rows


def _update_swap(cols):
    cols["D"], cols["I"] = cols["I"].astype(np.float64), np.trunc(cols["D"]).astype(np.int32)


UPDATES = [("UPDATE $1 SET D = D + 1", _update_d), ("UPDATE $1 SET D = I, I = D", _update_swap),
           ("UPDATE $1 SET I = I * 2 WHERE ROWID() % 2 == 0", _update_i),
           ("UPDATE $1 SET S = UPPER(S)", _update_s), ("UPDATE $1 SET F = F * 2", _update_f),
           ("UPDATE $1 SET D = D * 2 WHERE I % 3 == 0", _update_d_where_i),
           ("UPDATE $1 SET I = I + 1 LIMIT 2 OFFSET 1", _update_i_stretch),
           ("UPDATE $1 SET D = ROWID() ORDERBY I DESC, ROWID() LIMIT 3", _update_d_ordered)]


def refused(draw, run):
    """An edit that cannot be taken, refused at the call without a change."""
    t, n = run.t, run.nrow
    choice = draw(st.integers(0, 3))
    if choice == 0:
        with pytest.raises(RuntimeError):
            t.putcol("D", np.ones(n + 1))
    elif choice == 1 and n:
        with pytest.raises((RuntimeError, ValueError)):
            t.putcell("F", n - 1, np.ones(3))
    elif choice == 2:
        with pytest.raises((RuntimeError, IndexError, ValueError)):
            t.removerows([n])
    elif n:
        with pytest.raises(RuntimeError):
            tables.taql("UPDATE $1 SET F = ARRAY(F, F)", tables=[t])
        run.flushed()  # taql writes the pending edits first
        run.resynced()


# ---- the other process ----------------------------------------------------------

# Reads the tables a line lists; a line "write", path, row, value instead puts the value
# into D at the row and adds a row, as another writer of the table.
OTHER = """
import pickle, sys
import numpy as np
from tavorine import tables
for line in sys.stdin:
    out = {}
    fields = line.split("\\0")[:-1]
    if fields[0] == "write":
        t = tables.table(fields[1], readonly=False, ack=False)
        t.putcell("D", int(fields[2]), float(fields[3]))
        t.addrows(1)
        t.close()
        fields = []
    for path in fields:
        t = tables.table(path, readonly=True, ack=False)
        cols = {}
        for c in t.colnames():
            if c in ("V", "VA"):  # the columns without a fixed shape
                v = t.getvarcol(c) if t.nrows() else {}
                cols[c] = [v[f"r{r + 1}"] for r in range(t.nrows())]
            else:
                got = t.getcol(c)
                cols[c] = got.reshape(-1, 2) if c == "F" else got
        out[path] = cols
        t.close()
    dump = pickle.dumps(out)
    sys.stdout.buffer.write(len(dump).to_bytes(8, "little") + dump)
    sys.stdout.flush()
"""


@pytest.fixture(scope="module")
def other():
    """Another process, which reads tables and writes one."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    child = subprocess.Popen([sys.executable, "-c", OTHER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)

    def ask(fields):
        child.stdin.write(("\0".join(fields) + "\0\n").encode())
        child.stdin.flush()
        size = child.stdout.read(8)
        assert len(size) == 8, "the other process ended"
        return pickle.loads(child.stdout.read(int.from_bytes(size, "little")))
    yield ask
    child.stdin.close()
    child.wait(timeout=60)
    child.stdout.close()


def assert_read(got, want, where):
    assert sorted(got) == sorted(want), where
    for name, cells in want.items():
        if not len(cells):
            assert np.size(got[name]) == 0, (where, name)
        else:
            assert_column(got[name], cells, (where, name))


@randomized.budget(250)
@given(layout=layouts(), data=st.data())
def test_random_edits_read_back_as_the_model(tmp_path_factory, other, layout, data):
    nrow, managers = layout
    root = str(tmp_path_factory.mktemp("edits"))
    run = Run(root, nrow, managers, other)
    kinds = data.draw(st.lists(st.sampled_from(EDITS), min_size=3, max_size=4 if nrow == BIG else 10))
    if nrow == BIG:
        event("a large table")
        kinds.insert(0, "putcol D")
    if managers.get("V") == "TiledColumnStMan":
        kinds.insert(0, "addrows")
    for kind in kinds:
        edit(data.draw, run, kind)
        run.check(data.draw)
    run.t.close()
    run.flushed()
    read = other([run.path] + list(run.copies))
    assert_read(read[run.path], run.read(), run.path)
    for where, want in run.copies.items():
        assert_read(read[where], want, where)
