// Whole-file access for the table engine: a data file read as one read-only byte range
// (mapped, so that large storage-manager files cost no copy), replacement of a file as a
// whole through a hidden temporary beside it and a rename, and the opening of an
// existing table file for in-place patches; and the advice to the kernel for the large
// buffers such files are read into.
//
// Temporary file of a replacement, in the target's directory:
//
//   .{name}.tavorine-tmp-{pid}-{seq}
//
// name: the target's last component (invalid UTF-8 shown as U+FFFD; "file" when the
// target has no plain last component); pid: this process; seq: a process-wide counter.
#pragma once

#include <fcntl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

namespace tavorine::datafile {

// An operating-system error number. Its text is the C library's description.
struct OsError {
  int code = 0;
  std::string message() const;
  bool operator==(const OsError&) const = default;
};

// An operating-system error with the file it concerns; shown as "{path}: {error}" with
// invalid UTF-8 of the path replaced by U+FFFD.
struct FileIoError {
  std::string path;
  OsError error;

  static FileIoError make(std::string_view path, OsError error) {
    return FileIoError{std::string(path), error};
  }
  std::string message() const;
};

// A mapped file found shorter than its mapping: cut by another program since it was
// mapped. Shown as "{path}: file shrank from {mapped} to {now} bytes since the table was
// opened".
struct ShrunkFile {
  std::string path;
  std::uint64_t mapped = 0;
  std::uint64_t now = 0;
  std::string message() const;
};

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// The bytes of one file, read-only: an empty range for an empty file, otherwise a
// shared read-only mapping of the whole file. Because it is shared, in-place changes to
// the file show through it; a file replaced by rename does not (the mapping keeps the
// old file). A mapped buffer keeps the file's descriptor, so that readers can ask
// whether another program cut the file short (check_size) before they touch its pages.
// Any thread may read it.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& other) noexcept;
  Buffer& operator=(Buffer&& other) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Takes over `fd`: kept by a mapped buffer, closed otherwise. `path` names the file
  // in check_size's error.
  static Result<Buffer, OsError> from_file(Fd fd, std::string path = {});
  // Opens `path` read-only and maps it; errors name the path.
  static Result<Buffer, FileIoError> open(const std::string& path);

  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool mapped() const { return data_ != nullptr; }

  // Lets the kernel drop the mapped pages; they are read back from the file when
  // touched again. Never fails; safe while other threads read. With `touched`, only the
  // pages under its part inside this buffer (none when they do not meet).
  void drop_pages(std::span<const std::uint8_t> touched = {}) const;

  // Fails when the file no longer backs every mapped byte: a mapped page past the end of
  // a file cut short raises SIGBUS when touched, so a read that needs a range asks
  // first. A file whose size cannot be queried counts as whole.
  Status<ShrunkFile> check_size() const;

  // Copies `part` (REQUIRES: inside bytes()) to `to` with positioned reads of the file
  // instead of through the mapping. A long copy from pages that are not in memory then
  // goes through the kernel's read-ahead rather than one fault per few pages, and never
  // touches a page past the end of a file cut short: a short read fails instead.
  Status<ShrunkFile> read_into(std::span<const std::uint8_t> part, std::uint8_t* to) const;

 private:
  Buffer(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();

  const std::uint8_t* data_ = nullptr;  // null for the empty buffer
  std::size_t size_ = 0;
  Fd fd_;             // the mapped file (none for the empty buffer)
  std::string path_;  // for errors
};

// Numbers the temporary files of write_atomic; shared by every thread of the process.
extern std::atomic<std::uint64_t> write_atomic_seq;

// The undo log of a flush running on this thread (see journal.hpp): every change that
// the file helpers below make to an existing table file is first announced to it, so
// that it can save what the change overwrites. Writes into hidden temporaries are not
// announced as changes; the log itself decides which files it keeps.
class UndoLog {
 public:
  virtual ~UndoLog() = default;
  // Before `length` bytes at `offset` of the open file `fd` are overwritten, or (with
  // length 0) before its size changes.
  virtual Status<OsError> before_change(int fd, std::uint64_t offset, std::uint64_t length) = 0;
  // Before the file at `path` is replaced by a rename or removed.
  virtual Status<OsError> before_replace(const std::string& path) = 0;
  // Before a file is created at `path` where none may be; one that is there is changed
  // through before_change instead.
  virtual Status<OsError> before_create(const std::string& path) = 0;
  // The size up to which the log saves the bytes a change of the open file `fd`
  // overwrites (its size when the flush first changed it); none when the log does not
  // keep that file. A writer weighs by it what a change in place costs.
  virtual Result<std::optional<std::uint64_t>, OsError> saved_up_to(int fd) = 0;
};

// The undo log of this thread's flush, or null.
UndoLog* undo_log();
// UndoLog::saved_up_to of this thread's undo log; none without one.
Result<std::optional<std::uint64_t>, OsError> undo_saved_up_to(int fd);

// Makes `log` this thread's undo log while it lives; the previous one comes back after.
class UndoScope {
 public:
  explicit UndoScope(UndoLog* log);
  UndoScope(const UndoScope&) = delete;
  UndoScope& operator=(const UndoScope&) = delete;
  ~UndoScope();

 private:
  UndoLog* previous_;
};

// Announces a change of `length` bytes at `offset` of `fd` (0: of its size only) to this
// thread's undo log, when there is one. A file cut to n bytes changes n .. its end:
// kTillEnd bytes from n.
Status<OsError> before_change(int fd, std::uint64_t offset, std::uint64_t length);
inline constexpr std::uint64_t kTillEnd = UINT64_MAX / 2;
// Announces that a file may be created at `path` (see UndoLog::before_create).
Status<OsError> before_create(const std::string& path);

// Renames `from` over `to`, after telling this thread's undo log that `to` is replaced.
Status<OsError> replace_file(const std::string& from, const std::string& to);
// Removes the file `path`, after telling this thread's undo log.
Status<OsError> remove_file(const std::string& path);

// Replaces `target` by a file holding `bytes`: written to a new hidden temporary beside
// it (never an existing file, never through a symbolic link), given the permission bits
// of the file it replaces, then renamed over it. On failure the temporary is removed and
// the target is untouched. No fsync.
Status<OsError> write_atomic(const std::string& target, std::span<const std::uint8_t> bytes);
// The same with the temporary's `size` bytes written by fill(fd) (its blocks allocated
// first when large).
Status<OsError> write_atomic_with(const std::string& target, std::uint64_t size,
                                  const std::function<Status<OsError>(int fd)>& fill);
inline Status<OsError> write_atomic(const std::string& target, std::string_view bytes) {
  return write_atomic(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                        bytes.size()));
}

// The temporary name write_atomic uses for `target` with sequence number `seq`.
std::string temporary_path(std::string_view target, std::uint64_t seq);

// The process id in a temporary name of write_atomic (".{name}.tavorine-tmp-{pid}-{seq}",
// the last component only); none for any other name.
std::optional<std::int32_t> temporary_owner(std::string_view file_name);

// Removes the temporaries of write_atomic in `dir` (regular files only, not recursing)
// whose process is gone: what a writer killed between writing a temporary and renaming
// it leaves behind. Those of live processes, this one included, stay. Best effort: a
// directory or file that cannot be read or removed is passed over.
void sweep_orphan_temporaries(const std::string& dir);

// Opens an existing file to read it (`flags`: O_RDONLY or O_RDWR, with O_NOFOLLOW where a
// link must not be followed), refusing anything but a regular file: never waiting on a
// FIFO planted in its place (opened without blocking) and never reading a device, which
// may feed bytes without end. The refusal is the error text::not_regular_error gives.
// The descriptor returned blocks as a plain one does.
Result<Fd, OsError> open_regular(const std::string& path, int flags = O_RDONLY);
// The same for `name` inside the directory open at `dir_fd`.
Result<Fd, OsError> open_regular_at(int dir_fd, const std::string& name, int flags = O_RDONLY);
// The whole of a regular file (opened as open_regular does), at most `limit` bytes.
Result<std::vector<std::uint8_t>, OsError> read_regular(const std::string& path, std::size_t limit = SIZE_MAX);

// Opens an existing regular table file read-write for positioned in-place writes. A
// symbolic link as the last component is refused, so a planted link cannot redirect
// the patch outside the table.
Result<Fd, FileIoError> open_for_patch(const std::string& path);

// Writes all of `bytes` at `offset` with positioned writes (retrying short writes and
// interruptions), after announcing the change to this thread's undo log.
Status<OsError> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// The same without the announcement: for the undo log's own writes.
Status<OsError> pwrite_untracked(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);
// pwrite_all of `pieces` laid end to end from `offset`, written from where they are with
// vectored writes instead of being copied into one buffer first.
Status<OsError> pwrite_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset);

// Allocates the blocks of bytes offset .. offset + length - 1 (lengthening the file to
// them) ahead of a large write there: writing into allocated blocks spares the file
// system its block-by-block allocation, a third of the time of a big write. True when it
// did; where the file system refuses, the write that follows goes on as it would have and
// reports what fails.
bool allocate_ahead(int fd, std::uint64_t offset, std::uint64_t length);

// Reads up to `out.size()` bytes at `offset`; fewer only at end of file.
Result<std::size_t, OsError> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset);

// Advises the whole 2 MiB pages inside a large region of fresh memory onto huge pages
// (advice only: nothing changes where the kernel declines). For the large vectors that a
// column read or a buffered column fills once, front to back.
void advise_huge_pages(void* data, std::size_t bytes);
// Maps the pages of a region of 64 KiB or more of fresh memory about to be written whole
// in one call, instead of one page fault per page as the writes reach them (a 3.2 MB
// copy into fresh memory took 0.58 ms so against 0.93 ms faulting). Advice only:
// nothing changes where the kernel declines.
void populate_for_writing(void* data, std::size_t bytes);

}  // namespace tavorine::datafile
