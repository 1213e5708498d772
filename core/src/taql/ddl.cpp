// The table statements' door: which handler a statement's first word calls.
#include <fmt/format.h>

#include "taql/ddl.hpp"
#include "panic.hpp"
#include "taql/ddl_internal.hpp"

namespace tavorine::taql {

namespace ddl {

// Takes one identifier and compares it with `upper_word`. `message` is used only when an
// identifier is there but is the wrong one; a failure of expect_ident is passed on with its own
// error.
Status<TaqlError> expect_word(Parser& parser, std::string_view upper_word, std::string_view message) {
  // Peeked before expect_ident moves the parser on, and read only once that has succeeded.
  const Tok* tok = parser.peek();
  TV_TRY(parser.expect_ident());
  if (!tok->is_word(upper_word)) return fail(TaqlError::parse(std::string(message)));
  return {};
}

// Refuses only when this process holds the write lock on `dir`; no lock entry, or one held in
// another mode, passes. run_alter asks this before it opens the table for writing.
Status<TaqlError> check_writable_here(const std::string& dir) {
  const auto file = lockfile::posix::lookup(dir);
  if (file && file->held() == lockfile::Held::Write) {
    return fail(TaqlError::eval(
        fmt::format("cannot write table {}: this process holds its write lock (through another open table)", dir)));
  }
  return {};
}

}  // namespace ddl

std::optional<std::string> named_table_path(std::string_view text) { return prepare(text).named_path; }

std::optional<TaqlOutcome<TaqlResult>> run_table_statement(std::string_view text, const std::vector<Tok>& tokens,
                                                           TableList tables, std::vector<std::string>& changed) {
  TV_ASSERT(!tokens.empty());
  const Tok& first = tokens.front();
  // Moves a handler's table or its error into the result type shared by the statements.
  const auto query = [](TaqlOutcome<TaqlTable> table) -> TaqlOutcome<TaqlResult> {
    if (!table) return fail(std::move(table.error()));
    return TaqlResult::query(std::move(*table));
  };
  if (first.is_word("CALC")) return query(run_calc(tokens, tables));
  if (first.is_word("SHOW") || first.is_word("HELP")) return query(run_show(tokens, tables));
  if (first.is_word("ALTER")) return run_alter(text, tables, changed);
  if (first.is_word("DROPTABLE")) return run_droptable(text, changed);
  if (first.is_word("CREATE")) {
    auto path = create_table(text);
    if (!path) return TaqlOutcome<TaqlResult>(fail(std::move(path.error())));
    // Recorded only after success, whereas run_alter and run_droptable record a path before
    // changing it. The copy must precede the move below.
    changed.push_back(*path);
    return TaqlResult::created(std::move(*path));
  }
  return std::nullopt;
}

}  // namespace tavorine::taql
