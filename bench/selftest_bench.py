"""tavorine.run_benchmark() with a comparison: this module's table API beside a minimal
stand-in that keeps each column as a .npy file (np.save / np.load) and answers the
benchmark's one query shape with NumPy. The stand-in is a floor, not a rival table
system: it has no table.dat, no locking and no TaQL, so the ratios show what tavorine's
bookkeeping costs above writing and reading the same bytes as plain NumPy files. Each
side's putcol is timed as it is: tavorine's buffers the cells until the next flush, the
stand-in's writes its file at once. tavorine's query writes its result as a scratch table
directory; the stand-in's stays in memory.

The benchmark itself fixes n = 20000 rows and times each operation once, so figures move
by tens of percent from run to run; run it a few times.
Run with the built module on the path:
PYTHONPATH=build/python python3 bench/selftest_bench.py
"""
import os
import re
import sys
import types

import numpy as np

import tavorine


class NpyTable:
    def __init__(self, path, desc, nrow):
        os.mkdir(path)
        self.path = path
        self.nrow = nrow
        for name in desc:
            np.save(self._file(name), np.zeros(nrow))

    def _file(self, name):
        return os.path.join(self.path, name + ".npy")

    def putcol(self, name, value):
        np.save(self._file(name), np.asarray(value, dtype=np.float64))

    def getcol(self, name):
        return np.load(self._file(name))

    def flush(self):
        pass

    def close(self):
        pass

    def nrows(self):
        return self.nrow


class NpyResult:
    def __init__(self, columns):
        self.columns = columns

    def nrows(self):
        return len(next(iter(self.columns.values())))


def taql(query, tables):
    # Only the benchmark's statement: SELECT * FROM $1 WHERE TIME > x ORDERBY TIME.
    match = re.fullmatch(r"SELECT \* FROM \$1 WHERE TIME > (\S+) ORDERBY TIME", query)
    if match is None:
        raise ValueError("npy stand-in: unsupported query " + query)
    source = tables[0]
    time = source.getcol("TIME")
    rows = np.nonzero(time > float(match.group(1)))[0]
    rows = rows[np.argsort(time[rows], kind="stable")]
    names = [f[:-4] for f in sorted(os.listdir(source.path)) if f.endswith(".npy")]
    return NpyResult({name: source.getcol(name)[rows] for name in names})


def main():
    stand_in = types.ModuleType("npy_tables")
    stand_in.table = NpyTable
    stand_in.taql = taql
    sys.modules["npy_tables"] = stand_in
    tavorine.run_benchmark(compare="npy_tables")


if __name__ == "__main__":
    main()
