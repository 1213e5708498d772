#include "values/pending.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <type_traits>

#include "panic.hpp"
#include "text.hpp"
#include "values/flag_bits.hpp"

namespace tavorine::pending {

namespace {

// The scalar value type of an element type (Bool arrays hold BoolElem).
template <class T>
using ScalarOf = std::conditional_t<std::is_same_v<T, types::BoolElem>, bool, T>;

// The length of the `n` bytes at `bytes` without their trailing NULs. Looked at eight
// bytes at a time from the end: texts of varied lengths padded to one width made the
// byte-at-a-time loop miss its exit branch on nearly every text.
std::uint64_t without_trailing_nuls(const char* bytes, std::uint64_t n) {
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes + n - 8, sizeof word);
    if (word != 0) {
      // The bytes after the last one that is not NUL are the word's high (little-endian)
      // or low (big-endian) zero bytes.
      const int zeros = std::endian::native == std::endian::little ? std::countl_zero(word) : std::countr_zero(word);
      return n - static_cast<std::uint64_t>(zeros / 8);
    }
    n -= 8;
  }
  while (n > 0 && bytes[n - 1] == 0) --n;
  return n;
}

std::uint64_t product(const std::vector<std::uint32_t>& shape) {
  std::uint64_t n = 1;
  for (auto e : shape) n *= e;
  return n;
}

}  // namespace

bool TextCells::add(std::string_view text) {
  const std::uint64_t end = bytes_.size() + text.size();
  if (end > kMaxBytes) return false;
  bytes_.append(text);
  ends_.push_back(static_cast<std::uint32_t>(end));
  return true;
}

bool TextCells::add_utf32(const std::uint8_t* units, std::uint64_t count, std::uint64_t width, std::int64_t stride) {
  const std::size_t first_text = ends_.size();
  const std::uint64_t base = bytes_.size();
  auto unit = [](const std::uint8_t* at) {
    std::uint32_t u;
    std::memcpy(&u, at, sizeof u);
    return u;
  };
  auto refuse = [&] {
    bytes_.resize(base);
    ends_.resize(first_text);
    return false;
  };
  // The bytes grow to hold texts up to `end`; false past kMaxBytes.
  auto room = [&](std::uint64_t end) {
    if (end > kMaxBytes) return false;
    if (end > bytes_.size()) bytes_.resize(std::min(kMaxBytes, std::max(end, bytes_.size() + bytes_.size() / 2)));
    return true;
  };
  // Room for texts of one byte a unit, which most are.
  std::uint64_t ascii = 0;
  if (__builtin_mul_overflow(count, width, &ascii)) ascii = kMaxBytes;
  // Every byte of it is written before it is read: not cleared first. Fresh room is
  // advised onto huge pages before it is first written: a million texts fault in a few
  // pages of 2 MiB instead of thousands of 4 KiB (a third of the conversion's time).
  const std::uint64_t filled = base + std::min(ascii, kMaxBytes - std::min(base, kMaxBytes));
  if (filled > bytes_.capacity()) {
    bytes_.reserve(filled);
    advise_huge_pages(bytes_.data(), bytes_.capacity());
  }
  bytes_.resize_and_overwrite(filled, [](char*, std::size_t size) { return size; });
  if (first_text + count > ends_.capacity()) {
    ends_.reserve(first_text + count);
    advise_huge_pages(ends_.data(), ends_.capacity() * sizeof(std::uint32_t));
  }
  // Each of `n` units narrowed to its byte at `out`, in a loop without branches that the
  // compiler vectorizes; the OR of the units says whether they were all ASCII.
  auto narrow = [&](const std::uint8_t* text, std::uint64_t n, char* out) {
    std::uint32_t any = 0;
    for (std::uint64_t k = 0; k < n; ++k) {
      const std::uint32_t u = unit(text + k * 4);
      any |= u;
      out[k] = static_cast<char>(u);
    }
    return any;
  };
  std::uint64_t used = base;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* text = units + static_cast<std::ptrdiff_t>(i) * stride;
    std::uint64_t n = width;
    if (used + width <= bytes_.size() && narrow(text, width, bytes_.data() + used) < 0x80) {
      // ASCII, the common case: the whole width narrowed at once (a loop of one length)
      // and the padding trimmed from the bytes.
      n = without_trailing_nuls(bytes_.data() + used, width);
    } else {
      while (n > 0 && unit(text + (n - 1) * 4) == 0) --n;
      if (!room(used + n)) return refuse();
      if (narrow(text, n, bytes_.data() + used) >= 0x80) {
        std::uint64_t length = 0;
        for (std::uint64_t k = 0; k < n; ++k) {
          const std::uint32_t u = unit(text + k * 4);
          if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF)) return refuse();
          length += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
        }
        if (!room(used + length)) return refuse();
        char* out = bytes_.data() + used;
        for (std::uint64_t k = 0, at = 0; k < n; ++k) at += text::put_utf8(static_cast<char32_t>(unit(text + k * 4)), out + at);
        n = length;
      }
    }
    used += n;
    ends_.push_back(static_cast<std::uint32_t>(used));
  }
  bytes_.resize(used);
  return true;
}

bool TextCells::add_range(const TextCells& other, std::uint64_t first, std::uint64_t count) {
  if (count == 0) return true;
  const std::uint64_t from = first == 0 ? 0 : other.ends_[first - 1];
  const std::uint64_t to = other.ends_[first + count - 1];
  const std::uint64_t base = bytes_.size();
  if (base + (to - from) > kMaxBytes) return false;
  bytes_.append(other.bytes_, from, to - from);
  ends_.reserve(ends_.size() + count);
  for (std::uint64_t i = first; i < first + count; ++i)
    ends_.push_back(static_cast<std::uint32_t>(base + other.ends_[i] - from));
  return true;
}

void TextCells::reserve(std::uint64_t texts, std::uint64_t bytes) {
  ends_.reserve(texts);
  bytes_.reserve(std::min(bytes, kMaxBytes));
}

CellBlock CellBlock::of_texts(TextCells texts) {
  CellBlock out;
  out.rows = texts.size();
  out.data = ArrayData(std::vector<std::string>{});
  out.texts = std::make_shared<TextCells>(std::move(texts));
  return out;
}

CellBlock CellBlock::of_flags(std::uint64_t rows, std::vector<std::uint32_t> cell_shape,
                             std::shared_ptr<const std::vector<std::uint8_t>> bits) {
  CellBlock out;
  out.rows = rows;
  out.scalar = false;
  out.cell_shape = std::move(cell_shape);
  out.data = ArrayData(std::vector<types::BoolElem>{});
  out.flag_bits = std::move(bits);
  out.unpacked_ = std::make_shared<UnpackedFlags>();
  return out;
}

void CellBlock::unpack_flags(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
  TV_ASSERT(is_packed());
  ::tavorine::flag_bits::unpack_flags_at(flag_bits->data(), flag_first + first * cell_size(), count * cell_size(), out);
}

std::uint64_t CellBlock::cell_size() const { return scalar ? 1 : product(cell_shape); }

std::size_t CellBlock::element_bytes() const {
  if (is_text()) return 0;
  return std::visit([](const auto& v) { return sizeof(typename std::decay_t<decltype(v)>::value_type); }, data.storage());
}

bool CellBlock::valid() const {
  if (is_text()) {
    std::uint64_t end = 0;
    return scalar && cell_shape.empty() && data.size() == 0 && texts &&
           !__builtin_add_overflow(text_first, rows, &end) && end <= texts->size();
  }
  if (scalar && !cell_shape.empty()) return false;
  std::uint64_t total = 0;
  if (__builtin_mul_overflow(rows, cell_size(), &total)) return false;
  if (is_packed()) {
    std::uint64_t end = 0;
    return !scalar && data.kind() == types::ElementKind::Bool && data.size() == 0 && unpacked_ &&
           !__builtin_add_overflow(flag_first, total, &end) && end <= 8 * std::uint64_t{flag_bits->size()};
  }
  return total == data.size();
}

RecordValue CellBlock::cell(std::uint64_t i) const {
  if (is_packed()) {
    std::vector<types::BoolElem> flags(cell_size());
    static_assert(sizeof(types::BoolElem) == 1);
    unpack_flags(i, 1, reinterpret_cast<std::uint8_t*>(flags.data()));
    return RecordValue(types::ArrayValue{cell_shape, types::ArrayData(std::move(flags))});
  }
  return std::visit(
      [&](const auto& v) -> RecordValue {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return RecordValue(std::string(text(i)));
        } else {
          if (scalar) return RecordValue(static_cast<ScalarOf<T>>(v[i]));
          const std::uint64_t n = cell_size();
          const auto from = v.begin() + static_cast<std::ptrdiff_t>(i * n);
          return RecordValue(types::ArrayValue{cell_shape, types::ArrayData(std::vector<T>(from, from + static_cast<std::ptrdiff_t>(n)))});
        }
      },
      data.storage());
}

bool CellBlock::assign(std::uint64_t i, const RecordValue& value) {
  if (is_packed()) return false;
  return std::visit(
      [&](auto& v) -> bool {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return false;
        } else if (scalar) {
          const auto* x = value.get_if<ScalarOf<T>>();
          if (x == nullptr) return false;
          v[i] = *x;
          return true;
        } else {
          const auto* a = value.get_if<types::ArrayValue>();
          if (a == nullptr || a->shape != cell_shape) return false;
          const auto* elements = std::get_if<std::vector<T>>(&a->data.storage());
          if (elements == nullptr || elements->size() != cell_size()) return false;
          std::copy(elements->begin(), elements->end(), v.begin() + static_cast<std::ptrdiff_t>(i * cell_size()));
          return true;
        }
      },
      data.storage());
}

bool CellBlock::append(const RecordValue& value) {
  if (!scalar || is_packed() || is_text()) return false;
  return std::visit(
      [&](auto& v) -> bool {
        using T = typename std::decay_t<decltype(v)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return false;
        } else {
          const auto* x = value.get_if<ScalarOf<T>>();
          if (x == nullptr) return false;
          v.push_back(static_cast<T>(*x));
          ++rows;
          return true;
        }
      },
      data.storage());
}

std::optional<CellBlock> CellBlock::of_scalar(const RecordValue& value) {
  // The first twelve value kinds are the element kinds, in the same order: the block's
  // kind is the value's (texts are not joined, nor are records, tables and arrays).
  static_assert(static_cast<int>(types::ValueKind::Bool) == static_cast<int>(types::ElementKind::Bool) &&
                static_cast<int>(types::ValueKind::String) == static_cast<int>(types::ElementKind::String));
  const auto kind = static_cast<std::uint8_t>(value.kind());
  if (kind >= static_cast<std::uint8_t>(types::ElementKind::String)) return std::nullopt;
  CellBlock block;
  block.data = types::empty_array_data(static_cast<types::ElementKind>(kind));
  if (!block.append(value)) return std::nullopt;
  return block;
}

CellBlock CellBlock::slice(std::uint64_t first, std::uint64_t count) const {
  CellBlock out;
  out.rows = count;
  out.scalar = scalar;
  out.cell_shape = cell_shape;
  if (is_text()) {
    out.data = ArrayData(std::vector<std::string>{});
    // A slice of at least half the texts shares them; a smaller one takes a copy, so
    // that texts no block covers any more are let go (at least half of every shared
    // text buffer is in use).
    if (2 * count >= texts->size()) {
      out.texts = texts;
      out.text_first = text_first + first;
    } else {
      auto own = std::make_shared<TextCells>();
      own->add_range(*texts, text_first + first, count);
      out.texts = std::move(own);
    }
    return out;
  }
  const std::uint64_t n = cell_size();
  if (is_packed()) {
    out.data = data;
    out.flag_bits = flag_bits;
    out.flag_first = flag_first + first * n;
    out.unpacked_ = std::make_shared<UnpackedFlags>();
    return out;
  }
  out.data = std::visit(
      [&](const auto& v) -> ArrayData {
        using T = typename std::decay_t<decltype(v)>::value_type;
        const auto from = v.begin() + static_cast<std::ptrdiff_t>(first * n);
        return ArrayData(std::vector<T>(from, from + static_cast<std::ptrdiff_t>(count * n)));
      },
      data.storage());
  return out;
}

bool CellBlock::same_form(const CellBlock& other) const {
  return scalar == other.scalar && cell_shape == other.cell_shape && data.kind() == other.data.kind();
}

std::span<const std::uint8_t> CellBlock::bytes(std::uint64_t first, std::uint64_t count) const {
  if (is_text()) return {};
  const std::size_t width = element_bytes();
  const std::uint64_t n = cell_size();
  if (is_packed()) {
    std::call_once(unpacked_->once, [&] {
      unpacked_->flags.resize(rows * n);
      unpack_flags(0, rows, unpacked_->flags.data());
    });
    return std::span<const std::uint8_t>(unpacked_->flags).subspan(first * n, count * n);
  }
  const auto* base = std::visit([](const auto& v) { return reinterpret_cast<const std::uint8_t*>(v.data()); }, data.storage());
  return {base + first * n * width, count * n * width};
}

// ---------------------------------------------------------------------------------------

std::uint64_t PendingColumn::first_row() const {
  if (cells_.empty()) return blocks_.begin()->first;
  if (blocks_.empty()) return cells_.begin()->first;
  return std::min(cells_.begin()->first, blocks_.begin()->first);
}

void PendingColumn::clear() {
  cells_.clear();
  blocks_.clear();
  block_rows_ = 0;
}

PendingColumn::Blocks::const_iterator PendingColumn::block_at(std::uint64_t row) const {
  auto it = blocks_.upper_bound(row);
  if (it == blocks_.begin()) return blocks_.end();
  --it;
  return row - it->first < it->second.rows ? it : blocks_.end();
}

std::optional<RecordValue> PendingColumn::get(std::uint64_t row) const {
  if (auto c = cells_.find(row); c != cells_.end()) return c->second;
  if (auto b = block_at(row); b != blocks_.end()) return b->second.cell(row - b->first);
  return std::nullopt;
}

namespace {

bool large_bytes(std::uint64_t bytes) { return bytes >= kApartBytes; }

bool large(const CellBlock& block) { return large_bytes(block.rows * block.cell_size() * block.element_bytes()); }

}  // namespace

void PendingColumn::add_block(std::uint64_t start, CellBlock block) {
  if (block.rows == 0) return;
  block_rows_ += block.rows;
  // A column written in consecutive pieces of one form becomes one block.
  if (auto before = blocks_.lower_bound(start); before != blocks_.begin()) {
    --before;
    CellBlock& prev = before->second;
    if (before->first + prev.rows == start && prev.same_form(block)) {
      if (prev.is_packed() || block.is_packed() || (large(prev) && large(block))) {
        // Packed flags are shared and never change: the blocks stay apart.
        blocks_.emplace(start, std::move(block));
        return;
      }
      if (prev.is_text()) {
        // Texts are appended only to texts no other block shares, ending with the
        // block's last; otherwise the blocks stay apart.
        if (prev.texts.use_count() == 1 && prev.text_first + prev.rows == prev.texts->size() &&
            prev.texts->add_range(*block.texts, block.text_first, block.rows)) {
          prev.rows += block.rows;
          return;
        }
        blocks_.emplace(start, std::move(block));
        return;
      }
      std::visit(
          [&](auto& into) {
            auto& from = std::get<std::decay_t<decltype(into)>>(block.data.storage());
            into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
          },
          prev.data.storage());
      prev.rows += block.rows;
      return;
    }
  }
  blocks_.emplace(start, std::move(block));
}

template <class T>
bool PendingColumn::begin_block(std::uint64_t row, T value) {
  const CellBlock& last = blocks_.rbegin()->second;
  const auto* held = std::get_if<std::vector<T>>(&last.data.storage());
  if (!last.scalar || last.is_packed() || held == nullptr) return false;
  std::vector<T> values;
  values.reserve(held->capacity());
  values.push_back(value);
  CellBlock block;
  block.rows = 1;
  block.data = ArrayData(std::move(values));
  blocks_.emplace_hint(blocks_.end(), row, std::move(block));
  ++block_rows_;
  return true;
}

template bool PendingColumn::begin_block(std::uint64_t, double);
template bool PendingColumn::begin_block(std::uint64_t, std::int32_t);
template bool PendingColumn::begin_block(std::uint64_t, std::int64_t);

void PendingColumn::cut_blocks(std::uint64_t first, std::uint64_t end) {
  auto it = blocks_.upper_bound(first);
  if (it != blocks_.begin()) --it;
  while (it != blocks_.end() && it->first < end) {
    const std::uint64_t start = it->first;
    const std::uint64_t stop = start + it->second.rows;
    if (stop <= first) {
      ++it;
      continue;
    }
    CellBlock block = std::move(it->second);
    it = blocks_.erase(it);
    block_rows_ -= block.rows;
    if (start < first) {
      blocks_.emplace(start, block.slice(0, first - start));
      block_rows_ += first - start;
    }
    if (stop > end) {
      blocks_.emplace(end, block.slice(end - start, stop - end));
      block_rows_ += stop - end;
      it = blocks_.upper_bound(end);
    }
  }
}

void PendingColumn::put(std::uint64_t row, RecordValue value) {
  if (auto b = block_at(row); b != blocks_.end()) {
    auto& block = blocks_.find(b->first)->second;
    if (block.assign(row - b->first, value)) return;
    cut_blocks(row, row + 1);
  } else if (extend(row, value)) {
    return;
  }
  // Cells stored in ascending order go in after the last one without a search.
  const auto hint = !cells_.empty() && cells_.rbegin()->first < row ? cells_.end() : cells_.lower_bound(row);
  cells_.insert_or_assign(hint, row, std::move(value));
}

bool PendingColumn::extend(std::uint64_t row, const RecordValue& value) {
  // Cells put one by one in row order become one block, as a putcol would make: a
  // tenth of the memory of single cells, and the flush writes them as bytes.
  if (auto next = blocks_.lower_bound(row); next != blocks_.begin()) {
    CellBlock& block = std::prev(next)->second;
    if (std::prev(next)->first + block.rows == row && block.append(value)) {
      cells_.erase(row);
      ++block_rows_;
      return true;
    }
  }
  if (row == 0) return false;
  const auto before = cells_.find(row - 1);
  if (before == cells_.end()) return false;
  auto block = CellBlock::of_scalar(before->second);
  if (!block || !block->append(value)) return false;
  cells_.erase(cells_.find(row - 1), cells_.upper_bound(row));
  add_block(row - 1, std::move(*block));
  return true;
}

CellBlock ElementRun::head(std::uint64_t count) const {
  TV_ASSERT(count <= form.rows);
  CellBlock out;
  out.rows = count;
  out.scalar = form.scalar;
  out.cell_shape = form.cell_shape;
  std::visit(
      [&]<class T>(const std::vector<T>&) {
        if constexpr (std::is_same_v<T, std::string>) {
          panic("texts are not put as elements");
        } else {
          const auto* first = static_cast<const T*>(elements);
          out.data = ArrayData(copy_elements(first, count * form.cell_size()));
        }
      },
      form.data.storage());
  return out;
}

void PendingColumn::put_elements(std::uint64_t start, const ElementRun& run) {
  const CellBlock& form = run.form;
  TV_ASSERT(form.rows > 0 && !form.is_text() && !form.is_packed() && form.data.size() == 0 &&
            form.data.kind() != types::ElementKind::Bool);
  const std::uint64_t end = start + form.rows;
  cells_.erase(cells_.lower_bound(start), cells_.lower_bound(end));
  cut_blocks(start, end);
  CellBlock* before = nullptr;
  if (auto it = blocks_.lower_bound(start); it != blocks_.begin()) {
    --it;
    if (it->first + it->second.rows == start && it->second.same_form(form) && !it->second.is_packed()) {
      before = &it->second;
    }
  }
  const std::uint64_t n = form.rows * form.cell_size();
  std::visit(
      [&]<class T>(const std::vector<T>&) {
        if constexpr (!std::is_same_v<T, std::string>) {
          const auto* first = static_cast<const T*>(run.elements);
          if (before != nullptr) {
            auto& held = std::get<std::vector<T>>(before->data.storage());
            if (held.capacity() - held.size() >= n) {
              datafile::populate_for_writing(held.data() + held.size(), n * sizeof(T));
              held.insert(held.end(), first, first + n);
              before->rows += form.rows;
              block_rows_ += form.rows;
              return;
            }
          }
          CellBlock block = form;
          // A large piece right after a large block of its form (a column put in pieces)
          // leaves room for the pieces that follow, sixteen of its size within 4 to 32
          // MiB: they are copied into it, so each lands on huge pages and none
          // reallocates the column so far. Room never filled is address space only.
          const bool appending = before != nullptr && large(*before) && large_bytes(n * sizeof(T));
          const std::uint64_t room = std::clamp<std::uint64_t>(16 * n * sizeof(T), std::uint64_t{4} << 20,
                                                               std::uint64_t{32} << 20);
          block.data = ArrayData(copy_elements(first, n, appending ? room / sizeof(T) : 0));
          add_block(start, std::move(block));
        }
      },
      form.data.storage());
}

void PendingColumn::put_block(std::uint64_t start, CellBlock block) {
  TV_ASSERT(block.valid());
  const std::uint64_t end = start + block.rows;
  cells_.erase(cells_.lower_bound(start), cells_.lower_bound(end));
  cut_blocks(start, end);
  add_block(start, std::move(block));
}

void PendingColumn::remap(const std::function<std::optional<std::uint64_t>(std::uint64_t)>& to,
                          const std::vector<std::uint64_t>& breaks) {
  std::map<std::uint64_t, RecordValue> cells;
  for (auto& [row, value] : cells_) {
    if (const auto moved = to(row)) cells.emplace_hint(cells.end(), *moved, std::move(value));
  }
  cells_ = std::move(cells);
  Blocks blocks;
  std::swap(blocks, blocks_);
  block_rows_ = 0;
  for (auto& [start, block] : blocks) {
    // The block's pieces between the breaks inside it, each moved as a whole.
    const std::uint64_t stop = start + block.rows;
    std::uint64_t from = start;
    for (auto cut = std::upper_bound(breaks.begin(), breaks.end(), start); from < stop; ++cut) {
      const std::uint64_t until = cut == breaks.end() ? stop : std::min(*cut, stop);
      if (const auto moved = to(from)) {
        add_block(*moved, from == start && until == stop ? std::move(block) : block.slice(from - start, until - from));
      }
      from = until;
    }
  }
}

void PendingColumn::drop(const std::vector<std::uint64_t>& rows) {
  if (rows.empty() || empty()) return;
  std::vector<std::uint64_t> breaks;
  for (std::uint64_t r : rows) breaks.insert(breaks.end(), {r, r + 1});
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  remap(
      [&](std::uint64_t row) -> std::optional<std::uint64_t> {
        const auto below = std::lower_bound(rows.begin(), rows.end(), row);
        if (below != rows.end() && *below == row) return std::nullopt;
        return row - static_cast<std::uint64_t>(below - rows.begin());
      },
      breaks);
}

void PendingColumn::shift_from(std::uint64_t first, std::uint64_t added) {
  if (added == 0 || empty()) return;
  remap([&](std::uint64_t row) -> std::optional<std::uint64_t> { return row >= first ? row + added : row; }, {first});
}

}  // namespace tavorine::pending
