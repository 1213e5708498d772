// Growth of a StandardStMan data file by appended rows: the last bucket is filled first,
// then new buckets of defaults follow the existing ones, the index gets its new entries
// and the header is written last. Indirect array columns of a fixed shape get one zeroed
// record per new row in the array file, written under the flush gate after the buckets.
//
// The work follows the appended rows: stored buckets are not read (but the last one,
// when it takes rows), and the index is never decoded whole. Its stream (one "SSMIndex"
// object spread over a chain of index buckets) is read where growth changes it: the
// counts and object lengths near its start, its last two entries, and the block of
// bucket numbers. That block follows the last rows in the stream, so every new last row
// moves it: it is the one stored part of the index read and written again (4 bytes per
// stored bucket, the format's own cost of an append), besides the walk along the chain
// that finds it. It moves straight from the index buckets that hold it to the ones that
// take it, written from the stream's end backwards, with no copy of it in memory. Index buckets before
// it keep their bytes and are not written. A stream whose object lengths are not the ones
// this system writes, or whose last rows outgrow 32 bits in a version-1 index, is encoded
// again whole instead.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "storage/array_head.hpp"
#include "storage/inplace.hpp"
#include "storage/stman_bytes.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/flushgate.hpp"

namespace tavorine::inplace {

namespace {

namespace sb = stman::bytes;

// Index bucket: big-endian i32 next bucket twice, then index bytes.
constexpr std::uint32_t kNoNextBucket = 0xFFFFFFFF;
constexpr std::uint64_t kIndexStart = ssm::kIndexBucketHeaderSize;
// Bytes read at once where the counts of the stream's start or of a block are expected:
// more than their fixed parts need.
constexpr std::uint64_t kHeadBytes = 128;
constexpr std::uint64_t kBucketNrSize = 4;
// The stream's own object ("SSMIndex") starts after the magic: its length field is here.
constexpr std::uint64_t kIndexLengthField = 4;
// Index buckets are written in runs of at most this many bytes (one bucket at least).
constexpr std::uint64_t kIndexRun = 256 << 10;

std::uint64_t bucket_pos(std::uint64_t bucket, std::uint32_t bucket_size) {
  return ssm::kHeaderAreaSize + bucket * bucket_size;
}

// Whole buckets the file holds.
std::uint64_t buckets_in_file(std::span<const std::uint8_t> file, std::uint32_t bucket_size) {
  return file.size() < ssm::kHeaderAreaSize || bucket_size == 0 ? 0 : (file.size() - ssm::kHeaderAreaSize) / bucket_size;
}

// The chain of index buckets from the header's first one, following the big-endian links:
// it ends at a negative link, after `limit` buckets, at a bucket outside the file, or at
// a bucket already in the chain (a damaged chain that loops).
std::vector<std::uint32_t> walk_index_chain(std::span<const std::uint8_t> file, const ssm::SsmHeader& h,
                                            std::uint64_t limit, std::uint32_t link_at) {
  std::vector<std::uint32_t> chain;
  if (h.first_idx_bucket < 0 || h.nr_idx_buckets == 0 || h.bucket_size < ssm::kIndexBucketHeaderSize) return chain;
  const std::uint64_t in_file = buckets_in_file(file, h.bucket_size);
  auto link = [&](std::uint64_t b) {
    return std::int64_t{byte_order::load<std::int32_t>(file.data() + bucket_pos(b, h.bucket_size) + link_at, /*big_endian=*/true)};
  };
  std::vector<bool> seen;
  std::int64_t next = h.first_idx_bucket;
  while (next >= 0 && chain.size() < limit) {
    const auto b = static_cast<std::uint64_t>(next);
    if (b >= in_file) break;
    if (seen.empty()) seen.resize(in_file, false);
    // Index buckets usually follow one another: a run of buckets that each link to the
    // next is read without waiting on every link for the next address.
    std::uint64_t end = b + 1;
    while (end < in_file && chain.size() + (end - b) < limit && link(end - 1) == static_cast<std::int64_t>(end)) ++end;
    for (std::uint64_t x = b; x < end; ++x) {
      if (seen[x]) return chain;
      seen[x] = true;
      chain.push_back(static_cast<std::uint32_t>(x));
    }
    next = link(end - 1);
  }
  return chain;
}

// The chain that holds the whole index: the one linked at byte 4, else the one linked at
// byte 0 (other writers keep the link there), else the first as far as it goes.
std::vector<std::uint32_t> index_chain(std::span<const std::uint8_t> file, const ssm::SsmHeader& h,
                                       std::uint64_t limit) {
  auto covers = [&](const std::vector<std::uint32_t>& chain) {
    return h.idx_bucket_offset > 0 || chain.size() * std::uint64_t{h.bucket_size - kIndexStart} >= h.index_length;
  };
  auto chain = walk_index_chain(file, h, limit, ssm::kIndexLinkAt);
  if (covers(chain) || limit < 2) return chain;
  auto other = walk_index_chain(file, h, limit, ssm::kIndexLinkOtherAt);
  return covers(other) ? other : chain;
}

// The index stream as it lies in its chain: every bucket but the last holds
// bucket size - 8 of its bytes, from byte 8 on.
class IndexStream {
 public:
  IndexStream(std::span<const std::uint8_t> file, std::uint32_t bucket_size, std::vector<std::uint32_t> chain,
              std::uint64_t length)
      : chain_(std::move(chain)) {
    pieces_.capacity = bucket_size - kIndexStart;
    pieces_.length = length;
    pieces_.pieces.reserve(chain_.size());
    for (auto b : chain_) pieces_.pieces.push_back(file.data() + bucket_pos(b, bucket_size) + kIndexStart);
  }

  std::uint64_t capacity() const { return pieces_.capacity; }
  std::uint64_t length() const { return pieces_.length; }
  const std::vector<std::uint32_t>& chain() const { return chain_; }
  // Whether the chain holds the whole stream.
  bool complete() const { return length() <= chain_.size() * capacity(); }

  // Calls f(pointer, length) for the runs of stream bytes [from, from + n), in order,
  // straight from the file. REQUIRES: complete() and the range inside the stream.
  template <class F>
  void visit(std::uint64_t from, std::uint64_t n, F&& f) const {
    pieces_.visit(from, n, f);
  }
  Bytes read(std::uint64_t from, std::uint64_t n) const { return pieces_.bytes(from, n); }

 private:
  std::vector<std::uint32_t> chain_;
  ssm::IndexPieces pieces_;
};

// Where the fields growth changes lie in a stream holding one index (offsets from the
// stream's start), and the entries it needs.
struct IndexLayout {
  std::uint32_t version = 1;
  std::uint32_t rows_per_bucket = 0;
  std::uint32_t nr_columns = 0;
  std::uint64_t entries = 0;
  std::uint64_t used_at = 0;          // n_used
  std::uint64_t last_block_at = 0;    // the last rows' Block object (its length field)
  std::uint32_t last_block_length = 0;
  std::uint64_t last_count_at = 0;
  std::uint64_t last_rows_at = 0;     // the first last row
  std::uint64_t bucket_block_at = 0;  // the bucket numbers' Block object
  std::uint64_t bucket_count_in_block = 0;
  std::uint64_t bucket_nrs_in_block = 0;
  // Every object length and the stream's end as the encoder writes them: only then are
  // entries appended where they are; otherwise the index is encoded again whole.
  bool as_encoded = false;
  std::uint64_t last_row = 0;       // of the last entry
  std::uint64_t first_of_last = 0;  // first row of the last entry's bucket
  std::uint64_t last_of_first = 0;  // last row of the first entry's bucket

  std::uint32_t first_bucket = 0;  // of the first and the last entry
  std::uint32_t last_bucket = 0;

  std::uint64_t row_width() const { return version == 1 ? 4 : 8; }
  std::uint64_t bucket_nrs_at() const { return bucket_block_at + bucket_nrs_in_block; }
};

// Calls f(bytes, count) for runs of whole bucket numbers (count u32 in the table's byte
// order from bytes on), covering every entry in order where the numbers lie in the chain.
template <class F>
void for_each_bucket_nr_run(const IndexStream& stream, const IndexLayout& ix, F&& f) {
  std::uint8_t carry[kBucketNrSize];
  std::uint64_t have = 0;
  stream.visit(ix.bucket_nrs_at(), ix.entries * kBucketNrSize, [&](const std::uint8_t* p, std::uint64_t n) {
    std::uint64_t k = 0;
    if (have > 0) {  // a number split between two index buckets
      while (have < kBucketNrSize && k < n) carry[have++] = p[k++];
      if (have < kBucketNrSize) return;
      have = 0;
      f(carry, 1);
    }
    const std::uint64_t whole = (n - k) / kBucketNrSize;
    if (whole > 0) f(p + k, whole);
    k += whole * kBucketNrSize;
    while (k < n) carry[have++] = p[k++];
  });
}

using AipsRead = Result<aipsio::ObjectHeader, aipsio::AipsIoError>;

// The head of a "Block" object at stream offset `at`: its stored length, where its count
// lies and the count, and where its entries start (offsets from `at`).
struct BlockHead {
  std::uint32_t length = 0;
  std::uint64_t count_at = 0;
  std::uint32_t count = 0;
  std::uint64_t entries_at = 0;
};

std::optional<BlockHead> read_block_head(const IndexStream& stream, std::uint64_t at, bool big_endian) {
  const Bytes head = stream.read(at, std::min(stream.length() - at, kHeadBytes));
  aipsio::Reader r(head, !big_endian);
  const AipsRead block = r.read_object_start(false);
  if (!block || block->type_name != "Block") return std::nullopt;
  BlockHead out{block->length, r.pos(), 0, 0};
  auto count = r.read_u32();
  if (!count) return std::nullopt;
  out.count = *count;
  out.entries_at = r.pos();
  return out;
}

// Reads the stream's counts and object heads without its entries; nothing when the
// stream is not one well-formed index.
std::optional<IndexLayout> read_layout(const IndexStream& stream, bool big_endian) {
  const std::uint64_t length = stream.length();
  IndexLayout out;
  const Bytes head = stream.read(0, std::min(length, kHeadBytes));
  aipsio::Reader r(head, !big_endian);
  auto expect = [](const AipsRead& object, std::string_view name) { return object && object->type_name == name; };
  const AipsRead index = r.read_object_start(true);
  if (!expect(index, "SSMIndex")) return std::nullopt;
  out.version = index->version;
  out.used_at = r.pos();
  auto used = r.read_u32();
  auto rows_per_bucket = r.read_u32();
  auto nr_columns = r.read_u32();
  const std::uint64_t free_map_at = r.pos();
  const AipsRead free_map = r.read_object_start(false);
  if (!used || !rows_per_bucket || !nr_columns || !expect(free_map, "SimpleOrderedMap")) return std::nullopt;
  out.rows_per_bucket = *rows_per_bucket;
  out.nr_columns = *nr_columns;
  auto default_value = r.read_i32();
  auto pairs = r.read_u32();
  auto increment = r.read_u32();
  if (!default_value || !pairs || !increment) return std::nullopt;
  const auto last_block_at = sb::add(r.pos(), std::uint64_t{*pairs} * 8);
  if (!last_block_at || *last_block_at > length) return std::nullopt;
  out.last_block_at = *last_block_at;

  const auto last_block = read_block_head(stream, out.last_block_at, big_endian);
  if (!last_block) return std::nullopt;
  out.last_block_length = last_block->length;
  out.last_count_at = out.last_block_at + last_block->count_at;
  out.entries = last_block->count;
  out.last_rows_at = out.last_block_at + last_block->entries_at;
  const auto bucket_block_at = sb::add(out.last_rows_at, out.entries * out.row_width());
  if (!bucket_block_at || *bucket_block_at > length) return std::nullopt;
  out.bucket_block_at = *bucket_block_at;

  const auto bucket_block = read_block_head(stream, out.bucket_block_at, big_endian);
  if (!bucket_block || bucket_block->count != out.entries) return std::nullopt;
  out.bucket_count_in_block = bucket_block->count_at;
  out.bucket_nrs_in_block = bucket_block->entries_at;
  if (!sb::fits(out.bucket_nrs_at(), out.entries * kBucketNrSize, length)) return std::nullopt;

  if (out.entries > 0) {
    const std::uint64_t w = out.row_width();
    const std::uint64_t from = out.last_rows_at + (out.entries - std::min<std::uint64_t>(out.entries, 2)) * w;
    const Bytes last = stream.read(from, out.last_rows_at + out.entries * w - from);
    auto row_in = [&](const Bytes& rows, std::size_t at) {
      return w == 4 ? std::uint64_t{byte_order::load<std::uint32_t>(rows.data() + at, big_endian)}
                    : byte_order::load<std::uint64_t>(rows.data() + at, big_endian);
    };
    auto row = [&](std::size_t at) { return row_in(last, at); };
    out.last_row = row(last.size() - w);
    out.last_of_first = row_in(stream.read(out.last_rows_at, w), 0);
    auto bucket_at = [&](std::uint64_t i) {
      return byte_order::load<std::uint32_t>(stream.read(out.bucket_nrs_at() + i * kBucketNrSize, kBucketNrSize).data(),
                                     big_endian);
    };
    out.first_bucket = bucket_at(0);
    out.last_bucket = bucket_at(out.entries - 1);
    if (out.entries >= 2) {
      const std::uint64_t previous = row(0);
      // Rows out of order would put the filled rows before the bucket's start.
      if (previous >= out.last_row) return std::nullopt;
      out.first_of_last = previous + 1;
    }
  }
  const std::uint64_t end = out.bucket_block_at + out.bucket_nrs_in_block + out.entries * kBucketNrSize;
  out.as_encoded = end == length && index->length == length - kIndexLengthField &&
                   free_map->length == out.last_block_at - free_map_at &&
                   last_block->length == out.bucket_block_at - out.last_block_at &&
                   bucket_block->length == length - out.bucket_block_at;
  return out;
}

// A column's default for new rows and the bits one row takes in its slot.
struct ColumnDefault {
  SsmDefault value;
  std::uint64_t bits = 0;
  std::uint32_t offset = 0;
};

// What the file offers direct array columns to tell their two stored layouts apart.
struct DirectLayoutProbe {
  std::optional<std::span<const std::uint8_t>> array_file;
  std::optional<std::span<const std::uint8_t>> first_bucket;  // the bucket of row 0
  std::uint64_t first_bucket_rows = 0;
};

// The defaults of every column, or nothing when one of them cannot grow in place.
std::optional<std::vector<ColumnDefault>> column_defaults(
    const tabledat::StandardStMan& blob, const std::vector<const tabledesc::ColumnDesc*>& columns,
    bool big_endian, std::uint32_t bucket_size, std::uint32_t rows_per_bucket, const DirectLayoutProbe& probe) {
  std::vector<ColumnDefault> out;
  // Whether a row's bits at the column's offset stay inside the stored buckets.
  auto fits_slot = [&](const ColumnDefault& d) {
    const auto slot_bits = sb::mul(d.bits, rows_per_bucket);
    if (!slot_bits) return false;
    const auto slot_end = sb::add(d.offset, (*slot_bits + 7) / 8);
    return slot_end && *slot_end <= bucket_size;
  };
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
        // A default too large to build does not grow here; the full rewrite refuses it.
        const auto value = tabledesc::default_cell_value(desc);
        const auto* array = value ? value->get_if<record::ArrayValue>() : nullptr;
        if (!array) return std::nullopt;
        auto encoded = ssm::encode_array_record(big_endian, desc.data_type, *array);
        if (!encoded) return std::nullopt;
        d.value.kind = SsmDefault::Kind::ArrayRecord;
        d.value.bytes = std::move(*encoded);
      } else {
        d.value.kind = SsmDefault::Kind::EmptyReference;
      }
    } else {
      std::optional<std::span<const std::uint8_t>> first_slot;
      const std::uint64_t slot_bytes = std::min<std::uint64_t>(probe.first_bucket_rows, ssm::kRowsPerBucket) *
                                       ssm::kArrayRefSize;
      if (probe.first_bucket && slot_bytes > 0 && sb::fits(d.offset, slot_bytes, probe.first_bucket->size()))
        first_slot = probe.first_bucket->subspan(d.offset, slot_bytes);
      if (!ssm::direct_cells_inline(blob, d.offset, desc, bucket_size, rows_per_bucket, probe.array_file, first_slot,
                                    big_endian))
        return std::nullopt;
      d.bits = ssm::direct_cell_bits(desc);
      // A described shape the stored slots cannot hold (damaged or crafted) is not grown
      // here, and its zero cell is never built.
      if (d.bits == 0 || !fits_slot(d)) return std::nullopt;
      if (desc.data_type == record::DataType::Bool) {
        d.value.kind = SsmDefault::Kind::ZeroBits;
        d.value.bits = d.bits;
      } else {
        d.value.bytes.assign(d.bits / 8, 0);
      }
    }
    if (!fits_slot(d)) return std::nullopt;
    out.push_back(std::move(d));
  }
  return out;
}

bool has_array_records(const std::vector<ColumnDefault>& defaults) {
  return std::any_of(defaults.begin(), defaults.end(),
                     [](const auto& d) { return d.value.kind == SsmDefault::Kind::ArrayRecord; });
}

// Stored bucket numbers against the buckets growth writes: a number past the file or of
// an index bucket is a clash, and the last data bucket must be used once.
struct NumberCheck {
  std::uint32_t nr_buckets;
  std::uint32_t last_bucket;
  std::uint32_t low, span;       // of the index buckets' numbers
  const std::uint8_t* in_chain;  // per bucket below nr_buckets
  bool clash = false;
  std::uint64_t last_uses = 0;

  // `count` numbers from p on, in the file's byte order (big-endian or not). Four numbers
  // at a time without a branch; the index buckets' flags are looked up only for a run
  // holding numbers in their range.
  template <bool BigEndian>
  void scan(const std::uint8_t* p, std::uint64_t count) {
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    using Signs = std::int32_t __attribute__((vector_size(16)));
    const Lanes nr = {nr_buckets, nr_buckets, nr_buckets, nr_buckets};
    const Lanes last = {last_bucket, last_bucket, last_bucket, last_bucket};
    const Lanes lo = {low, low, low, low}, width = {span, span, span, span};
    Signs c = {}, near = {}, uses = {};
    std::uint64_t k = 0;
    for (; k + 4 <= count; k += 4) {
      Lanes b;
      byte_order::copy_in_order(reinterpret_cast<std::uint8_t*>(&b), p + k * kBucketNrSize, sizeof b, kBucketNrSize,
                                BigEndian);
      c |= b >= nr;
      uses -= b == last;  // a true lane is -1
      near |= b - lo <= width;
    }
    std::uint32_t any = static_cast<std::uint32_t>(c[0] | c[1] | c[2] | c[3]);
    std::uint32_t in_range = static_cast<std::uint32_t>(near[0] | near[1] | near[2] | near[3]);
    std::uint64_t used = static_cast<std::uint64_t>(uses[0]) + static_cast<std::uint64_t>(uses[1]) +
                         static_cast<std::uint64_t>(uses[2]) + static_cast<std::uint64_t>(uses[3]);
    for (; k < count; ++k) {
      const auto b = byte_order::load<std::uint32_t>(p + k * kBucketNrSize, BigEndian);
      any |= b >= nr_buckets;
      used += b == last_bucket;
      in_range |= b - low <= span;
    }
    if (in_range != 0) {
      for (k = 0; k < count; ++k) {
        const auto b = byte_order::load<std::uint32_t>(p + k * kBucketNrSize, BigEndian);
        if (b - low <= span) any |= in_chain[b];  // low <= b <= the highest index bucket < nr_buckets
      }
    }
    clash |= any != 0;
    last_uses += used;
  }
};

// Pending block cells that growth stores as new array records: `count` cells from cell
// `index` of `block`, the first of them at `row`.
struct FillRun {
  std::uint64_t row = 0;
  const pending::CellBlock* block = nullptr;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
};

// The pending cells of rows old_nrow .. new_nrow - 1 of a column that growth can store as
// the column's new records: every one of them in a block of the file's byte order whose
// cells have the shape of the default record. None when any is not.
std::vector<FillRun> pending_fills(const ColumnDefault& d, const tabledesc::ColumnDesc& desc,
                                   const pending::PendingColumn& cells, bool big_endian, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow) {
  std::vector<FillRun> runs;
  if (d.value.kind != SsmDefault::Kind::ArrayRecord || byte_order::swapped(big_endian) ||
      desc.data_type == record::DataType::Bool)
    return runs;
  const std::span<const std::uint8_t> record(d.value.bytes);
  const bool all = cells.visit(
      old_nrow, new_nrow, [](std::uint64_t, const record::RecordValue&) { return false; },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t index, std::uint64_t count) {
        if (block.scalar || block.data.kind() == types::ElementKind::Bool) return false;
        const Bytes head = array_head::of_numpy_shape(block.cell_shape, big_endian);
        if (head.size() + block.bytes(index, 1).size() != record.size() ||
            !std::equal(head.begin(), head.end(), record.begin()))
          return false;
        runs.push_back({row, &block, index, count});
        return true;
      });
  if (!all) runs.clear();
  return runs;
}

// Walks the fill runs of a column along ascending rows.
class FillCursor {
 public:
  explicit FillCursor(const std::vector<FillRun>& runs) : runs_(&runs) {}

  // The elements of the pending cell growth stores for `row`, if any.
  std::optional<std::span<const std::uint8_t>> at(std::uint64_t row) {
    const auto& runs = *runs_;
    while (next_ < runs.size() && runs[next_].row + runs[next_].count <= row) ++next_;
    if (next_ == runs.size() || row < runs[next_].row) return std::nullopt;
    const auto& run = runs[next_];
    return run.block->bytes(run.index + (row - run.row), 1);
  }

 private:
  const std::vector<FillRun>* runs_;
  std::size_t next_ = 0;
};

// Everything growth learns before it writes, kept for the write pass.
struct Survey {
  datafile::Buffer mapped;
  std::optional<datafile::Buffer> array_file;
  ssm::SsmHeader header;
  std::optional<IndexStream> stream;
  IndexLayout index;
  std::vector<ColumnDefault> defaults;
  std::uint64_t filled_limit = 0;  // rows below it are in the old buckets after the fill
  std::uint64_t new_buckets = 0;   // data buckets appended
  // Set when the index cannot take its entries where they are and is encoded again
  // whole: every stored entry, the only case that decodes the whole index.
  std::optional<ssm::SsmIndex> all_entries;
  // Per column, the pending cells stored as its new records (none: the defaults).
  std::vector<std::vector<FillRun>> fills;
};

// The data file mapped and its header read, when growth can write into it: one index of
// version 2 or 3 stored from byte 8 of its buckets, and sizes that fit the file.
bool survey_header(const std::string& dir, std::uint32_t seq, bool big_endian, const tabledat::StandardStMan& blob,
                   std::size_t nr_columns, Survey& s) {
  auto mapped = datafile::Buffer::open(fmt::format("{}/table.f{}", dir, seq));
  if (!mapped) return false;
  s.mapped = std::move(*mapped);
  const auto file = s.mapped.bytes();
  auto header = ssm::read_header(file, big_endian);
  if (!header) return false;
  const auto& h = s.header = *header;
  if ((h.version != 2 && h.version != 3) || h.nr_indices != 1) return false;
  if (blob.column_offsets.size() != nr_columns ||
      std::any_of(blob.column_index_map.begin(), blob.column_index_map.end(), [](auto i) { return i != 0; }))
    return false;
  // The index is written into buckets from byte 8 on; one stored at another offset would
  // have bytes before it overwritten.
  if (h.idx_bucket_offset > 0 && h.idx_bucket_offset != static_cast<std::int32_t>(kIndexStart)) return false;
  // A bucket larger than the whole file, or more buckets than the file holds, come from a
  // damaged header; growth would allocate by them.
  return h.bucket_size > kIndexStart && h.bucket_size <= file.size() &&
         h.nr_buckets <= buckets_in_file(file, h.bucket_size) + 1;
}

// The index read as far as growth needs it, when it covers exactly the old rows.
bool survey_index(bool big_endian, std::uint64_t old_nrow, std::uint64_t new_nrow, Survey& s) {
  const auto file = s.mapped.bytes();
  const auto& h = s.header;
  s.stream.emplace(file, h.bucket_size, index_chain(file, h, h.nr_idx_buckets), h.index_length);
  if (s.stream->chain().empty() || !s.stream->complete()) return false;
  auto index = read_layout(*s.stream, big_endian);
  if (!index) return false;
  s.index = std::move(*index);
  const auto& ix = s.index;
  if (ix.rows_per_bucket == 0) return false;
  const std::uint64_t covered = ix.entries == 0 ? 0 : ix.last_row + 1;
  if (covered != old_nrow || new_nrow < old_nrow) return false;
  // A last bucket claiming more rows than a bucket holds would be filled past its slots.
  return ix.entries == 0 || old_nrow - ix.first_of_last <= ix.rows_per_bucket;
}

// The buckets growth writes must hold nothing else: the index buckets no rows (or writing
// the index would overwrite data) and the last data bucket, which is filled, no other
// entry's rows. One pass over the bucket numbers; the bitmap of the chain is only looked
// at for numbers within the chain's range.
bool written_buckets_unshared(bool big_endian, const Survey& s) {
  const auto& h = s.header;
  const auto& chain = s.stream->chain();
  std::vector<std::uint8_t> in_chain(h.nr_buckets, 0);
  std::uint32_t low = UINT32_MAX, high = 0;
  for (auto b : chain) {
    if (b >= h.nr_buckets) return false;
    in_chain[b] = 1;  // distinct: the walk stops at a repeated bucket
    low = std::min(low, b);
    high = std::max(high, b);
  }
  NumberCheck check{h.nr_buckets, s.index.last_bucket, low, high - low, in_chain.data()};
  for_each_bucket_nr_run(*s.stream, s.index, [&](const std::uint8_t* p, std::uint64_t count) {
    if (big_endian) {
      check.scan<true>(p, count);
    } else {
      check.scan<false>(p, count);
    }
  });
  return !check.clash && check.last_uses <= 1;
}

// The record each column's new rows get; direct arrays are probed in the array file and
// the first data bucket for the layout their records already have.
bool survey_defaults(const std::string& dir, std::uint32_t seq, bool big_endian, const tabledat::StandardStMan& blob,
                     const std::vector<const tabledesc::ColumnDesc*>& columns, Survey& s) {
  const auto file = s.mapped.bytes();
  const auto& h = s.header;
  const auto& ix = s.index;
  DirectLayoutProbe probe;
  if (std::any_of(columns.begin(), columns.end(), [](const auto* c) { return ssm::is_direct_array(*c); })) {
    const std::string array_path = fmt::format("{}/table.f{}i", dir, seq);
    struct stat st {};
    if (::stat(array_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      auto array = datafile::Buffer::open(array_path);
      if (!array) return false;
      s.array_file = std::move(*array);
      probe.array_file = s.array_file->bytes();
    }
    if (ix.entries > 0 && ix.first_bucket < buckets_in_file(file, h.bucket_size)) {
      probe.first_bucket = file.subspan(bucket_pos(ix.first_bucket, h.bucket_size), h.bucket_size);
      probe.first_bucket_rows = ix.last_of_first + 1;
    }
  }
  auto defaults = column_defaults(blob, columns, big_endian, h.bucket_size, ix.rows_per_bucket, probe);
  if (!defaults) return false;
  s.defaults = std::move(*defaults);
  return true;
}

// How many buckets growth appends and whether the index then still fits where readers
// look for it; the whole index is decoded when it must be encoded again.
bool survey_growth(bool big_endian, std::uint64_t old_nrow, std::uint64_t new_nrow, Survey& s) {
  const auto& h = s.header;
  const auto& ix = s.index;
  const std::uint32_t rows_per_bucket = ix.rows_per_bucket;
  s.filled_limit = ix.entries == 0 ? old_nrow : std::min<std::uint64_t>(ix.first_of_last + rows_per_bucket, new_nrow);
  const std::uint64_t next = std::max(s.filled_limit, old_nrow);
  s.new_buckets = (new_nrow - next + rows_per_bucket - 1) / rows_per_bucket;
  // Bucket numbers are stored as i32 in places: keep every number below 2^31 with room for
  // the index buckets (at most one per data bucket plus a few). The index length is a u32.
  const std::uint64_t longest_index = h.index_length + (ix.entries + s.new_buckets) * (8 + kBucketNrSize);
  if (h.nr_buckets + s.new_buckets * 2 + s.stream->chain().size() + 16 > static_cast<std::uint64_t>(INT32_MAX) ||
      longest_index > UINT32_MAX)
    return false;
  // A version-1 index holds last rows of 32 bits: a larger one needs version 2 throughout.
  const bool rows_outgrow = ix.row_width() == 4 && new_nrow > std::uint64_t{UINT32_MAX} + 1;
  // Each new bucket adds its last row and its number to the index, which other readers
  // must still find (the rewrite then lays the buckets out so that they do).
  const std::uint64_t grown_index = h.index_length + s.new_buckets * (ix.row_width() + kBucketNrSize);
  if (!rows_outgrow && !ssm::index_length_readable(grown_index, h.bucket_size)) return false;
  if (!ix.as_encoded || rows_outgrow) {
    auto parsed = ssm::read_index(s.mapped.bytes(), h, big_endian);
    if (!parsed || parsed->size() != 1) return false;
    s.all_entries = std::move(parsed->front());
  }
  return true;
}

// The answer "not growable" as nothing; the checks of the growth in order.
std::optional<Survey> survey(const std::string& dir, std::uint32_t seq, bool big_endian,
                             const tabledat::StandardStMan& blob,
                             const std::vector<const tabledesc::ColumnDesc*>& columns, std::uint64_t old_nrow,
                             std::uint64_t new_nrow) {
  Survey s;
  if (!survey_header(dir, seq, big_endian, blob, columns.size(), s) ||
      !survey_index(big_endian, old_nrow, new_nrow, s) || !written_buckets_unshared(big_endian, s) ||
      !survey_defaults(dir, seq, big_endian, blob, columns, s) || !survey_growth(big_endian, old_nrow, new_nrow, s))
    return std::nullopt;
  return s;
}

// A new index stream described against the old one: old bytes below `from` (with
// `patches` applied), then the tail from `from` on: `added` (the new last rows and the
// head of the bucket-number block), the old stream's bytes [moved_at, moved_at +
// moved_length) where they stand in the file, and `appended` (the new bucket numbers).
struct IndexEdit {
  std::uint64_t from = 0;
  Bytes added;
  std::uint64_t moved_at = 0;
  std::uint64_t moved_length = 0;
  Bytes appended;
  std::vector<std::pair<std::uint64_t, Bytes>> patches;

  std::uint64_t tail_size() const { return added.size() + moved_length + appended.size(); }
  std::uint64_t length() const { return from + tail_size(); }
  // Tail bytes [at, at + n) to out; the moved ones read from `old`.
  void copy_tail(const IndexStream& old, std::uint64_t at, std::uint64_t n, std::uint8_t* out) const {
    auto take_from = [&](std::uint64_t size, auto&& copy) {
      if (n == 0) return;
      if (at >= size) {
        at -= size;
        return;
      }
      const std::uint64_t take = std::min(n, size - at);
      copy(at, take, out);
      out += take;
      n -= take;
      at = 0;
    };
    take_from(added.size(), [&](std::uint64_t a, std::uint64_t k, std::uint8_t* o) { std::copy_n(added.begin() + a, k, o); });
    take_from(moved_length, [&](std::uint64_t a, std::uint64_t k, std::uint8_t* o) {
      old.visit(moved_at + a, k, [&](const std::uint8_t* p, std::uint64_t m) { o = std::copy_n(p, m, o); });
    });
    take_from(appended.size(), [&](std::uint64_t a, std::uint64_t k, std::uint8_t* o) { std::copy_n(appended.begin() + a, k, o); });
  }
};

Bytes u32_bytes(std::uint64_t v, bool big_endian) {
  Bytes out(4);
  byte_order::store<std::uint32_t>(out.data(), static_cast<std::uint32_t>(v), big_endian);
  return out;
}

void append_row(Bytes& out, std::uint64_t row, std::uint64_t width, bool big_endian) {
  if (width == 4) {
    byte_order::append<std::uint32_t>(out, static_cast<std::uint32_t>(row), big_endian);
  } else {
    byte_order::append<std::uint64_t>(out, row, big_endian);
  }
}

// The entries appended where they belong: the counts and lengths at the stream's start,
// the refilled last row, the new last rows before the bucket-number block, that block
// (moved, its stored numbers left where they stand in the file until the index buckets
// are written), and the new bucket numbers after it.
IndexEdit append_entries(const IndexStream& stream, const IndexLayout& ix, std::optional<std::uint64_t> refilled_last,
                         std::span<const std::uint64_t> rows, std::span<const std::uint32_t> buckets,
                         bool big_endian) {
  const std::uint64_t w = ix.row_width();
  const std::uint64_t added = rows.size();
  const std::uint64_t entries = ix.entries + added;
  IndexEdit e;
  e.from = ix.bucket_block_at;
  e.added.reserve(added * w + ix.bucket_nrs_in_block);
  for (auto row : rows) append_row(e.added, row, w, big_endian);
  // The block's head, up to its first number, with its new length and count.
  const std::uint64_t head_at = e.added.size();
  const Bytes head = stream.read(ix.bucket_block_at, ix.bucket_nrs_in_block);
  e.added.insert(e.added.end(), head.begin(), head.end());
  e.moved_at = ix.bucket_nrs_at();
  e.moved_length = stream.length() - e.moved_at;
  e.appended.reserve(added * kBucketNrSize);
  for (auto b : buckets) byte_order::append<std::uint32_t>(e.appended, b, big_endian);
  // Object lengths count from their own length field to the object's end.
  const std::uint64_t block_size = stream.length() - ix.bucket_block_at;
  byte_order::store<std::uint32_t>(e.added.data() + head_at, static_cast<std::uint32_t>(block_size + e.appended.size()),
                           big_endian);
  byte_order::store<std::uint32_t>(e.added.data() + head_at + ix.bucket_count_in_block, static_cast<std::uint32_t>(entries),
                           big_endian);
  const std::uint64_t new_length = stream.length() + added * (w + kBucketNrSize);
  e.patches.emplace_back(kIndexLengthField, u32_bytes(new_length - kIndexLengthField, big_endian));
  e.patches.emplace_back(ix.used_at, u32_bytes(entries, big_endian));
  e.patches.emplace_back(ix.last_block_at, u32_bytes(ix.last_block_length + added * w, big_endian));
  e.patches.emplace_back(ix.last_count_at, u32_bytes(entries, big_endian));
  if (refilled_last) {
    Bytes row;
    append_row(row, *refilled_last, w, big_endian);
    e.patches.emplace_back(ix.last_rows_at + (ix.entries - 1) * w, std::move(row));
  }
  return e;
}

// The bucket image of index bucket i: mark, link to the next index bucket, its share of
// the new stream, zeros.
void fill_index_bucket(std::uint8_t* bucket, std::uint32_t bucket_size, std::uint64_t i,
                       const std::vector<std::uint32_t>& buckets, const IndexStream& old, const IndexEdit& edit) {
  const std::uint64_t cap = old.capacity();
  // The link at both places readers look for it.
  const std::uint32_t next = i + 1 < buckets.size() ? buckets[i + 1] : kNoNextBucket;
  byte_order::store<std::uint32_t>(bucket + ssm::kIndexLinkOtherAt, next, true);
  byte_order::store<std::uint32_t>(bucket + ssm::kIndexLinkAt, next, true);
  const std::uint64_t begin = i * cap;
  const std::uint64_t end = std::min(begin + cap, edit.length());
  std::uint8_t* out = bucket + kIndexStart;
  if (begin < edit.from) {
    const std::uint64_t upto = std::min(end, edit.from);
    Bytes old_bytes = old.read(begin, upto - begin);
    for (const auto& [at, bytes] : edit.patches) {
      for (std::uint64_t k = 0; k < bytes.size(); ++k)
        if (at + k >= begin && at + k < upto) old_bytes[at + k - begin] = bytes[k];
    }
    std::copy(old_bytes.begin(), old_bytes.end(), out);
  }
  if (end > edit.from) {
    const std::uint64_t start = std::max(begin, edit.from);
    edit.copy_tail(old, start - edit.from, end - start, out + (start - begin));
  }
  std::fill(out + (end - begin), bucket + bucket_size, 0);
}

// Writes the buckets of the new stream whose bytes change: those holding a patch and
// every one from `edit.from` on. Index bucket numbers come from the old chain, then from
// *nr_buckets on. The new stream's bytes at a position come from the old stream at that
// position or before it (entries are only inserted), read from the file itself: so the
// buckets are written from the stream's end backwards, a bucket never before the ones
// that still need its old bytes. Buckets consecutive both in the stream and in the file
// go out in one write of at most kIndexRun bytes, assembled in one reused buffer. Gives
// the index buckets.
Result<std::vector<std::uint32_t>, InplaceError> write_index(int fd, const std::string& path, const IndexStream& old,
                                                            const IndexEdit& edit, std::uint32_t bucket_size,
                                                            std::uint32_t& nr_buckets) {
  const std::uint64_t cap = old.capacity();
  const std::uint64_t k = ssm::index_bucket_count(edit.length(), bucket_size);
  const auto& chain = old.chain();
  std::vector<std::uint32_t> buckets(chain.begin(), chain.begin() + std::min<std::uint64_t>(k, chain.size()));
  while (buckets.size() < k) buckets.push_back(nr_buckets++);

  std::vector<std::uint64_t> dirty;  // positions in `buckets`, from the last
  for (std::uint64_t i = k; i-- > 0;) {
    const std::uint64_t begin = i * cap, end = begin + cap;
    const bool patched = std::any_of(edit.patches.begin(), edit.patches.end(), [&](const auto& p) {
      return p.first < end && p.first + p.second.size() > begin;
    });
    if (patched || end > edit.from) dirty.push_back(i);
  }
  Bytes run;
  for (std::size_t r = 0; r < dirty.size();) {
    // dirty[r .. e) are stream positions dirty[r], dirty[r] - 1, ... in buckets
    // buckets[dirty[r]], buckets[dirty[r]] - 1, ...: one stretch of the file.
    std::size_t e = r + 1;
    while (e < dirty.size() && dirty[e] + 1 == dirty[e - 1] && buckets[dirty[e]] + 1 == buckets[dirty[e - 1]] &&
           (e - r + 1) * bucket_size <= kIndexRun)
      ++e;
    run.resize((e - r) * bucket_size);
    const std::uint64_t lowest = dirty[e - 1];
    for (std::size_t j = r; j < e; ++j)
      fill_index_bucket(run.data() + (dirty[j] - lowest) * bucket_size, bucket_size, dirty[j], buckets, old, edit);
    TV_CHECK(write_at(fd, path, bucket_pos(buckets[lowest], bucket_size), run));
    r = e;
  }
  return buckets;
}

}  // namespace

Status<InplaceError> put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t column_offset,
                                    std::uint64_t b, const SsmDefault& value,
                                    ArrayFile* array_file, bool big_endian,
                                    std::optional<std::span<const std::uint8_t>> elements) {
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
      if (!array_file) return fail(InplaceError::no_array_file());
      if (elements && elements->size() > value.bytes.size())
        return fail(InplaceError::cell_larger_than_default());
      const std::span<const std::uint8_t> record(value.bytes);
      const auto offset = elements ? TV_TRY(array_file->push(record.first(record.size() - elements->size()), *elements))
                                   : TV_TRY(array_file->push(record));
      byte_order::store<std::uint64_t>(bucket.data() + column_offset + ssm::kArrayRefSize * b, offset, big_endian);
      return {};
    }
    case SsmDefault::Kind::EmptyReference:
      std::fill_n(bucket.begin() + column_offset + ssm::kArrayRefSize * b, ssm::kArrayRefSize, 0);
      return {};
    case SsmDefault::Kind::ZeroBits: {
      flag_bits::clear_bits(bucket.data(), b * value.bits + 8 * std::uint64_t{column_offset}, value.bits);
      return {};
    }
  }
  return {};
}

std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file) {
  const auto& h = file.header();
  return index_chain(file.data(), h, h.idx_bucket_offset > 0 ? 1 : h.nr_idx_buckets);
}

struct SsmGrowth::State {
  std::string dir;
  std::uint32_t seq = 0;
  bool big_endian = false;
  std::uint64_t old_nrow = 0;
  std::uint64_t new_nrow = 0;
  Survey survey;
};

std::optional<SsmGrowth> SsmGrowth::check(const std::string& dir, std::uint32_t seq, bool big_endian,
                                          const tabledat::StandardStMan& blob,
                                          const std::vector<const tabledesc::ColumnDesc*>& columns,
                                          std::uint64_t old_nrow, std::uint64_t new_nrow,
                                          const std::vector<const pending::PendingColumn*>& pending) {
  auto surveyed = survey(dir, seq, big_endian, blob, columns, old_nrow, new_nrow);
  if (!surveyed) return std::nullopt;
  surveyed->fills.resize(columns.size());
  for (std::size_t j = 0; j < columns.size() && j < pending.size(); ++j) {
    if (pending[j] && !pending[j]->empty())
      surveyed->fills[j] = pending_fills(surveyed->defaults[j], *columns[j], *pending[j], big_endian, old_nrow, new_nrow);
  }
  return SsmGrowth(std::make_shared<State>(State{dir, seq, big_endian, old_nrow, new_nrow, std::move(*surveyed)}));
}

Result<bool, InplaceError> ssm_grow(const std::string& dir, std::uint32_t seq, bool big_endian,
                                   const tabledat::StandardStMan& blob,
                                   const std::vector<const tabledesc::ColumnDesc*>& columns,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   bool check_only) {
  auto growth = SsmGrowth::check(dir, seq, big_endian, blob, columns, old_nrow, new_nrow);
  if (!growth) return false;
  if (!check_only) TV_CHECK(growth->apply());
  return true;
}

bool SsmGrowth::stores_pending(std::size_t j) const {
  return state_ && j < state_->survey.fills.size() && !state_->survey.fills[j].empty();
}

std::uint32_t SsmGrowth::bucket_size() const { return state_ ? state_->survey.header.bucket_size : 0; }
std::uint32_t SsmGrowth::rows_per_bucket() const { return state_ ? state_->survey.index.rows_per_bucket : 0; }

namespace {

// The writes of one growth, in the order they land: the last bucket filled, the new
// buckets, the index, the header. The array records of the new rows are appended to
// `arrays` as the buckets that refer to them are made.
class GrowthWrites {
 public:
  GrowthWrites(SsmGrowth::State& state, int fd, const std::string& path, ArrayFile* arrays)
      : st_(state),
        s_(state.survey),
        fd_(fd),
        path_(path),
        arrays_(arrays),
        bucket_size_(state.survey.header.bucket_size),
        rows_per_bucket_(state.survey.index.rows_per_bucket),
        fills_(state.survey.fills.begin(), state.survey.fills.end()),
        next_(state.old_nrow),
        nr_buckets_(state.survey.header.nr_buckets) {}

  // Rows from old_nrow up to the filled limit go into the stored last bucket.
  Status<InplaceError> fill_last_bucket() {
    const auto& ix = s_.index;
    if (ix.entries == 0 || s_.filled_limit <= st_.old_nrow) return {};
    const std::uint64_t at = bucket_pos(ix.last_bucket, bucket_size_);
    auto bucket = TV_TRY(read_at(fd_, path_, at, bucket_size_));
    for (std::size_t j = 0; j < s_.defaults.size(); ++j)
      for (std::uint64_t r = st_.old_nrow; r < s_.filled_limit; ++r) TV_CHECK(put(bucket, j, r, r - ix.first_of_last));
    TV_CHECK(write_at(fd_, path_, at, bucket));
    refilled_last_ = s_.filled_limit - 1;
    next_ = s_.filled_limit;
    return {};
  }

  // The rows left go into new buckets after the stored ones.
  Status<InplaceError> append_buckets() {
    if (next_ >= st_.new_nrow) return {};
    const Bytes bucket = TV_TRY(template_bucket());
    new_rows_.reserve(s_.new_buckets);
    new_buckets_.reserve(s_.new_buckets);
    if (TV_TRY(lengthened_over_zeros(bucket))) return {};
    return write_new_buckets(bucket);
  }

  // The index with the new entries, then the header, which makes them count.
  Status<InplaceError> write_index_and_header() {
    const IndexEdit edit = index_edit();
    const auto& stream = *s_.stream;
    std::vector<std::uint32_t> index_buckets;
    if (edit.from < stream.length() || !edit.patches.empty() || whole()) {
      index_buckets = TV_TRY(write_index(fd_, path_, stream, edit, bucket_size_, nr_buckets_));
    } else {
      const auto& chain = stream.chain();
      index_buckets.assign(chain.begin(), chain.begin() + std::min<std::uint64_t>(
                                                              chain.size(), ssm::index_bucket_count(edit.length(), bucket_size_)));
    }
    return write_header(index_buckets, edit.length());
  }

 private:
  // Whether the index is encoded again whole.
  bool whole() const { return s_.all_entries.has_value(); }

  // Row `row` of column j, at `in_bucket` of its bucket: a pending cell growth stores, or
  // the default.
  Status<InplaceError> put(std::span<std::uint8_t> bucket, std::size_t j, std::uint64_t row, std::uint64_t in_bucket) {
    const auto& d = s_.defaults[j];
    return put_ssm_default(bucket, d.offset, in_bucket, d.value, arrays_, st_.big_endian, fills_[j].at(row));
  }

  // A new bucket of defaults, but for the array records each row gets for itself.
  Result<Bytes, InplaceError> template_bucket() const {
    Bytes bucket(bucket_size_, 0);
    for (const auto& d : s_.defaults) {
      if (d.value.kind == SsmDefault::Kind::ArrayRecord) continue;
      for (std::uint64_t r = 0; r < rows_per_bucket_; ++r)
        TV_CHECK(put_ssm_default(bucket, d.offset, r, d.value, nullptr, st_.big_endian));
    }
    return bucket;
  }

  // New buckets of zeros past the file's end are not written: the file is lengthened over
  // them, which reads as the same zeros and costs no disk writes (a large new table is
  // grown from no rows so, before its cells are written in place). False when the new
  // buckets are not all zeros, or the file reaches past the stored buckets.
  Result<bool, InplaceError> lengthened_over_zeros(const Bytes& bucket) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return fail(InplaceError::io(path_, errno));
    const bool zeros = !has_array_records(s_.defaults) &&
                       static_cast<std::uint64_t>(st.st_size) <= bucket_pos(nr_buckets_, bucket_size_) &&
                       std::all_of(bucket.begin(), bucket.end(), [](std::uint8_t b) { return b == 0; });
    if (!zeros) return false;
    while (next_ < st_.new_nrow) add_bucket();
    if (auto saved = datafile::before_change(fd_, 0, 0); !saved) return fail(InplaceError::io(path_, saved.error().code));
    if (::ftruncate(fd_, static_cast<off_t>(bucket_pos(nr_buckets_, bucket_size_))) != 0) {
      return fail(InplaceError::io(path_, errno));
    }
    return true;
  }

  // New buckets written from the template, their array records appended as they are
  // made; consecutive buckets in writes of about kWriteChunk bytes.
  Status<InplaceError> write_new_buckets(const Bytes& template_bucket) {
    Bytes out;
    std::uint32_t out_first = nr_buckets_;
    while (next_ < st_.new_nrow) {
      const std::size_t at = out.size();
      out.insert(out.end(), template_bucket.begin(), template_bucket.end());
      const std::span<std::uint8_t> bucket(out.data() + at, bucket_size_);
      const std::uint64_t first = next_;
      const std::uint64_t n = add_bucket();
      for (std::size_t j = 0; j < s_.defaults.size(); ++j) {
        if (s_.defaults[j].value.kind != SsmDefault::Kind::ArrayRecord) continue;
        for (std::uint64_t r = 0; r < n; ++r) TV_CHECK(put(bucket, j, first + r, r));
      }
      if (out.size() > kWriteChunk) {
        TV_CHECK(write_at(fd_, path_, bucket_pos(out_first, bucket_size_), out));
        out.clear();
        out_first = nr_buckets_;
      }
    }
    if (!out.empty()) TV_CHECK(write_at(fd_, path_, bucket_pos(out_first, bucket_size_), out));
    return {};
  }

  // Numbers the next new bucket and gives the rows it takes.
  std::uint64_t add_bucket() {
    const std::uint64_t n = std::min<std::uint64_t>(rows_per_bucket_, st_.new_nrow - next_);
    new_rows_.push_back(next_ + n - 1);
    new_buckets_.push_back(nr_buckets_++);
    next_ += n;
    return n;
  }

  IndexEdit index_edit() {
    IndexEdit edit;
    if (whole()) {
      auto& e = *s_.all_entries;
      if (refilled_last_) e.last_rows.back() = *refilled_last_;
      e.last_rows.insert(e.last_rows.end(), new_rows_.begin(), new_rows_.end());
      e.bucket_nrs.insert(e.bucket_nrs.end(), new_buckets_.begin(), new_buckets_.end());
      edit.added = ssm::encode_ssm_index(st_.big_endian, rows_per_bucket_, s_.index.nr_columns, e.last_rows, e.bucket_nrs);
    } else if (refilled_last_ || !new_rows_.empty()) {
      edit = append_entries(*s_.stream, s_.index, refilled_last_, new_rows_, new_buckets_, st_.big_endian);
    } else {
      edit.from = s_.stream->length();  // nothing changes: no index bucket is written
    }
    return edit;
  }

  Status<InplaceError> write_header(const std::vector<std::uint32_t>& index_buckets, std::uint64_t index_length) {
    const std::uint64_t k = index_buckets.size();
    ssm::SsmHeader header = s_.header;
    header.big_endian = st_.big_endian;
    header.nr_buckets = nr_buckets_;
    header.nr_idx_buckets = static_cast<std::uint32_t>(k);
    header.first_idx_bucket = k == 0 ? -1 : static_cast<std::int32_t>(index_buckets[0]);
    header.idx_bucket_offset = k <= 1 ? static_cast<std::int32_t>(kIndexStart) : 0;
    header.index_length = static_cast<std::uint32_t>(index_length);
    header.nr_indices = 1;
    Bytes header_bytes = ssm::encode_ssm_header(header);
    if (header_bytes.size() > ssm::kHeaderAreaSize) return fail(InplaceError::header_too_long(path_));
    header_bytes.resize(ssm::kHeaderAreaSize, 0);
    return write_at(fd_, path_, 0, header_bytes);
  }

  const SsmGrowth::State& st_;
  Survey& s_;
  int fd_;
  const std::string& path_;
  ArrayFile* arrays_;
  std::uint32_t bucket_size_;
  std::uint32_t rows_per_bucket_;
  std::vector<FillCursor> fills_;
  std::uint64_t next_;  // the first row not yet placed
  std::uint32_t nr_buckets_;
  std::optional<std::uint64_t> refilled_last_;  // the new last row of the stored last bucket
  std::vector<std::uint64_t> new_rows_;         // the last rows of the new buckets
  std::vector<std::uint32_t> new_buckets_;
};

}  // namespace

Status<InplaceError> SsmGrowth::apply() {
  if (!state_) return fail(InplaceError::applied_already());
  const auto state = std::move(state_);
  const std::string path = fmt::format("{}/table.f{}", state->dir, state->seq);
  // Readers of this process that open the table meanwhile must not see the index or the
  // header half written.
  auto gate = flushgate::gate(state->dir);
  std::unique_lock hold(*gate);
  auto fd = TV_TRY(open_rw(path));
  std::optional<ArrayFile> array_file;
  if (has_array_records(state->survey.defaults)) {
    array_file = TV_TRY(ArrayFile::open(state->dir, state->seq, state->big_endian));
  }
  GrowthWrites writes(*state, fd.get(), path, array_file ? &*array_file : nullptr);
  TV_CHECK(writes.fill_last_bucket());
  TV_CHECK(writes.append_buckets());
  TV_CHECK(writes.write_index_and_header());
  fd = datafile::Fd();
  if (array_file) TV_CHECK(std::move(*array_file).finish_gate_held());
  return {};
}

}  // namespace tavorine::inplace
