// The full rewrite of a writable table: the table directory written anew by creation.
//
// Memory stays near one data manager's worth: a stored data manager whose columns are
// unchanged (same descriptions, in the same order, no pending cells, the same rows) keeps
// its files, linked under the number the new layout gives it; every other manager is
// built on its own from the stored column values, the buffered cells and the defaults,
// staged to disk, and freed before the next one is built.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "table/writable.hpp"
#include "text.hpp"
#include "tsm.hpp"

namespace tavorine::table {

namespace {

constexpr std::string_view kStandardStMan = "StandardStMan";
constexpr std::string_view kIncrementalStMan = "IncrementalStMan";

bool is_tiled(std::string_view type) { return type == tsm::kTiledColumnStMan || type == tsm::kTiledShapeStMan; }

// Whether a stored column's bytes mean the same under the edited description.
bool same_storage(const ColumnDesc& stored, const ColumnDesc& edited) {
  return stored.name == edited.name && stored.data_type == edited.data_type &&
         stored.kind.index() == edited.kind.index() && stored.option == edited.option &&
         stored.ndim == edited.ndim && stored.shape == edited.shape && stored.max_length == edited.max_length &&
         stored.data_manager_type == edited.data_manager_type &&
         stored.data_manager_group == edited.data_manager_group;
}

// A stored data manager that keeps its files.
struct KeptManager {
  const columnset::DataManager* stored = nullptr;
  FixedManager fixed;
  std::optional<tsm::TsmHeader> tiled_header;  // tiled managers
};

std::vector<std::string> directory_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
    ::closedir(d);
  }
  return names;
}

bool regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Status<WriteTableError> WritableTable::full_rewrite() {
  std::optional<Table> stored;
  if (regular_file(dir + "/table.dat")) {
    auto opened = Table::open_with_lock(dir, false, LockOptions{5, 0, LockMode::NoLock});
    if (!opened) return fail(WriteTableError::storage(fmt::format("{}: {}", dir, opened.error().message())));
    stored.emplace(std::move(*opened));
  }
  const std::uint64_t n = nrow;

  // Stored managers that can keep their files.
  std::vector<KeptManager> kept;
  if (stored && dropped_.empty() && !stored->big_endian() && stored->nrow() == n && stored->dat().nrow == n) {
    const auto& sdesc = stored->desc().columns;
    const auto& bindings = stored->dat().columnset.columns;
    for (const auto& dm : stored->dat().columnset.dms) {
      const bool ssm_blob = std::holds_alternative<columnset::StandardStMan>(dm.blob);
      if (!((dm.type_name == kStandardStMan && ssm_blob) || dm.type_name == kIncrementalStMan || is_tiled(dm.type_name))) continue;
      KeptManager k{&dm, {dm.type_name, dm.type_name, {}}, std::nullopt};
      bool keep = true;
      for (std::size_t j = 0; keep && j < sdesc.size() && j < bindings.size(); ++j) {
        if (bindings[j].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
        const ColumnDesc* edited = desc.column(sdesc[j].name);
        keep = edited != nullptr && same_storage(sdesc[j], *edited);
        if (!keep) break;
        const auto e = static_cast<std::size_t>(edited - desc.columns.data());
        keep = (k.fixed.columns.empty() || e > k.fixed.columns.back()) && pending_cells(e).empty();
        if (keep) k.fixed.columns.push_back(e);
      }
      if (!keep || k.fixed.columns.empty()) continue;
      if (const auto* blob = std::get_if<columnset::StandardStMan>(&dm.blob)) k.fixed.name = blob->name;
      if (is_tiled(dm.type_name)) {
        const auto& entries = stored->tsm();
        auto it = std::find_if(entries.begin(), entries.end(), [&](const TsmEntry& t) { return t.seq == dm.seq; });
        if (it == entries.end()) continue;
        k.tiled_header = it->file.header();
        k.fixed.name = k.tiled_header->hypercolumn;
      }
      kept.push_back(std::move(k));
    }
  }

  // A tiled manager that moves to another number needs a header of its own making; only
  // headers of the layout this system writes can be made again.
  ManagerAssignment assignment;
  std::vector<std::optional<std::size_t>> kept_of;  // per new manager
  for (;;) {
    std::vector<FixedManager> fixed;
    for (const auto& k : kept) fixed.push_back(k.fixed);
    assignment = assign_data_managers(desc, fixed);
    kept_of.assign(assignment.managers.size(), std::nullopt);
    for (std::size_t k = 0; k < kept.size(); ++k) kept_of[assignment.column_seq[kept[k].fixed.columns.front()]] = k;
    auto moved_foreign = std::find_if(kept.begin(), kept.end(), [&](const KeptManager& k) {
      return k.tiled_header && assignment.column_seq[k.fixed.columns.front()] != k.stored->seq &&
             !tsm::stored_tavorine_tile(*k.tiled_header);
    });
    if (moved_foreign == kept.end()) break;
    kept.erase(moved_foreign);
  }

  const std::vector<std::string> names = directory_names(dir);
  std::optional<WriteTableError> failure;
  auto keep_files = [&](const KeptManager& k, std::uint32_t seq) -> CreateResult<ManagerFiles> {
    ManagerFiles out;
    out.blob = {k.stored->type_name, {}, seq};
    if (const auto* blob = std::get_if<columnset::StandardStMan>(&k.stored->blob)) {
      out.blob.blob = columnset::write_standard_stman(*blob);
    } else {
      out.blob.blob = std::get<columnset::Blob>(k.stored->blob);
    }
    const std::string from = fmt::format("table.f{}", k.stored->seq);
    const std::string to = fmt::format("table.f{}", seq);
    for (const auto& name : names) {
      if (!name.starts_with(from) || !is_data_file_name(name)) continue;
      const std::string_view suffix = std::string_view(name).substr(from.size());
      if (!suffix.empty() && suffix != "i" && !suffix.starts_with("_TSM")) continue;
      if (k.tiled_header && suffix.empty() && seq != k.stored->seq) {
        const auto& h = *k.tiled_header;
        const auto cube = tsm::stored_tavorine_tile(h);
        const tsm::TsmCube& data_cube = h.cubes.back();
        tsm::Shape cell(data_cube.cube_shape.begin(), data_cube.cube_shape.end() - 1);
        auto grown = tsm::tsm_grown_header(h.manager_type, false, seq, h.hypercolumn, h.data_types.front(), cell,
                                           h.row_count, cube);
        if (!grown) return fail(TableCreateError::io(fmt::format("{}: {}", dir, grown.error().message())));
        out.files.emplace_back(to, std::move(grown->header));
        continue;
      }
      out.kept.emplace_back(to + std::string(suffix), fmt::format("{}/{}", dir, name));
    }
    return out;
  };

  auto materialize = [&](std::size_t c, bool tiled) -> WriteResult<ColumnValues> {
    const ColumnDesc& col = desc.columns[c];
    const auto& buffered = cells[c];
    const RecordValue fallback = default_cell_value(col);
    // A tiled column without a fixed shape has no cell to fill in for a row.
    const bool has_default = !(tiled && col.is_array() && !(col.shape && !col.shape->empty()));
    auto value_or_default = [&](std::uint64_t row) -> WriteResult<RecordValue> {
      auto it = buffered.find(row);
      if (it != buffered.end()) return it->second.value;
      if (!has_default) return fail(WriteTableError::no_default(col.name));
      return fallback;
    };
    ColumnValues out;
    out.reserve(n);
    const std::size_t pending = pending_cells(c).size();
    std::optional<std::size_t> source;
    if (stored && !(n > 0 && pending >= n)) {
      const auto& sdesc = stored->desc().columns;
      for (std::size_t j = 0; j < sdesc.size(); ++j) {
        if (sdesc[j].name == col.name && sdesc[j].data_type == col.data_type &&
            sdesc[j].kind.index() == col.kind.index()) {
          source = j;
          break;
        }
      }
    }
    if (!source) {
      for (std::uint64_t row = 0; row < n; ++row) out.push_back(TV_TRY(value_or_default(row)));
      return out;
    }
    // Stored rows in the numbering before the drops; row r of the table to be is the
    // r-th of them that was not dropped.
    const std::uint64_t needed = n == 0 ? 0 : origin_of(n - 1) + 1;
    const std::uint64_t count = std::min(stored->nrow(), needed);
    auto values = stored->getcol(*source, 0, count);
    if (!values) return fail(WriteTableError::storage(fmt::format("{}: {}", dir, values.error().message())));
    std::size_t gone = 0;
    std::uint64_t origin = 0;
    for (std::uint64_t row = 0; row < n; ++row, ++origin) {
      while (gone < dropped_.size() && dropped_[gone] == origin) {
        ++gone;
        ++origin;
      }
      auto it = buffered.find(row);
      if (it != buffered.end() && it->second.written) {
        out.push_back(it->second.value);
      } else if (origin < count) {
        out.push_back(std::move((*values)[origin]));
      } else {
        out.push_back(TV_TRY(value_or_default(row)));
      }
    }
    return out;
  };

  auto build = [&](std::uint32_t seq) -> CreateResult<ManagerFiles> {
    if (kept_of[seq]) return keep_files(kept[*kept_of[seq]], seq);
    const ManagerPlan& plan = assignment.managers[seq];
    std::vector<ColumnValues> values(desc.columns.size());
    for (std::size_t c : plan.columns) {
      auto column = materialize(c, is_tiled(plan.type_name));
      if (!column) {
        failure = std::move(column.error());
        return fail(TableCreateError::io(failure->message()));
      }
      for (std::uint64_t row = 0; row < n; ++row) {
        auto cell = conform_cell(desc.columns[c], std::move((*column)[row]));
        if (!cell) {
          failure = WriteTableError::bad_cell(desc.columns[c].name, fmt::format("row {}: {}", row, cell.error()));
          return fail(TableCreateError::io(failure->message()));
        }
        (*column)[row] = std::move(*cell);
      }
      values[c] = std::move(*column);
    }
    return build_manager(plan, seq, n, desc, values);
  };

  // Other processes re-read the description when the table changes shape: columns or
  // their managers changed, or stored rows were deleted (their row numbers moved).
  bool layout = !stored || !desc_equal_on_disk(stored->desc(), desc) ||
                (!dropped_.empty() && dropped_.front() < stored->nrow()) ||
                stored->dat().columnset.dms.size() != assignment.managers.size();
  for (std::size_t c = 0; !layout && c < assignment.column_seq.size(); ++c) {
    const auto& bindings = stored->dat().columnset.columns;
    layout = c >= bindings.size() || bindings[c].dm_seq != static_cast<std::int32_t>(assignment.column_seq[c]);
  }

  auto created = create_table_staged(dir, desc, n, assignment, build);
  if (!created) {
    if (failure) return fail(std::move(*failure));
    return fail(WriteTableError(std::move(created.error())));
  }
  ++rewrite_count;
  for (auto& column : cells) column.clear();
  std::fill(touched.begin(), touched.end(), false);
  desc_changed = false;
  dropped_.clear();
  effects_.data = true;
  effects_.layout = layout;
  effects_.managers = assignment.managers.size();
  return {};
}

}  // namespace tavorine::table
