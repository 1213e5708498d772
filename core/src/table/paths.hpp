// Whole table directories by path: the existence test, deletion and copy.
//
// These work on what is on disk and take no table lock. Their walks go through
// directory descriptors (openat, mkdirat, unlinkat) without following symbolic links,
// so a link placed inside a table (or swapped in while the walk runs) is copied or
// removed as nothing more than itself: never a way out of the tree.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "result.hpp"
#include "values/module_error.hpp"

namespace tavorine::table {

enum class PathErrorKind {
  Missing,  // the source or the table to delete does not exist
  Failed,   // anything else: exists, refused, an operating-system error
};

class PathError : public ModuleError<PathError, PathErrorKind> {
 public:
  // What no_table_text says of `path`.
  static PathError missing(std::string_view path);
  // Any other failure, its text as given.
  static PathError failed(std::string text) { return {Kind::Failed, std::move(text)}; }

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

// True when `path` is a directory holding a regular file "table.dat" (both following
// symbolic links). Failing queries count as false.
bool table_exists(std::string_view path);

// What a call that needs a table at `path` says when there is none: "Table {} does not
// exist" when nothing is there, else that the path is not a table and why (not a
// directory; a directory without table.dat).
std::string no_table_text(std::string_view path);

// Why a new table must not be made at `path`: "it exists and is not a directory", or "it
// is a directory that holds no table" when a directory holds anything besides a table's
// own files (table.dat, table.lock, data files, journal, replacement temporaries) and no
// table.dat: a table is never written among files that are not a table's. Nothing when
// the path is free, an empty directory, or a table (which the new one replaces).
std::optional<std::string> creation_refusal(std::string_view path);

// Removes the table directory `path` and everything below it. Only a table directory
// (as table_exists sees it) is removed; a symbolic link to one loses only the link. The
// root, the current directory and a table whose lock another process holds (it has the
// table open, and may have edits pending) are refused. The table is first renamed to a
// hidden name beside it, so that it is never seen half removed; a removal that fails
// puts what is left back at the path.
Status<PathError> delete_table(std::string_view path);

// Copies the directory `source` to the new path `destination` (missing parents are
// created, the destination itself must not exist and must not lie inside the source),
// leaving out hidden names and names ending in ".lock", and writes into every copied
// table.dat the row count the source table has now (its table.lock may hold more rows
// than its table.dat). With `deep`, the subtables that the table keywords reference
// beside the table ("./X") are copied beside the copy, and so on from each of them;
// references that are absolute or hold ".." are not followed.
// The copy is made under a hidden name beside the destination and renamed into place
// whole, after `finish` (when given) has run on it; the copies of the subtables beside
// it are made the same way and take their names first, so that the copy never stands at
// its destination without them. A copy that fails is removed, except that a failure of `finish` places the
// copy and is then returned, Failed, the hidden name in its text shown as `destination`
// made absolute.
Status<PathError> copy_table(std::string_view source, std::string_view destination, bool deep,
                             const std::function<Status<PathError>(const std::string& copy)>& finish = {});

// Makes the new directory `path` whole or not at all: `build` writes it under a hidden
// name beside `path` (".{name}.tavorine-tmp-{pid}-{seq}"), which is then renamed onto
// `path` in one step (a missing name, or an empty directory, which it replaces) or, over
// a table, exchanged with it in one step, the old table and its subtables then removed;
// a table another process holds locked is refused before anything is built. A build
// that fails, or a rename that is refused, removes the hidden directory; one left by a
// process killed meanwhile is removed by the next build beside the same path once that
// process is gone. An error of `build` is returned Failed, the hidden name in its text
// shown as `path`.
Status<PathError> build_beside(const std::string& path,
                               const std::function<Status<PathError>(const std::string& staging)>& build);

}  // namespace tavorine::table
