"""Forms that recent write and query roads make, each run through the calls that meet it
later and read against NumPy or Python: a whole column staged in a file of its own until
the flush, default cells of a new table never written, result columns held in memory,
UPDATE without a list of rows, array records read straight from their file, cells held
as blocks until the flush, and putcell's short road for NumPy scalars. What another
process reads is compared as well wherever the form reaches the disk."""
import os
import pickle
import subprocess
import sys
import warnings

import numpy as np
import pytest

import tavorine
from tavorine import tables

# Reads the tables it is given and pickles, for each, its columns as getcol gives them:
# those named in the second argument (names and commas), or every one when it is empty.
READER = """
import pickle, sys
from tavorine import tables
out = {}
names = set(filter(None, sys.argv[2].split(",")))
for path in sys.argv[3:]:
    t = tables.table(path, readonly=True, ack=False)
    out[path] = {c: t.getcol(c) for c in t.colnames() if not names or c in names}
    t.close()
with open(sys.argv[1], "wb") as f:
    pickle.dump(out, f)
"""


def child_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return env


def read_elsewhere(scratch, *paths, names=()):
    """What another process reads of each table's columns (those in `names`, if any)."""
    dump = os.path.join(scratch, "read.pickle")
    done = subprocess.run([sys.executable, "-c", READER, dump, ",".join(names), *paths], env=child_env(), timeout=300,
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    with open(dump, "rb") as f:
        return pickle.load(f)


def run_elsewhere(code, *args):
    done = subprocess.run([sys.executable, "-c", "import sys\nimport numpy as np\nfrom tavorine import tables\n" + code,
                           *args], env=child_env(), timeout=300, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout


def assert_columns(got, want, where):
    """Columns read (a table, or a dict of what getcol gave) equal to the model's."""
    names = got.colnames() if hasattr(got, "colnames") else list(got)
    assert sorted(names) == sorted(want), where
    for name, values in want.items():
        read = got.getcol(name) if hasattr(got, "getcol") else got[name]
        if isinstance(values, list):
            assert read == values, (where, name)
        else:
            assert read.dtype == values.dtype and read.shape == values.shape, (where, name, read.dtype, read.shape)
            assert np.array_equal(read, values), (where, name, np.nonzero(read != values)[0][:5])


def staged_files(path):
    return [name for name in os.listdir(path) if ".tavorine-tmp-" in name]


# ---------------------------------------------------------------------------------------
# A whole column staged in a file of its own: every call between the put and the flush
# sees it, and what the flush writes is the model.

N = 1 << 20  # a Double column of 8 MiB: staged when put whole
R = np.arange(N)


def staged_table(path):
    """K (Int64), X (Double) and S (String) share a StandardStMan, A (Double[2]) and I
    (an IncrementalStMan's Int) have managers of their own; X is put whole and staged."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("K", 0, valuetype="int64"), tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("S", ""), tables.makearrcoldesc("A", 0.0, shape=[2], datamanagergroup="arrays"),
        tables.makescacoldesc("I", 0, datamanagertype="IncrementalStMan")])
    t = tables.table(path, desc, nrow=N, ack=False)
    t.putcol("X", R * 0.5)
    assert staged_files(path)
    return t, {"K": np.zeros(N, np.int64), "X": R * 0.5, "S": [""] * N, "A": np.zeros((N, 2)),
               "I": np.zeros(N, np.int32)}


def taql(t, statement):
    return tables.taql(statement, tables=[t])


def remove_rows(want, rows):
    gone = set(rows)
    for name, values in want.items():
        want[name] = [v for r, v in enumerate(values) if r not in gone] if isinstance(values, list) \
            else np.delete(values, rows, axis=0)


def append_rows(want, count):
    """The model of `count` rows added: the defaults, "" for texts."""
    for name, values in want.items():
        want[name] = values + [""] * count if isinstance(values, list) else \
            np.concatenate([values, np.zeros((count,) + values.shape[1:], values.dtype)])


def add_rows(t, want, count):
    t.addrows(count)
    append_rows(want, count)


def drop_rows(t, want, rows):
    t.removerows(rows)
    remove_rows(want, rows)


def _reads(t, want, path):
    x = want["X"]
    got = t.getvarcol("X", 3, 4)
    assert [float(got[f"r{i + 1}"]) for i in range(4)] == list(x[3:7])
    buf = np.empty(10)
    t.getcolnp("X", buf, 5, 10, 3)
    assert np.array_equal(buf, x[5:35:3])
    assert t.getcell("X", N - 1) == x[-1] and t[7]["X"] == x[7]


def _queries(t, want, path):
    x = want["X"]
    assert np.array_equal(taql(t, "SELECT X * 2 AS Y FROM $1 WHERE ROWID() % 3 == 0").getcol("Y"), x[::3] * 2)
    sums = taql(t, "SELECT gsum(X) AS S FROM $1 GROUPBY ROWID() % 2 ORDERBY ROWID() % 2").getcol("S")
    assert np.array_equal(sums, [x[0::2].sum(), x[1::2].sum()])
    assert np.array_equal(t.sort("X DESC").getcol("X"), x[::-1])


def _update_every_row(t, want, path):
    taql(t, "UPDATE $1 SET X = X + 1")
    want["X"] = want["X"] + 1


def _update_scattered_rows(t, want, path):
    taql(t, "UPDATE $1 SET X = X * 2 WHERE ROWID() % 7 == 1")
    want["X"][1::7] *= 2


def _update_another_column_from_it(t, want, path):
    taql(t, "UPDATE $1 SET K = X * 2, I = X LIMIT 1000")
    want["K"][:1000] = R[:1000]
    want["I"][:1000] = R[:1000] // 2


def _delete(t, want, path):
    taql(t, "DELETE FROM $1 WHERE ROWID() IN [0, 5, 1000]")
    remove_rows(want, [0, 5, 1000])


def _insert(t, want, path):
    taql(t, "INSERT INTO $1 SELECT * FROM $1 WHERE ROWID() == 9")
    for name, values in want.items():
        want[name] = values + values[9:10] if isinstance(values, list) else np.concatenate([values, values[9:10]])


def _select_into(t, want, path):
    into = path + "-into"
    taql(t, f"SELECT * INTO '{into}' FROM $1").close()
    with tables.table(into, ack=False) as copy:
        assert_columns(copy, want, "into")


def _add_a_column(t, want, path):
    t.addcols(tables.makescacoldesc("Z", 0.0, datamanagertype="StandardStMan"))
    want["Z"] = np.zeros(N)


def _remove_the_staged_column(t, want, path):
    t.removecols("X")
    del want["X"]


def _rename_the_staged_column(t, want, path):
    taql(t, "ALTER TABLE $1 RENAME X TO X2")
    want["X2"] = want.pop("X")


def _slice_of_another_manager(t, want, path):
    t.putcolslice("A", np.ones((10, 1)), [1], [1], startrow=4, nrow=10)
    want["A"][4:14, 1] = 1


def _whole_puts_of_other_types(t, want, path):
    # Cast on the way: Int32 into the Int64 column, Float32 over the staged Double one.
    t.putcol("K", (R % 1000).astype(np.int32))
    t.putcol("X", (R % 999).astype(np.float32))
    want["K"] = (R % 1000).astype(np.int64)
    want["X"] = (R % 999).astype(np.float64)


def _texts_and_removed_rows(t, want, path):
    t.putcell("S", 3, "three")
    want["S"][3] = "three"
    drop_rows(t, want, [1, 2])
    t.putcell("X", 0, 3.0)
    want["X"][0] = 3.0


def _ascii(t, want, path):
    t.toascii(path + ".txt")
    with open(path + ".txt") as f:
        lines = f.read().splitlines()
    assert lines[0].split() == ["K", "X", "S", "A", "I"]
    assert [float(line.split()[1]) for line in lines[2:6]] == list(want["X"][:4])


def _other_process_writes_while_unlocked(t, want, path):
    # The unlock writes the staged column; the other writer's cell and row reach this
    # writer at its next lock.
    t.unlock()
    run_elsewhere("t = tables.table(sys.argv[1], readonly=False, ack=False)\n"
                  "t.putcell('K', 2, 5); t.addrows(1); t.close()", path)
    t.lock()
    t.putcell("X", N, -1.0)
    want["K"][2] = 5
    append_rows(want, 1)
    want["X"][N] = -1.0


def _copies(t, want, path):
    # A copy takes the table as it is on disk, without the staged file.
    for deep in (True, False):
        copy = f"{path}-{deep}"
        t.copy(copy, deep=deep)
        assert not staged_files(copy)
        with tables.table(copy, ack=False) as copied:
            assert not copied.getcol("X").any()


STAGED_EDITS = [_reads, _queries, _update_every_row, _update_scattered_rows, _update_another_column_from_it,
                _delete, _insert, _select_into, _add_a_column, _remove_the_staged_column, _rename_the_staged_column,
                _slice_of_another_manager, _whole_puts_of_other_types, _texts_and_removed_rows, _ascii,
                _other_process_writes_while_unlocked, _copies]


@pytest.mark.parametrize("edit", STAGED_EDITS, ids=[e.__name__[1:] for e in STAGED_EDITS])
def test_calls_between_a_staged_put_and_its_flush(tmp_path, edit):
    path = str(tmp_path / "t")
    t, want = staged_table(path)
    edit(t, want, path)
    assert_columns(t, want, "writer")
    t.close()
    assert not staged_files(path)
    texts = want.pop("S", None)
    read = read_elsewhere(str(tmp_path), path)[path]
    if texts is not None:
        assert read.pop("S") == texts
    assert_columns(read, want, "other process")


LIMIT = ("soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)\n"
         "resource.setrlimit(resource.RLIMIT_FSIZE, (4096, hard))\n")


# A disk that is full (a file-size limit of the writing process) before the put: the
# staged file cannot be written and the cells are buffered; or after it: the flush cannot
# write the other manager's file. Either way the next flush writes every cell.
@pytest.mark.parametrize("full_before", [False, True], ids=["full at the flush", "full at the put"])
def test_a_full_disk_keeps_a_staged_column_for_the_next_flush(tmp_path, full_before):
    path = str(tmp_path / "t")
    out = run_elsewhere(
        "import os, resource, signal\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "desc = tables.maketabdesc([tables.makescacoldesc('X', 0.0), tables.makescacoldesc('Z', 0.0, "
        "datamanagergroup='z')])\n"
        f"t = tables.table(sys.argv[1], desc, nrow={N}, ack=False)\n"
        + (LIMIT if full_before else "") +
        f"t.putcol('X', np.arange({N}) * 0.5)\n"
        f"t.putcol('Z', np.arange({N}) * 2.0)\n"
        "print(len([n for n in os.listdir(sys.argv[1]) if 'tavorine-tmp' in n]))\n"
        + ("" if full_before else LIMIT) +
        "try:\n"
        "    t.flush()\n"
        "    print('written')\n"
        "except RuntimeError as e:\n"
        "    print('refused')\n"
        "print(t.getcell('X', 3), t.getcell('Z', 3))\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))\n"
        "t.close()\n", path)
    assert out.split() == ["0" if full_before else "1", "refused", "1.5", "6.0"]
    assert not staged_files(path)
    read = read_elsewhere(str(tmp_path), path)[path]
    assert_columns(read, {"X": R * 0.5, "Z": R * 2.0}, "other process")


# ---------------------------------------------------------------------------------------
# A new table's default cells left unwritten: in-place writes into them, copies of the
# table, another process reading them.

@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
def test_unwritten_default_cells_take_writes_and_copies(tmp_path, manager):
    n = 300_000
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("X", 1.5, datamanagertype=manager),
        tables.makescacoldesc("I", 7, datamanagertype=manager),
        tables.makescacoldesc("C", 0j, valuetype="complex", datamanagertype=manager), tables.makescacoldesc("S", "x"),
        tables.makearrcoldesc("A", 0.0, shape=[3]),
        tables.makearrcoldesc("T", 0, shape=[2], datamanagertype="TiledColumnStMan")])
    tables.table(path, desc, nrow=n, ack=False).close()
    want = {"X": np.zeros(n), "I": np.zeros(n, np.int32), "C": np.zeros(n, np.complex64), "S": [""] * n,
            "A": np.zeros((n, 3)), "T": np.zeros((n, 2), np.int32)}
    t = tables.table(path, readonly=False, ack=False)
    for r in [0, 1, 4097, n // 2, n - 1]:
        for name, value in [("X", r + 0.5), ("I", -r), ("C", 1j * r), ("S", f"s{r}"), ("A", [r, 1, 2]), ("T", [r, -r])]:
            t.putcell(name, r, value)
            want[name][r] = value
    t.flush()
    assert_columns(t, want, "writer")
    deep, shallow, into = (str(tmp_path / name) for name in ("deep", "shallow", "into"))
    t.copy(deep, deep=True)
    tables.tablecopy(path, shallow)
    taql(t, f"SELECT * INTO '{into}' FROM $1").close()
    t.removerows([2, 3])
    t.addrows(2)
    t.close()
    copies = read_elsewhere(str(tmp_path), deep, shallow, into)
    for where in (deep, shallow, into):
        assert_columns(copies[where], want, where)
    remove_rows(want, [2, 3])
    append_rows(want, 2)
    assert_columns(read_elsewhere(str(tmp_path), path)[path], want, "other process")


# ---------------------------------------------------------------------------------------
# Result columns held in memory: what a reader took stays as it was whatever is later
# written to the result, and every other road out of a result gives its values.

HELD_ROWS = 4_400_000  # a Double column of 33.6 MiB: the first reader's copy maps a memory file


@pytest.fixture(scope="module")
def held_source(tmp_path_factory):
    rng = np.random.default_rng(3)
    x, k = rng.normal(size=HELD_ROWS), rng.integers(0, 10, HELD_ROWS).astype(np.int32)
    path = str(tmp_path_factory.mktemp("held") / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0)]),
                     nrow=HELD_ROWS, ack=False)
    t.putcol("X", x)
    t.putcol("K", k)
    t.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, x, k
    t.close()


def test_reads_of_a_held_column_keep_their_values_when_the_result_is_written(held_source):
    t, x, _ = held_source
    result = taql(t, "SELECT X * 2 AS Y FROM $1")
    first, second = result.getcol("Y"), result.getcol("Y")
    first[:10] = -5.0
    result.putcell("Y", 3, 99.0)
    assert np.array_equal(second, x * 2) and np.array_equal(first[10:], (x * 2)[10:])
    assert np.array_equal(result.getcol("Y", 0, 5), np.r_[x[:3] * 2, 99.0, x[4] * 2])
    result.putcol("Y", np.zeros(HELD_ROWS))
    assert np.array_equal(second, x * 2) and not result.getcol("Y").any()
    result.close()
    second[:] = 1.0
    assert (first[:10] == -5.0).all() and np.array_equal(first[10:], (x * 2)[10:])


def test_roads_out_of_a_held_result(held_source, tmp_path):
    t, x, k = held_source
    y = x + 1
    result = taql(t, "SELECT X + 1 AS Y, K FROM $1")
    buf = np.empty(100)
    result.getcolnp("Y", buf, 7, 100, 3)
    assert np.array_equal(buf, y[7:307:3])
    assert np.array_equal(result.sort("K, Y").getcol("Y"), y[np.lexsort((y, k))])
    assert np.array_equal(result.query("K == 3").getcol("Y"), y[k == 3])
    sums = tables.taql("SELECT K, gsum(Y) AS S FROM $1 GROUPBY K ORDERBY K", tables=[result]).getcol("S")
    np.testing.assert_allclose(sums, [y[k == i].sum() for i in range(10)], rtol=1e-9)
    small = taql(t, "SELECT X + 1 AS Y FROM $1 LIMIT 5")
    small.toascii(str(tmp_path / "a.txt"))
    with open(tmp_path / "a.txt") as f:
        assert [float(line) for line in f.read().splitlines()[2:]] == list(y[:5])


def test_a_held_column_whose_memory_file_is_refused_is_copied_to_readers(held_source, tmp_path):
    # Under a file-size limit the memory file cannot grow: the column stays where it is,
    # each reader gets a copy of its own, and a copy of the result is refused cleanly.
    t, x, _ = held_source
    out = run_elsewhere(
        "import resource, signal\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "t = tables.table(sys.argv[1], readonly=True, lockoptions='nolock', ack=False)\n"
        "x = t.getcol('X')\n"
        "soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, hard))\n"
        "result = t.taql('SELECT X + 1 AS Y FROM $1')\n"
        "first, second = result.getcol('Y'), result.getcol('Y')\n"
        "first[:] = 0\n"
        "print(first.flags.owndata, second.flags.owndata, np.array_equal(second, x + 1),\n"
        "      np.array_equal(result.getcol('Y', 10, 1000, 2), (x + 1)[10:2010:2]), result.getcell('Y', 5) == x[5] + 1)\n"
        "try:\n"
        "    result.copy(sys.argv[2], deep=True)\n"
        "    print('copied')\n"
        "except RuntimeError as e:\n"
        "    print('refused')\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))\n"
        "print(np.array_equal(result.getcol('Y'), x + 1))\n", t.name(), str(tmp_path / "copy"))
    assert out.split() == ["True"] * 5 + ["refused", "True"]


# The complex functions of complex array and scalar columns over results of no row, one
# row, a stretch and listed rows: every road out of the result gives NumPy's values.
# NORM is the modulus here, as AMPLITUDE.
COMPLEX_FUNCTIONS = {"AMPLITUDE": np.abs, "NORM": np.abs, "PHASE": np.angle, "ARG": np.angle, "REAL": np.real,
                     "IMAG": np.imag}
COMPLEX_ROWS = [("LIMIT 0", slice(0, 0)), ("LIMIT 1", slice(0, 1)), ("OFFSET 49", slice(49, 50)),
                ("OFFSET 3 LIMIT 30", slice(3, 33)), ("WHERE ROWID() % 3 == 1", np.arange(50) % 3 == 1)]


@pytest.fixture(scope="module")
def complex_source(tmp_path_factory):
    rng = np.random.default_rng(8)
    cells = (rng.normal(size=(50, 2, 3)) + 1j * rng.normal(size=(50, 2, 3))).astype(np.complex64)
    scalars = rng.normal(size=50) + 1j * rng.normal(size=50)
    path = str(tmp_path_factory.mktemp("complex") / "c")
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("C", 0, shape=[2, 3], valuetype="complex"),
                                               tables.makescacoldesc("S", 0j, valuetype="dcomplex")]),
                     nrow=50, ack=False)
    t.putcol("C", cells)
    t.putcol("S", scalars)
    t.close()
    t = tables.table(path, readonly=True, lockoptions="nolock", ack=False)
    yield t, {"C": cells, "S": scalars}
    t.close()


@pytest.mark.parametrize("function", COMPLEX_FUNCTIONS)
@pytest.mark.parametrize("column", ["C", "S"])
def test_complex_functions_of_small_results(complex_source, tmp_path, function, column):
    t, values = complex_source
    for clause, rows in COMPLEX_ROWS:
        want = COMPLEX_FUNCTIONS[function](values[column][rows].astype(np.complex128))
        result = taql(t, f"SELECT {function}({column}) AS Y FROM $1 {clause}")
        assert result.nrows() == len(want), clause
        if not len(want):
            assert np.size(result.getcol("Y")) == 0
            continue
        copy = str(tmp_path / f"copy{len(os.listdir(tmp_path))}")
        result.copy(copy, deep=True)
        with tables.table(copy, ack=False) as copied:
            reads = {"getcol": result.getcol("Y"),
                     "getcell": np.array([result.getcell("Y", i) for i in range(len(want))]),
                     "a result of it": tables.taql("SELECT Y FROM $1", tables=[result]).getcol("Y"),
                     "copy": copied.getcol("Y")}
        if column == "C":
            reads["getcolslice"] = result.getcolslice("Y", [1, 0], [1, 2])
        for road, got in reads.items():
            expect = want[:, 1:2, :] if road == "getcolslice" else want
            assert got.shape == expect.shape, (clause, road)
            np.testing.assert_allclose(got, expect, rtol=1e-6, err_msg=f"{clause} {road}")


# ---------------------------------------------------------------------------------------
# UPDATE of every row or of scattered rows without a list of rows, after rows were
# removed or added and with cells pending, in every manager, against NumPy.

UPDATE_ROWS = 5000
K = np.random.default_rng(1).integers(0, 100, UPDATE_ROWS).astype(np.int32)


def euclid_div(a, b):
    """TaQL's division of integers: the quotient whose remainder is not negative."""
    with np.errstate(divide="ignore"):  # the rows dividing by zero are not selected
        q = np.floor_divide(a, b)
    return np.where(a - q * b < 0, q + 1, q)


def _set(name, mask, values):
    def apply(c):
        m = mask(c)
        c[name] = c[name].copy()
        c[name][m] = values(c)[m] if callable(values) else values
    return apply


def _order(c):
    chosen = np.zeros(len(c["K"]), bool)
    chosen[np.argsort(c["K"], kind="stable")[:2000]] = True
    return chosen


def _first_of(mask, count, skip=0):
    def chosen(c):
        rows = np.nonzero(mask(c))[0][skip:skip + count if count else None]
        out = np.zeros(len(c["K"]), bool)
        out[rows] = True
        return out
    return chosen


def _swap(c):
    c["X"], c["L"] = c["L"].astype(np.float64), c["X"].astype(np.int64)


EVERY = lambda c: np.ones(len(c["K"]), bool)  # noqa: E731

UPDATE_CASES = [
    ("SET X = X + 1", _set("X", EVERY, lambda c: c["X"] + 1)),
    ("SET X = L, L = X", _swap),  # both sides see the columns as they were
    ("SET X = X + 1, X = X * 2", _set("X", EVERY, lambda c: c["X"] * 2)),
    ("SET L = L + 1 WHERE K < 50", _set("L", lambda c: c["K"] < 50, lambda c: c["L"] + 1)),
    ("SET K = K + 1 WHERE K % 3 == 0", _set("K", lambda c: c["K"] % 3 == 0, lambda c: c["K"] + 1)),
    ("SET K = 7 WHERE K < 50 LIMIT 100", _set("K", _first_of(lambda c: c["K"] < 50, 100), 7)),
    ("SET X = 7 WHERE K < 50 OFFSET 10", _set("X", _first_of(lambda c: c["K"] < 50, 0, 10), 7.0)),
    ("SET X = ROWID() OFFSET 100", _set("X", _first_of(EVERY, 0, 100), lambda c: np.arange(len(c["K"])) * 1.0)),
    ("SET L = ROWID() ORDERBY K LIMIT 2000", _set("L", _order, lambda c: np.arange(len(c["K"])))),
    ("SET X = 1 / (K - 50) WHERE K != 50",
     _set("X", lambda c: c["K"] != 50, lambda c: euclid_div(1, c["K"].astype(np.int64) - 50) * 1.0)),
    ("SET K = X WHERE K < 60", _set("K", lambda c: c["K"] < 60, lambda c: np.trunc(c["X"]).astype(np.int32))),
    ("SET S = UPPER(S) WHERE K % 2 == 0", _set("S", lambda c: c["K"] % 2 == 0, lambda c: np.char.upper(c["S"]))),
    ("SET A = A * 2 WHERE K % 2 == 0", _set("A", lambda c: c["K"] % 2 == 0, lambda c: c["A"] * 2)),
    ("SET A = A + 1", _set("A", EVERY, lambda c: c["A"] + 1)),
]


def update_table(path, manager):
    tiled = manager == "TiledColumnStMan"
    scalar_manager = "StandardStMan" if tiled else manager
    desc = tables.maketabdesc([
        tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0, datamanagertype=scalar_manager),
        tables.makescacoldesc("L", 0, valuetype="int64", datamanagertype=scalar_manager),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("A", 0.0, shape=[2], datamanagertype=manager if tiled else "StandardStMan")])
    n = UPDATE_ROWS
    t = tables.table(path, desc, nrow=n, ack=False)
    want = {"K": K.copy(), "X": np.arange(n) * 0.5, "L": np.arange(n, dtype=np.int64) * 3,
            "S": np.array([f"s{i % 7}" for i in range(n)]), "A": np.stack([np.arange(n), -np.arange(n)], 1) * 1.0}
    for name, values in want.items():
        t.putcol(name, values)
    t.flush()
    return t, want


def _removed(t, c):
    drop_rows(t, c, [0, 3, 4, 100])


def _added(t, c):
    add_rows(t, c, 5)


def _pending(t, c):
    t.putcell("X", 5, 100.0)
    t.putcell("K", 6, 3)
    c["X"][5], c["K"][6] = 100.0, 3


@pytest.mark.parametrize("before", [None, _removed, _added, _pending], ids=["stored", "removed", "added", "pending"])
@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan", "TiledColumnStMan"])
def test_update_without_a_row_list_matches_numpy(tmp_path, manager, before):
    for i, (clauses, apply) in enumerate(UPDATE_CASES):
        path = str(tmp_path / f"t{i}")
        t, want = update_table(path, manager)
        if before:
            before(t, want)
        taql(t, f"UPDATE $1 {clauses}")
        apply(want)
        want["S"] = list(want["S"])
        assert_columns(t, want, clauses)
        t.close()
        with tables.table(path, ack=False) as again:
            assert_columns(again, want, clauses)


# Columns of every numeric type: values written at the type's edges, a refusal of values
# outside it leaving the column as it was.
UPDATE_TYPES = {"uchar": np.uint8, "short": np.int16, "ushort": np.uint16, "int": np.int32, "uint": np.uint32,
                "int64": np.int64, "float": np.float32, "double": np.float64}


UPDATE_WHERES = [("", lambda rows: rows >= 0), ("WHERE ROWID() % 3 == 0", lambda rows: rows % 3 == 0),
                 ("WHERE ROWID() % 64 != 0", lambda rows: rows % 64 != 0),
                 ("WHERE ROWID() % 64 == 5", lambda rows: rows % 64 == 5)]


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
@pytest.mark.parametrize("valuetype", UPDATE_TYPES)
def test_update_without_a_row_list_of_every_numeric_type(tmp_path, valuetype, manager):
    dtype = UPDATE_TYPES[valuetype]
    integer = np.issubdtype(dtype, np.integer)
    n = 6000
    rows = np.arange(n)
    v0 = (rows % 251 * 7 % 250).astype(dtype)
    v0[5] = np.iinfo(dtype).max if integer else dtype(1.1)  # V + 1 leaves an integer type there
    for where, selected in UPDATE_WHERES:
        mask = selected(rows)
        # Each model computes in the type it is given: TaQL's own, or Double to see the range.
        arithmetic = np.int64 if integer else np.float64
        for expr, model in [("V + 1", lambda v, kind: v.astype(kind) + 1),
                            ("ROWID() / 3.0", lambda v, kind: np.trunc(rows / 3.0) if integer else rows / 3.0)]:
            path = str(tmp_path / f"t{len(os.listdir(tmp_path))}")
            t = tables.table(path, tables.maketabdesc([
                tables.makescacoldesc("V", 0, valuetype=valuetype, datamanagertype=manager)]), nrow=n, ack=False)
            t.putcol("V", v0)
            t.flush()
            new = model(v0, arithmetic)[mask]
            statement = f"UPDATE $1 SET V = {expr} {where}"
            want = v0.copy()
            # Past the integer type's range, or past Int64's in TaQL's own arithmetic.
            if integer and len(new) and model(v0, np.float64)[mask].max() >= np.iinfo(dtype).max + 1.0:
                with pytest.raises(RuntimeError, match=r"column V: the value [\d.]+ is outside the range|"
                                                       r"row 5: integer overflow"):
                    taql(t, statement)
            else:
                taql(t, statement)
                want[mask] = new.astype(dtype)
            got = t.getcol("V")
            t.close()
            assert got.dtype == dtype and np.array_equal(got, want), statement
            with tables.table(path, ack=False) as again:
                assert np.array_equal(again.getcol("V"), want), statement


# ---------------------------------------------------------------------------------------
# Array records of cells of one shape read straight from their file, with rows that hold
# no cell among them, for every element type.

ELEMENTS = [("boolean", np.bool_), ("uchar", np.uint8), ("short", np.int16), ("int", np.int32), ("int64", np.int64),
            ("float", np.float32), ("double", np.float64), ("complex", np.complex64), ("dcomplex", np.complex128),
            ("string", str)]


def record_cell(dtype, row, shape):
    k = np.arange(int(np.prod(shape))).reshape(shape) + row * 3
    if dtype is str:
        return np.array([f"v{e}" for e in k.ravel()]).reshape(shape)
    if dtype is np.bool_:
        return k % 3 == 0
    if np.issubdtype(dtype, np.complexfloating):
        return (k + 1j * (k - 1)).astype(dtype)
    return (k - 20).astype(dtype)


def plain(got):
    """A read as an array: String arrays come as {"shape", "array"}."""
    if isinstance(got, dict):
        return np.array(got["array"]).reshape(got["shape"])
    return np.asarray(got)


def same_array(got, want):
    got = plain(got)
    return got.shape == want.shape and (want.dtype.kind == "U" or got.dtype == want.dtype) and np.array_equal(got, want)


@pytest.mark.parametrize("shape", [(3,), (2, 3)], ids=["1 axis", "2 axes"])
@pytest.mark.parametrize("valuetype, dtype", ELEMENTS, ids=[e[0] for e in ELEMENTS])
def test_array_records_with_rows_without_a_cell(tmp_path, valuetype, dtype, shape):
    n = 3000
    path = str(tmp_path / "t")
    column = tables.makearrcoldesc("A", "" if dtype is str else 0, ndim=len(shape), valuetype=valuetype)
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), column])
    t = tables.table(path, desc, nrow=n, ack=False)
    cells = np.array([record_cell(dtype, r, shape) for r in range(n)])
    defined = np.arange(n) % 4 != 1
    for r in np.nonzero(defined)[0]:
        t.putcell("A", int(r), cells[r])
    keys = (np.arange(n) * 7 % 11).astype(np.int32)
    t.putcol("K", keys)
    t.close()
    t = tables.table(path, readonly=False, ack=False)
    for start, count, step in [(0, 1, 1), (2, 2, 1), (2, 300, 4), (3, 700, 4), (n - 1, 1, 1)]:
        assert same_array(t.getcol("A", start, count, step), cells[start:start + count * step:step]), (start, count)
    with pytest.raises(ValueError, match="column A: row 1 holds a cell of shape"):
        t.getcol("A", 0, 3)
    varcol = t.getvarcol("A")
    for r in range(n):
        got = varcol[f"r{r + 1}"]
        assert same_array(got, cells[r]) if defined[r] else (got is None or np.size(plain(got)) == 0), r
    corner = (slice(None),) + (slice(0, 2),) * len(shape)
    assert same_array(t.getcolslice("A", [0] * len(shape), [1] * len(shape), startrow=2, nrow=2), cells[2:4][corner])
    if dtype is not str:
        buf = np.empty((300,) + shape, dtype)
        t.getcolnp("A", buf, 2, 300, 4)
        assert np.array_equal(buf, cells[2:1202:4])
    # A cell written in place, then rows of a sorted reference table.
    cells[2] = record_cell(dtype, 999, shape)
    t.putcell("A", 2, cells[2])
    t.flush()
    assert same_array(t.getcol("A", 2, 2), cells[2:4])
    order = sorted(np.nonzero(defined)[0], key=lambda r: (-keys[r], r))
    view = taql(t, "SELECT * FROM $1 WHERE ROWID() % 4 != 1 ORDERBY K DESC, ROWID()")
    assert same_array(view.getcol("A"), cells[order])
    assert same_array(view.getcol("A", 1, 50, 2), cells[order][1:101:2])
    t.close()


# ---------------------------------------------------------------------------------------
# Cells held as blocks until the flush (appended pieces kept apart, cells put in row
# order held as one run): rows removed in them, cells and slices put over them, values
# of other types among them, read before and after the flush.

PIECE = 1 << 15  # rows: a piece of Doubles of 256 KiB


def pieces_table(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0),
        tables.makescacoldesc("M", 0.0, datamanagertype="IncrementalStMan"),
        tables.makearrcoldesc("F", 0.0, shape=[2]),
        tables.makearrcoldesc("T", 0.0, shape=[2], datamanagertype="TiledColumnStMan")])
    return tables.table(path, desc, ack=False), {
        "D": np.zeros(0), "I": np.zeros(0, np.int32), "M": np.zeros(0), "F": np.zeros((0, 2)), "T": np.zeros((0, 2))}


def put_pieces(t, want, names="DIMFT", dtype=None, count=3):
    for _ in range(count):
        start = t.nrows()
        add_rows(t, want, PIECE)
        for name in names:
            values = (np.arange(PIECE) + start).astype(dtype or want[name].dtype)
            if name in "FT":
                values = np.stack([values, -values], 1).astype(dtype or np.float64)
            t.putcol(name, values, startrow=start)
            want[name][start:] = values


def put_cells(t, want, start, count, offset=0, names="DIM"):
    for r in range(start, start + count):
        for name in names:
            t.putcell(name, r, r + offset)
            want[name][r] = r + offset


def _rows_removed_across_pieces(t, want):
    put_pieces(t, want)
    drop_rows(t, want, [PIECE - 1, PIECE, PIECE + 1, 2 * PIECE + 7])


def _cells_put_inside_pieces(t, want):
    put_pieces(t, want)
    for name, value in [("D", 5), ("I", 5), ("M", 5), ("F", [5, 6]), ("T", [5, 6])]:
        t.putcell(name, PIECE + 3, value)
        want[name][PIECE + 3] = value


def _slices_across_pieces(t, want):
    put_pieces(t, want)
    for name in "FT":
        t.putcolslice(name, np.full((PIECE, 1), 9.0), [1], [1], startrow=PIECE // 2, nrow=PIECE)
        want[name][PIECE // 2:PIECE // 2 + PIECE, 1] = 9


def _pieces_of_another_type(t, want):
    put_pieces(t, want, "DM", np.int32)
    put_pieces(t, want, "DIM", np.int64, count=1)


def _every_other_row_removed_then_cells(t, want):
    put_pieces(t, want)
    drop_rows(t, want, list(range(0, 3 * PIECE, 2)))
    put_cells(t, want, 0, 50, offset=1)


def _a_run_of_cells_cut_and_put_again(t, want):
    add_rows(t, want, 2000)
    put_cells(t, want, 0, 1000)
    drop_rows(t, want, list(range(100, 200)) + [999, 1000])
    put_cells(t, want, 50, 100, offset=5000)
    for name in "DIM":
        t.putcol(name, np.full(100, 3).astype(want[name].dtype), startrow=500)
        want[name][500:600] = 3


def _cells_of_other_types_in_a_run(t, want):
    add_rows(t, want, 2000)
    for r in range(300):
        for value in (r, np.float32(r) + 0.5, np.int16(r)):
            t.putcell("D", r + 300 * (type(value) is np.float32) + 600 * (type(value) is np.int16), value)
        t.putcell("I", r, np.int16(r))
        t.putcell("T", r, np.array([r, 2 * r], np.int32))
    want["D"][:900] = np.r_[np.arange(300), np.arange(300) + 0.5, np.arange(300)]
    want["I"][:300] = np.arange(300)
    want["T"][:300] = np.stack([np.arange(300), 2 * np.arange(300)], 1)


def _cells_then_pieces_then_removed(t, want):
    put_pieces(t, want)
    put_cells(t, want, PIECE - 10, 20, offset=-7)
    drop_rows(t, want, list(range(PIECE - 5, PIECE + 5)))
    put_pieces(t, want, "DI", count=1)


PENDING_EDITS = [_rows_removed_across_pieces, _cells_put_inside_pieces, _slices_across_pieces, _pieces_of_another_type,
                 _every_other_row_removed_then_cells, _a_run_of_cells_cut_and_put_again,
                 _cells_of_other_types_in_a_run, _cells_then_pieces_then_removed]


@pytest.mark.parametrize("edit", PENDING_EDITS, ids=[e.__name__[1:] for e in PENDING_EDITS])
def test_cells_held_as_blocks_read_back_before_and_after_the_flush(tmp_path, edit):
    path = str(tmp_path / "t")
    t, want = pieces_table(path)
    edit(t, want)
    n = len(want["D"])
    for when in ("before the flush", "after it"):
        assert_columns(t, want, when)
        start = n // 3
        buf = np.empty((n // 3 // 5, 2))
        t.getcolnp("F", buf, start, n // 3 // 5, 5)
        assert np.array_equal(buf, want["F"][start:start + n // 3 // 5 * 5:5]), when
        assert np.array_equal(t.getcolslice("T", [1], [1], startrow=start, nrow=100, rowincr=3)[:, 0],
                              want["T"][start:start + 300:3, 1]), when
        cells = t.getvarcol("D", start - 2, 4)
        assert [float(cells[f"r{i + 1}"]) for i in range(4)] == list(want["D"][start - 2:start + 2]), when
        t.flush()
    t.close()
    assert_columns(read_elsewhere(str(tmp_path), path)[path], want, "other process")


# ---------------------------------------------------------------------------------------
# putcell of NumPy scalars, of zero-dimensional arrays holding them and of one-element
# arrays into array columns: each stores NumPy's cast of the value to the column's type,
# and each refuses what the column cannot hold (a number outside an integer type, a
# complex value into a real or Bool column, NaN or a too large number into an integer).

CELL_KINDS = {"boolean": np.bool_, "uchar": np.uint8, "short": np.int16, "ushort": np.uint16, "int": np.int32,
              "uint": np.uint32, "int64": np.int64, "float": np.float32, "double": np.float64,
              "complex": np.complex64, "dcomplex": np.complex128}
SCALARS = [np.bool_(True), np.uint8(200), np.int8(-5), np.int16(-3), np.uint16(60000), np.int32(-7),
           np.uint32(2**32 - 1), np.int64(2**40), np.int64(-2**63), np.uint64(2**64 - 1), np.float16(1.5),
           np.float32(2.5), np.float32(-np.inf), np.float64(-1e300), np.float64(7.75), np.float64("nan"),
           np.longdouble(3.25), np.complex64(1 + 2j), np.complex128(3 - 1j)]


def numpy_cell(value, dtype):
    """NumPy's cast of the value, or None where this module refuses it."""
    source = np.asarray(value)
    if source.dtype.kind == "c" and dtype is np.bool_:
        return None
    if source.dtype.kind in "iub" and np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        if not info.min <= int(source.ravel()[0]) <= info.max:
            return None
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy's warnings (complex to real, NaN, overflow) as refusals
        try:
            return source.astype(dtype)
        except (ValueError, TypeError, OverflowError, RuntimeWarning, np.exceptions.ComplexWarning):
            return None


def test_putcell_of_numpy_scalars_stores_numpys_cast(tmp_path):
    path = str(tmp_path / "t")
    columns = [tables.makescacoldesc(k, 0, valuetype=k) for k in CELL_KINDS] + \
              [tables.makearrcoldesc("R" + k, 0, valuetype=k, ndim=1) for k in CELL_KINDS]
    t = tables.table(path, tables.maketabdesc(columns), nrow=len(SCALARS), ack=False)
    stored = {k: np.zeros(len(SCALARS), dtype) for k, dtype in CELL_KINDS.items()}
    for kind, dtype in CELL_KINDS.items():
        for row, value in enumerate(SCALARS):
            for column, form in ((kind, value), (kind, np.array(value)), ("R" + kind, np.array([value, value]))):
                want = numpy_cell(form, dtype)
                if want is None:
                    with pytest.raises((TypeError, OverflowError, ValueError)):
                        t.putcell(column, row, form)
                    continue
                t.putcell(column, row, form)
                got = t.getcell(column, row)
                got = complex(*got) if isinstance(got, tuple) else got
                assert np.array_equal(np.asarray(got), want, equal_nan=True), (column, repr(form), got)
                if column == kind:
                    stored[kind][row] = want
    t.close()
    read = read_elsewhere(str(tmp_path), path, names=CELL_KINDS)[path]
    for kind, values in stored.items():
        assert np.array_equal(read[kind], values, equal_nan=True), kind
