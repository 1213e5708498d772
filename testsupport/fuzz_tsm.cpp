#include "fuzz_tsm.hpp"

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "storage/tsm.hpp"

namespace tavorine::fuzz {

namespace {

// Rows decoded per element type; enough to reach every cube of a small header.
constexpr std::uint64_t kMaxRows = 256;
// Data files given the tile bytes (each holds its own copy); further ones stay missing.
constexpr std::size_t kMaxDataFiles = 4;

void decode_cell(const tsm::TsmFile& file, tsm::DataType type, std::uint64_t row,
                 std::vector<std::uint8_t>& scratch) {
  auto place = file.cell_place(type, row);
  if (!place || !*place) return;
  const bool bits = type == tsm::DataType::Bool;
  if (place->value().is_direct()) {
    const tsm::TileLocation& loc = place->value().location();
    const auto bytes = file.location_bytes(loc);
    if (bits) {
      scratch.resize(loc.elements);
      (void)tsm::decode_bits_into(bytes, loc.bit_offset, scratch.data(), loc.elements);
    } else {
      (void)tsm::decode_tile_data(bytes, type, loc.elements, file.big_endian());
    }
    return;
  }
  const tsm::TiledCell& cell = place->value().tiled();
  if (bits) {
    cell.gather_bits(scratch);
  } else {
    cell.gather_bytes(scratch);
    (void)tsm::decode_tile_data(scratch, type, cell.elements, file.big_endian());
  }
}

}  // namespace

int fuzz_tsm(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::uint32_t header_length;
  std::memcpy(&header_length, data, 4);
  const std::span<const std::uint8_t> input(data + 4, size - 4);
  const std::size_t split = std::min<std::size_t>(header_length, input.size());
  auto header = tsm::parse_header(input.first(split));
  if (!header) return 0;
  (void)tsm::stored_tavorine_tile(*header);

  const std::span<const std::uint8_t> tiles = input.subspan(split);
  std::vector<tsm::TsmFile::DataFile> files;
  for (const tsm::TsmCube& cube : header->cubes) {
    if (cube.file_number < 0 || files.size() == kMaxDataFiles) continue;
    if (std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.number == cube.file_number; }))
      continue;
    files.push_back({cube.file_number, {}, std::vector<std::uint8_t>(tiles.begin(), tiles.end())});
  }
  std::vector<tsm::DataType> types{tsm::DataType::Bool, tsm::DataType::Float,
                                   tsm::DataType::DComplex, tsm::DataType::String};
  if (!header->data_types.empty()) types.push_back(header->data_types.front());
  const bool big_endian = (data[size - 1] & 1) != 0;
  const auto file = tsm::TsmFile::from_parts(std::move(*header), std::move(files), big_endian);

  std::vector<std::uint8_t> scratch;
  const std::uint64_t rows = std::min(file.header().row_count, kMaxRows);
  for (tsm::DataType type : types)
    for (std::uint64_t row = 0; row <= rows; ++row) decode_cell(file, type, row, scratch);
  return 0;
}

}  // namespace tavorine::fuzz
