/*
 * Changes the row count of a table in place by overwriting the two spots in table.dat that hold
 * it. One locator walks the serialized header and description to find the offset and byte width of
 * both, and the dry check and the patch share it, so they agree on which counts fit. Each count
 * keeps its stored width, so no other byte moves.
 */
#include "inplace.hpp"

#include <fmt/format.h>

#include "aipsio.hpp"
#include "datafile.hpp"
#include "tabledesc.hpp"
#include "text.hpp"

namespace tavorine::inplace {

namespace {

constexpr std::uint64_t kFirstWideCount = std::uint64_t{1} << 32;

std::string table_dat_path(const std::string& table_dir) { return table_dir + "/table.dat"; }

std::optional<TableDatNrowFields> locate(aipsio::Reader& r) {
  auto header = r.read_object_start(true);
  if (!header || header->type_name != "Table" || (header->version != 2 && header->version != 3)) return std::nullopt;
  TableDatNrowFields fields;
  fields.first_offset = r.pos();
  fields.first_width = header->version == 2 ? 4 : 8;
  // The description is parsed only to move the reader past it; the second count lies beyond its
  // end.
  if (!r.skip(fields.first_width) || !r.read_u32() || !r.read_string() || !tabledesc::parse_table_desc(r))
    return std::nullopt;
  const std::size_t word_pos = r.pos();
  const auto word = r.read_i32();
  if (!word) return std::nullopt;
  if (*word >= 0) {
    // The old form: the version word itself is the count.
    fields.second_offset = word_pos;
    fields.second_width = 4;
  } else {
    // A negative word is a version marker, with the count right after its 4 bytes: -2 means a
    // 4-byte count, -3 an 8-byte one.
    fields.second_offset = word_pos + 4;
    fields.second_width = *word <= -3 ? 8 : 4;
  }
  return fields;
}

// From 4294967296 rows on, both fields must be 8 bytes wide, as a narrow one would lose the high
// bits.
bool fits(const TableDatNrowFields& f, std::uint64_t nrow) {
  return nrow < kFirstWideCount || (f.first_width == 8 && f.second_width == 8);
}

// The low `width` bytes of nrow's big-endian form.
void put_count(std::vector<std::uint8_t>& bytes, std::size_t offset, unsigned width, std::uint64_t nrow) {
  // For 258 in 4 bytes the shifts are 24, 16, 8 and 0, giving 0, 0, 1, 2.
  for (unsigned i = 0; i < width; ++i) bytes[offset + i] = static_cast<std::uint8_t>(nrow >> (8 * (width - 1 - i)));
}

}  // namespace

std::optional<TableDatNrowFields> table_dat_nrow_fields(std::span<const std::uint8_t> bytes) {
  aipsio::Reader r(bytes, /*little_endian=*/false);
  return locate(r);
}

bool table_dat_nrow_fits(const std::string& table_dir, std::uint64_t nrow) {
  auto buffer = datafile::Buffer::open(table_dat_path(table_dir));
  // False also covers a file that cannot be opened or parsed, not just a count too large.
  if (!buffer) return false;
  const auto fields = table_dat_nrow_fields(buffer->bytes());
  return fields && fits(*fields, nrow);
}

Status<std::string> patch_table_dat_nrow(const std::string& table_dir, std::uint64_t nrow) {
  const std::string path = table_dat_path(table_dir);
  auto buffer = datafile::Buffer::open(path);
  if (!buffer) return fail(buffer.error().message());
  const auto fields = table_dat_nrow_fields(buffer->bytes());
  const std::string shown = text::lossy_utf8(path);
  if (!fields) return fail(fmt::format("{}: cannot locate the row count", shown));
  if (!fits(*fields, nrow)) return fail(fmt::format("{}: {} rows do not fit", shown, nrow));
  // Both counts are set in a copy, so the file never holds just one of them changed.
  std::vector<std::uint8_t> bytes(buffer->bytes().begin(), buffer->bytes().end());
  put_count(bytes, fields->first_offset, fields->first_width, nrow);
  put_count(bytes, fields->second_offset, fields->second_width, nrow);
  if (auto written = datafile::write_atomic(path, bytes); !written)
    return fail(fmt::format("{}: {}", shown, written.error().message()));
  return {};
}

}  // namespace tavorine::inplace
