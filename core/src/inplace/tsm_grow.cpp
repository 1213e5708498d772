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

#include "datafile.hpp"
#include "inplace.hpp"
#include "text.hpp"

namespace tavorine::inplace {

namespace {

bool usable_shape(const std::optional<tsm::Shape>& shape) {
  return shape && !shape->empty() && std::all_of(shape->begin(), shape->end(), [](auto e) { return e >= 1; });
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
  // written now, stays so: the header alone, for the new row count.
  const bool never_written = manager_type == tsm::kTiledShapeStMan && header.row_map.empty() &&
                             std::all_of(header.cubes.begin(), header.cubes.end(),
                                         [](const tsm::TsmCube& c) { return c.cube_shape.empty(); });
  if (never_written && !usable_shape(column.shape) && !new_cell_shape) {
    if (check_only) return true;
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
  const std::size_t k = manager_type == tsm::kTiledShapeStMan ? 1 : 0;
  std::optional<tsm::Shape> stored_cell;
  if (header.cubes.size() > k && !header.cubes[k].cube_shape.empty()) {
    const auto& cube = header.cubes[k].cube_shape;
    stored_cell = tsm::Shape(cube.begin(), cube.end() - 1);
  }
  const auto stored_tile = tsm::stored_tavorine_tile(header);

  tsm::Shape cell;
  if (old_nrow > 0) {
    if (!stored_cell || !stored_tile) return false;
    cell = *stored_cell;
  } else if (usable_shape(column.shape)) {
    cell = *column.shape;
  } else if (usable_shape(new_cell_shape)) {
    cell = *new_cell_shape;
  } else if (usable_shape(stored_cell)) {
    cell = *stored_cell;
  } else {
    return false;
  }
  std::optional<tsm::Shape> tile = stored_tile ? stored_tile : column.tile_shape;
  if (tile && (tile->size() != cell.size() + 1 || std::any_of(tile->begin(), tile->end(), [](auto e) { return e < 1; })))
    tile.reset();
  if (check_only) return true;

  auto grown = tsm::tsm_grown_header(manager_type, big_endian, seq, header.hypercolumn, header.data_types[0], cell,
                                     new_nrow, tile);
  if (!grown) return fail(InplaceError::storage(std::move(grown).error()));

  const std::string data_path = fmt::format("{}/table.f{}_TSM{}", dir, seq, grown->shape_stman ? 1 : 0);
  {
    if (auto noted = datafile::before_create(data_path); !noted) return fail(InplaceError::io(data_path, noted.error().code));
    datafile::Fd fd(::open(data_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) return fail(InplaceError::io(data_path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(InplaceError::io(data_path, errno));
    if (!S_ISREG(st.st_mode)) return fail(InplaceError::io(data_path, text::not_regular_error(st.st_mode)));
    // Tiles of a column that had no rows are stale: drop them before lengthening.
    if (old_nrow == 0) {
      if (auto saved = datafile::before_change(fd.get(), 0, datafile::kTillEnd); !saved)
        return fail(InplaceError::io(data_path, saved.error().code));
      if (::ftruncate(fd.get(), 0) != 0) return fail(InplaceError::io(data_path, errno));
      st.st_size = 0;
    }
    if (static_cast<std::uint64_t>(st.st_size) < grown->data_file_length) {
      if (auto saved = datafile::before_change(fd.get(), 0, 0); !saved)
        return fail(InplaceError::io(data_path, saved.error().code));
      if (::ftruncate(fd.get(), static_cast<off_t>(grown->data_file_length)) != 0)
        return fail(InplaceError::io(data_path, errno));
    }
  }
  const std::string header_path = fmt::format("{}/table.f{}", dir, seq);
  if (auto written = datafile::write_atomic(header_path, grown->header); !written)
    return fail(InplaceError::io(header_path, written.error().code));
  return true;
}

}  // namespace tavorine::inplace
