"""Kills a table operation at each of its file-changing calls and checks what is left.

    LD_PRELOAD=.../libtavorine_killshim.so python crash_runner.py WORKDIR CASE [CASE ...]

For each case: a forked child runs the operation once unarmed and counts its renames,
removals, positioned writes, size changes and plain writes (the shim counts them); then,
for each n up to that count, a fresh copy of the fixture is made, a forked child arms the
shim to die by SIGKILL at the n-th call and runs the operation, and this process opens
what is left and compares every column with NumPy's answer for the table before and
after the operation (for a created table: absent, or whole). Every few n the operation
is run again on what is left, which must then give the table after it. Prints one JSON
line per case: the call count, how many runs left the old and the new table, and every
run that left something else.
"""
import ctypes
import json
import os
import shutil
import sys

import numpy as np

from tavorine import tables

NROW = 40
SHIM = ctypes.CDLL(None)  # the preloaded shim's symbols, through the process's own scope
ALL_CALLS = 1 | 2 | 4 | 8


def fixture(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("I", 0),
        tables.makescacoldesc("D", 0.0),
        tables.makescacoldesc("S", ""),
        tables.makescacoldesc("K", 0, datamanagertype="IncrementalStMan"),
        tables.makearrcoldesc("A", 0.0, shape=[4], valuetype="float", datamanagertype="TiledColumnStMan"),
    ])
    t = tables.table(path, desc, nrow=NROW, ack=False)
    t.putcol("I", np.arange(NROW, dtype=np.int32))
    t.putcol("D", np.arange(NROW) * 0.5)
    t.putcol("S", [f"s{i}" * (1 + i % 3) for i in range(NROW)])
    t.putcol("K", (np.arange(NROW) // 7).astype(np.int32))
    t.putcol("A", (np.arange(NROW * 4, dtype=np.float32) / 4).reshape(NROW, 4))
    t.close()


def columns_of(path):
    t = tables.table(path, ack=False)
    out = {name: t.getcol(name) for name in t.colnames()}
    t.close()
    return out


def same(got, want):
    if set(got) != set(want):
        return False
    for name, w in want.items():
        g = got[name]
        if isinstance(w, list):
            if list(g) != w:
                return False
        elif not (np.shape(g) == np.shape(w) and np.array_equal(np.asarray(g), w)):
            return False
    return True


def old_columns():
    i = np.arange(NROW, dtype=np.int32)
    return {"I": i, "D": np.arange(NROW) * 0.5, "S": [f"s{r}" * (1 + r % 3) for r in range(NROW)],
            "K": (i // 7).astype(np.int32), "A": (np.arange(NROW * 4, dtype=np.float32) / 4).reshape(NROW, 4)}


def keep_rows(cols, keep):
    return {k: ([v[r] for r in np.flatnonzero(keep)] if isinstance(v, list) else v[keep]) for k, v in cols.items()}


# ---- the operations, each with NumPy's answer ------------------------------------------

def op_removerows(path):
    t = tables.table(path, readonly=False, ack=False)
    t.removerows([1, 5, 6, 30])
    t.close()


def new_removerows():
    keep = np.ones(NROW, bool)
    keep[[1, 5, 6, 30]] = False
    return keep_rows(old_columns(), keep)


def op_delete(path):
    tables.taql(f"DELETE FROM '{path}' WHERE I % 3 == 0")


def new_delete():
    return keep_rows(old_columns(), np.arange(NROW) % 3 != 0)


def op_update(path):
    tables.taql(f"UPDATE '{path}' SET I = I + 100, D = D * 2")


def new_update():
    cols = old_columns()
    cols["I"] = cols["I"] + 100
    cols["D"] = cols["D"] * 2
    return cols


def op_alter_drop(path):
    tables.taql(f"ALTER TABLE '{path}' DROP COLUMN D")


def new_alter_drop():
    cols = old_columns()
    del cols["D"]
    return cols


def op_putcol(path):
    t = tables.table(path, readonly=False, ack=False)
    t.putcol("I", np.arange(NROW, dtype=np.int32) * 3)
    t.putcol("D", np.full(NROW, 7.5))
    t.putcol("K", np.full(NROW, 9, np.int32))
    t.putcol("A", np.ones((NROW, 4), np.float32))
    t.flush()
    t.close()


def new_putcol():
    cols = old_columns()
    cols["I"] = np.arange(NROW, dtype=np.int32) * 3
    cols["D"] = np.full(NROW, 7.5)
    cols["K"] = np.full(NROW, 9, np.int32)
    cols["A"] = np.ones((NROW, 4), np.float32)
    return cols


ADDED = 50


def op_addrows(path):
    t = tables.table(path, readonly=False, ack=False)
    t.addrows(ADDED)
    t.putcol("I", np.arange(NROW + ADDED, dtype=np.int32) + 1000)
    t.putcol("D", np.arange(NROW + ADDED) * 1.5)
    t.putcol("K", np.full(NROW + ADDED, 2, np.int32))
    t.putcol("A", np.full((ADDED, 4), 3, np.float32), startrow=NROW)
    t.putcol("S", ["x"] * ADDED, startrow=NROW)
    t.flush()
    t.close()


def new_addrows():
    cols = old_columns()
    n = NROW + ADDED
    cols["I"] = np.arange(n, dtype=np.int32) + 1000
    cols["D"] = np.arange(n) * 1.5
    cols["K"] = np.full(n, 2, np.int32)
    cols["A"] = np.concatenate([cols["A"], np.full((ADDED, 4), 3, np.float32)])
    cols["S"] = cols["S"] + ["x"] * ADDED
    return cols


def target(path):
    return path + "-made"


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


def op_tablecopy(path):
    tables.tablecopy(path, target(path))


def check_tablecopy(path):
    made = target(path)
    if not os.path.exists(made):
        return "old"
    return "new" if same(columns_of(made), old_columns()) else "the copy differs"


ASCII = "I D S\nI D S\n" + "".join(f"{r} {r * 0.25} w{r}\n" for r in range(NROW))


def op_fromascii(path):
    source = path + ".txt"
    tables.tablefromascii(target(path), source).close()


def check_fromascii(path):
    made = target(path)
    if not os.path.exists(made):
        return "old"
    want = {"I": np.arange(NROW, dtype=np.int32), "D": np.arange(NROW) * 0.25, "S": [f"w{r}" for r in range(NROW)]}
    return "new" if same(columns_of(made), want) else "the table differs"


def edit_check(new):
    def check(path):
        got = columns_of(path)
        if same(got, old_columns()):
            return "old"
        if same(got, new()):
            return "new"
        return "neither: " + ", ".join(sorted(got))
    return check


CASES = {
    "removerows": (op_removerows, edit_check(new_removerows)),
    "delete": (op_delete, edit_check(new_delete)),
    "update": (op_update, edit_check(new_update)),
    "alter_drop": (op_alter_drop, edit_check(new_alter_drop)),
    "putcol": (op_putcol, edit_check(new_putcol)),
    "addrows": (op_addrows, edit_check(new_addrows)),
    "default_ms": (op_default_ms, check_default_ms),
    "tablecopy": (op_tablecopy, check_tablecopy),
    "tablefromascii": (op_fromascii, check_fromascii),
}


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


def run_case(workdir, name):
    op, check = CASES[name]
    base = os.path.join(workdir, name)
    os.makedirs(base)
    template = os.path.join(base, "template")
    fixture(template)
    with open(template + ".txt", "w") as f:
        f.write(ASCII)

    def fresh(tag):
        path = os.path.join(base, tag)
        shutil.copytree(template, path)
        shutil.copy(template + ".txt", path + ".txt")
        return path

    dry = fresh("dry")
    read_end, write_end = os.pipe()
    ended = in_child(lambda: op(dry), 0, write_end)
    os.close(write_end)
    count = int(os.read(read_end, 64) or b"0")
    os.close(read_end)
    result = {"case": name, "calls": count, "old": 0, "new": 0, "bad": []}
    if ended != "done" or check(dry) != "new":
        result["bad"].append({"n": 0, "ended": ended, "left": check(dry)})
        return result
    for n in range(1, count + 1):
        path = fresh(f"n{n}")
        ended = in_child(lambda: op(path), n)
        try:
            left = check(path)
        except Exception as e:  # noqa: BLE001 - what the table says is the finding
            left = f"unreadable: {e}"
        if left in ("old", "new"):
            result[left] += 1
        else:
            result["bad"].append({"n": n, "ended": ended, "left": left})
            continue
        if n % 4 == 1 and left == "old":
            # The operation, run again on what the kill left, succeeds.
            again = in_child(lambda: op(path), 0)
            if again != "done" or check(path) != "new":
                result["bad"].append({"n": n, "ended": ended, "retry": again, "left": check(path)})
    return result


def main():
    workdir = sys.argv[1]
    for name in sys.argv[2:]:
        print(json.dumps(run_case(workdir, name)), flush=True)


if __name__ == "__main__":
    main()
