#define TAVORINE_NUMPY_API_OWNER
#include "src/convert/numpy_api.hpp"

#include <atomic>
#include <charconv>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

namespace tavorine::py::numpy_api {

namespace {

constexpr int kTypeNumbers[kDtypeCount] = {
    NPY_BOOL,  NPY_UINT8,   NPY_INT16,  NPY_UINT16,    NPY_INT32,      NPY_UINT32, NPY_INT64,
    NPY_UINT64, NPY_FLOAT32, NPY_FLOAT64, NPY_COMPLEX64, NPY_COMPLEX128, NPY_OBJECT,
};

// Set once the API table below is usable; the table and the descriptors are written
// before the release store and only read after an acquire load.
std::atomic<bool> g_ready{false};
// Guards the publication of the API table and g_descrs (writers only). Innermost: no
// Python call is made while it is held.
std::mutex g_load_mutex;
// The native descriptor of each Dtype; NumPy's built-in descriptors live for the
// process, and so do these references.
PyArray_Descr* g_descrs[kDtypeCount] = {};

int numpy_major_version(PyObject* numpy) {
  Ref version(PyObject_GetAttrString(numpy, "__version__"));
  if (!version) return -1;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(version.get(), &size);
  if (text == nullptr) return -1;
  int major = 0;
  const auto parsed = std::from_chars(text, text + size, major);
  if (parsed.ec != std::errc()) {
    raise(PyExc_ImportError, fmt::format("unrecognised NumPy version {}", std::string_view(text, size)));
    return -1;
  }
  return major;
}

// The capsule of the array API: from numpy._core.multiarray on NumPy 2, from
// numpy.core.multiarray on NumPy 1 (the compiled _multiarray_umath of the same package
// as a fallback).
Ref api_capsule() {
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return Ref();
  const int major = numpy_major_version(numpy.get());
  if (major < 0) return Ref();
  const char* package = major >= 2 ? "numpy._core" : "numpy.core";
  for (const char* module : {"multiarray", "_multiarray_umath"}) {
    Ref loaded(PyImport_ImportModule(fmt::format("{}.{}", package, module).c_str()));
    if (!loaded) return Ref();
    Ref capsule(PyObject_GetAttrString(loaded.get(), "_ARRAY_API"));
    if (capsule && PyCapsule_CheckExact(capsule.get())) return capsule;
    PyErr_Clear();
  }
  raise(PyExc_ImportError, "Failed to access NumPy array API capsule");
  return Ref();
}

bool load() {
  Ref capsule = api_capsule();
  if (!capsule) return false;
  void** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return false;

  std::lock_guard guard(g_load_mutex);
  if (g_ready.load(std::memory_order_acquire)) return true;
  PyArray_API = table;
  // The ABI may only be older than the headers' (it is backwards compatible); the
  // feature level must reach the one this module was compiled to use.
  const auto abi = PyArray_GetNDArrayCVersion();
  const auto features = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  if (abi > NPY_VERSION || features < NPY_FEATURE_VERSION) {
    PyArray_API = nullptr;
    raise(PyExc_ImportError,
          fmt::format("NumPy C-API version {:#x} (feature level {:#x}) is not supported; "
                      "tavorine needs feature level {:#x} or later",
                      abi, features, NPY_FEATURE_VERSION));
    return false;
  }
  PyArray_RUNTIME_VERSION = features;
  for (int i = 0; i < kDtypeCount; ++i) g_descrs[i] = PyArray_DescrFromType(kTypeNumbers[i]);
  g_ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace

bool ensure() {
  if (g_ready.load(std::memory_order_acquire)) [[likely]] return true;
  return load();
}

int ensure_if_imported() {
  if (g_ready.load(std::memory_order_acquire)) [[likely]] return 1;
  Ref name(PyUnicode_FromString("numpy"));
  if (!name) return -1;
  Ref numpy(PyImport_GetModule(name.get()));
  if (!numpy) {
    if (PyErr_Occurred()) return -1;
    return 0;
  }
  return load() ? 1 : -1;
}

int type_number(Dtype dtype) { return kTypeNumbers[static_cast<int>(dtype)]; }

std::optional<Dtype> native_dtype(types::DataType type) {
  using types::DataType;
  switch (type) {
    case DataType::Bool: return Dtype::Bool;
    case DataType::UChar: return Dtype::UInt8;
    case DataType::Short: return Dtype::Int16;
    case DataType::UShort: return Dtype::UInt16;
    case DataType::Int: return Dtype::Int32;
    case DataType::UInt: return Dtype::UInt32;
    case DataType::Int64: return Dtype::Int64;
    case DataType::Float: return Dtype::Float32;
    case DataType::Double: return Dtype::Float64;
    case DataType::Complex: return Dtype::Complex64;
    case DataType::DComplex: return Dtype::Complex128;
    default: return std::nullopt;
  }
}

bool array_has_dtype(PyObject* o, Dtype dtype) {
  if (!PyArray_Check(o)) return false;
  PyArray_Descr* have = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(o));
  PyArray_Descr* want = g_descrs[static_cast<int>(dtype)];
  return have == want || PyArray_EquivTypes(have, want);
}

PyObject* zeros(Dtype dtype, int ndim, const npy_intp* dims) {
  PyArray_Descr* descr = g_descrs[static_cast<int>(dtype)];
  Py_INCREF(descr);  // PyArray_Zeros steals it
  return PyArray_Zeros(ndim, const_cast<npy_intp*>(dims), descr, 0);
}

PyObject* empty(Dtype dtype, int ndim, const npy_intp* dims) {
  PyArray_Descr* descr = g_descrs[static_cast<int>(dtype)];
  Py_INCREF(descr);  // PyArray_Empty steals it
  return PyArray_Empty(ndim, const_cast<npy_intp*>(dims), descr, 0);
}

PyObject* over_memory(Dtype dtype, int ndim, const npy_intp* dims, void* data, PyObject* base) {
  Ref owner(base);
  PyArray_Descr* descr = g_descrs[static_cast<int>(dtype)];
  Py_INCREF(descr);  // PyArray_NewFromDescr steals it
  Ref array(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, const_cast<npy_intp*>(dims), nullptr, data,
                                 NPY_ARRAY_CARRAY, nullptr));
  if (!array) return nullptr;
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return nullptr;
  return array.release();
}

// ---------------------------------------------------------------------------------------
// Borrows

namespace {

struct Span {
  std::uintptr_t begin;
  std::uintptr_t end;  // one past the last byte
  ArrayBorrow::Mode mode;
  std::uint64_t id;
};

// Guards g_borrows and g_next_borrow_id. Innermost lock: held only for the lookup and
// update of the registry, never while calling Python or waiting for anything.
std::mutex g_borrow_mutex;
std::unordered_map<const void*, std::vector<Span>> g_borrows;
std::uint64_t g_next_borrow_id = 1;

// The object that finally owns an array's memory: the end of its chain of array bases.
const void* memory_owner(PyArrayObject* array) {
  PyObject* owner = reinterpret_cast<PyObject*>(array);
  while (PyArray_Check(owner)) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(owner));
    if (base == nullptr) break;
    owner = base;
  }
  return owner;
}

// The bytes an array's elements occupy, whatever the sign of its strides. Empty for an
// array without elements.
Span byte_span(PyArrayObject* array) {
  const int ndim = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const auto data = reinterpret_cast<std::intptr_t>(PyArray_DATA(array));
  std::intptr_t low = 0;
  std::intptr_t high = 0;
  for (int d = 0; d < ndim; ++d) {
    if (dims[d] == 0) return Span{0, 0, ArrayBorrow::Mode::Shared, 0};
    const std::intptr_t reach = static_cast<std::intptr_t>(dims[d] - 1) * strides[d];
    (reach < 0 ? low : high) += reach;
  }
  const auto itemsize = static_cast<std::intptr_t>(PyArray_ITEMSIZE(array));
  return Span{static_cast<std::uintptr_t>(data + low), static_cast<std::uintptr_t>(data + high + itemsize),
              ArrayBorrow::Mode::Shared, 0};
}

}  // namespace

ArrayBorrow::ArrayBorrow(ArrayBorrow&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), id_(std::exchange(other.id_, 0)) {}

ArrayBorrow& ArrayBorrow::operator=(ArrayBorrow&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

ArrayBorrow::~ArrayBorrow() { release(); }

bool ArrayBorrow::acquire(PyArrayObject* array, Mode mode) {
  release();
  Span span = byte_span(array);
  if (span.begin == span.end) return true;  // no memory, nothing to guard
  span.mode = mode;
  const void* owner = memory_owner(array);
  {
    std::lock_guard guard(g_borrow_mutex);
    std::vector<Span>& spans = g_borrows[owner];
    for (const Span& held : spans) {
      const bool overlap = held.begin < span.end && span.begin < held.end;
      if (overlap && (mode == Mode::Exclusive || held.mode == Mode::Exclusive)) {
        raise(PyExc_RuntimeError, mode == Mode::Exclusive
                                      ? "cannot write into the NumPy array: another call is using it"
                                      : "cannot read the NumPy array: another call is writing into it");
        return false;
      }
    }
    span.id = g_next_borrow_id++;
    spans.push_back(span);
  }
  owner_ = owner;
  id_ = span.id;
  return true;
}

void ArrayBorrow::release() noexcept {
  if (owner_ == nullptr) return;
  std::lock_guard guard(g_borrow_mutex);
  auto found = g_borrows.find(owner_);
  if (found != g_borrows.end()) {
    std::erase_if(found->second, [&](const Span& s) { return s.id == id_; });
    if (found->second.empty()) g_borrows.erase(found);
  }
  owner_ = nullptr;
  id_ = 0;
}

}  // namespace tavorine::py::numpy_api
