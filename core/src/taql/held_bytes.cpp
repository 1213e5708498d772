#include "taql/held_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "panic.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

namespace {

// Memory files held at once by the process. Each holds a descriptor, so they are
// counted and capped well below the descriptor limit: a program holding many results
// must still be able to open its own files. Past the cap, readers copy.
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

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// The stretch moved into the memory file at a time: one huge page, so that the memory
// the bytes take grows by no more than this while they move.
constexpr std::size_t kMoved = kHugePage;

#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older C libraries do not name it
#endif

// A shared view of a memory file, 2 MiB aligned, through which each whole stretch of
// the file is made one huge page before its bytes go in. Memory files get 4 KiB pages
// unless the system is set otherwise (shmem_enabled "never" is common): the kernel then
// allocates, maps and at the end frees a 100 MB column as 25600 pages one at a time,
// most of what a first copy costs. A collapse takes the huge page whatever that setting;
// it needs a page of the stretch present. Where the kernel refuses (before 6.1, or no
// huge page to be had), the stretch takes 4 KiB pages: the bytes are the same either way.
class HugeView {
 public:
  HugeView(int fd, std::size_t length) : length_(length) {
    if (length < kHugePage) return;
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return;
    raw_ = raw;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    auto* aligned = reinterpret_cast<void*>((at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1));
    if (::mmap(aligned, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED) {
      view_ = static_cast<std::uint8_t*>(aligned);
    }
  }
  HugeView(const HugeView&) = delete;
  HugeView& operator=(const HugeView&) = delete;
  ~HugeView() {
    if (raw_ != nullptr) ::munmap(raw_, length_ + kHugePage);
  }

  // Whether the stretch of `n` bytes at `at` may be made one huge page.
  [[nodiscard]] bool takes(std::size_t at, std::size_t n) const {
    return view_ != nullptr && n == kHugePage && at % kHugePage == 0;
  }
  // Asks for the stretch at `at` as one huge page; a refusal leaves it as it is.
  // REQUIRES: takes(at, kHugePage); a page of the stretch written.
  void collapse(std::size_t at) const { (void)::madvise(view_ + at, kHugePage, MADV_COLLAPSE); }

 private:
  std::size_t length_;
  void* raw_ = nullptr;
  std::uint8_t* view_ = nullptr;
};

}  // namespace

// A large column's mapping of its own, 2 MiB aligned so that every page of it may be a
// huge page, and the memory file its bytes move into when a reader first asks for a
// copy.
struct HeldBytes::Region {
  std::uint8_t* base = nullptr;
  std::size_t length = 0;  // whole pages
  // Guards the members below.
  std::mutex mu;
  datafile::Fd fd;
  bool counted = false;
  bool moved = false;
  // The system refused the file: readers copy from here on.
  bool refused = false;

  ~Region() {
    if (base != nullptr) ::munmap(base, length);
    give_up_file();
  }

  // Room for `size` bytes, zeros; nothing when the system gives no mapping.
  static std::unique_ptr<Region> make(std::size_t size) {
    const std::size_t page = page_size();
    if (size > std::numeric_limits<std::size_t>::max() - kHugePage - page ||
        size > static_cast<std::size_t>(std::numeric_limits<off_t>::max())) {
      return nullptr;
    }
    const std::size_t length = (size + page - 1) / page * page;
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return nullptr;
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (at + kHugePage - 1) & ~(std::uintptr_t{kHugePage} - 1);
    // The address space on either side of the aligned stretch goes back at once.
    if (aligned > at) ::munmap(raw, aligned - at);
    if (const std::size_t tail = at + kHugePage - aligned; tail != 0) {
      ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    }
    auto region = std::make_unique<Region>();
    region->base = reinterpret_cast<std::uint8_t*>(aligned);
    region->length = length;
    // Written once, front to back, right after: huge pages fault in far faster.
    (void)::madvise(region->base, length, MADV_HUGEPAGE);
    return region;
  }

  // Moves the bytes into a memory file, a stretch at a time: each written to the file,
  // then the file's pages mapped at its addresses in place of its own memory. False when
  // the system refuses any step; the stretches moved before stay in the file, the others
  // where they were, every byte as it was. REQUIRES: mu held; the bytes written.
  bool move_to_file() {
    if (moved) return true;
    if (refused) return false;
    refused = true;  // until the move is done
    counted = reserve_file();
    if (!counted) return false;
    fd = datafile::Fd(::memfd_create("tavorine-result", MFD_CLOEXEC));
    if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(length)) != 0) {
      give_up_file();
      return false;
    }
    const HugeView view(fd.get(), length);
    for (std::size_t at = 0; at < length; at += kMoved) {
      const std::size_t n = std::min(kMoved, length - at);
      if (view.takes(at, n)) {
        // The stretch's first page first, for the collapse to find; written again below.
        if (!datafile::pwrite_untracked(fd.get(), std::span<const std::uint8_t>(base + at, page_size()), at)) {
          give_up_file();
          return false;
        }
        view.collapse(at);
      }
      if (!datafile::pwrite_untracked(fd.get(), std::span<const std::uint8_t>(base + at, n), at)) {
        give_up_file();
        return false;
      }
      if (::mmap(base + at, n, PROT_READ, MAP_SHARED | MAP_FIXED, fd.get(), static_cast<off_t>(at)) == MAP_FAILED) {
        refill(at, n);
        give_up_file();
        return false;
      }
    }
    moved = true;
    refused = false;
    return true;
  }

  // A stretch whose mapping the file's could not take the place of, made memory of its
  // own again with the bytes the file holds of it, whatever the refusal left there.
  void refill(std::size_t at, std::size_t n) {
    constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    bool kept = ::mmap(base + at, n, PROT_READ | PROT_WRITE, kFlags, -1, 0) != MAP_FAILED;
    if (kept) {
      const auto read = datafile::pread_full(fd.get(), std::span(base + at, n), at);
      kept = read && *read == n;
    }
    if (!kept) panic("the bytes of a held result column could not be kept in memory");
  }

  void give_up_file() {
    fd = datafile::Fd();
    if (counted) g_files.fetch_sub(1, std::memory_order_relaxed);
    counted = false;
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
    out.region_ = Region::make(size);
    if (out.region_) return out;
  }
  out.words_.resize(size / 8 + (size % 8 != 0 ? 1 : 0));
  // Written once, front to back, right after: large pages fault in far faster.
  datafile::advise_huge_pages(out.words_.data(), out.words_.size() * sizeof(std::uint64_t));
  return out;
}

bool HeldBytes::in_file() const {
  if (!region_) return false;
  const std::lock_guard lock(region_->mu);
  return region_->moved;
}

std::uint8_t* HeldBytes::direct() {
  TV_ASSERT(!sealed_);
  return region_ ? region_->base : reinterpret_cast<std::uint8_t*>(words_.data());
}

void HeldBytes::write(std::size_t at, const void* from, std::size_t n) {
  TV_ASSERT(!sealed_ && n <= size_ && at <= size_ - n);
  if (n != 0) std::memcpy(direct() + at, from, n);
}

void HeldBytes::seal() {
  // Nothing writes the bytes from here on; the protection makes a stray write fault
  // rather than change what a copy was given.
  if (region_ && !sealed_) (void)::mprotect(region_->base, region_->length, PROT_READ);
  sealed_ = true;
}

std::span<const std::uint8_t> HeldBytes::bytes() const {
  if (region_) return {region_->base, size_};
  return {reinterpret_cast<const std::uint8_t*>(words_.data()), size_};
}

std::optional<PrivateBytes> HeldBytes::map_private(std::size_t at, std::size_t n) const {
  TV_ASSERT(sealed_ && n > 0 && n <= size_ && at <= size_ - n);
  if (!region_ || n < kFileFrom) return std::nullopt;
  const std::lock_guard lock(region_->mu);
  if (!region_->move_to_file()) return std::nullopt;
  const std::size_t from = at - at % page_size();
  const std::size_t length = at + n - from;
  void* map =
      ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, region_->fd.get(), static_cast<off_t>(from));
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
