#include "table/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "table/internal/build.hpp"
#include "table/journal.hpp"
#include "table/table.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/datafile.hpp"
#include "values/json.hpp"

namespace tavorine::table {

PathError PathError::missing(std::string_view path) { return {Kind::Missing, no_table_text(path)}; }

namespace {

// Deeper trees than this are refused rather than walked with one descriptor per level.
constexpr int kMaxDepth = 64;

// Nearly every failure of a walk is Failed.
PathError failed(std::string text) { return PathError::failed(std::move(text)); }

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of a directory, read through a duplicate of its descriptor.
Result<std::vector<std::string>, int> list_names(int dirfd) {
  const int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return fail(errno);
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    const int e = errno;
    ::close(dup);
    return fail(e);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return fail(e);
  return names;
}

// ---- existence and deletion ------------------------------------------------------------

Status<int> remove_contents(int dirfd, int depth) {
  if (depth > kMaxDepth) return fail(ELOOP);
  auto names = list_names(dirfd);
  if (!names) return fail(names.error());
  for (const std::string& name : *names) {
    struct stat st;
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return fail(errno);
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(::openat(dirfd, name.c_str(), kDirFlags));
      if (!sub) return fail(errno);
      TV_CHECK(remove_contents(sub.get(), depth + 1));
      if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno);
    } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errno);
    }
  }
  return {};
}

std::string real_path(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return {};
  std::string out = real;
  std::free(real);
  return out;
}

// ---- copying ------------------------------------------------------------------------------

// Names a copy leaves out: hidden names (temporaries of atomic writes among them) and
// lock files.
bool left_out(std::string_view name) {
  return name.starts_with('.') || (name.size() >= 5 && name.ends_with(".lock"));
}

// Copies the bytes of `in` into `out`, through the kernel (reflinks or in-kernel copies
// where the file system offers them) and by reading and writing where it does not.
Status<int> copy_bytes(int in, int out) {
  bool kernel = true;
  std::vector<char> buffer;
  for (;;) {
    if (kernel) {
      const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
      if (n > 0) continue;
      if (n == 0) return {};
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP && errno != EPERM)
        return fail(errno);
      kernel = false;
      buffer.resize(std::size_t{1} << 20);
    }
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(errno);
      }
      done += w;
    }
  }
}

// The row count of table.dat: an AipsIO stream (magic 0xBEBEBEBE, object length, the
// type name "Table", the version) with the count right behind the header, 4 bytes in
// version 2 and 8 in version 3, big-endian.
constexpr std::size_t kRowCountOffset = 21;

Status<std::string> write_row_count(int fd, std::uint64_t nrow) {
  std::array<unsigned char, kRowCountOffset + 8> head{};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got < 0) return fail(text::os_error(errno));
  static constexpr unsigned char kHeader[] = {0xBE, 0xBE, 0xBE, 0xBE};
  static constexpr unsigned char kType[] = {0, 0, 0, 5, 'T', 'a', 'b', 'l', 'e'};
  if (static_cast<std::size_t>(got) < kRowCountOffset + 4 || !std::equal(kHeader, kHeader + 4, head.begin()) ||
      !std::equal(kType, kType + 9, head.begin() + 8))
    return fail(std::string("not a table.dat of a Table object"));
  const auto version = byte_order::load_big<std::uint32_t>(head.data() + kRowCountOffset - 4);
  std::size_t width = 0;
  if (version == 2) {
    if (nrow > UINT32_MAX) return fail(fmt::format("{} rows do not fit a version 2 table.dat", nrow));
    width = 4;
  } else if (version == 3) {
    if (static_cast<std::size_t>(got) < kRowCountOffset + 8) return fail(std::string("table.dat is cut short"));
    width = 8;
  } else {
    return fail(fmt::format("unknown table.dat version {}", version));
  }
  std::array<unsigned char, 8> field{};
  byte_order::store_unsigned(field.data(), width, nrow, true);
  if (::pwrite(fd, field.data(), width, kRowCountOffset) != static_cast<ssize_t>(width))
    return fail(text::os_error(errno));
  return {};
}

struct Copier {
  std::string (*quote)(std::string_view) = text::quoted;

  // Copies the directory open at `from` (path `spath`) into the empty directory open at
  // `to` (path `dpath`), then repairs the copy's row count when it holds a table.
  Status<PathError> tree(int from, int to, const std::string& spath, const std::string& dpath, int depth) {
    if (depth > kMaxDepth) return fail(failed(fmt::format("cannot read {}: {}", quote(spath), text::os_error(ELOOP))));
    auto names = list_names(from);
    if (!names) return fail(failed(fmt::format("cannot read {}: {}", quote(spath), text::os_error(names.error()))));
    for (const std::string& name : *names) {
      if (left_out(name)) continue;
      const std::string target_name = text::lossy_utf8(name);
      const std::string target = join(dpath, target_name);
      struct stat st;
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(failed(text::os_error(errno)));
      if (S_ISREG(st.st_mode)) {
        // Checked again on the opened file: one swapped for a FIFO since is not waited on.
        auto opened = datafile::open_regular_at(from, name, O_RDONLY | O_NOFOLLOW);
        if (!opened)
          return fail(failed(fmt::format("cannot copy to {}: {}", quote(target), opened.error().message())));
        const datafile::Fd in = std::move(*opened);
        Fd out(::openat(to, target_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        st.st_mode & 0777));
        if (!out) return fail(failed(fmt::format("cannot copy to {}: {}", quote(target), text::os_error(errno))));
        auto copied = copy_bytes(in.get(), out.get());
        if (copied && ::fchmod(out.get(), st.st_mode & 07777) != 0) copied = fail(errno);
        if (!copied)
          return fail(failed(fmt::format("cannot copy to {}: {}", quote(target), text::os_error(copied.error()))));
      } else if (S_ISDIR(st.st_mode)) {
        Fd sub_from(::openat(from, name.c_str(), kDirFlags));
        if (!sub_from)
          return fail(failed(fmt::format("cannot read {}: {}", quote(join(spath, name)), text::os_error(errno))));
        if (::mkdirat(to, target_name.c_str(), 0777) != 0)
          return fail(failed(fmt::format("cannot create {}: {}", quote(target), text::os_error(errno))));
        Fd sub_to(::openat(to, target_name.c_str(), kDirFlags));
        if (!sub_to) return fail(failed(fmt::format("cannot create {}: {}", quote(target), text::os_error(errno))));
        TV_CHECK(tree(sub_from.get(), sub_to.get(), join(spath, name), target, depth + 1));
      }
      // Symbolic links, pipes, sockets and devices are not copied.
    }
    return repair(from, to, spath, dpath);
  }

  // Without table.lock the copy would fall back to the row count of its table.dat, which
  // lags behind when another process grew the table: the current count is written in.
  Status<PathError> repair(int from, int to, const std::string& spath, const std::string& dpath) {
    struct stat st;
    if (::fstatat(from, "table.dat", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return {};
    const auto refuse = [&](std::string_view why) {
      return fail(failed(fmt::format("cannot write the row count of {}: {}", quote(join(dpath, "table.dat")), why)));
    };
    auto opened = Table::open(spath, true);
    if (!opened) return refuse(opened.error().message());
    Fd dat(::openat(to, "table.dat", O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (!dat) return refuse(text::os_error(errno));
    if (auto written = write_row_count(dat.get(), opened->nrow()); !written) return refuse(written.error());
    return {};
  }
};

// The subtable references of both keyword sets, each record's fields in order and
// nested records depth first.
void collect_references(const types::TableRecord& record, std::vector<std::string>& out) {
  for (std::size_t i = 0; i < record.size(); ++i) {
    const auto& value = record.values[i];
    if (const auto* nested = value.get_if<types::TableRecord>()) {
      collect_references(*nested, out);
    } else if (const auto* table = value.get_if<types::TablePath>()) {
      out.push_back(table->path);
    }
  }
}

bool has_dotdot(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string parent_of(std::string_view path) {
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

std::string_view base_of(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool inside_or_equal(std::string_view inner, std::string_view outer) {
  if (inner == outer) return true;
  if (outer == "/") return true;
  return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

// The canonical form of a path that may not exist yet: the real path of its deepest
// existing ancestor with the rest appended.
std::string canonical_new(const std::string& absolute) {
  std::string head = absolute;
  std::string rest;
  while (head != "/" && !head.empty()) {
    const std::string real = real_path(head);
    if (!real.empty()) return rest.empty() ? real : join(real, rest);
    const std::string name(base_of(head));
    rest = rest.empty() ? name : join(name, rest);
    head = parent_of(head);
  }
  return rest.empty() ? std::string("/") : "/" + rest;
}

// Creates the directory `path` (exclusively) after its missing parents, and opens it.
Result<Fd, PathError> create_dir(const std::string& path, std::string (*quote)(std::string_view)) {
  const std::string parent = parent_of(path);
  std::vector<std::string> chain;
  for (std::string p = parent; p != "/" && p != "." && !p.empty(); p = parent_of(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    chain.push_back(p);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST)
      return fail(failed(fmt::format("cannot create {}: {}", quote(*it), text::os_error(errno))));
  }
  Fd dir_parent(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string name(base_of(path));
  if (!dir_parent || ::mkdirat(dir_parent.get(), name.c_str(), 0777) != 0)
    return fail(failed(fmt::format("cannot create {}: {}", quote(path), text::os_error(errno))));
  Fd fd(::openat(dir_parent.get(), name.c_str(), kDirFlags));
  if (!fd) return fail(failed(fmt::format("cannot create {}: {}", quote(path), text::os_error(errno))));
  return fd;
}

}  // namespace

bool table_exists(std::string_view path) {
  const std::string dir(path);
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::stat(join(dir, "table.dat").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string no_table_text(std::string_view path) {
  const std::string given(path);
  struct stat st {};
  if (::stat(given.c_str(), &st) != 0) return fmt::format("Table {} does not exist", path);
  if (!S_ISDIR(st.st_mode)) return fmt::format("{} is not a table: it is not a directory", path);
  return fmt::format("{} is not a table: the directory holds no table.dat", path);
}

std::optional<std::string> creation_refusal(std::string_view path) {
  const std::string dir(path);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;  // missing, or left to the creation to report
  if (!S_ISDIR(st.st_mode)) return std::string("it exists and is not a directory");
  if (table_exists(dir)) return std::nullopt;
  Fd opened(::open(dir.c_str(), kDirFlags & ~O_NOFOLLOW));
  if (!opened) return std::nullopt;
  auto names = list_names(opened.get());
  if (!names) return std::nullopt;
  const auto table_file = [](std::string_view name) {
    return name == "table.dat" || name == "table.lock" || is_data_file_name(name) || name == journal::kJournalName ||
           datafile::temporary_owner(name).has_value();
  };
  if (std::ranges::all_of(*names, table_file)) return std::nullopt;
  return std::string("it is a directory that holds no table");
}

Status<PathError> delete_table(std::string_view path) {
  const std::string given(path);
  const auto cannot = [&](std::string_view why) {
    return fail(failed(fmt::format("cannot delete {}: {}", given, why)));
  };
  if (!table_exists(given)) return fail(PathError::missing(given));
  const std::string real = real_path(given);
  if (real.empty()) return cannot(text::os_error(errno));
  if (real == "/" || real == real_path(".")) return cannot("refusing to delete the root or the current directory");
  // A table another process has open (and may be writing) is not pulled from under it.
  auto locked = lockfile::posix::table_locked_elsewhere(real);
  if (!locked) return cannot(locked.error().message_for(real));
  if (*locked) return cannot("the table is locked by another process");

  struct stat link;
  if (::lstat(given.c_str(), &link) != 0) return cannot(text::os_error(errno));
  if (S_ISLNK(link.st_mode)) {
    if (::unlink(given.c_str()) != 0) return cannot(text::os_error(errno));
    return {};
  }
  // The directory is opened through its (resolved) parent and checked to be the one the
  // path names, so the unlinkat calls below act on exactly that tree.
  Fd parent(::open(parent_of(real).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return cannot(text::os_error(errno));
  const std::string name(base_of(real));
  // The table leaves its name in one step before anything in it is removed: a deletion
  // cut short leaves the table whole or gone, never one that fails to open. What a killed
  // deletion leaves under the hidden name is swept by the next build at the path.
  const std::string hidden(base_of(datafile::temporary_path(real, datafile::write_atomic_seq.fetch_add(1))));
  if (::renameat(parent.get(), name.c_str(), parent.get(), hidden.c_str()) != 0) return cannot(text::os_error(errno));
  // A deletion that fails leaves what it has not removed at the path.
  const auto give_back = [&](std::string why) {
    (void)::renameat(parent.get(), hidden.c_str(), parent.get(), name.c_str());
    return cannot(why);
  };
  Fd dir(::openat(parent.get(), hidden.c_str(), kDirFlags));
  struct stat opened;
  if (!dir || ::fstat(dir.get(), &opened) != 0) return give_back(text::os_error(errno));
  if (opened.st_dev != link.st_dev || opened.st_ino != link.st_ino)
    return give_back("the directory changed while it was being deleted");
  if (auto removed = remove_contents(dir.get(), 0); !removed) return give_back(text::os_error(removed.error()));
  if (::unlinkat(parent.get(), hidden.c_str(), AT_REMOVEDIR) != 0) return give_back(text::os_error(errno));
  return {};
}

namespace {

// Removes the tree at `path` (not following links); best effort.
void remove_tree(const std::string& path) {
  Fd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  const std::string name(base_of(path));
  Fd dir(::openat(parent.get(), name.c_str(), kDirFlags));
  if (dir) (void)remove_contents(dir.get(), 0);
  (void)::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
}

// Removes the hidden build directories of `path` whose process is gone.
void sweep_orphan_builds(const std::string& path) {
  Fd parent(::open(parent_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return;
  auto names = list_names(parent.get());
  if (!names) return;
  const std::string prefix = "." + std::string(base_of(path)) + ".tavorine-tmp-";
  for (const std::string& name : *names) {
    const auto owner = datafile::temporary_owner(name);
    if (!name.starts_with(prefix) || !owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
    remove_tree(join(parent_of(path), name));
  }
}

// The error of a step run on the hidden directory `staging`, as Failed: its text names
// `path`, the directory asked for, instead of the hidden name.
PathError shown_as(const PathError& error, const std::string& staging, const std::string& path) {
  std::string text = error.message();
  for (auto at = text.find(staging); at != std::string::npos; at = text.find(staging, at + path.size())) {
    text.replace(at, staging.size(), path);
  }
  return failed(std::move(text));
}

// Renames the finished build `staging` onto `path`; the build is removed when refused.
// A table at `path` is exchanged with the build in one step, subtables and all, and then
// removed from under the hidden name: a new table never stands beside pieces of the old
// one, and one cut short leaves the old or the new table whole (what is left under the
// hidden name is swept by the next build at the path).
Status<int> place(const std::string& staging, const std::string& path) {
  if (::rename(staging.c_str(), path.c_str()) == 0) return {};
  int e = errno;
  if ((e == ENOTEMPTY || e == EEXIST) && table_exists(path)) {
    if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      remove_tree(staging);
      return {};
    }
    e = errno;
  }
  remove_tree(staging);
  return fail(e);
}

}  // namespace

Status<PathError> build_beside(const std::string& path,
                               const std::function<Status<PathError>(const std::string& staging)>& build) {
  sweep_orphan_builds(path);
  // A table replaced is not pulled from under another process that has it open.
  if (table_exists(path)) {
    auto locked = lockfile::posix::table_locked_elsewhere(path);
    if (!locked) return fail(failed(locked.error().message_for(path)));
    if (*locked) return fail(failed(fmt::format("cannot replace {}: the table is locked by another process", path)));
  }
  const std::string staging = datafile::temporary_path(path, datafile::write_atomic_seq.fetch_add(1));
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(failed(text::path_error(path, errno)));
  if (auto built = build(staging); !built) {
    remove_tree(staging);
    return fail(shown_as(built.error(), staging, path));
  }
  if (auto placed = place(staging, path); !placed) return fail(failed(text::path_error(path, placed.error())));
  return {};
}

namespace {

// The trees of one copy. Each tree is copied under a hidden name beside its destination,
// and the copies take their names only once every one is made, the table's own last: a
// copy cut short never leaves the table at its destination without its subtables. The
// messages of the copy name the destinations.
class StagedCopies {
 public:
  // Copies the tree open at from_fd (path from_path) under a hidden name beside to_path.
  Status<PathError> stage(int from_fd, const std::string& from_path, const std::string& to_path) {
    sweep_orphan_builds(to_path);
    const std::string staging = datafile::temporary_path(to_path, datafile::write_atomic_seq.fetch_add(1));
    auto to = create_dir(staging, copier_.quote);
    if (!to) return fail(give_up(to.error()));
    staged_.push_back({staging, to_path});
    if (auto copied = copier_.tree(from_fd, to->get(), from_path, to_path, 0); !copied) return fail(give_up(copied.error()));
    return {};
  }

  // The subtables the table copied from src_real to dst_abs refers to, and theirs in
  // turn. Subtables beside a table ("./X") are copied beside its copy; those inside it
  // came with the tree but are still walked for references of their own.
  Status<PathError> stage_subtables(const std::string& src_real, const std::string& dst_abs) {
    std::vector<std::pair<std::string, std::string>> pending{{src_real, dst_abs}};
    std::vector<std::string> copied{src_real};
    while (!pending.empty()) {
      auto [s, d] = std::move(pending.back());
      pending.pop_back();
      auto table = Table::open(s, true);
      if (!table) continue;
      std::vector<std::string> references;
      collect_references(table->desc().keywords, references);
      collect_references(table->desc().private_keywords, references);
      for (const std::string& reference : references) {
        if (reference.empty() || reference.starts_with('/') || has_dotdot(reference)) continue;
        const std::string s2 = json::resolve_subtable(reference, s);
        const std::string d2 = json::resolve_subtable(reference, d);
        if (s2 == d2) continue;
        const bool inside = inside_or_equal(s2, s) && s2 != s;
        const bool beside = parent_of(s2) == parent_of(s) && parent_of(d2) == parent_of(d);
        if (!inside && !beside) continue;
        struct stat sub;
        if (::lstat(s2.c_str(), &sub) != 0 || !S_ISDIR(sub.st_mode)) continue;
        const std::string s2_real = real_path(s2);
        if (s2_real.empty() || std::find(copied.begin(), copied.end(), s2_real) != copied.end()) continue;
        copied.push_back(s2_real);
        // A table beside a subtable inside the source came with the tree too.
        if (!inside && !inside_or_equal(s2_real, src_real)) TV_CHECK(stage_beside(s2, s2_real, d2));
        pending.emplace_back(inside ? s2 : s2_real, d2);
      }
    }
    return {};
  }

  // Places the subtables' copies, then runs `finish` on the table's copy and places it
  // at dst_abs.
  Status<PathError> place_all(const std::string& dst_abs,
                              const std::function<Status<PathError>(const std::string& copy)>& finish) {
    for (std::size_t i = 1; i < staged_.size(); ++i) {
      if (auto placed = place(staged_[i].staging, staged_[i].path); !placed) {
        // The copies placed stay; the one refused was removed by place, the rest go.
        const std::string path = staged_[i].path;
        staged_.erase(staged_.begin() + 1, staged_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
        return fail(give_up(cannot_create(path, placed.error())));
      }
    }
    Status<PathError> finished;
    if (finish) finished = finish(staged_.front().staging);
    if (auto placed = place(staged_.front().staging, dst_abs); !placed) {
      // The copy did not take its name: the tables placed beside it, which did not exist
      // before, go again, so that nothing of it is left and the call can be made again.
      for (std::size_t i = 1; i < staged_.size(); ++i) remove_tree(staged_[i].path);
      staged_.erase(staged_.begin() + 1, staged_.end());
      return fail(cannot_create(dst_abs, placed.error()));
    }
    if (!finished) return fail(shown_as(finished.error(), staged_.front().staging, dst_abs));
    return {};
  }

 private:
  struct Staged {
    std::string staging;
    std::string path;
  };

  // A table beside one copied (s2, real path s2_real), copied to d2, which must not exist
  // yet.
  Status<PathError> stage_beside(const std::string& s2, const std::string& s2_real, const std::string& d2) {
    // A subtable the caller may not read (or that is swapped for something else since it
    // was found a directory) ends the copy: a deep copy never reports success without it.
    Fd sub_from(::open(s2.c_str(), kDirFlags));
    if (!sub_from) {
      const int error = errno;
      return fail(give_up(failed(fmt::format("cannot read {}: {}", text::quoted(s2), text::os_error(error)))));
    }
    struct stat there;
    const bool taken = std::ranges::any_of(staged_, [&](const Staged& t) { return t.path == d2; });
    if (taken || ::lstat(d2.c_str(), &there) == 0) {
      return fail(give_up(failed(fmt::format("cannot create {}: {}", text::quoted(d2), text::os_error(EEXIST)))));
    }
    return stage(sub_from.get(), s2_real, d2);
  }

  // Removes every staged copy; gives the error that ends the copy.
  PathError give_up(PathError error) {
    for (const Staged& s : staged_) remove_tree(s.staging);
    return error;
  }

  PathError cannot_create(const std::string& path, int error) const {
    return failed(fmt::format("cannot create {}: {}", copier_.quote(path), text::os_error(error)));
  }

  Copier copier_;
  std::vector<Staged> staged_;
};

}  // namespace

Status<PathError> copy_table(std::string_view source, std::string_view destination, bool deep,
                             const std::function<Status<PathError>(const std::string& copy)>& finish) {
  const std::string src(source);
  const std::string dst(destination);
  struct stat st;
  if (src.empty() || ::stat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail(PathError::missing(src));
  if (dst.empty() || ::lstat(dst.c_str(), &st) == 0)
    return fail(failed(fmt::format("Table {} already exists", dst)));
  const std::string src_real = real_path(src);
  const std::string dst_abs = absolute_dir(dst);
  if (src_real.empty() || inside_or_equal(canonical_new(dst_abs), src_real))
    return fail(failed(fmt::format("cannot copy table {} into itself ({})", src, dst)));

  StagedCopies copies;
  Fd from(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return fail(failed(fmt::format("cannot read {}: {}", text::quoted(src), text::os_error(errno))));
  TV_CHECK(copies.stage(from.get(), src_real, dst_abs));
  if (deep) TV_CHECK(copies.stage_subtables(src_real, dst_abs));
  return copies.place_all(dst_abs, finish);
}

}  // namespace tavorine::table
