/*
 * Maps the table format's data types between file codes, type names, NumPy dtype names and array
 * element kinds, and gives arrays, cells and keyword records their copying, comparison and
 * editing. Most lookups index constant tables by an enumerator's number, so the order of each
 * table has to follow its enum. Records keep descriptions and values in two parallel vectors, and
 * edits change both at the same index. Text output starts at debug_text, which runs a fresh
 * DebugWriter down through nested records, arrays and scalars. Floating-point numbers pass through
 * shortest_digits and are then laid out either with an exponent or in positional form.
 */
#include "values/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "panic.hpp"
#include "text.hpp"

namespace tavorine::types {

namespace {

// Indexed by file code, not by the enum's declaration order: "Record" therefore stands at 25,
// after the array names, although the enum declares it right after Table. A name put in the wrong
// place would shift the names of the codes behind it.
constexpr std::string_view kDataTypeNames[kDataTypeCodeCount] = {
    "Bool",        "Char",         "UChar",         "Short",        "UShort",
    "Int",         "UInt",         "Float",         "Double",       "Complex",
    "DComplex",    "String",       "Table",         "ArrayBool",    "ArrayChar",
    "ArrayUChar",  "ArrayShort",   "ArrayUShort",   "ArrayInt",     "ArrayUInt",
    "ArrayFloat",  "ArrayDouble",  "ArrayComplex",  "ArrayDComplex", "ArrayString",
    "Record",      "Other",        "Quantity",      "ArrayQuantity", "Int64",
    "ArrayInt64",
};

// Indexed by ElementKind. Int64 stands between UInt and Float here, while its file code is 29, so
// a file code must not be used as the index.
constexpr std::string_view kElementKindNames[] = {
    "Bool", "UChar", "Short", "UShort", "Int", "UInt", "Int64",
    "Float", "Double", "Complex", "DComplex", "String",
};

// Serves three enums whose first twelve entries share this order: ElementKind, ValueType and
// ValueKind. A change of order in one of them needs the same change in the others, in this table
// and in the variants' alternatives.
constexpr DataType kElementDataTypes[] = {
    DataType::Bool, DataType::UChar, DataType::Short,  DataType::UShort,
    DataType::Int,  DataType::UInt,  DataType::Int64,  DataType::Float,
    DataType::Double, DataType::Complex, DataType::DComplex, DataType::String,
};

// Runs parallel to kElementDataTypes: the same index gives the scalar type there and its array
// type here. ArrayChar has no entry because no element kind stands for Char.
constexpr DataType kArrayDataTypes[] = {
    DataType::ArrayBool,   DataType::ArrayUChar,  DataType::ArrayShort,   DataType::ArrayUShort,
    DataType::ArrayInt,    DataType::ArrayUInt,   DataType::ArrayInt64,   DataType::ArrayFloat,
    DataType::ArrayDouble, DataType::ArrayComplex, DataType::ArrayDComplex, DataType::ArrayString,
};

// Indexed by ValueKind: the twelve scalar kinds first, then Record, Table and Array, as in the
// alternatives of ValuePayload.
constexpr std::string_view kValueKindNames[] = {
    "Bool",   "UChar",   "Short",    "UShort", "Int",    "UInt",  "Int64", "Float",
    "Double", "Complex", "DComplex", "String", "Record", "Table", "Array",
};

}  // namespace

std::optional<DataType> data_type_from_code(std::int64_t code) {
  // The range is tested on the 64-bit code before the cast, because the enum is one byte wide: 256
  // would otherwise wrap to 0 and come out as Bool.
  if (code < 0 || code >= kDataTypeCodeCount) return std::nullopt;
  return static_cast<DataType>(code);
}

std::string_view data_type_name(DataType t) { return kDataTypeNames[data_type_code(t)]; }

bool is_array_type(DataType t) {
  const auto code = data_type_code(t);
  // Codes 13 to 24 run from ArrayBool to ArrayString without a gap. The two later array types have
  // codes 28 and 30 with the scalar Int64 at 29 between them, so they are named singly.
  return (code >= 13 && code <= 24) || t == DataType::ArrayQuantity || t == DataType::ArrayInt64;
}

// Only double and complex<double> cells can answer true; for another payload both get_if calls
// give null. One overflowing part of a complex value is enough, and a part that is already
// infinite or NaN does not count.
bool cell_overflows_float(const RecordValue& cell) {
  if (const auto* real = cell.get_if<double>()) return overflows_float(*real);
  const auto* z = cell.get_if<std::complex<double>>();
  return z != nullptr && (overflows_float(z->real()) || overflows_float(z->imag()));
}

bool is_fixed_real(DataType t) {
  switch (t) {
    case DataType::Bool:
    case DataType::UChar:
    case DataType::Short:
    case DataType::UShort:
    case DataType::Int:
    case DataType::UInt:
    case DataType::Int64:
    case DataType::Float:
    case DataType::Double: return true;
    default: return false;
  }
}

std::optional<DataType> array_element_type(DataType t) {
  const auto code = data_type_code(t);
  // Array codes repeat the scalar codes 0 to 11 shifted by 13: ArrayDouble, 21, gives 8, which is
  // Double.
  if (code >= 13 && code <= 24) return static_cast<DataType>(code - 13);  // ArrayBool..ArrayString
  // The shift does not hold for this pair: 30 - 13 is 17, the code of ArrayUShort.
  if (t == DataType::ArrayInt64) return DataType::Int64;
  return std::nullopt;
}

std::optional<std::string_view> data_type_to_np(std::optional<DataType> t) {
  // An absent type passes through as nothing, so the result of array_element_type can be handed in
  // without a test.
  if (!t) return std::nullopt;
  switch (*t) {
    case DataType::Bool: return "bool";
    case DataType::UChar: return "uint8";
    case DataType::Short: return "int16";
    case DataType::UShort: return "uint16";
    case DataType::Int: return "int32";
    case DataType::UInt: return "uint32";
    case DataType::Int64: return "int64";
    case DataType::Float: return "float32";
    case DataType::Double: return "float64";
    case DataType::Complex: return "complex64";
    case DataType::DComplex: return "complex128";
    default: return std::nullopt;
  }
}

std::optional<std::string_view> np_kind_itemsize(std::string_view kind, std::uint64_t itemsize) {
  if (kind.size() != 1) return std::nullopt;
  switch (kind[0]) {
    case 'b': return "bool";
    // The item size is in bytes and covers both parts of the number, so 8 means two 4-byte floats.
    case 'c':
      if (itemsize == 8) return "complex64";
      if (itemsize == 16) return "complex128";
      return std::nullopt;
    case 'f':
      if (itemsize == 4) return "float32";
      if (itemsize == 8) return "float64";
      return std::nullopt;
    // Both kinds share one size switch, and the kind only picks the name list: 'u' with size 4
    // takes names[2], "uint32". The names "int8" and "uint64" can come from here although
    // data_type_to_np yields neither.
    case 'i':
    case 'u': {
      static constexpr std::string_view kSigned[] = {"int8", "int16", "int32", "int64"};
      static constexpr std::string_view kUnsigned[] = {"uint8", "uint16", "uint32", "uint64"};
      const auto& names = kind[0] == 'i' ? kSigned : kUnsigned;
      switch (itemsize) {
        case 1: return names[0];
        case 2: return names[1];
        case 4: return names[2];
        case 8: return names[3];
        default: return std::nullopt;
      }
    }
    default: return std::nullopt;
  }
}

Result<ValueType, std::string> from_type_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    ValueType type;
  };
  // Several spellings may lead to one type, such as INT and INTEGER. The names must stay distinct
  // even without regard to case, because the search stops at the first match.
  static constexpr Entry kNames[] = {
      {"BOOL", ValueType::Bool},         {"BOOLEAN", ValueType::Bool},
      {"BYTE", ValueType::UChar},        {"UCHAR", ValueType::UChar},
      {"SHORT", ValueType::Short},       {"SMALLINT", ValueType::Short},
      {"USHORT", ValueType::UShort},     {"USMALLINT", ValueType::UShort},
      {"INT", ValueType::Int},           {"INTEGER", ValueType::Int},
      {"UINT", ValueType::UInt},         {"UINTEGER", ValueType::UInt},
      {"INT64", ValueType::Int64},       {"FLOAT", ValueType::Float},
      {"DOUBLE", ValueType::Double},     {"COMPLEX", ValueType::Complex},
      {"FCOMPLEX", ValueType::Complex},  {"DCOMPLEX", ValueType::DComplex},
      {"STRING", ValueType::String},     {"RECORD", ValueType::Record},
  };
  for (const auto& entry : kNames)
    if (text::equals_ascii_nocase(entry.name, name)) return entry.type;
  return fail(std::string(name));
}

DataType value_type_data_type(ValueType t) {
  // Record has to be caught before the lookup: its value is 12, one past the last index of
  // kElementDataTypes.
  if (t == ValueType::Record) return DataType::Record;
  return kElementDataTypes[static_cast<int>(t)];
}

// Char and UChar share a name, so the text does not tell them apart. Each name returned here other
// than "unknown" is also a spelling listed in from_type_name, apart from case.
std::string_view value_type_name(DataType t) {
  switch (t) {
    case DataType::Bool: return "boolean";
    case DataType::Char:
    case DataType::UChar: return "uchar";
    case DataType::Short: return "short";
    case DataType::UShort: return "ushort";
    case DataType::Int: return "int";
    case DataType::UInt: return "uint";
    case DataType::Int64: return "int64";
    case DataType::Float: return "float";
    case DataType::Double: return "double";
    case DataType::Complex: return "complex";
    case DataType::DComplex: return "dcomplex";
    case DataType::String: return "string";
    case DataType::Record: return "record";
    default: return "unknown";
  }
}

ArrayData::ArrayData() = default;
ArrayData::ArrayData(const ArrayData&) = default;
ArrayData::ArrayData(ArrayData&&) noexcept = default;
ArrayData& ArrayData::operator=(const ArrayData&) = default;
ArrayData& ArrayData::operator=(ArrayData&&) noexcept = default;
ArrayData::~ArrayData() = default;
// Compares the base variants, since a == b on the wrappers would call this operator again.
// Variants are equal only when they hold the same alternative, so an Int array differs from an
// Int64 array with the same numbers, and even two empty arrays of different kinds differ.
bool operator==(const ArrayData& a, const ArrayData& b) { return a.storage() == b.storage(); }

std::size_t ArrayData::size() const {
  // The visitor works for each alternative because all of them are vectors; the result counts
  // elements, not bytes.
  return std::visit([](const auto& v) { return v.size(); }, storage());
}

ArrayData empty_array_data(ElementKind kind) {
  // The type of the vector returned selects the variant alternative, so kind() of the result
  // equals the argument. The switch has no default, and a number outside the enum falls through to
  // the panic.
  switch (kind) {
    case ElementKind::Bool: return std::vector<BoolElem>{};
    case ElementKind::UChar: return std::vector<std::uint8_t>{};
    case ElementKind::Short: return std::vector<std::int16_t>{};
    case ElementKind::UShort: return std::vector<std::uint16_t>{};
    case ElementKind::Int: return std::vector<std::int32_t>{};
    case ElementKind::UInt: return std::vector<std::uint32_t>{};
    case ElementKind::Int64: return std::vector<std::int64_t>{};
    case ElementKind::Float: return std::vector<float>{};
    case ElementKind::Double: return std::vector<double>{};
    case ElementKind::Complex: return std::vector<std::complex<float>>{};
    case ElementKind::DComplex: return std::vector<std::complex<double>>{};
    case ElementKind::String: return std::vector<std::string>{};
  }
  panic("unknown element kind");
}

std::string_view element_kind_name(ElementKind kind) { return kElementKindNames[static_cast<int>(kind)]; }
DataType array_data_type(ElementKind kind) { return kArrayDataTypes[static_cast<int>(kind)]; }
DataType element_data_type(ElementKind kind) { return kElementDataTypes[static_cast<int>(kind)]; }

std::optional<ElementKind> element_kind_of(DataType scalar) {
  // Char needs its own line because kElementDataTypes has no entry for it and the search below
  // would find nothing.
  if (scalar == DataType::Char) return ElementKind::UChar;
  // The position found is the kind itself: Int64 is met at k = 6, the value of ElementKind::Int64.
  // The bound 12 is the length of the table and must grow with it.
  for (int k = 0; k < 12; ++k)
    if (kElementDataTypes[k] == scalar) return static_cast<ElementKind>(k);
  return std::nullopt;
}

std::vector<RecordValue> ArrayValue::elements() const {
  std::vector<RecordValue> out;
  out.reserve(data.size());
  std::visit(
      [&](const auto& elems) {
        for (const auto& e : elems) {
          // A Bool element is unwrapped so that the cell holds a plain bool. The other element
          // types are themselves payload alternatives and are copied in as they are, so a Short
          // array gives Short cells.
          if constexpr (std::is_same_v<std::decay_t<decltype(e)>, BoolElem>)
            out.emplace_back(e.value);
          else
            out.emplace_back(e);
        }
      },
      data.storage());
  return out;
}

// Order counts, and the comparison goes down through the sub_desc of each field.
bool RecordDesc::operator==(const RecordDesc& other) const { return fields == other.fields; }

bool TableRecord::operator==(const TableRecord& other) const {
  // Descriptions take part in equality: two records with the same values still differ if, say, one
  // field has another comment.
  return record_type == other.record_type && desc == other.desc && values == other.values;
}

namespace {
std::optional<std::size_t> field_index(const RecordDesc& desc, std::string_view name) {
  for (std::size_t i = 0; i < desc.fields.size(); ++i)
    if (desc.fields[i].name == name) return i;
  return std::nullopt;
}
}  // namespace

const RecordValue* TableRecord::get(std::string_view name) const {
  const auto i = field_index(desc, name);
  // A described field without a value at its index counts as missing, in line with size(), which
  // takes the shorter of the two vectors. The pointer returned leads into `values`, so adding or
  // removing a field can invalidate it.
  if (!i || *i >= values.size()) return nullptr;
  return &values[*i];
}

RecordValue* TableRecord::get(std::string_view name) {
  // std::as_const selects the const overload; without it this method would call itself. Casting
  // const away is allowed because the record is not const here.
  return const_cast<RecordValue*>(std::as_const(*this).get(name));
}

void TableRecord::set(std::string_view name, RecordValue value) {
  // The type is read and the nested record looked for before the value is moved away below.
  // `nested` points into the parameter and serves only as a yes-or-no test.
  const DataType type = value.data_type();
  const auto* nested = value.get_if<TableRecord>();
  if (const auto i = field_index(desc, name)) {
    RecordDescField& field = desc.fields[*i];
    // Replacing writes to the description and the value at one index, so a description without a
    // value stops here.
    TV_ASSERT(*i < values.size());
    // An unchanged value keeps the form it was read in, so it is written back as it was.
    if (values[*i] == value) return;
    // Reached also when the number is the same but its type is not: Int 5 over Short 5 compares
    // unequal, and the field becomes Int. The field keeps its position, name and comment.
    field.data_type = type;
    if (nested) field.sub_desc = RecordDesc{};
    values[*i] = std::move(value);
    return;
  }
  RecordDescField field;
  field.name = std::string(name);
  field.data_type = type;
  // A nested record is described by its own description (an empty sub-description in
  // this one), the form every reader of the format takes.
  if (nested) field.sub_desc = RecordDesc{};
  // Both vectors grow by one entry together, which keeps descriptions and values index for index.
  desc.fields.push_back(std::move(field));
  values.push_back(std::move(value));
}

void TableRecord::remove(std::string_view name) {
  const auto i = field_index(desc, name);
  if (!i) return;
  TV_ASSERT(*i < values.size());
  // The same index is erased from both vectors, so the later fields stay paired with their values.
  // If another field has the same name, get finds that one from now on.
  desc.fields.erase(desc.fields.begin() + static_cast<std::ptrdiff_t>(*i));
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(*i));
}

RecordValue::RecordValue() = default;
RecordValue::RecordValue(const RecordValue&) = default;
RecordValue::RecordValue(RecordValue&&) noexcept = default;
RecordValue& RecordValue::operator=(const RecordValue&) = default;
RecordValue& RecordValue::operator=(RecordValue&&) noexcept = default;
RecordValue::~RecordValue() = default;
bool operator==(const RecordValue& a, const RecordValue& b) { return a.payload() == b.payload(); }

DataType RecordValue::data_type() const {
  switch (kind()) {
    case ValueKind::Record: return DataType::Record;
    case ValueKind::Table: return DataType::Table;
    case ValueKind::Array: return array_data_type(std::get<ArrayValue>(payload()).data.kind());
    // Only the twelve scalar alternatives get here, so index() stays within the table; Record,
    // Table and Array lie beyond its end and are handled above.
    default: return kElementDataTypes[index()];
  }
}

std::string_view value_kind_name(ValueKind kind) { return kValueKindNames[static_cast<int>(kind)]; }

// ---- number formatting ------------------------------------------------------------

namespace {

// The shortest decimal digits that read back as v (v finite, not zero): v equals
// 0.d1d2d3... times 10^(exponent + 1), that is d1.d2d3... times 10^exponent.
struct Digits {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};

// Works in the type of v, because the shortest digits depend on its precision: 0.1 as a float
// gives the single digit 1, but widened to double it would need many more. For example -1250 is
// written as "-1.25e+03" and becomes negative, digits "125", exponent 3.
template <class F>
Digits shortest_digits(F v) {
  // The longest double takes 24 characters: sign, 17 digits, point and an exponent such as
  // "e-308".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s[0] == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  // Scientific format writes an exponent even when it is zero, so the 'e' is found for the finite
  // values this function takes.
  const auto e = s.find('e');
  for (char c : s.substr(0, e))
    if (c != '.') d.digits.push_back(c);
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over: "e+03" gives 3 and
  // "e-05" gives -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), d.exponent);
  return d;
}

// d1.d2... x 10^exp written without an exponent; `point_zero` adds ".0" to integral values.
std::string positional(const Digits& d, bool point_zero) {
  std::string out = d.negative ? "-" : "";
  const int len = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    // The digits end at or before the decimal point, so the number is integral and zeros fill the
    // rest: digits "15" with exponent 3 need four places and give 1500.
    if (len <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - len), '0');
      if (point_zero) out += ".0";
    } else {
      // The point falls inside the digits, after exponent + 1 of them: "125" with exponent 1 gives
      // 12.5.
      out += d.digits.substr(0, static_cast<std::size_t>(d.exponent + 1));
      out += '.';
      out += d.digits.substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    // An exponent of -1 puts the first digit right behind the point, and each step lower adds a
    // zero: "15" with exponent -5 gets four zeros and gives 0.000015.
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

template <class F>
std::string debug_float_impl(F v) {
  // NaN, the infinities and zero must leave before shortest_digits, which expects a finite value
  // other than zero.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // -0.0 compares equal to 0, so only signbit can tell the two apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  const Digits d = shortest_digits(v);
  const F magnitude = std::fabs(v);
  // The limits are converted to F, so a float is compared with the float nearest to 1e-4 and that
  // value itself still prints as 0.0001. On the exponent side, 1.5e20 has digits "15" and gives
  // "1.5e20", while 1e-7 has one digit and gets no point.
  if (magnitude < F(1e-4) || magnitude >= F(1e16)) {
    std::string out = d.negative ? "-" : "";
    out += d.digits.substr(0, 1);
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    return out + fmt::format("e{}", d.exponent);
  }
  return positional(d, true);
}

}  // namespace

std::string debug_float(double v) { return debug_float_impl(v); }
std::string debug_float(float v) { return debug_float_impl(v); }

std::string plain_decimal(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // There is no exponent form at any size, so 1e20 comes out as a 1 with twenty zeros, and the
  // largest double takes 309 digits.
  return positional(shortest_digits(v), false);
}

// ---- debug text -------------------------------------------------------------------

namespace {

// Appends to `out` as it goes; its methods call each other for nested values. Overload resolution
// picks the form for each type, so a new payload or element type needs a matching `scalar` or
// `item` overload, or its own branch in `value`.
struct DebugWriter {
  std::string out;

  void scalar(bool v) { out += v ? "true" : "false"; }
  void scalar(BoolElem v) { scalar(v.value); }
  void scalar(std::uint8_t v) { out += fmt::format("{}", v); }
  // Takes the remaining integer types, including the uint32 and int64 extents of shapes. bool and
  // uint8 go to the plain overloads above, because a non-template wins over an equally good
  // template.
  template <class I>
    requires std::is_integral_v<I>
  void scalar(I v) { out += fmt::format("{}", v); }
  void scalar(float v) { out += debug_float(v); }
  void scalar(double v) { out += debug_float(v); }
  template <class F>
  void scalar(const std::complex<F>& v) {
    // Complex numbers in a list keep their own parentheses, which separate the pairs: [(1.0, 0.0),
    // (2.0, 0.5)].
    out += '(';
    scalar(v.real());
    out += ", ";
    scalar(v.imag());
    out += ')';
  }
  void scalar(const std::string& v) { out += text::quoted(v); }

  template <class T>
  void list(const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      item(items[i]);
    }
    out += ']';
  }

  // `list` calls `item` for whatever it holds. These two overloads win over the template below and
  // send cells and field descriptions to their own writers; everything else is treated as a
  // scalar.
  void item(const RecordValue& v) { value(v); }
  void item(const RecordDescField& f) { field(f); }
  template <class T>
  void item(const T& v) { scalar(v); }

  void array_data(const ArrayData& data) {
    out += element_kind_name(data.kind());
    out += '(';
    std::visit([&](const auto& elems) { list(elems); }, data.storage());
    out += ')';
  }

  void array(const ArrayValue& a) {
    out += "ArrayValue { shape: ";
    list(a.shape);
    out += ", data: ";
    array_data(a.data);
    out += " }";
  }

  void desc(const RecordDesc& d) {
    out += "RecordDesc { fields: ";
    list(d.fields);
    out += " }";
  }

  // `print` runs only when a value is present, so it may take the reference without a test.
  template <class T, class F>
  void optional(const std::optional<T>& v, F&& print) {
    if (!v) {
      out += "None";
      return;
    }
    out += "Some(";
    print(*v);
    out += ')';
  }

  void field(const RecordDescField& f) {
    out += "RecordDescField { name: ";
    scalar(f.name);
    out += ", data_type: ";
    out += data_type_name(f.data_type);
    out += ", sub_desc: ";
    // A field that TableRecord::set made for a nested record shows Some(RecordDesc { fields: [] })
    // here; the nested fields appear with the value instead.
    optional(f.sub_desc, [&](const RecordDesc& d) { desc(d); });
    out += ", shape: ";
    optional(f.shape, [&](const std::vector<std::int64_t>& s) { list(s); });
    out += ", table_desc_name: ";
    optional(f.table_desc_name, [&](const std::string& s) { scalar(s); });
    out += ", comment: ";
    scalar(f.comment);
    out += " }";
  }

  void record(const TableRecord& r) {
    out += "TableRecord { desc: ";
    desc(r.desc);
    out += fmt::format(", record_type: {}, values: ", r.record_type);
    list(r.values);
    out += " }";
  }

  void value(const RecordValue& v) {
    out += value_kind_name(v.kind());
    out += '(';
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          // The choice is made at compile time for each alternative, so a branch is compiled only
          // for the payload type it fits. The last branch takes bool, the numbers and strings.
          if constexpr (std::is_same_v<P, TableRecord>) {
            record(p);
          } else if constexpr (std::is_same_v<P, ArrayValue>) {
            array(p);
          } else if constexpr (std::is_same_v<P, TablePath>) {
            scalar(p.path);
          } else if constexpr (std::is_same_v<P, std::complex<float>> ||
                               std::is_same_v<P, std::complex<double>>) {
            // The two parts are written directly because the kind name has already opened a
            // parenthesis; scalar(p) would give Complex((1.5, -2.0)).
            scalar(p.real());
            out += ", ";
            scalar(p.imag());
          } else {
            scalar(p);
          }
        },
        v.payload());
    out += ')';
  }
};

template <class Print>
std::string debug_with(Print print) {
  DebugWriter w;
  print(w);
  // `out` is a member of a local object, which a plain return would copy, so the move is spelled
  // out.
  return std::move(w.out);
}

}  // namespace

std::string debug_text(const RecordValue& value) { return debug_with([&](DebugWriter& w) { w.value(value); }); }
std::string debug_text(const ArrayValue& value) { return debug_with([&](DebugWriter& w) { w.array(value); }); }
std::string debug_text(const ArrayData& data) { return debug_with([&](DebugWriter& w) { w.array_data(data); }); }
std::string debug_text(const TableRecord& record) { return debug_with([&](DebugWriter& w) { w.record(record); }); }
std::string debug_text(const RecordDesc& desc) { return debug_with([&](DebugWriter& w) { w.desc(desc); }); }
std::string debug_text(const RecordDescField& field) { return debug_with([&](DebugWriter& w) { w.field(field); }); }
// A data type is given as its bare name, without quotes or a kind in front.
std::string debug_text(DataType type) { return std::string(data_type_name(type)); }
std::string debug_text(const std::vector<std::int64_t>& list) {
  // Goes through the same `list` as array elements, so an empty list gives "[]".
  return debug_with([&](DebugWriter& w) { w.list(list); });
}

}  // namespace tavorine::types
