"""A rule-based machine that draws a table layout and a sequence of calls on it, follows
each call the table takes in a model kept here in NumPy, and has another process read the
table and its copies back at checkpoints.

The layout reaches the stored forms whose cells are told apart by the metadata alone: a
two-axis column V without a fixed shape (Int, Double, Bool or DComplex) in a
StandardStMan, a TiledShapeStMan or a TiledColumnStMan (with or without a default tile
shape); beside it, in the StandardStMan of the scalar S, a FixedShape Direct column D of
Int, Int64 or Double whose values look like the offsets, lengths and shapes of records of
the array file that the variable-shape column VA (or V) of the same StandardStMan keeps.
The calls: putcell, putcol, putvarcol, putcolslice, a cell put again in another shape of
the same element count, empty cells and cells with an axis of length 0, addrows,
removerows (also of every row), flush, unlock, close and reopen, a deep copy, SELECT INTO,
and TaQL UPDATE, INSERT and DELETE; among them calls the table refuses, which leave table
and model as they were."""
import os

import numpy as np
import pytest
from hypothesis import event, settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, invariant, precondition, rule, \
    run_state_machine_as_test

import randomized
from tavorine import tables
from test_edit_random import assert_column, assert_read, other, same_cell  # noqa: F401 - other is a fixture

VTYPES = {"int": np.int32, "double": np.float64, "bool": np.bool_, "dcomplex": np.complex128}
DIRECT = {"int": np.int32, "int64": np.int64, "double": np.float64}
MANAGERS = ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan", "TiledColumnStMan tiled"]
SHAPES = [(1, 1), (3, 1), (1, 3), (2, 3), (3, 2), (2, 2), (4, 1)]
EMPTY = [(0, 2), (2, 0), (0, 0)]
TILES = [[2, 2, 4], [4, 1, 8], [1, 3, 16], [3, 3, 2]]


def v_cell(vt, shape, seed):
    """A V cell of `shape` that `seed` picks."""
    raw = np.arange(seed, seed + int(np.prod(shape)))
    if vt == "bool":
        return (raw % 3 == 1).reshape(shape)
    cell = raw.astype(VTYPES[vt]).reshape(shape)
    return cell * (1 - 0.5j) if vt == "dcomplex" else cell


@st.composite
def direct_cells(draw, layout, count):
    """`count` cells of D that look like what a StandardStMan keeps for an indirect cell:
    offsets of records in the array file (multiples of 16, in rising order as a writer
    lays them out), record lengths, or a cell's rank and extents."""
    vt, width = layout["direct"]
    look = draw(st.sampled_from(["offsets", "lengths", "shapes", "any"]))
    first = draw(st.integers(0, 40))
    cells = np.zeros((count, width), DIRECT[vt])
    for r in range(count):
        if look == "offsets":
            value = [16 * (first + r + 1)] + [0] * (width - 1)
            cells[r] = value if draw(st.booleans()) else value[::-1]
        elif look == "lengths":
            cells[r] = [draw(st.sampled_from([0, 1, 2, 3, 8, 16, 24]))] * width
        elif look == "shapes":
            cells[r] = [draw(st.integers(1, 2))] + [draw(st.integers(0, 4)) for _ in range(width - 1)]
        else:
            cells[r] = [draw(st.integers(-2**30, 2**30)) for _ in range(width)]
    return cells


@st.composite
def layouts(draw, manager):
    tiled = manager.endswith("tiled") or manager == "TiledShapeStMan" and draw(st.booleans())
    direct = draw(st.sampled_from([None] + [(vt, w) for vt in DIRECT for w in (1, 2)]))
    return {
        "manager": manager,
        "vt": draw(st.sampled_from(sorted(VTYPES))),
        "tile": draw(st.sampled_from(TILES)) if tiled else None,
        "direct": direct,
        # The bucket a StandardStMan is given decides how many rows of D one bucket holds.
        "bucket": draw(st.sampled_from([None, 1024, 1280, 4096])),
        "nrow": draw(st.sampled_from([0, 3, 31, 32, 33, 64])),
    }


class StoredForms(RuleBasedStateMachine):
    """The table, its writer, and the model: the cells by column (None: a V or VA cell no
    call gave), the cell shape of a V held as one hypercube, and the copies to read."""

    manager = None  # set by the test: V's manager
    root = None  # set by the test: a factory of scratch directories
    ask = None  # set by the test: the other process

    # ---- the layout ---------------------------------------------------------------

    @initialize(data=st.data())
    def make(self, data):
        layout = data.draw(layouts(self.manager))
        self.layout, self.copies, self.cube = layout, {}, None
        self.path = os.path.join(str(self.root.mktemp("forms")), "t")
        self.tiled_column = layout["manager"].startswith("TiledColumnStMan")
        vt = layout["vt"]
        descs = [tables.makescacoldesc("S", 0), tables.makearrcoldesc("V", v_cell(vt, (1,), 0)[0].item(), ndim=2)]
        ssm = ["S"]
        if layout["manager"] == "StandardStMan":
            ssm.append("V")
        if layout["direct"]:
            dvt, width = layout["direct"]
            descs.append(tables.makearrcoldesc("D", 0, shape=[width], options=5, valuetype=dvt))
            ssm.append("D")
            if "V" not in ssm:
                descs.append(tables.makearrcoldesc("VA", 0, ndim=1, valuetype="int64"))
                ssm.append("VA")
        spec = {"BUCKETSIZE": layout["bucket"]} if layout["bucket"] else {}
        info = {"*1": {"TYPE": "StandardStMan", "NAME": "ssm", "SPEC": spec, "COLUMNS": ssm}}
        if "V" not in ssm:
            vspec = {"DEFAULTTILESHAPE": layout["tile"]} if layout["tile"] else {}
            info["*2"] = {"TYPE": layout["manager"].split()[0], "NAME": "tiled", "SPEC": vspec, "COLUMNS": ["V"]}
        # A TiledColumnStMan without a fixed shape takes no rows at creation: they come
        # with their first cells.
        nrow = 0 if self.tiled_column else layout["nrow"]
        self.t = tables.table(self.path, tables.maketabdesc(descs), dminfo=info, nrow=nrow, ack=False)
        self.cols = {"S": np.zeros(nrow, np.int32), "V": [None] * nrow}
        if "D" in ssm:
            self.cols["D"] = np.zeros((nrow, layout["direct"][1]), DIRECT[layout["direct"][0]])
        if "VA" in ssm:
            self.cols["VA"] = [None] * nrow
        if self.tiled_column and layout["nrow"]:
            self.add_rows(data.draw, layout["nrow"])
        elif nrow and data.draw(st.booleans()):
            # Cells in V from the start, of one shape or of several.
            cells = [v_cell(vt, self.shape(data.draw), r) for r in range(nrow)]
            self.t.putvarcol("V", {f"r{r + 1}": c for r, c in enumerate(cells)})
            self.cols["V"] = cells

    @property
    def nrow(self):
        return len(self.cols["S"])

    def shape(self, draw, empty=False):
        """A V cell shape: the hypercube's in a TiledColumnStMan that has one."""
        if self.tiled_column and self.cube:
            return self.cube
        return draw(st.sampled_from(SHAPES + (EMPTY if empty else [])))

    def add_rows(self, draw, k):
        self.t.addrows(k)
        for name, held in self.cols.items():
            self.cols[name] = held + [None] * k if isinstance(held, list) \
                else np.concatenate([held, np.zeros((k,) + held.shape[1:], held.dtype)])
        if self.tiled_column and k:
            # Rows of a TiledColumnStMan get their cells before anything reads or flushes
            # them, so the model need not follow stand-in cells (zeros of a shape only the
            # writing process knows to be no shape); test_edit_random and
            # test_stored_forms hold those against their rules.
            start, shape = self.nrow - k, self.shape(draw)
            cells = np.stack([v_cell(self.layout["vt"], shape, start + i) for i in range(k)])
            self.t.putcol("V", cells, startrow=start, nrow=k)
            self.cube = shape
            self.cols["V"][start:] = list(cells)

    def remove_rows(self, rows):
        for name, held in self.cols.items():
            self.cols[name] = [c for r, c in enumerate(held) if r not in rows] if isinstance(held, list) \
                else np.delete(held, sorted(rows), axis=0)

    def refused(self, call, errors=(RuntimeError, ValueError), match=None):
        """A call the table refuses; the invariant then reads table and model alike."""
        with pytest.raises(errors, match=match):
            call()
        event("refused")

    # ---- cells ------------------------------------------------------------------

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def putcell(self, data):
        draw = data.draw
        row = draw(st.integers(0, self.nrow - 1))
        name = draw(st.sampled_from(sorted(set(self.cols) - {"S"}) + ["S"]))
        if name == "S":
            value = draw(st.integers(0, 999))
            self.t.putcell("S", row, value)
            self.cols["S"][row] = value
        elif name == "D":
            cell = draw(direct_cells(self.layout, 1))[0]
            self.t.putcell("D", row, cell)
            self.cols["D"][row] = cell
        elif name == "VA":
            cell = np.arange(draw(st.integers(0, 3)), dtype=np.int64) * 16 + draw(st.integers(0, 99))
            self.t.putcell("VA", row, cell)
            self.cols["VA"][row] = cell
        else:
            shape = self.shape(draw, empty=not self.layout["manager"].startswith("Tiled"))
            cell = v_cell(self.layout["vt"], shape, draw(st.integers(0, 999)))
            self.t.putcell("V", row, cell)
            self.cols["V"][row] = cell

    @precondition(lambda self: any(c is not None and np.size(c) > 1 and c.shape[0] != c.shape[1]
                                   for c in self.cols["V"]))
    @rule(data=st.data())
    def reshape(self, data):
        # The same elements again in the shape of the other axis order: (3, 1) as (1, 3).
        rows = [r for r, c in enumerate(self.cols["V"]) if c is not None and np.size(c) > 1 and c.shape[0] != c.shape[1]]
        row = data.draw(st.sampled_from(rows))
        cell = self.cols["V"][row].reshape(self.cols["V"][row].shape[::-1])
        road = data.draw(st.sampled_from(["putcell", "putvarcol"]))
        put = (lambda: self.t.putcell("V", row, cell)) if road == "putcell" else \
            (lambda: self.t.putvarcol("V", {"r1": cell}, startrow=row, nrow=1))
        # With the old shape on disk, a flush after the put patches the cell or rewrites it.
        if data.draw(st.integers(0, 3)):
            self.t.flush()
        if self.tiled_column:
            self.refused(put, RuntimeError, "column V: a TiledColumnStMan holds cells of one shape")
            return
        put()
        self.cols["V"][row] = cell
        if data.draw(st.integers(0, 3)):
            self.t.flush()
        event("a cell reshaped")

    def rows(self, draw):
        start = draw(st.integers(0, self.nrow))
        return start, draw(st.sampled_from([self.nrow - start, min(self.nrow - start, draw(st.integers(0, 5)))]))

    @rule(data=st.data())
    def putcol(self, data):
        draw = data.draw
        start, count = self.rows(draw)
        name = draw(st.sampled_from(sorted(self.cols)))
        if name == "S":
            values = np.arange(count, dtype=np.int32) + draw(st.integers(0, 999))
        elif name == "D":
            values = draw(direct_cells(self.layout, count))
        elif name == "VA":
            values = np.arange(count * 2, dtype=np.int64).reshape(count, 2) * 16
        else:
            shape = self.shape(draw, empty=not self.tiled_column)
            values = np.stack([v_cell(self.layout["vt"], shape, start + i) for i in range(count)]) if count \
                else np.zeros((0,) + shape, VTYPES[self.layout["vt"]])
            if self.tiled_column and self.cube is None and count:
                self.cube = shape
            if np.size(values) == 0 and count and self.layout["manager"].startswith("Tiled"):
                self.refused(lambda: self.t.putcol(name, values, startrow=start, nrow=count), RuntimeError,
                             "column V: a tiled column holds no cell with an axis of length 0")
                return
        self.t.putcol(name, values, startrow=start, nrow=count)
        if isinstance(self.cols[name], list):
            self.cols[name][start:start + count] = list(values)
        else:
            self.cols[name][start:start + count] = values

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def putvarcol(self, data):
        draw = data.draw
        start, count = self.rows(draw)
        name = draw(st.sampled_from(["V", "VA"] if "VA" in self.cols else ["V"]))
        cells = {}
        for i in range(count):
            if name == "VA":
                cells[f"r{i + 1}"] = np.arange(draw(st.integers(0, 3)), dtype=np.int64) + 16 * i
            else:
                cells[f"r{i + 1}"] = v_cell(self.layout["vt"], self.shape(draw, empty=not self.tiled_column), i)
        if name == "V" and self.layout["manager"].startswith("Tiled") and any(c.size == 0 for c in cells.values()):
            self.refused(lambda: self.t.putvarcol("V", cells, startrow=start, nrow=count), RuntimeError, "column V")
            return
        self.t.putvarcol(name, cells, startrow=start, nrow=count)
        for i in range(count):
            self.cols[name][start + i] = cells[f"r{i + 1}"]

    @precondition(lambda self: self.nrow and "D" in self.cols)
    @rule(data=st.data())
    def putcolslice(self, data):
        draw = data.draw
        start, count = self.rows(draw)
        width = self.cols["D"].shape[1]
        at = draw(st.integers(0, width - 1))
        part = draw(direct_cells(self.layout, count))[:, :1]
        self.t.putcolslice("D", part, [at], [at], startrow=start, nrow=count)
        self.cols["D"][start:start + count, at] = part[:, 0]

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def refused_call(self, data):
        choice = data.draw(st.integers(0, 3))
        n = self.nrow
        if choice == 0 and "D" in self.cols:
            self.refused(lambda: self.t.putcell("D", n - 1, np.ones(self.cols["D"].shape[1] + 1, np.int32)))
        elif choice == 1:
            self.refused(lambda: self.t.putcol("S", np.ones(n + 1, np.int32)))
        elif choice == 2:
            self.refused(lambda: self.t.removerows([n]), (RuntimeError, IndexError, ValueError))
        elif self.tiled_column and self.cube:
            self.refused(lambda: self.t.putcell("V", 0, v_cell(self.layout["vt"], self.cube + (1,), 0)))
        else:
            self.refused(lambda: self.t.putcell("V", 0, np.ones((2, 2, 2))))

    # ---- rows -------------------------------------------------------------------

    @rule(data=st.data(), k=st.sampled_from([0, 1, 2, 5, 30]))
    def addrows(self, data, k):
        self.add_rows(data.draw, k)

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def removerows(self, data):
        n = self.nrow
        every = data.draw(st.integers(0, 4)) == 0
        rows = list(range(n)) if every else sorted(set(data.draw(st.lists(st.integers(0, n - 1), max_size=4))))
        self.t.removerows(rows)
        self.remove_rows(set(rows))
        if every:
            event("every row removed")

    # ---- flushes, reopening, copies ----------------------------------------------

    @rule(how=st.sampled_from(["flush", "unlock", "reopen", "checkpoint"]))
    def flush(self, how):
        if how == "reopen":
            self.t.close()
            self.t = tables.table(self.path, readonly=False, ack=False)
        elif how == "checkpoint":
            # What the writer has taken is on disk for another process once it lets go.
            self.t.unlock()
            self.read_elsewhere()
        else:
            getattr(self.t, how)()

    @rule(how=st.sampled_from(["deep", "into"]))
    def copy(self, how):
        where = os.path.join(os.path.dirname(self.path), f"copy{len(self.copies)}")
        if how == "deep":
            self.t.flush()
            self.t.copy(where, deep=True)
        else:
            tables.taql(f"SELECT * INTO '{where}' FROM $1", tables=[self.t]).close()
        self.copies[where] = {name: list(held) if isinstance(held, list) else held.copy()
                              for name, held in self.cols.items()}

    def read_elsewhere(self):
        read = self.ask([self.path] + list(self.copies))
        assert_read(read[self.path], self.cols, self.path)
        for where, want in self.copies.items():
            assert_read(read[where], want, where)

    # ---- TaQL -------------------------------------------------------------------

    @rule(data=st.data())
    def update(self, data):
        choices = ["S"] + (["D"] if "D" in self.cols else []) + ["V"]
        name = data.draw(st.sampled_from(choices))
        if name == "S":
            tables.taql("UPDATE $1 SET S = S + 1 WHERE ROWID() % 2 == 0", tables=[self.t])
            self.cols["S"][::2] += 1
        elif name == "D":
            tables.taql("UPDATE $1 SET D = D + 16", tables=[self.t])
            self.cols["D"] += 16
        elif self.layout["vt"] == "bool":
            tables.taql("UPDATE $1 SET V = NOT V", tables=[self.t])
            self.cols["V"] = [c if c is None else ~c for c in self.cols["V"]]
        else:
            tables.taql("UPDATE $1 SET V = V * 2", tables=[self.t])
            self.cols["V"] = [c if c is None else c * 2 for c in self.cols["V"]]

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def insert(self, data):
        row = data.draw(st.integers(0, self.nrow - 1))
        tables.taql(f"INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == {row}", tables=[self.t])
        for name, held in self.cols.items():
            self.cols[name] = held + [held[row]] if isinstance(held, list) else np.concatenate([held, held[row:row + 1]])

    @precondition(lambda self: self.nrow)
    @rule(data=st.data())
    def delete(self, data):
        if data.draw(st.booleans()):
            row = data.draw(st.integers(0, self.nrow - 1))
            tables.taql(f"DELETE FROM $1 WHERE ROWID() == {row}", tables=[self.t])
            self.remove_rows({row})
        else:
            tables.taql("DELETE FROM $1 WHERE S % 3 == 1", tables=[self.t])
            self.remove_rows(set(np.flatnonzero(self.cols["S"] % 3 == 1)))

    # ---- checks -----------------------------------------------------------------

    @invariant()
    def reads_as_the_model(self):
        if not hasattr(self, "t"):
            return
        t = self.t
        assert t.nrows() == self.nrow
        if not self.nrow:
            return
        for name, want in self.cols.items():
            if isinstance(want, list):
                got = t.getvarcol(name)
                assert_column([got[f"r{r + 1}"] for r in range(self.nrow)], want, name)
            else:
                assert_column(t.getcol(name), want, name)
        row = self.nrow - 1
        for name, want in self.cols.items():
            assert same_cell(t.getcell(name, row), want[row]), (name, row)

    def teardown(self):
        if hasattr(self, "t"):
            self.t.close()
            self.read_elsewhere()


@pytest.mark.parametrize("manager", MANAGERS)
def test_stored_forms_read_back_as_the_model(tmp_path_factory, other, manager):
    # One run of examples for each manager of V, so that each gets its share of them.
    StoredForms.manager, StoredForms.root, StoredForms.ask = manager, tmp_path_factory, staticmethod(other)
    run_state_machine_as_test(StoredForms, settings=settings(randomized.budget(100), stateful_step_count=40))
