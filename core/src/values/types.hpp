// values/: the value model (types, record, tabledesc, tabledat), the AipsIO codec,
// JSON, bit and byte helpers, file access (datafile, the flush gate) and the writer's
// pending cells. Includes only its own files and the shared result, panic and text.
//
// The value model shared by every file format and by the Python layer: the data types of
// the table format with their file codes, the column value types, one cell or keyword
// value (RecordValue), n-dimensional arrays (ArrayValue) and keyword records
// (TableRecord). No input or output here: the AipsIO codec of these values is `record`.
//
// The record module re-exports these names, so `record::TableRecord` and
// `types::TableRecord` are the same type.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"

namespace tavorine::types {

// Whether an integer type of bounds [low, high] holds x as it is stored, truncated toward
// zero. high + 1 is a power of two, exact as a double, where high itself may not be.
inline bool holds_truncated(double x, std::int64_t low, std::int64_t high) {
  const double whole = std::trunc(x);
  return std::isfinite(whole) && whole >= static_cast<double>(low) && whole < 2.0 * static_cast<double>(high / 2 + 1);
}

// Whether a finite double becomes infinite when it is rounded to a float: its magnitude
// reaches the midpoint between the largest float and 2^128.
inline bool overflows_float(double x) { return std::isfinite(x) && std::fabs(x) >= 0x1.ffffffp127; }

// The 31 data types of the table format. The enumerator values are the codes that stand
// for them in files; the declaration order (Record right after Table, the array types
// after it) is the format's own and differs from the code order.
enum class DataType : std::uint8_t {
  Bool = 0,
  Char = 1,
  UChar = 2,
  Short = 3,
  UShort = 4,
  Int = 5,
  UInt = 6,
  Float = 7,
  Double = 8,
  Complex = 9,
  DComplex = 10,
  String = 11,
  Table = 12,
  Record = 25,
  ArrayBool = 13,
  ArrayChar = 14,
  ArrayUChar = 15,
  ArrayShort = 16,
  ArrayUShort = 17,
  ArrayInt = 18,
  ArrayUInt = 19,
  ArrayFloat = 20,
  ArrayDouble = 21,
  ArrayComplex = 22,
  ArrayDComplex = 23,
  ArrayString = 24,
  Other = 26,
  Quantity = 27,
  ArrayQuantity = 28,
  Int64 = 29,
  ArrayInt64 = 30,
};

inline constexpr std::int32_t kDataTypeCodeCount = 31;

inline constexpr std::int32_t data_type_code(DataType t) { return static_cast<std::int32_t>(t); }
// The data type of a file code, or nothing for a code outside 0 to 30.
std::optional<DataType> data_type_from_code(std::int64_t code);
// The variant name exactly ("ArrayDComplex", "Int64").
std::string_view data_type_name(DataType t);
bool is_array_type(DataType t);
// Bool, the integer types, Float and Double: the types whose values are one real number
// (a Bool as 0 or 1) of a fixed width.
bool is_fixed_real(DataType t);
// ArrayBool -> Bool, ..., ArrayString -> String, ArrayInt64 -> Int64; nothing for the
// non-array types and ArrayQuantity.
std::optional<DataType> array_element_type(DataType t);
// The NumPy dtype name of a numeric scalar type ("int32", "complex128"), else nothing.
std::optional<std::string_view> data_type_to_np(std::optional<DataType> t);
// The canonical NumPy dtype name of a (kind character, item size) pair, else nothing.
std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::uint64_t itemsize);

// The thirteen value types a column can be declared with.
enum class ValueType : std::uint8_t {
  Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String, Record
};

// Parses a canonical type name (ASCII case-insensitive, no trimming): "INT", "Boolean",
// "dcomplex". An unknown name comes back unchanged as the error.
Result<ValueType, std::string> from_type_name(std::string_view name);
// The element DataType a column of this value type holds.
DataType value_type_data_type(ValueType t);
// The valueType name of a column's element type as descriptions show it: "boolean",
// "uchar" (also for Char), "short", "ushort", "int", "uint", "int64", "float", "double",
// "complex", "dcomplex", "string", "record"; "unknown" for every other type.
std::string_view value_type_name(DataType t);

// One Bool array element: one byte holding 0 or 1, so a Bool array is laid out like a
// NumPy bool buffer (std::vector<bool> would pack bits).
struct BoolElem {
  bool value = false;
  constexpr BoolElem() = default;
  constexpr BoolElem(bool v) : value(v) {}  // NOLINT: implicit by design
  constexpr operator bool() const { return value; }
  bool operator==(const BoolElem&) const = default;
};
static_assert(sizeof(BoolElem) == 1);

// The twelve element kinds of arrays, in the order of ArrayData's alternatives.
enum class ElementKind : std::uint8_t {
  Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String
};

using ArrayStorage =
    std::variant<std::vector<BoolElem>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                 std::vector<std::uint16_t>, std::vector<std::int32_t>, std::vector<std::uint32_t>,
                 std::vector<std::int64_t>, std::vector<float>, std::vector<double>,
                 std::vector<std::complex<float>>, std::vector<std::complex<double>>,
                 std::vector<std::string>>;

// The flat elements of an array: one contiguous typed vector, in storage order.
// Its copies, moves, comparison and destruction (as RecordValue's) are defined once in
// types.cpp: inline, every unit that handled a value compiled them again for each
// alternative, a large part of the build's time.
struct ArrayData : ArrayStorage {
  using ArrayStorage::ArrayStorage;
  ArrayData();
  ArrayData(const ArrayData&);
  ArrayData(ArrayData&&) noexcept;
  ArrayData& operator=(const ArrayData&);
  ArrayData& operator=(ArrayData&&) noexcept;
  ~ArrayData();
  friend bool operator==(const ArrayData& a, const ArrayData& b);

  ElementKind kind() const { return static_cast<ElementKind>(index()); }
  std::size_t size() const;
  const ArrayStorage& storage() const { return *this; }
  ArrayStorage& storage() { return *this; }
};

// An empty element vector of the given kind.
ArrayData empty_array_data(ElementKind kind);
std::string_view element_kind_name(ElementKind kind);
// ArrayBool for Bool, ..., ArrayInt64 for Int64.
DataType array_data_type(ElementKind kind);
// The scalar DataType of the kind (Bool ... String).
DataType element_data_type(ElementKind kind);
// The element kind of a scalar DataType (Char reads as UChar); nothing for others.
std::optional<ElementKind> element_kind_of(DataType scalar);

struct RecordValue;

struct ArrayValue {
  // Extents in NumPy order (last axis fastest in `data`); keyword arrays carry the
  // stored order unchanged.
  std::vector<std::uint32_t> shape;
  ArrayData data;

  // One scalar value per element, in storage order; the shape is not used.
  std::vector<RecordValue> elements() const;
  bool operator==(const ArrayValue&) const = default;
};

struct RecordDescField;

struct RecordDesc {
  std::vector<RecordDescField> fields;
  bool operator==(const RecordDesc&) const;
};

struct RecordDescField {
  std::string name;
  DataType data_type = DataType::Int;
  std::optional<RecordDesc> sub_desc;          // Record fields
  std::optional<std::vector<std::int64_t>> shape;  // array fields read from a file, stored order
  std::optional<std::string> table_desc_name;  // Table fields read from a file
  std::string comment;
  bool operator==(const RecordDescField&) const = default;
};

// A keyword record: field descriptions and values, index for index. Names are compared
// byte for byte and need not be unique; lookups take the first field of a name.
struct TableRecord {
  RecordDesc desc;
  std::int32_t record_type = 0;
  std::vector<RecordValue> values;

  const RecordValue* get(std::string_view name) const;
  RecordValue* get(std::string_view name);
  // Inserts or replaces the first field of that name (the value is moved in).
  void set(std::string_view name, RecordValue value);
  // Deletes the first field of that name, if any.
  void remove(std::string_view name);
  std::size_t size() const;
  bool empty() const;
  bool operator==(const TableRecord&) const;
};

// A subtable reference: the path as stored (relative such as "./ANTENNA", or absolute).
struct TablePath {
  std::string path;
  bool operator==(const TablePath&) const = default;
};

// The fifteen kinds of RecordValue, in the order of its alternatives.
enum class ValueKind : std::uint8_t {
  Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String,
  Record, Table, Array
};

using ValuePayload =
    std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, float, double, std::complex<float>, std::complex<double>,
                 std::string, TableRecord, TablePath, ArrayValue>;

// One cell or keyword value. Payloads are held inline (records and arrays own vectors),
// so moving a value moves a few pointers.
struct RecordValue : ValuePayload {
  using ValuePayload::ValuePayload;
  RecordValue();
  RecordValue(const RecordValue&);
  RecordValue(RecordValue&&) noexcept;
  RecordValue& operator=(const RecordValue&);
  RecordValue& operator=(RecordValue&&) noexcept;
  ~RecordValue();
  friend bool operator==(const RecordValue& a, const RecordValue& b);

  ValueKind kind() const { return static_cast<ValueKind>(index()); }
  // The DataType of the value; for an array the array type of its element kind.
  DataType data_type() const;
  const ValuePayload& payload() const { return *this; }
  ValuePayload& payload() { return *this; }

  template <class T>
  const T* get_if() const { return std::get_if<T>(&payload()); }
  template <class T>
  T* get_if() { return std::get_if<T>(&payload()); }
};

std::string_view value_kind_name(ValueKind kind);

// Whether a Double cell, or a part of a DComplex cell, is finite and yet rounds to an
// infinity in single precision (overflows_float): what a Float or Complex column would
// lose of it.
bool cell_overflows_float(const RecordValue& cell);

// Defined once RecordValue is complete (a vector of an incomplete type has no size yet).
inline std::size_t TableRecord::size() const { return std::min(desc.fields.size(), values.size()); }
inline bool TableRecord::empty() const { return values.empty() && desc.fields.empty(); }

// The fixed debug text used in messages and the ASCII export:
//   Int(5)  Complex(1.5, -2.0)  String("x")  Table("./SUB")
//   ArrayValue { shape: [2], data: Double([1.0, 2.5]) }
std::string debug_text(const RecordValue& value);
std::string debug_text(const ArrayValue& value);
std::string debug_text(const ArrayData& data);
std::string debug_text(const TableRecord& record);
std::string debug_text(const RecordDesc& desc);
std::string debug_text(const RecordDescField& field);
std::string debug_text(DataType type);
// A list of i64 as [a, b, c].
std::string debug_text(const std::vector<std::int64_t>& list);

// Shortest round-trip decimal of a double in the debug form: ".0" on integral values,
// exponent form below 1e-4 and from 1e16 on (1e-7, 1.5e20), NaN, inf, -inf.
std::string debug_float(double v);
// The same for a float, from the float's own shortest digits.
std::string debug_float(float v);
// Shortest round-trip decimal in positional notation with no exponent and no ".0":
// 1, 100, 0.000015, -0, NaN, inf, -inf.
std::string plain_decimal(double v);

}  // namespace tavorine::types
