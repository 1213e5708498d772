// Tables for the TaQL evaluation tests: written with the engine's table creation into a
// scratch directory and opened read-only; and expressions parsed from text.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "table/create.hpp"
#include "table/table.hpp"
#include "table_fixture.hpp"
#include "taql/taql.hpp"

namespace tavorine::taql_testing {

using record::DataType;
using record::RecordValue;
using tabledesc::ColumnDesc;

inline ColumnDesc scalar(std::string name, DataType type, std::string dm = "StandardStMan") {
  return testing::TableFixture::scalar(std::move(name), type, std::move(dm));
}
// A fixed-shape array column (shape in stored order); tiled managers get a group of
// their own.
inline ColumnDesc array(std::string name, DataType type, std::string dm, std::vector<std::int64_t> shape) {
  ColumnDesc d = testing::TableFixture::array(name, type, dm, shape, dm == "StandardStMan");
  if (dm != "StandardStMan") d.data_manager_group = name;
  return d;
}

// Creates the table in `dir` (a new subdirectory of a scratch directory) and opens it.
inline table::Table make_table(const std::string& dir, std::vector<ColumnDesc> columns,
                               std::vector<std::vector<RecordValue>> values) {
  tabledesc::TableDesc desc;
  desc.name = "T";
  desc.columns = std::move(columns);
  auto created = table::create_table(dir, desc, std::move(values));
  if (!created) throw std::runtime_error("create_table: " + created.error().message());
  auto t = table::Table::open(dir, true);
  if (!t) throw std::runtime_error("open: " + t.error().message());
  return std::move(*t);
}

inline taql::Expr parse_expr(std::string_view text) {
  auto tokens = taql::tokenize(text);
  if (!tokens) throw std::runtime_error("tokenize: " + tokens.error().display_text());
  taql::Parser parser(std::move(*tokens));
  auto expr = parser.parse_or();
  if (!expr) throw std::runtime_error("parse: " + expr.error().display_text());
  if (!parser.at_end()) throw std::runtime_error("parse: tokens left in " + std::string(text));
  return std::move(*expr);
}

}  // namespace tavorine::taql_testing
