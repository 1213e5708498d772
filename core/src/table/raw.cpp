// Support of the raw NumPy fill: which columns it can serve, the stored form of a
// never-written tiled cell, and the gather of stored cell bytes in storage order.

#include <mutex>
#include <shared_mutex>

#include "panic.hpp"
#include "table.hpp"

namespace tavorine::table {

bool raw_column_supported(const TableDat& dat, std::size_t column) {
  if (column >= dat.desc.columns.size()) return false;
  const ColumnDesc& desc = dat.desc.columns[column];
  using record::DataType;
  switch (desc.data_type) {
    case DataType::Char:
    case DataType::String:
    case DataType::Table:
    case DataType::Record: return false;
    default: break;
  }
  const bool array = desc.is_array();
  if (array && (!desc.shape || desc.shape->empty())) return false;
  const std::string_view type = manager_type(dat, column);
  if (type == "StandardStMan") return desc.data_type != DataType::Bool;
  if (type == "IncrementalStMan") return !array;
  if (type == tsm::kTiledColumnStMan || type == tsm::kTiledShapeStMan || type == tsm::kTiledCellStMan) {
    return array;
  }
  return false;
}

ReadResult<std::vector<std::uint8_t>> Table::tsm_default_bytes(const ColumnDesc& desc) {
  // Unlike the cell value, a shape without dimensions stands for one element here.
  std::optional<std::uint64_t> count = 0;
  if (desc.shape) count = desc.shape->empty() ? 1 : default_element_count(desc);
  const auto bits = tsm::element_bits(desc.data_type);
  if (!bits) return fail(tsm::TsmError::unsupported_element_type(desc.data_type));
  if (!count || *count > kMaxDefaultCellElements) {
    return fail(TableReadError::cell_too_large(desc.name, count.value_or(UINT64_MAX)));
  }
  const std::uint64_t total_bits = *count * *bits;
  return std::vector<std::uint8_t>(static_cast<std::size_t>((total_bits + 7) / 8), 0);
}

namespace {

// StandardStMan and tiled reads let the kernel drop the mapped pages this often, so a
// long read keeps a bounded part of the files resident.
constexpr std::uint64_t kDropPagesEveryCells = 4096;

// The column source, with a refusal worded for the raw path.
ReadResult<ColumnSource> raw_source(const Table& t, std::size_t column) {
  auto source = t.column_source(column);
  if (!source && source.error().kind() == TableReadError::Kind::NotReadable) {
    return fail(TableReadError::raw_unsupported(source.error().column, source.error().reason));
  }
  return source;
}

}  // namespace

Status<TableReadError> Table::gather_raw_run(std::size_t column, const ColumnSource& source,
                                             std::uint64_t first, std::uint64_t rows,
                                             const std::uint64_t* positions, RawSink sink, std::vector<std::uint8_t>& buffer) const {
  const ColumnDesc& desc = dat_.desc.columns[column];
  const auto position = [&](std::uint64_t k) { return positions ? positions[k] : k; };
  std::uint64_t since_drop = 0;
  const auto counted = [&] {
    if (++since_drop == kDropPagesEveryCells) {
      drop_data_file_pages();
      since_drop = 0;
    }
  };

  if (const auto* s = std::get_if<IsmSource>(&source)) {
    const std::uint32_t width = ism::value_width(desc.data_type);
    for (std::uint64_t k = 0; k < rows;) {
      const std::uint64_t row = first + k;
      const auto run = TV_TRY(s->file->value_run(s->column, width, row));
      const std::uint64_t n = std::min(run.nrows, rows - k);
      for (std::uint64_t i = 0; i < n; ++i) TV_CHECK(sink(position(k + i), RawCell{run.value}));
      k += n;
    }
  } else if (const auto* s = std::get_if<SsmSource>(&source)) {
    const bool scalar_runs = !desc.is_array() && ssm::scalar_cell_width(desc.data_type, desc.max_length) > 0;
    for (std::uint64_t k = 0; k < rows;) {
      const std::uint64_t row = first + k;
      if (scalar_runs) {
        // One index lookup per bucket: the run holds the cells back to back.
        const auto run = TV_TRY(s->file->scalar_run(*s->blob, s->column, desc.max_length,
                                                    desc.data_type, row, rows - k));
        if (run.nrows == 0) return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
        const std::uint64_t width = run.bytes.size() / run.nrows;
        for (std::uint64_t i = 0; i < run.nrows; ++i) {
          TV_CHECK(sink(position(k + i), RawCell{run.bytes.subspan(i * width, width)}));
          counted();
        }
        k += run.nrows;
      } else if (desc.is_array()) {
        const auto region = TV_TRY(s->file->array_cell_region(*s->blob, s->column, desc, row));
        TV_CHECK(sink(position(k), RawCell{region.bytes}));
        counted();
        ++k;
      } else {
        const auto cell = TV_TRY(s->file->scalar_cell_raw(*s->blob, s->column, desc.max_length,
                                                          desc.data_type, row));
        TV_CHECK(sink(position(k), RawCell{cell.bytes, cell.start_bit, 1, desc.data_type == record::DataType::Bool}));
        counted();
        ++k;
      }
    }
  } else {
    const tsm::TsmFile& file = *std::get<TsmSource>(source).file;
    const bool bits = desc.data_type == record::DataType::Bool;
    const auto defaults = TV_TRY(tsm_default_bytes(desc));
    const std::uint64_t default_bits = bits ? default_element_count(desc).value_or(0) : 0;
    for (std::uint64_t k = 0; k < rows; ++k) {
      const auto place = TV_TRY(file.cell_place(desc.data_type, first + k));
      RawCell cell;
      cell.bits = bits;
      if (!place) {
        cell.bytes = defaults;
        cell.bit_count = default_bits;
      } else if (place->is_direct()) {
        const auto& location = place->location();
        cell.bytes = file.location_bytes(location);
        cell.first_bit = bits ? location.bit_offset : 0;
        cell.bit_count = bits ? location.elements : 0;
      } else {
        const auto& tiled = place->tiled();
        if (bits) {
          tiled.gather_bits(buffer);
          cell.bit_count = tiled.elements;
        } else {
          tiled.gather_bytes(buffer);
        }
        cell.bytes = buffer;
      }
      TV_CHECK(sink(position(k), cell));
      counted();
    }
  }
  if (rows >= kDropPagesRows) drop_data_file_pages();
  return {};
}

Status<TableReadError> Table::gather_raw(std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                         RawSink sink) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  std::vector<std::uint8_t> buffer;
  if (!view_) {
    std::shared_lock reading(*gate_);
    const ColumnSource source = TV_TRY(raw_source(*this, column));
    return gather_raw_run(column, source, start, nrows, nullptr, sink, buffer);
  }

  const std::string& name = dat_.desc.columns[column].name;
  auto rows = TV_TRY(view_rows(name, start, nrows));
  rows = TV_TRY(view_->source->storage_rows(name, std::move(rows)));
  const auto pairs = source_order(rows);
  std::vector<std::uint64_t> positions;
  positions.reserve(pairs.size());
  for (const auto& pair : pairs) positions.push_back(pair.second);

  const Table& t = storage_table();
  std::shared_lock reading(*t.gate_);
  const ColumnSource source = TV_TRY(raw_source(t, column));
  for (std::size_t i = 0; i < pairs.size();) {
    // A run of consecutive source rows; a repeated row starts a new one.
    std::size_t j = i + 1;
    while (j < pairs.size() && pairs[j].first == pairs[j - 1].first + 1) ++j;
    TV_CHECK(t.gather_raw_run(column, source, pairs[i].first, j - i, positions.data() + i, sink, buffer));
    i = j;
  }
  return {};
}

}  // namespace tavorine::table
