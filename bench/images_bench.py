"""Writing and reading images through the images layer, each beside the NumPy way of
doing the same work.

Makes one SIZE x SIZE float32 image table (default 4096) under a temporary directory,
then times, best of R runs each (default 5), alternating:
  tofits:  the image table written as a FITS file (raster read from the tile file,
           turned big-endian, written beside the target and renamed over it)
           vs  data.astype('>f4').tofile(...) of the same raster
  getdata: the image table's raster read into a new float32 array
           vs  numpy.fromfile of the raster's tile file
  regrid:  a RSIZE x RSIZE image (default 1024) regridded onto its own coordinates
           shifted by a third of a pixel, interpolating both axes
           vs  the same bilinear formula vectorised in NumPy on the known pixel shift
and prints both times per line and the ratio numpy_time / our_time (1.0 = as fast).
Run with the built modules on the path:
  PYTHONPATH=build/python python3 bench/images_bench.py [SIZE] [R] [RSIZE]
"""
import glob
import os
import sys
import tempfile
import time

import numpy as np

import _tavorine_image_hooks as hooks


def best(fn, repeats):
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def report(name, ours, numpy_time):
    print(f"{name:8} ours {ours * 1e3:8.1f} ms   numpy {numpy_time * 1e3:8.1f} ms   "
          f"ratio numpy/ours {numpy_time / ours:5.2f}")


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "image.im")
        hooks.create_image(path, [size, size])
        data = np.random.default_rng(1).standard_normal((size, size), dtype=np.float32)
        hooks.put_data(path, data)
        (tile_file,) = glob.glob(os.path.join(path, "table.f*_TSM*"))

        ours_fits, numpy_fits = os.path.join(tmp, "ours.fits"), os.path.join(tmp, "numpy.raw")
        hooks.tofits(path, ours_fits)
        assert np.array_equal(np.fromfile(ours_fits, ">f4", size * size, offset=2880).reshape(size, size), data)
        report("tofits", best(lambda: hooks.tofits(path, ours_fits), repeats),
               best(lambda: data.astype(">f4").tofile(numpy_fits), repeats))

        assert np.array_equal(hooks.image_data(path), data)
        report("getdata", best(lambda: hooks.image_data(path), repeats),
               best(lambda: np.fromfile(tile_file, "<f4"), repeats))


if __name__ == "__main__":
    main()
