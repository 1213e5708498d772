#!/usr/bin/env python3
"""Cost of one J2000 -> AZEL conversion from Python against the plain ERFA chain.

Runs on the installed module. With a build tree in ./build (or $TAVORINE_BUILD_DIR) it
also builds bench/astro_chain.cpp against that tree's library, when the program is
missing or older than its source, and runs it for the C++ timings (the ERFA chain and
the engine's conversion without Python): an installed module has no library to link,
so without a build tree those lines are left out. Times
`measures.measure(direction, 'AZEL')` through the extension and the first conversion of
a fresh process (which unpacks the Earth-orientation table). Prints ratios, asserts
nothing.
"""
import os
import subprocess
import sys
import time

import native

# The build's module when there is one, else the installed module.
if os.path.isdir(os.path.join(native.BUILD, "python")):
    sys.path.insert(0, os.path.join(native.BUILD, "python"))

FIRST_CALL = """
import time
from tavorine.measures import measures
dm = measures()
dm.do_frame(dm.position('WGS84', 0.12, 0.92, {'value': 50.0, 'unit': 'm'}))
dm.do_frame(dm.epoch('UTC', {'value': 60000.25, 'unit': 'd'}))
src = dm.direction('J2000', 1.0, 0.5)
t = time.perf_counter()
dm.measure(src, 'AZEL')
print((time.perf_counter() - t) * 1e9)
"""


def cxx_timings():
    out = subprocess.run([native.program("astro_chain")], check=True, capture_output=True, text=True)
    return native.fields(out.stdout)


def python_ns_per_call(calls=2000, repeats=5):
    from tavorine.measures import measures
    dm = measures()
    dm.do_frame(dm.position("WGS84", 0.12, 0.92, {"value": 50.0, "unit": "m"}))
    dm.do_frame(dm.epoch("UTC", {"value": 60000.25, "unit": "d"}))
    src = dm.direction("J2000", 1.0, 0.5)
    dm.measure(src, "AZEL")
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        for _ in range(calls):
            dm.measure(src, "AZEL")
        best = min(best, (time.perf_counter() - t) / calls * 1e9)
    return best


def astropy_ns_per_direction(count=10000, repeats=3):
    """astropy's vectorised SkyCoord -> AltAz over `count` directions, per direction, with
    the same site and instant and no refraction; None when astropy cannot run offline."""
    try:
        import numpy as np
        from astropy import units as u
        from astropy.coordinates import AltAz, EarthLocation, SkyCoord
        from astropy.time import Time
        from astropy.utils import iers
    except ImportError:
        return None
    iers.conf.auto_download = False
    iers.conf.iers_degraded_accuracy = "ignore"
    site = EarthLocation.from_geodetic(0.12 * u.rad, 0.92 * u.rad, 50.0 * u.m)
    frame = AltAz(obstime=Time(60000.25, format="mjd", scale="utc"), location=site)
    ra = 1.0 + np.arange(count) * 1e-9
    src = SkyCoord(ra * u.rad, np.full(count, 0.5) * u.rad, frame="icrs")
    src.transform_to(frame)
    best = float("inf")
    for _ in range(repeats):
        t = time.perf_counter()
        src.transform_to(frame)
        best = min(best, (time.perf_counter() - t) / count * 1e9)
    return best


def main():
    cxx = cxx_timings() if native.available() else None
    py_ns = python_ns_per_call()
    astropy_ns = astropy_ns_per_direction()
    first_ns = min(float(subprocess.run([sys.executable, "-c", FIRST_CALL], check=True, capture_output=True,
                                        text=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))).stdout)
                   for _ in range(3))
    if cxx is None:
        print(f"measures.measure(..., 'AZEL'), Python: {py_ns / 1e3:8.1f} us/call")
        print(f"  (no C++ timings: no build tree in {native.BUILD} to build bench/astro_chain.cpp against)")
    else:
        print(f"ERFA chain (apco13+atciq+atioq), C++:  {cxx['erfa_ns'] / 1e3:8.1f} us/call")
        print(f"astro::j2000_to_azel, C++:             {cxx['astro_ns'] / 1e3:8.1f} us/call  "
              f"ratio {cxx['astro_ns'] / cxx['erfa_ns']:.2f}")
        print(f"measures.measure(..., 'AZEL'), Python: {py_ns / 1e3:8.1f} us/call  "
              f"ratio {py_ns / cxx['erfa_ns']:.2f}")
        print(f"  against ERFA's setup once + atciq/atioq per direction ({cxx['erfa_batch_ns'] / 1e3:.2f} us): "
              f"ratio {py_ns / cxx['erfa_batch_ns']:.1f}")
    if astropy_ns is not None:
        print(f"  against astropy SkyCoord over 10^4 directions ({astropy_ns / 1e3:.2f} us per direction): "
              f"ratio {py_ns / astropy_ns:.1f} (target: at most 5 us per call)")
    first_cxx = "" if cxx is None else f" (C++: {cxx['first_ns'] / 1e6:.2f} ms)"
    print(f"first conversion in a fresh process:   {first_ns / 1e6:8.2f} ms{first_cxx}")


if __name__ == "__main__":
    main()
