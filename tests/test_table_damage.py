"""Tables damaged from outside or crafted to hurt: data files cut short while a table is
open, and described shapes far larger than the stored cells. Each must end in a Python
error, never a signal, a panic or an allocation without bound."""
import os
import subprocess
import sys

import pytest

import tavorine
from tavorine import tables

import tablemaker

# Reads a column, cuts the file short from outside (as another program would), then reads
# again: the second read must raise, not die of SIGBUS. Run in a process of its own, so
# that a regression fails this test instead of killing the test runner.
CUT_BETWEEN_READS = """
import os, sys
from tavorine import tables
path, file, column = sys.argv[1:4]
t = tables.table(path, readonly=True)
t.getcol(column)
os.truncate(os.path.join(path, file), 0)
for read in (lambda: t.getcol(column), lambda: t.getcell(column, 9)):
    try:
        read()
    except RuntimeError as e:
        print(e)
    else:
        print("read a cut file")
"""


def run_python(code, *args):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                          timeout=60)


@pytest.mark.parametrize("file, column", [
    ("table.f0", "ID"),        # StandardStMan buckets
    ("table.f0i", "DATA"),     # StandardStMan array file
    ("table.f1_TSM0", "TILED"),  # tile file
    ("table.f2", "COUNT"),     # IncrementalStMan buckets
])
def test_file_cut_between_reads_raises(tmp_path, file, column):
    path = tablemaker.make_main(tmp_path / "t")
    size = os.path.getsize(os.path.join(path, file))
    done = run_python(CUT_BETWEEN_READS, path, file, column)
    assert done.returncode == 0, done.stderr
    want = f"{os.path.join(path, file)}: file shrank from {size} to 0 bytes since the table was opened"
    assert done.stdout.splitlines() == [want, want]
