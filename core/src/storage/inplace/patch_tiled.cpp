// The patching of pending cells into the tile files of a tiled column: each cell, or run
// of cells lying back to back, placed as byte ranges of its tiles (a plan that cannot place
// them all is not applied), then the pieces sorted and merged into spans and written a
// bounded window at a time, or a file that the pieces cover whole written anew and renamed
// over the old one.
#include <sys/stat.h>

#include <climits>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/flushgate.hpp"
#include "storage/inplace.hpp"
#include "storage/inplace/patch_shared.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine::inplace {

namespace {

namespace sb = stman::bytes;
using record::RecordValue;

// What placing a cell or a run of cells came to: true (placed), false (the column must
// be rewritten) or the message of a cell that could not be encoded.
using Placed = Result<bool, InplaceError>;

// Whether a patch can write into the tiled file at all: it holds the table's rows and
// keeps some cube in a data file.
bool tsm_file_patchable(const tsm::TsmFile& file, std::uint64_t nrow) {
  const auto& cubes = file.header().cubes;
  return file.header().row_count == nrow &&
         std::any_of(cubes.begin(), cubes.end(), [](const auto& c) { return c.file_number >= 0; });
}

// The planning of a tiled column's pending cells: each cell, or run of cells lying back to
// back in a tile file, becomes pieces of the plan.
class TsmPlanner {
 public:
  TsmPlanner(const tsm::TsmFile& file, const tabledesc::ColumnDesc& column, std::uint64_t nrow, bool big_endian,
             std::uint32_t seq, std::uint64_t element_bits, std::uint64_t cells)
      : file_(file), column_(column), nrow_(nrow), big_endian_(big_endian) {
    plan_.seq = seq;
    plan_.bits = column.data_type == record::DataType::Bool;
    plan_.element_size = plan_.bits ? 1 : element_bits / 8;
    same_order_ = !byte_order::swapped(big_endian) && !plan_.bits;
    // One allocation each: grown by doubling, the lists of a large column would have
    // their fresh pages cleared several times over.
    plan_.cells.reserve(cells);
    plan_.pieces.reserve(cells);
  }

  // Every pending cell, until one cannot be placed.
  Placed pending_cells(const pending::PendingColumn& pending) {
    Placed step = true;
    pending.visit(
        0, UINT64_MAX,
        [&](std::uint64_t row, const RecordValue& value) {
          step = value_cell(row, value);
          return step && *step;
        },
        [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
          step = block_run(row, block, i, count);
          return step && *step;
        });
    return step;
  }

  // A cell given as its bytes.
  bool bytes_cell(const CellBytes& cell) {
    std::uint64_t elements = 1;
    for (const std::uint32_t e : cell.shape) elements *= e;
    return place_cell(cell.row, cell.shape, elements, cell.bytes);
  }

  // The plan, its pieces sorted by file and place.
  TsmPatchPlan finish() && {
    // Rows put in order with one run per cell come sorted already.
    auto before = [](const Piece& a, const Piece& b) {
      return std::tie(a.file_number, a.offset, a.bit_offset) < std::tie(b.file_number, b.offset, b.bit_offset);
    };
    if (!std::is_sorted(plan_.pieces.begin(), plan_.pieces.end(), before)) {
      std::stable_sort(plan_.pieces.begin(), plan_.pieces.end(), before);
    }
    return std::move(plan_);
  }

 private:
  std::optional<std::uint64_t> file_size(std::int32_t number) const {
    for (const auto& d : file_.data_files())
      if (d.number == number) return d.bytes().size();
    return std::nullopt;
  }
  std::uint64_t expected_length(std::uint64_t n) const { return plan_.bits ? (n + 7) / 8 : n * plan_.element_size; }

  // Places one cell whose encoded bytes are `cell`; false: the column must be rewritten.
  bool place_cell(std::uint64_t row, std::span<const std::uint32_t> shape, std::uint64_t elements,
                  std::span<const std::uint8_t> cell) {
    if (row >= nrow_) return false;
    const auto place = file_.cell_place(column_.data_type, row);
    if (!place || !*place) return false;
    // A cell is patched in place only where it keeps the shape its cube holds; a cell of
    // another shape (the same elements reshaped too) is rewritten with its own.
    if (!cube_cell_shape_is((*place)->cube->cube_shape, shape)) return false;
    const bool placed = (*place)->is_direct() ? place_direct((*place)->location(), elements, cell)
                                              : place_tiled(**place, elements, cell);
    if (placed) plan_.cells.push_back(cell);
    return placed;
  }

  // A cell in one tile: one piece.
  bool place_direct(const tsm::TileLocation& loc, std::uint64_t elements, std::span<const std::uint8_t> cell) {
    const auto size = file_size(loc.file_number);
    if (!size || cell.size() != (plan_.bits ? (loc.elements + 7) / 8 : loc.length) || elements != loc.elements ||
        !sb::fits(loc.offset, loc.length, *size)) {
      return false;
    }
    plan_.pieces.push_back(
        {loc.offset, loc.length, loc.bit_offset, loc.elements, loc.file_number, plan_.cells.size(), 0, true});
    return true;
  }

  // Whether a cell of `shape` (NumPy order) has the cells' shape of a cube.
  bool cube_cell_shape_is(const tsm::Shape& cube, std::span<const std::uint32_t> shape) const {
    const std::size_t row_axes = file_.header().is_cell_stman() ? 0 : 1;
    if (shape.size() + row_axes != cube.size()) return false;
    for (std::size_t a = 0; a < shape.size(); ++a)
      if (static_cast<std::int64_t>(shape[shape.size() - 1 - a]) != cube[a]) return false;
    return true;
  }

  // A cell spread over tiles: a piece per run of its elements in one tile.
  bool place_tiled(const tsm::CellPlace& place, std::uint64_t elements, std::span<const std::uint8_t> cell) {
    const auto& tiled = place.tiled();
    const auto size = file_size(tiled.file_number);
    if (!size || elements != tiled.elements || cell.size() != expected_length(tiled.elements)) return false;
    for (const auto& run : tiled.runs) {
      const std::uint64_t e = run.offset_in_tile + tiled.row_offset;
      const std::uint64_t tile = tiled.first_tile + tiled.tile_size * run.tile;
      Piece piece{0, 0, 0, run.length, tiled.file_number, plan_.cells.size(), run.offset_in_cell, false};
      if (plan_.bits) {
        piece.offset = tile + e / 8;
        piece.bit_offset = e % 8;
        piece.length = (piece.bit_offset + run.length + 7) / 8;
      } else {
        piece.offset = tile + e * plan_.element_size;
        piece.length = run.length * plan_.element_size;
      }
      if (!sb::fits(piece.offset, piece.length, *size)) return false;
      plan_.pieces.push_back(piece);
    }
    return true;
  }

  // A cell given as a value, encoded into bytes the plan owns.
  Placed value_cell(std::uint64_t row, const RecordValue& value) {
    const auto* array = value.get_if<record::ArrayValue>();
    if (!array) return false;
    auto cell = tsm::tsm_encode_cell(big_endian_, column_.data_type, *array);
    if (!cell) return fail(InplaceError::storage(std::move(cell).error()));
    plan_.owned.push_back(std::move(*cell));
    return place_cell(row, array->shape, element_count(*array), plan_.owned.back());
  }

  Placed block_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
    if (plan_.bits && !block.scalar && block.data.kind() == types::ElementKind::Bool) {
      return flag_run(row, block, i, count);
    }
    if (!same_order_ || block.scalar) return value_cells(row, block, i, count);
    if (count > 1 && ordered_stretch(row, block, i, count)) return true;
    for (std::uint64_t k = 0; k < count; ++k)
      if (!place_cell(row + k, block.cell_shape, block.cell_size(), block.bytes(i + k, 1))) return false;
    return true;
  }

  Placed value_cells(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k)
      if (!TV_TRY(value_cell(row + k, block.cell(i + k)))) return false;
    return true;
  }

  // The block's flags packed into one run of bits, cell after cell; rows whose cells lie
  // back to back in a tile file go out as one piece.
  Placed flag_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
    const std::uint64_t n = block.cell_size();
    Bytes packed((n * count + 7) / 8, 0);
    if (block.is_packed()) {
      if (n == 0) return false;
      // The block's cells as one cell of all their flags.
      flag_bits::flag_cells_of_bits(block.flag_bits->data(), block.flag_first + i * n, n * count, 1, packed.data());
    } else {
      const auto flags = block.bytes(i, count);
      if (n == 0 || flags.size() != n * count) return false;
      flag_bits::pack_flags(flags.data(), flags.size(), packed.data());
    }
    plan_.owned.push_back(std::move(packed));
    const std::uint64_t source = plan_.cells.size();
    plan_.cells.push_back(plan_.owned.back());
    for (std::uint64_t k = 0; k < count;) {
      const auto place = file_.cell_place(column_.data_type, row + k);
      if (!place || !*place || !(*place)->is_direct()) {
        // A cell spread over several tiles goes in by itself.
        if (!TV_TRY(value_cell(row + k, block.cell(i + k)))) return false;
        ++k;
        continue;
      }
      const auto& loc = (*place)->location();
      const auto size = file_size(loc.file_number);
      if (!size || loc.elements != n || !cube_cell_shape_is((*place)->cube->cube_shape, block.cell_shape) ||
          !sb::fits(loc.offset, loc.length, *size)) {
        return false;
      }
      const std::uint64_t m = rows_in_run(row + k, count - k, **place, n);
      const std::uint64_t length = (loc.bit_offset + m * n + 7) / 8;
      if (!sb::fits(loc.offset, length, *size)) return false;
      plan_.pieces.push_back({loc.offset, length, loc.bit_offset, m * n, loc.file_number, source, k * n, m == 1});
      k += m;
    }
    return true;
  }

  // Elements already in the file's order are written from the block itself: the whole
  // block in one piece when its cells lie back to back in a tile file. False (nothing
  // placed) when they do not.
  bool ordered_stretch(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
    const auto place = file_.cell_place(column_.data_type, row);
    if (!place || !*place || !(*place)->is_direct()) return false;
    const auto& loc = (*place)->location();
    const auto size = file_size(loc.file_number);
    // The run lies in the first row's cube, so its cell shape is the block's or nothing
    // is patched in place.
    const bool whole = loc.bit_offset == 0 && loc.elements == block.cell_size() &&
                       loc.length == block.cell_size() * plan_.element_size &&
                       cube_cell_shape_is((*place)->cube->cube_shape, block.cell_shape);
    const auto bytes = block.bytes(i, count);
    if (!whole || rows_in_run(row, count, **place, loc.length * 8) != count || !size ||
        bytes.size() != count * loc.length || !sb::fits(loc.offset, bytes.size(), *size)) {
      return false;
    }
    plan_.pieces.push_back(
        {loc.offset, bytes.size(), 0, count * loc.elements, loc.file_number, plan_.cells.size(), 0, false});
    plan_.cells.push_back(bytes);
    return true;
  }

  // How many of the rows row .. row + left - 1 lie back to back in one tile file from
  // the first one's place on, each `cell_bits` long: all of them when they lie at
  // consecutive positions of one cube and the last one lies where the first one's run
  // reaches (tiles that hold whole cells lay their rows out in order, and the run stops
  // short of it where tiles end in padding), else only the first.
  std::uint64_t rows_in_run(std::uint64_t row, std::uint64_t left, const tsm::CellPlace& first,
                            std::uint64_t cell_bits) const {
    if (left <= 1 || !file_.rows_in_one_stretch(row, left)) return 1;
    const auto& loc = first.location();
    const auto last = file_.cell_place(column_.data_type, row + left - 1);
    const __int128 want =
        static_cast<__int128>(loc.offset) * 8 + loc.bit_offset + static_cast<__int128>(left - 1) * cell_bits;
    const bool run = last && *last && (*last)->cube == first.cube && (*last)->is_direct() &&
                     (*last)->location().file_number == loc.file_number &&
                     static_cast<__int128>((*last)->location().offset) * 8 + (*last)->location().bit_offset == want;
    return run ? left : 1;
  }

  const tsm::TsmFile& file_;
  const tabledesc::ColumnDesc& column_;
  std::uint64_t nrow_;
  bool big_endian_;
  bool same_order_ = false;  // elements of non-Bool blocks are stored as they lie in memory
  TsmPatchPlan plan_;
};

}  // namespace

Result<std::optional<TsmPatchPlan>, InplaceError> plan_tsm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const tabledesc::ColumnDesc& column, std::uint64_t nrow, const pending::PendingColumn& pending,
    const std::optional<CellBytes>& extra) {
  using Plan = std::optional<TsmPatchPlan>;
  auto opened = tsm::TsmFile::open(dir, seq, big_endian);
  if (!opened || !tsm_file_patchable(*opened, nrow)) return Plan{};
  const auto bits = tsm::element_bits(column.data_type);
  if (!bits || !tsm::is_tileable(column.data_type))
    return fail(InplaceError::storage(tsm::TsmError::unsupported_element_type(column.data_type)));
  TsmPlanner planner(*opened, column, nrow, big_endian, seq, *bits, pending.size() + 1);
  if (!TV_TRY(planner.pending_cells(pending))) return Plan{};
  if (extra && !planner.bytes_cell(*extra)) return Plan{};
  return Plan{std::move(planner).finish()};
}

// Tile bits are read, changed and written back a bounded stretch at a time.
constexpr std::uint64_t kTileWindowBytes = WindowWriter::kWindowBytes;

Status<InplaceError> WindowWriter::add(std::uint64_t at, std::span<const std::uint8_t> bytes) {
  if (run_.data() != nullptr && at == run_at_ + run_.size() && bytes.data() == run_.data() + run_.size()) {
    run_ = std::span(run_.data(), run_.size() + bytes.size());
    return {};
  }
  TV_CHECK(end_run());
  run_at_ = at;
  run_ = bytes;
  return {};
}

Status<InplaceError> WindowWriter::finish() {
  TV_CHECK(end_run());
  return flush_window();
}

Status<InplaceError> WindowWriter::end_run() {
  if (run_.empty()) return {};
  const auto run = run_;
  run_ = {};
  if (run.size() >= kDirectBytes) {
    TV_CHECK(flush_window());
    return sink_(run_at_, run);
  }
  if (!window_.empty() && window_at_ + window_.size() != run_at_) TV_CHECK(flush_window());
  if (window_.empty()) window_at_ = run_at_;
  // A stretch longer than the window's room is split over window writes.
  std::uint64_t done = 0;
  while (done < run.size()) {
    const std::uint64_t n = std::min<std::uint64_t>(run.size() - done, window_bytes_ - std::min(window_bytes_, window_.size()));
    window_.insert(window_.end(), run.begin() + static_cast<std::ptrdiff_t>(done),
                   run.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    if (window_.size() >= window_bytes_) {
      const std::uint64_t next = window_at_ + window_.size();
      TV_CHECK(flush_window());
      window_at_ = next;
    }
  }
  return {};
}

Status<InplaceError> WindowWriter::flush_window() {
  if (window_.empty()) return {};
  TV_CHECK(sink_(window_at_, window_));
  window_.clear();
  return {};
}

namespace {

// Whether pieces first .. last (of one file, sorted) write every byte of the open file
// `fd`, each once.
bool covers_file(std::span<const Piece> pieces, std::size_t first, std::size_t last, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= 0) return false;
  std::uint64_t end = 0;
  for (std::size_t i = first; i <= last; ++i) {
    if (pieces[i].offset != end) return false;
    end += pieces[i].length;
  }
  return end == static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

Status<InplaceError> apply_tsm_patch(const std::string& dir, const TsmPatchPlan& plan) {
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  const auto& pieces = plan.pieces;
  for (std::size_t g = 0; g < pieces.size();) {
    const std::int32_t number = pieces[g].file_number;
    const std::string path = fmt::format("{}/table.f{}_TSM{}", dir, plan.seq, number);
    auto fd = TV_TRY(open_rw(path));
    if (!plan.bits) {
      std::size_t last = g;
      while (last + 1 < pieces.size() && pieces[last + 1].file_number == number) ++last;
      const std::uint64_t span_end = pieces[last].offset + pieces[last].length;
      auto write_pieces = [&](int out_fd) -> Status<InplaceError> {
        WindowWriter out([&](std::uint64_t at, std::span<const std::uint8_t> bytes) { return write_at(out_fd, path, at, bytes); });
        for (std::size_t i = g; i <= last; ++i) {
          const Piece& piece = pieces[i];
          TV_CHECK(out.add(piece.offset,
                           plan.cells[piece.source].subspan(piece.source_offset * plan.element_size, piece.length)));
        }
        return out.finish();
      };
      if (covers_file(pieces, g, last, fd.get())) {
        // Every byte of the file is new: a new file renamed over it costs the same writes.
        TV_CHECK(replace_whole(path, span_end, write_pieces));
      } else {
        // Rows appended before were grown as holes: their blocks are allocated in one go.
        if (span_end - pieces[g].offset >= WindowWriter::kDirectBytes)
          (void)datafile::allocate_ahead(fd.get(), pieces[g].offset, span_end - pieces[g].offset);
        TV_CHECK(write_pieces(fd.get()));
      }
      g = last + 1;
      continue;
    }
    while (g < pieces.size() && pieces[g].file_number == number) {
      // Bits share bytes with their neighbours: the bytes of pieces that touch are read,
      // changed and written together, a bounded stretch at a time.
      const std::uint64_t start = pieces[g].offset;
      std::uint64_t end = start + pieces[g].length;
      std::size_t last = g + 1;
      while (last < pieces.size() && pieces[last].file_number == number && pieces[last].offset <= end &&
             end - start < kTileWindowBytes) {
        end = std::max(end, pieces[last].offset + pieces[last].length);
        ++last;
      }
      Bytes span = TV_TRY(read_at(fd.get(), path, start, end - start));
      for (std::size_t i = g; i < last; ++i) {
        const Piece& piece = pieces[i];
        const auto cell = plan.cells[piece.source];
        const std::uint64_t first_bit = (piece.offset - start) * 8 + piece.bit_offset;
        // Bits that start on a byte in the file and in the cell are whole bytes copied.
        std::uint64_t whole = 0;
        if (first_bit % 8 == 0 && piece.source_offset % 8 == 0) {
          whole = piece.count / 8;
          if (!sb::fits(piece.source_offset / 8, whole, cell.size()) || !sb::fits(first_bit / 8, whole, span.size()))
            return fail(InplaceError::bits_outside_tile(path));
          if (whole > 0) std::memcpy(span.data() + first_bit / 8, cell.data() + piece.source_offset / 8, whole);
        }
        if (!tsm::put_bits_from(span, first_bit + whole * 8, cell, piece.source_offset + whole * 8,
                                piece.count - whole * 8))
          return fail(InplaceError::bits_outside_tile(path));
      }
      TV_CHECK(write_at(fd.get(), path, start, span));
      g = last;
    }
  }
  return {};
}

}  // namespace tavorine::inplace
