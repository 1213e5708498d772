// Changing a table's files in place instead of rewriting them: the row counts of
// table.dat, the array file of a StandardStMan ("table.f<seq>i"), the growth of
// StandardStMan, IncrementalStMan and tiled files by appended rows, and the patches that
// write pending cells into existing buckets, array records and tile byte ranges.
//
// Layout: this header is the contract of the folder inplace/, files by kind of file grown
// or patched (arrayfile, ssm_grow, ism_update, tsm_grow; patch_plan and patch plan and
// write StandardStMan patches, patch_tiled tiled ones). inplace/ may include
// the value model and file access (types, record, datafile, tabledat, tabledesc,
// flushgate), the storage managers (ssm, ism, tsm, stman_bytes) and the writer's cell
// buffer (pending); never the table engine (table.hpp, table/), which calls it.
//
// Every answer of the growth and update functions is one of: done (true), "cannot be
// done in place" (false: the caller rewrites instead; nothing was written), or an error
// (a file could not be written; what was written before stays). With `check_only` set
// they make every check and write nothing.
//
// Writes that change bytes a reader of this process may have mapped (StandardStMan
// buckets, IncrementalStMan buckets and index, tile ranges, the array file's records and
// header) hold the write side of the directory's flush gate. Files are opened without
// following a symbolic link in their last component, so a planted link cannot send a
// write outside the table directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "values/tabledat.hpp"
#include "values/datafile.hpp"
#include "storage/ism.hpp"
#include "values/module_error.hpp"
#include "values/pending.hpp"
#include "values/record.hpp"
#include "result.hpp"
#include "storage/ssm.hpp"
#include "values/tabledesc.hpp"
#include "storage/tsm.hpp"

namespace tavorine::inplace {

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------
// Errors

enum class InplaceErrorKind {
  Io,        // a file could not be opened, read or written
  Storage,   // a storage manager could not read or encode what the change needs
  Layout,    // the file's bytes do not admit a change planned for them
  CellSize,  // an encoded cell of another width than its column's
  Misuse,    // a call out of order, or with arguments that do not belong together
};

class InplaceError : public ModuleError<InplaceError, InplaceErrorKind, datafile::FileIoError, ssm::SsmError,
                                        ism::IsmError, tsm::TsmError> {
 public:
  // "{path}: {operating-system error}".
  static InplaceError io(const std::string& path, int errnum);
  static InplaceError io(const std::string& path, const datafile::OsError& error);
  static InplaceError file(datafile::FileIoError inner) { return {Kind::Io, std::move(inner)}; }
  // A failed write of a caller's sink, its message as the caller gave it.
  static InplaceError sink(std::string message) { return {Kind::Io, std::move(message)}; }
  template <class E>
    requires(std::same_as<E, ssm::SsmError> || std::same_as<E, ism::IsmError> || std::same_as<E, tsm::TsmError>)
  static InplaceError storage(E inner) {
    return {Kind::Storage, std::move(inner)};
  }
  // Layout.
  static InplaceError row_count_not_found(const std::string& path);
  static InplaceError rows_do_not_fit(const std::string& path, std::uint64_t nrow);
  static InplaceError header_too_long(const std::string& path);
  static InplaceError writes_overlap(const std::string& path, std::uint64_t at);
  static InplaceError cell_outside_bucket(const std::string& path, std::uint64_t length, std::uint64_t offset,
                                          std::uint32_t bucket);
  static InplaceError text_does_not_fit(const std::string& path, std::uint64_t size);
  static InplaceError bits_outside_tile(const std::string& path);
  static InplaceError no_column_in_table_dat(std::size_t column);
  static InplaceError index_missing(std::uint32_t index);
  static InplaceError row_not_indexed(std::uint64_t row);
  static InplaceError old_direct_layout(const std::string& dir, const std::string& column);
  // CellSize.
  static InplaceError cell_size(std::uint64_t have, std::uint32_t want);
  // Misuse.
  static InplaceError applied_already();
  static InplaceError no_array_file();
  static InplaceError cell_larger_than_default();

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

// Appended bytes (array records, new buckets) are collected and written in pieces of
// about this size.
inline constexpr std::size_t kWriteChunk = 0x7FFFFF;

// ---------------------------------------------------------------------------------------
// Positioned writes from memory

// Bytes written piece by piece at their file offsets, given in the order they must land:
// a stretch that lies back to back in the file and in memory (the cells of a pending
// block fill whole tiles and record runs so) goes out as one write straight from that
// memory; shorter ones are gathered into a bounded window. Writes keep the pieces'
// order, so a later piece still wins over an earlier one where they overlap. Both the
// in-place patch and table creation write their cells through it.
class WindowWriter {
 public:
  using Sink = std::function<Status<InplaceError>(std::uint64_t offset, std::span<const std::uint8_t> bytes)>;
  // Window size, and the length from which a stretch is written from its own memory.
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{8} << 20;
  static constexpr std::uint64_t kDirectBytes = std::uint64_t{64} << 10;

  explicit WindowWriter(Sink sink, std::uint64_t window_bytes = kWindowBytes)
      : sink_(std::move(sink)), window_bytes_(std::max<std::uint64_t>(1, window_bytes)) {}
  // REQUIRES: the bytes stay valid until finish().
  Status<InplaceError> add(std::uint64_t at, std::span<const std::uint8_t> bytes);
  // Writes whatever is still held; the writer can be used on afterwards.
  Status<InplaceError> finish();

 private:
  Status<InplaceError> end_run();
  Status<InplaceError> flush_window();

  Sink sink_;
  std::uint64_t window_bytes_;
  std::uint64_t run_at_ = 0;
  std::span<const std::uint8_t> run_;
  std::uint64_t window_at_ = 0;
  Bytes window_;
};

// ---------------------------------------------------------------------------------------
// table.dat row counts

// Where the two stored row counts lie (offsets from the start of table.dat). The first
// is in the "Table" header (4 bytes in v2, 8 in v3); the second in the column set (4
// bytes for versions 1 and 2 and the old form, 8 for versions 3 and above).
struct TableDatNrowFields {
  std::size_t first_offset = 0;
  unsigned first_width = 4;
  std::size_t second_offset = 0;
  unsigned second_width = 4;
  bool operator==(const TableDatNrowFields&) const = default;
};

// Nothing when the bytes are not a table.dat whose fields can be located.
std::optional<TableDatNrowFields> table_dat_nrow_fields(std::span<const std::uint8_t> bytes);

// Whether `nrow` can be patched into the directory's table.dat without changing its
// layout; false when the file cannot be read or located.
bool table_dat_nrow_fits(const std::string& table_dir, std::uint64_t nrow);

// Writes `nrow` into both row-count fields and replaces table.dat atomically; the file
// is left untouched on any error. Errors name the path of table.dat.
Status<InplaceError> patch_table_dat_nrow(const std::string& table_dir, std::uint64_t nrow);

// ---------------------------------------------------------------------------------------
// Positioned file access; every message is "{path}: {operating-system error}".

// An existing regular file, read-write, not created, no symbolic link followed.
Result<datafile::Fd, InplaceError> open_rw(const std::string& path);
Status<InplaceError> write_at(int fd, const std::string& path, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes);
// Exactly n bytes at offset; bytes past the end of the file read as zeros.
Result<Bytes, InplaceError> read_at(int fd, const std::string& path, std::uint64_t offset,
                                   std::uint64_t n);

// ---------------------------------------------------------------------------------------
// Array file of a StandardStMan: 16-byte header (u32 version, u64 end, 4 zero bytes),
// then records; a file whose version is not 0 puts a u32 reference count in front of
// every record, and slots point at that count.

class ArrayFile {
 public:
  // A missing file counts as absent (created by finish); any other failure to read it is
  // an error, so an unreadable file is never replaced by an empty one.
  static Result<ArrayFile, InplaceError> open(const std::string& dir, std::uint32_t seq,
                                             bool big_endian);

  // Appends a record (with the count 1 in front when counted); gives its offset as a slot
  // stores it. Pending bytes beyond kWriteChunk are written out at once, past the end the
  // header records.
  Result<std::uint64_t, InplaceError> push(std::span<const std::uint8_t> record);
  // The same for a record given as its head and its elements.
  Result<std::uint64_t, InplaceError> push(std::span<const std::uint8_t> head, std::span<const std::uint8_t> elements);
  // Queues an overwrite of the record a slot points at; a reference count stays.
  void rewrite(std::uint64_t slot_offset, Bytes record);
  // Writes the pending records, the queued overwrites and the header's end, holding the
  // write side of the directory's flush gate.
  Status<InplaceError> finish() &&;
  // The same for a caller that already holds the write side of the gate.
  Status<InplaceError> finish_gate_held() &&;

  bool counted() const { return counted_; }
  bool exists() const { return exists_; }
  std::uint64_t end() const { return end_; }
  const std::string& path() const { return path_; }

 private:
  ArrayFile() = default;
  Status<InplaceError> write_appended();
  Result<datafile::Fd, InplaceError> file();

  std::string dir_;
  std::string path_;
  Bytes pending_;
  std::vector<std::pair<std::uint64_t, Bytes>> rewrites_;
  std::uint64_t end_ = ssm::kArrayFileHeaderSize;
  std::uint64_t written_end_ = ssm::kArrayFileHeaderSize;
  bool big_endian_ = false;
  bool counted_ = false;
  bool exists_ = false;
};

// ---------------------------------------------------------------------------------------
// StandardStMan growth

// The value a new row of one StandardStMan column gets.
struct SsmDefault {
  enum class Kind { Bit, Bytes, ArrayRecord, EmptyReference, ZeroBits };
  Kind kind = Kind::Bytes;
  bool bit = false;        // Bit
  Bytes bytes;             // Bytes: one encoded cell; ArrayRecord: the record
  std::uint64_t bits = 0;  // ZeroBits: the cell's width
};

// Puts a default at row `row_in_bucket` of the column whose slot starts at byte
// `column_offset` of `bucket`. ArrayRecord appends to `array_file`: the default's record,
// or its head followed by `elements` when given (a cell of the same shape).
// REQUIRES: the slot of the row lies inside the bucket.
Status<InplaceError> put_ssm_default(std::span<std::uint8_t> bucket, std::uint32_t column_offset,
                                    std::uint64_t row_in_bucket, const SsmDefault& value,
                                    ArrayFile* array_file, bool big_endian,
                                    std::optional<std::span<const std::uint8_t>> elements = std::nullopt);

// The bucket numbers that hold the file's index now (chain mode: followed through the
// big-endian links, ending at a bucket outside the file or one already in the chain;
// offset mode: the one bucket).
std::vector<std::uint32_t> ssm_index_chain(const ssm::StandardStManFile& file);

// Appends rows old_nrow .. new_nrow - 1, each column at its default. `columns` are the
// data manager's columns in its order; `blob` its "SSM" blob from table.dat. The work
// follows the appended rows: the stored buckets are not read (but the last, when it takes
// rows), and the index gets its entries where they lie; of the stored index only the
// bucket numbers are read and written again (they follow the last rows in the file's
// layout, so every new last row moves them), and the buckets before them stay untouched.
Result<bool, InplaceError> ssm_grow(const std::string& dir, std::uint32_t seq, bool big_endian,
                                   const tabledat::StandardStMan& blob,
                                   const std::vector<const tabledesc::ColumnDesc*>& columns,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow,
                                   bool check_only);

// The same in two steps, the checks made once: `check` answers nothing when the file is
// not growable (nothing written), else the growth ready to be applied while the file
// stays as it was (the caller holds the table's write lock throughout).
//
// Given the pending cells of the columns (in the same order), a fixed-shape array column
// whose every pending cell among the new rows lies in a block of the file's byte order and
// the column's shape gets those cells as its new records instead of the defaults, so they
// are not written twice; `stores_pending` tells such columns, whose new rows the patch of
// pending cells then leaves alone. The blocks must stay as they are until `apply`.
class SsmGrowth {
 public:
  static std::optional<SsmGrowth> check(const std::string& dir, std::uint32_t seq, bool big_endian,
                                        const tabledat::StandardStMan& blob,
                                        const std::vector<const tabledesc::ColumnDesc*>& columns,
                                        std::uint64_t old_nrow, std::uint64_t new_nrow,
                                        const std::vector<const pending::PendingColumn*>& pending = {});
  Status<InplaceError> apply();
  // Whether column j (of `columns`) has its pending cells of the new rows stored by apply.
  bool stores_pending(std::size_t j) const;
  // The stored file's buckets: their size in bytes and the rows each holds.
  std::uint32_t bucket_size() const;
  std::uint32_t rows_per_bucket() const;

  struct State;
  explicit SsmGrowth(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// ---------------------------------------------------------------------------------------
// IncrementalStMan update

// Encoded cells of one column: stretches of consecutive rows, ascending and disjoint,
// each with its values back to back in the file's byte order, in `arena` or (a pending
// block already in that order) in the block itself, which must outlive the changes.
struct IsmChanges {
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::uint64_t length = 0;                // bytes
    std::uint64_t at = 0;                    // in the arena
    const std::uint8_t* external = nullptr;  // the bytes, when not in the arena
  };
  std::vector<Run> runs;
  Bytes arena;

  // Appends the cell of `row` (past every row added before).
  void add(std::uint64_t row, std::span<const std::uint8_t> value);
  // Appends `count` cells from `row` on, their bytes held elsewhere.
  void add_external(std::uint64_t row, std::uint64_t count, std::span<const std::uint8_t> values);
  const std::uint8_t* bytes(const Run& run) const { return run.external ? run.external : arena.data() + run.at; }
};

// Bytes per stored value of an IncrementalStMan column (0 for types it cannot hold).
std::uint32_t ism_element_size(const tabledesc::ColumnDesc& column);

// Buckets and index of an IncrementalStMan update, encoded and ready to write.
struct IsmPlan {
  std::string dir;
  std::uint32_t seq = 0;
  std::uint32_t bucket_size = 0;
  std::vector<std::pair<std::uint32_t, Bytes>> buckets;  // bucket number, bytes
  std::uint32_t nr_buckets = 0;
  Bytes index;
  Bytes header;  // the whole header area
};

// Encodes the buckets holding changed rows again, one entry per run of equal values, and
// appends rows old_nrow .. new_nrow - 1 (defaults, then the changes that fall there): the
// last bucket takes appended rows while they fit, further rows go to new buckets after
// the old ones, and so do the rows of a rewritten bucket that no longer fit it.
// `changes` is empty or one list per column. Nothing ("does not fit"): a String or
// non-scalar column, an index that does not end at old_nrow, or a file too short.
Result<std::optional<IsmPlan>, InplaceError> ism_plan(const std::string& dir, std::uint32_t seq, bool big_endian,
                                                     const std::vector<const tabledesc::ColumnDesc*>& columns,
                                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                                     const std::vector<IsmChanges>& changes);
// Writes a plan: the buckets, then the index, then the header. The file is never
// shortened: bytes after the new index stay and readers ignore them.
Status<InplaceError> ism_apply(const IsmPlan& plan);
// Both in one; false for "does not fit", and nothing written for check_only.
Result<bool, InplaceError> ism_update(const std::string& dir, std::uint32_t seq, bool big_endian,
                                     const std::vector<const tabledesc::ColumnDesc*>& columns,
                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                     const std::vector<IsmChanges>& changes, bool check_only);

// Encodes the pending cells of the data manager's columns as change lists; nothing when a
// value cannot be stored in its column. Cells of pending blocks in the file's byte order
// are referred to, not copied.
std::optional<std::vector<IsmChanges>> ism_changes(bool big_endian,
                                                   const std::vector<const tabledesc::ColumnDesc*>& columns,
                                                   const std::vector<const pending::PendingColumn*>& pending);

// ---------------------------------------------------------------------------------------
// Tiled growth (one column, the layout this system writes)

Result<bool, InplaceError> tsm_grow(const std::string& dir, std::uint32_t seq, bool big_endian,
                                   std::string_view manager_type,
                                   const tabledesc::ColumnDesc& column, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow,
                                   const std::optional<tsm::Shape>& new_cell_shape,
                                   bool check_only);

// ---------------------------------------------------------------------------------------
// In-place patches of pending cells, each in two steps: a plan that encodes every cell
// and decides whether the data manager can be patched at all (nothing when it cannot:
// the caller rewrites it), and an apply step that writes.

// A byte write into a bucket, its bytes in the plan's arena or, for cells of a pending
// block already in the file's byte order, in the block itself.
// Bytes written at `offset` of bucket `bucket`, running on into the buckets after it
// when `length` passes the bucket's end (a block's rows over whole consecutive buckets,
// as in a manager of one column, are one write).
struct BucketWrite {
  std::uint32_t bucket = 0;
  std::uint64_t offset = 0;  // inside the bucket, < bucket_size
  std::uint64_t at = 0;      // in the arena
  std::uint64_t length = 0;
  const std::uint8_t* external = nullptr;  // the bytes, when not in the arena
};

// Bit patches of one bucket: byte offset -> (set mask, clear mask); the last update of a
// bit wins.
struct BitPatch {
  std::map<std::uint64_t, std::pair<std::uint8_t, std::uint8_t>> bytes;
  void set_bit(std::uint64_t byte, unsigned bit, bool value);
};

// An array record to write: appended (its new offset stored into the slot) or written
// over the record the slot already points at (records written over from a pending block
// go as record runs instead).
struct ArrayRecordWrite {
  std::uint32_t bucket = 0;
  std::uint64_t slot_offset = 0;  // byte offset of the slot inside the bucket
  std::optional<std::uint64_t> overwrite;  // where in the array file the bytes go
  Bytes record;
};

// Array records written over in place whose heads stay: `count` records one after the
// other in the array file from `at`, each its head as stored (`head`: the count, when the
// file counts users, and the shape) followed by one cell's elements, taken from a pending
// block at `elements` + k * `cell_bytes`. Rows of a column written in order have their
// records back to back, so a whole block is one run (and the plan holds a few words for
// it, not an entry per row).
struct RecordRun {
  std::uint64_t at = 0;
  std::uint64_t count = 0;
  std::uint64_t cell_bytes = 0;
  const Bytes* head = nullptr;
  const std::uint8_t* elements = nullptr;

  std::uint64_t stride() const { return head->size() + cell_bytes; }
  std::uint64_t end() const { return at + count * stride(); }
};

// Texts of a pending block that fill consecutive slots of one bucket, encoded only as
// they are written: `count` texts from text `index` of `block` into slots of `cell_bytes`
// from `offset` on.
struct TextRun {
  std::uint32_t bucket = 0;
  std::uint64_t offset = 0;
  const pending::CellBlock* block = nullptr;
  std::uint64_t index = 0;
  std::uint64_t count = 0;
  std::int32_t max_length = 0;
  std::uint32_t cell_bytes = 0;
};

struct SsmPatchPlan {
  std::uint32_t seq = 0;
  bool big_endian = false;
  std::uint32_t bucket_size = 0;
  std::vector<BucketWrite> writes;  // in the order queued; no two overlap
  std::map<std::uint32_t, BitPatch> bits;
  std::vector<ArrayRecordWrite> records;
  std::vector<RecordRun> record_runs;
  // The heads of the record runs and the packed elements of Bool records, held by
  // pointer: runs point into them while the plan moves.
  std::vector<std::unique_ptr<const Bytes>> heads;
  Bytes arena;  // the bytes of the writes not taken from a block
  std::vector<TextRun> text_runs;  // slots apart from every write's

  // Queues a write of `bytes` at `offset` inside a bucket. A write that goes on from
  // where the last one ended, in the file and in memory, lengthens it.
  void queue(std::uint32_t bucket, std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // Queues a write of `length` bytes at `offset` inside a bucket, as queue does, and
  // answers where the caller puts them (valid until the next queue).
  std::uint8_t* queue_space(std::uint32_t bucket, std::uint64_t offset, std::uint64_t length);
  // Queues element bytes in memory order: written from where they are when the file has
  // this machine's byte order (they must outlive the plan), else swapped into the arena
  // by groups of `unit` bytes.
  void queue_elements(std::uint32_t bucket, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                      std::size_t unit);
  // Queues `count` records written over from `at` on, one after the other, each as its
  // stored head and its share of `elements`: the last run grows when the records follow
  // it in the file and the elements follow its own.
  void overwrite_record(std::uint64_t at, const Bytes& head, std::span<const std::uint8_t> elements,
                        std::uint64_t count = 1);

 private:
  // Lengthens the last write by `bytes` when they follow it in the file and in memory.
  bool extend_last(std::uint32_t bucket, std::uint64_t offset, const std::uint8_t* data, std::uint64_t length,
                   bool in_arena);
};

// Plans the pending cells of a StandardStMan (columns and their pending cells in the data
// manager's order), of each column the rows before its entry of `ends` (all rows when
// `ends` has none). Nothing: a cell that cannot be patched (a String array, a text that
// its cell does not hold, a record or differently sized Direct cell, a value the
// encoders refuse, a row the index lacks).
Result<std::optional<SsmPatchPlan>, InplaceError> plan_ssm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const tabledat::StandardStMan& blob,
    const std::vector<const tabledesc::ColumnDesc*>& columns,
    const std::vector<const pending::PendingColumn*>& pending,
    const std::vector<std::uint64_t>& ends = {});

// Appends and overwrites the array records, then, under one hold of the gate's write
// side, finishes the array file and rewrites every patched bucket (consecutive buckets
// in one read and one write).
Status<InplaceError> apply_ssm_patch(const std::string& dir, SsmPatchPlan plan);

// One byte range of a tile data file filled from an encoded cell.
struct Piece {
  std::uint64_t offset = 0;      // in the tile data file
  std::uint64_t length = 0;      // bytes
  std::uint64_t bit_offset = 0;  // Bool: bit of the first element in the first byte
  std::uint64_t count = 0;       // elements
  std::int32_t file_number = 0;
  std::uint64_t source = 0;         // index into the plan's cells
  std::uint64_t source_offset = 0;  // element of the cell the range starts with
  bool whole_cell = false;
};

struct TsmPatchPlan {
  std::uint32_t seq = 0;
  bool bits = false;                   // Bool elements
  std::uint64_t element_size = 0;      // bytes (1 for Bool)
  // Per cell, ascending by row: its encoded bytes, in `owned` or in a pending block
  // already in the file's byte order.
  std::vector<std::span<const std::uint8_t>> cells;
  std::vector<Bytes> owned;
  std::vector<Piece> pieces;           // sorted by (file, offset, bit offset)
};

// One cell given as its element bytes in the files' byte order, its shape in NumPy order.
struct CellBytes {
  std::uint64_t row = 0;
  std::span<const std::uint32_t> shape;
  std::span<const std::uint8_t> bytes;
};

// Plans the pending cells of the single column of a tiled data manager whose files hold
// `nrow` rows, and `extra`, a cell of a row with no pending cell written from its own
// bytes. Nothing: a cell outside every cube or of another shape.
Result<std::optional<TsmPatchPlan>, InplaceError> plan_tsm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const tabledesc::ColumnDesc& column, std::uint64_t nrow, const pending::PendingColumn& pending,
    const std::optional<CellBytes>& extra = std::nullopt);

// Writes the plan's spans (pieces that touch or overlap merged into one write), holding
// the write side of the gate.
Status<InplaceError> apply_tsm_patch(const std::string& dir, const TsmPatchPlan& plan);

}  // namespace tavorine::inplace
