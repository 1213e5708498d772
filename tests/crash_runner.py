"""Kills a table operation at each of its file-changing calls and checks what is left.

    LD_PRELOAD=.../libtavorine_killshim.so python crash_runner.py WORKDIR CASE [CASE ...]

For each case: a forked child runs the operation once unarmed and counts its renames,
links, removals, directories made and removed, positioned writes, size changes and plain
writes (the shim counts them); then,
for each n up to that count, a fresh copy of the fixture is made, a forked child arms the
shim to die by SIGKILL at the n-th call and runs the operation, and this process opens
what is left and compares every column and keyword with NumPy's answer for the table
before and after the operation (for a created table: absent, or whole; for a removed one:
whole, or gone; for an image: its raster), and finds no journal left or set aside. The
files left, once opened, must then be those of the table before or after, name for name
and byte for byte, as an unarmed run leaves them; the temporaries a dead writer may leave
beside them (not yet renamed) are passed over, and a writable open must remove them from
the table's directory. Every few n the operation is run again on what is left, which must
then give the table after it. Prints one JSON line per case: the call count, how many runs
left the old and the new table, and every run that left something else.
"""
import contextlib
import ctypes
import json
import os
import re
import shutil
import sys

import numpy as np

from randomized import UNDER_SANITIZER
from tavorine import images, tables

NROW = 40


def calls_to_try(count):
    """The calls of a run of `count` at which a writer is killed (or a call fails): each in
    the ordinary build. Under the sanitizers (whose runtime ./run-tests preloads) the runs
    are there for the memory checks along every road, which the ordinary build's run of
    each call leaves to them: every other call and the last three, where a flush commits."""
    if not UNDER_SANITIZER:
        return range(1, count + 1)
    return sorted({n for n in range(1, count + 1) if n % 2 == 1} | set(range(max(1, count - 2), count + 1)))
SHIM = ctypes.CDLL(None)  # the preloaded shim's symbols, through the process's own scope
ALL_CALLS = 1 | 2 | 4 | 8
JOURNAL = ".tavorine-journal"


# ---- the table before: every storage manager and road of a cell --------------------------

def old_state():
    """Columns (in order), table keywords and column keywords of the fixture."""
    i = np.arange(NROW, dtype=np.int32)
    columns = {"I": i, "D": i * 0.5, "S": [f"s{r}" * (1 + r % 3) for r in range(NROW)],
               "K": (i // 7).astype(np.int32),
               "DATA": (np.arange(NROW * 4, dtype=np.float32) / 4).reshape(NROW, 4),
               "T": -np.arange(NROW * 3, dtype=np.float64).reshape(NROW, 3),
               "V": np.stack([i, i * i], axis=1)}
    colkeywords = {name: {} for name in columns}
    colkeywords["D"] = {"UNIT": "s"}
    return {"columns": columns, "keywords": {"telescope": "VLA", "version": 3}, "colkeywords": colkeywords}


def fixture(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("I", 0),
        tables.makescacoldesc("D", 0.0),
        tables.makescacoldesc("S", ""),
        tables.makescacoldesc("K", 0, datamanagertype="IncrementalStMan"),
        tables.makearrcoldesc("DATA", 0.0, shape=[4], valuetype="float", datamanagertype="TiledColumnStMan"),
        tables.makearrcoldesc("T", 0.0, shape=[3], valuetype="double", datamanagertype="TiledShapeStMan"),
        # No fixed shape: its cells go to the StandardStMan array file.
        tables.makearrcoldesc("V", 0, ndim=1, valuetype="int"),
    ])
    old = old_state()
    t = tables.table(path, desc, nrow=NROW, ack=False)
    for name, values in old["columns"].items():
        t.putcol(name, values)
    t.putkeywords(old["keywords"])
    t.putcolkeywords("D", old["colkeywords"]["D"])
    t.close()


def state_of(path, keywords=True):
    t = tables.table(path, ack=False)
    names = t.colnames()
    state = {"columns": {name: t.getcol(name) for name in names}}
    if keywords:
        state["keywords"] = t.getkeywords()
        state["colkeywords"] = {name: t.getcolkeywords(name) for name in names}
    t.close()
    return state


def equal(got, want):
    """Values, in order for dicts, against an answer made of dicts, lists, NumPy arrays
    and plain scalars."""
    if isinstance(want, dict):
        return isinstance(got, dict) and list(got) == list(want) and all(equal(got[k], w) for k, w in want.items())
    if isinstance(want, list):
        return isinstance(got, list) and len(got) == len(want) and all(equal(g, w) for g, w in zip(got, want))
    if isinstance(want, np.ndarray):
        got = np.asarray(got)
        return got.shape == want.shape and got.dtype == want.dtype and np.array_equal(got, want)
    return type(got) is type(want) and got == want


def keep_rows(state, keep):
    rows = np.flatnonzero(keep)
    state["columns"] = {k: ([v[r] for r in rows] if isinstance(v, list) else v[keep])
                        for k, v in state["columns"].items()}
    return state


def renamed(d, old, new):
    return {new if k == old else k: v for k, v in d.items()}


def drop_columns(state, *names):
    for part in ("columns", "colkeywords"):
        state[part] = {k: v for k, v in state[part].items() if k not in names}
    return state


def with_column(state, name, values, keywords=None):
    state["columns"][name] = values
    state["colkeywords"][name] = keywords or {}
    return state


def target(path):
    return path + "-made"


# ---- edits of the table, each with NumPy's answer -----------------------------------------

def writable(path):
    return tables.table(path, readonly=False, ack=False)


def op_removerows(path):
    t = writable(path)
    t.removerows([1, 5, 6, 30])
    t.close()


def new_removerows():
    keep = np.ones(NROW, bool)
    keep[[1, 5, 6, 30]] = False
    return keep_rows(old_state(), keep)


def op_delete(path):
    tables.taql(f"DELETE FROM '{path}' WHERE I % 3 == 0")


def new_delete():
    return keep_rows(old_state(), np.arange(NROW) % 3 != 0)


def op_update(path):
    tables.taql(f"UPDATE '{path}' SET I = I + 100, D = D * 2")


def new_update():
    state = old_state()
    state["columns"]["I"] = state["columns"]["I"] + 100
    state["columns"]["D"] = state["columns"]["D"] * 2
    return state


def op_insert(path):
    tables.taql(f"INSERT INTO '{path}' SELECT * FROM '{path}' WHERE I < 3")


def new_insert():
    state = old_state()
    state["columns"] = {k: (v + v[:3] if isinstance(v, list) else np.concatenate([v, v[:3]]))
                        for k, v in state["columns"].items()}
    return state


def op_alter_drop(path):
    tables.taql(f"ALTER TABLE '{path}' DROP COLUMN D")


def new_alter_drop():
    return drop_columns(old_state(), "D")


def op_alter_add(path):
    tables.taql(f"ALTER TABLE '{path}' ADD COLUMN N DOUBLE")


def new_alter_add():
    return with_column(old_state(), "N", np.zeros(NROW))


def op_alter_rename(path):
    tables.taql(f"ALTER TABLE '{path}' RENAME D TO DD")


def new_alter_rename():
    state = old_state()
    state["columns"] = renamed(state["columns"], "D", "DD")
    state["colkeywords"] = renamed(state["colkeywords"], "D", "DD")
    return state


def op_alter_keyword(path):
    tables.taql(f"ALTER TABLE '{path}' SET observer = 'me'")


def new_alter_keyword():
    state = old_state()
    state["keywords"]["observer"] = "me"
    return state


def put_new_values(t, rows):
    i = np.arange(rows, dtype=np.int32)
    t.putcol("I", i * 3)
    t.putcol("D", np.full(rows, 7.5))
    t.putcol("K", np.full(rows, 9, np.int32))
    t.putcol("DATA", np.ones((rows, 4), np.float32))
    t.putcol("T", np.full((rows, 3), 2.5))
    t.putcol("V", np.stack([-i, i + 5], axis=1))


def new_values(state, rows):
    i = np.arange(rows, dtype=np.int32)
    state["columns"].update({"I": i * 3, "D": np.full(rows, 7.5), "K": np.full(rows, 9, np.int32),
                             "DATA": np.ones((rows, 4), np.float32), "T": np.full((rows, 3), 2.5),
                             "V": np.stack([-i, i + 5], axis=1)})
    return state


def op_putcol(path):
    t = writable(path)
    put_new_values(t, NROW)
    t.flush()
    t.close()


def new_putcol():
    return new_values(old_state(), NROW)


def op_putcolslice(path):
    t = writable(path)
    t.putcolslice("DATA", np.full((NROW, 2), 5, np.float32), [1], [2])
    t.putcolslice("T", np.full((NROW, 1), 6.0), [2], [2])
    t.close()


def new_putcolslice():
    state = old_state()
    state["columns"]["DATA"][:, 1:3] = 5
    state["columns"]["T"][:, 2] = 6
    return state


# Rows removed, cells put into kept rows, rows added and filled, and a keyword, all in one
# flush: the rewrite road with every kind of pending edit at once.
MIXED_REMOVED, MIXED_ADDED = [2, 9, 10], 5


def mixed_added(rows):
    i = np.arange(rows, dtype=np.int32)
    return {"D": i * 0.25, "S": [f"n{r}" for r in range(rows)], "K": i % 2, "DATA": np.full((rows, 4), 3, np.float32),
            "T": np.full((rows, 3), -1.5), "V": np.stack([i, -i], axis=1)}


def edit_mixed(t):
    t.removerows(MIXED_REMOVED)
    t.putcell("D", 0, -1.0)
    t.putcell("S", 3, "kept")
    kept = NROW - len(MIXED_REMOVED)
    t.addrows(MIXED_ADDED)
    for name, values in mixed_added(MIXED_ADDED).items():
        t.putcol(name, values, startrow=kept)
    t.putcol("I", np.arange(kept + MIXED_ADDED, dtype=np.int32) * -2)
    t.putkeyword("mixed", True)


def new_mixed():
    keep = np.ones(NROW, bool)
    keep[MIXED_REMOVED] = False
    state = keep_rows(old_state(), keep)
    columns = state["columns"]
    columns["D"][0] = -1.0
    columns["S"][3] = "kept"
    for name, values in mixed_added(MIXED_ADDED).items():
        columns[name] = columns[name] + values if isinstance(values, list) else np.concatenate([columns[name], values])
    columns["I"] = np.arange(len(columns["D"]), dtype=np.int32) * -2
    state["keywords"]["mixed"] = True
    return state


def op_mixed(path):
    t = writable(path)
    edit_mixed(t)
    t.close()


ADDED = 50


def op_addrows(path):
    t = writable(path)
    t.addrows(ADDED)
    put_new_values(t, NROW + ADDED)
    t.putcol("S", ["x"] * ADDED, startrow=NROW)
    t.flush()
    t.close()


def new_addrows():
    state = new_values(old_state(), NROW + ADDED)
    state["columns"]["S"] = state["columns"]["S"] + ["x"] * ADDED
    return state


def op_addcols(path):
    t = writable(path)
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "added", "SPEC": {}, "COLUMNS": ["N"]}}
    t.addcols(tables.maketabdesc([tables.makescacoldesc("N", 0),
                                  tables.makearrcoldesc("W", 0.0, shape=[2], datamanagertype="TiledShapeStMan")]),
              dminfo)
    t.putcol("N", np.arange(NROW, dtype=np.int32) % 4)
    t.putcol("W", np.arange(NROW * 2, dtype=np.float64).reshape(NROW, 2))
    t.close()


def new_addcols():
    state = with_column(old_state(), "N", np.arange(NROW, dtype=np.int32) % 4)
    return with_column(state, "W", np.arange(NROW * 2, dtype=np.float64).reshape(NROW, 2))


def op_removecols(path):
    t = writable(path)
    t.removecols(["D", "T"])
    t.close()


def new_removecols():
    return drop_columns(old_state(), "D", "T")


def op_keywords(path):
    t = writable(path)
    t.putkeyword("observer", "me")
    t.putkeyword("version", 4)
    t.removekeyword("telescope")
    t.putcolkeyword("I", "UNIT", "Jy")
    t.removecolkeyword("D", "UNIT")
    t.close()


def new_keywords():
    state = old_state()
    state["keywords"] = {"version": 4, "observer": "me"}
    state["colkeywords"]["I"] = {"UNIT": "Jy"}
    state["colkeywords"]["D"] = {}
    return state


def op_imaging(path):
    tables.addImagingColumns(path, ack=False)


def new_imaging():
    zeros = np.zeros((NROW, 4), np.float32)
    state = with_column(old_state(), "MODEL_DATA", zeros,
                        {"CHANNEL_SELECTION": np.zeros((1, 2), np.int32)})
    with_column(state, "CORRECTED_DATA", zeros)
    return with_column(state, "IMAGING_WEIGHT", zeros)


def edit_check(new):
    def check(path):
        got = state_of(path)
        if equal(got, old_state()):
            return "old"
        if equal(got, new()):
            return "new"
        return "neither: " + ", ".join(got["columns"])
    return check


# A column alone in its StandardStMan file, large enough that a whole-column put writes
# a new file and renames it over the old one (the journal keeps the old file by a link),
# beside a cell put in place into the shared file.
WHOLE_ROWS = 5000


def whole_state(new=False):
    i = np.arange(WHOLE_ROWS, dtype=np.int32)
    x = np.sin(i * 0.01)
    if new:
        i = i.copy()
        i[3] = -3
        x = -x[::-1]
    return {"columns": {"I": i, "X": x}, "keywords": {}, "colkeywords": {"I": {}, "X": {}}}


def whole_fixture(path):
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0),
                               tables.makescacoldesc("X", 0.0, datamanagergroup="alone")])
    write_fixture(path, desc, whole_state())


def op_putcol_whole_file(path):
    t = writable(path)
    t.putcol("X", whole_state(new=True)["columns"]["X"])
    t.putcell("I", 3, -3)
    t.flush()
    t.close()


def write_fixture(path, desc, state):
    columns = state["columns"]
    t = tables.table(path, desc, nrow=len(next(iter(columns.values()))), ack=False)
    for name, values in columns.items():
        t.putcol(name, values)
    t.close()


def either_side(state):
    """The check of a table that `state(new=False)` or `state(new=True)` describes."""
    def check(path):
        got = state_of(path)
        for side in ("old", "new"):
            if equal(got, state(new=side == "new")):
                return side
        return "neither"
    return check


# Two Double columns in one StandardStMan file larger than the journal keeps whole (64
# KiB): a put of both writes a new file and renames it over the old one, the journal
# keeping the old file by a hard link made during the flush.
LINK_ROWS = 4400


def pair_state(new=False):
    x = np.arange(LINK_ROWS) * 0.5
    y = np.cos(np.arange(LINK_ROWS) * 0.01)
    if new:
        x, y = -y[::-1], x + 1
    return {"columns": {"X": x, "Y": y}, "keywords": {}, "colkeywords": {"X": {}, "Y": {}}}


def pair_fixture(path):
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("Y", 0.0)])
    write_fixture(path, desc, pair_state())


def op_putcol_backup_link(path):
    t = writable(path)
    for name, values in pair_state(new=True)["columns"].items():
        t.putcol(name, values)
    t.close()


def op_removerows_backup_link(path):
    t = writable(path)
    t.removerows([0, 7])
    t.close()


def new_removerows_backup_link():
    state = pair_state()
    keep = np.ones(LINK_ROWS, bool)
    keep[[0, 7]] = False
    return keep_rows(state, keep)


def check_removed_pair(path):
    got = state_of(path)
    return "old" if equal(got, pair_state()) else "new" if equal(got, new_removerows_backup_link()) else "neither"


# A Double column alone in its StandardStMan, put whole from an array large enough (4 MiB)
# that its new file is written at the put and renamed into place by the flush.
STAGED_ROWS = 1 << 19


def staged_state(new=False):
    return {"columns": {"X": np.arange(STAGED_ROWS) * (-0.5 if new else 0.25)}, "keywords": {}, "colkeywords": {"X": {}}}


def staged_fixture(path):
    write_fixture(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), staged_state())


def op_putcol_staged(path):
    t = writable(path)
    t.putcol("X", staged_state(new=True)["columns"]["X"])
    t.close()


# The same put into an IncrementalStMan column, whose file holds runs of equal values: the
# put builds the manager's file anew beside the old one.
def staged_ism_state(new=False):
    runs = np.repeat(np.arange(STAGED_ROWS // 64, dtype=np.int32), 64)
    return {"columns": {"N": runs * (-3 if new else 2)}, "keywords": {}, "colkeywords": {"N": {}}}


def staged_ism_fixture(path):
    write_fixture(path, tables.maketabdesc([tables.makescacoldesc("N", 0, datamanagertype="IncrementalStMan")]),
                  staged_ism_state())


def op_putcol_staged_ism(path):
    t = writable(path)
    t.putcol("N", staged_ism_state(new=True)["columns"]["N"])
    t.close()


# Two columns of one StandardStMan put whole into rows added to an empty table: the first
# put builds the manager's file beside the old one, the second writes its cells into that
# file, and the flush renames it into place. Large buckets keep the writes few.
PAIR_DMINFO = {"*1": {"TYPE": "StandardStMan", "NAME": "pair", "SPEC": {"BUCKETSIZE": 1 << 19}, "COLUMNS": ["K", "X"]}}


def staged_pair_state(new=False):
    # getcol of no rows gives an empty array of the default integer type.
    columns = {"K": np.arange(STAGED_ROWS, dtype=np.int64) * 3 - 5, "X": np.arange(STAGED_ROWS) * -0.5} if new else \
        {"K": np.zeros(0, np.int32), "X": np.zeros(0, np.int32)}
    return {"columns": columns, "keywords": {}, "colkeywords": {"K": {}, "X": {}}}


def staged_pair_fixture(path):
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype="int64"), tables.makescacoldesc("X", 0.0)])
    tables.table(path, desc, dminfo=PAIR_DMINFO, ack=False).close()


def op_putcol_staged_pair(path):
    t = writable(path)
    t.addrows(STAGED_ROWS)
    for name, values in staged_pair_state(new=True)["columns"].items():
        t.putcol(name, values)
    t.close()


# A Float [4] column alone in a TiledColumnStMan of 65536 rows, put whole: its manager is
# written anew beside the old files and renamed into place, not patched through the journal.
REPLACED_ROWS = 1 << 16


def replaced_state(new=False):
    f = (np.arange(REPLACED_ROWS * 4, dtype=np.float32) * (-0.5 if new else 0.25)).reshape(REPLACED_ROWS, 4)
    return {"columns": {"F": f}, "keywords": {}, "colkeywords": {"F": {}}}


def replaced_fixture(path):
    desc = tables.maketabdesc([tables.makearrcoldesc("F", 0.0, shape=[4], valuetype="float",
                                                     datamanagertype="TiledColumnStMan")])
    write_fixture(path, desc, replaced_state())


def op_putcol_replaced(path):
    t = writable(path)
    t.putcol("F", replaced_state(new=True)["columns"]["F"])
    t.close()


def op_alter_many(path):
    tables.taql(f"ALTER TABLE '{path}' RENAME D TO DD RENAME S TO SS ADD COLUMN X DOUBLE ADD COLUMN Y INT "
                "RENAME K TO KK DROP COLUMN KK")


def new_alter_many():
    state = old_state()
    for part in ("columns", "colkeywords"):
        state[part] = renamed(renamed(state[part], "D", "DD"), "S", "SS")
    drop_columns(state, "K")
    with_column(state, "X", np.zeros(NROW))
    return with_column(state, "Y", np.zeros(NROW, np.int32))


# ---- tables made and removed whole --------------------------------------------------------

def op_default_ms(path):
    tables.default_ms(target(path)).close()


MS_SUBTABLES = ["ANTENNA", "DATA_DESCRIPTION", "FEED", "FIELD", "FLAG_CMD", "HISTORY", "OBSERVATION", "POINTING",
                "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW", "STATE"]


def check_default_ms(path):
    made = target(path)
    if not os.path.exists(made):
        return "old"
    names = [made] + [os.path.join(made, s) for s in MS_SUBTABLES]
    for name in names:
        t = tables.table(name, ack=False)
        n = t.nrows()
        t.close()
        if n != 0:
            return f"{name} has {n} rows"
    t = tables.table(made, ack=False)
    keywords = t.getkeywords()
    t.close()
    missing = [s for s in MS_SUBTABLES if s not in keywords]
    return "new" if not missing else f"keywords missing: {missing}"


def made_check(want, keywords=True, more=None):
    """The table made at target(path): absent, or whole with `want` (and `more` true)."""
    def check(path):
        made = target(path)
        if not os.path.exists(made):
            return "old"
        if not equal(state_of(made, keywords), want()):
            return "the table made differs"
        return "new" if more is None or more(made) else "the table made is not bound as asked"
    return check


def op_tablecopy(path):
    tables.tablecopy(path, target(path))


COPY_DMINFO = {"*1": {"TYPE": "IncrementalStMan", "NAME": "rebound", "SPEC": {}, "COLUMNS": ["D"]}}


def op_tablecopy_dminfo(path):
    tables.tablecopy(path, target(path), dminfo=COPY_DMINFO)


def bound_to_ism(made):
    t = tables.table(made, ack=False)
    kind = t.getcoldesc("D")["dataManagerType"]
    t.close()
    return kind == "IncrementalStMan"


def sub_of(path):
    return os.path.join(os.path.dirname(path), "SUB")


def deep_fixture(path):
    """The fixture with a subtable beside it, which its keyword SUB refers to."""
    fixture(path)
    sub = tables.table(sub_of(path), tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=3, ack=False)
    sub.putcol("X", np.array([1.5, 2.5, 3.5]))
    sub.close()
    t = writable(path)
    t.putkeyword("SUB", "Table: " + sub_of(path))
    t.close()


def deep_target(path):
    return path + "-deep/copy"


def op_tablecopy_deep(path):
    tables.tablecopy(path, deep_target(path), deep=True)


def check_deep(path):
    """The deep copy: absent, or the copy and its subtable beside it both whole."""
    made = deep_target(path)

    def sub_whole():
        return equal(state_of(sub_of(made))["columns"], {"X": np.array([1.5, 2.5, 3.5])})

    if not os.path.exists(made):
        # The subtable's copy is put in place first: alone, it is whole.
        return "old" if not os.path.exists(sub_of(made)) or sub_whole() else "the subtable's copy, alone, differs"
    got = state_of(made)
    got["keywords"].pop("SUB", None)
    if not equal(got, old_state()):
        return "the copy differs"
    if not os.path.exists(sub_of(made)):
        return "the copy is there without its subtable"
    return "new" if sub_whole() else "the subtable's copy differs"


ASCII = "I D S\nI D S\n" + "".join(f"{r} {r * 0.25} w{r}\n" for r in range(NROW))


def op_fromascii(path):
    tables.tablefromascii(target(path), path + ".txt").close()


def new_fromascii():
    return {"columns": {"I": np.arange(NROW, dtype=np.int32), "D": np.arange(NROW) * 0.25,
                        "S": [f"w{r}" for r in range(NROW)]}}


MADE_ROWS = 5


def op_create(path, at=target):
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("S", ""),
                               tables.makearrcoldesc("DATA", 0.0, shape=[4], valuetype="float",
                                                     datamanagertype="TiledShapeStMan")])
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["I"]}}
    tables.table(at(path), desc, nrow=MADE_ROWS, dminfo=dminfo, ack=False).close()


def op_create_over(path):
    op_create(path, at=lambda p: p)


def new_create():
    return {"columns": {"I": np.zeros(MADE_ROWS, np.int32), "S": [""] * MADE_ROWS,
                        "DATA": np.zeros((MADE_ROWS, 4), np.float32)}}


def op_create_table(path):
    tables.taql(f"CREATE TABLE '{target(path)}' [id I4, name S] KEYWORDS telescope='VLA' LIMIT {MADE_ROWS}")


def new_create_table():
    return {"columns": {"id": np.zeros(MADE_ROWS, np.int32), "name": [""] * MADE_ROWS},
            "keywords": {"telescope": "VLA"}, "colkeywords": {"id": {}, "name": {}}}


def op_select_into(path):
    tables.taql(f"SELECT I, DATA, D * 2 AS D2 INTO '{target(path)}' FROM '{path}' WHERE I % 4 == 1")


def new_select_into():
    cols = old_state()["columns"]
    keep = np.arange(NROW) % 4 == 1
    return {"columns": {"I": cols["I"][keep], "DATA": cols["DATA"][keep], "D2": cols["D"][keep] * 2}}


def op_tabledelete(path):
    tables.tabledelete(path)


def op_droptable(path):
    tables.taql(f"DROPTABLE '{path}'")


def check_gone(path):
    if not os.path.lexists(path):
        return "new"
    return "old" if equal(state_of(path), old_state()) else "neither"


# ---- images -----------------------------------------------------------------------------

IMAGE_SHAPE = [3, 5, 4]


def image_values(scale):
    return (np.arange(np.prod(IMAGE_SHAPE), dtype=np.float32) * scale).reshape(IMAGE_SHAPE)


def image_fixture(path):
    im = images.image(path, shape=IMAGE_SHAPE)
    im.putdata(image_values(0.5))


def op_image_create(path):
    images.image(target(path), shape=IMAGE_SHAPE)


def op_image_replace(path):
    images.image(path, shape=IMAGE_SHAPE)


def op_image_putdata(path):
    images.image(path).putdata(image_values(-2.0))


def op_image_saveas(path):
    images.image(path).saveas(target(path))


def fits_of(path):
    return path + ".fits"


def image_tofits_fixture(path):
    """The image, and a FITS file of other values where its export will go."""
    image_fixture(path)
    images.image(path).tofits(fits_of(path))
    images.image(path).putdata(image_values(-2.0))


def op_image_tofits(path):
    images.image(path).tofits(fits_of(path))


def raster_of(path):
    im = images.image(path)
    data = im.getdata()
    if not path.endswith(".fits"):
        # The log subtable belongs to a whole image.
        log = tables.table(os.path.join(path, "logtable"), ack=False)
        log.close()
    return data


def image_check(at, old, new):
    def check(path):
        where = at(path)
        if old is None and not os.path.exists(where):
            return "old"
        got = raster_of(where)
        for name, want in (("old", old), ("new", new)):
            if want is not None and equal(got, want):
                return name
        return "neither"
    return check


# ---- a flush cut short, played back ------------------------------------------------------

def rebind_journal(path):
    """Binds the journal of a copied table to the copy, as if its writer had died there:
    the directory's device and inode in the header, and those of each file in the size
    and backup entries (layout in core/src/table/journal.hpp). A copied journal is otherwise
    never played back."""
    import struct
    journal = os.path.join(path, JOURNAL)
    if not os.path.exists(journal):
        return
    data = bytearray(open(journal, "rb").read())
    st = os.stat(path)
    data[12:28] = struct.pack("<QQ", st.st_dev, st.st_ino)
    (length,) = struct.unpack("<I", data[28:32])
    at = 32 + (0 if length == 0xFFFFFFFF else length)
    while len(data) - at >= 19:
        kind = data[at]
        (n,) = struct.unpack("<H", data[at + 1:at + 3])
        name = data[at + 3:at + 3 + n].decode()
        (size,) = struct.unpack("<Q", data[at + 11 + n:at + 19 + n])
        payload = at + 19 + n
        if payload + size > len(data):
            break
        if kind in (1, 3):
            target = name if kind == 1 else data[payload + 16:payload + size].decode()
            with contextlib.suppress(FileNotFoundError):
                f = os.stat(os.path.join(path, target))
                data[payload:payload + 16] = struct.pack("<QQ", f.st_dev, f.st_ino)
        at = payload + size
    open(journal, "wb").write(bytes(data))


def journal_bound_to_record(path):
    """Whether `path` holds a journal whose flush had not written its new record yet (the
    header's record is table.lock's, row count aside): one that will be played back."""
    import struct
    journal = os.path.join(path, JOURNAL)
    if not os.path.exists(journal):
        return False
    data = open(journal, "rb").read()
    (length,) = struct.unpack("<I", data[28:32])
    lock = open(os.path.join(path, "table.lock"), "rb").read()
    (stored,) = struct.unpack(">I", lock[260:264])
    record = bytearray(lock[264:264 + stored])
    record[20:24] = b"\0\0\0\0"
    return length == stored and data[32:32 + length] == bytes(record)


def journal_fixture(path):
    """The fixture with the journal of a full rewrite killed just before it completed."""
    fixture(path)
    scratch = path + "-count"
    shutil.copytree(path, scratch)
    read_end, write_end = os.pipe()
    in_child(lambda: op_removerows(scratch), 0, write_end)
    os.close(write_end)
    count = int(os.read(read_end, 64) or b"0")
    os.close(read_end)
    for n in range(count, 0, -1):
        shutil.rmtree(scratch)
        shutil.copytree(path, scratch)
        if in_child(lambda: op_removerows(scratch), n) == "killed" and journal_bound_to_record(scratch):
            break
    shutil.rmtree(path)
    os.rename(scratch, path)
    assert os.path.exists(os.path.join(path, JOURNAL))


CASES = {
    "removerows": (op_removerows, edit_check(new_removerows)),
    "delete": (op_delete, edit_check(new_delete)),
    "update": (op_update, edit_check(new_update)),
    "insert": (op_insert, edit_check(new_insert)),
    "alter_drop": (op_alter_drop, edit_check(new_alter_drop)),
    "alter_add": (op_alter_add, edit_check(new_alter_add)),
    "alter_rename": (op_alter_rename, edit_check(new_alter_rename)),
    "alter_keyword": (op_alter_keyword, edit_check(new_alter_keyword)),
    "putcol": (op_putcol, edit_check(new_putcol)),
    "putcolslice": (op_putcolslice, edit_check(new_putcolslice)),
    "putcol_whole_file": (op_putcol_whole_file, either_side(whole_state), whole_fixture),
    "putcol_backup_link": (op_putcol_backup_link, either_side(pair_state), pair_fixture),
    "removerows_backup_link": (op_removerows_backup_link, check_removed_pair, pair_fixture),
    "putcol_staged": (op_putcol_staged, either_side(staged_state), staged_fixture),
    "putcol_staged_ism": (op_putcol_staged_ism, either_side(staged_ism_state), staged_ism_fixture),
    "putcol_replaced": (op_putcol_replaced, either_side(replaced_state), replaced_fixture),
    "putcol_staged_pair": (op_putcol_staged_pair, either_side(staged_pair_state), staged_pair_fixture),
    "alter_many": (op_alter_many, edit_check(new_alter_many)),
    "addrows": (op_addrows, edit_check(new_addrows)),
    "mixed": (op_mixed, edit_check(new_mixed)),
    "addcols": (op_addcols, edit_check(new_addcols)),
    "removecols": (op_removecols, edit_check(new_removecols)),
    "keywords": (op_keywords, edit_check(new_keywords)),
    "imaging_columns": (op_imaging, edit_check(new_imaging)),
    "journal_playback": (op_putcol, edit_check(new_putcol), journal_fixture),
    "default_ms": (op_default_ms, check_default_ms),
    "create": (op_create, made_check(new_create, keywords=False)),
    "create_over": (op_create_over, edit_check(lambda: dict(new_create(), keywords={}, colkeywords={
        "I": {}, "S": {}, "DATA": {}}))),
    "create_table": (op_create_table, made_check(new_create_table)),
    "select_into": (op_select_into, made_check(new_select_into, keywords=False)),
    "tablecopy": (op_tablecopy, made_check(old_state)),
    "tablecopy_dminfo": (op_tablecopy_dminfo, made_check(old_state, more=bound_to_ism)),
    "tablecopy_deep": (op_tablecopy_deep, check_deep, deep_fixture),
    "tablefromascii": (op_fromascii, made_check(new_fromascii, keywords=False)),
    "tabledelete": (op_tabledelete, check_gone),
    "droptable": (op_droptable, check_gone),
    "image_create": (op_image_create, image_check(target, None, np.zeros(IMAGE_SHAPE, np.float32)), image_fixture),
    "image_replace": (op_image_replace, image_check(lambda p: p, image_values(0.5), np.zeros(IMAGE_SHAPE, np.float32)),
                      image_fixture),
    "image_putdata": (op_image_putdata, image_check(lambda p: p, image_values(0.5), image_values(-2.0)),
                      image_fixture),
    "image_saveas": (op_image_saveas, image_check(target, None, image_values(0.5)), image_fixture),
    "image_tofits": (op_image_tofits, image_check(fits_of, image_values(0.5), image_values(-2.0)),
                     image_tofits_fixture),
}


def journals_left(path):
    """Journals left or set aside in `path` or the table made beside it once it has been
    opened: none, as nothing but the killed operation itself wrote to the table."""
    found = []
    for top in (path, target(path)):
        for root, _, files in os.walk(top):
            found += [os.path.join(root, f) for f in files
                      if f == JOURNAL or f.startswith("tavorine-journal-set-aside-")]
    return found


def in_child(work, n, report_fd=None):
    """Runs `work` in a forked child armed to die at call n; the child's call count goes
    to report_fd. Returns how the child ended: 'killed', 'done' or 'failed'."""
    pid = os.fork()
    if pid == 0:
        code = 0
        try:
            SHIM.killshim_arm(ALL_CALLS, n)
            work()
            count = SHIM.killshim_count()
            SHIM.killshim_arm(0, 0)
            if report_fd is not None:
                os.write(report_fd, str(count).encode())
        except BaseException as e:  # noqa: BLE001 - the child reports any failure
            SHIM.killshim_arm(0, 0)
            try:
                os.write(2, f"child failed: {e!r}\n".encode())
            except OSError:
                pass
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        return "killed"
    return "done" if os.WEXITSTATUS(status) == 0 else "failed"


# A temporary of a replacement, ".{name}.tavorine-{kind}-{pid}-{seq}" (a file, or the
# directory of a table or image made whole): a writer killed before its rename leaves it,
# and it is no part of the table; the next writer's open removes those of dead processes
# from the table's directory.
TEMPORARY = re.compile(r"^\..+\.tavorine-(?:tmp|image|fits)-(\d+)-\d+$")
# A journal set aside by an open (another writer committed after the flush that wrote it).
SET_ASIDE = re.compile(r"^tavorine-journal-set-aside-\d+-\d+$")


def of_dead_writer(part):
    m = TEMPORARY.match(part)
    if not m:
        return False
    try:
        os.kill(int(m.group(1)), 0)
    except ProcessLookupError:
        return True
    return False


def files_of(base, tag, left):
    """Every file of the run `tag` under base (its table, and what it made beside it as
    tag-made, tag-deep, ... or their temporaries): its name with the tag replaced by "@"
    -> its bytes. Temporaries of dead writers are passed over, and so is a journal set
    aside when the table left is the new one."""
    files = {}
    for entry in os.listdir(base):
        if entry != tag and not entry.lstrip(".").startswith((tag + "-", tag + ".")):
            continue
        top = os.path.join(base, entry)
        walk = os.walk(top) if os.path.isdir(top) else [(base, [], [entry])]
        for folder, _, names in walk:
            for n in names:
                name = os.path.relpath(os.path.join(folder, n), base)
                parts = name.split(os.sep)
                if any(of_dead_writer(p) for p in parts) or (left == "new" and SET_ASIDE.match(parts[-1])):
                    continue
                with open(os.path.join(folder, n), "rb") as f:
                    data = f.read()
                files[name.replace(tag, "@", 1)] = lock_record(data) if n == "table.lock" else data
    return files


def lock_record(data):
    """table.lock up to the end of its synchronisation record: what follows it (a flush's
    random commit mark, stale bytes) is read by no one and differs from run to run."""
    if len(data) < 264:
        return data
    return data[:264 + int.from_bytes(data[260:264], "big")]


def files_differ(got, want):
    """How two snapshots of files_of differ (names, sizes, bytes), or None."""
    if sorted(got) != sorted(want):
        return {"files_only_left": sorted(set(got) - set(want)), "files_missing": sorted(set(want) - set(got))}
    changed = [(n, len(got[n]), len(want[n])) for n in sorted(got) if got[n] != want[n]]
    return {"files_changed": changed} if changed else None


# Tables an operation puts in place whole before the rest, each of them whole or absent on
# its own: the subtable's copy is renamed into place before the copy that refers to it.
MADE_FIRST = {"tablecopy_deep": "@-deep/SUB/"}


def under(files, prefix):
    return {k: v for k, v in files.items() if k.startswith(prefix)}


def left_files(base, tag, left, case, new):
    """files_of the run, less a table made first when it stands whole as it does after."""
    files = files_of(base, tag, left)
    prefix = MADE_FIRST.get(case)
    if left == "old" and prefix and under(files, prefix) == under(new, prefix):
        files = {k: v for k, v in files.items() if not k.startswith(prefix)}
    return files


def temporaries_left(path):
    """The temporaries a writable open leaves in the table's directory (none: it removes
    those of dead writers)."""
    if not os.path.isfile(os.path.join(path, "table.dat")):
        return []
    tables.table(path, readonly=False, ack=False).close()
    return [n for n in os.listdir(path) if TEMPORARY.match(n)]


def hard_linked(path):
    """Whether a file of the table directory has a second link (a backup the journal
    keeps of a replaced file, the kill having come before its replacement)."""
    if not os.path.isdir(path):
        return False
    return any(os.lstat(os.path.join(path, n)).st_nlink > 1 for n in os.listdir(path)
               if os.path.isfile(os.path.join(path, n)))


def copy_beside(template, path):
    """Copies the files made beside the template table (its ASCII text, a FITS file) beside
    the copy at path."""
    for suffix in (".txt", ".fits"):
        if os.path.exists(template + suffix):
            shutil.copy(template + suffix, path + suffix)


def run_case(workdir, name):
    op, check, make = (CASES[name] + (fixture,))[:3]
    base = os.path.join(workdir, name)
    os.makedirs(base)
    template = os.path.join(base, "template")
    make(template)
    with open(template + ".txt", "w") as f:
        f.write(ASCII)

    def fresh(tag):
        path = os.path.join(base, tag)
        shutil.copytree(template, path)
        copy_beside(template, path)
        rebind_journal(path)
        return path

    dry = fresh("dry")
    read_end, write_end = os.pipe()
    ended = in_child(lambda: op(dry), 0, write_end)
    os.close(write_end)
    count = int(os.read(read_end, 64) or b"0")
    os.close(read_end)
    result = {"case": name, "calls": count, "old": 0, "new": 0, "linked": 0, "bad": []}
    if ended != "done" or check(dry) != "new":
        result["bad"].append({"n": 0, "ended": ended, "left": check(dry)})
        return result
    # The files of the table before and after, as they are on disk once opened.
    before = fresh("before")
    check(before)
    snapshots = {side: files_of(base, tag, side) for side, tag in (("old", "before"), ("new", "dry"))}
    for n in calls_to_try(count):
        path = fresh(f"n{n}")
        ended = in_child(lambda: op(path), n)
        result["linked"] += hard_linked(path)
        try:
            left = check(path)
        except Exception as e:  # noqa: BLE001 - what the table says is the finding
            left = f"unreadable: {e}"
        if left in ("old", "new"):
            result[left] += 1
            differ = files_differ(left_files(base, f"n{n}", left, name, snapshots["new"]), snapshots[left])
            if differ:
                result["bad"].append({"n": n, "ended": ended, "left": left, **differ})
        else:
            result["bad"].append({"n": n, "ended": ended, "left": left})
            continue
        if journals := journals_left(path):
            result["bad"].append({"n": n, "ended": ended, "journals": journals})
        if n % 4 == 1 and left == "old":
            # The operation, run again on what the kill left, succeeds.
            again = in_child(lambda: op(path), 0)
            if again != "done" or check(path) != "new":
                result["bad"].append({"n": n, "ended": ended, "retry": again, "left": check(path)})
            elif differ := files_differ(files_of(base, f"n{n}", "new"), snapshots["new"]):
                result["bad"].append({"n": n, "ended": ended, "retry": again, **differ})
        if stray := temporaries_left(path):
            result["bad"].append({"n": n, "ended": ended, "temporaries_after_writable_open": stray})
    return result


def main():
    workdir = sys.argv[1]
    for name in sys.argv[2:]:
        print(json.dumps(run_case(workdir, name)), flush=True)


if __name__ == "__main__":
    main()
