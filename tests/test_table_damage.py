"""Tables damaged from outside or crafted to hurt: data files cut short while a table is
open, and described shapes far larger than the stored cells. Each must end in a Python
error, never a signal, a panic or an allocation without bound."""
import os
import re
import resource
import shutil
import subprocess
import sys

import numpy as np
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


def run_python(code, *args, address_space=None):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([os.path.dirname(os.path.abspath(tavorine.__file__))] + sys.path)
    if address_space is not None and "libclang_rt.asan" in env.get("LD_PRELOAD", ""):
        # Under AddressSanitizer, whose runtime reserves terabytes of address space, no
        # limit on it can be set: the runtime's own cap on one allocation serves instead.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS"),
                                                     f"max_allocation_size_mb={address_space >> 20}"]))
        address_space = None

    def limit():
        if address_space is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))

    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, env=env,
                          timeout=60, preexec_fn=limit)


@pytest.mark.parametrize("file, column", [
    ("table.f0", "ID"),        # StandardStMan buckets
    ("table.f0", "NAME"),      # StandardStMan string buckets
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


def test_scalar_reads_after_the_array_file_was_cut(tmp_path):
    # Scalars lie in the buckets (texts in their string buckets): a cut array file does
    # not stop their reads, and the arrays it held still fail cleanly.
    code = CUT_BETWEEN_READS.replace(
        "for read in", "print(t.getcell('ID', 9), t.getcell('NAME', 9), len(t.getcol('ID')), len(t.getcol('NAME')))"
        "\nfor read in")
    path = tablemaker.make_main(tmp_path / "t")
    done = run_python(code, path, "table.f0i", "DATA")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == f"9 n9 {tablemaker.NROW} {tablemaker.NROW}", lines
    assert all("file shrank" in line for line in lines[1:]), lines


@pytest.mark.parametrize("file, column", [
    ("table.f0", "ID"),
    ("table.f0i", "DATA"),
    ("table.f1_TSM0", "TILED"),
    ("table.f2", "COUNT"),
])
@pytest.mark.parametrize("lockoptions", ["default", "nolock", "usernoread"])
def test_file_cut_right_after_a_cell_loop_raises(tmp_path, file, column, lockoptions):
    # A reader without a lock cannot know when another program cuts a file, so each cell
    # read asks the file's size: a cut made right after a loop of one-cell reads is seen by
    # the next read, in the modes whose calls skip the automatic lock step as in those
    # that take it.
    code = CUT_BETWEEN_READS.replace("readonly=True)", f"readonly=True, lockoptions={lockoptions!r})", 1)
    code = code.replace("t.getcol(column)\n", "[t.getcell(column, r % 9) for r in range(1000)]\n", 1)
    code = code.replace("(lambda: t.getcol(column), lambda: t.getcell(column, 9))",
                        "(lambda: t.getcell(column, 9), lambda: t.getcol(column))")
    path = tablemaker.make_main(tmp_path / "t")
    done = run_python(code, path, file, column)
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 2 and all("file shrank" in line for line in done.stdout.splitlines())


@pytest.mark.parametrize("file", ["table.f0", "table.f0i", "table.f1_TSM0", "table.f2"])
def test_file_cut_before_a_row_read_raises(tmp_path, file):
    # A row read asks each file its cells lie in once, before its first cell.
    code = CUT_BETWEEN_READS.replace("(lambda: t.getcol(column), lambda: t.getcell(column, 9))",
                                     "(lambda: t[9], lambda: list(t))")
    path = tablemaker.make_main(tmp_path / "t")
    done = run_python(code, path, file, "ID")
    assert done.returncode == 0, done.stderr
    assert len(done.stdout.splitlines()) == 2 and all("file shrank" in line for line in done.stdout.splitlines())


# Under a permanent lock no process that follows the lock protocol writes the table, so
# its reads skip asking the files' sizes; a flush of this process changes the files all
# the same, and the reads after it ask again: a file cut after that flush raises.
CUT_AFTER_OWN_FLUSH = CUT_BETWEEN_READS.replace("t = tables.table(path, readonly=True)\nt.getcol(column)\n", """
t = tables.table(path, readonly=True, lockoptions="permanent")
print(t.getcell("ID", 9), t[9]["COUNT"], list(t)[9]["BIG"])
w = tables.table(path, readonly=False)
w.putcell("ID", 9, 90)
w.flush()
print(t.getcell("ID", 9), t[9]["ID"])
""").replace("lambda: t.getcell(column, 9))", "lambda: t.getcell(column, 9), lambda: t[9])")


@pytest.mark.parametrize("file, column", [("table.f0", "ID"), ("table.f1_TSM0", "TILED"), ("table.f2", "COUNT")])
def test_permanent_reader_asks_sizes_again_after_a_flush_of_its_process(tmp_path, file, column):
    path = tablemaker.make_main(tmp_path / "t")
    done = run_python(CUT_AFTER_OWN_FLUSH, path, file, column)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["9 3 9000", "90 90"], lines
    assert len(lines) == 5 and all("file shrank" in line for line in lines[2:]), lines


def crafted_shape_table(tmp_path, extents, options):
    """Two rows of a [3, 5] Double column whose table.dat is then edited to describe the
    cells as `extents` (stored order): a few bytes that claim gigabytes a cell."""
    made = str(tmp_path / "made")
    t = tables.table(made, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[3, 5], options=options)]),
                     nrow=2)
    t.putcol("A", [[[1.0] * 5] * 3] * 2)
    t.close()
    path = str(tmp_path / "crafted")  # a directory this process holds no writer state of
    shutil.copytree(made, path)
    dat = os.path.join(path, "table.dat")
    with open(dat, "rb") as f:
        data = f.read()
    # The shape as an IPosition object: version 1, two extents, stored order [5, 3].
    stored = b"IPosition" + (1).to_bytes(4, "big") + (2).to_bytes(4, "big")
    stored_extents = (5).to_bytes(4, "big") + (3).to_bytes(4, "big")
    assert stored + stored_extents in data
    crafted = stored + b"".join(e.to_bytes(4, "big") for e in extents)
    with open(dat, "wb") as f:
        f.write(data.replace(stored + stored_extents, crafted))
    return path


# Adds a row to the crafted table and flushes it; prints each error. Run in a process of
# its own with its address space capped, so that a regression that tries to build the
# described cell fails this test rather than exhausting the machine.
ADD_ROW = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=False)
for step in (lambda: t.addrows(1), t.flush):
    try:
        step()
    except RuntimeError as e:
        print(e)
    else:
        print("no error")
"""


@pytest.mark.parametrize("extents", [(46341, 46341), (2**31 - 1, 2**31 - 1)])
def test_crafted_shape_is_refused_before_default_cells_are_built(tmp_path, extents):
    # A row added would take a never-written cell of the described shape, which can be
    # neither built nor stored: the row is refused by the call, and the flush has
    # nothing it cannot write. (Direct cells of such a shape do not fit the buckets that
    # hold them: that table is refused at open.)
    path = crafted_shape_table(tmp_path, extents, 4)
    done = run_python(ADD_ROW, path, address_space=4 << 30)
    assert done.returncode == 0, done.stderr
    added, flush = done.stdout.splitlines()
    assert re.fullmatch("column A: rows cannot be added: a never-written cell of [0-9]+ elements is larger than "
                        r"the 1073741824 bytes a default cell may take \(is the described shape damaged\?\)", added)
    assert flush == "no error"
    assert tables.table(path, readonly=True, lockoptions="nolock").nrows() == 2  # nothing half-written


def read_rows(path, column, rows):
    """Each row's cell, or the error its read gives."""
    t = tables.table(path, readonly=True, lockoptions="nolock")
    out = []
    for row in range(rows):
        try:
            out.append(t.getcell(column, row).tolist())
        except RuntimeError as e:
            out.append(str(e))
    t.close()
    return out


# A row added and flushed; a refusal is fine, as long as it leaves the rows as they were.
GROW_REFUSED_OR_NOT = """
import sys
from tavorine import tables
t = tables.table(sys.argv[1], readonly=False, lockoptions="nolock")
for step in (lambda: t.addrows(1), t.flush, t.close):
    try:
        step()
    except RuntimeError:
        pass
"""


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("extent", [0, 3, 9])
def test_tiled_cube_of_another_row_count_is_not_grown_into_other_values(tmp_path, manager, extent):
    # The cube's row axis damaged so that it no longer matches the row count: a row added
    # and flushed must leave every old row reading what it read before (or the flush
    # refuses), never bring up tile bytes the rows did not read.
    made = str(tmp_path / "made")
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0, shape=[2, 3], datamanagertype=manager,
                                                     datamanagergroup="HC")])
    t = tables.table(made, desc, nrow=5, ack=False)
    t.putcol("D", np.arange(1, 31, dtype=np.int32).reshape(5, 2, 3))
    t.close()
    path = str(tmp_path / "damaged")
    shutil.copytree(made, path)
    header = os.path.join(path, "table.f0")
    with open(header, "rb") as f:
        data = f.read()
    # The cube shape as an IPosition: version 1, three extents, stored order [3, 2, rows].
    shape = b"IPosition" + b"".join(v.to_bytes(4, "big") for v in (1, 3, 3, 2))
    at = data.index(shape + (5).to_bytes(4, "big")) + len(shape)
    with open(header, "wb") as f:
        f.write(data[:at] + extent.to_bytes(4, "big") + data[at + 4:])
    before = read_rows(path, "D", 5)
    size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    # In a child: an edit refused at the flush stays pending, and is reported at exit.
    done = run_python(GROW_REFUSED_OR_NOT, path)
    assert done.returncode in (0, 120), done.stderr
    assert read_rows(path, "D", 5) == before
    assert sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)) <= 2 * size
