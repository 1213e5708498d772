#include "table/writable.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "byte_fixture.hpp"
#include "create_helpers.hpp"
#include "file_limit.hpp"
#include "scratch_dir.hpp"
#include "storage/ism.hpp"
#include "storage/ssm.hpp"
#include "table/internal/build.hpp"

namespace tavorine::table {
namespace {

using namespace create_testing;
using testing::ScratchDir;

ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

std::optional<TableSyncData> record_of(const std::string& dir) {
  auto r = lockfile::read_sync_data(dir);
  return r ? *r : std::nullopt;
}

ColumnValues ints(std::initializer_list<std::int32_t> list) { return ColumnValues(list.begin(), list.end()); }

// A table of ten rows: A (StandardStMan) 0..9 and B (IncrementalStMan) 0, 10, ..., 90.
void make_ten_rows(const std::string& dir) {
  ColumnValues a, b;
  for (std::int32_t r = 0; r < 10; ++r) {
    a.push_back(r);
    b.push_back(10 * r);
  }
  ASSERT_TRUE(create_table(dir, table_of({scalar("A", DataType::Int), scalar("B", DataType::Int, "IncrementalStMan")}),
                           {a, b}));
}

// ---------------------------------------------------------------------------------------
// Errors

// Every kind's message and debug form, written out: texts are the interface.
TEST(WriteTableError, MessagesAndDebugForms) {
  using Kind = WriteTableError::Kind;
  struct Case {
    WriteTableError error;
    Kind kind;
    const char* message;
    const char* debug;
  };
  const Case cases[] = {
      {WriteTableError::row_out_of_range(3, 3), Kind::RowOutOfRange, "row 3 is out of range (table has 3 rows)",
       "RowOutOfRange { row: 3, nrow: 3 }"},
      {WriteTableError::no_such_column("X"), Kind::NoSuchColumn, "column X does not exist",
       R"(NoSuchColumn { name: "X" })"},
      {WriteTableError::no_default("A"), Kind::NoDefault,
       "column A has no default value (fill every cell of array columns)", R"(NoDefault { name: "A" })"},
      {WriteTableError(TableCreateError::io("t: disk full")), Kind::Create, "t: disk full",
       R"(Create("t: disk full"))"},
      {WriteTableError::storage("t/table.f0: gone"), Kind::Storage, "storage error: t/table.f0: gone",
       R"(Storage("t/table.f0: gone"))"},
      {WriteTableError::bad_cell("C", R"(expected "x")"), Kind::BadCell, R"(column C: expected "x")",
       R"(BadCell { column: "C", detail: "expected \"x\"" })"},
      {WriteTableError::duplicate_column("D"), Kind::DuplicateColumn, "column D already exists",
       R"(DuplicateColumn { name: "D" })"},
      {WriteTableError::conflict("t changed"), Kind::Conflict, "t changed", R"(Conflict("t changed"))"},
      {WriteTableError::unmade("t: refused"), Kind::Unmade, "t: refused", R"(Unmade("t: refused"))"},
      {WriteTableError::lock_failed(lockfile::LockError::os(EACCES), "/t"), Kind::Storage,
       "storage error: /t: Permission denied", R"(Storage("/t: Permission denied"))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_FALSE(c.error.interrupted());
  }
  const auto waited = WriteTableError::lock_failed(lockfile::LockError::interrupted("/t"), "/t");
  EXPECT_EQ(waited.kind(), Kind::Storage);
  EXPECT_TRUE(waited.interrupted());
  EXPECT_EQ(waited.message(), "storage error: interrupted while waiting for the lock on /t");
}

// ---------------------------------------------------------------------------------------
// Edits

TEST(Writable, PutcellChecksRowsColumnsAndValues) {
  auto w = WritableTable::create("/tmp/x", table_of({scalar("A", DataType::Double),
                                                     array("M", DataType::Float, "StandardStMan",
                                                           std::vector<std::int64_t>{2}, true)}));
  w.nrow = 3;
  // The road for values of the column's exact type answers as putcell for every value.
  for (const auto put : {&WritableTable::putcell, &WritableTable::putcell_exact}) {
    w.cells[0].clear();
    EXPECT_EQ(message_of((w.*put)(0, 2, RecordValue(std::int32_t{4}))), "ok");
    EXPECT_EQ(*w.cells[0].get(2)->get_if<double>(), 4.0);  // stored in the column's type
    EXPECT_EQ(message_of((w.*put)(0, 3, RecordValue(1.0))), "row 3 is out of range (table has 3 rows)");
    EXPECT_EQ(message_of((w.*put)(2, 0, RecordValue(1.0))), "column  does not exist");
    EXPECT_EQ(message_of((w.*put)(0, 0, RecordValue(std::string("x")))),
              "column A: expected a Double value, got String(\"x\")");
    EXPECT_EQ(message_of((w.*put)(1, 0, arr<float>({3}, {1, 2, 3}))),
              "column M: a cell of shape [3] does not match the fixed shape [2]");
    EXPECT_EQ(message_of((w.*put)(0, 2, RecordValue(5.0))), "ok");  // replaces
    EXPECT_EQ(*w.cells[0].get(2)->get_if<double>(), 5.0);
    EXPECT_EQ(w.cells[0].size(), 1u);
    EXPECT_TRUE(w.touched[0]);
  }

  // putcol stores what fits, then stops at the first error.
  w.nrow = 5;
  auto put = w.putcol(0, 3, {1.0, 2.0, 3.0, 4.0, 5.0});
  EXPECT_EQ(message_of(put), "row 5 is out of range (table has 5 rows)");
  EXPECT_EQ(w.pending_cells(0).size(), 3u);  // rows 2, 3, 4
}

TEST(Writable, ColumnEdits) {
  auto w = WritableTable::create("/data/obs.ms", table_of({scalar("A", DataType::Int), scalar("B", DataType::Int)}));
  EXPECT_EQ(message_of(w.addcol(scalar("A", DataType::Int))), "column A already exists");
  EXPECT_EQ(message_of(w.renamecol("A", "B")), "column B already exists");
  EXPECT_EQ(message_of(w.renamecol("Z", "Y")), "column Z does not exist");
  EXPECT_EQ(message_of(w.renamecol("A", "A2")), "ok");
  EXPECT_EQ(message_of(w.addcol(scalar("C", DataType::Int))), "ok");
  EXPECT_EQ(w.cells.size(), 3u);
  w.removecol(0);
  w.removecol(7);
  EXPECT_EQ(w.desc.columns.size(), 2u);
  EXPECT_EQ(w.desc.columns[0].name, "B");
  EXPECT_EQ(w.touched.size(), 2u);
  EXPECT_EQ(message_of(w.removecolkeyword(5, "k")), "column  does not exist");
  EXPECT_FALSE(w.desc_changed);
  EXPECT_EQ(message_of(w.removecolkeyword(0, "missing")), "ok");
  EXPECT_TRUE(w.desc_changed);

  // Subtable paths under or beside the table become relative, also inside records.
  record::TableRecord sub;
  sub.set("ANT", RecordValue(types::TablePath{"/data/obs.ms/ANTENNA"}));
  w.putkeyword("SUBS", sub);
  w.putkeyword("SPW", RecordValue(types::TablePath{"/data/other.ms/SPW"}));
  w.putkeyword("ELSE", RecordValue(types::TablePath{"/elsewhere/t"}));
  EXPECT_EQ(w.desc.keywords.get("SUBS")->get_if<record::TableRecord>()->get("ANT")->get_if<types::TablePath>()->path,
            "././ANTENNA");
  EXPECT_EQ(w.desc.keywords.get("SPW")->get_if<types::TablePath>()->path, "./other.ms/SPW");
  EXPECT_EQ(w.desc.keywords.get("ELSE")->get_if<types::TablePath>()->path, "/elsewhere/t");
  EXPECT_EQ(relativize_subtables(RecordValue(types::TablePath{"/x/y"}), "/")
                .get_if<types::TablePath>()->path, "/x/y");  // the root has no parent
}

TEST(Writable, DropRowsRenumbersBufferedCells) {
  auto w = WritableTable::create("/tmp/x", table_of({scalar("A", DataType::Int)}));
  w.nrow = 10;
  for (std::uint64_t r : {0, 1, 3, 5, 9}) ASSERT_TRUE(w.putcell(0, r, RecordValue(static_cast<std::int32_t>(r))));
  w.drop_rows({5, 1, 5, 99});
  EXPECT_EQ(w.nrow, 8u);
  std::vector<std::uint64_t> rows;
  w.pending_cells(0).for_each([&](std::uint64_t row, const RecordValue&) {
    rows.push_back(row);
    return true;
  });
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{0, 2, 7}));

  auto empty = WritableTable::create("/tmp/x", table_of({}));
  empty.nrow = 4;
  empty.drop_rows({1});
  EXPECT_EQ(empty.nrow, 4u);
}

// ---------------------------------------------------------------------------------------
// Flush

TEST(Writable, CreationSaysWhyTheDirectoryCannotBeMade) {
  ScratchDir dir;
  std::ofstream(dir / "file") << "x";
  auto w = WritableTable::create_with_lock(dir / "file/t", table_of({}), {5, 0, LockMode::Auto});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), fmt::format("{}/file/t: Not a directory", dir.path()));
  EXPECT_EQ(w.error().kind(), WriteTableError::Kind::Unmade);
}

TEST(Writable, NewTableFlushesAndCountsInTheRecord) {
  ScratchDir dir;
  auto w = WritableTable::create_with_lock(dir / "t", table_of({scalar("A", DataType::Int),
                                                                scalar("S", DataType::String)}),
                                           {5, 0, LockMode::Auto});
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->holds_write_lock);
  EXPECT_TRUE(std::filesystem::exists(dir / "t/table.lock"));
  w->nrow = 3;
  ASSERT_TRUE(w->putcol(0, 0, {1, 2, 3}));
  ASSERT_EQ(message_of(w->flush()), "ok");
  expect_reads_back(dir / "t", {ints({1, 2, 3}), {std::string(), std::string(), std::string()}});
  auto rec = record_of(dir / "t");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->nrrow, 3u);
  EXPECT_EQ(rec->nrcolumn, 2);
  EXPECT_EQ(rec->modify_counter, 1u);
  EXPECT_EQ(rec->table_change_counter, 1u);
  EXPECT_EQ(rec->dm_change_counters, std::vector<std::uint32_t>{1});
  EXPECT_EQ(w->lock_file->held(), lockfile::Held::None);
  EXPECT_EQ(w->rewrite_count, 1u);

  // Nothing pending: no file is written, only the record's modify counter moves.
  const ino_t dat = inode_of(dir / "t/table.dat");
  const ino_t data = inode_of(dir / "t/table.f0");
  ASSERT_EQ(message_of(w->flush()), "ok");
  EXPECT_EQ(inode_of(dir / "t/table.dat"), dat);
  EXPECT_EQ(inode_of(dir / "t/table.f0"), data);
  EXPECT_EQ(record_of(dir / "t")->modify_counter, 2u);
  EXPECT_EQ(record_of(dir / "t")->table_change_counter, 1u);

  // A table keyword: table.dat is rewritten, the data stay.
  w->putkeyword("K", RecordValue(std::int32_t{1}));
  ASSERT_EQ(message_of(w->flush()), "ok");
  EXPECT_NE(inode_of(dir / "t/table.dat"), dat);
  EXPECT_EQ(inode_of(dir / "t/table.f0"), data);
  EXPECT_EQ(open_table(dir / "t").desc().keywords.get("K")->kind(), types::ValueKind::Int);
}

TEST(Writable, WithoutLockingAppendsBuildOnEachOther) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  {
    auto w = writer_over(dir.path());
    ASSERT_EQ(message_of(w.flush()), "ok");  // a record now holds the row count
  }
  EXPECT_FALSE(WritableTable::create_with_lock(dir / "n", table_of({}), {5, 0, LockMode::NoLock})
                   ->lock_file);
  EXPECT_FALSE(std::filesystem::exists(dir / "n"));

  auto t = Table::open_with_lock(dir.path(), false, {5, 0, LockMode::NoLock});
  ASSERT_TRUE(t);
  auto w = WritableTable::over(*t);
  for (std::int32_t i = 0; i < 2; ++i) {
    w.nrow += 1;
    ASSERT_TRUE(w.putcell(0, w.nrow - 1, RecordValue(100 + i)));
    ASSERT_EQ(message_of(w.flush()), "ok");
  }
  EXPECT_EQ(w.nrow, 12u);
  EXPECT_EQ(record_of(dir.path())->nrrow, 12u);
  expect_reads_back(dir.path(), {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101}),
                                 ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0})});
}

TEST(Writable, HeldWriteLockStaysAcrossFlushes) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  auto w = writer_over(dir.path());
  ASSERT_EQ(message_of(w.lock(true, 1)), "ok");
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.putcell(0, 1, RecordValue(std::int32_t{100 + i})));
    ASSERT_EQ(message_of(w.flush()), "ok");
    EXPECT_EQ(w.lock_file->held(), lockfile::Held::Write);
  }
  ASSERT_EQ(message_of(w.unlock()), "ok");
  EXPECT_EQ(w.lock_file->held(), lockfile::Held::None);
  EXPECT_EQ(record_of(dir.path())->modify_counter, 2u);
}

TEST(Writable, AddedColumnLeavesUnchangedManagersFilesInPlace) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  const ino_t ism = inode_of(dir / "table.f1");
  auto w = writer_over(dir.path());
  ColumnDesc c = scalar("C", DataType::Double, "StandardStMan");
  c.kind = tabledesc::ScalarColumn{RecordValue(-1.0)};
  ASSERT_TRUE(w.addcol(c));
  ASSERT_TRUE(w.putcell(2, 4, RecordValue(4.5)));
  ASSERT_EQ(message_of(w.flush()), "ok");
  EXPECT_EQ(w.rewrite_count, 1u);
  EXPECT_EQ(inode_of(dir / "table.f1"), ism);  // the IncrementalStMan kept its file
  ColumnValues expected_c(10, RecordValue(-1.0));
  expected_c[4] = 4.5;
  expect_reads_back(dir.path(), {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
                                 ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}), expected_c});
  Table t = open_table(dir.path());
  EXPECT_EQ(t.dat().columnset.dms.size(), 3u);  // the new column got a manager of its own
}

TEST(Writable, RemovedColumnKeepsManagerNumbers) {
  ScratchDir dir;
  ColumnDesc tiled = array("D", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{3});
  tiled.data_manager_group = "TILES";
  ColumnValues a, v, d;
  for (std::uint32_t r = 0; r < 5; ++r) {
    a.push_back(static_cast<std::int32_t>(r));
    v.push_back(arr<double>({r + 1}, std::vector<double>(r + 1, r)));
    d.push_back(arr<float>({3}, {1, 2, static_cast<float>(r)}));
  }
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int, "IncrementalStMan"),
                                                  array("V", DataType::Double, "StandardStMan", std::nullopt),
                                                  tiled}),
                           {a, v, d}));
  const ino_t array_file = inode_of(dir / "table.f1i");
  const ino_t tiles = inode_of(dir / "table.f2_TSM0");
  auto w = writer_over(dir.path());
  w.removecol(0);
  ASSERT_EQ(message_of(w.flush()), "ok");
  // The other managers keep their numbers, and their files are the same files.
  EXPECT_EQ(inode_of(dir / "table.f1i"), array_file);
  EXPECT_EQ(inode_of(dir / "table.f2_TSM0"), tiles);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"table.dat", "table.lock", "table.f1", "table.f1i",
                                                          "table.f2", "table.f2_TSM0"}));
  expect_reads_back(dir.path(), {v, d});
}

// ---------------------------------------------------------------------------------------
// A main table laid out as real MeasurementSets are: managers numbered from 1, the
// IncrementalStMan and StandardStMan ones first and the tiled ones last, each
// IncrementalStMan and StandardStMan named after its column (ARRAY_ID's "Array_ID") and
// in buckets of 32768 bytes (FLAG_ROW's 8192), every scalar column described as
// StandardStMan whichever manager holds it, FLAG_CATEGORY a TiledShapeStMan holding only
// the empty hypercube (no cell ever written, no row in its row map).

Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
// An AipsIO object without magic: u32 length (from the length field to the end), name,
// u32 version, contents.
Bytes be_object(std::string_view name, std::uint32_t version, const Bytes& body) {
  return testing::cat({be32(static_cast<std::uint32_t>(4 + 4 + name.size() + 4 + body.size())),
                       testing::be_string(name), be32(version), body});
}
Bytes be_counted(std::string_view name, const std::vector<std::uint32_t>& values) {
  Bytes body = be32(static_cast<std::uint32_t>(values.size()));
  for (auto v : values) body = testing::cat({body, be32(v)});
  return be_object(name, 1, body);
}

// The header of FLAG_CATEGORY (Bool cells of three axes, none written): TiledShapeStMan
// v1, TiledStMan v2 with byte-order byte 0, dimensions 4, one absent file slot, the empty
// cube only, default tile [2, 2, 1, 32768], an empty row map for all nrow rows.
Bytes unwritten_flag_category_header(std::uint32_t seq, std::uint32_t nrow) {
  const Bytes empty_values = be_object("Record", 1, testing::cat({be_object("RecordDesc", 2, be32(0)), be32(1)}));
  const Bytes empty_cube = testing::cat({be32(1), empty_values, testing::hex("00"), be32(0), be_counted("IPosition", {}),
                                         be_counted("IPosition", {}), be32(0xFFFFFFFF), be32(0)});
  const Bytes tiledstman = be_object(
      "TiledStMan", 2,
      testing::cat({testing::hex("00"), be32(seq), be32(nrow), be32(1), be32(0) /* Bool */,
                    testing::be_string("FLAG_CATEGORY"), be32(0), be32(4), be32(1), testing::hex("00"), be32(1),
                    empty_cube}));
  const Bytes outer = be_object(
      "TiledShapeStMan", 1,
      testing::cat({tiledstman, be_counted("IPosition", {2, 2, 1, 32768}), be32(0), be_counted("Block", {}),
                    be_counted("Block", {}), be_counted("Block", {})}));
  return testing::cat({be32(0xBEBEBEBE), outer});
}

// The blob table.dat keeps for an IncrementalStMan named `name`: magic, then "ISM" v3
// holding the name.
Bytes ism_blob_bytes(std::string_view name) {
  return testing::cat({be32(0xBEBEBEBE), be_object("ISM", 3, testing::be_string(name))});
}

// Per manager in table.dat's order: type, number, the name stored with it and its
// bucket size (tiled managers: none).
struct StoredManager {
  std::string type;
  std::uint32_t seq = 0;
  std::string name;
  std::optional<std::uint32_t> bucket_size;
  bool operator==(const StoredManager&) const = default;
};
std::ostream& operator<<(std::ostream& os, const StoredManager& m) {
  return os << m.type << " " << m.seq << " " << m.name << " " << m.bucket_size.value_or(0);
}

std::vector<StoredManager> managers_of(const std::string& dir) {
  std::vector<StoredManager> out;
  const Table t = open_table(dir);
  for (const auto& dm : t.dat().columnset.dms) {
    StoredManager m{dm.type_name, dm.seq, "", std::nullopt};
    if (const auto* ssm_blob = std::get_if<tabledat::StandardStMan>(&dm.blob)) {
      m.name = ssm_blob->name;
      m.bucket_size = ssm::StandardStManFile::open(dir, dm.seq, t.big_endian()).value().header().bucket_size;
    } else if (dm.type_name == "IncrementalStMan") {
      // The blob as laid out by hand.
      const auto& blob = std::get<tabledat::Blob>(dm.blob);
      for (std::string_view name : {"TIME", "Array_ID"})
        if (blob == ism_blob_bytes(name)) m.name = name;
      m.bucket_size = ism::IsmFile::open(dir, dm.seq, t.big_endian()).value().header().bucket_size;
    }
    out.push_back(std::move(m));
  }
  return out;
}

// A MeasurementSet's managers as other software lays them out, `nrow` rows, in `dir`:
// IncrementalStMan managers under names of their own holding columns described as
// StandardStMan, StandardStMan managers of two bucket sizes, tiled managers, one of them
// (FLAG_CATEGORY) never written, and the hypercolumn among the private keywords.
void write_measurement_set_layout(const std::string& dir, std::uint32_t nrow) {
  using testing::FixtureColumn;
  // Described as StandardStMan; held by IncrementalStMan managers.
  FixtureColumn time{scalar("TIME", DataType::Double), {}};
  FixtureColumn array_id{scalar("ARRAY_ID", DataType::Int), {}};
  FixtureColumn antenna{scalar("ANTENNA1", DataType::Int), {}};
  FixtureColumn flag_row{scalar("FLAG_ROW", DataType::Bool), {}};
  for (FixtureColumn* c : {&time, &array_id, &antenna, &flag_row}) c->desc.data_manager_group = "StandardStMan";
  FixtureColumn data{array("DATA", DataType::Float, "TiledShapeStMan", std::vector<std::int64_t>{2, 4}), {}};
  FixtureColumn uvw{array("UVW", DataType::Double, "TiledColumnStMan", std::vector<std::int64_t>{3}), {}};
  for (std::uint32_t r = 0; r < nrow; ++r) {
    time.cells.emplace_back(4.5e9 + r);
    array_id.cells.emplace_back(std::int32_t{0});
    antenna.cells.emplace_back(static_cast<std::int32_t>(r % 3));
    flag_row.cells.emplace_back(r == 2);
    data.cells.emplace_back(arr<float>({4, 2}, std::vector<float>(8, static_cast<float>(r))));
    uvw.cells.emplace_back(arr<double>({3}, {1.0 * r, 2.0, 3.0}));
  }
  ColumnDesc flag_category = array("FLAG_CATEGORY", DataType::Bool, "TiledShapeStMan", std::nullopt);
  flag_category.ndim = 3;
  testing::TableFixture fx(false, nrow, 1);
  fx.ism({time}, 32768, "TIME").ism({array_id}, 32768, "Array_ID");
  fx.ssm({antenna}, "ANTENNA1", 32768).ssm({flag_row}, "FLAG_ROW", 8192).tiled("TiledShapeStMan", data);
  fx.manager("TiledShapeStMan", {flag_category}, {{"", unwritten_flag_category_header(6, nrow)}});
  fx.tiled("TiledColumnStMan", uvw);
  // The hypercolumn description other software keeps among the private keywords.
  record::TableRecord hypercolumn;
  hypercolumn.set("HCndim", std::int32_t{3});
  hypercolumn.set("HCdatanames", ArrayValue{{1}, std::vector<std::string>{"FLAG_CATEGORY"}});
  fx.desc().private_keywords.set("Hypercolumn_FLAG_CATEGORY", hypercolumn);
  fx.write(dir);
}

// The table in `dir` has `rows` rows and these managers under their numbers, names,
// bucket sizes and files, with its private keywords and descriptions unchanged.
void expect_layout(const std::string& dir, std::uint32_t rows, const std::vector<StoredManager>& managers,
                   const record::TableRecord& private_keywords) {
  EXPECT_EQ(managers_of(dir), managers);
  const Table t = open_table(dir);
  EXPECT_EQ(t.nrow(), rows);
  std::uint32_t last = 0;
  for (const auto& m : managers) last = std::max(last, m.seq);
  EXPECT_EQ(t.dat().columnset.seq_count, last + 1);
  EXPECT_EQ(t.desc().private_keywords, private_keywords);
  // The descriptions still say StandardStMan for the columns the IncrementalStMan
  // managers hold.
  for (const auto& c : t.desc().columns) {
    if (c.name == "TIME" || c.name == "ARRAY_ID") {
      EXPECT_EQ(c.data_manager_type, "StandardStMan") << c.name;
    }
  }
  // Each manager's files under its own number; FLAG_CATEGORY has a header and nothing else.
  std::set<std::string> files;
  for (const auto& name : names_in(dir))
    if (is_data_file_name(name)) files.insert(name);
  std::set<std::string> want = {"table.f5_TSM1", "table.f7_TSM0"};
  for (const auto& m : managers) want.insert(fmt::format("table.f{}", m.seq));
  if (managers.size() > 7) want.insert("table.f9_TSM1");
  EXPECT_EQ(files, want);
  EXPECT_EQ(read_file(std::filesystem::path(dir) / "table.f6"), unwritten_flag_category_header(6, rows));
}

TEST(Writable, MeasurementSetLayoutSurvivesEdits) {
  ScratchDir dir;
  constexpr std::uint32_t nrow = 6;
  write_measurement_set_layout(dir.path(), nrow);
  const auto private_keywords = open_table(dir.path()).desc().private_keywords;
  const std::vector<StoredManager> stored = {
      {"IncrementalStMan", 1, "TIME", 32768}, {"IncrementalStMan", 2, "Array_ID", 32768},
      {"StandardStMan", 3, "ANTENNA1", 32768}, {"StandardStMan", 4, "FLAG_ROW", 8192},
      {"TiledShapeStMan", 5, "", std::nullopt}, {"TiledShapeStMan", 6, "", std::nullopt},
      {"TiledColumnStMan", 7, "", std::nullopt}};
  ASSERT_EQ(managers_of(dir.path()), stored);

  // Added rows: every manager keeps its number, name, files and bucket size.
  auto w = writer_over(dir.path());
  w.nrow += 4;
  ASSERT_TRUE(w.putcell(0, nrow, RecordValue(5.0e9)));
  ASSERT_EQ(message_of(w.flush()), "ok");
  expect_layout(dir.path(), nrow + 4, stored, private_keywords);
  EXPECT_EQ(open_table(dir.path()).getcell(0, nrow).value(), RecordValue(5.0e9));

  // Added columns: a StandardStMan one and a tiled one get the next numbers; the one with
  // a table.dat blob goes before the tiled managers, the tiled one after them.
  ASSERT_EQ(message_of(w.addcol(array("CORRECTED_DATA", DataType::Float, "TiledShapeStMan", std::vector<std::int64_t>{2, 4}))), "ok");
  ASSERT_EQ(message_of(w.addcol(scalar("WEIGHT_SUM", DataType::Float))), "ok");
  ASSERT_EQ(message_of(w.flush()), "ok");
  auto grown = stored;
  grown.insert(grown.begin() + 4, {"StandardStMan", 8, "StandardStMan", 640});
  grown.push_back({"TiledShapeStMan", 9, "", std::nullopt});
  expect_layout(dir.path(), nrow + 4, grown, private_keywords);

  // Removed rows rebuild every manager under its number, name and bucket size;
  // FLAG_CATEGORY keeps its dimensionality and default tile shape.
  w.drop_rows({1, 3, 6, 7});
  ASSERT_EQ(message_of(w.flush()), "ok");
  expect_layout(dir.path(), nrow, grown, private_keywords);
  const Table after = open_table(dir.path());
  const auto antennas = after.getcol(2, 0, 4).value();  // ANTENNA1
  EXPECT_EQ(antennas, (ColumnValues{std::int32_t{0}, std::int32_t{2}, std::int32_t{1}, std::int32_t{2}}));
  const auto times = after.getcol(0, 0, 6).value();
  EXPECT_EQ(times, (ColumnValues{4.5e9, 4.5e9 + 2, 4.5e9 + 4, 4.5e9 + 5, 0.0, 0.0}));

  // A renamed column stays with its manager.
  ASSERT_EQ(message_of(w.renamecol("ANTENNA1", "ANT1")), "ok");
  ASSERT_EQ(message_of(w.flush()), "ok");
  expect_layout(dir.path(), nrow, grown, private_keywords);
  const Table renamed = open_table(dir.path());
  const auto binding = std::find_if(renamed.dat().columnset.columns.begin(), renamed.dat().columnset.columns.end(),
                                    [](const auto& c) { return c.name == "ANT1"; });
  ASSERT_NE(binding, renamed.dat().columnset.columns.end());
  EXPECT_EQ(binding->dm_seq, 3);

  // A removed column takes its manager along; the others stay as they were.
  const auto weight_sum = std::find_if(w.desc.columns.begin(), w.desc.columns.end(),
                                      [](const ColumnDesc& c) { return c.name == "WEIGHT_SUM"; });
  ASSERT_NE(weight_sum, w.desc.columns.end());
  w.removecol(static_cast<std::size_t>(weight_sum - w.desc.columns.begin()));
  ASSERT_EQ(message_of(w.flush()), "ok");
  grown.erase(grown.begin() + 4);
  expect_layout(dir.path(), nrow, grown, private_keywords);
}

TEST(Writable, ColumnsAreTheirStoredSelvesAcrossRenames) {
  // Within one flush: a renamed column keeps its cells (also under the name of a column
  // removed meanwhile), and a column removed and added again under its own name is a new
  // column of default cells, whichever strategy the flush takes.
  for (const bool same_place : {true, false}) {
    ScratchDir dir;
    make_ten_rows(dir.path());
    auto w = writer_over(dir.path());
    const std::size_t b = 1;
    w.removecol(same_place ? b : 0);
    ASSERT_TRUE(w.addcol(scalar(same_place ? "B" : "A", DataType::Int, same_place ? "IncrementalStMan" : "StandardStMan")));
    ASSERT_EQ(message_of(w.flush()), "ok");
    const ColumnValues zeros(10, RecordValue(std::int32_t{0}));
    if (same_place) {
      expect_reads_back(dir.path(), {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), zeros});
    } else {
      expect_reads_back(dir.path(), {ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90}), zeros});
    }
  }
  ScratchDir dir;
  make_ten_rows(dir.path());
  auto w = writer_over(dir.path());
  w.removecol(0);
  ASSERT_TRUE(w.renamecol("B", "A"));
  ASSERT_EQ(message_of(w.flush()), "ok");
  EXPECT_EQ(open_table(dir.path()).colnames(), std::vector<std::string>{"A"});
  expect_reads_back(dir.path(), {ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90})});
}

TEST(Writable, DroppedRowsReadStoredValuesFromTheirOldPlace) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  auto w = writer_over(dir.path());
  ASSERT_TRUE(w.putcell(0, 6, RecordValue(std::int32_t{-6})));
  w.drop_rows({1, 5});
  w.drop_rows({0});  // numbering after the first drop: stored row 0
  w.nrow += 1;       // a new row at the end
  ASSERT_TRUE(w.putcell(0, 7, RecordValue(std::int32_t{77})));
  ASSERT_EQ(message_of(w.flush()), "ok");
  expect_reads_back(dir.path(), {ints({2, 3, 4, -6, 7, 8, 9, 77}), ints({20, 30, 40, 60, 70, 80, 90, 0})});
}

TEST(Writable, DroppedRowsAcrossReadRanges) {
  ScratchDir dir;
  ColumnValues a;
  for (std::int32_t r = 0; r < 9000; ++r) a.push_back(r);
  ASSERT_TRUE(create_table(dir.path(), table_of({scalar("A", DataType::Int)}), {a}));
  auto w = writer_over(dir.path());
  const std::vector<std::uint64_t> gone = {0, 4095, 4096, 4097, 8191};
  w.drop_rows(gone);
  ASSERT_TRUE(w.putcell(0, 4094, RecordValue(std::int32_t{-1})));
  ASSERT_EQ(message_of(w.flush()), "ok");
  ColumnValues expected;
  for (std::int32_t r = 0; r < 9000; ++r) {
    if (std::find(gone.begin(), gone.end(), static_cast<std::uint64_t>(r)) == gone.end()) expected.push_back(r);
  }
  expected[4094] = std::int32_t{-1};
  expect_reads_back(dir.path(), {expected});
}

TEST(Writable, FailedRewriteKeepsTheOldTableAndTheBuffers) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  auto w = writer_over(dir.path());
  // Few enough rows that the small buckets still suit the table (more would have it
  // written anew with larger ones).
  w.nrow = 4000;
  ASSERT_TRUE(w.putcell(0, 3999, RecordValue(std::int32_t{1})));
  auto flushed = testing::with_file_size_limit(16 * 1024, [&] { return w.flush(); });
  ASSERT_FALSE(flushed);
  // Appended rows grow the files in place; the size limit stops that growth.
  EXPECT_EQ(flushed.error().kind(), WriteTableError::Kind::Storage);
  EXPECT_EQ(w.pending_cells(0).size(), 1u);
  expect_reads_back(dir.path(), {ints({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90})});
  const auto rec = record_of(dir.path());
  EXPECT_TRUE(!rec || rec->nrrow == 10u);
  ASSERT_EQ(message_of(w.flush()), "ok");  // the next flush starts again
  EXPECT_EQ(open_table(dir.path()).nrow(), 4000u);
}

// A cell given as bytes in the caller's memory reaches the files by every road a flush
// takes: patched in place into a tiled manager, given as a value to a StandardStMan, to
// files that grow, and to a table written anew; the other rows keep their cells.
TEST(Writable, FlushWithStoresTheCallersBytesByEveryRoad) {
  const auto cell = [](float base) { return arr<float>({2, 3}, {base, base + 1, base + 2, base + 3, base + 4, base + 5}); };
  const std::vector<float> given{-1.5f, 2.25f, 3.0f, 1e30f, -0.0f, 7.0f};
  const WritableTable::CellView view{{2, 3}, {reinterpret_cast<const std::uint8_t*>(given.data()), 6 * sizeof(float)}};
  const RecordValue expected = arr<float>({2, 3}, given);
  for (const std::string dm : {"TiledColumnStMan", "TiledShapeStMan", "StandardStMan"}) {
    SCOPED_TRACE(dm);
    ScratchDir dir;
    const TableDesc desc = table_of({array("M", DataType::Float, dm, std::vector<std::int64_t>{3, 2}, true)});
    ASSERT_TRUE(create_table(dir.path(), desc, {ColumnValues{cell(0), cell(10), cell(20)}}));
    {
      auto w = writer_over(dir.path());
      ASSERT_EQ(message_of(w.flush_with(0, 1, view)), "ok");
      EXPECT_TRUE(w.pending_cells(0).empty());
    }
    expect_reads_back(dir.path(), {ColumnValues{cell(0), expected, cell(20)}});
    {
      auto w = writer_over(dir.path());
      w.nrow = 4;
      ASSERT_EQ(message_of(w.flush_with(0, 3, view)), "ok");
    }
    expect_reads_back(dir.path(), {ColumnValues{cell(0), expected, cell(20), expected}});

    auto fresh = WritableTable::create(dir / "new", desc);
    fresh.nrow = 2;
    ASSERT_EQ(message_of(fresh.flush_with(0, 0, view)), "ok");
    expect_reads_back(dir / "new", {ColumnValues{expected, arr<float>({2, 3}, std::vector<float>(6, 0.0f))}});

    // Bytes that are not a cell of the column are refused before anything is written.
    const WritableTable::CellView short_view{{2, 3}, view.bytes.first(20)};
    const WritableTable::CellView other_shape{{3, 2}, view.bytes};
    for (const auto* bad : {&short_view, &other_shape}) {
      auto w = writer_over(dir.path());
      EXPECT_EQ(message_of(w.flush_with(0, 0, *bad)), "column M: the cell's bytes do not hold a cell of the column");
    }
    expect_reads_back(dir.path(), {ColumnValues{cell(0), expected, cell(20), expected}});
  }
  // A TiledCellStMan holds its one cell as the tile file, written from the bytes.
  ScratchDir dir;
  auto image = WritableTable::create(dir / "image",
                                     table_of({array("M", DataType::Float, "TiledCellStMan", std::vector<std::int64_t>{3, 2}, true)}));
  image.nrow = 1;
  ASSERT_EQ(message_of(image.flush_with(0, 0, view)), "ok");
  expect_reads_back(dir / "image", {ColumnValues{expected}});
  EXPECT_EQ(read_file(dir / "image/table.f0_TSM0"), Bytes(view.bytes.begin(), view.bytes.end()));
  // Every byte of the tile file is new: a new file takes the old one's place whole,
  // leaving no temporary behind.
  const ino_t tiles = inode_of(dir / "image/table.f0_TSM0");
  const auto before = names_in(dir / "image");
  auto again = writer_over(dir / "image");
  const std::vector<float> next{1, 2, 3, 4, 5, 6};
  ASSERT_EQ(message_of(again.flush_with(0, 0, {{2, 3}, {reinterpret_cast<const std::uint8_t*>(next.data()), 24}})), "ok");
  expect_reads_back(dir / "image", {ColumnValues{arr<float>({2, 3}, next)}});
  EXPECT_NE(inode_of(dir / "image/table.f0_TSM0"), tiles);
  EXPECT_EQ(names_in(dir / "image"), before);
}

// ---------------------------------------------------------------------------------------
// Another process

std::string run_helper(const std::string& dir, const std::string& args) {
  const char* env = std::getenv("TAVORINE_TEST_BIN");
  const std::string program = std::string(env && *env ? env : TAVORINE_TEST_BIN) + "/writer_helper";
  FILE* out = ::popen(fmt::format("{} {} {}", program, dir, args).c_str(), "r");
  if (out == nullptr) return "popen failed";
  std::string line(256, '\0');
  if (std::fgets(line.data(), static_cast<int>(line.size()), out) == nullptr) line.clear();
  ::pclose(out);
  line.resize(line.find_first_of("\n\0"));
  return line;
}

TEST(Writable, RowsAppendedByAnotherProcessAreKept) {
  ScratchDir dir;
  make_ten_rows(dir.path());
  auto w = writer_over(dir.path());
  ASSERT_EQ(message_of(w.flush()), "ok");  // the record this writer now knows

  ASSERT_EQ(run_helper(dir.path(), "append 3 100"), "ok");
  w.nrow += 2;
  ASSERT_TRUE(w.putcell(0, 10, RecordValue(std::int32_t{200})));
  ASSERT_TRUE(w.putcell(0, 11, RecordValue(std::int32_t{201})));
  ASSERT_TRUE(w.putcell(0, 0, RecordValue(std::int32_t{-1})));
  ASSERT_EQ(message_of(w.flush()), "ok");
  EXPECT_EQ(w.nrow, 15u);
  expect_reads_back(dir.path(), {ints({-1, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101, 102, 200, 201}),
                                 ints({0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 0, 0, 0, 0, 0})});

  // Rows removed by another process: this writer's row numbers no longer hold.
  ASSERT_EQ(run_helper(dir.path(), "drop 0"), "ok");
  ASSERT_TRUE(w.putcell(0, 3, RecordValue(std::int32_t{33})));
  auto conflict = w.flush();
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().kind(), WriteTableError::Kind::Conflict);
  EXPECT_NE(conflict.error().message().find("was changed by another process"), std::string::npos);
  EXPECT_EQ(w.pending_cells(0).size(), 1u);
  EXPECT_EQ(open_table(dir.path()).nrow(), 14u);
  EXPECT_EQ(w.lock_file->held(), lockfile::Held::None);
}

// Each refusal of a cell names its kind and says in a sentence what the column expected.
TEST(ConformCell, RefusesWithAKindAndASentence) {
  ColumnDesc fixed = array("F", DataType::Double, "StandardStMan", std::vector<std::int64_t>{3, 2});
  ColumnDesc free_ndim = array("N", DataType::Int, "StandardStMan", std::nullopt);
  free_ndim.ndim = 2;
  struct Case {
    ColumnDesc column;
    RecordValue value;
    CellErrorKind kind;
    std::string message;
  };
  const Case cases[] = {
      {scalar("I", DataType::Int), RecordValue(std::string("x")), CellErrorKind::WrongValue,
       "expected a Int value, got String(\"x\")"},
      {fixed, RecordValue(1.5), CellErrorKind::WrongValue, "expected an array value for an array column, got Double(1.5)"},
      {fixed, arr<std::string>({2, 3}, {"a", "b", "c", "d", "e", "f"}), CellErrorKind::WrongValue,
       "expected Double elements, got String elements"},
      {fixed, arr<double>({3, 2}, {1, 2, 3, 4, 5, 6}), CellErrorKind::Shape,
       "a cell of shape [3, 2] does not match the fixed shape [2, 3]"},
      {fixed, arr<double>({2, 3}, {1, 2}), CellErrorKind::Shape,
       "an array of shape ArrayValue { shape: [2, 3], data: Double([1.0, 2.0]) } holds 2 elements"},
      {free_ndim, arr<std::int32_t>({2}, {1, 2}), CellErrorKind::Shape, "a cell of 1 dimensions in a column of 2"},
      {record_column("R"), RecordValue(1.5), CellErrorKind::WrongValue, "expected a record cell, got Double(1.5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const auto cell = conform_cell(c.column, c.value);
    ASSERT_FALSE(cell);
    EXPECT_EQ(cell.error().kind(), c.kind);
    EXPECT_EQ(cell.error().message(), c.message);
  }
}

// A DComplex goes into a Complex column only when both parts survive the round trip
// through float: 0.1 does not, 0.5 does; the imaginary part is checked as the real one.
TEST(ConformCell, DComplexIntoComplexKeepsBothParts) {
  using dcomplex = std::complex<double>;
  const ColumnDesc scalar_column = scalar("C", DataType::Complex);
  const ColumnDesc array_column = array("A", DataType::Complex, "StandardStMan", std::vector<std::int64_t>{2});
  struct Case {
    dcomplex value;
    bool kept;
  };
  const Case cases[] = {{{1.0, 0.1}, false}, {{0.1, 1.0}, false}, {{1.0, 0.5}, true}, {{-0.0, 2.0}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}+{}i", c.value.real(), c.value.imag()));
    const std::complex<float> narrow(static_cast<float>(c.value.real()), static_cast<float>(c.value.imag()));
    const auto one = conform_cell(scalar_column, RecordValue(c.value));
    ASSERT_EQ(bool(one), c.kept);
    if (c.kept) {
      EXPECT_EQ(one->get_if<std::complex<float>>() ? *one->get_if<std::complex<float>>() : std::complex<float>{}, narrow);
    }
    const auto cell = conform_cell(array_column, arr<dcomplex>({2}, {dcomplex(0.25, 0.0), c.value}));
    ASSERT_EQ(bool(cell), c.kept);
    if (c.kept) {
      EXPECT_EQ(*cell, arr<std::complex<float>>({2}, {std::complex<float>(0.25f, 0.0f), narrow}));
    }
  }
}

}  // namespace
}  // namespace tavorine::table
