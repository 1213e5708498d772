// Reading cells and columns of an opened table, and the rows of reference tables.

#include <algorithm>
#include <complex>
#include <type_traits>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "panic.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/read.hpp"
#include "table/table.hpp"
#include "values/aipsio.hpp"
#include "values/flag_bits.hpp"

namespace tavorine::table {

// ---------------------------------------------------------------------------------------
// Errors

namespace {

std::string list_text(const auto& list) {
  return fmt::format("[{}]", fmt::join(list, ", "));
}

// A shape as Python shows it: (2, 4), (4,), ().
std::string tuple_text(const auto& shape) {
  return shape.size() == 1 ? fmt::format("({},)", shape[0]) : fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace

TableReadError TableReadError::no_such_column(std::string_view column) {
  TableReadError e(Kind::NoSuchColumn);
  e.column = column;
  return e;
}
TableReadError TableReadError::not_readable(std::string_view column, std::string_view reason) {
  TableReadError e(Kind::NotReadable);
  e.column = column;
  e.reason = reason;
  return e;
}
TableReadError TableReadError::row_out_of_range(std::uint64_t row, std::string_view column) {
  TableReadError e(Kind::RowOutOfRange);
  e.row = row;
  e.column = column;
  return e;
}
TableReadError TableReadError::slice_shape(std::vector<std::int64_t> blc,
                                           std::vector<std::int64_t> trc,
                                           std::vector<std::uint32_t> shape) {
  TableReadError e(Kind::SliceShape);
  e.blc = std::move(blc);
  e.trc = std::move(trc);
  e.shape = std::move(shape);
  return e;
}
TableReadError TableReadError::raw_unsupported(std::string_view column, std::string_view reason) {
  TableReadError e(Kind::RawUnsupported);
  e.column = column;
  e.reason = reason;
  return e;
}
TableReadError TableReadError::cell_too_large(std::string_view column, std::uint64_t elements) {
  TableReadError e(Kind::CellTooLarge);
  e.column = column;
  e.row = elements;
  return e;
}
TableReadError TableReadError::file_shrunk(const datafile::ShrunkFile& file) {
  TableReadError e(Kind::FileShrunk);
  e.reason = file.message();
  return e;
}
TableReadError TableReadError::cell_shapes(std::string_view column, std::uint64_t row,
                                           std::vector<std::uint32_t> shape, std::vector<std::uint32_t> other) {
  TableReadError e(Kind::CellShapes);
  e.column = column;
  e.row = row;
  e.shape = std::move(shape);
  e.blc.assign(other.begin(), other.end());
  return e;
}
TableReadError::TableReadError(ssm::SsmError inner) : kind_(Kind::Ssm), inner_(std::move(inner)) {}
TableReadError::TableReadError(ism::IsmError inner) : kind_(Kind::Ism), inner_(std::move(inner)) {}
TableReadError::TableReadError(tsm::TsmError inner) : kind_(Kind::Tsm), inner_(std::move(inner)) {}
TableReadError::TableReadError(tabledesc::CellTooLarge inner) : kind_(Kind::CellTooLarge) {
  column = std::move(inner.column);
  row = inner.elements;
}

std::string TableReadError::message() const {
  switch (kind_) {
    case Kind::NoSuchColumn: return fmt::format("column {} does not exist", column);
    case Kind::NotReadable:
      return fmt::format("column {} is not backed by a readable data manager ({})", column, reason);
    case Kind::RowOutOfRange: return fmt::format("row {} is out of range for column {}", row, column);
    case Kind::SliceShape:
      return fmt::format("slice {}..{} does not fit the cell shape {}", list_text(blc),
                         list_text(trc), list_text(shape));
    case Kind::RawUnsupported:
      return fmt::format("column {} cannot be served by the raw (borrowed-buffer) read path: {}",
                         column, reason);
    case Kind::Ssm: return ssm_error()->message();
    case Kind::Ism: return ism_error()->message();
    case Kind::Tsm: return tsm_error()->message();
    case Kind::CellShapes:
      return fmt::format("column {}: row {} holds a cell of shape {}, other rows cells of shape {}; cells of "
                         "different shapes do not form one array: read them with getvarcol",
                         column, row, tuple_text(shape), tuple_text(blc));
    case Kind::CellTooLarge: return tabledesc::CellTooLarge{column, row}.message();
    case Kind::FileShrunk: return reason;
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Column sources

namespace {

// Most cells reserved up front by a column read.
constexpr std::uint64_t kReserveRows = std::uint64_t{1} << 20;

constexpr std::string_view kReferenceReason =
    "reference table (query/sort result): its reads must map rows to the source table";

template <class Entry>
const Entry* entry_of(const std::vector<Entry>& entries, std::int64_t seq) {
  for (const auto& e : entries) {
    if (static_cast<std::int64_t>(e.seq) == seq) return &e;
  }
  return nullptr;
}

const tabledat::DataManager* manager_of(const TableDat& dat, std::int64_t seq) {
  for (const auto& dm : dat.columnset.dms) {
    if (static_cast<std::int64_t>(dm.seq) == seq) return &dm;
  }
  return nullptr;
}

// The binding's data-manager sequence number, and the column's position among the
// columns of that manager; nothing for a column without binding.
struct Binding {
  std::int64_t seq = 0;
  std::uint64_t position = 0;
};
std::optional<Binding> binding_of(const TableDat& dat, std::size_t column) {
  const auto& bindings = dat.columnset.columns;
  if (column >= bindings.size()) return std::nullopt;
  Binding b{bindings[column].dm_seq, 0};
  for (std::size_t i = 0; i < column; ++i) {
    if (bindings[i].dm_seq == b.seq) ++b.position;
  }
  return b;
}

// The type of the manager `dm` that stores a column of `desc`, or the type the
// description names when the column is bound to none.
std::string_view type_of_manager(const ColumnDesc& desc, const tabledat::DataManager* dm) {
  return dm ? std::string_view(dm->type_name) : std::string_view(desc.data_manager_type);
}

}  // namespace

std::string_view manager_type(const TableDat& dat, std::size_t column) {
  const ColumnDesc& desc = dat.desc.columns[column];
  const auto binding = binding_of(dat, column);
  if (!binding) return desc.data_manager_type;
  return type_of_manager(desc, manager_of(dat, binding->seq));
}

bool Table::sizes_settled() const {
  const bool permanent = mode_ == LockMode::Permanent || mode_ == LockMode::PermanentWait;
  return permanent && held_ != Held::None && gate_ && gate_->changes() == opened_at_changes_;
}

namespace {

// Fails when a file that reads of `desc` through `source` use was cut short since it was
// mapped.
Status<TableReadError> check_source_sizes(const ColumnSource& source, const ColumnDesc& desc) {
  auto whole = [](const Status<datafile::ShrunkFile>& checked) -> Status<TableReadError> {
    if (!checked) return fail(TableReadError::file_shrunk(checked.error()));
    return {};
  };
  if (const auto* ssm_source = std::get_if<SsmSource>(&source)) {
    // Scalar cells lie in the data file (texts and records in its string buckets): the
    // array file, which holds arrays only, is not read for them, and a one-cell read
    // (getcell in a loop, where the size check is most of the cost) then pays for one
    // size check, not two.
    return whole(ssm_source->file->check_sizes(!ssm::is_array_column(desc)));
  }
  if (const auto* ism_source = std::get_if<IsmSource>(&source)) return whole(ism_source->file->check_size());
  for (const auto& data : std::get<TsmSource>(source).file->data_files()) TV_CHECK(whole(data.buffer.check_size()));
  return {};
}

// The manager file a source reads, and whether the read reaches beyond the buckets of
// a StandardStMan (into its array file): what check_source_sizes asks.
std::pair<const void*, bool> checked_files(const ColumnSource& source, const ColumnDesc& desc) {
  return std::visit([&](const auto& s) { return std::pair<const void*, bool>(s.file, ssm::is_array_column(desc)); },
                    static_cast<const ColumnSource::variant&>(source));
}

}  // namespace

ReadResult<ColumnSource> column_source(const Table& t, std::size_t column, bool check_sizes) {
  const TableDat& dat = t.dat();
  TV_ASSERT(column < dat.desc.columns.size());
  const ColumnDesc& desc = dat.desc.columns[column];
  const std::string& name = desc.name;
  if (t.view()) return fail(TableReadError::not_readable(name, kReferenceReason));
  const auto binding = binding_of(dat, column);
  // A description column without a binding names no manager the engine opened.
  const std::int64_t seq = binding ? binding->seq : -1;
  const std::uint64_t position = binding ? binding->position : 0;
  // As manager_type gives it, with the binding and its manager found once: a loop of
  // one-cell reads finds its source once a cell.
  const auto* dm = binding ? manager_of(dat, seq) : nullptr;
  const std::string_view type = type_of_manager(desc, dm);
  const StorageManagers& managers = t.managers();

  ColumnSource source;
  if (type == "StandardStMan") {
    const auto* entry = entry_of(managers.ssm, seq);
    if (!entry) return fail(TableReadError::not_readable(name, "StandardStMan"));
    const auto* blob = dm ? std::get_if<tabledat::StandardStMan>(&dm->blob) : nullptr;
    if (!blob) return fail(TableReadError::not_readable(name, "no StandardStMan header in table.dat"));
    source = SsmSource{position, &entry->file, blob};
  } else if (type == "IncrementalStMan") {
    const auto* entry = entry_of(managers.ism, seq);
    if (!entry) return fail(TableReadError::not_readable(name, "IncrementalStMan"));
    source = IsmSource{position, &entry->file};
  } else if (type == tsm::kTiledColumnStMan || type == tsm::kTiledShapeStMan || type == tsm::kTiledCellStMan) {
    const auto* entry = entry_of(managers.tsm, seq);
    if (!entry) return fail(TableReadError::not_readable(name, "tiled storage manager"));
    source = TsmSource{&entry->file};
  } else {
    return fail(TableReadError::not_readable(name, type));
  }
  // Every read finds its source here, so the files it is about to read are checked here
  // against being cut short since they were mapped, unless nothing can have cut them.
  if (check_sizes && !t.sizes_settled()) TV_CHECK(check_source_sizes(source, desc));
  return source;
}

// ---------------------------------------------------------------------------------------
// One cell

namespace {

std::vector<std::uint32_t> numpy_shape(std::span<const std::int64_t> stored) {
  std::vector<std::uint32_t> shape;
  shape.reserve(stored.size());
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) shape.push_back(static_cast<std::uint32_t>(*it));
  return shape;
}

// Elements of a tiled cell of the given stored shape: nothing when an extent is
// negative or the product overflows.
std::optional<std::uint64_t> element_count(std::span<const std::int64_t> stored) {
  std::uint64_t n = 1;
  for (auto extent : stored) {
    if (extent < 0 || __builtin_mul_overflow(n, static_cast<std::uint64_t>(extent), &n)) return std::nullopt;
  }
  return n;
}

ReadResult<RecordValue> read_tiled_cell(const tsm::TsmFile& file, const ColumnDesc& desc,
                                        std::uint64_t row) {
  const auto place = TV_TRY(file.cell_place(desc.data_type, row));
  if (!place) {
    // A row no hypercube holds was never written. An empty described shape, as files
    // store it, means no fixed shape: the cell is the empty array.
    if (!desc.shape || desc.shape->empty()) return default_cell_value(desc);
    if (!tsm::is_tileable(desc.data_type)) return fail(tsm::TsmError::unsupported_element_type(desc.data_type));
    return default_cell_value(desc);
  }
  const auto& cube_shape = place->cube->cube_shape;
  const std::size_t dims = file.header().is_cell_stman() || cube_shape.empty() ? cube_shape.size()
                                                                               : cube_shape.size() - 1;
  const std::span<const std::int64_t> cell_shape(cube_shape.data(), dims);
  std::vector<std::uint32_t> shape = numpy_shape(cell_shape);
  const bool is_bool = desc.data_type == record::DataType::Bool;

  std::uint64_t count = 0;
  std::vector<std::uint8_t> gathered;
  std::span<const std::uint8_t> bytes;
  std::uint64_t first_bit = 0;
  if (place->is_direct()) {
    const auto& location = place->location();
    count = location.elements;
    bytes = file.location_bytes(location);
    first_bit = location.bit_offset;
  } else {
    const auto& cell = place->tiled();
    count = cell.elements;
    if (is_bool) {
      cell.gather_bits(gathered);
    } else {
      cell.gather_bytes(gathered);
    }
    bytes = gathered;
  }
  // The cube's shape and the place's element count come from the same header; a file
  // whose two disagree would give an array whose data does not fill its shape.
  if (element_count(cell_shape) != count) {
    return fail(tsm::TsmError::bad_geometry(cube_shape, place->cube->tile_shape));
  }
  if (is_bool) {
    std::vector<record::BoolElem> flags(count);
    static_assert(sizeof(record::BoolElem) == 1);
    if (!tsm::decode_bits_into(bytes, first_bit, reinterpret_cast<std::uint8_t*>(flags.data()), count)) {
      return fail(tsm::TsmError::row_outside_data(row, file.header().row_count));
    }
    return RecordValue(ArrayValue{std::move(shape), std::move(flags)});
  }
  auto data = TV_TRY(tsm::decode_tile_data(bytes, desc.data_type, count, file.big_endian()));
  return RecordValue(ArrayValue{std::move(shape), std::move(data)});
}

}  // namespace

ReadResult<RecordValue> read_cell_from(const ColumnSource& source, const ColumnDesc& desc, std::uint64_t row) {
  if (const auto* s = std::get_if<SsmSource>(&source)) {
    return TV_TRY(s->file->read_cell(*s->blob, s->column, desc, row));
  }
  if (const auto* s = std::get_if<IsmSource>(&source)) {
    return TV_TRY(s->file->read_cell(s->column, desc, row));
  }
  return read_tiled_cell(*std::get<TsmSource>(source).file, desc, row);
}

namespace {

// A cell as a column read gives it. A never-written StandardStMan cell kept outside its
// bucket reads there as the column's default when the column has a fixed shape, as the
// raw road gives it and as a tiled cell no hypercube holds reads: other software leaves
// optional columns so, and their cells must form one array whichever road reads them.
// The cell alone (getcell) stays the empty array.
ReadResult<RecordValue> read_column_cell(const ColumnSource& source, const ColumnDesc& desc, std::uint64_t row) {
  RecordValue value = TV_TRY(read_cell_from(source, desc, row));
  const auto* ssm_source = std::get_if<SsmSource>(&source);
  const auto* array = value.get_if<ArrayValue>();
  if (ssm_source == nullptr || array == nullptr || array->data.size() != 0 ||
      default_element_count(desc).value_or(0) == 0) {
    return value;
  }
  if (!TV_TRY(ssm_source->file->array_cell_unwritten(*ssm_source->blob, ssm_source->column, desc, row))) return value;
  return TV_TRY(default_cell_value(desc));
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Reference rows

const Table& Table::storage_table() const {
  const Table* t = this;
  while (t->view_) t = t->view_->source.get();
  return *t;
}

ReadResult<std::vector<std::uint64_t>> Table::view_rows(std::string_view column, std::uint64_t start,
                                                        std::uint64_t count) const {
  if (!view_) panic("view_rows on a real table");
  if (count == 0) return std::vector<std::uint64_t>{};
  const auto& rows = view_->rows;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) end = UINT64_MAX;
  if (end > rows.size()) {
    return fail(TableReadError::row_out_of_range(std::max<std::uint64_t>(start, rows.size()), column));
  }
  return std::vector<std::uint64_t>(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                    rows.begin() + static_cast<std::ptrdiff_t>(end));
}

ReadResult<std::vector<std::uint64_t>> Table::storage_rows(std::string_view column,
                                                           std::vector<std::uint64_t> rows) const {
  for (const Table* t = this; t->view_; t = t->view_->source.get()) {
    const auto& map = t->view_->rows;
    for (auto& row : rows) {
      if (row >= map.size()) return fail(TableReadError::row_out_of_range(row, column));
      row = map[row];
    }
  }
  return rows;
}

ReadResult<Table::PickedRows> Table::rows_in_view_order(std::string_view column, std::uint64_t start,
                                                       std::uint64_t count) const {
  if (!view_) panic("rows_in_view_order on a real table");
  const auto& map = view_->rows;
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end) || end > map.size()) {
    return fail(TableReadError::row_out_of_range(std::max<std::uint64_t>(start, map.size()), column));
  }
  PickedRows picked;
  if (count == 0) return picked;
  // The source rows in the view's own list when it is over a stored table (as every
  // reference a query makes is): no copy for a read of any size.
  picked.rows = std::span<const std::uint64_t>(map.data() + start, static_cast<std::size_t>(count));
  if (view_->source->view_) {
    picked.owned_rows = TV_TRY(view_->source->storage_rows(column, {picked.rows.begin(), picked.rows.end()}));
    picked.rows = picked.owned_rows;
  }
  picked.ascending = std::is_sorted(picked.rows.begin(), picked.rows.end());
  // A row list is made from the source's rows; one beyond them is refused here rather
  // than read from whatever the storage holds there.
  const std::uint64_t last =
      picked.ascending ? picked.rows.back() : *std::max_element(picked.rows.begin(), picked.rows.end());
  if (last >= storage_table().nrow()) return fail(TableReadError::row_out_of_range(last, column));
  return picked;
}

void Table::sort_picked(PickedRows& picked) {
  if (picked.ascending) return;
  const auto pairs = source_order({picked.rows.begin(), picked.rows.end()});
  std::vector<std::uint64_t> sorted;
  sorted.reserve(pairs.size());
  picked.owned_positions.reserve(pairs.size());
  for (const auto& [row, position] : pairs) {
    sorted.push_back(row);
    picked.owned_positions.push_back(position);
  }
  picked.owned_rows = std::move(sorted);
  picked.rows = picked.owned_rows;
  picked.positions = picked.owned_positions.data();
  picked.ascending = true;
}

ReadResult<Table::PickedRows> Table::picked_rows(std::string_view column, std::uint64_t start,
                                                std::uint64_t count) const {
  PickedRows picked = TV_TRY(rows_in_view_order(column, start, count));
  sort_picked(picked);
  return picked;
}

// ---------------------------------------------------------------------------------------
// Cells and columns

ReadResult<RecordValue> Table::getcell(std::size_t column, std::uint64_t row) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  // A table of its own stores the row where it is: no row list to map (and allocate)
  // for each cell.
  const std::uint64_t stored = view_ ? TV_TRY(storage_rows(desc.name, {row}))[0] : row;
  const Table& t = storage_table();
  const std::size_t stored_column = storage_column(column);
  std::shared_lock reading(*t.gate_);
  const ColumnSource source = TV_TRY(column_source(t, stored_column));
  return read_cell_from(source, t.dat_.desc.columns[stored_column], stored);
}

ReadResult<std::vector<RecordValue>> Table::getrow(std::uint64_t row) const {
  RowBlock block = getrows(row, 1, 0);
  if (block.error) return fail(std::move(*block.error));
  return std::move(block.cells);
}

namespace {

// The elements of a cell that count against a row block's budget: an array's.
std::uint64_t cell_elements(const RecordValue& cell) {
  const auto* array = cell.get_if<ArrayValue>();
  return array != nullptr ? array->data.size() : 0;
}

}  // namespace

Table::RowBlock Table::getrows(std::uint64_t start, std::uint64_t count, std::uint64_t element_budget) const {
  const auto& columns = dat_.desc.columns;
  RowBlock block;
  std::uint64_t elements = 0;
  const auto full = [&] { return block.rows >= 1 && elements > element_budget; };
  // The rows before the failing one are kept, the cells read of that one dropped.
  const auto failed = [&](TableReadError error) {
    block.cells.resize(block.rows * columns.size());
    block.error = std::move(error);
    return std::move(block);
  };
  if (view_) {
    // Each cell through its row list, as getrow reads a reference table's row.
    const auto& gate = *storage_table().gate_;
    block.gate_changes = gate.changes();
    for (; block.rows < count && !full(); ++block.rows) {
      for (std::size_t c = 0; c < columns.size(); ++c) {
        auto cell = getcell(c, start + block.rows);
        if (!cell) return failed(std::move(cell.error()));
        elements += cell_elements(*cell);
        block.cells.push_back(std::move(*cell));
      }
    }
    return block;
  }
  std::shared_lock reading(*gate_);
  block.gate_changes = gate_->changes();
  // Each file the cells lie in is asked for its size once, before the first cell read
  // from it, not once a cell; each column's source is found once.
  const bool settled = sizes_settled();
  std::vector<std::pair<const void*, bool>> checked;
  std::vector<ColumnSource> sources;
  sources.reserve(columns.size());
  for (; block.rows < count && !full(); ++block.rows) {
    const std::uint64_t row = start + block.rows;
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c == sources.size()) {
        auto source = column_source(*this, c, /*check_sizes=*/false);
        if (!source) return failed(std::move(source.error()));
        if (!settled) {
          const auto files = checked_files(*source, columns[c]);
          // A file asked with its array file covers a read of its buckets alone.
          const bool asked = std::ranges::any_of(
              checked, [&](const auto& seen) { return seen.first == files.first && (seen.second || !files.second); });
          if (!asked) {
            if (auto sized = check_source_sizes(*source, columns[c]); !sized) return failed(std::move(sized.error()));
            checked.push_back(files);
          }
        }
        sources.push_back(std::move(*source));
      }
      auto cell = read_cell_from(sources[c], columns[c], row);
      if (!cell) return failed(std::move(cell.error()));
      elements += cell_elements(*cell);
      block.cells.push_back(std::move(*cell));
    }
  }
  return block;
}

namespace {

// An IncrementalStMan column over rows [start, start + count): one lookup per run of rows
// sharing a stored value, each value decoded once. A row outside every bucket is a row
// out of range for the column.
Status<TableReadError> read_ism_rows(const IsmSource& source, const ColumnDesc& desc,
                                     std::uint64_t start, std::uint64_t count,
                                     const std::function<void(std::uint64_t, const RecordValue&,
                                                              std::uint64_t)>& put) {
  const std::uint32_t width = ism::value_width(desc.data_type);
  if (desc.data_type == record::DataType::String || !ssm::is_scalar_column(desc) || width == 0) {
    // The single-cell reader refuses these columns with its own error.
    return fail(TableReadError(source.file->read_cell(source.column, desc, start).error()));
  }
  std::uint64_t row = start;
  const std::uint64_t end = start + count;
  while (row < end) {
    auto run = source.file->value_run(source.column, width, row);
    if (!run) {
      if (run.error().kind() == ism::IsmError::Kind::RowNotCovered) {
        return fail(TableReadError::row_out_of_range(row, desc.name));
      }
      return fail(TableReadError(std::move(run).error()));
    }
    auto value = ssm::decode_scalar(run->value, desc, source.file->big_endian());
    if (!value) return fail(TableReadError(ism::IsmError::ssm(std::move(value).error())));
    const std::uint64_t n = std::min(run->nrows, end - row);
    put(row, *value, n);
    row += n;
  }
  return {};
}

// A fixed-width StandardStMan scalar column (not a string reference) over a range of
// rows: one index lookup per bucket.
bool ssm_runs_apply(const ColumnDesc& desc) {
  if (!ssm::is_scalar_column(desc) || desc.data_manager_type != "StandardStMan") return false;
  if (desc.data_type == record::DataType::Bool) return true;
  if (desc.data_type == record::DataType::String) return desc.max_length >= 1;
  return ssm::scalar_cell_width(desc.data_type, desc.max_length) > 0;
}

// n numbers of type T from the run's bytes (in the file's byte order) as values; a pair
// of numbers per value for the complex types.
// False, appending nothing, when the bytes are too few.
template <class T>
bool append_numbers(std::span<const std::uint8_t> bytes, std::uint64_t n, bool big_endian,
                    std::vector<RecordValue>& out) {
  aipsio::Reader reader(bytes, !big_endian);
  if constexpr (requires { typename T::value_type; }) {
    using Part = typename T::value_type;
    std::vector<Part> parts;
    if (!reader.read_numbers(2 * n, parts)) return false;
    for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(T(parts[2 * i], parts[2 * i + 1]));
  } else {
    std::vector<T> numbers;
    if (!reader.read_numbers(n, numbers)) return false;
    for (const auto v : numbers) out.emplace_back(v);
  }
  return true;
}

// The numeric cells of a run, decoded in bulk; false, appending nothing, for types
// decoded cell by cell (and for a run shorter than its cells, which the cell decoder
// then reports).
bool append_run(record::DataType type, std::span<const std::uint8_t> bytes, std::uint64_t n,
                bool big_endian, std::vector<RecordValue>& out) {
  using record::DataType;
  switch (type) {
    case DataType::Char:
    case DataType::UChar: return append_numbers<std::uint8_t>(bytes, n, big_endian, out);
    case DataType::Short: return append_numbers<std::int16_t>(bytes, n, big_endian, out);
    case DataType::UShort: return append_numbers<std::uint16_t>(bytes, n, big_endian, out);
    case DataType::Int: return append_numbers<std::int32_t>(bytes, n, big_endian, out);
    case DataType::UInt: return append_numbers<std::uint32_t>(bytes, n, big_endian, out);
    case DataType::Int64: return append_numbers<std::int64_t>(bytes, n, big_endian, out);
    case DataType::Float: return append_numbers<float>(bytes, n, big_endian, out);
    case DataType::Double: return append_numbers<double>(bytes, n, big_endian, out);
    case DataType::Complex: return append_numbers<std::complex<float>>(bytes, n, big_endian, out);
    case DataType::DComplex: return append_numbers<std::complex<double>>(bytes, n, big_endian, out);
    default: return false;
  }
}

Status<TableReadError> read_ssm_rows(const SsmSource& source, const ColumnDesc& desc,
                                     std::uint64_t start, std::uint64_t count,
                                     std::vector<RecordValue>& out) {
  const bool is_bool = desc.data_type == record::DataType::Bool;
  const std::uint32_t width = ssm::scalar_cell_width(desc.data_type, desc.max_length);
  const bool big = source.file->big_endian();
  std::uint64_t row = start;
  const std::uint64_t end = start + count;
  while (row < end) {
    const auto run = TV_TRY(source.file->scalar_run(*source.blob, source.column, desc.max_length,
                                                    desc.data_type, row, end - row));
    if (run.nrows == 0) return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
    if (is_bool) {
      for (std::uint64_t i = 0; i < run.nrows; ++i) {
        out.emplace_back(flag_bits::flag_at(run.bytes.data(), run.start_bit + i) != 0);
      }
    } else if (!append_run(desc.data_type, run.bytes, run.nrows, big, out)) {
      for (std::uint64_t i = 0; i < run.nrows; ++i) {
        out.push_back(TV_TRY(ssm::decode_scalar(run.bytes.subspan(i * width, width), desc, big)));
      }
    }
    row += run.nrows;
  }
  return {};
}

}  // namespace

ReadResult<std::optional<TableReadError>> Table::first_shape_change(std::size_t column, std::uint64_t start,
                                                                    std::uint64_t count) const {
  using Found = std::optional<TableReadError>;
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  if (view_ || !desc.is_array() || count == 0) return Found{};
  std::shared_lock reading(*gate_);
  const ColumnSource source = TV_TRY(column_source(*this, column));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end) || end > nrow()) return Found{};
  std::vector<std::uint32_t> first_shape, shape;
  const std::vector<std::uint32_t> unwritten =
      desc.shape && !desc.shape->empty() ? numpy_shape(*desc.shape) : std::vector<std::uint32_t>{0};
  auto differs = [&](std::uint64_t row) {
    if (row == start) {
      first_shape = shape;
      return false;
    }
    return shape != first_shape;
  };
  if (const auto* t = std::get_if<TsmSource>(&source)) {
    const tsm::TsmCube* last = nullptr;
    for (std::uint64_t row = start; row < end; ++row) {
      const auto place = TV_TRY(t->file->cell_place(desc.data_type, row));
      if (!place) {
        shape = unwritten;
        last = nullptr;
      } else if (place->cube != last) {
        const auto& cube = place->cube->cube_shape;
        const std::size_t dims = t->file->header().is_cell_stman() || cube.empty() ? cube.size() : cube.size() - 1;
        shape = numpy_shape(std::span<const std::int64_t>(cube.data(), dims));
        last = place->cube;
      }
      if (differs(row)) return Found{TableReadError::cell_shapes(desc.name, row, shape, first_shape)};
    }
    return Found{};
  }
  const auto* s = std::get_if<SsmSource>(&source);
  if (s == nullptr || desc.data_type == record::DataType::String || ssm::is_direct_array(desc)) return Found{};
  for (std::uint64_t row = start; row < end; ++row) {
    auto region = s->file->array_cell_region(*s->blob, s->column, desc, row);
    if (region) {
      shape = std::move(region->shape);
    } else if (region.error().kind() == ssm::SsmError::Kind::EmptyArrayReference) {
      shape = unwritten;
    } else {
      return Found{};  // the read itself reports it
    }
    if (differs(row)) return Found{TableReadError::cell_shapes(desc.name, row, shape, first_shape)};
  }
  return Found{};
}

ReadResult<std::vector<RecordValue>> Table::getcol(std::size_t column, std::uint64_t start,
                                                   std::uint64_t count) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  if (view_) {
    auto rows = TV_TRY(view_rows(desc.name, start, count));
    if (rows.empty()) return std::vector<RecordValue>{};
    rows = TV_TRY(view_->source->storage_rows(desc.name, std::move(rows)));
    const Table& t = storage_table();
    std::shared_lock reading(*t.gate_);
    return t.gather_locked(storage_column(column), rows);
  }

  std::shared_lock reading(*gate_);
  const ColumnSource source = TV_TRY(column_source(*this, column));
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, count, &end)) {
    return fail(TableReadError::row_out_of_range(UINT64_MAX, desc.name));
  }
  std::vector<RecordValue> out;
  // Rows past the stored data fail in the storage manager; the reservation is bounded so
  // that a request the files cannot back costs no large allocation first.
  out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, kReserveRows)));
  if (const auto* s = std::get_if<IsmSource>(&source)) {
    TV_CHECK(read_ism_rows(*s, desc, start, count,
                           [&](std::uint64_t, const RecordValue& v, std::uint64_t n) {
                             out.insert(out.end(), n, v);
                           }));
  } else if (const auto* s = std::get_if<SsmSource>(&source); s && count > 0 && ssm_runs_apply(desc)) {
    TV_CHECK(read_ssm_rows(*s, desc, start, count, out));
  } else {
    for (std::uint64_t row = start; row < end; ++row) {
      out.push_back(TV_TRY(read_column_cell(source, desc, row)));
    }
  }
  if (count >= kDropPagesRows) drop_data_file_pages();
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> source_order(const std::vector<std::uint64_t>& rows) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  pairs.reserve(rows.size());
  for (std::uint64_t i = 0; i < rows.size(); ++i) pairs.emplace_back(rows[i], i);
  if (!std::is_sorted(rows.begin(), rows.end())) {
    std::sort(pairs.begin(), pairs.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return pairs;
}

ReadResult<std::vector<RecordValue>> Table::gather_cells(std::size_t column,
                                                         const std::vector<std::uint64_t>& rows) const {
  if (rows.empty()) return std::vector<RecordValue>{};
  std::shared_lock reading(*gate_);
  return gather_locked(column, rows);
}

ReadResult<std::vector<RecordValue>> Table::gather_locked(std::size_t column,
                                                          const std::vector<std::uint64_t>& rows) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  const ColumnDesc& desc = dat_.desc.columns[column];
  const auto pairs = source_order(rows);
  const ColumnSource source = TV_TRY(column_source(*this, column));
  std::vector<RecordValue> slots(rows.size());
  const auto* ism_source = std::get_if<IsmSource>(&source);
  for (std::size_t i = 0; i < pairs.size();) {
    if (!ism_source) {
      slots[pairs[i].second] = TV_TRY(read_column_cell(source, desc, pairs[i].first));
      ++i;
      continue;
    }
    // A run of consecutive rows (a repeated row starts a new one) is walked bucket-wise.
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[j - 1].first + 1) ++j;
    TV_CHECK(read_ism_rows(*ism_source, desc, pairs[i].first, j - i,
                           [&](std::uint64_t row, const RecordValue& v, std::uint64_t n) {
                             for (std::uint64_t k = 0; k < n; ++k) {
                               slots[pairs[i + (row - pairs[i].first) + k].second] = v;
                             }
                           }));
    i = j;
  }
  if (rows.size() >= kDropPagesRows) drop_data_file_pages();
  return slots;
}

void Table::drop_data_file_pages(std::span<const std::uint8_t> touched, bool small_too) const {
  const Table& t = storage_table();
  const StorageManagers& managers = t.managers();
  // Few bytes stay mapped (see kKeepMappedBytes): those of the files under `touched`, or
  // without it, of all files. Counted file by file, since one span may reach from one
  // mapping over to another.
  if (!small_too) {
    const auto under = [&](std::span<const std::uint8_t> bytes) -> std::uint64_t {
      if (touched.empty()) return bytes.size();
      const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
      const auto from = std::max(begin, reinterpret_cast<std::uintptr_t>(touched.data()));
      const auto to = std::min(begin + bytes.size(), reinterpret_cast<std::uintptr_t>(touched.data()) + touched.size());
      return to > from ? to - from : 0;
    };
    std::uint64_t kept = 0;
    for (const auto& e : managers.ssm) {
      kept += under(e.file.data());
      if (const auto array = e.file.array_file()) kept += under(*array);
    }
    for (const auto& e : managers.ism) kept += under(e.file.data());
    for (const auto& e : managers.tsm) {
      for (const auto& data : e.file.data_files()) kept += under(data.buffer.bytes());
    }
    if (kept < kKeepMappedBytes) return;
  }
  for (const auto& e : managers.ssm) e.file.drop_pages(touched);
  for (const auto& e : managers.ism) e.file.drop_pages(touched);
  for (const auto& e : managers.tsm) {
    for (const auto& data : e.file.data_files()) {
      if (data.buffer.mapped()) data.buffer.drop_pages(touched);
    }
  }
}

}  // namespace tavorine::table
