// Slices of array cells and the values of cells never written.

#include <algorithm>
#include <complex>

#include "table.hpp"

namespace tavorine::table {

ReadResult<ArrayValue> slice_array_value_inc(const ArrayValue& array,
                                             const std::vector<std::int64_t>& blc,
                                             const std::vector<std::int64_t>& trc,
                                             const std::vector<std::int64_t>& inc) {
  const std::size_t ndim = array.shape.size();
  const auto refuse = [&] { return fail(TableReadError::slice_shape(blc, trc, array.shape)); };
  if (blc.size() != ndim || trc.size() != ndim) return refuse();

  std::vector<std::uint64_t> first(ndim), step(ndim), count(ndim), stride(ndim);
  std::uint64_t total = 1;
  for (std::size_t k = 0; k < ndim; ++k) {
    step[k] = k < inc.size() && inc[k] >= 2 ? static_cast<std::uint64_t>(inc[k]) : 1;
    const std::int64_t extent = array.shape[k];
    const std::int64_t from = std::max<std::int64_t>(blc[k], 0);
    const std::int64_t last = trc[k] < 0 ? extent - 1 : trc[k];
    if (from > last || last >= extent) return refuse();
    first[k] = static_cast<std::uint64_t>(from);
    count[k] = static_cast<std::uint64_t>(last - from) / step[k] + 1;
    total *= count[k];  // each count <= extent, so the product <= the element count
  }
  std::uint64_t elements = 1;
  for (std::size_t k = ndim; k-- > 0;) {
    stride[k] = elements;
    if (__builtin_mul_overflow(elements, std::uint64_t{array.shape[k]}, &elements)) return refuse();
  }
  // An array whose data is shorter than its shape is refused rather than read past.
  if (array.data.size() < elements) return refuse();

  ArrayValue out;
  out.shape.reserve(ndim);
  for (auto c : count) out.shape.push_back(static_cast<std::uint32_t>(c));
  std::visit(
      [&](const auto& source) {
        std::remove_cvref_t<decltype(source)> picked;
        picked.reserve(static_cast<std::size_t>(total));
        if (ndim == 0) {
          if (!source.empty()) picked.push_back(source[0]);
        } else {
          // An odometer over the selected indices, the last axis fastest.
          std::vector<std::uint64_t> index(ndim, 0);
          for (std::uint64_t n = 0; n < total; ++n) {
            std::uint64_t at = 0;
            for (std::size_t k = 0; k < ndim; ++k) {
              at += stride[k] * (first[k] + index[k] * step[k]);
            }
            picked.push_back(source[static_cast<std::size_t>(at)]);
            for (std::size_t k = ndim; k-- > 0;) {
              if (++index[k] < count[k]) break;
              index[k] = 0;
            }
          }
        }
        out.data = std::move(picked);
      },
      array.data.storage());
  return out;
}

ReadResult<RecordValue> slice_stored_cell(const RecordValue& value,
                                          const std::vector<std::int64_t>& blc,
                                          const std::vector<std::int64_t>& trc,
                                          const std::vector<std::int64_t>& inc) {
  const auto* array = value.get_if<ArrayValue>();
  if (!array || (blc.empty() && trc.empty())) return value;
  return RecordValue(TV_TRY(slice_array_value_inc(*array, blc, trc, inc)));
}

namespace {

template <class T>
record::ArrayData filled(std::uint64_t n) {
  return record::ArrayData(std::vector<T>(static_cast<std::size_t>(n)));
}

}  // namespace

std::optional<std::uint64_t> default_element_count(const ColumnDesc& desc) {
  if (!desc.shape || desc.shape->empty()) return 0;
  std::uint64_t n = 1;
  for (auto extent : *desc.shape) {
    if (extent < 1) return 0;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(extent), &n)) return std::nullopt;
  }
  return n;
}

ReadResult<std::uint64_t> default_cell_elements(const ColumnDesc& desc, std::uint64_t element_bytes) {
  const auto count = default_element_count(desc);
  if (!count) return fail(TableReadError::cell_too_large(desc.name, UINT64_MAX));
  if (element_bytes > 0 && *count > kMaxDefaultCellBytes / element_bytes) {
    return fail(TableReadError::cell_too_large(desc.name, *count));
  }
  return *count;
}

ReadResult<RecordValue> default_cell_value(const ColumnDesc& desc) {
  if (const auto* scalar = std::get_if<tabledesc::ScalarColumn>(&desc.kind)) return scalar->default_value;
  if (desc.is_record()) return RecordValue(record::TableRecord{});

  ArrayValue array;
  if (desc.shape && !desc.shape->empty()) {
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
      array.shape.push_back(static_cast<std::uint32_t>(std::max<std::int64_t>(*it, 0)));
    }
  } else {
    array.shape = {0};
  }
  using record::DataType;
  // Elements as they are held in memory (a String element is a std::string).
  const std::uint64_t in_memory = desc.data_type == DataType::String ? sizeof(std::string)
                                  : desc.data_type == DataType::Bool ? sizeof(record::BoolElem)
                                                                     : ssm::array_element_size(desc.data_type);
  const std::uint64_t n = TV_TRY(default_cell_elements(desc, in_memory));
  switch (desc.data_type) {
    case DataType::Bool: array.data = filled<record::BoolElem>(n); break;
    case DataType::Char:
    case DataType::UChar: array.data = filled<std::uint8_t>(n); break;
    case DataType::Short: array.data = filled<std::int16_t>(n); break;
    case DataType::UShort: array.data = filled<std::uint16_t>(n); break;
    case DataType::Int: array.data = filled<std::int32_t>(n); break;
    case DataType::UInt: array.data = filled<std::uint32_t>(n); break;
    case DataType::Int64: array.data = filled<std::int64_t>(n); break;
    case DataType::Float: array.data = filled<float>(n); break;
    case DataType::Double: array.data = filled<double>(n); break;
    case DataType::Complex: array.data = filled<std::complex<float>>(n); break;
    case DataType::DComplex: array.data = filled<std::complex<double>>(n); break;
    case DataType::String: array.data = filled<std::string>(n); break;
    // Other element types have no array form: an empty Double array of the shape.
    default: array.data = std::vector<double>{}; break;
  }
  return RecordValue(std::move(array));
}

}  // namespace tavorine::table
