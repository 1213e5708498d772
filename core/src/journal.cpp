#include "journal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "byte_order.hpp"
#include "flushgate.hpp"
#include "lockfile.hpp"
#include "text.hpp"

namespace tavorine::journal {

namespace {

using datafile::OsError;

constexpr std::array<std::uint8_t, 8> kMagic = {'T', 'V', 'J', 'R', 'N', 'L', 0x01, 0x0A};
constexpr std::size_t kHeaderSize = kMagic.size() + 4;
constexpr std::size_t kEntryHead = 1 + 2 + 8 + 8;  // kind, name length, a, b (name between)
// Saved bytes go into entries of at most this many, so a large overwrite is never read
// into memory whole.
constexpr std::uint64_t kChunk = std::uint64_t{8} << 20;

enum Kind : std::uint8_t { kSize = 1, kBytes = 2, kBackup = 3, kAbsent = 4, kContent = 5 };
// A replaced file up to this size is kept whole in the journal rather than as a hard
// link: two directory operations fewer for table.dat and the tiled headers.
constexpr std::uint64_t kKeptWhole = 64 << 10;

OsError last_error() { return OsError{errno}; }

std::string join(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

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
};

// The complete entries of the journal open at `fd`, `size` bytes long; none when its
// header is not a journal's. Payloads are read when played back, never all at once.
Result<std::vector<Entry>, OsError> parse(int fd, std::uint64_t size) {
  std::vector<Entry> out;
  std::array<std::uint8_t, kHeaderSize> header{};
  auto got = datafile::pread_full(fd, header, 0);
  if (!got) return fail(got.error());
  if (*got < header.size() || !std::equal(kMagic.begin(), kMagic.end(), header.begin())) return out;
  std::uint64_t at = kHeaderSize;
  std::vector<std::uint8_t> head;
  while (size - at >= kEntryHead) {
    std::array<std::uint8_t, 3> lead{};
    got = datafile::pread_full(fd, lead, at);
    if (!got) return fail(got.error());
    const std::size_t n = byte_order::load_little<std::uint16_t>(lead.data() + 1);
    if (size - at < kEntryHead + n) break;
    head.resize(kEntryHead + n);
    got = datafile::pread_full(fd, head, at);
    if (!got) return fail(got.error());
    if (*got < head.size()) break;
    Entry e;
    e.kind = head[0];
    e.name.assign(reinterpret_cast<const char*>(head.data() + 3), n);
    e.a = byte_order::load_little<std::uint64_t>(head.data() + 3 + n);
    e.payload_size = byte_order::load_little<std::uint64_t>(head.data() + 11 + n);
    at += head.size();
    if (e.payload_size > size - at) break;
    e.payload_at = at;
    at += e.payload_size;
    if (e.kind < kSize || e.kind > kContent || !plain_name(e.name)) break;
    out.push_back(std::move(e));
  }
  return out;
}

// Plays back the entries of the journal open at `journal`, last first.
Status<std::string> play_back(const std::string& dir, int journal, const std::vector<Entry>& entries) {
  const auto failed = [&](const std::string& name, int code) {
    return fail(text::path_error(join(dir, name), code));
  };
  std::vector<std::uint8_t> payload;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const std::string path = join(dir, it->name);
    if (it->kind == kBytes || it->kind == kBackup || it->kind == kContent) {
      if (it->payload_size > kChunk) return failed(it->name, EINVAL);
      payload.resize(static_cast<std::size_t>(it->payload_size));
      auto got = datafile::pread_full(journal, payload, it->payload_at);
      if (!got) return failed(std::string(kJournalName), got.error().code);
      if (*got < payload.size()) return failed(std::string(kJournalName), EIO);
    }
    switch (it->kind) {
      case kSize: {
        if (it->a > static_cast<std::uint64_t>(INT64_MAX)) return failed(it->name, EINVAL);
        datafile::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
          if (errno == ENOENT) break;
          return failed(it->name, errno);
        }
        if (::ftruncate(fd.get(), static_cast<off_t>(it->a)) != 0) return failed(it->name, errno);
        break;
      }
      case kBytes: {
        datafile::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!fd.valid()) {
          if (errno == ENOENT) break;
          return failed(it->name, errno);
        }
        if (auto written = datafile::pwrite_untracked(fd.get(), payload, it->a); !written)
          return failed(it->name, written.error().code);
        break;
      }
      case kBackup: {
        const std::string backup(payload.begin(), payload.end());
        if (!plain_name(backup)) break;
        if (::rename(join(dir, backup).c_str(), path.c_str()) != 0 && errno != ENOENT)
          return failed(it->name, errno);
        break;
      }
      case kAbsent:
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return failed(it->name, errno);
        break;
      case kContent: {
        // Back under its name in one step, with its permission bits.
        const std::string temporary = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
        datafile::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                               static_cast<mode_t>(it->a & 0777)));
        if (!fd.valid()) return failed(it->name, errno);
        auto written = datafile::pwrite_untracked(fd.get(), payload, 0);
        if (written && ::fchmod(fd.get(), static_cast<mode_t>(it->a & 0777)) != 0) written = fail(last_error());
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

Journal::Journal(std::string dir) : dir_(std::move(dir)) {}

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
  std::array<std::uint8_t, kHeaderSize> header{};
  std::copy(kMagic.begin(), kMagic.end(), header.begin());
  const auto pid = static_cast<std::uint32_t>(::getpid());
  byte_order::store_little<std::uint32_t>(header.data() + kMagic.size(), pid);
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
  end_ = kHeaderSize;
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
  TV_CHECK(append(kSize, slot->name, slot->size, {}));
  return &*slot;
}

Status<OsError> Journal::before_change(int fd, std::uint64_t offset, std::uint64_t length) {
  File* file = TV_TRY(file_of(fd));
  if (file == nullptr || length == 0 || offset >= file->size) return {};
  const std::uint64_t end = offset + std::min(length, file->size - offset);
  // Bytes already saved keep their first (oldest) copy.
  auto covering = file->saved.upper_bound(offset);
  if (covering != file->saved.begin() && std::prev(covering)->second >= end) return {};
  for (std::uint64_t at = offset; at < end; at += kChunk) TV_CHECK(append_copy(file->name, fd, at, std::min(kChunk, end - at)));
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
    return {};
  }
  const std::string backup = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
  if (::link(path.c_str(), backup.c_str()) != 0) return fail(last_error());
  const std::string backup_name = backup.substr(backup.rfind('/') + 1);
  backups_.push_back(backup);
  TV_CHECK(append(kBackup, name, 0,
                  std::span(reinterpret_cast<const std::uint8_t*>(backup_name.data()), backup_name.size())));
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

void Journal::commit() {
  if (done_) return;
  if (fd_.valid()) (void)::unlink(join(dir_, kJournalName).c_str());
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
  auto entries = parse(fd, static_cast<std::uint64_t>(st.st_size));
  if (!entries) return fail(text::path_error(join(dir, kJournalName), entries.error().code));
  const auto crashed = lockfile::read_sync_data(dir);
  {
    const auto gate = flushgate::gate(dir);
    std::unique_lock writing(*gate);
    TV_CHECK(play_back(dir, fd, *entries));
  }
  advance_counters(dir, crashed ? *crashed : std::nullopt);
  if (::unlink(join(dir, kJournalName).c_str()) != 0 && errno != ENOENT)
    return fail(text::path_error(join(dir, kJournalName), errno));
  return {};
}

}  // namespace

Status<std::string> recover(const std::string& dir) {
  const std::string path = join(dir, kJournalName);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (auto key = dir_key(dir); key && active_here(*key)) return {};
  const auto failed = [&](std::string why) {
    return fail(fmt::format("{}: a flush cut short left {} and it could not be played back: {}",
                            text::lossy_utf8(dir), kJournalName, why));
  };
  if (!S_ISREG(st.st_mode)) return failed("it is not a regular file");
  datafile::Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return failed(text::os_error(errno));
  }
  // Waits while its writer lives; the lock comes once it finished or died.
  if (const int e = ofd_lock(fd.get(), true); e != 0) {
    if (e != EINVAL && e != ENOLCK) return failed(text::os_error(e));
    // Without such locks, the writer's process id says whether it lives.
    std::array<std::uint8_t, kHeaderSize> header{};
    auto got = datafile::pread_full(fd.get(), header, 0);
    if (got && *got == header.size()) {
      const auto pid = byte_order::load_little<std::uint32_t>(header.data() + kMagic.size());
      if (pid > 0 && pid <= INT32_MAX && static_cast<pid_t>(pid) != ::getpid() &&
          (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
        return {};
    }
  }
  // A writer that completed removed the journal before it let go of the lock.
  if (!same_file(fd.get(), path)) return {};
  // The backups that the journal names are renamed back; the writer's temporaries left
  // besides are swept by the writers' opens.
  if (auto undone = undo(dir, fd.get()); !undone) return failed(undone.error());
  return {};
}

}  // namespace tavorine::journal
