/*
 * Composes the messages of in-place update errors and patches the row count that table.dat stores
 * twice. The patch reads the whole file, walks its header and table description to find both
 * fields, checks that the new count fits their widths, overwrites them in a copy and replaces the
 * file with it. The fit query runs the same locating and width checks without writing, so its yes
 * means the patch would not refuse the count for the same file contents.
 */
#include "storage/inplace.hpp"

#include <fmt/format.h>

#include "text.hpp"
#include "values/aipsio.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::inplace {

// Takes the error number by value: read errno right after the failed call, before another call can
// change it.
InplaceError InplaceError::io(const std::string& path, int errnum) {
  return {Kind::Io, text::path_error(path, errnum)};
}
InplaceError InplaceError::io(const std::string& path, const datafile::OsError& error) {
  return {Kind::Io, fmt::format("{}: {}", text::lossy_utf8(path), error.message())};
}
InplaceError InplaceError::row_count_not_found(const std::string& path) {
  return {Kind::Layout, fmt::format("{}: cannot locate the row count", text::lossy_utf8(path))};
}
InplaceError InplaceError::rows_do_not_fit(const std::string& path, std::uint64_t nrow) {
  return {Kind::Layout, fmt::format("{}: {} rows do not fit", text::lossy_utf8(path), nrow)};
}
InplaceError InplaceError::header_too_long(const std::string& path) {
  return {Kind::Layout, fmt::format("{}: header too long", path)};
}
InplaceError InplaceError::writes_overlap(const std::string& path, std::uint64_t at) {
  return {Kind::Layout, fmt::format("{}: two writes overlap at byte {}", path, at)};
}
InplaceError InplaceError::cell_outside_bucket(const std::string& path, std::uint64_t length, std::uint64_t offset,
                                               std::uint32_t bucket) {
  return {Kind::Layout, fmt::format("{}: a cell of {} bytes at {} lies outside bucket {}", path, length, offset, bucket)};
}
InplaceError InplaceError::text_does_not_fit(const std::string& path, std::uint64_t size) {
  return {Kind::Layout, fmt::format("{}: a text of {} bytes does not fit its slot", path, size)};
}
InplaceError InplaceError::bits_outside_tile(const std::string& path) {
  return {Kind::Layout, fmt::format("{}: a cell's bits fall outside their tile", path)};
}
InplaceError InplaceError::no_column_in_table_dat(std::size_t column) {
  return {Kind::Layout, fmt::format("SSM header in table.dat has no column {}", column)};
}
InplaceError InplaceError::index_missing(std::uint32_t index) {
  return {Kind::Layout, fmt::format("SSM index {} missing", index)};
}
InplaceError InplaceError::row_not_indexed(std::uint64_t row) {
  return {Kind::Layout, fmt::format("SSM row {} out of range", row)};
}
InplaceError InplaceError::old_direct_layout(const std::string& dir, const std::string& column) {
  return {Kind::Layout, fmt::format("{}: Direct column {} is in the tavorine <= 3.8.8 layout", dir, column)};
}
InplaceError InplaceError::cell_size(std::uint64_t have, std::uint32_t want) {
  return {Kind::CellSize, fmt::format("ISM cell of {} bytes, want {}", have, want)};
}
InplaceError InplaceError::applied_already() { return {Kind::Misuse, "this growth has been applied already"}; }
InplaceError InplaceError::no_array_file() { return {Kind::Misuse, "an array column without an array file"}; }
InplaceError InplaceError::cell_larger_than_default() {
  return {Kind::Misuse, "a cell larger than the column's default record"};
}

namespace {

// The smallest count that no longer fits four bytes; 4294967295 still does.
constexpr std::uint64_t kFirstWideCount = std::uint64_t{1} << 32;

std::string table_dat_path(const std::string& table_dir) { return table_dir + "/table.dat"; }

// Reads the fields in stored order, because the second count lies behind a table description whose
// length is known only by parsing it. A failed read at any step gives nothing, never half-filled
// fields.
std::optional<TableDatNrowFields> locate(aipsio::Reader& r) {
  auto header = r.read_object_start(true);
  // Other versions are refused because the width of the first count is chosen from these two
  // alone.
  if (!header || header->type_name != "Table" || (header->version != 2 && header->version != 3)) return std::nullopt;
  TableDatNrowFields fields;
  fields.first_offset = r.pos();
  fields.first_width = header->version == 2 ? 4 : 8;
  // The u32, the string and the description are read only to move past them; their values are
  // dropped.
  if (!r.skip(fields.first_width) || !r.read_u32() || !r.read_string() || !tabledesc::parse_table_desc(r))
    return std::nullopt;
  // Taken before the word is read, since in the old form the count starts here and not after it.
  const std::size_t word_pos = r.pos();
  const auto word = r.read_i32();
  if (!word) return std::nullopt;
  if (*word >= 0) {
    // The old form: the version word itself is the count.
    fields.second_offset = word_pos;
    fields.second_width = 4;
  } else {
    // A negative word is a negated version with the count right behind it: -2 is followed by 4
    // bytes, -3 by 8.
    fields.second_offset = word_pos + 4;
    fields.second_width = *word <= -3 ? 8 : 4;
  }
  return fields;
}

// Both fields must hold the same count, so the narrower one sets the limit: 5000000000 is refused
// when the header is version 3 but the column set's word is -2.
bool fits(const TableDatNrowFields& f, std::uint64_t nrow) {
  return nrow < kFirstWideCount || (f.first_width == 8 && f.second_width == 8);
}

}  // namespace

std::optional<TableDatNrowFields> table_dat_nrow_fields(std::span<const std::uint8_t> bytes) {
  aipsio::Reader r(bytes, /*little_endian=*/false);
  return locate(r);
}

bool table_dat_nrow_fits(const std::string& table_dir, std::uint64_t nrow) {
  auto buffer = datafile::Buffer::open(table_dat_path(table_dir));
  if (!buffer) return false;
  const auto fields = table_dat_nrow_fields(buffer->bytes());
  return fields && fits(*fields, nrow);
}

Status<InplaceError> patch_table_dat_nrow(const std::string& table_dir, std::uint64_t nrow) {
  const std::string path = table_dat_path(table_dir);
  auto buffer = datafile::Buffer::open(path);
  if (!buffer) return fail(InplaceError::file(std::move(buffer).error()));
  const auto fields = table_dat_nrow_fields(buffer->bytes());
  if (!fields) return fail(InplaceError::row_count_not_found(path));
  // Without this check a 4-byte field would keep just the low bytes, and 4294967297 rows would be
  // stored as 1.
  if (!fits(*fields, nrow)) return fail(InplaceError::rows_do_not_fit(path, nrow));
  // Both fields change in one image of the file, so the replacement never carries one new count
  // beside one old.
  std::vector<std::uint8_t> bytes(buffer->bytes().begin(), buffer->bytes().end());
  // The low bytes of the count, big-endian, in each field.
  byte_order::store_unsigned(bytes.data() + fields->first_offset, fields->first_width, nrow, true);
  // For example, 300 rows become 00 00 01 2C in a 4-byte field, with four more zero bytes in front
  // in an 8-byte one.
  byte_order::store_unsigned(bytes.data() + fields->second_offset, fields->second_width, nrow, true);
  if (auto written = datafile::write_atomic(path, bytes); !written)
    return fail(InplaceError::io(path, written.error()));
  return {};
}

}  // namespace tavorine::inplace
