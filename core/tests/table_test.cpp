#include "table/table.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "byte_fixture.hpp"
#include "fuzz_table.hpp"
#include "scratch_dir.hpp"
#include "storage/inplace.hpp"
#include "table/internal/read.hpp"
#include "table_fixture.hpp"
#include "values/aipsio.hpp"
#include "values/json.hpp"
#include "writer_process.hpp"

namespace tavorine::table {
namespace {

using record::ArrayValue;
using record::BoolElem;
using record::DataType;
using record::RecordValue;
using testing::array_of;
using testing::FixtureColumn;
using testing::ScratchDir;
using testing::TableFixture;
using testing::WriterProcess;
using Cells = std::vector<std::optional<RecordValue>>;

Table open_ok(const std::string& dir, const LockOptions* options = nullptr) {
  auto t = options ? Table::open_with_lock(dir, true, *options) : Table::open(dir, true);
  if (!t) throw std::runtime_error("open failed: " + t.error().message());
  return std::move(*t);
}

std::size_t column_index(const Table& t, std::string_view name) {
  const auto names = t.colnames();
  return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// A cell from the bytes the raw gather hands on.
RecordValue decode_raw(const ColumnDesc& desc, bool big, const RawCell& cell) {
  if (!desc.is_array() && cell.bits) return RecordValue(((cell.bytes[0] >> cell.first_bit) & 1) != 0);
  if (!desc.is_array()) return *ssm::decode_scalar(cell.bytes, desc, big);
  std::vector<std::uint32_t> shape(desc.shape->rbegin(), desc.shape->rend());
  if (cell.bits) {
    std::vector<BoolElem> flags(cell.bit_count);
    EXPECT_TRUE(tsm::decode_bits_into(cell.bytes, cell.first_bit, reinterpret_cast<std::uint8_t*>(flags.data()),
                                      cell.bit_count));
    return RecordValue(ArrayValue{shape, std::move(flags)});
  }
  std::uint64_t n = 1;
  for (auto extent : shape) n *= extent;
  return RecordValue(ArrayValue{shape, *tsm::decode_tile_data(cell.bytes, desc.data_type, n, big)});
}

// ---------------------------------------------------------------------------------------
// Every manager family, both byte orders: what the encoders wrote reads back cell for
// cell through getcell, getcol and gather_cells, never-written cells included.

struct Expected {
  std::string column;
  std::vector<RecordValue> cells;
};

class TableBothOrders : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(ByteOrder, TableBothOrders, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Big" : "Little"; });

constexpr std::uint64_t kFamilyRows = 70;  // three StandardStMan buckets of 32 rows

// A table with a column of every manager family and its cells, written in `dir`: the
// cells each column should read back, never-written cells included.
std::vector<Expected> write_every_manager_family(bool big, const std::string& dir) {
  constexpr std::uint64_t n = kFamilyRows;
  Cells ids, flags, names, refs, waves, directs, scans, weights, tiles, shapes, xs, cs, ss;
  std::vector<RecordValue> expect_waves, expect_tiles;
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto i = static_cast<std::int32_t>(r);
    ids.push_back(RecordValue(i * 3 - 7));
    xs.push_back(RecordValue(1.0 / (r + 1)));
    cs.push_back(RecordValue(std::complex<double>(r, -0.25 * r)));
    ss.push_back(RecordValue(static_cast<std::int16_t>(-i)));
    flags.push_back(RecordValue(r % 3 == 0));
    names.push_back(RecordValue(std::string("n") + std::to_string(r)));
    refs.push_back(RecordValue(std::string(r % 9, 'x')));  // up to 8 bytes: in the reference
    directs.push_back(array_of<std::int32_t>({3}, {i, -i, i * i}));
    scans.push_back(RecordValue(std::int32_t(r / 20)));  // runs of equal values
    weights.push_back(RecordValue(0.5 * static_cast<double>(r % 4)));
    // Every fifth array cell is never written.
    if (r % 5 == 4) {
      waves.push_back(std::nullopt);
      expect_waves.push_back(array_of<std::complex<float>>({0}, {}));
      tiles.push_back(std::nullopt);
      expect_tiles.push_back(array_of<float>({2, 4}, std::vector<float>(8, 0.0f)));
    } else {
      auto wave = array_of<std::complex<float>>({2, 3}, {{1.0f * i, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, -1.0f * i}});
      waves.push_back(wave);
      expect_waves.push_back(wave);
      std::vector<float> t(8);
      for (int k = 0; k < 8; ++k) t[k] = static_cast<float>(i * 10 + k);
      tiles.push_back(array_of<float>({2, 4}, t));
      expect_tiles.push_back(*tiles.back());
    }
    shapes.push_back(array_of<BoolElem>({3}, {r % 2 == 0, true, r % 7 == 0}));
  }
  const auto as_values = [](const Cells& cells) {
    std::vector<RecordValue> out;
    for (const auto& c : cells) out.push_back(*c);
    return out;
  };

  TableFixture fx(big, n);
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ids},
          {TableFixture::scalar("X", DataType::Double), xs},
          {TableFixture::scalar("C", DataType::DComplex), cs},
          {TableFixture::scalar("S", DataType::Short), ss},
          {TableFixture::scalar("FLAG", DataType::Bool), flags},
          {TableFixture::scalar("NAME", DataType::String, "StandardStMan", 6), names},
          {TableFixture::scalar("REF", DataType::String), refs},
          {TableFixture::array("WAVE", DataType::Complex, "StandardStMan", std::vector<std::int64_t>{3, 2}), waves},
          {TableFixture::array("DIRECT", DataType::Int, "StandardStMan", std::vector<std::int64_t>{3}, true), directs}});
  fx.ism({{TableFixture::scalar("SCAN", DataType::Int, "IncrementalStMan"), scans},
          {TableFixture::scalar("WEIGHT", DataType::Double, "IncrementalStMan"), weights}},
         /*bucket_size=*/256);  // several buckets
  fx.tiled(tsm::kTiledColumnStMan,
           {TableFixture::array("DATA", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4, 2}), tiles});
  fx.tiled(tsm::kTiledShapeStMan,
           {TableFixture::array("MASK", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{3}), shapes});
  fx.write(dir);

  return {
      {"ID", as_values(ids)},       {"X", as_values(xs)},           {"C", as_values(cs)},
      {"S", as_values(ss)},         {"FLAG", as_values(flags)},     {"NAME", as_values(names)},
      {"REF", as_values(refs)},     {"WAVE", expect_waves},         {"DIRECT", as_values(directs)},
      {"SCAN", as_values(scans)},   {"WEIGHT", as_values(weights)}, {"DATA", expect_tiles},
      {"MASK", as_values(shapes)},
  };
}

// Every cell of every column through getcell, getcol (whole and across a bucket
// boundary) and gather_cells. A column read gives a never-written cell of a column with
// a fixed shape (the empty array getcell gives) as the column's default.
void expect_cells_through_every_road(const Table& t, const std::vector<Expected>& expected) {
  constexpr std::uint64_t n = kFamilyRows;
  for (const auto& e : expected) {
    SCOPED_TRACE(e.column);
    const std::size_t c = column_index(t, e.column);
    for (std::uint64_t r = 0; r < n; ++r) {
      auto cell = t.getcell(c, r);
      ASSERT_TRUE(cell) << cell.error().message();
      ASSERT_EQ(*cell, e.cells[r]) << "row " << r;
    }
    const ColumnDesc& desc = t.desc().columns[c];
    std::vector<RecordValue> column = e.cells;
    for (auto& cell : column) {
      const auto* array = cell.get_if<ArrayValue>();
      if (array && array->data.size() == 0 && default_element_count(desc).value_or(0) > 0) {
        cell = *default_cell_value(desc);
      }
    }
    auto col = t.getcol(c, 0, n);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(*col, column);
    auto part = t.getcol(c, 30, 5);  // across a bucket boundary
    ASSERT_TRUE(part);
    EXPECT_EQ(*part, std::vector<RecordValue>(column.begin() + 30, column.begin() + 35));
    const std::vector<std::uint64_t> rows = {64, 3, 3, 31, 32, 33, 0, 69};
    auto gathered = t.gather_cells(c, rows);
    ASSERT_TRUE(gathered) << gathered.error().message();
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ((*gathered)[i], column[rows[i]]);
  }
}

// The raw gather hands on the stored bytes of every column the raw path serves, each
// with its position; decoded, they are the cells. A reference table's rows come in
// runs of consecutive source rows. (Rows 4, 9, ... hold never-written cells, which
// have no stored bytes in the array file.)
void expect_raw_gather_of_a_reference(const std::string& dir, bool big, const std::vector<Expected>& expected) {
  auto source = std::make_shared<const Table>(open_ok(dir));
  const std::vector<std::uint64_t> picked = {33, 2, 3, 1, 0, 33, 68, 31, 32};
  const Table ref = Table::reference(source, picked);
  for (const auto& e : expected) {
    SCOPED_TRACE(e.column);
    const std::size_t c = column_index(*source, e.column);
    if (!source->raw_column_supported(c)) continue;
    const ColumnDesc& desc = source->desc().columns[c];
    std::vector<std::optional<RecordValue>> got(picked.size());
    auto sink = [&](std::uint64_t position, const RawCell& cell) -> Status<TableReadError> {
      EXPECT_LT(position, got.size());
      EXPECT_FALSE(got[position]) << "position " << position << " filled twice";
      got[position] = decode_raw(desc, big, cell);
      return {};
    };
    auto status = ref.gather_raw(c, 0, picked.size(), sink);
    ASSERT_TRUE(status) << status.error().message();
    for (std::size_t i = 0; i < picked.size(); ++i) EXPECT_EQ(got[i], e.cells[picked[i]]) << "position " << i;
  }
}

// Blocks of rows hold each row as getrow reads it, from any start, and a block ends after
// the row that passes the element budget.
void expect_row_blocks_as_getrow(const Table& t) {
  const std::size_t columns = t.desc().columns.size();
  for (const std::uint64_t start : {std::uint64_t{0}, t.nrow() / 2}) {
    const auto block = t.getrows(start, t.nrow() - start, UINT64_MAX);
    ASSERT_FALSE(block.error) << block.error->message();
    ASSERT_EQ(block.rows, t.nrow() - start);
    ASSERT_EQ(block.cells.size(), block.rows * columns);
    for (std::uint64_t r = 0; r < block.rows; ++r) {
      auto row = t.getrow(start + r);
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_EQ(std::vector<RecordValue>(block.cells.begin() + r * columns, block.cells.begin() + (r + 1) * columns),
                *row)
          << "row " << start + r;
    }
  }
  EXPECT_EQ(t.getrows(0, t.nrow(), 0).rows, 1u);
}

TEST_P(TableBothOrders, EveryManagerFamilyReadsBackCellForCell) {
  const bool big = GetParam();
  ScratchDir dir;
  const std::vector<Expected> expected = write_every_manager_family(big, dir.path());
  const LockOptions auto_lock{5, 0, LockMode::Auto};
  for (const Table& t : {open_ok(dir.path()), open_ok(dir.path(), &auto_lock)}) {
    ASSERT_EQ(t.nrow(), kFamilyRows);
    ASSERT_EQ(t.big_endian(), big);
    expect_cells_through_every_road(t, expected);
    expect_row_blocks_as_getrow(t);
  }
  expect_row_blocks_as_getrow(Table::reference(std::make_shared<const Table>(open_ok(dir.path())), {33, 2, 3, 68}));
  expect_raw_gather_of_a_reference(dir.path(), big, expected);
}

// ---------------------------------------------------------------------------------------
// Opening

TEST(TableOpen, AbsoluteDir) {
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/a/./b/", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"t/../t2", json::lexical_normalize(cwd + "/t2")},
      {"", json::lexical_normalize(cwd)},
  };
  for (const auto& c : cases) EXPECT_EQ(absolute_dir(c.path), c.want) << c.path;
}

// A fixture of `n` rows with one Int column "ID" (value 10 * row) in a StandardStMan.
// table.lock holding a record of `nrow` rows without counters.
void write_record_rows(const std::string& dir, std::uint64_t nrow) {
  lockfile::TableSyncData record;
  record.nrrow = nrow;
  record.nrcolumn = -1;
  TableFixture::write_file(dir + "/table.lock", TableFixture::lock_file_bytes(record));
}

void write_id_table(const std::string& dir, std::uint64_t n, bool big = false) {
  Cells ids;
  for (std::uint64_t r = 0; r < n; ++r) ids.push_back(RecordValue(static_cast<std::int32_t>(10 * r)));
  TableFixture fx(big, n);
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ids}});
  fx.write(dir);
}

// An IncrementalStMan table of n rows: its file does not bound what a record may count.
void write_ism_id_table(const std::string& dir, std::uint64_t n) {
  Cells ids;
  for (std::uint64_t r = 0; r < n; ++r) ids.push_back(RecordValue(static_cast<std::int32_t>(10 * r)));
  TableFixture fx(false, n);
  fx.ism({{TableFixture::scalar("ID", DataType::Int, "IncrementalStMan"), ids}});
  fx.write(dir);
}

TEST(TableOpen, RowCountFromTheSyncRecordUnlessZero) {
  ScratchDir dir;
  write_ism_id_table(dir.path(), 10);
  lockfile::TableSyncData record;
  record.nrcolumn = -1;
  struct Case {
    std::string name;
    std::vector<std::uint8_t> lock;
    std::optional<std::uint64_t> sync_rows;
    std::uint64_t table_rows;
  };
  const auto with_rows = [&](std::uint64_t rows) {
    record.nrrow = rows;
    return TableFixture::lock_file_bytes(record);
  };
  auto v1_bytes = testing::hex("BE BE BE BE 00 00 00 20 00 00 00 04") ;
  for (char ch : std::string("sync")) v1_bytes.push_back(static_cast<std::uint8_t>(ch));
  const auto v1_tail = testing::hex("00 00 00 01 00 00 00 07 FF FF FF FF 00 00 00 00");
  v1_bytes.insert(v1_bytes.end(), v1_tail.begin(), v1_tail.end());
  auto cut = testing::hex("00 00 00 04");
  for (char ch : std::string("sync")) cut.push_back(static_cast<std::uint8_t>(ch));

  const std::vector<Case> cases = {
      {"record says 0", with_rows(0), 0, 10},
      {"record says 12", with_rows(12), 12, 12},
      {"wide record", with_rows(std::uint64_t{1} << 33), std::uint64_t{1} << 33, std::uint64_t{1} << 33},
      {"version 1 found by the scan", v1_bytes, 7, 7},
      {"ends right after sync", cut, std::nullopt, 10},
      {"no record", TableFixture::lock_file_bytes(std::nullopt), std::nullopt, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TableFixture::write_file(dir / "table.lock", c.lock);
    EXPECT_EQ(lock_sync_nrrow(dir.path()), c.sync_rows);
    EXPECT_EQ(open_ok(dir.path()).nrow(), c.table_rows);
  }
}

// A record may count rows table.dat does not, but not rows the StandardStMan files lack:
// readers are refused with both counts, writers see the rows the files hold.
TEST(TableOpen, RecordClaimingRowsTheFilesLack) {
  ScratchDir dir;
  write_id_table(dir.path(), 10);
  write_record_rows(dir.path(), 12);
  const auto refused = Table::open_with_lock(dir.path(), true, LockOptions{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage error: " + dir.path() +
                "/table.lock: its synchronisation record claims 12 rows but the data files hold 10; a flush by a "
                "writer of the table writes the record anew");
  EXPECT_FALSE(Table::open(dir.path(), true));
  const auto writer = Table::open(dir.path(), false);
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->nrow(), 10u);
  EXPECT_EQ(writer->record_claims(), std::optional<std::uint64_t>(12));
}

TEST(TableOpen, StorageErrors) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::function<void(TableFixture&)> build;
    std::string want;
  };
  const auto id = TableFixture::scalar("ID", DataType::Int);
  const std::vector<Case> cases = {
      {"type differing in case", [&](TableFixture& fx) { fx.manager("standardStMan", {id}); },
       "storage error: unsupported data-manager type standardStMan"},
      {"unknown type", [&](TableFixture& fx) { fx.manager("VirtualColumnEngine", {id}); },
       "storage error: unsupported data-manager type VirtualColumnEngine"},
      {"missing data file", [&](TableFixture& fx) { fx.manager("IncrementalStMan", {id}); },
       "storage error: " + dir.path() + "/table.f0: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    TableFixture fx(false, 1);
    c.build(fx);
    fx.write(dir.path());
    auto t = Table::open(dir.path(), true);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), c.want);
  }
  std::filesystem::remove(dir / "table.dat");
  auto t = Table::open(dir.path(), true);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), fmt::format("{} is not a table: the directory holds no table.dat", dir.path()));
  std::filesystem::remove_all(dir.path());
  auto gone = Table::open(dir.path(), true);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), fmt::format("Table {} does not exist", dir.path()));
}

TEST(TableOpen, LockModesAtOpen) {
  ScratchDir dir;
  write_id_table(dir.path(), 4);

  {  // nolock creates nothing, locks nothing, and still takes the recorded row count.
    auto t = open_ok(dir.path(), std::make_unique<LockOptions>(LockOptions{5, 0, LockMode::NoLock}).get());
    EXPECT_EQ(t.lock_file(), nullptr);
    EXPECT_FALSE(t.sync());
    EXPECT_EQ(t.held(), Held::None);
    EXPECT_FALSE(std::filesystem::exists(dir / "table.lock"));
  }
  write_record_rows(dir.path(), 3);
  struct Case {
    LockMode word;
    LockMode mode;
    bool read_locking;
    Held held;
  };
  const std::vector<Case> cases = {
      {LockMode::AutoNoRead, LockMode::Auto, false, Held::None},
      {LockMode::Default, LockMode::Auto, true, Held::Read},
      {LockMode::User, LockMode::User, true, Held::None},
      {LockMode::UserNoRead, LockMode::User, false, Held::None},
      {LockMode::Permanent, LockMode::Permanent, true, Held::Read},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.word));
    const LockOptions options{7, 3, c.word};
    auto t = open_ok(dir.path(), &options);
    EXPECT_EQ(t.mode(), c.mode);
    EXPECT_EQ(t.read_locking(), c.read_locking);
    EXPECT_EQ(t.held(), c.held);
    ASSERT_NE(t.lock_file(), nullptr);
    EXPECT_EQ(t.lock_file()->held(), c.held);
    ASSERT_TRUE(t.sync());
    EXPECT_EQ(t.nrow(), 3u);
    EXPECT_EQ(t.interval(), 7u);
    EXPECT_EQ(t.maxwait(), 3u);
  }
  {  // Two readers share the process's read lock; the first one leaving keeps it for the second.
    const LockOptions options{5, 0, LockMode::Auto};
    auto first = std::make_optional(open_ok(dir.path(), &options));
    auto second = open_ok(dir.path(), &options);
    first.reset();
    EXPECT_EQ(second.lock_file()->held(), Held::Read);
  }
}

// Polls `condition` until it holds (true) or a minute has passed (false): for tests that
// must see another thread or process reach a wait before they go on.
template <class Condition>
bool wait_until(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The waiting count of a table.lock: processes that entered themselves in its waiting
// list because they stopped to wait for the table lock.
std::uint32_t waiters(const std::string& lock_path) {
  unsigned char count[4] = {};
  const int fd = ::open(lock_path.c_str(), O_RDONLY);
  if (fd < 0) return 0;
  const bool read = ::pread(fd, count, sizeof count, lockfile::kWaitCountOffset) == sizeof count;
  ::close(fd);
  if (!read) return 0;
  return (std::uint32_t{count[0]} << 24) | (std::uint32_t{count[1]} << 16) | (std::uint32_t{count[2]} << 8) |
         std::uint32_t{count[3]};
}

// Whether thread `tid` of this process is in the futex system call (blocked on a mutex).
bool in_futex_wait(pid_t tid) {
  std::ifstream file(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  return file >> number && number == SYS_futex;
}

TEST(TableOpen, OtherProcessWriting) {
  ScratchDir dir;
  write_id_table(dir.path(), 4);
  TableFixture::write_file(dir / "table.lock", TableFixture::lock_file_bytes(std::nullopt));
  WriterProcess writer(dir / "table.lock");

  // A permanent lock is refused at once.
  const LockOptions permanent{5, 0, LockMode::Permanent};
  auto refused = Table::open_with_lock(dir.path(), true, permanent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "storage error: Permanent lock on table " + dir.path() + " could not be acquired");

  // The user mode waits for the writer to finish and then keeps nothing.
  std::atomic<bool> opened{false};
  std::optional<Result<Table, TableDatError>> user;
  std::thread opener([&] {
    user.emplace(Table::open_with_lock(dir.path(), true, LockOptions{5, 0, LockMode::User}));
    opened = true;
  });
  EXPECT_TRUE(wait_until([&] { return opened || waiters(dir / "table.lock") > 0; }));
  EXPECT_FALSE(opened) << "the open did not wait for the writer";
  writer.release();
  opener.join();
  ASSERT_TRUE(*user) << user->error().message();
  EXPECT_EQ((*user)->held(), Held::None);
  EXPECT_EQ((*user)->lock_file()->held(), Held::None);
}

// The open waits for the lock before it reads: what a writer flushes while the open
// waits is what the table shows.
TEST(TableOpen, ReadsWhatTheWriterLeftAfterWaiting) {
  ScratchDir dir;
  write_ism_id_table(dir.path(), 4);
  TableFixture::write_file(dir / "table.lock", TableFixture::lock_file_bytes(std::nullopt));
  lockfile::TableSyncData record;
  record.nrrow = 12;
  record.nrcolumn = -1;
  const auto flushed = TableFixture::lock_file_bytes(record);
  const std::string lock_path = dir / "table.lock";
  WriterProcess writer(lock_path, [&] {
    // Only the record: the waiting list before it belongs to the waiting reader.
    const int fd = ::open(lock_path.c_str(), O_WRONLY);
    (void)!::pwrite(fd, flushed.data() + lockfile::kRecordLengthOffset,
                    flushed.size() - lockfile::kRecordLengthOffset, lockfile::kRecordLengthOffset);
    ::close(fd);
  });
  for (LockMode mode : {LockMode::Auto, LockMode::User}) {
    std::optional<Result<Table, TableDatError>> opened;
    std::thread opener([&] { opened.emplace(Table::open_with_lock(dir.path(), true, LockOptions{5, 0, mode})); });
    if (mode == LockMode::Auto) {
      // Released once the open waits for it: the open must then read what the writer left.
      EXPECT_TRUE(wait_until([&] { return waiters(lock_path) > 0; }));
      writer.release();
    }
    opener.join();
    ASSERT_TRUE(*opened) << opened->error().message();
    EXPECT_EQ((*opened)->nrow(), 12u);
    EXPECT_EQ((*opened)->sync()->nrrow, 12u);
  }
}

// Reads hold the read side of the directory's flush gate: an in-place rewrite of this
// process (the write side) keeps them out until it is done.
TEST(TableRead, ReadsWaitForARewriteOfTheDirectory) {
  ScratchDir dir;
  write_id_table(dir.path(), 4);
  const Table t = open_ok(dir.path());
  std::unique_lock rewrite(*flushgate::gate(dir.path()));
  std::atomic<bool> done{false};
  std::atomic<pid_t> reader_tid{0};
  std::thread reader([&] {
    reader_tid = ::gettid();
    EXPECT_TRUE(t.getcol(0, 0, 4));
    done = true;
  });
  // The reader has stopped in a futex wait, that of the gate, or has (wrongly) finished.
  EXPECT_TRUE(wait_until([&] { return done || (reader_tid != 0 && in_futex_wait(reader_tid)); }));
  EXPECT_FALSE(done);
  rewrite.unlock();
  reader.join();
  EXPECT_TRUE(done);
}

TEST(TableOpen, AttachWriteLock) {
  ScratchDir dir;
  auto none = attach_write_lock(dir / "t", 5, LockMode::NoLock, true);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->file, nullptr);
  auto plain = attach_write_lock(dir / "t", 5, LockMode::Auto, true);
  ASSERT_TRUE(plain);
  ASSERT_NE(plain->file, nullptr);
  EXPECT_FALSE(plain->write_locked);
  EXPECT_EQ(std::filesystem::file_size(dir / "t/table.lock"), lockfile::kNewFileSize);
  auto held = attach_write_lock(dir / "t", 5, LockMode::Permanent, true);
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_TRUE(held->write_locked);
  EXPECT_EQ(held->file->held(), Held::Write);
  // A lock file that cannot be made is an Io error naming the directory.
  { std::ofstream(dir / "plain") << "x"; }
  const std::string below_file = dir / "plain/t";
  auto refused = attach_write_lock(below_file, 5, LockMode::Auto, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, TableDatError::Kind::Io);
  EXPECT_EQ(refused.error().message(), below_file + ": " + std::strerror(ENOTDIR));
}

// ---------------------------------------------------------------------------------------
// Reference tables

TEST(TableReference, RowsMapToTheSource) {
  ScratchDir dir;
  write_id_table(dir.path(), 10);
  auto source = std::make_shared<const Table>(open_ok(dir.path()));
  const auto ints = [](std::vector<std::int32_t> v) {
    std::vector<RecordValue> out;
    for (auto x : v) out.emplace_back(x);
    return out;
  };

  auto ref = std::make_shared<const Table>(Table::reference(source, {7, 2, 7}));
  EXPECT_EQ(ref->nrow(), 3u);
  auto col = ref->getcol(0, 0, 3);
  ASSERT_TRUE(col) << col.error().message();
  EXPECT_EQ(*col, ints({70, 20, 70}));
  EXPECT_EQ(*ref->getcell(0, 1), RecordValue(std::int32_t{20}));
  EXPECT_EQ(ref->getcell(0, 3).error().message(), "row 3 is out of range for column ID");
  // A reference table's own column has no storage manager behind it.
  const auto unmapped = ref->gather_cells(0, {0});
  EXPECT_EQ(unmapped.error().kind(), TableReadError::Kind::NotReadable);
  EXPECT_EQ(unmapped.error().message(),
            "column ID is not backed by a readable data manager (reference table (query/sort "
            "result): its reads must map rows to the source table)");

  // A reference over a reference reads the same through getcol as through getcell.
  const Table chain = Table::reference(ref, {2, 1, 0});
  auto chained = chain.getcol(0, 0, 3);
  ASSERT_TRUE(chained) << chained.error().message();
  EXPECT_EQ(*chained, ints({70, 20, 70}));
  for (std::uint64_t r = 0; r < 3; ++r) EXPECT_EQ(*chain.getcell(0, r), (*chained)[r]);
  const Table dangling = Table::reference(ref, {5});
  EXPECT_EQ(dangling.getcol(0, 0, 1).error().message(), "row 5 is out of range for column ID");
  EXPECT_EQ(dangling.getcell(0, 0).error().message(), "row 5 is out of range for column ID");

  const Table eight = Table::reference(source, {0, 1, 2, 3, 4, 5, 6, 7});
  struct Case {
    std::uint64_t start, count;
    std::optional<std::uint64_t> bad_row;
  };
  for (const Case& c : std::vector<Case>{{5, 10, 8}, {9, 1, 9}, {100, 0, std::nullopt}, {2, 3, std::nullopt}}) {
    auto rows = eight.view_rows("ID", c.start, c.count);
    if (c.bad_row) {
      ASSERT_FALSE(rows);
      EXPECT_EQ(rows.error().message(), fmt::format("row {} is out of range for column ID", *c.bad_row));
    } else {
      ASSERT_TRUE(rows);
      EXPECT_EQ(rows->size(), c.count);
    }
  }
  EXPECT_EQ(eight.view_rows("ID", UINT64_MAX, 2).error().row, UINT64_MAX);
}

TEST(TableRead, SourceOrder) {
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(source_order({3, 3, 5}), (Pairs{{3, 0}, {3, 1}, {5, 2}}));
  EXPECT_EQ(source_order({5, 3}), (Pairs{{3, 1}, {5, 0}}));
  EXPECT_EQ(source_order({}), Pairs{});
}

// ---------------------------------------------------------------------------------------
// Row errors

TEST(TableRead, RowsPastTheStoredData) {
  ScratchDir dir;
  Cells scans;
  for (int r = 0; r < 40; ++r) scans.push_back(RecordValue(std::int32_t(r / 10)));
  TableFixture fx(false, 40);
  fx.ism({{TableFixture::scalar("SCAN", DataType::Int, "IncrementalStMan"), scans}});
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), scans}});
  fx.write(dir.path());
  ASSERT_TRUE(inplace::patch_table_dat_nrow(dir.path(), 50));  // more rows than these files hold
  const Table t = open_ok(dir.path());
  ASSERT_EQ(t.nrow(), 50u);
  EXPECT_EQ(t.getcell(0, 45).error().message(), "row 45 not covered by any bucket");
  EXPECT_EQ(t.getcol(0, 30, 20).error().message(), "row 40 is out of range for column SCAN");
  EXPECT_EQ(t.gather_cells(0, {3, 41}).error().message(), "row 41 is out of range for column SCAN");
  EXPECT_EQ(t.getcol(1, 30, 20).error().kind(), TableReadError::Kind::Ssm);
  EXPECT_TRUE(t.getcol(0, 7, 0)->empty());
  // A block keeps the rows before the first that fails, and that row's error.
  const auto block = t.getrows(37, 10, UINT64_MAX);
  EXPECT_EQ(block.rows, 3u);
  EXPECT_EQ(block.cells.size(), 6u);
  ASSERT_TRUE(block.error);
  EXPECT_EQ(block.error->message(), t.getrow(40).error().message());

  // The raw gather reports the managers' own row errors, and stops at a sink's error.
  std::uint64_t cells = 0;
  auto count = [&](std::uint64_t, const RawCell&) -> Status<TableReadError> {
    ++cells;
    return {};
  };
  EXPECT_EQ(t.gather_raw(0, 30, 20, count).error().message(), "row 40 not covered by any bucket");
  EXPECT_EQ(cells, 10u);
  EXPECT_EQ(t.gather_raw(1, 30, 20, count).error().message(), "row 40 not covered by any indexed bucket");
  auto refuse = [&](std::uint64_t position, const RawCell&) -> Status<TableReadError> {
    return fail(TableReadError::raw_unsupported("ID", fmt::format("stopped at {}", position)));
  };
  EXPECT_EQ(t.gather_raw(1, 5, 3, refuse).error().reason, "stopped at 0");
  const Table ref = Table::reference(std::make_shared<const Table>(open_ok(dir.path())), {1, 2, 3, 4, 5});
  EXPECT_EQ(ref.gather_raw(0, 3, 10, count).error().message(), "row 5 is out of range for column SCAN");
}

// A column stored by a StandardStMan whose description names another manager type is
// refused by the cell reader, also on the bucket-wise column path.
TEST(TableRead, DescriptionNamingAnotherManager) {
  ScratchDir dir;
  TableFixture fx(false, 3);
  fx.ssm({{TableFixture::scalar("X", DataType::Int, "IncrementalStMan"), {}}});
  fx.write(dir.path());
  const Table t = open_ok(dir.path());
  const std::string want = "column X has no StandardStMan data (data-manager type IncrementalStMan)";
  EXPECT_EQ(t.getcell(0, 1).error().message(), want);
  EXPECT_EQ(t.getcol(0, 0, 3).error().message(), want);
}

// ---------------------------------------------------------------------------------------
// Tiled cells: shapes from the cube, rows that no cube holds

// A TiledCellStMan header with one cube per row: row 0 a [3, 5] cube in file 0, row 1 no
// cube shape (never written), row 2 a [3, 5] cube after the first.
std::vector<std::uint8_t> tiled_cell_header(std::uint32_t seq, DataType type) {
  aipsio::Writer w(false);
  const auto iposition = [&](std::vector<std::int32_t> v) {
    w.put_object_start("IPosition", 1);
    w.put_u32(static_cast<std::uint32_t>(v.size()));
    for (auto x : v) w.put_i32(x);
    w.put_object_end();
  };
  w.put_u32(aipsio::kMagic);
  w.put_object_start("TiledCellStMan", 1);
  iposition({3, 5});  // default tile shape
  w.put_object_start("TiledStMan", 2);
  w.put_u8(0);                                        // byte order: the table's decides
  w.put_u32(seq);
  w.put_u32(3);                                       // rows
  w.put_u32(1);                                       // one column
  w.put_i32(types::data_type_code(type));
  w.put_string("HC");
  w.put_u32(0);                                       // max cache size
  w.put_i32(2);                                       // dimensions
  w.put_u32(1);                                       // one file slot, present
  w.put_u8(1);
  w.put_u32(1);
  w.put_u32(0);
  w.put_u32(2 * 15 * 4);
  w.put_u32(3);                                       // three cubes
  const auto cube = [&](std::vector<std::int32_t> shape, std::int32_t file, std::uint32_t offset) {
    w.put_u32(1);
    w.put_object_start("Record", 1);
    w.put_object_end();
    w.put_u8(0);
    w.put_i32(static_cast<std::int32_t>(shape.size()));
    iposition(shape);
    iposition(shape);
    w.put_i32(file);
    w.put_u32(offset);
  };
  cube({3, 5}, 0, 0);
  cube({}, -1, 0);
  cube({3, 5}, 0, 60);
  w.put_object_end();
  w.put_object_end();
  return std::move(w).take();
}

TEST(TableRead, TiledCellShapesAndUnstoredRows) {
  ScratchDir dir;
  std::vector<std::uint8_t> tiles(2 * 15 * 4);
  for (int i = 0; i < 30; ++i) {
    const float v = static_cast<float>(i);
    std::memcpy(tiles.data() + 4 * i, &v, 4);
  }
  struct Case {
    std::string name;
    std::optional<std::vector<std::int64_t>> described;
    RecordValue unstored;
  };
  // A row no cube holds was never written: zeros of the described shape, else the
  // empty array.
  const std::vector<Case> cases = {
      {"described [4, 2]", std::vector<std::int64_t>{4, 2}, array_of<float>({2, 4}, std::vector<float>(8))},
      {"no described shape", std::nullopt, array_of<float>({0}, {})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.path());
    TableFixture fx(false, 3);
    const auto desc = TableFixture::array("CELLS", DataType::Float, "TiledCellStMan", c.described);
    fx.manager("TiledCellStMan", {desc},
               {{"", tiled_cell_header(0, DataType::Float)}, {"_TSM0", tiles}});
    fx.write(dir.path());
    const Table t = open_ok(dir.path());
    std::vector<float> first(15), third(15);
    for (int i = 0; i < 15; ++i) first[i] = static_cast<float>(i), third[i] = static_cast<float>(15 + i);
    EXPECT_EQ(*t.getcell(0, 0), array_of<float>({5, 3}, first));
    EXPECT_EQ(*t.getcell(0, 2), array_of<float>({5, 3}, third));
    auto unstored = t.getcell(0, 1);
    ASSERT_TRUE(unstored) << unstored.error().message();
    EXPECT_EQ(*unstored, c.unstored);
  }
}

TEST(TableRead, UnstoredTiledCellOfAnOverlargeShapeIsRefused) {
  ScratchDir dir;
  TableFixture fx(false, 3);
  const auto desc = TableFixture::array("CELLS", DataType::Double, "TiledCellStMan",
                                        std::vector<std::int64_t>{1 << 20, 1 << 20});
  fx.manager("TiledCellStMan", {desc},
             {{"", tiled_cell_header(0, DataType::Double)}, {"_TSM0", std::vector<std::uint8_t>(240)}});
  fx.write(dir.path());
  const Table t = open_ok(dir.path());
  auto cell = t.getcell(0, 1);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().kind(), TableReadError::Kind::CellTooLarge);
}

// ---------------------------------------------------------------------------------------
// Slices, defaults, raw-read support

TEST(TableSlice, StepsShapesAndRefusals) {
  std::vector<std::int32_t> grid(12);
  for (int i = 0; i < 12; ++i) grid[i] = i;  // [3, 4], row-major
  const ArrayValue a{{3, 4}, grid};
  struct Case {
    std::vector<std::int64_t> blc, trc, inc;
    std::optional<RecordValue> want;  // nothing: SliceShape
  };
  const std::vector<Case> cases = {
      {{0, 1}, {2, 3}, {2}, array_of<std::int32_t>({2, 3}, {1, 2, 3, 9, 10, 11})},
      {{1, 0}, {2, 3}, {0, -4}, array_of<std::int32_t>({2, 4}, {4, 5, 6, 7, 8, 9, 10, 11})},
      {{0, 0}, {2, 3}, {5, 3}, array_of<std::int32_t>({1, 2}, {0, 3})},
      {{2, 3}, {2, 3}, {}, array_of<std::int32_t>({1, 1}, {11})},
      {{0}, {2, 3}, {}, std::nullopt},
      {{1, 0}, {0, 3}, {}, std::nullopt},
      // A negative entry opens its own axis only.
      {{-1, 2}, {1, -1}, {}, array_of<std::int32_t>({2, 2}, {2, 3, 6, 7})},
      {{-1, -1}, {-1, -1}, {}, array_of<std::int32_t>({3, 4}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})},
      {{0, 4}, {2, -1}, {}, std::nullopt},
      {{0, 0}, {3, 3}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = slice_array_value_inc(a, c.blc, c.trc, c.inc);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(RecordValue(*got), *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), TableReadError::Kind::SliceShape);
    }
  }
  EXPECT_EQ(slice_array_value_inc(a, {0}, {2, 3}, {}).error().message(),
            "slice [0]..[2, 3] does not fit the cell shape [3, 4]");
  // No dimensions: the single element; a scalar or an empty slice passes unchanged.
  EXPECT_EQ(RecordValue(*slice_array_value_inc(ArrayValue{{}, std::vector<double>{2.5}}, {}, {}, {})),
            array_of<double>({}, {2.5}));
  EXPECT_EQ(*slice_stored_cell(RecordValue(3.0), {0}, {1}, {}), RecordValue(3.0));
  EXPECT_EQ(*slice_stored_cell(RecordValue(a), {}, {}, {}), RecordValue(a));
  // An array whose data is shorter than its shape is refused, not read past.
  EXPECT_FALSE(slice_array_value_inc(ArrayValue{{3, 4}, std::vector<std::int32_t>(5)}, {2, 0}, {2, 3}, {}));
}

TEST(TableDefaults, NeverWrittenCells) {
  struct Case {
    std::string name;
    tabledesc::ColumnDesc desc;
    RecordValue want;
  };
  auto scalar = TableFixture::scalar("S", DataType::Double);
  scalar.kind = tabledesc::ScalarColumn{RecordValue(1.5)};
  auto record_column = TableFixture::scalar("R", DataType::Record);
  record_column.kind = tabledesc::RecordColumn{};
  const auto array = [](DataType t, std::optional<std::vector<std::int64_t>> s) {
    return TableFixture::array("A", t, "StandardStMan", s);
  };
  const std::vector<Case> cases = {
      {"scalar default", scalar, RecordValue(1.5)},
      {"record", record_column, RecordValue(record::TableRecord{})},
      {"Double [2, 3]", array(DataType::Double, std::vector<std::int64_t>{2, 3}),
       array_of<double>({3, 2}, std::vector<double>(6))},
      {"Double [2, 0]", array(DataType::Double, std::vector<std::int64_t>{2, 0}), array_of<double>({0, 2}, {})},
      {"negative extent", array(DataType::Int, std::vector<std::int64_t>{-1, 2}), array_of<std::int32_t>({2, 0}, {})},
      {"no shape", array(DataType::Float, std::nullopt), array_of<float>({0}, {})},
      {"String [2]", array(DataType::String, std::vector<std::int64_t>{2}),
       array_of<std::string>({2}, {"", ""})},
      {"Bool [1]", array(DataType::Bool, std::vector<std::int64_t>{1}), array_of<BoolElem>({1}, {false})},
      {"Char [2]", array(DataType::Char, std::vector<std::int64_t>{2}), array_of<std::uint8_t>({2}, {0, 0})},
  };
  for (const auto& c : cases) EXPECT_EQ(default_cell_value(c.desc).value(), c.want) << c.name;

  // Shapes of a damaged description are refused before anything is allocated: past the
  // byte cap, and past what can be counted.
  const std::vector<std::pair<std::vector<std::int64_t>, std::string>> refused = {
      {{46341, 46341}, "column A: a never-written cell of 2147488281 elements is larger than the 1073741824 bytes "
                       "a default cell may take (is the described shape damaged?)"},
      {{INT64_MAX, 3}, "column A: the described cell shape has more elements than can be counted"},
  };
  for (const auto& [shape, message] : refused) {
    const auto cell = default_cell_value(array(DataType::Double, shape));
    ASSERT_FALSE(cell.has_value());
    EXPECT_EQ(cell.error().message(), message);
  }
  // The same cap holds for a String column's elements as held in memory.
  EXPECT_FALSE(default_cell_value(array(DataType::String, std::vector<std::int64_t>{1 << 16, 1 << 16})));
}

TEST(TableRaw, SupportAndTiledDefaultBytes) {
  ScratchDir dir;
  TableFixture fx(false, 1);
  const std::vector<std::int64_t> s3{3};
  fx.manager("StandardStMan", {TableFixture::scalar("SSM_BOOL", DataType::Bool),
                               TableFixture::scalar("SSM_INT", DataType::Int),
                               TableFixture::array("SSM_NOSHAPE", DataType::Int, "StandardStMan", std::nullopt),
                               TableFixture::array("SSM_ARRAY", DataType::Double, "StandardStMan", s3),
                               TableFixture::scalar("SSM_STRING", DataType::String)});
  fx.manager("IncrementalStMan", {TableFixture::scalar("ISM_DOUBLE", DataType::Double, "IncrementalStMan"),
                                  TableFixture::array("ISM_ARRAY", DataType::Double, "IncrementalStMan", s3)});
  fx.manager("TiledShapeStMan", {TableFixture::array("TSM_BOOL", DataType::Bool, "TiledShapeStMan", s3),
                                 TableFixture::scalar("TSM_SCALAR", DataType::Float, "TiledShapeStMan")});
  fx.manager("ForeignStMan", {TableFixture::array("OTHER", DataType::Float, "ForeignStMan", s3)});
  // The test looks only at the description and the bindings, as the check does.
  auto dat = tabledat::parse_table_dat(fx.table_dat());
  ASSERT_TRUE(dat) << dat.error().message();
  struct Case {
    std::string column;
    bool want;
  };
  const std::vector<Case> cases = {
      {"SSM_BOOL", true},    {"SSM_INT", true},    {"SSM_NOSHAPE", false}, {"SSM_ARRAY", true},
      {"SSM_STRING", false}, {"ISM_DOUBLE", true}, {"ISM_ARRAY", false},   {"TSM_BOOL", true},
      {"TSM_SCALAR", false}, {"OTHER", false},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    ASSERT_EQ(dat->desc.columns[c].name, cases[c].column);
    EXPECT_EQ(raw_column_supported(*dat, c), cases[c].want) << cases[c].column;
  }
  EXPECT_FALSE(raw_column_supported(*dat, cases.size()));

  auto mask = TableFixture::array("M", DataType::Bool, "TiledShapeStMan", std::vector<std::int64_t>{3, 3});
  EXPECT_EQ(Table::tsm_default_bytes(mask)->size(), 2u);
  mask.data_type = DataType::DComplex;
  EXPECT_EQ(Table::tsm_default_bytes(mask)->size(), 9u * 16);
  mask.shape = std::vector<std::int64_t>{};
  EXPECT_EQ(Table::tsm_default_bytes(mask)->size(), 16u);
  mask.data_type = DataType::String;
  EXPECT_EQ(Table::tsm_default_bytes(mask).error().message(), "unsupported tiled element type String");
}

}  // namespace
}  // namespace tavorine::table

namespace tavorine::table {
namespace {

// Damaged files of every kind go through open and every read without a crash; the
// fuzz entry puts the file back after each input.
TEST(TableFuzz, DamagedFilesGiveErrorsNotCrashes) {
  TableFixture fx(true, 40);
  Cells ids;
  for (int r = 0; r < 40; ++r) ids.push_back(RecordValue(std::int32_t(r)));
  fx.ssm({{TableFixture::scalar("ID", DataType::Int), ids}});
  const auto dat = fx.table_dat();
  std::uint64_t state = 88172645463325252ull;
  const auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (std::uint8_t selector = 0; selector < 9; ++selector) {
    for (std::size_t length : {0, 3, 64, 600, 5000}) {
      std::vector<std::uint8_t> input = {selector};
      for (std::size_t i = 0; i < length; ++i) input.push_back(static_cast<std::uint8_t>(next()));
      fuzz::fuzz_table(input.data(), input.size());
    }
  }
  for (std::size_t cut = 0; cut < dat.size(); cut += 7) {
    std::vector<std::uint8_t> input = {0};
    input.insert(input.end(), dat.begin(), dat.begin() + static_cast<std::ptrdiff_t>(cut));
    fuzz::fuzz_table(input.data(), input.size());
    input.assign(1, 0);
    input.insert(input.end(), dat.begin(), dat.end());
    input[1 + cut] ^= static_cast<std::uint8_t>(1 + next() % 255);
    fuzz::fuzz_table(input.data(), input.size());
  }
}

// Every file of the fuzz entry's table damaged a byte at a time, and cut: whatever opens
// is also written (a row added and flushed in a copy), never larger than its rows justify
// and with the cells it read before.
TEST(TableFuzz, DamagedTablesThatOpenAreWrittenSoundly) {
  std::uint64_t state = 2463534242ull;
  const auto next = [&] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return state;
  };
  for (const auto& seed : fuzz::fuzz_table_seeds()) {
    fuzz::fuzz_table(seed.data(), seed.size());
    const std::size_t step = std::max<std::size_t>(1, seed.size() / 16);
    for (std::size_t at = 1; at < seed.size(); at += step) {
      auto input = seed;
      input[at + next() % std::min(step, seed.size() - at)] ^= static_cast<std::uint8_t>(1 << (next() % 8));
      fuzz::fuzz_table(input.data(), input.size());
    }
    const auto cut = std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(seed.size() / 2 + 1));
    fuzz::fuzz_table(cut.data(), cut.size());
  }
}

}  // namespace
}  // namespace tavorine::table
