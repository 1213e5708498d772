#!/usr/bin/env python3
"""Peak memory of full rewrites of a large table: adding one column, deleting one row.

Needs a build tree (./run-tests makes one in ./build; or set $TAVORINE_BUILD_DIR), not
the installed module: each step runs in a C++ program built against that tree's
library, so that its peak resident size is the engine's alone, not the interpreter's
and NumPy's as well; an installed module has no library to link.

Builds bench/flush_addcol.cpp against the library in ./build (or $TAVORINE_BUILD_DIR)
when it is missing or older than its source, writes a table of about 1 GB (ROWS rows of
2 KiB, first argument; default 500000) in a scratch directory, then adds a Double column
in a fresh process, then deletes a row in another, and prints each one's peak resident
size against the table's size. Asserts nothing.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import native


def peak_run(program, *args):
    """Runs one step in a fresh process; returns its output fields and its peak RSS in bytes."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M", program, *args], check=True, capture_output=True,
                         text=True)
    return native.fields(out.stdout), int(out.stderr.strip().splitlines()[-1]) * 1024


def main():
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 500000
    program = native.program("flush_addcol")
    scratch = tempfile.mkdtemp(prefix="tavorine-flush-bench-")
    try:
        table = os.path.join(scratch, "big.tab")
        made, make_peak = peak_run(program, "make", table, str(rows))
        size = made["bytes"]
        print(f"table_bytes={size:.0f} create_peak_bytes={make_peak}")
        for step in ("addcol", "droprow"):
            fields, peak = peak_run(program, step, table)
            print(f"{step}_peak_bytes={peak} {step}_peak_over_table={peak / size:.4f} "
                  f"{step}_seconds={fields['seconds']}")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
