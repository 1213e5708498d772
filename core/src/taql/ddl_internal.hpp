// Pieces the table statements share: statement words and the lock options of the tables
// they write.
#pragma once

#include <string>
#include <string_view>

#include "table/lockfile.hpp"
#include "taql/taql.hpp"

namespace tavorine::taql::ddl {

// Tables the statements create or change attach table.lock without locking at open; each
// flush waits for the write lock and leaves a new synchronisation record.
inline constexpr lockfile::LockOptions kStatementLock{5, 0, lockfile::LockMode::AutoNoRead};

// Whether the current token is the identifier `upper_word`, in any letter case.
inline bool at_word(const Parser& parser, std::string_view upper_word) {
  return parser.peek() != nullptr && parser.peek()->is_word(upper_word);
}
// Takes the identifier `upper_word` when it stands at the position.
inline bool skip_word(Parser& parser, std::string_view upper_word) {
  if (!at_word(parser, upper_word)) return false;
  parser.next();
  return true;
}
// Takes an identifier that must be `upper_word`: the parser's error when no identifier
// stands there, Parse `message` for another one.
Status<TaqlError> expect_word(Parser& parser, std::string_view upper_word, std::string_view message);

// Eval "cannot write table {}: this process holds its write lock (through another open
// table)" when it does: a flush of the statement would wait for that lock, which this
// process never gives up while the statement runs. `dir` is absolute.
Status<TaqlError> check_writable_here(const std::string& dir);

}  // namespace tavorine::taql::ddl
