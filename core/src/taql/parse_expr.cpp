// The token cursor and the expression parser: recursive descent over seven levels,
// loosest first: OR, AND, one comparison, + -, * / %, prefix NOT ! ~ -, and a primary
// with [index] suffixes. Levels with repeated operators loop, so long chains cost no
// stack; only nesting (parentheses, brackets, calls, prefix operators, subqueries)
// recurses, and that is capped.
#include "taql/messages.hpp"
#include "taql/taql.hpp"

namespace tavorine::taql {

// Counts one level of nesting for as long as it lives; `ok()` is false beyond the cap.
class NestingGuard {
 public:
  explicit NestingGuard(Parser& parser) : parser_(parser) { ++parser_.depth_; }
  ~NestingGuard() { --parser_.depth_; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
  bool ok() const { return parser_.depth_ <= kMaxNesting; }

 private:
  Parser& parser_;
};

TaqlError nested_too_deeply() { return TaqlError::parse(std::string(messages::kNestedTooDeeply)); }

std::optional<Tok> Parser::next() {
  if (at_end()) return std::nullopt;
  return tokens_[pos_++];
}

std::span<const Tok> Parser::remaining() const {
  return std::span<const Tok>(tokens_).subspan(std::min(pos_, tokens_.size()));
}

Parser::Step<std::string> Parser::ident() {
  const Tok* tok = peek();
  if (!tok || !tok->is_ident()) return fail(messages::expected_identifier(tok));
  ++pos_;
  return tok->text;
}

Parser::Step<void> Parser::op(std::string_view op) {
  const Tok* tok = peek();
  if (!tok || !tok->is_op(op)) return fail(messages::expected_op(op, tok));
  ++pos_;
  return {};
}

TaqlOutcome<std::string> Parser::expect_ident() { return lift(ident()); }
Status<TaqlError> Parser::expect_op(std::string_view op_text) { return lift(op(op_text)); }
TaqlOutcome<Expr> Parser::parse_or() { return lift(or_level()); }
TaqlOutcome<Expr> Parser::parse_and() { return lift(and_level()); }
TaqlOutcome<Expr> Parser::parse_cmp() { return lift(cmp_level()); }
TaqlOutcome<Expr> Parser::parse_add() { return lift(add_level()); }
TaqlOutcome<Expr> Parser::parse_mul() { return lift(mul_level()); }
TaqlOutcome<Expr> Parser::parse_unary() { return lift(unary_level()); }
TaqlOutcome<Expr> Parser::parse_postfix() { return lift(postfix_level()); }

Status<TaqlError> Parser::expect_end() {
  if (peek() && peek()->is_op(";")) ++pos_;
  if (!at_end())
    return fail(TaqlError::parse(messages::trailing_tokens(remaining())));
  return {};
}

namespace {

BinOp op_of(BinOp::Kind kind) { return BinOp{kind, false, false}; }

// One left-associative level: operand {op operand}, where `kind_of` says which tokens
// are the level's operators. A loop, so a chain of any length costs one frame.
template <class Operand, class KindOf>
Result<Expr, std::string> left_chain(Parser& parser, Operand operand, KindOf kind_of) {
  Expr left = TV_TRY(operand());
  while (const Tok* tok = parser.peek()) {
    const std::optional<BinOp::Kind> kind = kind_of(*tok);
    if (!kind) break;
    parser.next();
    Expr right = TV_TRY(operand());
    left = Expr::binary(op_of(*kind), std::move(left), std::move(right));
  }
  return left;
}

std::optional<BinOp::Kind> or_op(const Tok& tok) {
  if (tok.is_word("OR") || tok.is_op("||") || tok.is_op("|")) return BinOp::Kind::Or;
  return std::nullopt;
}

std::optional<BinOp::Kind> and_op(const Tok& tok) {
  if (tok.is_word("AND") || tok.is_op("&&") || tok.is_op("&")) return BinOp::Kind::And;
  return std::nullopt;
}

std::optional<BinOp::Kind> add_op(const Tok& tok) {
  if (tok.is_op("+")) return BinOp::Kind::Add;
  if (tok.is_op("-")) return BinOp::Kind::Sub;
  return std::nullopt;
}

std::optional<BinOp::Kind> mul_op(const Tok& tok) {
  if (tok.is_op("*")) return BinOp::Kind::Mul;
  if (tok.is_op("/")) return BinOp::Kind::Div;
  if (tok.is_op("%")) return BinOp::Kind::Mod;
  return std::nullopt;
}

}  // namespace

Parser::Step<Expr> Parser::or_level() {
  // Every nested expression (parentheses, brackets, call arguments, IN sets, subqueries)
  // starts here, so this one guard caps them all, with the prefix operators counted in
  // unary_level.
  NestingGuard guard(*this);
  if (!guard.ok()) return fail(std::string(messages::kNestedTooDeeply));
  return left_chain(*this, [this] { return and_level(); }, or_op);
}

Parser::Step<Expr> Parser::and_level() {
  return left_chain(*this, [this] { return cmp_level(); }, and_op);
}

Parser::Step<Expr> Parser::cmp_level() {
  Expr left = TV_TRY(add_level());
  const Tok* tok = peek();
  if (!tok) return left;
  if (tok->is_ident()) {
    const std::size_t before = pos_;
    bool negated = false;
    if (tok->is_word("NOT")) {
      ++pos_;
      const Tok* after = peek();
      if (!after || !(after->is_word("IN") || after->is_word("LIKE") || after->is_word("ILIKE"))) {
        pos_ = before;  // NOT b is no comparison: leave it to the caller
        return left;
      }
      negated = true;
      tok = after;
    }
    if (tok->is_word("LIKE") || tok->is_word("ILIKE")) {
      const bool case_insensitive = tok->is_word("ILIKE");
      ++pos_;
      Expr pattern = TV_TRY(unary_level());
      return Expr::binary(BinOp{BinOp::Kind::Like, case_insensitive, negated}, std::move(left),
                          std::move(pattern));
    }
    if (tok->is_word("IN")) {
      ++pos_;
      const Tok* open = peek();
      if (!open || !(open->is_op("(") || open->is_op("[")))
        return fail(messages::in_expects_set(open));
      const std::string close = open->is_op("(") ? ")" : "]";
      ++pos_;
      // [SELECT ...] is a subquery only as an element of a set.
      if (close == "]" && peek() && peek()->is_word("SELECT")) return fail(std::string(messages::kInBracketSubquery));
      std::vector<Expr> items;
      if (!(peek() && peek()->is_op(close))) {
        while (true) {
          items.push_back(TV_TRY(or_level()));
          if (!(peek() && peek()->is_op(","))) break;
          ++pos_;
        }
      }
      TV_CHECK(op(close));
      return Expr::binary(BinOp{BinOp::Kind::In, false, negated}, std::move(left),
                          Expr::set(std::move(items)));
    }
    return left;
  }
  if (tok->kind != TokKind::Op) return left;
  struct Comparison {
    std::string_view op;
    BinOp binop;
  };
  static const Comparison kComparisons[] = {
      {"=", op_of(BinOp::Kind::Eq)},  {"==", op_of(BinOp::Kind::Eq)}, {"!=", op_of(BinOp::Kind::Ne)},
      {"<>", op_of(BinOp::Kind::Ne)}, {"<", op_of(BinOp::Kind::Lt)},  {"<=", op_of(BinOp::Kind::Le)},
      {">", op_of(BinOp::Kind::Gt)},  {">=", op_of(BinOp::Kind::Ge)},
      {"~", BinOp{BinOp::Kind::Regex, false, false}}, {"!~", BinOp{BinOp::Kind::Regex, false, true}},
  };
  for (const auto& cmp : kComparisons) {
    if (tok->text != cmp.op) continue;
    ++pos_;
    Expr right = TV_TRY(add_level());
    return Expr::binary(cmp.binop, std::move(left), std::move(right));
  }
  return left;
}

Parser::Step<Expr> Parser::add_level() {
  return left_chain(*this, [this] { return mul_level(); }, add_op);
}

Parser::Step<Expr> Parser::mul_level() {
  return left_chain(*this, [this] { return unary_level(); }, mul_op);
}

Parser::Step<Expr> Parser::unary_level() {
  // Prefix operators are read in a loop and applied innermost first; each counts as a
  // level of nesting, since the tree they build is as deep as they are many.
  std::vector<UnaryOp> prefixes;
  const int depth_before = depth_;
  while (const Tok* tok = peek()) {
    if (tok->is_word("NOT") || tok->is_op("!") || tok->is_op("~")) {
      prefixes.push_back(UnaryOp::Not);
    } else if (tok->is_op("-")) {
      prefixes.push_back(UnaryOp::Neg);
    } else {
      break;
    }
    ++pos_;
    if (depth_before + static_cast<int>(prefixes.size()) > kMaxNesting)
      return fail(std::string(messages::kNestedTooDeeply));
  }
  depth_ += static_cast<int>(prefixes.size());
  auto operand = postfix_level();
  depth_ = depth_before;
  if (!operand) return operand;
  Expr expr = std::move(*operand);
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) expr = Expr::unary(*it, std::move(expr));
  return expr;
}

Parser::Step<Expr> Parser::postfix_level() {
  Expr expr = TV_TRY(primary());
  // Each index nests the tree one level deeper, as a prefix operator does.
  int indexes = 0;
  while (peek() && peek()->is_op("[")) {
    if (depth_ + ++indexes > kMaxNesting) return fail(std::string(messages::kNestedTooDeeply));
    ++pos_;
    Expr index = TV_TRY(or_level());
    TV_CHECK(op("]"));
    expr = Expr::index(std::move(expr), std::move(index));
  }
  return expr;
}

// Calls and subqueries are parsed apart from primary(), whose frame every level of
// parentheses pays for.
Parser::Step<Expr> Parser::call(const std::string& name) {
  ++pos_;  // the "("
  std::vector<Expr> args;
  if (!(peek() && peek()->is_op(")"))) {
    while (true) {
      args.push_back(TV_TRY(or_level()));
      if (!(peek() && peek()->is_op(","))) break;
      ++pos_;
    }
  }
  TV_CHECK(op(")"));
  return Expr::call(name, std::move(args));
}

Parser::Step<Expr> Parser::subquery() {
  ++pos_;  // the "["
  Select select = TV_TRY(select_statement());
  TV_CHECK(op("]"));
  return Expr::subquery(std::move(select));
}

Parser::Step<Expr> Parser::primary() {
  const Tok* tok = peek();
  if (!tok) return fail(messages::unexpected_token(nullptr));
  switch (tok->kind) {
    case TokKind::Int: ++pos_; return Expr::integer(tok->int_value);
    case TokKind::Float: ++pos_; return Expr::floating(tok->float_value);
    case TokKind::Str: ++pos_; return Expr::str(tok->text);
    case TokKind::Ident: {
      ++pos_;
      if (peek() && peek()->is_op("(")) return call(tok->text);
      if (tok->is_word("TRUE")) return Expr::integer(1);
      if (tok->is_word("FALSE")) return Expr::integer(0);
      return Expr::name(tok->text);
    }
    case TokKind::Op:
      if (tok->is_op("(")) {
        ++pos_;
        Expr inner = TV_TRY(or_level());
        TV_CHECK(op(")"));
        return inner;
      }
      if (tok->is_op("[")) return subquery();
      break;
  }
  return fail(messages::unexpected_token(tok));
}

}  // namespace tavorine::taql
