"""The table class as everyday Python code meets it: cells from NumPy values, keyword
values that keep their types, indexing and iteration, and the method order."""
import re

import numpy as np
import pytest

from tavorine import tables

NROW = 4


@pytest.fixture
def t(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("I", 0),
        tables.makescacoldesc("F", 0.0, valuetype="float"),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("DATA", 0j, shape=[2, 2], valuetype="complex"),
        tables.makearrcoldesc("WEIGHT", 0.0, shape=[2], valuetype="float"),
        tables.makearrcoldesc("AS", "", shape=[2]),
    ])
    return tables.table(str(tmp_path / "t"), desc, nrow=NROW)


def reopened(t):
    t.flush()
    return tables.table(t.name(), readonly=True)


# ---------------------------------------------------------------------------------------
# putcell takes what putcol takes

@pytest.mark.parametrize("column, value, expected", [
    ("DATA", np.full((2, 2), 1 + 2j, np.complex64), np.full((2, 2), 1 + 2j, np.complex64)),
    ("DATA", np.full((2, 2), 3.0), np.full((2, 2), 3 + 0j, np.complex64)),  # cast as putcol casts
    ("WEIGHT", np.ones(2, np.float32), np.ones(2, np.float32)),
    ("WEIGHT", [1, 2], np.array([1, 2], np.float32)),
    ("AS", ["a", "b"], ["a", "b"]),
    ("AS", {"shape": [2], "array": ["x", "y"]}, ["x", "y"]),
    ("TIME", 5, 5.0),
    ("TIME", np.float32(1.5), 1.5),
    ("TIME", np.int64(7), 7.0),
    ("I", np.int16(-3), -3),
    ("F", 2, 2.0),
    ("S", "Table: x", "Table: x"),  # a string column stores text, not a subtable reference
    ("S", b"caf\xc3\xa9", "caf\u00e9"),  # bytes are taken as their UTF-8 text
])
def test_putcell_takes_what_putcol_takes(t, column, value, expected):
    t.putcell(column, 1, value)
    t.putcol(column, {"r2": value})  # the same cell through putcol's dict form
    for got in (t.getcell(column, 1), t.getcell(column, 2), reopened(t).getcell(column, 1)):
        if isinstance(expected, np.ndarray):
            assert got.dtype == expected.dtype
            np.testing.assert_array_equal(got, expected)
        else:
            assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.putcell("I", 0, 2.5), TypeError, "double cannot be stored in column I (valueType int)"),
    (lambda t: t.putcell("TIME", 0, 1j), TypeError, "dcomplex cannot be stored in column TIME"),
    (lambda t: t.putcell("DATA", 0, np.zeros(3)), ValueError, "cell shape [3] does not match column DATA"),
    (lambda t: t.putcell("DATA", 0, 5.0), TypeError, "column DATA holds arrays: expected a NumPy array"),
    (lambda t: t.putcol("DATA", 5.0), TypeError, "column DATA holds arrays: expected a NumPy array"),
    (lambda t: t.putcell("S", 0, b"\xff\xfe"), TypeError, "are not UTF-8 text"),
])
def test_putcell_refusals(t, call, error, text):
    with pytest.raises(error) as info:
        call(t)
    assert text in str(info.value)


def test_putcol_of_a_scalar_writes_one_cell(t):
    t.putcol("TIME", 2.5, startrow=1)
    t.putcol("TIME", np.array(4.5), startrow=2)
    assert t.getcol("TIME").tolist() == [0.0, 2.5, 4.5, 0.0]


# ---------------------------------------------------------------------------------------
# Keyword values keep their types

@pytest.mark.parametrize("value", [
    np.array([1 + 1j, 2j]),
    np.array([1 + 1j, 2j], np.complex64),
    np.arange(3, dtype=np.uint8),
    np.arange(6, dtype=np.int16).reshape(2, 3),
    np.arange(3, dtype=np.uint16),
    np.arange(3, dtype=np.uint32),
    np.array([1, 2**40]),
    np.array([1.5, 2.5], np.float32),
    np.array([True, False]),
    np.array([1.0, 2.0], ">f8"),  # brought to this machine's byte order
])
def test_keyword_arrays_keep_their_dtype(t, value):
    t.putkeyword("G", value)
    t.putcolkeyword("TIME", "G", value)
    for got in (t.getkeyword("G"), reopened(t).getkeyword("G"), reopened(t).getcolkeywords("TIME")["G"]):
        assert got.dtype == value.dtype.newbyteorder("=") and got.shape == value.shape
        np.testing.assert_array_equal(got, value)


@pytest.mark.parametrize("value, expected", [
    (1 + 2j, 1 + 2j),
    ({"c": 2j, "n": {"l": [1, 2**40]}}, {"c": 2j, "n": {"l": np.array([1, 2**40])}}),
    (np.array(["ab", "c"]), ["ab", "c"]),
    (b"text", "text"),
])
def test_keyword_scalars_and_records(t, value, expected):
    t.putkeyword("K", value)
    got = reopened(t).getkeyword("K")
    if isinstance(expected, dict):
        assert got["c"] == expected["c"] and type(got["c"]) is complex
        assert got["n"]["l"].dtype == np.int64 and got["n"]["l"].tolist() == [1, 2**40]
    else:
        assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("value, text", [
    (None, "keyword K: a value of type NoneType cannot be stored"),
    (object(), "keyword K: a value of type object cannot be stored"),
    ({"a": {"b": None}}, "keyword K.a.b: a value of type NoneType cannot be stored"),
    (["a", None], "keyword K: a value of type NoneType cannot be stored"),
    (np.zeros(2, np.int8), "keyword K: NumPy arrays of dtype int8 cannot be stored"),
    (b"\xff", "keyword K: bytes b'\\xff' are not UTF-8 text"),
])
def test_keyword_values_without_a_stored_form(t, value, text):
    of_column = text.replace(": ", " of column I: ", 1)  # a column keyword is named with its column
    for call, expected in ((lambda: t.putkeyword("K", value), text), (lambda: t.putcolkeyword("I", "K", value), of_column),
                           (lambda: t.putkeywords({"K": value}), text)):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == expected
    assert "K" not in t.getkeywords() and "K" not in t.getcolkeywords("I")


def test_description_keywords_keep_their_types(tmp_path):
    kw = {"QuantumUnits": ["s"], "MEASINFO": {"type": "epoch", "Ref": "UTC"}, "w": np.arange(2, dtype=np.uint8)}
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0, keywords=kw)])
    desc["_keywords_"] = {"units": ["m", "s"], "c": 1j}
    t = tables.table(str(tmp_path / "d"), desc, nrow=1)
    t.addcols(tables.makecoldesc("TIME2", t.getcoldesc("TIME")))  # a description read back
    t.putcolkeyword("TIME", "road", ["s"])
    ro = reopened(t)
    for column in ("TIME", "TIME2"):
        got = ro.getcolkeywords(column)
        assert got["QuantumUnits"] == ["s"] and got["MEASINFO"] == {"type": "epoch", "Ref": "UTC"}
        assert got["w"].dtype == np.uint8
    assert ro.getcolkeywords("TIME")["road"] == ro.getcolkeywords("TIME")["QuantumUnits"]
    assert ro.getkeywords() == {"units": ["m", "s"], "c": 1j}


# ---------------------------------------------------------------------------------------
# Rows as Python numbers them

def test_iteration_and_indexing_follow_python(t):
    t.putcol("I", np.arange(NROW, dtype=np.int32) * 10)
    assert [row["I"] for row in t] == [0, 10, 20, 30]
    assert t[-1]["I"] == 30 and t[-NROW]["I"] == 0
    for key in (NROW, -NROW - 1):
        with pytest.raises(IndexError):
            t[key]


@pytest.mark.parametrize("write, read", [
    (lambda t: t.putcol("I", np.array([7], np.int32), startrow=-1), lambda t: t.getcol("I", startrow=-1)[0]),
    (lambda t: t.putcell("I", -1, 7), lambda t: t.getcell("I", -1)),
    (lambda t: t.putvarcol("I", {"r1": 7}, startrow=-1), lambda t: t.getvarcol("I", startrow=-1)["r1"]),
    (lambda t: t.putcolslice("WEIGHT", np.full((1, 1), 7.0, np.float32), [1], [1], startrow=-1),
     lambda t: t.getcellslice("WEIGHT", -1, [1], [1])[0]),
    (lambda t: t.putcolslice("WEIGHT", np.full((1, 1), 7.0, np.float32), [1], [1], startrow=-1),
     lambda t: t.getcolslice("WEIGHT", [1], [1], startrow=-1)[0, 0]),
])
def test_negative_rows_count_from_the_end_everywhere(t, write, read):
    write(t)
    assert read(t) == 7 and read(reopened(t)) == 7
    assert t.getcol("I")[0] == 0 and t.getcol("WEIGHT")[0].tolist() == [0, 0]  # row 0 untouched


@pytest.mark.parametrize("call", [
    lambda t: t.getcol("I", startrow=-NROW - 1),
    lambda t: t.getcell("I", -NROW - 1),
    lambda t: t.getvarcol("I", startrow=-NROW - 1),
    lambda t: t.getcolslice("WEIGHT", [0], [0], startrow=-NROW - 1),
    lambda t: t.putcol("I", [1], startrow=-NROW - 1),
    lambda t: t.putcell("I", -NROW - 1, 1),
])
def test_rows_before_the_first_are_refused(t, call):
    with pytest.raises(IndexError, match=rf"row {-NROW - 1} is out of range \(table has {NROW} rows\)"):
        call(t)
    assert t.getcol("I").tolist() == [0] * NROW


def test_removerows_counts_from_the_end(t):
    t.putcol("I", np.arange(NROW, dtype=np.int32))
    t.removerows([-1, 0])
    assert reopened(t).getcol("I").tolist() == [1, 2]


# Row numbers held in integer buffers are read as they lie: every width and sign, a
# strided view and array.array remove the same rows as a list.
@pytest.mark.parametrize("rownrs", [
    *[np.array([3, 0], dtype=d) for d in (np.int8, np.uint8, np.int16, np.uint16, np.int32, np.uint32,
                                          np.int64, np.uint64, ">i4")],
    np.array([3, 9, 0, 9], dtype=np.int64)[::2],
    np.array([-1, 0], dtype=np.int16),
    __import__("array").array("l", [3, 0]),
])
def test_removerows_takes_integer_buffers(t, rownrs):
    t.putcol("I", np.arange(NROW, dtype=np.int32))
    t.removerows(rownrs)
    assert reopened(t).getcol("I").tolist() == [1, 2]


@pytest.mark.parametrize("rownrs, error", [
    (np.array([2 ** 63 + 5], dtype=np.uint64), ValueError),
    (np.array([NROW], dtype=np.uint8), ValueError),
    (np.array([-NROW - 1], dtype=np.int64), ValueError),
    (np.array([1.0]), TypeError),
    (np.array([True]), TypeError),
    (np.zeros((1, 1), dtype=np.int64), TypeError),
    (b"\x01", TypeError),
])
def test_removerows_refuses_buffers_of_no_row(t, rownrs, error):
    with pytest.raises(error):
        t.removerows(rownrs)
    assert t.nrows() == NROW


# ---------------------------------------------------------------------------------------
# The class's method order

def test_methods_are_registered_in_the_class_order(t):
    order = ["name", "iswritable", "nrows", "colnames", "colnames2", "getcoldesc", "select_run",
             "materialise_result", "query", "select", "sort", "getkeyword", "getkeywords", "getcolkeywords",
             "getdminfo", "addcols", "add_imaging_columns_impl", "remove_imaging_columns_impl",
             "channel_selection_rows", "removecols", "removecol", "addrows", "removerows", "lock", "unlock",
             "haslock", "lockoptions", "ismultiused", "flush", "close", "setmaxcachesize", "getcol", "taql",
             "getsubtables", "copy", "toascii", "getcolnp", "getcolslice", "getcolslicenp", "getcell",
             "getcellslice", "getvarcol", "store_col_len", "putcell", "rownumbers", "putcol", "putcolnp",
             "putvarcol", "putcolslice", "putkeyword", "putkeywords", "removekeyword", "putcolkeyword",
             "putcolkeywords", "removecolkeyword", "__enter__", "__exit__", "_getdesc"]
    registered = [name for name, value in vars(type(t)).items() if callable(value) and name in order]
    assert registered == order  # every method there, in this order


# ---------------------------------------------------------------------------------------
# Pending edits at interpreter exit

EXIT_SCRIPT = """
import shutil, sys
import numpy as np
from tavorine import tables
path, how = sys.argv[1], sys.argv[2]
t = tables.table(path)
t.putcol("I", np.arange(4, dtype=np.int32) + 1)
t.putkeyword("edited", True)
if how == "forked":
    import os
    child = os.fork()
    if child == 0:
        sys.exit(0)  # the child's exit leaves the parent's edits to the parent
    os.waitpid(child, 0)
    t.putcell("I", 3, 8)
if how == "closed":
    t.close()
    t.putcell("I", 0, 9)  # close() leaves the object usable; this edit is pending again
if how in ("deleted, made anew", "removed, made anew"):
    # t stays open: the new table's writer takes the path's place in this process.
    tables.tabledelete(path) if how.startswith("deleted") else shutil.rmtree(path)
    tables.table(path, {"I": {"valueType": "int", "ndim": 0}}, nrow=1).close()
    sys.exit(0)
del t  # the writer state stays registered with its pending edits
if how == "removed":
    shutil.rmtree(path)
elif how == "replaced":
    shutil.rmtree(path)
    tables.table(path + ".other", {"I": {"valueType": "int", "ndim": 0}}, nrow=1).close()
    shutil.move(path + ".other", path)
"""


def run_python(script, *args):
    """Runs `script` in a new interpreter with this module; its exit code and output."""
    import os
    import subprocess
    import sys
    import tavorine
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          env=env, timeout=60)


def run_and_exit(path, how):
    return run_python(EXIT_SCRIPT, path, how)


@pytest.mark.parametrize("how, column", [
    ("dropped", [1, 2, 3, 4]),
    ("closed", [9, 2, 3, 4]),
    ("forked", [1, 2, 3, 8]),
])
def test_pending_edits_are_written_at_exit(t, how, column):
    path = t.name()
    t.flush()
    done = run_and_exit(path, how)
    assert done.returncode == 0 and done.stderr == ""
    ro = tables.table(path, readonly=True)
    assert ro.getcol("I").tolist() == column and ro.getkeyword("edited") is True


@pytest.mark.parametrize("how", ["removed", "replaced", "deleted, made anew", "removed, made anew"])
def test_edits_that_cannot_be_written_at_exit_are_reported(t, how):
    path = t.name()
    t.flush()
    done = run_and_exit(path, how)
    # Edits written nowhere: the process does not end as if they had been.
    assert done.returncode == 120
    assert done.stderr == (f"tavorine: pending edits of table {path} were not written at exit: "
                           "the table directory was removed or replaced\n")
    if how != "removed":  # the table standing there now is left alone
        standing = tables.table(path, readonly=True)
        assert standing.nrows() == 1 and standing.getcol("I").shape == (1, 0)  # its one cell never written


# ---------------------------------------------------------------------------------------
# Errors that say what and where

def test_a_missing_table_is_named(tmp_path):
    (tmp_path / "file").write_text("x")
    (tmp_path / "plain").mkdir()
    for name, why in [("none", "Table {} does not exist"), ("file", "{} is not a table: it is not a directory"),
                      ("plain", "{} is not a table: the directory holds no table.dat")]:
        for readonly in (True, False):
            with pytest.raises(RuntimeError, match=f"^{re.escape(why.format(tmp_path / name))}$"):
                tables.table(str(tmp_path / name), readonly=readonly)
    assert (tmp_path / "file").read_text() == "x" and not any((tmp_path / "plain").iterdir())


@pytest.mark.parametrize("column, buf, text", [
    ("TIME", np.zeros(NROW, np.int16), "a buffer of dtype int16 cannot hold the column's float64 values"),
    ("TIME", np.zeros(NROW, np.int32), "a buffer of dtype int32 cannot hold the column's float64 values"),
    ("TIME", np.zeros(NROW, np.complex128), "a buffer of dtype complex128 cannot hold the column's float64"),
    ("I", np.zeros(NROW, np.uint8), "a buffer of dtype uint8 cannot hold the column's int32 values"),
    ("I", np.zeros(NROW, np.int16), "a buffer of dtype int16 cannot hold the column's int32 values"),
    ("WEIGHT", np.zeros((NROW, 2), np.int32), "a buffer of dtype int32 cannot hold the column's float32"),
])
def test_getcolnp_refuses_buffers_that_cannot_hold_the_values(t, column, buf, text):
    t.putcol(column, np.arange(NROW * buf[0].size).reshape(buf.shape) + 0.5 if column != "I" else
             np.arange(NROW, dtype=np.int32) + 300)
    for source in (t, reopened(t)):
        with pytest.raises(TypeError, match=text):
            source.getcolnp(column, buf)
        assert not buf.any()


@pytest.mark.parametrize("call", [
    lambda t: t.getcolnp("TIME", np.zeros(NROW - 1)),
    lambda t: t.getcolnp("WEIGHT", np.zeros((NROW, 1), np.float32)),
    lambda t: t.getcolslicenp("WEIGHT", np.zeros(NROW, np.float32), [0], [1]),
])
def test_getcolnp_refuses_a_buffer_too_short(t, call):
    for source in (t, reopened(t)):
        with pytest.raises(ValueError, match="the buffer has shape .*, the values read have shape"):
            call(source)


def test_getcolnp_into_buffers_that_hold_the_values(t):
    t.putcol("I", np.arange(NROW, dtype=np.int32) - 2)
    for buf in (np.zeros(NROW, np.int64), np.zeros(NROW), np.zeros(NROW, np.int32)):
        reopened(t).getcolnp("I", buf)
        assert buf.tolist() == [-2, -1, 0, 1]


@pytest.fixture
def read_only_dir(tmp_path):
    """A directory holding a table, mounted read-only (needs the right to mount)."""
    import subprocess
    src, ro = tmp_path / "src", tmp_path / "ro"
    src.mkdir()
    ro.mkdir()
    tables.table(str(src / "t"), tables.maketabdesc([tables.makescacoldesc("I", 0)]), nrow=2).close()
    bound = subprocess.run(["mount", "--bind", str(src), str(ro)], capture_output=True).returncode == 0
    if not bound:
        pytest.skip("cannot mount here")
    try:
        if subprocess.run(["mount", "-o", "remount,bind,ro", str(ro)], capture_output=True).returncode != 0:
            pytest.skip("cannot remount read-only here")
        yield ro
    finally:
        subprocess.run(["umount", "-l", str(ro)], capture_output=True)


READ_ONLY_SCRIPT = """
import sys
import numpy as np
from tavorine import tables
ro = sys.argv[1]
t = tables.table(ro + "/t")
t.putcol("I", np.arange(2, dtype=np.int32))
for call in (t.flush, t.lock):
    try:
        call()
    except RuntimeError as e:
        print(e)
try:
    tables.table(ro + "/new", tables.maketabdesc([tables.makescacoldesc("I", 0)]))
except RuntimeError as e:
    print(e)
"""


def test_a_read_only_file_system_is_named(read_only_dir):
    done = run_python(READ_ONLY_SCRIPT, read_only_dir)
    refused = f"{read_only_dir}/t: Read-only file system"
    assert done.stdout.splitlines() == [f"storage error: {refused}", f"storage error: {refused}",
                                        f"{read_only_dir}/new: Read-only file system"]
    # The edits that could not be written are reported when the process ends.
    assert done.stderr == (f"tavorine: pending edits of table {read_only_dir}/t were not written at exit: "
                           f"storage error: {refused}\n")
