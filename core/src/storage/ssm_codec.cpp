// StandardStMan cell bytes: widths, decoding of every stored cell form, and the encoders
// that every writer of these files uses (so that all of them emit the same bytes).
#include <algorithm>
#include <bit>
#include <complex>
#include <cstring>

#include <fmt/format.h>

#include "storage/array_head.hpp"
#include "storage/ssm.hpp"
#include "storage/stman_bytes.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/json.hpp"

namespace tavorine::ssm {

namespace bytes = stman::bytes;

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;

namespace {

// Compared with a column's data_manager_type: read_scalar_cell fails on any other manager, and
// read_cells then leaves its run-wise path.
constexpr std::string_view kStandardStMan = "StandardStMan";

// The view borrows the bytes, so it must not outlive the buffer behind the span.
std::string_view as_chars(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string lossy_text(std::span<const uint8_t> bytes) { return text::lossy_utf8(as_chars(bytes)); }

// The shape of a described column in NumPy order. REQUIRES: every extent fits u32.
std::vector<uint32_t> numpy_shape(const std::vector<int64_t>& stored) {
  std::vector<uint32_t> shape;
  shape.reserve(stored.size());
  // Walking from the last extent to the first reverses the axis order: a stored shape of [4, 3]
  // comes out as [3, 4]. Only the shape is turned; the elements keep their stored order.
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) {
    shape.push_back(static_cast<uint32_t>(*it));
  }
  return shape;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Widths and the direct-array rule

bool is_array_column(const tabledesc::ColumnDesc& column) { return column.is_array(); }
bool is_scalar_column(const tabledesc::ColumnDesc& column) {
  return std::holds_alternative<tabledesc::ScalarColumn>(column.kind);
}

// The default of 8 is right for Double, Int64 and Complex, but it also catches types without a
// fixed-size element, such as String. Callers have to rule those out first, as scalar_cell_width
// and is_direct_array do.
uint32_t array_element_size(DataType type) {
  switch (type) {
    case DataType::Char:
    case DataType::UChar: return 1;
    case DataType::Short:
    case DataType::UShort: return 2;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float: return 4;
    case DataType::DComplex: return 16;
    default: return 8;
  }
}

// A String with max_length of at least 1 is stored in place in that many bytes; any other String
// takes a reference of kStringRefSize bytes. Since Bool also gives 0, a caller must test for Bool
// before it reads 0 as "no scalar form".
uint32_t scalar_cell_width(DataType type, int32_t max_length) {
  if (type == DataType::String) {
    return max_length >= 1 ? static_cast<uint32_t>(max_length) : kStringRefSize;
  }
  // Bool is a bit; Table, Record and the array types have no scalar cell form.
  if (type == DataType::Bool || !types::element_kind_of(type)) return 0;
  return array_element_size(type);
}

// Gives the number of elements in a cell of fixed shape, or nullopt when the description has no
// shape, has one without axes, or has an unusable extent. A shape of [4, 3] gives 12. A present
// result also guarantees what numpy_shape requires, that every extent fits u32.
std::optional<uint64_t> direct_nelem(const tabledesc::ColumnDesc& column) {
  if (!column.shape || column.shape->empty()) return std::nullopt;
  uint64_t n = 1;
  for (int64_t extent : *column.shape) {
    // Extents become u32 shape entries of the cells; larger ones are no usable shape.
    if (extent < 1 || extent > UINT32_MAX) return std::nullopt;
    // Extents that fit u32 one by one can still overflow together: two of 4294967295 fit into u64,
    // a third does not.
    auto product = bytes::mul(n, static_cast<uint64_t>(extent));
    if (!product) return std::nullopt;
    n = *product;
  }
  return n;
}

// The size is in bits because Bool elements are packed: a Bool cell of shape [5, 3] takes 15 bits,
// a Float cell of shape [4, 3] takes 12 * 32 = 384. Zero stands for no usable shape or for a size
// that overflows.
uint64_t direct_cell_bits(const tabledesc::ColumnDesc& column) {
  auto n = direct_nelem(column);
  if (!n) return 0;
  if (column.data_type == DataType::Bool) return *n;
  const uint64_t element_bits = 8ull * array_element_size(column.data_type);
  return bytes::mul(*n, element_bits).value_or(0);
}

// Bit 0 of the option word and a usable shape are both needed. String is excluded whatever its
// shape, since its cells hold references into the string buckets. The callers dereference
// direct_nelem without a test of their own once this has returned true.
bool is_direct_array(const tabledesc::ColumnDesc& column) {
  return is_array_column(column) && column.data_type != DataType::String &&
         (column.option & 1) != 0 && direct_nelem(column).has_value();
}

// ---------------------------------------------------------------------------------------
// Decoding

namespace {

// Unwraps an aipsio result inside an expression; a failure leaves the enclosing function as an
// SsmError. The variadic form with its own parentheses lets the argument contain commas.
#define SSM_TRY(...) TV_TRY_MAP((__VA_ARGS__), SsmError::aipsio)

// count elements of T from bytes in the given order. REQUIRES: count * sizeof(T) bytes.
template <class T>
std::vector<T> load_elements(std::span<const uint8_t> bytes, uint64_t count, bool big_endian) {
  std::vector<T> out(count);
  // The data pointer of an empty vector or span may be null, so nothing is copied for a count of
  // zero.
  if (count != 0) {
    byte_order::copy_in_order(reinterpret_cast<uint8_t*>(out.data()), bytes.data(), count * sizeof(T),
                              byte_order::kSwapUnit<T>, big_endian);
  }
  return out;
}

}  // namespace

Result<RecordValue, SsmError> decode_scalar(std::span<const uint8_t> cell,
                                            const tabledesc::ColumnDesc& column,
                                            bool big_endian) {
  return decode_scalar(cell, column.data_type, column.max_length, column.name, big_endian);
}

// Decodes a value that lies wholly inside its cell, so a String works only in its fixed-width or
// inline form. Types without a scalar form end in the default branch, which names the type and the
// column.
Result<RecordValue, SsmError> decode_scalar(std::span<const uint8_t> cell, DataType type,
                                            int32_t max_length, std::string_view column_name,
                                            bool big_endian) {
  // The reader's flag means little-endian, hence the negation; the aipsio::Writer objects below
  // take theirs the same way.
  aipsio::Reader reader(cell, !big_endian);
  switch (type) {
    // Only the lowest bit of the first byte counts. A Bool that starts at another bit of its byte
    // must be picked out by the caller, as read_scalar_cell and read_cells do with flag_at.
    case DataType::Bool: return RecordValue((SSM_TRY(reader.read_u8()) & 1) != 0);
    case DataType::Char:
    case DataType::UChar: return RecordValue(SSM_TRY(reader.read_u8()));
    case DataType::Short: return RecordValue(SSM_TRY(reader.read_i16()));
    case DataType::UShort: return RecordValue(SSM_TRY(reader.read_u16()));
    case DataType::Int: return RecordValue(SSM_TRY(reader.read_i32()));
    case DataType::UInt: return RecordValue(SSM_TRY(reader.read_u32()));
    case DataType::Float: return RecordValue(SSM_TRY(reader.read_f32()));
    case DataType::Double: return RecordValue(SSM_TRY(reader.read_f64()));
    case DataType::Int64: return RecordValue(SSM_TRY(reader.read_i64()));
    case DataType::Complex: {
      // The real part is stored first. The two reads are separate statements because the
      // evaluation order of function arguments is unspecified, and the parts could otherwise be
      // swapped.
      const float re = SSM_TRY(reader.read_f32());
      const float im = SSM_TRY(reader.read_f32());
      return RecordValue(std::complex<float>(re, im));
    }
    case DataType::DComplex: {
      const double re = SSM_TRY(reader.read_f64());
      const double im = SSM_TRY(reader.read_f64());
      return RecordValue(std::complex<double>(re, im));
    }
    case DataType::String: {
      if (max_length >= 1) {
        // The text ends at the first zero byte, or fills the cell if there is none: with
        // max_length 8, "abc" and five zeros give 3 characters, while 8 nonzero bytes give all 8.
        auto end = std::find(cell.begin(), cell.end(), uint8_t{0});
        return RecordValue(lossy_text(cell.first(static_cast<size_t>(end - cell.begin()))));
      }
      // The length is the third 4-byte word of the cell. For a short string the text itself starts
      // at byte 0, where a long one has its bucket number and offset.
      reader.set_pos(8);
      const int32_t length = SSM_TRY(reader.read_i32());
      // The text of a long string lies in the string buckets, which this function cannot reach.
      // read_scalar_cell therefore follows such references itself and comes here only with short
      // ones.
      if (length > static_cast<int32_t>(kInlineStringMax)) {
        return fail(SsmError::long_string_unsupported(byte_order::load<int32_t>(cell.data(), big_endian),
                                                      length));
      }
      // A negative length is taken as zero and gives an empty string.
      return RecordValue(lossy_text(cell.first(static_cast<size_t>(std::max(length, 0)))));
    }
    default:
      return fail(SsmError::array_column_unsupported(
          fmt::format("{} ({})", types::data_type_name(type), column_name)));
  }
}

// Turns the stored elements of one cell into an array. The shape is taken as given, already in
// NumPy order, and is not checked against nelem or the byte count, so the caller must pass values
// that agree.
Result<RecordValue, SsmError> decode_array_elements(bool big_endian, DataType type,
                                                    std::span<const uint32_t> shape,
                                                    uint64_t nelem,
                                                    std::span<const uint8_t> bytes) {
  ArrayValue array;
  array.shape.assign(shape.begin(), shape.end());
  if (type == DataType::Bool) {
    // Bits are rounded up to whole bytes: 10 flags need 10 / 8 + 1 = 2. Written this way the sum
    // cannot overflow, as nelem + 7 could.
    if (bytes.size() < nelem / 8 + (nelem % 8 != 0)) {
      // The error counts elements, and each byte present holds 8 flags.
      return fail(SsmError::truncated_elements(nelem, uint64_t{bytes.size()} * 8));
    }
    std::vector<record::BoolElem> flags(nelem);
    // Unpacking starts at bit 0, so the flags must begin on a byte boundary; inline Bool cells may
    // not, and read_array_cell unpacks those itself. The cast relies on BoolElem being one byte
    // wide.
    flag_bits::unpack_flags_at(bytes.data(), 0, nelem, reinterpret_cast<uint8_t*>(flags.data()));
    array.data = std::move(flags);
    return RecordValue(std::move(array));
  }
  // One body serves all element types; the type_identity argument only carries T. The number of
  // elements comes from the byte length, so the span must cover exactly the cell's elements: 24
  // bytes of Float give 6.
  const auto decode = [&]<class T>(std::type_identity<T>) -> Result<RecordValue, SsmError> {
    if (bytes.size() % sizeof(T) != 0) {
      return fail(SsmError::truncated_elements(nelem, bytes.size() / sizeof(T)));
    }
    array.data = load_elements<T>(bytes, bytes.size() / sizeof(T), big_endian);
    return RecordValue(std::move(array));
  };
  switch (type) {
    case DataType::Char:
    case DataType::UChar: return decode(std::type_identity<uint8_t>{});
    case DataType::Short: return decode(std::type_identity<int16_t>{});
    case DataType::UShort: return decode(std::type_identity<uint16_t>{});
    case DataType::Int: return decode(std::type_identity<int32_t>{});
    case DataType::UInt: return decode(std::type_identity<uint32_t>{});
    case DataType::Float: return decode(std::type_identity<float>{});
    case DataType::Double: return decode(std::type_identity<double>{});
    case DataType::Int64: return decode(std::type_identity<int64_t>{});
    case DataType::Complex: return decode(std::type_identity<std::complex<float>>{});
    case DataType::DComplex: return decode(std::type_identity<std::complex<double>>{});
    default: return fail(SsmError::unsupported_array_elements(type));
  }
}

// Reads the serialized form of a string array: the number of axes, the extents, one more word,
// then each string as a length and its bytes. These numbers are read as big-endian whatever the
// byte order of the file, which is why no order is passed in. For shape [2] with "ab" and "" the
// lengths stand at bytes 12 and 18, and the content ends at 22.
Result<StringArrayContent, SsmError> decode_string_array_content(std::span<const uint8_t> bytes) {
  // Positions fit the i32 offset field of the error for every array a bucket chain holds.
  const auto bad = [](uint64_t offset, uint32_t length = 0) {
    return fail(SsmError::bad_string_reference(0, static_cast<int32_t>(offset), length));
  };
  if (bytes.size() < 4) return bad(0);
  const uint32_t ndim = byte_order::load<uint32_t>(bytes.data(), true);
  if (static_cast<int32_t>(ndim) < 0) return bad(4);
  StringArrayContent content;
  // Without axes there are no strings; starting from 1 would make the loop below expect one.
  uint64_t count = ndim == 0 ? 0 : 1;
  uint64_t pos = 4;
  for (uint32_t j = 0; j < ndim; ++j, pos += 4) {
    auto extent = byte_order::load_at<int32_t>(bytes, pos, true);
    // A huge axis count cannot run away, because the loop fails here as soon as the extents pass
    // the end of the bytes.
    if (!extent) return bad(pos);
    if (*extent < 0) return bad(pos + 4);
    content.shape.push_back(static_cast<uint32_t>(*extent));
    auto product = bytes::mul(count, static_cast<uint64_t>(*extent));
    if (!product) return bad(pos);
    count = *product;
  }
  if (!bytes::fits(pos, 4, bytes.size())) return bad(pos);
  pos += 4;  // written as 1, not read
  // The extents are stored in the reverse of NumPy order, so a stored [3, 2] becomes [2, 3]. The
  // strings stay in the order in which they are stored.
  std::reverse(content.shape.begin(), content.shape.end());
  // Every element takes at least its 4-byte length, so the loop ends with the bytes.
  for (uint64_t i = 0; i < count; ++i) {
    auto length = byte_order::load_at<int32_t>(bytes, pos, true);
    if (!length) return bad(pos);
    // The sign is tested before the cast, since a negative length would turn into a huge unsigned
    // one. The range check has to precede subspan, which does no checking of its own.
    if (*length < 0 || !bytes::fits(pos + 4, static_cast<uint64_t>(*length), bytes.size())) {
      return bad(pos + 4, static_cast<uint32_t>(*length));
    }
    content.strings.push_back(lossy_text(bytes.subspan(pos + 4, static_cast<size_t>(*length))));
    pos += 4 + static_cast<uint64_t>(*length);
  }
  return content;
}

// ---------------------------------------------------------------------------------------
// Whole cells

Result<RecordValue, SsmError> StandardStManFile::read_scalar_cell(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
    uint64_t row) const {
  if (desc.data_manager_type != kStandardStMan) {
    return fail(SsmError::not_standard_stman(desc.name, desc.data_manager_type));
  }
  const Slot slot = TV_TRY(slot_of(blob, column));
  // Records branch off before a width is computed, because their cells are string references
  // rather than scalar values.
  if (desc.is_record()) return read_record_cell(slot, desc, row);
  const uint32_t width = scalar_cell_width(desc.data_type, desc.max_length);
  const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, width));
  // The width is 0 for Bool, so the cell is located by its start bit. decode_scalar would look
  // only at bit 0 of the byte and return a neighbouring row's flag.
  if (desc.data_type == DataType::Bool) {
    return RecordValue(flag_bits::flag_at(cell.bytes.data(), cell.start_bit) != 0);
  }
  if (desc.data_type == DataType::String && desc.max_length < 1) {
    // The loads below read words at bytes 0, 4 and 8 without a check, so the whole reference must
    // be present first.
    if (cell.bytes.size() < kStringRefSize) return fail(SsmError::cell_outside_bucket(8, 4, 0));
    const auto length = byte_order::load<int32_t>(cell.bytes.data() + 8, big_endian());
    // Above the inline limit the words are bucket, offset and length, and the text is fetched from
    // the string buckets. Up to the limit the cell itself holds the text and decode_scalar reads
    // it.
    if (length > static_cast<int32_t>(kInlineStringMax)) {
      return RecordValue(TV_TRY(read_long_string(byte_order::load<int32_t>(cell.bytes.data(), big_endian()),
                                                 byte_order::load<int32_t>(cell.bytes.data() + 4, big_endian()),
                                                 static_cast<uint32_t>(length))));
    }
  }
  return decode_scalar(cell.bytes, desc, big_endian());
}

Result<RecordValue, SsmError> StandardStManFile::read_record_cell(Slot slot,
                                                                  const tabledesc::ColumnDesc& desc,
                                                                  uint64_t row) const {
  // A record cell is a string reference to the record's JSON text in the string buckets.
  const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kStringRefSize));
  // Unlike a string cell, a record cell has no inline form: even a short text is looked up by
  // bucket and offset.
  const auto bucket = byte_order::load<int32_t>(cell.bytes.data(), big_endian());
  const auto offset = byte_order::load<int32_t>(cell.bytes.data() + 4, big_endian());
  const auto length = byte_order::load<int32_t>(cell.bytes.data() + 8, big_endian());
  if (length <= 0) return RecordValue(record::TableRecord{});  // never written
  const auto text = TV_TRY(collect_string_bytes(bucket, offset, static_cast<uint32_t>(length)));
  auto parsed = json::parse_json_record(as_chars(text));
  // Text that does not parse is reported as a Value error with the column's name, since the
  // parser's message alone would not tell which column is affected.
  if (!parsed) {
    return fail(SsmError::value(
        fmt::format("record cell of column {}: {}", desc.name, parsed.error().message())));
  }
  return RecordValue(std::move(*parsed));
}

namespace {

// The value of a never-written indirect cell: an empty array of the column's kind, of
// shape [0] (one axis, as the cells of a column of arrays have).
RecordValue empty_array(DataType type) {
  ArrayValue array;
  array.shape = {0};
  switch (type) {
    // The alternative is chosen by type even though there are no elements, so that an unwritten
    // cell has the same element type as the written cells of its column. Double is covered by the
    // default.
    case DataType::Bool: array.data = std::vector<record::BoolElem>{}; break;
    case DataType::Char:
    case DataType::UChar: array.data = std::vector<uint8_t>{}; break;
    case DataType::Short: array.data = std::vector<int16_t>{}; break;
    case DataType::UShort: array.data = std::vector<uint16_t>{}; break;
    case DataType::Int: array.data = std::vector<int32_t>{}; break;
    case DataType::UInt: array.data = std::vector<uint32_t>{}; break;
    case DataType::Float: array.data = std::vector<float>{}; break;
    case DataType::Complex: array.data = std::vector<std::complex<float>>{}; break;
    case DataType::DComplex: array.data = std::vector<std::complex<double>>{}; break;
    case DataType::Int64: array.data = std::vector<int64_t>{}; break;
    case DataType::String: array.data = std::vector<std::string>{}; break;
    default: array.data = std::vector<double>{}; break;
  }
  return RecordValue(std::move(array));
}

}  // namespace

// Takes one of three paths: fixed-shape cells stored in the bucket itself, string arrays reached
// through a string reference, and other arrays reached through a file reference. A direct column
// whose cells are not inline falls through to the reference path.
Result<RecordValue, SsmError> StandardStManFile::read_array_cell(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
    uint64_t row) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  const DataType type = desc.data_type;
  if (is_direct_array(desc) && direct_cells_inline(blob, column, desc)) {
    if (type == DataType::Bool) {
      const uint64_t n = *direct_nelem(desc);
      // Bool cells are packed without padding, so a cell can begin inside a byte: with 12 flags
      // per cell, the second starts 12 bits after the first. The start bit is handed on to the
      // unpacking for that reason.
      const auto cell = TV_TRY(cell_bits(slot.index_nr, slot.column_offset, row, n));
      std::vector<record::BoolElem> flags(n);
      flag_bits::unpack_flags_at(cell.bytes.data(), cell.start_bit, n, reinterpret_cast<uint8_t*>(flags.data()));
      return RecordValue(ArrayValue{numpy_shape(*desc.shape), std::move(flags)});
    }
    const auto region = TV_TRY(array_cell_region(blob, column, desc, row));
    return decode_array_elements(big_endian(), type, region.shape, region.nelem, region.bytes);
  }
  if (type == DataType::String) {
    const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kStringRefSize));
    // The reference consists of three words, the bucket, the offset and the total length of the
    // serialized array. There is no inline form here, so any positive length is followed.
    const auto bucket = byte_order::load<int32_t>(cell.bytes.data(), big_endian());
    const auto offset = byte_order::load<int32_t>(cell.bytes.data() + 4, big_endian());
    const auto length = byte_order::load<int32_t>(cell.bytes.data() + 8, big_endian());
    // Negative values are rejected before the length is cast to unsigned.
    if (bucket < 0 || offset < 0 || length < 0) {
      return fail(SsmError::bad_string_reference(bucket, offset, static_cast<uint32_t>(length)));
    }
    if (length == 0) return empty_array(DataType::String);
    const auto serialized =
        TV_TRY(collect_string_bytes(bucket, offset, static_cast<uint32_t>(length)));
    auto content = TV_TRY(decode_string_array_content(serialized));
    return RecordValue(ArrayValue{std::move(content.shape), std::move(content.strings)});
  }
  const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kArrayRefSize));
  // A zero reference marks a cell that was never written. The test comes before array_cell_region
  // so that such a cell gives an empty array and its reference is never followed.
  if (byte_order::load<uint64_t>(cell.bytes.data(), big_endian()) == 0) return empty_array(type);
  const auto region = TV_TRY(array_cell_region(blob, column, desc, row));
  return decode_array_elements(big_endian(), type, region.shape, region.nelem, region.bytes);
}

// Tells whether read_array_cell would return its empty array for an unwritten cell, without
// reading any elements. The tests have to stay in step with that method.
Result<bool, SsmError> StandardStManFile::array_cell_unwritten(const tabledat::StandardStMan& blob, uint64_t column,
                                                               const tabledesc::ColumnDesc& desc, uint64_t row) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  if (desc.data_type == DataType::String) {
    const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kStringRefSize));
    // Only zero counts as unwritten. A negative length gives false here, and read_array_cell then
    // reports the bad reference.
    return byte_order::load<int32_t>(cell.bytes.data() + 8, big_endian()) == 0;
  }
  // Inline cells hold their elements directly and have no reference that could be zero, so they
  // always count as written.
  if (is_direct_array(desc) && direct_cells_inline(blob, column, desc)) return false;
  const auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kArrayRefSize));
  return byte_order::load<uint64_t>(cell.bytes.data(), big_endian()) == 0;
}

// Offers neighbouring cells as one run of bytes, so that a caller need not decode them one by one.
// An empty optional is no error; it means that the cells are not inline or have no whole-byte
// width, and must be read in another way.
Result<std::optional<CellRun>, SsmError> StandardStManFile::inline_array_run(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
    uint64_t row, uint64_t count) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  if (!is_direct_array(desc) || !direct_cells_inline(blob, column, desc)) return std::nullopt;
  const uint64_t bits = direct_cell_bits(desc);
  // A Bool cell of 16 flags fills 2 bytes and can form a run, one of 12 flags cannot. The upper
  // bound protects the cast to the u32 width below.
  if (bits % 8 != 0 || bits / 8 > UINT32_MAX) return std::nullopt;  // Bool cells: bit runs
  return cell_run(slot.index_nr, slot.column_offset, row, count, static_cast<uint32_t>(bits / 8));
}

Result<RecordValue, SsmError> StandardStManFile::read_cell(const tabledat::StandardStMan& blob,
                                                           uint64_t column,
                                                           const tabledesc::ColumnDesc& desc,
                                                           uint64_t row) const {
  return is_array_column(desc) ? read_array_cell(blob, column, desc, row)
                               : read_scalar_cell(blob, column, desc, row);
}

Result<std::vector<RecordValue>, SsmError> StandardStManFile::read_cells(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
    uint64_t start, uint64_t count) const {
  std::vector<RecordValue> values;
  // Cells that need more than their slot (strings in string buckets, arrays, records)
  // are read one by one.
  const bool fixed_width = is_scalar_column(desc) && desc.data_manager_type == kStandardStMan &&
                           !(desc.data_type == DataType::String && desc.max_length < 1) &&
                           (desc.data_type == DataType::Bool ||
                            scalar_cell_width(desc.data_type, desc.max_length) > 0);
  // Columns of another data manager also come this way, so that read_scalar_cell reports them.
  if (!fixed_width) {
    for (uint64_t i = 0; i < count; ++i) values.push_back(TV_TRY(read_cell(blob, column, desc, start + i)));
    return values;
  }
  // The capacity is capped by the size of the file's data, so that an absurd count does not cause
  // a huge allocation before the first row lookup can fail.
  values.reserve(std::min<uint64_t>(count, data().size()));
  const uint32_t width = scalar_cell_width(desc.data_type, desc.max_length);
  // The condition compares distances, because start + count could overflow. Each run covers as
  // many of the remaining rows as scalar_run returns, and the loop needs at least one per run to
  // advance.
  for (uint64_t row = start; row - start < count;) {
    const auto run = TV_TRY(scalar_run(blob, column, desc.max_length, desc.data_type, row,
                                       count - (row - start)));
    for (uint64_t k = 0; k < run.nrows; ++k) {
      // Of the types admitted to this path only Bool has width 0; its cells are consecutive bits
      // counted from the run's start bit.
      if (width == 0) {
        values.push_back(RecordValue(flag_bits::flag_at(run.bytes.data(), run.start_bit + k) != 0));
      } else {
        // Cells lie back to back within a run: with width 4, row k = 3 of the run is bytes 12 to
        // 15.
        values.push_back(TV_TRY(decode_scalar(run.bytes.subspan(k * width, width), desc, big_endian())));
      }
    }
    row += run.nrows;
  }
  return values;
}

// ---------------------------------------------------------------------------------------
// Encoding

std::vector<uint8_t> encode_ssm_header(const SsmHeader& h) {
  aipsio::Writer w(!h.big_endian);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("StandardStMan", h.version);
  // Only versions above 2 have this flag. An older header must not contain it, or all later fields
  // would shift by one byte.
  if (h.version > 2) w.put_u8(h.big_endian ? 1 : 0);
  w.put_u32(h.bucket_size);
  w.put_u32(h.nr_buckets);
  w.put_u32(h.pers_cache_size);
  w.put_u32(h.nr_free_buckets);
  w.put_i32(h.first_free_bucket);
  w.put_u32(h.nr_idx_buckets);
  w.put_i32(h.first_idx_bucket);
  w.put_i32(h.idx_bucket_offset);
  w.put_i32(h.last_string_bucket);
  w.put_u32(h.index_length);
  w.put_u32(h.nr_indices);
  w.put_object_end();
  return std::move(w).take();
}

namespace {

// The start of the SSMIndex object, up to its empty free-space map; the SSMIndex object
// is left open.
void put_index_start(aipsio::Writer& w, uint32_t version, uint32_t n_used, uint32_t rows_per_bucket,
                     uint32_t nr_columns) {
  w.put_u32(aipsio::kMagic);
  w.put_object_start("SSMIndex", version);
  w.put_u32(n_used);
  w.put_u32(rows_per_bucket);
  w.put_u32(nr_columns);
  w.put_object_start("SimpleOrderedMap", 1);
  w.put_u32(0);  // default value
  w.put_u32(0);  // no entries
  w.put_u32(1);  // increment
  // Only the map is closed here. index_object closes the SSMIndex object itself, while
  // FreshIndexStream leaves it open and fills in its length by hand.
  w.put_object_end();
}

// The SSMIndex object; rows are written as u64 for version 2, as their low 32 bits else.
template <class LastRow>
std::vector<uint8_t> index_object(bool big_endian, uint32_t version, uint32_t n_used,
                                  uint32_t rows_per_bucket, uint32_t nr_columns,
                                  uint64_t nr_last_rows, LastRow last_row, uint64_t nr_buckets,
                                  const auto& bucket_nr) {
  aipsio::Writer w(!big_endian);
  put_index_start(w, version, n_used, rows_per_bucket, nr_columns);
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<uint32_t>(nr_last_rows));
  // last_row and bucket_nr are callables that take the entry's position, so the numbers can come
  // from any source.
  for (uint64_t i = 0; i < nr_last_rows; ++i) {
    if (version == 2) {
      w.put_u64(last_row(i));
    } else {
      w.put_u32(static_cast<uint32_t>(last_row(i)));
    }
  }
  w.put_object_end();
  w.put_object_start("Block", 1);
  w.put_u32(static_cast<uint32_t>(nr_buckets));
  for (uint64_t i = 0; i < nr_buckets; ++i) w.put_u32(bucket_nr(i));
  w.put_object_end();
  w.put_object_end();
  return std::move(w).take();
}

}  // namespace

std::vector<uint8_t> encode_ssm_index(bool big_endian, uint32_t rows_per_bucket,
                                      uint32_t nr_columns, std::span<const uint64_t> last_rows,
                                      std::span<const uint32_t> bucket_nrs) {
  // Looking at the last entry alone is enough only if last_rows is ascending, which callers must
  // ensure. A last row of 4294967295 still gives version 1, the next one version 2.
  const uint32_t version = !last_rows.empty() && last_rows.back() > UINT32_MAX ? 2 : 1;
  return index_object(
      big_endian, version, static_cast<uint32_t>(last_rows.size()), rows_per_bucket, nr_columns,
      last_rows.size(), [&](uint64_t i) { return last_rows[i]; }, bucket_nrs.size(),
      [&](uint64_t i) { return bucket_nrs[i]; });
}

// Produces in memory the whole index of a table whose buckets are filled in order. rows_per_bucket
// must not be zero, as the stream divides by it.
std::vector<uint8_t> build_index_stream(uint64_t nrow, uint32_t rows_per_bucket,
                                        uint32_t nr_columns) {
  const FreshIndexStream stream(nrow, rows_per_bucket, nr_columns);
  std::vector<uint8_t> out(stream.size());
  stream.read(0, out);
  return out;
}

// The objects as index_object writes them for version 1 and little-endian numbers, the
// two blocks of numbers left out: head_ ends with the count of last rows, middle_ with
// the count of bucket numbers.
FreshIndexStream::FreshIndexStream(uint64_t nrow, uint32_t rows_per_bucket, uint32_t nr_columns)
    : nrow_(nrow), buckets_((nrow + rows_per_bucket - 1) / rows_per_bucket), rows_per_bucket_(rows_per_bucket) {
  constexpr bool kLittle = true;
  // The bucket count is rounded up: 250 rows at 100 per bucket give (250 + 99) / 100 = 3, and no
  // rows give 0.
  const auto count = static_cast<uint32_t>(buckets_);
  aipsio::Writer head(kLittle);
  put_index_start(head, 1, count, rows_per_bucket, nr_columns);
  // The outer object's length field follows the magic number directly. The blocks are nested
  // objects without a magic number, so their length fields are their first bytes.
  const uint64_t index_at = 4;  // after the magic number
  const uint64_t rows_block_at = head.size();
  head.put_object_start("Block", 1);
  head.put_u32(count);
  head_ = std::move(head).take();
  aipsio::Writer middle(kLittle);
  middle.put_object_start("Block", 1);
  middle.put_u32(count);
  middle_ = std::move(middle).take();
  // An object's length runs from its length field to its end.
  auto set_length = [](std::vector<uint8_t>& bytes, uint64_t at, uint64_t length) {
    byte_order::store<uint32_t>(bytes.data() + at, static_cast<uint32_t>(length), !kLittle);
  };
  // These lengths must be set by hand, because the writers never saw the numbers or the end of the
  // objects. The total size depends on both fixed parts, so head_ and middle_ have to be complete
  // first.
  set_length(head_, index_at, size() - index_at);
  // Each bucket adds one 4-byte number to the block, so 3 buckets lengthen it by 12 bytes.
  set_length(head_, rows_block_at, head_.size() - rows_block_at + 4 * buckets_);
  set_length(middle_, 0, middle_.size() + 4 * buckets_);
}

// Fills out with the stream's bytes from position at, computing the numbers as needed instead of
// storing them. Any start and length work, even inside a number, but the range must end within
// size(), since the last branch does not look for the end.
void FreshIndexStream::read(uint64_t at, std::span<uint8_t> out) const {
  const uint64_t rows_at = head_.size();
  const uint64_t middle_at = rows_at + 4 * buckets_;
  const uint64_t numbers_at = middle_at + middle_.size();
  // Copies what fits and moves both at and out forward, which is what brings the loop to its end.
  auto copy = [&](std::span<const uint8_t> from) {
    const uint64_t n = std::min<uint64_t>(from.size(), out.size());
    std::memcpy(out.data(), from.data(), n);
    at += n;
    out = out.subspan(n);
  };
  // Builds the full word and skips the part that lies before at. Six bytes into a block, entry 6 /
  // 4 = 1 is meant and its first 2 bytes are dropped; copy cuts the word if out ends earlier.
  auto number = [&](uint64_t first, auto value_of) {
    const uint64_t entry = (at - first) / 4;
    uint8_t word[4];
    byte_order::store<uint32_t>(word, static_cast<uint32_t>(value_of(entry)), false);
    copy(std::span<const uint8_t>(word).subspan((at - first) % 4));
  };
  while (!out.empty()) {
    if (at < rows_at) {
      copy(std::span(head_).subspan(at));
    } else if (at < middle_at) {
      // Entry b is the last row of bucket b, and the minimum handles a partly filled final bucket:
      // 250 rows at 100 per bucket give 99, 199 and 249.
      number(rows_at, [&](uint64_t b) { return std::min(nrow_, (b + 1) * rows_per_bucket_) - 1; });
    } else if (at < numbers_at) {
      copy(std::span(middle_).subspan(at - middle_at));
    } else {
      // In a fresh index the buckets are used in order, so each number equals its own position.
      number(numbers_at, [](uint64_t b) { return b; });
    }
  }
}

// Encodes a value in the form that decode_scalar reads back. A type without a scalar form gives an
// empty vector, not an error.
Result<std::vector<uint8_t>, SsmError> encode_scalar_cell(bool big_endian, int32_t max_length,
                                                          DataType type,
                                                          const RecordValue& value) {
  const std::string* text = value.get_if<std::string>();
  switch (type) {
    case DataType::Bool: {
      bool set = false;
      // A flag may arrive as a bool or as a byte, where any nonzero value counts as true. A value
      // of another type is stored as false.
      if (const bool* b = value.get_if<bool>()) set = *b;
      if (const uint8_t* u = value.get_if<uint8_t>()) set = *u != 0;
      return std::vector<uint8_t>{set ? uint8_t{1} : uint8_t{0}};
    }
    case DataType::String: {
      // The cell starts as zeros, so a value that is not text leaves a cell that reads back as an
      // empty string.
      std::vector<uint8_t> cell(max_length >= 1 ? static_cast<size_t>(max_length) : kStringRefSize, 0);
      if (text && !encode_text_cell(big_endian, max_length, *text, cell.data())) {
        // No bucket has been assigned to the text, so the error gives 0. The size is limited to
        // INT32_MAX because the error's length is an i32.
        return fail(SsmError::long_string_unsupported(0, static_cast<int32_t>(std::min<size_t>(text->size(), INT32_MAX))));
      }
      return cell;
    }
    default: break;
  }
  const uint32_t width = scalar_cell_width(type, max_length);
  if (width == 0) return std::vector<uint8_t>{};
  aipsio::Writer w(!big_endian);
  auto written = record::write_scalar_value(w, type, value);
  if (!written) return fail(SsmError::value(written.error().message()));
  std::vector<uint8_t> cell = std::move(w).take();
  // The result always has exactly the column's cell width, whatever number of bytes the codec
  // wrote.
  cell.resize(width, 0);
  return cell;
}

namespace {

template <class T>
void append_elements(std::vector<uint8_t>& out, const std::vector<T>& elements, bool big_endian) {
  // The old size is taken before the resize, since the new elements start there.
  const size_t at = out.size();
  out.resize(at + elements.size() * sizeof(T));
  byte_order::copy_in_order(out.data() + at, reinterpret_cast<const uint8_t*>(elements.data()),
                            elements.size() * sizeof(T), byte_order::kSwapUnit<T>, big_endian);
}

}  // namespace

// Gives the elements alone, without shape or header. The element type comes from the array's own
// storage, not from a column description.
Result<std::vector<uint8_t>, SsmError> encode_array_data(bool big_endian, const ArrayValue& array) {
  std::vector<uint8_t> out;
  if (const auto* flags = std::get_if<std::vector<record::BoolElem>>(&array.data.storage())) {
    // Flags are packed 8 to a byte and rounded up, so 10 flags take 2 bytes; the unused bits of
    // the last byte start as zero.
    out.assign(flags->size() / 8 + (flags->size() % 8 != 0), 0);
    flag_bits::pack_flags(reinterpret_cast<const uint8_t*>(flags->data()), flags->size(), out.data());
    return out;
  }
  if (std::holds_alternative<std::vector<std::string>>(array.data.storage())) {
    return fail(SsmError::unsupported_array_elements(DataType::String));
  }
  std::visit(
      [&](const auto& elements) {
        using T = typename std::decay_t<decltype(elements)>::value_type;
        // Both types were handled above, but visit instantiates the lambda for every alternative.
        // Without this condition append_elements would also be compiled for them, and it copies
        // raw object bytes, which for a std::string are not its text.
        if constexpr (!std::is_same_v<T, std::string> && !std::is_same_v<T, record::BoolElem>) {
          append_elements(out, elements, big_endian);
        }
      },
      array.data.storage());
  return out;
}

Result<std::vector<uint8_t>, SsmError> encode_array_record(bool big_endian, DataType type,
                                                           const ArrayValue& array) {
  if (type == DataType::String) return fail(SsmError::unsupported_array_elements(DataType::String));
  // The shape header goes first and the elements follow without a gap, both in the same byte
  // order. The type argument only serves to reject strings.
  std::vector<uint8_t> out = array_head::of_numpy_shape(array.shape, big_endian);
  auto data = TV_TRY(encode_array_data(big_endian, array));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

}  // namespace tavorine::ssm
