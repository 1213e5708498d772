"""Column and row edits: addcols in its three dict forms, removecols, addrows and
removerows, and appends from several processes under the table lock."""
import os
import subprocess
import sys

import numpy as np
import pytest

import tavorine
from tavorine import tables


@pytest.fixture
def t(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("S", "")])
    t = tables.table(str(tmp_path / "t"), desc, nrow=5)
    t.putcol("A", np.arange(5))
    t.putcol("S", [f"s{i}" for i in range(5)])
    return t


def reopened(t):
    t.flush()
    return tables.table(t.name(), readonly=True)


# ---------------------------------------------------------------------------------------
# addcols

def test_addcols_forms(t):
    t.addcols(tables.maketabdesc([tables.makescacoldesc("X", 1.5), tables.makearrcoldesc("Y", 0, shape=[2])]))
    t.addcols({"name": "Z", "desc": tables.makescacoldesc("Z", "dflt")["desc"]})
    described = dict(t.getcoldesc("A"), name="W")
    t.addcols(described)
    assert t.colnames() == ["A", "S", "X", "Y", "Z", "W"]
    assert t.getcell("X", 2) == 0.0  # new columns read as their defaults
    ro = reopened(t)
    assert ro.colnames() == ["A", "S", "X", "Y", "Z", "W"]
    assert ro.getcol("Y").tolist() == [[0, 0]] * 5
    assert ro.getcol("Z") == [""] * 5
    assert ro.getcol("A").tolist() == list(range(5))


@pytest.mark.parametrize("dm, group, expected", [
    ("TiledShapeStMan", "TSM", "tiledcol"),
    ("TiledShapeStMan", "", None),
    ("StandardStMan", "SSM", "SSM"),
])
def test_addcols_tiled_group_rename(t, dm, group, expected):
    desc = tables.makearrcoldesc("TiledCol", 0.0, shape=[4], datamanagertype=dm, datamanagergroup=group)["desc"]
    t.addcols(dict(desc, name="TiledCol"))
    got = t.getcoldesc("TiledCol")["dataManagerGroup"]
    assert got == expected if expected is not None else got != "tiledcol"


def test_addcols_with_dminfo(t):
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["N"]}}
    t.addcols(tables.maketabdesc([tables.makescacoldesc("N", 0)]), dminfo)
    assert t.getcoldesc("N")["dataManagerType"] == "IncrementalStMan"
    # getdminfo flushes, then describes the table as now stored
    assert [v["COLUMNS"] for v in t.getdminfo().values() if v["TYPE"] == "IncrementalStMan"] == [["N"]]


@pytest.mark.parametrize("coldesc, dminfo, error, text", [
    ({"name": "Q", "a": 1, "b": 2, "c": 3}, None, ValueError, "addcols: unrecognized descriptor form"),
    ({"name": 3, "desc": {}}, None, TypeError, "addcols: 'name' must be a string"),
    (tables.maketabdesc([tables.makescacoldesc("A", 0)]), None, ValueError, "addcols: column A already exists"),
    ([1], None, TypeError, "argument 'coldesc'"),
    (tables.maketabdesc([tables.makescacoldesc("N", 0)]), [1], TypeError, "dminfo must be a dict"),
    # Tiles cannot be laid out over a cell shape with a 0 extent: refused at the call, not
    # kept pending for a flush that must fail. Nothing of the call is added.
    (tables.maketabdesc([tables.makescacoldesc("N", 0),
                         tables.makearrcoldesc("W", 0.0, shape=[0], datamanagertype="TiledShapeStMan")]),
     None, ValueError, "addcols: encode .W: unsupported tile shape [0] for cells of shape [0]"),
    (tables.makearrcoldesc("W", 0.0, shape=[4, 0], datamanagertype="TiledColumnStMan"),
     None, ValueError, "unsupported tile shape [0, 4] for cells of shape [0, 4]"),
])
def test_addcols_refusals(t, coldesc, dminfo, error, text):
    with pytest.raises(error) as info:
        t.addcols(coldesc, dminfo)
    assert text in str(info.value)
    assert t.colnames() == ["A", "S"]
    t.flush()  # nothing pending that a flush could trip over
    assert reopened(t).colnames() == ["A", "S"]


# ---------------------------------------------------------------------------------------
# removecols, addrows, removerows

def test_removecols(t):
    with pytest.raises(KeyError, match="no such column: NOPE"):
        t.removecols(["A", "NOPE"])
    assert t.colnames() == ["A", "S"]
    t.removecols(["A", "A"])
    assert t.colnames() == ["S"]
    t.addcols(tables.maketabdesc([tables.makescacoldesc("B", 0)]))
    t.removecol("B")
    assert reopened(t).colnames() == ["S"]


def test_removerows_renumbers(t):
    t.removerows([2, 0, 2])
    assert t.nrows() == 3
    assert t.getcol("A").tolist() == [1, 3, 4]
    ro = reopened(t)
    assert ro.getcol("A").tolist() == [1, 3, 4]
    assert ro.getcol("S") == ["s1", "s3", "s4"]


def test_rows_added_then_removed_before_a_flush(t):
    t.addrows(3)
    t.putcell("A", 6, 60)
    t.removerows([5, 0])
    assert t.getcol("A").tolist() == [1, 2, 3, 4, 60, 0]
    assert reopened(t).getcol("A").tolist() == [1, 2, 3, 4, 60, 0]


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.removerows([1, 5]), ValueError, "row 5 is out of range (table has 5 rows)"),
    (lambda t: t.removerows([-6]), ValueError, "row -6 is out of range (table has 5 rows)"),
    (lambda t: t.removerows("12"), TypeError, "rownrs must be a sequence of integers"),
    (lambda t: t.addrows(-1), OverflowError, ""),
    (lambda t: t.addrows(2**64 - 2), ValueError, "addrows:"),
    (lambda t: t.addrows(2**32), ValueError, "largest row count"),
])
def test_row_refusals(t, call, error, text):
    with pytest.raises(error) as info:
        call(t)
    assert text in str(info.value)
    assert t.nrows() == 5 and t.getcol("A").tolist() == list(range(5))


def test_edits_refused_on_a_read_only_object(t):
    ro = reopened(t)
    for call in (lambda: ro.addrows(1), lambda: ro.removerows([0]), lambda: ro.removecol("A"),
                 lambda: ro.addcols(tables.maketabdesc([tables.makescacoldesc("N", 0)]))):
        with pytest.raises(ValueError, match="^table is not writable$"):
            call()
    with pytest.raises(KeyError):  # names are resolved before the guard
        ro.removecols(["NOPE"])


# ---------------------------------------------------------------------------------------
# Appends from several processes

APPENDER = r"""
import sys
import numpy as np
from tavorine import tables
path, who, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
t = tables.table(path, lockoptions="user")
for i in range(rounds):
    t.lock()
    start = t.nrows()
    t.addrows(2)
    t.putcol("A", np.array([who * 1000 + 2 * i, who * 1000 + 2 * i + 1]), startrow=start)
    t.unlock()
"""


def test_appends_from_four_processes_lose_no_row(tmp_path):
    path = str(tmp_path / "shared")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0)]))
    t.close()
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.dirname(os.path.abspath(tavorine.__file__)))]
                                        + sys.path)
    rounds = 15
    procs = [subprocess.Popen([sys.executable, "-c", APPENDER, path, str(who), str(rounds)], env=env)
             for who in range(1, 5)]
    assert [p.wait(timeout=240) for p in procs] == [0] * 4
    values = tables.table(path, readonly=True).getcol("A").tolist()
    assert sorted(values) == sorted(who * 1000 + k for who in range(1, 5) for k in range(2 * rounds))
