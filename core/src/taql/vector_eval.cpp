// The block evaluator's roads to values: an expression's values over a stretch of rows
// or over listed rows, and its blocks handed to a caller as they come.
#include "taql/vector_block.hpp"

namespace tavorine::taql {

// Gives one outcome per row, in row order: a row that fails holds its error in place of a value
// and the rows after it still get theirs. Errors are merged in with one forward cursor, which
// works only because a block lists them by ascending offset. With errors at offsets 2 and 5, the
// cursor waits at 2 while rows 0 and 1 take values, then moves on to 5.
std::vector<TaqlOutcome<TqValue>> EvalCtx::eval_rows(const Expr& expr, std::int64_t first, std::int64_t count) {
  std::vector<TaqlOutcome<TqValue>> out;
  // A negative count is clamped first; cast directly, it would ask for a huge allocation.
  out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  over_blocks(*this, expr, first, count, [&](Block block, std::size_t rows) {
    std::size_t e = 0;
    for (std::size_t k = 0; k < rows; ++k) {
      if (e < block.errors.size() && block.errors[e].first == k) {
        out.emplace_back(std::unexpected(std::move(block.errors[e++].second)));
      } else {
        out.emplace_back(block.value(k));
      }
    }
  });
  return out;
}

// Typed forms keep each value as a raw 64-bit word, so `form` must match the way the words were
// written. The index is not checked.
TqValue RowValues::at(std::size_t i) const {
  switch (form) {
    case Form::Bool: return words[i] != 0;
    case Form::Int: return static_cast<std::int64_t>(words[i]);
    case Form::Float: return std::bit_cast<double>(words[i]);
    case Form::Boxed: break;
  }
  return boxed[i];
}

namespace {

// Collects the values of blocks into a `RowValues`, typed as long as every block is of
// one typed kind.
class RowCollector {
 public:
  // `rows`: how many values the blocks will give at most.
  RowCollector(RowValues& out, std::size_t rows) : out_(out), rows_(rows) {}

  // Takes the values at offsets `at` of the block.
  void take(const Block& block, std::span<const std::size_t> at) {
    const RowValues::Form form = form_of(block);
    // The first block settles the form, even when `at` is empty.
    if (first_) {
      out_.form = form;
      first_ = false;
      if (form != RowValues::Form::Boxed) out_.words.reserve(rows_);
    } else if (form != out_.form && out_.form != RowValues::Form::Boxed) {
      // Mixed kinds are boxed rather than converted, so an Int followed by a Float stays an Int.
      // Once boxed, the collection never becomes typed again.
      box();
    }
    if (out_.form == RowValues::Form::Boxed) {
      for (const std::size_t k : at) out_.boxed.push_back(block.value(k));
      return;
    }
    with_view(block, [&](auto v) {
      for (const std::size_t k : at) out_.words.push_back(word(v[k]));
    });
  }

 private:
  static RowValues::Form form_of(const Block& block) {
    switch (block.kind) {
      case Block::Kind::Bool: return RowValues::Form::Bool;
      case Block::Kind::Int: return RowValues::Form::Int;
      case Block::Kind::Float: return RowValues::Form::Float;
      default: return RowValues::Form::Boxed;
    }
  }
  template <class T>
  static std::uint64_t word(T v) {
    if constexpr (std::is_same_v<T, double>) {
      return std::bit_cast<std::uint64_t>(v);
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      return v != 0 ? 1 : 0;
    } else {
      return static_cast<std::uint64_t>(v);
    }
  }
  // `at` decodes the words by the current form, so the form may change only after the last word is
  // boxed.
  void box() {
    out_.boxed.reserve(out_.words.size());
    for (std::size_t i = 0; i < out_.words.size(); ++i) out_.boxed.push_back(out_.at(i));
    out_.words = {};
    out_.form = RowValues::Form::Boxed;
  }

  RowValues& out_;
  std::size_t rows_;
  bool first_ = true;
};

}  // namespace

// Stops at the first listed row that fails and keeps the values before it. The error carries the
// position in `rows`, not the row number: for rows {4, 7, 9} with 7 failing, the result is one
// value and an error at position 1. Rows must ascend within a block, since the error cursor never
// goes back.
RowValues EvalCtx::eval_at(const Expr& expr, std::span<const std::int64_t> rows) {
  RowValues out;
  if (rows.empty()) return out;
  const NodePtr root = compile_expression(*this, expr).root;
  RowCollector collect(out, rows.size());
  std::vector<std::size_t> at;
  for_listed_blocks(*root, rows, [&](Block block, std::size_t i, std::size_t j, std::int64_t first) {
    at.clear();
    std::size_t e = 0;
    for (std::size_t p = i; p < j; ++p) {
      const auto k = static_cast<std::size_t>(rows[p] - first);
      while (e < block.errors.size() && block.errors[e].first < k) ++e;
      if (e < block.errors.size() && block.errors[e].first == k) {
        collect.take(block, at);
        out.error.emplace(p, std::move(block.errors[e].second));
        return false;
      }
      at.push_back(k);
    }
    collect.take(block, at);
    return true;
  });
  return out;
}

TqValue RowBlock::value(std::size_t k) const { return static_cast<const Block*>(block_)->value(k); }

// The binary search relies on errors sorted by offset. The pointer leads into the block and lasts
// no longer than it does.
const TaqlError* RowBlock::error(std::size_t k) const {
  const Errors& errors = static_cast<const Block*>(block_)->errors;
  const auto it = std::lower_bound(errors.begin(), errors.end(), k,
                                   [](const auto& entry, std::size_t row) { return entry.first < row; });
  return it != errors.end() && it->first == k ? &it->second : nullptr;
}

bool RowBlock::has_errors() const { return !static_cast<const Block*>(block_)->errors.empty(); }

// The view owns nothing: `evaluated` must point to a Block that outlives it.
RowBlock EvalCtx::row_view(const void* evaluated, std::int64_t first, std::size_t rows) {
  const Block& block = *static_cast<const Block*>(evaluated);
  RowBlock view;
  view.block_ = &block;
  view.first_ = first;
  view.rows_ = rows;
  // A constant block may store a single value for all its rows, so readers of the typed pointers
  // must check this flag before indexing by row.
  view.constant_ = block.constant;
  switch (block.kind) {
    case Block::Kind::Bool: view.kind_ = RowBlock::Kind::Bool; view.bools_ = block.b; break;
    case Block::Kind::Int: view.kind_ = RowBlock::Kind::Int; view.ints_ = block.i; break;
    case Block::Kind::Float: view.kind_ = RowBlock::Kind::Float; view.floats_ = block.f; break;
    default: view.kind_ = RowBlock::Kind::Values; break;
  }
  return view;
}

// `rows` must ascend, as its front and back are taken for the smallest and largest row. Blocks
// also cover unlisted rows in between: if a block held 100 rows, {3, 50, 250} would give rows 3 to
// 102, then row 250 alone.
void EvalCtx::eval_blocks(const Expr& expr, std::span<const std::int64_t> rows,
                          const std::function<bool(const RowBlock&)>& take) {
  if (rows.empty() || rows.front() < 0) return;
  const NodePtr root = compile_expression(*this, expr).root;
  const std::int64_t end = rows.back() + 1;
  std::size_t next = 0;
  while (next < rows.size()) {
    // The block starts at the next listed row and ends where kBlockRows or the last
    // listed row does, so that no block is evaluated for rows nobody asked for.
    const std::int64_t start = rows[next];
    const auto count = static_cast<std::size_t>(std::min(kBlockRows, end - start));
    const Block block = root->eval(start, count);
    // The block dies at the end of this pass, so `take` must copy whatever it wants to keep.
    if (!take(row_view(&block, start, count))) return;
    const std::int64_t block_end = start + static_cast<std::int64_t>(count);
    while (next < rows.size() && rows[next] < block_end) ++next;
  }
}

Status<TaqlError> EvalCtx::eval_table_blocks(const Expr& expr,
                                             const std::function<std::optional<TaqlError>(const RowBlock&)>& take) {
  return table_blocks(
      expr, [&](const Block& block, std::int64_t first, std::size_t rows) { return take(row_view(&block, first, rows)); },
      [] {}, [](Node&) {});
}

}  // namespace tavorine::taql
