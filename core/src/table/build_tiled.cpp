// The tiled builders: TiledColumnStMan and TiledShapeStMan columns written as
// hypercubes a row of tiles (or a slab of rows of one) at a time, the cubes of a
// TiledShapeStMan column of varying cell shapes, a TiledCellStMan's one cell, and the
// headers of each.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "storage/inplace.hpp"
#include "storage/tsm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/builders.hpp"

namespace tavorine::table {

namespace {

using types::ArrayValue;
using types::DataType;

// The cells of one column in row order, fetched a range at a time.
class CellCursor {
 public:
  CellCursor(CellSource& source, std::size_t column, std::uint64_t nrow)
      : source_(source), column_(column), nrow_(nrow) {}

  // REQUIRES: row < nrow, and no row before the one last asked for.
  CreateResult<const RecordValue*> at(std::uint64_t row) {
    if (row < start_ || row >= start_ + range_.size()) {
      start_ = row;
      range_ = TV_TRY(source_.cells(column_, row, std::min(kCellRangeRows, nrow_ - row)));
    }
    return &range_[row - start_];
  }

 private:
  CellSource& source_;
  std::size_t column_;
  std::uint64_t nrow_;
  std::uint64_t start_ = 0;
  std::span<const RecordValue> range_;
};

}  // namespace

CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc,
                                      const std::vector<ColumnValues>& values,
                                      std::span<const std::size_t> columns) {
  ListCellSource source(values);
  const std::uint64_t nrow = columns.size() == 1 ? values[columns[0]].size() : 0;
  return build_tsm_data(type_name, seq, hypercolumn, desc, nrow, source, columns);
}

CreateResult<TsmBuild> build_tsm_data(std::string_view type_name, std::uint32_t seq,
                                      std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                      CellSource& source, std::span<const std::size_t> columns) {
  MemoryFiles files;
  TsmBuild out;
  out.tile_file_number = TV_TRY(write_tsm_files(type_name, seq, hypercolumn, desc, nrow, source, columns, files, "h"));
  out.header = std::move(*files.take("h"));
  // A column none of whose cells is written has no tile file.
  out.tiles = files.take(fmt::format("h_TSM{}", out.tile_file_number)).value_or(std::vector<std::uint8_t>{});
  return out;
}

namespace {

// One hypercube being written: its cell shape and tiles, and the table rows it holds
// (all rows when `rows` is empty, else those listed, ascending).
struct CubePlan {
  tsm::Shape cell_shape;
  std::vector<std::uint64_t> rows;
  std::uint64_t nrows = 0;
  tsm::TsmLayout layout;
  std::optional<tsm::Shape> tile_cell;  // absent: the cell shape
};

// Lays out a cube of cells of one shape (the column's requested tile shape applied).
CreateResult<CubePlan> plan_cube(const TableDesc& desc, const ColumnDesc& col, tsm::Shape cell_shape,
                                 std::uint64_t nrows, const KeptTiles& kept = {}) {
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  std::uint64_t cell_elements = 1;
  for (auto e : cell_shape) {
    if (e < 0 || __builtin_mul_overflow(cell_elements, static_cast<std::uint64_t>(e), &cell_elements)) {
      return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
    }
  }
  std::optional<tsm::TileRequest> request;
  if (const auto stored = kept.tile_for(cell_shape)) {
    if (auto r = tsm::requested_tile_shape(cell_shape, *stored)) request = std::move(*r);
  }
  if (!request && col.tile_shape) {
    auto r = tsm::requested_tile_shape(cell_shape, *col.tile_shape);
    if (!r) return fail(tiled_error(r.error()));
    request = std::move(*r);
  }
  if (!tsm::is_tileable(col.data_type) || !tsm::element_bits(col.data_type) ||
      !types::element_kind_of(col.data_type) ||
      (col.data_type == DataType::Bool && !cell_shape.empty() && cell_elements < 1)) {
    return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
  }
  if (request) {
    // More rows a tile than the data justifies (a damaged record) are cut: to the rows,
    // or to those of a default tile of whole cells. A tile that covers a small part of
    // each cell is one of many side by side, so the cut goes by the whole cell: by the
    // tile alone, each of those tiles would take a default tile's rows, and the file a
    // default tile per tile of a cell.
    request->rows_per_tile =
        std::min(request->rows_per_tile, tsm::justified_rows_per_tile(cell_shape, col.data_type, nrows));
  }
  auto layout = request ? tsm::tsm_layout_with_rows(cell_shape, request->tile_cell_shape, col.data_type, nrows,
                                                    request->rows_per_tile)
                        : tsm::tsm_layout(cell_shape, col.data_type, nrows);
  if (!layout) return fail(tiled_error(layout.error()));
  CubePlan plan;
  plan.cell_shape = std::move(cell_shape);
  plan.nrows = nrows;
  plan.layout = *layout;
  if (request) plan.tile_cell = request->tile_cell_shape;
  return plan;
}

// The stored bytes of the cell of `row` in a cube of cells of `cell_elements` elements:
// refused unless it is an array of the column's element type and of the cube's shape.
CreateResult<std::vector<std::uint8_t>> encode_cube_cell(const TableDesc& desc, const ColumnDesc& col,
                                                         const CubePlan& cube, std::uint64_t cell_elements,
                                                         std::uint64_t row, const RecordValue& cell) {
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  const auto* a = cell.get_if<ArrayValue>();
  if (a != nullptr && a->data.size() != cell_elements && is_unwritten_array(*a) && !cube.cell_shape.empty()) {
    // A row never written holds a cell of the cube's shape all the same: zeros, as the
    // default of a column of that fixed shape.
    ColumnDesc shaped = col;
    shaped.shape = cube.cell_shape;
    auto zeros = default_cell_value(shaped);
    const auto* z = zeros ? zeros->get_if<ArrayValue>() : nullptr;
    if (z == nullptr) return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
    auto bytes = tsm::tsm_encode_cell(kBigEndian, col.data_type, *z);
    if (!bytes) return fail(tiled_error(bytes.error()));
    return std::move(*bytes);
  }
  if (a == nullptr) {
    return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected an array value", desc.name, col.name)));
  }
  if (col.data_type == DataType::Bool) {
    if (!std::holds_alternative<std::vector<types::BoolElem>>(a->data.storage())) {
      return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected a bool array value", desc.name, col.name)));
    }
  } else if (a->data.kind() != *types::element_kind_of(col.data_type)) {
    // Only such cells encode to the cell's byte size.
    return fail(tiled_error(tsm::TsmError::unsupported_element_type(col.data_type)));
  }
  if (a->data.size() != cell_elements && is_unwritten_array(*a)) {
    return fail(TableCreateError::not_scalar(fmt::format(
        "column {}: row {} was never written, and its TiledColumnStMan holds a cell in every row (write "
        "every cell, give the column a fixed shape, or store it with TiledShapeStMan)", col.name, row)));
  }
  if (a->data.size() != cell_elements) {
    // One hypercube holds cells of one shape, and a TiledColumnStMan has one cube.
    const tsm::Shape cube_cells(cube.cell_shape.rbegin(), cube.cell_shape.rend());
    const tsm::Shape shape(a->shape.begin(), a->shape.end());
    return fail(TableCreateError::not_scalar(
        fmt::format("column {}: row {}: a cell of shape {} in a hypercube of cells of shape {}", col.name, row,
                    types::debug_text(shape), types::debug_text(cube_cells))));
  }
  auto bytes = tsm::tsm_encode_cell(kBigEndian, col.data_type, *a);
  if (!bytes) return fail(tiled_error(bytes.error()));
  return std::move(*bytes);
}

// Writes the tiles of one cube, a slab of rows of one row of tiles at a time: the whole
// row of tiles when it fits slab_bytes (written in one piece), else a multiple of 8 rows
// (so that a Bool slab starts at a byte of each tile), each tile's part written at its
// place. Rows past the last one stay zero, as do the edges of tiles that overhang the cell.
Status<TableCreateError> write_cube_tiles(const TableDesc& desc, std::size_t column, const CubePlan& cube,
                                          std::uint64_t nrow, CellSource& source, FileSink& tiles,
                                          std::uint64_t slab_bytes) {
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  std::uint64_t cell_elements = 1;
  for (auto e : cube.cell_shape) cell_elements *= static_cast<std::uint64_t>(e);  // checked by plan_cube
  auto composer = tsm::TileComposer::make(cube.cell_shape, cube.tile_cell, col.data_type, cube.layout.rows_per_tile);
  if (!composer) return fail(tiled_error(composer.error()));
  const std::uint64_t rows_per_tile = cube.layout.rows_per_tile;
  const std::uint64_t tiles_per_cell = composer->tiles_per_cell();
  const std::uint64_t tile_size = composer->tile_size();
  const std::uint64_t row_bytes = tiles_per_cell * tile_size;  // fits: checked by the composer
  const std::uint64_t row_tiles = cube.layout.file_length() / std::max<std::uint64_t>(row_bytes, 1);
  std::uint64_t slab_rows = rows_per_tile;
  if (row_bytes > slab_bytes) {
    const std::uint64_t per_8_rows = std::max<std::uint64_t>(1, tiles_per_cell * composer->slab_part_bytes(8));
    slab_rows = std::min(rows_per_tile, 8 * std::max<std::uint64_t>(1, slab_bytes / per_8_rows));
  }
  CellCursor cells(source, column, nrow);
  std::vector<std::uint8_t> slab;
  // Tiles that hold whole cells, one after the other, are the cells' bytes back to back:
  // a row of tiles whose cells the source holds as bytes is written straight from them.
  const std::uint64_t cell_bytes = cell_elements * (col.data_type == DataType::Bool ? 0 : *tsm::element_bits(col.data_type) / 8);
  const bool whole_cells = col.data_type != DataType::Bool && cube.rows.empty() && tiles_per_cell == 1 &&
                           (!cube.tile_cell || *cube.tile_cell == cube.cell_shape) && cell_bytes > 0 &&
                           tile_size == rows_per_tile * cell_bytes;
  std::vector<std::uint8_t> zeros;
  inplace::WindowWriter direct([&](std::uint64_t at, std::span<const std::uint8_t> bytes) -> Status<inplace::InplaceError> {
    if (auto written = tiles.write_at(at, bytes); !written) return fail(inplace::InplaceError::sink(written.error().message()));
    return {};
  });
  for (std::uint64_t v = 0; v < row_tiles; ++v) {
    const std::uint64_t first_row = v * rows_per_tile;
    const std::uint64_t in_tile = first_row < cube.nrows ? std::min(rows_per_tile, cube.nrows - first_row) : 0;
    if (whole_cells && in_tile > 0) {
      if (const auto bytes = source.cell_bytes(column, first_row, in_tile);
          bytes && bytes->bytes.size() == in_tile * cell_bytes) {
        auto added = direct.add(v * row_bytes, bytes->bytes);
        if (added && in_tile < rows_per_tile) {
          // The unused rows of the last row of tiles.
          zeros.assign((rows_per_tile - in_tile) * cell_bytes, 0);
          added = direct.add(v * row_bytes + in_tile * cell_bytes, zeros);
        }
        // Bytes that the source's next call may overwrite are written before it.
        if (added && !bytes->lasting) added = direct.finish();
        if (!added) return fail(TableCreateError::io(added.error().message()));
        continue;
      }
    }
    for (std::uint64_t w0 = 0; w0 < rows_per_tile; w0 += slab_rows) {
      const std::uint64_t rows = std::min(slab_rows, rows_per_tile - w0);
      const std::uint64_t part = composer->slab_part_bytes(rows);
      slab.assign(tiles_per_cell * part, 0);
      const std::uint64_t first = v * rows_per_tile + w0;
      for (std::uint64_t w = 0; w < rows && first + w < cube.nrows; ++w) {
        const std::uint64_t row = cube.rows.empty() ? first + w : cube.rows[first + w];
        const auto bytes = TV_TRY(encode_cube_cell(desc, col, cube, cell_elements, row, *TV_TRY(cells.at(row))));
        if (auto placed = composer->place_in_slab(slab, rows, w, bytes); !placed) return fail(tiled_error(placed.error()));
      }
      if (rows == rows_per_tile) {
        TV_CHECK(tiles.write_at(v * row_bytes, slab));
        continue;
      }
      const std::uint64_t in_tile_at = composer->slab_part_bytes(w0 + rows) - part;
      for (std::uint64_t t = 0; t < tiles_per_cell; ++t) {
        TV_CHECK(tiles.write_at(v * row_bytes + t * tile_size + in_tile_at, std::span(slab).subspan(t * part, part)));
      }
    }
  }
  if (auto written = direct.finish(); !written) return fail(TableCreateError::io(written.error().message()));
  return {};
}

// The cubes of a TiledShapeStMan column without a fixed shape: one per distinct cell
// shape, in the order of first occurrence; never-written rows belong to none. Gives the
// cubes and the per-stretch maps of the header.
struct ShapeCubes {
  std::vector<CubePlan> cubes;
  std::vector<std::uint32_t> row_map, cube_map, position_map;
};
CreateResult<ShapeCubes> shape_cubes(const TableDesc& desc, std::size_t column, std::uint64_t nrow,
                                     CellSource& source, const KeptTiles& kept) {
  const ColumnDesc& col = desc.columns[column];
  ShapeCubes out;
  std::vector<tsm::Shape> shapes;
  CellCursor cells(source, column, nrow);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    const auto* a = TV_TRY(cells.at(row))->get_if<ArrayValue>();
    std::uint32_t cube = 0;
    if (a != nullptr && !is_unwritten_array(*a)) {
      const tsm::Shape shape(a->shape.rbegin(), a->shape.rend());
      auto it = std::find(shapes.begin(), shapes.end(), shape);
      if (it == shapes.end()) {
        if (!shapes.empty() && shape.size() != shapes.front().size()) {
          return fail(TableCreateError::not_scalar(fmt::format(
              "column {}: row {}: a cell of {} dimensions among cells of {}; one tiled column holds cells of one "
              "dimensionality", col.name, row, shape.size(), shapes.front().size())));
        }
        shapes.push_back(shape);
        out.cubes.push_back(CubePlan{shape, {}, 0, {}, std::nullopt});
        it = shapes.end() - 1;
      }
      cube = static_cast<std::uint32_t>(it - shapes.begin()) + 1;
      out.cubes[cube - 1].rows.push_back(row);
    }
    const std::uint32_t position = cube == 0 ? 0 : static_cast<std::uint32_t>(out.cubes[cube - 1].rows.size() - 1);
    if (!out.cube_map.empty() && out.cube_map.back() == cube) {
      out.row_map.back() = static_cast<std::uint32_t>(row);
      out.position_map.back() = position;
    } else {
      out.row_map.push_back(static_cast<std::uint32_t>(row));
      out.cube_map.push_back(cube);
      out.position_map.push_back(position);
    }
  }
  for (auto& cube : out.cubes) {
    auto rows = std::move(cube.rows);
    cube = TV_TRY(plan_cube(desc, col, std::move(cube.cell_shape), rows.size(), kept));
    cube.rows = std::move(rows);
  }
  return out;
}

}  // namespace

std::vector<std::int64_t> default_cell_tile(const std::vector<std::int64_t>& cell_shape) {
  std::vector<std::int64_t> tile = cell_shape;
  auto elements = [&] {
    std::uint64_t n = 1;
    for (auto e : tile) n = n > UINT64_MAX / static_cast<std::uint64_t>(e) ? UINT64_MAX : n * static_cast<std::uint64_t>(e);
    return n;
  };
  while (!tile.empty() && elements() > kCellTileElements) {
    auto largest = std::max_element(tile.begin(), tile.end());
    *largest = (*largest + 1) / 2;
  }
  return tile;
}

std::optional<std::vector<std::int64_t>> KeptTiles::tile_for(const std::vector<std::int64_t>& cell_shape) const {
  for (const auto& [cell, tile] : cube_tiles) {
    if (cell == cell_shape) return tile;
  }
  // A TiledShapeStMan tiles a new cell shape by its default tile shape, unless that is the
  // stand-in of one element per cell axis written while no cell extents were known.
  if (!default_tile || default_tile->size() != cell_shape.size() + 1) return std::nullopt;
  const bool stand_in = std::all_of(default_tile->begin(), default_tile->end() - 1, [](std::int64_t e) { return e == 1; });
  if (stand_in) return std::nullopt;
  return default_tile;
}

namespace {

// A kept default tile shape that still fits cells of `cell_shape` (an entry per cell axis
// and one for the rows).
std::optional<tsm::Shape> kept_default_tile(const KeptTiles& kept, const tsm::Shape& cell_shape) {
  if (kept.default_tile && kept.default_tile->size() == cell_shape.size() + 1) return kept.default_tile;
  return std::nullopt;
}

// The fields every tiled header of one column starts with.
template <class Params>
void set_header_basics(Params& p, std::string_view hypercolumn, std::uint64_t nrow, std::uint32_t seq, DataType type) {
  p.hypercolumn = std::string(hypercolumn);
  p.row_count = nrow;
  p.sequence_number = seq;
  p.element_type = type;
  p.tiledstman_v1 = kBigEndian;
}

// Whether tiles of `tile` over a cell of `cell` (first axis fastest) hold whole planes:
// the tile spans the first axes whole and is 1 along the others, so that the tiles
// follow one another in the cell's own element order.
bool whole_planes(const tsm::Shape& cell, const tsm::Shape& tile) {
  if (tile.size() != cell.size()) return false;
  std::size_t k = 0;
  while (k < cell.size() && tile[k] == cell[k]) ++k;
  return std::all_of(tile.begin() + static_cast<std::ptrdiff_t>(k), tile.end(), [](std::int64_t e) { return e == 1; });
}

// A TiledCellStMan column: the cell of its one row is the hypercube, in tile file 0.
CreateResult<std::uint32_t> write_cell_tiles(std::uint32_t seq, std::string_view hypercolumn, const TableDesc& desc,
                                             std::uint64_t nrow, CellSource& source, std::size_t column,
                                             FileStager& files, const std::string& data_name,
                                             const KeptTiles& kept) {
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  if (nrow > 1) {
    return fail(TableCreateError::io(fmt::format(
        "column {}: a TiledCellStMan of {} rows is not supported (one cell, one hypercube)", col.name, nrow)));
  }
  // The cell is fetched as a value only when its shape or its tiles need it.
  const ArrayValue* array = nullptr;
  bool fetched = false;
  auto fetch = [&]() -> Status<TableCreateError> {
    if (fetched || nrow != 1) return {};
    fetched = true;
    const RecordValue* cell = TV_TRY(CellCursor(source, column, nrow).at(0));
    array = cell->get_if<ArrayValue>();
    return {};
  };
  tsm::Shape cell_shape;
  if (col.shape && !col.shape->empty()) {
    cell_shape = *col.shape;
  } else {
    TV_CHECK(fetch());
    if (array) cell_shape.assign(array->shape.rbegin(), array->shape.rend());
  }
  if (std::any_of(cell_shape.begin(), cell_shape.end(), [](std::int64_t e) { return e < 1; })) {
    return fail(TableCreateError::io(fmt::format("column {}: a hypercube of shape {} has an axis of length 0",
                                                 col.name, types::debug_text(cell_shape))));
  }
  tsm::Shape tile = default_cell_tile(cell_shape);
  if (const auto stored = kept.tile_for(cell_shape); stored && stored->size() == cell_shape.size()) {
    tile = *stored;
  } else if (col.tile_shape) {
    auto r = tsm::requested_tile_shape(cell_shape, *col.tile_shape);
    if (!r) return fail(tiled_error(r.error()));
    tile = r->tile_cell_shape;
  }
  tsm::TsmCellHeaderParams p;
  set_header_basics(p, hypercolumn, nrow, seq, col.data_type);
  p.cell_shape = cell_shape;
  p.tile_shape = tile;
  if (nrow == 1) {
    auto composer = tsm::TileComposer::make(cell_shape, tile, col.data_type, 1);
    if (!composer) return fail(tiled_error(composer.error()));
    const std::uint64_t file_length = composer->tiles_per_cell() * composer->slab_part_bytes(1);
    if (!kBigEndian && whole_planes(cell_shape, tile) && col.data_type != DataType::Bool) {
      // Tiles of whole planes follow one another in the cell's own order: the tile file
      // is the cell's bytes, written straight from a source that holds them so.
      if (const auto bytes = source.cell_bytes(column, 0, 1); bytes && bytes->bytes.size() == file_length) {
        TV_CHECK(TV_TRY(files.open_file(fmt::format("{}_TSM0", data_name)))->write_at(0, bytes->bytes));
        p.data_file_length = file_length;
        auto header = tsm::tsm_cell_header(p);
        if (!header) return fail(tiled_error(header.error()));
        TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
        return 0u;
      }
    }
    TV_CHECK(fetch());
    if (!array) {
      return fail(TableCreateError::not_scalar(fmt::format("{}.{}: expected an array value", desc.name, col.name)));
    }
    auto bytes = tsm::tsm_encode_cell(kBigEndian, col.data_type, *array);
    if (!bytes) return fail(tiled_error(bytes.error()));
    std::vector<std::uint8_t> tiles(composer->tiles_per_cell() * composer->slab_part_bytes(1), 0);
    if (auto placed = composer->place_in_slab(tiles, 1, 0, *bytes); !placed) return fail(tiled_error(placed.error()));
    TV_CHECK(TV_TRY(files.open_file(fmt::format("{}_TSM0", data_name)))->write_at(0, tiles));
    p.data_file_length = tiles.size();
  }
  auto header = tsm::tsm_cell_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return 0u;
}

// A TiledShapeStMan none of whose cells is written: the header alone, keeping the
// dimensionality and default tile shape given (a stored manager's), else those the
// column's description implies.
CreateResult<std::uint32_t> write_unwritten_shape(std::uint32_t seq, std::string_view hypercolumn,
                                                  const ColumnDesc& col, std::uint64_t nrow,
                                                  const std::optional<std::vector<std::int64_t>>& default_tile,
                                                  FileStager& files, const std::string& data_name,
                                                  const std::function<TableCreateError(const tsm::TsmError&)>& tiled_error) {
  tsm::TsmUnwrittenHeaderParams p;
  set_header_basics(p, hypercolumn, nrow, seq, col.data_type);
  if (default_tile) {
    p.dimensions = static_cast<std::int32_t>(default_tile->size());
    p.default_tile_shape = *default_tile;
  } else if (col.ndim > 0) {
    // Unknown cell extents: one element along each cell axis, many rows per tile.
    const auto n = static_cast<std::size_t>(col.ndim);
    p.dimensions = col.ndim + 1;
    p.default_tile_shape.assign(n, 1);
    p.default_tile_shape.push_back(static_cast<std::int64_t>(kCellTileElements));
    if (col.tile_shape) {
      for (std::size_t i = 0; i <= n && i < col.tile_shape->size(); ++i) p.default_tile_shape[i] = (*col.tile_shape)[i];
    }
  }
  auto header = tsm::tsm_unwritten_shape_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return 1u;
}

// A TiledShapeStMan column of cells of several shapes, or of one shape in some rows
// only: a tile file per cube ("{data_name}_TSM{k}", k from 1) and the header that maps
// the rows to their cubes.
CreateResult<std::uint32_t> write_shape_cubes(std::uint32_t seq, std::string_view hypercolumn, const TableDesc& desc,
                                              std::size_t column, std::uint64_t nrow, CellSource& source,
                                              ShapeCubes shaped, FileStager& files, const std::string& data_name,
                                              std::uint64_t slab_bytes, const KeptTiles& kept_tiles) {
  const ColumnDesc& col = desc.columns[column];
  tsm::TsmShapeHeaderParams p;
  set_header_basics(p, hypercolumn, nrow, seq, col.data_type);
  for (std::size_t k = 0; k < shaped.cubes.size(); ++k) {
    const CubePlan& cube = shaped.cubes[k];
    FileSink& tiles = *TV_TRY(files.open_file(fmt::format("{}_TSM{}", data_name, k + 1)));
    TV_CHECK(write_cube_tiles(desc, column, cube, nrow, source, tiles, slab_bytes));
    p.cubes.push_back({cube.cell_shape, cube.tile_cell.value_or(cube.cell_shape), cube.nrows,
                       cube.layout.rows_per_tile, cube.layout.file_length()});
  }
  p.row_map = std::move(shaped.row_map);
  p.cube_map = std::move(shaped.cube_map);
  p.position_map = std::move(shaped.position_map);
  p.default_tile_shape = kept_default_tile(kept_tiles, shaped.cubes.front().cell_shape);
  auto header = tsm::tsm_shape_header(p);
  if (!header) return fail(TableCreateError::io(encode_error(desc, col, header.error().message())));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return 1u;
}

// The cell shape of a column stored as one hypercube: the fixed one, else that of the
// first cell with axes. A column of known dimensionality with no such cell takes a
// stand-in: the tile's cell part when a tile shape of the column's axes and the rows' was
// given, else, when it has rows, one element along each axis. The hypercube then has the
// column's dimensionality, as readers of the format require, and keeps the tile shape
// asked for. Without rows no cell holds the stand-in, and the first cells written give
// the column its shape; rows that no cell ever gave a shape to hold zeros of it, so that
// a flush never refuses the rows a call took. Otherwise none.
CreateResult<tsm::Shape> single_cube_cell_shape(const ColumnDesc& col, std::size_t column, std::uint64_t nrow,
                                                CellSource& source) {
  tsm::Shape cell_shape;
  if (col.shape && !col.shape->empty()) return *col.shape;
  CellCursor cells(source, column, nrow);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    const auto* a = TV_TRY(cells.at(row))->get_if<ArrayValue>();
    if (a != nullptr && !a->shape.empty() && !is_unwritten_array(*a)) {
      cell_shape.assign(a->shape.rbegin(), a->shape.rend());
      break;
    }
  }
  if (cell_shape.empty()) cell_shape = stand_in_cell_shape(col, nrow > 0);
  return cell_shape;
}

}  // namespace

std::vector<std::int64_t> stand_in_cell_shape(const ColumnDesc& col, bool rows) {
  std::vector<std::int64_t> cell_shape;
  // A tile of one axis more than the cell, the rows' (a tile kept from a stored cube of
  // one axis says nothing of the cell's).
  if (col.ndim > 0 && col.tile_shape && col.tile_shape->size() == static_cast<std::size_t>(col.ndim) + 1) {
    const auto& tile = *col.tile_shape;
    for (std::size_t i = 0; i < static_cast<std::size_t>(col.ndim); ++i) cell_shape.push_back(tile[i]);
    if (std::any_of(cell_shape.begin(), cell_shape.end(), [](std::int64_t e) { return e < 1; })) cell_shape.clear();
  }
  if (cell_shape.empty() && rows && col.ndim > 0) cell_shape.assign(static_cast<std::size_t>(col.ndim), 1);
  return cell_shape;
}

Status<TableCreateError> check_storable(const TableDesc& desc, const ColumnDesc& column) {
  const std::string_view manager = column.data_manager_type;
  const auto refuse = [&](std::string_view why) {
    return fail(TableCreateError::io(fmt::format("column {}: {}", column.name, why)));
  };
  if (manager == "IncrementalStMan") {
    if (column.is_array() || column.is_record()) return refuse("an IncrementalStMan holds scalar cells only");
    if (column.data_type == DataType::String) {
      return fail(TableCreateError::io(fmt::format("IncrementalStMan string column {} is not writable yet", column.name)));
    }
    return {};
  }
  const bool tiled = manager == tsm::kTiledShapeStMan || manager == tsm::kTiledColumnStMan ||
                     manager == tsm::kTiledCellStMan;
  if (!tiled) return {};
  if (!column.is_array()) return refuse(fmt::format("a {} holds array cells only", manager));
  if (!tsm::is_tileable(column.data_type) || !tsm::element_bits(column.data_type) ||
      !types::element_kind_of(column.data_type)) {
    return refuse(fmt::format("a {} cannot hold cells of type {} (tiled managers hold numeric, complex and Bool arrays)",
                              manager, types::data_type_name(column.data_type)));
  }
  if (!column.shape || column.shape->empty()) return {};
  TV_TRY(plan_cube(desc, column, *column.shape, 1));
  return {};
}

CreateResult<std::uint32_t> write_tsm_files(std::string_view type_name, std::uint32_t seq,
                                            std::string_view hypercolumn, const TableDesc& desc, std::uint64_t nrow,
                                            CellSource& source, std::span<const std::size_t> columns,
                                            FileStager& files, const std::string& data_name,
                                            std::uint64_t slab_bytes,
                                            const KeptTiles& kept_tiles) {
  if (columns.size() != 1) {
    return fail(TableCreateError::io(fmt::format("{} with {} columns is not supported (one array column per group)",
                                                 type_name, columns.size())));
  }
  const std::size_t column = columns[0];
  const ColumnDesc& col = desc.columns[column];
  auto tiled_error = [&](const tsm::TsmError& e) { return TableCreateError::io(encode_error(desc, col, e.message())); };
  if (type_name == tsm::kTiledCellStMan) return write_cell_tiles(seq, hypercolumn, desc, nrow, source, column, files, data_name, kept_tiles);
  if (type_name != tsm::kTiledShapeStMan && type_name != tsm::kTiledColumnStMan) {
    return fail(tiled_error(tsm::TsmError::unexpected_object(std::string(tsm::kTiledColumnStMan), std::string(type_name))));
  }
  if (nrow > UINT32_MAX && type_name == tsm::kTiledShapeStMan) {
    return fail(tiled_error(tsm::TsmError::bad_geometry({}, {})));
  }

  // A TiledShapeStMan column without a fixed shape keeps one hypercube per cell shape;
  // one shape over every row is the single-cube layout below.
  const bool fixed = col.shape && !col.shape->empty();
  if (type_name == tsm::kTiledShapeStMan && !fixed && nrow == 0) {
    return write_unwritten_shape(seq, hypercolumn, col, nrow, kept_tiles.default_tile, files, data_name, tiled_error);
  }
  if (type_name == tsm::kTiledShapeStMan && !fixed && nrow > 0) {
    ShapeCubes shaped = TV_TRY(shape_cubes(desc, column, nrow, source, kept_tiles));
    if (shaped.cubes.empty()) {
      return write_unwritten_shape(seq, hypercolumn, col, nrow, kept_tiles.default_tile, files, data_name, tiled_error);
    }
    if (shaped.cubes.size() != 1 || shaped.cube_map.size() != 1) {
      return write_shape_cubes(seq, hypercolumn, desc, column, nrow, source, std::move(shaped), files, data_name,
                               slab_bytes, kept_tiles);
    }
  }

  const tsm::Shape cell_shape = TV_TRY(single_cube_cell_shape(col, column, nrow, source));
  const CubePlan cube = TV_TRY(plan_cube(desc, col, cell_shape, nrow, kept_tiles));
  FileSink& tiles = *TV_TRY(files.open_file(fmt::format("{}_TSM{}", data_name, type_name == tsm::kTiledShapeStMan ? 1 : 0)));
  TV_CHECK(write_cube_tiles(desc, column, cube, nrow, source, tiles, slab_bytes));

  tsm::TsmHeaderParams p;
  p.tile_cell_shape = cube.tile_cell;
  p.manager_type = std::string(type_name);
  p.hypercolumn = std::string(hypercolumn);
  p.cell_shape = cell_shape;
  p.row_count = nrow;
  p.data_file_length = cube.layout.file_length();
  p.rows_per_tile = cube.layout.rows_per_tile;
  p.sequence_number = seq;
  p.element_type = col.data_type;
  p.tiledstman_v1 = kBigEndian;
  p.default_tile_shape = kept_default_tile(kept_tiles, cell_shape);
  auto header = tsm::tsm_header(p);
  if (!header) return fail(tiled_error(header.error()));
  TV_CHECK(TV_TRY(files.open_file(data_name))->write_at(0, *header));
  return type_name == tsm::kTiledShapeStMan ? 1u : 0u;
}

}  // namespace tavorine::table
