// The builders of the three storage-manager families and the staging of a table's
// files, shared by creation and the engine's writers (flush, full rewrite, rebinding to
// other data managers). Only the table engine includes this header; other modules create
// tables through table/create.hpp.
//
// Each builder writes its manager's files piece by piece (buckets, runs of array
// records, rows of tiles, each at its final offset as soon as it is complete), taking
// the cells from a source a range of rows at a time, so that neither a file nor a column
// is ever held whole.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "values/tabledat.hpp"
#include "storage/ism.hpp"
#include "values/record.hpp"
#include "result.hpp"
#include "table/create.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::table {

// Whether an array is the cell of a never-written row of a column without a fixed shape
// (no elements, shape [] or [0]). Conformed, it has shape [0]; writers store it as
// never written (StandardStMan reference 0, no TiledShapeStMan hypercube).
bool is_unwritten_array(const types::ArrayValue& array);

// ---------------------------------------------------------------------------------------
// Data-manager assignment

// What a rewrite keeps of a stored tiled manager: its default tile shape (written back
// into its header) and, per stored hypercube, the cell shape and the tile shape (cell
// axes, then rows per tile), so that rewritten cells are tiled as they were, not as a new
// table of that size would be. Cells of a shape no stored cube holds take the default
// tile shape.
struct KeptTiles {
  std::optional<std::vector<std::int64_t>> default_tile;
  std::vector<std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>>> cube_tiles;

  // The tile shape of the stored cube of cells of `cell_shape`, else the default tile
  // shape where it fits such cells.
  std::optional<std::vector<std::int64_t>> tile_for(const std::vector<std::int64_t>& cell_shape) const;
};

struct ManagerPlan {
  std::string type_name;
  std::string name;
  std::vector<std::size_t> columns;  // description indices, ascending
  std::uint32_t seq = 0;             // names its files "table.f<seq>..."
  // A stored tiled manager's tile shapes; its default tile shape also keeps the
  // dimensionality of a TiledShapeStMan none of whose cells is written.
  KeptTiles kept_tiles;
  // A stored StandardStMan's or IncrementalStMan's bucket size, kept where it can hold
  // the columns (and, for a StandardStMan, at least the smallest bucket written).
  std::optional<std::uint32_t> bucket_size;
  // The bucket size is the caller's (a dminfo's): a manager that cannot use it is refused
  // rather than given another.
  bool bucket_size_asked = false;
  // A stored StandardStMan's or IncrementalStMan's persistent cache size (its header's
  // field, which other software reads as the manager's cache setting), kept as it was.
  std::uint32_t pers_cache_size = 0;
};

struct ManagerAssignment {
  std::vector<ManagerPlan> managers;      // in table.dat order
  std::vector<std::uint32_t> column_seq;  // per description column: its manager's seq
  std::uint32_t seq_count = 0;            // the next free sequence number
};

// A stored manager that a rewrite keeps under its number, name and place, with the
// columns still bound to it; no other column joins it.
struct FixedManager {
  std::string type_name;
  std::string name;
  std::vector<std::size_t> columns;  // ascending
  std::uint32_t seq = 0;
  std::optional<std::uint32_t> bucket_size;  // kept, as ManagerPlan's
  std::uint32_t pers_cache_size = 0;         // kept, as ManagerPlan's
};

// Whether a manager of this type keeps nothing in table.dat (the tiled ones).
bool has_empty_blob(std::string_view type_name);

// The fixed managers first, in their order and under their numbers; then the other
// columns: a column joins the first new manager of its data-manager type named after its
// key (its group, or its type when the group is empty); otherwise a new manager is made,
// named after the key, or "{key}_{n}" when n earlier managers were already named from
// that key. New managers take the free numbers from `first_free` (at least past every
// fixed number) on, those with a table.dat blob before those without (the tiled ones),
// each group in the order in which its first column occurs. They go after the fixed
// managers, except that new ones with a blob go before the fixed ones without when those
// already come last (readers of the format need the empty blobs last).
ManagerAssignment assign_data_managers(const TableDesc& desc, std::span<const FixedManager> fixed = {},
                                       std::uint32_t first_free = 0);

// ---------------------------------------------------------------------------------------
// Output files

// One file of a table being built, written by position; it ends where its furthest
// write ends.
class FileSink {
 public:
  virtual ~FileSink() = default;
  virtual Status<TableCreateError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
  // Writes `length` zeros at `offset`; a sink that knows the file reads as zeros there
  // writes nothing.
  virtual Status<TableCreateError> write_zeros(std::uint64_t offset, std::uint64_t length);
  // Writes the pieces one after another from `offset`, as write_at of their bytes laid
  // end to end would.
  virtual Status<TableCreateError> write_pieces(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> pieces);
  // What was written there before; zeros where nothing was.
  virtual Status<TableCreateError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) = 0;
  // The file is to be `length` bytes long: a sink on disk may allocate them at once.
  virtual void expect_length(std::uint64_t /*length*/) {}
};

// Opens the files of a table being built by name ("table.f0", "table.f0i", ...). A sink
// stays valid while the stager lives.
class FileStager {
 public:
  virtual ~FileStager() = default;
  virtual CreateResult<FileSink*> open_file(const std::string& name) = 0;
};

// A file held in memory.
class MemorySink final : public FileSink {
 public:
  Status<TableCreateError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override;
  Status<TableCreateError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override;
  std::vector<std::uint8_t>& bytes() { return bytes_; }

 private:
  std::vector<std::uint8_t> bytes_;
};

// Files held in memory, for writers that want the bytes (and for small tables).
class MemoryFiles final : public FileStager {
 public:
  CreateResult<FileSink*> open_file(const std::string& name) override;
  // The bytes of a file that was opened (moved out), or none.
  std::optional<std::vector<std::uint8_t>> take(const std::string& name);
  // Every file opened, by name, in the order of opening (moved out).
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> take_all();

 private:
  std::deque<std::pair<std::string, MemorySink>> files_;  // a deque keeps handed-out sinks in place
};

// ---------------------------------------------------------------------------------------
// StandardStMan builder

// The string buckets of one StandardStMan file being built. Bucket header (big-endian):
// 0 zero, 4 used, 8 free, 12 next bucket of a continued text (-1: none); data from 16.
class StringBuckets {
 public:
  // first_bucket: the file bucket number of the first string bucket.
  StringBuckets(std::uint32_t bucket_size, std::uint32_t first_bucket);

  // Stores the bytes, continued over new buckets when they do not fit; returns the file
  // bucket number and data offset where they start. A text starts in a fresh bucket only
  // when the current one holds data and has fewer than 50 free bytes.
  std::pair<std::uint32_t, std::uint32_t> put(std::span<const std::uint8_t> bytes);
  void new_bucket();

  // Buckets handed out by take(): their file bucket number and their bytes, one bucket
  // after the other.
  struct Taken {
    std::uint64_t first = 0;
    std::vector<std::uint8_t> bytes;
  };
  // The held buckets that no later put changes (all but the current one), or with
  // `all` every held bucket; they are no longer held.
  Taken take(bool all);

  // Buckets made so far, taken or held.
  std::uint64_t count() const { return taken_ + held(); }
  // A held bucket, counted from the first one not taken.
  std::span<const std::uint8_t> bucket(std::size_t i) const {
    return std::span(held_).subspan(i * bucket_size_, bucket_size_);
  }
  std::size_t held() const { return held_.size() / bucket_size_; }

 private:
  std::uint8_t* current() { return held_.data() + held_.size() - bucket_size_; }

  std::vector<std::uint8_t> held_;  // the buckets not yet taken, back to back
  std::uint32_t used_ = 0;    // data bytes used in the current bucket
  std::uint32_t number_ = 0;  // the current bucket's file bucket number
  std::uint64_t taken_ = 0;
  std::uint32_t bucket_size_;
  std::uint32_t capacity_;
  std::uint32_t first_bucket_;
};

// Whether a StandardStMan file of buckets of `rows_per_bucket` rows and `bucket_size`
// bytes that grows from old_nrow to new_nrow rows is better written anew, at the bucket
// size creation would choose for new_nrow rows, than grown in place: the case of a table
// created empty (or small) and filled by appends, whose small buckets would otherwise
// stay for good. Only tables that were still small when the growth began are re-sized,
// so that the rewrite stays cheap and a large file is never rewritten for an append.
bool ssm_rebucket_pays(std::uint32_t rows_per_bucket, std::uint32_t bucket_size, std::uint64_t old_nrow,
                       std::uint64_t new_nrow);

struct SsmBuild {
  std::vector<std::uint8_t> data;                       // table.f<N>
  std::optional<std::vector<std::uint8_t>> array_file;  // table.f<N>i
  tabledat::StandardStMan blob;
};

// `values` holds one list per description column (only those of `columns` are read),
// each of nrow cells already conformed to its column.
CreateResult<SsmBuild> build_ssm_data(std::uint64_t nrow, std::string_view name,
                                      const TableDesc& desc, const std::vector<ColumnValues>& values,
                                      std::span<const std::size_t> columns);
CreateResult<SsmBuild> build_ssm_data(std::uint64_t nrow, std::string_view name, const TableDesc& desc,
                                      CellSource& source, std::span<const std::size_t> columns);
// Writes the data file `data_name` and, when a column keeps its arrays there, the array
// file `data_name` + "i"; gives the manager's blob. Holds a few buckets, one range of
// cells and a few MiB of array records at a time.
// With a kept bucket size, buckets of that size hold as many rows as fit them.
CreateResult<tabledat::StandardStMan> write_ssm_files(std::uint64_t nrow, std::string_view name,
                                                       const TableDesc& desc, CellSource& source,
                                                       std::span<const std::size_t> columns, FileStager& files,
                                                       const std::string& data_name,
                                                       std::optional<std::uint32_t> kept_bucket_size = std::nullopt,
                                                       std::uint32_t pers_cache_size = 0);

// Whether a StandardStMan of these columns in buckets of bucket_size bytes and
// rows_per_bucket rows is laid out as creation lays it out for nrow rows: such a layout
// follows the table's size as it grows, any other one is kept.
bool ssm_layout_chosen_for(const TableDesc& desc, std::span<const std::size_t> columns, std::uint64_t nrow,
                           std::uint32_t bucket_size, std::uint32_t rows_per_bucket);

// ---------------------------------------------------------------------------------------
// IncrementalStMan and tiled builders

CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       const std::vector<ColumnValues>& values,
                                                       std::span<const std::size_t> columns);
CreateResult<std::vector<std::uint8_t>> build_ism_data(std::uint64_t nrow, const TableDesc& desc,
                                                       CellSource& source, std::span<const std::size_t> columns);
// Writes the data file bucket by bucket, in buckets of bucket_size bytes (the default
// size when a row does not fit them, unless the size was asked for: then refused).
Status<TableCreateError> write_ism_file(std::uint64_t nrow, const TableDesc& desc, CellSource& source,
                                        std::span<const std::size_t> columns, FileSink& data,
                                        std::uint32_t bucket_size = ism::kBucketSize,
                                        bool bucket_size_asked = false, std::uint32_t pers_cache_size = 0);
// The blob of an IncrementalStMan in table.dat: a big-endian "ISM" v3 object holding the
// manager's name.
std::vector<std::uint8_t> ism_blob(std::string_view name);

struct TsmBuild {
  std::vector<std::uint8_t> header;  // table.f<N>
  std::vector<std::uint8_t> tiles;   // table.f<N>_TSM<tile_file_number>
  std::uint32_t tile_file_number = 0;
};

CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc,
                                      const std::vector<ColumnValues>& values,
                                      std::span<const std::size_t> columns);
CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                      CellSource& source, std::span<const std::size_t> columns);
// Bytes of tiles the tiled writer holds at a time.
inline constexpr std::uint64_t kTileSlabBytes = std::uint64_t{32} << 20;

// Writes the header file `data_name` and the tile file "{data_name}_TSM{k}" a row of
// tiles at a time, or, when a row of tiles is larger than `slab_bytes`, a slab of rows
// of one; gives the tile file number k.
CreateResult<std::uint32_t> write_tsm_files(std::string_view type_name, std::uint32_t seq,
                                            std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                            CellSource& source, std::span<const std::size_t> columns,
                                            FileStager& files, const std::string& data_name,
                                            std::uint64_t slab_bytes = kTileSlabBytes,
                                            const KeptTiles& kept_tiles = {});

// The cell shape (first axis first) that rows of a column stored as one hypercube hold
// while no cell gave the column its shape: the tile's cell part when a tile shape of the
// column's axes and the rows' was given, else, when there are rows, one element along
// each axis. None without a number of axes.
std::vector<std::int64_t> stand_in_cell_shape(const ColumnDesc& col, bool rows);

// Elements a tile of a TiledCellStMan holds at most by default.
inline constexpr std::uint64_t kCellTileElements = 32768;
// The default tile of a cell stored whole as one hypercube: the cell's shape, its
// largest axis halved (rounding up) until the tile holds at most kCellTileElements.
// REQUIRES: every entry >= 1.
std::vector<std::int64_t> default_cell_tile(const std::vector<std::int64_t>& cell_shape);

// ---------------------------------------------------------------------------------------
// Staging

// The files and table.dat blob of one data manager.
struct ManagerFiles {
  tabledat::DmBlob blob;
  // New file contents by file name ("table.f0", "table.f0i", "table.f0_TSM0").
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  // Existing files kept under a name of the new table: (new name, current path). When
  // the path is the target itself the file stays where it is.
  std::vector<std::pair<std::string, std::string>> kept;
  // Files written straight into the table being staged, after the two lists above.
  std::function<Status<TableCreateError>(FileStager&)> write;
};

// One manager of the assignment: its blob, and a writer of its files that takes the
// cells from the source when the files are staged.
// REQUIRES: desc and source outlive the result.
CreateResult<ManagerFiles> build_manager(const ManagerPlan& plan, std::uint64_t nrow, const TableDesc& desc,
                                         CellSource& source);

// Checks the value lists against the description and conforms every cell in place.
// Returns the row count.
CreateResult<std::uint64_t> conform_values(const TableDesc& desc, std::vector<ColumnValues>& values);

// The creation steps for writers that produce the managers one at a time (the full
// rewrite of a table): `manager(i)` gives the files of the assignment's manager i, which
// are staged (and written) at once, before the next manager is asked for. The rest is
// create_table.
CreateResult<std::vector<std::string>> create_table_staged(
    const std::string& dir, const TableDesc& desc, std::uint64_t nrow,
    const ManagerAssignment& assignment,
    const std::function<CreateResult<ManagerFiles>(std::size_t index)>& manager);

// Whether a directory entry is a data file of the layout: "table.f<digits>",
// "table.f<digits>i" or "table.f<digits>_TSM<digits>".
bool is_data_file_name(std::string_view name);

}  // namespace tavorine::table
