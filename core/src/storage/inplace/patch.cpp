// Pending cells written into existing files: StandardStMan buckets (bit and byte patches
// merged per bucket, array records overwritten when their shape is unchanged, appended
// otherwise) and tile byte ranges of a tiled column (pieces sorted and merged into spans,
// one write each). A plan places every cell first (encoding it, or, for a block's texts,
// checking that each fits its slot: they are encoded as they are written); only a plan
// that places all of them is applied, so a cell that cannot be patched is never dropped.
#include <sys/stat.h>
#include <sys/uio.h>

#include <climits>

#include <algorithm>
#include <deque>
#include <functional>
#include <bit>
#include <cstring>
#include <type_traits>
#include <mutex>

#include <fmt/format.h>

#include "storage/array_head.hpp"
#include "values/byte_order.hpp"
#include "values/flag_bits.hpp"
#include "values/flushgate.hpp"
#include "panic.hpp"
#include "storage/inplace.hpp"
#include "storage/stman_bytes.hpp"

namespace tavorine::inplace {

namespace {

namespace sb = stman::bytes;
using record::RecordValue;

// Consecutive buckets are read and written together up to about this many bytes.
constexpr std::uint64_t kBucketRunBytes = 8 << 20;

// Bits a scalar cell takes in its slot.
std::uint64_t scalar_cell_bits(const tabledesc::ColumnDesc& c) {
  if (c.data_type == record::DataType::Bool) return 1;
  return 8 * std::uint64_t{ssm::scalar_cell_width(c.data_type, c.max_length)};
}

bool slot_inside(std::uint64_t byte_offset, std::uint64_t length, std::uint32_t bucket_size) {
  return sb::fits(byte_offset, length, bucket_size);
}

std::uint64_t element_count(const record::ArrayValue& a) { return a.data.size(); }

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

namespace {

// Writes the pieces one after the other from `offset` on, in as few system calls as the
// vector limit allows; the pieces are consumed.
Status<InplaceError> write_pieces_at(int fd, const std::string& path, std::uint64_t offset, std::vector<iovec>& pieces) {
  std::uint64_t total = 0;
  for (const iovec& v : pieces) total += v.iov_len;
  if (auto saved = datafile::before_change(fd, offset, total); !saved) return fail(InplaceError::io(path, saved.error().code));
  std::size_t i = 0;
  while (i < pieces.size()) {
    const int n = static_cast<int>(std::min<std::size_t>(pieces.size() - i, IOV_MAX));
    const ssize_t wrote = ::pwritev(fd, pieces.data() + i, n, static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(InplaceError::io(path, errno));
    }
    if (wrote == 0) return fail(InplaceError::io(path, EIO));
    offset += static_cast<std::uint64_t>(wrote);
    // Steps past what was written, a piece written in part keeping its rest.
    for (auto left = static_cast<std::size_t>(wrote); left > 0;) {
      iovec& v = pieces[i];
      const std::size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<std::uint8_t*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++i;
    }
    while (i < pieces.size() && pieces[i].iov_len == 0) ++i;
  }
  return {};
}

using Span = std::pair<std::uint64_t, std::span<const std::uint8_t>>;  // file offset, bytes

// Writes byte ranges into a file (none overlapping). Ranges close together (cells of
// consecutive rows, a few bytes of bucket slack or record head apart) are written as one
// run in one go: their bytes and, in between, the file's own bytes through a mapping of
// it, which the caller keeps unchanged meanwhile; nothing is read into a buffer first.
// Ranges outside the mapping are written alone.
Status<InplaceError> write_spans(int fd, const std::string& path, std::vector<Span> spans) {
  constexpr std::uint64_t kGap = 4096;
  if (!std::is_sorted(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; }))
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[i - 1].first + spans[i - 1].second.size())
      return fail(InplaceError::writes_overlap(path, spans[i].first));
  }
  std::optional<datafile::Buffer> mapped;
  if (auto opened = datafile::Buffer::open(path)) mapped.emplace(std::move(*opened));
  const std::uint64_t mapped_size = mapped ? mapped->size() : 0;
  std::vector<iovec> pieces;
  for (std::size_t g = 0; g < spans.size();) {
    const std::uint64_t start = spans[g].first;
    std::uint64_t end = start + spans[g].second.size();
    pieces.assign(1, iovec{const_cast<std::uint8_t*>(spans[g].second.data()), spans[g].second.size()});
    std::size_t next = g + 1;
    for (; next < spans.size(); ++next) {
      const auto& [at, bytes] = spans[next];
      if (at - end > kGap || at > mapped_size) break;
      if (at > end) pieces.push_back({const_cast<std::uint8_t*>(mapped->bytes().data() + end), at - end});
      // Pieces that follow one another in memory as in the file (a block's rows over
      // consecutive buckets) are one piece: the kernel's cost goes by pieces.
      iovec& last = pieces.back();
      if (at == end && static_cast<const std::uint8_t*>(last.iov_base) + last.iov_len == bytes.data()) {
        last.iov_len += bytes.size();
      } else {
        pieces.push_back({const_cast<std::uint8_t*>(bytes.data()), bytes.size()});
      }
      end = at + bytes.size();
    }
    TV_CHECK(write_pieces_at(fd, path, start, pieces));
    g = next;
  }
  return {};
}

// Writes record runs: each record its stored head, then its elements from the block.
// Small records (a flag cell's few bytes) are put together in a bounded buffer, records
// of consecutive runs that follow one another in the file with them, and written in one
// call per buffer; large ones go from where they are, a bounded group per call.
Status<InplaceError> write_record_runs(int fd, const std::string& path, const std::vector<RecordRun>& runs) {
  constexpr std::uint64_t kRecordsPerCall = IOV_MAX / 2;
  constexpr std::uint64_t kSmallRecord = 512;
  constexpr std::uint64_t kGather = std::uint64_t{1} << 20;
  Bytes gathered;
  std::uint64_t gathered_at = 0;
  auto write_gathered = [&]() -> Status<InplaceError> {
    if (!gathered.empty()) TV_CHECK(write_at(fd, path, gathered_at, gathered));
    gathered.clear();
    return {};
  };
  std::vector<iovec> pieces;
  for (const auto& run : runs) {
    if (run.stride() <= kSmallRecord) {
      const std::uint64_t stride = run.stride();
      for (std::uint64_t k = 0; k < run.count;) {
        const std::uint64_t at = run.at + k * stride;
        if (!gathered.empty() && (gathered_at + gathered.size() != at || gathered.size() + stride > kGather))
          TV_CHECK(write_gathered());
        if (gathered.empty()) gathered_at = at;
        const std::uint64_t n = std::min(run.count - k, std::max<std::uint64_t>(1, (kGather - gathered.size()) / stride));
        const std::size_t from = gathered.size();
        gathered.resize(from + n * stride);
        sb::lay_records(*run.head, run.elements + k * run.cell_bytes, run.cell_bytes, n, gathered.data() + from);
        k += n;
      }
      continue;
    }
    TV_CHECK(write_gathered());
    for (std::uint64_t k = 0; k < run.count;) {
      const std::uint64_t n = std::min(run.count - k, kRecordsPerCall);
      pieces.clear();
      for (std::uint64_t j = k; j < k + n; ++j) {
        pieces.push_back({const_cast<std::uint8_t*>(run.head->data()), run.head->size()});
        pieces.push_back({const_cast<std::uint8_t*>(run.elements + j * run.cell_bytes), run.cell_bytes});
      }
      TV_CHECK(write_pieces_at(fd, path, run.at + k * run.stride(), pieces));
      k += n;
    }
  }
  return write_gathered();
}

// Encodes and writes the text runs, last: their slots lie in no other write, but a
// bucket with bit patches, or bytes between two spans, are written whole from what they
// held before. Consecutive runs are gathered into a bounded buffer and written together
// where they follow one another in the file.
Status<InplaceError> write_text_runs(int fd, const std::string& path, const SsmPatchPlan& plan) {
  constexpr std::uint64_t kGather = std::uint64_t{1} << 20;
  Bytes gathered;
  std::uint64_t gathered_at = 0;
  for (const TextRun& run : plan.text_runs) {
    const std::uint64_t at = ssm::kHeaderAreaSize + std::uint64_t{run.bucket} * plan.bucket_size + run.offset;
    const std::uint64_t length = run.count * run.cell_bytes;
    if (!gathered.empty() && (gathered_at + gathered.size() != at || gathered.size() + length > kGather)) {
      TV_CHECK(write_at(fd, path, gathered_at, gathered));
      gathered.clear();
    }
    if (gathered.empty()) gathered_at = at;
    const std::size_t from = gathered.size();
    gathered.resize(from + length);
    for (std::uint64_t k = 0; k < run.count; ++k) {
      if (!ssm::encode_text_cell(plan.big_endian, run.max_length, run.block->text(run.index + k),
                                 gathered.data() + from + k * run.cell_bytes))
        return fail(InplaceError::text_does_not_fit(path, run.block->text(run.index + k).size()));
    }
  }
  if (!gathered.empty()) TV_CHECK(write_at(fd, path, gathered_at, gathered));
  return {};
}

// Fails when two of the byte ranges [start, end) meet.
Status<InplaceError> check_disjoint(const std::string& path, std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return fail(InplaceError::writes_overlap(path, ranges[i].first));
  return {};
}

// Buckets with bit patches, read from `from`, patched with the byte writes that fall in
// them (`patched`) and written whole into `to`.
Status<InplaceError> write_bit_buckets(int from, int to, const std::string& path, const SsmPatchPlan& plan,
                                       const std::map<std::uint32_t, std::vector<const BucketWrite*>>& patched,
                                       const std::function<std::span<const std::uint8_t>(const BucketWrite&)>& bytes_of) {
  const std::uint64_t bucket_size = plan.bucket_size;
  const std::uint64_t run_limit = std::max<std::uint64_t>(1, kBucketRunBytes / std::max<std::uint64_t>(bucket_size, 1));
  auto bucket_at = [&](std::uint64_t bucket) { return ssm::kHeaderAreaSize + bucket * bucket_size; };
  Bytes bytes;
  for (auto it = plan.bits.begin(); it != plan.bits.end();) {
    // A run of consecutive buckets, read at once.
    auto last = it;
    std::uint64_t count = 1;
    for (auto next = std::next(it); next != plan.bits.end() && next->first == last->first + 1 && count < run_limit;
         ++next, ++count)
      last = next;
    bytes.resize(count * bucket_size);
    auto got = datafile::pread_full(from, bytes, bucket_at(it->first));
    if (!got) return fail(InplaceError::io(path, got.error().code));
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*got), bytes.end(), 0);
    for (auto b = it; b != std::next(last); ++b) {
      std::uint8_t* bucket = bytes.data() + (b->first - it->first) * bucket_size;
      for (const auto& [byte, masks] : b->second.bytes) {
        if (byte < bucket_size) bucket[byte] = static_cast<std::uint8_t>((bucket[byte] | masks.first) & ~masks.second);
      }
      if (auto writes = patched.find(b->first); writes != patched.end()) {
        for (const BucketWrite* w : writes->second) sb::copy(bucket + w->offset, bytes_of(*w).data(), w->length);
      }
    }
    TV_CHECK(write_at(to, path, bucket_at(it->first), bytes));
    it = std::next(last);
  }
  return {};
}


using Range = std::pair<std::uint64_t, std::uint64_t>;  // [start, end)

// The byte ranges of the data file that the plan writes without reading them first (its
// spans and text runs), ascending and merged.
std::vector<Range> written_ranges(const SsmPatchPlan& plan, const std::vector<Span>& spans) {
  std::vector<Range> ranges;
  ranges.reserve(spans.size() + plan.text_runs.size());
  for (const auto& [at, bytes] : spans) ranges.emplace_back(at, at + bytes.size());
  for (const TextRun& run : plan.text_runs) {
    const std::uint64_t at = ssm::kHeaderAreaSize + std::uint64_t{run.bucket} * plan.bucket_size + run.offset;
    ranges.emplace_back(at, at + run.count * run.cell_bytes);
  }
  std::sort(ranges.begin(), ranges.end());
  std::vector<Range> merged;
  for (const Range& r : ranges) {
    if (!merged.empty() && r.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, r.second);
    } else {
      merged.push_back(r);
    }
  }
  return merged;
}

// Whether a new file costs less than a patch of the open file `fd` in place. A patch
// writes each changed byte once, and before that the flush's journal copies the old
// bytes it keeps; a new file writes every byte once (the unchanged ones copied from the
// old file), and the journal keeps the old file by a link. `read_and_written` bytes are
// changed apart from `written` (buckets with bit patches).
Result<bool, InplaceError> rewrite_pays(int fd, const std::string& path, std::uint64_t size,
                                        const std::vector<Range>& written, std::uint64_t read_and_written) {
  auto kept = datafile::undo_saved_up_to(fd);
  if (!kept) return fail(InplaceError::io(path, kept.error().code));
  if (!*kept || size == 0) return false;
  const std::uint64_t saved_size = **kept;
  std::uint64_t changed = std::min(read_and_written, size);
  std::uint64_t saved = std::min(read_and_written, saved_size);
  for (const auto& [start, end] : written) {
    changed += std::min(end, size) - std::min(start, size);
    saved += std::min(end, saved_size) - std::min(start, saved_size);
  }
  return size - std::min(changed, size) < saved;
}

// Copies the bytes of `from` that no write of `written` covers into `to`, at the same
// offsets, up to `size`.
Status<InplaceError> copy_unwritten(int from, int to, const std::string& path, std::uint64_t size,
                                    const std::vector<Range>& written) {
  constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;
  Bytes buffer;
  std::uint64_t at = 0;
  auto copy_to = [&](std::uint64_t end) -> Status<InplaceError> {
    for (end = std::min(end, size); at < end;) {
      buffer.resize(std::min(kChunk, end - at));
      auto got = datafile::pread_full(from, buffer, at);
      if (!got) return fail(InplaceError::io(path, got.error().code));
      if (*got == 0) return fail(InplaceError::io(path, EIO));
      TV_CHECK(write_at(to, path, at, std::span<const std::uint8_t>(buffer.data(), *got)));
      at += *got;
    }
    return {};
  };
  for (const auto& [start, end] : written) {
    TV_CHECK(copy_to(start));
    at = std::max(at, end);
  }
  return copy_to(size);
}

Result<std::uint64_t, InplaceError> file_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(InplaceError::io(path, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

// Writes a new file of `size` bytes through `fill` and renames it over `path`: a reader,
// or a writer killed halfway, has the whole old file or the whole new one, and the
// flush's journal keeps the old file by a link instead of a copy of its bytes.
Status<InplaceError> replace_whole(const std::string& path, std::uint64_t size,
                                   const std::function<Status<InplaceError>(int)>& fill) {
  std::optional<InplaceError> failure;
  auto replaced = datafile::write_atomic_with(path, size, [&](int out_fd) -> Status<datafile::OsError> {
    if (auto written = fill(out_fd); !written) {
      failure = std::move(written).error();
      return fail(datafile::OsError{EIO});
    }
    return {};
  });
  if (!replaced) return fail(failure ? std::move(*failure) : InplaceError::io(path, replaced.error().code));
  return {};
}

// The bytes a bucket write puts in place: from the plan's arena or from outside it.
std::span<const std::uint8_t> write_bytes(const SsmPatchPlan& plan, const BucketWrite& w) {
  return std::span<const std::uint8_t>(w.external != nullptr ? w.external : plan.arena.data() + w.at, w.length);
}

// The plan's bucket writes by the way they reach the file. Buckets with bit patches are
// read, patched and written whole (with their byte writes); every other write goes
// straight to its place as a span.
struct RoutedWrites {
  std::map<std::uint32_t, std::vector<const BucketWrite*>> patched;
  std::deque<BucketWrite> parts;  // the pieces of writes that cross such a bucket
  std::vector<Span> spans;
};

Status<InplaceError> route_writes(const SsmPatchPlan& plan, const std::string& path, RoutedWrites& out) {
  const std::uint64_t bucket_size = plan.bucket_size;
  auto bucket_at = [&](std::uint64_t bucket) { return ssm::kHeaderAreaSize + bucket * bucket_size; };
  out.spans.reserve(plan.writes.size());
  for (const auto& w : plan.writes) {
    if (w.length == 0) continue;
    if (w.offset >= bucket_size || std::uint64_t{w.bucket} + (w.offset + w.length - 1) / bucket_size > UINT32_MAX)
      return fail(InplaceError::cell_outside_bucket(path, w.length, w.offset, w.bucket));
    const std::uint64_t last_bucket = w.bucket + (w.offset + w.length - 1) / bucket_size;
    const auto bits = plan.bits.lower_bound(w.bucket);
    if (bits == plan.bits.end() || bits->first > last_bucket) {
      out.spans.emplace_back(bucket_at(w.bucket) + w.offset, write_bytes(plan, w));
      continue;
    }
    // Bucket by bucket: the pieces in buckets with bit patches go with those.
    for (std::uint64_t done = 0; done < w.length;) {
      const auto bucket = static_cast<std::uint32_t>(w.bucket + (w.offset + done) / bucket_size);
      const std::uint64_t offset = (w.offset + done) % bucket_size;
      const std::uint64_t n = std::min(w.length - done, bucket_size - offset);
      const BucketWrite part{bucket, offset, w.at + done, n, w.external != nullptr ? w.external + done : nullptr};
      if (plan.bits.contains(bucket)) {
        out.patched[bucket].push_back(&out.parts.emplace_back(part));
      } else {
        out.spans.emplace_back(bucket_at(bucket) + offset, write_bytes(plan, part));
      }
      done += n;
    }
  }
  return {};
}

// The array records file's new runs and overwritten records, checked not to overlap.
// REQUIRES: the gate held for writing.
Status<InplaceError> write_records_file(const std::string& dir, const SsmPatchPlan& plan, std::vector<Span> overwrites) {
  if (overwrites.empty() && plan.record_runs.empty()) return {};
  const std::string records = fmt::format("{}/table.f{}i", dir, plan.seq);
  if (!plan.record_runs.empty()) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    ranges.reserve(plan.record_runs.size() + overwrites.size());
    for (const auto& run : plan.record_runs) ranges.emplace_back(run.at, run.end());
    for (const auto& [at, bytes] : overwrites) ranges.emplace_back(at, at + bytes.size());
    TV_CHECK(check_disjoint(records, std::move(ranges)));
  }
  auto records_fd = TV_TRY(open_rw(records));
  TV_CHECK(write_record_runs(records_fd.get(), records, plan.record_runs));
  return write_spans(records_fd.get(), records, std::move(overwrites));
}

}  // namespace

Status<InplaceError> apply_ssm_patch(const std::string& dir, SsmPatchPlan plan) {
  std::optional<ArrayFile> array_file;
  std::vector<Span> overwrites;
  for (auto& write : plan.records) {
    if (write.overwrite) {
      overwrites.emplace_back(*write.overwrite, write.record);
      continue;
    }
    if (!array_file) array_file = TV_TRY(ArrayFile::open(dir, plan.seq, plan.big_endian));
    const auto at = TV_TRY(array_file->push(write.record));
    Bytes slot(ssm::kArrayRefSize);
    byte_order::store<std::uint64_t>(slot.data(), at, plan.big_endian);
    plan.queue(write.bucket, write.slot_offset, slot);
  }
  const std::string path = fmt::format("{}/table.f{}", dir, plan.seq);
  auto fd = TV_TRY(open_rw(path));
  RoutedWrites routed;
  TV_CHECK(route_writes(plan, path, routed));

  // The records the buckets will point at are complete before any bucket does.
  auto gate = flushgate::gate(dir);
  std::unique_lock hold(*gate);
  if (array_file) TV_CHECK(std::move(*array_file).finish_gate_held());
  TV_CHECK(write_records_file(dir, plan, std::move(overwrites)));
  auto write_data = [&](int out_fd) -> Status<InplaceError> {
    TV_CHECK(write_bit_buckets(fd.get(), out_fd, path, plan, routed.patched,
                               [&](const BucketWrite& w) { return write_bytes(plan, w); }));
    // After the patched buckets, so bytes of theirs written again between two spans are
    // their new ones.
    TV_CHECK(write_spans(out_fd, path, std::move(routed.spans)));
    return write_text_runs(out_fd, path, plan);
  };
  const std::uint64_t size = TV_TRY(file_size(fd.get(), path));
  const auto written = written_ranges(plan, routed.spans);
  if (!TV_TRY(rewrite_pays(fd.get(), path, size, written, plan.bits.size() * plan.bucket_size)))
    return write_data(fd.get());
  return replace_whole(path, size, [&](int out_fd) -> Status<InplaceError> {
    TV_CHECK(copy_unwritten(fd.get(), out_fd, path, size, written));
    return write_data(out_fd);
  });
}

// ---------------------------------------------------------------------------------------

namespace {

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
    const bool placed = (*place)->is_direct() ? place_direct((*place)->location(), elements, cell)
                                              : place_tiled(**place, shape, elements, cell);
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

  // A cell spread over tiles: a piece per run of its elements in one tile. Its shape
  // must be the cube's cell shape.
  bool place_tiled(const tsm::CellPlace& place, std::span<const std::uint32_t> shape, std::uint64_t elements,
                   std::span<const std::uint8_t> cell) {
    const auto& tiled = place.tiled();
    const auto& cube = place.cube->cube_shape;
    const auto size = file_size(tiled.file_number);
    if (!size || shape.size() + 1 != cube.size() || elements != tiled.elements ||
        cell.size() != expected_length(tiled.elements)) {
      return false;
    }
    for (std::size_t a = 0; a < shape.size(); ++a)
      if (static_cast<std::int64_t>(shape[shape.size() - 1 - a]) != cube[a]) return false;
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
      if (!size || loc.elements != n || !sb::fits(loc.offset, loc.length, *size)) return false;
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
    const bool whole = loc.bit_offset == 0 && loc.elements == block.cell_size() &&
                       loc.length == block.cell_size() * plan_.element_size;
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
