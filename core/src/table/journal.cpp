#include "table/journal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "table/lockfile.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/flushgate.hpp"

namespace tavorine::journal {

namespace {

using datafile::OsError;

constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'J', 'R', 'N', 'L', 0x03, 0x0A};
// magic, process id, the directory's device and inode, the record's length
constexpr std::size_t kHeaderFixed = kMagic.size() + 4 + 8 + 8 + 4;
constexpr std::size_t kPidAt = kMagic.size();
constexpr std::uint32_t kNoRecord = 0xFFFFFFFF;
// A bound record longer than this is no journal of ours (a real one is 57 + 4n bytes).
constexpr std::uint32_t kMaxBoundRecord = 1 << 20;
// The mark a flush writes after its record in table.lock; a commit entry's payload
// begins with it.
constexpr std::size_t kMarkSize = 16;
// The device and inode a size or backup entry carries ahead of anything else.
constexpr std::uint64_t kIdentity = 16;
constexpr std::size_t kEntryHead = 1 + 2 + 8 + 8;  // kind, name length, a, b (name between)
// Saved bytes go into entries of at most this many, so a large overwrite is never read
// into memory whole.
constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;

enum Kind : std::uint8_t { kSize = 1, kBytes = 2, kBackup = 3, kAbsent = 4, kContent = 5, kCommit = 6, kHole = 7 };
// The kinds of entry that put a whole file back under its name (or remove it).
bool replaces_file(std::uint8_t kind) { return kind == kBackup || kind == kAbsent || kind == kContent || kind == kCommit; }
// A replaced file up to this size is kept whole in the journal rather than as a hard
// link: two directory operations fewer for table.dat and the tiled headers.
constexpr std::uint64_t kKeptWhole = 64 << 10;

OsError last_error() { return OsError{errno}; }

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// The extent of `fd` that begins at `at`: where it ends, and whether it is a hole. A file
// system that cannot tell has data everywhere, up to `end`.
std::pair<std::uint64_t, bool> extent_at(int fd, std::uint64_t at, std::uint64_t end) {
  const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
  if (data < 0) return {end, errno == ENXIO};  // ENXIO: nothing but a hole up to the end
  if (static_cast<std::uint64_t>(data) > at) return {static_cast<std::uint64_t>(data), true};
  const off_t hole = ::lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
  if (hole < 0 || static_cast<std::uint64_t>(hole) <= at) return {end, false};
  return {static_cast<std::uint64_t>(hole), false};
}

// Whether every byte of `at` .. `end` of `fd` (a file of `size` bytes) is data, proved by
// asking for data at each page of the range. Only for a file in memory, whose holes are
// whole pages, and only when the range is small beside what follows it: the search for
// the next hole walks every page of such a file from `at` up to that hole or the end, so
// a few cells flushed near the start of a large file cost a walk of the whole file.
// False when not proved (a hole found, another file system, a large range).
bool data_throughout(int fd, std::uint64_t at, std::uint64_t end, std::uint64_t size) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0 || at >= end || end > size) return false;
  const auto page = static_cast<std::uint64_t>(page_size);
  // A probe is a system call; a page walked by the search costs a fraction of one.
  constexpr std::uint64_t kWalkedPerProbe = 4;
  const std::uint64_t probes = (end - 1) / page - at / page + 1;
  if (probes > (size - at) / page / kWalkedPerProbe) return false;
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC) return false;
  for (std::uint64_t p = at; p < end; p = (p / page + 1) * page) {
    if (::lseek(fd, static_cast<off_t>(p), SEEK_DATA) != static_cast<off_t>(p)) return false;
  }
  return true;
}

// Writes `bytes` as the whole of the new file `fd`, its blocks of zeros left as holes: a
// file put back takes no more space than the table made it with.
Status<OsError> write_sparse(int fd, std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t at = 0; at < bytes.size();) {
    const auto block = bytes.subspan(at, std::min(kBlock, bytes.size() - at));
    if (std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0; })) {
      at += block.size();
      continue;
    }
    // A run of blocks with data, written in one call.
    std::size_t end = at + block.size();
    while (end < bytes.size()) {
      const auto next = bytes.subspan(end, std::min(kBlock, bytes.size() - end));
      if (std::all_of(next.begin(), next.end(), [](std::uint8_t b) { return b == 0; })) break;
      end += next.size();
    }
    TV_CHECK(datafile::pwrite_untracked(fd, bytes.subspan(at, end - at), at));
    at = end;
  }
  if (::ftruncate(fd, static_cast<off_t>(bytes.size())) != 0) return fail(last_error());
  return {};
}

// Makes `length` bytes at `at` of `fd` a hole again: punched where the file system can,
// else written as zeros.
Status<OsError> punch_hole(int fd, std::uint64_t at, std::uint64_t length) {
  if (length == 0) return {};
  if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at), static_cast<off_t>(length)) == 0)
    return {};
  if (errno != EOPNOTSUPP && errno != ENOSYS) return fail(last_error());
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, 1 << 20)), 0);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), length - done);
    TV_CHECK(datafile::pwrite_untracked(fd, std::span(zeros).first(static_cast<std::size_t>(n)), at + done));
    done += n;
  }
  return {};
}

// Directories with a journal of this process open: another thread reading the table
// meanwhile must neither wait for that journal nor play it back.
std::mutex active_mu;  // guards active_dirs; taken alone
std::multiset<std::pair<dev_t, ino_t>> active_dirs;

std::optional<std::pair<dev_t, ino_t>> dir_key(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

bool active_here(const std::pair<dev_t, ino_t>& key) {
  std::lock_guard guard(active_mu);
  return active_dirs.contains(key);
}

// A lock on the whole journal, held by this open file description.
int ofd_lock(int fd, bool wait) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  for (;;) {
    if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool same_file(int fd, const std::string& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd, &a) == 0 && ::lstat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A name that is a plain entry of the directory, as a journal may hold it.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

struct Entry {
  std::uint8_t kind = 0;
  std::string name;
  std::uint64_t a = 0;
  std::uint64_t payload_at = 0;  // offset of the payload in the journal
  std::uint64_t payload_size = 0;
  // Size and backup entries: the device and inode of the file (the backup's for a backup).
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::string backup;  // backup entries: the backup's name
  std::uint64_t length = 0;  // hole entries: the length of the hole at a
};

// What a journal says about itself: its writer, the table it belongs to, its entries.
struct Parsed {
  bool bound = false;  // a header of this version, naming a table
  std::uint32_t pid = 0;
  std::uint64_t dir_dev = 0;
  std::uint64_t dir_ino = 0;
  std::optional<std::vector<std::uint8_t>> record;  // none: the table had no record
  std::optional<std::vector<std::uint8_t>> committed;  // the commit entry: mark, record
  std::vector<Entry> entries;                           // the commit entry aside
};

// The record of `dir` as encoded in table.lock; none when it has no readable one.
std::optional<std::vector<std::uint8_t>> current_record(const std::string& dir, bool with_nrrow) {
  auto read = lockfile::read_sync_data(dir);
  if (!read || !*read) return std::nullopt;
  lockfile::TableSyncData sync = **read;
  if (!with_nrrow) sync.nrrow = 0;
  return lockfile::encode_sync_record(sync);
}

// The record of `dir` as a journal binds it: every counter, not the row count, which a
// flush may patch halfway (rows grown in place) without another writer having come.
std::optional<std::vector<std::uint8_t>> bound_record(const std::string& dir) { return current_record(dir, false); }

// Reads `n` bytes at `at` of the journal; none when they are not all there.
std::optional<std::vector<std::uint8_t>> read_at(int fd, std::uint64_t at, std::size_t n) {
  std::vector<std::uint8_t> out(n);
  auto got = datafile::pread_full(fd, out, at);
  if (!got || *got < n) return std::nullopt;
  return out;
}

// The journal open at `fd`, `size` bytes long. Payloads are read when played back, never
// all at once; only the small identities of size and backup entries are read here. The
// entries end at the first one cut off or malformed.
Parsed parse(int fd, std::uint64_t size) {
  Parsed out;
  const auto header = read_at(fd, 0, kHeaderFixed);
  if (!header || !std::equal(kMagic.begin(), kMagic.end(), header->begin())) return out;
  const std::uint8_t* h = header->data();
  out.pid = byte_order::load_little<std::uint32_t>(h + kPidAt);
  out.dir_dev = byte_order::load_little<std::uint64_t>(h + kPidAt + 4);
  out.dir_ino = byte_order::load_little<std::uint64_t>(h + kPidAt + 12);
  const auto record_size = byte_order::load_little<std::uint32_t>(h + kPidAt + 20);
  std::uint64_t at = kHeaderFixed;
  if (record_size != kNoRecord) {
    if (record_size > kMaxBoundRecord || record_size > size - at) return out;
    out.record = read_at(fd, at, record_size);
    if (!out.record) return out;
    at += record_size;
  }
  out.bound = true;
  while (size - at >= kEntryHead) {
    const auto lead = read_at(fd, at, 3);
    if (!lead) break;
    const std::size_t n = byte_order::load_little<std::uint16_t>(lead->data() + 1);
    if (size - at < kEntryHead + n) break;
    const auto head = read_at(fd, at, kEntryHead + n);
    if (!head) break;
    Entry e;
    e.kind = (*head)[0];
    e.name.assign(reinterpret_cast<const char*>(head->data() + 3), n);
    e.a = byte_order::load_little<std::uint64_t>(head->data() + 3 + n);
    e.payload_size = byte_order::load_little<std::uint64_t>(head->data() + 11 + n);
    at += head->size();
    if (e.payload_size > size - at) break;
    e.payload_at = at;
    at += e.payload_size;
    if (e.kind < kSize || e.kind > kHole || !plain_name(e.name)) break;
    if (e.kind == kCommit) {
      if (e.payload_size < kMarkSize || e.payload_size > kMarkSize + kMaxBoundRecord) break;
      out.committed = read_at(fd, e.payload_at, static_cast<std::size_t>(e.payload_size));
      if (!out.committed) break;
      continue;
    }
    if (e.kind == kHole) {
      const auto body = e.payload_size == 8 ? read_at(fd, e.payload_at, 8) : std::nullopt;
      if (!body) break;
      e.length = byte_order::load_little<std::uint64_t>(body->data());
    }
    if (e.kind == kSize || e.kind == kBackup) {
      // The identity first; a backup's name after it.
      if (e.payload_size < kIdentity || (e.kind == kSize && e.payload_size != kIdentity) ||
          e.payload_size > kIdentity + 0xFFFF)
        break;
      const auto body = read_at(fd, e.payload_at, static_cast<std::size_t>(e.payload_size));
      if (!body) break;
      e.dev = byte_order::load_little<std::uint64_t>(body->data());
      e.ino = byte_order::load_little<std::uint64_t>(body->data() + 8);
      e.backup.assign(body->begin() + kIdentity, body->end());
    }
    out.entries.push_back(std::move(e));
  }
  return out;
}

bool same_identity(const struct stat& st, std::uint64_t dev, std::uint64_t ino) {
  return static_cast<std::uint64_t>(st.st_dev) == dev && static_cast<std::uint64_t>(st.st_ino) == ino;
}

// Whether the entry at `i` changes its file in place on a file that a later entry (one
// played back before it) does not put back: that file is the one at the name now.
bool on_current_file(const std::vector<Entry>& entries, std::size_t i) {
  for (std::size_t j = i + 1; j < entries.size(); ++j) {
    if (entries[j].name == entries[i].name && replaces_file(entries[j].kind)) return false;
  }
  return true;
}

// Whether a play-back cut short already renamed the backup of entry `e` back: it is gone
// and its file stands at the name.
bool backup_put_back(const std::string& dir, const Entry& e) {
  struct stat st {};
  if (::lstat(join(dir, e.backup).c_str(), &st) == 0 || errno != ENOENT) return false;
  return ::lstat(join(dir, e.name).c_str(), &st) == 0 && same_identity(st, e.dev, e.ino);
}

// Why the journal does not belong to the table in `dir` as it is now; none when it does.
// A journal belongs when it names this directory (not a copy of it), the table's record
// has not moved on (no writer committed since, this flush's own last step included),
// every file it changes in place is still the very file it saved bytes of, and every
// backup is the file it linked.
std::optional<std::string> mismatch(const std::string& dir, const Parsed& journal) {
  if (!journal.bound) return "it is not a journal of this version";
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !same_identity(st, journal.dir_dev, journal.dir_ino))
    return "it was written in another directory (the table was copied or moved here)";
  if (bound_record(dir) != journal.record)
    return "the table has changed since (table.lock says another flush completed)";
  for (std::size_t i = 0; i < journal.entries.size(); ++i) {
    const Entry& e = journal.entries[i];
    if (e.kind == kSize && on_current_file(journal.entries, i)) {
      if (::lstat(join(dir, e.name).c_str(), &st) != 0 || !same_identity(st, e.dev, e.ino))
        return fmt::format("{} is no longer the file it saved", e.name);
    }
    if (e.kind == kBackup && !backup_put_back(dir, e)) {
      if (!plain_name(e.backup) || !datafile::temporary_owner(e.backup) ||
          ::lstat(join(dir, e.backup).c_str(), &st) != 0 || !same_identity(st, e.dev, e.ino))
        return fmt::format("the backup of {} is not the file it linked", e.name);
    }
  }
  return std::nullopt;
}

// Whether the journal's flush completed: it noted the record it was about to write, and
// table.lock of this very directory holds exactly that record followed by the flush's
// mark (see the header comment for why the record alone does not tell).
bool completed(const std::string& dir, const Parsed& journal) {
  if (!journal.bound || !journal.committed) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !same_identity(st, journal.dir_dev, journal.dir_ino)) return false;
  const std::span<const std::uint8_t> noted(*journal.committed);
  const auto mark = noted.first(kMarkSize);
  const auto record = noted.subspan(kMarkSize);
  const auto current = current_record(dir, true);
  if (!current || !std::ranges::equal(*current, record)) return false;
  datafile::Fd lock(::open(join(dir, "table.lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!lock.valid()) return false;
  const auto after = read_at(lock.get(), lockfile::kRecordLengthOffset + 4 + record.size(), kMarkSize);
  return after && std::ranges::equal(*after, mark);
}

// Removes the journal of a completed flush, still the file open at `fd`, and the backups
// it names that are still the files it linked, as the flush's own commit would have.
void discard(const std::string& dir, int fd, const Parsed& journal) {
  const std::string path = join(dir, kJournalName);
  if (!same_file(fd, path) || ::unlink(path.c_str()) != 0) return;
  for (const Entry& e : journal.entries) {
    struct stat st {};
    if (e.kind == kBackup && plain_name(e.backup) && datafile::temporary_owner(e.backup) &&
        ::lstat(join(dir, e.backup).c_str(), &st) == 0 && same_identity(st, e.dev, e.ino))
      (void)::unlink(join(dir, e.backup).c_str());
  }
}

// The files a play-back writes in place, opened and checked before the first change;
// with the permission bits a restored file may have.
struct Plan {
  std::map<std::string, datafile::Fd> in_place;
  std::map<std::string, mode_t> mode_of;  // content entries: the bits to give
  // Second links of files changed in place that their writer's own backup made, the
  // writer killed before its entry (journals of builds that linked first); they go
  // before anything is played.
  std::vector<std::string> unrecorded_backups;
};

// The backup that the journal's writer linked to the file `st` at `name` and killed
// before it noted it: a temporary of that name, of that writer, on that very file.
std::optional<std::string> unrecorded_backup(const std::string& dir, const std::string& name, std::uint32_t writer,
                                             const struct stat& st) {
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return std::nullopt;
  const std::string prefix = "." + name + ".tavorine-tmp-";
  std::optional<std::string> found;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view candidate(entry->d_name);
    const auto owner = datafile::temporary_owner(candidate);
    struct stat linked {};
    if (candidate.starts_with(prefix) && owner && static_cast<std::uint32_t>(*owner) == writer &&
        ::lstat(join(dir, candidate).c_str(), &linked) == 0 && S_ISREG(linked.st_mode) &&
        linked.st_dev == st.st_dev && linked.st_ino == st.st_ino) {
      found = std::string(candidate);
      break;
    }
  }
  ::closedir(listing);
  return found;
}

// The backup entry `e` can be played: its file put back already or never linked (the
// name then holds the file, of one link), or linked and not yet replaced (the backup is
// the file its entry names, and the name, if any, that same file).
Status<std::string> check_backup(const std::string& dir, const Entry& e) {
  const std::string path = join(dir, e.name);
  struct stat st {};
  if (backup_put_back(dir, e)) {
    // Put back already, or never linked (the writer killed between its entry and the
    // link): the earlier entries change the file at the name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1)
      return fail(fmt::format("{} is not a regular file of one link", text::lossy_utf8(path)));
    return {};
  }
  // A link count of two: killed between the link and the replacement, the name still is
  // the backup's file.
  if (::lstat(join(dir, e.backup).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("the backup of {} is missing", e.name));
  if (!same_identity(st, e.dev, e.ino)) return fail(fmt::format("the backup of {} is not the file it linked", e.name));
  struct stat named {};
  const bool same = ::lstat(path.c_str(), &named) == 0 && named.st_ino == st.st_ino && named.st_dev == st.st_dev;
  if (st.st_nlink != 1 && !(st.st_nlink == 2 && same))
    return fail(fmt::format("the backup of {} is not a file of one link", e.name));
  return {};
}

// Each file changed in place is cut back to its size before, which must be at most what
// it has now plus the bytes saved of it.
Status<std::string> check_cut_backs(const std::string& dir, const std::vector<Entry>& entries, const Plan& plan,
                                    const std::map<std::string, std::uint64_t>& size_before) {
  for (const auto& [name, fd] : plan.in_place) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(text::path_error(join(dir, name), errno));
    std::uint64_t reach = static_cast<std::uint64_t>(st.st_size);
    for (const Entry& e : entries) {
      if (e.kind == kBytes && e.name == name) reach = std::max(reach, e.a + e.payload_size);
      if (e.kind == kHole && e.name == name) reach = std::max(reach, e.a + e.length);
    }
    if (size_before.at(name) > reach) return fail(fmt::format("{}: a size beyond what was saved", name));
  }
  return {};
}

// Checks that every entry can be applied, before anything is changed: the files changed
// in place are regular, writable and of one link (a hard link would carry the writes
// outside the table), sizes and offsets stay within what the flush found, a replaced file
// is restored with no more permission than the table's file has now. The text says why not.
Result<Plan, std::string> plan(const std::string& dir, const std::vector<Entry>& entries, std::uint32_t writer) {
  Plan out;
  std::map<std::string, std::uint64_t> size_before;
  bool renames = false;
  struct stat dat {};
  const mode_t table_mode = ::stat(join(dir, "table.dat").c_str(), &dat) == 0 ? (dat.st_mode & 0777) : 0644;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    const std::string path = join(dir, e.name);
    struct stat st {};
    switch (e.kind) {
      case kSize: {
        if (e.a > static_cast<std::uint64_t>(INT64_MAX)) return fail(fmt::format("{}: a size out of range", e.name));
        if (!size_before.contains(e.name)) size_before[e.name] = e.a;
        if (!on_current_file(entries, i) || out.in_place.contains(e.name)) break;
        datafile::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) return fail(text::path_error(path, errno));
        if (::fstat(fd.get(), &st) != 0) return fail(text::path_error(path, errno));
        std::optional<std::string> unrecorded;
        if (S_ISREG(st.st_mode) && st.st_nlink == 2 && same_identity(st, e.dev, e.ino))
          unrecorded = unrecorded_backup(dir, e.name, writer, st);
        if (!S_ISREG(st.st_mode) || (st.st_nlink != 1 && !unrecorded) || !same_identity(st, e.dev, e.ino))
          return fail(fmt::format("{} is not a regular file of one link", text::lossy_utf8(path)));
        if (unrecorded) out.unrecorded_backups.push_back(join(dir, *unrecorded));
        // A cut back is at most what the file has now plus what the journal saved of it.
        out.in_place.emplace(e.name, std::move(fd));
        break;
      }
      case kBytes:
      case kHole: {
        const auto size = size_before.find(e.name);
        const std::uint64_t length = e.kind == kHole ? e.length : e.payload_size;
        if (size == size_before.end() || (e.kind == kBytes && length > kChunk) || e.a > size->second ||
            length > size->second - e.a || e.a > static_cast<std::uint64_t>(INT64_MAX))
          return fail(fmt::format("{}: saved bytes outside the file", e.name));
        break;
      }
      case kBackup:
        renames = true;
        if (auto checked = check_backup(dir, e); !checked) return fail(std::move(checked.error()));
        break;
      case kContent: {
        renames = true;
        if (e.payload_size > kKeptWhole) return fail(fmt::format("{}: a kept file larger than kept whole", e.name));
        mode_t mask = table_mode;
        if (::lstat(path.c_str(), &st) == 0) {
          if (!S_ISREG(st.st_mode)) return fail(fmt::format("{} is not a regular file", text::lossy_utf8(path)));
          mask = st.st_mode & 0777;
        }
        out.mode_of[e.name] = static_cast<mode_t>(e.a & 0777) & mask;
        break;
      }
      case kAbsent:
        renames = true;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
          return fail(fmt::format("{} is not a regular file", text::lossy_utf8(path)));
        break;
      default: break;
    }
  }
  if (auto checked = check_cut_backs(dir, entries, out, size_before); !checked) return fail(std::move(checked.error()));
  if (renames && ::access(dir.c_str(), W_OK | X_OK) != 0) return fail(text::path_error(dir, errno));
  return out;
}

// Plays back the entries of the journal open at `journal`, last first, as planned.
Status<std::string> play_back(const std::string& dir, int journal, const std::vector<Entry>& entries, Plan& plan) {
  const auto failed = [&](const std::string& name, int code) {
    return fail(text::path_error(join(dir, name), code));
  };
  for (const std::string& backup : plan.unrecorded_backups) {
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return fail(text::path_error(backup, errno));
  }
  std::vector<std::uint8_t> payload;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string path = join(dir, it->name);
    if (it->kind == kBytes || it->kind == kContent) {
      payload.resize(static_cast<std::size_t>(it->payload_size));
      auto got = datafile::pread_full(journal, payload, it->payload_at);
      if (!got) return failed(std::string(kJournalName), got.error().code);
      if (*got < payload.size()) return failed(std::string(kJournalName), EIO);
    }
    // A file put back by a later entry is opened now; one found in place was opened by
    // the plan.
    datafile::Fd opened;
    int target = -1;
    if (it->kind == kSize || it->kind == kBytes || it->kind == kHole) {
      if (auto found = plan.in_place.find(it->name); found != plan.in_place.end() && on_current_file(entries, static_cast<std::size_t>(entries.rend() - it - 1))) {
        target = found->second.get();
      } else {
        opened = datafile::Fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!opened.valid()) {
          if (errno == ENOENT) continue;
          return failed(it->name, errno);
        }
        target = opened.get();
      }
    }
    switch (it->kind) {
      case kSize:
        if (::ftruncate(target, static_cast<off_t>(it->a)) != 0) return failed(it->name, errno);
        break;
      case kBytes:
        if (auto written = datafile::pwrite_untracked(target, payload, it->a); !written)
          return failed(it->name, written.error().code);
        break;
      case kHole:
        if (auto punched = punch_hole(target, it->a, it->length); !punched) return failed(it->name, punched.error().code);
        break;
      case kBackup: {
        // Both names on one file (killed between the link and the replacement): renaming
        // would leave both, so the backup goes.
        const std::string backup = join(dir, it->backup);
        struct stat from {};
        struct stat to {};
        if (::lstat(backup.c_str(), &from) == 0 && ::lstat(path.c_str(), &to) == 0 && from.st_dev == to.st_dev &&
            from.st_ino == to.st_ino) {
          if (::unlink(backup.c_str()) != 0 && errno != ENOENT) return failed(it->name, errno);
        } else if (::rename(backup.c_str(), path.c_str()) != 0 && errno != ENOENT) {
          return failed(it->name, errno);
        }
        break;
      }
      case kAbsent:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(it->name, errno);
        break;
      case kContent: {
        // Back under its name in one step, with no more permission than planned.
        const mode_t mode = plan.mode_of[it->name];
        const std::string temporary = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
        datafile::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!fd.valid()) return failed(it->name, errno);
        auto written = write_sparse(fd.get(), payload);
        if (written && ::fchmod(fd.get(), mode) != 0) written = fail(last_error());
        if (written && ::rename(temporary.c_str(), path.c_str()) != 0) written = fail(last_error());
        if (!written) {
          (void)::unlink(temporary.c_str());
          return failed(it->name, written.error().code);
        }
        break;
      }
      default: break;
    }
  }
  return {};
}

// Plays back the journal open at `fd` under the write side of the directory's flush
// gate, moves the record's counters on and removes the journal.
Status<std::string> undo(const std::string& dir, int fd);

// After a play-back the record holds the counters of before the flush, which a process
// that read the dead writer's record may already have passed: the modify counter is set
// past both, so that such a process sees a change and reads the table again.
void advance_counters(const std::string& dir, const std::optional<lockfile::TableSyncData>& crashed) {
  auto restored = lockfile::read_sync_data(dir);
  if (!restored || !*restored || !crashed) return;
  if (**restored == *crashed) return;
  // The other counters stay as they were: a writer that saw them before the dead flush
  // goes on without a conflict; one that saw the dead flush's sees them change.
  lockfile::TableSyncData next = **restored;
  next.modify_counter = std::max(next.modify_counter, crashed->modify_counter) + 1;
  const std::vector<std::uint8_t> record = lockfile::encode_sync_record(next);
  std::vector<std::uint8_t> bytes(4 + record.size());
  const auto length = static_cast<std::uint32_t>(record.size());
  for (int i = 0; i < 4; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
  std::copy(record.begin(), record.end(), bytes.begin() + 4);
  auto fd = datafile::open_for_patch(join(dir, "table.lock"));
  if (!fd) return;
  if (datafile::pwrite_untracked(fd->get(), bytes, lockfile::kRecordLengthOffset)) (void)::fsync(fd->get());
}

}  // namespace

// The record is read here, before the flush's first change: the first change may be the
// flush's own new record, written with the lock file's mutex held.
Journal::Journal(std::string dir) : dir_(std::move(dir)), record_(bound_record(dir_)) {}

Journal::~Journal() {
  if (!done_) commit();
}

Status<OsError> Journal::start() {
  if (fd_.valid()) return {};
  const std::string path = join(dir_, kJournalName);
  // Built under a temporary name and linked into place once locked, so that nobody
  // finds the journal without its writer's lock on it.
  std::string temporary;
  datafile::Fd fd;
  for (;;) {
    temporary = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
    fd = datafile::Fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) break;
    if (errno != EEXIST) return fail(last_error());
  }
  const auto drop = [&](int code) {
    (void)::unlink(temporary.c_str());
    return fail(OsError{code});
  };
  if (const int e = ofd_lock(fd.get(), false); e != 0 && e != EINVAL && e != ENOLCK) return drop(e);
  // Bound to this directory and to the record as the flush found it (see mismatch()).
  struct stat dir_st {};
  if (::stat(dir_.c_str(), &dir_st) != 0) return drop(errno);
  const auto& record = record_;
  std::vector<std::uint8_t> header(kHeaderFixed);
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  byte_order::store_little<std::uint32_t>(header.data() + kPidAt, static_cast<std::uint32_t>(::getpid()));
  byte_order::store_little<std::uint64_t>(header.data() + kPidAt + 4, static_cast<std::uint64_t>(dir_st.st_dev));
  byte_order::store_little<std::uint64_t>(header.data() + kPidAt + 12, static_cast<std::uint64_t>(dir_st.st_ino));
  byte_order::store_little<std::uint32_t>(header.data() + kPidAt + 20,
                                          record ? static_cast<std::uint32_t>(record->size()) : kNoRecord);
  if (record) header.insert(header.end(), record->begin(), record->end());
  if (auto written = datafile::pwrite_untracked(fd.get(), header, 0); !written) return drop(written.error().code);
  if (::link(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    if (e != EPERM && e != ENOTSUP && e != EXDEV) return drop(e);
    // File systems without hard links: the name is free, as the flush recovered first.
    if (::rename(temporary.c_str(), path.c_str()) != 0) return drop(errno);
  } else {
    (void)::unlink(temporary.c_str());
  }
  fd_ = std::move(fd);
  end_ = header.size();
  if (auto key = dir_key(dir_)) {
    std::lock_guard guard(active_mu);
    active_dirs.insert(*key);
    registered_ = key;
  }
  return {};
}

namespace {

// The bytes of an entry up to its payload.
std::vector<std::uint8_t> entry_head(std::uint8_t kind, const std::string& name, std::uint64_t a, std::uint64_t b) {
  std::vector<std::uint8_t> head(kEntryHead + name.size());
  head[0] = kind;
  byte_order::store_little<std::uint16_t>(head.data() + 1, static_cast<std::uint16_t>(name.size()));
  std::memcpy(head.data() + 3, name.data(), name.size());
  byte_order::store_little<std::uint64_t>(head.data() + 3 + name.size(), a);
  byte_order::store_little<std::uint64_t>(head.data() + 11 + name.size(), b);
  return head;
}

// The payload of a size or backup entry: the file's device and inode, then `rest`.
std::vector<std::uint8_t> identity(const struct stat& st, std::string_view rest) {
  std::vector<std::uint8_t> out(kIdentity + rest.size());
  byte_order::store_little<std::uint64_t>(out.data(), static_cast<std::uint64_t>(st.st_dev));
  byte_order::store_little<std::uint64_t>(out.data() + 8, static_cast<std::uint64_t>(st.st_ino));
  if (!rest.empty()) std::memcpy(out.data() + kIdentity, rest.data(), rest.size());
  return out;
}

}  // namespace

Status<OsError> Journal::append(std::uint8_t kind, const std::string& name, std::uint64_t a,
                                std::span<const std::uint8_t> payload) {
  TV_CHECK(start());
  std::vector<std::uint8_t> head = entry_head(kind, name, a, payload.size());
  if (payload.size() <= 4096) {
    head.insert(head.end(), payload.begin(), payload.end());
    payload = {};
  }
  TV_CHECK(datafile::pwrite_untracked(fd_.get(), head, end_));
  TV_CHECK(datafile::pwrite_untracked(fd_.get(), payload, end_ + head.size()));
  end_ += head.size() + payload.size();
  return {};
}

Status<OsError> Journal::append_copy(const std::string& name, int fd, std::uint64_t at, std::uint64_t length) {
  TV_CHECK(start());
  const std::vector<std::uint8_t> head = entry_head(kBytes, name, at, length);
  TV_CHECK(datafile::pwrite_untracked(fd_.get(), head, end_));
  // The old bytes go from file to journal inside the kernel where it can, without a
  // pass through a buffer of this process.
  auto from = static_cast<off_t>(at);
  auto to = static_cast<off_t>(end_ + head.size());
  std::uint64_t left = length;
  while (left > 0) {
    const ssize_t n = ::copy_file_range(fd, &from, fd_.get(), &to, static_cast<std::size_t>(left), 0);
    if (n > 0) {
      left -= static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return fail(OsError{EIO});  // the file is shorter than it was
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return fail(last_error());
    std::vector<std::uint8_t> old(static_cast<std::size_t>(left));
    auto got = datafile::pread_full(fd, old, static_cast<std::uint64_t>(from));
    if (!got) return fail(got.error());
    if (*got < old.size()) return fail(OsError{EIO});
    TV_CHECK(datafile::pwrite_untracked(fd_.get(), old, static_cast<std::uint64_t>(to)));
    left = 0;
  }
  end_ += head.size() + length;
  return {};
}

Result<Journal::File*, OsError> Journal::file_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(last_error());
  const std::pair key{st.st_dev, st.st_ino};
  if (auto found = files_.find(key); found != files_.end()) return found->second ? &*found->second : nullptr;
  if (!know_real_dir()) return fail(last_error());
  std::optional<File> file;
  std::array<char, PATH_MAX> link{};
  const std::string proc = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(proc.c_str(), link.data(), link.size() - 1);
  if (n < 0) return fail(last_error());
  const std::string_view path(link.data(), static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (S_ISREG(st.st_mode) && slash != std::string_view::npos && path.substr(0, slash) == real_dir_) {
    const std::string_view name = path.substr(slash + 1);
    // Hidden files are temporaries of new files, never the table's own.
    if (!name.starts_with('.') && plain_name(name)) file = File{std::string(name), static_cast<std::uint64_t>(st.st_size), {}};
  }
  auto& slot = files_[key];
  slot = std::move(file);
  if (!slot) return nullptr;
  TV_CHECK(append(kSize, slot->name, slot->size, identity(st, {})));
  return &*slot;
}

Status<OsError> Journal::before_change(int fd, std::uint64_t offset, std::uint64_t length) {
  File* file = TV_TRY(file_of(fd));
  if (file == nullptr || length == 0 || offset >= file->size) return {};
  const std::uint64_t end = offset + std::min(length, file->size - offset);
  // Bytes already saved keep their first (oldest) copy.
  auto covering = file->saved.upper_bound(offset);
  if (covering != file->saved.begin() && std::prev(covering)->second >= end) return {};
  // A range that was a hole is noted as one: undone, it is punched again, which needs no
  // block the file does not have (zeros written back would, on a full disk).
  // Holes are whole blocks: the one noted runs from the start of the block of `at` to the
  // end of the block of its last byte written (within the hole), so that punching it
  // again frees every block the writes gave it.
  struct stat st {};
  const std::uint64_t block = ::fstat(fd, &st) == 0 && st.st_blksize > 0 ? static_cast<std::uint64_t>(st.st_blksize) : 1;
  const bool dense = data_throughout(fd, offset, end, file->size);
  for (std::uint64_t at = offset; at < end;) {
    const auto [extent_end, hole] = dense ? std::pair{end, false} : extent_at(fd, at, end);
    const std::uint64_t data_end = std::min(extent_end, end);
    if (hole) {
      const std::uint64_t from = at - at % block;
      const std::uint64_t to =
          std::min({(data_end + block - 1) / block * block, std::max(extent_end, data_end), file->size});
      std::vector<std::uint8_t> length(8);
      byte_order::store_little<std::uint64_t>(length.data(), to - from);
      TV_CHECK(append(kHole, file->name, from, length));
      at = data_end;
      continue;
    }
    for (; at < data_end; at += std::min(kChunk, data_end - at))
      TV_CHECK(append_copy(file->name, fd, at, std::min(kChunk, data_end - at)));
  }
  // Merged into the saved ranges.
  std::uint64_t from = offset;
  std::uint64_t to = end;
  auto it = file->saved.lower_bound(from);
  if (it != file->saved.begin() && std::prev(it)->second >= from) --it;
  while (it != file->saved.end() && it->first <= to) {
    from = std::min(from, it->first);
    to = std::max(to, it->second);
    it = file->saved.erase(it);
  }
  file->saved.emplace(from, to);
  return {};
}

Result<std::optional<std::uint64_t>, OsError> Journal::saved_up_to(int fd) {
  const File* file = TV_TRY(file_of(fd));
  if (file == nullptr) return std::optional<std::uint64_t>{};
  return std::optional<std::uint64_t>{file->size};
}

std::optional<std::string> Journal::name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  std::string name = path.substr(slash + 1);
  // Hidden files are temporaries of new files, never the table's own.
  if (name.starts_with('.') || !plain_name(name) || replaced_.contains(name)) return std::nullopt;
  const std::string parent = path.substr(0, slash);
  if (parent == dir_) return name;
  if (!know_real_dir()) return std::nullopt;
  char* real = ::realpath(parent.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  const bool inside = real_dir_ == real;
  std::free(real);
  if (!inside) return std::nullopt;
  return name;
}

bool Journal::know_real_dir() {
  if (!real_dir_.empty()) return true;
  char* real = ::realpath(dir_.c_str(), nullptr);
  if (real == nullptr) return false;
  real_dir_ = real;
  std::free(real);
  return true;
}

Status<OsError> Journal::before_replace(const std::string& path) {
  const auto named = name_of(path);
  if (!named) return {};
  const std::string& name = *named;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(last_error());
    TV_CHECK(append(kAbsent, name, 0, {}));
    replaced_.insert(name);
    return {};
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kKeptWhole) {
    datafile::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) return fail(last_error());
    std::vector<std::uint8_t> content(static_cast<std::size_t>(st.st_size));
    auto got = datafile::pread_full(fd.get(), content, 0);
    if (!got) return fail(got.error());
    content.resize(*got);
    TV_CHECK(append(kContent, name, st.st_mode & 0777, content));
    replaced_.insert(name);
    // Nothing keeps the replaced file: its inode may come back as a new file's, which
    // must not pass for it.
    files_.erase({st.st_dev, st.st_ino});
    return {};
  }
  // A free name: the entry names it before the link exists.
  std::string backup;
  for (;;) {
    backup = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
    struct stat taken {};
    if (::lstat(backup.c_str(), &taken) != 0) {
      if (errno != ENOENT) return fail(last_error());
      break;
    }
  }
  const std::string backup_name = backup.substr(backup.rfind('/') + 1);
  // The entry goes first, carrying the identity of the file at the name, which the link
  // gives the backup: a writer killed before the link leaves an entry whose backup is
  // absent while its file stands at the name, which play-back passes over as put back
  // already; one killed after the link and before the replacement leaves both names on
  // that one file, and play-back removes the backup. Had the link come first, a kill
  // between the two would leave a file of two links that no entry explains.
  TV_CHECK(append(kBackup, name, 0, identity(st, backup_name)));
  if (::link(path.c_str(), backup.c_str()) != 0) return fail(last_error());
  backups_.push_back(backup);
  replaced_.insert(name);
  return {};
}

Status<OsError> Journal::before_create(const std::string& path) {
  const auto named = name_of(path);
  if (!named) return {};
  const std::string& name = *named;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return {};
  if (errno != ENOENT) return fail(last_error());
  TV_CHECK(append(kAbsent, name, 0, {}));
  replaced_.insert(name);
  return {};
}

void Journal::finish() {
  done_ = true;
  if (registered_) {
    std::lock_guard guard(active_mu);
    active_dirs.erase(active_dirs.find(*registered_));
    registered_.reset();
  }
  fd_ = datafile::Fd();  // lets go of the lock
}

Result<std::vector<std::uint8_t>, OsError> Journal::note_commit(std::span<const std::uint8_t> record) {
  // Unique to this flush: random where the kernel gives it, else the time and process.
  std::vector<std::uint8_t> payload(kMarkSize);
  if (::getrandom(payload.data(), kMarkSize, GRND_NONBLOCK) != static_cast<ssize_t>(kMarkSize)) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    byte_order::store_little<std::uint64_t>(payload.data(), static_cast<std::uint64_t>(now.count()));
    byte_order::store_little<std::uint32_t>(payload.data() + 8, static_cast<std::uint32_t>(::getpid()));
    byte_order::store_little<std::uint32_t>(payload.data() + 12,
                                            static_cast<std::uint32_t>(datafile::write_atomic_seq.fetch_add(1)));
  }
  std::vector<std::uint8_t> mark = payload;
  payload.insert(payload.end(), record.begin(), record.end());
  TV_CHECK(append(kCommit, "table.lock", 0, payload));
  return mark;
}

Status<OsError> Journal::remove() {
  if (done_ || removed_ || !fd_.valid()) return {};
  if (::unlink(join(dir_, kJournalName).c_str()) != 0) return fail(last_error());
  removed_ = true;
  return {};
}

void Journal::commit() {
  if (done_) return;
  // After a record, a journal that cannot go is known to have completed (see note_commit).
  if (fd_.valid() && !removed_) (void)::unlink(join(dir_, kJournalName).c_str());
  for (const auto& backup : backups_) (void)::unlink(backup.c_str());
  finish();
}

Status<std::string> Journal::roll_back() {
  if (done_) return {};
  Status<std::string> played;
  if (fd_.valid()) played = undo(dir_, fd_.get());
  finish();
  return played;
}

namespace {

Status<std::string> undo(const std::string& dir, int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(text::path_error(join(dir, kJournalName), errno));
  const Parsed journal = parse(fd, static_cast<std::uint64_t>(st.st_size));
  if (!journal.bound) return fail(fmt::format("{}: not a journal of this version", text::lossy_utf8(join(dir, kJournalName))));
  const auto crashed = lockfile::read_sync_data(dir);
  {
    const auto gate = flushgate::gate(dir);
    std::unique_lock writing(*gate);
    auto planned = plan(dir, journal.entries, journal.pid);
    if (!planned) return fail(fmt::format("nothing was changed: {}", planned.error()));
    TV_CHECK(play_back(dir, fd, journal.entries, *planned));
  }
  advance_counters(dir, crashed ? *crashed : std::nullopt);
  if (::unlink(join(dir, kJournalName).c_str()) != 0 && errno != ENOENT)
    return fail(text::path_error(join(dir, kJournalName), errno));
  return {};
}

thread_local std::vector<std::string> notes;

// Moves a journal that does not belong out of the way under a visible name, so that no
// later open plays it and its owner can look at it. Gives the note for the caller.
void set_aside(const std::string& dir, const std::string& why) {
  const std::string path = join(dir, kJournalName);
  std::string aside;
  int e = 0;
  for (int n = 0; n < 100; ++n) {
    aside = join(dir, fmt::format("tavorine-journal-set-aside-{}-{}{}", static_cast<long long>(::time(nullptr)),
                                  ::getpid(), n == 0 ? std::string() : fmt::format("-{}", n)));
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      e = 0;
      break;
    }
    e = errno;
    if (e != EEXIST) break;
  }
  if (e == 0) {
    notes.push_back(fmt::format("{}: {} was not played back because {}; it was set aside as {}", text::lossy_utf8(dir),
                                kJournalName, why, text::lossy_utf8(aside)));
  } else {
    notes.push_back(fmt::format("{}: {} was not played back because {}; it could not be set aside ({})",
                                text::lossy_utf8(dir), kJournalName, why, text::os_error(e)));
  }
}

enum class Locked { Held, Unsupported, Busy };

// Takes the journal's lock as `how` allows; Busy when its writer still flushes and the
// caller is not to wait.
Result<Locked, std::string> lock_journal(int fd, bool writable, const Recovery& how, std::string_view dir) {
  struct flock fl {};
  fl.l_type = writable ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(how.maxwait);
  for (;;) {
    const bool block = how.wait && how.maxwait == 0;
    if (::fcntl(fd, block ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0) return Locked::Held;
    const int e = errno;
    if (e == EINTR) continue;
    if (e == EINVAL || e == ENOLCK) return Locked::Unsupported;
    if (e != EAGAIN && e != EACCES) return fail(text::os_error(e));
    if (!how.wait) return Locked::Busy;
    if (std::chrono::steady_clock::now() >= deadline)
      return fail(fmt::format("{}: gave up after {} s waiting for the process flushing the table to finish", dir,
                              how.maxwait));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

std::vector<std::string> take_notes() { return std::exchange(notes, {}); }

Status<std::string> recover(const std::string& dir, const Recovery& how) {
  const std::string path = join(dir, kJournalName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (auto key = dir_key(dir); key && active_here(*key)) return {};
  const auto failed = [&](std::string why) {
    return fail(fmt::format("{}: a flush cut short left {} and it could not be played back: {}",
                            text::lossy_utf8(dir), kJournalName, why));
  };
  if (!S_ISREG(st.st_mode)) return failed("it is not a regular file");
  bool writable = true;
  datafile::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid() && errno == EACCES) {
    // A reader that may not write can still tell whether the writer lives.
    writable = false;
    fd = datafile::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  }
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return failed(text::os_error(errno));
  }
  // Waits while its writer lives, as long as the lock options let it.
  auto locked = lock_journal(fd.get(), writable, how, text::lossy_utf8(dir));
  if (!locked) return fail(locked.error());
  // The writer still flushes and the caller does not wait: a reader reads the table as it
  // is, a writer does not write into another's flush.
  if (*locked == Locked::Busy) {
    if (how.reader) return {};
    return fail(fmt::format("{}: another process is flushing the table (it holds {}) and the lock mode nolock does "
                            "not wait for it", text::lossy_utf8(dir), kJournalName));
  }
  if (::fstat(fd.get(), &st) != 0) return failed(text::os_error(errno));
  Parsed journal = parse(fd.get(), static_cast<std::uint64_t>(st.st_size));
  // Without such locks, the writer's process id says whether it lives.
  if (*locked == Locked::Unsupported && journal.pid > 0 && journal.pid <= INT32_MAX &&
      static_cast<pid_t>(journal.pid) != ::getpid() && (::kill(static_cast<pid_t>(journal.pid), 0) == 0 || errno != ESRCH))
    return {};
  // A writer that completed removed the journal before it let go of the lock; one killed
  // between its new record and that removal left a journal with nothing to undo.
  if (!same_file(fd.get(), path)) return {};
  if (completed(dir, journal)) {
    discard(dir, fd.get(), journal);
    return {};
  }
  if (auto why = mismatch(dir, journal)) {
    set_aside(dir, *why);
    return {};
  }
  // Played back under the table's write lock, so that no other writer's commit lands
  // between the check that the journal belongs and the last entry played.
  std::optional<lockfile::posix::LockHold> hold;
  if (!how.write_held) {
    std::shared_ptr<lockfile::posix::LockFile> file = how.lock;
    if (!file) {
      auto attached = lockfile::posix::attach(dir, 5, lockfile::LockMode::Auto, false);
      if (!attached) return failed(attached.error().message_for(dir) + "; nothing was changed");
      file = std::move(*attached);
    }
    hold.emplace(std::move(file));
    const std::uint32_t attempts = how.wait ? lockfile::attempts_within(how.maxwait) : 1;
    auto got = hold->acquire(true, attempts, how.maxwait);
    if (!got) return failed(got.error().message_for(dir) + "; nothing was changed");
    if (!*got) return failed("another process holds the table lock (table.lock); nothing was changed");
    if (auto why = mismatch(dir, journal)) {
      set_aside(dir, *why);
      return {};
    }
  }
  if (!writable) return failed(text::path_error(path, EACCES) + "; nothing was changed");
  // The backups that the journal names are renamed back; the writer's temporaries left
  // besides are swept by the writers' opens.
  if (auto undone = undo(dir, fd.get()); !undone) return failed(undone.error());
  return {};
}

}  // namespace tavorine::journal
