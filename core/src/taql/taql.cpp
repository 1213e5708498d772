// The statement entry: tokenize once, dispatch on the first word, answer with the
// outcome; and the display texts of outcomes and errors.
#include <fmt/format.h>

#include "taql/ddl.hpp"
#include "taql/ddl_internal.hpp"
#include "taql/dml.hpp"
#include "taql/messages.hpp"
#include "taql/taql.hpp"
#include "text.hpp"

namespace tavorine::taql {

// Null when the statement created a table instead of answering with rows. The pointer refers into
// this result, so it must not outlive it or a change of outcome.
const TaqlTable* TaqlResult::table() const {
  const auto* query = std::get_if<Query>(&outcome);
  return query ? &query->table : nullptr;
}

TaqlTable* TaqlResult::table() {
  auto* query = std::get_if<Query>(&outcome);
  return query ? &query->table : nullptr;
}

const std::string* TaqlResult::created_path() const {
  const auto* created = std::get_if<Created>(&outcome);
  return created ? &created->path : nullptr;
}

// A result without a created path is taken to hold a query table, so table() is dereferenced
// unchecked here and in debug_text. Another kind of outcome would need its own branch in both.
std::string outcome_text(const TaqlResult& result) {
  if (const auto* path = result.created_path()) return fmt::format("the table {} it created", text::quoted(*path));
  return fmt::format("a result of {} rows", result.table()->nrow());
}

std::string debug_text(const TaqlResult& result) {
  if (const auto* path = result.created_path()) return fmt::format("Created({})", text::quoted(*path));
  std::string names;
  for (const auto& name : result.table()->colnames) {
    if (!names.empty()) names += ", ";
    names += text::quoted(name);
  }
  return fmt::format("Query(TaqlTable {{ colnames: [{}], rows: {} }})", names, result.table()->nrow());
}

// Only parse and eval errors carry a message of their own here. The other kinds give an empty
// string, which is static because a reference is returned; display_text covers them.
const std::string& TaqlError::message() const {
  static const std::string kNone;
  if (const auto* p = get_if<Parse>()) return p->message;
  if (const auto* e = get_if<Eval>()) return e->message;
  return kNone;
}

// The lambda is instantiated for each error kind and has no fallback return, so a new kind needs a
// branch here.
std::string TaqlError::display_text() const {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, Parse>) return fmt::format("TaQL parse error: {}", k.message);
        if constexpr (std::is_same_v<K, Eval>) return fmt::format("TaQL error: {}", k.message);
        if constexpr (std::is_same_v<K, BadTableIndex>)
          return fmt::format("table $N references an out-of-range table (got {})", k.index);
        if constexpr (std::is_same_v<K, UnknownColumnOrFunction>)
          return fmt::format("unknown column or function: {}", k.name);
        if constexpr (std::is_same_v<K, NoAttribute>)
          return fmt::format("attribute `{}` of {} does not exist", k.attribute, k.owner);
        // Errors from reading and writing pass on the text of the wrapped error, with no TaQL
        // prefix.
        if constexpr (std::is_same_v<K, Read> || std::is_same_v<K, Write>) return k.error.message();
      },
      kind);
}

// Indexes count from 1: with two tables, 1 gives tables[0] and 2 gives tables[1], while 0 and 3
// fail. Zero is tested first because index - 1 would wrap around. A null entry gives the same
// error as an index out of range.
TaqlOutcome<const table::Table*> resolve_table_index(std::uint64_t index,
                                                     std::span<const table::Table* const> tables) {
  if (index == 0 || index > tables.size() || tables[index - 1] == nullptr)
    return fail(TaqlError::bad_table_index(index));
  return tables[index - 1];
}

namespace {

// The table reference after the first `word` following the statement's first token.
std::optional<TableRef> ref_after(const std::vector<Tok>& tokens, std::string_view word) {
  Parser parser(tokens);
  // next() runs before the word is tested, so the statement's first token is never a match. In
  // COUNT a FROM t the loop consumes COUNT and a, then stops in front of FROM. Without a match it
  // runs to the end and the skip below fails.
  while (parser.next() && !ddl::at_word(parser, word)) {
  }
  if (!ddl::skip_word(parser, word)) return std::nullopt;
  auto ref = parse_table_ref(parser);
  if (!ref) return std::nullopt;
  return std::move(*ref);
}

// The table of UPDATE t, DELETE FROM t, INSERT INTO t and ALTER TABLE t.
std::optional<TableRef> ref_after_words(const std::vector<Tok>& tokens, std::string_view second) {
  Parser parser(tokens);
  parser.next();
  // Unlike ref_after, this does not search: the word must come directly after the first token.
  // UPDATE passes an empty word because its table follows at once.
  if (!second.empty() && !ddl::skip_word(parser, second)) return std::nullopt;
  auto ref = parse_table_ref(parser);
  // A reference that does not parse is no error at this stage; it only leaves the statement
  // without a known table.
  if (!ref) return std::nullopt;
  return std::move(*ref);
}

// Empty both when no reference was found and when the reference is not a path.
std::optional<std::string> path_of(const std::optional<TableRef>& ref) {
  if (!ref || !ref->as_path()) return std::nullopt;
  return *ref->as_path();
}

}  // namespace

// Parses what can be known before running and never fails itself: failures stay in tokens, select,
// select_end and count, where execute_into picks them up. The fields edited, changed and
// named_path tell the caller which table the statement concerns, without running it.
Statement prepare(std::string_view text) {
  Statement statement;
  statement.text = std::string(text);
  statement.tokens = tokenize(text);
  if (!statement.tokens || statement.tokens->empty()) return statement;
  const std::vector<Tok>& tokens = *statement.tokens;
  const Tok& first = tokens.front();
  if (first.is_word("SELECT")) {
    Parser parser(tokens);
    statement.select = parser.parse_select();
    if (*statement.select) {
      // Set only when the SELECT itself parsed, so readers must test select before select_end.
      statement.select_end = parser.expect_end();
      if (const std::string* path = (*statement.select)->table.as_path()) statement.named_path = *path;
    }
    return statement;
  }
  if (first.is_word("UPDATE")) {
    statement.edited = ref_after_words(tokens, "");
  } else if (first.is_word("DELETE")) {
    statement.edited = ref_after_words(tokens, "FROM");
  } else if (first.is_word("INSERT")) {
    statement.edited = ref_after_words(tokens, "INTO");
  } else if (first.is_word("ALTER")) {
    statement.changed = ref_after_words(tokens, "TABLE");
    statement.named_path = path_of(ref_after(tokens, "TABLE"));
    // Returns early because the assignment at the end would overwrite changed with edited, which
    // is empty for ALTER.
    return statement;
  } else if (first.is_word("COUNT")) {
    statement.count = parse_count(tokens);
    statement.named_path = path_of(ref_after(tokens, "FROM"));
  } else if (first.is_word("CALC")) {
    statement.named_path = path_of(ref_after(tokens, "FROM"));
  } else if (first.is_word("SHOW") || first.is_word("HELP")) {
    statement.named_path = path_of(ref_after(tokens, "TABLE"));
  }
  // A table whose rows are edited also counts as changed. For COUNT, CALC, SHOW and unrecognized
  // words both stay empty.
  statement.changed = statement.edited;
  return statement;
}

// Runs a prepared statement, reusing the parses kept by prepare for COUNT and SELECT. The order of
// the tests matters: the SELECT parse at the end takes whatever no earlier branch claimed. Paths
// of written tables are appended to changed, which is not cleared here.
TaqlOutcome<TaqlResult> execute_into(const Statement& statement, TableList tables,
                                     std::vector<std::string>& changed) {
  if (!statement.tokens) return fail(statement.tokens.error());
  const std::string_view text = statement.text;
  const std::vector<Tok>& tokens = *statement.tokens;
  const Tok* first = tokens.empty() ? nullptr : &tokens.front();
  // Text that starts with something other than a word, such as a number, gets the same error as
  // empty text.
  if (!first || !first->is_ident()) return fail(TaqlError::parse(std::string(messages::kEmptyQuery)));
  // The statements that change rows parse the whole text again themselves.
  if (first->is_word("UPDATE")) return run_update(text, tables, changed);
  if (first->is_word("DELETE")) return run_delete(text, tables, changed);
  if (first->is_word("INSERT")) return run_insert(text, tables, changed);
  if (const auto& count = statement.count) {
    if (!*count) return fail(count->error());
    return TaqlResult::query(TV_TRY(run_count(**count, tables)));
  }
  // An empty answer means the statement is not one of that function's, and control goes on to
  // SELECT.
  if (auto outcome = run_table_statement(text, tokens, tables, changed)) return std::move(*outcome);

  // Kept outside the branch below because select may point into it until the query has run.
  std::optional<Select> parsed;
  const Select* select = nullptr;
  if (statement.select) {
    if (!*statement.select) return fail(statement.select->error());
    // Leftover tokens are reported before anything runs, so a SELECT INTO with trailing text
    // creates no table.
    TV_CHECK(statement.select_end);
    select = &**statement.select;
  } else {
    Parser parser(tokens);
    parsed = TV_TRY(parser.parse_select());
    TV_CHECK(parser.expect_end());
    select = &*parsed;
  }
  if (select->into) {
    std::string path = TV_TRY(run_select_into(*select->into, *select, tables));
    // The path is copied into the list first, since the next line moves it into the result. A
    // failed run returns before this and adds nothing.
    changed.push_back(path);
    return TaqlResult::created(std::move(path));
  }
  return TaqlResult::query(TV_TRY(run_select(*select, tables, ResultForm::Typed)));
}

TaqlOutcome<TaqlResult> execute_into(std::string_view text, TableList tables,
                                     std::vector<std::string>& changed) {
  return execute_into(prepare(text), tables, changed);
}

// The given table is the only one in the list, so index 1 refers to it. The list of changed paths
// is dropped; callers that need it use execute_into.
TaqlOutcome<TaqlResult> execute(std::string_view text, const table::Table& table) {
  const table::Table* list[] = {&table};
  std::vector<std::string> changed;
  return execute_into(text, list, changed);
}

}  // namespace tavorine::taql
