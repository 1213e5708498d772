/*
 * Turns AipsIO bytes into values and back, and words the errors that a failed decode returns.
 * Reads check the bytes left after pos_, take an item and move pos_ past it, so calls must follow
 * the order of the stream; composite reads are built from the primitive ones and pass the first
 * failure up. Writer appends to buf_ and keeps a stack of length-field offsets, because an
 * object's length is known only after its contents. Each put_object_start therefore needs a
 * matching put_object_end, innermost first.
 */
#include "values/aipsio.hpp"

#include <fmt/format.h>

#include "panic.hpp"
#include "text.hpp"

namespace tavorine::aipsio {

AipsIoError AipsIoError::truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len) {
  AipsIoError e;
  e.kind = Kind::Truncated;
  e.needed = needed;
  e.offset = offset;
  e.len = len;
  return e;
}

AipsIoError AipsIoError::bad_magic(std::uint64_t offset, std::uint32_t found) {
  AipsIoError e;
  e.kind = Kind::BadMagic;
  e.offset = offset;
  e.value = found;
  return e;
}

AipsIoError AipsIoError::bad_string(std::uint64_t offset) {
  AipsIoError e;
  e.kind = Kind::BadString;
  e.offset = offset;
  return e;
}

AipsIoError AipsIoError::unexpected_type(std::uint64_t offset, std::string expected,
                                         std::string found) {
  AipsIoError e;
  e.kind = Kind::UnexpectedType;
  e.offset = offset;
  e.expected = std::move(expected);
  e.found = std::move(found);
  return e;
}

AipsIoError AipsIoError::unsupported_version(std::uint32_t version) {
  AipsIoError e;
  e.kind = Kind::UnsupportedVersion;
  e.value = version;
  return e;
}

std::string AipsIoError::message() const {
  switch (kind) {
    case Kind::Truncated:
      return fmt::format("buffer too short: need {} bytes at offset {}, have {}", needed, offset, len);
    case Kind::BadMagic:
      // The width of 10 includes the 0x prefix, so 7 shows as 0x00000007.
      return fmt::format("bad AipsIO magic at offset {}: expected {:#010x}, found {:#010x}", offset,
                         kMagic, value);
    case Kind::BadString:
      return fmt::format("invalid string at offset {}: not valid UTF-8", offset);
    case Kind::UnexpectedType:
      return fmt::format("unexpected object type at offset {}: expected {}, found {}", offset,
                         text::quoted(expected), text::quoted(found));
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported object version {}", value);
  }
  return {};
}

AipsResult<std::string_view> Reader::read_string_bytes() {
  const std::uint32_t n = TV_TRY(read_u32());
  // The count is already consumed, so the error's offset is that of the first content byte. A
  // count of 10 at the start of an 8-byte buffer reports 10 bytes needed at offset 4, have 8.
  if (remaining() < n) return fail(AipsIoError::truncated(n, pos_, data_.size()));
  std::string_view bytes(reinterpret_cast<const char*>(data_.data() + pos_), n);
  pos_ += n;
  return bytes;
}

AipsResult<std::string> Reader::read_string() {
  // Kept because pos_ is already past the whole string when the UTF-8 check fails.
  const std::size_t count_pos = pos_;
  const std::string_view bytes = TV_TRY(read_string_bytes());
  if (!text::is_utf8(bytes)) return fail(AipsIoError::bad_string(count_pos));
  return std::string(bytes);
}

AipsResult<std::string> Reader::read_text_lossy() {
  return text::lossy_utf8(TV_TRY(read_string_bytes()));
}

Status<AipsIoError> Reader::skip(std::size_t n) {
  // Comparing against remaining() avoids the sum pos_ + n, which could wrap for a huge n.
  if (remaining() < n) return fail(AipsIoError::truncated(n, pos_, data_.size()));
  pos_ += n;
  return {};
}

AipsResult<std::span<const std::uint8_t>> Reader::read_bytes(std::size_t n) {
  if (remaining() < n) return fail(AipsIoError::truncated(n, pos_, data_.size()));
  auto bytes = data_.subspan(pos_, n);
  pos_ += n;
  return bytes;
}

AipsResult<ObjectHeader> Reader::read_object_start(bool expect_magic) {
  if (expect_magic) {
    const std::size_t at = pos_;
    const std::uint32_t magic = TV_TRY(read_u32());
    if (magic != kMagic) return fail(AipsIoError::bad_magic(at, magic));
  }
  ObjectHeader header;
  header.length = TV_TRY(read_u32());
  header.type_name = TV_TRY(read_string());
  header.version = TV_TRY(read_u32());
  header.contents = pos_;
  return header;
}

AipsResult<ObjectHeader> Reader::read_object(bool expect_magic, std::string_view type_name) {
  ObjectHeader header = TV_TRY(read_object_start(expect_magic));
  if (header.type_name != type_name)
    return fail(AipsIoError::unexpected_type(pos_, std::string(type_name), std::move(header.type_name)));
  return header;
}

AipsResult<std::vector<std::int64_t>> Reader::read_iposition() {
  const ObjectHeader header = TV_TRY(read_object(false, "IPosition"));
  const std::uint32_t count = TV_TRY(read_u32());
  std::vector<std::int64_t> out;
  // Returns before the version is looked at, so an empty IPosition is accepted whatever its
  // version.
  if (count == 0) return out;
  if (header.version == 1) {
    // Read as signed 32-bit values and then widened, so a stored 0xFFFFFFFF becomes -1, not
    // 4294967295.
    std::vector<std::int32_t> narrow;
    TV_CHECK(read_numbers(count, narrow));
    out.assign(narrow.begin(), narrow.end());
  } else if (header.version == 2) {
    TV_CHECK(read_numbers(count, out));
  } else {
    return fail(AipsIoError::unsupported_version(header.version));
  }
  return out;
}

void Writer::put_string(std::string_view text) {
  put_u32(static_cast<std::uint32_t>(text.size()));
  buf_.insert(buf_.end(), text.begin(), text.end());
}

void Writer::put_object_start(std::string_view type_name, std::uint32_t version) {
  starts_.push_back(buf_.size());
  // Holds the place of the length until put_object_end overwrites it.
  put_u32(0);
  put_string(type_name);
  put_u32(version);
}

void Writer::put_iposition(std::span<const std::int64_t> extents) {
  put_object_start("IPosition", 1);
  put_u32(static_cast<std::uint32_t>(extents.size()));
  for (std::int64_t extent : extents) put_u32(static_cast<std::uint32_t>(extent));
  put_object_end();
}

void Writer::put_object_end() {
  if (starts_.empty()) panic("put_object_end without put_object_start");
  const std::size_t start = starts_.back();
  starts_.pop_back();
  // The length counts its own four bytes but not a magic, which precedes start. An IPosition of
  // two extents gives 4 (length) + 13 (name) + 4 (version) + 4 (count) + 8 = 33.
  byte_order::store<std::uint32_t>(buf_.data() + start, static_cast<std::uint32_t>(buf_.size() - start), !little_endian_);
}

}  // namespace tavorine::aipsio
