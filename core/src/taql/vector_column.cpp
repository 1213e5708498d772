// An expression's values written into one typed result column, block by block: over
// listed rows, or over a stretch of rows (every row walked in storage order where the
// expression allows).
#include "taql/vector_block.hpp"

#include "panic.hpp"

namespace tavorine::taql {

namespace {

// Writes the values of typed blocks into one typed column, as long as every block is of
// one typed kind: Bool as bytes 0 or 1, Int as Int64, Float as Double, the types their
// cells take.
class ColumnWriter {
 public:
  explicit ColumnWriter(std::size_t rows) : rows_(rows) {}

  // Writes the values of the block's rows `first + k` for the listed rows (ascending, each
  // in the block) into the column's rows from `at` on; false (nothing written) when the
  // block is not typed or not of the kind of the blocks before it.
  bool write(const Block& block, std::span<const std::int64_t> listed, std::int64_t first, std::size_t at) {
    const auto from = static_cast<std::size_t>(listed.front() - first);
    const bool stretch = static_cast<std::size_t>(listed.back() - listed.front()) + 1 == listed.size();
    if (stretch) return write_at(block, at, listed.size(), true, [from](std::size_t p) { return from + p; });
    return write_at(block, at, listed.size(), false,
                    [&](std::size_t p) { return static_cast<std::size_t>(listed[p] - first); });
  }
  // The same for the block's rows `from` .. `from + count - 1`.
  bool write(const Block& block, std::size_t from, std::size_t count, std::size_t at) {
    return write_at(block, at, count, true, [from](std::size_t p) { return from + p; });
  }
  // Names the compiled expression whose blocks come next: once the kind of the values is
  // known, it writes them into the column itself (rows `first` on are the column's).
  void aim(Node& root, std::int64_t first) {
    root_ = &root;
    first_ = first;
    if (started_) point_root();
  }
  // The column, sealed, or the walk's error; nothing when a block was not typed
  // (`untyped`) or none was written.
  std::optional<TaqlOutcome<TypedColumn>> outcome(bool untyped, std::optional<TaqlError> failed) && {
    if (untyped) return std::nullopt;
    if (failed) return TaqlOutcome<TypedColumn>(fail(std::move(*failed)));
    if (!started_) return std::nullopt;
    out_.held.seal();
    return TaqlOutcome<TypedColumn>(std::move(out_));
  }

 private:
  // `contiguous`: offset(p) is offset(0) + p.
  template <class Offset>
  bool write_at(const Block& block, std::size_t at, std::size_t count, bool contiguous, Offset&& offset) {
    if (block.kind == Block::Kind::Cells || (started_ && kind_ == Block::Kind::Cells)) {
      return write_cells(block, at, count, contiguous, offset);
    }
    if (!block.typed() || (started_ && kind_ != block.kind)) return false;
    if (!started_) {
      started_ = true;
      kind_ = block.kind;
      out_ = TypedColumn::unset(block.kind == Block::Kind::Bool  ? types::DataType::Bool
                                : block.kind == Block::Kind::Int ? types::DataType::Int64
                                                                 : types::DataType::Double,
                                rows_);
      if (root_ != nullptr) point_root();
    }
    TV_ASSERT(at <= rows_ && count <= rows_ - at);
    if (count == 0) return true;
    with_view(block, [&](auto v) {
      using T = typename decltype(v)::Value;
      const auto put = [&](T* to) {
        for (std::size_t p = 0; p < count; ++p) {
          if constexpr (std::is_same_v<T, std::uint8_t>) {
            to[p] = v[offset(p)] != 0 ? 1 : 0;
          } else {
            to[p] = v[offset(p)];
          }
        }
      };
      T* to = reinterpret_cast<T*>(out_.held.direct()) + at;
      if constexpr (std::is_same_v<decltype(v), Span<T>>) {
        if (v.p + offset(0) == to) return;  // written in place
      }
      put(to);
    });
    return true;
  }

  // Cells of one kind and shape, as an array column of that shape: each row's elements
  // copied from the block (a stretch of rows at once).
  template <class Offset>
  bool write_cells(const Block& block, std::size_t at, std::size_t count, bool contiguous, Offset&& offset) {
    if (block.kind != Block::Kind::Cells) return false;
    if (!started_) {
      started_ = true;
      kind_ = Block::Kind::Cells;
      cell_form_ = block.cell_form;
      n_ = block.n;
      // A cell of one axis keeps its length as its shape.
      std::vector<std::uint32_t> shape = block.cell_shape.size() > 1
                                             ? block.cell_shape
                                             : std::vector<std::uint32_t>{static_cast<std::uint32_t>(block.n)};
      out_ = TypedColumn::unset(cell_form_ == ColumnValues::Form::Bool      ? types::DataType::Bool
                                : cell_form_ == ColumnValues::Form::Int     ? types::DataType::Int64
                                : cell_form_ == ColumnValues::Form::Complex ? types::DataType::DComplex
                                                                            : types::DataType::Double,
                                rows_, std::move(shape));
      if (root_ != nullptr) point_root();
    } else if (block.cell_form != cell_form_ || block.n != n_ ||
               !std::ranges::equal(block.cell_shape.size() > 1 ? std::span<const std::uint32_t>(block.cell_shape)
                                                               : std::span<const std::uint32_t>(),
                                   out_.cell_shape.size() > 1 ? std::span<const std::uint32_t>(out_.cell_shape)
                                                              : std::span<const std::uint32_t>())) {
      return false;
    }
    TV_ASSERT(at <= rows_ && count <= rows_ - at);
    if (count == 0 || n_ == 0) return true;
    const std::size_t width = out_.width(), cell = n_ * width;
    const auto* from = static_cast<const std::uint8_t*>(cells_of(block)->data);
    std::uint8_t* own = out_.held.direct();
    if (contiguous) {
      const std::uint8_t* stretch = from + offset(0) * cell;
      if (stretch != own + at * cell) std::memcpy(own + at * cell, stretch, count * cell);
    } else {
      for (std::size_t p = 0; p < count; ++p) std::memcpy(own + (at + p) * cell, from + offset(p) * cell, cell);
    }
    return true;
  }

  // Has the root write its values (its Float cells) into the column, so that its blocks
  // need no copy.
  void point_root() {
    std::uint8_t* own = out_.held.direct();
    switch (kind_) {
      case Block::Kind::Cells:
        if (cell_form_ == ColumnValues::Form::Float) {
          root_->write_cells_into(reinterpret_cast<double*>(own), first_, rows_, n_);
        }
        break;
      case Block::Kind::Bool: root_->write_into(own, first_, rows_); break;
      case Block::Kind::Int: root_->write_into(reinterpret_cast<std::int64_t*>(own), first_, rows_); break;
      default: root_->write_into(reinterpret_cast<double*>(own), first_, rows_); break;
    }
  }

  std::size_t rows_;
  Node* root_ = nullptr;
  std::int64_t first_ = 0;
  // The kind of the blocks, once the first is written.
  bool started_ = false;
  Block::Kind kind_ = Block::Kind::Boxed;
  // Cells: their elements' kind and count.
  ColumnValues::Form cell_form_ = ColumnValues::Form::Float;
  std::size_t n_ = 0;
  TypedColumn out_;
};

}  // namespace

std::optional<TaqlOutcome<TypedColumn>> EvalCtx::eval_column(const Expr& expr, std::span<const std::int64_t> rows) {
  if (rows.empty() || rows.front() < 0) return std::nullopt;
  const NodePtr root = compile_expression(*this, expr).root;
  ColumnWriter column(rows.size());
  std::optional<TaqlError> failed;
  bool untyped = false;
  for_listed_blocks(*root, rows, [&](Block block, std::size_t i, std::size_t j, std::int64_t first) {
    const auto listed = rows.subspan(i, j - i);
    for (std::size_t e = 0, p = 0; e < block.errors.size() && p < listed.size();) {
      const auto k = static_cast<std::size_t>(listed[p] - first);
      if (block.errors[e].first < k) {
        ++e;
      } else if (block.errors[e].first > k) {
        ++p;
      } else {
        failed = TaqlError::at_row(std::move(block.errors[e].second), listed[p]);
        return false;
      }
    }
    untyped = !column.write(block, listed, first, i);
    return !untyped;
  });
  return std::move(column).outcome(untyped, std::move(failed));
}

std::optional<TaqlOutcome<TypedColumn>> EvalCtx::eval_column(const Expr& expr, std::int64_t first, std::int64_t count) {
  if (count <= 0 || first < 0 || first > std::numeric_limits<std::int64_t>::max() - count) return std::nullopt;
  ColumnWriter column(static_cast<std::size_t>(count));
  // Set when a block is not typed: the walk ends there, and the row list's road answers.
  bool untyped = false;
  const auto write = [&](Block& block, std::int64_t start, std::size_t rows) -> std::optional<TaqlError> {
    if (!block.errors.empty()) {
      auto& [k, error] = block.errors.front();
      return TaqlError::at_row(std::move(error), start + static_cast<std::int64_t>(k));
    }
    if (column.write(block, 0, rows, static_cast<std::size_t>(start - first))) {
      return std::nullopt;
    }
    untyped = true;
    return TaqlError::eval("untyped block");  // only ends the walk; never reported
  };
  std::optional<TaqlError> failed;
  if (first == 0 && static_cast<std::uint64_t>(count) == table_->nrow()) {
    // Every row: the walk in storage order may serve it. A walk given up part way comes
    // again from the first row, writing the same rows over.
    if (auto walked = table_blocks(expr, write, [] {}, [&](Node& root) { column.aim(root, first); }); !walked) {
      failed = std::move(walked.error());
    }
  } else {
    const Compiled compiled = compile_expression(*this, expr);
    const NodePtr& root = compiled.root;
    column.aim(*root, first);
    const std::int64_t step = compiled.block_rows;
    for (std::int64_t start = first, span = 0; start - first < count && !failed; start += span) {
      span = block_span(step, first + count - start);
      const auto rows = static_cast<std::size_t>(span);
      Block block = root->eval(start, rows);
      failed = write(block, start, rows);
    }
  }
  return std::move(column).outcome(untyped, std::move(failed));
}

}  // namespace tavorine::taql
