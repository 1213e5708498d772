// table/: the table engine and what stands on it. Its public face, the only part other
// folders include: table.hpp (the open table), writable.hpp (the writable table and its
// flush), create.hpp (creation), paths.hpp (whole directories), dminfo.hpp (data-manager
// info), lockfile.hpp (table.lock), journal.hpp (the flush journal), ascii.hpp (ASCII
// import) and ms.hpp (the MeasurementSet builder, which uses the public face only).
// internal/ holds what only the engine's own files share. May include values/ and
// storage/; never taql/, images/ or quanta/. Its public headers name of storage/ only
// the managers' error types: Table holds the managers' opened files behind a pointer
// (internal/managers.hpp), so that an includer does not take in the managers' readers.
//
// The table engine's read side: an opened table directory (`Table`), the reads of its
// cells and columns, reference tables over a shared source, slices of array cells, the
// values of never-written cells and the support of the raw NumPy fill.
//
// An opened table is immutable: it holds the parsed table.dat, one opened file per
// storage manager (mapped once per open), the synchronisation record of table.lock and
// its share of the table lock. A reader that needs newer data opens the table again.
// Every read holds the read side of the directory's flush gate while it decodes from
// the mapped files, so that no in-place rewrite of this process changes them meanwhile.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "storage/ism_error.hpp"
#include "storage/ssm_error.hpp"
#include "storage/tsm_error.hpp"
#include "table/lockfile.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"
#include "values/flushgate.hpp"
#include "values/record.hpp"
#include "values/tabledat.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::table {

using tabledat::TableDat;
using tabledat::TableDatError;
using lockfile::Held;
using lockfile::LockMode;
using lockfile::LockOptions;
using lockfile::TableSyncData;
using record::ArrayValue;
using record::RecordValue;
using tabledesc::ColumnDesc;

// The values of never-written cells belong with the column description; the engine
// serves them under its own names.
using tabledesc::default_cell_elements;
using tabledesc::default_cell_value;
using tabledesc::default_element_count;
using tabledesc::kMaxDefaultCellBytes;

// ---------------------------------------------------------------------------------------
// Errors of every read

class TableReadError {
 public:
  enum class Kind {
    NoSuchColumn,
    NotReadable,
    RowOutOfRange,
    SliceShape,
    RawUnsupported,
    Ssm,
    Ism,
    Tsm,
    // A never-written cell whose described shape asks for more than a read may allocate.
    CellTooLarge,
    // A mapped data file that another program cut short since the table was opened.
    FileShrunk,
    // Cells of different shapes asked for as one array: `row` holds a cell of `shape`,
    // other rows cells of `blc` (both in NumPy order).
    CellShapes,
  };

  static TableReadError no_such_column(std::string_view column);
  static TableReadError not_readable(std::string_view column, std::string_view reason);
  static TableReadError row_out_of_range(std::uint64_t row, std::string_view column);
  static TableReadError slice_shape(std::vector<std::int64_t> blc, std::vector<std::int64_t> trc,
                                    std::vector<std::uint32_t> shape);
  static TableReadError raw_unsupported(std::string_view column, std::string_view reason);
  static TableReadError cell_too_large(std::string_view column, std::uint64_t elements);
  static TableReadError file_shrunk(const datafile::ShrunkFile& file);
  static TableReadError cell_shapes(std::string_view column, std::uint64_t row, std::vector<std::uint32_t> shape,
                                    std::vector<std::uint32_t> other);
  TableReadError(ssm::SsmError inner);  // NOLINT: wrapping is implicit, as TV_TRY needs
  TableReadError(ism::IsmError inner);  // NOLINT
  TableReadError(tsm::TsmError inner);  // NOLINT
  TableReadError(tabledesc::CellTooLarge inner);  // NOLINT: CellTooLarge

  Kind kind() const { return kind_; }
  std::string message() const;

  // Payloads, by kind (unused ones stay empty).
  std::string column;                 // NoSuchColumn, NotReadable, RowOutOfRange, RawUnsupported
  std::string reason;                 // NotReadable, RawUnsupported; FileShrunk: the message
  std::uint64_t row = 0;              // RowOutOfRange; CellTooLarge: the element count (UINT64_MAX: uncountable)
  std::vector<std::int64_t> blc, trc;  // SliceShape
  std::vector<std::uint32_t> shape;   // SliceShape: the cell's shape
  const ssm::SsmError* ssm_error() const { return std::get_if<ssm::SsmError>(&inner_); }
  const ism::IsmError* ism_error() const { return std::get_if<ism::IsmError>(&inner_); }
  const tsm::TsmError* tsm_error() const { return std::get_if<tsm::TsmError>(&inner_); }

 private:
  explicit TableReadError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, ssm::SsmError, ism::IsmError, tsm::TsmError> inner_;
};

template <class T>
using ReadResult = Result<T, TableReadError>;

// ---------------------------------------------------------------------------------------
// Opened storage managers and column sources

// The opened files of a table's storage managers, and which of them serves a column:
// the engine's own (table/internal/managers.hpp).
struct StorageManagers;
struct ColumnSource;

class Table;
// What the opening read of a directory gives (table/internal/read.hpp).
struct TableDirParts;

// The texts of a String column's rows as stored, back to back: text i is bytes
// [ends[i - 1], ends[i]) (from 0 for i = 0). Texts of the string buckets come as the
// cell reader gives them; others as the bucket holds them, which may not be UTF-8.
struct TextColumn {
  std::string bytes;
  std::vector<std::uint64_t> ends;
};

// One cell's stored bytes as the raw gather hands them on, in the file's byte order: a
// slice of a mapped file, or of the gather's own buffer for a tiled cell spread over
// several tiles (valid only during the sink call). Bool cells of tiled columns are bits:
// bit_count bits from first_bit (least significant first); other cells are whole bytes.
//
// With RawGrouping::Runs one call may carry `count` cells for the positions position ..
// position + count - 1: stored back to back (bytes.size() / count bytes, or
// bit_count / count bits, each), or, when `repeated`, one stored value standing for all
// of them (an IncrementalStMan value run). Per-cell gathers always pass count 1.
//
// `file` is the mapped file that `bytes` lie in, when they are a slice of one: a long
// copy of them (copy_stored) then reads the file rather than the mapping.
//
// `unwritten` marks a never-written cell handed on as the zeros of the described shape.
//
// With RawGrouping::Picks a call may instead carry cells picked out of one stored
// stretch (never bits): `bytes` holds `count` cells back to back, those of the stored
// rows stretch_row .. stretch_row + count - 1, and the call's cells are those of the rows
// `picks` (within the stretch, a row possibly twice; ascending, except for a reference
// table's rows out of storage order, picked out of the block of their whole span, which
// comes in one call); pick i goes to position
// pick_positions[i], or to position + i when pick_positions is null. `for_each_pick`
// walks them.
struct RawCell {
  std::span<const std::uint8_t> bytes;
  std::uint64_t first_bit = 0;
  std::uint64_t bit_count = 0;
  bool bits = false;
  bool repeated = false;
  bool unwritten = false;
  std::uint64_t count = 1;
  const datafile::Buffer* file = nullptr;
  std::span<const std::uint64_t> picks{};
  const std::uint64_t* pick_positions = nullptr;
  std::uint64_t stretch_row = 0;
};

// Copies `bytes` (a slice of cell.bytes) to `to`. From a mapped file, a copy of 32 KiB or
// longer is read with pread: from a cold page cache the faults of the mapping, one per
// few pages, took about twice as long as a pread straight into the destination (whose
// read-ahead the kernel runs ahead of the copy), and advice to read the mapped range
// ahead did not help; warm, a pread costs no more than the copy. Callers that copy a
// long stretch piece by piece use pieces of kPreadCopyBytes, which a pread always
// serves (tiles of up to 512 KiB are read one at a time). Fails only when the file was
// cut short since it was mapped.
inline constexpr std::uint64_t kPreadCopyBytes = std::uint64_t{256} << 10;
Status<TableReadError> copy_stored(const RawCell& cell, std::span<const std::uint8_t> bytes, std::uint8_t* to);

// The bytes of a cell's bit run, from the first byte on: the mapping itself, or, for a
// cell whose file is given, a pread copy of them in `buffer`. The StandardStMan gather
// gives the file for the bit runs of buckets of kPreadBitsBucketBytes or more: one
// column's bits are a small share of each such bucket, so reading them through the
// mapping takes a fault (and maps pages of the other columns around it, which the page
// drop after the read then has to unmap) for nearly every bucket, while a pread takes
// neither. Fails only when the file was cut short since it was mapped.
inline constexpr std::uint32_t kPreadBitsBucketBytes = std::uint32_t{32} << 10;
ReadResult<std::span<const std::uint8_t>> stored_bits(const RawCell& cell, std::uint64_t bytes,
                                                       std::vector<std::uint8_t>& buffer);

// Calls f(index of the stored cell within cell.bytes, position) for each pick of a
// picked call.
template <class F>
void for_each_pick(std::uint64_t position, const RawCell& cell, F&& f) {
  const std::uint64_t base = cell.stretch_row;
  if (cell.pick_positions != nullptr) {
    for (std::size_t i = 0; i < cell.picks.size(); ++i) f(cell.picks[i] - base, cell.pick_positions[i]);
  } else {
    for (std::size_t i = 0; i < cell.picks.size(); ++i) f(cell.picks[i] - base, position + i);
  }
}

// A stored element of the raw gather as a value of T (an integer or floating-point type
// of the element's width), read in the table's byte order (`big_endian`: the table's
// own flag) whatever the byte order of this machine.
template <class T>
T load_stored(const std::uint8_t* p, bool big_endian) {
  static_assert(std::is_arithmetic_v<T>);
  if constexpr (sizeof(T) == 1) {
    return std::bit_cast<T>(*p);
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                    std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>;
    static_assert(sizeof(Bits) == sizeof(T));
    return std::bit_cast<T>(byte_order::load<Bits>(p, big_endian));
  }
}
// Whether elements stored in that byte order differ from this machine's, so that a plain
// copy of them would be wrong.
inline bool stored_swapped(bool big_endian) { return byte_order::swapped(big_endian); }
// `count` bits of a cell handed on as bits, from bit `first_bit` of `bits` (the bytes
// stored_bits gives) on, each as a byte 0 or 1 at `to`. False, writing nothing, when the
// bytes do not hold the last one.
[[nodiscard]] bool decode_raw_bits(std::span<const std::uint8_t> bits, std::uint64_t first_bit, std::uint8_t* to,
                                   std::uint64_t count);

// How the raw gather hands cells to its sink: one call per cell; one call per stretch of
// cells that are contiguous both in the file and in the requested positions; or, in
// addition, the cells of a reference table's rows that share a stored stretch in one
// picked call. Lengths is Cells for a sink that looks at nothing but the length of each
// cell's bytes: a cell spread over tiles is then not gathered, and its `bytes` are only
// as long as the cell, not its values.
enum class RawGrouping : std::uint8_t { Cells, Runs, Picks, Lengths };

// Where a sink that only copies stored bytes wants them: the cell of position p is its
// first `cell_bytes` stored bytes, at base + p * cell_bytes. A sink offers it when that
// copy is all it would do (the stored byte order is the machine's, no element is
// converted), so that a gather which has to visit the cells one at a time anyway (array
// records behind their own heads) may copy each straight there instead of gathering
// them for the sink first.
//
// A sink that keeps only a part of each cell (a slice read) offers the part: bytes
// take_from .. take_from + take_bytes - 1 of the stored cell go to base + p * take_bytes.
// take_bytes 0 stands for the whole cell.
struct RawDirect {
  std::uint8_t* base = nullptr;
  std::uint64_t cell_bytes = 0;
  std::uint64_t take_from = 0;
  std::uint64_t take_bytes = 0;

  std::uint64_t taken() const { return take_bytes == 0 ? cell_bytes : take_bytes; }
};

// The receiver of the raw gather: called once per cell with the cell's position in the
// requested range, except for cells the gather wrote to the sink's direct destination
// itself. A non-owning reference to a callable; calling through it costs one indirect
// call, so a gather of millions of cells needs no allocation per cell.
class RawSink {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, RawSink>)
  RawSink(F& sink, RawDirect direct = {})  // NOLINT: converting by design
      : target_(static_cast<void*>(&sink)),
        call_([](void* target, std::uint64_t position, const RawCell& cell) {
          return (*static_cast<F*>(target))(position, cell);
        }),
        direct_(direct) {}
  Status<TableReadError> operator()(std::uint64_t position, const RawCell& cell) const {
    return call_(target_, position, cell);
  }
  // The direct destination, when the sink offers one (base is null otherwise).
  const RawDirect& direct() const { return direct_; }

 private:
  void* target_;
  Status<TableReadError> (*call_)(void*, std::uint64_t, const RawCell&);
  RawDirect direct_;
};

bool raw_column_supported(const TableDat& dat, std::size_t column);

// The row map of a reference table: the source row of each row, in result order (not
// necessarily ascending), and the source table, kept alive as long as the view.
struct ViewOrder {
  std::vector<std::uint64_t> rows;
  std::shared_ptr<const Table> source;
  // The source column of each column of the reference table, when it keeps some of the
  // source's columns (possibly renamed); empty when its columns are the source's own.
  std::vector<std::size_t> columns;
};

// ---------------------------------------------------------------------------------------
// Opening

// `path` made absolute against the current directory and lexically normalised ("." and
// ".." resolved without touching the file system). When the current directory cannot be
// obtained a relative path comes back unchanged. Never fails.
std::string absolute_dir(std::string_view path);

// The row count of the directory's synchronisation record: through this process's lock
// file of the directory when one is registered, else read from table.lock directly.
std::optional<std::uint64_t> lock_sync_nrrow(const std::string& dir);

// For writers: the directory's lock file (none in the mode nolock) and whether the
// permanent write lock was taken (only the modes permanent and permanentwait take it).
// A lock file that cannot be attached, or a permanent lock not got, is an Io error whose
// text names the directory.
struct WriteLockAttach {
  std::shared_ptr<lockfile::posix::LockFile> file;
  std::optional<lockfile::posix::LockHold> hold;  // present when the write lock is held
  bool write_locked = false;
};
Result<WriteLockAttach, TableDatError> attach_write_lock(const std::string& dir, std::uint32_t interval,
                                                         LockMode mode, bool create);

class Table {
 public:
  // Opens without table.lock: nothing attached, nothing locked (mode nolock).
  static Result<Table, TableDatError> open(std::string_view path, bool read_only);
  // Opens with the lock options. The lock is taken before anything is read (except in
  // the modes autonoread and nolock, which take none), so the table.dat, record and data
  // files read belong to one state that no other process's flush is changing.
  // A read-only table over files held in memory (table.dat's bytes and the data files
  // by name), named `dir`, which need not exist. Only StandardStMan data files can be
  // held so.
  static Result<Table, TableDatError> from_memory(
      std::string dir, std::span<const std::uint8_t> dat,
      std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files);
  static Result<Table, TableDatError> open_with_lock(std::string_view path, bool read_only,
                                                     const LockOptions& options);
  // A reference table over `rows` of `source`. Reads map through the rows, also when the
  // source is itself a reference table. REQUIRES: source is not null.
  static Table reference(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows);
  // A reference table over `rows` of `source` (a table without a view) that keeps only
  // the source columns `columns`, column i named `names`[i]; reads of its column i read
  // source column `columns`[i]. REQUIRES: source is not null and has no view; the two
  // lists have one entry each per column, each a column of the source.
  static Table projection(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows,
                          std::vector<std::size_t> columns, std::vector<std::string> names);
  // The same columns of the same source over other rows of it. REQUIRES: view().
  Table over_rows(std::vector<std::uint64_t> rows) const;
  // The column of storage_table() that column c of this table reads.
  std::size_t storage_column(std::size_t c) const;

  Table(Table&&) noexcept;
  Table& operator=(Table&&) noexcept;
  ~Table();

  const std::string& dir() const { return dir_; }
  const TableDat& dat() const { return dat_; }
  const tabledesc::TableDesc& desc() const { return dat_.desc; }
  // Rows of the table: the row list's length for a reference table.
  std::uint64_t nrow() const { return view_ ? view_->rows.size() : dat_.nrow; }
  bool big_endian() const { return dat_.big_endian; }
  // The opened storage managers (table/internal/managers.hpp); empty for a reference
  // table, whose reads go to its source.
  const StorageManagers& managers() const { return *managers_; }
  const std::optional<TableSyncData>& sync() const { return sync_; }
  // The process's lock file of the directory; null without one.
  std::shared_ptr<lockfile::posix::LockFile> lock_file() const {
    return hold_ ? hold_->file() : nullptr;
  }
  const std::optional<ViewOrder>& view() const { return view_; }
  std::uint32_t interval() const { return interval_; }
  std::uint32_t maxwait() const { return maxwait_; }
  LockMode mode() const { return mode_; }
  bool read_locking() const { return read_locking_; }
  bool write_intent() const { return write_intent_; }
  // The lock this table took at open and keeps for its life.
  Held held() const { return held_; }
  // The read lock of the auto mode was given up for a writer of this process: the
  // table no longer reads under it (open it again to take it back).
  bool lock_yielded() const { return hold_ && hold_->yielded(); }
  // The row count a stale or damaged synchronisation record claims, when it is more than
  // the data files hold (nrow() is then what they hold). Only writers open such a
  // table; their next flush writes the record anew.
  std::optional<std::uint64_t> record_claims() const { return record_claims_; }
  // Whether the data files still have the sizes they had when mapped, known without
  // asking them: the table holds a permanent lock, which no other process that follows
  // the lock protocol can write through and which is never given up for a writer of
  // this process, and no thread of this process has changed the directory's files since
  // it was opened. A read then skips asking each file's size. Every other table asks
  // before each read: without a lock (the mode nolock, a writer's snapshot) nothing
  // tells when a file changes; the read lock of the auto mode is what every plain
  // read-only open takes, and a file that a program heedless of table.lock cuts short
  // under it must still end its reader's next read in an error, not a signal.
  // REQUIRES: the read side of the flush gate held.
  bool sizes_settled() const;

  // dir() as text; empty when it is not valid UTF-8.
  std::string name() const;
  std::vector<std::string> colnames() const;

  // ---- reading (column: an index into the description's columns) ----

  ReadResult<RecordValue> getcell(std::size_t column, std::uint64_t row) const;
  // The cells of one row in column order, read as getcell reads each, under one hold of
  // the flush gate and with each data file asked for its size once.
  ReadResult<std::vector<RecordValue>> getrow(std::uint64_t row) const;
  // Rows start .. start + count - 1 read as getrow reads each, under one hold of the
  // flush gate and with each data file asked for its size once for them all. Stops
  // early after a row whose array cells bring the block past `element_budget` elements
  // (at least one row is read), and before the first row that fails.
  struct RowBlock {
    std::vector<RecordValue> cells;  // row after row, a row's cells in column order
    std::uint64_t rows = 0;
    // The failure of row start + rows, when a row failed.
    std::optional<TableReadError> error;
    // The flush gate's change count while the rows were read: while the gate still
    // shows it, no thread of this process has changed the files they came from.
    std::uint64_t gate_changes = 0;
  };
  RowBlock getrows(std::uint64_t start, std::uint64_t count, std::uint64_t element_budget) const;
  // Rows start .. start + count - 1 in order.
  ReadResult<std::vector<RecordValue>> getcol(std::size_t column, std::uint64_t start,
                                              std::uint64_t count) const;
  // The texts of rows start .. start + count - 1 of a scalar String column that a
  // StandardStMan stores, located once per bucket (a reference table's rows in storage
  // order); false (out untouched) for any other column. The texts are the stored bytes,
  // which the caller decodes as the cell reader does (invalid sequences replaced).
  ReadResult<bool> gather_texts(std::size_t column, std::uint64_t start, std::uint64_t count,
                                TextColumn& out) const;
  // The CellShapes error for the first of rows start .. start + count - 1 whose array
  // cell has another shape than the first row's, found from the storage manager's index
  // and hypercube metadata without decoding a cell; nothing when the shapes agree or the
  // manager keeps no such metadata (String arrays, inline cells, reference tables).
  ReadResult<std::optional<TableReadError>> first_shape_change(std::size_t column, std::uint64_t start,
                                                               std::uint64_t count) const;
  // Entry i is the cell of rows[i]; read in storage order.
  ReadResult<std::vector<RecordValue>> gather_cells(std::size_t column,
                                                    const std::vector<std::uint64_t>& rows) const;
  // The source rows of rows start .. start + count - 1 of a reference table.
  // REQUIRES: view().
  ReadResult<std::vector<std::uint64_t>> view_rows(std::string_view column, std::uint64_t start,
                                                   std::uint64_t count) const;
  // Lets the kernel drop the mapped pages of every data file (of the innermost source);
  // with `touched`, only the pages under it, and a small span only when `small_too`.
  void drop_data_file_pages(std::span<const std::uint8_t> touched = {}, bool small_too = false) const;

  // ---- raw-read support ----

  // Whether the raw NumPy fill can serve the column (see the free function).
  bool raw_column_supported(std::size_t column) const { return table::raw_column_supported(dat_, column); }
  // The stored bytes of a never-written tiled cell of the column: all zero.
  static ReadResult<std::vector<std::uint8_t>> tsm_default_bytes(const ColumnDesc& desc);
  // Hands the stored bytes of rows start .. start + nrows - 1 of the column to `sink`,
  // decoding nothing, in storage order (a reference table's rows sorted and read in runs
  // of consecutive source rows, or, with RawGrouping::Picks, picked out of each stored
  // stretch they share), each with its position in the range. A reference table's row
  // beyond its source's rows fails as out of range. Never-written
  // tiled cells and never-written indirect StandardStMan arrays come as zero bytes of the
  // described shape. Holds the read side of the directory's flush gate throughout.
  // Stops at the first error, the sink's included. For columns that
  // raw_column_supported admits.
  Status<TableReadError> gather_raw(std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                    RawSink sink, RawGrouping grouping = RawGrouping::Cells) const;

  // The flush gate of the directory, looked up once at open.
  const std::shared_ptr<flushgate::Gate>& gate() const { return gate_; }

 private:
  Table();
  // A reference table with description and column list `dat` over `view`'s rows of its
  // source, in the source's directory under its flush gate.
  static Table viewing(tabledat::TableDat dat, ViewOrder view);
  // `gate`: the directory's registered flush gate when null.
  static Table from_parts(std::string dir, TableDirParts parts, bool read_only,
                          std::shared_ptr<flushgate::Gate> gate = nullptr);
  // The innermost source of a reference chain (this table when it has no view).
  const Table& storage_table() const;
  // Rows of this table mapped down the reference chain to rows of storage_table().
  ReadResult<std::vector<std::uint64_t>> storage_rows(std::string_view column,
                                                      std::vector<std::uint64_t> rows) const;
  // gather_raw over rows of this (non-reference) table: `rows` consecutive rows from
  // `first`, cell k going to position positions[k] (to position_base + k without
  // positions).
  Status<TableReadError> gather_raw_run(std::size_t column, const ColumnSource& source,
                                        std::uint64_t first, std::uint64_t rows,
                                        const std::uint64_t* positions, std::uint64_t position_base,
                                        RawSink sink, RawGrouping grouping,
                                        std::vector<std::uint8_t>& buffer) const;
  // gather_raw over the ascending `rows` of this (non-reference) table, row i going to
  // position positions[i] (to i without positions).
  Status<TableReadError> gather_raw_rows(std::size_t column, const ColumnSource& source,
                                         std::span<const std::uint64_t> rows, const std::uint64_t* positions,
                                         RawSink sink, RawGrouping grouping, std::vector<std::uint8_t>& buffer) const;
  // Rows start .. start + count - 1 of this reference table as ascending rows of
  // storage_table(): row i goes to position positions[i], or to i when positions is null.
  // Fails for rows beyond the view or beyond the storage table.
  struct PickedRows {
    std::span<const std::uint64_t> rows;
    const std::uint64_t* positions = nullptr;
    std::vector<std::uint64_t> owned_rows;
    std::vector<std::uint64_t> owned_positions;
    bool ascending = true;
  };
  ReadResult<PickedRows> picked_rows(std::string_view column, std::uint64_t start, std::uint64_t count) const;
  // The same rows in the view's order (`ascending` tells whether that is storage order),
  // with the same refusals; sort_picked then puts them in storage order.
  ReadResult<PickedRows> rows_in_view_order(std::string_view column, std::uint64_t start, std::uint64_t count) const;
  static void sort_picked(PickedRows& picked);
  // gather_raw with RawGrouping::Picks over `rows` of this (non-reference) table in any
  // order, row i going to position i, when they lie close enough together that reading
  // their whole span of stored rows once costs less than sorting them: the span's cells
  // are copied into one block and the sink picks them out of it. False when the column's
  // cells are not all of one width in whole bytes, or the span does not read, and nothing
  // was handed to the sink: the caller then takes the sorted road, which reports the error.
  ReadResult<bool> gather_raw_permuted(std::size_t column, const ColumnSource& source,
                                       std::span<const std::uint64_t> rows, RawSink sink,
                                       std::vector<std::uint8_t>& buffer) const;
  // gather_cells without the gate; the caller holds it.
  ReadResult<std::vector<RecordValue>> gather_locked(std::size_t column,
                                                     const std::vector<std::uint64_t>& rows) const;

  // This table's share of the table lock; given back when the table goes. Declared first
  // so that it is destroyed last, after the mapped files are gone.
  std::optional<lockfile::posix::LockHold> hold_;
  std::string dir_;
  TableDat dat_;
  std::unique_ptr<StorageManagers> managers_;
  std::optional<TableSyncData> sync_;
  std::optional<std::uint64_t> record_claims_;
  std::optional<ViewOrder> view_;
  std::shared_ptr<flushgate::Gate> gate_;
  std::uint32_t interval_ = 5;
  std::uint32_t maxwait_ = 0;
  LockMode mode_ = LockMode::NoLock;
  bool read_locking_ = false;
  bool write_intent_ = false;
  Held held_ = Held::None;
  // The flush gate's count of changes when the files were read (see sizes_settled).
  std::uint64_t opened_at_changes_ = 0;
};

// ---------------------------------------------------------------------------------------
// Slices

// Elements blc[k] .. trc[k] (inclusive) with step inc[k] (missing or below 2: 1) per
// axis, axes in NumPy order (first slowest). A negative blc[k] stands for the axis's
// first index, a negative trc[k] for its last. blc and trc need one entry per axis and
// then blc <= trc < extent, else SliceShape (with the values as given).
ReadResult<ArrayValue> slice_array_value_inc(const ArrayValue& array,
                                             const std::vector<std::int64_t>& blc,
                                             const std::vector<std::int64_t>& trc,
                                             const std::vector<std::int64_t>& inc);
// A non-array value, or any value with blc and trc both empty, comes back unchanged.
ReadResult<RecordValue> slice_stored_cell(const RecordValue& value,
                                          const std::vector<std::int64_t>& blc,
                                          const std::vector<std::int64_t>& trc,
                                          const std::vector<std::int64_t>& inc);

// Whether the raw NumPy fill can serve the column straight from stored bytes: numeric
// columns (not Char), arrays only with a described shape, and StandardStMan (not Bool),
// IncrementalStMan scalars or tiled arrays. Looks at no file.
bool raw_column_supported(const TableDat& dat, std::size_t column);

// Bits per stored element of a data type in the bytes the raw gather hands on (Bool 1,
// the other numeric types 8 times their size); nothing for the types it never serves.
std::optional<std::uint64_t> raw_element_bits(record::DataType type);

// The tiled manager that keeps one cell per hypercube, the one-row tables (images) it is
// made for among them.
extern const std::string_view kTiledCellStMan;

}  // namespace tavorine::table
