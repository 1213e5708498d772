/*
 * Reads and writes casacore-style records in the AipsIO stream form: a description of the fields,
 * then their values in the same order with no tags between them. Reading recurses through
 * descriptions, nested records and arrays, passing a depth that stops runaway nesting; writing
 * mirrors it step for step, so a change to one side needs the same change in the other. Values
 * written under a declared type go through conversion helpers that either produce that type's
 * bytes or refuse with a LossyValue error. Failures travel back as results through TV_TRY and
 * TV_CHECK, leaving the reader or writer wherever it had got to.
 */
#include "values/record.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "text.hpp"
#include "values/flag_bits.hpp"

namespace tavorine::record {

using aipsio::Reader;
using aipsio::Writer;

// ---- errors -----------------------------------------------------------------------

RecordError RecordError::unknown_data_type(std::int64_t code) {
  RecordError e;
  e.kind = Kind::UnknownDataType;
  e.code = code;
  return e;
}

RecordError RecordError::legacy_keyword_set(std::string text) {
  RecordError e;
  e.kind = Kind::LegacyKeywordSet;
  e.text = std::move(text);
  return e;
}

RecordError RecordError::shape_mismatch(std::uint64_t count, const std::vector<std::uint32_t>& shape) {
  RecordError e;
  e.kind = Kind::ShapeMismatch;
  e.text = fmt::format("array holds {} elements but its shape [{}] says otherwise", count,
                       fmt::join(shape, ", "));
  return e;
}

RecordError RecordError::too_deep() {
  RecordError e;
  e.kind = Kind::TooDeep;
  e.text = fmt::format("records nested deeper than {} levels", kMaxNesting);
  return e;
}

// The value's debug text and the declared type's name are rendered into the error here, so the
// error keeps no reference to the value that was refused.
RecordError RecordError::lossy_value(const RecordValue& value, DataType declared) {
  RecordError e;
  e.kind = Kind::LossyValue;
  e.text = fmt::format("cannot store {} as {} without loss", types::debug_text(value),
                       types::data_type_name(declared));
  return e;
}

// Stream errors and the two kinds with a raw payload are worded here; the last three kinds had
// their whole sentence built by their factory.
std::string RecordError::message() const {
  switch (kind) {
    case Kind::AipsIo: return aipsio.message();
    case Kind::UnknownDataType: return fmt::format("unknown DataType value {}", code);
    case Kind::LegacyKeywordSet:
      return fmt::format("unsupported legacy keyword set object {}", text::quoted(text));
    case Kind::ShapeMismatch:
    case Kind::TooDeep:
    case Kind::LossyValue: return text;
  }
  return {};
}

// Type codes from a stream pass through here before they become a DataType, so the switches
// further on work with known enumerators; an unknown code fails with its number kept for the
// message.
RecordResult<DataType> data_type_from_i32(std::int32_t code) {
  if (auto t = types::data_type_from_code(code)) return *t;
  return fail(RecordError::unknown_data_type(code));
}

// ---- reading ----------------------------------------------------------------------

namespace {

RecordResult<TableRecord> read_table_record_at(Reader& r, int depth);
RecordResult<RecordDesc> read_record_desc_at(Reader& r, int depth);
RecordResult<std::vector<RecordValue>> read_values_at(Reader& r, const RecordDesc& desc, int depth);

RecordResult<TableRecord> read_table_record_at(Reader& r, int depth) {
  // Depth counts calls, not records: a record at depth d reads its description and its values at d
  // + 1, so a record nested whole inside it starts at d + 2. The writer counts the same way, so
  // what it accepts stays within the limit when read back.
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  // The header is taken without a demanded type name, so that an object of another type can be
  // reported by the name it carries.
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(false));
  if (header.type_name != "TableRecord")
    return fail(RecordError::legacy_keyword_set(std::move(header.type_name)));
  TableRecord record;
  record.desc = TV_TRY(read_record_desc_at(r, depth + 1));
  record.record_type = TV_TRY(r.read_i32());
  record.values = TV_TRY(read_values_at(r, record.desc, depth + 1));
  return record;
}

// Each stored field takes at least its name count and its type code.
constexpr std::size_t kMinFieldBytes = 8;

RecordResult<RecordDesc> read_record_desc_at(Reader& r, int depth) {
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  const aipsio::ObjectHeader header = TV_TRY(r.read_object(false, "RecordDesc"));
  const std::int32_t count = TV_TRY(r.read_i32());
  RecordDesc desc;
  // A count of zero is how the writer marks a nested record that describes itself; a negative
  // count is treated the same and gives an empty description.
  if (count <= 0) return desc;
  // The count comes from the stream, so the reservation is also bounded by the bytes left: a count
  // of two billion with 80 bytes remaining reserves 10 fields, and the loop then fails at the
  // first read past the end.
  desc.fields.reserve(std::min<std::size_t>(static_cast<std::size_t>(count), r.remaining() / kMinFieldBytes));
  for (std::int32_t i = 0; i < count; ++i) {
    RecordDescField field;
    field.name = TV_TRY(r.read_string());
    // The writer puts the code as a u32; the cast brings the same bits back to the signed code
    // that the lookup takes.
    const std::uint32_t code = TV_TRY(r.read_u32());
    field.data_type = TV_TRY(data_type_from_i32(static_cast<std::int32_t>(code)));
    // What follows the type code depends on the type: a table's description name, a nested
    // description, or an array's shape. Other types have nothing here, so taking the wrong branch
    // would misread the rest of the stream.
    if (field.data_type == DataType::Table) {
      field.table_desc_name = TV_TRY(r.read_string());
    } else if (field.data_type == DataType::Record) {
      field.sub_desc = TV_TRY(read_record_desc_at(r, depth + 1));
    } else if (types::is_array_type(field.data_type)) {
      field.shape = TV_TRY(r.read_iposition());
    }
    // Descriptions before version 2 have no comment string; reading one there would swallow the
    // start of the next field.
    if (header.version >= 2) field.comment = TV_TRY(r.read_string());
    desc.fields.push_back(std::move(field));
  }
  return desc;
}

// On success the result has one value per field, at the field's index. The values carry no names
// or types of their own, so `desc` must be the description they were written under; one wrong type
// shifts all the values after it.
RecordResult<std::vector<RecordValue>> read_values_at(Reader& r, const RecordDesc& desc, int depth) {
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  std::vector<RecordValue> values;
  values.reserve(desc.fields.size());
  for (const RecordDescField& field : desc.fields) {
    const DataType type = field.data_type;
    if (type == DataType::Table) {
      values.emplace_back(TablePath{TV_TRY(r.read_string())});
    } else if (type == DataType::Record) {
      // Two layouts exist for a nested record. With an absent or empty sub-description, the value
      // is a whole TableRecord object with its own header and description.
      if (!field.sub_desc || field.sub_desc->fields.empty()) {
        values.emplace_back(TV_TRY(read_table_record_at(r, depth + 1)));
      } else {
        TableRecord nested;
        // Otherwise the bare values follow, laid out by the parent's sub-description. That
        // description is copied into the nested record so it can stand alone, and its record_type
        // keeps its default because none is stored in this layout.
        nested.desc = *field.sub_desc;
        nested.values = TV_TRY(read_values_at(r, nested.desc, depth + 1));
        values.emplace_back(std::move(nested));
      }
    } else if (types::is_array_type(type)) {
      // ArrayQuantity has no element type and fails inside read_array.
      values.emplace_back(TV_TRY(read_array(r, types::array_element_type(type).value_or(type))));
    } else {
      values.emplace_back(TV_TRY(read_scalar_value(r, type)));
    }
  }
  return values;
}

// The number of elements an array of this shape holds, or nothing on overflow.
std::optional<std::uint64_t> shape_product(const std::vector<std::uint32_t>& shape) {
  // An empty shape gives 1, the empty product. The multiplication is checked in 64 bits: extents
  // 65536 and 65536 give 4294967296 without overflow, which then matches no 32-bit element count.
  std::uint64_t product = 1;
  for (std::uint32_t extent : shape)
    if (__builtin_mul_overflow(product, std::uint64_t{extent}, &product)) return std::nullopt;
  return product;
}

template <class T>
RecordResult<ArrayData> read_fixed_elements(Reader& r, std::uint32_t count) {
  std::vector<T> out;
  TV_CHECK(r.read_numbers(count, out));
  return ArrayData(std::move(out));
}

// Complex elements are (real, imaginary) pairs, laid out as std::complex is.
template <class F>
RecordResult<ArrayData> read_complex_elements(Reader& r, std::uint32_t count) {
  std::vector<F> parts;
  // Widened before doubling, since a count above 2147483647 would wrap in 32 bits and read too few
  // parts.
  TV_CHECK(r.read_numbers(std::uint64_t{count} * 2, parts));
  std::vector<std::complex<F>> out(count);
  // The standard lays out std::complex<F> as two consecutive F, so the pairs can be copied as
  // bytes. With no elements both data pointers may be null, which memcpy does not allow, hence the
  // test.
  if (count != 0) std::memcpy(static_cast<void*>(out.data()), parts.data(), parts.size() * sizeof(F));
  return ArrayData(std::move(out));
}

RecordResult<ArrayData> read_elements(Reader& r, ElementKind kind, std::uint32_t count) {
  switch (kind) {
    case ElementKind::Bool: {
      std::vector<std::uint8_t> packed;
      // Flags are stored eight to a byte with the last byte padded, so 10 flags take (10 + 7) / 8
      // = 2 bytes. The sum is made in 64 bits because adding 7 to a count near the 32-bit limit
      // would wrap to a tiny size.
      TV_CHECK(r.read_numbers((std::uint64_t{count} + 7) / 8, packed));
      std::vector<BoolElem> out(count);
      flag_bits::unpack_flags_at(packed.data(), 0, count, reinterpret_cast<std::uint8_t*>(out.data()));
      return ArrayData(std::move(out));
    }
    case ElementKind::UChar: return read_fixed_elements<std::uint8_t>(r, count);
    case ElementKind::Short: return read_fixed_elements<std::int16_t>(r, count);
    case ElementKind::UShort: return read_fixed_elements<std::uint16_t>(r, count);
    case ElementKind::Int: return read_fixed_elements<std::int32_t>(r, count);
    case ElementKind::UInt: return read_fixed_elements<std::uint32_t>(r, count);
    case ElementKind::Int64: return read_fixed_elements<std::int64_t>(r, count);
    case ElementKind::Float: return read_fixed_elements<float>(r, count);
    case ElementKind::Double: return read_fixed_elements<double>(r, count);
    case ElementKind::Complex: return read_complex_elements<float>(r, count);
    case ElementKind::DComplex: return read_complex_elements<double>(r, count);
    case ElementKind::String: {
      std::vector<std::string> out;
      // Each string takes at least its 4-byte count.
      out.reserve(std::min<std::size_t>(count, r.remaining() / 4));
      for (std::uint32_t i = 0; i < count; ++i) out.push_back(TV_TRY(r.read_string()));
      return ArrayData(std::move(out));
    }
  }
  return fail(RecordError::unknown_data_type(0));
}

}  // namespace

RecordResult<TableRecord> read_table_record(Reader& r) { return read_table_record_at(r, 0); }
RecordResult<RecordDesc> read_record_desc(Reader& r) { return read_record_desc_at(r, 0); }
// The values are read with no object header around them, so the caller must supply the
// description. It must match the layout in the stream, including which nested records have a
// sub-description and which have an empty one.
RecordResult<std::vector<RecordValue>> read_record_data(Reader& r, const RecordDesc& desc) {
  return read_values_at(r, desc, 0);
}

// Takes scalar types alone: Table, Record and array types end in the error of the default branch,
// which is why read_values_at sorts them out before calling. Char and UChar both come back as an
// unsigned byte.
RecordResult<RecordValue> read_scalar_value(Reader& r, DataType type) {
  switch (type) {
    case DataType::Bool: return RecordValue(TV_TRY(r.read_bool()));
    case DataType::Char:
    case DataType::UChar: return RecordValue(TV_TRY(r.read_u8()));
    case DataType::Short: return RecordValue(TV_TRY(r.read_i16()));
    case DataType::UShort: return RecordValue(TV_TRY(r.read_u16()));
    case DataType::Int: return RecordValue(TV_TRY(r.read_i32()));
    case DataType::UInt: return RecordValue(TV_TRY(r.read_u32()));
    case DataType::Int64: return RecordValue(TV_TRY(r.read_i64()));
    case DataType::Float: return RecordValue(TV_TRY(r.read_f32()));
    case DataType::Double: return RecordValue(TV_TRY(r.read_f64()));
    case DataType::Complex: {
      // The two parts are read in separate statements because C++ does not fix the order in which
      // constructor arguments are evaluated; reading them inside the call could swap real and
      // imaginary.
      const float re = TV_TRY(r.read_f32());
      const float im = TV_TRY(r.read_f32());
      return RecordValue(std::complex<float>(re, im));
    }
    case DataType::DComplex: {
      const double re = TV_TRY(r.read_f64());
      const double im = TV_TRY(r.read_f64());
      return RecordValue(std::complex<double>(re, im));
    }
    case DataType::String: return RecordValue(TV_TRY(r.read_string()));
    default: return fail(RecordError::unknown_data_type(data_type_code(type)));
  }
}

RecordResult<ArrayValue> read_array(Reader& r, DataType element_type) {
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(false));
  // The element name inside the brackets is not compared with `element_type`: the caller's type
  // decides how the elements are decoded.
  if (header.type_name.size() < 5 || !header.type_name.starts_with("Array"))
    return fail(RecordError(
        aipsio::AipsIoError::unexpected_type(r.pos(), "Array<...>", std::move(header.type_name))));
  const std::uint32_t ndim = TV_TRY(r.read_u32());
  ArrayValue array;
  TV_CHECK(r.read_numbers(ndim, array.shape));
  // Versions 1 and 2 store an origin (one i32 per axis) that nothing uses.
  if (header.version <= 2) TV_CHECK(r.skip(std::size_t{ndim} * 4));
  const std::uint32_t count = TV_TRY(r.read_u32());
  const auto kind = types::element_kind_of(element_type);
  if (!kind) return fail(RecordError::unknown_data_type(data_type_code(element_type)));
  const auto expected = shape_product(array.shape);
  // With no axes the shape product is 1, so this exception is what admits an array with neither
  // axes nor elements.
  const bool scalar_shape_ok = ndim == 0 && count <= 1;
  // Checked before any element is read, so a shape [3, 4] with a count of 10 fails here and
  // ArrayValue never holds data that disagrees with its shape.
  if (!scalar_shape_ok && (!expected || *expected != count))
    return fail(RecordError::shape_mismatch(count, array.shape));
  array.data = TV_TRY(read_elements(r, *kind, count));
  return array;
}

// ---- writing ----------------------------------------------------------------------

namespace {

Status<RecordError> write_record_at(Writer& w, const TableRecord& record, int depth);
Status<RecordError> write_desc_at(Writer& w, const RecordDesc& desc, int depth);
Status<RecordError> write_values_only_at(Writer& w, const TableRecord& record, int depth);

// Writes one value of the values section for a field of type `type`. `value` is null
// when the record has no value at the field's index.
Status<RecordError> write_field_value(Writer& w, const RecordDescField& field,
                                      const RecordValue* value, int depth) {
  // The field's declared type picks the layout, not the type of the value held. A value that is
  // missing or of the wrong kind is an error for records and arrays, because leaving it out would
  // shift the values that follow.
  const DataType type = field.data_type;
  if (type == DataType::Record) {
    const TableRecord* nested = value ? value->get_if<TableRecord>() : nullptr;
    if (!nested) return fail(RecordError::legacy_keyword_set("missing record value"));
    // Whatever form it was read in: a whole record, described by itself.
    return write_record_at(w, *nested, depth + 1);
  }
  if (types::is_array_type(type)) {
    const ArrayValue* array = value ? value->get_if<ArrayValue>() : nullptr;
    if (!array)
      return fail(RecordError::legacy_keyword_set(fmt::format("missing array value for {}", field.name)));
    // Elements of another kind would be read back as the declared kind: refuse them.
    auto declared = types::array_element_type(type);
    // There is no separate element kind for Char, whose elements are held as UChar, so a Char
    // array field must be compared as UChar or it would refuse its own data.
    if (declared == DataType::Char) declared = DataType::UChar;
    // Arrays are not converted element by element as scalars are: Int elements in a Double array
    // field are refused even if each would fit. ArrayQuantity has no element type, so it never
    // matches and is refused too.
    if (declared != types::element_data_type(array->data.kind()))
      return fail(RecordError::lossy_value(*value, type));
    write_array_value(w, array->shape, array->data);
    return {};
  }
  if (!value) return fail(RecordError::legacy_keyword_set("missing field value"));
  return write_scalar_value(w, type, *value);
}

Status<RecordError> write_record_at(Writer& w, const TableRecord& record, int depth) {
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  // The fields are walked through this copy, whose nested descriptions are emptied to agree with
  // what write_desc_at puts in the stream. Values past the last field are not written.
  const RecordDesc desc = synced_desc(record);
  w.put_object_start("TableRecord", 1);
  TV_CHECK(write_desc_at(w, desc, depth + 1));
  w.put_i32(record.record_type);
  for (std::size_t i = 0; i < desc.fields.size(); ++i) {
    const RecordValue* value = i < record.values.size() ? &record.values[i] : nullptr;
    // An error returns before put_object_end, with the object still open and partly written, so
    // the output of a failed write must be discarded.
    TV_CHECK(write_field_value(w, desc.fields[i], value, depth + 1));
  }
  w.put_object_end();
  return {};
}

Status<RecordError> write_values_only_at(Writer& w, const TableRecord& record, int depth) {
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  for (std::size_t i = 0; i < record.desc.fields.size(); ++i) {
    if (i >= record.values.size()) return fail(RecordError::legacy_keyword_set("missing nested value"));
    // Depth is passed on unchanged, unlike in write_record_at, because here this call is itself
    // the values level. A nested record then starts at depth 1, just as read_record_data counts
    // it.
    TV_CHECK(write_field_value(w, record.desc.fields[i], &record.values[i], depth));
  }
  return {};
}

Status<RecordError> write_desc_at(Writer& w, const RecordDesc& desc, int depth) {
  if (depth > kMaxNesting) return fail(RecordError::too_deep());
  // Version 2 is what tells the reader to expect the comment string written after each field.
  w.put_object_start("RecordDesc", 2);
  w.put_i32(static_cast<std::int32_t>(desc.fields.size()));
  for (const RecordDescField& field : desc.fields) {
    w.put_string(field.name);
    w.put_u32(static_cast<std::uint32_t>(data_type_code(field.data_type)));
    if (field.data_type == DataType::Table) {
      // An absent table description name is written as an empty string, and an absent array shape
      // below as an empty shape. Both take their place in the stream and read back as present but
      // empty.
      w.put_string(field.table_desc_name.value_or(""));
    } else if (field.data_type == DataType::Record) {
      // The nested record describes itself where its value is written.
      TV_CHECK(write_desc_at(w, RecordDesc{}, depth + 1));
    } else if (types::is_array_type(field.data_type)) {
      w.put_iposition(field.shape.value_or(std::vector<std::int64_t>{}));
    }
    w.put_string(field.comment);
  }
  w.put_object_end();
  return {};
}

// ---- scalar conversion ----

using Wide = __int128;

// The value as an exact integer: Bool as 0/1, the integer kinds, and integral finite
// reals; nothing otherwise.
std::optional<Wide> exact_integer(const RecordValue& v) {
  // 128 bits hold both the full Int64 and UInt ranges and large integral reals, so later range
  // checks compare without overflow. A Double of 3.0 gives 3; 3.5, NaN, infinities, texts, complex
  // values and arrays give nothing.
  return std::visit(
      [](const auto& p) -> std::optional<Wide> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_integral_v<P>) {
          return static_cast<Wide>(p);
        } else if constexpr (std::is_floating_point_v<P>) {
          const double d = p;
          // The bound of 2^100 keeps the cast below defined, since converting a real too large for
          // the integer type is undefined behaviour. It lies far above the range of any integer
          // type written here.
          if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 0x1p100) return std::nullopt;
          return static_cast<Wide>(d);
        } else {
          return std::nullopt;
        }
      },
      v.payload());
}

template <class T>
std::optional<T> integer_in_range(std::optional<Wide> i) {
  // Both limits are widened before the comparison, so signed and unsigned never mix: -1 is below
  // the minimum of an unsigned type instead of turning into a huge value.
  if (!i || *i < static_cast<Wide>(std::numeric_limits<T>::min()) ||
      *i > static_cast<Wide>(std::numeric_limits<T>::max()))
    return std::nullopt;
  return static_cast<T>(*i);
}

// An integer as a real of type F when the real holds it exactly.
template <class F>
std::optional<F> integer_as_real(std::optional<Wide> i) {
  if (!i) return std::nullopt;
  // The round trip shows whether the real is exact. As a float, 16777217 becomes 16777216 and is
  // refused, while 16777216 passes. The way back needs Wide: the largest Int64 rounds up to 2^63
  // as a double, which an Int64 could not hold.
  const F f = static_cast<F>(*i);
  if (static_cast<Wide>(f) != *i) return std::nullopt;
  return f;
}

// The value as a real number of type F: reals (narrowed by rounding) and exact integers.
template <class F>
std::optional<F> real_value(const RecordValue& v) {
  // Reals are tested first because they may be rounded, while integers must be exact. Bool has to
  // be turned away by name, since exact_integer would give it as 0 or 1.
  if (const auto* f = v.get_if<float>()) return static_cast<F>(*f);
  if (const auto* d = v.get_if<double>()) return static_cast<F>(*d);
  if (v.kind() == ValueKind::Bool) return std::nullopt;
  return integer_as_real<F>(exact_integer(v));
}

template <class F>
std::optional<std::complex<F>> complex_value(const RecordValue& v) {
  // A complex value is converted part by part with rounding; a real or exact integer becomes the
  // real part with an imaginary part of 0. What real_value refuses, Bool included, is refused here
  // too.
  if (const auto* c = v.get_if<std::complex<float>>()) return std::complex<F>(c->real(), c->imag());
  if (const auto* c = v.get_if<std::complex<double>>())
    return std::complex<F>(static_cast<F>(c->real()), static_cast<F>(c->imag()));
  if (auto re = real_value<F>(v)) return std::complex<F>(*re, 0);
  return std::nullopt;
}

}  // namespace

Status<RecordError> write_table_record(Writer& w, const TableRecord& record) {
  return write_record_at(w, record, 0);
}

Status<RecordError> write_record_desc(Writer& w, const RecordDesc& desc) { return write_desc_at(w, desc, 0); }

Status<RecordError> write_record_data_values(Writer& w, const TableRecord& record) {
  return write_values_only_at(w, record, 0);
}

// Nested records are written with their own descriptions, so a description kept beside them must
// show them as empty. A non-empty one would make read_values_at expect bare values where a whole
// record stands.
RecordDesc synced_desc(const TableRecord& record) {
  RecordDesc desc = record.desc;
  for (RecordDescField& field : desc.fields) {
    if (field.data_type == DataType::Record) field.sub_desc = RecordDesc{};
  }
  return desc;
}

// These spellings, with their mixed case, become part of the stored object name, such as
// Array<float>, so altering one changes the bytes written.
std::string_view type_class_name(DataType type) {
  switch (type) {
    case DataType::Bool: return "Bool";
    case DataType::Char:
    case DataType::UChar: return "uChar";
    case DataType::Short: return "Short";
    case DataType::UShort: return "uShort";
    case DataType::Int: return "Int";
    case DataType::UInt: return "uInt";
    case DataType::Float: return "float";
    case DataType::Double: return "double";
    case DataType::Complex: return "Complex";
    case DataType::DComplex: return "DComplex";
    case DataType::String: return "String";
    case DataType::Int64: return "Int64";
    default: return "Other";
  }
}

// The caller must pass extents whose product is data.size(), and a size that fits in 32 bits:
// neither is checked here, and read_array refuses an array whose count and shape disagree. Version
// 3 is written because it has no origin to store.
void write_array_value(Writer& w, const std::vector<std::uint32_t>& shape, const ArrayData& data) {
  w.put_object_start(fmt::format("Array<{}>", type_class_name(types::element_data_type(data.kind()))), 3);
  w.put_u32(static_cast<std::uint32_t>(shape.size()));
  for (std::uint32_t extent : shape) w.put_u32(extent);
  w.put_u32(static_cast<std::uint32_t>(data.size()));
  std::visit(
      [&](const auto& elems) {
        using E = typename std::decay_t<decltype(elems)>::value_type;
        if constexpr (std::is_same_v<E, BoolElem>) {
          // Starting from zeroed bytes leaves the padding bits of the last byte at 0, so equal
          // arrays give equal bytes.
          std::vector<std::uint8_t> packed((elems.size() + 7) / 8, 0);
          flag_bits::pack_flags(reinterpret_cast<const std::uint8_t*>(elems.data()), elems.size(), packed.data());
          w.put_bytes(packed);
        } else if constexpr (std::is_arithmetic_v<E>) {
          w.put_numbers(std::span<const E>(elems));
        } else if constexpr (std::is_same_v<E, std::complex<float>> || std::is_same_v<E, std::complex<double>>) {
          // (real, imaginary) pairs, laid out as std::complex is.
          using Part = typename E::value_type;
          w.put_numbers(std::span<const Part>(reinterpret_cast<const Part*>(elems.data()), elems.size() * 2));
        } else {
          for (const auto& e : elems) w.put_string(e);
        }
      },
      data.storage());
  w.put_object_end();
}

namespace {

// The low bits of an integer value, for the narrowings the format has always made.
std::uint64_t low_bits(const RecordValue& value) { return static_cast<std::uint64_t>(*exact_integer(value)); }

// Bool, Char/UChar and Short/UShort: the kinds the format has always narrowed keep
// their low bits; any other value must fit. False when it does not.
bool write_narrow_integer(Writer& w, DataType declared, const RecordValue& value) {
  const ValueKind kind = value.kind();
  switch (declared) {
    case DataType::Bool:
      if (const auto* b = value.get_if<bool>()) {
        w.put_bool(*b);
      } else if (kind == ValueKind::UChar || kind == ValueKind::Int) {
        w.put_bool(low_bits(value) != 0);
      } else if (auto i = integer_in_range<std::uint8_t>(exact_integer(value)); i && *i <= 1) {
        w.put_bool(*i != 0);
      } else {
        return false;
      }
      return true;
    case DataType::Char:
    case DataType::UChar:
      // An Int of 300 keeps its low byte and is stored as 44, whereas a UShort or Int64 of 300 is
      // not in this list and fails the range check.
      if (kind == ValueKind::Bool || kind == ValueKind::UChar || kind == ValueKind::Short ||
          kind == ValueKind::Int) {
        w.put_u8(static_cast<std::uint8_t>(low_bits(value)));
      } else if (auto i = integer_in_range<std::uint8_t>(exact_integer(value))) {
        w.put_u8(*i);
      } else {
        return false;
      }
      return true;
    default: {
      // Short and UShort differ in one kind: a UInt is cut to 16 bits for a UShort but must fit
      // for a Short. An Int of 70000 is stored as 4464 for either, while an Int64 of 70000 is
      // refused.
      const bool listed = kind == ValueKind::Short || kind == ValueKind::UShort || kind == ValueKind::Int ||
                          (declared == DataType::UShort && kind == ValueKind::UInt);
      if (listed) {
        w.put_u16(static_cast<std::uint16_t>(low_bits(value)));
      } else if (declared == DataType::Short) {
        auto i = integer_in_range<std::int16_t>(exact_integer(value));
        if (!i) return false;
        w.put_i16(*i);
      } else {
        auto i = integer_in_range<std::uint16_t>(exact_integer(value));
        if (!i) return false;
        w.put_u16(*i);
      }
      return true;
    }
  }
}

// Int, UInt and Int64: the value must fit, save an Int stored as a UInt (its bits).
bool write_wide_integer(Writer& w, DataType declared, const RecordValue& value) {
  if (declared == DataType::UInt) {
    // An Int of -1 is stored as 4294967295, while an Int64 of -1 is out of range and refused.
    if (value.kind() == ValueKind::Int) {
      w.put_u32(static_cast<std::uint32_t>(low_bits(value)));
    } else if (auto i = integer_in_range<std::uint32_t>(exact_integer(value))) {
      w.put_u32(*i);
    } else {
      return false;
    }
    return true;
  }
  if (declared == DataType::Int) {
    auto i = integer_in_range<std::int32_t>(exact_integer(value));
    if (!i) return false;
    w.put_i32(*i);
    return true;
  }
  // Reached for Int64 alone. Integral reals pass here as well, so a Double of 3.0 is stored as 3
  // and one of 2^63 is refused as just past the maximum.
  auto i = integer_in_range<std::int64_t>(exact_integer(value));
  if (!i) return false;
  w.put_i64(*i);
  return true;
}

// Float, Double, Complex and DComplex: reals, exact integers and complex values.
bool write_real_or_complex(Writer& w, DataType declared, const RecordValue& value) {
  switch (declared) {
    case DataType::Float: {
      auto f = real_value<float>(value);
      if (!f) return false;
      w.put_f32(*f);
      return true;
    }
    case DataType::Double: {
      auto d = real_value<double>(value);
      if (!d) return false;
      w.put_f64(*d);
      return true;
    }
    case DataType::Complex: {
      // Both parts are converted before the first is written, so a refused value leaves no half of
      // a pair in the stream.
      auto c = complex_value<float>(value);
      if (!c) return false;
      w.put_f32(c->real());
      w.put_f32(c->imag());
      return true;
    }
    default: {
      auto c = complex_value<double>(value);
      if (!c) return false;
      w.put_f64(c->real());
      w.put_f64(c->imag());
      return true;
    }
  }
}

// String and Table: a string, or the path of a table.
bool write_text(Writer& w, const RecordValue& value) {
  // Either form is accepted for both declared types, but the type decides what comes back: a plain
  // string written for a Table field is read as a TablePath.
  if (const auto* s = value.get_if<std::string>()) {
    w.put_string(*s);
  } else if (const auto* t = value.get_if<TablePath>()) {
    w.put_string(t->path);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Sends the value to the helper for its family of types. The helpers write nothing when they
// return false, so a LossyValue error means this value added no bytes, though earlier fields may
// already be in the writer.
Status<RecordError> write_scalar_value(Writer& w, DataType declared, const RecordValue& value) {
  bool written = false;
  switch (declared) {
    case DataType::Bool:
    case DataType::Char:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort: written = write_narrow_integer(w, declared, value); break;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64: written = write_wide_integer(w, declared, value); break;
    case DataType::Float:
    case DataType::Double:
    case DataType::Complex:
    case DataType::DComplex: written = write_real_or_complex(w, declared, value); break;
    case DataType::String:
    case DataType::Table: written = write_text(w, value); break;
    default:
      return {};  // Record, array types, Other, Quantity: nothing is written
  }
  if (!written) return fail(RecordError::lossy_value(value, declared));
  return {};
}

}  // namespace tavorine::record
