// The cells a writer has stored and not yet flushed, per column.
//
// Single cells are kept one value each; a column form of one element type and one cell
// shape (a NumPy array put whole) is kept as a block: the cells of consecutive rows in
// one typed vector, as the array held them. Ten million Doubles are then one 80 MB
// vector instead of ten million map nodes, and the flush can write a block's bytes
// straight into the storage manager's files. Scalar texts put as a column are a block
// too: their bytes one after another and where each ends.
//
// Rows are never in two places: a block and the single cells, and the blocks among
// themselves, cover disjoint rows.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "values/datafile.hpp"
#include "values/types.hpp"

namespace tavorine::pending {

using types::ArrayData;
using types::RecordValue;

// Scalar texts one after another: four bytes of bookkeeping per text besides its own.
class TextCells {
 public:
  // The most bytes the texts may hold together.
  static constexpr std::uint64_t kMaxBytes = UINT32_MAX;

  std::uint64_t size() const { return ends_.size(); }
  // Text i (i < size()).
  std::string_view at(std::uint64_t i) const {
    const std::uint32_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + from, ends_[i] - from);
  }
  // Appends a text; false (nothing added) when the texts would pass kMaxBytes.
  bool add(std::string_view text);
  // Appends `count` texts of `width` UTF-32 code units each, in this machine's byte
  // order, laid one after another from `units` (any alignment), as a NumPy str array
  // holds them: trailing NUL units are padding. Each is held as UTF-8. False (nothing
  // added) when a unit is no character (a surrogate or past U+10FFFF) or the texts
  // would pass kMaxBytes.
  bool add_utf32(const std::uint8_t* units, std::uint64_t count, std::uint64_t width) {
    return add_utf32(units, count, width, static_cast<std::int64_t>(width * 4));
  }
  // The same with text i at `units + i * stride` (a stride in bytes, maybe negative or
  // zero), as a strided view of a str array lays them: a reversed or stepped view is
  // converted from its own buffer, with no contiguous copy made first.
  bool add_utf32(const std::uint8_t* units, std::uint64_t count, std::uint64_t width, std::int64_t stride);
  // Appends texts first .. first + count - 1 of `other`; false (nothing added) when the
  // texts would pass kMaxBytes.
  bool add_range(const TextCells& other, std::uint64_t first, std::uint64_t count);
  void reserve(std::uint64_t texts, std::uint64_t bytes);

 private:
  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

// The flags of a packed Bool block, unpacked once on the first demand for their bytes.
struct UnpackedFlags {
  std::once_flag once;
  std::vector<std::uint8_t> flags;
};

// The cells of `rows` consecutive rows, cell after cell in `data`. Scalar cells have an
// empty `cell_shape` and `scalar` set; array cells have their shape in NumPy order.
// Element kinds are the numeric ones and Bool, and scalar String: the texts of a String
// block are texts text_first .. text_first + rows - 1 of `texts` (`data` is an empty
// String vector), shared with the blocks sliced from it, so that cutting a block copies
// none; they change only while one block holds them.
//
// A Bool array block may instead hold its flags packed (`flag_bits`, flag k of the block
// at bit flag_first + k, least significant first, as the files store them; `data` an
// empty Bool vector): an eighth of the memory, and the flush writes the bits as they
// are. Packed flags are shared with the blocks sliced from them and never change; a
// cell put over one splits the block around it.
struct CellBlock {
  std::uint64_t rows = 0;
  bool scalar = true;
  std::vector<std::uint32_t> cell_shape;
  ArrayData data;
  std::shared_ptr<TextCells> texts;
  std::uint64_t text_first = 0;
  std::shared_ptr<const std::vector<std::uint8_t>> flag_bits;
  std::uint64_t flag_first = 0;

  // A block of scalar texts.
  static CellBlock of_texts(TextCells texts);
  // A block of `rows` Bool array cells of `cell_shape` held packed in `bits`.
  // REQUIRES: bits hold rows × cell size flags.
  static CellBlock of_flags(std::uint64_t rows, std::vector<std::uint32_t> cell_shape,
                            std::shared_ptr<const std::vector<std::uint8_t>> bits);
  bool is_text() const { return data.kind() == types::ElementKind::String; }
  bool is_packed() const { return flag_bits != nullptr; }
  // Unpacks the flags of cells first .. first + count - 1, one byte each (0 or 1), to
  // out. REQUIRES: is_packed().
  void unpack_flags(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const;
  // Text i of a String block (i < rows).
  std::string_view text(std::uint64_t i) const { return texts->at(text_first + i); }

  // Elements per cell.
  std::uint64_t cell_size() const;
  // Bytes per element (0 for texts, which have no fixed width).
  std::size_t element_bytes() const;
  // Whether the block is well formed: data.size() = rows × cell size, or scalar texts
  // that hold its rows.
  bool valid() const;
  // Cell i (i < rows) as a value: a scalar, or an ArrayValue of the cell shape.
  RecordValue cell(std::uint64_t i) const;
  // Overwrites cell i with a value of the block's kind and shape; false (nothing
  // changed) for any other value, and for texts, which are shared.
  bool assign(std::uint64_t i, const RecordValue& value);
  // Adds a scalar of the block's kind as its next cell; false (nothing changed) for any
  // other value, and for blocks of arrays, texts or packed flags.
  bool append(const RecordValue& value);
  // append of a scalar held as T, the block's own element type (double, std::int32_t or
  // std::int64_t), without making a value of it first.
  template <class T>
  bool append_scalar(T value);
  // A block of the one scalar cell `value` (none for a text or any other value).
  static std::optional<CellBlock> of_scalar(const RecordValue& value);
  // Cells first .. first + count - 1 as a block of their own.
  CellBlock slice(std::uint64_t first, std::uint64_t count) const;
  // Whether `other` holds cells of the same kind and shape.
  bool same_form(const CellBlock& other) const;
  // The element bytes of cells first .. first + count - 1, in memory order (none for
  // texts); the flags of a packed block are unpacked for this once, whole.
  std::span<const std::uint8_t> bytes(std::uint64_t first, std::uint64_t count) const;

 private:
  std::shared_ptr<UnpackedFlags> unpacked_;
};

// Cells in the caller's memory, copied once into a pending block when they are put:
// `form` gives the rows, scalar or cell shape and the element kind (its data an empty
// vector of that kind), `elements` every element of the rows in this machine's byte
// order. Numeric kinds only: no Bool (its bytes are made flags) and no texts.
struct ElementRun {
  CellBlock form;
  const void* elements = nullptr;
  // The first `count` cells as a block of their own (a copy). REQUIRES: count <= rows.
  CellBlock head(std::uint64_t count) const;
};

using datafile::advise_huge_pages;

// An empty vector with room for `room` elements, in memory advised onto huge pages, the
// pages of its first `filled` elements mapped in one call: a large block then takes one
// page fault per 2 MiB instead of one per 4 KiB as it is filled, and the flush's copy
// into the page cache reads it faster (the rest of the room is address space until it
// is filled). REQUIRES: filled <= room.
template <class T>
std::vector<T> room_for(std::size_t room, std::size_t filled) {
  std::vector<T> out;
  out.reserve(room);
  advise_huge_pages(out.data(), out.capacity() * sizeof(T));
  datafile::populate_for_writing(out.data(), filled * sizeof(T));
  return out;
}

// A vector holding a copy of `n` elements from `first`, with room for `room` elements in
// all when that is more, in memory as room_for gives it.
template <class T>
std::vector<T> copy_elements(const T* first, std::size_t n, std::size_t room = 0) {
  std::vector<T> out = room_for<T>(std::max(n, room), n);
  out.insert(out.end(), first, first + n);
  return out;
}

// Adjacent blocks of at least this many bytes stay apart: joined, each append would copy
// the column so far.
inline constexpr std::uint64_t kApartBytes = std::uint64_t{256} << 10;

class PendingColumn {
 public:
  bool empty() const { return cells_.empty() && blocks_.empty(); }
  // The number of rows with a pending cell.
  std::uint64_t size() const { return cells_.size() + block_rows_; }
  // The lowest row with a pending cell. REQUIRES: !empty().
  std::uint64_t first_row() const;
  void clear();

  // The pending cell of a row, if any.
  std::optional<RecordValue> get(std::uint64_t row) const;
  // Sets one row (written into a block that covers the row when the value has the
  // block's form, else the block is split around it).
  void put(std::uint64_t row, RecordValue value);
  // put of a scalar held as T (double, std::int32_t or std::int64_t) at the row just after
  // the last block, when that block holds T and no single cell is pending: a loop of puts
  // in row order. False (nothing done) otherwise, where put takes the cell.
  template <class T>
  bool append_next(std::uint64_t row, T value);
  // Sets rows start .. start + block.rows - 1. REQUIRES: block.valid().
  void put_block(std::uint64_t start, CellBlock block);
  // Sets rows start .. start + run.form.rows - 1 from the caller's elements, copied once:
  // into the room left at the end of the block that ends at `start` when it has the
  // run's form, else into a new block. A column written in consecutive pieces (appends)
  // so fills a few large blocks on huge pages instead of one small allocation a piece.
  // REQUIRES: run.form.rows > 0; its kind numeric.
  void put_elements(std::uint64_t start, const ElementRun& run);

  // Visits the pending cells of rows first .. end - 1 in ascending row order: `cell(row,
  // const RecordValue&)` for single cells, `run(row, const CellBlock&, index, count)` for
  // `count` block cells from cell `index` on, the first of them at `row`. Each returns
  // false to stop; the answer is false when one did.
  template <class CellFn, class RunFn>
  bool visit(std::uint64_t first, std::uint64_t end, CellFn&& cell, RunFn&& run) const;
  // The same with block cells given one by one as values.
  template <class CellFn>
  bool for_each(std::uint64_t first, std::uint64_t end, CellFn&& cell) const;
  template <class CellFn>
  bool for_each(CellFn&& cell) const { return for_each(0, UINT64_MAX, cell); }

  // Deletes the cells of `rows` (ascending, unique) and moves later cells down.
  void drop(const std::vector<std::uint64_t>& rows);
  // Moves the cells of rows at or past `first` up by `added`.
  void shift_from(std::uint64_t first, std::uint64_t added);

 private:
  using Blocks = std::map<std::uint64_t, CellBlock>;
  // The block covering `row`, or end.
  Blocks::const_iterator block_at(std::uint64_t row) const;
  // Removes the rows first .. end - 1 from the blocks, keeping their other rows.
  void cut_blocks(std::uint64_t first, std::uint64_t end);
  void add_block(std::uint64_t start, CellBlock block);
  // append_next's new block after the last one, which is of T, scalar and full: `value`
  // at `row`, with the last block's room.
  template <class T>
  bool begin_block(std::uint64_t row, T value);
  // Puts a scalar at `row` as the next cell of the block ending there, or joins it with
  // the single cell before it into a block; false when neither takes it.
  bool extend(std::uint64_t row, const RecordValue& value);
  // Moves every cell to to(row), dropping those it gives nothing for. `breaks` (ascending)
  // are the rows where the map does not go on by one from the row before: blocks are cut
  // there and their pieces moved whole.
  void remap(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& to,
             const std::vector<std::uint64_t>& breaks);

  std::map<std::uint64_t, RecordValue> cells_;
  Blocks blocks_;
  std::uint64_t block_rows_ = 0;
};

// Inline: a loop of one-cell puts in row order calls these once a cell.
template <class T>
bool CellBlock::append_scalar(T value) {
  auto* v = std::get_if<std::vector<T>>(&data.storage());
  if (!scalar || is_packed() || v == nullptr) return false;
  v->push_back(value);
  ++rows;
  return true;
}

template <class T>
bool PendingColumn::append_next(std::uint64_t row, T value) {
  if (!cells_.empty() || blocks_.empty()) return false;
  auto& [start, block] = *blocks_.rbegin();
  // What `extend` does for this row: no block covers it, the last one ends there.
  if (block.rows == 0 || start + block.rows != row) return false;
  // A block as large as the blocks that stay apart, its room used up, is followed by a
  // block of its own: growing it would copy it whole into fresh pages.
  const auto* held = std::get_if<std::vector<T>>(&block.data.storage());
  if (held != nullptr && held->size() == held->capacity() && held->size() * sizeof(T) >= kApartBytes) {
    return begin_block(row, value);
  }
  if (!block.append_scalar(value)) return false;
  ++block_rows_;
  return true;
}

template <class CellFn, class RunFn>
bool PendingColumn::visit(std::uint64_t first, std::uint64_t end, CellFn&& cell, RunFn&& run) const {
  if (first >= end) return true;
  auto c = cells_.lower_bound(first);
  auto b = block_at(first);
  if (b == blocks_.end()) b = blocks_.lower_bound(first);
  for (;;) {
    const bool cells_left = c != cells_.end() && c->first < end;
    const bool blocks_left = b != blocks_.end() && b->first < end;
    if (!cells_left && !blocks_left) return true;
    if (cells_left && (!blocks_left || c->first < b->first)) {
      if (!cell(c->first, c->second)) return false;
      ++c;
      continue;
    }
    const std::uint64_t from = std::max(first, b->first);
    const std::uint64_t to = std::min(end, b->first + b->second.rows);
    if (to > from && !run(from, b->second, from - b->first, to - from)) return false;
    ++b;
  }
}

template <class CellFn>
bool PendingColumn::for_each(std::uint64_t first, std::uint64_t end, CellFn&& cell) const {
  return visit(first, end, cell, [&](std::uint64_t row, const CellBlock& block, std::uint64_t index, std::uint64_t count) {
    for (std::uint64_t k = 0; k < count; ++k) {
      if (!cell(row + k, block.cell(index + k))) return false;
    }
    return true;
  });
}

}  // namespace tavorine::pending
