"""A whole scalar column put from a large array is written at once into a hidden file in
the table directory, which the flush renames into place: until then it is a pending edit
like any other (read back by this writer, unseen by other processes, gone when the writer
is dropped or killed unflushed). Every value is held against NumPy's."""
import os
import signal
import subprocess
import sys

import numpy as np
import pytest

import tavorine
from tavorine import tables

N = 1 << 20  # 4 MiB and more for every type below: large enough to be staged


def staged_files(path):
    return [name for name in os.listdir(path) if ".tavorine-tmp-" in name]


def make(path, valuetype="double", other=False, other_first=False):
    columns = [tables.makescacoldesc("X", 0, valuetype=valuetype)]
    if other:
        columns.insert(len(columns) - other_first,
                       tables.makescacoldesc("Y", 0, valuetype="int", datamanagergroup="other"))
    t = tables.table(path, tables.maketabdesc(columns), nrow=N, ack=False)
    t.close()
    return tables.table(path, readonly=False, ack=False)


def other_process(code, path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return subprocess.run([sys.executable, "-c", "import sys, os, signal\nimport numpy as np\n"
                           "from tavorine import tables\n" + code, path],
                          env=env, capture_output=True, text=True, timeout=120)


def column_sum(path):
    done = other_process("print(float(tables.table(sys.argv[1], ack=False).getcol('X').sum()))", path)
    assert done.returncode == 0, done.stderr
    return float(done.stdout)


# (column value type, the array put, what the column then holds).
r = np.arange(N)
TYPES = [("double", r * 0.25, r * 0.25),
         ("float", (r * 0.5).astype(np.float32), (r * 0.5).astype(np.float32)),
         ("int", (r - 7).astype(np.int32), (r - 7).astype(np.int32)),
         ("uint", r.astype(np.uint32), r.astype(np.uint32)),
         ("int64", r.astype(np.int64) << 33, r.astype(np.int64) << 33),
         ("dcomplex", r * (1 - 2j), r * (1 - 2j)),
         ("double", (r - 3).astype(np.int32), (r - 3).astype(np.float64))]  # a cast


@pytest.mark.parametrize("valuetype, put, want", TYPES, ids=[f"{t[0]}-{t[1].dtype}" for t in TYPES])
def test_a_staged_column_is_renamed_into_place_by_the_flush(tmp_path, valuetype, put, want):
    path = str(tmp_path / "t")
    t = make(path, valuetype)
    t.putcol("X", put)
    assert len(staged_files(path)) == 1
    t.close()
    assert sorted(os.listdir(path)) == ["table.dat", "table.f0", "table.lock"]
    got = tables.table(path, ack=False).getcol("X")
    assert got.dtype == want.dtype and np.array_equal(got, want)


def test_other_processes_see_the_put_only_after_the_flush(tmp_path):
    path = str(tmp_path / "t")
    t = make(path)
    t.putcol("X", r * 1.0)
    assert staged_files(path)
    # This writer reads its own put; another process reads the table as last flushed.
    assert t.getcell("X", 5) == 5.0 and np.array_equal(t.getcol("X"), r * 1.0)
    assert column_sum(path) == 0.0
    t.flush()
    assert column_sum(path) == float((r * 1.0).sum())
    assert not staged_files(path)


def test_a_writer_dropped_unflushed_leaves_the_old_table_and_no_file(tmp_path):
    path = str(tmp_path / "t")
    t = make(path)
    t.putcol("X", r * 1.0)
    # Another process changes the layout: this writer's edits can no longer be written
    # and go with it.
    done = other_process("t = tables.table(sys.argv[1], readonly=False, ack=False)\n"
                         "t.addcols(tables.makescacoldesc('Z', 0)); t.close()", path)
    assert done.returncode == 0, done.stderr
    with pytest.raises(RuntimeError, match="changed by another process"):
        t.close()
    del t
    assert not staged_files(path)
    assert np.array_equal(tables.table(path, ack=False).getcol("X"), np.zeros(N))


def test_a_writer_killed_before_its_flush_leaves_the_old_table_and_the_open_sweeps(tmp_path):
    path = str(tmp_path / "t")
    make(path).close()
    done = other_process("t = tables.table(sys.argv[1], readonly=False, ack=False)\n"
                         "t.putcol('X', np.arange(%d) * 1.0)\n"
                         "assert [n for n in os.listdir(sys.argv[1]) if 'tavorine-tmp' in n]\n"
                         "os.kill(os.getpid(), signal.SIGKILL)" % N, path)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert len(staged_files(path)) == 1
    assert np.array_equal(tables.table(path, ack=False).getcol("X"), np.zeros(N))
    t = tables.table(path, readonly=False, ack=False)
    assert not staged_files(path)
    t.close()


def _partial(t, want):
    t.putcol("X", np.full(5, -1.0), startrow=10)
    want["X"][10:15] = -1.0


def _cell(t, want):
    t.putcell("X", 7, 42.0)
    want["X"][7] = 42.0


def _other_column(t, want):
    t.putcol("Y", np.arange(N, dtype=np.int32) % 11)
    want["Y"] = np.arange(N, dtype=np.int32) % 11


def _removerows(t, want):
    t.removerows([0, 3, N - 1])
    for name in want:
        want[name] = np.delete(want[name], [0, 3, N - 1])


def _addrows(t, want):
    t.addrows(3)
    t.putcell("X", N + 1, 9.5)
    want["X"] = np.concatenate([want["X"], [0.0, 9.5, 0.0]])
    want["Y"] = np.concatenate([want["Y"], np.zeros(3, np.int32)])


def _removecol(t, want):
    t.removecols("Y")
    del want["Y"]


def _put_again(t, want):
    t.flush()
    t.putcol("X", r * -2.0)
    want["X"] = r * -2.0


# With the other column first, removing it moves the staged column down one place.
@pytest.mark.parametrize("edit, other_first", [(e, False) for e in (
    _partial, _cell, _other_column, _removerows, _addrows, _removecol, _put_again)] + [(_removecol, True)])
def test_edits_after_a_staged_put(tmp_path, edit, other_first):
    path = str(tmp_path / "t")
    t = make(path, other=True, other_first=other_first)
    t.putcol("X", r * 3.0)
    want = {"X": r * 3.0, "Y": np.zeros(N, np.int32)}
    edit(t, want)
    for name, values in want.items():
        assert np.array_equal(t.getcol(name), values), name
    t.close()
    assert not staged_files(path)
    t = tables.table(path, ack=False)
    assert sorted(t.colnames()) == sorted(want)
    for name, values in want.items():
        assert np.array_equal(t.getcol(name), values), name


def test_a_failing_put_leaves_the_table_as_it_was(tmp_path):
    path = str(tmp_path / "t")
    t = make(path)
    with pytest.raises(RuntimeError, match="out of range"):
        t.putcol("X", np.ones(N + 1))
    assert not staged_files(path)
    t.close()
    assert np.array_equal(tables.table(path, ack=False).getcol("X"), np.zeros(N))


# ---- several columns of one StandardStMan put whole --------------------------------------
#
# The first whole put builds the manager's file with the other columns' cells (defaults of
# a table just made, or of rows just added to an empty one); a later whole put of another
# column of the manager writes its cells into that file. Y is too small to be staged and
# S holds texts: both stay in the file as the first put built them, or are buffered.

PAIR = {"K": (np.arange(N, dtype=np.int64) * 7 - 3), "X": np.arange(N) * -0.25}


def make_pair(path, road):
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype="int64"), tables.makescacoldesc("S", ""),
                               tables.makescacoldesc("X", 0.0), tables.makescacoldesc("Y", 0, valuetype="int")])
    if road == "made":
        return tables.table(path, desc, nrow=N, ack=False)
    tables.table(path, desc, ack=False).close()
    t = tables.table(path, readonly=False, ack=False)
    t.addrows(N)
    return t


def column_digests(path):
    done = other_process("import hashlib\nt = tables.table(sys.argv[1], ack=False)\n"
                         "for c in sorted(t.colnames()):\n"
                         "    v = np.asarray(t.getcol(c))\n"
                         "    print(c, v.dtype, hashlib.sha1(v.tobytes()).hexdigest())", path)
    assert done.returncode == 0, done.stderr
    return done.stdout


def digests(want):
    import hashlib
    return "".join(f"{c} {np.asarray(v).dtype} {hashlib.sha1(np.asarray(v).tobytes()).hexdigest()}\n"
                   for c, v in sorted(want.items()))


def _read_first(t, want, first):
    assert np.array_equal(t.getcol(first), want[first])


def _cell_of_other(t, want, first):
    t.putcell("Y", 5, 11)
    want["Y"][5] = 11


def _cell_of_first(t, want, first):
    t.putcell(first, 9, 4)
    want[first][9] = 4


def _small_column(t, want, first):
    t.putcol("Y", np.arange(N, dtype=np.int32))
    want["Y"] = np.arange(N, dtype=np.int32)


def _flush(t, want, first):
    t.flush()


def _first_again(t, want, first):
    t.putcol(first, PAIR[first][::-1].copy())
    want[first] = PAIR[first][::-1].copy()


def _text(t, want, first):
    t.putcell("S", 2, "two")
    want["S"][2] = "two"


def _nothing(t, want, first):
    pass


@pytest.mark.parametrize("road, order, between", [
    ("made", "KX", _nothing), ("made", "XK", _nothing), ("added", "KX", _nothing), ("added", "XK", _first_again),
    ("made", "KX", _read_first), ("made", "XK", _cell_of_other), ("made", "KX", _cell_of_first),
    ("made", "KX", _small_column), ("added", "XK", _flush), ("made", "KX", _first_again), ("made", "XK", _text)],
    ids=lambda v: getattr(v, "__name__", v))
def test_columns_of_one_manager_put_whole(tmp_path, road, order, between):
    path = str(tmp_path / "t")
    t = make_pair(path, road)
    want = {"K": np.zeros(N, np.int64), "S": [""] * N, "X": np.zeros(N), "Y": np.zeros(N, np.int32)}
    first, second = order
    t.putcol(first, PAIR[first])
    want[first] = PAIR[first].copy()
    assert staged_files(path)
    between(t, want, first)
    t.putcol(second, PAIR[second])
    want[second] = PAIR[second].copy()
    texts = want.pop("S")
    for name, values in want.items():
        assert np.array_equal(t.getcol(name), values), name
    assert t.getcol("S") == texts
    t.close()
    assert not staged_files(path)
    assert tables.table(path, ack=False).getcol("S") == texts
    assert column_digests(path) == digests(dict(want, S=np.array(texts)))


def test_a_writer_killed_between_whole_puts_leaves_the_table_as_made(tmp_path):
    path = str(tmp_path / "t")
    done = other_process("desc = tables.maketabdesc([tables.makescacoldesc('K', 0, valuetype='int64'),\n"
                         "                           tables.makescacoldesc('X', 0.0)])\n"
                         "t = tables.table(sys.argv[1], desc, nrow=%d, ack=False)\n"
                         "t.putcol('K', np.arange(%d, dtype=np.int64))\n"
                         "t.putcol('X', np.arange(%d) * 0.5)\n"
                         "assert [n for n in os.listdir(sys.argv[1]) if 'tavorine-tmp' in n]\n"
                         "os.kill(os.getpid(), signal.SIGKILL)" % (N, N, N), path)
    assert done.returncode == -signal.SIGKILL, done.stderr
    assert column_digests(path) == digests({"K": np.zeros(N, np.int64), "X": np.zeros(N)})
    tables.table(path, readonly=False, ack=False).close()
    assert not staged_files(path)


# An IncrementalStMan is built into its staged file when the last of its columns is put
# whole (the others held until then); a column put whole after that builds it again with
# the staged ones read back.
@pytest.mark.parametrize("puts", ["KX", "XK", "KXK", "KXX"])
def test_columns_of_one_incremental_manager_put_whole(tmp_path, puts):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc(name, 0, valuetype=vt, datamanagertype="IncrementalStMan")
                               for name, vt in (("K", "int64"), ("X", "double"))])
    t = tables.table(path, desc, nrow=N, ack=False)
    runs = {"K": np.repeat(np.arange(N // 64, dtype=np.int64) - 9, 64), "X": np.repeat(np.arange(N // 64) * 0.5, 64)}
    want = {"K": np.zeros(N, np.int64), "X": np.zeros(N)}
    for i, name in enumerate(puts):
        values = runs[name] if i < 2 else runs[name][::-1].copy()
        t.putcol(name, values)
        want[name] = values
        assert bool(staged_files(path)) == (i > 0)
    for name, values in want.items():
        assert np.array_equal(t.getcol(name), values), name
    t.close()
    assert not staged_files(path)
    assert column_digests(path) == digests(want)


def test_cells_another_process_wrote_after_the_creation_are_kept(tmp_path):
    # The staged file was built with K's defaults, which another process then wrote: the
    # flush finds the table changed since and builds the manager from what is stored.
    path = str(tmp_path / "t")
    t = make_pair(path, "made")
    t.putcol("X", PAIR["X"])
    assert staged_files(path)
    done = other_process("t = tables.table(sys.argv[1], readonly=False, ack=False)\n"
                         "t.putcol('K', np.arange(%d, dtype=np.int64) + 1); t.close()" % N, path)
    assert done.returncode == 0, done.stderr
    t.close()
    got = tables.table(path, ack=False)
    assert np.array_equal(got.getcol("K"), np.arange(N, dtype=np.int64) + 1)
    assert np.array_equal(got.getcol("X"), PAIR["X"])
