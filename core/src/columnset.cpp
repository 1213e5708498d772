/*
 * Reads and writes the "SSM" blob and builds the errors that reading can give. Parsing opens the
 * outer object, checks its type name, then takes the name and two nested blocks in the order in
 * which the writer puts them. A failed read ends the parse at once and is handed to the caller, so
 * a partly filled result is not returned.
 */
#include "columnset.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::columnset {

ColumnSetError ColumnSetError::unexpected_object(std::string found, std::string expected) {
  ColumnSetError e;
  e.kind = Kind::UnexpectedObject;
  e.found = std::move(found);
  e.expected = std::move(expected);
  return e;
}

ColumnSetError ColumnSetError::plain_column_version(std::uint32_t version) {
  ColumnSetError e;
  e.kind = Kind::PlainColumnVersion;
  e.version = version;
  return e;
}

ColumnSetError ColumnSetError::blob_type(std::string found, std::string manager_type) {
  ColumnSetError e;
  e.kind = Kind::BlobType;
  e.found = std::move(found);
  e.expected = std::move(manager_type);
  return e;
}

// The fields a message uses depend on `kind`; for BlobType, `expected` holds the manager's type,
// and the wanted object name is fixed in the text.
std::string ColumnSetError::message() const {
  switch (kind) {
    case Kind::AipsIo: return aipsio.message();
    case Kind::UnexpectedObject:
      return fmt::format("unexpected object type {}, expected {}", text::quoted(found), text::quoted(expected));
    case Kind::PlainColumnVersion: return fmt::format("unsupported PlainColumn class version {}", version);
    case Kind::BlobType:
      return fmt::format("data-manager blob has type {}, expected \"SSM\" for {}", text::quoted(found),
                         text::quoted(expected));
  }
  return {};
}

ColumnSetResult<std::vector<std::uint32_t>> read_block_u32(aipsio::Reader& r) {
  // Nested objects follow the outer one without a magic of their own, hence false here and true
  // for the outer object.
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(false));
  if (header.type_name != "Block")
    return fail(ColumnSetError::unexpected_object(std::move(header.type_name), "Block"));
  const std::uint32_t count = TV_TRY(r.read_u32());
  std::vector<std::uint32_t> out;
  TV_CHECK(r.read_numbers(count, out));
  return out;
}

ColumnSetResult<StandardStMan> parse_standard_stman(std::span<const std::uint8_t> blob,
                                                     std::string_view manager_type) {
  aipsio::Reader r(blob, /*little_endian=*/false);
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(true));
  if (header.type_name != "SSM")
    return fail(ColumnSetError::blob_type(std::move(header.type_name), std::string(manager_type)));
  StandardStMan ssm;
  ssm.name = TV_TRY(r.read_string());
  ssm.column_offsets = TV_TRY(read_block_u32(r));
  // Both lists are plain "Block" objects, so reading them in the wrong order would swap offsets
  // and index numbers without an error.
  ssm.column_index_map = TV_TRY(read_block_u32(r));
  return ssm;
}

namespace {
void put_block_u32(aipsio::Writer& w, const std::vector<std::uint32_t>& values) {
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) w.put_u32(v);
  w.put_object_end();
}
}  // namespace

std::vector<std::uint8_t> write_standard_stman(const StandardStMan& ssm) {
  aipsio::Writer w(/*little_endian=*/false);
  // Written once, before the outer object; the blocks inside do not repeat it.
  w.put_u32(aipsio::kMagic);
  w.put_object_start("SSM", 2);
  w.put_string(ssm.name);
  put_block_u32(w, ssm.column_offsets);
  put_block_u32(w, ssm.column_index_map);
  w.put_object_end();
  return std::move(w).take();
}

}  // namespace tavorine::columnset
