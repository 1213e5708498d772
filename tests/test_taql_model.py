"""Every TaQL function and operator held to a model built from NumPy and Python's math
and cmath, on a random table whose columns hold NaN, infinities, -0.0, the Int64
extremes, empty strings, and real and complex array cells of shapes [1], [2], [3],
[2, 2] and empty ones.

Each family is one table of (TaQL text, model) pairs. A model takes one row (a dict of
Python and NumPy values) and gives the value the row must have, or raises `Refused` when
the statement must fail; values are compared on every row, NaN equal to NaN. Where the
model says what NumPy does and TaQL is meant to differ, the pair's comment says why."""
import calendar
import cmath
import datetime
import fnmatch
import math
import re

import numpy as np
import pytest

from tavorine import tables

I64 = np.iinfo(np.int64)
NROW = 24
SHAPES = [(1,), (2,), (3,), (2, 2), (0,)]


class Refused(Exception):
    """The statement fails: the model's value does not exist (overflow, a wrong kind)."""


def refuse(_row=None):
    raise Refused


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = np.random.default_rng(61)
    d = rng.normal(size=NROW) * 10.0 ** rng.integers(-3, 4, NROW)
    d[:6] = [np.nan, np.inf, -np.inf, -0.0, 0.0, np.nan]
    i = rng.integers(-9, 10, NROW).astype(np.int64)
    i[:4] = [I64.max, I64.min, 0, -1]
    j = rng.integers(-5, 6, NROW).astype(np.int32)
    j[7] = 0
    b = rng.random(NROW) < 0.5
    s = np.array(["", "a b", " x ", "Ab", "zz"] * 5)[:NROW]
    a2 = rng.normal(size=(NROW, 2))
    a2[1] = [np.nan, 1.0]
    a2[2] = [-0.0, -np.inf]
    c2 = (rng.normal(size=(NROW, 2)) + 1j * rng.normal(size=(NROW, 2)))
    c2[3] = [complex(np.nan, 1.0), 0j]
    k2 = rng.integers(-4, 5, (NROW, 2)).astype(np.int32)
    vd, vc = [], []
    for r in range(NROW):
        shape = SHAPES[r % len(SHAPES)]
        x = rng.normal(size=shape)
        if r % 7 == 2 and x.size:
            x.flat[0] = np.nan
        vd.append(x)
        vc.append(rng.normal(size=shape) + 1j * rng.normal(size=shape))
    cols = {"D": d, "I": i, "J": j, "B": b, "S": s, "A2": a2, "C2": c2, "K2": k2, "VD": vd, "VC": vc,
            "Z": (rng.normal(size=NROW) + 1j * rng.normal(size=NROW))}
    path = str(tmp_path_factory.mktemp("model") / "m.tab")
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0, valuetype="int64"),
        tables.makescacoldesc("J", 0), tables.makescacoldesc("B", False), tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("A2", 0.0, shape=[2]), tables.makearrcoldesc("C2", 0j, shape=[2], valuetype="dcomplex"),
        tables.makearrcoldesc("K2", 0, shape=[2]), tables.makearrcoldesc("VD", 0.0),
        tables.makearrcoldesc("VC", 0j, valuetype="dcomplex"), tables.makescacoldesc("Z", 0j, valuetype="dcomplex"),
    ])
    w = tables.table(path, desc, nrow=NROW)
    for name in ("D", "I", "J", "B", "S", "A2", "C2", "K2", "Z"):
        w.putcol(name, cols[name])
    for r in range(NROW):
        w.putcell("VD", r, vd[r])
        w.putcell("VC", r, vc[r])
    w.close()
    t = tables.table(path, readonly=True)
    yield t, cols
    t.close()


def open_written(directory, desc, cols):
    """A table in the directory with the columns written, opened read-only."""
    path = str(directory / "t.tab")
    w = tables.table(path, desc, nrow=len(next(iter(cols.values()))))
    for name, values in cols.items():
        w.putcol(name, values)
    w.close()
    return tables.table(path, readonly=True)


def rows_of(cols):
    return [{name: values[r] for name, values in cols.items()} for r in range(len(next(iter(cols.values()))))]


def same(got, want):
    """Equal values, NaN equal to NaN, -0.0 equal to 0.0; arrays also by shape."""
    if isinstance(want, np.ndarray) or isinstance(got, np.ndarray):
        g, w = np.asarray(got), np.asarray(want)
        if g.shape != w.shape:
            return False
        if g.dtype.kind in "fc" or w.dtype.kind in "fc":
            return bool(np.all((g == w) | (np.isnan(g) & np.isnan(w)) | np.isclose(g, w, rtol=1e-14, atol=0)))
        return bool(np.array_equal(g, w))
    if isinstance(want, complex) or isinstance(got, complex):
        return isinstance(got, complex) and same(got.real, complex(want).real) and same(got.imag, complex(want).imag)
    if isinstance(want, float) or isinstance(got, float):
        if isinstance(want, bool) or isinstance(got, bool):
            return False
        g, w = float(got), float(want)
        return g == w or (math.isnan(g) and math.isnan(w)) or math.isclose(g, w, rel_tol=1e-14)
    if isinstance(want, bool):
        return isinstance(got, (bool, np.bool_)) and bool(got) == want
    return got == want and not isinstance(got, bool)


def scalar(v):
    # A complex cell reads as the pair (real, imaginary).
    if isinstance(v, tuple) and len(v) == 2:
        return complex(*v)
    return v.item() if isinstance(v, np.generic) else v


def check_family(t, cols, cases):
    """Each (text, model): SELECT text over every row against the model of each row."""
    rows = rows_of(cols)
    for text, model in cases:
        want, refused = [], None
        for r, row in enumerate(rows):
            try:
                with np.errstate(all="ignore"):
                    want.append(model(row))
            except Refused:
                refused = r
                break
        if refused is not None:
            with pytest.raises(RuntimeError, match=f"row {refused}: "):
                t.taql(f"SELECT {text} AS V FROM $1")
            continue
        res = t.taql(f"SELECT {text} AS V FROM $1")
        for r in range(len(rows)):
            got = scalar(res.getcell("V", r))
            assert same(got, want[r]), (text, r, got, want[r])


# ---- integers ---------------------------------------------------------------------

def checked(v):
    if not I64.min <= v <= I64.max:
        raise Refused
    return v


def euclid_div(a, b):
    # Euclidean: the remainder is never negative (NumPy's floor division differs for a
    # negative divisor; the TaQL rule is kept).
    if b == 0:
        raise Refused
    q = a // b if b > 0 else -(a // -b)
    return checked(q)


def trunc_mod(a, b):
    # The remainder with the sign of the left operand (math.fmod on integers, exactly).
    if b == 0:
        raise Refused
    r = abs(a) % abs(b)
    return -r if a < 0 else r


ARITHMETIC = [
    ("I + J", lambda r: checked(int(r["I"]) + int(r["J"]))),
    ("I - J", lambda r: checked(int(r["I"]) - int(r["J"]))),
    ("I * 2", lambda r: checked(int(r["I"]) * 2)),
    ("I * J", lambda r: checked(int(r["I"]) * int(r["J"]))),
    ("-I", lambda r: checked(-int(r["I"]))),
    ("I / -1", lambda r: euclid_div(int(r["I"]), -1)),
    ("I % -1", lambda r: trunc_mod(int(r["I"]), -1)),
    ("I / 3", lambda r: euclid_div(int(r["I"]), 3)),
    ("-7 / J", lambda r: euclid_div(-7, int(r["J"]))),
    ("I % 4", lambda r: trunc_mod(int(r["I"]), 4)),
    # One divisor for every row: taken by a multiplication with its reciprocal.
    ("I / 2", lambda r: euclid_div(int(r["I"]), 2)),
    ("I % 7", lambda r: trunc_mod(int(r["I"]), 7)),
    ("I / 10", lambda r: euclid_div(int(r["I"]), 10)),
    ("I % 4294967311", lambda r: trunc_mod(int(r["I"]), 4294967311)),
    ("I / 4294967311", lambda r: euclid_div(int(r["I"]), 4294967311)),
    ("I % 9223372036854775807", lambda r: trunc_mod(int(r["I"]), 2 ** 63 - 1)),
    ("I / 9223372036854775807", lambda r: euclid_div(int(r["I"]), 2 ** 63 - 1)),
    ("I / 4611686018427387905", lambda r: euclid_div(int(r["I"]), 2 ** 62 + 1)),
    ("B % 2", lambda r: trunc_mod(int(r["B"]), 2)),
    ("J / 3", lambda r: euclid_div(int(r["J"]), 3)),
    ("J + B", lambda r: int(r["J"]) + int(r["B"])),
    ("D + J", lambda r: float(r["D"]) + float(r["J"])),
    ("D - D", lambda r: float(r["D"]) - float(r["D"])),
    ("D * I", lambda r: float(r["D"]) * float(r["I"])),
    ("D / J", lambda r: float(np.float64(r["D"]) / np.float64(r["J"]))),
    ("D % 3", lambda r: math.fmod(r["D"], 3.0) if math.isfinite(r["D"]) else math.nan),
    ("-D", lambda r: -float(r["D"])),
    ("SUM(I, J)", lambda r: checked(int(r["I"]) + int(r["J"]))),
    ("SUM(ARRAY(I, 1, -1))", lambda r: checked(int(r["I"]))),
    ("PRODUCT(ARRAY(I, 2))", lambda r: checked(int(r["I"]) * 2)),
    ("SUMSQR(I)", lambda r: checked(int(r["I"]) ** 2)),
    ("SQUARE(I)", lambda r: checked(int(r["I"]) ** 2)),
    ("CUBE(J)", lambda r: int(r["J"]) ** 3),
    ("CUBE(I)", lambda r: checked(int(r["I"]) ** 3)),
    ("ABS(I)", lambda r: checked(abs(int(r["I"])))),
    ("INT(I)", lambda r: int(r["I"])),
    ("MIN(I, J)", lambda r: min(int(r["I"]), int(r["J"]))),
    ("MAX(ARRAY(I, J))", lambda r: max(int(r["I"]), int(r["J"]))),
]


def test_integer_and_float_arithmetic(table):
    t, cols = table
    check_family(t, cols, ARITHMETIC)


# ---- statistics -------------------------------------------------------------------

def fsum_or_nan(x):
    x = np.asarray(x, dtype=float).ravel()
    if np.isnan(x).any() or (np.isinf(x).any() and np.isinf(x).any() and (x == np.inf).any() and (x == -np.inf).any()):
        return math.nan
    if np.isinf(x).any():
        return float(x[np.isinf(x)][0])
    return math.fsum(x)


def stat(f, empty=0.0):
    def model(values):
        x = np.asarray(values, dtype=float).ravel()
        return empty if x.size == 0 else float(f(x))
    return model


def mean(x):
    return fsum_or_nan(x) / x.size


def variance(x, ddof=0):
    if x.size <= ddof:
        return 0.0
    m = mean(x)
    return fsum_or_nan((x - m) ** 2) / (x.size - ddof)


# Each statistic of a list of doubles: NaN anywhere gives NaN, as NumPy's np.min,
# np.median and np.sum do; sums are exactly rounded (NumPy's pairwise sum is within an
# ulp or two of it).
STATISTICS = {
    "SUM": stat(fsum_or_nan, 0),
    "MIN": stat(np.min, 0),
    "MAX": stat(np.max, 0),
    "MEAN": stat(mean),
    "AVG": stat(mean),
    "MEDIAN": stat(np.median),
    "VARIANCE": stat(variance),
    "STDDEV": stat(lambda x: math.sqrt(variance(x))),
    "SAMPLEVARIANCE": stat(lambda x: variance(x, 1)),
    "SAMPLESTDDEV": stat(lambda x: math.sqrt(variance(x, 1))),
    "RMS": stat(lambda x: math.sqrt(fsum_or_nan(x * x) / x.size)),
    "SUMSQR": stat(lambda x: fsum_or_nan(x * x), 0),
    "AVDEV": stat(lambda x: fsum_or_nan(np.abs(x - mean(x))) / x.size),
    "PRODUCT": stat(lambda x: float(np.prod(np.sort(x))), 1),
}


def statistic_cases():
    cases = []
    for name, model in STATISTICS.items():
        for column in ("A2", "VD"):
            cases.append((f"{name}({column})", lambda r, m=model, c=column: m(r[c])))
        cases.append((f"{name}(D, 1.5)", lambda r, m=model: m([r["D"], 1.5])))
    cases += [
        ("FRACTILE(VD, 0.25)", lambda r: math.nan if np.isnan(r["VD"]).any()
         else (float(np.quantile(r["VD"], 0.25)) if r["VD"].size else 0.0)),
        ("MEDIAN(ARRAY(D, 1, 2))", lambda r: float(np.median([r["D"], 1, 2]))),
        ("MIN(ARRAY(D, 1))", lambda r: float(np.min([r["D"], 1.0]))),
        # A complex number is one value, not the list of its two parts: NumPy sums it as
        # complex; TaQL has no complex arithmetic and refuses it (it summed re + im).
        ("SUM(Z)", refuse), ("MEDIAN(Z)", refuse), ("MAX(C2)", refuse), ("MEANS(Z, 1)", refuse),
        ("RUNNINGSUM(Z)", refuse), ("SUM(VC)", lambda r: refuse() if r["VC"].size else 0),
        # A complex number is true when it is not 0, as NumPy counts it.
        ("NTRUE(Z)", lambda r: int(r["Z"] != 0)), ("NTRUE(C2)", lambda r: int(np.count_nonzero(r["C2"]))),
    ]
    return cases


def test_statistics(table):
    t, cols = table
    check_family(t, cols, statistic_cases())


def test_sums_are_exactly_rounded(tmp_path):
    # Times of about 5e9 s: a plain sum of a million of them drifts by 1e-4 s.
    rng = np.random.default_rng(5)
    n = 200_000
    time = 5e9 + rng.random(n) * 1e5
    key = rng.integers(0, 3, n).astype(np.int32)
    path = str(tmp_path / "s.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("T", 0.0), tables.makescacoldesc("K", 0)]), nrow=n)
    w.putcol("T", time)
    w.putcol("K", key)
    w.close()
    t = tables.table(path, readonly=True)
    res = t.taql("SELECT K, GMEAN(T) AS M, GSUM(T) AS S, GVARIANCE(T) AS V FROM $1 GROUPBY K")
    for k, m, s, v in zip(res.getcol("K"), res.getcol("M"), res.getcol("S"), res.getcol("V")):
        part = time[key == k]
        exact = math.fsum(part)
        assert abs(s - exact) <= math.ulp(exact)
        assert abs(m - exact / part.size) <= 2 * math.ulp(m)
        assert math.isclose(v, np.var(part), rel_tol=1e-9)


# ---- ordering ---------------------------------------------------------------------

def numpy_order(keys, desc):
    # NumPy's rule: NaN after every number; DESC the reverse of that order, equal keys
    # keeping their order (a stable sort on the reversed comparison).
    key = [(math.isnan(k), 0.0 if math.isnan(k) else k) for k in keys]
    return sorted(range(len(keys)), key=lambda i: key[i], reverse=desc)


@pytest.mark.parametrize("desc", [False, True])
def test_nan_sorts_after_every_number(tmp_path, desc):
    rng = np.random.default_rng(3)
    z = np.round(rng.normal(size=2000), 1)
    z[rng.random(2000) < 0.1] = np.nan
    z[:8] = [3, np.nan, 1, 2, np.nan, 0, 5, 4]
    path = str(tmp_path / "z.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("Z", 0.0), tables.makescacoldesc("N", 0)]), nrow=z.size)
    w.putcol("Z", z)
    w.putcol("N", np.arange(z.size, dtype=np.int32))
    w.close()
    t = tables.table(path, readonly=True)
    want = numpy_order(z.tolist(), desc)
    word = " DESC" if desc else ""
    assert t.sort("Z" + word).rownumbers().tolist() == want
    assert t.taql(f"SELECT N FROM $1 ORDERBY Z{word}").getcol("N").tolist() == want
    # Mixed with an integer key and through the value comparator.
    assert t.taql(f"SELECT N FROM $1 ORDERBY Z + 0{word}, N").getcol("N").tolist() == want
    first = t.taql(f"SELECT N FROM $1 WHERE N < 8 ORDERBY Z{word}").getcol("N").tolist()
    assert first == ([1, 4, 6, 7, 0, 3, 2, 5] if desc else [5, 2, 3, 0, 7, 6, 1, 4])


# ---- subqueries through query() ---------------------------------------------------

def test_query_runs_subqueries_as_taql_does(table):
    t, cols = table
    sub = "J IN ([SELECT J FROM $1 WHERE D > 0])"
    want = np.isin(cols["J"], cols["J"][cols["D"] > 0]).nonzero()[0].tolist()
    assert t.query(sub).rownumbers().tolist() == want
    assert tables.taql(f"SELECT * FROM $1 WHERE {sub}", [t]).nrows() == len(want)
    with pytest.raises(RuntimeError, match=r"write x IN \(\[SELECT \.\.\.\]\)"):
        t.query("J IN [SELECT J FROM $1]")


# ---- comparisons ------------------------------------------------------------------

def compare_model(op, a, b):
    # Bools compare as 0 or 1; an array against a scalar or a same-shape array element by
    # element; shapes that differ, or a text against a number, are refused.
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind in "U" and b.dtype.kind not in "U" or b.dtype.kind in "U" and a.dtype.kind not in "U":
        raise Refused
    if a.ndim and b.ndim and a.shape != b.shape:
        raise Refused
    out = op(a, b)
    return bool(out) if out.ndim == 0 else out


def cmp_cases():
    ops = {"<": np.less, "<=": np.less_equal, ">": np.greater, ">=": np.greater_equal, "==": np.equal,
           "!=": np.not_equal}
    cases = []
    for text, op in ops.items():
        cases += [
            (f"D {text} 0", lambda r, op=op: compare_model(op, r["D"], 0)),
            (f"I {text} J", lambda r, op=op: compare_model(op, r["I"], r["J"])),
            (f"B {text} 0.5", lambda r, op=op: compare_model(op, float(r["B"]), 0.5)),
            (f"A2 {text} 0", lambda r, op=op: compare_model(op, r["A2"], 0)),
            (f"1 {text} A2", lambda r, op=op: compare_model(op, 1, r["A2"])),
            (f"A2 {text} K2", lambda r, op=op: compare_model(op, r["A2"], r["K2"])),
            (f"K2 {text} J", lambda r, op=op: compare_model(op, r["K2"], r["J"])),
            (f"S {text} 'Ab'", lambda r, op=op: compare_model(op, r["S"], "Ab")),
        ]
    cases += [
        ("A2 > VD", lambda r: compare_model(np.greater, r["A2"], r["VD"])),  # shapes differ on most rows
        ("S < 1", lambda r: compare_model(np.less, r["S"], 1)),
        ("ANY(A2 > 1)", lambda r: bool(np.any(r["A2"] > 1))),
        ("ALL(K2 == 0)", lambda r: bool(np.all(r["K2"] == 0))),
        ("NTRUE(AMPLITUDE(C2) > 1)", lambda r: int(np.count_nonzero(np.abs(r["C2"]) > 1))),
        ("NFALSE(VD >= 0)", lambda r: int(np.count_nonzero(~(r["VD"] >= 0)))),
    ]
    return cases


def test_comparisons(table):
    t, cols = table
    check_family(t, cols, cmp_cases())


def test_array_conditions_select_numpys_rows(table):
    t, cols = table
    want = np.nonzero(np.any(cols["A2"] > 1, axis=1))[0].tolist()
    assert t.query("any(A2 > 1)").rownumbers().tolist() == want
    with pytest.raises(RuntimeError, match=r"cannot compare an array of shape \[2\] with an array of shape \[3\]"):
        t.taql("SELECT A2 > ARRAY(1, 2, 3) FROM $1")


# ---- numeric functions ------------------------------------------------------------

def real_or_refused(f):
    def model(x):
        if isinstance(x, (str, np.str_)):
            raise Refused
        return f(x)
    return model


def round_half_away(x):
    # TaQL rounds half away from zero; np.round rounds half to even (2.5 -> 2).
    return math.copysign(math.floor(abs(x) + 0.5), x) if math.isfinite(x) else x


def numeric_cases():
    unary = {
        "SQRT": np.sqrt, "EXP": np.exp, "LN": np.log, "LOG": np.log, "LOG10": np.log10, "SIN": np.sin,
        "COS": np.cos, "TAN": np.tan, "ASIN": np.arcsin, "ACOS": np.arccos, "ATAN": np.arctan, "SINH": np.sinh,
        "COSH": np.cosh, "TANH": np.tanh, "CBRT": np.cbrt,
    }
    cases = []
    for name, f in unary.items():
        cases += [(f"{name}(D)", lambda r, f=f: float(f(np.float64(r["D"])))),
                  (f"{name}(J)", lambda r, f=f: float(f(np.float64(r["J"])))),
                  (f"{name}(B)", lambda r, f=f: float(f(np.float64(r["B"]))))]
    cases += [
        ("ABS(D)", lambda r: abs(float(r["D"]))),
        ("ABS(J)", lambda r: abs(int(r["J"]))),
        ("SQUARE(D)", lambda r: float(r["D"]) ** 2 if math.isfinite(r["D"]) else float(np.float64(r["D"]) ** 2)),
        ("CUBE(D)", lambda r: float(np.float64(r["D"]) ** 3)),
        ("CEIL(D)", lambda r: float(np.ceil(r["D"]))),
        ("FLOOR(D)", lambda r: float(np.floor(r["D"]))),
        ("ROUND(D)", lambda r: round_half_away(float(r["D"]))),
        ("ROUND(J)", lambda r: int(r["J"])),
        ("SIGN(D)", lambda r: int(np.sign(r["D"])) if not math.isnan(r["D"]) else 0),  # NaN gives 0, not NaN
        ("SIGN(I)", lambda r: int(np.sign(r["I"]))),
        ("INT(D)", lambda r: 0 if math.isnan(r["D"]) else int(np.clip(np.trunc(r["D"]), -2.0 ** 63, 2.0 ** 63 - 1024))
         if math.isfinite(r["D"]) else (int(I64.max) if r["D"] > 0 else int(I64.min))),
        ("POW(D, 2)", lambda r: float(np.power(np.float64(r["D"]), 2.0))),
        ("POW(J, 0.5)", lambda r: float(np.power(np.float64(r["J"]), 0.5))),
        ("FMOD(D, J)", lambda r: float(np.fmod(np.float64(r["D"]), np.float64(r["J"])))),
        ("ATAN2(D, J)", lambda r: math.atan2(r["D"], r["J"])),
        ("POW(S, 2)", lambda r: refuse()),
        ("IIF(D > 0, J, I)", lambda r: int(r["J"]) if r["D"] > 0 else int(r["I"])),
        ("ISNAN(D)", lambda r: bool(np.isnan(r["D"]))),
        ("ISINF(D)", lambda r: bool(np.isinf(r["D"]))),
        ("ISFINITE(D)", lambda r: bool(np.isfinite(r["D"]))),
        ("ISNAN(I)", lambda r: False),
        ("ISNAN(A2)", lambda r: np.isnan(r["A2"])),
        ("ISINF(A2)", lambda r: np.isinf(r["A2"])),
        ("ISFINITE(VD)", lambda r: np.isfinite(r["VD"])),
        ("ISNAN(C2)", lambda r: np.isnan(r["C2"])),
        ("ISFINITE(K2)", lambda r: np.isfinite(r["K2"])),
        ("ANY(ISNAN(VD))", lambda r: bool(np.isnan(r["VD"]).any())),
        ("PI() + E() + C()", lambda r: math.pi + math.e + 299792458.0),
    ]
    return cases


def test_numeric_functions(table):
    t, cols = table
    check_family(t, cols, numeric_cases())


# ---- complex functions on real and complex values ---------------------------------

def complex_cases():
    cases = []
    for column in ("A2", "K2", "VD", "C2", "VC", "D", "Z"):
        cases += [
            (f"ABS({column})", lambda r, c=column: np.abs(r[c]) if np.ndim(r[c]) else abs(scalar(r[c]))),
            (f"AMPLITUDE({column})", lambda r, c=column: np.abs(r[c]) if np.ndim(r[c]) else abs(scalar(r[c]))),
            (f"REAL({column})", lambda r, c=column: np.real(r[c]) if np.ndim(r[c]) else float(np.real(r[c]))),
            (f"IMAG({column})", lambda r, c=column: np.imag(r[c]) if np.ndim(r[c]) else float(np.imag(r[c]))),
            (f"PHASE({column})", lambda r, c=column: np.angle(r[c]) if np.ndim(r[c]) else float(np.angle(r[c]))),
            (f"ARG({column})", lambda r, c=column: np.angle(r[c]) if np.ndim(r[c]) else float(np.angle(r[c]))),
            (f"CONJ({column})", lambda r, c=column: np.conj(r[c]) if np.ndim(r[c]) else scalar(np.conj(r[c]))),
        ]
    cases += [
        # NORM: the magnitude, |z| of a complex value (not NumPy's squared magnitude,
        # which np.linalg does not call a norm); an Int stays an Int, the smallest as it is.
        ("NORM(A2)", lambda r: np.abs(r["A2"])),
        ("NORM(K2)", lambda r: np.abs(r["K2"].astype(np.int64))),
        ("NORM(C2)", lambda r: np.abs(r["C2"])),
        ("NORM(Z)", lambda r: abs(complex(r["Z"]))),
        ("NORM(I)", lambda r: int(r["I"]) if int(r["I"]) == -2**63 else abs(int(r["I"]))),
        ("COMPLEX(D, J)", lambda r: complex(r["D"], r["J"])),
        ("AMPLITUDE(COMPLEX(J, 1))", lambda r: abs(complex(r["J"], 1))),
        ("REAL(ARRAY(1.5, 2.5))", lambda r: np.array([1.5, 2.5])),
        ("REAL(S)", lambda r: refuse()),
    ]
    return cases


def test_complex_functions(table):
    t, cols = table
    check_family(t, cols, complex_cases())


def test_abs_of_a_two_value_real_column_is_element_wise(tmp_path):
    # SIGMA of a MeasurementSet: two values per row, real.
    path = str(tmp_path / "sigma.tab")
    w = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("SIGMA", 0.0, shape=[2])]), nrow=3)
    sigma = np.array([[3.16e-4, -3.16e-4], [1.0, 2.0], [-0.0, np.nan]])
    w.putcol("SIGMA", sigma)
    w.close()
    t = tables.table(path, readonly=True)
    for text, model in [("ABS", np.abs), ("CONJ", np.conj), ("REAL", np.real), ("IMAG", np.imag), ("PHASE", np.angle)]:
        got = t.taql(f"SELECT {text}(SIGMA) AS V FROM $1").getcol("V")
        assert same(got, model(sigma)), text


# ---- IN ---------------------------------------------------------------------------

def in_cases():
    return [
        ("J IN [1, 2, -3]", lambda r: int(r["J"]) in (1, 2, -3)),
        ("J NOT IN [1, 2, -3]", lambda r: int(r["J"]) not in (1, 2, -3)),
        ("D IN [0, 1.5, -0.0]", lambda r: bool(np.isin(r["D"], [0, 1.5]))),
        ("I IN [9223372036854775807, 0]", lambda r: int(r["I"]) in (int(I64.max), 0)),
        ("B IN [1]", lambda r: bool(r["B"])),
        ("S IN ['', 'Ab']", lambda r: str(r["S"]) in ("", "Ab")),
        ("J IN [2.0, 3]", lambda r: int(r["J"]) in (2, 3)),
        ("D IN (J)", lambda r: float(r["D"]) == float(r["J"])),
        ("J IN ([SELECT J FROM $1 WHERE D > 0])", None),
        ("S IN [1, 2]", lambda r: False),  # a text is no number: not found
    ]


def test_in(table):
    t, cols = table
    positive = set(cols["J"][cols["D"] > 0].tolist())
    cases = [(text, model or (lambda r: int(r["J"]) in positive)) for text, model in in_cases()]
    check_family(t, cols, cases)


# ---- grouping ---------------------------------------------------------------------

def test_group_aggregates(table):
    t, cols = table
    key = np.fmod(cols["J"], 3)
    for agg, model in [("GMIN", np.min), ("GMAX", np.max), ("GSUM", lambda x: fsum_or_nan(x)),
                       ("GMEAN", lambda x: fsum_or_nan(x) / x.size), ("GMEDIAN", np.median),
                       ("GVARIANCE", variance), ("GSTDDEV", lambda x: math.sqrt(variance(x))),
                       ("GRMS", lambda x: math.sqrt(fsum_or_nan(x * x) / x.size))]:
        res = t.taql(f"SELECT J % 3 AS K, {agg}(D) AS V FROM $1 GROUPBY J % 3")
        for k, v in zip(res.getcol("K"), res.getcol("V")):
            with np.errstate(all="ignore"):
                want = float(model(cols["D"][key == k]))
            assert same(float(v), want), (agg, k, v, want)
    res = t.taql("SELECT J % 3 AS K, GSUM(I) AS V FROM $1 WHERE I < 9223372036854775807 AND I > -9223372036854775807 - 1 GROUPBY J % 3")
    keep = (cols["I"] != I64.max) & (cols["I"] != I64.min)
    for k, v in zip(res.getcol("K"), res.getcol("V")):
        assert int(v) == sum(int(x) for x in cols["I"][keep & (key == k)])
    with pytest.raises(RuntimeError, match="integer overflow"):
        t.taql("SELECT GSUM(I) FROM $1 WHERE I > 0 GROUPBY B AND FALSE")


# ---- strings ----------------------------------------------------------------------

def string_cases():
    return [
        ("LEN(S)", lambda r: len(str(r["S"]))),
        ("UPPER(S)", lambda r: str(r["S"]).upper()),
        ("LOWER(S)", lambda r: str(r["S"]).lower()),
        ("CAPITALIZE(S)", lambda r: str(r["S"])[:1].upper() + str(r["S"])[1:].lower()),
        ("SREVERSE(S)", lambda r: str(r["S"])[::-1]),
        ("TRIM(S)", lambda r: str(r["S"]).strip()),
        ("LTRIM(S)", lambda r: str(r["S"]).lstrip()),
        ("RTRIM(S)", lambda r: str(r["S"]).rstrip()),
        ("SUBSTR(S, 1)", lambda r: str(r["S"])[1:]),
        ("STR(J)", lambda r: str(int(r["J"]))),
        ("S + 'x'", lambda r: refuse()),  # no text concatenation
        ("S LIKE 'a%'", lambda r: str(r["S"]).startswith("a")),
        ("S ~ 'b$'", lambda r: str(r["S"]).endswith("b")),
        ("COUNT(S)", lambda r: len(str(r["S"]))),
        ("NDIM(A2)", lambda r: 1),
        ("NELEMENTS(VD)", lambda r: int(r["VD"].size)),
        ("AREVERSE(A2)", lambda r: r["A2"][::-1]),
    ]


def test_string_and_array_functions(table):
    t, cols = table
    check_family(t, cols, string_cases())


def test_group_keys_follow_the_order_of_values(table):
    # Every NaN is one key and -0.0 is 0.0, as np.unique has them; groups come in the
    # order of their first rows.
    t, cols = table
    d = cols["D"]
    seen, counts = [], {}
    for x in d.tolist():
        k = "nan" if math.isnan(x) else (0.0 if x == 0 else x)
        if k not in counts:
            seen.append(k)
        counts[k] = counts.get(k, 0) + 1
    for statement in ("SELECT GCOUNT() AS N FROM $1 GROUPBY D", "SELECT GCOUNT() AS N FROM $1 WHERE J > -100 GROUPBY D + 0"):
        assert t.taql(statement).getcol("N").tolist() == [counts[k] for k in seen], statement
    _, numpy_counts = np.unique(np.where(d == 0, 0.0, d), return_counts=True, equal_nan=True)
    assert sorted(counts.values()) == sorted(numpy_counts.tolist())


# ---- per-position and running statistics ------------------------------------------

def per_position_cases():
    return [
        ("SUMS(A2, K2)", lambda r: np.array([fsum_or_nan([a, k]) for a, k in zip(r["A2"], r["K2"])])),
        ("MAXS(A2, 0.5)", lambda r: np.array([math.nan if math.isnan(a) else max(a, 0.5) for a in r["A2"]])),
        ("MEANS(K2, J)", lambda r: (r["K2"] + r["J"]) / 2.0),
        ("SUMS(K2, J)", lambda r: r["K2"].astype(np.int64) + int(r["J"])),
        ("RUNNINGSUM(K2)", lambda r: np.cumsum(r["K2"].astype(np.int64))),
        ("RUNNINGMAX(A2)", lambda r: np.array([np.max(r["A2"][:k + 1]) for k in range(2)])),
        ("BOXEDMEAN(A2, D)", lambda r: np.array([mean(np.array([r["A2"][0]])), mean(r["A2"]),
                                                  mean(np.append(r["A2"], r["D"]))])),
        ("SUMS(A2, VD)", lambda r: refuse() if r["VD"].size not in (1, 2) else
         np.array([fsum_or_nan([a, v]) for a, v in zip(r["A2"], np.broadcast_to(r["VD"].ravel(), (2,)))])),
    ]


def test_per_position_and_running_statistics(table):
    t, cols = table
    check_family(t, cols, per_position_cases())


# ---- result columns of mixed kinds ------------------------------------------------
# A result column whose rows give Int64 on some and Double or Complex on others holds
# the common type, each cell converted as NumPy's np.where converts it: 2**53 + 1 becomes
# 2.0**53, scalars and array cells alike, on every road the result leaves by.

@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    rng = np.random.default_rng(29)
    n = 16
    pick = lambda pool, shape=n: np.array(pool)[rng.integers(0, len(pool), shape)]  # noqa: E731
    big = [2 ** 53 + 1, -(2 ** 53 + 1), 2 ** 53 + 3, I64.max, I64.min, 3, 0]
    cols = {
        "B": np.arange(n) % 3 == 0,  # Int64 in the first row, Double in the next ones
        "L": pick(big).astype(np.int64),
        "L2": pick(big, (n, 2)).astype(np.int64),
        "K2": pick([-7, 0, 2 ** 31 - 1], (n, 2)).astype(np.int32),
        "D": pick([0.5, -0.0, np.nan, np.inf]),
        "A2": pick([0.5, -0.0, np.nan, -np.inf], (n, 2)),
        "C2": pick([1 + 0.5j, complex(np.nan, 1), complex(1, np.nan), -0.0j], (n, 2)),
    }
    desc = tables.maketabdesc([
        tables.makescacoldesc("B", False), tables.makescacoldesc("L", 0, valuetype="int64"),
        tables.makearrcoldesc("L2", 0, shape=[2], valuetype="int64"), tables.makearrcoldesc("K2", 0, shape=[2]),
        tables.makescacoldesc("D", 0.0), tables.makearrcoldesc("A2", 0.0, shape=[2]),
        tables.makearrcoldesc("C2", 0j, shape=[2], valuetype="dcomplex"),
    ])
    t = open_written(tmp_path_factory.mktemp("mixed"), desc, cols)
    yield t, cols
    t.close()


def identical(got, want):
    """Same dtype, shape and values, NaN equal to NaN, the sign of zeros kept."""
    g, w = np.asarray(got), np.asarray(want)
    if g.dtype != w.dtype or g.shape != w.shape or not np.array_equal(g, w, equal_nan=True):
        return False
    parts = (np.real, np.imag) if w.dtype.kind == "c" else (np.real,)
    return all(np.array_equal(np.signbit(f(g))[~np.isnan(f(w))], np.signbit(f(w))[~np.isnan(f(w))]) for f in parts)


def row_where(b, x, y):
    return np.where(b.reshape((-1,) + (1,) * (np.ndim(x) - 1)), x, y)


MIXED_CASES = [
    ("IIF(B, L, D)", lambda c: row_where(c["B"], c["L"], c["D"])),
    ("IIF(B, L2, A2)", lambda c: row_where(c["B"], c["L2"], c["A2"])),
    ("IIF(B, A2, L2)", lambda c: row_where(c["B"], c["A2"], c["L2"])),
    ("IIF(B, K2, A2)", lambda c: row_where(c["B"], c["K2"], c["A2"])),
    ("IIF(B, L2, K2)", lambda c: row_where(c["B"], c["L2"], c["K2"].astype(np.int64))),
    ("IIF(B, L2, C2)", lambda c: row_where(c["B"], c["L2"], c["C2"])),
    ("IIF(B, A2, C2)", lambda c: row_where(c["B"], c["A2"], c["C2"])),
    ("IIF(B, B, D)", lambda c: row_where(c["B"], c["B"], c["D"])),  # TRUE is 1.0
    ("IIF(B, L, B)", lambda c: row_where(c["B"], c["L"], c["B"])),
    ("IIF(B, ARRAY(B, B), C2)", lambda c: row_where(c["B"], np.stack([c["B"], c["B"]], axis=1), c["C2"])),
    ("IIF(B, ARRAY(9007199254740993, 3), ARRAY(0.5, 1.5))",
     lambda c: row_where(c["B"], np.array([[2 ** 53 + 1, 3]] * len(c["B"])), np.array([[0.5, 1.5]] * len(c["B"])))),
]


@pytest.mark.parametrize("text,model", MIXED_CASES, ids=[k for k, _ in MIXED_CASES])
def test_mixed_kinds_in_a_result_column_promote_as_numpy(mixed, tmp_path, text, model):
    t, cols = mixed
    want = model(cols)
    scratch = t.taql(f"SELECT {text} AS V FROM $1")
    assert identical(scratch.getcol("V"), want), text
    got = np.array([scratch.getcell("V", r) for r in range(scratch.nrows())])
    if want.dtype.kind == "c" and got.dtype.kind != "c":  # complex scalars read as pairs
        got = got[..., 0] + 1j * got[..., 1]
    assert identical(got.astype(want.dtype), want), text
    out = str(tmp_path / "into.tab")
    t.taql(f"SELECT {text} AS V INTO {out} FROM $1")
    with tables.table(out, readonly=True) as written:
        assert identical(written.getcol("V"), want), text


# ---- keys: one rule for UNIQUE, GROUPBY and IN ------------------------------------
# Two values are the same key when np.unique(..., equal_nan=True) finds them alike:
# -0.0 is 0.0, every NaN is every other NaN, 1 is 1.0. Integers meet doubles exactly
# (2**53 + 1 is not 2.0**53, where NumPy's isin rounds the integer first).

NK = 48
COMPLEX_KEYS = [complex(np.nan, 1.0), complex(np.nan, 2.0), complex(1.0, np.nan), complex(np.nan, np.nan),
                complex(1.0, 0.0), complex(1.0, -0.0), complex(-0.0, 0.0), complex(0.0, -0.0), complex(2.0, 1.0),
                complex(2.0, -1.0), complex(2.0 ** 53, 0.0)]


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    rng = np.random.default_rng(17)
    pick = lambda pool, shape=NK: np.array(pool)[rng.integers(0, len(pool), shape)]  # noqa: E731
    cols = {
        "D": pick([0.0, -0.0, np.nan, np.copysign(np.nan, -1), 1.0, 2.0 ** 53, 0.5, np.inf]),
        "F": pick([0.0, -0.0, np.nan, 1.5]).astype(np.float32),
        "I": pick([0, 1, -1, 2 ** 53, 2 ** 53 + 1]).astype(np.int64),
        "J": pick([-1, 0, 1, 2]).astype(np.int32),
        "B": pick([True, False]),
        "S": pick(["", "a", "A", "a "]),
        "A": pick([0.0, -0.0, np.nan, 1.0], (NK, 2)),
        # Complex numbers: NaN in either part (all one key), zero imaginary parts (the
        # real key: 1+0j is 1), signed zeros in each part.
        "C": pick(COMPLEX_KEYS),
        "CA": pick(COMPLEX_KEYS, (NK, 2)),
    }
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0), tables.makescacoldesc("F", 0.0, valuetype="float"),
        tables.makescacoldesc("I", 0, valuetype="int64"), tables.makescacoldesc("J", 0),
        tables.makescacoldesc("B", False), tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("A", 0.0, shape=[2]), tables.makescacoldesc("C", 0j, valuetype="dcomplex"),
        tables.makearrcoldesc("CA", 0j, shape=[2], valuetype="dcomplex"),
    ])
    t = open_written(tmp_path_factory.mktemp("keys"), desc, cols)
    yield t, cols
    t.close()


def key_codes(values):
    """Per row and element, a code that is equal exactly where np.unique finds values alike."""
    v = np.asarray(values)
    flat = v.reshape(len(v), -1)
    _, inverse = np.unique(flat.ravel(), return_inverse=True, equal_nan=v.dtype.kind in "fc")
    return inverse.reshape(flat.shape)


def numpy_groups(columns):
    """The first row and the size of each group, groups in the order of their first rows."""
    codes = np.concatenate([key_codes(c) for c in columns], axis=1)
    _, first, counts = np.unique(codes, axis=0, return_index=True, return_counts=True)
    order = np.argsort(first)
    return first[order].tolist(), counts[order].tolist()


KEY_CASES = [
    (["D"], lambda c: [c["D"]]),
    (["F"], lambda c: [c["F"]]),
    (["I"], lambda c: [c["I"]]),
    (["S"], lambda c: [c["S"]]),
    (["B", "J"], lambda c: [c["B"], c["J"]]),
    (["D", "S"], lambda c: [c["D"], c["S"]]),
    (["A"], lambda c: [c["A"]]),
    (["A", "J"], lambda c: [c["A"], c["J"]]),
    (["D + 0"], lambda c: [c["D"] + 0]),
    (["-D", "F"], lambda c: [-c["D"], c["F"]]),
    (["IIF(J > 0, D, J)"], lambda c: [np.where(c["J"] > 0, c["D"], c["J"])]),  # Ints and Floats meet by value
    (["IIF(J > 0, TRUE, 0)"], lambda c: [(c["J"] > 0).astype(int)]),  # TRUE is 1
    (["C"], lambda c: [c["C"]]),
    (["CA"], lambda c: [c["CA"]]),
    (["C", "B"], lambda c: [c["C"], c["B"]]),
    (["-C"], lambda c: [-c["C"]]),
    (["IIF(J > 0, C, J)"], lambda c: [np.where(c["J"] > 0, c["C"], c["J"])]),  # COMPLEX(1, 0) is 1
    (["IIF(J > 0, COMPLEX(1, 0), 1)"], lambda c: [np.ones(NK)]),
    (["IIF(J > 0, C, B)"], lambda c: [np.where(c["J"] > 0, c["C"], c["B"])]),
    (["IIF(J > 0, C, D)"], lambda c: [np.where(c["J"] > 0, c["C"], c["D"])]),
    (["IIF(J > 0, CA, A)"], lambda c: [np.where(c["J"][:, None] > 0, c["CA"], c["A"])]),
    # Integers meet doubles and complex numbers exactly: long double holds every Int64,
    # so 2**53 + 1 stays apart from 2.0**53 in the model as in TaQL.
    (["IIF(J > 0, D, I)"], lambda c: [np.where(c["J"] > 0, c["D"].astype(np.longdouble), c["I"])]),
    (["IIF(J > 0, C, I)"], lambda c: [np.where(c["J"] > 0, c["C"].astype(np.clongdouble), c["I"])]),
    (["IIF(J > 0, I, B)", "C"], lambda c: [np.where(c["J"] > 0, c["I"], c["B"]), c["C"]]),
]


@pytest.mark.parametrize("keys,model", KEY_CASES, ids=[", ".join(k) for k, _ in KEY_CASES])
def test_unique_and_groupby_find_the_same_keys(keyed, keys, model):
    t, cols = keyed
    first, counts = numpy_groups(model(cols))
    named = ", ".join(f"{k} AS K{i}" for i, k in enumerate(keys))
    res = t.taql(f"SELECT UNIQUE {named} FROM $1")
    assert res.nrows() == len(first)
    for i, want in enumerate(model(cols)):
        assert same(np.asarray(res.getcol(f"K{i}")), np.asarray(want)[first]), (keys, i)
    for where in ("", "WHERE J > -100"):  # every row, and a selection of rows: two roads
        res = t.taql(f"SELECT GCOUNT() AS N, GROWID()[0] AS R FROM $1 {where} GROUPBY {', '.join(keys)}")
        assert (res.getcol("R").tolist(), res.getcol("N").tolist()) == (first, counts), (keys, where)


def equal_in(values, elements):
    # The equality of ==, as NumPy has it: an integer meets a float as a float; a NaN is
    # never found, as np.isin has it.
    def found(x):
        return any(bool(x == np.asarray(e)) for e in elements)
    return np.array([found(x) for x in values])


IN_CASES = [
    ("D IN ([SELECT D FROM $1 WHERE J = 1])", lambda c: equal_in(c["D"], c["D"][c["J"] == 1].tolist())),
    ("F NOT IN ([SELECT D FROM $1 WHERE J = 1])", lambda c: ~equal_in(c["F"].astype(float), c["D"][c["J"] == 1].tolist())),
    ("D + 0 IN ([SELECT F FROM $1 WHERE J < 1])",
     lambda c: equal_in(c["D"], c["F"][c["J"] < 1].astype(float).tolist())),
    ("D IN [-0.0, 9007199254740992]", lambda c: equal_in(c["D"], [0.0, 2 ** 53])),
    ("I IN [9007199254740992.0, -1]", lambda c: equal_in(c["I"], [2.0 ** 53, -1])),
    ("I IN ([SELECT D FROM $1])", lambda c: equal_in(c["I"], c["D"].tolist())),
    ("D IN [0.0 / 0, 1]", lambda c: equal_in(c["D"], [math.nan, 1])),  # computed: scanned, not looked up
    ("D IN [J, 0.0 / 0]", lambda c: np.array([equal_in([d], [int(j), math.nan])[0] for d, j in zip(c["D"], c["J"])])),
    ("S IN ['a', '']", lambda c: np.isin(c["S"], ["a", ""])),
    ("B IN [1]", lambda c: c["B"]),
]


@pytest.mark.parametrize("text,model", IN_CASES, ids=[k for k, _ in IN_CASES])
def test_in_finds_the_same_keys(keyed, text, model):
    t, cols = keyed
    want = model(cols)
    assert t.taql(f"SELECT {text} AS V FROM $1").getcol("V").tolist() == want.tolist()
    assert t.query(text).rownumbers().tolist() == np.nonzero(want)[0].tolist()



# ---- dates and times --------------------------------------------------------------
# The model: Python's datetime (proleptic Gregorian) for days from 1582-10-15 on, and
# before them the Julian calendar by Richards' formula from the Julian day number, as
# MJDs show dates; date texts are read in the proleptic Gregorian calendar both ways.

EPOCH = datetime.date(1858, 11, 17)  # MJD 0
REFORM = -100840  # MJD of 1582-10-15, the first Gregorian day
MJDS = [0.0, -0.25, 0.5, 40587.0, 51544.5, 60369.0, 51603.0, 15079.0, float(REFORM), REFORM - 1.0, REFORM - 1.5,
        -313698.0, -678575.0, 0.99999999999, 60000.99999999999, 60000.9999999, 59215.75, 60309.0, 60674.0, 51910.0]
DATE_TEXTS = ["2024-03-05", "2024/03/05", "2024-03-05T12:30", " 2024-03-05 12:30:15.25 ", "2024-3-5T7",
              "1858-11-17T12:00", "2024-02-31", "+2024-01-01", "2000-02-29", "1900-02-29", "1582-10-04", "0001-01-01",
              "2024-01-01 23:59:59.999", "1999-12-31T23:59:59.9999999", "2024-03-05T1:2:3e1", "2024-12-30",
              "2021-01-01", "2024-03-05T12", "1582/10/15", "9999-12-31 23:59"]
ANGLES = [0.0, -0.0, 1.0, -0.5, -math.pi / 2, 2 * math.pi - 1e-10, math.pi / 6 - 1e-12, -(math.pi / 6 - 1e-12),
          1e-9, -1e-9, 100.0, -1000.5, math.pi, 2 * math.pi, -2 * math.pi, 1.5e-7]


@pytest.fixture(scope="module")
def dated(tmp_path_factory):
    rng = np.random.default_rng(122)
    n = len(MJDS) + 12
    m = np.array(MJDS + rng.uniform(-670000, 2970000, n - len(MJDS)).tolist())
    x = np.array(ANGLES + (rng.normal(size=n - len(ANGLES)) * 4).tolist())
    cols = {"M": m, "MI": np.floor(m).astype(np.int64), "DS": np.array((DATE_TEXTS * 2)[:n]), "X": x}
    desc = tables.maketabdesc([tables.makescacoldesc("M", 0.0), tables.makescacoldesc("MI", 0, valuetype="int64"),
                               tables.makescacoldesc("DS", ""), tables.makescacoldesc("X", 0.0)])
    t = open_written(tmp_path_factory.mktemp("dates"), desc, cols)
    yield t, cols
    t.close()


INTEGER_TEXT = re.compile(r"[+-]?[0-9]+")
DECIMAL_TEXT = re.compile(r"[+-]?([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?")


def mjd_of_text(text):
    pieces = [p for p in re.split("[T ]", text.strip()) if p]
    if not pieces:
        raise Refused
    ymd = re.split("[-/]", pieces[0])
    if len(ymd) != 3 or not all(INTEGER_TEXT.fullmatch(v) for v in ymd):
        raise Refused
    year, month, day = map(int, ymd)
    if not (1 <= month <= 12 and 1 <= day <= 31):
        raise Refused
    hour = minute = 0
    second = 0.0
    if len(pieces) > 1:
        hms = pieces[1].split(":")
        if len(hms) > 3 or not all(INTEGER_TEXT.fullmatch(v) for v in hms[:2]):
            raise Refused
        hour, minute = int(hms[0]), int(hms[1]) if len(hms) > 1 else 0
        if len(hms) > 2:
            if not DECIMAL_TEXT.fullmatch(hms[2]):
                raise Refused
            second = float(hms[2])
    if not (0 <= hour <= 23 and 0 <= minute <= 59 and 0 <= second < 60):
        raise Refused
    # The day runs on linearly: 2024-02-31 is 2024-03-02.
    days = (datetime.date(year, month, 1) - EPOCH).days + day - 1
    return days + (hour * 3600 + minute * 60 + second) / 86400


def mjd_of(v):
    if isinstance(v, (str, np.str_)):
        return mjd_of_text(str(v))
    if isinstance(v, (bool, np.bool_)) or np.ndim(v):
        raise Refused
    return float(v)


def civil(m):
    """Year, month and day of the MJD's day; a NaN or infinite MJD has none."""
    if not math.isfinite(m):
        raise Refused
    d = math.floor(m)
    if d >= REFORM:
        g = EPOCH + datetime.timedelta(days=d)
        return g.year, g.month, g.day
    c = d + 2400001 + 32082
    n = (4 * c + 3) // 1461
    e = c - 1461 * n // 4
    k = (5 * e + 2) // 153
    return n - 4800 + k // 10, k + 3 - 12 * (k // 10), e - (153 * k + 2) // 5 + 1


def shown_time(m):
    """The time of day to the millisecond, and whether it rounded up to the next midnight."""
    if not math.isfinite(m):
        raise Refused
    ms = round((m - math.floor(m)) * 86_400_000)
    return ms >= 86_400_000, "%02d:%02d:%06.3f" % (ms // 3_600_000 % 24, ms // 60_000 % 60, ms % 60_000 / 1000)


def weekday(m):
    civil(m)
    return (EPOCH + datetime.timedelta(days=math.floor(m))).isoweekday()


def iso_week_without_wrap(m):
    # ISO 8601 weeks, except that the days before a year's first week are week 0 and the
    # last days in the next year's first week are week 53 (the calendar's rule, kept).
    y, mo, d = civil(m)
    iso = datetime.date(y, mo, d).isocalendar()
    return 0 if iso.year < y else 53 if iso.year > y else iso.week


def cdate(m):
    y, mo, d = civil(m)
    return "%02d-%s-%04d" % (d, calendar.month_abbr[mo], y)


def cdatetime(m):
    next_day, text = shown_time(m)
    y, mo, d = civil(math.floor(m) + next_day)
    return "%04d/%02d/%02d/%s" % (y, mo, d, text)


DATE_FUNCTIONS = {
    "MJD": lambda m: m, "DATETIME": lambda m: m, "MJDTODATE": lambda m: m,
    "DATE": math.floor,
    "TIME": lambda m: (m - math.floor(m)) * 2 * math.pi,
    "YEAR": lambda m: civil(m)[0], "MONTH": lambda m: civil(m)[1], "DAY": lambda m: civil(m)[2],
    "DOW": weekday, "WEEKDAY": weekday,
    "CDOW": lambda m: calendar.day_abbr[weekday(m) - 1], "CWEEKDAY": lambda m: calendar.day_abbr[weekday(m) - 1],
    "CMONTH": lambda m: calendar.month_abbr[civil(m)[1]],
    "CDATE": cdate,
    # A time that rounds to 60.000 s shows as the next minute (00:00:00.000 at midnight,
    # the next day's date in CDATETIME), not as 23:59:60.000.
    "CTIME": lambda m: shown_time(m)[1],
    "CTOD": cdatetime, "CDATETIME": cdatetime,
}


def date_cases():
    cases = []
    for name, f in DATE_FUNCTIONS.items():
        for column in ("M", "MI", "DS"):
            cases.append((f"{name}({column})", lambda r, f=f, c=column: f(mjd_of(r[c]))))
    cases += [
        ("WEEK(IIF(M >= -100840, M, 0))", lambda r: iso_week_without_wrap(r["M"] if r["M"] >= REFORM else 0)),
        ("WEEK(IIF(MJD(DS) >= -100840, DS, 0))",
         lambda r: iso_week_without_wrap(mjd_of(r["DS"]) if mjd_of(r["DS"]) >= REFORM else 0)),
        # A NaN or infinite date has no day, week or time of day either.
        ("DATE(0.0 / 0)", lambda r: civil(math.nan)),
        ("TIME(0.0 / 0)", lambda r: civil(math.nan)),
        ("WEEK(0.0 / 0)", lambda r: civil(math.nan)),
        ("WEEK(-1.0 / 0)", lambda r: civil(-math.inf)),
        ("YEAR(0.0 / 0)", lambda r: civil(math.nan)),  # a NaN date has no year (not 1858)
        ("DOW(0.0 / 0)", lambda r: weekday(math.nan)),
        ("CTIME(0.0 / 0)", lambda r: shown_time(math.nan)),
        ("CDATE(1.0 / 0)", lambda r: civil(math.inf)),
        ("MJD(M > 0)", lambda r: mjd_of(r["M"] > 0)),  # a Bool is no date (TRUE, an Int 1, is)
        ("YEAR(ARRAY(M))", lambda r: mjd_of(np.array([r["M"]]))),
    ]
    for text in ["2024-13-01", "2024-00-10", "", "2024-01-01 24:00", "2024-01-01T12:", "2024-01-01 1:2:3:4",
                 "-2024-01-01", "2024-01-01t12", "2024-01-01 12:60", "2024-01-01 12:00:60", "2024-01-01 12:00:nan",
                 "2024-01-32", "2024-1.5-01"]:
        cases.append((f"MJD('{text}')", lambda r, t=text: mjd_of_text(t)))
    return cases


def test_date_and_time_functions(dated):
    t, cols = dated
    check_family(t, cols, date_cases())


# ---- angles -----------------------------------------------------------------------
# The model: astropy's sexagesimal texts (which carry rounded seconds into the minutes);
# HMS takes every angle within one turn, so a turn that rounds up is 00h, not astropy's 24h.

def sexagesimal(x, unit):
    from astropy import units as u
    from astropy.coordinates import Angle
    return Angle(x, u.rad).to_string(unit=unit, sep=":", precision=3, pad=True).split(":")


def not_finite(x):
    return "NaN" if math.isnan(x) else "inf" if x > 0 else "-inf"


def hms_model(x):
    from astropy import units as u
    x = float(x)
    if not math.isfinite(x):
        return not_finite(x)
    h, m, s = sexagesimal(x % (2 * math.pi), u.hourangle)
    return f"{int(h) % 24:02d}h{m}m{s}"


def dms_model(x):
    from astropy import units as u
    x = float(x)
    if not math.isfinite(x):
        return not_finite(x)
    d, m, s = sexagesimal(abs(x), u.deg)
    return f"{'-' if x < 0 else '+'}{int(d):03d}d{m}m{s}"


def number_or_refused(v):
    if isinstance(v, (str, np.str_)) or np.ndim(v):
        raise Refused
    return float(v)


ANGLE_CASES = [
    ("HMS(X)", lambda r: hms_model(r["X"])),
    ("DMS(X)", lambda r: dms_model(r["X"])),
    ("HMS(-X)", lambda r: hms_model(-r["X"])),
    ("DMS(X * 1e-6)", lambda r: dms_model(r["X"] * 1e-6)),
    ("HMS(MI % 7)", lambda r: hms_model(math.fmod(r["MI"], 7))),
    ("DMS(TRUE)", lambda r: dms_model(1.0)),
    ("HDMS(X)", lambda r: np.array([dms_model(r["X"])])),
    ("HDMS(ARRAY(X, -X, 0.0 / 0))", lambda r: np.array([dms_model(r["X"]), dms_model(-r["X"]), "NaN"])),
    ("HMS(0.0 / 0)", lambda r: "NaN"),
    ("DMS(-1.0 / 0)", lambda r: "-inf"),
    ("HMS(DS)", lambda r: hms_model(number_or_refused(r["DS"]))),
    ("HDMS(ARRAY(0, 'x'))", lambda r: number_or_refused("x")),
]


def test_angle_texts(dated):
    t, cols = dated
    check_family(t, cols, ANGLE_CASES)


# ---- pattern matching -------------------------------------------------------------
# Regular expressions against Python's re (a search; "." matches a newline too), file-name
# patterns against fnmatch, and LIKE against a regular expression written by hand.

TEXTS = ["", "abc", "a.c", "xabcx", "ABC", "a%c", "a_c", "é", "ab\\", "(a)", "[x]", "aaa", "a\nb", "ba", "abcd", "ac",
         "Ab", "1.5", "d", "-"]


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    cols = {"T": np.array(TEXTS), "N": np.arange(-3, len(TEXTS) - 3, dtype=np.int32)}
    desc = tables.maketabdesc([tables.makescacoldesc("T", ""), tables.makescacoldesc("N", 0)])
    t = open_written(tmp_path_factory.mktemp("texts"), desc, cols)
    yield t, cols
    t.close()


def like_regex(pattern):
    out, i = [], 0
    while i < len(pattern):
        c = pattern[i]
        if c == "\\" and i + 1 < len(pattern):
            out.append(re.escape(pattern[i + 1]))
            i += 2
            continue
        out.append(".*" if c == "%" else "." if c == "_" else re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z", re.DOTALL)


def like(text, pattern, fold=False):
    if fold:
        text, pattern = text.lower(), pattern.lower()
    return like_regex(pattern).match(text) is not None


def search(pattern):
    return lambda r: re.search(pattern, str(r["T"]), re.DOTALL) is not None


PATTERN_CASES = [
    (r"T ~ 'a.c'", search(r"a.c")),
    (r"T ~ '^a'", search(r"^a")),
    (r"T ~ 'c$'", search(r"c\Z")),
    (r"T ~ '^$'", search(r"^\Z")),
    (r"T ~ '[a-c]+'", search(r"[a-c]+")),
    (r"T ~ '^[^a-c]'", search(r"^[^a-c]")),
    (r"T ~ 'b|x'", search(r"b|x")),
    (r"T ~ '^(ab)+c'", search(r"^(ab)+c")),
    (r"T ~ 'a\.c'", search(r"a\.c")),
    (r"T ~ '\(a\)'", search(r"\(a\)")),
    (r"T ~ '[.%]'", search(r"[.%]")),
    (r"T ~ '^.$'", search(r"^.\Z")),
    (r"T ~ 'a*'", search(r"a*")),
    (r"T ~ '\\$'", search(r"\\\Z")),
    (r"T ~ '[a-]$'", search(r"[a-]\Z")),
    (r"T ~ '^a*a$'", search(r"^a*a\Z")),
    (r"T !~ 'b'", lambda r: "b" not in str(r["T"])),
    (r"T ~ REGEX('^A')", search(r"^A")),
    (r"N ~ '^-'", lambda r: str(int(r["N"])).startswith("-")),
    (r"T ~ '^(a|ab)c'", search(r"^(a|ab)c")),
    (r"T ~ '^(a*)a$'", search(r"^(a*)a\Z")),
    (r"T ~ '^(|a)b'", search(r"^(|a)b")),
    (r"T ~ '(b|bc)d|c$'", search(r"(b|bc)d|c\Z")),
    # The dialect's own rule, kept: \d is the letter d (no shorthand classes).
    (r"T ~ '\d'", search(r"d")),
    (r"T ~ PATTERN('a*c')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "a*c")),
    (r"T ~ PATTERN('a?c')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "a?c")),
    (r"T ~ PATTERN('*')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "*")),
    (r"T ~ PATTERN('')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "")),
    (r"T ~ PATTERN('?')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "?")),
    (r"T ~ PATTERN('*b*')", lambda r: fnmatch.fnmatchcase(str(r["T"]), "*b*")),
    (r"T ~ SQLPATTERN('a%')", lambda r: like(str(r["T"]), "a%")),
    (r"T LIKE 'a%'", lambda r: like(str(r["T"]), "a%")),
    (r"T LIKE '_b_'", lambda r: like(str(r["T"]), "_b_")),
    (r"T LIKE 'a\%c'", lambda r: like(str(r["T"]), "a\\%c")),
    (r"T LIKE 'a\_c'", lambda r: like(str(r["T"]), "a\\_c")),
    (r"T LIKE '%'", lambda r: like(str(r["T"]), "%")),
    (r"T LIKE ''", lambda r: like(str(r["T"]), "")),
    (r"T LIKE '%\'", lambda r: str(r["T"]).endswith("\\")),  # a closing backslash is itself
    (r"T NOT LIKE '%b%'", lambda r: not like(str(r["T"]), "%b%")),
    (r"T ILIKE 'a%'", lambda r: like(str(r["T"]), "a%", fold=True)),
    (r"T ILIKE '%B_'", lambda r: like(str(r["T"]), "%B_", fold=True)),
    (r"N LIKE '-%'", lambda r: str(int(r["N"])).startswith("-")),
    (r"T ~ 'a)'", refuse),
    (r"T ~ '(a'", refuse),
    (r"T ~ '[a'", refuse),
    (r"T ~ 'a\'", refuse),
    (r"T ~ 5", refuse),
    (r"T LIKE 5", refuse),
]


def test_pattern_matching(texts):
    t, cols = texts
    check_family(t, cols, PATTERN_CASES)


@pytest.mark.parametrize("ascii", [False, True], ids=["with é", "ascii"])
def test_pattern_matching_selects_rows(tmp_path, ascii):
    # The same matches as a WHERE, over a stored text column and over a reference table
    # of it: texts all ASCII are matched as bytes by a pattern compiled once.
    texts = [x.replace("é", "e") for x in TEXTS] if ascii else TEXTS
    cols = {"T": np.array(texts), "N": np.arange(-3, len(texts) - 3, dtype=np.int32)}
    desc = tables.maketabdesc([tables.makescacoldesc("T", ""), tables.makescacoldesc("N", 0)])
    t = open_written(tmp_path, desc, cols)
    rows = rows_of(cols)
    for text, model in PATTERN_CASES:
        if model is refuse:
            continue
        want = [r for r, row in enumerate(rows) if model(row)]
        assert t.query(text).rownumbers().tolist() == want, text
        assert t.query("N > -3").query(text).rownumbers().tolist() == [r for r in want if r > 0], text


# ---- messages ---------------------------------------------------------------------
# A refusal names what the user wrote (the expression, the tokens, the value) in the
# user's terms, never the engine's inner forms (Some(...), Binary(Add, ...), Str("a")).

INNER_FORM = re.compile(r"\b(Some|None|Ident|Op|Int|Float|Str|Bool|Arr|Name|Call|Binary|Unary|Index|Set|Subquery|"
                        r"Regex|Created|Query)\(|\b(Int|Str|Arr|Bool|Float) with\b")

REFUSALS = [
    ("SELECT GSUM(D + 1) FROM $1 GROUPBY J", "GSUM expects a column name, got D + 1"),
    ("SELECT GAGGR(-J) FROM $1 GROUPBY J", "GAGGR expects a column name, got -J"),
    ("SELECT D FROM $1 LIMIT 1 2", "trailing tokens after query: `2`"),
    ("SELECT D FROM $1 WERE D > 'x y'", "trailing tokens after query: `WERE D > 'x y'`"),
    ("SELECT D FROM $1 WHERE 5000000000 5", "trailing tokens after query: `5`"),
    ("SELECT SQRT(S) FROM $1", 'SQRT on non-number ""'),
    ("SELECT -S FROM $1", 'cannot negate ""'),
    ("SELECT S < 1 FROM $1", "cannot compare a text with an integer"),
    ("SELECT A2 < 'a' FROM $1", "cannot compare a floating-point number with a text"),
    ("SELECT S ~ 5 FROM $1", "got 5"),
    ("SELECT S LIKE B FROM $1", "LIKE pattern must be a string, got FALSE"),
    ("SELECT MJD(D > 0) FROM $1", "date/time on non-date FALSE"),
    ("SELECT LEN(REGEX('a*')) FROM $1", 'LEN on non-string REGEX("a*")'),
    ("SELECT MEDIAN(Z) FROM $1", "MEDIAN on non-number COMPLEX("),
    ("SELECT D[S] FROM $1", 'array index must be an integer, found ""'),
    ("SELECT (J * 0)[0] FROM $1", "cannot index 0 with [0]"),
    ("SELECT ROUND(A2) FROM $1", "ROUND does not take an array of 2 elements"),
]


@pytest.mark.parametrize("statement,words", REFUSALS, ids=[s for s, _ in REFUSALS])
def test_messages_show_what_the_user_wrote(table, statement, words):
    t, _ = table
    with pytest.raises(RuntimeError) as failed:
        t.taql(statement)
    message = str(failed.value)
    assert words in message
    assert not INNER_FORM.search(message), message
