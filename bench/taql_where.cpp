// TaQL WHERE conditions evaluated by the block evaluator, without the interpreter. Built
// and run by bench/taql_bench.py, which times NumPy on the same kinds of data beside it.
//
//   taql_where make DIR ROWS FLAGROWS   writes DIR/scalars (Double X, Y; ROWS rows) and
//                                       DIR/flags (Bool FLAG [4, 64], tiled; FLAGROWS rows)
//   taql_where time DIR REPEATS         prints the best times of
//       scalar_warm  "X > 0.5 AND Y < 3" with the columns already cached (in memory)
//       scalar_cold  the same with a fresh context, reading the columns from the table
//       any_warm     "any(FLAG)" with the column cached
//       any_cold     the same with a fresh context
//   taql_where mem DIR                  "any(FLAG)" once in a fresh context; prints the
//                                       growth of the peak resident size and the
//                                       column's bytes (one byte per flag)
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "table/create.hpp"
#include "table/table.hpp"
#include "taql/eval.hpp"
#include "taql/taql.hpp"

using namespace tavorine;
using Clock = std::chrono::steady_clock;
using types::RecordValue;

namespace {

tabledesc::ColumnDesc column(std::string name, types::DataType type, std::string dm,
                             std::optional<std::vector<std::int64_t>> shape) {
  tabledesc::ColumnDesc d;
  d.name = name;
  d.data_type = type;
  d.data_manager_type = dm;
  d.data_manager_group = dm == "StandardStMan" ? "StandardStMan" : name;
  if (shape) {
    d.kind = tabledesc::ArrayColumn{};
    d.shape = shape;
    d.ndim = static_cast<std::int32_t>(shape->size());
  } else {
    d.kind = tabledesc::ScalarColumn{type == types::DataType::Bool ? RecordValue(false) : RecordValue(0.0)};
  }
  return d;
}

void create(const std::string& dir, std::vector<tabledesc::ColumnDesc> columns,
            std::vector<std::vector<RecordValue>> values) {
  tabledesc::TableDesc desc;
  desc.name = "bench";
  desc.columns = std::move(columns);
  auto made = table::create_table(dir, desc, std::move(values));
  if (!made) {
    std::fprintf(stderr, "create %s: %s\n", dir.c_str(), made.error().message().c_str());
    std::exit(1);
  }
}

table::Table open(const std::string& dir) {
  auto t = table::Table::open(dir, true);
  if (!t) {
    std::fprintf(stderr, "open %s: %s\n", dir.c_str(), t.error().message().c_str());
    std::exit(1);
  }
  return std::move(*t);
}

taql::Expr parse(const char* text) {
  auto tokens = taql::tokenize(text);
  taql::Parser parser(std::move(*tokens));
  return std::move(*parser.parse_or());
}

template <class F>
double best(int repeats, F&& f) {
  double t = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    f();
    t = std::min(t, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return t;
}

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string word;
  while (in >> word) {
    if (word == key) {
      long kb = 0;
      in >> kb;
      return kb;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1], dir = argv[2];
  if (mode == "make") {
    const long rows = std::atol(argv[3]), flag_rows = std::atol(argv[4]);
    std::mt19937_64 rng(1);
    std::uniform_real_distribution<double> u(0.0, 5.0);
    std::vector<std::vector<RecordValue>> scalars(2);
    for (long r = 0; r < rows; ++r) {
      scalars[0].push_back(RecordValue(u(rng) / 5.0));
      scalars[1].push_back(RecordValue(u(rng)));
    }
    create(dir + "/scalars",
           {column("X", types::DataType::Double, "StandardStMan", std::nullopt),
            column("Y", types::DataType::Double, "StandardStMan", std::nullopt)},
           std::move(scalars));
    std::vector<std::vector<RecordValue>> flags(1);
    std::bernoulli_distribution flagged(0.001);
    for (long r = 0; r < flag_rows; ++r) {
      std::vector<types::BoolElem> cell(4 * 64);
      for (auto& f : cell) f = flagged(rng);
      flags[0].push_back(RecordValue(types::ArrayValue{{64, 4}, std::move(cell)}));
    }
    create(dir + "/flags", {column("FLAG", types::DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{4, 64})},
           std::move(flags));
    return 0;
  }
  const table::Table scalars = open(dir + "/scalars");
  const table::Table flags = open(dir + "/flags");
  const taql::Expr where = parse("X > 0.5 AND Y < 3");
  const taql::Expr any = parse("any(FLAG)");
  const auto n = static_cast<std::int64_t>(scalars.nrow());
  const auto m = static_cast<std::int64_t>(flags.nrow());
  if (mode == "mem") {
    const long before = status_kb("VmRSS:");
    taql::EvalCtx ctx(flags, {});
    const auto mask = ctx.eval_where(any, 0, m).value();
    const long peak = status_kb("VmHWM:");
    std::printf("any_mem_bytes=%ld flag_bytes=%ld selected=%ld\n", (peak - before) * 1024, static_cast<long>(m) * 256,
                static_cast<long>(std::count(mask.begin(), mask.end(), 1)));
    return 0;
  }
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 5;
  std::size_t selected = 0;
  taql::EvalCtx warm(scalars, {});
  taql::EvalCtx warm_flags(flags, {});
  const double scalar_warm = best(repeats, [&] { selected = warm.eval_where(where, 0, n).value().size(); });
  const double scalar_cold = best(repeats, [&] {
    taql::EvalCtx ctx(scalars, {});
    selected = ctx.eval_where(where, 0, n).value().size();
  });
  const double any_warm = best(repeats, [&] { selected = warm_flags.eval_where(any, 0, m).value().size(); });
  const double any_cold = best(repeats, [&] {
    taql::EvalCtx ctx(flags, {});
    selected = ctx.eval_where(any, 0, m).value().size();
  });
  std::printf("scalar_warm=%g scalar_cold=%g any_warm=%g any_cold=%g rows=%ld flag_rows=%ld\n", scalar_warm,
              scalar_cold, any_warm, any_cold, static_cast<long>(n), static_cast<long>(m));
  return selected == 0 && n != 0 ? 1 : 0;
}
