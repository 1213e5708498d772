// The writable edit of a changing statement, the rows UPDATE and DELETE select, and the
// conversion of values into the cells of a column.
#include <unistd.h>

#include <fmt/format.h>

#include "table/paths.hpp"
#include "taql/dml.hpp"
#include "taql/eval_internal.hpp"
#include "taql/value.hpp"

namespace tavorine::taql {

namespace {

using lockfile::Held;
using lockfile::LockMode;
using lockfile::LockOptions;
using types::ArrayData;
using types::ArrayValue;
using types::ElementKind;

// A statement's own writer attaches table.lock without locking at open; it takes the
// write lock itself before it reads the table.
constexpr LockOptions kStatementOptions{5, 0, LockMode::AutoNoRead};

// Tries, one second apart, for a write lock that another writer of this process holds:
// a flush of another thread ends soon, while a lock held for the user (lock(), or a
// permanent lock mode) is never given back during the statement.
constexpr std::uint32_t kOwnWriterTries = 2;

}  // namespace

// The writers lent to this thread's statements, latest first.
thread_local LentWriter* lent_writers = nullptr;

LentWriter::LentWriter(table::WritableTable& writer) : writer_(&writer), previous_(lent_writers) {
  lent_writers = this;
}

LentWriter::~LentWriter() { lent_writers = previous_; }

WritableEdit::~WritableEdit() {
  // What a failed statement left in a lent writer is not its user's to write.
  if (writer_ != nullptr && !owned_ && !flushed_) (void)writer_->reload();
}

Status<TaqlError> WritableEdit::flush() {
  if (auto flushed = writer_->flush(); !flushed) return fail(TaqlError(std::move(flushed.error())));
  flushed_ = true;
  if (!owned_) return {};
  if (auto unlocked = writer_->unlock(); !unlocked) return fail(TaqlError(std::move(unlocked.error())));
  return {};
}

TaqlOutcome<WritableEdit> writable_edit(const table::Table& source) {
  const std::string name = source.name();
  if (source.view()) {
    return fail(TaqlError::eval(
        fmt::format("cannot modify {}: it is a reference table (query/sort result), which is read-only", name)));
  }
  return WritableEdit::of_dir(source.dir(), [&](const std::string& text) {
    return TaqlError::eval(fmt::format("cannot edit table {}: {}", name, text));
  });
}

TaqlOutcome<WritableEdit> writable_edit_at(const std::string& path) {
  const std::string dir = table::absolute_dir(path);
  // A directory without table.dat holds no table to lock (anything else at that name is
  // refused by the open, naming it).
  if (::access((dir + "/table.dat").c_str(), F_OK) != 0) {
    return fail(TaqlError::eval(fmt::format("cannot open table {}: {}", path, table::no_table_text(dir))));
  }
  return WritableEdit::of_dir(dir, [&](const std::string& text) {
    return TaqlError::eval(fmt::format("cannot open table {}: {}", path, text));
  });
}

TaqlOutcome<WritableEdit> WritableEdit::of_dir(const std::string& dir,
                                               const std::function<TaqlError(const std::string&)>& refused) {
  WritableEdit edit;
  for (const LentWriter* lent = lent_writers; lent != nullptr; lent = lent->previous_) {
    table::WritableTable& writer = *lent->writer_;
    if (writer.dir != dir || !writer.holds_write_lock) continue;
    // Its lock is held: only a change made before it was taken can be new here.
    if (writer.changed_on_disk()) {
      if (auto reloaded = writer.reload(); !reloaded) return fail(refused(reloaded.error().message()));
    }
    auto opened = table::Table::open(writer.dir, false);
    if (!opened) return fail(refused(opened.error().message()));
    edit.writer_ = &writer;
    edit.table_ = std::make_unique<table::Table>(std::move(*opened));
    return edit;
  }
  // The write lock first (table.lock made when missing beside a table), the table read
  // under it.
  const bool create = table::table_exists(dir);
  auto attached = table::attach_write_lock(dir, kStatementOptions.interval, kStatementOptions.mode, create);
  if (!attached) return fail(refused(attached.error().message()));
  std::optional<lockfile::posix::LockHold> hold;
  if (attached->file) {
    hold.emplace(attached->file);
    const bool own_writer = attached->file->held() == Held::Write;
    auto got = hold->acquire(true, own_writer ? kOwnWriterTries : 0);
    if (!got) return fail(refused(got.error().message_for(dir)));
    if (!*got) {
      if (own_writer) return fail(refused("another writer of this process holds its write lock (unlock that table first)"));
      return fail(refused(fmt::format("Error when acquiring write lock on {}", dir)));
    }
  }
  auto opened = table::Table::open_with_lock(dir, false, kStatementOptions);
  if (!opened) return fail(refused(opened.error().message()));
  if (hold && opened->lock_file() != hold->file()) {
    return fail(refused("table.lock was replaced while the statement took the lock; try again"));
  }
  edit.owned_ = std::make_unique<table::WritableTable>(table::WritableTable::over(*opened));
  edit.writer_ = edit.owned_.get();
  if (hold) edit.writer_->adopt_write_lock(std::move(*hold));
  edit.table_ = std::make_unique<table::Table>(std::move(*opened));
  return edit;
}

TaqlOutcome<std::vector<std::int64_t>> selected_rows(EvalCtx& ctx, const Tail& tail) {
  if (!tail.where_ && tail.orderby.empty() && !tail.limit && !tail.offset) {
    // Every row: the numbers written once, not zeroed first.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ctx.table().nrow(), INT64_MAX));
    return all_rows<std::int64_t>(n);
  }
  Select select;
  select.where_ = tail.where_;
  select.orderby = tail.orderby;
  select.limit = tail.limit;
  select.offset = tail.offset;
  return select_rows(ctx, select);
}

TaqlTable empty_table() { return {}; }

// ---------------------------------------------------------------------------------------
// Values into cells

namespace {

std::string shape_text(const std::vector<std::uint32_t>& shape) {
  return fmt::format("[{}]", fmt::join(shape, ", "));
}

std::uint64_t element_count(const std::vector<std::uint32_t>& shape) {
  std::uint64_t n = 1;
  for (const auto extent : shape) {
    if (extent != 0 && n > UINT64_MAX / extent) return UINT64_MAX;
    n *= extent;
  }
  return n;
}

}  // namespace

Result<RecordValue, std::string> cell_for_column(const tabledesc::ColumnDesc& column, RecordValue value,
                                                 const std::vector<std::uint32_t>* fallback_shape) {
  if (column.is_record()) return value;
  if (!column.is_array()) {
    if (auto misfit = scalar_misfit(column.data_type, value)) return fail(std::move(*misfit));
    return coerce_to(column.data_type, std::move(value));
  }
  auto* array = value.get_if<ArrayValue>();
  if (array == nullptr) {
    return fail(fmt::format("an array column cannot hold the scalar {}", value_text(cell_value(value))));
  }
  ArrayValue out;
  out.data = TV_TRY(convert_elements(std::move(array->data), column.data_type));
  out.shape = std::move(array->shape);
  const std::uint64_t count = out.data.size();
  const bool flat = out.shape.size() <= 1;
  // A shape without extents is no fixed shape (descriptions of such columns hold one).
  if (column.shape && !column.shape->empty()) {
    // The description holds the fixed shape first axis fastest; cells are NumPy order.
    std::vector<std::uint32_t> fixed;
    for (auto it = column.shape->rbegin(); it != column.shape->rend(); ++it) {
      if (*it < 0 || *it > UINT32_MAX) return fail(std::string("the column's fixed shape is invalid"));
      fixed.push_back(static_cast<std::uint32_t>(*it));
    }
    if (out.shape != fixed && !(flat && count == element_count(fixed))) {
      return fail(fmt::format("an array of shape {} does not fit the cell shape {}", shape_text(out.shape),
                              shape_text(fixed)));
    }
    out.shape = std::move(fixed);
  } else if (fallback_shape && flat && count == element_count(*fallback_shape)) {
    out.shape = *fallback_shape;
  } else if (count == 0 && (out.shape.empty() || out.shape == std::vector<std::uint32_t>{0})) {
    // A never-written cell (read as no elements without extents, or of extent 0) stays
    // one: the writer keeps it unwritten, whatever the column's number of axes.
    out.shape = {0};
  } else if (column.ndim > 0 && out.shape.size() != static_cast<std::size_t>(column.ndim)) {
    return fail(fmt::format("an array of shape {} does not have the column's {} axes", shape_text(out.shape),
                            column.ndim));
  }
  return RecordValue(std::move(out));
}

}  // namespace tavorine::taql
