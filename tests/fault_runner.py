"""Makes a flush fail at each of its file-changing calls and checks what is left.

    LD_PRELOAD=.../libtavorine_killshim.so python fault_runner.py WORKDIR CASE [CASE ...]

Where crash_runner.py kills the writer at a call, this makes that one call fail with an
error number (ENOSPC, EIO and EDQUOT in turn) and lets the writer go on, as a full disk
or a failing device would. For each case the edits are made on a fresh copy of the
fixture, the shim is armed for the n-th call (n = 1 .. the calls of an unarmed flush) and
the flush (or the TaQL statement) is run; then:

1. another process (one reader, started once, without the shim armed) opens the table
   and finds it as it was, or, only when the flush had committed before the failure, as
   the edits make it;
2. the writing process still reads every edit through its own table object, and a
   later flush, unarmed, writes them (a statement that failed is run again instead);
3. the reader then finds the table as the edits make it, and no journal is left.

After a failed flush no file of the table has more blocks than before: the undo needs no
space (a hole written into is punched again).

Prints one JSON line per case: the call count, the runs that failed or went through,
and every run that broke one of the rules.
"""
import errno
import json
import os
import shutil
import subprocess
import sys

import numpy as np

import crash_runner as cr
from tavorine import tables

SHIM = cr.SHIM
# Syncs are counted too (an fsync that fails is a write that did not reach the disk), and
# opens that may create a file (a full disk or quota refuses a new inode).
CALLS = cr.ALL_CALLS | 16 | 32
ERRORS = (errno.ENOSPC, errno.EIO, errno.EDQUOT)


def table_state(t):
    """What the writer's own table object reads: the form of crash_runner.state_of."""
    names = t.colnames()
    return {"columns": {name: t.getcol(name) for name in names}, "keywords": t.getkeywords(),
            "colkeywords": {name: t.getcolkeywords(name) for name in names}}


# ---- fixtures of their own roads ----------------------------------------------------------

# A 100-row table that 10000 appended rows send down the rewrite road (a few appended rows
# grow its files in place).
SMALL, APPENDED = 100, 10000


def appended_state(new=False):
    n = SMALL + APPENDED if new else SMALL
    i = np.arange(n, dtype=np.int32)
    return {"columns": {"I": i * (3 if new else 1), "X": i * (0.5 if new else 0.25)}, "keywords": {},
            "colkeywords": {"I": {}, "X": {}}}


def appended_fixture(path):
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("X", 0.0)])
    cr.write_fixture(path, desc, appended_state())


def edit_appended(t):
    t.addrows(APPENDED)
    for name, values in appended_state(new=True)["columns"].items():
        t.putcol(name, values)


# A table made with rows it never wrote: their cells are holes of its files. Half of them
# put: the flush writes into the holes in place (a whole column would be a new file).
HOLE_ROWS = 20000


def holes_state(new=False):
    x = np.zeros(HOLE_ROWS)
    if new:
        x[:HOLE_ROWS // 2] = np.arange(HOLE_ROWS // 2) * 0.5 + 1
    return {"columns": {"X": x}, "keywords": {}, "colkeywords": {"X": {}}}


def holes_fixture(path):
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=HOLE_ROWS, ack=False).close()


def edit_holes(t):
    t.putcol("X", holes_state(new=True)["columns"]["X"][:HOLE_ROWS // 2])


def edit_pair(t):
    for name, values in cr.pair_state(new=True)["columns"].items():
        t.putcol(name, values)


def edit_whole_file(t):
    t.putcol("X", cr.whole_state(new=True)["columns"]["X"])
    t.putcell("I", 3, -3)


def edit_addrows(t):
    t.addrows(cr.ADDED)
    cr.put_new_values(t, cr.NROW + cr.ADDED)
    t.putcol("S", ["x"] * cr.ADDED, startrow=cr.NROW)


def edit_addcols(t):
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "added", "SPEC": {}, "COLUMNS": ["N"]}}
    t.addcols(tables.maketabdesc([tables.makescacoldesc("N", 0),
                                  tables.makearrcoldesc("W", 0.0, shape=[2], datamanagertype="TiledShapeStMan")]),
              dminfo)
    t.putcol("N", np.arange(cr.NROW, dtype=np.int32) % 4)
    t.putcol("W", np.arange(cr.NROW * 2, dtype=np.float64).reshape(cr.NROW, 2))


def edit_keywords(t):
    t.putkeyword("observer", "me")
    t.putkeyword("version", 4)
    t.removekeyword("telescope")
    t.putcolkeyword("I", "UNIT", "Jy")
    t.removecolkeyword("D", "UNIT")


def edit_putcolslice(t):
    t.putcolslice("DATA", np.full((cr.NROW, 2), 5, np.float32), [1], [2])
    t.putcolslice("T", np.full((cr.NROW, 1), 6.0), [2], [2])



def edit_putcells(t):
    # Cell by cell in row order: each goes onto the end of its column's last pending block.
    new = cr.new_putcol()["columns"]
    for row in range(cr.NROW):
        for name in ("I", "D", "K", "DATA", "T", "V"):
            t.putcell(name, row, new[name][row])


# A tiled column without a fixed shape whose rows were added and flushed by this process
# before any cell came: they hold stand-ins, and the first real cell has the flush lay the
# manager out anew for its shape.
STANDIN_ROWS = 15
STANDIN_CELL = np.arange(6.0).reshape(2, 3) + 1


def standin_state(new=False):
    c = np.zeros((STANDIN_ROWS, 2, 3) if new else (STANDIN_ROWS, 1, 1))
    if new:
        c[3] = STANDIN_CELL
    return {"columns": {"C": c, "S": np.zeros(STANDIN_ROWS, np.int32)}, "keywords": {}, "colkeywords": {"C": {}, "S": {}}}


def standin_fixture(path):
    desc = tables.maketabdesc([tables.makearrcoldesc("C", 0.0, ndim=2, datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="G"), tables.makescacoldesc("S", 0)])
    tables.table(path, desc, nrow=0, ack=False).close()


def edit_standin(t):
    t.addrows(STANDIN_ROWS)
    t.flush()
    t.putcell("C", 3, STANDIN_CELL)


# A TiledShapeStMan cube whose row axis no longer matches the row count (damaged to 9 for
# 5 rows): an added row has its column written anew, never the cube grown in place.
CUBE_ROWS = 5


def cube_state(new=False):
    d = np.arange(1, 6 * CUBE_ROWS + 1, dtype=np.int32).reshape(CUBE_ROWS, 2, 3)
    if new:
        d = np.concatenate([d, np.full((1, 2, 3), -7, np.int32)])
    return {"columns": {"D": d}, "keywords": {}, "colkeywords": {"D": {}}}


def cube_fixture(path):
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0, shape=[2, 3], datamanagertype="TiledShapeStMan",
                                                     datamanagergroup="HC")])
    cr.write_fixture(path, desc, cube_state())
    header = os.path.join(path, "table.f0")
    with open(header, "rb") as f:
        data = f.read()
    # The cube shape as an IPosition: version 1, three extents, stored order [3, 2, rows].
    shape = b"IPosition" + b"".join(v.to_bytes(4, "big") for v in (1, 3, 3, 2))
    at = data.index(shape + CUBE_ROWS.to_bytes(4, "big")) + len(shape)
    with open(header, "wb") as f:
        f.write(data[:at] + (9).to_bytes(4, "big") + data[at + 4:])


def edit_cube(t):
    t.addrows(1)
    t.putcell("D", CUBE_ROWS, np.full((2, 3), -7, np.int32))


def edit_staged_pair(t):
    t.addrows(cr.STAGED_ROWS)
    for name, values in cr.staged_pair_state(new=True)["columns"].items():
        t.putcol(name, values)


# Per case: (edits of a writable table object, or a statement run whole; the check of the
# table on disk, as crash_runner's; the table after; the fixture).
CASES = {
    "putcol": (lambda t: cr.put_new_values(t, cr.NROW), cr.edit_check(cr.new_putcol), cr.new_putcol, cr.fixture),
    "putcolslice": (edit_putcolslice, cr.edit_check(cr.new_putcolslice), cr.new_putcolslice, cr.fixture),
    "addrows": (edit_addrows, cr.edit_check(cr.new_addrows), cr.new_addrows, cr.fixture),
    "removerows": (lambda t: t.removerows([1, 5, 6, 30]), cr.edit_check(cr.new_removerows), cr.new_removerows,
                   cr.fixture),
    "addcols": (edit_addcols, cr.edit_check(cr.new_addcols), cr.new_addcols, cr.fixture),
    "removecols": (lambda t: t.removecols(["D", "T"]), cr.edit_check(cr.new_removecols), cr.new_removecols,
                   cr.fixture),
    "keywords": (edit_keywords, cr.edit_check(cr.new_keywords), cr.new_keywords, cr.fixture),
    "mixed": (cr.edit_mixed, cr.edit_check(cr.new_mixed), cr.new_mixed, cr.fixture),
    "putcells": (edit_putcells, cr.edit_check(cr.new_putcol), cr.new_putcol, cr.fixture),
    "standin_relayout": (edit_standin, cr.either_side(standin_state), lambda: standin_state(new=True),
                         standin_fixture),
    "cube_rebuilt": (edit_cube, cr.either_side(cube_state), lambda: cube_state(new=True), cube_fixture),
    "rewrite_appended": (edit_appended, cr.either_side(appended_state), lambda: appended_state(new=True),
                         appended_fixture),
    "holes": (edit_holes, cr.either_side(holes_state), lambda: holes_state(new=True), holes_fixture),
    "whole_file": (edit_whole_file, cr.either_side(cr.whole_state), lambda: cr.whole_state(new=True),
                   cr.whole_fixture),
    "backup_link": (edit_pair, cr.either_side(cr.pair_state), lambda: cr.pair_state(new=True), cr.pair_fixture),
    "update": (cr.op_update, cr.edit_check(cr.new_update), None, cr.fixture),
    "delete": (cr.op_delete, cr.edit_check(cr.new_delete), None, cr.fixture),
    "insert": (cr.op_insert, cr.edit_check(cr.new_insert), None, cr.fixture),
    "alter_add": (cr.op_alter_add, cr.edit_check(cr.new_alter_add), None, cr.fixture),
    "alter_drop": (cr.op_alter_drop, cr.edit_check(cr.new_alter_drop), None, cr.fixture),
    "alter_keyword": (cr.op_alter_keyword, cr.edit_check(cr.new_alter_keyword), None, cr.fixture),
    # The journal of a writer killed in its flush, played back by the next writer's open.
    "journal_playback": (cr.op_putcol, cr.edit_check(cr.new_putcol), None, cr.journal_fixture),
    "select_into": (cr.op_select_into, cr.made_check(cr.new_select_into, keywords=False), None, cr.fixture),
    # Whole files written at the put and renamed into place by the flush.
    "staged": (lambda t: t.putcol("X", cr.staged_state(new=True)["columns"]["X"]), cr.either_side(cr.staged_state),
               lambda: cr.staged_state(new=True), cr.staged_fixture),
    "staged_ism": (lambda t: t.putcol("N", cr.staged_ism_state(new=True)["columns"]["N"]),
                   cr.either_side(cr.staged_ism_state), lambda: cr.staged_ism_state(new=True), cr.staged_ism_fixture),
    "staged_pair": (edit_staged_pair, cr.either_side(cr.staged_pair_state), lambda: cr.staged_pair_state(new=True),
                    cr.staged_pair_fixture),
    "replaced": (lambda t: t.putcol("F", cr.replaced_state(new=True)["columns"]["F"]),
                 cr.either_side(cr.replaced_state), lambda: cr.replaced_state(new=True), cr.replaced_fixture),
    "removerows_backup_link": (lambda t: t.removerows([0, 7]), cr.check_removed_pair, cr.new_removerows_backup_link,
                               cr.pair_fixture),
}
# The calls that make or change a table whole, as the crash tests kill them: each run
# whole with an error at one of its calls (the crash tests' checks: absent or whole).
for _name in ("alter_rename", "alter_many", "imaging_columns", "default_ms", "create", "create_over", "create_table",
              "tablecopy", "tablecopy_deep", "tablefromascii", "image_create", "image_replace", "image_putdata",
              "image_saveas", "image_tofits"):
    _op, _check, *_made = cr.CASES[_name]
    CASES[_name] = (_op, _check, None, _made[0] if _made else cr.fixture)
# The same edits through a table opened without locking, whose flush writes no record in
# table.lock: the removal of its journal is what completes it.
NOLOCK = "@nolock"
for _name in ("putcol", "addrows", "removerows", "rewrite_appended", "keywords", "addcols", "removecols", "putcells",
              "putcolslice", "staged", "cube_rebuilt", "mixed"):
    CASES[_name + NOLOCK] = CASES[_name]


# Puts that write files at the put itself, staged beside the table and renamed into place
# by the flush: the error comes at one of the put's calls instead. A put whose staging
# fails keeps its values pending for the flush, as a put that is not staged does. Per case: what is done
# unarmed first, the put (which the writer makes again after a failure), and the case of
# CASES whose check, result and fixture it shares.
AT_PUT = "@put"
PUT_CASES = {
    "staged": (None, CASES["staged"][0]),
    "staged_pair": (lambda t: t.addrows(cr.STAGED_ROWS),
                    lambda t: [t.putcol(name, values)
                               for name, values in cr.staged_pair_state(new=True)["columns"].items()]),
}
for _name in PUT_CASES:
    CASES[_name + AT_PUT] = CASES[_name]


# The same edits written by a flush that another call makes first: the lock given up, the
# table closed, a query or a sort of it, a TaQL query of the table object, its data
# managers asked for.
TRIGGERS = {"@unlock": lambda t: t.unlock(), "@close": lambda t: t.close(),
            "@query": lambda t: t.query("I > 3").nrows(), "@sort": lambda t: t.sort("I").nrows(),
            "@select": lambda t: t.taql("SELECT * FROM $1 WHERE I > 3").nrows(),
            "@getdminfo": lambda t: t.getdminfo()}
for _trigger in TRIGGERS:
    CASES["putcol" + _trigger] = CASES["putcol"]


# ---- the reader: another process -----------------------------------------------------------

def reader_main():
    """Answers lines "CASE PATH" with the case's check of PATH as another process sees it."""
    for line in sys.stdin:
        name, path = line.rstrip("\n").split(" ", 1)
        try:
            left = CASES[name][1](path)
        except Exception as e:  # noqa: BLE001 - what the table says is the finding
            left = f"unreadable: {e}"
        print(json.dumps(left), flush=True)


class Reader:
    def __init__(self):
        env = dict(os.environ)
        # Without the shim, but with whatever else is preloaded (the sanitizers' runtime,
        # which a sanitizer build of the module needs to load).
        kept = [p for p in env.get("LD_PRELOAD", "").split(":") if p and "killshim" not in os.path.basename(p)]
        env["LD_PRELOAD"] = ":".join(kept)
        self.proc = subprocess.Popen([sys.executable, __file__, "--reader"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=env)

    def check(self, name, path):
        self.proc.stdin.write(f"{name} {path}\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


# ---- the runs -------------------------------------------------------------------------------

def sparse_copy(src, dst):
    """Copies a file leaving its zero blocks out (holes), as the table made them."""
    with open(src, "rb") as f, open(dst, "wb") as g:
        data = f.read()
        for at in range(0, len(data), 4096):
            block = data[at:at + 4096]
            if block.count(0) != len(block):
                g.seek(at)
                g.write(block)
        g.truncate(len(data))
    shutil.copystat(src, dst)


def blocks_of(path):
    """File name -> blocks allocated to it, for the files of the table directory."""
    return {n: os.lstat(os.path.join(path, n)).st_blocks for n in os.listdir(path)
            if os.path.isfile(os.path.join(path, n))}


def attempt(run, n, err):
    """Runs `run` (a flush, a statement or a put) with the n-th call failing with err; gives
    the error raised (or None) and the calls counted."""
    SHIM.killshim_fail(err)
    SHIM.killshim_arm(CALLS, n)
    raised = None
    try:
        run()
    except Exception as e:  # noqa: BLE001 - the call is to fail
        raised = e
    count = SHIM.killshim_count()
    SHIM.killshim_arm(0, 0)
    SHIM.killshim_fail(0)
    return raised, count


def copies_of_fixture(workdir, name, make):
    """A function giving the path of a new copy of the case's fixture, made once."""
    base = os.path.join(workdir, name)
    os.makedirs(base)
    template = os.path.join(base, "template")
    make(template)
    with open(template + ".txt", "w") as f:
        f.write(cr.ASCII)

    def copy(tag):
        path = os.path.join(base, tag)
        shutil.copytree(template, path, copy_function=sparse_copy)
        cr.copy_beside(template, path)
        cr.rebind_journal(path)  # a journal the fixture holds, as if its writer had died here
        return path
    return copy


def armed_runs(name, fresh, run, after_dry, reader, result):
    """Runs the case once unarmed on a fresh copy (`after_dry(path, t)` ends it), then
    once with an error at each call it made, yielding (path, table object, the blocks of
    the files before, the error raised, the finding's start) for each armed run."""
    path, t = fresh("dry")
    raised, result["calls"] = attempt(run(path, t), 0, 0)
    after_dry(path, t)
    if raised is not None or reader.check(name, path) != "new":
        result["bad"].append({"n": 0, "raised": repr(raised), "left": reader.check(name, path)})
        return
    for n in cr.calls_to_try(result["calls"]):
        err = ERRORS[n % len(ERRORS)]
        path, t = fresh(f"n{n}")
        blocks = blocks_of(path)
        raised, _ = attempt(run(path, t), n, err)
        result["failed" if raised is not None else "went_through"] += 1
        yield path, t, blocks, raised, {"n": n, "errno": errno.errorcode[err], "raised": repr(raised)}


def new_result(name):
    return {"case": name, "calls": 0, "failed": 0, "went_through": 0, "bad": []}


def run_case(workdir, name, reader):
    edit, check, new, make = CASES[name]
    copy = copies_of_fixture(workdir, name, make)

    def fresh(tag):
        path = copy(tag)
        if new is None:  # a statement, run whole
            return path, None
        t = tables.table(path, readonly=False, ack=False, lockoptions="nolock") if name.endswith(NOLOCK) \
            else cr.writable(path)
        edit(t)
        return path, t

    trigger = next((TRIGGERS[k] for k in TRIGGERS if name.endswith(k)), None)

    def run(path, t):
        if t is None:
            return lambda: edit(path)
        return t.flush if trigger is None else lambda: trigger(t)

    result = new_result(name)
    for path, t, blocks, raised, bad in armed_runs(name, fresh, run, lambda path, t: t is not None and t.close(), reader, result):
        # 1. Another process reads the table as it was; as the edits make it only when the
        # flush went through. (A flush whose record was written before a failure holds, but
        # no call the shim fails comes after the record.)
        left = reader.check(name, path)
        if left != ("new" if raised is None else "old"):
            result["bad"].append(dict(bad, left=left))
        # The undo gave the files no block they did not have (a hole stays a hole): on a
        # full disk it needs none.
        if raised is not None and (grown := {k: (blocks[k], v) for k, v in blocks_of(path).items()
                                             if k in blocks and v > blocks[k]}):
            result["bad"].append(dict(bad, blocks_grown=grown))
        # 2. The writer reads its edits, and a later flush writes them.
        try:
            if t is not None:
                if not cr.equal(table_state(t), new()):
                    result["bad"].append(dict(bad, own_reads="differ from the edits"))
                t.flush()
                t.close()
            elif raised is not None:
                edit(path)
        except Exception as e:  # noqa: BLE001 - the finding
            result["bad"].append(dict(bad, retry=repr(e)))
            continue
        # 3. ... and the reader finds them there, no journal left.
        if (again := reader.check(name, path)) != "new":
            result["bad"].append(dict(bad, after_retry=again))
        if journals := cr.journals_left(path):
            result["bad"].append(dict(bad, journals=journals))
        shutil.rmtree(path, ignore_errors=True)
        shutil.rmtree(cr.target(path), ignore_errors=True)
    return result


def run_put_case(workdir, name, reader):
    """As run_case, with the error at a call of the put: the table on disk is untouched
    (another process reads it as it was); a put that went through reads back as put and
    its flush writes it; a failed put leaves no file and no block behind, and the writer,
    which can still read its table, makes the put again and flushes it."""
    prepare, put = PUT_CASES[name[:-len(AT_PUT)]]
    _, _, new, make = CASES[name]
    copy = copies_of_fixture(workdir, name, make)

    def fresh(tag):
        path = copy(tag)
        t = cr.writable(path)
        if prepare is not None:
            prepare(t)
        return path, t

    flushed_files = []

    def after_dry(path, t):
        t.flush()
        t.close()
        flushed_files.extend(sorted(os.listdir(path)))

    result = new_result(name)
    for path, t, blocks, raised, bad in armed_runs(name, fresh, lambda path, t: lambda: put(t), after_dry, reader,
                                                   result):
        if (left := reader.check(name, path)) != "old":
            result["bad"].append(dict(bad, left=left))
        if raised is not None and blocks_of(path) != blocks:
            result["bad"].append(dict(bad, files_changed=[blocks, blocks_of(path)]))
        try:
            if raised is None:
                if not cr.equal(table_state(t), new()):
                    result["bad"].append(dict(bad, own_reads="differ from the put"))
            else:
                table_state(t)
                put(t)
            t.flush()
            t.close()
        except Exception as e:  # noqa: BLE001 - the finding
            result["bad"].append(dict(bad, retry=repr(e)))
            continue
        if (again := reader.check(name, path)) != "new":
            result["bad"].append(dict(bad, after_retry=again))
        if (files := sorted(os.listdir(path))) != flushed_files:
            result["bad"].append(dict(bad, files=files))
        shutil.rmtree(path, ignore_errors=True)
    return result


def main():
    if sys.argv[1:] == ["--reader"]:
        reader_main()
        return
    workdir = sys.argv[1]
    reader = Reader()
    try:
        for name in sys.argv[2:]:
            runner = run_put_case if name.endswith(AT_PUT) else run_case
            print(json.dumps(runner(workdir, name, reader)), flush=True)
    finally:
        reader.close()


if __name__ == "__main__":
    main()
