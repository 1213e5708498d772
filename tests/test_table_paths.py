"""tableexists, tabledelete and tablecopy: whole table directories by path."""
import os
import re
import shutil
import struct

import numpy as np
import pytest

import tavorine.tables as tables
from other_process import as_nobody, reachable_tempdir
from tablemaker import make_main, NROW

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")


def small(path, nrow=3, keywords=None):
    hooks.make_table(str(path), nrow, [("ID", "Int", "StandardStMan", None, list(range(nrow)))],
                     keywords=keywords)
    return str(path)


def stored_nrow(path):
    with open(os.path.join(path, "table.dat"), "rb") as f:
        head = f.read(29)
    version = struct.unpack(">I", head[17:21])[0]
    return struct.unpack(">I" if version == 2 else ">Q", head[21:25 if version == 2 else 29])[0], version


def set_stored_nrow(path, nrow):
    _, version = stored_nrow(path)
    with open(os.path.join(path, "table.dat"), "r+b") as f:
        f.seek(21)
        f.write(struct.pack(">I" if version == 2 else ">Q", nrow))


def test_tableexists(tmp_path):
    t = small(tmp_path / "t")
    (tmp_path / "plain").mkdir()
    (tmp_path / "file").write_text("x")
    (tmp_path / "datdir" / "table.dat").mkdir(parents=True)
    (tmp_path / "anydat").mkdir()
    (tmp_path / "anydat" / "table.dat").write_text("not a table")
    os.symlink(t, tmp_path / "link")
    cases = {t: True, str(tmp_path / "anydat"): True, str(tmp_path / "link"): True,
             str(tmp_path / "missing"): False, str(tmp_path / "plain"): False,
             str(tmp_path / "file"): False, str(tmp_path / "datdir"): False}
    for path, expected in cases.items():
        assert tables.tableexists(path) is expected, path
    assert tables.tableexists(tmp_path / "anydat") is True  # os.PathLike
    with pytest.raises(TypeError, match="expected a str or os.PathLike"):
        tables.tableexists(3)


def test_tabledelete(tmp_path, monkeypatch):
    t = small(tmp_path / "t")
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("keep")
    os.symlink(outside, os.path.join(t, "escape"))
    os.mkdir(os.path.join(t, "SUB"))
    tables.tabledelete(t)
    assert not os.path.lexists(t)
    assert (outside / "keep").read_text() == "keep"  # the link went, not what it named

    (tmp_path / "plain").mkdir()
    (tmp_path / "file").write_text("x")
    for path, why in [("missing", "Table {} does not exist"),
                      ("plain", "{} is not a table: the directory holds no table.dat"),
                      ("file", "{} is not a table: it is not a directory")]:
        with pytest.raises(ValueError, match=f"^{re.escape(why.format(tmp_path / path))}$"):
            tables.tabledelete(str(tmp_path / path))
    assert (tmp_path / "plain").is_dir() and (tmp_path / "file").exists()

    target = small(tmp_path / "target")
    os.symlink(target, tmp_path / "tlink")
    tables.tabledelete(str(tmp_path / "tlink"))
    assert not os.path.lexists(tmp_path / "tlink") and tables.tableexists(target)

    monkeypatch.chdir(target)
    with pytest.raises(RuntimeError, match="cannot delete"):
        tables.tabledelete(".")
    assert tables.tableexists(target)
    with pytest.raises(TypeError, match="argument 'ack'"):
        tables.tabledelete(target, ack=1)


def test_copy_leaves_out_locks_and_hidden_names_and_repairs_row_count(tmp_path):
    src = make_main(tmp_path / "src")
    for name in [".hidden", "x.lockfile", "x.lock", ".table.dat.tavorine-tmp-1-2"]:
        with open(os.path.join(src, name), "w") as f:
            f.write("x")
    os.mkfifo(os.path.join(src, "fifo"))
    os.symlink("/etc", os.path.join(src, "etc"))
    # Another process grew the table: table.lock holds more rows than table.dat.
    set_stored_nrow(src, 4)
    dst = str(tmp_path / "a" / "b" / "copy")
    tables.tablecopy(src, dst)
    names = sorted(os.listdir(dst))
    assert "table.lock" not in names and "x.lock" not in names and "x.lockfile" in names
    assert not [n for n in names if n.startswith(".")]
    assert "fifo" not in names and "etc" not in names
    assert stored_nrow(dst)[0] == NROW
    with tables.table(src, readonly=True) as a, tables.table(dst, readonly=True) as b:
        assert b.nrows() == NROW
        assert np.array_equal(a.getcol("DATA"), b.getcol("DATA"))
        assert a.getcol("NAME") == b.getcol("NAME")


def test_copy_refusals(tmp_path):
    src = small(tmp_path / "src")
    (tmp_path / "file").write_text("x")
    with pytest.raises(ValueError, match=f"^{tmp_path / 'file'} is not a table: it is not a directory$"):
        tables.tablecopy(str(tmp_path / "file"), str(tmp_path / "c"))
    (tmp_path / "exists").mkdir()
    for existing in ["exists", "file"]:
        with pytest.raises(RuntimeError, match=f"^Table {tmp_path / existing} already exists$"):
            tables.tablecopy(src, str(tmp_path / existing))
    assert os.listdir(tmp_path / "exists") == []
    for inside in [os.path.join(src, "deeper", "copy"), os.path.join(src, "x", "..", "y")]:
        with pytest.raises(RuntimeError, match="into itself"):
            tables.tablecopy(src, inside)
    assert sorted(os.listdir(src)) == ["table.dat", "table.f0", "table.lock"]
    # A dminfo that is not a dict is refused before anything is copied.
    with pytest.raises(TypeError, match="dminfo must be a dict"):
        tables.tablecopy(src, str(tmp_path / "d"), dminfo=[1])
    assert not os.path.exists(tmp_path / "d")
    with pytest.raises(TypeError, match="argument 'valuecopy'"):
        tables.tablecopy(src, str(tmp_path / "d"), valuecopy=1)
    tables.tablecopy(src, tmp_path / "d", valuecopy=True, _copynorows=True, _endian="big")
    assert tables.table(str(tmp_path / "d"), readonly=True).nrows() == 3


def test_deep_copy_follows_references_beside_and_refuses_others(tmp_path):
    ship = tmp_path / "ship"
    ship.mkdir()
    small(ship / "BESIDE")
    small(ship / "SECRET")
    src = make_main(ship / "ms", keywords={
        "A": "Table: ./BESIDE", "B": {"nested": "Table: ./BESIDE"}, "C": "Table: /etc",
        "D": "Table: ./MISSING", "E": "Table: ./../ship/SECRET", "F": "Table: ././INNER",
        "G": "Table: ./a/../SECRET"})
    # A table beside a subtable inside the source is inside the source too: it comes
    # with the tree.
    small(os.path.join(src, "INNER"), keywords={"N": "Table: ./NEXT"})
    small(os.path.join(src, "NEXT"))
    out = tmp_path / "out"
    tables.tablecopy(src, str(out / "ms"), deep=True)
    assert sorted(os.listdir(out)) == ["BESIDE", "ms"]
    assert tables.tableexists(str(out / "ms" / "INNER")) and tables.tableexists(str(out / "ms" / "NEXT"))
    assert tables.table(str(out / "BESIDE"), readonly=True).getcol("ID").tolist() == [0, 1, 2]
    # Without deep nothing beside is copied.
    tables.tablecopy(src, str(tmp_path / "flat" / "ms"))
    assert os.listdir(tmp_path / "flat") == ["ms"]


def test_deep_copy_never_writes_through_a_link(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    src = small(tmp_path / "ship" / "ms", keywords={"S": "Table: ./.ssh"})
    small(tmp_path / "ship" / ".ssh")
    out = tmp_path / "out"
    out.mkdir()
    os.symlink(home, out / ".ssh")
    with pytest.raises(RuntimeError, match="cannot create .*File exists"):
        tables.tablecopy(src, str(out / "ms"), deep=True)
    assert os.listdir(home) == []


@pytest.mark.skipif(os.geteuid() != 0, reason="needs to become another user, whom a directory's mode then refuses")
def test_deep_copy_of_a_subtable_it_may_not_read_fails_and_leaves_nothing():
    # The copy is made by another user, who may read the table but not its subtable beside
    # it: the copy fails naming the subtable, rather than reporting success without it.
    outer = reachable_tempdir("tavorine-copy-")
    try:
        ship = os.path.join(outer, "ship")
        src = small(os.path.join(ship, "ms"), keywords={"A": "Table: ./SUB"})
        small(os.path.join(ship, "SUB"))
        for root, dirs, files in os.walk(outer):
            for name in dirs:
                os.chmod(os.path.join(root, name), 0o755)
            for name in files:
                os.chmod(os.path.join(root, name), 0o644)
        os.chmod(os.path.join(ship, "SUB"), 0o700)
        out = os.path.join(outer, "out")
        os.mkdir(out)
        os.chmod(out, 0o777)
        said = as_nobody(lambda: tables.tablecopy(src, os.path.join(out, "ms"), deep=True))
        assert said == f'cannot read "{ship}/SUB": Permission denied'
        assert os.listdir(out) == []
    finally:
        shutil.rmtree(outer)


def test_copy_of_existing_beside_destination_fails(tmp_path):
    src = small(tmp_path / "s" / "ms", keywords={"A": "Table: ./SUB"})
    small(tmp_path / "s" / "SUB")
    small(tmp_path / "d" / "SUB", nrow=1)
    with pytest.raises(RuntimeError, match="cannot create"):
        tables.tablecopy(src, str(tmp_path / "d" / "ms"), deep=True)
    assert tables.table(str(tmp_path / "d" / "SUB"), readonly=True).nrows() == 1
    # The copy takes its name only with its subtables: nothing of it is left.
    assert sorted(os.listdir(tmp_path / "d")) == ["SUB"]


def test_copy_with_dminfo_rebinds_and_reports_unknown_column(tmp_path):
    src = small(tmp_path / "src")
    dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["ID"]}}
    tables.tablecopy(src, str(tmp_path / "c"), dminfo=dminfo)
    with tables.table(str(tmp_path / "c"), readonly=True) as t:
        assert t.getcoldesc("ID")["dataManagerType"] == "IncrementalStMan"
        assert t.getcol("ID").tolist() == [0, 1, 2]
    bad = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["NOPE"]}}
    with pytest.raises(RuntimeError, match=f"^tablecopy: applying dminfo to {tmp_path / 'd'}: "):
        tables.tablecopy(src, str(tmp_path / "d"), dminfo=bad)
    assert tables.tableexists(str(tmp_path / "d"))


def test_method_copy_takes_what_is_on_disk(tmp_path):
    src = small(tmp_path / "src")
    t = tables.table(src)
    t.putcol("ID", np.array([7, 8, 9], dtype=np.int32))
    t.copy(str(tmp_path / "c"))
    assert tables.table(str(tmp_path / "c"), readonly=True).getcol("ID").tolist() == [0, 1, 2]
    t.flush()
    t.copy(tmp_path / "c2", deep=True)
    assert tables.table(str(tmp_path / "c2"), readonly=True).getcol("ID").tolist() == [7, 8, 9]
    with pytest.raises(TypeError, match="argument 'deep'"):
        t.copy(str(tmp_path / "c3"), deep=1)


def scratch_dirs():
    base = os.environ.get("TMPDIR", "/tmp")
    return {e for e in os.listdir(base) if e.startswith(f"tavorine-taql-{os.getpid()}-")}


@pytest.mark.parametrize("select", [
    lambda t: t.query("ID > 6"),
    lambda t: t.sort("COUNT DESC"),  # rows out of source order
    lambda t: t.query("ID < 0"),     # no rows
    lambda t: t.query("ID % 2 == 0").query("ID > 3"),
])
@pytest.mark.parametrize("how", ["plain", "deep", "dminfo"])
def test_copy_of_a_query_result_holds_its_rows_in_order(tmp_path, select, how):
    src = make_main(tmp_path / "main.tab", keywords={"SUB": "Table: ./SUB", "x": 1})
    small(tmp_path / "SUB", nrow=2)
    t = tables.table(src, readonly=True)
    result = select(t)
    rows = result.rownumbers().tolist()
    before = scratch_dirs()
    dst = str(tmp_path / "out" / "copy")
    if how == "dminfo":
        dminfo = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["ID"]}}
        result.copy(dst, dminfo=dminfo)
    else:
        result.copy(dst, deep=how == "deep")
    assert scratch_dirs() == before  # the rows' scratch table is gone again
    assert how == "dminfo" or not os.path.exists(os.path.join(dst, "table.lock"))
    copy = tables.table(dst, readonly=True)
    assert copy.nrows() == len(rows)
    for column in ("ID", "BYTE", "BIG", "DATA", "TILED", "COUNT", "NAME", "FLAG"):
        whole = t.getcol(column)
        expected = [whole[r] for r in rows]
        got = copy.getcol(column)
        assert len(got) == len(rows)
        for a, b in zip(got, expected):
            np.testing.assert_array_equal(a, b)
    assert copy.getkeyword("x") == 1
    if how == "dminfo":
        assert copy.getcoldesc("ID")["dataManagerType"] == "IncrementalStMan"
    # The source and the result are untouched, and the result still reads.
    assert result.rownumbers().tolist() == rows
    with pytest.raises(RuntimeError, match="already exists"):
        result.copy(dst)
    assert scratch_dirs() == before
