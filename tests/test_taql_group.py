"""GROUPBY and the group aggregates against NumPy on a small table, and the statistics of
array cells evaluated over many rows at once."""
import math
import struct

import numpy as np
import pytest

from tavorine import tables


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("group") / "g.tab")
    rng = np.random.default_rng(3)
    n = 40
    desc = tables.maketabdesc([
        tables.makescacoldesc("K", 0, valuetype="int"),
        tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("I", 0, valuetype="int"),
        tables.makescacoldesc("F", True),
        tables.makearrcoldesc("D", 0.0, shape=[5]),
    ])
    w = tables.table(path, desc, nrow=n)
    w.putcol("K", rng.integers(0, 4, n).astype(np.int32))
    w.putcol("X", rng.normal(size=n))
    w.putcol("I", rng.integers(-5, 6, n).astype(np.int32))
    w.putcol("F", rng.random(n) < 0.5)
    w.putcol("D", rng.normal(size=(n, 5)))
    w.close()
    t = tables.table(path, readonly=True, lockoptions="nolock")
    yield t
    t.close()


def fractile(values, f):
    v = np.sort(values)
    u = f * (len(v) - 1)
    lo, hi = int(np.floor(u)), int(np.ceil(u))
    return v[lo] + (u - lo) * (v[hi] - v[lo])


AGGREGATES = [
    ("GCOUNT()", lambda x, i, f: len(x)),
    ("GSUM(X)", lambda x, i, f: x.sum()),
    ("GSUM(I)", lambda x, i, f: i.sum()),
    ("GSUM(F)", lambda x, i, f: f.sum()),
    ("GMIN(X)", lambda x, i, f: x.min()),
    ("GMAX(I)", lambda x, i, f: i.max()),
    ("GMEAN(X)", lambda x, i, f: x.mean()),
    ("GAVG(I)", lambda x, i, f: i.mean()),
    ("GRMS(X)", lambda x, i, f: np.sqrt((x * x).mean())),
    ("GSUMSQR(I)", lambda x, i, f: (i * i).sum()),
    ("GPRODUCT(X)", lambda x, i, f: np.prod(x)),
    ("GVARIANCE(X)", lambda x, i, f: x.var()),
    ("GSTDDEV(X)", lambda x, i, f: x.std()),
    ("GMEDIAN(X)", lambda x, i, f: np.median(x)),
    ("GFRACTILE(X, 0.3)", lambda x, i, f: fractile(x, 0.3)),
    ("GANY(F)", lambda x, i, f: f.any()),
    ("GALL(F)", lambda x, i, f: f.all()),
    ("GNTRUE(I)", lambda x, i, f: np.count_nonzero(i)),
    ("GNFALSE(F)", lambda x, i, f: len(f) - np.count_nonzero(f)),
    ("GFIRST(X)", lambda x, i, f: x[0]),
    ("GLAST(I)", lambda x, i, f: i[-1]),
]


@pytest.mark.parametrize("aggregate,reference", AGGREGATES, ids=[a for a, _ in AGGREGATES])
def test_aggregates_match_numpy(t, aggregate, reference):
    res = t.select_run(f"SELECT K, {aggregate} AS v FROM $1 GROUPBY K ORDERBY K")
    k, x, i, f = t.getcol("K"), t.getcol("X"), t.getcol("I"), t.getcol("F")
    keys = np.unique(k)
    assert res.getcol("K").tolist() == keys.tolist()
    want = [reference(x[k == g], i[k == g], f[k == g]) for g in keys]
    got = res.getcol("v")
    np.testing.assert_allclose(np.asarray(got, dtype=float), np.asarray(want, dtype=float), rtol=1e-12, atol=1e-12)
    # Without GROUPBY the whole table is one group.
    whole = t.select_run(f"SELECT {aggregate} AS v FROM $1").getcol("v")
    np.testing.assert_allclose(float(whole[0]), float(reference(x, i, f)), rtol=1e-12, atol=1e-12)


def test_group_lists_and_rows(t):
    res = t.select_run("SELECT K, GROWID() AS r, GAGGR(X) AS x FROM $1 GROUPBY K")
    k, x = t.getcol("K"), t.getcol("X")
    # Groups come in the order of their first rows.
    first = sorted(np.unique(k), key=lambda g: np.nonzero(k == g)[0][0])
    assert res.getcol("K").tolist() == first
    rows = res.getvarcol("r")
    values = res.getvarcol("x")
    for n, g in enumerate(first):
        assert rows[f"r{n + 1}"].tolist() == np.nonzero(k == g)[0].tolist()
        assert values[f"r{n + 1}"].tolist() == x[k == g].tolist()


def test_having_and_errors(t):
    k = t.getcol("K")
    counts = {g: int((k == g).sum()) for g in np.unique(k)}
    res = t.select_run("SELECT K FROM $1 GROUPBY K HAVING GCOUNT() > 10 ORDERBY K")
    assert res.getcol("K").tolist() == [g for g, c in counts.items() if c > 10]
    for statement, message in [
        ("SELECT K FROM $1 HAVING K > 1", "TaQL parse error: HAVING without GROUPBY"),
        ("SELECT GSUM(X*2) FROM $1 GROUPBY K", r"GSUM expects a column name, got X \* 2$"),
        ("SELECT GMEDIAN() FROM $1 GROUPBY K", r"GMEDIAN expects 1 argument\(s\), got 0"),
        ("SELECT GFRACTILE(X, 3) FROM $1", r"fractile fraction 3 is outside \[0, 1\]"),
    ]:
        with pytest.raises(RuntimeError, match=message):
            t.select_run(statement)


def test_statistics_of_array_cells(t):
    d = t.getcol("D")
    res = t.select_run("SELECT sum(D) AS s, median(D) AS m, min(D) AS lo, mean(D) AS a, "
                       "fractile(D, 0.75) AS q FROM $1")
    np.testing.assert_allclose(res.getcol("s"), d.sum(axis=1), rtol=1e-12)
    np.testing.assert_array_equal(res.getcol("m"), np.median(d, axis=1))
    np.testing.assert_array_equal(res.getcol("lo"), d.min(axis=1))
    np.testing.assert_allclose(res.getcol("a"), d.mean(axis=1), rtol=1e-12)
    np.testing.assert_allclose(res.getcol("q"), [fractile(row, 0.75) for row in d], rtol=1e-12)


VALUES = {
    "signed": lambda rng, n: rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n),
    # One sign and a few exponents: the keys differ only in their lower bits.
    "positive": lambda rng, n: (rng.random(n) + 1.0) * 10.0 ** rng.integers(0, 9, n),
    # Short mantissas: the keys differ only in their upper bits.
    "short": lambda rng, n: rng.integers(1, 2 ** 20, n) * 2.0 ** rng.integers(-30, 30, n),
    # Spread evenly over a range of both signs: sorted by their place in the range.
    "even": lambda rng, n: rng.random(n) * 3.0 - 1.0,
    # Even, but a tenth of them crowded close together and a few far outside the rest.
    "crowded": lambda rng, n: np.where(rng.random(n) < 0.1, 0.5 + rng.random(n) * 1e-9,
                                       np.where(rng.random(n) < 0.01, rng.standard_normal(n) * 1e6,
                                                rng.random(n))),
}


@pytest.mark.parametrize("values", sorted(VALUES))
@pytest.mark.parametrize("keys", [
    # groups of the sizes at which the sort changes its method
    np.repeat([7, -3, 11, 4, 5, 9], [100, 300, 600, 2000, 4096, 9000]),
    np.arange(20000) * 7919 % 6007 - 3000,      # thousands of groups: the key table grows many times
    np.repeat(np.arange(40) - 20, np.arange(40) * 37 % 300 + 1),  # dozens of groups of 1 to 300 rows
])
def test_group_sums_are_correctly_rounded(tmp_path, keys, values):
    # Values of very different magnitudes, whose sum rounded at every step depends on
    # the order of the additions; the correctly rounded sum does not.
    rng = np.random.default_rng(11)
    keys = rng.permutation(keys).astype(np.int32)
    check_ordered_sums(tmp_path, keys, VALUES[values](rng, len(keys)))


@pytest.mark.parametrize("keys", [
    np.arange(50000) // 3,                                   # rising block by block
    np.concatenate([np.arange(40000) % 5, [-3000, 7, 2]]),   # a late key far below the others
    np.concatenate([np.arange(40000) % 5, [10 ** 9, 3]]),    # a late key too far for a table
    np.arange(2 * 65536) % 65536,                            # as many groups as 16 bits number
    np.arange(2 * 65537) % 65537,                            # one more: numbered again, wider
])
@pytest.mark.parametrize("endian", ["little", "big"])  # stored integers read as they are, or swapped
def test_int_keys_whose_span_changes_along_the_column(tmp_path, keys, endian):
    rng = np.random.default_rng(12)
    check_ordered_sums(tmp_path, keys.astype(np.int32), VALUES["signed"](rng, len(keys)), endian)


def check_ordered_sums(tmp_path, keys, x, endian="little"):
    n = len(keys)
    path = str(tmp_path / "sums.tab")
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("K", 0, valuetype="int"),
                                               tables.makescacoldesc("X", 0.0)]), nrow=n)
    w.putcol("K", keys)
    w.putcol("X", x)
    w.close()
    if endian == "big":
        tables.tablecopy(path, path + ".big", valuecopy=True, _endian="big")
        path += ".big"
    t = tables.table(path, readonly=True)
    res = t.select_run("SELECT K, GSUM(X), GMEAN(X), GCOUNT() FROM $1 GROUPBY K")
    distinct, first = np.unique(keys, return_index=True)
    order = keys[np.sort(first)]  # groups in the order of their first rows
    assert res.getcol("K").tolist() == order.tolist()
    # Each key's values: the sum is the correctly rounded one (math.fsum).
    by_key = np.lexsort((x, keys))
    parts = np.split(x[by_key], np.flatnonzero(np.diff(keys[by_key])) + 1)
    sum_of = {k: math.fsum(part) for k, part in zip(distinct.tolist(), parts)}
    count_of = {k: len(part) for k, part in zip(distinct.tolist(), parts)}
    sums = [sum_of[g] for g in order.tolist()]
    counts = [count_of[g] for g in order.tolist()]
    got = res.getcol("col0")
    assert got.tolist() == sums
    assert res.getcol("col1").tolist() == [s / c for s, c in zip(got.tolist(), counts)]
    assert res.getcol("col2").tolist() == counts


def written(path, desc, columns):
    # The columns written to a new table, opened again read-only.
    w = tables.table(path, desc, nrow=len(next(iter(columns.values()))))
    for name, values in columns.items():
        w.putcol(name, values)
    w.close()
    return tables.table(path, readonly=True, lockoptions="nolock")


def total_order_key(x):
    # The IEEE total order from the bits, laid out by hand: negative values (and NaNs)
    # reversed below the positive ones.
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    return (~bits & (2 ** 64 - 1)) if bits >> 63 else bits | (1 << 63)


def ascending_reduce(values, start, step):
    acc = start
    for v in sorted(values, key=total_order_key):
        acc = step(acc, v)
    return acc


def same_float(a, b):
    return struct.pack("<d", a) == struct.pack("<d", b) or (math.isnan(a) and math.isnan(b))


def exact_sum(values):
    # The exactly rounded sum; NaN with a NaN or both infinities, else an infinity wins.
    if any(math.isnan(v) for v in values) or (math.inf in values and -math.inf in values):
        return math.nan
    if math.inf in values or -math.inf in values:
        return math.inf if math.inf in values else -math.inf
    return math.fsum(values)


def near_float(a, b):
    # Equal (NaN to NaN), or within one unit in the last place of b.
    return same_float(a, b) or a == b or (math.isfinite(b) and abs(a - b) <= math.ulp(b))


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    # Keys of every kind the grouping reads straight from a column (Int over a narrow and
    # a wide range, Bool, Double) and one it evaluates (String); values with NaN, infinities,
    # signed zeros and magnitudes far apart, so that only the ascending order gives the
    # expected bits; groups of one row.
    rng = np.random.default_rng(17)
    n = 3000
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-9, 10, n)
    special = [np.nan, np.inf, -np.inf, -0.0, 0.0, -0.0]
    x[rng.choice(n, 60, replace=False)] = rng.choice(special, 60)
    narrow = rng.integers(-20, 20, n)
    narrow[:5] = [1000, 1001, 1002, 1003, 1004]  # groups of one row
    cols = {
        "KN": narrow.astype(np.int32),
        "KW": (rng.integers(0, 50, n) * 1_000_003 - 7).astype(np.int32),
        "KB": rng.random(n) < 0.3,
        "KD": rng.integers(0, 30, n) * 0.25 - 3.0,
        "KS": np.array([f"s{v}" for v in rng.integers(0, 25, n)]),
        "KZ": rng.choice([np.nan, -np.nan, -0.0, 0.0, 1.0, 2.5], n),
        "X": x,
        "I": rng.integers(-1000, 1000, n).astype(np.int32),
    }
    path = str(tmp_path_factory.mktemp("kinds") / "k.tab")
    desc = tables.maketabdesc([
        tables.makescacoldesc("KN", 0, valuetype="int"),
        tables.makescacoldesc("KW", 0, valuetype="int"),
        tables.makescacoldesc("KB", True),
        tables.makescacoldesc("KD", 0.0),
        tables.makescacoldesc("KS", ""),
        tables.makescacoldesc("KZ", 0.0),
        tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("I", 0, valuetype="int"),
    ])
    t = written(path, desc, cols)
    yield t, cols
    t.close()


@pytest.mark.parametrize("key", ["KN", "KW", "KB", "KD", "KS"])
@pytest.mark.parametrize("where", ["", "WHERE I > -300"])
def test_sorted_order_aggregates_over_key_kinds(kinds, key, where):
    t, cols = kinds
    res = t.select_run(f"SELECT {key}, GSUM(X), GMEAN(X), GSUMSQR(X), GPRODUCT(X), GMIN(X), GMAX(X), "
                       f"GMEDIAN(X), GSUM(I), GCOUNT(), GMIN(I), GMAX(I) FROM $1 {where} GROUPBY {key}")
    keep = cols["I"] > -300 if where else np.ones(len(cols["X"]), bool)
    k, x, i = cols[key][keep], cols["X"][keep], cols["I"][keep]
    _, first = np.unique(k, return_index=True)
    order = k[np.sort(first)]  # groups in the order of their first rows
    assert list(res.getcol(key)) == order.tolist()
    got = [res.getcol(f"col{c}") for c in range(11)]
    for g, group in enumerate(order):
        xs, ints = x[k == group].tolist(), i[k == group].tolist()
        # A NaN makes every statistic NaN, as in NumPy; sums are exactly rounded.
        nan = any(math.isnan(v) for v in xs)
        ordered = sorted(xs, key=total_order_key)
        mid = len(ordered) // 2
        median = ordered[mid] if len(ordered) % 2 else (ordered[mid - 1] + ordered[mid]) * 0.5
        want = [exact_sum(xs), None, exact_sum([v * v for v in xs]),
                ascending_reduce(xs, 1.0, lambda a, v: a * v)] + [math.nan if nan else w for w in
                                                                  (ordered[0], ordered[-1], median)]
        for c, w in enumerate(want):
            if c == 1:
                assert same_float(float(got[1][g]), float(got[0][g]) / len(xs))
                continue
            assert near_float(float(got[c][g]), w), (key, group, c, got[c][g], w)
        assert int(got[7][g]) == sum(ints)
        assert int(got[8][g]) == len(xs)
        assert (got[9][g], got[10][g]) == (min(ints), max(ints))
        assert got[9].dtype == got[10].dtype == np.int64


def group_key(v):
    # A value as a grouping key: every NaN one key, -0.0 the same as 0.0.
    v = v.item()
    return "nan" if isinstance(v, float) and math.isnan(v) else v + 0 if isinstance(v, float) else v


@pytest.mark.parametrize("keys", [
    ("KN", "KB"),  # integers within a narrow span together
    ("KB", "KN"),
    ("KW", "KN"),  # a wide span: the pairs are hashed
    ("KZ", "KN"),  # NaN and signed zeros beside an integer
    ("KN", "KZ"),
    ("KD", "KZ"),
    ("KX", "KZ"),  # many groups of one row
])
@pytest.mark.parametrize("where", ["", "WHERE I > -300"])
def test_two_stored_keys_match_numpy(kinds, keys, where):
    t, cols = kinds
    a, b = keys
    both = f"{a}, {b}".replace("KX", "X")
    res = t.select_run(f"SELECT {both}, GCOUNT(), GSUM(I), GMIN(X), GMAX(X) FROM $1 {where} GROUPBY {both}")
    keep = np.flatnonzero(cols["I"] > -300 if where else np.ones(len(cols["X"]), bool))
    groups = {}  # in the order of their first rows
    for r in keep:
        groups.setdefault((group_key(cols[a.replace("KX", "X")][r]), group_key(cols[b][r])), []).append(r)
    assert res.nrows() == len(groups)
    got = [res.getcol(c) for c in res.colnames()]
    for g, rows in enumerate(groups.values()):
        first = rows[0]
        for c, name in enumerate((a.replace("KX", "X"), b)):
            # The key columns hold the cells of the group's first row, in their own type.
            assert got[c].dtype == cols[name].dtype
            assert same_float(float(got[c][g]), float(cols[name][first]))
        xs = cols["X"][rows].tolist()
        nan = any(math.isnan(v) for v in xs)
        ordered = sorted(xs, key=total_order_key)
        assert int(got[2][g]) == len(rows)
        assert int(got[3][g]) == int(cols["I"][rows].sum())
        assert same_float(float(got[4][g]), math.nan if nan else ordered[0])
        assert same_float(float(got[5][g]), math.nan if nan else ordered[-1])


# Keys the grouping evaluates into a column before numbering them, alone, beside stored
# ones, and three or four at a time: each with NumPy's value of it.
COMPUTED = {
    "KN * 3": lambda c: c["KN"].astype(np.int64) * 3,  # integers within a narrow span
    "KW + 1": lambda c: c["KW"].astype(np.int64) + 1,  # a wide span: hashed
    "KZ * 2": lambda c: c["KZ"] * 2,  # NaN and signed zeros
    "KD * 2": lambda c: c["KD"] * 2,
    "KN > 0": lambda c: c["KN"] > 0,
}


@pytest.mark.parametrize("keys", [
    ["KN * 3"], ["KW + 1"], ["KZ * 2"], ["KN > 0"],
    ["KN * 3", "KB"], ["KB", "KZ * 2"],
    ["KB", "KD * 2", "KN * 3"], ["KN", "KB", "KD"],
    ["KW + 1", "KZ * 2", "KN > 0", "KN"],
])
@pytest.mark.parametrize("where", ["", "WHERE I > -300"])
def test_computed_and_many_keys_match_numpy(kinds, keys, where):
    t, cols = kinds
    listed = ", ".join(keys)
    res = t.select_run(f"SELECT {listed}, GCOUNT(), GSUM(I), GMIN(X), GMAX(X) FROM $1 {where} GROUPBY {listed}")
    values = [COMPUTED[k](cols) if k in COMPUTED else cols[k] for k in keys]
    keep = np.flatnonzero(cols["I"] > -300 if where else np.ones(len(cols["X"]), bool))
    groups = {}  # in the order of their first rows
    for r in keep:
        groups.setdefault(tuple(group_key(v[r]) for v in values), []).append(r)
    assert res.nrows() == len(groups)
    got = [res.getcol(c) for c in res.colnames()]
    for g, rows in enumerate(groups.values()):
        first = rows[0]
        for c, v in enumerate(values):
            # A key's entry is its value at the group's first row, in the key's own type.
            assert got[c].dtype == v.dtype
            assert same_float(float(got[c][g]), float(v[first])), (keys, c, g)
        xs = cols["X"][rows].tolist()
        nan = any(math.isnan(v) for v in xs)
        ordered = sorted(xs, key=total_order_key)
        k = len(keys)
        assert int(got[k][g]) == len(rows)
        assert int(got[k + 1][g]) == int(cols["I"][rows].sum())
        assert same_float(float(got[k + 2][g]), math.nan if nan else ordered[0])
        assert same_float(float(got[k + 3][g]), math.nan if nan else ordered[-1])


@pytest.mark.parametrize("where", ["", "WHERE X > -1e300"])
def test_computed_key_errors_name_the_first_failing_row(t, where):
    k = t.getcol("K")
    keep = np.flatnonzero(t.getcol("X") > -1e300) if where else np.arange(len(k))
    # The second key fails on an earlier row than the first: the earlier row is named.
    first_two = int(keep[np.argmax(k[keep] == 2)])
    first_one = int(keep[np.argmax(k[keep] == 1)])
    for keys, row in [("K, I / (K - 2)", first_two), ("I / (K - 2), I / (K - 1)", min(first_one, first_two))]:
        with pytest.raises(RuntimeError, match=f"row {row}: division by zero"):
            t.select_run(f"SELECT GCOUNT() FROM $1 {where} GROUPBY {keys}")


def test_grouping_an_empty_selection(kinds):
    t, _ = kinds
    for key in ["KN", "KD", "KS"]:
        res = t.select_run(f"SELECT {key}, GSUM(X), GMEAN(X) FROM $1 WHERE I > 5000 GROUPBY {key}")
        assert res.nrows() == 0


@pytest.mark.parametrize("key,statement", [
    # Int keys walked from storage, a Float key read for the grouping and then summed.
    ("KN", "SELECT KN, GSUM(KN), GSUMSQR(X), GVARIANCE(I), GCOUNT() FROM $1 GROUPBY KN LIMIT 5 OFFSET 3"),
    ("KD", "SELECT GSUM(KD), GMEAN(X), GSUMSQR(I), GCOUNT(), KD FROM $1 GROUPBY KD OFFSET 2"),
])
def test_counts_and_ordered_sums_over_every_row(kinds, key, statement):
    # Only counts, sums in ascending order and the key column: the groups are summed
    # without lists of their rows.
    t, cols = kinds
    k = cols[key]
    _, first = np.unique(k, return_index=True)
    order = k[np.sort(first)]
    sl = slice(3, 8) if "LIMIT" in statement else slice(2, None)
    res = t.select_run(statement)
    assert res.getcol(key).tolist() == order[sl].tolist()
    names = [c for c in res.colnames() if c != key]
    for g, group in enumerate(order[sl]):
        rows = k == group
        sums = {c: exact_sum(cols[c][rows].tolist()) for c in ("KN", "KD", "X", "I")}
        squares = {c: exact_sum([v * v for v in cols[c][rows].tolist()]) for c in ("X", "I")}
        n = int(np.count_nonzero(rows))
        mean_i = sums["I"] / n
        variance_i = exact_sum([(v - mean_i) * (v - mean_i) for v in cols["I"][rows].tolist()]) / n
        want = ([sums["KN"], squares["X"], variance_i, n] if key == "KN"
                else [sums["KD"], sums["X"] / n, squares["I"], n])
        got = [res.getcol(c)[g] for c in names]
        for c, (a, w) in enumerate(zip(got, want)):
            assert near_float(float(a), float(w)), (key, group, c, a, w)
    with pytest.raises(Exception, match="GSUM"):
        t.select_run(f"SELECT GSUM(KS) FROM $1 GROUPBY {key}")


def correctly_rounded(values):
    # The sum of the exact values rounded once: NaN with a NaN or both infinities, an
    # infinity when one is met, -0.0 when every value is -0.0, else math.fsum.
    values = [float(v) for v in values]
    if values and all(same_float(v, -0.0) for v in values):
        return -0.0
    return exact_sum(values)


@pytest.fixture(scope="module")
def hard_sums(tmp_path_factory):
    # Sums that a sum rounded at every step, NumPy's pairwise sum and a compensated sum
    # in row order all miss in some group: values of 1e-8 to 1e8 of both signs among
    # pairs of +-1e16 that cancel, halfway cases, subnormals and signed zeros. K groups
    # into a few large groups, M into more groups than are summed in one pass. Of the
    # integers, I holds some beyond 2^53 whose partial sums leave 64 bits and come back,
    # J small ones, and O sums beyond 64 bits in every group.
    rng = np.random.default_rng(64)
    n = 60_000
    x = rng.standard_normal(n) * 10.0 ** rng.integers(-8, 9, n)
    big = rng.random(n) < 0.2
    x[big] = rng.choice([1e16, -1e16], big.sum()) * (1 + rng.integers(0, 8, big.sum()) * 2.0 ** -52)
    x[rng.choice(n, 50, replace=False)] = rng.choice([5e-324, -5e-324, -0.0, 0.0], 50)
    k = rng.integers(0, 5, n)
    # Groups of a few rows each, whose sums are halfway cases or signed zeros.
    special = [[1.0, 2.0 ** -53], [1 + 2.0 ** -52, 2.0 ** -53], [1.0, 2.0 ** -53, 5e-324],
               [-0.0, -0.0], [1.5, -0.0, -1.5], [1e16, 1.0, -1e16]]
    for g, part in enumerate(special):
        x = np.concatenate([x, part])
        k = np.concatenate([k, np.full(len(part), 10 + g)])
    rows = len(x)
    i = rng.integers(-2 ** 45, 2 ** 45, rows, dtype=np.int64)
    i[-3:] = [2 ** 62 + 1, 2 ** 62 + 3, -2 ** 62 - 7]
    cols = {"K": k.astype(np.int32), "M": (np.arange(rows) * 7919 % 20011).astype(np.int32), "X": x, "I": i,
            "J": rng.integers(-10 ** 6, 10 ** 6, rows).astype(np.int32), "B": rng.random(rows) < 0.4,
            "O": np.full(rows, 2 ** 62, dtype=np.int64), "R": np.arange(rows, dtype=np.int32)}
    path = str(tmp_path_factory.mktemp("sums") / "h.tab")
    t = written(path, tables.maketabdesc([
        tables.makescacoldesc("K", 0), tables.makescacoldesc("M", 0), tables.makescacoldesc("X", 0.0),
        tables.makescacoldesc("I", 0, valuetype="int64"), tables.makescacoldesc("J", 0),
        tables.makescacoldesc("B", True), tables.makescacoldesc("O", 0, valuetype="int64"),
        tables.makescacoldesc("R", 0)]), cols)
    yield t, cols
    t.close()


# Every road a statement takes to a group's sum: summed in one pass while walking the
# stored column or over its cached values along a selection, group by group (HAVING,
# ORDERBY), as the one group of a statement without GROUPBY, over many groups through
# the groups' sorted numbers, and as SUM and MEAN of the group's values.
SUM_ROADS = [
    "SELECT {key}, GSUM({col}) AS S, GMEAN({col}) AS A FROM $1 GROUPBY {key}",
    "SELECT {key}, GSUM({col}) AS S, GMEAN({col}) AS A FROM $1 WHERE R >= 0 GROUPBY {key}",
    "SELECT {key}, GSUM({col}) AS S, GMEAN({col}) AS A FROM $1 GROUPBY {key} HAVING GCOUNT() > 0",
    "SELECT {key}, GMEAN({col}) AS A, GSUM({col}) AS S FROM $1 GROUPBY {key} ORDERBY {key}",
    "SELECT GSUM({col}) AS S, GMEAN({col}) AS A, GFIRST({key}) AS {key} FROM $1 WHERE {key} == 3",
    "SELECT {key}, SUM(GAGGR({col})) AS S, MEAN(GAGGR({col})) AS A FROM $1 GROUPBY {key}",
]


@pytest.fixture(scope="module")
def wanted_sums(hard_sums):
    # Per key and column, each group's sum and mean: an integer SUM is exact, a MEAN takes
    # the numbers as doubles.
    _, cols = hard_sums
    cache = {}

    def wanted(key, col):
        if (key, col) not in cache:
            keys, values = cols[key], cols[col]
            order = np.argsort(keys, kind="stable")
            bounds = np.flatnonzero(np.diff(keys[order])) + 1
            want = {}
            for part in np.split(order, bounds):
                v = values[part]
                total = correctly_rounded(v) if col == "X" else sum(int(e) for e in v)
                want[int(keys[part[0]])] = (total, correctly_rounded(v.astype(float)) / len(v))
            cache[key, col] = want
        return cache[key, col]
    return wanted


@pytest.mark.parametrize("key", ["K", "M"])
@pytest.mark.parametrize("statement", SUM_ROADS)
@pytest.mark.parametrize("col", ["X", "I", "J", "B"])
def test_every_road_to_a_group_sum(hard_sums, wanted_sums, statement, key, col):
    t, _ = hard_sums
    want = wanted_sums(key, col)
    res = t.select_run(statement.format(key=key, col=col))
    got = dict(zip(res.getcol(key).tolist(), zip(res.getcol("S").tolist(), res.getcol("A").tolist())))
    assert sorted(got) == ([3] if "== 3" in statement else sorted(want))
    for g, (s, a) in got.items():
        assert same_float(s, want[g][0]) if col == "X" else s == want[g][0], (g, s, want[g])
        assert same_float(a, want[g][1]), (g, a, want[g])


@pytest.mark.parametrize("statement", SUM_ROADS)
def test_integer_sums_beyond_64_bits_fail_on_every_road(hard_sums, statement):
    t, _ = hard_sums
    with pytest.raises(RuntimeError, match="integer overflow in SUM"):
        t.select_run(statement.format(key="K", col="O"))


# A count without GROUPBY is made without listing the rows WHERE keeps; beside it the
# same condition grouped, and the count over a reference table.
COUNT_CONDITIONS = [
    ("", lambda k, x, i: np.ones(len(k), bool)),
    ("WHERE X > 0", lambda k, x, i: x > 0),
    ("WHERE K < 0", lambda k, x, i: np.zeros(len(k), bool)),
    ("WHERE I % 2 == 0 OR K == 1", lambda k, x, i: (i % 2 == 0) | (k == 1)),
]


@pytest.mark.parametrize("where,kept", COUNT_CONDITIONS, ids=[w or "no WHERE" for w, _ in COUNT_CONDITIONS])
def test_counts_match_numpy(t, where, kept):
    k, x, i = t.getcol("K"), t.getcol("X"), t.getcol("I")
    mask = kept(k, x, i)
    res = t.select_run(f"SELECT GCOUNT() AS n, gcount() AS m FROM $1 {where}")
    assert res.getcol("n").tolist() == res.getcol("m").tolist() == [np.count_nonzero(mask)]
    assert t.select_run(f"SELECT GCOUNT() FROM $1 {where} OFFSET 1").nrows() == 0
    grouped = t.select_run(f"SELECT K, GCOUNT() AS n FROM $1 {where} GROUPBY K ORDERBY K")
    keys, counts = np.unique(k[mask], return_counts=True)
    assert grouped.getcol("K").tolist() == keys.tolist()
    assert grouped.getcol("n").tolist() == counts.tolist()
    view = t.query("X > -0.5")
    in_view = x > -0.5
    assert view.select_run(f"SELECT GCOUNT() AS n FROM $1 {where}").getcol("n").tolist() == [
        np.count_nonzero(kept(k[in_view], x[in_view], i[in_view]))]
    empty = t.query("K < 0")
    assert empty.select_run(f"SELECT GCOUNT() AS n FROM $1 {where}").getcol("n").tolist() == [0]


def test_count_of_texts_and_of_a_failing_condition(tmp_path, t):
    path = str(tmp_path / "words.tab")
    words = np.array(["ab", "abc", "b", "", "xab", "ab%"])
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=len(words))
    w.putcol("S", words)
    w.close()
    s = tables.table(path, readonly=True, lockoptions="nolock")
    for where, want in [("S LIKE 'ab%'", 3), ("S ~ '^a'", 3), ("S == ''", 1)]:
        assert s.select_run(f"SELECT GCOUNT() AS n FROM $1 WHERE {where}").getcol("n").tolist() == [want], where
    # The count fails as the listed rows' road does: at the first row that fails.
    for statement in ["SELECT GCOUNT() FROM $1 WHERE K / 0 > 1", "SELECT GCOUNT(), GSUM(X) FROM $1 WHERE K / 0 > 1"]:
        with pytest.raises(RuntimeError, match="row 0: division by zero"):
            t.select_run(statement)


# Entries without aggregates beside them: their value at each group's first row, the
# same whether the groups' row lists are made (HAVING) or not.
@pytest.mark.parametrize("entry", ["KN * 7 + I", "X * 2", "KB || I > 0", "ROWID()", "UPPER(KS)", "-X", "1"])
@pytest.mark.parametrize("key", ["KN", "KN, KB", "KN * 3"])
def test_entries_without_aggregates_take_first_rows(kinds, entry, key):
    t, _ = kinds
    statement = f"SELECT {entry} AS E, GMIN(X) AS A, GCOUNT() AS N FROM $1 GROUPBY {key}"
    plain = t.select_run(statement)
    listed = t.select_run(statement + " HAVING GCOUNT() > 0")
    for c in ("E", "A", "N"):
        got, want = np.asarray(plain.getcol(c)), np.asarray(listed.getcol(c))
        assert got.dtype == want.dtype, c
        assert [repr(v) for v in got.tolist()] == [repr(v) for v in want.tolist()], c


@pytest.mark.parametrize("entry", ["KN / (KN - KN)", "rowid + 1", "GROWID"])
def test_entry_without_aggregates_fails_as_group_by_group(kinds, entry):
    t, _ = kinds
    statement = f"SELECT {entry}, GCOUNT() FROM $1 GROUPBY KN"
    with pytest.raises(RuntimeError) as plain:
        t.select_run(statement)
    with pytest.raises(RuntimeError) as listed:
        t.select_run(statement + " HAVING GCOUNT() > 0")
    assert str(plain.value) == str(listed.value)
