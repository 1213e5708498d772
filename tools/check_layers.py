#!/usr/bin/env python3
"""Checks that the includes of core/src point down the library's layers.

    python3 tools/check_layers.py [core/src]

Every file of core/src belongs to a layer (by its folder or its module name); each rule
below names the headers a layer must not include. Prints one line per broken rule
(file, line, the include, the reason) and exits 1 when there is any, else 0. Run by
CTest as "include_layers".
"""
import os
import re
import sys

# Layers, lowest first. A module is a header/source pair at the top of core/src, or a
# folder with its main header beside it (inplace.hpp and inplace/, table.hpp and table/, ...).
LAYERS = {
    "base": {"result", "panic", "text", "module_error", "types", "aipsio", "array_head", "record", "json", "datafile",
             "tabledat", "tabledesc", "flushgate", "lockfile", "journal", "ascii", "flag_bits", "byte_order"},
    "storage": {"ssm", "ssm_bytes", "ssm_codec", "ism", "tsm"},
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
    "images": ({"pending", "inplace", "table_internal", "ms", "taql"},
               "images use the table engine's public headers only"),
}

# Headers of the base layer that the platform-only layer may still use.
PLATFORM = {"result", "panic", "text", "module_error", "byte_order"}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def layer_of(path):
    """The layer of a file or header path relative to core/src, or None."""
    parts = path.split("/")
    if len(parts) >= 2 and parts[0] == "table" and parts[1] == "internal":
        return "table_internal"
    module = parts[0] if len(parts) > 1 else os.path.splitext(parts[0])[0]
    for layer, modules in LAYERS.items():
        if module in modules:
            return layer
    return None


def check(root):
    broken = []
    unknown = []
    for folder, _, files in os.walk(root):
        for name in sorted(files):
            if not name.endswith((".cpp", ".hpp")):
                continue
            path = os.path.relpath(os.path.join(folder, name), root).replace(os.sep, "/")
            layer = layer_of(path)
            if layer is None:
                unknown.append(path)
                continue
            forbidden, why = FORBIDDEN[layer]
            with open(os.path.join(root, path), encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    header = m.group(2)
                    if header == "Python.h" or header.startswith("numpy/"):
                        broken.append(f"{path}:{number}: {header}: the library never includes Python")
                        continue
                    if m.group(1) != '"':
                        continue
                    target = layer_of(header)
                    if target is None or target == layer:
                        continue
                    if layer == "quanta" and target == "base" and os.path.splitext(header)[0] in PLATFORM:
                        continue
                    if target in forbidden:
                        broken.append(f"{path}:{number}: {header}: {why}")
    for path in unknown:
        broken.append(f"{path}: belongs to no layer (add its module to tools/check_layers.py)")
    return broken


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "core", "src")
    broken = check(root)
    for line in broken:
        print(line)
    if broken:
        print(f"{len(broken)} include(s) against the layers")
        return 1
    print("includes follow the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
