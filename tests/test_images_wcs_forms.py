"""World coordinates of the header forms real images carry (CD matrices, CROTA, the
latitude axis first, a reference at a pole, LONPOLE, missing keywords, Galactic axes)
compared with astropy.wcs in both directions, and again after tofits wrote the image;
the direction systems the headers name; what tofits carries over; BLANK pixels and
Stokes names."""
import math
import warnings

import numpy as np
import pytest

from astropy.io import fits
from astropy import wcs as astropy_wcs
import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")
from tavorine import images  # noqa: E402

ROT = math.radians(25.0)


def sky(ctype1="RA---SIN", ctype2="DEC--SIN", **cards):
    h = fits.Header()
    h["NAXIS"], h["NAXIS1"], h["NAXIS2"] = 2, 61, 51
    h["CTYPE1"], h["CTYPE2"] = ctype1, ctype2
    for key, value in cards.items():
        h[key] = value
    return h


FORMS = {
    # CD without CDELT: a rotated and a skewed matrix.
    "cd-rotated": sky(CRVAL1=150.0, CRVAL2=20.0, CRPIX1=30.0, CRPIX2=25.0,
                      CD1_1=-0.8 * math.cos(ROT), CD1_2=0.8 * math.sin(ROT),
                      CD2_1=0.8 * math.sin(ROT), CD2_2=0.8 * math.cos(ROT)),
    "cd-skewed": sky(CRVAL1=10.0, CRVAL2=-45.0, CRPIX1=31.0, CRPIX2=26.0,
                     CD1_1=-0.7, CD1_2=0.2, CD2_1=0.1, CD2_2=0.9),
    # CROTA2 with CDELT, no PC.
    "crota2": sky(CRVAL1=80.0, CRVAL2=-10.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.6, CDELT2=0.75, CROTA2=25.0),
    # The latitude axis first, with a rotation.
    "dec-first": sky("DEC--SIN", "RA---SIN", CRVAL1=-30.0, CRVAL2=200.0, CRPIX1=26.0, CRPIX2=30.0,
                     CDELT1=0.7, CDELT2=-0.7, PC1_1=math.cos(0.3), PC1_2=math.sin(0.3),
                     PC2_1=-math.sin(0.3), PC2_2=math.cos(0.3)),
    "cd-dec-first": sky("DEC--SIN", "RA---SIN", CRVAL1=50.0, CRVAL2=30.0, CRPIX1=26.0, CRPIX2=30.0,
                        CD1_1=0.3, CD1_2=0.6, CD2_1=-0.7, CD2_2=0.1),
    "crota-dec-first": sky("DEC--SIN", "RA---SIN", CRVAL1=-60.0, CRVAL2=10.0, CRPIX1=26.0, CRPIX2=30.0,
                           CDELT1=0.75, CDELT2=-0.6, CROTA1=-35.0),
    # References at the poles, LONPOLE left to its default.
    "north-pole": sky(CRVAL1=45.0, CRVAL2=90.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.8, CDELT2=0.8),
    "south-pole": sky(CRVAL1=300.0, CRVAL2=-90.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.8, CDELT2=0.8),
    "lonpole": sky(CRVAL1=120.0, CRVAL2=40.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.8, CDELT2=0.8, LONPOLE=150.0),
    # Missing CRPIX (pixel 0 of the 1-based numbering), missing CDELT (1 degree) and CRVAL (0).
    "no-crpix": sky(CRVAL1=33.0, CRVAL2=12.0, CDELT1=-0.5, CDELT2=0.5),
    "no-cdelt-crval": sky(CRPIX1=30.0, CRPIX2=25.0),
    "galactic": sky("GLON-SIN", "GLAT-SIN", CRVAL1=280.0, CRVAL2=-30.0, CRPIX1=30.0, CRPIX2=25.0,
                    CDELT1=-0.8, CDELT2=0.8),
    "galactic-lat-first": sky("GLAT-SIN", "GLON-SIN", CRVAL1=60.0, CRVAL2=10.0, CRPIX1=25.0, CRPIX2=30.0,
                              CDELT1=0.8, CDELT2=-0.8),
}

GRID = np.array([(x, y) for x in np.linspace(0.0, 60.0, 6) for y in np.linspace(0.0, 50.0, 5)])


def unit_vector(lon_deg, lat_deg):
    lon, lat = np.radians(lon_deg), np.radians(lat_deg)
    return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1)


def astropy_of(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return astropy_wcs.WCS(header)


def longitude_first(w, values):
    """astropy's world values (in header axis order) as (longitude, latitude)."""
    return values[:, [w.wcs.lng, w.wcs.lat]]


def assert_same_sky(ours_deg, theirs_deg, tolerance_deg):
    gap = np.linalg.norm(unit_vector(*ours_deg.T) - unit_vector(*theirs_deg.T), axis=-1)
    assert np.degrees(gap).max() < tolerance_deg


def write(tmp_path, header, name="in.fits"):
    path = str(tmp_path / name)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits.PrimaryHDU(np.zeros((51, 61), dtype=np.float32), header=header).writeto(path)
    return path


@pytest.mark.parametrize("form", FORMS)
def test_header_forms_agree_with_astropy(tmp_path, form):
    header = FORMS[form]
    path = write(tmp_path, header)
    w = astropy_of(header)
    theirs = w.wcs_pix2world(GRID, 0)
    assert not np.isnan(theirs).any()
    lng, lat = w.wcs.lng, w.wcs.lat

    # Pixel to world: our world vector is indexed by pixel axis, like astropy's.
    ours = np.degrees(np.array(hooks.to_world(path, GRID.tolist())))
    assert_same_sky(ours[:, [lng, lat]], theirs[:, [lng, lat]], 1e-9)

    # World to pixel, from astropy's world values.
    back = hooks.to_pixel(path, np.radians(theirs).tolist())
    np.testing.assert_allclose(np.array(back), w.wcs_world2pix(theirs, 0), rtol=0, atol=1e-8)

    # Through tofits: astropy reads the written header to the same sky. The cards carry
    # ten significant digits, hence the looser bound.
    out = str(tmp_path / "out.fits")
    images.image(path).tofits(out)
    written = fits.getheader(out)
    w_out = astropy_of(written)
    assert (w_out.wcs.lng, w_out.wcs.lat) == (lng, lat)
    again = w_out.wcs_pix2world(GRID, 0)
    assert_same_sky(again[:, [lng, lat]], theirs[:, [lng, lat]], 1e-7)
    assert written[f"CTYPE{lng + 1}"][:4] == header[f"CTYPE{lng + 1}"][:4]


@pytest.mark.parametrize(
    "cards,system,written",
    [
        ({}, "ICRS", {"RADESYS": "ICRS"}),
        ({"RADESYS": "ICRS", "EQUINOX": 2000.0}, "ICRS", {"RADESYS": "ICRS"}),
        ({"RADESYS": "FK5"}, "J2000", {"RADESYS": "FK5", "EQUINOX": 2000.0}),
        ({"EQUINOX": 2000.0}, "J2000", {"RADESYS": "FK5", "EQUINOX": 2000.0}),
        ({"RADESYS": "FK4"}, "B1950", {"RADESYS": "FK4", "EQUINOX": 1950.0}),
        ({"EQUINOX": 1950.0}, "B1950", {"RADESYS": "FK4", "EQUINOX": 1950.0}),
        # A frame the conversions do not know is carried as read, never relabelled.
        ({"RADESYS": "FK5", "EQUINOX": 1975.0}, "FK5", {"RADESYS": "FK5", "EQUINOX": 1975.0}),
        ({"RADESYS": "FK4-NO-E", "EQUINOX": 1950.0}, "FK4-NO-E", {"RADESYS": "FK4-NO-E", "EQUINOX": 1950.0}),
        ({"CTYPE1": "GLON-SIN", "CTYPE2": "GLAT-SIN"}, "GALACTIC", {"CTYPE1": "GLON-SIN", "CTYPE2": "GLAT-SIN"}),
        ({"CTYPE1": "ELON-SIN", "CTYPE2": "ELAT-SIN"}, "ECLIPTIC", {"CTYPE1": "ELON-SIN", "CTYPE2": "ELAT-SIN"}),
    ],
)
def test_direction_systems_are_read_kept_and_written(tmp_path, cards, system, written):
    header = sky(CRVAL1=10.0, CRVAL2=20.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.01, CDELT2=0.01)
    for key, value in cards.items():
        header[key] = value
    path = write(tmp_path, header)
    # Kept by the coordinate record of the FITS image and of an image table saved from it.
    table = str(tmp_path / "saved.im")
    images.image(path).saveas(table)
    for source in (path, table):
        im = images.image(source)
        assert im.coordinates().dict()["direction0"]["system"] == system
        out = str(tmp_path / "out.fits")
        im.tofits(out)
        h = fits.getheader(out)
        for key, value in written.items():
            assert h[key] == value, (source, key)
        if h["CTYPE1"][0] == "R":
            assert (h["CTYPE1"], h["CTYPE2"]) == ("RA---SIN", "DEC--SIN")
            assert ("EQUINOX" in h) == ("EQUINOX" in written)


def test_tofits_carries_object_telescope_frames_unit_and_beam(tmp_path):
    header = sky(CRVAL1=10.0, CRVAL2=20.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.01, CDELT2=0.01,
                 PC1_1=0.8, PC1_2=-0.6, PC2_1=0.6, PC2_2=0.8)
    header["NAXIS"], header["NAXIS3"] = 3, 2
    header["CTYPE3"], header["CRVAL3"], header["CDELT3"], header["CRPIX3"] = "FREQ", 1.4e9, 1e6, 1.0
    header["RADESYS"], header["EQUINOX"] = "FK5", 2000.0
    header["SPECSYS"], header["OBJECT"], header["TELESCOP"] = "BARYCENT", "M31", "VLA"
    header["BUNIT"], header["BMAJ"], header["BMIN"], header["BPA"] = "Jy/beam", 0.002, 0.001, 30.0
    path = str(tmp_path / "in.fits")
    fits.PrimaryHDU(np.zeros((2, 51, 61), dtype=np.float32), header=header).writeto(path)
    table = str(tmp_path / "saved.im")
    images.image(path).saveas(table)
    # The record names the spectral frame as image tables do.
    assert images.image(table).coordinates().dict()["spectral1"]["system"] == "BARY"
    for source in (path, table):
        out = str(tmp_path / "out.fits")
        images.image(source).tofits(out)
        h = fits.getheader(out)
        for key in ("RADESYS", "EQUINOX", "SPECSYS", "OBJECT", "TELESCOP", "BUNIT", "PC1_1", "PC1_2", "PC2_1",
                    "PC2_2"):
            assert h[key] == header[key], (source, key)
        for key in ("BMAJ", "BMIN", "BPA"):
            assert h[key] == pytest.approx(header[key], rel=1e-9), (source, key)
    # An identity matrix is not written.
    plain = str(tmp_path / "plain.fits")
    images.image(str(tmp_path / "plain.im"), shape=[4, 4]).tofits(plain)
    assert not any(key.startswith("PC") for key in fits.getheader(plain))


@pytest.mark.parametrize("dtype,blank", [(np.int16, -32768), (np.int32, 7), (np.uint8, 255)])
def test_blank_pixels_read_as_nan_like_astropy(tmp_path, dtype, blank):
    stored = np.array([[1, blank, 3], [blank, 5, 6]], dtype=dtype)
    hdu = fits.PrimaryHDU(stored)
    hdu.header["BLANK"], hdu.header["BSCALE"], hdu.header["BZERO"] = blank, 2.0, 1.0
    path = str(tmp_path / "blank.fits")
    hdu.writeto(path)
    with fits.open(path) as hdus:
        expected = hdus[0].data
    ours = images.image(path).getdata()
    assert np.isnan(ours).sum() == 2
    np.testing.assert_array_equal(ours, expected)


@pytest.mark.parametrize(
    "crval,cdelt,crpix,names",
    [(1.0, 1.0, 1.0, ["I", "Q", "U", "V"]), (-1.0, -1.0, 1.0, ["RR", "LL", "RL", "LR"]),
     (-5.0, -1.0, 1.0, ["XX", "YY", "XY", "YX"]), (-6.0, -1.0, 2.0, ["XX", "YY", "XY", "YX"])],
)
def test_stokes_names_follow_the_world_values(tmp_path, crval, cdelt, crpix, names):
    header = sky(CRVAL1=10.0, CRVAL2=20.0, CRPIX1=30.0, CRPIX2=25.0, CDELT1=-0.01, CDELT2=0.01)
    header["NAXIS"], header["NAXIS3"] = 3, 4
    header["CTYPE3"], header["CRVAL3"], header["CDELT3"], header["CRPIX3"] = "STOKES", crval, cdelt, crpix
    path = str(tmp_path / "pol.fits")
    fits.PrimaryHDU(np.zeros((4, 51, 61), dtype=np.float32), header=header).writeto(path)
    im = images.image(path)
    assert list(im.coordinates().dict()["stokes1"]["stokes"]) == names
    codes = [im.toworld((k, 0.0, 0.0))[0] for k in range(4)]
    np.testing.assert_array_equal(codes, astropy_of(header).wcs_pix2world([[0, 0, k] for k in range(4)], 0)[:, 2])
