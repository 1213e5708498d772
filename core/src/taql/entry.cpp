// The statement entry: tokenize once, dispatch on the first word, answer with the
// outcome; and the display texts of outcomes and errors.
#include <fmt/format.h>

#include "taql/ddl.hpp"
#include "taql/dml.hpp"
#include "taql/messages.hpp"
#include "taql/taql.hpp"
#include "text.hpp"

namespace tavorine::taql {

// Null when the outcome is a created table. Otherwise the pointer leads into this result's own
// outcome, so it must not be used after the result is gone or its outcome replaced.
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

// A result without a created path is taken to hold a query: table() is dereferenced below with no
// null test.
std::string debug_text(const TaqlResult& result) {
  if (const auto* path = result.created_path()) return fmt::format("Created({})", text::quoted(*path));
  std::string names;
  for (const auto& name : result.table()->colnames) {
    if (!names.empty()) names += ", ";
    names += text::quoted(name);
  }
  return fmt::format("Query(TaqlTable {{ colnames: [{}], rows: {} }})", names, result.table()->nrow());
}

const std::string& TaqlError::message() const {
  // Static because a reference is returned: the kinds without a text of their own here share this
  // one empty string, and display_text() words them instead.
  static const std::string kNone;
  if (const auto* p = get_if<Parse>()) return p->message;
  if (const auto* e = get_if<Eval>()) return e->message;
  return kNone;
}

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
        // Errors from reading or writing a table keep their own text, with no TaQL prefix.
        if constexpr (std::is_same_v<K, Read> || std::is_same_v<K, Write>) return k.error.message();
      },
      kind);
}

TaqlOutcome<const table::Table*> resolve_table_index(std::uint64_t index,
                                                     std::span<const table::Table* const> tables) {
  // Indexes count from 1: with two tables, 1 and 2 give tables[0] and tables[1], while 0 and 3 are
  // refused. The bounds are tested before the null entry, since index - 1 would wrap for 0.
  if (index == 0 || index > tables.size() || tables[index - 1] == nullptr)
    return fail(TaqlError::bad_table_index(index));
  return tables[index - 1];
}

TaqlOutcome<TaqlResult> execute_into(std::string_view text, TableList tables,
                                     std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  const Tok* first = parser.peek();
  if (!first || !first->is_ident()) return fail(TaqlError::parse(std::string(messages::kEmptyQuery)));
  // The statements that change rows parse the whole text again themselves.
  if (first->is_word("UPDATE")) return run_update(text, tables, changed);
  if (first->is_word("DELETE")) return run_delete(text, tables, changed);
  if (first->is_word("INSERT")) return run_insert(text, tables, changed);
  // An empty optional means the first word starts none of these statements, and the text goes on
  // to be parsed as a SELECT. A failure inside the optional is returned like a success.
  if (auto outcome = run_table_statement(*first, text, tables, changed)) return std::move(*outcome);

  Select select = TV_TRY(parser.parse_select());
  // Leftover tokens are refused before the query runs, so such a text creates no table through
  // INTO.
  TV_CHECK(parser.expect_end());
  if (select.into) {
    std::string path = TV_TRY(run_select_into(*select.into, select, tables));
    // Recorded only once the table was made; the copy goes into the list before the path is moved
    // into the result.
    changed.push_back(path);
    return TaqlResult::created(std::move(path));
  }
  return TaqlResult::query(TV_TRY(run_select(select, tables, ResultForm::Typed)));
}

// The table becomes number 1 of a one-entry list. The changed paths are dropped here; a caller
// that needs them uses execute_into.
TaqlOutcome<TaqlResult> execute(std::string_view text, const table::Table& table) {
  const table::Table* list[] = {&table};
  std::vector<std::string> changed;
  return execute_into(text, list, changed);
}

}  // namespace tavorine::taql
