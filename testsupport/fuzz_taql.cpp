#include "fuzz_taql.hpp"

#include <stdlib.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>

#include "panic.hpp"
#include "table/create.hpp"
#include "table/table.hpp"
#include "taql/ddl.hpp"
#include "taql/eval.hpp"
#include "taql/taql.hpp"

namespace tavorine::fuzz {
namespace {

using types::ArrayValue;
using types::DataType;
using types::RecordValue;

tabledesc::ColumnDesc column(std::string name, DataType type, RecordValue zero, std::optional<std::int64_t> cells = {}) {
  tabledesc::ColumnDesc d;
  d.name = std::move(name);
  d.data_manager_type = "StandardStMan";
  d.data_type = type;
  d.kind = tabledesc::ScalarColumn{std::move(zero)};
  if (cells) {
    d.kind = tabledesc::ArrayColumn{};
    d.shape = std::vector<std::int64_t>{*cells};
    d.ndim = 1;
  }
  return d;
}

// The table expressions are evaluated on, made once per process in a directory of the
// system's temporary directory that goes with the process: four rows of an Int, a
// Double (NaN in one row), a Bool, a String, a Double array and a complex array column.
const table::Table* small_table() {
  static const std::unique_ptr<table::Table> made = []() -> std::unique_ptr<table::Table> {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/tavorine-fuzz-taql-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return nullptr;
    static const std::string dir = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    tabledesc::TableDesc desc;
    desc.name = "T";
    desc.columns = {column("I", DataType::Int, std::int32_t{0}), column("D", DataType::Double, 0.0),
                    column("B", DataType::Bool, false), column("S", DataType::String, std::string()),
                    column("A", DataType::Double, 0.0, 3), column("Z", DataType::Complex, std::complex<float>(), 2)};
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    for (int r = 0; r < 4; ++r) {
      values[0].emplace_back(std::int32_t{r - 1});
      values[1].emplace_back(r == 2 ? std::nan("") : 0.5 * r);
      values[2].emplace_back(r % 2 == 0);
      values[3].emplace_back(std::string(static_cast<std::size_t>(r), 'a'));
      values[4].emplace_back(ArrayValue{{3}, std::vector<double>{1.0 * r, -1.0, 2.5}});
      values[5].emplace_back(ArrayValue{{2}, std::vector<std::complex<float>>{{3.0f, 4.0f * r}, {-1.0f, 0.0f}}});
    }
    if (!table::create_table(dir + "/t", desc, std::move(values))) return nullptr;
    auto opened = table::Table::open(dir + "/t", true);
    return opened ? std::make_unique<table::Table>(std::move(*opened)) : nullptr;
  }();
  return made.get();
}

// Evaluates the expression at every row of the small table (and one beyond it), as a
// condition over all rows and over a list of rows: any answer or error will do, only a
// crash, a hang or a broken invariant is a fault.
void evaluate(const taql::Expr& expr) {
  const table::Table* t = small_table();
  if (t == nullptr) return;
  const std::vector<const table::Table*> list{t};
  taql::EvalCtx ctx(*t, list);
  ctx.run_subquery = [](const taql::Select& sub, taql::TableList tables) { return taql::run_select(sub, tables); };
  for (std::int64_t row = 0; row <= 4; ++row) (void)ctx.eval_row(expr, row);
  (void)ctx.eval_where(expr, 0, 4);
  const std::int64_t rows[] = {3, 0, 1};
  (void)ctx.eval_at(expr, rows);
}

// A copy must equal its original and print the same.
template <class T>
void check_copy(const T& value) {
  const T copy = value;
  if (!(copy == value) || taql::debug_text(copy) != taql::debug_text(value))
    panic("TaQL tree copy differs from its original");
}

}  // namespace

void fuzz_taql(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tokens = taql::tokenize(text);
  if (!tokens) return;
  (void)taql::debug_text(std::span<const taql::Tok>(*tokens));
  {
    taql::Parser parser(*tokens);
    if (auto select = parser.parse_select(); select && parser.expect_end()) {
      check_copy(*select);
      // A query of the small table runs; one naming a path or writing a table does not.
      if (const table::Table* t = small_table(); t != nullptr && !select->into && select->table.as_index()) {
        const std::vector<const table::Table*> list{t};
        (void)taql::run_select(*select, list);
      }
    }
  }
  {
    taql::Parser parser(*tokens);
    if (auto expr = parser.parse_or()) {
      check_copy(*expr);
      (void)taql::literal_value(*expr);
      evaluate(*expr);
    }
  }
  {
    taql::Parser parser(*tokens);
    (void)taql::parse_table_ref(parser);
    (void)taql::parse_tail(parser);
  }
  {
    taql::Parser parser(*tokens);
    if (auto column = taql::parse_column_spec(parser)) (void)taql::parse_ddl_literal(parser);
  }
}

std::vector<std::string> fuzz_taql_seeds() {
  return {
      "SELECT * FROM $1",
      "select unique a as x, b from $2 where a > 1 and not b orderby a desc, b limit 5 offset 2",
      "SELECT a, count(b) FROM /data/x.ms GROUPBY a HAVING count(b) > 2 ORDER BY a ASC;",
      "SELECT * INTO '/tmp/out table' FROM $1 WHERE x IN (1, 2.5e3, 'it''s') || y NOT LIKE 'a%'",
      "SELECT m[1][2], -f(x)[0], (a+b)*c/d%e FROM $1 WHERE s ~ 'x.*' AND t !~ 'y' OR u ILIKE 'Q'",
      "SELECT a FROM $1 WHERE a IN ([SELECT b FROM $2 WHERE c <> 1]) && !d & ~e",
      "WHERE TRUE ORDERBY x LIMIT 3 OFFSET 1",
      "SELECT 1e300*1e300, 9223372036854775807, x != y, p <= q, r >= s, t == u FROM ./t",
      "data c8 [NDIM=2, SHAPE=[4, 2147483647], MAXLEN=8, OPTION=1, COMMENT='x'] 'text'",
  };
}

}  // namespace tavorine::fuzz
