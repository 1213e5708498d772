"""Decimal numbers read from text: the ASCII import and the quantity texts share one
grammar, held here against Python's float(), also under a locale whose decimal point is
a comma."""
import math
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import tavorine.quanta as quanta
import tavorine.tables as tables

# Tokens both readers take, each read as float() reads it.
ACCEPTED = ["1", "-1.5", "+.5", "5.", "1e3", "1E-2", "2e+1", "0.1", "1234567890.123456789e-5", "4.9e-324",
            "2.2250738585072014e-308", "1.7976931348623157e308", "1.7976931348623159e308", "1e-400", "-1e-400",
            "-1e999", "1.5e999", "inf", "-Infinity", "InFiNiTy", "nan", "-nAn"]
# Tokens both refuse: those float() refuses too, and the spellings float() takes that a
# text format does not (blanks, digit separators, digits of other scripts).
REFUSED = [".", "1e", "e5", "1e+", "0x10", "1.2.3", "+-1", "nan(1)", "", "+", "abc", "infin", " 1", "\t2", "1_0",
           "\u0661"]


def same(got, want):
    return math.isnan(want) and math.isnan(got) or got == want and math.copysign(1, got) == math.copysign(1, want)


def ascii_double(tmp_path, token):
    """The token as a Double cell of an ASCII file (quoted, so that blanks stay in it)."""
    name = f"t{len(os.listdir(tmp_path))}"
    src = tmp_path / (name + ".txt")
    src.write_text(f'x\nD\n"{token}"\n')
    return tables.tablefromascii(str(tmp_path / name), str(src)).getcol("x")[0]


def quantity_seconds(token):
    """The token as the seconds of a date text, taken back out of the MJD."""
    q = quanta.quantity("2024-01-15 00:00:" + token)
    return q.get_value()


@pytest.mark.parametrize("token", ACCEPTED)
def test_accepted_as_float_reads_them(tmp_path, token):
    want = float(token)
    assert same(ascii_double(tmp_path, token), want)
    assert same(quantity_seconds(token), 60324 + want / 86400)


@pytest.mark.parametrize("token", REFUSED)
def test_refused_by_both(tmp_path, token):
    with pytest.raises(ValueError):
        ascii_double(tmp_path, token)
    with pytest.raises(RuntimeError):
        quantity_seconds(token)


COMMA_LOCALE = textwrap.dedent("""
    import locale, math, sys
    locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")
    assert locale.localeconv()["decimal_point"] == ","
    import tavorine.quanta as quanta
    import tavorine.tables as tables
    folder = sys.argv[1]
    with open(folder + "/a.txt", "w") as f:
        f.write("x y z\\nD D D\\n1.5 1.5e999 -2.5e-999\\n")
    t = tables.tablefromascii(folder + "/t", folder + "/a.txt")
    got = [t.getcol(c)[0] for c in "xyz"]
    assert got[:2] == [1.5, math.inf] and got[2] == 0 and math.copysign(1, got[2]) == -1, got
    assert quanta.quantity("1.5e999 m").get_value() == math.inf
    assert quanta.quantity("2.5 m").get_value() == 2.5
    query = tables.taql("SELECT 1.5 AS a, 2.5e3 AS b, 1e999 AS c FROM $1", tables=[t])
    assert [query.getcol(c)[0] for c in "abc"] == [1.5, 2500.0, math.inf]
""")


def test_numbers_read_alike_under_a_comma_locale(tmp_path):
    # The C library's number readers take the decimal point of the locale the
    # application set; the texts read here always have a point.
    if shutil.which("localedef") is None:
        pytest.skip("localedef is not installed")
    locales = tmp_path / "locales"
    locales.mkdir()
    # localedef is no part of the module: a sanitizer runtime preloaded for the module's
    # sake would report the C library's own leaks in it and fail it.
    plain = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    made = subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")],
                          capture_output=True, text=True, env=plain)
    if made.returncode != 0 or not (locales / "de_DE.UTF-8").exists():
        pytest.skip("the de_DE.UTF-8 locale cannot be made here: " + made.stderr.strip())
    env = {**os.environ, "LOCPATH": str(locales), "PYTHONPATH": os.pathsep.join(sys.path)}
    done = subprocess.run([sys.executable, "-c", COMMA_LOCALE, str(tmp_path)], capture_output=True, text=True,
                          env=env)
    assert done.returncode == 0, done.stderr
