/*
 * Checks how table descriptions are written to and read from the binary object stream, how they
 * are built from JSON or record dicts, and how dminfo entries change the storage settings of a
 * column list. The stream tests either send a TableDesc through write_table_desc and
 * parse_table_desc with round_trip, or build the bytes by hand with Writer, so reader and writer
 * are also held to a fixed layout and not just to each other. The dict tests enter through
 * from_desc_json or table_desc_from_record; the dminfo tests run apply_dminfo on the list from
 * three_columns. Most tests loop over a table of cases pairing an input with its expected fields
 * or exact error text, so rewording a message breaks them.
 */
#include "values/tabledesc.hpp"

#include <complex>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "values/json.hpp"

namespace tavorine {
namespace {

using namespace tabledesc;
using aipsio::Reader;
using aipsio::Writer;
using types::ArrayValue;
using types::TablePath;

// Data type and kind are taken separately and not checked against each other, so a test can give a
// Double column an Int default to exercise conversion. Fields not set here, such as ndim, shape
// and option, keep the defaults of ColumnDesc.
ColumnDesc column(std::string name, DataType type, ColumnKind kind) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.kind = std::move(kind);
  c.data_manager_type = "StandardStMan";
  c.data_manager_group = "StandardStMan";
  return c;
}

// Holds one column for each case the stored form treats differently: a scalar with a non-zero
// default, a string with a maximum length, an array with a fixed shape and its own data manager,
// an array of open dimensionality, and a record column. RoundTrip compares the columns in full, so
// a field set here must be one that the file keeps.
TableDesc sample_desc() {
  TableDesc d;
  d.name = "main";
  d.version = "1.0";
  d.comment = "a table";
  // A table path is a value kind of its own, not a string, and its text must come back exactly as
  // written, leading dots included.
  d.keywords.set("ANTENNA", TablePath{"././ANTENNA"});
  d.private_keywords.set("p", std::int32_t{1});
  ColumnDesc time = column("TIME", DataType::Double, ScalarColumn{1.5});
  time.comment = "seconds";
  time.keywords.set("UNIT", std::string("s"));
  ColumnDesc name = column("NAME", DataType::String, ScalarColumn{std::string("none")});
  name.max_length = 16;
  ColumnDesc data = column("DATA", DataType::Complex, ArrayColumn{});
  data.ndim = 2;
  // The number of extents agrees with ndim, here two.
  data.shape = std::vector<std::int64_t>{4, 64};
  data.option = 1;
  data.data_manager_type = "TiledShapeStMan";
  data.data_manager_group = "TiledData";
  ColumnDesc flag = column("FLAG", DataType::Bool, ArrayColumn{});
  flag.ndim = -1;
  // Set to an empty list on purpose: an array column without a shape reads back with an empty one,
  // so leaving this unset would make the column comparison in RoundTrip fail.
  flag.shape = std::vector<std::int64_t>{};
  ColumnDesc rec = column("INFO", DataType::Record, RecordColumn{});
  d.columns = {time, name, data, flag, rec};
  return d;
}

// Writes and parses with the same byte order and hands the parse result back unchecked, so the
// caller decides whether a failure ends its test. The checks in here are EXPECT because ASSERT
// cannot be used in a function that returns a value.
DescResult<TableDesc> round_trip(const TableDesc& d, bool le) {
  Writer w(le);
  auto status = write_table_desc(w, d);
  EXPECT_TRUE(status);
  Reader r(w.bytes(), le);
  auto back = parse_table_desc(r);
  // Leftover bytes mean something only after a successful parse; a failed one stops in the middle
  // of the stream.
  if (back) {
    EXPECT_EQ(r.remaining(), 0u);
  }
  return back;
}

TEST(TableDesc, RoundTrip) {
  const TableDesc d = sample_desc();
  // Both byte orders are tried, since a number written in one order and read in the other would
  // come back with its bytes swapped.
  for (bool le : {false, true}) {
    auto back = round_trip(d, le);
    ASSERT_TRUE(back) << back.error().message();
    // Keyword records come back with their file-side descriptions; compare values.
    EXPECT_EQ(back->keywords.values, d.keywords.values);
    EXPECT_EQ(back->private_keywords, d.private_keywords);
    // This has to stop the test, because the loop below indexes the parsed columns by the size of
    // the original list.
    ASSERT_EQ(back->columns.size(), d.columns.size());
    for (std::size_t i = 0; i < d.columns.size(); ++i) EXPECT_EQ(back->columns[i], d.columns[i]) << d.columns[i].name;
  }
  // An array column without a shape reads back with a present, empty one; tile shapes
  // and the shapes of scalar columns are not stored.
  TableDesc other;
  ColumnDesc loose = column("A", DataType::Int, ArrayColumn{});
  loose.tile_shape = std::vector<std::int64_t>{4, 4};
  ColumnDesc scalar = column("S", DataType::Int, ScalarColumn{std::int32_t{0}});
  scalar.shape = std::vector<std::int64_t>{3};
  other.columns = {loose, scalar};
  auto back = round_trip(other, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->columns[0].shape, std::vector<std::int64_t>{});
  EXPECT_EQ(back->columns[0].tile_shape, std::nullopt);
  EXPECT_EQ(back->columns[1].shape, std::nullopt);
}

// One column description as other software stores it, for a scalar Int column "S" with
// the given ndim (other readers take a non-zero ndim as "an IPosition follows").
std::vector<std::uint8_t> stored_scalar_column(std::int32_t ndim) {
  // Big-endian, like the Writer and Reader in the test below; the bytes are compared directly, so
  // the two orders must agree.
  Writer w(false);
  w.put_u32(1);                            // description version
  // The type name is filled up with spaces to eight characters, Int plus five, and has no closing
  // bracket. The spaces are part of the stored text, so the byte comparison fails without them.
  w.put_string("ScalarColumnDesc<Int     ");
  w.put_u32(1);                            // base version
  w.put_string("S");
  w.put_string("");                        // comment
  w.put_string("StandardStMan");           // data-manager type and group
  w.put_string("StandardStMan");
  w.put_i32(5);                            // DataType Int
  w.put_i32(0);                            // option
  w.put_i32(ndim);
  w.put_i32(0);                            // max length; no IPosition for a scalar
  // The keyword record is written out object by object instead of through write_table_record,
  // which keeps these bytes independent of the code under test. The inner RecordDesc must be
  // closed before the field that follows it in the outer object is written.
  w.put_object_start("TableRecord", 1);    // keywords: none
  w.put_object_start("RecordDesc", 2);
  w.put_i32(0);
  w.put_object_end();
  w.put_i32(0);
  w.put_object_end();
  w.put_u32(1);                            // kind-part version
  w.put_i32(0);                            // default value
  // Moves the buffer out of the writer, so w must not be used after this.
  return std::move(w).take();
}

TEST(TableDesc, ScalarAndRecordColumnsStoreNdimZero) {
  // A scalar column built from a dict has ndim -1; it is stored as 0.
  auto dict = from_desc_json(R"({"S":{"valueType":"int"}})");
  ASSERT_TRUE(dict);
  // Fixes the starting point: if the dict gave 0 already, the byte comparison below would no
  // longer show that the writer turns -1 into 0.
  ASSERT_EQ(dict->columns[0].ndim, -1);
  Writer w(false);
  auto wrote = tabledesc::write_table_desc(w, *dict);
  ASSERT_TRUE(wrote);
  const auto expected = stored_scalar_column(0);
  const auto& bytes = w.bytes();
  // Guards the iterator arithmetic below, which would step in front of the buffer if the output
  // were shorter than the expected column.
  ASSERT_GE(bytes.size(), expected.size());
  // The column is the last thing before the object's end.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.end() - static_cast<std::ptrdiff_t>(expected.size()), bytes.end()), expected);

  // Stored 0 (other software) and -1 (our older tables) read alike, and equal the dict's.
  for (std::int32_t ndim : {0, -1}) {
    const auto stored = stored_scalar_column(ndim);
    Reader r(stored, false);
    // Parses a lone column, with no table object around it, which is why the hand-built bytes
    // start at the column's own version number.
    auto c = parse_column_desc(r);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(*c, dict->columns[0]) << ndim;
  }

  // Record columns store 0 as well; array columns their ndim as given.
  struct Case {
    // The column goes through a round trip and must keep its ndim; stored is the number that
    // stored_ndim must give for the file. For a loose array both are -1, for the fixed one both
    // are 2.
    ColumnDesc column;
    std::int32_t stored;
  };
  ColumnDesc fixed = column("A", DataType::Float, ArrayColumn{});
  fixed.ndim = 2;
  fixed.shape = std::vector<std::int64_t>{4, 2};
  ColumnDesc loose = column("V", DataType::Float, ArrayColumn{});
  loose.ndim = -1;
  const Case cases[] = {{column("R", DataType::Record, RecordColumn{}), 0}, {fixed, 2}, {loose, -1}};
  for (const auto& c : cases) {
    TableDesc d;
    d.columns = {c.column};
    auto back = round_trip(d, false);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->columns[0].ndim, c.column.ndim) << c.column.name;
    // The round trip shows just what the parser returns, so the number meant for the file is asked
    // for separately.
    EXPECT_EQ(stored_ndim(c.column), c.stored) << c.column.name;
  }
}

// Comments are only shown, so bytes that are not UTF-8 (written by other programs in a
// legacy encoding) read as U+FFFD instead of making the table unopenable.
TEST(TableDesc, NonUtf8CommentsReadLossily) {
  TableDesc d = sample_desc();
  // In UTF-8 the byte E9 opens a three-byte sequence, and here nothing follows it. The byte FF in
  // the next line cannot occur in UTF-8 at all. Writing must still accept both, as round_trip
  // expects the write to succeed.
  d.comment = "caf\xE9";
  d.columns[0].comment = "\xFF s";
  for (bool le : {false, true}) {
    auto back = round_trip(d, le);
    ASSERT_TRUE(back) << back.error().message();
    // EF BF BD is U+FFFD in UTF-8. One bad byte gives one replacement character, and the good text
    // around it is kept.
    EXPECT_EQ(back->comment, "caf\xEF\xBF\xBD");
    EXPECT_EQ(back->columns[0].comment, "\xEF\xBF\xBD s");
  }
}

TEST(TableDesc, ClassNamesAndDefaults) {
  // Shorter type names are padded to eight characters, while DComplex has eight already and gets
  // no space. UChar is spelled with a small u, and the record class carries no type part.
  EXPECT_EQ(column_class_name(column("a", DataType::Int, ScalarColumn{})), "ScalarColumnDesc<Int     ");
  EXPECT_EQ(column_class_name(column("a", DataType::DComplex, ArrayColumn{})), "ArrayColumnDesc<DComplex");
  EXPECT_EQ(column_class_name(column("a", DataType::UChar, ArrayColumn{})), "ArrayColumnDesc<uChar   ");
  EXPECT_EQ(column_class_name(column("a", DataType::Record, RecordColumn{})), "ScalarRecordColumnDesc");

  // A default held in another type is written in the column's type.
  TableDesc d;
  // The Int 3 must reach the file as a Double, since a scalar's default is read back in the type
  // of its column; the result is 3.0.
  d.columns = {column("D", DataType::Double, ScalarColumn{std::int32_t{3}})};
  auto back = round_trip(d, false);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ScalarColumn>(back->columns[0].kind).default_value, RecordValue(3.0));
  // One it cannot hold is refused rather than written as zero.
  d.columns = {column("D", DataType::Int, ScalarColumn{std::string("x")})};
  Writer w(false);
  EXPECT_EQ(write_table_desc(w, d).error().message(), "cannot store String(\"x\") as Int without loss");
}

// The default of a new scalar column: a zero held in the column's own type.
TEST(TableDesc, ZeroOfEveryScalarType) {
  // Char and UChar share std::uint8_t, and Table shares the empty string with String; the
  // remaining types have a C++ type of their own. A new scalar type needs a row here.
  const std::pair<DataType, RecordValue> cases[] = {
      {DataType::Bool, false},
      {DataType::Char, std::uint8_t{0}},
      {DataType::UChar, std::uint8_t{0}},
      {DataType::Short, std::int16_t{0}},
      {DataType::UShort, std::uint16_t{0}},
      {DataType::Int, std::int32_t{0}},
      {DataType::UInt, std::uint32_t{0}},
      {DataType::Int64, std::int64_t{0}},
      {DataType::Float, 0.0f},
      {DataType::Double, 0.0},
      {DataType::Complex, std::complex<float>{}},
      {DataType::DComplex, std::complex<double>{}},
      {DataType::String, std::string()},
      {DataType::Table, std::string()},
  };
  for (const auto& [type, zero] : cases) EXPECT_EQ(zero_of(type), zero) << static_cast<int>(type);
}

// A TableDesc object of the given version with one column of the given class name.
std::vector<std::uint8_t> desc_bytes(std::uint32_t version, std::string_view class_name, std::int32_t type_code,
                                     std::string_view object = "TableDesc") {
  // The writes below follow the order in which parse_table_desc reads, so none can be moved. The
  // object argument replaces the outer type name, to test that a wrong one is refused.
  Writer w(false);
  w.put_object_start(object, version);
  for (int i = 0; i < 3; ++i) w.put_string("");
  EXPECT_TRUE(record::write_table_record(w, TableRecord{}));
  // Version 1 has one keyword record, later versions have two. A reader that ignored the version
  // would be out of step from here on.
  if (version != 1) {
    EXPECT_TRUE(record::write_table_record(w, TableRecord{}));
  }
  // The first number is the column count, the second the version of that column's description.
  w.put_u32(1);
  w.put_u32(1);
  w.put_string(class_name);
  w.put_u32(1);
  for (const char* s : {"C", "", "StandardStMan", "StandardStMan"}) w.put_string(s);
  w.put_i32(type_code);
  w.put_i32(0);
  // The ndim is 1 for scalar and record classes too, though no IPosition follows for them. The
  // parser must therefore go by the class, not by a non-zero ndim, to know whether a shape comes
  // next.
  w.put_i32(1);
  const bool array = class_name.starts_with("Array");
  if (array) {
    w.put_object_start("IPosition", 1);
    w.put_u32(1);
    // The IPosition is well formed with its single axis; just the extent is impossible, so the
    // error must come from checking the value and not from decoding.
    w.put_i32(-3);
    w.put_object_end();
  }
  w.put_i32(0);
  EXPECT_TRUE(record::write_table_record(w, TableRecord{}));
  w.put_u32(1);
  // The tail depends on the class: an array ends with one byte, a scalar with its Int default 7,
  // and a record column with neither.
  if (array) w.put_u8(0);
  if (class_name.starts_with("ScalarColumnDesc")) w.put_i32(7);
  w.put_object_end();
  return std::move(w).take();
}

TEST(TableDesc, ReadForms) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::optional<ColumnKind> kind;  // nothing: an error
    std::string message;
  };
  // The class is matched by its beginning: ScalarRecordColumnDescAnything is taken as a record
  // column, while the shorter ScalarRecordColumn is unknown. An unpadded type name, as in the last
  // case, still gets as far as the shape check.
  const Case cases[] = {
      {desc_bytes(1, "ScalarColumnDesc<Int     ", 5), ScalarColumn{std::int32_t{7}}, ""},
      {desc_bytes(2, "ScalarRecordColumnDescAnything", 25), RecordColumn{}, ""},
      {desc_bytes(2, "ScalarRecordColumn", 25), std::nullopt,
       "unknown column description class \"ScalarRecordColumn\""},
      {desc_bytes(2, "ScalarColumnDesc<Int     ", 40), std::nullopt, "unknown DataType value 40"},
      {desc_bytes(2, "ScalarColumnDesc<Int", 5, "TableDescX"), std::nullopt,
       "unexpected object type \"TableDescX\", expected \"TableDesc\""},
      // A stored shape no cell can have.
      {desc_bytes(2, "ArrayColumnDesc<Int", 5), std::nullopt, "column \"C\": shape [-3] has a negative extent"},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes, false);
    auto d = parse_table_desc(r);
    if (c.kind) {
      ASSERT_TRUE(d) << d.error().message();
      EXPECT_EQ(d->columns[0].kind, *c.kind);
      EXPECT_EQ(r.remaining(), 0u);
    } else {
      ASSERT_FALSE(d) << c.message;
      EXPECT_EQ(d.error().message(), c.message);
    }
  }
  // Truncation anywhere is the stream's error.
  auto bytes = desc_bytes(2, "ScalarColumnDesc<Int     ", 5);
  // The last four bytes are the scalar's default. If the full length is N, that read starts at N-4
  // and the buffer now ends at N-2, so the expected offset is the new size minus 2.
  bytes.resize(bytes.size() - 2);
  Reader r(bytes, false);
  EXPECT_EQ(parse_table_desc(r).error().message(), "buffer too short: need 4 bytes at offset " +
                                                       std::to_string(bytes.size() - 2) + ", have " +
                                                       std::to_string(bytes.size()));
}

TEST(TableDesc, FromDescDicts) {
  struct Case {
    const char* json;  // one column "C"
    std::function<void(const ColumnDesc&)> check;
  };
  // Shapes are given with the slowest axis first and kept the other way round, so [4,2] becomes
  // {2, 4}. The form with "shape" and "array" takes the extents from "array". A whole floating
  // number counts as an integer and another one becomes 0, so [2.0, 3.5] ends as {0, 2}.
  const Case cases[] = {
      {R"({"valueType":"INT"})",
       [](const ColumnDesc& c) {
         EXPECT_EQ(c.data_type, DataType::Int);
         EXPECT_EQ(c.kind, ColumnKind(ScalarColumn{std::int32_t{0}}));
         EXPECT_EQ(c.data_manager_type, "StandardStMan");
         EXPECT_EQ(c.data_manager_group, "StandardStMan");
         EXPECT_EQ(c.ndim, -1);
         EXPECT_EQ(c.shape, std::nullopt);
         EXPECT_EQ(c.option, 0);
       }},
      {R"({"valueType":"double","ndim":0})",
       [](const ColumnDesc& c) {
         // The presence of ndim makes an array column, even when its value is 0.
         EXPECT_EQ(c.data_type, DataType::Double);
         EXPECT_TRUE(c.is_array());
         EXPECT_EQ(c.ndim, 0);
       }},
      {R"({"valueType":"int","ndim":"2"})", [](const ColumnDesc& c) { EXPECT_TRUE(c.is_array());
         // An ndim given as text still marks the column as an array, but the text is not
         // converted, so the dimensionality stays open.
         EXPECT_EQ(c.ndim, -1); }},
      {R"({"valueType":"int","ndim":2,"shape":[4,2]})",
       [](const ColumnDesc& c) { EXPECT_EQ(c.shape, (std::vector<std::int64_t>{2, 4})); }},
      {R"({"valueType":"int","shape":{"shape":[2],"array":[4,2]}})",
       [](const ColumnDesc& c) { EXPECT_EQ(c.shape, (std::vector<std::int64_t>{2, 4})); }},
      {R"({"valueType":"int","ndim":1,"shape":[2.0, 3.5]})",
       [](const ColumnDesc& c) { EXPECT_EQ(c.shape, (std::vector<std::int64_t>{0, 2})); }},
      {R"({"valueType":"int","ndim":1,"dataManagerType":"TiledShapeStMan"})",
       [](const ColumnDesc& c) { EXPECT_EQ(c.data_manager_type, "StandardStMan"); }},
      {R"({"valueType":"int","ndim":1,"dataManagerType":"TiledShapeStMan","shape":[]})",
       [](const ColumnDesc& c) {
         // The tiled manager is kept because a shape is present, even an empty one. The case
         // before has no shape and falls back to StandardStMan.
         EXPECT_EQ(c.data_manager_type, "TiledShapeStMan");
         EXPECT_EQ(c.shape, std::vector<std::int64_t>{});
       }},
      {R"({"valueType":"int","dataManagerType":"TSMExpStMan","dataManagerGroup":"G"})",
       [](const ColumnDesc& c) {
         // The manager type is replaced but the group name is kept. The unknown name in the next
         // case passes unchanged, so building a description does not check that a manager exists.
         EXPECT_EQ(c.data_manager_type, "StandardStMan");
         EXPECT_EQ(c.data_manager_group, "G");
       }},
      {R"({"valueType":"int","dataManagerType":"NoSuchStMan"})",
       [](const ColumnDesc& c) { EXPECT_EQ(c.data_manager_type, "NoSuchStMan"); }},
      {R"({"valueType":"RECORD","ndim":2})",
       [](const ColumnDesc& c) {
         // RECORD decides the kind; the ndim beside it does not turn the column into an array.
         EXPECT_TRUE(c.is_record());
         EXPECT_EQ(c.data_type, DataType::Record);
       }},
      {R"({"valueType":"string","option":4294967297,"maxlen":8,"comment":"x","keywords":{"u":"m"}})",
       [](const ColumnDesc& c) {
         // 4294967297 is 2^32 + 1, and its low 32 bits are 1.
         EXPECT_EQ(c.option, 1);
         EXPECT_EQ(c.max_length, 8);
         EXPECT_EQ(c.comment, "x");
         EXPECT_EQ(c.kind, ColumnKind(ScalarColumn{std::string()}));
         EXPECT_EQ(*c.keywords.get("u"), RecordValue(std::string("m")));
       }},
  };
  for (const auto& c : cases) {
    auto d = from_desc_json(std::string(R"({"C":)") + c.json + "}");
    ASSERT_TRUE(d) << c.json << ": " << d.error().message();
    ASSERT_EQ(d->columns.size(), 1u);
    // The checks run inside a lambda, so the trace is what tells which JSON text a failure belongs
    // to.
    SCOPED_TRACE(c.json);
    c.check(d->columns[0]);
  }

  // Columns keep the order of the dict, B before A. The names with underscores are not columns,
  // and a _keywords_ entry that is no dict is passed over without an error.
  auto d = from_desc_json(R"({"B":{"valueType":"int"},"_keywords_":5,"_define_hypercolumn_":{},
                              "A":{"valueType":"bool"},"_private_keywords_":{"k":1}})");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->columns.size(), 2u);
  EXPECT_EQ(d->columns[0].name, "B");
  EXPECT_EQ(d->columns[1].name, "A");
  EXPECT_TRUE(d->keywords.empty());
  EXPECT_EQ(*d->private_keywords.get("k"), RecordValue(std::int32_t{1}));
}

TEST(TableDesc, FromDescRecordKeepsTypes) {
  // Built from a record, a Double keyword 2.0 stays a Double (the text form makes it 2).
  TableRecord kw;
  kw.set("scale", 2.0);
  TableRecord col;
  col.set("valueType", std::string("float"));
  col.set("ndim", std::int32_t{1});
  // A single extent reads the same in both axis orders, so this case does not depend on the
  // reversal.
  col.set("shape", ArrayValue{{1}, std::vector<std::int64_t>{3}});
  TableRecord dict;
  dict.set("_keywords_", kw);
  dict.set("X", col);
  auto d = table_desc_from_record(dict);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d->keywords.get("scale"), RecordValue(2.0));
  EXPECT_EQ(d->columns[0].shape, std::vector<std::int64_t>{3});
}

TEST(TableDesc, DictErrors) {
  struct Case {
    const char* json;
    const char* message;
  };
  // Shapes in messages appear in the kept order, so the input [4,-1] is reported as [-1, 4]. Three
  // extents of 2^32 make 2^96 elements, too many for 64 bits. The repeated DATA key must survive
  // the JSON parser for the duplicate to be noticed.
  const Case cases[] = {
      {R"({"DATA":5})", "unknown column description class \"column DATA: expected a desc dict, got Int(5)\""},
      {R"({"DATA":{"valueType":5}})",
       "unknown column description class \"column DATA: missing string valueType (Some(Int(5)))\""},
      {R"({"DATA":{}})", "unknown column description class \"column DATA: missing string valueType (None)\""},
      {R"({"DATA":{"valueType":"FLOAT32"}})", "unknown column description class \"column DATA: bad valueType FLOAT32\""},
      {R"({"DATA":{"valueType":"INT"},"DATA":{"valueType":"INT"}})",
       "duplicate column name \"DATA\" in table description"},
      {R"({"DATA":{"valueType":"INT","ndim":2,"shape":[4,-1]}})", "column \"DATA\": shape [-1, 4] has a negative extent"},
      {R"({"DATA":{"valueType":"INT","ndim":3,"shape":[4294967296,4294967296,4294967296]}})",
       "column \"DATA\": shape [4294967296, 4294967296, 4294967296] holds more elements than 64 bits count"},
      {R"({"DATA":)", "unsupported legacy keyword set object \"JSON: unexpected value start None\""},
  };
  for (const auto& c : cases) {
    auto d = from_desc_json(c.json);
    ASSERT_FALSE(d) << c.json;
    EXPECT_EQ(d.error().message(), c.message);
  }
}

std::vector<ColumnDesc> three_columns() {
  std::vector<ColumnDesc> cols;
  for (const char* name : {"TIME", "DATA", "FLAG"}) {
    ColumnDesc c = column(name, DataType::Double, ArrayColumn{});
    // A tile shape that no case sets, so a test can tell an untouched tile shape from one that was
    // cleared or replaced.
    c.tile_shape = std::vector<std::int64_t>{9, 9};
    cols.push_back(c);
  }
  return cols;
}

TEST(DmInfo, AppliesEntriesInOrder) {
  // For tile, nothing means that the entry cleared the tile shape; {9, 9} means that it was left
  // alone.
  struct Expect {
    std::string type, group;
    std::optional<std::vector<std::int64_t>> tile;
  };
  const std::optional<std::vector<std::int64_t>> untouched = std::vector<std::int64_t>{9, 9};
  struct Case {
    const char* json;
    Expect time, data;
  };
  // An entry applies to its COLUMNS; without them, to the column its key names, or else to every
  // column, as with ELSE. The group is the NAME, or the key if there is none. A dict with TYPE at
  // the top is one entry for all columns, and its group is the type. Setting a type without a tile
  // shape clears the old one, and an empty COLUMNS list changes nothing.
  const Case cases[] = {
      {R"({"*1":{"TYPE":"TiledShapeStMan","NAME":"TiledData","COLUMNS":["DATA"],"SPEC":{"DEFAULTTILESHAPE":[4,32,128]}}})",
       {"StandardStMan", "StandardStMan", untouched},
       {"TiledShapeStMan", "TiledData", std::vector<std::int64_t>{4, 32, 128}}},
      {R"({"*1":{"TYPE":"TiledShapeStMan","COLUMNS":["DATA"]}})",
       {"StandardStMan", "StandardStMan", untouched}, {"TiledShapeStMan", "*1", std::nullopt}},
      {R"({"TYPE":"IncrementalStMan"})",
       {"IncrementalStMan", "IncrementalStMan", std::nullopt}, {"IncrementalStMan", "IncrementalStMan", std::nullopt}},
      {R"({"DATA":{"DEFAULTTILESHAPE":[4,64]}})",
       {"StandardStMan", "StandardStMan", untouched}, {"StandardStMan", "DATA", std::vector<std::int64_t>{4, 64}}},
      {R"({"ELSE":{"DEFAULTTILESHAPE":[4,64]}})",
       {"StandardStMan", "ELSE", std::vector<std::int64_t>{4, 64}}, {"StandardStMan", "ELSE", std::vector<std::int64_t>{4, 64}}},
      {R"({"*1":{"TYPE":"IncrementalStMan","SPEC":{"BUCKETSIZE":1,"IndexLength":2}}})",
       {"IncrementalStMan", "*1", std::nullopt}, {"IncrementalStMan", "*1", std::nullopt}},
      // A later entry wins for the fields it sets.
      {R"({"a":{"TYPE":"IncrementalStMan","COLUMNS":["DATA","TIME"]},"b":{"NAME":"B","COLUMNS":["DATA"]}})",
       {"IncrementalStMan", "a", std::nullopt}, {"IncrementalStMan", "B", std::nullopt}},
      {R"({"a":{"COLUMNS":[]}})", {"StandardStMan", "StandardStMan", untouched}, {"StandardStMan", "StandardStMan", untouched}},
  };
  for (const auto& c : cases) {
    auto cols = three_columns();
    // The parse result is dereferenced directly, so the JSON of a case must be well formed.
    auto status = apply_dminfo(*json::parse_json_record(c.json), cols);
    ASSERT_TRUE(status) << c.json << ": " << status.error().message();
    SCOPED_TRACE(c.json);
    for (auto [col, want] : {std::pair{&cols[0], c.time}, std::pair{&cols[1], c.data}}) {
      EXPECT_EQ(col->data_manager_type, want.type) << col->name;
      EXPECT_EQ(col->data_manager_group, want.group) << col->name;
      EXPECT_EQ(col->tile_shape, want.tile) << col->name;
    }
  }
  std::vector<ColumnDesc> none;
  // With no columns to change, even a value that is not a dict is accepted; the Errors test
  // refuses the same form when columns exist.
  EXPECT_TRUE(apply_dminfo(*json::parse_json_record(R"({"x":5})"), none));
}

TEST(DmInfo, Errors) {
  struct Case {
    const char* json;
    DmInfoError::Kind kind;
    const char* message;
  };
  // The first case breaks two rules, and the type is reported before the SPEC. A tile needs at
  // least two dimensions, hence the error for [64], and whole floating numbers are refused here,
  // unlike in a column's shape. An entry without TYPE has its SPEC checked against the manager the
  // column already has. DEFAULTTILESHAPE in a SPEC is refused for StandardStMan, though the test
  // above takes it directly in an entry.
  const Case cases[] = {
      {R"({"*1":{"TYPE":"FooStMan","SPEC":{"BAD":1}}})", DmInfoError::Kind::UnsupportedType,
       "unsupported data-manager type \"FooStMan\" in dminfo; tavorine supports StandardStMan, IncrementalStMan, "
       "TiledColumnStMan, TiledShapeStMan"},
      {R"({"TYPE":""})", DmInfoError::Kind::UnsupportedType,
       "unsupported data-manager type \"\" in dminfo; tavorine supports StandardStMan, IncrementalStMan, "
       "TiledColumnStMan, TiledShapeStMan"},
      {R"({"*1":{"COLUMNS":["NOPE"]}})", DmInfoError::Kind::UnknownColumn,
       "dminfo names column \"NOPE\", which is not among the columns being created"},
      {R"({"*1":{"COLUMNS":"DATA"}})", DmInfoError::Kind::NotDictWithColumns,
       "dminfo values must be dicts with a list of COLUMNS"},
      {R"({"*1":5})", DmInfoError::Kind::NotDictWithColumns, "dminfo values must be dicts with a list of COLUMNS"},
      {R"({"*1":{"COLUMNS":["DATA"],"SPEC":5}})", DmInfoError::Kind::NotDictWithColumns,
       "dminfo values must be dicts with a list of COLUMNS"},
      {R"({"DATA":{"DEFAULTTILESHAPE":[64]}})", DmInfoError::Kind::BadTileShape,
       "bad SPEC.DEFAULTTILESHAPE in dminfo: expected positive dimensions, got [64]"},
      {R"({"DATA":{"DEFAULTTILESHAPE":[4,0]}})", DmInfoError::Kind::BadTileShape,
       "bad SPEC.DEFAULTTILESHAPE in dminfo: expected positive dimensions, got [4, 0]"},
      {R"({"DATA":{"DEFAULTTILESHAPE":[4.0,2.0]}})", DmInfoError::Kind::BadTileShape,
       "bad SPEC.DEFAULTTILESHAPE in dminfo: expected a list of integers"},
      {R"({"DATA":{"DEFAULTTILESHAPE":[4294967296,4294967296,4294967296]}})", DmInfoError::Kind::BadTileShape,
       "bad SPEC.DEFAULTTILESHAPE in dminfo: tile of more elements than 64 bits count, got [4294967296, "
       "4294967296, 4294967296]"},
      {R"({"*1":{"TYPE":"StandardStMan","SPEC":{"DEFAULTTILESHAPE":[4,4]}}})", DmInfoError::Kind::UnsupportedSpec,
       "unsupported SPEC field \"DEFAULTTILESHAPE\" for data-manager type \"StandardStMan\" in dminfo"},
      {R"({"*1":{"COLUMNS":["DATA"],"SPEC":{"FOO":1}}})", DmInfoError::Kind::UnsupportedSpec,
       "unsupported SPEC field \"FOO\" for data-manager type \"StandardStMan\" in dminfo"},
  };
  for (const auto& c : cases) {
    auto cols = three_columns();
    auto status = apply_dminfo(*json::parse_json_record(c.json), cols);
    ASSERT_FALSE(status) << c.json;
    EXPECT_EQ(status.error().kind, c.kind) << c.json;
    EXPECT_EQ(status.error().message(), c.message);
  }
}

}  // namespace
}  // namespace tavorine
