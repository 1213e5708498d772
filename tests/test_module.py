import os
import subprocess
import sys

import pytest

import buildtree
import tavorine

NAME_CASES = [
    ("int", "int32"), ("Integer", "int32"), ("INTEGER", "int32"), ("fcomplex", "complex64"),
    ("usmallint", "uint16"), ("uchar", "uint8"), ("string", "object"), ("record", "record"),
    ("bool", "bool"), ("Boolean", "bool"), ("byte", "uint8"), ("smallint", "int16"),
    ("uinteger", "uint32"), ("int64", "int64"), ("float", "float32"), ("double", "float64"),
    ("dcomplex", "complex128"),
]


@pytest.mark.parametrize("name,dtype", NAME_CASES)
def test_numpy_dtype_accepts_names_and_aliases(name, dtype):
    assert tavorine.numpy_dtype(name) == dtype
    # every accepted name maps back to its row's canonical name
    assert tavorine.numpy_dtype(tavorine.value_type(dtype)) == dtype


@pytest.mark.parametrize("dtype,name", [
    ("int32", "INT"), ("complex64", "COMPLEX"), ("object", "STRING"), ("uint8", "BYTE"),
    ("record", "RECORD"), ("bool", "BOOL"),
])
def test_value_type_gives_canonical_name(dtype, name):
    assert tavorine.value_type(dtype) == name


@pytest.mark.parametrize("func,arg,message", [
    (tavorine.numpy_dtype, "", 'unknown value type name: ""'),
    (tavorine.numpy_dtype, "Foo", 'unknown value type name: "Foo"'),
    (tavorine.numpy_dtype, 'a"b\\c\n', 'unknown value type name: "a\\"b\\\\c\\n"'),
    (tavorine.numpy_dtype, "int32", 'unknown value type name: "int32"'),
    (tavorine.value_type, "INT32", 'unknown numpy dtype: "INT32"'),
    (tavorine.value_type, "float", 'unknown numpy dtype: "float"'),
    (tavorine.value_type, "\x01", 'unknown numpy dtype: "\\u{1}"'),
])
def test_unknown_names_raise_quoted_value_error(func, arg, message):
    with pytest.raises(ValueError) as info:
        func(arg)
    assert str(info.value) == message


@pytest.mark.parametrize("call,message", [
    (lambda: tavorine.numpy_dtype(), "numpy_dtype() missing 1 required positional argument: 'value_type'"),
    (lambda: tavorine.numpy_dtype("a", "b"), "numpy_dtype() takes 1 positional arguments but 2 were given"),
    (lambda: tavorine.numpy_dtype(foo=1), "numpy_dtype() got an unexpected keyword argument 'foo'"),
    (lambda: tavorine.numpy_dtype("a", value_type="b"), "numpy_dtype() got multiple values for argument 'value_type'"),
    (lambda: tavorine.value_type(3), "argument 'numpy_dtype': 'int' object cannot be converted to 'PyString'"),
])
def test_argument_errors_use_cpython_wording(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments_and_signatures():
    assert tavorine.numpy_dtype(value_type="double") == "float64"
    assert tavorine.value_type(numpy_dtype="float64") == "DOUBLE"
    assert tavorine.numpy_dtype.__text_signature__ == "(value_type)"
    assert tavorine.value_type.__text_signature__ == "(numpy_dtype)"
    assert tavorine.numpy_dtype.__module__ == "tavorine"


def test_module_layout():
    assert tavorine.__version__ == "3.8.34"
    assert tavorine.__all__[:3] == ["__version__", "numpy_dtype", "value_type"]
    assert "tables" in tavorine.__all__
    assert sys.modules["tavorine.tables"] is tavorine.tables
    assert tavorine.tables.__name__ == "tavorine.tables"


@pytest.mark.parametrize("name, words", [
    ("tavorine", ["tables", "quanta", "measures", "images", "run_tests"]),
    ("tavorine.tables", ["table", "taql", "MeasurementSet"]),
    ("tavorine.quanta", ["Quantity", "units"]),
    ("tavorine.measures", ["measures", "AZEL", "epochs", "Positions"]),
    ("tavorine.images", ["image", "coordinates", "FITS"]),
])
def test_help_shows_what_each_module_holds(name, words):
    module = sys.modules[name]
    assert module.__name__ == name
    assert all(word in module.__doc__ for word in words), module.__doc__
    # The public names once each; private helpers stay attributes only.
    assert len(module.__all__) == len(set(module.__all__))
    assert not [n for n in module.__all__ if n.startswith("_") and not n.startswith("__")]
    assert all(hasattr(module, n) for n in module.__all__)
    public = {n for n in vars(module) if not n.startswith("_")}
    assert public == set(module.__all__) - {"__version__"}
    if name == "tavorine.tables":
        assert module.__all__.count("table") == 1 and callable(module._cleanup_scratch)


def test_reimport_returns_the_same_module():
    code = (
        "import sys, tavorine\n"
        "first = tavorine\n"
        "del sys.modules['tavorine']\n"
        "import tavorine\n"
        "assert tavorine is first and tavorine.__version__ == '3.8.34'\n"
        "print('ok')\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert out.stdout.strip() == "ok", out.stderr


def test_table_class_cannot_be_made_or_extended(tmp_path):
    # `tables.table` is the factory; the class is reached through one of its objects.
    tables = tavorine.tables
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("A", 0)]))
    cls = type(t)
    assert cls.__module__ == "tavorine.tables" and cls.__qualname__ == "table"
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_classes_are_named_under_their_submodules(tmp_path):
    tables = tavorine.tables
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("A", 0)]))
    classes = [type(t), tavorine.quanta.Quantity, tavorine.measures.measures, tavorine.images.image,
               tavorine.images.coordinates]
    assert [repr(cls) for cls in classes] == [
        "<class 'tavorine.tables.table'>", "<class 'tavorine.quanta.Quantity'>",
        "<class 'tavorine.measures.measures'>", "<class 'tavorine.images.image'>",
        "<class 'tavorine.images.coordinates'>"]


def test_boundary_maps_native_failures():
    hooks = buildtree.hooks("_tavorine_testhooks")
    with pytest.raises(BaseException) as info:
        try:
            hooks.panic()
        except Exception:  # must not catch the panic exception
            pytest.fail("panic exception caught by 'except Exception'")
    assert not isinstance(info.value, Exception)
    assert str(info.value) == "invariant broken on purpose"
    with pytest.raises(MemoryError):
        hooks.bad_alloc()
    with pytest.raises(BaseException) as info:
        hooks.stray()
    assert not isinstance(info.value, Exception)
    with pytest.raises(SystemError, match="attempted to fetch exception but none was set"):
        hooks.null_without_error()
