"""A flush refuses only for the file system: its edits stay pending, the table on disk
stays as it was, and a later flush writes them. Edits that the exit-time write cannot
write are reported on stderr and make the process end with a status that is not 0; the
other tables' edits are still written.

A disk that fills up is a file-size limit of the writing process (RLIMIT_FSIZE, which
also binds root), set in a child process so that the test run itself is not limited."""
import hashlib
import os
import subprocess
import sys

import numpy as np
import pytest

from randomized import UNDER_SANITIZER
from tavorine import tables

ROWS, GROWN = 1000, 200000


def digest(path):
    out = {}
    for root, _dirs, files in os.walk(path):
        for name in files:
            with open(os.path.join(root, name), "rb") as f:
                out[os.path.relpath(os.path.join(root, name), path)] = hashlib.sha256(f.read()).hexdigest()
    return out


def make(path):
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0)])
    t = tables.table(path, desc, nrow=ROWS)
    t.putcol("X", np.arange(ROWS, dtype=float))
    t.close()


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    return env


def run(script, *args):
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], env=child_env(), timeout=120,
                          capture_output=True, text=True)


# The edits: rows appended (growth), cells of old and new rows, a keyword.
EDIT = """
import resource, signal, sys
import numpy as np
from tavorine import tables
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
t = tables.table(sys.argv[1], readonly=False)
t.addrows(%d)
t.putcol("X", -np.arange(t.nrows(), dtype=float))
t.putkeyword("DONE", 1)
soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
resource.setrlimit(resource.RLIMIT_FSIZE, (64 * 1024, hard))  # a disk that is full
""" % (GROWN - ROWS)


def test_a_refused_flush_keeps_its_edits_for_the_next(tmp_path):
    path = str(tmp_path / "t")
    make(path)
    before = digest(path)
    child = subprocess.Popen([sys.executable, "-c", EDIT + """
try:
    t.flush()
    print("written", flush=True)
except RuntimeError as e:
    print("refused:", e, flush=True)
print(t.getcell("X", 5), t.nrows(), flush=True)
sys.stdin.readline()  # the disk is looked at meanwhile
resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
t.flush()
t.close()
""", path], env=child_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().startswith("refused:")
        assert child.stdout.readline().strip() == f"-5.0 {GROWN}"  # still pending in the writer
        assert digest(path) == before
    finally:
        child.stdin.write("go\n")
        child.stdin.close()
        assert child.wait(timeout=120) == 0
    after = tables.table(path, readonly=True)
    assert after.nrows() == GROWN
    np.testing.assert_array_equal(after.getcol("X"), -np.arange(GROWN, dtype=float))
    assert after.getkeyword("DONE") == 1
    after.close()


def test_edits_unwritten_at_exit_end_the_process_with_an_error(tmp_path):
    path = str(tmp_path / "t")
    make(path)
    before = digest(path)
    done = run(EDIT, path)  # the edits are left for the exit-time write, which cannot write
    assert done.returncode != 0
    assert f"pending edits of table {path} were not written at exit" in done.stderr
    assert digest(path) == before
    ok = run(EDIT.replace("(64 * 1024, hard)", "(soft, hard)"), path)
    assert ok.returncode == 0, ok.stderr
    assert tables.table(path, readonly=True).nrows() == GROWN


# Two tables with edits left for the exit-time write, the process's address space then
# limited to a little more than it uses (argv[2] MiB): the large table's write runs out of
# memory, in a mapping or in an allocation of the writer's own.
OUT_OF_MEMORY = """
import os, resource, sys
import numpy as np
from tavorine import tables
big = tables.table(os.path.join(sys.argv[1], "big"), tables.maketabdesc(
    [tables.makescacoldesc("F", False), tables.makescacoldesc("X", 0.0)]), nrow=2_000_000, ack=False)
big.putcol("F", np.ones(2_000_000, bool))
big.putcol("X", np.arange(2_000_000) + 0.5)
small = tables.table(os.path.join(sys.argv[1], "small"), tables.maketabdesc([tables.makescacoldesc("K", 0)]),
                     nrow=3, ack=False)
small.putcol("K", np.array([1, 2, 3], np.int32))
with open("/proc/self/status") as f:
    used = next(int(line.split()[1]) for line in f if line.startswith("VmSize")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (used + (int(sys.argv[2]) << 20), resource.RLIM_INFINITY))
"""


@pytest.mark.skipif(UNDER_SANITIZER, reason="the sanitizers' runtime reserves terabytes of address space: no "
                    "limit on it can be set")
def test_memory_running_out_at_exit_is_reported_and_the_other_tables_written(tmp_path):
    # Where the memory runs out depends on the machine: a few limits, and each process
    # must report the table it could not write and write the other, never abort.
    thrown = False
    for headroom in (1, 4, 16, 64):
        where = tmp_path / str(headroom)
        where.mkdir()
        done = run(OUT_OF_MEMORY, where, headroom)
        assert done.returncode in (0, 120), done.stderr
        assert "terminate" not in done.stderr
        if done.returncode == 120:
            assert f"pending edits of table {where / 'big'} were not written at exit" in done.stderr
            thrown = thrown or "MemoryError" in done.stderr
        assert list(tables.table(str(where / "small"), ack=False).getcol("K")) == [1, 2, 3]
    if not thrown:
        pytest.skip("no limit made an allocation of the writer itself fail on this machine")


# ---------------------------------------------------------------------------------------
# A disk that is full for every process: a small file system of its own

@pytest.fixture
def small_fs(tmp_path):
    """A 4 MiB tmpfs mounted for the test (root only), removed after it."""
    if os.geteuid() != 0:
        pytest.skip("mounting a small file system needs root")
    where = tmp_path / "small"
    where.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", str(where)], capture_output=True,
                             text=True)
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system here: {mounted.stderr.strip()}")
    try:
        yield str(where)
    finally:
        subprocess.run(["umount", "-l", str(where)], check=False)


def fill(fs, leave):
    """Fills the file system `fs` until about `leave` bytes stay free; the filler's path."""
    filler = os.path.join(fs, "filler")
    with open(filler, "wb") as f:
        while True:
            free = os.statvfs(fs).f_bavail * os.statvfs(fs).f_frsize
            if free <= leave:
                break
            try:
                f.write(b"\1" * min(free - leave, 1 << 20))
                f.flush()
            except OSError:
                break
    return filler


HOLE_ROWS = 60000  # 480 KB of cells never written: holes, patched in place


@pytest.mark.parametrize("leave", [64 << 10, 256 << 10])
def test_a_full_disk_during_a_write_into_holes_leaves_the_table_readable(small_fs, leave):
    """The flush fills the disk writing into the holes of a table made with rows: it is
    undone without needing a block more, the table stays readable by anyone while the
    disk stays full, the writer still reads its edits, and they are written once there
    is room."""
    path = os.path.join(small_fs, "t")
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=HOLE_ROWS, ack=False).close()
    filler = fill(small_fs, leave)
    values = np.arange(HOLE_ROWS) * 0.5
    t = tables.table(path, readonly=False, ack=False)
    t.putcol("X", values)
    with pytest.raises(RuntimeError, match="No space left on device") as refused:
        t.flush()
    assert "could not be undone" not in str(refused.value)
    assert not os.path.exists(os.path.join(path, ".tavorine-journal"))
    # Another process, the disk still full.
    other = run("import sys; from tavorine import tables; x = tables.table(sys.argv[1], ack=False).getcol('X'); "
                "print(x.shape[0], float(abs(x).sum()))", path)
    assert (other.returncode, other.stdout) == (0, f"{HOLE_ROWS} 0.0\n"), other.stderr
    np.testing.assert_array_equal(t.getcol("X"), values)  # still the writer's
    os.remove(filler)
    t.flush()
    t.close()
    np.testing.assert_array_equal(tables.table(path, ack=False).getcol("X"), values)
