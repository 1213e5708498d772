"""Sorts on several keys of stored numeric columns, held against NumPy's stable lexsort:
NaN after every number ascending (before them descending), -0.0 equal to 0.0, rows
equal in every key in their table order."""
import numpy as np
import pytest

from tavorine import tables

ROWS = 3000


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = np.random.default_rng(11)
    x = rng.integers(-3, 4, ROWS).astype(np.float64) / 2
    x[rng.integers(0, ROWS, 200)] = np.nan
    x[rng.integers(0, ROWS, 200)] = -0.0
    cols = {"K": rng.integers(0, 7, ROWS).astype(np.int32), "X": x,
            "I": rng.integers(-5, 5, ROWS).astype(np.int64), "F": rng.integers(-2, 2, ROWS).astype(np.float32)}
    path = str(tmp_path_factory.mktemp("sort") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc(n, v.dtype.type(0).item(), valuetype=v.dtype.name.replace("float64", "double").replace("int32", "int").replace("float32", "float"))
                               for n, v in cols.items()])
    t = tables.table(path, desc, nrow=ROWS, ack=False)
    for name, values in cols.items():
        t.putcol(name, values)
    t.close()
    return path, cols


def sort_keys(values, desc):
    """The arrays that order one ORDERBY key for lexsort, most significant last."""
    values = values.astype(np.float64)
    nan = np.isnan(values)
    number = np.where(nan, 0.0, values) + 0.0  # -0.0 becomes 0.0
    return [-number, ~nan] if desc else [number, nan]


@pytest.mark.parametrize("spec", ["K, X", "K, X DESC", "K DESC, I", "K, I, X", "X, K", "X DESC, F, I DESC",
                                  "F, X"])
def test_sort_on_several_keys_matches_lexsort(table, spec):
    path, cols = table
    keys = []
    for part in spec.split(","):
        name, *order = part.split()
        keys = sort_keys(cols[name], order == ["DESC"]) + keys
    want = np.lexsort(keys)
    t = tables.table(path, ack=False)
    assert np.array_equal(t.sort(spec).rownumbers(), want)
    # The same keys over a selection of rows take the other road.
    chosen = np.flatnonzero(cols["I"] > 0)
    got = t.taql(f"SELECT * FROM $1 WHERE I > 0 ORDERBY {spec}").rownumbers()
    assert np.array_equal(got, chosen[np.lexsort([k[chosen] for k in keys])])
