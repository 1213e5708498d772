// Support of the raw NumPy fill: which columns it can serve, the stored form of a
// never-written tiled cell, and the gather of stored cell bytes in storage order.

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "panic.hpp"
#include "storage/array_head.hpp"
#include "storage/stman_bytes.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/read.hpp"
#include "table/table.hpp"
#include "values/byte_order.hpp"
#include "values/extremes.hpp"
#include "values/flag_bits.hpp"

namespace tavorine::table {

bool raw_column_supported(const TableDat& dat, std::size_t column) {
  if (column >= dat.desc.columns.size()) return false;
  const ColumnDesc& desc = dat.desc.columns[column];
  using record::DataType;
  switch (desc.data_type) {
    case DataType::Char:
    case DataType::String:
    case DataType::Table:
    case DataType::Record: return false;
    default: break;
  }
  const bool array = desc.is_array();
  if (array && (!desc.shape || desc.shape->empty())) return false;
  const std::string_view type = manager_type(dat, column);
  if (type == "StandardStMan") return true;
  if (type == "IncrementalStMan") return !array;
  if (type == tsm::kTiledColumnStMan || type == tsm::kTiledShapeStMan || type == tsm::kTiledCellStMan) {
    return array;
  }
  return false;
}

ReadResult<std::vector<std::uint8_t>> Table::tsm_default_bytes(const ColumnDesc& desc) {
  // Unlike the cell value, a shape without dimensions stands for one element here.
  const auto bits = tsm::element_bits(desc.data_type);
  if (!bits) return fail(tsm::TsmError::unsupported_element_type(desc.data_type));
  std::uint64_t count = 0;
  if (desc.shape) count = desc.shape->empty() ? 1 : TV_TRY(default_cell_elements(desc, (*bits + 7) / 8));
  const std::uint64_t total_bits = count * *bits;
  return std::vector<std::uint8_t>(static_cast<std::size_t>((total_bits + 7) / 8), 0);
}

namespace {

// StandardStMan and tiled reads let the kernel drop the mapped pages after this many
// cells, so a long read keeps a bounded part of the files resident; but not before
// kKeepMappedBytes were read since the last drop: pages kept mapped serve the next read
// without a fault, and each drop walks every mapping of the table.
constexpr std::uint64_t kDropPagesEveryCells = 4096;
// The longest stretch of cells that lie back to back handed to the sink at once.
constexpr std::uint64_t kLongestStretchBytes = std::uint64_t{8} << 20;

// The column source, with a refusal worded for the raw path.
ReadResult<ColumnSource> raw_source(const Table& t, std::size_t column) {
  auto source = column_source(t, column);
  if (!source && source.error().kind() == TableReadError::Kind::NotReadable) {
    return fail(TableReadError::raw_unsupported(source.error().column, source.error().reason));
  }
  return source;
}

// Hands the cells of one run of consecutive rows to the sink. A stretch of cells that
// lie back to back in the file goes out in as few calls as the grouping and the
// requested positions allow, and StandardStMan and tiled cells are counted for the
// periodic page drop.
class RunEmitter {
 public:
  RunEmitter(const Table& table, RawSink sink, const std::uint64_t* positions, std::uint64_t position_base,
             RawGrouping grouping, bool counted)
      : table_(table),
        sink_(sink),
        positions_(positions),
        position_base_(position_base),
        grouping_(grouping),
        counted_(counted) {}

  // Cells k .. k + n - 1 of the run. `stored` holds them back to back, each cell_bits
  // long (bits from stored.first_bit for Bool cells, else whole bytes), or one value
  // for all of them when stored.repeated.
  Status<TableReadError> emit(std::uint64_t k, std::uint64_t n, const RawCell& stored,
                              std::uint64_t cell_bits) {
    for (std::uint64_t i = 0; i < n;) {
      const std::uint64_t m = stretch(k + i, n - i);
      RawCell cell;
      cell.bits = stored.bits;
      if (stored.repeated) {
        cell.bytes = stored.bytes;
        cell.first_bit = stored.first_bit;
        cell.bit_count = stored.bits ? cell_bits : 0;
        cell.repeated = m > 1;
      } else if (stored.bits) {
        // The caller's bytes hold every bit of the n cells, so these lie inside them.
        const std::uint64_t bit = stored.first_bit + i * cell_bits;
        cell.bytes = stored.bytes.subspan(bit / 8);
        cell.first_bit = bit % 8;
        cell.bit_count = m * cell_bits;
      } else {
        cell.bytes = stored.bytes.subspan(i * (cell_bits / 8), m * (cell_bits / 8));
      }
      cell.count = m;
      cell.file = stored.file;
      cell.unwritten = stored.unwritten;
      TV_CHECK(sink_(position(k + i), cell));
      touched_.add(cell.bytes);
      i += m;
      count_read(m, stored.repeated ? 0 : m * cell_bits / 8);
    }
    return {};
  }

  // The cells k .. k + picks.size() - 1 of the walk, those of the stored rows `picks`,
  // out of `stored`: the cells of the stored rows stored_row .. stored_row + stored.count
  // - 1, back to back in whole bytes.
  Status<TableReadError> emit_picks(std::uint64_t k, std::span<const std::uint64_t> picks, std::uint64_t stored_row,
                                    const RawCell& stored) {
    TV_ASSERT(!stored.bits && !stored.repeated && !picks.empty());
    RawCell cell = stored;
    cell.picks = picks;
    cell.stretch_row = stored_row;
    cell.pick_positions = positions_ ? positions_ + k : nullptr;
    TV_CHECK(sink_(position(k), cell));
    touched_.add(stored.bytes);
    count_read(picks.size(), stored.bytes.size());
    return {};
  }

  // Where the cell of walk position k goes when written straight to the sink's direct
  // destination, for cells of `cell_bytes` stored bytes; null when the sink offers none
  // for such cells.
  std::uint8_t* direct_slot(std::uint64_t k, std::uint64_t cell_bytes) const {
    const RawDirect& direct = sink_.direct();
    if (direct.base == nullptr || direct.cell_bytes != cell_bytes) return nullptr;
    return direct.base + position(k) * direct.taken();
  }
  const RawDirect& direct() const { return sink_.direct(); }
  // Whether the sink looks at nothing but each cell's length (RawGrouping::Lengths).
  bool lengths_only() const { return grouping_ == RawGrouping::Lengths; }
  // Whether cells k, k + 1, ... go to consecutive slots of the direct destination.
  bool direct_in_order() const { return positions_ == nullptr; }
  bool offers_direct(std::uint64_t cell_bytes) const {
    const RawDirect& direct = sink_.direct();
    if (direct.base == nullptr || direct.cell_bytes != cell_bytes) return false;
    TV_ASSERT(direct.take_from <= cell_bytes && direct.taken() <= cell_bytes - direct.take_from);
    return true;
  }
  // Counts cells the gather wrote to the direct destination itself, `mapped` being the
  // stored bytes it read through the mapping, for the periodic page drop.
  void count_direct(std::uint64_t cells, std::uint64_t bytes, std::span<const std::uint8_t> mapped) {
    touched_.add(mapped);
    count_read(cells, bytes);
  }

  // Lets the kernel drop the mapped pages under `read` now, however few.
  void drop_now(std::span<const std::uint8_t> read) const { table_.drop_data_file_pages(read, true); }
  // Lets the kernel drop the mapped pages read since the last drop: only those, so that a
  // short read of a big table does not walk the page tables of every mapping.
  void drop_touched() {
    if (const auto touched = touched_.span(); !touched.empty()) table_.drop_data_file_pages(touched);
    touched_ = TouchedBytes();
  }

 private:
  std::uint64_t position(std::uint64_t k) const { return positions_ ? positions_[k] : position_base_ + k; }
  // Counts cells and bytes read for the periodic page drop.
  void count_read(std::uint64_t cells, std::uint64_t bytes) {
    if (!counted_) return;
    cells_since_drop_ += cells;
    bytes_since_drop_ += bytes;
    if (cells_since_drop_ >= kDropPagesEveryCells && bytes_since_drop_ >= kKeepMappedBytes) {
      drop_touched();
      cells_since_drop_ = bytes_since_drop_ = 0;
    }
  }
  // How many of the next `limit` cells from k may go in one call: their positions must
  // follow one another.
  std::uint64_t stretch(std::uint64_t k, std::uint64_t limit) const {
    if (grouping_ == RawGrouping::Cells || grouping_ == RawGrouping::Lengths) return 1;
    if (!positions_) return limit;
    std::uint64_t m = 1;
    while (m < limit && positions_[k + m] == positions_[k] + m) ++m;
    return m;
  }

  const Table& table_;
  RawSink sink_;
  const std::uint64_t* positions_;
  std::uint64_t position_base_;
  RawGrouping grouping_;
  bool counted_;
  std::uint64_t cells_since_drop_ = 0;
  std::uint64_t bytes_since_drop_ = 0;
  TouchedBytes touched_;
};

// The zero bytes of a never-written indirect StandardStMan array cell: its described
// element count of zeros, as the cell reader gives such a cell no elements and the value
// of a never-written cell is the column's default.
ReadResult<std::vector<std::uint8_t>> ssm_default_bytes(const ColumnDesc& desc) {
  const std::uint64_t size = ssm::array_element_size(desc.data_type);
  const std::uint64_t count = TV_TRY(default_cell_elements(desc, size));
  return std::vector<std::uint8_t>(static_cast<std::size_t>(count * size), 0);
}

// Walks the buckets of a fixed-width StandardStMan scalar column in index order. Once
// the storage manager has located a run that ends a bucket, the next rows start the
// bucket of the next index entry (the index lists buckets by ascending last row), so
// their slot is found without a search. Anything the walk cannot show from the index
// goes back to the storage manager, which finds the same bytes or says why not.
class SsmBucketWalk {
 public:
  SsmBucketWalk(const ssm::StandardStManFile& file, const tabledat::StandardStMan& blob, std::uint64_t column,
                std::uint32_t width)
      : file_(file), width_(width) {
    if (column >= blob.column_index_map.size() || column >= blob.column_offsets.size()) return;
    const std::uint32_t index_nr = blob.column_index_map[column];
    if (index_nr >= file.indexes().size()) return;
    const ssm::SsmIndex& index = file.indexes()[index_nr];
    // Only a strictly ascending index makes the next entry the one a search would find.
    if (!index.strictly_ascending) return;
    index_ = &index;
    offset_ = blob.column_offsets[column];
  }

  // A run of the storage manager's ended at `last_row`.
  void located(std::uint64_t last_row) {
    entry_ = kNone;
    if (index_ == nullptr) return;
    const auto& last = index_->last_rows;
    const auto it = std::lower_bound(last.begin(), last.end(), last_row);
    if (it != last.end() && *it == last_row) entry_ = static_cast<std::size_t>(it - last.begin());
  }

  // Rows row .. row + n - 1 (n <= limit) of the bucket after the last one located, when
  // `row` starts it and the slot lies inside it.
  std::optional<ssm::CellRun> next(std::uint64_t row, std::uint64_t limit) {
    if (entry_ == kNone) return std::nullopt;
    const std::size_t i = entry_ + 1;
    entry_ = kNone;
    const auto& last = index_->last_rows;
    if (i >= last.size() || i >= index_->bucket_nrs.size() || last[i - 1] + 1 != row) return std::nullopt;
    const std::uint64_t n = std::min(limit, last[i] - row + 1);
    const auto bucket = file_.bucket_bytes(index_->bucket_nrs[i]);
    std::uint64_t length = 0;
    if (!bucket || __builtin_mul_overflow(n, std::uint64_t{width_}, &length) || offset_ > bucket->size() ||
        length > bucket->size() - offset_) {
      return std::nullopt;
    }
    if (row + n - 1 == last[i]) entry_ = i;
    return ssm::CellRun{bucket->subspan(offset_, length), 0, n};
  }

  // Rows row .. row + n - 1 (n <= limit) of the bucket that holds `row`, for rows that
  // ascend from one call to the next (a picked walk): the bucket is found by stepping
  // forward from the last one found, a search only when it lies further on.
  std::optional<ssm::CellRun> forward(std::uint64_t row, std::uint64_t limit) {
    if (index_ == nullptr) return std::nullopt;
    const auto& last = index_->last_rows;
    std::size_t e = cursor_;
    if (e >= last.size() || (e > 0 && last[e - 1] >= row)) e = 0;
    for (int step = 0; step < 4 && e < last.size() && last[e] < row; ++step) ++e;
    if (e < last.size() && last[e] < row) {
      e = static_cast<std::size_t>(std::lower_bound(last.begin() + static_cast<std::ptrdiff_t>(e), last.end(), row) -
                                   last.begin());
    }
    if (e >= last.size() || e >= index_->bucket_nrs.size()) return std::nullopt;
    const std::uint64_t first = e == 0 ? index_->first_row : last[e - 1] + 1;
    if (first > row) return std::nullopt;
    cursor_ = e;
    const std::uint64_t n = std::min(limit, last[e] - row + 1);
    const auto bucket = file_.bucket_bytes(index_->bucket_nrs[e]);
    std::uint64_t skip = 0, at = 0, length = 0;
    if (!bucket || __builtin_mul_overflow(row - first, std::uint64_t{width_}, &skip) ||
        __builtin_add_overflow(skip, std::uint64_t{offset_}, &at) ||
        __builtin_mul_overflow(n, std::uint64_t{width_}, &length) || at > bucket->size() ||
        length > bucket->size() - at) {
      return std::nullopt;
    }
    return ssm::CellRun{bucket->subspan(at, length), 0, n};
  }

 private:
  static constexpr std::size_t kNone = SIZE_MAX;
  const ssm::StandardStManFile& file_;
  const ssm::SsmIndex* index_ = nullptr;
  std::uint32_t width_;
  std::uint32_t offset_ = 0;
  std::size_t entry_ = kNone;
  std::size_t cursor_ = 0;
};

// How many rows from `row` on (at most `limit`) have their cells back to back with the
// cell of `row` at `location`: the rest of its tile, when the cell of the run's last row
// is found exactly where the layout puts it. 1 whenever that cannot be shown.
std::uint64_t tile_run_rows(const tsm::TsmFile& file, const tsm::CellPlace& place, record::DataType type,
                            std::uint64_t row, std::uint64_t limit) {
  const tsm::TsmHeader& header = file.header();
  const tsm::TileLocation& location = place.location();
  const tsm::TsmCube& cube = *place.cube;
  if (limit <= 1 || header.is_cell_stman() || cube.tile_shape.empty()) return 1;
  const auto bits = tsm::element_bits(type);
  std::uint64_t per_tile = 1, cell_bits = 0, tile_bits = 0;
  for (const std::int64_t extent : cube.tile_shape) {
    if (extent < 1 || __builtin_mul_overflow(per_tile, static_cast<std::uint64_t>(extent), &per_tile)) return 1;
  }
  if (!bits || __builtin_mul_overflow(location.elements, *bits, &cell_bits) || cell_bits == 0 ||
      __builtin_mul_overflow(per_tile, *bits, &tile_bits) || tile_bits > UINT64_MAX - 7 ||
      location.offset < cube.offset) {
    return 1;
  }
  // Tiles start on byte boundaries; the cells of a tile's rows follow one another.
  const std::uint64_t tile_bytes = (tile_bits + 7) / 8;
  const std::uint64_t within = (location.offset - cube.offset) % tile_bytes * 8 + location.bit_offset;
  const auto rows_per_tile = static_cast<std::uint64_t>(cube.tile_shape.back());
  const std::uint64_t w = within / cell_bits;
  if (w >= rows_per_tile) return 1;
  std::uint64_t k = std::min(limit, rows_per_tile - w);
  if (!header.row_map.empty()) {
    // A TiledShapeStMan maps stretches of rows to cubes: stay inside this row's stretch.
    const auto it = std::lower_bound(header.row_map.begin(), header.row_map.end(), row,
                                     [](std::uint32_t last, std::uint64_t r) { return last < r; });
    if (it == header.row_map.end()) return 1;
    k = std::min<std::uint64_t>(k, *it - row + 1);
  }
  if (k <= 1) return 1;
  const auto last = file.cell_place(type, row + k - 1);
  if (!last || !*last || (*last)->cube != place.cube || !(*last)->is_direct()) return 1;
  const tsm::TileLocation& end = (*last)->location();
  const __int128 expected = static_cast<__int128>(location.offset) * 8 + location.bit_offset +
                      static_cast<__int128>(k - 1) * cell_bits;
  const __int128 found = static_cast<__int128>(end.offset) * 8 + end.bit_offset;
  if (end.file_number != location.file_number || found != expected) return 1;
  return k;
}

}  // namespace

namespace {

// Fixed-width StandardStMan scalars, bucket after bucket. Runs that follow one another in
// the file (the buckets of a manager holding this column alone) go to the sink as one
// stretch, up to the bytes between two page drops; whatever was gathered before a
// failing bucket is handed on first.
Status<TableReadError> gather_ssm_scalars(const SsmSource& source, const ColumnDesc& desc, std::uint64_t first,
                                          std::uint64_t rows, std::uint32_t width, RunEmitter& out) {
  // Made only when a read continues past its first bucket: building it checks the whole
  // index, which a reference table's one-row runs must not pay for each row.
  std::optional<SsmBucketWalk> walk;
  std::uint64_t k = 0;  // cells handed on
  std::uint64_t n = 0;  // cells gathered in `stretch`
  std::span<const std::uint8_t> stretch;
  const datafile::Buffer* mapped = source.file->data_buffer();
  Status<TableReadError> status;
  while (k + n < rows) {
    const std::uint64_t row = first + k + n;
    std::optional<ssm::CellRun> run;
    if (walk) run = walk->next(row, rows - k - n);
    if (!run) {
      auto located = source.file->scalar_run(*source.blob, source.column, desc.max_length, desc.data_type, row,
                                             rows - k - n);
      if (!located) {
        status = fail(TableReadError(std::move(located).error()));
        break;
      }
      if (located->nrows == 0) {
        status = fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
        break;
      }
      run = *located;
      if (run->nrows < rows - k - n) {
        if (!walk) walk.emplace(*source.file, *source.blob, source.column, width);
        walk->located(row + run->nrows - 1);
      }
    }
    if (n > 0 && (run->bytes.data() != stretch.data() + stretch.size() || stretch.size() >= kLongestStretchBytes)) {
      TV_CHECK(out.emit(k, n, RawCell{.bytes = stretch, .file = mapped}, std::uint64_t{width} * 8));
      k += n;
      n = 0;
    }
    stretch = n == 0 ? run->bytes : std::span(stretch.data(), stretch.size() + run->bytes.size());
    n += run->nrows;
  }
  if (n > 0) TV_CHECK(out.emit(k, n, RawCell{.bytes = stretch, .file = mapped}, std::uint64_t{width} * 8));
  return status;
}

// Array-file records of a column's described shape, handed to the sink a stretch at a
// time rather than a call per cell: the elements of small records are put together in
// `buffer`, Bool records unpacked there to one byte per element, and go as one run of
// whole-byte cells; a large record goes alone, as it lies. Every record's head is
// compared with the described one and its place checked against the end of the file;
// one that differs is refused, and the caller reads it alone.
class RecordStretch {
 public:
  RecordStretch(std::span<const std::uint8_t> file, bool counted, std::span<const std::uint8_t> head,
                std::uint64_t length, std::uint64_t elements, bool bits, std::uint64_t rows,
                const datafile::Buffer* mapped, std::vector<std::uint8_t>& buffer, RunEmitter& out)
      : file_(file),
        mapped_(mapped),
        head_(head),
        length_(length),
        bits_(bits),
        cell_(bits ? elements : length),
        buffer_(buffer),
        out_(out),
        skip_(counted ? 4 : 0),
        // No more than the read's rows: the buffer is made (and zeroed) for each read,
        // and a short read of a rewrite window should not pay for a whole stretch.
        cap_(std::max<std::uint64_t>(1, std::min(rows, kLongestStretchBytes / std::max<std::uint64_t>(cell_, 1)))) {
    // The last reference whose record (count, head and elements) ends inside the file.
    std::uint64_t record = 0;
    if (!__builtin_add_overflow(skip_ + head_.size(), length_, &record) && record < file_.size()) {
      last_reference_ = file_.size() - record;
      record_ = record;
    }
    direct_ = !bits_ && cell_ <= kGatheredCellBytes && out_.offers_direct(cell_);
    // Records copied straight to the sink are read through the mapping: its faults map
    // pages in large groups, and a window would copy every byte twice.
    windowed_ = !direct_ && mapped_ != nullptr && record_ > 0 && record_ <= kWindowBytes && rows >= kWindowServes;
  }

  // Takes the cells at positions k .. k + count - 1 whose references (u64 in the file's
  // byte order) lie at refs: gives how many were taken, with what was gathered handed on
  // when the next one is refused (not a record of the described shape inside the file).
  ReadResult<std::uint64_t> add_all(std::uint64_t k, const std::uint8_t* refs, std::uint64_t count, bool big_endian) {
    if (direct_) return add_direct(k, refs, count, big_endian);
    if (n_ > 0 && k != first_ + n_) TV_CHECK(flush());
    if (n_ == 0) first_ = k;
    const bool alone = !bits_ && cell_ > kGatheredCellBytes;
    const std::uint64_t whole = bits_ ? (cell_ + 7) / 8 * 8 : cell_;  // flags are unpacked eight at a time
    const std::uint64_t cap = cap_;
    if (!alone && buffer_.size() < cap * cell_ + whole) buffer_.resize(cap * cell_ + whole);
    // The stretch's state is held in locals through the loop.
    std::uint8_t* const gathered = buffer_.data();
    std::uint64_t n = n_;
    for (std::uint64_t j = 0; j < count; ++j) {
      const std::uint8_t* data = TV_TRY(record_data(byte_order::load<std::uint64_t>(refs + j * ssm::kArrayRefSize, big_endian)));
      if (data == nullptr) {
        n_ = n;
        TV_CHECK(flush());
        return j;
      }
      if (alone) {
        TV_CHECK(out_.emit(k + j, 1, RawCell{.bytes = std::span(data, length_)}, length_ * 8));
        continue;
      }
      if (bits_) {
        flag_bits::unpack_flags_whole_bytes(data, cell_, gathered + n * cell_);
      } else {
        std::memcpy(gathered + n * cell_, data, cell_);
      }
      if (++n == cap) {
        n_ = n;
        TV_CHECK(flush());
        n = 0;
        first_ = k + j + 1;
      }
    }
    n_ = n;
    return count;
  }

  Status<TableReadError> flush() {
    if (n_ == 0) return {};
    const std::uint64_t n = std::exchange(n_, 0);
    return out_.emit(first_, n, RawCell{.bytes = std::span(buffer_).first(n * cell_)}, cell_ * 8);
  }

 private:
  // The element bytes of the record at `reference`, from the window or the mapping; null
  // when it is not a record of the described shape inside the file. Every head is
  // compared, so a record of another shape is never copied as if it were of this one.
  [[gnu::always_inline]] ReadResult<const std::uint8_t*> record_data(std::uint64_t reference) {
    // One comparison shows that the reference is positive and the record inside the file.
    if (reference - 1 >= last_reference_) return nullptr;
    const std::uint8_t* record = file_.data() + reference;
    if (windowed_) {
      if (reference < window_first_ || reference + record_ > window_end_) TV_CHECK(load_window(reference));
      if (windowed_) record = window_.data() + (reference - window_first_);
    }
    if (!stman::bytes::head_matches(record + skip_, head_)) return nullptr;
    ++served_;
    return record + skip_ + head_.size();
  }

  // add_all for a sink with a direct destination: each record's elements are copied
  // straight to their place there, with a copy of the cell's width where it is a common
  // one, and the sink is not called.
  ReadResult<std::uint64_t> add_direct(std::uint64_t k, const std::uint8_t* refs, std::uint64_t count,
                                       bool big_endian) {
    switch (out_.direct().taken()) {
      case 4: return copy_direct<4>(k, refs, count, big_endian);
      case 8: return copy_direct<8>(k, refs, count, big_endian);
      case 16: return copy_direct<16>(k, refs, count, big_endian);
      case 32: return copy_direct<32>(k, refs, count, big_endian);
      case 64: return copy_direct<64>(k, refs, count, big_endian);
      default: return copy_direct<0>(k, refs, count, big_endian);
    }
  }

  // REQUIRES: W is 0 (any width) or the bytes taken of each cell.
  template <std::size_t W>
  ReadResult<std::uint64_t> copy_direct(std::uint64_t k, const std::uint8_t* refs, std::uint64_t count,
                                        bool big_endian) {
    const std::uint64_t width = W == 0 ? out_.direct().taken() : W;
    const std::uint64_t from = out_.direct().take_from;
    TouchedBytes mapped;
    std::uint64_t j = 0;
    while (j < count) {
      const std::uint64_t reference = byte_order::load<std::uint64_t>(refs + j * ssm::kArrayRefSize, big_endian);
      const std::uint8_t* data = TV_TRY(record_data(reference));
      if (data == nullptr) break;
      std::memcpy(out_.direct_slot(k + j, cell_), data + from, width);
      ++j;
      const std::uint64_t following =
          copy_following<W>(k, refs, j, count, big_endian, reference, data + from, width);
      mapped.add(std::span(data, following * record_ + cell_));
      j += following;
    }
    out_.count_direct(j, j * cell_, mapped.span());
    return j;
  }

  // The records that follow the one at `reference` (whose taken bytes lie at `taken`
  // in the mapping) back to back in the file, for cells j, j + 1, ... of the read:
  // records written in row order are copied in a tight loop, each reference and head
  // still compared, without record_data's checks per record. Gives how many were copied.
  // REQUIRES: W is 0 or `width`, as for copy_direct: a known width is copied inline.
  template <std::size_t W>
  std::uint64_t copy_following(std::uint64_t k, const std::uint8_t* refs, std::uint64_t j, std::uint64_t count,
                               bool big_endian, std::uint64_t reference, const std::uint8_t* taken,
                               std::uint64_t width) {
    // Records that end inside the file (record_data saw the first one end inside it).
    const std::uint64_t n = std::min(count - j, (file_.size() - reference) / record_ - 1);
    if (n == 0 || !out_.direct_in_order()) return 0;
    std::uint8_t* to = out_.direct_slot(k + j, cell_);
    const std::uint64_t stride = out_.direct().taken();
    const std::uint8_t* head = taken - out_.direct().take_from - head_.size();
    std::uint64_t i = 0;
    for (; i < n; ++i) {
      const std::uint64_t next = reference + (i + 1) * record_;
      if (byte_order::load<std::uint64_t>(refs + (j + i) * ssm::kArrayRefSize, big_endian) != next) break;
      if (!stman::bytes::head_matches(head + (i + 1) * record_, head_)) break;
      std::memcpy(to + i * stride, taken + (i + 1) * record_, W == 0 ? width : W);
    }
    served_ += i;
    return i;
  }

  // The file's bytes from `reference` on, kWindowBytes of them or to the end, read with
  // pread: records laid out in row order are then read as a stream, without a fault per
  // few pages of the mapping. Records that lie scattered (a window serving only a few of
  // them) are read through the mapping from then on.
  Status<TableReadError> load_window(std::uint64_t reference) {
    if (window_end_ > 0 && served_ < kWindowServes) {
      windowed_ = false;
      return {};
    }
    window_.resize(kWindowBytes);
    const std::uint64_t end = std::min<std::uint64_t>(file_.size(), reference + kWindowBytes);
    const auto copied = mapped_->read_into(file_.subspan(reference, end - reference), window_.data());
    if (!copied) return fail(TableReadError::file_shrunk(copied.error()));
    window_first_ = reference;
    window_end_ = end;
    served_ = 0;
    return {};
  }

  // The largest record gathered.
  static constexpr std::uint64_t kGatheredCellBytes = 1024;
  // Bytes of the file read ahead at a time, and the records a window must serve for the
  // next one to be read.
  static constexpr std::uint64_t kWindowBytes = std::uint64_t{64} << 10;
  static constexpr std::uint64_t kWindowServes = 64;

  std::span<const std::uint8_t> file_;
  const datafile::Buffer* mapped_;     // the file's mapping, for reads into window_
  std::span<const std::uint8_t> head_;
  std::uint64_t length_;               // element bytes of a record
  bool bits_;
  std::uint64_t cell_;                 // bytes of a gathered cell
  std::vector<std::uint8_t>& buffer_;
  RunEmitter& out_;
  std::uint64_t skip_;                 // the reference count before each head
  std::uint64_t cap_;                  // cells a stretch holds at most
  std::uint64_t last_reference_ = 0;   // 0: no record fits the file
  std::uint64_t record_ = 0;           // bytes of a record (count, head and elements)
  // Bytes window_first_ .. window_end_ - 1 of the file, read ahead of the records in them.
  std::vector<std::uint8_t> window_;
  std::uint64_t window_first_ = 0;
  std::uint64_t window_end_ = 0;
  std::uint64_t served_ = 0;           // records read from the window since it was loaded
  bool windowed_ = false;
  bool direct_ = false;      // records go straight to the sink's direct destination
  std::uint64_t first_ = 0;  // position of the first gathered cell
  std::uint64_t n_ = 0;      // cells gathered
};

// Shapes in NumPy order (the stored order reversed).
std::vector<std::uint32_t> numpy_order(std::span<const std::int64_t> stored) {
  std::vector<std::uint32_t> shape;
  for (auto it = stored.rbegin(); it != stored.rend(); ++it) shape.push_back(static_cast<std::uint32_t>(*it));
  return shape;
}

// A raw read fills every row with the column's fixed shape: a stored cell of another
// shape (a hypercube or an array record of its own) makes the read fail, rather than be
// cut or padded.
Status<TableReadError> check_cell_shape(const ColumnDesc& desc, std::uint64_t row, std::span<const std::int64_t> stored) {
  if (desc.shape && std::equal(stored.begin(), stored.end(), desc.shape->begin(), desc.shape->end())) return {};
  return fail(TableReadError::cell_shapes(desc.name, row, numpy_order(stored),
                                          numpy_order(desc.shape.value_or(std::vector<std::int64_t>{}))));
}

std::span<const std::int64_t> cube_cell_shape(const tsm::TsmFile& file, const tsm::TsmCube& cube) {
  const auto& s = cube.cube_shape;
  const std::size_t dims = file.header().is_cell_stman() || s.empty() ? s.size() : s.size() - 1;
  return std::span<const std::int64_t>(s.data(), dims);
}

// IncrementalStMan scalars: one stored value stands for every row up to the column's
// next entry.
Status<TableReadError> gather_ism(const IsmSource& source, const ColumnDesc& desc, std::uint64_t first,
                                  std::uint64_t rows, RunEmitter& out) {
  const std::uint32_t width = ism::value_width(desc.data_type);
  Status<TableReadError> emitted;
  for (std::uint64_t k = 0; k < rows;) {
    std::uint64_t at = k;
    const auto covered =
        TV_TRY(source.file->value_runs(source.column, width, first + k, rows - k, [&](const ism::ValueRun& run) {
          emitted = out.emit(at, run.nrows, RawCell{.bytes = run.value, .repeated = true}, std::uint64_t{width} * 8);
          at += run.nrows;
          return emitted.has_value();
        }));
    TV_CHECK(std::move(emitted));
    k += covered;
  }
  return {};
}

// Bool scalars of a StandardStMan kept as bits: the bits of a bucket's rows lie back to
// back, and the sink unpacks a bucket's worth at once. Where the column's bits lie is
// asked once, not for every bucket.
Status<TableReadError> gather_ssm_bits(const SsmSource& source, const ssm::StandardStManFile::BoolBits& bit_column,
                                       std::uint64_t first, std::uint64_t rows, RunEmitter& out) {
  const datafile::Buffer* file =
      source.file->header().bucket_size >= kPreadBitsBucketBytes ? source.file->data_buffer() : nullptr;
  for (std::uint64_t k = 0; k < rows;) {
    const auto run = TV_TRY(source.file->bits_run(bit_column.index_nr, bit_column.column_offset, first + k, rows - k,
                                                  bit_column.bits_per_row));
    if (run.nrows == 0) return fail(TableReadError(ssm::SsmError::row_not_indexed(first + k)));
    TV_CHECK(out.emit(k, run.nrows, RawCell{.bytes = run.bytes, .first_bit = run.start_bit, .bits = true, .file = file},
                      bit_column.bits_per_row));
    k += run.nrows;
  }
  return {};
}

// The head and element bytes of an array-file record of the column's described shape;
// nothing when the column has no fixed shape or its records could not be addressed.
struct FixedRecord {
  std::vector<std::uint8_t> head;
  std::uint64_t length = 0;     // element bytes
  std::uint64_t cell_bits = 0;  // bits of a cell as the sink gets it
};

std::optional<FixedRecord> fixed_record(const ColumnDesc& desc, bool big_endian) {
  if (!desc.is_array() || !desc.shape || desc.shape->empty()) return std::nullopt;
  auto head = array_head::of_stored_shape(*desc.shape, big_endian);
  if (!head) return std::nullopt;
  const bool bits = desc.data_type == record::DataType::Bool;
  FixedRecord r{.head = std::move(*head)};
  std::uint64_t n = 1;
  for (const std::int64_t e : *desc.shape) {
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(e), &n)) return std::nullopt;
  }
  const std::uint64_t size = ssm::array_element_size(desc.data_type);
  r.length = bits ? (n + 7) / 8 : n * size;
  if (n == 0 || (!bits && (__builtin_mul_overflow(n, size, &r.length) || r.length > UINT64_MAX / 8))) {
    return std::nullopt;
  }
  r.cell_bits = bits ? n : r.length * 8;
  return r;
}

// The StandardStMan cells read a row or a bucket's references at a time: arrays (inline
// runs and array-file records) and scalars of no fixed width.
class SsmCellGather {
 public:
  SsmCellGather(const SsmSource& source, const ColumnDesc& desc, std::uint64_t first, std::uint64_t rows,
                std::vector<std::uint8_t>& buffer, RunEmitter& out)
      : file_(*source.file),
        source_(source),
        desc_(desc),
        first_(first),
        rows_(rows),
        out_(out),
        bits_(desc.data_type == record::DataType::Bool),
        fixed_shape_(numpy_order(desc.shape.value_or(std::vector<std::int64_t>{}))),
        // Array cells that are not inline are array-file references, one per row.
        references_inline_(desc.is_array() && ssm::is_direct_array(desc) &&
                           file_.direct_cells_inline(*source.blob, source.column, desc)),
        fixed_(fixed_record(desc, file_.big_endian())) {
    if (const auto array = file_.array_file(); fixed_ && array && array->size() >= 4) {
      stretch_.emplace(*array, byte_order::load<std::uint32_t>(array->data(), file_.big_endian()) != 0, fixed_->head,
                       fixed_->length, bits_ ? fixed_->cell_bits : fixed_->length, bits_, rows, file_.array_buffer(),
                       buffer, out);
    }
  }

  Status<TableReadError> run() {
    for (std::uint64_t k = 0; k < rows_;) {
      if (!desc_.is_array()) {
        TV_CHECK(scalar_cell(k));
        ++k;
        continue;
      }
      std::uint64_t n = TV_TRY(inline_cells(k));
      if (n == 0 && !references_inline_) n = TV_TRY(referenced_cells(k));
      if (n == 0) {
        if (stretch_) TV_CHECK(stretch_->flush());
        TV_CHECK(record_cell(k, file_.array_cell_region(*source_.blob, source_.column, desc_, first_ + k)));
        n = 1;
      }
      k += n;
    }
    if (stretch_) TV_CHECK(stretch_->flush());
    return {};
  }

 private:
  // Inline array cells from position k on, as many as lie together; 0 when the row's
  // cell is not inline.
  ReadResult<std::uint64_t> inline_cells(std::uint64_t k) {
    const auto run = TV_TRY(file_.inline_array_run(*source_.blob, source_.column, desc_, first_ + k, rows_ - k));
    if (!run || run->nrows == 0) return 0;
    if (stretch_) TV_CHECK(stretch_->flush());
    TV_CHECK(out_.emit(k, run->nrows, RawCell{.bytes = run->bytes, .file = file_.data_buffer()},
                       run->bytes.size() / run->nrows * 8));
    return run->nrows;
  }

  // Cells kept in the array file, from position k on: the references of a bucket's rows
  // at a time. Records of the described shape, the common case, are taken as they lie.
  ReadResult<std::uint64_t> referenced_cells(std::uint64_t k) {
    const std::uint64_t row = first_ + k;
    const auto refs = TV_TRY(file_.array_reference_run(*source_.blob, source_.column, row, rows_ - k));
    if (refs.nrows == 0 || refs.bytes.size() < refs.nrows * ssm::kArrayRefSize) {
      return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
    }
    for (std::uint64_t j = 0; j < refs.nrows;) {
      if (stretch_) {
        j += TV_TRY(stretch_->add_all(k + j, refs.bytes.data() + j * ssm::kArrayRefSize, refs.nrows - j,
                                      file_.big_endian()));
        if (j == refs.nrows) break;
      }
      const auto reference =
          byte_order::load<std::int64_t>(refs.bytes.data() + j * ssm::kArrayRefSize, file_.big_endian());
      TV_CHECK(record_cell(k + j, file_.array_record_region(desc_, reference, row + j)));
      ++j;
    }
    return refs.nrows;
  }

  // One array-file record, or the zeros of a never-written cell (Bool records hold their
  // elements as bits; a never-written cell, zeros).
  Status<TableReadError> record_cell(std::uint64_t k, Result<ssm::ArrayRegion, ssm::SsmError> region) {
    if (!region && region.error().kind() == ssm::SsmError::Kind::EmptyArrayReference) {
      if (!unwritten_) unwritten_ = TV_TRY(ssm_default_bytes(desc_));
      const std::uint64_t elements = unwritten_->size() / ssm::array_element_size(desc_.data_type);
      return out_.emit(k, 1, RawCell{.bytes = *unwritten_, .bits = bits_, .unwritten = true},
                       bits_ ? elements : unwritten_->size() * 8);
    }
    if (!region) return fail(TableReadError(std::move(region).error()));
    if (region->shape != fixed_shape_) {
      std::vector<std::int64_t> stored(region->shape.rbegin(), region->shape.rend());
      TV_CHECK(check_cell_shape(desc_, first_ + k, stored));
    }
    return out_.emit(k, 1, RawCell{.bytes = region->bytes, .bits = bits_},
                     bits_ ? region->nelem : region->bytes.size() * 8);
  }

  Status<TableReadError> scalar_cell(std::uint64_t k) {
    const auto cell =
        TV_TRY(file_.scalar_cell_raw(*source_.blob, source_.column, desc_.max_length, desc_.data_type, first_ + k));
    return out_.emit(k, 1, RawCell{.bytes = cell.bytes, .first_bit = cell.start_bit, .bits = bits_},
                     bits_ ? 1 : cell.bytes.size() * 8);
  }

  const ssm::StandardStManFile& file_;
  const SsmSource& source_;
  const ColumnDesc& desc_;
  std::uint64_t first_;
  std::uint64_t rows_;
  RunEmitter& out_;
  bool bits_;
  std::vector<std::uint32_t> fixed_shape_;
  bool references_inline_;
  std::optional<FixedRecord> fixed_;      // the stretch refers to its head
  std::optional<RecordStretch> stretch_;
  std::optional<std::vector<std::uint8_t>> unwritten_;  // made at the first never-written cell
};

Status<TableReadError> gather_ssm(const SsmSource& source, const ColumnDesc& desc, std::uint64_t first,
                                  std::uint64_t rows, std::vector<std::uint8_t>& buffer, RunEmitter& out) {
  const std::uint32_t width = desc.is_array() ? 0 : ssm::scalar_cell_width(desc.data_type, desc.max_length);
  if (width > 0) return gather_ssm_scalars(source, desc, first, rows, width, out);
  if (desc.data_type == record::DataType::Bool && rows > 0) {
    if (const auto bit_column = TV_TRY(source.file->bool_bits_of(*source.blob, source.column, desc))) {
      return gather_ssm_bits(source, *bit_column, first, rows, out);
    }
  }
  return SsmCellGather(source, desc, first, rows, buffer, out).run();
}

// Tiled cells: the rows of a tile whose cells lie back to back go as one slice, a cell
// spread over tiles is gathered into `buffer`, and a never-written cell comes as zeros.
class TsmGather {
 public:
  TsmGather(const tsm::TsmFile& file, const ColumnDesc& desc, std::uint64_t first, std::vector<std::uint8_t>& buffer,
            RunEmitter& out)
      : file_(file), desc_(desc), first_(first), buffer_(buffer), out_(out), bits_(desc.data_type == record::DataType::Bool) {}

  Status<TableReadError> run(std::uint64_t rows) {
    for (std::uint64_t k = 0; k < rows;) {
      const auto place = TV_TRY(file_.cell_place(desc_.data_type, first_ + k));
      if (place && place->cube != checked_) {
        TV_CHECK(check_cell_shape(desc_, first_ + k, cube_cell_shape(file_, *place->cube)));
        checked_ = place->cube;
      }
      if (!place) {
        TV_CHECK(unwritten_cell(k));
        ++k;
      } else if (place->is_direct()) {
        k += TV_TRY(tile_run(k, rows - k, *place));
      } else {
        TV_CHECK(spread_cell(k, place->tiled()));
        ++k;
      }
    }
    return {};
  }

 private:
  // The zero bytes of a never-written cell, made at the first one: a large fixed shape
  // makes them as large as the cell, which written cells never need.
  Status<TableReadError> unwritten_cell(std::uint64_t k) {
    if (!defaults_) defaults_ = TV_TRY(Table::tsm_default_bytes(desc_));
    const std::uint64_t default_bits = bits_ ? default_element_count(desc_).value_or(0) : defaults_->size() * 8;
    return out_.emit(k, 1, RawCell{.bytes = *defaults_, .bits = bits_, .unwritten = true}, default_bits);
  }

  // The rest of the tile's rows from position k on lie back to back: one slice for all
  // of them. Gives how many went.
  ReadResult<std::uint64_t> tile_run(std::uint64_t k, std::uint64_t limit, const tsm::CellPlace& place) {
    const auto& location = place.location();
    const std::uint64_t n = tile_run_rows(file_, place, desc_.data_type, first_ + k, limit);
    const std::uint64_t cell_bits = bits_ ? location.elements : location.length * 8;
    tsm::TileLocation stretch = location;
    stretch.length = (location.bit_offset + n * cell_bits + 7) / 8;
    TV_CHECK(out_.emit(k, n,
                       // A tile's cells lie together and are copied out of the mapping:
                       // a pread of the same stretches took three times as long, warm or
                       // cold, on a RAM disk and on ext4 alike, and a mapping kept
                       // between reads takes no faults the second time.
                       RawCell{.bytes = file_.location_bytes(stretch),
                               .first_bit = bits_ ? location.bit_offset : 0,
                               .bits = bits_},
                       cell_bits));
    return n;
  }

  Status<TableReadError> spread_cell(std::uint64_t k, const tsm::TiledCell& tiled) {
    const std::uint64_t bytes = tiled.elements * tiled.element_size;
    if (!bits_ && out_.offers_direct(bytes) && out_.direct().take_from == 0 && out_.direct().taken() == bytes) {
      // Straight into the destination, the data read front to back and its mapped pages
      // let go as the read goes on: a large cell (an image's raster) costs no more
      // memory than its own bytes.
      tiled.gather_bytes_into(out_.direct_slot(k, bytes), kDropSpreadCellBytes,
                              [&](std::span<const std::uint8_t> read) { out_.drop_now(read); });
      out_.count_direct(1, bytes, {});
      return {};
    }
    const std::uint64_t length = bits_ ? (tiled.elements + 7) / 8 : bytes;
    if (out_.lengths_only() && length <= tiled.data.size()) {
      // As long as the cell, inside the mapped data, and never read.
      return out_.emit(k, 1, RawCell{.bytes = tiled.data.first(length), .bits = bits_},
                       bits_ ? tiled.elements : length * 8);
    }
    if (bits_) {
      tiled.gather_bits(buffer_);
    } else {
      tiled.gather_bytes(buffer_);
    }
    return out_.emit(k, 1, RawCell{.bytes = buffer_, .bits = bits_}, bits_ ? tiled.elements : buffer_.size() * 8);
  }

  // A cell gathered straight into the destination lets the pages of the data it read go
  // after each this many bytes: the mapping then holds a small part of the cell at most.
  static constexpr std::uint64_t kDropSpreadCellBytes = std::uint64_t{2} << 20;

  const tsm::TsmFile& file_;
  const ColumnDesc& desc_;
  std::uint64_t first_;
  std::vector<std::uint8_t>& buffer_;
  RunEmitter& out_;
  bool bits_;
  std::optional<std::vector<std::uint8_t>> defaults_;
  const tsm::TsmCube* checked_ = nullptr;  // the last cube whose cell shape was checked
};

Status<TableReadError> gather_tsm(const tsm::TsmFile& file, const ColumnDesc& desc, std::uint64_t first,
                                  std::uint64_t rows, std::vector<std::uint8_t>& buffer, RunEmitter& out) {
  return TsmGather(file, desc, first, buffer, out).run(rows);
}

}  // namespace

Status<TableReadError> Table::gather_raw_run(std::size_t column, const ColumnSource& source,
                                             std::uint64_t first, std::uint64_t rows,
                                             const std::uint64_t* positions, std::uint64_t position_base,
                                             RawSink sink, RawGrouping grouping,
                                             std::vector<std::uint8_t>& buffer) const {
  const ColumnDesc& desc = dat_.desc.columns[column];
  const auto* ism_source = std::get_if<IsmSource>(&source);
  RunEmitter out(*this, sink, positions, position_base, grouping, /*counted=*/ism_source == nullptr);
  if (ism_source) {
    TV_CHECK(gather_ism(*ism_source, desc, first, rows, out));
  } else if (const auto* ssm_source = std::get_if<SsmSource>(&source)) {
    TV_CHECK(gather_ssm(*ssm_source, desc, first, rows, buffer, out));
  } else {
    TV_CHECK(gather_tsm(*std::get<TsmSource>(source).file, desc, first, rows, buffer, out));
  }
  if (rows >= kDropPagesRows) out.drop_touched();
  return {};
}

// A stretch copied by copy_stored is read with pread from this length on: the shares of
// one column in the large buckets of a wide StandardStMan (32 KiB each) lie apart, so a
// copy through the mapping takes a fault for nearly every share, while a pread takes none
// and costs no more than the copy when the pages are cached.
constexpr std::uint64_t kPreadStretchBytes = std::uint64_t{4} << 10;
static_assert(kPreadStretchBytes <= kPreadCopyBytes);

Status<TableReadError> copy_stored(const RawCell& cell, std::span<const std::uint8_t> bytes, std::uint8_t* to) {
  if (cell.file == nullptr || bytes.size() < kPreadStretchBytes) {
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
    return {};
  }
  const auto copied = cell.file->read_into(bytes, to);
  if (!copied) return fail(TableReadError::file_shrunk(copied.error()));
  return {};
}

ReadResult<std::span<const std::uint8_t>> stored_bits(const RawCell& cell, std::uint64_t bytes,
                                                       std::vector<std::uint8_t>& buffer) {
  TV_ASSERT(bytes <= cell.bytes.size());
  const auto part = cell.bytes.first(static_cast<std::size_t>(bytes));
  if (cell.file == nullptr || part.empty()) return part;
  buffer.resize(part.size());
  const auto copied = cell.file->read_into(part, buffer.data());
  if (!copied) return fail(TableReadError::file_shrunk(copied.error()));
  return std::span<const std::uint8_t>(buffer);
}

bool decode_raw_bits(std::span<const std::uint8_t> bits, std::uint64_t first_bit, std::uint8_t* to,
                     std::uint64_t count) {
  return tsm::decode_bits_into(bits, first_bit, to, count);
}

std::optional<std::uint64_t> raw_element_bits(record::DataType type) { return tsm::element_bits(type); }

Status<TableReadError> Table::gather_raw_rows(std::size_t column, const ColumnSource& source,
                                              std::span<const std::uint64_t> rows, const std::uint64_t* positions,
                                              RawSink sink, RawGrouping grouping,
                                              std::vector<std::uint8_t>& buffer) const {
  const ColumnDesc& desc = dat_.desc.columns[column];
  const auto* ssm_source = std::get_if<SsmSource>(&source);
  const std::uint32_t width =
      ssm_source && !desc.is_array() ? ssm::scalar_cell_width(desc.data_type, desc.max_length) : 0;
  // Cells of StandardStMan buckets (fixed-width scalars, inline arrays) are picked out of
  // each bucket the rows reach; everything else goes in runs of consecutive rows.
  const bool pick = grouping == RawGrouping::Picks && ssm_source && desc.data_type != record::DataType::Bool &&
                    (width > 0 || desc.is_array());
  RunEmitter out(*this, sink, positions, 0, grouping, /*counted=*/true);
  std::optional<SsmBucketWalk> walk;
  if (pick && width > 0) walk.emplace(*ssm_source->file, *ssm_source->blob, ssm_source->column, width);
  for (std::size_t i = 0; i < rows.size();) {
    const std::uint64_t row = rows[i];
    if (pick) {
      const std::uint64_t limit = rows.back() - row + 1;
      std::optional<ssm::CellRun> run;
      if (width > 0) {
        // What the walk cannot show from the index goes back to the storage manager,
        // which finds the same bytes or says why not.
        run = walk->forward(row, limit);
        if (!run) {
          run = TV_TRY(ssm_source->file->scalar_run(*ssm_source->blob, ssm_source->column, desc.max_length,
                                                    desc.data_type, row, limit));
        }
        if (run->nrows == 0) return fail(TableReadError(ssm::SsmError::row_not_indexed(row)));
      } else {
        run = TV_TRY(ssm_source->file->inline_array_run(*ssm_source->blob, ssm_source->column, desc, row, limit));
      }
      if (run && run->nrows > 0) {
        std::size_t j = i + 1;
        while (j < rows.size() && rows[j] - row < run->nrows) ++j;
        TV_CHECK(out.emit_picks(i, rows.subspan(i, j - i), row, RawCell{.bytes = run->bytes, .count = run->nrows}));
        i = j;
        continue;
      }
    }
    // A run of consecutive rows; a repeated row starts a new one.
    std::size_t j = i + 1;
    while (j < rows.size() && rows[j] == rows[j - 1] + 1) ++j;
    TV_CHECK(gather_raw_run(column, source, row, j - i, positions ? positions + i : nullptr, i, sink, grouping,
                            buffer));
    i = j;
  }
  if (rows.size() >= kDropPagesRows) out.drop_touched();
  return {};
}

Status<TableReadError> Table::gather_raw(std::size_t column, std::uint64_t start, std::uint64_t nrows,
                                         RawSink sink, RawGrouping grouping) const {
  TV_ASSERT(column < dat_.desc.columns.size());
  std::vector<std::uint8_t> buffer;
  if (!view_) {
    std::shared_lock reading(*gate_);
    const ColumnSource source = TV_TRY(raw_source(*this, column));
    return gather_raw_run(column, source, start, nrows, nullptr, 0, sink, grouping, buffer);
  }

  const std::string& name = dat_.desc.columns[column].name;
  PickedRows picked = TV_TRY(rows_in_view_order(name, start, nrows));
  if (picked.rows.empty()) return {};
  const Table& t = storage_table();
  const std::size_t stored_column = storage_column(column);
  std::shared_lock reading(*t.gate_);
  const ColumnSource source = TV_TRY(raw_source(t, stored_column));
  if (!picked.ascending && grouping == RawGrouping::Picks &&
      TV_TRY(t.gather_raw_permuted(stored_column, source, picked.rows, sink, buffer))) {
    return {};
  }
  sort_picked(picked);
  return t.gather_raw_rows(stored_column, source, picked.rows, picked.positions, sink, grouping, buffer);
}

ReadResult<bool> Table::gather_raw_permuted(std::size_t column, const ColumnSource& source,
                                            std::span<const std::uint64_t> rows, RawSink sink,
                                            std::vector<std::uint8_t>& buffer) const {
  const ColumnDesc& desc = dat_.desc.columns[column];
  // Bool cells come as bits, which a block of whole-byte cells cannot hold.
  if (desc.data_type == record::DataType::Bool || rows.empty()) return false;
  std::uint64_t width = ssm::array_element_size(desc.data_type);
  if (desc.is_array()) {
    const auto elements = default_element_count(desc);
    if (!elements || __builtin_mul_overflow(width, *elements, &width)) return false;
  }
  if (width == 0) return false;
  const auto [low, high] = least_and_greatest(rows);
  const std::uint64_t first = low;
  const std::uint64_t span = high - first + 1;
  // Sorting costs some hundred times a sequential copy per row: a span up to this many
  // times the rows read is cheaper to copy whole, and its block is never more than one
  // column.
  constexpr std::uint64_t kDenseSpanFactor = 8;
  std::uint64_t total = 0;
  if (span / kDenseSpanFactor > rows.size() || __builtin_mul_overflow(span, width, &total)) return false;

  // Left uninitialised: the gather below covers every row of the span, or the block is
  // not used.
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(total));
  datafile::advise_huge_pages(block.get(), static_cast<std::size_t>(total));
  std::uint64_t next = 0;  // the position the next stored stretch must start at
  auto copy = [&](std::uint64_t position, const RawCell& cell) -> Status<TableReadError> {
    const std::uint64_t stride = cell.repeated ? cell.bytes.size() : cell.bytes.size() / std::max<std::uint64_t>(cell.count, 1);
    if (cell.bits || !cell.picks.empty() || position != next || stride < width || cell.count > span - position) {
      return fail(TableReadError::raw_unsupported(desc.name, "cells of mixed widths"));
    }
    std::uint8_t* to = block.get() + position * width;
    if (!cell.repeated && stride == width) {
      TV_CHECK(copy_stored(cell, cell.bytes.first(cell.count * width), to));
    } else {
      for (std::uint64_t i = 0; i < cell.count; ++i) {
        std::memcpy(to + i * width, cell.bytes.data() + (cell.repeated ? 0 : i * stride), width);
      }
    }
    next += cell.count;
    return {};
  };
  // Any failure here, of a row the view may not even hold, is left to the sorted road.
  if (!gather_raw_run(column, source, first, span, nullptr, 0, copy, RawGrouping::Runs, buffer) || next != span) {
    return false;
  }
  TV_CHECK(sink(0, RawCell{.bytes = std::span<const std::uint8_t>(block.get(), total),
                           .count = span,
                           .picks = rows,
                           .stretch_row = first}));
  return true;
}

}  // namespace tavorine::table
