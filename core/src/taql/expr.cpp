// Expression trees as values: deep copies, comparison, freeing, the debug form and the
// form a user writes, all walking the tree with an explicit stack. A left-associative
// chain of n operators is a tree n deep; recursion along it would overflow the call stack
// long before the heap runs out. Subqueries are the one place these functions recurse,
// and the parser caps their nesting.
#include <cmath>

#include <fmt/format.h>

#include "taql/taql.hpp"
#include "text.hpp"
#include "values/types.hpp"

namespace tavorine::taql {
namespace {

// Moves the direct children of `expr` (not those inside a subquery) to `out`, leaving
// `expr` a leaf that frees without recursion.
void detach_children(Expr& expr, std::vector<Expr>& out) {
  // The node is moved into `out` before its box is reset. Resetting first would destroy the node,
  // and everything under it, before it could be handed over.
  auto take_box = [&](Box<Expr>& box) {
    if (box) {
      out.push_back(std::move(*box));
      box = Box<Expr>();
    }
  };
  auto take_list = [&](std::vector<Expr>& list) {
    // Each element is moved out on its own, so the clear below destroys only emptied shells.
    for (Expr& item : list) out.push_back(std::move(item));
    list.clear();
  };
  if (auto* call = expr.get_if<Expr::Call>()) {
    take_list(call->args);
  } else if (auto* set = expr.get_if<Expr::Set>()) {
    take_list(set->items);
  } else if (auto* unary = expr.get_if<Expr::Unary>()) {
    take_box(unary->operand);
  } else if (auto* binary = expr.get_if<Expr::Binary>()) {
    take_box(binary->left);
    take_box(binary->right);
  } else if (auto* index = expr.get_if<Expr::Index>()) {
    take_box(index->base);
    take_box(index->index);
  }
}

// Lets the destructor skip building a work list for leaves. A subquery counts as a leaf here, in
// line with detach_children, which does not look inside one.
bool has_children(const Expr& expr) {
  if (const auto* call = expr.get_if<Expr::Call>()) return !call->args.empty();
  if (const auto* set = expr.get_if<Expr::Set>()) return !set->items.empty();
  if (const auto* unary = expr.get_if<Expr::Unary>()) return static_cast<bool>(unary->operand);
  // Binary and Index answer true without a look at their boxes. If the boxes are empty, the
  // destructor makes one pass that finds nothing to detach.
  return expr.get_if<Expr::Binary>() != nullptr || expr.get_if<Expr::Index>() != nullptr;
}

// Copies `src` into `dst` node by node.
void copy_tree(const Expr& src, Expr& dst) {
  // Each pair is a source node and the place its copy goes. That place must already exist and must
  // not move until the pair is popped.
  std::vector<std::pair<const Expr*, Expr*>> work{{&src, &dst}};
  auto copy_box = [&](const Box<Expr>& from, Box<Expr>& to) {
    // An empty box stays empty in the copy, since the new node was just built with empty boxes.
    if (!from) return;
    // A placeholder node is allocated now so that its address can be queued. The visit below
    // overwrites it when the pair is popped.
    to = Box<Expr>(Expr());
    work.emplace_back(from.get(), to.get());
  };
  auto copy_list = [&](const std::vector<Expr>& from, std::vector<Expr>& to) {
    // The list gets its full size before any address is taken. Appending item by item could
    // reallocate the vector and leave dangling pointers in `work`.
    to.resize(from.size());
    for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
  };
  while (!work.empty()) {
    // The pair is copied out, not referenced, because the pop and the later emplace_back calls
    // would invalidate a reference into `work`.
    const auto [from, to] = work.back();
    work.pop_back();
    std::visit(
        [&](const auto& node) {
          using N = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<N, Expr::Call>) {
            // The node is first stored with an empty argument list, and the list is then filled
            // where it finally lives. Filling a temporary and moving it in would put the queued
            // pointers at risk.
            to->node = Expr::Call{node.name, {}};
            copy_list(node.args, std::get<Expr::Call>(to->node).args);
          } else if constexpr (std::is_same_v<N, Expr::Set>) {
            to->node = Expr::Set{};
            copy_list(node.items, std::get<Expr::Set>(to->node).items);
          } else if constexpr (std::is_same_v<N, Expr::Unary>) {
            to->node = Expr::Unary{node.op, {}};
            copy_box(node.operand, std::get<Expr::Unary>(to->node).operand);
          } else if constexpr (std::is_same_v<N, Expr::Binary>) {
            to->node = Expr::Binary{node.op, {}, {}};
            // Taken only after the assignment above, so that it refers to the Binary now held by
            // the destination and the queued child addresses belong to that node.
            auto& b = std::get<Expr::Binary>(to->node);
            copy_box(node.left, b.left);
            copy_box(node.right, b.right);
          } else if constexpr (std::is_same_v<N, Expr::Index>) {
            to->node = Expr::Index{};
            auto& i = std::get<Expr::Index>(to->node);
            copy_box(node.base, i.base);
            copy_box(node.index, i.index);
          } else {
            to->node = node;  // leaves, and a subquery's statement (bounded nesting)
          }
        },
        from->node);
  }
}

// Appends the string form of one statement (the only recursive step).
std::string select_text(const Select& select);

}  // namespace

// Pushes the direct children last to first, so that a caller popping from the back meets them in
// reading order: for f(a, b, c) the pushes are c, b, a and the first pop gives a. Empty boxes are
// skipped and a subquery adds nothing. The pointers borrow from `expr`, which must outlive them
// unchanged.
void push_children(const Expr& expr, std::vector<const Expr*>& out) {
  auto push_list = [&](const std::vector<Expr>& list) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) out.push_back(&*it);
  };
  if (const auto* call = expr.get_if<Expr::Call>()) {
    push_list(call->args);
  } else if (const auto* set = expr.get_if<Expr::Set>()) {
    push_list(set->items);
  } else if (const auto* unary = expr.get_if<Expr::Unary>()) {
    if (unary->operand) out.push_back(unary->operand.get());
  } else if (const auto* binary = expr.get_if<Expr::Binary>()) {
    // Right goes before left, so the left operand is popped first.
    if (binary->right) out.push_back(binary->right.get());
    if (binary->left) out.push_back(binary->left.get());
  } else if (const auto* index = expr.get_if<Expr::Index>()) {
    if (index->index) out.push_back(index->index.get());
    if (index->base) out.push_back(index->base.get());
  }
}

// The Int is only a placeholder that gives `node` a valid value until copy_tree overwrites it with
// the root of the copy.
Expr::Expr(const Expr& other) : node(Int{0}) { copy_tree(other, *this); }

Expr& Expr::operator=(const Expr& other) {
  if (this != &other) {
    // The copy is complete before this tree is touched. An exception while copying therefore
    // leaves the target as it was, and `other` may be a node inside this very tree.
    Expr copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Expr& Expr::operator=(Expr&& other) noexcept {
  if (this != &other) {
    // `other` may live inside this tree: take it out before the old tree goes.
    Node incoming = std::move(other.node);
    // Takes over the previous tree and frees it at the end of this block, after the new node is in
    // place. With e = std::move(child of e), the child's content is already in `incoming`, so only
    // its emptied shell goes down with the old tree.
    Expr old(std::move(node));
    node = std::move(incoming);
  }
  return *this;
}

// Frees the tree through a flat list. Each node loses its children to `pending` before it dies, so
// the nested destructor call for `leaf` finds no subtree to descend into, and the call depth stays
// the same for a chain of ten or a million operators.
Expr::~Expr() {
  if (!has_children(*this)) return;
  std::vector<Expr> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    // Moved out of the vector before the pop, because detach_children appends to `pending` and may
    // reallocate it while the node is still in use.
    Expr leaf = std::move(pending.back());
    pending.pop_back();
    detach_children(leaf, pending);
  }
}

// Compares the two trees pair by pair and stops at the first difference. Children are only queued
// while their parents are compared, so a true result needs the work list to run empty.
bool Expr::operator==(const Expr& other) const {
  std::vector<std::pair<const Expr*, const Expr*>> work{{this, &other}};
  auto boxes = [&](const Box<Expr>& a, const Box<Expr>& b) {
    // Two empty boxes are equal and one empty box is a difference. Only a pair with both sides
    // present is queued, so the loop never dereferences null.
    if (static_cast<bool>(a) != static_cast<bool>(b)) return false;
    if (a) work.emplace_back(a.get(), b.get());
    return true;
  };
  auto lists = [&](const std::vector<Expr>& a, const std::vector<Expr>& b) {
    // The size test comes first because the loop indexes `b` by the length of `a`.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) work.emplace_back(&a[i], &b[i]);
    return true;
  };
  while (!work.empty()) {
    const auto [a, b] = work.back();
    work.pop_back();
    // Both nodes must hold the same alternative before the visit, since std::get<N> on the other
    // node would throw otherwise.
    if (a->node.index() != b->node.index()) return false;
    const bool same = std::visit(
        [&](const auto& x) -> bool {
          using N = std::decay_t<decltype(x)>;
          const auto& y = std::get<N>(b->node);
          if constexpr (std::is_same_v<N, Expr::Int>) return x.value == y.value;
          // Two NaN values count as equal, unlike with plain ==, so that a tree holding a NaN
          // still equals its own copy. 0.0 and -0.0 are equal too.
          if constexpr (std::is_same_v<N, Expr::Float>)
            return x.value == y.value || (x.value != x.value && y.value != y.value);
          if constexpr (std::is_same_v<N, Expr::Str>) return x.value == y.value;
          if constexpr (std::is_same_v<N, Expr::Name>) return x.name == y.name;
          if constexpr (std::is_same_v<N, Expr::Call>) return x.name == y.name && lists(x.args, y.args);
          if constexpr (std::is_same_v<N, Expr::Set>) return lists(x.items, y.items);
          if constexpr (std::is_same_v<N, Expr::Unary>) return x.op == y.op && boxes(x.operand, y.operand);
          if constexpr (std::is_same_v<N, Expr::Binary>)
            return x.op == y.op && boxes(x.left, y.left) && boxes(x.right, y.right);
          if constexpr (std::is_same_v<N, Expr::Index>)
            return boxes(x.base, y.base) && boxes(x.index, y.index);
          if constexpr (std::is_same_v<N, Expr::Subquery>) {
            // Two absent statements are equal and one absent statement is a difference. Otherwise
            // the statements' own comparison decides, which is where the recursion happens.
            if (static_cast<bool>(x.select) != static_cast<bool>(y.select)) return false;
            return !x.select || *x.select == *y.select;
          }
        },
        a->node);
    if (!same) return false;
  }
  return true;
}

Expr Expr::subquery(Select select) { return Node{Subquery{Box<Select>(std::move(select))}}; }

std::string debug_text(UnaryOp op) { return op == UnaryOp::Neg ? "Neg" : "Not"; }

std::string debug_text(BinOp op) {
  // Indexed by the numeric value of the kind, so the order must follow the enum. A kind inserted
  // in the middle needs its name at the same place here.
  static constexpr const char* kNames[] = {"Or",  "And", "Eq",  "Ne",  "Lt",   "Le", "Gt",    "Ge",
                                           "Add", "Sub", "Mul", "Div", "Mod", "Like", "In", "Regex"};
  const std::string name = kNames[static_cast<int>(op.kind)];
  switch (op.kind) {
    // Like carries two flags and In and Regex one, so they print in braces, as in Like {
    // case_insensitive: true, negated: false }. The doubled braces in the format string stand for
    // single ones. For the other kinds the flags are not printed.
    case BinOp::Kind::Like:
      return fmt::format("{} {{ case_insensitive: {}, negated: {} }}", name, op.case_insensitive,
                         op.negated);
    case BinOp::Kind::In:
    case BinOp::Kind::Regex:
      return fmt::format("{} {{ negated: {} }}", name, op.negated);
    default:
      return name;
  }
}

namespace {

// Writes an expression tree with an explicit stack of work items: an expression still
// to write, or a fixed piece of text. The node writer given to `run` appends a node's
// own text to `out` and pushes its parts.
class TreeWriter {
 public:
  using Item = std::variant<const Expr*, const char*>;

  // Pushes `items` so that they are written in the order given.
  void then(std::initializer_list<Item> items) {
    // Pushed back to front, because the last item pushed is the first one popped. Whatever an
    // expression item pushes in its turn lands above the items after it, so it is written out
    // completely before they are.
    for (auto it = items.end(); it != items.begin();) work_.push_back(*--it);
  }
  // The items separated by ", ", then `close`.
  void list(const std::vector<Expr>& items, const char* close) {
    // The closing text lies at the bottom and so comes last. For two items a and b the pushes are
    // close, b, ", ", a, which pop as a, ", ", b, close. An empty list writes just the closing
    // text.
    work_.push_back(close);
    for (std::size_t i = items.size(); i-- > 0;) {
      work_.push_back(&items[i]);
      if (i > 0) work_.push_back(", ");
    }
  }
  // Puts one item ahead of everything already waiting, so a caller that uses several pushes in a
  // row must make them in reverse.
  void push(Item item) { work_.push_back(item); }

  // Writes `expr` and returns the finished text. The text is moved out of the writer at the end,
  // so a writer serves for one run.
  template <class WriteNode>
  std::string run(const Expr& expr, WriteNode&& write_node) {
    work_.push_back(&expr);
    while (!work_.empty()) {
      // Copied before the pop, since writing the node pushes new items over its old slot.
      const Item item = work_.back();
      work_.pop_back();
      if (const auto* piece = std::get_if<const char*>(&item)) {
        out += *piece;
      } else {
        write_node(*std::get<const Expr*>(item));
      }
    }
    return std::move(out);
  }

  // Open to the node writer, which appends a node's opening text here directly. That text precedes
  // everything the same node pushes, so whatever belongs after a child has to be pushed instead.
  std::string out;

 private:
  // Holds borrowed pointers only. The tree must stay unchanged during the run, and the text pieces
  // must outlive it, which string literals and the static operator table do.
  std::vector<Item> work_;
};

}  // namespace

// For 1 + 2 the result is Binary(Add, Int(1), Int(2)): the node writes "Binary(Add, " at once and
// leaves the two operands, the comma and the closing parenthesis on the stack.
std::string debug_text(const Expr& expr) {
  TreeWriter w;
  std::string& out = w.out;
  auto missing = [](const Box<Expr>& box) -> TreeWriter::Item {
    return box ? TreeWriter::Item(box.get()) : TreeWriter::Item("<none>");
  };
  return w.run(expr, [&](const Expr& e) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Expr::Int>) {
            out += fmt::format("Int({})", n.value);
          } else if constexpr (std::is_same_v<N, Expr::Float>) {
            out += fmt::format("Float({})", types::debug_float(n.value));
          } else if constexpr (std::is_same_v<N, Expr::Str>) {
            out += fmt::format("Str({})", text::quoted(n.value));
          } else if constexpr (std::is_same_v<N, Expr::Name>) {
            out += fmt::format("Name({})", text::quoted(n.name));
          } else if constexpr (std::is_same_v<N, Expr::Call>) {
            out += fmt::format("Call({}, [", text::quoted(n.name));
            w.list(n.args, "])");
          } else if constexpr (std::is_same_v<N, Expr::Set>) {
            out += "Set([";
            w.list(n.items, "])");
          } else if constexpr (std::is_same_v<N, Expr::Unary>) {
            out += fmt::format("Unary({}, ", debug_text(n.op));
            w.then({missing(n.operand), ")"});
          } else if constexpr (std::is_same_v<N, Expr::Binary>) {
            out += fmt::format("Binary({}, ", debug_text(n.op));
            w.then({missing(n.left), ", ", missing(n.right), ")"});
          } else if constexpr (std::is_same_v<N, Expr::Index>) {
            out += "Index(";
            w.then({missing(n.base), ", ", missing(n.index), ")"});
          } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
            out += "Subquery(";
            // The statement prints its own expressions through debug_text, each with a new writer,
            // so the call depth grows with the nesting of subqueries and not with the length of an
            // expression.
            out += n.select ? select_text(*n.select) : "<none>";
            out += ")";
          }
        },
        e.node);
  });
}

namespace {

// How tightly an operator binds as the parser reads it: OR, AND, the comparisons (with
// LIKE, IN and ~), + and -, then *, / and %.
int binding(BinOp::Kind kind) {
  // Only the order of the levels matters to source_text, which compares them with each other. The
  // comparisons are the default, so a new kind without a case here is treated as one.
  switch (kind) {
    case BinOp::Kind::Or: return 1;
    case BinOp::Kind::And: return 2;
    case BinOp::Kind::Add:
    case BinOp::Kind::Sub: return 4;
    case BinOp::Kind::Mul:
    case BinOp::Kind::Div:
    case BinOp::Kind::Mod: return 5;
    default: return 3;
  }
}

const char* operator_text(BinOp op) {
  // Ends at "%", because Like, In and Regex have their own cases below. A kind numbered after
  // these words must get a case too, or the lookup in the default branch would run past the end.
  static constexpr const char* kWords[] = {"OR", "AND", "==", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%"};
  switch (op.kind) {
    case BinOp::Kind::Like:
      if (op.case_insensitive) return op.negated ? "NOT ILIKE" : "ILIKE";
      return op.negated ? "NOT LIKE" : "LIKE";
    case BinOp::Kind::In: return op.negated ? "NOT IN" : "IN";
    case BinOp::Kind::Regex: return op.negated ? "!~" : "~";
    default: return kWords[static_cast<int>(op.kind)];
  }
}

bool is_binary(const Box<Expr>& e) { return e && e->get_if<Expr::Binary>() != nullptr; }

// Whether the operand's text would begin with a minus sign, which after another one
// would read as something else (--x).
bool starts_with_minus(const Box<Expr>& e) {
  if (!e) return false;
  if (const auto* u = e->get_if<Expr::Unary>()) return u->op == UnaryOp::Neg;
  // Negative literals count as well as negations: an Int of -5 under a Neg is written -(-5).
  if (const auto* i = e->get_if<Expr::Int>()) return i->value < 0;
  // signbit is also true for -0.0, which a test for less than zero would miss.
  if (const auto* f = e->get_if<Expr::Float>()) return std::signbit(f->value);
  return false;
}

}  // namespace

// Puts back only the parentheses that the tree's shape calls for. (a + b) * c keeps them, since +
// has level 4 and * level 5, while a * b + c is written without any.
std::string source_text(const Expr& expr) {
  TreeWriter w;
  std::string& out = w.out;
  // An operand in parentheses when `bracket` says the parser would read it otherwise.
  auto operand = [&](const Box<Expr>& box, bool bracket) {
    if (!box) return;
    if (bracket) w.then({"(", box.get(), ")"});
    else w.push(box.get());
  };
  return w.run(expr, [&](const Expr& e) {
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, Expr::Int>) {
            out += std::to_string(n.value);
          } else if constexpr (std::is_same_v<N, Expr::Float>) {
            // The test below looks for any character besides digits and a minus sign. Digits of
            // "3" therefore become "3.0", while "2.5" or a text with letters stays as it is.
            const std::string digits = types::plain_decimal(n.value);
            out += digits;
            // A whole number is written with a point, so that it reads as the Float it is.
            if (digits.find_first_not_of("-0123456789") == std::string::npos) out += ".0";
          } else if constexpr (std::is_same_v<N, Expr::Str>) {
            out += '\'';
            // A quote inside the text is doubled, so it's is written 'it''s'.
            for (const char c : n.value) out += c == '\'' ? std::string("''") : std::string(1, c);
            out += '\'';
          } else if constexpr (std::is_same_v<N, Expr::Name>) {
            out += n.name;
          } else if constexpr (std::is_same_v<N, Expr::Call>) {
            out += n.name;
            out += "(";
            w.list(n.args, ")");
          } else if constexpr (std::is_same_v<N, Expr::Set>) {
            out += "[";
            w.list(n.items, "]");
          } else if constexpr (std::is_same_v<N, Expr::Unary>) {
            out += n.op == UnaryOp::Neg ? "-" : "NOT ";
            // A binary operand is bracketed whatever its operator, as in -(a + b), because the
            // sign or NOT would otherwise attach to its left part alone.
            operand(n.operand, is_binary(n.operand) || starts_with_minus(n.operand));
          } else if constexpr (std::is_same_v<N, Expr::Binary>) {
            // Operators of one strength group to the left, a - (b - c) keeping its
            // brackets; comparisons do not chain, so a comparison inside one keeps them.
            const int strength = binding(n.op.kind);
            // With `or_equal` set, an operand of the same level is bracketed too. The right side
            // asks for that in every case: in a - (b - c) both levels are 4. The left side of (a -
            // b) - c does not, so it is written a - b - c.
            const auto weaker = [&](const Box<Expr>& side, bool or_equal) {
              if (!is_binary(side)) return false;
              const int other = binding(side->template get_if<Expr::Binary>()->op.kind);
              return other < strength || (or_equal && other == strength);
            };
            // True for every operator at that level, LIKE, IN and ~ included, so (a == b) == c
            // keeps its brackets on the left as well.
            const bool comparison = strength == binding(BinOp::Kind::Eq);
            // Written out: the right operand (and its brackets) first, as the stack unwinds.
            operand(n.right, weaker(n.right, true));
            w.push(" ");
            w.push(operator_text(n.op));
            w.push(" ");
            operand(n.left, weaker(n.left, comparison));
          } else if constexpr (std::is_same_v<N, Expr::Index>) {
            // Pushed in reverse of the written order, which is base, "[", index, "]". The index
            // needs no parentheses because the square brackets already enclose it.
            w.push("]");
            if (n.index) w.push(n.index.get());
            w.push("[");
            // An operator in the base is bracketed, as in (-a)[1], since -a[1] would read as the
            // negation of an element.
            operand(n.base, is_binary(n.base) || (n.base && n.base->template get_if<Expr::Unary>() != nullptr));
          } else if constexpr (std::is_same_v<N, Expr::Subquery>) {
            // The same fixed text stands for every subquery, so expressions that differ only
            // inside one have equal source text. debug_text tells them apart.
            out += "[SELECT ...]";
          }
        },
        e.node);
  });
}

namespace {

// Keeps an absent value apart from an empty one: missing columns print None, an empty column list
// prints Some([]).
template <class T, class F>
std::string optional_text(const std::optional<T>& value, F&& show) {
  return value ? fmt::format("Some({})", show(*value)) : "None";
}

template <class T, class F>
std::string list_text(const std::vector<T>& items, F&& show) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += show(items[i]);
  }
  return out + "]";
}

std::string table_ref_text(const TableRef& ref) {
  // A reference that is not a path is taken to be an index, and the line below dereferences it
  // without a test, so a third form of TableRef would need its own branch first.
  if (const auto* path = ref.as_path()) return fmt::format("Path({})", text::quoted(*path));
  return fmt::format("Table({})", *ref.as_index());
}

std::string order_key_text(const OrderKey& key) {
  return fmt::format("OrderKey {{ expr: {}, desc: {} }}", debug_text(key.expr), key.desc);
}

// Together with debug_text for expressions this forms a cycle, select to expression to subquery to
// select, which is why it is declared near the top of the file.
std::string select_text(const Select& s) {
  const auto expr = [](const Expr& e) { return debug_text(e); };
  const auto number = [](std::int64_t v) { return std::to_string(v); };
  const auto quote = [](const std::string& v) { return text::quoted(v); };
  const auto entry = [&](const ColumnEntry& c) {
    return fmt::format("({}, {})", debug_text(c.expr), optional_text(c.name, quote));
  };
  // The values fill the braces by position alone, so a field added to the text needs its argument
  // at the same place in the list.
  return fmt::format(
      "Select {{ unique: {}, columns: {}, table: {}, where_: {}, orderby: {}, groupby: {}, "
      "having: {}, limit: {}, offset: {}, into: {} }}",
      s.unique, optional_text(s.columns, [&](const auto& list) { return list_text(list, entry); }),
      table_ref_text(s.table), optional_text(s.where_, expr), list_text(s.orderby, order_key_text),
      list_text(s.groupby, expr), optional_text(s.having, expr), optional_text(s.limit, number),
      optional_text(s.offset, number), optional_text(s.into, quote));
}

}  // namespace

std::string debug_text(const Select& select) { return select_text(select); }

// Accepts a node that is itself an Int, Float or Str and evaluates nothing. A Unary minus over an
// Int is therefore refused along with names and calls.
TaqlOutcome<RecordValue> literal_value(const Expr& expr) {
  if (const auto* i = expr.get_if<Expr::Int>()) return RecordValue(i->value);
  if (const auto* f = expr.get_if<Expr::Float>()) return RecordValue(f->value);
  if (const auto* s = expr.get_if<Expr::Str>()) return RecordValue(s->value);
  return fail(TaqlError::eval("expected a literal value in SET keyword"));
}

}  // namespace tavorine::taql
