// Methods that act on a whole table: copy (handed to the utilities of `tables`), the
// imaging columns of a MeasurementSet (add, remove, channel selection) and the ASCII
// export toascii.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <complex>
#include <cstdlib>
#include <type_traits>
#include <variant>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/convert/convert.hpp"
#include "src/helpers/helpers.hpp"
#include "src/table/module.hpp"
#include "src/table/open.hpp"
#include "src/table/state.hpp"
#include "table/ascii.hpp"
#include "text.hpp"
#include "values/datafile.hpp"
#include "values/json.hpp"

namespace tavorine::py::table {

PyObject* m_copy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.copy()",
                                   {"new_table_name", "deep", "valuecopy", "dminfo", "_endian", "_memorytable",
                                    "_copynorows"},
                                   1};
    PyObject* argv[7] = {};
    bool deep = false;
    if (!match_args(sig, args, nargs, kwnames, argv) ||
        !helpers::copy_flags(argv[1], argv[2], argv[4], argv[5], argv[6], deep))
      return nullptr;
    // A query result's rows are written out first, in its order, into a scratch table
    // that goes again once copied. Any other table is copied as it is on disk: cells a
    // writable object still buffers are not copied.
    Ref scratch;
    if (native.reference) {
      scratch = Ref(materialise_result(native));
      if (!scratch) return nullptr;
    }
    Ref name(PyObject_CallMethod(scratch ? scratch.get() : self, "name", nullptr));
    if (!name) return nullptr;
    if (!PyUnicode_Check(name.get())) return raise(PyExc_TypeError, "name() must return a str");
    PyObject* copied = helpers::tablecopy(name.get(), argv[0], deep, argv[3]);
    // The scratch object is the only one of its writer state: dropping it removes the
    // directory now. The copy's error, if any, waits meanwhile.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    scratch = Ref();
    PyErr_Restore(type, value, traceback);
    return copied;
  });
}

}  // namespace tavorine::py::table

// ---- imaging columns ------------------------------------------------------------------------

namespace tavorine::py::table {

namespace {

constexpr const char* kImagingColumns[] = {"MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"};

bool has_column(const tabledesc::TableDesc& desc, std::string_view name) {
  for (const auto& column : desc.columns)
    if (column.name == name) return true;
  return false;
}

bool set_str(PyObject* dict, const char* key, const char* value) {
  Ref text(PyUnicode_FromString(value));
  return text && PyDict_SetItemString(dict, key, text.get()) == 0;
}

// table.addcols({name: desc}).
bool add_column(PyObject* self, const char* name, PyObject* desc) {
  Ref columns(PyDict_New());
  if (!columns || PyDict_SetItemString(columns.get(), name, desc) < 0) return false;
  Ref done(PyObject_CallMethod(self, "addcols", "(O)", columns.get()));
  return static_cast<bool>(done);
}

// The channel count of DATA's description: the first extent of its "shape" (NumPy
// order, channels first); none when the description has no usable shape.
std::optional<long long> channel_count(PyObject* data_desc) {
  const Ref found = convert::dict_item(data_desc, "shape").value_or(Ref());
  PyObject* shape = found.get();
  if (shape == nullptr || !PySequence_Check(shape) || PySequence_Size(shape) < 1) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref first(PySequence_GetItem(shape, 0));
  const long long n = first ? PyLong_AsLongLong(first.get()) : -1;
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return n < 0 ? 0 : n;
}

// IMAGING_WEIGHT: one float per channel, or a vector of free length when DATA has no
// fixed shape (a fixed shape with no channels could hold no weights at all).
PyObject* imaging_weight_desc(std::optional<long long> channels) {
  Ref desc(PyDict_New());
  if (!desc) return nullptr;
  PyObject* d = desc.get();
  Ref zero(PyLong_FromLong(0));
  Ref four(PyLong_FromLong(4));
  Ref one(PyLong_FromLong(1));
  Ref keywords(PyDict_New());
  if (!zero || !four || !one || !keywords || !set_str(d, "valueType", "float") ||
      !set_str(d, "dataManagerType", "TiledShapeStMan") || !set_str(d, "dataManagerGroup", "imagingweight") ||
      PyDict_SetItemString(d, "option", four.get()) < 0 || PyDict_SetItemString(d, "maxlen", zero.get()) < 0 ||
      !set_str(d, "comment", "") || PyDict_SetItemString(d, "ndim", one.get()) < 0)
    return nullptr;
  if (channels && *channels > 0) {
    Ref shape(Py_BuildValue("[L]", *channels));
    if (!shape || PyDict_SetItemString(d, "shape", shape.get()) < 0) return nullptr;
  }
  if (PyDict_SetItemString(d, "_c_order", Py_True) < 0 || PyDict_SetItemString(d, "keywords", keywords.get()) < 0)
    return nullptr;
  return desc.release();
}

}  // namespace

PyObject* m_channel_selection_rows(PyObject* self, PyObject*) {
  return method(self, [&](Native& native) -> PyObject* {
    Ref numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return nullptr;
    const std::string spw = dir_of(native) + "/SPECTRAL_WINDOW";
    struct stat st;
    std::vector<long long> pairs;
    if (::stat((spw + "/table.dat").c_str(), &st) == 0) {
      Ref path(str_lossy(spw));
      Ref table(path ? factory_body(path.get(), nullptr, 0, nullptr, true, nullptr) : nullptr);
      if (!table) return nullptr;
      if (col_index(native_of(table.get()), "NUM_CHAN")) {
        Ref column(PyObject_CallMethod(table.get(), "getcol", "s", "NUM_CHAN"));
        if (!column) return nullptr;
        // Int cells give their value, Int64 cells their low 32 bits, others 0.
        Ref dtype(PyObject_GetAttrString(column.get(), "dtype"));
        Ref kind(dtype ? PyObject_GetAttrString(dtype.get(), "kind") : nullptr);
        PyErr_Clear();
        const bool integer = kind && PyUnicode_Check(kind.get()) && PyUnicode_CompareWithASCIIString(kind.get(), "i") == 0;
        Ref values(PySequence_List(column.get()));
        if (!values) return nullptr;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) {
          long long count = 0;
          if (integer) {
            count = static_cast<std::int32_t>(PyLong_AsUnsignedLongLongMask(PyList_GET_ITEM(values.get(), i)));
            if (PyErr_Occurred()) return nullptr;
          }
          pairs.push_back(0);
          pairs.push_back(count);
        }
      }
    }
    if (pairs.empty()) pairs = {0, 0};
    Ref list(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      PyObject* item = PyLong_FromLongLong(pairs[i]);
      if (item == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    Ref array(PyObject_CallMethod(numpy.get(), "asarray", "(O)", list.get()));
    Ref shaped(array ? PyObject_CallMethod(array.get(), "reshape", "(nn)", static_cast<Py_ssize_t>(pairs.size() / 2),
                                           Py_ssize_t{2})
                     : nullptr);
    return shaped ? PyObject_CallMethod(shaped.get(), "astype", "s", "int32") : nullptr;
  });
}

PyObject* m_add_imaging_columns_impl(PyObject* self, PyObject*) {
  return method(self, [&](Native& native) -> PyObject* {
    const tabledesc::TableDesc current = desc(native);
    if (!has_column(current, "DATA")) return raise(PyExc_ValueError, "Column DATA does not exist");
    Ref data(PyObject_CallMethod(self, "getcoldesc", "s", "DATA"));
    if (!data) return nullptr;
    if (!PyDict_Check(data.get())) return raise(PyExc_TypeError, "getcoldesc must return a dict");
    const auto type_entry = convert::dict_item(data.get(), "dataManagerType");
    if (!type_entry) return nullptr;
    PyObject* type = type_entry->get();
    const bool tiled = type != nullptr && PyUnicode_Check(type) &&
                       PyUnicode_Tailmatch(type, Ref(PyUnicode_FromString("Tiled")).get(), 0, PY_SSIZE_T_MAX, -1) == 1;
    Ref added(PyList_New(0));
    if (!added) return nullptr;
    static constexpr std::pair<const char*, const char*> kData[] = {
        {"MODEL_DATA", "The model data column"}, {"CORRECTED_DATA", "The corrected data column"}};
    bool model_added = false;
    for (const auto& [name, comment] : kData) {
      if (has_column(current, name)) continue;
      PyObject* d = data.get();
      if (PyDict_Contains(d, Ref(PyUnicode_FromString("keywords")).get()) == 1 &&
          PyDict_DelItemString(d, "keywords") < 0)
        return nullptr;
      if (!set_str(d, "name", name) || !set_str(d, "comment", comment) || !set_str(d, "dataManagerGroup", name) ||
          (!tiled && !set_str(d, "dataManagerType", "TiledShapeStMan")) || !add_column(self, name, d))
        return nullptr;
      Ref text(PyUnicode_FromString(name));
      if (!text || PyList_Append(added.get(), text.get()) < 0) return nullptr;
      model_added = model_added || std::string_view(name) == "MODEL_DATA";
    }
    if (!has_column(current, "IMAGING_WEIGHT")) {
      Ref weight(imaging_weight_desc(channel_count(data.get())));
      if (!weight || !add_column(self, "IMAGING_WEIGHT", weight.get())) return nullptr;
      Ref text(PyUnicode_FromString("IMAGING_WEIGHT"));
      if (!text || PyList_Append(added.get(), text.get()) < 0) return nullptr;
    }
    if (model_added) {
      Ref rows(PyObject_CallMethod(self, "channel_selection_rows", nullptr));
      if (!rows) return nullptr;
      Ref done(PyObject_CallMethod(self, "putcolkeyword", "ssO", "MODEL_DATA", "CHANNEL_SELECTION", rows.get()));
      if (!done) return nullptr;
    }
    Ref flushed(PyObject_CallMethod(self, "flush", nullptr));
    if (!flushed) return nullptr;
    return added.release();
  });
}

PyObject* m_remove_imaging_columns_impl(PyObject* self, PyObject*) {
  return method(self, [&](Native& native) -> PyObject* {
    const tabledesc::TableDesc current = desc(native);
    Ref removed(PyList_New(0));
    if (!removed) return nullptr;
    for (const char* name : kImagingColumns) {
      if (!has_column(current, name)) continue;
      Ref text(PyUnicode_FromString(name));
      if (!text || PyList_Append(removed.get(), text.get()) < 0) return nullptr;
    }
    if (PyList_GET_SIZE(removed.get()) == 0) return removed.release();
    Ref done(PyObject_CallMethod(self, "removecols", "(O)", removed.get()));
    if (!done) return nullptr;
    Ref flushed(PyObject_CallMethod(self, "flush", nullptr));
    if (!flushed) return nullptr;
    return removed.release();
  });
}

}  // namespace tavorine::py::table

// ---- ASCII export -------------------------------------------------------------------------

namespace tavorine::py::table {

namespace {

using types::RecordValue;
using types::ValueKind;

char ascii_letter(const std::vector<RecordValue>& cells) {
  if (cells.empty()) return 'S';
  switch (cells.front().kind()) {
    case ValueKind::Double: return 'D';
    case ValueKind::Float: return 'R';
    case ValueKind::Complex:
    case ValueKind::DComplex: return 'X';
    case ValueKind::UChar:
    case ValueKind::Short:
    case ValueKind::UShort:
    case ValueKind::Int:
    case ValueKind::UInt:
    case ValueKind::Int64: return 'I';
    default: return 'S';
  }
}

void append_cell(std::string& out, const RecordValue& cell) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          out += v ? '1' : '0';
        } else if constexpr (std::is_integral_v<V>) {
          out += std::to_string(v);
        } else if constexpr (std::is_same_v<V, float>) {
          ascii::append_float(out, v);
        } else if constexpr (std::is_same_v<V, double>) {
          ascii::append_double(out, v);
        } else if constexpr (std::is_same_v<V, std::complex<float>>) {
          ascii::append_float(out, v.real());
          out += ' ';
          ascii::append_float(out, v.imag());
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          ascii::append_double(out, v.real());
          out += ' ';
          ascii::append_double(out, v.imag());
        } else if constexpr (std::is_same_v<V, std::string>) {
          ascii::append_text(out, v);
        } else if constexpr (std::is_same_v<V, types::TablePath>) {
          ascii::append_text(out, v.path);
        } else {
          // Records and arrays have no token of their own: their compact JSON text.
          ascii::append_text(out, json::to_json(cell));
        }
      },
      cell.payload());
}

// Writes the text to `path` whole or not at all: a regular file (or a new one) is
// replaced through a temporary beside it, so that a failed write (a full disk) leaves
// neither a partial file nor a changed one; a symbolic link is followed to the file it
// names. Anything else (a device, a FIFO, a socket, a directory) is refused untouched: a
// FIFO nobody reads would block the call. The error text on failure.
std::optional<std::string> write_ascii_file(const std::string& path, std::string_view text) {
  std::string target = path;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  if (::stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return text::os_error(text::not_regular_error(st.st_mode));
  if (auto written = datafile::write_atomic(target, text); !written) return written.error().message();
  return std::nullopt;
}

}  // namespace

PyObject* m_toascii(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return method(self, [&](Native& native) -> PyObject* {
    static constexpr Signature sig{"table.toascii()", {"filename", "columnnames"}, 1};
    PyObject* argv[2] = {};
    std::string path;
    std::vector<std::string> names;
    if (!match_args(sig, args, nargs, kwnames, argv) || !convert::path_string(argv[0], path)) return nullptr;
    if (argv[1] != nullptr && argv[1] != Py_None) {
      if (!arg(argv[1], "columnnames", names)) return nullptr;
    } else {
      for (const auto& column : desc(native).columns) names.push_back(column.name);
    }
    std::vector<ColumnRef> refs;
    for (const std::string& name : names) {
      const auto index = col_index(native, name);
      if (!index) return nullptr;
      refs.push_back({*index, name});
    }
    // Every column from one view of the table: another thread's edit comes before or
    // after all of them, and their rows are counted in that view.
    auto read = [&] {
      Detached detached;
      return read_whole_columns(native, refs);
    }();
    if (!read) return raise_failure(read.error());
    const std::vector<std::vector<RecordValue>>& columns = *read;
    const std::uint64_t n = columns.empty() ? row_count(native) : columns.front().size();
    std::vector<char> letters;
    for (const auto& cells : columns) letters.push_back(ascii_letter(cells));
    std::string out;
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (k) out += ' ';
      ascii::append_text(out, names[k]);
    }
    out += '\n';
    for (std::size_t k = 0; k < letters.size(); ++k) (out += (k ? " " : "")) += letters[k];
    out += '\n';
    for (std::uint64_t r = 0; r < n; ++r) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        if (k) out += ' ';
        append_cell(out, columns[k][r]);
      }
      out += '\n';
    }
    if (auto failed = write_ascii_file(path, out)) {
      return raise(PyExc_ValueError, fmt::format("cannot write {}: {}", path, *failed));
    }
    Py_RETURN_NONE;
  });
}

}  // namespace tavorine::py::table
