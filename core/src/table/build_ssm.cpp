// The StandardStMan builder: how a manager's columns are laid out in buckets (rows a
// bucket, each column's offset, the bucket size), the string buckets that hold texts,
// records and String arrays, and the writing of the data file and the array file a
// window of whole buckets at a time.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "panic.hpp"
#include "storage/array_head.hpp"
#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "storage/stman_bytes.hpp"
#include "storage/tsm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/builders.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/json.hpp"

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

}  // namespace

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
  std::uint32_t pers_cache_size = 0;  // the header's field
};

static_assert(std::has_single_bit(kCellRangeRows) && std::has_single_bit(kMaxRowsPerBucket));

// The rows per bucket for a table of nrow rows whose cells take row_bits bits a row, the
// narrowest column's narrow_bits of them (0: no column's share grows past
// kWideRowsPerBucket rows).
std::uint64_t rows_per_bucket_for(std::uint64_t nrow, std::uint64_t row_bits, std::uint64_t narrow_bits,
                                  bool shun_32_rows) {
  std::uint64_t rows = shun_32_rows ? 2 * ssm::kRowsPerBucket : ssm::kRowsPerBucket;
  auto share_under_page = [&] { return narrow_bits > 0 && narrow_bits < kSharePageBytes * 8 / rows; };
  while (rows < kMaxRowsPerBucket && rows * 2 * kMinBucketsGrown <= nrow &&
         (row_bits == 0 || rows * 2 <= kLargeBucketBytes * 8 / row_bits) &&
         (rows < kWideRowsPerBucket || share_under_page())) {
    rows *= 2;
  }
  return rows;
}

// Readers of the format take a slot of 256 bytes in buckets of 32 rows, beside an array
// file of version 0, as 32 eight-byte array-file references when the column's inline cells
// would not fill it, and can tell inline cells of eight bytes a row from references only
// by their values. A manager that keeps Direct cells beside an array file therefore never
// gets buckets of 32 rows: the bucket's row count alone then says the cells are inline,
// whatever they hold, and every reader takes them so (the rows a bucket are the index's
// own field, read from the file, not assumed).
bool direct_beside_array_file(std::span<const SsmColumn> cols) {
  const auto has = [&](SsmCellForm form) {
    return std::any_of(cols.begin(), cols.end(), [&](const SsmColumn& c) { return c.form == form; });
  };
  return has(SsmCellForm::Direct) && has(SsmCellForm::Indirect);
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
                                                std::uint32_t bucket_size, bool shun_32_rows) {
  if (bucket_size < kMinBucketSize) return std::nullopt;
  std::uint64_t rows = kMaxRowsPerBucket;
  if (row_bits > 0) rows = std::min(rows, std::bit_floor(std::uint64_t{bucket_size} * 8 / row_bits));
  for (; rows >= kMinKeptRowsPerBucket; rows /= 2) {
    if (shun_32_rows && rows == ssm::kRowsPerBucket) continue;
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
  const bool shun_32_rows = direct_beside_array_file(out.cols);
  if (kept_bucket_size) {
    if (auto kept = layout_in_kept_buckets(out, nrow, row_bits, *kept_bucket_size, shun_32_rows)) {
      return std::move(*kept);
    }
  }
  const std::uint64_t rows = rows_per_bucket_for(nrow, row_bits, narrow_bits, shun_32_rows);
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

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}


// A StandardStMan is built a window of rows at a time: whole buckets, up to about this
// many bytes of them, and at most one range of cells.
constexpr std::uint64_t kWindowBytes = std::uint64_t{8} << 20;
// Columns of fixed width only: windows of this many bytes, whatever their rows, small
// enough to stay in the cache while they are laid out and written.
constexpr std::uint64_t kFixedWidthWindowBytes = std::uint64_t{1} << 20;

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
  return rows_per_bucket_for(new_nrow, row_bits, 0, false) >= std::uint64_t{4} * rows_per_bucket;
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
    data_->expect_length(bucket_offset(data_buckets_ + index_buckets_));
    const std::size_t passes = assign_passes();
    // With every column in one pass, whose slots follow one another in the bucket, cells
    // that stay where the source holds them are written from there (see lay_window).
    gatherable_ = passes == 1 && std::is_sorted(layout_.offsets.begin(), layout_.offsets.end()) &&
                  std::all_of(layout_.cols.begin(), layout_.cols.end(), [](const SsmColumn& sc) { return sc.bits % 8 == 0; });
    if (has_records_) records_.emplace(*TV_TRY(files.open_file(data_name + "i")), ssm::kArrayFileHeaderSize);
    // Columns of fixed width are taken as bytes or encoded a range at a time whatever the
    // window: their windows hold many ranges, each window one write.
    const bool fixed_width = std::all_of(layout_.cols.begin(), layout_.cols.end(), [&](const SsmColumn& sc) {
      return sc.form != SsmCellForm::Indirect && !uses_string_buckets(sc.form) &&
             source_row_bytes(desc_.columns[sc.index], sc).has_value();
    });
    const std::uint64_t window_buckets =
        fixed_width ? kFixedWidthWindowBytes / bucket_size_
                    : std::min(kCellRangeRows / bucket_rows_, kWindowBytes / bucket_size_);
    const std::uint64_t window_rows = bucket_rows_ * std::max<std::uint64_t>(1, window_buckets);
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
    std::optional<std::span<const std::uint8_t>> whole;
    if (fills_buckets()) {
      // The column's run is the buckets' bytes (the last bucket's tail a hole of zeros):
      // written as it is, not laid into a window first.
      whole = TV_TRY(column_run(layout_.cols[0], start, rows));
      if (run_zeros_ && pass == 0) {
        TV_CHECK(data_->write_zeros(bucket_offset(first_bucket), buckets * bucket_size_));
      } else if (whole->size() == rows * bucket_size_ / bucket_rows_) {
        TV_CHECK(data_->write_at(bucket_offset(first_bucket), *whole));
      } else {
        TV_CHECK(lay_window(pass, start, rows, first_bucket, buckets, whole));
      }
    } else {
      TV_CHECK(lay_window(pass, start, rows, first_bucket, buckets, std::nullopt));
    }
    const auto full = strings_.take(false);
    if (!full.bytes.empty()) TV_CHECK(data_->write_at(bucket_offset(full.first), full.bytes));
    if (records_) TV_CHECK(records_->flush_if_full());
    return {};
  }

  // The pass's columns laid into the window's buckets, which are then written;
  // `first_run`, when given, is the first column's run, taken already. Where every
  // column's run stays valid while the others are taken (element bytes the source holds
  // as they are) and none is all zeros, the buckets are written from the runs
  // themselves, each slot from where it is: no window is laid.
  Status<TableCreateError> lay_window(std::size_t pass, std::uint64_t start, std::uint64_t rows,
                                      std::uint64_t first_bucket, std::uint64_t buckets,
                                      std::optional<std::span<const std::uint8_t>> first_run) {
    bool gathering = gatherable_;
    runs_.clear();
    auto lay_out = [&] {
      window_.assign(buckets * bucket_size_, 0);
      for (std::size_t k = 0; k < runs_.size(); ++k) {
        lay_column(runs_[k], layout_.cols[k].bits, layout_.offsets[k], buckets, rows);
      }
      gathering = false;
    };
    if (!gathering) {
      window_.assign(buckets * bucket_size_, 0);
      if (pass > 0) TV_CHECK(data_->read_at(bucket_offset(first_bucket), window_));
    }
    // Runs of zeros (default cells) are not laid over the zeros of the window; a window
    // of nothing else is not written either, where the sink knows it reads as zeros.
    bool laid = pass > 0;
    for (std::size_t i = 0; i < layout_.cols.size(); ++i) {
      if (pass_of_[i] != pass) continue;
      std::span<const std::uint8_t> run;
      bool zeros = false;
      if (i == 0 && first_run) {
        run = *first_run;
        zeros = run_zeros_;
      } else {
        run = TV_TRY(column_run(layout_.cols[i], start, rows));
        zeros = run_zeros_;
      }
      if (gathering) {
        if (!zeros && run_lasting_) {
          runs_.push_back(run);
          laid = true;
          continue;
        }
        lay_out();
      }
      if (zeros) continue;
      lay_column(run, layout_.cols[i].bits, layout_.offsets[i], buckets, rows);
      laid = true;
    }
    if (gathering) return write_runs(first_bucket, buckets, rows);
    if (!laid) return data_->write_zeros(bucket_offset(first_bucket), window_.size());
    return data_->write_at(bucket_offset(first_bucket), window_);
  }

  // The buckets of the window written from runs_ (one per column): each column's slot
  // from its run, zeros between and after them.
  Status<TableCreateError> write_runs(std::uint64_t first_bucket, std::uint64_t buckets, std::uint64_t rows) {
    static constexpr std::array<std::uint8_t, 64 << 10> kZeros{};
    pieces_.clear();
    auto zeros = [&](std::uint64_t n) {
      for (; n > 0;) {
        const std::uint64_t m = std::min<std::uint64_t>(n, kZeros.size());
        pieces_.push_back(std::span<const std::uint8_t>(kZeros).first(m));
        n -= m;
      }
    };
    for (std::uint64_t b = 0; b < buckets; ++b) {
      const std::uint64_t first = b * bucket_rows_;
      const std::uint64_t end = std::min(first + bucket_rows_, rows);
      std::uint64_t at = 0;  // in the bucket
      for (std::size_t k = 0; k < runs_.size(); ++k) {
        const std::uint64_t width = layout_.cols[k].bits / 8;
        TV_ASSERT(layout_.offsets[k] >= at);
        zeros(layout_.offsets[k] - at);
        at = layout_.offsets[k];
        const std::uint64_t from = first * width;
        const std::uint64_t to = std::min<std::uint64_t>(end * width, runs_[k].size());
        if (to > from) {
          pieces_.push_back(runs_[k].subspan(from, to - from));
          at += to - from;
        }
      }
      TV_ASSERT(bucket_size_ >= at);
      zeros(bucket_size_ - at);
    }
    return data_->write_pieces(bucket_offset(first_bucket), pieces_);
  }

  // One column of whole bytes per row whose slots fill every bucket from its start: the
  // buckets hold the column's slots as they follow one another.
  bool fills_buckets() const {
    if (layout_.cols.size() != 1 || layout_.offsets[0] != 0) return false;
    const SsmColumn& sc = layout_.cols[0];
    return sc.form != SsmCellForm::Indirect && !uses_string_buckets(sc.form) && sc.bits % 8 == 0 &&
           bucket_rows_ * sc.bits == bucket_size_ * 8;
  }

  // The column's slots of the window's rows, row after row: taken from the source's
  // element bytes where it hands them on, else encoded from its texts or its values.
  CreateResult<std::span<const std::uint8_t>> column_run(const SsmColumn& sc, std::uint64_t start, std::uint64_t rows) {
    out_.run.clear();
    out_.flags.clear();
    run_zeros_ = false;
    run_lasting_ = false;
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
      // Inline zeros are zero slots, Bool ones packed too.
      run_zeros_ = raw->zeros;
      if (!flags) {
        run_lasting_ = raw->lasting;
        return raw->bytes;
      }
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
    if (sc.form == SsmCellForm::Indirect && !row_bytes) {
      if (const auto records = TV_TRY(shaped_records(col, sc.index, start, rows))) return *records;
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

  // Array records of cells of a column without a fixed shape that the source hands on
  // as element bytes of one shape, appended to the array file; gives their references,
  // or none when the source does not hand them on so.
  CreateResult<std::optional<std::span<const std::uint8_t>>> shaped_records(const ColumnDesc& col, std::size_t column,
                                                                            std::uint64_t start, std::uint64_t rows) {
    const auto bits = tsm::element_bits(col.data_type);
    if (!bits || col.data_type == DataType::Char) return std::nullopt;
    const auto shaped = source_.shaped_cell_bytes(column, start, rows);
    if (!shaped || shaped->shape.size() >= UINT32_MAX) return std::nullopt;
    std::uint64_t per_row = col.data_type == DataType::Bool ? 1 : *bits / 8;
    for (const std::uint32_t e : shaped->shape) {
      if (__builtin_mul_overflow(per_row, std::uint64_t{e}, &per_row)) return std::nullopt;
    }
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(per_row, rows, &total) || total != shaped->cells.bytes.size()) return std::nullopt;
    const auto head = array_head::of_numpy_shape(shaped->shape, kBigEndian);
    return std::optional(TV_TRY(record_references(col, head, shaped->cells.bytes, per_row, rows)));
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
    header.pers_cache_size = layout_.pers_cache_size;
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
  bool run_zeros_ = false;  // the last column_run gave inline slots that are all zero
  // The last column_run gave the source's own bytes, valid while the writer runs.
  bool run_lasting_ = false;
  bool gatherable_ = false;  // lay_window may write the runs as they are
  std::vector<std::span<const std::uint8_t>> runs_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::vector<std::uint8_t> window_;
  std::vector<std::uint8_t> packed_records_, references_;
};

}  // namespace

CreateResult<tabledat::StandardStMan> write_ssm_files(std::uint64_t nrow, std::string_view name,
                                                       const TableDesc& desc, CellSource& source,
                                                       std::span<const std::size_t> columns, FileStager& files,
                                                       const std::string& data_name,
                                                       std::optional<std::uint32_t> kept_bucket_size,
                                                       std::uint32_t pers_cache_size) {
  SsmLayout layout = TV_TRY(ssm_layout(name, desc, columns, nrow, kept_bucket_size));
  layout.pers_cache_size = pers_cache_size;
  TV_CHECK(SsmFileWriter(nrow, name, desc, source, layout, columns.size()).write(files, data_name));
  return ssm_blob(name, layout);
}

CreateResult<tabledat::StandardStMan> planned_ssm_blob(const ManagerPlan& plan, const TableDesc& desc,
                                                       std::uint64_t nrow) {
  const auto kept = plan.bucket_size;
  const SsmLayout layout = TV_TRY(ssm_layout(plan.name, desc, plan.columns, nrow, kept));
  if (plan.bucket_size_asked && kept && layout.bucket_size != *kept) {
    return fail(TableCreateError::io(fmt::format(
        "StandardStMan {}: a bucket of {} bytes cannot hold its columns (at least {} bytes and a row of each)",
        plan.name, *kept, kMinBucketSize)));
  }
  return ssm_blob(plan.name, layout);
}

Status<TableCreateError> check_asked_bucket_size(const TableDesc& desc, std::size_t column, std::uint64_t nrow) {
  const ColumnDesc& col = desc.columns[column];
  if (!col.bucket_size) return {};
  if (col.data_manager_type == "IncrementalStMan") {
    const std::uint32_t widths[] = {ism::value_width(col.data_type)};
    if (ism::IsmBucketPacker::fits_one_row(*col.bucket_size, widths)) return {};
    return fail(TableCreateError::io(fmt::format("column {}: one row of an IncrementalStMan needs {} bytes, more than "
                                                 "the bucket of {} asked",
                                                 col.name, 16 + widths[0], *col.bucket_size)));
  }
  if (col.data_manager_type != "StandardStMan") return {};
  const std::size_t columns[] = {column};
  const SsmLayout layout = TV_TRY(ssm_layout(col.name, desc, columns, nrow, col.bucket_size));
  if (layout.bucket_size == *col.bucket_size) return {};
  return fail(TableCreateError::io(fmt::format("column {}: a StandardStMan bucket of {} bytes cannot hold it (at least "
                                               "{} bytes and a row)",
                                               col.name, *col.bucket_size, kMinBucketSize)));
}

}  // namespace tavorine::table
