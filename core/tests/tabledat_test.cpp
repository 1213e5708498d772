/*
 * Checks the byte layout of table.dat and of the StandardStMan blob inside it, in both directions.
 * Bytes come either from the library's own builders or from an AipsIO writer driven field by
 * field, which allows forms and faults the builders don't give. They then go through the matching
 * parser, and the tests compare the resulting structure or the exact error text. Two helpers carry
 * the handmade tables: one writes the header and description, then hands its writer to a callback
 * for the column set, and the other writes the two column entries that such a callback needs.
 */
#include "values/tabledat.hpp"

#include <gtest/gtest.h>

#include "byte_fixture.hpp"

namespace tavorine {
namespace {

using namespace tabledat;
using testing::Bytes;
using testing::hex;

TEST(ColumnSet, StandardStManBlobFixture) {
  // An object's length counts its own four bytes but not the magic before it, so 80 here means 84
  // bytes in all. A Block adds up the same way: 4 for the length, 9 for the string "Block", 4 for
  // the version, 4 for the element count and 8 for two u32 values give 29.
  const Bytes fixture = hex(
      "BE BE BE BE"                       // magic
      "00 00 00 50 00 00 00 03 53 53 4D"  // length 80, "SSM"
      "00 00 00 02"                       // version 2
      "00 00 00 03 53 53 4D"              // name "SSM"
      "00 00 00 1D 00 00 00 05 42 6C 6F 63 6B 00 00 00 01"  // Block, length 29, v1
      "00 00 00 02 00 00 00 00 00 00 00 08"                 // offsets [0, 8]
      "00 00 00 1D 00 00 00 05 42 6C 6F 63 6B 00 00 00 01"
      "00 00 00 02 00 00 00 00 00 00 00 00");               // index map [0, 0]
  ASSERT_EQ(fixture.size(), 84u);
  const StandardStMan ssm{"SSM", {0, 8}, {0, 0}};
  EXPECT_EQ(write_standard_stman(ssm), fixture);
  auto parsed = parse_standard_stman(fixture, "StandardStMan");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, ssm);

  // Blocks of different lengths pass; the blob stays big-endian in any table.
  const StandardStMan uneven{"x", {1, 2, 3}, {}};
  // Three offsets against no index map entries show that each Block carries its own count, and
  // that neither writer nor parser demands equal lengths.
  EXPECT_EQ(*parse_standard_stman(write_standard_stman(uneven), "StandardStMan"), uneven);
}

TEST(ColumnSet, StandardStManBlobErrors) {
  aipsio::Writer ism(false);
  ism.put_u32(aipsio::kMagic);
  ism.put_object_start("ISM", 2);
  ism.put_object_end();
  // The second argument is the data-manager name quoted at the end of the message; the type found
  // comes from the blob itself.
  auto wrong_outer = parse_standard_stman(ism.bytes(), "StandardStMan");
  ASSERT_FALSE(wrong_outer);
  EXPECT_EQ(wrong_outer.error().message(),
            "data-manager blob has type \"ISM\", expected \"SSM\" for \"StandardStMan\"");

  aipsio::Writer inner(false);
  inner.put_u32(aipsio::kMagic);
  inner.put_object_start("SSM", 2);
  inner.put_string("n");
  // The outer object and its name string are valid, so parsing gets as far as the first nested
  // object before the type check fails.
  inner.put_object_start("Blick", 1);
  inner.put_object_end();
  inner.put_object_end();
  auto wrong_inner = parse_standard_stman(inner.bytes(), "StandardStMan");
  ASSERT_FALSE(wrong_inner);
  EXPECT_EQ(wrong_inner.error().message(), "unexpected object type \"Blick\", expected \"Block\"");

  Bytes truncated = write_standard_stman({"SSM", {0, 8}, {0, 0}});
  // The first Block spans offsets 26 to 55. The second then has its length at 55, its type string
  // at 59 and its version at 68, so a cut at 70 leaves two of the version's four bytes. The
  // expected error names that field read, not a mismatch with the outer length of 80. Any change
  // to the field order or the name "SSM" moves these offsets.
  truncated.resize(70);
  auto short_blob = parse_standard_stman(truncated, "StandardStMan");
  ASSERT_FALSE(short_blob);
  EXPECT_EQ(short_blob.error().kind, ColumnSetError::Kind::AipsIo);
  EXPECT_EQ(short_blob.error().message(), "buffer too short: need 4 bytes at offset 68, have 70");

  EXPECT_EQ(parse_standard_stman(hex("00 00 00 00"), "StandardStMan").error().message(),
            "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000");
  EXPECT_EQ(ColumnSetError::plain_column_version(3).message(), "unsupported PlainColumn class version 3");
}

}  // namespace
}  // namespace tavorine

namespace tavorine {
namespace {

using namespace tabledat;
using tabledesc::ArrayColumn;
using tabledesc::ColumnDesc;
using tabledesc::RecordColumn;
using tabledesc::ScalarColumn;
using tabledesc::TableDesc;
using testing::Bytes;
using testing::hex;

// Columns: TIME (scalar Double), DATA (array with fixed shape [4, 2]).
TableDesc two_column_desc() {
  TableDesc d;
  ColumnDesc time;
  time.name = "TIME";
  time.data_type = types::DataType::Double;
  time.kind = ScalarColumn{0.0};
  time.data_manager_type = time.data_manager_group = "StandardStMan";
  ColumnDesc data;
  data.name = "DATA";
  data.data_type = types::DataType::Float;
  data.kind = ArrayColumn{};
  data.ndim = 2;
  // This fixed shape is what the round trip expects back in DATA's column entry; TIME, being
  // scalar, has none.
  data.shape = std::vector<std::int64_t>{4, 2};
  data.data_manager_type = data.data_manager_group = "TiledShapeStMan";
  d.columns = {time, data};
  return d;
}

// A table.dat laid out by hand: the "Table" header of the given version, then the
// column set written by `column_set` (which receives the writer after the description).
Bytes hand_table_dat(std::uint32_t version, std::uint64_t nrow, std::uint32_t endian,
                     const std::function<void(aipsio::Writer&)>& column_set, std::string_view root = "Table") {
  aipsio::Writer w(false);
  w.put_u32(aipsio::kMagic);
  w.put_object_start(root, version);
  // Only version 3 has a 64-bit row count. Other versions, including the unsupported 1 and 4 used
  // for error cases, take the u32 form, which cuts a larger count down to its low 32 bits.
  if (version == 3) {
    w.put_u64(nrow);
  } else {
    w.put_u32(static_cast<std::uint32_t>(nrow));
  }
  w.put_u32(endian);
  w.put_string("PlainTable");
  // EXPECT rather than ASSERT, because a fatal gtest assertion can only be used in a function
  // returning void.
  EXPECT_TRUE(tabledesc::write_table_desc(w, two_column_desc()));
  column_set(w);
  w.put_object_end();
  return std::move(w).take();
}

// The two column entries and no data managers; DATA's shape flag and IPosition given.
void put_columns(aipsio::Writer& w, std::uint8_t flag, std::vector<std::int64_t> shape, std::uint32_t class_version = 2) {
  // Applies to TIME's entry alone; DATA's is fixed at 2 below. An unsupported version therefore
  // fails at the first column.
  w.put_u32(class_version);
  w.put_string("TIME");
  w.put_u32(1);
  w.put_i32(0);
  w.put_u32(2);
  w.put_string("DATA");
  w.put_u32(1);
  w.put_i32(0);
  w.put_u8(flag);
  // The shape is written only when bit 0 of the flag is set, so a shape passed along with flag 0
  // never reaches the bytes.
  if (flag & 1) w.put_iposition(shape);
}

TEST(TableDat, WrittenAndReadBack) {
  const TableDesc desc = two_column_desc();
  const StandardStMan ssm{"SSM", {0}, {0}};
  const std::vector<DmBlob> dms = {{"StandardStMan", write_standard_stman(ssm), 0},
                                   {"IncrementalStMan", hex("BE BE BE BE 01 02"), 1},
                                   {"TiledShapeStMan", {}, 2}};
  for (bool big_endian : {false, true}) {
    // The list {0, 2} gives each column, in description order, the sequence number of its data
    // manager: TIME goes to 0 and DATA to 2. Manager 1 serves no column yet must still survive the
    // round trip. The row count is the largest a u32 can hold.
    auto bytes = build_table_dat_with_seq_count(big_endian, 4294967295u, desc, dms, {0, 2}, 3);
    ASSERT_TRUE(bytes) << bytes.error();
    // The header at fixed offsets: "Table" v2, the u32 row count at 21, the flag at 25.
    EXPECT_EQ(Bytes(bytes->begin(), bytes->begin() + 4), hex("BE BE BE BE"));
    // Starts at 8 to skip the object length at offset 4, which depends on everything after it. The
    // 21 bytes are the string "Table" (9), version (4), row count (4) and flag (4). The flag is 0
    // for big-endian and 1 for little-endian, while the header fields themselves keep the same
    // byte order in both cases.
    EXPECT_EQ(Bytes(bytes->begin() + 8, bytes->begin() + 29),
              hex(big_endian ? "00000005 5461626C65 00000002 FFFFFFFF 00000000"
                             : "00000005 5461626C65 00000002 FFFFFFFF 00000001"));
    auto dat = parse_table_dat(*bytes);
    ASSERT_TRUE(dat) << dat.error().message();
    EXPECT_EQ(dat->version, 2u);
    EXPECT_EQ(dat->nrow, 4294967295u);
    EXPECT_EQ(dat->big_endian, big_endian);
    EXPECT_EQ(dat->table_type, "PlainTable");
    EXPECT_EQ(dat->desc.columns, desc.columns);
    const ColumnSet& cs = dat->columnset;
    EXPECT_EQ(cs.version, 2u);
    EXPECT_EQ(cs.nrow, 4294967295u);
    EXPECT_EQ(cs.seq_count, 3u);
    EXPECT_EQ(cs.v3_words, std::nullopt);
    ASSERT_EQ(cs.dms.size(), 3u);
    // A StandardStMan blob comes back decoded into its structure. The other two types come back as
    // plain bytes, so six bytes that form no complete AipsIO object, or no bytes at all, are
    // accepted.
    EXPECT_EQ(cs.dms[0].blob, DataManagerBlob(ssm));
    EXPECT_EQ(cs.dms[1].blob, DataManagerBlob(hex("BE BE BE BE 01 02")));
    EXPECT_EQ(cs.dms[2].blob, DataManagerBlob(Bytes{}));
    EXPECT_EQ(cs.dms[2].seq, 2u);
    EXPECT_EQ(cs.columns, (std::vector<ColumnInfo>{{"TIME", 0, std::nullopt}, {"DATA", 2, std::vector<std::int64_t>{4, 2}}}));
  }
  auto empty = build_table_dat_with_seq_count(false, 0, TableDesc{}, {}, {}, 0);
  ASSERT_TRUE(empty);
  auto dat = parse_table_dat(*empty);
  ASSERT_TRUE(dat);
  EXPECT_TRUE(dat->columnset.dms.empty());
  EXPECT_TRUE(dat->columnset.columns.empty());

  // One more than the count accepted above. The list has an entry for both columns, so its length
  // is not at fault.
  EXPECT_EQ(build_table_dat_with_seq_count(false, 4294967296u, desc, {}, {0, 0}, 0).error(),
            "row count exceeds the u32 range of a v2 ColumnSet");
  // A single sequence number for two columns is refused.
  EXPECT_FALSE(build_table_dat_with_seq_count(false, 1, desc, {}, {0}, 0));
}

TEST(TableDat, ColumnSetForms) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint32_t version;
    std::uint64_t nrow;
    std::optional<std::pair<std::int32_t, std::int32_t>> v3_words;
    // Keeps two cases apart: nullopt when the entry has no shape (flag 0), and an empty vector
    // when a shape of zero dimensions is stored (flag 1).
    std::optional<std::vector<std::int64_t>> data_shape;
  };
  const auto v2 = [](std::uint8_t flag, std::vector<std::int64_t> shape) {
    return hand_table_dat(2, 7, 1, [=](aipsio::Writer& w) {
      w.put_i32(-2);
      w.put_u32(7);
      w.put_u32(0);
      w.put_u32(0);
      put_columns(w, flag, shape);
    });
  };
  const Case cases[] = {
      {"v3 root and column set", hand_table_dat(3, std::uint64_t{1} << 33, 0, [](aipsio::Writer& w) {
         // A negative first word is the column set version with its sign flipped. Version 3
         // follows it with a u64 row count and two extra signed words, returned as v3_words. The
         // count 2^33 does not fit in 32 bits, so a narrowed read in either header or column set
         // would show.
         w.put_i32(-3);
         w.put_u64(std::uint64_t{1} << 33);
         w.put_i32(11);
         w.put_i32(-12);
         w.put_u32(0);
         w.put_u32(0);
         put_columns(w, 1, {3});
       }), 3, std::uint64_t{1} << 33, std::pair{11, -12}, std::vector<std::int64_t>{3}},
      {"old form", hand_table_dat(2, 7, 1, [](aipsio::Writer& w) {
         // With no negative marker, the first word is the row count itself: 7 means seven rows,
         // and the form is reported as version 1, just like an explicit -1.
         w.put_i32(7);
         w.put_u32(0);
         w.put_u32(0);
         put_columns(w, 1, {});
       }), 1, 7, std::nullopt, std::vector<std::int64_t>{}},
      {"v1 column set", hand_table_dat(2, 7, 1, [](aipsio::Writer& w) {
         w.put_i32(-1);
         w.put_u32(7);
         w.put_u32(0);
         w.put_u32(0);
         put_columns(w, 0, {});
       }), 1, 7, std::nullopt, std::nullopt},
      {"shape flag 0", v2(0, {5}), 2, 7, std::nullopt, std::nullopt},
      {"shape flag 1, empty", v2(1, {}), 2, 7, std::nullopt, std::vector<std::int64_t>{}},
  };
  for (const auto& c : cases) {
    auto dat = parse_table_dat(c.bytes);
    ASSERT_TRUE(dat) << c.name << ": " << dat.error().message();
    EXPECT_EQ(dat->columnset.version, c.version) << c.name;
    EXPECT_EQ(dat->columnset.nrow, c.nrow) << c.name;
    EXPECT_EQ(dat->columnset.v3_words, c.v3_words) << c.name;
    EXPECT_EQ(dat->columnset.columns[1].shape, c.data_shape) << c.name;
  }
}

TEST(TableDat, ParseErrors) {
  const auto columns_then = [](std::function<void(aipsio::Writer&)> rest) {
    // Captures by copy, since the returned lambda runs after the parameter `rest` has gone out of
    // scope.
    return [=](aipsio::Writer& w) {
      w.put_i32(-2);
      w.put_u32(0);  // row count
      w.put_u32(0);  // sequence counter
      w.put_u32(0);  // no data managers
      rest(w);
    };
  };
  // Writes both column entries, with no shape for DATA. It is well formed, so the cases using it
  // fail only on their header field.
  const auto no_columns = columns_then([](aipsio::Writer& w) { put_columns(w, 0, {}); });
  const auto one_manager = [&](std::string type, Bytes blob, std::uint32_t declared_length) {
    return hand_table_dat(2, 0, 1, [=](aipsio::Writer& w) {
      w.put_i32(-2);
      w.put_u32(0);
      w.put_u32(1);
      w.put_u32(1);
      // A manager's type and sequence number come before the column entries, but its length and
      // blob come after them. The declared length is separate from the blob so that the two can
      // disagree.
      w.put_string(type);
      w.put_u32(0);
      put_columns(w, 0, {});
      w.put_u32(declared_length);
      w.put_bytes(blob);
    });
  };
  aipsio::Writer ism(false);
  ism.put_u32(aipsio::kMagic);
  ism.put_object_start("ISM", 1);
  ism.put_object_end();
  struct Case {
    const char* name;
    Bytes bytes;
    TableDatError::Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"root named TableDesc", hand_table_dat(2, 0, 1, no_columns, "TableDesc"), TableDatError::Kind::Header,
       "table.dat root object has type \"TableDesc\", expected \"Table\""},
      {"version 1", hand_table_dat(1, 0, 1, no_columns), TableDatError::Kind::Header,
       "unsupported table.dat version 1 (versions up to 3 are supported)"},
      {"version 4", hand_table_dat(4, 0, 1, no_columns), TableDatError::Kind::Header,
       "unsupported table.dat version 4 (versions up to 3 are supported)"},
      {"endian flag 2", hand_table_dat(2, 0, 2, no_columns), TableDatError::Kind::Header,
       "invalid endianness flag 2 in table.dat (expected 0 or 1)"},
      {"column class version 3", hand_table_dat(2, 0, 1, columns_then([](aipsio::Writer& w) { put_columns(w, 0, {}, 3); })),
       TableDatError::Kind::Columns, "unsupported PlainColumn class version 3"},
      {"negative fixed shape", hand_table_dat(2, 0, 1, columns_then([](aipsio::Writer& w) { put_columns(w, 1, {4, -1}); })),
       TableDatError::Kind::Columns, "column \"DATA\" has shape [4, -1] in table.dat, which no cell can have"},
      {"blob longer than the file", one_manager("IncrementalStMan", hex("01 02"), 100), TableDatError::Kind::Columns,
       ""},
      {"StandardStMan blob of another type", one_manager("StandardStMan", ism.bytes(), static_cast<std::uint32_t>(ism.size())),
       TableDatError::Kind::Columns, "data-manager blob has type \"ISM\", expected \"SSM\" for \"StandardStMan\""},
      {"no magic", hex("00 00 00 00"), TableDatError::Kind::Header,
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00000000"},
  };
  for (const auto& c : cases) {
    auto dat = parse_table_dat(c.bytes);
    ASSERT_FALSE(dat) << c.name;
    EXPECT_EQ(dat.error().kind, c.kind) << c.name;
    // An empty message means only the kind is compared; the text for the overlong blob contains an
    // offset that depends on the whole layout, so its beginning is checked after the loop.
    if (!c.message.empty()) {
      EXPECT_EQ(dat.error().message(), c.message) << c.name;
    }
  }
  // Truncation of the blob: the stream's error.
  auto blob_short = parse_table_dat(one_manager("IncrementalStMan", hex("01 02"), 100));
  EXPECT_TRUE(blob_short.error().message().starts_with("buffer too short: need 100 bytes at offset "));
  EXPECT_EQ(TableDatError::storage("x").message(), "storage error: x");
}

}  // namespace
}  // namespace tavorine
