"""Several processes on one table: writer processes making mixed edits under lock() and
unlock() (appends, cell updates, row removals) while reader processes read in the default
lock mode, for a fixed time.

Prints the operations done, the rows expected against the rows found, the writers that
had to be restarted (an edit failed and the writer closed and opened the table again; the
goal is 0) and the reads that saw a torn cell (an array cell whose elements are not all
one writer's value; the goal is 0).

    python3 bench/many_writers.py --seconds 60 --writers 8 --readers 4

With --loop-readers, further reader processes each loop open -> lock(write=False) -> read
-> unlock() -> close() as fast as they can, the pattern that once kept writers waiting for
half a minute; every writer then times each of its lock() calls, and the longest wait and
the waits of 2 s or more are printed. --baseline BUILD runs the same mix first against
another build's python/ directory and prints its figures beside ours:

    python3 bench/many_writers.py --seconds 60 --writers 7 --readers 0 --loop-readers 1 \
        --baseline /path/to/other/build

Every wait is bounded: children that do not finish in time are killed and counted."""
import argparse
import json
import os
import random
import subprocess
import sys
import tempfile
import time

CELL = 64  # elements of each VAL cell; a writer fills one with a single value

WRITER = r"""
import json, random, sys, time
import numpy as np
from tavorine import tables
path, k, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(k)
done = appended = removed = restarts = 0
waits = []
t = tables.table(path)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        asked = time.monotonic()
        t.lock()
        waits.append(time.monotonic() - asked)
        nrow = t.nrows()
        op = rng.random()
        value = np.full({cell}, float(k * 1000000 + done))
        if op < 0.4 or nrow < 20:
            n = rng.randint(1, 5)
            t.addrows(n)
            for r in range(nrow, nrow + n):
                t.putcell("ID", r, k)
                t.putcell("VAL", r, value)
            appended += n
        elif op < 0.8:
            t.putcell("VAL", rng.randrange(nrow), value)
        else:
            t.removerows([rng.randrange(nrow)])
            removed += 1
        t.unlock()
        done += 1
    except RuntimeError as e:
        # What a user would have to do: close, open again, go on.
        print("restart:", e, file=sys.stderr, flush=True)
        restarts += 1
        try:
            t.close()
        except RuntimeError:
            pass
        del t
        t = tables.table(path)
print(json.dumps({{"done": done, "appended": appended, "removed": removed, "restarts": restarts,
                  "max_wait": max(waits, default=0.0), "long_waits": sum(w >= 2.0 for w in waits)}}), flush=True)
""".format(cell=CELL)

# A reader keeps one table open, or (with "reopen") opens and closes it for every read,
# as a script looping over open, lock, read, unlock, close does.
READER = r"""
import json, sys, time
import numpy as np
from tavorine import tables
path, seconds, reopen = sys.argv[1], float(sys.argv[2]), sys.argv[3] == "reopen"
reads = torn = failed = 0
t = None if reopen else tables.table(path, readonly=True)
deadline = time.monotonic() + seconds
while time.monotonic() < deadline:
    try:
        table = tables.table(path, readonly=True) if reopen else t
        table.lock(False)  # the table as it is now, read under the read lock
        values = table.getcol("VAL")
        table.unlock()
        if reopen:
            table.close()
    except RuntimeError as e:
        print("read failed:", e, file=sys.stderr, flush=True)
        failed += 1
        continue
    reads += 1
    if len(values) and not (values == values[:, :1]).all():
        torn += 1
print(json.dumps({"reads": reads, "torn": torn, "failed": failed}), flush=True)
"""


def own_build():
    here = os.path.dirname(os.path.abspath(__file__))
    return os.path.join(os.path.dirname(here), "build")


def child_env(build=None):
    # The named build's module, else this tree's build when there is one, else the
    # installed module.
    module_dir = os.path.join(build or own_build(), "python")
    paths = ([module_dir] if os.path.isdir(module_dir) else []) + sys.path
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in paths if p))


def make_table(path, nrow):
    import numpy as np
    from tavorine import tables
    desc = tables.maketabdesc([tables.makescacoldesc("ID", 0),
                               tables.makearrcoldesc("VAL", 0.0, shape=[CELL])])
    t = tables.table(path, desc, nrow=nrow)
    t.putcol("ID", np.full(nrow, -1, dtype=np.int32))
    t.putcol("VAL", np.zeros((nrow, CELL)))
    t.close()


def run(seconds, writers, readers, workdir, loop_readers=0, build=None):
    path = os.path.join(workdir, "shared.tab")
    initial = 50
    make_table(path, initial)
    env = child_env(build)
    procs = [("writer", subprocess.Popen([sys.executable, "-c", WRITER, path, str(k + 1), str(seconds)],
                                         stdout=subprocess.PIPE, text=True, env=env)) for k in range(writers)]
    procs += [("reader", subprocess.Popen([sys.executable, "-c", READER, path, str(seconds), "keep"],
                                          stdout=subprocess.PIPE, text=True, env=env)) for _ in range(readers)]
    procs += [("reader", subprocess.Popen([sys.executable, "-c", READER, path, str(seconds), "reopen"],
                                          stdout=subprocess.PIPE, text=True, env=env))
              for _ in range(loop_readers)]
    results = {"writer": [], "reader": []}
    hung = 0
    deadline = time.monotonic() + seconds + 120
    for kind, proc in procs:
        try:
            out, _ = proc.communicate(timeout=max(1.0, deadline - time.monotonic()))
            results[kind].append(json.loads(out.strip().splitlines()[-1]))
        except (subprocess.TimeoutExpired, ValueError, IndexError):
            proc.kill()
            proc.wait()
            hung += 1
    from tavorine import tables
    found = tables.table(path, readonly=True).nrows()
    w = results["writer"]
    expected = initial + sum(r["appended"] for r in w) - sum(r["removed"] for r in w)
    figures = {
        "seconds": seconds,
        "writers": writers,
        "readers": readers,
        "loop_readers": loop_readers,
        "max_writer_wait": max((r["max_wait"] for r in w), default=0.0),
        "writer_waits_of_2s_or_more": sum(r["long_waits"] for r in w),
        "operations": sum(r["done"] for r in w),
        "reads": sum(r["reads"] for r in results["reader"]),
        "rows_expected": expected,
        "rows_found": found,
        "writer_restarts": sum(r["restarts"] for r in w),
        "torn_reads": sum(r["torn"] for r in results["reader"]),
        "failed_reads": sum(r["failed"] for r in results["reader"]),
        "hung_processes": hung,
    }
    return figures


FIGURES = [
    ("operations done", "operations"),
    ("reads", "reads"),
    ("rows expected", "rows_expected"),
    ("rows found", "rows_found"),
    ("writers that needed a restart", "writer_restarts"),
    ("reads that saw a torn cell", "torn_reads"),
    ("failed reads", "failed_reads"),
    ("longest writer wait for lock() (s)", "max_writer_wait"),
    ("writer waits of 2 s or more", "writer_waits_of_2s_or_more"),
    ("processes that did not finish", "hung_processes"),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--writers", type=int, default=8)
    parser.add_argument("--readers", type=int, default=4)
    parser.add_argument("--loop-readers", type=int, default=0,
                        help="reader processes looping open, lock(write=False), read, unlock, close")
    parser.add_argument("--baseline", help="another build directory to run the same mix against first")
    parser.add_argument("--json", action="store_true", help="print the figures as one JSON line")
    args = parser.parse_args()
    sys.path[:0] = child_env()["PYTHONPATH"].split(os.pathsep)[:1]
    builds = ([("baseline", args.baseline)] if args.baseline else []) + [("this build", None)]
    results = []
    for name, build in builds:
        with tempfile.TemporaryDirectory() as workdir:
            results.append((name, run(args.seconds, args.writers, args.readers, workdir,
                                      args.loop_readers, build)))
    if args.json:
        # This build's figures, with the baseline's under "baseline" when one ran.
        figures = dict(results[-1][1])
        if args.baseline:
            figures["baseline"] = results[0][1]
        print(json.dumps(figures))
        return
    first = results[0][1]
    print(f"{first['writers']} writers, {first['readers']} readers, "
          f"{first['loop_readers']} looping readers, {first['seconds']:g} s")
    print(f"{'':38}" + "".join(f"{name:>14}" for name, _ in results))
    for label, key in FIGURES:
        cells = "".join(f"{figures[key]:>14.3f}" if isinstance(figures[key], float) else f"{figures[key]:>14}"
                        for _, figures in results)
        print(f"{label:38}{cells}")


if __name__ == "__main__":
    main()
