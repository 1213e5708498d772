// The native state behind a Python `table` object and the accessors every method uses:
// the current description, the row count, the directory, column lookup and the
// automatic lock step. Shared by the table_*.cpp files; holds no Python object.
//
// Lock order inside one object: `autolock_mu`, then `inner_mu`, then (inside the engine)
// the read side of the directory's flush gate, then the lock file's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "callframe.hpp"
#include "lockfile.hpp"
#include "table.hpp"
#include "table_module.hpp"
#include "tabledesc.hpp"

namespace tavorine::py::table {

using tavorine::lockfile::LockMode;
using tavorine::lockfile::LockOptions;
using EngineTable = tavorine::table::Table;

// A read-only or reference object: an engine table of its own.
struct ReadOnlyInner {
  std::shared_ptr<const EngineTable> table;
  // The directory's lock file as the object's options attach it (null in the mode
  // nolock and for reference tables). Kept while the engine table is swapped for an
  // unlocked one, so that `lock()`, `haslock()` and `ismultiused()` keep working.
  std::shared_ptr<lockfile::posix::LockFile> lock_file;
  // The lock `lock()` took for the user; given back by `unlock()`.
  lockfile::posix::LockHold user_hold;
};

// Either kind; writable objects join a shared writer state (added with the write side).
using Inner = std::variant<ReadOnlyInner>;

struct Native {
  // The table's path as the object names it: the absolute directory, or the absolute
  // parent, "::" and the subtable name. Bytes: a directory need not be valid UTF-8.
  std::string path;

  // Guards `reacquire_pending`; first in the object's lock order.
  std::mutex autolock_mu;
  // The automatic step gave the read lock up; the next probing call takes it again.
  bool reacquire_pending = false;

  // Guards `inner`; after `autolock_mu`.
  std::mutex inner_mu;
  Inner inner;

  LockOptions options;  // as given at open; never changed
  bool writable = false;
  bool reference = false;
};

// ---------------------------------------------------------------------------------------
// Accessors (Python errors are raised and null / nullopt returned)

// The directory: `path` with the part after the first "::" joined on as a component.
std::string dir_of(const Native& native);
// Python text of a path: the UTF-8 text, or "" for bytes that are not UTF-8.
PyObject* path_to_py(std::string_view path);

// A copy of the current description.
tabledesc::TableDesc desc(Native& native);
// The current row count.
std::uint64_t row_count(Native& native);
// The index of the first column of that name; KeyError "no such column: {}" otherwise.
std::optional<std::size_t> col_index(Native& native, std::string_view name);
// The object's read-only engine table, when it has one.
std::shared_ptr<const EngineTable> engine_table(Native& native);

// The engine table a read of stored data uses: a reader's own table, a writer's
// snapshot.
std::shared_ptr<const EngineTable> source_table(Native& native);

// Writes the pending edits of the object's writer state (nothing for a reader). False
// with RuntimeError set when the flush failed.
bool flush_object(Native& native);

// The automatic lock step run first by the probing reads. False with RuntimeError set.
bool auto_tick(Native& native);

// ---------------------------------------------------------------------------------------
// Reads (table_read.cpp). The readers run with the interpreter released: they report a
// failure as a value, raised by the caller once attached again.

struct ReadFailure {
  PyObject* type;  // a built-in exception class
  std::string message;
};
template <class T>
using ReadOutcome = Result<T, ReadFailure>;
PyObject* raise_failure(const ReadFailure& failure);

// The ValueError "row range {}..{} is outside the table ({} rows)" when a non-empty
// range runs past the rows a read of the column can serve. REQUIRES: interpreter released.
std::optional<ReadFailure> check_range(Native& native, std::size_t column, std::uint64_t first,
                                       std::uint64_t count);
// Cells of rows first .. first + count - 1 of column `column`, the pending cells of a
// writable object laid over the stored ones. The range is checked before anything is
// read. REQUIRES: interpreter released.
ReadOutcome<std::vector<types::RecordValue>> read_col(Native& native, std::size_t column, std::uint64_t first,
                                                      std::uint64_t count);
// One cell; ValueError "row {} is out of range (table has {} rows)" past the end.
// REQUIRES: interpreter released.
ReadOutcome<types::RecordValue> read_cell(Native& native, std::size_t column, std::uint64_t row);

// Elements per cell of a column read: the product of the extents of the first array
// cell, at least 1; nothing when the product overflows.
std::optional<std::uint64_t> cell_element_count(std::span<const types::RecordValue> cells);
// ValueError "getcolnp: read-only buffer" for a NumPy array that cannot be written, so
// that nothing is read for a fill that must fail.
bool check_buffer_writable(PyObject* buf);

// ---------------------------------------------------------------------------------------
// Description dicts (table_meta.cpp)

PyObject* self_coldesc(const tabledesc::ColumnDesc& column);
PyObject* desc_to_pydict(const tabledesc::TableDesc& desc, std::optional<std::string_view> dir);

// ---------------------------------------------------------------------------------------
// Objects

inline Native& native_of(PyObject* self) { return *reinterpret_cast<TableObject*>(self)->native; }
// A new Python object owning `native`.
PyObject* new_table_object(std::unique_ptr<Native> native);

// Opens `dir` read-only with the options, with the interpreter released; the engine
// error is raised as RuntimeError.
std::shared_ptr<const EngineTable> open_engine_detached(const std::string& dir, bool read_only,
                                                        const LockOptions& options);

// The options of a snapshot or an unlocked reader: no lock file, nothing locked.
inline constexpr LockOptions kNoLockOptions{5, 0, LockMode::NoLock};

// ---------------------------------------------------------------------------------------
// Method bodies

// Runs `body(native)` inside the object's shared access, at the boundary.
template <class Body>
PyObject* method(PyObject* self, Body&& body) {
  return py::boundary([&]() -> PyObject* {
    SharedAccess access(reinterpret_cast<TableObject*>(self)->shared_access);
    return body(native_of(self));
  });
}

}  // namespace tavorine::py::table
