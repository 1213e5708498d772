"""Opening a FITS image and reading its raster, beside numpy.fromfile of the same bytes
followed by the byte swap to native order.

Writes one big-endian float32 image of SIZE x SIZE pixels (default 4096) under a
temporary directory, then times, best of R runs each (default 7), alternating:
  ours:  images.image(path).getdata(): open the file (header parse, checks, map) and
         decode the raster into a new float32 array
  numpy: numpy.fromfile of the data region as '>f4', then an in-place byte swap
and prints both times and the speed ratio numpy_time / our_time (1.0 = as fast).
Run with the installed module, or a build's on the path:
  PYTHONPATH=build/python python3 bench/fits_bench.py [SIZE] [R]
"""
import os
import sys
import tempfile
import time

import numpy as np

from tavorine import images


def write_image(path, size):
    cards = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "2"), ("NAXIS1", str(size)), ("NAXIS2", str(size))]
    header = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in cards) + "END".ljust(80)
    header += " " * (-len(header) % 2880)
    data = np.random.default_rng(1).standard_normal((size, size), dtype=np.float32).astype(">f4")
    with open(path, "wb") as f:
        f.write(header.encode("ascii"))
        f.write(data.tobytes())
        f.write(b"\0" * (-data.nbytes % 2880))
    return len(header), data


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "image.fits")
        offset, expected = write_image(path, size)

        def ours():
            return images.image(path).getdata()

        def numpy_side():
            a = np.fromfile(path, dtype=">f4", count=size * size, offset=offset)
            a.byteswap(inplace=True)
            return a.view("<f4").reshape(size, size)

        np.testing.assert_array_equal(ours(), numpy_side())
        np.testing.assert_array_equal(ours(), expected)
        best = [float("inf"), float("inf")]
        for _ in range(repeats):
            for i, fn in enumerate((ours, numpy_side)):
                start = time.perf_counter()
                fn()
                best[i] = min(best[i], time.perf_counter() - start)
    mib = size * size * 4 / 2**20
    print(f"FITS {size}x{size} float32 ({mib:.0f} MiB), best of {repeats}")
    print(f"  ours  (open + decode): {best[0] * 1e3:8.2f} ms  {mib / best[0]:8.0f} MiB/s")
    print(f"  numpy (fromfile+swap): {best[1] * 1e3:8.2f} ms  {mib / best[1]:8.0f} MiB/s")
    print(f"  ratio numpy_time / our_time: {best[1] / best[0]:.2f}")


if __name__ == "__main__":
    main()
