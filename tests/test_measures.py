import inspect
import math
import sys

import pytest

import tavorine
from tavorine import quanta
from tavorine.measures import is_measure, measures

SITE = ("WGS84", 0.12, 0.92, {"value": 50.0, "unit": "m"})
EPOCH_MJD = 60000.25


def framed():
    dm = measures()
    assert dm.do_frame(dm.position(*SITE)) is True
    assert dm.doframe(dm.epoch("utc", {"value": EPOCH_MJD, "unit": "d"})) is True
    return dm


def test_submodule_layout_and_signatures():
    assert sys.modules["tavorine.measures"] is tavorine.measures
    assert tavorine.measures.__all__ == ["measures", "is_measure"]
    dm = measures()
    assert str(inspect.signature(measures)) == "()"
    assert str(inspect.signature(dm.position)) == "(refer, v0, v1, v2)"
    assert str(inspect.signature(is_measure)) == "(v)"
    assert dm.do_frame.__doc__.startswith("`do_frame(m)` / `doframe(m)`")
    with pytest.raises(TypeError):
        measures(1)
    with pytest.raises(TypeError):
        dm.epoch("UTC")
    with pytest.raises(TypeError):
        dm.epoch(refer="UTC", quantity=1)


def test_builders_give_measure_dicts():
    dm = measures()
    assert dm.direction("j2000", 1, 0.5) == {
        "type": "direction", "refer": "J2000",
        "m0": {"value": 1.0, "unit": "rad"}, "m1": {"value": 0.5, "unit": "rad"}}
    assert dm.direction("AZEL", quanta.quantity(90, "deg"), {"value": -30, "unit": "deg"})["m0"]["value"] == \
        pytest.approx(math.pi / 2)
    assert dm.epoch("gmst1", {"value": 59000.5, "unit": "d"}) == {
        "type": "epoch", "refer": "GMST1", "m0": {"value": 59000.5, "unit": "d"}}
    assert dm.epoch("TAI", quanta.quantity(86400 * 3, "s"))["m0"]["value"] == 3.0
    itrf = dm.position("itrf", {"value": 1.0, "unit": "km"}, {"value": 0, "unit": "m"}, {"value": 3, "unit": "m"})
    assert list(itrf) == ["type", "refer", "m0", "m1", "m2"]
    assert itrf["refer"] == "ITRF"
    assert [itrf[k]["unit"] for k in ("m0", "m1", "m2")] == ["rad", "rad", "m"]
    assert itrf["m0"]["value"] == 1000.0
    values = dm.get_value(itrf)
    assert [q.get_unit() for q in values] == ["rad", "rad", "m"]
    assert [q.get_value() for q in values] == [1000.0, 0.0, 3.0]
    assert [q.get_unit() for q in dm.get_value(dm.epoch("UTC", {"value": 1, "unit": "d"}))] == ["d"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda dm: dm.epoch("UTC", 1.0), ValueError, "quantity error: unit d is not conforming to rad"),
    (lambda dm: dm.epoch("UT0", {"value": 1, "unit": "d"}), ValueError, "bad reference type: UT0"),
    (lambda dm: dm.epoch("", {"value": 1, "unit": "d"}), ValueError, "bad reference type: "),
    (lambda dm: dm.epoch("UT0", 1.0), ValueError, "quantity error: unit d is not conforming to rad"),
    (lambda dm: dm.direction("FK5", 1, 2), ValueError, "bad reference type: FK5"),
    (lambda dm: dm.direction("J2000", 1, {"value": 1, "unit": "m"}), ValueError,
     "quantity error: unit rad is not conforming to m"),
    (lambda dm: dm.position("GEO", 1, 2, 3), ValueError, "bad reference type: GEO"),
    (lambda dm: dm.position("WGS84", 1, 2, 3), ValueError, "quantity error: unit m is not conforming to rad"),
    (lambda dm: dm.direction("J2000", "1deg", 0), TypeError, "expected a Quantity, dict or number"),
    (lambda dm: dm.direction("J2000", None, 0), TypeError, "expected a Quantity, dict or number"),
    (lambda dm: dm.direction("J2000", {"unit": "deg"}, 0), ValueError, "quantity dict has no 'value'"),
    (lambda dm: dm.direction("J2000", {"value": 1, "unit": "furlongs"}, 0), RuntimeError, None),
    (lambda dm: dm.direction("J2000", {"value": 1, "unit": 5}, 0), TypeError, None),
    (lambda dm: dm.direction(5, 1, 0), TypeError, None),
])
def test_builder_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(measures())
    if message is not None:
        assert str(info.value) == message


@pytest.mark.parametrize("m,refer,exc,message", [
    ({"refer": "UTC"}, "UTC", ValueError, "measure dict has no 'type'"),
    ({"type": "epoch"}, "UTC", ValueError, "measure dict has no 'refer'"),
    ({"type": "Epoch", "refer": "UTC"}, "UTC", ValueError, "bad measure type Epoch"),
    ({"type": "epoch", "refer": "UTC", "m0": {"unit": "d"}}, "UTC", ValueError,
     "measure component has no 'value'"),
    ({"type": "epoch", "refer": "UTC", "m0": 5.0}, "UTC", TypeError, None),
    ({"type": 1, "refer": "UTC"}, "UTC", TypeError, None),
    ({"type": "epoch", "refer": "UTC", "m0": {"value": "x"}}, "UTC", TypeError, None),
    ([("type", "epoch")], "UTC", TypeError, "argument 'm'"),
    ({"type": "epoch", "refer": "UTC"}, 5, TypeError, "argument 'refer'"),
])
def test_measure_dict_errors(m, refer, exc, message):
    with pytest.raises(exc) as info:
        measures().measure(m, refer)
    if message is not None:
        assert str(info.value).startswith(message)


@pytest.mark.parametrize("refer,target,result,exc,message", [
    ("TDB", "tdb", "TDB", None, None),
    ("UTC", "UT2", None, RuntimeError,
     "conversion error: epoch UTC -> UT2: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted"),
    ("UT2", "GMST", None, RuntimeError,
     "conversion error: epoch UT2 -> GMST: only UTC, TAI, UT1, TT, TDB and TCG epochs are converted"),
    ("LAST", "UTC", None, RuntimeError, "conversion error: epoch LAST -> UTC: a sidereal time converts only to itself"),
    ("utc", "TAI", None, ValueError, "bad reference type: TAI"),
])
def test_epoch_conversions(refer, target, result, exc, message):
    dm = framed()
    m = {"type": "epoch", "refer": refer, "m0": {"value": 59000.5, "unit": "d"}}
    if exc is None:
        assert dm.measure(m, target) == {"type": "epoch", "refer": result, "m0": {"value": 59000.5, "unit": "d"}}
    else:
        with pytest.raises(exc, match=f"^{message}$"):
            dm.measure(m, target)


TIME_SCALES = {"UTC": "utc", "TAI": "tai", "UT1": "ut1", "TT": "tt", "TDT": "tt", "TDB": "tdb", "TCG": "tcg"}


@pytest.mark.parametrize("mjd", [51544.5, 57753.5, 57754.5, 60000.25])  # 2000, each side of a leap second, 2023
@pytest.mark.parametrize("source,target", [
    ("UTC", "TAI"), ("TAI", "UTC"), ("UTC", "TT"), ("TT", "UTC"), ("TAI", "TDT"),
    ("UTC", "UT1"), ("UT1", "UTC"), ("TAI", "UT1"), ("UT1", "TT"), ("UTC", "TDB"), ("TDB", "TAI"), ("TCG", "UTC"),
])
def test_time_scales_agree_with_astropy(mjd, source, target):
    from astropy import time
    from astropy.utils import iers
    iers.conf.auto_download = False
    expected = getattr(time.Time(mjd, format="mjd", scale=TIME_SCALES[source]), TIME_SCALES[target]).mjd
    dm = measures()
    got = dm.measure(dm.epoch(source, {"value": mjd, "unit": "d"}), target.lower())
    assert got["refer"] == target
    # UT1 - UTC comes from our own Earth-orientation table: allow a millisecond there.
    tolerance = 1e-3 if "UT1" in (source, target) else 1e-6
    assert abs(got["m0"]["value"] - expected) * 86400 < tolerance


def test_frame_epoch_in_another_time_scale():
    from astropy import time
    src = measures().direction("J2000", 1.0, 0.5)
    expected = framed().measure(src, "AZEL")
    tdb_ahead = (time.Time(EPOCH_MJD, format="mjd", scale="utc").tdb.mjd - EPOCH_MJD) * 86400
    for refer, ahead in [("TAI", 37.0), ("TT", 69.184), ("TDB", tdb_ahead)]:
        dm = framed()
        dm.do_frame(dm.epoch(refer, {"value": EPOCH_MJD * 86400 + ahead, "unit": "s"}))
        got = dm.measure(src, "AZEL")
        for axis in ("m0", "m1"):
            assert got[axis]["value"] == pytest.approx(expected[axis]["value"], abs=1e-9)
    for refer in ("UT2", "GMST"):
        dm = framed()
        dm.do_frame(dm.epoch(refer, {"value": EPOCH_MJD, "unit": "d"}))
        with pytest.raises(RuntimeError, match=f"^conversion error: epoch frame in {refer}: only UTC"):
            dm.measure(src, "AZEL")


def test_position_conversions():
    dm = measures()
    itrf = dm.position("ITRF", {"value": 1, "unit": "m"}, {"value": 2, "unit": "m"}, {"value": 3, "unit": "m"})
    assert dm.measure(itrf, "itrf") == itrf
    with pytest.raises(ValueError, match="^bad reference type: WGS84$"):
        dm.measure(itrf, "WGS84")
    with pytest.raises(ValueError, match="^bad reference type: ITRF$"):
        dm.measure(dict(itrf, refer="itrf"), "ITRF")


def test_direction_needs_the_frame_and_round_trips():
    src = measures().direction("J2000", 1.0, 0.5)
    with pytest.raises(RuntimeError, match="^missing frame information: position frame required for AZEL$"):
        measures().measure(src, "AZEL")
    dm = measures()
    dm.do_frame(dm.epoch("UTC", {"value": EPOCH_MJD, "unit": "d"}))
    with pytest.raises(RuntimeError, match="position frame required"):
        dm.measure(src, "AZEL")

    dm = framed()
    azel = dm.measure(src, "azel")
    assert azel["refer"] == "AZEL" and list(azel) == ["type", "refer", "m0", "m1"]
    assert -math.pi < azel["m0"]["value"] <= math.pi
    back = dm.measure(azel, "J2000")
    assert back["m0"]["value"] == pytest.approx(1.0, abs=1e-10)
    assert back["m1"]["value"] == pytest.approx(0.5, abs=1e-10)
    with pytest.raises(RuntimeError, match="^conversion error: direction J2000 -> ICRS is not in the supported subset$"):
        dm.measure(src, "ICRS")

    # A second position replaces the first; components missing from a dict are zero.
    moved = framed()
    moved.do_frame({"type": "position", "refer": "WGS84", "m0": {"value": 2.0}})
    moved.do_frame(moved.position(*SITE))
    assert moved.measure(src, "AZEL") == azel
    sparse = measures()
    sparse.do_frame({"type": "position", "refer": "WGS84"})
    sparse.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": EPOCH_MJD}})
    zero_site = measures()
    zero_site.do_frame(zero_site.position("WGS84", 0, 0, {"value": 0, "unit": "m"}))
    zero_site.do_frame(zero_site.epoch("UTC", {"value": EPOCH_MJD, "unit": "d"}))
    assert sparse.measure(src, "AZEL") == zero_site.measure(src, "AZEL")

    # The frame is stored as given and checked only when a site is needed.
    bad = framed()
    bad.do_frame({"type": "position", "refer": "itrf", "m0": {"value": 6e6}})
    with pytest.raises(ValueError, match="^bad reference type: itrf$"):
        bad.measure(src, "AZEL")
    # A failed do_frame leaves the frame as it was.
    with pytest.raises(ValueError):
        bad.do_frame({"type": "position", "refer": "WGS84", "m0": {}})
    with pytest.raises(ValueError, match="itrf"):
        bad.measure(src, "AZEL")


def test_non_finite_values_fail_as_conversion_errors():
    dm = framed()
    for value in (math.nan, math.inf):
        with pytest.raises(RuntimeError, match="^conversion error: non-finite direction$"):
            dm.measure(dm.direction("J2000", value, 0.5), "AZEL")
    dm.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": math.nan}})
    with pytest.raises(RuntimeError, match="^conversion error: non-finite epoch$"):
        dm.measure(dm.direction("J2000", 1.0, 0.5), "AZEL")
    dm.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": -3e6}})
    with pytest.raises(RuntimeError, match=r"^conversion error: time scale conversion failed \(status -1\)$"):
        dm.measure(dm.direction("J2000", 1.0, 0.5), "AZEL")


def test_posangle():
    dm = measures()
    north = dm.posangle(dm.direction("J2000", 1.0, 0.2), dm.direction("J2000", 1.0, 0.3))
    assert north.get_unit() == "deg" and north.get_value() == 0.0
    east = dm.posangle(dm.direction("J2000", 1.0, 0.0), dm.direction("J2000", 1.0 + 1e-6, 0.0))
    assert east.get_value() == pytest.approx(90.0)
    with pytest.raises(RuntimeError, match="^conversion error: posangle takes direction measures$"):
        dm.posangle(dm.epoch("UTC", {"value": 1, "unit": "d"}), dm.direction("J2000", 1, 0))
    with pytest.raises(RuntimeError, match="missing frame information"):
        dm.posangle(dm.direction("J2000", 1, 0), dm.direction("AZEL", 1, 0.5))
    assert isinstance(framed().posangle(dm.direction("J2000", 1, 0), dm.direction("AZEL", 1, 0.5)).get_value(),
                      float)


class RaisingContains(dict):
    def __contains__(self, key):
        raise KeyError(key)


@pytest.mark.parametrize("value,expected", [
    ({"type": None}, True),
    ({"refer": "J2000"}, False),
    ("direction", False),
    (None, False),
    (RaisingContains(type="epoch"), False),
])
def test_is_measure(value, expected):
    assert is_measure(value) is expected


def test_object_use_is_exclusive_for_do_frame():
    dm = measures()

    class CallsBack:
        def __init__(self, call):
            self.call = call

        def __float__(self):
            self.call()
            return 1.0

    # A shared method while do_frame holds the object, and do_frame while a shared
    # method holds it, both fail at once instead of waiting.
    reading_epoch = CallsBack(lambda: dm.epoch("UTC", {"value": 1, "unit": "d"}))
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        dm.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": reading_epoch}})
    framing = CallsBack(lambda: dm.do_frame({"type": "epoch", "refer": "UTC"}))
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        dm.get_value({"type": "epoch", "refer": "UTC", "m0": {"value": framing}})
    # Both uses were released again.
    assert dm.do_frame({"type": "epoch", "refer": "UTC"}) is True
