// Table creation: a whole table directory written from a description and the cell
// values of every column, given whole or by a source of cells.
//
// Creation first turns every cell into the exact type of its column (refusing what the
// column cannot hold without loss) and assigns the columns to data managers. The
// builders then write each manager's files piece by piece (buckets, runs of array
// records, rows of tiles, each at its final offset as soon as it is complete), taking
// the cells from a source a range of rows at a time, so that neither a file nor a column
// is ever held whole. The directory changes in an order that never leaves a
// half-written table behind a failure:
//
//   1. every new file is written under a hidden temporary name beside its target
//      (".{name}.tavorine-tmp-{pid}-{seq}"); a failure removes the temporaries and the
//      table is as it was;
//   2. under the write side of the directory's flush gate: the data files are renamed
//      over their targets, table.dat last; stale data files of the old layout
//      ("table.f<N>", "table.f<N>i", "table.f<N>_TSM<K>" that the new table does not
//      use) are removed; table.lock is created when missing.
//
// Files created here are little-endian: table.dat's endian flag is 1 and every
// storage-manager header carries the little-endian flag.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "values/module_error.hpp"
#include "values/record.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::table {

using record::RecordValue;
using tabledesc::ColumnDesc;
using tabledesc::TableDesc;

// The cells of one column, one per row.
using ColumnValues = std::vector<RecordValue>;

// ---------------------------------------------------------------------------------------
// Errors

class TableCreateError {
 public:
  enum class Kind { Io, MissingValues, NotScalar, LongString, NotStandardStMan, RowCountMismatch };

  // A plain-text refusal or an I/O failure: the text is shown as it is.
  static TableCreateError io(std::string text);
  // "{path}: {os error}".
  static TableCreateError os(std::string_view path, int errnum);
  // The payload is a sentence ("3 columns, 2 value lists").
  static TableCreateError missing_values(std::string text);
  // The payload is a column name, or a sentence naming the column and the cell.
  static TableCreateError not_scalar(std::string text);
  static TableCreateError long_string(std::string column);
  static TableCreateError not_standard_stman(std::string column);
  static TableCreateError row_count_mismatch(std::string column, std::uint64_t got,
                                             std::uint64_t want);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint64_t got() const { return got_; }
  std::uint64_t want() const { return want_; }
  std::string message() const;
  bool operator==(const TableCreateError&) const = default;

 private:
  TableCreateError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;  // the payload: a message, a column name or a sentence
  std::uint64_t got_ = 0, want_ = 0;
};

template <class T>
using CreateResult = Result<T, TableCreateError>;

// ---------------------------------------------------------------------------------------
// Cells

// Why a value cannot be a cell of its column; the message is a sentence saying what was
// expected, which callers put after the column's name.
enum class CellErrorKind {
  WrongValue,  // a value of another kind or type than the column holds
  Unwritable,  // a column of a type no writer stores
  Shape,       // an array whose shape fits neither its elements nor the column
  Record,      // a record its stored JSON text would not give back
  Default,     // the zeros of the column's fixed shape cannot be made
};

class CellError : public ModuleError<CellError, CellErrorKind, tabledesc::CellTooLarge> {
 public:
  static CellError expected_value(std::string_view expected, std::string_view got);
  static CellError expected_elements(std::string_view expected, std::string_view got);
  static CellError unwritable_type(std::string_view type);
  static CellError elements_not_shape(std::string_view shape, std::uint64_t elements);
  static CellError block_not_shape();
  static CellError not_fixed_shape(std::string_view got, std::string_view fixed);
  static CellError wrong_ndim(std::size_t got, std::int64_t column);
  static CellError empty_tiled_axis(std::string_view shape);
  static CellError record_not_kept(std::string_view json);
  static CellError no_default(tabledesc::CellTooLarge inner) { return {Kind::Default, std::move(inner)}; }

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

// The value as a cell of the column, in the column's exact type: scalars of the column's
// type or of a type it holds without loss (Short into Int, Float into Double, an Int64
// whose value fits into Int), arrays of such elements with the column's fixed shape
// (NumPy order) when it has one, records for record columns. Records must come back
// equal from their stored JSON text. Anything else is refused with a sentence saying
// what was expected.
Result<RecordValue, CellError> conform_cell(const ColumnDesc& column, RecordValue value);

// ---------------------------------------------------------------------------------------
// Cell sources

// The cells of a table being built, handed out in row ranges, so that a writer that
// produces them (the full rewrite reads them from the stored table) holds only one range
// at a time besides the files being built.
class CellSource {
 public:
  virtual ~CellSource() = default;
  // Cells start .. start + count - 1 of description column `column`, each already in the
  // column's type; the span stays valid until the next call.
  virtual CreateResult<std::span<const RecordValue>> cells(std::size_t column, std::uint64_t start,
                                                           std::uint64_t count) = 0;
  // The same cells as the bytes of their elements, cell after cell, when the source can
  // hand them on so: cells of a scalar column of fixed width or of an array column with a
  // fixed shape, little-endian, as the files store them, except that Bool elements come
  // one byte each, 0 or 1. None when it cannot; the writers then take the cells as values.
  struct CellBytes {
    std::span<const std::uint8_t> bytes;
    // Valid while the source lives and its cells do not change; otherwise only until the
    // source's next call.
    bool lasting = true;
    // Every byte is zero (default cells): a writer laying them over zeros need not copy.
    bool zeros = false;
  };
  virtual std::optional<CellBytes> cell_bytes(std::size_t /*column*/, std::uint64_t /*start*/,
                                              std::uint64_t /*count*/) {
    return std::nullopt;
  }
  // The same cells of an array column without a fixed shape, when they all have one
  // shape and the source can hand them on as cell_bytes does: their element bytes and
  // that shape (NumPy order). None otherwise; the writers then take the cells as values.
  struct ShapedBytes {
    CellBytes cells;
    std::span<const std::uint32_t> shape;  // valid as long as the bytes
  };
  virtual std::optional<ShapedBytes> shaped_cell_bytes(std::size_t /*column*/, std::uint64_t /*start*/,
                                                       std::uint64_t /*count*/) {
    return std::nullopt;
  }
  // The same cells of a scalar String column as their texts, valid until the source's
  // next call, when the source can hand them on so; none when it cannot (the writers
  // then take the cells as values).
  virtual std::optional<std::span<const std::string_view>> cell_texts(std::size_t /*column*/,
                                                                      std::uint64_t /*start*/,
                                                                      std::uint64_t /*count*/) {
    return std::nullopt;
  }
};

// Rows the builders ask a source for at a time.
inline constexpr std::uint64_t kCellRangeRows = 4096;

// A source over whole value lists, one per description column.
class ListCellSource final : public CellSource {
 public:
  explicit ListCellSource(const std::vector<ColumnValues>& values) : values_(values) {}
  CreateResult<std::span<const RecordValue>> cells(std::size_t column, std::uint64_t start,
                                                   std::uint64_t count) override {
    return std::span<const RecordValue>(values_[column]).subspan(start, count);
  }

 private:
  const std::vector<ColumnValues>& values_;
};

// ---------------------------------------------------------------------------------------
// Creation

// Whether a column can be stored as its description asks, before any cell of it is
// written, so that no flush meets the refusal later: a tiled manager holds arrays of
// numeric, complex or Bool elements (and a fixed shape needs a tile layout, which a 0
// extent or an unusable tile shape rules out); an IncrementalStMan holds scalars other
// than String. The error names the column and the reason.
Status<TableCreateError> check_storable(const TableDesc& desc, const ColumnDesc& column);

// Writes the table directory `dir` (absolute) from the description and one list of cells
// per column; returns the paths of the new table's files. When a value or a builder is
// refused, or a file cannot be written, the directory is left as it was (temporaries
// removed, a directory made for the table removed again).
// Whether the bucket size a dminfo asked for a column that will be alone in its
// StandardStMan or IncrementalStMan (as a column added to a table is) holds the column
// at `nrow` rows; `column` is an index into `desc`. The error is the one the rewrite
// would meet.
Status<TableCreateError> check_asked_bucket_size(const TableDesc& desc, std::size_t column, std::uint64_t nrow);

CreateResult<std::vector<std::string>> create_table(const std::string& dir, const TableDesc& desc,
                                                    std::vector<ColumnValues> values);

// The same from a source of cells already in their columns' types, `nrow` of each,
// taken from the source one data manager and one range of rows at a time.
CreateResult<std::vector<std::string>> create_table_from(const std::string& dir, const TableDesc& desc,
                                                         std::uint64_t nrow, CellSource& source);

// Every file of a new table, built in memory: the data files by name, and table.dat.
struct TableFiles {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  std::vector<std::uint8_t> dat;
};

// The files create_table would write, from a description and a source of cells already
// in their columns' types, held in memory (for tables small enough to hold whole).
CreateResult<TableFiles> build_table_files(const TableDesc& desc, std::uint64_t nrow, CellSource& source);

// Writes files built so as the table directory `dir` (absolute), as create_table does.
CreateResult<std::vector<std::string>> write_table_files(const std::string& dir, const TableFiles& files);

}  // namespace tavorine::table
