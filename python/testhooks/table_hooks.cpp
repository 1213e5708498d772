// A test-only extension module (built beside tavorine, never installed) that writes
// small table directories through the storage managers' own encoders, for the tests of
// the `table` class.
//
//   make_table(path, nrow, columns, keywords=None, private_keywords=None, lock=True,
//              big_endian=False, ssm_layout=None)
//
// columns: a list of tuples (name, data type name, manager, shape, cells[, keywords])
//   manager: "StandardStMan", "IncrementalStMan", "TiledColumnStMan", "TiledShapeStMan"
//   shape:   None for a scalar column, "var" for an array column without a fixed shape
//            ("var2": one of 2 dimensions), or the fixed shape in stored order (first
//            axis fastest); {"direct": shape} for a fixed shape with the option Direct,
//            whose cells a StandardStMan keeps in its buckets
//   cells:   one Python value per row (None: never written), converted like keyword
//            values and cast to the column's type
// keywords: a dict; strings beginning "Table: " become subtable references.
// lock: write table.lock with a synchronisation record holding nrow.
// big_endian: the data files in big-endian byte order (table.dat's flag says so).
// ssm_layout: how every StandardStMan is laid out (testing::SsmLayout), a dict of any of
//   bucket_size, min_bucket_size, rows_per_bucket (a list: one entry per index),
//   column_index (a list: each column's index), array_file_version, header_version,
//   cells_by_row, fill (a list: rows of the buckets in turn), name.
//
// For reads through reference objects over row lists that no query makes (rows
// repeated, rows the source does not have), the module also registers the table class
// of the binding's library under its own type (tests of writable objects use tavorine's):
//
//   table(...)           the factory, as tables.table
//   reference(t, rows)   a reference object over those rows of t (a table of this module)
#include "src/convert/convert.hpp"
#include "src/table/open.hpp"
#include "src/table/state.hpp"
#include "table/lockfile.hpp"
#include "table_fixture.hpp"

namespace {

using namespace tavorine;
using py::Ref;
using types::ArrayData;
using types::ArrayValue;
using types::DataType;
using types::RecordValue;
using types::TableRecord;

std::optional<DataType> data_type_named(std::string_view name) {
  for (int code = 0; code < types::kDataTypeCodeCount; ++code) {
    auto type = types::data_type_from_code(code);
    if (type && types::data_type_name(*type) == name) return type;
  }
  return std::nullopt;
}

// Elements cast one by one to the column's element type.
ArrayValue cast_array(const ArrayValue& array, DataType type) {
  ArrayValue out;
  out.shape = array.shape;
  const auto kind = types::element_kind_of(type);
  out.data = types::empty_array_data(*kind);
  std::visit(
      [&](auto& elements) {
        using Elem = typename std::decay_t<decltype(elements)>::value_type;
        for (const RecordValue& element : array.elements()) {
          const RecordValue cast = py::convert::cast_scalar_to(type, element);
          std::visit(
              [&](const auto& scalar) {
                using Scalar = std::decay_t<decltype(scalar)>;
                if constexpr (std::is_constructible_v<Elem, Scalar>) elements.push_back(Elem(scalar));
                else elements.push_back(Elem{});
              },
              cast.payload());
        }
      },
      out.data.storage());
  return out;
}

// Strings "Table: X" become subtable references, in nested records too.
void mark_subtables(TableRecord& record) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    RecordValue& value = record.values[i];
    if (auto* nested = value.get_if<TableRecord>()) {
      mark_subtables(*nested);
    } else if (auto* text = value.get_if<std::string>(); text && text->starts_with("Table: ")) {
      value = types::TablePath{text->substr(7)};
      record.desc.fields[i].data_type = DataType::Table;
    }
  }
}

bool keywords_of(PyObject* dict, TableRecord& out) {
  if (dict == nullptr || dict == Py_None) return true;
  auto record = py::convert::dict_to_table_record(dict);
  if (!record) return false;
  out = std::move(*record);
  mark_subtables(out);
  return true;
}

bool column_of(PyObject* column_tuple, testing::FixtureColumn& out, std::string& manager) {
  PyObject *name, *type_name, *dm, *shape, *cells, *keywords = nullptr;
  if (!PyArg_ParseTuple(column_tuple, "OOOOO|O", &name, &type_name, &dm, &shape, &cells, &keywords)) return false;
  std::string column, type_text;
  if (!py::extract(name, column) || !py::extract(type_name, type_text) || !py::extract(dm, manager)) return false;
  const auto type = data_type_named(type_text);
  if (!type) {
    py::raise(PyExc_ValueError, "unknown data type " + type_text);
    return false;
  }
  if (shape == Py_None) {
    out.desc = testing::TableFixture::scalar(column, *type, manager);
  } else if (PyUnicode_Check(shape)) {
    out.desc = testing::TableFixture::array(column, *type, manager, std::nullopt);
    std::string form;
    if (!py::extract(shape, form)) return false;
    if (form.size() > 3) out.desc.ndim = std::stoi(form.substr(3));
  } else {
    Ref direct;
    if (PyDict_Check(shape)) {
      auto found = py::convert::dict_item(shape, "direct");
      if (!found) return false;
      direct = std::move(*found);
      if (!direct || PyDict_Size(shape) != 1) {
        py::raise(PyExc_ValueError, "a shape dict holds only \"direct\"");
        return false;
      }
    }
    std::vector<std::int64_t> extents;
    if (!py::extract(direct ? direct.get() : shape, extents)) return false;
    out.desc = testing::TableFixture::array(column, *type, manager, extents, static_cast<bool>(direct));
  }
  if (!keywords_of(keywords, out.desc.keywords)) return false;
  Ref items(PySequence_List(cells));
  if (!items) return false;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    if (item == Py_None) {
      out.cells.emplace_back(std::nullopt);
      continue;
    }
    auto value = py::convert::pyobject_to_record(item);
    if (!value) return false;
    if (const auto* array = value->get_if<ArrayValue>()) {
      out.cells.emplace_back(RecordValue(cast_array(*array, *type)));
    } else {
      out.cells.emplace_back(py::convert::cast_scalar_to(*type, *value));
    }
  }
  return true;
}

// The entries of an ssm_layout dict; unknown keys are refused.
bool layout_of(PyObject* dict, testing::SsmLayout& out) {
  if (dict == nullptr || dict == Py_None) return true;
  if (!PyDict_Check(dict)) {
    py::raise(PyExc_TypeError, "ssm_layout must be a dict");
    return false;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string name;
    if (!py::extract(key, name)) return false;
    std::vector<std::uint64_t> list;
    bool ok = false;
    if (name == "bucket_size") ok = py::extract(value, out.bucket_size);
    else if (name == "min_bucket_size") ok = py::extract(value, out.min_bucket_size);
    else if (name == "array_file_version") ok = py::extract(value, out.array_file_version);
    else if (name == "header_version") ok = py::extract(value, out.header_version);
    else if (name == "name") ok = py::extract(value, out.name);
    else if (name == "cells_by_row") ok = py::extract(value, out.cells_by_row);
    else if (name == "rows_per_bucket" || name == "column_index" || name == "fill") {
      ok = py::extract(value, list);
      auto& to = name == "rows_per_bucket" ? out.rows_per_bucket : name == "fill" ? out.fill : out.column_index;
      to.assign(list.begin(), list.end());
    } else {
      py::raise(PyExc_ValueError, "unknown ssm_layout entry " + name);
      return false;
    }
    if (!ok) return false;
  }
  return true;
}

PyObject* make_table(PyObject*, PyObject* args, PyObject* kwargs) {
  return py::boundary([&]() -> PyObject* {
    static const char* names[] = {"path", "nrow", "columns", "keywords", "private_keywords", "lock", "big_endian",
                                  "ssm_layout", nullptr};
    PyObject* path_bytes = nullptr;  // the file-system encoding of the path
    unsigned long long nrow = 0;
    PyObject *columns, *keywords = nullptr, *private_keywords = nullptr;
    int lock = 1;
    int big_endian = 0;
    PyObject* layout_dict = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&KO|OOppO", const_cast<char**>(names),
                                     PyUnicode_FSConverter, &path_bytes, &nrow, &columns,
                                     &keywords, &private_keywords, &lock, &big_endian, &layout_dict)) {
      return nullptr;
    }
    Ref owned_path(path_bytes);
    testing::SsmLayout layout;
    if (!layout_of(layout_dict, layout)) return nullptr;
    const std::string path = PyBytes_AS_STRING(path_bytes);
    testing::TableFixture fx(big_endian != 0, nrow);
    Ref column_tuples(PySequence_List(columns));
    if (!column_tuples) return nullptr;
    // Consecutive StandardStMan / IncrementalStMan columns share one manager.
    std::vector<testing::FixtureColumn> group;
    std::string group_manager;
    auto flush_group = [&] {
      if (group.empty()) return;
      if (group_manager == "IncrementalStMan") fx.ism(group);
      else fx.ssm(group, layout);
      group.clear();
    };
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(column_tuples.get()); ++i) {
      testing::FixtureColumn column;
      std::string manager;
      if (!column_of(PyList_GET_ITEM(column_tuples.get(), i), column, manager)) return nullptr;
      if (manager.starts_with("Tiled")) {
        flush_group();
        fx.tiled(manager, column);
        continue;
      }
      if (manager != group_manager) flush_group();
      group_manager = manager;
      group.push_back(std::move(column));
    }
    flush_group();
    if (!keywords_of(keywords, fx.desc().keywords) || !keywords_of(private_keywords, fx.desc().private_keywords)) {
      return nullptr;
    }
    fx.write(path);
    if (lock) {
      lockfile::TableSyncData sync;
      sync.nrrow = nrow;
      sync.nrcolumn = static_cast<std::int32_t>(fx.desc().columns.size());
      testing::TableFixture::write_file(path + "/table.lock",
                                        testing::TableFixture::lock_file_bytes(sync));
    }
    Py_RETURN_NONE;
  });
}

// The table class of this module, checked.
bool is_table(PyObject* object) {
  if (PyObject_TypeCheck(object, reinterpret_cast<PyTypeObject*>(py::table::table_type()))) return true;
  py::raise(PyExc_TypeError, "expected a table of the hook module");
  return false;
}

PyObject* reference(PyObject*, PyObject* args) {
  return py::boundary([&]() -> PyObject* {
    PyObject *object, *row_list;
    std::vector<std::int64_t> rows;
    if (!PyArg_ParseTuple(args, "OO", &object, &row_list) || !is_table(object) || !py::extract(row_list, rows)) {
      return nullptr;
    }
    auto source = py::table::core_source(py::table::native_of(object));
    if (!source) return nullptr;
    std::vector<std::uint64_t> source_rows(rows.begin(), rows.end());
    auto view = std::make_shared<const table::Table>(table::Table::reference(std::move(source), std::move(source_rows)));
    return py::table::new_table_object(py::table::reference_native(std::move(view)));
  });
}

PyMethodDef kHooks[] = {
    {"table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(py::table::factory)),
     METH_FASTCALL | METH_KEYWORDS, nullptr},
    {"reference", reference, METH_VARARGS, nullptr},
    {"make_table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(make_table)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_table_hooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__tavorine_table_hooks(void) {
  PyObject* module = PyModule_Create(&kDef);
#if PY_VERSION_HEX >= 0x030D0000 && defined(Py_GIL_DISABLED)
  if (module != nullptr) PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
  return module;
}
