// table.dat, the root file of a table directory, with its column set (which data
// manager stores which column), and the StandardStMan blob kept there per StandardStMan.
//
// table.dat is one big-endian AipsIO stream, whatever the data files' byte order:
//
//   off  width
//   0    4      magic 0xBEBEBEBE
//   4    4      object length (ignored on read)
//   8    4+5    type name "Table"
//   17   4      version: 2 (written) or 3
//   21   4|8    row count, first copy: u32 in v2, u64 in v3
//   25|29 4     endian flag of the data files: 0 big-endian, 1 little-endian
//   ...         string table type ("PlainTable")
//               "TableDesc" object (see tabledesc)
//               column set:
//                 i32 V: >= 0 old form (V is the second row count, version 1);
//                        < 0 version -V, then u32 row count (versions 1, 2) or
//                        u64 row count and two i32 words (versions >= 3)
//                 u32 data-manager sequence counter
//                 u32 M; M x (string type name, u32 sequence number)
//                 per description column: u32 2 | string name | u32 1 | i32 dm seq
//                   [array columns: u8 flag; bit 0 set -> "IPosition" fixed shape]
//                 M x (u32 length L, L bytes of the manager's blob)
//
// The row count is stored twice; writers keep both equal and the in-place patch
// (inplace::patch_table_dat_nrow) rewrites both.
//
// The "SSM" blob is one complete big-endian AipsIO stream, whatever the table's own
// byte order:
//
//   u32 0xBEBEBEBE          magic
//   object "SSM" v2         (read: any version)
//     string                 the data manager's name
//     object "Block" v1      u32 n, n x u32: per column, its byte offset in a bucket
//     object "Block" v1      u32 n, n x u32: per column, the number of its bucket index
//
// The two counts normally equal the manager's column count; neither side requires them
// to agree. Bytes after the second Block are ignored.
//
// The "ISM" blob of an IncrementalStMan, likewise a big-endian stream of its own:
//
//   u32 0xBEBEBEBE          magic
//   object "ISM" v3         (read: any version)
//     string                 the data manager's name
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "values/aipsio.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::tabledat {

struct ColumnSetError {
  enum class Kind {
    AipsIo,
    UnexpectedObject,
    PlainColumnVersion,
    BlobType,
    BadShape,  // a column's fixed shape with a negative extent or too many elements
  };

  Kind kind = Kind::AipsIo;
  aipsio::AipsIoError aipsio;
  std::string found;     // UnexpectedObject, BlobType
  std::string expected;  // UnexpectedObject: the expected name; BlobType: the manager type
  std::uint32_t version = 0;

  ColumnSetError() = default;
  ColumnSetError(aipsio::AipsIoError e) : kind(Kind::AipsIo), aipsio(std::move(e)) {}  // NOLINT

  static ColumnSetError unexpected_object(std::string found, std::string expected);
  static ColumnSetError plain_column_version(std::uint32_t version);
  static ColumnSetError blob_type(std::string found, std::string manager_type);
  static ColumnSetError bad_shape(std::string column, const std::vector<std::int64_t>& shape);

  std::string message() const;
  bool operator==(const ColumnSetError&) const = default;
};

template <class T>
using ColumnSetResult = Result<T, ColumnSetError>;

// A parsed "SSM" blob. Both lists are indexed by a column's position among the columns
// of this data manager; check an index against both lengths before use.
struct StandardStMan {
  std::string name;
  std::vector<std::uint32_t> column_offsets;
  std::vector<std::uint32_t> column_index_map;
  bool operator==(const StandardStMan&) const = default;
};

// `manager_type` only names the manager in the BlobType message ("StandardStMan").
ColumnSetResult<StandardStMan> parse_standard_stman(std::span<const std::uint8_t> blob,
                                                     std::string_view manager_type);
// One nested "Block" object of u32 elements.
ColumnSetResult<std::vector<std::uint32_t>> read_block_u32(aipsio::Reader& r);
std::vector<std::uint8_t> write_standard_stman(const StandardStMan& ssm);

// The manager name an "ISM" blob holds; none when the blob is not one.
std::optional<std::string> ism_blob_name(std::span<const std::uint8_t> blob);

// ---- table.dat ----

using Blob = std::vector<std::uint8_t>;

// A data manager's blob: parsed for "StandardStMan", the bytes as read otherwise.
using DataManagerBlob = std::variant<StandardStMan, Blob>;

struct DataManager {
  std::string type_name;
  std::uint32_t seq = 0;
  DataManagerBlob blob;
  bool operator==(const DataManager&) const = default;
};

struct ColumnInfo {
  std::string name;
  std::int32_t dm_seq = 0;
  // Array columns whose shape flag has bit 0 set; may be empty. Stored axis order.
  std::optional<std::vector<std::int64_t>> shape;
  bool operator==(const ColumnInfo&) const = default;
};

struct ColumnSet {
  std::uint32_t version = 2;  // 1 for the old form
  std::uint64_t nrow = 0;     // second copy of the row count
  std::optional<std::pair<std::int32_t, std::int32_t>> v3_words;
  std::uint32_t seq_count = 0;
  std::vector<DataManager> dms;
  std::vector<ColumnInfo> columns;  // one per description column, same order
  bool operator==(const ColumnSet&) const = default;
};

// Writer input per data manager.
struct DmBlob {
  std::string type_name;
  Blob blob;
  std::uint32_t seq = 0;
};

struct TableDat {
  std::string table_type;
  std::uint64_t nrow = 0;  // first copy, from the "Table" header
  std::uint32_t version = 2;
  bool big_endian = false;  // byte order of the data files
  tabledesc::TableDesc desc;
  ColumnSet columnset;
};

// Errors of the "Table" header.
struct TableDatHeaderError {
  enum class Kind { AipsIo, RootType, Version, Endian };
  Kind kind = Kind::AipsIo;
  aipsio::AipsIoError aipsio;
  std::string found;        // RootType
  std::uint32_t value = 0;  // Version, Endian

  std::string message() const;
  bool operator==(const TableDatHeaderError&) const = default;
};

struct TableDatError {
  enum class Kind { Header, Desc, Columns, Io, Storage, AipsIo };
  Kind kind = Kind::Header;
  TableDatHeaderError header;
  tabledesc::TableDescError desc;
  ColumnSetError columns;
  aipsio::AipsIoError aipsio;
  std::string text;  // Io: the operating system's error text; Storage: the detail

  static TableDatError from_header(TableDatHeaderError e);
  static TableDatError from_desc(tabledesc::TableDescError e);
  static TableDatError from_columns(ColumnSetError e);
  static TableDatError io(std::string os_text);
  static TableDatError storage(std::string detail);
  static TableDatError from_aipsio(aipsio::AipsIoError e);

  std::string message() const;
  bool operator==(const TableDatError&) const = default;
};

// Parses a complete table.dat image. Bytes after the last blob are ignored.
Result<TableDat, TableDatError> parse_table_dat(std::span<const std::uint8_t> bytes);

// Rows beyond this cannot be written: every file this system writes is "Table" v2 with
// column-set version -2, whose row counts are u32.
inline constexpr std::uint64_t kMaxWritableRows = std::uint64_t{1} << 32;

// The complete table.dat image: "Table" v2, column set -2. `column_dm_seqs` holds the
// data-manager sequence number of each description column, in column order. Fails
// (with a message) for nrow >= 2^32, a seq list of the wrong length, or a description
// whose keywords or defaults cannot be encoded.
Result<Blob, std::string> build_table_dat_with_seq_count(bool big_endian, std::uint64_t nrow,
                                                          const tabledesc::TableDesc& desc,
                                                          const std::vector<DmBlob>& dms,
                                                          const std::vector<std::uint32_t>& column_dm_seqs,
                                                          std::uint32_t seq_count);

}  // namespace tavorine::tabledat
