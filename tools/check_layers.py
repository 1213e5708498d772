#!/usr/bin/env python3
"""Checks that the includes of the library (core/src) and of the binding (python/src)
point down their layers and name their folders.

    python3 tools/check_layers.py [repository root]

core/src holds one folder per subsystem (values/, storage/, table/, quanta/, taql/,
images/) and, at its top, the three headers every folder shares (result, panic, text).
Every file of core/src belongs to a layer by its folder, every file of python/src to a
folder of the binding; each rule below names what a layer or folder must not include.
The table engine's public headers, which every layer above includes, are further held
to re-export no storage manager.

An include is resolved as the compiler finds it: beside the including file first, then
from the include roots (core/src; python/ for the binding's "src/..." names). One that
lands on a file of core/src or python/src must name it by its whole path from its root
("storage/ssm.hpp", "src/table/state.hpp"), so that it cannot match a namesake beside
the includer; only the three shared headers stand bare. A header of the library is
refused where a source of its name stands in another folder and none beside it: an
include of it would read as that source's header.

Prints one line per broken rule (file, line, the include, the reason) and exits 1 when
there is any, else 0. Run by CTest as "include_layers".
"""
import os
import re
import sys

# The headers (and their sources) shared by every folder, at the top of core/src.
TOP = {"result", "panic", "text"}

# Layers by folder of core/src, lowest first. Within storage/, the patching of the
# managers' files (inplace.hpp, inplace.cpp, inplace/) stands above the managers; within
# table/, table/internal/ is the engine's own, and the MeasurementSet builder (ms) sits
# on the engine's public headers.
LAYERS = ["top", "values", "storage", "patching", "table", "table_internal", "ms", "quanta", "taql", "images"]

ENGINE_ABOVE = {"table", "table_internal", "ms", "taql", "images"}

# layer -> (layers it must not include, why)
FORBIDDEN = {
    "top": (set(LAYERS) - {"top"}, "the shared headers include nothing of the folders"),
    "values": (ENGINE_ABOVE | {"storage", "patching", "quanta"},
               "the value model and file access sit below every storage manager and the engine"),
    "storage": (ENGINE_ABOVE | {"patching", "quanta"},
                "storage managers never include their patching or the table engine"),
    "patching": (ENGINE_ABOVE | {"quanta"}, "in-place changes sit below the table engine, which calls them"),
    "table": ({"ms", "taql", "images", "quanta"}, "the table engine never includes TaQL or what uses it"),
    "table_internal": ({"ms", "taql", "images", "quanta"}, "the table engine never includes TaQL or what uses it"),
    "ms": ({"storage", "patching", "table_internal", "taql", "images", "quanta"},
           "MeasurementSets use the table engine's public headers only"),
    "quanta": ({"values", "storage", "patching"} | ENGINE_ABOVE,
               "quantities and measures need only the platform"),
    "taql": ({"storage", "patching", "table_internal", "ms", "images"},
             "TaQL uses the table engine's public headers only"),
    "images": ({"storage", "patching", "table_internal", "ms", "taql"},
               "images use the table engine's public headers only (the tiled manager through it)"),
}

# Headers of values/ that quanta/, which needs only the platform, may still use.
PLATFORM = {"values/module_error.hpp", "values/byte_order.hpp"}

# The binding's folders (python/src/<folder>/) -> the other folders each may include.
# convert/ stands under every folder; lib/, the top, includes every one and none
# includes it.
BINDING = {
    "convert": set(),
    "helpers": {"convert"},
    "images": {"convert"},
    "quanta": {"convert"},
    "measures": {"convert", "quanta"},
    "selftest": {"convert"},
    "table": {"convert", "helpers"},
    "lib": {"convert", "helpers", "images", "quanta", "measures", "selftest", "table"},
}
# Layers of the library the binding must not include: the table engine's own files and
# what only the engine reaches (the storage managers and their in-place changes).
BINDING_FORBIDDEN = {"table_internal", "storage", "patching"}

# The table engine's public face hands its includers no storage manager: its headers
# (table/*.hpp outside internal/) include of storage/ only the managers' error types,
# which the engine's read errors carry, and nothing of the patching or of the engine's
# own files, which include the managers' readers.
STORAGE_ERRORS = {"storage/ssm_error.hpp", "storage/ism_error.hpp", "storage/tsm_error.hpp"}
PUBLIC_FACE_FORBIDDEN = {"storage", "patching", "table_internal"}

# Trees whose includes of core/src must name their folder too (tests, fuzz, benches).
OTHER_TREES = ["core/tests", "testsupport", "fuzz", "bench", "python/testhooks"]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    """The layer of a path relative to core/src, or None."""
    parts = path.split("/")
    stem = os.path.splitext(parts[-1])[0]
    if len(parts) == 1:
        return "top" if stem in TOP else None
    folder = parts[0]
    if folder == "storage":
        return "patching" if stem == "inplace" or (len(parts) > 2 and parts[1] == "inplace") else "storage"
    if folder == "table":
        if len(parts) > 2 and parts[1] == "internal":
            return "table_internal"
        return "ms" if len(parts) == 2 and stem == "ms" else "table"
    return folder if folder in LAYERS else None


def public_face(path):
    """Whether a path relative to core/src is a header of the table engine's public face."""
    return path.endswith(".hpp") and layer_of(path) == "table"


def sources(root):
    """The .cpp and .hpp files below root, as paths relative to it."""
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp", ".h", ".c")):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(repo, path):
    """(line number, '<' or '"', the include as written, the file it names relative to
    the repository or None, whether it was found from an include root as written) for
    each include of the file at `path` (relative to repo). A quoted include is looked for
    beside the file, then in the include roots."""
    here = os.path.dirname(path)
    with open(os.path.join(repo, path), encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            header = m.group(2)
            found = None
            if m.group(1) == '"':
                for base in (here, "core/src", "python"):
                    candidate = os.path.normpath(os.path.join(base, header)).replace(os.sep, "/")
                    if not candidate.startswith("../") and os.path.isfile(os.path.join(repo, candidate)):
                        found = candidate
                        break
            named = found is not None and found in (f"core/src/{header}", f"python/{header}")
            yield number, m.group(1), header, found, named


def python_include(header):
    return header == "Python.h" or header.startswith("numpy/")


def folder_named(where, header, found, named):
    """The complaint about an include of core/src or python/src that does not name the
    file by its whole path from its root, or None."""
    if found is None or named or not found.startswith(("core/src/", "python/src/")):
        return None
    whole = found[len("core/src/"):] if found.startswith("core/src/") else found[len("python/"):]
    return f"{where}: an include names its folder: write \"{whole}\""


def check_library(repo):
    broken = []
    unknown = []
    for path in sources(os.path.join(repo, "core/src")):
        layer = layer_of(path)
        if layer is None:
            unknown.append(f"core/src/{path}")
            continue
        forbidden, why = FORBIDDEN[layer]
        for number, _, header, found, named in includes(repo, f"core/src/{path}"):
            where = f"core/src/{path}:{number}: {header}"
            if python_include(header):
                broken.append(f"{where}: the library never includes Python")
                continue
            if found is None:
                continue
            if not found.startswith("core/src/"):
                broken.append(f"{where}: the library includes nothing outside core/src")
                continue
            unnamed = folder_named(where, header, found, named)
            if unnamed:
                broken.append(unnamed)
            found = found[len("core/src/"):]
            target = layer_of(found)
            if target is None or target == layer:
                continue
            if layer == "quanta" and found in PLATFORM:
                continue
            if target in forbidden:
                broken.append(f"{where}: {why}")
            elif public_face(path) and target in PUBLIC_FACE_FORBIDDEN and found not in STORAGE_ERRORS:
                broken.append(f"{where}: the table engine's public headers hand no storage manager's "
                              "reader to their includers (the managers' errors excepted)")
    for path in unknown:
        broken.append(f"{path}: belongs to no folder of the library (place it in one, and in "
                      "tools/check_layers.py if the folder is new)")
    return broken


def check_binding(repo):
    broken = []
    for path in sources(os.path.join(repo, "python/src")):
        folder = path.split("/")[0] if "/" in path else None
        if folder not in BINDING:
            broken.append(f"python/src/{path}: belongs to no folder of the binding "
                          "(add it to tools/check_layers.py)")
            continue
        for number, _, header, found, named in includes(repo, f"python/src/{path}"):
            if found is None:
                continue
            where = f"python/src/{path}:{number}: {header}"
            unnamed = folder_named(where, header, found, named)
            if unnamed:
                broken.append(unnamed)
            if found.startswith("python/src/"):
                other = found.split("/")[2]
                if other != folder and other not in BINDING[folder]:
                    broken.append(f"{where}: {folder}/ may include only "
                                  f"{', '.join(sorted(BINDING[folder])) or 'core/'} of the binding")
            elif found.startswith("core/src/"):
                if layer_of(found[len("core/src/"):]) in BINDING_FORBIDDEN:
                    broken.append(f"{where}: the binding uses the table engine's public headers only")
            else:
                broken.append(f"{where}: the binding includes core/src and its own folders only")
    return broken


def check_other_trees(repo):
    broken = []
    for tree in OTHER_TREES:
        for path in sources(os.path.join(repo, tree)):
            for number, _, header, found, named in includes(repo, f"{tree}/{path}"):
                if found is not None and found.startswith("core/src/"):
                    unnamed = folder_named(f"{tree}/{path}:{number}: {header}", header, found, named)
                    if unnamed:
                        broken.append(unnamed)
    return broken


def check_namesakes(repo):
    """Headers of the library named like a source of another folder (of the library or
    the binding) with no source of their own beside them. A header of an engine's internal/ folder counts the sources of the folder above
    it as its own."""
    sources_by_stem = {}
    headers = []
    for root in ("core/src", "python/src"):
        for path in sources(os.path.join(repo, root)):
            whole = f"{root}/{path}"
            stem, ext = os.path.splitext(os.path.basename(path))
            if ext == ".cpp":
                sources_by_stem.setdefault(stem, set()).add(os.path.dirname(whole))
            elif ext == ".hpp" and root == "core/src":
                headers.append((whole, stem))
    broken = []
    for whole, stem in headers:
        folders = sources_by_stem.get(stem, set())
        here = os.path.dirname(whole)
        own = {here} | ({os.path.dirname(here)} if os.path.basename(here) == "internal" else set())
        if folders and not folders & own:
            elsewhere = ", ".join(f"{folder}/{stem}.cpp" for folder in sorted(folders))
            broken.append(f"{whole}: a header named like {elsewhere} with no {stem}.cpp beside it: "
                          "rename it, or the source that implements it")
    return broken


def check(repo):
    return check_library(repo) + check_binding(repo) + check_other_trees(repo) + check_namesakes(repo)


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    broken = check(repo)
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} include(s) or header(s) against the layers")
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
