/*
 * Reads and writes tiled array storage: a big-endian header object describing hypercubes, and data
 * files holding their tiles. On reading, open parses the header, maps the data files and derives
 * each cube's geometry; cell_place then turns a row into a cube, a row of tiles and a position in
 * it, giving either one stretch of bytes or a TiledCell whose runs are gathered tile by tile. On
 * writing, a layout fixes the tile size and file length first, the header functions record them,
 * and TileComposer puts encoded cells at the places the reader computes. Both directions share
 * tile_runs, so its order of tiles and elements must stay the same for both.
 */
#include "storage/tsm.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <complex>
#include <cstring>
#include <fmt/format.h>

#include "panic.hpp"
#include "storage/ssm.hpp"
#include "storage/stman_bytes.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/module_error.hpp"

namespace tavorine::tsm {

namespace {

// ---------------------------------------------------------------------------------------
// Checked arithmetic: every size, offset and count derived from a header goes through
// these, so a crafted header yields an error instead of a wrapped value.

using stman::bytes::add;
using stman::bytes::mul;

// Adds the remainder test instead of computing (a + b - 1) / b, whose sum could wrap near 2^64.
// For 10 and 4 it gives 2 + 1 = 3, and for 0 and 4 it gives 0. The divisor must not be zero:
// tiles_covering refuses extents below 1 first, the layout raises the rows per tile to 1, and
// tile_runs leaves that duty to its caller.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// ceil(bits / 8) without overflow.
std::uint64_t bytes_for_bits(std::uint64_t bits) { return bits / 8 + (bits % 8 != 0); }

// Product of non-negative entries; nothing when an entry is negative or the product wraps.
std::optional<std::uint64_t> product(std::span<const std::int64_t> entries) {
  // Starting from 1 makes the product of no axes 1, which is what a scalar cell needs: its cube
  // has a row axis and no cell axes, yet each row holds one element. A zero entry gives 0, but a
  // wrap found before the zero is reached still returns nothing, as for {2^40, 2^40, 0}.
  std::uint64_t p = 1;
  for (std::int64_t e : entries) {
    if (e < 0) return std::nullopt;
    auto next = mul(p, static_cast<std::uint64_t>(e));
    if (!next) return std::nullopt;
    p = *next;
  }
  return p;
}

// Product over the axes of ceil(cell / tile); nothing when it wraps, or when a tile
// extent is below 1 or a cell extent negative (a damaged record: no tiling covers it).
std::optional<std::uint64_t> tiles_covering(std::span<const std::int64_t> cell,
                                            std::span<const std::int64_t> tile) {
  std::uint64_t p = 1;
  // Axes beyond the shorter shape are left out, so shapes of unequal length are never read past
  // their end. A cell of {10, 7} with tiles of {4, 4} takes 3 * 2 = 6 tiles, and an axis of length
  // 0 makes the count 0.
  const std::size_t n = std::min(cell.size(), tile.size());
  for (std::size_t k = 0; k < n; ++k) {
    if (tile[k] < 1 || cell[k] < 0) return std::nullopt;
    auto next = mul(p, ceil_div(static_cast<std::uint64_t>(cell[k]),
                                static_cast<std::uint64_t>(tile[k])));
    if (!next) return std::nullopt;
    p = *next;
  }
  return p;
}

// ceil(elements * bits / 8): the byte size of a tile of `elements` elements.
std::optional<std::uint64_t> tile_bytes(std::uint64_t elements, std::uint64_t bits) {
  // Rounding happens once for the whole tile, not per cell, because Bool cells follow one another
  // bit by bit. Three rows of 3 flags are 9 bits and take 2 bytes, where rounding each cell would
  // give 3.
  auto total = mul(elements, bits);
  if (!total) return std::nullopt;
  return bytes_for_bits(*total);
}

// The row axis comes last in cube and tile shapes, so a cell shape plus a row count is a cube
// shape and a tile's cell shape plus its rows is a tile shape.
Shape with_last(const Shape& shape, std::int64_t last) {
  Shape out = shape;
  out.push_back(last);
  return out;
}

// Saturates instead of turning large counts negative. tsm_header builds its shapes with this
// before it refuses counts above INT64_MAX, so that the error it returns can still show a shape.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
}

// ---------------------------------------------------------------------------------------
// Element bytes. Tiles hold elements in the table's byte order, swapped into this
// machine's word by word when the two differ (each Complex part alone). Cells are
// encoded as the StandardStMan encodes array data.

// Elements of type Elem, copied and put into native byte order.
template <class Elem>
std::vector<Elem> decode_words(std::span<const std::uint8_t> bytes, std::uint64_t count,
                               bool big_endian) {
  // The vector is sized from count before anything is copied, so the caller must have checked
  // count against the bytes, as decode_tile_data does. Copying first and swapping afterwards in
  // the vector avoids reading words through a pointer into tile bytes that may not be aligned for
  // Elem.
  std::vector<Elem> out(count);
  stman::bytes::copy(out.data(), bytes.data(), count * sizeof(Elem));
  byte_order::to_order(std::span<Elem>(out), big_endian);
  return out;
}

// Tests a range of bits against a size in bytes, with the end rounded up. In 2 bytes, 3 bits from
// bit 13 end at 16 and fit, while 4 bits end at 17, need a third byte and do not. An end that
// wraps counts as not fitting.
bool bit_range_fits(std::uint64_t size, std::uint64_t first_bit, std::uint64_t count) {
  auto end = add(first_bit, count);
  return end && bytes_for_bits(*end) <= size;
}

// ---------------------------------------------------------------------------------------
// Header layout constants.

constexpr std::uint32_t kWrittenObjectVersion = 1;
constexpr std::uint32_t kTiledStManWide = 3;         // u64 row, file and cube counts
constexpr std::uint32_t kFileVersionWide = 2;        // u64 file length
constexpr std::uint32_t kCubeVersionNarrowOffset = 1;  // the only version with a u32 offset
constexpr std::uint32_t kRecordDescVersion = 2;
constexpr std::int32_t kEmptyRecordType = 1;
// Bytes of an object header after its length field's start: length, name count, version.
constexpr std::uint64_t kObjectHeaderFixed = 12;

bool is_manager_type(std::string_view name) {
  return name == kTiledColumnStMan || name == kTiledShapeStMan || name == kTiledCellStMan;
}

TsmError wrap_aipsio(aipsio::AipsIoError e) { return TsmError::aipsio(std::move(e)); }

// For the column and shape managers this is the number of rows the cube holds. The shapeless cube
// that shape headers carry as cube 0 has no axes and so counts as holding none. A damaged header
// can make the value negative, which is why callers compare it with 0 or 1 before they treat it as
// unsigned.
std::int64_t last_dimension(const TsmCube& cube) {
  return cube.cube_shape.empty() ? 0 : cube.cube_shape.back();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Errors

namespace {

// A TsmError of `kind` with its payload filled in by `fill`.
template <class Fill>
TsmError make_error(TsmError base, Fill fill) {
  fill(base);
  return base;
}

}  // namespace

TsmError TsmError::aipsio(aipsio::AipsIoError inner) {
  return make_error(TsmError(Kind::AipsIo), [&](TsmError& e) { e.aipsio_error = std::move(inner); });
}
TsmError TsmError::io(int errnum) {
  return make_error(TsmError(Kind::Io), [&](TsmError& e) { e.errnum = errnum; });
}
TsmError TsmError::file(std::string path, int errnum) {
  return make_error(TsmError(Kind::File), [&](TsmError& e) { e.path = std::move(path), e.errnum = errnum; });
}
TsmError TsmError::unexpected_object(std::string expected, std::string found) {
  return make_error(TsmError(Kind::UnexpectedObject),
                    [&](TsmError& e) { e.expected = std::move(expected), e.found = std::move(found); });
}
TsmError TsmError::row_outside_data(std::uint64_t row, std::uint64_t row_count) {
  return make_error(TsmError(Kind::RowOutsideData), [&](TsmError& e) { e.row = row, e.row_count = row_count; });
}
// The two shapes mean different things by kind: cube and tile for CellSpansTiles and BadGeometry,
// but cell and requested tile for BadTileShape. message() prints the latter pair in reverse order,
// so a new caller must keep to the order of the named factories.
TsmError TsmError::with_shapes(Kind kind, Shape first, Shape second) {
  return make_error(TsmError(kind),
                    [&](TsmError& e) { e.first_shape = std::move(first), e.second_shape = std::move(second); });
}
TsmError TsmError::cell_spans_tiles(Shape cube, Shape tile) {
  return with_shapes(Kind::CellSpansTiles, std::move(cube), std::move(tile));
}
TsmError TsmError::bad_geometry(Shape cube, Shape tile) {
  return with_shapes(Kind::BadGeometry, std::move(cube), std::move(tile));
}
TsmError TsmError::bad_tile_shape(Shape cell, Shape requested) {
  return with_shapes(Kind::BadTileShape, std::move(cell), std::move(requested));
}
TsmError TsmError::missing_tile_file(std::string path) {
  return make_error(TsmError(Kind::MissingTileFile), [&](TsmError& e) { e.path = std::move(path); });
}
TsmError TsmError::unsupported_element_type(DataType type) {
  return make_error(TsmError(Kind::UnsupportedElementType), [&](TsmError& e) { e.type = type; });
}
TsmError TsmError::record(record::RecordError inner) {
  return make_error(TsmError(Kind::Record), [&](TsmError& e) { e.record_error = std::move(inner); });
}

std::string TsmError::message() const {
  using types::debug_text;
  // The AipsIo and Record cases dereference their inner error without a test, so an error of those
  // kinds must be made through its factory, which fills it in. The return after the switch is
  // reached only by a kind that has no case here.
  switch (kind_) {
    case Kind::AipsIo: return aipsio_error->message();
    case Kind::Io: return text::os_error(errnum);
    case Kind::File: return text::path_error(text::lossy_utf8(path), errnum);
    case Kind::UnexpectedObject: return error_text::unexpected_object(found, expected);
    case Kind::RowOutsideData:
      return fmt::format("row {} outside the {} rows of the tiled data", row, row_count);
    case Kind::CellSpansTiles:
      return fmt::format("the cell spans several tiles (cube {}, tile {}); use TsmFile::cell_place",
                         debug_text(first_shape), debug_text(second_shape));
    case Kind::BadGeometry:
      return fmt::format("invalid hypercube geometry (cube {}, tile {})", debug_text(first_shape),
                         debug_text(second_shape));
    case Kind::BadTileShape:
      return fmt::format(
          "unsupported tile shape {} for cells of shape {}: tiles need the cell's dimensionality "
          "with a positive row count and positive dimensions",
          debug_text(second_shape), debug_text(first_shape));
    case Kind::MissingTileFile:
      return fmt::format("tile data file {} does not exist", text::lossy_utf8(path));
    case Kind::UnsupportedElementType:
      return fmt::format("unsupported tiled element type {}", types::data_type_name(type));
    case Kind::Record: return record_error->message();
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// Header

TsmResult<std::vector<std::uint32_t>> read_block(aipsio::Reader& reader, std::uint32_t limit) {
  const auto header = TV_TRY_MAP(reader.read_object_start(false), wrap_aipsio);
  if (header.type_name != "Block")
    return fail(TsmError::unexpected_object("Block", header.type_name));
  // The block stores its own count, which may exceed the entries in use that the caller passes as
  // limit. With a count of 5 and a limit of 3, three values are read and 8 bytes skipped. A count
  // below the limit gives a shorter vector, and cube_row then checks the length of the second and
  // third maps before using them.
  const std::uint32_t count = TV_TRY_MAP(reader.read_u32(), wrap_aipsio);
  std::vector<std::uint32_t> values;
  TV_TRY_MAP(reader.read_numbers<std::uint32_t>(std::min(count, limit), values), wrap_aipsio);
  // Values beyond the limit are passed over, so the next field is read from its place.
  if (count > limit)
    TV_TRY_MAP(reader.skip(static_cast<std::size_t>(count - limit) * 4), wrap_aipsio);
  return values;
}

namespace {

// A u32 (narrow) or u64 (wide) count or length.
aipsio::AipsResult<std::uint64_t> read_count(aipsio::Reader& r, bool wide) {
  if (wide) return r.read_u64();
  const std::uint32_t narrow = TV_TRY(r.read_u32());
  return std::uint64_t{narrow};
}

TsmResult<TsmCube> read_cube(aipsio::Reader& r) {
  TsmCube cube;
  const std::uint32_t version = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
  // The cube's values record is not used: pass over it by its stored length.
  const std::size_t record_start = r.pos();
  // The stored length counts from the length field itself, so what the object start has already
  // consumed must come off before skipping. A "Record" start takes 12 + 6 = 18 bytes; the empty
  // record written by put_empty_values_record is 48 bytes long, leaving 30 to skip. The test for a
  // length below the start comes first, as the unsigned subtraction would otherwise wrap into a
  // huge skip.
  const auto values = TV_TRY_MAP(r.read_object_start(false), wrap_aipsio);
  const std::uint64_t header_bytes = kObjectHeaderFixed + values.type_name.size();
  if (values.length < header_bytes)
    return fail(TsmError::aipsio(aipsio::AipsIoError::truncated(header_bytes, record_start, values.length)));
  TV_TRY_MAP(r.skip(values.length - header_bytes), wrap_aipsio);
  cube.extensible = TV_TRY_MAP(r.read_bool(), wrap_aipsio);
  cube.dimensions = TV_TRY_MAP(r.read_i32(), wrap_aipsio);
  cube.cube_shape = TV_TRY_MAP(r.read_iposition(), wrap_aipsio);
  cube.tile_shape = TV_TRY_MAP(r.read_iposition(), wrap_aipsio);
  cube.file_number = TV_TRY_MAP(r.read_i32(), wrap_aipsio);
  // The byte in the data file where this cube's tiles begin. tiled_cell and tile_location add it
  // to the tile positions they compute, so several cubes can share one file.
  cube.offset = TV_TRY_MAP(read_count(r, version != kCubeVersionNarrowOffset), wrap_aipsio);
  return cube;
}

}  // namespace

// The fields have no tags, so the order of reads is the format itself: a field read too early, too
// late or at the wrong width shifts all that follow. Two versions steer the widths inside: that of
// the "TiledStMan" object for rows and counts, and the one stored with each file or cube for its
// length or offset.
TsmResult<TsmHeader> parse_header(std::span<const std::uint8_t> bytes) {
  // The header's numbers are read as big-endian whatever the table's byte order. That order
  // applies to the tile data and reaches open as a separate argument; the byte-order byte read
  // below is dropped.
  aipsio::Reader r(bytes, /*little_endian=*/false);
  TsmHeader h;
  const auto outer = TV_TRY_MAP(r.read_object_start(true), wrap_aipsio);
  if (!is_manager_type(outer.type_name))
    return fail(TsmError::unexpected_object(std::string(kTiledColumnStMan), outer.type_name));
  h.manager_type = outer.type_name;
  const bool shape_stman = h.manager_type == kTiledShapeStMan;
  // The default tile shape stands before the inner object for the column and cell managers and
  // after the cubes for the shape manager. Reading it at the wrong one of the two places would
  // misread the objects that follow.
  if (!shape_stman) h.default_tile_shape = TV_TRY_MAP(r.read_iposition(), wrap_aipsio);

  const auto inner = TV_TRY_MAP(r.read_object_start(false), wrap_aipsio);
  if (inner.type_name != "TiledStMan")
    return fail(TsmError::unexpected_object("TiledStMan", inner.type_name));
  h.version = inner.version;
  const bool wide = h.version >= kTiledStManWide;
  if (h.version >= 2) TV_TRY_MAP(r.read_u8(), wrap_aipsio);  // byte order: the table's flag rules
  // Taken before the number is read, so the offset names the first of its four bytes within the
  // header.
  h.sequence_offset = r.pos();
  h.sequence_number = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
  h.row_count = TV_TRY_MAP(read_count(r, wide), wrap_aipsio);

  const std::uint32_t ncolumns = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
  for (std::uint32_t i = 0; i < ncolumns; ++i) {
    const std::int32_t code = TV_TRY_MAP(r.read_i32(), wrap_aipsio);
    auto type = record::data_type_from_i32(code);
    if (!type) return fail(TsmError::record(std::move(type).error()));
    h.data_types.push_back(*type);
  }
  h.hypercolumn = TV_TRY_MAP(r.read_string(), wrap_aipsio);
  h.max_cache_size = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
  h.dimensions = TV_TRY_MAP(r.read_i32(), wrap_aipsio);

  // Counts are not trusted: every slot and cube consumes bytes, so a count beyond the data
  // ends in a truncation error, and nothing is reserved up front.
  const std::uint64_t nfiles = TV_TRY_MAP(read_count(r, wide), wrap_aipsio);
  for (std::uint64_t i = 0; i < nfiles; ++i) {
    const std::uint8_t present = TV_TRY_MAP(r.read_u8(), wrap_aipsio);
    // An absent slot consists of this one byte and adds no entry, so an index into h.files is not
    // a file number; file.sequence is. In a header with slot 0 absent and file 1 present, h.files
    // has one element whose sequence is 1.
    if (present == 0) continue;
    const std::uint32_t file_version = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
    TsmTileFile file;
    file.sequence = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
    // The width of the length follows the version stored with this file, not that of the enclosing
    // object: a header with u32 row counts can still hold a u64 length for one long file.
    file.length = TV_TRY_MAP(read_count(r, file_version >= kFileVersionWide), wrap_aipsio);
    h.files.push_back(file);
  }
  const std::uint64_t ncubes = TV_TRY_MAP(read_count(r, wide), wrap_aipsio);
  for (std::uint64_t i = 0; i < ncubes; ++i) h.cubes.push_back(TV_TRY(read_cube(r)));

  if (shape_stman) {
    h.default_tile_shape = TV_TRY_MAP(r.read_iposition(), wrap_aipsio);
    // One count governs the three blocks that follow. Entry m of each belongs together: the last
    // row of stretch m, the cube it lies in, and the position of that last row within the cube.
    const std::uint32_t nmap = TV_TRY_MAP(r.read_u32(), wrap_aipsio);
    h.row_map = TV_TRY(read_block(r, nmap));
    h.cube_map = TV_TRY(read_block(r, nmap));
    h.position_map = TV_TRY(read_block(r, nmap));
  }
  return h;
}

// ---------------------------------------------------------------------------------------
// Tile runs and bits

std::vector<TileRun> tile_runs(std::span<const std::int64_t> cell,
                               std::span<const std::int64_t> tile) {
  // Walks the tiles in file order and, within each, the lines along axis 0. For a cell of {5, 2}
  // and tiles of {3, 2} the runs are, as tile, offset in tile, offset in cell and length: 0,0,0,3
  // then 0,3,5,3 then 1,0,3,2 then 1,3,8,2. Extents must be non-negative, tile extents at least 1
  // and the products free of overflow; derive_geometry and TileComposer::make check this before
  // calling. Shapes of no axes or of unequal length give no runs.
  const std::size_t n = cell.size();
  std::vector<TileRun> runs;
  if (n == 0 || tile.size() != n) return runs;
  std::vector<std::uint64_t> c(n), t(n), per_axis(n), cell_stride(n), tile_stride(n);
  std::uint64_t ntiles = 1;
  for (std::size_t k = 0; k < n; ++k) {
    c[k] = static_cast<std::uint64_t>(cell[k]);
    t[k] = static_cast<std::uint64_t>(tile[k]);
    per_axis[k] = ceil_div(c[k], t[k]);
    ntiles *= per_axis[k];
    // Strides count elements, with axis 0 the fastest. The tile stride uses the full tile extents
    // even for tiles cut off at the cell's edge, because such tiles are stored at full size with
    // padding.
    cell_stride[k] = k == 0 ? 1 : cell_stride[k - 1] * c[k - 1];
    tile_stride[k] = k == 0 ? 1 : tile_stride[k - 1] * t[k - 1];
  }
  std::vector<std::uint64_t> g(n), extent(n), p(n);
  for (std::uint64_t number = 0; number < ntiles; ++number) {
    std::uint64_t rest = number;
    for (std::size_t k = 0; k < n; ++k) {
      // Splits the tile number into grid coordinates, axis 0 fastest. The last tile on an axis may
      // reach beyond the cell and is cut there: with a cell axis of 10 and tiles of 4, the tile at
      // coordinate 2 covers min(4, 10 - 8) = 2 elements.
      g[k] = rest % per_axis[k];
      rest /= per_axis[k];
      extent[k] = std::min(t[k], c[k] - g[k] * t[k]);
    }
    std::fill(p.begin(), p.end(), 0);
    for (;;) {
      std::uint64_t in_tile = 0, in_cell = g[0] * t[0] * cell_stride[0];
      for (std::size_t k = 1; k < n; ++k) {
        in_tile += tile_stride[k] * p[k];
        in_cell += cell_stride[k] * (g[k] * t[k] + p[k]);
      }
      TileRun* last = runs.empty() ? nullptr : &runs.back();
      // A line that continues the previous one both in the tile and in the cell lengthens that run
      // instead of starting another. With a cell of {4, 6} and tiles of {4, 3}, each tile's three
      // lines of 4 merge into one run of 12, so two copies suffice instead of six. Runs of
      // different tiles stay apart even where their cell offsets meet, since the tile number is
      // part of a run.
      if (last && last->tile == number && last->offset_in_tile + last->length == in_tile &&
          last->offset_in_cell + last->length == in_cell) {
        last->length += extent[0];
      } else {
        runs.push_back({number, in_tile, in_cell, extent[0]});
      }
      // Next position over axes 1 .. n-1, axis 1 fastest.
      std::size_t k = 1;
      for (; k < n; ++k) {
        if (++p[k] < extent[k]) break;
        p[k] = 0;
      }
      // k reaches n once the axes from 1 up have all rolled over, which ends this tile. With one
      // axis the loop above has nothing to step, so each tile gives exactly one line.
      if (k == n) break;
    }
  }
  return runs;
}

bool decode_bits_into(std::span<const std::uint8_t> bytes, std::uint64_t bit_offset,
                      std::uint8_t* dest, std::uint64_t count) {
  // Comes before the range test, so asking for no bits succeeds even with an offset past the end,
  // and dest is not touched then.
  if (count == 0) return true;
  if (!bit_range_fits(bytes.size(), bit_offset, count)) return false;
  flag_bits::unpack_flags_at(bytes.data(), bit_offset, count, dest);
  return true;
}

bool or_bits_from(std::span<std::uint8_t> dest, std::uint64_t dest_bit,
                  std::span<const std::uint8_t> src, std::uint64_t src_bit, std::uint64_t count) {
  // Both ranges are tested before anything is written, so a false result leaves dest as it was.
  // Since bits are only added, the target bits must already be zero for the result to equal the
  // source; gather_bits clears its buffer for that reason.
  if (!bit_range_fits(dest.size(), dest_bit, count) || !bit_range_fits(src.size(), src_bit, count))
    return false;
  flag_bits::or_bits(dest.data(), dest_bit, src.data(), src_bit, count);
  return true;
}

bool put_bits_from(std::span<std::uint8_t> dest, std::uint64_t dest_bit,
                   std::span<const std::uint8_t> src, std::uint64_t src_bit, std::uint64_t count) {
  if (!bit_range_fits(dest.size(), dest_bit, count) || !bit_range_fits(src.size(), src_bit, count))
    return false;
  // Clearing first is what makes this a replacement: a 1 left from an earlier cell would survive
  // the or where the new cell has a 0. The clearing covers count bits from dest_bit, so
  // neighbouring cells that share the first or last byte keep theirs.
  flag_bits::clear_bits(dest.data(), dest_bit, count);
  flag_bits::or_bits(dest.data(), dest_bit, src.data(), src_bit, count);
  return true;
}

bool or_bytes_at(std::span<std::uint8_t> dest, std::span<const std::uint8_t> src,
                 std::uint64_t bit_offset) {
  if (src.empty()) return true;
  // The source is already packed and moves up by a whole number of bytes and a shift. With src
  // {0x81} and an offset of 4, the first target byte gains 0x10 and the next 0x08. The bounds test
  // that follows subtracts first from the size only after knowing it is not larger.
  const std::uint64_t first = bit_offset / 8, shift = bit_offset % 8;
  if (first > dest.size() || src.size() > dest.size() - first) return false;
  // The high part of the last byte spills into one more byte; only zero bits may be lost.
  const bool spill_fits = first + src.size() < dest.size();
  // Refuses before any byte is written when set bits would fall off the end. In a target of one
  // byte and a shift of 4, 0x81 is refused because its high part is 0x08, while 0x01 goes in.
  if (shift != 0 && !spill_fits && (src.back() >> (8 - shift)) != 0) return false;
  for (std::size_t i = 0; i < src.size(); ++i) {
    dest[first + i] |= static_cast<std::uint8_t>(src[i] << shift);
    if (shift != 0 && (i + 1 < src.size() || spill_fits))
      dest[first + i + 1] |= static_cast<std::uint8_t>(src[i] >> (8 - shift));
  }
  return true;
}

bool or_bits_at(std::span<std::uint8_t> dest, std::span<const std::uint8_t> values,
                std::uint64_t bit_offset) {
  // Each byte of values is one unpacked flag here, so values.size() counts bits, unlike in
  // or_bytes_at, where the source holds eight flags to a byte.
  if (!bit_range_fits(dest.size(), bit_offset, values.size())) return false;
  flag_bits::or_flags_at(values.data(), values.size(), dest.data(), bit_offset);
  return true;
}

// Widths are given in bits so that Bool can share the size arithmetic with the other types. Types
// that return nothing have no fixed width here, and callers turn that into an unsupported-type
// error.
std::optional<std::uint64_t> element_bits(DataType type) {
  switch (type) {
    case DataType::Bool: return 1;
    case DataType::Char:
    case DataType::UChar: return 8;
    case DataType::Short:
    case DataType::UShort: return 16;
    case DataType::Int:
    case DataType::UInt:
    case DataType::Float: return 32;
    case DataType::Double:
    case DataType::Complex:
    case DataType::Int64: return 64;
    case DataType::DComplex: return 128;
    default: return std::nullopt;
  }
}

bool is_tileable(DataType type) {
  // Bit k of the mask stands for DataType code k.
  constexpr std::uint32_t kTileableCodes = 0x200007FF;
  // The bound on the code is tested before the shift, which has to stay below the mask's 32 bits.
  // The mask has bits 0 to 10 and bit 29 set; a type admitted here must also have a width in
  // element_bits, because checked_bits uses that width without a test.
  const std::int32_t code = types::data_type_code(type);
  return code < 30 && ((kTileableCodes >> code) & 1) != 0;
}

TsmResult<record::ArrayData> decode_tile_data(std::span<const std::uint8_t> bytes,
                                               DataType type, std::uint64_t count,
                                               bool big_endian) {
  const auto bits = element_bits(type);
  if (!bits) return fail(TsmError::unsupported_element_type(type));
  // The size is settled before anything is allocated, so an oversized count ends in an error
  // instead of a huge vector. When count * bits wraps, the error reports UINT64_MAX as the bytes
  // needed. Ten flags need 2 bytes and ten Float values need 40; bytes beyond that are ignored.
  const auto needed_bits = mul(count, *bits);
  const std::uint64_t needed = needed_bits ? bytes_for_bits(*needed_bits) : UINT64_MAX;
  if (!needed_bits || needed > bytes.size())
    return fail(TsmError::aipsio(aipsio::AipsIoError::truncated(needed, 0, bytes.size())));
  switch (type) {
    case DataType::Bool: {
      std::vector<types::BoolElem> out(count);
      // Unpacking writes one byte per flag straight into the vector, which relies on BoolElem
      // being one byte wide.
      const bool whole = decode_bits_into(bytes, 0, reinterpret_cast<std::uint8_t*>(out.data()), count);
      TV_ASSERT(whole);  // the size was checked above
      return record::ArrayData(std::move(out));
    }
    case DataType::Char:
    case DataType::UChar: return record::ArrayData(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + count));
    case DataType::Short: return record::ArrayData(decode_words<std::int16_t>(bytes, count, big_endian));
    case DataType::UShort: return record::ArrayData(decode_words<std::uint16_t>(bytes, count, big_endian));
    case DataType::Int: return record::ArrayData(decode_words<std::int32_t>(bytes, count, big_endian));
    case DataType::UInt: return record::ArrayData(decode_words<std::uint32_t>(bytes, count, big_endian));
    case DataType::Int64: return record::ArrayData(decode_words<std::int64_t>(bytes, count, big_endian));
    case DataType::Float: return record::ArrayData(decode_words<float>(bytes, count, big_endian));
    case DataType::Double: return record::ArrayData(decode_words<double>(bytes, count, big_endian));
    case DataType::Complex: return record::ArrayData(decode_words<std::complex<float>>(bytes, count, big_endian));
    case DataType::DComplex: return record::ArrayData(decode_words<std::complex<double>>(bytes, count, big_endian));
    default: return fail(TsmError::unsupported_element_type(type));
  }
}

// ---------------------------------------------------------------------------------------
// Tiled cells

namespace {

// TiledCell::end with overflow reported as nothing.
std::optional<std::uint64_t> checked_end(const TiledCell& cell) {
  // Looks at the last run alone, since tile_runs lists tiles and offsets in rising order and
  // nothing of the cell lies behind it. A cell without runs ends at 0 and so fits into empty data.
  if (cell.runs.empty()) return 0;
  const TileRun& last = cell.runs.back();
  auto e = add(last.offset_in_tile, cell.row_offset);
  auto tile_start = mul(cell.tile_size, last.tile);
  if (!e || !tile_start) return std::nullopt;
  auto base = add(cell.first_tile, *tile_start);
  if (!base) return std::nullopt;
  std::optional<std::uint64_t> within;
  // Bits are split into whole bytes and a rest before rounding, because a run can start inside a
  // byte. With first_tile 100, tile_size 16, row_offset 3 and a last run of 6 bits at offset 10 in
  // tile 2, the start is bit 13: the tile begins at 132, the run covers 1 byte plus ceil((5 + 6) /
  // 8) = 2, and the end is 135.
  if (cell.bits) {
    auto bits = add(*e % 8, last.length);
    if (!bits) return std::nullopt;
    within = add(*e / 8, bytes_for_bits(*bits));
  } else {
    auto elems = add(*e, last.length);
    within = elems ? mul(*elems, cell.element_size) : std::nullopt;
  }
  return within ? add(*base, *within) : std::nullopt;
}

}  // namespace

// Overflow becomes the largest value, so comparing the end with a data size still rejects such a
// cell.
std::uint64_t TiledCell::end() const { return checked_end(*this).value_or(UINT64_MAX); }

namespace {

// Where a run's first element lies: the byte offset in the data and, for bits, the bit
// within that byte. Nothing when the arithmetic wraps (possible only for hand-made cells).
struct RunSource {
  std::uint64_t byte = 0, bit = 0;
};

// Adds up the tile's start and the element's place in it. With first_tile 100, tile_size 48,
// element_size 4 and row_offset 3, a run at offset 2 of tile 1 starts at element 5, so at byte 100
// + 48 + 20 = 168. Tiles start on whole bytes even for bits, so only the element part can leave a
// bit offset.
std::optional<RunSource> run_source(const TiledCell& cell, const TileRun& run) {
  const auto element = add(cell.row_offset, run.offset_in_tile);
  const auto tile = mul(cell.tile_size, run.tile).and_then([&](std::uint64_t t) { return add(cell.first_tile, t); });
  if (!element || !tile) return std::nullopt;
  if (cell.bits) {
    const auto byte = add(*tile, *element / 8);
    if (!byte) return std::nullopt;
    return RunSource{*byte, *element % 8};
  }
  const auto byte = mul(*element, cell.element_size).and_then([&](std::uint64_t e) { return add(*tile, e); });
  if (!byte) return std::nullopt;
  return RunSource{*byte, 0};
}

// The data from offset on; empty past the end.
std::span<const std::uint8_t> data_from(std::span<const std::uint8_t> data, std::uint64_t offset) {
  return offset <= data.size() ? data.subspan(offset) : std::span<const std::uint8_t>();
}

}  // namespace

// Cells from cell_place lie inside their data; the checks below keep any other cell from
// reading or writing outside the given bytes (its runs are then dropped).
void TiledCell::gather_bytes(std::vector<std::uint8_t>& out) const {
  // Zeroing the buffer first gives dropped runs a defined value. In the test below, comparing `to`
  // with the size comes before the subtraction, which could otherwise wrap and let a run through.
  out.assign(elements * element_size, 0);
  for (const TileRun& run : runs) {
    const std::uint64_t n = run.length * element_size;
    const std::uint64_t to = run.offset_in_cell * element_size;
    const auto from = run_source(*this, run);
    if (!from || to > out.size() || n > out.size() - to || n > data_from(data, from->byte).size()) continue;
    stman::bytes::copy(out.data() + to, data.data() + from->byte, n);
  }
}

// Does the work of gather_bytes into memory of the caller's, which must hold elements *
// element_size bytes, and reports the data it has copied from in stretches. read is called after a
// run brings the pending stretch to `every` bytes or more, and once at the end for the remainder.
void TiledCell::gather_bytes_into(std::uint8_t* out, std::uint64_t every, ReadRef read) const {
  const std::uint64_t total = elements * element_size;
  if (total != 0) std::memset(out, 0, total);
  struct Source {
    std::uint64_t byte;
    std::size_t run;
  };
  std::vector<Source> order;
  order.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (const auto from = run_source(*this, runs[i])) order.push_back({from->byte, i});
  }
  // Order matters for the reporting: first is set by the first run of a stretch and not lowered
  // later, so a run starting earlier would fall outside the reported span. tile_runs already
  // yields rising positions; sorting covers cells whose runs come in another order.
  std::sort(order.begin(), order.end(), [](const Source& a, const Source& b) { return a.byte < b.byte; });
  std::uint64_t first = 0, end = 0;  // the data read since the last call of read
  for (const Source& source : order) {
    const TileRun& run = runs[source.run];
    const std::uint64_t n = run.length * element_size;
    const std::uint64_t to = run.offset_in_cell * element_size;
    if (to > total || n > total - to || n > data_from(data, source.byte).size()) continue;
    stman::bytes::copy(out + to, data.data() + source.byte, n);
    // end == 0 marks that nothing is pending. The span reported runs from the first byte to the
    // furthest end and so includes gaps between runs: with every = 4096, runs over bytes 0 to 3000
    // and 5000 to 8000 lead to one call with 8000 bytes.
    if (end == 0) first = source.byte;
    end = std::max(end, source.byte + n);
    if (end - first >= every) {
      read.call(read.target, data.subspan(first, end - first));
      end = 0;
    }
  }
  if (end != 0) read.call(read.target, data.subspan(first, end - first));
}

void TiledCell::gather_bits(std::vector<std::uint8_t>& out) const {
  out.assign(bytes_for_bits(elements), 0);
  for (const TileRun& run : runs) {
    const auto from = run_source(*this, run);
    // The result stays packed, each run landing at its own bit offset in the cell. The return
    // value is dropped on purpose: or_bits_from refuses a run outside either range without
    // writing, which leaves its bits zero.
    if (from) (void)or_bits_from(out, run.offset_in_cell, data_from(data, from->byte), from->bit, run.length);
  }
}

void TiledCell::unpack_bits(std::uint8_t* dest) const {
  if (elements != 0) std::memset(dest, 0, elements);
  for (const TileRun& run : runs) {
    const auto from = run_source(*this, run);
    // dest is a bare pointer to `elements` bytes, one per flag, and decode_bits_into checks only
    // the source. This test is therefore what keeps a run inside the destination.
    if (!from || run.offset_in_cell > elements || run.length > elements - run.offset_in_cell) continue;
    (void)decode_bits_into(data_from(data, from->byte), from->bit, dest + run.offset_in_cell, run.length);
  }
}

namespace {

// Cube geometry derived at open. `budget`: elements whose runs may still be built, shared
// by all cubes, so that a crafted header cannot demand runs out of proportion to the data.
CubeGeom derive_geometry(const TsmHeader& header, const TsmCube& cube,
                         const std::vector<TsmFile::DataFile>& files, std::uint64_t& budget) {
  // Works out once per cube what cell_place would otherwise compute for each row. A cube whose
  // shapes do not agree is returned early with split unset; it gets no error here, since
  // cell_sizes repeats the checks and reports it when a cell is asked for. A file number without
  // an opened file leaves has_data unset, and cell_place then uses empty data.
  CubeGeom g;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (files[i].number == cube.file_number) {
      g.has_data = true;
      g.data_index = i;
      break;
    }
  }
  const auto dims = static_cast<std::size_t>(std::max(cube.dimensions, 0));
  if (dims == 0 || cube.cube_shape.size() != dims || cube.tile_shape.size() != dims) return g;
  // The cell manager keeps one cube per row, so all axes belong to the cell. In the other managers
  // the last axis counts rows and is left out of the cell.
  const std::size_t n = header.is_cell_stman() ? dims : dims - 1;
  const std::span<const std::int64_t> cell(cube.cube_shape.data(), n);
  const std::span<const std::int64_t> tile(cube.tile_shape.data(), n);
  // Equal extents mean that each cell lies whole within one tile, where tile_location needs no
  // runs. Scalar cells come here too, as two empty ranges compare equal.
  if (std::equal(cell.begin(), cell.end(), tile.begin())) return g;
  if (std::any_of(tile.begin(), tile.end(), [](std::int64_t t) { return t < 1; }) ||
      std::any_of(cell.begin(), cell.end(), [](std::int64_t c) { return c < 0; }))
    return g;

  g.split = true;
  const auto elements = product(cell);
  const auto per_tile_cell = product(tile);
  const auto tiles = elements ? tiles_covering(cell, tile) : std::nullopt;
  if (!elements || !per_tile_cell || !tiles) {
    // cell_place reports the wrapped product before it looks at the runs.
    g.runs_skipped = true;
    return g;
  }
  g.tiles_per_cell = *tiles;
  g.elements_per_tile_cell = *per_tile_cell;
  // Every element takes at least one bit of the cube's data, and there are at most as
  // many runs as elements: a cube whose data cannot hold one cell gets no runs.
  std::uint64_t available = 0;
  if (g.has_data) {
    const std::uint64_t size = files[g.data_index].bytes().size();
    available = cube.offset < size ? size - cube.offset : 0;
  }
  // A product that wraps means there is more data than can be counted in bits, so no limit follows
  // from it. The shared budget still applies then.
  const auto available_bits = mul(available, 8);
  if ((available_bits && *elements > *available_bits) || *elements > budget) {
    g.runs_skipped = true;
    return g;
  }
  // The budget starts at eight times the bytes of all data files. With 1000 bytes it is 8000
  // elements: two split cubes with cells of 3000 elements leave 2000, and a third such cube is
  // marked runs_skipped, for which cell_place reports the row as outside the data.
  budget -= *elements;
  g.runs = tile_runs(cell, tile);
  return g;
}

}  // namespace

// Derives everything the lookups depend on, so the header and files must be complete when they are
// handed over. geometry_ is parallel to header_.cubes and is read with the same index, and
// row_stretches_ holds indexes into the cubes as well; changing the cubes later would put these
// out of step.
TsmFile TsmFile::from_parts(TsmHeader header, std::vector<DataFile> data_files, bool big_endian) {
  TsmFile f;
  f.header_ = std::move(header);
  f.data_files_ = std::move(data_files);
  f.big_endian_ = big_endian;
  std::uint64_t total = 0;
  for (const DataFile& d : f.data_files_) total = add(total, d.bytes().size()).value_or(UINT64_MAX);
  std::uint64_t budget = mul(total, 8).value_or(UINT64_MAX);
  f.geometry_.reserve(f.header_.cubes.size());
  for (const TsmCube& cube : f.header_.cubes)
    f.geometry_.push_back(derive_geometry(f.header_, cube, f.data_files_, budget));
  // Looks for a neighbouring pair that does not rise, so true means strictly ascending; an empty
  // map or one of a single entry passes. rows_in_one_stretch depends on this before it treats a
  // stretch as a range of rows.
  f.row_map_ascends_ = std::adjacent_find(f.header_.row_map.begin(), f.header_.row_map.end(),
                                         std::greater_equal<>()) == f.header_.row_map.end();
  // A stretch that would start beyond 2^64 - 1 holds no row that can be asked for.
  std::optional<std::uint64_t> first = 0;
  for (std::size_t c = 0; c < f.header_.cubes.size() && first; ++c) {
    const std::int64_t extent = last_dimension(f.header_.cubes[c]);
    // Cubes without rows get no stretch, so the starts in row_stretches_ are strictly rising as
    // cube_stretch needs. Cubes of 10, 0 and 5 rows give the pairs (0, 0) and (10, 2).
    if (extent <= 0) continue;
    f.row_stretches_.emplace_back(*first, c);
    first = add(*first, static_cast<std::uint64_t>(extent));
  }
  return f;
}

std::optional<TsmError> TsmFile::oversized_tiles() const {
  // With several columns or a type without a width, one bit per element stands in as the smallest
  // possible size. The test below then asks for less data than the cube may need, and does not
  // refuse a file because of an unknown width.
  const std::uint64_t bits =
      header_.data_types.size() == 1 ? element_bits(header_.data_types[0]).value_or(1) : 1;
  for (std::size_t c = 0; c < header_.cubes.size(); ++c) {
    const TsmCube& cube = header_.cubes[c];
    const auto d = static_cast<std::size_t>(std::max(cube.dimensions, 0));
    if (d == 0 || cube.cube_shape.size() != d || cube.tile_shape.size() != d) continue;
    const std::size_t n = header_.is_cell_stman() ? d : d - 1;
    bool larger = false;
    for (std::size_t i = 0; i < n; ++i) {
      larger = larger || (cube.cube_shape[i] >= 0 && cube.tile_shape[i] > cube.cube_shape[i]);
    }
    if (!larger) continue;
    // Tiles wider than the cells only pad them. Such a tile is taken as the file has it
    // when the file holds every tile of the cube; one whose tiles the file cannot hold
    // is a damaged record, by which neither a read nor a write may lay anything out.
    const auto tiles = tiles_covering(cube.cube_shape, cube.tile_shape);
    if (tiles == std::optional<std::uint64_t>(0)) continue;
    const auto per_tile = product(cube.tile_shape);
    const auto size = per_tile ? tile_bytes(*per_tile, bits) : std::nullopt;
    const auto cube_bytes = size && tiles ? mul(*size, *tiles) : std::nullopt;
    const auto end = cube_bytes ? add(*cube_bytes, cube.offset) : std::nullopt;
    const CubeGeom& g = geometry_[c];
    const std::uint64_t held = g.has_data ? data_files_[g.data_index].bytes().size() : 0;
    if (!end || *end > held) return TsmError::bad_geometry(cube.cube_shape, cube.tile_shape);
  }
  return std::nullopt;
}

TsmResult<TsmFile> TsmFile::open(const std::filesystem::path& dir, std::uint32_t sequence,
                                 bool big_endian) {
  const std::filesystem::path header_path = dir / fmt::format("table.f{}", sequence);
  auto header_buffer = datafile::Buffer::open(header_path.string());
  if (!header_buffer) return fail(TsmError::file(header_path.string(), header_buffer.error().error.code));
  TsmHeader header = TV_TRY(parse_header(header_buffer->bytes()));

  std::vector<DataFile> files;
  for (const TsmCube& cube : header.cubes) {
    // A negative file number marks a cube without data, as the shapeless cube is written with -1.
    // Its geometry keeps has_data unset.
    if (cube.file_number < 0) continue;
    if (std::any_of(files.begin(), files.end(), [&](const DataFile& d) { return d.number == cube.file_number; }))
      continue;
    const std::filesystem::path path = dir / fmt::format("table.f{}_TSM{}", sequence, cube.file_number);
    auto buffer = datafile::Buffer::open(path.string());
    if (!buffer) {
      const int err = buffer.error().error.code;
      // A missing file is tolerated only if no cube naming it has a last axis above 0. The search
      // goes over all cubes and not just the current one, because an empty cube may come first and
      // a later one with rows may name the same file. Errors other than ENOENT are always
      // reported.
      const bool needed = std::any_of(header.cubes.begin(), header.cubes.end(), [&](const TsmCube& c) {
        return c.file_number == cube.file_number && last_dimension(c) > 0;
      });
      if (err == ENOENT && !needed) continue;  // only empty cubes name it
      return fail(TsmError::file(path.string(), err));
    }
    files.push_back({cube.file_number, std::move(*buffer), {}});
  }
  // The parts have to be assembled before the tile check, which reads the derived geometry to find
  // each cube's data file.
  TsmFile out = from_parts(std::move(header), std::move(files), big_endian);
  if (auto damaged = out.oversized_tiles()) return fail(std::move(*damaged));
  return out;
}

// The map holds the last row of each stretch, so the first entry not below the row is the one
// covering it. With {9, 19}, row 9 gives 0, row 10 gives 1, and row 20 gives 2, the size of the
// map, meaning that no stretch covers it. The comparison keeps the row at 64 bits, so a row beyond
// u32 is not cut to a small one.
std::size_t TsmFile::map_stretch(std::uint64_t row) const {
  const auto& map = header_.row_map;
  return static_cast<std::size_t>(
      std::lower_bound(map.begin(), map.end(), row, [](std::uint32_t last, std::uint64_t r) { return last < r; }) -
      map.begin());
}

// Finds the last stretch starting at or before the row: with starts 0 and 10, row 10 belongs to
// the second. The first stretch starts at 0, so null means that there are none. The end is not
// tested here, so callers must compare row - first with the cube's last extent. The pointer refers
// into row_stretches_.
const std::pair<std::uint64_t, std::size_t>* TsmFile::cube_stretch(std::uint64_t row) const {
  const auto it = std::upper_bound(row_stretches_.begin(), row_stretches_.end(), row,
                                   [](std::uint64_t r, const auto& s) { return r < s.first; });
  return it == row_stretches_.begin() ? nullptr : &*std::prev(it);
}

bool TsmFile::rows_in_one_stretch(std::uint64_t row, std::uint64_t count) const {
  const TsmHeader& h = header_;
  // The order of the three tests keeps the subtractions from wrapping: count is at least 1 and row
  // below row_count when the last is reached. Rows 7 to 10 of 10 rows are refused, as 3 > 10 - 1 -
  // 7 = 2.
  if (count == 0 || row >= h.row_count || count - 1 > h.row_count - 1 - row) return false;
  // A single row is trivially in one stretch, even one that no cube holds; cell_place finds that
  // out later. For the cell manager two rows can never share a stretch, each row having a cube of
  // its own.
  if (count == 1) return true;
  const std::uint64_t last = row + count - 1;
  if (h.is_cell_stman()) return false;
  if (!h.row_map.empty()) {
    // Stretch m holds the rows after row_map[m - 1] up to row_map[m], in a map whose last
    // rows ascend (a damaged one may not: no stretch is then trusted to hold two rows).
    if (!row_map_ascends_) return false;
    const std::size_t m = map_stretch(row);
    return m < h.row_map.size() && last <= h.row_map[m];
  }
  // The cubes' rows follow one another, each cube's as many as its last axis counts.
  const auto* stretch = cube_stretch(row);
  return stretch != nullptr && last - stretch->first < static_cast<std::uint64_t>(last_dimension(h.cubes[stretch->second]));
}

// Tells two kinds of failure apart: nothing means that the row holds no cell, an error that the
// maps contradict the cubes. The manager and the row map decide which rule applies: row number as
// cube number, lookup in the maps, or cubes filled one after another.
TsmResult<std::optional<TsmFile::CubeRow>> TsmFile::cube_row(std::uint64_t row) const {
  const TsmHeader& h = header_;
  if (h.is_cell_stman()) {
    if (row >= h.cubes.size() || h.cubes[row].cube_shape.empty()) return std::nullopt;
    return CubeRow{static_cast<std::size_t>(row), 0};
  }
  if (!h.row_map.empty()) {
    const std::size_t m = map_stretch(row);
    if (m == h.row_map.size()) return std::nullopt;
    // The three maps are read with one count; a shorter one leaves this row unmapped.
    if (m >= h.cube_map.size() || m >= h.position_map.size())
      return fail(TsmError::row_outside_data(row, h.row_count));
    // Counts back from the stretch's last row, whose place in the cube the position map gives.
    // With row_map {9, 19} and position_map {9, 9}, row 12 is in stretch 1 at position 12 + 9 - 19
    // = 2. The 128-bit type holds both a negative result and a sum beyond 64 bits, so the tests
    // below see the true value.
    const __int128 position = static_cast<__int128>(row) + h.position_map[m] - h.row_map[m];
    if (position < 0) return std::nullopt;
    if (h.cube_map[m] >= h.cubes.size()) return std::nullopt;
    const std::size_t c = h.cube_map[m];
    const std::int64_t extent = last_dimension(h.cubes[c]);
    // Rows mapped to the shapeless cube end here and count as rows without a cell, not as errors.
    if (extent < 1) return std::nullopt;
    // A position past the cube's rows would read another row's or another cube's bytes.
    if (position >= extent) return fail(TsmError::row_outside_data(row, h.row_count));
    return CubeRow{c, static_cast<std::uint64_t>(position)};
  }
  const auto* stretch = cube_stretch(row);
  if (stretch == nullptr) return std::nullopt;
  const std::size_t c = stretch->second;
  const std::uint64_t q = row - stretch->first;
  if (q >= static_cast<std::uint64_t>(last_dimension(h.cubes[c]))) return std::nullopt;
  return CubeRow{c, q};
}

namespace {

// What every cell of a cube shares: its element count, the bytes of one tile and the
// bits of one element.
struct CellSizes {
  std::uint64_t elements = 0;
  std::uint64_t tile_size = 0;
  std::uint64_t bits = 0;
};

// The sizes of a cube's cells, from a cube shape and tile shape checked to agree.
// cell_stman: every axis of the cube is a cell axis (there is no row axis).
TsmResult<CellSizes> cell_sizes(const TsmCube& cube, bool cell_stman, DataType element_type) {
  // Repeats the shape checks of derive_geometry because a cube that failed there was only left
  // without runs. What follows in cell_place rests on them, above all the division by the tile's
  // row extent, which is at least 1 once this has succeeded.
  auto bad_geometry = [&] { return fail(TsmError::bad_geometry(cube.cube_shape, cube.tile_shape)); };
  const auto dims = static_cast<std::size_t>(std::max(cube.dimensions, 0));
  if (dims == 0 || cube.cube_shape.size() != dims || cube.tile_shape.size() != dims ||
      std::any_of(cube.tile_shape.begin(), cube.tile_shape.end(), [](std::int64_t t) { return t < 1; }) ||
      std::any_of(cube.cube_shape.begin(), cube.cube_shape.end(), [](std::int64_t e) { return e < 0; }))
    return bad_geometry();
  const std::size_t n = cell_stman ? dims : dims - 1;
  const auto elements = product(std::span(cube.cube_shape.data(), n));
  // Runs over the whole tile shape, rows per tile included, while the element count above leaves
  // the row axis out. The tile size therefore covers as many cells as the tile has rows.
  const auto per_tile = product(cube.tile_shape);
  if (!elements || !per_tile) return bad_geometry();
  const auto bits = element_bits(element_type);
  if (!bits) return fail(TsmError::unsupported_element_type(element_type));
  const auto tile_size = tile_bytes(*per_tile, *bits);
  if (!tile_size) return bad_geometry();
  return CellSizes{*elements, *tile_size, *bits};
}

// A cell spread over the tiles of row of tiles `v`, at row `w` within them; nothing when
// it would reach past the data.
std::optional<TiledCell> tiled_cell(const TsmCube& cube, const CubeGeom& geom, std::span<const std::uint8_t> data,
                                    const CellSizes& sizes, bool is_bool, std::uint64_t v, std::uint64_t w) {
  TiledCell cell;
  cell.runs = geom.runs;
  cell.data = data;
  cell.elements = sizes.elements;
  // A Bool element has 1 bit, and 1 / 8 would make the element size 0; flags are located through
  // cell.bits instead.
  cell.element_size = is_bool ? 1 : sizes.bits / 8;
  cell.tile_size = sizes.tile_size;
  // w < rows per tile and H * rows per tile is the tile's element count: no overflow.
  cell.row_offset = w * geom.elements_per_tile_cell;
  cell.file_number = cube.file_number;
  cell.bits = is_bool;
  // The tiles that together cover one cell lie next to each other, and one such group holds
  // rows_per_tile rows. With 4 tiles per cell, tiles of 1024 bytes and v = 2, the cell's first
  // tile starts 8192 bytes after the cube's offset.
  const auto row_of_tiles =
      mul(v, sizes.tile_size).and_then([&](std::uint64_t x) { return mul(x, geom.tiles_per_cell); });
  const auto first = row_of_tiles.and_then([&](std::uint64_t x) { return add(x, cube.offset); });
  if (!first) return std::nullopt;
  cell.first_tile = *first;
  const auto end = checked_end(cell);
  if (!end || *end > data.size()) return std::nullopt;
  return cell;
}

// A cell lying whole in tile `v`, at row `w` within it; nothing when it would reach past
// the data.
std::optional<TileLocation> tile_location(const TsmCube& cube, std::span<const std::uint8_t> data,
                                          const CellSizes& sizes, bool is_bool, std::uint64_t v, std::uint64_t w) {
  // Positions are counted in bits because Bool cells are packed without gaps and can start inside
  // a byte. For cells of 3 flags, w = 5 gives bit 15: the location starts 1 byte into the tile at
  // bit 7 and spans ceil((3 + 7) / 8) = 2 bytes. Other types always get a bit offset of 0.
  const auto cell_bits = is_bool ? std::optional<std::uint64_t>(sizes.elements) : mul(sizes.elements, sizes.bits);
  const auto bit = cell_bits.and_then([&](std::uint64_t e) { return mul(w, e); });
  const auto tile_start = mul(v, sizes.tile_size).and_then([&](std::uint64_t x) { return add(x, cube.offset); });
  const auto offset = (bit && tile_start) ? add(*tile_start, *bit / 8) : std::nullopt;
  if (!offset) return std::nullopt;
  TileLocation loc;
  loc.offset = *offset;
  loc.bit_offset = *bit % 8;
  loc.length = bytes_for_bits(*cell_bits + loc.bit_offset);  // cell_bits + 7 cannot wrap: bit fit
  loc.elements = sizes.elements;
  loc.file_number = cube.file_number;
  if (loc.offset > data.size() || loc.length > data.size() - loc.offset) return std::nullopt;
  return loc;
}

}  // namespace

// Returns nothing for a row that holds no cell and an error for a row outside the table or the
// data. The result points to a cube in this file's header, and a split cell also refers to the
// data file's bytes, so it must not outlive the TsmFile.
TsmResult<std::optional<CellPlace>> TsmFile::cell_place(DataType element_type,
                                                        std::uint64_t row) const {
  const TsmHeader& h = header_;
  if (row >= h.row_count) return fail(TsmError::row_outside_data(row, h.row_count));
  const std::optional<CubeRow> found = TV_TRY(cube_row(row));
  if (!found) return std::nullopt;

  const TsmCube& cube = h.cubes[found->cube];
  const CubeGeom& geom = geometry_[found->cube];
  const CellSizes sizes = TV_TRY(cell_sizes(cube, h.is_cell_stman(), element_type));
  // cell_sizes must have succeeded before this line: it refuses tile extents below 1, so the
  // divisor here is not zero. With 10 rows per tile, position 25 gives row of tiles v = 2 and row
  // w = 5 within it.
  const auto rows_per_tile = static_cast<std::uint64_t>(cube.tile_shape.back());
  const std::uint64_t v = found->position / rows_per_tile, w = found->position % rows_per_tile;
  const std::span<const std::uint8_t> data =
      geom.has_data ? data_files_[geom.data_index].bytes() : std::span<const std::uint8_t>();
  const bool is_bool = element_type == DataType::Bool;
  auto outside = [&] { return fail(TsmError::row_outside_data(row, h.row_count)); };

  if (geom.split) {
    if (geom.runs_skipped) return outside();
    auto cell = tiled_cell(cube, geom, data, sizes, is_bool, v, w);
    if (!cell) return outside();
    return CellPlace{&cube, *cell};
  }
  auto loc = tile_location(cube, data, sizes, is_bool, v, w);
  if (!loc) return outside();
  return CellPlace{&cube, *loc};
}

std::span<const std::uint8_t> TsmFile::location_bytes(const TileLocation& location) const {
  // The location carries a file number and not a pointer, so it is only meaningful for the file
  // that produced it. The assertions check that its range lies in that file's data.
  for (const DataFile& d : data_files_) {
    if (d.number != location.file_number) continue;
    const auto bytes = d.bytes();
    TV_ASSERT(location.offset <= bytes.size() && location.length <= bytes.size() - location.offset);
    return bytes.subspan(location.offset, location.length);
  }
  // A cube without a data file yields only empty cells.
  TV_ASSERT(location.length == 0);
  return {};
}

// ---------------------------------------------------------------------------------------
// Layout and encoding

namespace {
constexpr std::uint64_t kDefaultTileBytes = 0x80000;  // 512 KiB of whole cells per tile
}  // namespace

// Axes beyond the request get tile extent 1, the entry after the cell's axes gives the rows per
// tile, and later entries are ignored. For cells of {64, 4}, a request of {16} gives tiles of {16,
// 1} with 1 row, and {16, 4, 100} gives {16, 4} with 100 rows.
TsmResult<TileRequest> requested_tile_shape(const Shape& cell_shape, const Shape& requested) {
  if (requested.empty() || std::any_of(requested.begin(), requested.end(), [](std::int64_t e) { return e < 1; }))
    return fail(TsmError::bad_tile_shape(cell_shape, requested));
  TileRequest out;
  const std::size_t n = cell_shape.size();
  out.tile_cell_shape.resize(n, 1);
  for (std::size_t i = 0; i < n && i < requested.size(); ++i) out.tile_cell_shape[i] = requested[i];
  out.rows_per_tile = requested.size() > n ? static_cast<std::uint64_t>(requested[n]) : 1;
  // A tile wider than the cells only pads them. A little padding is kept as asked; a
  // tile that would then hold more elements than a default tile holds bytes (a damaged
  // record, a careless request) keeps to the cells' extents instead.
  bool wider = false;
  for (std::size_t i = 0; i < n; ++i) wider = wider || (cell_shape[i] >= 1 && out.tile_cell_shape[i] > cell_shape[i]);
  const auto elements = product(out.tile_cell_shape).and_then([&](std::uint64_t e) { return mul(e, out.rows_per_tile); });
  // For cells of {4}, a request of {1000000, 10} asks for 10,000,000 elements, above 524288, and
  // is cut to {4} with the 10 rows kept; {8, 10} stays as asked. Cell axes of length 0 are left
  // alone, since cutting to them would give a tile extent of 0.
  if (wider && (!elements || *elements > kDefaultTileBytes)) {
    for (std::size_t i = 0; i < n; ++i)
      if (cell_shape[i] >= 1) out.tile_cell_shape[i] = std::min(out.tile_cell_shape[i], cell_shape[i]);
  }
  return out;
}

namespace {

TsmResult<std::uint64_t> checked_bits(DataType type) {
  if (!is_tileable(type)) return fail(TsmError::unsupported_element_type(type));
  // Dereferenced without a test because is_tileable admits only types that element_bits knows. A
  // type added to one of them has to be added to the other.
  return *element_bits(type);
}

}  // namespace

TsmResult<TsmLayout> tsm_layout(const Shape& cell_shape, DataType type, std::uint64_t row_count) {
  const std::uint64_t bits = TV_TRY(checked_bits(type));
  const auto elements = product(cell_shape);
  const auto cell_bytes = elements ? tile_bytes(*elements, bits) : std::nullopt;
  if (!cell_bytes) return fail(TsmError::bad_geometry(with_last(cell_shape, clamp_i64(row_count)), {}));
  // The floor of 1 keeps the division below defined for a cell without bytes. A Float cell of 1024
  // elements takes 4096 bytes and gets 524288 / 4096 = 128 rows per tile, and a cell larger than
  // the default tile gets one row. The tile takes the cell's own shape, so a cell with an axis of
  // 0 is refused in tsm_layout_with_rows.
  const std::uint64_t bytes = std::max<std::uint64_t>(*cell_bytes, 1);
  const std::uint64_t rows = std::max<std::uint64_t>(bytes <= kDefaultTileBytes ? kDefaultTileBytes / bytes : 0, 1);
  return tsm_layout_with_rows(cell_shape, cell_shape, type, row_count, rows);
}

// Takes the larger of the row count and the default rows per tile, so all present rows fit into
// one row of tiles. Where the default is 128, 50 rows give 128 and 1000 rows give 1000. If no
// layout exists for the shape, the row count alone decides, with 1 as the least.
std::uint64_t justified_rows_per_tile(const Shape& tile_cell_shape, DataType type, std::uint64_t row_count) {
  const auto layout = tsm_layout(tile_cell_shape, type, row_count);
  return std::max<std::uint64_t>(row_count, layout ? layout->rows_per_tile : 1);
}

TsmResult<TsmLayout> tsm_layout_with_rows(const Shape& cell_shape, const Shape& tile_cell_shape,
                                          DataType type, std::uint64_t row_count,
                                          std::uint64_t rows_per_tile) {
  const std::uint64_t bits = TV_TRY(checked_bits(type));
  if (std::any_of(tile_cell_shape.begin(), tile_cell_shape.end(), [](std::int64_t t) { return t < 1; }))
    return fail(TsmError::bad_tile_shape(cell_shape, tile_cell_shape));
  const std::uint64_t r = std::max<std::uint64_t>(rows_per_tile, 1);
  // A table without rows still gets one row of tiles. As an example for the sums below, 25 rows of
  // {10, 7} Float cells in tiles of {4, 4} with 10 rows take 6 * 3 = 18 tiles of 4 * 4 * 10 * 4 =
  // 640 bytes.
  const std::uint64_t row_tiles = std::max<std::uint64_t>(ceil_div(row_count, r), 1);
  // The product of the cell shape is formed only to refuse shapes whose element count is negative
  // or wraps; with large tiles the number of tiles alone could still look fine.
  const auto per_cell = product(cell_shape) ? tiles_covering(cell_shape, tile_cell_shape) : std::nullopt;
  const auto per_tile = product(tile_cell_shape).and_then([&](std::uint64_t h) { return mul(h, r); });
  const auto size = per_tile.and_then([&](std::uint64_t e) { return tile_bytes(e, bits); });
  const auto count = per_cell.and_then([&](std::uint64_t f) { return mul(f, row_tiles); });
  // The data file is count * size bytes; that product must fit as well.
  if (!size || !count || !mul(*count, *size))
    return fail(TsmError::bad_geometry(with_last(cell_shape, clamp_i64(row_count)),
                                       with_last(tile_cell_shape, clamp_i64(r))));
  return TsmLayout{r, *count, *size};
}

namespace {

bool fits_i32(std::int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// An IPosition object; version 2 (i64 entries) only when an entry needs it.
void put_iposition(aipsio::Writer& w, const Shape& shape) {
  const bool wide = !std::all_of(shape.begin(), shape.end(), fits_i32);
  w.put_object_start("IPosition", wide ? 2 : 1);
  w.put_u32(static_cast<std::uint32_t>(shape.size()));
  for (std::int64_t e : shape) {
    if (wide) w.put_i64(e);
    else w.put_i32(static_cast<std::int32_t>(e));
  }
  w.put_object_end();
}

void put_block(aipsio::Writer& w, const std::vector<std::uint32_t>& values) {
  w.put_object_start("Block", kWrittenObjectVersion);
  w.put_u32(static_cast<std::uint32_t>(values.size()));
  for (std::uint32_t v : values) w.put_u32(v);
  w.put_object_end();
}

// The values record of a cube: a "Record" holding an empty description.
void put_empty_values_record(aipsio::Writer& w) {
  w.put_object_start("Record", kWrittenObjectVersion);
  w.put_object_start("RecordDesc", kRecordDescVersion);
  w.put_i32(0);
  w.put_object_end();
  w.put_i32(kEmptyRecordType);
  w.put_object_end();
}

// The narrow form cuts the value to 32 bits, so the caller has to choose wide by comparing with
// UINT32_MAX beforehand. read_count is the reverse and needs the matching version in the header.
void put_count(aipsio::Writer& w, std::uint64_t v, bool wide) {
  if (wide) w.put_u64(v);
  else w.put_u32(static_cast<std::uint32_t>(v));
}

// Writes the fields in the order read_cube takes them. The offset is a fixed 0, so a cube written
// here starts at the beginning of its file. The shapeless cube goes through here as well, with 0
// dimensions, empty shapes and file number -1.
void put_cube(aipsio::Writer& w, bool extensible, std::int32_t dims, const Shape& cube,
              const Shape& tile, std::int32_t file_number) {
  w.put_u32(kCubeVersionNarrowOffset);
  put_empty_values_record(w);
  w.put_bool(extensible);
  w.put_i32(dims);
  put_iposition(w, cube);
  put_iposition(w, tile);
  w.put_i32(file_number);
  w.put_u32(0);  // offset
}

}  // namespace

TsmResult<std::vector<std::uint8_t>> tsm_header(const TsmHeaderParams& p) {
  const bool shape_stman = p.manager_type == kTiledShapeStMan;
  // Without a separate tile shape the tile takes the cell's own extents, so each cell lies whole
  // in one tile. The reference may point into p, which therefore must stay alive for the whole
  // call.
  const Shape& tile_cell = p.tile_cell_shape ? *p.tile_cell_shape : p.cell_shape;
  const Shape cube_shape = with_last(p.cell_shape, clamp_i64(p.row_count));
  const Shape tile_shape = with_last(tile_cell, clamp_i64(p.rows_per_tile));
  // The row count is an i64 cube entry; TiledShapeStMan also keeps the last row in a u32
  // map entry. What cannot be written exactly is refused rather than cut.
  const bool rows_fit_u32 = p.row_count <= UINT32_MAX;
  if (p.row_count > static_cast<std::uint64_t>(INT64_MAX) ||
      p.rows_per_tile > static_cast<std::uint64_t>(INT64_MAX) || (shape_stman && !rows_fit_u32) ||
      p.cell_shape.size() >= static_cast<std::size_t>(INT32_MAX))
    return fail(TsmError::bad_geometry(cube_shape, tile_shape));
  // Only the two single-cube layouts are written, and only headers that read back.
  if (!shape_stman && p.manager_type != kTiledColumnStMan)
    return fail(TsmError::unexpected_object(std::string(kTiledColumnStMan), p.manager_type));
  if (tile_cell.size() != p.cell_shape.size() || p.rows_per_tile < 1 ||
      std::any_of(tile_cell.begin(), tile_cell.end(), [](std::int64_t e) { return e < 1; }))
    return fail(TsmError::bad_tile_shape(p.cell_shape, tile_shape));
  if (std::any_of(p.cell_shape.begin(), p.cell_shape.end(), [](std::int64_t e) { return e < 0; }))
    return fail(TsmError::bad_geometry(cube_shape, tile_shape));
  // Wide is reached only for the column manager, as the shape manager has been refused above
  // UINT32_MAX rows already. The one flag then sets the width of the row, file and cube counts
  // alike, because the reader derives all three from the object's version.
  const bool wide = !rows_fit_u32;
  const auto dims = static_cast<std::int32_t>(p.cell_shape.size() + 1);
  const std::int32_t file_number = shape_stman ? 1 : 0;

  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(p.manager_type, kWrittenObjectVersion);
  if (p.manager_type == kTiledColumnStMan) put_iposition(w, p.default_tile_shape.value_or(Shape{}));
  // The version-1 form (no byte-order byte) is the one written for big-endian tables; a
  // wide header needs the byte, which then says big-endian.
  const std::uint32_t version = wide ? kTiledStManWide : (p.tiledstman_v1 ? 1 : 2);
  w.put_object_start("TiledStMan", version);
  if (version >= 2) w.put_u8(wide && p.tiledstman_v1 ? 1 : 0);
  w.put_u32(p.sequence_number);
  put_count(w, p.row_count, wide);
  w.put_u32(1);
  w.put_i32(types::data_type_code(p.element_type));
  w.put_string(p.hypercolumn);
  w.put_u32(0);  // maximum cache size
  w.put_i32(dims);

  // The shape manager keeps number 0 for an absent file and a shapeless cube, so its data are file
  // 1 and cube 1 and both counts are 2. The column manager starts at 0. stored_tavorine_tile looks
  // for exactly these numbers.
  put_count(w, shape_stman ? 2 : 1, wide);
  if (shape_stman) w.put_u8(0);  // slot of file 0: absent
  w.put_u8(1);
  const bool long_file = p.data_file_length > UINT32_MAX;
  w.put_u32(long_file ? kFileVersionWide : 1);
  w.put_u32(static_cast<std::uint32_t>(file_number));
  put_count(w, p.data_file_length, long_file);

  put_count(w, shape_stman ? 2 : 1, wide);
  if (shape_stman) put_cube(w, false, 0, {}, {}, -1);
  put_cube(w, true, dims, cube_shape, tile_shape, file_number);
  w.put_object_end();  // TiledStMan

  if (shape_stman) {
    put_iposition(w, p.default_tile_shape.value_or(tile_shape));
    // One stretch covers the rows: for 100 rows the maps are {99}, {1} and {99}, so cube_row
    // computes position row + 99 - 99 = row in cube 1. Without rows the maps are empty, which also
    // avoids forming 0 - 1.
    const bool rows = p.row_count > 0;
    w.put_u32(rows ? 1 : 0);
    const std::vector<std::uint32_t> last_row =
        rows ? std::vector<std::uint32_t>{static_cast<std::uint32_t>(p.row_count - 1)} : std::vector<std::uint32_t>{};
    put_block(w, last_row);
    put_block(w, rows ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    put_block(w, last_row);
  }
  w.put_object_end();  // outer
  return std::move(w).take();
}

TsmResult<std::vector<std::uint8_t>> tsm_shape_header(const TsmShapeHeaderParams& p) {
  // The first cube sets the number of axes for the header, and a cube of another dimensionality is
  // refused in the loop. An empty list passes the loop untouched and is refused after it, before
  // front() is used again below.
  const std::size_t dims = p.cubes.empty() ? 0 : p.cubes.front().cell_shape.size() + 1;
  for (const TsmDataCube& c : p.cubes) {
    const Shape cube_shape = with_last(c.cell_shape, clamp_i64(c.rows));
    const Shape tile_shape = with_last(c.tile_cell_shape, clamp_i64(c.rows_per_tile));
    if (c.cell_shape.size() + 1 != dims || c.tile_cell_shape.size() != c.cell_shape.size() || c.rows_per_tile < 1 ||
        std::any_of(c.tile_cell_shape.begin(), c.tile_cell_shape.end(), [](std::int64_t e) { return e < 1; }))
      return fail(TsmError::bad_tile_shape(c.cell_shape, tile_shape));
    if (c.rows > UINT32_MAX ||
        std::any_of(c.cell_shape.begin(), c.cell_shape.end(), [](std::int64_t e) { return e < 0; }))
      return fail(TsmError::bad_geometry(cube_shape, tile_shape));
  }
  // The maps hold rows as u32 entries.
  if (p.cubes.empty() || p.row_count > UINT32_MAX || p.cube_map.size() != p.row_map.size() ||
      p.position_map.size() != p.row_map.size())
    return fail(TsmError::bad_geometry({}, {}));

  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kTiledShapeStMan, kWrittenObjectVersion);
  w.put_object_start("TiledStMan", p.tiledstman_v1 ? 1 : 2);
  if (!p.tiledstman_v1) w.put_u8(0);
  w.put_u32(p.sequence_number);
  w.put_u32(static_cast<std::uint32_t>(p.row_count));
  w.put_u32(1);
  w.put_i32(types::data_type_code(p.element_type));
  w.put_string(p.hypercolumn);
  w.put_u32(0);  // maximum cache size
  w.put_i32(static_cast<std::int32_t>(dims));

  // File slot 0 is absent; file k holds cube k.
  w.put_u32(static_cast<std::uint32_t>(p.cubes.size() + 1));
  w.put_u8(0);
  for (std::size_t k = 1; k <= p.cubes.size(); ++k) {
    const std::uint64_t length = p.cubes[k - 1].data_file_length;
    w.put_u8(1);
    w.put_u32(length > UINT32_MAX ? kFileVersionWide : 1);
    w.put_u32(static_cast<std::uint32_t>(k));
    put_count(w, length, length > UINT32_MAX);
  }
  w.put_u32(static_cast<std::uint32_t>(p.cubes.size() + 1));
  // The shapeless cube takes index 0, so an entry k in p.cube_map means p.cubes[k - 1]. The file
  // slots above follow the same numbering, which lets cube k name file k.
  put_cube(w, false, 0, {}, {}, -1);
  for (std::size_t k = 1; k <= p.cubes.size(); ++k) {
    const TsmDataCube& c = p.cubes[k - 1];
    put_cube(w, true, static_cast<std::int32_t>(dims), with_last(c.cell_shape, clamp_i64(c.rows)),
             with_last(c.tile_cell_shape, clamp_i64(c.rows_per_tile)), static_cast<std::int32_t>(k));
  }
  w.put_object_end();  // TiledStMan

  const TsmDataCube& first = p.cubes.front();
  put_iposition(w, p.default_tile_shape.value_or(with_last(first.tile_cell_shape, clamp_i64(first.rows_per_tile))));
  // This count is what the reader applies as the limit to each of the three blocks, so they must
  // be of equal length, as checked at the top.
  w.put_u32(static_cast<std::uint32_t>(p.row_map.size()));
  put_block(w, p.row_map);
  put_block(w, p.cube_map);
  put_block(w, p.position_map);
  w.put_object_end();  // outer
  return std::move(w).take();
}

namespace {

// The "TiledStMan" object's fields up to the dimensions, for one column of one type.
void put_tiledstman_start(aipsio::Writer& w, bool v1, std::uint32_t seq, std::uint64_t rows, DataType type,
                          const std::string& hypercolumn, std::int32_t dims) {
  // Writes versions 1 and 2 only, whose row count is a u32; callers refuse larger row counts
  // before coming here. The inner object is left open, so the caller must add files and cubes and
  // then end it.
  w.put_object_start("TiledStMan", v1 ? 1 : 2);
  if (!v1) w.put_u8(0);
  w.put_u32(seq);
  w.put_u32(static_cast<std::uint32_t>(rows));
  w.put_u32(1);
  w.put_i32(types::data_type_code(type));
  w.put_string(hypercolumn);
  w.put_u32(0);  // maximum cache size
  w.put_i32(dims);
}

}  // namespace

TsmResult<std::vector<std::uint8_t>> tsm_unwritten_shape_header(const TsmUnwrittenHeaderParams& p) {
  // An empty default tile shape is accepted as none given. Otherwise it needs one entry per
  // dimension, each within 1 to INT32_MAX, which also keeps put_iposition to its narrow form.
  const bool tile_ok = p.default_tile_shape.empty() ||
                       (p.default_tile_shape.size() == static_cast<std::size_t>(std::max(p.dimensions, 0)) &&
                        std::all_of(p.default_tile_shape.begin(), p.default_tile_shape.end(),
                                    [](std::int64_t e) { return e >= 1 && e <= INT32_MAX; }));
  if (p.row_count > UINT32_MAX || p.dimensions < 0 || !tile_ok) return fail(TsmError::bad_geometry({}, p.default_tile_shape));
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kTiledShapeStMan, kWrittenObjectVersion);
  put_tiledstman_start(w, p.tiledstman_v1, p.sequence_number, p.row_count, p.element_type, p.hypercolumn,
                       p.dimensions);
  w.put_u32(1);
  w.put_u8(0);  // slot of file 0: absent
  w.put_u32(1);
  put_cube(w, false, 0, {}, {}, -1);
  w.put_object_end();  // TiledStMan
  put_iposition(w, p.default_tile_shape);
  // Rows that hold no cell have no entry in the row map: other readers take an entry
  // sending rows to the shapeless hypercube as rows of cells and fail on them.
  w.put_u32(0);
  // With empty maps and a cube without axes, a reader here finds no stretch for any row, so
  // cell_place reports each of the table's rows as holding no cell.
  put_block(w, {});
  put_block(w, {});
  put_block(w, {});
  w.put_object_end();  // outer
  return std::move(w).take();
}

TsmResult<std::vector<std::uint8_t>> tsm_cell_header(const TsmCellHeaderParams& p) {
  // Describes one cell at most: in this manager a row is a cube, so more rows would need more
  // cubes. The dimensions are the cell's axes alone, without a row axis, and extents up to
  // INT32_MAX keep the shapes in their narrow form.
  const bool fits = p.cell_shape.size() == p.tile_shape.size() && p.row_count <= 1 &&
                    p.data_file_length <= UINT32_MAX &&
                    std::all_of(p.cell_shape.begin(), p.cell_shape.end(), [](std::int64_t e) { return e >= 0 && e <= INT32_MAX; }) &&
                    std::all_of(p.tile_shape.begin(), p.tile_shape.end(), [](std::int64_t e) { return e >= 1 && e <= INT32_MAX; });
  if (!fits) return fail(TsmError::bad_geometry(p.cell_shape, p.tile_shape));
  const auto dims = static_cast<std::int32_t>(p.cell_shape.size());
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(kTiledCellStMan, kWrittenObjectVersion);
  put_iposition(w, p.tile_shape);
  put_tiledstman_start(w, p.tiledstman_v1, p.sequence_number, p.row_count, p.element_type, p.hypercolumn, dims);
  w.put_u32(1);
  w.put_u8(1);
  w.put_u32(1);  // file version
  w.put_u32(0);  // file sequence number
  w.put_u32(static_cast<std::uint32_t>(p.data_file_length));
  // The number of cubes equals the row count, 0 or 1, and the cube is written only for 1. The file
  // slot before it is written in both cases, so the data file is named even while it holds no
  // cell.
  w.put_u32(static_cast<std::uint32_t>(p.row_count));
  if (p.row_count == 1) put_cube(w, false, dims, p.cell_shape, p.tile_shape, 0);
  w.put_object_end();  // TiledStMan
  w.put_object_end();  // outer
  return std::move(w).take();
}

TsmResult<std::vector<std::uint8_t>> tsm_encode_cell(bool big_endian, DataType type,
                                                     const record::ArrayValue& value) {
  // Elements of another kind would have another width in the tiles: refuse them. Bool
  // cells are packed eight to a byte, least significant bit first.
  const auto kind = types::element_kind_of(type);
  if (!is_tileable(type) || !kind || value.data.kind() != *kind)
    return fail(TsmError::unsupported_element_type(type));
  // Only the element kind has been compared at this point. The number of elements is tested
  // through the byte length when the cell is placed, in TileComposer::check_cell.
  auto bytes = ssm::encode_array_data(big_endian, value);
  if (!bytes) return fail(TsmError::unsupported_element_type(type));
  return std::move(*bytes);
}

TsmResult<TsmGrowth> tsm_grown_header(std::string_view manager_type, bool tiledstman_v1,
                                      std::uint32_t sequence, const std::string& hypercolumn,
                                      DataType type, const Shape& cell_shape,
                                      std::uint64_t row_count,
                                      const std::optional<Shape>& requested_tile) {
  TsmHeaderParams p;
  TsmLayout layout;
  // The layout has to come before the header, which records its file length and rows per tile.
  // Without a request tile_cell_shape stays unset and tsm_header falls back on the cell shape, the
  // same shape that tsm_layout used, so both agree on the tile size.
  if (requested_tile) {
    TileRequest req = TV_TRY(requested_tile_shape(cell_shape, *requested_tile));
    layout = TV_TRY(tsm_layout_with_rows(cell_shape, req.tile_cell_shape, type, row_count, req.rows_per_tile));
    p.tile_cell_shape = std::move(req.tile_cell_shape);
  } else {
    layout = TV_TRY(tsm_layout(cell_shape, type, row_count));
  }
  p.manager_type = std::string(manager_type);
  p.hypercolumn = hypercolumn;
  p.cell_shape = cell_shape;
  p.row_count = row_count;
  p.data_file_length = layout.file_length();
  p.rows_per_tile = layout.rows_per_tile;
  p.sequence_number = sequence;
  p.element_type = type;
  p.tiledstman_v1 = tiledstman_v1;
  TsmGrowth out;
  out.header = TV_TRY(tsm_header(p));
  out.data_file_length = p.data_file_length;
  out.shape_stman = manager_type == kTiledShapeStMan;
  return out;
}

std::optional<Shape> stored_tavorine_tile(const TsmHeader& h) {
  std::size_t k;
  if (h.manager_type == kTiledShapeStMan) k = 1;
  else if (h.manager_type == kTiledColumnStMan) k = 0;
  else return std::nullopt;
  // Recognises the one-column layout that tsm_header writes: k is the number shared by the data
  // cube and its file, 1 for the shape manager and 0 for the column manager. h.files leaves out
  // absent slots, so one entry is expected in both cases. Anything else returns nothing; a match
  // returns the tile shape with the rows per tile last.
  if (h.data_types.size() != 1 || h.cubes.size() != k + 1 || h.files.size() != 1 ||
      h.files[0].sequence != k)
    return std::nullopt;
  const TsmCube& c = h.cubes[k];
  const auto dims = static_cast<std::size_t>(std::max(c.dimensions, 0));
  if (dims == 0 || c.cube_shape.size() != dims || c.tile_shape.size() != dims ||
      std::any_of(c.cube_shape.begin(), c.cube_shape.end(), [](std::int64_t e) { return e < 0; }) ||
      std::any_of(c.tile_shape.begin(), c.tile_shape.end(), [](std::int64_t e) { return e < 1; }) ||
      c.file_number != static_cast<std::int32_t>(k) || c.offset != 0)
    return std::nullopt;
  // The cube holds every row along its last axis. One that holds another count (a damaged
  // record) reads its rows otherwise than the row count says: growing it in place would
  // make rows read tile bytes they never read before.
  if (static_cast<std::uint64_t>(c.cube_shape.back()) != h.row_count) return std::nullopt;
  if (k == 1) {
    const bool empty = h.row_map.empty() && h.row_count == 0;
    // For 0 rows the subtraction wraps and the vector holds a meaningless entry, but one_stretch
    // tests the row count first and so ignores it. For 100 rows the maps must be {99}, {1} and
    // {99}, as tsm_header writes them.
    const std::vector<std::uint32_t> last{static_cast<std::uint32_t>(h.row_count - 1)};
    const bool one_stretch = h.row_count > 0 && h.row_count - 1 <= UINT32_MAX && h.row_map == last &&
                             h.cube_map == std::vector<std::uint32_t>{1} && h.position_map == last;
    if (!empty && !one_stretch) return std::nullopt;
  }
  return c.tile_shape;
}

// ---------------------------------------------------------------------------------------
// Composing tiles

TsmResult<TileComposer> TileComposer::make(const Shape& cell_shape,
                                           const std::optional<Shape>& tile_cell_shape,
                                           DataType type, std::uint64_t rows_per_tile) {
  // Does all size checks up front so that the placing calls, which run once per cell, can multiply
  // without them. A shape or product that does not fit is refused here, and the object is never
  // returned half made.
  TileComposer t;
  t.cell_shape_ = cell_shape;
  t.tile_cell_shape_ = tile_cell_shape ? *tile_cell_shape : cell_shape;
  t.type_ = type;
  t.bits_ = TV_TRY(checked_bits(type));
  t.rows_per_tile_ = std::max<std::uint64_t>(rows_per_tile, 1);
  const Shape& tile = t.tile_cell_shape_;
  if (tile.size() != cell_shape.size() ||
      std::any_of(tile.begin(), tile.end(), [](std::int64_t e) { return e < 1; }))
    return fail(TsmError::bad_tile_shape(cell_shape, tile));
  const auto elements = product(cell_shape);
  const auto per_tile_cell = product(tile);
  // Checked arithmetic whatever the extents: a cell shape without a product fails below.
  const auto per_cell = tiles_covering(cell_shape, tile);
  const auto size = per_tile_cell.and_then([&](std::uint64_t h) { return mul(h, t.rows_per_tile_); })
                        .and_then([&](std::uint64_t e) { return tile_bytes(e, t.bits_); });
  const auto cell_bytes = elements ? tile_bytes(*elements, t.bits_) : std::nullopt;
  // The last product is the bytes of one row of tiles. Once it is known to fit, place can compute
  // it without a check, and the offsets in put stay below it.
  if (!elements || !per_tile_cell || !per_cell || !size || !cell_bytes || !mul(*per_cell, *size))
    return fail(TsmError::bad_geometry(cell_shape, with_last(tile, clamp_i64(t.rows_per_tile_))));
  t.cell_elements_ = *elements;
  t.tile_cell_elements_ = *per_tile_cell;
  t.tiles_per_cell_ = *per_cell;
  t.tile_size_ = *size;
  // A tile with the cell's own extents needs no runs, as the cell is then one contiguous piece of
  // it. put tests this flag first and takes the single-copy path.
  t.whole_cells_ = tile == cell_shape;
  if (!t.whole_cells_) t.runs_ = tile_runs(cell_shape, tile);
  return t;
}

// The length must match exactly, because put reads the cell by offsets up to its full size without
// further tests. A Bool cell of 10 flags has to be 2 bytes, a Float cell of 10 has to be 40.
Status<TsmError> TileComposer::check_cell(std::span<const std::uint8_t> cell) const {
  if (cell.size() != bytes_for_bits(cell_elements_ * bits_))  // fits: checked in make
    return fail(TsmError::bad_geometry(cell_shape_, with_last(tile_cell_shape_, clamp_i64(rows_per_tile_))));
  return {};
}

Status<TsmError> TileComposer::place(std::span<std::uint8_t> tiles, std::uint64_t row,
                                     std::span<const std::uint8_t> cell) const {
  TV_CHECK(check_cell(cell));
  // Rows count from the start of the given span, which must begin at a row of tiles. With 10 rows
  // per tile, 3 tiles per cell and tiles of 160 bytes, row 25 is row 5 in the group starting at
  // byte 2 * 480 = 960. On failure the error gives the rows that the whole groups in the span can
  // hold, with the divisor kept at 1 or more.
  const std::uint64_t v = row / rows_per_tile_, w = row % rows_per_tile_;
  const std::uint64_t row_bytes = tiles_per_cell_ * tile_size_;  // fits: checked in make
  const auto start = mul(v, row_bytes);
  if (!start || *start > tiles.size() || row_bytes > tiles.size() - *start)
    return fail(TsmError::row_outside_data(row, tiles.size() / std::max<std::uint64_t>(row_bytes, 1) * rows_per_tile_));
  put(tiles.subspan(*start, row_bytes), tile_size_, w, cell);
  return {};
}

// Rows are the slowest axis of a tile, so its first rows form a contiguous front part and a slab
// can leave out the rest. With 4 Float elements per tile row, a slab of 3 rows needs 48 bytes per
// tile, where a full tile of 10 rows takes 160.
std::uint64_t TileComposer::slab_part_bytes(std::uint64_t slab_rows) const {
  // At most a tile's worth: fits, checked in make.
  return bytes_for_bits(std::min(slab_rows, rows_per_tile_) * tile_cell_elements_ * bits_);
}

Status<TsmError> TileComposer::place_in_slab(std::span<std::uint8_t> slab, std::uint64_t slab_rows,
                                             std::uint64_t w, std::span<const std::uint8_t> cell) const {
  TV_CHECK(check_cell(cell));
  // The slab holds one part per tile of the cell, in tile order and each of this size, so
  // slab_rows must be the same for each cell put into one slab. w counts rows within the slab. A
  // wrong size here is a caller's mistake and is asserted, unlike a cell of the wrong length,
  // which returns an error.
  const std::uint64_t part = slab_part_bytes(slab_rows);
  TV_ASSERT(w < slab_rows && slab_rows <= rows_per_tile_ && slab.size() / tiles_per_cell_ >= part);
  put(slab, part, w, cell);
  return {};
}

// Serves whole tiles and slab parts alike: part_size is the distance from one tile's bytes to the
// next, and nothing else differs.
void TileComposer::put(std::span<std::uint8_t> parts, std::uint64_t part_size, std::uint64_t w,
                       std::span<const std::uint8_t> cell) const {
  const bool is_bool = type_ == DataType::Bool;
  const std::uint64_t cell_bits = cell_elements_ * bits_;
  // Cells are written over what was there, so the same call patches existing tiles.
  if (whole_cells_) {
    const auto tile = parts.first(part_size);
    if (is_bool) {
      // Bool cells go in by bits, as neighbouring rows can share a byte: with 3 flags per cell,
      // row 1 takes bits 3 to 5 and rows 0 and 2 keep theirs. Other types start on whole bytes and
      // are copied at once.
      const bool ok = put_bits_from(tile, w * cell_bits, cell, 0, cell_bits);
      TV_ASSERT(ok);
    } else {
      stman::bytes::copy(tile.data() + w * cell.size(), cell.data(), cell.size());
    }
    return;
  }
  // Rows advance by the tile's elements, padding included, and not by the cell's. For a Float cell
  // of {10} in tiles of {4}, the last run covers 2 elements from cell element 8 in tile 2; for w =
  // 2 it goes to element 8 of that part, so 8 bytes are copied to its byte 32. The two padding
  // elements after it are left as they were.
  const std::uint64_t row_offset = w * tile_cell_elements_;
  const std::uint64_t size = bits_ / 8;
  for (const TileRun& run : runs_) {
    const auto tile = parts.subspan(run.tile * part_size, part_size);
    const std::uint64_t at = run.offset_in_tile + row_offset;
    if (is_bool) {
      const bool ok = put_bits_from(tile, at, cell, run.offset_in_cell, run.length);
      TV_ASSERT(ok);
    } else {
      stman::bytes::copy(tile.data() + at * size, cell.data() + run.offset_in_cell * size, run.length * size);
    }
  }
}

}  // namespace tavorine::tsm
