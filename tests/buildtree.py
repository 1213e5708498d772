"""Which tavorine the tests run against: the module of the build tree in ./build (or
$TAVORINE_BUILD_DIR) when that tree is there, as under ./run-tests, otherwise the
installed module. The build tree also holds the test-hook modules (`_tavorine_*_hooks`),
which drive the layers under the module's Python face and are never installed."""
import importlib
import os

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PYTHON_DIR = os.path.join(ROOT, os.environ.get("TAVORINE_BUILD_DIR", "build"), "python")


def present():
    return os.path.isdir(PYTHON_DIR)


def hooks(name):
    """The test-hook module `name`. Against the installed module, the test module that asks
    for it is skipped, with the reason in pytest's summary. Against a build tree a hook that
    does not import is an error: a hook that failed to build must not turn its tests into
    quiet skips."""
    try:
        return importlib.import_module(name)
    except ImportError as error:
        if present():
            raise ImportError(f"the test hook {name} does not import from the build tree {PYTHON_DIR} "
                              f"(built with -DTAVORINE_BUILD_TESTS=ON, as ./run-tests does): {error}") from error
        pytest.skip(f"needs the test hook {name}, which only a build tree has (./run-tests makes one): "
                    "the suite runs against the installed tavorine here", allow_module_level=True)


def shim():
    """The path of the crash tests' preloaded kill shim (libtavorine_killshim.so, built with
    the tests beside the module). Against a build tree its absence is an error, never a
    quiet skip; against the installed module the test module asking for it is skipped."""
    import tavorine
    path = os.path.join(os.path.dirname(tavorine.__file__), "libtavorine_killshim.so")
    if os.path.exists(path):
        return path
    if present():
        raise FileNotFoundError(f"the kill shim {path} is missing from the build tree {PYTHON_DIR} "
                                "(built with -DTAVORINE_BUILD_TESTS=ON, as ./run-tests does)")
    pytest.skip("needs the kill shim, which only a build tree has (./run-tests makes one)", allow_module_level=True)
