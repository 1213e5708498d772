// Changes of an IncrementalStMan file in place: the buckets that hold changed rows are
// encoded again from their stored values with the changes laid over them, the last
// bucket takes appended rows while they fit, further rows go to new buckets after the
// old ones, and the index and header are written last. Everything is encoded and fitted
// before the first byte is written, so "does not fit" always leaves the file as it was.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "flushgate.hpp"
#include "grow.hpp"
#include "ism.hpp"

namespace tavorine::grow {

namespace {

// Bytes of a bucket taken by its leading word and, per column, the count of its index.
constexpr std::uint64_t kBucketWordSize = 4;
constexpr std::uint64_t kIndexCountSize = 4;
// Per entry of a column's index: a u32 row and a u32 value offset.
constexpr std::uint64_t kEntrySize = 8;

struct BucketImage {
  std::uint32_t bucket = 0;
  Bytes bytes;
};

}  // namespace

std::uint32_t ism_element_size(const tabledesc::ColumnDesc& column) {
  if (column.data_type == record::DataType::String)
    return column.max_length < 1 ? ssm::kStringRefSize : static_cast<std::uint32_t>(column.max_length);
  return ism::value_width(column.data_type);
}

std::optional<std::vector<IsmChanges>> ism_changes(
    bool big_endian, const std::vector<const tabledesc::ColumnDesc*>& columns,
    const std::vector<const PendingCells*>& pending) {
  std::vector<IsmChanges> out(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (!pending[j]) continue;
    for (const auto& [row, value] : *pending[j]) {
      auto cell = ssm::encode_scalar_cell(big_endian, columns[j]->max_length, columns[j]->data_type, *value);
      if (!cell) return std::nullopt;
      out[j].emplace_back(row, std::move(*cell));
    }
  }
  return out;
}

Result<bool, std::string> ism_update(const std::string& dir, std::uint32_t seq, bool big_endian,
                                     const std::vector<const tabledesc::ColumnDesc*>& columns,
                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                     const std::vector<IsmChanges>& changes, bool check_only) {
  const std::size_t n = columns.size();
  for (const auto* c : columns)
    if (c->data_type == record::DataType::String || c->is_array() || c->is_record()) return false;
  auto opened = ism::IsmFile::open(dir, seq, big_endian);
  if (!opened) return false;
  const auto& file = *opened;
  const auto& h = file.header();
  auto start = file.index().start_rows;
  const auto& bucket_nrs = file.index().bucket_nrs;
  if ((h.version != 4 && h.version != 5) || start.size() != bucket_nrs.size() + 1 || start.front() != 0 ||
      start.back() != old_nrow || new_nrow < old_nrow || h.bucket_size > file.data().size())
    return false;
  if (!changes.empty() && changes.size() != n) return false;

  std::vector<std::uint32_t> widths(n);
  std::vector<Bytes> defaults(n);
  std::uint64_t width_sum = 0;
  for (std::size_t j = 0; j < n; ++j) {
    widths[j] = ism_element_size(*columns[j]);
    const auto& scalar = std::get<tabledesc::ScalarColumn>(columns[j]->kind);
    auto cell = ssm::encode_scalar_cell(big_endian, columns[j]->max_length, columns[j]->data_type,
                                        scalar.default_value);
    if (!cell || widths[j] == 0 || cell->size() != widths[j]) return false;
    defaults[j] = std::move(*cell);
    width_sum += widths[j];
  }
  const std::uint64_t room = h.bucket_size >= kBucketWordSize + kIndexCountSize * n
                                 ? h.bucket_size - kBucketWordSize - kIndexCountSize * n
                                 : 0;
  const std::uint64_t per_row = kEntrySize * n + width_sum;
  const std::uint64_t rows_per_new_bucket = std::max<std::uint64_t>(1, room / (per_row == 0 ? 1 : per_row));

  // The buckets to encode again: those with changed stored rows, and the last one when
  // appended rows can join it.
  const std::size_t nb = bucket_nrs.size();
  std::vector<bool> affected(nb, false);
  for (const auto& list : changes)
    for (const auto& change : list) {
      if (change.first >= old_nrow) continue;
      const auto i = static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), change.first) - start.begin()) - 1;
      affected[i] = true;
    }
  const bool extend_last = new_nrow > old_nrow && nb > 0 && old_nrow - start[nb - 1] < rows_per_new_bucket;
  if (extend_last) affected[nb - 1] = true;

  // Change lists are ascending by row: each bucket takes a contiguous range of each.
  auto encode_rows = [&](std::uint64_t first, std::uint64_t stored_end,
                         std::uint64_t end) -> Result<std::optional<Bytes>, std::string> {
    std::vector<ism::WriteIsmColumn> cols(n);
    for (std::size_t j = 0; j < n; ++j) {
      auto& col = cols[j];
      col.width = widths[j];
      col.values.reserve((end - first) * widths[j]);
      for (std::uint64_t row = first; row < stored_end;) {
        auto run = file.value_run(j, widths[j], row);
        if (!run) return fail(run.error().message());
        if (run->value.size() != widths[j] || run->nrows == 0) return fail(fmt::format("ISM cell of {} bytes, want {}", run->value.size(), widths[j]));
        const std::uint64_t take = std::min(run->nrows, stored_end - row);
        for (std::uint64_t k = 0; k < take; ++k) col.values.insert(col.values.end(), run->value.begin(), run->value.end());
        row += take;
      }
      for (std::uint64_t row = stored_end; row < end; ++row)
        col.values.insert(col.values.end(), defaults[j].begin(), defaults[j].end());
      if (!changes.empty()) {
        const auto& list = changes[j];
        auto it = std::lower_bound(list.begin(), list.end(), first, [](const auto& c, std::uint64_t r) { return c.first < r; });
        for (; it != list.end() && it->first < end; ++it) {
          if (it->second.size() != widths[j]) return fail(fmt::format("ISM cell of {} bytes, want {}", it->second.size(), widths[j]));
          std::copy(it->second.begin(), it->second.end(), col.values.begin() + (it->first - first) * widths[j]);
        }
      }
    }
    return ism::encode_ism_bucket(big_endian, h.bucket_size, end - first, cols);
  };

  std::vector<BucketImage> images;
  for (std::size_t i = 0; i < nb; ++i) {
    if (!affected[i]) continue;
    const std::uint64_t first = start[i], end = start[i + 1];
    const std::uint64_t new_end = (extend_last && i == nb - 1) ? std::min(first + rows_per_new_bucket, new_nrow) : end;
    auto image = TV_TRY(encode_rows(first, end, new_end));
    if (!image) return false;
    images.push_back({bucket_nrs[i], std::move(*image)});
    start[i + 1] = new_end;
  }
  // New buckets for the rows left; each is encoded now so that an overflow is known
  // before anything is written.
  std::vector<std::uint32_t> new_nrs = bucket_nrs;
  std::uint32_t nr_buckets = h.nr_buckets;
  std::vector<BucketImage> appended;
  while (start.back() < new_nrow) {
    const std::uint64_t first = start.back();
    const std::uint64_t end = std::min(first + rows_per_new_bucket, new_nrow);
    auto image = TV_TRY(encode_rows(first, first, end));
    if (!image) {
      if (check_only) return false;
      return fail(fmt::format("{}/table.f{}: a new ISM bucket overflowed", dir, seq));
    }
    if (nr_buckets == UINT32_MAX) return false;
    appended.push_back({nr_buckets, std::move(*image)});
    new_nrs.push_back(nr_buckets++);
    start.push_back(end);
  }
  if (check_only) return true;

  const std::string path = fmt::format("{}/table.f{}", dir, seq);
  const Bytes index = ism::encode_ism_index(big_endian, start, new_nrs);
  ism::IsmHeader header = h;
  header.nr_buckets = nr_buckets;
  header.big_endian = big_endian;
  Bytes header_bytes = ism::encode_ism_header(header);
  if (header_bytes.size() > ism::kHeaderAreaSize) return fail(fmt::format("{}: header too long", path));
  header_bytes.resize(ism::kHeaderAreaSize, 0);

  auto fd = TV_TRY(open_rw(path));
  // Buckets of a mapped file change under readers of this process: keep them out. The
  // file is never shortened (a mapping past a new end would fault); bytes after the new
  // index stay and are not read.
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  auto pos = [&](std::uint64_t bucket) { return ism::kHeaderAreaSize + bucket * std::uint64_t{h.bucket_size}; };
  for (const auto& image : images) TV_CHECK(write_at(fd.get(), path, pos(image.bucket), image.bytes));
  for (const auto& image : appended) TV_CHECK(write_at(fd.get(), path, pos(image.bucket), image.bytes));
  TV_CHECK(write_at(fd.get(), path, pos(nr_buckets), index));
  TV_CHECK(write_at(fd.get(), path, 0, header_bytes));
  return true;
}

}  // namespace tavorine::grow
