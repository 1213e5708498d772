#!/usr/bin/env python3
"""Checks that the includes of the library (core/src) and of the binding (python/src)
point down their layers.

    python3 tools/check_layers.py [repository root]

Every file of core/src belongs to a layer (by its folder or its module name), every file
of python/src to a folder of the binding; each rule below names what a layer or folder
must not include. The table engine's public headers, which every layer above includes,
are further held to re-export no storage manager. An include is resolved as the compiler finds it: beside the including
file first ("../table.hpp" included; "../" never leaves the tree unseen), then from the
include roots (core/src; python/ for the binding's "src/..." names). Prints one line per
broken rule (file, line, the include, the reason) and exits 1 when there is any, else 0.
Run by CTest as "include_layers".
"""
import os
import re
import sys

# Layers, lowest first. A module is a header/source pair at the top of core/src, or a
# folder with its main header beside it (inplace.hpp and inplace/, table.hpp and table/, ...).
LAYERS = {
    "base": {"result", "panic", "text", "module_error", "types", "aipsio", "array_head", "record", "json", "datafile",
             "tabledat", "tabledesc", "flushgate", "lockfile", "journal", "ascii", "flag_bits", "byte_order", "extremes"},
    "storage": {"ssm", "stman_bytes", "ssm_codec", "ism", "tsm", "ssm_error", "ism_error", "tsm_error"},
    "pending": {"pending"},
    "inplace": {"inplace"},
    "table": {"table"},
    "table_internal": set(),  # table/internal/
    "ms": {"ms"},
    "quanta": {"quanta", "measures", "astro"},
    "taql": {"taql"},
    "images": {"images"},
}

ENGINE_ABOVE = {"inplace", "table", "table_internal", "ms", "taql", "images"}

# layer -> (layers it must not include, why)
FORBIDDEN = {
    "base": (ENGINE_ABOVE | {"storage", "pending", "quanta"},
             "the value model and file access sit below every storage manager and the engine"),
    "storage": (ENGINE_ABOVE | {"pending", "quanta"}, "storage managers never include the table engine"),
    "pending": (ENGINE_ABOVE | {"storage", "quanta"}, "the writer's cell buffer holds values only"),
    "inplace": ({"table", "table_internal", "ms", "taql", "images", "quanta"},
             "in-place changes sit below the table engine, which calls them"),
    "table": ({"ms", "taql", "images", "quanta"}, "the table engine never includes TaQL or what uses it"),
    "table_internal": ({"ms", "taql", "images", "quanta"}, "the table engine never includes TaQL or what uses it"),
    "ms": ({"storage", "pending", "inplace", "table_internal", "taql", "images", "quanta"},
           "MeasurementSets use the table engine's public headers only"),
    "quanta": ({"base", "storage", "pending"} | ENGINE_ABOVE,
               "quantities and measures need only the platform"),
    "taql": ({"storage", "pending", "inplace", "table_internal", "ms", "images"},
             "TaQL uses the table engine's public headers only"),
    "images": ({"storage", "pending", "inplace", "table_internal", "ms", "taql"},
               "images use the table engine's public headers only (the tiled manager through it)"),
}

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
BINDING_FORBIDDEN = {"table_internal", "storage", "inplace"}

# The table engine's public face hands its includers no storage manager: its headers
# (table.hpp, table/*.hpp outside internal/) include of the storage layer only the
# managers' error types, which the engine's read errors carry, and nothing of inplace or
# of the engine's own files, which include the managers' readers.
STORAGE_ERRORS = {"ssm_error", "ism_error", "tsm_error"}
PUBLIC_FACE_FORBIDDEN = {"storage", "inplace", "table_internal"}

# Headers of the base layer that the platform-only layer may still use.
PLATFORM = {"result", "panic", "text", "module_error", "byte_order"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def module_of(path):
    """The module of a path relative to core/src: its folder, or its file name without the
    extension at the top."""
    parts = path.split("/")
    return parts[0] if len(parts) > 1 else os.path.splitext(parts[0])[0]


def public_face(path):
    """Whether a path relative to core/src is a header of the table engine's public face."""
    return path.endswith(".hpp") and layer_of(path) == "table"


def layer_of(path):
    """The layer of a file or header path relative to core/src, or None."""
    parts = path.split("/")
    if len(parts) >= 2 and parts[0] == "table" and parts[1] == "internal":
        return "table_internal"
    module = module_of(path)
    for layer, modules in LAYERS.items():
        if module in modules:
            return layer
    return None


def sources(root):
    """The .cpp and .hpp files below root, as paths relative to it."""
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if name.endswith((".cpp", ".hpp")):
                yield os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")


def includes(repo, path):
    """(line number, '<' or '"', the include as written, the file it names relative to
    the repository or None) for each include of the file at `path` (relative to repo).
    A quoted include is looked for beside the file, then in the include roots."""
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
            yield number, m.group(1), header, found


def python_include(header):
    return header == "Python.h" or header.startswith("numpy/")


def check_library(repo):
    broken = []
    unknown = []
    for path in sources(os.path.join(repo, "core/src")):
        layer = layer_of(path)
        if layer is None:
            unknown.append(f"core/src/{path}")
            continue
        forbidden, why = FORBIDDEN[layer]
        for number, _, header, found in includes(repo, f"core/src/{path}"):
            where = f"core/src/{path}:{number}: {header}"
            if python_include(header):
                broken.append(f"{where}: the library never includes Python")
                continue
            if found is None:
                continue
            if not found.startswith("core/src/"):
                broken.append(f"{where}: the library includes nothing outside core/src")
                continue
            found = found[len("core/src/"):]
            target = layer_of(found)
            if target is None or target == layer:
                continue
            if layer == "quanta" and target == "base" and os.path.splitext(found)[0] in PLATFORM:
                continue
            if target in forbidden:
                broken.append(f"{where}: {why}")
            elif (public_face(path) and target in PUBLIC_FACE_FORBIDDEN
                  and module_of(found) not in STORAGE_ERRORS):
                broken.append(f"{where}: the table engine's public headers hand no storage manager's "
                              "reader to their includers (the managers' errors excepted)")
    for path in unknown:
        broken.append(f"{path}: belongs to no layer (add its module to tools/check_layers.py)")
    return broken


def check_binding(repo):
    broken = []
    for path in sources(os.path.join(repo, "python/src")):
        folder = path.split("/")[0] if "/" in path else None
        if folder not in BINDING:
            broken.append(f"python/src/{path}: belongs to no folder of the binding "
                          "(add it to tools/check_layers.py)")
            continue
        for number, _, header, found in includes(repo, f"python/src/{path}"):
            if found is None:
                continue
            where = f"python/src/{path}:{number}: {header}"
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


def check(repo):
    return check_library(repo) + check_binding(repo)


def main():
    repo = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    broken = check(repo)
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} include(s) against the layers")
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
