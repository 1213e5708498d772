// Temporaries beside a replaced file or image table: their names, their writer's lock,
// and the sweep of those a killed writer left behind.
#include "images/replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::images::replace {

namespace {

// Names a temporary next to its target, marks it as in use with an flock, and later finds and
// deletes those whose process has died. The name joins the two halves: temporary_beside writes the
// kind and the process id into it, and sweep reads them back through writer_of before abandoned
// tests the process and then the lock. The format in the one and the parse in the other must
// therefore change together. resolve comes before all this and settles which path is to be
// replaced.
constexpr std::string_view kInfix = ".tavorine-";

// Trailing slashes go first, so "a/b/" gives {"a", "b"}; "x" gives {".", "x"} and "/x" gives {"/",
// "x"}.
std::pair<std::string, std::string> dir_and_name(std::string_view target) {
  while (target.size() > 1 && target.back() == '/') target.remove_suffix(1);
  const auto slash = target.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(target)};
  return {slash == 0 ? "/" : std::string(target.substr(0, slash)), std::string(target.substr(slash + 1))};
}

std::string_view kind_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFREG: return "a regular file";
    default: return "not a regular file";
  }
}

// The process id of a temporary of `kind`: ".{name}.tavorine-{kind}-{pid}-{seq}".
std::optional<pid_t> writer_of(std::string_view entry, std::string_view kind) {
  const std::string marker = fmt::format("{}{}-", kInfix, kind);
  // The last marker counts, since the target's own name may contain one. A marker at 0 leaves no
  // room for a name and is refused.
  const auto at = entry.rfind(marker);
  if (!entry.starts_with('.') || at == std::string_view::npos || at == 0) return std::nullopt;
  std::string_view rest = entry.substr(at + marker.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash), seq_text = rest.substr(dash + 1);
  pid_t pid = 0;
  std::uint64_t seq = 0;
  const auto p = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  const auto s = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  // Both numbers must use up their whole text, so ".a.tavorine-fits-12-3" gives 12 while the same
  // name with ".bak" after it is left alone. A pid of 0 would make kill address the caller's own
  // process group.
  if (p.ec != std::errc() || p.ptr != pid_text.end() || s.ec != std::errc() || s.ptr != seq_text.end() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// Whether the temporary's writer is gone: its process no longer exists and nobody holds
// its lock (a process of another pid namespace is seen by its lock alone).
bool abandoned(const std::string& path, pid_t pid) {
  // Signal 0 only probes. ESRCH alone proves the process gone; EPERM, for one, means that it runs
  // under another user.
  if (pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) return false;
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps the open of a FIFO from waiting for a
  // writer.
  datafile::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

Result<Target, std::string> resolve(const std::string& path, bool directory) {
  struct stat st {};
  // lstat sees the link itself, so a dangling one is refused below and not taken for a free path.
  if (::lstat(path.c_str(), &st) != 0) return Target{path, false};
  Target target{path, true};
  if (S_ISLNK(st.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    // This stat refills st, so the check of the kind below judges the link's target.
    if (!resolved || ::stat(resolved.get(), &st) != 0) return fail(std::string("a symbolic link to nothing"));
    target.path = resolved.get();
  }
  const bool fits = directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (!fits) {
    return fail(fmt::format("{} is {}, not {}", text::lossy_utf8(target.path), kind_of_mode(st.st_mode),
                            directory ? "an image table" : "a regular file"));
  }
  return target;
}

std::string temporary_beside(const std::string& target, std::string_view kind, std::uint64_t seq) {
  const auto [dir, name] = dir_and_name(target);
  const char* sep = dir.back() == '/' ? "" : "/";
  return fmt::format("{}{}.{}{}{}-{}-{}", dir, sep, name, kInfix, kind, ::getpid(), seq);
}

// Neither waits nor reports when the lock is held elsewhere. The lock lives with the open file
// description, so the writer must keep fd open while it builds.
void hold(int fd) { (void)::flock(fd, LOCK_EX | LOCK_NB); }

void sweep(const std::string& target, std::string_view kind) {
  const std::string dir = dir_and_name(target).first;
  // A deleter type of our own: closedir's declared attributes would be dropped from a
  // function-pointer template argument (a GCC warning).
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> listing(::opendir(dir.c_str()));
  if (!listing) return;
  // Paths are collected first and removed after the listing, so that the directory does not change
  // under readdir.
  std::vector<std::string> gone;
  while (const dirent* e = ::readdir(listing.get())) {
    const auto pid = writer_of(e->d_name, kind);
    if (!pid) continue;
    std::string path = fmt::format("{}/{}", dir, e->d_name);
    if (abandoned(path, *pid)) gone.push_back(std::move(path));
  }
  for (const std::string& path : gone) remove_tree(path);
}

void remove_tree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

}  // namespace tavorine::images::replace
