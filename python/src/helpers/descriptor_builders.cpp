/*
 * Argument objects enter through the builders, are matched into argv slots, converted, and leave
 * as nested dicts. The output of one builder feeds the next: the column builders return {"name",
 * "desc"} pairs, maketabdesc folds such pairs into one dict from name to description, and
 * makedminfo walks that dict to gather columns by data-manager group. The caller's keywords and
 * desc objects are stored by reference, not copied. Failure travels upward as null or false with
 * the Python error already set, so each caller just stops and returns.
 */
#include "src/helpers/helpers.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "src/convert/convert.hpp"

namespace tavorine::py::helpers {

namespace {

// The data-manager name of columns that name none, as type and as group.
constexpr const char* kDefaultManager = "StandardStMan";

// A str entry of a column description, or the default manager name when the entry is
// missing, empty or not a str.
Ref manager_name_entry(PyObject* column_desc, const char* key) {
  // An empty result is a failed lookup and is passed on as a null Ref, while a null Ref inside the
  // result means an absent key and leads to the default. An entry of "" or 5 thus reads as
  // StandardStMan, and null from here means failure.
  auto found = convert::dict_item(column_desc, key);
  if (!found) return {};
  Ref value = std::move(*found);
  if (value && PyUnicode_Check(value.get()) && PyUnicode_GetLength(value.get()) > 0) return value;
  return Ref(PyUnicode_FromString(kDefaultManager));
}

// ---- arguments --------------------------------------------------------------------------

// A dict, or (when `optional`) None or absent, which leave `out` null.
bool dict_arg(PyObject* o, const char* name, PyObject*& out, bool optional = true) {
  // With optional false this test is skipped, so None ends in the TypeError and o must not be
  // null; makedminfo relies on match_args having filled its required tabdesc slot.
  if (optional && (o == nullptr || o == Py_None)) return true;
  if (PyDict_Check(o)) {
    out = o;
    return true;
  }
  raise(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyDict'", type_name(o)));
  return wrap_arg_error(name);
}

// A null value stands for an object whose creation failed with the error set, so callers can pass
// a creating call's result straight in. The dict takes its own reference and the caller keeps its
// own.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  return value != nullptr && PyDict_SetItemString(dict, key, value) == 0;
}

// For values created in the call itself: PyDict_SetItemString does not steal the reference, so
// owned drops the creator's one, on success and failure alike. Borrowed objects such as Py_True
// must go through set_item instead.
bool set_new_item(PyObject* dict, const char* key, PyObject* value) {
  Ref owned(value);
  return set_item(dict, key, owned.get());
}

// The parts shared by the scalar and the array column description.
struct ColumnArgs {
  std::string valuetype;
  // Stays empty in the description when not given; makedminfo later reads an empty manager name as
  // the default.
  std::string datamanagertype;
  std::string datamanagergroup;
  std::int64_t options = 0;
  std::int64_t maxlen = 0;
  std::string comment;
  PyObject* keywords = nullptr;  // borrowed; null for a new empty dict
};

// Reads seven consecutive slots, so both column signatures must end with these seven names in this
// order: makescacoldesc passes argv + 2 of 9 slots, makearrcoldesc argv + 4 of 11.
bool column_args(PyObject* const* argv, ColumnArgs& a) {
  return arg_opt(argv[0], "datamanagertype", a.datamanagertype) &&
         arg_opt(argv[1], "datamanagergroup", a.datamanagergroup) && arg_opt(argv[2], "options", a.options) &&
         arg_opt(argv[3], "maxlen", a.maxlen) && arg_opt(argv[4], "comment", a.comment) &&
         arg_opt(argv[5], "valuetype", a.valuetype) && dict_arg(argv[6], "keywords", a.keywords);
}

// The {"name", "desc"} pair around a description.
PyObject* named_desc(PyObject* name, PyObject* desc) {
  Ref pair(PyDict_New());
  if (!pair || !set_item(pair.get(), "name", name) || !set_item(pair.get(), "desc", desc)) return nullptr;
  return pair.release();
}

// Builds one column description; `array_part` adds "ndim", "shape" and "_c_order"
// between the manager names and "option".
template <class ArrayPart>
PyObject* column_desc(PyObject* columnname, PyObject* value, const ColumnArgs& a, ArrayPart&& array_part) {
  // The view points into a.valuetype or at a string literal, so it outlives its use here. A given
  // valuetype wins and the example is not looked at: value 1 with valuetype "float" yields
  // "float", without it "int".
  std::string_view value_type = a.valuetype;
  if (value_type.empty()) {
    const auto derived = value_type_name(value);
    if (!derived) return nullptr;
    value_type = *derived;
  }
  Ref keywords = a.keywords ? Ref::borrowed(a.keywords) : Ref(PyDict_New());
  Ref desc(PyDict_New());
  if (!desc || !keywords) return nullptr;
  PyObject* d = desc.get();
  // The && chain fixes the insertion order of the keys, which is the order the dict iterates in,
  // and creates nothing more once a step has failed with an error set. array_part must likewise
  // return false only with an error set.
  const bool ok = set_new_item(d, "valueType", str_lossy(value_type)) &&
                  set_new_item(d, "dataManagerType", str_lossy(a.datamanagertype)) &&
                  set_new_item(d, "dataManagerGroup", str_lossy(a.datamanagergroup)) && array_part(d) &&
                  set_new_item(d, "option", PyLong_FromLongLong(a.options)) &&
                  set_new_item(d, "maxlen", PyLong_FromLongLong(a.maxlen)) &&
                  set_new_item(d, "comment", str_lossy(a.comment)) && set_item(d, "keywords", keywords.get());
  if (!ok) return nullptr;
  return named_desc(columnname, d);
}

// ---- the builders -------------------------------------------------------------------------

PyObject* makescacoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"makescacoldesc()",
                                   {"columnname", "value", "datamanagertype", "datamanagergroup", "options",
                                    "maxlen", "comment", "valuetype", "keywords"},
                                   2};
    PyObject* argv[9] = {};
    // Filled only to check the argument; the caller's own object, argv[0], is what goes into the
    // result.
    std::string columnname;
    ColumnArgs a;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "columnname", columnname) ||
        !column_args(argv + 2, a))
      return nullptr;
    return column_desc(argv[0], argv[1], a, [](PyObject*) { return true; });
  });
}

PyObject* makearrcoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"makearrcoldesc()",
                                   {"columnname", "value", "ndim", "shape", "datamanagertype", "datamanagergroup",
                                    "options", "maxlen", "comment", "valuetype", "keywords"},
                                   2};
    PyObject* argv[11] = {};
    std::string columnname;
    // Zero stands for not given: ndim=0 with shape [4, 8] becomes 2, a positive ndim is stored as
    // passed, and with neither the description holds ndim 0 and an empty shape.
    std::int64_t ndim = 0;
    std::vector<std::int64_t> shape;
    ColumnArgs a;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "columnname", columnname) ||
        !arg_opt(argv[2], "ndim", ndim) || !arg_opt(argv[3], "shape", shape) || !column_args(argv + 4, a))
      return nullptr;
    // The shape is in NumPy axis order; ndim follows from it unless given.
    if (ndim <= 0 && !shape.empty()) ndim = static_cast<std::int64_t>(shape.size());
    return column_desc(argv[0], argv[1], a, [&](PyObject* d) {
      Ref list(PyList_New(static_cast<Py_ssize_t>(shape.size())));
      if (!list) return false;
      for (std::size_t i = 0; i < shape.size(); ++i) {
        PyObject* extent = PyLong_FromLongLong(shape[i]);
        if (extent == nullptr) return false;
        // The list steals extent, so it is not released here. If a later extent cannot be created,
        // the list is freed with some slots still null, which list deallocation accepts.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), extent);
      }
      return set_new_item(d, "ndim", PyLong_FromLongLong(ndim)) && set_item(d, "shape", list.get()) &&
             set_item(d, "_c_order", Py_True);
    });
  });
}

PyObject* makecoldesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"makecoldesc()", {"columnname", "desc"}, 2};
    PyObject* argv[2] = {};
    std::string columnname;
    if (!match_args(sig, args, nargs, kwnames, argv) || !arg(argv[0], "columnname", columnname)) return nullptr;
    // desc is not checked and may be any object; makedminfo later skips a column whose description
    // is not a dict.
    return named_desc(argv[0], argv[1]);
  });
}

PyObject* maketabdesc(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"maketabdesc()", {"descs"}, 0};
    PyObject* argv[1] = {};
    if (!match_args(sig, args, nargs, kwnames, argv)) return nullptr;
    PyObject* descs = argv[0];
    std::vector<Ref> columns;
    // No descriptions at all is a valid request and gives an empty dict.
    if (descs == nullptr || descs == Py_None) {
    } else if (PyDict_Check(descs)) {
      // One column description, not a mapping of names to descriptions.
      columns.push_back(Ref::borrowed(descs));
    } else if (PyList_Check(descs) || PyTuple_Check(descs)) {
      columns = convert::sequence_items(descs);
    } else {
      return raise(PyExc_TypeError, "maketabdesc expects a dict or a list of column descriptions");
    }

    Ref table(PyDict_New());
    if (!table) return nullptr;
    for (const Ref& column : columns) {
      Ref name(PyMapping_GetItemString(column.get(), "name"));
      if (!name) return nullptr;
      if (!PyUnicode_Check(name.get()))
        return raise(PyExc_TypeError,
                     fmt::format("column description name must be a str, not '{}'", type_name(name.get())));
      // Three outcomes: -1 for an error, 0 for a new name, 1 for a repeat. Without this test a
      // second column of the same name would silently replace the first one's description.
      const int present = PyDict_Contains(table.get(), name.get());
      if (present < 0) return nullptr;
      if (present > 0) {
        PyErr_Format(PyExc_ValueError, "Column name %U multiply used in table description", name.get());
        return nullptr;
      }
      Ref desc(PyMapping_GetItemString(column.get(), "desc"));
      if (!desc || PyDict_SetItem(table.get(), name.get(), desc.get()) < 0) return nullptr;
    }
    return table.release();
  });
}

// One data-manager group of makedminfo.
struct Group {
  Ref name;
  Ref type;  // from the group's first column
  Ref spec;  // from group_spec, once found
  Ref columns;
};

// The entry of the i-th group: "COLUMNS", "TYPE", "NAME", "SPEC", "SEQNR".
PyObject* group_entry(const Group& group, std::size_t i) {
  Ref entry(PyDict_New());
  if (!entry) return nullptr;
  // The fallback is a fresh dict per group, so groups without a spec do not share one. SEQNR
  // counts from 0 while the keys made by makedminfo count from 1: the first group is "*1" with
  // SEQNR 0.
  Ref spec = group.spec ? group.spec : Ref(PyDict_New());
  const bool ok = set_item(entry.get(), "COLUMNS", group.columns.get()) &&
                  set_item(entry.get(), "TYPE", group.type.get()) && set_item(entry.get(), "NAME", group.name.get()) &&
                  set_item(entry.get(), "SPEC", spec.get()) &&
                  set_new_item(entry.get(), "SEQNR", PyLong_FromSize_t(i));
  return ok ? entry.release() : nullptr;
}

// These keys may stand beside the columns in a table description but are skipped as columns. key
// must already be known to be a str, which makedminfo tests first.
bool is_special_key(PyObject* key) {
  return PyUnicode_CompareWithASCIIString(key, "_keywords_") == 0 ||
         PyUnicode_CompareWithASCIIString(key, "_private_keywords_") == 0 ||
         PyUnicode_CompareWithASCIIString(key, "_define_hypercolumn_") == 0;
}

// One pass over the columns fills the groups, a second numbers them. With A and C in group "G" of
// type "T" and B naming no manager, "*1" has COLUMNS [A, C] and "*2" is StandardStMan with [B].
PyObject* makedminfo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return boundary([&]() -> PyObject* {
    static constexpr Signature sig{"makedminfo()", {"tabdesc", "group_spec"}, 1};
    PyObject* argv[2] = {};
    PyObject* tabdesc = nullptr;
    PyObject* group_spec = nullptr;
    if (!match_args(sig, args, nargs, kwnames, argv) || !dict_arg(argv[0], "tabdesc", tabdesc, false) ||
        !dict_arg(argv[1], "group_spec", group_spec))
      return nullptr;

    Ref items(PyDict_Items(tabdesc));  // the (key, value) pairs as they stand at one moment
    if (!items) return nullptr;
    std::vector<Group> groups;  // in order of first appearance
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
      PyObject* pair = PyList_GET_ITEM(items.get(), k);
      PyObject* column = PyTuple_GET_ITEM(pair, 0);
      PyObject* desc = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_Check(column) || is_special_key(column) || !PyDict_Check(desc)) continue;
      // Group and type fall back separately: a column with group "G" and no type counts as type
      // StandardStMan, and clashes with a "G" column of type "T".
      Ref group_name = manager_name_entry(desc, "dataManagerGroup");
      Ref type = manager_name_entry(desc, "dataManagerType");
      if (!group_name || !type) return nullptr;

      // Points into groups, whose elements move when push_back grows the vector, so it is looked
      // up anew for each column and never kept across iterations.
      Group* group = nullptr;
      for (Group& g : groups)
        if (PyUnicode_Compare(g.name.get(), group_name.get()) == 0) group = &g;
      if (group == nullptr) {
        groups.push_back({group_name, {}, {}, Ref(PyList_New(0))});
        group = &groups.back();
        if (!group->columns) return nullptr;
      }
      if (PyList_Append(group->columns.get(), column) < 0) return nullptr;
      if (!group->spec && group_spec != nullptr) {
        // A failing lookup (an unhashable or misbehaving key) just finds nothing.
        group->spec = convert::dict_item(group_spec, group->name.get()).value_or(Ref());
        PyErr_Clear();
      }
      // The first column sets the type and later ones must match it, because the group gets a
      // single TYPE entry.
      if (!group->type) {
        group->type = type;
      } else if (PyUnicode_Compare(type.get(), group->type.get()) != 0) {
        PyErr_Format(PyExc_ValueError,
                     "Mismatched dataManagerType '%U' for dataManagerGroup '%U' Previously, the type was '%U'",
                     type.get(), group->name.get(), group->type.get());
        return nullptr;
      }
    }

    Ref dminfo(PyDict_New());
    if (!dminfo) return nullptr;
    for (std::size_t i = 0; i < groups.size(); ++i) {
      const std::string key = fmt::format("*{}", i + 1);
      if (!set_new_item(dminfo.get(), key.c_str(), group_entry(groups[i], i))) return nullptr;
    }
    return dminfo.release();
  });
}

template <auto Function>
constexpr PyCFunction fastcall() {
  // The interpreter picks the real signature by the entry's flags, so users of this cast need
  // METH_FASTCALL | METH_KEYWORDS; other flags would call the function with the wrong arguments.
  // The step through void (*)() avoids compiler warnings about mismatched function types.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Static, because function objects made from an entry keep pointing at it. The text before -- in
// each doc string is what Python shows as the signature, so it must agree with the Signature in
// the function.
PyMethodDef kBuilders[] = {
    {"makescacoldesc", fastcall<makescacoldesc>(), METH_FASTCALL | METH_KEYWORDS,
     "makescacoldesc(columnname, value, datamanagertype='', datamanagergroup='', options=0, maxlen=0, "
     "comment='', valuetype='', keywords=None)\n--\n\n"
     "The description dict of the scalar column columnname; the value type follows from the example\n"
     "value unless valuetype is given. datamanagertype and datamanagergroup bind it to a data manager,\n"
     "options are the column option bits, maxlen the longest string, comment and keywords go into the\n"
     "description."},
    {"makearrcoldesc", fastcall<makearrcoldesc>(), METH_FASTCALL | METH_KEYWORDS,
     "makearrcoldesc(columnname, value, ndim=0, shape=None, datamanagertype='', datamanagergroup='', "
     "options=0, maxlen=0, comment='', valuetype='', keywords=None)\n--\n\n"
     "The description dict of the array column columnname; value is an example element (its type\n"
     "unless valuetype is given), ndim the number of axes, shape in NumPy axis order. datamanagertype\n"
     "and datamanagergroup bind it to a data manager, options are the column option bits, maxlen the\n"
     "longest string, comment and keywords go into the description."},
    {"makecoldesc", fastcall<makecoldesc>(), METH_FASTCALL | METH_KEYWORDS,
     "makecoldesc(columnname, desc)\n--\n\nA column description dict: the description desc under the name\n"
     "columnname."},
    {"maketabdesc", fastcall<maketabdesc>(), METH_FASTCALL | METH_KEYWORDS,
     "maketabdesc(descs=None)\n--\n\nA table description dict from descs, a column description dict or a list\n"
     "of them."},
    {"makedminfo", fastcall<makedminfo>(), METH_FASTCALL | METH_KEYWORDS,
     "makedminfo(tabdesc, group_spec=None)\n--\n\n"
     "The data-manager info dict of the table description tabdesc: one entry per data-manager group,\n"
     "whose SPEC is the value group_spec holds under the group's name (else an empty dict)."},
};

}  // namespace

// The checks accept subclasses, so numpy.float64 gives "double", while numpy.float32 and
// numpy.int64 do not derive from float or int and end in the TypeError. value must not be null.
std::optional<std::string_view> value_type_name(PyObject* value) {
  // bool is an int subclass: it is tested first.
  if (PyBool_Check(value)) return "boolean";
  if (PyLong_Check(value)) return "int";
  if (PyFloat_Check(value)) return "double";
  if (PyComplex_Check(value)) return "dcomplex";
  if (PyUnicode_Check(value)) return "string";
  if (PyDict_Check(value)) return "record";
  PyErr_Format(PyExc_TypeError, "Value type could not be derived for %R", value);
  return std::nullopt;
}

std::span<PyMethodDef> descriptor_builders() { return kBuilders; }

// Compares whole names, case included; the result points into kBuilders and stays valid for the
// life of the module's code.
PyMethodDef* method_def(std::string_view name) {
  for (PyMethodDef& def : kBuilders)
    if (name == def.ml_name) return &def;
  return nullptr;
}

}  // namespace tavorine::py::helpers
