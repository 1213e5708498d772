// The table statements' door: which handler a statement's first word calls.
#include <fmt/format.h>

#include "taql/ddl.hpp"
#include "taql/ddl_internal.hpp"

namespace tavorine::taql {

namespace ddl {

Status<TaqlError> expect_word(Parser& parser, std::string_view upper_word, std::string_view message) {
  const Tok* tok = parser.peek();
  TV_TRY(parser.expect_ident());
  if (!tok->is_word(upper_word)) return fail(TaqlError::parse(std::string(message)));
  return {};
}

Status<TaqlError> check_writable_here(const std::string& dir) {
  const auto file = lockfile::posix::lookup(dir);
  if (file && file->held() == lockfile::Held::Write) {
    return fail(TaqlError::eval(
        fmt::format("cannot write table {}: this process holds its write lock (through another open table)", dir)));
  }
  return {};
}

}  // namespace ddl

std::optional<std::string> named_table_path(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens || tokens->empty()) return std::nullopt;
  Parser parser(std::move(*tokens));
  const Tok first = *parser.peek();
  if (first.is_word("SELECT")) {
    auto select = parser.parse_select();
    if (!select) return std::nullopt;
    const std::string* path = select->table.as_path();
    return path ? std::optional<std::string>(*path) : std::nullopt;
  }
  // The reference follows the first FROM (COUNT, CALC) or TABLE (SHOW, ALTER).
  const std::string_view before = first.is_word("COUNT") || first.is_word("CALC") ? "FROM"
                                  : first.is_word("SHOW") || first.is_word("HELP") || first.is_word("ALTER")
                                      ? "TABLE"
                                      : "";
  if (before.empty()) return std::nullopt;
  while (parser.next() && !ddl::at_word(parser, before)) {
  }
  if (!ddl::skip_word(parser, before)) return std::nullopt;
  auto ref = parse_table_ref(parser);
  if (!ref || !ref->as_path()) return std::nullopt;
  return *ref->as_path();
}

std::optional<TaqlOutcome<TaqlResult>> run_table_statement(const Tok& first, std::string_view text,
                                                           TableList tables, std::vector<std::string>& changed) {
  const auto query = [](TaqlOutcome<TaqlTable> table) -> TaqlOutcome<TaqlResult> {
    if (!table) return fail(std::move(table.error()));
    return TaqlResult::query(std::move(*table));
  };
  if (first.is_word("COUNT")) return query(run_count(text, tables));
  if (first.is_word("CALC")) return query(run_calc(text, tables));
  if (first.is_word("SHOW") || first.is_word("HELP")) return query(run_show(text, tables));
  if (first.is_word("ALTER")) return run_alter(text, tables, changed);
  if (first.is_word("DROPTABLE")) return run_droptable(text, changed);
  if (first.is_word("CREATE")) {
    auto path = create_table(text);
    if (!path) return TaqlOutcome<TaqlResult>(fail(std::move(path.error())));
    changed.push_back(*path);
    return TaqlResult::created(std::move(*path));
  }
  return std::nullopt;
}

}  // namespace tavorine::taql
