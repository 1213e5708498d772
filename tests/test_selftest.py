"""run_tests() and run_benchmark(): their reports on file descriptor 1, their return
values, and the private directories their tables live in."""
import contextlib
import io
import os
import re
import stat
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import tavorine
from tavorine import tables

CHECK_NAMES = [
    "scalar double round-trip",
    "scalar int round-trip",
    "string round-trip (long + empty)",
    "fixed-shape array round-trip",
    "dcomplex coercion (complex64 -> complex128)",
    "variable array putvarcol/getvarcol",
    "record column create + reopen",
    "taql SELECT WHERE",
    "table.query() then sort()",
    "getkeyword(MS_VERSION) == 2.0",
    "default_ms subtables + TpTable keyword",
    "multidim string array write/read",
    "int16 -> int32 coercion",
    "addrows + flush persistence",
]
BENCH_LABELS = ["putcol", "getcol", "taql WHERE+ORDERBY"]


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """TMPDIR pointing at an empty directory of the test's own."""
    monkeypatch.setenv("TMPDIR", str(tmp_path))
    return tmp_path


def test_run_tests_all_pass(tmpdir_env, capfd, monkeypatch):
    # Every table is made inside one private directory under TMPDIR, which is gone after.
    factory = tables.table
    seen = []

    def recording_table(*args, **kwargs):
        parent = os.path.dirname(str(args[0]))
        seen.append((parent, stat.S_IMODE(os.stat(parent).st_mode)))
        return factory(*args, **kwargs)

    monkeypatch.setattr(tables, "table", recording_table)
    with contextlib.redirect_stdout(io.StringIO()) as python_stdout:
        failed = tavorine.run_tests()
    assert failed == 0
    assert python_stdout.getvalue() == ""
    out = capfd.readouterr().out
    assert out == "".join(f"ok   {name}\n" for name in CHECK_NAMES) + \
        "tavorine self-test: 14 passed, 0 failed\n"
    # Tables are made in the private directory; a subtable is opened inside one of them.
    parents = {parent for parent, _ in seen}
    (parent,) = {p for p in parents if not any(p.startswith(q + "/") for q in parents)}
    assert re.fullmatch(re.escape(str(tmpdir_env)) + rf"/tavorine-selftest-{os.getpid()}-\w{{6}}", parent)
    assert parents - {parent} == {parent + "/ms"}
    assert {mode for p, mode in seen if p == parent} == {0o700}
    assert list(tmpdir_env.iterdir()) == []


def test_report_follows_what_the_script_printed():
    # Python's own stdout is a pipe here, block-buffered: its text still comes first.
    script = "print('before'); import tavorine; tavorine.run_benchmark(); print('after')"
    env = dict(os.environ, PYTHONPATH=os.path.dirname(tavorine.__file__))
    out = subprocess.run([sys.executable, "-c", script], env=env, stdout=subprocess.PIPE, check=True).stdout
    lines = out.decode().split("\n")
    assert lines[:3] == ["before", "", "tavorine benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):"]
    assert lines[-2:] == ["after", ""]


def _raising_default_ms(path):
    raise ValueError("boom")


def _default_ms_version_3(path):
    ms = _real_default_ms(path)
    ms.putkeyword("MS_VERSION", 3.0)
    ms.flush()
    return ms


_real_default_ms = tables.default_ms


def _raising_table(*args, **kwargs):
    raise OSError("no disk")


@pytest.mark.parametrize("attribute, fake, lines", [
    ("table", _raising_table, {name: f"FAIL {name}: OSError: no disk" for name in CHECK_NAMES}),
    ("default_ms", _raising_default_ms, {
        "getkeyword(MS_VERSION) == 2.0": "FAIL getkeyword(MS_VERSION) == 2.0: ValueError: boom",
        "default_ms subtables + TpTable keyword": "FAIL default_ms subtables + TpTable keyword: ValueError: boom",
    }),
    ("default_ms", _default_ms_version_3, {
        "getkeyword(MS_VERSION) == 2.0": "FAIL getkeyword(MS_VERSION) == 2.0: check returned false",
    }),
])
def test_run_tests_failures_counted_and_run_on(tmpdir_env, capfd, monkeypatch, attribute, fake, lines):
    # The checks look the API up on the module at each call, so a replaced function is
    # what they run.
    monkeypatch.setattr(tables, attribute, fake)
    failed = tavorine.run_tests()
    out = capfd.readouterr().out.splitlines()
    expected = [lines.get(name, f"ok   {name}") for name in CHECK_NAMES]
    assert out[:-1] == expected
    assert failed == len(lines) == sum(line.startswith("FAIL ") for line in out)
    assert out[-1] == f"tavorine self-test: {14 - failed} passed, {failed} failed"
    assert list(tmpdir_env.iterdir()) == []


class _Faulty:
    """A table object with one method replaced by a faulty one; the rest is the real
    object's."""

    def __init__(self, table, name, method):
        self._table, self._name, self._method = table, name, method

    def __getattr__(self, name):
        if name == self._name:
            return lambda *args: self._method(self._table, *args)
        return getattr(self._table, name)


def _changed(method, change):
    """A fault of `method`: the real method's result, changed by `change`."""
    return method, lambda t, *args: change(getattr(t, method)(*args))


def _putcol_cutting_strings(t, column, values, *rest):
    return t.putcol(column, [v[:8] if isinstance(v, str) else v for v in values], *rest)


def _putcol_refusing_int16(t, column, values, *rest):
    if getattr(values, "dtype", None) == np.int16:
        raise TypeError("int16 values are not accepted")
    return t.putcol(column, values, *rest)


def _letters_in_stored_order(value):
    letters = np.array(value["array"]).reshape(value["shape"]).transpose(0, 2, 1)
    return dict(value, array=letters.ravel().tolist())


def _default_ms_without_antenna(path):
    import shutil

    ms = _real_default_ms(path)
    shutil.rmtree(os.path.join(path, "ANTENNA"))
    return ms


# Each check's fault, planted on the tables of that check alone (those in the directory
# named by its word) or in the module function only it calls; faults that a looser
# comparison lets through (a narrower dtype, another shape, a rounding away, a flush that
# does nothing while close() still writes) included.
FAULTS = [
    ("scalar double round-trip", "scalar", _changed("getcol", lambda c: c + 5e-6)),
    ("scalar double round-trip", "scalar", _changed("getcol", lambda c: c.astype(np.float32))),
    ("scalar int round-trip", "int", _changed("getcol", lambda c: c.astype(np.int64))),
    ("scalar int round-trip", "int", _changed("getcol", lambda c: c.reshape(-1, 1))),
    ("string round-trip (long + empty)", "strings", ("putcol", _putcol_cutting_strings)),
    ("string round-trip (long + empty)", "strings", _changed("getcol", tuple)),
    ("fixed-shape array round-trip", "arr", _changed("getcol", lambda c: c.astype(np.float32))),
    ("fixed-shape array round-trip", "arr", _changed("getcol", lambda c: c + 5e-6)),
    ("fixed-shape array round-trip", "arr", _changed("getcol", lambda c: c.reshape(2, 3, 2))),
    ("dcomplex coercion (complex64 -> complex128)", "c64", _changed("getcol", lambda c: c + 1e-6j)),
    ("dcomplex coercion (complex64 -> complex128)", "c64", _changed("getcol", lambda c: c.astype(np.complex64))),
    ("variable array putvarcol/getvarcol", "varcol",
     _changed("getvarcol", lambda d: {k: v.astype(np.float32) for k, v in d.items()})),
    ("record column create + reopen", "rec", ("putcell", lambda t, *args: None)),
    ("taql SELECT WHERE", None, ("taql", lambda query, tables_: tables_[0])),
    ("table.query() then sort()", "qsort", ("query", lambda t, condition: t)),
    ("getkeyword(MS_VERSION) == 2.0", None, ("default_ms", _default_ms_version_3)),
    ("default_ms subtables + TpTable keyword", None, ("default_ms", _default_ms_without_antenna)),
    ("multidim string array write/read", "mstr", _changed("getcol", _letters_in_stored_order)),
    ("int16 -> int32 coercion", "i16", ("putcol", _putcol_refusing_int16)),
    ("int16 -> int32 coercion", "i16", _changed("getcol", lambda c: c.astype(np.int16))),
    ("addrows + flush persistence", "persist", ("flush", lambda t: None)),
]


def test_the_faults_cover_every_check():
    assert {check for check, _, _ in FAULTS} == set(CHECK_NAMES)


@pytest.mark.parametrize("check, word, fault", FAULTS, ids=[f"{w or f[0]}-{i}" for i, (_, w, f) in enumerate(FAULTS)])
def test_each_check_fails_on_the_fault_it_names(tmpdir_env, capfd, monkeypatch, check, word, fault):
    name, method = fault
    if word is None:
        monkeypatch.setattr(tables, name, method)
    else:
        real = tables.table

        def faulty_table(*args, **kwargs):
            t = real(*args, **kwargs)
            return _Faulty(t, name, method) if os.path.basename(str(args[0])) == word else t

        monkeypatch.setattr(tables, "table", faulty_table)
    failed = tavorine.run_tests()
    out = capfd.readouterr().out.splitlines()
    fails = [line for line in out if line.startswith("FAIL ")]
    assert len(fails) == 1 and fails[0].startswith(f"FAIL {check}: "), out
    assert failed == 1
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("run", [tavorine.run_tests, tavorine.run_benchmark])
def test_unusable_tmpdir_raises_before_any_output(tmp_path, monkeypatch, capfd, run):
    missing = tmp_path / "missing"
    monkeypatch.setenv("TMPDIR", str(missing))
    with pytest.raises(RuntimeError, match=re.escape(f"cannot create a private directory in {missing}: ")):
        run()
    assert capfd.readouterr().out == ""


def _bench_lines(out):
    lines = out.split("\n")
    assert lines[0] == ""
    assert lines[1] == "tavorine benchmark (n = 20000 rows, double scalar columns TIME and WEIGHT):"
    assert lines[2] == f"{'op':<22} {'tavorine ms':>11} {'other ms':>11} {'tavo/other':>11}"
    rows = []
    for label, line in zip(BENCH_LABELS, lines[3:6]):
        assert len(line) == 22 + 3 * 12
        assert line[:22] == f"{label:<22}"
        fields = [line[22 + 12 * i:22 + 12 * (i + 1)] for i in range(3)]
        assert all(field[0] == " " for field in fields)
        rows.append([field[1:] for field in fields])
    return rows, lines[6:]


@pytest.mark.parametrize("args", [(), (None,), ("tavorine.tables",)])
def test_run_benchmark_without_comparison(tmpdir_env, capfd, args):
    # No module named, and this module under its own name, leave the comparison out.
    assert tavorine.run_benchmark(*args) is None
    rows, rest = _bench_lines(capfd.readouterr().out)
    for own, other, ratio in rows:
        assert re.fullmatch(r" *\d+\.\d\d", own)
        assert (other, ratio) == (f"{'n/a':>11}", f"{'n/a':>11}")
    assert rest[0] == "" and rest[1].startswith("(no comparison") and rest[1].endswith(")")
    assert rest[2:] == [""]
    assert list(tmpdir_env.iterdir()) == []


@pytest.mark.parametrize("name, source, error, words", [
    ("tavorine_no_such_module", None, ImportError,
     "'tavorine_no_such_module' cannot be imported: ModuleNotFoundError: No module named 'tavorine_no_such_module'"),
    ("tavorine_bench_shim_broken", "raise RuntimeError('no import')\n", ImportError,
     "'tavorine_bench_shim_broken' cannot be imported: RuntimeError: no import"),
    ("tavorine_bench_shim_package", "from . import table\ndef taql(q, tables): pass\n", TypeError,
     "'tavorine_bench_shim_package' has no callable 'table' (its 'table' is a module)"),
    ("tavorine_bench_shim_no_taql", "def table(p, d, n): pass\n", TypeError,
     "'tavorine_bench_shim_no_taql' has no callable 'taql' (no such attribute)"),
])
def test_run_benchmark_refuses_a_comparison_module_before_timing(tmpdir_env, capfd, monkeypatch, name, source,
                                                                 error, words):
    # A reader package whose `table` is a submodule is the common mistake.
    shims = tmpdir_env / "shims"
    shims.mkdir()
    if source is not None and "package" in name:
        (shims / name).mkdir()
        (shims / name / "__init__.py").write_text(source)
        (shims / name / "table.py").write_text("")
    elif source is not None:
        (shims / f"{name}.py").write_text(source)
    monkeypatch.syspath_prepend(str(shims))
    with pytest.raises(error) as raised:
        tavorine.run_benchmark(compare=name)
    assert str(raised.value) == f"run_benchmark(): the comparison module {words}"
    assert (raised.value.__cause__ is not None) == (error is ImportError)
    assert capfd.readouterr().out == ""  # nothing timed, nothing printed
    assert sorted(p.name for p in tmpdir_env.iterdir()) == ["shims"]
    for module in [m for m in sys.modules if m.startswith(name)]:
        del sys.modules[module]


SHIM = '''
import time

calls = []
fail_in = None


class Result:
    def __init__(self, rows):
        self.rows = rows

    def nrows(self):
        return self.rows


class Table:
    def __init__(self, path, desc, nrow):
        self.columns = {}

    def putcol(self, name, value):
        self._step("putcol", name)
        self.columns[name] = list(value)

    def getcol(self, name):
        self._step("getcol", name)
        return self.columns[name]

    def flush(self):
        calls.append(("flush",))

    def close(self):
        calls.append(("close",))

    def _step(self, op, name):
        calls.append((op, name))
        if op == fail_in:
            raise RuntimeError("shim broke in " + op)
        time.sleep(0.01)


def table(path, desc, nrow):
    calls.append(("table", path, desc, nrow))
    return Table(path, desc, nrow)


def taql(query, tables):
    calls.append(("taql", query, tables))
    time.sleep(0.01)
    return Result(sum(1 for x in tables[0].columns["TIME"] if x > 10000))
'''


@pytest.fixture
def shim(tmpdir_env, monkeypatch):
    (tmpdir_env / "shims").mkdir()
    (tmpdir_env / "shims" / "tavorine_bench_shim.py").write_text(textwrap.dedent(SHIM))
    monkeypatch.syspath_prepend(str(tmpdir_env / "shims"))
    import tavorine_bench_shim
    yield tavorine_bench_shim
    del sys.modules["tavorine_bench_shim"]


def test_run_benchmark_with_comparison(tmpdir_env, capfd, shim):
    assert tavorine.run_benchmark(compare="tavorine_bench_shim") is None
    rows, rest = _bench_lines(capfd.readouterr().out)
    assert rest == [""]  # no note
    for own, other, ratio in rows:
        own, other, ratio = float(own), float(other), float(ratio)
        assert other >= 10.0  # the shim sleeps 10 ms in each timed call
        assert ratio == pytest.approx(own / other, abs=0.01)
    # The comparison ran the same calls, in the same order, on a table in the private
    # directory under TMPDIR.
    kinds = [c[0] for c in shim.calls]
    # The timed putcol is flushed inside its own timing, before the query's.
    assert kinds == ["table", "putcol", "putcol", "flush", "putcol", "flush", "getcol", "taql", "close"]
    _, path, desc, nrow = shim.calls[0]
    assert re.fullmatch(re.escape(str(tmpdir_env)) + rf"/tavorine-bench-{os.getpid()}-\w{{6}}/other", path)
    column = {"valueType": "double", "option": 0, "comment": "", "keywords": {}}
    assert (desc, nrow) == ({"TIME": column, "WEIGHT": column}, 20000)
    assert [c[1] for c in shim.calls[1:3]] == ["TIME", "WEIGHT"]
    query, bound = shim.calls[7][1:]
    assert query == "SELECT * FROM $1 WHERE TIME > 10000 ORDERBY TIME"
    assert len(bound) == 1 and isinstance(bound[0], shim.Table)
    assert sorted(p.name for p in tmpdir_env.iterdir()) == ["shims"]


def test_run_benchmark_failure_prints_nothing(tmpdir_env, capfd, shim):
    shim.fail_in = "getcol"
    with pytest.raises(RuntimeError, match="shim broke in getcol"):
        tavorine.run_benchmark("tavorine_bench_shim")
    assert capfd.readouterr().out == ""
    assert sorted(p.name for p in tmpdir_env.iterdir()) == ["shims"]


@pytest.mark.parametrize("compare", [3, b"tavorine.tables"])
def test_run_benchmark_compare_type(compare):
    with pytest.raises(TypeError, match="argument 'compare'"):
        tavorine.run_benchmark(compare)


def test_signatures():
    assert tavorine.run_tests.__text_signature__ == "()"
    assert tavorine.run_benchmark.__text_signature__ == "(compare=None)"
    assert tavorine.__all__[:5] == ["__version__", "numpy_dtype", "value_type", "run_tests", "run_benchmark"]
