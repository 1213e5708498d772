/*
 * Keeps one table directory for the whole process and puts each input in place of one of its
 * files, so that a run need not build a table. The directory is made on first use by seed_table,
 * and SeedTable::replaced carries from one call to the next which file has to be restored. Reads
 * go through an open table::Table; the writers then work from the directory path once that object
 * is gone.
 */
#include "fuzz_table.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_write.hpp"
#include "table_fixture.hpp"
#include "table/table.hpp"

namespace tavorine::fuzz {

namespace {

// Rows read per column; enough to reach every bucket and tile of the seed table.
constexpr std::uint64_t kMaxRows = 80;

using Bytes = std::vector<std::uint8_t>;
using record::DataType;
using record::RecordValue;
using testing::TableFixture;

struct SeedTable {
  std::string dir;
  std::vector<std::pair<std::string, Bytes>> files;  // name in dir -> original bytes
  // Index in files of the file that now holds fuzz input; SIZE_MAX, which is no valid index, means
  // none yet.
  std::size_t replaced = SIZE_MAX;
};

SeedTable make_seed_table() {
  SeedTable seed;
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tavorine-fuzz-table-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  seed.dir = pattern;

  constexpr std::uint64_t n = 40;
  std::vector<std::optional<RecordValue>> ints, flags, names, arrays, tiles, masks;
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto i = static_cast<std::int32_t>(r);
    ints.emplace_back(RecordValue(i));
    flags.emplace_back(RecordValue(r % 2 == 0));
    // Lengths run from 0 to 7, so empty strings occur too.
    names.emplace_back(RecordValue(std::string(r % 8, 'a')));
    arrays.emplace_back(RecordValue(record::ArrayValue{{2}, std::vector<double>{1.0 * i, -1.0}}));
    tiles.emplace_back(RecordValue(record::ArrayValue{{2, 2}, std::vector<float>{1, 2, 3, 4}}));
    masks.emplace_back(RecordValue(record::ArrayValue{{3}, std::vector<record::BoolElem>{true, false, true}}));
  }
  TableFixture fx(false, n);
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ints},
          {TableFixture::scalar("FLAG", DataType::Bool), flags},
          {TableFixture::scalar("NAME", DataType::String), names},
          {TableFixture::array("ARR", DataType::Double, "StandardStMan", std::vector<std::int64_t>{2}), arrays},
          {TableFixture::array("DIR", DataType::Double, "StandardStMan", std::vector<std::int64_t>{2}, true), arrays}});
  fx.ism({{TableFixture::scalar("SCAN", DataType::Int, "IncrementalStMan"), ints}}, 256);
  fx.tiled(tsm::kTiledColumnStMan,
           {TableFixture::array("DATA", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{2, 2}), tiles});
  fx.tiled(tsm::kTiledShapeStMan,
           {TableFixture::array("MASK", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{3}), masks});
  lockfile::TableSyncData sync;
  sync.nrrow = n;
  // Matches the fixture above: five ssm columns, one ism and two tiled make 8, and the four
  // managers get one counter each.
  sync.nrcolumn = 8;
  sync.dm_change_counters = {1, 1, 1, 1};
  seed.files.emplace_back("table.dat", fx.table_dat());
  seed.files.emplace_back("table.lock", TableFixture::lock_file_bytes(sync));
  for (const auto& [name, bytes] : fx.files()) seed.files.emplace_back(name, bytes);
  for (const auto& [name, bytes] : seed.files) TableFixture::write_file(seed.dir + "/" + name, bytes);
  return seed;
}

// Removes the seed directory at exit.
struct RemoveAtExit {
  // A copy of the path, so that the clean-up does not depend on the SeedTable still being there.
  std::string dir;
  ~RemoveAtExit() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// The damaged file may be table.dat, so the row count is whatever the table claims and is capped
// here; the seed itself has 40 rows.
void read_everything(const table::Table& t) {
  const std::uint64_t rows = std::min(t.nrow(), kMaxRows);
  std::vector<std::uint64_t> shuffled;
  // Counts down, 39 to 0 for 40 rows; the test comes before the decrement, so row 0 is included
  // and the unsigned index still ends the loop.
  for (std::uint64_t r = rows; r-- > 0;) shuffled.push_back(r);
  for (std::size_t c = 0; c < t.desc().columns.size(); ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) (void)t.getcell(c, r);
    (void)t.getcol(c, 0, rows);
    (void)t.gather_cells(c, shuffled);
    if (t.raw_column_supported(c)) {
      std::uint64_t sum = 0;
      auto touch = [&](std::uint64_t position, const table::RawCell& cell) -> Status<table::TableReadError> {
        sum += position + cell.bytes.size();
        // Reads the bytes at both ends of the cell, so that a span reaching outside its buffer is
        // really touched.
        if (!cell.bytes.empty()) sum += cell.bytes.front() + cell.bytes.back();
        return {};
      };
      (void)t.gather_raw(c, 0, rows, touch);
    }
  }
}

}  // namespace

// Shared by fuzz_table and the seeds; both statics last until exit, and so does the directory.
SeedTable& seed_table() {
  static SeedTable seed = make_seed_table();
  static const RemoveAtExit cleanup{seed.dir};
  return seed;
}

std::vector<std::vector<std::uint8_t>> fuzz_table_seeds() {
  const SeedTable& seed = seed_table();
  std::vector<std::vector<std::uint8_t>> seeds;
  for (std::size_t i = 0; i < seed.files.size(); ++i) {
    // As i is below the file count, the modulo in fuzz_table gives it back and the bytes land in
    // the file they came from. One byte can select up to 256 files.
    Bytes input{static_cast<std::uint8_t>(i)};
    input.insert(input.end(), seed.files[i].second.begin(), seed.files[i].second.end());
    seeds.push_back(std::move(input));
  }
  return seeds;
}

void fuzz_table(const std::uint8_t* data, std::size_t size) {
  SeedTable& seed = seed_table();
  if (size == 0) return;
  // Restores before the next file is chosen, so that two files never hold fuzz input at once.
  if (seed.replaced < seed.files.size()) {
    const auto& [name, bytes] = seed.files[seed.replaced];
    TableFixture::write_file(seed.dir + "/" + name, bytes);
  }
  seed.replaced = data[0] % seed.files.size();
  TableFixture::write_file(seed.dir + "/" + seed.files[seed.replaced].first, Bytes(data + 1, data + size));

  (void)table::lock_sync_nrrow(seed.dir);
  // Carries the outcome out of the if, so that the Table is destroyed before the writers use the
  // same directory.
  bool opens = false;
  if (auto t = table::Table::open(seed.dir, true)) {
    read_everything(*t);
    opens = true;
  }
  if (opens) {
    write_one_row(seed.dir, kMaxRows);
    put_first_cells(seed.dir, kMaxRows);
  }
}

}  // namespace tavorine::fuzz
