"""The flush journal against every actor it meets, by every road that reads or writes a
table: our writer dead, stopped or alive; another program that commits without knowing
the journal; a directory copied from elsewhere; a journal laid out by hand; a reader
that may not write; a reader in the mode nolock. A journal is played back only when it
belongs to the table as it is now, never changes anything it cannot finish, never widens
permissions, and no road waits without a bound.

Dead and stopped writers are made in a helper process with the kill shim preloaded (this
file run as a script): a writer whose flush is stopped by a signal at its last positioned
write, the table's record (table.lock) not yet written; or killed at its last removal of
a name, its new record written but its journal not yet removed."""
import contextlib
import errno
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import buildtree
from other_process import as_nobody, reachable_tempdir

NROW = 30
OLD = np.arange(NROW, dtype=np.int32)
# What the killed flush writes: rows 0-19.
NEW = np.where(np.arange(NROW) < 20, 1000 + np.arange(NROW), np.arange(NROW)).astype(np.int32)
JOURNAL = ".tavorine-journal"


# ---- the helper process (run with the shim preloaded) ----------------------------------

def make_fixture(path):
    from tavorine import tables
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0)])
    t = tables.table(path, desc, nrow=NROW, ack=False)
    t.putcol("I", OLD)
    t.close()


def writer_flush(path):
    from tavorine import tables
    t = tables.table(path, readonly=False, ack=False)
    t.putcol("I", NEW[:20], startrow=0, nrow=20)
    t.flush()
    t.close()


def helper(mode, paths):
    """Makes the fixture in each path and runs the writer's flush in a forked child that
    the shim stops (SIGKILL or SIGSTOP) at its last positioned write, or kills at its last
    removal of a name (the mode committed: the journal's). Prints the pids of the stopped
    children as JSON."""
    import ctypes
    shim = ctypes.CDLL(None)
    pwrites = 1 if mode == "committed" else 2  # the shim's kinds: names, positioned writes
    scratch = paths[0] + "-count"
    make_fixture(scratch)
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:
        shim.killshim_arm(pwrites, 0)
        writer_flush(scratch)
        os.write(write_end, str(shim.killshim_count()).encode())
        os._exit(0)
    os.waitpid(pid, 0)
    os.close(write_end)
    count = int(os.read(read_end, 64))
    shutil.rmtree(scratch)
    sig = signal.SIGSTOP if mode == "stopped" else signal.SIGKILL
    pids = []
    for path in paths:
        make_fixture(path)
        pid = os.fork()
        if pid == 0:
            # A stopped child outlives this helper: in a session of its own (a stopped
            # process left in an orphaned group is hung up) and without the test's pipes.
            os.setsid()
            devnull = os.open(os.devnull, os.O_RDWR)
            os.dup2(devnull, 1)
            os.dup2(devnull, 2)
            shim.killshim_signal(int(sig))
            shim.killshim_arm(pwrites, count)
            writer_flush(path)
            os._exit(3)
        _, status = os.waitpid(pid, os.WUNTRACED)
        assert os.WIFSTOPPED(status) or os.WIFSIGNALED(status), status
        assert os.path.exists(os.path.join(path, JOURNAL))
        pids.append(pid)
    print(json.dumps(pids if mode == "stopped" else []))


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    helper(sys.argv[1], sys.argv[2:])
    sys.exit(0)


# ---- the tests ------------------------------------------------------------------------

from tavorine import tables  # noqa: E402

SHIM = buildtree.shim()


def run_helper(mode, paths):
    env = dict(os.environ)
    env["LD_PRELOAD"] = ":".join(p for p in (env.get("LD_PRELOAD"), SHIM) if p)
    import tavorine
    env["PYTHONPATH"] = os.pathsep.join(p for p in [os.path.dirname(tavorine.__file__), env.get("PYTHONPATH")] if p)
    run = subprocess.run([sys.executable, os.path.abspath(__file__), mode, *paths], env=env, capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    return json.loads(run.stdout.strip().splitlines()[-1])


def column(path, **kw):
    t = tables.table(path, ack=False, **kw)
    try:
        return t.getcol("I")
    finally:
        t.close()


def set_aside(path):
    return sorted(n for n in os.listdir(path) if n.startswith("tavorine-journal-set-aside-"))


# The roads by which a table is met, each with the lock options of the actor; each gives
# the column as the road found it.
def op_readonly(path, opts):
    return column(path, **opts)


def op_writable(path, opts):
    t = tables.table(path, readonly=False, ack=False, **opts)
    try:
        return t.getcol("I")
    finally:
        t.close()


def op_statement(path, opts):
    return tables.taql(f"SELECT I FROM '{path}'").getcol("I")


def op_flush(path, opts, place):
    """A writer opened before the journal appeared (`place` puts it there) flushes."""
    t = tables.table(path, readonly=False, ack=False, **opts)
    place()
    t.putcell("I", 29, t.getcell("I", 29))
    t.flush()
    t.close()
    return column(path)


OPS = ["readonly", "writable", "statement", "flush"]


def meet(op, path, place, opts):
    if op == "flush":
        return op_flush(path, opts, place)
    place()
    return {"readonly": op_readonly, "writable": op_writable, "statement": op_statement}[op](path, opts)


@pytest.fixture(scope="module")
def dead_pool(tmp_path_factory):
    """Tables whose writer died in its flush, the journal left behind."""
    base = tmp_path_factory.mktemp("dead")
    paths = [str(base / f"t{i}") for i in range(30)]
    run_helper("dead", paths)
    return paths


@pytest.fixture(scope="module")
def committed_pool(tmp_path_factory):
    """Tables whose writer was killed after its flush wrote the new record, before it
    removed its journal."""
    base = tmp_path_factory.mktemp("committed")
    paths = [str(base / f"t{i}") for i in range(2 * len(OPS))]
    run_helper("committed", paths)
    return paths


def take(pool):
    return pool.pop()


def moved_journal(path):
    """Takes the journal out of the directory; gives a function that puts it back."""
    aside = path + ".journal"
    os.rename(os.path.join(path, JOURNAL), aside)
    return lambda: os.rename(aside, os.path.join(path, JOURNAL))


def bound_header(path):
    """The header of a journal bound to `path` as it is now, laid out by hand: magic,
    process id, the directory's device and inode, the record of table.lock (length at
    260, big-endian, the record after it) with its row count set to 0."""
    st = os.stat(path)
    with open(os.path.join(path, "table.lock"), "rb") as f:
        lock = f.read()
    (length,) = struct.unpack(">I", lock[260:264])
    record = bytearray(lock[264:264 + length])
    record[20:24] = b"\0\0\0\0"  # version 1: the row count follows magic, length, "sync", version
    return (b"TVJRNL\x03\n" + struct.pack("<IQQI", 4242, st.st_dev, st.st_ino, len(record)) + bytes(record))


def entry(kind, name, a, payload=b""):
    name = name.encode()
    return bytes([kind]) + struct.pack("<H", len(name)) + name + struct.pack("<QQ", a, len(payload)) + payload


def data_file(path):
    return [n for n in os.listdir(path) if n.startswith("table.f") and not n.endswith("i")][0]


def identity(path):
    st = os.stat(path)
    return struct.pack("<QQ", st.st_dev, st.st_ino)


def lock_record(path):
    """The record in table.lock (its length at 260, big-endian, the record after it) and
    the 16 bytes that follow it."""
    with open(os.path.join(path, "table.lock"), "rb") as f:
        lock = f.read()
    (length,) = struct.unpack(">I", lock[260:264])
    return lock[264:264 + length], lock[264 + length:280 + length]


def noted_record(journal):
    """The record and the mark of the journal's commit entry (kind 6: a 16-byte mark, then
    the record), read by its layout by hand."""
    with open(journal, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<I", data[28:32])
    at = 32 + (0 if length == 0xFFFFFFFF else length)
    while at + 19 <= len(data):
        (n,) = struct.unpack("<H", data[at + 1:at + 3])
        (size,) = struct.unpack("<Q", data[at + 11 + n:at + 19 + n])
        if data[at] == 6:
            payload = data[at + 19 + n:at + 19 + n + size]
            return payload[16:], payload[:16]
        at += 19 + n + size
    return None


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("actor", ["dead", "nolock", "other_program", "copied", "old_format", "foreign_file",
                                   "committed", "committed_other_program"])
def test_journal_belongs_or_is_set_aside(request, tmp_path, actor, op):
    """A dead writer's journal is played back by every road (the old table comes back);
    one whose flush completed (killed after its new record, before removing the journal)
    goes without a word; one that does not belong to the table as it is now is never
    played: it is set aside under a visible name with a warning naming it, and the road
    goes on."""
    committed = actor.startswith("committed")
    path = take(request.getfixturevalue("committed_pool" if committed else "dead_pool"))
    place = lambda: None  # noqa: E731
    opts = {"lockoptions": "nolock"} if actor == "nolock" else {}
    want, quiet = OLD, True
    journal = os.path.join(path, JOURNAL)
    if committed:
        # The kill came after the flush wrote the record and mark it noted: the table is new.
        assert noted_record(journal) == lock_record(path)
        want = NEW
    if actor.endswith("other_program"):
        # Another program commits after the kill, knowing nothing of our journal.
        place = moved_journal(path)
        t = tables.table(path, readonly=False, ack=False)
        t.putcol("I", np.arange(2000, 2010, dtype=np.int32), startrow=20, nrow=10)
        t.close()
        other_commit = lock_record(path)
        want, quiet = np.concatenate([NEW[:20], np.arange(2000, 2010, dtype=np.int32)]), False
    elif actor == "copied":
        copy = str(tmp_path / "copy")
        shutil.copytree(path, copy)
        path, want, quiet = copy, NEW, False
        journal = os.path.join(path, JOURNAL)
    elif actor == "old_format":
        # A journal of the version before, bound to the table, whose one entry would
        # remove table.dat.
        os.remove(journal)
        want, quiet = NEW, False
        place = lambda: open(journal, "wb").write(  # noqa: E731
            b"TVJRNL\x02\n" + bound_header(path)[8:] + entry(4, "table.dat", 0))
    elif actor == "foreign_file":
        # Bound to the directory and the record, but its entry names a file that is not
        # the one the journal saved (another inode).
        os.remove(journal)
        want, quiet = NEW, False
        data = data_file(path)
        place = lambda: open(journal, "wb").write(  # noqa: E731
            bound_header(path) + entry(1, data, 0, struct.pack("<QQ", 1, 1)) + entry(2, data, 0, b"\0" * 8))
    elif op == "flush":
        place = moved_journal(path)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = meet(op, path, place, opts)
    notes = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    np.testing.assert_array_equal(got, want)
    assert not os.path.exists(journal)
    if quiet:
        assert notes == [] and set_aside(path) == []
    else:
        aside = set_aside(path)
        assert len(aside) == 1, os.listdir(path)
        assert any(aside[0] in n for n in notes), notes
        if actor.endswith("other_program"):
            assert any("another flush completed" in n for n in notes), notes
        if actor == "other_program":
            # Its commit wrote the very record the dead flush had noted, not its mark.
            record, mark = noted_record(os.path.join(path, aside[0]))
            assert record == other_commit[0] and mark != other_commit[1]
        # Set aside whole, for its owner to look at.
        assert open(os.path.join(path, aside[0]), "rb").read(6) == b"TVJRNL"


def test_crafted_journal_never_writes_through_a_hard_link(dead_pool, tmp_path):
    """A journal that would write a file of the table hard-linked elsewhere changes
    nothing (the other file least of all) and says why; the open fails rather than read a
    table it cannot put right."""
    path = take(dead_pool)
    os.remove(os.path.join(path, JOURNAL))
    data = data_file(path)
    outside = str(tmp_path / "outside")
    os.link(os.path.join(path, data), outside)
    before = open(outside, "rb").read()
    size = len(before)
    with open(os.path.join(path, JOURNAL), "wb") as f:
        f.write(bound_header(path) + entry(1, data, size, identity(outside)) + entry(2, data, 0, b"\xff" * 8))
    with pytest.raises(RuntimeError, match=r"\.tavorine-journal.*one link"):
        column(path)
    assert open(outside, "rb").read() == before
    assert os.path.exists(os.path.join(path, JOURNAL))


def test_crafted_journal_never_widens_permissions(dead_pool):
    """A journal that puts table.dat back with every permission bit gives it no more than
    table.dat has now."""
    path = take(dead_pool)
    os.remove(os.path.join(path, JOURNAL))
    dat = os.path.join(path, "table.dat")
    os.chmod(dat, 0o640)
    content = open(dat, "rb").read()
    with open(os.path.join(path, JOURNAL), "wb") as f:
        f.write(bound_header(path) + entry(5, "table.dat", 0o777, content))
    np.testing.assert_array_equal(column(path), NEW)
    assert os.stat(dat).st_mode & 0o777 == 0o640
    assert not os.path.exists(os.path.join(path, JOURNAL))


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to become another user to be a reader without write permission")
@pytest.mark.parametrize("op", ["readonly", "writable", "statement"])
def test_reader_without_write_permission_changes_nothing(dead_pool, op):
    """A reader that may not write the table gets an error naming the journal, and every
    file stays as the dead writer left it."""
    path = take(dead_pool)
    # Readable by anyone on the way (the test's own directories are not), writable by its
    # owner only.
    outer = reachable_tempdir("tavorine-journal-")
    shared = os.path.join(outer, "shared")
    try:
        os.rename(path, shared)  # a rename keeps the directory's inode: still the same table
    except OSError as error:
        shutil.rmtree(outer)
        if error.errno != errno.EXDEV:
            raise
        pytest.skip("the only directory another user can enter is on another file system than the test's")
    try:
        said, after, before = read_as_nobody(shared, op)
    finally:
        shutil.rmtree(outer)
    assert JOURNAL in said and "nothing was changed" in said, said
    assert after == before


def read_as_nobody(shared, op):
    for p in [shared] + [os.path.join(shared, n) for n in os.listdir(shared)]:
        os.chmod(p, 0o755 if os.path.isdir(p) else 0o644)
    before = {n: open(os.path.join(shared, n), "rb").read() for n in os.listdir(shared)}
    said = as_nobody(lambda: meet(op, shared, lambda: None, {}))
    return said, {n: open(os.path.join(shared, n), "rb").read() for n in os.listdir(shared)}, before


@pytest.fixture()
def stopped_writer(tmp_path):
    """A table whose writer is alive but stopped inside its flush, holding the write lock."""
    path = str(tmp_path / "t")
    (pid,) = run_helper("stopped", [path])
    yield path, pid
    with contextlib.suppress(ProcessLookupError):
        os.kill(pid, signal.SIGKILL)


@contextlib.contextmanager
def within(seconds):
    start = time.monotonic()
    yield
    assert time.monotonic() - start < seconds


def test_stopped_writer_bounds_every_wait(stopped_writer):
    """Behind a writer stopped in its flush: nolock never waits (a reader reads the table
    as it is, a writer refuses to flush into another's flush), permanent fails at once, a
    waiting mode gives up after its maxwait naming the table, and a statement by path waits
    for the writer (the default mode) and reads what it committed once it goes on."""
    path, pid = stopped_writer
    with within(5):
        np.testing.assert_array_equal(column(path, lockoptions="nolock"), NEW)
    with within(5), pytest.raises(RuntimeError, match="could not be acquired"):
        column(path, lockoptions="permanent")
    with within(5), pytest.raises(RuntimeError, match=path):
        column(path, lockoptions={"option": "auto", "maxwait": 1})
    with within(5):
        t = tables.table(path, readonly=False, lockoptions="nolock", ack=False)
        t.putcell("I", 0, 5)
        with pytest.raises(RuntimeError, match="flushing"):
            t.flush()
    assert os.path.exists(os.path.join(path, JOURNAL))
    statement = {}
    reader = threading.Thread(target=lambda: statement.update(got=op_statement(path, {})))
    reader.start()
    reader.join(0.3)
    assert reader.is_alive()
    os.kill(pid, signal.SIGCONT)
    reader.join(30)
    np.testing.assert_array_equal(statement["got"], NEW)
    assert not os.path.exists(os.path.join(path, JOURNAL))
    # The refused edit is still there to flush once the other writer is done.
    t.close()
    np.testing.assert_array_equal(column(path), np.concatenate([[5], NEW[1:]]))


# ---- a new table over an old one ---------------------------------------------------------

def made_by(road, path, scratch):
    """Makes a new table at `path` by one of the roads that create tables."""
    if road == "factory":
        tables.table(path, tables.maketabdesc([tables.makescacoldesc("N", 0.0)]), nrow=2, ack=False).close()
    elif road == "tablefromascii":
        text = os.path.join(scratch, "in.txt")
        with open(text, "w") as f:
            f.write("N\nD\n1.5\n2.5\n")
        tables.tablefromascii(path, text, ack=False).close()
    elif road == "create_table":
        tables.taql(f"CREATE TABLE '{path}' [N R8] LIMIT 2")
    elif road == "select_into":
        source = os.path.join(scratch, "source")
        tables.table(source, tables.maketabdesc([tables.makescacoldesc("N", 0.0)]), nrow=2, ack=False).close()
        tables.taql(f"SELECT N INTO '{path}' FROM '{source}'")
    elif road == "default_ms":
        tables.default_ms(path).close()
    elif road == "default_ms_subtable":
        tables.default_ms_subtable("ANTENNA", path).close()


ROADS = ["factory", "tablefromascii", "create_table", "select_into", "default_ms", "default_ms_subtable"]


def old_table_with_subtable(path):
    make_fixture(path)
    sub = os.path.join(path, "OLDSUB")
    tables.table(sub, tables.maketabdesc([tables.makescacoldesc("X", 0)]), nrow=1, ack=False).close()
    t = tables.table(path, readonly=False, ack=False)
    t.putkeyword("OLDSUB", "Table: " + sub)
    t.close()


@pytest.mark.parametrize("road", ROADS)
def test_new_table_replaces_the_whole_old_one(tmp_path, road):
    """A new table made over a table replaces its whole directory, subtables included;
    while another process holds the old table locked it is refused and the old table
    stays whole."""
    path = str(tmp_path / "t")
    old_table_with_subtable(path)
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys; from tavorine import tables; "
         f"t = tables.table({path!r}, lockoptions='permanent', ack=False); print('held', flush=True); "
         "sys.stdin.read()"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    try:
        assert holder.stdout.readline().strip() == "held"
        with pytest.raises((RuntimeError, ValueError), match="locked by another process"):
            made_by(road, path, str(tmp_path))
    finally:
        holder.communicate("", timeout=30)
    np.testing.assert_array_equal(column(path), OLD)
    assert os.path.isdir(os.path.join(path, "OLDSUB"))

    made_by(road, path, str(tmp_path))
    assert not os.path.exists(os.path.join(path, "OLDSUB"))
    t = tables.table(path, ack=False)
    assert "I" not in t.colnames() and "OLDSUB" not in t.getkeywords()
    t.close()
    # Nothing of either table is left beside it.
    assert sorted(os.listdir(tmp_path)) in (["t"], ["in.txt", "t"], ["source", "t"])


def test_new_table_never_replaces_a_directory_that_is_not_a_table(tmp_path):
    path = str(tmp_path / "d")
    os.makedirs(path)
    open(os.path.join(path, "notes.txt"), "w").write("mine")
    with pytest.raises(RuntimeError, match="holds no table"):
        made_by("factory", path, str(tmp_path))
    assert open(os.path.join(path, "notes.txt")).read() == "mine"
