"""What every writing road keeps, held against astropy: the values of every BITPIX with
and without BSCALE/BZERO/BLANK, the header facts of the coordinate record (rest
frequency or wavelength, SPECSYS present or absent, matrix form, frame, OBJECT,
TELESCOP, BUNIT, beam), CROTA as the standard reads it, cards whose values are not
valid FITS, and axes no copy can carry."""
import math
import pathlib
import tempfile
import warnings

import numpy as np
import pytest
from astropy import wcs as astropy_wcs
from astropy.io import fits
from hypothesis import given, strategies as st

import randomized
from tavorine import images


def raw_fits(path, cards, stored):
    """A FITS file of `cards` (a list of (keyword, value) or raw 80-column texts) over the
    stored elements `stored` (big-endian), nothing rescaled on the way."""
    h = fits.Header()
    bitpix = {">u1": 8, ">i2": 16, ">i4": 32, ">i8": 64, ">f4": -32, ">f8": -64}[stored.dtype.str.replace("|", ">")]
    h["SIMPLE"], h["BITPIX"], h["NAXIS"] = True, bitpix, stored.ndim
    for k, n in enumerate(reversed(stored.shape), 1):
        h[f"NAXIS{k}"] = n
    raw = []
    for card in cards:
        if isinstance(card, str):
            raw.append(card.ljust(80))
        else:
            h[card[0]] = card[1]
    text = h.tostring(endcard=False, padding=False) + "".join(raw) + "END".ljust(80)
    text += " " * (-len(text) % 2880)
    data = stored.tobytes()
    with open(path, "wb") as f:
        f.write(text.encode("ascii") + data + b"\0" * (-len(data) % 2880))
    return str(path)


def astropy_data(path):
    with fits.open(path) as hdus:
        return np.array(hdus[0].data, dtype=np.float64)


def assert_same_values(copy, source, what=""):
    """astropy reads from `copy` the values getdata gives for `source`, which are
    astropy's own values of it (astropy scales 8- and 16-bit and single-precision pixels in
    single precision, getdata in double: those agree to single precision)."""
    given, theirs, got = images.image(source).getdata(), astropy_data(source), astropy_data(copy)
    h = fits.getheader(source)
    single = h["BITPIX"] in (8, 16, -32) and ("BSCALE" in h or "BZERO" in h)
    np.testing.assert_allclose(given, theirs, rtol=2.0 ** -22 if single else 0,
                               atol=abs(h.get("BZERO", 0.0)) * 2.0 ** -22 if single else 0, err_msg=what)
    assert np.array_equal(got, given, equal_nan=True) or np.array_equal(got, theirs, equal_nan=True), what


def astropy_header(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fits.getheader(path)


def astropy_wcs_of(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return astropy_wcs.WCS(astropy_header(path))


def run_chain(source, chain, tmp_path):
    """The image at `source` taken through the roads of `chain` in turn; the path of the
    last file written (every chain here ends in a FITS file or a table)."""
    image, path = images.image(source), source
    for step, road in enumerate(chain):
        if road == "tofits":
            path = str(tmp_path / f"{step}.fits")
            image.tofits(path)
            image = images.image(path)
        elif road == "saveas":
            path = str(tmp_path / f"{step}.im")
            image.saveas(path)
            image = images.image(path)
        elif road == "reopen":
            image = images.image(path)
        elif road == "putdata":
            # A table takes its own values back; a FITS file is never written into.
            if path.endswith(".im"):
                image.putdata(image.getdata())
            else:
                with pytest.raises(RuntimeError, match="cannot putdata into a FITS file"):
                    image.putdata(image.getdata())
        elif road == "regrid":
            image = image.regrid([0, 1], image.coordinates())
        elif road == "create":
            # A new image table of the image's coordinates (its raster zeros).
            path = str(tmp_path / f"{step}.im")
            image = images.image(path, shape=list(image.shape()), coordsys=image.coordinates())
        else:
            raise AssertionError(road)
    return image, path


CHAINS = [("tofits",), ("saveas", "tofits"), ("tofits", "saveas", "reopen", "tofits"),
          ("saveas", "putdata", "saveas", "tofits"), ("tofits", "putdata", "tofits")]


# ---- values --------------------------------------------------------------------------

def stored_values(bitpix):
    dtype = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}[bitpix]
    if bitpix > 0:
        info = np.iinfo(np.dtype(dtype))
        v = np.array([info.min, info.max, 0, 1, 7, info.min + 1, 100, info.max - 1, 3, 42, 5, 9], dtype=np.int64)
    else:
        v = np.array([-1.5e30, 3.25, 0.0, -0.0, 1e-3, math.pi, 7.0, 1e30, -2.0, np.inf, np.nan, 65504.0])
    return v.astype(dtype).reshape(3, 4)


# Every BITPIX with no scaling, BSCALE and BZERO (2.5/-3, and a small step), the
# unsigned-integer offset and BLANK.
DATA_CASES = [(b, s) for b in (8, 16, 32, 64, -32, -64)
              for s in ((), (("BSCALE", 2.5), ("BZERO", -3.0)), (("BSCALE", 1e-3), ("BZERO", 0.0)))]
DATA_CASES += [(16, (("BZERO", 32768),)), (8, (("BLANK", 7),)), (32, (("BLANK", 42), ("BSCALE", 0.5)))]


@pytest.mark.parametrize("bitpix,scaling", DATA_CASES, ids=[f"{b}{''.join(k for k, _ in s)}" for b, s in DATA_CASES])
def test_every_writer_keeps_the_values_getdata_gives(tmp_path, bitpix, scaling):
    source = raw_fits(tmp_path / "in.fits", list(scaling), stored_values(bitpix))
    given = images.image(source).getdata()
    for chain in CHAINS:
        image, path = run_chain(source, chain, tmp_path)
        np.testing.assert_array_equal(image.getdata(), given, err_msg=str(chain))
        assert_same_values(path, source, str(chain))


def test_regridded_and_created_images_write_their_own_values(tmp_path):
    # A regridded image (Float) and a new one (zeros) are written as their getdata gives.
    source = raw_fits(tmp_path / "in.fits", [("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("CDELT1", -1e-3),
                                             ("CDELT2", 1e-3), ("BSCALE", 2.5), ("BZERO", -3.0)],
                      stored_values(16))
    image = images.image(source)
    regridded = image.regrid([0, 1], image.coordinates())
    np.testing.assert_array_equal(regridded.getdata(), image.getdata().astype(np.float32))
    for made in (regridded, images.image(str(tmp_path / "new.im"), shape=[3, 4])):
        out = str(tmp_path / "out.fits")
        made.tofits(out)
        np.testing.assert_array_equal(astropy_data(out), made.getdata())


# ---- header facts --------------------------------------------------------------------

SKY = [("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("CRVAL1", 150.0), ("CRVAL2", -30.0), ("CRPIX1", 3.0),
       ("CRPIX2", 2.0), ("CDELT1", -1e-3), ("CDELT2", 1e-3)]
FREQ = [("CTYPE3", "FREQ"), ("CRVAL3", 1.4e9), ("CDELT3", 1e6), ("CRPIX3", 1.0), ("CUNIT3", "Hz")]
STOKES = [("CTYPE3", "STOKES"), ("CRVAL3", 1.0), ("CDELT3", 1.0), ("CRPIX3", 1.0)]
CD = [("CTYPE1", "RA---SIN"), ("CTYPE2", "DEC--SIN"), ("CRVAL1", 10.0), ("CRVAL2", 40.0), ("CD1_1", -8e-4),
      ("CD1_2", 2e-4), ("CD2_1", 3e-4), ("CD2_2", 9e-4)]
BEAM = [("BMAJ", 1e-3), ("BMIN", 5e-4), ("BPA", 30.0)]

# Each header, and the cards every copy must hold as it does (absent ones absent).
FACTS = {
    "restfrq-stokes": (SKY + STOKES + [("RESTFRQ", 1.42040575e9)], 3),
    "restwav-stokes": (SKY + STOKES + [("RESTWAV", 0.21)], 3),
    "freq-no-specsys": (SKY + FREQ + [("RESTFRQ", 1.42e9)], 3),
    "freq-topocent": (SKY + FREQ + [("SPECSYS", "TOPOCENT"), ("RESTWAV", 0.2)], 3),
    "cd-matrix": (CD + [("RADESYS", "FK5"), ("EQUINOX", 2000.0)], 2),
    "pc-rotated": (SKY + [("PC1_1", 0.8), ("PC1_2", -0.6), ("PC2_1", 0.6), ("PC2_2", 0.8)], 2),
    "crota-latitude": (SKY + [("CROTA2", 25.0)], 2),
    "galactic": ([("CTYPE1", "GLON-SIN"), ("CTYPE2", "GLAT-SIN"), ("CRVAL1", 280.0), ("CRVAL2", -30.0),
                  ("CDELT1", -1e-3), ("CDELT2", 1e-3)], 2),
    "fk4": (SKY + [("RADESYS", "FK4"), ("EQUINOX", 1950.0)], 2),
    "fk5-1975": (SKY + [("RADESYS", "FK5"), ("EQUINOX", 1975.0)], 2),
    "names-unit-beam": (SKY + [("OBJECT", "M31"), ("TELESCOP", "ALMA"), ("BUNIT", "Jy/beam")] + BEAM, 2),
}
KEPT = ("RESTFRQ", "RESTWAV", "SPECSYS", "OBJECT", "TELESCOP", "BUNIT", "BMAJ", "BMIN", "BPA", "CTYPE1", "CTYPE2",
        "CTYPE3")
IMAGE_INFO = ("OBJECT", "BUNIT", "BMAJ", "BMIN", "BPA")
FACT_CHAINS = CHAINS + [("saveas", "saveas", "tofits", "tofits"), ("saveas", "reopen", "saveas", "tofits"),
                        ("regrid", "tofits"), ("saveas", "regrid", "saveas", "tofits"), ("create", "tofits"),
                        ("tofits", "create", "saveas", "tofits")]


def frame_of(w):
    equinox = w.wcs.equinox
    return w.wcs.radesys or "ICRS", None if math.isnan(equinox) else equinox


def pixel_grid(shape):
    axes = [np.linspace(0.0, n - 1.0, 3) for n in reversed(shape)]
    return np.array(np.meshgrid(*axes, indexing="ij")).reshape(len(shape), -1).T


@pytest.mark.parametrize("name", FACTS)
def test_header_facts_survive_every_chain_of_roads(tmp_path, name):
    cards, naxis = FACTS[name]
    shape = (2, 3, 4)[3 - naxis:]
    source = raw_fits(tmp_path / "in.fits", cards, np.arange(math.prod(shape), dtype=">f4").reshape(shape))
    h0, w0 = astropy_header(source), astropy_wcs_of(source)
    grid = pixel_grid(shape)
    world0 = w0.all_pix2world(grid, 0)
    for chain in FACT_CHAINS:
        _, path = run_chain(source, chain, tmp_path)
        h, w = astropy_header(path), astropy_wcs_of(path)
        what = f"{name} {chain}"
        np.testing.assert_allclose(w.all_pix2world(grid, 0), world0, rtol=1e-12, atol=1e-9, err_msg=what)
        # A new image takes only the coordinates: not the unit, object and beam.
        kept = [k for k in KEPT if "create" not in chain or k not in IMAGE_INFO]
        assert {k: h[k] for k in kept if k in h} == {k: h0[k] for k in kept if k in h0}, what
        assert frame_of(w) == frame_of(w0), what
        assert any(k.startswith("CD") and "_" in k for k in h) == any(k.startswith("CD") and "_" in k for k in h0), what


# ---- CROTA ---------------------------------------------------------------------------

CROTA_CASES = {
    # The rotation of the latitude axis turns the sky; astropy and the standard read only it.
    "latitude": (SKY + [("CROTA2", 30.0)], (3, 4), True),
    "latitude-dec-first": ([("CTYPE1", "DEC--SIN"), ("CTYPE2", "RA---SIN"), ("CRVAL1", -30.0), ("CRVAL2", 150.0),
                            ("CDELT1", 1e-3), ("CDELT2", -1e-3), ("CROTA1", 30.0)], (3, 4), True),
    # On the longitude axis alone, or off the sky: nothing turns, nothing is refused.
    "lone-longitude": (SKY + [("CROTA1", 30.0)], (3, 4), False),
    "lone-longitude-dec-first": ([("CTYPE1", "DEC--SIN"), ("CTYPE2", "RA---SIN"), ("CDELT1", 1e-3),
                                  ("CDELT2", -1e-3), ("CROTA2", 30.0)], (3, 4), False),
    "1d-freq": ([("CTYPE1", "FREQ"), ("CRVAL1", 1.4e9), ("CDELT1", 1e6), ("CROTA1", 30.0)], (4,), False),
    "freq-axis": (SKY + FREQ + [("CROTA3", 10.0)], (2, 3, 4), False),
    "bare-ra": ([("CTYPE1", "RA"), ("CTYPE2", "DEC"), ("CDELT1", -1.0), ("CDELT2", 1.0), ("CROTA1", 20.0)],
                (3, 4), False),
    "linear-pair": ([("CTYPE1", "X"), ("CTYPE2", "Y"), ("CDELT1", -1.0), ("CDELT2", 1.0), ("CROTA2", 20.0)],
                    (3, 4), False),
}


@pytest.mark.parametrize("name", CROTA_CASES)
def test_crota_turns_only_the_latitude_axis(tmp_path, name):
    cards, shape, turns = CROTA_CASES[name]
    source = raw_fits(tmp_path / "in.fits", cards, np.zeros(shape, dtype=">f4"))
    w = astropy_wcs_of(source)
    grid = pixel_grid(shape)
    theirs = w.all_pix2world(grid, 0)
    sky = [k for k in range(w.naxis) if w.wcs.ctype[k][4:5] == "-" and k in (w.wcs.lng, w.wcs.lat)]
    image = images.image(source)
    ours = np.array([image.toworld(tuple(p[::-1]))[::-1] for p in grid])
    ours[:, sky] = np.degrees(ours[:, sky])
    # toworld leaves a longitude in whatever turn it falls; astropy brings it into [0, 360).
    if w.wcs.lng >= 0 and w.wcs.lng in sky:
        ours[:, w.wcs.lng] %= 360.0
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, atol=1e-9)
    out = str(tmp_path / "out.fits")
    image.tofits(out)
    written = astropy_header(out)
    np.testing.assert_allclose(astropy_wcs_of(out).all_pix2world(grid, 0), theirs, rtol=1e-12, atol=1e-9)
    assert any(k.startswith(("PC", "CROTA")) for k in written) == turns, list(written)


# ---- cards whose values are not valid FITS ------------------------------------------

def card(keyword, value_text):
    return f"{keyword:<8}= {value_text}"


def test_a_card_with_an_invalid_value_warns_and_keeps_its_text(tmp_path):
    cards = SKY + FREQ + [card("EQUINOX", "J2000"), card("OBJECT", "M31"), card("SPECSYS", "TOPOCENT / frame"),
                          card("TELESCOP", "42"), card("BUNIT", "'Jy/beam'"), card("RESTFRQ", "'1.4e9'")]
    source = raw_fits(tmp_path / "in.fits", cards, np.zeros((2, 3, 4), dtype=">f4"))
    with pytest.warns(UserWarning) as caught:
        image = images.image(source)
    said = " | ".join(str(w.message) for w in caught)
    for keyword in ("EQUINOX", "OBJECT", "SPECSYS", "TELESCOP", "RESTFRQ"):
        assert f"card {keyword}" in said, said
    assert image.imageinfo()["objectname"] == "M31"
    record = image.coordinates().dict()
    assert record["spectral1"]["system"] == "TOPO" and record["telescope"] == "42"
    assert image.unit() == "'Jy/beam'"
    for chain in (("tofits",), ("saveas", "tofits")):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, path = run_chain(source, chain, tmp_path)
        h = astropy_header(path)
        assert (h["OBJECT"], h["SPECSYS"], h["TELESCOP"]) == ("M31", "TOPOCENT", "42"), chain
        assert "RESTFRQ" not in h, chain
    # A warning filter that raises turns the warning into the error.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="card EQUINOX"):
            images.image(source)


@pytest.mark.parametrize("keyword,text", [("BITPIX", "abc"), ("NAXIS1", "4x"), ("BSCALE", "two"), ("BLANK", "x1")])
def test_a_damaged_structure_card_still_refuses_the_file(tmp_path, keyword, text):
    source = raw_fits(tmp_path / "in.fits", [], np.zeros((3, 4), dtype=">i2"))
    raw = bytearray(open(source, "rb").read())
    if keyword == "BSCALE" or keyword == "BLANK":
        at = raw.index(b"END     ")
        raw[at:at + 160] = card(keyword, text).ljust(80).encode() + b"END".ljust(80)
    else:
        at = raw.index(keyword.ljust(8).encode())
        raw[at:at + 80] = card(keyword, text).ljust(80).encode()
    with open(source, "wb") as f:
        f.write(raw)
    with pytest.raises(RuntimeError, match=f"{keyword}|malformed card"):
        images.image(source)


# ---- axes no copy can carry ----------------------------------------------------------

def test_a_tabulated_axis_is_refused_before_anything_is_written(tmp_path):
    cards = SKY + [("CTYPE3", "FREQ-TAB"), ("CRVAL3", 1.0), ("CDELT3", 1.0), ("CRPIX3", 1.0), ("PS3_0", "WCS-TAB"),
                   ("PS3_1", "COORDS"), ("PV3_3", 1)]
    source = raw_fits(tmp_path / "in.fits", cards, np.zeros((2, 3, 4), dtype=">f4"))
    image = images.image(source)
    table = str(tmp_path / "saved.im")
    create = lambda path: images.image(path, shape=[2, 3, 4], coordsys=image.coordinates())  # noqa: E731
    for write, target in ((image.tofits, str(tmp_path / "out.fits")), (image.saveas, table), (create, table)):
        with pytest.raises(RuntimeError, match=r'FITS axis 3 \("FREQ-TAB"\).*lookup table'):
            write(target)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.fits"]


# ---- random headers and data through random chains of roads --------------------------

ROADS = ("tofits", "saveas", "reopen", "putdata")
SCALINGS = ((), (("BSCALE", 2.5), ("BZERO", -3.0)), (("BSCALE", 1e-3),), (("BZERO", 1e4),))
FRAMES = ((), (("RADESYS", "FK5"), ("EQUINOX", 2000.0)), (("RADESYS", "FK4"), ("EQUINOX", 1950.0)),
          (("RADESYS", "ICRS"),), (("RADESYS", "FK5"), ("EQUINOX", 1980.0)))
NAMES = (("OBJECT", "3C 286"), ("TELESCOP", "VLA"), ("BUNIT", "Jy/beam"), ("BMAJ", 3e-4), ("BMIN", 1.7e-4),
         ("BPA", -12.5))


@st.composite
def random_images(draw):
    """A valid header over small random data: (cards, stored array)."""
    real = lambda lo, hi: st.floats(lo, hi, allow_nan=False, allow_infinity=False)  # noqa: E731
    step = lambda lo, hi: st.builds(lambda m, s: m * s, real(lo, hi), st.sampled_from((-1.0, 1.0)))  # noqa: E731
    cards, axes = [], []
    if draw(st.booleans()):
        galactic = draw(st.booleans())
        pair = [("GLON-SIN", real(0.0, 359.0)), ("GLAT-SIN", real(-80.0, 80.0))] if galactic else \
            [("RA---SIN", real(0.0, 359.0)), ("DEC--SIN", real(-80.0, 80.0))]
        if draw(st.booleans()):
            pair.reverse()
        steps = [draw(step(1e-5, 1e-2)) for _ in pair]
        form = draw(st.sampled_from(("CDELT", "PC", "CD", "CROTA")))
        theta = draw(real(-180.0, 180.0))
        c, s = math.cos(math.radians(theta)), math.sin(math.radians(theta))
        for k, (ctype, value) in enumerate(pair, 1):
            cards += [(f"CTYPE{k}", ctype), (f"CRVAL{k}", draw(value)), (f"CRPIX{k}", draw(real(-5.0, 10.0)))]
            if form != "CD":
                cards.append((f"CDELT{k}", steps[k - 1]))
        if form == "PC":
            cards += [("PC1_1", c), ("PC1_2", -s), ("PC2_1", s), ("PC2_2", c)]
        elif form == "CD":
            cards += [("CD1_1", steps[0] * c), ("CD1_2", -steps[0] * s), ("CD2_1", steps[1] * s),
                      ("CD2_2", steps[1] * c)]
        elif form == "CROTA":
            latitude = 1 if pair[0][0].startswith(("DEC", "GLAT")) else 2
            cards.append((f"CROTA{latitude}", theta))
        if not galactic:
            cards += list(draw(st.sampled_from(FRAMES)))
        axes += ["sky", "sky"]
    others = draw(st.lists(st.sampled_from(("FREQ", "VRAD", "STOKES", "TEMP")), min_size=0 if axes else 1,
                           max_size=2, unique=True).filter(lambda o: not {"FREQ", "VRAD"} <= set(o)))
    for kind in others:
        k = len(axes) + 1
        if kind == "STOKES":
            cards += [(f"CTYPE{k}", "STOKES"), (f"CRVAL{k}", float(draw(st.sampled_from((1, -1, -5))))),
                      (f"CDELT{k}", -1.0 if draw(st.booleans()) else 1.0), (f"CRPIX{k}", 1.0)]
        else:
            unit, value = {"FREQ": ("Hz", real(1e8, 1e11)), "VRAD": ("m/s", real(-1e5, 1e5)),
                           "TEMP": ("K", real(-10.0, 10.0))}[kind]
            cards += [(f"CTYPE{k}", kind), (f"CUNIT{k}", unit), (f"CRVAL{k}", draw(value)),
                      (f"CDELT{k}", draw(step(1e-3, 1e6))), (f"CRPIX{k}", draw(real(-5.0, 10.0)))]
            if kind in ("FREQ", "VRAD") and draw(st.booleans()):
                cards.append(("SPECSYS", draw(st.sampled_from(("LSRK", "BARYCENT", "TOPOCENT")))))
        axes.append(kind)
    # A CROTA off the latitude axis, which turns nothing.
    stray = [k for k in range(1, len(axes) + 1)
             if not any(c == (f"CTYPE{k}", t) for c in cards for t in ("DEC--SIN", "GLAT-SIN"))]
    if stray and draw(st.booleans()):
        cards.append((f"CROTA{draw(st.sampled_from(stray))}", draw(real(-90.0, 90.0))))
    rest = draw(st.sampled_from(((), (("RESTFRQ", 1.42040575e9),), (("RESTWAV", 0.21106),))))
    cards += list(rest) + [n for n in NAMES if draw(st.booleans())]

    bitpix = draw(st.sampled_from((8, 16, 32, 64, -32, -64)))
    shape = tuple(draw(st.lists(st.integers(1, 3), min_size=len(axes), max_size=len(axes))))[::-1]
    rng = np.random.default_rng(draw(st.integers(0, 2 ** 32 - 1)))
    dtype = {8: ">u1", 16: ">i2", 32: ">i4", 64: ">i8", -32: ">f4", -64: ">f8"}[bitpix]
    if bitpix > 0:
        info = np.iinfo(np.dtype(dtype))
        stored = rng.integers(info.min, info.max, size=shape, endpoint=True, dtype=np.dtype(dtype).newbyteorder("="))
        if draw(st.booleans()):
            cards.append(("BLANK", int(stored.flat[0])))
    else:
        stored = rng.normal(0.0, 1e3, size=shape)
        stored.flat[rng.integers(0, stored.size)] = draw(st.sampled_from((np.nan, np.inf, -0.0, 1e-30)))
    cards += list(draw(st.sampled_from(SCALINGS)))
    return cards, stored.astype(dtype)


@randomized.budget(700)
@given(random_images(), st.lists(st.sampled_from(ROADS), min_size=1, max_size=4))
def test_random_images_through_random_chains_keep_world_data_and_cards(made, roads):
    cards, stored = made
    chain = tuple(roads) + ("tofits",)
    with tempfile.TemporaryDirectory() as tmp:
        tmp_path = pathlib.Path(tmp)
        source = raw_fits(tmp_path / "in.fits", cards, stored)
        h0, w0 = astropy_header(source), astropy_wcs_of(source)
        grid = pixel_grid(stored.shape)
        world0 = w0.all_pix2world(grid, 0)
        _, path = run_chain(source, chain, tmp_path)
        h, w = astropy_header(path), astropy_wcs_of(path)
        what = f"{chain} {cards}"
        assert_same_values(path, source, what)
        np.testing.assert_allclose(w.all_pix2world(grid, 0), world0, rtol=1e-12, atol=1e-9, err_msg=what)
        assert {k: h[k] for k in KEPT if k in h} == {k: h0[k] for k in KEPT if k in h0}, what
        assert frame_of(w) == frame_of(w0), what
        assert any(k.startswith("CD") and "_" in k for k in h) == any(k.startswith("CD") and "_" in k for k in h0), what
