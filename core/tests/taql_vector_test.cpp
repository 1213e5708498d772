// The block evaluator against the row evaluator: random expression trees over random
// tables (NaN, signed zeros, infinities, 64-bit integer edges, mixed kinds, array
// columns, an empty table) must give, row for row, the same value or the same error.
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "taql/eval.hpp"
#include "taql_tables.hpp"

using namespace tavorine;
using namespace tavorine::taql_testing;
using taql::BinOp;
using taql::EvalCtx;
using taql::Expr;
using taql::TqValue;
using types::ArrayValue;
using types::BoolElem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// The error as a comparable text: its kind and payload.
std::string describe(const taql::TaqlError& e) {
  // Both evaluators' errors are compared through this text, so whatever it leaves out is not
  // tested. The last branch carries no payload, which makes any two errors that reach it equal.
  // NoAttribute joins its two parts without a gap: owner "table" and attribute "d" give "attr
  // tabled".
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, taql::TaqlError::Parse>) return "parse " + k.message;
        else if constexpr (std::is_same_v<K, taql::TaqlError::Eval>) return "eval " + k.message;
        else if constexpr (std::is_same_v<K, taql::TaqlError::BadTableIndex>) return "index " + std::to_string(k.index);
        else if constexpr (std::is_same_v<K, taql::TaqlError::UnknownColumnOrFunction>) return "unknown " + k.name;
        else if constexpr (std::is_same_v<K, taql::TaqlError::NoAttribute>) return "attr " + k.owner + k.attribute;
        else if constexpr (std::is_same_v<K, taql::TaqlError::Read>) return "read " + k.error.message();
        else return "write";
      },
      e.kind);
}

// Gives a value its debug text and a failure the prefix "error", so the two cannot be confused in
// a message.
std::string describe(const taql::TaqlOutcome<TqValue>& v) {
  return v ? taql::debug_text(*v) : "error " + describe(v.error());
}

// Draws random expression trees and random tables from one engine. Each draw moves the engine on,
// so adding, removing or reordering a draw changes every tree and table that follows. A fixed seed
// repeats a run on the same build; another compiler may evaluate function arguments in a different
// order, and another library may map the engine's numbers differently.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  template <class T>
  const T& pick(const std::vector<T>& pool) {
    // The pool must not be empty: size() - 1 would wrap around to a huge upper bound.
    return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng_)];
  }
  // Gives 0 to n - 1, so n must be at least 1, and below(n) == 0 is a chance of one in n.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  double real() {
    // One draw in three is an ordinary number between -10 and 10; the others come from this pool,
    // where special values meet often enough to combine.
    static const std::vector<double> pool = {kNaN, -kNaN, 0.0, -0.0, kInf, -kInf, 0.5, -2.5, 1e300, 3.0, 7.0, -1.0};
    return below(3) == 0 ? std::uniform_real_distribution<double>(-10, 10)(rng_) : pick(pool);
  }
  std::int64_t integer() {
    // The pool pairs the 64-bit limits with -1, 0 and 1, so the trees reach results that do not
    // fit: negating kMin would need 2^63, one more than kMax.
    static const std::vector<std::int64_t> pool = {kMin, kMax, 0, -1, 1, 2, -7, 7, 3, kMin + 1};
    return below(3) == 0 ? std::uniform_int_distribution<std::int64_t>(-20, 20)(rng_) : pick(pool);
  }
  std::string text() {
    static const std::vector<std::string> pool = {"", "a", "abc", "A%", "5", "x_y", "0.5", "true"};
    return pick(pool);
  }

  Expr leaf() {
    static const std::vector<std::string> names = {"D", "F", "I", "J", "B", "S", "A", "K", "Z", "ROWID", "rowid"};
    // Two leaves in five are names, among them the text, array and complex columns that
    // numeric_leaf does not name directly.
    switch (below(5)) {
      case 0:
      case 1: return Expr::name(pick(names));
      case 2: return Expr::integer(below(2) ? integer() : below(2));
      case 3: {
        const double v = real();
        // Float literals are finite and not negative: -2.5 becomes 2.5, and NaN or an infinity
        // becomes 2.0. Special values therefore enter through the columns or through arithmetic.
        return std::isfinite(v) ? Expr::floating(std::fabs(v)) : Expr::floating(2.0);
      }
      default: return Expr::str(text());
    }
  }

  // Mostly numeric and logical trees over the numeric columns, which the block
  // evaluator runs on typed vectors; one node in eight of any kind.
  Expr expr(int depth) {
    // wild gets the same depth, but it lowers the depth before calling back here and yields a leaf
    // at depth 0, so the recursion always ends.
    if (below(8) == 0) return wild(depth);
    if (depth == 0 || below(4) == 0) return numeric_leaf();
    static const std::vector<BinOp::Kind> ops = {
        BinOp::Kind::Or, BinOp::Kind::And, BinOp::Kind::Eq,  BinOp::Kind::Ne,  BinOp::Kind::Lt,
        BinOp::Kind::Le, BinOp::Kind::Gt,  BinOp::Kind::Ge,  BinOp::Kind::Add, BinOp::Kind::Sub,
        BinOp::Kind::Mul, BinOp::Kind::Div, BinOp::Kind::Mod};
    static const std::vector<std::string> calls = {"SQRT", "ln",    "COS",   "ABS",   "ROUND", "SIGN",
                                                   "INT",  "SQUARE", "CUBE", "ISNAN", "ceil", "FLOOR",
                                                   "SQR",  "isinf", "ISFINITE", "INTEGER"};
    static const std::vector<std::string> pairs = {"POW", "FMOD", "atan2"};
    // Five of the nine draws fall to the default, a binary operator over two subtrees; the other
    // four each take one case.
    switch (below(9)) {
      case 3: {
        if (below(2)) return Expr::call(pick(pairs), {expr(depth - 1), expr(depth - 1)});
        return Expr::call("IIF", {expr(depth - 1), expr(depth - 1), expr(depth - 1)});
      }
      case 0: return Expr::unary(below(2) ? taql::UnaryOp::Neg : taql::UnaryOp::Not, expr(depth - 1));
      case 1: {
        std::vector<Expr> items;
        // The set gets zero to three items, so IN and NOT IN over an empty set come up too.
        for (int n = below(4); n > 0; --n) items.push_back(below(3) ? numeric_leaf() : expr(depth - 1));
        BinOp op{BinOp::Kind::In};
        op.negated = below(2);
        return Expr::binary(op, expr(depth - 1), Expr::set(std::move(items)));
      }
      case 2: return Expr::call(pick(calls), {expr(depth - 1)});
      default: return Expr::binary(BinOp{pick(ops)}, expr(depth - 1), expr(depth - 1));
    }
  }

  Expr numeric_leaf() {
    static const std::vector<std::string> names = {"D", "F", "I", "J", "B", "ROWID"};
    switch (below(7)) {
      case 0:
      case 1:
      case 2: return Expr::name(pick(names));
      case 3: return Expr::integer(below(2) ? integer() : below(2));
      case 4: {
        const double v = real();
        return Expr::floating(std::isfinite(v) ? std::fabs(v) : 2.0);
      }
      case 5: {
        // Each of these calls takes a whole array column and stands where a number is expected,
        // which puts array reads inside numeric trees.
        static const std::vector<std::string> counts = {"ANY",  "all",  "NTRUE", "NFALSE",  "SUM",    "MAX",
                                                        "MIN",  "mean", "MEDIAN", "PRODUCT", "SUMSQR", "VARIANCE",
                                                        "RMS",  "SAMPLESTDDEV"};
        static const std::vector<std::string> arrays = {"A", "K", "G"};
        return Expr::call(pick(counts), {Expr::name(pick(arrays))});
      }
      // The index runs from -4 to 4. For K with its four elements that covers 0 to 3 as well as
      // positions outside, where the two evaluators must still agree.
      default: return Expr::index(Expr::name(below(2) ? "A" : "K"), Expr::integer(below(9) - 4));
    }
  }

  // Any kind of node over any kind of operand.
  Expr wild(int depth) {
    if (depth == 0 || below(3) == 0) return leaf();
    static const std::vector<std::string> calls = {"ANY", "all", "NTRUE", "SUM", "MAX", "SQRT", "ABS", "IIF",
                                                   "POW", "ROWNR", "ISCOLUMN", "FMOD", "NOPE", "MEAN", "SUMS"};
    switch (below(5)) {
      case 0: {
        BinOp op{below(2) ? BinOp::Kind::Like : BinOp::Kind::Regex};
        op.negated = below(2);
        // The flag is drawn for Like alone: for Regex the && stops before below(2), and no random
        // number is used up.
        op.case_insensitive = op.kind == BinOp::Kind::Like && below(2);
        // "(" is not a valid regular expression, so a failing pattern is among the cases. One time
        // in four the pattern is a subtree instead of a constant.
        static const std::vector<std::string> patterns = {"a%", "%", "_", "^a", "b|c", "[0-9]+", "(", "x_y"};
        return Expr::binary(op, expr(depth - 1), below(4) ? Expr::str(pick(patterns)) : expr(depth - 1));
      }
      case 1: return Expr::index(below(2) ? Expr::name(below(2) ? "A" : "K") : expr(depth - 1), expr(depth - 1));
      case 2: {
        std::vector<Expr> args;
        const std::string& name = pick(calls);
        // IIF, POW and FMOD get the number of arguments they need. The others get one argument
        // five times in six, otherwise zero to two, so calls with a wrong count are compared as
        // well.
        const int n = name == "IIF" ? 3 : name == "POW" || name == "FMOD" ? 2 : below(6) ? 1 : below(3);
        for (int k = 0; k < n; ++k) args.push_back(expr(depth - 1));
        return Expr::call(name, std::move(args));
      }
      case 3: return Expr::set({expr(depth - 1), leaf()});
      default: return Expr::binary(BinOp{below(2) ? BinOp::Kind::Add : BinOp::Kind::Eq}, leaf(), expr(depth - 1));
    }
  }

  // A table of n random rows.
  table::Table table(const std::string& dir, int n) {
    // The order here must match the indexes of v below, since cells are assigned to columns by
    // position. The shape of A is given in stored order as {3, 2}, the reverse of the {2, 3} its
    // cells carry.
    std::vector<ColumnDesc> cols = {
        scalar("D", DataType::Double),         scalar("F", DataType::Float),
        scalar("I", DataType::Int64),          scalar("J", DataType::Int, "IncrementalStMan"),
        scalar("B", DataType::Bool, "IncrementalStMan"), scalar("S", DataType::String),
        array("A", DataType::Bool, "TiledShapeStMan", {3, 2}), array("K", DataType::Int, "StandardStMan", {4}),
        scalar("Z", DataType::DComplex), array("G", DataType::Double, "StandardStMan", {5})};
    std::vector<std::vector<RecordValue>> v(cols.size());
    for (int r = 0; r < n; ++r) {
      v[0].push_back(RecordValue(real()));
      v[1].push_back(RecordValue(static_cast<float>(real())));
      v[2].push_back(RecordValue(integer()));
      // The cast keeps the low 32 bits: kMax becomes -1, kMin becomes 0 and kMin + 1 becomes 1.
      // The 32-bit limits themselves are not in the pool.
      v[3].push_back(RecordValue(static_cast<std::int32_t>(integer())));
      v[4].push_back(RecordValue(below(2) == 1));
      v[5].push_back(RecordValue(text()));
      std::vector<BoolElem> flags(6);
      // With one flag in five set, about a quarter of the rows have all six flags false, so ANY
      // gives both answers.
      for (auto& f : flags) f = below(5) == 0;
      v[6].push_back(RecordValue(ArrayValue{{2, 3}, flags}));
      std::vector<std::int32_t> ints(4);
      for (auto& i : ints) i = static_cast<std::int32_t>(integer());
      v[7].push_back(RecordValue(ArrayValue{{4}, ints}));
      v[8].push_back(RecordValue(std::complex<double>(real(), real())));
      std::vector<double> reals(5);
      for (auto& x : reals) x = real();
      v[9].push_back(RecordValue(ArrayValue{{5}, reals}));
    }
    return make_table(dir, cols, std::move(v));
  }

 private:
  std::mt19937 rng_;
};

// Row evaluation and block evaluation of every expression agree on every row, also for
// ranges that start inside the table or run past its end.
void check_agreement(EvalCtx& ctx, Generator& gen, int expressions, std::int64_t nrow) {
  for (int e = 0; e < expressions; ++e) {
    const Expr expr = gen.expr(4);
    // A table of more than two rows starts at a random row one time in three. With seven rows and
    // first = 3, count is 4, or 6 when the range runs two rows past the end. An empty table gives
    // a count of 0 or 2.
    const std::int64_t first = nrow > 2 && gen.below(3) == 0 ? gen.below(static_cast<int>(nrow)) : 0;
    const std::int64_t count = nrow - first + (gen.below(4) == 0 ? 2 : 0);
    const auto block = ctx.eval_rows(expr, first, count);
    const auto mask = ctx.eval_where(expr, first, count);
    ASSERT_EQ(block.size(), static_cast<std::size_t>(count));
    if (mask) {
      ASSERT_EQ(mask->size(), static_cast<std::size_t>(count));
    }
    // Collects, from row evaluation alone, the error that the mask as a whole has to report; it is
    // compared after the loop, once all rows are known.
    std::optional<taql::TaqlError> first_failure;
    for (std::int64_t k = 0; k < count; ++k) {
      const auto row = ctx.eval_row(expr, first + k);
      // Agreement means two equal values or two errors with the same text; one of each is a
      // mismatch. The equality is strict about kind and signed zeros and takes NaN as equal to
      // itself. Subtables never compare equal, so for them it is enough that both sides gave a
      // value.
      const bool same = row && block[k] ? *row == block[k].value() || (row->kind() == taql::TqKind::Subtable)
                        : !row && !block[k] ? describe(row.error()) == describe(block[k].error())
                                            : false;
      ASSERT_TRUE(same) << taql::debug_text(expr) << "\nrow " << first + k << ": " << describe(row) << " vs "
                        << describe(block[k]);
      if (!row && !first_failure) first_failure = taql::TaqlError::at_row(row.error(), first + k);
      // A condition has no truth value where the value is an array.
      if (auto truth = row ? taql::condition_truth(*row, expr) : taql::TaqlOutcome<bool>(false); !truth && !first_failure) {
        first_failure = taql::TaqlError::at_row(truth.error(), first + k);
      }
      if (mask) {
        // Needs a mask, which exists only if no row failed, so each entry can be checked against
        // the truth of the row's own value.
        ASSERT_EQ((*mask)[k] != 0, row && row->truthy()) << taql::debug_text(expr) << " row " << first + k;
      }
    }
    // A condition ends with the error of its first failing row.
    ASSERT_EQ(mask.has_value(), !first_failure) << taql::debug_text(expr);
    if (!mask) {
      ASSERT_EQ(describe(mask.error()), describe(*first_failure)) << taql::debug_text(expr);
    }
    // At a list of rows: the values up to the first failing row, and its error.
    std::vector<std::int64_t> rows;
    // Keeps about two rows in three, so the list has gaps, and one list in four runs backwards.
    // Code that assumes consecutive or rising rows would fail here.
    for (std::int64_t r = 0; r < nrow; ++r) {
      if (gen.below(3) != 0) rows.push_back(r);
    }
    if (gen.below(4) == 0) std::reverse(rows.begin(), rows.end());
    const taql::RowValues at = ctx.eval_at(expr, rows);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const auto row = ctx.eval_row(expr, rows[i]);
      // The error's first member is a position in the list, not a row number: with rows 6, 4, 1,
      // position 1 means row 4. Nothing after it is compared, as values are only promised up to
      // that point.
      if (at.error && at.error->first == i) {
        ASSERT_FALSE(row) << taql::debug_text(expr) << " row " << rows[i];
        ASSERT_EQ(describe(row.error()), describe(at.error->second)) << taql::debug_text(expr);
        break;
      }
      // Also catches a failure that eval_at missed, because row is then empty while no error was
      // reported at this position.
      ASSERT_TRUE(row && (*row == at.at(i) || row->kind() == taql::TqKind::Subtable))
          << taql::debug_text(expr) << " row " << rows[i] << ": " << describe(row) << " vs "
          << taql::debug_text(at.at(i));
    }
  }
}

}  // namespace

TEST(TaqlVector, BlocksAgreeWithRows) {
  tavorine::testing::ScratchDir dir;
  Generator gen(20261214);
  // One generator serves all three sizes in turn, so changing a size or the order changes the
  // later tables and expressions too.
  for (const int n : {2100, 7, 0}) {
    SCOPED_TRACE(n);
    const table::Table t = gen.table(dir / ("t" + std::to_string(n)), n);
    EvalCtx ctx(t, {});
    // Every expression is evaluated row by row, so the large table gets fewer: 120 over 2100 rows
    // is already about 252000 evaluations, against 2800 for 400 over seven rows.
    check_agreement(ctx, gen, n > 100 ? 120 : 400, n);
  }
}

TEST(TaqlVector, UnknownColumnsFailEveryRowAlike) {
  tavorine::testing::ScratchDir dir;
  Generator gen(7);
  const table::Table t = gen.table(dir / "t", 5);
  EvalCtx ctx(t, {});
  // Column names are matched by case: the table has D but no d, so the name resolves to nothing.
  const Expr expr = Expr::binary(BinOp{BinOp::Kind::Gt}, Expr::name("d"), Expr::integer(0));
  const auto block = ctx.eval_rows(expr, 0, 5);
  for (const auto& v : block) EXPECT_EQ(describe(v), "error attr tabled");
  const auto mask = ctx.eval_where(expr, 0, 5);
  ASSERT_FALSE(mask);
  // The text is the same as for a single row, so this kind of error does not gain a row number in
  // the condition's result.
  EXPECT_EQ(describe(mask.error()), "attr tabled");
}

// The row list of a condition, collected while the first scalar column it names is
// walked straight from the stored bytes, is the list of rows the mask marks: over every
// comparison, NaN, mixed kinds and several blocks of rows.
TEST(TaqlVector, WalkedConditionsKeepTheRowsTheMaskMarks) {
  tavorine::testing::ScratchDir dir;
  Generator gen(20261215);
  for (const int n : {4500, 3, 0}) {  // 4500: more than one block of rows
    SCOPED_TRACE(n);
    const table::Table t = gen.table(dir / ("w" + std::to_string(n)), n);
    EvalCtx cached(t, {});
    std::vector<Expr> conditions;
    // Five columns, six operators and six right-hand sides make 180 conditions, among them a
    // number against text, a Bool against a number, and one column against another.
    for (const char* column : {"D", "F", "I", "J", "B"}) {
      for (const char* op : {"==", "!=", "<", "<=", ">", ">="}) {
        for (const char* other : {"0.5", "-1", "SQRT(-1.0)", "J", "'a'", "TRUE"}) {
          conditions.push_back(taql_testing::parse_expr(std::string(column) + " " + op + " " + other));
        }
      }
    }
    for (int e = 0; e < (n > 100 ? 40 : 200); ++e) conditions.push_back(gen.expr(4));
    for (const Expr& condition : conditions) {
      const auto mask = cached.eval_where(condition, 0, n);
      // A fresh context: no column cached, so the walk serves the condition.
      EvalCtx fresh(t, {});
      const auto walked = fresh.where_rows<std::int64_t>(condition);
      // A second new context, so this call does not profit from columns the first one read. It
      // ends with the statement, so the result must hold its rows itself.
      const auto unsigned_rows = EvalCtx(t, {}).where_rows<std::uint64_t>(condition);
      ASSERT_EQ(walked.has_value(), mask.has_value()) << taql::debug_text(condition);
      ASSERT_EQ(unsigned_rows.has_value(), mask.has_value()) << taql::debug_text(condition);
      if (!mask) {
        ASSERT_EQ(describe(walked.error()), describe(mask.error())) << taql::debug_text(condition);
        continue;
      }
      std::vector<std::int64_t> marked;
      // The mask starts at row 0, so position k is also the row number.
      for (std::size_t k = 0; k < mask->size(); ++k) {
        if ((*mask)[k] != 0) marked.push_back(static_cast<std::int64_t>(k));
      }
      ASSERT_EQ(*walked, marked) << taql::debug_text(condition);
      // Given both end positions, std::equal compares the lengths as well. Row numbers are not
      // negative, so comparing unsigned with signed elements is exact.
      ASSERT_TRUE(std::equal(unsigned_rows->begin(), unsigned_rows->end(), marked.begin(), marked.end()));
    }
  }
}
