// The undo journal: a journal laid out by hand, as a writer killed in its flush leaves
// it, is played back by recover; a flush's own journal undoes its changes.
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz_journal.hpp"
#include "scratch_dir.hpp"
#include "table/journal.hpp"
#include "table/lockfile.hpp"
#include "table_fixture.hpp"
#include "values/datafile.hpp"

namespace tavorine::journal {
namespace {

using testing::ScratchDir;

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string get(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string u64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return out;
}

// One entry: kind, u16 name length, name, u64 a, u64 payload length, payload.
std::string entry(char kind, const std::string& name, std::uint64_t a, const std::string& payload = {}) {
  std::string out(1, kind);
  out += static_cast<char>(name.size());
  out += static_cast<char>(name.size() >> 8);
  return out + name + u64(a) + u64(payload.size()) + payload;
}

// The device and inode of a file, as size and backup entries carry them.
std::string identity(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return u64(st.st_dev) + u64(st.st_ino);
}

// The header: magic, the writer's process id (a process that is gone: none has the
// largest id), the table directory's device and inode, and no record (no table.lock).
std::string header(const std::string& dir) {
  return std::string("TVJRNL\x03\x0A", 8) + std::string("\xff\xff\xff\x7f", 4) + identity(dir) +
         std::string("\xff\xff\xff\xff", 4);
}

TEST(Journal, KilledWritersJournalIsPlayedBackLastEntryFirst) {
  ScratchDir dir;
  // What the dead flush did: table.f0 overwritten and lengthened, table.dat replaced
  // (its old file kept as a backup link), table.f1 created.
  put(dir / "table.f0", "NEW bytes, longer");
  put(dir / "table.dat", "new dat");
  put(dir / ".table.dat.tavorine-tmp-1-1", "old dat");
  put(dir / "table.f1", "created");
  put(dir / "table.info", "new info");
  std::string journal = header(dir.path());
  journal += entry(1, "table.f0", 9, identity(dir / "table.f0"));  // size 9 before
  journal += entry(2, "table.f0", 0, "old");          // bytes 0..2 were "old"
  journal += entry(2, "table.f0", 0, "xyz");          // a later save of the same bytes
  journal += entry(3, "table.dat", 0, identity(dir / ".table.dat.tavorine-tmp-1-1") + ".table.dat.tavorine-tmp-1-1");
  journal += entry(4, "table.f1", 0);
  journal += entry(5, "table.info", 0640, "old info");  // kept whole, with its permission bits
  journal += entry(2, "table.f0", 3, "torn payload").substr(0, 25);  // cut off: never begun
  put(dir / std::string(kJournalName), journal);

  ASSERT_TRUE(recover(dir.path()));
  EXPECT_EQ(get(dir / "table.f0"), "old bytes");
  EXPECT_EQ(get(dir / "table.dat"), "old dat");
  EXPECT_FALSE(exists(dir / "table.f1"));
  EXPECT_EQ(get(dir / "table.info"), "old info");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "table.info").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_FALSE(exists(dir / ".table.dat.tavorine-tmp-1-1"));
  EXPECT_FALSE(exists(dir / std::string(kJournalName)));
  // Nothing left to do the second time.
  ASSERT_TRUE(recover(dir.path()));
}

TEST(Journal, DamagedJournalsChangeNothingOutsideTheDirectory) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"another file's header", "NOTAJOURNAL!" + entry(4, "table.f0", 0)},
      {"a name with a slash", "/" + entry(4, "../outside", 0)},
      {"a name of dots", "/" + entry(4, "..", 0)},
      {"a payload past the end", "/" + std::string("\x02\x08\x00table.f0", 11) + u64(0) + u64(100) + "abc"},
      {"an unknown kind", "/" + entry(9, "table.f0", 0)},
      {"a backup outside", "/" + entry(3, "table.f0", 0, std::string(16, '\0') + "../outside")},
      {"bytes before any size", "/" + entry(2, "table.f0", 0, "xx")},
  };
  for (auto c : cases) {
    ScratchDir parent;
    const std::string dir = parent / "t";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    // "/" stands for a header bound to this directory.
    if (c.bytes.starts_with('/')) c.bytes = header(dir) + c.bytes.substr(1);
    put(parent / "outside", "kept");
    put(dir + "/table.f0", "kept too");
    put(dir + "/" + std::string(kJournalName), c.bytes);
    (void)recover(dir);
    EXPECT_EQ(get(parent / "outside"), "kept") << c.what;
    EXPECT_EQ(get(dir + "/table.f0"), "kept too") << c.what;
  }
}

TEST(Journal, RollBackUndoesWritesResizesReplacementsAndCreations) {
  ScratchDir dir;
  put(dir / "table.f0", "0123456789");
  put(dir / "table.dat", "old dat");
  {
    Journal undo(dir.path());
    const datafile::UndoScope scope(&undo);
    auto fd = datafile::open_for_patch(dir / "table.f0");
    ASSERT_TRUE(fd);
    const std::string patch = "ab";
    ASSERT_TRUE(datafile::pwrite_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(patch.data()), 2), 4));
    ASSERT_TRUE(datafile::pwrite_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>(patch.data()), 2), 12));
    ASSERT_TRUE(datafile::write_atomic(dir / "table.dat", std::string_view("new dat")));
    ASSERT_TRUE(datafile::before_create(dir / "table.f0i"));
    put(dir / "table.f0i", "new file");
    ASSERT_TRUE(exists(dir / std::string(kJournalName)));
    ASSERT_TRUE(undo.roll_back());
  }
  EXPECT_EQ(get(dir / "table.f0"), "0123456789");
  EXPECT_EQ(get(dir / "table.dat"), "old dat");
  EXPECT_FALSE(exists(dir / "table.f0i"));
  EXPECT_FALSE(exists(dir / std::string(kJournalName)));
}

TEST(Journal, CommitKeepsTheChangesAndLeavesNothingBehind) {
  ScratchDir dir;
  put(dir / "table.dat", "old dat");
  {
    Journal undo(dir.path());
    const datafile::UndoScope scope(&undo);
    ASSERT_TRUE(datafile::write_atomic(dir / "table.dat", std::string_view("new dat")));
    undo.commit();
  }
  EXPECT_EQ(get(dir / "table.dat"), "new dat");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"table.dat"});
}

// A flush's journal as its writer leaves it when killed after the flush's last data
// change: table.f0 overwritten, the new record noted; table.lock then holds `now`,
// followed by the flush's mark when `marked` (the flush wrote it, not another program).
TEST(Journal, NotedRecordTellsACompletedFlushFromAnotherCommit) {
  lockfile::TableSyncData before;
  before.nrrow = 4;
  before.nrcolumn = 1;
  before.modify_counter = 7;
  before.table_change_counter = 2;
  before.dm_change_counters = {3};
  lockfile::TableSyncData flushed = before;
  ++flushed.modify_counter;
  ++flushed.dm_change_counters[0];
  lockfile::TableSyncData later = flushed;
  ++later.modify_counter;
  struct Case {
    const char* what;
    const lockfile::TableSyncData& now;
    bool marked;
    const char* f0;  // table.f0 after recovery
    bool set_aside;
  };
  for (const Case& c : {Case{"the flush wrote its record", flushed, true, "new", false},
                        Case{"another program wrote the same record", flushed, false, "new", true},
                        Case{"another flush committed after it", later, true, "new", true},
                        Case{"killed before its record", before, false, "old", false}}) {
    ScratchDir dir;
    std::vector<std::uint8_t> mark;
    const auto lock = [&](const lockfile::TableSyncData& sync, bool marked) {
      auto bytes = testing::TableFixture::lock_file_bytes(sync);
      if (marked) bytes.insert(bytes.end(), mark.begin(), mark.end());
      put(dir / "table.lock", std::string(bytes.begin(), bytes.end()));
    };
    lock(before, false);
    put(dir / "table.f0", "old");
    std::string left;
    {
      Journal flush(dir.path());
      const datafile::UndoScope scope(&flush);
      auto fd = datafile::open_for_patch(dir / "table.f0");
      ASSERT_TRUE(fd);
      ASSERT_TRUE(datafile::pwrite_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>("new"), 3), 0));
      auto noted = flush.note_commit(lockfile::encode_sync_record(flushed));
      ASSERT_TRUE(noted);
      mark = *noted;
      left = get(dir / std::string(kJournalName));
      flush.commit();
    }
    put(dir / std::string(kJournalName), left);
    lock(c.now, c.marked);
    (void)take_notes();  // those of earlier tests of this thread
    ASSERT_TRUE(recover(dir.path())) << c.what;
    const auto notes = take_notes();
    EXPECT_EQ(get(dir / "table.f0"), c.f0) << c.what;
    EXPECT_FALSE(exists(dir / std::string(kJournalName))) << c.what;
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
    std::erase_if(names, [](const std::string& n) { return !n.starts_with("tavorine-journal-set-aside-"); });
    EXPECT_EQ(names.size(), c.set_aside ? 1u : 0u) << c.what;
    EXPECT_EQ(notes.size(), c.set_aside ? 1u : 0u) << c.what;
    if (c.set_aside) {
      EXPECT_NE(notes.at(0).find("another flush completed"), std::string::npos) << notes.at(0);
    }
  }
}

TEST(Journal, CompletedFlushLeavesNeitherJournalNorBackups) {
  ScratchDir dir;
  lockfile::TableSyncData sync;
  sync.nrrow = 2;
  sync.nrcolumn = 1;
  sync.modify_counter = 1;
  sync.dm_change_counters = {1};
  const std::string mark(16, '\x5a');
  const auto record = lockfile::encode_sync_record(sync);
  const auto lock = testing::TableFixture::lock_file_bytes(sync);
  put(dir / "table.lock", std::string(lock.begin(), lock.end()) + mark);
  put(dir / "table.dat", "new dat");
  const std::string backup = ".table.dat.tavorine-tmp-1-1";
  put(dir / backup, "old dat");
  put(dir / std::string(kJournalName),
      header(dir.path()) + entry(3, "table.dat", 0, identity(dir / backup) + backup) +
          entry(6, "table.lock", 0, mark + std::string(record.begin(), record.end())));
  (void)take_notes();
  ASSERT_TRUE(recover(dir.path()));
  EXPECT_TRUE(take_notes().empty());
  EXPECT_EQ(get(dir / "table.dat"), "new dat");
  EXPECT_FALSE(exists(dir / backup));
  EXPECT_FALSE(exists(dir / std::string(kJournalName)));
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

// Runs `flush` with a journal in a child process that dies at its end, as a writer killed
// there would: the journal stays, with the backups it made.
void killed_after(const std::string& dir, const std::function<void()>& flush) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Journal journal(dir);
    const datafile::UndoScope scope(&journal);
    flush();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Each byte changed by a series of overlapping, adjacent and nearly adjacent writes
// comes back as it was before the first of them, also past the file's old end.
TEST(Journal, OverlappingAndAdjacentWritesComeBackAsBeforeTheFirst) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> writes;  // offset, length
  };
  const std::vector<Case> cases = {
      {"adjacent, then across both", {{0, 10}, {10, 10}, {5, 10}}},
      {"a gap of one byte, then across it", {{0, 10}, {11, 9}, {8, 5}}},
      {"a gap of one byte before, then across it", {{11, 9}, {0, 10}, {9, 4}}},
      {"overlapping on the left and the right", {{10, 10}, {5, 10}, {15, 10}, {0, 30}}},
      {"inside a saved range, then around it", {{0, 40}, {10, 5}, {30, 20}}},
      {"three apart, then one over all", {{2, 3}, {8, 3}, {14, 3}, {1, 20}}},
      {"past the end, then over the end", {{60, 10}, {50, 30}, {0, 5}}},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    std::string old(64, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('A' + i % 26);
    put(dir / "table.f0", old);
    killed_after(dir.path(), [&] {
      auto fd = datafile::open_for_patch(dir / "table.f0");
      ASSERT_TRUE(fd);
      char fill = '0';
      for (const auto& [at, length] : c.writes) {
        ASSERT_TRUE(datafile::pwrite_all(fd->get(), bytes_of(std::string(length, fill++)), at));
      }
    });
    ASSERT_TRUE(recover(dir.path())) << c.what;
    EXPECT_EQ(get(dir / "table.f0"), old) << c.what;
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"table.f0"}) << c.what;
  }
}

// In a file held in memory, a small range near the start of a large file is proved to be
// data page by page rather than by a search for the next hole up to the file's end: a
// range all data comes back as it was, and one across a hole comes back with the hole
// still a hole (no block more than before).
TEST(Journal, WritesIntoAFileInMemoryComeBackWithItsHoles) {
  struct statfs fs {};
  std::string base = "/dev/shm/tavorine-test-XXXXXX";
  if (::statfs("/dev/shm", &fs) != 0 || fs.f_type != TMPFS_MAGIC || ::mkdtemp(base.data()) == nullptr) {
    GTEST_SKIP() << "no file system in memory at /dev/shm";
  }
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* what;
    std::uint64_t first_page, pages;  // the pages written
  };
  // 64 pages: data but for pages 30 .. 33, a hole.
  const std::vector<Case> cases = {
      {"data only", 2, 4}, {"across the hole", 28, 8}, {"data, then into the hole", 26, 5}};
  for (const Case& c : cases) {
    const std::string dir = base + "/" + std::to_string(c.first_page);
    std::filesystem::create_directory(dir);
    const std::string file = dir + "/table.f0";
    std::string old(64 * page, '\0');
    for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i / page < 30 || i / page >= 34 ? 'A' + i % 26 : 0);
    {
      const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, old.data(), 30 * page, 0), static_cast<ssize_t>(30 * page));
      ASSERT_EQ(::pwrite(fd, old.data() + 34 * page, 30 * page, static_cast<off_t>(34 * page)), static_cast<ssize_t>(30 * page));
      ::close(fd);
    }
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    killed_after(dir, [&] {
      auto fd = datafile::open_for_patch(file);
      ASSERT_TRUE(fd);
      ASSERT_TRUE(datafile::pwrite_all(fd->get(), bytes_of(std::string(c.pages * page - 3, 'z')), c.first_page * page + 1));
    });
    ASSERT_TRUE(recover(dir)) << c.what;
    EXPECT_EQ(get(file), old) << c.what;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_LE(after.st_blocks, before.st_blocks) << c.what;
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_EQ(::lseek(fd, static_cast<off_t>(30 * page), SEEK_DATA), static_cast<off_t>(34 * page)) << c.what;
    ::close(fd);
  }
  std::filesystem::remove_all(base);
}

// A file patched in place and then replaced whole in the same flush (its old file kept by
// a link): from every point of the replacement a writer can die at, the file comes back
// as it was before the patch, and no backup is left. The backup's entry is written before
// its link, so the journal explains every state.
TEST(Journal, FilePatchedThenReplacedComesBackFromEveryStateOfItsBackup) {
  std::string old(100000, '\0');
  for (std::size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7);
  enum class State { NotLinked, Linked, Replaced };
  for (const State state : {State::NotLinked, State::Linked, State::Replaced}) {
    ScratchDir dir;
    put(dir / "table.f0", old);
    killed_after(dir.path(), [&] {
      auto fd = datafile::open_for_patch(dir / "table.f0");
      ASSERT_TRUE(fd);
      ASSERT_TRUE(datafile::pwrite_all(fd->get(), bytes_of("patched"), 10));
      ASSERT_TRUE(datafile::pwrite_all(fd->get(), bytes_of("and here"), old.size() - 4));
      ASSERT_TRUE(datafile::write_atomic(dir / "table.f0", std::string(120000, 'n')));
    });
    std::string backup;
    for (const auto& name : names_in(dir.path())) {
      if (name.starts_with(".table.f0.")) backup = name;
    }
    ASSERT_FALSE(backup.empty());
    // The backup holds the patched file; the name holds the new one.
    if (state != State::Replaced) {
      ASSERT_EQ(::rename((dir / backup).c_str(), (dir / "table.f0").c_str()), 0);
    }
    if (state == State::Linked) {
      ASSERT_EQ(::link((dir / "table.f0").c_str(), (dir / backup).c_str()), 0);
    }
    ASSERT_TRUE(recover(dir.path())) << static_cast<int>(state);
    EXPECT_EQ(get(dir / "table.f0"), old) << static_cast<int>(state);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"table.f0"}) << static_cast<int>(state);
  }
}

// A backup is renamed back over its name, and the earlier entries then write into that
// file; a backup entry whose backup is absent passes for one put back, and they write into
// the file at the name. Neither is done when that file has another link, which would
// carry the bytes out of the table.
TEST(Journal, BackupOrPutBackFileWithAnotherLinkIsNotWritten) {
  for (const bool put_back : {true, false}) {
    ScratchDir parent;
    const std::string dir = parent / "t";
    ASSERT_EQ(::mkdir(dir.c_str(), 0777), 0);
    const std::string backup = ".table.f0.tavorine-tmp-1-1";
    put(parent / "outside", "kept");
    put(dir + "/table.f0", "new file");
    const std::string linked = put_back ? dir + "/table.f0" : dir + "/" + backup;
    if (put_back) {
      ASSERT_EQ(::unlink(linked.c_str()), 0);
    }
    ASSERT_EQ(::link((parent / "outside").c_str(), linked.c_str()), 0);
    put(dir + "/" + std::string(kJournalName),
        header(dir) + entry(1, "table.f0", 4, identity(linked)) + entry(2, "table.f0", 0, "lost") +
            entry(3, "table.f0", 0, identity(linked) + backup));
    const auto recovered = recover(dir);
    ASSERT_FALSE(recovered) << put_back;
    EXPECT_NE(recovered.error().find("one link"), std::string::npos) << recovered.error();
    EXPECT_EQ(get(parent / "outside"), "kept") << put_back;
  }
}

// A journal of a build that linked a backup before writing its entry, its writer killed
// in between: the file changed in place has a second link, a temporary of the writer's
// own under the file's name. That link goes and the file is played back; a second link
// of any other name is refused as before.
TEST(Journal, BackupLinkedBeforeItsEntryIsRemovedAndTheFilePlayedBack) {
  struct Case {
    const char* link;  // header() names the writer 2147483647
    bool played;
  };
  for (const Case& c : {Case{".table.f0.tavorine-tmp-2147483647-7", true}, Case{".table.f0.tavorine-tmp-1-7", false},
                        Case{".table.f1.tavorine-tmp-2147483647-7", false}, Case{"copy", false}}) {
    ScratchDir dir;
    put(dir / "table.f0", "new bytes");
    ASSERT_EQ(::link((dir / "table.f0").c_str(), (dir / c.link).c_str()), 0);
    put(dir / std::string(kJournalName),
        header(dir.path()) + entry(1, "table.f0", 9, identity(dir / "table.f0")) + entry(2, "table.f0", 0, "old"));
    const auto recovered = recover(dir.path());
    EXPECT_EQ(static_cast<bool>(recovered), c.played) << c.link;
    EXPECT_EQ(get(dir / "table.f0"), c.played ? "old bytes" : "new bytes") << c.link;
    EXPECT_EQ(exists(dir / c.link), !c.played) << c.link;
  }
}

TEST(Journal, FuzzSeedsAndTheirCutsRunCleanly) {
  for (const auto& seed : fuzz::fuzz_journal_seeds()) {
    for (std::size_t cut = 0; cut <= seed.size(); cut += 7) fuzz::fuzz_journal(seed.data(), cut);
    fuzz::fuzz_journal(seed.data(), seed.size());
  }
}

}  // namespace
}  // namespace tavorine::journal
