// Shared pieces of the creation and writable-table tests: column descriptions, array
// values, and the check that a table directory reads back given values.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "table/create.hpp"
#include "table/table.hpp"
#include "table/writable.hpp"
#include "table_fixture.hpp"

namespace tavorine::table::create_testing {

using testing::TableFixture;
using record::ArrayValue;
using record::BoolElem;
using record::DataType;
using Bytes = std::vector<std::uint8_t>;

// Shape and data go in as given, with no check here that they agree. The axes run opposite to
// those of a column description: a column of shape {3, 2} takes cells made with {2, 3}.
template <class T>
RecordValue arr(std::vector<std::uint32_t> shape, std::vector<T> data) {
  return RecordValue(ArrayValue{std::move(shape), record::ArrayData(std::move(data))});
}

inline ColumnDesc scalar(std::string name, DataType type, std::string dm = "StandardStMan", std::int32_t max_length = 0) {
  return TableFixture::scalar(std::move(name), type, std::move(dm), max_length);
}
// Passing std::nullopt leaves the column without a fixed shape, so its cells may differ in shape
// from row to row.
inline ColumnDesc array(std::string name, DataType type, std::string dm, std::optional<std::vector<std::int64_t>> shape,
                 bool direct = false) {
  return TableFixture::array(std::move(name), type, std::move(dm), std::move(shape), direct);
}
// Starts from a scalar description and replaces its kind, so the data manager stays the default
// StandardStMan.
inline ColumnDesc record_column(std::string name) {
  ColumnDesc d = scalar(std::move(name), DataType::Record);
  d.kind = tabledesc::RecordColumn{};
  return d;
}

inline TableDesc table_of(std::vector<ColumnDesc> columns) {
  TableDesc d;
  d.name = "T";
  d.columns = std::move(columns);
  return d;
}

// A file that cannot be opened gives an empty vector and no error, so it shows up only as a wrong
// size or fingerprint in the caller.
inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Looks at one level only and lists subdirectories by name like files. The set makes comparisons
// independent of directory order.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

inline Table open_table(const std::string& dir) {
  auto t = Table::open(dir, true);
  // Throws because the ASSERT macros of gtest need a function returning void; the exception fails
  // the calling test.
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(*t);
}

// Every column of the created table reads back as written.
inline void expect_reads_back(const std::string& dir, const std::vector<ColumnValues>& values) {
  Table t = open_table(dir);
  // Must hold before values[c] is indexed below. A failed ASSERT leaves only this helper, and the
  // calling test runs on.
  ASSERT_EQ(t.desc().columns.size(), values.size());
  for (std::size_t c = 0; c < values.size(); ++c) {
    SCOPED_TRACE(t.desc().columns[c].name);
    auto got = t.getcol(c, 0, t.nrow());
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), values[c].size());
    for (std::size_t r = 0; r < got->size(); ++r) {
      EXPECT_EQ((*got)[r], values[c][r]) << "row " << r << ": " << types::debug_text((*got)[r]);
    }
  }
}

// Writers in these tests share table.lock without holding a read lock.
inline constexpr LockOptions kAuto{5, 0, LockMode::AutoNoRead};

// Success becomes "ok", so a test can compare either outcome with one string.
inline std::string message_of(const Status<WriteTableError>& s) { return s ? "ok" : s.error().message(); }

// A writable table over the table at `dir`, opened with kAuto.
inline WritableTable writer_over(const std::string& dir) {
  auto t = Table::open_with_lock(dir, false, kAuto);
  if (!t) throw std::runtime_error(t.error().message());
  return WritableTable::over(*t);
}

}  // namespace tavorine::table::create_testing
