// Growth of a StandardStMan data file by appended rows: the last bucket is filled first,
// then new buckets of defaults follow the existing ones, the index is written again into
// its old buckets (plus new ones after the data when it no longer fits) and the header
// last. Indirect array columns of a fixed shape get one zeroed record per new row in the
// array file, written under the flush gate after the buckets.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "flushgate.hpp"
#include "grow.hpp"
#include "ssm_bytes.hpp"
#include "table.hpp"

namespace tavorine::grow {

namespace {

namespace sb = ssm::bytes;

// Index bucket: u32 unused mark, big-endian i32 next bucket, then index bytes.
constexpr std::uint32_t kIndexBucketMark = 0xFFFFFFFF;
constexpr std::uint32_t kNoNextBucket = 0xFFFFFFFF;

// A column's default for new rows and the bits one row takes in its slot.
struct ColumnDefault {
  SsmDefault value;
  std::uint64_t bits = 0;
  std::uint32_t offset = 0;
};

// The defaults of every column, or nothing when one of them cannot grow in place.
std::optional<std::vector<ColumnDefault>> column_defaults(
    const ssm::StandardStManFile& file, const columnset::StandardStMan& blob,
    const std::vector<const tabledesc::ColumnDesc*>& columns, bool big_endian,
    std::uint32_t rows_per_bucket) {
  std::vector<ColumnDefault> out;
  for (std::size_t j = 0; j < columns.size(); ++j) {
    const auto& desc = *columns[j];
    ColumnDefault d;
    d.offset = blob.column_offsets[j];
    if (desc.is_record()) return std::nullopt;
    if (!desc.is_array()) {
      const auto& scalar = std::get<tabledesc::ScalarColumn>(desc.kind);
      auto cell = ssm::encode_scalar_cell(big_endian, desc.max_length, desc.data_type, scalar.default_value);
      if (!cell) return std::nullopt;
      if (desc.data_type == record::DataType::Bool) {
        d.value.kind = SsmDefault::Kind::Bit;
        d.value.bit = !cell->empty() && (*cell)[0] != 0;
        d.bits = 1;
      } else {
        d.bits = 8 * cell->size();
        d.value.bytes = std::move(*cell);
      }
    } else if (!ssm::is_direct_array(desc)) {
      if (desc.data_type == record::DataType::String) return std::nullopt;
      d.bits = 8 * ssm::kArrayRefSize;
      const bool fixed = desc.shape && !desc.shape->empty() &&
                         std::all_of(desc.shape->begin(), desc.shape->end(), [](auto e) { return e > 0; });
      if (fixed) {
        const auto value = table::default_cell_value(desc);
        const auto* array = value.get_if<record::ArrayValue>();
        if (!array) return std::nullopt;
        auto encoded = ssm::encode_array_record(big_endian, desc.data_type, *array);
        if (!encoded) return std::nullopt;
        d.value.kind = SsmDefault::Kind::ArrayRecord;
        d.value.bytes = std::move(*encoded);
      } else {
        d.value.kind = SsmDefault::Kind::EmptyReference;
      }
    } else {
      if (!file.direct_cells_inline(blob, j, desc)) return std::nullopt;
      d.bits = ssm::direct_cell_bits(desc);
      if (desc.data_type == record::DataType::Bool) {
        d.value.kind = SsmDefault::Kind::ZeroBits;
        d.value.bits = d.bits;
      } else {
        d.value.bytes.assign(d.bits / 8, 0);
      }
    }
    const auto slot_bits = sb::mul(d.bits, rows_per_bucket);
    if (!slot_bits) return std::nullopt;
    const auto slot_end = sb::add(d.offset, (*slot_bits + 7) / 8);
    if (!slot_end || *slot_end > file.header().bucket_size) return std::nullopt;
    out.push_back(std::move(d));
  }
  return out;
}

bool has_array_records(const std::vector<ColumnDefault>& defaults) {
  return std::any_of(defaults.begin(), defaults.end(),
                     [](const auto& d) { return d.value.kind == SsmDefault::Kind::ArrayRecord; });
}

std::uint64_t bucket_pos(std::uint64_t bucket, std::uint32_t bucket_size) {
  return ssm::kHeaderAreaSize + bucket * bucket_size;
}

}  // namespace

Status<std::string> put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t column_offset,
                                    std::uint64_t b, const SsmDefault& value,
                                    ArrayFile* array_file, bool big_endian) {
  switch (value.kind) {
    case SsmDefault::Kind::Bit: {
      auto& byte = bucket[column_offset + b / 8];
      const auto mask = static_cast<std::uint8_t>(1u << (b % 8));
      byte = value.bit ? (byte | mask) : (byte & ~mask);
      return {};
    }
    case SsmDefault::Kind::Bytes:
      std::copy(value.bytes.begin(), value.bytes.end(), bucket.begin() + column_offset + b * value.bytes.size());
      return {};
    case SsmDefault::Kind::ArrayRecord: {
      if (!array_file) return fail(std::string("an array column without an array file"));
      const auto offset = TV_TRY(array_file->push(value.bytes));
      sb::store<std::uint64_t>(bucket.data() + column_offset + ssm::kArrayRefSize * b, offset, big_endian);
      return {};
    }
    case SsmDefault::Kind::EmptyReference:
      std::fill_n(bucket.begin() + column_offset + ssm::kArrayRefSize * b, ssm::kArrayRefSize, 0);
      return {};
    case SsmDefault::Kind::ZeroBits: {
      const std::uint64_t first = b * value.bits + 8 * std::uint64_t{column_offset};
      for (std::uint64_t k = first; k < first + value.bits; ++k)
        bucket[k / 8] &= static_cast<std::uint8_t>(~(1u << (k % 8)));
      return {};
    }
  }
  return {};
}

std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file) {
  const auto& h = file.header();
  std::vector<std::uint32_t> chain;
  if (h.first_idx_bucket < 0 || h.nr_idx_buckets == 0) return chain;
  if (h.idx_bucket_offset > 0) return {static_cast<std::uint32_t>(h.first_idx_bucket)};
  if (h.bucket_size < ssm::kIndexBucketHeaderSize) return chain;
  std::int64_t next = h.first_idx_bucket;
  while (next >= 0 && chain.size() < h.nr_idx_buckets) {
    auto bytes = file.bucket_bytes(static_cast<std::uint32_t>(next));
    if (!bytes) break;
    chain.push_back(static_cast<std::uint32_t>(next));
    next = sb::load<std::int32_t>(bytes->data() + 4, /*big_endian=*/true);
  }
  return chain;
}

Result<bool, std::string> ssm_grow(const std::string& dir, std::uint32_t seq, bool big_endian,
                                   const columnset::StandardStMan& blob,
                                   const std::vector<const tabledesc::ColumnDesc*>& columns,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   bool check_only) {
  auto opened = ssm::StandardStManFile::open(dir, seq, big_endian);
  if (!opened) return false;
  const auto& file = *opened;
  const auto& h = file.header();
  if ((h.version != 2 && h.version != 3) || h.nr_indices != 1 || file.indexes().size() != 1) return false;
  if (blob.column_offsets.size() != columns.size() ||
      std::any_of(blob.column_index_map.begin(), blob.column_index_map.end(), [](auto i) { return i != 0; }))
    return false;
  const auto& index = file.indexes()[0];
  const std::uint32_t rows_per_bucket = index.rows_per_bucket;
  if (rows_per_bucket == 0 || index.last_rows.size() != index.bucket_nrs.size()) return false;
  const std::uint64_t covered = index.last_rows.empty() ? 0 : index.last_rows.back() + 1;
  if (covered != old_nrow || new_nrow < old_nrow) return false;
  // The index is written into buckets from byte 8 on; one stored at another offset would
  // have bytes before it overwritten.
  if (h.idx_bucket_offset > 0 && h.idx_bucket_offset != static_cast<std::int32_t>(ssm::kIndexBucketHeaderSize))
    return false;
  // A bucket larger than the whole file comes from a damaged header; growth would
  // allocate it.
  if (h.bucket_size <= ssm::kIndexBucketHeaderSize || h.bucket_size > file.data().size()) return false;
  auto defaults = column_defaults(file, blob, columns, big_endian, rows_per_bucket);
  if (!defaults) return false;

  // Index buckets must be distinct buckets of the file that hold no rows, or rewriting the
  // index would overwrite data.
  const auto chain = ssm_index_chain(file);
  {
    std::vector<bool> used(h.nr_buckets, false);
    auto claim = [&](std::uint32_t b) {
      if (b >= h.nr_buckets || used[b]) return false;
      used[b] = true;
      return true;
    };
    if (!std::all_of(index.bucket_nrs.begin(), index.bucket_nrs.end(), claim) || !std::all_of(chain.begin(), chain.end(), claim))
      return false;
  }
  const std::uint64_t first_of_last =
      index.last_rows.size() >= 2 ? index.last_rows[index.last_rows.size() - 2] + 1 : 0;
  const std::uint64_t filled_limit =
      index.last_rows.empty() ? old_nrow : std::min<std::uint64_t>(first_of_last + rows_per_bucket, new_nrow);
  const std::uint64_t next_after_fill = std::max(filled_limit, old_nrow);
  const std::uint64_t new_data_buckets = (new_nrow - next_after_fill + rows_per_bucket - 1) / rows_per_bucket;
  // Bucket numbers are stored as i32 in places: keep every number below 2^31 with room for
  // the index buckets (at most one per data bucket plus a few).
  if (h.nr_buckets + new_data_buckets * 2 + chain.size() + 16 > static_cast<std::uint64_t>(INT32_MAX)) return false;
  if (check_only) return true;

  const std::string path = fmt::format("{}/table.f{}", dir, seq);
  const std::uint32_t bucket_size = h.bucket_size;
  // Readers of this process that open the table meanwhile must not see the index or the
  // header half written.
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  auto fd = TV_TRY(open_rw(path));
  std::optional<ArrayFile> array_file;
  if (has_array_records(*defaults)) array_file = TV_TRY(ArrayFile::open(dir, seq, big_endian));
  ArrayFile* arrays = array_file ? &*array_file : nullptr;

  std::vector<std::uint64_t> last_rows = index.last_rows;
  std::vector<std::uint32_t> bucket_nrs = index.bucket_nrs;
  std::uint64_t next = old_nrow;
  if (!last_rows.empty() && filled_limit > old_nrow) {
    const std::uint64_t at = bucket_pos(bucket_nrs.back(), bucket_size);
    auto bucket = TV_TRY(read_at(fd.get(), path, at, bucket_size));
    for (const auto& d : *defaults)
      for (std::uint64_t r = old_nrow; r < filled_limit; ++r)
        TV_CHECK(put_ssm_default(bucket, d.offset, r - first_of_last, d.value, arrays, big_endian));
    TV_CHECK(write_at(fd.get(), path, at, bucket));
    last_rows.back() = filled_limit - 1;
    next = filled_limit;
  }

  std::uint32_t nr_buckets = h.nr_buckets;
  if (next < new_nrow) {
    Bytes template_bucket(bucket_size, 0);
    for (const auto& d : *defaults) {
      if (d.value.kind == SsmDefault::Kind::ArrayRecord) continue;
      for (std::uint64_t r = 0; r < rows_per_bucket; ++r)
        TV_CHECK(put_ssm_default(template_bucket, d.offset, r, d.value, nullptr, big_endian));
    }
    Bytes out;
    std::uint32_t out_first = nr_buckets;
    while (next < new_nrow) {
      const std::uint64_t n = std::min<std::uint64_t>(rows_per_bucket, new_nrow - next);
      const std::size_t at = out.size();
      out.insert(out.end(), template_bucket.begin(), template_bucket.end());
      const std::span<std::uint8_t> bucket(out.data() + at, bucket_size);
      for (const auto& d : *defaults) {
        if (d.value.kind != SsmDefault::Kind::ArrayRecord) continue;
        for (std::uint64_t r = 0; r < n; ++r) TV_CHECK(put_ssm_default(bucket, d.offset, r, d.value, arrays, big_endian));
      }
      last_rows.push_back(next + n - 1);
      bucket_nrs.push_back(nr_buckets++);
      next += n;
      if (out.size() > kWriteChunk) {
        TV_CHECK(write_at(fd.get(), path, bucket_pos(out_first, bucket_size), out));
        out.clear();
        out_first = nr_buckets;
      }
    }
    if (!out.empty()) TV_CHECK(write_at(fd.get(), path, bucket_pos(out_first, bucket_size), out));
  }

  const Bytes index_bytes = ssm::encode_ssm_index(big_endian, rows_per_bucket, index.nr_columns, last_rows, bucket_nrs);
  const std::uint64_t k = ssm::index_bucket_count(index_bytes.size(), bucket_size);
  std::vector<std::uint32_t> index_buckets(chain.begin(), chain.begin() + std::min<std::uint64_t>(k, chain.size()));
  while (index_buckets.size() < k) index_buckets.push_back(nr_buckets++);
  const std::uint64_t chunk = bucket_size - ssm::kIndexBucketHeaderSize;
  for (std::uint64_t i = 0; i < k; ++i) {
    Bytes bucket(bucket_size, 0);
    sb::store<std::uint32_t>(bucket.data(), kIndexBucketMark, true);
    sb::store<std::uint32_t>(bucket.data() + 4, i + 1 < k ? index_buckets[i + 1] : kNoNextBucket, true);
    const std::uint64_t from = i * chunk;
    const std::uint64_t len = std::min<std::uint64_t>(chunk, index_bytes.size() - from);
    std::copy_n(index_bytes.begin() + from, len, bucket.begin() + ssm::kIndexBucketHeaderSize);
    // The last rows of the old entries keep their place in the index: buckets of the old
    // chain that hold only those are already right and are not written again.
    if (i < chain.size()) {
      auto stored = file.bucket_bytes(index_buckets[i]);
      if (stored && std::equal(stored->begin(), stored->end(), bucket.begin(), bucket.end())) continue;
    }
    TV_CHECK(write_at(fd.get(), path, bucket_pos(index_buckets[i], bucket_size), bucket));
  }

  ssm::SsmHeader header = h;
  header.big_endian = big_endian;
  header.nr_buckets = nr_buckets;
  header.nr_idx_buckets = static_cast<std::uint32_t>(k);
  header.first_idx_bucket = k == 0 ? -1 : static_cast<std::int32_t>(index_buckets[0]);
  header.idx_bucket_offset = k <= 1 ? static_cast<std::int32_t>(ssm::kIndexBucketHeaderSize) : 0;
  header.index_length = static_cast<std::uint32_t>(index_bytes.size());
  header.nr_indices = 1;
  Bytes header_bytes = ssm::encode_ssm_header(header);
  if (header_bytes.size() > ssm::kHeaderAreaSize) return fail(fmt::format("{}: header too long", path));
  header_bytes.resize(ssm::kHeaderAreaSize, 0);
  TV_CHECK(write_at(fd.get(), path, 0, header_bytes));
  fd = datafile::Fd();
  if (array_file) TV_CHECK(std::move(*array_file).finish_gate_held());
  return true;
}

}  // namespace tavorine::grow
