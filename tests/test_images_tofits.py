"""FITS files written by the images layer, opened with astropy: header values and data
equal to what was written, from in-memory images and from image tables."""
import os

import numpy as np
import pytest

from astropy.io import fits
import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")


def beam(major, minor, angle):
    return {"restoringbeam": {"major": {"value": major, "unit": "arcsec"},
                              "minor": {"value": minor, "unit": "arcsec"},
                              "positionangle": {"value": angle, "unit": "deg"}}}


def test_memory_image_opens_in_astropy_with_equal_values(tmp_path):
    data = np.random.default_rng(1).normal(size=(2, 3, 4, 5, 6))
    target = str(tmp_path / "m.fits")
    hooks.tofits(data, target, "Jy/beam", beam(3.6, 1.8, 45.0))
    with fits.open(target) as hdus:
        assert len(hdus) == 1
        header = hdus[0].header
        # A Double raster is written as the doubles getdata gives.
        np.testing.assert_array_equal(hdus[0].data, data)
    assert header["BITPIX"] == -64 and header["NAXIS"] == 5
    assert [header[f"NAXIS{k}"] for k in range(1, 6)] == [6, 5, 4, 3, 2]
    assert [header[f"CTYPE{k}"] for k in range(1, 6)] == ["RA---SIN", "DEC--SIN", "STOKES", "FREQ", "LINEAR4"]
    assert [header[f"CUNIT{k}"] for k in range(1, 6)] == ["deg", "deg", "", "Hz", ""]
    assert header["BUNIT"] == "Jy/beam"
    assert header["BMAJ"] == pytest.approx(1e-3, rel=1e-9)
    assert header["BMIN"] == pytest.approx(5e-4, rel=1e-9)
    assert header["BPA"] == 45.0
    # Our own reader sees the same cards with the same values.
    ours = dict(hooks.fits_header(target)[0])
    for key in header:
        if key not in ("", "COMMENT", "HISTORY"):
            assert ours[key] == header[key], key


def test_image_table_opens_in_astropy_with_equal_data(tmp_path):
    path = str(tmp_path / "a.im")
    hooks.create_image(path, [3, 4], "K")
    data = np.arange(12, dtype=np.float32).reshape(3, 4) - 2.5
    hooks.put_data(path, data)
    target = str(tmp_path / "a.fits")
    hooks.tofits(path, target)
    assert os.path.getsize(target) == 2 * 2880
    with fits.open(target) as hdus:
        np.testing.assert_array_equal(hdus[0].data, data)
        assert hdus[0].header["BUNIT"] == "K"
        header = hdus[0].header
    ours = dict(hooks.fits_header(target)[0])
    assert {k: ours[k] for k in header} == dict(header)


@pytest.mark.parametrize("unit", ["Jy 'quoted' unit", "x" * 68, "a" + "'" * 33 + "b"])
def test_string_cards_read_back_equal(tmp_path, unit):
    target = str(tmp_path / "s.fits")
    hooks.tofits(np.zeros(3), target, unit)
    assert fits.getheader(target)["BUNIT"] == unit
    assert dict(hooks.fits_header(target)[0])["BUNIT"] == unit


@pytest.mark.parametrize("unit,info,message", [
    ("x" * 69, None, "the value of FITS card BUNIT is not printable ASCII"),
    ("Jy\n", None, "the value of FITS card BUNIT is not printable ASCII"),
    ("a" + "'" * 34 + "b", None, "the value of FITS card BUNIT is not printable ASCII"),
    ("Jy", beam(float("nan"), 1.0, 1.0), "cannot write the non-finite value NaN as FITS card BMAJ"),
    ("Jy", beam(1.0, 1.0, float("inf")), "cannot write the non-finite value inf as FITS card BPA"),
])
def test_refusals_leave_the_target_as_it_was(tmp_path, unit, info, message):
    target = tmp_path / "keep.fits"
    target.write_bytes(b"old contents")
    with pytest.raises(RuntimeError, match=message):
        hooks.tofits(np.zeros(3), str(target), unit, info)
    assert target.read_bytes() == b"old contents"
    assert os.listdir(tmp_path) == ["keep.fits"]


def test_rewriting_the_file_an_open_image_maps(tmp_path):
    first = str(tmp_path / "f.fits")
    hooks.tofits(np.arange(6.0).reshape(2, 3), first)
    # The image reads its own source and writes it back over itself: the mapped file
    # is replaced, never truncated under the reader.
    hooks.tofits(first, first)
    with fits.open(first) as hdus:
        np.testing.assert_array_equal(hdus[0].data, np.arange(6.0).reshape(2, 3))


def test_fits_source_of_singles_is_written_bit_for_bit(tmp_path):
    # More pixels than one piece of the writer, with every kind of bit pattern: NaNs with
    # payloads (quiet and signalling), infinities, both zeros, subnormals.
    shape = (601, 503)
    bits = np.random.default_rng(3).integers(0, 2 ** 32, size=shape, dtype=np.uint32)
    bits.flat[:8] = [0x7FC00001, 0x7F800001, 0xFF800000, 0x7F800000, 0x80000000, 0, 1, 0x807FFFFF]
    cards = [("SIMPLE", "T"), ("BITPIX", "-32"), ("NAXIS", "2"), ("NAXIS1", str(shape[1])),
             ("NAXIS2", str(shape[0]))]
    header = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in cards) + "END".ljust(80)
    header = header.ljust(2880).encode("ascii")
    pixels = bits.astype(">u4").tobytes()
    source = tmp_path / "src.fits"
    source.write_bytes(header + pixels + bytes(-len(pixels) % 2880))
    target = tmp_path / "out.fits"
    hooks.tofits(str(source), str(target))
    written = target.read_bytes()
    with fits.open(target) as hdus:
        start = len(written) - len(pixels) - (-len(pixels) % 2880)
        assert hdus[0].data.shape == shape
    assert written[start:start + len(pixels)] == pixels
    assert written[start + len(pixels):] == bytes(-len(pixels) % 2880)
    assert len(written) % 2880 == 0
