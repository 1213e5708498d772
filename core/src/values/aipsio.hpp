// The AipsIO object stream: the encoding of table.dat, of storage-manager headers and
// indexes, of the table.lock synchronisation record and of data-manager blobs.
//
// A stream is a run of primitive items and objects in one byte order (big-endian unless
// the stream is marked little-endian; the order is not recorded in the stream):
//
//   u8/bool 1 byte | i16/u16 2 | i32/u32/f32 4 | i64/u64/f64 8   (IEEE bit patterns)
//   string:  u32 byte count n, then n bytes of UTF-8, no terminator
//   object:  [u32 0xBEBEBEBE magic, top-level objects only]
//            u32 length   bytes from this field to the object's last byte, inclusive
//            string       type name ("TableRecord", "IPosition", "Array<void>", ...)
//            u32 version
//            contents     defined by each object type
//
// The length field is written but never trusted on read: an object ends where its
// contents have been parsed. An "IPosition" object holds a u32 count then i32 elements
// (version 1) or i64 elements (version 2).
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "result.hpp"
#include "values/byte_order.hpp"

namespace tavorine::aipsio {

// Precedes every object that begins a file or a separately stored blob. Its four bytes
// are equal, so it reads the same in both byte orders.
inline constexpr std::uint32_t kMagic = 0xBEBEBEBE;

struct AipsIoError {
  enum class Kind { Truncated, BadMagic, BadString, UnexpectedType, UnsupportedVersion };

  Kind kind = Kind::Truncated;
  std::uint64_t needed = 0;  // Truncated: bytes the read asked for
  std::uint64_t offset = 0;  // where the failing item starts (see each constructor)
  std::uint64_t len = 0;     // Truncated: total buffer length
  std::uint32_t value = 0;   // BadMagic: the u32 found; UnsupportedVersion: the version
  std::string expected;      // UnexpectedType
  std::string found;         // UnexpectedType

  static AipsIoError truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len);
  static AipsIoError bad_magic(std::uint64_t offset, std::uint32_t found);
  // offset: the position of the string's count field.
  static AipsIoError bad_string(std::uint64_t offset);
  // offset: the position just after the object header.
  static AipsIoError unexpected_type(std::uint64_t offset, std::string expected,
                                     std::string found);
  static AipsIoError unsupported_version(std::uint32_t version);

  std::string message() const;
  bool operator==(const AipsIoError&) const = default;
};

template <class T>
using AipsResult = Result<T, AipsIoError>;

struct ObjectHeader {
  std::string type_name;
  std::uint32_t length = 0;   // as stored; never checked
  std::uint32_t version = 0;
  std::size_t contents = 0;   // position where the object's contents begin
};

// A cursor over a borrowed byte buffer. Every read advances past what it consumed and
// fails with Truncated (nothing read) when the buffer ends early; after an error the
// position is unspecified and the reader should be abandoned.
class Reader {
 public:
  Reader(std::span<const std::uint8_t> data, bool little_endian, std::size_t pos = 0)
      : data_(data), pos_(pos), little_endian_(little_endian) {}
  Reader(std::string_view data, bool little_endian, std::size_t pos = 0)
      : Reader(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
               little_endian, pos) {}

  std::size_t pos() const { return pos_; }
  void set_pos(std::size_t pos) { pos_ = pos; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return pos_ <= data_.size() ? data_.size() - pos_ : 0; }
  bool little_endian() const { return little_endian_; }
  std::span<const std::uint8_t> data() const { return data_; }

  AipsResult<bool> read_bool() { return (TV_TRY(read_u8()) & 1) != 0; }
  AipsResult<std::uint8_t> read_u8() { return read_number<std::uint8_t>(); }
  AipsResult<std::int16_t> read_i16() { return read_number<std::int16_t>(); }
  AipsResult<std::uint16_t> read_u16() { return read_number<std::uint16_t>(); }
  AipsResult<std::int32_t> read_i32() { return read_number<std::int32_t>(); }
  AipsResult<std::uint32_t> read_u32() { return read_number<std::uint32_t>(); }
  AipsResult<std::int64_t> read_i64() { return read_number<std::int64_t>(); }
  AipsResult<std::uint64_t> read_u64() { return read_number<std::uint64_t>(); }
  AipsResult<float> read_f32() { return std::bit_cast<float>(TV_TRY(read_u32())); }
  AipsResult<double> read_f64() { return std::bit_cast<double>(TV_TRY(read_u64())); }
  AipsResult<std::string> read_string();
  // A string that is only ever shown (a comment): invalid UTF-8 becomes U+FFFD instead
  // of failing the whole read.
  AipsResult<std::string> read_text_lossy();
  Status<AipsIoError> skip(std::size_t n);
  // The next n bytes, unconverted (borrowed from the buffer).
  AipsResult<std::span<const std::uint8_t>> read_bytes(std::size_t n);

  // `count` numbers of type T in the stream's byte order, appended to `out`. Fails with
  // Truncated at the first element that does not fit (needed = sizeof(T)); nothing is
  // reserved beyond what the remaining bytes can hold.
  template <class T>
  Status<AipsIoError> read_numbers(std::uint64_t count, std::vector<T>& out);

  AipsResult<ObjectHeader> read_object_start(bool expect_magic);
  AipsResult<ObjectHeader> read_object(bool expect_magic, std::string_view type_name);
  AipsResult<std::vector<std::int64_t>> read_iposition();

 private:
  // The bytes of a length-prefixed string, borrowed from the buffer.
  AipsResult<std::string_view> read_string_bytes();
  template <class T>
  AipsResult<T> read_number() {
    if (remaining() < sizeof(T)) return fail(AipsIoError::truncated(sizeof(T), pos_, data_.size()));
    T value = byte_order::load<T>(data_.data() + pos_, !little_endian_);
    pos_ += sizeof(T);
    return value;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_;
  bool little_endian_;
};

template <class T>
Status<AipsIoError> Reader::read_numbers(std::uint64_t count, std::vector<T>& out) {
  const std::size_t fit = remaining() / sizeof(T);
  if (count > fit)
    return fail(AipsIoError::truncated(sizeof(T), pos_ + fit * sizeof(T), data_.size()));
  const std::size_t first = out.size();
  out.resize(first + count);
  const std::uint8_t* p = data_.data() + pos_;
  if (count != 0) {  // (data() may be null)
    auto* to = reinterpret_cast<std::uint8_t*>(out.data() + first);
    byte_order::copy_in_order(to, p, count * sizeof(T), byte_order::kSwapUnit<T>, !little_endian_);
  }
  pos_ += count * sizeof(T);
  return {};
}

// A growing output buffer with a stack of open objects. The magic is never written
// implicitly: a top-level object is begun with put_u32(kMagic), then put_object_start.
class Writer {
 public:
  explicit Writer(bool little_endian) : little_endian_(little_endian) {}

  bool little_endian() const { return little_endian_; }
  const std::vector<std::uint8_t>& bytes() const { return buf_; }
  std::vector<std::uint8_t> take() && { return std::move(buf_); }
  std::size_t size() const { return buf_.size(); }

  void put_u8(std::uint8_t v) { buf_.push_back(v); }
  void put_bool(bool v) { buf_.push_back(v ? 1 : 0); }
  void put_i16(std::int16_t v) { put_number(v); }
  void put_u16(std::uint16_t v) { put_number(v); }
  void put_i32(std::int32_t v) { put_number(v); }
  void put_u32(std::uint32_t v) { put_number(v); }
  void put_i64(std::int64_t v) { put_number(v); }
  void put_u64(std::uint64_t v) { put_number(v); }
  void put_f32(float v) { put_number(std::bit_cast<std::uint32_t>(v)); }
  void put_f64(double v) { put_number(std::bit_cast<std::uint64_t>(v)); }
  // REQUIRES: text.size() fits in u32.
  void put_string(std::string_view text);
  void put_bytes(std::span<const std::uint8_t> bytes) { buf_.insert(buf_.end(), bytes.begin(), bytes.end()); }
  // A run of numbers in the stream's byte order (copied in one piece when it is the
  // processor's own).
  template <class T>
    requires std::is_arithmetic_v<T>
  void put_numbers(std::span<const T> values);

  void put_object_start(std::string_view type_name, std::uint32_t version);
  // A nested "IPosition" object, version 1: each extent as its low 32 bits.
  void put_iposition(std::span<const std::int64_t> extents);
  // Patches the length of the innermost open object; panics when none is open.
  void put_object_end();

 private:
  template <class T>
  void put_number(T v) {
    byte_order::append<T>(buf_, v, !little_endian_);
  }

  std::vector<std::uint8_t> buf_;
  std::vector<std::size_t> starts_;  // offsets of the length fields of open objects
  bool little_endian_;
};

template <class T>
  requires std::is_arithmetic_v<T>
void Writer::put_numbers(std::span<const T> values) {
  if (values.empty()) return;
  const std::size_t at = buf_.size();
  buf_.resize(at + values.size() * sizeof(T));
  byte_order::copy_in_order(buf_.data() + at, reinterpret_cast<const std::uint8_t*>(values.data()),
                            values.size() * sizeof(T), sizeof(T), !little_endian_);
}

}  // namespace tavorine::aipsio
