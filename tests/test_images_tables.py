"""Image tables written by the images layer, read back through the image reader and
through the table class: raster, layout, keywords and coordinates."""
import numpy as np
import pytest

import tavorine

import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")


def test_written_image_reads_back_through_both_readers(tmp_path):
    path = str(tmp_path / "a.im")
    hooks.create_image(path, [2, 3, 4], "Jy/beam")
    data = np.arange(24, dtype=np.float64).reshape(2, 3, 4) / 7
    hooks.put_data(path, data)

    np.testing.assert_array_equal(hooks.image_data(path), data.astype(np.float32))
    shape, unit, imageinfo, miscinfo, coords = hooks.image_meta(path)
    assert shape == (2, 3, 4)
    assert unit == "'Jy/beam'"
    assert imageinfo == {"imagetype": "Intensity", "objectname": ""}
    assert miscinfo == {}

    t = tavorine.tables.table(path, readonly=True)
    assert t.nrows() == 1 and t.colnames() == ["map"]
    np.testing.assert_array_equal(t.getcol("map")[0], data.astype(np.float32))
    desc = t.getcoldesc("map")
    assert desc["dataManagerType"] == "TiledCellStMan" and desc["shape"] == [2, 3, 4]
    assert t.getkeyword("units") == "Jy/beam"
    assert t.getkeyword("logtable") == "Table: " + path + "/logtable"
    stored = t.getkeyword("coords")
    assert list(stored) == list(coords)
    for name in ("direction0", "stokes1"):
        entry = {k: v for k, v in coords[name].items() if k != "_image_axes"}
        assert list(stored[name]) == list(entry)
        for key, value in entry.items():
            np.testing.assert_array_equal(stored[name][key], value)
    # The stored record as the format lays it out for the default system of this shape:
    # a direction on the last two NumPy axes (lengths 4 and 3, reference pixel at the
    # integer half of each), a Stokes I axis, and the fixed top-level fields.
    assert list(stored)[:4] == ["direction0", "pixelmap0", "stokes1", "pixelmap1"]
    assert list(stored)[-5:] == ["telescope", "observer", "obsdate", "pointingcenter", "telescopeposition"]
    direction = stored["direction0"]
    assert list(direction) == ["system", "projection", "units", "projection_parameters", "axes",
                               "conversionSystem", "longpole", "latpole", "crval", "crpix", "cdelt", "pc"]
    assert (direction["system"], direction["projection"], direction["conversionSystem"]) == ("J2000", "SIN", "J2000")
    assert list(direction["units"]) == ["'", "'"]
    assert list(direction["axes"]) == ["Right Ascension", "Declination"]
    assert (direction["longpole"], direction["latpole"]) == (180.0, 0.0)
    for key, value in [("crval", [0.0, 0.0]), ("crpix", [2.0, 1.0]), ("cdelt", [-1.0, 1.0]),
                       ("pc", [[1.0, 0.0], [0.0, 1.0]]), ("projection_parameters", [0.0, 0.0])]:
        np.testing.assert_array_equal(direction[key], value)
    stokes = stored["stokes1"]
    assert list(stokes["stokes"]) == ["I"] and list(stokes["axes"]) == ["Stokes"]
    for key, value in [("crval", [1.0]), ("crpix", [0.0]), ("cdelt", [1.0]), ("pc", [[1.0]])]:
        np.testing.assert_array_equal(stokes[key], value)
    np.testing.assert_array_equal(stored["pixelmap0"], [0, 1])
    np.testing.assert_array_equal(stored["pixelmap1"], [2])
    assert (stored["telescope"], stored["observer"]) == ("UNKNOWN", "UNKNOWN")
    t.close()
    log = tavorine.tables.table(path + "/logtable", readonly=True)
    assert log.nrows() == 0
    assert log.colnames() == ["TIME", "PRIORITY", "MESSAGE", "LOCATION", "OBJECT_ID"]
    log.close()


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float32, np.float64])
def test_put_data_converts_numbers_to_float(tmp_path, dtype):
    path = str(tmp_path / "b.im")
    hooks.create_image(path, [3, 4])
    data = (np.arange(12).reshape(3, 4) - 5).astype(dtype)
    hooks.put_data(path, data)
    out = hooks.image_data(path)
    assert out.dtype == np.float32
    np.testing.assert_array_equal(out, data.astype(np.float32))


def test_refusals_leave_the_image_as_it_was(tmp_path):
    path = str(tmp_path / "c.im")
    hooks.create_image(path, [3, 4])
    hooks.put_data(path, np.ones((3, 4)))
    with pytest.raises(RuntimeError, match=r"putdata: array shape \[4, 3\] does not match the image \[3, 4\]"):
        hooks.put_data(path, np.ones((4, 3)))
    with pytest.raises(RuntimeError, match="cannot replace existing image: it holds a directory that is no table"):
        hooks.create_image(str(tmp_path), [2])
    np.testing.assert_array_equal(hooks.image_data(path), np.ones((3, 4), np.float32))


@pytest.mark.parametrize("shape", [[3, 4], [2, 300, 700]])
def test_new_image_without_data_reads_zeros_then_what_was_put(tmp_path, shape):
    from tavorine import images
    path = str(tmp_path / "z.im")
    im = images.image(path, shape=shape)
    assert np.array_equal(im.getdata(), np.zeros(shape, np.float32))
    data = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    im.putdata(data)
    del im
    assert np.array_equal(images.image(path).getdata(), data)
    assert np.array_equal(tavorine.tables.table(path, ack=False).getcol("map")[0], data)


# ---- direction systems ----------------------------------------------------------------
# Readers of image tables look the sky axes' names up by the direction system: a
# galactic image named "Right Ascension"/"Declination" does not open in other software.

from astropy.io import fits  # noqa: E402
from astropy import wcs as astropy_wcs  # noqa: E402

SKY_SYSTEMS = [  # (CTYPE pair, extra cards, system, axis names)
    (("RA---SIN", "DEC--SIN"), {"RADESYS": "FK5", "EQUINOX": 2000.0}, "J2000", ["Right Ascension", "Declination"]),
    (("RA---SIN", "DEC--SIN"), {"RADESYS": "FK4", "EQUINOX": 1950.0}, "B1950", ["Right Ascension", "Declination"]),
    (("RA---SIN", "DEC--SIN"), {"RADESYS": "ICRS"}, "ICRS", ["Right Ascension", "Declination"]),
    (("GLON-SIN", "GLAT-SIN"), {}, "GALACTIC", ["Longitude", "Latitude"]),
    (("GLAT-SIN", "GLON-SIN"), {}, "GALACTIC", ["Longitude", "Latitude"]),  # latitude first
    (("ELON-SIN", "ELAT-SIN"), {"EQUINOX": 2000.0}, "ECLIPTIC", ["Longitude", "Latitude"]),
]


def sky_fits(path, ctypes, extra):
    h = fits.Header()
    h["CTYPE1"], h["CTYPE2"] = ctypes
    h["CRVAL1"], h["CRVAL2"] = (121.5, -33.25) if "LAT" not in ctypes[0] else (-33.25, 121.5)
    h["CRPIX1"], h["CRPIX2"] = 4.5, 3.0
    h["CDELT1"], h["CDELT2"] = -0.05, 0.04
    h["PC1_1"], h["PC1_2"], h["PC2_1"], h["PC2_2"] = 0.96, -0.28, 0.28, 0.96
    for key, value in extra.items():
        h[key] = value
    fits.PrimaryHDU(np.arange(48, dtype=np.float32).reshape(6, 8), header=h).writeto(path)
    return astropy_wcs.WCS(h)


def assert_world_as_astropy(im, w):
    """The image's world coordinates at pixels in and beyond it equal astropy's."""
    pixels = [(y, x) for y in (-1.0, 0.0, 2.5, 5.0) for x in (0.0, 3.25, 7.0, 9.0)]
    theirs = w.wcs_pix2world([p[::-1] for p in pixels], 0)
    for pixel, their in zip(pixels, theirs):
        mine = np.degrees(im.toworld(pixel)[::-1])
        np.testing.assert_allclose(mine, their, rtol=0, atol=1e-9, err_msg=str(pixel))


@pytest.mark.parametrize("ctypes, extra, system, axes", SKY_SYSTEMS,
                         ids=[f"{s}-{c[0]}" for c, _, s, _ in SKY_SYSTEMS])
def test_saved_direction_axes_are_named_by_their_system(tmp_path, ctypes, extra, system, axes):
    w = sky_fits(str(tmp_path / "sky.fits"), ctypes, extra)
    saved = str(tmp_path / "sky.im")
    tavorine.images.image(str(tmp_path / "sky.fits")).saveas(saved)
    with tavorine.tables.table(saved, readonly=True) as t:
        direction = t.getkeyword("coords")["direction0"]
    assert (direction["system"], direction["conversionSystem"]) == (system, system)
    assert list(direction["axes"]) == axes
    assert_world_as_astropy(tavorine.images.image(saved), w)


def galactic_record():
    """The coordinate record of a 6 x 8 galactic SIN image as other software lays it out
    (angles in radians, the direction's axes named Longitude and Latitude)."""
    rad = np.radians
    quantity = lambda value, unit: {"value": value, "unit": unit}  # noqa: E731
    return {
        "direction0": {
            "system": "GALACTIC", "projection": "SIN", "projection_parameters": np.zeros(2),
            "crval": rad([121.5, -33.25]), "crpix": np.array([3.5, 2.0]), "cdelt": rad([-0.05, 0.04]),
            "pc": np.array([[0.96, -0.28], [0.28, 0.96]]), "axes": np.array(["Longitude", "Latitude"]),
            "units": np.array(["rad", "rad"]), "conversionSystem": "GALACTIC", "longpole": 180.0, "latpole": -33.25,
        },
        "pixelmap0": np.array([0, 1], np.int32), "worldmap0": np.array([0, 1], np.int32),
        "worldreplace0": rad([121.5, -33.25]), "pixelreplace0": np.array([3.5, 2.0]),
        "telescope": "ATCA", "observer": "someone",
        "obsdate": {"type": "epoch", "refer": "UTC", "m0": quantity(60000.0, "d")},
        "pointingcenter": {"value": rad([121.5, -33.25]), "initial": False},
        "telescopeposition": {"type": "position", "refer": "ITRF", "m0": quantity(2.6, "rad"),
                              "m1": quantity(-0.53, "rad"), "m2": quantity(6372960.0, "m")},
    }


def test_a_galactic_record_as_other_software_writes_it(tmp_path):
    w = sky_fits(str(tmp_path / "sky.fits"), ("GLON-SIN", "GLAT-SIN"), {})
    path = str(tmp_path / "theirs.im")
    tavorine.images.image(str(tmp_path / "sky.fits")).saveas(path)
    with tavorine.tables.table(path) as t:
        t.putkeyword("coords", galactic_record())
    im = tavorine.images.image(path)
    assert_world_as_astropy(im, w)
    # Saved again, the system and the names it was read with stay.
    again = str(tmp_path / "again.im")
    im.saveas(again)
    with tavorine.tables.table(again, readonly=True) as t:
        direction = t.getkeyword("coords")["direction0"]
    assert direction["system"] == "GALACTIC" and list(direction["axes"]) == ["Longitude", "Latitude"]
    assert_world_as_astropy(tavorine.images.image(again), w)
