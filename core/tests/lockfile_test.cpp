/*
 * Exercises table.lock at three levels: the bytes of the synchronisation record, the lock file
 * objects shared within a process, and the locks seen between processes. Tests attach to a scratch
 * directory to get a shared lock file object, place LockHold objects on it, and acquire and
 * release through them. A Helper runs a second process and talks to it over pipes; its answers
 * show what our locks allow others. Many checks bypass the lock file object and read or write the
 * raw bytes: the waiting list fills the first 260, the record's length stands at offset 260 and
 * the record follows at 264.
 */
#include "table/lockfile.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fuzz_lock.hpp"
#include "scratch_dir.hpp"

namespace tavorine::lockfile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using posix::LockHold;
using testing::ScratchDir;
using Bytes = std::vector<std::uint8_t>;

// Every wait on another process or thread is bounded by this; it only matters when a
// test fails.
constexpr auto kPatience = 30s;

// Polls done every 5 ms and gives up once kPatience has passed. done runs at least once and
// possibly many times, so it must bear repetition; InterruptedWaitLeavesTheWaitingList relies on
// this to send a signal on each round.
template <class F>
bool eventually(F done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A missing file reads as empty. This opens and closes table.lock with a descriptor of its own
// even while the process holds locks on it; ClosingAnUnrelatedDescriptorKeepsTheLock checks that
// such a close does not drop them.
Bytes file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void put_bytes(const std::string& path, const Bytes& bytes, std::size_t offset = 0) {
  // Without O_TRUNC the bytes around the written range stay, so a test can replace the waiting
  // list at 0 and keep the record at 260, or the reverse. When a shorter list is written over a
  // longer one, old entries remain behind it, and only the count excludes them.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Most significant byte first, whatever the machine's own order: 61 becomes 00 00 00 3D.
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Does not check the size: four bytes must exist from offset on.
std::uint32_t be32_at(const Bytes& bytes, std::size_t offset) {
  return (std::uint32_t{bytes[offset]} << 24) | (std::uint32_t{bytes[offset + 1]} << 16) |
         (std::uint32_t{bytes[offset + 2]} << 8) | bytes[offset + 3];
}

// The process ids of the waiting list of a table.lock.
std::vector<std::int32_t> waiting(const std::string& lock_path) {
  const Bytes bytes = file_bytes(lock_path);
  std::vector<std::int32_t> pids;
  if (bytes.size() < 4) return pids;
  const std::uint32_t count = be32_at(bytes, 0);
  // An entry takes eight bytes, with the process id in the first four. The count comes from the
  // file and may exceed what is there, so the loop also stops at the end of the data: entry 1 has
  // its id at 12 and needs 16 bytes.
  for (std::uint32_t k = 0; k < count && 4 + 8 * k + 4 <= bytes.size(); ++k) {
    pids.push_back(static_cast<std::int32_t>(be32_at(bytes, 4 + 8 * k)));
  }
  return pids;
}

// The inverse of waiting(), with the second word of each entry zero. A list of n entries takes 4 +
// 8n bytes.
Bytes waiting_list(const std::vector<std::int32_t>& pids) {
  Bytes out = be32(static_cast<std::uint32_t>(pids.size()));
  for (std::int32_t pid : pids) out = cat({out, be32(static_cast<std::uint32_t>(pid)), be32(0)});
  return out;
}

std::shared_ptr<posix::LockFile> attach_ok(const std::string& dir, bool create = false,
                                           LockMode mode = LockMode::Auto) {
  // The 5 is the interval at which others_waiting looks at the file, as AutoReleaseProbe shows;
  // tests that need a look on every call attach with 0 themselves.
  auto file = posix::attach(dir, 5, mode, create);
  EXPECT_TRUE(file) << file.error().message();
  // Null after a failure, which the expectation above has already reported; a caller that goes on
  // to use the object has to assert on it.
  return file ? *file : nullptr;
}

// An error returns false like a refusal but also fails the test, so EXPECT_FALSE(acquired(...))
// proves a plain refusal. With nattempts 1 there is a single try; with 0 the call waits until the
// lock is granted.
bool acquired(LockHold& hold, bool write, std::uint32_t nattempts) {
  auto got = hold.acquire(write, nattempts);
  EXPECT_TRUE(got) << got.error().message();
  return got && *got;
}

// The second process: lock_helper, driven line by line.
class Helper {
 public:
  // Returns without waiting for the program to be ready, since a command sent early stays in the
  // pipe until it is read. A non-empty TAVORINE_TEST_BIN in the environment takes the place of the
  // directory built in.
  explicit Helper(const std::string& dir) {
    const char* env = std::getenv("TAVORINE_TEST_BIN");
    const std::string program = std::string(env && *env ? env : TAVORINE_TEST_BIN) + "/lock_helper";
    int to_child[2], from_child[2];
    // Close-on-exec keeps the original pipe ends out of the started program; dup2 clears the flag
    // on the copies at 0 and 1. Otherwise the helper would hold the write end of its own input and
    // never see that input end.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    // The path was built before the fork, so the child only has to redirect, exec or leave. When
    // exec fails, _exit skips the exit handlers and buffered output copied from the parent, and
    // the parent sees the pipe close.
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::execl(program.c_str(), program.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The parent has closed the child's ends, so a helper that dies makes read() return 0 in
    // reply() instead of leaving it to wait.
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Helper() {
    send("exit");
    ::close(to_);
    ::close(from_);
    int status = 0;
    // Up to 3000 rounds of 10 ms, the same 30 s as kPatience. The loop also ends as soon as
    // waitpid has collected the child.
    for (int i = 0; i < 3000 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    // Once the child is collected this second waitpid returns -1, as there is no such child any
    // more. It returns 0 only for a child still running, and that one is killed and then
    // collected.
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  pid_t pid() const { return pid_; }
  // Does not wait for the answer. This is the call for a command that blocks in the helper, such
  // as "acquire write 0": the test goes on, and takes the answer later with reply().
  void send(const std::string& command) {
    const std::string line = command + "\n";
    (void)!::write(to_, line.data(), line.size());
  }
  // The next answer line; "" when none comes within `timeout`.
  std::string reply(std::chrono::milliseconds timeout = kPatience) {
    // One deadline for the whole line, so an answer that arrives in pieces does not extend the
    // wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        // Whatever follows the newline stays in pending_, so when one read brings two answers the
        // second is there for the next call.
        pending_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[256];
      const ssize_t n = ::read(from_, buf, sizeof buf);
      // End of input or an error gives the same "" as a timeout, so a dead helper fails the
      // comparison with the expected answer.
      if (n <= 0) return "";
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::string ask(const std::string& command) {
    send(command);
    return reply();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string pending_;
};

// ---- record layout ------------------------------------------------------------------------

TEST(LockFile, SyncRecordBytes) {
  const TableSyncData sync{10, 2, 3, 4, {5, 6}};
  const Bytes expected = cat({
      be32(0xBEBEBEBE),                          // magic
      be32(61),                                  // "sync" object length: 53 + 4n
      be32(4), text_bytes("sync"),               // type name
      be32(1),                                   // version: nrrow fits u32
      be32(10),                                  // nrrow
      be32(2),                                   // nrcolumn
      be32(3),                                   // modify_counter
      be32(4),                                   // table_change_counter
      be32(29),                                  // "Block" object length: 21 + 4n
      be32(5), text_bytes("Block"), be32(1),     // type name, version
      be32(2), be32(5), be32(6),                 // counters
  });
  // The "sync" length counts itself and everything after it but not the magic: 4 + 61 = 65 bytes,
  // which is 57 + 4 * 2 for two counters. The "Block" length 29 likewise includes its own four
  // bytes.
  EXPECT_EQ(encode_sync_record(sync), expected);
  EXPECT_EQ(expected.size(), 57u + 4 * 2);
}

TEST(LockFile, SyncRecordSizesAndRoundTrip) {
  struct Case {
    TableSyncData sync;
    std::size_t size;
    std::uint32_t version;
  };
  // Each counter adds four bytes to the 57 of a record without counters. 0xFFFFFFFF is the largest
  // row count of version 1; one more row switches to version 2, whose count takes eight bytes, so
  // 61 becomes 65. With nrcolumn -1 the 21-byte Block and one further word are absent: 57 - 21 - 4
  // = 32.
  const Case cases[] = {
      {{1, 3, 1, 1, {}}, 57, 1},
      {{1, 3, 1, 1, {1, 1, 1}}, 69, 1},
      {{0xFFFFFFFFull, 1, 7, 1, {9}}, 61, 1},
      {{0x100000000ull, 1, 7, 1, {9}}, 65, 2},
      {{5, -1, 2, 0, {}}, 32, 1},
  };
  for (const auto& c : cases) {
    const Bytes bytes = encode_sync_record(c.sync);
    EXPECT_EQ(bytes.size(), c.size) << c.sync.nrrow;
    EXPECT_EQ(be32_at(bytes, 4), c.size - 4) << "object length";
    EXPECT_EQ(be32_at(bytes, 16), c.version);
    auto back = parse_sync_record(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.sync);
  }
}

TEST(LockFile, SyncRecordErrors) {
  const Bytes good = encode_sync_record({10, 2, 3, 4, {5, 6}});
  // Returns a copy of the good record with some bytes overwritten. The patch must fit inside the
  // record, because the copy does not grow.
  auto with = [&](std::size_t offset, const Bytes& patch) {
    Bytes out = good;
    std::copy(patch.begin(), patch.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    return out;
  };
  struct Case {
    Bytes bytes;
    std::string message;
  };
  // The patched offsets follow the layout of SyncRecordBytes: 12 is the name "sync", 16 its
  // version, 44 the name "Block", 49 its version and 53 the number of counters. A wrong name is
  // reported at the position after the name and its version, hence 12 + 4 + 4 = 20 and 44 + 5 + 4
  // = 53. Dropping two bytes leaves 63, so the last counter at 61 is incomplete.
  const Case cases[] = {
      {Bytes{}, "table.lock sync record: buffer too short: need 4 bytes at offset 0, have 0"},
      {with(0, be32(42)),
       "table.lock sync record: bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x0000002a"},
      {with(12, text_bytes("synd")),
       "table.lock sync record: unexpected object type at offset 20: expected \"sync\", found \"synd\""},
      {with(16, be32(3)), "unsupported table.lock sync version 3"},
      {with(44, text_bytes("Blocx")),
       "table.lock sync Block: unexpected object type at offset 53: expected \"Block\", found \"Blocx\""},
      {with(49, be32(2)), "unsupported table.lock Block version 2"},
      {Bytes(good.begin(), good.end() - 2), "buffer too short: need 4 bytes at offset 61, have 63"},
      // A huge counter count is met by the end of the data, not by a huge reservation.
      {with(53, be32(0xFFFFFFFF)), "buffer too short: need 4 bytes at offset 65, have 65"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_sync_record(c.bytes);
    ASSERT_FALSE(parsed) << c.message;
    EXPECT_EQ(parsed.error().kind(), LockError::Kind::Record);
    EXPECT_EQ(parsed.error().message(), c.message);
  }
}

// Nothing is asserted here: the test passes when the entry point returns for every cut, from no
// bytes to the whole record, and for each byte replaced in turn. The row count is above 32 bits so
// that the version 2 layout is the one being damaged.
TEST(LockFile, FuzzEntrySurvivesDamagedRecords) {
  const Bytes good = encode_sync_record({0x100000000ull, 2, 3, 4, {5, 6}});
  for (std::size_t cut = 0; cut <= good.size(); ++cut) fuzz::fuzz_lock_record(good.data(), cut);
  for (std::size_t at = 0; at < good.size(); ++at) {
    for (std::uint8_t value : {0x00, 0x01, 0x7F, 0xFF}) {
      Bytes damaged = good;
      damaged[at] = value;
      fuzz::fuzz_lock_record(damaged.data(), damaged.size());
    }
  }
}

TEST(LockFile, ModeWords) {
  struct Case {
    std::string_view word;
    LockMode mode;
    LockMode effective;
    bool read_locking;
  };
  // The two noread words act as their plain modes with read locking off, and default acts as auto.
  // Only the exact lower-case word is accepted, as the rejected list below shows.
  const Case cases[] = {
      {"permanent", LockMode::Permanent, LockMode::Permanent, true},
      {"permanentwait", LockMode::PermanentWait, LockMode::PermanentWait, true},
      {"auto", LockMode::Auto, LockMode::Auto, true},
      {"user", LockMode::User, LockMode::User, true},
      {"autonoread", LockMode::AutoNoRead, LockMode::Auto, false},
      {"usernoread", LockMode::UserNoRead, LockMode::User, false},
      {"nolock", LockMode::NoLock, LockMode::NoLock, false},
      {"default", LockMode::Default, LockMode::Auto, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_lock_mode(c.word), c.mode) << c.word;
    EXPECT_EQ(lock_mode_word(c.mode), c.word);
    EXPECT_EQ(effective_mode(c.mode), c.effective) << c.word;
    EXPECT_EQ(read_locking(c.mode), c.read_locking) << c.word;
    EXPECT_EQ(lock_mode_from_code(static_cast<std::uint8_t>(c.mode)), c.mode);
  }
  // The modes also travel as numbers through lock_mode_from_code, so their values are fixed:
  // Default is 7, and 8 names no mode.
  EXPECT_EQ(static_cast<int>(LockMode::Default), 7);
  for (std::string_view word : {"Auto", " auto", "auto ", "", "defaults"}) {
    EXPECT_FALSE(parse_lock_mode(word)) << word;
  }
  EXPECT_FALSE(lock_mode_from_code(8));
}

// ---- attach, registry, disabled objects -----------------------------------------------------

TEST(LockFile, AttachCreatesAndShares) {
  ScratchDir scratch;
  const std::string dir = scratch / "a/t";

  // NoLock succeeds with a null object and creates nothing, even with create set. A caller
  // therefore has to test the pointer as well as the result.
  auto none = posix::attach(dir, 5, LockMode::NoLock, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  EXPECT_FALSE(fs::exists(scratch / "a"));

  auto file = attach_ok(dir, /*create=*/true);
  ASSERT_TRUE(file);
  // A new table.lock is 260 zero bytes: a waiting list with count 0 and room for 32 entries of
  // eight bytes. No length word follows, so get_info below succeeds with an empty optional.
  EXPECT_EQ(file_bytes(dir + "/table.lock"), Bytes(260, 0));
  EXPECT_FALSE(file->disabled());
  EXPECT_FALSE(file->read_only());
  EXPECT_EQ(file->held(), Held::None);
  auto info = file->get_info();
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);

  fs::create_directory_symlink(dir, scratch / "link");
  // The object is found by which directory it is, not by how the path is spelled: a symbolic link,
  // a trailing "/./" and a detour through ".." all lead to the same one.
  EXPECT_EQ(attach_ok(scratch / "link"), file);
  EXPECT_EQ(attach_ok(dir + "/./", true), file);
  EXPECT_EQ(posix::lookup(scratch / "a/../a/t"), file);

  // A replaced table.lock (another inode) gets a new object.
  fs::remove(dir + "/table.lock");
  put_bytes(dir + "/table.lock", Bytes(260, 0));
  EXPECT_FALSE(file->is_current());
  // The old object is still alive in `file`, but lookup no longer offers it; only the next attach
  // registers one for the new file.
  EXPECT_EQ(posix::lookup(dir), nullptr);
  auto renewed = attach_ok(dir);
  EXPECT_NE(renewed, file);
  EXPECT_EQ(posix::lookup(dir), renewed);
}

TEST(LockFile, MissingTableLockGivesDisabledObject) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path());
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->disabled());

  LockHold hold(file);
  // A disabled object grants every request and accepts put_info, yet leaves the disk untouched.
  EXPECT_TRUE(acquired(hold, /*write=*/true, 1));
  EXPECT_EQ(hold.held(), Held::Write);
  EXPECT_TRUE(file->put_info({1, 1, 1, 1, {1}}));
  EXPECT_FALSE(fs::exists(scratch / "table.lock"));
  // Its state matches the directory as long as there is no table.lock; once one is created below,
  // the object is out of date.
  EXPECT_TRUE(file->is_current());

  auto created = attach_ok(scratch.path(), /*create=*/true);
  EXPECT_NE(created, file);
  EXPECT_FALSE(created->disabled());
  EXPECT_FALSE(file->is_current());
}

TEST(LockFile, RefusesSymlinkedTableLock) {
  ScratchDir scratch;
  put_bytes(scratch / "victim", Bytes(10, 7));
  ASSERT_EQ(::symlink((scratch / "victim").c_str(), (scratch / "table.lock").c_str()), 0);
  // Creation is asked for, so following the link would open the victim for writing. ELOOP shows
  // that the link itself was refused, and the victim's ten bytes are compared afterwards.
  auto file = posix::attach(scratch.path(), 5, LockMode::Auto, true);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().os_code(), ELOOP);
  EXPECT_EQ(file_bytes(scratch / "victim"), Bytes(10, 7));
}

TEST(LockFile, ReadOnlyTableLockGivesNoWriteLock) {
  ScratchDir scratch;
  ASSERT_TRUE(attach_ok(scratch.path(), true));
  // The modes let another user enter the directory and read table.lock, but write neither. Each
  // check in the child has its own exit code, so a failed run names the step that went wrong.
  ASSERT_EQ(::chmod(scratch.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((scratch / "table.lock").c_str(), 0444), 0);
  // Run as an unprivileged user in a child: permissions do not bind the superuser.
  EXPECT_EXIT(
      {
        if (::getuid() == 0 && ::setuid(65534) != 0) std::_Exit(10);
        auto file = posix::attach(scratch.path(), 5, LockMode::Auto, false);
        if (!file || !*file || !(*file)->read_only()) std::_Exit(11);
        LockHold hold(*file);
        auto write = hold.acquire(true, 1);
        if (write || write.error().kind() != LockError::Kind::WriteUnavailable) std::_Exit(12);
        if (write.error().message() != "Error when acquiring write lock on " + scratch.path()) std::_Exit(13);
        auto read = hold.acquire(false, 1);
        if (!read || !*read || (*file)->held() != Held::Read) std::_Exit(14);
        if (!(*file)->put_info({1, 1, 1, 1, {}})) std::_Exit(15);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // put_info succeeded in the child, yet the file is still the 260 zero bytes: on a read-only
  // object it writes nothing.
  EXPECT_EQ(file_bytes(scratch / "table.lock"), Bytes(260, 0));
}

// ---- synchronisation record in the file -------------------------------------------------------

TEST(LockFile, InfoThroughTheFile) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  auto file = attach_ok(scratch.path(), true);
  ASSERT_TRUE(file);

  const TableSyncData wide{0x100000000ull, 3, 8, 1, {1, 1}};
  ASSERT_TRUE(file->put_info(wide));
  // The length is 57 for the fixed part, 8 for two counters and 4 for the wider row count, 69 in
  // all; the record starts after it, at 264.
  EXPECT_EQ(be32_at(file_bytes(lock), 260), 57u + 8 + 4);
  EXPECT_EQ(file->get_info().value(), wide);

  // A shorter record leaves the stale tail of the longer one behind, unread.
  const TableSyncData narrow{5, -1, 9, 0, {}};
  ASSERT_TRUE(file->put_info(narrow));
  EXPECT_EQ(be32_at(file_bytes(lock), 260), 32u);
  // Still 264 + 69 although the record now takes 32 bytes: the file is not shortened, and the
  // length word alone tells where the record ends.
  EXPECT_EQ(file_bytes(lock).size(), 264u + 69);
  EXPECT_EQ(file->get_info().value(), narrow);

  put_bytes(lock, be32(0x4000001), 260);  // length above 64 MiB: no record
  EXPECT_FALSE(file->get_info().value());
  put_bytes(lock, be32(1000), 260);  // length past the end: no record
  EXPECT_FALSE(file->get_info().value());

  Bytes bad = encode_sync_record(narrow);
  // Offset 16 is the version word. With a plausible length in front, a bad record is an error,
  // unlike the bad lengths above, which read as no record.
  std::copy_n(be32(3).begin(), 4, bad.begin() + 16);
  put_bytes(lock, cat({be32(static_cast<std::uint32_t>(bad.size())), bad}), 260);
  auto info = file->get_info();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().message(), "unsupported table.lock sync version 3");
}

// The row count of the record as read straight from the file (no lock file registered).
std::uint64_t nrrow_in_file(const std::string& dir) {
  // Zero stands for a failed read as well as for a missing record, so the tests compare with
  // counts other than zero.
  auto sync = read_sync_data(dir);
  return sync && *sync ? (*sync)->nrrow : 0;
}

TEST(LockFile, PatchRowCount) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  {
    auto file = attach_ok(scratch.path(), true);
    ASSERT_TRUE(file->put_info({4, 2, 6, 1, {1}}));
    ASSERT_TRUE(patch_lock_nrrow(scratch.path(), 9));  // through the registered object
    EXPECT_EQ(file->get_info().value(), (TableSyncData{9, 2, 6, 1, {1}}));
  }
  // The block above held the only reference, so the registry has let the object go. The calls that
  // follow therefore work on the bytes of the file.
  ASSERT_EQ(posix::lookup(scratch.path()), nullptr);

  // Without an object: the "sync" objects found in the bytes are patched.
  ASSERT_TRUE(patch_lock_nrrow(scratch.path(), 11));
  EXPECT_EQ(nrrow_in_file(scratch.path()), 11u);

  const Bytes before = file_bytes(lock);
  // The record on disk is version 1 with a 32-bit row count. 0x100000000 needs 33 bits, and the
  // refusal must come before anything is written, which the comparison of the whole file confirms.
  auto too_many = patch_lock_nrrow(scratch.path(), 0x100000000ull);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().message(), lock + ": 4294967296 rows do not fit");
  EXPECT_EQ(file_bytes(lock), before);

  // A version 2 record has a 64-bit row count, so here a number above 32 bits can be patched in
  // place.
  Bytes v2 = encode_sync_record({0x100000000ull, 2, 3, 4, {}});
  put_bytes(lock, cat({be32(static_cast<std::uint32_t>(v2.size())), v2}), 260);
  ASSERT_TRUE(patch_lock_nrrow(scratch.path(), 0x100000005ull));
  EXPECT_EQ(nrrow_in_file(scratch.path()), 0x100000005ull);

  // No "sync" anywhere: nothing written.
  fs::create_directory(scratch / "plain");
  put_bytes(scratch / "plain/table.lock", Bytes(300, 0x55));
  ASSERT_TRUE(patch_lock_nrrow(scratch / "plain", 3));
  EXPECT_EQ(file_bytes(scratch / "plain/table.lock"), Bytes(300, 0x55));
  // A directory that is not there counts as nothing to patch and as no record, not as an error.
  ASSERT_TRUE(patch_lock_nrrow(scratch / "missing", 3));
  EXPECT_FALSE(read_sync_data(scratch / "missing").value());
}

// ---- holds inside one process ----------------------------------------------------------------

TEST(LockFile, SecondWriterOfTheProcessWaits) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path(), true);
  LockHold first(file), second(file), reader(file);
  ASSERT_TRUE(acquired(first, true, 1));
  EXPECT_FALSE(acquired(second, true, 1));  // "already held for write" lets nobody else in
  EXPECT_TRUE(acquired(reader, false, 1));   // a held write covers readers
  EXPECT_EQ(file->held(), Held::Write);

  // Runs on its own thread because the call blocks until `first` is released. The 200 ms without a
  // result show that it is waiting, and that the single process lock does not let two writers in.
  auto waiting_writer = std::async(std::launch::async, [&] { return acquired(second, true, 0); });
  EXPECT_EQ(waiting_writer.wait_for(200ms), std::future_status::timeout);
  ASSERT_TRUE(first.release());
  ASSERT_EQ(waiting_writer.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiting_writer.get());
  EXPECT_EQ(second.held(), Held::Write);
  EXPECT_EQ(first.held(), Held::None);
}

// ---- two processes -----------------------------------------------------------------------------

TEST(LockFile, ReadLockRefusesOtherProcessWriter) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  auto file = attach_ok(scratch.path(), true);
  LockHold hold(file);
  Helper other(scratch.path());

  // The numbers choose the range: "0 1" is the one that read and write locks use, "1 1" the in-use
  // range.
  ASSERT_EQ(other.ask("classic read 0 1"), "granted");
  EXPECT_FALSE(acquired(hold, true, 1));  // one try, no waiting entry
  EXPECT_TRUE(waiting(lock).empty());

  // Three more tries a second apart, registered as waiting meanwhile.
  const auto start = std::chrono::steady_clock::now();
  auto attempt = std::async(std::launch::async, [&] { return acquired(hold, true, 3); });
  // The entry is visible only while the attempt runs, so it is polled for from this thread before
  // the attempt's result is collected.
  EXPECT_TRUE(eventually([&] { return waiting(lock) == std::vector<std::int32_t>{::getpid()}; }));
  EXPECT_FALSE(attempt.get());
  // Three tries have two pauses of a second between them; the bound lies below 2 s to allow for
  // timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_TRUE(waiting(lock).empty());
  EXPECT_EQ(hold.held(), Held::None);

  // A full list takes no further entry, and the record length after it stays intact.
  const Bytes full = waiting_list({::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid(), ::getppid(), ::getppid(), ::getppid(),
                                   ::getppid(), ::getppid()});
  // The 32 entries take 4 + 32 * 8 = 260 bytes, so a 33rd would land on the record's length. The
  // ids are those of the parent process, which is alive; entries of gone processes would be purged
  // and make room.
  put_bytes(lock, full);
  ASSERT_TRUE(file->put_info({1, 1, 1, 1, {}}));
  EXPECT_FALSE(acquired(hold, true, 2));
  const Bytes after = file_bytes(lock);
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 260), full);
  EXPECT_EQ(file->get_info().value()->nrrow, 1u);

  ASSERT_EQ(other.ask("classic unlock 0 1"), "granted");
  EXPECT_TRUE(acquired(hold, true, 1));
}

TEST(LockFile, WriterOfOtherProcessWaitsForOurReaders) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  auto file = attach_ok(scratch.path(), true);
  LockHold reader(file);
  ASSERT_TRUE(acquired(reader, false, 1));
  Helper other(scratch.path());

  // Sent without waiting for an answer, because the helper replies only once it has the lock,
  // after our release further down.
  other.send("acquire write 0");
  EXPECT_TRUE(eventually([&] { return waiting(lock) == std::vector<std::int32_t>{other.pid()}; }));
  // Silence for 100 ms shows that the helper is still blocked while our reader holds on.
  EXPECT_EQ(other.reply(100ms), "");
  EXPECT_TRUE(file->is_multi_used().value());
  ASSERT_TRUE(reader.release());
  EXPECT_EQ(other.reply(), "acquired");
  EXPECT_TRUE(waiting(lock).empty());

  EXPECT_FALSE(acquired(reader, false, 1));
  ASSERT_EQ(other.ask("release"), "ok");
  EXPECT_TRUE(acquired(reader, false, 1));
}

// Another process reads, then waits to write. Our writer's wait gives up our yielding
// reader, so both writers get their turn instead of waiting for each other.
TEST(LockFile, WriterWaitsWithoutItsOwnYieldingReaders) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path(), true);
  LockHold reader(file, /*yields=*/true);
  ASSERT_TRUE(acquired(reader, false, 1));
  Helper other(scratch.path());
  ASSERT_EQ(other.ask("acquire read 1"), "acquired");
  other.send("acquire write 0");
  EXPECT_TRUE(eventually([&] { return !waiting(scratch / "table.lock").empty(); }));
  LockHold writer(file);
  // Written by the thread and read only after join(), which is what orders the two accesses.
  std::optional<Result<bool, LockError>> got;
  // Both processes now read and want to write, and neither write can be granted while the other's
  // read lock stands. acquire gives up the yielding reader first, so the helper gets its turn, and
  // its release then lets this call finish.
  std::thread waiter([&] { got.emplace(writer.acquire(true, 0)); });
  EXPECT_EQ(other.reply(), "acquired");
  EXPECT_TRUE(reader.yielded());
  EXPECT_EQ(other.ask("release"), "ok");
  waiter.join();
  ASSERT_TRUE(*got && **got);
  EXPECT_EQ(file->held(), Held::Write);
}

TEST(LockFile, HoldsShareOneProcessLock) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path(), true);
  LockHold r1(file), r2(file), writer(file);
  Helper other(scratch.path());

  ASSERT_TRUE(acquired(r1, false, 1));
  ASSERT_TRUE(acquired(r2, false, 1));
  // Readers of the same process do not stand in the way of the writer; the helper's refused read
  // shows that the process lock really became a write lock.
  ASSERT_TRUE(acquired(writer, true, 1));  // upgrade of the process's read lock
  EXPECT_EQ(other.ask("classic read 0 1"), "refused");

  // The writer finishes while readers remain: the process keeps a read lock.
  ASSERT_TRUE(writer.release());
  EXPECT_EQ(file->held(), Held::Read);
  EXPECT_EQ(other.ask("classic read 0 1"), "granted");
  EXPECT_EQ(other.ask("classic unlock 0 1"), "granted");
  // A read lock kept by r1 and r2 still shuts out writers, while the read request just before was
  // granted.
  EXPECT_EQ(other.ask("classic write 0 1"), "refused");

  // One reader's release does not take the lock from the other.
  ASSERT_TRUE(r1.release());
  EXPECT_EQ(other.ask("classic write 0 1"), "refused");
  // The process lock goes only with the last hold, so the helper's write is granted from here on.
  ASSERT_TRUE(r2.release());
  EXPECT_EQ(file->held(), Held::None);
  EXPECT_EQ(other.ask("classic write 0 1"), "granted");
}

TEST(LockFile, ClosingAnUnrelatedDescriptorKeepsTheLock) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path(), true);
  LockHold reader(file);
  ASSERT_TRUE(acquired(reader, false, 1));
  // Traditional POSIX record locks are lost when the process closes any descriptor of the file,
  // whichever one took the lock. This opens and closes such a descriptor, and the refusals below
  // show that the lock is still held.
  const int unrelated = ::open((scratch / "table.lock").c_str(), O_RDONLY);
  ASSERT_GE(unrelated, 0);
  ::close(unrelated);

  Helper other(scratch.path());
  EXPECT_EQ(other.ask("classic write 0 1"), "refused");
  EXPECT_EQ(other.ask("classic write 1 1"), "refused");  // the in-use range too
}

TEST(LockFile, ForkedChildLeavesTheParentsLocksAlone) {
  ScratchDir scratch;
  auto file = attach_ok(scratch.path(), true);
  LockHold reader(file);
  ASSERT_TRUE(acquired(reader, false, 1));

  // The child shares the parent's open file description, and with it the locks.
  const pid_t child = ::fork();
  if (child == 0) {
    // Each failed check sets its own bit, so the exit status tells which ones failed: 5 would mean
    // the release and the attach.
    int code = 0;
    // An actual unlock here would act on the shared description and free the parent's lock. The
    // helper, started after the child has ended, finds that lock still in place.
    if (!reader.release()) code |= 1;                         // bookkeeping only
    if (reader.acquire(false, 1)) code |= 2;                  // refused: ESTALE
    auto own = posix::attach(scratch.path(), 5, LockMode::Auto, false);
    if (!own || *own == file) code |= 4;                      // the child gets its own
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);

  Helper other(scratch.path());
  EXPECT_EQ(other.ask("classic write 0 1"), "refused");
  EXPECT_EQ(file->held(), Held::Read);
}

// Does nothing, but has to exist: by default SIGUSR1 ends the process, and an ignored signal would
// not interrupt a blocking call.
void note_signal(int) {}

TEST(LockFile, InterruptedWaitLeavesTheWaitingList) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  auto file = attach_ok(scratch.path(), true);
  Helper other(scratch.path());
  ASSERT_EQ(other.ask("classic write 0 1"), "granted");

  struct sigaction action {}, previous {};
  action.sa_handler = note_signal;  // no SA_RESTART: the wait must see EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  LockHold hold(file);
  // std::async gives no access to its thread, so the thread hands over its own id for
  // pthread_kill.
  std::promise<pthread_t> thread_id;
  auto waiter = std::async(std::launch::async, [&] {
    thread_id.set_value(::pthread_self());
    return hold.acquire(false, 0);
  });
  const pthread_t target = thread_id.get_future().get();
  // Signals start only when our entry is in the list, so they meet a request that is already
  // waiting.
  ASSERT_TRUE(eventually([&] { return waiting(lock) == std::vector<std::int32_t>{::getpid()}; }));
  // One signal may arrive between two blocking calls and interrupt nothing, so each round sends
  // another and gives the waiter 50 ms to finish.
  ASSERT_TRUE(eventually([&] {
    ::pthread_kill(target, SIGUSR1);
    return waiter.wait_for(50ms) == std::future_status::ready;
  }));
  auto result = waiter.get();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_FALSE(result);
  // An interrupted wait is an error, distinct from the false of a refused lock, and it must still
  // take its entry off the list.
  EXPECT_TRUE(result.error().interrupted());
  EXPECT_TRUE(waiting(lock).empty());
  EXPECT_EQ(hold.held(), Held::None);
}

TEST(LockFile, RemoveReqIdKeepsOnlyLiveOtherProcesses) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  auto file = attach_ok(scratch.path(), true);

  // The child exits at once and is collected, so its id names no process any more; left
  // uncollected it would still count as existing.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The parent is a process that runs throughout the test and is not this one, so its entry has to
  // survive.
  const pid_t live = ::getppid();
  put_bytes(lock, waiting_list({0, -5, dead, ::getpid(), live}));
  file->remove_req_id();
  EXPECT_EQ(waiting(lock), std::vector<std::int32_t>{live});
}

// A waiter killed while it waited leaves its entry behind; every reading of the list
// purges such entries (and ids that name no process), so the probe stops answering yes
// and the bytes left are those other programs read: the live entries, in order, with
// their count.
TEST(LockFile, ReadingTheWaitingListPurgesGoneWaiters) {
  ScratchDir scratch;
  const std::string lock = scratch / "table.lock";
  // With interval 0 each call of others_waiting reads the list, which is what triggers the purge
  // checked in every case.
  auto file = posix::attach(scratch.path(), 0, LockMode::Auto, true).value();
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const pid_t live = ::getppid();
  struct Case {
    std::vector<std::int32_t> listed;
    bool others_waiting;
    std::vector<std::int32_t> left;
  };
  const Case cases[] = {
      {{dead}, false, {}},
      {{0, dead, -5}, false, {}},
      {{dead, live, dead}, true, {live}},
      {{live, ::getpid()}, true, {live}},  // this process waits for nothing: a leftover
  };
  for (const Case& c : cases) {
    put_bytes(lock, waiting_list(c.listed));
    EXPECT_EQ(file->others_waiting().value(), c.others_waiting);
    EXPECT_EQ(waiting(lock), c.left);
  }
  // A waiter's entry in front of the purged ones: a write request that finds the lock
  // free does not queue behind a process that is gone.
  put_bytes(lock, waiting_list({dead}));
  LockHold hold(file);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(hold.acquire(true, 0).value());
  // Tries are a second apart, so finishing sooner means that the first one succeeded and the dead
  // entry was not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(waiting(lock).empty());
}

TEST(LockFile, AutoReleaseProbe) {
  ScratchDir scratch;
  const pid_t live = ::getppid();
  auto every_call = posix::attach(scratch / "a", 0, LockMode::Auto, true).value();
  EXPECT_FALSE(every_call->others_waiting().value());
  put_bytes(scratch / "a/table.lock", waiting_list({live}));
  EXPECT_TRUE(every_call->others_waiting().value());

  auto paced = posix::attach(scratch / "b", 5, LockMode::Auto, true).value();
  put_bytes(scratch / "b/table.lock", waiting_list({live}));
  // With interval 5 most calls answer false without looking, although the waiter is listed from
  // the start: false can mean "not looked" as well as "nobody". After the 26th call has read the
  // file the pacing starts again, so the next 26 quick calls are false too.
  for (int call = 1; call <= 25; ++call) EXPECT_FALSE(paced->others_waiting().value()) << call;
  EXPECT_TRUE(paced->others_waiting().value());  // the 26th call reads
  for (int call = 1; call <= 26; ++call) EXPECT_FALSE(paced->others_waiting().value()) << call;
}

}  // namespace
}  // namespace tavorine::lockfile
