// The full rewrite of a writable table: the table directory written anew by creation.
//
// Every stored data manager that still holds columns keeps its sequence number, its name,
// its place in table.dat and so its file names: other readers find the table as it was.
// Memory stays near one data manager's worth: a stored data manager whose columns are
// unchanged (same descriptions, in the same order, no pending cells, the same rows) keeps
// its files as they are; every other manager is built on its own from the stored column
// values, the buffered cells and the defaults, staged to disk, and freed before the next
// one is built. A TiledShapeStMan none of whose cells is written is rebuilt with the
// stored dimensionality and default tile shape.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "aipsio.hpp"
#include "datafile.hpp"
#include "table/writable.hpp"
#include "text.hpp"
#include "tsm.hpp"

namespace tavorine::table {

namespace {

constexpr std::string_view kStandardStMan = "StandardStMan";
constexpr std::string_view kIncrementalStMan = "IncrementalStMan";

bool is_tiled(std::string_view type) { return has_empty_blob(type); }

// Whether a stored column's bytes mean the same under the edited description.
bool same_storage(const ColumnDesc& stored, const ColumnDesc& edited) {
  return stored.name == edited.name && stored.data_type == edited.data_type &&
         stored.kind.index() == edited.kind.index() && stored.option == edited.option &&
         tabledesc::stored_ndim(stored) == tabledesc::stored_ndim(edited) && stored.shape == edited.shape && stored.max_length == edited.max_length &&
         stored.data_manager_type == edited.data_manager_type &&
         stored.data_manager_group == edited.data_manager_group;
}

// A stored data manager that keeps its number, name and place.
struct KeptManager {
  const columnset::DataManager* stored = nullptr;
  FixedManager fixed;
  std::optional<tsm::TsmHeader> tiled_header;  // tiled managers
  std::optional<std::vector<std::int64_t>> default_tile;  // a TiledShapeStMan's
  bool files = false;  // its files stay as they are
};

// The manager name an IncrementalStMan blob holds: a big-endian "ISM" object whose first
// field is the name.
std::optional<std::string> ism_name(const std::vector<std::uint8_t>& blob) {
  aipsio::Reader r(blob, /*little_endian=*/false);
  auto object = r.read_object_start(true);
  if (!object || object->type_name != "ISM") return std::nullopt;
  auto name = r.read_string();
  if (!name) return std::nullopt;
  return std::move(*name);
}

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

  // Every stored manager that still holds columns keeps its number, its name and its
  // place in table.dat; it keeps its files too when its columns are unchanged (same
  // descriptions, in the same order, no pending cells, the same rows).
  std::vector<KeptManager> kept;
  std::uint32_t first_free = 0;
  if (stored) {
    const bool same_rows = dropped_.empty() && !stored->big_endian() && stored->nrow() == n && stored->dat().nrow == n;
    const auto& sdesc = stored->desc().columns;
    const auto& bindings = stored->dat().columnset.columns;
    first_free = stored->dat().columnset.seq_count;
    for (const auto& dm : stored->dat().columnset.dms) {
      first_free = std::max(first_free, dm.seq + 1);
      const bool ssm_blob = std::holds_alternative<columnset::StandardStMan>(dm.blob);
      KeptManager k{&dm, {dm.type_name, dm.type_name, {}, dm.seq}, std::nullopt, std::nullopt, false};
      bool files = same_rows && ((dm.type_name == kStandardStMan && ssm_blob) || dm.type_name == kIncrementalStMan ||
                                 is_tiled(dm.type_name));
      for (std::size_t j = 0; j < sdesc.size() && j < bindings.size(); ++j) {
        if (bindings[j].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
        const auto edited = column_stored_as(sdesc[j].name);
        // A column moved to another manager (or removed) leaves this one.
        if (!edited || desc.columns[*edited].data_manager_type != dm.type_name ||
            desc.columns[*edited].data_manager_group != sdesc[j].data_manager_group) {
          files = false;
          continue;
        }
        const std::size_t e = *edited;
        files = files && same_storage(sdesc[j], desc.columns[e]) && pending_cells(e).empty() &&
                (k.fixed.columns.empty() || e > k.fixed.columns.back());
        k.fixed.columns.push_back(e);
      }
      if (k.fixed.columns.empty()) continue;
      std::sort(k.fixed.columns.begin(), k.fixed.columns.end());
      if (const auto* blob = std::get_if<columnset::StandardStMan>(&dm.blob)) k.fixed.name = blob->name;
      if (dm.type_name == kIncrementalStMan) {
        if (auto name = ism_name(std::get<columnset::Blob>(dm.blob))) k.fixed.name = std::move(*name);
      }
      if (is_tiled(dm.type_name)) {
        const auto& entries = stored->tsm();
        auto it = std::find_if(entries.begin(), entries.end(), [&](const TsmEntry& t) { return t.seq == dm.seq; });
        if (it == entries.end()) {
          files = false;
        } else {
          k.tiled_header = it->file.header();
          k.fixed.name = k.tiled_header->hypercolumn;
          const auto& tile = k.tiled_header->default_tile_shape;
          if (dm.type_name == tsm::kTiledShapeStMan && !tile.empty() &&
              std::all_of(tile.begin(), tile.end(), [](std::int64_t e) { return e >= 1 && e <= INT32_MAX; }))
            k.default_tile = tile;
        }
      }
      k.files = files;
      kept.push_back(std::move(k));
    }
  }

  std::vector<FixedManager> fixed;
  for (const auto& k : kept) fixed.push_back(k.fixed);
  ManagerAssignment assignment = assign_data_managers(desc, fixed, first_free);
  // Per manager of the assignment: the stored manager it keeps, if any.
  std::vector<const KeptManager*> kept_of(assignment.managers.size(), nullptr);
  for (std::size_t i = 0; i < assignment.managers.size(); ++i) {
    for (const auto& k : kept) {
      if (k.fixed.seq != assignment.managers[i].seq) continue;
      kept_of[i] = &k;
      assignment.managers[i].default_tile = k.default_tile;
    }
  }

  const std::vector<std::string> names = directory_names(dir);
  // A manager whose columns are unchanged keeps its files where they are.
  auto keep_files = [&](const KeptManager& k) -> CreateResult<ManagerFiles> {
    ManagerFiles out;
    out.blob = {k.stored->type_name, {}, k.stored->seq};
    if (const auto* blob = std::get_if<columnset::StandardStMan>(&k.stored->blob)) {
      out.blob.blob = columnset::write_standard_stman(*blob);
    } else {
      out.blob.blob = std::get<columnset::Blob>(k.stored->blob);
    }
    const std::string prefix = fmt::format("table.f{}", k.stored->seq);
    for (const auto& name : names) {
      if (!name.starts_with(prefix) || !is_data_file_name(name)) continue;
      const std::string_view suffix = std::string_view(name).substr(prefix.size());
      if (!suffix.empty() && suffix != "i" && !suffix.starts_with("_TSM")) continue;
      out.kept.emplace_back(name, fmt::format("{}/{}", dir, name));
    }
    return out;
  };

  // The cells of the rebuilt managers, a range of rows at a time: pending cells, else
  // the stored value of the row's origin, else a remembered cell or the default.
  class RewriteSource final : public CellSource {
   public:
    RewriteSource(WritableTable& w, const std::optional<Table>& stored) : w_(w), stored_(stored) {}

    std::optional<WriteTableError> failure;

    CreateResult<std::span<const RecordValue>> cells(std::size_t c, std::uint64_t start,
                                                     std::uint64_t count) override {
      range_.clear();
      if (auto filled = fill(c, start, count); !filled) {
        failure = std::move(filled.error());
        return fail(TableCreateError::io(failure->message()));
      }
      return std::span<const RecordValue>(range_);
    }

    // Rows that one pending block holds whole, in the column's element type and fixed
    // shape, are handed out as that block's bytes: the writers encode nothing for them.
    std::optional<std::span<const std::uint8_t>> cell_bytes(std::size_t c, std::uint64_t start,
                                                            std::uint64_t count) override {
      const ColumnDesc& col = w_.desc.columns[c];
      const auto kind = types::element_kind_of(col.data_type);
      if constexpr (std::endian::native != std::endian::little) return std::nullopt;
      if (count == 0 || !col.is_array() || !col.shape || col.shape->empty() || !kind ||
          col.data_type == record::DataType::Bool) {
        return std::nullopt;
      }
      std::optional<std::span<const std::uint8_t>> out;
      bool whole = false;
      w_.cells[c].visit(
          start, start + count, [](std::uint64_t, const RecordValue&) { return false; },
          [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t index, std::uint64_t n) {
            whole = row == start && n == count && !block.scalar && block.data.kind() == *kind &&
                    std::equal(block.cell_shape.begin(), block.cell_shape.end(), col.shape->rbegin(), col.shape->rend(),
                               [](std::uint32_t a, std::int64_t b) { return std::int64_t{a} == b; });
            if (whole) out = block.bytes(index, n);
            return false;
          });
      if (!whole) return std::nullopt;
      return out;
    }

   private:
    Status<WriteTableError> fill(std::size_t c, std::uint64_t start, std::uint64_t count) {
      const ColumnDesc& col = w_.desc.columns[c];
      // Pending cells first; the other rows take the stored value of their origin, else
      // the default.
      range_.assign(count, RecordValue{});
      pending_.assign(count, false);
      w_.cells[c].for_each(start, start + count, [&](std::uint64_t row, const RecordValue& v) {
        range_[row - start] = v;
        pending_[row - start] = true;
        return true;
      });
      if (stored_of_.size() != w_.desc.columns.size()) {
        stored_of_.clear();
        for (std::size_t k = 0; k < w_.desc.columns.size(); ++k) stored_of_.push_back(stored_column(k));
      }
      const auto source = stored_of_[c];
      std::uint64_t first = 0, end = 0;
      std::vector<RecordValue> values;
      if (source) {
        // Stored rows in the numbering before the drops: row r of the table to be is
        // the r-th of them that was not dropped, so a range of rows reads one stored range.
        first = w_.origin_of(start);
        end = std::min(stored_->nrow(), w_.origin_of(start + count - 1) + 1);
        if (first < end) {
          auto read = stored_->getcol(*source, first, end - first);
          if (!read) return fail(WriteTableError::storage(fmt::format("{}: {}", w_.dir, read.error().message())));
          values = std::move(*read);
        }
      }
      const auto& dropped = w_.dropped_;
      auto gone = static_cast<std::size_t>(std::lower_bound(dropped.begin(), dropped.end(), first) - dropped.begin());
      std::uint64_t origin = first;
      for (std::uint64_t i = 0; i < count; ++i, ++origin) {
        while (gone < dropped.size() && dropped[gone] == origin) {
          ++gone;
          ++origin;
        }
        if (pending_[i]) continue;
        if (source && origin < end) {
          range_[i] = std::move(values[origin - first]);
        } else {
          // Built when a row first needs it: a described shape too large to build fails
          // only a flush that has rows to fill with it.
          if (!fallback_ || fallback_column_ != c) {
            auto made = default_cell_value(col);
            if (!made) return fail(WriteTableError::storage(made.error().message()));
            fallback_ = std::move(*made);
            fallback_column_ = c;
          }
          range_[i] = *fallback_;
        }
      }
      return conform(c, start);
    }

    // The stored column read for c: the one c is stored as (its name before a rename),
    // of the same data type and kind; none when every row is pending.
    std::optional<std::size_t> stored_column(std::size_t c) const {
      const ColumnDesc& col = w_.desc.columns[c];
      if (!stored_ || (w_.nrow > 0 && w_.pending_cells(c).size() >= w_.nrow)) return std::nullopt;
      const auto& sdesc = stored_->desc().columns;
      for (std::size_t j = 0; j < sdesc.size(); ++j) {
        if (w_.column_stored_as(sdesc[j].name) == c && sdesc[j].data_type == col.data_type &&
            sdesc[j].kind.index() == col.kind.index()) {
          return j;
        }
      }
      return std::nullopt;
    }

    Status<WriteTableError> conform(std::size_t c, std::uint64_t start) {
      for (std::size_t i = 0; i < range_.size(); ++i) {
        auto cell = conform_cell(w_.desc.columns[c], std::move(range_[i]));
        if (!cell) {
          return fail(WriteTableError::bad_cell(w_.desc.columns[c].name, fmt::format("row {}: {}", start + i, cell.error())));
        }
        range_[i] = std::move(*cell);
      }
      return {};
    }

    WritableTable& w_;
    const std::optional<Table>& stored_;
    std::vector<std::optional<std::size_t>> stored_of_;  // per column, found once
    ColumnValues range_;
    std::vector<bool> pending_;  // per row of the range: a pending cell
    std::optional<RecordValue> fallback_;
    std::size_t fallback_column_ = 0;
  };

  RewriteSource source(*this, stored);
  auto build = [&](std::size_t i) -> CreateResult<ManagerFiles> {
    if (kept_of[i] && kept_of[i]->files) return keep_files(*kept_of[i]);
    return build_manager(assignment.managers[i], n, desc, source);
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
    if (source.failure) return fail(std::move(*source.failure));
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
