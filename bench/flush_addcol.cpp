// Peak memory of a full rewrite: adding one column to a large table. Built by
// bench/flush_bench.py against build/core/libtavorine_core.a.
//
//   flush_addcol make DIR ROWS   writes a table of ROWS rows: DATA (Complex [4, 64] cells,
//                                TiledColumnStMan, 2 KiB per row) and TIME, ANTENNA1,
//                                ANTENNA2, FLAG_ROW (StandardStMan)
//   flush_addcol addcol DIR      adds the Double column WEIGHT and flushes
//   flush_addcol droprow DIR     deletes row 0 and flushes (every manager is rebuilt)
//
// Prints "bytes=<table size> seconds=<elapsed>"; the caller reads the peak resident size
// of the process from the kernel.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "table/create.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"

using namespace tavorine;
using record::DataType;
using record::RecordValue;

namespace {

tabledesc::ColumnDesc column(std::string name, DataType type, std::string dm) {
  tabledesc::ColumnDesc d;
  d.name = std::move(name);
  d.data_type = type;
  d.data_manager_type = std::move(dm);
  d.kind = tabledesc::ScalarColumn{RecordValue(0.0)};
  return d;
}

std::uint64_t directory_bytes(const std::string& dir) {
  std::uint64_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

int report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string dir = argv[2];
  const auto start = std::chrono::steady_clock::now();
  if (command == "make") {
    const std::uint64_t rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 500000;
    tabledesc::TableDesc desc;
    desc.name = "bench";
    auto time = column("TIME", DataType::Double, "StandardStMan");
    auto a1 = column("ANTENNA1", DataType::Int, "StandardStMan");
    a1.kind = tabledesc::ScalarColumn{RecordValue(std::int32_t{0})};
    auto a2 = a1;
    a2.name = "ANTENNA2";
    auto flag = column("FLAG_ROW", DataType::Bool, "StandardStMan");
    flag.kind = tabledesc::ScalarColumn{RecordValue(false)};
    auto data = column("DATA", DataType::Complex, "TiledColumnStMan");
    data.kind = tabledesc::ArrayColumn{};
    data.ndim = 2;
    data.shape = std::vector<std::int64_t>{4, 64};
    desc.columns = {time, a1, a2, flag, data};
    std::vector<table::ColumnValues> values(desc.columns.size());
    std::vector<std::complex<float>> cell(256);
    for (std::uint64_t r = 0; r < rows; ++r) {
      values[0].push_back(4.5e9 + static_cast<double>(r));
      values[1].push_back(static_cast<std::int32_t>(r % 64));
      values[2].push_back(static_cast<std::int32_t>(r % 63));
      values[3].push_back(r % 7 == 0);
      cell[r % 256] = {static_cast<float>(r), 1.0f};
      values[4].push_back(RecordValue(record::ArrayValue{{64, 4}, record::ArrayData(cell)}));
    }
    auto created = table::create_table(table::absolute_dir(dir), desc, std::move(values));
    if (!created) return report(created.error().message());
  } else if (command == "addcol" || command == "droprow") {
    auto opened = table::Table::open_with_lock(dir, false, {5, 0, lockfile::LockMode::AutoNoRead});
    if (!opened) return report(opened.error().message());
    auto writer = table::WritableTable::over(*opened);
    if (command == "addcol") {
      auto weight = column("WEIGHT", DataType::Double, "StandardStMan");
      weight.kind = tabledesc::ScalarColumn{RecordValue(1.0)};
      if (auto added = writer.addcol(weight); !added) return report(added.error().message());
    } else {
      writer.drop_rows({0});
    }
    if (auto flushed = writer.flush(); !flushed) return report(flushed.error().message());
  } else {
    return 2;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("bytes=%llu seconds=%.3f\n", static_cast<unsigned long long>(directory_bytes(dir)), seconds);
  return 0;
}
