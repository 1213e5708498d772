#include "table/writable.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "panic.hpp"
#include "storage/ssm.hpp"
#include "storage/tsm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/write.hpp"
#include "table/journal.hpp"
#include "table/paths.hpp"
#include "text.hpp"
#include "values/datafile.hpp"
#include "values/flushgate.hpp"

namespace tavorine::table {

// ---------------------------------------------------------------------------------------
// Errors

WriteTableError WriteTableError::row_out_of_range(std::uint64_t row, std::uint64_t nrow) {
  return {Kind::RowOutOfRange, fmt::format("row {} is out of range (table has {} rows)", row, nrow),
          fmt::format("RowOutOfRange {{ row: {}, nrow: {} }}", row, nrow)};
}
WriteTableError WriteTableError::no_such_column(std::string_view name) {
  return {Kind::NoSuchColumn, fmt::format("column {} does not exist", name),
          fmt::format("NoSuchColumn {{ name: {} }}", text::quoted(name))};
}
WriteTableError WriteTableError::no_default(std::string_view name) {
  return {Kind::NoDefault, fmt::format("column {} has no default value (fill every cell of array columns)", name),
          fmt::format("NoDefault {{ name: {} }}", text::quoted(name))};
}
WriteTableError WriteTableError::storage(std::string_view text) {
  return {Kind::Storage, fmt::format("storage error: {}", text), fmt::format("Storage({})", text::quoted(text))};
}
WriteTableError WriteTableError::bad_cell(std::string_view column, std::string_view detail) {
  return {Kind::BadCell, fmt::format("column {}: {}", column, detail),
          fmt::format("BadCell {{ column: {}, detail: {} }}", text::quoted(column), text::quoted(detail))};
}
WriteTableError WriteTableError::duplicate_column(std::string_view name) {
  return {Kind::DuplicateColumn, fmt::format("column {} already exists", name),
          fmt::format("DuplicateColumn {{ name: {} }}", text::quoted(name))};
}
WriteTableError WriteTableError::conflict(std::string text) {
  std::string debug = fmt::format("Conflict({})", text::quoted(text));
  return {Kind::Conflict, std::move(text), std::move(debug)};
}
WriteTableError WriteTableError::unmade(std::string text) {
  std::string debug = fmt::format("Unmade({})", text::quoted(text));
  return {Kind::Unmade, std::move(text), std::move(debug)};
}
WriteTableError WriteTableError::lock_failed(const lockfile::LockError& error, std::string_view dir) {
  WriteTableError e = storage(error.message_for(dir));
  e.interrupted_ = error.interrupted();
  return e;
}
WriteTableError::WriteTableError(TableCreateError inner)
    : ModuleError(Kind::Create, std::move(inner)), debug_(fmt::format("Create({})", text::quoted(message()))) {}

// ---------------------------------------------------------------------------------------
// Subtable paths and description comparison

RecordValue relativize_subtables(RecordValue value, const std::optional<std::string>& dir) {
  if (auto* record = value.get_if<types::TableRecord>()) {
    for (auto& v : record->values) v = relativize_subtables(std::move(v), dir);
    return value;
  }
  auto* table = value.get_if<types::TablePath>();
  if (table == nullptr || !dir || table->path.empty() || table->path[0] != '/') return value;
  const std::string own = text::lossy_utf8(*dir);
  const std::string inside = own + "/";
  if (table->path.starts_with(inside)) {
    table->path = "././" + table->path.substr(inside.size());
    return value;
  }
  // The parent: the directory without its last component; the root has none.
  std::string_view trimmed = own;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const auto slash = trimmed.rfind('/');
  if (trimmed == "/" || slash == std::string_view::npos) return value;
  const std::string beside = std::string(trimmed.substr(0, slash)) + "/";
  if (table->path.starts_with(beside)) table->path = "./" + table->path.substr(beside.size());
  return value;
}

bool desc_equal_on_disk(const TableDesc& stored, const TableDesc& edited) {
  if (stored.name != edited.name || stored.version != edited.version || stored.comment != edited.comment ||
      !(stored.keywords == edited.keywords) || !(stored.private_keywords == edited.private_keywords) ||
      stored.columns.size() != edited.columns.size()) {
    return false;
  }
  for (std::size_t i = 0; i < stored.columns.size(); ++i) {
    ColumnDesc a = stored.columns[i];
    ColumnDesc b = edited.columns[i];
    a.tile_shape.reset();
    b.tile_shape.reset();
    a.ndim = tabledesc::stored_ndim(a);
    b.ndim = tabledesc::stored_ndim(b);
    // RecordValue compares floating payloads numerically, so a NaN default is unequal.
    if (!(a == b)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Construction

void WritableTable::empty_buffers() {
  staged_.reset();
  stored_defaults_ = false;
  cells.assign(desc.columns.size(), {});
  touched.assign(desc.columns.size(), false);
  cube_shapes_.assign(desc.columns.size(), std::nullopt);
  stand_in_cubes_.assign(desc.columns.size(), false);
  names_as_stored();
}

bool WritableTable::single_cube(std::size_t column) const {
  if (column >= desc.columns.size()) return false;
  const ColumnDesc& c = desc.columns[column];
  return c.data_manager_type == tsm::kTiledColumnStMan && c.is_array() && (!c.shape || c.shape->empty());
}

Status<WriteTableError> WritableTable::take_cube_shape(std::size_t column, const std::vector<std::uint32_t>& shape) {
  if (!single_cube(column)) return {};
  if (cube_shapes_.size() < desc.columns.size()) cube_shapes_.resize(desc.columns.size());
  auto& known = cube_shapes_[column];
  if (known && *known != shape) {
    return fail(WriteTableError::bad_cell(
        desc.columns[column].name,
        fmt::format("a TiledColumnStMan holds cells of one shape: a cell of shape {} in a hypercube of cells of shape {}",
                    types::debug_text(std::vector<std::int64_t>(shape.begin(), shape.end())),
                    types::debug_text(std::vector<std::int64_t>(known->begin(), known->end())))));
  }
  known = shape;
  return {};
}

Status<WriteTableError> WritableTable::take_cube_cell(std::size_t column, const RecordValue& cell) {
  const auto* a = cell.get_if<record::ArrayValue>();
  if (a == nullptr || is_unwritten_array(*a)) return {};
  return take_cube_shape(column, a->shape);
}

Result<RecordValue, tabledesc::CellTooLarge> WritableTable::unwritten_cell(std::size_t column) const {
  const ColumnDesc& col = desc.columns[column];
  if (!single_cube(column) || nrow == 0) return default_cell_value(col);
  ColumnDesc shaped;
  shaped.name = col.name;
  shaped.data_type = col.data_type;
  shaped.kind = tabledesc::ArrayColumn{};
  if (column < cube_shapes_.size() && cube_shapes_[column] && cube_given(column)) {
    shaped.shape.emplace(cube_shapes_[column]->rbegin(), cube_shapes_[column]->rend());
  } else {
    shaped.shape = stand_in_cell_shape(col, true);
  }
  if (shaped.shape->empty()) return default_cell_value(col);
  return default_cell_value(shaped);
}

bool WritableTable::holds_given_cell(std::size_t column) const {
  if (borrows_column(column) || (borrowed_ && borrowed_->column == column)) return true;
  const auto gives_shape = [](const RecordValue& value) {
    const auto* a = value.get_if<record::ArrayValue>();
    return a != nullptr && !is_unwritten_array(*a);
  };
  bool given = false;
  pending_cells(column).visit(
      0, UINT64_MAX,
      [&](std::uint64_t, const RecordValue& value) {
        given = gives_shape(value);
        return !given;
      },
      [&](std::uint64_t, const pending::CellBlock& block, std::uint64_t index, std::uint64_t) {
        given = gives_shape(block.cell(index));
        return !given;
      });
  return given;
}

bool WritableTable::replaces_stand_in() const {
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    if (stand_in_cube(c) && single_cube(c) && holds_given_cell(c)) return true;
  }
  return false;
}

bool WritableTable::cube_given(std::size_t column) const {
  // Rows are added behind the stored ones: row 0 is a stored row when any is kept.
  const bool stored_kept = nrow > 0 && origin_of(0) < stored_rows_;
  const bool stored = column < stored_names_.size() && stored_names_[column].has_value();
  return (stored_kept && stored && !stand_in_cube(column)) || holds_given_cell(column);
}

std::vector<bool> WritableTable::cubes_given_cells() const {
  std::vector<bool> given(desc.columns.size(), false);
  for (std::size_t c = 0; c < desc.columns.size(); ++c) given[c] = single_cube(c) && cube_given(c);
  return given;
}

namespace {

// A row without a cell of the column takes its default: one that cannot be built (a
// shape too large, as a damaged description gives) could be neither read nor written,
// so `what` is refused.
Status<WriteTableError> default_buildable(const ColumnDesc& column, std::string_view what) {
  if (tabledesc::default_cell_buildable(column)) return {};
  std::string why = default_cell_value(column).error().message();
  const std::string prefix = fmt::format("column {}: ", column.name);
  if (why.starts_with(prefix)) why.erase(0, prefix.size());
  return fail(WriteTableError::bad_cell(column.name, fmt::format("{}: {}", what, why)));
}

}  // namespace

const WritableTable::FrozenManager* WritableTable::frozen_manager(std::size_t column) const {
  if (frozen_.empty() || column >= stored_names_.size() || !stored_names_[column]) return nullptr;
  for (const FrozenManager& m : frozen_) {
    if (std::find(m.columns.begin(), m.columns.end(), *stored_names_[column]) != m.columns.end()) return &m;
  }
  return nullptr;
}

std::string WritableTable::frozen_reason(const FrozenManager& manager) {
  return fmt::format("IncrementalStMan string column {} is not writable yet, and its IncrementalStMan ({}) "
                     "cannot be written again without it",
                     manager.unwritable, fmt::join(manager.columns, ", "));
}

Status<WriteTableError> WritableTable::check_frozen(std::size_t column) const {
  const FrozenManager* m = frozen_manager(column);
  if (m == nullptr) return {};
  if (m->unwritable == stored_names_[column]) {
    return fail(WriteTableError::bad_cell(desc.columns[column].name,
                                          fmt::format("IncrementalStMan string column {} is not writable yet", m->unwritable)));
  }
  return fail(WriteTableError::bad_cell(desc.columns[column].name, frozen_reason(*m)));
}

Status<WriteTableError> WritableTable::check_rows_removable() const {
  if (frozen_.empty()) return {};
  return fail(WriteTableError::bad_cell(frozen_.front().unwritable,
                                        fmt::format("rows cannot be removed: {}", frozen_reason(frozen_.front()))));
}

Status<WriteTableError> WritableTable::check_removable(std::size_t column) const {
  if (const FrozenManager* m = frozen_manager(column)) {
    return fail(WriteTableError::bad_cell(desc.columns[column].name, fmt::format("cannot be removed: {}", frozen_reason(*m))));
  }
  return {};
}

Status<WriteTableError> WritableTable::check_rows_writable(bool creating) const {
  if (!frozen_.empty() && nrow != frozen_rows_) {
    return fail(WriteTableError::bad_cell(
        frozen_.front().unwritable, fmt::format("rows cannot be added or removed: {}", frozen_reason(frozen_.front()))));
  }
  for (const ColumnDesc& column : desc.columns) {
    if (nrow > 0) TV_CHECK(default_buildable(column, "rows cannot be added"));
  }
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    if (!single_cube(c) || nrow == 0 || (c < cube_shapes_.size() && cube_shapes_[c])) continue;
    // Rows no cell gives a shape to are stored as zeros of a stand-in shape (see the
    // tiled builder), which needs the column's number of axes. A table being made is
    // written at once: the stand-in would be its shape before any cell could give one.
    if (!creating && desc.columns[c].ndim > 0) continue;
    return fail(WriteTableError::bad_cell(
        desc.columns[c].name,
        "rows without a cell cannot be stored: a TiledColumnStMan holds a cell of one shape in every row, and "
        "no cell gives that shape yet (give the column a fixed shape)"));
  }
  return {};
}

void WritableTable::new_table_buffers() {
  empty_buffers();
  stored_names_.assign(desc.columns.size(), std::nullopt);
}

void WritableTable::names_as_stored() {
  stored_names_.clear();
  for (const auto& column : desc.columns) stored_names_.emplace_back(column.name);
}

std::optional<std::size_t> WritableTable::column_stored_as(std::string_view name) const {
  for (std::size_t c = 0; c < stored_names_.size() && c < desc.columns.size(); ++c) {
    if (stored_names_[c] == name) return c;
  }
  return std::nullopt;
}

WritableTable WritableTable::create(std::string_view path, TableDesc desc) {
  WritableTable t;
  t.desc = std::move(desc);
  // Columns keep the cells a table at the path stores under their names: the rebinding
  // of a table by its data-manager info rewrites it so.
  t.empty_buffers();
  t.dir = absolute_dir(path);
  return t;
}

Result<WritableTable, WriteTableError> WritableTable::create_with_lock(std::string_view path, TableDesc desc,
                                                                   const LockOptions& options) {
  WritableTable t;
  t.desc = std::move(desc);
  t.new_table_buffers();
  t.dir = absolute_dir(path);
  // Checked before table.lock is made there.
  if (auto why = creation_refusal(t.dir)) return fail(WriteTableError::unmade(fmt::format("{}: {}", t.dir, *why)));
  for (const ColumnDesc& column : t.desc.columns) TV_CHECK(check_storable(t.desc, column));
  t.mode = lockfile::effective_mode(options.mode);
  t.read_locking = lockfile::read_locking(options.mode);
  auto attached = attach_write_lock(t.dir, options.interval, t.mode, true);
  if (!attached) return fail(WriteTableError::unmade(attached.error().message()));
  t.lock_file = attached->file;
  if (attached->hold) {
    t.hold_ = std::move(*attached->hold);
  } else if (t.lock_file) {
    t.hold_ = lockfile::posix::LockHold(t.lock_file);
  }
  t.interval = options.interval;
  t.maxwait = options.maxwait;
  t.holds_write_lock = attached->write_locked;
  return t;
}

WritableTable WritableTable::over(const Table& table) {
  WritableTable t;
  t.desc = table.desc();
  t.empty_buffers();
  t.dir = table.dir();
  t.nrow = table.nrow();
  t.lock_file = table.lock_file();
  if (t.lock_file) t.hold_ = lockfile::posix::LockHold(t.lock_file);
  t.interval = table.interval();
  t.maxwait = table.maxwait();
  t.mode = table.mode();
  t.read_locking = table.read_locking();
  t.see(table);
  return t;
}

void WritableTable::see(const Table& table) {
  // The stored cell shape of each single-cube column: that of its first row.
  cube_shapes_.assign(desc.columns.size(), std::nullopt);
  stand_in_cubes_.assign(desc.columns.size(), false);
  stored_rows_ = table.nrow();
  for (std::size_t c = 0; c < desc.columns.size() && table.nrow() > 0; ++c) {
    if (!single_cube(c)) continue;
    if (auto first = table.getcell(c, 0)) (void)take_cube_cell(c, *first);
  }
  frozen_.clear();
  frozen_rows_ = table.nrow();
  const auto& set = table.dat().columnset;
  for (const auto& dm : set.dms) {
    if (dm.type_name != "IncrementalStMan") continue;
    FrozenManager m;
    for (std::size_t c = 0; c < set.columns.size() && c < table.desc().columns.size(); ++c) {
      if (set.columns[c].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
      const ColumnDesc& column = table.desc().columns[c];
      m.columns.push_back(column.name);
      if (m.unwritable.empty() && (column.data_type == record::DataType::String || column.is_array() || column.is_record()))
        m.unwritable = column.name;
    }
    if (!m.unwritable.empty()) frozen_.push_back(std::move(m));
  }
  claimed_.reset();
  if (const auto claims = table.record_claims()) claimed_.emplace(*claims, table.nrow());
  seen = read_claimed(table.sync());
  seen_without_record = false;
  if (!seen && lock_file && !lock_file->disabled()) {
    // No record yet: the first one another process writes is compared with the counts
    // this writer started from.
    TableSyncData guess;
    guess.nrrow = table.nrow();
    guess.nrcolumn = static_cast<std::int32_t>(std::min<std::size_t>(table.desc().columns.size(), INT32_MAX));
    seen = guess;
    seen_without_record = true;
  }
}

void remove_failed_table(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "table.lock" || name == "table.dat" || is_data_file_name(name)) fs::remove(entry.path(), ec);
  }
  fs::remove(dir, ec);  // refused while anything else is in it
}

namespace {

std::vector<WritableTable::NewColumn> as_new_columns(std::vector<std::vector<RecordValue>> cells) {
  std::vector<WritableTable::NewColumn> columns;
  columns.reserve(cells.size());
  for (auto& column : cells) columns.emplace_back(std::move(column));
  return columns;
}

}  // namespace

Result<WritableTable, WriteTableError> WritableTable::create_new(std::string_view path, TableDesc desc,
                                                             const LockOptions& options, std::uint64_t nrow,
                                                             std::vector<std::vector<RecordValue>> cells) {
  return create_new(path, std::move(desc), options, nrow, as_new_columns(std::move(cells)));
}

Result<WritableTable, WriteTableError> WritableTable::create_new(std::string_view path, TableDesc desc,
                                                             const LockOptions& options, std::uint64_t nrow,
                                                             std::vector<NewColumn> columns) {
  const std::string dir = absolute_dir(path);
  std::error_code ec;
  const bool made_dir = !std::filesystem::exists(dir, ec) && !ec;
  auto built = [&]() -> Result<WritableTable, WriteTableError> {
    WritableTable t = TV_TRY(create_with_lock(dir, std::move(desc), options));
    // The first flush writes the rows at once: the storage managers are laid out for
    // the table's size (large StandardStMan buckets for many rows), not grown from none.
    t.nrow = nrow;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (auto* block = std::get_if<pending::CellBlock>(&columns[c])) {
        TV_CHECK(t.putblock(c, 0, std::move(*block)));
        continue;
      }
      auto& cells = std::get<std::vector<RecordValue>>(columns[c]);
      for (std::size_t r = 0; r < cells.size(); ++r) TV_CHECK(t.putcell(c, r, std::move(cells[r])));
    }
    TV_CHECK(t.check_rows_writable(true));
    TV_CHECK(t.flush());
    return t;
  }();
  if (!built && made_dir) remove_failed_table(dir);
  return built;
}

Status<WriteTableError> WritableTable::create_beside(std::string_view path, TableDesc desc, const LockOptions& options,
                                                 std::uint64_t nrow, std::vector<std::vector<RecordValue>> cells,
                                                 std::optional<TableSyncData>* created) {
  return create_beside(path, std::move(desc), options, nrow, as_new_columns(std::move(cells)), created);
}

Status<WriteTableError> WritableTable::create_beside(std::string_view path, TableDesc desc, const LockOptions& options,
                                                 std::uint64_t nrow, std::vector<NewColumn> columns,
                                                 std::optional<TableSyncData>* created) {
  // Only a table made without a cell leaves a record that stands for default cells.
  const bool defaults = std::all_of(columns.begin(), columns.end(), [](const NewColumn& c) {
    if (const auto* block = std::get_if<pending::CellBlock>(&c)) return block->rows == 0;
    return std::get<std::vector<RecordValue>>(c).empty();
  });
  auto note = [&](const WritableTable& made) {
    if (created != nullptr) *created = defaults ? made.seen : std::nullopt;
  };
  namespace fs = std::filesystem;
  const std::string dir = absolute_dir(path);
  std::error_code ec;
  if (fs::exists(dir, ec) && !fs::is_empty(dir, ec) && !table_exists(dir)) {
    // What a table left without its table.dat (no other files: see creation_refusal) is
    // replaced file by file; a table is replaced whole, below.
    auto replaced = create_new(dir, std::move(desc), options, nrow, std::move(columns));
    if (!replaced) return fail(std::move(replaced).error());
    note(*replaced);
    return {};
  }
  // The staging directory's name in an error is shown as `dir`: the error is taken as
  // its text.
  auto built = build_beside(dir, [&](const std::string& staging) -> Status<PathError> {
    // Dropped before the rename: its locks and lock file go with it.
    auto made = create_new(staging, std::move(desc), options, nrow, std::move(columns));
    if (!made) return fail(PathError::failed(made.error().message()));
    note(*made);
    return {};
  });
  if (!built) return fail(WriteTableError::unmade(built.error().message()));
  return {};
}

// The hold gives back whatever lock it still has.
WritableTable::~WritableTable() = default;

// ---------------------------------------------------------------------------------------
// Edits

Status<WriteTableError> WritableTable::putcell(std::size_t column, std::uint64_t row, RecordValue value) {
  if (column >= cells.size() || column >= desc.columns.size()) {
    return fail(WriteTableError::no_such_column(column < desc.columns.size() ? desc.columns[column].name : ""));
  }
  if (row >= nrow) return fail(WriteTableError::row_out_of_range(row, nrow));
  if (is_staged(column)) TV_CHECK(settle_staged());
  auto cell = conform_cell(desc.columns[column], std::move(value));
  if (!cell) return fail(WriteTableError::bad_cell(desc.columns[column].name, cell.error().message()));
  TV_CHECK(take_cube_cell(column, *cell));
  TV_CHECK(check_frozen(column));
  cells[column].put(row, std::move(*cell));
  if (column < touched.size()) touched[column] = true;
  return {};
}

Status<WriteTableError> WritableTable::putcell_exact(std::size_t column, std::uint64_t row, RecordValue value) {
  const ColumnDesc* c = column < cells.size() && column < desc.columns.size() ? &desc.columns[column] : nullptr;
  const auto kind = c != nullptr && !c->is_array() && !c->is_record() && c->data_type != record::DataType::Char
                        ? types::element_kind_of(c->data_type)
                        : std::nullopt;
  // The first twelve value kinds are the element kinds, in the same order.
  static_assert(static_cast<int>(types::ValueKind::Bool) == static_cast<int>(types::ElementKind::Bool) &&
                static_cast<int>(types::ValueKind::String) == static_cast<int>(types::ElementKind::String));
  if (!kind || static_cast<std::uint8_t>(value.kind()) != static_cast<std::uint8_t>(*kind) || row >= nrow ||
      is_staged(column) || !frozen_.empty()) {
    return putcell(column, row, std::move(value));
  }
  cells[column].put(row, std::move(value));
  if (column < touched.size()) touched[column] = true;
  return {};
}

WriteResult<std::uint64_t> WritableTable::admit_cells(std::size_t column, std::uint64_t start,
                                                      const pending::CellBlock& probe) {
  if (column >= cells.size() || column >= desc.columns.size()) {
    return fail(WriteTableError::no_such_column(column < desc.columns.size() ? desc.columns[column].name : ""));
  }
  if (start >= nrow) return fail(WriteTableError::row_out_of_range(start, nrow));
  const ColumnDesc& c = desc.columns[column];
  if (auto refused = conform_block(c, probe); !refused) return fail(WriteTableError::bad_cell(c.name, refused.error().message()));
  if (single_cube(column)) TV_CHECK(take_cube_cell(column, probe.cell(0)));
  TV_CHECK(check_frozen(column));
  if (is_staged(column)) TV_CHECK(settle_staged());
  if (column < touched.size()) touched[column] = true;
  return nrow - start;
}

Status<WriteTableError> WritableTable::putblock(std::size_t column, std::uint64_t start, pending::CellBlock block) {
  if (block.rows == 0 && column < cells.size() && column < desc.columns.size()) return {};
  const std::uint64_t room = TV_TRY(admit_cells(column, start, block));
  const bool past_end = block.rows > room;
  if (past_end) block = block.slice(0, room);
  cells[column].put_block(start, std::move(block));
  if (past_end) return fail(WriteTableError::row_out_of_range(nrow, nrow));
  return {};
}

Status<WriteTableError> WritableTable::putelements(std::size_t column, std::uint64_t start, pending::ElementRun run) {
  if (run.form.rows == 0) return putblock(column, start, std::move(run.form));
  const std::uint64_t room = TV_TRY(admit_cells(column, start, run.head(1)));
  const bool past_end = run.form.rows > room;
  if (past_end) run.form.rows = room;
  cells[column].put_elements(start, run);
  if (past_end) return fail(WriteTableError::row_out_of_range(nrow, nrow));
  return {};
}

Status<WriteTableError> WritableTable::flush_with(std::size_t column, std::uint64_t row, const CellView& view) {
  if (column >= cells.size() || column >= desc.columns.size()) {
    return fail(WriteTableError::no_such_column(column < desc.columns.size() ? desc.columns[column].name : ""));
  }
  if (row >= nrow) return fail(WriteTableError::row_out_of_range(row, nrow));
  const ColumnDesc& c = desc.columns[column];
  const auto bits = tsm::element_bits(c.data_type);
  std::uint64_t elements = 1;
  for (const std::uint32_t e : view.shape) elements *= e;
  const bool fixed_ok = !c.shape || std::equal(view.shape.begin(), view.shape.end(), c.shape->rbegin(), c.shape->rend(),
                                               [](std::uint32_t a, std::int64_t b) { return std::int64_t{a} == b; });
  if (!c.is_array() || !bits || *bits % 8 != 0 || c.data_type == record::DataType::Bool || !fixed_ok ||
      view.bytes.size() != elements * (*bits / 8)) {
    return fail(WriteTableError::bad_cell(c.name, "the cell's bytes do not hold a cell of the column"));
  }
  TV_CHECK(take_cube_shape(column, view.shape));
  TV_CHECK(check_frozen(column));
  TV_ASSERT(!cells[column].get(row));
  if (column < touched.size()) touched[column] = true;
  borrowed_ = Borrowed{column, row, &view};
  auto done = flush();
  borrowed_.reset();
  return done;
}

RecordValue WritableTable::borrowed_value() const {
  const CellView& view = *borrowed_->view;
  const record::DataType type = desc.columns[borrowed_->column].data_type;
  std::uint64_t elements = 1;
  for (const std::uint32_t e : view.shape) elements *= e;
  auto data = tsm::decode_tile_data(view.bytes, type, elements, false);
  TV_ASSERT(data.has_value());  // the size was checked by flush_with
  return RecordValue(record::ArrayValue{view.shape, std::move(*data)});
}

Status<WriteTableError> WritableTable::own_borrowed() {
  if (!borrowed_) return {};
  RecordValue value = borrowed_value();
  const Borrowed b = *borrowed_;
  borrowed_.reset();
  return putcell(b.column, b.row, std::move(value));
}

Status<WriteTableError> WritableTable::putcol(std::size_t column, std::uint64_t start,
                                              const std::vector<RecordValue>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) TV_CHECK(putcell(column, start + i, values[i]));
  return {};
}

Status<WriteTableError> WritableTable::check_new_column(const ColumnDesc& column) const {
  if (desc.column(column.name) != nullptr) return fail(WriteTableError::duplicate_column(column.name));
  TV_CHECK(check_storable(desc, column));
  if (nrow > 0) TV_CHECK(default_buildable(column, "cannot be added to a table that has rows"));
  if (column.bucket_size) {
    // It gets a manager of its own, which the next flush makes.
    TableDesc with = desc.clone();
    with.columns.push_back(column);
    TV_CHECK(check_asked_bucket_size(with, with.columns.size() - 1, nrow));
  }
  if (nrow > 0 && column.data_manager_type == tsm::kTiledColumnStMan && column.is_array() &&
      (!column.shape || column.shape->empty()) && column.ndim <= 0) {
    // Its rows would hold no cell, and without its number of axes not even a stand-in.
    return fail(WriteTableError::bad_cell(
        column.name, "a TiledColumnStMan column without a fixed shape or a number of axes cannot be added to a "
                     "table that has rows: its one hypercube needs a cell in every row (give the column a fixed shape)"));
  }
  return {};
}

Status<WriteTableError> WritableTable::addcol(ColumnDesc column) {
  TV_CHECK(check_new_column(column));
  desc.columns.push_back(std::move(column));
  cells.emplace_back();
  touched.push_back(false);
  cube_shapes_.resize(desc.columns.size());
  stand_in_cubes_.resize(desc.columns.size());
  stored_names_.emplace_back();
  return {};
}

void WritableTable::removecol(std::size_t column) {
  unstage_removed(column);
  if (column < desc.columns.size()) desc.columns.erase(desc.columns.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < cells.size()) cells.erase(cells.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < touched.size()) touched.erase(touched.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < cube_shapes_.size()) cube_shapes_.erase(cube_shapes_.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < stand_in_cubes_.size())
    stand_in_cubes_.erase(stand_in_cubes_.begin() + static_cast<std::ptrdiff_t>(column));
  if (column < stored_names_.size()) stored_names_.erase(stored_names_.begin() + static_cast<std::ptrdiff_t>(column));
}

Status<WriteTableError> WritableTable::renamecol(std::string_view old_name, std::string_view new_name) {
  auto it = std::find_if(desc.columns.begin(), desc.columns.end(), [&](const ColumnDesc& c) { return c.name == old_name; });
  if (it == desc.columns.end()) return fail(WriteTableError::no_such_column(std::string(old_name)));
  // A manager that cannot be written again keeps its columns' names with its files.
  if (const FrozenManager* m = frozen_manager(static_cast<std::size_t>(it - desc.columns.begin()))) {
    return fail(WriteTableError::bad_cell(it->name, fmt::format("cannot be renamed: {}", frozen_reason(*m))));
  }
  if (old_name != new_name && desc.column(new_name) != nullptr) {
    return fail(WriteTableError::duplicate_column(std::string(new_name)));
  }
  it->name = std::string(new_name);
  return {};
}

void WritableTable::putkeyword(std::string_view name, RecordValue value) {
  desc.keywords.set(name, relativize_subtables(std::move(value), dir));
}

Status<WriteTableError> WritableTable::removecolkeyword(std::size_t column, std::string_view name) {
  if (column >= desc.columns.size()) return fail(WriteTableError::no_such_column(""));
  desc.columns[column].keywords.remove(name);
  desc_changed = true;
  return {};
}

std::uint64_t WritableTable::origin_of(std::uint64_t row) const {
  // dropped_[i] - i, the row the i-th drop would have had among the kept rows, never
  // falls: the drops before the origin are those at which it is at most `row`.
  std::size_t lo = 0, hi = dropped_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (dropped_[mid] - mid <= row) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return row + lo;
}

void WritableTable::drop_rows(std::vector<std::uint64_t> rows) {
  TV_ASSERT(!staged_);
  if (rows.empty() || cells.empty()) return;
  std::erase_if(rows, [&](std::uint64_t r) { return r >= nrow; });
  // Rows found by a query or np.nonzero come in order already.
  if (!std::is_sorted(rows.begin(), rows.end())) std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  if (rows.empty()) return;

  // The dropped rows in the numbering before the first drop: the stored rows of kept
  // rows are read from there by the rewrite.
  std::vector<std::uint64_t> origins;
  origins.reserve(rows.size());
  std::size_t i = 0;
  for (std::uint64_t r : rows) {
    while (i < dropped_.size() && dropped_[i] <= r + i) ++i;
    origins.push_back(r + i);
  }
  std::vector<std::uint64_t> merged;
  merged.reserve(dropped_.size() + origins.size());
  std::merge(dropped_.begin(), dropped_.end(), origins.begin(), origins.end(), std::back_inserter(merged));
  dropped_ = std::move(merged);

  for (auto& column : cells) column.drop(rows);
  nrow -= rows.size();
}

const pending::PendingColumn& WritableTable::pending_cells(std::size_t column) const {
  static const pending::PendingColumn kNone;
  return column < cells.size() ? cells[column] : kNone;
}

bool WritableTable::has_pending() const {
  return borrowed_ || staged_ || std::any_of(cells.begin(), cells.end(), [](const auto& column) { return !column.empty(); });
}

// ---------------------------------------------------------------------------------------
// Locking and the synchronisation record

std::optional<TableSyncData> WritableTable::read_record() const {
  auto info = lock_file ? lock_file->get_info() : lockfile::read_sync_data(dir);
  if (!info || !*info) return std::nullopt;
  return read_claimed(**info);
}

std::optional<TableSyncData> WritableTable::read_claimed(std::optional<TableSyncData> record) const {
  if (record && claimed_ && record->nrrow == claimed_->first) record->nrrow = claimed_->second;
  return record;
}

bool WritableTable::changed_on_disk() const {
  if (!lock_file || lock_file->disabled()) return false;
  const auto current = read_record();
  if (seen_without_record) return current.has_value();
  return current != seen;
}

Status<WriteTableError> WritableTable::reload() {
  // The record read before and after the table: when they agree, what was read is the
  // table that record describes, not one caught halfway through another process's flush.
  for (int round = 0; round < 8; ++round) {
    const auto before = read_record();
    auto opened = Table::open(dir, false);
    if (!opened && lock_file && hold_.held() == Held::None) {
      // Read while another process commits, the files half the old table's and half the
      // new one's: read again once that writer is done, under a read lock, which waits
      // no longer than the lock options allow. A table still unreadable then is damaged.
      auto got = hold_.acquire(false, lockfile::attempts_within(maxwait), maxwait);
      if (!got) return fail(WriteTableError::lock_failed(got.error(), dir));
      if (*got) {
        opened = Table::open(dir, false);
        if (auto released = hold_.release_read(); !released)
          return fail(WriteTableError::lock_failed(released.error(), dir));
      }
    }
    if (!opened) return fail(WriteTableError::storage(fmt::format("{}: {}", dir, opened.error().message())));
    if (read_record() != before) continue;
    desc = opened->desc();
    empty_buffers();
    nrow = opened->nrow();
    dropped_.clear();
    desc_changed = false;
    effects_ = {};
    see(*opened);
    if (before) {
      seen = before;
      seen_without_record = false;
    }
    return {};
  }
  return fail(WriteTableError::conflict(fmt::format(
      "table {} kept changing while it was reloaded; try again", text::lossy_utf8(dir))));
}

WriteResult<bool> WritableTable::reload_if_changed() {
  if (!changed_on_disk()) return false;
  TV_CHECK(reload());
  return true;
}

Status<WriteTableError> WritableTable::follow_lock_file() {
  // A lock file that is still the file at its path stays, unless it stands for a missing
  // table.lock, which is made now if the directory allows it.
  if (!lock_file || (lock_file->is_current() && !lock_file->disabled())) return {};
  // Never makes a directory: one that is gone is not this writer's to make again.
  if (::access((dir + "/table.dat").c_str(), F_OK) != 0) return {};
  auto attached = lockfile::posix::attach(dir, interval, mode, true);
  if (!attached) return fail(WriteTableError::lock_failed(attached.error(), dir));
  if (!*attached) return {};
  lockfile::posix::LockHold fresh(*attached);
  if (holds_write_lock) {
    auto got = fresh.acquire(true, 0, maxwait);
    if (!got) return fail(WriteTableError::lock_failed(got.error(), dir));
    if (!*got) return fail(WriteTableError::storage(fmt::format("Error when acquiring write lock on {}", dir)));
  }
  lock_file = std::move(*attached);
  hold_ = std::move(fresh);
  return {};
}

Status<WriteTableError> WritableTable::rebase(const std::optional<TableSyncData>& current) {
  if (!seen || !current || (*seen == *current && !seen_without_record)) return {};
  stored_defaults_ = false;
  const TableSyncData& was = *seen;
  const TableSyncData& now = *current;
  // Without a record before, only the counts can be compared.
  const bool counters_differ = !seen_without_record && now.table_change_counter != was.table_change_counter;
  if (now.nrrow < was.nrrow || now.nrcolumn != was.nrcolumn || counters_differ) {
    return fail(WriteTableError::conflict(fmt::format(
        "table {} was changed by another process since this writer last saw it ({} rows and {} columns then, "
        "{} rows and {} columns now); its pending edits cannot be written: close the table and open it again",
        text::lossy_utf8(dir), was.nrrow, was.nrcolumn, now.nrrow, now.nrcolumn)));
  }
  const std::uint64_t added = now.nrrow - was.nrrow;
  if (added > 0) {
    // The other process's rows follow the stored rows this writer knew; this writer's
    // own new rows move up behind them.
    const auto gone_below = static_cast<std::uint64_t>(
        std::lower_bound(dropped_.begin(), dropped_.end(), was.nrrow) - dropped_.begin());
    const std::uint64_t first_new = was.nrrow - gone_below;
    for (auto& column : cells) column.shift_from(first_new, added);
    for (auto& gone : dropped_) {
      if (gone >= was.nrrow) gone += added;
    }
    nrow += added;
    stored_rows_ += added;
    // The other process's rows hold cells of the cube's shape as far as it knew.
    stand_in_cubes_.assign(desc.columns.size(), false);
  }
  seen = current;
  seen_without_record = false;
  return {};
}

Status<WriteTableError> WritableTable::lock(bool write, std::uint32_t nattempts, bool reload_if_changed) {
  if (!lock_file) {
    holds_write_lock = write;
    return {};
  }
  TV_CHECK(follow_lock_file());
  auto got = hold_.acquire(write, nattempts, maxwait);
  if (!got) return fail(WriteTableError::lock_failed(got.error(), dir));
  if (!*got) {
    return fail(WriteTableError::storage(fmt::format("Error (gave up acquiring the lock) when acquiring {}-lock on {}",
                                                     write ? "write" : "read", dir)));
  }
  if (write) holds_write_lock = true;
  if (reload_if_changed && changed_on_disk()) return reload();
  const auto current = read_record();
  if (seen) {
    // A conflict is left for the next flush to report; appended rows are taken in now.
    (void)rebase(current);
  } else {
    if (current && current->nrrow > nrow) nrow = current->nrrow;
    seen = current;
  }
  return {};
}

void WritableTable::adopt_write_lock(lockfile::posix::LockHold hold) {
  TV_ASSERT(hold.file() == lock_file && hold.held() == Held::Write);
  hold_ = std::move(hold);
  holds_write_lock = true;
}

Status<WriteTableError> WritableTable::unlock() {
  if (auto released = hold_.release(); !released) return fail(WriteTableError::lock_failed(released.error(), dir));
  holds_write_lock = false;
  return {};
}

namespace {

TableSyncData next_record(const std::optional<TableSyncData>& previous, const TableDesc& desc, std::uint64_t nrow) {
  const auto columns = static_cast<std::int32_t>(std::min<std::size_t>(desc.columns.size(), INT32_MAX));
  if (previous) {
    TableSyncData next = *previous;
    next.nrrow = nrow;
    next.nrcolumn = columns;
    ++next.modify_counter;
    return next;
  }
  TableSyncData fresh;
  fresh.nrrow = nrow;
  fresh.nrcolumn = columns;
  fresh.modify_counter = 1;
  fresh.table_change_counter = 1;
  std::set<std::pair<std::string, std::string>> managers;
  for (const auto& c : desc.columns) managers.emplace(c.data_manager_type, c.data_manager_group);
  fresh.dm_change_counters.assign(managers.size(), 1);
  return fresh;
}

}  // namespace

Status<WriteTableError> WritableTable::finish_write_lock() {
  if (!lock_file) {
    if (auto patched = lockfile::patch_lock_nrrow(dir, nrow); !patched) {
      return fail(WriteTableError::storage(patched.error().message()));
    }
    // The patched count is this writer's own, not rows of another process.
    if (seen) seen = read_record();
    TV_CHECK(end_journal_without_record());
    return {};
  }
  const auto previous = read_record();
  TableSyncData record = next_record(previous, desc, nrow);
  if (previous) {
    // Other processes re-read what the counters say changed: the description and
    // layout, and the data managers' contents.
    if (effects_.layout) ++record.table_change_counter;
    if (effects_.managers) record.dm_change_counters.resize(*effects_.managers, 0);
    // Readers drop what they hold of a data manager whose counter moved: each one
    // written moves by one, and only those.
    if (effects_.data) {
      for (auto& counter : record.dm_change_counters) ++counter;
    } else {
      for (const auto m : effects_.patched) {
        if (m < record.dm_change_counters.size()) ++record.dm_change_counters[m];
      }
    }
  }
  if (hold_.held() != Held::Write) {
    return fail(WriteTableError::storage(
        fmt::format("{}: the flush ended without holding the write lock; nothing was recorded in table.lock", dir)));
  }
  if (lock_file->disabled() || lock_file->read_only()) {
    TV_CHECK(end_journal_without_record());
    seen.reset();
    seen_without_record = false;
    if (holds_write_lock) return {};
    if (auto released = hold_.release(); !released) return fail(WriteTableError::storage(released.error().message_for(dir)));
    return {};
  }
  // Noted before the record is written, and the flush's mark written with it: a writer
  // killed after it and before the journal goes is then seen to have completed.
  std::vector<std::uint8_t> mark;
  if (journal_ != nullptr) {
    auto noted = journal_->note_commit(lockfile::encode_sync_record(record));
    if (!noted) {
      return fail(WriteTableError::storage(
          text::path_error(dir + "/" + std::string(journal::kJournalName), noted.error().code)));
    }
    mark = std::move(*noted);
  }
  if (auto put = lock_file->put_info(record, mark); !put) {
    return fail(WriteTableError::storage(put.error().message_for(dir)));
  }
  seen = record;
  seen_without_record = false;
  claimed_.reset();
  end_journal();
  if (holds_write_lock) return {};
  if (auto released = hold_.release(); !released) return fail(WriteTableError::storage(released.error().message_for(dir)));
  return {};
}

// ---------------------------------------------------------------------------------------
// Flush

Status<WriteTableError> WritableTable::flush() {
  effects_ = {};
  // What the flush writes (or what it finds another process wrote) is no creation's.
  stored_defaults_ = false;
  // A new table is never written among files that are not a table's.
  if (auto why = creation_refusal(dir)) return fail(WriteTableError::storage(fmt::format("{}: {}", dir, *why)));
  TV_CHECK(follow_lock_file());
  if (lock_file && !holds_write_lock) {
    auto got = hold_.acquire(true, lockfile::attempts_within(maxwait), maxwait);
    if (!got) return fail(WriteTableError::lock_failed(got.error(), dir));
    if (!*got) {
      return fail(WriteTableError::storage(fmt::format(
          "Error when acquiring write lock on {}: gave up after {} s waiting for another process's lock", dir, maxwait)));
    }
  }
  // Openers of this process wait while the files change.
  std::unique_lock<std::shared_mutex> changing;
  if (lock_file) changing = std::unique_lock(lock_file->state_gate());
  // Tables of this process that read without asking their files' sizes (under a
  // permanent lock, see Table::sizes_settled) ask again from here on: whatever road the
  // flush takes, the count of the flush gate's write side has moved.
  { std::lock_guard counted(*flushgate::gate(dir)); }
  const auto give_back = [&] {
    if (lock_file && !holds_write_lock) (void)hold_.release();
  };
  // A flush of another process that died halfway is undone before this one reads the table.
  journal::Recovery recovery;
  recovery.lock = lock_file;
  recovery.write_held = lock_file != nullptr;
  recovery.wait = lock_file != nullptr;
  recovery.maxwait = maxwait;
  recovery.reader = false;
  if (auto recovered = journal::recover(dir, recovery); !recovered) {
    give_back();
    return fail(WriteTableError::storage(std::move(recovered).error()));
  }
  // All or nothing: every change of this flush is journaled first, and a flush that
  // fails is played back with its cells still buffered.
  journal::Journal undo(dir);
  const datafile::UndoScope undoing(&undo);
  journal_ = &undo;
  written_columns_.clear();
  buffers_dropped_ = false;
  committed_ = false;
  auto done = flush_locked();
  if (done) {
    if (auto finished = finish_write_lock(); !finished) done = fail(std::move(finished.error()));
  }
  journal_ = nullptr;
  if (!done) {
    if (committed_) {
      // The new table stands: only giving the lock back failed.
      release_written();
    } else if (auto rolled = undo.roll_back(); !rolled) {
      // The edits stay pending for another try; a play-back that failed leaves the table
      // part written, which the caller must hear of as well.
      give_back();
      return fail(WriteTableError::storage(
          fmt::format("{}; the flush could not be undone either: {}", done.error().message(), rolled.error())));
    }
    give_back();
    return fail(std::move(done.error()));
  }
  release_written();
  if (changing) changing.unlock();
  // Both read the table as the flush left it: opened once, and only when one needs it.
  std::optional<Result<Table, tabledat::TableDatError>> stored;
  const auto open_stored = [&]() -> const Table* {
    if (!stored) stored.emplace(Table::open(dir, false));
    return *stored ? &**stored : nullptr;
  };
  see_stored_tiles(open_stored);
  see_stand_in_shapes(open_stored);
  return {};
}

void WritableTable::release_written() {
  if (buffers_dropped_) {
    ++rewrite_count;
    for (auto& column : cells) column.clear();
    staged_.reset();
  } else {
    for (const auto c : written_columns_) {
      if (c < cells.size()) cells[c].clear();
    }
  }
  written_columns_.clear();
  std::fill(touched.begin(), touched.end(), false);
  desc_changed = false;
  dropped_.clear();
  names_as_stored();
}

void WritableTable::see_stored_tiles(const std::function<const Table*()>& open_stored) {
  std::vector<std::size_t> untiled;
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    const bool given = c < cubes_given_.size() && cubes_given_[c];
    if (given && single_cube(c) && !desc.columns[c].tile_shape) untiled.push_back(c);
  }
  if (untiled.empty()) return;
  const Table* stored = open_stored();
  if (stored == nullptr) return;
  for (const std::size_t c : untiled) {
    const auto& columns = stored->desc().columns;
    const auto same = std::find_if(columns.begin(), columns.end(),
                                   [&](const ColumnDesc& s) { return s.name == desc.columns[c].name; });
    if (same != columns.end() && same->data_manager_type == desc.columns[c].data_manager_type) {
      desc.columns[c].tile_shape = same->tile_shape;
    }
  }
}

void WritableTable::see_stand_in_shapes(const std::function<const Table*()>& open_stored) {
  const std::vector<bool> given = std::move(cubes_given_);
  cubes_given_.clear();
  stored_rows_ = nrow;
  stand_in_cubes_.assign(desc.columns.size(), false);
  cube_shapes_.resize(desc.columns.size());
  std::vector<std::size_t> cubes;
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    if (!single_cube(c)) continue;
    if (c < given.size() && given[c]) {
      cubes.push_back(c);
    } else {
      // The shape a put cell gave goes with the rows it was put in: removed before the
      // flush, they leave a cube no cell gave its shape.
      cube_shapes_[c].reset();
      stand_in_cubes_[c] = nrow > 0;
    }
  }
  if (nrow == 0) return;
  if (cubes.empty()) return;
  // Cells patched into a cube that held stored rows have the shape it keeps, which this
  // writer read before and checked every put against: the table need not be opened again.
  const bool kept = !buffers_dropped_ && patched_from_rows_ > 0 && std::all_of(cubes.begin(), cubes.end(), [&](std::size_t c) {
    return c < cube_shapes_.size() && cube_shapes_[c].has_value();
  });
  if (kept) return;
  const Table* stored = open_stored();
  if (stored == nullptr || stored->nrow() == 0) return;
  for (const std::size_t c : cubes) {
    cube_shapes_[c].reset();
    if (auto first = stored->getcell(c, 0)) (void)take_cube_cell(c, *first);
  }
}

void WritableTable::end_journal() {
  committed_ = true;
  if (journal_ != nullptr) journal_->commit();
}

Status<WriteTableError> WritableTable::end_journal_without_record() {
  if (journal_ != nullptr) {
    if (auto removed = journal_->remove(); !removed) {
      return fail(WriteTableError::storage(text::path_error(dir + "/" + std::string(journal::kJournalName),
                                                            removed.error().code)));
    }
  }
  end_journal();
  return {};
}

std::uint64_t WritableTable::disk_nrow(const tabledat::TableDat& stored) const {
  const auto record = read_record();
  if (record && record->nrrow != 0) return record->nrrow;
  return stored.nrow;
}

bool WritableTable::layout_matches(const tabledat::TableDat& stored) const {
  const std::size_t n = desc.columns.size();
  if (touched.size() != n || stored.desc.columns.size() != n || stored.columnset.columns.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const ColumnDesc& a = stored.desc.columns[i];
    const ColumnDesc& b = desc.columns[i];
    // A column removed and added again under its name is another column.
    if (a.name != b.name || i >= stored_names_.size() || stored_names_[i] != a.name || a.data_type != b.data_type ||
        a.data_manager_type != b.data_manager_type ||
        a.data_manager_group != b.data_manager_group) {
      return false;
    }
  }
  // Direct array columns of the older layout keep their cells in the array file; a table
  // whose such column gets cells is rewritten in the current layout. Cells of the column
  // that nothing changes are left where they are: decoding them to write them again could
  // only carry a misread of the layout into the file.
  for (const auto& dm : stored.columnset.dms) {
    const auto* blob = std::get_if<tabledat::StandardStMan>(&dm.blob);
    if (blob == nullptr) continue;
    std::optional<ssm::StandardStManFile> file;
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (stored.columnset.columns[i].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
      const ColumnDesc& c = stored.desc.columns[i];
      if (ssm::is_direct_array(c) && (borrowed_ || i >= cells.size() || !cells[i].empty())) {
        if (!file) {
          auto opened = ssm::StandardStManFile::open(dir, dm.seq, stored.big_endian);
          if (!opened) break;
          file.emplace(std::move(*opened));
        }
        if (!file->direct_cells_inline(*blob, position, c)) return false;
      }
      ++position;
    }
  }
  return true;
}

WriteResult<bool> WritableTable::flush_locked() {
  patched_from_rows_ = 0;
  TV_CHECK(rebase(read_record()));
  cubes_given_ = cubes_given_cells();
  if (staged_) {
    // The staged file holds the rows the table had when it was made: with rows added
    // since (by this writer or another process) its cells are read back and buffered.
    if (staged_rows() == nrow) {
      TV_CHECK(full_rewrite());
      return true;
    }
    TV_CHECK(settle_staged());
  }
  if (touched.size() != desc.columns.size() || replaces_stand_in()) {
    TV_CHECK(full_rewrite());
    return true;
  }
  auto bytes = datafile::Buffer::open(dir + "/table.dat");
  std::optional<tabledat::TableDat> stored;
  if (bytes) {
    if (auto parsed = tabledat::parse_table_dat(bytes->bytes())) stored = std::move(*parsed);
  }
  if (!stored || !layout_matches(*stored)) {
    TV_CHECK(full_rewrite());
    return true;
  }
  const std::uint64_t disk = disk_nrow(*stored);
  // Deleted stored rows shift the data of every column behind them.
  const bool stored_rows_dropped = !dropped_.empty() && dropped_.front() < disk;
  if (nrow < disk || stored_rows_dropped) {
    TV_CHECK(full_rewrite());
    return true;
  }
  patched_from_rows_ = disk;
  StoredFrom stored_from;
  if (nrow > disk) {
    if (!TV_TRY(grow_in_place(*stored, disk, stored_from))) {
      TV_CHECK(full_rewrite());
      return true;
    }
    effects_.data = true;  // every manager grew
  }
  TV_CHECK(rewrite_in_place(*stored, stored_from));
  return true;
}

Status<WriteTableError> WritableTable::rewrite_in_place(const tabledat::TableDat& stored,
                                                        const StoredFrom& stored_from) {
  if (has_pending()) {
    if (!TV_TRY(flush_preserving(stored, stored_from))) return full_rewrite();
  }
  if (desc_changed || !desc_equal_on_disk(stored.desc, desc)) TV_CHECK(rewrite_table_dat(stored));
  return {};
}

Status<WriteTableError> WritableTable::rewrite_table_dat(const tabledat::TableDat& stored) {
  std::vector<tabledat::DmBlob> blobs;
  for (const auto& dm : stored.columnset.dms) {
    tabledat::DmBlob blob{dm.type_name, {}, dm.seq};
    if (const auto* ssm_blob = std::get_if<tabledat::StandardStMan>(&dm.blob)) {
      blob.blob = tabledat::write_standard_stman(*ssm_blob);
    } else {
      blob.blob = std::get<tabledat::Blob>(dm.blob);
    }
    blobs.push_back(std::move(blob));
  }
  std::vector<std::uint32_t> seqs;
  for (const auto& c : stored.columnset.columns) seqs.push_back(static_cast<std::uint32_t>(c.dm_seq));
  const auto counter = std::max<std::uint32_t>(stored.columnset.seq_count, static_cast<std::uint32_t>(blobs.size()));
  auto bytes = tabledat::build_table_dat_with_seq_count(stored.big_endian, nrow, desc, blobs, seqs, counter);
  if (!bytes) return fail(WriteTableError::storage(bytes.error()));
  const std::string path = dir + "/table.dat";
  if (auto written = datafile::write_atomic(path, *bytes); !written) {
    return fail(WriteTableError::storage(text::path_error(path, written.error().code)));
  }
  effects_.data = true;
  effects_.layout = true;
  return {};
}

}  // namespace tavorine::table
