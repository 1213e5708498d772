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
