// Changes of an IncrementalStMan file in place: the buckets that hold changed rows are
// encoded again from their stored runs with the changes laid over them, one entry per
// run of equal values; rows that no longer fit their bucket, and appended rows the last
// bucket cannot take, go to new buckets after the old ones, and the index and header are
// written last. Everything is encoded before the first byte is written, so "does not
// fit" always leaves the file as it was.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "storage/inplace.hpp"
#include "storage/ism.hpp"
#include "storage/stman_bytes.hpp"
#include "values/byte_order.hpp"
#include "values/flushgate.hpp"

namespace tavorine::inplace {

namespace {

// Rows laid over their stored runs at a time: bounds the entries held for a bucket whose
// rows all change.
constexpr std::uint64_t kWindowRows = std::uint64_t{1} << 16;

// One column's rows of a window: its changes laid over its stored runs (or its default
// past the stored rows), as the runs the packer takes.
class ColumnOverlay {
 public:
  ColumnOverlay(const ism::IsmFile& file, std::uint64_t column, std::uint32_t width, const Bytes& fallback,
                const IsmChanges* changes)
      : file_(file), column_(column), width_(width), default_(fallback), changes_(changes) {}

  // Rows a .. b - 1 into `out` (rows relative to a); rows below stored_end from the file.
  Status<InplaceError> window(std::uint64_t a, std::uint64_t b, std::uint64_t stored_end, ism::IsmRuns& out) {
    out.clear();
    out.width = width_;
    for (std::uint64_t row = a; row < b;) {
      const IsmChanges::Run* run = nullptr;
      if (changes_) {
        auto& runs = changes_->runs;
        // Windows come in ascending order: the cursor only moves on.
        while (next_ < runs.size() && runs[next_].first + runs[next_].count <= row) ++next_;
        if (next_ < runs.size()) run = &runs[next_];
      }
      if (run && run->first <= row) {
        const std::uint64_t end = std::min(b, run->first + run->count);
        out.append(row - a, changes_->bytes(*run) + (row - run->first) * width_, end - row);
        row = end;
        continue;
      }
      const std::uint64_t gap_end = run ? std::min(b, run->first) : b;
      while (row < gap_end) {
        if (row >= stored_end) {
          out.append(row - a, default_.data(), 1);
          row = gap_end;
          break;
        }
        auto stored = file_.value_run(column_, width_, row);
        if (!stored) return fail(InplaceError::storage(std::move(stored).error()));
        if (stored->value.size() != width_ || stored->nrows == 0) {
          return fail(InplaceError::cell_size(stored->value.size(), width_));
        }
        out.append(row - a, stored->value.data(), 1);
        row += std::min({stored->nrows, gap_end - row, stored_end - row});
      }
    }
    return {};
  }

 private:
  const ism::IsmFile& file_;
  std::uint64_t column_;
  std::uint32_t width_;
  const Bytes& default_;
  const IsmChanges* changes_;
  std::size_t next_ = 0;
};

}  // namespace

void IsmChanges::add(std::uint64_t row, std::span<const std::uint8_t> value) {
  if (!runs.empty()) {
    Run& last = runs.back();
    if (!last.external && last.first + last.count == row && last.at + last.length == arena.size() &&
        last.length == last.count * value.size()) {
      ++last.count;
      last.length += value.size();
      arena.insert(arena.end(), value.begin(), value.end());
      return;
    }
  }
  runs.push_back({row, 1, value.size(), arena.size(), nullptr});
  arena.insert(arena.end(), value.begin(), value.end());
}

void IsmChanges::add_external(std::uint64_t row, std::uint64_t count, std::span<const std::uint8_t> values) {
  runs.push_back({row, count, values.size(), 0, values.data()});
}

std::uint32_t ism_element_size(const tabledesc::ColumnDesc& column) {
  if (column.data_type == record::DataType::String)
    return column.max_length < 1 ? ssm::kStringRefSize : static_cast<std::uint32_t>(column.max_length);
  return ism::value_width(column.data_type);
}

std::optional<std::vector<IsmChanges>> ism_changes(bool big_endian,
                                                   const std::vector<const tabledesc::ColumnDesc*>& columns,
                                                   const std::vector<const pending::PendingColumn*>& pending) {
  std::vector<IsmChanges> out(columns.size());
  for (std::size_t j = 0; j < columns.size(); ++j) {
    if (!pending[j]) continue;
    const tabledesc::ColumnDesc& desc = *columns[j];
    const auto kind = types::element_kind_of(desc.data_type);
    const std::uint32_t width = ism_element_size(desc);
    auto& changes = out[j];
    bool ok = true;
    auto one = [&](std::uint64_t row, const record::RecordValue& value) {
      auto cell = ssm::encode_scalar_cell(big_endian, desc.max_length, desc.data_type, value);
      if (!cell) return ok = false;
      changes.add(row, *cell);
      return true;
    };
    pending[j]->visit(0, UINT64_MAX, one,
                      [&](std::uint64_t row, const pending::CellBlock& block, std::uint64_t i, std::uint64_t count) {
                        // Scalars of the column's own type are its stored values once in
                        // the file's byte order.
                        if (block.scalar && kind && block.data.kind() == *kind && desc.data_type != record::DataType::Bool &&
                            block.element_bytes() == width) {
                          const auto bytes = block.bytes(i, count);
                          if (!byte_order::swapped(big_endian)) {
                            changes.add_external(row, count, bytes);
                          } else {
                            const auto kindc = block.data.kind();
                            const bool complex = kindc == types::ElementKind::Complex || kindc == types::ElementKind::DComplex;
                            const std::size_t at = changes.arena.size();
                            changes.arena.resize(at + bytes.size());
                            byte_order::swap_copy(changes.arena.data() + at, bytes.data(), bytes.size(),
                                                  complex ? width / 2 : width);
                            changes.runs.push_back({row, count, bytes.size(), at, nullptr});
                          }
                          return true;
                        }
                        for (std::uint64_t k = 0; k < count; ++k)
                          if (!one(row + k, block.cell(i + k))) return false;
                        return true;
                      });
    if (!ok) return std::nullopt;
  }
  return out;
}

namespace {

// The stored form of an update's columns: the width of each one's values and its default
// encoded. Nothing for a column an IncrementalStMan update cannot hold (a String,
// non-scalar or record column) or a default that does not encode to its width.
struct IsmColumnValues {
  std::vector<std::uint32_t> widths;
  std::vector<Bytes> defaults;
};

std::optional<IsmColumnValues> ism_column_values(const std::vector<const tabledesc::ColumnDesc*>& columns,
                                                 bool big_endian) {
  for (const auto* c : columns)
    if (c->data_type == record::DataType::String || c->is_array() || c->is_record()) return std::nullopt;
  IsmColumnValues out;
  for (const auto* c : columns) {
    const std::uint32_t width = ism_element_size(*c);
    const auto& scalar = std::get<tabledesc::ScalarColumn>(c->kind);
    auto cell = ssm::encode_scalar_cell(big_endian, c->max_length, c->data_type, scalar.default_value);
    if (!cell || width == 0 || cell->size() != width) return std::nullopt;
    out.widths.push_back(width);
    out.defaults.push_back(std::move(*cell));
  }
  return out;
}

// Whether the file is one an update can write: a version this system writes, an index
// that ends at old_nrow, and a bucket inside the file.
bool ism_file_updatable(const ism::IsmFile& file, std::uint64_t old_nrow, std::uint64_t new_nrow) {
  const auto& h = file.header();
  const auto& start = file.index().start_rows;
  return (h.version == 4 || h.version == 5) && start.size() == file.index().bucket_nrs.size() + 1 &&
         start.front() == 0 && start.back() == old_nrow && new_nrow >= old_nrow && h.bucket_size <= file.data().size();
}

// Fails for a run whose bytes are not its count of values of the column's width.
Status<InplaceError> check_change_sizes(const std::vector<IsmChanges>& changes, const std::vector<std::uint32_t>& widths) {
  for (std::size_t j = 0; j < changes.size(); ++j) {
    for (const auto& run : changes[j].runs) {
      if (run.count == 0 || run.length != run.count * widths[j]) {
        return fail(InplaceError::cell_size(run.count == 0 ? run.length : run.length / run.count, widths[j]));
      }
    }
  }
  return {};
}

// The buckets to encode again: those with changed stored rows, and the last one when
// rows are appended.
std::vector<bool> affected_buckets(const ism::IsmFile& file, const std::vector<IsmChanges>& changes,
                                   std::uint64_t old_nrow, std::uint64_t new_nrow) {
  const auto& start = file.index().start_rows;
  const std::size_t nb = file.index().bucket_nrs.size();
  auto bucket_of = [&](std::uint64_t row) {
    return static_cast<std::size_t>(std::upper_bound(start.begin(), start.end(), row) - start.begin()) - 1;
  };
  std::vector<bool> affected(nb, false);
  for (const auto& list : changes) {
    for (const auto& run : list.runs) {
      if (run.first >= old_nrow) continue;
      const std::uint64_t last = std::min(run.first + run.count, old_nrow) - 1;
      for (std::size_t i = bucket_of(run.first); i <= bucket_of(last); ++i) affected[i] = true;
    }
  }
  if (new_nrow > old_nrow && nb > 0) affected[nb - 1] = true;
  return affected;
}

// The planning of an update whose checks have passed: the affected buckets packed anew,
// the others kept, and the index and header encoded.
class IsmPlanner {
 public:
  IsmPlanner(const ism::IsmFile& file, const IsmColumnValues& values, const std::vector<IsmChanges>& changes,
             bool big_endian)
      : file_(file), widths_(values.widths), big_endian_(big_endian), nr_buckets_(file.header().nr_buckets),
        stretch_(values.widths.size()) {
    for (std::size_t j = 0; j < widths_.size(); ++j)
      overlays_.emplace_back(file, j, widths_[j], values.defaults[j], changes.empty() ? nullptr : &changes[j]);
  }

  // Nothing when the rows do not fit.
  Result<std::optional<IsmPlan>, InplaceError> plan(const std::string& dir, std::uint32_t seq,
                                                   const std::vector<bool>& affected, std::uint64_t old_nrow,
                                                   std::uint64_t new_nrow) && {
    using Nothing = std::optional<IsmPlan>;
    const auto& start = file_.index().start_rows;
    const auto& bucket_nrs = file_.index().bucket_nrs;
    const std::size_t nb = bucket_nrs.size();
    plan_.dir = dir;
    plan_.seq = seq;
    plan_.bucket_size = file_.header().bucket_size;
    for (std::size_t i = 0; i < nb; ++i) {
      if (!affected[i]) {
        new_start_.push_back(start[i]);
        new_nrs_.push_back(bucket_nrs[i]);
        continue;
      }
      const std::uint64_t end = i + 1 == nb ? new_nrow : start[i + 1];
      if (!TV_TRY(pack(start[i], start[i + 1], end, bucket_nrs[i]))) return Nothing();
    }
    if (nb == 0 && new_nrow > old_nrow && !TV_TRY(pack(old_nrow, old_nrow, new_nrow, std::nullopt))) return Nothing();
    new_start_.push_back(new_nrow);
    if (!encode_index_and_header()) return Nothing();
    return std::optional<IsmPlan>(std::move(plan_));
  }

 private:
  // Rows first .. end - 1 (stored up to stored_end) packed anew; the first bucket takes
  // `reuse`, when given, the others new numbers. False when they need a bucket number
  // past the largest.
  Result<bool, InplaceError> pack(std::uint64_t first, std::uint64_t stored_end, std::uint64_t end,
                                 std::optional<std::uint32_t> reuse) {
    bool room = true;
    ism::IsmBucketPacker packer(big_endian_, file_.header().bucket_size, widths_, first,
                                [&](std::uint64_t row, std::uint64_t, std::span<const std::uint8_t> bytes) {
                                  std::uint32_t nr = 0;
                                  if (reuse) {
                                    nr = *reuse;
                                    reuse.reset();
                                  } else if (nr_buckets_ == UINT32_MAX) {
                                    return room = false;
                                  } else {
                                    nr = nr_buckets_++;
                                  }
                                  plan_.buckets.emplace_back(nr, Bytes(bytes.begin(), bytes.end()));
                                  new_start_.push_back(row);
                                  new_nrs_.push_back(nr);
                                  return true;
                                });
    for (std::uint64_t a = first; a < end; a += kWindowRows) {
      const std::uint64_t b = std::min(end, a + kWindowRows);
      for (std::size_t j = 0; j < overlays_.size(); ++j) TV_CHECK(overlays_[j].window(a, b, stored_end, stretch_[j]));
      if (!packer.add_runs(stretch_, b - a)) return false;
    }
    return room && packer.finish() && room;
  }

  // False when the header outgrows its area.
  bool encode_index_and_header() {
    plan_.nr_buckets = nr_buckets_;
    plan_.index = ism::encode_ism_index(big_endian_, new_start_, new_nrs_);
    ism::IsmHeader header = file_.header();
    header.nr_buckets = nr_buckets_;
    header.big_endian = big_endian_;
    plan_.header = ism::encode_ism_header(header);
    if (plan_.header.size() > ism::kHeaderAreaSize) return false;
    plan_.header.resize(ism::kHeaderAreaSize, 0);
    return true;
  }

  const ism::IsmFile& file_;
  const std::vector<std::uint32_t>& widths_;
  bool big_endian_;
  std::uint32_t nr_buckets_;
  std::vector<ColumnOverlay> overlays_;
  std::vector<ism::IsmRuns> stretch_;
  IsmPlan plan_;
  std::vector<std::uint64_t> new_start_;
  std::vector<std::uint32_t> new_nrs_;
};

}  // namespace

Result<std::optional<IsmPlan>, InplaceError> ism_plan(const std::string& dir, std::uint32_t seq, bool big_endian,
                                                     const std::vector<const tabledesc::ColumnDesc*>& columns,
                                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                                     const std::vector<IsmChanges>& changes) {
  using Nothing = std::optional<IsmPlan>;
  const auto values = ism_column_values(columns, big_endian);
  if (!values) return Nothing();
  auto opened = ism::IsmFile::open(dir, seq, big_endian);
  if (!opened || !ism_file_updatable(*opened, old_nrow, new_nrow)) return Nothing();
  if (!changes.empty() && changes.size() != columns.size()) return Nothing();
  if (!ism::IsmBucketPacker::fits_one_row(opened->header().bucket_size, values->widths)) return Nothing();
  TV_CHECK(check_change_sizes(changes, values->widths));

  const auto affected = affected_buckets(*opened, changes, old_nrow, new_nrow);
  return IsmPlanner(*opened, *values, changes, big_endian).plan(dir, seq, affected, old_nrow, new_nrow);
}

Status<InplaceError> ism_apply(const IsmPlan& plan) {
  const std::string path = fmt::format("{}/table.f{}", plan.dir, plan.seq);
  auto fd = TV_TRY(open_rw(path));
  // Buckets of a mapped file change under readers of this process: keep them out. The
  // file is never shortened (a mapping past a new end would fault); bytes after the new
  // index stay and are not read.
  auto gate = flushgate::gate(plan.dir);
  std::unique_lock hold(*gate);
  auto pos = [&](std::uint64_t bucket) { return ism::kHeaderAreaSize + bucket * std::uint64_t{plan.bucket_size}; };
  // Buckets in file order, neighbours in one write.
  std::vector<const std::pair<std::uint32_t, Bytes>*> order;
  for (const auto& b : plan.buckets) order.push_back(&b);
  std::sort(order.begin(), order.end(), [](auto* x, auto* y) { return x->first < y->first; });
  Bytes piece;
  std::uint64_t piece_at = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (piece.empty()) piece_at = pos(order[k]->first);
    piece.insert(piece.end(), order[k]->second.begin(), order[k]->second.end());
    const bool next_follows = k + 1 < order.size() && order[k + 1]->first == order[k]->first + 1;
    if (!next_follows || piece.size() >= kWriteChunk) {
      TV_CHECK(write_at(fd.get(), path, piece_at, piece));
      piece.clear();
    }
  }
  TV_CHECK(write_at(fd.get(), path, pos(plan.nr_buckets), plan.index));
  return write_at(fd.get(), path, 0, plan.header);
}

Result<bool, InplaceError> ism_update(const std::string& dir, std::uint32_t seq, bool big_endian,
                                     const std::vector<const tabledesc::ColumnDesc*>& columns,
                                     std::uint64_t old_nrow, std::uint64_t new_nrow,
                                     const std::vector<IsmChanges>& changes, bool check_only) {
  auto plan = TV_TRY(ism_plan(dir, seq, big_endian, columns, old_nrow, new_nrow, changes));
  if (!plan) return false;
  if (!check_only) TV_CHECK(ism_apply(*plan));
  return true;
}

}  // namespace tavorine::inplace
