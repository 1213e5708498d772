"""What a computed column read back with getcol must cost at least, beside NumPy's
whole answer, in one run: the floors under `taql('SELECT X+1 AS Y FROM $1', [t]).getcol('Y')`.

    PYTHONPATH=build/python python3 bench/held_column_floor_bench.py [SIZES ...] [--repeats R]

A result keeps its column for later reads, and getcol hands out an array its caller may
write, so the values exist twice for the reader: either as a second copy or as a
copy-on-write mapping of a memory file. Both on one thread (the library starts none):

  answer     t.getcol('X') + 1: NumPy's side, fresh memory filled from the file and
             added to in place. Building the result column is at least this.
  copy       a fresh array copied from a held one (np.copy): what a reader's copy costs
             beyond building the column in memory of its own.
  fresh      a fresh array filled with zeros: the part of the answer that a column built
             in a memory file does not pay (its values go to the file instead).
  file       the held bytes written into a memfd (pwrite, 1 MiB at a time), mapped
             copy-on-write, its pages mapped readable at once, then let go: what the
             memory file costs beyond reading and computing the values.

It prints both floors as multiples of the answer; a road cannot come in under its floor.
Times are the best of R runs (default 7), the measures taking turns.
"""
import mmap
import os
import sys
import tempfile

import numpy as np

from tavorine import tables
from timing import best_each, sizes_and_repeats

MADV_POPULATE_READ = 22  # Linux 5.14; the mmap module names it only from Python 3.13 on
CHUNK = 1 << 20


def file_road(held):
    """Fills a memory file with the held bytes, maps it copy-on-write for a reader, lets it go."""
    raw = memoryview(held).cast("B")
    fd = os.memfd_create("floor", os.MFD_CLOEXEC)
    try:
        os.ftruncate(fd, raw.nbytes)
        for at in range(0, raw.nbytes, CHUNK):
            os.pwrite(fd, raw[at:at + CHUNK], at)
        view = mmap.mmap(fd, raw.nbytes, flags=mmap.MAP_PRIVATE, prot=mmap.PROT_READ | mmap.PROT_WRITE)
        try:
            view.madvise(MADV_POPULATE_READ)
        except OSError:
            pass  # an older kernel: the pages fault in as they are read
        reader = np.frombuffer(view, dtype=held.dtype)
        del reader
        view.close()
    finally:
        os.close(fd)


def main():
    sizes, repeats = sizes_and_repeats(sys.argv[1:], [10**6, 10**7], 7)
    with tempfile.TemporaryDirectory() as tmp:
        for rows in sizes:
            path = os.path.join(tmp, f"x{rows}.tab")
            w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0.0)]), nrow=rows)
            w.putcol("X", np.random.default_rng(1).uniform(-10, 10, rows))
            w.close()
            t = tables.table(path, readonly=True, lockoptions="nolock")
            held = t.getcol("X") + 1
            answer, copy, fresh, memfile = best_each(
                [lambda: t.getcol("X") + 1, lambda: np.copy(held), lambda: np.empty_like(held).fill(0),
                 lambda: file_road(held)], repeats)
            t.close()
            print(f"{rows:>9} rows ({held.nbytes / 2**20:6.1f} MiB): answer {answer * 1e3:7.2f} ms  "
                  f"copy {copy * 1e3:7.2f} ms  fresh {fresh * 1e3:7.2f} ms  file {memfile * 1e3:7.2f} ms | floors: "
                  f"copy road {(answer + copy) / answer:4.2f}x (peak 2 columns)  "
                  f"file road {(answer - fresh + memfile) / answer:4.2f}x (peak 1 column)", flush=True)
            tables.tabledelete(path)


if __name__ == "__main__":
    main()
