"""Small tables for the tests of the table class, written through the test hook module
(so its users need a build tree, see buildtree.py)."""
import numpy as np

import buildtree
hooks = buildtree.hooks("_tavorine_table_hooks")

NROW = 10


def cube(row):
    """The (4, 8) cell of row `row` in NumPy order: distinct values everywhere."""
    return (np.arange(32, dtype=np.float64).reshape(4, 8) + 100 * row).astype(np.float32)


def make_main(path, nrow=NROW, keywords=None, lock=True):
    """Scalar columns of several types and managers, a fixed-shape array column stored as
    [8, 4] (cells (4, 8) in NumPy order), a tiled array column and a string column."""
    columns = [
        ("ID", "Int", "StandardStMan", None, list(range(nrow))),
        ("NAME", "String", "StandardStMan", None, [f"n{i}" for i in range(nrow)]),
        ("FLAG", "Bool", "StandardStMan", None, [i % 2 == 0 for i in range(nrow)]),
        ("BYTE", "UChar", "StandardStMan", None, [i + 1 for i in range(nrow)]),
        ("BIG", "Int64", "StandardStMan", None, [i * 1000 for i in range(nrow)]),
        ("DATA", "Float", "StandardStMan", [8, 4], [cube(i) for i in range(nrow)],
         {"UNIT": "Jy", "REF": "Table: ./SUB"}),
        ("TILED", "Double", "TiledColumnStMan", [3], [np.arange(3.0) + i for i in range(nrow)]),
        ("COUNT", "Int", "IncrementalStMan", None, [i // 3 for i in range(nrow)]),
    ]
    hooks.make_table(str(path), nrow, columns, keywords=keywords, lock=lock)
    return str(path)


def reference(table, rows):
    """A reference object over the listed rows of `table`, in the list's order, made as
    queries make them: sorted by each row's place in the list (rows not listed last),
    then cut to the list's length."""
    place = str(len(rows))
    for i, row in reversed(list(enumerate(rows))):
        place = f"IIF(ROWID() == {row}, {i}, {place})"
    return table.sort(place).query(f"ROWID() < {len(rows)}")
