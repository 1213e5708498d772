// Handle metadata and descriptions: name, row count, column names, the description and
// keyword dicts, and the subtables the keywords refer to.
#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "src/convert/convert.hpp"
#include "src/table/module.hpp"
#include "src/table/state.hpp"
#include "values/json.hpp"  // record::resolve_subtable

namespace tavorine::py::table {

namespace {

using types::DataType;
using types::RecordValue;
using types::TableRecord;
using types::value_type_name;

// Sets dict[key] = value, taking over the new reference `value`.
bool set_new(PyObject* dict, const char* key, PyObject* value) {
  // The reference is owned from the first line, so it is dropped on each path;
  // PyDict_SetItemString takes a reference of its own. A null `value` means that creating it
  // failed, and gives false with that error left in place. This is what lets callers pass a
  // freshly made object straight in and chain the calls with ||.
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* text(std::string_view s) { return str_lossy(s); }

PyObject* keywords_dict(const TableRecord& record, const std::string& dir) {
  return convert::table_record_to_dict_ctx(record, std::string_view(dir));
}

// The column of that name in a copy of the description, if any.
const tabledesc::ColumnDesc* find_column(const tabledesc::TableDesc& desc, std::string_view name) {
  // The pointer returned leads into `desc`, so the caller must keep that description alive and
  // unchanged while using it. Names must match exactly, including case.
  for (const auto& column : desc.columns) {
    if (column.name == name) return &column;
  }
  return nullptr;
}

// There is room for one argument only, so `sig` must declare exactly one parameter.
bool one_str_arg(const Signature& sig, const char* name, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames, std::string& out) {
  PyObject* argv[1];
  return match_args(sig, args, nargs, kwnames, argv) && arg(argv[0], name, out);
}

// Table-kind values of a record, walked in field order and into nested records.
void collect_subtables(const TableRecord& record, std::vector<std::string>& out) {
  // Nested records are entered at the place where they stand. For example, a record with A = table
  // X and R = {B = table Y, C = table X} gives X, Y; values of other kinds are passed over.
  for (std::size_t i = 0; i < record.size(); ++i) {
    const RecordValue& value = record.values[i];
    if (const auto* nested = value.get_if<TableRecord>()) {
      collect_subtables(*nested, out);
    } else if (const auto* table = value.get_if<types::TablePath>()) {
      // The first occurrence fixes the position and later ones are dropped. As `out` is carried
      // through the recursion and from one call to the next, this holds across all records
      // collected into the same list. Paths are compared as stored, before they are resolved.
      if (std::find(out.begin(), out.end(), table->path) == out.end()) out.push_back(table->path);
    }
  }
}

}  // namespace

// Builds the dict for one column. The first entry that fails stops the chain, and the partly
// filled dict is freed by its Ref. Scalar columns get no ndim, shape or _c_order key at all, so
// readers of the dict must not expect them.
PyObject* self_coldesc(const tabledesc::ColumnDesc& column) {
  Ref dict(PyDict_New());
  if (!dict || !set_new(dict.get(), "valueType", text(value_type_name(column.data_type))) ||
      !set_new(dict.get(), "dataManagerType", text(column.data_manager_type)) ||
      !set_new(dict.get(), "dataManagerGroup", text(column.data_manager_group)) ||
      !set_new(dict.get(), "option", PyLong_FromLong(column.option)) ||
      !set_new(dict.get(), "maxlen", PyLong_FromLong(column.max_length)) ||
      !set_new(dict.get(), "comment", text(column.comment))) {
    return nullptr;
  }
  if (column.is_array()) {
    if (!set_new(dict.get(), "ndim", PyLong_FromLong(column.ndim))) return nullptr;
    // A missing or empty shape leaves the key out, while ndim is still given.
    if (column.shape && !column.shape->empty()) {
      // Descriptions keep the first axis fastest; Python sees NumPy order.
      Ref shape(PyList_New(0));
      if (!shape) return nullptr;
      // Walked backwards to turn the axes round: a stored shape of 4, 64 becomes [64, 4].
      for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
        Ref extent(PyLong_FromLongLong(*it));
        if (!extent || PyList_Append(shape.get(), extent.get()) < 0) return nullptr;
      }
      if (PyDict_SetItemString(dict.get(), "shape", shape.get()) < 0) return nullptr;
    }
    // Set directly rather than through set_new, which would drop a reference to Py_True that this
    // code does not own.
    if (PyDict_SetItemString(dict.get(), "_c_order", Py_True) < 0) return nullptr;
  }
  // Column keywords are converted without a directory, even when desc_to_pydict was given one;
  // getcolkeywords, by contrast, passes the table's directory.
  if (!set_new(dict.get(), "keywords", convert::table_record_to_dict_ctx(column.keywords, std::nullopt))) {
    return nullptr;
  }
  return dict.release();
}

// Columns become entries under their own names, in description order, and the three underscore
// keys follow in the same dict. `dir` reaches only the table's keywords and private keywords. The
// hypercolumn entry is an empty dict whatever the description holds.
PyObject* desc_to_pydict(const tabledesc::TableDesc& desc, std::optional<std::string_view> dir) {
  Ref dict(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& column : desc.columns) {
    Ref name(text(column.name));
    Ref coldesc(self_coldesc(column));
    if (!name || !coldesc || PyDict_SetItem(dict.get(), name.get(), coldesc.get()) < 0) return nullptr;
  }
  if (!set_new(dict.get(), "_keywords_", convert::table_record_to_dict_ctx(desc.keywords, dir)) ||
      !set_new(dict.get(), "_private_keywords_", convert::table_record_to_dict_ctx(desc.private_keywords, dir)) ||
      !set_new(dict.get(), "_define_hypercolumn_", PyDict_New())) {
    return nullptr;
  }
  return dict.release();
}

PyObject* m_name(PyObject* self, PyObject*) {
  return ending_method(self, [](Native& native) -> PyObject* {
    // A scratch table still pending must be realised first, and the path is read only after that
    // has succeeded.
    if (native.pending_scratch.load(std::memory_order_acquire) && !realise_scratch(native)) return nullptr;
    return path_to_py(native.path);
  });
}

PyObject* m_nrows(PyObject* self, PyObject*) {
  return read_method<false>(self, [](Native& native) -> PyObject* {
    // While a build is pending, a row count already held answers at once, with neither the build
    // nor the automatic lock step. Without one, the build is made here and the call goes on as for
    // any other table.
    if (native.pending_build.load(std::memory_order_acquire)) {
      if (const auto rows = held_rows(native)) return PyLong_FromUnsignedLongLong(*rows);
      if (!build_held(native)) return nullptr;
    }
    // Comes before the count because the step may swap in a newly opened engine table, and the
    // rows should be those of that table.
    if (!auto_tick(native)) return nullptr;
    return PyLong_FromUnsignedLongLong(row_count(native));
  });
}

// Returns a Py_ssize_t with -1 for an error, so it cannot use the wrappers that return objects. It
// therefore takes shared access and reopens a closed table itself, then follows the same steps as
// m_nrows.
Py_ssize_t table_length(PyObject* self) {
  return py::boundary_status([&]() -> Py_ssize_t {
    // Taken before the closed flag is read and kept until the lambda returns; m_close hands the
    // same shared_access to release_closed.
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    Native& native = native_of(self);
    if (native.closed.load(std::memory_order_seq_cst) && !reopen_closed(native)) return -1;
    std::optional<std::uint64_t> held;
    if (native.pending_build.load(std::memory_order_acquire)) {
      held = held_rows(native);
      if (!held && !build_held(native)) return -1;
    }
    // A held count skips the lock step. After a build `held` is still empty, so the step runs and
    // row_count gives the number.
    if (!held && !auto_tick(native)) return -1;
    const std::uint64_t rows = held ? *held : row_count(native);
    // With a 64-bit Py_ssize_t the limit is 9223372036854775807 rows; casting a larger count could
    // give a negative length, which Python would take for an error. m_nrows returns a Python int
    // and needs no such check.
    if (rows > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
      raise(PyExc_OverflowError, "row count does not fit a Py_ssize_t");
      return -1;
    }
    return static_cast<Py_ssize_t>(rows);
  });
}

PyObject* m_colnames(PyObject* self, PyObject*) {
  return read_method(self, [](Native& native) -> PyObject* {
    const tabledesc::TableDesc current = desc(native);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& column : current.columns) {
      Ref name(text(column.name));
      if (!name || PyList_Append(list.get(), name.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* m_getcoldesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcoldesc()", {"column"}, 1};
    std::string column;
    if (!one_str_arg(sig, "column", args, nargs, kwnames, column)) return nullptr;
    // Must be a named local, since `found` points into it until the dict is built.
    const tabledesc::TableDesc current = desc(native);
    const auto* found = find_column(current, column);
    if (found == nullptr) return raise(PyExc_KeyError, fmt::format("no such column: {}", column));
    return self_coldesc(*found);
  });
}

PyObject* m_getcolkeywords(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getcolkeywords()", {"column"}, 1};
    std::string column;
    if (!one_str_arg(sig, "column", args, nargs, kwnames, column)) return nullptr;
    const tabledesc::TableDesc current = desc(native);
    const auto* found = find_column(current, column);
    // An unknown column gives an empty dict here, whereas getcoldesc raises KeyError.
    if (found == nullptr) return PyDict_New();
    return keywords_dict(found->keywords, dir_of(native));
  });
}

PyObject* m_getkeywords(PyObject* self, PyObject*) {
  return read_method(self, [](Native& native) -> PyObject* {
    const tabledesc::TableDesc current = desc(native);
    return keywords_dict(current.keywords, dir_of(native));
  });
}

PyObject* m_getkeyword(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.getkeyword()", {"name"}, 1};
    std::string name;
    if (!one_str_arg(sig, "name", args, nargs, kwnames, name)) return nullptr;
    const tabledesc::TableDesc current = desc(native);
    // The whole record is converted and the name looked up as one key: a dotted name
    // never reaches into a nested record.
    Ref dict(keywords_dict(current.keywords, dir_of(native)));
    if (!dict) return nullptr;
    Ref key(text(name));
    if (!key) return nullptr;
    // The result has two levels: an empty outer value means that the lookup failed with an error
    // set, an empty inner one that the key is absent. An absent keyword gives None, not a
    // KeyError.
    auto value = convert::dict_item(dict.get(), key.get());
    if (!value) return nullptr;
    if (!*value) Py_RETURN_NONE;
    return value->release();
  });
}

PyObject* m_getdesc(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return read_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table._getdesc()", {"actual"}, 0};
    PyObject* argv[1];
    bool actual = true;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg_opt(argv[0], "actual", actual)) return nullptr;
    const tabledesc::TableDesc current = desc(native);
    // Kept in a local because desc_to_pydict receives only a view of it.
    const std::string dir = dir_of(native);
    return desc_to_pydict(current, std::string_view(dir));
  });
}

PyObject* m_getsubtables(PyObject* self, PyObject*) {
  return method(self, [](Native& native) -> PyObject* {
    const tabledesc::TableDesc current = desc(native);
    std::string base;
    // The engine table's own directory is preferred; without an engine table the object's
    // directory serves as the base.
    if (auto table = engine_table(native)) {
      base = table->dir();
    } else {
      base = dir_of(native);
    }
    // Symbolic links resolved where the directory still exists.
    if (char* real = ::realpath(base.c_str(), nullptr)) {
      // realpath allocates its result with malloc, so it is copied before being freed. If it
      // fails, `base` stays as it was.
      base = real;
      std::free(real);
    }
    std::vector<std::string> stored;
    // Both calls fill the same list, so a path found in both records appears once, at its place
    // among the ordinary keywords. Keywords of columns are not searched.
    collect_subtables(current.keywords, stored);
    collect_subtables(current.private_keywords, stored);
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& path : stored) {
      // Resolved against `base` only now, after duplicates were removed, so two different
      // spellings of one subtable stay two entries.
      Ref item(text(record::resolve_subtable(path, base)));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace tavorine::py::table
