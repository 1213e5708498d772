#include "values/datafile.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "panic.hpp"
#include "text.hpp"

namespace tavorine::datafile {

std::atomic<std::uint64_t> write_atomic_seq{0};

std::string OsError::message() const { return text::os_error(code); }

std::string ShrunkFile::message() const {
  return fmt::format("{}: file shrank from {} to {} bytes since the table was opened", text::lossy_utf8(path),
                     mapped, now);
}

std::string FileIoError::message() const {
  return fmt::format("{}: {}", text::lossy_utf8(path), error.message());
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

OsError last_error() { return OsError{errno}; }

// The size of a regular file; any other kind is refused (a FIFO or a device has no size
// to map, and reading one may never end).
Result<std::uint64_t, OsError> file_size(int fd) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_SIZE | STATX_TYPE, &st) == 0) {
    if (!S_ISREG(st.stx_mode)) return fail(OsError{text::not_regular_error(st.stx_mode)});
    return st.stx_size;
  }
  if (errno != ENOSYS) return fail(last_error());
  struct stat fallback {};
  if (::fstat(fd, &fallback) != 0) return fail(last_error());
  if (!S_ISREG(fallback.st_mode)) return fail(OsError{text::not_regular_error(fallback.st_mode)});
  return static_cast<std::uint64_t>(fallback.st_size);
}

// The page-aligned range covering [addr, addr + len).
void advise(const std::uint8_t* addr, std::size_t len, int advice) {
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(addr);
  const std::uintptr_t aligned = start - start % page;
  (void)::madvise(reinterpret_cast<void*>(aligned), len + (start - aligned), advice);
}

}  // namespace

void populate_for_writing([[maybe_unused]] void* data, [[maybe_unused]] std::size_t bytes) {
#ifdef MADV_POPULATE_WRITE
  // Linux 5.14 and later; an older kernel refuses the advice and the pages fault in as
  // they are written.
  constexpr std::size_t kPopulatedBytes = std::size_t{64} << 10;
  if (bytes >= kPopulatedBytes) advise(static_cast<const std::uint8_t*>(data), bytes, MADV_POPULATE_WRITE);
#endif
}

void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

namespace {

// Splits a target path into its directory and the name shown in the temporary's name.
struct TargetParts {
  std::string dir;
  std::string name;
};

TargetParts split_target(std::string_view target) {
  std::string_view path = target;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string dir;
  if (slash == std::string_view::npos) {
    dir = ".";  // a bare name lives in the current directory
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir = std::string(path.substr(0, slash));
  }
  std::string name = (last.empty() || last == "." || last == "..") ? std::string("file")
                                                                   : text::lossy_utf8(last);
  return {std::move(dir), std::move(name)};
}

std::string temporary_in(const TargetParts& parts, std::uint64_t seq) {
  const char* sep = parts.dir.back() == '/' ? "" : "/";
  return fmt::format("{}{}.{}.tavorine-tmp-{}-{}", parts.dir, sep, parts.name, ::getpid(), seq);
}

// Fills the new temporary: its contents, then the replaced file's permission bits (when
// there is one), then close.
Status<OsError> fill_temporary(Fd fd, const std::string& target, std::uint64_t size,
                               const std::function<Status<OsError>(int)>& fill) {
  // The blocks of a large file are allocated at once, not as each write reaches them.
  constexpr std::uint64_t kAllocatedFrom = std::uint64_t{1} << 20;
  if (size >= kAllocatedFrom) (void)allocate_ahead(fd.get(), 0, size);
  TV_CHECK(fill(fd.get()));
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(fd.get(), old.st_mode & 0777) != 0) return fail(last_error());
  }
  if (::close(fd.release()) != 0) return fail(last_error());
  return {};
}

}  // namespace

Buffer::Buffer(Buffer&& other) noexcept
    : data_(other.data_), size_(other.size_), fd_(std::move(other.fd_)), path_(std::move(other.path_)) {
  other.data_ = nullptr;
  other.size_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = other.data_;
    size_ = other.size_;
    fd_ = std::move(other.fd_);
    path_ = std::move(other.path_);
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

Buffer::~Buffer() { unmap(); }

void Buffer::unmap() {
  if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
  fd_ = Fd();
}

// The mapping covers the file as it was when mapped. A program that cuts the file short
// afterwards leaves mapped pages with nothing behind them, and touching one raises SIGBUS.
// Readers therefore call check_size before each read that needs a range of the file;
// what remains is a file cut between that check and the read's last touch of a page,
// which still ends the process: no signal handler is installed, since a process-wide
// SIGBUS handler would be shared with the host program and cannot tell our mappings'
// faults from its own.
Result<Buffer, OsError> Buffer::from_file(Fd fd, std::string path) {
  const std::uint64_t first = TV_TRY(file_size(fd.get()));
  if (first == 0) return Buffer();  // an empty file cannot be mapped
  const std::uint64_t size = TV_TRY(file_size(fd.get()));
  if (size == 0) return Buffer();
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ||
      size > std::numeric_limits<std::size_t>::max()) {
    return fail(OsError{EINVAL});
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return fail(last_error());
  Buffer buffer(static_cast<const std::uint8_t*>(map), static_cast<std::size_t>(size));
  advise(buffer.data_, buffer.size_, MADV_SEQUENTIAL);
  buffer.fd_ = std::move(fd);
  buffer.path_ = std::move(path);
  return buffer;
}

Status<ShrunkFile> Buffer::check_size() const {
  if (data_ == nullptr || !fd_.valid()) return {};
  // The end of the file, asked of the descriptor's offset: half the cost of an fstat,
  // which a loop of one-cell reads pays once a cell. Nothing else reads the descriptor
  // at its offset (reads are positioned).
  const off_t end = ::lseek(fd_.get(), 0, SEEK_END);
  if (end < 0) return {};
  const auto now = static_cast<std::uint64_t>(end);
  if (now >= size_) return {};
  return fail(ShrunkFile{path_, size_, now});
}

Status<ShrunkFile> Buffer::read_into(std::span<const std::uint8_t> part, std::uint8_t* to) const {
  if (part.empty()) return {};
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  const auto at = reinterpret_cast<std::uintptr_t>(part.data());
  // A part outside the mapping is a caller's mistake; refuse rather than read elsewhere.
  TV_ASSERT(data_ != nullptr && at >= begin && part.size() <= size_ - (at - begin));
  const std::uint64_t offset = at - begin;
  const auto got = pread_full(fd_.get(), std::span(to, part.size()), offset);
  if (!got) {
    // The file cannot be read (an I/O error): the mapping gives what the kernel can.
    std::memcpy(to, part.data(), part.size());
    return {};
  }
  if (*got < part.size()) return fail(ShrunkFile{path_, size_, offset + *got});
  return {};
}

Result<Buffer, FileIoError> Buffer::open(const std::string& path) {
  auto fd = open_regular(path);
  if (!fd) return fail(FileIoError::make(path, fd.error()));
  auto buffer = from_file(std::move(*fd), path);
  if (!buffer) return fail(FileIoError::make(path, buffer.error()));
  return std::move(*buffer);
}

void Buffer::drop_pages(std::span<const std::uint8_t> touched) const {
  if (data_ == nullptr) return;
  if (touched.empty()) {
    advise(data_, size_, MADV_DONTNEED);
    return;
  }
  // Compared as addresses: the span may lie in another buffer or none.
  const auto begin = reinterpret_cast<std::uintptr_t>(data_);
  const std::uintptr_t from = std::max(reinterpret_cast<std::uintptr_t>(touched.data()), begin);
  const std::uintptr_t to = std::min(reinterpret_cast<std::uintptr_t>(touched.data()) + touched.size(), begin + size_);
  if (from < to) advise(data_ + (from - begin), to - from, MADV_DONTNEED);
}

std::string temporary_path(std::string_view target, std::uint64_t seq) {
  return temporary_in(split_target(target), seq);
}

std::optional<std::int32_t> temporary_owner(std::string_view file_name) {
  constexpr std::string_view kMarker = ".tavorine-tmp-";
  const auto marker = file_name.rfind(kMarker);
  // A leading dot, a target name of at least one byte, then the marker.
  if (file_name.size() < 2 || file_name[0] != '.' || marker == std::string_view::npos || marker < 2) {
    return std::nullopt;
  }
  const std::string_view rest = file_name.substr(marker + kMarker.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return std::nullopt;
  const auto all_digits = [](std::string_view digits) {
    return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
  };
  const std::string_view pid = rest.substr(0, dash);
  if (!all_digits(pid) || !all_digits(rest.substr(dash + 1)) || pid.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : pid) value = value * 10 + (c - '0');
  if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

void sweep_orphan_temporaries(const std::string& dir) {
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return;
  const int listing_fd = ::dup(dir_fd.get());
  if (listing_fd < 0) return;
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return;
  }
  const pid_t self = ::getpid();
  std::vector<std::string> orphans;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    const auto owner = temporary_owner(name);
    if (!owner || *owner == self) continue;
    // Signal 0 tests only; a process we may not signal (EPERM) is alive.
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    orphans.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : orphans) (void)::unlinkat(dir_fd.get(), name.c_str(), 0);
}

namespace {
thread_local UndoLog* this_thread_undo = nullptr;
}  // namespace

UndoLog* undo_log() { return this_thread_undo; }

UndoScope::UndoScope(UndoLog* log) : previous_(this_thread_undo) { this_thread_undo = log; }
UndoScope::~UndoScope() { this_thread_undo = previous_; }

Status<OsError> before_change(int fd, std::uint64_t offset, std::uint64_t length) {
  if (this_thread_undo == nullptr) return {};
  return this_thread_undo->before_change(fd, offset, length);
}

Result<std::optional<std::uint64_t>, OsError> undo_saved_up_to(int fd) {
  if (this_thread_undo == nullptr) return std::optional<std::uint64_t>{};
  return this_thread_undo->saved_up_to(fd);
}

Status<OsError> before_create(const std::string& path) {
  if (this_thread_undo == nullptr) return {};
  return this_thread_undo->before_create(path);
}

Status<OsError> replace_file(const std::string& from, const std::string& to) {
  if (this_thread_undo != nullptr) TV_CHECK(this_thread_undo->before_replace(to));
  if (::rename(from.c_str(), to.c_str()) != 0) return fail(last_error());
  return {};
}

Status<OsError> remove_file(const std::string& path) {
  if (this_thread_undo != nullptr) TV_CHECK(this_thread_undo->before_replace(path));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(last_error());
  return {};
}

Status<OsError> write_atomic(const std::string& target, std::span<const std::uint8_t> bytes) {
  return write_atomic_with(target, bytes.size(), [&](int fd) { return pwrite_all(fd, bytes, 0); });
}

Status<OsError> write_atomic_with(const std::string& target, std::uint64_t size,
                                  const std::function<Status<OsError>(int fd)>& fill) {
  const TargetParts parts = split_target(target);
  std::string temporary;
  Fd fd;
  // A leftover or planted file under the next name is never reused or truncated: the
  // temporary must be a file this call created.
  for (;;) {
    temporary = temporary_in(parts, write_atomic_seq.fetch_add(1));
    fd = Fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) break;
    if (errno != EEXIST) return fail(last_error());
  }
  Status<OsError> done = fill_temporary(std::move(fd), target, size, fill);
  if (done) done = replace_file(temporary, target);
  if (!done) (void)::unlink(temporary.c_str());
  return done;
}

Result<Fd, OsError> open_regular_at(int dir_fd, const std::string& name, int flags) {
  Fd fd(::openat(dir_fd, name.c_str(), flags | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_error());
  if (!S_ISREG(st.st_mode)) return fail(OsError{text::not_regular_error(st.st_mode)});
  // Reads and writes of a regular file ignore O_NONBLOCK; drop it anyway so the
  // descriptor behaves as a plain one for its users.
  (void)::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Result<Fd, OsError> open_regular(const std::string& path, int flags) {
  return open_regular_at(AT_FDCWD, path, flags);
}

Result<std::vector<std::uint8_t>, OsError> read_regular(const std::string& path, std::size_t limit) {
  const Fd fd = TV_TRY(open_regular(path));
  std::vector<std::uint8_t> bytes;
  std::uint8_t chunk[65536];
  for (;;) {
    const std::size_t want = std::min(sizeof chunk, limit - bytes.size());
    if (want == 0) return bytes;
    const ssize_t n = ::read(fd.get(), chunk, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) return bytes;
    bytes.insert(bytes.end(), chunk, chunk + n);
  }
}

Result<Fd, FileIoError> open_for_patch(const std::string& path) {
  auto fd = open_regular(path, O_RDWR | O_NOFOLLOW);
  if (!fd) return fail(FileIoError::make(path, fd.error()));
  return std::move(*fd);
}

Status<OsError> pwrite_all(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  TV_CHECK(before_change(fd, offset, bytes.size()));
  return pwrite_untracked(fd, bytes, offset);
}

Status<OsError> pwrite_untracked(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    // No byte written and no error: asking again would never end.
    if (n == 0) return fail(OsError{EIO});
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

Status<OsError> pwrite_pieces(int fd, std::span<const std::span<const std::uint8_t>> pieces, std::uint64_t offset) {
  std::uint64_t length = 0;
  for (const auto& piece : pieces) length += piece.size();
  TV_CHECK(before_change(fd, offset, length));
  std::array<iovec, 1024> batch{};
  std::size_t next = 0;       // the first piece not written whole
  std::size_t next_done = 0;  // its bytes written
  while (next < pieces.size()) {
    std::size_t n = 0;
    for (std::size_t k = next; k < pieces.size() && n < batch.size(); ++k) {
      const std::size_t skip = k == next ? next_done : 0;
      batch[n++] = iovec{const_cast<std::uint8_t*>(pieces[k].data() + skip), pieces[k].size() - skip};
    }
    const ssize_t wrote = ::pwritev(fd, batch.data(), static_cast<int>(n), static_cast<off_t>(offset));
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (wrote == 0) return fail(OsError{EIO});
    offset += static_cast<std::uint64_t>(wrote);
    // Past the pieces written whole, to the one the write ended in.
    auto left = static_cast<std::size_t>(wrote);
    while (next < pieces.size() && left >= pieces[next].size() - next_done) {
      left -= pieces[next].size() - next_done;
      ++next;
      next_done = 0;
    }
    next_done += left;
  }
  return {};
}

bool allocate_ahead(int fd, std::uint64_t offset, std::uint64_t length) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > static_cast<std::uint64_t>(INT64_MAX) - offset)
    return false;
  if (!before_change(fd, 0, 0)) return false;
  return ::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) == 0;
}

Result<std::size_t, OsError> pread_full(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n =
        ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

}  // namespace tavorine::datafile
