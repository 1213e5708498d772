// StandardStMan data files: "table.f<seq>" and the array file "table.f<seq>i".
//
// table.f<seq>:
//
//   0        header area (512 bytes): AipsIO object "StandardStMan", zero-padded
//              magic 0xBEBEBEBE, object start (length, name, version)
//              [u8 byte-order flag, version >= 3]  1 = big-endian
//              u32 bucket_size  u32 nr_buckets  u32 pers_cache_size
//              u32 nr_free_buckets  i32 first_free_bucket  u32 nr_idx_buckets
//              i32 first_idx_bucket  i32 idx_bucket_offset  i32 last_string_bucket
//              u32 index_length  u32 nr_indices
//   512 + k * bucket_size   bucket k (data, index or string bucket)
//
// Data bucket: the rows of one bucket are consecutive; a column owns a slot at a fixed
// byte offset in every bucket of its index and stores row f+k of a bucket starting at
// row f at slot offset + k * width (scalar Bool: bit k, least significant first).
//
// Index bucket (chain mode, idx_bucket_offset <= 0):
//   0  i32 next index bucket, big-endian (as 4; some readers take the link from here)
//   4  i32 next index bucket, big-endian, < 0 ends
//   8  index bytes ...
// Older files of this system hold 0xFFFFFFFF at byte 0. The link is read at byte 4; a
// chain that leaves the file, loops or holds no index is followed from byte 0 instead.
// In offset mode (idx_bucket_offset > 0) the index bytes start at that offset.
// The index bytes hold nr_indices "SSMIndex" objects (with magic):
//   u32 n_used  u32 rows_per_bucket  u32 nr_columns
//   "SimpleOrderedMap": i32 default, u32 count, u32 increment, count x (i32, i32)
//   "Block": u32 n, n last rows (u32 in version 1, u64 otherwise)
//   "Block": u32 n, n bucket numbers (u32)
//
// String bucket (header big-endian whatever the table's order):
//   0 zero  4 i32 used  8 i32 free  12 i32 next bucket of a continued text (-1: none)
//   16 data ...
// A string cell without a fixed length is a 12-byte reference (i32 bucket, i32 offset,
// i32 length, table order); texts of at most 8 bytes sit in the reference itself.
// A String array cell is such a reference to a serialized array (big-endian):
//   u32 ndim, ndim x i32 extents (first axis fastest), u32 1, per element u32 length + bytes
//
// table.f<seq>i (array file):
//   0 u32 version  4 u64 file length  12 zero  16 records ...
//   record: [u32 reference count, version != 0] u32 ndim, ndim x u32 extents (first axis
//   fastest), elements in table order (Bool bit-packed, least significant first).
// An indirect array cell is the u64 absolute offset of its record; 0 = never written.
//
// Every number not marked big-endian above follows the table's byte order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "values/aipsio.hpp"
#include "values/byte_order.hpp"
#include "values/tabledat.hpp"
#include "values/datafile.hpp"
#include "values/record.hpp"
#include "result.hpp"
#include "storage/ssm_error.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::ssm {

inline constexpr uint64_t kHeaderAreaSize = 512;
inline constexpr uint32_t kHeaderVersion = 3;
inline constexpr uint32_t kIndexBucketHeaderSize = 8;
// Where an index bucket keeps its next-bucket link, and where other writers keep it.
inline constexpr uint32_t kIndexLinkAt = 4;
inline constexpr uint32_t kIndexLinkOtherAt = 0;
inline constexpr uint32_t kStringBucketHeaderSize = 16;
inline constexpr uint32_t kStringRefSize = 12;
inline constexpr uint32_t kInlineStringMax = 8;
inline constexpr uint32_t kArrayRefSize = 8;
inline constexpr uint64_t kArrayFileHeaderSize = 16;
// Rows per bucket of the layout this system creates.
inline constexpr uint32_t kRowsPerBucket = 32;

// ---------------------------------------------------------------------------------------
// Header and index

struct SsmHeader {
  uint32_t version = kHeaderVersion;
  uint32_t bucket_size = 0;
  uint32_t nr_buckets = 0;
  uint32_t pers_cache_size = 0;
  uint32_t nr_free_buckets = 0;
  int32_t first_free_bucket = -1;
  uint32_t nr_idx_buckets = 0;
  int32_t first_idx_bucket = -1;
  int32_t idx_bucket_offset = 0;
  int32_t last_string_bucket = -1;
  uint32_t index_length = 0;
  uint32_t nr_indices = 0;
  bool big_endian = false;
};

// The rows one bucket holds, first through last, and the bucket's number.
struct BucketRows {
  uint64_t first_row = 0;
  uint64_t last_row = 0;
  uint32_t bucket = 0;
};

struct SsmIndex {
  std::vector<uint64_t> last_rows;  // ascending: last row held by each bucket
  std::vector<uint32_t> bucket_nrs;
  uint32_t rows_per_bucket = 0;
  uint32_t nr_columns = 0;
  // The first row of the first entry: 0, unless only the entries from some row on were
  // decoded (the stored entries before them are left out).
  uint64_t first_row = 0;
  // Whether the last rows rise strictly, as every sound file has them: then entry i + 1
  // holds the rows right after entry i. Found once when the index is read, so that a
  // read of a few rows need not look at the whole index.
  bool strictly_ascending = false;

  std::optional<BucketRows> find(uint64_t row) const;
};

// An index stream as it lies in its buckets: piece i holds stream bytes from i ×
// `capacity` on, every piece but the last `capacity` bytes long. Bytes are read where
// they lie; nothing is collected unless asked.
struct IndexPieces {
  std::vector<const uint8_t*> pieces;
  uint64_t capacity = 0;
  uint64_t length = 0;

  // Calls f(pointer, count) for the runs of stream bytes [at, at + n), in order.
  // REQUIRES: the range inside the stream, every piece it touches present.
  template <class F>
  void visit(uint64_t at, uint64_t n, F&& f) const {
    while (n > 0) {
      const uint64_t in_piece = at % capacity;
      const uint64_t take = std::min(n, capacity - in_piece);
      f(pieces[at / capacity] + in_piece, take);
      at += take;
      n -= take;
    }
  }
  // Stream bytes [at, at + n) as one vector. REQUIRES: as for visit.
  std::vector<uint8_t> bytes(uint64_t at, uint64_t n) const;
  // Lets the kernel drop the pages of a mapped file that hold stream bytes [at, at + n)
  // (and whatever lies between them in the file). REQUIRES: as for visit, and the
  // pieces point into a shared file mapping: anywhere else the bytes would be lost.
  void drop_pages(uint64_t at, uint64_t n) const;
};

// Parses the header object at the start of the file, in the table's byte order.
Result<SsmHeader, SsmError> read_header(std::span<const uint8_t> file, bool big_endian);

// Collects and parses the index objects the header points at.
// With from_row, each index keeps only the entries of the buckets holding rows from
// from_row on: rows before them are not found. With `mapped` (the file is a shared
// mapping of the file), the pages of a large index are given back as they are decoded,
// so that opening a table never holds its index twice, once decoded and once resident.
// With `index_buckets`, the numbers of the buckets the index was read from are added.
Result<std::vector<SsmIndex>, SsmError> read_index(std::span<const uint8_t> file,
                                                    const SsmHeader& header,
                                                    bool big_endian, uint64_t from_row = 0,
                                                    bool mapped = false,
                                                    std::vector<uint32_t>* index_buckets = nullptr);

// Chained index buckets needed for an index of that length: ceil(length / (size - 8)).
// A bucket size of 8 or less holds no index bytes: any index then needs UINT64_MAX.
uint64_t index_bucket_count(uint64_t index_length, uint32_t bucket_size);

// Whether other readers find an index of that length in buckets of that size: they take
// an index shorter than a bucket as lying whole in its first bucket, after the bucket's
// 8-byte header, so such an index must fit there (a 126-byte index in 128-byte buckets
// reads there as an index of no rows). Longer indexes are read along their chain.
constexpr bool index_length_readable(uint64_t index_length, uint32_t bucket_size) {
  return index_length >= bucket_size || index_length + kIndexBucketHeaderSize <= bucket_size;
}

// The u32 at pos in that byte order; CellOutsideBucket {pos, 4, 0} when it does not fit.
Result<uint32_t, SsmError> u32_at(std::span<const uint8_t> bytes, uint64_t pos,
                                  bool big_endian);

// ---------------------------------------------------------------------------------------
// Cells

// Stored bytes of a cell inside the mapped file; bit cells start at start_bit of bytes[0].
struct CellRegion {
  std::span<const uint8_t> bytes;
  uint8_t start_bit = 0;
};

// The stored bytes of consecutive rows of one column inside one bucket: nrows cells of
// the requested width back to back (for a width of 0, nrows bits from start_bit).
struct CellRun {
  std::span<const uint8_t> bytes;
  uint8_t start_bit = 0;
  uint64_t nrows = 0;
};

// The elements of one array cell: shape in NumPy order (last axis fastest), element
// count, and the stored element bytes (first axis fastest, table byte order).
struct ArrayRegion {
  std::vector<uint32_t> shape;
  uint64_t nelem = 0;
  std::span<const uint8_t> bytes;
};

// Bytes per stored element of an array (Char/UChar 1, Short/UShort 2, Int/UInt/Float 4,
// DComplex 16, every other type 8). Bool is packed and has no byte size.
uint32_t array_element_size(record::DataType type);
// Bytes of a scalar cell in a bucket: 0 for a Bool bit and types without a cell form,
// max_length (or 12, the reference) for String.
uint32_t scalar_cell_width(record::DataType type, int32_t max_length);

// Element count of a fixed-shape column: the product of shape when present, non-empty
// and every dimension >= 1.
std::optional<uint64_t> direct_nelem(const tabledesc::ColumnDesc& column);
// Bits per row of a direct column's inline cells (0 when the shape is not fixed).
uint64_t direct_cell_bits(const tabledesc::ColumnDesc& column);
// The kind of a described column.
bool is_array_column(const tabledesc::ColumnDesc& column);
bool is_scalar_column(const tabledesc::ColumnDesc& column);
// An array column stored Direct (option bit 0) with a fixed shape, not String.
bool is_direct_array(const tabledesc::ColumnDesc& column);

// Whether a direct array column keeps its cells inline, from the values the answer rests
// on: the column's slot offset, the bucket size, the index's rows per bucket, the array
// file (absent: none) and the first 8 bytes of the slot of each row of the first bucket,
// at most 32 rows (absent: no rows). Growth asks it without parsing the whole index.
bool direct_cells_inline(const tabledat::StandardStMan& blob, uint32_t column_offset,
                         const tabledesc::ColumnDesc& desc, uint32_t bucket_size,
                         uint32_t rows_per_bucket,
                         std::optional<std::span<const uint8_t>> array_file,
                         std::optional<std::span<const uint8_t>> first_slot, bool big_endian);

// The bytes of one storage-manager file: a read-only mapping, or bytes owned in memory.
class FileBytes {
 public:
  explicit FileBytes(datafile::Buffer buffer);
  explicit FileBytes(std::vector<uint8_t> owned);
  std::span<const uint8_t> bytes() const { return view_; }
  bool mapped() const { return mapped_.has_value(); }
  // The mapped file, or nothing for bytes held in memory.
  const datafile::Buffer* buffer() const { return mapped_ ? &*mapped_ : nullptr; }
  void drop_pages(std::span<const uint8_t> touched = {}) const;
  // Whether the mapped file still holds every byte (bytes in memory always do).
  Status<datafile::ShrunkFile> check_size() const;

 private:
  std::optional<datafile::Buffer> mapped_;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> view_;
};

// Maps a whole data file; a failure names the path.
Result<FileBytes, datafile::FileIoError> map_data_file(const std::filesystem::path& path);

class StandardStManFile {
 public:
  // Opens "table.f<seq>" (and "table.f<seq>i" when it is a regular file) in dir.
  // With from_row, only rows from from_row on can be addressed (the index entries of
  // earlier buckets are not decoded): for writers that touch only the last rows.
  static Result<StandardStManFile, SsmError> open(const std::filesystem::path& dir,
                                                  uint32_t seq, bool big_endian,
                                                  uint64_t from_row = 0);
  // A data file under any name (one a writer staged), mapped, without an array file.
  static Result<StandardStManFile, SsmError> open_data(const std::filesystem::path& path, uint32_t seq,
                                                       bool big_endian);
  // The same over bytes already in memory (tests, fuzzing).
  static Result<StandardStManFile, SsmError> from_bytes(
      std::vector<uint8_t> data, std::optional<std::vector<uint8_t>> array_file,
      uint32_t seq, bool big_endian);

  const SsmHeader& header() const { return header_; }
  const std::vector<SsmIndex>& indexes() const { return indexes_; }
  bool big_endian() const { return header_.big_endian; }
  uint32_t seq() const { return seq_; }
  std::span<const uint8_t> data() const { return data_.bytes(); }
  // The mapped data file, or nothing when its bytes are held in memory.
  const datafile::Buffer* data_buffer() const { return data_.buffer(); }
  std::optional<std::span<const uint8_t>> array_file() const;
  // The mapping of the array file, none when it is held in memory or absent.
  const datafile::Buffer* array_buffer() const { return array_file_ ? array_file_->buffer() : nullptr; }
  // Asks the kernel to drop the mapped pages of the data and array files (with
  // `touched`, those under it).
  void drop_pages(std::span<const uint8_t> touched = {}) const;
  // Fails when another program cut the data or array file short since it was mapped;
  // with `data_only`, the data file alone (for a read that never touches the array file).
  Status<datafile::ShrunkFile> check_sizes(bool data_only = false) const;

  // The bucket_size bytes of bucket n, or NoSuchBucket.
  Result<std::span<const uint8_t>, SsmError> bucket_bytes(uint32_t bucket) const;

  // Width 0 addresses a Bool bit: the region is the byte holding it.
  Result<CellRegion, SsmError> cell_bytes(uint32_t index_nr, uint32_t column_offset,
                                          uint64_t row, uint32_t width) const;
  // The bytes holding the row's run of bits_per_row bits.
  Result<CellRegion, SsmError> cell_bits(uint32_t index_nr, uint32_t column_offset,
                                         uint64_t row, uint64_t bits_per_row) const;
  // Rows row .. row + n - 1 of one bucket at once, n = min(count, rows left in the
  // bucket of row). REQUIRES: count >= 1.
  Result<CellRun, SsmError> cell_run(uint32_t index_nr, uint32_t column_offset,
                                     uint64_t row, uint64_t count, uint32_t width) const;
  // cell_run for cells of bits_per_row bits each (bits_per_row >= 1).
  Result<CellRun, SsmError> bits_run(uint32_t index_nr, uint32_t column_offset, uint64_t row,
                                     uint64_t count, uint64_t bits_per_row) const;

  Result<CellRegion, SsmError> scalar_cell_raw(const tabledat::StandardStMan& blob,
                                               uint64_t column, int32_t max_length,
                                               record::DataType type, uint64_t row) const;
  // cell_run for a scalar column (the raw fill copies a whole run per call).
  Result<CellRun, SsmError> scalar_run(const tabledat::StandardStMan& blob, uint64_t column,
                                       int32_t max_length, record::DataType type,
                                       uint64_t row, uint64_t count) const;
  // cell_run for a direct array column whose cells are inline and whole bytes (not
  // Bool): rows row .. row + n - 1 of one bucket, back to back. Nothing when the cells
  // are references or bits, which are read cell by cell.
  Result<std::optional<CellRun>, SsmError> inline_array_run(const tabledat::StandardStMan& blob,
                                                            uint64_t column,
                                                            const tabledesc::ColumnDesc& desc,
                                                            uint64_t row, uint64_t count) const;
  // Where the bits of a Bool column kept as bits in the buckets lie (a scalar, one bit a
  // row, or a direct array inline, its element count of bits a row), asked once for a
  // walk over many buckets with bits_run. Nothing for any other column.
  struct BoolBits {
    uint32_t index_nr;
    uint32_t column_offset;
    uint64_t bits_per_row;
  };
  Result<std::optional<BoolBits>, SsmError> bool_bits_of(const tabledat::StandardStMan& blob, uint64_t column,
                                                         const tabledesc::ColumnDesc& desc) const;
  // Whether an array cell kept outside its bucket was never written: its array-file
  // reference is 0, or a String array's string reference has length 0. False for cells
  // kept inline.
  Result<bool, SsmError> array_cell_unwritten(const tabledat::StandardStMan& blob, uint64_t column,
                                              const tabledesc::ColumnDesc& desc, uint64_t row) const;
  // A never-written indirect cell (reference 0) is EmptyArrayReference; read_array_cell
  // gives it as an empty array.
  Result<ArrayRegion, SsmError> array_cell_region(const tabledat::StandardStMan& blob,
                                                  uint64_t column,
                                                  const tabledesc::ColumnDesc& desc,
                                                  uint64_t row) const;
  // The array-file references (kArrayRefSize bytes each, in the file's byte order) of rows
  // row .. row + n - 1 of one bucket of an array column kept in the array file, n =
  // min(count, rows left in the bucket of row). REQUIRES: count >= 1.
  Result<CellRun, SsmError> array_reference_run(const tabledat::StandardStMan& blob, uint64_t column,
                                                uint64_t row, uint64_t count) const;
  // The `length` element bytes of the array-file record at `reference` when the record
  // starts with `header` (its dimension count and extents, as stored); nothing otherwise.
  std::optional<std::span<const uint8_t>> array_record_bytes(std::span<const uint8_t> header, uint64_t length,
                                                             int64_t reference) const;
  // The array-file record at `reference`, the cell of `row`: as array_cell_region.
  Result<ArrayRegion, SsmError> array_record_region(const tabledesc::ColumnDesc& desc, int64_t reference,
                                                    uint64_t row) const;
  // Whether a direct array column keeps its cells inline in the buckets (true) or as
  // references into the array file, as files of an older layout did (false).
  bool direct_cells_inline(const tabledat::StandardStMan& blob, uint64_t column,
                           const tabledesc::ColumnDesc& desc) const;
  Result<std::string, SsmError> read_long_string(int32_t bucket, int32_t offset,
                                                 uint32_t length) const;
  // The bytes of a string bucket that hold texts: its used bytes, as far as the bucket
  // holds them; none when there is no such bucket. A long text (length above
  // kInlineStringMax) lies whole in its first bucket, as read_long_string collects it
  // before its UTF-8 check, when its offset and length fall inside these bytes; else it
  // goes on in another bucket or the reference is refused (read_long_string says why).
  // Looked up once for the many texts that one bucket holds.
  std::optional<std::span<const uint8_t>> string_bucket_texts(int32_t bucket) const;

  // Whole decoded cells, every stored form: bit Bool, fixed and referenced strings,
  // records (their JSON text in the string buckets), direct and indirect arrays,
  // serialized String arrays.
  Result<record::RecordValue, SsmError> read_scalar_cell(const tabledat::StandardStMan& blob,
                                                         uint64_t column,
                                                         const tabledesc::ColumnDesc& desc,
                                                         uint64_t row) const;
  Result<record::RecordValue, SsmError> read_array_cell(const tabledat::StandardStMan& blob,
                                                        uint64_t column,
                                                        const tabledesc::ColumnDesc& desc,
                                                        uint64_t row) const;
  // read_array_cell for array columns, read_scalar_cell otherwise.
  Result<record::RecordValue, SsmError> read_cell(const tabledat::StandardStMan& blob,
                                                  uint64_t column,
                                                  const tabledesc::ColumnDesc& desc,
                                                  uint64_t row) const;
  // Rows start .. start + count - 1, the values read_cell gives; fixed-width scalar
  // columns are located once per bucket instead of once per row.
  Result<std::vector<record::RecordValue>, SsmError> read_cells(
      const tabledat::StandardStMan& blob, uint64_t column, const tabledesc::ColumnDesc& desc,
      uint64_t start, uint64_t count) const;

 private:
  StandardStManFile(FileBytes data, std::optional<FileBytes> array_file, uint32_t seq)
      : data_(std::move(data)), array_file_(std::move(array_file)), seq_(seq) {}
  static Result<StandardStManFile, SsmError> parse(FileBytes data, std::optional<FileBytes> array_file,
                                                   uint32_t seq, bool big_endian, uint64_t from_row = 0);

  struct Slot {
    uint32_t index_nr;
    uint32_t column_offset;
  };
  static Result<Slot, SsmError> slot_of(const tabledat::StandardStMan& blob, uint64_t column);
  Result<record::RecordValue, SsmError> read_record_cell(Slot slot,
                                                         const tabledesc::ColumnDesc& desc,
                                                         uint64_t row) const;
  Result<CellRegion, SsmError> region_at(uint32_t bucket, uint64_t offset,
                                         uint64_t length) const;
  // The bytes of a long text or serialized String array, following continuation buckets.
  Result<std::vector<uint8_t>, SsmError> collect_string_bytes(int32_t bucket, int32_t offset,
                                                              uint32_t length) const;

  // Whether the records give bucket n to rows or to the index, which no text may lie in.
  bool holds_no_texts(int32_t bucket) const {
    return static_cast<uint64_t>(bucket) < not_texts_.size() && not_texts_[static_cast<uint32_t>(bucket)];
  }

  FileBytes data_;
  std::optional<FileBytes> array_file_;
  uint32_t seq_ = 0;
  SsmHeader header_;
  std::vector<SsmIndex> indexes_;
  // One flag per bucket the file can hold: set for the data buckets of the decoded index
  // entries and for the index buckets. A text reference into one of them is damage (it
  // would read bytes the next write of rows or of the index changes), not a text.
  std::vector<bool> not_texts_;
};

// ---------------------------------------------------------------------------------------
// Decoding

// One scalar cell's bytes as a value of the column's type.
Result<record::RecordValue, SsmError> decode_scalar(std::span<const uint8_t> bytes,
                                                    const tabledesc::ColumnDesc& column,
                                                    bool big_endian);
Result<record::RecordValue, SsmError> decode_scalar(std::span<const uint8_t> bytes,
                                                    record::DataType type,
                                                    int32_t max_length,
                                                    std::string_view column_name,
                                                    bool big_endian);
// Stored elements (first axis fastest) as an Array value of the given NumPy-order shape.
Result<record::RecordValue, SsmError> decode_array_elements(bool big_endian,
                                                            record::DataType type,
                                                            std::span<const uint32_t> shape,
                                                            uint64_t nelem,
                                                            std::span<const uint8_t> bytes);
struct StringArrayContent {
  std::vector<uint32_t> shape;  // NumPy order
  std::vector<std::string> strings;
};
Result<StringArrayContent, SsmError> decode_string_array_content(std::span<const uint8_t> bytes);

// ---------------------------------------------------------------------------------------
// Encoding (the writers of these files all go through these)

std::vector<uint8_t> encode_ssm_header(const SsmHeader& header);
std::vector<uint8_t> encode_ssm_index(bool big_endian, uint32_t rows_per_bucket,
                                      uint32_t nr_columns, std::span<const uint64_t> last_rows,
                                      std::span<const uint32_t> bucket_nrs);
// The index of a freshly laid-out little-endian file. REQUIRES: rows_per_bucket > 0.
std::vector<uint8_t> build_index_stream(uint64_t nrow, uint32_t rows_per_bucket,
                                        uint32_t nr_columns);
// The same stream produced a range at a time, so that the builder of a file of millions
// of buckets never holds its index whole: bucket b holds rows b × rows_per_bucket on, its
// last row and its number are computed where they are read. REQUIRES: rows_per_bucket > 0.
class FreshIndexStream {
 public:
  FreshIndexStream(uint64_t nrow, uint32_t rows_per_bucket, uint32_t nr_columns);
  uint64_t size() const { return head_.size() + 4 * buckets_ + middle_.size() + 4 * buckets_; }
  // Stream bytes [at, at + out.size()). REQUIRES: inside the stream.
  void read(uint64_t at, std::span<uint8_t> out) const;

 private:
  // The stream is head_, the buckets' last rows (u32 each), middle_, the buckets'
  // numbers (u32 each); the objects' lengths in head_ and middle_ already count them.
  std::vector<uint8_t> head_;
  std::vector<uint8_t> middle_;
  uint64_t nrow_ = 0;
  uint64_t buckets_ = 0;
  uint32_t rows_per_bucket_ = 1;
};
Result<std::vector<uint8_t>, SsmError> encode_scalar_cell(bool big_endian, int32_t max_length,
                                                          record::DataType type,
                                                          const record::RecordValue& value);
// The cell of a scalar text, written into `out` (scalar_cell_width(String, max_length)
// bytes): the text cut to max_length and padded with zeros, or, without a maximum
// length, the text held in its string reference. False (nothing written) for a text too
// long to be held there. Inline: a column's texts are encoded in a loop over a million
// cells, where a call per cell costs as much as the encoding.
inline bool encode_text_cell(bool big_endian, int32_t max_length, std::string_view text, uint8_t* out) {
  if (max_length >= 1) {
    // The longest prefix that ends on a code-point boundary, so that a fixed-width cell
    // never holds half a character.
    size_t kept = std::min(text.size(), static_cast<size_t>(max_length));
    if (kept < text.size())
      while (kept > 0 && (static_cast<uint8_t>(text[kept]) & 0xC0) == 0x80) --kept;
    if (kept != 0) std::memcpy(out, text.data(), kept);
    std::memset(out + kept, 0, static_cast<size_t>(max_length) - kept);
    return true;
  }
  if (text.size() > kInlineStringMax) return false;
  std::memset(out, 0, kInlineStringMax);
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  byte_order::store<int32_t>(out + kInlineStringMax, static_cast<int32_t>(text.size()), big_endian);
  return true;
}
// An array-file record without reference count (version-0 array files).
Result<std::vector<uint8_t>, SsmError> encode_array_record(bool big_endian,
                                                           record::DataType type,
                                                           const record::ArrayValue& array);
Result<std::vector<uint8_t>, SsmError> encode_array_data(bool big_endian,
                                                         const record::ArrayValue& array);

}  // namespace tavorine::ssm
