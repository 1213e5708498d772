"""Small C++ benchmark programs in bench/, built against the library in ./build (or
$TAVORINE_BUILD_DIR) when missing or older than their source or the library."""
import os
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, os.environ.get("TAVORINE_BUILD_DIR", "build"))


def available():
    """Whether a build tree's library is there to build the programs against (an
    installed module comes without one)."""
    return os.path.exists(os.path.join(BUILD, "core", "libtavorine_core.a"))


def program(stem):
    """Path of bench/<stem>.cpp built as <build>/bench_<stem>."""
    source = os.path.join(ROOT, "bench", stem + ".cpp")
    out = os.path.join(BUILD, "bench_" + stem)
    library = os.path.join(BUILD, "core", "libtavorine_core.a")
    if not available():
        raise SystemExit(f"{stem}: this measure runs a C++ program built against the library of a build tree; "
                         f"none in {BUILD} (build one with ./run-tests, or set TAVORINE_BUILD_DIR)")
    if not os.path.exists(out) or os.path.getmtime(out) < max(os.path.getmtime(source),
                                                              os.path.getmtime(library)):
        subprocess.run(["c++", "-std=c++23", "-O2", "-I", os.path.join(ROOT, "core", "src"), source,
                        library, "-lerfa", "-lzstd", "-licuuc", "-o", out], check=True)
    return out


def fields(text):
    """The "key=value" fields a program prints, as floats."""
    return {k: float(v) for k, v in (f.split("=") for f in text.split())}


def extension(stem):
    """The module of bench/<stem>.c, a C extension built as <build>/<stem>.so when missing
    or older than its source; nothing when no C compiler or Python headers are there."""
    import importlib.util
    import shutil
    import sysconfig

    source = os.path.join(ROOT, "bench", stem + ".c")
    out = os.path.join(BUILD, stem + sysconfig.get_config_var("EXT_SUFFIX"))
    compiler = shutil.which("cc")
    headers = sysconfig.get_paths()["include"]
    if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(source):
        if compiler is None or not os.path.exists(os.path.join(headers, "Python.h")):
            return None
        subprocess.run([compiler, "-O2", "-shared", "-fPIC", "-I", headers, source, "-o", out], check=True)
    spec = importlib.util.spec_from_file_location(stem, out)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
