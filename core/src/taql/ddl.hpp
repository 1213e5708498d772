// The statements that make, change and remove tables as a whole (SELECT ... INTO,
// CREATE TABLE, ALTER TABLE, DROPTABLE) and the three that only look (COUNT, CALC,
// SHOW / HELP).
//
// Each handler receives the whole statement text and parses it itself; like every
// statement it refuses tokens left after it (one ";" allowed) before it opens or changes
// anything. The words of the grammar are matched without regard to ASCII letter case;
// column, keyword and table names stay as written.
//
// What a caller may rely on:
// - Tables are created through the engine's writable table: the new table replaces a
//   table that stands at the path, and is never written over a directory that is not a
//   table (an empty directory is taken). table.lock is honoured: the flush waits for the
//   write lock and leaves a new synchronisation record, so other readers and writers see
//   the change.
// - ALTER TABLE applies its sub-commands in order, each flushed before the next starts
//   from its result; one that fails leaves the earlier ones on disk and itself undone.
// - DROPTABLE reads its whole path list before it removes anything and removes only
//   table directories: never "", ".", "..", "/", a path whose last component is "." or
//   "..", a symbolic link, a directory without a regular table.dat, or a table that
//   another process holds locked. The removal walks directory descriptors and never
//   follows a link.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "taql/taql.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::taql {

// The handler of the statement that `first` (the statement's first token) starts, when
// it is one of CREATE, ALTER, DROPTABLE, CALC, SHOW or HELP; nothing otherwise (COUNT runs
// from its parse in the prepared statement).
// `changed` gets the path of every table created, changed or removed.
// `tokens` are those of `text`.
std::optional<TaqlOutcome<TaqlResult>> run_table_statement(std::string_view text, const std::vector<Tok>& tokens,
                                                           TableList tables, std::vector<std::string>& changed);

// The table a statement reads or changes by path (the FROM table of SELECT, COUNT and
// CALC, the table of SHOW TABLE and ALTER TABLE), for a caller that must first write its
// own pending edits of it; nothing for $N, for other statements and for a text that does
// not parse that far.
std::optional<std::string> named_table_path(std::string_view text);

// ---------------------------------------------------------------------------------------
// SELECT ... INTO

// Runs the query and writes its result as a new table at `path` (as written; relative
// to the current directory): each column typed as its values are (the result-table
// typing of write_result_table; records as their JSON text), without the source's
// keywords. Returns the path. Errors of the query unchanged, nothing created then; Eval
// "SELECT INTO {}: {}" when the table cannot be made.
TaqlOutcome<std::string> run_select_into(const std::string& path, const Select& select, TableList tables);

// ---------------------------------------------------------------------------------------
// CREATE TABLE path [ [column definition, ...] ] { KEYWORDS k = literal, ... | LIMIT n }

// Creates the table and returns its path as written.
TaqlOutcome<std::string> create_table(std::string_view text);

// name type [ [ ] { NDIM = n | SHAPE = [n, ...] | MAXLEN = n | OPTION = n | COMMENT = x } [ ] ]:
// a StandardStMan column, an array column exactly when NDIM is given, SHAPE kept in
// stored order (reversed). Type words: b bool boolean, u1 char uchar, i2 sh short, i i4
// int, u4 uint, i8 int64, f r4 float, d r8 double, c c4 cf complex, c8 dc dcomplex,
// s string; others fail with Eval "unknown DDL type: {}". NDIM, MAXLEN and OPTION must
// fit 32 bits; a SHAPE extent beyond 32 bits or a cell of more than the engine's largest
// default cell fails with Eval "SHAPE too large".
TaqlOutcome<tabledesc::ColumnDesc> parse_column_spec(Parser& parser);

// One keyword literal: true / false (Bool), an integer (Int, or Int64 when it does not
// fit 32 bits), a floating-point number (Double), a string (String). Anything else,
// a minus sign included, is Parse "expected literal, found {}".
TaqlOutcome<RecordValue> parse_ddl_literal(Parser& parser);

// ---------------------------------------------------------------------------------------
// ALTER TABLE table sub-command { sub-command } and DROPTABLE path { , path }

TaqlOutcome<TaqlResult> run_alter(std::string_view text, TableList tables, std::vector<std::string>& changed);
TaqlOutcome<TaqlResult> run_droptable(std::string_view text, std::vector<std::string>& changed);

// ---------------------------------------------------------------------------------------
// COUNT, CALC, SHOW / HELP

// COUNT [* | columns] FROM table [WHERE condition], parsed whole (tokens after it
// refused) and then run: one Int64 column "count"; the first row whose condition fails
// to evaluate ends the statement with its error.
TaqlOutcome<CountQuery> parse_count(std::vector<Tok> tokens);
TaqlOutcome<TaqlTable> run_count(const CountQuery& count, TableList tables);
// CALC expr {, expr} FROM table: columns col0, col1, ... of one value each, evaluated at
// row 0 of the table (also when it has no rows).
TaqlOutcome<TaqlTable> run_calc(std::vector<Tok> tokens, TableList tables);
// SHOW TABLE table: the columns name, datatype, ndim, shape and comment, one row per
// column. SHOW or HELP with anything else (a topic word, or nothing): the one-row help
// table of column "help".
TaqlOutcome<TaqlTable> run_show(std::vector<Tok> tokens, TableList tables);

}  // namespace tavorine::taql
