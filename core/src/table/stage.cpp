// Where a table's files are written: in memory (MemorySink, MemoryFiles), or staged
// beside their targets in the table directory (StagedTable) and renamed into place.
#include "table/internal/staging.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "table/lockfile.hpp"
#include "values/flushgate.hpp"

namespace tavorine::table {

Status<TableCreateError> MemorySink::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, bytes.size(), &end) || end > bytes_.max_size()) {
    return fail(TableCreateError::io("a file of the table does not fit in memory"));
  }
  if (end > bytes_.size()) bytes_.resize(end, 0);
  if (!bytes.empty()) std::memcpy(bytes_.data() + offset, bytes.data(), bytes.size());
  return {};
}

Status<TableCreateError> FileSink::write_zeros(std::uint64_t offset, std::uint64_t length) {
  static constexpr std::array<std::uint8_t, 64 << 10> kZeros{};
  std::uint64_t end = 0;
  if (__builtin_add_overflow(offset, length, &end)) return fail(TableCreateError::io("a file of the table is too large"));
  for (std::uint64_t at = offset; at < end;) {
    const std::uint64_t n = std::min<std::uint64_t>(kZeros.size(), end - at);
    TV_CHECK(write_at(at, std::span<const std::uint8_t>(kZeros).first(n)));
    at += n;
  }
  return {};
}

Status<TableCreateError> FileSink::write_pieces(std::uint64_t offset,
                                                std::span<const std::span<const std::uint8_t>> pieces) {
  for (const auto& piece : pieces) {
    TV_CHECK(write_at(offset, piece));
    offset += piece.size();
  }
  return {};
}

Status<TableCreateError> MemorySink::read_at(std::uint64_t offset, std::span<std::uint8_t> out) {
  const std::uint64_t have = offset < bytes_.size() ? std::min<std::uint64_t>(bytes_.size() - offset, out.size()) : 0;
  if (have != 0) std::memcpy(out.data(), bytes_.data() + offset, have);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(have), out.end(), 0);
  return {};
}

CreateResult<FileSink*> MemoryFiles::open_file(const std::string& name) {
  for (auto& [n, sink] : files_) {
    if (n == name) return &sink;
  }
  return &files_.emplace_back(name, MemorySink()).second;
}

std::optional<std::vector<std::uint8_t>> MemoryFiles::take(const std::string& name) {
  for (auto& [n, sink] : files_) {
    if (n == name) return std::move(sink.bytes());
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::vector<std::uint8_t>>> MemoryFiles::take_all() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  for (auto& [name, sink] : files_) out.emplace_back(name, std::move(sink.bytes()));
  files_.clear();
  return out;
}

bool is_data_file_name(std::string_view name) {
  constexpr std::string_view prefix = "table.f";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  auto digits = [](std::string_view& s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    s.remove_prefix(n);
    return n > 0;
  };
  if (!digits(name)) return false;
  if (name.empty() || name == "i") return true;
  if (!name.starts_with("_TSM")) return false;
  name.remove_prefix(4);
  return digits(name) && name.empty();
}

// A temporary file being written by a builder.
class TemporarySink final : public FileSink {
 public:
  TemporarySink(datafile::Fd fd, std::string temporary, std::string target)
      : fd(std::move(fd)), temporary(std::move(temporary)), target(std::move(target)) {
    struct statfs fs {};
    in_memory_ = ::fstatfs(this->fd.get(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
  }

  // Pages of zeros past everything written so far are not written: the file reads as
  // zeros there (its blocks reserved, or a hole), so the default cells of a new table of
  // many rows cost no writing, nor do those of the columns a staged manager gets later.
  // `finish` gives the file its whole length.
  Status<TableCreateError> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
    const std::uint64_t end = offset + bytes.size();
    length_ = std::max(length_, end);
    if (offset < written_) return write_run(offset, bytes);
    written_ = end;
    std::size_t at = 0;
    while (at < bytes.size()) {
      while (at < bytes.size() && zero_page(offset, bytes, at)) at = page_end(offset, bytes, at);
      const std::size_t start = at;
      while (at < bytes.size() && !zero_page(offset, bytes, at)) at = page_end(offset, bytes, at);
      if (at > start) TV_CHECK(write_run(offset + start, bytes.subspan(start, at - start)));
    }
    return {};
  }

  // Pieces past everything written so far go out in vectored writes, zero pages too (the
  // pieces are a window's cells, which have few).
  Status<TableCreateError> write_pieces(std::uint64_t offset,
                                        std::span<const std::span<const std::uint8_t>> pieces) override {
    std::uint64_t length = 0;
    for (const auto& piece : pieces) length += piece.size();
    if (offset < written_) return FileSink::write_pieces(offset, pieces);
    length_ = std::max(length_, offset + length);
    written_ = offset + length;
    reserve_for(offset, length);
    if (auto written = datafile::pwrite_pieces(fd.get(), pieces, offset); !written) {
      return fail(TableCreateError::os(temporary, written.error().code));
    }
    return {};
  }

  Status<TableCreateError> write_zeros(std::uint64_t offset, std::uint64_t length) override {
    std::uint64_t end = 0;
    if (offset < written_ || __builtin_add_overflow(offset, length, &end)) return FileSink::write_zeros(offset, length);
    length_ = std::max(length_, end);
    written_ = end;
    return {};
  }

  // The file at its whole length, zeros past the last bytes written.
  Status<TableCreateError> finish() {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(TableCreateError::os(temporary, errno));
    if (static_cast<std::uint64_t>(st.st_size) < length_ && ::ftruncate(fd.get(), static_cast<off_t>(length_)) != 0) {
      return fail(TableCreateError::os(temporary, errno));
    }
    return {};
  }

  void expect_length(std::uint64_t length) override { expected_ = length; }

  Status<TableCreateError> read_at(std::uint64_t offset, std::span<std::uint8_t> out) override {
    auto got = datafile::pread_full(fd.get(), out, offset);
    if (!got) return fail(TableCreateError::os(temporary, got.error().code));
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(*got), out.end(), 0);
    return {};
  }

  datafile::Fd fd;
  std::string temporary;
  std::string target;

 private:
  static constexpr std::uint64_t kPage = 4096;
  // The blocks of a large write past the end written so far are allocated first.
  static constexpr std::uint64_t kReserveFrom = std::uint64_t{256} << 10;

  Status<TableCreateError> write_run(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    reserve_for(offset, bytes.size());
    if (auto written = datafile::pwrite_all(fd.get(), bytes, offset); !written) {
      return fail(TableCreateError::os(temporary, written.error().code));
    }
    return {};
  }

  // The blocks of a write of `length` bytes at `offset`, allocated before it.
  void reserve_for(std::uint64_t offset, std::uint64_t length) {
    reserve(offset, length);
    // The first bytes that are not zeros allocate the whole file: written in windows, it
    // would otherwise get its blocks only when the rename into place forces them out, and
    // the next sync of the file system waits for all of it. A file of zeros stays a hole.
    if (expected_ > reserved_ && length >= kReserveFrom) reserve(reserved_, expected_ - reserved_);
  }

  // A file system in memory allocates nothing lazily: reserved pages would only be
  // zeroed before the writes fill them, and holes left for later cells stay free.
  void reserve(std::uint64_t offset, std::uint64_t length) {
    if (in_memory_ || length < kReserveFrom || offset + length <= reserved_) return;
    if (datafile::allocate_ahead(fd.get(), offset, length)) reserved_ = offset + length;
  }

  // Where the page of the file that holds bytes[at] ends, within bytes.
  static std::size_t page_end(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::uint64_t next = (offset + at) / kPage * kPage + kPage;
    return static_cast<std::size_t>(std::min<std::uint64_t>(next - offset, bytes.size()));
  }

  // Whether the bytes of that page are all zero. Data shows in its first bytes almost
  // always; a page of zeros is checked whole with no branch inside, so that the compiler
  // vectorizes the test.
  static bool zero_page(std::uint64_t offset, std::span<const std::uint8_t> bytes, std::size_t at) {
    const std::size_t stop = page_end(offset, bytes, at);
    const std::size_t first = std::min<std::size_t>(stop - at, 16);
    for (std::size_t k = 0; k < first; ++k) {
      if (bytes[at + k] != 0) return false;
    }
    std::uint8_t any = 0;
    for (std::size_t k = at + first; k < stop; ++k) any |= bytes[k];
    return any == 0;
  }

  bool in_memory_ = false;
  std::uint64_t reserved_ = 0;
  std::uint64_t expected_ = 0;  // the length the builder announced
  std::uint64_t written_ = 0;  // the end of the bytes given past which the file is untouched
  std::uint64_t length_ = 0;   // the end of the bytes given, zeros included
};

StagedTable::StagedTable() = default;

StagedTable::~StagedTable() {
  for (const auto& s : staged_) (void)::unlink(s.temporary.c_str());
  // A directory this creation made stays only when the table was written.
  for (auto it = created_dirs_.rbegin(); it != created_dirs_.rend(); ++it) (void)::rmdir(it->c_str());
}

Status<TableCreateError> StagedTable::open(const std::string& dir) {
  dir_ = dir;
  std::vector<std::string> missing;
  std::filesystem::path p(dir);
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(TableCreateError::os(p.string(), errno));
    missing.push_back(p.string());
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return fail(TableCreateError::os(*it, errno));
    created_dirs_.push_back(*it);
  }
  return {};
}

Status<TableCreateError> StagedTable::stage_bytes(const std::string& name, std::span<const std::uint8_t> bytes) {
  FileSink& sink = *TV_TRY(open_file(name));
  TV_CHECK(sink.write_at(0, bytes));
  return close_files();
}

CreateResult<FileSink*> StagedTable::open_file(const std::string& name) {
  for (auto& open : open_) {
    if (open->target == path_of(name)) return open.get();
  }
  const std::string target = path_of(name);
  auto [fd, temporary] = TV_TRY(new_temporary(target));
  names_.insert(name);
  return open_.emplace_back(std::make_unique<TemporarySink>(std::move(fd), std::move(temporary), target)).get();
}

Status<TableCreateError> StagedTable::close_files() {
  std::vector<std::unique_ptr<TemporarySink>> open = std::move(open_);
  open_.clear();
  for (auto& sink : open) {
    TV_CHECK(sink->finish());
    TV_CHECK(finish_temporary(std::move(sink->fd), sink->temporary, sink->target));
  }
  return {};
}

Status<TableCreateError> StagedTable::stage_existing(const std::string& name, const std::string& source) {
  const std::string target = path_of(name);
  names_.insert(name);
  if (source == target) return {};
  auto [fd, temporary] = TV_TRY(new_temporary(target));
  // A hard link costs nothing; file systems without links get a copy.
  fd = datafile::Fd();
  (void)::unlink(temporary.c_str());
  if (::link(source.c_str(), temporary.c_str()) == 0) return {};
  fd = TV_TRY(new_temporary_at(temporary));
  datafile::Fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.valid()) return fail(TableCreateError::os(source, errno));
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, fd.get(), nullptr, 1 << 30, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(TableCreateError::os(temporary, errno));
    }
  }
  return finish_temporary(std::move(fd), temporary, target);
}

Result<std::vector<std::string>, TableCreateError> StagedTable::commit(std::span<const std::uint8_t> table_dat) {
  TV_CHECK(stage_bytes("table.dat", table_dat));
  std::vector<std::string> paths;
  const auto gate = flushgate::gate(dir_);
  std::unique_lock<flushgate::Gate> hold(*gate);
  for (auto& s : staged_) {
    if (auto placed = datafile::replace_file(s.temporary, s.target); !placed) {
      return fail(TableCreateError::os(s.target, placed.error().code));
    }
    s.temporary.clear();
  }
  staged_.clear();
  created_dirs_.clear();
  for (const auto& name : names_) paths.push_back(path_of(name));
  remove_stale();
  struct stat st {};
  if (::stat(path_of("table.lock").c_str(), &st) != 0) {
    (void)lockfile::posix::attach(dir_, 5, lockfile::LockMode::Auto, true);
  }
  return paths;
}

Result<std::pair<datafile::Fd, std::string>, TableCreateError> StagedTable::new_temporary(const std::string& target) {
  for (;;) {
    std::string temporary = datafile::temporary_path(target, datafile::write_atomic_seq.fetch_add(1));
    datafile::Fd fd(::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.valid()) {
      staged_.push_back({temporary, target});
      if (!target.ends_with("/table.dat")) {
        auto dat = std::find_if(staged_.begin(), staged_.end(), [](const Staged& s) { return s.target.ends_with("/table.dat"); });
        if (dat != staged_.end() && dat + 1 != staged_.end()) std::iter_swap(dat, staged_.end() - 1);
      }
      return std::pair{std::move(fd), std::move(temporary)};
    }
    if (errno != EEXIST) return fail(TableCreateError::os(temporary, errno));
  }
}

Result<datafile::Fd, TableCreateError> StagedTable::new_temporary_at(const std::string& temporary) {
  datafile::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(TableCreateError::os(temporary, errno));
  return fd;
}

Status<TableCreateError> StagedTable::finish_temporary(datafile::Fd fd, const std::string& temporary, const std::string& target) {
  struct stat old {};
  if (::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode) && ::fchmod(fd.get(), old.st_mode & 0777) != 0) {
    return fail(TableCreateError::os(temporary, errno));
  }
  if (::close(fd.release()) != 0) return fail(TableCreateError::os(temporary, errno));
  return {};
}

void StagedTable::remove_stale() const {
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (is_data_file_name(name) && !names_.contains(std::string(name))) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)datafile::remove_file(path_of(name));
}

Status<TableCreateError> stage_manager(StagedTable& staged, ManagerFiles& files) {
  for (auto& [name, bytes] : files.files) {
    TV_CHECK(staged.stage_bytes(name, bytes));
    std::vector<std::uint8_t>().swap(bytes);
  }
  for (const auto& [name, source] : files.kept) TV_CHECK(staged.stage_existing(name, source));
  if (files.write) {
    TV_CHECK(files.write(staged));
    TV_CHECK(staged.close_files());
  }
  return {};
}

}  // namespace tavorine::table
