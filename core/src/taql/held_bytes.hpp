// The bytes of a result column computed by a statement, held for as long as the result
// lives, and the private copies of them that a reader hands on.
//
// A large column is held in an anonymous memory file rather than in memory of its own,
// so that a reader can be given a private, writable copy of it without a copy: a
// copy-on-write mapping of the file, of which the kernel copies only the pages the
// reader writes. The held bytes never change once written, so nothing a copy's owner
// writes reaches the result, and nothing reaches a copy afterwards. Where the system
// gives no memory file (too many held already, no memfd), the column lives in memory
// of its own and readers copy it.
//
// What a caller may rely on:
// - `bytes()` is valid as long as the object, and never changes after `seal()`.
// - A `PrivateBytes` is independent of the object it came from: it may outlive it.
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
  // Columns of at least this many bytes go to a memory file. Below it the allocator
  // hands a reader's copy memory that earlier results freed, with its pages in place,
  // and the copy costs less than the file's pages (small ones, each allocated, written
  // and freed by the kernel on its own); from it on, a copy takes fresh pages as well,
  // and the file halves the memory that the result and its reader hold.
  static constexpr std::size_t kFileFrom = std::size_t{32} << 20;

  HeldBytes() noexcept;
  // A copy holds the same bytes in a place of its own.
  HeldBytes(const HeldBytes& other);
  HeldBytes& operator=(const HeldBytes& other);
  HeldBytes(HeldBytes&&) noexcept;
  HeldBytes& operator=(HeldBytes&&) noexcept;
  ~HeldBytes();

  // Room for `size` bytes, left unset: in a memory file from kFileFrom bytes on, when
  // the system gives one, else in memory of its own.
  static HeldBytes make(std::size_t size);

  std::size_t size() const { return size_; }
  // Whether the bytes are in a memory file (a reader may map them).
  bool in_file() const { return file_ != nullptr; }
  // The bytes' own memory, to be written in place; null when they are in a file (written
  // with `write` then). REQUIRES: not sealed.
  std::uint8_t* direct();
  // Writes n bytes at `at`. REQUIRES: not sealed; at + n <= size().
  void write(std::size_t at, const void* from, std::size_t n);
  // Ends the writing: the bytes stay as they are from here on.
  void seal();

  std::span<const std::uint8_t> bytes() const;

  // A private writable copy of bytes [at, at + n), mapped copy-on-write from the file;
  // nothing when the bytes are not in a file or the system refuses the mapping (the
  // caller copies them then). REQUIRES: sealed; at + n <= size(); n > 0.
  std::optional<PrivateBytes> map_private(std::size_t at, std::size_t n) const;

 private:
  struct File;

  // Moves the bytes written so far out of the memory file into memory of their own.
  // REQUIRES: in_file(); not sealed.
  void leave_file();

  std::size_t size_ = 0;
  bool sealed_ = false;
  ColumnVector<std::uint64_t> words_;
  std::unique_ptr<File> file_;
};

}  // namespace tavorine::taql
