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
