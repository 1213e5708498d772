/*
 * Checks exact, observable results of the value-type code: data type codes and names, NumPy names,
 * record edits, equality, array elements and text output. Each test builds its own values and
 * shares no state with the others, so order does not matter. Records are checked through their
 * field descriptions and their values, two lists that must stay in step by index. Text is compared
 * character for character, so even a small formatting change fails here.
 */
#include "values/types.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavorine {
namespace {

using namespace types;

TEST(Types, DataTypeCodes) {
  EXPECT_EQ(data_type_from_code(25), DataType::Record);
  EXPECT_EQ(data_type_from_code(13), DataType::ArrayBool);
  EXPECT_EQ(data_type_from_code(30), DataType::ArrayInt64);
  EXPECT_EQ(data_type_from_code(31), std::nullopt);
  EXPECT_EQ(data_type_from_code(-1), std::nullopt);
  EXPECT_EQ(data_type_code(DataType::Record), 25);
  // Codes must stay dense from 0: a gap below kDataTypeCodeCount would leave an empty optional to
  // dereference. With 30 valid and 31 rejected above, the last code is 30.
  for (int code = 0; code < kDataTypeCodeCount; ++code)
    EXPECT_EQ(data_type_code(*data_type_from_code(code)), code);
  EXPECT_EQ(data_type_name(DataType::ArrayDComplex), "ArrayDComplex");
  EXPECT_EQ(data_type_name(DataType::Record), "Record");
  EXPECT_EQ(array_element_type(DataType::ArrayString), DataType::String);
  EXPECT_EQ(array_element_type(DataType::ArrayInt64), DataType::Int64);
  // Being an array type is not enough to have an element type, so callers must handle an empty
  // result.
  EXPECT_EQ(array_element_type(DataType::ArrayQuantity), std::nullopt);
}

TEST(Types, TypeNames) {
  EXPECT_EQ(from_type_name("dcomplex"), ValueType::DComplex);
  EXPECT_EQ(from_type_name("Boolean"), ValueType::Bool);
  EXPECT_EQ(from_type_name("byte"), ValueType::UChar);
  EXPECT_EQ(from_type_name("fcomplex"), ValueType::Complex);
  // The error holds the rejected text unchanged, including its case and outer spaces, and padded
  // names are refused rather than trimmed.
  for (std::string_view bad : {"CHAR", " INT", "INT32", "int "})
    EXPECT_EQ(from_type_name(bad).error(), bad);
}

TEST(Types, NumpyNames) {
  EXPECT_EQ(data_type_to_np(DataType::Int64), "int64");
  EXPECT_EQ(data_type_to_np(DataType::DComplex), "complex128");
  for (DataType t : {DataType::Char, DataType::String, DataType::ArrayInt64})
    EXPECT_EQ(data_type_to_np(t), std::nullopt);
  EXPECT_EQ(data_type_to_np(std::nullopt), std::nullopt);
  // Kind "b" gives bool even with an item size of 8. For the other kinds the size in bytes selects
  // the width, so "u" with 2 gives uint16, and a size with no matching type gives nullopt.
  EXPECT_EQ(np_kind_itemsize("b", 8), "bool");
  EXPECT_EQ(np_kind_itemsize("u", 2), "uint16");
  EXPECT_EQ(np_kind_itemsize("c", 16), "complex128");
  EXPECT_EQ(np_kind_itemsize("f", 2), std::nullopt);
  EXPECT_EQ(np_kind_itemsize("i", 3), std::nullopt);
  EXPECT_EQ(np_kind_itemsize("bb", 1), std::nullopt);
}

TEST(Types, RecordSetGetRemove) {
  TableRecord nested;
  nested.set("x", std::int32_t{1});
  TableRecord r;
  r.set("sub", nested);
  // Fatal on failure, because the later check that the sub-description survives means nothing if
  // it was never stored.
  ASSERT_TRUE(r.desc.fields[0].sub_desc);
  // A Double under an existing Record field changes the type, keeps the sub-description.
  r.set("sub", 2.5);
  EXPECT_EQ(r.desc.fields[0].data_type, DataType::Double);
  EXPECT_TRUE(r.desc.fields[0].sub_desc);
  EXPECT_EQ(r.values.size(), 1u);

  // Duplicate names: get, set and remove act on the first only.
  TableRecord dup;
  RecordDescField a;
  a.name = "a";
  a.data_type = DataType::Int;
  // Both lists are filled by hand because set would overwrite the first "a" instead of appending a
  // second one.
  dup.desc.fields = {a, a};
  dup.values = {std::int32_t{1}, std::int32_t{2}};
  dup.set("a", std::int32_t{9});
  EXPECT_EQ(dup.values, (std::vector<RecordValue>{std::int32_t{9}, std::int32_t{2}}));
  // The values are now {9, 2}. Removing the first "a" must drop its description and the 9
  // together, which leaves 2 for get to find.
  dup.remove("a");
  EXPECT_EQ(*dup.get("a"), RecordValue(std::int32_t{2}));
  const TableRecord before = dup;
  dup.remove("missing");
  EXPECT_EQ(dup, before);
  EXPECT_EQ(dup.get("missing"), nullptr);

  // The record already holds "sub" at index 0, so the new field lands at index 1. Its type follows
  // from the element type of the vector.
  ArrayValue arr{{2}, std::vector<double>{1, 2}};
  r.set("arr", arr);
  EXPECT_EQ(r.desc.fields[1].data_type, DataType::ArrayDouble);
  EXPECT_EQ(r.get("arr")->data_type(), DataType::ArrayDouble);
}

TEST(Types, Equality) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  TableRecord a, b;
  a.set("x", nan);
  b.set("x", nan);
  // Comparison follows floating-point rules, not bits: a record holding NaN differs from an
  // identical one, while 0.0 and -0.0 match.
  EXPECT_NE(a, b);
  TableRecord c, d;
  c.set("x", 0.0);
  d.set("x", -0.0);
  EXPECT_EQ(c, d);
  d.record_type = 1;
  EXPECT_NE(c, d);
  // Same elements, different kinds.
  EXPECT_NE(RecordValue(std::int32_t{1}), RecordValue(std::int64_t{1}));
  EXPECT_NE(RecordValue(std::string("p")), RecordValue(TablePath{"p"}));
}

TEST(Types, ArrayElements) {
  // The shape promises 12 elements but the data has none; elements() follows the data.
  ArrayValue empty{{3, 4}, std::vector<std::int32_t>{}};
  EXPECT_TRUE(empty.elements().empty());
  ArrayValue bools{{2}, std::vector<BoolElem>{true, false}};
  EXPECT_EQ(bools.elements(), (std::vector<RecordValue>{true, false}));
  ArrayValue cx{{1}, std::vector<std::complex<float>>{{1, 2}}};
  EXPECT_EQ(cx.elements()[0], RecordValue(std::complex<float>(1, 2)));
}

TEST(Types, DebugText) {
  struct Case {
    RecordValue value;
    std::string text;
  };
  // The UChar row must print a number, not a character, and the Float row must use the shortest
  // digits for a float, not those of the value widened to double.
  const Case cases[] = {
      {std::int32_t{5}, "Int(5)"},
      {std::uint8_t{200}, "UChar(200)"},
      {true, "Bool(true)"},
      {std::complex<double>(1.5, -2.0), "DComplex(1.5, -2.0)"},
      {std::string("a\"b\n"), "String(\"a\\\"b\\n\")"},
      {TablePath{"./SUB"}, "Table(\"./SUB\")"},
      {0.1f, "Float(0.1)"},
      {ArrayValue{{2}, std::vector<double>{1.0, 2.5}},
       "Array(ArrayValue { shape: [2], data: Double([1.0, 2.5]) })"},
      {ArrayValue{{0}, std::vector<std::string>{}}, "Array(ArrayValue { shape: [0], data: String([]) })"},
      {ArrayValue{{1}, std::vector<std::complex<float>>{{1, 0}}},
       "Array(ArrayValue { shape: [1], data: Complex([(1.0, 0.0)]) })"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_text(c.value), c.text);

  TableRecord r;
  r.set("k", std::int64_t{-3});
  EXPECT_EQ(debug_text(RecordValue(r)),
            "Record(TableRecord { desc: RecordDesc { fields: [RecordDescField { name: \"k\", "
            "data_type: Int64, sub_desc: None, shape: None, table_desc_name: None, comment: \"\" }] }, "
            "record_type: 0, values: [Int64(-3)] })");
  EXPECT_EQ(debug_text(std::vector<std::int64_t>{64}), "[64]");
}

TEST(Types, FloatTexts) {
  struct Case {
    double v;
    const char* debug;
    const char* plain;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Debug text keeps ".0" on whole numbers and changes to an exponent at the edges shown:
  // 9999999999999998.0 is written out but 1e16 is not, and 0.0001 is written out but 1.5e-5 is
  // not. The plain form writes out all digits in these rows.
  const Case cases[] = {
      {1.0, "1.0", "1"},
      {100.0, "100.0", "100"},
      {0.1, "0.1", "0.1"},
      {1.5e-5, "1.5e-5", "0.000015"},
      {1e-4, "0.0001", "0.0001"},
      {1e-7, "1e-7", "0.0000001"},
      {1.5e20, "1.5e20", "150000000000000000000"},
      {1e16, "1e16", "10000000000000000"},
      {9999999999999998.0, "9999999999999998.0", "9999999999999998"},
      {1e21, "1e21", "1000000000000000000000"},
      {-0.0, "-0.0", "-0"},
      {0.0, "0.0", "0"},
      {-2.5, "-2.5", "-2.5"},
      {double(0.1f), "0.10000000149011612", "0.10000000149011612"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_float(c.v), c.debug) << c.debug;
    EXPECT_EQ(plain_decimal(c.v), c.plain) << c.plain;
  }
  // A float argument must keep its own precision; widened to double first, 0.1f would give the
  // long text in the table above.
  EXPECT_EQ(debug_float(0.1f), "0.1");
  EXPECT_EQ(debug_float(1e20f), "1e20");
}

}  // namespace
}  // namespace tavorine
