"""Arrays a query builds (ARRAY of arrays, a group's GAGGR) are arrays of the stacked
shape, as np.stack gives them, to every function, operator and aggregate, in every place
an expression stands, exactly as a stored cell of that shape is."""
import re

import numpy as np
import pytest

from tavorine import tables

NROW = 14
SHAPE = (2, 3)


@pytest.fixture(scope="module")
def tab(tmp_path_factory):
    """14 rows in 4 groups (K), with Double, Int, Bool, String and complex [2, 3] cells
    and a Double [2, 2, 3] cell."""
    rng = np.random.default_rng(86)
    cells = (NROW,) + SHAPE
    f = rng.integers(-3, 4, cells) * 0.5
    f.reshape(NROW, -1)[[1, 5, 9], [0, 4, 2]] = [np.nan, np.inf, -np.inf]
    flag = rng.random(cells) < 0.7
    flag[[2, 6, 10]] = True   # group 2 is all true
    flag[[3, 7]] = False      # group 3 is all false
    cols = {
        "K": np.arange(NROW) % 4,
        "F": f,
        "G": rng.integers(-3, 4, cells) * 0.25,
        "I": rng.integers(-5, 6, cells).astype(np.int64),
        "FLAG": flag,
        "S": rng.choice(np.array(["a", "b", "ab"]), cells),
        "C": (rng.integers(-2, 3, cells) + 1j * rng.integers(-2, 3, cells)).astype(np.complex128),
        "H": rng.integers(-9, 10, (NROW, 2, 2, 3)) * 1.0,
    }
    kinds = {"b": "boolean", "i": "int64", "f": "double", "c": "dcomplex", "U": "string"}
    descs = []
    for name, v in cols.items():
        if v.ndim == 1:
            descs.append(tables.makescacoldesc(name, v[0].item(), valuetype=kinds[v.dtype.kind]))
        else:
            descs.append(tables.makearrcoldesc(name, v.flat[0].item(), shape=list(v.shape[1:]),
                                               valuetype=kinds[v.dtype.kind]))
    path = str(tmp_path_factory.mktemp("stacks") / "t.tab")
    t = tables.table(path, tables.maketabdesc(descs), nrow=NROW)
    for name, v in cols.items():
        t.putcol(name, v)
    t.close()
    t = tables.table(path, readonly=True)
    yield t, cols
    t.close()


def plain(v):
    if isinstance(v, dict):
        return np.array(v["array"]).reshape(v["shape"])
    if isinstance(v, tuple) and len(v) == 2:
        return np.asarray(complex(*v))
    return np.asarray(v)


def same(got, want):
    got, want = plain(got), np.asarray(want)
    if got.shape != want.shape:
        return False
    if want.dtype.kind in "biuU":
        return got.dtype.kind == want.dtype.kind and np.array_equal(got, want)
    return got.dtype.kind == want.dtype.kind and np.allclose(got, want, rtol=1e-14, atol=0, equal_nan=True)


# Functions and operators of a stack `x`, and NumPy's answer on np.stack.
def median(x):
    return np.nan if np.isnan(x).any() else np.median(x)


FUNCTIONS = {
    "ISNAN(x)": np.isnan, "ISINF(x)": np.isinf, "ISFINITE(x)": np.isfinite,
    "NELEMENTS(x)": np.size, "NDIM(x)": np.ndim, "SHAPE(x)": lambda x: np.array(x.shape),
    "NTRUE(x > 0)": lambda x: np.count_nonzero(x > 0), "ANY(ISNAN(x))": lambda x: np.isnan(x).any(),
    "ALL(ISFINITE(x))": lambda x: np.isfinite(x).all(),
    "SUM(ISNAN(x) + 0)": lambda x: np.isnan(x).sum(),
    "MIN(x)": np.min, "MAX(x)": np.max, "MEAN(x)": np.mean, "MEDIAN(x)": median,
    "x + 1": lambda x: x + 1, "x * 2": lambda x: x * 2, "x > 0": lambda x: x > 0, "ABS(x)": np.abs,
    "-x": np.negative, "NOT ISNAN(x)": lambda x: ~np.isnan(x),
    "AREVERSE(x)": np.flip, "FLATTEN(x)": np.ravel, "TRANSPOSE(x)": np.transpose,
    "REVERSEARRAY(x, 0)": lambda x: np.flip(x, 0), "AREVERSE(x, -1, 1)": lambda x: np.flip(x, (1, -1)),
    "IIF(ANY(ISNAN(x)), 1, 0)": lambda x: int(np.isnan(x).any()),
}


def rows_of(cols, group):
    return np.flatnonzero(cols["K"] == group)


@pytest.mark.parametrize("expr", list(FUNCTIONS))
def test_functions_of_stacks_answer_as_on_np_stack(tab, expr):
    t, cols = tab
    f = FUNCTIONS[expr]
    with np.errstate(all="ignore"):
        # Built in a row: two parts, and a stack of stacks.
        for stack, model in (("ARRAY(F, G)", lambda r: np.stack([cols["F"][r], cols["G"][r]])),
                             ("ARRAY(ARRAY(F, G), ARRAY(G, F))",
                              lambda r: np.stack([np.stack([cols["F"][r], cols["G"][r]]),
                                                  np.stack([cols["G"][r], cols["F"][r]])]))):
            got = tables.taql(f"SELECT {expr.replace('x', stack)} AS X FROM $1", [t])
            for r in range(NROW):
                assert same(got.getcell("X", r), f(model(r))), (stack, r)
        # A group's cells, gathered.
        got = tables.taql(f"SELECT K, {expr.replace('x', 'GAGGR(F)')} AS X FROM $1 GROUPBY K", [t])
        for g in range(got.nrows()):
            want = f(cols["F"][rows_of(cols, got.getcell("K", g))])
            assert same(got.getcell("X", g), want), g


def test_nested_literal_stacks_test_each_element(tab):
    t, _ = tab
    got = tables.taql("SELECT ISNAN(ARRAY(ARRAY(1.0, 0.0/0), ARRAY(3.0, 4.0))) AS X FROM $1 LIMIT 1", [t])
    assert same(got.getcell("X", 0), [[False, True], [False, False]])


def test_stacks_in_conditions_orderings_and_having(tab):
    t, cols = tab
    stack = np.stack([cols["F"], cols["G"]], axis=1)
    nans = np.isnan(stack).reshape(NROW, -1)
    assert t.query("ANY(ISNAN(ARRAY(F, G)))").rownumbers().tolist() == np.flatnonzero(nans.any(1)).tolist()
    got = tables.taql("SELECT ROWID() AS R FROM $1 ORDERBY NTRUE(ARRAY(F, G) > 0) DESC, ROWID()", [t])
    positive = (stack > 0).reshape(NROW, -1).sum(1)
    assert got.getcol("R").tolist() == sorted(range(NROW), key=lambda r: (-positive[r], r))
    # HAVING over a group's stack; and an all-false group has no true element.
    for having, model in (("ANY(ISNAN(GAGGR(F)))", lambda x: np.isnan(x).any()),
                          ("ALL(GAGGR(FLAG))", np.all), ("NOT ANY(GAGGR(FLAG))", lambda x: not x.any())):
        got = tables.taql(f"SELECT K FROM $1 GROUPBY K HAVING {having}", [t])
        want = [k for k in range(4) if model(cols["F" if "F)" in having else "FLAG"][rows_of(cols, k)])]
        assert sorted(got.getcol("K").tolist()) == want, having
    got = tables.taql("SELECT K, NTRUE(GAGGR(FLAG)) AS N FROM $1 GROUPBY K", [t])
    for g in range(got.nrows()):
        assert got.getcell("N", g) == np.count_nonzero(cols["FLAG"][rows_of(cols, got.getcell("K", g))])


def test_stored_cells_of_three_axes_turn_and_flip_as_numpy(tab):
    t, cols = tab
    for expr, f in (("TRANSPOSE(H)", np.transpose), ("REVERSEARRAY(H, 0)", lambda h: np.flip(h, 0)),
                    ("AREVERSE(H, ARRAY(2, 1))", lambda h: np.flip(h, (1, 2))), ("AREVERSE(H)", np.flip),
                    ("TRANSPOSE(ARRAY(1, 2))", lambda h: np.array([1, 2])),
                    ("REVERSEARRAY(ARRAY(1, 2, 3))", lambda h: np.array([3, 2, 1]))):
        got = tables.taql(f"SELECT {expr} AS X FROM $1", [t])
        for r in range(NROW):
            assert same(got.getcell("X", r), f(cols["H"][r])), (expr, r)
    for axis in ("3", "-4", "1.0", "'a'"):
        with pytest.raises(RuntimeError, match=f"REVERSEARRAY: .* is no axis of an array of 3 axes"):
            tables.taql(f"SELECT REVERSEARRAY(H, {axis}) AS X FROM $1", [t])


@pytest.mark.parametrize("expr, parts, dtype", [
    ("ARRAY(I, F)", ("I", "F"), np.float64),
    ("ARRAY(FLAG, I)", ("FLAG", "I"), np.int64),
    ("ARRAY(FLAG, F)", ("FLAG", "F"), np.float64),
    ("ARRAY(I, C)", ("I", "C"), np.complex128),
    ("ARRAY(FLAG, FLAG)", ("FLAG", "FLAG"), np.bool_),
    ("ARRAY(S, S)", ("S", "S"), np.str_),
])
def test_stacks_of_numeric_kinds_promote(tab, expr, parts, dtype):
    t, cols = tab
    want = np.stack([np.stack([cols[p][r] for p in parts]) for r in range(NROW)]).astype(dtype)
    got = tables.taql(f"SELECT {expr} AS X, SUM(ISNAN({expr}) + 1) AS N FROM $1", [t])
    column = plain(got.getcol("X"))
    assert column.dtype.kind == np.dtype(dtype).kind and np.array_equal(column, want, equal_nan=dtype is np.float64)
    if dtype not in (np.str_,):
        assert got.getcol("N").tolist() == [want[0].size + np.isnan(w).sum() for w in want]


@pytest.mark.parametrize("expr, message", [
    ("ARRAY(F, H)", r"ARRAY cannot stack parts of different shapes: \[2, 3\] and \[2, 2, 3\]"),
    ("ARRAY(F, 1)", r"ARRAY cannot stack parts of different shapes: an array of shape \[2, 3\] and 1"),
    ("ARRAY(S, F)", "ARRAY cannot stack texts with numbers"),
    ("ARRAY(ARRAY(1, 'a'), ARRAY(1, 2))", "ARRAY cannot stack texts with numbers"),
    ("ISNAN(ARRAY(F, FLATTEN(G)))", r"ARRAY cannot stack parts of different shapes: \[2, 3\] and \[6\]"),
])
def test_what_cannot_stack_is_refused_saying_why(tab, expr, message):
    t, _ = tab
    with pytest.raises(RuntimeError, match=message):
        tables.taql(f"SELECT {expr} AS X FROM $1", [t])


def test_a_stack_is_stored_as_a_cell_of_its_shape(tab, tmp_path):
    t, cols = tab
    copy = str(tmp_path / "copy.tab")
    t.copy(copy, deep=True)
    w = tables.table(copy, readonly=False)
    tables.taql("UPDATE $1 SET H = ARRAY(F, G * 2) WHERE K = 1", [w])
    want = cols["H"].copy()
    want[cols["K"] == 1] = np.stack([cols["F"], cols["G"] * 2], axis=1)[cols["K"] == 1]
    assert np.array_equal(w.getcol("H"), want, equal_nan=True)
    with pytest.raises(RuntimeError, match=r"ARRAY cannot stack parts of different shapes"):
        tables.taql("UPDATE $1 SET H = ARRAY(F, H)", [w])
    assert np.array_equal(w.getcol("H"), want, equal_nan=True)
    w.close()
