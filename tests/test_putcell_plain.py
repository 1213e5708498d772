"""putcell of a plain Python number takes a short road for Double, Int and Int64 columns;
every value gives what the same value in a list gives through putcol (the general
conversion), NumPy's value where it is stored, the same error where it is refused."""
import numpy as np
import pytest

from tavorine import tables

PLAIN = [1.5, -0.0, float("nan"), float("inf"), -7, 0, 2**31 - 1, 2**31, -2**31 - 1, 2**53 + 1, 2**63 - 1,
         2**63, -2**63, 2**64, True]


def new_table(path, columns, nrow):
    desc = tables.maketabdesc([tables.makescacoldesc(name, 0, valuetype=kind) for name, kind in columns.items()])
    return tables.table(path, desc, nrow=nrow, ack=False)


@pytest.mark.parametrize("kind", ["double", "int", "int64", "float", "short"])
def test_putcell_of_a_plain_number_stores_what_putcol_stores(tmp_path, kind):
    t = new_table(str(tmp_path / "t"), {"A": kind, "B": kind}, nrow=len(PLAIN))
    for row, value in enumerate(PLAIN):
        outcomes = []
        for put in (lambda: t.putcell("A", row, value), lambda: t.putcol("B", [value], startrow=row)):
            try:
                put()
                outcomes.append(None)
            except Exception as error:  # noqa: BLE001 - compared below
                outcomes.append((type(error), str(error).replace('"B"', '"A"').replace(" B ", " A ")))
        assert outcomes[0] == outcomes[1], value
        if outcomes[0] is None:
            a, b = t.getcell("A", row), t.getcell("B", row)
            assert np.array_equal(a, b, equal_nan=True) and type(a) is type(b), value
            if kind in ("double", "int64") and not isinstance(value, bool):
                assert np.array_equal(np.array([a]), np.array([value]).astype(np.dtype(kind.replace("double", "float64"))),
                                      equal_nan=True), value
    t.close()
