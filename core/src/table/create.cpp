// Table creation: the errors of creation, the assignment of columns to data managers,
// each manager's blob and writer, and the entries that write a whole table directory
// from a description and its cells. The builders of the managers' files are in
// build_ssm.cpp, build_ism.cpp and build_tiled.cpp; the files are staged in stage.cpp.
#include "table/create.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "storage/ism.hpp"
#include "storage/tsm.hpp"
#include "table/internal/build.hpp"
#include "table/internal/builders.hpp"
#include "table/internal/staging.hpp"
#include "text.hpp"

namespace tavorine::table {

// ---------------------------------------------------------------------------------------
// Errors

TableCreateError TableCreateError::io(std::string text) { return {Kind::Io, std::move(text)}; }
TableCreateError TableCreateError::os(std::string_view path, int errnum) {
  return {Kind::Io, text::path_error(path, errnum)};
}
TableCreateError TableCreateError::missing_values(std::string text) {
  return {Kind::MissingValues, std::move(text)};
}
TableCreateError TableCreateError::not_scalar(std::string text) { return {Kind::NotScalar, std::move(text)}; }
TableCreateError TableCreateError::long_string(std::string column) {
  return {Kind::LongString, std::move(column)};
}
TableCreateError TableCreateError::not_standard_stman(std::string column) {
  return {Kind::NotStandardStMan, std::move(column)};
}
// The constructor takes only the kind and the text, so the two counts are set afterwards. The
// other factories leave them at 0.
TableCreateError TableCreateError::row_count_mismatch(std::string column, std::uint64_t got,
                                                      std::uint64_t want) {
  TableCreateError e(Kind::RowCountMismatch, std::move(column));
  e.got_ = got;
  e.want_ = want;
  return e;
}

// What text_ holds depends on the kind: a finished sentence is returned as it is, a bare column
// name is set into a sentence here.
std::string TableCreateError::message() const {
  switch (kind_) {
    case Kind::Io: return text_;
    case Kind::MissingValues: return fmt::format("value lists do not match the columns: {}", text_);
    case Kind::NotScalar:
      // The builders give sentences naming the table, the column and the cell.
      if (text_.find(": ") != std::string::npos) return text_;
      // Reached when the payload has no ": ", as with a bare column name such as DATA.
      return fmt::format("column {} is not a scalar column (array columns are not writable yet)", text_);
    case Kind::LongString:
      return fmt::format("string column {}: strings longer than 8 chars need unsupported string buckets", text_);
    case Kind::NotStandardStMan: return fmt::format("column {} is not backed by StandardStMan", text_);
    case Kind::RowCountMismatch:
      return fmt::format("value count {} does not match row count {} for column {}", got_, want_, text_);
  }
  // Only a kind_ outside the enumerators gets here, since every case above returns.
  return text_;
}

// ---------------------------------------------------------------------------------------
// Data-manager assignment

bool has_empty_blob(std::string_view type_name) { return tsm::is_tiled_manager(type_name); }

// Fixed managers keep their numbers and columns; the columns left over are then grouped by key,
// which is the group name or, without one, the manager type. With first_free 0, columns a and b of
// group G and type StandardStMan share manager G, and column c of group G but type
// IncrementalStMan gets G_1. A further column like c gets G_2, because only the first manager of a
// key is compared.
ManagerAssignment assign_data_managers(const TableDesc& desc, std::span<const FixedManager> fixed,
                                       std::uint32_t first_free) {
  ManagerAssignment out;
  out.column_seq.assign(desc.columns.size(), 0);
  std::vector<bool> placed(desc.columns.size(), false);
  std::set<std::string> names;
  std::uint32_t next_seq = first_free;
  for (const auto& f : fixed) {
    // The false marks the bucket size of a fixed manager as not asked for by a dminfo, even when
    // one is set.
    ManagerPlan plan{f.type_name, f.name, f.columns, f.seq, {}, f.bucket_size, false, f.pers_cache_size};
    for (std::size_t c : f.columns) {
      // Both vectors are sized by the description, so an index beyond its columns must not reach
      // them.
      if (c >= placed.size()) continue;
      placed[c] = true;
      out.column_seq[c] = f.seq;
    }
    names.insert(f.name);
    // New numbers start above every fixed one, gaps included: first_free 2 with a fixed manager
    // numbered 4 gives 5. The number is part of the file name table.f<N>, so a reused one would
    // make two managers share a file.
    next_seq = std::max(next_seq, f.seq + 1);
    out.managers.push_back(std::move(plan));
  }

  // Per key: the managers named from it so far, and the first one (the only one later
  // columns can join).
  struct KeyUse {
    std::uint32_t count = 0;
    std::optional<std::size_t> first;
  };
  std::vector<std::pair<std::string, KeyUse>> keys;
  // The reference points into keys and may dangle once another key is added, so it is used only
  // within one pass of the column loop.
  auto key_use = [&](const std::string& key) -> KeyUse& {
    for (auto& [k, use] : keys) {
      if (k == key) return use;
    }
    return keys.emplace_back(key, KeyUse{}).second;
  };
  std::vector<ManagerPlan> made;
  for (std::size_t c = 0; c < desc.columns.size(); ++c) {
    if (placed[c]) continue;
    const ColumnDesc& col = desc.columns[c];
    const std::string key = col.data_manager_group.empty() ? col.data_manager_type : col.data_manager_group;
    KeyUse& use = key_use(key);
    if (use.first && made[*use.first].type_name == col.data_manager_type) {
      made[*use.first].columns.push_back(c);
      continue;
    }
    // The set holds fixed and new names alike. If a fixed manager is already called G, the first
    // new manager of key G tries G_1, then G_2, until a name is free.
    std::string name = use.count == 0 ? key : fmt::format("{}_{}", key, use.count);
    // A kept manager may already carry the name.
    for (std::uint32_t n = use.count + 1; names.contains(name); ++n) name = fmt::format("{}_{}", key, n);
    names.insert(name);
    // Taken before the push_back, so the size is the index the new manager will have. These
    // indexes hold only until the partition below reorders the list, and nothing uses them after
    // that.
    if (!use.first) use.first = made.size();
    ++use.count;
    // The bucket size a dminfo asked for: the manager is built with it or not at all.
    made.push_back({col.data_manager_type, std::move(name), {c}, 0, {}, col.bucket_size, col.bucket_size.has_value()});
  }
  // Readers of the format take the blobs of table.dat as framed only while the empty
  // ones come last: new managers with a blob go before them when the fixed ones already
  // keep them last, the others at the end.
  std::stable_partition(made.begin(), made.end(), [](const ManagerPlan& m) { return !has_empty_blob(m.type_name); });
  auto empty = [](const ManagerPlan& m) { return has_empty_blob(m.type_name); };
  auto first_empty = std::find_if(out.managers.begin(), out.managers.end(), empty);
  // With no empty blob among the fixed managers the range is empty and this is true; blob_end is
  // then the end of the list, and inserting there appends.
  const bool empties_last = std::all_of(first_empty, out.managers.end(), empty);
  // Kept as an index because the inserts below can invalidate iterators.
  auto blob_end = static_cast<std::size_t>(first_empty - out.managers.begin());
  for (auto& plan : made) {
    // Numbers are given after the partition, so list position and number can differ. Fixed
    // managers StandardStMan 0 and a tiled 1, joined by a new IncrementalStMan and a new tiled
    // one, end up in the order 0, 2, 1, 3.
    plan.seq = next_seq++;
    for (std::size_t c : plan.columns) out.column_seq[c] = plan.seq;
    if (empties_last && !empty(plan)) {
      out.managers.insert(out.managers.begin() + static_cast<std::ptrdiff_t>(blob_end++), std::move(plan));
    } else {
      out.managers.push_back(std::move(plan));
    }
  }
  // One past the highest number, not the count of managers; the two differ when the numbers have
  // gaps.
  out.seq_count = next_seq;
  return out;
}

// ---------------------------------------------------------------------------------------
// Managers and values

CreateResult<ManagerFiles> build_manager(const ManagerPlan& plan, std::uint64_t nrow, const TableDesc& desc,
                                         CellSource& source) {
  // Only the blob is made here; the data file waits for a call to out.write. That function holds
  // desc and source by reference, so both must outlive it, while the plan's fields are copied and
  // the plan may go.
  ManagerFiles out;
  const std::uint32_t seq = plan.seq;
  out.blob.type_name = plan.type_name;
  out.blob.seq = seq;
  std::string data_name = fmt::format("table.f{}", seq);
  std::vector<std::size_t> columns = plan.columns;
  if (plan.type_name == "StandardStMan") {
    const auto kept = plan.bucket_size;
    const std::uint32_t cache = plan.pers_cache_size;
    // The blob is planned from the description and row count before any cell is read, so table.dat
    // can be composed ahead of the data files.
    out.blob.blob = tabledat::write_standard_stman(TV_TRY(planned_ssm_blob(plan, desc, nrow)));
    out.write = [=, &desc, &source, name = plan.name](FileStager& files) -> Status<TableCreateError> {
      TV_TRY(write_ssm_files(nrow, name, desc, source, columns, files, data_name, kept, cache));
      return {};
    };
  } else if (plan.type_name == "IncrementalStMan") {
    out.blob.blob = ism_blob(plan.name);
    const std::uint32_t bucket_size = plan.bucket_size.value_or(ism::kBucketSize);
    // Tells the writer whether the size was asked for, which the number alone no longer shows once
    // the default has been filled in.
    const bool asked = plan.bucket_size_asked;
    const std::uint32_t cache = plan.pers_cache_size;
    out.write = [=, &desc, &source](FileStager& files) -> Status<TableCreateError> {
      return write_ism_file(nrow, desc, source, columns, *TV_TRY(files.open_file(data_name)), bucket_size, asked,
                            cache);
    };
  } else if (has_empty_blob(plan.type_name)) {
    // No blob is set on this path, so it stays empty; the type and number set above still go with
    // it.
    out.write = [=, &desc, &source, type = plan.type_name, name = plan.name,
                 kept_tiles = plan.kept_tiles](FileStager& files) -> Status<TableCreateError> {
      TV_TRY(write_tsm_files(type, seq, name, desc, nrow, source, columns, files, data_name, kTileSlabBytes,
                             kept_tiles));
      return {};
    };
  } else {
    // assign_data_managers accepts any type name, so an unknown one is first refused here.
    return fail(TableCreateError::io(fmt::format("unsupported data-manager type {}", plan.type_name)));
  }
  return out;
}

// All lengths are checked against the first list before any cell is converted: lists of 5, 5 and 4
// fail on the third column with got 4, want 5, and the values are untouched. A cell refused later
// leaves the earlier ones already converted. No columns means 0 rows.
CreateResult<std::uint64_t> conform_values(const TableDesc& desc, std::vector<ColumnValues>& values) {
  if (values.size() != desc.columns.size()) {
    return fail(TableCreateError::missing_values(
        fmt::format("{} columns, {} value lists", desc.columns.size(), values.size())));
  }
  const std::uint64_t nrow = values.empty() ? 0 : values[0].size();
  for (std::size_t c = 0; c < values.size(); ++c) {
    if (values[c].size() != nrow) {
      return fail(TableCreateError::row_count_mismatch(desc.columns[c].name, values[c].size(), nrow));
    }
  }
  for (std::size_t c = 0; c < values.size(); ++c) {
    const ColumnDesc& col = desc.columns[c];
    for (std::uint64_t row = 0; row < nrow; ++row) {
      auto cell = conform_cell(col, std::move(values[c][row]));
      if (!cell) {
        // The ": " in this text makes message() show it unchanged instead of taking it for a
        // column name.
        return fail(TableCreateError::not_scalar(fmt::format("{}.{}: row {}: {}", desc.name, col.name, row, cell.error().message())));
      }
      values[c][row] = std::move(*cell);
    }
  }
  return nrow;
}

namespace {

CreateResult<std::vector<std::uint8_t>> table_dat_bytes(const TableDesc& desc, std::uint64_t nrow,
                                                        const std::vector<tabledat::DmBlob>& blobs,
                                                        const ManagerAssignment& assignment) {
  // The limit itself is refused too.
  if (nrow >= tabledat::kMaxWritableRows) {
    return fail(TableCreateError::io("row count exceeds the u32 range of a v2 ColumnSet"));
  }
  auto bytes = tabledat::build_table_dat_with_seq_count(kBigEndian, nrow, desc, blobs, assignment.column_seq,
                                                         assignment.seq_count);
  if (!bytes) return fail(TableCreateError::io(bytes.error()));
  return std::move(*bytes);
}

}  // namespace

// Conversion, assignment, blobs and the table.dat bytes all come before the directory is opened,
// so a refusal in any of them touches no file. Cells are written out only while staging.
CreateResult<std::vector<std::string>> create_table(const std::string& dir, const TableDesc& desc,
                                                    std::vector<ColumnValues> values) {
  const std::uint64_t nrow = TV_TRY(conform_values(desc, values));
  const ManagerAssignment assignment = assign_data_managers(desc);
  std::vector<ManagerFiles> managers;
  std::vector<tabledat::DmBlob> blobs;
  // The source refers to values and the managers' write functions refer to the source, so both
  // must stay unchanged until staging is done.
  ListCellSource source(values);
  for (const ManagerPlan& plan : assignment.managers) {
    managers.push_back(TV_TRY(build_manager(plan, nrow, desc, source)));
    // Copied, not moved, because the manager is staged later as a whole.
    blobs.push_back(managers.back().blob);
  }
  const auto dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  for (auto& m : managers) TV_CHECK(stage_manager(staged, m));
  return staged.commit(dat);
}

// Runs the same write functions as the staged path, but into memory. The row limit is checked only
// at the end, in table_dat_bytes.
CreateResult<TableFiles> build_table_files(const TableDesc& desc, std::uint64_t nrow, CellSource& source) {
  const ManagerAssignment assignment = assign_data_managers(desc);
  TableFiles out;
  std::vector<tabledat::DmBlob> blobs;
  for (const ManagerPlan& plan : assignment.managers) {
    ManagerFiles manager = TV_TRY(build_manager(plan, nrow, desc, source));
    for (auto& file : manager.files) out.files.push_back(std::move(file));
    if (manager.write) {
      MemoryFiles written;
      TV_CHECK(manager.write(written));
      for (auto& file : written.take_all()) out.files.push_back(std::move(file));
    }
    blobs.push_back(std::move(manager.blob));
  }
  out.dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  return out;
}

CreateResult<std::vector<std::string>> write_table_files(const std::string& dir, const TableFiles& files) {
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  for (const auto& [name, bytes] : files.files) TV_CHECK(staged.stage_bytes(name, bytes));
  return staged.commit(files.dat);
}

CreateResult<std::vector<std::string>> create_table_from(const std::string& dir, const TableDesc& desc,
                                                         std::uint64_t nrow, CellSource& source) {
  const ManagerAssignment assignment = assign_data_managers(desc);
  // The callback builds a manager only when its turn comes, and its references stay good because
  // it is called before this function returns.
  return create_table_staged(dir, desc, nrow, assignment, [&](std::size_t i) {
    return build_manager(assignment.managers[i], nrow, desc, source);
  });
}

CreateResult<std::vector<std::string>> create_table_staged(
    const std::string& dir, const TableDesc& desc, std::uint64_t nrow, const ManagerAssignment& assignment,
    const std::function<CreateResult<ManagerFiles>(std::size_t index)>& manager) {
  // table_dat_bytes checks this as well, but runs only after every data file has been staged;
  // checking first avoids writing them all for nothing.
  if (nrow >= tabledat::kMaxWritableRows) {
    return fail(TableCreateError::io("row count exceeds the u32 range of a v2 ColumnSet"));
  }
  StagedTable staged;
  TV_CHECK(staged.open(dir));
  std::vector<tabledat::DmBlob> blobs;
  for (std::size_t i = 0; i < assignment.managers.size(); ++i) {
    // One manager is built and staged before the next is requested, in assignment order, so the
    // blobs line up with assignment.managers.
    ManagerFiles files = TV_TRY(manager(i));
    TV_CHECK(stage_manager(staged, files));
    blobs.push_back(std::move(files.blob));
  }
  // Needs the blobs of all managers, so it comes last; an error here returns before the commit.
  const auto dat = TV_TRY(table_dat_bytes(desc, nrow, blobs, assignment));
  return staged.commit(dat);
}

}  // namespace tavorine::table
