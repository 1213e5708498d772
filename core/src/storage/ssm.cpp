// StandardStMan files: opening, header and index parsing, cell addressing. The layout is
// drawn in ssm.hpp; decoding and encoding of cell bytes are in ssm_codec.cpp.
#include "storage/ssm.hpp"
#include "values/byte_order.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cerrno>
#include <unordered_set>

#include <fmt/format.h>

#include "storage/stman_bytes.hpp"
#include "text.hpp"

namespace tavorine::ssm {

namespace bytes = stman::bytes;

namespace {

constexpr std::string_view kHeaderObject = "StandardStMan";
constexpr std::string_view kIndexObject = "SSMIndex";
constexpr std::string_view kFreeMapObject = "SimpleOrderedMap";
constexpr std::string_view kBlockObject = "Block";

}  // namespace

// ---------------------------------------------------------------------------------------
// Error texts

SsmError SsmError::no_such_bucket(uint32_t bucket) {
  return {Kind::NoSuchBucket,
          fmt::format("index says bucket {} but the file has no such bucket", bucket)};
}
SsmError SsmError::no_such_index(uint64_t index, uint64_t count) {
  return {Kind::NoSuchIndex, fmt::format("index {} not found (file holds {})", index, count)};
}
SsmError SsmError::row_not_indexed(uint64_t row) {
  return {Kind::RowNotIndexed, fmt::format("row {} not covered by any indexed bucket", row)};
}
SsmError SsmError::cell_outside_bucket(uint64_t offset, uint64_t length, uint32_t bucket) {
  return {Kind::CellOutsideBucket,
          fmt::format("cell at offset {} (len {}) falls outside bucket {}", offset, length,
                      bucket)};
}
SsmError SsmError::long_string_unsupported(int32_t bucket, int32_t length) {
  return {Kind::LongStringUnsupported,
          fmt::format("string data stored in string buckets (bucket nr {}, len {}) is not "
                      "supported yet",
                      bucket, length)};
}
SsmError SsmError::truncated_elements(uint64_t promised, uint64_t present) {
  return {Kind::TruncatedElements,
          fmt::format("array element region is truncated: {} elements promised, {} present",
                      promised, present)};
}
SsmError SsmError::array_column_unsupported(std::string_view text) {
  return {Kind::ArrayColumnUnsupported,
          fmt::format("array columns are not supported yet (column {})", text)};
}
SsmError SsmError::not_standard_stman(std::string_view column, std::string_view dm_type) {
  return {Kind::NotStandardStMan,
          fmt::format("column {} has no StandardStMan data (data-manager type {})", column,
                      dm_type)};
}
SsmError SsmError::missing_array_file(std::string_view column, std::string_view file_name) {
  return {Kind::MissingArrayFile,
          fmt::format("array column {} needs the {} array index file, which is missing", column,
                      file_name)};
}
SsmError SsmError::empty_array_reference(uint64_t row, std::string_view column) {
  return {Kind::EmptyArrayReference,
          fmt::format("row {} of {} has no array (empty reference)", row, column)};
}
SsmError SsmError::array_reference_outside(int64_t reference, uint64_t file_length) {
  return {Kind::ArrayReferenceOutside,
          fmt::format("array reference {} falls outside the array index file (len {})",
                      reference, file_length)};
}
SsmError SsmError::unsupported_array_elements(record::DataType type) {
  return {Kind::UnsupportedArrayElements,
          fmt::format("array elements of type {} are not supported in the array index file yet",
                      types::data_type_name(type))};
}
SsmError SsmError::bad_string_reference(int32_t bucket, int32_t offset, uint32_t length) {
  return {Kind::BadStringReference,
          fmt::format("bad string reference: bucket {}, offset {}, length {}", bucket, offset,
                      length)};
}
SsmError SsmError::corrupt(std::string_view what) {
  return {Kind::Corrupt, fmt::format("corrupt StandardStMan data file: {}", what)};
}

SsmError SsmError::value(std::string codec_message) {
  return {Kind::Value, std::move(codec_message)};
}

// ---------------------------------------------------------------------------------------
// Header and index

namespace {

#define SSM_TRY(...) TV_TRY_MAP((__VA_ARGS__), SsmError::aipsio)

// Reads a nested object header and requires its type name.
Result<aipsio::ObjectHeader, SsmError> expect_object(aipsio::Reader& reader, bool magic,
                                                     std::string_view name) {
  auto header = SSM_TRY(reader.read_object_start(magic));
  if (header.type_name != name) return fail(SsmError::unexpected_object(header.type_name, name));
  return header;
}

// The fixed part of one index object, read up to the count of its last rows; the reader
// is then at the first last row.
struct IndexHead {
  uint32_t version = 1;
  uint32_t rows_per_bucket = 0;
  uint32_t nr_columns = 0;
  uint32_t nlast = 0;
  uint64_t width() const { return version == 1 ? 4 : 8; }
};

Result<IndexHead, SsmError> read_index_head(aipsio::Reader& reader) {
  IndexHead head;
  head.version = TV_TRY(expect_object(reader, true, kIndexObject)).version;
  SSM_TRY(reader.read_u32());  // n_used: the block lengths below count instead
  head.rows_per_bucket = SSM_TRY(reader.read_u32());
  head.nr_columns = SSM_TRY(reader.read_u32());

  // The free-space map is carried by the format but unused: skip its pairs.
  TV_TRY(expect_object(reader, false, kFreeMapObject));
  SSM_TRY(reader.read_i32());
  const uint32_t pairs = SSM_TRY(reader.read_u32());
  SSM_TRY(reader.read_u32());
  SSM_TRY(reader.skip(uint64_t{pairs} * 8));

  TV_TRY(expect_object(reader, false, kBlockObject));
  head.nlast = SSM_TRY(reader.read_u32());
  return head;
}

// The number of stored last rows below from_row (they are ascending): the entries before
// the bucket holding from_row, found by bisection.
template <class RowAt>
uint64_t rows_below(uint64_t count, uint64_t from_row, RowAt&& row_at) {
  uint64_t low = 0, high = count;
  while (low < high) {
    const uint64_t mid = low + (high - low) / 2;
    if (row_at(mid) < from_row) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low;
}

// Records once, as the index is read, whether its last rows rise strictly.
void note_order(SsmIndex& index) {
  const auto& last = index.last_rows;
  index.strictly_ascending = std::adjacent_find(last.begin(), last.end(), std::greater_equal<>()) == last.end();
}

// The entries of an index from its `skipped` + 1st on, the reader at that entry's last
// row; `first_row` is where that entry's bucket starts.
Result<SsmIndex, SsmError> read_index_entries(aipsio::Reader& reader, const IndexHead& head, uint64_t skipped,
                                              uint64_t first_row) {
  SsmIndex index;
  index.rows_per_bucket = head.rows_per_bucket;
  index.nr_columns = head.nr_columns;
  index.first_row = first_row;
  // Counts are checked against the remaining bytes before anything is reserved.
  if (head.version == 1) {
    std::vector<uint32_t> narrow;
    SSM_TRY(reader.read_numbers(head.nlast - skipped, narrow));
    index.last_rows.assign(narrow.begin(), narrow.end());
  } else {
    SSM_TRY(reader.read_numbers(head.nlast - skipped, index.last_rows));
  }

  TV_TRY(expect_object(reader, false, kBlockObject));
  const uint32_t nbuckets = SSM_TRY(reader.read_u32());
  const uint64_t skip_buckets = std::min<uint64_t>(skipped, nbuckets);
  SSM_TRY(reader.skip(skip_buckets * 4));
  SSM_TRY(reader.read_numbers(nbuckets - skip_buckets, index.bucket_nrs));
  note_order(index);
  return index;
}

uint64_t load_row(const uint8_t* at, uint64_t width, bool big_endian) {
  return width == 4 ? uint64_t{byte_order::load<uint32_t>(at, big_endian)} : byte_order::load<uint64_t>(at, big_endian);
}

Result<SsmIndex, SsmError> read_one_index(aipsio::Reader& reader, bool big_endian, uint64_t from_row) {
  const IndexHead head = TV_TRY(read_index_head(reader));
  const uint64_t width = head.width();
  uint64_t skipped = 0, first_row = 0;
  if (from_row > 0 && reader.remaining() / width >= head.nlast) {
    const uint8_t* rows = reader.data().data() + reader.pos();
    auto row_at = [&](uint64_t i) { return load_row(rows + i * width, width, big_endian); };
    skipped = rows_below(head.nlast, from_row, row_at);
    if (skipped > 0) first_row = row_at(skipped - 1) + 1;
    SSM_TRY(reader.skip(skipped * width));
  }
  return read_index_entries(reader, head, skipped, first_row);
}

// Appends `count` numbers of `width` bytes (4 or 8) found from stream byte `at` on to
// `out`, a block at a time. REQUIRES: the numbers lie inside the stream.
// With `mapped`, the pages of each block are given back once it is decoded.
template <class T>
void decode_numbers(const IndexPieces& stream, uint64_t at, uint64_t count, uint64_t width, bool big_endian,
                    bool mapped, std::vector<T>& out) {
  constexpr uint64_t kBlockNumbers = 8192;
  out.reserve(out.size() + count);
  for (uint64_t i = 0; i < count; i += kBlockNumbers) {
    const uint64_t n = std::min(kBlockNumbers, count - i);
    const std::vector<uint8_t> block = stream.bytes(at + i * width, n * width);
    for (uint64_t k = 0; k < n; ++k) out.push_back(static_cast<T>(load_row(block.data() + k * width, width, big_endian)));
    if (mapped) stream.drop_pages(at + i * width, n * width);
  }
}

// One index from the entry holding from_row on (from the first with from_row 0), decoded
// where the stream lies in its buckets: only the stream's head and small blocks are
// copied, so that neither a large index nor the entries before from_row (appending to a
// large table reads its last buckets) are ever held twice. Nothing when the stream is not
// as expected; the caller then reads it whole, which reports what is wrong.
std::optional<SsmIndex> read_index_streamed(const IndexPieces& stream, bool big_endian, uint64_t from_row,
                                            bool mapped) {
  constexpr uint64_t kHead = 4096;
  const auto head_bytes = stream.bytes(0, std::min(kHead, stream.length));
  aipsio::Reader head_reader(head_bytes, !big_endian);
  const auto head = read_index_head(head_reader);
  if (!head) return std::nullopt;
  const uint64_t width = head->width();
  const uint64_t rows_at = head_reader.pos();
  if ((stream.length - rows_at) / width < head->nlast) return std::nullopt;
  auto row_at = [&](uint64_t i) { return load_row(stream.bytes(rows_at + i * width, width).data(), width, big_endian); };
  const uint64_t skipped = from_row > 0 ? rows_below(head->nlast, from_row, row_at) : 0;

  SsmIndex index;
  index.rows_per_bucket = head->rows_per_bucket;
  index.nr_columns = head->nr_columns;
  index.first_row = skipped > 0 ? row_at(skipped - 1) + 1 : 0;
  decode_numbers(stream, rows_at + skipped * width, head->nlast - skipped, width, big_endian, mapped,
                 index.last_rows);

  const uint64_t block_at = rows_at + uint64_t{head->nlast} * width;
  const auto block_head = stream.bytes(block_at, std::min(kHead, stream.length - block_at));
  aipsio::Reader block_reader(block_head, !big_endian);
  if (!expect_object(block_reader, false, kBlockObject)) return std::nullopt;
  const auto nbuckets = block_reader.read_u32();
  if (!nbuckets) return std::nullopt;
  const uint64_t numbers_at = block_at + block_reader.pos();
  if ((stream.length - numbers_at) / 4 < *nbuckets) return std::nullopt;
  const uint64_t skip_buckets = std::min<uint64_t>(skipped, *nbuckets);
  decode_numbers(stream, numbers_at + skip_buckets * 4, *nbuckets - skip_buckets, 4, big_endian, mapped,
                 index.bucket_nrs);
  note_order(index);
  return index;
}

}  // namespace

Result<SsmHeader, SsmError> read_header(std::span<const uint8_t> file, bool big_endian) {
  aipsio::Reader reader(file, !big_endian);
  auto object = SSM_TRY(reader.read_object_start(true));
  if (object.type_name != kHeaderObject) {
    return fail(SsmError::unexpected_object(object.type_name, kHeaderObject));
  }
  SsmHeader h;
  h.version = object.version;
  h.big_endian = big_endian;
  if (object.version >= 3) {
    const bool file_big = (SSM_TRY(reader.read_u8()) & 1) != 0;
    if (file_big != big_endian) return fail(SsmError::endian_mismatch(file_big, big_endian));
  }
  h.bucket_size = SSM_TRY(reader.read_u32());
  h.nr_buckets = SSM_TRY(reader.read_u32());
  h.pers_cache_size = SSM_TRY(reader.read_u32());
  h.nr_free_buckets = SSM_TRY(reader.read_u32());
  h.first_free_bucket = SSM_TRY(reader.read_i32());
  h.nr_idx_buckets = SSM_TRY(reader.read_u32());
  h.first_idx_bucket = SSM_TRY(reader.read_i32());
  h.idx_bucket_offset = SSM_TRY(reader.read_i32());
  h.last_string_bucket = SSM_TRY(reader.read_i32());
  h.index_length = SSM_TRY(reader.read_u32());
  h.nr_indices = SSM_TRY(reader.read_u32());
  return h;
}

namespace {

// The bytes of a whole bucket, or nothing when it does not lie inside the file.
std::optional<std::span<const uint8_t>> bucket_in(std::span<const uint8_t> file,
                                                  uint64_t header_size, uint32_t bucket_size,
                                                  uint64_t bucket) {
  auto start = bytes::bucket_offset(header_size, bucket, bucket_size);
  if (!start || !bytes::fits(*start, bucket_size, file.size())) return std::nullopt;
  return file.subspan(*start, bucket_size);
}

}  // namespace

namespace {

// The index bytes gathered along a chain of index buckets whose next-bucket link sits at
// byte `link_at` of each bucket, and how the walk ended.
struct IndexChain {
  IndexPieces stream;
  std::optional<SsmError> left_file;  // the chain named a bucket the file does not hold
  bool revisited = false;             // the chain came back to one of its buckets
  std::vector<uint32_t> buckets;      // the buckets walked, in chain order
};

IndexChain walk_index(std::span<const uint8_t> file, const SsmHeader& header, uint32_t link_at) {
  IndexChain chain;
  if (header.nr_idx_buckets == 0) return chain;
  const bool offset_mode = header.idx_bucket_offset > 0;
  IndexPieces& stream = chain.stream;
  uint64_t remaining = header.index_length;
  if (header.bucket_size > 0) {
    stream.pieces.reserve(std::min<uint64_t>({index_bucket_count(remaining, header.bucket_size),
                                              file.size() / header.bucket_size + 1, header.nr_idx_buckets}));
  }
  uint32_t bucket = static_cast<uint32_t>(header.first_idx_bucket);
  // Buckets seen on the chain, one flag per bucket the file can hold.
  std::vector<bool> visited(header.bucket_size == 0 ? 0 : file.size() / header.bucket_size + 1);
  for (uint32_t counter = 1;; ++counter) {
    auto bytes = bucket_in(file, kHeaderAreaSize, header.bucket_size, bucket);
    if (!bytes) {
      chain.left_file = SsmError::no_such_bucket(bucket);
      return chain;
    }
    if (header.bucket_size < kIndexBucketHeaderSize) {
      chain.left_file = SsmError::cell_outside_bucket(4, 4, 0);
      return chain;
    }
    visited[bucket] = true;
    chain.buckets.push_back(bucket);
    const uint32_t start = offset_mode ? static_cast<uint32_t>(header.idx_bucket_offset) : kIndexBucketHeaderSize;
    stream.capacity = header.bucket_size - start;
    const uint64_t take = std::min<uint64_t>(remaining, stream.capacity);
    if (take > 0) stream.pieces.push_back(bytes->data() + start);
    stream.length += take;
    remaining -= take;
    // The link to the next index bucket is big-endian in both byte orders.
    const int32_t next = byte_order::load<int32_t>(bytes->data() + link_at, true);
    if (next < 0 || counter >= header.nr_idx_buckets || remaining == 0) break;
    // A chain that loops back would never end; what it holds so far is all there is.
    if (static_cast<uint64_t>(next) < visited.size() && visited[static_cast<uint32_t>(next)]) {
      chain.revisited = true;
      break;
    }
    // Index buckets mostly follow one another: going on by counting rather than by the
    // link just read lets the processor fetch the next buckets before the links arrive.
    if (static_cast<int64_t>(next) == int64_t{bucket} + 1) {
      ++bucket;
    } else {
      bucket = static_cast<uint32_t>(next);
    }
  }
  return chain;
}

Result<std::vector<SsmIndex>, SsmError> parse_index(const IndexPieces& stream, const SsmHeader& header,
                                                    bool big_endian, uint64_t from_row, bool mapped) {
  std::vector<SsmIndex> indexes;
  if (header.nr_indices == 1 && stream.capacity > 0) {
    if (auto tail = read_index_streamed(stream, big_endian, from_row, mapped)) {
      indexes.push_back(std::move(*tail));
      return indexes;
    }
  }
  const std::vector<uint8_t> collected = stream.capacity == 0 ? std::vector<uint8_t>{} : stream.bytes(0, stream.length);
  aipsio::Reader reader(collected, !big_endian);
  for (uint32_t i = 0; i < header.nr_indices; ++i) {
    indexes.push_back(TV_TRY(read_one_index(reader, big_endian, from_row)));
  }
  return indexes;
}

}  // namespace

Result<std::vector<SsmIndex>, SsmError> read_index(std::span<const uint8_t> file,
                                                    const SsmHeader& header, bool big_endian,
                                                    uint64_t from_row, bool mapped,
                                                    std::vector<uint32_t>* index_buckets) {
  if (header.nr_indices == 0) return std::vector<SsmIndex>{};
  if (header.first_idx_bucket < 0) return fail(SsmError::no_such_bucket(0));

  const bool offset_mode = header.idx_bucket_offset > 0;
  if (offset_mode && static_cast<uint32_t>(header.idx_bucket_offset) > header.bucket_size) {
    return fail(SsmError::corrupt(fmt::format("index offset {} lies beyond the bucket size {}",
                                              header.idx_bucket_offset, header.bucket_size)));
  }

  const auto read_from = [&](const IndexChain& walked) {
    auto read = parse_index(walked.stream, header, big_endian, from_row, mapped);
    if (read && index_buckets) index_buckets->insert(index_buckets->end(), walked.buckets.begin(), walked.buckets.end());
    return read;
  };
  const IndexChain chain = walk_index(file, header, kIndexLinkAt);
  std::optional<Result<std::vector<SsmIndex>, SsmError>> parsed;
  if (!chain.left_file && !chain.revisited) {
    parsed = read_from(chain);
    if (*parsed) return std::move(*parsed);
  }
  // Some writers keep the link in bytes 0-3 instead: a chain that leaves the file, comes
  // back on itself or holds no index is followed that way.
  if (header.nr_idx_buckets > 1) {
    const IndexChain other = walk_index(file, header, kIndexLinkOtherAt);
    if (!other.left_file && !other.revisited) {
      if (auto read = read_from(other)) return read;
    }
  }
  if (chain.left_file) return fail(*chain.left_file);
  if (!parsed) parsed = read_from(chain);
  return std::move(*parsed);
}

void IndexPieces::drop_pages(uint64_t at, uint64_t n) const {
  if (n == 0) return;
  static const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // The pages wholly inside the file range from the first byte to the last; a chain
  // that runs backwards in the file gives no such range and drops nothing.
  const auto first = reinterpret_cast<uintptr_t>(pieces[at / capacity] + at % capacity);
  const uint64_t last_at = at + n - 1;
  const auto end = reinterpret_cast<uintptr_t>(pieces[last_at / capacity] + last_at % capacity) + 1;
  const uintptr_t from = (first + page - 1) / page * page;
  const uintptr_t to = end / page * page;
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

std::vector<uint8_t> IndexPieces::bytes(uint64_t at, uint64_t n) const {
  std::vector<uint8_t> out;
  out.reserve(n);
  visit(at, n, [&](const uint8_t* p, uint64_t k) { out.insert(out.end(), p, p + k); });
  return out;
}

uint64_t index_bucket_count(uint64_t index_length, uint32_t bucket_size) {
  if (index_length == 0) return 0;
  // The size may come from a damaged header: no division by zero or wrapped room.
  if (bucket_size <= kIndexBucketHeaderSize) return UINT64_MAX;
  const uint64_t per_bucket = bucket_size - kIndexBucketHeaderSize;
  return (index_length + per_bucket - 1) / per_bucket;
}

Result<uint32_t, SsmError> u32_at(std::span<const uint8_t> bytes, uint64_t pos,
                                  bool big_endian) {
  auto value = byte_order::load_at<uint32_t>(bytes, pos, big_endian);
  if (!value) return fail(SsmError::cell_outside_bucket(pos, 4, 0));
  return *value;
}

std::optional<BucketRows> SsmIndex::find(uint64_t row) const {
  const auto b = static_cast<size_t>(
      std::lower_bound(last_rows.begin(), last_rows.end(), row) - last_rows.begin());
  if (b >= last_rows.size() || b >= bucket_nrs.size()) return std::nullopt;
  BucketRows rows{b == 0 ? first_row : last_rows[b - 1] + 1, last_rows[b], bucket_nrs[b]};
  // Rows out of order in a damaged index must not give a bucket that starts after the row.
  if (rows.first_row > row || rows.last_row < row) return std::nullopt;
  return rows;
}

// ---------------------------------------------------------------------------------------
// Opening

FileBytes::FileBytes(datafile::Buffer buffer) : mapped_(std::move(buffer)) {
  view_ = mapped_->bytes();
}
FileBytes::FileBytes(std::vector<uint8_t> owned) : owned_(std::move(owned)) { view_ = owned_; }
void FileBytes::drop_pages(std::span<const uint8_t> touched) const {
  if (mapped_) mapped_->drop_pages(touched);
}
Status<datafile::ShrunkFile> FileBytes::check_size() const {
  if (mapped_) return mapped_->check_size();
  return {};
}

Result<FileBytes, datafile::FileIoError> map_data_file(const std::filesystem::path& path) {
  auto buffer = TV_TRY(datafile::Buffer::open(path.string()));
  return FileBytes(std::move(buffer));
}

Result<StandardStManFile, SsmError> StandardStManFile::open(const std::filesystem::path& dir,
                                                            uint32_t seq, bool big_endian,
                                                            uint64_t from_row) {
  auto data = TV_TRY_MAP(map_data_file(dir / fmt::format("table.f{}", seq)), SsmError::file);
  std::optional<FileBytes> array_file;
  const auto array_path = dir / fmt::format("table.f{}i", seq);
  struct stat st{};
  // A missing array file is no error until an indirect array cell is read; anything but
  // a regular file in its place is refused now.
  if (::stat(array_path.c_str(), &st) == 0) {
    array_file.emplace(TV_TRY_MAP(map_data_file(array_path), SsmError::file));
  }
  return parse(std::move(data), std::move(array_file), seq, big_endian, from_row);
}

Result<StandardStManFile, SsmError> StandardStManFile::open_data(const std::filesystem::path& path, uint32_t seq,
                                                                 bool big_endian) {
  auto data = TV_TRY_MAP(map_data_file(path), SsmError::file);
  return parse(std::move(data), std::nullopt, seq, big_endian);
}

Result<StandardStManFile, SsmError> StandardStManFile::from_bytes(
    std::vector<uint8_t> data, std::optional<std::vector<uint8_t>> array_file, uint32_t seq,
    bool big_endian) {
  std::optional<FileBytes> array;
  if (array_file) array.emplace(std::move(*array_file));
  return parse(FileBytes(std::move(data)), std::move(array), seq, big_endian);
}

Result<StandardStManFile, SsmError> StandardStManFile::parse(FileBytes data,
                                                             std::optional<FileBytes> array_file,
                                                             uint32_t seq, bool big_endian,
                                                             uint64_t from_row) {
  StandardStManFile file(std::move(data), std::move(array_file), seq);
  file.header_ = TV_TRY(read_header(file.data(), big_endian));
  std::vector<uint32_t> index_buckets;
  file.indexes_ =
      TV_TRY(read_index(file.data(), file.header_, big_endian, from_row, file.data_.mapped(), &index_buckets));
  if (file.header_.bucket_size > 0) {
    file.not_texts_.assign(file.data().size() / file.header_.bucket_size + 1, false);
    const auto mark = [&](uint32_t bucket) {
      if (bucket < file.not_texts_.size()) file.not_texts_[bucket] = true;
    };
    for (const uint32_t bucket : index_buckets) mark(bucket);
    for (const SsmIndex& index : file.indexes_) {
      for (const uint32_t bucket : index.bucket_nrs) mark(bucket);
    }
  }
  return file;
}

std::optional<std::span<const uint8_t>> StandardStManFile::array_file() const {
  if (!array_file_) return std::nullopt;
  return array_file_->bytes();
}

void StandardStManFile::drop_pages(std::span<const uint8_t> touched) const {
  data_.drop_pages(touched);
  if (array_file_) array_file_->drop_pages(touched);
}

Status<datafile::ShrunkFile> StandardStManFile::check_sizes(bool data_only) const {
  TV_CHECK(data_.check_size());
  if (array_file_ && !data_only) TV_CHECK(array_file_->check_size());
  return {};
}

// ---------------------------------------------------------------------------------------
// Addressing

Result<std::span<const uint8_t>, SsmError> StandardStManFile::bucket_bytes(
    uint32_t bucket) const {
  auto bytes = bucket_in(data(), kHeaderAreaSize, header_.bucket_size, bucket);
  if (!bytes) return fail(SsmError::no_such_bucket(bucket));
  return *bytes;
}

Result<CellRegion, SsmError> StandardStManFile::region_at(uint32_t bucket, uint64_t offset,
                                                          uint64_t length) const {
  auto start = bytes::bucket_offset(kHeaderAreaSize, bucket, header_.bucket_size);
  auto pos = start ? bytes::add(*start, offset) : std::nullopt;
  if (!pos || !bytes::fits(*pos, length, data().size())) {
    return fail(SsmError::cell_outside_bucket(offset, length, bucket));
  }
  return CellRegion{data().subspan(*pos, length), 0};
}

namespace {

// Byte offset inside the bucket of slot k of a column (saturating: an overflow becomes an
// offset no file can hold, which the region check then refuses).
uint64_t slot_offset(uint32_t column_offset, uint64_t k, uint64_t width) {
  auto scaled = bytes::mul(k, width);
  auto offset = scaled ? bytes::add(column_offset, *scaled) : std::nullopt;
  return offset.value_or(UINT64_MAX);
}

}  // namespace

namespace {

// The bucket of index index_nr that holds `row`.
Result<BucketRows, SsmError> bucket_of_row(const std::vector<SsmIndex>& indexes, uint32_t index_nr, uint64_t row) {
  if (index_nr >= indexes.size()) return fail(SsmError::no_such_index(index_nr, indexes.size()));
  auto rows = indexes[index_nr].find(row);
  if (!rows) return fail(SsmError::row_not_indexed(row));
  return *rows;
}

// How many of `count` rows from `row` on lie in the bucket (REQUIRES: it holds `row`).
// last_row - row < count keeps the +1 from overflowing for a bucket ending at 2^64 - 1.
uint64_t rows_in_bucket(const BucketRows& rows, uint64_t row, uint64_t count) {
  return rows.last_row - row < count ? rows.last_row - row + 1 : count;
}

}  // namespace

Result<CellRegion, SsmError> StandardStManFile::cell_bytes(uint32_t index_nr,
                                                           uint32_t column_offset, uint64_t row,
                                                           uint32_t width) const {
  const auto rows = TV_TRY(bucket_of_row(indexes_, index_nr, row));
  const uint64_t k = row - rows.first_row;
  if (width > 0) return region_at(rows.bucket, slot_offset(column_offset, k, width), width);
  auto region = TV_TRY(region_at(rows.bucket, slot_offset(column_offset, k / 8, 1), 1));
  region.start_bit = static_cast<uint8_t>(k % 8);
  return region;
}

Result<CellRegion, SsmError> StandardStManFile::cell_bits(uint32_t index_nr,
                                                          uint32_t column_offset, uint64_t row,
                                                          uint64_t bits_per_row) const {
  const auto run = TV_TRY(bits_run(index_nr, column_offset, row, 1, bits_per_row));
  return CellRegion{run.bytes, run.start_bit};
}

Result<CellRun, SsmError> StandardStManFile::cell_run(uint32_t index_nr, uint32_t column_offset,
                                                      uint64_t row, uint64_t count,
                                                      uint32_t width) const {
  const auto rows = TV_TRY(bucket_of_row(indexes_, index_nr, row));
  const uint64_t k = row - rows.first_row;
  const uint64_t n = rows_in_bucket(rows, row, count);
  if (width > 0) {
    auto length = bytes::mul(n, width).value_or(UINT64_MAX);
    auto region = TV_TRY(region_at(rows.bucket, slot_offset(column_offset, k, width), length));
    return CellRun{region.bytes, 0, n};
  }
  const uint64_t end_bit = k % 8 + n;  // n <= 2^64 - 1 - k, so no overflow after k % 8
  auto region = TV_TRY(region_at(rows.bucket, slot_offset(column_offset, k / 8, 1),
                                 end_bit / 8 + (end_bit % 8 != 0)));
  return CellRun{region.bytes, static_cast<uint8_t>(k % 8), n};
}

Result<CellRun, SsmError> StandardStManFile::bits_run(uint32_t index_nr, uint32_t column_offset,
                                                      uint64_t row, uint64_t count,
                                                      uint64_t bits_per_row) const {
  const auto rows = TV_TRY(bucket_of_row(indexes_, index_nr, row));
  const uint64_t n = rows_in_bucket(rows, row, count);
  auto bit = bytes::mul(row - rows.first_row, bits_per_row);
  auto run_bits = bytes::mul(n, bits_per_row);
  auto end_bit = bit && run_bits ? bytes::add(*bit % 8, *run_bits) : std::nullopt;
  if (!end_bit || *end_bit > UINT64_MAX - 7) {
    return fail(SsmError::cell_outside_bucket(UINT64_MAX, bits_per_row / 8, rows.bucket));
  }
  auto region = TV_TRY(region_at(rows.bucket, slot_offset(column_offset, *bit / 8, 1), (*end_bit + 7) / 8));
  return CellRun{region.bytes, static_cast<uint8_t>(*bit % 8), n};
}

Result<std::optional<StandardStManFile::BoolBits>, SsmError> StandardStManFile::bool_bits_of(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc) const {
  if (desc.data_type != record::DataType::Bool) return std::nullopt;
  const Slot slot = TV_TRY(slot_of(blob, column));
  uint64_t bits_per_row = 1;
  if (is_array_column(desc)) {
    if (!is_direct_array(desc) || !direct_cells_inline(blob, column, desc)) return std::nullopt;
    bits_per_row = direct_cell_bits(desc);
  }
  if (bits_per_row == 0) return std::nullopt;
  return BoolBits{slot.index_nr, slot.column_offset, bits_per_row};
}

Result<StandardStManFile::Slot, SsmError> StandardStManFile::slot_of(
    const tabledat::StandardStMan& blob, uint64_t column) {
  if (column >= blob.column_index_map.size()) {
    return fail(SsmError::no_such_index(column, blob.column_index_map.size()));
  }
  if (column >= blob.column_offsets.size()) {
    return fail(SsmError::no_such_index(column, blob.column_offsets.size()));
  }
  return Slot{blob.column_index_map[column], blob.column_offsets[column]};
}

Result<CellRegion, SsmError> StandardStManFile::scalar_cell_raw(
    const tabledat::StandardStMan& blob, uint64_t column, int32_t max_length,
    record::DataType type, uint64_t row) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  return cell_bytes(slot.index_nr, slot.column_offset, row, scalar_cell_width(type, max_length));
}

Result<CellRun, SsmError> StandardStManFile::scalar_run(const tabledat::StandardStMan& blob,
                                                        uint64_t column, int32_t max_length,
                                                        record::DataType type, uint64_t row,
                                                        uint64_t count) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  return cell_run(slot.index_nr, slot.column_offset, row, count,
                  scalar_cell_width(type, max_length));
}

namespace {

// Whether `reference` is where a record of the column's own shape starts in an array file
// of version 0 (no reference count): ndim, the extents first axis fastest, then the
// elements, all inside the file.
bool starts_direct_record(std::span<const uint8_t> array_file, int64_t reference,
                          const tabledesc::ColumnDesc& desc, bool big_endian) {
  if (reference < static_cast<int64_t>(kArrayFileHeaderSize) ||
      static_cast<uint64_t>(reference) >= array_file.size()) {
    return false;
  }
  const auto& shape = *desc.shape;
  uint64_t pos = static_cast<uint64_t>(reference);
  if (!bytes::fits(pos, 4 * (shape.size() + 1), array_file.size()) ||
      byte_order::load<uint32_t>(array_file.data() + pos, big_endian) != shape.size()) {
    return false;
  }
  for (const int64_t extent : shape) {
    pos += 4;
    if (byte_order::load<uint32_t>(array_file.data() + pos, big_endian) != static_cast<uint64_t>(extent)) return false;
  }
  const uint64_t n = *direct_nelem(desc);
  const auto data_bytes = desc.data_type == record::DataType::Bool ? std::optional<uint64_t>((n + 7) / 8)
                                                                   : bytes::mul(n, array_element_size(desc.data_type));
  return data_bytes && bytes::fits(pos + 4, *data_bytes, array_file.size());
}

}  // namespace

bool direct_cells_inline(const tabledat::StandardStMan& blob, uint32_t column_offset,
                         const tabledesc::ColumnDesc& desc, uint32_t bucket_size,
                         uint32_t rows_per_bucket,
                         std::optional<std::span<const uint8_t>> array_file,
                         std::optional<std::span<const uint8_t>> first_slot, bool big_endian) {
  if (!array_file || array_file->size() < 4) return true;

  // Files of an older layout kept Direct cells as array-file references in 256-byte
  // slots of 32 rows; that is the only case where the two layouts can be confused.
  uint32_t next_offset = bucket_size;
  for (uint32_t offset : blob.column_offsets) {
    if (offset > column_offset) next_offset = std::min(next_offset, offset);
  }
  const uint32_t slot_width = next_offset - column_offset;
  if (rows_per_bucket != kRowsPerBucket || slot_width != 256 ||
      byte_order::load<uint32_t>(array_file->data(), big_endian) != 0) {
    return true;
  }
  const auto inline_bits = bytes::mul(direct_cell_bits(desc), kRowsPerBucket);
  if (!inline_bits || (*inline_bits + 7) / 8 != 256) return false;
  // Both layouts fill the slot exactly. Inline cells of 8 bytes can read as offsets into
  // the array file, so the cells are references only when row 0 leads to a record of the
  // column's own shape and every other row of the first bucket to one too (or holds 0,
  // never written).
  if (!first_slot || first_slot->size() < kArrayRefSize) return true;
  for (uint64_t at = 0; at + kArrayRefSize <= first_slot->size(); at += kArrayRefSize) {
    const auto reference = byte_order::load<int64_t>(first_slot->data() + at, big_endian);
    if ((at > 0 && reference == 0) || starts_direct_record(*array_file, reference, desc, big_endian)) continue;
    return true;
  }
  return false;
}

bool StandardStManFile::direct_cells_inline(const tabledat::StandardStMan& blob,
                                            uint64_t column,
                                            const tabledesc::ColumnDesc& desc) const {
  auto slot = slot_of(blob, column);
  if (!slot || slot->index_nr >= indexes_.size()) return true;
  const SsmIndex& index = indexes_[slot->index_nr];
  std::optional<std::span<const uint8_t>> first;
  if (!index.last_rows.empty() && !index.bucket_nrs.empty()) {
    const uint64_t rows = std::min<uint64_t>(index.last_rows.front(), kRowsPerBucket - 1) + 1;
    if (auto cell = cell_bytes(slot->index_nr, slot->column_offset, 0, static_cast<uint32_t>(rows * kArrayRefSize))) {
      first = cell->bytes;
    }
  }
  return ssm::direct_cells_inline(blob, slot->column_offset, desc, header_.bucket_size,
                                  index.rows_per_bucket, array_file(), first, big_endian());
}

Result<ArrayRegion, SsmError> StandardStManFile::array_cell_region(
    const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
    uint64_t row) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  if (is_direct_array(desc) && direct_cells_inline(blob, column, desc)) {
    const uint64_t n = *direct_nelem(desc);
    if (desc.data_type == record::DataType::Bool) {
      return fail(SsmError::array_column_unsupported(desc.name));
    }
    auto width = bytes::mul(n, array_element_size(desc.data_type));
    if (!width || *width > UINT32_MAX) {
      return fail(SsmError::cell_outside_bucket(slot.column_offset, width.value_or(UINT64_MAX),
                                                0));
    }
    auto region = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row,
                                    static_cast<uint32_t>(*width)));
    std::vector<uint32_t> shape;
    for (auto it = desc.shape->rbegin(); it != desc.shape->rend(); ++it) {
      shape.push_back(static_cast<uint32_t>(*it));
    }
    return ArrayRegion{std::move(shape), n, region.bytes};
  }

  auto cell = TV_TRY(cell_bytes(slot.index_nr, slot.column_offset, row, kArrayRefSize));
  return array_record_region(desc, byte_order::load<int64_t>(cell.bytes.data(), big_endian()), row);
}

Result<CellRun, SsmError> StandardStManFile::array_reference_run(const tabledat::StandardStMan& blob,
                                                                 uint64_t column, uint64_t row,
                                                                 uint64_t count) const {
  const Slot slot = TV_TRY(slot_of(blob, column));
  return cell_run(slot.index_nr, slot.column_offset, row, count, kArrayRefSize);
}

std::optional<std::span<const uint8_t>> StandardStManFile::array_record_bytes(std::span<const uint8_t> header,
                                                                             uint64_t length,
                                                                             int64_t reference) const {
  if (!array_file_ || reference <= 0) return std::nullopt;
  const auto array = array_file_->bytes();
  if (array.size() < 4) return std::nullopt;
  const uint64_t pos = static_cast<uint64_t>(reference) + (byte_order::load<uint32_t>(array.data(), big_endian()) != 0 ? 4 : 0);
  if (!bytes::fits(pos, header.size(), array.size()) || !bytes::fits(pos + header.size(), length, array.size()) ||
      std::memcmp(array.data() + pos, header.data(), header.size()) != 0) {
    return std::nullopt;
  }
  return array.subspan(pos + header.size(), length);
}

Result<ArrayRegion, SsmError> StandardStManFile::array_record_region(const tabledesc::ColumnDesc& desc,
                                                                     int64_t reference, uint64_t row) const {
  // A cell never written holds 0; offset 0 is the array file's own header, not a record.
  if (reference == 0) return fail(SsmError::empty_array_reference(row, desc.name));
  if (!array_file_) {
    return fail(SsmError::missing_array_file(desc.name, fmt::format("table.f{}i", seq_)));
  }
  const auto array = array_file_->bytes();
  // Records follow the file's 16-byte header: a reference into it is damage, whatever
  // the bytes there would decode as.
  if (reference < static_cast<int64_t>(kArrayFileHeaderSize) || static_cast<uint64_t>(reference) >= array.size()) {
    return fail(SsmError::array_reference_outside(reference, array.size()));
  }
  const uint32_t version = byte_order::load<uint32_t>(array.data(), big_endian());
  uint64_t pos = static_cast<uint64_t>(reference) + (version != 0 ? 4 : 0);
  const uint32_t ndim = TV_TRY(u32_at(array, pos, big_endian()));
  pos += 4;
  std::vector<uint32_t> shape;
  uint64_t n = ndim == 0 ? 0 : 1;
  bool overflow = false;
  for (uint32_t i = 0; i < ndim; ++i, pos += 4) {
    const uint32_t extent = TV_TRY(u32_at(array, pos, big_endian()));
    shape.push_back(extent);
    auto product = bytes::mul(n, extent);
    overflow = overflow || !product;
    n = product.value_or(0);
  }
  std::reverse(shape.begin(), shape.end());
  auto length = desc.data_type == record::DataType::Bool
                    ? std::optional<uint64_t>(n / 8 + (n % 8 != 0))
                    : bytes::mul(n, array_element_size(desc.data_type));
  if (overflow || !length || !bytes::fits(pos, *length, array.size())) {
    return fail(SsmError::array_reference_outside(reference, array.size()));
  }
  return ArrayRegion{std::move(shape), n, array.subspan(pos, *length)};
}

// ---------------------------------------------------------------------------------------
// String buckets

Result<std::vector<uint8_t>, SsmError> StandardStManFile::collect_string_bytes(
    int32_t bucket, int32_t offset, uint32_t length) const {
  if (bucket < 0 || offset < 0 || holds_no_texts(bucket)) {
    return fail(SsmError::bad_string_reference(bucket, offset, length));
  }
  if (header_.bucket_size < kStringBucketHeaderSize) {
    return fail(SsmError::corrupt(fmt::format("bucket size {} cannot hold a string bucket",
                                              header_.bucket_size)));
  }
  const uint32_t data_room = header_.bucket_size - kStringBucketHeaderSize;
  // Each bucket contributes at most data_room bytes, so a length the file cannot hold
  // ends in an error before the collection grows past the file.
  std::vector<uint8_t> text;
  text.reserve(std::min<uint64_t>(length, data().size()));

  auto current = TV_TRY(bucket_bytes(static_cast<uint32_t>(bucket)));
  int32_t current_nr = bucket;
  const int32_t used = byte_order::load<int32_t>(current.data() + 4, true);
  if (offset >= used) return fail(SsmError::bad_string_reference(bucket, offset, length));
  uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(used - offset), length);
  if (kStringBucketHeaderSize + offset + take > header_.bucket_size) {
    return fail(SsmError::bad_string_reference(bucket, offset, length));
  }
  auto data_start = current.begin() + kStringBucketHeaderSize;
  text.insert(text.end(), data_start + offset, data_start + offset + take);

  std::unordered_set<int32_t> visited{bucket};
  while (text.size() < length) {
    const int32_t next = byte_order::load<int32_t>(current.data() + 12, true);
    if (next < 0) {
      return fail(SsmError::bad_string_reference(current_nr, current_nr == bucket ? offset : 0,
                                                 length));
    }
    // Every bucket of a chain holds new bytes: coming back to one is a loop, and one of
    // rows or of the index holds none.
    if (holds_no_texts(next) || !visited.insert(next).second) {
      return fail(SsmError::bad_string_reference(next, 0, length));
    }
    current = TV_TRY(bucket_bytes(static_cast<uint32_t>(next)));
    current_nr = next;
    const int32_t next_used = byte_order::load<int32_t>(current.data() + 4, true);
    const uint64_t missing = length - text.size();
    if (next_used <= 0) {
      return fail(SsmError::bad_string_reference(next, 0, static_cast<uint32_t>(missing)));
    }
    take = std::min<uint64_t>(static_cast<uint64_t>(next_used), missing);
    if (take > data_room) return fail(SsmError::bad_string_reference(next, 0, length));
    data_start = current.begin() + kStringBucketHeaderSize;
    text.insert(text.end(), data_start, data_start + take);
  }
  return text;
}

std::optional<std::span<const uint8_t>> StandardStManFile::string_bucket_texts(int32_t bucket) const {
  if (bucket < 0 || holds_no_texts(bucket) || header_.bucket_size < kStringBucketHeaderSize) return std::nullopt;
  const auto current = bucket_bytes(static_cast<uint32_t>(bucket));
  if (!current) return std::nullopt;
  const int32_t used = byte_order::load<int32_t>(current->data() + 4, true);
  // The bounds of collect_string_bytes's first step: a text of length n > 0 at offset o
  // lies whole in the bucket when o + n is within both the used bytes and the bucket.
  const uint64_t room = header_.bucket_size - kStringBucketHeaderSize;
  return current->subspan(kStringBucketHeaderSize, used <= 0 ? 0 : std::min<uint64_t>(static_cast<uint32_t>(used), room));
}

Result<std::string, SsmError> StandardStManFile::read_long_string(int32_t bucket, int32_t offset,
                                                                  uint32_t length) const {
  auto text = TV_TRY(collect_string_bytes(bucket, offset, length));
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
}

}  // namespace tavorine::ssm
