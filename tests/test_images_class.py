"""The Python classes `image` and `coordinates` of tavorine.images: construction and its
errors, reads compared with astropy (and, for coordinates, the images layer underneath),
pixel/world tuples in NumPy order, the per-coordinate getters and setters, and locking."""
import os
import sys
import threading

import numpy as np
import pytest

import tavorine
from tavorine import images

from astropy.io import fits
import buildtree
hooks = buildtree.hooks("_tavorine_image_hooks")


def cube_header():
    """RA/Dec (SIN), Stokes and frequency axes: a direction, a Stokes and a spectral coordinate."""
    h = fits.Header()
    h["CTYPE1"], h["CTYPE2"], h["CTYPE3"], h["CTYPE4"] = "RA---SIN", "DEC--SIN", "STOKES", "FREQ"
    h["CRVAL1"], h["CRVAL2"], h["CRVAL3"], h["CRVAL4"] = 30.0, -40.0, 1.0, 1.4e9
    h["CRPIX1"], h["CRPIX2"], h["CRPIX3"], h["CRPIX4"] = 5.0, 3.0, 1.0, 2.0
    h["CDELT1"], h["CDELT2"], h["CDELT3"], h["CDELT4"] = -0.01, 0.01, 1.0, 1e6
    h["BUNIT"] = "Jy/beam"
    h["BMAJ"], h["BMIN"], h["BPA"] = 0.001, 0.0005, 30.0
    return h


@pytest.fixture
def cube(tmp_path):
    """A FITS cube of NumPy shape (3, 2, 4, 6): frequency, Stokes, Dec, RA."""
    path = str(tmp_path / "cube.fits")
    data = np.arange(3 * 2 * 4 * 6, dtype=np.float32).reshape(3, 2, 4, 6)
    fits.PrimaryHDU(data, header=cube_header()).writeto(path)
    return path


def test_submodule_is_registered_last_with_its_two_classes():
    assert tavorine.__all__[-4:] == ["tables", "quanta", "measures", "images"]
    assert sys.modules["tavorine.images"] is images is tavorine.images
    assert images.__name__ == "tavorine.images"
    assert images.__all__ == ["image", "coordinates"]
    assert [n for n in vars(images) if not n.startswith("__")] == ["image", "coordinates"]


@pytest.mark.parametrize(
    "kwargs,exc,text",
    [
        ({}, ValueError, r"^image\(\) needs a path \(or imagename= \+ shape=\)$"),
        ({"shape": [4, 4]}, ValueError, r"^image\(\) needs a path"),
        ({"imagename": None, "coordsys": 3}, ValueError, r"^image\(\) needs a path"),
        # The shape is converted before the path is looked at.
        ({"imagename": 5, "shape": "ab"}, TypeError, r"^argument 'shape': "),
        ({"imagename": "x", "shape": [2.0]}, TypeError, r"^argument 'shape': "),
        ({"imagename": "x", "shape": [3, -1]}, OverflowError, r"negative"),
        ({"imagename": "x", "shape": [3], "overwrite": 1}, TypeError, r"^argument 'overwrite': "),
        ({"imagename": 5}, AttributeError, r"__fspath__"),
        ({"imagename": "x", "bogus": 1}, TypeError, r"unexpected keyword argument 'bogus'"),
    ],
)
def test_constructor_argument_errors(kwargs, exc, text):
    with pytest.raises(exc, match=text):
        images.image(**kwargs)


def test_constructor_path_forms(cube, tmp_path, monkeypatch):
    class PathLike:
        def __init__(self, text):
            self.text = text

        def __fspath__(self):
            return self.text

    assert images.image(PathLike(cube)).name() == cube
    with pytest.raises(TypeError):
        images.image(PathLike(b"/x"))
    # Made absolute and lexically normalised.
    monkeypatch.chdir(tmp_path)
    os.mkdir(tmp_path / "a")
    assert images.image("a/../cube.fits").name() == cube
    assert images.image(imagename="./cube.fits", coordsys=3).name() == cube  # no shape: coordsys unused
    missing = str(tmp_path / "missing.im")
    with pytest.raises(RuntimeError, match=r"^.*missing.im: no such image \(not an image table directory or a FITS file\)$"):
        images.image("missing.im")
    # A plain directory is not an image either.
    with pytest.raises(RuntimeError, match="a: no such image"):
        images.image("a")
    assert not os.path.exists(missing)


def test_shape_with_overwrite_false_refuses_an_existing_path(cube):
    before = open(cube, "rb").read()
    with pytest.raises(RuntimeError, match=f"^File {cube} already exists and should not be overwritten$"):
        images.image(cube, shape=[2, 2], overwrite=False)
    with pytest.raises(TypeError, match="coordinates"):
        images.image(cube + ".new", shape=[2, 2], coordsys="not a system")
    assert open(cube, "rb").read() == before
    assert not os.path.exists(cube + ".new")


def test_fits_reads_equal_the_layer_underneath_and_astropy(cube):
    im = images.image(cube)
    assert im.shape() == (3, 2, 4, 6)
    assert repr(im) == f"<image '{cube}' shape [3, 2, 4, 6]>"
    data = im.getdata()
    assert data.dtype == np.float32 and data.shape == (3, 2, 4, 6)
    np.testing.assert_array_equal(data, fits.getdata(cube))
    assert data.flags.writeable and data is not im.getdata()
    assert im.unit() == "'Jy/beam'"
    assert im.imageinfo() == {
        "imagetype": "Intensity",
        "objectname": "",
        "restoringbeam": {
            "major": {"value": pytest.approx(3.6), "unit": "arcsec"},
            "minor": {"value": pytest.approx(1.8), "unit": "arcsec"},
            "positionangle": {"value": 30.0, "unit": "deg"},
        },
    }
    assert im.miscinfo() == {}


def test_toworld_and_topixel_reverse_the_axes_of_the_layer_underneath(cube):
    im = images.image(cube)
    pixels = [(0, 0, 0, 0), (2, 1, 3, 5), (1.5, 0.25, -2.0, 7.75)]
    expected = hooks.to_world(cube, [list(p)[::-1] for p in pixels])
    for pixel, theirs in zip(pixels, expected):
        world = im.toworld(pixel)
        assert isinstance(world, tuple) and all(type(v) is float for v in world)
        assert list(world) == theirs[::-1]
        assert list(im.topixel(world)) == hooks.to_pixel(cube, [list(world)[::-1]])[0][::-1]
        np.testing.assert_allclose(im.topixel(world), pixel, atol=1e-9)
    assert im.toworld((0, 0, 0, 0)) == im.toworld((0.0, np.float32(0), np.int64(0), 0.0))


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda im: im.toworld([0, 0, 0, 0]), TypeError, r"^argument 'pixel': "),
        (lambda im: im.topixel(np.zeros(4)), TypeError, r"^argument 'world': "),
        (lambda im: im.toworld(()), RuntimeError, r"^pixel/world vector length 0, image has 4 axes$"),
        (lambda im: im.topixel((1.0, 2.0)), RuntimeError, r"^pixel/world vector length 2, image has 4 axes$"),
        (lambda im: im.toworld((0, 0, "a", 0)), TypeError, r"must be real number"),
        (lambda im: im.toworld(), TypeError, r"missing 1 required positional argument: 'pixel'"),
        (lambda im: im.topixel((0.0, 0.0, 1.0, 3.8)), RuntimeError, r"outside the projection hemisphere"),
    ],
)
def test_conversion_errors(cube, call, exc, text):
    with pytest.raises(exc, match=text):
        call(images.image(cube))


def test_coordinate_getters_run_last_coordinate_first(cube):
    cs = images.image(cube).coordinates()
    assert type(cs) is images.coordinates
    inc = cs.get_increment()
    # spectral (a float), Stokes (an array of one), direction (radians of the FITS degrees)
    assert inc[0] == 1e6 and type(inc[0]) is float
    np.testing.assert_array_equal(inc[1], [1.0])
    np.testing.assert_allclose(inc[2], np.radians([-0.01, 0.01]))
    assert [type(v) for v in inc[1:]] == [np.ndarray, np.ndarray] and inc[2].dtype == np.float64
    pix = cs.get_referencepixel()
    assert pix[0] == 1.0 and list(pix[1]) == [0.0] and list(pix[2]) == [4.0, 2.0]
    val = cs.get_referencevalue()
    assert val[0] == 1.4e9 and list(val[1]) == [1.0]
    np.testing.assert_allclose(val[2], np.radians([30.0, -40.0]))
    # New arrays every time.
    inc[2][0] = 99.0
    assert cs.get_increment()[2][0] != 99.0


def test_coordinate_setters_follow_the_reversed_list(cube):
    im = images.image(cube)
    before = im.toworld((1, 0, 2, 3))
    cs = im.coordinates()
    other = im.coordinates()
    base = cs.get_referencepixel()

    cs.set_referencepixel(base)  # the same values: nothing changes
    assert _same(cs.get_referencepixel(), base)
    # The first of four entries has no coordinate and is ignored; entries of the wrong
    # length (for the Stokes and the direction coordinate) are skipped.
    cs.set_referencepixel([[9.0], 7.0, [1.0, 2.0], [5.0, 5.0, 5.0]])
    assert _same(cs.get_referencepixel(), [7.0, np.array([0.0]), np.array([4.0, 2.0])])
    # A short list is matched from its end against the first coordinates.
    cs.set_referencepixel([[3.0], (10.0, 11.0)])
    assert _same(cs.get_referencepixel(), [7.0, np.array([3.0]), np.array([10.0, 11.0])])
    # A scalar and a one-value list do the same; NumPy arrays and scalars count.
    cs.set_increment([np.float64(5.0), np.array([2.0]), np.array([-1e-4, 1e-4])])
    assert _same(cs.get_increment(), [5.0, np.array([2.0]), np.array([-1e-4, 1e-4])])
    cs.set_referencevalue(iter([[2e9], 1, [0.5, 0.25]]))
    assert _same(cs.get_referencevalue(), [2e9, np.array([1.0]), np.array([0.5, 0.25])])
    # The record follows the new values.
    record = cs.dict()
    assert list(record["direction0"]["crpix"]) == [10.0, 11.0]
    assert list(record["spectral2"]["crval"]) == [2e9]

    # The image and a second snapshot are untouched.
    assert im.toworld((1, 0, 2, 3)) == before
    assert _same(other.get_referencepixel(), base)


@pytest.mark.parametrize(
    "value,text",
    [
        (5.0, "not iterable"),
        (["abc"], "str"),
        ([[1.0, "x"]], "must be real number"),
        ([object()], "object"),
    ],
)
def test_setter_conversion_errors_change_nothing(cube, value, text):
    cs = images.image(cube).coordinates()
    before = cs.get_increment()
    with pytest.raises(TypeError, match=text):
        cs.set_increment(value)
    assert _same(cs.get_increment(), before)


def test_setter_error_raised_while_iterating_is_raised(cube):
    cs = images.image(cube).coordinates()

    def values():
        yield 1.0
        raise KeyError("midway")

    with pytest.raises(KeyError, match="midway"):
        cs.set_referencepixel(values())
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'value'"):
        cs.set_referencepixel()


def test_coordinates_attributes(cube):
    cs = images.image(cube).coordinates()
    with pytest.raises(AttributeError) as info:
        cs.foo
    assert str(info.value) == "foo"
    record = cs._csys
    assert record.keys() == cs.dict().keys()
    assert list(record)[:2] == ["direction0", "pixelmap0"]
    assert list(record["direction0"]["_image_axes"]) == [2, 3]
    assert callable(cs.dict) and cs.dict.__self__ is cs
    with pytest.raises(TypeError, match="cannot create 'tavorine.images.coordinates' instances"):
        images.coordinates()


def test_python_code_run_by_a_conversion_may_call_the_same_object(cube):
    im = images.image(cube)
    cs = im.coordinates()

    class CallsBack:
        def __float__(self):
            im.toworld((0, 0, 0, 0))
            im.getdata()
            return 1.0

        def __iter__(self):
            cs.set_increment(cs.get_increment())
            return iter([cs.get_increment()[0]])

    assert len(im.toworld((CallsBack(), 0, 0, 0))) == 4
    cs.set_increment(CallsBack())
    with pytest.raises(ValueError, match="putdata expects an array"):
        im.putdata(CallsBack())


def _same(got, expected):
    if len(got) != len(expected):
        return False
    for a, b in zip(got, expected):
        if type(a) is not type(b) or not np.array_equal(a, b):
            return False
    return True


# ---------------------------------------------------------------------------------------
# Image tables made from a shape


def test_new_image_table_from_a_shape(tmp_path):
    path = str(tmp_path / "new.im")
    im = images.image(path, shape=[2, 3, 4, 5])
    assert im.shape() == (2, 3, 4, 5) and im.name() == path
    data = im.getdata()
    assert data.dtype == np.float32 and data.shape == (2, 3, 4, 5) and not data.any()
    assert im.unit() == "''"
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": ""}
    assert im.miscinfo() == {}
    # What the layer underneath reads from the same table.
    shape, unit, imageinfo, miscinfo, record = hooks.image_meta(path)
    assert (shape, unit, imageinfo, miscinfo) == (im.shape(), im.unit(), im.imageinfo(), im.miscinfo())
    assert im.coordinates().dict().keys() == record.keys()
    # The default system of four axes: spectral, Stokes, direction.
    cs = im.coordinates()
    assert _same(cs.get_increment(), [1000.0, np.array([1.0]), np.array([-1.0, 1.0])])
    assert _same(cs.get_referencepixel(), [1.0, np.array([0.0]), np.array([2.0, 2.0])])
    stored = cs.dict()
    cs.set_referencepixel(cs.get_referencepixel())
    assert _equal_records(cs.dict(), stored)
    # Overwriting (the default) replaces the image table.
    again = images.image(path, shape=[3])
    assert again.shape() == (3,) and images.image(path).shape() == (3,)


def test_coordsys_given_to_the_constructor_is_written(tmp_path):
    source = images.image(str(tmp_path / "a.im"), shape=[2, 8, 8])
    cs = source.coordinates()
    cs.set_referencevalue([[2.0], [0.5, -0.25]])
    made = images.image(str(tmp_path / "b.im"), shape=[2, 8, 8], coordsys=cs)
    assert _same(made.coordinates().get_referencevalue(), cs.get_referencevalue())
    record = hooks.image_meta(str(tmp_path / "b.im"))[4]
    assert list(record["direction0"]["crval"]) == [0.5, -0.25]
    assert source.toworld((0, 0, 0)) != made.toworld((0, 0, 0))
    # At the reference pixel: latitude, longitude (NumPy order), arcminutes as radians.
    np.testing.assert_allclose(made.toworld((0, 4, 4))[1:], np.radians([-0.25 / 60, 0.5 / 60]), rtol=1e-12)


def test_putdata_on_an_image_table(tmp_path):
    path = str(tmp_path / "p.im")
    im = images.image(path, shape=[3, 4])
    im.putdata(np.arange(12, dtype=np.int64).reshape(3, 4))
    data = im.getdata()
    assert data.dtype == np.float32
    np.testing.assert_array_equal(data, np.arange(12).reshape(3, 4))
    np.testing.assert_array_equal(hooks.image_data(path), data)
    im.putdata([[0.5] * 4] * 3)  # nested lists are arrays too
    assert (im.getdata() == 0.5).all()
    # Every real dtype, the ones without a type of their own and either byte order included;
    # int64 keeps its full width until the conversion to Float.
    for dtype in ("u1", "i2", "u2", "i4", "u4", "i8", "f4", "f8", "i1", "u8", "f2", ">f8", ">i4"):
        im.putdata(np.full((3, 4), 3, dtype))
        assert (im.getdata() == 3).all(), dtype
    im.putdata(np.full((3, 4), 2**40 + 1))
    assert (im.getdata() == np.float32(2**40)).all()


def test_putdata_and_saveas_store_the_raster_as_its_little_endian_floats(tmp_path):
    # An image table keeps its raster as one stretch of little-endian float32 in
    # table.f0_TSM0, whichever layout the array has and whichever road wrote it.
    rng = np.random.default_rng(7)
    base = rng.standard_normal((2, 5, 6)).astype(np.float32)
    layouts = {
        "C order": base,
        "Fortran order": np.asfortranarray(base),
        "strided": np.repeat(base, 2, axis=2)[:, :, ::2],
        "reversed": base[::-1, ::-1, ::-1].copy()[::-1, ::-1, ::-1],
        "big-endian": base.astype(">f4"),
        "float64": base.astype(np.float64),
        "list": base.tolist(),
    }
    path = str(tmp_path / "p.im")
    im = images.image(path, shape=[2, 5, 6])
    for name, data in layouts.items():
        im.putdata(np.zeros((2, 5, 6), np.float32))
        im.putdata(data)
        np.testing.assert_array_equal(im.getdata(), base, err_msg=name)
        with open(os.path.join(path, "table.f0_TSM0"), "rb") as f:
            assert f.read() == base.astype("<f4").tobytes(), name
    fits_path = str(tmp_path / "p.fits")
    im.tofits(fits_path)
    for source in (path, fits_path):
        copy = str(tmp_path / "copy.im")
        images.image(source).saveas(copy)
        with open(os.path.join(copy, "table.f0_TSM0"), "rb") as f:
            assert f.read() == base.astype("<f4").tobytes(), source
        np.testing.assert_array_equal(images.image(copy).getdata(), base)


@pytest.mark.parametrize(
    "data,exc,text",
    [
        (np.zeros((4, 3), np.float32), RuntimeError,
         r"^putdata: array shape \[4, 3\] does not match the image \[3, 4\]$"),
        (3.0, ValueError, r"^putdata expects an array$"),
        (None, ValueError, r"^putdata expects an array$"),
        ({"a": 1}, ValueError, r"^putdata expects an array$"),
        (np.float32(1.0), ValueError, r"^putdata expects an array$"),
        (np.zeros((4, 3)), RuntimeError, r"^putdata: array shape \[4, 3\] does not match the image \[3, 4\]$"),
        (np.zeros(12), RuntimeError, r"^putdata: array shape \[12\] does not match the image \[3, 4\]$"),
        (np.zeros((3, 4), np.complex64), RuntimeError,
         r"^putdata: invalid data type Array<Complex> for an image that stores Float$"),
        (np.zeros((3, 4), bool), RuntimeError, r"^putdata: invalid data type Array<Bool> "),
        (np.full((3, 4), "a"), RuntimeError, r"^putdata: invalid data type Array<String> "),
    ],
)
def test_putdata_errors_leave_the_raster(tmp_path, data, exc, text):
    im = images.image(str(tmp_path / "e.im"), shape=[3, 4])
    im.putdata(np.ones((3, 4)))
    with pytest.raises(exc, match=text):
        im.putdata(data)
    assert (im.getdata() == 1).all()


def test_putdata_refuses_a_fits_file(cube):
    before = open(cube, "rb").read()
    im = images.image(cube)
    with pytest.raises(RuntimeError, match="cannot putdata into a FITS file$"):
        im.putdata(np.zeros((3, 2, 4, 6), np.float32))
    assert open(cube, "rb").read() == before


def test_saveas_writes_what_the_image_holds(tmp_path, cube):
    for source in (images.image(cube), _filled(tmp_path / "src.im")):
        target = str(tmp_path / (os.path.basename(source.name()) + ".copy"))
        source.saveas(target)
        copy = images.image(target)
        assert copy.shape() == source.shape() and copy.unit() == source.unit()
        np.testing.assert_array_equal(copy.getdata(), source.getdata().astype(np.float32))
        assert copy.getdata().dtype == np.float32
        np.testing.assert_array_equal(hooks.image_data(target), copy.getdata())
        assert copy.toworld((1, 1, 1)[: len(copy.shape())] + (0,) * (len(copy.shape()) - 3)) == source.toworld(
            (1, 1, 1)[: len(source.shape())] + (0,) * (len(source.shape()) - 3)
        )
    with pytest.raises(TypeError, match="^argument 'filename': "):
        source.saveas(pathlib_path(tmp_path / "x.im"))
    # The image being saved is never replaced by its own copy.
    with pytest.raises(RuntimeError):
        source.saveas(source.name())
    np.testing.assert_array_equal(source.getdata(), np.arange(24).reshape(2, 3, 4))


def test_two_threads_read_while_a_third_writes(tmp_path):
    im = images.image(str(tmp_path / "t.im"), shape=[32, 32])
    im.putdata(np.zeros((32, 32)))
    failures = []
    start = threading.Barrier(3)

    def reader():
        start.wait()
        for _ in range(60):
            data = im.getdata()
            # Each raster the writer stores is one constant: a mixed one was torn.
            if data.min() != data.max() or data[0, 0] not in range(41):
                failures.append(data)
            im.toworld((1, 2))

    def writer():
        start.wait()
        for value in range(1, 41):
            im.putdata(np.full((32, 32), value, np.int32))

    threads = [threading.Thread(target=reader), threading.Thread(target=reader), threading.Thread(target=writer)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert not any(t.is_alive() for t in threads)
    assert not failures
    assert (im.getdata() == 40).all()


def _filled(path):
    im = images.image(str(path), shape=[2, 3, 4])
    im.putdata(np.arange(24).reshape(2, 3, 4))
    return im


def pathlib_path(p):
    import pathlib

    return pathlib.Path(p)


def _equal_records(a, b):
    if not isinstance(a, dict):
        return np.array_equal(a, b) if isinstance(a, np.ndarray) else a == b
    return list(a) == list(b) and all(_equal_records(a[k], b[k]) for k in a)


def test_an_image_table_of_another_element_type_reads_as_stored(tmp_path):
    """A table written elsewhere, with an Int raster column: getdata keeps the type."""
    system = images.image(str(tmp_path / "src.im"), shape=[3, 4]).coordinates().dict()
    path = str(tmp_path / "int.im")
    desc = tavorine.tables.maketabdesc([tavorine.tables.makearrcoldesc("pixels", 0, shape=[3, 4], valuetype="int")])
    t = tavorine.tables.table(path, desc, nrow=1)
    t.putcell("pixels", 0, np.arange(12, dtype=np.int32).reshape(3, 4))
    t.putkeyword("coords", system)
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\nSubType = \n\n")
    im = images.image(path)
    data = im.getdata()
    assert data.dtype == np.int32
    np.testing.assert_array_equal(data, np.arange(12).reshape(3, 4))
    # The copy holds the values getdata gives: a Double raster, which holds every Int.
    t = tavorine.tables.table(path, readonly=False)
    t.putcell("pixels", 0, np.arange(12, dtype=np.int32).reshape(3, 4) + (1 << 30))
    t.close()
    images.image(path).saveas(str(tmp_path / "copy.im"))
    copy = images.image(str(tmp_path / "copy.im")).getdata()
    assert copy.dtype == np.float64
    np.testing.assert_array_equal(copy, np.arange(12).reshape(3, 4) + (1 << 30))


def test_putdata_into_a_double_raster_keeps_its_precision(tmp_path):
    system = images.image(str(tmp_path / "src.im"), shape=[3, 4]).coordinates().dict()
    path = str(tmp_path / "double.im")
    desc = tavorine.tables.maketabdesc([tavorine.tables.makearrcoldesc("pixels", 0.0, shape=[3, 4])])
    t = tavorine.tables.table(path, desc, nrow=1)
    t.putcell("pixels", 0, np.zeros((3, 4)))
    t.putkeyword("coords", system)
    t.close()
    with open(os.path.join(path, "table.info"), "w") as f:
        f.write("Type = Image\nSubType = \n\n")
    im = images.image(path)
    values = np.arange(12).reshape(3, 4) / 3
    im.putdata(values)
    assert im.getdata().dtype == np.float64
    np.testing.assert_array_equal(im.getdata(), values)


@pytest.mark.parametrize(
    "shape, text",
    [
        ([2**31, 2**31], r"too many elements"),
        ([1] * 21, r"at most 20 axes"),
    ],
)
def test_shapes_no_image_can_hold_are_refused_before_anything_is_made(tmp_path, shape, text):
    path = tmp_path / "big.im"
    with pytest.raises(RuntimeError, match=text):
        images.image(str(path), shape=shape)
    assert not path.exists()


def astropy_world(header, pixels):
    """World coordinates of NumPy-order pixels as astropy reads the header: NumPy order,
    sky directions in radians (as `toworld` gives them), right ascension in [0, 2 pi)."""
    wcs = pytest.importorskip("astropy.wcs").WCS(header)
    out = []
    for pixel in pixels:
        world = [float(v) for v in wcs.pixel_to_world_values(*pixel[::-1])]
        for axis, ctype in enumerate(wcs.wcs.ctype):
            if ctype[:4] in ("RA--", "DEC-"):
                world[axis] = np.radians(world[axis]) % (2 * np.pi if ctype.startswith("RA") else np.inf)
        out.append(world[::-1])
    return np.array(out)


def test_tofits_writes_what_astropy_reads(tmp_path, cube):
    table = _filled(tmp_path / "t.im")
    for im in (images.image(cube), table):
        ours = str(tmp_path / "ours.fits")
        im.tofits(ours)
        back = images.image(ours)
        assert back.shape() == im.shape() and back.unit() == im.unit()
        np.testing.assert_array_equal(back.getdata(), im.getdata())
        np.testing.assert_array_equal(fits.getdata(ours), im.getdata())
        header = fits.getheader(ours)
        assert [header[f"NAXIS{i}"] for i in range(header["NAXIS"], 0, -1)] == list(im.shape())
        assert header.get("BUNIT", "") == im.unit().strip("'")
        # Every pixel lies where astropy's reading of the written header puts it: for the
        # FITS cube, where its reading of the original header does; for the image table,
        # where the table's coordinates do.
        pixels = [tuple(0 for _ in im.shape()), tuple(n - 1 for n in im.shape()), tuple(n // 2 for n in im.shape())]
        if im is table:
            expected = np.array([im.toworld(p) for p in pixels], float)
            expected[:, -2:] %= [np.inf, 2 * np.pi]
        else:
            expected = astropy_world(fits.getheader(cube), pixels)
        np.testing.assert_allclose(astropy_world(header, pixels), expected, rtol=1e-12, atol=1e-12)
    with pytest.raises(TypeError, match="^argument 'filename': "):
        table.tofits(None)
    with pytest.raises(RuntimeError):
        table.tofits(str(tmp_path))  # a directory


# ---------------------------------------------------------------------------------------
# Regridding and in-memory images


def test_regrid_onto_its_own_system_and_shape(tmp_path):
    source = _filled(tmp_path / "r.im")
    for axes in ([0, 1], [2], [], [1, 1, 0]):
        out = source.regrid(axes, source.coordinates())
        assert out.shape() == source.shape() and out.name() == ""
        assert repr(out) == "<image '' shape [2, 3, 4]>"
        data = out.getdata()
        assert data.dtype == np.float32
        np.testing.assert_allclose(data, source.getdata(), atol=1e-4)
        assert out.unit() == source.unit() and out.imageinfo() == source.imageinfo()


def test_regrid_half_a_pixel_along_an_interpolated_axis(tmp_path):
    source = images.image(str(tmp_path / "h.im"), shape=[4, 6])
    values = np.arange(24, dtype=np.float32).reshape(4, 6) ** 2
    source.putdata(values)
    target = source.coordinates()
    pixel = target.get_referencepixel()[0]  # the direction: longitude, latitude pixel
    target.set_referencepixel([pixel - [0.5, 0.0]])
    out = source.regrid([1], target, outshape=[4, 5]).getdata()
    # Output pixel x sits at source x + 0.5 along the last NumPy axis (longitude).
    np.testing.assert_allclose(out, (values[:, :-1] + values[:, 1:]) / 2, rtol=1e-5)
    # Along a nearest axis it is one of the two neighbours, never their mean.
    nearest = source.regrid([], target, outshape=[4, 5]).getdata()
    assert ((nearest == values[:, :-1]) | (nearest == values[:, 1:])).all()


@pytest.mark.parametrize("axes,outshape", [([1, 2], [2, 3, 4]), ([0], [3, 2, 5]), ([], [2, 4, 3])])
def test_regrid_equals_the_layer_underneath(tmp_path, axes, outshape):
    source = _filled(tmp_path / "s.im")
    shift = [0.0, 0.3, -0.7]  # per NumPy axis
    target = source.coordinates()
    stokes, direction = target.get_referencepixel()
    target.set_referencepixel([stokes - shift[0], direction - [shift[2], shift[1]]])
    ours = source.regrid(axes, target, outshape).getdata()
    np.testing.assert_array_equal(ours, hooks.regrid(source.name(), axes, outshape, shift))
    assert ours.shape == tuple(outshape) and ours.any()


@pytest.mark.parametrize(
    "call,exc,text",
    [
        (lambda im, cs: im.regrid([0], cs, outshape=[3]), RuntimeError, r"r.im: regrid outshape \[3\] must have 2 axes$"),
        (lambda im, cs: im.regrid([0, 2], cs), RuntimeError, r"^regrid axis 2 is out of range \(the image has 2 axes\)$"),
        (lambda im, cs: im.regrid("01", cs), TypeError, r"^argument 'axes': "),
        (lambda im, cs: im.regrid([-1], cs), OverflowError, "negative"),
        (lambda im, cs: im.regrid([0], cs, outshape=[2.5, 3]), TypeError, r"^argument 'outshape': "),
        (lambda im, cs: im.regrid([0], 7), TypeError, r"coordinates"),
        (lambda im, cs: im.regrid([0]), TypeError, r"missing 1 required positional argument: 'coordsys'"),
    ],
)
def test_regrid_errors(tmp_path, call, exc, text):
    im = images.image(str(tmp_path / "r.im"), shape=[3, 4])
    with pytest.raises(exc, match=text):
        call(im, im.coordinates())


def test_an_in_memory_image_takes_putdata_and_writes_copies(tmp_path):
    source = _filled(tmp_path / "m.im")
    memory = source.regrid([0, 1, 2], source.coordinates())
    memory.putdata(np.full((2, 3, 4), 7, np.int16))
    data = memory.getdata()
    assert data.dtype == np.float32 and (data == 7).all()
    assert (source.getdata() != 7).any()  # the source is not touched
    with pytest.raises(RuntimeError, match=r"^putdata: array shape \[3, 4\] does not match the image \[2, 3, 4\]$"):
        memory.putdata(np.zeros((3, 4)))
    memory.saveas(str(tmp_path / "saved.im"))
    memory.tofits(str(tmp_path / "saved.fits"))
    for path in ("saved.im", "saved.fits"):
        back = images.image(str(tmp_path / path))
        assert (back.getdata() == 7).all()
        np.testing.assert_allclose(back.toworld((1, 2, 3)), memory.toworld((1, 2, 3)), rtol=1e-6)
