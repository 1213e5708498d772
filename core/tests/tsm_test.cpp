#include "storage/tsm.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <bit>
#include <chrono>
#include <complex>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fuzz_tsm.hpp"
#include "storage/stman_bytes.hpp"
#include "values/flag_bits.hpp"

namespace {

using namespace tavorine;
using tsm::DataType;
using tsm::Shape;
using tsm::TsmError;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSeq = 3;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tsm_test_XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The error of a result (checked: a success reads as no error, never as garbage).
template <class T>
std::string message_of(const tsm::TsmResult<T>& r) {
  return r ? std::string("no error") : r.error().message();
}
template <class T>
std::optional<TsmError::Kind> kind_of(const tsm::TsmResult<T>& r) {
  if (r) return std::nullopt;
  return r.error().kind();
}

std::string tile_file_name(int number) { return "table.f" + std::to_string(kSeq) + "_TSM" + std::to_string(number); }

// A header as any writer may lay it out: versions, absent file slots, cube versions,
// cube values records with content, maps.
struct CubeSpec {
  CubeSpec(Shape cube, Shape tile, std::int32_t file = 0, std::uint64_t offset = 0,
           std::uint32_t version = 1, std::optional<std::int32_t> dims = std::nullopt)
      : cube(std::move(cube)), tile(std::move(tile)), file(file), offset(offset), version(version), dims(dims) {}
  Shape cube, tile;
  std::int32_t file;
  std::uint64_t offset;
  std::uint32_t version;
  std::optional<std::int32_t> dims;  // default: the cube shape's length
};

struct HeaderSpec {
  std::string type = "TiledColumnStMan";
  std::uint32_t version = 2;
  std::uint64_t rows = 0;
  std::vector<std::int32_t> types = {7};
  std::vector<std::optional<tsm::TsmTileFile>> files = {tsm::TsmTileFile{0, 0}};
  std::vector<CubeSpec> cubes;
  std::optional<std::uint64_t> cube_count;  // default: the number of cubes given
  std::uint32_t map_count = 0;
  std::vector<std::uint32_t> row_map, cube_map, position_map;
};

void put_shape(aipsio::Writer& w, const Shape& s) {
  w.put_object_start("IPosition", 2);
  w.put_u32(static_cast<std::uint32_t>(s.size()));
  for (auto e : s) w.put_i64(e);
  w.put_object_end();
}

Bytes header_bytes(const HeaderSpec& h) {
  aipsio::Writer w(false);
  const bool wide = h.version >= 3;
  auto count = [&](std::uint64_t v) { wide ? w.put_u64(v) : w.put_u32(static_cast<std::uint32_t>(v)); };
  w.put_u32(aipsio::kMagic);
  w.put_object_start(h.type, 1);
  if (h.type != "TiledShapeStMan") put_shape(w, {});
  w.put_object_start("TiledStMan", h.version);
  if (h.version >= 2) w.put_u8(1);  // byte-order flag: ignored by the reader
  w.put_u32(kSeq);
  count(h.rows);
  w.put_u32(static_cast<std::uint32_t>(h.types.size()));
  for (auto t : h.types) w.put_i32(t);
  w.put_string("Data");
  w.put_u32(0);
  w.put_i32(h.cubes.empty() ? 0 : static_cast<std::int32_t>(h.cubes[0].cube.size()));
  count(h.files.size());
  for (const auto& f : h.files) {
    w.put_u8(f ? 1 : 0);
    if (!f) continue;
    w.put_u32(2);
    w.put_u32(f->sequence);
    w.put_u64(f->length);
  }
  count(h.cube_count.value_or(h.cubes.size()));
  for (const auto& c : h.cubes) {
    w.put_u32(c.version);
    w.put_object_start("Record", 1);  // contents are never parsed
    w.put_string("some field");
    w.put_u64(0x1234);
    w.put_object_end();
    w.put_u8(1);
    w.put_i32(c.dims.value_or(static_cast<std::int32_t>(c.cube.size())));
    put_shape(w, c.cube);
    put_shape(w, c.tile);
    w.put_i32(c.file);
    c.version == 1 ? w.put_u32(static_cast<std::uint32_t>(c.offset)) : w.put_u64(c.offset);
  }
  w.put_object_end();
  if (h.type == "TiledShapeStMan") {
    put_shape(w, {});
    w.put_u32(h.map_count);
    for (const auto* map : {&h.row_map, &h.cube_map, &h.position_map}) {
      w.put_object_start("Block", 1);
      w.put_u32(static_cast<std::uint32_t>(map->size()));
      for (auto v : *map) w.put_u32(v);
      w.put_object_end();
    }
  }
  w.put_object_end();
  return std::move(w).take();
}

tsm::TsmFile file_of(const HeaderSpec& spec, std::vector<std::pair<int, Bytes>> data,
                     bool big_endian = false) {
  auto header = tsm::parse_header(header_bytes(spec));
  if (!header) ADD_FAILURE() << message_of(header);
  std::vector<tsm::TsmFile::DataFile> files;
  for (auto& [number, bytes] : data) files.push_back({number, {}, std::move(bytes)});
  return tsm::TsmFile::from_parts(header ? std::move(*header) : tsm::TsmHeader{}, std::move(files), big_endian);
}

// Reads one cell the way the engine does: values in cell order, nothing for no cube.
tsm::TsmResult<std::optional<record::ArrayData>> read_cell(const tsm::TsmFile& f, DataType type,
                                                            std::uint64_t row) {
  auto place = TV_TRY(f.cell_place(type, row));
  if (!place) return std::nullopt;
  const bool bits = type == DataType::Bool;
  std::vector<std::uint8_t> flags;
  Bytes scratch;
  if (place->is_direct()) {
    const auto& loc = place->location();
    const auto bytes = f.location_bytes(loc);
    if (!bits) return TV_TRY(tsm::decode_tile_data(bytes, type, loc.elements, f.big_endian()));
    flags.resize(loc.elements);
    EXPECT_TRUE(tsm::decode_bits_into(bytes, loc.bit_offset, flags.data(), loc.elements));
  } else {
    const auto& cell = place->tiled();
    if (!bits) {
      cell.gather_bytes(scratch);
      return TV_TRY(tsm::decode_tile_data(scratch, type, cell.elements, f.big_endian()));
    }
    // Both ways the engine and the raw fill unpack split Bool cells must agree.
    cell.gather_bits(scratch);
    flags.resize(cell.elements);
    EXPECT_TRUE(tsm::decode_bits_into(scratch, 0, flags.data(), cell.elements));
    std::vector<std::uint8_t> direct(cell.elements, 9);
    cell.unpack_bits(direct.data());
    EXPECT_EQ(direct, flags);
  }
  return record::ArrayData(std::vector<types::BoolElem>(flags.begin(), flags.end()));
}

// ---------------------------------------------------------------------------------------
// Tile runs and bits

TEST(TsmRuns, CoverCellsAsWorkedOut) {
  struct Case {
    Shape cell, tile;
    std::size_t runs;
    std::uint64_t tiles;
    std::vector<std::uint64_t> lengths;  // checked when not empty
  };
  const Case cases[] = {
      {{4, 6}, {2, 3}, 12, 4, {}},
      {{4, 6}, {4, 3}, 2, 2, {12, 12}},
      {{5}, {2}, 3, 3, {2, 2, 1}},
      {{3, 4, 2}, {3, 4, 1}, 2, 2, {12, 12}},
      {{0, 4}, {1, 1}, 0, 0, {}},
  };
  for (const auto& c : cases) {
    const auto runs = tsm::tile_runs(c.cell, c.tile);
    EXPECT_EQ(runs.size(), c.runs);
    std::uint64_t covered = 0, tiles = 0;
    std::vector<std::uint64_t> lengths;
    for (const auto& r : runs) {
      covered += r.length;
      tiles = std::max(tiles, r.tile + 1);
      lengths.push_back(r.length);
    }
    EXPECT_EQ(covered, c.cell[0] * (c.cell.size() > 1 ? c.cell[1] : 1) * (c.cell.size() > 2 ? c.cell[2] : 1));
    EXPECT_EQ(tiles, c.tiles);
    if (!c.lengths.empty()) {
      EXPECT_EQ(lengths, c.lengths);
    }
  }
  // Tile 1 of a [5] cell in tiles of [2] holds cell elements 2 and 3 at the tile's start.
  EXPECT_EQ(tsm::tile_runs(Shape{5}, Shape{2})[1], (tsm::TileRun{1, 0, 2, 2}));
  // The second row of tile 3 (g = [1, 1]) of a [4, 6] cell in [2, 3] tiles.
  EXPECT_EQ(tsm::tile_runs(Shape{4, 6}, Shape{2, 3})[10], (tsm::TileRun{3, 2, 18, 2}));
}

std::uint8_t bit_of(const Bytes& b, std::uint64_t k) { return (b[k / 8] >> (k % 8)) & 1; }

TEST(TsmBits, CopiesMatchBitByBitReference) {
  Bytes src(9);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(0x9D * (i + 1) + 0x35);
  for (std::uint64_t from = 0; from < 12; ++from) {
    for (std::uint64_t count = 0; from + count <= 72; count += 5) {
      std::vector<std::uint8_t> flags(count, 7);
      ASSERT_TRUE(tsm::decode_bits_into(src, from, flags.data(), count));
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(flags[i], bit_of(src, from + i)) << from << " " << i;
      for (std::uint64_t to : {0u, 3u, 8u, 13u}) {
        Bytes dest(12, 0);
        ASSERT_TRUE(tsm::or_bits_from(dest, to, src, from, count));
        for (std::uint64_t k = 0; k < 96; ++k) {
          const bool inside = k >= to && k < to + count;
          ASSERT_EQ(bit_of(dest, k), inside ? bit_of(src, from + k - to) : 0) << from << " " << to << " " << count;
        }
        Bytes packed(12, 0);
        ASSERT_TRUE(tsm::or_bits_at(packed, flags, to));
        ASSERT_EQ(packed, dest);
      }
    }
  }
  // Longer runs go through the wide unpacking loop and its tail; nothing past the run is
  // written.
  Bytes longer(41);
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = static_cast<std::uint8_t>(0x9D * (i + 3) + 0x35);
  for (std::uint64_t from : {0u, 3u, 8u}) {
    for (std::uint64_t count = 24; from + count <= 8 * longer.size(); count += 7) {
      std::vector<std::uint8_t> flags(count + 40, 7);
      ASSERT_TRUE(tsm::decode_bits_into(longer, from, flags.data(), count));
      for (std::uint64_t i = 0; i < count; ++i) ASSERT_EQ(flags[i], bit_of(longer, from + i)) << from << " " << i;
      for (std::uint64_t i = count; i < flags.size(); ++i) ASSERT_EQ(flags[i], 7) << from << " " << count;
    }
  }
  // or_bytes_at: whole bytes at a bit offset, the high part spilling into the next byte.
  Bytes dest(3, 0);
  ASSERT_TRUE(tsm::or_bytes_at(dest, Bytes{0xFF, 0x01}, 4));
  EXPECT_EQ(dest, (Bytes{0xF0, 0x1F, 0x00}));
}

// Packing puts flag i at bit i % 8 of byte i / 8 (any byte but zero a true flag, as
// NumPy may hold them), at every length either side of the wide kernels' threshold and
// steps, and leaves the byte after the run alone; unpacking gives the flags back as 0
// or 1.
TEST(TsmBits, PackedFlagsMatchBitByBitReference) {
  constexpr std::uint8_t kTrue[] = {1, 2, 0x80, 0xFF};
  for (std::size_t n : {1u, 7u, 8u, 9u, 31u, 33u, 255u, 256u, 257u, 287u, 288u, 300u, 1031u}) {
    std::vector<std::uint8_t> stored(n), flags(n);
    for (std::size_t i = 0; i < n; ++i) {
      flags[i] = ((i * 7919 + n) >> 3) % 3 == 0;
      stored[i] = flags[i] ? kTrue[i % 4] : 0;
    }
    Bytes packed((n + 7) / 8 + 1, 0xA5);
    flag_bits::pack_flags(stored.data(), n, packed.data());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bit_of(packed, i), flags[i]) << n << " " << i;
    for (std::size_t i = n; i % 8 != 0; ++i) ASSERT_EQ(bit_of(packed, i), 0) << n << " " << i;
    EXPECT_EQ(packed.back(), 0xA5) << n;
    std::vector<std::uint8_t> back((n + 7) / 8 * 8, 7);
    flag_bits::unpack_flags_whole_bytes(packed.data(), n, back.data());
    EXPECT_TRUE(std::equal(flags.begin(), flags.end(), back.begin())) << n;
  }
}

TEST(TsmBits, OutOfRangeChangesNothing) {
  Bytes dest(2, 0);
  const Bytes src{0xFF, 0xFF};
  std::uint8_t flags[17];
  EXPECT_FALSE(tsm::decode_bits_into(src, 1, flags, 16));
  EXPECT_FALSE(tsm::decode_bits_into(src, UINT64_MAX, flags, 2));
  EXPECT_FALSE(tsm::or_bits_from(dest, 9, src, 0, 8));
  EXPECT_FALSE(tsm::or_bits_from(dest, 0, src, 9, 8));
  EXPECT_FALSE(tsm::or_bytes_at(dest, src, 1));  // the last byte's high bit has no room
  EXPECT_FALSE(tsm::or_bits_at(dest, Bytes(17, 1), 0));
  EXPECT_EQ(dest, (Bytes{0, 0}));
  // Zero bits that would spill past the end are no reason to refuse.
  EXPECT_TRUE(tsm::or_bytes_at(dest, Bytes{0x01, 0x01}, 1));
  EXPECT_EQ(dest, (Bytes{0x02, 0x02}));
}

TEST(TsmBits, HandMadeCellStaysInsideItsBytes) {
  // Runs that do not fit the data (here the first one, not the last) are dropped.
  const std::vector<tsm::TileRun> runs{{5, 0, 0, 2}, {0, 0, 2, 2}};
  const Bytes data{1, 2, 3, 4};
  tsm::TiledCell cell{runs, data, 4, 1, 0, 2, 0, 0, false};
  Bytes out;
  cell.gather_bytes(out);
  EXPECT_EQ(out, (Bytes{0, 0, 1, 2}));
  cell.bits = true;
  cell.gather_bits(out);
  EXPECT_EQ(out, (Bytes{0x04}));
  std::uint8_t flags[4];
  cell.unpack_bits(flags);
  EXPECT_EQ(Bytes(flags, flags + 4), (Bytes{0, 0, 1, 0}));
}

// ---------------------------------------------------------------------------------------
// Decoding

TEST(TsmDecode, ByteOrderAndErrors) {
  // Big-endian Complex: each 4-byte half swapped on its own, real part first.
  Bytes be;
  for (float part : {1.0f, 2.0f, -0.5f, 4.0f}) {
    const auto bits = std::bit_cast<std::uint32_t>(part);
    for (int s = 24; s >= 0; s -= 8) be.push_back(static_cast<std::uint8_t>(bits >> s));
  }
  auto c = tsm::decode_tile_data(be, DataType::Complex, 2, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, record::ArrayData(std::vector<std::complex<float>>{{1, 2}, {-0.5f, 4}}));
  auto i = tsm::decode_tile_data(Bytes{0, 0, 0, 42, 1, 0, 0, 0}, DataType::Int, 2, true);
  EXPECT_EQ(*i, record::ArrayData(std::vector<std::int32_t>{42, 0x01000000}));
  auto ch = tsm::decode_tile_data(Bytes{200, 7}, DataType::Char, 2, false);
  EXPECT_EQ(*ch, record::ArrayData(std::vector<std::uint8_t>{200, 7}));
  auto none = tsm::decode_tile_data({}, DataType::Double, 0, true);  // empty cells
  EXPECT_EQ(*none, record::ArrayData(std::vector<double>{}));

  auto short_data = tsm::decode_tile_data(Bytes(36), DataType::Int, 10, false);
  ASSERT_FALSE(short_data);
  EXPECT_EQ(message_of(short_data), "buffer too short: need 40 bytes at offset 0, have 36");
  auto text = tsm::decode_tile_data(Bytes(8), DataType::String, 1, false);
  ASSERT_FALSE(text);
  EXPECT_EQ(message_of(text), "unsupported tiled element type String");
}

// ---------------------------------------------------------------------------------------
// Header parsing and open

TEST(TsmHeader, ParsesEveryVersionForm) {
  struct Case {
    std::uint32_t version;
    std::uint32_t cube_version;
    std::uint64_t offset;
  };
  for (const Case c : {Case{1, 1, 7}, Case{2, 0, 1ull << 33}, Case{3, 2, 9}}) {
    HeaderSpec spec;
    spec.version = c.version;
    spec.rows = c.version >= 3 ? (1ull << 40) : 10;
    spec.types = {7, 29};
    spec.files = {std::nullopt, tsm::TsmTileFile{4096, 1}};
    spec.cubes = {{{3, 4, 10}, {3, 4, 5}, 1, c.offset, c.cube_version}};
    auto h = tsm::parse_header(header_bytes(spec));
    ASSERT_TRUE(h) << message_of(h);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ(h->row_count, spec.rows);
    EXPECT_EQ(h->sequence_number, kSeq);
    EXPECT_EQ(h->data_types, (std::vector<DataType>{DataType::Float, DataType::Int64}));
    EXPECT_EQ(h->hypercolumn, "Data");
    EXPECT_EQ(h->files, (std::vector<tsm::TsmTileFile>{{4096, 1}}));
    ASSERT_EQ(h->cubes.size(), 1u);
    EXPECT_EQ(h->cubes[0].offset, c.offset);
    EXPECT_EQ(h->cubes[0].tile_shape, (Shape{3, 4, 5}));
    EXPECT_EQ(h->cubes[0].file_number, 1);
  }
}

TEST(TsmHeader, ShapeStManMapsAndOverlongBlocks) {
  HeaderSpec spec;
  spec.type = "TiledShapeStMan";
  spec.rows = 10;
  spec.map_count = 1;
  // Blocks longer than the count: the extra values are passed over.
  spec.row_map = {9, 100};
  spec.cube_map = {1, 100};
  spec.position_map = {9, 100};
  spec.cubes = {{{}, {}, -1}, {{2, 10}, {2, 10}, 1}};
  auto h = tsm::parse_header(header_bytes(spec));
  ASSERT_TRUE(h) << message_of(h);
  EXPECT_EQ(h->row_map, std::vector<std::uint32_t>{9});
  EXPECT_EQ(h->cube_map, std::vector<std::uint32_t>{1});
  EXPECT_EQ(h->position_map, std::vector<std::uint32_t>{9});
}

TEST(TsmHeader, Errors) {
  auto message = [](const Bytes& bytes) {
    return message_of(tsm::parse_header(bytes));
  };
  HeaderSpec ism;
  ism.type = "IncrementalStMan";
  EXPECT_EQ(message(header_bytes(ism)), R"(unexpected object type "IncrementalStMan", expected "TiledColumnStMan")");
  HeaderSpec bad_type;
  bad_type.types = {31};
  EXPECT_EQ(message(header_bytes(bad_type)), "unknown DataType value 31");

  HeaderSpec ok;
  ok.cubes = {{{3, 10}, {3, 5}}};
  Bytes bytes = header_bytes(ok);
  bytes.resize(bytes.size() - 3);
  EXPECT_EQ(message(bytes).rfind("buffer too short", 0), 0u) << message(bytes);
  // A cube count far beyond the data ends in truncation, not in a reservation.
  HeaderSpec many;
  many.version = 3;
  many.cubes = {{{3, 10}, {3, 5}}};
  many.cube_count = 1ull << 60;
  EXPECT_EQ(message(header_bytes(many)).rfind("buffer too short", 0), 0u);
}

TEST(TsmOpen, MissingTileFileOnlyForEmptyCubes) {
  for (std::int64_t rows : {0, 5}) {
    TempDir dir;
    HeaderSpec spec;
    spec.rows = static_cast<std::uint64_t>(rows);
    spec.cubes = {{{3, rows}, {3, 5}}};
    write_file(dir.path / ("table.f" + std::to_string(kSeq)), header_bytes(spec));
    auto f = tsm::TsmFile::open(dir.path, kSeq, false);
    if (rows == 0) {
      ASSERT_TRUE(f) << message_of(f);
      EXPECT_TRUE(f->data_files().empty());
      EXPECT_FALSE(f->geometry()[0].has_data);
    } else {
      ASSERT_FALSE(f);
      EXPECT_EQ(message_of(f),
                (dir.path / tile_file_name(0)).string() + ": No such file or directory");
    }
  }
  TempDir empty;
  auto none = tsm::TsmFile::open(empty.path, kSeq, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(kind_of(none), TsmError::Kind::File);
}

// ---------------------------------------------------------------------------------------
// Cell places

TEST(TsmCellPlace, WorkedOffsets) {
  struct Case {
    Shape cube, tile;
    DataType type;
    std::uint64_t data, row;
    tsm::TileLocation expected;
  };
  const Case cases[] = {
      {{3, 4, 10}, {3, 4, 5}, DataType::Float, 480, 7, {336, 48, 0, 12, 0}},
      {{3, 4, 10}, {3, 4, 4}, DataType::Float, 576, 9, {432, 48, 0, 12, 0}},
      {{3, 16}, {3, 8}, DataType::Bool, 6, 5, {1, 2, 7, 3, 0}},
  };
  for (const auto& c : cases) {
    HeaderSpec spec;
    spec.rows = static_cast<std::uint64_t>(c.cube.back());
    spec.cubes = {{c.cube, c.tile}};
    const auto f = file_of(spec, {{0, Bytes(c.data)}});
    auto place = f.cell_place(c.type, c.row);
    ASSERT_TRUE(place && *place) << message_of(place);
    ASSERT_TRUE((*place)->is_direct());
    EXPECT_EQ((*place)->location(), c.expected);
    EXPECT_EQ(f.location_bytes((*place)->location()).size(), c.expected.length);
  }
}

TEST(TsmCellPlace, BigEndianTilesAndSplitCells) {
  // Cube [2, 2, 3] in tiles [1, 2, 2] of Short: two tiles per cell, D = 8 bytes.
  HeaderSpec spec;
  spec.rows = 3;
  spec.cubes = {{{2, 2, 3}, {1, 2, 2}}};
  Bytes data(32);
  for (std::size_t i = 0; i < data.size(); i += 2) data[i + 1] = static_cast<std::uint8_t>(i / 2);
  const auto f = file_of(spec, {{0, data}}, /*big_endian=*/true);
  EXPECT_TRUE(f.geometry()[0].split);
  EXPECT_EQ(f.geometry()[0].tiles_per_cell, 2u);
  // Row 2 is row 0 of the second row of tiles (bytes 16..31): element (p0, p1) lies in
  // tile p0 at p1.
  auto cell = read_cell(f, DataType::Short, 2);
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ(**cell, record::ArrayData(std::vector<std::int16_t>{8, 12, 9, 13}));
  // Row 3 would lie in the padding of the last row of tiles; the row count refuses it.
  EXPECT_EQ(kind_of(f.cell_place(DataType::Short, 3)), TsmError::Kind::RowOutsideData);
}

TEST(TsmCellPlace, ShapeStManMaps) {
  HeaderSpec spec;
  spec.type = "TiledShapeStMan";
  spec.rows = 12;  // rows 10 and 11 lie in no cube
  spec.map_count = 1;
  spec.row_map = {9};
  spec.cube_map = {1};
  spec.position_map = {9};
  spec.files = {std::nullopt, tsm::TsmTileFile{80, 1}};
  spec.cubes = {{{}, {}, -1}, {{2, 10}, {2, 10}, 1}};
  const auto f = file_of(spec, {{1, Bytes(80)}});
  for (std::uint64_t r = 0; r < 10; ++r) {
    auto place = f.cell_place(DataType::Float, r);
    ASSERT_TRUE(place && *place);
    EXPECT_EQ((*place)->cube, &f.header().cubes[1]);
    EXPECT_EQ((*place)->location().offset, r * 8);
  }
  EXPECT_FALSE(*f.cell_place(DataType::Float, 10));
  EXPECT_EQ(message_of(f.cell_place(DataType::Float, 12)), "row 12 outside the 12 rows of the tiled data");

  // A position beyond the cube's rows would read bytes of another cube's rows, present in
  // this longer file.
  spec.position_map = {10};
  EXPECT_EQ(kind_of(file_of(spec, {{1, Bytes(160)}}).cell_place(DataType::Float, 9)),
            TsmError::Kind::RowOutsideData);
  // A map pointing at the empty cube, or at a cube that does not exist, holds nothing.
  for (std::uint32_t cube : {0u, 5u}) {
    spec.position_map = {9};
    spec.cube_map = {cube};
    EXPECT_FALSE(*file_of(spec, {{1, Bytes(80)}}).cell_place(DataType::Float, 3));
  }
}

TEST(TsmCellPlace, ColumnStManWalksCubes) {
  HeaderSpec spec;
  spec.rows = 9;
  spec.files = {tsm::TsmTileFile{0, 0}, tsm::TsmTileFile{0, 1}};
  spec.cubes = {{{2, 3}, {2, 3}, 0}, {{2, 0}, {2, 1}, 0}, {{2, 4}, {2, 2}, 1, 16}};
  const auto f = file_of(spec, {{0, Bytes(24)}, {1, Bytes(48)}});
  auto place = f.cell_place(DataType::Float, 4);
  ASSERT_TRUE(place && *place);
  EXPECT_EQ((*place)->cube, &f.header().cubes[2]);
  EXPECT_EQ((*place)->location(), (tsm::TileLocation{16 + 8, 8, 0, 2, 1}));
  EXPECT_FALSE(*f.cell_place(DataType::Float, 8));  // beyond the 7 rows the cubes hold
}

// Rows in one stretch of the row map lie at consecutive positions of one cube; rows of
// two stretches need not, whatever the positions of the two ends.
TEST(TsmCellPlace, RowsInOneStretch) {
  HeaderSpec shape;
  shape.type = "TiledShapeStMan";
  shape.rows = 10;
  shape.map_count = 2;
  shape.row_map = {4, 9};
  shape.cube_map = {1, 1};
  shape.position_map = {9, 4};  // rows 0-4 at positions 5-9, rows 5-9 at 0-4
  shape.files = {std::nullopt, tsm::TsmTileFile{80, 1}};
  shape.cubes = {{{}, {}, -1}, {{2, 10}, {2, 10}, 1}};
  HeaderSpec column;  // the three cubes of ColumnStManWalksCubes: rows 0-2 and 3-6
  column.rows = 9;
  column.files = {tsm::TsmTileFile{0, 0}, tsm::TsmTileFile{0, 1}};
  column.cubes = {{{2, 3}, {2, 3}, 0}, {{2, 0}, {2, 1}, 0}, {{2, 4}, {2, 2}, 1, 16}};
  HeaderSpec unordered = shape;  // a damaged map whose last rows do not ascend
  unordered.row_map = {9, 4};
  const auto by_shape = file_of(shape, {{1, Bytes(80)}});
  const auto by_column = file_of(column, {{0, Bytes(24)}, {1, Bytes(48)}});
  const auto damaged = file_of(unordered, {{1, Bytes(80)}});
  struct Case {
    const tsm::TsmFile* file;
    std::uint64_t row, count;
    bool one;
  };
  const Case cases[] = {
      {&by_shape, 0, 5, true},   {&by_shape, 5, 5, true},  {&by_shape, 3, 3, false}, {&by_shape, 0, 10, false},
      {&by_shape, 9, 1, true},   {&by_shape, 9, 2, false}, {&by_shape, 0, 0, false}, {&by_column, 0, 3, true},
      {&by_column, 3, 4, true},  {&by_column, 2, 2, false}, {&by_column, 6, 3, false},
      {&damaged, 0, 2, false},   {&damaged, 7, 1, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.file->rows_in_one_stretch(c.row, c.count), c.one) << c.row << " + " << c.count;
  }
}

TEST(TsmCellPlace, CellStManOneCubePerRow) {
  // Row r is cube r; every axis is a cell axis. Cube 1 has no shape: its row holds nothing.
  HeaderSpec spec;
  spec.type = "TiledCellStMan";
  spec.rows = 3;
  spec.cubes = {{{2, 3}, {2, 3}, 0, 0}, {{}, {}, -1}, {{3, 2}, {2, 2}, 0, 24}};
  Bytes data(24 + 32);
  for (std::size_t i = 0; i < data.size(); i += 4) data[i] = static_cast<std::uint8_t>(i / 4);
  const auto f = file_of(spec, {{0, data}});
  auto first = f.cell_place(DataType::Int, 0);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->location(), (tsm::TileLocation{0, 24, 0, 6, 0}));
  EXPECT_FALSE(*f.cell_place(DataType::Int, 1));
  // Cube 2: [3, 2] in tiles of [2, 2]: tile 0 holds elements (0..1, 0..1), tile 1 (2, 0..1).
  auto split = read_cell(f, DataType::Int, 2);
  ASSERT_TRUE(split && *split) << message_of(split);
  EXPECT_EQ(**split, record::ArrayData(std::vector<std::int32_t>{6, 7, 10, 8, 9, 12}));
}

TEST(TsmCellPlace, RefusesWhatTheDataCannotHold) {
  struct Case {
    const char* what;
    CubeSpec cube;
    std::uint64_t data;
    DataType type;
    TsmError::Kind kind;
  };
  const Case cases[] = {
      {"no data file", {{3, 10}, {3, 5}, -1}, 0, DataType::Float, TsmError::Kind::RowOutsideData},
      {"short data file", {{3, 10}, {3, 5}}, 100, DataType::Float, TsmError::Kind::RowOutsideData},
      {"short split data", {{4, 10}, {3, 5}}, 60, DataType::Float, TsmError::Kind::RowOutsideData},
      {"zero tile", {{3, 10}, {3, 0}}, 1000, DataType::Float, TsmError::Kind::BadGeometry},
      {"dims differ", {{3, 10}, {3, 5}, 0, 0, 1, 3}, 1000, DataType::Float, TsmError::Kind::BadGeometry},
      {"negative cell", {{-3, 10}, {2, 5}}, 1000, DataType::Float, TsmError::Kind::BadGeometry},
      {"wrapped product", {{1ll << 40, 1ll << 40, 10}, {1, 1, 1}}, 1000, DataType::Float,
       TsmError::Kind::BadGeometry},
      {"wrapped offset", {{3, 10}, {3, 5}, 0, UINT64_MAX - 8, 2}, 1000, DataType::Float,
       TsmError::Kind::RowOutsideData},
      {"string column", {{3, 10}, {3, 5}}, 1000, DataType::String, TsmError::Kind::UnsupportedElementType},
  };
  for (const auto& c : cases) {
    HeaderSpec spec;
    spec.rows = 10;
    spec.cubes = {c.cube};
    const auto f = file_of(spec, {{0, Bytes(c.data)}});
    auto place = f.cell_place(c.type, 9);
    ASSERT_FALSE(place) << c.what;
    EXPECT_EQ(kind_of(place), c.kind) << c.what << ": " << message_of(place);
  }
}

TEST(TsmCellPlace, CraftedSplitCubeNeedsNoMemory) {
  // 2^40 elements per cell in tiles of one element: far more runs than 64 bytes of data
  // could ever hold, so none are built and every row is refused.
  HeaderSpec spec;
  spec.rows = 1;
  spec.cubes = {{{1ll << 20, 1ll << 20, 1}, {1, 1, 1}}};
  const auto start = std::chrono::steady_clock::now();
  const auto f = file_of(spec, {{0, Bytes(64)}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(f.geometry()[0].runs_skipped);
  EXPECT_EQ(kind_of(f.cell_place(DataType::Bool, 0)), TsmError::Kind::RowOutsideData);
}

// ---------------------------------------------------------------------------------------
// Layout and encoding

TEST(TsmLayout, DefaultsAndRequests) {
  struct Case {
    Shape cell;
    DataType type;
    std::uint64_t rows;
    tsm::TsmLayout expected;
  };
  const Case cases[] = {
      {{100}, DataType::Double, 1000, {655, 2, 655 * 800}},
      {{3}, DataType::Bool, 10, {524288, 1, 196608}},
      {{75000}, DataType::Double, 3, {1, 3, 600000}},
      {{4, 2}, DataType::Int, 0, {16384, 1, 0x80000}},
  };
  for (const auto& c : cases) {
    auto layout = tsm::tsm_layout(c.cell, c.type, c.rows);
    ASSERT_TRUE(layout);
    EXPECT_EQ(*layout, c.expected);
  }
  EXPECT_EQ(message_of(tsm::tsm_layout(Shape{3}, DataType::String, 1)),
            "unsupported tiled element type String");

  EXPECT_EQ(*tsm::requested_tile_shape({8, 8}, {4}), (tsm::TileRequest{{4, 1}, 1}));
  EXPECT_EQ(*tsm::requested_tile_shape({8, 8}, {4, 8, 16, 99}), (tsm::TileRequest{{4, 8}, 16}));
  EXPECT_EQ(message_of(tsm::requested_tile_shape({8, 8}, {4, 0})),
            "unsupported tile shape [4, 0] for cells of shape [8, 8]: tiles need the cell's "
            "dimensionality with a positive row count and positive dimensions");
  EXPECT_FALSE(tsm::requested_tile_shape({8, 8}, {}));
  // A split layout: 2 x 3 tiles per cell, 3 rows of tiles.
  EXPECT_EQ(*tsm::tsm_layout_with_rows({8, 8}, {4, 3}, DataType::Float, 10, 4), (tsm::TsmLayout{4, 18, 192}));
}

TEST(TsmEncode, CellBytes) {
  record::ArrayValue flags{{9}, record::ArrayData(std::vector<types::BoolElem>{1, 0, 1, 1, 0, 0, 0, 0, 1})};
  EXPECT_EQ(*tsm::tsm_encode_cell(false, DataType::Bool, flags), (Bytes{0x0D, 0x01}));
  record::ArrayValue ints{{2}, record::ArrayData(std::vector<std::int32_t>{1, -2})};
  EXPECT_EQ(*tsm::tsm_encode_cell(true, DataType::Int, ints), (Bytes{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));
  // Elements of another width would corrupt the tiles.
  for (DataType t : {DataType::Bool, DataType::Double, DataType::Short, DataType::String})
    EXPECT_EQ(kind_of(tsm::tsm_encode_cell(false, t, ints)), TsmError::Kind::UnsupportedElementType);
}

std::uint64_t u64(std::size_t i) { return static_cast<std::uint64_t>(i); }

// Distinct values per row and element, of the element type.
record::ArrayData cell_values(DataType type, std::size_t n, std::size_t row) {
  auto v = [&](std::size_t i) { return static_cast<double>(row * 1000 + i) * 0.5 - 7; };
  switch (type) {
    case DataType::Bool: {
      std::vector<types::BoolElem> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = ((row * 7 + i * 3) % 5) < 2;
      return out;
    }
    case DataType::UChar: {
      std::vector<std::uint8_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(row * 31 + i);
      return out;
    }
    case DataType::Short: {
      std::vector<std::int16_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(-(row * 100 + i));
      return out;
    }
    case DataType::Int64: {
      std::vector<std::int64_t> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int64_t>(u64(row) << 40 | u64(i));
      return out;
    }
    case DataType::Float: {
      std::vector<float> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(v(i));
      return out;
    }
    case DataType::DComplex: {
      std::vector<std::complex<double>> out(n);
      for (std::size_t i = 0; i < n; ++i) out[i] = {v(i), -v(i) / 3};
      return out;
    }
    default: ADD_FAILURE(); return {};
  }
}

// A tiled column laid out by our own layout choices, written and read back.
struct OwnLayoutCase {
  std::string manager;
  DataType type;
  Shape cell;
  std::optional<Shape> request;  // the tile shape asked for, else the default
  std::uint64_t rows;
  bool big_endian;
};

// The header of a case's file: one hypercolumn "DATA_HC" over the case's cells, in tiles
// of `tile_cell` (the whole cell when not given) and the layout's rows.
tsm::TsmHeaderParams own_header_params(const OwnLayoutCase& c, const std::optional<Shape>& tile_cell,
                                       const tsm::TsmLayout& layout, std::uint64_t data_file_length) {
  tsm::TsmHeaderParams p;
  p.tile_cell_shape = tile_cell;
  p.manager_type = c.manager;
  p.hypercolumn = "DATA_HC";
  p.cell_shape = c.cell;
  p.row_count = c.rows;
  p.data_file_length = data_file_length;
  p.rows_per_tile = layout.rows_per_tile;
  p.sequence_number = kSeq;
  p.element_type = c.type;
  p.tiledstman_v1 = c.big_endian;
  return p;
}

TEST(TsmRoundTrip, OwnLayoutsReadBack) {
  using Case = OwnLayoutCase;
  const std::string col(tsm::kTiledColumnStMan), shp(tsm::kTiledShapeStMan);
  const Case cases[] = {
      {col, DataType::Float, {3, 4}, std::nullopt, 10, false},
      {col, DataType::Float, {3, 4}, Shape{3, 4, 4}, 10, true},   // padded last tile
      {shp, DataType::Short, {4, 6}, Shape{2, 3, 3}, 7, true},    // split cells
      {col, DataType::Bool, {3}, Shape{3, 8}, 20, false},         // bits across bytes
      {shp, DataType::Bool, {5, 3}, Shape{2, 2, 3}, 9, false},    // split bits
      {col, DataType::DComplex, {5}, Shape{2, 1, 2}, 5, true},
      {shp, DataType::Int64, {2, 3, 2}, Shape{1, 2}, 4, false},  // missing entries are 1
      {col, DataType::UChar, {7}, Shape{3, 5}, 11, false},
      {shp, DataType::Float, {2}, std::nullopt, 0, false},        // no rows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager + " " + std::string(types::data_type_name(c.type)) + " " + types::debug_text(c.cell));
    std::uint64_t n = 1;
    for (auto e : c.cell) n *= static_cast<std::uint64_t>(e);
    Shape numpy_shape(c.cell.rbegin(), c.cell.rend());

    std::optional<Shape> tile_cell;
    tsm::TsmLayout layout;
    if (c.request) {
      auto req = tsm::requested_tile_shape(c.cell, *c.request);
      ASSERT_TRUE(req);
      tile_cell = req->tile_cell_shape;
      layout = *tsm::tsm_layout_with_rows(c.cell, *tile_cell, c.type, c.rows, req->rows_per_tile);
    } else {
      layout = *tsm::tsm_layout(c.cell, c.type, c.rows);
    }
    auto composer = tsm::TileComposer::make(c.cell, tile_cell, c.type, layout.rows_per_tile);
    ASSERT_TRUE(composer) << message_of(composer);
    Bytes tiles(layout.file_length());
    std::vector<record::ArrayData> values;
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      values.push_back(cell_values(c.type, n, r));
      record::ArrayValue cell{{numpy_shape.begin(), numpy_shape.end()}, values.back()};
      auto bytes = tsm::tsm_encode_cell(c.big_endian, c.type, cell);
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(composer->place(tiles, r, *bytes));
    }
    auto header = tsm::tsm_header(own_header_params(c, tile_cell, layout, tiles.size()));
    ASSERT_TRUE(header);

    TempDir dir;
    write_file(dir.path / ("table.f" + std::to_string(kSeq)), *header);
    write_file(dir.path / tile_file_name(c.manager == shp ? 1 : 0), tiles);
    auto f = tsm::TsmFile::open(dir.path, kSeq, c.big_endian);
    ASSERT_TRUE(f) << message_of(f);
    EXPECT_EQ(f->header().row_count, c.rows);
    EXPECT_EQ(f->header().hypercolumn, "DATA_HC");
    EXPECT_EQ(f->header().data_types, std::vector<DataType>{c.type});
    Shape full_tile = tile_cell.value_or(c.cell);
    full_tile.push_back(static_cast<std::int64_t>(layout.rows_per_tile));
    EXPECT_EQ(tsm::stored_tavorine_tile(f->header()), full_tile);
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      auto cell = read_cell(*f, c.type, r);
      ASSERT_TRUE(cell && *cell) << r;
      ASSERT_EQ(**cell, values[r]) << r;
    }
    // Rewriting one cell in place leaves its neighbours intact.
    if (c.rows > 2) {
      values[1] = cell_values(c.type, n, 99);
      record::ArrayValue cell{{numpy_shape.begin(), numpy_shape.end()}, values[1]};
      ASSERT_TRUE(composer->place(tiles, 1, *tsm::tsm_encode_cell(c.big_endian, c.type, cell)));
      write_file(dir.path / tile_file_name(c.manager == shp ? 1 : 0), tiles);
      auto again = tsm::TsmFile::open(dir.path, kSeq, c.big_endian);
      for (std::uint64_t r = 0; r < 3; ++r) EXPECT_EQ(**read_cell(*again, c.type, r), values[r]);
    }
  }
}

// Big-endian pieces of a hand-written fixture.
void put_be32(Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}
void put_text(Bytes& out, std::string_view s) {
  put_be32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}
void put_object(Bytes& out, std::uint32_t length, std::string_view name, std::uint32_t version) {
  put_be32(out, length);
  put_text(out, name);
  put_be32(out, version);
}

TEST(TsmHeaderWrite, TiledColumnStManBytes) {
  // Cells [2] of Float, 3 rows, 3 rows per tile, a data file of 24 bytes.
  Bytes expected;
  put_be32(expected, 0xBEBEBEBE);
  put_object(expected, 258, "TiledColumnStMan", 1);
  put_object(expected, 25, "IPosition", 1);  // default tile shape: no elements
  put_be32(expected, 0);
  put_object(expected, 205, "TiledStMan", 2);
  expected.push_back(0);  // byte order
  put_be32(expected, 4);      // sequence number
  put_be32(expected, 3);      // rows
  put_be32(expected, 1);      // columns
  put_be32(expected, 7);      // Float
  put_text(expected, "HC");   // hypercolumn
  put_be32(expected, 0);      // maximum cache size
  put_be32(expected, 2);      // dimensions
  put_be32(expected, 1);      // file slots
  expected.push_back(1);  //   present
  put_be32(expected, 1);      //   file version
  put_be32(expected, 0);      //   file sequence number
  put_be32(expected, 24);     //   length
  put_be32(expected, 1);      // cubes
  put_be32(expected, 1);      //   cube version
  put_object(expected, 48, "Record", 1);
  put_object(expected, 26, "RecordDesc", 2);
  put_be32(expected, 0);  //     no fields
  put_be32(expected, 1);  //     record type
  expected.push_back(1);  //   extensible
  put_be32(expected, 2);      //   dimensions
  put_object(expected, 33, "IPosition", 1);  // cube shape [2, 3]
  put_be32(expected, 2), put_be32(expected, 2), put_be32(expected, 3);
  put_object(expected, 33, "IPosition", 1);  // tile shape [2, 3]
  put_be32(expected, 2), put_be32(expected, 2), put_be32(expected, 3);
  put_be32(expected, 0);  //   file number
  put_be32(expected, 0);  //   offset

  tsm::TsmHeaderParams p;
  p.manager_type = tsm::kTiledColumnStMan;
  p.hypercolumn = "HC";
  p.cell_shape = {2};
  p.row_count = 3;
  p.data_file_length = 24;
  p.rows_per_tile = 3;
  p.sequence_number = 4;
  p.element_type = DataType::Float;
  EXPECT_EQ(*tsm::tsm_header(p), expected);

  // Headers that would not read back are refused.
  auto refused = p;
  refused.tile_cell_shape = Shape{1, 1};
  EXPECT_EQ(kind_of(tsm::tsm_header(refused)), TsmError::Kind::BadTileShape);
  refused = p;
  refused.manager_type = tsm::kTiledCellStMan;
  EXPECT_EQ(kind_of(tsm::tsm_header(refused)), TsmError::Kind::UnexpectedObject);
}

TEST(TsmHeaderWrite, WideFormsAndRefusals) {
  // 2^32 rows of a TiledColumnStMan: TiledStMan version 3 with u64 counts; a data file of
  // 2^32 bytes or more is listed with file version 2.
  auto grown = tsm::tsm_grown_header(tsm::kTiledColumnStMan, true, kSeq, "HC", DataType::Float, {1},
                                     1ull << 32, Shape{1, 1ull << 20});
  ASSERT_TRUE(grown) << message_of(grown);
  EXPECT_FALSE(grown->shape_stman);
  EXPECT_EQ(grown->data_file_length, 4ull << 32);
  auto h = tsm::parse_header(grown->header);
  ASSERT_TRUE(h) << message_of(h);
  EXPECT_EQ(h->version, 3u);
  EXPECT_EQ(h->row_count, 1ull << 32);
  EXPECT_EQ(h->files, (std::vector<tsm::TsmTileFile>{{4ull << 32, 0}}));
  EXPECT_EQ(h->cubes[0].cube_shape, (Shape{1, 1ll << 32}));
  EXPECT_EQ(tsm::stored_tavorine_tile(*h), (Shape{1, 1ll << 20}));

  // Below those limits the narrow forms stay.
  auto small = tsm::tsm_grown_header(tsm::kTiledShapeStMan, false, kSeq, "HC", DataType::Bool, {3}, 10, std::nullopt);
  ASSERT_TRUE(small);
  EXPECT_TRUE(small->shape_stman);
  EXPECT_EQ(small->data_file_length, 196608u);
  h = tsm::parse_header(small->header);
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(h->files, (std::vector<tsm::TsmTileFile>{{196608, 1}}));
  EXPECT_EQ(h->row_map, std::vector<std::uint32_t>{9});

  // A TiledShapeStMan keeps its last row in a u32 map entry: 2^32 rows cannot be written.
  auto refused = tsm::tsm_grown_header(tsm::kTiledShapeStMan, false, kSeq, "HC", DataType::Float, {1},
                                       (1ull << 32) + 1, Shape{1, 1ull << 20});
  ASSERT_FALSE(refused);
  EXPECT_EQ(kind_of(refused), TsmError::Kind::BadGeometry);
  EXPECT_EQ(kind_of(tsm::tsm_grown_header(tsm::kTiledColumnStMan, false, 0, "HC", DataType::Float, {8, 8},
                                          1, Shape{4, 0})),
            TsmError::Kind::BadTileShape);
}

TEST(TsmHeaderWrite, StoredTileOnlyForOwnLayout) {
  HeaderSpec own;
  own.rows = 10;
  own.cubes = {{{3, 10}, {3, 5}}};
  EXPECT_EQ(tsm::stored_tavorine_tile(*tsm::parse_header(header_bytes(own))), (Shape{3, 5}));
  HeaderSpec offset = own;
  offset.cubes[0].offset = 64;
  HeaderSpec two = own;
  two.cubes.push_back(own.cubes[0]);
  HeaderSpec cell = own;
  cell.type = "TiledCellStMan";
  HeaderSpec fewer_rows = own;  // the cube's row axis damaged: not the row count
  fewer_rows.cubes[0].cube = {3, 0};
  for (const auto* other : {&offset, &two, &cell, &fewer_rows})
    EXPECT_FALSE(tsm::stored_tavorine_tile(*tsm::parse_header(header_bytes(*other))));

  HeaderSpec shape;
  shape.type = "TiledShapeStMan";
  shape.files = {std::nullopt, tsm::TsmTileFile{0, 1}};
  shape.cubes = {{{}, {}, -1}, {{2, 0}, {2, 7}, 1}};
  EXPECT_EQ(tsm::stored_tavorine_tile(*tsm::parse_header(header_bytes(shape))), (Shape{2, 7}));
  shape.rows = 4;
  shape.map_count = 2;
  shape.row_map = {1, 3};
  shape.cube_map = {1, 1};
  shape.position_map = {1, 3};
  EXPECT_FALSE(tsm::stored_tavorine_tile(*tsm::parse_header(header_bytes(shape))));
}

TEST(TsmFuzz, SurvivesMutatedOwnFiles) {
  // Our own header and tiles, with every byte in turn replaced: errors, never crashes.
  auto grown = tsm::tsm_grown_header(tsm::kTiledShapeStMan, false, kSeq, "HC", DataType::Short, {2, 3}, 5,
                                     Shape{1, 2, 2});
  ASSERT_TRUE(grown);
  Bytes input(4);
  const auto length = static_cast<std::uint32_t>(grown->header.size());
  std::memcpy(input.data(), &length, 4);
  input.insert(input.end(), grown->header.begin(), grown->header.end());
  input.resize(input.size() + grown->data_file_length, 0x5A);
  tavorine::fuzz::fuzz_tsm(input.data(), input.size());
  for (std::size_t i = 4; i < 4 + length; ++i) {
    for (std::uint8_t b : {0x00, 0x7F, 0xFF}) {
      Bytes mutated = input;
      mutated[i] = b;
      tavorine::fuzz::fuzz_tsm(mutated.data(), mutated.size());
    }
  }
}

}  // namespace
