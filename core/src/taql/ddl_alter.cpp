// Changing and removing whole tables: ALTER TABLE and DROPTABLE.
#include <sys/stat.h>

#include <fmt/format.h>

#include <variant>

#include "table/lockfile.hpp"
#include "table/paths.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "taql/ddl.hpp"
#include "taql/ddl_internal.hpp"
#include "taql/dml.hpp"
#include "text.hpp"

namespace tavorine::taql {

namespace {

struct AddColumn {
  tabledesc::ColumnDesc column;
};
struct DropColumn {
  std::string name;
};
struct RenameColumn {
  std::string old_name;
  std::string new_name;
};
struct SetKeyword {
  std::string name;
  RecordValue value;
};
struct RemoveKeyword {
  std::string name;
};
using AlterOp = std::variant<AddColumn, DropColumn, RenameColumn, SetKeyword, RemoveKeyword>;

// One sub-command at the position; nothing (and nothing taken) when the word there starts
// none. A SET value that is no literal is refused here, before anything is changed.
TaqlOutcome<std::optional<AlterOp>> alter_op(Parser& parser) {
  if (ddl::skip_word(parser, "ADD")) {
    ddl::skip_word(parser, "COLUMN");
    return AlterOp{AddColumn{TV_TRY(parse_column_spec(parser))}};
  }
  if (ddl::skip_word(parser, "DROP")) {
    ddl::skip_word(parser, "COLUMN");
    return AlterOp{DropColumn{TV_TRY(parser.expect_ident())}};
  }
  if (ddl::skip_word(parser, "RENAME")) {
    ddl::skip_word(parser, "COLUMN");
    RenameColumn rename;
    rename.old_name = TV_TRY(parser.expect_ident());
    if (!ddl::skip_word(parser, "TO")) TV_CHECK(parser.expect_op("="));
    rename.new_name = TV_TRY(parser.expect_ident());
    return AlterOp{std::move(rename)};
  }
  if (ddl::skip_word(parser, "SET") || ddl::skip_word(parser, "CREATE")) {
    SetKeyword set;
    set.name = TV_TRY(parser.expect_ident());
    TV_CHECK(parser.expect_op("="));
    // TRUE and FALSE parse as the integers 1 and 0; a keyword value written so is a
    // word, not a number, and is refused as literal_value refuses names.
    const Tok* first = parser.peek();
    Expr value = TV_TRY(parser.parse_or());
    if (value.get_if<Expr::Int>() && first->is_ident()) value = Expr::name(first->text);
    set.value = TV_TRY(literal_value(value));
    return AlterOp{std::move(set)};
  }
  if (ddl::skip_word(parser, "REMOVE") || ddl::skip_word(parser, "DELETE")) {
    ddl::skip_word(parser, "KEYWORD");
    return AlterOp{RemoveKeyword{TV_TRY(parser.expect_ident())}};
  }
  return std::optional<AlterOp>();
}

Status<TaqlError> apply(table::WritableTable& table, AlterOp op) {
  auto& columns = table.desc.columns;
  const auto position = [&](const std::string& name) {
    return static_cast<std::size_t>(
        std::find_if(columns.begin(), columns.end(), [&](const auto& c) { return c.name == name; }) - columns.begin());
  };
  if (auto* add = std::get_if<AddColumn>(&op)) {
    if (position(add->column.name) < columns.size()) {
      return fail(TaqlError::eval(fmt::format("ALTER ADD: column {} already exists", add->column.name)));
    }
    TV_CHECK(table.addcol(std::move(add->column)));
  } else if (const auto* drop = std::get_if<DropColumn>(&op)) {
    const std::size_t at = position(drop->name);
    if (at == columns.size()) return fail(TaqlError::eval(fmt::format("ALTER DROP: no column {}", drop->name)));
    TV_CHECK(table.check_removable(at));
    table.removecol(at);
  } else if (const auto* rename = std::get_if<RenameColumn>(&op)) {
    TV_CHECK(table.renamecol(rename->old_name, rename->new_name));
  } else if (auto* set = std::get_if<SetKeyword>(&op)) {
    table.putkeyword(set->name, std::move(set->value));
  } else {
    table.desc.keywords.remove(std::get<RemoveKeyword>(op).name);
  }
  return {};
}

// The table at `path` (a path as written, trailing slashes removed) removed, when it is
// one: see the header for what is refused.
Status<TaqlError> drop_table(const std::string& written) {
  const auto refuse = [&](std::string_view why) {
    return fail(TaqlError::eval(fmt::format("DROPTABLE {}: {}", written, why)));
  };
  std::string path = written;
  while (path.size() > 1 && path.ends_with('/')) path.pop_back();
  const std::string_view last = std::string_view(path).substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  if (path.empty() || path == "/" || last == "." || last == "..") {
    return refuse("refusing to remove the root, the current or a parent directory");
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return refuse(text::os_error(errno));
  if (S_ISLNK(st.st_mode)) return refuse("it is a symbolic link, not a table directory");
  struct stat dat {};
  if (!S_ISDIR(st.st_mode) || ::lstat((path + "/table.dat").c_str(), &dat) != 0 || !S_ISREG(dat.st_mode)) {
    return refuse("not a table directory");
  }
  // Refused here in the statement's own words; the removal refuses it too.
  auto locked = lockfile::posix::table_locked_elsewhere(table::absolute_dir(path));
  if (!locked) return refuse(locked.error().message());
  if (*locked) return refuse("the table is locked by another process");
  if (auto removed = table::delete_table(path); !removed) return refuse(removed.error().message());
  return {};
}

}  // namespace

TaqlOutcome<TaqlResult> run_alter(std::string_view text, TableList tables, std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(ddl::expect_word(parser, "ALTER", "expected ALTER"));
  TV_CHECK(ddl::expect_word(parser, "TABLE", "expected TABLE after ALTER"));
  const TableRef ref = TV_TRY(parse_table_ref(parser));
  std::vector<AlterOp> ops;
  while (parser.peek() && parser.peek()->is_ident()) {
    auto op = TV_TRY(alter_op(parser));
    if (!op) break;
    ops.push_back(std::move(*op));
  }
  if (ops.empty()) {
    return fail(TaqlError::parse("ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands"));
  }
  TV_CHECK(parser.expect_end());

  // The table read under its write lock, which stays held until the last sub-command is
  // flushed: the sub-commands build on one another's flushed results, and no other
  // writer comes between them.
  std::optional<WritableEdit> edit;
  std::string name;
  if (const std::string* path = ref.as_path()) {
    TV_CHECK(ddl::check_writable_here(table::absolute_dir(*path)));
    edit.emplace(TV_TRY(writable_edit_at(*path)));
    name = edit->table().name();
    changed.push_back(name);
  } else {
    std::optional<table::Table> slot;
    const table::Table* target = TV_TRY(resolve_table(ref, tables, slot, PathLock::None));
    name = target->name();
    changed.push_back(name);
    if (!target->view()) TV_CHECK(ddl::check_writable_here(target->dir()));
    edit.emplace(TV_TRY(writable_edit(*target)));
  }
  // Every sub-command is tried first on a copy that is never written, each on the table
  // as the earlier ones leave it: a statement that fails in a later sub-command changes
  // nothing. Then all of them go to disk in one flush, so that a process killed in the
  // middle leaves the table before the statement or after it, never between two
  // sub-commands (the writer knows each column by its stored name across renames).
  {
    table::WritableTable trial = table::WritableTable::over(edit->table());
    for (const AlterOp& op : ops) TV_CHECK(apply(trial, op));
  }
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) changed.push_back(name);
    TV_CHECK(apply(edit->writer(), std::move(ops[i])));
  }
  TV_CHECK(edit->flush());
  return TaqlResult::query(TaqlTable{});
}

TaqlOutcome<TaqlResult> run_droptable(std::string_view text, std::vector<std::string>& changed) {
  Parser parser(TV_TRY(tokenize(text)));
  TV_CHECK(ddl::expect_word(parser, "DROPTABLE", "expected DROPTABLE"));
  std::vector<std::string> paths;
  while (true) {
    const TableRef ref = TV_TRY(parse_table_ref(parser));
    const std::string* path = ref.as_path();
    if (path == nullptr) return fail(TaqlError::eval("DROPTABLE requires an on-disk table path"));
    paths.push_back(*path);
    if (!(parser.peek() && parser.peek()->is_op(","))) break;
    parser.next();
  }
  TV_CHECK(parser.expect_end());
  for (const std::string& path : paths) {
    changed.push_back(path);
    TV_CHECK(drop_table(path));
  }
  return TaqlResult::query(TaqlTable{});
}

}  // namespace tavorine::taql
