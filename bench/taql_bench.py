"""TaQL WHERE speed against NumPy, side by side in one run.

Needs a build tree (./run-tests makes one in ./build; or set $TAVORINE_BUILD_DIR), not
the installed module: the TaQL side is a C++ program built against that tree's library,
which alone can time the evaluator with its columns already cached, apart from the
reading; an installed module has no library to link.

    python3 bench/taql_bench.py [ROWS [FLAGROWS [REPEATS]]]

Defaults: 10^6 Double rows for "X > 0.5 AND Y < 3" against NumPy (x > 0.5) & (y < 3),
10^5 rows of Bool [4, 64] for "any(FLAG)" against NumPy flag.any(axis=(1, 2)). The TaQL
side (bench/taql_where.cpp) is timed with the columns already cached ("warm", data in
memory as NumPy's is) and with a fresh evaluation context that reads them from the table
("cold"); the memory figure is the peak resident growth of one cold any(FLAG).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

import native
from timing import best


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 10 ** 6
    flag_rows = int(sys.argv[2]) if len(sys.argv) > 2 else 10 ** 5
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    program = native.program("taql_where")
    rng = np.random.default_rng(1)
    x = rng.uniform(0, 1, rows)
    y = rng.uniform(0, 5, rows)
    flag = rng.random((flag_rows, 4, 64)) < 0.001
    numpy_scalar = numpy_any = float("inf")
    out = {}
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run([program, "make", scratch, str(rows), str(flag_rows)], check=True)
        # Rounds alternate between the two sides, so that a change of load meets both.
        for _ in range(3):
            numpy_scalar = min(numpy_scalar, best(lambda: (x > 0.5) & (y < 3), repeats))
            numpy_any = min(numpy_any, best(lambda: flag.any(axis=(1, 2)), repeats))
            times = native.fields(subprocess.run([program, "time", scratch, str(repeats)], check=True,
                                                 capture_output=True, text=True).stdout)
            out = {k: min(v, out.get(k, v)) for k, v in times.items()}
        mem = native.fields(subprocess.run([program, "mem", scratch], check=True, capture_output=True,
                                           text=True).stdout)
    print(f"best of 3 rounds of {repeats}")
    print(f"X > 0.5 AND Y < 3, {rows} rows: taql warm {out['scalar_warm'] * 1e3:.2f} ms, "
          f"numpy {numpy_scalar * 1e3:.2f} ms, ratio {out['scalar_warm'] / numpy_scalar:.2f} (target <= 1.5); "
          f"taql cold {out['scalar_cold'] * 1e3:.2f} ms, ratio {out['scalar_cold'] / numpy_scalar:.2f}")
    print(f"any(FLAG), {flag_rows} rows of [4, 64]: taql warm {out['any_warm'] * 1e3:.2f} ms, "
          f"numpy {numpy_any * 1e3:.2f} ms, ratio {out['any_warm'] / numpy_any:.2f} (target <= 3); "
          f"taql cold {out['any_cold'] * 1e3:.2f} ms, ratio {out['any_cold'] / numpy_any:.2f}")
    print(f"any(FLAG) memory: peak growth {mem['any_mem_bytes'] / 1e6:.1f} MB for a column of "
          f"{mem['flag_bytes'] / 1e6:.1f} MB, ratio {mem['any_mem_bytes'] / mem['flag_bytes']:.2f} (target <= 4)")


if __name__ == "__main__":
    main()
