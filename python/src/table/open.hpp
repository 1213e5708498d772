// Opening and creating tables: what the factory `tables.table` hands to the engine, and
// the pieces of it that the write, query and utility functions call with arguments of
// their own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/table/state.hpp"
#include "values/types.hpp"

namespace tavorine::py::table {

struct OpenRequest {
  std::string name;                        // the converted path text (bytes)
  std::optional<types::TableRecord> desc;  // a description to create the table from
  std::optional<types::TableRecord> dminfo;
  std::uint64_t nrow = 0;
  bool writable = false;
  LockOptions options;
};

// The object's path (absolute; "parent::sub" for subtable names) and the directory
// opened, which is also the writer registry's key.
struct TableKey {
  std::string path;
  std::string dir;
};
TableKey table_key(std::string_view text);

// None, an option word or a dict; RuntimeError for anything that does not convert.
bool parse_lockoptions(PyObject* value, LockOptions& out);

// Steps 2 to 7 of the factory: a new table object or null with the error set.
PyObject* factory_body(PyObject* name, PyObject* tabledesc, std::int64_t nrow, PyObject* dminfo, bool readonly,
                       PyObject* lockoptions);

// The native state of a new object; null with the error set. Runs attached and
// releases the interpreter for the engine's work.
std::unique_ptr<Native> open_or_create(const OpenRequest& request);

// Roads 1 and 3: creating a table and opening one writable (the writer states).
std::unique_ptr<Native> write_roads(const OpenRequest& request, const TableKey& key);
// Writes the pending edits of a writer state registered for `dir`, if any; a failure
// is ignored (the reader then sees the table as it last reached the disk).
void flush_registered_writer(const std::string& dir);
// The registered writer state of `dir` (a stale one is dropped), or null.
std::shared_ptr<WriteState> registered_writer(const std::string& dir);
// After a statement changed `dir` on disk: a registered writer state of it without
// pending edits starts again from the disk (one that can no longer open it leaves the
// registry); one with edits is left for its own flush.
void follow_changed_table(const std::string& dir);

}  // namespace tavorine::py::table
