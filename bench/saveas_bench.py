"""image.saveas() beside the two-step way of making the same image table, and beside
NumPy writing the raster alone.

Makes one SIZE x SIZE float32 image table (default 4096) under a temporary directory,
then times, best of R runs each (default 5), alternating:
  saveas:     image(source).saveas(target)  (the table built beside the target with its
              raster, then renamed into place: the raster written once)
  two steps:  image(target, shape=...) then putdata(raster)  (a zero raster written,
              then the raster written over it)
  numpy:      numpy.save of the raster to a file
and prints the times and the ratios two_steps/saveas and numpy/saveas (1.0 = as fast).
Run with the built module on the path:
  PYTHONPATH=build/python python3 bench/saveas_bench.py [SIZE] [R]
"""
import os
import tempfile

import numpy as np

from tavorine import images
from timing import best_each, raster_from_argv


def main():
    size, repeats, data, mib = raster_from_argv(5)
    with tempfile.TemporaryDirectory() as tmp:
        source_path = os.path.join(tmp, "source.im")
        images.image(source_path, shape=[size, size]).putdata(data)
        source = images.image(source_path)

        def saveas():
            source.saveas(os.path.join(tmp, "saved.im"))

        def two_steps():
            images.image(os.path.join(tmp, "made.im"), shape=[size, size]).putdata(data)

        def numpy_save():
            np.save(os.path.join(tmp, "raster.npy"), data)

        saveas()
        two_steps()
        np.testing.assert_array_equal(images.image(os.path.join(tmp, "saved.im")).getdata(), data)
        np.testing.assert_array_equal(images.image(os.path.join(tmp, "made.im")).getdata(), data)
        times = best_each([saveas, two_steps, numpy_save], repeats)
    print(f"image table of a {size}x{size} float32 raster ({mib:.0f} MiB), best of {repeats}")
    for label, t in zip(("saveas   ", "two steps", "numpy    "), times):
        print(f"  {label}: {t * 1e3:8.2f} ms  {mib / t:8.0f} MiB/s")
    print(f"  ratio two_steps/saveas: {times[1] / times[0]:.2f}")
    print(f"  ratio numpy/saveas: {times[2] / times[0]:.2f}")


if __name__ == "__main__":
    main()
