// Tiled storage managers (TiledColumnStMan, TiledShapeStMan, TiledCellStMan): array
// columns kept in hypercubes cut into equal tiles.
//
// A tiled data manager with sequence number N owns the header file "table.f<N>" and the
// tile data files "table.f<N>_TSM<k>". The header is one AipsIO stream, always
// big-endian:
//
//   u32 0xBEBEBEBE
//   object "TiledColumnStMan" | "TiledShapeStMan" | "TiledCellStMan" (version unchecked)
//     [IPosition default tile shape]        TiledColumnStMan, TiledCellStMan
//     object "TiledStMan" version v
//       [u8 byte-order flag]                v >= 2; ignored, the table's flag decides
//       u32 sequence number
//       row count                           u32 (v <= 2) | u64 (v >= 3)
//       u32 column count, i32 DataType code per column
//       string hypercolumn name
//       u32 maximum cache size, i32 dimensions
//       file count                          u32 (v < 3) | u64 (v >= 3), then per slot:
//         u8 present; when present: u32 file version, u32 file sequence number,
//         length u32 (file version < 2) | u64
//       cube count                          u32 (v < 3) | u64 (v >= 3), then per cube:
//         u32 cube version, "Record" object (the cube's values, skipped by its length),
//         u8 extensible, i32 dimensions, IPosition cube shape, IPosition tile shape,
//         i32 file number (-1: none), offset u32 (cube version 1) | u64
//     [IPosition default tile shape, u32 n,  TiledShapeStMan only
//      Block row map, Block cube map, Block position map]   ("Block": u32 count, u32s)
//
// A tile data file is a bare byte array. A cube's tiles start at the cube's offset and
// follow one another in tile-number order: tile index along the cell axes (first axis
// fastest) + tiles per cell * (row position / rows per tile). Inside a tile the elements
// run first axis fastest over the tile's cell axes, then by row; edge tiles are stored
// whole (padded). Elements follow the table's byte order (Complex parts each on their
// own, real first); Bool elements are packed eight to a byte, least significant first.
//
// Shapes in these files are first axis fastest. For TiledColumnStMan and TiledShapeStMan
// the last cube axis counts rows; a TiledCellStMan cube is one cell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "result.hpp"
#include "storage/tsm_error.hpp"
#include "values/aipsio.hpp"
#include "values/datafile.hpp"
#include "values/record.hpp"

namespace tavorine::tsm {

inline constexpr std::string_view kTiledColumnStMan = "TiledColumnStMan";
inline constexpr std::string_view kTiledShapeStMan = "TiledShapeStMan";
inline constexpr std::string_view kTiledCellStMan = "TiledCellStMan";

// Whether a data-manager type name is one of the tiled managers.
inline bool is_tiled_manager(std::string_view type) {
  return type == kTiledColumnStMan || type == kTiledShapeStMan || type == kTiledCellStMan;
}

// ---------------------------------------------------------------------------------------
// Parsed header

struct TsmTileFile {
  std::uint64_t length = 0;
  std::uint32_t sequence = 0;
  bool operator==(const TsmTileFile&) const = default;
};

struct TsmCube {
  Shape cube_shape;  // first axis fastest; the last axis counts rows (Column, Shape)
  Shape tile_shape;
  std::uint64_t offset = 0;  // of the cube's first tile in its data file
  std::int32_t dimensions = 0;
  std::int32_t file_number = -1;  // -1: no data file
  bool extensible = false;
  bool operator==(const TsmCube&) const = default;
};

struct TsmHeader {
  std::string manager_type;
  Shape default_tile_shape;
  std::uint32_t version = 0;
  std::uint32_t sequence_number = 0;
  std::uint64_t sequence_offset = 0;  // where the header file stores it (a big-endian u32)
  std::uint64_t row_count = 0;
  std::vector<DataType> data_types;
  std::string hypercolumn;
  std::uint32_t max_cache_size = 0;
  std::int32_t dimensions = 0;
  std::vector<TsmTileFile> files;
  std::vector<TsmCube> cubes;
  // TiledShapeStMan: row_map[m] is the last row of the m-th stretch of rows, stored in
  // cube cube_map[m] from position position_map[m] - (row_map[m] - first row) on.
  std::vector<std::uint32_t> row_map, cube_map, position_map;

  bool is_cell_stman() const { return manager_type == kTiledCellStMan; }
  bool operator==(const TsmHeader&) const = default;
};

// Parses the bytes of a header file "table.f<N>".
TsmResult<TsmHeader> parse_header(std::span<const std::uint8_t> bytes);

// A "Block" of u32 values: at most `limit` values are kept; the rest are passed over.
TsmResult<std::vector<std::uint32_t>> read_block(aipsio::Reader& reader, std::uint32_t limit);

// ---------------------------------------------------------------------------------------
// Cells

// A stretch of elements that is contiguous both in one tile and in the cell.
struct TileRun {
  std::uint64_t tile = 0;            // among the tiles covering one cell, first axis fastest
  std::uint64_t offset_in_tile = 0;  // element index within the tile's cell part
  std::uint64_t offset_in_cell = 0;  // element index within the cell, first axis fastest
  std::uint64_t length = 0;          // elements
  bool operator==(const TileRun&) const = default;
};

// How one cube's tiles cover a cell; derived at open.
struct CubeGeom {
  bool has_data = false;
  std::size_t data_index = 0;  // into TsmFile::data_files (when has_data)
  std::vector<TileRun> runs;   // empty unless split
  std::uint64_t tiles_per_cell = 0;
  std::uint64_t elements_per_tile_cell = 0;
  bool split = false;  // tiles do not hold whole cells: reads go through the runs
  // Split, but the runs were not built: the cube's data cannot hold even one cell (or
  // the header asks for more runs than all the data could hold), so no row is readable.
  bool runs_skipped = false;
};

// A cell spread over several tiles. Borrows the cube's runs and the mapped data file.
struct TiledCell {
  std::span<const TileRun> runs;
  std::span<const std::uint8_t> data;  // the whole data file; empty when the cube has none
  std::uint64_t elements = 0;
  std::uint64_t element_size = 0;  // bytes per element; 1 for Bool
  std::uint64_t first_tile = 0;    // byte offset of the first tile holding this row
  std::uint64_t tile_size = 0;     // D
  std::uint64_t row_offset = 0;    // element offset of this row inside each of its tiles
  std::int32_t file_number = -1;
  bool bits = false;  // Bool: elements are bits

  // Byte offset just past the last byte the cell touches; 0 without runs.
  std::uint64_t end() const;
  // REQUIRES: !bits. out = the cell's element bytes in cell order, file byte order.
  void gather_bytes(std::vector<std::uint8_t>& out) const;
  // REQUIRES: !bits; out holds elements * element_size bytes. The same bytes written to
  // out, the runs taken in the order they lie in the data, so that the data is read once
  // front to back: after each stretch of at least `every` bytes of the data read (and
  // after the last), read(span) is called with the data read since, for the caller to
  // let its mapped pages go.
  template <class Read>
  void gather_bytes_into(std::uint8_t* out, std::uint64_t every, Read&& read) const {
    gather_bytes_into(out, every, ReadRef(read));
  }
  // A non-owning reference to the callback of gather_bytes_into.
  struct ReadRef {
    template <class F>
    explicit ReadRef(F& f)
        : target(static_cast<void*>(&f)),
          call([](void* t, std::span<const std::uint8_t> s) { (*static_cast<F*>(t))(s); }) {}
    void* target;
    void (*call)(void*, std::span<const std::uint8_t>);
  };
  void gather_bytes_into(std::uint8_t* out, std::uint64_t every, ReadRef read) const;
  // REQUIRES: bits. out = the cell's bits packed, element k at bit k%8 of byte k/8.
  void gather_bits(std::vector<std::uint8_t>& out) const;
  // REQUIRES: bits; dest holds `elements` bytes. dest[k] = element k as 0 or 1, unpacked
  // run by run straight from the tiles.
  void unpack_bits(std::uint8_t* dest) const;
};

// A cell lying whole and contiguous in one tile.
struct TileLocation {
  std::uint64_t offset = 0;      // in the data file
  std::uint64_t length = 0;      // bytes
  std::uint64_t bit_offset = 0;  // within the first byte; 0 unless Bool
  std::uint64_t elements = 0;
  std::int32_t file_number = -1;
  bool operator==(const TileLocation&) const = default;
};

struct CellPlace {
  const TsmCube* cube = nullptr;
  std::variant<TileLocation, TiledCell> where;

  bool is_direct() const { return where.index() == 0; }
  const TileLocation& location() const { return std::get<TileLocation>(where); }
  const TiledCell& tiled() const { return std::get<TiledCell>(where); }
};

// One opened tiled data manager. Immutable; may be read from many threads (the caller
// holds the directory's flush gate while it uses the mapped bytes).
class TsmFile {
 public:
  // One tile data file: mapped, or held in memory (files built in memory, fuzzing).
  struct DataFile {
    std::int32_t number = 0;
    datafile::Buffer buffer;
    std::vector<std::uint8_t> held;

    std::span<const std::uint8_t> bytes() const { return buffer.mapped() ? buffer.bytes() : held; }
  };

  // Reads "table.f<seq>" in `dir` and maps the tile files its cubes name. A missing tile
  // file is tolerated when every cube that names it is empty. big_endian: the table's
  // byte-order flag, which decides how the tile data are read.
  static TsmResult<TsmFile> open(const std::filesystem::path& dir, std::uint32_t sequence,
                                 bool big_endian);
  // The same from a parsed header and already opened data files.
  static TsmFile from_parts(TsmHeader header, std::vector<DataFile> data_files,
                            bool big_endian);

  // A cube whose tiles are larger than its cells along a cell axis and take more bytes
  // than its data file holds (a damaged tile record): the error that says so. open
  // refuses such a file.
  std::optional<TsmError> oversized_tiles() const;

  const TsmHeader& header() const { return header_; }
  const std::vector<DataFile>& data_files() const { return data_files_; }
  const std::vector<CubeGeom>& geometry() const { return geometry_; }
  bool big_endian() const { return big_endian_; }

  // Where row's cell lies; nothing when no cube holds the row (read it as the column's
  // default). element_type: the column's data type from the table description.
  TsmResult<std::optional<CellPlace>> cell_place(DataType element_type, std::uint64_t row) const;
  // Whether rows row .. row + count - 1 (count >= 1, all within the row count) lie in one
  // stretch of the row map: in one cube, at consecutive positions along its row axis.
  // Rows a TiledShapeStMan holds in one cube may lie at any positions of it, in the order
  // their cells were first written.
  bool rows_in_one_stretch(std::uint64_t row, std::uint64_t count) const;

  // The bytes of a location that cell_place of this file returned.
  std::span<const std::uint8_t> location_bytes(const TileLocation& location) const;

 private:
  TsmFile() = default;

  // The stretch of the row map that holds `row`: the first whose last row is not below
  // it, or the map's size when none is.
  std::size_t map_stretch(std::uint64_t row) const;
  // Without a row map: the stretch of rows (first row, cube) that holds `row`, or null
  // for a row before the first.
  const std::pair<std::uint64_t, std::size_t>* cube_stretch(std::uint64_t row) const;
  // The cube that holds `row` (below the row count) and the row's position along the
  // cube's row axis; nothing when no cube holds it.
  struct CubeRow {
    std::size_t cube = 0;
    std::uint64_t position = 0;
  };
  TsmResult<std::optional<CubeRow>> cube_row(std::uint64_t row) const;

  TsmHeader header_;
  std::vector<DataFile> data_files_;
  std::vector<CubeGeom> geometry_;
  // Without a row map, the rows of the non-empty cubes follow one another: each stretch
  // is (first row, cube), ascending, so a row's cube is a binary search.
  std::vector<std::pair<std::uint64_t, std::size_t>> row_stretches_;
  // Whether the row map's last rows ascend strictly, as every writer lays them.
  bool row_map_ascends_ = true;
  bool big_endian_ = false;
};

// Bits per element of a type that can be tiled (Bool 1, others 8 * bytes), else nothing.
std::optional<std::uint64_t> element_bits(DataType type);

// The runs mapping a cell of `cell` elements per axis onto tiles of `tile` (same length
// n >= 1; every tile entry >= 1, every cell entry >= 0, products fit in 64 bits).
std::vector<TileRun> tile_runs(std::span<const std::int64_t> cell,
                               std::span<const std::int64_t> tile);

// dest[i] = bit (bit_offset + i) of bytes, as 0 or 1, least significant bit first.
// Returns false, writing nothing, when the bytes do not hold the last bit.
[[nodiscard]] bool decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t bit_offset,
                                    std::uint8_t* dest, std::uint64_t count);

// `count` elements of `type` from bytes in the given byte order (Char comes as UChar).
TsmResult<record::ArrayData> decode_tile_data(std::span<const std::uint8_t> bytes,
                                               DataType type, std::uint64_t count,
                                               bool big_endian);

// Bit copies shared by the writers. Each ORs bits in, least significant bit first, and
// returns false, changing nothing, when a range falls outside its bytes.
// count bits from src (from src_bit) into dest (from dest_bit).
[[nodiscard]] bool or_bits_from(std::span<std::uint8_t> dest, std::uint64_t dest_bit,
                                std::span<const std::uint8_t> src, std::uint64_t src_bit,
                                std::uint64_t count);
// The same, the bits of dest in the range cleared first: the bits written over.
[[nodiscard]] bool put_bits_from(std::span<std::uint8_t> dest, std::uint64_t dest_bit,
                                 std::span<const std::uint8_t> src, std::uint64_t src_bit,
                                 std::uint64_t count);
// Every byte of src, shifted to start at bit_offset of dest.
[[nodiscard]] bool or_bytes_at(std::span<std::uint8_t> dest, std::span<const std::uint8_t> src,
                               std::uint64_t bit_offset);
// Values 0/1, one per byte: value i goes to bit bit_offset + i.
[[nodiscard]] bool or_bits_at(std::span<std::uint8_t> dest, std::span<const std::uint8_t> values,
                              std::uint64_t bit_offset);

// ---------------------------------------------------------------------------------------
// The layout this system writes: TiledColumnStMan with one data cube (file 0), or
// TiledShapeStMan with an empty cube 0 and the data cube 1 (file 1); one array column of
// one fixed cell shape.

// True for Bool, Char, UChar, Short, UShort, Int, UInt, Float, Double, Complex, DComplex
// and Int64.
bool is_tileable(DataType type);

// The most rows a tile of cells of `tile_cell_shape` holds for `row_count` rows: the
// rows, or those of a default tile when it holds more. Rows beyond that only pad the
// tile (as a damaged record or a careless request would have it).
std::uint64_t justified_rows_per_tile(const Shape& tile_cell_shape, DataType type, std::uint64_t row_count);

struct TileRequest {
  Shape tile_cell_shape;  // one entry per cell axis
  std::uint64_t rows_per_tile = 1;
  bool operator==(const TileRequest&) const = default;
};

// Validates a requested tile shape (cell axes, then rows per tile; missing entries are 1,
// extra ones ignored).
TsmResult<TileRequest> requested_tile_shape(const Shape& cell_shape, const Shape& requested);

struct TsmLayout {
  std::uint64_t rows_per_tile = 0;
  std::uint64_t tile_count = 0;  // in the whole data file
  std::uint64_t tile_size = 0;   // bytes
  std::uint64_t file_length() const { return tile_count * tile_size; }
  bool operator==(const TsmLayout&) const = default;
};

// The default layout: tiles of whole cells, up to 512 KiB of them, at least one row.
TsmResult<TsmLayout> tsm_layout(const Shape& cell_shape, DataType type, std::uint64_t row_count);
// REQUIRES: every tile_cell_shape entry >= 1 (as requested_tile_shape guarantees).
TsmResult<TsmLayout> tsm_layout_with_rows(const Shape& cell_shape, const Shape& tile_cell_shape,
                                          DataType type, std::uint64_t row_count,
                                          std::uint64_t rows_per_tile);

struct TsmHeaderParams {
  std::optional<Shape> tile_cell_shape;  // absent: the cell shape
  std::string manager_type;              // kTiledColumnStMan or kTiledShapeStMan
  std::string hypercolumn;
  Shape cell_shape;
  std::uint64_t row_count = 0;
  std::uint64_t data_file_length = 0;
  std::uint64_t rows_per_tile = 1;
  std::uint32_t sequence_number = 0;
  DataType element_type = DataType::Float;
  // TiledStMan version 1 (no byte-order byte), as written for big-endian tables;
  // otherwise version 2 with the byte 0.
  bool tiledstman_v1 = false;
  // The default tile shape the header records; absent: none for a TiledColumnStMan, the
  // cube's tile shape for a TiledShapeStMan.
  std::optional<Shape> default_tile_shape;
};

// The header file bytes. Row counts and shape entries beyond 32 bits are written in the
// wide forms (TiledStMan version 3, IPosition version 2); a TiledShapeStMan whose row
// count does not fit its u32 maps is refused.
TsmResult<std::vector<std::uint8_t>> tsm_header(const TsmHeaderParams& params);

// A TiledShapeStMan whose cells have several shapes, or rows never written: cube 0 is
// the empty cube, cube k (k >= 1) holds the cells of one shape in its own tile file
// "table.f<N>_TSM<k>" from offset 0, and the maps lead each stretch of rows to its cube.
struct TsmDataCube {
  Shape cell_shape;
  Shape tile_cell_shape;
  std::uint64_t rows = 0;
  std::uint64_t rows_per_tile = 1;
  std::uint64_t data_file_length = 0;
};
struct TsmShapeHeaderParams {
  std::string hypercolumn;
  std::uint64_t row_count = 0;
  std::uint32_t sequence_number = 0;
  DataType element_type = DataType::Float;
  bool tiledstman_v1 = false;     // as TsmHeaderParams
  std::vector<TsmDataCube> cubes;  // cubes 1, 2, ...; one cell dimensionality
  // Per stretch of rows in one cube: its last row, the cube (0: rows never written) and
  // the position of that row in the cube.
  std::vector<std::uint32_t> row_map, cube_map, position_map;
  // The default tile shape the header records; absent: the first cube's tile shape.
  std::optional<Shape> default_tile_shape;
};
TsmResult<std::vector<std::uint8_t>> tsm_shape_header(const TsmShapeHeaderParams& params);

// A TiledShapeStMan none of whose cells is written: only the empty hypercube, the
// hypercolumn's dimensionality (cell axes + 1, 0 when unknown) and its default tile
// shape; no data file, and no row in the row map.
struct TsmUnwrittenHeaderParams {
  std::string hypercolumn;
  std::uint64_t row_count = 0;
  std::uint32_t sequence_number = 0;
  DataType element_type = DataType::Float;
  bool tiledstman_v1 = false;
  std::int32_t dimensions = 0;
  Shape default_tile_shape;  // empty, or `dimensions` entries >= 1
};
TsmResult<std::vector<std::uint8_t>> tsm_unwritten_shape_header(const TsmUnwrittenHeaderParams& params);

// A TiledCellStMan of at most one row whose cube is that row's cell (no row axis), tiled
// by `tile_shape`, in data file 0 from offset 0.
struct TsmCellHeaderParams {
  std::string hypercolumn;
  std::uint64_t row_count = 0;  // 0 or 1
  std::uint32_t sequence_number = 0;
  DataType element_type = DataType::Float;
  bool tiledstman_v1 = false;
  Shape cell_shape;  // first axis fastest
  Shape tile_shape;  // as many entries, each >= 1
  std::uint64_t data_file_length = 0;
};
TsmResult<std::vector<std::uint8_t>> tsm_cell_header(const TsmCellHeaderParams& params);

// The tile bytes of one cell (values of the column's element type, NumPy order).
TsmResult<std::vector<std::uint8_t>> tsm_encode_cell(bool big_endian, DataType type,
                                                     const record::ArrayValue& value);

struct TsmGrowth {
  std::vector<std::uint8_t> header;
  std::uint64_t data_file_length = 0;
  bool shape_stman = false;  // data file number 1 when true, else 0
};

TsmResult<TsmGrowth> tsm_grown_header(std::string_view manager_type, bool tiledstman_v1,
                                      std::uint32_t sequence, const std::string& hypercolumn,
                                      DataType type, const Shape& cell_shape,
                                      std::uint64_t row_count,
                                      const std::optional<Shape>& requested_tile);

// The full tile shape (tile cell shape, rows per tile) when the header has exactly the
// layout this system writes; else nothing.
std::optional<Shape> stored_tavorine_tile(const TsmHeader& header);

// Lays encoded cells (tsm_encode_cell's bytes) into the tiles of a data file of the
// layout above; the tiles of the data cube start at byte 0.
class TileComposer {
 public:
  // tile_cell_shape absent: the cell shape.
  static TsmResult<TileComposer> make(const Shape& cell_shape,
                                      const std::optional<Shape>& tile_cell_shape, DataType type,
                                      std::uint64_t rows_per_tile);

  // Writes the cell of `row` over its place in `tiles` (the data file from the cube's
  // first tile). RowOutsideData when the tiles are too short for the row, BadGeometry when
  // the cell has the wrong size.
  Status<TsmError> place(std::span<std::uint8_t> tiles, std::uint64_t row,
                         std::span<const std::uint8_t> cell) const;

  // A slab holds `slab_rows` consecutive rows of one row of tiles: for each tile covering
  // a cell, in tile order, the part of that tile that holds those rows, each part
  // slab_part_bytes(slab_rows) long. A writer that cannot hold a whole row of tiles
  // fills a slab and writes each part at its place in its tile. Writes the cell of the
  // slab's row `w` (counted from the slab's first row) over its place.
  // REQUIRES: w < slab_rows <= rows per tile; slab.size() >= tiles_per_cell() *
  // slab_part_bytes(slab_rows); for Bool, the slab starts at a row whose bit offset in its
  // tile is a multiple of 8.
  Status<TsmError> place_in_slab(std::span<std::uint8_t> slab, std::uint64_t slab_rows, std::uint64_t w,
                                 std::span<const std::uint8_t> cell) const;
  std::uint64_t slab_part_bytes(std::uint64_t slab_rows) const;
  std::uint64_t tiles_per_cell() const { return tiles_per_cell_; }
  std::uint64_t tile_size() const { return tile_size_; }

 private:
  TileComposer() = default;
  Status<TsmError> check_cell(std::span<const std::uint8_t> cell) const;
  // The cell of row `w` into the parts (tiles or slab parts) of one row of tiles.
  void put(std::span<std::uint8_t> parts, std::uint64_t part_size, std::uint64_t w,
           std::span<const std::uint8_t> cell) const;

  Shape cell_shape_, tile_cell_shape_;
  DataType type_ = DataType::Float;
  std::uint64_t bits_ = 0;  // per element
  std::uint64_t rows_per_tile_ = 1;
  std::uint64_t cell_elements_ = 0;
  std::uint64_t tile_cell_elements_ = 0;  // H
  std::uint64_t tiles_per_cell_ = 0;      // F
  std::uint64_t tile_size_ = 0;           // D
  bool whole_cells_ = true;
  std::vector<TileRun> runs_;
};

}  // namespace tavorine::tsm
