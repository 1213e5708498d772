#include "table/dminfo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "panic.hpp"
#include "values/tabledesc.hpp"
#include "text.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "storage/tsm.hpp"

namespace tavorine::table {

namespace {

// Rows of one column decoded at a time while a rebinding checks the stored cells.
constexpr std::uint64_t kRebindCheckRows = 1 << 16;

template <class E>
TableDatError storage_error(const E& error) {
  return TableDatError::storage(error.message());
}

DmSpecTiledColumn tiled_column_spec(const tsm::TsmHeader& header) {
  DmSpecTiledColumn spec;
  for (const tsm::TsmCube& cube : header.cubes) {
    spec.cube_shapes.push_back(cube.cube_shape);
    spec.tile_shapes.push_back(cube.tile_shape);
  }
  return spec;
}

Result<DmSpecTiledShape, TableDatError> tiled_shape_spec(const tsm::TsmHeader& header) {
  // Bucket sizes are counted in the element size of the manager's first column.
  if (header.data_types.empty())
    return fail(TableDatError::storage(fmt::format("TiledShapeStMan header of hypercolumn {} lists no column data type",
                                                   text::quoted(header.hypercolumn))));
  const types::DataType element = header.data_types.front();
  if (!tsm::is_tileable(element)) return fail(storage_error(tsm::TsmError::unsupported_element_type(element)));
  const std::uint64_t element_size = ism::value_width(element);

  DmSpecTiledShape spec;
  spec.default_tile_shape = header.default_tile_shape;
  spec.sequence_number = header.sequence_number;
  for (const tsm::TsmCube& cube : header.cubes) {
    TsmHypercube hypercube;
    hypercube.cube_shape = cube.cube_shape;
    hypercube.tile_shape = cube.tile_shape;
    if (!cube.cube_shape.empty())
      hypercube.cell_shape.assign(cube.cube_shape.begin(), cube.cube_shape.end() - 1);
    // The tile shape comes from the file: a negative extent or a product beyond 64 bits
    // is damage, not a size.
    const auto elements = tabledesc::shape_element_count(cube.tile_shape);
    if (!elements || __builtin_mul_overflow(*elements, element_size, &hypercube.bucket_size))
      return fail(TableDatError::storage(
          fmt::format("tile shape {} of a TiledShapeStMan hypercube is out of range", types::debug_text(cube.tile_shape))));
    spec.hypercubes.push_back(std::move(hypercube));
  }
  return spec;
}

}  // namespace

const DmInfo& DmInfoMap::at(std::string_view key) const {
  for (const auto& [k, info] : *this)
    if (k == key) return info;
  ::tavorine::panic(fmt::format("no data-manager entry {}", key));
}

Result<DmInfoMap, TableDatError> get_dminfo(const std::string& dir, const TableDat& dat) {
  DmInfoMap map;
  const std::filesystem::path path(dir);
  std::uint64_t counter = 0;
  for (const tabledat::DataManager& dm : dat.columnset.dms) {
    DmInfo info;
    info.type = dm.type_name;
    info.sequence_number = dm.seq;
    for (const tabledat::ColumnInfo& column : dat.columnset.columns)
      if (column.dm_seq >= 0 && static_cast<std::uint32_t>(column.dm_seq) == dm.seq) info.columns.push_back(column.name);
    if (info.columns.empty()) continue;
    std::ranges::stable_sort(info.columns);

    std::string tiled_name;
    if (dm.type_name == "StandardStMan") {
      const auto file = ssm::StandardStManFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error()));
      const ssm::SsmHeader& h = file->header();
      info.spec = DmSpecStandard{h.pers_cache_size, h.bucket_size, h.pers_cache_size, h.index_length};
    } else if (dm.type_name == "IncrementalStMan") {
      const auto file = ism::IsmFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error()));
      const ism::IsmHeader& h = file->header();
      info.spec = DmSpecIncremental{h.pers_cache_size, h.bucket_size, h.pers_cache_size};
    } else if (dm.type_name == tsm::kTiledColumnStMan || dm.type_name == tsm::kTiledShapeStMan) {
      const auto file = tsm::TsmFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error()));
      const tsm::TsmHeader& h = file->header();
      tiled_name = h.hypercolumn;
      if (dm.type_name == tsm::kTiledColumnStMan)
        info.spec = tiled_column_spec(h);
      else
        info.spec = TV_TRY(tiled_shape_spec(h));
    } else {
      info.spec = DmSpecOther{dm.type_name};
    }

    // Each manager's own name as table.dat stores it (a MeasurementSet names its
    // IncrementalStMan managers after their columns); the tiled ones keep theirs in
    // their headers.
    const auto* blob = std::get_if<tabledat::Blob>(&dm.blob);
    auto ism_name = dm.type_name == "IncrementalStMan" && blob ? tabledat::ism_blob_name(*blob) : std::nullopt;
    if (const auto* ssm_blob = std::get_if<tabledat::StandardStMan>(&dm.blob))
      info.name = ssm_blob->name;
    else if (ism_name)
      info.name = std::move(*ism_name);
    else if (dm.type_name == tsm::kTiledColumnStMan || dm.type_name == tsm::kTiledShapeStMan)
      info.name = std::move(tiled_name);
    else
      info.name = dm.type_name;

    ++counter;
    map.emplace_back(fmt::format("*{}", counter), std::move(info));
  }
  return map;
}

Status<TableDatError> apply_dminfo_in_place(std::string_view dir, const record::TableRecord& dminfo) {
  const Table old = TV_TRY(Table::open(absolute_dir(dir), true));
  TableDesc desc = old.desc().clone();
  if (auto applied = tabledesc::apply_dminfo(dminfo, desc.columns); !applied)
    return fail(storage_error(applied.error()));
  // A column bound anew must be one its new manager can hold: refused now, not by the
  // rewrite below.
  for (std::size_t column = 0; column < desc.columns.size(); ++column) {
    const ColumnDesc& was = old.desc().columns[column];
    const ColumnDesc& now = desc.columns[column];
    if (now.data_manager_type == was.data_manager_type && now.data_manager_group == was.data_manager_group) continue;
    if (auto refused = check_storable(desc, now); !refused)
      return fail(TableDatError::storage(refused.error().message()));
  }

  // Every cell must read before anything is written. The cells are only checked here, a
  // stretch of rows at a time: the rewrite below reads them again one data manager at a
  // time and keeps the files of managers whose columns did not move, so the table is
  // never held in memory as a whole.
  const std::uint64_t nrow = old.nrow();
  for (std::size_t column = 0; column < old.desc().columns.size(); ++column) {
    for (std::uint64_t start = 0; start < nrow; start += kRebindCheckRows) {
      if (auto values = old.getcol(column, start, std::min(kRebindCheckRows, nrow - start)); !values)
        return fail(TableDatError::storage(
            fmt::format("read column {}: {}", old.desc().columns[column].name, values.error().message())));
    }
  }

  WritableTable rebound = WritableTable::create(dir, std::move(desc));
  rebound.nrow = nrow;
  if (auto flushed = rebound.flush(); !flushed) return fail(storage_error(flushed.error()));
  return {};
}

}  // namespace tavorine::table
