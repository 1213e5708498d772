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
//
// This header is what the evaluator's files share: the block, the node interface and
// the factories of the nodes, and the walks of a compiled expression over blocks. Only
// the evaluator's own files include it.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "taql/eval_internal.hpp"

namespace tavorine::taql::blocks {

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
  // Cells of complex elements.
  ColumnVector<std::complex<double>> own_z;
  // Arr: rows first .. first + rows - 1 of a typed array column.
  const ColumnValues* column = nullptr;
  std::int64_t first = 0;
  // Arr: the column's elements are single-precision values widened as read, so that the
  // squares of their parts are exact doubles.
  bool single = false;
  std::vector<TqValue> boxed;
  // Cells: the elements' kind (Bool, Int, Float or Complex, in own_b, own_i, own_f or
  // own_z), the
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
      case ColumnValues::Form::Complex:
        list = TqArray(std::vector<std::complex<double>>(own_z.begin() + static_cast<std::ptrdiff_t>(from),
                                                         own_z.begin() + static_cast<std::ptrdiff_t>(to)));
        break;
      default: list = TqArray(std::vector<double>(f + from, f + to)); break;
    }
    if (cell_shape.size() > 1) list.set_shape(cell_shape);
    return list;
  }

  // A Cells block of `rows` cells of `n` elements of type T (uint8_t Bool, int64_t Int,
  // double Float, complex<double> Complex) of the shape, left unset.
  template <class T>
  static Block cells(std::size_t rows, std::size_t n, const std::vector<std::uint32_t>& shape) {
    Block out;
    if constexpr (std::is_same_v<T, std::complex<double>>) {
      out.own_z.resize(rows * n);
    } else {
      out = owned<T>(rows * n);
    }
    out.kind = Kind::Cells;
    out.rows = rows;
    out.n = n;
    out.cell_shape = shape;
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.cell_form = ColumnValues::Form::Bool;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      out.cell_form = ColumnValues::Form::Int;
    } else if constexpr (std::is_same_v<T, std::complex<double>>) {
      out.cell_form = ColumnValues::Form::Complex;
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
    out.data = x.cell_form == ColumnValues::Form::Bool      ? static_cast<const void*>(x.b)
               : x.cell_form == ColumnValues::Form::Int     ? static_cast<const void*>(x.i)
               : x.cell_form == ColumnValues::Form::Complex ? static_cast<const void*>(x.own_z.data())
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
    target_ = Target{Block::in_place<T>(column, 0).kind, column, column_first, count, 0};
  }
  // The same for a node that makes Float cells of `n` elements: `column` holds the
  // elements of `count` rows' cells.
  void write_cells_into(double* column, std::int64_t column_first, std::size_t count, std::size_t n) {
    target_ = Target{Block::Kind::Cells, column, column_first, count, n};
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
    const std::optional<std::size_t> offset = target_offset(Block::in_place<T>(nullptr, 0).kind, 0, first, rows);
    if (!offset) return Block::owned<T>(rows);
    return Block::in_place<T>(static_cast<T*>(target_.column) + *offset, rows);
  }
  // A block of `rows` Float cells of `n` elements of the shape for rows from `first` on:
  // in the column named by `write_cells_into` when it takes such cells, else of the
  // block's own.
  Block made_cells(std::int64_t first, std::size_t rows, std::size_t n, const std::vector<std::uint32_t>& shape) const {
    const std::optional<std::size_t> offset = target_offset(Block::Kind::Cells, n, first, rows);
    if (!offset) return Block::cells<double>(rows, n, shape);
    Block out = Block::cells<double>(0, n, shape);
    out.rows = rows;
    out.f = static_cast<double*>(target_.column) + *offset * n;
    return out;
  }

 private:
  struct Target {
    Block::Kind kind = Block::Kind::Boxed;
    void* column = nullptr;
    std::int64_t first = 0;
    std::size_t count = 0;
    std::size_t n = 0;  // elements a cell; 0 for values
  };
  // The row of the target at which rows first .. first + rows - 1 go, when it takes
  // values of the kind (cells of n elements); nothing for rows past the target (a walk
  // that went elsewhere than expected gets memory of its own).
  std::optional<std::size_t> target_offset(Block::Kind kind, std::size_t n, std::int64_t first,
                                           std::size_t rows) const {
    if (target_.column == nullptr || target_.kind != kind || target_.n != n || first < target_.first) {
      return std::nullopt;
    }
    const auto offset = static_cast<std::size_t>(first - target_.first);
    if (offset > target_.count || rows > target_.count - offset) return std::nullopt;
    return offset;
  }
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

// The double comparisons vectorise only with wider registers than the baseline offers,
// and the element kernels (amplitudes) run a third faster again on the widest: GCC
// builds them for each and picks one when the library loads.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define TV_WIDE_KERNEL __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define TV_WIDE_KERNEL
#endif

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

}  // namespace tavorine::taql::blocks

namespace tavorine::taql {

// The evaluator's files speak of blocks and nodes by their own names.
using namespace blocks;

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

}  // namespace tavorine::taql
