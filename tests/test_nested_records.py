"""Records nested at any depth, wherever a table stores one (table keywords, column
keywords of a description passed to the factory or to addcols), are written as other
software writes each of them: an empty sub-description in the enclosing description and
a whole "TableRecord" among the values. The expected bytes are laid out here by hand and
looked for in table.dat after every kind of edit."""
import os
import struct

import numpy as np
import pytest

from tavorine import tables

STRING, DOUBLE, INT, RECORD = 11, 8, 5, 25


def u32(v):
    return struct.pack(">I", v)


def string(s):
    b = s.encode()
    return u32(len(b)) + b


def obj(name, version, body):
    # A nested AipsIO object: u32 length (from the length field to the object's end),
    # the type name, u32 version, the contents.
    head = string(name) + u32(version)
    return u32(4 + len(head) + len(body)) + head + body


def record(fields):
    """A whole "TableRecord" v1: fields are (name, type code, value bytes); a nested
    record's field gets an empty "RecordDesc" v2 as its sub-description."""
    desc = u32(len(fields))
    for name, code, _ in fields:
        desc += string(name) + u32(code)
        if code == RECORD:
            desc += obj("RecordDesc", 2, u32(0))
        desc += string("")  # comment
    values = b"".join(value for _, _, value in fields)
    return obj("TableRecord", 1, obj("RecordDesc", 2, desc) + u32(0) + values)


# {"a": {"b": {"c": 1.5, "s": "x"}, "n": 3}}: three levels of records below the keyword.
THREE_DEEP = {"a": {"b": {"c": 1.5, "s": "x"}, "n": 3}}
THREE_DEEP_BYTES = record([
    ("a", RECORD, record([
        ("b", RECORD, record([("c", DOUBLE, struct.pack(">d", 1.5)), ("s", STRING, string("x"))])),
        ("n", INT, struct.pack(">i", 3)),
    ])),
])
MEASINFO = {"type": "epoch", "Ref": "UTC"}
MEASINFO_BYTES = record([("type", STRING, string("epoch")), ("Ref", STRING, string("UTC"))])
# The column keywords of a column holding only MEASINFO: the record around it.
COLUMN_KEYWORDS_BYTES = record([("MEASINFO", RECORD, MEASINFO_BYTES)])
# The table keywords holding only K.
TABLE_KEYWORDS_BYTES = record([("K", RECORD, THREE_DEEP_BYTES)])


def table_dat(path):
    with open(os.path.join(path, "table.dat"), "rb") as f:
        return f.read()


def make(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0, keywords={"MEASINFO": dict(MEASINFO)}),
        tables.makescacoldesc("ANTENNA1", 0),
        tables.makearrcoldesc("UVW", 0.0, shape=[3], keywords={"MEASINFO": dict(MEASINFO)}),
    ])
    t = tables.table(path, desc, nrow=4, ack=False)
    t.putcol("TIME", np.arange(4.0))
    t.putkeyword("K", THREE_DEEP)
    return t


EDITS = {
    "flush": lambda t: None,
    "addrows": lambda t: t.addrows(3),
    "removerows": lambda t: t.removerows([0, 2]),
    "addcols": lambda t: t.addcols(tables.maketabdesc([
        tables.makescacoldesc("EXPOSURE", 0.0, keywords={"MEASINFO": dict(MEASINFO)})])),
    "removecols": lambda t: t.removecols("ANTENNA1"),
    "rename": lambda t: tables.taql("ALTER TABLE $1 RENAME ANTENNA1 TO ANT1", [t]),
    "putkeyword": lambda t: t.putkeyword("L", 1),
    "putcolkeyword": lambda t: t.putcolkeyword("ANTENNA1", "QuantumUnits", ["m"]),
}


@pytest.mark.parametrize("edit", EDITS)
def test_nested_records_are_stored_whole_after_every_edit(tmp_path, edit):
    path = str(tmp_path / "t")
    t = make(path)
    t.flush()
    EDITS[edit](t)
    t.close()
    dat = table_dat(path)
    # Each column description that carries MEASINFO holds the keyword record laid out
    # above; the table keywords hold K three deep (next to L after putkeyword).
    columns = 3 if edit == "addcols" else 2
    assert dat.count(COLUMN_KEYWORDS_BYTES) == columns
    if edit == "putkeyword":
        assert THREE_DEEP_BYTES in dat
        assert dat.count(THREE_DEEP_BYTES) == 1
    else:
        assert TABLE_KEYWORDS_BYTES in dat
    t = tables.table(path, ack=False)
    assert t.getkeyword("K") == THREE_DEEP
    assert t.getcolkeywords("TIME")["MEASINFO"] == MEASINFO
    t.close()


def test_a_nested_record_put_again_over_one_read_keeps_the_form(tmp_path):
    # Written back after a read (as an image's coordinate record is): the same bytes.
    path = str(tmp_path / "t")
    make(path).close()
    t = tables.table(path, readonly=False, ack=False)
    t.putkeyword("K", t.getkeyword("K"))
    t.putcolkeyword("TIME", "MEASINFO", t.getcolkeywords("TIME")["MEASINFO"])
    t.close()
    dat = table_dat(path)
    assert TABLE_KEYWORDS_BYTES in dat and dat.count(COLUMN_KEYWORDS_BYTES) == 2
