"""IncrementalStMan columns whose values come in runs: every road of reading gives the
values written, after creation, an update in place, appends and a full rewrite, and the
file keeps one entry per run."""
import os

import numpy as np
import pytest

from tavorine import tables

N = 20000
ISM = "IncrementalStMan"
# Bytes a row of the three columns takes with one entry per row: a u32 row number and a
# u32 offset per column, and the values of 8, 4 and 1 bytes.
ONE_ENTRY_PER_ROW = 3 * 8 + 8 + 4 + 1


def run_values():
    rows = np.arange(N)
    return {
        "D": (rows // 7).astype(np.float64) * 0.5,
        "I": (rows // 3 % 11).astype(np.int32),
        "B": rows // 5 % 2 == 1,
    }


@pytest.fixture
def made(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0, datamanagertype=ISM),
        tables.makescacoldesc("I", 0, datamanagertype=ISM, valuetype="int"),
        tables.makescacoldesc("B", False, datamanagertype=ISM),
    ])
    path = str(tmp_path / "runs")
    t = tables.table(path, desc, nrow=N)
    expected = run_values()
    for name, values in expected.items():
        t.putcol(name, values)
    t.close()
    return path, expected


def ism_bytes(path):
    names = [n for n in os.listdir(path) if n.startswith("table.f")]
    return sum(os.path.getsize(os.path.join(path, n)) for n in names)


def check_roads(path, expected):
    t = tables.table(path, readonly=True, lockoptions="nolock")
    n = t.nrows()
    for name, values in expected.items():
        assert np.array_equal(t.getcol(name), values), name
        for start, count in [(0, 1), (6, 2), (7, 7), (n - 5, 5), (12345, 3000)]:
            assert np.array_equal(t.getcol(name, start, count), values[start:start + count]), (name, start)
        buffer = np.zeros(n, dtype=values.dtype)
        t.getcolnp(name, buffer)
        assert np.array_equal(buffer, values)
        for row in (0, 6, 7, 8, n // 2, n - 1):
            assert t.getcell(name, row) == values[row], (name, row)
    t.close()


def test_runs_read_back_through_every_road(made):
    path, expected = made
    check_roads(path, expected)
    assert ism_bytes(path) < 0.3 * ONE_ENTRY_PER_ROW * N


def test_updates_in_place_appends_and_rewrites_keep_the_runs(made):
    path, expected = made
    t = tables.table(path)
    t.putcell("D", 100, -1.0)
    expected["D"][100] = -1.0
    t.putcol("I", np.full(50, 99, np.int32), startrow=1000)
    expected["I"][1000:1050] = 99
    # Every row of D differs from the next: its buckets overflow and split in place.
    t.putcol("D", np.arange(3000, dtype=np.float64), startrow=5000)
    expected["D"][5000:8000] = np.arange(3000)
    t.flush()
    check_roads(path, expected)

    t.addrows(700)
    t.putcol("I", np.repeat(np.arange(7, dtype=np.int32), 100), startrow=N)
    t.flush()
    expected = {k: np.concatenate([v, np.zeros(700, v.dtype)]) for k, v in expected.items()}
    expected["I"][N:] = np.repeat(np.arange(7), 100)
    check_roads(path, expected)

    # Removing rows rewrites the table.
    t.removerows([3, 4, 5])
    t.close()
    check_roads(path, {k: np.delete(v, [3, 4, 5]) for k, v in expected.items()})
    assert ism_bytes(path) < 0.4 * ONE_ENTRY_PER_ROW * N
