// table.lock: how the processes that use one table directory coordinate. Other programs
// share this file, so its layout, the byte ranges and the lock kinds are fixed.
//
// Layout (every number big-endian):
//
//   offset  size  content
//   0       4     u32 waiting count n (0..32): processes waiting for the table lock
//   4       256   32 entries of 8 bytes: u32 process id, u32 0; entry k at 4 + 8k; only
//                 the first n mean anything, the rest is left over from earlier writes
//   260     4     u32 length L of the synchronisation record; 0: no record
//   264     L     the synchronisation record (below)
//   264+L   -     possibly stale bytes of a longer earlier record; never read
//
// A new table.lock is 260 zero bytes: nobody waiting, no record.
//
// Synchronisation record, an AipsIO object stream:
//
//   u32 0xBEBEBEBE  magic
//   u32             bytes from this field to the end of the "sync" object
//   u32 4, "sync"   type name
//   u32             version: 1 when nrrow < 2^32, else 2
//   u32 | u64       nrrow (u32 in version 1)
//   i32             nrcolumn; negative: the counters below are absent
//   u32             modify_counter
//   u32             table_change_counter              } only when
//   u32, u32 5, "Block", u32 1   nested object header } nrcolumn >= 0
//   u32 n, n x u32  dm_change_counters                }
//
// Version 1 with n counters is 57 + 4n bytes (the "sync" length 53 + 4n, the "Block"
// length 21 + 4n); version 2 is 4 bytes longer; without counters version 1 is 32 bytes.
//
// Byte-range locks (fcntl record locks, counted from the start of the file):
//
//   byte 0, length 1          the table lock: shared = read lock, exclusive = write lock
//   byte 1, length 1 (2 in    the in-use range: every process that has the directory
//     the permanent modes)    attached holds it shared while attached
//   byte 0x100000, length 1   writability probe: tried exclusive and released at attach
//   byte 0x100001, length 1   held exclusive by our processes while they rewrite the
//                             waiting list, so that two entering or leaving at once do
//                             not overwrite each other's entry (other programs ignore it)
//
// A process that holds no lock on the table and is about to take one (read or write) first
// lets the processes listed as waiting at that moment go ahead, for at most a few seconds:
// a waiting writer gets the table before new readers, and a writer that has just let go
// does not take it again before the others waiting.
//
// This process takes its locks as open-file-description locks: they conflict with the
// classic record locks of other processes exactly as the protocol needs, but closing an
// unrelated descriptor of table.lock in this process does not drop them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavorine::lockfile {

inline constexpr std::uint64_t kWaitCountOffset = 0;
inline constexpr std::uint64_t kWaitEntriesOffset = 4;
inline constexpr std::uint64_t kWaitEntrySize = 8;
inline constexpr std::uint32_t kMaxWaiters = 32;
inline constexpr std::uint64_t kRecordLengthOffset = 260;
inline constexpr std::uint64_t kRecordOffset = 264;
inline constexpr std::uint64_t kNewFileSize = 260;
// A record length above this is taken as garbage: no record.
inline constexpr std::uint32_t kMaxRecordLength = 0x4000000;
inline constexpr std::uint64_t kTableLockStart = 0;
inline constexpr std::uint64_t kUseLockStart = 1;
inline constexpr std::uint64_t kProbeLockStart = 0x100000;
inline constexpr std::uint64_t kListLockStart = 0x100001;

// The lock mode of an open; the code is the stored byte.
enum class LockMode : std::uint8_t {
  Permanent = 0,
  PermanentWait = 1,
  Auto = 2,
  User = 3,
  AutoNoRead = 4,
  UserNoRead = 5,
  NoLock = 6,
  Default = 7,
};

// The mode of a word ("permanent", "permanentwait", "auto", "user", "autonoread",
// "usernoread", "nolock", "default"); exact bytes, case matters. None for other words.
std::optional<LockMode> parse_lock_mode(std::string_view word);
std::optional<LockMode> lock_mode_from_code(std::uint8_t code);
std::string_view lock_mode_word(LockMode mode);
// What openers and writers keep: autonoread and default act as auto, usernoread as user.
LockMode effective_mode(LockMode mode);
// False for autonoread, usernoread and nolock.
bool read_locking(LockMode mode);

// interval: seconds between automatic-release probes; maxwait is carried, never waited.
struct LockOptions {
  std::uint32_t interval = 5;
  std::uint32_t maxwait = 0;
  LockMode mode = LockMode::Default;
  bool operator==(const LockOptions&) const = default;
};

// The kinds passed to the locking calls.
enum class LockKind : std::uint8_t { Read = 0, Write = 1, Unlock = 2 };
// A state of the table lock.
enum class Held : std::uint8_t { Read = 0, Write = 1, None = 2 };

// The attempts of a lock wait bounded by `maxwait` seconds (LockHold::acquire): 0, no
// limit, for a maxwait of 0; otherwise one a second for at least that long (n attempts
// pause n - 1 times, so maxwait + 1 of them).
std::uint32_t attempts_within(std::uint32_t maxwait);

// The synchronisation record as the last writer left it.
struct TableSyncData {
  std::uint64_t nrrow = 0;
  std::int32_t nrcolumn = 0;  // negative: the two counter fields are absent
  std::uint32_t modify_counter = 0;
  std::uint32_t table_change_counter = 0;
  std::vector<std::uint32_t> dm_change_counters;
  bool operator==(const TableSyncData&) const = default;
};

class LockError {
 public:
  enum class Kind {
    Os,               // an operating-system error
    Interrupted,      // a signal arrived while waiting; the caller may retry
    WriteUnavailable, // table.lock could only be opened read-only
    Record,           // a malformed synchronisation record
    Patch,            // the row-count patch failed
    Deadlock,         // the write lock waits for a process that waits for this one
  };

  static LockError os(int code);
  static LockError interrupted(std::string_view dir);
  static LockError write_unavailable(std::string_view dir);
  static LockError deadlock(std::string_view dir, std::uint32_t seconds);
  static LockError record(std::string text);
  static LockError patch(std::string text);

  Kind kind() const { return kind_; }
  int os_code() const { return code_; }
  bool interrupted() const { return kind_ == Kind::Interrupted; }
  std::string message() const;
  // The text callers show for a lock call on `dir`: "{dir}: {os error}" for an
  // operating-system error, the message itself for the others.
  std::string message_for(std::string_view dir) const;
  bool operator==(const LockError&) const = default;

 private:
  LockError(Kind kind, int code, std::string text)
      : kind_(kind), code_(code), text_(std::move(text)) {}
  Kind kind_;
  int code_;
  std::string text_;
};

// Whether an error text is that of a lock wait a signal interrupted (the caller may run
// the signal handlers and ask again).
bool is_interrupted_text(std::string_view text);

// The record's bytes (from the magic on, without the length prefix of the file).
std::vector<std::uint8_t> encode_sync_record(const TableSyncData& sync);
// Parses a record; errors are LockError::Kind::Record with the texts of the format.
Result<TableSyncData, LockError> parse_sync_record(std::span<const std::uint8_t> bytes);

// "LockFile: locks not supported on this filesystem (ENOLCK); proceeding without", once
// per process on standard error.
void note_enolck();

// The synchronisation record of a directory's table.lock: through this process's lock
// file of `dir` when one is registered, else read from the file. None when there is no
// file or no readable record.
Result<std::optional<TableSyncData>, LockError> read_sync_data(const std::string& dir);

// Sets the row count of a directory's synchronisation record (after growth in place);
// the rest of the record stays. Through this process's lock
// file of `dir` when one is registered; otherwise by patching the "sync" objects found
// in the file. Errors are "{table.lock path}: {reason}".
Status<LockError> patch_lock_nrrow(const std::string& dir, std::uint64_t nrrow);

namespace posix {

// One byte range of table.lock on the descriptor of its LockFile (borrowed).
struct FileLocker {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
  int fd = -1;

  // One lock call that never waits: true when granted (or, for Unlock, released),
  // false when another process holds a conflicting lock. ENOLCK counts as granted.
  Result<bool, LockError> try_flock(LockKind kind) const;
  // Waits until granted. A signal ends the wait with LockError::interrupted.
  Status<LockError> wait_flock(LockKind kind, std::string_view dir) const;
  // Whether another process holds a lock conflicting with `kind`; changes nothing.
  Result<bool, LockError> conflicts(LockKind kind) const;
};

class LockHold;

// The lock file of one table directory, one per directory per process, shared by every
// table of the process on it (a shared_ptr; the registry holds it weakly). When the last
// holder lets go the descriptor closes, which ends every lock the process has on it.
//
// The table lock is shared out in holds (LockHold): any number of read holds and one
// write hold at a time in the process. The byte-range lock follows them: write while a
// write hold exists, else read while a read hold exists, else none. So one table
// releasing its lock never takes the lock away from another.
//
// Every operation takes the object's mutex, the innermost lock of the system, which a
// thread waiting without limit for another process holds for the whole wait: call them
// with the Python interpreter released.
class LockFile {
 public:
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }  // dir + "/table.lock"
  // table.lock did not exist when the object was made: every lock is granted at once
  // without a byte-range lock, and no record is read or written.
  bool disabled() const { return disabled_; }
  // table.lock could be opened only for reading: read locks are real, write locks are
  // refused with LockError::write_unavailable and the record is never written.
  bool read_only() const { return read_only_; }
  std::uint32_t interval() const { return interval_; }

  // The process's state of the table lock.
  Held held() const;
  // Whether the object still describes the file at path() (same device and inode;
  // for a disabled object: the file is still missing) for this process: an object
  // inherited through fork() is not current in the child.
  bool is_current() const;

  // The synchronisation record; none when disabled, absent, empty or unreadable.
  Result<std::optional<TableSyncData>, LockError> get_info() const;
  // Writes the record at offset 260 (never truncating) and fsyncs. Nothing when disabled
  // or read-only. `trailer` goes right after the record in the same write, among the
  // bytes no reader looks at (those of a longer earlier record).
  Status<LockError> put_info(const TableSyncData& sync, std::span<const std::uint8_t> trailer = {});

  // Whether another process has the directory attached (holds the in-use range).
  Result<bool, LockError> is_multi_used() const;
  // Whether another process holds the table lock (read or write).
  Result<bool, LockError> locked_elsewhere() const;
  // The automatic-release probe of the readers in the auto mode, shared by all tables of
  // the process on this directory: true when another live process is waiting for the
  // table lock (entries of processes that are gone are purged from the list). Reads table.lock only on every 26th call and, with an interval, only when
  // `interval` seconds have passed since the last read.
  Result<bool, LockError> others_waiting();

  // Sets `nrrow` of the record, when there is one (read and rewritten under one hold of
  // the mutex). Errors are "{path}: {reason}".
  Status<LockError> set_nrrow(std::uint64_t nrrow);

  // Removes this process's entries and those of dead processes from the waiting list.
  // Failures are ignored.
  void remove_req_id();

  // Keeps the threads of this process apart that read the table's state (table.dat,
  // record, data files) and that flush it: the process's write lock covers the read
  // locks of its other threads, so without this a table opened while another thread
  // flushes could be read half old, half new. An opener holds it shared while it reads
  // (after taking its lock), a flush holds it exclusively from its first change of a
  // file to its new record. Lock order: after the table lock is obtained, before the
  // directory's flush gate and this object's mutex.
  std::shared_mutex& state_gate() const { return state_gate_; }

 private:
  friend class LockHold;
  friend Result<std::shared_ptr<LockFile>, LockError> attach(const std::string&, std::uint32_t,
                                                             LockMode, bool);
  LockFile() = default;

  enum class Try { Granted, Refused, WriterBusy };
  // The *_locked members run with mu_ held.
  Result<std::optional<TableSyncData>, LockError> get_info_locked() const;
  Status<LockError> put_info_locked(const TableSyncData& sync, std::span<const std::uint8_t> trailer = {});
  Result<bool, LockError> acquire_for(LockHold& hold, bool write, std::uint32_t nattempts,
                                      std::uint32_t maxwait);
  // Gives up every yielding read hold; true when there was one.
  bool yield_readers_locked();
  // Whether another live process is listed as waiting for the table lock.
  bool others_listed_locked() const;
  // The live processes other than this one listed as waiting for the table lock. Reading
  // the list purges it (see prune_waiting_locked).
  std::vector<pid_t> listed_others_locked() const;
  // Reads the waiting list and gives the live processes other than this one listed in
  // it. Entries that name no process, or a process that is gone, and with `drop_own`
  // this process's own, are removed from the file on the way (unless it cannot be
  // written); the rest keep their bytes and order.
  std::vector<pid_t> prune_waiting_locked(bool drop_own) const;
  // Lets the processes listed now go first (see the layout comment): returns once none of
  // them is listed any more or the patience has run out; a signal ends it as interrupted.
  Status<LockError> let_listed_go_first(std::unique_lock<std::mutex>& lock);
  Status<LockError> release_for(LockHold& hold);
  Result<Try, LockError> try_locked(bool write, std::uint64_t hold);
  void grant_locked(bool write, LockHold& hold);
  // Whether a read hold counts towards the process's read lock (not given up).
  bool holds_read_locked(const LockHold& hold) const;
  bool yielded(const LockHold& hold) const;
  // The byte-range state the holds call for.
  Held wanted_locked() const;
  // Brings the byte-range lock down to what the remaining holds call for.
  Status<LockError> follow_holds_locked();
  void enter_waiting_locked();
  void leave_waiting_locked();
  void remove_req_id_locked();
  // Made by the parent of this (forked) process. The open file description, and with
  // it every lock taken on it, is shared with the parent: the child takes and releases
  // nothing through it, and acquire fails with ESTALE.
  bool inherited() const;

  std::string dir_;
  std::string path_;
  int fd_ = -1;  // owned; -1 when disabled
  pid_t owner_ = 0;
  FileLocker table_locker_;
  FileLocker use_locker_;
  FileLocker list_locker_;
  std::uint32_t interval_ = 5;
  bool read_only_ = false;
  bool disabled_ = false;

  mutable std::shared_mutex state_gate_;  // see state_gate()

  // Guards everything below. Innermost lock: registry mutex, then this.
  mutable std::mutex mu_;
  Held held_ = Held::None;       // the byte-range lock this process has on byte 0
  std::uint32_t readers_ = 0;    // firm read holds
  std::uint32_t yielding_ = 0;   // yielding read holds granted in the current epoch
  // Raised each time the yielding holds are given up; read without the mutex by
  // LockHold::yielded, so that asking never waits for a thread waiting for a lock.
  std::atomic<std::uint64_t> yield_epoch_{0};
  std::uint64_t writer_ = 0;     // id of the write hold, 0 when none
  std::uint32_t waiters_ = 0;    // threads of this process in the waiting list
  std::uint32_t probe_count_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_probe_;
};

// One user's share of a directory's table lock (an engine table, a write store, a
// Python handle). Gives back what it holds when dropped. One thread at a time uses a
// hold (its owner serialises the calls); different holds may be used concurrently.
class LockHold {
 public:
  LockHold() = default;
  // `yields`: a read hold of this one is given up by the process when one of its own
  // write requests has to wait for another process (the read locks of the auto mode,
  // which are taken again at the holder's next read). Firm holds stay.
  explicit LockHold(std::shared_ptr<LockFile> file, bool yields = false);
  LockHold(LockHold&& other) noexcept;
  LockHold& operator=(LockHold&& other) noexcept;
  LockHold(const LockHold&) = delete;
  LockHold& operator=(const LockHold&) = delete;
  ~LockHold();

  const std::shared_ptr<LockFile>& file() const { return file_; }
  Held held() const { return held_; }

  // Takes the read or write lock for this hold. nattempts 1 tries once and never waits;
  // 0 waits without limit; n > 1 tries, enters the waiting list of table.lock and tries
  // n more times one second apart. A write hold excludes every other write hold of the
  // process (a second writer waits as for another process); a held write satisfies a
  // read request, a held read is upgraded. Answers false when not obtained.
  //
  // Before a write request waits for another process, the process gives up the read
  // holds that yield to writers (see LockHold's constructor): two processes that each
  // read in the auto mode and then flush would otherwise wait for each other for ever.
  // A write request that still holds a read lock of its own (a firm hold) and is kept
  // waiting while another process waits too is taken for such a deadlock and ends with
  // LockError::deadlock after `maxwait` seconds (at least one).
  //
  // A wait for another write hold of this process looks again every few milliseconds
  // and, like the wait for another process, ends with LockError::interrupted when a
  // signal arrives (so a thread that asks, through a second hold, for the write lock
  // its first hold has waits until interrupted). Asking again with the same arguments
  // after an interruption goes on where the interrupted call stopped: the tries already
  // made count.
  // REQUIRES: nattempts == 1 unless the caller may block (interpreter released).
  Result<bool, LockError> acquire(bool write, std::uint32_t nattempts, std::uint32_t maxwait = 0);
  Result<bool, LockError> try_acquire(bool write) { return acquire(write, 1); }
  // Gives back what this hold has. A failure leaves the hold as it was.
  Status<LockError> release();
  // Gives back a read lock; a write lock or nothing is left alone.
  Status<LockError> release_read();
  // Forgets where an interrupted acquire stopped: the next one starts afresh (for a
  // caller that gives the wait up instead of asking again).
  void drop_interruption() { interrupted_.reset(); }
  // A read hold that the process gave up for one of its writers: it no longer keeps
  // the byte-range lock, and the holder takes the lock again before its next read.
  bool yielded() const;

 private:
  friend class LockFile;
  // Where an interrupted acquire stopped, so that asking again goes on from there.
  struct Interrupted {
    bool write = false;
    std::uint32_t nattempts = 0;
    std::uint32_t tries = 0;
    std::optional<std::chrono::steady_clock::time_point> pause_until;
  };
  std::shared_ptr<LockFile> file_;
  std::uint64_t id_ = 0;
  Held held_ = Held::None;
  bool yields_ = false;
  std::uint64_t epoch_ = 0;  // the file's yield epoch when a yielding read was granted
  std::optional<Interrupted> interrupted_;
};

// The lock file of `dir`: the registered object when it is still current, else a new
// one (registered). Null for the mode nolock, which touches nothing. With `create` the
// directory and a 260-byte table.lock are made when missing; without it a missing
// table.lock gives a disabled object. `interval` and `mode` (the in-use range length)
// apply only to a new object.
Result<std::shared_ptr<LockFile>, LockError> attach(const std::string& dir, std::uint32_t interval,
                                                    LockMode mode, bool create);
// Makes the table.lock of a new private table (a scratch table that goes with its
// process) as `attach` with `create` makes one, without syncing it to the disk: nothing
// of such a table is kept across a crash. Nothing when table.lock is there already.
Status<LockError> create_unsynced(const std::string& dir);
// The registered, current lock file of `dir`, if any; never creates anything.
std::shared_ptr<LockFile> lookup(const std::string& dir);

// Whether another process holds the table lock of `dir` (read or write); false without
// a table.lock. Never creates, attaches or locks anything. The locks of this process do
// not count.
Result<bool, LockError> table_locked_elsewhere(const std::string& dir);

}  // namespace posix
}  // namespace tavorine::lockfile
