// MeasurementSets: the built-in descriptions of the main table and its seventeen
// standard subtables (MeasurementSet definition 2.0), each in a full variant (every
// column the definition knows) and a required variant (the columns every
// MeasurementSet must have), and the builder of a new, empty MeasurementSet.
//
// A MeasurementSet on disk:
//
//   <ms>/table.dat ...           the main table; its keywords are MS_VERSION (Double
//                                2.0) and one Table keyword per subtable, "././ANTENNA",
//                                ... (two leading "./": inside the main table)
//   <ms>/ANTENNA/table.dat ...   the twelve subtables the builder creates
//
// Every table the builder writes has zero rows and every column in StandardStMan,
// unless the caller's data-manager info rebinds main-table columns.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"
#include "table/writable.hpp"
#include "values/record.hpp"
#include "values/tabledesc.hpp"

namespace tavorine::ms {

using tabledesc::TableDesc;
using types::TableRecord;

// The tables of the built-in schema; "MS" is the main table.
inline constexpr std::string_view kSchemaTables[] = {
    "ANTENNA",  "DATA_DESCRIPTION", "DOPPLER",   "FEED",         "FIELD",        "FLAG_CMD",
    "FREQ_OFFSET", "HISTORY",       "MS",        "OBSERVATION",  "POINTING",     "POLARIZATION",
    "PROCESSOR", "SOURCE",          "SPECTRAL_WINDOW", "STATE",  "SYSCAL",       "WEATHER"};

// The subtables `default_ms` creates, in creation (and keyword) order.
inline constexpr std::string_view kDefaultSubtables[] = {
    "ANTENNA",     "DATA_DESCRIPTION", "FEED",         "FIELD",     "FLAG_CMD",        "HISTORY",
    "OBSERVATION", "POINTING",         "POLARIZATION", "PROCESSOR", "SPECTRAL_WINDOW", "STATE"};

class MsError {
 public:
  enum class Kind { UnknownSubtable, MissingSchema, WriteTable, BadDesc, StorageError, BadRecord, BadDmInfo };

  static MsError unknown_subtable(std::string text);
  static MsError missing_schema(std::string table);
  static MsError write_table(table::WriteTableError inner);
  static MsError storage_error(std::string text);
  MsError(tabledesc::TableDescError e);  // NOLINT: wrapping is implicit, as TV_TRY needs
  MsError(record::RecordError e);        // NOLINT
  MsError(tabledesc::DmInfoError e);     // NOLINT

  Kind kind() const { return kind_; }
  std::string message() const;

  std::string text;  // UnknownSubtable, StorageError: the text; MissingSchema: the table
  std::optional<table::WriteTableError> write_error;   // WriteTable
  std::optional<tabledesc::TableDescError> desc_error;  // BadDesc
  std::optional<record::RecordError> record_error;      // BadRecord
  std::optional<tabledesc::DmInfoError> dminfo_error;   // BadDmInfo

 private:
  explicit MsError(Kind kind) : kind_(kind) {}
  Kind kind_;
};

template <class T>
using MsResult = Result<T, MsError>;

// One entry of the built-in schema: a table, its variant and its description as the
// JSON text of a table description dict.
struct SchemaEntry {
  std::string_view table;
  bool full = false;
  std::string description;
};

// The 36 entries: the 18 full ones, then the 18 required ones, each half in the order of
// kSchemaTables.
std::span<const SchemaEntry> ms_schema();

// The description of one table of the schema (name exact, "MS" for the main table).
MsResult<TableDesc> schema_desc(std::string_view table, bool full);
// The required description; no name or "main" in any letter case means the main table.
MsResult<TableDesc> required_ms_desc(std::optional<std::string_view> table);

// Creates an empty MeasurementSet at `path`: the required main table, extended by the
// columns of `extra_desc_json` (a table description dict; a column of a schema name
// replaces that column in place, members beginning with "_" are ignored) and rebound by
// `dminfo`, then the twelve default subtables. Everything that can be refused is checked
// before the first file is written.
Status<MsError> default_ms(std::string_view path, std::optional<std::string_view> extra_desc_json,
                           const std::optional<TableRecord>& dminfo);

// The main table's description as default_ms would write it (without the subtable
// keywords); the checks of default_ms's first steps.
MsResult<TableDesc> main_table_desc(std::optional<std::string_view> extra_desc_json,
                                    const std::optional<TableRecord>& dminfo);

}  // namespace tavorine::ms
