"""The include check of tools/check_layers.py on small trees laid out here: includes are
resolved as the compiler finds them (beside the file, then from the include roots), must
name their folder, and point down the layers; the binding's folders are held to their
directions."""
import os
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tools"))
import check_layers  # noqa: E402

# Files every case's tree has.
TREE = ["core/src/table/table.hpp", "core/src/table/internal/read.hpp", "core/src/table/read.cpp",
        "core/src/storage/tsm.hpp", "core/src/storage/tsm_error.hpp", "core/src/storage/inplace.hpp",
        "core/src/values/types.hpp", "core/src/values/byte_order.hpp", "core/src/text.hpp",
        "core/src/taql/taql.hpp", "core/src/taql/taql.cpp", "core/src/images/images.hpp",
        "core/src/quanta/quanta.hpp", "core/src/table/create.hpp", "core/src/table/ms.hpp",
        "python/src/convert/convert.hpp", "python/src/quanta/module.hpp", "python/src/lib/functions.hpp",
        "python/src/table/taql.cpp", "fuzz/fuzz_entry.hpp", "core/tests/scratch_dir.hpp"]


@pytest.mark.parametrize("path, include, broken", [
    # Includes name their folder from core/src; only the shared headers stand bare.
    ("core/src/taql/x.cpp", "table/table.hpp", None),
    ("core/src/taql/x.cpp", "text.hpp", None),
    ("core/src/taql/x.cpp", "taql.hpp", 'names its folder: write "taql/taql.hpp"'),
    ("core/src/taql/x.cpp", "../table/table.hpp", 'names its folder: write "table/table.hpp"'),
    ("core/src/table/internal/x.hpp", "read.hpp", 'write "table/internal/read.hpp"'),
    ("core/tests/x_test.cpp", "scratch_dir.hpp", None),
    ("core/tests/x_test.cpp", "../src/storage/tsm.hpp", 'write "storage/tsm.hpp"'),
    ("python/src/quanta/x.cpp", "module.hpp", 'write "src/quanta/module.hpp"'),
    # Layers, lowest first: an include that runs up one is refused.
    ("core/src/table/x.cpp", "taql/taql.hpp", "the table engine never includes TaQL"),
    ("core/src/values/x.cpp", "storage/tsm.hpp", "sit below every storage manager"),
    ("core/src/storage/ssm.cpp", "storage/inplace.hpp", "never include their patching"),
    ("core/src/storage/inplace/x.cpp", "storage/tsm.hpp", None),
    ("core/src/storage/inplace/x.cpp", "table/table.hpp", "in-place changes sit below the table engine"),
    ("core/src/text.cpp", "values/types.hpp", "shared headers include nothing of the folders"),
    ("core/src/images/x.cpp", "storage/tsm.hpp", "the tiled manager through it"),
    ("core/src/images/x.cpp", "table/internal/read.hpp", "public headers only"),
    ("core/src/table/ms.cpp", "table/internal/read.hpp", "MeasurementSets use the table engine's public"),
    ("core/src/quanta/x.cpp", "values/byte_order.hpp", None),
    ("core/src/quanta/x.cpp", "values/types.hpp", "need only the platform"),
    ("core/src/storage/tsm.cpp", "../../../fuzz/fuzz_entry.hpp", "nothing outside core/src"),
    ("core/src/text.cpp", "Python.h", "never includes Python"),
    ("core/src/loose.cpp", "text.hpp", "belongs to no folder"),
    # The engine's public headers re-export no storage manager; its own files reach them.
    ("core/src/table/writable.hpp", "storage/tsm.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "storage/inplace.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "table/internal/read.hpp", "hand no storage manager's reader"),
    ("core/src/table/writable.hpp", "storage/tsm_error.hpp", None),
    ("core/src/table/internal/x.hpp", "storage/tsm.hpp", None),
    # The binding: folders by their directions, named from python/.
    ("python/src/quanta/x.cpp", "src/convert/convert.hpp", None),
    ("python/src/quanta/x.cpp", "src/lib/functions.hpp", "quanta/ may include only convert"),
    ("python/src/lib/x.cpp", "src/quanta/module.hpp", None),
    ("python/src/lib/x.cpp", "table/internal/read.hpp", "public headers only"),
    ("python/src/table/x.cpp", "storage/inplace.hpp", "public headers only"),
    ("python/src/lib/x.cpp", "../../../fuzz/fuzz_entry.hpp", "core/src and its own folders only"),
    ("python/src/x.cpp", "src/convert/convert.hpp", "belongs to no folder"),
    # A header of the library named like a source elsewhere needs its own source beside it.
    ("core/src/images/taql.hpp", "text.hpp", "named like core/src/taql/taql.cpp"),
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
