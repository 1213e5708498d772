// Conditions over blocks: the rows whose condition holds, how many, and the flags of a
// stretch of rows. A row whose condition failed or is an array ends the walk with its
// error.
#include "taql/vector_block.hpp"

#include <bit>
#include <cstring>

#include "values/datafile.hpp"

namespace tavorine::taql {

namespace {

// The first failure of a condition over a block, as the rows one by one meet it: the
// first row whose evaluation failed or whose value is an array, which has no truth value
// (`condition_truth`).
std::optional<TaqlError> condition_failure(const Block& block, std::int64_t first, std::size_t rows,
                                           const Expr& condition) {
  const std::size_t failed = block.errors.empty() ? rows : block.errors.front().first;
  if (!block.typed() && failed > 0) {
    // Cells are arrays in every row; other values are looked at row by row.
    const std::size_t checked = cells_of(block) ? 1 : failed;
    for (std::size_t k = 0; k < checked; ++k) {
      auto holds = condition_truth(block.value(k), condition);
      if (!holds) return TaqlError::at_row(std::move(holds).error(), first + static_cast<std::int64_t>(k));
    }
  }
  if (block.errors.empty()) return std::nullopt;
  return TaqlError::at_row(block.errors.front().second, first + static_cast<std::int64_t>(failed));
}

// Whether the condition holds at each row of a block without failures
// (`condition_failure`), as bytes 0 or 1: the block's own Bool bytes, or made in `mask`.
const std::uint8_t* block_flags(const Block& block, std::size_t rows, std::vector<std::uint8_t>& mask) {
  if (block.kind == Block::Kind::Bool && !block.constant) return block.b;  // Bool bytes are 0 or 1
  mask.resize(rows);
  if (block.typed()) {
    with_view(block, [&](auto v) {
      for (std::size_t k = 0; k < rows; ++k) mask[k] = truth(v[k]);
    });
  } else {
    for (std::size_t k = 0; k < rows; ++k) mask[k] = block.value(k).truthy();
  }
  return mask.data();
}

// How many of the flags (bytes 0 or 1) are set. They are added in byte lanes, at most
// 255 rounds before the lanes are widened, so that the adds stay in wide registers
// (adding each flag to a 64-bit total widens every byte first, several times slower).
std::uint64_t count_flags(const std::uint8_t* flags, std::size_t size) {
  constexpr std::size_t kLanes = 32;
  constexpr std::size_t kRounds = 255;
  std::uint64_t total = 0;
  std::size_t i = 0;
  while (size - i >= kLanes) {
    const std::size_t rounds = std::min(kRounds, (size - i) / kLanes);
    std::uint8_t lanes[kLanes] = {};
    for (std::size_t r = 0; r < rounds; ++r, i += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] = static_cast<std::uint8_t>(lanes[j] + flags[i + j]);
    }
    for (const std::uint8_t lane : lanes) total += lane;
  }
  for (; i < size; ++i) total += flags[i];
  return total;
}

// Sets bit r of `bits` (bit r % 64 of word r / 64) for each flag (a byte 0 or 1) of rows
// r = first .. first + rows - 1. Eight flags at a time are gathered into one byte by a
// multiply, which moves the low bit of byte j of a little-endian load to bit 56 + j.
void set_flag_bits(std::uint64_t* bits, std::size_t first, const std::uint8_t* flags, std::size_t rows) {
  std::size_t k = 0;
  std::size_t r = first;
  const auto one = [&] { bits[r / 64] |= std::uint64_t{flags[k]} << (r % 64); };
  if constexpr (std::endian::native == std::endian::little) {
    for (; k < rows && r % 8 != 0; ++k, ++r) one();
    for (; rows - k >= 8; k += 8, r += 8) {
      std::uint64_t eight;
      std::memcpy(&eight, flags + k, sizeof eight);
      bits[r / 64] |= ((eight * 0x0102040810204080ULL) >> 56) << (r % 64);
    }
  }
  for (; k < rows; ++k, ++r) one();
}

// Appends the rows of a block whose condition holds; `mask` is scratch space. A block
// with a failed row appends nothing: its first failure is the statement's error.
template <class Row>
std::optional<TaqlError> append_kept(Block& block, std::int64_t first, std::size_t rows, const Expr& condition,
                                     std::vector<std::uint8_t>& mask, std::vector<Row>& kept, std::vector<Row>& out) {
  if (auto failed = condition_failure(block, first, rows, condition)) return failed;
  const std::uint8_t* flags = block_flags(block, rows, mask);
  // Written without a branch: a condition true for a random half of the rows would
  // mispredict every other one.
  kept.resize(rows);
  std::size_t n = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    kept[n] = static_cast<Row>(first + static_cast<std::int64_t>(k));
    n += flags[k];
  }
  out.insert(out.end(), kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(n));
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> EvalCtx::windowed_column(std::string_view name) const {
  const auto found = find_position(name);
  if (!found || cache_.contains(*found) || !windowed_array_column(*table_, *found)) return std::nullopt;
  return found;
}

std::optional<std::size_t> EvalCtx::streamed_column(std::string_view name) const {
  const auto found = find_position(name);
  if (!found || cache_.contains(*found) || !walked_scalar_form(*table_, *found)) return std::nullopt;
  return found;
}

template <class Row>
TaqlOutcome<std::vector<Row>> EvalCtx::where_rows(const Expr& expr) {
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(table_->nrow(), INT64_MAX));
  std::vector<Row> out;
  if (count == 0) return out;
  // Room for every row at once (pages the selection does not reach are never touched), up
  // to a bound past which the list grows as needed: a reservation is address space the
  // system may refuse.
  const auto room = static_cast<std::size_t>(std::min<std::int64_t>(count, kReservedRows));
  out.reserve(room);
  datafile::advise_huge_pages(out.data(), room * sizeof(Row));
  std::vector<std::uint8_t> mask;
  std::vector<Row> kept;
  TV_CHECK(table_blocks(
      expr, [&](Block& block, std::int64_t first, std::size_t rows) {
        return append_kept(block, first, rows, expr, mask, kept, out);
      },
      [&] { out.clear(); }, [](Node&) {}));
  return out;
}

TaqlOutcome<std::uint64_t> EvalCtx::count_where(const Expr& expr) {
  std::uint64_t total = 0;
  std::vector<std::uint8_t> mask;
  TV_CHECK(table_blocks(
      expr, [&](Block& block, std::int64_t first, std::size_t rows) -> std::optional<TaqlError> {
        if (auto failed = condition_failure(block, first, rows, expr)) return failed;
        total += count_flags(block_flags(block, rows, mask), rows);
        return std::nullopt;
      },
      [&] { total = 0; }, [](Node&) {}));
  return total;
}

TaqlOutcome<RowFlags> EvalCtx::flag_where(const Expr& expr) {
  const auto nrow = static_cast<std::size_t>(std::min<std::uint64_t>(table_->nrow(), INT64_MAX));
  RowFlags out;
  out.bits.assign(nrow / 64 + (nrow % 64 != 0), 0);
  std::vector<std::uint8_t> mask;
  TV_CHECK(table_blocks(
      expr, [&](Block& block, std::int64_t first, std::size_t rows) -> std::optional<TaqlError> {
        if (auto failed = condition_failure(block, first, rows, expr)) return failed;
        TV_ASSERT(first >= 0 && static_cast<std::size_t>(first) <= nrow && rows <= nrow - static_cast<std::size_t>(first));
        const std::uint8_t* flags = block_flags(block, rows, mask);
        out.count += count_flags(flags, rows);
        set_flag_bits(out.bits.data(), static_cast<std::size_t>(first), flags, rows);
        return std::nullopt;
      },
      [&] {
        std::fill(out.bits.begin(), out.bits.end(), 0);
        out.count = 0;
      },
      [](Node&) {}));
  return out;
}

template TaqlOutcome<std::vector<std::int64_t>> EvalCtx::where_rows(const Expr& expr);
template TaqlOutcome<std::vector<std::uint64_t>> EvalCtx::where_rows(const Expr& expr);

TaqlOutcome<std::vector<std::uint8_t>> EvalCtx::eval_where(const Expr& expr, std::int64_t first, std::int64_t count) {
  std::vector<std::uint8_t> mask;
  mask.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  std::optional<TaqlError> failed;
  over_blocks(*this, expr, first, count, [&](Block block, std::size_t rows) {
    if (failed) return;
    const std::size_t at = mask.size();
    if ((failed = condition_failure(block, first + static_cast<std::int64_t>(at), rows, expr))) return;
    std::vector<std::uint8_t> scratch;
    const std::uint8_t* flags = block_flags(block, rows, scratch);
    mask.insert(mask.end(), flags, flags + rows);
  });
  if (failed) return fail(std::move(*failed));
  return mask;
}

}  // namespace tavorine::taql
