#include "table/lockfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "panic.hpp"
#include "text.hpp"
#include "values/aipsio.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"
#include "values/flushgate.hpp"

namespace tavorine::lockfile {

namespace {

constexpr std::string_view kModeWords[] = {"permanent", "permanentwait", "auto",    "user",
                                           "autonoread", "usernoread",   "nolock", "default"};

// Skipped probe calls before the auto-release probe looks at the clock again.
constexpr std::uint32_t kProbeSkips = 25;
// How often a thread waiting without limit for another write hold of this process looks
// again (a short sleep, so that a signal can interrupt the wait).
constexpr auto kWriterPoll = std::chrono::milliseconds(10);
constexpr auto kAttemptPause = std::chrono::seconds(1);
// How long a new request lets the processes already waiting go first, at most, and how
// often it looks whether they have had their turn.
constexpr auto kQueuePatience = std::chrono::seconds(2);
constexpr auto kQueuePoll = std::chrono::milliseconds(2);
// How long a rewrite of the waiting list waits for another process's rewrite, at most
// (a rewrite takes microseconds; a holder stopped in between is not waited for).
constexpr int kListGuardTries = 200;
constexpr auto kListGuardPause = std::chrono::microseconds(500);

LockError os_error(const datafile::OsError& e) { return LockError::os(e.code); }

short flock_type(LockKind kind) {
  switch (kind) {
    case LockKind::Read: return F_RDLCK;
    case LockKind::Write: return F_WRLCK;
    case LockKind::Unlock: return F_UNLCK;
  }
  return F_UNLCK;
}

struct flock range_of(const posix::FileLocker& locker, LockKind kind) {
  struct flock fl {};
  fl.l_type = flock_type(kind);
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(locker.start);
  fl.l_len = static_cast<off_t>(locker.len);
  fl.l_pid = 0;  // required for open-file-description locks
  return fl;
}

// Reads the u32 at `offset`; none on a failed or short read.
std::optional<std::uint32_t> read_be32_at(int fd, std::uint64_t offset) {
  std::array<std::uint8_t, 4> bytes{};
  auto got = datafile::pread_full(fd, bytes, offset);
  if (!got || *got < bytes.size()) return std::nullopt;
  return byte_order::load_big<std::uint32_t>(bytes.data());
}

Status<LockError> sleep_unlocked(std::unique_lock<std::mutex>& lock, std::chrono::nanoseconds span,
                                 std::string_view dir) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(span);
  const timespec ts{static_cast<time_t>(secs.count()), static_cast<long>((span - secs).count())};
  lock.unlock();
  const int rc = ::clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
  lock.lock();
  if (rc == EINTR) return fail(LockError::interrupted(dir));
  return {};
}

// Holds the waiting-list byte of table.lock for one read-modify-write of the list. Never
// fails: a byte that cannot be had in time (or at all) leaves the rewrite unguarded, as
// other programs' rewrites are anyway.
class ListGuard {
 public:
  explicit ListGuard(const posix::FileLocker& locker) : locker_(locker) {
    for (int k = 0; k < kListGuardTries; ++k) {
      auto got = locker_.try_flock(LockKind::Write);
      if (!got) return;
      if (*got) {
        held_ = true;
        return;
      }
      const timespec pause{0, std::chrono::nanoseconds(kListGuardPause).count()};
      ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    }
  }
  ~ListGuard() {
    if (held_) (void)locker_.try_flock(LockKind::Unlock);
  }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  const posix::FileLocker& locker_;
  bool held_ = false;
};

// The synchronisation record of the table.lock open at `fd`; none when it is absent,
// empty, longer than 64 MiB or cut off.
Result<std::optional<TableSyncData>, LockError> read_record(int fd) {
  const std::optional<std::uint32_t> length = read_be32_at(fd, kRecordLengthOffset);
  if (!length || *length == 0 || *length > kMaxRecordLength) return std::nullopt;
  // A length past the end of the file is no record; checked before reserving room.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < kRecordOffset + *length) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(*length);
  auto got = datafile::pread_full(fd, bytes, kRecordOffset);
  if (!got || *got < bytes.size()) return std::nullopt;
  return TV_TRY(parse_sync_record(bytes));
}

// Opens a table file of a directory for reading: never through a symbolic link, never
// blocking on a planted FIFO.
datafile::Fd open_to_read(const std::string& path) {
  auto fd = datafile::open_regular(path, O_RDONLY | O_NOFOLLOW);
  return fd ? std::move(*fd) : datafile::Fd();
}

std::atomic<bool> enolck_noted{false};
std::atomic<std::uint64_t> next_hold_id{1};

// The deadlock watch of an upgrade that looks again and again while a firm read hold
// stays: a process waiting for our read lock may hold the read lock we wait for. The
// upgrade is stuck once other processes have been listed as waiting, without a break,
// for the maximum wait (at least a second).
class UpgradeWatch {
 public:
  explicit UpgradeWatch(std::uint32_t maxwait) : after_(std::max<std::uint32_t>(maxwait, 1)) {}

  // Whether the upgrade is stuck, given whether others are listed as waiting now.
  bool stuck(bool others_listed) {
    if (!others_listed) {
      suspected_ = false;
    } else if (!suspected_) {
      suspected_ = true;
      suspected_since_ = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - suspected_since_ >= after_) {
      return true;
    }
    return false;
  }
  std::uint32_t seconds() const { return static_cast<std::uint32_t>(after_.count()); }

 private:
  std::chrono::seconds after_;
  bool suspected_ = false;
  std::chrono::steady_clock::time_point suspected_since_{};
};

}  // namespace

// ---- modes ---------------------------------------------------------------------------

std::optional<LockMode> parse_lock_mode(std::string_view word) {
  for (std::size_t code = 0; code < std::size(kModeWords); ++code) {
    if (kModeWords[code] == word) return static_cast<LockMode>(code);
  }
  return std::nullopt;
}

std::optional<LockMode> lock_mode_from_code(std::uint8_t code) {
  if (code >= std::size(kModeWords)) return std::nullopt;
  return static_cast<LockMode>(code);
}

std::string_view lock_mode_word(LockMode mode) {
  return kModeWords[static_cast<std::size_t>(mode)];
}

LockMode effective_mode(LockMode mode) {
  switch (mode) {
    case LockMode::AutoNoRead:
    case LockMode::Default: return LockMode::Auto;
    case LockMode::UserNoRead: return LockMode::User;
    default: return mode;
  }
}

bool read_locking(LockMode mode) {
  return mode != LockMode::AutoNoRead && mode != LockMode::UserNoRead && mode != LockMode::NoLock;
}

// ---- errors ----------------------------------------------------------------------------

LockError LockError::os(int code) { return LockError(Kind::Os, code, {}); }

constexpr std::string_view kInterruptedText = "interrupted while waiting for the lock on ";

LockError LockError::interrupted(std::string_view dir) {
  return LockError(Kind::Interrupted, EINTR, fmt::format("{}{}", kInterruptedText, dir));
}

bool is_interrupted_text(std::string_view text) { return text.find(kInterruptedText) != std::string_view::npos; }

LockError LockError::deadlock(std::string_view dir, std::uint32_t seconds) {
  return LockError(Kind::Deadlock, 0,
                   fmt::format("Error when acquiring write lock on {}: another process that waits for this one "
                               "holds a lock on it (gave up after {} s)",
                               dir, seconds));
}

LockError LockError::write_unavailable(std::string_view dir) {
  // A lock file that could be opened for reading only, on a file system mounted
  // read-only: say so, rather than that the lock was refused.
  struct statvfs fs {};
  if (::statvfs(std::string(dir).c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return os(EROFS);
  return LockError(Kind::WriteUnavailable, 0, fmt::format("Error when acquiring write lock on {}", dir));
}

LockError LockError::record(std::string text) { return LockError(Kind::Record, 0, std::move(text)); }

LockError LockError::patch(std::string text) { return LockError(Kind::Patch, 0, std::move(text)); }

std::string LockError::message() const {
  return kind_ == Kind::Os ? text::os_error(code_) : text_;
}

std::string LockError::message_for(std::string_view dir) const {
  if (kind_ != Kind::Os) return text_;
  // A refusal of the file's kind concerns table.lock itself: named so.
  if (code_ < 0) return text::path_error(fmt::format("{}/table.lock", dir), code_);
  return text::path_error(dir, code_);
}

// ---- synchronisation record -------------------------------------------------------------

std::uint32_t attempts_within(std::uint32_t maxwait) {
  if (maxwait == 0) return 0;
  return maxwait == UINT32_MAX ? maxwait : maxwait + 1;
}

std::vector<std::uint8_t> encode_sync_record(const TableSyncData& sync) {
  aipsio::Writer w(/*little_endian=*/false);
  w.put_u32(aipsio::kMagic);
  const bool wide = sync.nrrow > std::numeric_limits<std::uint32_t>::max();
  w.put_object_start("sync", wide ? 2 : 1);
  if (wide) {
    w.put_u64(sync.nrrow);
  } else {
    w.put_u32(static_cast<std::uint32_t>(sync.nrrow));
  }
  w.put_i32(sync.nrcolumn);
  w.put_u32(sync.modify_counter);
  if (sync.nrcolumn >= 0) {
    w.put_u32(sync.table_change_counter);
    w.put_object_start("Block", 1);
    w.put_u32(static_cast<std::uint32_t>(sync.dm_change_counters.size()));
    for (std::uint32_t counter : sync.dm_change_counters) w.put_u32(counter);
    w.put_object_end();
  }
  w.put_object_end();
  return std::move(w).take();
}

Result<TableSyncData, LockError> parse_sync_record(std::span<const std::uint8_t> bytes) {
  const auto plain = [](const aipsio::AipsIoError& e) { return LockError::record(e.message()); };
  aipsio::Reader r(bytes, /*little_endian=*/false);
  auto header = r.read_object(/*expect_magic=*/true, "sync");
  if (!header) return fail(LockError::record("table.lock sync record: " + header.error().message()));
  TableSyncData sync;
  switch (header->version) {
    case 1: sync.nrrow = TV_TRY_MAP(r.read_u32(), plain); break;
    case 2: sync.nrrow = TV_TRY_MAP(r.read_u64(), plain); break;
    default:
      return fail(LockError::record(fmt::format("unsupported table.lock sync version {}", header->version)));
  }
  sync.nrcolumn = TV_TRY_MAP(r.read_i32(), plain);
  sync.modify_counter = TV_TRY_MAP(r.read_u32(), plain);
  if (sync.nrcolumn < 0) return sync;
  sync.table_change_counter = TV_TRY_MAP(r.read_u32(), plain);
  auto block = r.read_object(/*expect_magic=*/false, "Block");
  if (!block) return fail(LockError::record("table.lock sync Block: " + block.error().message()));
  if (block->version != 1) {
    return fail(LockError::record(fmt::format("unsupported table.lock Block version {}", block->version)));
  }
  const std::uint32_t count = TV_TRY_MAP(r.read_u32(), plain);
  TV_TRY_MAP(r.read_numbers(count, sync.dm_change_counters), plain);
  return sync;
}

void note_enolck() {
  if (!enolck_noted.exchange(true)) {
    std::fputs("LockFile: locks not supported on this filesystem (ENOLCK); proceeding without\n",
               stderr);
  }
}

namespace posix {

// ---- byte ranges ------------------------------------------------------------------------

Result<bool, LockError> FileLocker::try_flock(LockKind kind) const {
  struct flock fl = range_of(*this, kind);
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  if (errno == ENOLCK) {
    note_enolck();
    return true;
  }
  return fail(LockError::os(errno));
}

Status<LockError> FileLocker::wait_flock(LockKind kind, std::string_view dir) const {
  struct flock fl = range_of(*this, kind);
  if (::fcntl(fd, F_OFD_SETLKW, &fl) == 0) return {};
  if (errno == EINTR) return fail(LockError::interrupted(dir));
  if (errno == ENOLCK) {
    note_enolck();
    return {};
  }
  return fail(LockError::os(errno));
}

Result<bool, LockError> FileLocker::conflicts(LockKind kind) const {
  struct flock fl = range_of(*this, kind);
  if (::fcntl(fd, F_OFD_GETLK, &fl) != 0) {
    if (errno == ENOLCK) return false;
    return fail(LockError::os(errno));
  }
  return fl.l_type != F_UNLCK;
}

// ---- the lock file ----------------------------------------------------------------------

bool LockFile::inherited() const { return owner_ != ::getpid(); }

LockFile::~LockFile() {
  if (fd_ >= 0) ::close(fd_);  // ends every lock this process has on the file
}

Held LockFile::held() const {
  std::lock_guard guard(mu_);
  return held_;
}

bool LockFile::is_current() const {
  struct stat now {};
  if (inherited()) return false;
  if (::lstat(path_.c_str(), &now) != 0) return disabled_;
  if (disabled_) return false;
  struct stat mine {};
  if (::fstat(fd_, &mine) != 0) return false;
  return now.st_dev == mine.st_dev && now.st_ino == mine.st_ino;
}

Result<std::optional<TableSyncData>, LockError> LockFile::get_info() const {
  std::lock_guard guard(mu_);
  return get_info_locked();
}

Result<std::optional<TableSyncData>, LockError> LockFile::get_info_locked() const {
  if (disabled_) return std::nullopt;
  return read_record(fd_);
}

Status<LockError> LockFile::put_info(const TableSyncData& sync, std::span<const std::uint8_t> trailer) {
  std::lock_guard guard(mu_);
  return put_info_locked(sync, trailer);
}

Status<LockError> LockFile::put_info_locked(const TableSyncData& sync, std::span<const std::uint8_t> trailer) {
  if (disabled_ || read_only_) return {};
  const std::vector<std::uint8_t> record = encode_sync_record(sync);
  std::vector<std::uint8_t> bytes(4 + record.size());
  byte_order::store_big<std::uint32_t>(bytes.data(), static_cast<std::uint32_t>(record.size()));
  std::copy(record.begin(), record.end(), bytes.begin() + 4);
  bytes.insert(bytes.end(), trailer.begin(), trailer.end());
  TV_TRY_MAP(datafile::pwrite_all(fd_, bytes, kRecordLengthOffset), os_error);
  while (::fsync(fd_) != 0 && errno == EINTR) {
  }
  return {};
}

Status<LockError> LockFile::set_nrrow(std::uint64_t nrrow) {
  std::lock_guard guard(mu_);
  if (disabled_) return {};
  const auto in_file = [&](const LockError& e) {
    return LockError::patch(fmt::format("{}: {}", path_, e.message()));
  };
  std::optional<TableSyncData> sync = TV_TRY_MAP(get_info_locked(), in_file);
  if (!sync) return {};
  sync->nrrow = nrrow;
  TV_TRY_MAP(put_info_locked(*sync), in_file);
  return {};
}

Result<bool, LockError> LockFile::is_multi_used() const {
  std::lock_guard guard(mu_);
  if (disabled_ || read_only_) return false;
  return use_locker_.conflicts(LockKind::Write);
}

Result<bool, LockError> LockFile::locked_elsewhere() const {
  std::lock_guard guard(mu_);
  if (disabled_) return false;
  return table_locker_.conflicts(LockKind::Write);
}

Result<bool, LockError> LockFile::others_waiting() {
  std::lock_guard guard(mu_);
  if (disabled_) return false;
  if (interval_ != 0 && probe_count_ < kProbeSkips) {
    ++probe_count_;
    return false;
  }
  probe_count_ = 0;
  const auto now = std::chrono::steady_clock::now();
  if (interval_ != 0 && last_probe_ && now - *last_probe_ < std::chrono::seconds(interval_)) {
    return false;
  }
  last_probe_ = now;
  // Waiters whose process is gone are purged here: one killed while it waited would
  // otherwise make every reader give up its lock at each probe from then on.
  return others_listed_locked();
}

void LockFile::remove_req_id() {
  std::lock_guard guard(mu_);
  remove_req_id_locked();
}

void LockFile::remove_req_id_locked() { (void)prune_waiting_locked(true); }

std::vector<pid_t> LockFile::prune_waiting_locked(bool drop_own) const {
  std::vector<pid_t> others;
  if (disabled_) return others;
  // Read first without the list's byte; only a list that loses entries is read again
  // under it (another process may rewrite it meanwhile) and written back.
  const bool writable = !read_only_ && !inherited();
  std::optional<ListGuard> guard;
  const pid_t self = ::getpid();
  for (;;) {
    others.clear();
    const std::optional<std::uint32_t> count = read_be32_at(fd_, kWaitCountOffset);
    if (!count || *count == 0) return others;
    const std::uint32_t listed = std::min(*count, kMaxWaiters);
    std::vector<std::uint8_t> list(kWaitEntriesOffset + kWaitEntrySize * listed);
    auto got = datafile::pread_full(fd_, list, kWaitCountOffset);
    if (!got || *got < list.size()) return others;
    std::uint32_t kept = 0;
    for (std::uint32_t k = 0; k < listed; ++k) {
      const std::uint8_t* entry = list.data() + kWaitEntriesOffset + kWaitEntrySize * k;
      // Read signed: 0, negative values and ids of 2^31 and above are no process, and
      // kill() must never see them (0 and -1 address whole process groups).
      const auto pid = byte_order::load_big<std::int32_t>(entry);
      const bool own = pid == self;
      // A process we may not signal (EPERM) is alive.
      const bool gone = pid <= 0 || (!own && ::kill(pid, 0) != 0 && errno == ESRCH);
      if (gone || (own && drop_own)) continue;
      if (!own) others.push_back(pid);
      std::copy(entry, entry + kWaitEntrySize, list.data() + kWaitEntriesOffset + kWaitEntrySize * kept);
      ++kept;
    }
    // A count above 32 is no list this file format knows: left as it is.
    if (kept == listed || !writable || *count > kMaxWaiters) return others;
    if (!guard) {
      guard.emplace(list_locker_);
      continue;
    }
    // The entries kept, then the new count; later bytes of the old list stay.
    byte_order::store_big<std::uint32_t>(list.data(), kept);
    (void)datafile::pwrite_all(fd_, std::span(list).first(kWaitEntriesOffset + kWaitEntrySize * kept),
                               kWaitCountOffset);
    return others;
  }
}

void LockFile::enter_waiting_locked() {
  if (disabled_ || read_only_ || inherited()) return;
  // One entry stands for every waiting thread of the process.
  if (waiters_++ != 0) return;
  const ListGuard guard(list_locker_);
  const std::uint32_t count = read_be32_at(fd_, kWaitCountOffset).value_or(0);
  if (count >= kMaxWaiters) return;
  std::array<std::uint8_t, kWaitEntrySize> entry{};
  byte_order::store_big<std::uint32_t>(entry.data(), static_cast<std::uint32_t>(::getpid()));
  (void)datafile::pwrite_all(fd_, entry, kWaitEntriesOffset + kWaitEntrySize * count);
  std::array<std::uint8_t, 4> raised{};
  byte_order::store_big<std::uint32_t>(raised.data(), count + 1);
  (void)datafile::pwrite_all(fd_, raised, kWaitCountOffset);
}

void LockFile::leave_waiting_locked() {
  if (disabled_ || read_only_ || inherited()) return;
  if (--waiters_ == 0) remove_req_id_locked();
}

Held LockFile::wanted_locked() const {
  if (writer_ != 0) return Held::Write;
  return readers_ + yielding_ > 0 ? Held::Read : Held::None;
}

Result<LockFile::Try, LockError> LockFile::try_locked(bool write, std::uint64_t hold) {
  if (write && writer_ != 0 && writer_ != hold) return Try::WriterBusy;
  // The byte-range lock the process already has may cover the request.
  if (disabled_ || held_ == Held::Write || (!write && held_ == Held::Read)) return Try::Granted;
  const bool granted = TV_TRY(table_locker_.try_flock(write ? LockKind::Write : LockKind::Read));
  return granted ? Try::Granted : Try::Refused;
}

void LockFile::grant_locked(bool write, LockHold& hold) {
  if (write) {
    // An upgraded read hold no longer counts as a reader.
    if (holds_read_locked(hold)) --(hold.yields_ ? yielding_ : readers_);
    writer_ = hold.id_;
  } else if (hold.yields_) {
    ++yielding_;
    hold.epoch_ = yield_epoch_;
  } else {
    ++readers_;
  }
  hold.held_ = write ? Held::Write : Held::Read;
  held_ = wanted_locked();
}

Status<LockError> LockFile::follow_holds_locked() {
  const Held wanted = wanted_locked();
  // In a forked child the byte-range locks on the shared description are the parent's:
  // releasing them here would release them for the parent.
  if (disabled_ || wanted == held_ || inherited()) {
    held_ = wanted;
    return {};
  }
  // Only releases come here: write to read (a downgrade, which no other process can
  // refuse while we hold the write lock), or anything to none.
  TV_ASSERT(wanted != Held::Write && !(wanted == Held::Read && held_ == Held::None));
  const bool done = TV_TRY(table_locker_.try_flock(wanted == Held::Read ? LockKind::Read : LockKind::Unlock));
  if (!done) return fail(LockError::os(EAGAIN));
  held_ = wanted;
  return {};
}

Result<bool, LockError> LockFile::acquire_for(LockHold& hold, bool write, std::uint32_t nattempts,
                                              std::uint32_t maxwait) {
  std::unique_lock lock(mu_);
  if (inherited()) return fail(LockError::os(ESTALE));
  if (write && read_only_ && !disabled_) return fail(LockError::write_unavailable(dir_));
  const LockKind kind = write ? LockKind::Write : LockKind::Read;
  bool waiting = false;
  // The waiting-list entry goes on every way out, errors and interruptions included
  // (runs before `lock` is released, with the mutex held).
  struct LeaveWaiting {
    LockFile& file;
    bool& waiting;
    ~LeaveWaiting() {
      if (waiting) file.leave_waiting_locked();
    }
  } leave{*this, waiting};

  // An interrupted call asked again goes on with the tries it had made and the pause it
  // was in.
  std::uint32_t tries = 0;
  std::optional<std::chrono::steady_clock::time_point> pause_until;
  if (hold.interrupted_ && hold.interrupted_->write == write && hold.interrupted_->nattempts == nattempts) {
    tries = hold.interrupted_->tries;
    pause_until = hold.interrupted_->pause_until;
  }
  hold.interrupted_.reset();
  const auto interrupted = [&](LockError e) {
    if (e.interrupted()) hold.interrupted_ = LockHold::Interrupted{write, nattempts, tries, pause_until};
    return e;
  };
  // A process that holds nothing yet queues behind those already waiting; one that holds
  // the read lock and asks for more does not, since those waiting may wait for it.
  if (nattempts != 1 && held_ == Held::None && !pause_until) {
    if (auto queued = let_listed_go_first(lock); !queued) return fail(interrupted(queued.error()));
  }
  UpgradeWatch upgrade(maxwait);

  for (;;) {
    if (pause_until) {
      const auto left =
          std::max(*pause_until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
      if (auto slept = sleep_unlocked(lock, left, dir_); !slept) return fail(interrupted(slept.error()));
      pause_until.reset();
    }
    ++tries;
    const Try outcome = TV_TRY(try_locked(write, hold.id_));
    if (outcome == Try::Granted) break;
    if (nattempts == 1) return false;
    // Our own yielding readers are no reason to wait: the write goes before them, and
    // a process whose readers waited for ours while ours wait for it would never move.
    if (write && outcome == Try::Refused && yield_readers_locked()) {
      --tries;
      continue;
    }
    // Other processes see only waits for their own locks.
    if (outcome == Try::Refused && !waiting) {
      enter_waiting_locked();
      waiting = true;
    }
    if (nattempts == 0) {
      if (outcome == Try::Refused && !(write && held_ == Held::Read)) {
        if (auto waited = table_locker_.wait_flock(kind, dir_); !waited) return fail(interrupted(waited.error()));
        break;
      }
      // An upgrade while a firm read hold stays: looked at again and again instead of
      // blocking, so that a wait on each other ends.
      if (outcome == Try::Refused && upgrade.stuck(others_listed_locked())) {
        return fail(LockError::deadlock(dir_, upgrade.seconds()));
      }
      if (auto slept = sleep_unlocked(lock, kWriterPoll, dir_); !slept) return fail(interrupted(slept.error()));
      continue;
    }
    // One try, then n more: the first of them at once, the others a second apart.
    if (tries > nattempts) return false;
    if (tries >= 2) pause_until = std::chrono::steady_clock::now() + kAttemptPause;
  }
  grant_locked(write, hold);
  return true;
}

bool LockFile::yield_readers_locked() {
  if (yielding_ == 0) return false;
  yielding_ = 0;
  ++yield_epoch_;
  // Only a release: the read lock goes unless firm read holds keep it.
  (void)follow_holds_locked();
  return true;
}

std::vector<pid_t> LockFile::listed_others_locked() const {
  // With no thread of this process waiting, an entry of its own is a leftover too.
  return prune_waiting_locked(waiters_ == 0);
}

bool LockFile::others_listed_locked() const { return !listed_others_locked().empty(); }

Status<LockError> LockFile::let_listed_go_first(std::unique_lock<std::mutex>& lock) {
  std::vector<pid_t> ahead = listed_others_locked();
  const auto give_up = std::chrono::steady_clock::now() + kQueuePatience;
  while (!ahead.empty() && held_ == Held::None && std::chrono::steady_clock::now() < give_up) {
    TV_CHECK(sleep_unlocked(lock, kQueuePoll, dir_));
    // Those who had their turn (or died) leave the list; newcomers behind us do not count.
    const std::vector<pid_t> listed = listed_others_locked();
    std::erase_if(ahead, [&](pid_t pid) { return std::ranges::find(listed, pid) == listed.end(); });
  }
  return {};
}

bool LockFile::holds_read_locked(const LockHold& hold) const {
  return hold.held_ == Held::Read && (!hold.yields_ || hold.epoch_ == yield_epoch_);
}

Status<LockError> LockFile::release_for(LockHold& hold) {
  std::lock_guard guard(mu_);
  const Held had = hold.held_;
  const bool counted_read = holds_read_locked(hold);
  if (counted_read) {
    if (hold.yields_) {
      --yielding_;
    } else {
      --readers_;
    }
  } else if (had == Held::Write) {
    writer_ = 0;
  }
  if (auto done = follow_holds_locked(); !done) {
    if (counted_read) ++(hold.yields_ ? yielding_ : readers_);
    if (had == Held::Write) writer_ = hold.id_;
    return done;
  }
  hold.held_ = Held::None;
  return {};
}

bool LockFile::yielded(const LockHold& hold) const {
  return hold.held_ == Held::Read && hold.yields_ && hold.epoch_ != yield_epoch_.load();
}

// ---- holds --------------------------------------------------------------------------------

LockHold::LockHold(std::shared_ptr<LockFile> file, bool yields)
    : file_(std::move(file)), id_(next_hold_id.fetch_add(1)), yields_(yields) {}

LockHold::LockHold(LockHold&& other) noexcept
    : file_(std::move(other.file_)),
      id_(other.id_),
      held_(other.held_),
      yields_(other.yields_),
      epoch_(other.epoch_),
      interrupted_(other.interrupted_) {
  other.held_ = Held::None;
}

LockHold& LockHold::operator=(LockHold&& other) noexcept {
  if (this != &other) {
    (void)release();
    file_ = std::move(other.file_);
    id_ = other.id_;
    held_ = other.held_;
    yields_ = other.yields_;
    epoch_ = other.epoch_;
    interrupted_ = other.interrupted_;
    other.held_ = Held::None;
  }
  return *this;
}

LockHold::~LockHold() { (void)release(); }

Result<bool, LockError> LockHold::acquire(bool write, std::uint32_t nattempts, std::uint32_t maxwait) {
  if (!file_) {
    if (held_ != Held::Write) held_ = write ? Held::Write : Held::Read;  // nothing to lock
    return true;
  }
  if (held_ == Held::Write || (held_ == Held::Read && !write && !yielded())) return true;
  return file_->acquire_for(*this, write, nattempts, maxwait);
}

bool LockHold::yielded() const { return file_ && file_->yielded(*this); }

Status<LockError> LockHold::release() {
  if (held_ == Held::None) return {};
  if (!file_) {
    held_ = Held::None;
    return {};
  }
  return file_->release_for(*this);
}

Status<LockError> LockHold::release_read() {
  if (held_ != Held::Read) return {};
  return release();
}

// ---- registry -------------------------------------------------------------------------------

namespace {

struct Registry {
  // Guards `files`. Lock order: taken before any LockFile's mutex.
  std::mutex mu;
  std::unordered_map<std::string, std::weak_ptr<LockFile>> files;
};

Registry& registry() {
  static Registry* const instance = new Registry();
  return *instance;
}

// table.lock as attach opens it.
struct OpenedLockFile {
  datafile::Fd fd;
  bool read_only = false;  // only a read-only open was allowed
  bool created = false;    // made by this call: the creator writes its first bytes
};

// Opens table.lock for attach: read-write, or read-only where writing is not allowed
// (EACCES, EPERM, EROFS). With `create` a missing file is made exclusively, so that of
// several processes making it at once exactly one writes its first bytes. A symbolic
// link in its place is refused: the file is written (waiting list, record), and a
// planted link must not redirect those writes. ENOENT: missing and not made.
Result<OpenedLockFile, int> open_lock_file(const std::string& path, bool create) {
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  const auto not_writable = [](int e) { return e == EACCES || e == EPERM || e == EROFS; };
  OpenedLockFile out;
  for (int round = 0; !out.fd.valid(); ++round) {
    out.fd = datafile::Fd(::open(path.c_str(), O_RDWR | kFlags));
    if (out.fd.valid()) break;
    int error = errno;
    if (error == ENOENT && create) {
      out.fd = datafile::Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666));
      if (out.fd.valid()) {
        out.created = true;
        break;
      }
      error = errno;
      // Another process made it in between: open that one.
      if (error == EEXIST && round < 8) continue;
      // A directory where nothing may be made runs without table.lock.
      if (not_writable(error)) return fail(ENOENT);
    }
    if (!not_writable(error)) return fail(error);
    out.fd = datafile::Fd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!out.fd.valid()) return fail(errno);
    out.read_only = true;
  }
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(text::not_regular_error(st.st_mode));
  return out;
}

// The bytes of a table.lock just made: zeros, no waiting process and no record.
Status<LockError> fill_new_file(int fd, bool sync) {
  const std::array<std::uint8_t, kNewFileSize> zeros{};
  TV_TRY_MAP(datafile::pwrite_all(fd, zeros, 0), os_error);
  if (sync) (void)::fsync(fd);
  return {};
}

}  // namespace

Result<std::shared_ptr<LockFile>, LockError> attach(const std::string& dir, std::uint32_t interval,
                                                    LockMode mode, bool create) {
  if (mode == LockMode::NoLock) return nullptr;
  std::string key = flushgate::gate_key(dir);
  Registry& reg = registry();
  // Held for the whole attach, so two threads attaching one directory share one object.
  std::lock_guard guard(reg.mu);
  if (auto it = reg.files.find(key); it != reg.files.end()) {
    // is_current reads only fields fixed at construction: no need to wait for the
    // object's mutex, which a thread waiting for another process may hold.
    if (auto found = it->second.lock(); found && found->is_current() && !(create && found->disabled_)) {
      return found;
    }
  }

  std::shared_ptr<LockFile> file(new LockFile());
  file->owner_ = ::getpid();
  file->dir_ = dir;
  file->path_ = dir + "/table.lock";
  file->interval_ = interval;
  if (create) {
    std::error_code made;
    std::filesystem::create_directories(dir, made);
    if (made) return fail(LockError::os(made.value()));  // EROFS, EACCES, ENOTDIR, ...
  }
  auto opened = open_lock_file(file->path_, create);
  if (!opened) {
    if (opened.error() != ENOENT) return fail(LockError::os(opened.error()));
    file->disabled_ = true;
    file->read_only_ = true;
    file->use_locker_ = FileLocker{kUseLockStart, 1, -1};
    file->table_locker_ = FileLocker{kTableLockStart, 1, -1};
    file->list_locker_ = FileLocker{kListLockStart, 1, -1};
  } else {
    datafile::Fd fd = std::move(opened->fd);
    // Only the open decides whether this process may write: a probe that another
    // process holds at this moment is busy, not a refusal.
    file->read_only_ = opened->read_only;
    if (!file->read_only_) {
      const FileLocker probe{kProbeLockStart, 1, fd.get()};
      if (probe.try_flock(LockKind::Write).value_or(false)) (void)probe.try_flock(LockKind::Unlock);
    }
    const std::uint64_t use_len =
        (mode == LockMode::Permanent || mode == LockMode::PermanentWait) ? 2 : 1;
    file->use_locker_ = FileLocker{kUseLockStart, use_len, fd.get()};
    (void)file->use_locker_.try_flock(LockKind::Read);
    if (opened->created) TV_CHECK(fill_new_file(fd.get(), true));
    file->table_locker_ = FileLocker{kTableLockStart, 1, fd.get()};
    file->list_locker_ = FileLocker{kListLockStart, 1, fd.get()};
    file->fd_ = fd.release();
  }
  reg.files[std::move(key)] = file;
  return file;
}

Status<LockError> create_unsynced(const std::string& dir) {
  auto opened = open_lock_file(dir + "/table.lock", true);
  if (!opened) return fail(LockError::os(opened.error()));
  if (opened->created) TV_CHECK(fill_new_file(opened->fd.get(), false));
  return {};
}

std::shared_ptr<LockFile> lookup(const std::string& dir) {
  const std::string key = flushgate::gate_key(dir);
  Registry& reg = registry();
  std::lock_guard guard(reg.mu);
  auto it = reg.files.find(key);
  if (it == reg.files.end()) return nullptr;
  auto found = it->second.lock();
  if (!found || !found->is_current()) return nullptr;
  return found;
}

Result<bool, LockError> table_locked_elsewhere(const std::string& dir) {
  // The locks this process holds sit on its registered lock file's descriptor; asking
  // through that descriptor leaves them out, asking through another would count them.
  if (auto file = lookup(dir)) return file->locked_elsewhere();
  const auto fd = datafile::open_regular(dir + "/table.lock", O_RDONLY | O_NOFOLLOW);
  if (!fd) {
    // Without a table.lock (or with something else in its place) no process can hold
    // the table's lock.
    if (fd.error().code == ENOENT || fd.error().code < 0) return false;
    return fail(LockError::os(fd.error().code));
  }
  return FileLocker{kTableLockStart, 1, fd->get()}.conflicts(LockKind::Write);
}

}  // namespace posix

// ---- row-count patch ----------------------------------------------------------------------

namespace {

// A field of a "sync" object found by the byte scan, to be overwritten.
struct NrrowField {
  std::uint64_t offset;
  bool wide;  // u64 (version 2) rather than u32
};

// The nrrow fields of every "sync" object header in `bytes`: the u32 4 and "sync" of the
// type name, then version 1 or 2.
std::vector<NrrowField> scan_nrrow_fields(std::span<const std::uint8_t> bytes) {
  std::vector<NrrowField> fields;
  const std::size_t size = bytes.size();
  std::size_t p = 4;
  while (p + 8 <= size) {
    const std::uint8_t* at = bytes.data() + p;
    if (std::memcmp(at, "sync", 4) != 0 || byte_order::load_big<std::uint32_t>(at - 4) != 4) {
      ++p;
      continue;
    }
    const std::uint32_t version = byte_order::load_big<std::uint32_t>(at + 4);
    const std::size_t width = version == 2 ? 8 : version == 1 ? 4 : 0;
    if (width == 0) {
      ++p;
      continue;
    }
    if (p + 8 + width > size) break;  // a record cut off by the end of the file
    fields.push_back({p + 8, width == 8});
    p += 8 + width;
  }
  return fields;
}

// Reads a small file whole; none when it cannot be read. Capped: a table.lock holds at
// most the list and a 64 MiB record.
std::optional<std::vector<std::uint8_t>> read_small_file(const std::string& path) {
  datafile::Fd fd = open_to_read(path);
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::nullopt;
  const std::uint64_t cap = kRecordOffset + kMaxRecordLength;
  std::vector<std::uint8_t> bytes(std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), cap));
  auto got = datafile::pread_full(fd.get(), bytes, 0);
  if (!got) return std::nullopt;
  bytes.resize(*got);
  return bytes;
}

}  // namespace

Result<std::optional<TableSyncData>, LockError> read_sync_data(const std::string& dir) {
  if (auto file = posix::lookup(dir)) return file->get_info();
  const datafile::Fd fd = open_to_read(dir + "/table.lock");
  if (!fd.valid()) return std::nullopt;
  return read_record(fd.get());
}

Status<LockError> patch_lock_nrrow(const std::string& dir, std::uint64_t nrrow) {
  if (auto file = posix::lookup(dir)) return file->set_nrrow(nrrow);

  const std::string path = dir + "/table.lock";
  const std::optional<std::vector<std::uint8_t>> bytes = read_small_file(path);
  if (!bytes) return {};
  const std::vector<NrrowField> fields = scan_nrrow_fields(*bytes);
  if (fields.empty()) return {};
  for (const NrrowField& field : fields) {
    if (!field.wide && nrrow > std::numeric_limits<std::uint32_t>::max()) {
      return fail(LockError::patch(fmt::format("{}: {} rows do not fit", path, nrrow)));
    }
  }
  // Only the row-count fields are written: the waiting list around them may change
  // under us, as other processes enter and leave it.
  auto fd = datafile::open_for_patch(path);
  if (!fd) return fail(LockError::patch(fd.error().message()));
  for (const NrrowField& field : fields) {
    std::array<std::uint8_t, 8> value{};
    if (field.wide) {
      byte_order::store_big<std::uint64_t>(value.data(), nrrow);
    } else {
      byte_order::store_big<std::uint32_t>(value.data(), static_cast<std::uint32_t>(nrrow));
    }
    auto written = datafile::pwrite_all(fd->get(), std::span(value).first(field.wide ? 8 : 4), field.offset);
    if (!written) return fail(LockError::patch(text::path_error(path, written.error().code)));
  }
  return {};
}

}  // namespace tavorine::lockfile
