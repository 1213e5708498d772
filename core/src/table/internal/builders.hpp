// What the builders of the three storage-manager families share, and what creation
// asks of them besides table/internal/build.hpp: the byte order of the files they write,
// the message of a cell that does not encode, a writer of bytes front to back, and the
// blob of a StandardStMan planned for a table. Only the builders and creation include it.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "result.hpp"
#include "storage/stman_bytes.hpp"
#include "table/internal/build.hpp"
#include "values/tabledat.hpp"

namespace tavorine::table {

// Little-endian data files: the flag of table.dat.
inline constexpr bool kBigEndian = false;

inline std::string encode_error(const TableDesc& desc, const ColumnDesc& col, std::string_view message) {
  return fmt::format("encode {}.{}: {}", desc.name, col.name, message);
}

// Bytes written front to back in a few large pieces, from file offset `start` on.
class BufferedWriter {
 public:
  BufferedWriter(FileSink& sink, std::uint64_t start) : sink_(sink), at_(start) {}

  // The file offset at which the next byte lands.
  std::uint64_t position() const { return at_ + pending_.size(); }
  void append(std::span<const std::uint8_t> bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  Status<TableCreateError> flush_if_full() { return pending_.size() >= kPieceBytes ? flush() : Status<TableCreateError>{}; }
  Status<TableCreateError> flush() {
    TV_CHECK(sink_.write_at(at_, pending_));
    at_ += pending_.size();
    pending_.clear();
    return {};
  }
  // Appends `count` array records, each `head` followed by the next `cell` bytes of
  // `cells`. Small records are copied together into one reused buffer (never cleared
  // first) and written in large pieces: cheaper than handing the kernel two small pieces
  // a record. Large cells are written from where they are, between their heads, in
  // vectored writes: copying them first would only move every byte once more.
  Status<TableCreateError> append_records(std::span<const std::uint8_t> head, const std::uint8_t* cells,
                                          std::uint64_t cell, std::uint64_t count) {
    TV_CHECK(flush());
    const std::uint64_t record = head.size() + cell;
    const std::uint64_t per_write = std::max<std::uint64_t>(1, kPieceBytes / record);
    if (cell >= kCellWrittenInPlace) {
      for (std::uint64_t k = 0; k < count;) {
        const std::uint64_t n = std::min(count - k, per_write);
        pieces_.clear();
        for (std::uint64_t j = k; j < k + n; ++j) {
          pieces_.push_back(head);
          pieces_.emplace_back(cells + j * cell, cell);
        }
        TV_CHECK(sink_.write_pieces(at_, pieces_));
        at_ += n * record;
        k += n;
      }
      return {};
    }
    if (!staged_ || staged_size_ < per_write * record) {
      staged_size_ = per_write * record;
      staged_ = std::make_unique_for_overwrite<std::uint8_t[]>(staged_size_);
    }
    for (std::uint64_t k = 0; k < count;) {
      const std::uint64_t n = std::min(count - k, per_write);
      stman::bytes::lay_records(head, cells + k * cell, cell, n, staged_.get());
      TV_CHECK(sink_.write_at(at_, std::span<const std::uint8_t>(staged_.get(), n * record)));
      at_ += n * record;
      k += n;
    }
    return {};
  }

 private:
  static constexpr std::size_t kPieceBytes = std::size_t{8} << 20;
  static constexpr std::uint64_t kCellWrittenInPlace = 1024;
  FileSink& sink_;
  std::uint64_t at_;
  std::vector<std::uint8_t> pending_;
  std::vector<std::span<const std::uint8_t>> pieces_;
  std::unique_ptr<std::uint8_t[]> staged_;
  std::uint64_t staged_size_ = 0;
};

// The blob of the StandardStMan of `plan` for a table of nrow rows, laid out as its files
// will be; refused when the plan asks for a bucket size that cannot hold its columns.
CreateResult<tabledat::StandardStMan> planned_ssm_blob(const ManagerPlan& plan, const TableDesc& desc,
                                                       std::uint64_t nrow);

}  // namespace tavorine::table
