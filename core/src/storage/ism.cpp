// IncrementalStMan files: opening, index, per-bucket column entries, value lookup and
// the encoders of headers, indexes and buckets. The layout is drawn in ism.hpp.
#include "storage/ism.hpp"
#include "values/byte_order.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>

#include "panic.hpp"
#include "storage/stman_bytes.hpp"
#include "text.hpp"

namespace tavorine::ism {

namespace bytes = stman::bytes;

namespace {

// The header and index names are shared by the readers and the encoders below, so what is written
// is also what the type checks accept.
constexpr std::string_view kHeaderObject = "IncrementalStMan";
constexpr std::string_view kIndexObject = "ISMIndex";
constexpr std::string_view kBlockObject = "Block";

}  // namespace

// ---------------------------------------------------------------------------------------
// Error texts (those every table-file reader shares are worded in module_error.cpp)

IsmError IsmError::row_not_covered(uint64_t row) {
  return {Kind::RowNotCovered, fmt::format("row {} not covered by any bucket", row)};
}
IsmError IsmError::bucket_out_of_range(uint32_t bucket, uint32_t bucket_count) {
  return {Kind::BucketOutOfRange,
          fmt::format("bucket {} is out of range (file has {})", bucket, bucket_count)};
}
IsmError IsmError::no_data_for_row(uint64_t column, uint64_t row) {
  return {Kind::NoDataForRow,
          fmt::format("column {} of the IncrementalStMan has no data for row {}", column, row)};
}
IsmError IsmError::ssm(ssm::SsmError inner) { return {Kind::Ssm, std::move(inner)}; }
IsmError IsmError::strings_unsupported() {
  return {Kind::StringsUnsupported, "IncrementalStMan strings are not supported yet"};
}
IsmError IsmError::not_scalar(std::string_view column) {
  return {Kind::NotScalar,
          fmt::format("column {} is not a scalar IncrementalStMan column", column)};
}
IsmError IsmError::corrupt(std::string_view what) {
  return {Kind::Corrupt, fmt::format("corrupt IncrementalStMan data file: {}", what)};
}

// ---------------------------------------------------------------------------------------
// Header and index

#define ISM_TRY(...) TV_TRY_MAP((__VA_ARGS__), IsmError::aipsio)

// A width of 0 means that the type has no stored form here; scalar_width turns it into an error
// before any value is looked up.
uint32_t value_width(record::DataType type) {
  // As the StandardStMan's cells, but Bool takes a byte and strings are not stored.
  if (type == record::DataType::Bool) return 1;
  if (type == record::DataType::String) return 0;
  return ssm::scalar_cell_width(type, 0);
}

// Takes the fields in the order encode_ism_header puts them. The aipsio reader and writer get the
// byte order inverted, as a little-endian flag.
Result<IsmHeader, IsmError> read_header(std::span<const uint8_t> file, bool big_endian) {
  aipsio::Reader reader(file, !big_endian);
  auto object = ISM_TRY(reader.read_object_start(true));
  if (object.type_name != kHeaderObject) {
    return fail(IsmError::unexpected_object(object.type_name, kHeaderObject));
  }
  IsmHeader h;
  h.version = object.version;
  h.big_endian = big_endian;
  // From version 5 on the file records its own byte order, 1 for big endian. It is compared before
  // the numbers below are read, since those would come out byte-swapped under the wrong order.
  if (object.version >= 5) {
    const bool file_big = (ISM_TRY(reader.read_u8()) & 1) != 0;
    if (file_big != big_endian) return fail(IsmError::endian_mismatch(file_big, big_endian));
  }
  h.bucket_size = ISM_TRY(reader.read_u32());
  h.nr_buckets = ISM_TRY(reader.read_u32());
  h.pers_cache_size = ISM_TRY(reader.read_u32());
  h.unique_nr = ISM_TRY(reader.read_u32());
  h.nr_free_buckets = ISM_TRY(reader.read_u32());
  h.first_free_bucket = ISM_TRY(reader.read_i32());
  return h;
}

namespace {

// Each of the index's two arrays is a nested object holding a count and then that many numbers.
// This consumes the start and the count, so the caller must read exactly that many numbers next.
Result<uint32_t, IsmError> expect_block(aipsio::Reader& reader) {
  auto block = ISM_TRY(reader.read_object_start(false));
  if (block.type_name != kBlockObject) {
    return fail(IsmError::unexpected_object(block.type_name, kBlockObject));
  }
  return ISM_TRY(reader.read_u32());
}

}  // namespace

// The index lies directly behind the last bucket, so its position is the offset of the bucket
// numbered nr_buckets, one past the last. Both sizes come from the header, which must therefore
// have been read first.
Result<IsmIndex, IsmError> read_index_bytes(std::span<const uint8_t> file, uint32_t bucket_size,
                                            uint32_t nr_buckets, bool big_endian) {
  auto start = bytes::bucket_offset(kHeaderAreaSize, nr_buckets, bucket_size);
  if (!start || *start > file.size()) {
    return fail(IsmError::corrupt(fmt::format(
        "{} buckets of {} bytes do not fit in a file of {} bytes", nr_buckets, bucket_size,
        file.size())));
  }
  aipsio::Reader reader(file.subspan(*start), !big_endian);
  auto object = ISM_TRY(reader.read_object(true, kIndexObject));
  const uint32_t n_used = ISM_TRY(reader.read_u32());
  IsmIndex index;
  const uint32_t nstarts = TV_TRY(expect_block(reader));
  // Version 1 stores start rows as 32-bit numbers and version 2 as 64-bit ones. The narrow ones
  // are widened here, so that lookups deal with one type.
  if (object.version < 2) {
    std::vector<uint32_t> narrow;
    ISM_TRY(reader.read_numbers(nstarts, narrow));
    index.start_rows.assign(narrow.begin(), narrow.end());
  } else {
    ISM_TRY(reader.read_numbers(nstarts, index.start_rows));
  }
  const uint32_t nbuckets = TV_TRY(expect_block(reader));
  ISM_TRY(reader.read_numbers(nbuckets, index.bucket_nrs));
  // Limited to the bucket numbers really read, so that a count from a damaged index never reaches
  // past bucket_nrs.
  index.n_used = std::min(n_used, nbuckets);
  return index;
}

// start_rows has one element more than there are buckets: the last is the end row. With start rows
// 0, 10, 25 and buckets 3, 1, row 12 first lands on 25, steps back to 10 and gives offset 2 in
// bucket 1, which holds 15 rows. Row 25 is the end and gives nothing.
std::optional<BucketPlace> IsmIndex::bucket_for(uint64_t row) const {
  if (start_rows.empty()) return std::nullopt;
  auto c = static_cast<size_t>(std::lower_bound(start_rows.begin(), start_rows.end(), row) -
                               start_rows.begin());
  if (c == start_rows.size()) return std::nullopt;
  // lower_bound finds the first start row not below the row. Unless that is the row itself, the
  // bucket holding it is the one before, and a row ahead of the first start row has none.
  if (start_rows[c] != row) {
    if (c == 0) return std::nullopt;
    --c;
  }
  if (c + 1 >= start_rows.size() || c >= bucket_nrs.size()) return std::nullopt;
  // Start rows out of order in a damaged index must not give a bucket after the row.
  if (start_rows[c] > row || start_rows[c + 1] < start_rows[c]) return std::nullopt;
  return BucketPlace{row - start_rows[c], bucket_nrs[c], start_rows[c + 1] - start_rows[c]};
}

// ---------------------------------------------------------------------------------------
// Opening

Result<IsmFile, IsmError> IsmFile::open(const std::filesystem::path& dir, uint32_t seq,
                                        bool big_endian) {
  auto data = TV_TRY_MAP(ssm::map_data_file(dir / fmt::format("table.f{}", seq)), IsmError::file);
  return parse(std::move(data), big_endian);
}

Result<IsmFile, IsmError> IsmFile::open_data(const std::filesystem::path& path, bool big_endian) {
  auto data = TV_TRY_MAP(ssm::map_data_file(path), IsmError::file);
  return parse(std::move(data), big_endian);
}

Result<IsmFile, IsmError> IsmFile::from_bytes(std::vector<uint8_t> data, bool big_endian) {
  return parse(ssm::FileBytes(std::move(data)), big_endian);
}

// The bytes are moved into the file object first and read from there, since the parameter is spent
// after the move. The header precedes the index because it holds the sizes that locate the index.
Result<IsmFile, IsmError> IsmFile::parse(ssm::FileBytes data, bool big_endian) {
  IsmFile file(std::move(data));
  file.header_ = TV_TRY(read_header(file.data(), big_endian));
  file.index_ = TV_TRY(read_index_bytes(file.data(), file.header_.bucket_size,
                                        file.header_.nr_buckets, big_endian));
  return file;
}

// ---------------------------------------------------------------------------------------
// Bucket contents

Result<std::span<const uint8_t>, IsmError> IsmFile::bucket_bytes(uint32_t bucket) const {
  // The bucket number comes from the index, so its whole extent is tested against the real length
  // of the data before a span is cut. The span is a view of the file's bytes, not a copy.
  auto start = bytes::bucket_offset(kHeaderAreaSize, bucket, header_.bucket_size);
  if (!start || !bytes::fits(*start, header_.bucket_size, data().size())) {
    return fail(IsmError::bucket_out_of_range(bucket, header_.nr_buckets));
  }
  return data().subspan(*start, header_.bucket_size);
}

// Finds one column's part of a bucket's index. No directory says where a column starts, so the
// parts of the columns before it are stepped over: one with 2 entries and 4-byte rows takes 4 + 8
// + 8 = 20 bytes. The bucket does not record its number of columns either, so the column must be
// one the manager has.
Result<IsmFile::Entries, IsmError> IsmFile::entries(uint32_t bucket, uint64_t column) const {
  const auto b = TV_TRY(bucket_bytes(bucket));
  const auto past_end = [&] {
    return fail(IsmError::corrupt(
        fmt::format("the column index of bucket {} runs past the bucket's end", bucket)));
  };
  if (b.size() < 4) return past_end();
  const uint32_t word = byte_order::load<uint32_t>(b.data(), big_endian());
  Entries e;
  // The low bits of the first word give the position of the index. Any bit set above them says
  // that the rows in the index take 8 bytes instead of 4.
  e.row_width = word > kIndexPositionMask ? 8 : 4;
  uint64_t pos = word & kIndexPositionMask;
  for (uint64_t j = 0;; ++j) {
    auto count = byte_order::load_at<uint32_t>(b, pos, big_endian());
    if (!count) return past_end();
    pos += 4;
    // Computed in 64 bits: even the largest count, with 12 bytes an entry, stays far from
    // wrapping, so the bounds check below sees the true length.
    const uint64_t rows_len = uint64_t{*count} * e.row_width;
    const uint64_t offsets_len = uint64_t{*count} * 4;
    if (!bytes::fits(pos, rows_len + offsets_len, b.size())) return past_end();
    if (j == column) {
      e.count = *count;
      e.rows = b.subspan(pos, rows_len);
      e.offsets = b.subspan(pos + rows_len, offsets_len);
      return e;
    }
    pos += rows_len + offsets_len;
  }
}

// Rows are relative to the bucket's first row. The index i must be below e.count; entries() has
// already checked that the bytes of all counted entries are there.
uint64_t IsmFile::entry_row(const Entries& e, uint32_t i) const {
  return e.row_width == 8 ? byte_order::load<uint64_t>(e.rows.data() + 8 * uint64_t{i}, big_endian())
                          : byte_order::load<uint32_t>(e.rows.data() + 4 * uint64_t{i}, big_endian());
}

// Strictly ascending is asked for, so a repeated row counts as out of order, while a list of none
// or one is in order. The lambda's argument only selects the integer type, which settles the row
// width once instead of for each entry.
bool IsmFile::rows_in_order(const Entries& e) const {
  const auto ascending = [&]<typename T>(T) {
    const std::uint8_t* p = e.rows.data();
    T last = 0;
    for (uint32_t i = 0; i < e.count; ++i, p += sizeof(T)) {
      const T row = byte_order::load<T>(p, big_endian());
      if (i > 0 && row <= last) return false;
      last = row;
    }
    return true;
  };
  return e.row_width == 8 ? ascending(uint64_t{}) : ascending(uint32_t{});
}

// The offset is given as stored, counted from the byte after the bucket's first word; whoever uses
// it as a bucket position has to add 4.
uint32_t IsmFile::entry_offset(const Entries& e, uint32_t i) const {
  return byte_order::load<uint32_t>(e.offsets.data() + 4 * uint64_t{i}, big_endian());
}

Result<ColumnIndex, IsmError> IsmFile::column_index(uint32_t bucket, uint64_t column) const {
  const Entries e = TV_TRY(entries(bucket, column));
  ColumnIndex index;
  index.rows.reserve(e.count);
  index.offsets.reserve(e.count);
  for (uint32_t i = 0; i < e.count; ++i) {
    index.rows.push_back(entry_row(e, i));
    index.offsets.push_back(entry_offset(e, i));
  }
  return index;
}

// The callback keeps the first run and ends the walk by returning false. value_runs fails if it
// has no value for the row, so on success `first` has been set.
Result<ValueRun, IsmError> IsmFile::value_run(uint64_t column, uint32_t width,
                                              uint64_t row) const {
  ValueRun first;
  TV_TRY(value_runs(column, width, row, UINT64_MAX, [&](const ValueRun& run) {
    first = run;
    return false;
  }));
  return first;
}

// Hands out the runs from `row` on and returns how many rows they cover: at most `limit`, and
// never past the bucket, so a caller wanting more goes on from row plus the result. In a bucket of
// 10 rows with entries at 0, 4 and 7, starting at offset 5 with a limit of 4 gives stop 9, a run
// of 2 rows from the entry at 4, another of 2 from the entry at 7, and the result 4.
Result<uint64_t, IsmError> IsmFile::value_runs(uint64_t column, uint32_t width, uint64_t row, uint64_t limit,
                                              const std::function<bool(const ValueRun&)>& run) const {
  TV_ASSERT(limit > 0);
  auto place = index_.bucket_for(row);
  // An offset equal to or beyond the bucket's row count is refused here, so the subtraction for
  // `stop` cannot wrap and at least one row is left to walk.
  if (!place || place->row_offset >= place->nrows) return fail(IsmError::row_not_covered(row));
  const Entries e = TV_TRY(entries(place->bucket, column));
  const auto b = TV_TRY(bucket_bytes(place->bucket));
  // The entry a row's offset reads from: the one with the largest start row not above it,
  // one past that (0: none) as a binary search finds it.
  const auto entry_after = [&](uint64_t offset) {
    uint32_t lo = 0;
    uint32_t hi = e.count;
    // For entries in order, those below lo start at or before the offset and those from hi on
    // start after it. With rows 0, 4, 7 and offset 5 the middle entry 4 moves lo to 2, then 7
    // moves hi to 2, and the result 2 stands for entry 1.
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (entry_row(e, mid) <= offset) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  };
  // That entry, then the entries after it while rows are wanted.
  const uint32_t lo = entry_after(place->row_offset);
  if (lo == 0) return fail(IsmError::no_data_for_row(column, row));
  // The limit is cut to the rows left in the bucket before it is added, because a limit of
  // UINT64_MAX, as value_run passes, would wrap the sum.
  const uint64_t stop = std::min(place->nrows, place->row_offset + std::min(limit, place->nrows - place->row_offset));
  uint64_t at = place->row_offset;
  bool order_checked = false;
  bool in_order = false;
  for (uint32_t entry = lo - 1; entry < e.count && at < stop; ++entry) {
    const uint64_t value_pos = uint64_t{entry_offset(e, entry)} + 4;
    if (!bytes::fits(value_pos, width, header_.bucket_size)) {
      // A value outside the bucket is an error only for the row asked for. Further on it just ends
      // the walk, so the runs already handed out still count and the bad entry is left to a call
      // that starts there.
      if (at == place->row_offset) return fail(IsmError::no_data_for_row(column, row));
      break;
    }
    uint64_t end = entry + 1 < e.count ? std::min(entry_row(e, entry + 1), stop) : stop;
    // Entries out of order in a damaged bucket still give a run of one row.
    if (end <= at) end = at + 1;
    // A run holds the rows a read of each finds in this entry. In a bucket whose entries
    // are in order every run does; in a damaged one a row of the run may be found in
    // another entry (a search finds the same entry for every row between two rows it
    // finds it for): such a run is cut to its first row and the walk ends there, so that
    // the next rows are found one by one, as reads find them, and a rewrite of the runs
    // never changes a value a read gives. The first run is checked by a search of its
    // last row; a walk past it checks the bucket's order once.
    bool check_ends = entry == lo - 1;
    if (!check_ends) {
      if (!order_checked) {
        in_order = rows_in_order(e);
        order_checked = true;
      }
      if (!in_order && entry_after(at) != entry + 1) break;
      check_ends = !in_order;
    }
    // An example of the cut: with entries at rows 0, 6, 3, 9, a read at row 1 finds entry 0 and a
    // tentative end of 6, but a search for row 5 lands on entry 2. The run therefore shrinks to
    // row 1 alone.
    const bool whole = !check_ends || end - at == 1 || entry_after(end - 1) == entry + 1;
    if (!whole) end = at + 1;
    // When the callback asks to stop it has already received this run, so the run's rows are part
    // of the count returned.
    if (!run(ValueRun{b.subspan(value_pos, width), end - at})) return at + (end - at) - place->row_offset;
    at = end;
    if (!whole) break;
  }
  return at - place->row_offset;
}

// The gate for the typed reads: it gives the byte width that value_run needs. Strings are tested
// first to get an error of their own, as value_width would give 0 for them and they would be
// reported as not scalar.
Result<uint32_t, IsmError> IsmFile::scalar_width(const tabledesc::ColumnDesc& desc) const {
  if (desc.data_type == record::DataType::String) return fail(IsmError::strings_unsupported());
  const uint32_t width = value_width(desc.data_type);
  // Array and record columns have no stored form here; reading one element of them
  // would return a wrong value.
  if (!ssm::is_scalar_column(desc) || width == 0) return fail(IsmError::not_scalar(desc.name));
  return width;
}

Result<record::RecordValue, IsmError> IsmFile::read_cell(uint64_t column,
                                                         const tabledesc::ColumnDesc& desc,
                                                         uint64_t row) const {
  const uint32_t width = TV_TRY(scalar_width(desc));
  const auto run = TV_TRY(value_run(column, width, row));
  return TV_TRY_MAP(ssm::decode_scalar(run.value, desc, big_endian()), IsmError::ssm);
}

// Walks from run to run, decoding each stored value once and repeating it for the rows it covers.
// A row that cannot be read fails the whole call, and no partial result is returned.
Result<std::vector<record::RecordValue>, IsmError> IsmFile::read_cells(
    uint64_t column, const tabledesc::ColumnDesc& desc, uint64_t start, uint64_t count) const {
  const uint32_t width = TV_TRY(scalar_width(desc));
  std::vector<record::RecordValue> values;
  // Comparing the distance from start, not row with start + count, keeps the test right where that
  // sum would wrap.
  for (uint64_t row = start; row - start < count;) {
    const auto run = TV_TRY(value_run(column, width, row));
    const auto value = TV_TRY_MAP(ssm::decode_scalar(run.value, desc, big_endian()), IsmError::ssm);
    // A run may reach beyond the rows asked for: with 10 rows wanted and a run of 20, only 10
    // copies are added.
    const uint64_t n = std::min(run.nrows, count - (row - start));
    values.insert(values.end(), n, value);
    row += n;
  }
  return values;
}

// ---------------------------------------------------------------------------------------
// Encoding

std::vector<uint8_t> encode_ism_header(const IsmHeader& h) {
  // The result is the header object alone, not padded to kHeaderAreaSize, the base from which
  // bucket offsets are counted.
  aipsio::Writer w(!h.big_endian);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kHeaderObject, h.version);
  // Must stay in step with read_header, which expects this byte from version 5 on; with a
  // different condition all later fields would shift by one byte.
  if (h.version > 4) w.put_u8(h.big_endian ? 1 : 0);
  w.put_u32(h.bucket_size);
  w.put_u32(h.nr_buckets);
  w.put_u32(h.pers_cache_size);
  w.put_u32(h.unique_nr);
  w.put_u32(h.nr_free_buckets);
  w.put_i32(h.first_free_bucket);
  w.put_object_end();
  return std::move(w).take();
}

// start_rows must ascend and end with the row after the last bucket, so 3 buckets need 4 start
// rows; without that end row IsmIndex::bucket_for finds nothing in the last bucket.
std::vector<uint8_t> encode_ism_index(bool big_endian, std::span<const uint64_t> start_rows,
                                      std::span<const uint32_t> bucket_nrs) {
  // As the rows ascend, the last one decides for all: the 64-bit form, version 2, is used only if
  // that row does not fit 32 bits.
  const bool wide = !start_rows.empty() && start_rows.back() > UINT32_MAX;
  aipsio::Writer w(!big_endian);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kIndexObject, wide ? 2 : 1);
  w.put_u32(static_cast<uint32_t>(bucket_nrs.size()));
  w.put_object_start(kBlockObject, 1);
  w.put_u32(static_cast<uint32_t>(start_rows.size()));
  for (uint64_t row : start_rows) {
    if (wide) {
      w.put_u64(row);
    } else {
      w.put_u32(static_cast<uint32_t>(row));
    }
  }
  w.put_object_end();
  w.put_object_start(kBlockObject, 1);
  w.put_u32(static_cast<uint32_t>(bucket_nrs.size()));
  for (uint32_t bucket : bucket_nrs) w.put_u32(bucket);
  w.put_object_end();
  w.put_object_end();
  return std::move(w).take();
}

namespace {

// The entries of rows row .. row + n - 1: one wherever a value differs from the one
// before it (the runs' last value for the first).
template <class U>
void append_changed(IsmRuns& runs, uint64_t row, const uint8_t* values, uint64_t n) {
  // Copied out with memcpy because the value bytes need not be aligned for U. Values are compared
  // as bit patterns whatever the column's type, so for floating point 0.0 and -0.0 differ, and a
  // NaN equals one with the same bits.
  auto at = [](const uint8_t* p) {
    U v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n == 0) return;
  uint64_t i = 0;
  U last{};
  if (runs.rows.empty()) {
    runs.add(row, values);
    last = at(values);
    i = 1;
  } else {
    // Going on from the last stored value means that data passed in several calls gives the same
    // entries as in one: a call that starts with the value the previous one ended on adds no entry
    // for it.
    last = at(runs.values.data() + runs.values.size() - sizeof(U));
  }
  auto scan = [&](uint64_t end) {
    for (; i < end; ++i) {
      const U v = at(values + i * sizeof(U));
      if (v != last) {
        runs.add(row + i, values + i * sizeof(U));
        last = v;
      }
    }
  };
  if constexpr (std::is_integral_v<U>) {
    // Runs are long where this manager is chosen: a block of values all equal to the
    // last one is passed over with one branch, the test of its values done in wide
    // registers.
    constexpr uint64_t kBlock = 64 / sizeof(U);
    while (i + kBlock <= n) {
      // XOR with the last value is zero only for an equal value, and OR keeps any difference found
      // in the block. For 4-byte values a block is 16 of them: with n = 40 and i = 1, the blocks
      // start at 1 and 17, and 33 to 39 are left to the final scan.
      U differ = 0;
      for (uint64_t k = 0; k < kBlock; ++k) differ |= static_cast<U>(at(values + (i + k) * sizeof(U)) ^ last);
      if (differ == 0) {
        i += kBlock;
      } else {
        // Somewhere in this block a value differs, so it is gone through one by one. That moves
        // both i and last, and the next block is compared with the new value.
        scan(i + kBlock);
      }
    }
  }
  scan(n);
}

// Lets 16-byte values be compared as two integers. It is not an integral type, so append_changed
// skips the block loop and scans it value by value.
struct Wide {
  uint64_t low = 0, high = 0;
  bool operator==(const Wide&) const = default;
};

}  // namespace

// `data` must hold n values of the runs' width, which has to be set beforehand, and `row` must lie
// after the rows already present to keep them ascending. The common widths compare whole integers;
// others fall through to memcmp, where a width of 0 finds no difference and yields one entry at
// the first row.
void IsmRuns::append(uint64_t row, const uint8_t* data, uint64_t n) {
  switch (width) {
    case 1: return append_changed<uint8_t>(*this, row, data, n);
    case 2: return append_changed<uint16_t>(*this, row, data, n);
    case 4: return append_changed<uint32_t>(*this, row, data, n);
    case 8: return append_changed<uint64_t>(*this, row, data, n);
    case 16: return append_changed<Wide>(*this, row, data, n);
    default: break;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint8_t* v = data + i * width;
    if (rows.empty() || std::memcmp(values.data() + values.size() - width, v, width) != 0) add(row + i, v);
  }
}

namespace {

constexpr uint64_t kEntryBytes = 8;      // a u32 row and a u32 value offset
constexpr uint64_t kCountBytes = 4;      // a column's entry count
constexpr uint64_t kBucketWordBytes = 4;  // the index position word

}  // namespace

// The exact size of the encoded form with 4-byte rows. A column of width 8 with 3 entries and one
// of width 4 with 1 entry take 4 + (4 + 3 * 16) + (4 + 12) = 72 bytes.
uint64_t ism_bucket_bytes(std::span<const IsmRuns> columns) {
  uint64_t total = kBucketWordBytes;
  for (const auto& c : columns) total += kCountBytes + uint64_t{c.rows.size()} * (kEntryBytes + c.width);
  return total;
}

std::optional<std::vector<uint8_t>> encode_ism_bucket(bool big_endian, uint32_t bucket_size,
                                                      uint64_t nrows,
                                                      std::span<const WriteIsmColumn> columns) {
  // Entries: row 0 and every row whose value bytes differ from the row before.
  std::vector<IsmRuns> runs(columns.size());
  for (size_t c = 0; c < columns.size(); ++c) {
    const auto& col = columns[c];
    // A column of width 0 needs no value bytes; testing for it first also avoids dividing by zero.
    TV_ASSERT(col.width == 0 || col.values.size() / col.width >= nrows);
    runs[c].width = col.width;
    runs[c].append(0, col.values.data(), nrows);
  }
  return encode_ism_bucket_runs(big_endian, bucket_size, runs);
}

// Gives a block of exactly bucket_size bytes, zero behind the index, or nothing if the entries do
// not fit. The rows of each column must ascend. With width 8 at rows 0 and 5 and width 4 at row 0,
// the values lie at offsets 0, 12 and 8, the index starts at byte 24 and the bucket uses 56 bytes.
std::optional<std::vector<uint8_t>> encode_ism_bucket_runs(bool big_endian, uint32_t bucket_size,
                                                           std::span<const IsmRuns> columns) {
  uint64_t data_size = 0;
  for (const auto& c : columns) {
    TV_ASSERT(c.values.size() == c.rows.size() * uint64_t{c.width});
    // Relative rows are stored as u32.
    if (!c.rows.empty() && c.rows.back() > UINT32_MAX) return std::nullopt;
    data_size += c.values.size();
  }
  const uint64_t index_pos = kBucketWordBytes + data_size;
  // The index position must also fit the 28 bits of the bucket's first word.
  if (ism_bucket_bytes(columns) > bucket_size || index_pos > kIndexPositionMask) return std::nullopt;

  std::vector<uint8_t> bucket(bucket_size, 0);
  byte_order::store<uint32_t>(bucket.data(), static_cast<uint32_t>(index_pos), big_endian);
  // Values in row order, the columns of one row in column order; offsets count from
  // bucket byte 4.
  std::vector<std::vector<uint32_t>> offsets(columns.size());
  std::vector<size_t> next(columns.size(), 0);
  uint64_t at = 0;
  for (;;) {
    // The smallest row not yet written in any column comes next. UINT64_MAX can mark the end
    // because stored rows were limited to 32 bits above.
    uint64_t row = UINT64_MAX;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (next[c] < columns[c].rows.size()) row = std::min(row, columns[c].rows[next[c]]);
    }
    if (row == UINT64_MAX) break;
    for (size_t c = 0; c < columns.size(); ++c) {
      if (next[c] >= columns[c].rows.size() || columns[c].rows[next[c]] != row) continue;
      const uint32_t w = columns[c].width;
      offsets[c].push_back(static_cast<uint32_t>(at));
      std::memcpy(bucket.data() + kBucketWordBytes + at, columns[c].values.data() + next[c] * w, w);
      at += w;
      ++next[c];
    }
  }
  // The index is written column by column as count, rows, offsets, the sequence IsmFile::entries
  // steps through. The size check made before the buffer was allocated covers these bytes too.
  uint8_t* out = bucket.data() + index_pos;
  for (size_t c = 0; c < columns.size(); ++c) {
    byte_order::store<uint32_t>(out, static_cast<uint32_t>(columns[c].rows.size()), big_endian);
    out += 4;
    for (uint64_t row : columns[c].rows) {
      byte_order::store<uint32_t>(out, static_cast<uint32_t>(row), big_endian);
      out += 4;
    }
    for (uint32_t offset : offsets[c]) {
      byte_order::store<uint32_t>(out, offset, big_endian);
      out += 4;
    }
  }
  return bucket;
}

// ---------------------------------------------------------------------------------------
// Packing rows into buckets

bool IsmBucketPacker::fits_one_row(uint32_t bucket_size, std::span<const uint32_t> widths) {
  // The least a bucket can hold is one entry for every column: widths 8 and 4 need 4 + 20 + 16 =
  // 40 bytes.
  uint64_t total = kBucketWordBytes;
  for (uint32_t w : widths) total += kCountBytes + kEntryBytes + w;
  return total <= bucket_size;
}

// Every bucket opens with an entry for each column, so the widths must pass fits_one_row;
// otherwise a fresh bucket could already be over its size. Rows are numbered on from first_row.
IsmBucketPacker::IsmBucketPacker(bool big_endian, uint32_t bucket_size, std::vector<uint32_t> widths,
                                 uint64_t first_row, Emit emit)
    : big_endian_(big_endian),
      bucket_size_(bucket_size),
      emit_(std::move(emit)),
      runs_(widths.size()),
      stretch_(widths.size()),
      bucket_first_(first_row),
      next_row_(first_row) {
  TV_ASSERT(fits_one_row(bucket_size, widths));
  for (size_t c = 0; c < widths.size(); ++c) runs_[c].width = stretch_[c].width = widths[c];
}

// Reduces the raw values to runs numbered from 0 and leaves the packing to add_runs. The first
// value of each column always becomes an entry here, even if it repeats the open bucket's last
// one; add_runs sorts that out.
bool IsmBucketPacker::add(std::span<const std::span<const uint8_t>> values, uint64_t n) {
  TV_ASSERT(values.size() == runs_.size());
  for (size_t c = 0; c < runs_.size(); ++c) {
    const uint32_t w = runs_[c].width;
    TV_ASSERT(values[c].size() == n * w);
    stretch_[c].clear();
    stretch_[c].append(0, values[c].data(), n);
  }
  return add_runs(stretch_, n);
}

// Merges the columns' entries row by row into the open bucket. Rows in `stretch` count from the
// start of these n rows, and runs_ and used_ hold the open bucket's entries and encoded size, with
// used_ at 0 when none is open. False means that emit_ refused a bucket, and the rest of the
// stretch is then not packed.
bool IsmBucketPacker::add_runs(std::span<const IsmRuns> stretch, uint64_t n) {
  const size_t nc = runs_.size();
  TV_ASSERT(stretch.size() == nc);
  if (n == 0) return true;
  std::vector<size_t> cursor(nc, 0);
  std::vector<uint8_t> changed(nc, 0);
  for (;;) {
    // Jumps to the next row where some column has an entry. The rows between repeat their values
    // and cost no space, so they need no visit.
    uint64_t r = UINT64_MAX;
    for (size_t c = 0; c < nc; ++c) {
      if (cursor[c] < stretch[c].rows.size()) r = std::min(r, stretch[c].rows[cursor[c]]);
    }
    if (r == UINT64_MAX) break;
    TV_ASSERT(r < n);
    const uint64_t row = next_row_ + r;
    auto value_at = [&](size_t c) { return stretch[c].values.data() + cursor[c] * uint64_t{runs_[c].width}; };
    auto here = [&](size_t c) { return cursor[c] < stretch[c].rows.size() && stretch[c].rows[cursor[c]] == r; };
    if (used_ == 0) {
      // A new bucket: every column has its value at the stretch's first row.
      bucket_first_ = row;
      used_ = kBucketWordBytes;
      for (size_t c = 0; c < nc; ++c) {
        TV_ASSERT(here(c));
        runs_[c].clear();
        runs_[c].add(0, value_at(c));
        used_ += kCountBytes + kEntryBytes + runs_[c].width;
      }
    } else {
      uint64_t cost = 0;
      for (size_t c = 0; c < nc; ++c) {
        const uint32_t w = runs_[c].width;
        // An entry of the stretch is a change only if it differs from the column's last value in
        // the bucket, which matters where two stretches meet.
        changed[c] = here(c) && std::memcmp(value_at(c), runs_[c].values.data() + runs_[c].values.size() - w, w) != 0;
        if (changed[c]) cost += kEntryBytes + w;
      }
      const uint64_t rel = row - bucket_first_;
      // A full bucket is closed only when something must be stored: with 90 of 100 bytes used, a
      // changed 4-byte value costs 12 and starts a new one. Rows without a change extend the
      // bucket however many they are.
      if (cost > 0 && (used_ + cost > bucket_size_ || rel > UINT32_MAX)) {
        // The next bucket starts here with every column's value at this row.
        restart_.clear();
        // The starting values are copied aside because those of unchanged columns exist only in
        // runs_, which close_bucket still needs whole and which is cleared right after.
        for (size_t c = 0; c < nc; ++c) {
          const uint32_t w = runs_[c].width;
          const uint8_t* v = changed[c] ? value_at(c) : runs_[c].values.data() + runs_[c].values.size() - w;
          restart_.insert(restart_.end(), v, v + w);
        }
        if (!close_bucket(row)) return false;
        bucket_first_ = row;
        used_ = kBucketWordBytes;
        uint64_t at = 0;
        for (size_t c = 0; c < nc; ++c) {
          runs_[c].clear();
          runs_[c].add(0, restart_.data() + at);
          at += runs_[c].width;
          used_ += kCountBytes + kEntryBytes + runs_[c].width;
        }
      } else if (cost > 0) {
        for (size_t c = 0; c < nc; ++c) {
          if (changed[c]) runs_[c].add(rel, value_at(c));
        }
        used_ += cost;
      }
    }
    // The cursors move only once the row is done, since here() and value_at() read them. Entries
    // that merely repeated a value are passed over here as well.
    for (size_t c = 0; c < nc; ++c) {
      if (here(c)) ++cursor[c];
    }
  }
  // Counts all n rows, including those after the last entry, so that the final bucket's row count
  // covers them.
  next_row_ += n;
  return true;
}

// `end` is the row after the bucket's last: a first row of 100 and an end of 250 report 150 rows.
// Only used_ is reset, so a caller that goes on must refill runs_ itself.
bool IsmBucketPacker::close_bucket(uint64_t end) {
  auto bucket = encode_ism_bucket_runs(big_endian_, bucket_size_, runs_);
  // Entries were only added while they fit.
  TV_ASSERT(bucket.has_value());
  used_ = 0;
  return emit_(bucket_first_, end - bucket_first_, *bucket);
}

// Has to follow the last add, as the open bucket is otherwise never emitted. Without an open
// bucket, as when no rows were added or on a second call, it emits nothing and succeeds.
bool IsmBucketPacker::finish() {
  if (used_ == 0) return true;
  return close_bucket(next_row_);
}

}  // namespace tavorine::ism
