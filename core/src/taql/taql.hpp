// taql/: the TaQL language, one file per stage (tokenize, parse_*, eval, vector_*,
// column, functions_*, select, group*, order, dml*, ddl*, show, result_table). This
// header is the contract (taql.cpp implements it), eval.hpp, dml.hpp and ddl.hpp the
// stages' own, *_internal.hpp what files of the folder share. May include values/,
// quanta/ and the table engine's public headers; never storage/, table/internal/ or ms.
//
// The TaQL front end: one statement's text in, an outcome or an error out.
//
// A statement is tokenized (`tokenize`) into a flat list of `Tok`; the tokenizer knows no
// keywords, and every parser step recognises the words it needs without regard to ASCII
// letter case. `Parser` is the cursor over that list: expressions parse into `Expr`
// trees, a SELECT into a `Select`. `execute_into` is the one door of a whole statement:
// it dispatches on the first word and answers with a `TaqlResult` or a `TaqlError`.
//
// What a caller may rely on:
// - A parse never reads past its token list and never recurses without bound: nesting of
//   parentheses, brackets, calls, IN sets, prefix operators and subqueries deeper than
//   `kMaxNesting` fails with the Parse error "expression nested too deeply". Long chains
//   of one level (1+1+...+1) are loops, not recursion; the trees they build are copied,
//   printed and freed without recursion along the chain.
// - Every statement refuses tokens left after it (one ";" allowed) before it resolves a
//   table or changes anything.
// - An `Expr` or `Select` is a plain value: children are owned, copies are deep, nothing
//   is shared or cyclic.
// - Nothing here keeps state between calls; a statement runs on the calling thread.
#pragma once

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "panic.hpp"
#include "result.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "taql/column_vector.hpp"
#include "taql/held_bytes.hpp"
#include "values/record.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::taql {

using record::RecordValue;
using record::TableRecord;

// ---------------------------------------------------------------------------------------
// Outcomes and errors

// A result column held as its values' bytes rather than as one value per row: what a
// projection evaluated column-wise gives, handed to the table writers (and to a reader
// of the whole column) as one block. `type` is a scalar type of fixed width (Bool a byte
// each, 0 or 1); the bytes are the values back to back in the host's byte order,
// aligned for their type. A reader may take a private copy of a large column without a
// copy (`HeldBytes`).
struct TypedColumn {
  types::DataType type = types::DataType::Int64;
  std::size_t rows = 0;
  // The shape of every cell of an array column (NumPy order, last axis fastest); empty for
  // a scalar column. A row's elements lie one after another.
  std::vector<std::uint32_t> cell_shape;
  HeldBytes held;

  // Whether a typed column holds values of `type`: Bool, the real and the complex types.
  static bool holds(types::DataType type);
  // A column of `rows` values (cells of `cell_shape`) of `type`, left unset. REQUIRES:
  // holds(type).
  static TypedColumn unset(types::DataType type, std::size_t rows, std::vector<std::uint32_t> cell_shape = {});
  // Bytes per value (per element of an array cell).
  std::size_t width() const;
  // Values per row: 1 for a scalar column.
  std::size_t cell_elements() const;
  std::size_t row_bytes() const { return width() * cell_elements(); }
  // Writes the values of every row through `fill(T* to, std::size_t first, std::size_t
  // count)`, which sets the values of rows first .. first + count - 1 at `to`, in one call
  // over the column's memory. Then seals it.
  // REQUIRES: T is the C++ type of `type`; a scalar column; not yet written.
  template <class T, class F>
  void fill(F&& fill_rows);

  std::span<const std::uint8_t> bytes() const { return held.bytes().first(rows * row_bytes()); }
  // The value at a row as a cell of `type` (an array of the cells' shape for an array
  // column). REQUIRES: row < rows.
  RecordValue at(std::size_t row) const;
};

// Calls f with a value of the C++ type in which a typed column holds values of `type`
// (Bool a byte, 0 or 1). REQUIRES: TypedColumn::holds(type).
template <class F>
decltype(auto) with_held_type(types::DataType type, F&& f) {
  using types::DataType;
  switch (type) {
    case DataType::Bool: return f(std::uint8_t{});
    case DataType::UChar: return f(std::uint8_t{});
    case DataType::Short: return f(std::int16_t{});
    case DataType::UShort: return f(std::uint16_t{});
    case DataType::Int: return f(std::int32_t{});
    case DataType::UInt: return f(std::uint32_t{});
    case DataType::Int64: return f(std::int64_t{});
    case DataType::Float: return f(float{});
    case DataType::Double: return f(double{});
    case DataType::Complex: return f(std::complex<float>{});
    case DataType::DComplex: return f(std::complex<double>{});
    default: break;
  }
  panic("a typed result column of type " + std::string(types::value_type_name(type)));
}

template <class T, class F>
void TypedColumn::fill(F&& fill_rows) {
  if (rows != 0) fill_rows(reinterpret_cast<T*>(held.direct()), std::size_t{0}, rows);
  held.seal();
}

// An in-memory result table: one column of cells per name, all of one length (the row
// count); a table without columns has no rows. A column may instead be held typed: then
// `typed[c]` holds its values and `columns[c]` is empty (`typed` is empty or has one
// entry per column).
struct TaqlTable {
  std::vector<std::string> colnames;
  std::vector<std::vector<RecordValue>> columns;
  std::vector<std::optional<TypedColumn>> typed;
  // Table keywords that travel with the result (the scratch table of the Python layer
  // takes them as its own).
  TableRecord source_keywords;

  std::size_t column_rows(std::size_t c) const {
    return c < typed.size() && typed[c] ? typed[c]->rows : columns[c].size();
  }
  std::size_t nrow() const { return columns.empty() ? 0 : column_rows(0); }
  // Turns every typed column into cells.
  void box_columns();
};

// The outcome of a statement: a result table, or the path of a table it created. A
// SELECT's result table may hold typed columns (`TaqlTable::box_columns` makes cells).
struct TaqlResult {
  struct Query {
    TaqlTable table;
  };
  struct Created {
    std::string path;
  };
  std::variant<Query, Created> outcome;

  static TaqlResult query(TaqlTable table) { return {Query{std::move(table)}}; }
  static TaqlResult created(std::string path) { return {Created{std::move(path)}}; }
  // The result table; null for Created.
  const TaqlTable* table() const;
  TaqlTable* table();
  // The created path; null for Query.
  const std::string* created_path() const;
};

// Debug form: Created("/tmp/t") with the path quoted; Query(TaqlTable { colnames: [...], .. }).
std::string debug_text(const TaqlResult& result);
// What a statement answered, for messages: "the table \"/tmp/t\" it created" or "a
// result of 3 rows".
std::string outcome_text(const TaqlResult& result);

// The seven kinds of failure. Inside the engine none has a text of its own beyond its
// payload; `display_text` gives the words the Python layer shows.
struct TaqlError {
  struct Parse {
    std::string message;
  };
  struct Eval {
    std::string message;
  };
  // A $N that names no given table; N as written (the first table is $1).
  struct BadTableIndex {
    std::uint64_t index;
  };
  struct UnknownColumnOrFunction {
    std::string name;
  };
  struct NoAttribute {
    std::string owner;
    std::string attribute;
  };
  struct Read {
    table::TableReadError error;
  };
  struct Write {
    table::WriteTableError error;
  };
  using Kind = std::variant<Parse, Eval, BadTableIndex, UnknownColumnOrFunction, NoAttribute,
                            Read, Write>;
  Kind kind;

  static TaqlError parse(std::string message) { return {Parse{std::move(message)}}; }
  static TaqlError eval(std::string message) { return {Eval{std::move(message)}}; }
  static TaqlError bad_table_index(std::uint64_t index) { return {BadTableIndex{index}}; }
  static TaqlError unknown_column_or_function(std::string name) {
    return {UnknownColumnOrFunction{std::move(name)}};
  }
  static TaqlError no_attribute(std::string owner, std::string attribute) {
    return {NoAttribute{std::move(owner), std::move(attribute)}};
  }
  // The failure of the evaluation at one row, which ends its statement: an Eval message
  // gets the row in front ("row 7: division by zero"); other kinds stay as they are.
  static TaqlError at_row(TaqlError error, std::int64_t row) {
    if (auto* eval = std::get_if<Eval>(&error.kind)) eval->message = "row " + std::to_string(row) + ": " + eval->message;
    return error;
  }
  TaqlError(Kind k) : kind(std::move(k)) {}  // NOLINT: built from its kinds
  TaqlError(table::TableReadError e) : kind(Read{std::move(e)}) {}   // NOLINT: TV_TRY wraps
  TaqlError(table::WriteTableError e) : kind(Write{std::move(e)}) {}  // NOLINT

  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }
  bool is_parse() const { return get_if<Parse>() != nullptr; }
  // The message of Parse and Eval; empty for the other kinds.
  const std::string& message() const;
  // "TaQL parse error: {}", "TaQL error: {}", "table $N references an out-of-range
  // table (got {})", "unknown column or function: {}", "attribute `{}` of {} does not
  // exist", or the wrapped read or write error's own text.
  std::string display_text() const;
};

template <class T>
using TaqlOutcome = Result<T, TaqlError>;

// Deeper nesting than this (parentheses, brackets, calls, IN sets, prefix operators,
// subqueries, and the groups of a regular expression) fails with `nested_too_deeply()`.
// A level of nesting costs the recursive-descent parser 4 to 6 KiB of stack (more under
// AddressSanitizer), so at the cap a parse stays within a 2 MiB thread stack, while far
// more nesting is allowed than any written query has.
inline constexpr int kMaxNesting = 256;
// Parse "expression nested too deeply".
TaqlError nested_too_deeply();

// ---------------------------------------------------------------------------------------
// Tokens

enum class TokKind : std::uint8_t { Ident, Int, Float, Str, Op };

// One token. `text` is the identifier as written, the string literal's content (quotes
// removed, doubled quotes undone), the operator's one to three characters, or, for
// numbers, their spelling in the statement. Numbers are never negative: a minus sign is
// its own Op. `begin`/`end` are byte offsets of the token in the statement (quotes
// included); they carry no meaning for equality or the debug form.
struct Tok {
  TokKind kind = TokKind::Op;
  std::string text;
  std::int64_t int_value = 0;
  double float_value = 0.0;
  std::size_t begin = 0;
  std::size_t end = 0;

  static Tok ident(std::string text);
  static Tok integer(std::int64_t value);
  static Tok floating(double value);
  static Tok str(std::string text);
  static Tok op(std::string text);

  bool is_ident() const { return kind == TokKind::Ident; }
  // An identifier equal to `upper_word` (upper-case ASCII) regardless of letter case.
  bool is_word(std::string_view upper_word) const;
  // An operator with exactly this text.
  bool is_op(std::string_view op_text) const { return kind == TokKind::Op && text == op_text; }
  // Kind and payload compared; positions ignored.
  bool operator==(const Tok& other) const;
};

// Ident("x"), Int(42), Float(2.5), Str("abc"), Op("<=").
std::string debug_text(const Tok& tok);
// The token as the statement spells it, in backticks (`SELECT`, `5000000000`, `'a b'`,
// `*`), or "the end of the statement" for none: what messages say they found.
std::string token_text(const Tok* tok);
// Several tokens as the statement spells them, blank-separated in one pair of backticks.
std::string tokens_text(std::span<const Tok> toks);
// [Op(";"), Ident("x")].
std::string debug_text(std::span<const Tok> toks);

// The tokens of the whole text, or Parse "unterminated string", "invalid number {}" or
// "unexpected character {} at position {}". Whitespace only gives an empty list.
TaqlOutcome<std::vector<Tok>> tokenize(std::string_view text);

// ---------------------------------------------------------------------------------------
// Expressions

enum class UnaryOp : std::uint8_t { Neg, Not };

struct BinOp {
  enum class Kind : std::uint8_t {
    Or, And, Eq, Ne, Lt, Le, Gt, Ge, Add, Sub, Mul, Div, Mod, Like, In, Regex
  };
  Kind kind = Kind::Or;
  // LIKE/ILIKE only.
  bool case_insensitive = false;
  // LIKE, IN and the regular-expression match only.
  bool negated = false;

  bool operator==(const BinOp&) const = default;
};

struct Select;
struct Expr;

// An owned child with value semantics (copies are deep). The deleter is taken where a
// value is boxed, so a Box of a type still incomplete (Expr holds Box<Select> before
// Select is defined) can be destroyed anywhere.
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(new T(std::move(value))), drop_(&drop) {}
  Box(const Box& other) : ptr_(other.ptr_ ? new T(*other.ptr_) : nullptr), drop_(&drop) {}
  Box(Box&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)), drop_(other.drop_) {}
  Box& operator=(const Box& other) {
    if (this != &other) *this = Box(other);
    return *this;
  }
  Box& operator=(Box&& other) noexcept {
    if (this != &other) {
      reset();
      ptr_ = std::exchange(other.ptr_, nullptr);
      drop_ = other.drop_;
    }
    return *this;
  }
  ~Box() { reset(); }

  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_; }
  const T* operator->() const { return ptr_; }
  T* get() { return ptr_; }
  const T* get() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

 private:
  static void drop(T* value) { delete value; }
  void reset() {
    if (ptr_) drop_(std::exchange(ptr_, nullptr));
  }

  T* ptr_ = nullptr;
  void (*drop_)(T*) = nullptr;
};

// One expression node. Kinds in order: Int (also TRUE/FALSE as 1/0), Float, Str, Name
// (a column or anything resolved by name), Call (name as written and arguments), Unary,
// Binary, Index (base and one index), Subquery (a whole SELECT), Set (the right side of
// IN).
struct Expr {
  struct Int {
    std::int64_t value;
  };
  struct Float {
    double value;
  };
  struct Str {
    std::string value;
  };
  struct Name {
    std::string name;
  };
  struct Call {
    std::string name;
    std::vector<Expr> args;
  };
  struct Unary {
    UnaryOp op;
    Box<Expr> operand;
  };
  struct Binary {
    BinOp op;
    Box<Expr> left;
    Box<Expr> right;
  };
  struct Index {
    Box<Expr> base;
    Box<Expr> index;
  };
  struct Subquery {
    Box<Select> select;
  };
  struct Set {
    std::vector<Expr> items;
  };
  using Node = std::variant<Int, Float, Str, Name, Call, Unary, Binary, Index, Subquery, Set>;
  Node node;

  Expr() : node(Int{0}) {}
  Expr(Node n) : node(std::move(n)) {}  // NOLINT: built from its kinds
  // Copies, comparisons and destruction walk the tree with an explicit stack, so a
  // chain of 10^5 operators costs heap, not call stack.
  Expr(const Expr& other);
  Expr(Expr&&) noexcept = default;
  Expr& operator=(const Expr& other);
  Expr& operator=(Expr&& other) noexcept;
  ~Expr();
  bool operator==(const Expr& other) const;

  static Expr integer(std::int64_t v) { return Node{Int{v}}; }
  static Expr floating(double v) { return Node{Float{v}}; }
  static Expr str(std::string v) { return Node{Str{std::move(v)}}; }
  static Expr name(std::string v) { return Node{Name{std::move(v)}}; }
  static Expr call(std::string name, std::vector<Expr> args) {
    return Node{Call{std::move(name), std::move(args)}};
  }
  static Expr unary(UnaryOp op, Expr operand) { return Node{Unary{op, Box<Expr>(std::move(operand))}}; }
  static Expr binary(BinOp op, Expr left, Expr right) {
    return Node{Binary{op, Box<Expr>(std::move(left)), Box<Expr>(std::move(right))}};
  }
  static Expr index(Expr base, Expr index) {
    return Node{Index{Box<Expr>(std::move(base)), Box<Expr>(std::move(index))}};
  }
  static Expr subquery(Select select);
  static Expr set(std::vector<Expr> items) { return Node{Set{std::move(items)}}; }

  template <class K>
  const K* get_if() const { return std::get_if<K>(&node); }
  template <class K>
  K* get_if() { return std::get_if<K>(&node); }
};

// Pushes the direct children of `expr` (not those inside a subquery) onto `out`, the
// last one first, so that a walk with an explicit stack visits them left to right.
void push_children(const Expr& expr, std::vector<const Expr*>& out);

// Int(3), Name("flag"), Call("max", [Name("a"), Int(1)]), Unary(Neg, Name("x")),
// Binary(Add, Name("a"), Int(1)), Binary(Like { case_insensitive: false, negated: true },
// ...), Index(Name("data"), Int(0)), Set([Int(1), Int(2)]), Subquery(Select { ... }).
std::string debug_text(const Expr& expr);
// The expression as a user writes it, for messages: a + b * (c - 1), GSUM(x), d[0],
// x IN [1, 2], s NOT LIKE 'a%', 'it''s'; a subquery as [SELECT ...].
std::string source_text(const Expr& expr);
std::string debug_text(UnaryOp op);
std::string debug_text(BinOp op);

// The value a literal stands for (SET keyword values): Int gives Int64, Float Double,
// Str String; anything else is Eval "expected a literal value in SET keyword".
TaqlOutcome<RecordValue> literal_value(const Expr& expr);

// ---------------------------------------------------------------------------------------
// Statements

struct OrderKey {
  Expr expr;
  bool desc = false;
  bool operator==(const OrderKey&) const = default;
};

// The table a statement names: a path, or $N as written (1 is the first table).
struct TableRef {
  struct Path {
    std::string path;
    bool operator==(const Path&) const = default;
  };
  struct Table {
    std::uint64_t index;
    bool operator==(const Table&) const = default;
  };
  std::variant<Path, Table> ref;

  static TableRef path(std::string p) { return {Path{std::move(p)}}; }
  static TableRef table(std::uint64_t n) { return {Table{n}}; }
  const std::string* as_path() const { return std::get_if<Path>(&ref) ? &std::get<Path>(ref).path : nullptr; }
  std::optional<std::uint64_t> as_index() const {
    if (const auto* t = std::get_if<Table>(&ref)) return t->index;
    return std::nullopt;
  }
  bool operator==(const TableRef&) const = default;
};

// One entry of a SELECT list: the expression and its AS name.
struct ColumnEntry {
  Expr expr;
  std::optional<std::string> name;
  bool operator==(const ColumnEntry&) const = default;
};

// One parsed SELECT statement; absent clauses are empty / nullopt.
struct Select {
  bool unique = false;
  // nullopt for *.
  std::optional<std::vector<ColumnEntry>> columns;
  TableRef table = TableRef::table(1);
  std::optional<Expr> where_;
  std::vector<OrderKey> orderby;
  std::vector<Expr> groupby;
  std::optional<Expr> having;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::optional<std::string> into;

  bool operator==(const Select&) const = default;
};

// Select { unique: false, columns: None, table: Table(1), where_: None, ... }.
std::string debug_text(const Select& select);

// The clause tail of UPDATE and DELETE.
struct Tail {
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
  std::vector<OrderKey> orderby;
  std::optional<Expr> where_;
  bool operator==(const Tail&) const = default;
};

// True for the 41 words that end an unquoted table path (compared lower-cased): as, or,
// asc, and, not, set, add, desc, from, into, drop, calc, show, help, ndim, where, limit,
// count, alter, table, shape, having, offset, unique, rename, remove, insert, update,
// delete, select, create, values, column, option, maxlen, orderby, groupby, keyword,
// comment, keywords, droptable.
bool is_clause_word(std::string_view word);

// The cursor over one statement's tokens. Parsers move it forward only (the comparison
// level looks ahead and puts it back).
class Parser {
 public:
  explicit Parser(std::vector<Tok> tokens) : tokens_(std::move(tokens)) {}

  // The token at the position, without taking it; null at the end.
  const Tok* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  // The token at the position, copied, and the position moved past it; nullopt (and no
  // move) at the end.
  std::optional<Tok> next();
  std::size_t position() const { return pos_; }
  bool at_end() const { return pos_ >= tokens_.size(); }
  // The tokens from the position to the end.
  std::span<const Tok> remaining() const;

  // The identifier's text, or Parse "expected identifier, found {}".
  TaqlOutcome<std::string> expect_ident();
  // Takes the operator `op`, or Parse "expected `{}`, found {}".
  Status<TaqlError> expect_op(std::string_view op);

  // Expression levels, loosest first.
  TaqlOutcome<Expr> parse_or();
  TaqlOutcome<Expr> parse_and();
  TaqlOutcome<Expr> parse_cmp();
  TaqlOutcome<Expr> parse_add();
  TaqlOutcome<Expr> parse_mul();
  TaqlOutcome<Expr> parse_unary();
  TaqlOutcome<Expr> parse_postfix();

  // A SELECT statement from the word SELECT; stops at the first token that starts no
  // clause and leaves it for the caller.
  TaqlOutcome<Select> parse_select();
  // expr [AS name] {, expr [AS name]}.
  TaqlOutcome<std::vector<ColumnEntry>> parse_column_list();

  // One WHERE, ORDERBY / ORDER [BY], LIMIT or OFFSET clause of an UPDATE or DELETE tail
  // at the position, taken into `tail`; false (nothing taken) when none stands there.
  TaqlOutcome<bool> parse_tail_clause(Tail& tail);

  // Inside the parsers' recursion a failure is only its Parse message: a TaqlError is
  // hundreds of bytes, and every level's frame would hold several.
  template <class T>
  using Step = Result<T, std::string>;
  // The Parse error of a failed step.
  template <class T>
  static TaqlOutcome<T> lift(Step<T> step) {
    if (!step) return fail(TaqlError::parse(std::move(step.error())));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }

  // Steps over one ";" and then fails with Parse "trailing tokens after query: {}" when
  // any token is left. Every statement ends with this check.
  Status<TaqlError> expect_end();

 private:
  friend class NestingGuard;
  Step<std::string> ident();
  Step<void> op(std::string_view op);
  Step<Expr> or_level();
  Step<Expr> and_level();
  Step<Expr> cmp_level();
  Step<Expr> add_level();
  Step<Expr> mul_level();
  Step<Expr> unary_level();
  Step<Expr> postfix_level();
  Step<Expr> primary();
  [[gnu::noinline]] Step<Expr> call(const std::string& name);
  [[gnu::noinline]] Step<Expr> subquery();
  Step<Select> select_statement();
  Step<std::vector<ColumnEntry>> column_list();
  Step<std::vector<OrderKey>> order_keys();
  // Handles one of the clauses WHERE, ORDERBY/ORDER [BY], LIMIT, OFFSET (and, for a
  // SELECT, HAVING and GROUPBY) at the position; false when none stands there.
  Step<bool> clause(std::optional<Expr>& where_, std::vector<OrderKey>& orderby,
                    std::optional<std::int64_t>& limit, std::optional<std::int64_t>& offset,
                    Select* select);

  std::vector<Tok> tokens_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// $N (TableRef::Table) or a path (parse_table_path).
TaqlOutcome<TableRef> parse_table_ref(Parser& parser);
// A table path: a string literal whole, or one unbroken stretch of identifiers, integers
// and the characters - . / : ending before a clause word; trailing slashes removed.
TaqlOutcome<std::string> parse_table_path(Parser& parser);
// The WHERE / ORDERBY / LIMIT / OFFSET tail of UPDATE and DELETE.
TaqlOutcome<Tail> parse_tail(Parser& parser);

// Tokenizes and parses a whole SELECT statement, refusing trailing tokens.
TaqlOutcome<Select> parse_select_statement(std::string_view text);

// True when the SELECT list keeps the source columns: * , or every column of `columns`
// once, in order, as a bare name (byte-exact) without an alias.
bool identity_projection(const Select& select, std::span<const tabledesc::ColumnDesc> columns);

// The table that $N names, or BadTableIndex when the list has no N-th table.
TaqlOutcome<const table::Table*> resolve_table_index(std::uint64_t index,
                                                     std::span<const table::Table* const> tables);

// ---------------------------------------------------------------------------------------
// Statement entry

// The tables bound to $1, $2, ...: borrowed for the call.
using TableList = std::span<const table::Table* const>;

// How a table named by path is opened: under its read lock, held until the table goes
// (waiting for a writer of another process as a table opened by default does), or
// without a lock, for a statement that takes the write lock itself before it reads.
enum class PathLock : std::uint8_t { Read, None };

// The table a FROM reference names: the given table for $N (BadTableIndex when there is
// none), or the path opened read-only into `slot`, which the caller owns; Eval "cannot
// open table {}: {}" when it does not open.
TaqlOutcome<const table::Table*> resolve_table(const TableRef& ref, TableList tables,
                                               std::optional<table::Table>& slot, PathLock lock = PathLock::Read);

// A copy of the value with every subtable reference, at any depth, resolved against the
// table directory (so that it keeps naming the same table wherever the copy is kept).
RecordValue resolve_tables_in_record(const RecordValue& value, std::string_view table_dir);

// Answers a SELECT without INTO with its result table: rows from `select_rows`, the
// projection (* or the SELECT list; names are the alias, the plain column name, or
// "col{}" counting the other entries from 0), UNIQUE applied after LIMIT; the source
// table's keywords travel with it. A statement with GROUPBY, or whose SELECT list uses an
// aggregate, gives one row per group (see `grouped_columns`). With `ResultForm::Typed`
// the columns an ungrouped projection evaluates column-wise come as `TypedColumn`s
// (for results on their way to the table writers); the values are the same.
enum class ResultForm : std::uint8_t { Cells, Typed };
TaqlOutcome<TaqlTable> run_select(const Select& select, TableList tables, ResultForm form = ResultForm::Cells);

// A result table described as a table: one StandardStMan column per result column, its
// type the one all its values share (numbers widened to the widest, subtable paths and
// records as String holding the path and the record's JSON text, an empty column
// Int64), arrays of one shape with that fixed shape and of differing shapes without
// one; the cells converted to the column types; the source keywords as the table's. A
// column mixing kinds that share no type is refused (Eval "result column {}: ...").
// Columns of values held typed (ResultForm::Typed) and of texts go as one block each,
// described as write_result_table describes them; the others as one value per row.
struct ResultColumns {
  tabledesc::TableDesc desc;
  std::uint64_t nrow = 0;  // the first column's rows (0 without columns)
  std::vector<table::WritableTable::NewColumn> columns;
};
TaqlOutcome<ResultColumns> describe_result(TaqlTable result);

// Writes a result table, described as above, as a new table directory `dir`
// (absolute); nothing is written when a column is refused.
Status<TaqlError> write_result_table(const std::string& dir, TaqlTable result);
// The same table's files, built in memory (for results small enough to hold whole).
TaqlOutcome<table::TableFiles> build_result_files(TaqlTable result);

// Runs one statement. `changed` gets the path of every table the statement creates,
// changes on disk or removes.
TaqlOutcome<TaqlResult> execute_into(std::string_view text, TableList tables,
                                     std::vector<std::string>& changed);

// A COUNT statement parsed: the table it counts the rows of and its condition.
struct CountQuery {
  TableRef table = TableRef::table(1);
  std::optional<Expr> where_;
};

// One statement tokenized once (and a SELECT or COUNT parsed once), with the tables a
// caller settles before it runs it: pending edits of a table it reads flushed, a change
// of a read-only object refused, a writer lent to the statement that edits its table.
// Preparing reads no table and fails in nothing: the errors of the text are those
// `execute_into` gives. A prepared statement holds nothing of the tables it runs over:
// it may run again, over the same tables changed since or over others, and from several
// threads at once.
struct Statement {
  std::string text;
  TaqlOutcome<std::vector<Tok>> tokens;
  // A statement starting with SELECT: its parse, and the check that nothing follows it.
  std::optional<TaqlOutcome<Select>> select;
  Status<TaqlError> select_end;
  // A statement starting with COUNT: its parse, up to and including the end check.
  std::optional<TaqlOutcome<CountQuery>> count;
  // The table a changing statement names (UPDATE t, DELETE FROM t, INSERT INTO t).
  std::optional<TableRef> edited;
  // The table the statement changes in place: `edited`, or the table of ALTER TABLE.
  std::optional<TableRef> changed;
  // The table the statement reads or changes by path: the FROM table of SELECT, COUNT
  // and CALC, the table of SHOW TABLE and ALTER TABLE; none for $N and for a text that
  // does not parse that far.
  std::optional<std::string> named_path;
};
Statement prepare(std::string_view text);
// Runs a prepared statement, as the text version does.
TaqlOutcome<TaqlResult> execute_into(const Statement& statement, TableList tables,
                                     std::vector<std::string>& changed);
// The same with one table as $1 and the changed paths dropped.
TaqlOutcome<TaqlResult> execute(std::string_view text, const table::Table& table);

}  // namespace tavorine::taql
