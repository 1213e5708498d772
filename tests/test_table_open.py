"""The factory tables.table, the class object, metadata, descriptions and keywords."""
import math
import os
import pathlib
import weakref

import numpy as np
import pytest

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")
from tavorine import tables

import tablemaker


@pytest.fixture
def main(tmp_path):
    return tablemaker.make_main(tmp_path / "main.tab", keywords={
        "SUB": "Table: ./SUB", "AGAIN": "Table: ./SUB",
        "NESTED": {"INNER": "Table: ././INNER", "x": 1}, "plain": 2.5})


def ro(path, **kw):
    return tables.table(path, readonly=True, **kw)


# ---------------------------------------------------------------------------------------
# Factory arguments

@pytest.mark.parametrize("convert", [str, pathlib.Path, lambda p: "Table: " + p])
def test_names_that_open_the_table(main, convert):
    t = ro(convert(main))
    assert t.name() == main and t.nrows() == tablemaker.NROW


@pytest.mark.parametrize("kwargs, error, text", [
    ({"name": b"x"}, TypeError, "expected a str or os.PathLike"),
    ({"name": 5}, TypeError, "expected a str or os.PathLike"),
    ({"name": "x\0/elsewhere"}, ValueError, "embedded null byte"),  # never cut short to "x"
    ({"readonly": 1}, TypeError, "readonly"),
    ({"_ack": 0}, TypeError, "_ack"),
    ({"nrow": "3"}, TypeError, "nrow"),
    ({"tabledesc": [1]}, TypeError, "tabledesc must be a dict"),
    ({"lockoptions": 5}, RuntimeError, "lockoptions must be a string or a dict"),
    ({"lockoptions": "AUTO"}, RuntimeError, "'AUTO' is an unknown lock option; valid are "
                                            "default,auto,autonoread,user,usernoread,permanent,permanentwait"),
    ({"lockoptions": {"option": 3}}, RuntimeError, "TypeError: "),
    ({"lockoptions": {"option": "auto", "interval": "x"}}, RuntimeError, "TypeError: "),
    ({"lockoptions": {"maxwait": -1}}, RuntimeError, "OverflowError: "),
    ({"lockoptions": {"maxwait": 1.5}}, RuntimeError, "TypeError: "),
])
def test_factory_argument_errors(main, kwargs, error, text):
    args = {"name": main, "readonly": True, **kwargs}
    with pytest.raises(error) as raised:
        tables.table(**args)
    assert text in str(raised.value)


def test_factory_binding_rules(main):
    # Further positional and keyword arguments are collected and ignored; a dminfo is
    # not even looked at without a description; NumPy bools count as bools.
    t = tables.table(main, None, 0, [1, 2], np.bool_(True), np.bool_(False), None, "extra", foo=1)
    assert not t.iswritable()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'name'"):
        tables.table()
    with pytest.raises(TypeError, match="multiple values for argument 'name'"):
        tables.table(main, name=main)


@pytest.mark.parametrize("options, expected", [
    (None, ("default", 5, 0)),
    ("usernoread", ("usernoread", 5, 0)),
    ("nolock", ("nolock", 5, 0)),
    ({}, ("default", 5, 0)),
    ({"interval": 2.1}, ("default", 3, 0)),
    ({"interval": 2.5, "maxwait": 7}, ("default", 3, 7)),
    ({"interval": -4}, ("default", 0, 0)),
    ({"interval": math.nan}, ("default", 0, 0)),
    ({"interval": 1e12}, ("default", 4294967295, 0)),
    ({"option": "auto", "interval": 0, "other": "ignored"}, ("auto", 0, 0)),
])
def test_lock_options(main, options, expected):
    t = ro(main, lockoptions=options)
    assert t.lockoptions() == dict(zip(("option", "interval", "maxwait"), expected))
    assert list(t.lockoptions()) == ["option", "interval", "maxwait"]


def test_subtable_names(tmp_path, monkeypatch):
    sub = tmp_path / "ms" / "ANTENNA"
    tablemaker.make_main(sub)
    monkeypatch.chdir(tmp_path)
    t = ro("ms::ANTENNA")
    assert t.name() == f"{tmp_path}/ms::ANTENNA"
    assert t.getcol("ID").tolist() == list(range(tablemaker.NROW))
    with pytest.raises(RuntimeError):
        ro("ms::ANTENNA::X")  # the subtable name is "ANTENNA::X"


def test_directory_that_is_not_utf8(tmp_path, monkeypatch):
    # The directory is used by its bytes; only the text shown to Python is empty.
    raw = os.fsencode(str(tmp_path)) + b"/t\xff"
    tablemaker.make_main(os.fsdecode(raw))
    monkeypatch.chdir(tmp_path)  # "" would open the current directory, which holds no table
    t = ro(os.fsdecode(raw))
    assert t.name() == ""
    assert t.getcol("ID").tolist() == list(range(tablemaker.NROW))
    assert t.getcell("NAME", 2) == "n2"


def test_open_errors(tmp_path):
    with pytest.raises(RuntimeError):
        ro(str(tmp_path / "missing"))


# ---------------------------------------------------------------------------------------
# The class and metadata

def test_class_object(main):
    t = ro(main)
    cls = type(t)
    assert cls.__name__ == "table" and cls.__module__ == "tavorine.tables"
    assert tables.table is not cls
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(AttributeError):
        t.foo = 1
    with pytest.raises(TypeError):
        weakref.ref(t)
    assert callable(t.name)
    with pytest.raises(TypeError):
        t.nrows(1)
    assert "lock(write=True, nattempts=0)" in cls.lock.__doc__


KINDS = {
    # kind: (open the object, writable, rows, lock options)
    "read-only": (lambda p: tables.table(p, readonly=True), False, tablemaker.NROW, ("default", 5, 0)),
    "writable": (lambda p: tables.table(p, lockoptions="user"), True, tablemaker.NROW, ("user", 5, 0)),
    "reference": (lambda p: tablemaker.reference(tables.table(p, readonly=True), [4, 1]), False, 2,
                  ("nolock", 5, 0)),
}


@pytest.mark.parametrize("kind", KINDS)
def test_metadata(main, kind):
    make, writable, rows, options = KINDS[kind]
    t = make(main)
    names = ["ID", "NAME", "FLAG", "BYTE", "BIG", "DATA", "TILED", "COUNT"]
    assert t.name() == main
    assert t.colnames() == t.colnames2() == names
    assert len(t) == t.nrows() == rows
    assert t.iswritable() is writable
    assert t.lockoptions() == dict(zip(("option", "interval", "maxwait"), options))
    assert t.getkeyword("plain") == 2.5 and t.getcoldesc("DATA")["shape"] == [4, 8]
    # Column lookups are exact, case included.
    with pytest.raises(KeyError, match="no such column: id"):
        t.getcol("id")
    assert t.setmaxcachesize("DATA", 1 << 20) is None
    with pytest.raises(TypeError, match="_col"):
        t.setmaxcachesize(1, 2)
    with pytest.raises(TypeError):
        t.setmaxcachesize("DATA")


def test_table_without_columns(tmp_path):
    hooks.make_table(str(tmp_path / "empty"), 3, [])
    t = ro(str(tmp_path / "empty"))
    assert t.colnames() == [] and t.nrows() == 3
    assert tables.table(str(tmp_path / "empty")).nrows() == 3  # a writer keeps the rows too
    assert t._getdesc() == {"_keywords_": {}, "_private_keywords_": {}, "_define_hypercolumn_": {}}


# ---------------------------------------------------------------------------------------
# Descriptions and keywords

def test_column_descriptions(main):
    t = ro(main)
    scalar = t.getcoldesc("ID")
    assert list(scalar) == ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
                            "comment", "keywords"]
    assert scalar["valueType"] == "int" and scalar["dataManagerType"] == "StandardStMan"
    array = t.getcoldesc("DATA")
    assert list(array)[-4:] == ["ndim", "shape", "_c_order", "keywords"]
    assert array["shape"] == [4, 8] and array["ndim"] == 2 and array["_c_order"] is True
    assert [t.getcoldesc(c)["valueType"] for c in ("BYTE", "BIG", "FLAG", "NAME")] == \
        ["uchar", "int64", "boolean", "string"]
    with pytest.raises(KeyError, match="no such column: id"):
        t.getcoldesc("id")


def test_subtable_references_in_keywords_and_descriptions(main):
    t = ro(main)
    parent = os.path.dirname(main)
    # Keyword dicts resolve against the table directory; column descriptions keep the
    # stored path.
    assert t.getcolkeywords("DATA") == {"UNIT": "Jy", "REF": f"Table: {parent}/SUB"}
    assert t.getcoldesc("DATA")["keywords"] == {"UNIT": "Jy", "REF": "./SUB"}
    desc = t._getdesc()
    assert desc["DATA"]["keywords"]["REF"] == "./SUB"
    assert desc["_keywords_"]["NESTED"] == {"INNER": f"Table: {main}/INNER", "x": 1}
    assert list(desc)[-3:] == ["_keywords_", "_private_keywords_", "_define_hypercolumn_"]
    assert t._getdesc(actual=False) == desc
    with pytest.raises(TypeError, match="actual"):
        t._getdesc(1)


def test_keyword_lookups(main):
    t = ro(main)
    parent = os.path.dirname(main)
    assert t.getkeyword("SUB") == f"Table: {parent}/SUB"
    assert t.getkeyword("plain") == 2.5
    assert t.getkeyword("INNER") is None and t.getkeyword("NESTED.x") is None
    assert list(t.getkeywords()) == ["SUB", "AGAIN", "NESTED", "plain"]
    assert t.getcolkeywords("NOPE") == {}
    # The same stored reference once, nested records walked, column keywords not.
    assert t.getsubtables() == [f"{parent}/SUB", f"{main}/INNER"]


def test_getdminfo(main):
    info = ro(main).getdminfo()
    assert list(info) == ["*1", "*2", "*3"]
    ssm, tiled, ism = info.values()
    assert list(ssm) == ["TYPE", "NAME", "SEQNR", "SPEC", "COLUMNS"]
    assert ssm["TYPE"] == "StandardStMan" and ssm["SEQNR"] == 0
    assert ssm["COLUMNS"] == ["BIG", "BYTE", "DATA", "FLAG", "ID", "NAME"]  # byte order
    assert list(ssm["SPEC"]) == ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE", "IndexLength"]
    assert ssm["SPEC"]["MaxCacheSize"] == ssm["SPEC"]["PERSCACHESIZE"]
    assert tiled["TYPE"] == "TiledColumnStMan" and tiled["COLUMNS"] == ["TILED"]
    assert list(tiled["SPEC"]) == ["DEFAULTTILESHAPE", "DEFAULTCUBESHAPE"]
    assert tiled["SPEC"]["DEFAULTCUBESHAPE"] == [3, tablemaker.NROW]
    assert ism["TYPE"] == "IncrementalStMan" and list(ism["SPEC"]) == ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE"]


def test_getdminfo_lists_managers_in_sequence_order(tmp_path):
    # Eleven managers: "*10" and "*11" come after "*9", as their numbers go.
    desc = tables.maketabdesc([tables.makescacoldesc(f"C{i}", 0, datamanagergroup=f"G{i}") for i in range(11)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=1)
    info = t.getdminfo()
    assert list(info) == [f"*{i}" for i in range(1, 12)]
    assert [v["SEQNR"] for v in info.values()] == list(range(11))
    assert [v["COLUMNS"] for v in info.values()] == [[f"C{i}"] for i in range(11)]
    t.close()


def test_writable_open_sweeps_temporaries_of_dead_writers(main):
    # What a writer killed between writing a replacement and renaming it leaves behind.
    import subprocess
    import sys
    gone = subprocess.Popen([sys.executable, "-c", "pass"])
    gone.wait()
    dead = [pathlib.Path(main) / f".table.f0.tavorine-tmp-{gone.pid}-{k}" for k in range(2)]
    live = pathlib.Path(main) / f".table.f0.tavorine-tmp-{os.getppid()}-7"
    for path in dead + [live]:
        path.write_bytes(b"half written")
    ro(main).close()  # a reader changes nothing
    assert all(path.exists() for path in dead)
    t = tables.table(main)
    assert [path.exists() for path in dead] == [False, False]
    assert live.exists()
    assert t.getcol("ID").tolist() == list(range(tablemaker.NROW))
