/*
 * Checks, on real files in a scratch directory, how whole files are opened, read, replaced and
 * patched. Small helpers write and read the files through plain streams, so results are judged
 * without the code under test. Reading is tested with empty, tiny and special files, then
 * replacement through a hidden temporary whose name carries the process id and a running number.
 * That name links the later tests: the sweep reads the process id back out of it, and the
 * collision test works out the next names from write_atomic_seq.
 */
#include "values/datafile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "scratch_dir.hpp"
#include "text.hpp"

namespace tavorine::datafile {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// The unnamed stream closes at the end of the statement, so the bytes can be read back as soon as
// this returns. An existing file is truncated in place and keeps its permission bits.
void put_file(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file that cannot be opened reads as an empty string here, so an expected empty text would not
// prove that the file exists.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string as_text(const Buffer& buffer) {
  return {reinterpret_cast<const char*>(buffer.data()), buffer.size()};
}

// The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits.
unsigned mode_bits(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Counts hidden names too, so a leftover temporary, whose name starts with a dot, raises the
// number. Subdirectories count as one entry each and are not entered.
std::size_t entries(const std::string& dir) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DataFile, BufferEmptyAndSmallFiles) {
  ScratchDir dir;
  put_file(dir / "empty", "");
  put_file(dir / "one", "x");

  auto empty = Buffer::open(dir / "empty");
  ASSERT_TRUE(empty) << empty.error().message();
  // mmap rejects a length of zero, so an empty file has to give a buffer without a mapping, and
  // drop_pages must cope with that state as well.
  EXPECT_FALSE(empty->mapped());
  EXPECT_TRUE(empty->bytes().empty());
  empty->drop_pages();

  auto one = Buffer::open(dir / "one");
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_TRUE(one->mapped());
  EXPECT_EQ(as_text(*one), "x");
  one->drop_pages();  // pages come back from the file when touched again
  EXPECT_EQ(as_text(*one), "x");

  Buffer moved = std::move(*one);
  EXPECT_EQ(as_text(moved), "x");
  // Reading the moved-from buffer is intended: it must report no bytes, since the contents now
  // belong to the other object.
  EXPECT_EQ(one->size(), 0u);
}

TEST(DataFile, BufferOpenErrorsNameThePath) {
  ScratchDir dir;
  auto missing = Buffer::open(dir / "missing");
  ASSERT_FALSE(missing);
  // The joining operator is applied to the name and the message together, which yields the full
  // path followed by the system's error text.
  EXPECT_EQ(missing.error().message(),
            dir / "missing: No such file or directory");

}

// Only a regular file is read: a FIFO would block the open or the read for good, and a
// device such as /dev/zero feeds bytes without end. Every way of reading a whole file
// refuses the others with an error naming the path and the kind of file.
TEST(DataFile, SpecialFilesAreRefusedUnread) {
  ScratchDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  put_file(dir / "plain", "bytes");
  struct Case {
    std::string path;
    std::string shown;
  };
  const Case cases[] = {
      {dir / "fifo", "a FIFO, not a regular file"},
      {"/dev/zero", "a character device, not a regular file"},
      {dir.path(), "a directory, not a regular file"},
  };
  for (const auto& c : cases) {
    auto mapped = Buffer::open(c.path);
    ASSERT_FALSE(mapped) << c.path;
    // Buffer::open puts the path before the reason, while read_regular below reports the reason
    // alone.
    EXPECT_EQ(mapped.error().message(), c.path + ": " + c.shown);
    auto read = read_regular(c.path);
    ASSERT_FALSE(read) << c.path;
    EXPECT_EQ(read.error().message(), c.shown);
    // Asking for write access must not get round the check either. Only the failure is tested
    // here, not its wording.
    auto opened = open_regular(c.path, O_RDWR);
    ASSERT_FALSE(opened) << c.path;
  }
  // The second argument caps the read: of the five bytes in "bytes" only the first three come
  // back, and the longer file is not an error.
  auto read = read_regular(dir / "plain", 3);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), "byt");
}

TEST(DataFile, MappingMadeBeforeReplacementKeepsOldBytes) {
  ScratchDir dir;
  const std::string target = dir / "table.f0";
  put_file(target, "old contents");
  auto before = Buffer::open(target);
  ASSERT_TRUE(before);

  // The replacement arrives as a new file renamed over the old name. The mapping still refers to
  // the old file, which the kernel keeps until its last user is gone, so readers never see a mix
  // of both contents.
  ASSERT_TRUE(write_atomic(target, std::string_view("new")));
  EXPECT_EQ(as_text(*before), "old contents");
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(entries(dir.path()), 1u);  // no temporary left behind

  // Empty contents are a valid replacement: the target ends up with size zero instead of being
  // removed or left as it was.
  ASSERT_TRUE(write_atomic(target, std::string_view("")));
  EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(DataFile, TemporaryNames) {
  const int pid = ::getpid();
  struct Case {
    std::string target;
    std::string temporary;
  };
  // The temporary sits in the target's own directory, because a rename cannot cross file systems.
  // A bare name gets "./", a trailing slash is ignored, and a target without a usable last part,
  // such as ".." or "/", is called "file". The byte FF is not valid UTF-8 and turns into EF BF BD,
  // the replacement character.
  const Case cases[] = {
      {"/data/t/table.dat", fmt::format("/data/t/.table.dat.tavorine-tmp-{}-0", pid)},
      {"table.dat", fmt::format("./.table.dat.tavorine-tmp-{}-0", pid)},
      {"/data/t/", fmt::format("/data/.t.tavorine-tmp-{}-0", pid)},
      {"/data/t/..", fmt::format("/data/t/.file.tavorine-tmp-{}-0", pid)},
      {"/", fmt::format("/.file.tavorine-tmp-{}-0", pid)},
      {"/d/x\xFFy", fmt::format("/d/.x\xEF\xBF\xBDy.tavorine-tmp-{}-0", pid)},
  };
  for (const auto& c : cases) EXPECT_EQ(temporary_path(c.target, 0), c.temporary) << c.target;
  EXPECT_EQ(temporary_path("/a/b", 17), fmt::format("/a/.b.tavorine-tmp-{}-17", pid));
}

TEST(DataFile, SweepRemovesOnlyTemporariesOfProcessesThatAreGone) {
  struct Owner {
    std::string_view name;
    std::optional<std::int32_t> pid;
  };
  // The owner is found only if the whole name fits the pattern. ".a.b" shows that the target's
  // name may hold dots itself; 2147483647 is the largest 32-bit process id and one more is
  // refused; the number after the id must be present and consist of digits alone.
  const Owner owners[] = {
      {".table.f0.tavorine-tmp-123-4", 123},
      {".a.b.tavorine-tmp-9-0", 9},
      {".x.tavorine-tmp-2147483647-1", 2147483647},
      {".x.tavorine-tmp-2147483648-1", std::nullopt},  // no process id
      {".x.tavorine-tmp-0-1", std::nullopt},
      {".x.tavorine-tmp--1-1", std::nullopt},
      {".x.tavorine-tmp-12-", std::nullopt},
      {".x.tavorine-tmp-12-3a", std::nullopt},
      {"x.tavorine-tmp-12-3", std::nullopt},  // not hidden
      {"..tavorine-tmp-12-3", std::nullopt},  // no target name
      {"table.f0", std::nullopt},
  };
  for (const auto& o : owners) EXPECT_EQ(temporary_owner(o.name), o.pid) << o.name;

  // A child that has been waited for is gone; this process and its parent live.
  const pid_t gone = ::fork();
  // _exit skips the exit handlers and stream flushing that the child inherited, so it cannot print
  // the test program's buffered output a second time.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Until it is waited for, an ended child remains as a zombie and its process id still counts as
  // existing.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

  ScratchDir dir;
  const std::string dead_file = dir / fmt::format(".table.f0.tavorine-tmp-{}-3", gone);
  const std::string dead_dir = dir / fmt::format(".sub.tavorine-tmp-{}-4", gone);
  const std::string own = dir / fmt::format(".table.f0.tavorine-tmp-{}-5", ::getpid());
  const std::string parent = dir / fmt::format(".table.dat.tavorine-tmp-{}-6", ::getppid());
  put_file(dead_file, "half");
  put_file(own, "in progress");
  put_file(parent, "in progress");
  put_file(dir / "table.f0", "data");
  // The name belongs to the ended child, but this is a directory, and the sweep may remove files
  // only.
  fs::create_directory(dead_dir);
  sweep_orphan_temporaries(dir.path());
  EXPECT_FALSE(fs::exists(dead_file));
  for (const auto& kept : {own, parent, dir / "table.f0", dead_dir}) EXPECT_TRUE(fs::exists(kept)) << kept;
  sweep_orphan_temporaries(dir / "missing");  // nothing to read: nothing happens
}

TEST(DataFile, WriteAtomicNeverReusesAnExistingTemporary) {
  ScratchDir dir;
  const std::string target = dir / "table.dat";
  const std::string victim = dir / "victim";
  put_file(target, "old");
  put_file(victim, "precious");

  // Plant a file and a symbolic link under the next two temporary names.
  const std::uint64_t seq = write_atomic_seq.load();
  // The names can be predicted only while nothing else in this process calls write_atomic between
  // the load above and the call below.
  const std::string planted = temporary_path(target, seq);
  const std::string link = temporary_path(target, seq + 1);
  put_file(planted, "planted");
  // A write that followed this link would overwrite the victim file.
  ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

  ASSERT_TRUE(write_atomic(target, std::string_view("new")));
  EXPECT_EQ(file_text(target), "new");
  EXPECT_EQ(file_text(planted), "planted");
  EXPECT_EQ(file_text(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(link));
  // Numbers seq and seq + 1 were taken by the planted names and seq + 2 succeeded, so three
  // numbers are used up.
  EXPECT_EQ(write_atomic_seq.load(), seq + 3);
}

TEST(DataFile, WriteAtomicKeepsPermissionBits) {
  ScratchDir dir;
  const std::string target = dir / "table.dat";
  put_file(target, "old");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  ASSERT_TRUE(write_atomic(target, std::string_view("new")));
  // The temporary is a new file with a mode of its own, so the old target's 0640 has to be carried
  // over to it.
  EXPECT_EQ(mode_bits(target), 0640u);

  // The umask can only be read by setting it, so it is changed for a moment and put back at once.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  const std::string fresh = dir / "fresh";
  ASSERT_TRUE(write_atomic(fresh, std::string_view("x")));
  // Without an old file the mode is that of an ordinary creation: with a umask of 022, 0666
  // becomes 0644.
  EXPECT_EQ(mode_bits(fresh), 0666u & ~mask);
}

TEST(DataFile, WriteAtomicFailureLeavesTargetIntact) {
  ScratchDir dir;
  // The target is a directory: the rename fails, the temporary goes away.
  fs::create_directory(dir / "sub");
  put_file(dir / "sub/inside", "kept");
  auto onto_dir = write_atomic(dir / "sub", std::string_view("bytes"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(file_text(dir / "sub/inside"), "kept");
  // Only "sub" itself may be counted; a temporary left over from the failed rename would make it
  // two.
  EXPECT_EQ(entries(dir.path()), 1u);

  // The directory does not exist: no-such-file, nothing created.
  auto missing = write_atomic(dir / "nowhere/table.dat", std::string_view("bytes"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(DataFile, WriteAtomicBareNameUsesCurrentDirectory) {
  ScratchDir dir;
  const auto previous = fs::current_path();
  fs::current_path(dir.path());
  auto written = write_atomic("table.dat", std::string_view("here"));
  // The current directory belongs to the whole process. It is restored before the assertions,
  // since a failing ASSERT returns at once and would leave later tests running in the scratch
  // directory.
  fs::current_path(previous);
  ASSERT_TRUE(written);
  EXPECT_EQ(file_text(dir / "table.dat"), "here");
  EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(DataFile, OpenForPatch) {
  ScratchDir dir;
  put_file(dir / "table.f0", "abcdef");
  put_file(dir / "elsewhere", "outside");
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  auto fd = open_for_patch(dir / "table.f0");
  ASSERT_TRUE(fd) << fd.error().message();
  // Two bytes go to offset 2, replacing "cd" in "abcdef". The explicit length leaves out the
  // literal's closing zero, and the file keeps its six bytes because opening for a patch does not
  // truncate.
  ASSERT_TRUE(pwrite_all(fd->get(), std::span(reinterpret_cast<const std::uint8_t*>("XY"), 2), 2));
  EXPECT_EQ(file_text(dir / "table.f0"), "abXYef");

  struct Case {
    std::string name;
    int code;
  };
  // A symbolic link as the last path part is refused with ELOOP instead of being followed, and the
  // FIFO is reported with the project's own code for its file type.
  const Case refused[] = {{"link", ELOOP}, {"missing", ENOENT}, {"fifo", text::not_regular_error(S_IFIFO)}};
  for (const auto& c : refused) {
    auto r = open_for_patch(dir / c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().error.code, c.code) << c.name;
    EXPECT_EQ(r.error().path, dir / c.name);
  }
  EXPECT_EQ(file_text(dir / "elsewhere"), "outside");
}

}  // namespace
}  // namespace tavorine::datafile
