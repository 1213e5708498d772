"""Table and column keyword writes: values, subtable references made relative, the
write guard, and edits seen by every object of the path at once."""
import os
import shutil

import numpy as np
import pytest

from tavorine import tables


@pytest.fixture
def t(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makearrcoldesc("D", 0.0, shape=[2])])
    return tables.table(str(tmp_path / "main"), desc, nrow=2)


def moved(t, tmp_path):
    """The table flushed and copied under another parent: stored relative references
    resolve against the new place, absolute ones do not."""
    t.flush()
    target = tmp_path / "elsewhere" / "main"
    shutil.copytree(t.name(), target)
    return tables.table(str(target), readonly=True), str(target)


def test_subtable_references_are_made_relative(t, tmp_path):
    d = t.name()
    parent = os.path.dirname(d)
    sibling = tables.table(os.path.join(parent, "SIBLING"), tables.maketabdesc([tables.makescacoldesc("X", 0)]))
    t.putkeywords({"inside": f"Table: {d}/SUB", "beside": f"Table:  {parent}/OTHER  ", "obj": sibling,
                   "relative": "Table: ./REL", "far": "Table: /nowhere/X", "empty": "Table:"})
    t.putcolkeyword("D", "ref", f"Table: {d}/SUB")
    ro, new = moved(t, tmp_path)
    newparent = os.path.dirname(new)
    kw = ro.getkeywords()
    assert kw["inside"] == f"Table: {new}/SUB"
    assert kw["beside"] == f"Table: {newparent}/OTHER"
    assert kw["obj"] == f"Table: {newparent}/SIBLING"
    assert kw["far"] == "Table: /nowhere/X"
    assert ro.getcolkeywords("D")["ref"] == f"Table: {new}/SUB"


def test_set_replace_and_remove(t):
    t.putkeyword("a", 1)
    t.putkeyword("b", "x")
    t.putkeyword("a", 2.5)  # replaced in place, with its new type
    t.putkeyword("", np.arange(3))
    t.removekeyword("missing")
    assert list(t.getkeywords()) == ["a", "b", ""]
    assert t.getkeyword("a") == 2.5
    t.removekeyword("b")
    t.putcolkeywords("A", {"UNIT": "Jy", "N": 3})
    t.removecolkeyword("A", "N")
    t.removecolkeyword("A", "missing")
    t.flush()
    ro = tables.table(t.name(), readonly=True)
    assert list(ro.getkeywords()) == ["a", ""]
    assert ro.getcolkeywords("A") == {"UNIT": "Jy"}


def test_edits_are_seen_by_every_object_at_once(t):
    other = tables.table(t.name())
    t.putkeyword("k", 5)
    t.putcolkeyword("A", "c", "v")
    assert other.getkeyword("k") == 5
    assert other.getcolkeywords("A") == {"c": "v"}
    assert other.getcoldesc("A")["keywords"] == {"c": "v"}
    assert tables.table(t.name(), readonly=True).getkeyword("k") == 5


@pytest.mark.parametrize("call, error, text", [
    (lambda ro: ro.putkeyword("k", 1), ValueError, "table is not writable"),
    (lambda ro: ro.putcolkeyword("A", "k", 1), ValueError, "table is not writable"),
    (lambda ro: ro.removekeyword("k"), ValueError, "table is not writable"),
    (lambda ro: ro.removecolkeyword("A", "k"), ValueError, "table is not writable"),
    (lambda ro: ro.putkeyword("k", {1: 2}), TypeError, "keyword names must be strings"),  # conversion first
    (lambda ro: ro.putcolkeyword("NOPE", "k", {1: 2}), KeyError, "no such column: NOPE"),  # column first
    (lambda ro: ro.putkeywords([1]), TypeError, "argument 'dict'"),
])
def test_refusals(t, call, error, text):
    t.flush()
    ro = tables.table(t.name(), readonly=True)
    with pytest.raises(error) as info:
        call(ro)
    assert text in str(info.value)
    assert ro.putkeywords({}) is None and ro.putcolkeywords("A", {}) is None
