#!/usr/bin/env python3
"""Builds core/data/eop.zst, the Earth-orientation table embedded into the library.

Input: an IERS "finals" file (daily polar motion and UT1-UTC, e.g. finals2000A.all as
shipped by the PyPI data package astropy-iers-data). Only rows that carry UT1-UTC and
both polar-motion components are kept (the file's trailing rows have none).

Usage: tools/make_eop_table.py FINALS_FILE [OUTPUT]   (OUTPUT defaults to core/data/eop.zst)

Layout of the uncompressed table (all integers little-endian):

    offset  size  field
    0       8     magic "TVEOP001"
    8       4     row count n (unsigned)
    12      ...   n rows, each four varints (LEB128, 7 bits per byte, low group first):
                  mjd step in days (unsigned, the first row's step is from MJD 0;
                  every step is at least 1), then the zigzag-coded changes of
                  polar motion x and y in microarcseconds and of UT1-UTC in units
                  of 100 ns, each from the previous row (the first row from 0).

The whole table is one zstd frame with its content size recorded.
"""
import os
import struct
import subprocess
import sys

MAGIC = b"TVEOP001"
ARCSEC_UNITS = 1_000_000  # polar motion stored in microarcseconds
SECOND_UNITS = 10_000_000  # UT1-UTC stored in units of 100 ns


def field(line, first, last):
    """The text of 1-based columns first..last of a fixed-width finals line."""
    return line[first - 1:last].strip()


def read_finals(path):
    rows = []
    with open(path, encoding="ascii") as f:
        for line in f:
            mjd, x, y, dut1 = (field(line, 8, 15), field(line, 19, 27),
                               field(line, 38, 46), field(line, 59, 68))
            if not (mjd and x and y and dut1):
                continue
            mjd_value = float(mjd)
            if mjd_value != int(mjd_value):
                raise SystemExit(f"MJD {mjd} is not a whole day")
            rows.append((int(mjd_value), round(float(x) * ARCSEC_UNITS),
                         round(float(y) * ARCSEC_UNITS), round(float(dut1) * SECOND_UNITS)))
    if not rows:
        raise SystemExit(f"{path}: no complete rows")
    return rows


def varint(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def zigzag(value):
    return (value << 1) if value >= 0 else ((-value << 1) - 1)


def encode(rows):
    out = bytearray(MAGIC + struct.pack("<I", len(rows)))
    previous = (0, 0, 0, 0)
    for row in rows:
        step = row[0] - previous[0]
        if step < 1:
            raise SystemExit(f"MJD {row[0]} does not follow {previous[0]}")
        out += varint(step)
        for now, before in zip(row[1:], previous[1:]):
            out += varint(zigzag(now - before))
        previous = row
    return bytes(out)


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    output = sys.argv[2] if len(sys.argv) == 3 else os.path.join(root, "core", "data", "eop.zst")
    rows = read_finals(sys.argv[1])
    table = encode(rows)
    packed = subprocess.run(["zstd", "-19", "-q", "-c", f"--stream-size={len(table)}"], input=table,
                            stdout=subprocess.PIPE, check=True).stdout
    with open(output, "wb") as f:
        f.write(packed)
    print(f"{output}: {len(rows)} rows, MJD {rows[0][0]}..{rows[-1][0]}, {len(packed)} bytes")


if __name__ == "__main__":
    main()
