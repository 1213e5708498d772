// The statements that change the rows of an existing table (UPDATE, DELETE, INSERT) and
// the writable edit through which they, and the statements that change a table's
// layout, make their changes.
//
// What a caller may rely on:
// - A `WritableEdit` holds the table's write lock from before the statement reads the
//   table until after its flush. The table is opened anew under that lock, so the rows a
//   statement selects and the values it computes are those on disk, and no other
//   process's flush lands between the read and the write (their rows are never lost).
// - The edit buffers only what the statement changes. Its flush is the engine's: cells
//   patched in place where layout and row count allow, files grown when rows were only
//   appended, the table rewritten otherwise. Memory grows with the changed cells, not
//   with the table.
// - Nothing is written before the flush: a statement that fails earlier leaves the table
//   as it was, and the edit gives the lock back when it goes.
// - Values reach cells converted to the column's type as `coerce_to` does; array columns
//   take arrays only, converted element by element to the column's element type and of
//   a shape the column takes. A plain column reference stores the source's cell as it is
//   stored (shape and element type kept).
// - Every statement appends its target's directory to the changed-paths list as soon
//   as the target is resolved, also when it fails later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "table/table.hpp"
#include "table/writable.hpp"
#include "taql/eval.hpp"
#include "taql/taql.hpp"

namespace tavorine::taql {

// One statement's change of one table: the table as it is on disk, read under the write
// lock, and the writer the change is buffered in.
class WritableEdit {
 public:
  WritableEdit(WritableEdit&& other) noexcept
      : owned_(std::move(other.owned_)),
        writer_(std::exchange(other.writer_, nullptr)),
        table_(std::move(other.table_)),
        flushed_(other.flushed_) {}
  WritableEdit& operator=(WritableEdit&&) = delete;
  ~WritableEdit();

  // The table opened under the write lock: statements read from this, never from the
  // handle they were given.
  const table::Table& table() const { return *table_; }
  table::WritableTable& writer() { return *writer_; }
  // Writes the buffered change with one flush (Write on failure) and gives the lock back.
  Status<TaqlError> flush();

 private:
  friend TaqlOutcome<WritableEdit> writable_edit(const table::Table& table);
  friend TaqlOutcome<WritableEdit> writable_edit_at(const std::string& path);
  WritableEdit() = default;
  // The edit of the table directory `dir`; `refused` words a failure to lock or open it.
  static TaqlOutcome<WritableEdit> of_dir(const std::string& dir,
                                          const std::function<TaqlError(const std::string&)>& refused);
  // The edit's own writer, or none when it edits through a lent one.
  std::unique_ptr<table::WritableTable> owned_;
  table::WritableTable* writer_ = nullptr;
  std::unique_ptr<table::Table> table_;
  bool flushed_ = false;
};

// Lends a writer of this process that holds its table's write lock for its user (lock(),
// a permanent lock mode) to the statements this thread runs while the loan lives: they
// edit through it instead of waiting for a lock it will not give back. It keeps the lock
// after their flush; a statement that fails before its flush leaves it reloaded from
// the disk. REQUIRES: the writer holds the write lock, has nothing buffered, and nothing
// else uses it while lent.
class LentWriter {
 public:
  explicit LentWriter(table::WritableTable& writer);
  ~LentWriter();
  LentWriter(const LentWriter&) = delete;
  LentWriter& operator=(const LentWriter&) = delete;

 private:
  friend class WritableEdit;
  table::WritableTable* writer_;
  LentWriter* previous_;
};

// The edit of `table`'s directory. Eval "cannot modify {}: it is a reference table
// (query/sort result), which is read-only" for a reference table; Eval "cannot edit table
// {}: {}" when the table cannot be locked or opened. Waits for other processes' locks;
// a write lock this process holds through another writer of the table is used when that
// writer is lent (LentWriter), else waited for a few seconds and then refused.
// The write lock is taken before the table is read, so that the state the statement
// reads and rewrites is whole: never one caught halfway through another flush.
TaqlOutcome<WritableEdit> writable_edit(const table::Table& table);
// The edit of the table a statement names by path, opened under its write lock as
// writable_edit opens it; Eval "cannot open table {}: {}" (the path as written) when no
// table opens there.
TaqlOutcome<WritableEdit> writable_edit_at(const std::string& path);

// The rows of the context's table that a tail selects, in the order it gives: WHERE
// truthy (a row whose condition fails is left out silently), ORDERBY (its error is
// returned), then OFFSET and LIMIT (negative counts as 0). Numbers from 0 up.
TaqlOutcome<std::vector<std::int64_t>> selected_rows(EvalCtx& ctx, const Tail& tail);

// The answer of a statement that changes tables: no columns, no keywords.
TaqlTable empty_table();

// `value` as a cell of `column`: coerce_to for a scalar column; for an array column an
// array converted element by element to the column's element type and shaped as the
// column takes it (a one-dimensional value of the right element count takes the
// column's fixed shape, or `fallback_shape` when the column has none and the counts
// agree). The error text names no column; callers put it in their message.
Result<RecordValue, std::string> cell_for_column(const tabledesc::ColumnDesc& column, RecordValue value,
                                                 const std::vector<std::uint32_t>* fallback_shape = nullptr);

// The table a changing statement names (UPDATE t, DELETE FROM t, INSERT INTO t); none
// for other statements and for text that does not parse.
std::optional<TableRef> edited_table(std::string_view text);
// The table a statement changes in place: that of `edited_table`, or the table of ALTER
// TABLE.
std::optional<TableRef> changed_table(std::string_view text);

TaqlOutcome<TaqlResult> run_update(std::string_view text, TableList tables, std::vector<std::string>& changed);
TaqlOutcome<TaqlResult> run_delete(std::string_view text, TableList tables, std::vector<std::string>& changed);
TaqlOutcome<TaqlResult> run_insert(std::string_view text, TableList tables, std::vector<std::string>& changed);

}  // namespace tavorine::taql
