// The in-place strategies of the flush: patching pending cells into the existing
// storage-manager files, and growing those files when rows were only appended.
//
// Both work in two passes over the data managers. The first decides, without writing,
// whether every data manager can take its change in place (every pending cell encoded
// and placed, every growth checked); only then does the second write. So an answer of
// "rewrite instead" always comes before the first byte changed, and a cell that cannot
// be patched is never dropped: the table goes to the full rewrite, which rebuilds the
// data managers whose cells changed.
#include <algorithm>
#include <bit>
#include <map>

#include <fmt/format.h>

#include "storage/inplace.hpp"
#include "table/internal/build.hpp"
#include "table/create.hpp"
#include "table/writable.hpp"

namespace tavorine::table {

namespace {

struct Bound {
  const tabledat::DataManager* dm = nullptr;
  std::vector<std::size_t> columns;  // description columns, ascending
};

// The stored data managers in stored order, each with the description columns bound to
// it by position.
std::vector<Bound> bound_managers(const tabledat::TableDat& stored, std::size_t ncolumns) {
  std::vector<Bound> out;
  for (const auto& dm : stored.columnset.dms) {
    Bound b{&dm, {}};
    for (std::size_t i = 0; i < ncolumns && i < stored.columnset.columns.size(); ++i)
      if (stored.columnset.columns[i].dm_seq == static_cast<std::int32_t>(dm.seq)) b.columns.push_back(i);
    out.push_back(std::move(b));
  }
  return out;
}

bool is_tiled(std::string_view type) { return tsm::is_tiled_manager(type); }

// Whether every row of first .. end - 1 has a pending cell that is an array.
bool every_row_given(const pending::PendingColumn& cells, std::uint64_t first, std::uint64_t end) {
  std::uint64_t given = 0;
  cells.visit(
      first, end,
      [&](std::uint64_t, const RecordValue& value) {
        const auto* a = value.get_if<record::ArrayValue>();
        given += a != nullptr && !is_unwritten_array(*a);
        return true;
      },
      [&](std::uint64_t, const pending::CellBlock&, std::uint64_t, std::uint64_t count) {
        given += count;
        return true;
      });
  return given == end - first;
}

WriteTableError storage(std::string text) { return WriteTableError::storage(std::move(text)); }
WriteTableError storage(const inplace::InplaceError& error) { return WriteTableError::storage(error.message()); }

// One data manager's patch, planned and ready to write.
struct Patch {
  const Bound* bound = nullptr;
  std::variant<inplace::SsmPatchPlan, inplace::IsmPlan, inplace::TsmPatchPlan> plan;
};
// Plans point into buffers of their own: a growing vector of them must move them, as it
// does only when moving cannot throw, and never copy them.
static_assert(std::is_nothrow_move_constructible_v<Patch>);

// The patch of one data manager with pending cells, or nothing when it cannot take them
// in place and the table is rewritten instead. `extra` is a borrowed cell of the
// manager's one column.
WriteResult<std::optional<Patch>> plan_patch(const std::string& dir, bool big, std::uint64_t nrow, const Bound& b,
                                             const std::vector<const ColumnDesc*>& cols,
                                             const std::vector<const pending::PendingColumn*>& cells_of,
                                             const std::vector<std::uint64_t>& ends,
                                             const std::optional<inplace::CellBytes>& extra) {
  const auto& type = b.dm->type_name;
  const auto planned = [&](auto plan) -> WriteResult<std::optional<Patch>> {
    if (!plan) return fail(storage(plan.error()));
    if (!*plan) return std::nullopt;
    return Patch{&b, std::move(**plan)};
  };
  if (type == "StandardStMan") {
    const auto* blob = std::get_if<tabledat::StandardStMan>(&b.dm->blob);
    if (!blob) return std::nullopt;
    return planned(inplace::plan_ssm_patch(dir, b.dm->seq, big, *blob, cols, cells_of, ends));
  }
  if (type == "IncrementalStMan") {
    auto changes = inplace::ism_changes(big, cols, cells_of);
    if (!changes) return std::nullopt;
    return planned(inplace::ism_plan(dir, b.dm->seq, big, cols, nrow, nrow, *changes));
  }
  if (is_tiled(type)) {
    // Only a manager of one column is patched; several bound columns share cubes that
    // the patch does not track, so the table is rewritten instead.
    if (b.columns.size() != 1) return std::nullopt;
    return planned(inplace::plan_tsm_patch(dir, b.dm->seq, big, *cols[0], nrow, *cells_of[0], extra));
  }
  return fail(storage(fmt::format("cannot preserve-rewrite data-manager type {}", type)));
}

Status<inplace::InplaceError> apply_patch(const std::string& dir, Patch& patch) {
  if (auto* ssm_plan = std::get_if<inplace::SsmPatchPlan>(&patch.plan))
    return inplace::apply_ssm_patch(dir, std::move(*ssm_plan));
  if (auto* ism_plan = std::get_if<inplace::IsmPlan>(&patch.plan)) return inplace::ism_apply(*ism_plan);
  return inplace::apply_tsm_patch(dir, std::get<inplace::TsmPatchPlan>(patch.plan));
}

}  // namespace

WriteResult<bool> WritableTable::flush_preserving(const tabledat::TableDat& stored, const StoredFrom& stored_from) {
  if (desc.columns.empty()) return true;
  const bool big = stored.big_endian;
  const auto managers = bound_managers(stored, desc.columns.size());
  // A borrowed cell is written from its bytes only into a tiled manager of its column
  // alone in a table of the host's byte order; anywhere else it goes as a value.
  if (borrowed_) {
    const auto holds = [&](const Bound& b) {
      return b.columns.size() == 1 && b.columns[0] == borrowed_->column && is_tiled(b.dm->type_name);
    };
    if (big || std::endian::native != std::endian::little || std::none_of(managers.begin(), managers.end(), holds)) {
      TV_CHECK(own_borrowed());
    }
  }
  const auto has_cells = [&](std::size_t c) {
    return !pending_cells(c).empty() || (borrowed_ && borrowed_->column == c);
  };
  for (std::size_t i = 0; i < desc.columns.size() && i < stored.columnset.columns.size(); ++i) {
    const auto seq = stored.columnset.columns[i].dm_seq;
    const bool known = std::any_of(managers.begin(), managers.end(),
                                   [&](const Bound& b) { return static_cast<std::int32_t>(b.dm->seq) == seq; });
    if (!known && has_cells(i)) return fail(storage(fmt::format("table.dat lost DM sequence {}", seq)));
  }

  // Every cell of each manager with pending cells replaced (a table made with rows,
  // then filled by putcol): patched in place, each manager's old bytes would be copied to
  // the journal first; written anew beside the old files and renamed into place, the
  // bytes are written once and a kill still leaves the old table or the new one.
  constexpr std::uint64_t kReplacedFrom = std::uint64_t{1} << 16;  // rows
  const auto replaced = [&](const Bound& b) {
    return std::all_of(b.columns.begin(), b.columns.end(), [&](std::size_t c) {
      return pending_cells(c).size() == nrow && !(borrowed_ && borrowed_->column == c);
    });
  };
  const auto untouched = [&](const Bound& b) { return std::none_of(b.columns.begin(), b.columns.end(), has_cells); };
  if (nrow >= kReplacedFrom && !std::all_of(managers.begin(), managers.end(), untouched) &&
      std::all_of(managers.begin(), managers.end(), [&](const Bound& b) { return untouched(b) || replaced(b); })) {
    return false;
  }

  // Pass 1: plan every data manager with pending cells.
  std::vector<Patch> patches;
  for (const auto& b : managers) {
    const bool any = std::any_of(b.columns.begin(), b.columns.end(), has_cells);
    if (!any) continue;
    std::vector<const ColumnDesc*> cols;
    std::vector<const pending::PendingColumn*> cells_of;
    std::vector<std::uint64_t> ends;  // past the rows whose cells are still to write
    for (auto c : b.columns) {
      cols.push_back(&desc.columns[c]);
      cells_of.push_back(&pending_cells(c));
      ends.push_back(c < stored_from.size() ? stored_from[c] : UINT64_MAX);
    }
    std::optional<inplace::CellBytes> extra;
    if (borrowed_ && b.columns.size() == 1 && borrowed_->column == b.columns[0])
      extra = inplace::CellBytes{borrowed_->row, borrowed_->view->shape, borrowed_->view->bytes};
    auto plan = TV_TRY(plan_patch(dir, big, nrow, b, cols, cells_of, ends, extra));
    if (!plan) return false;
    patches.push_back(std::move(*plan));
  }

  // Pass 2: write, one data manager after the other; each one's buffers are emptied once
  // its cells are on disk.
  for (auto& patch : patches) {
    const auto& b = *patch.bound;
    if (auto written = apply_patch(dir, patch); !written) return fail(storage(written.error()));
    written_columns_.insert(written_columns_.end(), b.columns.begin(), b.columns.end());
    effects_.patched.push_back(static_cast<std::size_t>(&b - managers.data()));
  }
  return true;
}

WriteResult<bool> WritableTable::grow_in_place(const tabledat::TableDat& stored, std::uint64_t disk_rows,
                                               StoredFrom& stored_from) {
  TV_CHECK(own_borrowed());
  const bool big = stored.big_endian;
  const auto managers = bound_managers(stored, desc.columns.size());
  // StandardStMan growths checked in the first pass, applied in the second.
  std::map<std::uint32_t, inplace::SsmGrowth> ssm_growths;
  for (const bool check_only : {true, false}) {
    for (const auto& b : managers) {
      if (b.columns.empty()) continue;
      std::vector<const ColumnDesc*> cols;
      for (auto c : b.columns) cols.push_back(&desc.columns[c]);
      const auto& type = b.dm->type_name;
      const auto seq = b.dm->seq;
      Result<bool, inplace::InplaceError> grown = false;
      if (type == "IncrementalStMan") {
        grown = inplace::ism_update(dir, seq, big, cols, disk_rows, nrow, {}, check_only);
      } else if (type == tsm::kTiledShapeStMan && b.columns.size() == 1 &&
                 (!cols[0]->shape || cols[0]->shape->empty()) &&
                 !every_row_given(pending_cells(b.columns[0]), disk_rows, nrow)) {
        // Its cube grown in place would give the added rows without a cell one of the
        // stored shape; the rewrite leaves them without a cell, as they read.
        grown = false;
      } else if ((type == tsm::kTiledColumnStMan || type == tsm::kTiledShapeStMan) && b.columns.size() == 1) {
        std::optional<tsm::Shape> shape;
        pending_cells(b.columns[0]).for_each([&](std::uint64_t, const RecordValue& value) {
          const auto* a = value.get_if<record::ArrayValue>();
          if (a != nullptr) shape = tsm::Shape(a->shape.rbegin(), a->shape.rend());
          return a == nullptr;
        });
        grown = inplace::tsm_grow(dir, seq, big, type, *cols[0], disk_rows, nrow, shape, check_only);
      } else if (const auto* blob = std::get_if<tabledat::StandardStMan>(&b.dm->blob);
                 blob && type == "StandardStMan") {
        // Pending String and record cells are never patched into buckets: the rewrite
        // that follows would take them anyway, so the files are not grown first.
        const bool unpatchable = std::any_of(b.columns.begin(), b.columns.end(), [&](auto c) {
          const auto& d = desc.columns[c];
          return (d.data_type == record::DataType::String || d.is_record()) && !pending_cells(c).empty();
        });
        if (unpatchable) {
          grown = false;
        } else if (check_only) {
          std::vector<const pending::PendingColumn*> cells_of;
          for (auto c : b.columns) cells_of.push_back(&pending_cells(c));
          auto growth = inplace::SsmGrowth::check(dir, seq, big, *blob, cols, disk_rows, nrow, cells_of);
          // Buckets that creation chose for a much smaller table: the rewrite chooses them
          // anew for the grown one. Buckets of any other size stay as they are.
          if (growth && ssm_rebucket_pays(growth->rows_per_bucket(), growth->bucket_size(), disk_rows, nrow) &&
              ssm_layout_chosen_for(desc, b.columns, disk_rows, growth->bucket_size(), growth->rows_per_bucket())) {
            growth.reset();
          }
          grown = growth.has_value();
          if (growth) {
            for (std::size_t j = 0; j < b.columns.size(); ++j) {
              if (!growth->stores_pending(j)) continue;
              stored_from.resize(desc.columns.size(), UINT64_MAX);
              stored_from[b.columns[j]] = disk_rows;
            }
            ssm_growths.insert_or_assign(seq, std::move(*growth));
          }
        } else if (auto growth = ssm_growths.find(seq); growth != ssm_growths.end()) {
          auto applied = growth->second.apply();
          grown = applied ? Result<bool, inplace::InplaceError>(true) : fail(std::move(applied).error());
        }
      }
      if (!grown) return fail(storage(grown.error()));
      if (!*grown) {
        if (check_only) return false;
        return fail(storage(fmt::format("{}: data manager {} could not be grown after its check passed", dir, seq)));
      }
    }
    if (check_only && !inplace::table_dat_nrow_fits(dir, nrow)) return false;
  }
  if (auto patched = inplace::patch_table_dat_nrow(dir, nrow); !patched) return fail(storage(patched.error()));
  if (!lock_file) {
    if (auto patched = lockfile::patch_lock_nrrow(dir, nrow); !patched) return fail(storage(patched.error().message()));
  }
  return true;
}

}  // namespace tavorine::table
