"""image.getdata() of the Python image class beside reading the same raster another way.

Writes one float32 raster of SIZE x SIZE pixels (default 4096) under a temporary
directory, as a FITS file and as an image table, then times, best of R runs each
(default 7), alternating:
  FITS   ours:   image(path).getdata()  (open, header, map, decode into NumPy)
         numpy:  numpy.fromfile of the data region as '>f4', then an in-place byte swap
  table  ours:   image(path).getdata()  (open the image table, read the raster cell)
         tables: tables.table(path, readonly=True).getcol("map")  (the raw column fill)
and prints both times of each pair and the ratio other_time / our_time (1.0 = as fast).
Run with the built module on the path:
  PYTHONPATH=build/python python3 bench/image_class_bench.py [SIZE] [R]
"""
import os
import tempfile

import numpy as np

from tavorine import images, tables
from timing import best_each, raster_from_argv


def report(label, ours, other, other_name, mib):
    print(f"  {label} ours  : {ours * 1e3:8.2f} ms  {mib / ours:8.0f} MiB/s")
    print(f"  {label} {other_name:<6}: {other * 1e3:8.2f} ms  {mib / other:8.0f} MiB/s")
    print(f"  {label} ratio {other_name}/ours: {other / ours:.2f}")


def main():
    size, repeats, data, mib = raster_from_argv(7)
    with tempfile.TemporaryDirectory() as tmp:
        table_path = os.path.join(tmp, "image.im")
        fits_path = os.path.join(tmp, "image.fits")
        im = images.image(table_path, shape=[size, size])
        im.putdata(data)
        im.tofits(fits_path)
        offset = os.path.getsize(fits_path) - data.nbytes - (-data.nbytes % 2880)

        def fits_ours():
            return images.image(fits_path).getdata()

        def fits_numpy():
            a = np.fromfile(fits_path, dtype=">f4", count=size * size, offset=offset)
            a.byteswap(inplace=True)
            return a.view("<f4").reshape(size, size)

        def table_ours():
            return images.image(table_path).getdata()

        def table_tables():
            t = tables.table(table_path, readonly=True)
            try:
                return t.getcol("map")[0]
            finally:
                t.close()

        for a, b in ((fits_ours, fits_numpy), (table_ours, table_tables)):
            np.testing.assert_array_equal(a(), data)
            np.testing.assert_array_equal(b(), data)
        fits_times = best_each([fits_ours, fits_numpy], repeats)
        table_times = best_each([table_ours, table_tables], repeats)
    print(f"getdata of a {size}x{size} float32 raster ({mib:.0f} MiB), best of {repeats}")
    report("FITS ", fits_times[0], fits_times[1], "numpy", mib)
    report("table", table_times[0], table_times[1], "tables", mib)


if __name__ == "__main__":
    main()
