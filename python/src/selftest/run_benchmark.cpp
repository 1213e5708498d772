// `tavorine.run_benchmark(compare=None)`: times a column write with its flush, a column
// read and a TaQL query on a table of 20000 rows, once with this module and, when
// `compare` names an importable outside module with the same table API, once with that
// module, then prints a fixed-width table of milliseconds and ratios. Each operation runs once per module:
// a single wall-clock reading of the monotonic clock, Python call overhead included.
// Setting a table up (creation, first writes, flush) is not timed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "src/selftest/selftest.hpp"

namespace tavorine::py::selftest {

namespace {

constexpr long long kRows = 20000;

// A benchmark: one timed operation on the base table of the module under test. False
// with the exception set when it raised.
using BenchFunction = bool (*)(PyObject* table, PyObject* numpy, PyObject* tables, long long n);

// The write includes its flush: putcol only buffers the cells, and left pending they would
// be written by the flush that taql() makes first, inside the query's time.
bool bench_putcol(PyObject* table, PyObject* numpy, PyObject*, long long n) {
  Ref ones = call_method(numpy, "ones", {py_int(n).get()});
  return call_method(table, "putcol", {py_str("WEIGHT").get(), ones.get()}) && call_method(table, "flush");
}

bool bench_getcol(PyObject* table, PyObject*, PyObject*, long long) {
  return bool(call_method(table, "getcol", {py_str("TIME").get()}));
}

bool bench_taql(PyObject* table, PyObject*, PyObject* tables, long long n) {
  Ref list = build("[O]", table);
  Ref kwargs(PyDict_New());
  if (!list || !kwargs || PyDict_SetItemString(kwargs.get(), "tables", list.get()) < 0) return false;
  Ref query = py_str(fmt::format("SELECT * FROM $1 WHERE TIME > {} ORDERBY TIME", n / 2));
  Ref result = call(attr(tables, "taql").get(), {query.get()}, kwargs.get());
  return bool(call_method(result.get(), "nrows"));
}

struct Bench {
  const char* label;
  BenchFunction run;
};
constexpr Bench kBenches[] = {
    {"putcol", bench_putcol},
    {"getcol", bench_getcol},
    {"taql WHERE+ORDERBY", bench_taql},
};

struct ResultRow {
  const char* label;
  double own_ms;
  std::optional<double> other_ms;
};

// The base table of one module under test at `path`: two double columns, TIME holding
// 0 .. n-1 and WEIGHT ones, flushed.
Ref bench_setup_base(PyObject* tables, PyObject* numpy, const std::string& path) {
  Ref desc = columns_desc({"TIME", "WEIGHT"}, "double");
  Ref t = call(attr(tables, "table").get(), {py_str(path).get(), desc.get(), py_int(kRows).get()});
  Ref times = call_method(numpy, "arange", {py_int(kRows).get()});
  if (!call_method(t.get(), "putcol", {py_str("TIME").get(), times.get()})) return Ref();
  Ref weights = call_method(numpy, "ones", {py_int(kRows).get()});
  if (!call_method(t.get(), "putcol", {py_str("WEIGHT").get(), weights.get()}) || !call_method(t.get(), "flush")) {
    return Ref();
  }
  return t;
}

// Builds the base table of `tables` in `dir`/`word`, runs every benchmark once on it and
// hands each time in milliseconds to `record` (benchmark index, ms), then closes the
// table and removes its directory. False with the exception set when anything raised.
template <class Record>
bool time_module(PyObject* tables, PyObject* numpy, const PrivateDir& dir, const char* word, Record&& record) {
  const std::string path = dir.join(word);
  Ref table = bench_setup_base(tables, numpy, path);
  if (!table) return false;
  for (std::size_t i = 0; i < std::size(kBenches); ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!kBenches[i].run(table.get(), numpy, tables, kRows)) return false;
    const auto elapsed = std::chrono::steady_clock::now() - start;
    record(i, std::max(0.0, std::chrono::duration<double, std::milli>(elapsed).count()));
  }
  if (!call_method(table.get(), "close")) return false;
  table = Ref();
  remove_tree(path);
  return true;
}

// Raises for a comparison module that cannot serve: `what` follows the module's name.
Ref refuse_comparison(PyObject* exception, PyObject* compare, PyObject* what, PyObject* cause = nullptr) {
  Ref message(PyUnicode_FromFormat("run_benchmark(): the comparison module %R %U", compare, what));
  Ref error(message ? PyObject_CallOneArg(exception, message.get()) : nullptr);
  if (!error) {
    Py_XDECREF(cause);
    return Ref();
  }
  PyException_SetCause(error.get(), cause);  // steals cause
  PyErr_SetObject(exception, error.get());
  return Ref();
}

// The comparison module named by `compare`; null without an error when none is named or
// it is this module under another name. A module that cannot be imported, or lacks a
// callable `table` or `taql`, raises here, before any timing: found out after this
// module's runs, it would have cost them and shown only a bare error.
Ref comparison_module(PyObject* compare, PyObject* tables) {
  if (compare == nullptr || compare == Py_None) return Ref();
  Ref other(PyImport_Import(compare));
  if (!other) {
    PyObject *type = nullptr, *cause = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    if (cause == nullptr) return Ref();
    Ref what(PyUnicode_FromFormat("cannot be imported: %s: %S", Py_TYPE(cause)->tp_name, cause));
    if (!what) {
      Py_DECREF(cause);
      return Ref();
    }
    return refuse_comparison(PyExc_ImportError, compare, what.get(), cause);
  }
  Ref own_table(PyObject_GetAttrString(tables, "table"));
  Ref other_table(PyObject_GetAttrString(other.get(), "table"));
  PyErr_Clear();
  if (own_table && other_table && own_table.get() == other_table.get()) return Ref();
  for (const char* name : {"table", "taql"}) {
    Ref function(PyObject_GetAttrString(other.get(), name));
    if (function && PyCallable_Check(function.get())) continue;
    PyErr_Clear();
    Ref what(function ? PyUnicode_FromFormat("has no callable '%s' (its '%s' is a %s)", name, name,
                                             Py_TYPE(function.get())->tp_name)
                      : PyUnicode_FromFormat("has no callable '%s' (no such attribute)", name));
    return what ? refuse_comparison(PyExc_TypeError, compare, what.get()) : Ref();
  }
  return other;
}

std::string report(const std::vector<ResultRow>& rows) {
  const auto line = [](std::string_view first, std::string_view a, std::string_view b, std::string_view c) {
    return fmt::format("{:<22} {:>11} {:>11} {:>11}\n", first, a, b, c);
  };
  std::string text = fmt::format("\ntavorine benchmark (n = {} rows, double scalar columns TIME and WEIGHT):\n", kRows);
  text += line("op", "tavorine ms", "other ms", "tavo/other");
  bool compared = false;
  for (const ResultRow& row : rows) {
    const std::string own = fmt::format("{:.2f}", row.own_ms);
    if (row.other_ms) {
      compared = true;
      text += line(row.label, own, fmt::format("{:.2f}", *row.other_ms),
                   fmt::format("{:.2f}", row.own_ms / std::max(*row.other_ms, 0.000001)));
    } else {
      text += line(row.label, own, "n/a", "n/a");
    }
  }
  if (!compared) {
    text +=
        "\n(no comparison: no module was named, or it is tavorine itself; "
        "run_benchmark(compare=\"pkg.tables\") with an importable outside module of the same table API "
        "shows the ratios)\n";
  }
  return text;
}

}  // namespace

PyObject* run_benchmark(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"run_benchmark()", {"compare"}, 0};
    PyObject* argv[1] = {};
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* compare = argv[0];
    if (compare != nullptr && compare != Py_None && !PyUnicode_Check(compare)) {
      return raise(PyExc_TypeError, "argument 'compare': expected str or None, got " + type_name(compare));
    }
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    Ref tables(PyImport_ImportModule("tavorine.tables"));
    if (!tables) return nullptr;
    Ref other = comparison_module(compare, tables.get());
    if (!other && PyErr_Occurred()) return nullptr;
    auto dir = PrivateDir::make("tavorine-bench-");
    if (!dir) return nullptr;

    std::vector<ResultRow> rows;
    const bool own_ok = time_module(tables.get(), numpy.get(), *dir, "tavorine", [&](std::size_t i, double ms) {
      rows.push_back({kBenches[i].label, ms, std::nullopt});
    });
    if (!own_ok) return nullptr;
    if (other) {
      const bool other_ok = time_module(other.get(), numpy.get(), *dir, "other",
                                        [&](std::size_t i, double ms) { rows[i].other_ms = ms; });
      if (!other_ok) return nullptr;
    }
    write_stdout(report(rows));
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::selftest
