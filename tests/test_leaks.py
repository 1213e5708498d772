"""Reference leaks of the binding. An object the binding forgets to release was allocated
by the interpreter, not by our code, so LeakSanitizer's suppressions (which go by the
allocating caller) hide it. Here every public function and method of the module is
called many times, error paths included, each time with argument objects of its own, and
the interpreter's allocated blocks must not grow with the number of calls: a leaked
result, argument or exception shows as at least one block in every few calls."""
import gc
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import tavorine
from randomized import UNDER_SANITIZER
from tavorine import images, measures, quanta, tables

# sys.getallocatedblocks counts the blocks of every thread. A pytest-xdist worker has a
# second one, execnet's, which takes in the tests the controller sends and sends the
# reports back while tests run: its allocations now and then fell into every round of a
# case and passed for a leak. Under xdist the counting cases therefore run in a process
# of their own (test_counting_in_a_process_of_its_own), which has no other thread.
UNDER_XDIST = "PYTEST_XDIST_WORKER" in os.environ
counting = pytest.mark.skipif(UNDER_XDIST, reason="counted in a process of its own under pytest-xdist")

CALLS = 32  # calls in one round
ROUNDS = 3  # a leak grows the blocks in every round; a cache filled once, only in the first


def fresh(text):
    """A str equal to `text` but a new object, so that a reference kept to an argument
    keeps memory alive."""
    return (text + "\0")[:-1]


def raises(exc, f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{f} did not raise {exc.__name__}")


# The interpreter's method cache holds the attribute names it was last asked for, up to
# some thousands of them, and a name made afresh (as PyObject_GetAttrString makes one on
# every call) takes a new entry: emptied before each count, it does not pass for a leak.
clear_caches = getattr(sys, "_clear_internal_caches", None) or sys._clear_type_cache


def counts(watched):
    """The interpreter's allocated blocks, then the references to each watched object."""
    clear_caches()
    gc.collect()
    return [sys.getallocatedblocks()] + [sys.getrefcount(o) for o in watched]


def least_gain(calls):
    """The gain of a round of `calls` calls that counts as growth: one in four calls."""
    return max(calls // 4, 1)


def growth(call, calls, watched=()):
    """What each round of `calls` calls gained, after a short warm-up: the blocks, then the
    references to each watched object (a reference kept, or one given back too many, to an
    object that lives on anyway costs no memory). Stops at the first round in which
    nothing grew or shrank by a gain that counts."""
    def change(step):
        before = counts(watched)
        step()
        return [after - was for after, was in zip(counts(watched), before)]

    # What counting costs itself (the list of the first count is alive at the second).
    idle = change(lambda: None)
    for _ in range(least_gain(calls)):
        call()
    gains = []
    for _ in range(ROUNDS):
        gained = change(lambda: [call() for _ in range(calls)])
        gains.append([g - i for g, i in zip(gained, idle)])
        if gains[-1][0] < least_gain(calls) and all(abs(g) < least_gain(calls) for g in gains[-1][1:]):
            break
    return gains


def leaks(gains, calls):
    """The counts that changed in every round: indices into the lists of `growth`."""
    if len(gains) < ROUNDS:
        return []
    return [i for i in range(len(gains[0]))
            if all(g[i] >= least_gain(calls) if i == 0 else abs(g[i]) >= least_gain(calls) for g in gains)]


class Env:
    """The objects the calls work on, made once for the module."""

    def __init__(self, root):
        self.root = root
        desc = tables.maketabdesc([
            tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0), tables.makescacoldesc("S", ""),
            tables.makearrcoldesc("A", 0.0, shape=[2, 3]), tables.makearrcoldesc("V", 0.0, ndim=1),
            tables.makearrcoldesc("T", "", shape=[2]), tables.makescacoldesc("R", {"a": 1}),
        ])
        self.path = os.path.join(root, "main.tab")
        self.w = tables.table(self.path, desc, nrow=4)
        self.w.putcol("D", np.arange(4.0))
        self.w.putcol("I", np.arange(4))
        self.w.putcol("S", ["a", "bb", "ccc", "dddd"])
        self.w.putcol("A", np.arange(24.0).reshape(4, 2, 3))
        self.w.putvarcol("V", {f"r{i + 1}": np.arange(float(i + 1)) for i in range(4)})
        self.w.putcol("T", {"shape": [4, 2], "array": list("abcdefgh")})
        self.w.putkeyword("K", 1.5)
        self.w.putcolkeyword("D", "UNIT", "s")
        self.w.flush()
        self.r = tables.table(self.path, readonly=True)
        self.ms_path = os.path.join(root, "ms.ms")
        data = tables.makearrcoldesc("DATA", 0j, shape=[4, 2], valuetype="complex")
        tables.default_ms(self.ms_path, tabdesc=tables.maketabdesc([data])).close()
        spw = tables.table(os.path.join(self.ms_path, "SPECTRAL_WINDOW"))
        spw.addrows(1)
        spw.putcol("NUM_CHAN", np.array([4], dtype=np.int32))
        spw.close()
        self.ascii = os.path.join(root, "t.txt")
        self.r.toascii(self.ascii)
        self.im = images.image(os.path.join(root, "im.im"), shape=[2, 3, 4])
        self.coords = self.im.coordinates()
        self.dm = measures.measures()
        self.dm.do_frame(self.dm.epoch("UTC", quanta.quantity("60000d")))
        self.dm.do_frame(self.dm.position("ITRF", quanta.quantity("5109360m"), quanta.quantity("2006852m"),
                                          quanta.quantity("-3238948m")))
        self.dir = self.dm.direction("J2000", quanta.quantity("150deg"), quanta.quantity("-30deg"))
        self.q = quanta.quantity(1.5, "km")

    def scratch(self, name):
        return os.path.join(self.root, name)


def made_and_removed(make, path):
    make(path)
    tables.tabledelete(path)


def tree_made_and_removed(make, path):
    make(path)
    shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)


def add_and_remove_column(e):
    e.w.addcols(tables.makescacoldesc(fresh("EXTRA"), 0.0))
    e.w.removecol(fresh("EXTRA"))


def add_and_remove_columns(e):
    e.w.addcols(tables.maketabdesc([tables.makescacoldesc(fresh("E1"), 0), tables.makescacoldesc(fresh("E2"), 0)]))
    e.w.removecols([fresh("E1"), fresh("E2")])


def add_and_remove_row(e):
    e.w.addrows(1)
    e.w.removerows([e.w.nrows() - 1])


def lock_and_unlock(e):
    e.w.lock()
    e.w.unlock()


def open_and_close(e):
    with tables.table(fresh(e.path), readonly=True) as t:
        t.nrows()
    tables.table(fresh(e.path), readonly=True, lockoptions=fresh("autonoread")).close()


def imaging_columns(e):
    tables.addImagingColumns(fresh(e.ms_path), ack=False)
    tables.removeImagingColumns(fresh(e.ms_path))


def imaging_columns_impl(e):
    t = tables.table(fresh(e.ms_path))
    t.add_imaging_columns_impl()
    t.remove_imaging_columns_impl()
    t.close()


def quantity_operators(e):
    q = quanta.quantity(2.0, fresh("m"))
    (q + q, q - q, q * q, q / q, -q)
    raises(TypeError, lambda: 2.0 * q)  # numbers enter only as dimensionless quantities
    raises(TypeError, lambda: q * 2)
    (q == q, q != q, q == quanta.quantity(1.0, "s"), repr(q), str(q))
    raises(TypeError, hash, q)
    raises(TypeError, lambda: q < q)
    raises(RuntimeError, lambda: q + quanta.quantity(1.0, "s"))


def measures_setters(e):
    dm = measures.measures()
    dm.do_frame(dm.epoch(fresh("UTC"), quanta.quantity(60000.5, "d")))
    dm.doframe(dm.position(fresh("WGS84"), quanta.quantity(0.1, "rad"), quanta.quantity(0.9, "rad"),
                           quanta.quantity(10.0, "m")))
    raises(ValueError, dm.epoch, fresh("NOPE"), quanta.quantity(1.0, "d"))
    raises(RuntimeError, measures.measures().measure, e.dir, fresh("AZEL"))  # no frame


def coordinate_setters(e):
    for name in ("referencevalue", "referencepixel", "increment"):
        values = getattr(e.coords, "get_" + name)()
        getattr(e.coords, "set_" + name)(values)
    raises(Exception, e.coords.set_increment, [fresh("x")])


def regrid(e):
    e.im.regrid([0], e.im.coordinates(), outshape=[2, 3, 4]).getdata()
    raises(Exception, e.im.regrid, [9], e.coords)


def image_io(e):
    e.im.putdata(np.ones((2, 3, 4)))
    raises(Exception, e.im.putdata, np.ones((5, 5)))
    raises(RuntimeError, images.image, fresh(e.scratch("missing.im")))
    images.image(fresh(e.scratch("im.im"))).getdata()


# (name of the function or method covered, the call, calls in a round). Each call uses
# fresh argument objects where the API takes them, and its error paths where it has them.
CASES = [
    # tavorine
    ("numpy_dtype", lambda e: (tavorine.numpy_dtype(fresh("double")), raises(ValueError, tavorine.numpy_dtype,
                                                                              fresh("nope"))), CALLS),
    ("value_type", lambda e: (tavorine.value_type(fresh("float32")), raises(Exception, tavorine.value_type,
                                                                              fresh("nope"))), CALLS),
    ("run_tests", lambda e: tavorine.run_tests(), 1),
    ("run_benchmark", lambda e: (tavorine.run_benchmark(), raises(TypeError, tavorine.run_benchmark, 3)), 4),
    # tables module
    ("tables.table", open_and_close, CALLS),
    ("tables.table", lambda e: raises(RuntimeError, tables.table, fresh(e.scratch("none")), readonly=True), CALLS),
    ("tables.taql", lambda e: tables.taql(fresh("SELECT D*2 AS X FROM $1 WHERE I > 1"), [e.r]).getcol("X"), CALLS),
    ("tables.taql", lambda e: raises(RuntimeError, tables.taql, fresh("SELECT FROM WHERE"), [e.r]), CALLS),
    ("tables.taql", lambda e: tables.taql(fresh("CALC D*2 FROM $1"), tables=[e.r]), CALLS),
    ("tables._cleanup_scratch", lambda e: tables._cleanup_scratch(), CALLS),
    ("tables.default_ms", lambda e: made_and_removed(tables.default_ms, e.scratch("d.ms")), 2),
    ("tables.default_ms_subtable", lambda e: made_and_removed(
        lambda p: tables.default_ms_subtable(fresh("ANTENNA"), p), e.scratch("ant")), CALLS // 2),
    ("tables.default_ms_subtable", lambda e: raises(ValueError, tables.default_ms_subtable, fresh("nope"),
                                                    e.scratch("x")), CALLS),
    ("tables.required_ms_desc", lambda e: (tables.required_ms_desc(fresh("ANTENNA")),
                                           raises(ValueError, tables.required_ms_desc, fresh("nope"))), CALLS),
    ("tables.complete_ms_desc", lambda e: (tables.complete_ms_desc(), raises(ValueError, tables.complete_ms_desc,
                                                                            fresh("nope"))), CALLS),
    ("tables.tablefromascii", lambda e: made_and_removed(lambda p: tables.tablefromascii(p, e.ascii),
                                                         e.scratch("fa")), CALLS // 2),
    ("tables.tablefromascii", lambda e: raises(ValueError, tables.tablefromascii, e.scratch("fb"),
                                               fresh(e.scratch("none.txt"))), CALLS),
    ("tables.makescacoldesc", lambda e: (tables.makescacoldesc(fresh("X"), 0.0, comment=fresh("c")),
                                         raises(TypeError, tables.makescacoldesc, 1, 0.0)), CALLS),
    ("tables.makearrcoldesc", lambda e: (tables.makearrcoldesc(fresh("X"), 0j, shape=[2, 3]),
                                         raises(Exception, tables.makearrcoldesc, fresh("X"), object())), CALLS),
    ("tables.makecoldesc", lambda e: tables.makecoldesc(fresh("X"), e.r.getcoldesc(fresh("A"))), CALLS),
    ("tables.maketabdesc", lambda e: (tables.maketabdesc([tables.makescacoldesc(fresh("X"), 1)]),
                                      raises(TypeError, tables.maketabdesc, 5)), CALLS),
    ("tables.makedminfo", lambda e: (tables.makedminfo(e.r._getdesc()), raises(TypeError, tables.makedminfo, [])),
     CALLS),
    ("tables.tableexists", lambda e: (tables.tableexists(fresh(e.path)), tables.tableexists(fresh("/nonexistent"))),
     CALLS),
    ("tables.tablecopy", lambda e: made_and_removed(lambda p: tables.tablecopy(fresh(e.path), p), e.scratch("c")),
     CALLS // 2),
    ("tables.tabledelete", lambda e: raises(ValueError, tables.tabledelete, fresh(e.scratch("none"))), CALLS),
    ("tables.addImagingColumns", imaging_columns, 8),
    ("tables.removeImagingColumns", lambda e: raises(Exception, tables.removeImagingColumns,
                                                     fresh(e.scratch("none"))), CALLS),
    # table: reads
    ("table.getcol", lambda e: (e.r.getcol(fresh("D")), e.r.getcol(fresh("S")), e.r.getcol(fresh("A"), 1, 2),
                                e.r.getcol(fresh("T")), e.r.getcol(fresh("R")),
                                raises(KeyError, e.r.getcol, fresh("NOPE"))), CALLS),
    ("table.getcolnp", lambda e: (e.r.getcolnp(fresh("A"), np.zeros((4, 2, 3))),
                                  raises(Exception, e.r.getcolnp, fresh("A"), np.zeros(3))), CALLS),
    ("table.getcell", lambda e: (e.r.getcell(fresh("A"), 1), e.r.getcell(fresh("S"), -1), e.r.getcell("R", 0),
                                 raises(Exception, e.r.getcell, fresh("D"), 99)), CALLS),
    ("table.getcellslice", lambda e: (e.r.getcellslice(fresh("A"), 1, [0, 1], [1, 2]),
                                      raises(Exception, e.r.getcellslice, fresh("A"), 1, [0], [9])), CALLS),
    ("table.getcolslice", lambda e: (e.r.getcolslice(fresh("A"), [0, 0], [1, 1]),
                                     raises(Exception, e.r.getcolslice, fresh("A"), [0], [5, 5])), CALLS),
    ("table.getcolslicenp", lambda e: e.r.getcolslicenp(fresh("A"), np.zeros((4, 2, 2)), [0, 0], [1, 1]), CALLS),
    ("table.getvarcol", lambda e: (e.r.getvarcol(fresh("V")), raises(KeyError, e.r.getvarcol, fresh("NOPE"))),
     CALLS),
    ("table.getcoldesc", lambda e: (e.r.getcoldesc(fresh("A")), raises(KeyError, e.r.getcoldesc, fresh("NO"))),
     CALLS),
    ("table.getcolkeywords", lambda e: e.r.getcolkeywords(fresh("D")), CALLS),
    ("table.getkeyword", lambda e: e.r.getkeyword(fresh("K")), CALLS),
    ("table.getkeywords", lambda e: e.r.getkeywords(), CALLS),
    ("table.getdminfo", lambda e: e.r.getdminfo(), CALLS),
    ("table._getdesc", lambda e: e.r._getdesc(), CALLS),
    ("table.getsubtables", lambda e: e.r.getsubtables(), CALLS),
    ("table.colnames", lambda e: e.r.colnames(), CALLS),
    ("table.colnames2", lambda e: e.r.colnames2(), CALLS),
    ("table.nrows", lambda e: (e.r.nrows(), len(e.r)), CALLS),
    ("table.name", lambda e: (e.r.name(), repr(e.r), str(e.r)), CALLS),
    ("table.__getitem__", lambda e: (e.r[fresh("D")], e.r[2], list(e.r), raises(Exception, e.r.__getitem__, 99),
                                     raises(KeyError, e.r.__getitem__, fresh("NO"))), CALLS),
    ("table.__iter__", lambda e: (list(e.r), next(iter(e.r)), list(e.w), list(e.r.query(fresh("I > 0")))), CALLS),
    ("table.iswritable", lambda e: (e.r.iswritable(), e.w.iswritable()), CALLS),
    ("table.ismultiused", lambda e: e.r.ismultiused(), CALLS),
    ("table.haslock", lambda e: (e.r.haslock(), e.w.haslock(False)), CALLS),
    ("table.lockoptions", lambda e: e.r.lockoptions(), CALLS),
    ("table.lock", lock_and_unlock, CALLS),
    ("table.unlock", lambda e: raises(Exception, e.r.lock, nattempts=fresh("x")), CALLS),
    ("table.setmaxcachesize", lambda e: (e.r.setmaxcachesize(fresh("D"), 1 << 20),
                                         raises(TypeError, e.r.setmaxcachesize, 1, 2)), CALLS),
    ("table.store_col_len", lambda e: e.r.store_col_len(0), CALLS),
    ("table.channel_selection_rows", lambda e: e.r.channel_selection_rows(), CALLS),
    # table: writes
    ("table.putcell", lambda e: (e.w.putcell(fresh("D"), 1, 2.5), e.w.putcell(fresh("S"), 0, fresh("text")),
                                 e.w.putcell(fresh("R"), 0, {fresh("a"): 1, fresh("b"): fresh("x")}),
                                 raises(TypeError, e.w.putcell, fresh("D"), 0, fresh("x")),
                                 raises(ValueError, e.r.putcell, fresh("D"), 0, 1.0)), CALLS),
    ("table.putcol", lambda e: (e.w.putcol(fresh("D"), np.arange(4.0)), e.w.putcol(fresh("S"), [fresh("x")] * 4),
                                e.w.putcol(fresh("T"), {"shape": [4, 2], "array": [fresh("s")] * 8}),
                                raises(ValueError, e.w.putcol, fresh("A"), np.zeros((4, 3, 3)))), CALLS),
    ("table.putcolnp", lambda e: e.w.putcolnp(fresh("A"), np.zeros((4, 2, 3))), CALLS),
    ("table.putcolslice", lambda e: (e.w.putcolslice(fresh("A"), np.ones((4, 1, 1)), [0, 0], [0, 0]),
                                     raises(Exception, e.w.putcolslice, fresh("A"), np.ones(3), [0], [9])), CALLS),
    ("table.putvarcol", lambda e: e.w.putvarcol(fresh("V"), {fresh("r1"): np.ones(3), fresh("r2"): np.ones(1)}),
     CALLS),
    ("table.putkeyword", lambda e: (e.w.putkeyword(fresh("K2"), [fresh("a"), fresh("b")]),
                                    e.w.putkeyword(fresh("K3"), {fresh("x"): np.arange(3)})), CALLS),
    ("table.putkeywords", lambda e: e.w.putkeywords({fresh("K4"): 1, fresh("K5"): fresh("v")}), CALLS),
    ("table.putcolkeyword", lambda e: e.w.putcolkeyword(fresh("D"), fresh("REF"), fresh("UTC")), CALLS),
    ("table.putcolkeywords", lambda e: e.w.putcolkeywords(fresh("I"), {fresh("A"): 1.0}), CALLS),
    ("table.removekeyword", lambda e: (e.w.putkeyword(fresh("GONE"), 1), e.w.removekeyword(fresh("GONE"))), CALLS),
    ("table.removecolkeyword", lambda e: (e.w.putcolkeyword("D", fresh("GONE"), 1),
                                          e.w.removecolkeyword(fresh("D"), fresh("GONE"))), CALLS),
    ("table.addcols", add_and_remove_column, CALLS // 2),
    ("table.removecols", add_and_remove_columns, CALLS // 2),
    ("table.removecol", lambda e: raises(Exception, e.w.removecol, fresh("NOPE")), CALLS),
    ("table.addrows", add_and_remove_row, CALLS // 2),
    ("table.removerows", lambda e: raises(Exception, e.w.removerows, [99]), CALLS),
    ("table.flush", lambda e: (e.w.putcell("D", 0, 1.0), e.w.flush()), CALLS),
    ("table.close", lambda e: tables.table(fresh(e.path), readonly=True).close(), CALLS),
    ("table.__enter__", open_and_close, CALLS),
    ("table.copy", lambda e: made_and_removed(lambda p: e.r.copy(p), e.scratch("cp")), CALLS // 2),
    ("table.toascii", lambda e: (e.r.toascii(fresh(e.scratch("o.txt")), columnnames=[fresh("D"), fresh("S")]),
                                 raises(ValueError, e.r.toascii, fresh(e.scratch("no/dir.txt")))), CALLS // 2),
    ("table.add_imaging_columns_impl", imaging_columns_impl, 8),
    ("table.remove_imaging_columns_impl", lambda e: e.w.remove_imaging_columns_impl(), CALLS),
    # table: queries
    ("table.query", lambda e: (e.r.query(fresh("I > 1")).getcol("D"), raises(RuntimeError, e.r.query, fresh("I >"))),
     CALLS),
    ("table.select", lambda e: e.r.select(fresh("I % 2 == 1")).getcol("I"), CALLS),
    ("table.sort", lambda e: (e.r.sort(fresh("D DESC")).rownumbers(), raises(RuntimeError, e.r.sort, fresh("NOPE"))),
     CALLS),
    ("table.select_run", lambda e: e.r.select_run(fresh("SELECT * FROM $1 WHERE I < 3")).nrows(), CALLS),
    ("table.rownumbers", lambda e: e.r.query("I >= 2").rownumbers(), CALLS),
    ("table.taql", lambda e: (e.r.taql(fresh("SELECT I FROM $1 GROUPBY I")).nrows(),
                              raises(RuntimeError, e.r.taql, fresh("SELEC"))), CALLS),
    ("table.materialise_result", lambda e: e.r.query(fresh("I > 0")).materialise_result().nrows(), CALLS // 2),
    # quanta
    ("quanta.quantity", lambda e: (quanta.quantity(fresh("1.5km")), quanta.quantity(2.0, fresh("s")),
                                   raises(RuntimeError, quanta.quantity, fresh("1 parsec per blob")),
                                   raises(TypeError, quanta.quantity, [fresh("x")])), CALLS),
    ("quanta.from_dict", lambda e: (quanta.from_dict({"value": 1.0, "unit": fresh("m")}),
                                    raises(ValueError, quanta.from_dict, {fresh("value"): 1.0})), CALLS),
    ("quanta.is_quantity", lambda e: (quanta.is_quantity(e.q), quanta.is_quantity(fresh("x"))), CALLS),
    ("quanta.unary", lambda e: [getattr(quanta, f)(quanta.quantity(0.5, "rad" if f in ("sin", "cos", "tan") else ""))
                                for f in ("abs", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log",
                                          "log10", "sin", "sqrt", "tan")], CALLS),
    ("quanta.binary", lambda e: (quanta.atan2(quanta.quantity(1.0, ""), quanta.quantity(2.0, "")), quanta.pow(e.q, 2), quanta.root(e.q, 2),
                                 quanta.near(e.q, e.q), quanta.nearabs(e.q, e.q, 1e-9),
                                 raises(Exception, quanta.atan2, e.q, fresh("x"))), CALLS),
    ("Quantity", lambda e: (e.q.canonical(), e.q.conforms(quanta.quantity("1m")), e.q.formatted(), e.q.get(),
                            e.q.get_unit(), e.q.get_value(fresh("m")), e.q.norm(), e.q.to_dict(), e.q.to_string(),
                            quanta.quantity("1.5deg").to_angle(), quanta.quantity("1.5h").to_time(),
                            quanta.quantity("60000d").to_unix_time(),
                            raises(Exception, e.q.get_value, fresh("s"))), CALLS),
    ("Quantity.convert", lambda e: (quanta.quantity(1.0, "km").convert(quanta.quantity(1.0, fresh("m"))),
                                    quanta.quantity(1.0, "km").set_value(quanta.quantity("2m")),
                                    raises(Exception, quanta.quantity(1.0, "km").convert, quanta.quantity(1.0, fresh("s"))),
                                    raises(TypeError, quanta.quantity(1.0, "km").convert, fresh("s"))), CALLS),
    ("Quantity.operators", quantity_operators, CALLS),
    # measures
    ("measures.measures", measures_setters, CALLS),
    ("measures.measure", lambda e: (e.dm.measure(e.dir, fresh("AZEL")), raises(RuntimeError, e.dm.measure, e.dir, fresh("GALACTIC")),
                                    raises(ValueError, e.dm.measure, e.dir, fresh("NOPE"))), CALLS),
    ("measures.get_value", lambda e: (e.dm.get_value(e.dir), raises(Exception, e.dm.get_value, {})), CALLS),
    ("measures.posangle", lambda e: e.dm.posangle(e.dir, e.dm.direction(fresh("J2000"), quanta.quantity("1rad"),
                                                                        quanta.quantity("0.5rad"))), CALLS),
    ("measures.is_measure", lambda e: (measures.is_measure(e.dir), measures.is_measure({fresh("x"): 1})), CALLS),
    # images
    ("images.image", image_io, CALLS // 2),
    ("image.reads", lambda e: (e.im.getdata(), e.im.shape(), e.im.unit(), e.im.name(), e.im.imageinfo(),
                               e.im.miscinfo(), e.im.toworld((0, 1, 2)), e.im.topixel(e.im.toworld((0, 1, 2))),
                               raises(RuntimeError, e.im.toworld, ())), CALLS),
    ("image.saveas", lambda e: tree_made_and_removed(e.im.saveas, fresh(e.scratch("s.im"))), CALLS // 2),
    ("image.tofits", lambda e: tree_made_and_removed(e.im.tofits, fresh(e.scratch("s.fits"))), CALLS // 2),
    ("image.regrid", regrid, CALLS // 2),
    ("coordinates", lambda e: (e.coords.dict(), e.coords.get_referencevalue(), e.coords.get_referencepixel(),
                               e.coords.get_increment(), raises(AttributeError, getattr, e.coords, "nope")),
     CALLS),
    ("coordinates.set", coordinate_setters, CALLS),
]


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    return Env(str(tmp_path_factory.mktemp("leaks")))


@counting
def test_the_counts_see_a_leak():
    kept, table = [], tables.table
    gains = growth(lambda: kept.append((fresh("leaked"), table)), CALLS, [table])
    assert leaks(gains, CALLS) == [0, 1]


@counting
@pytest.mark.parametrize("name, call, calls", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_calls_do_not_leak(env, capfd, name, call, calls):
    # The objects that outlive the calls: no call may keep or give back a reference to one.
    # (Not None: emptying the method cache fills its slots with references to None.)
    watched = [True, False, tavorine, tables, quanta, measures, images, type(env.r), quanta.Quantity,
               measures.measures, images.image, images.coordinates, env.r, env.w, env.im, env.coords, env.dm,
               env.q, env.dir]
    gains = growth(lambda: call(env), calls, watched)
    capfd.readouterr()  # what run_tests, run_benchmark and addImagingColumns printed
    names = ["allocated blocks"] + [f"references to {o!r:.40}" for o in watched]
    assert [names[i] for i in leaks(gains, calls)] == [], f"{name}: gains {gains} in rounds of {calls} calls"


def test_every_public_function_and_method_is_called(env, capfd):
    # Each case once, with the profiler noting every function of C that Python code calls.
    called = set()

    def note(frame, event, arg):
        if event == "c_call":
            owner = getattr(arg, "__self__", None)
            called.add((owner if isinstance(owner, type(tavorine)) else type(owner), arg.__name__))

    sys.setprofile(note)
    try:
        for _, call, _ in CASES:
            call(env)
    finally:
        sys.setprofile(None)
    capfd.readouterr()
    public = [(module, name) for module in (tavorine, tables, quanta, measures, images)
              for name, value in vars(module).items()
              if not name.startswith("__") and type(value).__name__ == "builtin_function_or_method"]
    public += [(cls, name) for cls in (type(env.r), quanta.Quantity, measures.measures, images.image,
                                       images.coordinates)
               for name in vars(cls) if not name.startswith("__")]
    assert [f"{getattr(owner, '__name__', owner)}.{name}" for owner, name in public
            if (owner, name) not in called] == []


@pytest.mark.skipif(not UNDER_XDIST, reason="the counting cases run in this process")
@pytest.mark.skipif(UNDER_SANITIZER, reason="the binding's reference counts are alike in every build: counted in "
                                            "the ordinary one")
def test_counting_in_a_process_of_its_own():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTEST_XDIST")}
    env["PYTHONPATH"] = os.pathsep.join(sys.path)
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:xdist", "-p", "no:cacheprovider",
                          "-k", "counts_see_a_leak or calls_do_not_leak", __file__],
                         env=env, capture_output=True, text=True, cwd=os.path.dirname(__file__))
    assert run.returncode == 0, run.stdout[-4000:] + run.stderr[-2000:]
