// The write step of the fuzz entries that open whole tables.
#include "fuzz_write.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "panic.hpp"
#include "table/internal/build.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "values/types.hpp"

namespace tavorine::fuzz {

namespace {

// Tables of more rows are not written again: the write is to stay quick.
constexpr std::uint64_t kMaxWrittenRows = 1000;
// Room a rewrite may take beyond twice the old files: new tiles and buckets of a default
// layout for the added row.
constexpr std::uintmax_t kLayoutRoom = std::uintmax_t{4} << 20;

std::uintmax_t files_size(const std::string& dir) {
  std::uintmax_t total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

// The cells read before the write, as text (a NaN equals itself there); an unreadable
// cell as none.
std::vector<std::optional<std::string>> readable_cells(const table::Table& t, std::uint64_t rows_read) {
  std::vector<std::optional<std::string>> out;
  const std::uint64_t rows = std::min(t.nrow(), rows_read);
  for (std::size_t c = 0; c < t.desc().columns.size(); ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      auto cell = t.getcell(c, r);
      out.push_back(cell ? std::optional(types::debug_text(*cell)) : std::nullopt);
    }
  }
  return out;
}

// A copy of a table directory beside it, removed again with this object; empty when it
// could not be made.
struct Copy {
  std::string dir;
  Copy(const std::string& from, std::string to) {
    std::error_code failed;
    std::filesystem::remove_all(to, failed);
    std::filesystem::copy(from, to, failed);
    if (!failed) dir = std::move(to);
  }
  ~Copy() {
    std::error_code ignored;
    if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
  }
  Copy(const Copy&) = delete;
  Copy& operator=(const Copy&) = delete;
};

}  // namespace

void write_one_row(const std::string& dir, std::uint64_t rows_read) {
  const Copy made(dir, dir + "-write");
  const std::string& copy = made.dir;
  if (copy.empty()) return;
  std::optional<table::WritableTable> writer;
  std::vector<std::optional<std::string>> before;
  {
    auto opened = table::Table::open(copy, false);
    if (!opened || opened->nrow() >= kMaxWrittenRows) return;
    before = readable_cells(*opened, rows_read);
    writer.emplace(table::WritableTable::over(*opened));
  }
  const std::uint64_t nrow = writer->nrow;
  const std::uintmax_t size_before = files_size(copy);
  writer->nrow = nrow + 1;
  if (!writer->check_rows_writable() || !writer->flush()) return;
  TV_ASSERT(files_size(copy) <= 2 * size_before + kLayoutRoom);
  auto again = table::Table::open(copy, true);
  TV_ASSERT(again.has_value() && again->nrow() == nrow + 1);
  const auto after = readable_cells(*again, rows_read);
  const std::uint64_t rows = std::min(nrow, rows_read);
  TV_ASSERT(before.size() == again->desc().columns.size() * rows);
  for (std::size_t c = 0; c < again->desc().columns.size(); ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto& was = before[c * rows + r];
      // The old rows of the table with the new one: the first `rows` of each column.
      const auto& now = after[c * std::min(nrow + 1, rows_read) + r];
      TV_ASSERT(!was || was == now);
    }
  }
}

void put_first_cells(const std::string& dir, std::uint64_t rows_read) {
  const Copy made(dir, dir + "-put");
  const std::string& copy = made.dir;
  if (copy.empty()) return;
  auto opened = table::Table::open(copy, false);
  if (!opened || opened->nrow() < 2 || opened->nrow() >= kMaxWrittenRows) return;
  const std::uint64_t rows = std::min(opened->nrow(), rows_read);
  const auto before = readable_cells(*opened, rows_read);
  // Into row 0 of each column, the last readable cell of that column among the rows read:
  // a value of the column's type and of a shape its cells have.
  table::WritableTable writer = table::WritableTable::over(*opened);
  std::vector<std::optional<std::string>> put(opened->desc().columns.size());
  for (std::size_t c = 0; c < put.size(); ++c) {
    for (std::uint64_t r = rows; r-- > 1;) {
      auto cell = opened->getcell(c, r);
      // A cell never written has no value to put back.
      const auto* array = cell ? cell->get_if<types::ArrayValue>() : nullptr;
      if (!cell || (array != nullptr && table::is_unwritten_array(*array))) continue;
      const std::string text = types::debug_text(*cell);
      if (writer.putcell(c, 0, std::move(*cell))) put[c] = text;
      break;
    }
  }
  if (!writer.flush()) return;
  auto again = table::Table::open(copy, true);
  TV_ASSERT(again.has_value() && again->nrow() == opened->nrow());
  const auto after = readable_cells(*again, rows_read);
  TV_ASSERT(after.size() == before.size());
  for (std::size_t c = 0; c < put.size(); ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto& was = r == 0 && put[c] ? put[c] : before[c * rows + r];
      TV_ASSERT(!was || was == after[c * rows + r]);
    }
  }
}

}  // namespace tavorine::fuzz
