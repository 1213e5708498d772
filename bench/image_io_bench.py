"""Opening, reading and writing image tables at disk speed, each beside the program a user
would compare it with, in one run:
  open     images.image(path) of a SIZE x SIZE float32 image table, at 512 and at SIZE
           (nothing of the raster need be read to open it)
  getdata  the raster into a new array  vs  numpy.fromfile of the same bytes
  putdata  the raster stored and flushed to disk  vs  ndarray.tofile of the same bytes
  put f64  the raster given as float64 (rounded to float32 in one pass that also checks
           every value fits)  vs  ndarray.astype(float32).tofile of the same values
  saveas   the image table copied as an image table  vs  astropy's PrimaryHDU.writeto
  tofits   the image table written as a FITS file  vs  astropy's PrimaryHDU.writeto
Best of R runs (default 5), alternating; prints both times and the ratio ours/theirs
with its target. The files live under TMPDIR, so both sides write to the same disk.
  PYTHONPATH=build/python python3 bench/image_io_bench.py [SIZE] [R]
"""
import glob
import os
import sys
import tempfile

import numpy as np

from tavorine import images
from timing import best


def line(name, ours, theirs, other, target):
    print(f"{name:8} ours {ours * 1e3:9.3f} ms   {other} {theirs * 1e3:9.3f} ms   "
          f"ratio ours/theirs {ours / theirs:5.2f} (target <= {target})")


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    from astropy.io import fits
    with tempfile.TemporaryDirectory() as tmp:
        data = np.random.default_rng(1).standard_normal((size, size), dtype=np.float32)
        path = os.path.join(tmp, "image.im")
        images.image(path, shape=[size, size]).putdata(data)
        small = os.path.join(tmp, "small.im")
        images.image(small, shape=[512, 512])
        raw = os.path.join(tmp, "raw.bin")
        data.tofile(raw)

        for name, where in (("open 512", small), (f"open {size}", path)):
            ours = best(lambda: images.image(where), repeats * 4)
            print(f"{name:12} ours {ours * 1e3:9.3f} ms   (target < 1 ms at 4096^2)")

        im = images.image(path)
        assert np.array_equal(im.getdata(), data)
        line("getdata", best(lambda: im.getdata(), repeats), best(lambda: np.fromfile(raw, np.float32), repeats),
             "numpy.fromfile", 1.3)

        def put():
            im.putdata(data)  # stored and flushed before it returns

        put()
        (tile_file,) = glob.glob(os.path.join(path, "table.f*_TSM*"))
        assert os.path.getsize(tile_file) >= data.nbytes
        line("putdata", best(put, repeats), best(lambda: data.tofile(raw), repeats), "ndarray.tofile", 1.3)
        wide = data.astype(np.float64)
        line("put f64", best(lambda: im.putdata(wide), repeats),
             best(lambda: wide.astype(np.float32).tofile(raw), repeats), "astype.tofile", 2.5)
        assert np.array_equal(im.getdata(), data)

        astropy_out = os.path.join(tmp, "astropy.fits")

        def astropy_write():
            fits.PrimaryHDU(data).writeto(astropy_out, overwrite=True)

        copy = os.path.join(tmp, "copy.im")
        im = images.image(path)
        im.saveas(copy)
        assert np.array_equal(images.image(copy).getdata(), data)
        line("saveas", best(lambda: im.saveas(copy), repeats), best(astropy_write, repeats), "astropy writeto", 1.2)

        out = os.path.join(tmp, "out.fits")
        im.tofits(out)
        assert np.array_equal(fits.getdata(out), data)
        line("tofits", best(lambda: im.tofits(out), repeats), best(astropy_write, repeats), "astropy writeto", 1.2)


if __name__ == "__main__":
    main()
