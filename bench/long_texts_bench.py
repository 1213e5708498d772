"""Texts longer than the 8 bytes a StandardStMan keeps in a cell, read and written beside
the Python bound of the same work.

    PYTHONPATH=build/python python3 bench/long_texts_bench.py [ROWS] [--repeats R] [--dir D]

For ROWS texts (default 10^6) of each length 9, 14, 24, 40 and 64, and of lengths
spread over 9 .. 64, in a StandardStMan String column: prints the best of R runs
(default 5), the sides alternating, of
  getcol('S')                      vs  blob.decode().split('\\n')       (target <= 1.5)
  putcol('S', texts) + flush()     vs  '\\n'.join(texts).encode() + write of a file
                                                                      (target <= 2)
after checking that the column reads back as the texts. Both sides write under D (a new
temporary directory in the system's by default). A flush makes its files durable and
replaces the old ones, whose blocks the file system frees when their last mapping goes:
on a file system mounted with `discard` that costs far more than the writing does, so
/dev/shm shows the work of the two sides alone.
"""
import os
import sys
import tempfile

import numpy as np

from tavorine import tables
from timing import best_each, directory_from, sizes_and_repeats


def texts_of(lengths, rng):
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.", dtype=np.uint8)
    pool = bytes(letters[rng.integers(0, len(letters), int(lengths.sum()))])
    ends = np.cumsum(lengths)
    starts = ends - lengths
    return [pool[s:e].decode() for s, e in zip(starts.tolist(), ends.tolist())]


def main():
    args = sys.argv[1:]
    where = directory_from(args)
    counts, repeats = sizes_and_repeats(args, [10 ** 6])
    rows = counts[0]
    print(f"best of {repeats}; load {os.getloadavg()[0]:.1f}")
    rng = np.random.default_rng(9)
    cases = [(str(n), np.full(rows, n)) for n in (9, 14, 24, 40, 64)]
    cases.append(("9..64", rng.integers(9, 65, rows)))
    with tempfile.TemporaryDirectory(dir=where) as tmp:
        for label, lengths in cases:
            values = texts_of(lengths, rng)
            path = os.path.join(tmp, f"t{label}.tab")
            w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=rows)
            w.putcol("S", values)
            w.flush()
            assert w.getcol("S") == values
            blob = "\n".join(values).encode()
            assert blob.decode().split("\n") == values
            plain = os.path.join(tmp, "plain.txt")

            def put():
                w.putcol("S", values)
                w.flush()

            def join_write():
                with open(plain, "wb") as f:
                    f.write("\n".join(values).encode())

            get_ours, get_bound, put_ours, put_bound = best_each(
                [lambda: w.getcol("S"), lambda: blob.decode().split("\n"), put, join_write], repeats)
            print(f"length {label:>5}: getcol {get_ours * 1e3:7.1f} ms  decode+split {get_bound * 1e3:7.1f} ms  "
                  f"ratio {get_ours / get_bound:4.2f} (<= 1.5)   putcol+flush {put_ours * 1e3:7.1f} ms  "
                  f"join+encode+write {put_bound * 1e3:7.1f} ms  ratio {put_ours / put_bound:4.2f} (<= 2)")
            w.close()


if __name__ == "__main__":
    main()
