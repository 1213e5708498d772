"""Epoch conversions at every leap second of the leap-second table (as erfa, which astropy
uses, holds it), and a microsecond either side, against astropy.time; sidereal times and
the dynamical scales against astropy."""
import erfa
import numpy as np
import pytest
from astropy import time
from astropy.utils import iers

from tavorine.measures import measures

iers.conf.auto_download = False

SCALES = {"UTC": "utc", "TAI": "tai", "TT": "tt", "UT1": "ut1", "TDB": "tdb", "TCG": "tcg"}
# Our Earth-orientation table starts in 1973: UT1 before it is a fixed guess.
FIRST_UT1_MJD = 41684.0
MICROSECOND_DAYS = 1e-6 / 86400.0


def leap_instants():
    """UTC MJDs at which TAI - UTC steps by a whole second (from 1972 on)."""
    table = erfa.leap_seconds.get()
    whole = table[table["year"] >= 1972]
    return [sum(erfa.cal2jd(int(row["year"]), int(row["month"]), 1)) - 2400000.5 for row in whole]


LEAPS = leap_instants()


def reference_values():
    """Each leap instant and a microsecond before and after it, in every scale, from
    astropy. UT1 runs on smoothly through a leap second, so it is astropy's UT1 at the
    instant itself (midnight UTC, which astropy holds exactly) moved by the microsecond:
    astropy's UT1 of the TAI value nearest the instant goes through a UTC that rounds
    across midnight, and is a second off there as this library's was."""
    leap = time.Time(np.array(LEAPS), format="mjd", scale="utc")
    values = {name: [] for name in SCALES}
    for step in (-1, 0, 1):
        tai = time.Time(leap.tai.mjd + step * MICROSECOND_DAYS, format="mjd", scale="tai")
        for name, scale in SCALES.items():
            values[name].append(leap.ut1.mjd + step * MICROSECOND_DAYS if name == "UT1" else getattr(tai, scale).mjd)
    return {name: np.concatenate(v) for name, v in values.items()}, np.concatenate([LEAPS] * 3)


@pytest.mark.parametrize("source,target", [
    ("TAI", "UT1"), ("TT", "UT1"), ("UTC", "UT1"), ("UT1", "TAI"), ("UT1", "UTC"),
    ("TAI", "UTC"), ("UTC", "TAI"), ("TT", "UTC"), ("UTC", "TT"), ("TDB", "UTC"), ("UTC", "TDB"), ("TCG", "UT1"),
])
def test_conversions_at_leap_seconds_agree_with_astropy(source, target):
    assert len(LEAPS) >= 27
    values, leaps = reference_values()
    with_ut1 = "UT1" in (source, target)
    dm = measures()
    for value, want, leap in zip(values[source], values[target], leaps):
        if with_ut1 and leap < FIRST_UT1_MJD:
            continue
        got = dm.measure(dm.epoch(source, {"value": value, "unit": "d"}), target)["m0"]["value"]
        # UT1 - UTC from our own table against astropy's: a few milliseconds in the
        # 1970s, less since; else a few roundings of an MJD (0.6 microseconds each).
        tolerance = 2e-3 if with_ut1 else 3e-6
        assert abs(got - want) * 86400 < tolerance, (source, target, leap, (got - want) * 86400)


@pytest.mark.parametrize("target,kind,model,longitude", [
    ("GMST", "mean", "IAU2006", None),
    ("GMST1", "mean", "IAU1982", None),
    ("GAST", "apparent", "IAU2006A", None),
    ("LMST", "mean", "IAU2006", 0.12),
    ("LAST", "apparent", "IAU2006A", 0.12),
])
@pytest.mark.parametrize("source", ["UTC", "TAI", "TDB"])
def test_sidereal_times_agree_with_astropy(target, kind, model, longitude, source):
    dm = measures()
    if longitude is not None:
        dm.do_frame(dm.position("WGS84", {"value": longitude, "unit": "rad"}, {"value": 0.9, "unit": "rad"},
                                {"value": 10.0, "unit": "m"}))
    for utc_mjd in (51544.5, 57754.0, 60000.3):
        t = time.Time(utc_mjd, format="mjd", scale="utc")
        value = getattr(t, SCALES[source]).mjd
        got = dm.measure(dm.epoch(source, {"value": value, "unit": "d"}), target)
        assert got["refer"] == target and got["m0"]["unit"] == "d"
        m0 = got["m0"]["value"]
        assert np.floor(m0) == np.floor(t.ut1.mjd)
        where = None if longitude is None else np.degrees(longitude)
        hours = t.sidereal_time(kind, "greenwich" if where is None else where, model=model).hour
        gap = (m0 % 1.0) * 24.0 - hours
        assert abs((gap + 12.0) % 24.0 - 12.0) * 3600 < 2e-3


def test_sidereal_refusals():
    dm = measures()
    utc = dm.epoch("UTC", {"value": 60000.3, "unit": "d"})
    for target in ("LAST", "LMST"):
        with pytest.raises(RuntimeError, match=f"^missing frame information: position frame required for {target}$"):
            dm.measure(utc, target)
    gmst = dm.measure(utc, "GMST")
    with pytest.raises(RuntimeError, match="^conversion error: epoch GMST -> UTC: a sidereal time converts only"):
        dm.measure(gmst, "UTC")
    assert dm.measure(gmst, "gmst")["m0"] == gmst["m0"]
