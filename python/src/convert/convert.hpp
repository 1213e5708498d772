// Folder convert/: what every other folder of the binding stands on. The call frame
// (callframe.hpp: argument matching and conversion, owned references, the release of
// the interpreter, and the boundary that turns C++ failures into Python exceptions),
// the one doorway to NumPy's C API (numpy_api.hpp), and the conversions between Python
// objects and the engine's values declared here. Includes core/ headers only, never
// another folder of the binding: every folder includes this one.
//
// Conversions between Python objects and the engine's value model.
//
// Engine to Python: cells and keyword values (RecordValue), keyword records (TableRecord)
// and arrays (ArrayValue) become Python scalars, tuples, str, dicts, lists and NumPy
// arrays; a column's cells become one NumPy array, a list of str or the string-array
// dict {"shape": [...], "array": [...]}; cells are written into a caller's NumPy buffer.
//
// Python to engine: any object becomes one RecordValue, a dict a TableRecord, a list an
// array value, a string-array dict or object array a String array, a NumPy array of a
// numeric dtype a flat list of values at its own width; cast_scalar_to adapts a converted
// scalar to a column's data type.
//
// Everything here runs with the interpreter attached, except the element loop of
// fill_buffer_by_dtype, which releases it. Functions returning PyObject* give a new
// reference, or null with the Python error set; PyResult<T> carries either a value or the
// mark that a Python error is set.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "src/convert/callframe.hpp"
#include "values/types.hpp"

namespace tavorine::py::convert {

using types::ArrayValue;
using types::DataType;
using types::RecordValue;
using types::TableRecord;

// The error of a conversion: the Python exception is already set.
struct PyErrorSet {};
template <class T>
using PyResult = Result<T, PyErrorSet>;
inline std::unexpected<PyErrorSet> py_error() { return std::unexpected(PyErrorSet{}); }

// ---------------------------------------------------------------------------------------
// Reading caller containers (containers.cpp)
//
// Without a global interpreter lock another thread may change a list or dict while it is
// read: every read takes the object's own critical section where the interpreter has
// them, items come out as new references (a borrowed one could be freed by that other
// thread), and a list is read up to the smaller of its length at the start and its
// current length.

// The object's critical section, held for the guard's scope; nothing where the
// interpreter has a global lock instead.
class CriticalSection {
 public:
  explicit CriticalSection(PyObject* o);
  ~CriticalSection();
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef Py_BEGIN_CRITICAL_SECTION
  PyCriticalSection section_;
#endif
};

// One list item as a new reference, or empty when the list has become shorter.
Ref list_item(PyObject* list, Py_ssize_t index);

// The items of a list or tuple, each a new reference. REQUIRES: a list or tuple (or a
// subclass).
std::vector<Ref> sequence_items(PyObject* sequence);

// dict[key] as a new reference; empty without an error when absent; the error when the
// lookup raised (a key whose comparison raises). REQUIRES: a dict or dict subclass.
PyResult<Ref> dict_item(PyObject* dict, PyObject* key);
PyResult<Ref> dict_item(PyObject* dict, const char* key);

// ---------------------------------------------------------------------------------------
// Engine values to Python

// Bool -> bool; integers -> int; Float/Double -> float; Complex/DComplex -> (re, im)
// tuple of floats; String -> str; Table -> its stored path text; Record -> keyword dict
// (subtables unresolved); Array -> array_to_ndarray.
PyObject* cell_to_py(const RecordValue& value);

// The keyword dict of a record: one entry per field (the smaller of the field and value
// counts), in field order. With `table_dir`, Table values read "Table: " followed by the
// path resolved against it, also in nested records; without, their stored text.
PyObject* table_record_to_dict_ctx(const TableRecord& record, std::optional<std::string_view> table_dir);

// A NumPy array of the value's own element type and shape (never reversed), padded with
// zeros or cut to the product of the extents. String elements give a list of str (fewer
// than two extents) or the string-array dict, with exactly the strings held.
PyObject* array_to_ndarray(const ArrayValue& array);

// Hands `elements` to NumPy without copying (the array's base owns the vector) and
// returns the array's reshape to `shape`. One instantiation per numeric element type.
template <class T>
PyObject* reshape_from(std::vector<T>&& elements, std::span<const std::uint64_t> shape);

// The Python form of one column's cells, in row order: the first non-String cell being
// an Array selects a NumPy array of shape [n] + that cell's shape (or the string-array
// dict for String elements); a String or Table first cell a list of str; a Record first
// cell a list of dicts; otherwise the scalar form of scalars_cells_to_array.
PyObject* cells_to_python(std::span<const RecordValue> cells);

// One-dimensional NumPy array of scalar cells, the dtype chosen by the first cell's kind
// (UChar gives uint16; no cell, Int and unlisted kinds give int32); cells of kinds the
// dtype does not take give zero.
PyObject* scalars_cells_to_array(std::span<const RecordValue> cells);

// A zero-filled C-ordered NumPy array of a numeric scalar data type (Bool, UChar, Short,
// UShort, Int, UInt, Int64, Float, Double, Complex, DComplex) and the given extents;
// nothing (no error) for every other data type; the NumPy error when the array cannot be
// made.
PyResult<std::optional<Ref>> zeros_for_column(DataType type, std::span<const std::int64_t> extents);
// The same array with its elements left unset, for a caller that writes every element
// before the array is seen.
PyResult<std::optional<Ref>> empty_for_column(DataType type, std::span<const std::int64_t> extents);

// Writes `cells` into the caller's NumPy array `buf` in its memory order: an Array cell
// i fills elements i*g .. i*g+g-1 (as far as it has elements), any other cell element i;
// nothing at or beyond the buffer's size. Twelve buffer dtypes (float64, float32, int64,
// int32, int16, uint64, uint32, uint16, uint8, bool, complex128, complex64), each taking
// the element kinds of its own conversion table; other kinds write zero. TypeError for
// another dtype, ValueError for a non-contiguous or read-only buffer, RuntimeError when
// another call is using the array; nothing is written unless all checks pass.
// REQUIRES: g >= 1.
bool fill_buffer_by_dtype(PyObject* buf, std::span<const RecordValue> cells, std::uint64_t g);

// A shape as Python writes a tuple: (10,), (10, 4, 2).
std::string shape_tuple_text(std::span<const std::int64_t> shape);
// The ValueError "{method}: the buffer has shape {}, the values read have shape {}" when
// `buf` is a NumPy array of another shape than `result`: a buffer of another shape would
// be filled in an order its axes do not show. True otherwise (also for non-arrays).
bool check_buffer_shape(PyObject* buf, std::span<const std::int64_t> result, std::string_view method);
// Whether the caller's NumPy buffer can take the values of a read of shape `result` of a
// column of data type `type` (array cells when `array_cells`), before anything is
// written: TypeError naming both dtypes when the column's values do not cast safely to
// the buffer's dtype or the fill does not convert them (it would write zeros or wrapped
// values); the ValueError of check_buffer_shape. Anything else (no NumPy array, a dtype
// the fill does not know) is left to fill_buffer_by_dtype. `method` starts each message.
bool check_buffer_for_column(PyObject* buf, DataType type, bool array_cells, std::span<const std::int64_t> result,
                             std::string_view method);

// ---------------------------------------------------------------------------------------
// Python values to engine values

// How strictly a Python value is taken.
// Python's recursion guard around the conversion of a nested container, so that deep or
// self-containing input raises RecursionError instead of exhausting the C stack.
class NestingGuard {
 public:
  bool enter(const char* where) {
    entered_ = Py_EnterRecursiveCall(where) == 0;
    return entered_;
  }
  ~NestingGuard() {
    if (entered_) Py_LeaveRecursiveCall();
  }

 private:
  bool entered_ = false;
};

struct ValueForm {
  enum class Kind {
    // Every object converts: None is an empty String, an object without a stored form
    // the String of its str() text (cells, descriptions, dminfo).
    Any,
    // A keyword value, stored as it was given: None and objects without a stored form
    // raise TypeError naming the keyword; NumPy arrays keep their element type and
    // integer lists their width.
    Keyword,
    // A description dict: its keyword records ("keywords", "_keywords_",
    // "_private_keywords_") are taken as Keyword, everything else as Any.
    Description,
  };
  Kind kind = Kind::Any;
  std::string_view keyword;  // Keyword: the name shown in messages ("" for a whole record)
  std::string_view column = {};  // Keyword: the column whose keyword it is ("" for a table keyword)
};

// None -> empty String; bool and NumPy bool -> Bool; str -> String; bytes -> String of
// their UTF-8 text (TypeError when they are not UTF-8); integers -> Int when they fit 32
// bits, else Int64 (OverflowError beyond 64 bits: no integer wraps); float -> Double; complex (also NumPy
// complex scalars) -> DComplex; other numbers -> Double; a string-array dict -> its
// String array; other dicts -> Record; list/tuple -> list_to_array; NumPy arrays of
// int32, int64, float64, float32, bool and object -> Int, Int (Int64 when an element
// needs more than 32 bits), Double, Double, Bool and String arrays; anything else ->
// String of str(value).
// In the Keyword form: NumPy arrays of every element type of the value model (and str
// arrays) keep their type; None, arrays of other dtypes and objects without a stored
// form raise TypeError.
PyResult<RecordValue> pyobject_to_record(PyObject* value, ValueForm form = {});

// A record with one field per entry in iteration order; TypeError "keyword names must be
// strings" for a key that is not a str. REQUIRES: `dict` is a dict or dict subclass.
PyResult<TableRecord> dict_to_table_record(PyObject* dict, ValueForm form = {});

// A one-dimensional Int (Int64 when an item needs more than 32 bits), Double, String or
// Bool array; TypeError
// "cannot convert mixed list to a keyword array" otherwise.
// REQUIRES: `list` is a list or list subclass.
PyResult<RecordValue> list_to_array(PyObject* list, ValueForm form = {});

// A String array from the string-array dict or a NumPy object array.
PyResult<RecordValue> py_to_string_array(PyObject* value);

// A converted scalar adapted to a column's data type: integers narrowed to their low
// bits, integers and reals rounded to floating targets, reals and complex values to
// complex targets; every other pair comes back unchanged. Never fails.
RecordValue cast_scalar_to(DataType target, const RecordValue& value);

// The flat index (in logical order) of the first finite element of a NumPy value (its real
// or imaginary part) that a cast to the NumPy type `name` (float32, complex64, float64 or
// complex128) would make an infinity: a double beyond single precision, a long double
// beyond either; nothing when every element fits.
PyResult<std::optional<std::uint64_t>> first_rounded_infinity(PyObject* value, std::string_view name);
// The flat index (in logical order) of the first true element of a NumPy Boolean mask;
// nothing when none is.
PyResult<std::optional<std::uint64_t>> first_set(PyObject* mask);

// The elements of a NumPy array whose dtype is T's (the numeric element types of the
// value model), in row-major order of the logical indices whatever the memory layout,
// read under a shared borrow; a C-contiguous array is copied as one block.
// REQUIRES: numpy_api::array_has_dtype(array, the Dtype of T).
template <class T>
PyResult<std::vector<T>> ndarray_elements(PyObject* array);

// The elements of a NumPy array of float64, float32, int64, int32, uint8, uint16, bool,
// complex128 or complex64 as scalar values of the same width, in row-major order of the
// logical indices; nothing (not handled, no error) for any other object.
PyResult<std::optional<std::vector<RecordValue>>> numpy_to_record_flat(PyObject* value);

// The text of a str or os.PathLike, as bytes of the file-system encoding. TypeError
// "expected a str or os.PathLike" otherwise; ValueError "embedded null byte" for a
// path holding a zero byte.
bool path_string(PyObject* name, std::string& out);

// The record of a data-manager info argument; the conversion's error, or TypeError
// "dminfo must be a dict" for a value that converts to anything but a record.
std::optional<TableRecord> dminfo_record(PyObject* dminfo);

}  // namespace tavorine::py::convert
