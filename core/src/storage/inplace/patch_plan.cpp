// The planning of a patch of pending cells into an existing StandardStMan file: every
// cell placed in its bucket first (scalars and direct arrays as bit and byte patches,
// array records overwritten when their shape is unchanged, appended otherwise), encoded,
// or, for a block's texts, checked to fit its slot (they are encoded as they are
// written). Only a plan that places all of them is applied (patch.cpp), so a cell that
// cannot be patched is never dropped.
#include <climits>

#include <algorithm>
#include <bit>
#include <type_traits>

#include "storage/array_head.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "panic.hpp"
#include "storage/inplace.hpp"
#include "storage/inplace/patch_shared.hpp"
#include "storage/stman_bytes.hpp"


namespace tavorine::inplace {

namespace {

namespace sb = stman::bytes;
using record::RecordValue;

// Bits a scalar cell takes in its slot.
std::uint64_t scalar_cell_bits(const tabledesc::ColumnDesc& c) {
  if (c.data_type == record::DataType::Bool) return 1;
  return 8 * std::uint64_t{ssm::scalar_cell_width(c.data_type, c.max_length)};
}

bool slot_inside(std::uint64_t byte_offset, std::uint64_t length, std::uint32_t bucket_size) {
  return sb::fits(byte_offset, length, bucket_size);
}

// The stored array record at a slot's offset may be overwritten by a record of `size`
// bytes starting with `head` (its dimensions) when it is the only user of that record
// (count 1), has the same dimensions and lies inside the file.
bool record_overwritable(std::span<const std::uint8_t> array_file, bool counted, std::uint64_t o,
                         std::span<const std::uint8_t> head, std::uint64_t size, bool big_endian) {
  if (o < 1) return false;
  std::uint64_t body = o;
  if (counted) {
    const auto count = byte_order::load_at<std::uint32_t>(array_file, o, big_endian);
    if (!count || *count != 1) return false;
    body = o + 4;
  }
  if (!sb::fits(body, size, array_file.size()) || size < head.size()) return false;
  return sb::head_matches(array_file.data() + body, head);
}

// Bytes of array records whose heads are checked between two drops of the mapped pages.
constexpr std::uint64_t kCheckedRecordBytes = std::uint64_t{16} << 20;
constexpr std::uint64_t kCheckedSlotBytes = std::uint64_t{256} << 10;

// The cell bytes of a value that already has the column's exact type, written straight
// into `out` (sized `width`); false for every other case, which goes through the codec.
bool store_exact_scalar(record::DataType type, const record::RecordValue& value, bool big_endian,
                        std::uint8_t* out) {
  using record::DataType;
  auto put = [&]<class T>(const T* v) {
    if (!v) return false;
    if constexpr (std::is_floating_point_v<T>) {
      using U = std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>;
      byte_order::store<U>(out, std::bit_cast<U>(*v), big_endian);
    } else {
      byte_order::store<T>(out, *v, big_endian);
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
        return put(&parts[0]) && (out += 4, put(&parts[1]));
      }
      return false;
    case DataType::DComplex:
      if (const auto* c = value.get_if<std::complex<double>>()) {
        const double parts[2] = {c->real(), c->imag()};
        return put(&parts[0]) && (out += 8, put(&parts[1]));
      }
      return false;
    default: return false;
  }
}

}  // namespace

bool SsmPatchPlan::extend_last(std::uint32_t bucket, std::uint64_t offset, const std::uint8_t* data,
                               std::uint64_t length, bool in_arena) {
  if (writes.empty()) return false;
  auto& last = writes.back();
  const std::uint64_t size = bucket_size;
  const bool file_next =
      std::uint64_t{last.bucket} * size + last.offset + last.length == std::uint64_t{bucket} * size + offset;
  const bool memory_next = in_arena ? last.external == nullptr && last.at + last.length == arena.size()
                                    : last.external != nullptr && last.external + last.length == data;
  if (!file_next || !memory_next) return false;
  last.length += length;
  return true;
}

void SsmPatchPlan::queue(std::uint32_t bucket, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  sb::copy(queue_space(bucket, offset, bytes.size()), bytes.data(), bytes.size());
}

std::uint8_t* SsmPatchPlan::queue_space(std::uint32_t bucket, std::uint64_t offset, std::uint64_t length) {
  // Cells of consecutive rows follow one another in the bucket and in the arena: one
  // write covers them all.
  if (!extend_last(bucket, offset, nullptr, length, true))
    writes.push_back({bucket, offset, arena.size(), length, nullptr});
  const std::size_t at = arena.size();
  arena.resize(at + length);
  return arena.data() + at;
}

void SsmPatchPlan::queue_elements(std::uint32_t bucket, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                  std::size_t unit) {
  if (!byte_order::swapped(big_endian)) {
    if (!extend_last(bucket, offset, bytes.data(), bytes.size(), false))
      writes.push_back({bucket, offset, 0, bytes.size(), bytes.data()});
    return;
  }
  if (!extend_last(bucket, offset, nullptr, bytes.size(), true))
    writes.push_back({bucket, offset, arena.size(), bytes.size(), nullptr});
  const std::size_t at = arena.size();
  arena.resize(at + bytes.size());
  byte_order::swap_copy(arena.data() + at, bytes.data(), bytes.size(), unit);
}

void SsmPatchPlan::overwrite_record(std::uint64_t at, const Bytes& head, std::span<const std::uint8_t> elements,
                                    std::uint64_t count) {
  TV_ASSERT(count > 0 && elements.size() % count == 0);
  const std::uint64_t cell = elements.size() / count;
  if (!record_runs.empty()) {
    auto& last = record_runs.back();
    if (last.head == &head && last.cell_bytes == cell && last.end() == at &&
        last.elements + last.count * last.cell_bytes == elements.data()) {
      last.count += count;
      return;
    }
  }
  record_runs.push_back({at, count, cell, &head, elements.data()});
}

void BitPatch::set_bit(std::uint64_t byte, unsigned bit, bool value) {
  auto& [set, clear] = bytes[byte];
  const auto mask = static_cast<std::uint8_t>(1u << bit);
  if (value) {
    set |= mask;
    clear &= static_cast<std::uint8_t>(~mask);
  } else {
    clear |= mask;
    set &= static_cast<std::uint8_t>(~mask);
  }
}

namespace {

// Bytes by which an element is swapped: half of a complex value, else the whole.
std::size_t swap_unit(const pending::CellBlock& block) {
  const auto kind = block.data.kind();
  const bool complex = kind == types::ElementKind::Complex || kind == types::ElementKind::DComplex;
  return complex ? block.element_bytes() / 2 : block.element_bytes();
}

// What planning one cell or run came to.
enum class Step { Done, Rewrite, Failed };

// Visits the pending cells of rows before `end` as `one(row, value)` for single cells and
// `run(row, block, index, count)` for block runs, until one of them comes to other than
// Done; the answer is what the last one came to.
template <class One, class Run>
Step visit_cells(const pending::PendingColumn& cells, std::uint64_t end, One&& one, Run&& run) {
  Step step = Step::Done;
  cells.visit(
      0, end,
      [&](std::uint64_t row, const RecordValue& value) { return (step = one(row, value)) == Step::Done; },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
        return (step = run(row, block, i, count)) == Step::Done;
      });
  return step;
}

// Whether the pending cells are all of kinds a patch can write: texts are patched only
// as scalars held in their cells; String arrays and records live in the string buckets.
bool cells_patchable(const std::vector<const tabledesc::ColumnDesc*>& columns,
                     const std::vector<const pending::PendingColumn*>& pending) {
  for (std::size_t p = 0; p < columns.size(); ++p) {
    const bool has_cells = pending[p] && !pending[p]->empty();
    if (has_cells && ((columns[p]->data_type == record::DataType::String && columns[p]->is_array()) ||
                      columns[p]->is_record()))
      return false;
  }
  return true;
}

// The first row whose index entry the plan needs: that of the first pending cell (an
// append patches the last rows of a large table), except for a Direct array column, whose
// layout is told by its first cell.
std::uint64_t first_needed_row(const std::vector<const tabledesc::ColumnDesc*>& columns,
                               const std::vector<const pending::PendingColumn*>& pending) {
  std::uint64_t from_row = UINT64_MAX;
  for (std::size_t p = 0; p < columns.size(); ++p) {
    if (!pending[p] || pending[p]->empty()) continue;
    from_row = std::min(from_row, ssm::is_direct_array(*columns[p]) ? 0 : pending[p]->first_row());
  }
  return from_row == UINT64_MAX ? 0 : from_row;
}

// Fails when the data manager's lists in table.dat, or the file's indexes, lack a scalar
// column (an array column is checked only where it has cells to plan).
Status<InplaceError> check_column_lists(const tabledat::StandardStMan& blob, const ssm::StandardStManFile& file,
                                       std::size_t p, const tabledesc::ColumnDesc& desc) {
  if (desc.is_array()) return {};
  if (p >= blob.column_index_map.size()) return fail(InplaceError::no_column_in_table_dat(p));
  if (blob.column_index_map[p] >= file.indexes().size())
    return fail(InplaceError::index_missing(blob.column_index_map[p]));
  if (p >= blob.column_offsets.size()) return fail(InplaceError::no_column_in_table_dat(p));
  return {};
}

// What the columns of one file share while their cells are planned: the plan, the file,
// and the pages of it read so far.
struct PlanState {
  const std::string& dir;
  const ssm::StandardStManFile& file;
  const tabledat::StandardStMan& blob;
  SsmPatchPlan plan;
  std::span<const std::uint8_t> array_bytes;
  bool counted = false;  // whether the array file's records hold a reference count
  std::optional<InplaceError> error;  // of the step that came to Failed
  // The record heads and stored texts checked are read through the mapping: its pages
  // are let go every so many bytes checked, so that planning a whole column keeps a
  // bounded part of the files resident. Texts are let go sooner: each page read brings
  // its neighbours along, and a text's slot is a few bytes of them.
  std::uint64_t records_checked = 0;
  std::uint64_t slots_checked = 0;

  PlanState(const std::string& dir, const ssm::StandardStManFile& file, const tabledat::StandardStMan& blob,
            std::uint32_t seq, bool big_endian)
      : dir(dir), file(file), blob(blob) {
    plan.seq = seq;
    plan.big_endian = big_endian;
    plan.bucket_size = file.header().bucket_size;
    array_bytes = file.array_file().value_or(std::span<const std::uint8_t>{});
    counted = array_bytes.size() >= 4 && byte_order::load<std::uint32_t>(array_bytes.data(), big_endian) != 0;
  }

  void checked_in(std::uint64_t& count, std::uint64_t bytes, std::uint64_t limit) const {
    count += bytes;
    if (count >= limit) {
      file.drop_pages();
      count = 0;
    }
  }
  void records_read(std::uint64_t bytes) { checked_in(records_checked, bytes, kCheckedRecordBytes); }
  void slots_read(std::uint64_t bytes) { checked_in(slots_checked, bytes, kCheckedSlotBytes); }
};

// The planning of one column's pending cells: where its rows lie, and the steps for
// each family of cell (scalars, texts, array records, Direct arrays).
class ColumnPlanner {
 public:
  ColumnPlanner(PlanState& state, const tabledesc::ColumnDesc& desc, const ssm::SsmIndex& index, std::uint64_t offset)
      : s_(state), plan_(state.plan), desc_(desc), index_(index), offset_(offset),
        big_endian_(state.plan.big_endian), bucket_size_(state.plan.bucket_size) {}

  Step scalar_cells(const pending::PendingColumn& cells, std::uint64_t end);
  Step record_cells(const pending::PendingColumn& cells, std::uint64_t end);
  Step direct_cells(const pending::PendingColumn& cells, std::uint64_t end, std::size_t p);

 private:
  bool locate(std::uint64_t row);
  Step fixed_run(std::uint64_t width, std::uint64_t row, const pending::CellBlock& block, std::uint64_t index0,
                 std::uint64_t count);
  Step bool_run(std::uint64_t w, std::uint64_t row, const pending::CellBlock& block, std::uint64_t index0,
                std::uint64_t count);
  // Scalars.
  bool held_in_slots(std::uint64_t byte, std::uint64_t n);
  bool fits_slot(std::string_view text) const {
    return desc_.max_length >= 1 || text.size() <= ssm::kInlineStringMax;
  }
  Step text_cell(std::uint64_t row, std::string_view text);
  Step text_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t index0, std::uint64_t count);
  Step scalar_cell(std::uint64_t row, const RecordValue& value);
  // Array records.
  Step slot_of(std::uint64_t row, std::uint64_t& slot, std::uint64_t& o);
  Step record_cell(std::uint64_t row, const RecordValue& value);
  Step record_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count);
  // Direct arrays.
  Step direct_cell(std::uint64_t row, const RecordValue& value, std::uint64_t n, std::uint64_t w);

  PlanState& s_;
  SsmPatchPlan& plan_;
  const tabledesc::ColumnDesc& desc_;
  const ssm::SsmIndex& index_;
  const std::uint64_t offset_;  // of the column's slots in a bucket
  const bool big_endian_;
  const std::uint32_t bucket_size_;
  // The bucket located last, and its entry in the index.
  std::optional<ssm::BucketRows> place_;
  std::size_t entry_ = 0;
};

// The bucket of a row; rows come ascending, so the bucket of the previous row is tried
// first.
bool ColumnPlanner::locate(std::uint64_t row) {
  if (place_ && row >= place_->first_row && row <= place_->last_row) return true;
  // A run of rows goes on in the index's next bucket.
  if (place_ && row == place_->last_row + 1 && entry_ + 1 < index_.last_rows.size() &&
      entry_ + 1 < index_.bucket_nrs.size() && index_.last_rows[entry_ + 1] >= row) {
    ++entry_;
    place_ = ssm::BucketRows{row, index_.last_rows[entry_], index_.bucket_nrs[entry_]};
    return true;
  }
  place_ = index_.find(row);
  if (!place_) {
    s_.error = InplaceError::row_not_indexed(row);
    return false;
  }
  entry_ = static_cast<std::size_t>(std::lower_bound(index_.last_rows.begin(), index_.last_rows.end(), row) -
                                    index_.last_rows.begin());
  return true;
}

// Cells of `width` bytes each, consecutive rows adjacent in a bucket: a run of a block is
// written bucket piece by bucket piece (nothing when the cells are not byte aligned or
// not of that width).
Step ColumnPlanner::fixed_run(std::uint64_t width, std::uint64_t row, const pending::CellBlock& block,
                              std::uint64_t index0, std::uint64_t count) {
  const auto bytes = block.bytes(index0, count);
  if (width == 0 || bytes.size() != count * width) return Step::Rewrite;
  // About one write per bucket the run crosses (growing geometrically still, as runs of
  // many blocks come one after another).
  if (index_.rows_per_bucket > 0) {
    const std::size_t need = plan_.writes.size() + count / index_.rows_per_bucket + 2;
    if (need > plan_.writes.capacity()) plan_.writes.reserve(std::max(need, 2 * plan_.writes.capacity()));
  }
  std::uint64_t done = 0;
  while (done < count) {
    if (!locate(row + done)) return Step::Failed;
    const std::uint64_t n = std::min(count - done, place_->last_row + 1 - (row + done));
    const std::uint64_t byte = offset_ + (row + done - place_->first_row) * width;
    if (!slot_inside(byte, n * width, bucket_size_)) return Step::Rewrite;
    plan_.queue_elements(place_->bucket, byte, bytes.subspan(done * width, n * width), swap_unit(block));
    done += n;
  }
  return Step::Done;
}

// Bool cells of `w` bits each: whole bytes go as writes, the bits before and after them
// (shared with neighbouring cells) as bit patches. A block's flags are packed eight to a
// byte here; a block that holds them packed has its bytes written from the block itself
// where its bits and the bucket's start at the same place in a byte, else each byte put
// together from two of its own.
Step ColumnPlanner::bool_run(std::uint64_t w, std::uint64_t row, const pending::CellBlock& block,
                             std::uint64_t index0, std::uint64_t count) {
  if (w == 0 || block.data.kind() != types::ElementKind::Bool || block.cell_size() != w) return Step::Rewrite;
  const bool held_packed = block.is_packed();
  const std::uint8_t* bits = held_packed ? block.flag_bits->data() : nullptr;
  const auto flags = held_packed ? std::span<const std::uint8_t>{} : block.bytes(index0, count);
  if (!held_packed && flags.size() != count * w) return Step::Rewrite;
  std::vector<std::uint8_t> packed;
  std::uint64_t done = 0;
  while (done < count) {
    if (!locate(row + done)) return Step::Failed;
    const std::uint64_t n = std::min(count - done, place_->last_row + 1 - (row + done));
    const std::uint64_t bit0 = offset_ * 8 + (row + done - place_->first_row) * w;
    const std::uint64_t nbits = n * w;
    if (!slot_inside(bit0 / 8, (bit0 % 8 + nbits + 7) / 8, bucket_size_)) return Step::Rewrite;
    // Flag k of this piece: at bit `from` + k of a packed block, else at its byte.
    const std::uint64_t from = held_packed ? block.flag_first + (index0 + done) * w : done * w;
    auto flag = [&](std::uint64_t k) { return held_packed ? flag_bits::flag_at(bits, from + k) != 0 : flags[from + k] != 0; };
    // Only a run that starts or ends inside a byte makes a bit patch: a bucket with one
    // is read and written whole, while whole bytes go straight to their place.
    const std::uint32_t bucket = place_->bucket;
    auto set_bit = [&](std::uint64_t k) { plan_.bits[bucket].set_bit((bit0 + k) / 8, (bit0 + k) % 8, flag(k)); };
    std::uint64_t j = 0;
    for (; j < nbits && (bit0 + j) % 8 != 0; ++j) set_bit(j);
    const std::uint64_t whole = (nbits - j) / 8;
    if (whole > 0) {
      const std::uint64_t at = (bit0 + j) / 8;
      if (!held_packed) {
        packed.resize(whole);
        flag_bits::pack_flags(flags.data() + from + j, 8 * whole, packed.data());
        plan_.queue(bucket, at, packed);
      } else if ((from + j) % 8 == 0) {
        // Bits are bytes in either byte order: written from the block as they are.
        plan_.queue_elements(bucket, at, std::span(bits + (from + j) / 8, whole), 1);
      } else {
        flag_bits::copy_bits_to_bytes(bits, from + j, whole, plan_.queue_space(bucket, at, whole));
      }
      j += whole * 8;
    }
    for (; j < nbits; ++j) set_bit(j);
    done += n;
  }
  return Step::Done;
}

// ----- Scalars

// Whether the texts stored in `n` slots from `byte` on of the located bucket are held in
// their slots: only such texts are written over, as one in the string buckets would be
// left there unreferenced.
bool ColumnPlanner::held_in_slots(std::uint64_t byte, std::uint64_t n) {
  const auto stored = s_.file.bucket_bytes(place_->bucket);
  if (!stored || !slot_inside(byte, n * ssm::kStringRefSize, bucket_size_)) return false;
  bool held = true;
  for (std::uint64_t k = 0; k < n && held; ++k) {
    const auto length = byte_order::load<std::int32_t>(stored->data() + byte + k * ssm::kStringRefSize + 8, big_endian_);
    held = length >= 0 && length <= static_cast<std::int32_t>(ssm::kInlineStringMax);
  }
  s_.slots_read(n * ssm::kStringRefSize);
  return held;
}

// A text encoded straight into the plan's bytes. Without a maximum length only a text
// held in its slot goes in as it is: a longer one goes to the string buckets, which a
// rewrite lays out.
Step ColumnPlanner::text_cell(std::uint64_t row, std::string_view text) {
  if (!locate(row)) return Step::Failed;
  const std::uint64_t cell_bytes = scalar_cell_bits(desc_) / 8;
  const std::uint64_t byte = offset_ + (row - place_->first_row) * cell_bytes;
  if (!slot_inside(byte, cell_bytes, bucket_size_) || !fits_slot(text) ||
      (desc_.max_length < 1 && !held_in_slots(byte, 1)))
    return Step::Rewrite;
  const bool encoded = ssm::encode_text_cell(big_endian_, desc_.max_length, text,
                                             plan_.queue_space(place_->bucket, byte, cell_bytes));
  TV_ASSERT(encoded);
  return Step::Done;
}

// A block's texts, bucket piece by bucket piece, left to be encoded as they are written.
Step ColumnPlanner::text_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t index0,
                             std::uint64_t count) {
  const std::uint64_t cell_bytes = scalar_cell_bits(desc_) / 8;
  for (std::uint64_t done = 0; done < count;) {
    if (!locate(row + done)) return Step::Failed;
    const std::uint64_t n = std::min(count - done, place_->last_row + 1 - (row + done));
    const std::uint64_t byte = offset_ + (row + done - place_->first_row) * cell_bytes;
    if (!slot_inside(byte, n * cell_bytes, bucket_size_)) return Step::Rewrite;
    for (std::uint64_t k = 0; k < n; ++k)
      if (!fits_slot(block.text(index0 + done + k))) return Step::Rewrite;
    if (desc_.max_length < 1 && !held_in_slots(byte, n)) return Step::Rewrite;
    plan_.text_runs.push_back({place_->bucket, byte, &block, index0 + done, n, desc_.max_length,
                               static_cast<std::uint32_t>(cell_bytes)});
    done += n;
  }
  return Step::Done;
}

Step ColumnPlanner::scalar_cell(std::uint64_t row, const RecordValue& value) {
  if (const auto* text = value.get_if<std::string>(); text && desc_.data_type == record::DataType::String)
    return text_cell(row, *text);
  if (!locate(row)) return Step::Failed;
  const std::uint64_t width = scalar_cell_bits(desc_);
  const std::uint64_t cell_bytes = width / 8;
  const std::uint64_t bit = (row - place_->first_row) * width;
  const std::uint64_t byte = offset_ + bit / 8;
  std::uint8_t exact[16];
  if (cell_bytes <= sizeof exact && store_exact_scalar(desc_.data_type, value, big_endian_, exact)) {
    if (!slot_inside(byte, cell_bytes, bucket_size_)) return Step::Rewrite;
    plan_.queue(place_->bucket, byte, std::span<const std::uint8_t>(exact, cell_bytes));
    return Step::Done;
  }
  auto cell = ssm::encode_scalar_cell(big_endian_, desc_.max_length, desc_.data_type, value);
  // A text too long for its cell goes to the string buckets, which a rewrite lays out.
  if (!cell && cell.error().kind() == ssm::SsmError::Kind::LongStringUnsupported) return Step::Rewrite;
  if (!cell) {
    s_.error = InplaceError::storage(std::move(cell).error());
    return Step::Failed;
  }
  if (desc_.data_type == record::DataType::String && desc_.max_length < 1 && !held_in_slots(byte, 1))
    return Step::Rewrite;
  if (desc_.data_type == record::DataType::Bool) {
    if (byte >= bucket_size_ || cell->empty()) return Step::Rewrite;
    plan_.bits[place_->bucket].set_bit(byte, bit % 8, (*cell)[0] != 0);
  } else {
    if (8 * cell->size() != width || !slot_inside(byte, cell->size(), bucket_size_)) return Step::Rewrite;
    plan_.queue(place_->bucket, byte, *cell);
  }
  return Step::Done;
}

Step ColumnPlanner::scalar_cells(const pending::PendingColumn& cells, std::uint64_t end) {
  const std::uint64_t cell_bytes = scalar_cell_bits(desc_) / 8;
  const bool bools = desc_.data_type == record::DataType::Bool;
  return visit_cells(
      cells, end, [&](std::uint64_t row, const RecordValue& value) { return scalar_cell(row, value); },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
        if (block.is_text() && desc_.data_type == record::DataType::String) return text_run(row, block, i, count);
        if (!bools && !block.is_text() && block.element_bytes() == cell_bytes)
          return fixed_run(cell_bytes, row, block, i, count);
        if (bools && block.scalar) return bool_run(1, row, block, i, count);
        for (std::uint64_t k = 0; k < count; ++k)
          if (const Step s = scalar_cell(row + k, block.cell(i + k)); s != Step::Done) return s;
        return Step::Done;
      });
}

// ----- Array records

// The slot of a row and the offset of the record it points at.
Step ColumnPlanner::slot_of(std::uint64_t row, std::uint64_t& slot, std::uint64_t& o) {
  if (!locate(row)) return Step::Failed;
  slot = offset_ + (row - place_->first_row) * ssm::kArrayRefSize;
  if (!slot_inside(slot, ssm::kArrayRefSize, bucket_size_)) return Step::Rewrite;
  // The bucket located above holds the slot: read it there, without a second search of
  // the index.
  auto stored = s_.file.bucket_bytes(place_->bucket);
  if (!stored) {
    s_.error = InplaceError::storage(std::move(stored).error());
    return Step::Failed;
  }
  o = byte_order::load<std::uint64_t>(stored->data() + slot, big_endian_);
  return Step::Done;
}

// A record encoded whole: written over the stored one where that may be, else appended.
Step ColumnPlanner::record_cell(std::uint64_t row, const RecordValue& value) {
  const auto* array = value.get_if<record::ArrayValue>();
  if (!array) return Step::Rewrite;
  auto record = ssm::encode_array_record(big_endian_, desc_.data_type, *array);
  if (!record) return Step::Rewrite;
  std::uint64_t slot = 0, o = 0;
  if (const Step s = slot_of(row, slot, o); s != Step::Done) return s;
  ArrayRecordWrite write;
  write.bucket = place_->bucket;
  write.slot_offset = slot;
  const std::uint64_t head = 4 + 4 * std::uint64_t{array->shape.size()};
  if (record_overwritable(s_.array_bytes, s_.counted, o, std::span(*record).first(head), record->size(), big_endian_))
    write.overwrite = s_.counted ? o + 4 : o;
  write.record = std::move(*record);
  plan_.records.push_back(std::move(write));
  return Step::Done;
}

// Cells of a block in the file's byte order whose records keep their shape: only the
// elements are written, from the block itself, records that follow one another as one
// run. The others are encoded whole.
Step ColumnPlanner::record_run(std::uint64_t row, const pending::CellBlock& block, std::uint64_t i,
                               std::uint64_t count) {
  // Bool records hold their elements as bits in either byte order: packed here once for
  // the block's cells, and held by the plan like the heads.
  const bool bools = desc_.data_type == record::DataType::Bool;
  const bool direct = !block.scalar && (bools ? block.data.kind() == types::ElementKind::Bool && block.element_bytes() == 1
                                              : !byte_order::swapped(big_endian_));
  const Bytes head = direct ? array_head::of_numpy_shape(block.cell_shape, big_endian_) : Bytes{};
  const Bytes* packed = nullptr;
  const std::uint64_t flags = bools ? block.cell_size() : 0;
  const std::uint64_t packed_cell = (flags + 7) / 8;
  if (direct && bools && count > 0) {
    Bytes bits(count * packed_cell);
    if (block.is_packed()) {
      flag_bits::flag_cells_of_bits(block.flag_bits->data(), block.flag_first + i * flags, flags, count, bits.data());
    } else {
      flag_bits::pack_flag_cells(block.bytes(i, count).data(), flags, count, bits.data());
    }
    packed = plan_.heads.emplace_back(std::make_unique<const Bytes>(std::move(bits))).get();
  }
  // The stored count (1) and head, as each record to overwrite holds them: written again
  // with the elements, so that a run of records goes out as one stretch.
  const Bytes* stored_head = nullptr;
  // Records to write over that follow one another in the file, cells `run_first` on,
  // queued together.
  std::uint64_t run_first = 0, run_count = 0, run_at = 0;
  const std::uint64_t cell_bytes = bools ? packed_cell : (direct ? block.bytes(i, 1).size() : 0);
  const auto cells_from = [&](std::uint64_t k, std::uint64_t n) {
    return bools ? std::span<const std::uint8_t>(packed->data() + k * packed_cell, n * packed_cell)
                 : block.bytes(i + k, n);
  };
  const auto queue_run = [&] {
    if (run_count > 0) plan_.overwrite_record(run_at, *stored_head, cells_from(run_first, run_count), run_count);
    run_count = 0;
  };
  for (std::uint64_t k = 0; k < count;) {
    if (!direct) {
      if (const Step s = record_cell(row + k, block.cell(i + k)); s != Step::Done) return s;
      ++k;
      continue;
    }
    // The references of the rows of one bucket, read from the bucket in one go.
    if (!locate(row + k)) return Step::Failed;
    const std::uint64_t m = std::min(count - k, place_->last_row - (row + k) + 1);
    const std::uint64_t first_slot = offset_ + (row + k - place_->first_row) * ssm::kArrayRefSize;
    if (!slot_inside(first_slot, m * ssm::kArrayRefSize, bucket_size_)) return Step::Rewrite;
    auto stored = s_.file.bucket_bytes(place_->bucket);
    if (!stored) {
      s_.error = InplaceError::storage(std::move(stored).error());
      return Step::Failed;
    }
    const std::uint8_t* slots = stored->data() + first_slot;
    for (const std::uint64_t end = k + m; k < end; ++k, slots += ssm::kArrayRefSize) {
      const std::uint64_t o = byte_order::load<std::uint64_t>(slots, big_endian_);
      s_.records_read(head.size() + cell_bytes);
      if (record_overwritable(s_.array_bytes, s_.counted, o, head, head.size() + cell_bytes, big_endian_)) {
        if (!stored_head) {
          Bytes h;
          if (s_.counted) byte_order::append<std::uint32_t>(h, 1, big_endian_);
          h.insert(h.end(), head.begin(), head.end());
          stored_head = plan_.heads.emplace_back(std::make_unique<const Bytes>(std::move(h))).get();
        }
        if (run_count > 0 && o != run_at + run_count * (stored_head->size() + cell_bytes)) queue_run();
        if (run_count == 0) {
          run_first = k;
          run_at = o;
        }
        ++run_count;
        continue;
      }
      queue_run();
      if (const Step s = record_cell(row + k, block.cell(i + k)); s != Step::Done) return s;
    }
  }
  queue_run();
  return Step::Done;
}

Step ColumnPlanner::record_cells(const pending::PendingColumn& cells, std::uint64_t end) {
  return visit_cells(
      cells, end, [&](std::uint64_t row, const RecordValue& value) { return record_cell(row, value); },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
        return record_run(row, block, i, count);
      });
}

// ----- Direct arrays

// A cell of `n` elements, `w` bits, in its bucket.
Step ColumnPlanner::direct_cell(std::uint64_t row, const RecordValue& value, std::uint64_t n, std::uint64_t w) {
  const auto* array = value.get_if<record::ArrayValue>();
  auto at = index_.find(row);
  if (!array || array->shape.empty() || element_count(*array) != n || !at) return Step::Rewrite;
  const std::uint64_t bit = (row - at->first_row) * w + offset_ * 8;
  if (!slot_inside(bit / 8, (bit % 8 + w + 7) / 8, bucket_size_)) return Step::Rewrite;
  if (desc_.data_type == record::DataType::Bool) {
    const auto* flags = std::get_if<std::vector<types::BoolElem>>(&array->data.storage());
    if (!flags) return Step::Rewrite;
    auto& bits = plan_.bits[at->bucket];
    for (std::uint64_t j = 0; j < flags->size(); ++j) bits.set_bit((bit + j) / 8, (bit + j) % 8, (*flags)[j]);
  } else {
    auto data = ssm::encode_array_data(big_endian_, *array);
    if (!data || 8 * data->size() != w) return Step::Rewrite;
    plan_.queue(at->bucket, bit / 8, *data);
  }
  return Step::Done;
}

Step ColumnPlanner::direct_cells(const pending::PendingColumn& cells, std::uint64_t end, std::size_t p) {
  if (!s_.file.direct_cells_inline(s_.blob, p, desc_)) {
    s_.error = InplaceError::old_direct_layout(s_.dir, desc_.name);
    return Step::Failed;
  }
  const std::uint64_t n = ssm::direct_nelem(desc_).value_or(0);
  const std::uint64_t w = ssm::direct_cell_bits(desc_);
  const bool bools = desc_.data_type == record::DataType::Bool;
  return visit_cells(
      cells, end, [&](std::uint64_t row, const RecordValue& value) { return direct_cell(row, value, n, w); },
      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
        if (!bools && !block.scalar && block.cell_size() == n && w % 8 == 0)
          return fixed_run(w / 8, row, block, i, count);
        if (bools && !block.scalar && block.cell_size() == n) return bool_run(w, row, block, i, count);
        for (std::uint64_t k = 0; k < count; ++k)
          if (const Step s = direct_cell(row + k, block.cell(i + k), n, w); s != Step::Done) return s;
        return Step::Done;
      });
}

}  // namespace

Result<std::optional<SsmPatchPlan>, InplaceError> plan_ssm_patch(
    const std::string& dir, std::uint32_t seq, bool big_endian,
    const tabledat::StandardStMan& blob,
    const std::vector<const tabledesc::ColumnDesc*>& columns,
    const std::vector<const pending::PendingColumn*>& pending,
    const std::vector<std::uint64_t>& ends) {
  using Plan = std::optional<SsmPatchPlan>;
  if (!cells_patchable(columns, pending)) return Plan{};
  auto opened = ssm::StandardStManFile::open(dir, seq, big_endian, first_needed_row(columns, pending));
  if (!opened) return fail(InplaceError::storage(std::move(opened).error()));
  const auto& file = *opened;
  PlanState state(dir, file, blob, seq, big_endian);
  for (std::size_t p = 0; p < columns.size(); ++p) {
    const auto& desc = *columns[p];
    TV_CHECK(check_column_lists(blob, file, p, desc));
    if (!pending[p] || pending[p]->empty()) continue;
    const bool in_lists = p < blob.column_index_map.size() && p < blob.column_offsets.size();
    if (!in_lists || blob.column_index_map[p] >= file.indexes().size()) return Plan{};
    ColumnPlanner planner(state, desc, file.indexes()[blob.column_index_map[p]], blob.column_offsets[p]);
    const std::uint64_t end = p < ends.size() ? ends[p] : UINT64_MAX;
    const Step step = !desc.is_array()                ? planner.scalar_cells(*pending[p], end)
                      : !ssm::is_direct_array(desc) ? planner.record_cells(*pending[p], end)
                                                     : planner.direct_cells(*pending[p], end, p);
    if (step == Step::Failed) return fail(std::move(*state.error));
    if (step == Step::Rewrite) return Plan{};
  }
  return Plan{std::move(state.plan)};
}

}  // namespace tavorine::inplace
