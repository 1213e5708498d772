// The AipsIO encodings of keyword records, record descriptions, arrays and scalars.
// All objects here are nested (no magic); numbers follow the stream's byte order.
//
//   "TableRecord" v1:  RecordDesc object | i32 record type | values section
//   "RecordDesc"  v2:  i32 field count, then per field:
//                        string name | u32 DataType code
//                        Table:  string table-description name
//                        Record: nested "RecordDesc" (the sub-description)
//                        array:  "IPosition" v1 (the shape, stored order)
//                        string comment (versions >= 2 only)
//   values section:    one entry per field: scalars in their width (Bool 1 byte),
//                        String/Table as strings, Record as bare values when its
//                        sub-description has fields, else a full "TableRecord" object,
//                        arrays as "Array" objects
//   "Array<T>" v3:     u32 ndim | ndim x u32 extents | [v1, v2: ndim x i32 origin]
//                        u32 element count n | n elements (Bool packed 8 per byte,
//                        element k in bit k%8 of byte k/8)
//                      T names the element type as column classes do ("Array<double>",
//                      "Array<String>", "Array<uInt>"); any "Array..." name is read.
//
// A Record field has two forms. Fixed: its sub-description lists the fields and the
// values section holds the nested values bare. Variable: its sub-description is empty and
// the values section holds a complete "TableRecord" with its own description. Both are
// read. Every record is written in the variable form, at every depth: it is the only
// form that files of other software hold, and the only one their readers take.
//
// Keyword arrays keep their extents in the order stored, both ways.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "values/aipsio.hpp"
#include "values/types.hpp"

namespace tavorine::record {

using types::ArrayData;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;
using types::ElementKind;
using types::RecordDesc;
using types::RecordDescField;
using types::RecordValue;
using types::TablePath;
using types::TableRecord;
using types::ValueKind;
using types::data_type_code;
using types::data_type_to_np;
using types::np_kind_itemsize;

// Records, descriptions and nested values deeper than this are refused on read and on
// write, so crafted input cannot exhaust the stack.
inline constexpr int kMaxNesting = 256;

struct RecordError {
  enum class Kind {
    AipsIo,
    UnknownDataType,
    LegacyKeywordSet,
    ShapeMismatch,   // an array's element count differs from the product of its extents
    TooDeep,         // nesting beyond kMaxNesting
    LossyValue,      // a value its declared type cannot hold without loss
  };

  Kind kind = Kind::AipsIo;
  aipsio::AipsIoError aipsio;
  std::int64_t code = 0;  // UnknownDataType
  std::string text;       // LegacyKeywordSet: the type name or message; others: details

  RecordError() = default;
  RecordError(aipsio::AipsIoError e) : kind(Kind::AipsIo), aipsio(std::move(e)) {}  // NOLINT

  static RecordError unknown_data_type(std::int64_t code);
  static RecordError legacy_keyword_set(std::string text);
  static RecordError shape_mismatch(std::uint64_t count, const std::vector<std::uint32_t>& shape);
  static RecordError too_deep();
  static RecordError lossy_value(const RecordValue& value, DataType declared);

  std::string message() const;
  bool operator==(const RecordError&) const = default;
};

template <class T>
using RecordResult = Result<T, RecordError>;

// The DataType of a file code; UnknownDataType for codes outside 0 to 30.
RecordResult<DataType> data_type_from_i32(std::int32_t code);

// ---- reading ----------------------------------------------------------------------

RecordResult<TableRecord> read_table_record(aipsio::Reader& r);
RecordResult<RecordDesc> read_record_desc(aipsio::Reader& r);
RecordResult<std::vector<RecordValue>> read_record_data(aipsio::Reader& r, const RecordDesc& desc);
// One scalar of the given type (Char reads as UChar); UnknownDataType for non-scalars.
RecordResult<RecordValue> read_scalar_value(aipsio::Reader& r, DataType type);
// An "Array" object of the given element type. The element count must equal the product
// of the extents (a 0-dimensional array may hold 0 or 1 element).
RecordResult<ArrayValue> read_array(aipsio::Reader& r, DataType element_type);

// ---- writing ----------------------------------------------------------------------

// Appends a "TableRecord" object. Value i is written for field i.
Status<RecordError> write_table_record(aipsio::Writer& w, const TableRecord& record);
Status<RecordError> write_record_desc(aipsio::Writer& w, const RecordDesc& desc);
// The values section of a record whose description the enclosing object fixes.
Status<RecordError> write_record_data_values(aipsio::Writer& w, const TableRecord& record);
// Appends an "Array<T>" object, T the element type's class name.
void write_array_value(aipsio::Writer& w, const std::vector<std::uint32_t>& shape,
                       const ArrayData& data);
// Appends one scalar encoded in the declared type. Values of another kind are converted
// when the declared type holds them without loss (Int into Double or Int64, UInt 5 into
// Int), plus the established narrowings (Double into Float, the low bits of an Int into
// UChar/Short/UShort, a non-zero integer into Bool); any other pair is LossyValue.
// Record, array, Other and Quantity declared types write nothing.
Status<RecordError> write_scalar_value(aipsio::Writer& w, DataType declared, const RecordValue& value);

// The description write_table_record writes: the record's own, with an empty
// sub-description for every Record field (its value is written as a whole record).
RecordDesc synced_desc(const TableRecord& record);

// The element type's name in class names: "Bool", "uChar", "Short", "uShort", "Int",
// "uInt", "float", "double", "Complex", "DComplex", "String", "Int64"; "Other" otherwise.
std::string_view type_class_name(DataType type);

}  // namespace tavorine::record
