// Growth of a tiled data manager holding one column in the layout this system writes.
// Rows are the slowest axis of the tile order, so appended rows only add tiles at the end
// of the data file: the file is lengthened (zeros until the cells are written) and the
// header is written again for the new row count.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "storage/inplace.hpp"
#include "text.hpp"
#include "values/datafile.hpp"

namespace tavorine::inplace {

namespace {

bool usable_shape(const std::optional<tsm::Shape>& shape) {
  return shape && !shape->empty() && std::all_of(shape->begin(), shape->end(), [](auto e) { return e >= 1; });
}

// The header alone of a TiledShapeStMan none of whose cells was ever written, for the
// new row count.
Result<bool, InplaceError> write_unwritten_header(const std::string& dir, std::uint32_t seq, bool big_endian,
                                                  const tsm::TsmHeader& header, std::uint64_t new_nrow) {
  tsm::TsmUnwrittenHeaderParams p;
  p.hypercolumn = header.hypercolumn;
  p.row_count = new_nrow;
  p.sequence_number = seq;
  p.element_type = header.data_types[0];
  p.tiledstman_v1 = big_endian;
  p.dimensions = header.dimensions;
  p.default_tile_shape = header.default_tile_shape;
  auto unwritten = tsm::tsm_unwritten_shape_header(p);
  if (!unwritten) return false;
  const std::string header_path = fmt::format("{}/table.f{}", dir, seq);
  if (auto written = datafile::write_atomic(header_path, *unwritten); !written)
    return fail(InplaceError::io(header_path, written.error().code));
  return true;
}

// The cell shape of the grown column: the stored one once rows exist (which then must be
// in the layout this system writes), else the first usable of the column's fixed shape,
// the shape of the cells now written and the stored one.
std::optional<tsm::Shape> grown_cell_shape(const tsm::TsmHeader& header, std::string_view manager_type,
                                           const tabledesc::ColumnDesc& column, std::uint64_t old_nrow,
                                           const std::optional<tsm::Shape>& new_cell_shape,
                                           const std::optional<tsm::Shape>& stored_tile) {
  const std::size_t k = manager_type == tsm::kTiledShapeStMan ? 1 : 0;
  std::optional<tsm::Shape> stored_cell;
  if (header.cubes.size() > k && !header.cubes[k].cube_shape.empty()) {
    const auto& cube = header.cubes[k].cube_shape;
    stored_cell = tsm::Shape(cube.begin(), cube.end() - 1);
  }
  if (old_nrow > 0) {
    if (!stored_cell || !stored_tile) return std::nullopt;
    // A stored cube whose cells are not the column's fixed shape is damaged: growing it
    // would lay out tiles for cells no row holds.
    if (usable_shape(column.shape) && *stored_cell != *column.shape) return std::nullopt;
    return stored_cell;
  }
  // The cube of an empty TiledColumnStMan column without a fixed shape stands in for
  // cells nobody wrote (it keeps the tile shape asked for): rows added without cells do
  // not take its shape, and go the way of every unwritten row of such a column.
  const bool stand_in = manager_type == tsm::kTiledColumnStMan && !usable_shape(column.shape);
  const std::optional<tsm::Shape>* candidates[] = {&column.shape, &new_cell_shape, stand_in ? nullptr : &stored_cell};
  for (const auto* shape : candidates)
    if (shape != nullptr && usable_shape(*shape)) return *shape;
  return std::nullopt;
}

// The data file at least `length` bytes long (zeros until the cells are written); the
// tiles of a column that had no rows are stale and dropped first.
Status<InplaceError> lengthen_data_file(const std::string& data_path, std::uint64_t old_nrow, std::uint64_t length) {
  if (auto noted = datafile::before_create(data_path); !noted) return fail(InplaceError::io(data_path, noted.error().code));
  datafile::Fd fd(::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd.valid()) return fail(InplaceError::io(data_path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(InplaceError::io(data_path, errno));
  if (!S_ISREG(st.st_mode)) return fail(InplaceError::io(data_path, text::not_regular_error(st.st_mode)));
  if (old_nrow == 0) {
    if (auto saved = datafile::before_change(fd.get(), 0, datafile::kTillEnd); !saved)
      return fail(InplaceError::io(data_path, saved.error().code));
    if (::ftruncate(fd.get(), 0) != 0) return fail(InplaceError::io(data_path, errno));
    st.st_size = 0;
  }
  if (static_cast<std::uint64_t>(st.st_size) < length) {
    if (auto saved = datafile::before_change(fd.get(), 0, 0); !saved)
      return fail(InplaceError::io(data_path, saved.error().code));
    if (::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) return fail(InplaceError::io(data_path, errno));
  }
  return {};
}

}  // namespace

Result<bool, InplaceError> tsm_grow(const std::string& dir, std::uint32_t seq, bool big_endian,
                                   std::string_view manager_type,
                                   const tabledesc::ColumnDesc& column, std::uint64_t old_nrow,
                                   std::uint64_t new_nrow,
                                   const std::optional<tsm::Shape>& new_cell_shape,
                                   bool check_only) {
  tsm::TsmHeader header;
  {
    // Parsed and closed again: no data file stays mapped while it is resized.
    auto opened = tsm::TsmFile::open(dir, seq, big_endian);
    if (!opened) return false;
    header = opened->header();
  }
  if (header.row_count != old_nrow || header.manager_type != manager_type || header.data_types.size() != 1 ||
      header.data_types[0] != column.data_type || new_nrow < old_nrow)
    return false;
  // A TiledShapeStMan none of whose cells was ever written, and none of whose cells is
  // written now, stays so.
  const bool never_written = manager_type == tsm::kTiledShapeStMan && header.row_map.empty() &&
                             std::all_of(header.cubes.begin(), header.cubes.end(),
                                         [](const tsm::TsmCube& c) { return c.cube_shape.empty(); });
  if (never_written && !usable_shape(column.shape) && !new_cell_shape)
    return check_only ? Result<bool, InplaceError>(true)
                      : write_unwritten_header(dir, seq, big_endian, header, new_nrow);
  const auto stored_tile = tsm::stored_tavorine_tile(header);
  const auto cell = grown_cell_shape(header, manager_type, column, old_nrow, new_cell_shape, stored_tile);
  if (!cell) return false;
  std::optional<tsm::Shape> tile = stored_tile ? stored_tile : column.tile_shape;
  if (tile && (tile->size() != cell->size() + 1 || std::any_of(tile->begin(), tile->end(), [](auto e) { return e < 1; })))
    tile.reset();
  // Stored tiles wider than the cells are laid out anew at the cells' extents: the rows
  // already stored move, which only a rewrite does.
  if (old_nrow > 0 && stored_tile) {
    const auto asked = tsm::requested_tile_shape(*cell, *stored_tile);
    if (!asked || !std::equal(asked->tile_cell_shape.begin(), asked->tile_cell_shape.end(), stored_tile->begin()))
      return false;
  }
  // A tile of more rows than the data justifies (a damaged record) would be lengthened
  // for every row: the rewrite lays the cells out anew instead. Judged by the whole cell,
  // as the rewrite cuts it: a tile of a small part of a cell is one of many side by side.
  if (tile && static_cast<std::uint64_t>(tile->back()) > tsm::justified_rows_per_tile(*cell, column.data_type, new_nrow))
    return false;
  if (check_only) return true;

  auto grown = tsm::tsm_grown_header(manager_type, big_endian, seq, header.hypercolumn, header.data_types[0], *cell,
                                     new_nrow, tile);
  if (!grown) return fail(InplaceError::storage(std::move(grown).error()));
  const std::string data_path = fmt::format("{}/table.f{}_TSM{}", dir, seq, grown->shape_stman ? 1 : 0);
  TV_CHECK(lengthen_data_file(data_path, old_nrow, grown->data_file_length));
  const std::string header_path = fmt::format("{}/table.f{}", dir, seq);
  if (auto written = datafile::write_atomic(header_path, grown->header); !written)
    return fail(InplaceError::io(header_path, written.error().code));
  return true;
}

}  // namespace tavorine::inplace
