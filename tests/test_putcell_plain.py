"""putcell of a plain value takes a short road: a Python float or int into a Double, Int
or Int64 column, a NumPy scalar into the column of its own type, a str into a String
column. Every value gives what the same value in a list gives through putcol (the
general conversion), NumPy's value where it is stored, the same error where it is
refused, and another process reads back what was stored."""
import json
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

from tavorine import tables

PLAIN = [1.5, -0.0, float("nan"), float("inf"), -7, 0, 2**31 - 1, 2**31, -2**31 - 1, 2**53 + 1, 2**63 - 1,
         2**63, -2**63, 2**64, True]

# Each NumPy scalar type once with a value its own column holds, and values other
# columns cannot hold (an overflow, a NaN, a fraction, an imaginary part).
NUMPY = [np.bool_(True), np.uint8(200), np.int16(-3), np.uint16(60000), np.int32(-7), np.uint32(2**32 - 1),
         np.int64(2**40), np.longlong(-5), np.float32(2.5), np.float64(float("nan")), np.float64(1e300),
         np.complex64(1 + 2j), np.complex128(3 - 4j)]
KINDS = ["boolean", "uchar", "short", "ushort", "int", "uint", "int64", "float", "double", "complex", "dcomplex"]

TEXTS = ["", "abc", "\u00e9t\u00e9", "a\x00b", "\U0001F600", "x" * 20, "b\ud800"]

READ_BACK = """
import json, sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=True)
values = {c: t.getcol(c) for c in t.colnames()}
print(json.dumps({c: [repr(v) for v in (v.tolist() if hasattr(v, "tolist") else v)] for c, v in values.items()}))
"""


def new_table(path, columns, nrow):
    desc = tables.maketabdesc([tables.makescacoldesc(name, 0, valuetype=kind) for name, kind in columns.items()])
    return tables.table(path, desc, nrow=nrow, ack=False)


def outcomes_of(t, a, b, row, value):
    """What putcell into column a and putcol into column b did with the value: None or
    the error's type and text (naming the column as a)."""
    outcomes = []
    for put in (lambda: t.putcell(a, row, value), lambda: t.putcol(b, [value], startrow=row)):
        try:
            put()
            outcomes.append(None)
        except Exception as error:  # noqa: BLE001 - compared by the caller
            outcomes.append((type(error), str(error).replace(f'"{b}"', f'"{a}"').replace(f" {b} ", f" {a} ")))
    return outcomes


def read_back(path):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    done = subprocess.run([sys.executable, "-c", READ_BACK, path], env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


@pytest.mark.parametrize("kind", ["double", "int", "int64", "float", "short"])
def test_putcell_of_a_plain_number_stores_what_putcol_stores(tmp_path, kind):
    t = new_table(str(tmp_path / "t"), {"A": kind, "B": kind}, nrow=len(PLAIN))
    for row, value in enumerate(PLAIN):
        outcomes = outcomes_of(t, "A", "B", row, value)
        assert outcomes[0] == outcomes[1], value
        if outcomes[0] is None:
            a, b = t.getcell("A", row), t.getcell("B", row)
            assert np.array_equal(a, b, equal_nan=True) and type(a) is type(b), value
            if kind in ("double", "int64") and not isinstance(value, bool):
                assert np.array_equal(np.array([a]), np.array([value]).astype(np.dtype(kind.replace("double", "float64"))),
                                      equal_nan=True), value
    t.close()


def test_putcell_of_a_numpy_scalar_stores_what_putcol_stores(tmp_path):
    path = str(tmp_path / "t")
    t = new_table(path, {f"{k}{i}": kind for i, kind in enumerate(KINDS) for k in "AB"}, nrow=len(NUMPY))
    for i, kind in enumerate(KINDS):
        for row, value in enumerate(NUMPY):
            outcomes = outcomes_of(t, f"A{i}", f"B{i}", row, value)
            assert outcomes[0] == outcomes[1], (kind, value)
            if outcomes[0] is None:
                a, b = t.getcell(f"A{i}", row), t.getcell(f"B{i}", row)
                assert np.array_equal(a, b, equal_nan=True) and type(a) is type(b), (kind, value)
                if type(value) is t.getcol(f"A{i}", 0, 1).dtype.type:
                    number = complex(*a) if isinstance(a, tuple) else a  # getcell gives (re, im)
                    assert np.array_equal(number, value, equal_nan=True), (kind, value)  # its own column keeps it
    shown = {column: [repr(v) for v in t.getcol(column).tolist()] for column in t.colnames()}
    t.close()
    assert read_back(path) == shown


def test_putcell_of_a_str_stores_what_putcol_stores(tmp_path):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makescacoldesc("T", ""),
                               tables.makescacoldesc("D", 0.0)])
    t = tables.table(path, desc, nrow=len(TEXTS) + 1, ack=False)
    for row, value in enumerate(TEXTS):
        outcomes = outcomes_of(t, "S", "T", row, value)
        assert outcomes[0] == outcomes[1], value
        assert (outcomes[0] is None) == (value.isascii() or "\ud800" not in value), value
        assert t.getcell("S", row) == t.getcell("T", row), value
    # A str into a column of numbers takes the general conversion and its refusal.
    assert outcomes_of(t, "D", "D", 0, "1.5")[0] == outcomes_of(t, "D", "D", 0, "1.5")[1]
    t.close()
    columns = read_back(path)
    assert columns["S"] == columns["T"]
    assert columns["S"][:-2] == [repr(v) for v in TEXTS[:-1]]


@pytest.mark.parametrize("kind,make", [("double", float), ("int", int), ("int64", lambda v: int(v) * 2**33)])
def test_putcell_loops_in_row_order_and_out_of_it(tmp_path, kind, make):
    # Puts in row order join the last pending cells; puts over them, beyond them, before
    # them and of another Python type (an int into a Double column) mix with such a run.
    path = str(tmp_path / "t")
    n = 40
    t = new_table(path, {"A": kind}, nrow=n)
    want = np.zeros(n, dtype=t.getcol("A").dtype)

    def put(row, value):
        t.putcell("A", row, value)
        want[row] = value

    for row in range(0, 12):
        put(row, make(row + 1))
    put(5, make(-5))  # over the run
    put(20, make(20))  # past its end: a run of its own
    put(21, make(21))
    put(12, make(12))  # the gap closed from below
    put(13, 7)  # a plain int, into a Double column too
    for row in range(14, 20):
        put(row, make(row * 3))
    assert np.array_equal(t.getcol("A"), want)
    t.flush()
    put(22, make(22))
    put(23, make(23))
    t.close()
    assert np.array_equal(tables.table(path, readonly=True).getcol("A"), want)


def test_putcell_loops_in_threads_beside_flushes_lose_no_cell(tmp_path):
    # Threads put runs of cells through two objects of one table while another thread
    # flushes it over and over: a put that finds the table's mutexes held (a flush writes
    # detached from the interpreter) waits for them, and every cell arrives.
    path = str(tmp_path / "t")
    parts, run = 4, 5000
    n = parts * run
    new_table(path, {"A": "double"}, nrow=n).close()
    objects = [tables.table(path, readonly=False, ack=False) for _ in range(2)]
    done = threading.Event()

    def writer(part):
        obj = objects[part % 2]
        for row in range(part * run, (part + 1) * run):
            obj.putcell("A", row, float(row) + 0.5)

    def flusher():
        while not done.is_set():
            objects[0].flush()

    flushing = threading.Thread(target=flusher)
    writers = [threading.Thread(target=writer, args=(part,)) for part in range(parts)]
    flushing.start()
    for w in writers:
        w.start()
    for w in writers:
        w.join()
    done.set()
    flushing.join()
    for obj in objects:
        obj.close()
    assert np.array_equal(tables.table(path, readonly=True).getcol("A"), np.arange(n) + 0.5)
