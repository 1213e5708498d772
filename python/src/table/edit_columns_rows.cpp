// Column and row edits from Python: addcols, removecols, removecol, addrows and
// removerows. They change the description, buffers and row count of the directory's
// shared writer state; the next flush writes the new layout (a rewrite for changed
// columns or removed rows, growth in place for appended rows).
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "values/tabledat.hpp"
#include "values/json.hpp"
#include "src/table/put.hpp"
#include "src/table/rows.hpp"
#include "text.hpp"

namespace tavorine::py::table {

namespace {

constexpr std::string_view kUnrecognized =
    "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)";

bool is_nonempty_str(PyObject* o) { return o != nullptr && PyUnicode_Check(o) && PyUnicode_GetLength(o) > 0; }

// The table-description dict of one of the three accepted forms (see addcols).
convert::PyResult<Ref> description_dict(PyObject* coldesc) {
  auto name = TV_TRY(convert::dict_item(coldesc, "name"));
  if (!name) return Ref::borrowed(coldesc);
  if (!PyUnicode_Check(name.get())) {
    raise(PyExc_TypeError, "addcols: 'name' must be a string");
    return convert::py_error();
  }
  Ref out(PyDict_New());
  if (!out) return convert::py_error();
  auto desc = TV_TRY(convert::dict_item(coldesc, "desc"));
  if (PyDict_Size(coldesc) == 2 && desc) {
    if (PyDict_SetItem(out.get(), name.get(), desc.get()) < 0) return convert::py_error();
    return out;
  }
  auto value_type = TV_TRY(convert::dict_item(coldesc, "valueType"));
  if (!value_type) {
    raise(PyExc_ValueError, kUnrecognized);
    return convert::py_error();
  }
  Ref column(PyDict_New());
  if (!column) return convert::py_error();
  Ref items(PyDict_Items(coldesc));
  if (!items) return convert::py_error();
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    PyObject* value = PyTuple_GET_ITEM(pair, 1);
    if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, "name") == 0) continue;
    if (PyDict_SetItem(column.get(), key, value) < 0) return convert::py_error();
  }
  // A tiled column of a named group gets a group of its own, named after the column.
  auto type = TV_TRY(convert::dict_item(column.get(), "dataManagerType"));
  auto group = TV_TRY(convert::dict_item(column.get(), "dataManagerGroup"));
  if (type && PyUnicode_Check(type.get()) && is_nonempty_str(group.get())) {
    std::string type_text, column_name;
    if (!extract(type.get(), type_text) || !extract(name.get(), column_name)) return convert::py_error();
    if (type_text.starts_with("Tiled")) {
      const std::string lower = text::ascii_lower(column_name);
      Ref lowered(PyUnicode_FromStringAndSize(lower.data(), static_cast<Py_ssize_t>(lower.size())));
      if (!lowered || PyDict_SetItemString(column.get(), "dataManagerGroup", lowered.get()) < 0) {
        return convert::py_error();
      }
    }
  }
  if (PyDict_SetItem(out.get(), name.get(), column.get()) < 0) return convert::py_error();
  return out;
}

// The names of `columns`: one str, or a sequence of str.
bool column_names(PyObject* columns, std::vector<std::string>& names) {
  if (PyUnicode_Check(columns)) {
    names.emplace_back();
    return arg(columns, "columns", names.back());
  }
  return arg(columns, "columns", names);
}

// Removes the named columns (each once) from the writer state; KeyError for a name the
// table lacks, checked before the write guard and again under the state's mutex.
PyObject* remove_columns(Native& native, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!col_index(native, name)) return nullptr;
  }
  auto inner = lock_detached(native.inner_mu);
  auto state = guarded_state(native);
  if (!state) return nullptr;
  auto locked = lock_detached(state->mu);
  auto& store = *state->store;
  std::vector<std::size_t> positions;
  for (const auto& name : names) {
    const auto it = std::find_if(store.desc.columns.begin(), store.desc.columns.end(),
                                 [&](const auto& c) { return c.name == name; });
    if (it == store.desc.columns.end()) return raise(PyExc_KeyError, fmt::format("no such column: {}", name));
    positions.push_back(static_cast<std::size_t>(it - store.desc.columns.begin()));
    if (auto removable = store.check_removable(positions.back()); !removable) {
      return raise(PyExc_RuntimeError, removable.error().message());
    }
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) store.removecol(*it);
  state->mark_edited();
  Py_RETURN_NONE;
}

// The view's shape[0] integers of type T into rows, each as a row number (an unsigned one past
// the signed range as the largest, past every table's end).
template <class T>
void buffer_numbers(const Py_buffer& view, std::vector<std::int64_t>& rows) {
  const auto* at = static_cast<const char*>(view.buf);
  const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : static_cast<Py_ssize_t>(sizeof(T));
  rows.resize(static_cast<std::size_t>(view.shape[0]));
  for (std::size_t i = 0; i < rows.size(); ++i, at += stride) {
    T value;
    std::memcpy(&value, at, sizeof value);
    if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
      // Past the signed range: out of range of every table, as a huge Python int is.
      rows[i] = value > static_cast<T>(std::numeric_limits<std::int64_t>::max()) ? std::numeric_limits<std::int64_t>::max()
                                                                                : static_cast<std::int64_t>(value);
    } else {
      rows[i] = static_cast<std::int64_t>(value);
    }
  }
}

// The row numbers of a one-dimensional buffer of native integers (a NumPy index array,
// array.array): read as they lie, without a Python object per element. False, with no
// error set, for any other object, which the sequence road then takes.
bool integer_buffer(PyObject* rownrs, std::vector<std::int64_t>& rows) {
  if (!PyObject_CheckBuffer(rownrs) || PyBytes_Check(rownrs) || PyByteArray_Check(rownrs)) return false;
  Py_buffer view;
  if (PyObject_GetBuffer(rownrs, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
    PyErr_Clear();
    return false;
  }
  std::string_view format = view.format != nullptr ? view.format : "B";
  if (!format.empty() && (format.front() == '@' || format.front() == '=' ||
                          (format.front() == '<' && std::endian::native == std::endian::little))) {
    format.remove_prefix(1);
  }
  bool taken = view.ndim == 1 && format.size() == 1;
  if (taken) {
    // The standard sizes of the '=' and '<' forms are those of the native ones on the
    // platforms this builds for; the item size decides the width.
    const bool is_signed = std::string_view("bhilq").find(format[0]) != std::string_view::npos;
    const bool is_unsigned = std::string_view("BHILQ").find(format[0]) != std::string_view::npos;
    switch ((is_signed || is_unsigned) ? view.itemsize : 0) {
      case 1: is_signed ? buffer_numbers<std::int8_t>(view, rows) : buffer_numbers<std::uint8_t>(view, rows); break;
      case 2: is_signed ? buffer_numbers<std::int16_t>(view, rows) : buffer_numbers<std::uint16_t>(view, rows); break;
      case 4: is_signed ? buffer_numbers<std::int32_t>(view, rows) : buffer_numbers<std::uint32_t>(view, rows); break;
      case 8: is_signed ? buffer_numbers<std::int64_t>(view, rows) : buffer_numbers<std::uint64_t>(view, rows); break;
      default: taken = false;
    }
  }
  PyBuffer_Release(&view);
  return taken;
}

// Row numbers as given; a negative one counts from the end, resolved once the row count
// is known. A number beyond the signed 64-bit range is past every table's end.
bool row_numbers(PyObject* rownrs, std::vector<std::int64_t>& rows) {
  if (integer_buffer(rownrs, rows)) return true;
  auto refuse = [] {
    PyErr_Clear();
    raise(PyExc_TypeError, "rownrs must be a sequence of integers");
    return false;
  };
  if (PyUnicode_Check(rownrs) || PyBytes_Check(rownrs) || !PySequence_Check(rownrs)) return refuse();
  Ref fast(PySequence_Fast(rownrs, "rownrs must be a sequence of integers"));
  if (!fast) return refuse();
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  rows.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast.get(), i);
    if (PyBool_Check(item) || !PyIndex_Check(item)) return refuse();
    Ref index(PyNumber_Index(item));
    if (!index) return refuse();
    int overflow = 0;
    const long long row = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (PyErr_Occurred() || overflow < 0) return refuse();
    rows.push_back(overflow > 0 ? std::numeric_limits<std::int64_t>::max() : row);
  }
  return true;
}

}  // namespace

PyObject* m_addcols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.addcols()", {"coldesc", "dminfo"}, 1};
    PyObject* argv[2];
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    if (!PyDict_Check(argv[0])) {
      return raise(PyExc_TypeError, fmt::format("argument 'coldesc': '{}' object cannot be converted to 'PyDict'",
                                                type_name(argv[0])));
    }
    if (!guarded_state_locked(native)) return nullptr;
    auto dict = description_dict(argv[0]);
    if (!dict) return nullptr;
    auto record = convert::dict_to_table_record(dict->get(), {convert::ValueForm::Kind::Description, {}});
    if (!record) return nullptr;
    auto parsed = tabledesc::table_desc_from_record(*record);
    if (!parsed) return raise(PyExc_RuntimeError, parsed.error().message());
    if (argv[1] != nullptr && argv[1] != Py_None) {
      if (!PyDict_Check(argv[1])) return raise(PyExc_TypeError, "dminfo must be a dict");
      auto info = convert::dict_to_table_record(argv[1]);
      if (!info) return nullptr;
      if (auto applied = tabledesc::apply_dminfo(*info, parsed->columns); !applied) {
        return raise_dm_error(applied.error());
      }
    }
    auto inner = lock_detached(native.inner_mu);
    auto state = guarded_state(native);
    if (!state) return nullptr;
    auto locked = lock_detached(state->mu);
    auto& store = *state->store;
    // Nothing is added unless every name is new to the table and to the added set.
    for (std::size_t i = 0; i < parsed->columns.size(); ++i) {
      const auto& name = parsed->columns[i].name;
      const bool repeated = std::any_of(parsed->columns.begin(), parsed->columns.begin() + static_cast<std::ptrdiff_t>(i),
                                        [&](const auto& c) { return c.name == name; });
      if (repeated || store.desc.column(name) != nullptr) {
        return raise(PyExc_ValueError, fmt::format("addcols: column {} already exists", name));
      }
      // A column whose storage cannot be made is refused now, not when a flush meets it.
      if (auto storable = store.check_new_column(parsed->columns[i]); !storable) {
        return raise(PyExc_ValueError, fmt::format("addcols: {}", storable.error().message()));
      }
    }
    for (auto& column : parsed->columns) {
      if (auto added = store.addcol(std::move(column)); !added) return raise_engine(added.error());
    }
    state->mark_edited();
    Py_RETURN_NONE;
  });
}

PyObject* m_removecols(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.removecols()", {"columns"}, 1};
    PyObject* argv[1];
    std::vector<std::string> names;
    if (!match_args(sig, args, nargs, kwnames, argv) || !column_names(argv[0], names)) return nullptr;
    return remove_columns(native, names);
  });
}

PyObject* m_removecol(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.removecol()", {"column"}, 1};
    PyObject* argv[1];
    std::vector<std::string> names(1);
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "column", names[0])) return nullptr;
    return remove_columns(native, names);
  });
}

PyObject* m_addrows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.addrows()", {"n"}, 1};
    PyObject* argv[1];
    std::uint64_t n = 0;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "n", n)) return nullptr;
    auto inner = lock_detached(native.inner_mu);
    auto state = guarded_state(native);
    if (!state) return nullptr;
    auto locked = lock_detached(state->mu);
    auto& store = *state->store;
    std::uint64_t total = 0;
    if (__builtin_add_overflow(store.nrow, n, &total) || total >= tabledat::kMaxWritableRows) {
      return raise(PyExc_ValueError, fmt::format("addrows: {} + {} rows exceed the largest row count a table can hold ({})",
                                                 store.nrow, n, tabledat::kMaxWritableRows - 1));
    }
    const std::uint64_t before = store.nrow;
    store.nrow = total;
    // Rows the next flush could not write are not added.
    if (auto writable = store.check_rows_writable(); !writable) {
      store.nrow = before;
      return raise(PyExc_RuntimeError, writable.error().message());
    }
    state->mark_edited();
    Py_RETURN_NONE;
  });
}

PyObject* m_removerows(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return edit_method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.removerows()", {"rownrs"}, 1};
    PyObject* argv[1];
    std::vector<std::int64_t> numbers;
    if (!match_args(sig, args, nargs, kwnames, argv) || !row_numbers(argv[0], numbers)) return nullptr;
    auto inner = lock_detached(native.inner_mu);
    auto state = guarded_state(native);
    if (!state) return nullptr;
    auto locked = lock_detached(state->mu);
    auto& store = *state->store;
    std::vector<std::uint64_t> rows;
    rows.reserve(numbers.size());
    for (const std::int64_t number : numbers) {
      const auto row = row_from_end(number, store.nrow);
      if (!row || *row >= store.nrow) {
        return row_out_of_range(number, store.nrow);
      }
      rows.push_back(*row);
    }
    if (rows.empty()) Py_RETURN_NONE;
    if (auto removable = store.check_rows_removable(); !removable) {
      return raise(PyExc_RuntimeError, removable.error().message());
    }
    // The store renumbers its buffered rows and remembers which stored rows are gone; the
    // flush copies the kept stored rows straight from the files, so nothing is read or
    // buffered here and a column that cannot be read fails the flush, not this call.
    if (const auto column = store.staged_column()) {
      if (auto refused = settle_staged(*state, *column)) return raise_failure(*refused);
    }
    store.drop_rows(std::move(rows));
    state->mark_edited();
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::table
