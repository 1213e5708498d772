"""Images as the FITS world-coordinate standard writes them, held against astropy.wcs on
headers written by hand, through the public image methods: CUNITn converted (and refused
where it does not fit), PVi_m read and used (SIN's slant form, NCP), axes without CTYPE
linear, spectral axes kept with their kind, every projection opened, and every real card
written back to the same double. Each header is compared in both directions, again after
tofits (read back by astropy) and after saveas (reopened)."""
import math
import os
import warnings

import numpy as np
import pytest

fits = pytest.importorskip("astropy.io.fits")
astropy_wcs = pytest.importorskip("astropy.wcs")
from tavorine import images  # noqa: E402

SHAPE = (3, 9, 11)  # NumPy order: NAXIS3, NAXIS2, NAXIS1


def header_of(cards, naxis=3):
    h = fits.Header()
    for key, value in cards.items():
        h[key] = value
    return h


def sky(**cards):
    base = {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CRVAL1": 150.0, "CRVAL2": 30.0, "CRPIX1": 6.0,
            "CRPIX2": 5.0, "CDELT1": -0.4, "CDELT2": 0.4, "CTYPE3": "FREQ", "CRVAL3": 1.4e9, "CDELT3": 1e6,
            "CRPIX3": 1.0}
    base.update(cards)
    return header_of(base)


def write(path, header, shape=SHAPE):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits.PrimaryHDU(np.zeros(shape, dtype=np.float32), header=header).writeto(path, overwrite=True)
    return path


def astropy_of(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return astropy_wcs.WCS(header)


# Pixel positions (FITS order, 0-based) spread over the cube.
GRID = [(x, y, z) for x in (0.0, 3.5, 10.0) for y in (0.0, 4.0, 8.0) for z in (0.0, 2.0)]


def ours_in_astropy_units(im, w, pixel):
    """Our world vector for a FITS-order pixel, in astropy's units and axis order."""
    world = list(reversed(im.toworld(tuple(reversed(pixel)))))
    celestial = {w.wcs.lng, w.wcs.lat} if w.has_celestial else set()
    return [math.degrees(v) if k in celestial else v for k, v in enumerate(world)]


def assert_agrees(im, header, rtol=1e-11):
    """Both directions against astropy over the grid."""
    w = astropy_of(header)
    theirs = w.wcs_pix2world(np.array(GRID), 0)
    ours = np.array([ours_in_astropy_units(im, w, p) for p in GRID])
    gap = ours - theirs
    if w.has_celestial:
        gap[:, w.wcs.lng] = (gap[:, w.wcs.lng] + 180.0) % 360.0 - 180.0
    scale = np.maximum(np.abs(theirs), 1e-300)
    assert np.all(np.abs(gap) <= rtol * scale + 1e-10), (ours, theirs)
    celestial = {w.wcs.lng, w.wcs.lat} if w.has_celestial else set()
    for p, world in zip(GRID, theirs):
        # astropy's world values in degrees hold ~1e-14 deg: a 0.1 mas pixel reads back
        # to 1e-4 of a pixel from them, and to 1e-7 from our own radians.
        ours_world = [math.radians(v) if k in celestial else v for k, v in enumerate(world)]
        back = list(reversed(im.topixel(tuple(reversed(ours_world)))))
        np.testing.assert_allclose(back, p, rtol=0, atol=2e-4)
        mine = im.toworld(tuple(reversed(p)))
        np.testing.assert_allclose(list(reversed(im.topixel(mine))), p, rtol=0, atol=1e-5)


def every_road(tmp_path, header, shape=SHAPE):
    """The FITS file, its tofits copy (read by astropy's header) and its saveas copy."""
    path = write(str(tmp_path / "in.fits"), header, shape)
    yield "fits", images.image(path), header
    out = str(tmp_path / "out.fits")
    images.image(path).tofits(out)
    yield "tofits", images.image(out), fits.getheader(out)
    saved = str(tmp_path / "saved.im")
    images.image(path).saveas(saved)
    yield "saveas", images.image(saved), header
    again = str(tmp_path / "again.fits")
    images.image(saved).tofits(again)
    yield "saveas+tofits", images.image(again), fits.getheader(again)


UNIT_FORMS = {
    "freq-GHz": sky(CUNIT3="GHz", CRVAL3=1.42, CDELT3=0.001),
    "freq-MHz": sky(CUNIT3="MHz", CRVAL3=1420.0, CDELT3=-0.25, CRPIX3=2.0),
    "freq-kHz": sky(CUNIT3="kHz", CRVAL3=1.42e6, CDELT3=50.0),
    "vrad-km/s": sky(CTYPE3="VRAD", CUNIT3="km/s", CRVAL3=-12.5, CDELT3=0.5, RESTFRQ=1.420405752e9),
    "vopt-m/s": sky(CTYPE3="VOPT", CUNIT3="m/s", CRVAL3=3000.0, CDELT3=-200.0, RESTFRQ=1.1e11),
    "wave-nm": sky(CTYPE3="WAVE", CUNIT3="nm", CRVAL3=656.28, CDELT3=0.05, RESTWAV=6.5628e-7),
    "wave-um": sky(CTYPE3="WAVE", CUNIT3="um", CRVAL3=2.2, CDELT3=0.001),
    "awav-Angstrom": sky(CTYPE3="AWAV", CUNIT3="Angstrom", CRVAL3=5000.0, CDELT3=2.0),
    "celestial-arcsec": sky(CUNIT1="arcsec", CUNIT2="arcsec", CRVAL1=540000.0, CRVAL2=108000.0, CDELT1=-1440.0,
                            CDELT2=1440.0),
    "celestial-arcmin": sky(CUNIT1="arcmin", CUNIT2="arcmin", CRVAL1=9000.0, CRVAL2=1800.0, CDELT1=-24.0,
                            CDELT2=24.0),
    "celestial-mas": sky(CUNIT1="mas", CUNIT2="mas", CRVAL1=5.4e8, CRVAL2=1.08e8, CDELT1=-0.1, CDELT2=0.1),
    "celestial-rad": sky(CUNIT1="rad", CUNIT2="rad", CRVAL1=2.6, CRVAL2=0.5, CDELT1=-0.007, CDELT2=0.007),
    "cd-arcsec": sky(CUNIT1="arcsec", CUNIT2="arcsec", CD1_1=-1000.0, CD1_2=300.0, CD2_1=200.0, CD2_2=1100.0,
                     CD3_3=1e6),
    "linear-km": sky(CTYPE3="DISTANCE", CUNIT3="km", CRVAL3=5.0, CDELT3=2.5),
    # The upper-case spellings of older writers.
    "upper-case": sky(CUNIT3="MHZ", CRVAL3=1420.0, CDELT3=0.5, CUNIT1="DEG", CUNIT2="DEG"),
}


@pytest.mark.parametrize("form", UNIT_FORMS)
def test_units_are_converted_as_astropy_converts_them(tmp_path, form):
    for road, im, header in every_road(tmp_path, UNIT_FORMS[form]):
        try:
            assert_agrees(im, header)
        except AssertionError as e:
            raise AssertionError(f"{form} through {road}") from e


def test_units_are_written_as_the_record_keeps_them(tmp_path):
    path = write(str(tmp_path / "in.fits"), UNIT_FORMS["freq-GHz"])
    out = str(tmp_path / "out.fits")
    images.image(path).tofits(out)
    h = fits.getheader(out)
    assert (h["CUNIT3"], h["CRVAL3"], h["CDELT3"]) == ("Hz", 1.42e9, 1e6)
    assert (h["CUNIT1"], h["CUNIT2"]) == ("deg", "deg")
    path = write(str(tmp_path / "km.fits"), UNIT_FORMS["linear-km"])
    images.image(path).tofits(out)
    h = fits.getheader(out)
    assert (h["CTYPE3"], h["CUNIT3"], h["CRVAL3"]) == ("DISTANCE", "km", 5.0)


@pytest.mark.parametrize("cards,keyword,unit", [
    ({"CUNIT3": "km/s"}, "CUNIT3", "km/s"),
    ({"CUNIT3": "deg"}, "CUNIT3", "deg"),
    ({"CTYPE3": "VRAD", "CUNIT3": "Hz"}, "CUNIT3", "Hz"),
    ({"CTYPE3": "WAVE", "CUNIT3": "GHz"}, "CUNIT3", "GHz"),
    ({"CTYPE3": "STOKES", "CRVAL3": 1.0, "CDELT3": 1.0, "CUNIT3": "Jy"}, "CUNIT3", "Jy"),
    ({"CUNIT1": "Hz"}, "CUNIT1", "Hz"),
    ({"CUNIT2": "m"}, "CUNIT2", "m"),
    ({"CUNIT2": "furlong"}, "CUNIT2", "furlong"),
])
def test_a_unit_that_does_not_fit_its_axis_is_refused(tmp_path, cards, keyword, unit):
    path = write(str(tmp_path / "bad.fits"), sky(**cards))
    with pytest.raises(RuntimeError, match=f'invalid {keyword}: "{unit}" does not fit'):
        images.image(path)


SLANT_FORMS = {
    "sin-slant": sky(PV2_1=0.1, PV2_2=0.3, CRVAL2=60.0),
    "sin-slant-negative": sky(PV2_1=-0.2, PV2_2=-0.15, CRVAL2=-40.0, CDELT1=-0.3, CDELT2=0.3),
    # NCP images are written as SIN with PV2_2 = cot(CRVAL2).
    "sin-as-ncp": sky(PV2_1=0.0, PV2_2=1.0 / math.tan(math.radians(45.0)), CRVAL2=45.0),
    "ncp": sky(CTYPE1="RA---NCP", CTYPE2="DEC--NCP", CRVAL2=40.0),
    "sin-slant-rotated": sky(PV2_1=0.05, PV2_2=0.2, PC1_1=0.8, PC1_2=-0.6, PC2_1=0.6, PC2_2=0.8),
}


# The longitude axis's parameters: PV1_1 the native longitude of the reference point
# (which turns the default LONPOLE), PV1_2 its native latitude (90, the pole, for SIN),
# PV1_3 a LONPOLE that wins over the card.
REFERENCE_POINT_FORMS = {
    "phi0": sky(PV1_1=30.0),
    "phi0-at-the-pole": sky(PV1_1=25.0, CRVAL2=90.0),
    "phi0-slant": sky(PV1_1=10.0, PV2_1=0.1, PV2_2=0.2),
    "theta0-stated-90": sky(PV1_1=-20.0, PV1_2=90.0),
    "pv1_3": sky(PV1_3=150.0),
    "pv1_3-over-lonpole": sky(PV1_3=150.0, LONPOLE=170.0),
    "latitude-first": sky(CTYPE1="DEC--SIN", CTYPE2="RA---SIN", CRVAL1=30.0, CRVAL2=150.0, PV2_1=40.0),
}


PARAMETER_FORMS = {**SLANT_FORMS, **REFERENCE_POINT_FORMS}


@pytest.mark.parametrize("form", PARAMETER_FORMS)
def test_projection_parameters_are_used_and_written(tmp_path, form):
    header = PARAMETER_FORMS[form]
    for road, im, h in every_road(tmp_path, header):
        try:
            assert_agrees(im, header if road in ("fits", "saveas") else h)
        except AssertionError as e:
            raise AssertionError(f"{form} through {road}") from e
        if road.endswith("tofits") and "PV2_2" in header:
            assert (h["PV2_1"], h["PV2_2"]) == (header["PV2_1"], header["PV2_2"])


@pytest.mark.parametrize("cards,keyword", [
    ({"PV1_2": 45.0}, "PV1_2 = 45"),
    ({"PV1_1": 10.0, "PV1_2": -30.0, "PV1_0": 1.0}, "PV1_2 = -30"),
    ({"CTYPE1": "DEC--SIN", "CTYPE2": "RA---SIN", "CRVAL1": 30.0, "CRVAL2": 150.0, "PV2_2": 60.0}, "PV2_2 = 60"),
])
def test_a_reference_point_off_the_pole_is_refused_not_converted(tmp_path, cards, keyword):
    header = sky(**cards)
    message = f"unsupported projection parameter {keyword} "
    for road, im, h in every_road(tmp_path, header):
        with pytest.raises(RuntimeError, match=message):
            im.toworld((0.0, 0.0, 0.0))
        with pytest.raises(RuntimeError, match=message):
            im.topixel((0.0, 0.0, 0.0))
        # Everything but the conversion works, and a copy keeps the parameters.
        assert im.getdata().shape == SHAPE
        assert im.coordinates() is not None
        if road.endswith("tofits"):
            for key, value in cards.items():
                assert h[key] == value, (road, key)


def test_axes_without_ctype_are_linear(tmp_path):
    bare = header_of({"CRVAL2": 7.0, "CDELT2": -2.0, "CRPIX2": 3.0, "CDELT3": 0.5})
    for road, im, header in every_road(tmp_path, bare):
        assert_agrees(im, header if road in ("fits", "saveas") else header)
    # No WCS keywords at all: world = pixel + 1 on every axis.
    path = write(str(tmp_path / "none.fits"), header_of({}))
    assert images.image(path).toworld((1, 2, 3)) == (2.0, 3.0, 4.0)


PRECISE = [201.365062881234, -0.1 / 3.6e6, 1.0 / 3600.0, 0.1 + 0.2, -89.99999999999997, 1.4204057517667e9,
           -2.7777777777777778e-05, 359.99999999999994]


def test_real_cards_read_back_as_the_same_double(tmp_path):
    for k, value in enumerate(PRECISE):
        header = sky(CRVAL1=value % 360.0, CDELT1=-abs(value) / 1e3 or -1e-3, CRVAL3=abs(value) * 1e3 + 1.0,
                     CDELT3=value or 1.0, CRPIX3=1.0 + abs(value))
        path = write(str(tmp_path / f"p{k}.fits"), header)
        header = fits.getheader(path)  # the values as the file holds them
        for source in (path, str(tmp_path / f"p{k}.im")):
            if source.endswith(".im"):
                images.image(path).saveas(source)
            out = str(tmp_path / f"o{k}.fits")
            images.image(source).tofits(out)
            h = fits.getheader(out)
            for key in ("CRVAL1", "CDELT1", "CRVAL3", "CDELT3", "CRPIX3"):
                assert h[key] == header[key], (value, source, key)
            with open(out, "rb") as f:
                cards = f.read(2880)
            # Fixed format: every value ends in column 30 unless it cannot fit 20 characters.
            for i in range(0, 2880, 80):
                card = cards[i:i + 80].decode()
                if card.startswith(("CRVAL", "CDELT", "CRPIX")) and len(card[10:].split()[0]) <= 20:
                    assert card[29] != " " and card[30] == " ", card


SPECTRAL_KINDS = {
    "vrad": ({"CTYPE3": "VRAD", "CUNIT3": "m/s", "CRVAL3": 1000.0, "CDELT3": 1000.0, "RESTFRQ": 1.420405752e9,
              "SPECSYS": "LSRK"}, {"CTYPE3": "VRAD", "CUNIT3": "m/s", "CRVAL3": 1000.0, "RESTFRQ": 1.420405752e9,
                                   "SPECSYS": "LSRK"}),
    "vopt": ({"CTYPE3": "VOPT", "CUNIT3": "km/s", "CRVAL3": 1.5, "CDELT3": 0.25, "SPECSYS": "BARYCENT"},
             {"CTYPE3": "VOPT", "CUNIT3": "m/s", "CRVAL3": 1500.0, "SPECSYS": "BARYCENT"}),
    "wave": ({"CTYPE3": "WAVE", "CUNIT3": "m", "CRVAL3": 2.1e-6, "CDELT3": 1e-9, "RESTWAV": 2.12e-6},
             {"CTYPE3": "WAVE", "CUNIT3": "m", "CRVAL3": 2.1e-6, "RESTWAV": 2.12e-6}),
    "velo": ({"CTYPE3": "VELO-LSR", "CRVAL3": -5000.0, "CDELT3": 100.0},
             {"CTYPE3": "VELO-LSR", "CUNIT3": "m/s", "CRVAL3": -5000.0}),
    "freq": ({"CTYPE3": "FREQ", "CUNIT3": "Hz", "CRVAL3": 2.3e10, "RESTFRQ": 2.3694495e10, "SPECSYS": "TOPOCENT"},
             {"CTYPE3": "FREQ", "CUNIT3": "Hz", "CRVAL3": 2.3e10, "RESTFRQ": 2.3694495e10, "SPECSYS": "TOPOCENT"}),
}


@pytest.mark.parametrize("kind", SPECTRAL_KINDS)
def test_spectral_axes_keep_their_kind(tmp_path, kind):
    cards, written = SPECTRAL_KINDS[kind]
    header = sky(**cards)
    for road, im, h in every_road(tmp_path, header):
        assert_agrees(im, header if road in ("fits", "saveas") else h)
        if road.endswith("tofits"):
            for key, value in written.items():
                assert h[key] == value, (road, key)


def test_a_spectral_axis_that_is_not_a_line_is_kept_and_not_converted(tmp_path):
    header = sky(CTYPE3="VOPT-F2W", CUNIT3="m/s", CRVAL3=3000.0, CDELT3=100.0, RESTFRQ=1.42e9)
    path = write(str(tmp_path / "f2w.fits"), header)
    im = images.image(path)
    with pytest.raises(RuntimeError, match='unsupported spectral axis "VOPT-F2W"'):
        im.toworld((0.0, 0.0, 0.0))
    out = str(tmp_path / "out.fits")
    im.tofits(out)
    h = fits.getheader(out)
    assert (h["CTYPE3"], h["CRVAL3"], h["CDELT3"], h["RESTFRQ"]) == ("VOPT-F2W", 3000.0, 100.0, 1.42e9)


OTHER_PROJECTIONS = {
    "TAN": sky(CTYPE1="RA---TAN", CTYPE2="DEC--TAN"),
    "AZP": sky(CTYPE1="RA---AZP", CTYPE2="DEC--AZP", PV2_1=2.0, PV2_2=30.0),
    "ZPN": sky(CTYPE1="RA---ZPN", CTYPE2="DEC--ZPN", PV2_0=0.0, PV2_1=1.0, PV2_3=-0.05),
    "CAR": sky(CTYPE1="RA---CAR", CTYPE2="DEC--CAR", CRVAL2=0.0, PV1_1=0.0),
    "TAN-SIP": sky(CTYPE1="RA---TAN-SIP", CTYPE2="DEC--TAN-SIP", A_ORDER=2, B_ORDER=2, A_0_2=2e-5, A_1_1=-1e-5,
                   A_2_0=3e-6, B_0_2=1e-6, B_1_1=4e-6, B_2_0=-2e-5),
}


@pytest.mark.parametrize("projection", OTHER_PROJECTIONS)
def test_image_tables_of_every_projection_open(tmp_path, projection):
    header = OTHER_PROJECTIONS[projection]
    data = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    path = str(tmp_path / "x.fits")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits.PrimaryHDU(data, header=header).writeto(path)
    table = str(tmp_path / "x.im")
    images.image(path).saveas(table)
    im = images.image(table)
    assert im.shape() == SHAPE
    np.testing.assert_array_equal(im.getdata(), data)
    assert im.coordinates().dict()["direction0"]["projection"] == projection
    with pytest.raises(RuntimeError, match=f'unsupported direction projection "{projection}"'):
        im.toworld((0.0, 0.0, 0.0))
    # The copy describes the same sky: astropy converts it as it converts the original.
    out = str(tmp_path / "x-out.fits")
    im.tofits(out)
    h = fits.getheader(out)
    # The celestial part (SIP is defined in two dimensions only).
    grid = np.array(GRID)[:, :2]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        theirs = astropy_wcs.WCS(header, naxis=2).all_pix2world(grid, 0)
        again = astropy_wcs.WCS(h, naxis=2).all_pix2world(grid, 0)
    np.testing.assert_allclose(again, theirs, rtol=1e-13, atol=1e-12)
    for key in header:
        if key.startswith(("PV", "A_", "B_")):
            assert h[key] == header[key], key


@pytest.mark.parametrize("cards,keyword,value", [
    ({"NAXIS1": "4.5"}, "NAXIS1", "4.5"),
    ({"NAXIS2": "3.000001"}, "NAXIS2", "3.000001"),
    ({"NAXIS": "2.5"}, "NAXIS", "2.5"),
    # The counts of the data size: 4 x (12 + 1.5) bytes or 2.5 groups of 48 bytes.
    ({"PCOUNT": "1.5"}, "PCOUNT", "1.5"),
    ({"GCOUNT": "2.5"}, "GCOUNT", "2.5"),
    ({"PCOUNT": "1E-3"}, "PCOUNT", "0.001"),
])
def test_a_non_integer_count_is_refused(tmp_path, cards, keyword, value):
    values = {"SIMPLE": "T", "BITPIX": "-32", "NAXIS": "2", "NAXIS1": "4", "NAXIS2": "3"}
    values.update(cards)
    text = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in values.items()) + "END".ljust(80)
    path = str(tmp_path / "bad.fits")
    with open(path, "wb") as f:
        f.write(text.ljust(2880).encode() + bytes(2880))
    with pytest.raises(RuntimeError, match=f"invalid {keyword}: {value} is not an integer"):
        images.image(path)
    # astropy does not take such a header either.
    with pytest.raises(Exception):
        with fits.open(path) as hdus:
            hdus[0].data
    # A whole number written as a real is a count.
    values.update({keyword: "3.0" if keyword != "NAXIS" else "2.0"})
    text = "".join(f"{k:<8}= {v:>20}".ljust(80) for k, v in values.items()) + "END".ljust(80)
    with open(path, "wb") as f:
        f.write(text.ljust(2880).encode() + bytes(2880))
    assert len(images.image(path).shape()) == 2


REGRID_REFUSALS = {
    "b1950-onto-j2000": ({"RADESYS": "FK4", "EQUINOX": 1950.0}, {"RADESYS": "FK5", "EQUINOX": 2000.0},
                         "it is B1950 direction in the image and J2000 direction in coordsys"),
    "galactic-onto-j2000": ({"CTYPE1": "GLON-SIN", "CTYPE2": "GLAT-SIN"}, {"RADESYS": "FK5"},
                            "it is GALACTIC direction in the image and J2000 direction in coordsys"),
    "tan-source": ({"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN"}, {}, 'unsupported direction projection "TAN"'),
    "tan-target": ({}, {"CTYPE1": "RA---TAN", "CTYPE2": "DEC--TAN"}, 'unsupported direction projection "TAN"'),
    "frequency-onto-velocity": ({}, {"CTYPE3": "VRAD", "CRVAL3": 0.0, "CDELT3": 1000.0},
                                "it is spectral in Hz in the image and spectral in m/s in coordsys"),
}


@pytest.mark.parametrize("case", REGRID_REFUSALS)
def test_regrid_refuses_what_it_cannot_convert(tmp_path, case):
    source_cards, target_cards, message = REGRID_REFUSALS[case]
    source = images.image(write(str(tmp_path / "s.fits"), sky(**source_cards)))
    target = images.image(write(str(tmp_path / "t.fits"), sky(**target_cards)))
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        source.regrid([1, 2], target.coordinates())
    with pytest.raises(RuntimeError, match="regrid coordsys has 3 axes, outshape \\[9, 11\\] has 2"):
        images.image(write(str(tmp_path / "two.fits"), header_of({}), (9, 11))).regrid([0], source.coordinates(),
                                                                                         [9, 11])


def test_regrid_onto_a_shifted_grid_of_the_same_frame_moves_the_pixels(tmp_path):
    header = sky(RADESYS="FK5", EQUINOX=2000.0)
    data = np.arange(np.prod(SHAPE), dtype=np.float32).reshape(SHAPE)
    path = str(tmp_path / "s.fits")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fits.PrimaryHDU(data, header=header).writeto(path)
    shifted = sky(RADESYS="FK5", EQUINOX=2000.0, CRPIX3=2.0)
    target = images.image(write(str(tmp_path / "t.fits"), shifted)).coordinates()
    out = images.image(path).regrid([0], target).getdata()
    np.testing.assert_array_equal(out[1:], data[:-1])
    assert not out[0].any()  # outside the source: the Part's zero
