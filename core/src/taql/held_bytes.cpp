#include "taql/held_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "panic.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

namespace {

// Memory files held at once by the process. Each holds a descriptor, so they are
// counted and capped well below the descriptor limit: a program holding many results
// must still be able to open its own files. Past the cap, columns live in memory of
// their own.
constexpr std::size_t kMostFiles = 256;
std::atomic<std::size_t> g_files{0};

bool reserve_file() {
  std::size_t cap = kMostFiles;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, static_cast<std::size_t>(limit.rlim_cur / 8));
  }
  std::size_t held = g_files.load(std::memory_order_relaxed);
  do {
    if (held >= cap) return false;
  } while (!g_files.compare_exchange_weak(held, held + 1, std::memory_order_relaxed));
  return true;
}

std::size_t page_size() {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

}  // namespace

// The memory file and a shared mapping of it, through which the held bytes are read
// (and written, should a write of the descriptor fail).
struct HeldBytes::File {
  datafile::Fd fd;
  std::uint8_t* view = nullptr;
  std::size_t size = 0;
  bool counted = false;

  ~File() {
    if (view != nullptr) ::munmap(view, size);
    if (counted) g_files.fetch_sub(1, std::memory_order_relaxed);
  }

  // A file of `size` bytes, its pages allocated, or nothing when the process holds as
  // many as it may or the system refuses any step.
  static std::unique_ptr<File> make(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) return nullptr;
    auto file = std::make_unique<File>();
    file->size = size;
    file->counted = reserve_file();
    if (!file->counted) return nullptr;
    file->fd = datafile::Fd(::memfd_create("tavorine-result", MFD_CLOEXEC));
    if (!file->fd.valid()) return nullptr;
    // The pages are left to the writes that fill them: allocating them first would have
    // the kernel clear every page before the write copies over it. A write the system
    // refuses moves the bytes to memory of their own (`HeldBytes::write`).
    if (::ftruncate(file->fd.get(), static_cast<off_t>(size)) != 0) return nullptr;
    void* view = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, file->fd.get(), 0);
    if (view == MAP_FAILED) return nullptr;
    file->view = static_cast<std::uint8_t*>(view);
    return file;
  }
};

PrivateBytes::PrivateBytes(PrivateBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PrivateBytes& PrivateBytes::operator=(PrivateBytes&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PrivateBytes::~PrivateBytes() { release(); }

void PrivateBytes::release() {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  data_ = nullptr;
  map_size_ = size_ = 0;
}

HeldBytes::HeldBytes() noexcept = default;
HeldBytes::HeldBytes(HeldBytes&&) noexcept = default;

HeldBytes::HeldBytes(const HeldBytes& other) : HeldBytes(make(other.size_)) {
  write(0, other.bytes().data(), size_);
  if (other.sealed_) seal();
}

HeldBytes& HeldBytes::operator=(const HeldBytes& other) {
  if (this != &other) *this = HeldBytes(other);
  return *this;
}
HeldBytes& HeldBytes::operator=(HeldBytes&&) noexcept = default;
HeldBytes::~HeldBytes() = default;

HeldBytes HeldBytes::make(std::size_t size) {
  HeldBytes out;
  out.size_ = size;
  if (size >= kFileFrom) {
    out.file_ = File::make(size);
    if (out.file_) return out;
  }
  out.words_.resize(size / 8 + (size % 8 != 0 ? 1 : 0));
  // Written once, front to back, right after: large pages fault in far faster.
  datafile::advise_huge_pages(out.words_.data(), out.words_.size() * sizeof(std::uint64_t));
  return out;
}

std::uint8_t* HeldBytes::direct() {
  TV_ASSERT(!sealed_);
  return file_ ? nullptr : reinterpret_cast<std::uint8_t*>(words_.data());
}

void HeldBytes::write(std::size_t at, const void* from, std::size_t n) {
  TV_ASSERT(!sealed_ && n <= size_ && at <= size_ - n);
  if (n == 0) return;
  if (!file_) {
    std::memcpy(reinterpret_cast<std::uint8_t*>(words_.data()) + at, from, n);
    return;
  }
  // Written through the descriptor: a write into the shared mapping would take a fault
  // for every page, several times the cost of the copy. A memory file is no table file,
  // so the write is kept out of the undo log.
  const std::span bytes(static_cast<const std::uint8_t*>(from), n);
  if (datafile::pwrite_untracked(file_->fd.get(), bytes, at)) return;
  // The system gives the file no more pages. A write through the mapping would fault
  // there, so the bytes move to memory of their own (read back through the descriptor,
  // pages never written reading as zeros) and the write goes there.
  leave_file();
  std::memcpy(reinterpret_cast<std::uint8_t*>(words_.data()) + at, from, n);
}

void HeldBytes::leave_file() {
  ColumnVector<std::uint64_t> own(size_ / 8 + (size_ % 8 != 0 ? 1 : 0));
  const std::span to(reinterpret_cast<std::uint8_t*>(own.data()), size_);
  const auto read = datafile::pread_full(file_->fd.get(), to, 0);
  // The file's own bytes cannot be had either: the memory is gone, as for an
  // allocation that fails.
  if (!read || *read != size_) throw std::bad_alloc();
  words_ = std::move(own);
  file_.reset();
}

void HeldBytes::seal() {
  // Nothing writes through the view from here on; the protection makes a stray write
  // fault rather than change what copies were given.
  if (file_ && !sealed_) (void)::mprotect(file_->view, file_->size, PROT_READ);
  sealed_ = true;
}

std::span<const std::uint8_t> HeldBytes::bytes() const {
  if (file_) return {file_->view, size_};
  return {reinterpret_cast<const std::uint8_t*>(words_.data()), size_};
}

std::optional<PrivateBytes> HeldBytes::map_private(std::size_t at, std::size_t n) const {
  TV_ASSERT(sealed_ && n > 0 && n <= size_ && at <= size_ - n);
  if (!file_) return std::nullopt;
  const std::size_t from = at - at % page_size();
  const std::size_t length = at + n - from;
  void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, file_->fd.get(), static_cast<off_t>(from));
  if (map == MAP_FAILED) return std::nullopt;
#ifdef MADV_POPULATE_READ
  // The pages filled in at once, as readable (a writable fill would copy every page):
  // far cheaper than a fault for every few pages as they are read. An older kernel
  // refuses the advice, and they fault in then.
  (void)::madvise(map, length, MADV_POPULATE_READ);
#endif
  PrivateBytes out;
  out.map_ = map;
  out.map_size_ = length;
  out.data_ = static_cast<std::uint8_t*>(map) + (at - from);
  out.size_ = n;
  return out;
}

}  // namespace tavorine::taql
