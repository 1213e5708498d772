#include "table/create.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "aipsio.hpp"
#include "array_head.hpp"
#include "byte_order.hpp"
#include "datafile.hpp"
#include "flag_bits.hpp"
#include "flushgate.hpp"
#include "inplace.hpp"
#include "ism.hpp"
#include "json.hpp"
#include "lockfile.hpp"
#include "ssm.hpp"
#include "stman_bytes.hpp"
#include "table/internal/build.hpp"
#include "text.hpp"
#include "tsm.hpp"

namespace tavorine::table {

namespace {

using types::ArrayValue;
using types::DataType;

// A text that does not fit the free room of a string bucket starts in a new bucket when
// fewer than this many bytes are free there (and the bucket already holds data).
constexpr std::uint32_t kMinSplitRoom = 50;
// The smallest StandardStMan bucket this system writes: the smallest files of other
// software hold, which their readers are known to take.
constexpr std::uint64_t kMinBucketSize = 640;
// The fewest rows of a bucket whose stored size is kept: the bits of each column's share
// end on a byte.
constexpr std::uint64_t kMinKeptRowsPerBucket = 8;
// Rows per StandardStMan bucket: 32 for small tables; a table of many rows gets buckets
// of up to kWideRowsPerBucket rows, doubling while the bucket stays within
// kLargeBucketBytes and the table keeps kMinBucketsGrown buckets or more (tables of a
// few thousand rows keep the small buckets). One column's share of a large bucket then
// spans whole pages (32 KiB for each of 8 Double columns), so a read of one column of a
// wide table copies long stretches instead of a few bytes of every page, and the index
// that each append rewrites holds few entries. A Bool column of fewer than eight flags a
// row still has less than a page of such a bucket (2 KiB for a FLAG of four
// correlations), so while some column's share is under kSharePageBytes the rows keep
// doubling, up to kMaxRowsPerBucket and within the same two limits: a read of that
// column then copies a page or more at a time instead of part of one. Only where every
// cell lies in the bucket itself: a window of the builder holds whole buckets, and the
// array records or texts of larger buckets' rows would be held in memory too. The rows
// of a bucket stay a power of two, so a window holds whole buckets or a bucket is a
// window of its own.
constexpr std::uint64_t kWideRowsPerBucket = 4096;
constexpr std::uint64_t kMaxRowsPerBucket = 32768;
constexpr std::uint64_t kSharePageBytes = 4096;
constexpr std::uint64_t kLargeBucketBytes = std::uint64_t{256} << 10;
constexpr std::uint64_t kMinBucketsGrown = 64;
// Little-endian data files: the flag of table.dat.
constexpr bool kBigEndian = false;


}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

TableCreateError TableCreateError::io(std::string text) { return {Kind::Io, std::move(text)}; }
TableCreateError TableCreateError::os(std::string_view path, int errnum) {
  return {Kind::Io, text::path_error(path, errnum)};
}
TableCreateError TableCreateError::missing_values(std::string text) {
  return {Kind::MissingValues, std::move(text)};
}
TableCreateError TableCreateError::not_scalar(std::string text) { return {Kind::NotScalar, std::move(text)}; }
TableCreateError TableCreateError::long_string(std::string column) {
  return {Kind::LongString, std::move(column)};
}
TableCreateError TableCreateError::not_standard_stman(std::string column) {
  return {Kind::NotStandardStMan, std::move(column)};
}
TableCreateError TableCreateError::row_count_mismatch(std::string column, std::uint64_t got,
                                                      std::uint64_t want) {
  TableCreateError e(Kind::RowCountMismatch, std::move(column));
  e.got_ = got;
  e.want_ = want;
  return e;
}

std::string TableCreateError::message() const {
  switch (kind_) {
    case Kind::Io: return text_;
    case Kind::MissingValues: return fmt::format("value lists do not match the columns: {}", text_);
    case Kind::NotScalar:
      // The builders give sentences naming the table, the column and the cell.
      if (text_.find(": ") != std::string::npos) return text_;
      return fmt::format("column {} is not a scalar column (array columns are not writable yet)", text_);
    case Kind::LongString:
      return fmt::format("string column {}: strings longer than 8 chars need unsupported string buckets", text_);
    case Kind::NotStandardStMan: return fmt::format("column {} is not backed by StandardStMan", text_);
    case Kind::RowCountMismatch:
      return fmt::format("value count {} does not match row count {} for column {}", got_, want_, text_);
  }
  return text_;
}

// ---------------------------------------------------------------------------------------
// Data-manager assignment

bool has_empty_blob(std::string_view type_name) {
  return type_name == tsm::kTiledColumnStMan || type_name == tsm::kTiledShapeStMan || type_name == tsm::kTiledCellStMan;
}

ManagerAssignment assign_data_managers(const TableDesc& desc, std::span<const FixedManager> fixed,
                                       std::uint32_t first_free) {
  ManagerAssignment out;
  out.column_seq.assign(desc.columns.size(), 0);
  std::vector<bool> placed(desc.columns.size(), false);
  std::set<std::string> names;
  std::uint32_t next_seq = first_free;
  for (const auto& f : fixed) {
    ManagerPlan plan{f.type_name, f.name, f.columns, f.seq, {}, f.bucket_size};
    for (std::size_t c : f.columns) {
      if (c >= placed.size()) continue;
      placed[c] = true;
      out.column_seq[c] = f.seq;
    }
    names.insert(f.name);
    next_seq = std::max(next_seq, f.seq + 1);
    out.managers.push_back(std::move(plan));
  }

  // Per key: the managers named from it so far, and the first one (the only one later
  // columns can join).
  struct KeyUse {
    std::uint32_t count = 0;
    std::optional<std::size_t> first;
  };
  std::vector<std::pair<std::string, KeyUse>> keys;
  auto key_use = [&](const std::string& key) -> KeyUse& {
    for (auto& [k, use] : keys) {
      if (k == key) return use;
    }
    return keys.emplace_back(key, KeyUse{}).second;
  };
  std::vector<ManagerPlan> made;
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    if (placed[c]) continue;
    const ColumnDesc& col = desc.columns[c];
    const std::string key = col.data_manager_group.empty() ? col.data_manager_type : col.data_manager_group;
    KeyUse& use = key_use(key);
    if (use.first && made[*use.first].type_name == col.data_manager_type) {
      made[*use.first].columns.push_back(c);
      continue;
    }
    std::string name = use.count == 0 ? key : fmt::format("{}_{}", key, use.count);
    // A kept manager may already carry the name.
    for (std::uint32_t n = use.count + 1; names.contains(name); ++n) name = fmt::format("{}_{}", key, n);
    names.insert(name);
    if (!use.first) use.first = made.size();
    ++use.count;
    // The bucket size a dminfo asked for: the manager is built with it or not at all.
    made.push_back({col.data_manager_type, std::move(name), {c}, 0, {}, col.bucket_size, col.bucket_size.has_value()});
  }
  // Readers of the format take the blobs of table.dat as framed only while the empty
  // ones come last: new managers with a blob go before them when the fixed ones already
  // keep them last, the others at the end.
  std::stable_partition(made.begin(), made.end(), [](const ManagerPlan& m) { return !has_empty_blob(m.type_name); });
  auto empty = [](const ManagerPlan& m) { return has_empty_blob(m.type_name); };
  auto first_empty = std::find_if(out.managers.begin(), out.managers.end(), empty);
  const bool empties_last = std::all_of(first_empty, out.managers.end(), empty);
  auto blob_end = static_cast<std::size_t>(first_empty - out.managers.begin());
  for (auto& plan : made) {
    plan.seq = next_seq++;
    for (std::size_t c : plan.columns) out.column_seq[c] = plan.seq;
    if (empties_last && !empty(plan)) {
      out.managers.insert(out.managers.begin() + static_cast<std::ptrdiff_t>(blob_end++), std::move(plan));
    } else {
      out.managers.push_back(std::move(plan));
    }
  }
  out.seq_count = next_seq;
  return out;
}
// ---------------------------------------------------------------------------------------
// Output files

Status<TableCreateError> MemorySink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, bytes.size(), &end) || end > bytes_.max_size()) {
    return fail(TableCreateError::io("a file of the table does not fit in memory"));
  }
  if (end > bytes_.size()) bytes_.resize(end, 0);
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return {};
}

Status<TableCreateError> MemorySink::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t have = offset < bytes_.size() ? std::min<std::uint64_t>(bytes_.size() - offset, out.size()) : 0;
  if (have != 0) std::memcpy(out.data(), bytes_.data() + offset, have);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), 0);
  return {};
}

CreateResult<FileSink*> MemoryFiles::open_file(const std::string& name) {
  for (auto& [n, sink] : files_) {
    if (n == name) return &sink;
  }
  return &files_.emplace_back(name, MemorySink()).second;
}

std::optional<std::vector<std::uint8_t>> MemoryFiles::take(const std::string& name) {
  for (auto& [n, sink] : files_) {
    if (n == name) return std::move(sink.bytes());
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> MemoryFiles::take_all() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (auto& [name, sink] : files_) out.emplace_back(name, std::move(sink.bytes()));
  files_.clear();
  return out;
}

// ---------------------------------------------------------------------------------------
// String buckets

StringBuckets::StringBuckets(std::uint32_t bucket_size, std::uint32_t first_bucket)
    : bucket_size_(bucket_size),
      capacity_(bucket_size - ssm::kStringBucketHeaderSize),
      first_bucket_(first_bucket) {}

void StringBuckets::new_bucket() {
  // Bucket numbers past the u32 range are refused when the file's header is made.
  number_ = static_cast<std::uint32_t>(first_bucket_ + count());
  held_.resize(held_.size() + bucket_size_, 0);
  used_ = 0;
  byte_order::store<std::uint32_t>(current() + 8, capacity_, true);
  byte_order::store<std::int32_t>(current() + 12, -1, true);
}

std::pair<std::uint32_t, std::uint32_t> StringBuckets::put(std::span<const std::uint8_t> bytes) {
  if (held_.empty()) new_bucket();
  // Called once per text: the current bucket's number and use are held, not read back.
  if (bytes.size() > capacity_ - used_ && capacity_ - used_ < kMinSplitRoom && used_ > 0) new_bucket();
  const auto start = std::pair{number_, used_};
  for (;;) {
    std::uint8_t* head = current();
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(capacity_ - used_, bytes.size()));
    if (n != 0) std::memcpy(head + ssm::kStringBucketHeaderSize + used_, bytes.data(), n);
    used_ += n;
    byte_order::store<std::uint32_t>(head + 4, used_, true);
    byte_order::store<std::uint32_t>(head + 8, capacity_ - used_, true);
    bytes = bytes.subspan(n);
    if (bytes.empty()) break;
    byte_order::store<std::int32_t>(head + 12, static_cast<std::int32_t>(number_ + 1), true);
    new_bucket();
  }
  return start;
}

StringBuckets::Taken StringBuckets::take(bool all) {
  Taken out;
  out.first = std::uint64_t{first_bucket_} + taken_;
  const std::size_t n = all ? held() : held() == 0 ? 0 : held() - 1;
  if (n == 0) return out;
  if (n == held()) {
    out.bytes = std::move(held_);
    held_.clear();
  } else {
    const auto keep = static_cast<std::ptrdiff_t>(n * bucket_size_);
    out.bytes.assign(held_.begin(), held_.begin() + keep);
    held_.erase(held_.begin(), held_.begin() + keep);
  }
  taken_ += n;
  return out;
}

// ---------------------------------------------------------------------------------------
// StandardStMan builder

namespace {

enum class SsmCellForm { Scalar, LongStringRef, Record, StringArray, Direct, Indirect };

struct SsmColumn {
  std::size_t index = 0;
  SsmCellForm form = SsmCellForm::Scalar;
  std::uint64_t bits = 0;   // per row
  std::uint64_t nelem = 0;  // Direct
};

// Cells whose bytes go to the string buckets.
bool uses_string_buckets(SsmCellForm form) {
  return form == SsmCellForm::LongStringRef || form == SsmCellForm::Record || form == SsmCellForm::StringArray;
}

SsmColumn ssm_column(const ColumnDesc& col, std::size_t index) {
  SsmColumn out;
  out.index = index;
  if (col.is_record()) {
    out.form = SsmCellForm::Record;
    out.bits = 8 * ssm::kStringRefSize;
  } else if (col.is_array()) {
    if (col.data_type == DataType::String) {
      out.form = SsmCellForm::StringArray;
      out.bits = 8 * ssm::kStringRefSize;
    } else if (ssm::is_direct_array(col)) {
      out.form = SsmCellForm::Direct;
      out.nelem = ssm::direct_nelem(col).value_or(0);
      const std::uint64_t element_bits = tsm::element_bits(col.data_type).value_or(64);
      if (__builtin_mul_overflow(out.nelem, element_bits, &out.bits)) out.bits = UINT64_MAX;
    } else {
      out.form = SsmCellForm::Indirect;
      out.bits = 8 * ssm::kArrayRefSize;
    }
  } else if (col.data_type == DataType::Bool) {
    out.bits = 1;
  } else if (col.data_type == DataType::String && col.max_length < 1) {
    out.form = SsmCellForm::LongStringRef;
    out.bits = 8 * ssm::kStringRefSize;
  } else {
    out.bits = 8 * std::uint64_t{ssm::scalar_cell_width(col.data_type, col.max_length)};
  }
  return out;
}

// Where the columns of one StandardStMan sit in its buckets.
struct SsmLayout {
  std::vector<SsmColumn> cols;
  std::vector<std::uint32_t> offsets;  // per column, in a bucket
  std::uint32_t bucket_size = 0;
  std::uint32_t rows_per_bucket = ssm::kRowsPerBucket;
};

static_assert(std::has_single_bit(kCellRangeRows) && std::has_single_bit(kMaxRowsPerBucket));

// The rows per bucket for a table of nrow rows whose cells take row_bits bits a row, the
// narrowest column's narrow_bits of them (0: no column's share grows past
// kWideRowsPerBucket rows).
std::uint64_t rows_per_bucket_for(std::uint64_t nrow, std::uint64_t row_bits, std::uint64_t narrow_bits) {
  std::uint64_t rows = ssm::kRowsPerBucket;
  auto share_under_page = [&] { return narrow_bits > 0 && narrow_bits < kSharePageBytes * 8 / rows; };
  while (rows < kMaxRowsPerBucket && rows * 2 * kMinBucketsGrown <= nrow &&
         (row_bits == 0 || rows * 2 <= kLargeBucketBytes * 8 / row_bits) &&
         (rows < kWideRowsPerBucket || share_under_page())) {
    rows *= 2;
  }
  return rows;
}

// The column offsets of a layout of `rows` rows a bucket, and the bytes a bucket needs for
// them; none beyond 4 GiB.
std::optional<std::uint64_t> place_columns(SsmLayout& out, std::uint64_t rows) {
  out.rows_per_bucket = static_cast<std::uint32_t>(rows);
  out.offsets.clear();
  std::uint64_t bucket_bytes = 0;
  for (const SsmColumn& col : out.cols) {
    out.offsets.push_back(static_cast<std::uint32_t>(std::min<std::uint64_t>(bucket_bytes, UINT32_MAX)));
    // A power of two of 8 or more rows: the bits of a column's share end on a byte.
    std::uint64_t per_bucket = 0;
    if (__builtin_mul_overflow(col.bits, rows / 8, &per_bucket) ||
        __builtin_add_overflow(bucket_bytes, per_bucket, &bucket_bytes) || bucket_bytes > UINT32_MAX) {
      return std::nullopt;
    }
  }
  return bucket_bytes;
}

std::uint64_t fresh_index_length(std::uint64_t nrow, std::uint64_t rows, std::size_t columns) {
  return ssm::FreshIndexStream(nrow, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(columns)).size();
}

// The layout in buckets of a stored size: as many rows a bucket as fit (a power of two, at
// most kMaxRowsPerBucket), with an index other readers find. None when the size is below
// kMinBucketSize or holds too few rows.
std::optional<SsmLayout> layout_in_kept_buckets(SsmLayout out, std::uint64_t nrow, std::uint64_t row_bits,
                                                std::uint32_t bucket_size) {
  if (bucket_size < kMinBucketSize) return std::nullopt;
  std::uint64_t rows = kMaxRowsPerBucket;
  if (row_bits > 0) rows = std::min(rows, std::bit_floor(std::uint64_t{bucket_size} * 8 / row_bits));
  for (; rows >= kMinKeptRowsPerBucket; rows /= 2) {
    const auto bytes = place_columns(out, rows);
    if (bytes && *bytes <= bucket_size &&
        ssm::index_length_readable(fresh_index_length(nrow, rows, out.cols.size()), bucket_size)) {
      out.bucket_size = bucket_size;
      return out;
    }
  }
  return std::nullopt;
}

CreateResult<SsmLayout> ssm_layout(std::string_view name, const TableDesc& desc, std::span<const std::size_t> columns,
                                   std::uint64_t nrow, std::optional<std::uint32_t> kept_bucket_size = std::nullopt) {
  SsmLayout out;
  std::uint64_t row_bits = 0;
  std::uint64_t narrow_bits = UINT64_MAX;
  for (std::size_t c : columns) {
    out.cols.push_back(ssm_column(desc.columns[c], c));
    const SsmColumn& col = out.cols.back();
    if (__builtin_add_overflow(row_bits, col.bits, &row_bits)) row_bits = UINT64_MAX;
    const bool in_bucket = col.form == SsmCellForm::Scalar || col.form == SsmCellForm::Direct;
    narrow_bits = in_bucket && col.bits > 0 ? std::min(narrow_bits, col.bits) : 0;
  }
  if (narrow_bits == UINT64_MAX) narrow_bits = 0;
  if (kept_bucket_size) {
    if (auto kept = layout_in_kept_buckets(out, nrow, row_bits, *kept_bucket_size)) return std::move(*kept);
  }
  const std::uint64_t rows = rows_per_bucket_for(nrow, row_bits, narrow_bits);
  std::uint64_t bucket_size = std::max(kMinBucketSize, place_columns(out, rows).value_or(UINT64_MAX));
  // An index a little shorter than such a bucket gets a bucket that holds it whole.
  const std::uint64_t index_length = fresh_index_length(nrow, rows, out.cols.size());
  if (bucket_size <= UINT32_MAX && !ssm::index_length_readable(index_length, static_cast<std::uint32_t>(bucket_size))) {
    bucket_size = index_length + ssm::kIndexBucketHeaderSize;
  }
  if (bucket_size > UINT32_MAX) {
    return fail(TableCreateError::io(fmt::format(
        "StandardStMan {}: the cells of 32 rows need more than 4 GiB per bucket", name)));
  }
  out.bucket_size = static_cast<std::uint32_t>(bucket_size);
  return out;
}

tabledat::StandardStMan ssm_blob(std::string_view name, const SsmLayout& layout) {
  tabledat::StandardStMan blob;
  blob.name = std::string(name);
  blob.column_offsets = layout.offsets;
  blob.column_index_map.assign(layout.cols.size(), 0);
  return blob;
}

// The 12-byte reference to bytes in the string buckets: bucket, offset, length.
void store_string_ref(std::uint8_t* cell, std::pair<std::uint32_t, std::uint32_t> at, std::uint32_t length) {
  byte_order::store<std::uint32_t>(cell, at.first, kBigEndian);
  byte_order::store<std::uint32_t>(cell + 4, at.second, kBigEndian);
  byte_order::store<std::uint32_t>(cell + 8, length, kBigEndian);
}

void append_string_ref(std::vector<std::uint8_t>& run, std::pair<std::uint32_t, std::uint32_t> at,
                       std::uint32_t length) {
  run.resize(run.size() + ssm::kStringRefSize);
  store_string_ref(run.data() + run.size() - ssm::kStringRefSize, at, length);
}

// The flags (bytes that are 0 or 1) packed as Bool values are stored.
void pack_bits(std::span<const std::uint8_t> flags, std::vector<std::uint8_t>& packed) {
  packed.resize((flags.size() + 7) / 8);
  flag_bits::pack_flags(flags.data(), flags.size(), packed.data());
}

// The serialized form of a String array (big-endian): u32 ndim, the extents first axis
// first, u32 1, then per element u32 length and the bytes.
CreateResult<std::vector<std::uint8_t>> serialize_string_array(const ArrayValue& array) {
  std::vector<std::uint8_t> out;
  byte_order::append<std::uint32_t>(out, static_cast<std::uint32_t>(array.shape.size()), true);
  for (auto it = array.shape.rbegin(); it != array.shape.rend(); ++it) byte_order::append<std::uint32_t>(out, *it, true);
  byte_order::append<std::uint32_t>(out, 1, true);
  for (const auto& s : std::get<std::vector<std::string>>(array.data.storage())) {
    if (s.size() > UINT32_MAX) return fail(TableCreateError::io("a string of 4 GiB or more cannot be stored"));
    byte_order::append<std::uint32_t>(out, static_cast<std::uint32_t>(s.size()), true);
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

std::string encode_error(const TableDesc& desc, const ColumnDesc& col, std::string_view message) {
  return fmt::format("encode {}.{}: {}", desc.name, col.name, message);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Bytes written front to back in a few large pieces, from file offset `start` on.
class BufferedWriter {
 public:
  BufferedWriter(FileSink& sink, std::uint64_t start) : sink_(sink), at_(start) {}

  // The file offset at which the next byte lands.
  std::uint64_t position() const { return at_ + pending_.size(); }
  void append(std::span<const std::uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  Status<TableCreateError> flush_if_full() { return pending_.size() >= kPieceBytes ? flush() : Status<TableCreateError>{}; }
  Status<TableCreateError> flush() {
    TV_CHECK(sink_.write_at(at_, pending_));
    at_ += pending_.size();
    pending_.clear();
    return {};
  }
  // Appends `count` array records, each `head` followed by the next `cell` bytes of
  // `cells`. They are copied together into one reused buffer (never cleared first) and
  // written in large pieces: cheaper than handing the kernel two small pieces a record.
  Status<TableCreateError> append_records(std::span<const std::uint8_t> head, const std::uint8_t* cells,
                                          std::uint64_t cell, std::uint64_t count) {
    TV_CHECK(flush());
    const std::uint64_t record = head.size() + cell;
    const std::uint64_t per_write = std::max<std::uint64_t>(1, kPieceBytes / record);
    if (!staged_ || staged_size_ < per_write * record) {
      staged_size_ = per_write * record;
      staged_ = std::make_unique_for_overwrite<std::uint8_t[]>(staged_size_);
    }
    for (std::uint64_t k = 0; k < count;) {
      const std::uint64_t n = std::min(count - k, per_write);
      stman::bytes::lay_records(head, cells + k * cell, cell, n, staged_.get());
      TV_CHECK(sink_.write_at(at_, std::span<const std::uint8_t>(staged_.get(), n * record)));
      at_ += n * record;
      k += n;
    }
    return {};
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
  FileSink& sink_;
  std::uint64_t at_;
  std::vector<std::uint8_t> pending_;
  std::unique_ptr<std::uint8_t[]> staged_;
  std::uint64_t staged_size_ = 0;
};

// A StandardStMan is built a window of rows at a time: whole buckets, up to about this
// many bytes of them, and at most one range of cells.
constexpr std::uint64_t kWindowBytes = std::uint64_t{8} << 20;

// The bytes per row in which a source may hand on the cells of a StandardStMan column
// (see CellSource::cell_bytes): scalars of fixed width and arrays of a fixed shape.
std::optional<std::uint64_t> source_row_bytes(const ColumnDesc& col, const SsmColumn& sc) {
  const bool flags = col.data_type == DataType::Bool;
  const auto bits = tsm::element_bits(col.data_type);
  if (!bits || col.data_type == DataType::Char) return std::nullopt;
  std::uint64_t elements = 1;
  switch (sc.form) {
    case SsmCellForm::Scalar:
      if (col.is_array()) return std::nullopt;
      break;
    case SsmCellForm::Direct: elements = sc.nelem; break;
    case SsmCellForm::Indirect:
      if (!col.shape || col.shape->empty()) return std::nullopt;
      for (const std::int64_t e : *col.shape) {
        if (e < 1 || __builtin_mul_overflow(elements, static_cast<std::uint64_t>(e), &elements)) return std::nullopt;
      }
      break;
    default: return std::nullopt;
  }
  std::uint64_t per_row = 0;
  if (elements == 0 || __builtin_mul_overflow(elements, flags ? 1 : *bits / 8, &per_row)) return std::nullopt;
  // Inline cells take exactly the bits of their elements in the bucket.
  if (sc.form != SsmCellForm::Indirect && (flags ? elements : per_row * 8) != sc.bits) return std::nullopt;
  return per_row;
}

// What the cells of one StandardStMan are encoded into: the run of one column over a
// window of rows, the string buckets and the array-file records.
struct SsmOutput {
  std::vector<std::uint8_t> run;    // the column's cells of the window, row after row
  std::vector<std::uint8_t> flags;  // Bool cells before packing
  StringBuckets& strings;
  std::optional<BufferedWriter>& records;
};

Status<TableCreateError> encode_ssm_cell(const TableDesc& desc, const SsmColumn& sc, const RecordValue& v,
                                         SsmOutput& out) {
  const ColumnDesc& col = desc.columns[sc.index];
  switch (sc.form) {
    case SsmCellForm::Scalar:
    case SsmCellForm::LongStringRef: {
      const std::string* text = v.get_if<std::string>();
      if (sc.form == SsmCellForm::LongStringRef && text && text->size() > ssm::kInlineStringMax) {
        if (text->size() > UINT32_MAX) return fail(TableCreateError::io(encode_error(desc, col, "string too long")));
        append_string_ref(out.run, out.strings.put(as_bytes(*text)), static_cast<std::uint32_t>(text->size()));
        return {};
      }
      auto cell = ssm::encode_scalar_cell(kBigEndian, col.max_length, col.data_type, v);
      if (!cell) {
        if (cell.error().kind() == ssm::SsmError::Kind::LongStringUnsupported)
          return fail(TableCreateError::long_string(col.name));
        return fail(TableCreateError::io(encode_error(desc, col, cell.error().message())));
      }
      if (col.data_type == DataType::Bool) {
        out.flags.push_back(cell->empty() ? 0 : (*cell)[0]);
      } else {
        out.run.insert(out.run.end(), cell->begin(), cell->end());
      }
      return {};
    }
    case SsmCellForm::Record: {
      const auto* record = v.get_if<types::TableRecord>();
      if (record == nullptr) {
        return fail(TableCreateError::not_scalar(
            fmt::format("{}.{}: expected a record cell, got {}", desc.name, col.name, types::debug_text(v))));
      }
      const std::string text = json::to_json(*record);
      append_string_ref(out.run, out.strings.put(as_bytes(text)), static_cast<std::uint32_t>(text.size()));
      return {};
    }
    case SsmCellForm::StringArray:
    case SsmCellForm::Direct:
    case SsmCellForm::Indirect:
      break;
  }
  const auto* array = v.get_if<ArrayValue>();
  if (array == nullptr) {
    return fail(TableCreateError::not_scalar(
        fmt::format("{}.{}: expected an array value for an array column", desc.name, col.name)));
  }
  if (sc.form == SsmCellForm::StringArray) {
    if (array->shape.empty() || is_unwritten_array(*array)) {
      out.run.insert(out.run.end(), ssm::kStringRefSize, 0);
      return {};
    }
    if (!std::holds_alternative<std::vector<std::string>>(array->data.storage())) {
      return fail(TableCreateError::io(
          encode_error(desc, col, ssm::SsmError::unsupported_array_elements(DataType::String).message())));
    }
    const auto bytes = TV_TRY(serialize_string_array(*array));
    if (bytes.size() > UINT32_MAX) return fail(TableCreateError::io(encode_error(desc, col, "array too long")));
    append_string_ref(out.run, out.strings.put(bytes), static_cast<std::uint32_t>(bytes.size()));
  } else if (sc.form == SsmCellForm::Direct) {
    if (array->data.size() != sc.nelem) {
      return fail(TableCreateError::not_scalar(fmt::format("{}.{}: a Direct (fixed-shape) cell needs {} elements, got {}",
                                                           desc.name, col.name, sc.nelem, array->data.size())));
    }
    if (const auto* b = std::get_if<std::vector<types::BoolElem>>(&array->data.storage())) {
      for (auto e : *b) out.flags.push_back(e ? 1 : 0);
    } else {
      auto bytes = ssm::encode_array_data(kBigEndian, *array);
      if (!bytes) return fail(TableCreateError::io(encode_error(desc, col, bytes.error().message())));
      out.run.insert(out.run.end(), bytes->begin(), bytes->end());
    }
  } else if (is_unwritten_array(*array)) {
    // A never-written cell: reference 0, no record.
    byte_order::append<std::uint64_t>(out.run, 0, kBigEndian);
  } else {
    auto record = ssm::encode_array_record(kBigEndian, col.data_type, *array);
    if (!record) return fail(TableCreateError::io(encode_error(desc, col, record.error().message())));
    byte_order::append<std::uint64_t>(out.run, out.records->position(), kBigEndian);
    out.records->append(*record);
  }
  return {};
}

// Whether the cells of a column are texts the source may hand on as such.
bool holds_texts(const ColumnDesc& col, const SsmColumn& sc) {
  return col.data_type == DataType::String && !col.is_array() && !col.is_record() &&
         (sc.form == SsmCellForm::LongStringRef || sc.form == SsmCellForm::Scalar);
}

// Texts of a String column encoded as encode_ssm_cell encodes them as values, with no
// value built per cell: fixed-width cells, or 12-byte cells that hold a short text or
// refer to a longer one put in the string buckets.
Status<TableCreateError> encode_texts(const TableDesc& desc, const SsmColumn& sc,
                                      std::span<const std::string_view> texts, SsmOutput& out) {
  const ColumnDesc& col = desc.columns[sc.index];
  const std::uint64_t width = sc.bits / 8;
  const std::size_t at = out.run.size();
  out.run.resize(at + texts.size() * width);
  std::uint8_t* cell = out.run.data() + at;
  for (const std::string_view text : texts) {
    if (!ssm::encode_text_cell(kBigEndian, col.max_length, text, cell)) {
      if (text.size() > UINT32_MAX) return fail(TableCreateError::io(encode_error(desc, col, "string too long")));
      store_string_ref(cell, out.strings.put(as_bytes(text)), static_cast<std::uint32_t>(text.size()));
    }
    cell += width;
  }
  return {};
}

}  // namespace

bool ssm_layout_chosen_for(const TableDesc& desc, std::span<const std::size_t> columns, std::uint64_t nrow,
                           std::uint32_t bucket_size, std::uint32_t rows_per_bucket) {
  const auto chosen = ssm_layout("", desc, columns, nrow);
  return chosen && chosen->bucket_size == bucket_size && chosen->rows_per_bucket == rows_per_bucket;
}

bool ssm_rebucket_pays(std::uint32_t rows_per_bucket, std::uint32_t bucket_size, std::uint64_t old_nrow,
                       std::uint64_t new_nrow) {
  if (rows_per_bucket == 0 || old_nrow > kWideRowsPerBucket * kMinBucketsGrown) return false;
  // The row's bits as the stored bucket shows them (slack included, which only matters
  // for the cap on large buckets).
  const std::uint64_t row_bits = std::uint64_t{bucket_size} * 8 / rows_per_bucket;
  // Four times the rows or more: each re-size at least quadruples the bucket, so a table
  // filled row by row is rewritten a few times while it is small, then never.
  return rows_per_bucket_for(new_nrow, row_bits, 0) >= std::uint64_t{4} * rows_per_bucket;
}

CreateResult<SsmBuild> build_ssm_data(std::uint64_t nrow, std::string_view name, const TableDesc& desc,
                                      const std::vector<ColumnValues>& values,
                                      std::span<const std::size_t> columns) {
  ListCellSource source(values);
  return build_ssm_data(nrow, name, desc, source, columns);
}

CreateResult<SsmBuild> build_ssm_data(std::uint64_t nrow, std::string_view name, const TableDesc& desc,
                                      CellSource& source, std::span<const std::size_t> columns) {
  MemoryFiles files;
  SsmBuild out;
  out.blob = TV_TRY(write_ssm_files(nrow, name, desc, source, columns, files, "data"));
  out.data = std::move(*files.take("data"));
  out.array_file = files.take("datai");
  return out;
}

namespace {

// Writes a StandardStMan's data file, and its array file when a column keeps records,
// from a layout. The data file is written a window at a time: each window of whole
// buckets is filled column by column from one range of cells and written at its place.
// Texts and array records are stored in column order, every row of one column before the
// next column's (the files do not depend on the window size): the columns that add to
// the string buckets or to the array file come in passes, the k-th such column of each
// kind in pass k, and a later pass reads its windows back to fill in its columns. The
// index buckets, the last string buckets and the header follow.
class SsmFileWriter {
 public:
  SsmFileWriter(std::uint64_t nrow, std::string_view name, const TableDesc& desc, CellSource& source,
                const SsmLayout& layout, std::size_t ncolumns)
      : nrow_(nrow),
        name_(name),
        desc_(desc),
        source_(source),
        layout_(layout),
        bucket_size_(layout.bucket_size),
        bucket_rows_(layout.rows_per_bucket),
        data_buckets_((nrow + bucket_rows_ - 1) / bucket_rows_),
        index_(nrow, layout.rows_per_bucket, static_cast<std::uint32_t>(ncolumns)),
        index_piece_(bucket_size_ - ssm::kIndexBucketHeaderSize),
        index_buckets_((index_.size() + index_piece_ - 1) / index_piece_),
        strings_(layout.bucket_size, static_cast<std::uint32_t>(data_buckets_ + index_buckets_)),
        out_{{}, {}, strings_, records_} {}

  Status<TableCreateError> write(FileStager& files, const std::string& data_name) {
    if (data_buckets_ + index_buckets_ > INT32_MAX) {
      return fail(TableCreateError::io(fmt::format("StandardStMan {}: too many rows for one file", name_)));
    }
    data_ = TV_TRY(files.open_file(data_name));
    const std::size_t passes = assign_passes();
    if (has_records_) records_.emplace(*TV_TRY(files.open_file(data_name + "i")), ssm::kArrayFileHeaderSize);
    const std::uint64_t window_rows =
        bucket_rows_ * std::max<std::uint64_t>(1, std::min(kCellRangeRows / bucket_rows_, kWindowBytes / bucket_size_));
    for (std::size_t pass = 0; pass < passes; ++pass) {
      for (std::uint64_t start = 0; start < nrow_; start += window_rows) {
        TV_CHECK(write_window(pass, start, std::min(window_rows, nrow_ - start)));
      }
    }
    std::vector<std::uint8_t>().swap(window_);
    TV_CHECK(write_index());
    const auto last = strings_.take(true);
    if (!last.bytes.empty()) TV_CHECK(data_->write_at(bucket_offset(last.first), last.bytes));
    TV_CHECK(write_header());
    if (records_) TV_CHECK(finish_array_file(files, data_name));
    return {};
  }

 private:
  std::uint64_t bucket_offset(std::uint64_t b) const { return ssm::kHeaderAreaSize + b * bucket_size_; }

  // The pass of each column; gives the number of passes.
  std::size_t assign_passes() {
    const auto& cols = layout_.cols;
    pass_of_.assign(cols.size(), 0);
    std::size_t string_columns = 0, record_columns = 0;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      if (uses_string_buckets(cols[i].form)) pass_of_[i] = string_columns++;
      if (cols[i].form == SsmCellForm::Indirect) pass_of_[i] = record_columns++;
    }
    has_records_ = record_columns > 0;
    return std::max<std::size_t>({1, string_columns, record_columns});
  }

  // Rows start .. start + rows - 1: the pass's columns laid into their buckets.
  Status<TableCreateError> write_window(std::size_t pass, std::uint64_t start, std::uint64_t rows) {
    const std::uint64_t first_bucket = start / bucket_rows_;
    const std::uint64_t buckets = (rows + bucket_rows_ - 1) / bucket_rows_;
    window_.assign(buckets * bucket_size_, 0);
    if (pass > 0) TV_CHECK(data_->read_at(bucket_offset(first_bucket), window_));
    for (std::size_t i = 0; i < layout_.cols.size(); ++i) {
      if (pass_of_[i] != pass) continue;
      const auto run = TV_TRY(column_run(layout_.cols[i], start, rows));
      lay_column(run, layout_.cols[i].bits, layout_.offsets[i], buckets, rows);
    }
    TV_CHECK(data_->write_at(bucket_offset(first_bucket), window_));
    const auto full = strings_.take(false);
    if (!full.bytes.empty()) TV_CHECK(data_->write_at(bucket_offset(full.first), full.bytes));
    if (records_) TV_CHECK(records_->flush_if_full());
    return {};
  }

  // The column's slots of the window's rows, row after row: taken from the source's
  // element bytes where it hands them on, else encoded from its texts or its values.
  CreateResult<std::span<const std::uint8_t>> column_run(const SsmColumn& sc, std::uint64_t start, std::uint64_t rows) {
    out_.run.clear();
    out_.flags.clear();
    const ColumnDesc& col = desc_.columns[sc.index];
    // Cells the source hands on as element bytes are copied from there: inline cells are
    // those bytes (Bool elements packed to bits), and an array-file record is its shape
    // followed by them.
    std::optional<CellSource::CellBytes> raw;
    const auto row_bytes = source_row_bytes(col, sc);
    if (row_bytes) {
      raw = source_.cell_bytes(sc.index, start, rows);
      if (raw && raw->bytes.size() != rows * *row_bytes) raw.reset();
    }
    const bool flags = col.data_type == DataType::Bool;
    if (raw && sc.form != SsmCellForm::Indirect) {
      if (!flags) return raw->bytes;
      pack_bits(raw->bytes, out_.run);
      return std::span<const std::uint8_t>(out_.run);
    }
    if (raw) {
      // A source gives bytes only for fixed shapes; one whose extents a head cannot hold
      // is taken as values, each record written with its value's own shape.
      if (const auto head = array_head::of_stored_shape(*col.shape, kBigEndian)) {
        return record_references(col, *head, raw->bytes, *row_bytes, rows);
      }
    }
    if (const auto texts = holds_texts(col, sc) ? source_.cell_texts(sc.index, start, rows) : std::nullopt) {
      TV_CHECK(encode_texts(desc_, sc, *texts, out_));
      return std::span<const std::uint8_t>(out_.run);
    }
    for (std::uint64_t at = start; at < start + rows; at += kCellRangeRows) {
      const auto range = TV_TRY(source_.cells(sc.index, at, std::min(kCellRangeRows, start + rows - at)));
      for (const RecordValue& v : range) TV_CHECK(encode_ssm_cell(desc_, sc, v, out_));
    }
    if (flags && sc.form != SsmCellForm::Indirect) pack_bits(out_.flags, out_.run);
    return std::span<const std::uint8_t>(out_.run);
  }

  // Array records of `rows` cells of the column's fixed shape, put together from its
  // `head` and the cells' `row_bytes` element bytes each (Bool records hold their
  // elements as bits) and appended to the array file; gives their references.
  CreateResult<std::span<const std::uint8_t>> record_references(const ColumnDesc& col,
                                                               std::span<const std::uint8_t> head,
                                                               std::span<const std::uint8_t> elements,
                                                               std::uint64_t row_bytes, std::uint64_t rows) {
    std::uint64_t cell = row_bytes;
    const std::uint8_t* cells = elements.data();
    if (col.data_type == DataType::Bool) {
      cell = (row_bytes + 7) / 8;
      std::uint8_t* packed = at_least(packed_records_, rows * cell);
      flag_bits::pack_flag_cells(elements.data(), row_bytes, rows, packed);
      cells = packed;
    }
    std::uint64_t at = records_->position();
    std::uint8_t* refs = at_least(references_, rows * ssm::kArrayRefSize);
    for (std::uint64_t r = 0; r < rows; ++r) {
      byte_order::store<std::uint64_t>(refs + r * ssm::kArrayRefSize, at, kBigEndian);
      at += head.size() + cell;
    }
    TV_CHECK(records_->append_records(head, cells, cell, rows));
    return std::span<const std::uint8_t>(references_).first(rows * ssm::kArrayRefSize);
  }

  // A column's run of slots laid into each bucket of the window, its slots of `bits`
  // each from `offset` in every bucket. The window starts at a bucket, so its bits start
  // at a byte.
  void lay_column(std::span<const std::uint8_t> run, std::uint64_t bits, std::uint64_t offset, std::uint64_t buckets,
                  std::uint64_t rows) {
    for (std::uint64_t b = 0; b < buckets; ++b) {
      const std::uint64_t first = b * bucket_rows_;
      const std::uint64_t end = std::min(first + bucket_rows_, rows);
      const std::uint64_t from = first * bits / 8;
      const std::uint64_t to = std::min<std::uint64_t>((end * bits + 7) / 8, run.size());
      if (to > from) std::memcpy(window_.data() + b * bucket_size_ + offset, run.data() + from, to - from);
    }
  }

  // Index buckets: pieces of the index stream, chained by big-endian bucket numbers.
  Status<TableCreateError> write_index() {
    BufferedWriter index_area(*data_, bucket_offset(data_buckets_));
    std::vector<std::uint8_t> index_bucket;
    for (std::uint64_t k = 0; k < index_buckets_; ++k) {
      index_bucket.assign(bucket_size_, 0);
      std::uint8_t* bucket = index_bucket.data();
      // The link at both places readers look for it.
      const std::int32_t next = k + 1 < index_buckets_ ? static_cast<std::int32_t>(data_buckets_ + k + 1) : -1;
      byte_order::store<std::int32_t>(bucket + ssm::kIndexLinkOtherAt, next, true);
      byte_order::store<std::int32_t>(bucket + ssm::kIndexLinkAt, next, true);
      const std::uint64_t from = k * index_piece_;
      const std::uint64_t n = std::min<std::uint64_t>(index_piece_, index_.size() - from);
      index_.read(from, std::span(bucket + ssm::kIndexBucketHeaderSize, n));
      index_area.append(index_bucket);
      TV_CHECK(index_area.flush_if_full());
    }
    return index_area.flush();
  }

  Status<TableCreateError> write_header() {
    const std::uint64_t string_buckets = strings_.count();
    const std::uint64_t nr_buckets = data_buckets_ + index_buckets_ + string_buckets;
    if (nr_buckets > INT32_MAX) {
      return fail(TableCreateError::io(fmt::format("StandardStMan {}: too many buckets for one file", name_)));
    }
    ssm::SsmHeader header;
    header.version = ssm::kHeaderVersion;
    header.bucket_size = layout_.bucket_size;
    header.nr_buckets = static_cast<std::uint32_t>(nr_buckets);
    header.nr_idx_buckets = static_cast<std::uint32_t>(index_buckets_);
    header.first_idx_bucket = static_cast<std::int32_t>(data_buckets_);
    header.idx_bucket_offset = index_buckets_ == 1 ? static_cast<std::int32_t>(ssm::kIndexBucketHeaderSize) : 0;
    header.last_string_bucket = string_buckets == 0 ? -1 : static_cast<std::int32_t>(nr_buckets - 1);
    header.index_length = static_cast<std::uint32_t>(index_.size());
    header.nr_indices = 1;
    header.big_endian = kBigEndian;
    auto head = ssm::encode_ssm_header(header);
    head.resize(ssm::kHeaderAreaSize, 0);
    return data_->write_at(0, head);
  }

  // The array file: a 16-byte header (version 0, the file's length), then the records.
  Status<TableCreateError> finish_array_file(FileStager& files, const std::string& data_name) {
    TV_CHECK(records_->flush());
    std::vector<std::uint8_t> file_header(ssm::kArrayFileHeaderSize, 0);
    byte_order::store<std::uint64_t>(file_header.data() + 4, records_->position(), kBigEndian);
    return TV_TRY(files.open_file(data_name + "i"))->write_at(0, file_header);
  }

  // Packed flag records and new references of the cells handed on as bytes, every byte of
  // which is written before it is read: kept at their largest, not zeroed per window.
  static std::uint8_t* at_least(std::vector<std::uint8_t>& buffer, std::uint64_t size) {
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
  }

  std::uint64_t nrow_;
  std::string_view name_;
  const TableDesc& desc_;
  CellSource& source_;
  const SsmLayout& layout_;
  std::uint64_t bucket_size_;
  std::uint64_t bucket_rows_;
  std::uint64_t data_buckets_;
  // Produced as the index buckets are written: a table of many rows has an index of
  // tens of megabytes that no window needs.
  const ssm::FreshIndexStream index_;
  std::uint64_t index_piece_;  // index bytes an index bucket holds
  std::uint64_t index_buckets_;
  StringBuckets strings_;
  std::optional<BufferedWriter> records_;
  SsmOutput out_;
  FileSink* data_ = nullptr;
  std::vector<std::size_t> pass_of_;
  bool has_records_ = false;
  std::vector<std::uint8_t> window_;
  std::vector<std::uint8_t> packed_records_, references_;
};

}  // namespace

CreateResult<tabledat::StandardStMan> write_ssm_files(std::uint64_t nrow, std::string_view name,
                                                       const TableDesc& desc, CellSource& source,
                                                       std::span<const std::size_t> columns, FileStager& files,
                                                       const std::string& data_name,
                                                       std::optional<std::uint32_t> kept_bucket_size) {
  const SsmLayout layout = TV_TRY(ssm_layout(name, desc, columns, nrow, kept_bucket_size));
  TV_CHECK(SsmFileWriter(nrow, name, desc, source, layout, columns.size()).write(files, data_name));
  return ssm_blob(name, layout);
}

// ---------------------------------------------------------------------------------------
// IncrementalStMan builder

std::vector<std::uint8_t> ism_blob(std::string_view name) {
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start("ISM", 3);
  w.put_string(name);
  w.put_object_end();
  return std::move(w).take();
}

CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       const std::vector<ColumnValues>& values,
                                                       std::span<const std::size_t> columns) {
  ListCellSource source(values);
  return build_ism_data(nrow, desc, source, columns);
}

CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       CellSource& source, std::span<const std::size_t> columns) {
  MemorySink data;
  TV_CHECK(write_ism_file(nrow, desc, source, columns, data));
  return std::move(data.bytes());
}

Status<TableCreateError> write_ism_file(std::uint64_t nrow, const TableDesc& desc, CellSource& source,
                                        std::span<const std::size_t> columns, FileSink& data,
                                        std::uint32_t bucket_size, bool bucket_size_asked) {
  std::vector<std::uint32_t> widths;
  std::uint64_t one_row = 4;  // a bucket of one row: the index word and per column n, row, offset, value
  for (std::size_t c : columns) {
    const ColumnDesc& col = desc.columns[c];
    if (col.is_array() || col.is_record()) return fail(TableCreateError::not_scalar(col.name));
    if (col.data_type == DataType::String) {
      return fail(TableCreateError::io(fmt::format("IncrementalStMan string column {} is not writable yet", col.name)));
    }
    widths.push_back(ism::value_width(col.data_type));
    one_row += 12 + widths.back();
  }
  // A kept bucket size too small for a row of these columns gives way to the default;
  // one the caller asked for is refused.
  if (!ism::IsmBucketPacker::fits_one_row(bucket_size, widths) && !bucket_size_asked) bucket_size = ism::kBucketSize;
  if (!ism::IsmBucketPacker::fits_one_row(bucket_size, widths)) {
    return fail(TableCreateError::io(fmt::format(
        "IncrementalStMan of {} columns: one row needs {} bytes, more than a bucket of {}", columns.size(),
        one_row, bucket_size)));
  }

  // Buckets go out as the packer fills them, one entry per run of equal values; the
  // header, which counts them, is written last.
  BufferedWriter out(data, ism::kHeaderAreaSize);
  std::vector<std::uint64_t> starts;
  std::vector<std::uint32_t> numbers;
  Status<TableCreateError> written;
  ism::IsmBucketPacker packer(kBigEndian, bucket_size, widths, 0,
                              [&](std::uint64_t first, std::uint64_t, std::span<const std::uint8_t> bucket) {
                                if (numbers.size() == UINT32_MAX) {
                                  written = fail(TableCreateError::io("IncrementalStMan: too many rows for one file"));
                                  return false;
                                }
                                starts.push_back(first);
                                numbers.push_back(static_cast<std::uint32_t>(numbers.size()));
                                out.append(bucket);
                                written = out.flush_if_full();
                                return written.has_value();
                              });
  std::vector<std::vector<std::uint8_t>> values(columns.size());
  std::vector<std::span<const std::uint8_t>> spans(columns.size());
  for (std::uint64_t at = 0; at < nrow; at += kCellRangeRows) {
    const std::uint64_t n = std::min(kCellRangeRows, nrow - at);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const ColumnDesc& col = desc.columns[columns[i]];
      values[i].clear();
      for (const RecordValue& v : TV_TRY(source.cells(columns[i], at, n))) {
        auto cell = ssm::encode_scalar_cell(kBigEndian, col.max_length, col.data_type, v);
        if (!cell) return fail(TableCreateError::io(encode_error(desc, col, cell.error().message())));
        cell->resize(widths[i], 0);
        values[i].insert(values[i].end(), cell->begin(), cell->end());
      }
      spans[i] = values[i];
    }
    if (!packer.add(spans, n)) return written;
  }
  if (!packer.finish()) return written;
  starts.push_back(nrow);
  out.append(ism::encode_ism_index(kBigEndian, starts, numbers));
  TV_CHECK(out.flush());

  ism::IsmHeader header;
  header.bucket_size = bucket_size;
  header.nr_buckets = static_cast<std::uint32_t>(numbers.size());
  header.big_endian = kBigEndian;
  std::vector<std::uint8_t> head = ism::encode_ism_header(header);
  head.resize(ism::kHeaderAreaSize, 0);
  return data.write_at(0, head);
}

// ---------------------------------------------------------------------------------------
// Tiled builder

namespace {

// The cells of one column in row order, fetched a range at a time.
class CellCursor {
 public:
  CellCursor(CellSource& source, std::size_t column, std::uint64_t nrow)
      : source_(source), column_(column), nrow_(nrow) {}

  // REQUIRES: row < nrow, and no row before the one last asked for.
  CreateResult<const RecordValue*> at(std::uint64_t row) {
    if (row < start_ || row >= start_ + range_.size()) {
      start_ = row;
      range_ = TV_TRY(source_.cells(column_, row, std::min(kCellRangeRows, nrow_ - row)));
    }
    return &range_[row - start_];
  }

 private:
  CellSource& source_;
  std::size_t column_;
  std::uint64_t nrow_;
  std::uint64_t start_ = 0;
  std::span<const RecordValue> range_;
};

}  // namespace

CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc,
                                      const std::vector<ColumnValues>& values,
                                      std::span<const std::size_t> columns) {
  ListCellSource source(values);
  const std::uint64_t nrow = columns.size() == 1 ? values[columns[0]].size() : 0;
  return build_tsm_data(type_name, seq, hypercolumn, desc, nrow, source, columns);
}

CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                      CellSource& source, std::span<const std::size_t> columns) {
  MemoryFiles files;
  TsmBuild out;
  out.tile_file_number = TV_TRY(write_tsm_files(type_name, seq, hypercolumn, desc, nrow, source, columns, files, "h"));
  out.header = std::move(*files.take("h"));
  // A column none of whose cells is written has no tile file.
  out.tiles = files.take(fmt::format("h_TSM{}", out.tile_file_number)).value_or(std::vector<std::uint8_t>{});
  return out;
}

namespace {

// One hypercube being written: its cell shape and tiles, and the table rows it holds
// (all rows when `rows` is empty, else those listed, ascending).
struct CubePlan {
  tsm::Shape cell_shape;
  std::vector<std::uint64_t> rows;
  std::uint64_t nrows = 0;
  tsm::TsmLayout layout;
  std::optional<tsm::Shape> tile_cell;  // absent: the cell shape
};

// Lays out a cube of cells of one shape (the column's requested tile shape applied).
CreateResult<CubePlan> plan_cube(const TableDesc& desc, const ColumnDesc& col, tsm::Shape cell_shape,
                                 std::uint64_t nrows, const KeptTiles& kept = {}) {
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  std::uint64_t cell_elements = 1;
  for (auto e : cell_shape) {
    if (e < 0 || __builtin_mul_overflow(cell_elements, static_cast<std::uint64_t>(e), &cell_elements)) {
      return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
    }
  }
  std::optional<tsm::TileRequest> request;
  if (const auto stored = kept.tile_for(cell_shape)) {
    if (auto r = tsm::requested_tile_shape(cell_shape, *stored)) request = std::move(*r);
  }
  if (!request && col.tile_shape) {
    auto r = tsm::requested_tile_shape(cell_shape, *col.tile_shape);
    if (!r) return fail(tiled_error(r.error()));
    request = std::move(*r);
  }
  if (!tsm::is_tileable(col.data_type) || !tsm::element_bits(col.data_type) ||
      !types::element_kind_of(col.data_type) ||
      (col.data_type == DataType::Bool && !cell_shape.empty() && cell_elements < 1)) {
    return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
  }
  auto layout = request ? tsm::tsm_layout_with_rows(cell_shape, request->tile_cell_shape, col.data_type, nrows,
                                                    request->rows_per_tile)
                        : tsm::tsm_layout(cell_shape, col.data_type, nrows);
  if (!layout) return fail(tiled_error(layout.error()));
  CubePlan plan;
  plan.cell_shape = std::move(cell_shape);
  plan.nrows = nrows;
  plan.layout = *layout;
  if (request) plan.tile_cell = request->tile_cell_shape;
  return plan;
}

// Writes the tiles of one cube, a slab of rows of one row of tiles at a time: the whole
// row of tiles when it fits slab_bytes (written in one piece), else a multiple of 8 rows
// (so that a Bool slab starts at a byte of each tile), each tile's part written at its
// place. Rows past the last one stay zero, as do the edges of tiles that overhang the cell.
Status<TableCreateError> write_cube_tiles(const TableDesc& desc, std::size_t column, const CubePlan& cube,
                                          std::uint64_t nrow, CellSource& source, FileSink& tiles,
                                          std::uint64_t slab_bytes) {
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  std::uint64_t cell_elements = 1;
  for (auto e : cube.cell_shape) cell_elements *= static_cast<std::uint64_t>(e);  // checked by plan_cube
  const auto element_kind = types::element_kind_of(col.data_type);
  auto composer = tsm::TileComposer::make(cube.cell_shape, cube.tile_cell, col.data_type, cube.layout.rows_per_tile);
  if (!composer) return fail(tiled_error(composer.error()));
  const std::uint64_t rows_per_tile = cube.layout.rows_per_tile;
  const std::uint64_t tiles_per_cell = composer->tiles_per_cell();
  const std::uint64_t tile_size = composer->tile_size();
  const std::uint64_t row_bytes = tiles_per_cell * tile_size;  // fits: checked by the composer
  const std::uint64_t row_tiles = cube.layout.file_length() / std::max<std::uint64_t>(row_bytes, 1);
  std::uint64_t slab_rows = rows_per_tile;
  if (row_bytes > slab_bytes) {
    const std::uint64_t per_8_rows = std::max<std::uint64_t>(1, tiles_per_cell * composer->slab_part_bytes(8));
    slab_rows = std::min(rows_per_tile, 8 * std::max<std::uint64_t>(1, slab_bytes / per_8_rows));
  }
  CellCursor cells(source, column, nrow);
  std::vector<std::uint8_t> slab;
  // Tiles that hold whole cells, one after the other, are the cells' bytes back to back:
  // a row of tiles whose cells the source holds as bytes is written straight from them.
  const std::uint64_t cell_bytes = cell_elements * (col.data_type == DataType::Bool ? 0 : *tsm::element_bits(col.data_type) / 8);
  const bool whole_cells = col.data_type != DataType::Bool && cube.rows.empty() && tiles_per_cell == 1 &&
                           (!cube.tile_cell || *cube.tile_cell == cube.cell_shape) && cell_bytes > 0 &&
                           tile_size == rows_per_tile * cell_bytes;
  std::vector<std::uint8_t> zeros;
  inplace::WindowWriter direct([&](std::uint64_t at, std::span<const std::uint8_t> bytes) -> Status<inplace::InplaceError> {
    if (auto written = tiles.write_at(at, bytes); !written) return fail(inplace::InplaceError::sink(written.error().message()));
    return {};
  });
  for (std::uint64_t v = 0; v < row_tiles; ++v) {
    const std::uint64_t first_row = v * rows_per_tile;
    const std::uint64_t in_tile = first_row < cube.nrows ? std::min(rows_per_tile, cube.nrows - first_row) : 0;
    if (whole_cells && in_tile > 0) {
      if (const auto bytes = source.cell_bytes(column, first_row, in_tile);
          bytes && bytes->bytes.size() == in_tile * cell_bytes) {
        auto added = direct.add(v * row_bytes, bytes->bytes);
        if (added && in_tile < rows_per_tile) {
          // The unused rows of the last row of tiles.
          zeros.assign((rows_per_tile - in_tile) * cell_bytes, 0);
          added = direct.add(v * row_bytes + in_tile * cell_bytes, zeros);
        }
        // Bytes that the source's next call may overwrite are written before it.
        if (added && !bytes->lasting) added = direct.finish();
        if (!added) return fail(TableCreateError::io(added.error().message()));
        continue;
      }
    }
    for (std::uint64_t w0 = 0; w0 < rows_per_tile; w0 += slab_rows) {
      const std::uint64_t rows = std::min(slab_rows, rows_per_tile - w0);
      const std::uint64_t part = composer->slab_part_bytes(rows);
      slab.assign(tiles_per_cell * part, 0);
      const std::uint64_t first = v * rows_per_tile + w0;
      for (std::uint64_t w = 0; w < rows && first + w < cube.nrows; ++w) {
        const std::uint64_t row = cube.rows.empty() ? first + w : cube.rows[first + w];
        const auto* a = TV_TRY(cells.at(row))->get_if<ArrayValue>();
        if (a == nullptr) {
          return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected an array value", desc.name, col.name)));
        }
        if (col.data_type == DataType::Bool) {
          if (!std::holds_alternative<std::vector<types::BoolElem>>(a->data.storage())) {
            return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected a bool array value", desc.name, col.name)));
          }
        } else if (a->data.kind() != *element_kind) {
          // Only such cells encode to the cell's byte size.
          return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
        }
        if (a->data.size() != cell_elements && is_unwritten_array(*a)) {
          return fail(TableCreateError::not_scalar(fmt::format(
              "column {}: row {} was never written, and its TiledColumnStMan holds a cell in every row (write "
              "every cell, give the column a fixed shape, or store it with TiledShapeStMan)", col.name, row)));
        }
        if (a->data.size() != cell_elements) {
          // One hypercube holds cells of one shape, and a TiledColumnStMan has one cube.
          const tsm::Shape cube_cells(cube.cell_shape.rbegin(), cube.cell_shape.rend());
          const tsm::Shape shape(a->shape.begin(), a->shape.end());
          return fail(TableCreateError::not_scalar(
              fmt::format("column {}: row {}: a cell of shape {} in a hypercube of cells of shape {}", col.name, row,
                          types::debug_text(shape), types::debug_text(cube_cells))));
        }
        auto bytes = tsm::tsm_encode_cell(kBigEndian, col.data_type, *a);
        if (!bytes) return fail(tiled_error(bytes.error()));
        if (auto placed = composer->place_in_slab(slab, rows, w, *bytes); !placed) return fail(tiled_error(placed.error()));
      }
      if (rows == rows_per_tile) {
        TV_CHECK(tiles.write_at(v * row_bytes, slab));
        continue;
      }
      const std::uint64_t in_tile_at = composer->slab_part_bytes(w0 + rows) - part;
      for (std::uint64_t t = 0; t < tiles_per_cell; ++t) {
        TV_CHECK(tiles.write_at(v * row_bytes + t * tile_size + in_tile_at, std::span(slab).subspan(t * part, part)));
      }
    }
  }
  if (auto written = direct.finish(); !written) return fail(TableCreateError::io(written.error().message()));
  return {};
}

// The cubes of a TiledShapeStMan column without a fixed shape: one per distinct cell
// shape, in the order of first occurrence; never-written rows belong to none. Gives the
// cubes and the per-stretch maps of the header.
struct ShapeCubes {
  std::vector<CubePlan> cubes;
  std::vector<std::uint32_t> row_map, cube_map, position_map;
};
CreateResult<ShapeCubes> shape_cubes(const TableDesc& desc, std::size_t column, std::uint64_t nrow,
                                     CellSource& source, const KeptTiles& kept) {
  const ColumnDesc& col = desc.columns[column];
  ShapeCubes out;
  std::vector<tsm::Shape> shapes;
  CellCursor cells(source, column, nrow);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    const auto* a = TV_TRY(cells.at(row))->get_if<ArrayValue>();
    std::uint32_t cube = 0;
    if (a != nullptr && !is_unwritten_array(*a)) {
      const tsm::Shape shape(a->shape.rbegin(), a->shape.rend());
      auto it = std::find(shapes.begin(), shapes.end(), shape);
      if (it == shapes.end()) {
        if (!shapes.empty() && shape.size() != shapes.front().size()) {
          return fail(TableCreateError::not_scalar(fmt::format(
              "column {}: row {}: a cell of {} dimensions among cells of {}; one tiled column holds cells of one "
              "dimensionality", col.name, row, shape.size(), shapes.front().size())));
        }
        shapes.push_back(shape);
        out.cubes.push_back(CubePlan{shape, {}, 0, {}, std::nullopt});
        it = shapes.end() - 1;
      }
      cube = static_cast<std::uint32_t>(it - shapes.begin()) + 1;
      out.cubes[cube - 1].rows.push_back(row);
    }
    const std::uint32_t position = cube == 0 ? 0 : static_cast<std::uint32_t>(out.cubes[cube - 1].rows.size() - 1);
    if (!out.cube_map.empty() && out.cube_map.back() == cube) {
      out.row_map.back() = static_cast<std::uint32_t>(row);
      out.position_map.back() = position;
    } else {
      out.row_map.push_back(static_cast<std::uint32_t>(row));
      out.cube_map.push_back(cube);
      out.position_map.push_back(position);
    }
  }
  for (auto& cube : out.cubes) {
    auto rows = std::move(cube.rows);
    cube = TV_TRY(plan_cube(desc, col, std::move(cube.cell_shape), rows.size(), kept));
    cube.rows = std::move(rows);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> default_cell_tile(const std::vector<std::int64_t>& cell_shape) {
  std::vector<std::int64_t> tile = cell_shape;
  auto elements = [&] {
    std::uint64_t n = 1;
    for (auto e : tile) n = n > UINT64_MAX / static_cast<std::uint64_t>(e) ? UINT64_MAX : n * static_cast<std::uint64_t>(e);
    return n;
  };
  while (!tile.empty() && elements() > kCellTileElements) {
    auto largest = std::max_element(tile.begin(), tile.end());
    *largest = (*largest + 1) / 2;
  }
  return tile;
}

std::optional<std::vector<std::int64_t>> KeptTiles::tile_for(const std::vector<std::int64_t>& cell_shape) const {
  for (const auto& [cell, tile] : cube_tiles) {
    if (cell == cell_shape) return tile;
  }
  // A TiledShapeStMan tiles a new cell shape by its default tile shape, unless that is the
  // stand-in of one element per cell axis written while no cell extents were known.
  if (!default_tile || default_tile->size() != cell_shape.size() + 1) return std::nullopt;
  const bool stand_in = std::all_of(default_tile->begin(), default_tile->end() - 1, [](std::int64_t e) { return e == 1; });
  if (stand_in) return std::nullopt;
  return default_tile;
}

namespace {

// A kept default tile shape that still fits cells of `cell_shape` (an entry per cell axis
// and one for the rows).
std::optional<tsm::Shape> kept_default_tile(const KeptTiles& kept, const tsm::Shape& cell_shape) {
  if (kept.default_tile && kept.default_tile->size() == cell_shape.size() + 1) return kept.default_tile;
  return std::nullopt;
}

// The fields every tiled header of one column starts with.
template <class Params>
void set_header_basics(Params& p, std::string_view hypercolumn, std::uint64_t nrow, std::uint32_t seq, DataType type) {
  p.hypercolumn = std::string(hypercolumn);
  p.row_count = nrow;
  p.sequence_number = seq;
  p.element_type = type;
  p.tiledstman_v1 = kBigEndian;
}

// Whether tiles of `tile` over a cell of `cell` (first axis fastest) hold whole planes:
// the tile spans the first axes whole and is 1 along the others, so that the tiles
// follow one another in the cell's own element order.
bool whole_planes(const tsm::Shape& cell, const tsm::Shape& tile) {
  if (tile.size() != cell.size()) return false;
  std::size_t k = 0;
  while (k < cell.size() && tile[k] == cell[k]) ++k;
  return std::all_of(tile.begin() + static_cast<std::ptrdiff_t>(k), tile.end(), [](std::int64_t e) { return e == 1; });
}

// A TiledCellStMan column: the cell of its one row is the hypercube, in tile file 0.
CreateResult<std::uint32_t> write_cell_tiles(std::uint32_t seq, std::string_view hypercolumn, const TableDesc& desc,
                                             std::uint64_t nrow, CellSource& source, std::size_t column,
                                             FileStager& files, const std::string& data_name,
                                             const KeptTiles& kept) {
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  if (nrow > 1) {
    return fail(TableCreateError::io(fmt::format(
        "column {}: a TiledCellStMan of {} rows is not supported (one cell, one hypercube)", col.name, nrow)));
  }
  // The cell is fetched as a value only when its shape or its tiles need it.
  const ArrayValue* array = nullptr;
  bool fetched = false;
  auto fetch = [&]() -> Status<TableCreateError> {
    if (fetched || nrow != 1) return {};
    fetched = true;
    const RecordValue* cell = TV_TRY(CellCursor(source, column, nrow).at(0));
    array = cell->get_if<ArrayValue>();
    return {};
  };
  tsm::Shape cell_shape;
  if (col.shape && !col.shape->empty()) {
    cell_shape = *col.shape;
  } else {
    TV_CHECK(fetch());
    if (array) cell_shape.assign(array->shape.rbegin(), array->shape.rend());
  }
  if (std::any_of(cell_shape.begin(), cell_shape.end(), [](std::int64_t e) { return e < 1; })) {
    return fail(TableCreateError::io(fmt::format("column {}: a hypercube of shape {} has an axis of length 0",
                                                 col.name, types::debug_text(cell_shape))));
  }
  tsm::Shape tile = default_cell_tile(cell_shape);
  if (const auto stored = kept.tile_for(cell_shape); stored && stored->size() == cell_shape.size()) {
    tile = *stored;
  } else if (col.tile_shape) {
    auto r = tsm::requested_tile_shape(cell_shape, *col.tile_shape);
    if (!r) return fail(tiled_error(r.error()));
    tile = r->tile_cell_shape;
  }
  tsm::TsmCellHeaderParams p;
  set_header_basics(p, hypercolumn, nrow, seq, col.data_type);
  p.cell_shape = cell_shape;
  p.tile_shape = tile;
  if (nrow == 1) {
    auto composer = tsm::TileComposer::make(cell_shape, tile, col.data_type, 1);
    if (!composer) return fail(tiled_error(composer.error()));
    const std::uint64_t file_length = composer->tiles_per_cell() * composer->slab_part_bytes(1);
    if (!kBigEndian && whole_planes(cell_shape, tile) && col.data_type != DataType::Bool) {
      // Tiles of whole planes follow one another in the cell's own order: the tile file
      // is the cell's bytes, written straight from a source that holds them so.
      if (const auto bytes = source.cell_bytes(column, 0, 1); bytes && bytes->bytes.size() == file_length) {
        TV_CHECK(TV_TRY(files.open_file(fmt::format("{}_TSM0", data_name)))->write_at(0, bytes->bytes));
        p.data_file_length = file_length;
        auto header = tsm::tsm_cell_header(p);
        if (!header) return fail(tiled_error(header.error()));
        TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
        return 0u;
      }
    }
    TV_CHECK(fetch());
    if (!array) {
      return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected an array value", desc.name, col.name)));
    }
    auto bytes = tsm::tsm_encode_cell(kBigEndian, col.data_type, *array);
    if (!bytes) return fail(tiled_error(bytes.error()));
    std::vector<std::uint8_t> tiles(composer->tiles_per_cell() * composer->slab_part_bytes(1), 0);
    if (auto placed = composer->place_in_slab(tiles, 1, 0, *bytes); !placed) return fail(tiled_error(placed.error()));
    TV_CHECK(TV_TRY(files.open_file(fmt::format("{}_TSM0", data_name)))->write_at(0, tiles));
    p.data_file_length = tiles.size();
  }
  auto header = tsm::tsm_cell_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return 0u;
}

// A TiledShapeStMan none of whose cells is written: the header alone, keeping the
// dimensionality and default tile shape given (a stored manager's), else those the
// column's description implies.
CreateResult<std::uint32_t> write_unwritten_shape(std::uint32_t seq, std::string_view hypercolumn,
                                                  const ColumnDesc& col, std::uint64_t nrow,
                                                  const std::optional<std::vector<std::int64_t>>& default_tile,
                                                  FileStager& files, const std::string& data_name,
                                                  const std::function<TableCreateError(const tsm::TsmError&)>& tiled_error) {
  tsm::TsmUnwrittenHeaderParams p;
  set_header_basics(p, hypercolumn, nrow, seq, col.data_type);
  if (default_tile) {
    p.dimensions = static_cast<std::int32_t>(default_tile->size());
    p.default_tile_shape = *default_tile;
  } else if (col.ndim > 0) {
    // Unknown cell extents: one element along each cell axis, many rows per tile.
    const auto n = static_cast<std::size_t>(col.ndim);
    p.dimensions = col.ndim + 1;
    p.default_tile_shape.assign(n, 1);
    p.default_tile_shape.push_back(static_cast<std::int64_t>(kCellTileElements));
    if (col.tile_shape) {
      for (std::size_t i = 0; i <= n && i < col.tile_shape->size(); ++i) p.default_tile_shape[i] = (*col.tile_shape)[i];
    }
  }
  auto header = tsm::tsm_unwritten_shape_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return 1u;
}

}  // namespace

Status<TableCreateError> check_storable(const TableDesc& desc, const ColumnDesc& column) {
  const bool tiled = column.data_manager_type == tsm::kTiledShapeStMan ||
                     column.data_manager_type == tsm::kTiledColumnStMan;
  if (!tiled || !column.shape || column.shape->empty()) return {};
  TV_TRY(plan_cube(desc, column, *column.shape, 1));
  return {};
}

CreateResult<std::uint32_t> write_tsm_files(std::string_view type_name, std::uint32_t seq,
                                            std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                            CellSource& source, std::span<const std::size_t> columns,
                                            FileStager& files, const std::string& data_name,
                                            std::uint64_t slab_bytes,
                                            const KeptTiles& kept_tiles) {
  if (columns.size() != 1) {
    return fail(TableCreateError::io(fmt::format("{} with {} columns is not supported (one array column per group)",
                                                 type_name, columns.size())));
  }
  const std::size_t column = columns[0];
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  if (type_name == tsm::kTiledCellStMan) return write_cell_tiles(seq, hypercolumn, desc, nrow, source, column, files, data_name, kept_tiles);
  if (type_name != tsm::kTiledShapeStMan && type_name != tsm::kTiledColumnStMan) {
    return fail(tiled_error(tsm::TsmError::unexpected_object(std::string(tsm::kTiledColumnStMan), std::string(type_name))));
  }
  if (nrow > UINT32_MAX && type_name == tsm::kTiledShapeStMan) {
    return fail(tiled_error(tsm::TsmError::bad_geometry({}, {})));
  }

  // A TiledShapeStMan column without a fixed shape keeps one hypercube per cell shape;
  // one shape over every row is the single-cube layout below.
  const bool fixed = col.shape && !col.shape->empty();
  if (type_name == tsm::kTiledShapeStMan && !fixed && nrow == 0) {
    return write_unwritten_shape(seq, hypercolumn, col, nrow, kept_tiles.default_tile, files, data_name, tiled_error);
  }
  if (type_name == tsm::kTiledShapeStMan && !fixed && nrow > 0) {
    ShapeCubes shaped = TV_TRY(shape_cubes(desc, column, nrow, source, kept_tiles));
    if (shaped.cubes.empty()) {
      return write_unwritten_shape(seq, hypercolumn, col, nrow, kept_tiles.default_tile, files, data_name, tiled_error);
    }
    if (shaped.cubes.size() != 1 || shaped.cube_map.size() != 1) {
      tsm::TsmShapeHeaderParams p;
      p.hypercolumn = std::string(hypercolumn);
      p.row_count = nrow;
      p.sequence_number = seq;
      p.element_type = col.data_type;
      p.tiledstman_v1 = kBigEndian;
      for (std::size_t k = 0; k < shaped.cubes.size(); ++k) {
        const CubePlan& cube = shaped.cubes[k];
        FileSink& tiles = *TV_TRY(files.open_file(fmt::format("{}_TSM{}", data_name, k + 1)));
        TV_CHECK(write_cube_tiles(desc, column, cube, nrow, source, tiles, slab_bytes));
        p.cubes.push_back({cube.cell_shape, cube.tile_cell.value_or(cube.cell_shape), cube.nrows,
                           cube.layout.rows_per_tile, cube.layout.file_length()});
      }
      p.row_map = std::move(shaped.row_map);
      p.cube_map = std::move(shaped.cube_map);
      p.position_map = std::move(shaped.position_map);
      p.default_tile_shape = kept_default_tile(kept_tiles, shaped.cubes.front().cell_shape);
      auto header = tsm::tsm_shape_header(p);
      if (!header) return fail(tiled_error(header.error()));
      TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
      return 1u;
    }
  }

  // The cell shape: the fixed one, else that of the first cell with axes.
  tsm::Shape cell_shape;
  if (fixed) {
    cell_shape = *col.shape;
  } else {
    CellCursor cells(source, column, nrow);
    for (std::uint64_t row = 0; row < nrow; ++row) {
      const auto* a = TV_TRY(cells.at(row))->get_if<ArrayValue>();
      if (a != nullptr && !a->shape.empty() && !is_unwritten_array(*a)) {
        cell_shape.assign(a->shape.rbegin(), a->shape.rend());
        break;
      }
    }
  }
  const CubePlan cube = TV_TRY(plan_cube(desc, col, cell_shape, nrow, kept_tiles));
  FileSink& tiles = *TV_TRY(files.open_file(fmt::format("{}_TSM{}", data_name, type_name == tsm::kTiledShapeStMan ? 1 : 0)));
  TV_CHECK(write_cube_tiles(desc, column, cube, nrow, source, tiles, slab_bytes));

  tsm::TsmHeaderParams p;
  p.tile_cell_shape = cube.tile_cell;
  p.manager_type = std::string(type_name);
  p.hypercolumn = std::string(hypercolumn);
  p.cell_shape = cell_shape;
  p.row_count = nrow;
  p.data_file_length = cube.layout.file_length();
  p.rows_per_tile = cube.layout.rows_per_tile;
  p.sequence_number = seq;
  p.element_type = col.data_type;
  p.tiledstman_v1 = kBigEndian;
  p.default_tile_shape = kept_default_tile(kept_tiles, cell_shape);
  auto header = tsm::tsm_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return type_name == tsm::kTiledShapeStMan ? 1u : 0u;
}

// ---------------------------------------------------------------------------------------
// Managers and values

CreateResult<ManagerFiles> build_manager(const ManagerPlan& plan, std::uint64_t nrow, const TableDesc& desc,
                                         CellSource& source) {
  ManagerFiles out;
  const std::uint32_t seq = plan.seq;
  out.blob.type_name = plan.type_name;
  out.blob.seq = seq;
  std::string data_name = fmt::format("table.f{}", seq);
  std::vector<std::size_t> columns = plan.columns;
  if (plan.type_name == "StandardStMan") {
    const auto kept = plan.bucket_size;
    const SsmLayout layout = TV_TRY(ssm_layout(plan.name, desc, columns, nrow, kept));
    if (plan.bucket_size_asked && kept && layout.bucket_size != *kept) {
      return fail(TableCreateError::io(fmt::format(
          "StandardStMan {}: a bucket of {} bytes cannot hold its columns (at least {} bytes and a row of each)",
          plan.name, *kept, kMinBucketSize)));
    }
    out.blob.blob = tabledat::write_standard_stman(ssm_blob(plan.name, layout));
    out.write = [=, &desc, &source, name = plan.name](FileStager& files) -> Status<TableCreateError> {
      TV_TRY(write_ssm_files(nrow, name, desc, source, columns, files, data_name, kept));
      return {};
    };
  } else if (plan.type_name == "IncrementalStMan") {
    out.blob.blob = ism_blob(plan.name);
    const std::uint32_t bucket_size = plan.bucket_size.value_or(ism::kBucketSize);
    const bool asked = plan.bucket_size_asked;
    out.write = [=, &desc, &source](FileStager& files) -> Status<TableCreateError> {
      return write_ism_file(nrow, desc, source, columns, *TV_TRY(files.open_file(data_name)), bucket_size, asked);
    };
  } else if (has_empty_blob(plan.type_name)) {
    out.write = [=, &desc, &source, type = plan.type_name, name = plan.name,
                 kept_tiles = plan.kept_tiles](FileStager& files) -> Status<TableCreateError> {
      TV_TRY(write_tsm_files(type, seq, name, desc, nrow, source, columns, files, data_name, kTileSlabBytes,
                             kept_tiles));
      return {};
    };
  } else {
    return fail(TableCreateError::io(fmt::format("unsupported data-manager type {}", plan.type_name)));
  }
  return out;
}

CreateResult<std::uint64_t> conform_values(const TableDesc& desc, std::vector<ColumnValues>& values) {
  if (values.size() != desc.columns.size()) {
    return fail(TableCreateError::missing_values(
        fmt::format("{} columns, {} value lists", desc.columns.size(), values.size())));
  }
  const std::uint64_t nrow = values.empty() ? 0 : values[0].size();
  for (std::size_t c = 0; c < values.size(); ++c) {
    if (values[c].size() != nrow) {
      return fail(TableCreateError::row_count_mismatch(desc.columns[c].name, values[c].size(), nrow));
    }
  }
  for (std::size_t c = 0; c < values.size(); ++c) {
    const ColumnDesc& col = desc.columns[c];
    for (std::uint64_t row = 0; row < nrow; ++row) {
      auto cell = conform_cell(col, std::move(values[c][row]));
      if (!cell) {
        return fail(TableCreateError::not_scalar(fmt::format("{}.{}: row {}: {}", desc.name, col.name, row, cell.error().message())));
      }
      values[c][row] = std::move(*cell);
    }
  }
  return nrow;
}

// ---------------------------------------------------------------------------------------
// Writing the directory

bool is_data_file_name(std::string_view name) {
  constexpr std::string_view prefix = "table.f";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  auto digits = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  if (!digits(name)) return false;
  if (name.empty() || name == "i") return true;
  if (!name.starts_with("_TSM")) return false;
  name.remove_prefix(4);
  return digits(name) && name.empty();
}

namespace {

// A temporary file being written by a builder.
class TemporarySink final : public FileSink {
 public:
  TemporarySink(datafile::Fd fd, std::string temporary, std::string target)
      : fd(std::move(fd)), temporary(std::move(temporary)), target(std::move(target)) {}

  // Zeros past everything written so far are not written: the file reads as zeros
  // there (its blocks reserved, or a hole), so the default cells of a new table of many
  // rows cost no writing. `finish` gives the file its whole length.
  Status<TableCreateError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    reserve(offset, bytes.size());
    const std::uint64_t end = offset + bytes.size();
    length_ = std::max(length_, end);
    if (offset >= written_ && all_zero(bytes)) return {};
    if (auto written = datafile::pwrite_all(fd.get(), bytes, offset); !written) {
      return fail(TableCreateError::os(temporary, written.error().code));
    }
    written_ = std::max(written_, end);
    return {};
  }

  // The file at its whole length, zeros past the last bytes written.
  Status<TableCreateError> finish() {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(TableCreateError::os(temporary, errno));
    if (static_cast<std::uint64_t>(st.st_size) < length_ && ::ftruncate(fd.get(), static_cast<off_t>(length_)) != 0) {
      return fail(TableCreateError::os(temporary, errno));
    }
    return {};
  }

  Status<TableCreateError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    auto got = datafile::pread_full(fd.get(), out, offset);
    if (!got) return fail(TableCreateError::os(temporary, got.error().code));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*got), out.end(), 0);
    return {};
  }

  datafile::Fd fd;
  std::string temporary;
  std::string target;

 private:
  // The blocks of a large write past the end written so far are allocated first.
  void reserve(std::uint64_t offset, std::uint64_t length) {
    constexpr std::uint64_t kReserveFrom = std::uint64_t{256} << 10;
    if (length >= kReserveFrom && offset + length > reserved_ && datafile::allocate_ahead(fd.get(), offset, length))
      reserved_ = offset + length;
  }

  static bool all_zero(std::span<const std::uint8_t> bytes) {
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w != 0) return false;
    }
    for (; i < bytes.size(); ++i) {
      if (bytes[i] != 0) return false;
    }
    return true;
  }

  std::uint64_t reserved_ = 0;
  std::uint64_t written_ = 0;  // the end of the bytes written
  std::uint64_t length_ = 0;   // the end of the bytes given, zeros included
};

// The new files of a table, each first written under a temporary name beside its
// target; renamed into place by commit(), removed when dropped uncommitted.
class StagedTable final : public FileStager {
 public:
  ~StagedTable() {
    for (const auto& s : staged_) (void)::unlink(s.temporary.c_str());
    // A directory this creation made stays only when the table was written.
    for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) (void)::rmdir(it->c_str());
  }

  Status<TableCreateError> open(const std::string& dir) {
    dir_ = dir;
    std::vector<std::string> missing;
    std::filesystem::path p(dir);
    while (!p.empty()) {
      struct stat st {};
      if (::stat(p.c_str(), &st) == 0) break;
      if (errno != ENOENT) return fail(TableCreateError::os(p.string(), errno));
      missing.push_back(p.string());
      if (p == p.parent_path()) break;
      p = p.parent_path();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(TableCreateError::os(*it, errno));
      created_dirs_.push_back(*it);
    }
    return {};
  }

  std::string path_of(std::string_view name) const { return fmt::format("{}/{}", dir_, name); }

  Status<TableCreateError> stage_bytes(const std::string& name, std::span<const std::uint8_t> bytes) {
    FileSink& sink = *TV_TRY(open_file(name));
    TV_CHECK(sink.write_at(0, bytes));
    return close_files();
  }

  // A new file of the table, written by position until close_files().
  CreateResult<FileSink*> open_file(const std::string& name) override {
    for (auto& open : open_) {
      if (open->target == path_of(name)) return open.get();
    }
    const std::string target = path_of(name);
    auto [fd, temporary] = TV_TRY(new_temporary(target));
    names_.insert(name);
    return open_.emplace_back(std::make_unique<TemporarySink>(std::move(fd), std::move(temporary), target)).get();
  }

  // Finishes the files opened since the last call.
  Status<TableCreateError> close_files() {
    std::vector<std::unique_ptr<TemporarySink>> open = std::move(open_);
    open_.clear();
    for (auto& sink : open) {
      TV_CHECK(sink->finish());
      TV_CHECK(finish_temporary(std::move(sink->fd), sink->temporary, sink->target));
    }
    return {};
  }

  // An existing file under a name of the new table: left in place when it is the
  // target, else linked (or copied) to a temporary of the target.
  Status<TableCreateError> stage_existing(const std::string& name, const std::string& source) {
    const std::string target = path_of(name);
    names_.insert(name);
    if (source == target) return {};
    auto [fd, temporary] = TV_TRY(new_temporary(target));
    // A hard link costs nothing; file systems without links get a copy.
    fd = datafile::Fd();
    (void)::unlink(temporary.c_str());
    if (::link(source.c_str(), temporary.c_str()) == 0) return {};
    fd = TV_TRY(new_temporary_at(temporary));
    datafile::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!in.valid()) return fail(TableCreateError::os(source, errno));
    for (;;) {
      const ssize_t n = ::copy_file_range(in.get(), nullptr, fd.get(), nullptr, 1 << 30, 0);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(TableCreateError::os(temporary, errno));
      }
    }
    return finish_temporary(std::move(fd), temporary, target);
  }

  // Renames the staged files into place (table.dat last), removes the data files of the
  // old layout that the new table does not use, and makes table.lock when missing.
  Result<std::vector<std::string>, TableCreateError> commit(std::span<const std::uint8_t> table_dat) {
    TV_CHECK(stage_bytes("table.dat", table_dat));
    std::vector<std::string> paths;
    const auto gate = flushgate::gate(dir_);
    std::unique_lock<flushgate::Gate> hold(*gate);
    for (auto& s : staged_) {
      if (auto placed = datafile::replace_file(s.temporary, s.target); !placed) {
        return fail(TableCreateError::os(s.target, placed.error().code));
      }
      s.temporary.clear();
    }
    staged_.clear();
    created_dirs_.clear();
    for (const auto& name : names_) paths.push_back(path_of(name));
    remove_stale();
    struct stat st {};
    if (::stat(path_of("table.lock").c_str(), &st) != 0) {
      (void)lockfile::posix::attach(dir_, 5, lockfile::LockMode::Auto, true);
    }
    return paths;
  }

 private:
  struct Staged {
    std::string temporary;
    std::string target;
  };

  // A new temporary beside target, never an existing file; table.dat is renamed last,
  // so it is kept at the end of the list.
  Result<std::pair<datafile::Fd, std::string>, TableCreateError> new_temporary(const std::string& target) {
    for (;;) {
      std::string temporary = datafile::temporary_path(target, datafile::write_atomic_seq.fetch_add(1));
      datafile::Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.valid()) {
        staged_.push_back({temporary, target});
        if (!target.ends_with("/table.dat")) {
          auto dat = std::find_if(staged_.begin(), staged_.end(), [](const Staged& s) { return s.target.ends_with("/table.dat"); });
          if (dat != staged_.end() && dat + 1 != staged_.end()) std::iter_swap(dat, staged_.end() - 1);
        }
        return std::pair{std::move(fd), std::move(temporary)};
      }
      if (errno != EEXIST) return fail(TableCreateError::os(temporary, errno));
    }
  }

  Result<datafile::Fd, TableCreateError> new_temporary_at(const std::string& temporary) {
    datafile::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return fail(TableCreateError::os(temporary, errno));
    return fd;
  }

  // The replaced file's permission bits, then close.
  Status<TableCreateError> finish_temporary(datafile::Fd fd, const std::string& temporary, const std::string& target) {
    struct stat old {};
    if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 0777) != 0) {
      return fail(TableCreateError::os(temporary, errno));
    }
    if (::close(fd.release()) != 0) return fail(TableCreateError::os(temporary, errno));
    return {};
  }

  void remove_stale() const {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (is_data_file_name(name) && !names_.contains(std::string(name))) stale.emplace_back(name);
    }
    ::closedir(d);
    for (const auto& name : stale) (void)datafile::remove_file(path_of(name));
  }

  std::string dir_;
  std::vector<Staged> staged_;
  std::vector<std::unique_ptr<TemporarySink>> open_;
  std::vector<std::string> created_dirs_;
  std::set<std::string> names_;  // file names of the new table
};

CreateResult<std::vector<std::uint8_t>> table_dat_bytes(const TableDesc& desc, std::uint64_t nrow,
                                                        const std::vector<tabledat::DmBlob>& blobs,
                                                        const ManagerAssignment& assignment) {
  if (nrow >= tabledat::kMaxWritableRows) {
    return fail(TableCreateError::io("row count exceeds the u32 range of a v2 ColumnSet"));
  }
  auto bytes = tabledat::build_table_dat_with_seq_count(kBigEndian, nrow, desc, blobs, assignment.column_seq,
                                                         assignment.seq_count);
  if (!bytes) return fail(TableCreateError::io(bytes.error()));
  return std::move(*bytes);
}

Status<TableCreateError> stage_manager(StagedTable& staged, ManagerFiles& files) {
  for (auto& [name, bytes] : files.files) {
    TV_CHECK(staged.stage_bytes(name, bytes));
    std::vector<std::uint8_t>().swap(bytes);
  }
  for (const auto& [name, source] : files.kept) TV_CHECK(staged.stage_existing(name, source));
  if (files.write) {
    TV_CHECK(files.write(staged));
    TV_CHECK(staged.close_files());
  }
  return {};
}

}  // namespace

CreateResult<std::vector<std::string>> create_table(const std::string& dir, const TableDesc& desc,
                                                    std::vector<ColumnValues> values) {
  const std::uint64_t nrow = TV_TRY(conform_values(desc, values));
  const ManagerAssignment assignment = assign_data_managers(desc);
  std::vector<ManagerFiles> managers;
  std::vector<tabledat::DmBlob> blobs;
  ListCellSource source(values);
  for (const ManagerPlan& plan : assignment.managers) {
    managers.push_back(TV_TRY(build_manager(plan, nrow, desc, source)));
    blobs.push_back(managers.back().blob);
  }
  const auto dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  for (auto& m : managers) TV_CHECK(stage_manager(staged, m));
  return staged.commit(dat);
}

CreateResult<TableFiles> build_table_files(const TableDesc& desc, std::uint64_t nrow, CellSource& source) {
  const ManagerAssignment assignment = assign_data_managers(desc);
  TableFiles out;
  std::vector<tabledat::DmBlob> blobs;
  for (const ManagerPlan& plan : assignment.managers) {
    ManagerFiles manager = TV_TRY(build_manager(plan, nrow, desc, source));
    for (auto& file : manager.files) out.files.push_back(std::move(file));
    if (manager.write) {
      MemoryFiles written;
      TV_CHECK(manager.write(written));
      for (auto& file : written.take_all()) out.files.push_back(std::move(file));
    }
    blobs.push_back(std::move(manager.blob));
  }
  out.dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  return out;
}

CreateResult<std::vector<std::string>> write_table_files(const std::string& dir, const TableFiles& files) {
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  for (const auto& [name, bytes] : files.files) TV_CHECK(staged.stage_bytes(name, bytes));
  return staged.commit(files.dat);
}

CreateResult<std::vector<std::string>> create_table_from(const std::string& dir, const TableDesc& desc,
                                                         std::uint64_t nrow, CellSource& source) {
  const ManagerAssignment assignment = assign_data_managers(desc);
  return create_table_staged(dir, desc, nrow, assignment, [&](std::size_t i) {
    return build_manager(assignment.managers[i], nrow, desc, source);
  });
}

CreateResult<std::vector<std::string>> create_table_staged(
    const std::string& dir, const TableDesc& desc, std::uint64_t nrow, const ManagerAssignment& assignment,
    const std::function<CreateResult<ManagerFiles>(std::size_t index)>& manager) {
  if (nrow >= tabledat::kMaxWritableRows) {
    return fail(TableCreateError::io("row count exceeds the u32 range of a v2 ColumnSet"));
  }
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  std::vector<tabledat::DmBlob> blobs;
  for (std::size_t i = 0; i < assignment.managers.size(); ++i) {
    ManagerFiles files = TV_TRY(manager(i));
    TV_CHECK(stage_manager(staged, files));
    blobs.push_back(std::move(files.blob));
  }
  const auto dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  return staged.commit(dat);
}

}  // namespace tavorine::table
