// The one doorway to NumPy's C API. Every file of the extension that uses NumPy includes
// this header (never numpy/arrayobject.h directly); numpy_api.cpp alone owns the API
// table. The table is fetched on first use, never at import: importing tavorine does
// not import NumPy.
//
// Built against the NumPy 2 headers with the default (1.x-compatible) feature target, so
// the same binary runs on NumPy 1.x and 2.x; descriptor fields that moved between the two
// are read through the PyDataType_* accessors only.
#pragma once

#include "src/convert/callframe.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tavorine_numpy_array_api
#ifndef TAVORINE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#include "values/types.hpp"

namespace tavorine::py::numpy_api {

// Makes the array API usable: imports NumPy and reads its API table the first time,
// later calls only test a flag. False with the Python error set when NumPy is missing,
// too old, or its table cannot be read.
bool ensure();

// The API where a NumPy object might be at hand: 1 once the API is loaded; otherwise,
// when the module "numpy" has been imported, loads it (1, or -1 with the error set); 0,
// with no error, when NumPy was never imported, since then no NumPy object can exist.
// Lets pure-Python conversions run without importing NumPy.
int ensure_if_imported();

// The element types the conversions name, each standing for the native-byte-order dtype.
enum class Dtype : std::uint8_t {
  Bool, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float32, Float64,
  Complex64, Complex128, Object,
};
inline constexpr int kDtypeCount = 13;

// The NumPy type number of a dtype.
int type_number(Dtype dtype);

// The native dtype of a numeric or Bool scalar data type; nothing for the others.
std::optional<Dtype> native_dtype(types::DataType type);

// True when `o` is an ndarray (subclasses included) whose dtype NumPy treats as
// equivalent to the native dtype `dtype`; an array in the other byte order matches none.
// REQUIRES: ensure() succeeded.
bool array_has_dtype(PyObject* o, Dtype dtype);

// A new zero-filled C-ordered array of `dtype` with the given extents; null with the
// NumPy error (MemoryError, ValueError for a size beyond the address space) set.
// REQUIRES: ensure() succeeded.
PyObject* zeros(Dtype dtype, int ndim, const npy_intp* dims);
// The same array with its elements left unset, for a caller that writes every one.
PyObject* empty(Dtype dtype, int ndim, const npy_intp* dims);
// A writable C-ordered array of `dtype` over memory that `base` keeps alive (`base`
// is taken over, also on failure); null with the NumPy error set.
// REQUIRES: ensure() succeeded; `data` aligned for the dtype.
PyObject* over_memory(Dtype dtype, int ndim, const npy_intp* dims, void* data, PyObject* base);

// ---------------------------------------------------------------------------------------
// Reading elements

// Calls f(pointer to element) for every element in row-major order of the logical
// indices, whatever the strides (negative ones included).
template <class F>
void for_each_element(PyArrayObject* array, F&& f) {
  const int ndim = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const char* p = static_cast<const char*>(PyArray_DATA(array));
  for (int d = 0; d < ndim; ++d) {
    if (dims[d] == 0) return;
  }
  if (ndim == 0) {
    f(p);
    return;
  }
  std::vector<npy_intp> index(static_cast<std::size_t>(ndim), 0);
  const int inner = ndim - 1;
  for (;;) {
    for (npy_intp k = 0; k < dims[inner]; ++k) f(p + k * strides[inner]);
    int d = inner - 1;
    for (; d >= 0; --d) {
      p += strides[d];
      if (++index[static_cast<std::size_t>(d)] < dims[d]) break;
      p -= strides[d] * dims[d];
      index[static_cast<std::size_t>(d)] = 0;
    }
    if (d < 0) return;
  }
}

// The element of type S at `p`, which need not be aligned.
template <class S>
S read_elem(const char* p) {
  if constexpr (std::is_same_v<S, types::BoolElem>) {
    // Any non-zero byte is true; a NumPy view may hold bytes other than 0 and 1.
    return types::BoolElem(*reinterpret_cast<const unsigned char*>(p) != 0);
  } else {
    S value;
    std::memcpy(&value, p, sizeof(S));
    return value;
  }
}

// ---------------------------------------------------------------------------------------
// Borrows of array memory
//
// A fill writes into a caller's array with the interpreter released; a conversion reads
// arrays with it attached. Both register the byte span they use, keyed by the object
// that finally owns the memory, in one process-wide registry: readers may share a span,
// a writer needs it alone. A conflicting request fails at once with RuntimeError; nobody
// waits for a borrow.
class ArrayBorrow {
 public:
  enum class Mode : std::uint8_t { Shared, Exclusive };

  ArrayBorrow() = default;
  ArrayBorrow(ArrayBorrow&& other) noexcept;
  ArrayBorrow& operator=(ArrayBorrow&& other) noexcept;
  ArrayBorrow(const ArrayBorrow&) = delete;
  ArrayBorrow& operator=(const ArrayBorrow&) = delete;
  ~ArrayBorrow();

  // Registers the span of `array`; false with RuntimeError set on a conflict. The
  // caller keeps `array` alive for the borrow's lifetime.
  bool acquire(PyArrayObject* array, Mode mode);

 private:
  void release() noexcept;

  const void* owner_ = nullptr;
  std::uint64_t id_ = 0;
};

}  // namespace tavorine::py::numpy_api
