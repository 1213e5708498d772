"""Every public function, class and method of the module says what it does and names each
of its parameters, so that help() is enough to call it."""
import inspect
import re

import pytest

import tavorine
from tavorine import images, measures, quanta, tables

MODULES = (tavorine, tables, quanta, measures, images)

# A docstring that opens with its call, "`near(a, b, prec=None)` - ...", where Python
# derived no text signature from it.
CALL_LINE = re.compile(r"^\W*\w+\((?P<params>[^)]*)\)\W*")
BOUND = {"self", "$self", "cls", "$cls", "$module", "/", "*"}


def parameters_and_text(obj):
    """The parameter names of a callable (None when no signature is known) and the text of
    its docstring that is to name them."""
    doc = inspect.getdoc(obj) or ""
    try:
        names = list(inspect.signature(obj).parameters)
    except (TypeError, ValueError):
        call = CALL_LINE.match(doc)
        if not call:
            return None, doc
        names = [re.split(r"[=\s]", p.strip().lstrip("*"))[0] for p in call["params"].split(",") if p.strip()]
        doc = doc[call.end():]
    return [n for n in names if n not in BOUND], doc


def faults(obj, signature_required=True):
    names, text = parameters_and_text(obj)
    found = []
    if not (obj.__doc__ or "").strip():
        found.append("no docstring")
    if names is None:
        if signature_required:
            found.append("no signature")
        return found
    missing = [n for n in names if not re.search(rf"(?<!\w){re.escape(n)}(?!\w)", text)]
    if missing:
        found.append("does not name " + ", ".join(missing))
    return found


def public_surface(table_class):
    """(name, object, whether a signature is required) for every public function, class
    and method of the module and its submodules."""
    classes = {"tables.table": table_class}
    for module in MODULES:
        short = module.__name__.removeprefix("tavorine.")
        for name in dir(module):
            obj = getattr(module, name)
            if name.startswith("_") or inspect.ismodule(obj) or not callable(obj):
                continue
            if inspect.isclass(obj):
                classes[f"{short}.{name}"] = obj
            else:
                yield f"{short}.{name}", obj, True
    for label, cls in classes.items():
        # Constructors are held to the signature they declare; a class that cannot be
        # called from Python declares none.
        yield label + " (class)", cls, False
        for name, obj in vars(cls).items():
            if not name.startswith("_") and callable(obj):
                yield f"{label}.{name}", obj, True


def test_every_public_callable_names_its_parameters(tmp_path):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("A", 0)]))
    surface = {label: faults(obj, required) for label, obj, required in public_surface(type(t))}
    assert {label: found for label, found in surface.items() if found} == {}
    # The walk reached every corner it is meant to hold.
    assert {"tavorine.numpy_dtype", "tables.table", "tables.taql", "tables.table.setmaxcachesize",
            "tables.table.iswritable", "quanta.sin", "quanta.atan2", "quanta.Quantity.get",
            "measures.is_measure", "measures.measures.doframe", "images.image (class)",
            "images.image.regrid", "images.coordinates.set_increment"} <= surface.keys()


def _two(a, b):
    """Uses a only."""


def _undocumented(q):
    pass


def _documented(q, prec=None):
    """The value of q within prec."""


class _NoSignature:
    """`near(a, b, prec=None)` - closeness of a and b."""

    __signature__ = property(lambda self: (_ for _ in ()).throw(ValueError("none")))

    def __call__(self, *args):
        pass


@pytest.mark.parametrize("obj, expected", [
    (_two, ["does not name b"]),
    (_undocumented, ["no docstring", "does not name q"]),
    (_documented, []),
    (_NoSignature(), ["does not name prec"]),
])
def test_the_check_itself(obj, expected):
    assert faults(obj) == expected
