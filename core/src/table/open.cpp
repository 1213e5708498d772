// Opening a table directory: table.dat, the storage managers' files, table.lock.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "panic.hpp"
#include "storage/stman_bytes.hpp"
#include "table/internal/managers.hpp"
#include "table/internal/read.hpp"
#include "table/journal.hpp"
#include "table/paths.hpp"
#include "table/table.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"
#include "values/json.hpp"

namespace tavorine::table {

namespace {

constexpr std::string_view kStandardStMan = "StandardStMan";
constexpr std::string_view kIncrementalStMan = "IncrementalStMan";

bool is_tiled_type(std::string_view type) { return tsm::is_tiled_manager(type); }

// The whole of a regular file (at most `limit` bytes of it), or the error number of the
// failed open or read; anything but a regular file is refused unread.
Result<std::vector<std::uint8_t>, int> read_whole_file(const std::string& path,
                                                       std::size_t limit = SIZE_MAX) {
  auto bytes = datafile::read_regular(path, limit);
  if (!bytes) return fail(bytes.error().code);
  return std::move(*bytes);
}

// Scans table.lock for "sync" objects: the type name preceded by its length 4, then the
// version and the row count (u32 in version 1, u64 in version 2). The last complete one
// counts; a file holding a longer earlier record may show stale ones before it.
std::optional<std::uint64_t> scan_sync_nrrow(std::span<const std::uint8_t> bytes) {
  static constexpr std::uint8_t kName[4] = {'s', 'y', 'n', 'c'};
  std::optional<std::uint64_t> found;
  for (std::size_t p = 4; p + 4 <= bytes.size(); ++p) {
    const std::uint8_t* at = bytes.data() + p;
    if (std::memcmp(at, kName, 4) != 0 || byte_order::load_big<std::uint32_t>(at - 4) != 4) continue;
    if (p + 12 > bytes.size()) continue;
    const std::uint32_t version = byte_order::load_big<std::uint32_t>(at + 4);
    const std::size_t width = version == 1 ? 4 : version == 2 ? 8 : 0;
    if (width == 0 || p + 8 + width > bytes.size()) continue;
    found = byte_order::load_unsigned(at + 8, width, true);
  }
  return found;
}

TableDatError storage_error(std::string message) { return TableDatError::storage(std::move(message)); }

// The rows every StandardStMan index with columns covers, at most `limit`.
std::uint64_t rows_held(const std::vector<SsmEntry>& ssm, std::uint64_t limit) {
  std::uint64_t held = limit;
  for (const auto& entry : ssm) {
    for (const auto& index : entry.file.indexes()) {
      if (index.nr_columns == 0) continue;
      held = std::min(held, index.last_rows.empty() ? 0 : index.last_rows.back() + 1);
    }
  }
  return held;
}

// The error of a reader that meets a record claiming rows the files do not hold.
TableDatError claims_error(const std::string& dir, std::uint64_t claimed, std::uint64_t held) {
  return storage_error(fmt::format(
      "{}/table.lock: its synchronisation record claims {} rows but the data files hold {}; a flush by a "
      "writer of the table writes the record anew",
      dir, claimed, held));
}

// The cells of a Direct column lie in its share of every bucket: a described shape whose
// cells for a bucket's rows do not fit between the column's offset and the bucket's end
// is damaged (a flipped bit of table.dat), and a read or growth by it would allocate
// what the files never held. The error that says so, for the first such column.
std::optional<TableDatError> oversized_direct_cells(const std::string& dir, const TableDat& dat,
                                                    const std::vector<SsmEntry>& ssm) {
  const auto& bindings = dat.columnset.columns;
  for (const auto& dm : dat.columnset.dms) {
    const auto* blob = std::get_if<tabledat::StandardStMan>(&dm.blob);
    auto entry = std::find_if(ssm.begin(), ssm.end(), [&](const SsmEntry& e) { return e.seq == dm.seq; });
    if (blob == nullptr || entry == ssm.end()) continue;
    const ssm::StandardStManFile& file = entry->file;
    std::size_t position = 0;
    for (std::size_t i = 0; i < bindings.size() && i < dat.desc.columns.size(); ++i) {
      if (bindings[i].dm_seq != static_cast<std::int32_t>(dm.seq)) continue;
      const std::size_t p = position++;
      const auto& col = dat.desc.columns[i];
      if (!ssm::is_direct_array(col) || p >= blob->column_offsets.size() || p >= blob->column_index_map.size() ||
          blob->column_index_map[p] >= file.indexes().size() || !file.direct_cells_inline(*blob, p, col)) {
        continue;
      }
      const std::uint64_t rows = file.indexes()[blob->column_index_map[p]].rows_per_bucket;
      const std::uint64_t bits = ssm::direct_cell_bits(col);
      const auto share = bits == 0 ? std::nullopt : stman::bytes::mul(bits, rows);
      const std::uint64_t room = file.header().bucket_size - std::min(file.header().bucket_size,
                                                                      blob->column_offsets[p]);
      if (share && (*share + 7) / 8 <= room) continue;
      return storage_error(fmt::format(
          "{}/table.f{}: the cells of column {} (shape [{}]) do not fit the {} bytes its buckets of {} rows keep for "
          "them (is the described shape damaged?)",
          dir, dm.seq, col.name, fmt::join(*col.shape, ", "), room, rows));
    }
  }
  return std::nullopt;
}

// The parts of read_table_dir, with the gate already held and the record's row count
// (when known) given.
Result<TableDirParts, TableDatError> read_parts(const std::string& dir,
                                                std::optional<std::uint64_t> sync_nrrow) {
  auto bytes = read_whole_file(dir + "/table.dat");
  if (!bytes) {
    if (bytes.error() == ENOENT || bytes.error() == ENOTDIR) return fail(TableDatError::io(no_table_text(dir)));
    return fail(TableDatError::io(text::path_error(dir + "/table.dat", bytes.error())));
  }
  TableDirParts parts{TV_TRY(tabledat::parse_table_dat(*bytes)), {}, {}, {}, {}};
  TableDat& dat = parts.dat;
  const std::uint64_t dat_nrow = dat.nrow;
  if (sync_nrrow && *sync_nrrow != 0) dat.nrow = *sync_nrrow;

  const std::filesystem::path path(dir);
  for (const auto& dm : dat.columnset.dms) {
    const std::string& type = dm.type_name;
    if (type == kStandardStMan) {
      auto file = ssm::StandardStManFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error().message()));
      parts.ssm.push_back({dm.seq, std::move(*file)});
    } else if (type == kIncrementalStMan) {
      auto file = ism::IsmFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error().message()));
      parts.ism.push_back({dm.seq, std::move(*file)});
    } else if (is_tiled_type(type)) {
      auto file = tsm::TsmFile::open(path, dm.seq, dat.big_endian);
      if (!file) return fail(storage_error(file.error().message()));
      parts.tsm.push_back({dm.seq, std::move(*file)});
    } else {
      return fail(storage_error("unsupported data-manager type " + type));
    }
  }

  if (auto damaged = oversized_direct_cells(dir, dat, parts.ssm)) return fail(std::move(*damaged));

  // A record may count rows that table.dat does not (other programs leave table.dat's
  // count behind), but never rows the data files do not hold.
  if (dat.nrow > dat_nrow) {
    const std::uint64_t held = rows_held(parts.ssm, dat.nrow);
    if (held < dat.nrow) {
      parts.record_claims = dat.nrow;
      dat.nrow = std::max(held, dat_nrow);
    }
  }

  // Tiled columns take the tile shape their file stores, when it is one this system wrote.
  const auto& bindings = dat.columnset.columns;
  if (!bindings.empty()) {
    for (auto& column : dat.desc.columns) {
      auto binding = std::find_if(bindings.begin(), bindings.end(),
                                  [&](const auto& b) { return b.name == column.name; });
      if (binding == bindings.end()) continue;
      auto tiled = std::find_if(parts.tsm.begin(), parts.tsm.end(), [&](const TsmEntry& e) {
        return static_cast<std::int64_t>(e.seq) == binding->dm_seq;
      });
      if (tiled == parts.tsm.end()) continue;
      // A stand-in cube of another rank than the column's cells (an empty column that no
      // cell gave a shape) has no tile to keep: its row extent is no cell extent.
      const auto tile = tsm::stored_tavorine_tile(tiled->file.header());
      const std::int64_t rank = column.shape && !column.shape->empty() ? static_cast<std::int64_t>(column.shape->size())
                                                                        : column.ndim;
      if (tile && (rank <= 0 || static_cast<std::int64_t>(tile->size()) == rank + 1)) column.tile_shape = *tile;
    }
  }
  return parts;
}

// "{dir}: {reason}" for a failed lock call, as a storage error of the open.
TableDatError lock_error(const lockfile::LockError& e, const std::string& dir) {
  return storage_error(e.message_for(dir));
}

// The lock an open takes in its mode before it reads the table, and the lock it then
// holds: a permanent lock of the open's kind; in the auto mode with read locking, the
// read lock; in the user mode, a wait until no other process writes (nothing kept).
Result<Held, TableDatError> lock_for_open(lockfile::posix::LockHold& hold, LockMode mode, bool read_locking,
                                          bool read_only, std::uint32_t maxwait, const std::string& dir) {
  // A maximum wait bounds every wait for another process's lock (one try a second).
  const std::uint32_t waiting = lockfile::attempts_within(maxwait);
  const std::string gave_up =
      maxwait == 0 ? std::string() : fmt::format(": gave up after {} s waiting for another process's lock", maxwait);
  Held held = Held::None;
  switch (mode) {
    case LockMode::Permanent:
    case LockMode::PermanentWait: {
      const bool write = !read_only;
      auto got = hold.acquire(write, mode == LockMode::Permanent ? 1 : waiting);
      if (!got) return fail(lock_error(got.error(), dir));
      if (!*got) return fail(storage_error("Permanent lock on table " + dir + " could not be acquired"));
      held = write ? Held::Write : Held::Read;
      break;
    }
    case LockMode::Auto:
      if (read_locking) {
        auto got = hold.acquire(false, waiting);
        if (!got) return fail(lock_error(got.error(), dir));
        if (!*got) return fail(storage_error("Error when acquiring read lock on " + dir + gave_up));
        held = Held::Read;
      }
      break;
    case LockMode::User: {
      // Waits until no other process writes the table, and keeps nothing; the reads
      // below still run while no writer can have started.
      auto got = hold.acquire(false, waiting);
      if (!got) return fail(lock_error(got.error(), dir));
      if (!*got) return fail(storage_error("Error when acquiring read lock on " + dir + gave_up));
      break;
    }
    default: break;
  }
  return held;
}

// The table's parts, read under the read side of its flush gate (and, with a lock file,
// of its state gate, so that no flush of another thread of this process runs meanwhile),
// with the row count of the lock file's sync record, which `sync` receives, and the
// flush gate's count of changes while the files were read, which `changes` receives.
Result<TableDirParts, TableDatError> read_locked_parts(const std::string& dir,
                                                       std::optional<lockfile::posix::LockHold>& hold,
                                                       std::optional<TableSyncData>& sync, std::uint64_t& changes) {
  std::shared_lock<std::shared_mutex> state;
  if (hold) state = std::shared_lock(hold->file()->state_gate());
  const auto gate = flushgate::gate(dir);
  std::shared_lock reading(*gate);
  changes = gate->changes();
  std::optional<std::uint64_t> nrrow;
  if (hold) {
    // An unreadable record is no error: the row count of table.dat stands.
    if (auto info = hold->file()->get_info(); info && *info) sync = std::move(**info);
    if (sync) nrrow = sync->nrrow;
  } else {
    nrrow = lock_sync_nrrow(dir);
  }
  return read_parts(dir, nrrow);
}

}  // namespace

const std::string_view kTiledCellStMan = tsm::kTiledCellStMan;

std::string absolute_dir(std::string_view path) {
  if (!path.empty() && path.front() == '/') return json::lexical_normalize(path);
  std::string cwd(PATH_MAX, '\0');
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::string(path);
  cwd.resize(std::strlen(cwd.c_str()));
  if (!path.empty()) cwd += '/';
  cwd += path;
  return json::lexical_normalize(cwd);
}

std::optional<std::uint64_t> lock_sync_nrrow(const std::string& dir) {
  if (auto file = lockfile::posix::lookup(dir)) {
    auto info = file->get_info();
    if (!info || !*info) return std::nullopt;
    return (*info)->nrrow;
  }
  // No record lies beyond the largest one a record length may announce.
  auto bytes = read_whole_file(dir + "/table.lock", lockfile::kRecordOffset + lockfile::kMaxRecordLength);
  if (!bytes || bytes->size() < 4) return std::nullopt;
  return scan_sync_nrrow(*bytes);
}

Result<TableDirParts, TableDatError> read_table_dir(const std::string& dir) {
  const auto gate = flushgate::gate(dir);
  std::shared_lock reading(*gate);
  return read_parts(dir, lock_sync_nrrow(dir));
}

Table::Table() : managers_(std::make_unique<StorageManagers>()) {}
Table::Table(Table&&) noexcept = default;
Table& Table::operator=(Table&&) noexcept = default;
Table::~Table() = default;

Table Table::from_parts(std::string dir, TableDirParts parts, bool read_only,
                        std::shared_ptr<flushgate::Gate> gate) {
  Table t;
  t.gate_ = gate ? std::move(gate) : flushgate::gate(dir);
  t.dir_ = std::move(dir);
  t.dat_ = std::move(parts.dat);
  *t.managers_ = StorageManagers{std::move(parts.ssm), std::move(parts.ism), std::move(parts.tsm)};
  t.write_intent_ = !read_only;
  t.record_claims_ = parts.record_claims;
  return t;
}

Result<Table, TableDatError> Table::from_memory(std::string dir, std::span<const std::uint8_t> dat,
                                               std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files) {
  TableDirParts parts{TV_TRY(tabledat::parse_table_dat(dat)), {}, {}, {}, {}};
  auto take = [&](const std::string& name) -> std::optional<std::vector<std::uint8_t>> {
    for (auto& [n, bytes] : files) {
      if (n == name) return std::move(bytes);
    }
    return std::nullopt;
  };
  for (const auto& dm : parts.dat.columnset.dms) {
    if (dm.type_name != kStandardStMan) {
      return fail(storage_error("a table held in memory cannot have data-manager type " + dm.type_name));
    }
    auto data = take(fmt::format("table.f{}", dm.seq));
    if (!data) return fail(TableDatError::io(fmt::format("{}: no data file table.f{}", dir, dm.seq)));
    auto file = ssm::StandardStManFile::from_bytes(std::move(*data), take(fmt::format("table.f{}i", dm.seq)), dm.seq,
                                                   parts.dat.big_endian);
    if (!file) return fail(storage_error(file.error().message()));
    parts.ssm.push_back({dm.seq, std::move(*file)});
  }
  // Nothing flushes a table held in memory: a gate of its own, kept out of the registry
  // of directories (which keeps its entries for good).
  return from_parts(std::move(dir), std::move(parts), true, std::make_shared<flushgate::Gate>());
}

Result<Table, TableDatError> Table::open(std::string_view path, bool read_only) {
  std::string dir = absolute_dir(path);
  // A flush cut short is undone before anything of the table is read. Nothing is locked
  // here, as in the mode nolock: a flush of another process is not waited for.
  journal::Recovery recovery;
  recovery.wait = false;
  if (auto recovered = journal::recover(dir, recovery); !recovered) return fail(storage_error(std::move(recovered).error()));
  auto parts = TV_TRY(read_table_dir(dir));
  if (read_only && parts.record_claims) return fail(claims_error(dir, *parts.record_claims, parts.dat.nrow));
  return from_parts(std::move(dir), std::move(parts), read_only);
}

Result<Table, TableDatError> Table::open_with_lock(std::string_view path, bool read_only,
                                                   const LockOptions& options) {
  std::string dir = absolute_dir(path);
  const LockMode mode = lockfile::effective_mode(options.mode);
  const bool read_locking = lockfile::read_locking(options.mode);
  // A path that is no directory is said to be no table, before its lock file is sought.
  if (struct stat st {}; ::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fail(TableDatError::io(no_table_text(dir)));
  }

  // A writer's open makes a missing table.lock (where the directory allows it), so that
  // the processes that write the table coordinate through it from the start.
  const bool create = !read_only && ::access((dir + "/table.dat").c_str(), F_OK) == 0;
  auto attached = lockfile::posix::attach(dir, options.interval, mode, create);
  if (!attached) return fail(lock_error(attached.error(), dir));
  std::optional<lockfile::posix::LockHold> hold;
  // The read lock of the auto mode gives way to this process's own writers; the reader
  // takes it again at its next read.
  if (*attached) hold.emplace(std::move(*attached), mode == LockMode::Auto && read_locking);

  // Lock first, read afterwards: a table read under its lock cannot be caught halfway
  // through another process's flush. The waits happen without the flush gate held.
  Held held = Held::None;
  if (hold) held = TV_TRY(lock_for_open(*hold, mode, read_locking, read_only, options.maxwait, dir));

  journal::Recovery recovery;
  if (hold) recovery.lock = hold->file();
  recovery.wait = mode != LockMode::NoLock;
  recovery.maxwait = options.maxwait;
  if (auto recovered = journal::recover(dir, recovery); !recovered)
    return fail(storage_error(std::move(recovered).error()));
  std::optional<TableSyncData> sync;
  std::uint64_t changes = 0;
  auto parts = read_locked_parts(dir, hold, sync, changes);
  if (hold && mode == LockMode::User) {
    if (auto released = hold->release_read(); !released) return fail(lock_error(released.error(), dir));
  }
  if (!parts) return fail(std::move(parts).error());
  if (read_only && parts->record_claims) return fail(claims_error(dir, *parts->record_claims, parts->dat.nrow));

  // A writer killed between writing a replacement and renaming it left the temporary.
  if (!read_only) datafile::sweep_orphan_temporaries(dir);

  Table t = from_parts(std::move(dir), std::move(*parts), read_only);
  t.sync_ = std::move(sync);
  t.hold_ = std::move(hold);
  t.interval_ = options.interval;
  t.maxwait_ = options.maxwait;
  t.mode_ = mode;
  t.read_locking_ = read_locking;
  t.held_ = held;
  t.opened_at_changes_ = changes;
  return t;
}

Table Table::viewing(tabledat::TableDat dat, ViewOrder view) {
  TV_ASSERT(view.source != nullptr);
  Table t;
  t.dir_ = view.source->dir_;
  t.gate_ = view.source->gate_;
  t.write_intent_ = false;
  t.dat_ = std::move(dat);
  t.view_ = std::move(view);
  return t;
}

Table Table::reference(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows) {
  TV_ASSERT(source != nullptr);
  tabledat::TableDat dat = source->dat_;
  return viewing(std::move(dat), ViewOrder{std::move(rows), std::move(source), {}});
}

Table Table::projection(std::shared_ptr<const Table> source, std::vector<std::uint64_t> rows,
                        std::vector<std::size_t> columns, std::vector<std::string> names) {
  TV_ASSERT(source != nullptr && !source->view_ && columns.size() == names.size());
  // The description and the column list of the kept columns, in their order and under
  // their names; the table's keywords and data managers stay the source's.
  const tabledat::TableDat& from = source->dat_;
  tabledat::TableDat dat = from;
  dat.desc.columns.clear();
  dat.columnset.columns.clear();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    TV_ASSERT(columns[i] < from.desc.columns.size() && columns[i] < from.columnset.columns.size());
    dat.desc.columns.push_back(from.desc.columns[columns[i]]);
    dat.columnset.columns.push_back(from.columnset.columns[columns[i]]);
    dat.columnset.columns.back().name = names[i];
    dat.desc.columns.back().name = std::move(names[i]);
  }
  return viewing(std::move(dat), ViewOrder{std::move(rows), std::move(source), std::move(columns)});
}

Table Table::over_rows(std::vector<std::uint64_t> rows) const {
  TV_ASSERT(view_.has_value());
  return viewing(dat_, ViewOrder{std::move(rows), view_->source, view_->columns});
}

std::size_t Table::storage_column(std::size_t c) const {
  for (const Table* t = this; t->view_; t = t->view_->source.get()) {
    if (!t->view_->columns.empty()) c = t->view_->columns[c];
  }
  return c;
}

Result<WriteLockAttach, TableDatError> attach_write_lock(const std::string& dir, std::uint32_t interval,
                                                         LockMode mode, bool create) {
  auto attached = lockfile::posix::attach(dir, interval, mode, create);
  if (!attached) return fail(TableDatError::io(attached.error().message_for(dir)));
  WriteLockAttach out;
  out.file = std::move(*attached);
  if (!out.file || (mode != LockMode::Permanent && mode != LockMode::PermanentWait)) return out;
  lockfile::posix::LockHold hold(out.file);
  auto got = hold.acquire(true, mode == LockMode::Permanent ? 1 : 0);
  if (!got) return fail(TableDatError::io(got.error().message_for(dir)));
  if (!*got) return fail(TableDatError::io("Permanent lock on table " + dir + " could not be acquired"));
  out.hold.emplace(std::move(hold));
  out.write_locked = true;
  return out;
}

std::string Table::name() const { return text::is_utf8(dir_) ? dir_ : std::string(); }

std::vector<std::string> Table::colnames() const {
  std::vector<std::string> names;
  names.reserve(dat_.desc.columns.size());
  for (const auto& c : dat_.desc.columns) names.push_back(c.name);
  return names;
}

}  // namespace tavorine::table
