#include "fuzz_tsm.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "fuzz_write.hpp"
#include "storage/tsm.hpp"
#include "table_fixture.hpp"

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

// Rows and elements of a table the written header may stand in: the write is to stay quick.
constexpr std::uint64_t kMaxWrittenRows = 256;
constexpr std::uint64_t kMaxWrittenElements = std::uint64_t{1} << 16;

// The directory the header is written into as a table's, made once and removed at exit.
const std::string& table_dir() {
  static const struct Dir {
    std::string path;
    Dir() {
      const char* base = std::getenv("TMPDIR");
      path = std::string(base && *base ? base : "/tmp") + "/tavorine-fuzz-tsm-XXXXXX";
      if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    ~Dir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } dir;
  return dir.path;
}

// A header that parses is also the tiled manager of a table whose one column has the
// header's type, the cell shape of its data cube and its row count, with the input's
// tiles: what opens is written once more (write_one_row), so a damaged manager is never
// rewritten larger or with other values.
void write_as_table(const tsm::TsmHeader& header, std::span<const std::uint8_t> header_bytes,
                    std::span<const std::uint8_t> tiles, bool big_endian) {
  const bool shape_stman = header.manager_type == tsm::kTiledShapeStMan;
  if (!shape_stman && header.manager_type != tsm::kTiledColumnStMan) return;
  const std::size_t k = shape_stman ? 1 : 0;
  if (header.data_types.size() != 1 || !tsm::is_tileable(header.data_types[0]) || header.cubes.size() <= k ||
      header.row_count > kMaxWrittenRows)
    return;
  const auto& cube = header.cubes[k].cube_shape;
  if (cube.size() < 2) return;
  std::vector<std::int64_t> cell(cube.begin(), cube.end() - 1);
  std::uint64_t elements = std::max<std::uint64_t>(header.row_count, 1);
  for (const std::int64_t e : cell) {
    if (e < 1 || __builtin_mul_overflow(elements, static_cast<std::uint64_t>(e), &elements) ||
        elements > kMaxWrittenElements)
      return;
  }
  const std::string manager(header.manager_type);
  testing::TableFixture fx(big_endian, header.row_count);
  fx.tiled(manager, {testing::TableFixture::array("DATA", header.data_types[0], manager, cell), {}});
  const std::string& dir = table_dir();
  for (const auto& entry : std::filesystem::directory_iterator(dir)) std::filesystem::remove(entry.path());
  fx.write(dir);
  const std::vector<std::uint8_t> header_file(header_bytes.begin(), header_bytes.end());
  testing::TableFixture::write_file(dir + "/table.f0", header_file);
  testing::TableFixture::write_file(dir + "/table.f0_TSM" + std::to_string(k),
                                    std::vector<std::uint8_t>(tiles.begin(), tiles.end()));
  write_one_row(dir, kMaxWrittenRows);
  put_first_cells(dir, kMaxWrittenRows);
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
  write_as_table(*header, input.first(split), tiles, big_endian);
  const auto file = tsm::TsmFile::from_parts(std::move(*header), std::move(files), big_endian);

  std::vector<std::uint8_t> scratch;
  const std::uint64_t rows = std::min(file.header().row_count, kMaxRows);
  for (tsm::DataType type : types)
    for (std::uint64_t row = 0; row <= rows; ++row) decode_cell(file, type, row, scratch);
  return 0;
}

}  // namespace tavorine::fuzz
