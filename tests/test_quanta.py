import math
import sys
import time

import pytest

import tavorine
from tavorine import quanta as qa

Q = qa.quantity


def same(q, value, unit):
    return q.get_value() == pytest.approx(value, rel=1e-15) and q.get_unit() == unit


# ---------------------------------------------------------------------------------------
# The submodule and its tables

FUNCTION_SIGNATURES = [
    ("quantity", "(value, unit=None)"), ("is_quantity", "(obj)"), ("near", "(a, b, prec=None)"),
    ("nearabs", "(a, b, prec)"), ("from_dict", "(d)"), ("pow", "(q, n)"), ("root", "(q, n)"),
    ("sqrt", "(q)"), ("abs", "(q)"), ("sin", "(q)"), ("cos", "(q)"), ("tan", "(q)"), ("asin", "(q)"),
    ("acos", "(q)"), ("atan", "(q)"), ("atan2", "(a, b)"), ("exp", "(q)"), ("log", "(q)"),
    ("log10", "(q)"), ("ceil", "(q)"), ("floor", "(q)"),
]


def test_submodule_registration():
    assert qa.__name__ == "tavorine.quanta"
    assert sys.modules["tavorine.quanta"] is tavorine.quanta
    assert "quanta" in tavorine.__all__
    assert qa.__all__ == ["Quantity"] + [name for name, _ in FUNCTION_SIGNATURES] + [
        "constants", "prefixes", "units"]
    for name, signature in FUNCTION_SIGNATURES:
        function = getattr(qa, name)
        assert function.__module__ == "tavorine.quanta"
        assert function.__text_signature__ == signature
    assert qa.near.__doc__.startswith("`near(a, b, prec=None)` \u2014 relative closeness")


METHOD_SIGNATURES = [
    ("get_value", "($self, target=None)"), ("get_unit", "($self)"), ("set_value", "($self, other)"),
    ("to_string", "($self)"), ("formatted", "($self)"), ("canonical", "($self)"), ("get", "($self)"),
    ("conforms", "($self, other)"), ("convert", "($self, other)"), ("to_dict", "($self)"),
    ("to_unix_time", "($self)"), ("to_angle", "($self)"), ("to_time", "($self)"), ("norm", "($self)"),
]


def test_class_shape():
    assert qa.Quantity.__doc__ == "A value with an attached unit."
    for name, signature in METHOD_SIGNATURES:
        assert getattr(qa.Quantity, name).__text_signature__ == signature
    assert qa.Quantity.to_dict.__doc__ == '`to_dict()` \u2014 `{"value": ..., "unit": ...}`.'
    with pytest.raises(TypeError):
        qa.Quantity()
    with pytest.raises(TypeError):
        hash(Q(1, "m"))
    with pytest.raises(TypeError):
        Q(1, "m").get_unit(1)  # a no-arguments method
    with pytest.raises(TypeError, match=r"Quantity.get_value\(\) takes from 0 to 1 positional"):
        Q(1, "m").get_value("m", "s")


def test_constants():
    c = qa.constants
    assert list(c) == ["pi", "ee", "c", "G", "h", "k", "NA", "R", "e", "me", "mp", "mu0", "eps0"]
    assert same(c["c"], 299792458, "m/s")
    assert same(c["pi"], math.pi, "")
    assert c["G"].get_value() == 6.67408e-11
    assert c["G"].conforms(Q(1, "N.m2/kg2"))
    assert same(c["e"], 1.602176634e-19, "C") and same(c["ee"], math.e, "")


def test_prefixes():
    p = qa.prefixes
    assert len(p) == 21 and list(p)[:3] == ["da", "Y", "Z"]
    for symbol in ("\u00b5", "u"):
        entry = p[symbol]
        assert type(entry) is list
        assert entry[0] == "micro" and same(entry[1], 1e-6, "")
    assert p["da"][0] == "deca" and same(p["da"][1], 10, "")
    assert p["k"][0] == "kilo" and same(p["k"][1], 1000, "")


def test_units():
    u = qa.units
    assert len(u) == 38 and list(u)[:3] == ["m", "km", "cm"] and list(u)[-1] == "%"
    cases = {"km": ("kilometer", 1000, "m"), "Jy": ("jansky", 1e-26, "kg.s-2"),
             "deg": ("degree", 0.017453292519943295, "rad"), "%": ("percent", 0.01, ""),
             "arcmin": ("arcmin", 0.0002908882086657216, "rad"), "m": ("metre", 1, "m"),
             "W": ("watt", 1, "m2.kg.s-3")}
    for symbol, (description, value, unit) in cases.items():
        assert u[symbol][0] == description
        assert same(u[symbol][1], value, unit)
    assert "inch" not in u and "pct" not in u


def test_tables_are_independent_copies():
    qa.units["km"][1].convert(Q(1, "km"))
    del qa.prefixes["k"]
    try:
        assert same(Q("1km"), 1, "km")
        assert Q(2, "km").get_value("m") == 2000
    finally:
        # the dicts are built once; put the entries back for the other tests
        qa.prefixes["k"] = ["kilo", Q(1000, "")]
        qa.units["km"][1].convert(Q(1, "m"))


# ---------------------------------------------------------------------------------------
# The Quantity class


def test_reading_methods():
    q = Q(1.5, "km")
    assert str(q) == "1.5 km" and repr(q) == "1.5 km"
    assert q.get_value() == 1.5 and q.get_value(None) == 1.5
    assert q.get_value("m") == 1500.0 and q.get_value(target=" m ") == 1500.0
    assert q.get_value(Q(3, "m")) == 1500.0
    assert q.get_unit() == "km"
    assert q.canonical() == "1500 m" and q.get() == "1500 m"
    assert list(q.to_dict().items()) == [("value", 1.5), ("unit", "km")]
    assert q.to_string() == "1.5 km" and Q(3.14159265, "m").to_string() == "3.14159 m"
    assert q.conforms(Q(1, "m")) and not q.conforms(Q(1, "s"))
    assert Q(-3, "m").norm() == 3.0
    assert str(Q(2, "")) == "2 "
    assert Q(2, "Jy").canonical() == "2e-26 kg.s-2"


@pytest.mark.parametrize("q,time,formatted,plain", [
    (Q(5, "s"), "00:00:05", "00:00:05", "5 s"),
    (Q(0.5, "d"), "12:00:00", "12:00:00", "0.5 d"),
    (Q(1.5, "km"), None, "1.5 km", "1.5 km"),
    (Q(3.14159265, "m"), None, "3.1416 m", "3.14159 m"),
])
def test_time_forms(q, time, formatted, plain):
    assert q.formatted() == formatted and q.to_string() == plain
    if time is None:
        with pytest.raises(RuntimeError, match=f"^unit d is not conforming to {q.get_unit()}$"):
            q.to_time()
    else:
        assert q.to_time() == time == repr(q)


@pytest.mark.parametrize("q,text", [
    (Q(30, "deg"), "+030.00.00"),
    (Q(-30, "deg"), "-030.00.00"),
    (Q(59.99999999, "deg"), "+060.00.00"),
    (Q(1 + 59 / 60 + 59.6 / 3600, "deg"), "+002.00.00"),
    (Q(59376.6, "d"), "14:24:00"),
    (Q(86399.6, "s"), "00:00:00"),
    (Q(12 * 3600 + 34 * 60 + 59.6, "s"), "12:35:00"),
    (Q(12 * 3600 + 34 * 60 + 59.4, "s"), "12:34:59"),
])
def test_sexagesimal_rounds_then_carries(q, text):
    # Never a 60 in the seconds or minutes field: the rounding carries up.
    assert repr(q) == text == q.formatted()


def test_angle_and_epoch_forms():
    assert Q(90, "deg").to_angle() == "+090.00.00" == Q(90, "deg").formatted()
    assert repr(Q(-0.5, "deg")) == "-000.30.00"
    with pytest.raises(RuntimeError, match="^unit rad is not conforming to m$"):
        Q(2, "m").to_angle()
    assert Q(40587, "d").to_unix_time() == 0.0
    assert Q(40588.5, "d").to_unix_time() == 129600.0
    with pytest.raises(RuntimeError, match="^unit d is not conforming to m$"):
        Q(2, "m").to_unix_time()


@pytest.mark.parametrize("target,error,message", [
    ("s", RuntimeError, "unit s is not conforming to km"),
    ("foo", RuntimeError, 'unknown unit "foo"'),
    (Q(2, "s"), RuntimeError, "non-conforming unit type"),
    (3, TypeError, "'int' object cannot be cast as 'Quantity'"),
])
def test_get_value_errors(target, error, message):
    with pytest.raises(error) as info:
        Q(1.5, "km").get_value(target)
    assert str(info.value) == message


def test_convert_and_set_value():
    q = Q(1.5, "km")
    identity = id(q)
    assert q.convert(Q(7, "m")) is None
    assert same(q, 1500, "m") and id(q) == identity
    q = Q(1.5, "km")
    assert q.set_value(other=Q(2, "m")) is None
    assert same(q, 0.002, "km")


@pytest.mark.parametrize("method", ["convert", "set_value"])
def test_in_place_errors_leave_the_object_unchanged(method):
    q = Q(1.5, "km")
    cases = [
        (Q(2, "s"), RuntimeError, "Quantum::assure non-conforming unit type"),
        (q, RuntimeError, "Already mutably borrowed"),  # the object is its own argument
        (2.0, TypeError, "'float' object cannot be cast as 'Quantity'"),
    ]
    for other, error, message in cases:
        with pytest.raises(error) as info:
            getattr(q, method)(other)
        assert str(info.value) == message
        assert same(q, 1.5, "km")
    # the use counter is back to idle after every failure
    getattr(q, method)(Q(1, "km"))


def test_convert_reparses_the_target_text():
    target = Q(1, "") / Q(2, "km")
    assert target.get_unit() == "/(km)"
    q = Q(1, "m-1")
    with pytest.raises(RuntimeError, match=r'^expected a unit name, found "/"$'):
        q.convert(target)
    assert same(q, 1, "m-1")


# ---------------------------------------------------------------------------------------
# Operators


@pytest.mark.parametrize("expr,value,unit", [
    (lambda: Q(1, "km") + Q(1, "m"), 1.001, "km"),
    (lambda: Q(1, "m") + Q(1, "km"), 1001, "m"),
    (lambda: Q(1, "km") - Q(1, "m"), 0.999, "km"),
    (lambda: Q(2, "m") * Q(3, ""), 6, "m"),
    (lambda: Q(1, "km") * Q(1, "km"), 1, "km.km"),
    (lambda: Q(1, "") / Q(2, "km"), 0.5, "/(km)"),
    (lambda: Q(1, "km") / Q(2, "s.s"), 0.5, "km/(s.s)"),
    (lambda: -Q(3, "m"), -3, "m"),
])
def test_arithmetic(expr, value, unit):
    assert same(expr(), value, unit)


def test_division_by_zero_gives_infinity():
    assert same(Q(1, "m") / Q(0, "s"), math.inf, "m/(s)")
    assert math.isnan((Q(0, "m") / Q(0, "s")).get_value())


@pytest.mark.parametrize("expr,error,message", [
    (lambda: Q(1, "s") + Q(1, "m"), RuntimeError, "cannot add quantities of different dimensions"),
    (lambda: Q(1, "s") - Q(1, "m"), RuntimeError, "cannot subtract quantities of different dimensions"),
    (lambda: Q(1, "m") * 2, TypeError, "'int' object cannot be cast as 'Quantity'"),
    (lambda: Q(1, "m") + 2.5, TypeError, "'float' object cannot be cast as 'Quantity'"),
    (lambda: Q(1, "m") == 1, TypeError, "'int' object cannot be cast as 'Quantity'"),
    (lambda: Q(1, "m") != "m", TypeError, "'str' object cannot be cast as 'Quantity'"),
])
def test_operator_errors(expr, error, message):
    with pytest.raises(error) as info:
        expr()
    assert str(info.value) == message


@pytest.mark.parametrize("expr", [
    lambda: 2 * Q(1, "m"), lambda: 2 + Q(1, "m"), lambda: 1 / Q(1, "m"), lambda: 1 - Q(1, "m"),
    lambda: Q(1, "m") < Q(2, "m"), lambda: Q(1, "m") >= Q(2, "m"),
])
def test_not_implemented_becomes_interpreter_type_error(expr):
    with pytest.raises(TypeError, match="not supported|unsupported operand"):
        expr()


def test_equality():
    assert Q(1, "km") == Q(1000, "m")
    assert not (Q(1, "km") != Q(1000, "m"))
    assert Q(1, "m") != Q(1, "s")
    assert Q(1, "") == Q(1 + 1e-13, "")
    assert Q(1e6, "m") == Q(1e6 + 5e-7, "m") and Q(1e6, "m") != Q(1e6 + 2e-6, "m")
    nan = Q(math.nan, "m")
    assert nan != nan


# ---------------------------------------------------------------------------------------
# quantity, from_dict, is_quantity, near, nearabs


@pytest.mark.parametrize("args,value,unit", [
    ((1.5, "km"), 1.5, "km"), ((5, ""), 5, ""), ((True, "m"), 1, "m"), ((7,), None, None),
    (("1.5Jy",), 1.5, "Jy"), ((" 3 m/s ",), 3, "m/s"), (("1.5",), 1.5, ""),
    (("2024-01-15",), 60324, "d"), (("2024/01/15 12:00:00",), 60324.5, "d"),
    (("2024-01-15T12:00:00",), 60324.5, "d"), ((" 1970-01-01 ",), 40587, "d"),
    (("2024-+1-15",), 60324, "d"), (("2000/02/29",), 51603, "d"),
    (("1e999 m",), math.inf, "m"),
])
def test_quantity_forms(args, value, unit):
    if value is None:
        with pytest.raises(TypeError, match="^quantity: a unit is required$"):
            Q(*args)
        return
    assert same(Q(*args), value, unit)
    assert same(Q(value=args[0], unit=args[1] if len(args) > 1 else None), value, unit)


@pytest.mark.parametrize("text", ["2000/02/30", "2001-02-29", "2024-13-01", "2000-03-00", "2024-04-31 12:00:00"])
def test_date_texts_name_a_calendar_day(text):
    # Carried into the next month the day would be silently another.
    with pytest.raises(ValueError, match=f'^date "{text[:10]}" does not exist$'):
        Q(text)


@pytest.mark.parametrize("args,error,message", [
    (("1.5", "km"), TypeError, "quantity: value must be a number or string"),
    ((1.5, 3), TypeError, "quantity: unit must be a string"),
    ((1.5, b"km"), TypeError, "quantity: unit must be a string"),
    (({"value": 1, "unit": "m"},), TypeError, "quantity: value must be a number or string"),
    ((None,), TypeError, "quantity: value must be a number or string"),
    ((10 ** 400, "m"), TypeError, "quantity: value must be a number or string"),
    ((1.5,), TypeError, "quantity: a unit is required"),
    (("km",), ValueError, 'invalid quantity string "km"'),
    (("",), ValueError, 'invalid quantity string ""'),
    (("abc",), ValueError, 'invalid quantity string "abc"'),
    ((" x\n",), ValueError, 'invalid quantity string " x\\n"'),
    ((1, "foo"), RuntimeError, 'unknown unit "foo"'),
    (("1 m s",), RuntimeError, 'invalid unit string "m s"'),
    # not dates: the number-with-unit form reads 2024 and refuses the rest as a unit
    (("2024-01-15 12:00",), RuntimeError, 'expected a unit name, found "-"'),
    (("2024-01-15X12:00:00",), RuntimeError, 'expected a unit name, found "-"'),
    (("2024-1-15",), RuntimeError, 'expected a unit name, found "-"'),
    (("2024-01/15",), RuntimeError, 'expected a unit name, found "-"'),
    (("2024-0\u00e9-15",), RuntimeError, 'expected a unit name, found "-"'),
])
def test_quantity_errors(args, error, message):
    with pytest.raises(error) as info:
        Q(*args)
    assert type(info.value) is error
    assert str(info.value) == message


def test_quantity_argument_errors():
    with pytest.raises(TypeError, match=r"^quantity\(\) missing 1 required positional argument: 'value'$"):
        Q()
    with pytest.raises(TypeError, match=r"^quantity\(\) got an unexpected keyword argument 'units'$"):
        Q(1, units="m")


@pytest.mark.parametrize("d,error,message", [
    ({"value": 2, "unit": "km", "extra": 1}, None, None),
    ({"unit": "km"}, ValueError, "from_dict: missing 'value'"),
    ({"value": "2", "unit": "km"}, TypeError, "from_dict: 'value' must be a number"),
    ({"value": 2}, ValueError, "from_dict: missing 'unit'"),
    ({"value": 2, "unit": None}, TypeError, "from_dict: 'unit' must be a string"),
    ({"value": "x"}, TypeError, "from_dict: 'value' must be a number"),  # value before unit
    ({"value": 2, "unit": "km/"}, RuntimeError, 'expected a unit name, found ""'),
    ([("value", 2)], TypeError, "argument 'd': "),
])
def test_from_dict(d, error, message):
    if error is None:
        assert same(qa.from_dict(d), 2, "km")
        assert same(qa.from_dict(Q(2, "km").to_dict()), 2, "km")
        return
    with pytest.raises(error) as info:
        qa.from_dict(d)
    assert str(info.value).startswith(message)


def test_from_dict_passes_lookup_errors_on():
    class Clash:
        def __hash__(self):
            return hash("value")

        def __eq__(self, other):
            raise LookupError("compare failed")

    with pytest.raises(LookupError, match="^compare failed$"):
        qa.from_dict({Clash(): 1})


def test_is_quantity():
    assert qa.is_quantity(Q(1, "m"))
    assert not qa.is_quantity(1.0)
    assert not qa.is_quantity({"value": 1.0, "unit": "m"})


@pytest.mark.parametrize("function,a,b,prec,expected", [
    (qa.near, Q(1, "km"), Q(1000, "m"), None, True),
    (qa.near, Q(1, "m"), Q(1, "s"), None, False),
    (qa.near, Q(0, "m"), Q(0, "m"), None, True),
    (qa.near, Q(1, "m"), Q(1, "m"), -1, False),
    (qa.near, Q(1, "m"), Q(1.0000000000001, "m"), None, True),
    (qa.near, Q(1, "m"), Q(1.000001, "m"), None, False),
    (qa.near, Q(1, "m"), Q(1.000001, "m"), 1e-5, True),
    (qa.near, Q(math.nan, "m"), Q(1, "m"), 1e300, False),
    (qa.nearabs, Q(1, "m"), Q(1.5, "m"), 0.5, True),
    (qa.nearabs, Q(1, "m"), Q(1, "s"), 0, True),
    (qa.nearabs, Q(1, "km"), Q(1, "m"), 998, False),
])
def test_closeness(function, a, b, prec, expected):
    assert function(a, b, prec) is expected
    assert function(a=a, b=b, prec=prec) is expected


def test_closeness_argument_errors():
    with pytest.raises(TypeError, match="^argument 'prec': "):
        qa.nearabs(Q(1, "m"), Q(1, "m"), None)
    with pytest.raises(TypeError, match="^argument 'prec': "):
        qa.near(1, 2, "x")  # the tolerance is judged before a and b
    with pytest.raises(TypeError, match="^'int' object cannot be cast as 'Quantity'$"):
        qa.near(1, Q(1, "m"))
    with pytest.raises(TypeError, match="^'str' object cannot be cast as 'Quantity'$"):
        qa.nearabs(Q(1, "m"), "m", 1)
    q = Q(1, "m")
    with pytest.raises(TypeError, match=r"^nearabs\(\) missing 1 required positional argument: 'prec'$"):
        qa.nearabs(q, q)


# ---------------------------------------------------------------------------------------
# Mathematics


@pytest.mark.parametrize("call,value,unit", [
    (lambda: qa.sin(Q(90, "deg")), 1, ""),
    (lambda: qa.sin(Q(1, "rad")), math.sin(1), ""),
    (lambda: qa.sin(Q(30, "arcmin")), math.sin(30 * 0.0002908882086657216), ""),
    (lambda: qa.cos(Q(0, "rad")), 1, ""),
    (lambda: qa.tan(Q(0, "")), 0, ""),
    (lambda: qa.asin(Q(1, "")), 1.5707963267948966, ""),
    (lambda: qa.atan(Q(1, "")), math.pi / 4, ""),
    (lambda: qa.atan2(Q(1, ""), Q(-1, "")), 3 * math.pi / 4, ""),
    (lambda: qa.atan2(a=Q(1, "deg"), b=Q(1, "rad")), math.atan2(0.017453292519943295, 1), ""),
    (lambda: qa.exp(Q(50, "%")), math.exp(50), ""),
    (lambda: qa.exp(Q(1, "km/m")), math.e, ""),
    (lambda: qa.log(Q(0, "")), -math.inf, ""),
    (lambda: qa.log10(Q(1000, "")), 3, ""),
    (lambda: qa.pow(Q(2, "m"), 3), 8, "(m)3"),
    (lambda: qa.pow(Q(2, "km"), n=2), 4, "(km)2"),
    (lambda: qa.pow(Q(2, "m"), 0), 1, "(m)0"),
    (lambda: qa.pow(Q(2, "m"), -2), 0.25, "(m)-2"),
    (lambda: qa.root(Q(8, "s-3"), 3), 2, "s-1"),
    (lambda: qa.root(Q(2, "s"), -1), 0.5, "s-1"),
    (lambda: qa.sqrt(Q(4, "m2")), 2, "m"),
    (lambda: qa.sqrt(Q(4, "km2")), 2000, "m"),
    (lambda: qa.abs(Q(-3, "km")), 3, "km"),
    (lambda: qa.ceil(Q(-1.5, "m")), -1, "m"),
    (lambda: qa.floor(Q(1.5, "km")), 1, "km"),
    (lambda: qa.ceil(qa.pow(Q(50, "%"), 2)), 2500, "(%)2"),
])
def test_math_functions(call, value, unit):
    assert same(call(), value, unit)


def test_math_keeps_or_rebuilds_units():
    assert qa.abs(Q(-3, "km")).get_value("m") == 3000
    assert qa.pow(Q(2, "km"), 2).get_value("m2") == 4e6
    assert qa.pow(Q(2, "m"), 0).conforms(Q(1, ""))
    assert math.isnan(qa.asin(Q(90, "deg")).get_value())
    assert math.isnan(qa.acos(Q(2, "")).get_value())
    arg = Q(-2, "m")
    qa.abs(arg)
    assert same(arg, -2, "m")


@pytest.mark.parametrize("call,error,message", [
    (lambda: qa.sin(Q(1, "rad.m")), RuntimeError, "unit rad is not conforming to rad.m"),
    (lambda: qa.sin(Q(1, "s")), RuntimeError, "Quantum::sin illegal unit type 's'"),
    (lambda: qa.acos(Q(1, "m")), RuntimeError, "Quantum::acos illegal unit type 'm'"),
    (lambda: qa.exp(Q(0, "rad")), RuntimeError, "Quantum::exp illegal unit type 'rad'"),
    (lambda: qa.log10(Q(1, "m")), RuntimeError, "Quantum::log10 illegal unit type 'm'"),
    (lambda: qa.atan2(Q(1, "m"), Q(1, "s")), RuntimeError, "atan2: quantities must conform"),
    (lambda: qa.atan2(Q(1, "m"), Q(1, "km")), RuntimeError, "Quantum::atan2 illegal unit type 'm'"),
    (lambda: qa.root(Q(1, "m"), 0), ValueError, "root: zero index"),
    (lambda: qa.root("not a quantity", 0), ValueError, "root: zero index"),  # n before q
    (lambda: qa.pow(Q(1, "m"), 2.0), TypeError, "argument 'n': "),
    (lambda: qa.root("x", "2"), TypeError, "argument 'n': "),
    (lambda: qa.pow(Q(1, "m"), 2 ** 63), OverflowError, ""),
    (lambda: qa.pow(Q(1, "m"), 2 ** 31), ValueError, "pow: 2147483648 is outside the 32-bit range"),
    (lambda: qa.root(Q(1, "m"), -2 ** 31 - 1), ValueError, "root: -2147483649 is outside the 32-bit range"),
    (lambda: qa.pow(Q(1, "m2"), 2 ** 31 - 1), RuntimeError, "unit exponents out of the 32-bit range"),
    (lambda: qa.ceil(qa.pow(Q(1, ""), 2)), RuntimeError, 'expected a unit name, found ")"'),
    (lambda: qa.sqrt(1.0), TypeError, "'float' object cannot be cast as 'Quantity'"),
    (lambda: qa.floor(), TypeError, "floor() missing 1 required positional argument: 'q'"),
])
def test_math_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_huge_exponents_finish_quickly():
    start = time.monotonic()
    assert same(Q(1, "m2147483647"), 1, "m2147483647")
    assert qa.pow(Q(1.001, ""), 2 ** 31 - 1).get_value() == math.inf
    assert qa.pow(Q(2, ""), -(2 ** 31)).get_value() == 0.0
    assert qa.root(Q(4, "m2"), 2 ** 31 - 1).get_unit() == ""
    with pytest.raises(RuntimeError, match="^unit exponent out of range in"):
        Q(1, "m99999999999")
    assert time.monotonic() - start < 1.0
