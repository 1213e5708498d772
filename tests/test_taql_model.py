"""Every TaQL function and operator held to a model built from NumPy and Python's math
and cmath, on a random table whose columns hold NaN, infinities, -0.0, the Int64
extremes, empty strings, and real and complex array cells of shapes [1], [2], [3],
[2, 2] and empty ones.

Each family is one table of (TaQL text, model) pairs. A model takes one row (a dict of
Python and NumPy values) and gives the value the row must have, or raises `Refused` when
the statement must fail; values are compared on every row, NaN equal to NaN. Where the
model says what NumPy does and TaQL is meant to differ, the pair's comment says why."""
import cmath
import math

import numpy as np
import pytest

from tavorine import tables

I64 = np.iinfo(np.int64)
NROW = 24
SHAPES = [(1,), (2,), (3,), (2, 2), (0,)]


class Refused(Exception):
    """The statement fails: the model's value does not exist (overflow, a wrong kind)."""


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


def rows_of(cols):
    return [{name: values[r] for name, values in cols.items()} for r in range(NROW)]


def same(got, want):
    """Equal values, NaN equal to NaN, -0.0 equal to 0.0; arrays also by shape."""
    if isinstance(want, np.ndarray) or isinstance(got, np.ndarray):
        g, w = np.asarray(got), np.asarray(want)
        if g.shape != w.shape:
            return False
        if g.dtype.kind in "fc" or w.dtype.kind in "fc":
            return bool(np.all((g == w) | (np.isnan(g) & np.isnan(w)) | np.isclose(g, w, rtol=1e-14, atol=0)))
        return bool(np.array_equal(g, w))
    if isinstance(want, float) or isinstance(got, float):
        if isinstance(want, bool) or isinstance(got, bool):
            return False
        g, w = float(got), float(want)
        return g == w or (math.isnan(g) and math.isnan(w)) or math.isclose(g, w, rel_tol=1e-14)
    if isinstance(want, bool):
        return isinstance(got, (bool, np.bool_)) and bool(got) == want
    return got == want and not isinstance(got, bool)


def scalar(v):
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
        for r in range(NROW):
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
