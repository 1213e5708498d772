// The compiler of the block evaluator: the tree of nodes of an expression, and the rows
// a block of it spans.
#include "taql/vector_block.hpp"

namespace tavorine::taql::blocks {

// ---- compilation -------------------------------------------------------------------

namespace {

class Compiler {
 public:
  explicit Compiler(EvalCtx& ctx) : ctx_(ctx) {}
  // References to the column that `slot` names read the walked block instead of the cache.
  Compiler(EvalCtx& ctx, StreamSlot& slot) : ctx_(ctx), slot_(&slot) {}
  // Whether the compiled expression reads the walked column.
  bool streams() const { return streams_; }
  // The rows a block of the compiled expression spans: fewer where it reads large array
  // cells a window at a time, so that a block's cells and what is made of them stay in
  // the core's cache between steps rather than going out to memory and back at each.
  // Never fewer than a window takes.
  std::int64_t block_rows() const {
    const auto rows = static_cast<std::int64_t>(kBlockElements / std::max<std::size_t>(widest_cell_, 1));
    return std::clamp(rows, kFewestCellRows, kBlockRows);
  }

  NodePtr compile(const Expr& expr) {
    if (const auto* n = expr.get_if<Expr::Int>()) return const_node(TqValue(n->value));
    if (const auto* n = expr.get_if<Expr::Float>()) return const_node(TqValue(n->value));
    if (const auto* n = expr.get_if<Expr::Str>()) return const_node(TqValue(n->value));
    if (const auto* n = expr.get_if<Expr::Name>()) {
      if (is_rowid(n->name)) return row_id_node();
      if (slot_ != nullptr && ctx_.streamed_column(n->name) == slot_->column) {
        streams_ = true;
        return stream_node(*slot_);
      }
      if (const auto position = ctx_.windowed_column(n->name)) {
        widest_cell_ = std::max(widest_cell_, cell_elements(stored_cell_shape(ctx_.table(), *position)));
        return window_node(ctx_, expr, *position);
      }
      return whole_column(ctx_, expr);
    }
    if (const auto* n = expr.get_if<Expr::Unary>()) {
      return unary_node(n->op, compile(*n->operand));
    }
    if (expr.get_if<Expr::Binary>()) return compile_binary(expr);
    if (const auto* n = expr.get_if<Expr::Index>()) {
      std::vector<NodePtr> index;
      index.push_back(compile(*n->index));
      return pair_node(BinOp{}, compile(*n->base), std::move(index), true,
                                        std::string(indexed_name(*n->base)));
    }
    if (const auto* n = expr.get_if<Expr::Call>()) {
      const std::string upper = upper_ascii(n->name);
      if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER") return row_id_node();
      if (upper == "ISCOLUMN" || upper == "ISKEYWORD") return row_node(ctx_, expr);
      std::vector<NodePtr> args;
      for (const Expr& a : n->args) args.push_back(compile(a));
      return call_node(upper, std::move(args));
    }
    return row_node(ctx_, expr);
  }

 private:
  // Binary operators; left-nested chains (a+b+c+...) are compiled with a loop.
  NodePtr compile_binary(const Expr& expr) {
    std::vector<const Expr::Binary*> chain;
    const Expr* e = &expr;
    while (const auto* b = e->get_if<Expr::Binary>()) {
      if (b->op.kind == BinOp::Kind::Like || b->op.kind == BinOp::Kind::In || b->op.kind == BinOp::Kind::Regex) break;
      chain.push_back(b);
      e = b->left.get();
    }
    if (chain.empty()) return compile_pattern_op(*e->get_if<Expr::Binary>());
    NodePtr first = compile(*e);
    std::vector<std::pair<BinOp::Kind, NodePtr>> rest;
    rest.reserve(chain.size());
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) rest.emplace_back((*it)->op.kind, compile(*(*it)->right));
    return binary_node(std::move(first), std::move(rest));
  }

  NodePtr compile_pattern_op(const Expr::Binary& b) {
    std::vector<NodePtr> right;
    if (b.op.kind == BinOp::Kind::In) {
      if (const auto* set = b.right->get_if<Expr::Set>()) {
        // A set that names no row is built once and looked up; a subquery of it that
        // fails is left to the row evaluation, which reports it at every row.
        if (const auto values = ctx_.value_set(*set); values && *values != nullptr) {
          return set_node(b.op, compile(*b.left), **values);
        }
        for (const Expr& item : set->items) right.push_back(compile(item));
      } else {
        right.push_back(compile(*b.right));
      }
    } else {
      right.push_back(compile(*b.right));
    }
    return pair_node(b.op, compile(*b.left), std::move(right), false, {});
  }

  static std::size_t cell_elements(const std::vector<std::uint32_t>& shape) {
    std::size_t n = 1;
    for (const std::uint32_t d : shape) n = d == 0 ? 0 : std::min<std::size_t>(n * d, kBlockElements);
    return n;
  }

  EvalCtx& ctx_;
  const StreamSlot* slot_ = nullptr;
  bool streams_ = false;
  // The most elements a cell of a column read a window at a time has.
  std::size_t widest_cell_ = 1;
};

}  // namespace

Compiled compile_expression(EvalCtx& ctx, const Expr& expr, StreamSlot* slot) {
  Compiler compiler = slot != nullptr ? Compiler(ctx, *slot) : Compiler(ctx);
  Compiled out;
  out.root = compiler.compile(expr);
  out.streams = compiler.streams();
  out.block_rows = compiler.block_rows();
  return out;
}

}  // namespace tavorine::taql::blocks
