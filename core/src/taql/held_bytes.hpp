// The bytes of a result column computed by a statement, held for as long as the result
// lives, and the private copies of them that a reader hands on.
//
// The bytes are written into anonymous memory of the column's own: a large column in a
// mapping of its own on huge pages, where its pages fault in hundreds of times fewer
// than the 4 KiB pages of a memory file (which this system cannot give huge pages), a
// small one from the allocator, which hands it memory that earlier results freed.
//
// A reader of a large column is given a private, writable copy of it without a copy: the
// first such reader moves the bytes into an anonymous memory file, 2 MiB at a time, each
// stretch's own memory given up as its file pages take its place at the same addresses,
// and every reader gets a copy-on-write mapping of the file, of which the kernel copies
// only the pages the reader writes. So the result and its readers hold the bytes once,
// and a result no reader asks to copy never pays for the file's pages. The held bytes
// never change once written, so nothing a copy's owner writes reaches the result, and
// nothing reaches a copy afterwards. Where the system gives no memory file (too many
// held already, no memfd, no memory for the file's pages), the bytes stay where they are
// and readers copy them.
//
// What a caller may rely on:
// - `bytes()` is valid as long as the object, at the same address, and never changes
//   after `seal()` (a move into the file changes where the pages come from, not what
//   they hold).
// - A `PrivateBytes` is independent of the object it came from: it may outlive it.
// - `map_private` may be called from several threads at once.
// - Neither type touches Python; the binding wraps a `PrivateBytes` as an array's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "taql/column_vector.hpp"

namespace tavorine::taql {

// A private, writable copy of held bytes, mapped copy-on-write. Moves only; unmapped
// when it goes.
class PrivateBytes {
 public:
  PrivateBytes() = default;
  PrivateBytes(const PrivateBytes&) = delete;
  PrivateBytes& operator=(const PrivateBytes&) = delete;
  PrivateBytes(PrivateBytes&& other) noexcept;
  PrivateBytes& operator=(PrivateBytes&& other) noexcept;
  ~PrivateBytes();

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  friend class HeldBytes;
  void release();

  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

class HeldBytes {
 public:
  // Columns of at least this many bytes get a mapping of their own, and their readers
  // copy-on-write mappings. Below it the allocator hands a reader's copy memory that
  // earlier results freed, with its pages in place, and the copy costs less than the
  // file's pages (small ones, each allocated, written and freed by the kernel on its
  // own); from it on, a copy takes fresh pages as well, and the file halves the memory
  // that the result and its reader hold.
  static constexpr std::size_t kFileFrom = std::size_t{32} << 20;

  HeldBytes() noexcept;
  // A copy holds the same bytes in a place of its own.
  HeldBytes(const HeldBytes& other);
  HeldBytes& operator=(const HeldBytes& other);
  HeldBytes(HeldBytes&&) noexcept;
  HeldBytes& operator=(HeldBytes&&) noexcept;
  ~HeldBytes();

  // Room for `size` bytes, left unset (zeros where nothing is written).
  static HeldBytes make(std::size_t size);

  std::size_t size() const { return size_; }
  // Whether the bytes lie in a memory file already (a reader has taken a copy).
  bool in_file() const;
  // The bytes' memory, to be written in place; never null. REQUIRES: not sealed.
  std::uint8_t* direct();
  // Writes n bytes at `at`. REQUIRES: not sealed; at + n <= size().
  void write(std::size_t at, const void* from, std::size_t n);
  // Ends the writing: the bytes stay as they are from here on.
  void seal();

  std::span<const std::uint8_t> bytes() const;

  // A private writable copy of bytes [at, at + n), mapped copy-on-write from the memory
  // file, which the first call makes; nothing for a column below kFileFrom or when the
  // system refuses the file or the mapping (the caller copies the bytes then).
  // REQUIRES: sealed; at + n <= size(); n > 0.
  // A range below kFileFrom is copied as well: the copy costs less than moving the
  // column into a file for it.
  std::optional<PrivateBytes> map_private(std::size_t at, std::size_t n) const;

 private:
  struct Region;

  std::size_t size_ = 0;
  bool sealed_ = false;
  ColumnVector<std::uint64_t> words_;
  std::unique_ptr<Region> region_;
};

}  // namespace tavorine::taql
