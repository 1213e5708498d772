"""putcol of strings into a String column: the same texts given as a list of str and as a
NumPy '<U16' array (read from the array's buffer, without a str object per element).

Prints the best time of each form and the array's time over the list's. Run:
taskset -c 4,5 python bench/put_strings_bench.py [million rows]
"""
import sys
import tempfile

import numpy as np
from timing import best_each

from tavorine import tables


def main():
    n = int(float(sys.argv[1]) * 1e6) if len(sys.argv) > 1 else 1_000_000
    with tempfile.TemporaryDirectory() as d:
        t = tables.table(f"{d}/t", tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=n)
        texts = [f"source-{i:09d}" for i in range(n)]
        array = np.array(texts, dtype="<U16")
        t_list, t_array = best_each([lambda: t.putcol("S", texts), lambda: t.putcol("S", array)], 5)
        assert t.getcol("S", n - 1, 1) == [texts[-1]]
        print(f"{n} rows, best of 5 (s)")
        print(f"{'list of str':>14} {'<U16 array':>12} {'array/list':>12}")
        print(f"{t_list:14.3f} {t_array:12.3f} {t_array / t_list:12.2f}")
        t.close()


if __name__ == "__main__":
    main()
