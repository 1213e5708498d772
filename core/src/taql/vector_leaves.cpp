// The leaves of a compiled expression: constants, row numbers, columns read whole
// through the cache, walked in storage order or read a window of rows at a time, and the
// row evaluator for any expression the compiler does not know.
#include "taql/vector_block.hpp"

#include "panic.hpp"

namespace tavorine::taql::blocks {

namespace {

// ---- leaves ------------------------------------------------------------------------

class ConstNode final : public Node {
 public:
  explicit ConstNode(TqValue v) {
    if (const auto* b = v.get_if<bool>()) {
      block_ = Block::bools(1);
      block_.own_b[0] = *b ? 1 : 0;
    } else if (const auto* i = v.get_if<std::int64_t>()) {
      block_ = Block::ints(1);
      block_.own_i[0] = *i;
    } else if (const auto* f = v.get_if<double>()) {
      block_ = Block::floats(1);
      block_.own_f[0] = *f;
    } else {
      block_ = Block::of_values({std::move(v)}, true);
    }
    block_.constant = true;
  }
  Block eval(std::int64_t, std::size_t rows) override {
    Block out;
    out.kind = block_.kind;
    out.rows = rows;
    out.constant = true;
    out.b = block_.own_b.data();
    out.i = block_.own_i.data();
    out.f = block_.own_f.data();
    out.boxed = block_.boxed;
    return out;
  }

 private:
  Block block_;
};

class RowIdNode final : public Node {
 public:
  Block eval(std::int64_t first, std::size_t rows) override {
    Block out = Block::ints(rows);
    for (std::size_t k = 0; k < rows; ++k) out.own_i[k] = first + static_cast<std::int64_t>(k);
    return out;
  }
};

class ColumnNode final : public Node {
 public:
  explicit ColumnNode(const ColumnValues* column) : column_(column) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    Block out;
    out.rows = rows;
    const auto r = static_cast<std::size_t>(first);
    if (column_->form() == ColumnValues::Form::Boxed || r + rows > column_->rows()) {
      std::vector<TqValue> values;
      values.reserve(rows);
      for (std::size_t k = 0; k < rows; ++k) values.push_back(column_->at(first + static_cast<std::int64_t>(k)));
      return Block::of_values(std::move(values), false);
    }
    if (column_->is_array() || column_->form() == ColumnValues::Form::Complex) {
      out.kind = Block::Kind::Arr;
      out.column = column_;
      out.first = first;
      return out;
    }
    switch (column_->form()) {
      case ColumnValues::Form::Bool:
        out.kind = Block::Kind::Bool;
        out.b = std::get<1>(column_->storage()).data() + r;
        break;
      case ColumnValues::Form::Int:
        out.kind = Block::Kind::Int;
        out.i = std::get<2>(column_->storage()).data() + r;
        break;
      default:
        out.kind = Block::Kind::Float;
        out.f = std::get<3>(column_->storage()).data() + r;
        break;
    }
    return out;
  }

 private:
  const ColumnValues* column_;
};

class StreamNode final : public Node {
 public:
  explicit StreamNode(const StreamSlot& slot) : slot_(slot) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    // The walk evaluates the expression over exactly the block it hands on.
    TV_ASSERT(first == slot_.first && rows == slot_.rows);
    Block out;
    out.rows = rows;
    switch (slot_.form) {
      case ColumnValues::Form::Bool:
        out.kind = Block::Kind::Bool;
        out.b = static_cast<const std::uint8_t*>(slot_.values);
        break;
      case ColumnValues::Form::Int:
        out.kind = Block::Kind::Int;
        out.i = static_cast<const std::int64_t*>(slot_.values);
        break;
      default:
        out.kind = Block::Kind::Float;
        out.f = static_cast<const double*>(slot_.values);
        break;
    }
    return out;
  }

 private:
  const StreamSlot& slot_;
};

// Any expression the compiler does not know: the row evaluator, row by row.
class RowNode final : public Node {
 public:
  RowNode(EvalCtx& ctx, const Expr& expr) : ctx_(ctx), expr_(expr) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    Block out;
    out.rows = rows;
    out.boxed.reserve(rows);
    for (std::size_t k = 0; k < rows; ++k) {
      auto v = ctx_.eval_row(expr_, first + static_cast<std::int64_t>(k));
      if (v) {
        out.boxed.push_back(std::move(*v));
      } else {
        out.boxed.emplace_back();
        out.errors.emplace_back(k, std::move(v).error());
      }
    }
    return out;
  }

 private:
  EvalCtx& ctx_;
  const Expr& expr_;
};

// An array column read a window of rows at a time, as each block needs them, rather than
// whole into the cache: a statement over a large array column (a reduction such as
// any(FLAG)) holds one block of it. Blocks of a few rows (the rows of a group) are read
// through the cache, as is everything after a window the storage refuses, so that the
// whole column's read reports on its cells.
class WindowNode final : public Node {
 public:
  WindowNode(EvalCtx& ctx, const Expr& name, std::size_t position)
      : ctx_(ctx),
        name_(name),
        position_(position),
        single_(ctx.table().desc().columns[position].data_type == types::DataType::Complex) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    if (!whole_ && first >= 0 && rows >= static_cast<std::size_t>(kWindowFromRows)) {
      if (auto window = read_window(ctx_.table(), position_, static_cast<std::uint64_t>(first), rows)) {
        window_.emplace(std::move(*window));
        Block out;
        out.kind = Block::Kind::Arr;
        out.rows = rows;
        out.column = &*window_;
        out.first = 0;  // the window's first row is the block's
        out.single = single_;
        return out;
      }
    }
    if (!whole_) whole_ = whole_column(ctx_, name_);
    return whole_->eval(first, rows);
  }

  const float* stored_complex64(std::int64_t first, std::size_t rows, std::size_t& n,
                                const std::vector<std::uint32_t>*& shape) override {
    if (!single_ || whole_ || first < 0 || rows < static_cast<std::size_t>(kWindowFromRows)) return nullptr;
    if (stored_shape_.empty()) {
      stored_shape_ = stored_cell_shape(ctx_.table(), position_);
      stored_n_ = 1;
      for (const std::uint32_t d : stored_shape_) stored_n_ *= d;
      if (stored_shape_.empty() || stored_n_ == 0) return nullptr;
    }
    // The buffer is kept from block to block: its pages stay in place.
    stored_.resize(rows * stored_n_);
    if (!read_stored_cells(ctx_.table(), position_, static_cast<std::uint64_t>(first), rows, stored_.data())) {
      return nullptr;
    }
    n = stored_n_;
    shape = &stored_shape_;
    return reinterpret_cast<const float*>(stored_.data());
  }

 private:
  EvalCtx& ctx_;
  const Expr& name_;
  std::size_t position_;
  bool single_;
  // The stored cells `stored_complex64` read last, of stored_n_ elements of that shape.
  ColumnVector<std::complex<float>> stored_;
  std::vector<std::uint32_t> stored_shape_;
  std::size_t stored_n_ = 0;
  // The rows of the last block; valid while that block is used.
  std::optional<ColumnValues> window_;
  NodePtr whole_;
};

}  // namespace

NodePtr const_node(TqValue value) { return std::make_unique<ConstNode>(std::move(value)); }
NodePtr row_id_node() { return std::make_unique<RowIdNode>(); }
NodePtr stream_node(const StreamSlot& slot) { return std::make_unique<StreamNode>(slot); }
NodePtr row_node(EvalCtx& ctx, const Expr& expr) { return std::make_unique<RowNode>(ctx, expr); }

// A column read whole through the context's cache. A column that cannot be read is left
// to the row evaluator, which reports it (and tries the read again) at every row.
NodePtr whole_column(EvalCtx& ctx, const Expr& name) {
  if (auto column = ctx.column(name.get_if<Expr::Name>()->name)) return std::make_unique<ColumnNode>(*column);
  return row_node(ctx, name);
}

NodePtr window_node(EvalCtx& ctx, const Expr& name, std::size_t position) {
  return std::make_unique<WindowNode>(ctx, name, position);
}

}  // namespace tavorine::taql::blocks
