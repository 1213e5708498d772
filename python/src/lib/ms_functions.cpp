// The MeasurementSet functions of `tavorine.tables`: the built-in schema as description
// dicts, new MeasurementSets and schema tables, and the imaging columns by path.
#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>

#include "src/convert/convert.hpp"
#include "src/lib/functions.hpp"
#include "src/table/open.hpp"
#include "src/table/state.hpp"
#include "table/ms.hpp"
#include "text.hpp"
#include "values/json.hpp"

namespace tavorine::py::lib {

namespace {

// None, or "main" in any letter case, is the main table.
std::optional<std::string> schema_name(PyObject* name) {
  // A null name is an omitted argument and counts as None. "Main" and "MAIN" both give "MS", while
  // an explicit "MS" or "ANTENNA" passes through unchanged. An empty result means arg() rejected
  // the object, which is how callers tell failure from a name.
  std::string text;
  if (name == nullptr || name == Py_None) return std::string("MS");
  if (!arg(name, "name", text)) return std::nullopt;
  return text::equals_ascii_nocase(text, "main") ? std::string("MS") : text;
}

// The schema's description of a table; ValueError for a name the schema lacks.
std::optional<tabledesc::TableDesc> schema_desc(std::string_view name, bool full) {
  // The match is exact, so the leniency about letter case covers only "main", which schema_name
  // has already replaced by "MS". Checking the list first gives an unlisted name this message
  // instead of the one from ms::schema_desc.
  if (std::find(std::begin(ms::kSchemaTables), std::end(ms::kSchemaTables), name) == std::end(ms::kSchemaTables)) {
    raise(PyExc_ValueError, fmt::format("unknown MS subtable: {}", name));
    return std::nullopt;
  }
  // `full` chooses between the two descriptions: false for the required one, true for the complete
  // one.
  auto desc = ms::schema_desc(name, full);
  if (!desc) {
    raise(PyExc_ValueError, desc.error().message());
    return std::nullopt;
  }
  // desc is a local that is not used again, so the description is moved out of it instead of
  // copied.
  return std::move(*desc);
}

// Shared body of required_ms_desc and complete_ms_desc, which differ only in the signature named
// in error messages and in `full`. Both signatures require no argument, so argv starts as null and
// an omitted name reaches schema_name in that form. Each early null return relies on the failing
// helper having set the Python error.
PyObject* schema_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig, bool full) {
  PyObject* argv[1] = {};
  if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
  const auto name = schema_name(argv[0]);
  if (!name) return nullptr;
  auto desc = schema_desc(*name, full);
  if (!desc) return nullptr;
  return table::desc_to_pydict(*desc, std::nullopt);
}

PyObject* required_ms_desc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    // The 0 is the number of required arguments: name may be left out, which selects the main
    // table.
    static constexpr Signature sig{"required_ms_desc()", {"name"}, 0};
    return schema_dict(args, nargs, kwnames, sig, false);
  });
}

PyObject* complete_ms_desc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"complete_ms_desc()", {"name"}, 0};
    return schema_dict(args, nargs, kwnames, sig, true);
  });
}

// Works in three stages: convert the Python arguments, create the tables through ms::default_ms,
// then open the main table from the same path object. Both optional arguments are converted in
// full before anything is created, so a bad tabdesc or dminfo fails without ms::default_ms being
// called.
PyObject* default_ms(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"default_ms()", {"path", "tabdesc", "dminfo"}, 1};
    PyObject* argv[3] = {};
    std::string path;
    if (!match_args(sig, args, nargs, kwnames, argv) || !convert::path_string(argv[0], path)) return nullptr;
    // Stays empty when tabdesc is omitted or None, which keeps "no description given" distinct
    // from an empty dict. A given dict goes through a table record into JSON text, the form
    // ms::default_ms takes.
    std::optional<std::string> desc_json;
    if (argv[1] != nullptr && argv[1] != Py_None) {
      // A tabdesc of the wrong type is a ValueError here, not the TypeError that Python code might
      // expect.
      if (!PyDict_Check(argv[1])) return raise(PyExc_ValueError, "tabdesc must be a dict");
      auto record = convert::dict_to_table_record(argv[1]);
      if (!record) return nullptr;
      desc_json = json::to_json(*record);
    }
    std::optional<types::TableRecord> dminfo;
    if (argv[2] != nullptr && argv[2] != Py_None) {
      dminfo = convert::dminfo_record(argv[2]);
      if (!dminfo) return nullptr;
    }
    // Whatever the reason for a failed creation, the caller sees a ValueError carrying the
    // library's message.
    if (auto made = ms::default_ms(path, desc_json, dminfo); !made)
      return raise(PyExc_ValueError, made.error().message());
    return table::factory_body(argv[0], nullptr, 0, nullptr, false, nullptr);
  });
}

PyObject* default_ms_subtable(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"default_ms_subtable()", {"name", "path", "tabdesc", "dminfo"}, 2};
    PyObject* argv[4] = {};
    std::string name;
    std::string path;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "name", name) ||
        !convert::path_string(argv[1], path))
      return nullptr;
    Ref desc;
    if (argv[2] != nullptr && argv[2] != Py_None) {
      desc = Ref::borrowed(argv[2]);
    } else {
      // and_then skips the lookup when schema_name fails, so one test covers both a bad name and
      // an unknown table. The false asks for the required description, not the complete one.
      auto schema = schema_name(argv[0]).and_then([](const std::string& n) { return schema_desc(n, false); });
      if (!schema) return nullptr;
      desc = Ref(table::desc_to_pydict(*schema, std::nullopt));
      if (!desc) return nullptr;
    }
    // A dminfo passed as None becomes null, the value an omitted one already has, so factory_body
    // gets a single form of "absent".
    return table::factory_body(argv[1], desc.get(), 0, argv[3] == Py_None ? nullptr : argv[3], false, nullptr);
  });
}

// Opens `msname` writable and runs one of the imaging-column methods on it.
PyObject* run_imaging(PyObject* msname, const char* method_name, Ref& table_out) {
  // Any path object that path_string accepts is reduced to text first, and the table is then
  // opened from a str built from that text. The opened table goes back through table_out, so the
  // caller decides how long it lives; the return value is the method's own result, or null with
  // the error set.
  std::string path;
  if (!convert::path_string(msname, path)) return nullptr;
  Ref text(str_lossy(path));
  if (!text) return nullptr;
  table_out = Ref(table::factory_body(text.get(), nullptr, 0, nullptr, false, nullptr));
  if (!table_out) return nullptr;
  return PyObject_CallMethod(table_out.get(), method_name, nullptr);
}

PyObject* addImagingColumns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"addImagingColumns()", {"msname", "ack"}, 1};
    PyObject* argv[2] = {};
    // Keeps its true value when ack is omitted, because arg() is called only for an argument that
    // was passed.
    bool ack = true;
    if (!match_args(sig, args, nargs, kwnames, argv) || (argv[1] && !arg(argv[1], "ack", ack))) return nullptr;
    // Declared before `added` so that it is destroyed after it: the table stays referenced while
    // the names are printed and until the result has been handed over.
    Ref table;
    Ref added(run_imaging(argv[0], "add_imaging_columns_impl", table));
    // With ack false the list is returned without printing. A failed call takes the same exit,
    // where release() on an empty Ref gives the null that signals the error.
    if (!added || !ack) return added.release();
    // Calling Python's own print sends the lines through sys.stdout, so redirection and notebook
    // capture work, which writing to C stdout would bypass.
    Ref builtins(PyImport_ImportModule("builtins"));
    if (!builtins) return nullptr;
    // The size is read again on each pass. An empty list, when no column was missing, prints
    // nothing. An error while printing discards the list and raises, although the columns have
    // already been added by then.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(added.get()); ++i) {
      Ref line(PyUnicode_FromFormat("added column %U", PyList_GET_ITEM(added.get(), i)));
      if (!line) return nullptr;
      Ref printed(PyObject_CallMethod(builtins.get(), "print", "O", line.get()));
      if (!printed) return nullptr;
    }
    return added.release();
  });
}

PyObject* removeImagingColumns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"removeImagingColumns()", {"msname"}, 1};
    PyObject* argv[1] = {};
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    // Holds the table open until the method's result has been returned.
    Ref table;
    return run_imaging(argv[0], "remove_imaging_columns_impl", table);
  });
}

// METH_FASTCALL | METH_KEYWORDS functions take four parameters while PyCFunction takes two. The
// step through void (*)() keeps compilers from warning about the mismatched cast; the flags in the
// table tell CPython the real signature, so the two must agree.
template <auto Function>
constexpr PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// There is no null row at the end, so these rows must be walked by the length of the span that
// ms_functions returns, not up to a sentinel.
PyMethodDef kMsFunctions[] = {
    {"default_ms", fastcall<default_ms>(), METH_FASTCALL | METH_KEYWORDS,
     "default_ms(path, tabdesc=None, dminfo=None)\n--\n\n"
     "Creates an empty MeasurementSet at path with its standard subtables and opens its main table;\n"
     "tabdesc (a table description dict) adds columns to the main table, dminfo binds them."},
    {"default_ms_subtable", fastcall<default_ms_subtable>(), METH_FASTCALL | METH_KEYWORDS,
     "default_ms_subtable(name, path, tabdesc=None, dminfo=None)\n--\n\n"
     "Creates at path the MeasurementSet table called name (\"MAIN\" or a subtable) from its required\n"
     "description, with the columns of tabdesc added and dminfo applied, and opens it."},
    {"required_ms_desc", fastcall<required_ms_desc>(), METH_FASTCALL | METH_KEYWORDS,
     "required_ms_desc(name=None)\n--\n\nThe required description of the MeasurementSet table called name\n"
     "(None or \"MAIN\": the main table; else a subtable name)."},
    {"complete_ms_desc", fastcall<complete_ms_desc>(), METH_FASTCALL | METH_KEYWORDS,
     "complete_ms_desc(name=None)\n--\n\nThe complete description of the MeasurementSet table called name\n"
     "(None or \"MAIN\": the main table; else a subtable name)."},
};

// Kept apart from kMsFunctions so that the caller can register the two groups separately. It also
// has no terminating row.
PyMethodDef kImagingFunctions[] = {
    {"addImagingColumns", fastcall<addImagingColumns>(), METH_FASTCALL | METH_KEYWORDS,
     "addImagingColumns(msname, ack=True)\n--\n\n"
     "Adds MODEL_DATA, CORRECTED_DATA and IMAGING_WEIGHT to the MeasurementSet msname where missing;\n"
     "returns the names added, and with ack prints \"added column {}\" for each."},
    {"removeImagingColumns", fastcall<removeImagingColumns>(), METH_FASTCALL | METH_KEYWORDS,
     "removeImagingColumns(msname)\n--\n\nRemoves the imaging columns of the MeasurementSet msname; returns the\n"
     "names removed."},
};

}  // namespace

// The spans point at arrays with static storage, which matters because a Python function object
// keeps a pointer to its PyMethodDef instead of copying it.
std::span<PyMethodDef> ms_functions() { return kMsFunctions; }
std::span<PyMethodDef> imaging_functions() { return kImagingFunctions; }

}  // namespace tavorine::py::lib
