// Pending cells written into existing files: StandardStMan buckets (bit and byte patches
// merged per bucket, array records overwritten when their shape is unchanged, appended
// otherwise) and tile byte ranges of a tiled column (pieces sorted and merged into spans,
// one write each). A plan encodes and places every cell first; only a plan that places
// all of them is applied, so a cell that cannot be patched is never dropped.
#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>
#include <mutex>

#include <fmt/format.h>

#include "flushgate.hpp"
#include "grow.hpp"
#include "ssm_bytes.hpp"

namespace tavorine::grow {

namespace {

namespace sb = ssm::bytes;

// Consecutive buckets are read and written together up to about this many bytes.
constexpr std::uint64_t kBucketRunBytes = 8 << 20;

// Bits a scalar cell takes in its slot.
std::uint64_t scalar_cell_bits(const tabledesc::ColumnDesc& c) {
  // A Bool cell is a single bit, so consecutive rows share a byte; other types take whole bytes,
  // for example 32 bits for a 4-byte cell.
  if (c.data_type == record::DataType::Bool) return 1;
  return 8 * std::uint64_t{ssm::scalar_cell_width(c.data_type, c.max_length)};
}

// Keeps a write within one bucket; past its end lie the bytes of the next bucket in the same run.
bool slot_inside(std::uint64_t byte_offset, std::uint64_t length, std::uint32_t bucket_size) {
  return sb::fits(byte_offset, length, bucket_size);
}

std::uint64_t element_count(const record::ArrayValue& a) { return a.data.size(); }

// The stored array record at a slot's offset may be overwritten by `record` when it is
// the only user of that record (count 1), has the same dimensions and lies inside the file.
bool record_overwritable(std::span<const std::uint8_t> array_file, bool counted, std::uint64_t o,
                         const Bytes& record, std::size_t ndim, bool big_endian) {
  // An offset of 0 is taken as no stored record, so the new one has to be appended.
  if (o < 1) return false;
  std::uint64_t body = o;
  if (counted) {
    const auto count = sb::load_at<std::uint32_t>(array_file, o, big_endian);
    // With a count above 1 other slots refer to the same record, and overwriting it would change
    // their cells too.
    if (!count || *count != 1) return false;
    body = o + 4;
  }
  // The head is a 4-byte word and 4 bytes per dimension, 12 bytes for two dimensions. When it is
  // equal in both records the shape is unchanged, so the new data takes the same space as the old.
  const std::uint64_t head = 4 + 4 * std::uint64_t{ndim};
  if (!sb::fits(body, record.size(), array_file.size()) || record.size() < head) return false;
  return std::equal(record.begin(), record.begin() + static_cast<std::ptrdiff_t>(head), array_file.begin() + body);
}

// The cell bytes of a value that already has the column's exact type, written straight
// into `out` (sized `width`); false for every other case, which goes through the codec.
bool store_exact_scalar(record::DataType type, const record::RecordValue& value, bool big_endian,
                        std::uint8_t* out) {
  using record::DataType;
  // Gets a null pointer when the value holds another type, and then reports false without writing.
  // It captures `out` by reference, so moving `out` moves where the next call stores.
  auto put = [&]<class T>(const T* v) {
    if (!v) return false;
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      // Floating-point values are stored through an unsigned integer of the same size, so that the
      // byte order is applied to their bit pattern.
      sb::store<U>(out, std::bit_cast<U>(*v), big_endian);
    } else {
      sb::store<T>(out, *v, big_endian);
    }
    return true;
  };
  switch (type) {
    case DataType::UChar: return put(value.get_if<std::uint8_t>());
    case DataType::Short: return put(value.get_if<std::int16_t>());
    case DataType::UShort: return put(value.get_if<std::uint16_t>());
    case DataType::Int: return put(value.get_if<std::int32_t>());
    case DataType::UInt: return put(value.get_if<std::uint32_t>());
    case DataType::Int64: return put(value.get_if<std::int64_t>());
    case DataType::Float: return put(value.get_if<float>());
    case DataType::Double: return put(value.get_if<double>());
    case DataType::Complex:
      if (const auto* c = value.get_if<std::complex<float>>()) {
        const float parts[2] = {c->real(), c->imag()};
        // The real part goes first; `out` then moves on 4 bytes for the imaginary part, 8 in the
        // double case below.
        return put(&parts[0]) && (out += 4, put(&parts[1]));
      }
      return false;
    case DataType::DComplex:
      if (const auto* c = value.get_if<std::complex<double>>()) {
        const double parts[2] = {c->real(), c->imag()};
        return put(&parts[0]) && (out += 8, put(&parts[1]));
      }
      return false;
    // Bool ends here as well: its cell is one bit and has no bytes of its own to store.
    default: return false;
  }
}

}  // namespace

// Puts the cell bytes at the end of the arena and records where they belong in the bucket. A write
// keeps a position in the arena and not a pointer, because the arena may move as it grows.
void SsmPatchPlan::queue(BucketPatch& patch, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Cells of consecutive rows follow one another in the bucket and in the arena: one
  // write covers them all.
  if (!patch.writes.empty()) {
    auto& last = patch.writes.back();
    // Both sides must join up. Cells of 4 bytes at offsets 100 and 104 become one write of 8,
    // unless bytes for another bucket went into the arena between them.
    if (last.offset + last.length == offset && last.at + last.length == arena.size()) {
      last.length += bytes.size();
      arena.insert(arena.end(), bytes.begin(), bytes.end());
      return;
    }
  }
  patch.writes.push_back({offset, arena.size(), bytes.size()});
  arena.insert(arena.end(), bytes.begin(), bytes.end());
}

// Records one bit to change without knowing the byte's present value. A bit is in at most one of
// the two masks, so the last value given for it wins.
void BucketPatch::set_bit(std::uint64_t byte, unsigned bit, bool value) {
  auto& [set, clear] = bits[byte];
  const auto mask = static_cast<std::uint8_t>(1u << bit);
  if (value) {
    set |= mask;
    clear &= static_cast<std::uint8_t>(~mask);
  } else {
    clear |= mask;
    set &= static_cast<std::uint8_t>(~mask);
  }
}

// Turns pending cells into bucket writes, bit masks and array records without writing to disk. An
// empty plan means the cells cannot be patched in place; an error means the file or its
// description is inconsistent or a scalar could not be encoded. `pending` needs an entry for every
// column, which may be null, and columns stand in the order of the blob's lists.
Result<std::optional<SsmPatchPlan>, std::string> plan_ssm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const columnset::StandardStMan& blob,
    const std::vector<const tabledesc::ColumnDesc*>& columns,
    const std::vector<const PendingCells*>& pending) {
  using Plan = std::optional<SsmPatchPlan>;
  for (std::size_t p = 0; p < columns.size(); ++p) {
    const bool has_cells = pending[p] && !pending[p]->empty();
    // Decided before the file is opened: a single pending cell in a String or record column rules
    // out a patch for the whole set.
    if (has_cells && (columns[p]->data_type == record::DataType::String || columns[p]->is_record())) return Plan{};
  }
  auto opened = ssm::StandardStManFile::open(dir, seq, big_endian);
  if (!opened) return fail(opened.error().message());
  const auto& file = *opened;
  SsmPatchPlan plan;
  plan.seq = seq;
  plan.big_endian = big_endian;
  plan.bucket_size = file.header().bucket_size;
  const std::uint32_t bucket_size = plan.bucket_size;
  const auto array_bytes = file.array_file().value_or(std::span<const std::uint8_t>{});
  // A nonzero first word in the array file is taken to mean that records have a user count in
  // front. Without an array file the span is empty and no record can be overwritten.
  const bool counted = array_bytes.size() >= 4 && sb::load<std::uint32_t>(array_bytes.data(), big_endian) != 0;

  for (std::size_t p = 0; p < columns.size(); ++p) {
    const auto& desc = *columns[p];
    const bool has_cells = pending[p] && !pending[p]->empty();
    const bool in_lists = p < blob.column_index_map.size() && p < blob.column_offsets.size();
    // Scalar columns must have valid list entries even when they have no pending cells, and a gap
    // is an error. An array column with a gap only gives an empty plan, and only if it has cells.
    if (!desc.is_array()) {
      if (p >= blob.column_index_map.size()) return fail(fmt::format("SSM spec has no column {}", p));
      if (blob.column_index_map[p] >= file.indexes().size())
        return fail(fmt::format("SSM index {} missing", blob.column_index_map[p]));
      if (p >= blob.column_offsets.size()) return fail(fmt::format("SSM spec has no column {}", p));
    }
    if (!has_cells) continue;
    if (!in_lists || blob.column_index_map[p] >= file.indexes().size()) return Plan{};
    const auto& index = file.indexes()[blob.column_index_map[p]];
    const std::uint64_t offset = blob.column_offsets[p];

    if (!desc.is_array()) {
      const std::uint64_t width = scalar_cell_bits(desc);
      const std::uint64_t cell_bytes = width / 8;
      // Rows come ascending: the bucket of the previous row is tried first.
      std::optional<ssm::BucketRows> place;
      BucketPatch* patch = nullptr;
      // Room for the widest exact type, a double complex of 16 bytes. Wider cells go through the
      // codec below.
      std::uint8_t exact[16];
      plan.arena.reserve(plan.arena.size() + pending[p]->size() * cell_bytes);
      for (const auto& [row, value] : *pending[p]) {
        // A place covers first_row to last_row inclusive, so the index is searched again only when
        // a row leaves that range.
        if (!place || row < place->first_row || row > place->last_row) {
          place = index.find(row);
          if (!place) return fail(fmt::format("SSM row {} out of range", row));
          patch = &plan.buckets[place->bucket];
        }
        // The column's cells lie side by side from its offset. For a 4-byte type the fourth row of
        // a bucket is at bit 96, byte 12; for Bool the fourteenth is at bit 13, which is bit 5 of
        // byte 1.
        const std::uint64_t bit = (row - place->first_row) * width;
        const std::uint64_t byte = offset + bit / 8;
        if (cell_bytes <= sizeof exact && store_exact_scalar(desc.data_type, *value, big_endian, exact)) {
          if (!slot_inside(byte, cell_bytes, bucket_size)) return Plan{};
          plan.queue(*patch, byte, std::span<const std::uint8_t>(exact, cell_bytes));
          continue;
        }
        // Reached by Bool cells and by values whose type is not exactly the column's, which the
        // codec converts or refuses.
        auto cell = ssm::encode_scalar_cell(big_endian, desc.max_length, desc.data_type, *value);
        if (!cell) return fail(cell.error().message());
        if (desc.data_type == record::DataType::Bool) {
          if (byte >= bucket_size || cell->empty()) return Plan{};
          patch->set_bit(byte, bit % 8, (*cell)[0] != 0);
        } else {
          // A cell of another length would shift or cover its neighbours, so the encoded size must
          // match the slot exactly.
          if (8 * cell->size() != width || !slot_inside(byte, cell->size(), bucket_size)) return Plan{};
          plan.queue(*patch, byte, *cell);
        }
      }
    } else if (!ssm::is_direct_array(desc)) {
      // For these columns the bucket slot holds only the offset of a record in the array file.
      // Planning therefore encodes the whole record and notes which slot refers to it.
      for (const auto& [row, value] : *pending[p]) {
        const auto* array = value->get_if<record::ArrayValue>();
        if (!array) return Plan{};
        auto record = ssm::encode_array_record(big_endian, desc.data_type, *array);
        auto place = index.find(row);
        if (!record || !place) return Plan{};
        const std::uint64_t slot = offset + (row - place->first_row) * ssm::kArrayRefSize;
        if (!slot_inside(slot, ssm::kArrayRefSize, bucket_size)) return Plan{};
        // The slot's present offset is needed to see whether the old record can be reused.
        auto stored = file.cell_bytes(blob.column_index_map[p], blob.column_offsets[p], row, ssm::kArrayRefSize);
        if (!stored) return fail(stored.error().message());
        if (stored->bytes.size() < ssm::kArrayRefSize) return Plan{};
        const auto o = sb::load<std::uint64_t>(stored->bytes.data(), big_endian);
        ArrayRecordWrite write;
        write.bucket = place->bucket;
        write.slot_offset = slot;
        // If this stays unset, applying the plan appends the record and points the slot at its new
        // offset.
        if (record_overwritable(array_bytes, counted, o, *record, array->shape.size(), big_endian)) write.overwrite = o;
        write.record = std::move(*record);
        plan.records.push_back(std::move(write));
      }
    } else {
      // The positions computed below hold only for cells stored inline in the bucket, so another
      // layout is refused before a cell is placed.
      if (!file.direct_cells_inline(blob, p, desc))
        return fail(fmt::format("{}: Direct column {} is in the tavorine <= 3.8.8 layout", dir, desc.name));
      const std::uint64_t n = ssm::direct_nelem(desc).value_or(0);
      const std::uint64_t w = ssm::direct_cell_bits(desc);
      for (const auto& [row, value] : *pending[p]) {
        const auto* array = value->get_if<record::ArrayValue>();
        auto place = index.find(row);
        if (!array || array->shape.empty() || element_count(*array) != n || !place) return Plan{};
        // Counted in bits because a Bool array need not begin on a byte. With w 3 and offset 8,
        // the sixth row of the bucket starts at bit 79, which is bit 7 of byte 9, and the check
        // below then covers 2 bytes.
        const std::uint64_t bit = (row - place->first_row) * w + offset * 8;
        if (!slot_inside(bit / 8, (bit % 8 + w + 7) / 8, bucket_size)) return Plan{};
        auto& patch = plan.buckets[place->bucket];
        if (desc.data_type == record::DataType::Bool) {
          const auto* flags = std::get_if<std::vector<types::BoolElem>>(&array->data.storage());
          if (!flags) return Plan{};
          // Goes flag by flag through the masks, so that bits of other cells in the first and last
          // byte are kept.
          for (std::uint64_t j = 0; j < flags->size(); ++j)
            patch.set_bit((bit + j) / 8, (bit + j) % 8, (*flags)[j]);
        } else {
          auto data = ssm::encode_array_data(big_endian, *array);
          if (!data || 8 * data->size() != w) return Plan{};
          plan.queue(patch, bit / 8, *data);
        }
      }
    }
  }
  return Plan{std::move(plan)};
}

// Writes a plan, which it uses up. New array records come first because their offsets become slot
// writes, and those must be queued before the bucket loop starts. Buckets are then read in runs,
// changed in memory and written back whole, which keeps the cells that are not in the plan.
Status<std::string> apply_ssm_patch(const std::string& dir, SsmPatchPlan plan) {
  std::optional<ArrayFile> array_file;
  if (!plan.records.empty()) {
    array_file = TV_TRY(ArrayFile::open(dir, plan.seq, plan.big_endian));
    for (auto& write : plan.records) {
      if (write.overwrite) {
        // The record keeps its offset, so the slot that refers to it needs no write.
        array_file->rewrite(*write.overwrite, std::move(write.record));
        continue;
      }
      const auto at = TV_TRY(array_file->push(write.record));
      Bytes slot(ssm::kArrayRefSize);
      sb::store<std::uint64_t>(slot.data(), at, plan.big_endian);
      // May add a bucket that had no scalar change, which is why the buckets are visited only
      // after this loop.
      plan.queue(plan.buckets[write.bucket], write.slot_offset, slot);
    }
  }
  const std::string path = fmt::format("{}/table.f{}", dir, plan.seq);
  auto fd = TV_TRY(open_rw(path));
  const std::uint64_t bucket_size = plan.bucket_size;
  // With buckets of 32768 bytes a run is at most 256 buckets. The outer maximum still allows one
  // bucket when a single one exceeds the limit, and the inner one avoids a division by zero.
  const std::uint64_t run_limit = std::max<std::uint64_t>(1, kBucketRunBytes / std::max<std::uint64_t>(bucket_size, 1));

  // The records the buckets will point at are complete before any bucket does.
  auto gate = flushgate::gate(dir);
  // Held until the function returns, so the new records and the buckets that refer to them change
  // under one hold of the gate.
  std::unique_lock hold(*gate);
  if (array_file) TV_CHECK(std::move(*array_file).finish_gate_held());
  Bytes bytes;
  for (auto it = plan.buckets.begin(); it != plan.buckets.end();) {
    auto last = it;
    std::uint64_t count = 1;
    // A run takes consecutive bucket numbers only: buckets 4, 5, 6 and 9 give one run of three and
    // one of a single bucket.
    for (auto next = std::next(it); next != plan.buckets.end() && next->first == last->first + 1 && count < run_limit;
         ++next, ++count)
      last = next;
    const std::uint64_t at = ssm::kHeaderAreaSize + std::uint64_t{it->first} * bucket_size;
    // One buffer serves every run of buckets.
    bytes.resize(count * bucket_size);
    auto got = datafile::pread_full(fd.get(), bytes, at);
    if (!got) return fail(io_err(path, got.error().code));
    // A read that meets the end of the file fills only part of the buffer. The rest may still hold
    // bytes of the previous run, so it is zeroed.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*got), bytes.end(), 0);
    for (auto b = it; b != std::next(last); ++b) {
      const std::span<std::uint8_t> bucket(bytes.data() + (b->first - it->first) * bucket_size, bucket_size);
      for (const auto& [byte, masks] : b->second.bits) {
        if (byte >= bucket_size) continue;
        // Bits in neither mask keep the value just read. With set mask 8 and clear mask 1, the
        // byte 0x03 becomes 0x0A.
        bucket[byte] = static_cast<std::uint8_t>((bucket[byte] | masks.first) & ~masks.second);
      }
      for (const auto& w : b->second.writes) {
        // Also covers the slots queued above for appended records; a length outside the bucket
        // would make the copy below run into its neighbour.
        if (!slot_inside(w.offset, w.length, plan.bucket_size))
          return fail(fmt::format("{}: a cell of {} bytes at {} lies outside bucket {}", path, w.length, w.offset, b->first));
        std::memcpy(bucket.data() + w.offset, plan.arena.data() + w.at, w.length);
      }
    }
    TV_CHECK(write_at(fd.get(), path, at, bytes));
    it = std::next(last);
  }
  return {};
}

// ---------------------------------------------------------------------------------------

Result<std::optional<TsmPatchPlan>, std::string> plan_tsm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const tabledesc::ColumnDesc& column, std::uint64_t nrow, const PendingCells& pending) {
  using Plan = std::optional<TsmPatchPlan>;
  // Unlike the StandardStMan planner, a file that cannot be opened gives an empty plan here, not
  // an error.
  auto opened = tsm::TsmFile::open(dir, seq, big_endian);
  if (!opened) return Plan{};
  const auto& file = *opened;
  // The header must agree with the table on the number of rows, and at least one cube must have a
  // data file; otherwise there is no stored cell to patch.
  if (file.header().row_count != nrow ||
      std::none_of(file.header().cubes.begin(), file.header().cubes.end(), [](const auto& c) { return c.file_number >= 0; }))
    return Plan{};
  const auto bits = tsm::element_bits(column.data_type);
  if (!bits || !tsm::is_tileable(column.data_type))
    return fail(tsm::TsmError::unsupported_element_type(column.data_type).message());
  TsmPatchPlan plan;
  plan.seq = seq;
  plan.bits = column.data_type == record::DataType::Bool;
  plan.element_size = plan.bits ? 1 : *bits / 8;
  auto file_size = [&](std::int32_t number) -> std::optional<std::uint64_t> {
    for (const auto& d : file.data_files())
      if (d.number == number) return d.bytes().size();
    return std::nullopt;
  };
  // Flags are packed eight to a byte and rounded up, so 10 flags take 2 bytes, while 10 elements
  // of 4 bytes take 40.
  auto expected_length = [&](std::uint64_t n) { return plan.bits ? (n + 7) / 8 : n * plan.element_size; };

  for (const auto& [row, value] : pending) {
    const auto* array = value->get_if<record::ArrayValue>();
    if (row >= nrow || !array) return Plan{};
    auto place = file.cell_place(column.data_type, row);
    if (!place || !*place) return Plan{};
    auto cell = tsm::tsm_encode_cell(big_endian, column.data_type, *array);
    if (!cell) return fail(cell.error().message());
    // This is the index the encoded cell gets when it is pushed at the end of the loop body, so
    // pieces can name it beforehand.
    const std::uint64_t source = plan.cells.size();
    const auto size = file_size((*place)->is_direct() ? (*place)->location().file_number : (*place)->tiled().file_number);
    if (!size) return Plan{};
    if ((*place)->is_direct()) {
      const auto& loc = (*place)->location();
      if (cell->size() != (plan.bits ? (loc.elements + 7) / 8 : loc.length) || element_count(*array) != loc.elements || !sb::fits(loc.offset, loc.length, *size))
        return Plan{};
      // A direct cell is stored in one stretch and needs one piece, which starts at element 0 of
      // the encoded cell.
      plan.pieces.push_back({loc.offset, loc.length, loc.bit_offset, loc.elements, loc.file_number, source, 0, true});
    } else {
      const auto& tiled = (*place)->tiled();
      const auto& cube = (*place)->cube->cube_shape;
      // The cube has one axis more than the cell, and the loop below compares the others in
      // reverse order: a cell of shape 4, 3 matches a cube that begins 3, 4.
      if (array->shape.size() + 1 != cube.size() || element_count(*array) != tiled.elements ||
          cell->size() != expected_length(tiled.elements))
        return Plan{};
      for (std::size_t a = 0; a < array->shape.size(); ++a)
        if (static_cast<std::int64_t>(array->shape[array->shape.size() - 1 - a]) != cube[a]) return Plan{};
      for (const auto& run : tiled.runs) {
        // Element position inside the tile: the run's own offset plus the shift for this row. With
        // 4-byte elements, position 10 is byte 40 of the tile.
        const std::uint64_t e = run.offset_in_tile + tiled.row_offset;
        const std::uint64_t tile = tiled.first_tile + tiled.tile_size * run.tile;
        Piece piece{0, 0, 0, run.length, tiled.file_number, source, run.offset_in_cell, false};
        if (plan.bits) {
          piece.offset = tile + e / 8;
          piece.bit_offset = e % 8;
          // Includes the unused bits before the first flag: 7 flags from position 10 start at bit
          // 2 of byte 1 and touch 2 bytes.
          piece.length = (piece.bit_offset + run.length + 7) / 8;
        } else {
          piece.offset = tile + e * plan.element_size;
          piece.length = run.length * plan.element_size;
        }
        if (!sb::fits(piece.offset, piece.length, *size)) return Plan{};
        plan.pieces.push_back(piece);
      }
    }
    plan.cells.push_back(std::move(*cell));
  }
  // Sorting by file lets one open serve all pieces of that file, and sorting by offset puts pieces
  // that can be merged next to each other. The apply step relies on this order.
  std::stable_sort(plan.pieces.begin(), plan.pieces.end(), [](const Piece& a, const Piece& b) {
    return std::tie(a.file_number, a.offset, a.bit_offset) < std::tie(b.file_number, b.offset, b.bit_offset);
  });
  return Plan{std::move(plan)};
}

// Writes the sorted pieces with the gate held from start to end. Pieces that touch or overlap are
// gathered into one span, filled from the encoded cells and written once.
Status<std::string> apply_tsm_patch(const std::string& dir, const TsmPatchPlan& plan) {
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  const auto& pieces = plan.pieces;
  for (std::size_t g = 0; g < pieces.size();) {
    const std::int32_t number = pieces[g].file_number;
    const std::string path = fmt::format("{}/table.f{}_TSM{}", dir, plan.seq, number);
    auto fd = TV_TRY(open_rw(path));
    while (g < pieces.size() && pieces[g].file_number == number) {
      const std::uint64_t start = pieces[g].offset;
      std::uint64_t end = start + pieces[g].length;
      std::size_t last = g + 1;
      // A piece that starts exactly at the end joins too: bytes 0 to 64 and 64 to 128 become one
      // write. The first gap ends the span, so it holds no byte outside its pieces.
      while (last < pieces.size() && pieces[last].file_number == number && pieces[last].offset <= end) {
        end = std::max(end, pieces[last].offset + pieces[last].length);
        ++last;
      }
      Bytes span;
      if (plan.bits) {
        // The edge bytes of packed flags can also hold bits of cells that are not being changed,
        // so the stored bytes are read first.
        span = TV_TRY(read_at(fd.get(), path, start, end - start));
      } else {
        // Whole elements need no read: the pieces cover the span without gaps, so the copies below
        // replace every zero.
        span.assign(end - start, 0);
      }
      for (std::size_t i = g; i < last; ++i) {
        const Piece& piece = pieces[i];
        const Bytes& cell = plan.cells[piece.source];
        if (plan.bits) {
          const std::uint64_t first_bit = (piece.offset - start) * 8 + piece.bit_offset;
          // The new bits are or'd in, which cannot turn a stored 1 into 0, so the piece's range is
          // cleared first.
          for (std::uint64_t k = first_bit; k < first_bit + piece.count; ++k)
            span[k / 8] &= static_cast<std::uint8_t>(~(1u << (k % 8)));
          if (!tsm::or_bits_from(span, first_bit, cell, piece.source_offset, piece.count)) return fail(fmt::format("{}: a cell's bits fall outside their tile", path));
        } else {
          // source_offset counts elements and is scaled to bytes here, while piece.length is
          // already in bytes.
          std::copy_n(cell.begin() + static_cast<std::ptrdiff_t>(piece.source_offset * plan.element_size), piece.length,
                      span.begin() + static_cast<std::ptrdiff_t>(piece.offset - start));
        }
      }
      TV_CHECK(write_at(fd.get(), path, start, span));
      g = last;
    }
  }
  return {};
}

}  // namespace tavorine::grow
