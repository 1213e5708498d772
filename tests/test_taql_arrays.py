"""TaQL operators and functions over every operand form, held against NumPy.

The matrix is generated from the grammar's operators and the function library's
element-wise and per-cell functions, applied to every operand form: a scalar and an array
cell of each kind (Bool, Int, Float, Complex, String; dates are MJD numbers), literals,
an array of another shape. Each statement's answer is held against NumPy's element-wise
answer for every row, or against a refusal where NumPy refuses (or where the language
refuses what NumPy answers: arithmetic on arrays and complex numbers, the order of
complex numbers). The places that need one truth value (WHERE, HAVING, IIF) refuse an
array; grouping keys and aggregate arguments take the operators' values."""
import cmath
import math
import re
import warnings
from collections import Counter
from fractions import Fraction

import numpy as np
import pytest

from tavorine import tables

NROW = 4
SHAPE = (2, 3)


@pytest.fixture(scope="module")
def tab(tmp_path_factory):
    """One small table with a scalar and an array column of every kind."""
    path = str(tmp_path_factory.mktemp("arrays") / "t.tab")
    rng = np.random.default_rng(73)
    cells = (NROW,) + SHAPE
    cols = {
        "B": np.array([True, False, True, False]),
        "I": np.array([3, -7, 0, 2], dtype=np.int64),
        "F": np.array([1.5, -0.0, np.nan, 2.0]),
        "C": np.array([1 + 2j, 0j, 2 + 0j, -2.5 + 1j]),
        "S": np.array(["a", "", "b", "ab"]),
        "D": np.array([59214.0, np.nan, np.inf, 51544.5]),  # dates as MJD
        "AB": rng.random(cells) < 0.5,
        "AI": rng.integers(-2, 3, cells).astype(np.int64),
        "AF": np.where(rng.random(cells) < 0.15, np.nan, rng.integers(-2, 3, cells) * 0.5),
        "AC": (rng.integers(-1, 2, cells) + 1j * rng.integers(-1, 2, cells)).astype(np.complex128),
        "AS": rng.choice(np.array(["a", "b", "", "ab"]), cells),
        "AW": rng.integers(0, 3, (NROW, 3, 2)).astype(np.int64),  # another shape
        # Single precision, as visibilities are stored.
        "AX": (rng.standard_normal(cells) + 1j * rng.standard_normal(cells)).astype(np.complex64),
        "AG": rng.standard_normal(cells).astype(np.float32),
    }
    descs = []
    for name, v in cols.items():
        kind = {"b": "boolean", "i": "int64", "f": "double", "c": "dcomplex", "U": "string"}[v.dtype.kind]
        kind = {np.complex64: "complex", np.float32: "float"}.get(v.dtype.type, kind)
        first = v.flat[0].item()
        if v.ndim == 1:
            descs.append(tables.makescacoldesc(name, first, valuetype=kind))
        else:
            descs.append(tables.makearrcoldesc(name, first, shape=list(v.shape[1:]), valuetype=kind))
    t = tables.table(path, tables.maketabdesc(descs), nrow=NROW)
    for name, v in cols.items():
        t.putcol(name, v)
    t.close()
    t = tables.table(path, readonly=True)
    yield t, {name: plain(t.getcol(name)) for name in cols}
    t.close()


def plain(v):
    """A value as NumPy holds it: string arrays come as their shape and elements."""
    if isinstance(v, dict):
        return np.array(v["array"]).reshape(v["shape"])
    return np.asarray(v)


# The operand forms: columns of every kind and shape, and literals of every kind.
COLUMNS = ["B", "I", "F", "C", "S", "AB", "AI", "AF", "AC", "AS", "AW"]
# TRUE is the integer 1 as written; a comparison makes a Bool.
LITERALS = {"(1 = 1)": np.bool_(True), "2": np.int64(2), "2.5": np.float64(2.5),
            "COMPLEX(1, 2)": np.complex128(1 + 2j), "'a'": np.str_("a")}
OPERANDS = COLUMNS + list(LITERALS)


def operand(cols, form, row):
    if form in LITERALS:
        return LITERALS[form]
    v = cols[form][row]
    return v if isinstance(v, np.ndarray) else np.asarray(v)[()]


class Refused(Exception):
    """The statement must fail."""


def refuse_if(cond):
    if cond:
        raise Refused


def kinds(*values):
    return {np.asarray(v).dtype.kind for v in values}


def is_array(v):
    return np.ndim(v) > 0


def numpy_call(f, *args):
    """NumPy's answer, a refusal where NumPy refuses."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return f(*args)
        except (TypeError, ValueError):
            raise Refused from None


def equal(a, b):
    """=, as NumPy has it: a text is unequal to a number."""
    return numpy_call(np.equal, a, b) if (kinds(a) == {"U"}) == (kinds(b) == {"U"}) else np.full(
        np.broadcast_shapes(np.shape(a), np.shape(b)), False)


def compare(op):
    def f(a, b):
        ordering = op not in (np.equal, np.not_equal)
        refuse_if(ordering and "c" in kinds(a, b))  # complex numbers have no order
        if not ordering and (kinds(a) == {"U"}) != (kinds(b) == {"U"}):
            refuse_if(is_array(a) and is_array(b) and np.shape(a) != np.shape(b))
            eq = equal(a, b)
            return eq if op is np.equal else ~eq
        return numpy_call(op, a, b)
    return f


def arithmetic(name):
    """The language's arithmetic, element by element over arrays as NumPy's (an array
    against a single value or an array of its shape) and over complex numbers: numbers
    only (texts refused), Bool as the integer 0 or 1, integer division Euclidean,
    remainders truncated (fmod), and no remainder of complex values."""
    def f(a, b):
        refuse_if(not kinds(a, b) <= {"b", "i", "f", "c"})
        refuse_if(is_array(a) and is_array(b) and np.shape(a) != np.shape(b))
        x, y = (np.asarray(v).astype(np.int64) if np.asarray(v).dtype.kind == "b" else np.asarray(v) for v in (a, b))
        integers = kinds(x, y) <= {"i"}
        refuse_if(integers and name in "/%" and np.any(y == 0))
        refuse_if(name == "%" and "c" in kinds(x, y))
        with np.errstate(all="ignore"):
            if name == "+":
                return x + y
            if name == "-":
                return x - y
            if name == "*":
                return x * y
            if name == "/":
                if integers:
                    return np.sign(y) * (x // abs(y))
                wide = np.complex128 if "c" in kinds(x, y) else np.float64
                return x.astype(wide) / y.astype(wide)
            return np.fmod(x, y)
    return f


def like(case_insensitive, negated):
    def f(a, p):
        refuse_if(is_array(p) or kinds(p) != {"U"})
        rx = "".join(".*" if c == "%" else "." if c == "_" else re.escape(c) for c in str(p))
        hit = np.vectorize(lambda s: re.fullmatch(rx, s, re.I if case_insensitive else 0) is not None,
                           otypes=[bool])(a)
        return hit != negated
    return f


def regex(negated):
    def f(a, p):
        refuse_if(is_array(p) or kinds(p) != {"U"})
        return np.vectorize(lambda s: re.search(str(p), s) is not None, otypes=[bool])(a) != negated
    return f


def member(negated):
    def f(a, s):
        elements = np.ravel(s)
        hit = np.vectorize(lambda x: any(bool(equal(x, e)) for e in elements), otypes=[bool])(a)
        return hit != negated
    return f


def logical(f):
    def g(a, b):
        refuse_if(is_array(a) and is_array(b) and np.shape(a) != np.shape(b))
        return numpy_call(f, a, b)
    return g


# Every binary operator of the grammar: its TaQL text and NumPy's answer.
BINARY = {
    "OR": logical(np.logical_or), "AND": logical(np.logical_and),
    "=": compare(np.equal), "!=": compare(np.not_equal), "<": compare(np.less),
    "<=": compare(np.less_equal), ">": compare(np.greater), ">=": compare(np.greater_equal),
    "+": arithmetic("+"), "-": arithmetic("-"), "*": arithmetic("*"), "/": arithmetic("/"),
    "%": arithmetic("%"),
    "LIKE": like(False, False), "NOT LIKE": like(False, True), "ILIKE": like(True, False),
    "~": regex(False), "!~": regex(True),
    "IN": member(False), "NOT IN": member(True),
}
TEXT_ONLY_LEFT = {"LIKE", "NOT LIKE", "ILIKE", "~", "!~"}  # their left side is matched as text


def negate(a):
    refuse_if(not kinds(a) <= {"i", "f", "c"})  # Bool has no negation, as in NumPy
    return -a


UNARY = {"NOT": lambda a: numpy_call(np.logical_not, a), "-": negate}


def statement_expr(op, left, right):
    if op in ("IN", "NOT IN"):
        return f"{left} {op} ({right})"
    return f"({left}) {op} ({right})"


def expected(f, cols, forms):
    """NumPy's value per row, or Refused when some row refuses (the statement fails)."""
    try:
        return [f(*(operand(cols, form, r) for form in forms)) for r in range(NROW)]
    except Refused:
        return Refused


def check(t, expr, want, where=""):
    query = f"SELECT {expr} AS X FROM $1 {where}"
    if want is Refused:
        with pytest.raises(RuntimeError, match="TaQL error"):
            tables.taql(query, [t])
        return
    got = tables.taql(query, [t])
    for r in range(NROW):
        assert same(got.getcell("X", r), want[r]), (query, r, got.getcell("X", r), want[r])


def same(got, want):
    if isinstance(got, tuple) and np.iscomplexobj(want) and np.ndim(want) == 0:
        got = complex(*got)  # a complex cell comes as its (re, im) pair
    got, want = plain(got), np.asarray(want)
    if got.shape != want.shape:
        return False
    if want.dtype.kind == "b":
        return got.dtype.kind == "b" and np.array_equal(got, want)
    if want.dtype.kind == "U":
        return np.array_equal(got, want)
    if got.dtype.kind not in "biufc":
        return False
    return np.allclose(got.astype(want.dtype), want, rtol=1e-12, atol=0, equal_nan=True)


def binary_cases():
    for op in BINARY:
        for left in OPERANDS:
            if op in TEXT_ONLY_LEFT and left not in ("S", "AS", "'a'"):
                continue
            yield op, left, OPERANDS


@pytest.mark.parametrize("op, left, rights", list(binary_cases()), ids=lambda v: v if isinstance(v, str) else "")
def test_binary_operators_answer_as_numpy(tab, op, left, rights):
    t, cols = tab
    for right in rights:
        check(t, statement_expr(op, left, right), expected(BINARY[op], cols, (left, right)))


@pytest.mark.parametrize("op", list(UNARY))
def test_unary_operators_answer_as_numpy(tab, op):
    t, cols = tab
    for form in OPERANDS:
        check(t, f"{op} ({form})", expected(UNARY[op], cols, (form,)))


# Functions of one value that work element by element on array cells, and the per-cell
# reductions, with NumPy's answer; a function that refuses a kind refuses it in every row.
def text_refused(f):
    def g(a):
        refuse_if("U" in kinds(a))
        return f(a)
    return g


ELEMENTWISE = {
    "AMPLITUDE": text_refused(np.abs), "AMPL": text_refused(np.abs), "ABS": text_refused(np.abs),
    "REAL": text_refused(np.real), "IMAG": text_refused(np.imag),
    "PHASE": text_refused(np.angle), "ARG": text_refused(np.angle),
}


def reduction(f, empty_kinds=("U",)):
    def g(a):
        refuse_if(kinds(a) & set(empty_kinds))
        return f(np.asarray(a))
    return g


REDUCTIONS = {
    "SUM": reduction(np.sum, ("U", "b")), "MEAN": reduction(np.mean, ("U", "b", "c")),
    "MIN": reduction(np.min, ("U", "b", "c")), "MAX": reduction(np.max, ("U", "b", "c")),
    "ANY": reduction(np.any, ("U",)), "ALL": reduction(np.all, ("U",)),
    "NTRUE": reduction(np.count_nonzero, ("U",)),
    "NFALSE": reduction(lambda a: a.size - np.count_nonzero(a), ("U",)),
}


def function_expected(f, cols, form):
    return expected(f, cols, (form,))


@pytest.mark.parametrize("name", list(ELEMENTWISE))
def test_complex_functions_map_over_cells(tab, name):
    t, cols = tab
    # (A Bool is a number to them, where NumPy keeps it a Bool.)
    for form in ["I", "F", "C", "S", "AI", "AF", "AC", "AS"]:
        want = function_expected(ELEMENTWISE[name], cols, form)
        check(t, f"{name}({form})", want)
        if want is not Refused:
            # The language's types: ABS keeps an integer one; every other is a double.
            kind = "i" if name == "ABS" and form in ("I", "AI") else "f"
            assert tables.taql(f"SELECT {name}({form}) AS X FROM $1", [t]).getcol("X").dtype.kind == kind


@pytest.mark.parametrize("name", list(REDUCTIONS))
def test_reductions_of_expressions_per_row(tab, name):
    """Reductions of array expressions per row, and of the operators' arrays."""
    t, cols = tab
    exprs = {
        "AI": lambda r: cols["AI"][r], "AF": lambda r: cols["AF"][r], "AB": lambda r: cols["AB"][r],
        "AMPLITUDE(AC)": lambda r: np.abs(cols["AC"][r]),
        "AF > 0 AND NOT AB": lambda r: (cols["AF"][r] > 0) & ~cols["AB"][r],
        "AI IN (0, 2)": lambda r: np.isin(cols["AI"][r], [0, 2]),
        "AC = COMPLEX(1, 1)": lambda r: cols["AC"][r] == 1 + 1j,
    }
    for expr, value in exprs.items():
        f = REDUCTIONS[name]
        try:
            want = [f(value(r)) for r in range(NROW)]
        except Refused:
            continue
        if name in ("MIN", "MAX", "SUM", "MEAN") and np.asarray(value(0)).dtype.kind == "b":
            continue
        check(t, f"{name}({expr})", want)


CALENDAR = ["YEAR", "MONTH", "DAY", "WEEK", "DOW", "WEEKDAY", "CDOW", "CWEEKDAY", "CMONTH", "CDATE",
            "CTIME", "CTOD", "DATE", "TIME"]


@pytest.mark.parametrize("name", CALENDAR)
@pytest.mark.parametrize("mjd", ["0.0/0.0", "1.0/0.0", "-1.0/0.0", "D"])
def test_calendar_functions_refuse_nan_and_infinities(tab, name, mjd):
    t, _ = tab
    with pytest.raises(RuntimeError, match=r"MJD (NaN|inf|-inf) has no calendar date"):
        tables.taql(f"SELECT {name}({mjd}) AS X FROM $1", [t])
    # A finite MJD has a date.
    assert tables.taql(f"SELECT {name}(D) AS X FROM $1 WHERE isfinite(D)", [t]).nrows() == 2


# ---- the places that need one truth value, and the places that take any value -------

CONDITIONS = {
    "AB": lambda c: c["AB"], "NOT AB": lambda c: ~c["AB"], "AF > 0": lambda c: c["AF"] > 0,
    "AF > 0 AND NOT AB": lambda c: (c["AF"] > 0) & ~c["AB"],
    "AB OR AI > 1": lambda c: c["AB"] | (c["AI"] > 1),
    "AI IN (1, 2)": lambda c: np.isin(c["AI"], [1, 2]),
    "AC = AC": lambda c: c["AC"] == c["AC"], "AS LIKE 'a%'": lambda c: np.char.startswith(c["AS"], "a"),
    "B OR I > 1": lambda c: c["B"] | (c["I"] > 1), "NOT B": lambda c: ~c["B"],
    "C != 0": lambda c: c["C"] != 0, "S": lambda c: c["S"] != "",
}


@pytest.mark.parametrize("cond", list(CONDITIONS))
def test_conditions_take_scalars_and_refuse_arrays(tab, cond):
    t, cols = tab
    truth = np.asarray(CONDITIONS[cond](cols))
    if truth.ndim > 1:
        # An array has no one truth value: WHERE, the query road, HAVING and IIF refuse it
        # and point to any() and all(); any() and all() then answer as NumPy.
        pattern = r"truth value of an array is ambiguous.*any\(.*all\("
        for run in (lambda: t.query(cond), lambda: tables.taql(f"SELECT I FROM $1 WHERE {cond}", [t]),
                    lambda: tables.taql(f"SELECT gcount() AS N FROM $1 GROUPBY B HAVING {cond}", [t]),
                    lambda: tables.taql(f"SELECT IIF({cond}, 1, 0) AS X FROM $1", [t]),
                    lambda: tables.taql(f"SELECT I FROM $1 WHERE I > 0 AND {cond}", [t])):
            with pytest.raises(RuntimeError, match=pattern):
                run()
        axes = tuple(range(1, truth.ndim))
        for reduce_name, reduce in (("any", np.any), ("all", np.all)):
            assert t.query(f"{reduce_name}({cond})").rownumbers().tolist() == \
                np.flatnonzero(reduce(truth, axis=axes)).tolist()
    else:
        assert t.query(cond).rownumbers().tolist() == np.flatnonzero(truth).tolist()
        assert tables.taql(f"SELECT gcount() AS N FROM $1 WHERE {cond}", [t]).getcol("N").tolist() == \
            [int(np.count_nonzero(truth))]
        # As a grouping key: one group per distinct value.
        if cond != "S":
            got = tables.taql(f"SELECT gcount() AS N FROM $1 GROUPBY {cond}", [t]).getcol("N")
            assert sorted(np.asarray(got).tolist()) == sorted(np.unique(truth, return_counts=True)[1].tolist())
        having = tables.taql(f"SELECT gcount() AS N FROM $1 GROUPBY I HAVING {cond}", [t])
        assert having.nrows() == int(np.count_nonzero(truth))


@pytest.mark.parametrize("expr, want", [
    # IN is the equality of =: an Int64 beyond 2^53 meets the double it converts to.
    ("9007199254740993 = 9007199254740992.0", True),
    ("9007199254740993 IN (9007199254740992.0)", True),
    ("9007199254740992.0 IN (9007199254740993)", True),
    ("9007199254740993 IN (9007199254740992.0, 'a')", True),
    ("'a' IN (1, 'a')", True),
    ("1 IN ('1', 2)", False),
    ("COMPLEX(2, 0) IN (2)", True),
    ("COMPLEX(2, 1) IN (2, COMPLEX(2, 1))", True),
    ("0.0/0.0 IN (0.0/0.0)", False),
])
def test_in_is_the_equality_of_eq(tab, expr, want):
    t, _ = tab
    assert bool(tables.taql(f"SELECT {expr} AS X FROM $1", [t]).getcell("X", 0)) is want


def test_complex_order_is_refused_with_words_about_complex_values(tab):
    t, _ = tab
    for expr in ("C < C", "AC >= COMPLEX(0, 1)", "COMPLEX(1, 2) > 1"):
        with pytest.raises(RuntimeError, match=r"complex values have no order: .*COMPLEX\(") as err:
            tables.taql(f"SELECT {expr} AS X FROM $1", [t])
        assert "Arr(" not in str(err.value) and "[array]" not in str(err.value)


# The aggregates of a column over the group's rows, array cells flattened, as NumPy
# reduces the whole column; their argument is a column, an expression is refused.
AGGREGATES = {"GNTRUE": np.count_nonzero, "GNFALSE": lambda v: v.size - np.count_nonzero(v),
              "GANY": np.any, "GALL": np.all, "GSUM": np.sum, "GMEAN": np.mean}


@pytest.mark.parametrize("name", list(AGGREGATES))
def test_aggregates_reduce_every_element(tab, name):
    t, cols = tab
    for column in ("B", "I", "F", "AB", "AI", "AF"):
        if name in ("GSUM", "GMEAN") and column in ("B", "AB"):
            continue
        got = plain(tables.taql(f"SELECT {name}({column}) AS X FROM $1", [t]).getcell("X", 0))
        want = AGGREGATES[name](cols[column])
        assert np.allclose(got, want, equal_nan=True) and np.shape(got) == np.shape(want), (name, column, got, want)
    with pytest.raises(RuntimeError, match=f"{name} expects a column name, got AF > 0"):
        tables.taql(f"SELECT {name}(AF > 0) AS X FROM $1", [t])


# Lists that the array functions build, as NumPy builds them per row; complex numbers
# among the elements keep the cell complex.
BUILT_LISTS = {
    "FLATTEN(AC)": lambda c, r: c["AC"][r].ravel(),
    "FLATTEN(AF, AC)": lambda c, r: np.concatenate([c["AF"][r].ravel(), c["AC"][r].ravel()]),
    "FLATTEN(AC, AI)": lambda c, r: np.concatenate([c["AC"][r].ravel(), c["AI"][r].ravel()]),
    "ARRAY(COMPLEX(1, 2), I)": lambda c, r: np.array([1 + 2j, c["I"][r]]),
    "ARRAY(C, F)": lambda c, r: np.array([c["C"][r], c["F"][r]]),
    "AREVERSE(FLATTEN(AC))": lambda c, r: c["AC"][r].ravel()[::-1],
    # Arrays of one shape and kind stack, as np.stack has them.
    "ARRAY(AF)": lambda c, r: np.stack([c["AF"][r]]),
    "ARRAY(AC, AC * 2)": lambda c, r: np.stack([c["AC"][r], c["AC"][r] * 2]),
    # Numbers of several kinds promote, as np.stack has them.
    "ARRAY(AF, AI)": lambda c, r: np.stack([c["AF"][r], c["AI"][r]]),
}
# Lists no array cell can hold, and values that one number cannot stand for: an error,
# never zeros in their place.
UNSTORABLE = {
    "ARRAY(AF, FLATTEN(AF))": r"ARRAY cannot stack parts of different shapes: \[2, 3\] and \[6\]",
    "ARRAY(1, 'a')": "ARRAY cannot stack texts with numbers",
    "ARRAY(S, I)": "ARRAY cannot stack texts with numbers",
    "ARRAY(C, S)": "ARRAY cannot stack texts with numbers",
    "FLATTEN(ARRAY(1, ARRAY(2, 3)), 4)": r"ARRAY cannot stack parts of different shapes: an array of shape \[2\] and 1",
    "SIGN(AF)": "SIGN does not take an array of 6 elements",
    "SIGN(C)": r"SIGN does not take COMPLEX\(",
    "HDMS(C)": "hdms on non-number",
}


# The array functions as NumPy's shape, ndim, size, ravel and flip see their argument: a
# cell keeps its axes through the operators and functions, and a complex number is one
# value, not a list of its parts.
ARRAY_FUNCTIONS = {
    "SHAPE(AF)": lambda c, r: np.array(c["AF"][r].shape), "SHAPE(AF * 2)": lambda c, r: np.array(SHAPE),
    "SHAPE(AMPLITUDE(AC) > 1)": lambda c, r: np.array(SHAPE), "SHAPE(AW)": lambda c, r: np.array(c["AW"][r].shape),
    "SHAPE(FLATTEN(AF))": lambda c, r: np.array([c["AF"][r].size]), "SHAPE(C)": lambda c, r: np.zeros(0, np.int64),
    "NDIM(AI + 1)": lambda c, r: 2, "NDIM(NOT AB)": lambda c, r: 2, "NDIM(C)": lambda c, r: 0, "NDIM(I)": lambda c, r: 0,
    "NELEMENTS(AC)": lambda c, r: c["AC"][r].size, "NELEMENTS(C)": lambda c, r: 1, "COUNT(C * 2)": lambda c, r: 1,
    "FLATTEN(C)": lambda c, r: np.array([c["C"][r]]), "AREVERSE(C)": lambda c, r: c["C"][r],
    "SHAPE(HDMS(AF))": lambda c, r: np.array(SHAPE), "AREVERSE(AF)": lambda c, r: np.flip(c["AF"][r]), "AREVERSE(AW * 2)": lambda c, r: np.flip(c["AW"][r] * 2),
}


@pytest.mark.parametrize("expr", list(ARRAY_FUNCTIONS))
def test_array_functions_see_shapes_and_complex_numbers_as_numpy(tab, expr):
    t, cols = tab
    check(t, expr, [ARRAY_FUNCTIONS[expr](cols, r) for r in range(NROW)])


def test_complex_numbers_have_no_elements_to_index(tab):
    t, _ = tab
    with pytest.raises(RuntimeError, match=r"cannot index COMPLEX\(1\.0, 2\.0\) with \[1\]"):
        tables.taql("SELECT C[1] AS X FROM $1", [t])


@pytest.mark.parametrize("expr", list(BUILT_LISTS))
def test_built_lists_keep_every_element(tab, expr):
    t, cols = tab
    want = [BUILT_LISTS[expr](cols, r) for r in range(NROW)]
    check(t, expr, want)
    got = tables.taql(f"SELECT {expr} AS X FROM $1", [t]).getcol("X")
    assert got.dtype == want[0].dtype and got.shape == np.shape(want)


@pytest.mark.parametrize("column", ["AB", "AI", "AF", "AC", "AS"])
def test_gathered_cells_stack_as_numpy(tab, column):
    """GAGGR of an array column gives the group's cells stacked along a first axis."""
    t, cols = tab
    got = tables.taql(f"SELECT B, GAGGR({column}) AS X FROM $1 GROUPBY B", [t])
    for g in range(got.nrows()):
        want = np.stack(cols[column][cols["B"] == got.getcell("B", g)])
        assert np.array_equal(plain(got.getcell("X", g)), want, equal_nan=want.dtype.kind in "fc"), (column, g)


@pytest.mark.parametrize("expr", list(UNSTORABLE))
def test_unstorable_values_are_refused(tab, tmp_path, expr):
    t, _ = tab
    pattern = UNSTORABLE[expr]
    for query in (f"SELECT {expr} AS X FROM $1", f"SELECT {expr} AS X FROM $1 ORDERBY I",
                  f"SELECT gcount() AS N, {expr} AS X FROM $1 GROUPBY I"):
        with pytest.raises(RuntimeError, match=pattern):
            tables.taql(query, [t])
    if not expr.startswith("SIGN"):
        copy = str(tmp_path / "copy.tab")
        t.copy(copy, deep=True)
        w = tables.table(copy, readonly=False)
        before = w.getcol("AF")
        with pytest.raises(RuntimeError, match=pattern):
            tables.taql(f"UPDATE $1 SET AF = {expr}", [w])
        assert np.array_equal(w.getcol("AF"), before, equal_nan=True)
        w.close()


@pytest.mark.parametrize("where", ["", "WHERE I != 0"])  # a stretch of rows, and a list
def test_array_cells_come_back_as_numpy_has_them(tab, where):
    """Stored array columns keep their type; the cells an expression makes come back with
    the cells' shape, in the type the language gives them (Float is a double)."""
    t, cols = tab
    rows = np.flatnonzero(cols["I"] != 0) if where else np.arange(NROW)
    x, g = cols["AX"].astype(np.complex128), cols["AG"].astype(np.float64)
    for expr, want in [("AB", cols["AB"]), ("AI", cols["AI"]), ("AF", cols["AF"]), ("AC", cols["AC"]),
                       ("AX", cols["AX"]), ("AG", cols["AG"]), ("AMPLITUDE(AX)", np.abs(x)), ("REAL(AX)", x.real),
                       ("IMAG(AX)", x.imag), ("PHASE(AX)", np.angle(x)), ("ABS(AG)", np.abs(g)),
                       ("NOT AB", ~cols["AB"]), ("AG > 0 OR AB", (g > 0) | cols["AB"]),
                       ("AMPLITUDE(AX) > 1", np.abs(x) > 1)]:
        got = tables.taql(f"SELECT {expr} AS X FROM $1 {where}", [t]).getcol("X")
        assert got.dtype == want.dtype and got.shape == want[rows].shape, expr
        # Amplitudes and phases to an ulp or so: NumPy's own complex absolute value is
        # not libm's hypot to the last bit.
        exact = not expr.startswith(("AMPLITUDE", "PHASE"))
        nan = got.dtype.kind in "fc"
        assert (np.array_equal(got, want[rows], equal_nan=nan) if exact
                else np.allclose(got, want[rows], rtol=1e-15, atol=0)), expr


def test_amplitudes_of_single_precision_cells_are_correctly_rounded(tmp_path):
    """Whole blocks of stored complex64 cells (enough rows that the column is read a
    window at a time) give each amplitude as the exact one rounded once, held with
    fractions; an infinite part gives infinity even beside a NaN, as hypot does. The
    parts come back as stored."""
    rows, shape = 300, (2, 4)
    rng = np.random.default_rng(1)
    parts = (rng.standard_normal((rows,) + shape + (2,)) * 10.0 ** rng.integers(-30, 30, (rows,) + shape + (1,)))
    parts = parts.astype(np.float32)
    tiny, big = np.finfo(np.float32).smallest_subnormal, np.finfo(np.float32).max
    special = [(0, 0), (-0.0, 3), (tiny, tiny), (big, big), (big, -tiny), (np.inf, np.nan), (np.nan, -np.inf),
               (np.nan, 1), (3, 4), (-np.inf, 0)]
    parts.reshape(-1, 2)[:len(special)] = special
    data = parts.view(np.complex64)[..., 0]
    path = str(tmp_path / "x.tab")
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("X", 0j, shape=list(shape), valuetype="complex")]),
                     nrow=rows)
    t.putcol("X", data)
    got = tables.taql("SELECT AMPLITUDE(X) AS A FROM $1", [t]).getcol("A").ravel()
    for name, want in (("REAL", data.real), ("IMAG", data.imag)):
        part = tables.taql(f"SELECT {name}(X) AS A FROM $1", [t]).getcol("A")
        assert part.dtype == np.float64 and np.array_equal(part, want.astype(np.float64), equal_nan=True), name
    t.close()
    # Every other road rounds the same values alike: a table too small to be read a
    # window at a time, and one number at a time through the function library.
    small = tables.table(str(tmp_path / "small.tab"), tables.maketabdesc(
        [tables.makearrcoldesc("X", 0j, shape=list(shape), valuetype="complex")]), nrow=2)
    small.putcol("X", data[:2])
    few = tables.taql("SELECT AMPLITUDE(X) AS A FROM $1", [small]).getcol("A").ravel()
    assert np.array_equal(few, got[:few.size], equal_nan=True)
    pairs = parts.reshape(-1, 2).astype(np.float64)
    for k in range(len(special), len(special) + 40):
        re_, im_ = (repr(float(v)) for v in pairs[k])
        one = tables.taql(f"SELECT AMPLITUDE(COMPLEX({re_}, {im_})) AS A FROM $1 LIMIT 1", [small]).getcol("A")[0]
        assert one == got[k], (re_, im_, one, got[k])
    small.close()
    assert got.dtype == np.float64
    for (re_, im_), r in zip(parts.reshape(-1, 2).astype(np.float64), got):
        if not (math.isfinite(re_) and math.isfinite(im_)):
            assert r == math.hypot(re_, im_) or (math.isnan(r) and math.isnan(math.hypot(re_, im_))), (re_, im_, r)
            continue
        exact = Fraction(re_) ** 2 + Fraction(im_) ** 2
        below = (Fraction(r) + Fraction(np.nextafter(r, -np.inf))) / 2
        above = (Fraction(r) + Fraction(np.nextafter(r, np.inf))) / 2
        assert max(below, 0) ** 2 <= exact <= above * above, (re_, im_, r)



def test_phases_of_single_precision_cells_within_an_ulp(tmp_path):
    """Stored complex64 cells give each phase within an ulp of NumPy's double-precision
    angle over the whole single-precision range (subnormals among it); a part that is
    zero (of either sign), infinite or NaN gives atan2's own answer to the bit. The same
    value gives the same bits by every road: a window of a large column, a small table,
    a WHERE and a scalar cell."""
    rows, shape = 600, (4, 64)
    rng = np.random.default_rng(5)
    bits = rng.integers(0, 2**32, (rows,) + shape + (2,), dtype=np.uint64).astype(np.uint32)
    parts = bits.view(np.float32).copy()
    parts[~np.isfinite(parts)] = 1.5
    parts[: rows // 2] = rng.standard_normal((rows // 2,) + shape + (2,)).astype(np.float32)
    special = [0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, np.finfo(np.float32).smallest_subnormal,
               np.finfo(np.float32).max]
    pairs = np.array([(a, b) for a in special for b in special], dtype=np.float32)
    # At the start, and again across the boundary of two blocks of cells (and of the
    # stretches the kernel's answers are checked by), among finite values.
    places = [0, 512 * 256 - 40]
    for at in places:
        parts.reshape(-1, 2)[at:at + len(pairs)] = pairs
    data = parts.view(np.complex64)[..., 0]
    t = tables.table(str(tmp_path / "p.tab"),
                     tables.maketabdesc([tables.makearrcoldesc("X", 0j, shape=list(shape), valuetype="complex"),
                                         tables.makescacoldesc("S", 0j, valuetype="complex")]),
                     nrow=rows)
    t.putcol("X", data)
    t.putcol("S", data[:, 1, 7])
    want = np.angle(data.astype(np.complex128))
    odd = ~np.isfinite(pairs).all(axis=1) | (pairs == 0).any(axis=1)
    for name in ("PHASE", "ARG"):
        got = tables.taql(f"SELECT {name}(X) AS A FROM $1", [t]).getcol("A")
        assert got.dtype == np.float64 and got.shape == want.shape
        for at in places:
            got_odd = got.reshape(-1)[at:at + len(pairs)][odd]
            want_odd = want.reshape(-1)[at:at + len(pairs)][odd]
            assert np.array_equal(got_odd, want_odd, equal_nan=True), (name, at)
            assert np.array_equal(np.signbit(got_odd), np.signbit(want_odd)), (name, at)
        finite = np.isfinite(want)
        assert np.all(np.abs(got - want)[finite] <= np.spacing(np.abs(want))[finite]), name
        # Other roads, to the bit.
        few = tables.taql(f"SELECT {name}(X) AS A FROM $1 WHERE ROWID() < 3", [t]).getcol("A")
        assert np.array_equal(few, got[:3], equal_nan=True), name
        scalar = tables.taql(f"SELECT {name}(S) AS A FROM $1", [t]).getcol("A")
        assert np.array_equal(scalar, got[:, 1, 7], equal_nan=True), name
        for k in (250, 450):
            kept = tables.taql(f"SELECT ROWID() AS R FROM $1 WHERE {name}(S) == {float(scalar[k])!r}", [t])
            assert kept.getcol("R").tolist() == np.flatnonzero(scalar == scalar[k]).tolist(), (name, k)
    t.close()

@pytest.mark.parametrize("select", ["C", "A", "C, K", "A, K", "A > 1 AS B", "AMPLITUDE(C) AS B"])
def test_unique_rows_of_complex_and_array_results(tmp_path, select):
    """UNIQUE keeps the first row of each distinct row of values, complex values and
    whole array cells included, as a set of Python tuples of the same values does."""
    desc = tables.maketabdesc([tables.makescacoldesc("C", 0j, valuetype="complex"),
                               tables.makearrcoldesc("A", 0.0, shape=[2]),
                               tables.makescacoldesc("K", 0), tables.makescacoldesc("P", 0)])
    t = tables.table(str(tmp_path / "u.tab"), desc, nrow=6)
    t.putcol("C", np.array([1 + 1j, 1 + 1j, 2, 2, 1 + 1j, 3j], dtype=np.complex64))
    t.putcol("A", np.array([[1, 2], [1, 2], [3, 4], [1, 2], [3, 4], [0, 0]], dtype=float))
    t.putcol("K", np.array([1, 1, 2, 2, 1, 3]))
    t.flush()
    every = tables.taql(f"SELECT {select} FROM $1", [t])
    rows = list(zip(*(every.getcol(c).tolist() for c in every.colnames())))
    first = [r for i, r in enumerate(rows) if r not in rows[:i]]
    unique = tables.taql(f"SELECT UNIQUE {select} FROM $1", [t])
    assert list(zip(*(unique.getcol(c).tolist() for c in unique.colnames()))) == first
    t.close()


# Grouping keys that the operators and functions make, each against the distinct values
# NumPy's answers have per row (-0.0 as 0.0, every NaN one key, arrays by shape and
# elements); the rows of each group counted, and again after HAVING.
GROUP_KEYS = {
    "AF * 2": lambda c: c["AF"] * 2, "AI + I": lambda c: c["AI"] + c["I"][:, None],
    "AC * C": lambda c: c["AC"] * c["C"][:, None], "-AC": lambda c: -c["AC"],
    "AMPLITUDE(AC)": lambda c: np.abs(c["AC"]), "REAL(AC) + IMAG(AC)": lambda c: c["AC"].real + c["AC"].imag,
    "AF > 1": lambda c: c["AF"] > 1, "NOT AB": lambda c: ~c["AB"], "AB OR AI > 0": lambda c: c["AB"] | (c["AI"] > 0),
    "AI IN (1)": lambda c: np.isin(c["AI"], [1]), "C == COMPLEX(0, 1)": lambda c: c["C"] == 1j,
    "C * 2": lambda c: c["C"] * 2, "F * 2": lambda c: c["F"] * 2, "AF * 0.0 / 0.0": lambda c: c["AF"] * np.nan,
}


def group_key(v):
    v = np.asarray(v)
    if v.dtype.kind in "fc":
        parts = np.stack([v.real, v.imag], axis=-1) + 0.0  # -0.0 as 0.0
        return (v.shape, tuple("nan" if np.isnan(x) else float(x) for x in parts.ravel()))
    return (v.shape, tuple(v.ravel().tolist()))


@pytest.fixture(scope="module")
def keyed(tmp_path_factory):
    n = 40
    rng = np.random.default_rng(5)
    cols = {"I": rng.integers(-2, 3, n), "F": rng.integers(-2, 3, n) * 0.5,
            "C": rng.integers(-1, 2, n) + 1j * rng.integers(-1, 2, n),
            "AI": rng.integers(0, 2, (n, 2)), "AF": rng.integers(0, 2, (n, 2)) * 1.5,
            "AC": rng.integers(0, 2, (n, 2)) + 1j * rng.integers(0, 2, (n, 2)), "AB": rng.random((n, 2)) < 0.5}
    cols["F"][[3, 7]] = np.nan
    cols["F"][9] = -0.0
    descs = []
    for name, v in cols.items():
        kind = {"i": "int64", "f": "double", "c": "dcomplex", "b": "boolean"}[v.dtype.kind]
        first = v.flat[0].item()
        descs.append(tables.makescacoldesc(name, first, valuetype=kind) if v.ndim == 1 else
                     tables.makearrcoldesc(name, first, shape=[2], valuetype=kind))
    t = tables.table(str(tmp_path_factory.mktemp("keys") / "k.tab"), tables.maketabdesc(descs), nrow=n)
    for name, v in cols.items():
        t.putcol(name, v)
    t.flush()
    yield t, cols
    t.close()


@pytest.mark.parametrize("expr", list(GROUP_KEYS))
def test_grouping_keys_made_by_operators_as_numpy(keyed, expr):
    t, cols = keyed
    values = GROUP_KEYS[expr](cols)
    counts = sorted(Counter(group_key(v) for v in values).values())
    got = tables.taql(f"SELECT gcount() AS N FROM $1 GROUPBY {expr}", [t]).getcol("N")
    assert sorted(got.tolist()) == counts
    assert tables.taql(f"SELECT UNIQUE {expr} AS X FROM $1", [t]).nrows() == len(counts)
    having = tables.taql(f"SELECT gcount() AS N FROM $1 GROUPBY {expr} HAVING gcount() > 1", [t])
    assert sorted(having.getcol("N").tolist()) == [c for c in counts if c > 1]


def test_orderby_sorts_complex_values_and_arrays(tmp_path):
    """ORDERBY a complex key sorts as np.argsort does (NaN parts last, in NumPy's order);
    an array key sorts as Python sorts tuples; DESC reverses the order, equal keys keeping
    theirs."""
    n = 60
    rng = np.random.default_rng(11)
    c = rng.integers(-2, 3, n) + 1j * rng.integers(-2, 3, n)
    c[[4, 9, 13, 20]] = [complex(np.nan, 1), complex(1, np.nan), complex(np.nan, np.nan), complex(-0.0, -0.0)]
    a = rng.integers(0, 2, (n, 3)).astype(float)
    desc = tables.maketabdesc([tables.makescacoldesc("C", 0j, valuetype="dcomplex"),
                               tables.makearrcoldesc("A", 0.0, shape=[3])])
    t = tables.table(str(tmp_path / "o.tab"), desc, nrow=n)
    t.putcol("C", c)
    t.putcol("A", a)
    t.flush()
    def numpy_complex(z):  # NumPy's sort order of complex numbers, as a sort key
        re, im = z.real, z.imag
        return (2 * np.isnan(re) + np.isnan(im), 0.0 if np.isnan(re) else re, 0.0 if np.isnan(im) else im)

    assert sorted(range(n), key=lambda r: numpy_complex(c[r])) == np.argsort(c, kind="stable").tolist()
    for key, order in [("C", lambda r: numpy_complex(c[r])), ("C * 2", lambda r: numpy_complex(c[r] * 2)),
                       ("A", lambda r: tuple(a[r])), ("A * -1", lambda r: tuple(-a[r]))]:
        for word in ("", " DESC"):
            rows = tables.taql(f"SELECT ROWID() AS R FROM $1 ORDERBY {key}{word}", [t]).getcol("R")
            assert rows.tolist() == sorted(range(n), key=order, reverse=bool(word)), key + word
    t.close()


def fsum_or_nan(values):
    try:
        return math.fsum(values)
    except ValueError:  # both infinities
        return math.nan


@pytest.mark.parametrize("rows", [1, 300, 700, 1100])
def test_large_cells_walked_in_blocks_of_any_length(tmp_path, rows):
    """A column of large cells is walked a few hundred rows at a time; row counts whose
    last stretch would be shorter than a window are split so that no block falls back to
    reading the column whole, and every road (every row, a stretch cut by OFFSET and
    LIMIT, a list of rows, a reference table with its rows permuted) gives NumPy's answer,
    NaN, infinities and signed zeros among the parts."""
    shape = (4, 64)
    rng = np.random.default_rng(rows)
    parts = rng.standard_normal((rows,) + shape + (2,)).astype(np.float32)
    special = [(np.nan, 1), (np.inf, np.nan), (-0.0, -0.0), (-np.inf, 2), (0.0, -0.0), (3, 4)]
    parts.reshape(-1, 2)[:min(len(special), rows * 256)] = special[:rows * 256]
    data = parts.view(np.complex64)[..., 0]
    path = str(tmp_path / "v.tab")
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=list(shape), valuetype="complex"),
                               tables.makescacoldesc("K", 0), tables.makescacoldesc("P", 0)])
    t = tables.table(path, desc, nrow=rows)
    t.putcol("DATA", data)
    t.putcol("K", np.arange(rows) % 3)
    t.putcol("P", rng.permutation(rows))
    z = data.astype(np.complex128)
    cases = {
        "AMPLITUDE(DATA)": np.abs(z), "PHASE(DATA)": np.angle(z), "REAL(DATA)": z.real, "IMAG(DATA)": z.imag,
        "DATA": data,
        "any(AMPLITUDE(DATA) > 2)": (np.abs(z) > 2).any(axis=(1, 2)),
        "ntrue(IMAG(DATA) < 0)": (z.imag < 0).sum(axis=(1, 2)),
        "MAX(REAL(DATA))": np.where(np.isnan(z.real).any(axis=(1, 2)), np.nan, np.nanmax(z.real, axis=(1, 2))),
        # Sums are the exact sum rounded once, as math.fsum gives it.
        "SUM(REAL(DATA))": np.array([fsum_or_nan(r) for r in z.real.reshape(rows, -1)]),
        "MEAN(AMPLITUDE(DATA))": np.array([fsum_or_nan(r) / r.size for r in np.abs(z).reshape(rows, -1)]),
    }
    permuted = t.sort("P")
    for expr, want in cases.items():
        for source, tail, picked in [(t, "", np.arange(rows)), (t, "OFFSET 1 LIMIT 600", np.arange(1, min(rows, 601))),
                                     (t, "WHERE K != 1", np.flatnonzero(np.arange(rows) % 3 != 1)),
                                     (permuted, "", permuted.rownumbers())]:
            got = tables.taql(f"SELECT {expr} AS Y FROM $1 {tail}", [source]).getcol("Y")
            expect = want[picked]
            if len(picked) == 0:
                assert len(got) == 0, (expr, tail)
                continue
            assert got.shape == expect.shape, (expr, tail)
            # Amplitudes are correctly rounded, phases within an ulp; NumPy's own
            # amplitudes may be an ulp away.
            if expr.startswith(("AMPLITUDE", "MEAN", "PHASE")):
                assert np.allclose(got, expect, rtol=1e-15, atol=0, equal_nan=True), (expr, tail)
            else:
                assert np.array_equal(got, expect, equal_nan=got.dtype.kind in "fc"), (expr, tail)
    t.close()


def test_empty_table_of_large_cells(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=[4, 64], valuetype="complex")])
    t = tables.table(str(tmp_path / "e.tab"), desc, nrow=0)
    for expr in ["AMPLITUDE(DATA)", "DATA", "any(REAL(DATA) > 0)"]:
        assert tables.taql(f"SELECT {expr} AS Y FROM $1", [t]).nrows() == 0
    t.close()


def test_arithmetic_over_large_cells_as_numpy(tmp_path):
    """Arithmetic over cells of a column large enough to be read a window at a time, and
    over what arithmetic makes of them, gives NumPy's complex128 and float64 answers to
    the bit (complex quotients by NumPy's own method); a few rows, which the row
    evaluation answers, give the same bits."""
    rows, shape = 700, (4, 8)
    rng = np.random.default_rng(11)
    data = (rng.standard_normal((rows,) + shape) + 1j * rng.standard_normal((rows,) + shape)).astype(np.complex64)
    data[3, 0, :3] = [0, np.inf, np.nan]
    f = rng.standard_normal((rows,) + shape)
    f[5, 1, :2] = [0.0, -0.0]
    flags = rng.random((rows,) + shape) < 0.5
    ints = rng.integers(-50, 50, (rows,) + shape).astype(np.int32)
    t = tables.table(str(tmp_path / "a.tab"),
                     tables.maketabdesc([tables.makearrcoldesc("D", 0j, shape=list(shape), valuetype="complex"),
                                         tables.makearrcoldesc("F", 0.0, shape=list(shape)),
                                         tables.makearrcoldesc("B", False, shape=list(shape)),
                                         tables.makearrcoldesc("I", 0, shape=list(shape))]),
                     nrow=rows)
    t.putcol("D", data)
    t.putcol("F", f)
    t.putcol("B", flags)
    t.putcol("I", ints)
    z = data.astype(np.complex128)
    z12 = np.complex128(1 + 2j)
    with np.errstate(all="ignore"):  # the infinities and NaN placed above
        cases = {
            "D * 2": z * 2, "D + D": z + z, "D - F": z - f, "D * F": z * f, "D / F": z / f,
            "D / COMPLEX(1, 2)": z / z12, "COMPLEX(1, 2) * D": z12 * z, "-D": -z, "-F": -f,
            "AMPLITUDE(D * 2)": np.abs(z * 2), "(D * 2) + 1": z * 2 + 1, "-(D - D)": -(z - z),
            "REAL(D) * 2 - IMAG(D)": z.real * 2 - z.imag, "F % 0.75": np.fmod(f, 0.75),
            "B * 2.5": flags * 2.5, "I * 3": ints.astype(np.int64) * 3, "2 - I": 2 - ints.astype(np.int64),
            "I + B": ints.astype(np.int64) + flags, "B * B": flags.astype(np.int64) * flags,
            "I / 7": np.sign(7) * (ints.astype(np.int64) // 7), "I % -7": np.fmod(ints.astype(np.int64), -7),
            "D * 2 = D + D": z * 2 == z + z,
        }
    with np.errstate(all="ignore"):
        for expr, want in cases.items():
            got = tables.taql(f"SELECT {expr} AS Y FROM $1", [t]).getcol("Y")
            assert got.dtype == want.dtype and got.shape == want.shape, (expr, got.dtype, want.dtype)
            if expr.startswith("AMPLITUDE"):
                # Correctly rounded, where NumPy's hypot may be more than an ulp away: held to
                # half an ulp of the amplitude in extended precision.
                finite = np.isfinite(want)
                w = (z * 2)[finite]
                exact = np.sqrt(w.real.astype(np.longdouble) ** 2 + w.imag.astype(np.longdouble) ** 2)
                assert np.all(np.abs(got[finite] - exact) <= np.spacing(want[finite]) * 0.5001), expr
                assert np.array_equal(got[~finite], want[~finite], equal_nan=True), expr
            else:
                assert np.array_equal(got, want, equal_nan=True), expr
                assert np.array_equal(np.signbit(got.real), np.signbit(want.real)), expr
            few = tables.taql(f"SELECT {expr} AS Y FROM $1 WHERE ROWID() IN [3, 5, 9]", [t]).getcol("Y")
            assert np.array_equal(few, got[[3, 5, 9]], equal_nan=True), expr
    with pytest.raises(RuntimeError, match="remainder of complex values"):
        tables.taql("SELECT D % 2 AS Y FROM $1", [t])
    # An element that fails fails its row, which the statement reports.
    for expr, error in [("I / (I - I)", "division by zero"), ("I % 0", "division by zero"),
                        ("(I + 100) * 9223372036854775807", "integer overflow")]:
        with pytest.raises(RuntimeError, match=error):
            tables.taql(f"SELECT {expr} AS Y FROM $1", [t])
    with pytest.raises(RuntimeError, match=r"cannot add an array of shape \[4, 8\] and an array of shape \[2\]"):
        tables.taql("SELECT D + ARRAY(1, 2) AS Y FROM $1", [t])
    t.close()


def test_arithmetic_over_cells_in_updates_and_conditions(tmp_path):
    """Arithmetic over cells meets the statement's other places: UPDATE stores it in the
    column's own type, a query condition and an ORDERBY key take it, each as NumPy has it."""
    rows, shape = 600, (2, 3)
    rng = np.random.default_rng(2)
    d = (rng.standard_normal((rows,) + shape) + 1j * rng.standard_normal((rows,) + shape)).astype(np.complex64)
    f = rng.standard_normal((rows,) + shape)
    t = tables.table(str(tmp_path / "u.tab"),
                     tables.maketabdesc([tables.makearrcoldesc("D", 0j, shape=list(shape), valuetype="complex"),
                                         tables.makearrcoldesc("F", 0.0, shape=list(shape))]), nrow=rows)
    t.putcol("D", d)
    t.putcol("F", f)
    assert t.query("any(F * 2 > 1)").rownumbers().tolist() == np.flatnonzero((f * 2 > 1).any(axis=(1, 2))).tolist()
    order = tables.taql("SELECT ROWID() AS R FROM $1 ORDERBY SUM(F - 1) LIMIT 5", [t]).getcol("R")
    assert order.tolist() == np.argsort((f - 1).sum(axis=(1, 2)), kind="stable")[:5].tolist()
    tables.taql("UPDATE $1 SET F = F * 2 + 1, D = D * COMPLEX(0, 1)", [t])
    assert np.array_equal(t.getcol("F"), f * 2 + 1)
    assert np.array_equal(t.getcol("D"), (d.astype(np.complex128) * 1j).astype(np.complex64))
    t.close()
