// Slices of array cells.

#include <algorithm>
#include <complex>

#include "table/table.hpp"

namespace tavorine::table {

// Cuts a strided box out of an n-dimensional array cell, both corners inclusive. The corners and
// steps are first resolved per axis into a start, a step and a count, then checked against the
// shape and the data length, and only then are elements copied. A bad corner or short data gives
// the one slice-shape error. slice_stored_cell is the entry for cells that may not be arrays.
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
    // A missing increment, or one below 2, means every element.
    step[k] = k < inc.size() && inc[k] >= 2 ? static_cast<std::uint64_t>(inc[k]) : 1;
    const std::int64_t extent = array.shape[k];
    const std::int64_t from = std::max<std::int64_t>(blc[k], 0);
    // A negative trc selects through the end of the axis. An axis of extent 0 gives last = -1 and
    // is refused below.
    const std::int64_t last = trc[k] < 0 ? extent - 1 : trc[k];
    if (from > last || last >= extent) return refuse();
    first[k] = static_cast<std::uint64_t>(from);
    // From 1 to 8 by 3 gives 7 / 3 + 1 = 3, the indices 1, 4 and 7.
    count[k] = static_cast<std::uint64_t>(last - from) / step[k] + 1;
    total *= count[k];  // each count <= extent, so the product <= the element count
  }
  std::uint64_t elements = 1;
  for (std::size_t k = ndim; k-- > 0;) {
    // Shape {2, 3} gives strides {3, 1}.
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
            // Carries into the next slower axis when one wraps: counts {2, 2} go 00, 01, 10, 11.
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
  // With just one corner empty, an array of one or more axes is refused for its rank; inc alone
  // selects nothing.
  if (!array || (blc.empty() && trc.empty())) return value;
  return RecordValue(TV_TRY(slice_array_value_inc(*array, blc, trc, inc)));
}

}  // namespace tavorine::table
