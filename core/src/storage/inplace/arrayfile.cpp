// Positioned file access for the in-place writers and the array file of a StandardStMan.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "storage/inplace.hpp"
#include "storage/stman_bytes.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"
#include "values/flushgate.hpp"

namespace tavorine::inplace {

namespace {

// The reference count of a record appended to a counted array file.
constexpr std::uint32_t kFreshRecordCount = 1;
// Byte offset of the u64 end field in the array file's header.
constexpr std::uint64_t kArrayEndField = 4;

}  // namespace

Result<datafile::Fd, InplaceError> open_rw(const std::string& path) {
  auto fd = datafile::open_for_patch(path);
  if (!fd) return fail(InplaceError::file(std::move(fd).error()));
  return std::move(*fd);
}

// The offset is explicit and the descriptor's own position plays no part, so finish_gate_held can
// use one descriptor for scattered offsets in any order.
Status<InplaceError> write_at(int fd, const std::string& path, std::uint64_t offset,
                             std::span<const std::uint8_t> bytes) {
  if (auto written = datafile::pwrite_all(fd, bytes, offset); !written)
    return fail(InplaceError::io(path, written.error().code));
  return {};
}

// Only an error from pread_full fails the call. The count it returns is not compared with n, so a
// caller that needs every byte cannot tell a short read from stored zeros.
Result<Bytes, InplaceError> read_at(int fd, const std::string& path, std::uint64_t offset,
                                   std::uint64_t n) {
  Bytes out(n, 0);
  if (auto got = datafile::pread_full(fd, out, offset); !got) return fail(InplaceError::io(path, got.error().code));
  return out;
}

// ---------------------------------------------------------------------------------------

Result<ArrayFile, InplaceError> ArrayFile::open(const std::string& dir, std::uint32_t seq,
                                               bool big_endian) {
  ArrayFile a;
  a.dir_ = dir;
  a.path_ = fmt::format("{}/table.f{}i", dir, seq);
  a.big_endian_ = big_endian;
  // O_NONBLOCK lets the open of a FIFO return at once, so the S_ISREG test below can refuse it;
  // O_NOFOLLOW refuses a symbolic link as the last path component.
  datafile::Fd fd(::open(a.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) {
    // A missing file is no error: file() creates it when something is first written.
    if (errno == ENOENT) return a;
    return fail(InplaceError::io(a.path_, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(InplaceError::io(a.path_, errno));
  if (!S_ISREG(st.st_mode)) return fail(InplaceError::io(a.path_, text::not_regular_error(st.st_mode)));
  const auto length = static_cast<std::uint64_t>(st.st_size);
  // A nonzero first word means every record is preceded by a u32 reference count.
  if (length >= ssm::kArrayFileHeaderSize) {
    std::uint8_t word[4];
    auto got = datafile::pread_full(fd.get(), word, 0);
    if (!got) return fail(InplaceError::io(a.path_, got.error().code));
    if (*got != sizeof word) return fail(InplaceError::io(a.path_, EIO));
    a.counted_ = byte_order::load<std::uint32_t>(word, big_endian) != 0;
  }
  // Appends start at the physical length, not at the header's end field, and never inside the
  // header area, even when the file is shorter than that.
  a.end_ = a.written_end_ = std::max(length, ssm::kArrayFileHeaderSize);
  a.exists_ = true;
  return a;
}

Result<std::uint64_t, InplaceError> ArrayFile::push(std::span<const std::uint8_t> record) {
  return push(record, {});
}

// Returns the offset where the record starts, which is its count in a counted file. With end_ at
// 1000, a head of 8 bytes and 16 bytes of elements, it returns 1000 and end_ becomes 1000 + 4 + 24
// = 1028.
Result<std::uint64_t, InplaceError> ArrayFile::push(std::span<const std::uint8_t> head,
                                                  std::span<const std::uint8_t> elements) {
  const std::uint64_t offset = end_;
  if (counted_) byte_order::append<std::uint32_t>(pending_, kFreshRecordCount, big_endian_);
  pending_.insert(pending_.end(), head.begin(), head.end());
  pending_.insert(pending_.end(), elements.begin(), elements.end());
  // end_ is the written end plus the buffered bytes, so a flush moves bytes between the two and
  // leaves offsets already returned valid.
  end_ = written_end_ + pending_.size();
  if (pending_.size() > kWriteChunk) TV_CHECK(write_appended());
  return offset;
}

// Takes the offset push returned and a record without its count: in a counted file 1000 becomes
// 1004, which keeps the stored count. The length is not checked against the old record, so a
// longer one would run into its neighbour.
void ArrayFile::rewrite(std::uint64_t slot_offset, Bytes record) {
  rewrites_.emplace_back(counted_ ? slot_offset + 4 : slot_offset, std::move(record));
}

Result<datafile::Fd, InplaceError> ArrayFile::file() {
  if (!exists_) {
    if (auto noted = datafile::before_create(path_); !noted) return fail(InplaceError::io(path_, noted.error().code));
    // O_NONBLOCK: a FIFO put in its place meanwhile fails the open instead of blocking it.
    datafile::Fd fd(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (!fd.valid()) return fail(InplaceError::io(path_, errno));
    const Bytes header(ssm::kArrayFileHeaderSize, 0);
    // exists_ is set only after the header is written, so a failure here makes the next call
    // create the file afresh.
    TV_CHECK(write_at(fd.get(), path_, 0, header));
    exists_ = true;
  }
  return open_rw(path_);
}

Status<InplaceError> ArrayFile::write_appended() {
  if (pending_.empty()) return {};
  auto fd = TV_TRY(file());
  (void)datafile::allocate_ahead(fd.get(), written_end_, pending_.size());
  TV_CHECK(write_at(fd.get(), path_, written_end_, pending_));
  // Advanced only after a successful write, so a failed one leaves the buffer and its offset
  // unchanged.
  written_end_ += pending_.size();
  pending_.clear();
  return {};
}

Status<InplaceError> ArrayFile::finish() && {
  if (pending_.empty() && rewrites_.empty() && exists_) return {};
  auto gate = flushgate::gate(dir_);
  std::unique_lock hold(*gate);
  return std::move(*this).finish_gate_held();
}

// The caller must already hold the flush gate of dir_.
Status<InplaceError> ArrayFile::finish_gate_held() && {
  if (pending_.empty() && rewrites_.empty() && exists_) return {};
  TV_CHECK(write_appended());
  auto fd = TV_TRY(file());
  for (const auto& [offset, bytes] : rewrites_) TV_CHECK(write_at(fd.get(), path_, offset, bytes));
  // The end field goes last, so a failed append or rewrite never leaves it pointing past bytes
  // that were not written.
  std::uint8_t end[8];
  byte_order::store<std::uint64_t>(end, end_, big_endian_);
  TV_CHECK(write_at(fd.get(), path_, kArrayEndField, end));
  rewrites_.clear();
  return {};
}

}  // namespace tavorine::inplace
