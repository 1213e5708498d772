// The column set of table.dat (which data manager stores which column) and the
// StandardStMan blob that table.dat keeps for each StandardStMan.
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
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aipsio.hpp"
#include "result.hpp"

namespace tavorine::columnset {

struct ColumnSetError {
  enum class Kind { AipsIo, UnexpectedObject, PlainColumnVersion, BlobType };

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

}  // namespace tavorine::columnset
