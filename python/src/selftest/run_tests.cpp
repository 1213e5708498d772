// `tavorine.run_tests`: fourteen fixed checks that each create a small table through the
// `tavorine.tables` API, write it, reopen it read-only and compare what comes back
// (dtype, shape and exact values: each check must catch the fault it names). One
// line per check and a summary go to file descriptor 1; the return value is the number
// of failed checks. A check that raises fails with the exception's type and text, and
// the next check runs.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/selftest/selftest.hpp"

namespace tavorine::py::selftest {

namespace {

// A check's outcome: passed (true), failed its comparison (false), or raised (empty,
// the exception set).
using Outcome = std::optional<bool>;
constexpr Outcome kRaised = std::nullopt;

// The state the checks share for one call of run_tests.
class Runner {
 public:
  Runner(Ref numpy, Ref tables, PrivateDir dir)
      : numpy_(std::move(numpy)), tables_(std::move(tables)), dir_(std::move(dir)) {}

  PyObject* np() const { return numpy_.get(); }
  PyObject* tables() const { return tables_.get(); }

  // The path of a check's table, named by its word, inside the run's private directory.
  // The check's table creation makes the directory.
  std::string tmpdir(std::string_view word) const { return dir_.join(word); }

  Ref scalar_desc(std::string_view name, std::string_view type) const { return columns_desc({name}, type); }
  Ref array_desc(std::string_view name, std::string_view type, long long a, long long b) const {
    return columns_desc({name}, type, 2, {a, b});
  }
  // tables.table(path, desc, nrow).
  Ref create(const std::string& path, const Ref& desc, long long nrow = 2) const {
    return call(attr(tables(), "table").get(), {py_str(path).get(), desc.get(), py_int(nrow).get()});
  }
  // tables.table(path, readonly=True).
  Ref open(const std::string& path) const {
    Ref kwargs(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "readonly", Py_True) < 0) return Ref();
    return call(attr(tables(), "table").get(), {py_str(path).get()}, kwargs.get());
  }

  std::uint64_t passed = 0;
  std::uint64_t failed = 0;

  // Removes the private directory and every check's table in it.
  void remove_dirs() { dir_.remove(); }

 private:
  Ref numpy_;
  Ref tables_;
  PrivateDir dir_;
};

// ---------------------------------------------------------------------------------------
// Conversions of results, each raising when the value does not convert.

std::optional<std::vector<std::int64_t>> as_ints(const Ref& value) {
  std::vector<std::int64_t> out;
  if (!value || !extract(value.get(), out)) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string>> as_strs(const Ref& value) {
  std::vector<std::string> out;
  if (!value || !extract(value.get(), out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> as_int(const Ref& value) {
  std::int64_t out = 0;
  if (!value || !extract(value.get(), out)) return std::nullopt;
  return out;
}

std::optional<double> as_float(const Ref& value) {
  if (!value) return std::nullopt;
  const double x = PyFloat_AsDouble(value.get());
  if (x == -1.0 && PyErr_Occurred()) return std::nullopt;
  return x;
}

// str(value.dtype).
std::optional<std::string> dtype_name(const Ref& value) {
  Ref dtype = value ? attr(value.get(), "dtype") : Ref();
  Ref text = dtype ? Ref(PyObject_Str(dtype.get())) : Ref();
  std::string name;
  if (!text || !extract(text.get(), name)) return std::nullopt;
  return name;
}

// a == b, as Python compares them.
Outcome equal(const Ref& a, const Ref& b) {
  if (!a || !b) return kRaised;
  const int same = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
  if (same < 0) return kRaised;
  return same == 1;
}

// The same array as `expected`: the same dtype, the same shape and equal elements. Every
// value the checks write is exact in its type, so nothing less than equality passes: a
// result in a narrower type, of another shape, or a rounding away, fails.
Outcome same_array(const Ref& got, const Ref& expected) {
  if (!got || !expected) return kRaised;
  const auto got_type = dtype_name(got);
  if (!got_type) return kRaised;
  const auto expected_type = dtype_name(expected);
  if (!expected_type) return kRaised;
  if (*got_type != *expected_type) return false;
  const auto got_shape = as_ints(attr(got.get(), "shape"));
  if (!got_shape) return kRaised;
  const auto expected_shape = as_ints(attr(expected.get(), "shape"));
  if (!expected_shape) return kRaised;
  if (*got_shape != *expected_shape) return false;
  return equal(call_method(got.get(), "tolist"), call_method(expected.get(), "tolist"));
}

// container[key].
Ref item(const Ref& container, const char* key) {
  if (!container) return Ref();
  Ref k = py_str(key);
  if (!k) return Ref();
  return Ref(PyObject_GetItem(container.get(), k.get()));
}

// numpy.array(floats), numpy.arange(n), and numpy.arange(n).reshape(shape).
Ref np_array(const Runner& r, std::initializer_list<double> values) {
  if (PyErr_Occurred()) return Ref();
  Ref list(PyList_New(0));
  if (!list) return Ref();
  for (const double v : values) {
    Ref item(PyFloat_FromDouble(v));
    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
  }
  return call_method(r.np(), "array", {list.get()});
}
// numpy.array(ints): int64, NumPy's default integer here.
Ref ints_array(const Runner& r, std::initializer_list<long long> values) {
  if (PyErr_Occurred()) return Ref();
  Ref list(PyList_New(0));
  if (!list) return Ref();
  for (const long long v : values) {
    Ref item = py_int(v);
    if (!item || PyList_Append(list.get(), item.get()) < 0) return Ref();
  }
  return call_method(r.np(), "array", {list.get()});
}
// array.astype(dtype).
Ref np_astype(const Ref& array, const char* dtype) { return call_method(array.get(), "astype", {py_str(dtype).get()}); }
Ref np_arange(const Runner& r, long long n) { return call_method(r.np(), "arange", {py_int(n).get()}); }
Ref np_arange_shaped(const Runner& r, long long a, long long b, long long c) {
  Ref shape = build("[LLL]", a, b, c);
  return call_method(np_arange(r, a * b * c).get(), "reshape", {shape.get()});
}

// The flush every check makes after its last write, before reopening.
bool put_and_flush(const Ref& table, const char* column, const Ref& value) {
  return call_method(table.get(), "putcol", {py_str(column).get(), value.get()}) &&
         call_method(table.get(), "flush");
}

// A float column "TIME" holding 3, 1, 2, reopened read-only.
Ref time_table(const Runner& r, std::string_view word) {
  const std::string path = r.tmpdir(word);
  Ref t = r.create(path, r.scalar_desc("TIME", "double"), 3);
  if (!t || !put_and_flush(t, "TIME", np_array(r, {3.0, 1.0, 2.0}))) return Ref();
  return r.open(path);
}

// ---------------------------------------------------------------------------------------
// The checks

Outcome scalar_roundtrip(Runner& r) {
  const std::string path = r.tmpdir("scalar");
  Ref t = r.create(path, r.scalar_desc("V", "double"), 3);
  Ref values = build("[ddd]", 1.5, 2.0, 3.5);
  if (!t || !put_and_flush(t, "V", values)) return kRaised;
  Ref back = r.open(path);
  const auto nrows = as_int(call_method(back.get(), "nrows"));
  if (!nrows) return kRaised;
  if (*nrows != 3) return false;
  return same_array(call_method(back.get(), "getcol", {py_str("V").get()}), np_array(r, {1.5, 2.0, 3.5}));
}

Outcome scalar_int(Runner& r) {
  const std::string path = r.tmpdir("int");
  Ref t = r.create(path, r.scalar_desc("V", "int"), 4);
  if (!t || !put_and_flush(t, "V", np_arange(r, 4))) return kRaised;
  Ref back = r.open(path);
  return same_array(call_method(back.get(), "getcol", {py_str("V").get()}), np_astype(np_arange(r, 4), "int32"));
}

Outcome string_roundtrip(Runner& r) {
  const std::string path = r.tmpdir("strings");
  const std::vector<std::string> written = {"a", "a label far longer than eight chars", ""};
  Ref t = r.create(path, r.scalar_desc("S", "string"), 3);
  Ref values = build("[sss]", written[0].c_str(), written[1].c_str(), written[2].c_str());
  if (!t || !put_and_flush(t, "S", values)) return kRaised;
  Ref column = call_method(r.open(path).get(), "getcol", {py_str("S").get()});
  const auto got = as_strs(column);
  if (!got) return kRaised;
  return PyList_CheckExact(column.get()) && *got == written;
}

Outcome fixed_array(Runner& r) {
  const std::string path = r.tmpdir("arr");
  Ref t = r.create(path, r.array_desc("V", "double", 2, 3), 2);
  if (!t || !put_and_flush(t, "V", np_arange_shaped(r, 2, 2, 3))) return kRaised;
  Ref c = call_method(r.open(path).get(), "getcol", {py_str("V").get()});
  return same_array(c, np_astype(np_arange_shaped(r, 2, 2, 3), "float64"));
}

// numpy.arange(64).reshape(2, 8, 4) * (1 - 0.5j) as the given complex dtype: every
// imaginary part but the first differs from zero, and all are exact in complex64.
Ref complex_cube(const Runner& r, const char* dtype) {
  Ref factor(PyComplex_FromDoubles(1.0, -0.5));
  Ref cube = np_arange_shaped(r, 2, 8, 4);
  if (!factor || !cube) return Ref();
  Ref product(PyNumber_Multiply(cube.get(), factor.get()));
  return product ? call_method(product.get(), "astype", {py_str(dtype).get()}) : Ref();
}

Outcome dcomplex_coerce(Runner& r) {
  const std::string path = r.tmpdir("c64");
  Ref t = r.create(path, r.array_desc("DATA", "dcomplex", 8, 4), 2);
  if (!t || !put_and_flush(t, "DATA", complex_cube(r, "complex64"))) return kRaised;
  Ref c = call_method(r.open(path).get(), "getcol", {py_str("DATA").get()});
  return same_array(c, complex_cube(r, "complex128"));
}

Outcome varcol_roundtrip(Runner& r) {
  const std::string path = r.tmpdir("varcol");
  Ref t = r.create(path, columns_desc({"V"}, "double", 1), 2);
  Ref r1_cell = np_array(r, {1.0, 2.0, 3.0});
  Ref r2_cell = np_array(r, {4.0, 5.0});
  Ref cells = build("{s:O,s:O}", "r1", r1_cell.get(), "r2", r2_cell.get());
  if (!t || !cells || !call_method(t.get(), "putvarcol", {py_str("V").get(), cells.get()}) ||
      !call_method(t.get(), "flush")) {
    return kRaised;
  }
  Ref got = call_method(r.open(path).get(), "getvarcol", {py_str("V").get()});
  if (!got) return kRaised;
  const Py_ssize_t rows = PyObject_Length(got.get());
  if (rows < 0) return kRaised;
  if (rows != 2) return false;
  const Outcome first = same_array(item(got, "r1"), np_array(r, {1.0, 2.0, 3.0}));
  if (first != true) return first;
  return same_array(item(got, "r2"), np_array(r, {4.0, 5.0}));
}

Outcome record_column(Runner& r) {
  const std::string path = r.tmpdir("rec");
  Ref t = r.create(path, columns_desc({"SOURCE_MODEL"}, "record"), 2);
  Ref cell = build("{s:d,s:s,s:i}", "flux", 2.5, "name", "3C286", "order", 2);
  if (!t || !cell || !call_method(t.get(), "putcell", {py_str("SOURCE_MODEL").get(), py_int(1).get(), cell.get()}) ||
      !call_method(t.get(), "flush")) {
    return kRaised;
  }
  Ref back = r.open(path);
  const auto names = as_strs(call_method(back.get(), "colnames"));
  if (!names) return kRaised;
  if (*names != std::vector<std::string>{"SOURCE_MODEL"}) return false;
  // The written cell comes back as it went in; the row never written is an empty record.
  const Outcome written = equal(call_method(back.get(), "getcell", {py_str("SOURCE_MODEL").get(), py_int(1).get()}), cell);
  if (written != true) return written;
  return equal(call_method(back.get(), "getcell", {py_str("SOURCE_MODEL").get(), py_int(0).get()}), Ref(PyDict_New()));
}

Outcome taql_where(Runner& r) {
  Ref source = time_table(r, "taql");
  if (!source) return kRaised;
  Ref tables = build("[O]", source.get());
  if (!tables) return kRaised;
  // As a user calls it: tavorine.tables.taql(query, [table]).
  Ref result = call_method(r.tables(), "taql", {py_str("SELECT * FROM $1 WHERE TIME > 1.5").get(), tables.get()});
  return same_array(call_method(result.get(), "getcol", {py_str("TIME").get()}), np_array(r, {3.0, 2.0}));
}

Outcome query_sort(Runner& r) {
  Ref source = time_table(r, "qsort");
  // The query drops the row holding 1; the sort puts the other two in order.
  Ref selected = call_method(source.get(), "query", {py_str("TIME > 1.5").get()});
  Ref sorted = call_method(selected.get(), "sort", {py_str("TIME").get()});
  return same_array(call_method(sorted.get(), "getcol", {py_str("TIME").get()}), np_array(r, {2.0, 3.0}));
}

Outcome getkeyword_ms(Runner& r) {
  const std::string path = r.tmpdir("kw");
  Ref ms = call_method(r.tables(), "default_ms", {py_str(path).get()});
  if (!ms) return kRaised;
  const auto version = as_float(call_method(r.open(path).get(), "getkeyword", {py_str("MS_VERSION").get()}));
  if (!version) return kRaised;
  return *version == 2.0;
}

Outcome default_ms_ok(Runner& r) {
  const std::string path = r.tmpdir("ms");
  Ref ms = call_method(r.tables(), "default_ms", {py_str(path).get()});
  const auto names = as_strs(call_method(ms.get(), "colnames"));
  if (!names) return kRaised;
  Ref antenna = call_method(r.open(path).get(), "getkeyword", {py_str("ANTENNA").get()});
  if (!antenna) return kRaised;
  // A TpTable keyword reads as "Table: <path>"; the subtable it names opens, with the
  // ANTENNA columns and no rows.
  if (!PyUnicode_Check(antenna.get())) return false;
  std::string link;
  if (!extract(antenna.get(), link)) return kRaised;
  if (names->size() < 20 || !link.starts_with("Table: ")) return false;
  Ref subtable = r.open(link.substr(7));
  const auto sub_names = as_strs(call_method(subtable.get(), "colnames"));
  if (!sub_names) return kRaised;
  const auto sub_rows = as_int(call_method(subtable.get(), "nrows"));
  if (!sub_rows) return kRaised;
  const auto has = [&](std::string_view name) { return std::ranges::find(*sub_names, name) != sub_names->end(); };
  return *sub_rows == 0 && has("NAME") && has("POSITION") && has("DISH_DIAMETER");
}

Outcome multidim_strings(Runner& r) {
  const std::string path = r.tmpdir("mstr");
  Ref t = r.create(path, r.array_desc("S", "string", 2, 2), 2);
  Ref written = build("{s:[iii],s:[ssssssss]}", "shape", 2, 2, 2, "array", //
                    "a", "b", "c", "d", "e", "f", "g", "h");
  if (!t || !put_and_flush(t, "S", written)) return kRaised;
  Ref got = call_method(r.open(path).get(), "getcol", {py_str("S").get()});
  if (!got) return kRaised;
  const auto shape = as_ints(item(got, "shape"));
  if (!shape) return kRaised;
  const auto letters = as_strs(item(got, "array"));
  if (!letters) return kRaised;
  return *shape == std::vector<std::int64_t>{2, 2, 2} &&
         *letters == std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"};
}

Outcome int16_coerce(Runner& r) {
  const std::string path = r.tmpdir("i16");
  Ref t = r.create(path, r.scalar_desc("V", "int"), 3);
  if (!t || !put_and_flush(t, "V", np_astype(ints_array(r, {1, 2, 3}), "int16"))) return kRaised;
  return same_array(call_method(r.open(path).get(), "getcol", {py_str("V").get()}),
                    np_astype(ints_array(r, {1, 2, 3}), "int32"));
}

// The three rows of the persistence check, as a read-only open of `path` finds them.
Outcome holds_three_rows(const Runner& r, const std::string& path) {
  Ref back = r.open(path);
  const auto nrows = as_int(call_method(back.get(), "nrows"));
  if (!nrows) return kRaised;
  if (*nrows != 3) return false;
  return same_array(call_method(back.get(), "getcol", {py_str("V").get()}),
                    np_astype(ints_array(r, {10, 20, 30}), "int32"));
}

Outcome persistence(Runner& r) {
  const std::string path = r.tmpdir("persist");
  Ref t = r.create(path, r.scalar_desc("V", "int"), 0);
  if (!t || !call_method(t.get(), "addrows", {py_int(3).get()})) return kRaised;
  if (!put_and_flush(t, "V", ints_array(r, {10, 20, 30}))) return kRaised;
  // flush() itself must have written the rows, with the writer still open: tablecopy
  // copies what is on disk and flushes nothing, and its copy has no writer, whereas a
  // read-only open of the path would flush the writer first (and close() flushes too).
  const std::string copy = r.tmpdir("persist-copy");
  if (!call_method(r.tables(), "tablecopy", {py_str(path).get(), py_str(copy).get()})) return kRaised;
  const Outcome flushed = holds_three_rows(r, copy);
  if (flushed == kRaised || !call_method(t.get(), "close")) return kRaised;
  if (flushed == false) return false;
  return holds_three_rows(r, path);
}

struct Check {
  const char* name;
  Outcome (*run)(Runner&);
};
constexpr Check kChecks[] = {
    {"scalar double round-trip", scalar_roundtrip},
    {"scalar int round-trip", scalar_int},
    {"string round-trip (long + empty)", string_roundtrip},
    {"fixed-shape array round-trip", fixed_array},
    {"dcomplex coercion (complex64 -> complex128)", dcomplex_coerce},
    {"variable array putvarcol/getvarcol", varcol_roundtrip},
    {"record column create + reopen", record_column},
    {"taql SELECT WHERE", taql_where},
    {"table.query() then sort()", query_sort},
    {"getkeyword(MS_VERSION) == 2.0", getkeyword_ms},
    {"default_ms subtables + TpTable keyword", default_ms_ok},
    {"multidim string array write/read", multidim_strings},
    {"int16 -> int32 coercion", int16_coerce},
    {"addrows + flush persistence", persistence},
};

// "TypeName: text" of the exception set now, which is cleared.
std::string take_exception_text() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  std::string name = "exception";
  if (type != nullptr && PyType_Check(type)) name = type_name(value != nullptr ? value : type);
  std::string text;
  Ref str(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!str || !extract(str.get(), text)) text = "<str() of the exception failed>";
  PyErr_Clear();
  return name + ": " + text;
}

PyObject* run_tests(PyObject*, PyObject*) {
  return boundary([&]() -> PyObject* {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    Ref tables(PyImport_ImportModule("tavorine.tables"));
    if (!tables) return nullptr;
    auto dir = PrivateDir::make("tavorine-selftest-");
    if (!dir) return nullptr;
    Runner runner(std::move(numpy), std::move(tables), std::move(*dir));
    for (const Check& check : kChecks) {
      const Outcome outcome = check.run(runner);
      if (outcome == true) {
        ++runner.passed;
        write_stdout(fmt::format("ok   {}\n", check.name));
      } else if (outcome == false) {
        ++runner.failed;
        write_stdout(fmt::format("FAIL {}: check returned false\n", check.name));
      } else {
        ++runner.failed;
        write_stdout(fmt::format("FAIL {}: {}\n", check.name, take_exception_text()));
      }
    }
    write_stdout(fmt::format("tavorine self-test: {} passed, {} failed\n", runner.passed, runner.failed));
    runner.remove_dirs();
    return PyLong_FromUnsignedLongLong(runner.failed);
  });
}

}  // namespace

PyObject* run_benchmark(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

std::span<PyMethodDef> selftest_functions() {
  static PyMethodDef functions[] = {
      {"run_tests", run_tests, METH_NOARGS,
       "run_tests()\n--\n\nRuns the built-in self-test of the table API, prints one line per check and a "
       "summary, and returns the number of failed checks."},
      {"run_benchmark", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_benchmark)),
       METH_FASTCALL | METH_KEYWORDS,
       "run_benchmark(compare=None)\n--\n\nTimes putcol with its flush, getcol and a TaQL query on a table of "
       "20000 rows and prints a table of milliseconds; `compare` names an outside module with the same table "
       "API (callable `table` and `taql`) to time alongside; one that cannot be imported or lacks them is refused "
       "before any timing."},
  };
  return functions;
}

}  // namespace tavorine::py::selftest
