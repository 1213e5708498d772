// Tables for the tests and the benchmark of the raw read road: one column of every type
// and storage form the road serves, in either byte order, with never-written cells,
// IncrementalStMan value runs, tiled rows outside every hypercube and tiled cells spread
// over several tiles. Header-only and free of the test framework, so the Python test
// hooks build the same tables.
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "table_fixture.hpp"

namespace tavorine::testing {

// Rows of the comparison table: three StandardStMan buckets of 32 rows.
inline constexpr std::uint64_t kRawRows = 70;
// Rows of the tiled columns from which no hypercube holds a cell.
inline constexpr std::uint64_t kRawUnstoredFrom = 61;

namespace raw_detail {

using record::ArrayData;
using record::ArrayValue;
using record::DataType;
using record::RecordValue;
using Cells = std::vector<std::optional<RecordValue>>;

// Cells made from the row number by `cell`.
template <class F>
Cells cells(std::uint64_t nrow, F&& cell) {
  Cells out;
  for (std::uint64_t r = 0; r < nrow; ++r) out.push_back(cell(static_cast<std::int64_t>(r)));
  return out;
}

// A TiledShapeStMan header keeps, per stretch of rows, the last row and the position in
// its cube; the header this system writes has one stretch. Moving its last row back to
// `last` leaves the rows after it outside every hypercube. The two values are the last
// u32 of the row map block and of the position block (each block: length, "Block",
// version, count 1, value: 25 bytes).
inline void end_row_map_at(std::vector<std::uint8_t>& header, std::uint32_t last) {
  constexpr std::size_t kBlock = 25;
  const auto put = [&](std::size_t at) {
    if (header.size() < at + 4 || header[at] != 0) throw std::logic_error("unexpected TiledShapeStMan header");
    for (int s = 0; s < 4; ++s) header[at + s] = static_cast<std::uint8_t>(last >> (24 - 8 * s));
  };
  put(header.size() - 4);                   // position map
  put(header.size() - 2 * kBlock - 4);      // row map
}

// A TiledColumnStMan of one column whose tiles hold part of a cell: tile cell shape
// `tile`, two rows per tile.
inline void add_split_tiled(TableFixture& fx, const FixtureColumn& column, const tsm::Shape& tile,
                            std::uint64_t nrow, bool big) {
  const std::uint32_t seq = fx.next_manager_seq();
  const tsm::Shape& shape = *column.desc.shape;
  constexpr std::uint64_t kRowsPerTile = 2;
  const auto layout = fixture_detail::check(
      tsm::tsm_layout_with_rows(shape, tile, column.desc.data_type, nrow, kRowsPerTile));
  tsm::TsmHeaderParams p;
  p.tile_cell_shape = tile;
  p.manager_type = std::string(tsm::kTiledColumnStMan);
  p.hypercolumn = column.desc.name + "_HC";
  p.cell_shape = shape;
  p.row_count = nrow;
  p.data_file_length = layout.file_length();
  p.rows_per_tile = kRowsPerTile;
  p.sequence_number = seq;
  p.element_type = column.desc.data_type;
  p.tiledstman_v1 = big;
  std::vector<std::uint8_t> tiles(layout.file_length(), 0);
  const auto composer =
      fixture_detail::check(tsm::TileComposer::make(shape, tile, column.desc.data_type, kRowsPerTile));
  for (std::uint64_t row = 0; row < nrow; ++row) {
    const auto cell = fixture_detail::check(
        tsm::tsm_encode_cell(big, column.desc.data_type, *column.cells[row]->get_if<ArrayValue>()));
    fixture_detail::check(composer.place(tiles, row, cell));
  }
  fx.manager(std::string(tsm::kTiledColumnStMan), {column.desc},
             {{"", fixture_detail::check(tsm::tsm_header(p))}, {"_TSM0", std::move(tiles)}});
}

}  // namespace raw_detail

// The comparison table: every column type the raw road serves.
//   StandardStMan  U8 I16 U16 I32 U32 I64 F32 F64 C64 C128 (scalars), DIRECT Int [3]
//                  (inline), WAVE DComplex [3, 2] and SPEC Float [4] (array file; every
//                  fifth WAVE cell never written)
//   IncrementalStMan  FLAG Bool, SCAN Int, TIME Double (runs over several buckets)
//   TiledColumnStMan  DATA Complex [4, 2]; SPLIT Short [6, 4] in tiles of [4, 3]
//   TiledShapeStMan   MASK Bool [5], MODEL Double [3]: rows from kRawUnstoredFrom outside
//                     every hypercube
inline TableFixture raw_comparison_table(bool big) {
  using namespace raw_detail;
  using C64 = std::complex<float>;
  using C128 = std::complex<double>;
  const std::uint64_t n = kRawRows;
  const auto shaped = [](std::string name, DataType type, std::string dm, std::vector<std::int64_t> shape,
                         bool direct = false) {
    return TableFixture::array(std::move(name), type, std::move(dm), std::move(shape), direct);
  };
  TableFixture fx(big, n);
  fx.ssm({
      {TableFixture::scalar("U8", DataType::UChar), cells(n, [](auto r) { return RecordValue(std::uint8_t(r * 7)); })},
      {TableFixture::scalar("I16", DataType::Short), cells(n, [](auto r) { return RecordValue(std::int16_t(-300 * r)); })},
      {TableFixture::scalar("U16", DataType::UShort), cells(n, [](auto r) { return RecordValue(std::uint16_t(1000 * r + 1)); })},
      {TableFixture::scalar("I32", DataType::Int), cells(n, [](auto r) { return RecordValue(std::int32_t(r * 3 - 70000)); })},
      {TableFixture::scalar("U32", DataType::UInt), cells(n, [](auto r) { return RecordValue(std::uint32_t(0xF0000000u + r)); })},
      {TableFixture::scalar("I64", DataType::Int64), cells(n, [](auto r) { return RecordValue(std::int64_t(r) << 40); })},
      {TableFixture::scalar("F32", DataType::Float), cells(n, [](auto r) { return RecordValue(0.25f * r - 3); })},
      {TableFixture::scalar("F64", DataType::Double), cells(n, [](auto r) { return RecordValue(1e300 / (r + 1)); })},
      {TableFixture::scalar("C64", DataType::Complex), cells(n, [](auto r) { return RecordValue(C64(r, -2.0f * r)); })},
      {TableFixture::scalar("C128", DataType::DComplex), cells(n, [](auto r) { return RecordValue(C128(r / 3.0, 1e-300)); })},
      {shaped("DIRECT", DataType::Int, "StandardStMan", {3}, true),
       cells(n, [](auto r) { return array_of<std::int32_t>({3}, {std::int32_t(r), std::int32_t(-r), std::int32_t(r * r)}); })},
      {shaped("WAVE", DataType::DComplex, "StandardStMan", {3, 2}),
       cells(n, [](auto r) -> std::optional<RecordValue> {
         if (r % 5 == 4) return std::nullopt;
         std::vector<C128> v;
         for (int k = 0; k < 6; ++k) v.emplace_back(r + k, -k);
         return array_of<C128>({2, 3}, v);
       })},
      {shaped("SPEC", DataType::Float, "StandardStMan", {4}),
       cells(n, [](auto r) { return array_of<float>({4}, {float(r), 0.5f, -float(r), 1e30f}); })},
  });
  fx.ism({{TableFixture::scalar("FLAG", DataType::Bool, "IncrementalStMan"),
           cells(n, [](auto r) { return RecordValue(r / 4 % 2 == 1); })},
          {TableFixture::scalar("SCAN", DataType::Int, "IncrementalStMan"),
           cells(n, [](auto r) { return RecordValue(std::int32_t(r / 9)); })},
          {TableFixture::scalar("TIME", DataType::Double, "IncrementalStMan"),
           cells(n, [](auto r) { return RecordValue(4.5e9 + double(r / 3)); })}},
         /*bucket_size=*/256);
  fx.tiled(tsm::kTiledColumnStMan, {shaped("DATA", DataType::Complex, "TiledColumnStMan", {4, 2}),
                                    cells(n, [](auto r) {
                                      std::vector<C64> v;
                                      for (int k = 0; k < 8; ++k) v.emplace_back(float(r), float(k));
                                      return array_of<C64>({2, 4}, v);
                                    })});
  add_split_tiled(fx,
                  {shaped("SPLIT", DataType::Short, "TiledColumnStMan", {6, 4}), cells(n, [](auto r) {
                     std::vector<std::int16_t> v;
                     for (int k = 0; k < 24; ++k) v.push_back(std::int16_t(r * 100 + k));
                     return array_of<std::int16_t>({4, 6}, v);
                   })},
                  {4, 3}, n, big);
  const auto unstored_from = [&](std::uint32_t seq) {
    raw_detail::end_row_map_at(fx.files()["table.f" + std::to_string(seq)],
                               static_cast<std::uint32_t>(kRawUnstoredFrom - 1));
  };
  std::uint32_t seq = fx.next_manager_seq();
  fx.tiled(tsm::kTiledShapeStMan, {shaped("MASK", DataType::Bool, "TiledShapeStMan", {5}), cells(n, [](auto r) {
                                     return array_of<record::BoolElem>(
                                         {5}, {r % 2 == 0, true, r % 3 == 0, false, r % 7 == 1});
                                   })});
  unstored_from(seq);
  seq = fx.next_manager_seq();
  fx.tiled(tsm::kTiledShapeStMan, {shaped("MODEL", DataType::Double, "TiledShapeStMan", {3}), cells(n, [](auto r) {
                                     return array_of<double>({3}, {double(r), -0.5, double(r) * 1e-3});
                                   })});
  unstored_from(seq);
  return fx;
}

// One StandardStMan array column SPEC, Float [4], whose cells in the array file hold
// other element counts than the description: row 0 six elements, row 1 two, row 2 four.
inline TableFixture raw_mismatched_cells_table() {
  TableFixture fx(false, 3);
  fx.ssm({{TableFixture::array("SPEC", record::DataType::Float, "StandardStMan", std::vector<std::int64_t>{4}),
           {array_of<float>({6}, {1, 2, 3, 4, 5, 6}), array_of<float>({2}, {7, 8}),
            array_of<float>({4}, {9, 10, 11, 12})}}});
  return fx;
}

// A table of `ncolumns` Double scalar columns "D0", "D1", ... in one StandardStMan, the
// value of row r in column c being r + c / 10.
inline TableFixture raw_bench_scalars(bool big, std::uint64_t nrow, int ncolumns) {
  TableFixture fx(big, nrow);
  std::vector<FixtureColumn> columns;
  for (int c = 0; c < ncolumns; ++c) {
    columns.push_back({TableFixture::scalar("D" + std::to_string(c), record::DataType::Double),
                       raw_detail::cells(nrow, [c](auto r) { return record::RecordValue(double(r) + c / 10.0); })});
  }
  fx.ssm(columns);
  return fx;
}

// A table of one TiledColumnStMan Complex column "VIS" of cells [4, 64] (NumPy order).
inline TableFixture raw_bench_tiled(bool big, std::uint64_t nrow) {
  using C64 = std::complex<float>;
  TableFixture fx(big, nrow);
  std::vector<C64> cell(256);
  fx.tiled(tsm::kTiledColumnStMan,
           {TableFixture::array("VIS", record::DataType::Complex, "TiledColumnStMan", std::vector<std::int64_t>{64, 4}),
            raw_detail::cells(nrow, [&](auto r) {
              for (std::size_t k = 0; k < cell.size(); ++k) cell[k] = C64(float(r), float(k));
              return array_of<C64>({4, 64}, cell);
            })});
  return fx;
}

}  // namespace tavorine::testing
