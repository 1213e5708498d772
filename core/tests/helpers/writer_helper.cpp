// A second writer process for the flush tests. Started with a table directory and one
// command; opens the table with table.lock attached (no read lock), edits its first
// column and flushes. Prints "ok" or "error TEXT" and exits.
//
//   append N FIRST   appends N rows whose first column holds FIRST, FIRST + 1, ...
//   drop ROW         deletes row ROW
#include <cstdlib>
#include <iostream>
#include <string>

#include "table/table.hpp"
#include "table/writable.hpp"

using namespace tavorine;

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  const std::string dir = argv[1];
  const std::string command = argv[2];
  auto opened = table::Table::open_with_lock(dir, false, {5, 0, lockfile::LockMode::AutoNoRead});
  if (!opened) {
    std::cout << "error " << opened.error().message() << std::endl;
    return 1;
  }
  auto writer = table::WritableTable::over(*opened);
  if (command == "append") {
    const std::uint64_t n = std::strtoull(argv[3], nullptr, 10);
    const std::int32_t first = argc > 4 ? std::atoi(argv[4]) : 0;
    const std::uint64_t start = writer.nrow;
    writer.nrow += n;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto put = writer.putcell(0, start + i, record::RecordValue(first + static_cast<std::int32_t>(i))); !put) {
        std::cout << "error " << put.error().message() << std::endl;
        return 1;
      }
    }
  } else if (command == "drop") {
    writer.drop_rows({std::strtoull(argv[3], nullptr, 10)});
  } else {
    return 2;
  }
  if (auto flushed = writer.flush(); !flushed) {
    std::cout << "error " << flushed.error().message() << std::endl;
    return 1;
  }
  std::cout << "ok" << std::endl;
  return 0;
}
