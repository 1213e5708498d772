"""ASCII import (tablefromascii) and export (toascii)."""
import math
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import tavorine.tables as tables
from tablemaker import make_main

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")


def from_text(tmp_path, text, name="t"):
    src = tmp_path / (name + ".txt")
    src.write_bytes(text.encode() if isinstance(text, str) else text)
    return tables.tablefromascii(str(tmp_path / name), str(src))


def test_round_trip_of_every_letter(tmp_path):
    hooks.make_table(str(tmp_path / "src"), 3, [
        ("D", "Double", "StandardStMan", None, [1.0, 0.1, 1e-7]),
        ("R", "Float", "StandardStMan", None, [0.1, -0.0, 2.5]),
        ("I", "Int", "StandardStMan", None, [-3, 0, 2**31 - 1]),
        ("B", "Bool", "StandardStMan", None, [True, False, True]),
        ("X", "DComplex", "StandardStMan", None, [1.5 - 2j, 0j, 1e300 + 1j]),
        ("S", "String", "StandardStMan", None, ["Ada Lee", "", '"q" ""']),
        ("L", "Int64", "StandardStMan", None, [-(2**40), 1, 2]),
    ])
    t = tables.table(str(tmp_path / "src"), readonly=True)
    t.toascii(str(tmp_path / "out.txt"))
    lines = (tmp_path / "out.txt").read_text().split("\n")
    # Strings are quoted when empty, holding blanks or starting with a quote.
    assert lines[:3] == ["D R I B X S L", "D R I S X S I", '1 0.1 -3 1 1.5 -2 "Ada Lee" -1099511627776']
    assert lines[3] == '0.1 -0 0 0 0 0 "" 1'
    row = lines[4].split()
    assert row[:4] == ["0.0000001", "2.5", "2147483647", "1"] and row[5:] == ["1", '"""q""', '"""""', "2"]
    assert float(row[4]) == 1e300 and "e" not in row[4] and len(row[4]) == 301
    assert lines[-1] == ""
    # An Int64 beyond 32 bits is written as it is and refused on the way back.
    with pytest.raises(ValueError, match="^line 3, column L: -1099511627776 is not a 32-bit integer$"):
        tables.tablefromascii(str(tmp_path / "back"), tmp_path / "out.txt")
    assert not (tmp_path / "back").exists()
    t.toascii(str(tmp_path / "out.txt"), columnnames=["D", "R", "I", "B", "X", "S"])
    back = tables.tablefromascii(str(tmp_path / "back"), tmp_path / "out.txt")
    assert back.getcoldesc("R")["valueType"] == "float"
    assert back.getcoldesc("X")["valueType"] == "dcomplex"
    assert back.getcol("D").tolist() == [1.0, 0.1, 1e-7]
    assert back.getcol("R").tolist() == [np.float32(0.1), 0.0, 2.5]
    assert back.getcol("B") == ["1", "0", "1"]
    assert back.getcol("X").tolist() == [1.5 - 2j, 0j, 1e300 + 1j]
    assert back.getcol("S") == ["Ada Lee", "", '"q" ""']

    t.toascii(tmp_path / "ba.txt", columnnames=["S", "D", "S"])
    assert (tmp_path / "ba.txt").read_text().split("\n")[:2] == ["S D S", "S D S"]
    t.toascii(str(tmp_path / "none.txt"), columnnames=[])
    assert (tmp_path / "none.txt").read_text() == "\n\n\n\n\n"


def test_export_errors_leave_the_file(tmp_path):
    t = tables.table(make_main(tmp_path / "m"), readonly=True)
    (tmp_path / "keep.txt").write_text("keep")
    with pytest.raises(KeyError, match="no such column: NOPE"):
        t.toascii(str(tmp_path / "keep.txt"), ["ID", "NOPE"])
    with pytest.raises(TypeError):
        t.toascii(str(tmp_path / "keep.txt"), "ID")
    assert (tmp_path / "keep.txt").read_text() == "keep"
    with pytest.raises(ValueError, match="^cannot write .*nodir/x.txt: No such file"):
        t.toascii(str(tmp_path / "nodir" / "x.txt"))
    t.toascii(str(tmp_path / "all.txt"))  # array columns are written, one token per cell
    rows = (tmp_path / "all.txt").read_text().split("\n")
    assert all(len(r.split()) == len(t.colnames()) for r in rows[2:-1])


FULL_DISK = """
import resource, signal, sys
import tavorine.tables as tables
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
t = tables.table(sys.argv[1], readonly=True)
resource.setrlimit(resource.RLIMIT_FSIZE, (2000, 2000))  # a disk that fills up at 2000 bytes
for target in sys.argv[2:]:
    try:
        t.toascii(target)
    except ValueError as e:
        print(e)
"""


def test_a_failed_export_leaves_no_partial_file(tmp_path):
    main = make_main(tmp_path / "m")
    (tmp_path / "out").mkdir()
    kept = tmp_path / "out" / "kept.txt"
    kept.write_text("keep")
    new = tmp_path / "out" / "new.txt"
    done = subprocess.run([sys.executable, "-c", FULL_DISK, main, str(new), str(kept)], capture_output=True,
                          text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}, check=True)
    assert [line.split(": File too large")[0] for line in done.stdout.splitlines()] == [
        f"cannot write {new}", f"cannot write {kept}"]
    assert sorted(p.name for p in (tmp_path / "out").iterdir()) == ["kept.txt"]
    assert kept.read_text() == "keep"


def test_token_grammar(tmp_path):
    text = ('\n  \r\nA  B\tC\u00a0X "S p"\r\n\n'
            "I D R8 X8,2 S\n"
            '-7 1e400 -1e-400 1 2 "two\nlines"\n'
            '\u3000 0 NaN -Infinity +.5 -7e-1 """"\n'
            '+12 inf 1. "-3" 3 "a ""b"""\n')
    t = from_text(tmp_path, text)
    assert t.colnames() == ["A", "B", "C", "X", "S p"]
    assert t.getcol("A").tolist() == [-7, 0, 12]
    b = t.getcol("B").tolist()
    assert b[0] == math.inf and math.isnan(b[1]) and b[2] == math.inf
    assert t.getcol("C").tolist() == [0.0, -math.inf, 1.0]
    assert t.getcol("X").tolist() == [1 + 2j, 0.5 - 0.7j, -3 + 3j]
    assert t.getcol("S p") == ["two\nlines", '"', 'a "b"']


@pytest.mark.parametrize("data, message", [
    ("3000000000 1.5", "line 3, column A: 3000000000 is not a 32-bit integer"),
    ("1.0 1.5", "line 3, column A: 1.0 is not a 32-bit integer"),
    ("1 1.5\n\n2 abc", "line 5, column B: abc is not a number"),
    ('1 ""', 'line 3, column B: "" is not a number'),
    ("1", "line 3: no value for column B"),
    ("1 2 extra", "line 3: 3 values, but the columns take 2 (the last is B)"),
    ('1 "open\n\n', "line 3: a quoted text has no closing quote"),
    ('1 "2"x', "line 3: text follows a closing quote"),
])
def test_data_that_does_not_read_creates_nothing(tmp_path, data, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        from_text(tmp_path, "A B\nI D\n" + data + "\n")
    assert not (tmp_path / "t").exists()


@pytest.mark.parametrize("text, message", [
    ("", "^empty ascii table$"),
    (" \n\t\n", "^empty ascii table$"),
    ("A B\n", "^missing type line$"),
    ("A B\nI\n", "^header/type column count mismatch$"),
    ("A B\nI Q4\n", "^unknown ascii type Q4$"),
    ("A A\nI I\n", "^duplicate column name A$"),
    ("_keywords_\nI\n", "^reserved column name _keywords_$"),
    ("A X\nI X\n1 2 3\n4 5\n", "^line 4: no value for column X$"),
    ('A B\nI ""\n', "^unknown ascii type $"),
    (b"A\nS\n\xff\n", "^cannot read .*t.txt: .*UTF-8"),
])
def test_import_refusals_create_nothing(tmp_path, text, message):
    with pytest.raises(ValueError, match=message):
        from_text(tmp_path, text)
    assert not (tmp_path / "t").exists()


def test_import_without_rows_and_argument_checks(tmp_path):
    t = from_text(tmp_path, "A S\nI S\n")
    assert t.nrows() == 0 and t.getcoldesc("S")["valueType"] == "string"
    t.toascii(str(tmp_path / "e.txt"))
    assert (tmp_path / "e.txt").read_text() == "A S\nS S\n"
    with pytest.raises(ValueError, match="^cannot read .*missing.txt: No such file"):
        tables.tablefromascii(str(tmp_path / "x"), str(tmp_path / "missing.txt"))
    with pytest.raises(TypeError, match="argument 'ack'"):
        tables.tablefromascii(str(tmp_path / "x"), str(tmp_path / "e.txt"), ack=1)
