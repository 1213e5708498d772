// The block evaluator: one expression over many rows at once.
//
// The expression is compiled into a tree of nodes, each of which yields a `Block`: the
// values of a stretch of rows as one typed vector (Bool bytes, 64-bit integers, doubles),
// a view of an array column's rows, the typed array cells an element-wise operator or
// function made of them (one shape, a row's elements together), or boxed values; plus
// the rows whose evaluation failed, each with its error. Typed operands meet in typed
// loops; any other pairing applies the row evaluator's own operator functions to the
// values row by row, and a node the compiler does not know is evaluated by `eval_row` for
// each row. A row's error is the first in evaluation order (left operand, right operand,
// then the operator), as a row evaluation would stop at it; the evaluation of a row has
// no effects beyond the column cache, so evaluating operands after an error changes
// nothing.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "datafile.hpp"
#include "panic.hpp"
#include "quanta/calendar.hpp"
#include "taql/eval_internal.hpp"

namespace tavorine::taql {

namespace {

constexpr std::int64_t kBlockRows = 4096;
// The most array elements a block holds where its rows' cells are large (half of a
// core's own cache in doubles), and the fewest rows such a block spans: a read of fewer
// leaves the stored pages it touched mapped in the process.
constexpr std::size_t kBlockElements = std::size_t{1} << 17;
constexpr std::int64_t kFewestCellRows = 512;
// The fewest rows of a block that an array column is read a window at a time for.
constexpr std::int64_t kWindowFromRows = 256;
// The widest gap between two listed rows that one block spans.
constexpr std::int64_t kSkippedRows = 32;
// The most rows a selection reserves room for at once (1 GiB of row numbers).
constexpr std::int64_t kReservedRows = std::int64_t{1} << 27;

using Errors = std::vector<std::pair<std::size_t, TaqlError>>;

struct Block {
  // Cells: array cells of one shape that an operator made, `n` typed elements a row.
  enum class Kind : std::uint8_t { Bool, Int, Float, Arr, Boxed, Cells };
  Kind kind = Kind::Boxed;
  std::size_t rows = 0;
  // One value stands for every row.
  bool constant = false;
  // Typed values: a view (of the column cache or of the owned vectors below). Owned
  // values are left unset until a kernel writes them (a failed row's stays unset, as in
  // a column a root writes into).
  const std::uint8_t* b = nullptr;
  const std::int64_t* i = nullptr;
  const double* f = nullptr;
  ColumnVector<std::uint8_t> own_b;
  ColumnVector<std::int64_t> own_i;
  ColumnVector<double> own_f;
  // Arr: rows first .. first + rows - 1 of a typed array column.
  const ColumnValues* column = nullptr;
  std::int64_t first = 0;
  // Arr: the column's elements are single-precision values widened as read, so that the
  // squares of their parts are exact doubles.
  bool single = false;
  std::vector<TqValue> boxed;
  // Cells: the elements' kind (Bool, Int or Float, in own_b, own_i or own_f), the
  // elements a row, and the cells' shape (NumPy order; one axis when it has fewer than two).
  ColumnValues::Form cell_form = ColumnValues::Form::Float;
  std::size_t n = 0;
  std::vector<std::uint32_t> cell_shape;
  // Failed rows, ascending.
  Errors errors;

  bool typed() const { return kind == Kind::Bool || kind == Kind::Int || kind == Kind::Float; }
  std::size_t at(std::size_t k) const { return constant ? 0 : k; }

  TqValue value(std::size_t k) const {
    switch (kind) {
      case Kind::Bool: return b[at(k)] != 0;
      case Kind::Int: return i[at(k)];
      case Kind::Float: return f[at(k)];
      case Kind::Arr: return column->at(first + static_cast<std::int64_t>(k));
      case Kind::Boxed: return boxed[at(k)];
      case Kind::Cells: return cell_list(k);
    }
    return TqValue();
  }

  // Row k of a Cells block as the list a row evaluation gives.
  TqValue cell_list(std::size_t k) const {
    const std::size_t from = k * n, to = from + n;
    TqArray list;
    switch (cell_form) {
      case ColumnValues::Form::Bool: list = TqArray::bools(std::vector<std::uint8_t>(b + from, b + to)); break;
      case ColumnValues::Form::Int: list = TqArray(std::vector<std::int64_t>(i + from, i + to)); break;
      default: list = TqArray(std::vector<double>(f + from, f + to)); break;
    }
    if (cell_shape.size() > 1) list.set_shape(cell_shape);
    return list;
  }

  // A Cells block of `rows` cells of `n` elements of type T (uint8_t Bool, int64_t Int,
  // double Float) of the shape, left unset.
  template <class T>
  static Block cells(std::size_t rows, std::size_t n, const std::vector<std::uint32_t>& shape) {
    Block out = owned<T>(rows * n);
    out.kind = Kind::Cells;
    out.rows = rows;
    out.n = n;
    out.cell_shape = shape;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.cell_form = ColumnValues::Form::Bool;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out.cell_form = ColumnValues::Form::Int;
    } else {
      out.cell_form = ColumnValues::Form::Float;
    }
    return out;
  }

  // A block of `rows` owned values of one type (uint8_t Bool, int64_t Int, double Float).
  template <class T>
  static Block owned(std::size_t rows) {
    Block out;
    out.rows = rows;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.kind = Kind::Bool;
      out.own_b.resize(rows);
      out.b = out.own_b.data();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out.kind = Kind::Int;
      out.own_i.resize(rows);
      out.i = out.own_i.data();
    } else {
      out.kind = Kind::Float;
      out.own_f.resize(rows);
      out.f = out.own_f.data();
    }
    return out;
  }
  // A block of `rows` values of one type written at `at`, memory its maker owns.
  template <class T>
  static Block in_place(T* at, std::size_t rows) {
    Block out;
    out.rows = rows;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.kind = Kind::Bool;
      out.b = at;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out.kind = Kind::Int;
      out.i = at;
    } else {
      out.kind = Kind::Float;
      out.f = at;
    }
    return out;
  }
  // The typed values of a block made by `owned` or `in_place`, to be written.
  template <class T>
  T* values_to_write() {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      return const_cast<std::uint8_t*>(b);
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return const_cast<std::int64_t*>(i);
    } else {
      return const_cast<double*>(f);
    }
  }
  static Block bools(std::size_t rows) { return owned<std::uint8_t>(rows); }
  static Block ints(std::size_t rows) { return owned<std::int64_t>(rows); }
  static Block floats(std::size_t rows) { return owned<double>(rows); }
  static Block of_values(std::vector<TqValue> values, bool constant) {
    Block out;
    out.rows = values.size();
    out.boxed = std::move(values);
    out.constant = constant;
    return out;
  }
};

// Adds the failures of `later` to `out` (both ascending), keeping out's at rows both have.
inline void merge_into(Errors& out, const Errors& later) {
  if (later.empty()) return;
  if (out.empty()) {
    out = later;
    return;
  }
  Errors next;
  std::size_t a = 0, b = 0;
  while (a < out.size() || b < later.size()) {
    if (b == later.size() || (a < out.size() && out[a].first <= later[b].first)) {
      if (b < later.size() && out[a].first == later[b].first) ++b;
      next.push_back(std::move(out[a++]));
    } else {
      next.push_back(later[b++]);
    }
  }
  out = std::move(next);
}

// The errors of the operands in evaluation order, each row's first one kept.
inline Errors merged(std::span<const Block> operands) {
  Errors out;
  for (const Block& op : operands) merge_into(out, op.errors);
  return out;
}

// Adds an operator's error for row k unless an operand failed there. Rows come in
// ascending order from the kernels; `known` are the operands' failures.
class ErrorSink {
 public:
  explicit ErrorSink(Errors known) : known_(std::move(known)) {}
  bool failed(std::size_t k) {
    while (pos_ < known_.size() && known_[pos_].first < k) ++pos_;
    return pos_ < known_.size() && known_[pos_].first == k;
  }
  void add(std::size_t k, TaqlError e) {
    if (!failed(k)) added_.emplace_back(k, std::move(e));
  }
  Errors take() {
    merge_into(known_, added_);
    return std::move(known_);
  }

 private:
  Errors known_;
  Errors added_;
  std::size_t pos_ = 0;
};

// Calls f with the typed values of a block: a view of its type that reads row k, over a
// vector or, for a constant, one value (so that loops over it need no test per row).
template <class T>
struct Span {
  using Value = T;
  const T* p;
  T operator[](std::size_t k) const { return p[k]; }
};
template <class T>
struct Same {
  using Value = T;
  T v;
  T operator[](std::size_t) const { return v; }
};

template <class T, class F>
decltype(auto) with_typed(const T* p, bool constant, F&& f) {
  if (constant) return f(Same<T>{*p});
  return f(Span<T>{p});
}

template <class F>
decltype(auto) with_view(const Block& x, F&& f) {
  switch (x.kind) {
    case Block::Kind::Bool: return with_typed(x.b, x.constant, f);
    case Block::Kind::Int: return with_typed(x.i, x.constant, f);
    default: return with_typed(x.f, x.constant, f);
  }
}

template <class T>
bool truth(T v) {
  if constexpr (std::is_same_v<T, double>) {
    return v != 0.0;
  } else {
    return v != 0;
  }
}

// The typed elements of a block's array cells, all of one shape: a Cells block's, or
// those of the rows of an Arr block over a typed array column. Row k's n elements are at
// data + k * n.
struct CellsView {
  ColumnValues::Form form = ColumnValues::Form::Boxed;
  std::size_t n = 0;
  const void* data = nullptr;
  const std::vector<std::uint32_t>* shape = nullptr;

  // The shape as lists compare it: several axes, or none for one axis.
  std::span<const std::uint32_t> axes() const {
    return shape->size() > 1 ? std::span<const std::uint32_t>(*shape) : std::span<const std::uint32_t>();
  }
  bool same_shape(const CellsView& o) const { return n == o.n && std::ranges::equal(axes(), o.axes()); }
};

inline std::optional<CellsView> cells_of(const Block& x) {
  CellsView out;
  if (x.kind == Block::Kind::Cells) {
    out.form = x.cell_form;
    out.n = x.n;
    out.shape = &x.cell_shape;
    out.data = x.cell_form == ColumnValues::Form::Bool  ? static_cast<const void*>(x.b)
               : x.cell_form == ColumnValues::Form::Int ? static_cast<const void*>(x.i)
                                                        : static_cast<const void*>(x.f);
    return out;
  }
  if (x.kind != Block::Kind::Arr || !x.column->is_array()) return std::nullopt;
  const ColumnValues& c = *x.column;
  out.form = c.form();
  out.n = c.cell_elements();
  out.shape = &c.cell_shape();
  const auto base = static_cast<std::size_t>(x.first) * out.n;
  switch (c.form()) {
    case ColumnValues::Form::Bool: out.data = std::get<1>(c.storage()).data() + base; break;
    case ColumnValues::Form::Int: out.data = std::get<2>(c.storage()).data() + base; break;
    case ColumnValues::Form::Float: out.data = std::get<3>(c.storage()).data() + base; break;
    case ColumnValues::Form::Complex: out.data = std::get<4>(c.storage()).data() + base; break;
    default: return std::nullopt;
  }
  return out;
}

// Calls f with a pointer to the cells' elements in their type; false for a form without
// one (boxed values).
template <class F>
bool with_cells(const CellsView& c, F&& f) {
  switch (c.form) {
    case ColumnValues::Form::Bool: f(static_cast<const std::uint8_t*>(c.data)); return true;
    case ColumnValues::Form::Int: f(static_cast<const std::int64_t*>(c.data)); return true;
    case ColumnValues::Form::Float: f(static_cast<const double*>(c.data)); return true;
    case ColumnValues::Form::Complex: f(static_cast<const std::complex<double>*>(c.data)); return true;
    default: return false;
  }
}

// Element e of row k of an operand of an element-wise operator: of cells, or the row's
// single value.
template <class T>
struct CellAt {
  using Value = T;
  const T* p;
  std::size_t n;
  T operator()(std::size_t k, std::size_t e) const { return p[k * n + e]; }
};
template <class V>
struct RowAt {
  using Value = typename V::Value;
  V v;
  Value operator()(std::size_t k, std::size_t) const { return v[k]; }
};

// Calls f with the element accessor of an operand: cells, or a typed block's values.
// REQUIRES: the operand is cells of a real kind or a typed block.
template <class F>
void with_elements(const Block& x, const std::optional<CellsView>& c, F&& f) {
  if (c) {
    with_cells(*c, [&](const auto* p) {
      using T = std::remove_cvref_t<decltype(*p)>;
      if constexpr (!std::is_same_v<T, std::complex<double>>) f(CellAt<T>{p, c->n});
    });
    return;
  }
  with_view(x, [&](auto v) { f(RowAt<decltype(v)>{v}); });
}

class Node {
 public:
  virtual ~Node() = default;
  virtual Block eval(std::int64_t first, std::size_t rows) = 0;
  // Asks the node to write the values of type T it makes (and hands on) into `column`,
  // which holds `count` values of rows from `column_first` on, rather than into blocks of
  // its own: the root of a column written block by block, whose blocks then need no copy.
  // Only the values of the node's own last step go there, never an operand's.
  template <class T>
  void write_into(T* column, std::int64_t column_first, std::size_t count) {
    target_ = Target{Block::in_place<T>(column, 0).kind, column, column_first, count};
  }
  // The stored single-precision complex cells of rows first .. first + rows - 1 as they
  // lie (re, im after each other, `n` numbers a cell of the shape), valid until the next
  // evaluation, for a node that reads such a column a window at a time; null for any
  // other node or when the storage gives no window (the node's block reports then).
  virtual const float* stored_complex64(std::int64_t first, std::size_t rows, std::size_t& n,
                                        const std::vector<std::uint32_t>*& shape) {
    (void)first, (void)rows, (void)n, (void)shape;
    return nullptr;
  }

 protected:
  // A block of `rows` values of type T for rows from `first` on: in the column named by
  // `write_into` when it takes values of T, else of the block's own.
  template <class T>
  Block made(std::int64_t first, std::size_t rows) const {
    const Block::Kind kind = Block::in_place<T>(nullptr, 0).kind;
    if (target_.column == nullptr || target_.kind != kind || first < target_.first) return Block::owned<T>(rows);
    // Rows past the target (a walk that went elsewhere than expected) get memory of
    // their own.
    const auto offset = static_cast<std::size_t>(first - target_.first);
    if (offset > target_.count || rows > target_.count - offset) return Block::owned<T>(rows);
    return Block::in_place<T>(static_cast<T*>(target_.column) + offset, rows);
  }

 private:
  struct Target {
    Block::Kind kind = Block::Kind::Boxed;
    void* column = nullptr;
    std::int64_t first = 0;
    std::size_t count = 0;
  };
  Target target_;
};
using NodePtr = std::unique_ptr<Node>;

// The values of a column walked in storage order: the block the walk hands on at the
// moment, shared by every reference to the column in the expression.
struct StreamSlot {
  std::size_t column = 0;
  ColumnValues::Form form = ColumnValues::Form::Float;
  const void* values = nullptr;
  std::int64_t first = 0;
  std::size_t rows = 0;
};

// The nodes the compiler builds an expression of.
NodePtr const_node(TqValue value);
NodePtr row_id_node();
NodePtr stream_node(const StreamSlot& slot);
// Any expression the compiler does not know: the row evaluator, row by row.
NodePtr row_node(EvalCtx& ctx, const Expr& expr);
// A column read whole through the context's cache, or by the row evaluator when it
// cannot be read.
NodePtr whole_column(EvalCtx& ctx, const Expr& name);
// An array column read a window of rows at a time.
NodePtr window_node(EvalCtx& ctx, const Expr& name, std::size_t position);
NodePtr unary_node(UnaryOp op, NodePtr operand);
// A left-nested chain of operators: first, then each (operator, right operand).
NodePtr binary_node(NodePtr first, std::vector<std::pair<BinOp::Kind, NodePtr>> rest);
NodePtr set_node(BinOp op, NodePtr left, const ValueSet& set);
// LIKE, ~, IN and [...] (`index`, of the column named `indexed`).
NodePtr pair_node(BinOp op, NodePtr left, std::vector<NodePtr> right, bool index, std::string indexed);
NodePtr call_node(std::string name, std::vector<NodePtr> args);

// An expression compiled: its root, whether it reads the walked column of `slot`, and
// the rows a block of it spans.
struct Compiled {
  NodePtr root;
  bool streams = false;
  std::int64_t block_rows = 0;
};
// References to the column that `slot` names (if any) read the walked block instead of
// the cache.
Compiled compile_expression(EvalCtx& ctx, const Expr& expr, StreamSlot* slot = nullptr);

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

NodePtr const_node(TqValue value) { return std::make_unique<ConstNode>(std::move(value)); }
NodePtr row_id_node() { return std::make_unique<RowIdNode>(); }
NodePtr stream_node(const StreamSlot& slot) { return std::make_unique<StreamNode>(slot); }
NodePtr row_node(EvalCtx& ctx, const Expr& expr) { return std::make_unique<RowNode>(ctx, expr); }

// Applies a value function row by row to the operands' values; rows where an operand
// failed keep that failure.
template <class F>
Block per_row(std::span<const Block> operands, std::size_t rows, Errors known, F&& f) {
  ErrorSink sink(std::move(known));
  std::vector<TqValue> values;
  values.reserve(rows);
  std::vector<TqValue> args;
  for (std::size_t k = 0; k < rows; ++k) {
    if (sink.failed(k)) {
      values.emplace_back();
      continue;
    }
    args.resize(operands.size());  // f may take the values
    for (std::size_t a = 0; a < operands.size(); ++a) args[a] = operands[a].value(k);
    TaqlOutcome<TqValue> r = f(args);
    if (r) {
      values.push_back(std::move(*r));
    } else {
      values.emplace_back();
      sink.add(k, std::move(r).error());
    }
  }
  Block out = Block::of_values(std::move(values), false);
  out.errors = sink.take();
  return out;
}

// ---- operators ---------------------------------------------------------------------

class UnaryNode final : public Node {
 public:
  UnaryNode(UnaryOp op, NodePtr operand) : op_(op), operand_(std::move(operand)) {}
  Block eval(std::int64_t first, std::size_t rows) override {
    Block x = operand_->eval(first, rows);
    const bool numeric = x.kind == Block::Kind::Int || x.kind == Block::Kind::Float;
    if (op_ == UnaryOp::Not && x.typed()) {
      Block out = Block::bools(rows);
      with_view(x, [&](auto v) {
        for (std::size_t k = 0; k < rows; ++k) out.own_b[k] = !truth(v[k]);
      });
      out.errors = std::move(x.errors);
      return out;
    }
    if (op_ == UnaryOp::Not) {
      if (const auto c = cells_of(x); c && c->form != ColumnValues::Form::Complex) {
        Block out = Block::cells<std::uint8_t>(rows, c->n, *c->shape);
        with_elements(x, c, [&](auto e) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t j = 0; j < c->n; ++j) out.own_b[k * c->n + j] = !truth(e(k, j));
          }
        });
        out.errors = std::move(x.errors);
        return out;
      }
    }
    if (op_ == UnaryOp::Neg && numeric) {
      if (x.kind == Block::Kind::Int) {
        Block out = Block::ints(rows);
        ErrorSink sink(std::move(x.errors));
        for (std::size_t k = 0; k < rows; ++k) {
          if (__builtin_sub_overflow(std::int64_t{0}, x.i[x.at(k)], &out.own_i[k])) {
            sink.add(k, unary_value(op_, x.i[x.at(k)]).error());
          }
        }
        out.errors = sink.take();
        return out;
      }
      Block out = Block::floats(rows);
      for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = -x.f[x.at(k)];
      out.errors = std::move(x.errors);
      return out;
    }
    Errors known = std::move(x.errors);
    return per_row(std::span<const Block>(&x, 1), rows, std::move(known),
                   [&](std::vector<TqValue>& a) { return unary_value(op_, a[0]); });
  }

 private:
  UnaryOp op_;
  NodePtr operand_;
};

// The comparison of typed operands row by row, one operator per instance so that the
// loop vectorises.
template <BinOp::Kind Op, class A, class B>
[[gnu::always_inline]] inline void compare_kernel(A a, B b, std::size_t rows, std::uint8_t* out) {
  constexpr bool ints =
      !std::is_same_v<typename A::Value, double> && !std::is_same_v<typename B::Value, double>;
  for (std::size_t k = 0; k < rows; ++k) {
    if constexpr (ints) {
      const auto x = static_cast<std::int64_t>(a[k]), y = static_cast<std::int64_t>(b[k]);
      if constexpr (Op == BinOp::Kind::Eq) out[k] = x == y;
      if constexpr (Op == BinOp::Kind::Ne) out[k] = x != y;
      if constexpr (Op == BinOp::Kind::Lt) out[k] = x < y;
      if constexpr (Op == BinOp::Kind::Le) out[k] = x <= y;
      if constexpr (Op == BinOp::Kind::Gt) out[k] = x > y;
      if constexpr (Op == BinOp::Kind::Ge) out[k] = x >= y;
    } else {
      // Doubles, as IEEE compares them: a NaN on either side makes all but != false.
      const auto x = static_cast<double>(a[k]), y = static_cast<double>(b[k]);
      if constexpr (Op == BinOp::Kind::Eq) out[k] = x == y;
      if constexpr (Op == BinOp::Kind::Ne) out[k] = x != y;
      if constexpr (Op == BinOp::Kind::Lt) out[k] = x < y;
      if constexpr (Op == BinOp::Kind::Le) out[k] = x <= y;
      if constexpr (Op == BinOp::Kind::Gt) out[k] = x > y;
      if constexpr (Op == BinOp::Kind::Ge) out[k] = x >= y;
    }
  }
}

template <class A, class B>
[[gnu::always_inline]] inline void compare_rows(BinOp::Kind op, A a, B b, std::size_t rows, std::uint8_t* out) {
  switch (op) {
    case BinOp::Kind::Eq: return compare_kernel<BinOp::Kind::Eq>(a, b, rows, out);
    case BinOp::Kind::Ne: return compare_kernel<BinOp::Kind::Ne>(a, b, rows, out);
    case BinOp::Kind::Lt: return compare_kernel<BinOp::Kind::Lt>(a, b, rows, out);
    case BinOp::Kind::Le: return compare_kernel<BinOp::Kind::Le>(a, b, rows, out);
    case BinOp::Kind::Gt: return compare_kernel<BinOp::Kind::Gt>(a, b, rows, out);
    default: return compare_kernel<BinOp::Kind::Ge>(a, b, rows, out);
  }
}

// The double comparisons vectorise only with wider registers than the baseline offers,
// and the element kernels (amplitudes) run a third faster again on the widest: GCC
// builds them for each and picks one when the library loads.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TV_WIDE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TV_WIDE_KERNEL
#endif

template <class T>
[[gnu::always_inline]] inline void compare_pointers(BinOp::Kind op, const T* a, bool a_same, const T* b, bool b_same,
                                                    std::size_t rows, std::uint8_t* out) {
  if (a_same && b_same) return compare_rows(op, Same<T>{*a}, Same<T>{*b}, rows, out);
  if (a_same) return compare_rows(op, Same<T>{*a}, Span<T>{b}, rows, out);
  if (b_same) return compare_rows(op, Span<T>{a}, Same<T>{*b}, rows, out);
  return compare_rows(op, Span<T>{a}, Span<T>{b}, rows, out);
}

// The comparisons of numbers that conditions use most: Float against Float, Int against
// Int, and a Float against an Int literal (converted once, as the ordering converts it
// for every row). False for any other pairing.
TV_WIDE_KERNEL bool compare_numbers(BinOp::Kind op, const Block& a, const Block& b, std::size_t rows,
                                    std::uint8_t* out) {
  using K = Block::Kind;
  if (a.kind == K::Int && b.kind == K::Int) {
    compare_pointers(op, a.i, a.constant, b.i, b.constant, rows, out);
    return true;
  }
  double a_value = 0, b_value = 0;
  const double* pa = a.f;
  const double* pb = b.f;
  if (a.kind == K::Float && b.kind == K::Int && b.constant) {
    b_value = static_cast<double>(b.i[0]);
    pb = &b_value;
  } else if (a.kind == K::Int && a.constant && b.kind == K::Float) {
    a_value = static_cast<double>(a.i[0]);
    pa = &a_value;
  } else if (a.kind != K::Float || b.kind != K::Float) {
    return false;
  }
  compare_pointers(op, pa, a.constant, pb, b.constant, rows, out);
  return true;
}

// Float arithmetic of typed operands row by row, one operator per instance so that the
// loop vectorises; the remainder is the row evaluator's own.
template <BinOp::Kind Op, class A, class B>
[[gnu::always_inline]] inline void float_kernel(A a, B b, std::size_t rows, double* __restrict out) {
  for (std::size_t k = 0; k < rows; ++k) {
    const auto x = static_cast<double>(a[k]), y = static_cast<double>(b[k]);
    if constexpr (Op == BinOp::Kind::Add) out[k] = x + y;
    if constexpr (Op == BinOp::Kind::Sub) out[k] = x - y;
    if constexpr (Op == BinOp::Kind::Mul) out[k] = x * y;
    if constexpr (Op == BinOp::Kind::Div) out[k] = x / y;
  }
}

template <class A, class B>
void float_rows(BinOp::Kind op, A a, B b, std::size_t rows, double* out) {
  switch (op) {
    case BinOp::Kind::Add: return float_kernel<BinOp::Kind::Add>(a, b, rows, out);
    case BinOp::Kind::Sub: return float_kernel<BinOp::Kind::Sub>(a, b, rows, out);
    case BinOp::Kind::Mul: return float_kernel<BinOp::Kind::Mul>(a, b, rows, out);
    case BinOp::Kind::Div: return float_kernel<BinOp::Kind::Div>(a, b, rows, out);
    default:
      for (std::size_t k = 0; k < rows; ++k) out[k] = float_arith(op, static_cast<double>(a[k]), static_cast<double>(b[k]));
  }
}

void combine_flags(bool both, const std::uint8_t* __restrict a, const std::uint8_t* __restrict b,
                   std::uint8_t* __restrict out, std::size_t rows) {
  if (both) {
    for (std::size_t k = 0; k < rows; ++k) out[k] = a[k] & b[k];
  } else {
    for (std::size_t k = 0; k < rows; ++k) out[k] = a[k] | b[k];
  }
}

// A left-nested chain of logic, comparison and arithmetic operators (a+b+c+..., and a
// single operator as a chain of one): the operands are evaluated and combined in a loop,
// so that neither evaluating nor freeing a chain of any length recurses along it.
class BinaryNode final : public Node {
 public:
  BinaryNode(NodePtr first, std::vector<std::pair<BinOp::Kind, NodePtr>> rest)
      : first_(std::move(first)), rest_(std::move(rest)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    Block acc = first_->eval(first, rows);
    for (std::size_t step = 0; step < rest_.size(); ++step) {
      op_ = rest_[step].first;
      Block both[] = {std::move(acc), rest_[step].second->eval(first, rows)};
      // Only the last step's values may go where the node's owner wants them: the steps
      // before it make that step's operands.
      last_step_ = step + 1 == rest_.size();
      acc = combine(both, first, rows);
    }
    return acc;
  }

 private:
  Block combine(Block (&both)[2], std::int64_t first, std::size_t rows) {
    Errors known = merged(both);
    if (both[0].typed() && both[1].typed()) return typed(both[0], both[1], first, rows, known);
    if (auto out = over_cells(both[0], both[1], rows)) {
      out->errors = std::move(known);
      return std::move(*out);
    }
    return per_row(both, rows, std::move(known),
                   [&](std::vector<TqValue>& v) { return binary_values(op_, v[0], v[1]); });
  }

  bool comparison() const { return op_ >= BinOp::Kind::Eq && op_ <= BinOp::Kind::Ge; }

  // A comparison, AND or OR of real cells with cells of the same shape or with a typed
  // value per row, element by element as the row evaluation has it: Bools and integers
  // as integers, else as doubles. Nothing for any other pairing.
  std::optional<Block> over_cells(const Block& a, const Block& b, std::size_t rows) const {
    const bool logic = op_ == BinOp::Kind::And || op_ == BinOp::Kind::Or;
    if (!logic && !comparison()) return std::nullopt;
    const auto ca = cells_of(a), cb = cells_of(b);
    if (!ca && !cb) return std::nullopt;
    const auto real = [](const Block& x, const std::optional<CellsView>& c) {
      return c ? c->form != ColumnValues::Form::Complex : x.typed();
    };
    if (!real(a, ca) || !real(b, cb) || (ca && cb && !ca->same_shape(*cb))) return std::nullopt;
    const CellsView& shaped = ca ? *ca : *cb;
    const std::size_t n = shaped.n;
    Block out = Block::cells<std::uint8_t>(rows, n, *shaped.shape);
    std::uint8_t* to = out.own_b.data();
    with_elements(a, ca, [&](auto x) {
      with_elements(b, cb, [&](auto y) {
        using X = typename decltype(x)::Value;
        using Y = typename decltype(y)::Value;
        constexpr bool integers = !std::is_same_v<X, double> && !std::is_same_v<Y, double>;
        using C = std::conditional_t<integers, std::int64_t, double>;
        const auto each = [&](auto holds) {
          for (std::size_t k = 0; k < rows; ++k) {
            for (std::size_t e = 0; e < n; ++e) {
              to[k * n + e] = holds(static_cast<C>(x(k, e)), static_cast<C>(y(k, e)));
            }
          }
        };
        switch (op_) {
          case BinOp::Kind::And: each([](C p, C q) { return truth(p) && truth(q); }); break;
          case BinOp::Kind::Or: each([](C p, C q) { return truth(p) || truth(q); }); break;
          case BinOp::Kind::Eq: each([](C p, C q) { return p == q; }); break;
          case BinOp::Kind::Ne: each([](C p, C q) { return p != q; }); break;
          case BinOp::Kind::Lt: each([](C p, C q) { return p < q; }); break;
          case BinOp::Kind::Le: each([](C p, C q) { return p <= q; }); break;
          case BinOp::Kind::Gt: each([](C p, C q) { return p > q; }); break;
          default: each([](C p, C q) { return p >= q; }); break;
        }
      });
    });
    return out;
  }

  // The block of the step's values: where the node's owner wants them for the last step.
  template <class T>
  Block step_block(std::int64_t first, std::size_t rows) const {
    return last_step_ ? made<T>(first, rows) : Block::owned<T>(rows);
  }

  Block typed(const Block& a, const Block& b, std::int64_t first, std::size_t rows, Errors& known) {
    if (op_ == BinOp::Kind::And || op_ == BinOp::Kind::Or) {
      Block out = step_block<std::uint8_t>(first, rows);
      std::uint8_t* to = out.values_to_write<std::uint8_t>();
      if (a.kind == Block::Kind::Bool && b.kind == Block::Kind::Bool && !a.constant && !b.constant) {
        // Bool bytes hold 0 or 1: the bitwise operator is the logical one.
        combine_flags(op_ == BinOp::Kind::And, a.b, b.b, to, rows);
        out.errors = std::move(known);
        return out;
      }
      with_view(a, [&](auto x) {
        with_view(b, [&](auto y) {
          if (op_ == BinOp::Kind::And) {
            // Bitwise on purpose: both sides are cheap, and no branch per row.
            for (std::size_t k = 0; k < rows; ++k) to[k] = int{truth(x[k])} & int{truth(y[k])};
          } else {
            for (std::size_t k = 0; k < rows; ++k) to[k] = int{truth(x[k])} | int{truth(y[k])};
          }
        });
      });
      out.errors = std::move(known);
      return out;
    }
    if (comparison()) {
      // A Bool compares as the number 0 or 1.
      Block out = step_block<std::uint8_t>(first, rows);
      std::uint8_t* to = out.values_to_write<std::uint8_t>();
      if (!compare_numbers(op_, a, b, rows, to)) {
        with_view(a, [&](auto x) { with_view(b, [&](auto y) { compare_rows(op_, x, y, rows, to); }); });
      }
      out.errors = std::move(known);
      return out;
    }
    // Arithmetic: integers (Bool counting as 0 or 1) stay integers, else doubles.
    if (a.kind != Block::Kind::Float && b.kind != Block::Kind::Float) {
      Block out = step_block<std::int64_t>(first, rows);
      std::int64_t* to = out.values_to_write<std::int64_t>();
      ErrorSink sink(std::move(known));
      with_view(a, [&](auto x) {
        with_view(b, [&](auto y) {
          for (std::size_t k = 0; k < rows; ++k) {
            const auto p = static_cast<std::int64_t>(x[k]), q = static_cast<std::int64_t>(y[k]);
            bool overflow = false;
            switch (op_) {
              case BinOp::Kind::Add: overflow = __builtin_add_overflow(p, q, &to[k]); break;
              case BinOp::Kind::Sub: overflow = __builtin_sub_overflow(p, q, &to[k]); break;
              case BinOp::Kind::Mul: overflow = __builtin_mul_overflow(p, q, &to[k]); break;
              default: {
                auto r = integer_arith(op_, p, q);
                if (r) {
                  to[k] = *r->template get_if<std::int64_t>();
                } else {
                  sink.add(k, std::move(r).error());
                }
              }
            }
            if (overflow) [[unlikely]] sink.add(k, integer_arith(op_, p, q).error());
          }
        });
      });
      out.errors = sink.take();
      return out;
    }
    Block out = step_block<double>(first, rows);
    double* to = out.values_to_write<double>();
    with_view(a, [&](auto x) { with_view(b, [&](auto y) { float_rows(op_, x, y, rows, to); }); });
    out.errors = std::move(known);
    return out;
  }

  NodePtr first_;
  std::vector<std::pair<BinOp::Kind, NodePtr>> rest_;
  BinOp::Kind op_ = BinOp::Kind::Or;  // the operator being applied
  bool last_step_ = false;            // whether it is the chain's last
};

// IN over a set that names no row: the left side as a block, each value looked up.
class SetNode final : public Node {
 public:
  SetNode(BinOp op, NodePtr left, const ValueSet& set) : op_(op), left_(std::move(left)), set_(set) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    Block x = left_->eval(first, rows);
    const bool negated = op_.negated;
    if (set_.numbers() && x.typed()) {
      Block out = Block::bools(rows);
      with_view(x, [&](auto v) {
        for (std::size_t k = 0; k < rows; ++k) {
          bool found = false;
          if constexpr (std::is_same_v<typename decltype(v)::Value, double>) {
            found = set_.contains_float(v[k]);
          } else {
            found = set_.contains_int(static_cast<std::int64_t>(v[k]));
          }
          out.own_b[k] = found != negated;
        }
      });
      out.errors = std::move(x.errors);
      return out;
    }
    Errors known = std::move(x.errors);
    return per_row(std::span<const Block>(&x, 1), rows, std::move(known), [&](std::vector<TqValue>& v) -> TaqlOutcome<TqValue> {
      if (const auto found = set_.contains(v[0])) return *found != negated;
      return in_values(op_, v[0], set_.elements());
    });
  }

 private:
  BinOp op_;
  NodePtr left_;
  const ValueSet& set_;
};

// LIKE, ~, IN and [...]: both sides as blocks, the operator row by row.
class PairNode final : public Node {
 public:
  PairNode(BinOp op, NodePtr left, std::vector<NodePtr> right, bool index, std::string indexed = {})
      : op_(op), left_(std::move(left)), right_(std::move(right)), index_(index), indexed_(std::move(indexed)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    std::vector<Block> operands;
    operands.reserve(right_.size() + 1);
    operands.push_back(left_->eval(first, rows));
    for (const NodePtr& r : right_) operands.push_back(r->eval(first, rows));
    Errors known = merged(operands);
    if (index_) {
      return per_row(operands, rows, std::move(known),
                     [&](std::vector<TqValue>& v) { return index_value(std::move(v[0]), std::move(v[1]), indexed_); });
    }
    switch (op_.kind) {
      case BinOp::Kind::Like:
        return per_row(operands, rows, std::move(known),
                       [&](std::vector<TqValue>& v) { return like_values(op_, v[0], v[1]); });
      case BinOp::Kind::Regex:
        return per_row(operands, rows, std::move(known),
                       [&](std::vector<TqValue>& v) { return regex_values(op_, v[0], v[1]); });
      default:
        return per_row(operands, rows, std::move(known), [&](std::vector<TqValue>& v) -> TaqlOutcome<TqValue> {
          return in_values(op_, v[0], std::span<const TqValue>(v).subspan(1));
        });
    }
  }

 private:
  BinOp op_;
  NodePtr left_;
  std::vector<NodePtr> right_;
  bool index_;
  std::string indexed_;
};

NodePtr unary_node(UnaryOp op, NodePtr operand) { return std::make_unique<UnaryNode>(op, std::move(operand)); }
NodePtr binary_node(NodePtr first, std::vector<std::pair<BinOp::Kind, NodePtr>> rest) {
  return std::make_unique<BinaryNode>(std::move(first), std::move(rest));
}
NodePtr set_node(BinOp op, NodePtr left, const ValueSet& set) {
  return std::make_unique<SetNode>(op, std::move(left), set);
}
NodePtr pair_node(BinOp op, NodePtr left, std::vector<NodePtr> right, bool index, std::string indexed) {
  return std::make_unique<PairNode>(op, std::move(left), std::move(right), index, std::move(indexed));
}

// Function calls: ANY, ALL, NTRUE and NFALSE over typed array cells count the
// elements directly, the numeric statistics (SUM, MEDIAN, ...) read them, and AMPLITUDE,
// ABS, REAL, IMAG and PHASE of complex or Float cells make Float cells; the
// one-number functions (SQRT, LN, SIN, ...), SIGN, INT, ISNAN, ISINF, ISFINITE, POW, FMOD,
// ATAN2 and IIF run over typed numbers, and ABS, SQUARE, CUBE, CEIL, FLOOR and ROUND over
// typed Ints and Floats; every other call hands each row's argument values to the
// function library.
// The amplitudes of `count` complex numbers whose parts (re, im after each other) are
// single-precision values widened, correctly rounded: the squares of such parts are
// exact doubles, their sum is kept exactly as a pair (s, e), and the square root of s is
// corrected by the remainder s + e - r*r (r*r split exactly, with no fused multiply-add
// needed), which leaves it wrong only within 2^-50 of an ulp of a halfway point. Several
// times faster than a hypot call per element, and as exact; an infinite part gives
// infinity even beside a NaN, as hypot does. The cases are told apart by the bits and
// chosen by masks, with no branch (nor a comparison of doubles, which may trap), so that
// the loop vectorises.
template <class P>
[[gnu::always_inline]] inline void amplitudes_of(const P* __restrict parts, std::size_t count,
                                                 double* __restrict to) {
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  constexpr std::uint64_t kMagnitude = 0x7fffffffffffffff, kInfBits = 0x7ff0000000000000;
  for (std::size_t e = 0; e < count; ++e) {
    const double a = static_cast<double>(parts[2 * e]), b = static_cast<double>(parts[2 * e + 1]);
    const double x = a * a, y = b * b;
    const double s = x + y;
    const double bv = s - x;
    const double err = (x - (s - bv)) + (y - bv);
    const double r = std::sqrt(s);
    const double c = kSplit * r;
    const double hi = c - (c - r), lo = r - hi;
    const double p = r * r;
    const double q = ((hi * hi - p) + 2.0 * hi * lo) + lo * lo;
    const double fixed = r + (((s - p) - q) + err) / (2.0 * r);
    const std::uint64_t sb = std::bit_cast<std::uint64_t>(s);
    const std::uint64_t finite = -static_cast<std::uint64_t>(sb - 1 < kInfBits - 1);
    // Either part infinite, as a mask; both tests are taken, so the loop keeps no branch.
    const auto infinite = [](double part) {
      return static_cast<std::uint64_t>((std::bit_cast<std::uint64_t>(part) & kMagnitude) == kInfBits);
    };
    const std::uint64_t inf = -(infinite(a) | infinite(b));
    const std::uint64_t v = (std::bit_cast<std::uint64_t>(fixed) & finite) | (std::bit_cast<std::uint64_t>(r) & ~finite);
    const std::uint64_t out = (kInfBits & inf) | (v & ~inf);
    to[e] = std::bit_cast<double>(out);
  }
}
TV_WIDE_KERNEL void single_amplitudes(const double* __restrict parts, std::size_t count, double* __restrict to) {
  amplitudes_of(parts, count, to);
}
// The same from the stored parts themselves.
TV_WIDE_KERNEL void single_amplitudes(const float* __restrict parts, std::size_t count, double* __restrict to) {
  amplitudes_of(parts, count, to);
}

class CallNode final : public Node {
 public:
  CallNode(std::string name, std::vector<NodePtr> args) : name_(std::move(name)), args_(std::move(args)) {}

  Block eval(std::int64_t first, std::size_t rows) override {
    if (auto out = stored_parts(first, rows)) return std::move(*out);
    std::vector<Block> operands;
    operands.reserve(args_.size());
    for (const NodePtr& a : args_) operands.push_back(a->eval(first, rows));
    if (operands.size() == 1) {
      if (auto out = counted(operands[0], first, rows)) return std::move(*out);
      if (auto out = cell_stats(operands[0], rows)) return std::move(*out);
      if (auto out = complex_cells(operands[0], rows)) return std::move(*out);
      if (const DoubleFn f = unary_double_function(name_); f && operands[0].typed()) {
        Block out = made<double>(first, rows);
        double* to = out.values_to_write<double>();
        with_view(operands[0], [&](auto v) {
          for (std::size_t k = 0; k < rows; ++k) to[k] = f(static_cast<double>(v[k]));
        });
        out.errors = std::move(operands[0].errors);
        return out;
      }
      if (const auto g = int_float_function(name_); g && (operands[0].kind == Block::Kind::Int ||
                                                          operands[0].kind == Block::Kind::Float)) {
        return int_or_float(name_, *g, operands[0], rows);
      }
    }
    if (auto out = typed_call(operands, rows)) return std::move(*out);
    Errors known = merged(operands);
    return per_row(operands, rows, std::move(known),
                   [&](std::vector<TqValue>& v) { return scalar_func(name_, std::move(v)); });
  }

 private:
  // SIGN, INT, ISNAN, ISINF and ISFINITE of typed numbers, POW, FMOD and ATAN2 of two,
  // and IIF between two typed values of one kind; nothing for any other call.
  std::optional<Block> typed_call(std::vector<Block>& operands, std::size_t rows) const {
    if (!std::all_of(operands.begin(), operands.end(), [](const Block& b) { return b.typed(); })) return std::nullopt;
    const auto each = [&](Block out, auto f) {
      with_view(operands[0], [&](auto x) {
        for (std::size_t k = 0; k < rows; ++k) f(out, k, x[k]);
      });
      out.errors = merged(operands);
      return out;
    };
    if (operands.size() == 1) {
      if (name_ == "SIGN") {
        return each(Block::ints(rows), [](Block& out, std::size_t k, auto x) {
          if constexpr (std::is_same_v<decltype(x), std::int64_t>) {
            out.own_i[k] = (x > 0) - (x < 0);
          } else {
            const auto d = static_cast<double>(x);
            out.own_i[k] = d > 0 ? 1 : d < 0 ? -1 : 0;
          }
        });
      }
      if (name_ == "INT" || name_ == "INTEGER") {
        // An integer stays itself; a double is truncated, saturating.
        return each(Block::ints(rows), [](Block& out, std::size_t k, auto x) {
          if constexpr (std::is_same_v<decltype(x), double>) {
            out.own_i[k] = quanta::saturating_int(x);
          } else {
            out.own_i[k] = static_cast<std::int64_t>(x);
          }
        });
      }
      if (name_ == "ISNAN" || name_ == "ISINF" || name_ == "ISFINITE") {
        const bool nan = name_ == "ISNAN", inf = name_ == "ISINF";
        return each(Block::bools(rows), [&](Block& out, std::size_t k, auto x) {
          if constexpr (std::is_same_v<decltype(x), double>) {
            out.own_b[k] = nan ? std::isnan(x) : inf ? std::isinf(x) : std::isfinite(x);
          } else {
            out.own_b[k] = !nan && !inf;  // an Int or a Bool is finite
          }
        });
      }
      return std::nullopt;
    }
    if (operands.size() == 2) {
      double (*f)(double, double) = nullptr;
      if (name_ == "POW") f = [](double a, double b) { return std::pow(a, b); };
      if (name_ == "FMOD") f = [](double a, double b) { return std::fmod(a, b); };
      if (name_ == "ATAN2") f = [](double y, double x) { return std::atan2(y, x); };
      if (!f) return std::nullopt;
      Block out = Block::floats(rows);
      with_view(operands[0], [&](auto a) {
        with_view(operands[1], [&](auto b) {
          for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = f(static_cast<double>(a[k]), static_cast<double>(b[k]));
        });
      });
      out.errors = merged(operands);
      return out;
    }
    if (operands.size() == 3 && name_ == "IIF" && operands[1].kind == operands[2].kind) {
      Block out;
      switch (operands[1].kind) {
        case Block::Kind::Bool: out = Block::bools(rows); break;
        case Block::Kind::Int: out = Block::ints(rows); break;
        default: out = Block::floats(rows); break;
      }
      with_view(operands[0], [&](auto c) {
        with_view(operands[1], [&](auto a) {
          with_view(operands[2], [&](auto b) {
            for (std::size_t k = 0; k < rows; ++k) {
              const auto v = truth(c[k]) ? a[k] : b[k];
              if constexpr (std::is_same_v<decltype(v), const std::uint8_t>) {
                out.own_b[k] = v;
              } else if constexpr (std::is_same_v<decltype(v), const std::int64_t>) {
                out.own_i[k] = v;
              } else {
                out.own_f[k] = static_cast<double>(v);
              }
            }
          });
        });
      });
      out.errors = merged(operands);
      return out;
    }
    return std::nullopt;
  }

  static Block int_or_float(std::string_view name, const IntFloatFn& g, Block& x, std::size_t rows) {
    Block out = x.kind == Block::Kind::Int ? Block::ints(rows) : Block::floats(rows);
    if (x.kind == Block::Kind::Int) {
      ErrorSink sink(std::move(x.errors));
      for (std::size_t k = 0; k < rows; ++k) {
        const auto r = g.on_int(x.i[x.at(k)]);
        if (r) {
          out.own_i[k] = *r;
        } else {
          sink.add(k, scalar_func(name, {TqValue(x.i[x.at(k)])}).error());
        }
      }
      out.errors = sink.take();
      return out;
    } else {
      for (std::size_t k = 0; k < rows; ++k) out.own_f[k] = g.on_float(x.f[x.at(k)]);
    }
    out.errors = std::move(x.errors);
    return out;
  }

  // A numeric statistic of each cell of a typed array column or of typed cells an
  // operator made, read from the elements without building the cell's list.
  std::optional<Block> cell_stats(Block& x, std::size_t rows) const {
    if (!is_stat_name(name_) || name_ == "FRACTILE" || name_ == "ANY" || name_ == "ALL" || name_ == "NTRUE" ||
        name_ == "NFALSE") {
      return std::nullopt;
    }
    const auto c = cells_of(x);
    if (!c || c->n == 0 || c->form == ColumnValues::Form::Complex) return std::nullopt;
    const std::size_t n = c->n;
    // Every cell has n > 0 elements of one kind, so every row's value is of one kind.
    const bool all_int = c->form != ColumnValues::Form::Float;
    const bool int_result = all_int && (name_ == "MIN" || name_ == "MAX" || name_ == "SUM" || name_ == "SUMSQR" ||
                                        name_ == "PRODUCT");
    Block out = int_result ? Block::ints(rows) : Block::floats(rows);
    std::vector<double> scratch(n);
    std::vector<std::int64_t> integers(int_result ? n : 0);
    ErrorSink sink(std::move(x.errors));
    with_cells(*c, [&](const auto* elements) {
      using T = std::remove_cvref_t<decltype(*elements)>;
      if constexpr (!std::is_same_v<T, std::complex<double>>) {
        for (std::size_t k = 0; k < rows; ++k) {
          const T* cell = elements + k * n;
          if constexpr (std::is_same_v<T, double>) {
            if (name_ == "MEDIAN") {
              out.own_f[k] = median_in(std::span<const double>(cell, n));
              continue;
            }
          }
          if (int_result) {
            // Integers sum exactly, beyond the 53 bits of a double.
            std::transform(cell, cell + n, integers.begin(), [](auto e) { return static_cast<std::int64_t>(e); });
            auto v = *integer_stats(name_, integers);
            if (v) {
              out.own_i[k] = *v->template get_if<std::int64_t>();
            } else {
              sink.add(k, std::move(v).error());
            }
            continue;
          }
          std::transform(cell, cell + n, scratch.begin(), [](auto e) { return static_cast<double>(e); });
          out.own_f[k] = *number_stats(name_, scratch, all_int).get_if<double>();
        }
      }
    });
    out.errors = sink.take();
    return out;
  }

  // AMPLITUDE (AMPL, ABS), REAL, IMAG and PHASE (ARG) of complex or Float cells, element
  // by element into Float cells, by the rules of the function library (a real number
  // stays real: |x|, x, 0, the angle 0 or pi).
  std::optional<Block> complex_cells(Block& x, std::size_t rows) const {
    double (*on_complex)(std::complex<double>) = nullptr;
    double (*on_real)(double) = nullptr;
    const bool amplitude = name_ == "AMPLITUDE" || name_ == "AMPL" || name_ == "ABS";
    if (amplitude) {
      // hypot itself, to the last bit as the row evaluation gives it.
      on_complex = [](std::complex<double> z) { return std::hypot(z.real(), z.imag()); };
      on_real = [](double v) { return std::fabs(v); };
    } else if (name_ == "REAL") {
      on_complex = [](std::complex<double> z) { return z.real(); };
      on_real = [](double v) { return v; };
    } else if (name_ == "IMAG") {
      on_complex = [](std::complex<double> z) { return z.imag(); };
      on_real = [](double) { return 0.0; };
    } else if (name_ == "PHASE" || name_ == "ARG") {
      on_complex = [](std::complex<double> z) { return std::atan2(z.imag(), z.real()); };
      on_real = [](double v) { return std::atan2(0.0, v); };
    } else {
      return std::nullopt;
    }
    const auto c = cells_of(x);
    if (!c || (c->form != ColumnValues::Form::Complex && c->form != ColumnValues::Form::Float)) return std::nullopt;
    const std::size_t count = rows * c->n;
    Block out = Block::cells<double>(rows, c->n, *c->shape);
    double* to = out.own_f.data();
    if (c->form == ColumnValues::Form::Complex) {
      const auto* z = static_cast<const std::complex<double>*>(c->data);
      const auto* parts = reinterpret_cast<const double*>(z);
      if (name_ == "REAL" || name_ == "IMAG") {
        // The parts as they lie, without a call per element.
        const std::size_t part = name_ == "IMAG" ? 1 : 0;
        for (std::size_t e = 0; e < count; ++e) to[e] = parts[2 * e + part];
      } else if (amplitude && x.single) {
        single_amplitudes(parts, count, to);
      } else {
        for (std::size_t e = 0; e < count; ++e) to[e] = on_complex(z[e]);
      }
    } else {
      const auto* v = static_cast<const double*>(c->data);
      for (std::size_t e = 0; e < count; ++e) to[e] = on_real(v[e]);
    }
    out.errors = std::move(x.errors);
    return out;
  }

  // AMPLITUDE (AMPL, ABS), REAL and IMAG of a stored single-precision complex column
  // read a window at a time: straight from the stored parts into Float cells, without
  // widening the window to double first (the parts widen exactly as they are read).
  std::optional<Block> stored_parts(std::int64_t first, std::size_t rows) {
    if (args_.size() != 1) return std::nullopt;
    const bool amplitude = name_ == "AMPLITUDE" || name_ == "AMPL" || name_ == "ABS";
    if (!amplitude && name_ != "REAL" && name_ != "IMAG") return std::nullopt;
    std::size_t n = 0;
    const std::vector<std::uint32_t>* shape = nullptr;
    const float* parts = args_[0]->stored_complex64(first, rows, n, shape);
    if (parts == nullptr) return std::nullopt;
    const std::size_t count = rows * n;
    Block out = Block::cells<double>(rows, n, shape->size() > 1 ? *shape : std::vector<std::uint32_t>{});
    double* to = out.own_f.data();
    if (amplitude) {
      single_amplitudes(parts, count, to);
    } else {
      const std::size_t part = name_ == "IMAG" ? 1 : 0;
      for (std::size_t e = 0; e < count; ++e) to[e] = parts[2 * e + part];
    }
    return out;
  }

  std::optional<Block> counted(Block& x, std::int64_t first, std::size_t rows) const {
    const bool any = name_ == "ANY", all = name_ == "ALL", ntrue = name_ == "NTRUE", nfalse = name_ == "NFALSE";
    if (!(any || all || ntrue || nfalse)) return std::nullopt;
    const auto c = cells_of(x);
    if (!c || c->form == ColumnValues::Form::Complex) return std::nullopt;
    const std::size_t n = c->n;
    Block out = (any || all) ? made<std::uint8_t>(first, rows) : made<std::int64_t>(first, rows);
    std::uint8_t* flags = out.values_to_write<std::uint8_t>();
    std::int64_t* counts = out.values_to_write<std::int64_t>();
    with_cells(*c, [&](const auto* elements) {
      using T = std::remove_cvref_t<decltype(*elements)>;
      if constexpr (!std::is_same_v<T, std::complex<double>>) {
        for (std::size_t k = 0; k < rows; ++k) {
          const T* cell = elements + k * n;
          if (any || all) {
            flags[k] = any ? any_true(cell, n) : !any_false(cell, n);
          } else {
            const auto t = static_cast<std::int64_t>(count_true(cell, n));
            counts[k] = ntrue ? t : static_cast<std::int64_t>(n) - t;
          }
        }
      }
    });
    out.errors = std::move(x.errors);
    return out;
  }

  static bool any_true(const std::uint8_t* p, std::size_t n) {
    std::uint64_t acc = 0;
    std::size_t e = 0;
    for (; e + 8 <= n; e += 8) {
      std::uint64_t w;
      std::memcpy(&w, p + e, 8);
      acc |= w;
    }
    for (; e < n; ++e) acc |= p[e];
    return acc != 0;
  }
  template <class T>
  static bool any_true(const T* p, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      if (truth(p[e])) return true;
    }
    return false;
  }
  template <class T>
  static bool any_false(const T* p, std::size_t n) {
    for (std::size_t e = 0; e < n; ++e) {
      if (!truth(p[e])) return true;
    }
    return false;
  }
  template <class T>
  static std::size_t count_true(const T* p, std::size_t n) {
    std::size_t c = 0;
    for (std::size_t e = 0; e < n; ++e) c += truth(p[e]) ? 1 : 0;
    return c;
  }

  std::string name_;
  std::vector<NodePtr> args_;
};

NodePtr call_node(std::string name, std::vector<NodePtr> args) {
  return std::make_unique<CallNode>(std::move(name), std::move(args));
}

// ---- compilation -------------------------------------------------------------------

// A column read whole through the context's cache. A column that cannot be read is left
// to the row evaluator, which reports it (and tries the read again) at every row.
NodePtr whole_column(EvalCtx& ctx, const Expr& name) {
  if (auto column = ctx.column(name.get_if<Expr::Name>()->name)) return std::make_unique<ColumnNode>(*column);
  return row_node(ctx, name);
}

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

NodePtr window_node(EvalCtx& ctx, const Expr& name, std::size_t position) {
  return std::make_unique<WindowNode>(ctx, name, position);
}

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

Compiled compile_expression(EvalCtx& ctx, const Expr& expr, StreamSlot* slot) {
  Compiler compiler = slot != nullptr ? Compiler(ctx, *slot) : Compiler(ctx);
  Compiled out;
  out.root = compiler.compile(expr);
  out.streams = compiler.streams();
  out.block_rows = compiler.block_rows();
  return out;
}

// The rows of the next block of a walk with `remaining` rows left, `step` at a time. A
// tail too short for a window is not left on its own, which would have a column read
// whole for it: the block before it leaves that many rows more, or takes them.
inline std::int64_t block_span(std::int64_t step, std::int64_t remaining) {
  constexpr std::int64_t window = kWindowFromRows;
  if (remaining <= step || remaining - step >= window) return std::min(step, remaining);
  return remaining - window >= window ? remaining - window : remaining;
}

// Runs the compiled expression over the rows in blocks, handing each block on; `rooted`
// sees the compiled expression first.
template <class F, class Rooted>
void over_blocks(EvalCtx& ctx, const Expr& expr, std::int64_t first, std::int64_t count, F&& take, Rooted&& rooted) {
  if (count <= 0 || first < 0 || first > std::numeric_limits<std::int64_t>::max() - count) return;
  const Compiled compiled = compile_expression(ctx, expr);
  const NodePtr& root = compiled.root;
  rooted(*root);
  const std::int64_t step = compiled.block_rows;
  for (std::int64_t start = first, rows = 0; start - first < count; start += rows) {
    rows = block_span(step, first + count - start);
    take(root->eval(start, static_cast<std::size_t>(rows)), static_cast<std::size_t>(rows));
  }
}
template <class F>
void over_blocks(EvalCtx& ctx, const Expr& expr, std::int64_t first, std::int64_t count, F&& take) {
  over_blocks(ctx, expr, first, count, std::forward<F>(take), [](Node&) {});
}

}  // namespace

std::vector<TaqlOutcome<TqValue>> EvalCtx::eval_rows(const Expr& expr, std::int64_t first, std::int64_t count) {
  std::vector<TaqlOutcome<TqValue>> out;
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
    if (first_) {
      out_.form = form;
      first_ = false;
      if (form != RowValues::Form::Boxed) out_.words.reserve(rows_);
    } else if (form != out_.form && out_.form != RowValues::Form::Boxed) {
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

namespace {

// Evaluates the compiled expression over blocks that cover the listed rows and hands each
// to `take(block, i, j, first)`: the block of rows from `first` on holds the listed rows
// i .. j - 1. A block covers a stretch of ascending rows that spans fewer than kBlockRows
// rows, without wide gaps: a row between listed ones is evaluated for nothing, and an
// expression the row evaluator answers may cost much per row. Stops when `take` answers
// false.
template <class Take>
void for_listed_blocks(Node& root, std::span<const std::int64_t> rows, Take&& take) {
  std::size_t i = 0;
  while (i < rows.size()) {
    const std::int64_t first = rows[i];
    std::size_t j = i + 1;
    if (first >= 0) {
      while (j < rows.size() && rows[j] > rows[j - 1] && rows[j] - rows[j - 1] <= kSkippedRows &&
             rows[j] - first < kBlockRows) {
        ++j;
      }
    }
    const auto span = static_cast<std::size_t>(rows[j - 1] - first) + 1;
    if (!take(root.eval(first, span), i, j, first)) return;
    i = j;
  }
}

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
  // Has the root write the values of the block of rows from `first` on into a window of
  // the writer's own, when the column lies in a memory file: they go to the file from
  // there as they are, rather than through a block the root allocates and clears.
  void next_block(std::int64_t first) {
    if (!started_ || root_ == nullptr || out_.held.direct() != nullptr || kind_ == Block::Kind::Cells) return;
    window_.resize(static_cast<std::size_t>(kBlockRows));
    const auto rows = static_cast<std::size_t>(kBlockRows);
    switch (kind_) {
      case Block::Kind::Bool: root_->write_into(reinterpret_cast<std::uint8_t*>(window_.data()), first, rows); break;
      case Block::Kind::Int: root_->write_into(reinterpret_cast<std::int64_t*>(window_.data()), first, rows); break;
      default: root_->write_into(reinterpret_cast<double*>(window_.data()), first, rows); break;
    }
  }
  // The column, sealed; nothing when no block was written.
  std::optional<TypedColumn> take() && {
    if (!started_) return std::nullopt;
    out_.held.seal();
    return std::move(out_);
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
      if (std::uint8_t* own = out_.held.direct()) {
        T* to = reinterpret_cast<T*>(own) + at;
        if constexpr (std::is_same_v<decltype(v), Span<T>>) {
          if (v.p + offset(0) == to) return;  // written in place
        }
        put(to);
        return;
      }
      // A column in a memory file is written a block at a time: straight from the
      // block's values where they lie as the column holds them, else put together first.
      if constexpr (std::is_same_v<decltype(v), Span<T>>) {
        // Bool values the root wrote into the window are bytes 0 or 1 already.
        const bool in_window = reinterpret_cast<const void*>(v.p) == window_.data();
        if (contiguous && (in_window || !std::is_same_v<T, std::uint8_t>)) {
          out_.held.write(at * sizeof(T), v.p + offset(0), count * sizeof(T));
          return;
        }
      }
      staged_.resize((count * sizeof(T) + 7) / 8);
      T* to = reinterpret_cast<T*>(staged_.data());
      put(to);
      out_.held.write(at * sizeof(T), to, count * sizeof(T));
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
      out_ = TypedColumn::unset(cell_form_ == ColumnValues::Form::Bool  ? types::DataType::Bool
                                : cell_form_ == ColumnValues::Form::Int ? types::DataType::Int64
                                                                        : types::DataType::Double,
                                rows_, std::move(shape));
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
    const auto* from = static_cast<const std::uint8_t*>(cell_form_ == ColumnValues::Form::Bool  ? static_cast<const void*>(block.b)
                                                        : cell_form_ == ColumnValues::Form::Int ? static_cast<const void*>(block.i)
                                                                                                : static_cast<const void*>(block.f));
    if (std::uint8_t* own = out_.held.direct()) {
      if (contiguous) {
        std::memcpy(own + at * cell, from + offset(0) * cell, count * cell);
      } else {
        for (std::size_t p = 0; p < count; ++p) std::memcpy(own + (at + p) * cell, from + offset(p) * cell, cell);
      }
      return true;
    }
    if (contiguous) {
      out_.held.write(at * cell, from + offset(0) * cell, count * cell);
      return true;
    }
    for (std::size_t p = 0; p < count; ++p) out_.held.write((at + p) * cell, from + offset(p) * cell, cell);
    return true;
  }

  // Has the root write its values into the column, when the column is memory of its own.
  void point_root() {
    if (kind_ == Block::Kind::Cells) return;  // cells are copied from the root's blocks
    std::uint8_t* own = out_.held.direct();
    if (own == nullptr) return;
    switch (kind_) {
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
  // A block's values put together for a column in a memory file.
  ColumnVector<std::uint64_t> staged_;
  // The block of values the root writes for a column in a memory file.
  ColumnVector<std::uint64_t> window_;
};

}  // namespace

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
  if (untyped) return std::nullopt;
  if (failed) return TaqlOutcome<TypedColumn>(fail(std::move(*failed)));
  auto out = std::move(column).take();
  if (!out) return std::nullopt;
  return TaqlOutcome<TypedColumn>(std::move(*out));
}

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

// The column a condition can be evaluated over while it is walked in storage order: the
// first plain column reference, left operands first, that `streamable` gives a column
// for. Walked with an explicit stack, as conditions may nest deeply.
template <class Streamable>
std::optional<std::size_t> first_streamed_column(const Expr& expr, Streamable&& streamable) {
  std::vector<const Expr*> pending{&expr};
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* n = e->get_if<Expr::Name>(); n && !is_rowid(n->name)) {
      if (const auto column = streamable(n->name)) return column;
    }
    push_children(*e, pending);
  }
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

// Evaluates an expression over every row of the context's table in blocks and hands each
// block to `take(block, first, rows)`, which answers with the error that ends the walk or
// nothing; `restart()` is called when a walk in storage order is given up part way and
// the blocks come again from the first row. An expression over a stored scalar column is
// evaluated while the column is walked, straight from the mapped bytes, without reading
// the column whole first.
template <class Take, class Restart, class Rooted>
Status<TaqlError> EvalCtx::table_blocks(const Expr& expr, Take&& take, Restart&& restart, Rooted&& rooted) {
  const auto count = static_cast<std::int64_t>(std::min<std::uint64_t>(table_->nrow(), INT64_MAX));
  if (count == 0) return {};
  std::optional<TaqlError> failed;
  if (const auto column = first_streamed_column(expr, [&](const std::string& name) { return streamed_column(name); })) {
    StreamSlot slot;
    slot.column = *column;
    const Compiled compiled = compile_expression(*this, expr, &slot);
    const NodePtr& root = compiled.root;
    if (compiled.streams) {
      rooted(*root);
      const auto walked = walk_scalar_column(
          *table_, *column, static_cast<std::size_t>(kBlockRows),
          [&](std::int64_t first, std::size_t rows, ColumnValues::Form form, const void* values) {
            slot.form = form;
            slot.values = values;
            slot.first = first;
            slot.rows = rows;
            if (failed) return;
            Block block = root->eval(first, rows);
            failed = take(block, first, rows);
          });
      if (failed) return fail(std::move(*failed));
      if (walked) return {};
      // The storage refused part of the column: the whole condition again by the cache's
      // road, which decides what a read failure means for each row.
      restart();
    }
  }
  std::int64_t at = 0;
  over_blocks(
      *this, expr, 0, count,
      [&](Block block, std::size_t rows) {
        if (!failed) failed = take(block, at, rows);
        at += static_cast<std::int64_t>(rows);
      },
      rooted);
  if (failed) return fail(std::move(*failed));
  return {};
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
      column.next_block(start + static_cast<std::int64_t>(rows));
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
      column.next_block(start);
      Block block = root->eval(start, rows);
      failed = write(block, start, rows);
    }
  }
  if (untyped) return std::nullopt;
  if (failed) return TaqlOutcome<TypedColumn>(fail(std::move(*failed)));
  auto out = std::move(column).take();
  if (!out) return std::nullopt;
  return TaqlOutcome<TypedColumn>(std::move(*out));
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

TqValue RowBlock::value(std::size_t k) const { return static_cast<const Block*>(block_)->value(k); }

const TaqlError* RowBlock::error(std::size_t k) const {
  const Errors& errors = static_cast<const Block*>(block_)->errors;
  const auto it = std::lower_bound(errors.begin(), errors.end(), k,
                                   [](const auto& entry, std::size_t row) { return entry.first < row; });
  return it != errors.end() && it->first == k ? &it->second : nullptr;
}

bool RowBlock::has_errors() const { return !static_cast<const Block*>(block_)->errors.empty(); }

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
    RowBlock view;
    view.block_ = &block;
    view.first_ = start;
    view.rows_ = count;
    view.constant_ = block.constant;
    switch (block.kind) {
      case Block::Kind::Bool: view.kind_ = RowBlock::Kind::Bool; view.bools_ = block.b; break;
      case Block::Kind::Int: view.kind_ = RowBlock::Kind::Int; view.ints_ = block.i; break;
      case Block::Kind::Float: view.kind_ = RowBlock::Kind::Float; view.floats_ = block.f; break;
      default: view.kind_ = RowBlock::Kind::Values; break;
    }
    if (!take(view)) return;
    const std::int64_t block_end = start + static_cast<std::int64_t>(count);
    while (next < rows.size() && rows[next] < block_end) ++next;
  }
}

}  // namespace tavorine::taql
