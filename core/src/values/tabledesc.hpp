// Table and column descriptions: the types, their AipsIO form inside table.dat, their
// construction from description dicts, and the application of data-manager info.
//
// "TableDesc" object (v2; read: any version):
//   string name | string version | string comment
//   "TableRecord" keywords | "TableRecord" private keywords (absent in v1)
//   u32 column count, then per column (no object header of its own):
//     u32 1 | string class name | u32 1 | string name | string comment
//     string data-manager type | string data-manager group
//     i32 DataType code (the element type) | i32 option | i32 ndim (0 for scalars)
//     [array columns: "IPosition" v1, the fixed shape in stored order, count 0 if none]
//     i32 max length | "TableRecord" keywords | u32 1
//     kind part: scalar -> default value in the column's type; array -> u8 0;
//                record -> nothing
//
// Class names: "ScalarColumnDesc<" / "ArrayColumnDesc<" followed by the type name padded
// with blanks to eight characters (no closing bracket), or "ScalarRecordColumnDesc".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "values/aipsio.hpp"
#include "values/record.hpp"
#include "values/types.hpp"

namespace tavorine::tabledesc {

using types::DataType;
using types::RecordValue;
using types::TableRecord;

struct ScalarColumn {
  RecordValue default_value;
  bool operator==(const ScalarColumn&) const = default;
};
struct ArrayColumn {
  bool operator==(const ArrayColumn&) const = default;
};
struct RecordColumn {
  bool operator==(const RecordColumn&) const = default;
};
using ColumnKind = std::variant<ScalarColumn, ArrayColumn, RecordColumn>;

// The default a new scalar column of the type holds: false, a zero of the type (Char held
// as UChar), or the empty string for String and every other type.
RecordValue zero_of(DataType type);

struct ColumnDesc {
  std::string name;
  std::string comment;
  std::string data_manager_type;
  std::string data_manager_group;
  DataType data_type = DataType::Int;  // the element type (Int for an Int array column)
  std::int32_t option = 0;             // bit 0: array stored directly
  std::int32_t ndim = -1;              // -1: not given (scalar and record columns)
  std::optional<std::vector<std::int64_t>> shape;  // fixed cell shape, stored order
  std::int32_t max_length = 0;
  TableRecord keywords;
  std::optional<std::vector<std::int64_t>> tile_shape;
  // The bucket size a dminfo asked for its StandardStMan or IncrementalStMan (creation
  // only; never stored in the description).
  std::optional<std::uint32_t> bucket_size;
  ColumnKind kind;

  bool is_array() const { return std::holds_alternative<ArrayColumn>(kind); }
  bool is_record() const { return std::holds_alternative<RecordColumn>(kind); }
  bool operator==(const ColumnDesc&) const = default;
};

struct TableDesc {
  std::string name;
  std::string version;
  std::string comment;
  TableRecord keywords;
  TableRecord private_keywords;
  std::vector<ColumnDesc> columns;

  // A deep copy (every member is a value).
  TableDesc clone() const { return *this; }
  const ColumnDesc* column(std::string_view name) const;
  bool operator==(const TableDesc&) const = default;
};

struct TableDescError {
  enum class Kind {
    AipsIo,
    Record,
    UnexpectedObject,
    UnknownColumnClass,
    DuplicateColumn,  // two columns of one name in a description being built
    BadShape,         // a negative extent or an element count beyond 64 bits
  };

  Kind kind = Kind::AipsIo;
  aipsio::AipsIoError aipsio;
  record::RecordError record;
  std::string found;  // UnexpectedObject; UnknownColumnClass, DuplicateColumn, BadShape: the text

  TableDescError() = default;
  TableDescError(aipsio::AipsIoError e) : kind(Kind::AipsIo), aipsio(std::move(e)) {}  // NOLINT
  TableDescError(record::RecordError e);                                                // NOLINT

  static TableDescError unexpected_object(std::string found);
  static TableDescError unknown_column_class(std::string text);
  static TableDescError duplicate_column(std::string_view name);
  static TableDescError bad_shape(std::string_view column, const std::vector<std::int64_t>& shape,
                                  std::string_view problem);

  std::string message() const;
  bool operator==(const TableDescError&) const = default;
};

template <class T>
using DescResult = Result<T, TableDescError>;

// The number of cells' elements a shape describes: nothing when an extent is negative
// or the product does not fit in 63 bits.
std::optional<std::uint64_t> shape_element_count(const std::vector<std::int64_t>& shape);

// ---- never-written cells ----
//
// A cell that was never written has a value all the same: the scalar default of its
// column, an empty record, or an array of the described shape holding false, zeros or
// empty strings. The engine builds it for reads, for a flush that fills new rows and
// for the growth of files that stores it.

// Bytes of the largest never-written array cell the engine builds, as a value or as its
// stored bytes. The shape comes from the table's description, so a damaged or crafted one
// (a few bytes of table.dat) must not make a read or a flush allocate without bound.
inline constexpr std::uint64_t kMaxDefaultCellBytes = std::uint64_t{1} << 30;

// A never-written cell larger than kMaxDefaultCellBytes, refused.
struct CellTooLarge {
  std::string column;
  std::uint64_t elements = 0;  // UINT64_MAX: more than can be counted
  std::string message() const;
};

// The element count of a never-written array cell of the column: 0 without shape, with
// no dimensions or with an extent below 1; nothing when the product overflows.
std::optional<std::uint64_t> default_element_count(const ColumnDesc& desc);
// The same count, refused when it cannot be counted or when that many elements of
// `element_bytes` bytes each exceed kMaxDefaultCellBytes.
Result<std::uint64_t, CellTooLarge> default_cell_elements(const ColumnDesc& desc, std::uint64_t element_bytes);
// The value of a cell never written: the scalar default, an empty record, or an array of
// the described shape (NumPy order) filled with false, zeros or empty strings. An array
// column without a fixed shape gets the empty array of shape [0].
Result<RecordValue, CellTooLarge> default_cell_value(const ColumnDesc& desc);
// Whether default_cell_value builds the column's never-written cell rather than refusing it.
bool default_cell_buildable(const ColumnDesc& desc);

// ---- AipsIO form ----

// Reads one "TableDesc" object; the reader ends just behind the last column.
DescResult<TableDesc> parse_table_desc(aipsio::Reader& r);
// Reads one column description (no object header of its own).
DescResult<ColumnDesc> parse_column_desc(aipsio::Reader& r);
// Appends the "TableDesc" object. Fails only when a keyword record or a default value
// cannot be encoded (see record::write_table_record, record::write_scalar_value).
Status<TableDescError> write_table_desc(aipsio::Writer& w, const TableDesc& desc);
// The ndim written for a column: 0 for scalar and record columns without one (what other
// readers expect: a non-zero ndim announces a shape), else the column's own. Reading
// gives such columns -1, the value of descriptions built from dicts.
std::int32_t stored_ndim(const ColumnDesc& column);
// Whether cells stored under one description are the same cells under the other (their
// names aside): a value converted for one is stored alike under the other.
bool same_cells(const ColumnDesc& stored, const ColumnDesc& edited);
// The class name written for a column ("ScalarColumnDesc<Int     ").
std::string column_class_name(const ColumnDesc& column);

// ---- description dicts ----
//
// A table description record: "_keywords_" and "_private_keywords_" (records) set the
// keywords, "_define_hypercolumn_" is ignored, every other member is a column dict:
//   valueType (required type name), comment, dataManagerType, dataManagerGroup,
//   option, maxlen, ndim (its presence makes an array column), shape (NumPy order;
//   stored reversed), keywords.

DescResult<TableDesc> table_desc_from_record(const TableRecord& desc);
// The same from the JSON text form of the record.
DescResult<TableDesc> from_desc_json(std::string_view json_text);
DescResult<ColumnDesc> column_from_desc_dict(std::string_view name, const RecordValue& dict);

// ---- data-manager info ----

inline constexpr std::string_view kSupportedManagers[] = {"StandardStMan", "IncrementalStMan",
                                                          "TiledColumnStMan", "TiledShapeStMan"};

struct DmInfoError {
  enum class Kind {
    NotDictWithColumns,
    UnsupportedType,
    UnknownColumn,
    UnsupportedSpec,
    BadTileShape,
    BadBucketSize,
    ScalarInTiled
  };

  Kind kind = Kind::NotDictWithColumns;
  std::string type;    // UnsupportedType, UnsupportedSpec
  std::string detail;  // UnknownColumn, ScalarInTiled: the column; UnsupportedSpec: the key; BadTileShape,
                       // BadBucketSize: text

  static DmInfoError not_dict_with_columns();
  static DmInfoError unsupported_type(std::string type);
  static DmInfoError unknown_column(std::string column);
  static DmInfoError unsupported_spec(std::string type, std::string key);
  static DmInfoError bad_tile_shape(std::string text);
  static DmInfoError bad_bucket_size(std::string text);
  static DmInfoError scalar_in_tiled(std::string type, std::string column);

  std::string message() const;
  bool operator==(const DmInfoError&) const = default;
};

// Applies a dminfo record (flat: one entry with "TYPE"; nested: one entry per member)
// to the columns' data-manager type, group and tile shape. On error the columns may
// hold the changes of earlier entries; callers discard them.
Status<DmInfoError> apply_dminfo(const TableRecord& dminfo, std::vector<ColumnDesc>& columns);

// Validates and applies one entry. `targets`: column indices, or nothing for all
// columns; `entry_is_settings`: the entry itself is read as the settings object when
// it has no "SPEC".
Status<DmInfoError> apply_dm_record(const TableRecord& entry, std::optional<std::string> type,
                                    std::optional<std::string> group,
                                    const std::optional<std::vector<std::size_t>>& targets,
                                    bool entry_is_settings, std::vector<ColumnDesc>& columns);

}  // namespace tavorine::tabledesc
