/*
 * Checks the stored form of table records from both sides: records built in memory are written to
 * bytes and read back, and byte strings laid out by hand are read or compared with what the writer
 * gives. The helpers written and read_back carry most round trips and fail the running test on an
 * unexpected write error or leftover input. Hand-made objects come from a Writer whose object
 * starts and ends must pair up, since the object lengths depend on them. The later tests cover
 * refused input, nesting that is too deep, and which scalar values may be stored under another
 * declared type.
 */
#include "values/record.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "byte_fixture.hpp"

namespace tavorine {
namespace {

using namespace record;
using aipsio::Reader;
using aipsio::Writer;
using testing::Bytes;
using testing::hex;

// Builds a bare field description with the other members left at their defaults. Tests push it
// into desc.fields directly, past TableRecord::set, to get descriptions that disagree with the
// values or repeat a name.
RecordDescField field(std::string name, DataType type) {
  RecordDescField f;
  f.name = std::move(name);
  f.data_type = type;
  return f;
}

// A failed write is reported without stopping the test, and whatever bytes the writer holds by
// then are still returned. Tests that expect a write to fail therefore call write_table_record
// themselves.
Bytes written(const TableRecord& r, bool le) {
  Writer w(le);
  auto status = write_table_record(w, r);
  EXPECT_TRUE(status) << status.error().message();
  return std::move(w).take();
}

// A successful read must use up the whole input, so a reader that stops early fails here even when
// the record looks right. After a failed read the position is not checked, and the error goes back
// to the caller to inspect.
RecordResult<TableRecord> read_back(const Bytes& bytes, bool le) {
  Reader reader(bytes, le);
  auto r = read_table_record(reader);
  if (r) {
    EXPECT_EQ(reader.remaining(), 0u);
  }
  return r;
}

// Every scalar kind, a subtable link, arrays of every element kind and two nested
// records: one with fields (written as bare values) and one empty (a full object).
TableRecord sample_record() {
  TableRecord inner;
  inner.set("deep", std::string("x"));
  inner.set("n", std::int16_t{-7});
  TableRecord r;
  r.set("b", true);
  r.set("u8", std::uint8_t{250});
  r.set("i16", std::int16_t{-300});
  r.set("u16", std::uint16_t{60000});
  r.set("i32", std::int32_t{-70000});
  // Too large for a signed 32-bit integer, as 60000 is for a signed 16-bit one, so reading either
  // back through the signed type would change the value.
  r.set("u32", std::uint32_t{4000000000u});
  r.set("i64", std::int64_t{-5000000000});
  r.set("f", 1.25f);
  r.set("d", -1e300);
  r.set("c", std::complex<float>(1, -2));
  r.set("dc", std::complex<double>(3, 4));
  r.set("s", std::string("caf\xC3\xA9"));
  r.set("sub", TablePath{"./ANTENNA"});
  r.set("inner", inner);
  r.set("empty", TableRecord{});
  // Ten elements need two packed bytes: elements 0 and 2 give 05, and element 9 is bit 1 of the
  // second byte, giving 02. A reader that drops the partly filled last byte would lose the final
  // true.
  r.set("ab", ArrayValue{{10}, std::vector<BoolElem>{1, 0, 1, 0, 0, 0, 0, 0, 0, 1}});
  r.set("au8", ArrayValue{{2}, std::vector<std::uint8_t>{1, 2}});
  r.set("ai16", ArrayValue{{1}, std::vector<std::int16_t>{-1}});
  r.set("au16", ArrayValue{{1}, std::vector<std::uint16_t>{9}});
  // Two different axis lengths, so that swapped axes show up as an unequal shape; the other arrays
  // here have one axis.
  r.set("ai32", ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}});
  r.set("au32", ArrayValue{{1}, std::vector<std::uint32_t>{7}});
  r.set("ai64", ArrayValue{{1}, std::vector<std::int64_t>{-8}});
  r.set("af", ArrayValue{{2}, std::vector<float>{0.5f, -0.5f}});
  r.set("ad", ArrayValue{{0}, std::vector<double>{}});
  r.set("ac", ArrayValue{{1}, std::vector<std::complex<float>>{{1, 2}}});
  r.set("adc", ArrayValue{{1}, std::vector<std::complex<double>>{{3, 4}}});
  r.set("as", ArrayValue{{3}, std::vector<std::string>{"a", "", "bc"}});
  // A value other than zero shows that the record type is really stored. The nested records keep
  // 0, so the round trip also shows that the outer number does not spread to them.
  r.record_type = 3;
  return r;
}

TEST(Record, RoundTripInBothByteOrders) {
  const TableRecord r = sample_record();
  for (bool le : {false, true}) {
    auto back = read_back(written(r, le), le);
    ASSERT_TRUE(back) << back.error().message();
    // Values and record type are compared on their own because the description does not come back
    // identical for array fields, as the checks below spell out.
    EXPECT_EQ(back->values, r.values);
    EXPECT_EQ(back->record_type, 3);
    // Array fields made in memory come back with a present, empty shape; Table fields
    // with an empty table-description name; the nested records keep their own layout.
    const auto& fields = back->desc.fields;
    // Positions follow the order of the set calls in sample_record: 16 is "au8" and 12 is "sub".
    // Inserting a field before them shifts both numbers.
    EXPECT_EQ(fields[16].shape, std::vector<std::int64_t>{});
    EXPECT_EQ(fields[12].table_desc_name, "");
    const auto* inner = back->get("inner")->get_if<TableRecord>();
    EXPECT_EQ(inner->record_type, 0);
  }
  // Guards the loop above: if reader and writer both ignored the byte order flag, the two round
  // trips would still succeed, but the two outputs would then be the same.
  EXPECT_NE(written(r, false), written(r, true));
}

// With one scalar field there is no array shape to differ, so the whole record, description
// included, must compare equal.
TEST(Record, SimpleRecordReadsBackEqual) {
  TableRecord r;
  r.set("x", std::int32_t{42});
  auto back = read_back(written(r, false), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
}

// A nested record set in memory is stored as real MeasurementSets store MEASINFO: in the
// enclosing description the field has type 25 and an empty RecordDesc; its value is a
// whole TableRecord with its own description.
TEST(Record, NestedRecordsAreWrittenWithTheirOwnDescription) {
  TableRecord measinfo;
  measinfo.set("type", std::string("uvw"));
  measinfo.set("Ref", std::string("ITRF"));
  TableRecord keywords;
  keywords.set("MEASINFO", measinfo);
  // Big-endian, each object: u32 length (from the length field to the object's end),
  // name, u32 version.
  const Bytes expected = testing::cat({
      hex("00 00 00 c6"), testing::be_string("TableRecord"), hex("00 00 00 01"),
      //  enclosing RecordDesc: one field "MEASINFO" of type 25, an empty RecordDesc, no comment
      hex("00 00 00 48"), testing::be_string("RecordDesc"), hex("00 00 00 02"), hex("00 00 00 01"),
      testing::be_string("MEASINFO"), hex("00 00 00 19"),
      hex("00 00 00 1a"), testing::be_string("RecordDesc"), hex("00 00 00 02"), hex("00 00 00 00"),
      testing::be_string(""),
      hex("00 00 00 00"),  // record type
      //  the value: a whole TableRecord with fields "type" and "Ref" (String, code 11)
      hex("00 00 00 63"), testing::be_string("TableRecord"), hex("00 00 00 01"),
      hex("00 00 00 39"), testing::be_string("RecordDesc"), hex("00 00 00 02"), hex("00 00 00 02"),
      testing::be_string("type"), hex("00 00 00 0b"), testing::be_string(""),
      testing::be_string("Ref"), hex("00 00 00 0b"), testing::be_string(""),
      hex("00 00 00 00"), testing::be_string("uvw"), testing::be_string("ITRF"),
  });
  // The lengths nest. The empty description takes 4 + 14 + 4 + 4 = 26 bytes (1a): length, name,
  // version, field count. The enclosing one adds 12 + 4 + 26 + 4 for its field, giving 72 (48).
  // The value takes 23 bytes of header, 57 of description (39), 4 of record type and 7 + 8 of
  // strings, giving 99 (63). The whole is 23 + 72 + 4 + 99 = 198 (c6). A changed name or field
  // moves the lengths of the objects around it too.
  EXPECT_EQ(written(keywords, false), expected);

  // Read back, it is the same record and is written back the same way; a nested value
  // set anew over a field read with its fields listed takes the same form.
  auto back = read_back(expected, false);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, keywords);
  EXPECT_EQ(written(*back, false), expected);
  TableRecord listed;
  listed.desc.fields.push_back(field("MEASINFO", DataType::Record));
  listed.desc.fields[0].sub_desc = measinfo.desc;
  // Fields and values are matched by position, so the pushed field needs a value at the same index
  // before set replaces it by name.
  listed.values.emplace_back(TableRecord{});
  listed.set("MEASINFO", measinfo);
  EXPECT_EQ(written(listed, false), expected);
}

// Wraps hex content in a big-endian object of any name and version. The length is taken care of by
// the writer, so a case can have wrong content or a wrong name inside a well-formed object;
// ReadErrors uses it for a non-array object as well.
Bytes array_object(std::string_view name, std::uint32_t version, std::string_view rest) {
  Writer w(false);
  w.put_object_start(name, version);
  w.put_bytes(hex(rest));
  w.put_object_end();
  return std::move(w).take();
}

TEST(Record, ArrayObjects) {
  // Bool elements pack eight to a byte, element k in bit k % 8.
  Writer w(false);
  write_array_value(w, {10}, std::vector<BoolElem>{1, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  const Bytes& b = w.bytes();
  // The last six bytes are the u32 element count, 10, followed by two packed bytes. Elements 0 and
  // 2 are set, so the first is 1 + 4 = 05 and the second is 00.
  EXPECT_EQ(Bytes(b.end() - 6, b.end()), hex("00 00 00 0A 05 00"));

  struct Case {
    const char* name;
    Bytes bytes;
    DataType element;
    std::optional<ArrayValue> expected;
  };
  // In version 2 the words are the number of axes, the axis lengths, one origin per axis, the
  // element count and the elements: 2, then 2 1, then 0 0, then 2, then 7 8. Version 3 goes from
  // the axis lengths straight to the count. In the Bool case 06 is binary 110, read from the
  // lowest bit up as 0, 1, 1. The last case has no axes and a count of 0, and gives an empty array
  // rather than one element.
  const Case cases[] = {
      {"v2 skips the origin", array_object("Array<Int>", 2, "00000002 00000002 00000001 00000000 00000000 00000002 00000007 00000008"),
       DataType::Int, ArrayValue{{2, 1}, std::vector<std::int32_t>{7, 8}}},
      {"v3 has no origin", array_object("Array<void>", 3, "00000002 00000002 00000003 00000006 000000000000000100000002000000030000000400000005"),
       DataType::Int, ArrayValue{{2, 3}, std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}}},
      {"any name beginning with Array", array_object("ArrayXYZ", 3, "00000001 00000001 00000001 41"),
       DataType::Char, ArrayValue{{1}, std::vector<std::uint8_t>{0x41}}},
      {"bool bits", array_object("Array<Bool>", 3, "00000001 00000003 00000003 06"),
       DataType::Bool, ArrayValue{{3}, std::vector<BoolElem>{0, 1, 1}}},
      {"0-d empty", array_object("Array<void>", 3, "00000000 00000000"), DataType::Double,
       ArrayValue{{}, std::vector<double>{}}},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes, false);
    // The element type comes from the caller and not from the stored name, which is why
    // "Array<void>" and "ArrayXYZ" can be read at all.
    auto a = read_array(r, c.element);
    ASSERT_TRUE(a) << c.name << ": " << a.error().message();
    EXPECT_EQ(*a, *c.expected) << c.name;
    EXPECT_EQ(r.remaining(), 0u) << c.name;
  }
}

TEST(Record, ArrayObjectsAreNamedByElementType) {
  // Other readers check the name: "Array<String>" (QuantumUnits), "Array<uInt>"
  // (TabRefCodes), never "Array<void>".
  struct Case {
    ArrayData data;
    const char* name;
  };
  const Case cases[] = {
      {std::vector<BoolElem>{1}, "Array<Bool>"},
      {std::vector<std::uint8_t>{1}, "Array<uChar>"},
      {std::vector<std::int16_t>{1}, "Array<Short>"},
      {std::vector<std::uint16_t>{1}, "Array<uShort>"},
      {std::vector<std::int32_t>{1}, "Array<Int>"},
      {std::vector<std::uint32_t>{1}, "Array<uInt>"},
      {std::vector<std::int64_t>{1}, "Array<Int64>"},
      {std::vector<float>{1}, "Array<float>"},
      {std::vector<double>{1}, "Array<double>"},
      {std::vector<std::complex<float>>{{1, 2}}, "Array<Complex>"},
      {std::vector<std::complex<double>>{{1, 2}}, "Array<DComplex>"},
      {std::vector<std::string>{"s"}, "Array<String>"},
  };
  for (const auto& c : cases) {
    Writer w(false);
    write_array_value(w, {1}, c.data);
    // u32 object length, then the type name as a string, then u32 version 3.
    const Bytes& b = w.bytes();
    const std::string name = c.name;
    // Stops the test before the iterator arithmetic below could run past the end. The 8 bytes
    // ahead of the name are the object length and the length of the name; the 4 after it are the
    // version.
    ASSERT_GE(b.size(), 8 + name.size() + 4);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 8 + static_cast<std::ptrdiff_t>(name.size())), name);
    EXPECT_EQ(Bytes(b.begin() + 8 + static_cast<std::ptrdiff_t>(name.size()), b.begin() + 12 + static_cast<std::ptrdiff_t>(name.size())),
              hex("00 00 00 03"));
    Reader r(b, false);
    // The type to read with is derived from the data itself, so a wrong mapping from element kind
    // to type also shows up here.
    auto back = read_array(r, types::element_data_type(c.data.kind()));
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(back->data, c.data) << c.name;
  }
}

// A keyword set nested three deep: "fixed" {a: 7}, then "MEASINFO" with typed arrays,
// "inner" {type, deeper {z: 9}} and "pair" {x: 2.5}. With `fixed_forms`, "fixed", "pair"
// and "deeper" are laid out as older writers (this one's included) stored them: their
// fields listed in the parent's description, their values bare. Without, every
// sub-record is stored as other software stores each of them, at every depth: an empty
// sub-description in the parent, a complete "TableRecord" among the values.
class NestedKeywords {
 public:
  explicit NestedKeywords(bool fixed_forms) : fixed_forms_(fixed_forms) {}

  // Callable on a temporary or moved object, because it moves the writer's bytes out and can be
  // used once. Descriptions come first and values after them in the same field order, with no
  // names among the values: "fixed", then "MEASINFO".
  Bytes bytes() && {
    w_.put_object_start("TableRecord", 1);
    w_.put_object_start("RecordDesc", 2);
    w_.put_i32(2);
    w_.put_string("fixed");                                 // field 0: {a: Int}
    w_.put_u32(data_type_code(DataType::Record));
    sub_desc("a", DataType::Int);
    w_.put_string("");
    w_.put_string("MEASINFO");                              // field 1: always a whole record
    w_.put_u32(data_type_code(DataType::Record));
    empty_desc();
    w_.put_string("");
    w_.put_object_end();
    w_.put_i32(0);                                          // record type
    sub_value("a", DataType::Int, [&] { w_.put_i32(7); });  // fixed.a
    measinfo();
    w_.put_object_end();
    return std::move(w_).take();
  }

 private:
  // Writes a description of exactly one field, with no room for the extra data that array, table
  // or record fields carry between type code and comment. It therefore suits plain scalar types.
  void desc_of(std::string_view name, DataType type) {
    w_.put_object_start("RecordDesc", 2);
    w_.put_i32(1);
    w_.put_string(name);
    w_.put_u32(data_type_code(type));
    w_.put_string("");
    w_.put_object_end();
  }
  void empty_desc() {
    w_.put_object_start("RecordDesc", 2);
    w_.put_i32(0);
    w_.put_object_end();
  }
  // A sub-record of one field: in the parent's description...
  void sub_desc(std::string_view name, DataType type) {
    // Must branch the same way as sub_value. A listed description tells the reader that bare
    // values follow, an empty one that a whole record follows; mixing the two would make it
    // misread the bytes after it.
    if (fixed_forms_) desc_of(name, type);
    else empty_desc();
  }
  // ...and among its values.
  void sub_value(std::string_view name, DataType type, const std::function<void()>& value) {
    // The whole form repeats what the parent left empty: a record header, the one-field
    // description and a record type of 0. In the fixed form the callback's bytes stand alone, so
    // "fixed" is just the four bytes of 7.
    if (!fixed_forms_) {
      w_.put_object_start("TableRecord", 1);
      desc_of(name, type);
      w_.put_i32(0);
    }
    value();
    if (!fixed_forms_) w_.put_object_end();
  }

  // MEASINFO: TabRefTypes ["LSRK"], TabRefCodes [1, 64], inner, pair.
  void measinfo() {
    w_.put_object_start("TableRecord", 1);
    w_.put_object_start("RecordDesc", 2);
    w_.put_i32(4);
    w_.put_string("TabRefTypes");
    w_.put_u32(data_type_code(DataType::ArrayString));
    // An array field has a shape between its type code and its comment. An empty one is stored
    // here, and the real shape stands with the array object among the values.
    w_.put_iposition(std::vector<std::int64_t>{});
    w_.put_string("");
    w_.put_string("TabRefCodes");
    w_.put_u32(data_type_code(DataType::ArrayUInt));
    w_.put_iposition(std::vector<std::int64_t>{});
    w_.put_string("");
    w_.put_string("inner");                                 // a whole record
    w_.put_u32(data_type_code(DataType::Record));
    empty_desc();
    w_.put_string("");
    w_.put_string("pair");                                  // {x: Double}
    w_.put_u32(data_type_code(DataType::Record));
    sub_desc("x", DataType::Double);
    w_.put_string("");
    w_.put_object_end();
    w_.put_i32(0);
    w_.put_object_start("Array<String>", 3);                // TabRefTypes: ["LSRK"]
    // Number of axes, length of the axis, element count: 1, 1, 1 here and 1, 2, 2 for the codes
    // below. The count must equal the product of the lengths or the read fails.
    w_.put_u32(1);
    w_.put_u32(1);
    w_.put_u32(1);
    w_.put_string("LSRK");
    w_.put_object_end();
    w_.put_object_start("Array<uInt>", 3);                  // TabRefCodes: [1, 64]
    w_.put_u32(1);
    w_.put_u32(2);
    w_.put_u32(2);
    w_.put_u32(1);
    w_.put_u32(64);
    w_.put_object_end();
    // Called at this point because "inner" is the third field described above and "pair" the
    // fourth; the values have to keep that order.
    inner();
    sub_value("x", DataType::Double, [&] { w_.put_f64(2.5); });  // pair.x
    w_.put_object_end();
  }

  // MEASINFO's inner: {type "frequency", deeper {z: 9}}, the third level.
  void inner() {
    w_.put_object_start("TableRecord", 1);
    w_.put_object_start("RecordDesc", 2);
    w_.put_i32(2);
    w_.put_string("type");
    w_.put_u32(data_type_code(DataType::String));
    w_.put_string("");
    w_.put_string("deeper");
    w_.put_u32(data_type_code(DataType::Record));
    sub_desc("z", DataType::Int);
    w_.put_string("");
    w_.put_object_end();
    w_.put_i32(0);
    w_.put_string("frequency");
    sub_value("z", DataType::Int, [&] { w_.put_i32(9); });  // deeper.z
    w_.put_object_end();
  }

  // Big-endian, matching the false that the test passes to read_back and written.
  Writer w_{false};
  bool fixed_forms_;
};

Bytes nested_keywords(bool fixed_forms) { return NestedKeywords(fixed_forms).bytes(); }

TEST(Record, NestedRecordsOfEitherFormAreWrittenWholeAtEveryDepth) {
  const Bytes real_form = nested_keywords(false);
  for (const bool fixed_forms : {true, false}) {
    // Both layouts must read as the same record, and writing either gives the whole form. The
    // fixed layout is accepted on input and never reproduced, so rewriting such a record changes
    // its bytes but not its content.
    auto read = read_back(nested_keywords(fixed_forms), false);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(written(*read, false), real_form) << fixed_forms;
  }
  // Set in memory, three deep, it takes the same bytes.
  TableRecord deeper, inner, pair, fixed, measinfo, keywords;
  deeper.set("z", std::int32_t{9});
  inner.set("type", std::string("frequency"));
  inner.set("deeper", deeper);
  pair.set("x", 2.5);
  fixed.set("a", std::int32_t{7});
  measinfo.set("TabRefTypes", ArrayValue{{1}, std::vector<std::string>{"LSRK"}});
  measinfo.set("TabRefCodes", ArrayValue{{2}, std::vector<std::uint32_t>{1, 64}});
  measinfo.set("inner", inner);
  measinfo.set("pair", pair);
  keywords.set("fixed", fixed);
  keywords.set("MEASINFO", measinfo);
  EXPECT_EQ(written(keywords, false), real_form);
  // A description that lists a sub-record's fields (as one built elsewhere may) changes
  // nothing on disk.
  keywords.desc.fields[0].sub_desc = fixed.desc;
  EXPECT_EQ(written(keywords, false), real_form);
}

TEST(Record, ReadErrors) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::function<RecordResult<bool>(Reader&)> read;
    RecordError::Kind kind;
    std::string message;
  };
  // Turns results of different value types into one type, so that array, record and description
  // reads fit in the same table. The value read is dropped; the error passes through.
  const auto ok = [](auto r) -> RecordResult<bool> {
    if (!r) return fail(r.error());
    return true;
  };
  // The inner lambda captures by copy because it runs after this one has returned, when a
  // reference to t would no longer be valid.
  const auto array_of = [&](DataType t) { return [=](Reader& r) { return ok(read_array(r, t)); }; };
  const auto record = [&](Reader& r) { return ok(read_table_record(r)); };
  const auto desc = [&](Reader& r) { return ok(read_record_desc(r)); };

  // A RecordDesc with one field of the given code (v2, no comment needed before code).
  const auto put_desc_with_code = [](Writer& w, std::uint32_t code) {
    // Takes the type code as a raw number, which lets a case store codes that have no DataType.
    w.put_object_start("RecordDesc", 2);
    w.put_i32(1);
    w.put_string("f");
    w.put_u32(code);
    w.put_string("");
    w.put_object_end();
  };
  const auto desc_with_code = [&](std::uint32_t code) {
    Writer w(false);
    put_desc_with_code(w, code);
    return std::move(w).take();
  };
  const auto record_with_code = [&](std::uint32_t code) {
    Writer w(false);
    w.put_object_start("TableRecord", 1);
    put_desc_with_code(w, code);
    // The record ends after its record type, with no value for "f". The case with code 26 thus
    // expects the type to be refused, not a complaint about missing bytes.
    w.put_i32(0);
    w.put_object_end();
    return std::move(w).take();
  };

  // Offsets in the messages count from the start of the buffer, and "have" is its total size, not
  // what is left. The header of "Arr" takes 4 + 7 + 4 = 15 bytes, that of "Array<void>" 4 + 15 + 4
  // = 23. With three more words the elements start at 35, so a Double needs 8 bytes there while
  // the buffer ends at 39. The overflowing shape has a product near 2 to the 96th, which does not
  // fit in 64 bits and still has to be reported as a mismatch.
  const Case cases[] = {
      {"array name too short", array_object("Arr", 3, "00000000 00000000"), array_of(DataType::Int),
       RecordError::Kind::AipsIo,
       "unexpected object type at offset 15: expected \"Array<...>\", found \"Arr\""},
      {"element count differs from the shape", array_object("Array<void>", 3, "00000002 00000002 00000003 00000002 00000001 00000002"),
       array_of(DataType::Int), RecordError::Kind::ShapeMismatch,
       "array holds 2 elements but its shape [2, 3] says otherwise"},
      {"overflowing shape", array_object("Array<void>", 3, "00000003 FFFFFFFF FFFFFFFF FFFFFFFF 00000000"),
       array_of(DataType::Int), RecordError::Kind::ShapeMismatch,
       "array holds 0 elements but its shape [4294967295, 4294967295, 4294967295] says otherwise"},
      {"huge count, few bytes", array_object("Array<void>", 3, "00000001 7FFFFFFF 7FFFFFFF 00000001"),
       array_of(DataType::Double), RecordError::Kind::AipsIo,
       "buffer too short: need 8 bytes at offset 35, have 39"},
      {"huge string array", array_object("Array<void>", 3, "00000001 7FFFFFFF 7FFFFFFF"),
       array_of(DataType::String), RecordError::Kind::AipsIo,
       "buffer too short: need 4 bytes at offset 35, have 35"},
      {"ArrayQuantity elements", array_object("Array<void>", 3, "00000001 00000000 00000000"),
       array_of(DataType::ArrayQuantity), RecordError::Kind::UnknownDataType, "unknown DataType value 28"},
      {"type code 40", desc_with_code(40), desc, RecordError::Kind::UnknownDataType, "unknown DataType value 40"},
      {"type code beyond i32", desc_with_code(0xFFFFFFFF), desc, RecordError::Kind::UnknownDataType,
       "unknown DataType value -1"},
      {"Other field value", record_with_code(26), record, RecordError::Kind::UnknownDataType,
       "unknown DataType value 26"},
      {"not a TableRecord", array_object("KeywordSet", 1, ""), record, RecordError::Kind::LegacyKeywordSet,
       "unsupported legacy keyword set object \"KeywordSet\""},
  };
  for (const auto& c : cases) {
    Reader r(c.bytes, false);
    auto result = c.read(r);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind, c.kind) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// The field of type Table has a description name after its code in version 1 too, so "SUBDESC"
// must not be taken for a comment.
TEST(Record, DescriptionVersions) {
  // Version 1 stores no comments; written back it is version 2 with empty comments.
  Writer w(false);
  w.put_object_start("RecordDesc", 1);
  w.put_i32(2);
  w.put_string("a");
  w.put_u32(data_type_code(DataType::Int));
  w.put_string("t");
  w.put_u32(data_type_code(DataType::Table));
  w.put_string("SUBDESC");
  w.put_object_end();
  const Bytes v1 = std::move(w).take();
  Reader r(v1, false);
  auto desc = read_record_desc(r);
  ASSERT_TRUE(desc);
  ASSERT_EQ(desc->fields.size(), 2u);
  EXPECT_EQ(desc->fields[1].table_desc_name, "SUBDESC");
  EXPECT_EQ(desc->fields[0].comment, "");

  Writer again(false);
  ASSERT_TRUE(write_record_desc(again, *desc));
  Reader r2(again.bytes(), false);
  EXPECT_EQ((*r2.read_object(false, "RecordDesc")).version, 2u);
  // Reading the object header for its version moved the reader past it, and read_record_desc
  // expects to start at the header.
  r2.set_pos(0);
  EXPECT_EQ(*read_record_desc(r2), *desc);
}

// The value of field "r" is simply the next object written, so each pass leaves its TableRecord
// open and the following one lands inside it. A loop is enough to build any depth without
// recursion.
Bytes nested_records(int depth) {
  // depth nested "TableRecord" objects, each holding one empty-described Record field.
  Writer w(false);
  for (int i = 0; i < depth; ++i) {
    w.put_object_start("TableRecord", 1);
    w.put_object_start("RecordDesc", 2);
    w.put_i32(1);
    w.put_string("r");
    w.put_u32(data_type_code(DataType::Record));
    w.put_object_start("RecordDesc", 2);
    w.put_i32(0);
    w.put_object_end();
    w.put_string("");
    w.put_object_end();
    w.put_i32(0);
  }
  w.put_object_start("TableRecord", 1);
  w.put_object_start("RecordDesc", 2);
  w.put_i32(0);
  w.put_object_end();
  w.put_i32(0);
  // Closes the records left open by the loop plus the innermost empty one, hence depth + 1 ends:
  // 51 for a depth of 50.
  for (int i = 0; i <= depth; ++i) w.put_object_end();
  return std::move(w).take();
}

// Fixes that 50 levels are read and 5000 are refused with an error instead of exhausting the
// stack. The exact limit lies somewhere between and is not tested.
TEST(Record, NestingIsBounded) {
  EXPECT_TRUE(read_back(nested_records(50), false));
  auto deep = read_back(nested_records(5000), false);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().kind, RecordError::Kind::TooDeep);

  // The writer needs its own bound, since a record nested this deep can be built in memory without
  // ever being read. Each pass wraps the record so far in a new outer one.
  TableRecord r;
  for (int i = 0; i < 1000; ++i) {
    TableRecord outer;
    outer.set("r", std::move(r));
    r = std::move(outer);
  }
  Writer w(false);
  EXPECT_EQ(write_table_record(w, r).error().kind, RecordError::Kind::TooDeep);
}

// Values must be written by position. A lookup by name would find the first "a" for both fields
// and store 1 twice. The record is assembled by hand because set replaces the value of a name that
// is already there.
TEST(Record, DuplicateNamesWriteTheirOwnValues) {
  TableRecord r;
  r.desc.fields = {field("a", DataType::Int), field("a", DataType::Int)};
  r.values = {std::int32_t{1}, std::int32_t{2}};
  auto back = read_back(written(r, false), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->values, r.values);
}

TEST(Record, WriteErrors) {
  struct Case {
    const char* name;
    TableRecord record;
    std::string message;
  };
  // With no value given, the record has one field and an empty value list, the state the first
  // case needs.
  const auto one = [](DataType type, std::optional<RecordValue> value) {
    TableRecord r;
    r.desc.fields = {field("f", type)};
    if (value) r.values.push_back(*value);
    return r;
  };
  TableRecord no_sub = one(DataType::Record, RecordValue(TableRecord{}));
  no_sub.desc.fields[0].sub_desc.reset();
  TableRecord wrong_sub = one(DataType::Record, RecordValue(std::int32_t{1}));
  // An empty description is present, so the mismatch under test is the Int value in a Record field
  // and nothing else.
  wrong_sub.desc.fields[0].sub_desc = RecordDesc{};
  const Case cases[] = {
      {"missing scalar", one(DataType::Int, std::nullopt), "unsupported legacy keyword set object \"missing field value\""},
      {"array field without array", one(DataType::ArrayInt, RecordValue(std::int32_t{1})),
       "unsupported legacy keyword set object \"missing array value for f\""},
      {"record field without record", wrong_sub, "unsupported legacy keyword set object \"missing record value\""},
      {"array of another element kind", one(DataType::ArrayInt, RecordValue(ArrayValue{{1}, std::vector<double>{1.5}})),
       "cannot store Array(ArrayValue { shape: [1], data: Double([1.5]) }) as ArrayInt without loss"},
      {"string in an Int field", one(DataType::Int, RecordValue(std::string("5"))),
       "cannot store String(\"5\") as Int without loss"},
  };
  for (const auto& c : cases) {
    Writer w(false);
    auto status = write_table_record(w, c.record);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.message) << c.name;
  }
}

TEST(Record, ScalarConversions) {
  struct Case {
    DataType declared;
    RecordValue value;
    std::optional<Bytes> bytes;  // nothing: refused as lossy
  };
  // The source type matters as well as the number. Int 300 is 12C in hex and goes into a UChar as
  // its low byte 2C, while 256 held as an unsigned short is refused. A double may be rounded to
  // Float, as 0.1 is, but an integer may not: 16777217 is 2 to the 24th plus 1, one more than a
  // Float can hold exactly, just as 2 to the 53rd plus 1 is for Double. The value 1e19 lies above
  // the Int64 limit of about 9.22e18.
  const Case cases[] = {
      {DataType::Int64, std::int32_t{-1}, hex("FF FF FF FF FF FF FF FF")},
      {DataType::UChar, std::int32_t{300}, hex("2C")},
      {DataType::Bool, std::int32_t{2}, hex("01")},
      {DataType::Short, std::uint16_t{0xFFFF}, hex("FF FF")},
      {DataType::UInt, std::int32_t{-1}, hex("FF FF FF FF")},
      {DataType::Float, 0.1, hex("3D CC CC CD")},
      // Lossless conversions the stream once wrote as zero.
      {DataType::Double, std::int32_t{3}, hex("40 08 00 00 00 00 00 00")},
      {DataType::Double, std::int64_t{1} << 53, hex("43 40 00 00 00 00 00 00")},
      {DataType::Int, std::uint32_t{5}, hex("00 00 00 05")},
      {DataType::Int, 3.0, hex("00 00 00 03")},
      {DataType::Int64, std::uint32_t{4000000000u}, hex("00 00 00 00 EE 6B 28 00")},
      {DataType::UChar, std::uint16_t{7}, hex("07")},
      {DataType::DComplex, 2.0f, hex("40 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00")},
      {DataType::String, TablePath{"./T"}, hex("00 00 00 03 2E 2F 54")},
      // Values the declared type cannot hold.
      {DataType::Int, std::uint32_t{3000000000u}, std::nullopt},
      {DataType::Int, 2.5, std::nullopt},
      {DataType::Int64, 1e19, std::nullopt},
      {DataType::Double, (std::int64_t{1} << 53) + 1, std::nullopt},
      {DataType::Float, std::int32_t{16777217}, std::nullopt},
      {DataType::Double, std::complex<double>(1, 1), std::nullopt},
      {DataType::Double, true, std::nullopt},
      {DataType::UChar, std::uint16_t{256}, std::nullopt},
      {DataType::String, std::int32_t{1}, std::nullopt},
  };
  for (const auto& c : cases) {
    Writer w(false);
    auto status = write_scalar_value(w, c.declared, c.value);
    // The cases carry no names, so the declared type and the value are spelled out to tell which
    // one failed.
    const std::string label = std::string(types::data_type_name(c.declared)) + " <- " + types::debug_text(c.value);
    if (c.bytes) {
      ASSERT_TRUE(status) << label;
      EXPECT_EQ(w.bytes(), *c.bytes) << label;
    } else {
      // A refusal has to come back as LossyValue, so that a caller can tell a value that does not
      // fit from other write errors.
      ASSERT_FALSE(status) << label;
      EXPECT_EQ(status.error().kind, RecordError::Kind::LossyValue) << label;
    }
  }
}

}  // namespace
}  // namespace tavorine
