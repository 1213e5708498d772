/*
 * Pins down the JSON text form of table records in both directions, and the path rules for the
 * subtable references stored in them. Most tests walk a list of cases: a value goes through
 * to_json and is compared with exact text, or text goes through parse_json_record and the
 * description and values that result are compared. The round trip joins the two halves and shows
 * where a value comes back in another form. The path tests call resolve_subtable and
 * lexical_normalize on made-up paths, while subtable_within is checked against real directories
 * that its test makes and removes.
 */
#include "values/json.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

namespace tavorine {
namespace {

using namespace json;
using types::ArrayValue;
using types::BoolElem;
using types::TablePath;
using types::ValueKind;

TEST(Json, WriterForms) {
  TableRecord c;
  TableRecord r;
  r.set("a", std::int32_t{1});
  r.set("b", std::string("x\ny"));
  r.set("c", c);
  // The raw string holds a backslash and an n, two characters, where the value has one newline.
  EXPECT_EQ(to_json(r), R"({"a":1,"b":"x\ny","c":{}})");

  struct Case {
    RecordValue value;
    const char* text;
  };
  // The text is compared exactly, spacing included: complex parts are separated by a comma and a
  // space, array elements by a comma alone. A whole double loses its point (2.0 gives 2), and 0.1f
  // shows the digits of the float widened to double. In the string case the bytes C2 85 are the
  // control character U+0085 and get escaped, while C3 A9 (é) and the slash pass through.
  const Case cases[] = {
      {true, "true"},
      {std::uint8_t{200}, "200"},
      {std::int16_t{-5}, "-5"},
      {std::int64_t{-5000000000}, "-5000000000"},
      {2.0, "2"},
      {1.5e-5, "0.000015"},
      {-0.0, "-0"},
      {0.1f, "0.10000000149011612"},
      {std::nan(""), "NaN"},
      {-HUGE_VAL, "-inf"},
      {std::complex<float>(1.5f, -2.0f), "[1.5, -2]"},
      {std::string("q\"\\\b\f\r\t\x01\x7f\xC2\x85\xC3\xA9/"), R"("q\"\\\b\f\r\t\u0001\u007f\u0085é/")"},
      {TablePath{"./SUB"}, R"("./SUB")"},
      {ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}, R"({"shape":[2,3],"array":[1,2,3,4,5,6]})"},
      {ArrayValue{{2}, std::vector<BoolElem>{true, false}}, R"({"shape":[2],"array":[true,false]})"},
      {ArrayValue{{1}, std::vector<std::complex<double>>{{1, 2}}}, R"({"shape":[1],"array":[[1, 2]]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.text) << c.text;

  // With a table directory, Table values are resolved and prefixed.
  EXPECT_EQ(to_json(RecordValue(TablePath{"./SUB"}), "/d/t"), R"("Table: /d/SUB")");
  // One leading "./" counts from the directory that holds the table, two count from the table
  // itself, hence /d/SUB above and /d/t/SUB here.
  EXPECT_EQ(to_json(RecordValue(TablePath{"././SUB"}), "/d/t"), R"("Table: /d/t/SUB")");
}

TEST(Json, ParsedTypes) {
  struct Case {
    const char* text;  // the value of member "v"
    DataType type;
    RecordValue value;
  };
  const Case cases[] = {
      {"true", DataType::Bool, true},
      {"null", DataType::String, std::string()},
      {"5", DataType::Int, std::int32_t{5}},
      {"-2147483648", DataType::Int, std::int32_t{INT32_MIN}},
      {"2147483648", DataType::Int64, std::int64_t{2147483648}},
      {"007", DataType::Int, std::int32_t{7}},
      {"0.5", DataType::Double, 0.5},
      {"1.", DataType::Double, 1.0},
      {"1e5", DataType::Double, 1e5},
      {"1e400", DataType::Double, HUGE_VAL},
      // Values the writer emits that plain JSON has no token for come back as doubles.
      {"-inf", DataType::Double, -HUGE_VAL},
      {"inf", DataType::Double, HUGE_VAL},
      {"10000000000000000000000000000000000000000", DataType::Double, 1e40},
      {"\"caf\\u00e9 \xC2\xB5\"", DataType::String, std::string("caf\xC3\xA9 \xC2\xB5")},
      {"\"a\\ud800b\\/\"", DataType::String, std::string("ab/")},
      {"\"\\u+04A\"", DataType::String, std::string("J")},
      {"[1, 3000000000]", DataType::ArrayInt64, ArrayValue{{2}, std::vector<std::int64_t>{1, 3000000000}}},
      {"[1,]", DataType::ArrayInt, ArrayValue{{1}, std::vector<std::int32_t>{1}}},
      {"[true,false]", DataType::ArrayBool, ArrayValue{{2}, std::vector<BoolElem>{true, false}}},
      {"[0.5, NaN]", DataType::ArrayDouble, ArrayValue{{2}, std::vector<double>{0.5, std::nan("")}}},
      {"[null, \"x\"]", DataType::ArrayString, ArrayValue{{2}, std::vector<std::string>{"", "x"}}},
      {"[]", DataType::ArrayString, ArrayValue{{0}, std::vector<std::string>{}}},
      {"[{}, {}]", DataType::ArrayString, ArrayValue{{0}, std::vector<std::string>{}}},
  };
  for (const auto& c : cases) {
    // The top level must be an object, so each value is wrapped as member "v"; the space before
    // and the newline after must be skipped by the parser.
    auto r = parse_json_record(std::string(" {\"v\": ") + c.text + "}\n");
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->desc.fields[0].data_type, c.type) << c.text;
    // Compared as text because a NaN is unequal to itself, which would fail the [0.5, NaN] case in
    // a comparison of numbers.
    EXPECT_EQ(types::debug_text(r->values[0]), types::debug_text(c.value)) << c.text;
  }
  // Duplicate keys stay separate fields; nested records carry their own description,
  // an empty sub-description standing in the enclosing one.
  auto r = parse_json_record(R"({"a":1,"a":{"b":2.5}})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->desc.fields.size(), 2u);
  EXPECT_EQ(r->desc.fields[1].sub_desc, types::RecordDesc{});
  EXPECT_EQ(r->values[1].get_if<TableRecord>()->desc.fields.size(), 1u);
}

TEST(Json, RoundTripKeepsTypes) {
  TableRecord inner;
  inner.set("s", std::string("x\ny\t\"\\"));
  TableRecord r;
  r.set("a", std::int32_t{1});
  r.set("d", 0.5);
  r.set("big", std::int64_t{1} << 40);
  r.set("huge", 1e100);
  r.set("inf", -HUGE_VAL);
  r.set("inner", inner);
  r.set("empty", TableRecord{});
  auto back = parse_json_record(to_json(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, r);

  // Arrays come back as the writer's two-member record, never as arrays.
  TableRecord with_array;
  with_array.set("list", ArrayValue{{2}, std::vector<double>{0.25, 1e-300}});
  auto list = parse_json_record(to_json(with_array));
  ASSERT_TRUE(list);
  const auto* object = list->get("list")->get_if<TableRecord>();
  ASSERT_TRUE(object);
  EXPECT_EQ(*object->get("shape"), RecordValue(ArrayValue{{1}, std::vector<std::int32_t>{2}}));
  EXPECT_EQ(*object->get("array"), RecordValue(ArrayValue{{2}, std::vector<double>{0.25, 1e-300}}));
}

TEST(Json, ParseErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[1]", "JSON: expected `{`, found `[`"},
      {"", "JSON: expected `{`, found end"},
      {"{\"a\" 1}", "JSON: expected `:`, found `1`"},
      {"{a:1}", "JSON: expected `\"`, found `a`"},
      {"{\"a\":1 \"b\":2}", "JSON: expected `,` or `}` in object, found Some(34)"},
      {"{\"a\":1,}", "JSON: expected `\"`, found `}`"},
      {"{\"a\":[1}", "JSON: expected `,` or `]` in array, found Some(125)"},
      {"{\"a\":[1,", "JSON: unexpected value start None"},
      {"{\"a\":x}", "JSON: unexpected value start Some(120)"},
      {"{\"a\":tru}", "JSON: expected `true`"},
      {"{\"a\":1-2}", "JSON: bad int"},
      {"{\"a\":-}", "JSON: bad int"},
      {"{\"a\":1.2.3}", "JSON: bad float"},
      {"{\"a\":[1,2.5]}", "JSON: mixed-type array in keyword"},
      {"{\"a\":\"x\ny\"}", "JSON: newline in string"},
      {"{\"a\":\"x\ty\"}", "JSON: unescaped control char in string"},
      {"{\"a\":\"x\\", "JSON: bad escape"},
      {"{\"a\":\"\\u12", "JSON: bad \\u escape"},
      {"{\"a\":\"\\u\xC3\xA9zz\"}", "JSON: bad \\u hex"},
      {"{\"a\":\"\\u1\xC3\"}", "JSON: bad \\u"},
      {"{\"a\":\"\\q\"}", "JSON: unknown escape"},
      {"{\"a\":\"abc", "JSON: unterminated string"},
      {"{} x", "trailing JSON after object"},
  };
  for (const auto& c : cases) {
    auto r = parse_json_record(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, record::RecordError::Kind::LegacyKeywordSet) << c.text;
    EXPECT_EQ(r.error().text, c.message) << c.text;
  }
  // The text member holds the bare message; message() wraps it in the legacy keyword set wording
  // and quotes it.
  EXPECT_EQ(parse_json_record("[").error().message(),
            "unsupported legacy keyword set object \"JSON: expected `{`, found `[`\"");
  // Deep nesting ends in an error, not in a stack overflow.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
  EXPECT_FALSE(parse_json_record(deep));
  // Arrays are nested as well as objects, since a depth limit on one kind alone would leave the
  // other to recurse.
  std::string lists = "{\"a\":" + std::string(100000, '[');
  EXPECT_FALSE(parse_json_record(lists));
}

TEST(Json, SubtablePaths) {
  struct Case {
    const char* stored;
    const char* dir;
    const char* resolved;
  };
  // A reference that begins with the table's own name is not doubled: my.ms/ANTENNA in /d/my.ms
  // gives /d/my.ms/ANTENNA. In ".//abs" the "./" goes first and leaves an absolute path.
  // "../other" is taken from the table itself, so /d/t/../other becomes /d/other.
  const Case cases[] = {
      {"ANTENNA", "/d/my.ms", "/d/my.ms/ANTENNA"},
      {"my.ms/ANTENNA", "/d/my.ms", "/d/my.ms/ANTENNA"},
      {"./SUB", "/d/t", "/d/SUB"},
      {"././SUB", "/d/t", "/d/t/SUB"},
      {"./././SUB", "/d/t/", "/d/t/SUB"},
      {"/abs/X", "/d/t", "/abs/X"},
      {".//abs", "/d/t", "/abs"},
      {"", "/d/t", "/d/t"},
      {"../other", "/d/t", "/d/other"},
      {"./SUB", "t", "SUB"},
      {"./SUB", "/", "SUB"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_subtable(c.stored, c.dir), c.resolved) << c.stored << " in " << c.dir;

  // The dir member is unused here. A ".." with nothing before it to cancel is dropped, so ../x
  // becomes x.
  const Case normal[] = {
      {"", "", ""}, {"a/./b/../c", "", "a/c"}, {"/../x", "", "/x"}, {"../x", "", "x"},
      {"//a//b/", "", "/a/b"}, {"/", "", "/"},
  };
  for (const auto& c : normal) EXPECT_EQ(lexical_normalize(c.stored), c.resolved) << c.stored;
}

TEST(Json, SubtableWithinTable) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tavorine-json-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "t" / "INNER");
  fs::create_directories(dir / "elsewhere");
  // LINK lies inside the table by name but leads out of it, so a check of the text alone would
  // accept it.
  fs::create_symlink(dir / "elsewhere", dir / "t" / "LINK");
  const std::string t = (dir / "t").string();

  EXPECT_EQ(subtable_within(t, "././INNER").value(), t + "/INNER");
  // The target need not exist yet: NEW and NOT_YET are accepted because the path leading to them
  // stays inside.
  EXPECT_EQ(subtable_within(t, "INNER/NEW").value(), t + "/INNER/NEW");
  EXPECT_EQ(subtable_within(t, "././NOT_YET").value(), t + "/NOT_YET");
  // The empty reference is refused too, as it resolves to the table itself, and LINK/deeper is
  // refused although nothing of that name exists behind the link.
  for (const char* escape : {"./SIBLING", "../x", "/etc", "././INNER/../..", "", "././LINK", "././LINK/deeper"})
    EXPECT_FALSE(subtable_within(t, escape)) << escape;
  EXPECT_EQ(subtable_within("/d/t", "/etc").error(),
            "subtable reference \"/etc\" leads outside the table directory \"/d/t\"");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tavorine
