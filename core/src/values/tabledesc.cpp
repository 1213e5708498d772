/*
 * Moves table descriptions between three forms: the AipsIO bytes of table.dat, description dicts
 * (or their JSON text) and the TableDesc held in memory. The byte reader and writer mirror each
 * other field by field, so a change to one needs the same change in the other. Dicts give shapes
 * in NumPy order, while a ColumnDesc keeps them reversed; building a default cell value turns them
 * back. Data-manager info is applied afterwards to columns already built, entry by entry. The last
 * part computes the value of a never-written cell and refuses one that is too large before
 * allocating it.
 */
#include "values/tabledesc.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "text.hpp"
#include "values/json.hpp"

namespace tavorine::tabledesc {

using aipsio::Reader;
using aipsio::Writer;
using types::ArrayValue;
using types::ValueKind;

// ---- errors -----------------------------------------------------------------------

TableDescError::TableDescError(record::RecordError e) : kind(Kind::Record), record(std::move(e)) {}

TableDescError TableDescError::unexpected_object(std::string found) {
  TableDescError e;
  e.kind = Kind::UnexpectedObject;
  e.found = std::move(found);
  return e;
}

TableDescError TableDescError::unknown_column_class(std::string text) {
  TableDescError e;
  e.kind = Kind::UnknownColumnClass;
  e.found = std::move(text);
  return e;
}

// The full sentence is built here, not in message(), which returns `found` unchanged for this
// kind. bad_shape works the same way, while the two kinds above keep only the raw text and are
// worded in message().
TableDescError TableDescError::duplicate_column(std::string_view name) {
  TableDescError e;
  e.kind = Kind::DuplicateColumn;
  e.found = fmt::format("duplicate column name {} in table description", text::quoted(name));
  return e;
}

TableDescError TableDescError::bad_shape(std::string_view column, const std::vector<std::int64_t>& shape,
                                         std::string_view problem) {
  TableDescError e;
  e.kind = Kind::BadShape;
  e.found = fmt::format("column {}: shape {} {}", text::quoted(column), types::debug_text(shape), problem);
  return e;
}

// A wrapped AipsIo or Record error speaks for itself. The switch has no default, so the return
// after it is reached only if `kind` holds none of the listed values.
std::string TableDescError::message() const {
  switch (kind) {
    case Kind::AipsIo: return aipsio.message();
    case Kind::Record: return record.message();
    case Kind::UnexpectedObject:
      return fmt::format("unexpected object type {}, expected {}", text::quoted(found), text::quoted("TableDesc"));
    case Kind::UnknownColumnClass: return fmt::format("unknown column description class {}", text::quoted(found));
    case Kind::DuplicateColumn:
    case Kind::BadShape: return found;
  }
  return {};
}

// Multiplies the extents one by one: {3, 4} gives 12, and an empty shape gives 1, the empty
// product. {4611686018427387904, 2} is 2^63, which fits in 64 unsigned bits but is refused by the
// INT64_MAX limit. The running product counts, so a zero extent helps only when it comes before
// the overflow.
std::optional<std::uint64_t> shape_element_count(const std::vector<std::int64_t>& shape) {
  std::uint64_t count = 1;
  for (std::int64_t extent : shape) {
    // Must come before the cast below, which would turn -1 into 2^64 - 1.
    if (extent < 0) return std::nullopt;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(extent), &count) ||
        count > static_cast<std::uint64_t>(INT64_MAX))
      return std::nullopt;
  }
  return count;
}

namespace {

// Refuses shapes that no cell can have: negative extents, or more elements than 63 bits.
Status<TableDescError> check_shape(std::string_view column, const std::vector<std::int64_t>& shape) {
  // Tested first so that the error names the right problem: shape_element_count also returns
  // nothing for a negative extent, and after this line its refusal can only mean a count that is
  // too large.
  if (std::any_of(shape.begin(), shape.end(), [](std::int64_t e) { return e < 0; }))
    return fail(TableDescError::bad_shape(column, shape, "has a negative extent"));
  if (!shape_element_count(shape))
    return fail(TableDescError::bad_shape(column, shape, "holds more elements than 64 bits count"));
  return {};
}

// These are matched as prefixes when reading, because the two names ending in a bracket are
// followed by the padded type name. When writing they are the fixed part of the class name.
constexpr std::string_view kScalarClass = "ScalarColumnDesc<";
constexpr std::string_view kRecordClass = "ScalarRecordColumnDesc";
constexpr std::string_view kArrayClass = "ArrayColumnDesc<";

}  // namespace

// A linear search that returns the first match, or null if there is none. The pointer goes into
// `columns`, so adding or removing columns can leave it dangling.
const ColumnDesc* TableDesc::column(std::string_view name) const {
  for (const auto& c : columns)
    if (c.name == name) return &c;
  return nullptr;
}

// ---- AipsIO form ------------------------------------------------------------------

std::int32_t stored_ndim(const ColumnDesc& column) {
  // A scalar with ndim -1 is written as 0, but an array column with -1 keeps its -1, and a value
  // of 0 or more is left alone for either kind.
  return !column.is_array() && column.ndim < 0 ? 0 : column.ndim;
}

// Kinds are compared by index only, so two scalar columns with different default values still
// match. Comparing stored_ndim makes -1 and 0 equal for a scalar. Comments, keywords, tile shape
// and bucket size are left out of the comparison.
bool same_cells(const ColumnDesc& stored, const ColumnDesc& edited) {
  return stored.data_type == edited.data_type && stored.kind.index() == edited.kind.index() &&
         stored.option == edited.option && stored_ndim(stored) == stored_ndim(edited) &&
         stored.shape == edited.shape && stored.max_length == edited.max_length &&
         stored.data_manager_type == edited.data_manager_type &&
         stored.data_manager_group == edited.data_manager_group;
}

// The width of 8 is a minimum: "Int" gets five blanks, and a longer type name would be written
// whole.
std::string column_class_name(const ColumnDesc& column) {
  if (column.is_record()) return std::string(kRecordClass);
  return fmt::format("{}{:<8}", column.is_array() ? kArrayClass : kScalarClass, record::type_class_name(column.data_type));
}

// Reads the fields in exactly the order write_column_desc puts them. The class name comes early
// and fixes the kind, which later decides whether a shape follows and what the closing kind part
// looks like.
DescResult<ColumnDesc> parse_column_desc(Reader& r) {
  TV_CHECK(r.skip(4));  // description version
  const std::string class_name = TV_TRY(r.read_string());
  ColumnDesc c;
  // Only the part up to the bracket is compared. The type name behind it is not looked at; the
  // element type comes from the DataType code further down.
  if (class_name.starts_with(kScalarClass)) {
    c.kind = ScalarColumn{};
  } else if (class_name.starts_with(kRecordClass)) {
    c.kind = RecordColumn{};
  } else if (class_name.starts_with(kArrayClass)) {
    c.kind = ArrayColumn{};
  } else {
    // Parsing can't go on here, as the kind decides which fields follow.
    return fail(TableDescError::unknown_column_class(class_name));
  }
  TV_CHECK(r.skip(4));  // base version
  c.name = TV_TRY(r.read_string());
  c.comment = TV_TRY(r.read_text_lossy());
  c.data_manager_type = TV_TRY(r.read_string());
  c.data_manager_group = TV_TRY(r.read_string());
  c.data_type = TV_TRY(record::data_type_from_i32(TV_TRY(r.read_i32())));
  c.option = TV_TRY(r.read_i32());
  c.ndim = TV_TRY(r.read_i32());
  // Scalar and record columns are stored with ndim 0 (our older tables wrote -1); both
  // read as the -1 that descriptions built from dicts carry.
  if (!c.is_array() && c.ndim <= 0) c.ndim = -1;
  // An array column read from bytes has its shape set even when the stored count is 0, and is then
  // empty rather than absent. A dict without a shape leaves it absent. default_element_count
  // treats both as no elements, but same_cells sees them as different.
  if (c.is_array()) {
    c.shape = TV_TRY(r.read_iposition());
    TV_CHECK(check_shape(c.name, *c.shape));
  }
  c.max_length = TV_TRY(r.read_i32());
  c.keywords = TV_TRY(record::read_table_record(r));
  (void)TV_TRY(r.read_u32());  // kind-part version
  // The default value is encoded in the column's own type, so data_type must have been read by
  // now. An array column has one flag here, which is read to move past it and dropped; a record
  // column has nothing.
  if (auto* scalar = std::get_if<ScalarColumn>(&c.kind)) {
    scalar->default_value = TV_TRY(record::read_scalar_value(r, c.data_type));
  } else if (c.is_array()) {
    (void)TV_TRY(r.read_bool());
  }
  return c;
}

// Reads the header, then the table's own fields, then the columns, which follow one another
// without headers. Any failure returns at once and the partly filled description is dropped.
DescResult<TableDesc> parse_table_desc(Reader& r) {
  aipsio::ObjectHeader header = TV_TRY(r.read_object_start(false));
  if (header.type_name != "TableDesc") return fail(TableDescError::unexpected_object(std::move(header.type_name)));
  TableDesc desc;
  desc.name = TV_TRY(r.read_string());
  desc.version = TV_TRY(r.read_string());
  desc.comment = TV_TRY(r.read_text_lossy());
  desc.keywords = TV_TRY(record::read_table_record(r));
  // Version 1 has no private keywords, so they stay empty. Each other version is read with the
  // version 2 layout.
  if (header.version != 1) desc.private_keywords = TV_TRY(record::read_table_record(r));
  const std::uint32_t count = TV_TRY(r.read_u32());
  // A column takes well over 16 bytes; reserve no more than the data can hold.
  desc.columns.reserve(std::min<std::size_t>(count, r.remaining() / 16));
  for (std::uint32_t i = 0; i < count; ++i) desc.columns.push_back(TV_TRY(parse_column_desc(r)));
  return desc;
}

namespace {
// Writes the layout that parse_column_desc reads, including the constant 1s which it skips as
// versions. tile_shape and bucket_size are not written, so they are lost when a description is
// stored and read back.
Status<TableDescError> write_column_desc(Writer& w, const ColumnDesc& c) {
  w.put_u32(1);
  w.put_string(column_class_name(c));
  w.put_u32(1);
  w.put_string(c.name);
  w.put_string(c.comment);
  w.put_string(c.data_manager_type);
  w.put_string(c.data_manager_group);
  w.put_i32(types::data_type_code(c.data_type));
  w.put_i32(c.option);
  w.put_i32(stored_ndim(c));
  if (c.is_array()) {
    // The shape field is always present for an array column, so a missing shape is written as an
    // empty one. Leaving it out would shift every later field for the reader.
    w.put_iposition(c.shape.value_or(std::vector<std::int64_t>{}));
  }
  w.put_i32(c.max_length);
  TV_CHECK(record::write_table_record(w, c.keywords));
  w.put_u32(1);
  if (const auto* scalar = std::get_if<ScalarColumn>(&c.kind)) {
    TV_CHECK(record::write_scalar_value(w, c.data_type, scalar->default_value));
  } else if (c.is_array()) {
    w.put_bool(false);
  }
  return {};
}
}  // namespace

// Always writes version 2, since the private keywords are always included. If a keyword record or
// a default value can't be encoded, the function returns before put_object_end, leaving an
// unfinished object in the writer.
Status<TableDescError> write_table_desc(Writer& w, const TableDesc& desc) {
  w.put_object_start("TableDesc", 2);
  w.put_string(desc.name);
  w.put_string(desc.version);
  w.put_string(desc.comment);
  TV_CHECK(record::write_table_record(w, desc.keywords));
  TV_CHECK(record::write_table_record(w, desc.private_keywords));
  w.put_u32(static_cast<std::uint32_t>(desc.columns.size()));
  for (const ColumnDesc& c : desc.columns) TV_CHECK(write_column_desc(w, c));
  w.put_object_end();
  return {};
}

// ---- description dicts ------------------------------------------------------------

namespace {

// An integer member: any integer kind, cut to its low 32 bits (as an Int64 from JSON is);
// an integral real counts as its integer, as its JSON text would.
std::optional<std::int32_t> int_member(const TableRecord& dict, std::string_view key) {
  // A missing member and one of an unusable type both give nothing, so the callers' value_or
  // defaults cover both cases.
  const RecordValue* v = dict.get(key);
  if (!v) return std::nullopt;
  return std::visit(
      [](const auto& p) -> std::optional<std::int32_t> {
        using P = std::decay_t<decltype(p)>;
        // Bool is integral in C++ and has to be shut out by name, or true would count as 1.
        // Widening first and then cutting turns 4294967297 into 1. For reals, 3.0 gives 3 while
        // 2.5, NaN and infinity give nothing; the 2^62 bound keeps the cast to Int64 within range.
        if constexpr (std::is_integral_v<P> && !std::is_same_v<P, bool>)
          return static_cast<std::int32_t>(static_cast<std::int64_t>(p));
        else if constexpr (std::is_floating_point_v<P>)
          return std::trunc(p) == p && std::fabs(p) < 0x1p62
                     ? std::optional(static_cast<std::int32_t>(static_cast<std::int64_t>(p)))
                     : std::nullopt;
        else
          return std::nullopt;
      },
      v->payload());
}

// A member that is not a string is treated like a missing one, without an error.
std::optional<std::string> string_member(const TableRecord& dict, std::string_view key) {
  const RecordValue* v = dict.get(key);
  if (!v) return std::nullopt;
  if (const auto* s = v->get_if<std::string>()) return *s;
  return std::nullopt;
}

// The elements of a list as integers. Integer elements give their value, integral
// reals too (a shape of 2.0 means 2); any other element gives `other`, or refuses the
// list when `other` is nothing.
std::optional<std::vector<std::int64_t>> integer_list(const ArrayValue& list, std::optional<std::int64_t> other,
                                                      bool reals_allowed) {
  std::vector<std::int64_t> out;
  bool ok = true;
  // The visitor is compiled once per element type, so the checks on E are settled at compile time
  // and only the checks on the values run per element.
  std::visit(
      [&](const auto& elems) {
        using E = typename std::decay_t<decltype(elems)>::value_type;
        for (const auto& e : elems) {
          if constexpr (std::is_integral_v<E>) {
            out.push_back(static_cast<std::int64_t>(e));
          } else if constexpr (std::is_floating_point_v<E>) {
            const double d = e;
            // With `other` set to 0, the list [2.0, 2.5] gives {2, 0}. With no `other` and reals
            // not allowed, even 2.0 makes the whole list fail.
            if (reals_allowed && std::trunc(d) == d && std::fabs(d) < 0x1p62)
              out.push_back(static_cast<std::int64_t>(d));
            else if (other)
              out.push_back(*other);
            else
              ok = false;
          } else {
            if (other)
              out.push_back(*other);
            else
              ok = false;
          }
        }
      },
      list.data.storage());
  if (!ok) return std::nullopt;
  return out;
}

// The column dict's "shape": a list, or the writer's array object {"shape", "array"}.
std::optional<std::vector<std::int64_t>> shape_member(const TableRecord& dict) {
  const RecordValue* v = dict.get("shape");
  if (!v) return std::nullopt;
  // For the writer's array object only its "array" member is used, and it then passes through the
  // same list check as a plain shape.
  if (const auto* object = v->get_if<TableRecord>()) {
    v = object->get("array");
    if (!v) return std::nullopt;
  }
  const auto* list = v->get_if<ArrayValue>();
  if (!list) return std::nullopt;
  // An element that is not an integer becomes extent 0 instead of refusing the list, and a shape
  // with a 0 in it describes a cell without elements.
  return integer_list(*list, 0, true);
}

// Swaps a manager named in a description dict for StandardStMan where needed; TiledShapeStMan
// stays only if the column has a shape. Other names pass through unchecked. Dminfo is stricter:
// apply_dm_record refuses an unsupported name and substitutes nothing.
std::string substituted_manager(std::string type, bool has_shape) {
  if (type == "TiledCellStMan" || type == "TSMBoundedStMan" || type == "TSMExpStMan") return "StandardStMan";
  if (type == "TiledShapeStMan" && !has_shape) return "StandardStMan";
  return type;
}

}  // namespace

// The C++ type of each literal picks the type the RecordValue holds, so a bare 0 for Short would
// yield an Int. Keep the explicit types.
RecordValue zero_of(DataType type) {
  switch (type) {
    case DataType::Bool: return false;
    case DataType::Char:
    case DataType::UChar: return std::uint8_t{0};
    case DataType::Short: return std::int16_t{0};
    case DataType::UShort: return std::uint16_t{0};
    case DataType::Int: return std::int32_t{0};
    case DataType::UInt: return std::uint32_t{0};
    case DataType::Int64: return std::int64_t{0};
    case DataType::Float: return 0.0f;
    case DataType::Double: return 0.0;
    case DataType::Complex: return std::complex<float>{};
    case DataType::DComplex: return std::complex<double>{};
    default: return std::string();
  }
}

// Only a value that is not a dict, a missing or unknown valueType, or an impossible shape is an
// error. The other members fall back to a default when they are missing or have the wrong type.
DescResult<ColumnDesc> column_from_desc_dict(std::string_view name, const RecordValue& value) {
  const auto* dict = value.get_if<TableRecord>();
  if (!dict)
    return fail(TableDescError::unknown_column_class(
        fmt::format("column {}: expected a desc dict, got {}", name, types::debug_text(value))));
  const RecordValue* type_value = dict->get("valueType");
  const auto* type_name = type_value ? type_value->get_if<std::string>() : nullptr;
  if (!type_name) {
    const std::string shown = type_value ? fmt::format("Some({})", types::debug_text(*type_value)) : "None";
    return fail(TableDescError::unknown_column_class(fmt::format("column {}: missing string valueType ({})", name, shown)));
  }
  const auto value_type = types::from_type_name(*type_name);
  if (!value_type)
    return fail(TableDescError::unknown_column_class(fmt::format("column {}: bad valueType {}", name, *type_name)));

  ColumnDesc c;
  c.name = std::string(name);
  c.comment = string_member(*dict, "comment").value_or("");
  std::string manager = string_member(*dict, "dataManagerType").value_or("");
  if (manager.empty()) manager = "StandardStMan";
  // Read before the manager is settled, because the substitution depends on whether there is a
  // shape. An empty list counts as a shape here.
  std::optional<std::vector<std::int64_t>> shape = shape_member(*dict);
  c.data_manager_type = substituted_manager(std::move(manager), shape.has_value());
  c.data_manager_group = string_member(*dict, "dataManagerGroup").value_or("");
  // The default group is StandardStMan whatever the manager is. apply_dm_record instead falls back
  // to the manager's type.
  if (c.data_manager_group.empty()) c.data_manager_group = "StandardStMan";
  c.option = int_member(*dict, "option").value_or(0);
  c.max_length = int_member(*dict, "maxlen").value_or(0);
  // Presence is tested apart from the value: an "ndim" that is not an integer still makes an array
  // column, with ndim -1.
  const bool has_ndim = dict->get("ndim") != nullptr;
  c.ndim = int_member(*dict, "ndim").value_or(-1);
  if (shape) {
    // NumPy order [2, 3, 4] becomes the stored order {4, 3, 2}. The check comes after the
    // reversal, so its error shows the stored order.
    std::reverse(shape->begin(), shape->end());
    TV_CHECK(check_shape(name, *shape));
  }
  c.shape = std::move(shape);
  if (const RecordValue* kw = dict->get("keywords"))
    if (const auto* kw_record = kw->get_if<TableRecord>()) c.keywords = *kw_record;
  c.data_type = types::value_type_data_type(*value_type);
  // The Record type is tested first and wins even if "ndim" is given.
  if (*value_type == types::ValueType::Record)
    c.kind = RecordColumn{};
  else if (has_ndim)
    c.kind = ArrayColumn{};
  else
    c.kind = ScalarColumn{zero_of(c.data_type)};
  return c;
}

// Walks the members in order, so the columns keep the order of the record. The dict form has no
// place for the table's name, version and comment, which stay empty.
DescResult<TableDesc> table_desc_from_record(const TableRecord& record) {
  TableDesc desc;
  // The views point at the field names inside `record`, which is not changed and outlives the set.
  std::unordered_set<std::string_view> names;  // a lookup per column would be quadratic
  for (std::size_t i = 0; i < record.size(); ++i) {
    const std::string& key = record.desc.fields[i].name;
    const RecordValue& value = record.values[i];
    // These keys skip the duplicate check, so a repeated one replaces the earlier value. A value
    // that is not a record is passed over.
    if (key == "_keywords_" || key == "_private_keywords_") {
      if (const auto* kw = value.get_if<TableRecord>()) (key == "_keywords_" ? desc.keywords : desc.private_keywords) = *kw;
      continue;
    }
    if (key == "_define_hypercolumn_") continue;
    if (!names.insert(key).second) return fail(TableDescError::duplicate_column(key));
    desc.columns.push_back(TV_TRY(column_from_desc_dict(key, value)));
  }
  return desc;
}

DescResult<TableDesc> from_desc_json(std::string_view json_text) {
  return table_desc_from_record(TV_TRY(json::parse_json_record(json_text)));
}

// ---- data-manager info ------------------------------------------------------------

DmInfoError DmInfoError::not_dict_with_columns() { return DmInfoError{}; }

DmInfoError DmInfoError::unsupported_type(std::string type) {
  DmInfoError e;
  e.kind = Kind::UnsupportedType;
  e.type = std::move(type);
  return e;
}

DmInfoError DmInfoError::unknown_column(std::string column) {
  DmInfoError e;
  e.kind = Kind::UnknownColumn;
  e.detail = std::move(column);
  return e;
}

DmInfoError DmInfoError::unsupported_spec(std::string type, std::string key) {
  DmInfoError e;
  e.kind = Kind::UnsupportedSpec;
  e.type = std::move(type);
  e.detail = std::move(key);
  return e;
}

DmInfoError DmInfoError::bad_tile_shape(std::string text) {
  DmInfoError e;
  e.kind = Kind::BadTileShape;
  e.detail = std::move(text);
  return e;
}

DmInfoError DmInfoError::bad_bucket_size(std::string text) {
  DmInfoError e;
  e.kind = Kind::BadBucketSize;
  e.detail = std::move(text);
  return e;
}

// Fills the struct by position, so the order must stay that of the fields: kind, type, detail.
DmInfoError DmInfoError::scalar_in_tiled(std::string type, std::string column) {
  return {Kind::ScalarInTiled, std::move(type), std::move(column)};
}

std::string DmInfoError::message() const {
  switch (kind) {
    // Stands for three cases: an entry that is not a dict, a SPEC that is not a dict, and a
    // COLUMNS that is not a list of names.
    case Kind::NotDictWithColumns: return "dminfo values must be dicts with a list of COLUMNS";
    case Kind::UnsupportedType:
      return fmt::format("unsupported data-manager type {} in dminfo; tavorine supports {}", text::quoted(type),
                         fmt::join(kSupportedManagers, ", "));
    case Kind::UnknownColumn:
      return fmt::format("dminfo names column {}, which is not among the columns being created", text::quoted(detail));
    case Kind::UnsupportedSpec:
      return fmt::format("unsupported SPEC field {} for data-manager type {} in dminfo", text::quoted(detail),
                         text::quoted(type));
    case Kind::BadTileShape: return fmt::format("bad SPEC.DEFAULTTILESHAPE in dminfo: {}", detail);
    case Kind::BadBucketSize:
      return fmt::format("bad SPEC.BUCKETSIZE in dminfo: expected a positive integer of at most 32 bits, got {}", detail);
    case Kind::ScalarInTiled:
      return fmt::format("dminfo binds scalar column {} to {}, which stores array columns only", text::quoted(detail),
                         text::quoted(type));
  }
  return {};
}

namespace {

// Settings accepted and not used: cache sizes, a tiled manager's bucket size and what
// getdminfo reports of its stored layout (its hypercubes and sequence number), so that
// its output is accepted back.
constexpr std::string_view kIgnoredSpecKeys[] = {"BUCKETSIZE",       "IndexSize",        "IndexLength",
                                                 "MaxCacheSize",     "PERSCACHESIZE",    "MAXIMUMCACHESIZE",
                                                 "DEFAULTCUBESHAPE", "HYPERCUBES",       "SEQNR"};

Result<std::vector<std::int64_t>, DmInfoError> tile_shape_setting(const RecordValue& value) {
  const auto* list = value.get_if<ArrayValue>();
  // Stricter than a column's shape: reals are refused, even 4.0, and no element is replaced by a
  // default.
  const auto tile = list ? integer_list(*list, std::nullopt, false) : std::nullopt;
  if (!tile) return fail(DmInfoError::bad_tile_shape("expected a list of integers"));
  // A tile needs at least two dimensions, each of 1 or more, so both [64] and [4, 0] are refused.
  // With this settled, the count check below can fail only on overflow.
  if (tile->size() < 2 || std::any_of(tile->begin(), tile->end(), [](std::int64_t d) { return d <= 0; }))
    return fail(DmInfoError::bad_tile_shape(fmt::format("expected positive dimensions, got {}", types::debug_text(*tile))));
  if (!shape_element_count(*tile))
    return fail(DmInfoError::bad_tile_shape(fmt::format("tile of more elements than 64 bits count, got {}",
                                                        types::debug_text(*tile))));
  // Returned in the order given, without the reversal a column's shape goes through.
  return *tile;
}

// A bucket size asked for: an integer from 1 to 2^32 - 1.
Result<std::uint32_t, DmInfoError> bucket_size_setting(const RecordValue& value) {
  std::optional<std::int64_t> size;
  // Only Int and Int64 values count, so a real such as 4096.0 is refused.
  if (const auto* i = value.get_if<std::int32_t>()) size = *i;
  if (const auto* i = value.get_if<std::int64_t>()) size = *i;
  // The range is checked before the narrowing cast, which would turn 4294967296 into 0.
  if (!size || *size < 1 || *size > UINT32_MAX) return fail(DmInfoError::bad_bucket_size(types::debug_text(value)));
  return static_cast<std::uint32_t>(*size);
}

}  // namespace

// Works in two stages: all the checks come first, and only then are columns changed. An entry that
// is refused therefore leaves the columns as it found them, though earlier entries may already
// have been applied.
Status<DmInfoError> apply_dm_record(const TableRecord& entry, std::optional<std::string> type,
                                    std::optional<std::string> group,
                                    const std::optional<std::vector<std::size_t>>& targets, bool entry_is_settings,
                                    std::vector<ColumnDesc>& columns) {
  if (type && std::find(std::begin(kSupportedManagers), std::end(kSupportedManagers), *type) ==
                  std::end(kSupportedManagers))
    return fail(DmInfoError::unsupported_type(*type));

  // A "SPEC" member takes precedence. Without one, the entry itself serves only if the caller says
  // so; otherwise there are no settings to check.
  const TableRecord* settings = nullptr;
  if (const RecordValue* spec = entry.get("SPEC")) {
    settings = spec->get_if<TableRecord>();
    if (!settings) return fail(DmInfoError::not_dict_with_columns());
  } else if (entry_is_settings) {
    settings = &entry;
  }

  std::optional<std::vector<std::int64_t>> tile;
  std::optional<std::uint32_t> bucket_size;
  if (settings) {
    // An entry without a type is treated as StandardStMan for the bucket size and in error text,
    // but its columns keep the manager they have.
    const std::string shown_type = type.value_or("StandardStMan");
    const bool buckets = shown_type == "StandardStMan" || shown_type == "IncrementalStMan";
    for (std::size_t i = 0; i < settings->size(); ++i) {
      const std::string& key = settings->desc.fields[i].name;
      // Must come before the ignored keys, which also list BUCKETSIZE: the size is used for the
      // two bucket managers and dropped for a tiled one.
      if (key == "BUCKETSIZE" && buckets) {
        bucket_size = TV_TRY(bucket_size_setting(settings->values[i]));
        continue;
      }
      if (std::find(std::begin(kIgnoredSpecKeys), std::end(kIgnoredSpecKeys), key) != std::end(kIgnoredSpecKeys))
        continue;
      // A tile shape is accepted for a tiled manager and also when no type is given. Any other key
      // that gets this far is unknown and refused, so a misspelt setting does not pass unnoticed.
      if (key != "DEFAULTTILESHAPE" || (type && (*type == "StandardStMan" || *type == "IncrementalStMan")))
        return fail(DmInfoError::unsupported_spec(shown_type, key));
      tile = TV_TRY(tile_shape_setting(settings->values[i]));
    }
  }

  // A tiled manager stores cells of arrays: a scalar column bound to one could be created
  // but never written, so the binding is refused here, before anything is made.
  if (type && (*type == "TiledColumnStMan" || *type == "TiledShapeStMan" || *type == "TiledCellStMan")) {
    // Tests for an array column, so record columns are refused here as well as scalar ones.
    const auto refuse = [&](const ColumnDesc& c) -> Status<DmInfoError> {
      if (c.is_array()) return {};
      return fail(DmInfoError::scalar_in_tiled(*type, c.name));
    };
    if (targets) {
      for (std::size_t index : *targets) TV_CHECK(refuse(columns.at(index)));
    } else {
      for (const ColumnDesc& c : columns) TV_CHECK(refuse(c));
    }
  }
  // The type is set before the group, because a missing group takes the name of the manager just
  // set. Tile shape and bucket size are overwritten even when the entry gives none, so a later
  // entry for the same column clears what an earlier one set.
  const auto apply = [&](ColumnDesc& c) {
    if (type) c.data_manager_type = *type;
    c.data_manager_group = group ? *group : c.data_manager_type;
    c.tile_shape = tile;
    c.bucket_size = bucket_size;
  };
  // No target list means all columns, while an empty list means none.
  if (targets) {
    for (std::size_t index : *targets) apply(columns.at(index));
  } else {
    for (ColumnDesc& c : columns) apply(c);
  }
  return {};
}

Status<DmInfoError> apply_dminfo(const TableRecord& dminfo, std::vector<ColumnDesc>& columns) {
  if (columns.empty() || dminfo.values.empty()) return {};
  // A "TYPE" at the top level marks the flat form: the whole record is one entry for all columns,
  // and its settings come only from "SPEC". Without a NAME, the group becomes the manager's type.
  if (dminfo.get("TYPE"))
    return apply_dm_record(dminfo, string_member(dminfo, "TYPE"), string_member(dminfo, "NAME"), std::nullopt, false,
                           columns);

  const auto column_index = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < columns.size(); ++i)
      if (columns[i].name == name) return i;
    return std::nullopt;
  };
  // Nested entries are applied in order, so for a column named by several of them the last one
  // wins.
  for (std::size_t m = 0; m < dminfo.size(); ++m) {
    const std::string& key = dminfo.desc.fields[m].name;
    const auto* entry = dminfo.values[m].get_if<TableRecord>();
    if (!entry) return fail(DmInfoError::not_dict_with_columns());
    const RecordValue* listed = entry->get("COLUMNS");
    const bool has_type = entry->get("TYPE") != nullptr;
    std::optional<std::vector<std::size_t>> targets;
    if (listed) {
      const auto* list = listed->get_if<ArrayValue>();
      const auto* names = list ? std::get_if<std::vector<std::string>>(&list->data.storage()) : nullptr;
      // An empty list is accepted whatever its element type, since it has no element to show that
      // it holds names. A list with elements must hold strings.
      if (!list || (!names && list->data.size() != 0)) return fail(DmInfoError::not_dict_with_columns());
      // Makes the list present even if no name follows, so that an empty COLUMNS touches no column
      // instead of all of them.
      targets.emplace();
      for (const std::string& name : names ? *names : std::vector<std::string>{}) {
        const auto index = column_index(name);
        if (!index) return fail(DmInfoError::unknown_column(name));
        targets->push_back(*index);
      }
    } else if (!has_type) {
      // Keyed by a column's name: that column; keyed by anything else: all columns.
      std::vector<std::size_t> named;
      // For example, {"DATA": {"DEFAULTTILESHAPE": [4, 64]}} sets the tile shape of column DATA
      // alone if there is such a column, and of all columns otherwise.
      for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == key) named.push_back(i);
      if (!named.empty()) targets = std::move(named);
    }
    // The member's key serves as the group when there is no NAME. The entry is read as its own
    // settings only if it has neither COLUMNS nor TYPE, as those keys would be refused as unknown
    // settings.
    TV_CHECK(apply_dm_record(*entry, string_member(*entry, "TYPE"), string_member(*entry, "NAME").value_or(key), targets,
                             !listed && !has_type, columns));
  }
  return {};
}

// ---- never-written cells -------------------------------------------------------------

std::string CellTooLarge::message() const {
  // default_cell_elements uses this value as a marker when the product overflowed and there is no
  // count to show.
  if (elements == UINT64_MAX) {
    return fmt::format("column {}: the described cell shape has more elements than can be counted", column);
  }
  return fmt::format("column {}: a never-written cell of {} elements is larger than the {} bytes a default "
                     "cell may take (is the described shape damaged?)",
                     column, elements, kMaxDefaultCellBytes);
}

namespace {

// f(std::type_identity<E>{}) for the element type E that holds an array of `type` in
// memory (a String element is a std::string); E is void for the element types that have
// no array form.
template <class F>
decltype(auto) with_memory_element(DataType type, F&& f) {
  // Turns a runtime DataType into a compile-time element type. The return type is deduced once for
  // all branches, so `f` must return the same type for each E.
  switch (type) {
    case DataType::Bool: return f(std::type_identity<types::BoolElem>{});
    case DataType::Char:
    case DataType::UChar: return f(std::type_identity<std::uint8_t>{});
    case DataType::Short: return f(std::type_identity<std::int16_t>{});
    case DataType::UShort: return f(std::type_identity<std::uint16_t>{});
    case DataType::Int: return f(std::type_identity<std::int32_t>{});
    case DataType::UInt: return f(std::type_identity<std::uint32_t>{});
    case DataType::Int64: return f(std::type_identity<std::int64_t>{});
    case DataType::Float: return f(std::type_identity<float>{});
    case DataType::Double: return f(std::type_identity<double>{});
    case DataType::Complex: return f(std::type_identity<std::complex<float>>{});
    case DataType::DComplex: return f(std::type_identity<std::complex<double>>{});
    case DataType::String: return f(std::type_identity<std::string>{});
    default: return f(std::type_identity<void>{});
  }
}

// Bytes of one element as held in memory; element types without an array form count as
// Double, the type of their (empty) default.
std::uint64_t memory_element_bytes(DataType type) {
  // For String this is the size of the std::string object alone, which is enough because the
  // default strings are empty.
  return with_memory_element(type, []<class E>(std::type_identity<E>) -> std::uint64_t {
    if constexpr (std::is_void_v<E>) return sizeof(double);
    else return sizeof(E);
  });
}

}  // namespace

// Unlike shape_element_count, an empty shape gives 0 here, not 1, and the limit is 64 bits, not
// 63. Extents are taken in order: {0, 5} gives 0, but a product that overflows before a zero is
// reached gives nothing.
std::optional<std::uint64_t> default_element_count(const ColumnDesc& desc) {
  if (!desc.shape || desc.shape->empty()) return 0;
  std::uint64_t n = 1;
  for (auto extent : *desc.shape) {
    if (extent < 1) return 0;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(extent), &n)) return std::nullopt;
  }
  return n;
}

Result<std::uint64_t, CellTooLarge> default_cell_elements(const ColumnDesc& desc, std::uint64_t element_bytes) {
  const auto count = default_element_count(desc);
  if (!count) return fail(CellTooLarge{desc.name, UINT64_MAX});
  // Divides the limit instead of multiplying the count, which could overflow. With 8-byte
  // elements, 2^30 / 8 allows 134217728 of them and refuses one more. The test for 0 must stay
  // first to prevent a division by zero.
  if (element_bytes > 0 && *count > kMaxDefaultCellBytes / element_bytes) {
    return fail(CellTooLarge{desc.name, *count});
  }
  return *count;
}

// Runs the size check that default_cell_value uses, but builds no array.
bool default_cell_buildable(const ColumnDesc& desc) {
  return default_cell_elements(desc, memory_element_bytes(desc.data_type)).has_value();
}

Result<RecordValue, CellTooLarge> default_cell_value(const ColumnDesc& desc) {
  if (const auto* scalar = std::get_if<ScalarColumn>(&desc.kind)) return scalar->default_value;
  if (desc.is_record()) return RecordValue(TableRecord{});

  ArrayValue array;
  if (desc.shape && !desc.shape->empty()) {
    // Walks the stored shape backwards to get NumPy order, undoing the reversal of
    // column_from_desc_dict: {4, 3, 2} becomes [2, 3, 4]. A negative extent becomes 0, which
    // agrees with the count of 0 that default_element_count gives for it.
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
      array.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*it, 0)));
    }
  } else {
    array.shape = {0};
  }
  // Has to come before the allocation below: a described extent of 2^40 is refused here instead of
  // being asked of the allocator.
  const std::uint64_t n = TV_TRY(default_cell_elements(desc, memory_element_bytes(desc.data_type)));
  // A vector built from a count alone value-initializes its elements, which gives the zeros and
  // empty strings of a default cell.
  array.data = with_memory_element(desc.data_type, [n]<class E>(std::type_identity<E>) -> types::ArrayData {
    // Other element types have no array form: an empty Double array of the shape.
    if constexpr (std::is_void_v<E>) return std::vector<double>{};
    else return std::vector<E>(static_cast<std::size_t>(n));
  });
  return RecordValue(std::move(array));
}

}  // namespace tavorine::tabledesc
