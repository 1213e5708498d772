import re

import pytest

from tavorine import tables


def scalar_desc(value_type, **overrides):
    desc = {"valueType": value_type, "dataManagerType": "", "dataManagerGroup": "", "option": 0,
            "maxlen": 0, "comment": "", "keywords": {}}
    desc.update(overrides)
    return desc


@pytest.mark.parametrize("value,value_type", [
    (True, "boolean"), (False, "boolean"), (1, "int"), (2**80, "int"), (1.5, "double"), (1j, "dcomplex"),
    ("a", "string"), ({}, "record"),
])
def test_scalar_value_type_from_example(value, value_type):
    got = tables.makescacoldesc("x", value)
    assert got == {"name": "x", "desc": scalar_desc(value_type)}
    assert list(got) == ["name", "desc"]
    assert list(got["desc"]) == ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
                                 "comment", "keywords"]


def test_underivable_value_type_and_verbatim_valuetype():
    with pytest.raises(TypeError, match=re.escape("Value type could not be derived for [1]")):
        tables.makescacoldesc("x", [1])
    # A given valuetype is used as it is, and the value is not looked at.
    assert tables.makescacoldesc("x", [1], valuetype="DOUBLE")["desc"]["valueType"] == "DOUBLE"
    assert tables.makearrcoldesc("x", object(), valuetype="Int")["desc"]["valueType"] == "Int"


def test_scalar_arguments_and_keywords_identity():
    keywords = {"UNIT": "s"}
    got = tables.makescacoldesc("TIME", 0.0, "IncrementalStMan", "G", 5, 16, "the time", "", keywords)
    assert got["desc"] == scalar_desc("double", dataManagerType="IncrementalStMan", dataManagerGroup="G",
                                      option=5, maxlen=16, comment="the time", keywords={"UNIT": "s"})
    assert got["desc"]["keywords"] is keywords
    keywords["LATER"] = 1
    assert got["desc"]["keywords"]["LATER"] == 1
    # Without keywords every description gets a new dict of its own.
    a, b = tables.makescacoldesc("a", 1), tables.makescacoldesc("b", 1)
    assert a["desc"]["keywords"] is not b["desc"]["keywords"]


@pytest.mark.parametrize("kwargs,ndim,shape", [
    ({"shape": [2, 3]}, 2, [2, 3]),
    ({"ndim": 1, "shape": [2, 3]}, 1, [2, 3]),
    ({"shape": (4,)}, 1, [4]),
    ({}, 0, []),
    ({"ndim": -1}, -1, []),
    ({"ndim": 0, "shape": []}, 0, []),
])
def test_array_ndim_and_shape(kwargs, ndim, shape):
    got = tables.makearrcoldesc("x", 0.0, **kwargs)["desc"]
    assert list(got) == ["valueType", "dataManagerType", "dataManagerGroup", "ndim", "shape", "_c_order",
                         "option", "maxlen", "comment", "keywords"]
    assert (got["ndim"], got["shape"], got["_c_order"], got["valueType"]) == (ndim, shape, True, "double")
    if "shape" in kwargs:
        assert got["shape"] is not kwargs["shape"]


@pytest.mark.parametrize("call,exc,message", [
    (lambda: tables.makescacoldesc(1, 1), TypeError, "argument 'columnname': "),
    (lambda: tables.makescacoldesc("x", 1, keywords=[]), TypeError, "argument 'keywords': "),
    (lambda: tables.makescacoldesc("x", 1, options=1.5), TypeError, "argument 'options': "),
    (lambda: tables.makescacoldesc("x", 1, maxlen=2**63), OverflowError, ""),
    (lambda: tables.makearrcoldesc("x", 1, shape="ab"), TypeError, "argument 'shape': "),
    (lambda: tables.makearrcoldesc("x", 1, shape=[1.5]), TypeError, "argument 'shape': "),
    (lambda: tables.makearrcoldesc("x", 1, shape=[2**64]), OverflowError, ""),
    (lambda: tables.makescacoldesc("x"), TypeError, "missing 1 required positional argument: 'value'"),
    (lambda: tables.makescacoldesc("x", 1, nosuch=1), TypeError, "unexpected keyword argument 'nosuch'"),
    (lambda: tables.makedminfo([]), TypeError, "argument 'tabdesc': "),
    (lambda: tables.makedminfo(None), TypeError, "argument 'tabdesc': "),
    (lambda: tables.makedminfo({}, group_spec=1), TypeError, "argument 'group_spec': "),
])
def test_argument_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value).find(message) >= 0, str(info.value)


def test_makecoldesc_and_maketabdesc():
    desc = object()
    assert tables.makecoldesc("c", desc)["desc"] is desc
    a = tables.makescacoldesc("a", 1)
    b = tables.makearrcoldesc("b", 1.0, ndim=2)
    assert tables.maketabdesc() == {} and tables.maketabdesc(None) == {}
    one = tables.maketabdesc(a)
    assert one == {"a": a["desc"]} and one["a"] is a["desc"]
    for descs in ([a, b], (a, b)):
        got = tables.maketabdesc(descs)
        assert list(got) == ["a", "b"] and got["b"] is b["desc"]
    with pytest.raises(ValueError, match="^Column name a multiply used in table description$"):
        tables.maketabdesc([a, tables.makescacoldesc("a", 2.0)])
    with pytest.raises(TypeError, match="^maketabdesc expects a dict or a list of column descriptions$"):
        tables.maketabdesc("a")
    with pytest.raises(KeyError):
        tables.maketabdesc([{"desc": {}}])
    with pytest.raises(TypeError):
        tables.maketabdesc([{"name": 1, "desc": {}}])


def test_makedminfo_groups():
    assert tables.makedminfo({}) == {}
    td = tables.maketabdesc([tables.makescacoldesc("a", 1), tables.makescacoldesc("b", 1.0)])
    assert tables.makedminfo(td) == {"*1": {"COLUMNS": ["a", "b"], "TYPE": "StandardStMan",
                                            "NAME": "StandardStMan", "SPEC": {}, "SEQNR": 0}}
    assert list(tables.makedminfo(td)["*1"]) == ["COLUMNS", "TYPE", "NAME", "SPEC", "SEQNR"]

    spec = {"DEFAULTTILESHAPE": [4, 64]}
    td = {
        "_keywords_": {"dataManagerGroup": "K"}, "_private_keywords_": {}, "_define_hypercolumn_": {},
        "x": {"dataManagerGroup": "A", "dataManagerType": "TiledShapeStMan"},
        1: {"dataManagerGroup": "Z"}, "skip": 5,
        "y": {"dataManagerGroup": "B", "dataManagerType": "IncrementalStMan"},
        "z": {"dataManagerGroup": "A", "dataManagerType": "TiledShapeStMan"},
        "w": {"dataManagerGroup": "", "dataManagerType": 3},
    }
    got = tables.makedminfo(td, group_spec={"A": spec, "C": {}})
    assert list(got) == ["*1", "*2", "*3"]
    assert got["*1"] == {"COLUMNS": ["x", "z"], "TYPE": "TiledShapeStMan", "NAME": "A", "SPEC": spec, "SEQNR": 0}
    assert got["*1"]["SPEC"] is spec
    assert got["*2"]["NAME"] == "B" and got["*2"]["SPEC"] == {} and got["*2"]["SEQNR"] == 1
    assert got["*3"] == {"COLUMNS": ["w"], "TYPE": "StandardStMan", "NAME": "StandardStMan", "SPEC": {},
                         "SEQNR": 2}
    # Groups without a spec get a new dict each.
    two = tables.makedminfo({"p": {"dataManagerGroup": "P"}, "q": {"dataManagerGroup": "Q"}})
    assert two["*1"]["SPEC"] is not two["*2"]["SPEC"]


def test_makedminfo_type_mismatch():
    td = {"a": {"dataManagerType": "IncrementalStMan"}, "b": {}}
    with pytest.raises(ValueError) as info:
        tables.makedminfo(td)
    assert str(info.value) == ("Mismatched dataManagerType 'StandardStMan' for dataManagerGroup 'StandardStMan' "
                               "Previously, the type was 'IncrementalStMan'")


def test_text_signatures():
    assert tables.makedminfo.__text_signature__ == "(tabdesc, group_spec=None)"
    assert tables.maketabdesc.__text_signature__ == "(descs=None)"
    assert tables.makearrcoldesc.__text_signature__.startswith("(columnname, value, ndim=0, shape=None,")
