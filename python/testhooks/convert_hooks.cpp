// A test-only extension module (built beside tavorine, never installed) exposing the
// value conversions one by one. Engine values cross as value tuples, plain tuples that name
// every kind exactly:
//
//   ("Int", 5)  ("UChar", 7)  ("Float", 1.5)  ("Complex", (re, im))  ("String", "x")
//   ("Table", "./SUB")  ("Array", "Double", [2, 3], [elements...])
//   ("Record", [(name, value_tuple), ...])                     -- make: fields set in order
//   ("Record", [(name, value_tuple), ...], [extra names])      -- make: descriptions without values
//   ("Record", [(name, data type name, value_tuple), ...])     -- describe

#include "src/convert/convert.hpp"
#include "src/convert/numpy_api.hpp"

namespace {

using namespace tavorine;
using py::Ref;
using py::convert::PyResult;
using py::convert::py_error;
using types::ArrayData;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::ElementKind;
using types::RecordValue;
using types::TableRecord;
using types::ValueKind;

// The text of a str, or the raw bytes of a bytes object (value tuples may carry invalid UTF-8).
std::string text_of(PyObject* o) {
  // The explicit size keeps bytes after an embedded NUL, which the constructor taking only a
  // pointer would cut off.
  if (PyBytes_Check(o)) return std::string(PyBytes_AS_STRING(o), static_cast<std::size_t>(PyBytes_GET_SIZE(o)));
  std::string out;
  // A failed extraction clears its Python error, so callers get text back with nothing to check.
  // In make() a first item that is not text therefore surfaces as an unknown kind, not as a
  // conversion error.
  if (!py::extract(o, out)) PyErr_Clear();
  return out;
}

// Inverse of element_kind_name, found by trying the codes 0 to 11 in turn. An unknown name gives
// nullopt with no Python error set, so the caller has to raise one.
std::optional<ElementKind> element_kind_named(std::string_view name) {
  for (int k = 0; k < 12; ++k) {
    if (types::element_kind_name(static_cast<ElementKind>(k)) == name) return static_cast<ElementKind>(k);
  }
  return std::nullopt;
}

std::optional<DataType> data_type_named(std::string_view name) {
  for (int code = 0; code < types::kDataTypeCodeCount; ++code) {
    // A code may have no type behind it; such codes are skipped instead of ending the search.
    auto type = types::data_type_from_code(code);
    if (type && types::data_type_name(*type) == name) return type;
  }
  return std::nullopt;
}

PyResult<std::complex<double>> complex_of(PyObject* pair) {
  double re = 0, im = 0;
  // The format takes a tuple of exactly two items that convert to float, so (1, 2) passes while a
  // list or a Python complex is refused with an error set.
  if (!PyArg_ParseTuple(pair, "dd", &re, &im)) return py_error();
  return std::complex<double>(re, im);
}

// One element of an array value tuple, as the vector's element type.
template <class T>
PyResult<T> element_of(PyObject* o) {
  // The branch is chosen at compile time from T, the element type of the vector being filled.
  // Unlike text_of, this one reports an element that is neither bytes nor extractable text as an
  // error.
  if constexpr (std::is_same_v<T, std::string>) {
    if (PyBytes_Check(o)) return text_of(o);
    std::string s;
    if (!py::extract(o, s)) return py_error();
    return s;
  } else if constexpr (std::is_same_v<T, BoolElem>) {
    // Any object is accepted by its truth value; the negative result means that its own truth test
    // raised.
    const int truth = PyObject_IsTrue(o);
    if (truth < 0) return py_error();
    return BoolElem(truth != 0);
  } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
    // Both widths are parsed as a pair of doubles, and the cast to value_type narrows the parts
    // when T holds floats.
    auto c = TV_TRY(complex_of(o));
    return T(static_cast<typename T::value_type>(c.real()), static_cast<typename T::value_type>(c.imag()));
  } else if constexpr (std::is_floating_point_v<T>) {
    const double v = PyFloat_AsDouble(o);
    // -1.0 is a legal element as well as the error mark of PyFloat_AsDouble, so only a pending
    // Python error tells the two apart.
    if (v == -1.0 && PyErr_Occurred()) return py_error();
    return static_cast<T>(v);
  } else {
    // Integers keep their low bits, so value tuples can state any bit pattern.
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(o);
    // The mask of -1 is all ones, the same bits that signal a failure, so the pending error
    // decides here too.
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
    // The cast drops the high bits: 300 becomes 44 for an 8-bit unsigned element, and 65535
    // becomes -1 for a signed 16-bit one.
    return static_cast<T>(bits);
  }
}

PyResult<ArrayData> array_data_of(ElementKind kind, PyObject* elements) {
  // The empty data already holds the vector type that belongs to `kind`; the visit below gets its
  // element type T from that vector, so no switch over the kinds is needed.
  ArrayData data = types::empty_array_data(kind);
  Ref seq(PySequence_Fast(elements, "array elements must be a sequence"));
  if (!seq) return py_error();
  // The visitor cannot return from the enclosing function, so it records a failure here and the
  // loop stops at once. The Python error set by element_of stays pending for the py_error() after
  // the visit.
  bool ok = true;
  std::visit(
      [&](auto& vec) {
        using T = typename std::decay_t<decltype(vec)>::value_type;
        // The size is read again on each turn because converting an element can run Python code,
        // which may change the length of a list passed in. The items are borrowed from `seq`.
        for (Py_ssize_t i = 0; ok && i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
          auto e = element_of<T>(PySequence_Fast_GET_ITEM(seq.get(), i));
          if (!e) ok = false;
          else vec.push_back(std::move(*e));
        }
      },
      data.storage());
  if (!ok) return py_error();
  return data;
}

// Declared ahead because the two functions recurse into each other: make_record calls make for
// each field value, and make calls make_record for the kind "Record".
PyResult<RecordValue> make(PyObject* value_tuple);

PyResult<RecordValue> make_record(PyObject* fields, PyObject* extra) {
  TableRecord record;
  Ref seq(PySequence_Fast(fields, "record fields must be a sequence"));
  if (!seq) return py_error();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    // "U" accepts only a str as a field name here, whereas the extra names below go through
    // text_of and may also be bytes. Both pointers are borrowed from the field's tuple.
    if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(seq.get(), i), "UO", &name, &value)) return py_error();
    record.set(text_of(name), TV_TRY(make(value)));
  }
  // Extra names are added to the description alone, after the real fields, so the values still
  // line up with the first descriptions. One field and two extra names give three descriptions and
  // one value.
  if (extra != nullptr) {
    Ref names(PySequence_Fast(extra, "extra names must be a sequence"));
    if (!names) return py_error();
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(names.get()); ++i) {
      types::RecordDescField field;
      field.name = text_of(PySequence_Fast_GET_ITEM(names.get(), i));
      record.desc.fields.push_back(std::move(field));
    }
  }
  return RecordValue(std::move(record));
}

PyResult<RecordValue> make(PyObject* value_tuple) {
  // The size test must come first: the unchecked PyTuple_GET_ITEM reads of items 0 and 1 below
  // rely on it. Only "Record" and "Array" look at further items.
  if (!PyTuple_Check(value_tuple) || PyTuple_GET_SIZE(value_tuple) < 2) {
    py::raise(PyExc_TypeError, "a value tuple is a tuple (kind, ...)");
    return py_error();
  }
  const std::string kind = text_of(PyTuple_GET_ITEM(value_tuple, 0));
  PyObject* a = PyTuple_GET_ITEM(value_tuple, 1);
  // The lambdas convert the payload only when a kind asks for it, so a string payload never meets
  // a number conversion. As with array elements, -1 needs the pending error to be told from a
  // failure.
  auto integer = [&]() -> PyResult<std::uint64_t> {
    const unsigned long long bits = PyLong_AsUnsignedLongLongMask(a);
    if (bits == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return py_error();
    return bits;
  };
  auto real = [&]() -> PyResult<double> {
    const double v = PyFloat_AsDouble(a);
    if (v == -1.0 && PyErr_Occurred()) return py_error();
    return v;
  };
  if (kind == "Bool") return RecordValue(PyObject_IsTrue(a) == 1);
  // in_place_type names the stored type outright. The argument is a 64-bit integer for all the
  // integer kinds, so its own type could not select between them.
  if (kind == "UChar") return RecordValue(std::in_place_type<std::uint8_t>, TV_TRY(integer()));
  if (kind == "Short") return RecordValue(std::in_place_type<std::int16_t>, TV_TRY(integer()));
  if (kind == "UShort") return RecordValue(std::in_place_type<std::uint16_t>, TV_TRY(integer()));
  if (kind == "Int") return RecordValue(std::in_place_type<std::int32_t>, TV_TRY(integer()));
  if (kind == "UInt") return RecordValue(std::in_place_type<std::uint32_t>, TV_TRY(integer()));
  if (kind == "Int64") return RecordValue(std::in_place_type<std::int64_t>, TV_TRY(integer()));
  if (kind == "Float") return RecordValue(std::in_place_type<float>, TV_TRY(real()));
  if (kind == "Double") return RecordValue(std::in_place_type<double>, TV_TRY(real()));
  if (kind == "Complex") {
    auto c = TV_TRY(complex_of(a));
    // The pair is parsed in double precision and narrowed here; "DComplex" below keeps the
    // doubles.
    return RecordValue(std::complex<float>(static_cast<float>(c.real()), static_cast<float>(c.imag())));
  }
  if (kind == "DComplex") return RecordValue(TV_TRY(complex_of(a)));
  if (kind == "String") return RecordValue(text_of(a));
  // TablePath wraps the text so that a subtable reference stays a kind of its own, distinct from a
  // "String" with the same characters.
  if (kind == "Table") return RecordValue(types::TablePath{text_of(a)});
  // The third item is optional; a null pointer tells make_record that there are no extra names.
  if (kind == "Record") return make_record(a, PyTuple_GET_SIZE(value_tuple) > 2 ? PyTuple_GET_ITEM(value_tuple, 2) : nullptr);
  // An "Array" tuple has exactly four items: kind, element kind, shape and flat elements. With any
  // other length it falls through to the unknown-kind error at the end.
  if (kind == "Array" && PyTuple_GET_SIZE(value_tuple) == 4) {
    auto element_kind = element_kind_named(text_of(a));
    if (!element_kind) {
      py::raise(PyExc_ValueError, "unknown element kind");
      return py_error();
    }
    std::vector<std::int64_t> shape;
    if (!py::extract(PyTuple_GET_ITEM(value_tuple, 2), shape)) return py_error();
    ArrayValue array{std::vector<std::uint32_t>(shape.begin(), shape.end()),
                     TV_TRY(array_data_of(*element_kind, PyTuple_GET_ITEM(value_tuple, 3)))};
    return RecordValue(std::move(array));
  }
  py::raise(PyExc_ValueError, "unknown value tuple kind " + kind);
  return py_error();
}

PyResult<std::vector<RecordValue>> make_list(PyObject* value_tuples) {
  Ref seq(PySequence_Fast(value_tuples, "value tuples must be a sequence"));
  if (!seq) return py_error();
  std::vector<RecordValue> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    // The first tuple that cannot be made ends the whole call with its error; no partial list is
    // returned.
    out.push_back(TV_TRY(make(PySequence_Fast_GET_ITEM(seq.get(), i))));
  }
  return out;
}

PyObject* describe(const RecordValue& value);

// Returns a new reference. The floating-point test has to stand before the signedness test,
// because is_signed_v is also true for float and double and would turn them into Python ints. A
// float is widened exactly, so 0.1f shows as 0.10000000149011612.
PyObject* describe_element(const auto& e) {
  using T = std::decay_t<decltype(e)>;
  if constexpr (std::is_same_v<T, std::string>) return py::str_lossy(e);
  else if constexpr (std::is_same_v<T, BoolElem>) return PyBool_FromLong(e.value);
  else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>)
    return Py_BuildValue("(dd)", static_cast<double>(e.real()), static_cast<double>(e.imag()));
  else if constexpr (std::is_floating_point_v<T>) return PyFloat_FromDouble(e);
  else if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(e);
  else return PyLong_FromUnsignedLongLong(e);
}

// Turns an engine value back into a value tuple, recursing through records; the result is a new
// reference or null. Record entries carry three items here, with the data type name in the middle,
// so such output cannot be fed back to make(), which expects pairs.
PyObject* describe(const RecordValue& value) {
  const std::string kind(types::value_kind_name(value.kind()));
  return std::visit(
      [&](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, TableRecord>) {
          Ref fields(PyList_New(0));
          // A description can be longer than the values when extra names were given, so the loop
          // stops at the shorter of the two and those names do not appear in the output.
          for (std::size_t i = 0; i < std::min(v.desc.fields.size(), v.values.size()); ++i) {
            Ref inner(describe(v.values[i]));
            if (!inner) return nullptr;
            const std::string type(types::data_type_name(v.desc.fields[i].data_type));
            // "N" hands over the new reference from str_lossy, while "O" takes one of its own and
            // leaves `inner` to its Ref. Swapping them would leak the name or release the value
            // twice.
            Ref field(Py_BuildValue("(NsO)", py::str_lossy(v.desc.fields[i].name), type.c_str(), inner.get()));
            if (!field || PyList_Append(fields.get(), field.get()) < 0) return nullptr;
          }
          return Py_BuildValue("(sO)", kind.c_str(), fields.get());
        } else if constexpr (std::is_same_v<V, types::TablePath>) {
          return Py_BuildValue("(sN)", kind.c_str(), py::str_lossy(v.path));
        } else if constexpr (std::is_same_v<V, ArrayValue>) {
          Ref shape(PyList_New(0));
          // PyList_Append takes its own reference, so the temporary Ref gives up the one made here
          // at the end of the statement.
          for (auto extent : v.shape) PyList_Append(shape.get(), Ref(PyLong_FromUnsignedLong(extent)).get());
          Ref elements(PyList_New(0));
          std::visit(
              [&](const auto& vec) {
                // Elements come out as one flat list in storage order; the shape list beside it
                // carries the dimensions.
                for (const auto& e : vec) PyList_Append(elements.get(), Ref(describe_element(e)).get());
              },
              v.data.storage());
          const std::string element_kind(types::element_kind_name(v.data.kind()));
          return Py_BuildValue("(ssOO)", kind.c_str(), element_kind.c_str(), shape.get(), elements.get());
        } else if constexpr (std::is_same_v<V, bool>) {
          // A plain bool is not a BoolElem, so describe_element would send it to the unsigned
          // branch and show 1 instead of True.
          return Py_BuildValue("(sN)", kind.c_str(), PyBool_FromLong(v));
        } else {
          return Py_BuildValue("(sN)", kind.c_str(), describe_element(v));
        }
      },
      value.payload());
}

template <class Body>
PyObject* hook(Body&& body) {
  // All the hooks below run their bodies through this one call. A body returns a new reference, or
  // null with a Python error set.
  return py::boundary(std::forward<Body>(body));
}

PyObject* describe_result(PyResult<RecordValue> r) { return r ? describe(*r) : nullptr; }

PyObject* to_record(PyObject*, PyObject* o) {
  // The value tuple shows the exact kind the conversion picked, such as "Int" against "Int64",
  // which a plain Python value would hide.
  return hook([&] { return describe_result(py::convert::pyobject_to_record(o)); });
}

PyObject* to_table_record(PyObject*, PyObject* o) {
  return hook([&]() -> PyObject* {
    // The converter is reached only with a dict; PyDict_Check lets subclasses through as well.
    if (!PyDict_Check(o)) return py::raise(PyExc_TypeError, "a dict");
    auto r = py::convert::dict_to_table_record(o);
    // The bare record is wrapped in a RecordValue so that describe() can print it under its kind.
    return r ? describe(RecordValue(std::move(*r))) : nullptr;
  });
}

PyObject* to_string_array(PyObject*, PyObject* o) {
  return hook([&] { return describe_result(py::convert::py_to_string_array(o)); });
}

PyObject* list_to_array(PyObject*, PyObject* o) {
  return hook([&]() -> PyObject* {
    // Only a list or a subclass of it goes on; a tuple is refused here although it is a sequence
    // too.
    if (!PyList_Check(o)) return py::raise(PyExc_TypeError, "a list");
    return describe_result(py::convert::list_to_array(o));
  });
}

PyObject* cast(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    const char* type_name = nullptr;
    PyObject* value_tuple = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &type_name, &value_tuple)) return nullptr;
    auto type = data_type_named(type_name);
    if (!type) return py::raise(PyExc_ValueError, "unknown data type");
    auto value = make(value_tuple);
    if (!value) return nullptr;
    // The cast yields a value directly, not a result that may have failed, so it is described
    // without a test.
    return describe(py::convert::cast_scalar_to(*type, *value));
  });
}

PyObject* numpy_flat(PyObject*, PyObject* o) {
  return hook([&]() -> PyObject* {
    auto flat = py::convert::numpy_to_record_flat(o);
    if (!flat) return nullptr;
    // Two layers are told apart: a failed result has a Python error set and returns null, while a
    // successful but empty one is reported as None.
    if (!*flat) Py_RETURN_NONE;
    Ref list(PyList_New(0));
    for (const RecordValue& v : **flat) {
      Ref item(describe(v));
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* to_py(PyObject*, PyObject* value_tuple) {
  return hook([&]() -> PyObject* {
    auto value = make(value_tuple);
    // The opposite direction to to_record: the tuple fixes the engine kind, and the test sees the
    // Python object made from it.
    return value ? py::convert::cell_to_py(*value) : nullptr;
  });
}

PyObject* record_to_dict(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    PyObject* value_tuple = nullptr;
    const char* dir = nullptr;
    // The directory may be left out or given as None; "z" maps None to a null pointer, so both
    // leave `table_dir` without a value. When given, the view points into the str held by `args`,
    // which outlives the call.
    if (!PyArg_ParseTuple(args, "O|z", &value_tuple, &dir)) return nullptr;
    auto value = make(value_tuple);
    if (!value) return nullptr;
    const auto* record = value->get_if<TableRecord>();
    if (record == nullptr) return py::raise(PyExc_TypeError, "a Record value tuple");
    std::optional<std::string_view> table_dir;
    if (dir != nullptr) table_dir = dir;
    return py::convert::table_record_to_dict_ctx(*record, table_dir);
  });
}

PyObject* array_to_ndarray(PyObject*, PyObject* value_tuple) {
  return hook([&]() -> PyObject* {
    auto value = make(value_tuple);
    if (!value) return nullptr;
    const auto* array = value->get_if<ArrayValue>();
    if (array == nullptr) return py::raise(PyExc_TypeError, "an Array value tuple");
    return py::convert::array_to_ndarray(*array);
  });
}

PyObject* column(PyObject*, PyObject* value_tuples) {
  return hook([&]() -> PyObject* {
    auto cells = make_list(value_tuples);
    return cells ? py::convert::cells_to_python(*cells) : nullptr;
  });
}

PyObject* scalars(PyObject*, PyObject* value_tuples) {
  return hook([&]() -> PyObject* {
    auto cells = make_list(value_tuples);
    return cells ? py::convert::scalars_cells_to_array(*cells) : nullptr;
  });
}

PyObject* fill(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    PyObject* buf = nullptr;
    PyObject* value_tuples = nullptr;
    unsigned long long g = 1;
    // There is no "|" in the format, so `g` must be passed and its initial 1 is never used. "K"
    // does not check for overflow: -1 arrives as the largest 64-bit value.
    if (!PyArg_ParseTuple(args, "OOK", &buf, &value_tuples, &g)) return nullptr;
    auto cells = make_list(value_tuples);
    if (!cells) return nullptr;
    if (!py::convert::fill_buffer_by_dtype(buf, *cells, g)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* zeros(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    const char* type_name = nullptr;
    PyObject* extents_obj = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &type_name, &extents_obj)) return nullptr;
    auto type = data_type_named(type_name);
    std::vector<std::int64_t> extents;
    // Whichever argument is at fault, the test sees this one ValueError; it replaces an error the
    // extraction may have set.
    if (!type || !py::extract(extents_obj, extents)) return py::raise(PyExc_ValueError, "bad arguments");
    auto made = py::convert::zeros_for_column(*type, extents);
    if (!made) return nullptr;
    // As in numpy_flat, an empty inner value becomes None, while a failure has already returned
    // null.
    if (!*made) Py_RETURN_NONE;
    // release() passes the reference on to the caller; returning get() would let the Ref drop it
    // first.
    return (**made).release();
  });
}

PyObject* reshape_from(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    const char* kind_name = nullptr;
    PyObject* values = nullptr;
    PyObject* shape_obj = nullptr;
    if (!PyArg_ParseTuple(args, "sOO", &kind_name, &values, &shape_obj)) return nullptr;
    auto kind = element_kind_named(kind_name);
    std::vector<std::int64_t> shape;
    // String is turned away here because the visitor below has no array to build from a vector of
    // strings.
    if (!kind || *kind == ElementKind::String || !py::extract(shape_obj, shape)) {
      return py::raise(PyExc_ValueError, "bad arguments");
    }
    auto data = array_data_of(*kind, values);
    if (!data) return nullptr;
    std::vector<std::uint64_t> extents(shape.begin(), shape.end());
    return std::visit(
        [&](auto& vec) -> PyObject* {
          using T = typename std::decay_t<decltype(vec)>::value_type;
          // std::visit compiles the body for every vector type, so this branch keeps reshape_from
          // from being instantiated for strings. The kind test above means it is not taken at run
          // time.
          if constexpr (std::is_same_v<T, std::string>) {
            return nullptr;
          } else {
            // `data` is not used again, so its vector can be moved into the conversion instead of
            // copied.
            return py::convert::reshape_from(std::move(vec), extents);
          }
        },
        data->storage());
  });
}

// ndarray_elements for the element kind named, after the dtype test its callers make.
PyObject* elements(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    const char* kind_name = nullptr;
    PyObject* array = nullptr;
    if (!PyArg_ParseTuple(args, "sO", &kind_name, &array)) return nullptr;
    auto kind = element_kind_named(kind_name);
    using py::numpy_api::Dtype;
    // Indexed by the number of the element kind, so the order must follow the enumerators. There
    // are eleven entries and none for String, which is why String has to be refused before the
    // lookup.
    constexpr Dtype kDtypeOfKind[] = {Dtype::Bool,   Dtype::UInt8,   Dtype::Int16,     Dtype::UInt16,
                                      Dtype::Int32,  Dtype::UInt32,  Dtype::Int64,     Dtype::Float32,
                                      Dtype::Float64, Dtype::Complex64, Dtype::Complex128};
    if (!kind || *kind == ElementKind::String || !py::numpy_api::ensure()) {
      return py::raise(PyExc_ValueError, "bad arguments");
    }
    // This test must pass before the read below, which takes the array's elements as the C++ type
    // belonging to the kind.
    if (!py::numpy_api::array_has_dtype(array, kDtypeOfKind[static_cast<int>(*kind)])) {
      return py::raise(PyExc_TypeError, "array of another dtype");
    }
    return std::visit(
        [&](const auto& prototype) -> PyObject* {
          using T = typename std::decay_t<decltype(prototype)>::value_type;
          if constexpr (std::is_same_v<T, std::string>) {
            return nullptr;
          } else {
            auto read = py::convert::ndarray_elements<T>(array);
            if (!read) return nullptr;
            Ref list(PyList_New(0));
            for (const T& e : *read) {
              if (PyList_Append(list.get(), Ref(describe_element(e)).get()) < 0) return nullptr;
            }
            return list.release();
          }
        },
        types::empty_array_data(*kind).storage());
  });
}

// Holds a borrow of `array` until the test lets it go: sets the event `held` once the
// borrow is taken, then waits for the event `release` (whose wait lets the interpreter
// go), so that a test can run a conflicting conversion meanwhile.
PyObject* hold(PyObject*, PyObject* args) {
  return hook([&]() -> PyObject* {
    PyObject* array = nullptr;
    int exclusive = 0;
    PyObject* held = nullptr;
    PyObject* release = nullptr;
    if (!PyArg_ParseTuple(args, "OpOO", &array, &exclusive, &held, &release)) return nullptr;
    // PyArray_Check looks up the array type in NumPy's imported C API table, so ensure() has to
    // succeed first.
    if (!py::numpy_api::ensure()) return nullptr;
    if (!PyArray_Check(array)) return py::raise(PyExc_TypeError, "an array");
    // The borrow is local to the body, so it lasts through the wait below and ends on any return,
    // including one caused by a failing call.
    py::numpy_api::ArrayBorrow borrow;
    const auto mode = exclusive ? py::numpy_api::ArrayBorrow::Mode::Exclusive
                                : py::numpy_api::ArrayBorrow::Mode::Shared;
    if (!borrow.acquire(reinterpret_cast<PyArrayObject*>(array), mode)) return nullptr;
    // `held` is set only after the borrow was acquired, so a test that sees the event knows the
    // borrow exists. The wait has no timeout: another thread must set `release`, or this call does
    // not return. If setting `held` raises, the wait is skipped.
    if (!Ref(PyObject_CallMethod(held, "set", nullptr)) || !Ref(PyObject_CallMethod(release, "wait", nullptr))) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

// The flag decides what a hook receives: METH_O passes the single argument itself, METH_VARARGS a
// tuple for PyArg_ParseTuple. It must match the function's body. The null entry ends the table.
PyMethodDef kHooks[] = {
    {"to_record", to_record, METH_O, nullptr},
    {"to_table_record", to_table_record, METH_O, nullptr},
    {"to_string_array", to_string_array, METH_O, nullptr},
    {"list_to_array", list_to_array, METH_O, nullptr},
    {"cast", cast, METH_VARARGS, nullptr},
    {"numpy_flat", numpy_flat, METH_O, nullptr},
    {"to_py", to_py, METH_O, nullptr},
    {"record_to_dict", record_to_dict, METH_VARARGS, nullptr},
    {"array_to_ndarray", array_to_ndarray, METH_O, nullptr},
    {"column", column, METH_O, nullptr},
    {"scalars", scalars, METH_O, nullptr},
    {"fill", fill, METH_VARARGS, nullptr},
    {"zeros", zeros, METH_VARARGS, nullptr},
    {"reshape_from", reshape_from, METH_VARARGS, nullptr},
    {"elements", elements, METH_VARARGS, nullptr},
    {"hold", hold, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The size -1 says that the module keeps no per-module state and does not support being
// initialised once per sub-interpreter.
PyModuleDef kDef = {PyModuleDef_HEAD_INIT, "_tavorine_convert_hooks", "", -1, kHooks,
                    nullptr, nullptr, nullptr, nullptr};

}  // namespace

// The import system looks this symbol up by name: what follows "PyInit_" must equal the module
// name, whose own leading underscore makes the double one.
PyMODINIT_FUNC PyInit__tavorine_convert_hooks(void) {
  PyObject* module = PyModule_Create(&kDef);
#if PY_VERSION_HEX >= 0x030D0000 && defined(Py_GIL_DISABLED)
  // On a free-threaded Python 3.13 or later, importing an extension without this declaration turns
  // the GIL back on for the process, and conversions in several threads would no longer overlap.
  if (module != nullptr) PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED);
#endif
  return module;
}
