"""Writing and reading images through the image class, each beside the NumPy way of
doing the same work.

Makes one SIZE x SIZE float32 image table (default 4096) under a temporary directory,
then times, best of R runs each (default 5), alternating:
  tofits:  the image table opened and written as a FITS file (raster read from the
           tile file, turned big-endian, written beside the target and renamed over it)
           vs  data.astype('>f4').tofile(...) of the same raster; then image.tofits
           from an image table, a FITS file and an in-memory image vs astropy's
           PrimaryHDU(data).writeto of the same pixels (ratio ours/astropy)
  getdata: the image table opened and its raster read into a new float32 array
           vs  numpy.fromfile of the raster's tile file
  regrid:  a RSIZE x RSIZE image (default 1024) with the default sky coordinates
           regridded onto them shifted by a third of a pixel, interpolating both axes,
           and its raster read
           vs  the same conversions (SIN projection there and back) and bilinear
           formula vectorised in NumPy
and prints both times per line and the ratio numpy_time / our_time (1.0 = as fast).
Run with the installed module, or a build's on the path:
  PYTHONPATH=build/python python3 bench/images_bench.py [SIZE] [R] [RSIZE]
"""
import glob
import os
import sys
import tempfile

import numpy as np

from tavorine import images
from timing import best


def report(name, ours, numpy_time):
    print(f"{name:8} ours {ours * 1e3:8.1f} ms   numpy {numpy_time * 1e3:8.1f} ms   "
          f"ratio numpy/ours {numpy_time / ours:5.2f}")


ARCMIN = np.pi / 180 / 60


def numpy_regrid(source, shift):
    """The regrid of `main` vectorised: the default sky coordinates (SIN, crval 0,
    steps -1 and +1 arcmin, reference pixel at the centre), output pixels through the
    shifted target to world and back through the source, then bilinear weights."""
    ny, nx = source.shape
    crpix = np.array([nx // 2, ny // 2], float)
    target = crpix - np.array([shift[1], shift[0]])
    step0, step1 = -ARCMIN, ARCMIN
    y, x = np.indices(source.shape, dtype=float)
    # to_world through the target (crval 0: cos0 = 1, sin0 = 0, alpha0 = 0)
    xi = (x - target[0]) * step0
    eta = (y - target[1]) * step1
    l = np.sqrt(1.0 - (xi * xi + eta * eta))
    alpha = np.arctan2(xi, l)
    delta = np.arcsin(np.clip(eta, -1.0, 1.0))
    # to_pixel through the source
    cosd = np.cos(delta)
    px = cosd * np.sin(alpha) / step0 + crpix[0]
    py = np.sin(delta) / step1 + crpix[1]
    valid = (px >= -0.5) & (px <= nx - 0.5) & (py >= -0.5) & (py <= ny - 0.5)
    fx = np.clip(np.floor(px), 0, nx - 1)
    fy = np.clip(np.floor(py), 0, ny - 1)
    tx = np.clip(px - fx, 0, 1)
    ty = np.clip(py - fy, 0, 1)
    ix, iy = fx.astype(np.intp), fy.astype(np.intp)
    ix1, iy1 = np.minimum(ix + 1, nx - 1), np.minimum(iy + 1, ny - 1)
    out = ((1 - ty) * (1 - tx) * source[iy, ix] + (1 - ty) * tx * source[iy, ix1]
           + ty * (1 - tx) * source[iy1, ix] + ty * tx * source[iy1, ix1])
    return np.where(valid, out, 0.0).astype(np.float32)


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 4096
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    rsize = int(sys.argv[3]) if len(sys.argv) > 3 else 1024
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "image.im")
        data = np.random.default_rng(1).standard_normal((size, size), dtype=np.float32)
        im = images.image(path, shape=[size, size])
        im.putdata(data)
        del im
        (tile_file,) = glob.glob(os.path.join(path, "table.f*_TSM*"))

        ours_fits, numpy_fits = os.path.join(tmp, "ours.fits"), os.path.join(tmp, "numpy.raw")
        images.image(path).tofits(ours_fits)
        assert np.array_equal(np.fromfile(ours_fits, ">f4", size * size, offset=2880).reshape(size, size), data)
        report("tofits", best(lambda: images.image(path).tofits(ours_fits), repeats),
               best(lambda: data.astype(">f4").tofile(numpy_fits), repeats))

        # image.tofits from each kind of source beside astropy writing the same pixels.
        from astropy.io import fits
        fits_source = os.path.join(tmp, "source.fits")
        fits.PrimaryHDU(data).writeto(fits_source)
        sources = {"table": images.image(path), "fits": images.image(fits_source),
                   "memory": images.image(os.path.join(tmp, "memory.im"), shape=[size, size])}
        sources["memory"].putdata(data)
        astropy_fits = os.path.join(tmp, "astropy.fits")
        for kind, source in sources.items():
            source.tofits(ours_fits)
            assert np.array_equal(fits.getdata(ours_fits), data)
            ours = best(lambda: source.tofits(ours_fits), repeats)
            theirs = best(lambda: fits.PrimaryHDU(data).writeto(astropy_fits, overwrite=True), repeats)
            print(f"image.tofits from {kind:6} ours {ours * 1e3:8.1f} ms   astropy writeto {theirs * 1e3:8.1f} ms   "
                  f"ratio ours/astropy {ours / theirs:5.2f} (target <= 1.2)")

        assert np.array_equal(images.image(path).getdata(), data)
        report("getdata", best(lambda: images.image(path).getdata(), repeats),
               best(lambda: np.fromfile(tile_file, "<f4"), repeats))

        small = np.random.default_rng(2).standard_normal((rsize, rsize), dtype=np.float32)
        shift = (1 / 3, 1 / 3)
        source = images.image(os.path.join(tmp, "small.im"), shape=[rsize, rsize])
        source.putdata(small)
        target = source.coordinates()
        pixel = target.get_referencepixel()[0]  # the direction's: longitude, latitude
        target.set_referencepixel([pixel - [shift[1], shift[0]]])
        ours = source.regrid([0, 1], target).getdata()
        assert np.allclose(ours, numpy_regrid(small, shift), atol=1e-5)
        report("regrid", best(lambda: source.regrid([0, 1], target).getdata(), repeats),
               best(lambda: numpy_regrid(small, shift), repeats))


if __name__ == "__main__":
    main()
