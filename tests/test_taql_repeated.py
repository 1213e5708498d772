"""One statement text run again and again, as a pipeline's loop does: every run answers
from the tables as they are at that call (values changed, rows added or removed, a file
cut short by another program, another table given, another working directory), and a
text that fails fails the same way every time. NumPy on the current columns is the
oracle."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tavorine
from tavorine import tables

COUNT = "COUNT FROM $1 WHERE X > 0.5"
SELECT = "SELECT X, K FROM $1 WHERE X > 0.5 ORDERBY K, X"


def make(path, x, k):
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0, valuetype="int")])
    t = tables.table(str(path), desc, nrow=len(x))
    t.putcol("X", np.asarray(x, float))
    t.putcol("K", np.asarray(k, np.int32))
    return t


def answers(t):
    """Both statements' answers over `t` and NumPy's over its columns as they now are."""
    x, k = t.getcol("X"), t.getcol("K")
    keep = np.flatnonzero(x > 0.5)
    order = keep[np.lexsort((x[keep], k[keep]))]
    result = tables.taql(SELECT, [t])
    ours = (tables.taql(COUNT, [t]).getcell("count", 0), result.getcol("X").tolist(), result.getcol("K").tolist())
    return ours, (int(keep.size), x[order].tolist(), k[order].tolist())


def put_values(t):
    t.putcol("X", 1.0 - t.getcol("X"))


def add_rows(t):
    t.addrows(3)
    t.putcol("X", np.array([0.9, 0.1, 0.75]), startrow=t.nrows() - 3)
    t.putcol("K", np.array([-1, 5, 2], np.int32), startrow=t.nrows() - 3)


def remove_rows(t):
    t.removerows([0, 2, 3])


def remove_all_rows(t):
    t.removerows(list(range(t.nrows())))


@pytest.mark.parametrize("change", [put_values, add_rows, remove_rows, remove_all_rows])
def test_a_changed_table_gives_the_new_answer(tmp_path, change):
    rng = np.random.default_rng(7)
    t = make(tmp_path / "t.tab", rng.random(10), rng.integers(0, 3, 10))
    ours, numpy = answers(t)
    assert ours == numpy
    change(t)
    ours, numpy = answers(t)
    assert ours == numpy


def test_the_same_text_over_other_tables(tmp_path):
    rng = np.random.default_rng(8)
    made = [make(tmp_path / f"t{i}.tab", rng.random(n), rng.integers(0, 4, n)) for i, n in enumerate((10, 0, 33, 10))]
    for t in made + made[::-1]:
        ours, numpy = answers(t)
        assert ours == numpy
    # $2 names the second table given, whichever it is.
    for first, second in ((made[0], made[2]), (made[2], made[0])):
        want = int(np.count_nonzero(second.getcol("X") > 0.5))
        assert tables.taql("COUNT FROM $2 WHERE X > 0.5", [first, second]).getcell("count", 0) == want


def test_a_relative_path_is_resolved_at_each_run(tmp_path, monkeypatch):
    for name, x in (("a", [0.9, 0.1]), ("b", [0.9, 0.8, 0.7])):
        (tmp_path / name).mkdir()
        make(tmp_path / name / "t.tab", x, [0] * len(x)).close()
    for name, want in (("a", 1), ("b", 3), ("a", 1)):
        monkeypatch.chdir(tmp_path / name)
        assert tables.taql("COUNT FROM t.tab WHERE X > 0.5").getcell("count", 0) == want


@pytest.mark.parametrize("statement, tables_given, message", [
    ("COUNT FROM $1 WHERE X >", 1, "TaQL parse error"),
    ("COUNT FROM $1 WHERE X > 0.5 extra", 1, "trailing tokens after query"),
    ("COUNT FROM $2 WHERE X > 0.5", 1, "table $N references an out-of-range table (got 2)"),
    ("COUNT FROM $1 WHERE NOPE > 0.5", 1, "NOPE"),
    ("SELECT X FROM $1 WHERE", 1, "TaQL parse error"),
])
def test_a_failing_text_fails_alike_every_time(tmp_path, statement, tables_given, message):
    t = make(tmp_path / "t.tab", [0.9, 0.1], [0, 0])
    errors = []
    for _ in range(3):
        with pytest.raises(RuntimeError) as raised:
            tables.taql(statement, [t] * tables_given)
        errors.append(str(raised.value))
    assert message in errors[0] and errors == [errors[0]] * 3
    # The table is unharmed and the next statement answers.
    assert tables.taql(COUNT, [t]).getcell("count", 0) == 1


# Counts, has another program cut the data file short, counts again: the second count
# must raise, not read past the file's end (SIGBUS). In a process of its own, so that a
# regression fails this test instead of killing the test runner.
CUT_BETWEEN_COUNTS = """
import os, sys
from tavorine import tables
path, statement = sys.argv[1:3]
t = tables.table(path, readonly=True, lockoptions="nolock")
for _ in range(3):
    print(tables.taql(statement, [t]).getcell("count", 0))
os.truncate(os.path.join(path, "table.f0"), 0)
for _ in range(2):
    try:
        tables.taql(statement, [t]).getcell("count", 0)
    except RuntimeError as e:
        print(e)
    else:
        print("counted a cut file")
"""


@pytest.mark.parametrize("statement", [COUNT, "COUNT FROM $1 WHERE K = 1",
                                       "COUNT FROM $1 WHERE X IN ([SELECT X FROM $1 WHERE X > 0.5])"])
def test_a_file_cut_between_runs_raises(tmp_path, statement):
    path = str(tmp_path / "t.tab")
    make(path, [0.9, 0.1, 0.7], [1, 1, 2]).close()
    data = os.path.join(path, "table.f0")
    size = os.path.getsize(data)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path))
    done = subprocess.run([sys.executable, "-c", CUT_BETWEEN_COUNTS, path, statement], capture_output=True,
                          text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    want = f"{data}: file shrank from {size} to 0 bytes since the table was opened"
    counted = done.stdout.splitlines()
    assert counted[:3] == [counted[0]] * 3 and counted[3:] == [want, want]


@pytest.mark.parametrize("width", [1, 32, 33, 60])
def test_columns_are_found_by_name_in_narrow_and_wide_tables(tmp_path, width):
    rows = 12
    rng = np.random.default_rng(width)
    values = {f"C{i}": rng.integers(0, 5, rows).astype(np.int32) for i in range(width)}
    t = tables.table(str(tmp_path / "t.tab"), tables.maketabdesc([tables.makescacoldesc(n, 0) for n in values]),
                     nrow=rows)
    for name, column in values.items():
        t.putcol(name, column)
    first, last = values["C0"], values[f"C{width - 1}"]
    assert tables.taql(f"COUNT FROM $1 WHERE C0 > 2 OR C{width - 1} < 1", [t]).getcell("count", 0) == \
        np.count_nonzero((first > 2) | (last < 1))
    result = tables.taql(f"SELECT C{width // 2} FROM $1 WHERE C0 >= C{width - 1} ORDERBY C{width - 1}", [t])
    keep = np.flatnonzero(first >= last)
    want = values[f"C{width // 2}"][keep[np.argsort(last[keep], kind="stable")]]
    assert result.getcol(f"C{width // 2}").tolist() == want.tolist()
    with pytest.raises(RuntimeError, match=f"C{width}"):
        tables.taql(f"COUNT FROM $1 WHERE C{width} > 0", [t])


def test_threads_run_one_text_over_their_own_tables(tmp_path):
    from concurrent.futures import ThreadPoolExecutor

    rng = np.random.default_rng(9)
    made = [make(tmp_path / f"t{i}.tab", rng.random(50 + i), rng.integers(0, 3, 50 + i)) for i in range(4)]
    for t in made:
        t.flush()
    expected = [answers(t)[1] for t in made]

    def run(i):
        return all(answers(made[i])[0] == expected[i] for _ in range(100))

    with ThreadPoolExecutor(4) as pool:
        assert all(pool.map(run, range(4)))


def test_counts_over_many_blocks_and_buckets_agree_with_numpy(tmp_path):
    # Several columns share each bucket, so a column is stored in runs; a count must not
    # depend on where runs and blocks of evaluation begin and end, and a row that fails
    # in a later block is the one named.
    rows = 20011
    rng = np.random.default_rng(11)
    columns = {"X": rng.random(rows), "I": np.arange(rows, dtype=np.int32),
               "A": rng.integers(-50, 50, rows).astype(np.int32), "F": rng.standard_normal(rows).astype(np.float32)}
    types = {"X": "double", "I": "int", "A": "int", "F": "float"}
    desc = tables.maketabdesc([tables.makescacoldesc(name, 0, valuetype=types[name]) for name in columns])
    t = tables.table(str(tmp_path / "t.tab"), desc, nrow=rows)
    for name, value in columns.items():
        t.putcol(name, value)
    t.flush()
    x, i, a, f = (columns[k] for k in "XIAF")
    for condition, expected in [
        ("X > 0.5", x > 0.5),
        ("A > 10 AND X < 0.3", (a > 10) & (x < 0.3)),
        ("F < 0.25 OR I % 7 == 0", (f.astype(float) < 0.25) | (i % 7 == 0)),
        ("I >= 4096 AND I < 8193", (i >= 4096) & (i < 8193)),
        ("A", a != 0),
    ]:
        assert tables.taql(f"COUNT FROM $1 WHERE {condition}", [t]).getcell("count", 0) == \
            np.count_nonzero(expected), condition
    with pytest.raises(RuntimeError, match="row 9000: division by zero"):
        tables.taql("COUNT FROM $1 WHERE 1 / (I - 9000) > 0", [t])
