"""Random expressions over random tables, each answer (or refusal) held against a NumPy
model kept here.

A table holds Bool, Int, Double, Complex and String columns, one scalar and one array of
a random shape of each, with NaN and the infinities among the numbers, and a grouping key.
An expression is drawn from the function tables below, nested up to three levels, with
ARRAY of its parts (of values, or of arrays, which stack as np.stack) and, in a grouped
statement, a group's GAGGR(column) among its leaves. The model gives each row's (or
group's) value, or refuses, where the statement must fail.

Beside them, the boundaries that a model of the whole misses by chance: integer division
with negative divisors (Euclidean: the remainder is never negative), and wildcard patterns
whose leading and trailing literals overlap in a short text."""
import fnmatch
import itertools
import math

import numpy as np
import pytest
from hypothesis import given, strategies as st

import randomized
from tavorine import tables
from test_taql_arrays import BINARY, Refused, refuse_if
from test_taql_model import like
from test_taql_stacks import plain, same

KINDS = {"B": "boolean", "I": "int64", "F": "double", "C": "dcomplex", "S": "string"}
SHAPES = [(1,), (3,), (2, 2), (2, 1, 2)]
FLOATS = [-2.0, -1.0, -0.5, -0.0, 0.0, 0.5, 1.0, 2.0, math.nan, math.inf, -math.inf]
TEXTS = ["", "a", "ab", "ba", "aba"]


def element(kind):
    if kind == "B":
        return st.booleans()
    if kind == "I":
        return st.integers(-7, 7)
    if kind == "F":
        return st.sampled_from(FLOATS)
    if kind == "C":
        return st.builds(complex, st.sampled_from(FLOATS[:8] + [math.nan]), st.sampled_from(FLOATS[:8] + [math.inf]))
    return st.sampled_from(TEXTS)


DTYPES = {"B": np.bool_, "I": np.int64, "F": np.float64, "C": np.complex128, "S": np.str_}


@st.composite
def table_columns(draw):
    """The columns of a random table: S<kind> scalars, A<kind> arrays of one shape, and
    the grouping key K."""
    nrow = draw(st.integers(2, 5))
    shape = draw(st.sampled_from(SHAPES))
    cols = {"K": np.array(draw(st.lists(st.integers(0, 1), min_size=nrow, max_size=nrow)), np.int64)}
    size = nrow * math.prod(shape)
    for kind in KINDS:
        cols["S" + kind] = np.array(draw(st.lists(element(kind), min_size=nrow, max_size=nrow)), DTYPES[kind])
        values = draw(st.lists(element(kind), min_size=size, max_size=size))
        cols["A" + kind] = np.array(values, DTYPES[kind]).reshape((nrow,) + shape)
    return cols


def written(directory, cols):
    descs = []
    for name, v in cols.items():
        kind = KINDS.get(name[1:], "int64")
        if v.ndim == 1:
            descs.append(tables.makescacoldesc(name, v[0].item(), valuetype=kind))
        else:
            descs.append(tables.makearrcoldesc(name, v.flat[0].item(), shape=list(v.shape[1:]), valuetype=kind))
    t = tables.table(str(directory / "t.tab"), tables.maketabdesc(descs), nrow=len(cols["K"]))
    for name, v in cols.items():
        t.putcol(name, v)
    return t


# ---- the model ------------------------------------------------------------------

def kind(v):
    return np.asarray(v).dtype.kind


def is_array(v):
    return isinstance(v, np.ndarray)


def by_kind(numbers, others):
    """A test of numbers element by element; texts, Bools and integers give `others`."""
    def f(x):
        if kind(x) in "fc":
            return numbers(x)
        return np.full(np.shape(x), others) if is_array(x) else np.bool_(others)
    return f


def truths(f):
    """ANY, ALL, NTRUE: of the truth of each element, a text true when not empty."""
    return lambda x: f(np.count_nonzero(x), np.size(x))


def numbers(f, empty):
    """A statistic of the numbers of a value (a Bool the integer 0 or 1), as NumPy's with
    NaN carried through; `empty` of no numbers; texts and complex numbers refused."""
    def g(x):
        refuse_if(kind(x) in "Uc")
        x = np.asarray(x)
        if x.size == 0:
            return empty
        return f(x.astype(np.int64) if x.dtype.kind == "b" else x)
    return g


def median(x):
    return np.float64(np.nan) if np.isnan(x).any() else np.median(x)


def magnitude(x):
    # ABS refuses a Bool, but takes each element of a Bool array as the integer 0 or 1.
    refuse_if(kind(x) == "U" or (kind(x) == "b" and not is_array(x)))
    return np.abs(x.astype(np.int64) if kind(x) == "b" else x)


def count(x):
    if is_array(x):
        return np.int64(x.size)
    return np.int64(len(str(x)) if kind(x) == "U" else 1)


def flattened(x):
    return x.ravel() if is_array(x) else np.array([x])


def keep_scalars(f):
    return lambda x: f(x) if is_array(x) else x


def real_valued(f):
    """REAL, IMAG, AMPLITUDE, PHASE: a Float of every number (a Bool is 0 or 1)."""
    def g(x):
        refuse_if(kind(x) == "U")
        out = np.asarray(f(np.asarray(x).astype(np.int64) if kind(x) == "b" else x), np.float64)
        return out if is_array(x) else out[()]
    return g


def negated(x):
    refuse_if(kind(x) in "Ub")
    return -x


def logical_not(x):
    refuse_if(kind(x) == "U")
    return np.logical_not(x)


# One-argument functions: TaQL name and model.
UNARY = {
    "REAL": real_valued(np.real), "IMAG": real_valued(np.imag), "AMPLITUDE": real_valued(np.abs),
    "PHASE": real_valued(np.angle), "-": negated, "NOT": logical_not,
    "ISNAN": by_kind(np.isnan, False), "ISINF": by_kind(np.isinf, False), "ISFINITE": by_kind(np.isfinite, True),
    "NELEMENTS": count, "NDIM": lambda x: np.int64(np.ndim(x)),
    "SHAPE": lambda x: np.array(np.shape(x), np.int64),
    "NTRUE": truths(lambda yes, n: np.int64(yes)), "ANY": truths(lambda yes, n: np.bool_(yes > 0)),
    "ALL": truths(lambda yes, n: np.bool_(yes == n)),
    "SUM": numbers(np.sum, np.int64(0)), "MIN": numbers(np.min, np.int64(0)), "MAX": numbers(np.max, np.int64(0)),
    "MEAN": numbers(np.mean, np.float64(0)), "MEDIAN": numbers(median, np.float64(0)),
    "ABS": magnitude, "AREVERSE": keep_scalars(np.flip), "FLATTEN": flattened, "TRANSPOSE": keep_scalars(np.transpose),
}
OPERATORS = ["+", "-", "*", "/", "%", ">", "<=", "=", "!=", "AND", "OR"]
LITERALS = {"2": np.int64(2), "-2": np.int64(-2), "2.5": np.float64(2.5), "(0.0/0)": np.float64(math.nan),
            "(-1.0/0)": np.float64(-np.inf), "'ab'": np.str_("ab"), "(1 = 1)": np.bool_(True)}


def stacked(*parts):
    """ARRAY of the parts as np.array and np.stack have them: numbers or texts, never
    both; arrays only of one shape."""
    kinds = {kind(p) for p in parts}
    refuse_if("U" in kinds and len(kinds) > 1)
    if any(is_array(p) for p in parts):
        refuse_if(not all(is_array(p) and p.shape == parts[0].shape for p in parts))
        return np.stack(parts)
    return np.array(parts)


def operator(op):
    f = BINARY[op]

    def g(a, b):
        # Arrays of two shapes are refused, never broadcast.
        refuse_if(is_array(a) and is_array(b) and a.shape != b.shape)
        with np.errstate(all="ignore"):
            out = f(a, b)
        # A result on two scalars is a scalar.
        return out[()] if isinstance(out, np.ndarray) and out.ndim == 0 else out
    return g


def gathered(values):
    return np.stack(values) if values[0].ndim else np.array(values)


@st.composite
def expressions(draw, depth, grouped):
    """(TaQL text, model): the model takes the rows a value is made of (one row, or a
    group's rows) and the columns."""
    # The top level is never a bare leaf; below it, about one part in three is.
    choice = draw(st.sampled_from((["leaf"] if depth < 3 else []) + (["call", "call", "op", "array"] if depth else [])))
    if choice == "leaf":
        source = draw(st.sampled_from(["column", "column", "literal"] + (["gaggr"] * 2 if grouped else [])))
        if source == "literal":
            text = draw(st.sampled_from(sorted(LITERALS)))
            return text, lambda rows, cols: LITERALS[text]
        name = draw(st.sampled_from([p + k for p in "AS" for k in "FIBCS"]))
        if source == "gaggr":
            return f"GAGGR({name})", lambda rows, cols: gathered(list(cols[name][rows]))
        return name, lambda rows, cols: cols[name][rows[0]]
    if choice == "call":
        name = draw(st.sampled_from(sorted(UNARY)))
        text, arg = draw(expressions(depth - 1, grouped))
        call = f"{name} ({text})" if name in ("-", "NOT") else f"{name}({text})"
        return call, lambda rows, cols: UNARY[name](arg(rows, cols))
    if choice == "op":
        op = draw(st.sampled_from(OPERATORS))
        (lt, left), (rt, right) = draw(expressions(depth - 1, grouped)), draw(expressions(depth - 1, grouped))
        f = operator(op)
        return f"({lt}) {op} ({rt})", lambda rows, cols: f(left(rows, cols), right(rows, cols))
    parts = draw(st.lists(expressions(depth - 1, grouped), min_size=1, max_size=3))
    return (f"ARRAY({', '.join(t for t, _ in parts)})",
            lambda rows, cols: stacked(*(m(rows, cols) for _, m in parts)))


def same_value(got, want):
    """As `same`; an empty array of any element kind (the operators give an empty result
    the kind of Int64 whatever their operands' kinds)."""
    if np.size(want) == 0 and is_array(want):
        return plain(got).shape == want.shape
    return same(got, want)


_count = itertools.count()


@randomized.budget(750)
@given(cols=table_columns(), grouped=st.booleans(), data=st.data())
def test_random_expressions_answer_as_numpy(tmp_path_factory, cols, grouped, data):
    t = written(tmp_path_factory.mktemp(f"random{next(_count)}"), cols)
    try:
        for _ in range(4):
            check_expression(t, cols, grouped, *data.draw(expressions(3, grouped), label="expression"))
    finally:
        t.close()


def check_expression(t, cols, grouped, text, model):
    if grouped:
        keys = sorted(set(cols["K"].tolist()))
        sources = [np.flatnonzero(cols["K"] == k) for k in keys]
        query = f"SELECT K, {text} AS X FROM $1 GROUPBY K"
    else:
        sources = [np.array([r]) for r in range(len(cols["K"]))]
        query = f"SELECT {text} AS X FROM $1"
    try:
        with np.errstate(all="ignore"):
            want = [model(rows, cols) for rows in sources]
    except Refused:
        with pytest.raises(RuntimeError, match="TaQL error"):
            tables.taql(query, [t])
        return
    got = tables.taql(query, [t])
    order = [keys.index(k) for k in got.getcol("K").tolist()] if grouped else range(len(sources))
    for i, g in enumerate(order):
        assert same_value(got.getcell("X", i), want[g]), (query, g, got.getcell("X", i), want[g])


# ---- boundaries ---------------------------------------------------------------------

def euclid(a, b):
    return -(a // -b) if b < 0 else a // b


@pytest.fixture(scope="module")
def small(tmp_path_factory):
    """Every integer in [-9, 9] over every divisor in [-4, 4]; short texts of a and b."""
    a, b = np.meshgrid(np.arange(-9, 10), np.arange(-4, 5), indexing="ij")
    texts = ["".join(p) for n in range(6) for p in itertools.product("ab", repeat=n)]
    cols = {"A": a.ravel().astype(np.int64), "B": b.ravel().astype(np.int64),
            "T": np.resize(np.array(texts), a.size)}
    descs = [tables.makescacoldesc("A", 0, valuetype="int64"), tables.makescacoldesc("B", 0, valuetype="int64"),
             tables.makescacoldesc("T", "")]
    t = tables.table(str(tmp_path_factory.mktemp("bounds") / "t.tab"), tables.maketabdesc(descs), nrow=a.size)
    for name, v in cols.items():
        t.putcol(name, v)
    yield t, cols
    t.close()


def test_integer_division_is_euclidean_for_every_sign(small):
    t, cols = small
    nonzero = cols["B"] != 0
    want = [euclid(a, b) for a, b in zip(cols["A"][nonzero].tolist(), cols["B"][nonzero].tolist())]
    # By whole columns, row by row through a function, and with a literal divisor.
    for expr in ("A / B", "SUM(A / B)", "IIF(B = 0, 0, A / B)"):
        got = tables.taql(f"SELECT {expr} AS Q FROM $1 WHERE B != 0", [t]).getcol("Q").tolist()
        assert got == want, expr
    for b in (-4, -3, -2, 2, 3):
        got = tables.taql(f"SELECT A / {b} AS Q FROM $1 WHERE B = 1", [t]).getcol("Q").tolist()
        assert got == [euclid(a, b) for a in range(-9, 10)], b
    assert tables.taql("SELECT -7 / -2 AS Q FROM $1 LIMIT 1", [t]).getcell("Q", 0) == 4


@randomized.budget(150)
@given(pattern=st.text("ab%_", max_size=6), glob=st.text("ab*?", max_size=6))
def test_wildcards_match_as_a_regular_expression(small, pattern, glob):
    """LIKE and file-name patterns over every short text of a and b, whatever overlap
    their literals have ('aba' LIKE 'ab%ba' is false)."""
    t, cols = small
    texts = cols["T"].tolist()
    for query, model in ((f"T LIKE '{pattern}'", lambda s: like(s, pattern)),
                         (f"T ~ PATTERN('{glob}')", lambda s: fnmatch.fnmatchcase(s, glob))):
        got = tables.taql(f"SELECT {query} AS X FROM $1", [t]).getcol("X").tolist()
        assert got == [model(s) for s in texts], query
        rows = t.query(query).rownumbers().tolist()
        assert rows == [r for r, s in enumerate(texts) if model(s)], query


@pytest.mark.parametrize("text, pattern, want", [
    ("aba", "ab%ba", False), ("abba", "ab%ba", True), ("ab", "a%b", True), ("a", "a%a", False),
    ("aa", "a%a", True), ("aba", "ab*ba", False), ("abba", "ab*ba", True),
])
def test_overlapping_ends_of_a_pattern(small, text, pattern, want):
    t, cols = small
    op = f"~ PATTERN('{pattern}')" if "*" in pattern else f"LIKE '{pattern}'"
    assert tables.taql(f"SELECT '{text}' {op} AS X FROM $1 LIMIT 1", [t]).getcell("X", 0) is want
    # A selection meets the pattern compiled once.
    assert (text in cols["T"][t.query(f"T {op}").rownumbers()]) is want
