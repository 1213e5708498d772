// The one doorway to NumPy's C API. Every file of the extension that uses NumPy includes
// this header (never numpy/arrayobject.h directly); numpy_api.cpp alone owns the API
// table. The table is fetched on first use, never at import: importing tavorine does
// not import NumPy.
//
// Built against the NumPy 2 headers with the default (1.x-compatible) feature target, so
// the same binary runs on NumPy 1.x and 2.x; descriptor fields that moved between the two
// are read through the PyDataType_* accessors only.
#pragma once

#include "callframe.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL tavorine_numpy_array_api
#ifndef TAVORINE_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#include <numpy/arrayobject.h>

#include <cstdint>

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

// True when `o` is an ndarray (subclasses included) whose dtype NumPy treats as
// equivalent to the native dtype `dtype`; an array in the other byte order matches none.
// REQUIRES: ensure() succeeded.
bool array_has_dtype(PyObject* o, Dtype dtype);

// A new zero-filled C-ordered array of `dtype` with the given extents; null with the
// NumPy error (MemoryError, ValueError for a size beyond the address space) set.
// REQUIRES: ensure() succeeded.
PyObject* zeros(Dtype dtype, int ndim, const npy_intp* dims);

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
