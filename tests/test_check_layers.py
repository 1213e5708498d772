"""The include check of tools/check_layers.py on small trees laid out here: includes are
resolved as the compiler finds them (beside the file, then from the include roots), and
the binding's folders are held to their directions."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import check_layers  # noqa: E402

# Headers every case's tree has.
TREE = ["core/src/table.hpp", "core/src/table/internal/read.hpp", "core/src/tsm.hpp", "core/src/text.hpp",
        "core/src/taql/taql.hpp", "core/src/images/images.hpp", "python/src/convert/convert.hpp",
        "python/src/quanta/module.hpp", "python/src/lib/functions.hpp", "fuzz/fuzz_entry.hpp",
        "core/src/tsm_error.hpp", "core/src/inplace.hpp", "core/src/table/create.hpp"]


@pytest.mark.parametrize("path, include, broken", [
    # The library: relative includes resolve beside the file.
    ("core/src/taql/x.cpp", "../table.hpp", None),
    ("core/src/table/x.cpp", "../taql/taql.hpp", "the table engine never includes TaQL"),
    ("core/src/table/x.cpp", "taql/taql.hpp", "the table engine never includes TaQL"),
    ("core/src/images/x.cpp", "tsm.hpp", "the tiled manager through it"),
    ("core/src/images/x.cpp", "../tsm.hpp", "the tiled manager through it"),
    ("core/src/images/x.cpp", "table.hpp", None),
    ("core/src/images/x.cpp", "../table/internal/read.hpp", "public headers only"),
    ("core/src/tsm.cpp", "../../fuzz/fuzz_entry.hpp", "nothing outside core/src"),
    ("core/src/quanta/x.cpp", "../text.hpp", None),
    ("core/src/text.cpp", "Python.h", "never includes Python"),
    # The engine's public headers re-export no storage manager; its own files reach them.
    ("core/src/table.hpp", "tsm.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "../tsm.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "inplace.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "internal/read.hpp", "hand no storage manager's reader"),
    ("core/src/table.hpp", "tsm_error.hpp", None),
    ("core/src/table/writable.hpp", "create.hpp", None),
    ("core/src/table/internal/x.hpp", "tsm.hpp", None),
    ("core/src/table/x.cpp", "tsm.hpp", None),
    # The binding: folders by their directions, named from python/ or relatively.
    ("python/src/quanta/x.cpp", "src/convert/convert.hpp", None),
    ("python/src/quanta/x.cpp", "../convert/convert.hpp", None),
    ("python/src/quanta/x.cpp", "src/lib/functions.hpp", "quanta/ may include only convert"),
    ("python/src/convert/x.cpp", "../quanta/module.hpp", "convert/ may include only core/"),
    ("python/src/lib/x.cpp", "src/quanta/module.hpp", None),
    ("python/src/lib/x.cpp", "table/internal/read.hpp", "public headers only"),
    ("python/src/table/x.cpp", "tsm.hpp", "public headers only"),
    ("python/src/table/x.cpp", "inplace.hpp", "public headers only"),
    ("python/src/lib/x.cpp", "../../../fuzz/fuzz_entry.hpp", "core/src and its own folders only"),
    ("python/src/x.cpp", "src/convert/convert.hpp", "belongs to no folder"),
])
def test_includes_against_the_layers(tmp_path, path, include, broken):
    for header in TREE + [path]:
        (tmp_path / header).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / header).touch()
    quote = "<>" if include == "Python.h" else '""'
    (tmp_path / path).write_text(f"#include {quote[0]}{include}{quote[1]}\n")
    found = check_layers.check(str(tmp_path))
    if broken is None:
        assert found == []
    else:
        assert len(found) == 1 and path in found[0] and broken in found[0], found
