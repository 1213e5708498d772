// The staging of a new table's files: each written under a hidden temporary name beside
// its target, then, under the write side of the directory's flush gate, renamed over its
// target (table.dat last), with the stale data files of the old layout removed and
// table.lock made when missing. A table dropped before its commit leaves nothing behind:
// its temporaries are removed, and so is every directory made for it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "result.hpp"
#include "table/internal/build.hpp"
#include "values/datafile.hpp"

namespace tavorine::table {

class TemporarySink;

// The new files of a table, each first written under a temporary name beside its
// target; renamed into place by commit(), removed when dropped uncommitted.
class StagedTable final : public FileStager {
 public:
  StagedTable();
  ~StagedTable() override;

  // Makes the table directory `dir` (absolute) and the missing ones above it.
  Status<TableCreateError> open(const std::string& dir);

  std::string path_of(std::string_view name) const { return fmt::format("{}/{}", dir_, name); }

  // A whole new file of the table, written and finished at once.
  Status<TableCreateError> stage_bytes(const std::string& name, std::span<const std::uint8_t> bytes);

  // A new file of the table, written by position until close_files().
  CreateResult<FileSink*> open_file(const std::string& name) override;

  // Finishes the files opened since the last call.
  Status<TableCreateError> close_files();

  // An existing file under a name of the new table: left in place when it is the
  // target, else linked (or copied) to a temporary of the target.
  Status<TableCreateError> stage_existing(const std::string& name, const std::string& source);

  // The names of the files staged so far, and where one of them is staged (none when
  // it is not, or was committed).
  const std::set<std::string>& names() const { return names_; }
  std::optional<std::string> temporary_of(std::string_view name) const {
    for (const auto& s : staged_) {
      if (s.target == path_of(name)) return s.temporary;
    }
    return std::nullopt;
  }

  // Renames the staged files into place (table.dat last), removes the data files of the
  // old layout that the new table does not use, and makes table.lock when missing.
  Result<std::vector<std::string>, TableCreateError> commit(std::span<const std::uint8_t> table_dat);

 private:
  struct Staged {
    std::string temporary;
    std::string target;
  };

  // A new temporary beside target, never an existing file; table.dat is renamed last,
  // so it is kept at the end of the list.
  Result<std::pair<datafile::Fd, std::string>, TableCreateError> new_temporary(const std::string& target);
  Result<datafile::Fd, TableCreateError> new_temporary_at(const std::string& temporary);
  // The replaced file's permission bits, then close.
  Status<TableCreateError> finish_temporary(datafile::Fd fd, const std::string& temporary, const std::string& target);
  void remove_stale() const;

  std::string dir_;
  std::vector<Staged> staged_;
  std::vector<std::unique_ptr<TemporarySink>> open_;
  std::vector<std::string> created_dirs_;
  std::set<std::string> names_;  // file names of the new table
};

// Stages one data manager: its new files, its kept ones, then those its writer writes.
Status<TableCreateError> stage_manager(StagedTable& staged, ManagerFiles& files);

}  // namespace tavorine::table
