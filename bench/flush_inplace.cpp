// Throughput of the in-place strategies of the flush. Built by bench/flush_inplace_bench.py
// against build/core/libtavorine_core.a.
//
//   flush_inplace make DIR ROWS     a table with one Double column X (StandardStMan) of ROWS rows
//   flush_inplace putcol DIR        putcol of every row of X and a flush (in-place rewrite)
//   flush_inplace append DIR ROWS   ROWS rows appended with values and a flush (growth in place)
//   flush_inplace patch DIR         every row of X patched in place straight from one block of
//                                   pending Doubles, without the writable table
//
// Prints "seconds=<putcol and flush> flush=<flush alone> rewrites=<full rewrites>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "storage/inplace.hpp"
#include "table/create.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "values/pending.hpp"

using namespace tavorine;
using record::DataType;
using record::RecordValue;
using Clock = std::chrono::steady_clock;

namespace {

int report(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Scalar Double cells as one typed block, as a NumPy column reaches the writer.
pending::CellBlock double_block(std::vector<double> values) {
  pending::CellBlock block;
  block.rows = values.size();
  block.data = record::ArrayData(std::move(values));
  return block;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string command = argv[1];
  const std::string dir = argv[2];
  const std::uint64_t rows = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;
  if (command == "make") {
    tabledesc::TableDesc desc;
    desc.name = "bench";
    tabledesc::ColumnDesc x;
    x.name = "X";
    x.data_type = DataType::Double;
    x.data_manager_type = "StandardStMan";
    x.kind = tabledesc::ScalarColumn{RecordValue(0.0)};
    desc.columns = {x};
    std::vector<table::ColumnValues> values(1);
    values[0].reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) values[0].push_back(static_cast<double>(r));
    auto created = table::create_table(table::absolute_dir(dir), desc, std::move(values));
    if (!created) return report(created.error().message());
    return 0;
  }
  auto opened = table::Table::open_with_lock(dir, false, {5, 0, lockfile::LockMode::AutoNoRead});
  if (!opened) return report(opened.error().message());
  auto writer = table::WritableTable::over(*opened);
  if (command == "patch") {
    const auto& dat = opened->dat();
    const auto& blob = std::get<tabledat::StandardStMan>(dat.columnset.dms.at(0).blob);
    std::vector<double> values(opened->nrow());
    for (std::uint64_t r = 0; r < values.size(); ++r) values[r] = 0.25 * static_cast<double>(r);
    const auto start = Clock::now();
    pending::PendingColumn pending;
    pending.put_block(0, double_block(std::move(values)));
    const std::vector<const tabledesc::ColumnDesc*> columns = {&dat.desc.columns[0]};
    auto plan = inplace::plan_ssm_patch(dir, 0, dat.big_endian, blob, columns, {&pending});
    if (!plan || !*plan) return report("the column cannot be patched in place");
    if (auto applied = inplace::apply_ssm_patch(dir, std::move(**plan)); !applied) return report(applied.error().message());
    std::printf("seconds=%.4f flush=%.4f rewrites=0\n", since(start), since(start));
    return 0;
  }
  const std::uint64_t first = command == "append" ? writer.nrow : 0;
  const std::uint64_t count = command == "append" ? rows : writer.nrow;
  std::vector<double> values(count);
  for (std::uint64_t r = 0; r < count; ++r) values[r] = 0.5 * static_cast<double>(first + r);
  const auto start = Clock::now();
  if (command == "append") writer.nrow += rows;
  if (auto put = writer.putblock(0, first, double_block(std::move(values))); !put) return report(put.error().message());
  const auto flush_start = Clock::now();
  if (auto flushed = writer.flush(); !flushed) return report(flushed.error().message());
  std::printf("seconds=%.4f flush=%.4f rewrites=%llu\n", since(start), since(flush_start),
              static_cast<unsigned long long>(writer.rewrite_count));
  return 0;
}
