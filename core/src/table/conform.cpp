// Cells in their column's exact type. The encoders store a value in its own type (an
// Int array in a Double column would be laid out as Ints, a String in a Bool column as
// false), so every writer first passes cells through conform_cell.
#include <cmath>
#include <complex>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "storage/tsm.hpp"
#include "table/create.hpp"
#include "table/internal/build.hpp"
#include "table/internal/write.hpp"
#include "table/writable.hpp"
#include "values/json.hpp"
#include "values/types.hpp"

namespace tavorine::table {

CellError CellError::expected_value(std::string_view expected, std::string_view got) {
  return {Kind::WrongValue, fmt::format("expected {}, got {}", expected, got)};
}
CellError CellError::expected_elements(std::string_view expected, std::string_view got) {
  return {Kind::WrongValue, fmt::format("expected {} elements, got {} elements", expected, got)};
}
CellError CellError::unwritable_type(std::string_view type) {
  return {Kind::Unwritable, fmt::format("columns of type {} cannot be written", type)};
}
CellError CellError::elements_not_shape(std::string_view shape, std::uint64_t elements) {
  return {Kind::Shape, fmt::format("an array of shape {} holds {} elements", shape, elements)};
}
CellError CellError::block_not_shape() {
  return {Kind::Shape, "a block of cells whose elements do not match its shape"};
}
CellError CellError::not_fixed_shape(std::string_view got, std::string_view fixed) {
  return {Kind::Shape, fmt::format("a cell of shape {} does not match the fixed shape {}", got, fixed)};
}
CellError CellError::wrong_ndim(std::size_t got, std::int64_t column) {
  return {Kind::Shape, fmt::format("a cell of {} dimensions in a column of {}", got, column)};
}
CellError CellError::empty_tiled_axis(std::string_view shape) {
  return {Kind::Shape, fmt::format("a tiled column holds no cell with an axis of length 0 (shape {})", shape)};
}
CellError CellError::record_not_kept(std::string_view json) {
  return {Kind::Record,
          fmt::format("record cells are stored as JSON text, from which {} would read back with other value types",
                      json)};
}

namespace {

using types::ArrayData;
using types::ArrayValue;
using types::BoolElem;
using types::DataType;

template <class T>
struct IsComplex : std::false_type {};
template <class T>
struct IsComplex<std::complex<T>> : std::true_type {};

template <class T>
constexpr bool kInteger = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// Whether an integer is exact in the floating type U (|x| within its mantissa).
template <class U, class T>
bool integer_exact_in(T x) {
  constexpr int digits = std::numeric_limits<U>::digits;
  constexpr long double limit = static_cast<long double>(std::uint64_t{1} << digits);
  const long double v = static_cast<long double>(x);
  return v <= limit && v >= -limit;
}

template <class U, class T>
bool float_exact_in(T x) {
  if (std::isnan(x)) return true;
  return static_cast<T>(static_cast<U>(x)) == x;
}

// One element converted without loss, or nothing.
template <class U, class T>
std::optional<U> lossless(const T& x) {
  if constexpr (std::is_same_v<U, T>) {
    return x;
  } else if constexpr (std::is_same_v<T, BoolElem> || std::is_same_v<T, bool>) {
    if constexpr (std::is_same_v<U, BoolElem> || std::is_same_v<U, bool>) return U(static_cast<bool>(x));
    return std::nullopt;
  } else if constexpr (std::is_same_v<U, BoolElem> || std::is_same_v<U, bool> ||
                       std::is_same_v<U, std::string> || std::is_same_v<T, std::string>) {
    return std::nullopt;
  } else if constexpr (kInteger<T> && kInteger<U>) {
    if (std::in_range<U>(x)) return static_cast<U>(x);
    return std::nullopt;
  } else if constexpr (kInteger<T> && std::is_floating_point_v<U>) {
    if (integer_exact_in<U>(x)) return static_cast<U>(x);
    return std::nullopt;
  } else if constexpr (kInteger<T> && IsComplex<U>::value) {
    using R = typename U::value_type;
    if (integer_exact_in<R>(x)) return U(static_cast<R>(x), 0);
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T> && std::is_floating_point_v<U>) {
    if (float_exact_in<U>(x)) return static_cast<U>(x);
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<T> && IsComplex<U>::value) {
    using R = typename U::value_type;
    if (float_exact_in<R>(x)) return U(static_cast<R>(x), 0);
    return std::nullopt;
  } else if constexpr (IsComplex<T>::value && IsComplex<U>::value) {
    using R = typename U::value_type;
    if (float_exact_in<R>(x.real()) && float_exact_in<R>(x.imag())) {
      return U(static_cast<R>(x.real()), static_cast<R>(x.imag()));
    }
    return std::nullopt;
  } else {
    return std::nullopt;  // floating into integer, complex into real
  }
}

// Calls f with a default-constructed value of the C++ type of a scalar data type.
template <class F>
bool with_scalar_type(DataType type, F&& f) {
  switch (type) {
    case DataType::Bool: f(bool{}); return true;
    case DataType::Char:
    case DataType::UChar: f(std::uint8_t{}); return true;
    case DataType::Short: f(std::int16_t{}); return true;
    case DataType::UShort: f(std::uint16_t{}); return true;
    case DataType::Int: f(std::int32_t{}); return true;
    case DataType::UInt: f(std::uint32_t{}); return true;
    case DataType::Int64: f(std::int64_t{}); return true;
    case DataType::Float: f(float{}); return true;
    case DataType::Double: f(double{}); return true;
    case DataType::Complex: f(std::complex<float>{}); return true;
    case DataType::DComplex: f(std::complex<double>{}); return true;
    case DataType::String: f(std::string{}); return true;
    default: return false;
  }
}

std::string type_word(DataType type) { return std::string(types::data_type_name(type)); }

Result<RecordValue, CellError> conform_scalar(const ColumnDesc& column, RecordValue value) {
  if (column.data_type == DataType::Table) {
    if (value.kind() == types::ValueKind::Table) return value;
    return fail(CellError::expected_value("a Table value", types::debug_text(value)));
  }
  std::optional<RecordValue> converted;
  // A value of the column's own type is kept as it is, not copied (a text may be long).
  bool own_type = false;
  const bool known = with_scalar_type(column.data_type, [&](auto target) {
    using U = decltype(target);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, U>) {
            own_type = true;
          } else if constexpr (std::is_same_v<T, types::TableRecord> || std::is_same_v<T, types::TablePath> ||
                               std::is_same_v<T, ArrayValue>) {
            return;
          } else if (auto u = lossless<U>(x)) {
            converted = RecordValue(std::move(*u));
          }
        },
        value.payload());
  });
  if (!known) return fail(CellError::unwritable_type(type_word(column.data_type)));
  if (own_type) return value;
  if (!converted) {
    return fail(CellError::expected_value(fmt::format("a {} value", type_word(column.data_type)), types::debug_text(value)));
  }
  return std::move(*converted);
}

// The element storage converted to the column's element type, or nothing.
std::optional<ArrayData> convert_elements(DataType element_type, ArrayData data) {
  std::optional<ArrayData> out;
  with_scalar_type(element_type, [&](auto target) {
    using U0 = decltype(target);
    using U = std::conditional_t<std::is_same_v<U0, bool>, BoolElem, U0>;
    std::visit(
        [&](auto& elements) {
          using T = typename std::decay_t<decltype(elements)>::value_type;
          if constexpr (std::is_same_v<T, U>) {
            out = ArrayData(std::move(elements));
          } else {
            std::vector<U> converted;
            converted.reserve(elements.size());
            for (const T& e : elements) {
              auto u = lossless<U>(e);
              if (!u) return;
              converted.push_back(std::move(*u));
            }
            out = ArrayData(std::move(converted));
          }
        },
        data.storage());
  });
  return out;
}

}  // namespace

bool is_unwritten_array(const ArrayValue& array) {
  return array.data.size() == 0 && (array.shape.empty() || array.shape == std::vector<std::uint32_t>{0});
}

namespace {

Result<RecordValue, CellError> conform_array(const ColumnDesc& column, RecordValue value) {
  auto* array = value.get_if<ArrayValue>();
  if (array == nullptr) {
    return fail(CellError::expected_value("an array value for an array column", types::debug_text(value)));
  }
  std::uint64_t count = 1;
  for (auto extent : array->shape) {
    if (__builtin_mul_overflow(count, std::uint64_t{extent}, &count)) count = UINT64_MAX;
  }
  // An array without axes holds one element, or none as a never-written cell does.
  if (count != array->data.size() && !(array->shape.empty() && array->data.size() == 0)) {
    return fail(CellError::elements_not_shape(types::debug_text(*array), array->data.size()));
  }
  if (is_unwritten_array(*array)) {
    // The empty cell of a never-written row: kept as such where the column has no fixed
    // shape, the zeros of its shape where it has one.
    if (column.shape && !column.shape->empty()) {
      auto zeros = default_cell_value(column);
      if (!zeros) return fail(CellError::no_default(std::move(zeros).error()));
      return std::move(*zeros);
    }
    if (const auto kind = types::element_kind_of(column.data_type)) array->data = types::empty_array_data(*kind);
    array->shape = {0};
    return value;
  }
  // Tiles have no room for a zero-length axis: such a cell could never be flushed, and
  // a flush that fails loses every other edit with it.
  if (count == 0 && tsm::is_tiled_manager(column.data_manager_type)) {
    return fail(CellError::empty_tiled_axis(types::debug_text(
        std::vector<std::int64_t>(array->shape.begin(), array->shape.end()))));
  }
  if (column.shape && !column.shape->empty()) {
    const auto& fixed = *column.shape;
    bool same = fixed.size() == array->shape.size();
    for (std::size_t i = 0; same && i < fixed.size(); ++i) {
      same = fixed[i] == std::int64_t{array->shape[array->shape.size() - 1 - i]};
    }
    if (!same) {
      std::vector<std::int64_t> numpy(fixed.rbegin(), fixed.rend());
      std::vector<std::int64_t> got(array->shape.begin(), array->shape.end());
      return fail(CellError::not_fixed_shape(types::debug_text(got), types::debug_text(numpy)));
    }
  } else if (column.ndim > 0 && count != 0 &&
             array->shape.size() != static_cast<std::size_t>(column.ndim)) {
    return fail(CellError::wrong_ndim(array->shape.size(), column.ndim));
  }
  const auto from = array->data.kind();
  auto converted = convert_elements(column.data_type, std::move(array->data));
  if (!converted) {
    return fail(CellError::expected_elements(type_word(column.data_type), types::element_kind_name(from)));
  }
  array->data = std::move(*converted);
  return value;
}

Result<RecordValue, CellError> conform_record(RecordValue value) {
  const auto* record = value.get_if<types::TableRecord>();
  if (record == nullptr) return fail(CellError::expected_value("a record cell", types::debug_text(value)));
  // Record cells are kept as their JSON text, which knows fewer types than a record;
  // only a record that comes back unchanged may be stored.
  const std::string text = json::to_json(*record);
  auto back = json::parse_json_record(text);
  if (!back || !(*back == *record)) {
    return fail(CellError::record_not_kept(text));
  }
  return value;
}

}  // namespace

Result<RecordValue, CellError> conform_cell(const ColumnDesc& column, RecordValue value) {
  if (column.is_record()) return conform_record(std::move(value));
  if (column.is_array()) return conform_array(column, std::move(value));
  return conform_scalar(column, std::move(value));
}

Status<CellError> conform_block(const ColumnDesc& column, const pending::CellBlock& block) {
  if (!block.valid()) return fail(CellError::block_not_shape());
  const auto kind = types::element_kind_of(column.data_type);
  if (column.is_record() || !kind || column.data_type == DataType::Char || *kind != block.data.kind()) {
    return fail(CellError::expected_elements(type_word(column.data_type), types::element_kind_name(block.data.kind())));
  }
  // Every cell has the block's form, so the first one speaks for all.
  if (block.rows > 0) TV_TRY(conform_cell(column, block.cell(0)));
  return {};
}

}  // namespace tavorine::table
