"""Every header astropy ships with its WCS and FITS tests, read as an image: it opens (or
is refused with the reason listed below), its world coordinates agree with astropy's
where the projection is one that converts (and are refused clearly elsewhere), and
astropy reads the same world coordinates from the file tofits writes. Then the header
keywords by axis kind through every road, scaled IEEE data, and the card forms that
must not stop a file from opening."""
import gzip
import math
import re
import shutil
import warnings
from pathlib import Path

import astropy
import numpy as np
import pytest
from astropy import wcs as astropy_wcs
from astropy.io import fits

import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")
from tavorine import images  # noqa: E402

ASTROPY = Path(astropy.__file__).parent
WCS_DATA = ASTROPY / "wcs" / "tests" / "data"
FITS_DATA = ASTROPY / "io" / "fits" / "tests" / "data"

HEADERS = sorted(WCS_DATA.glob("*.hdr")) + sorted(WCS_DATA.glob("maps/*.hdr")) + sorted(WCS_DATA.glob("spectra/*.hdr"))
FILES = sorted(WCS_DATA.glob("*.fits")) + sorted(WCS_DATA.glob("*.fits.gz")) + sorted(FITS_DATA.glob("*.fits"))

# Files whose primary HDU this reader does not take as an image, with the reason it
# gives. Every other file opens.
NO_IMAGE = "the primary HDU holds no data"
REFUSED = {
    "ascii.fits": NO_IMAGE, "ascii_i4-i20.fits": NO_IMAGE, "btable.fits": NO_IMAGE, "chandra_time.fits": NO_IMAGE,
    "comp.fits": NO_IMAGE, "compressed_float_bzero.fits": NO_IMAGE, "compressed_image.fits": NO_IMAGE,
    "double_ext.fits": NO_IMAGE, "history_header.fits": NO_IMAGE, "logical_null.fits": NO_IMAGE,
    "table.fits": NO_IMAGE, "tb.fits": NO_IMAGE, "tdim.fits": NO_IMAGE, "theap-gap.fits": NO_IMAGE,
    "variable_length_table.fits": NO_IMAGE, "vla_logical_all_zero.fits": NO_IMAGE,
    "vla_logical_null.fits": NO_IMAGE, "vla_logical_pre_fix.fits": NO_IMAGE, 
     "memtest.fits": NO_IMAGE,
    "dist.fits": NO_IMAGE, "dist_lookup.fits.gz": NO_IMAGE, "j94f05bgq_flt.fits": NO_IMAGE,
    "ie6d07ujq_wcs.fits": NO_IMAGE,  "sip.fits": NO_IMAGE,
    "sip2.fits": NO_IMAGE, "validate.fits": NO_IMAGE, 
     "verify.fits": NO_IMAGE,
    "o4sp040b0_raw.fits": NO_IMAGE, "stddata.fits": NO_IMAGE, "test0.fits": NO_IMAGE, "test1.fits": NO_IMAGE,
    "group.fits": "random-groups records", "random_groups.fits": "random-groups records",
    # astropy refuses it too: a velocity unit on a declination axis.
    "nonstandard_units.hdr": 'invalid CUNIT2: "M/S" does not fit a celestial axis',
}
# Files that open but carry a form the images do not read, so that astropy's coordinates
# of the written copy differ from the original's.
NOT_WRITTEN_BACK = {
    "dss.14.29.56-62.41.05.fits.gz": "a DSS plate solution (PLTRAH, AMDXn, ...), which astropy applies",
}

STRUCTURE = re.compile(r"(SIMPLE|BITPIX|NAXIS\d*|EXTEND|END|BSCALE|BZERO|BLANK|PCOUNT|GCOUNT|GROUPS|XTENSION)$")


def cards_of(text):
    """The 80-character cards of a header file: one card a line, or cards run together."""
    lines = text.split("\n")
    if len(lines) > 1 and all(len(line) <= 80 for line in lines):
        return [line.ljust(80) for line in lines if line.strip()]
    flat = text.replace("\n", "")
    return [flat[i:i + 80].ljust(80) for i in range(0, len(flat), 80) if flat[i:i + 80].strip()]


def astropy_of(header):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return astropy_wcs.WCS(header)
        except Exception:  # a header astropy itself refuses
            return None


def header_of(cards):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return fits.Header.fromstring("".join(cards))


# FITS files whose primary header is a header alone (SIMPLE = F, NAXIS = 0): read as the
# header files are.
HEADER_ONLY = {"header_with_time.fits", "header_with_time_wcslib71.fits"}


def header_cards(source):
    text = source.read_bytes().decode("latin-1")
    if source.suffix != ".hdr":
        end = next(i for i in range(0, len(text), 80) if text[i:i + 8] == "END     ")
        text = text[:end]
    return cards_of(text)


def image_from_header(source, tmp_path):
    """A FITS file of the header's cards with a small raster (the header's own axis
    lengths would make files of megabytes; they play no part in the coordinates). Returns
    the file and the pixel extent of each axis in the original header."""
    cards = header_cards(source)
    original = header_of(cards)
    kept = [c for c in cards if not STRUCTURE.match(c[:8].strip())]
    naxis = original.get("NAXIS", 0)
    if not isinstance(naxis, int) or naxis <= 0:
        w = astropy_of(header_of(kept))
        naxis = w.naxis if w is not None else 2
    lengths = [original.get(f"NAXIS{k}", 3) for k in range(1, naxis + 1)]
    top = [f"SIMPLE  = {'T':>20}", f"BITPIX  = {-32:>20}", f"NAXIS   = {naxis:>20}"]
    top += [f"NAXIS{k:<3d}= {3:>20}" for k in range(1, naxis + 1)]
    text = "".join(c.ljust(80) for c in top) + "".join(kept) + "END".ljust(80)
    text += " " * (-len(text) % 2880)
    data = np.zeros(3 ** naxis, dtype=">f4").tobytes()
    path = tmp_path / "in.fits"
    path.write_bytes(text.encode("latin-1") + data + b"\0" * (-len(data) % 2880))
    return str(path), lengths


def opened_file(source, tmp_path):
    if source.suffix == ".gz":
        path = tmp_path / source.stem
        with gzip.open(source) as f, open(path, "wb") as out:
            shutil.copyfileobj(f, out)
        return str(path)
    return str(source)


def pixel_grid(lengths, naxes):
    lengths = (list(lengths) + [3] * naxes)[:naxes]
    axes = [np.linspace(0.0, max(n, 1) - 1.0, 5 if k < 2 else 3) for k, n in enumerate(lengths)]
    return np.array(np.meshgrid(*axes, indexing="ij")).reshape(naxes, -1).T


def celestial_axes(w):
    """The longitude and latitude axes that carry a projection code ("RA---SIN"); a bare
    "RA" is a linear axis."""
    if w.wcs.lng < 0:
        return None
    ctype = w.wcs.ctype[w.wcs.lng]
    return (w.wcs.lng, w.wcs.lat) if len(ctype) >= 8 and ctype[4] == "-" else None


def sky_gap_deg(a, b):
    """Angle between (lon, lat) rows in degrees."""
    def unit(lonlat):
        lon, lat = np.radians(lonlat[:, 0]), np.radians(lonlat[:, 1])
        return np.stack([np.cos(lat) * np.cos(lon), np.cos(lat) * np.sin(lon), np.sin(lat)], axis=-1)
    return np.degrees(np.linalg.norm(unit(a) - unit(b), axis=-1))


def assert_same_world(ours, theirs, sky, what, sky_tolerance=1e-9):
    """World rows (degrees on the sky axes) equal where both are finite, NaN alike."""
    assert ours.shape == theirs.shape, what
    assert np.array_equal(np.isnan(ours).any(axis=1), np.isnan(theirs).any(axis=1)), what
    good = ~np.isnan(theirs).any(axis=1)
    others = [k for k in range(theirs.shape[1]) if sky is None or k not in sky]
    if sky is not None and good.any():
        assert sky_gap_deg(ours[good][:, list(sky)], theirs[good][:, list(sky)]).max() < sky_tolerance, what
    np.testing.assert_allclose(ours[good][:, others], theirs[good][:, others], rtol=1e-12, atol=1e-300, err_msg=what)


def our_world(path, grid, sky):
    """hooks.to_world per point: rows of world values (sky axes in degrees), NaN rows where
    a point is refused, and the texts of the refusals."""
    rows, refusals = [], []
    for item in hooks.to_world(path, grid.tolist()):
        if isinstance(item, str):
            refusals.append(item)
            rows.append([math.nan] * grid.shape[1])
        else:
            rows.append(item)
    out = np.array(rows, dtype=float).reshape(grid.shape)
    if sky is not None:
        out[:, list(sky)] = np.degrees(out[:, list(sky)])
    return out, refusals


def converts(w, sky):
    """Whether our conversions handle every axis: SIN directions and linear axes."""
    if sky is not None and (w.wcs.ctype[sky[0]][5:] != "SIN" or w.sip is not None):
        return False
    return all(t[4:5] != "-" or t[5:] in ("LSR", "LSRK", "HEL", "OBS", "") for k, t in enumerate(w.wcs.ctype)
               if sky is None or k not in sky)


@pytest.mark.parametrize("source", HEADERS + FILES, ids=lambda p: str(p.relative_to(ASTROPY)))
def test_astropy_headers_open_convert_and_write_back(tmp_path, source):
    if source.suffix == ".hdr" or source.name in HEADER_ONLY:
        path, lengths = image_from_header(source, tmp_path)
    else:
        path = opened_file(source, tmp_path)
        lengths = None
    if source.name in REFUSED:
        with pytest.raises(RuntimeError, match=re.escape(REFUSED[source.name])):
            images.image(path)
        return
    image = images.image(path)
    header = fits.getheader(path)
    w = astropy_of(header)
    if w is None:
        return
    if lengths is None:
        lengths = [header.get(f"NAXIS{k}", 1) for k in range(1, w.naxis + 1)]
    grid = pixel_grid(lengths, w.naxis)
    sky = celestial_axes(w)
    theirs = w.all_pix2world(grid, 0)

    ours, refusals = our_world(path, grid, sky)
    if converts(w, sky):
        assert_same_world(ours, theirs, sky, "toworld")
        # Every point toworld gave, topixel takes back.
        world = ours.copy()
        if sky is not None:
            world[:, list(sky)] = np.radians(world[:, list(sky)])
        good = ~np.isnan(ours).any(axis=1)
        back = hooks.to_pixel(path, world[good].tolist())
        assert not any(isinstance(b, str) for b in back), back
        np.testing.assert_allclose(np.array(back), grid[good], atol=1e-6)
    else:
        assert refusals and all(re.search("projection|unsupported", r) for r in refusals), refusals[:1]

    out = str(tmp_path / "out.fits")
    image.tofits(out)
    again = astropy_of(fits.getheader(out))
    assert again is not None and again.naxis == w.naxis
    if source.name not in NOT_WRITTEN_BACK:
        assert_same_world(again.all_pix2world(grid, 0), theirs, sky, "tofits")


# ---- keywords by axis kind, through every road --------------------------------------

ROT = math.radians(20.0)
SKY = {  # the two sky axes: celestial with a projection code, or bare names (linear)
    "SIN": ("RA---SIN", "DEC--SIN", "deg"),
    "TAN": ("RA---TAN", "DEC--TAN", "deg"),  # opens and is kept; conversions refused
    "bare": ("RA", "DEC", "deg"),
}
THIRD = {  # the third axis: its CTYPE, CUNIT, reference value and step
    "spectral": ("FREQ", "GHz", 1.4, 1e-3),
    "stokes": ("STOKES", "", 1.0, 1.0),
    "linear": ("TEMP", "K", 2.0, 0.5),
}
# The linear step of the three axes, as each form writes it: (CDELT, PC) or CD alone,
# in the standard's spelling or the older iiijjj one.
MATRIX = np.array([[-0.8 * math.cos(ROT), 0.8 * math.sin(ROT)], [0.7 * math.sin(ROT), 0.7 * math.cos(ROT)]]) * 1e-2


def matrix_cards(form, step3):
    scale = np.hypot(MATRIX[:, 0], MATRIX[:, 1]) * np.sign(np.diag(MATRIX))
    old = form.endswith("-old")
    name = (lambda p, i, j: f"{p}{i:03d}{j:03d}") if old else (lambda p, i, j: f"{p}{i}_{j}")
    cards = {}
    if form == "CDELT":
        cards.update(CDELT1=MATRIX[0, 0], CDELT2=MATRIX[1, 1], CDELT3=step3)
    elif form == "CROTA":
        cards.update(CDELT1=-0.8e-2, CDELT2=0.7e-2, CDELT3=step3, CROTA2=math.degrees(ROT))
    elif form.startswith("PC"):
        cards.update(CDELT1=scale[0], CDELT2=scale[1], CDELT3=step3 / 2)
        for i in range(2):
            for j in range(2):
                cards[name("PC", i + 1, j + 1)] = MATRIX[i, j] / scale[i]
        cards[name("PC", 3, 3)] = 2.0
    else:
        for i in range(2):
            for j in range(2):
                cards[name("CD", i + 1, j + 1)] = MATRIX[i, j]
        cards[name("CD", 3, 3)] = step3
    return cards


def keyword_header(sky, third, form):
    lon, lat, unit = SKY[sky]
    ctype3, unit3, crval3, step3 = THIRD[third]
    h = fits.Header()
    h["SIMPLE"], h["BITPIX"], h["NAXIS"] = True, -32, 3
    h["NAXIS1"], h["NAXIS2"], h["NAXIS3"] = 9, 7, 4
    h["CTYPE1"], h["CTYPE2"], h["CTYPE3"] = lon, lat, ctype3
    h["CUNIT1"], h["CUNIT2"], h["CUNIT3"] = unit, unit, unit3
    h["CRVAL1"], h["CRVAL2"], h["CRVAL3"] = 150.0, -30.0, crval3
    h["CRPIX1"], h["CRPIX2"], h["CRPIX3"] = 5.0, 4.0, 1.0
    for key, value in matrix_cards(form, step3).items():
        h[key] = value
    if third == "spectral":
        h["RESTFRQ"], h["SPECSYS"] = 1.42e9, "BARYCENT"
    return h


KEYWORD_CASES = [(sky, third, form) for sky in SKY for third in THIRD
                 for form in ("CDELT", "CROTA", "PC", "CD", "PC-old", "CD-old")]


@pytest.mark.parametrize("sky,third,form", KEYWORD_CASES, ids=["-".join(c) for c in KEYWORD_CASES])
def test_keywords_by_axis_kind_through_every_road(tmp_path, sky, third, form):
    header = keyword_header(sky, third, form)
    path = str(tmp_path / "in.fits")
    fits.PrimaryHDU(np.arange(252, dtype=np.float32).reshape(4, 7, 9), header=header).writeto(path)
    w = astropy_of(fits.getheader(path))
    grid = pixel_grid([9, 7, 4], 3)
    theirs = w.all_pix2world(grid, 0)
    celestial = celestial_axes(w)
    table = str(tmp_path / "saved.im")
    images.image(path).saveas(table)
    # Two bare (linear) axes under a rotation are tied together, which no linear
    # coordinate holds: refused, and kept for the written copy.
    coupled = sky == "bare" and form != "CDELT"
    for source in (path, table):
        image = images.image(source)
        # toworld and topixel: astropy's values, or a refusal that names why.
        refusal = 'projection "TAN"' if sky == "TAN" else "ties together axes" if coupled else None
        if refusal:
            for convert in (lambda: image.toworld((0.0, 0.0, 0.0)), lambda: image.topixel((0.0, 0.0, 0.0)),
                            lambda: image.regrid([1, 2], image.coordinates())):
                with pytest.raises(RuntimeError, match=refusal):
                    convert()
        else:
            worlds = np.array([image.toworld(tuple(p[::-1]))[::-1] for p in grid])
            if celestial is not None:
                worlds[:, list(celestial)] = np.degrees(worlds[:, list(celestial)])
            assert_same_world(worlds, theirs, celestial, f"{source} toworld")
            given = theirs.copy()
            if celestial is not None:
                given[:, list(celestial)] = np.radians(given[:, list(celestial)])
            back = np.array([image.topixel(tuple(v[::-1]))[::-1] for v in given])
            np.testing.assert_allclose(back, grid, atol=1e-8)
        # tofits: astropy reads the written file as it read the original, in the form it came.
        out = str(tmp_path / "out.fits")
        image.tofits(out)
        written = fits.getheader(out)
        assert_same_world(astropy_of(written).all_pix2world(grid, 0), theirs, celestial, f"{source} tofits")
        assert (written["CTYPE1"], written["CTYPE2"], written["CTYPE3"]) == (header["CTYPE1"], header["CTYPE2"],
                                                                              header["CTYPE3"])
        if source == path:
            has_cd = any(re.match(r"CD\d", k) for k in written)
            assert has_cd == (form in ("CD", "CD-old")), list(written)
        if third == "spectral":
            assert (written["RESTFRQ"], written["SPECSYS"]) == (1.42e9, "BARYCENT")


def test_slanted_sin_takes_back_every_point_it_gives(tmp_path):
    # Near the limb of a slanted plane sin(theta) may be negative and the point visible.
    path, _ = image_from_header(WCS_DATA / "outside_sky.hdr", tmp_path)
    grid = np.array([(x, y) for x in np.linspace(0, 2047, 61) for y in np.linspace(0, 2047, 61)])
    world = hooks.to_world(path, grid.tolist())
    given = [(p, w) for p, w in zip(grid, world) if not isinstance(w, str)]
    assert 1000 < len(given) < len(grid)
    back = hooks.to_pixel(path, [w for _, w in given])
    assert [b for b in back if isinstance(b, str)] == []
    np.testing.assert_allclose(np.array(back), np.array([p for p, _ in given]), atol=1e-6)
    # A point on the far side is still refused.
    refused = hooks.to_pixel(path, [[math.radians(79.95701 + 180.0), math.radians(45.779)]])[0]
    assert "outside the projection" in refused


@pytest.mark.parametrize("bitpix,dtype", [(-32, ">f4"), (-64, ">f8")])
def test_scaled_ieee_data_reads_as_astropy_reads_it(tmp_path, bitpix, dtype):
    path = tmp_path / "scaled.fits"
    cards = [f"SIMPLE  = {'T':>20}", f"BITPIX  = {bitpix:>20}", f"NAXIS   = {1:>20}", f"NAXIS1  = {3:>20}",
             f"BSCALE  = {2.5:>20}", f"BZERO   = {100.0:>20}", "END"]
    text = "".join(c.ljust(80) for c in cards)
    data = np.array([1, 2, 3], dtype=dtype).tobytes()
    path.write_bytes((text + " " * (-len(text) % 2880)).encode() + data + b"\0" * (-len(data) % 2880))
    ours = images.image(str(path)).getdata()
    np.testing.assert_array_equal(ours, [102.5, 105.0, 107.5])
    with fits.open(path) as hdus:
        np.testing.assert_array_equal(ours, hdus[0].data)


def test_what_tofits_keeps_and_leaves_out(tmp_path):
    # RESTFRQ without a spectral axis stays; no SPECSYS is made up where there was none.
    h = fits.Header()
    h["NAXIS"], h["NAXIS1"], h["NAXIS2"] = 2, 4, 3
    h["CTYPE1"], h["CTYPE2"], h["RESTFRQ"] = "RA---SIN", "DEC--SIN", 1.42040575e9
    path = str(tmp_path / "in.fits")
    fits.PrimaryHDU(np.zeros((3, 4), dtype=np.float32), header=h).writeto(path)
    out = str(tmp_path / "out.fits")
    images.image(path).tofits(out)
    assert fits.getheader(out)["RESTFRQ"] == 1.42040575e9
    h["NAXIS"], h["NAXIS3"], h["CTYPE3"] = 3, 2, "FREQ"
    fits.PrimaryHDU(np.zeros((2, 3, 4), dtype=np.float32), header=h).writeto(path, overwrite=True)
    images.image(path).tofits(out)
    assert "SPECSYS" not in fits.getheader(out) and fits.getheader(out)["RESTFRQ"] == 1.42040575e9


def test_new_image_records_hold_plain_texts_and_every_linear_field(tmp_path):
    im = images.image(str(tmp_path / "five.im"), shape=[2, 2, 2, 3, 4])
    record = im.coordinates().dict()

    def texts(value):
        if isinstance(value, dict):
            for v in value.values():
                yield from texts(v)
        elif isinstance(value, str):
            yield value
        elif isinstance(value, (list, tuple, np.ndarray)):
            for v in np.asarray(value).ravel():
                if isinstance(v, str):
                    yield v

    assert all("\0" not in t for t in texts(record))
    linear = [v for k, v in record.items() if k.startswith("linear")]
    assert linear and all("axes" in e and np.asarray(e["pc"]).shape == (1, 1) for e in linear)
