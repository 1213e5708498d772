"""FITS images read by the images layer, compared with astropy reading the same files:
header values, rasters (scaled integers included), and SIN pixel/world conversions."""
import math

import numpy as np
import pytest

from astropy.io import fits
from astropy import wcs as astropy_wcs
import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")


def card(keyword, value=""):
    return f"{keyword:<8}= {value}".ljust(80)


def write_raw(path, cards, data=b""):
    """A file of the given card texts, END, block padding, then data bytes."""
    header = "".join(c.ljust(80) for c in cards) + "END".ljust(80)
    header += " " * (-len(header) % 2880)
    path.write_bytes(header.encode("ascii") + data + b"\0" * (-len(data) % 2880))
    return str(path)


def astropy_values(path):
    header = fits.getheader(path)
    return {k: header[k] for k in header if k not in ("", "COMMENT", "HISTORY")}


def our_values(path):
    cards, _, _, _, _ = hooks.fits_header(path)
    return {k: v for k, v in cards}


def test_header_values_equal_astropy(tmp_path):
    cards = [
        card("SIMPLE", "T".rjust(20)),
        card("BITPIX", "-32".rjust(20)),
        card("NAXIS", "2"),
        card("NAXIS1", "3 / columns"),
        card("NAXIS2", "2"),
        card("OBJECT", "'O''HARA  '         / a name with a quote"),
        card("LEADING", "'   spaced'"),
        card("EMPTYSTR", "''"),
        card("FLAG", "F"),
        card("DEXP", "1.5D3"),
        card("LOWEXP", "-2.5e-3 / lower-case exponent"),
        card("BIGINT", "-9223372036854775808"),
        card("RATIO", "+.25"),
        card("CRVAL1", "1.2345678901234567E+02"),
    ]
    path = write_raw(tmp_path / "cards.fits", cards, np.arange(6, dtype=">f4").tobytes())
    ours, theirs = our_values(path), astropy_values(path)
    assert ours.keys() == theirs.keys()
    for key, value in theirs.items():
        assert type(ours[key]) is type(value), key
        assert ours[key] == value, key


@pytest.mark.parametrize(
    "make",
    [
        lambda: fits.PrimaryHDU(np.array([[0, 1, 2, 127], [128, 200, 254, 255], [9, 8, 7, 6]], dtype=np.uint8)),
        lambda: fits.PrimaryHDU(np.array([[0, 1, 65535], [32768, 7, 9]], dtype=np.uint16)),
        lambda: fits.PrimaryHDU(np.array([[-5, 7], [2**31 - 1, -(2**31)]], dtype=np.int32)),
        lambda: fits.PrimaryHDU(np.array([1, -(2**62), 2**53 + 1], dtype=np.int64)),
        lambda: fits.PrimaryHDU(np.linspace(-1, 1, 24, dtype=np.float32).reshape(2, 3, 4)),
        lambda: fits.PrimaryHDU(np.array([[np.pi, -np.inf], [np.nan, 1e-300]])),
        lambda: scaled(fits.PrimaryHDU(np.linspace(-50, 50, 12).reshape(3, 4)), "int16", 0.5, 3.0),
        lambda: scaled(fits.PrimaryHDU(np.linspace(0, 250, 10)), "uint8", 1.0, -100.0),
        lambda: scaled(fits.PrimaryHDU(np.linspace(-1e6, 1e6, 7)), "int32", 1e-3, 17.0),
    ],
    ids=["u8", "u16-bzero", "i32", "i64", "f32-cube", "f64", "i16-scaled", "u8-zero", "i32-scaled"],
)
def test_rasters_equal_astropy(tmp_path, make):
    path = str(tmp_path / "image.fits")
    make().writeto(path)
    with fits.open(path) as hdul:
        expected = hdul[0].data
        assert expected is not None
        _, shape, bitpix, _, _ = hooks.fits_header(path)
        assert shape == expected.shape
        ours = hooks.fits_data(path)
        assert ours.dtype == (np.float32 if bitpix == -32 else np.float64)
        np.testing.assert_array_equal(ours, expected.astype(ours.dtype))


def scaled(hdu, dtype, bscale, bzero):
    hdu.scale(dtype, bscale=bscale, bzero=bzero)
    return hdu


def test_errors_are_runtime_errors_with_the_message(tmp_path):
    text = tmp_path / "notes.txt"
    text.write_text("hello")
    with pytest.raises(RuntimeError, match=r"notes.txt: not a FITS file \(no SIMPLE card\)$"):
        hooks.fits_header(str(text))
    big = write_raw(tmp_path / "big.fits", [card("SIMPLE", "T"), card("NAXIS", "1"), card("NAXIS1", "8589934592")])
    with pytest.raises(RuntimeError, match="unsupported FITS feature: NAXIS1 above 4294967295"):
        hooks.fits_data(big)


def sky_header(ra, dec, pc, cdelt=(-0.2, 0.2)):
    h = fits.Header()
    h["NAXIS"] = 3
    h["NAXIS1"], h["NAXIS2"], h["NAXIS3"] = 64, 48, 4
    h["CTYPE1"], h["CTYPE2"], h["CTYPE3"] = "RA---SIN", "DEC--SIN", "FREQ"
    h["CRVAL1"], h["CRVAL2"], h["CRVAL3"] = ra, dec, 1.4e9
    h["CRPIX1"], h["CRPIX2"], h["CRPIX3"] = 32.5, 20.0, 1.0
    h["CDELT1"], h["CDELT2"], h["CDELT3"] = cdelt[0], cdelt[1], 1e6
    h["PC1_1"], h["PC1_2"], h["PC2_1"], h["PC2_2"] = pc
    h["LONPOLE"] = 180.0
    return h


def unit_vector(ra_deg, dec_deg):
    ra, dec = np.radians(ra_deg), np.radians(dec_deg)
    return np.stack([np.cos(dec) * np.cos(ra), np.cos(dec) * np.sin(ra), np.sin(dec)], axis=-1)


ROTATION = (math.cos(0.3), -math.sin(0.3), math.sin(0.3), math.cos(0.3))
REFERENCES = [(ra, dec) for ra in (0.0, 137.5, 359.0) for dec in (-90.0, -89.5, -41.0, 0.0, 23.5, 89.9, 90.0)]


@pytest.mark.parametrize("pc", [(1.0, 0.0, 0.0, 1.0), ROTATION], ids=["diagonal", "rotated"])
@pytest.mark.parametrize("ra,dec", REFERENCES)
def test_sin_conversions_agree_with_astropy(tmp_path, ra, dec, pc):
    header = sky_header(ra, dec, pc, cdelt=(-2.0, 1.5))  # wide enough to leave the hemisphere
    path = str(tmp_path / "sky.fits")
    fits.PrimaryHDU(np.zeros((4, 48, 64), dtype=np.float32), header=header).writeto(path)
    w = astropy_wcs.WCS(header)
    grid = np.array([(x, y, z) for x in np.linspace(-5, 70, 16) for y in np.linspace(-5, 55, 13) for z in (0.0, 2.5)])
    with np.errstate(invalid="ignore"):
        theirs = w.wcs_pix2world(grid, 0)
    ours = hooks.to_world(path, grid.tolist())
    inside = 0
    for point, mine, their in zip(grid, ours, theirs):
        if np.isnan(their[0]):
            assert isinstance(mine, str) and "outside the projection hemisphere" in mine, point
            continue
        inside += 1
        assert not isinstance(mine, str), (point, mine)
        gap = np.linalg.norm(unit_vector(*np.degrees(mine[:2])) - unit_vector(their[0], their[1]))
        assert np.degrees(gap) < 1e-9, point
        assert mine[2] == pytest.approx(their[2], rel=1e-14)
    assert inside > len(grid) // 4

    # And back: world positions of the pixels inside the projection.
    good = ~np.isnan(theirs[:, 0])
    world = theirs[good]
    pixels = w.wcs_world2pix(world, 0)
    ours_back = hooks.to_pixel(path, [[math.radians(a), math.radians(d), f] for a, d, f in world])
    for mine, their in zip(ours_back, pixels):
        assert not isinstance(mine, str), mine
        # 1e-9 degrees in pixels of 1.5 degrees or more
        np.testing.assert_allclose(mine, their, rtol=0, atol=1e-9)


def test_record_of_a_fits_cube_numbers_coordinates_by_position(tmp_path):
    header = sky_header(10.0, -30.0, (1.0, 0.0, 0.0, 1.0))
    header["NAXIS"] = 4
    header["NAXIS4"], header["CTYPE4"], header["CRVAL4"], header["CRPIX4"] = 2, "STOKES", 1.0, 1.0
    path = str(tmp_path / "cube.fits")
    fits.PrimaryHDU(np.zeros((2, 4, 48, 64), dtype=np.float32), header=header).writeto(path)
    record = hooks.fits_record(path)
    assert [k for k in record if k[0] in "dsl"] == ["direction0", "spectral1", "stokes2"]
    assert list(record["pixelmap1"]) == [2] and list(record["pixelmap2"]) == [3]
    assert list(record["stokes2"]["stokes"]) == ["I", "Q"]
    assert list(record["direction0"]["_image_axes"]) == [2, 3]
    assert list(record["spectral1"]["_image_axes"]) == [1]
