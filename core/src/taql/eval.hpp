// Evaluation of TaQL expressions against one statement's source table.
//
// An `EvalCtx` holds the source table, its column index, the caller's tables for $N and
// a cache of whole columns: the first reference to a column reads it in one pass (the
// engine's raw road straight from the stored bytes when the column allows, else its
// column read) and keeps it in a compact typed form; later references of any row reuse
// it. `eval_row` evaluates an expression for one row; the operators (`eval_binary`,
// `like_in`, `compare`, `index_value`) and the function call path (`call_row`, then
// `scalar_func`) are shared with grouping, which evaluates operands over a group's rows.
//
// `eval_group` evaluates an expression over the rows of one group: aggregates reduce a
// cached column over the rows, everything else combines the operands' group values with
// the same operators and functions.
//
// `eval_rows`, `eval_where` and `eval_at` evaluate one expression for many rows at once:
// expressions over numeric and Bool scalar columns, array columns and literals run over
// blocks of rows on typed vectors, and every other node falls back to `eval_row` for
// that node only. Both roads give the same value, or the same error, for every row.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "taql/column_vector.hpp"
#include "taql/taql.hpp"
#include "taql/value.hpp"

namespace tavorine::taql {

// One column of the source table read whole. Numeric and Bool columns (scalars, and
// arrays of one fixed shape) keep their elements in one typed vector, `cell_elements`
// per row; other columns keep one value per row.
class ColumnValues {
 public:
  enum class Form : std::uint8_t { Boxed, Bool, Int, Float, Complex };
  using Storage = std::variant<std::vector<TqValue>, ColumnVector<std::uint8_t>, ColumnVector<std::int64_t>,
                               ColumnVector<double>, ColumnVector<std::complex<double>>>;

  ColumnValues(Storage data, std::size_t rows, std::size_t cell_elements, bool array)
      : data_(std::move(data)), rows_(rows), n_(cell_elements), array_(array) {}

  Form form() const { return static_cast<Form>(data_.index()); }
  std::size_t rows() const { return rows_; }
  // Elements per row of a typed column (1 for scalars).
  std::size_t cell_elements() const { return n_; }
  // Each row is a list (an array column).
  bool is_array() const { return array_; }
  // The cells' shape (NumPy order) that a typed array column's lists carry.
  void set_cell_shape(std::vector<std::uint32_t> shape) { cell_shape_ = std::move(shape); }
  const std::vector<std::uint32_t>& cell_shape() const { return cell_shape_; }
  // The value at a row; Int 0 at or beyond the last row.
  TqValue at(std::int64_t row) const;
  const Storage& storage() const { return data_; }

 private:
  Storage data_;
  std::size_t rows_;
  std::size_t n_;
  bool array_;
  std::vector<std::uint32_t> cell_shape_;
};

// The columns a context has read, by their position in the table: one slot per position
// up to the highest read, found without hashing (a statement reads few columns and looks
// them up at every reference). An empty slot is a column not read.
class ColumnCache {
 public:
  // The values of the column at `position`, or null when it has not been read.
  const ColumnValues* find(std::size_t position) const {
    return position < slots_.size() ? slots_[position].get() : nullptr;
  }
  bool contains(std::size_t position) const { return find(position) != nullptr; }
  // The slot of a position, made (empty) when the position is new.
  std::unique_ptr<ColumnValues>& operator[](std::size_t position) {
    if (position >= slots_.size()) slots_.resize(position + 1);
    return slots_[position];
  }

 private:
  std::vector<std::unique_ptr<ColumnValues>> slots_;
};

// The values of one expression at a list of rows (see `EvalCtx::eval_at`).
struct RowValues {
  enum class Form : std::uint8_t { Bool, Int, Float, Boxed };
  Form form = Form::Int;
  // Bool, Int and Float: one word per row, the Bool as 0 or 1, the Int as its two's
  // complement, the Float as its bit pattern (so equal words are equal values).
  std::vector<std::uint64_t> words;
  // Boxed: one value per row.
  std::vector<TqValue> boxed;
  // The first row (its position in the list) whose evaluation failed, and the error;
  // nothing is kept for that row and the rows after it.
  std::optional<std::pair<std::size_t, TaqlError>> error;

  // The value at a position. REQUIRES: a position before the failed one.
  TqValue at(std::size_t i) const;
};

// The rows of the table at which a condition holds, as bits (row r at bit r % 64 of
// word r / 64), and how many they are.
struct RowFlags {
  std::vector<std::uint64_t> bits;
  std::uint64_t count = 0;
};

struct GroupWork;
class ValueSet;

// Every group of a grouped statement: the rows of all groups back to back (group g at
// positions starts[g] .. starts[g + 1] of `rows`, each group in row order), and for each
// row of the selection the groups were made from (`selection`, ascending), its group
// (`group_of`; empty when `rows` is the selection itself). An empty `selection` beside
// a `group_of` is every row of the table, 0 .. group_of.size() - 1. The groups of fewer
// than 65536 groups may be given in 16 bits instead (`group_of16`, `group_of` empty).
struct GroupLayout {
  std::span<const std::int64_t> rows;
  std::span<const std::size_t> starts;
  std::span<const std::int64_t> selection;
  std::span<const std::uint32_t> group_of;
  std::span<const std::uint16_t> group_of16 = {};

  // The rows whose groups are given (0 when none are).
  std::size_t numbered() const { return group_of.empty() ? group_of16.size() : group_of.size(); }
  // f applied to a pointer to the groups, in whichever width they are given.
  template <class F>
  decltype(auto) with_group_of(F&& f) const {
    return group_of16.empty() ? f(group_of.data()) : f(group_of16.data());
  }
};

// Runs a subquery with the statement's $N tables; supplied by the SELECT executor.
using SubqueryRunner = std::function<TaqlOutcome<TaqlTable>(const Select&, TableList)>;

// The values of one expression over a stretch of consecutive rows, as the block
// evaluator made them: one typed vector (Bool bytes, Ints or Floats; `constant` when one
// value stands for every row) or values row by row, and the rows whose evaluation failed.
// Valid only during the call that hands it on.
class RowBlock {
 public:
  enum class Kind : std::uint8_t { Bool, Int, Float, Values };
  std::int64_t first() const { return first_; }
  std::size_t rows() const { return rows_; }
  Kind kind() const { return kind_; }
  bool constant() const { return constant_; }
  // The typed values (element k for row first() + k; element 0 when constant), null
  // for the other kinds.
  const std::uint8_t* bools() const { return bools_; }
  const std::int64_t* ints() const { return ints_; }
  const double* floats() const { return floats_; }
  // The value of row first() + k; meaningless where error(k) is not null.
  TqValue value(std::size_t k) const;
  // The failure of row first() + k, or null.
  const TaqlError* error(std::size_t k) const;
  bool has_errors() const;

 private:
  friend class EvalCtx;
  const void* block_ = nullptr;
  std::int64_t first_ = 0;
  std::size_t rows_ = 0;
  Kind kind_ = Kind::Values;
  bool constant_ = false;
  const std::uint8_t* bools_ = nullptr;
  const std::int64_t* ints_ = nullptr;
  const double* floats_ = nullptr;
};

class EvalCtx {
 public:
  EvalCtx(const table::Table& table, TableList tables);
  EvalCtx(const table::Table& table, TableList tables, SubqueryRunner runner);
  EvalCtx(const EvalCtx&) = delete;
  EvalCtx& operator=(const EvalCtx&) = delete;

  const table::Table& table() const { return *table_; }
  TableList tables() const { return tables_; }
  bool has_column(std::string_view name) const { return find_position(name).has_value(); }

  // The cached column `name` (exact name), read on first use. NoAttribute("table", name)
  // for an unknown name, Read for a failed read (nothing cached then). The column stays
  // at its address until the context goes.
  TaqlOutcome<const ColumnValues*> column(std::string_view name);
  // Whether the column `name` is in the cache already.
  bool cached(std::string_view name) const;
  // The stored cell, read directly; Eval "getcell {}[{}]: {}" when the read fails.
  TaqlOutcome<RecordValue> cell(std::string_view name, std::int64_t row) const;

  TaqlOutcome<TqValue> eval_row(const Expr& expr, std::int64_t row);
  // Or, And, comparisons and arithmetic at one row; both operands are evaluated.
  TaqlOutcome<TqValue> eval_binary(BinOp op, const Expr& left, const Expr& right, std::int64_t row);
  // LIKE/ILIKE, IN and ~ at one row.
  TaqlOutcome<TqValue> like_in(BinOp op, const Expr& left, const Expr& right, std::int64_t row);
  TaqlOutcome<TqValue> call_row(std::string_view name, std::span<const Expr> args, std::int64_t row);

  // The outcome of `expr` at each of the rows first .. first + count - 1 (none for a
  // negative first row or a range beyond the 64-bit row numbers).
  std::vector<TaqlOutcome<TqValue>> eval_rows(const Expr& expr, std::int64_t first, std::int64_t count);
  // Whether `expr` is truthy at each of those rows; the first row whose evaluation fails
  // gives the error (`TaqlError::at_row`).
  TaqlOutcome<std::vector<std::uint8_t>> eval_where(const Expr& expr, std::int64_t first, std::int64_t count);

  // `expr` at each of the rows (row numbers of the table; ascending rows are evaluated
  // in blocks), up to the first row whose evaluation fails.
  RowValues eval_at(const Expr& expr, std::span<const std::int64_t> rows);

  // `expr` at the rows first .. first + count - 1 as one typed column (Bool, Int64 or
  // Double: the types the values' cells take), written block by block into it; over
  // every row of a table, a stored scalar column the expression names is walked in
  // storage order instead of being read whole first. The first row whose evaluation
  // fails gives the error (`TaqlError::at_row`). Nothing when some block's values are not
  // all of one typed kind, or of another kind than the blocks before (`eval_at` answers
  // then). REQUIRES: 0 <= first, count >= 0, first + count within the table.
  std::optional<TaqlOutcome<TypedColumn>> eval_column(const Expr& expr, std::int64_t first, std::int64_t count);
  // The same at a list of rows, ascending, in their order (the failure is that of the
  // first listed row that fails).
  std::optional<TaqlOutcome<TypedColumn>> eval_column(const Expr& expr, std::span<const std::int64_t> rows);

  // Group evaluation: `expr` over one group of rows of the table (row numbers in
  // order). Aggregates (GSUM, GMEDIAN, ...) reduce a column over the rows; a plain column
  // gives its value at the group's first row (row 0 for an empty group); every other
  // node combines its operands' group values as row evaluation does.
  TaqlOutcome<TqValue> eval_group(const Expr& expr, std::span<const std::int64_t> group);
  // A call in group context: the aggregates, GCOUNT, GROWID and GAGGR, the row functions
  // at the group's first row, and any other function of its arguments' group values.
  TaqlOutcome<TqValue> call_group(std::string_view name, std::span<const Expr> args,
                                  std::span<const std::int64_t> group);
  // Names the group whose aggregate work (a column's numbers sorted) is kept and shared
  // between the expressions evaluated over it, until another group or none is named.
  // REQUIRES: the group's rows stay unchanged at that address while it is named.
  void share_group(std::span<const std::int64_t> group);
  // Names every group of the statement at once, so that an aggregate can sort the
  // numbers of all groups of a column in one pass instead of gathering each group's on
  // its own. `asked`: the expressions the statement evaluates over the groups; a column
  // whose sums and least and greatest numbers they both ask for is walked once for both.
  // REQUIRES: the spans stay unchanged while named; share_group({}) forgets them.
  void share_groups(const GroupLayout& layout, std::span<const Expr* const> asked = {});
  // The values of `expr` over each group g of `kept` of the layout `share_groups` named,
  // read from its `starts` and `group_of` alone (its row lists may be left out): for
  // GCOUNT, for the sums, means, least and greatest numbers of a scalar column, taken for
  // every group in one pass over it, and for the other aggregates that take a column's
  // numbers in order, over a scalar column sorted by group in one pass. Nothing for any
  // other expression or column, or when the column cannot be read so (evaluation group by
  // group then reports).
  std::optional<std::vector<TqValue>> group_values(const Expr& expr, std::span<const std::size_t> kept);

  // Evaluates `expr` over the blocks of rows that hold some of `rows` (ascending, not
  // negative) and hands each block to `take`; a block's values cover all its rows, listed
  // or not. Stops early when `take` answers false.
  void eval_blocks(const Expr& expr, std::span<const std::int64_t> rows,
                   const std::function<bool(const RowBlock&)>& take);
  // Evaluates `expr` over every row of the table in blocks of ascending rows and hands
  // each to `take`, whose error ends the walk and is returned. A stored scalar column the
  // expression names is walked in storage order, straight from its stored bytes, rather
  // than read whole first; should the storage refuse part way, the blocks come again
  // from the first row.
  Status<TaqlError> eval_table_blocks(const Expr& expr,
                                      const std::function<std::optional<TaqlError>(const RowBlock&)>& take);

  // The rows of the table at which `expr` is truthy, ascending: the same rows as
  // `eval_where` marks, collected without a mask of every row, or the same error. Row is
  // std::int64_t or std::uint64_t.
  template <class Row>
  TaqlOutcome<std::vector<Row>> where_rows(const Expr& expr);
  // How many rows of the table `expr` is truthy at: the size of `where_rows`, counted
  // without listing the rows, or the same error.
  TaqlOutcome<std::uint64_t> count_where(const Expr& expr);
  // The same rows as bits, with their count (`RowFlags`).
  TaqlOutcome<RowFlags> flag_where(const Expr& expr);
  // The position of a column that `where_rows` may walk in storage order instead of
  // reading it into the cache: a stored scalar column not cached yet.
  std::optional<std::size_t> streamed_column(std::string_view name) const;
  // The position of a column that block evaluations read a window of rows at a time
  // (`read_window`): a fixed-shape typed array column the context has not read whole.
  std::optional<std::size_t> windowed_column(std::string_view name) const;

  // How subqueries run; without one a subquery fails with Eval "subquery: no SELECT
  // executor".
  SubqueryRunner run_subquery;
  // The result of a subquery of this statement, run once: a subquery names no value of
  // the row it is evaluated at, so every row would get the same result.
  TaqlOutcome<TqValue> subquery_result(const Select& select);
  // The elements of an IN set that names no row, looked up instead of scanned, built on
  // first use and kept for the statement; null when some element depends on the row or
  // the elements are not all numbers or all texts. A failing subquery is the error.
  TaqlOutcome<const ValueSet*> value_set(const Expr::Set& set);

 private:
  TaqlOutcome<std::size_t> position(std::string_view name) const;
  // The evaluator's block (a blocks::Block) as a RowBlock. REQUIRES: the block outlives it.
  static RowBlock row_view(const void* block, std::int64_t first, std::size_t rows);
  // The walk of an expression over every row of the table in blocks that `where_rows`,
  // `count_where` and `eval_column` share (defined with them).
  // `rooted` sees each compiled form of the expression before its blocks are made.
  template <class Take, class Restart, class Rooted>
  Status<TaqlError> table_blocks(const Expr& expr, Take&& take, Restart&& restart, Rooted&& rooted);
  // The position of the column `name` (the last of that name), or nothing.
  std::optional<std::size_t> find_position(std::string_view name) const;
  TaqlOutcome<TqValue> eval_chain(const Expr& expr, std::int64_t row);
  TaqlOutcome<TqValue> group_agg(std::string_view name, std::span<const Expr> args,
                                 std::span<const std::int64_t> group);

  const table::Table* table_;
  TableList tables_;
  // The columns by name, made only for a table of more columns than a scan of their
  // names passes quickly; narrower tables are searched in their description.
  std::unordered_map<std::string_view, std::size_t> index_;
  ColumnCache cache_;
  // The work kept for the group `share_group` names (shared: defined with grouping).
  std::shared_ptr<GroupWork> group_work_;
  // The results of the subqueries run so far, by their place in the statement, each with
  // a copy of its statement: a context that outlives an expression may meet another
  // subquery at the same place.
  std::unordered_map<const Select*, std::pair<Select, std::shared_ptr<TaqlTable>>> subqueries_;
  // The IN sets built so far, by their place in the statement, each with a copy of its
  // items, as the subqueries are kept (null: not a constant set).
  std::unordered_map<const Expr::Set*, std::pair<std::vector<Expr>, std::shared_ptr<const ValueSet>>> value_sets_;
};

// A context over `table` with the caller's tables, whose subqueries run as SELECTs;
// reads only the column names.
EvalCtx row_ctx(const table::Table& table, TableList tables);

// ---------------------------------------------------------------------------------------
// Operators on values (the evaluators call these after evaluating the operands)

enum class Ordering : std::int8_t { Less = -1, Equal = 0, Greater = 1 };

// The total order ORDERBY uses; the comparison operators use `compare_values`. Texts
// come first (bytewise), then numbers by value (Bool as 0 or 1, integers against doubles
// exactly, -0.0 equal to 0.0, every NaN after every number and NaNs equal), then lists
// by length and lists of one length element by element (complex numbers by their real,
// then their imaginary part), subquery results by row count, and patterns, all equal.
Ordering compare(const TqValue& a, const TqValue& b);

// Whether the comparison operator `op` (Eq .. Ge) holds between two values: Bool, Int and
// Float compare as numbers (TRUE is 1; a NaN makes every operator but Ne false), texts
// bytewise; complex numbers (and a number against one) are equal or not part by part and
// have no order (Eval "complex values have no order: ..."); a text is unequal to a number.
// Eval "cannot compare {} with {}" naming both kinds for any other pair.
TaqlOutcome<bool> compare_values(BinOp::Kind op, const TqValue& a, const TqValue& b);
// Eq .. Ge of two values: a Bool by `compare_values`, or, with a list on either side,
// a list of Bools of its shape, element by element against a single value or a list of
// the same shape; Eval "cannot compare an array of shape {} with an array of shape {}"
// for lists of different shapes.
TaqlOutcome<TqValue> compare_operands(BinOp::Kind op, const TqValue& a, const TqValue& b);
// The truth of an operand of NOT, AND or OR (`op` names it in the message): a Bool, a
// number or a complex number that is not 0 (NaN is true), for AND and OR also a text that
// is not empty, as NumPy's logical functions have them. Eval "{op} needs Bool or numeric
// operands, got {}" for any other operand.
TaqlOutcome<bool> logical_truth(const TqValue& value, std::string_view op);
// The truth of the value of a condition (WHERE, HAVING): `TqValue::truthy`, but an array
// has none: Eval "the truth value of an array is ambiguous: ..." naming the condition and
// pointing to any() and all().
TaqlOutcome<bool> condition_truth(const TqValue& value, const Expr& condition);
// Or, And, Eq .. Ge, Add .. Mod applied to two values. Or and And take Bools and numbers
// (`logical_truth`), element by element with a list on either side as comparisons do.
TaqlOutcome<TqValue> binary_values(BinOp::Kind op, const TqValue& left, const TqValue& right);
// Unary minus and NOT.
TaqlOutcome<TqValue> unary_value(UnaryOp op, const TqValue& operand);
// LIKE/ILIKE of a value's text form against a pattern value; of a list, element by
// element, a list of Bools of its shape.
TaqlOutcome<TqValue> like_values(BinOp op, const TqValue& left, const TqValue& pattern);
// IN: whether some element equals the value as `=` has it (3 is 3.0, a NaN is never
// found, a complex number equals its parts); elements `=` cannot compare with the value (a
// text against a number) do not match. A list element stands for its elements, a
// subquery element for the values of its result column. A list on the left is looked up
// element by element: a list of Bools of its shape.
TaqlOutcome<TqValue> in_values(BinOp op, const TqValue& left, std::span<const TqValue> set);
// ~ and !~ of a value's text form against a text or pattern value; of a list, element by
// element, a list of Bools of its shape.
TaqlOutcome<TqValue> regex_values(BinOp op, const TqValue& left, const TqValue& pattern);
// base[index]: lists from 0 (negative from the end), subquery results by the first
// column's rows. An index out of range is an Eval error naming the index, `what` (the
// column indexed; "an array" when empty) and the shape, or the subquery's row count.
TaqlOutcome<TqValue> index_value(TqValue base, TqValue index, std::string_view what = {});

// ---------------------------------------------------------------------------------------
// Functions

// The scalar function library: `name` upper-cased, the arguments evaluated.
// UnknownColumnOrFunction for a name it does not know.
TaqlOutcome<TqValue> scalar_func(std::string_view name, std::vector<TqValue> args);

// ---------------------------------------------------------------------------------------
// Row ordering and selection

// Sorts `rows` (row numbers of the context's table) by the ORDERBY keys, stably: key
// values are computed once per row and key, then compared with `compare`; a DESC key
// reverses its own order only, rows equal in a key go by the next one, and rows equal in
// every key keep their order. The first key error is returned and
// `rows` is left as it was. REQUIRES: keys not empty.
Status<TaqlError> sort_rows(EvalCtx& ctx, std::vector<std::int64_t>& rows, std::span<const OrderKey> keys);

// The rows of the context's table a SELECT selects: those whose WHERE is truthy (a row
// whose condition fails is left out silently), ordered by ORDERBY, then cut by OFFSET and
// LIMIT (negative values count as 0). Only ORDERBY key errors are returned. The SELECT
// list, UNIQUE, GROUPBY, HAVING, INTO and FROM are not looked at.
TaqlOutcome<std::vector<std::int64_t>> select_rows(EvalCtx& ctx, const Select& select);

// The rows of `select_rows` as the unsigned numbers a reference table takes, made as
// such (no second list).
TaqlOutcome<std::vector<std::uint64_t>> select_row_numbers(EvalCtx& ctx, const Select& select);

// The rows `select_row_numbers` gives for a statement with a WHERE condition and neither
// ORDERBY, OFFSET nor LIMIT, as bits: 8 times fewer bytes than their numbers. The same
// error.
TaqlOutcome<RowFlags> where_flags(EvalCtx& ctx, const Expr& where);

// The same row numbers, in the same order, as the unsigned numbers a reference table takes.
std::vector<std::uint64_t> execute_row_order(std::vector<std::int64_t> rows);

// ---------------------------------------------------------------------------------------
// Grouping

// The result columns of a grouped SELECT (one with GROUPBY, or whose SELECT list uses an
// aggregate, which makes the whole selection one group): one list of cells per entry of
// `projection`, one cell per group that survives HAVING, ORDERBY, OFFSET and LIMIT.
TaqlOutcome<std::vector<std::vector<RecordValue>>> grouped_columns(EvalCtx& ctx, const Select& select,
                                                                  std::span<const ColumnEntry> projection);
// Whether the SELECT list calls an aggregate or group function (GSUM, GCOUNT, ...)
// outside a subquery.
bool uses_aggregate(const Select& select);

}  // namespace tavorine::taql
