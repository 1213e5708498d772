// The full rewrite of a writable table: the table directory written anew by creation.
//
// Every stored data manager that still holds columns keeps its sequence number, its name,
// its place in table.dat and so its file names: other readers find the table as it was.
// Memory stays near one data manager's worth: a stored data manager whose columns are
// unchanged (same descriptions, in the same order, no pending cells, the same rows) keeps
// its files as they are; every other manager is built on its own from the stored column
// values, the buffered cells and the defaults, staged to disk, and freed before the next
// one is built. A TiledShapeStMan none of whose cells is written is rebuilt with the
// stored dimensionality and default tile shape.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "panic.hpp"
#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "storage/stman_bytes.hpp"
#include "storage/tsm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/staging.hpp"
#include "table/internal/write.hpp"
#include "table/writable.hpp"
#include "text.hpp"
#include "values/datafile.hpp"

namespace tavorine::table {

namespace {

constexpr std::string_view kStandardStMan = "StandardStMan";
constexpr std::string_view kIncrementalStMan = "IncrementalStMan";

bool is_tiled(std::string_view type) { return has_empty_blob(type); }

using tabledesc::same_cells;

// Whether a stored column's bytes mean the same under the edited description.
bool same_storage(const ColumnDesc& stored, const ColumnDesc& edited) {
  return stored.name == edited.name && same_cells(stored, edited);
}

// A stored data manager that keeps its number, name and place.
struct KeptManager {
  const tabledat::DataManager* stored = nullptr;
  FixedManager fixed;
  std::optional<tsm::TsmHeader> tiled_header;  // tiled managers
  KeptTiles tiles;  // tiled managers' tile shapes
  bool files = false;  // its files stay as they are
};

std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

// The tile shapes of a stored tiled header that a rebuild can use again: each at least
// 1 and within what a header holds (damage is not kept; the cells are then tiled anew).
KeptTiles kept_tiles(const tsm::TsmHeader& header) {
  auto usable = [](const tsm::Shape& tile) {
    return !tile.empty() && std::all_of(tile.begin(), tile.end(), [](std::int64_t e) { return e >= 1 && e <= INT32_MAX; });
  };
  KeptTiles kept;
  if (usable(header.default_tile_shape)) kept.default_tile = header.default_tile_shape;
  for (const tsm::TsmCube& cube : header.cubes) {
    // A cube's shape is its cells' shape and then its rows (the tile's last entry counts
    // rows), except in a TiledCellStMan, whose one cube is its one cell.
    if (cube.cube_shape.size() != cube.tile_shape.size() || !usable(cube.tile_shape)) continue;
    const auto cell_end = cube.cube_shape.end() - (header.is_cell_stman() ? 0 : 1);
    kept.cube_tiles.emplace_back(tsm::Shape(cube.cube_shape.begin(), cell_end), cube.tile_shape);
  }
  return kept;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The largest bucket size kept from the header of a file that holds no bucket (the file
// of an empty table): no bucket vouches for the size, so a larger one, which a damaged
// header may claim and the rebuilt file would allocate and write, is not kept. Sizes that
// callers ask of an empty table are far below it.
constexpr std::uint32_t kUnheldBucketLimit = 1u << 22;

// The bucket size of a stored file's header, kept for the rebuilt file when the file
// holds all the buckets its header counts after its header area: a damaged header may
// claim gigabytes a bucket, which the rebuilt file would then allocate and write. A file
// that holds no bucket keeps a size up to kUnheldBucketLimit, and only for a table
// without rows (one with rows must have buckets). Otherwise the rebuilt file is laid out
// afresh.
std::optional<std::uint32_t> held_bucket_size(std::uint64_t header_area, std::uint32_t bucket_size,
                                              std::uint32_t nr_buckets, std::uint64_t file_size, std::uint64_t nrow) {
  if (nr_buckets == 0) {
    if (nrow > 0 || bucket_size > kUnheldBucketLimit) return std::nullopt;
    return bucket_size;
  }
  const auto end = stman::bytes::bucket_offset(header_area, nr_buckets, bucket_size);
  if (!end || *end > file_size) return std::nullopt;
  return bucket_size;
}

}  // namespace

// The steps of a full rewrite, in the order full_rewrite takes them: what of the stored
// table is kept, where the cells of the rebuilt managers come from (pending cells, the
// stored rows, defaults), and what is built from them.
struct WritableTable::Rewrite {
  WritableTable& w;
  std::optional<Table> stored;  // none when the directory holds no table yet

  // ---- what is kept ----

  // The table as the directory holds it, if it holds one.
  static WriteResult<std::optional<Table>> open_stored(const std::string& dir);
  // Every stored manager that still holds columns keeps its number, its name and its
  // place in table.dat; it keeps its files too when its columns are unchanged (same
  // descriptions, in the same order, no pending cells, the same rows). Gives them in
  // table.dat's order, with the first manager number free after every stored one.
  std::vector<KeptManager> kept_managers(std::uint32_t& first_free) const;
  // What a stored manager keeps; none when it holds no column any more.
  std::optional<KeptManager> kept_manager(const tabledat::DataManager& dm, bool same_rows) const;
  // The bucket size a rebuilt StandardStMan keeps: the stored one, unless it is the size
  // creation chose for the stored rows (which then follows the table's size).
  std::optional<std::uint32_t> kept_ssm_bucket_size(const tabledat::DataManager& dm,
                                                    const std::vector<std::size_t>& stored_columns) const;

  // ---- what is pending ----

  // The cells of the rebuilt managers.
  class CellsToWrite;

  // ---- what is built ----

  // The managers of the table to be, and per manager the stored one it keeps, if any.
  struct Plan {
    ManagerAssignment assignment;
    std::vector<const KeptManager*> kept_of;
  };
  Plan plan_managers(const std::vector<KeptManager>& kept, std::uint32_t first_free) const;
  // A manager whose columns are unchanged keeps its files where they are.
  static ManagerFiles keep_files(const KeptManager& k, const std::string& dir, const std::vector<std::string>& names);
  // Whether other processes must re-read the description: columns or their managers
  // changed, or stored rows were deleted (their row numbers moved).
  bool changes_layout(const ManagerAssignment& assignment) const;
  // After the new files are in place: what the record is to tell other processes. The
  // buffers stay until the flush commits (release_written), so that a flush failing
  // after this is played back with every edit still pending.
  void note_written(const ManagerAssignment& assignment, bool layout);

  // ---- a staged column ----

  // The manager of the assignment that is built as stage_column built the staged
  // column's, for the same rows; none when the table changed since.
  std::optional<std::size_t> staged_manager(const ManagerAssignment& assignment) const;
  // Builds the manager of the borrowed column into a temporary file, its other columns
  // with the cells they have (`carried` ones with pending cells, the staged columns read
  // back when `restaging`); none when it cannot or should not be built so.
  std::shared_ptr<StagedManager> stage_borrowed(std::span<const std::size_t> carried, bool restaging) const;
};

WriteResult<std::optional<Table>> WritableTable::Rewrite::open_stored(const std::string& dir) {
  if (!regular_file(dir + "/table.dat")) return std::optional<Table>();
  auto opened = Table::open_with_lock(dir, false, LockOptions{5, 0, LockMode::NoLock});
  if (!opened) return fail(WriteTableError::storage(fmt::format("{}: {}", dir, opened.error().message())));
  return std::optional<Table>(std::move(*opened));
}

std::vector<KeptManager> WritableTable::Rewrite::kept_managers(std::uint32_t& first_free) const {
  std::vector<KeptManager> kept;
  first_free = 0;
  if (!stored) return kept;
  const std::uint64_t n = w.nrow;
  const bool same_rows = w.dropped_.empty() && !stored->big_endian() && stored->nrow() == n && stored->dat().nrow == n;
  first_free = stored->dat().columnset.seq_count;
  for (const auto& dm : stored->dat().columnset.dms) {
    first_free = std::max(first_free, dm.seq + 1);
    if (auto k = kept_manager(dm, same_rows)) kept.push_back(std::move(*k));
  }
  return kept;
}

std::optional<KeptManager> WritableTable::Rewrite::kept_manager(const tabledat::DataManager& dm,
                                                                bool same_rows) const {
  const auto& sdesc = stored->desc().columns;
  const auto& bindings = stored->dat().columnset.columns;
  const bool ssm_blob = std::holds_alternative<tabledat::StandardStMan>(dm.blob);
  KeptManager k{&dm, {dm.type_name, dm.type_name, {}, dm.seq, std::nullopt}, std::nullopt, {}, false};
  bool files = same_rows && ((dm.type_name == kStandardStMan && ssm_blob) || dm.type_name == kIncrementalStMan ||
                             is_tiled(dm.type_name));
  std::vector<std::size_t> stored_columns;
  for (std::size_t j = 0; j < sdesc.size() && j < bindings.size(); ++j) {
    if (bindings[j].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
    stored_columns.push_back(j);
    const auto edited = w.column_stored_as(sdesc[j].name);
    // A column moved to another manager (its description names another one now) or
    // removed leaves this one. The binding alone says which manager holds a column: a
    // MeasurementSet describes columns as StandardStMan that IncrementalStMan managers
    // hold, and they stay there.
    if (!edited || w.desc.columns[*edited].data_manager_type != sdesc[j].data_manager_type ||
        w.desc.columns[*edited].data_manager_group != sdesc[j].data_manager_group) {
      files = false;
      continue;
    }
    const std::size_t e = *edited;
    files = files && same_storage(sdesc[j], w.desc.columns[e]) && w.pending_cells(e).empty() &&
            !w.borrows_column(e) && !w.is_staged(e) && (k.fixed.columns.empty() || e > k.fixed.columns.back());
    k.fixed.columns.push_back(e);
  }
  if (k.fixed.columns.empty()) return std::nullopt;
  std::sort(k.fixed.columns.begin(), k.fixed.columns.end());
  if (const auto* blob = std::get_if<tabledat::StandardStMan>(&dm.blob)) {
    k.fixed.name = blob->name;
    k.fixed.bucket_size = kept_ssm_bucket_size(dm, stored_columns);
    for (const auto& e : stored->managers().ssm)
      if (e.seq == dm.seq) k.fixed.pers_cache_size = e.file.header().pers_cache_size;
  }
  if (dm.type_name == kIncrementalStMan) {
    if (auto name = tabledat::ism_blob_name(std::get<tabledat::Blob>(dm.blob))) k.fixed.name = std::move(*name);
    for (const auto& e : stored->managers().ism)
      if (e.seq == dm.seq) {
        const ism::IsmHeader& h = e.file.header();
        k.fixed.bucket_size =
            held_bucket_size(ism::kHeaderAreaSize, h.bucket_size, h.nr_buckets, e.file.data().size(), stored->nrow());
        k.fixed.pers_cache_size = h.pers_cache_size;
      }
  }
  if (is_tiled(dm.type_name)) {
    const auto& entries = stored->managers().tsm;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const TsmEntry& t) { return t.seq == dm.seq; });
    if (it == entries.end()) {
      files = false;
    } else {
      k.tiled_header = it->file.header();
      k.fixed.name = k.tiled_header->hypercolumn;
      k.tiles = kept_tiles(*k.tiled_header);
    }
  }
  k.files = files;
  return k;
}

std::optional<std::uint32_t> WritableTable::Rewrite::kept_ssm_bucket_size(
    const tabledat::DataManager& dm, const std::vector<std::size_t>& stored_columns) const {
  for (const auto& e : stored->managers().ssm) {
    if (e.seq != dm.seq) continue;
    const ssm::SsmHeader& h = e.file.header();
    const auto& indexes = e.file.indexes();
    const std::uint32_t rows = indexes.empty() ? 0 : indexes.front().rows_per_bucket;
    if (ssm_layout_chosen_for(stored->desc(), stored_columns, stored->nrow(), h.bucket_size, rows)) return std::nullopt;
    return held_bucket_size(ssm::kHeaderAreaSize, h.bucket_size, h.nr_buckets, e.file.data().size(), stored->nrow());
  }
  return std::nullopt;
}

WritableTable::Rewrite::Plan WritableTable::Rewrite::plan_managers(const std::vector<KeptManager>& kept,
                                                                   std::uint32_t first_free) const {
  std::vector<FixedManager> fixed;
  for (const auto& k : kept) fixed.push_back(k.fixed);
  Plan plan{assign_data_managers(w.desc, fixed, first_free), {}};
  plan.kept_of.assign(plan.assignment.managers.size(), nullptr);
  for (std::size_t i = 0; i < plan.assignment.managers.size(); ++i) {
    for (const auto& k : kept) {
      if (k.fixed.seq != plan.assignment.managers[i].seq) continue;
      plan.kept_of[i] = &k;
      plan.assignment.managers[i].kept_tiles = k.tiles;
    }
  }
  return plan;
}

ManagerFiles WritableTable::Rewrite::keep_files(const KeptManager& k, const std::string& dir,
                                                const std::vector<std::string>& names) {
  ManagerFiles out;
  out.blob = {k.stored->type_name, {}, k.stored->seq};
  if (const auto* blob = std::get_if<tabledat::StandardStMan>(&k.stored->blob)) {
    out.blob.blob = tabledat::write_standard_stman(*blob);
  } else {
    out.blob.blob = std::get<tabledat::Blob>(k.stored->blob);
  }
  const std::string prefix = fmt::format("table.f{}", k.stored->seq);
  for (const auto& name : names) {
    if (!name.starts_with(prefix) || !is_data_file_name(name)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    if (!suffix.empty() && suffix != "i" && !suffix.starts_with("_TSM")) continue;
    out.kept.emplace_back(name, fmt::format("{}/{}", dir, name));
  }
  return out;
}

bool WritableTable::Rewrite::changes_layout(const ManagerAssignment& assignment) const {
  bool layout = !stored || !desc_equal_on_disk(stored->desc(), w.desc) ||
                (!w.dropped_.empty() && w.dropped_.front() < stored->nrow()) ||
                stored->dat().columnset.dms.size() != assignment.managers.size();
  for (std::size_t c = 0; !layout && c < assignment.column_seq.size(); ++c) {
    const auto& bindings = stored->dat().columnset.columns;
    layout = c >= bindings.size() || bindings[c].dm_seq != static_cast<std::int32_t>(assignment.column_seq[c]);
  }
  return layout;
}

void WritableTable::Rewrite::note_written(const ManagerAssignment& assignment, bool layout) {
  w.effects_.data = true;
  w.effects_.layout = layout;
  w.effects_.managers = assignment.managers.size();
}

namespace {

// Rows per drop below which the kept cells of a gather call are compacted one by one.
constexpr std::uint64_t kShortRun = 16;

// Of n cells of W bytes at from, those whose keep byte is 1, in order, to `to`, which has
// room for one cell more than are kept: every cell is stored at the next free place,
// which moves on only past a kept one, so the loop has no branch per cell.
template <std::size_t W>
void compact_width(const std::uint8_t* from, const std::uint8_t* keep, std::uint64_t n, std::uint8_t* to) {
  std::uint64_t w = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::memcpy(to + w * W, from + i * W, W);
    w += keep[i];
  }
}

// compact_width for cells of `width` bytes; false for widths it does not take.
bool compact_cells(const std::uint8_t* from, const std::uint8_t* keep, std::uint64_t n, std::uint64_t width,
                   std::uint8_t* to) {
  switch (width) {
    case 1: compact_width<1>(from, keep, n, to); return true;
    case 2: compact_width<2>(from, keep, n, to); return true;
    case 4: compact_width<4>(from, keep, n, to); return true;
    case 8: compact_width<8>(from, keep, n, to); return true;
    case 16: compact_width<16>(from, keep, n, to); return true;
    default: return false;
  }
}

// The value's bytes n times over at `to`, with copies of its fixed width.
template <std::size_t W>
void repeat_width(const std::uint8_t* value, std::uint64_t n, std::uint8_t* to) {
  for (std::uint64_t i = 0; i < n; ++i) std::memcpy(to + i * W, value, W);
}

void repeat_value(std::span<const std::uint8_t> value, std::uint64_t n, std::uint8_t* to) {
  switch (value.size()) {
    case 1: std::memset(to, value[0], n); return;
    case 2: repeat_width<2>(value.data(), n, to); return;
    case 4: repeat_width<4>(value.data(), n, to); return;
    case 8: repeat_width<8>(value.data(), n, to); return;
    case 16: repeat_width<16>(value.data(), n, to); return;
    default:
      for (std::uint64_t i = 0; i < n; ++i) std::memcpy(to + i * value.size(), value.data(), value.size());
  }
}

// Makes each of the n bytes at `to` a flag, 1 when not zero: stored Bool bytes other
// than 0 and 1 are true. The bound is a parameter, so a store through `to` cannot alias
// it, and the loop is vectorized.
void as_flags(std::uint8_t* to, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) to[i] = to[i] != 0 ? 1 : 0;
}

}  // namespace

// The cells of the rebuilt managers, a range of rows at a time: pending cells, else
// the stored value of the row's origin, else a remembered cell or the default.
class WritableTable::Rewrite::CellsToWrite final : public CellSource {
 public:
  // With `stored_defaults`, the stored cells are taken as the columns' defaults (which
  // they are) without being read.
  CellsToWrite(WritableTable& w, const std::optional<Table>& stored, bool stored_defaults = false)
      : w_(w), stored_(stored), stored_defaults_(stored_defaults) {}

  std::optional<WriteTableError> failure;

  CreateResult<std::span<const RecordValue>> cells(std::size_t c, std::uint64_t start,
                                                   std::uint64_t count) override {
    range_.clear();
    if (auto filled = fill(c, start, count); !filled) {
      failure = std::move(filled.error());
      return fail(TableCreateError::io(failure->message()));
    }
    return std::span<const RecordValue>(range_);
  }

  // Rows that one pending block holds whole, in the column's element type and fixed
  // shape, are handed out as that block's bytes: the writers encode nothing for them.
  // Rows none of which is pending, all stored, are gathered from the stored bytes.
  std::optional<CellBytes> cell_bytes(std::size_t c, std::uint64_t start, std::uint64_t count) override {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    if (count == 0) return std::nullopt;
    if (w_.borrows_column(c)) {
      const auto& b = *w_.borrowed_column_;
      return CellBytes{b.bytes.subspan(start * b.cell_bytes, count * b.cell_bytes), true};
    }
    if (borrowed_in(c, start, count)) {
      if (count == 1) return CellBytes{w_.borrowed_->view->bytes, true};
      return std::nullopt;
    }
    const PendingRange pending = pending_range(c, start, count);
    if (pending.none) {
      if (auto stored = stored_bytes(c, start, count)) return stored;
      return default_bytes(c, start, count);
    }
    if (pending.block && block_holds_cells(w_.desc.columns[c], *pending.block)) {
      return CellBytes{pending.block->bytes(pending.index, count), true};
    }
    return joined_bytes(c, start, count);
  }

  // Rows of a column without a fixed shape that one pending block holds whole, all of one
  // written shape, are handed out as that block's bytes and shape.
  std::optional<ShapedBytes> shaped_cell_bytes(std::size_t c, std::uint64_t start, std::uint64_t count) override {
    if constexpr (std::endian::native != std::endian::little) return std::nullopt;
    if (count == 0 || w_.borrows_column(c) || borrowed_in(c, start, count)) return std::nullopt;
    const PendingRange pending = pending_range(c, start, count);
    if (!pending.block) return std::nullopt;
    const pending::CellBlock& block = *pending.block;
    const ColumnDesc& col = w_.desc.columns[c];
    const auto kind = types::element_kind_of(col.data_type);
    // A cell of shape [0] is a never-written one, which has no record.
    if (!col.is_array() || !kind || block.data.kind() != *kind || block.is_text() || block.scalar ||
        block.cell_shape.empty() || block.cell_shape == std::vector<std::uint32_t>{0}) {
      return std::nullopt;
    }
    return ShapedBytes{CellBytes{block.bytes(pending.index, count), true}, block.cell_shape};
  }

  // Whether the cell of flush_with is among rows start .. start + count - 1 of column c.
  bool borrowed_in(std::size_t c, std::uint64_t start, std::uint64_t count) const {
    const auto& b = w_.borrowed_;
    return b && b->column == c && b->row >= start && b->row - start < count;
  }

  // Rows that consecutive pending blocks hold whole (a column put in pieces too large to
  // be joined as they came), their bytes copied into one run.
  std::optional<CellBytes> joined_bytes(std::size_t c, std::uint64_t start, std::uint64_t count) {
    const ColumnDesc& col = w_.desc.columns[c];
    joined_.clear();
    std::uint64_t next = start;
    const bool whole = w_.cells[c].visit(
        start, start + count, [](std::uint64_t, const RecordValue&) { return false; },
        [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t index, std::uint64_t n) {
          if (row != next || !block_holds_cells(col, block)) return false;
          const auto bytes = block.bytes(index, n);
          joined_.insert(joined_.end(), bytes.begin(), bytes.end());
          next += n;
          return true;
        });
    if (!whole || next != start + count) return std::nullopt;
    return CellBytes{std::span<const std::uint8_t>(joined_), false};
  }

  // Rows that one pending block of texts holds whole are handed out as its texts. Rows
  // none of which is pending, all stored, as the stored texts when each is UTF-8, as the
  // cell reader gives them then.
  std::optional<std::span<const std::string_view>> cell_texts(std::size_t c, std::uint64_t start,
                                                              std::uint64_t count) override {
    if (count == 0) return std::nullopt;
    views_.clear();
    const PendingRange pending = pending_range(c, start, count);
    if (pending.none) {
      if (auto stored = stored_texts(c, start, count)) return stored;
      return default_texts(c, start, count);
    }
    if (pending.block && pending.block->scalar && pending.block->is_text()) {
      for (std::uint64_t k = 0; k < count; ++k) views_.push_back(pending.block->text(pending.index + k));
      return std::span<const std::string_view>(views_);
    }
    return std::nullopt;
  }

 private:
  // What is pending in rows start .. start + count - 1: nothing, one block that holds
  // them all (the first of them its cell `index`), or anything else.
  struct PendingRange {
    bool none = true;
    const pending::CellBlock* block = nullptr;
    std::uint64_t index = 0;
  };
  PendingRange pending_range(std::size_t c, std::uint64_t start, std::uint64_t count) const {
    PendingRange out;
    w_.cells[c].visit(
        start, start + count,
        [&](std::uint64_t, const RecordValue&) {
          out.none = false;
          return false;
        },
        [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t index, std::uint64_t n) {
          out.none = false;
          if (row == start && n == count) {
            out.block = &block;
            out.index = index;
          }
          return false;
        });
    return out;
  }

  std::optional<std::span<const std::string_view>> stored_texts(std::size_t c, std::uint64_t start,
                                                                std::uint64_t count) {
    const auto source = stored_of(c);
    if (!source) return std::nullopt;
    const std::uint64_t first = w_.origin_of(start);
    const std::uint64_t last = w_.origin_of(start + count - 1);
    if (last >= stored_->nrow()) return std::nullopt;
    texts_.bytes.clear();
    texts_.ends.clear();
    const auto gathered = stored_->gather_texts(*source, first, last - first + 1, texts_);
    if (!gathered || !*gathered) return std::nullopt;
    const auto& dropped = w_.dropped_;
    auto gone = std::lower_bound(dropped.begin(), dropped.end(), first);
    const std::string_view bytes(texts_.bytes);
    const bool ascii = text::is_ascii(bytes);
    std::uint64_t from = 0;
    for (std::uint64_t i = 0; i < texts_.ends.size(); ++i) {
      const std::uint64_t row = first + i;
      const std::uint64_t end = texts_.ends[i];
      while (gone != dropped.end() && *gone < row) ++gone;
      if (gone == dropped.end() || *gone != row) {
        const std::string_view text = bytes.substr(from, end - from);
        if (!ascii && !text::is_utf8(text)) return std::nullopt;
        views_.push_back(text);
      }
      from = end;
    }
    if (views_.size() != count) return std::nullopt;
    return std::span<const std::string_view>(views_);
  }

  Status<WriteTableError> fill(std::size_t c, std::uint64_t start, std::uint64_t count) {
    const ColumnDesc& col = w_.desc.columns[c];
    // Pending cells first; the other rows take the stored value of their origin, else
    // the default.
    if (w_.borrows_column(c)) {
      range_ = w_.borrowed_column_values(start, count);
      return {};
    }
    range_.assign(count, RecordValue{});
    pending_.assign(count, false);
    w_.cells[c].for_each(start, start + count, [&](std::uint64_t row, const RecordValue& v) {
      range_[row - start] = v;
      pending_[row - start] = true;
      return true;
    });
    if (borrowed_in(c, start, count)) {
      range_[w_.borrowed_->row - start] = w_.borrowed_value();
      pending_[w_.borrowed_->row - start] = true;
    }
    const auto source = stored_of(c);
    std::uint64_t first = 0, end = 0;
    std::vector<RecordValue> values;
    if (source) {
      // Stored rows in the numbering before the drops: row r of the table to be is
      // the r-th of them that was not dropped, so a range of rows reads one stored range.
      first = w_.origin_of(start);
      end = std::min(stored_->nrow(), w_.origin_of(start + count - 1) + 1);
      if (first < end) {
        auto read = stored_->getcol(*source, first, end - first);
        if (!read) return fail(WriteTableError::storage(fmt::format("{}: {}", w_.dir, read.error().message())));
        values = std::move(*read);
      }
    }
    const auto& dropped = w_.dropped_;
    auto gone = static_cast<std::size_t>(std::lower_bound(dropped.begin(), dropped.end(), first) - dropped.begin());
    std::uint64_t origin = first;
    for (std::uint64_t i = 0; i < count; ++i, ++origin) {
      while (gone < dropped.size() && dropped[gone] == origin) {
        ++gone;
        ++origin;
      }
      if (pending_[i]) continue;
      if (source && origin < end) {
        range_[i] = std::move(values[origin - first]);
      } else {
        // Built when a row first needs it: a described shape too large to build fails
        // only a flush that has rows to fill with it.
        if (!fallback_ || fallback_column_ != c) {
          auto made = default_cell_value(col);
          if (!made) return fail(WriteTableError::storage(made.error().message()));
          fallback_ = std::move(*made);
          fallback_column_ = c;
        }
        range_[i] = *fallback_;
      }
    }
    return conform(c, start);
  }

  // Rows none of which is pending or stored of a scalar String column: its default text,
  // once a row.
  std::optional<std::span<const std::string_view>> default_texts(std::size_t c, std::uint64_t start,
                                                                 std::uint64_t count) {
    if (stored_of(c) && w_.origin_of(start) < stored_->nrow()) return std::nullopt;
    const ColumnDesc& col = w_.desc.columns[c];
    if (col.is_array() || col.is_record() || col.data_type != record::DataType::String) return std::nullopt;
    if (defaults_.size() <= c) defaults_.resize(c + 1);
    std::optional<std::string>& default_text = defaults_[c].text;
    if (!default_text) {
      auto value = default_cell_value(col);
      if (!value) return std::nullopt;
      auto cell = conform_cell(col, std::move(*value));
      if (!cell) return std::nullopt;
      const auto* text = std::get_if<std::string>(&cell->payload());
      if (text == nullptr) return std::nullopt;
      default_text = *text;
    }
    views_.assign(count, std::string_view(*default_text));
    return std::span<const std::string_view>(views_);
  }

  // Rows none of which is pending or stored take the column's default cell: handed out
  // as its bytes repeated (a scalar of fixed width; zero elements for an array of a
  // fixed shape), so that a new table of many rows encodes no cell one by one.
  std::optional<CellBytes> default_bytes(std::size_t c, std::uint64_t start, std::uint64_t count) {
    if (stored_of(c) && w_.origin_of(start) < stored_->nrow()) return std::nullopt;
    const ColumnDesc& col = w_.desc.columns[c];
    const auto bits = tsm::element_bits(col.data_type);
    if (!bits || col.data_type == record::DataType::Char || col.is_record()) return std::nullopt;
    const bool flags = col.data_type == record::DataType::Bool;
    const std::uint64_t width = flags ? 1 : *bits / 8;
    if (defaults_.size() <= c) defaults_.resize(c + 1);
    DefaultRows& d = defaults_[c];
    if (!d.known) {
      d.known = true;
      if (col.is_array()) {
        if (!col.shape || col.shape->empty()) return std::nullopt;
        const auto elements = default_cell_elements(col, width);
        if (!elements || *elements == 0 || *elements > (std::uint64_t{1} << 24)) return std::nullopt;
        d.cell.assign(*elements * width, 0);
      } else {
        auto value = default_cell_value(col);
        if (!value) return std::nullopt;
        auto cell = conform_cell(col, std::move(*value));
        if (!cell) return std::nullopt;
        std::visit(
            [&]<class T>(const T& v) {
              if constexpr (std::is_same_v<T, bool>) {
                d.cell.assign(1, v ? 1 : 0);
              } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::complex<float>> ||
                                   std::is_same_v<T, std::complex<double>>) {
                d.cell.resize(sizeof(T));
                std::memcpy(d.cell.data(), &v, sizeof(T));
              }
            },
            cell->payload());
        if (d.cell.size() != width) d.cell.clear();
      }
      d.zeros = std::all_of(d.cell.begin(), d.cell.end(), [](std::uint8_t b) { return b == 0; });
    }
    const std::uint64_t cell = d.cell.size();
    std::uint64_t bytes = 0;
    if (cell == 0 || __builtin_mul_overflow(count, cell, &bytes)) return std::nullopt;
    // Zero defaults share one buffer of zeros; others are repeated once per column.
    std::vector<std::uint8_t>& rows = d.zeros ? zero_rows_ : d.rows;
    if (rows.size() < bytes) {
      const std::uint64_t had = rows.size();
      rows.resize(bytes);
      for (std::uint64_t at = had; !d.zeros && at < rows.size(); at += cell) {
        std::memcpy(rows.data() + at, d.cell.data(), cell);
      }
    }
    return CellBytes{std::span<const std::uint8_t>(rows).first(bytes), false, d.zeros};
  }

  // Whether a pending block's cells are the elements of the column's cells as the
  // files store them (Bool ones a byte each, 0 or 1, as the writers take flags).
  static bool block_holds_cells(const ColumnDesc& col, const pending::CellBlock& block) {
    const auto kind = types::element_kind_of(col.data_type);
    if (!kind || block.data.kind() != *kind || block.is_text()) return false;
    // Scalars of a fixed width are their elements' bytes as they are.
    if (!col.is_array()) return block.scalar && !col.is_record();
    return col.shape && !col.shape->empty() && !block.scalar &&
           std::equal(block.cell_shape.begin(), block.cell_shape.end(), col.shape->rbegin(), col.shape->rend(),
                      [](std::uint32_t a, std::int64_t b) { return std::int64_t{a} == b; });
  }

  // The stored column of c when its cells can be gathered as element bytes: a scalar of
  // fixed width or an array of one fixed shape, stored as it is described now, in a
  // little-endian table; with the bytes of one cell and its elements.
  struct GatheredColumn {
    std::size_t stored = 0;
    std::uint64_t cell = 0;
    std::uint64_t elements = 1;
  };
  std::optional<GatheredColumn> gathered_column(std::size_t c) {
    const ColumnDesc& col = w_.desc.columns[c];
    const auto source = stored_of(c);
    if (!source || stored_->big_endian() || !stored_->raw_column_supported(*source)) return std::nullopt;
    const ColumnDesc& was = stored_->desc().columns[*source];
    const auto bits = tsm::element_bits(col.data_type);
    if (!bits || col.is_array() != was.is_array() || col.shape != was.shape) return std::nullopt;
    GatheredColumn g{*source, 0, 1};
    if (col.is_array()) {
      if (!col.shape || col.shape->empty()) return std::nullopt;
      auto elements = default_cell_elements(col, (*bits + 7) / 8);
      if (!elements || *elements == 0) return std::nullopt;
      g.elements = *elements;
    }
    g.cell = g.elements * (col.data_type == record::DataType::Bool ? 1 : *bits / 8);
    return g;
  }

  // Rows start .. start + count - 1 gathered from the stored cells of their origins,
  // skipping the dropped rows between them; none when a row has no stored cell, or was
  // never written, or the stored bytes do not have the cell's size (the cells road then
  // reports or conforms them).
  std::optional<CellBytes> stored_bytes(std::size_t c, std::uint64_t start, std::uint64_t count) {
    if (gathered_of_.size() != w_.desc.columns.size()) {
      gathered_of_.assign(w_.desc.columns.size(), std::nullopt);
      gathered_known_.assign(w_.desc.columns.size(), false);
    }
    if (!gathered_known_[c]) {
      gathered_of_[c] = gathered_column(c);
      gathered_known_[c] = true;
    }
    const auto& g = gathered_of_[c];
    if (!g) return std::nullopt;
    const std::uint64_t first = w_.origin_of(start);
    const std::uint64_t last = w_.origin_of(start + count - 1);
    if (last >= stored_->nrow()) return std::nullopt;
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(count, g->cell, &total)) return std::nullopt;
    // Kept at its largest: columns of other widths take turns with it, and growing it
    // again would zero the bytes that the gather overwrites.
    // One cell more: the compaction stores a cell past the last one it keeps.
    if (gathered_.size() < total + g->cell) gathered_.resize(total + g->cell);

    const auto& dropped = w_.dropped_;
    Gather gather{c, *g, first, count, w_.desc.columns[c].data_type == record::DataType::Bool,
                  std::lower_bound(dropped.begin(), dropped.end(), first)};
    auto sink = [&](std::uint64_t position, const RawCell& cell) { return gather_cells(gather, position, cell); };
    auto gathered = stored_->gather_raw(g->stored, first, last - first + 1, sink, RawGrouping::Runs);
    if (!gathered || !gather.usable || gather.written != count) return std::nullopt;
    return CellBytes{std::span<const std::uint8_t>(gathered_).first(total), false};
  }

  // One gather of stored_bytes: the column, the origin of its first row, the cells asked
  // for, and how far the gather has come.
  struct Gather {
    std::size_t c = 0;
    const GatheredColumn& g;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool flags = false;  // a Bool column: the stored bytes become flags
    std::vector<std::uint64_t>::const_iterator gone;  // the first dropped row not yet passed
    std::uint64_t written = 0;  // cells placed so far
    std::uint64_t next = 0;     // the position the next call of the gather starts at
    bool usable = true;
  };

  // Ends a gather whose cells cannot be taken as bytes; gives the error that stops it.
  TableReadError not_gathered(Gather& gather) {
    gather.usable = false;
    return TableReadError::raw_unsupported(w_.desc.columns[gather.c].name, "not gathered");
  }

  // The cells of one call of the gather, at `position` from its first row, placed after
  // those written so far, the dropped rows among them skipped.
  Status<TableReadError> gather_cells(Gather& gather, std::uint64_t position, const RawCell& cell) {
    const GatheredColumn& g = gather.g;
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / std::max<std::uint64_t>(cell.count, 1);
    const bool fits = cell.bits ? cell.bit_count == (cell.repeated ? 1 : cell.count) * g.elements
                                : (cell.repeated || cell.bytes.size() == cell.count * stride) && stride == g.cell;
    if (cell.unwritten || position != gather.next || !fits || cell.picks.size() != 0) return fail(not_gathered(gather));
    gather.next += cell.count;
    if (!cell.bits && !cell.repeated && TV_TRY(compact_close_drops(gather, position, cell))) return {};
    return copy_kept_runs(gather, position, cell);
  }

  // Drops close together (runs of kept rows shorter than kShortRun on average): each cell
  // is copied with a fixed-width move and kept by advancing past it, rather than a copy
  // call per run. False when the drops are not so close or the width is not one the
  // compaction takes: the cells are then copied run by run.
  Result<bool, TableReadError> compact_close_drops(Gather& gather, std::uint64_t position, const RawCell& cell) {
    const auto& dropped = w_.dropped_;
    const std::uint64_t row = gather.first + position;
    while (gather.gone != dropped.end() && *gather.gone < row) ++gather.gone;
    const auto past = std::lower_bound(gather.gone, dropped.end(), row + cell.count);
    const auto drops = static_cast<std::uint64_t>(past - gather.gone);
    if (drops == 0 || drops * kShortRun < cell.count) return false;
    const std::uint64_t kept = cell.count - drops;
    if (gather.written + kept > gather.count) return fail(not_gathered(gather));
    keep_.assign(cell.count, 1);
    for (auto d = gather.gone; d != past; ++d) keep_[*d - row] = 0;
    const std::uint64_t width = gather.g.cell;
    std::uint8_t* to = gathered_.data() + gather.written * width;
    if (!compact_cells(cell.bytes.data(), keep_.data(), cell.count, width, to)) return false;
    gather.gone = past;
    if (gather.flags) as_flags(to, kept * width);
    gather.written += kept;
    return true;
  }

  // Runs of kept rows within the call's cells, each copied (or decoded from bits) whole.
  Status<TableReadError> copy_kept_runs(Gather& gather, std::uint64_t position, const RawCell& cell) {
    const auto& dropped = w_.dropped_;
    const GatheredColumn& g = gather.g;
    for (std::uint64_t k = 0; k < cell.count;) {
      const std::uint64_t row = gather.first + position + k;
      while (gather.gone != dropped.end() && *gather.gone < row) ++gather.gone;
      if (gather.gone != dropped.end() && *gather.gone == row) {
        ++k;
        continue;
      }
      std::uint64_t m = cell.count - k;
      if (gather.gone != dropped.end()) m = std::min(m, *gather.gone - row);
      if (gather.written + m > gather.count) return fail(not_gathered(gather));
      std::uint8_t* to = gathered_.data() + gather.written * g.cell;
      if (cell.bits) {
        const std::uint64_t bit = cell.first_bit + (cell.repeated ? 0 : k * g.elements);
        for (std::uint64_t i = 0; i < (cell.repeated ? m : 1); ++i) {
          const std::uint64_t n = cell.repeated ? g.elements : m * g.elements;
          if (!tsm::decode_bits_into(cell.bytes, bit, to + i * g.cell, n)) return fail(not_gathered(gather));
        }
      } else if (cell.repeated) {
        for (std::uint64_t i = 0; i < m; ++i) std::memcpy(to + i * g.cell, cell.bytes.data(), g.cell);
      } else {
        TV_CHECK(copy_stored(cell, cell.bytes.subspan(k * g.cell, m * g.cell), to));
      }
      if (gather.flags && !cell.bits) as_flags(to, m * g.cell);
      gather.written += m;
      k += m;
    }
    return {};
  }

  std::optional<std::size_t> stored_of(std::size_t c) {
    if (stored_of_.size() != w_.desc.columns.size()) {
      stored_of_.clear();
      for (std::size_t k = 0; k < w_.desc.columns.size(); ++k) stored_of_.push_back(stored_column(k));
    }
    return stored_of_[c];
  }

  // The stored column read for c: the one c is stored as (its name before a rename),
  // of the same data type and kind; none when every row is pending, or when its stored
  // cells are stand-ins that no cell gave a shape (they are rows never written).
  std::optional<std::size_t> stored_column(std::size_t c) const {
    const ColumnDesc& col = w_.desc.columns[c];
    if (!stored_ || stored_defaults_ || w_.borrows_column(c) || w_.stand_in_cube(c) ||
        (w_.nrow > 0 && w_.pending_cells(c).size() >= w_.nrow))
      return std::nullopt;
    const auto& sdesc = stored_->desc().columns;
    for (std::size_t j = 0; j < sdesc.size(); ++j) {
      if (w_.column_stored_as(sdesc[j].name) == c && sdesc[j].data_type == col.data_type &&
          sdesc[j].kind.index() == col.kind.index()) {
        return j;
      }
    }
    return std::nullopt;
  }

  Status<WriteTableError> conform(std::size_t c, std::uint64_t start) {
    for (std::size_t i = 0; i < range_.size(); ++i) {
      auto cell = conform_cell(w_.desc.columns[c], std::move(range_[i]));
      if (!cell) {
        return fail(WriteTableError::bad_cell(w_.desc.columns[c].name, fmt::format("row {}: {}", start + i, cell.error().message())));
      }
      range_[i] = std::move(*cell);
    }
    return {};
  }

  WritableTable& w_;
  const std::optional<Table>& stored_;
  bool stored_defaults_ = false;
  std::vector<std::optional<std::size_t>> stored_of_;  // per column, found once
  std::vector<std::optional<GatheredColumn>> gathered_of_;  // per column, found once
  std::vector<bool> gathered_known_;
  std::vector<std::uint8_t> gathered_;  // the cells of the last stored_bytes
  std::vector<std::uint8_t> keep_;      // per cell of a gather call: 1 if its row is kept
  ColumnValues range_;
  TextColumn texts_;                     // the texts of the last stored_texts
  std::vector<std::string_view> views_;  // the texts the last cell_texts handed out
  std::vector<bool> pending_;  // per row of the range: a pending cell
  std::optional<RecordValue> fallback_;
  std::size_t fallback_column_ = 0;
  // Per column, its default cell as bytes and rows of it repeated (kept across columns:
  // the builders ask for the columns of a manager in turn, a bucket at a time).
  struct DefaultRows {
    bool known = false;
    bool zeros = false;
    std::vector<std::uint8_t> cell, rows;
    std::optional<std::string> text;  // of a scalar String column
  };
  std::vector<DefaultRows> defaults_;
  std::vector<std::uint8_t> joined_;  // the bytes of the last joined_bytes
  std::vector<std::uint8_t> zero_rows_;
};

// ---------------------------------------------------------------------------------------
// A StandardStMan staged in a file of its own

// The data file of a StandardStMan or IncrementalStMan built from a column put whole, under
// a hidden temporary name in the table directory (the name a writable open sweeps after a
// writer killed before its flush), with the plan and rows it was built for. Its other
// columns hold the cells they had when it was built. A later whole column of a
// StandardStMan is written over its cells in the file; an IncrementalStMan, whose buckets
// depend on every column's runs, is built again with it (the staged columns read back
// for that while it is built). The file is private until the flush renames it in, so
// none of this needs a journal.
struct WritableTable::StagedManager {
  // A column whose every cell was put.
  struct Column {
    std::size_t column = 0;    // its index in the description now
    std::size_t position = 0;  // its place among the manager's columns, as in the blob
    std::size_t cell_bytes = 0;
  };
  std::vector<Column> staged;
  std::vector<ColumnDesc> described;  // the manager's columns when it was built, in plan order
  std::uint64_t rows = 0;
  ManagerPlan plan;
  tabledat::DmBlob blob;
  std::string name;       // the data file's name in the table ("table.f<seq>")
  std::string temporary;  // where it is staged
  // A column of the manager was removed since it was built: the flush reads the staged
  // columns back and builds the manager anew.
  bool outdated = false;
  // The synchronisation record when it was built: the cells its other columns hold are
  // those of the table that record describes.
  std::optional<TableSyncData> seen;
  // Removes the temporary when the last reference goes; a flush links it in place first.
  std::shared_ptr<StagedTable> files_;

  const Column* find(std::size_t column) const {
    auto it = std::find_if(staged.begin(), staged.end(), [&](const Column& c) { return c.column == column; });
    return it == staged.end() ? nullptr : &*it;
  }

  // Whether a later column is written into the file rather than built anew with it.
  bool patchable() const { return plan.type_name == kStandardStMan; }

  std::optional<std::size_t> position_of(std::size_t column) const {
    auto it = std::find(plan.columns.begin(), plan.columns.end(), column);
    if (it == plan.columns.end()) return std::nullopt;
    return static_cast<std::size_t>(it - plan.columns.begin());
  }

  // The manager's files for a rewrite: the staged file, linked under its name.
  ManagerFiles files() const {
    ManagerFiles out;
    out.blob = blob;
    out.kept.emplace_back(name, temporary);
    return out;
  }

  WriteTableError failure(std::string_view column, std::string_view what) const {
    return WriteTableError::storage(fmt::format("{}: staged cells of column {} {}", temporary, column, what));
  }

  // Calls each(row, bytes, offset) for the runs of rows, one bucket's at a time, of the
  // column at `position` (cells of `width` bytes): the bytes where the file holds them
  // and their offset in it.
  template <class Each>
  Status<WriteTableError> walk(std::size_t position, std::size_t width, std::string_view column, Each each) const {
    auto file = ssm::StandardStManFile::open_data(temporary, plan.seq, false);
    if (!file) return fail(failure(column, file.error().message()));
    auto layout = tabledat::parse_standard_stman(blob.blob, "StandardStMan");
    if (!layout || position >= layout->column_offsets.size() || position >= layout->column_index_map.size())
      return fail(failure(column, "cannot be found"));
    const auto data = file->data();
    const auto w = static_cast<std::uint32_t>(width);
    for (std::uint64_t row = 0; row < rows;) {
      auto run = file->cell_run(layout->column_index_map[position], layout->column_offsets[position], row, rows - row, w);
      if (!run || run->nrows == 0 || run->nrows > rows - row || run->bytes.size() != run->nrows * width ||
          run->bytes.data() < data.data() || run->bytes.data() + run->bytes.size() > data.data() + data.size())
        return fail(failure(column, "cannot be found"));
      TV_CHECK(each(row, run->bytes, static_cast<std::uint64_t>(run->bytes.data() - data.data())));
      row += run->nrows;
    }
    return {};
  }

  // Every row's cell of a staged column read back from the file as one pending block.
  WriteResult<pending::CellBlock> read_back(const Column& c, const ColumnDesc& desc) const {
    const auto kind = types::element_kind_of(desc.data_type);
    TV_ASSERT(kind.has_value());  // stage_column takes fixed-width scalars only
    types::ArrayData data = types::empty_array_data(*kind);
    std::uint8_t* out = nullptr;
    std::visit(
        [&]<class T>(std::vector<T>& v) {
          if constexpr (!std::is_same_v<T, std::string>) {
            if (sizeof(T) == c.cell_bytes) {
              v.resize(rows);
              out = reinterpret_cast<std::uint8_t*>(v.data());
            }
          }
        },
        data.storage());
    if (out == nullptr) return fail(failure(desc.name, "have no fixed width"));
    if (patchable()) {
      TV_CHECK(walk(c.position, c.cell_bytes, desc.name,
                    [&](std::uint64_t row, std::span<const std::uint8_t> bytes, std::uint64_t) -> Status<WriteTableError> {
                      std::memcpy(out + row * c.cell_bytes, bytes.data(), bytes.size());
                      return {};
                    }));
    } else {
      TV_CHECK(read_runs(c, desc.name, out));
    }
    pending::CellBlock block;
    block.rows = rows;
    block.data = std::move(data);
    return block;
  }

  // The cells of an IncrementalStMan column, each run's value repeated over its rows.
  Status<WriteTableError> read_runs(const Column& c, std::string_view column, std::uint8_t* out) const {
    auto file = ism::IsmFile::open_data(temporary, false);
    if (!file) return fail(failure(column, file.error().message()));
    const std::size_t width = c.cell_bytes;
    for (std::uint64_t row = 0; row < rows;) {
      std::uint64_t at = row;
      bool sound = true;
      auto got = file->value_runs(c.position, static_cast<std::uint32_t>(width), row, rows - row,
                                  [&](const ism::ValueRun& run) {
                                    sound = run.value.size() == width && run.nrows > 0 && run.nrows <= rows - at;
                                    if (sound) repeat_value(run.value, run.nrows, out + at * width);
                                    at += run.nrows;
                                    return sound;
                                  });
      if (!got || !sound || *got == 0 || at != row + *got) return fail(failure(column, "cannot be read back"));
      row = at;
    }
    return {};
  }

  // Writes every row's cell of the column at `position` (`bytes`, row after row) over its
  // cells in the file.
  Status<WriteTableError> write_column(std::size_t position, std::size_t width, std::string_view column,
                                       std::span<const std::uint8_t> bytes) const {
    datafile::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return fail(failure(column, std::strerror(errno)));
    return walk(position, width, column,
                [&](std::uint64_t row, std::span<const std::uint8_t> run, std::uint64_t offset) -> Status<WriteTableError> {
                  if (auto written = datafile::pwrite_all(fd.get(), bytes.subspan(row * width, run.size()), offset);
                      !written) {
                    return fail(failure(column, std::strerror(written.error().code)));
                  }
                  return {};
                });
  }
};

std::optional<std::size_t> WritableTable::staged_column() const {
  if (!staged_ || staged_->staged.empty()) return std::nullopt;
  return staged_->staged.front().column;
}

bool WritableTable::is_staged(std::size_t column) const { return staged_ && staged_->find(column) != nullptr; }

std::uint64_t WritableTable::staged_rows() const { return staged_ ? staged_->rows : 0; }

void WritableTable::unstage_removed(std::size_t column) {
  if (!staged_) return;
  StagedManager& s = *staged_;
  // The removed column's cells go with it; the others move down a place.
  std::erase_if(s.staged, [&](const StagedManager::Column& c) { return c.column == column; });
  if (s.staged.empty()) {
    staged_.reset();
    return;
  }
  if (s.position_of(column)) s.outdated = true;
  for (auto& c : s.staged) c.column -= c.column > column ? 1 : 0;
  for (auto& c : s.plan.columns) c -= c > column ? 1 : 0;
}

std::vector<RecordValue> WritableTable::borrowed_column_values(std::uint64_t first, std::uint64_t count) const {
  const BorrowedColumn& b = *borrowed_column_;
  TV_ASSERT(first <= nrow && count <= nrow - first);
  auto data = tsm::decode_tile_data(b.bytes.subspan(first * b.cell_bytes, count * b.cell_bytes),
                                    desc.columns[b.column].data_type, count, false);
  TV_ASSERT(data.has_value());  // the size was checked by stage_column
  pending::CellBlock block;
  block.rows = count;
  block.data = std::move(*data);
  std::vector<RecordValue> values;
  values.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) values.push_back(block.cell(i));
  return values;
}

void WritableTable::take_created(const std::optional<TableSyncData>& created) {
  stored_defaults_ = created && seen && *created == *seen && !seen_without_record && !has_pending() && !desc_changed;
}

WriteResult<bool> WritableTable::stage_column(std::size_t column, std::span<const std::uint8_t> bytes) {
  if constexpr (std::endian::native != std::endian::little) return false;
  if (column >= cells.size() || column >= desc.columns.size() || touched.size() != desc.columns.size()) return false;
  if (desc_changed || !dropped_.empty() || nrow == 0 || borrowed_) return false;
  const std::size_t width = staged_width(column);
  std::uint64_t size = 0;
  if (width == 0 || __builtin_mul_overflow(nrow, width, &size) || size != bytes.size()) return false;
  if (staged_ && !joins_staged(column)) return false;
  if (staged_ && staged_->patchable()) return stage_beside(column, bytes, width);
  // Columns whose pending cells go into the file with this one's: the staged columns of a
  // manager built anew (read back for it), or the columns of an IncrementalStMan put
  // before this one.
  std::vector<std::size_t> carried;
  const bool restaging = staged_ != nullptr;
  if (restaging) {
    for (const auto& s : staged_->staged) {
      if (s.column != column) carried.push_back(s.column);
    }
    TV_CHECK(settle_staged());
  } else {
    for (std::size_t k = 0; k < cells.size(); ++k) {
      if (k == column || (cells[k].empty() && !touched[k])) continue;
      if (staged_width(k) == 0) return false;
      carried.push_back(k);
    }
  }
  auto stored = Rewrite::open_stored(dir);
  if (!stored) return false;  // the buffered road meets it at the flush
  Rewrite rewrite{*this, std::move(*stored)};
  borrowed_column_ = BorrowedColumn{column, bytes, width};
  auto staged = rewrite.stage_borrowed(carried, restaging);
  borrowed_column_.reset();
  if (!staged) return false;
  // Their cells are in the file now, and this column's pending ones replaced whole.
  for (std::size_t c : carried) {
    cells[c] = {};
    staged->staged.push_back({c, *staged->position_of(c), staged_width(c)});
  }
  cells[column] = {};
  touched[column] = true;
  staged_ = std::move(staged);
  return true;
}

std::size_t WritableTable::staged_width(std::size_t column) const {
  const ColumnDesc& c = desc.columns[column];
  const auto bits = tsm::element_bits(c.data_type);
  if (c.is_array() || c.is_record() || !bits || *bits % 8 != 0 || c.data_type == record::DataType::Bool ||
      c.data_type == record::DataType::String || c.data_type == record::DataType::Char ||
      (c.data_manager_type != kStandardStMan && c.data_manager_type != kIncrementalStMan)) {
    return 0;
  }
  return *bits / 8;
}

bool WritableTable::joins_staged(std::size_t column) const {
  const StagedManager& s = *staged_;
  const auto position = s.position_of(column);
  if (s.outdated || s.rows != nrow || !position || !same_cells(s.described[*position], desc.columns[column])) return false;
  // Only the staged manager's cells may be pending: the file is renamed in with them.
  for (std::size_t k = 0; k < cells.size(); ++k) {
    if (!cells[k].empty() || (touched[k] && s.find(k) == nullptr)) return false;
  }
  return true;
}

WriteResult<bool> WritableTable::stage_beside(std::size_t column, std::span<const std::uint8_t> bytes, std::size_t width) {
  StagedManager& s = *staged_;
  const std::size_t position = *s.position_of(column);
  if (!s.write_column(position, width, desc.columns[column].name, bytes)) {
    // The column's cells in the file are now part new, part old: the other staged
    // columns are read back, and the caller buffers this one.
    std::erase_if(s.staged, [&](const StagedManager::Column& c) { return c.column == column; });
    TV_CHECK(settle_staged());
    return false;
  }
  if (s.find(column) == nullptr) s.staged.push_back({column, position, width});
  touched[column] = true;
  return true;
}

std::shared_ptr<WritableTable::StagedManager> WritableTable::Rewrite::stage_borrowed(std::span<const std::size_t> carried,
                                                                                 bool restaging) const {
  const BorrowedColumn& b = *w.borrowed_column_;
  std::uint32_t first_free = 0;
  const std::vector<KeptManager> kept = kept_managers(first_free);
  const Plan plan = plan_managers(kept, first_free);
  const auto& managers = plan.assignment.managers;
  const auto m = std::find_if(managers.begin(), managers.end(), [&](const ManagerPlan& p) {
    return (p.type_name == kStandardStMan || p.type_name == kIncrementalStMan) &&
           std::find(p.columns.begin(), p.columns.end(), b.column) != p.columns.end();
  });
  if (m == managers.end()) return nullptr;
  const auto in_manager = [&](std::size_t c) { return std::find(m->columns.begin(), m->columns.end(), c) != m->columns.end(); };
  if (!std::all_of(carried.begin(), carried.end(), in_manager)) return nullptr;
  const bool ism = m->type_name == kIncrementalStMan;
  // Cells pending beside a StandardStMan are patched in at the flush as ever.
  if (!ism && !carried.empty()) return nullptr;
  // The manager's other columns are written too: only where their cells cost nothing to
  // read (none stored, or the stored ones the defaults of a table just made), so that a
  // column put into a wide stored manager is patched in place rather than the whole
  // manager copied.
  const bool others_free = !stored || stored->nrow() == 0 || w.stored_defaults_;
  const bool covered = std::all_of(m->columns.begin(), m->columns.end(), [&](std::size_t c) {
    return c == b.column || std::find(carried.begin(), carried.end(), c) != carried.end();
  });
  if (!covered && !others_free) return nullptr;
  // An IncrementalStMan is built once its last column is put (those before are held as
  // usual): a later column would have it built again.
  if (ism && !covered && !restaging) return nullptr;
  CellsToWrite source(w, stored, w.stored_defaults_);
  auto built = build_manager(*m, w.nrow, w.desc, source);
  if (!built || !built->files.empty() || !built->kept.empty() || !built->write) return nullptr;
  auto s = std::make_shared<StagedManager>();
  s->files_ = std::make_shared<StagedTable>();
  s->name = fmt::format("table.f{}", m->seq);
  if (!s->files_->open(w.dir) || !built->write(*s->files_) || !s->files_->close_files()) return nullptr;
  auto temporary = s->files_->temporary_of(s->name);
  if (!temporary || s->files_->names() != std::set<std::string>{s->name}) return nullptr;
  const auto position = static_cast<std::size_t>(std::find(m->columns.begin(), m->columns.end(), b.column) - m->columns.begin());
  s->staged.push_back({b.column, position, b.cell_bytes});
  for (std::size_t c : m->columns) s->described.push_back(w.desc.columns[c]);
  s->rows = w.nrow;
  s->seen = w.seen;
  s->plan = *m;
  s->blob = std::move(built->blob);
  s->temporary = std::move(*temporary);
  return s;
}

std::optional<std::size_t> WritableTable::Rewrite::staged_manager(const ManagerAssignment& assignment) const {
  const StagedManager& s = *w.staged_;
  if (s.outdated || s.rows != w.nrow || s.described.size() != s.plan.columns.size()) return std::nullopt;
  // Columns not put whole hold the cells they had when the file was built: another
  // process that wrote the table since may have changed them.
  if (s.staged.size() != s.plan.columns.size() && w.seen != s.seen) return std::nullopt;
  // Every column of the manager holds in the file what it is to hold: the staged ones
  // their cells, the others those they had (none of them has a pending cell).
  for (std::size_t i = 0; i < s.plan.columns.size(); ++i) {
    const std::size_t c = s.plan.columns[i];
    if (c >= w.desc.columns.size() || !same_cells(s.described[i], w.desc.columns[c]) || !w.pending_cells(c).empty() ||
        (w.borrowed_ && w.borrowed_->column == c))
      return std::nullopt;
  }
  for (std::size_t i = 0; i < assignment.managers.size(); ++i) {
    const ManagerPlan& p = assignment.managers[i];
    if (p.type_name == s.plan.type_name && p.name == s.plan.name && p.columns == s.plan.columns &&
        p.seq == s.plan.seq && p.bucket_size == s.plan.bucket_size && p.bucket_size_asked == s.plan.bucket_size_asked) {
      return i;
    }
  }
  return std::nullopt;
}

Status<WriteTableError> WritableTable::settle_staged() {
  if (!staged_) return {};
  // All read back before any is buffered: a failure leaves the staged file as it was.
  std::vector<std::pair<std::size_t, pending::CellBlock>> blocks;
  for (const auto& c : staged_->staged) {
    blocks.emplace_back(c.column, TV_TRY(staged_->read_back(c, desc.columns[c.column])));
  }
  staged_.reset();  // the file goes
  for (auto& [column, block] : blocks) cells[column].put_block(0, std::move(block));
  return {};
}

Status<WriteTableError> WritableTable::full_rewrite() {
  Rewrite rewrite{*this, TV_TRY(Rewrite::open_stored(dir))};
  // The managers kept are found by their pending cells: a borrowed cell over a stored
  // table goes among them. A new table takes it from its bytes.
  if (rewrite.stored) TV_CHECK(own_borrowed());
  std::uint32_t first_free = 0;
  const std::vector<KeptManager> kept = rewrite.kept_managers(first_free);
  const Rewrite::Plan plan = rewrite.plan_managers(kept, first_free);
  // A staged column's manager takes the staged file where it is built as staging built
  // it; otherwise the staged cells are read back and built from like any others.
  const auto staged_at = staged_ ? rewrite.staged_manager(plan.assignment) : std::nullopt;
  if (!staged_at) TV_CHECK(settle_staged());
  const std::vector<std::string> names = directory_names(dir);
  Rewrite::CellsToWrite source(*this, rewrite.stored);
  auto build = [&](std::size_t i) -> CreateResult<ManagerFiles> {
    if (plan.kept_of[i] && plan.kept_of[i]->files) return Rewrite::keep_files(*plan.kept_of[i], dir, names);
    if (staged_at == i) return staged_->files();
    return build_manager(plan.assignment.managers[i], nrow, desc, source);
  };
  const bool layout = rewrite.changes_layout(plan.assignment);
  auto created = create_table_staged(dir, desc, nrow, plan.assignment, build);
  if (!created) {
    if (source.failure) return fail(std::move(*source.failure));
    return fail(WriteTableError(std::move(created.error())));
  }
  rewrite.note_written(plan.assignment, layout);
  // A staged file is linked in place under its own name: it goes at the commit.
  buffers_dropped_ = true;
  return {};
}

}  // namespace tavorine::table
