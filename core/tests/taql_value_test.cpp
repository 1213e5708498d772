/*
 * Checks the value type that TaQL expressions evaluate to: its truth, equality, hashing, use as a
 * key, text forms, and the way from a table cell to a value and back. The tests open no table and
 * share only constants and one small helper, so they can run in any order. Most walk a list of
 * cases in one loop and print the debug text of the case that fails. Two notions of sameness are
 * kept apart: == with hash_value goes by kind and by the sign of a zero, while same_key with
 * key_hash goes by numeric value.
 */
#include "taql/value.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace tavorine;
using namespace tavorine::taql;
using types::ArrayValue;
using types::BoolElem;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds a list whose elements are full values of their own, the counterpart of lists made from a
// vector of one plain element type.
TqValue boxed(std::vector<TqValue> v) { return TqArray(std::move(v)); }

}  // namespace

TEST(TaqlValue, Truthiness) {
  // NaN is true because it is not zero; -0.0 is false because it compares equal to zero.
  EXPECT_TRUE(TqValue(kNaN).truthy());
  EXPECT_FALSE(TqValue(-0.0).truthy());
  EXPECT_FALSE(TqValue(std::int64_t{0}).truthy());
  EXPECT_TRUE(TqValue(std::int64_t{-1}).truthy());
  EXPECT_FALSE(TqValue(false).truthy());
  EXPECT_FALSE(TqValue("").truthy());  // as Python and NumPy have it
  EXPECT_TRUE(TqValue("a").truthy());
  // A complex number is false when both parts are zero, so a real part of 0 with an imaginary part
  // of -1 is still true.
  EXPECT_FALSE(TqValue(TqArray::complex_number({0.0, 0.0})).truthy());
  EXPECT_TRUE(TqValue(TqArray::complex_number({0.0, -1.0})).truthy());
  // Unlike the empty string, an empty list is true, and so is a regex with an empty pattern.
  EXPECT_TRUE(TqValue(TqArray()).truthy());
  EXPECT_TRUE(TqValue(TqRegex{PatternKind::Regex, ""}).truthy());
}

TEST(TaqlValue, EqualityAndHashAcrossKindsAndForms) {
  // Equality looks at the kind first: Int 1, Float 1.0 and true all differ. Floats then follow
  // their own rule rather than IEEE comparison, with NaN equal to itself and the two zeros
  // distinct.
  EXPECT_NE(TqValue(1), TqValue(1.0));
  EXPECT_NE(TqValue(true), TqValue(1));
  EXPECT_EQ(TqValue(kNaN), TqValue(kNaN));
  EXPECT_NE(TqValue(0.0), TqValue(-0.0));
  EXPECT_EQ(TqValue(TqRegex{PatternKind::Pattern, "a*"}), TqValue(TqRegex{PatternKind::Pattern, "a*"}));
  EXPECT_NE(TqValue(TqRegex{PatternKind::Pattern, "a*"}), TqValue(TqRegex{PatternKind::Regex, "a*"}));
  // A subtable value equals nothing, not even itself, so code that compares results has to treat
  // that kind separately.
  const TqValue sub{std::shared_ptr<TaqlTable>()};
  EXPECT_NE(sub, sub);
  EXPECT_EQ(boxed({}), TqValue(TqArray(std::vector<double>{})));

  // A typed list and a boxed list with the same elements are one value.
  const TqValue typed_int = TqArray(std::vector<std::int64_t>{1, -2});
  const TqValue boxed_int = boxed({TqValue(1), TqValue(-2)});
  const TqValue typed_bool = TqArray::bools({1, 0});
  const TqValue boxed_bool = boxed({TqValue(true), TqValue(false)});
  // In boxed form a complex number is a list of two Floats, hence the list within a list. The -0.0
  // shows that the sign of a zero part counts: the same list with 0.0 is unequal below.
  const TqValue typed_cx = TqArray(std::vector<std::complex<double>>{{1.0, -0.0}});
  const TqValue boxed_cx = boxed({boxed({TqValue(1.0), TqValue(-0.0)})});
  // Equal values must hash alike whichever way they are stored, or a hash lookup would miss them.
  // The first pair is spelled out because the braced ones take their type from it.
  for (const auto& [a, b] : {std::pair{typed_int, boxed_int}, {typed_bool, boxed_bool}, {typed_cx, boxed_cx}}) {
    EXPECT_EQ(a, b);
    EXPECT_EQ(hash_value(a), hash_value(b));
  }
  EXPECT_NE(typed_int, boxed({TqValue(1.0), TqValue(-2.0)}));
  EXPECT_NE(typed_cx, boxed({boxed({TqValue(1.0), TqValue(0.0)})}));
  EXPECT_EQ(hash_values({TqValue(1), TqValue("a")}), hash_values({TqValue(1), TqValue("a")}));
}

TEST(TaqlValue, KeysAreTheSameByValueWithTheirHashes) {
  const double neg_nan = std::copysign(kNaN, -1.0);
  const auto complex = [](double re, double im) { return TqValue(TqArray::complex_number({re, im})); };
  // Four numbers with a 2 x 2 shape, set against the same four without one: for keys the shape
  // counts.
  const TqValue shaped = [] {
    TqArray a(std::vector<double>{0.0, 1.0, 2.0, 3.0});
    a.set_shape({2, 2});
    return a;
  }();
  struct Case {
    TqValue a, b;
    bool same;
  };
  // Int and Float keys must be compared exactly, not by turning the Int into a double. 2^53 + 1
  // would round to 9007199254740992.0 and match it wrongly, whereas the smallest Int64 is exactly
  // -2^63 and does match. The largest Int64 stays different from infinity.
  const std::vector<Case> cases = {
      {TqValue(0.0), TqValue(-0.0), true},
      {TqValue(kNaN), TqValue(neg_nan), true},
      {TqValue(std::int64_t{1}), TqValue(1.0), true},
      {TqValue(true), TqValue(std::int64_t{1}), true},
      {TqValue(false), TqValue(-0.0), true},
      {TqValue(std::int64_t{(1LL << 53) + 1}), TqValue(9007199254740992.0), false},
      {TqValue(std::int64_t{INT64_MIN}), TqValue(-9223372036854775808.0), true},
      {TqValue(kInf), TqValue(std::int64_t{INT64_MAX}), false},
      {TqValue(kNaN), TqValue(0.0), false},
      {TqValue("1"), TqValue(std::int64_t{1}), false},
      {TqArray(std::vector<double>{-0.0, kNaN}), boxed({TqValue(std::int64_t{0}), TqValue(neg_nan)}), true},
      {TqArray(std::vector<double>{0.0, 1.0, 2.0, 3.0}), shaped, false},
      {TqArray(std::vector<std::complex<double>>{{-0.0, kNaN}}), boxed({complex(0.0, kNaN)}), true},
      // A NaN in either part is the one NaN; a zero imaginary part leaves the real key;
      // a complex number is never a list of two reals.
      {complex(kNaN, 1.0), complex(2.0, kNaN), true},
      {complex(kNaN, kNaN), TqValue(neg_nan), true},
      {complex(1.0, -0.0), TqValue(std::int64_t{1}), true},
      {complex(-0.0, 0.0), TqValue(false), true},
      {complex(2.0, -0.0), complex(2.0, 0.0), true},
      {complex(2.0, 1.0), complex(2.0, 1.0), true},
      {complex(2.0, 1.0), complex(2.0, -1.0), false},
      {complex(2.0, 1.0), TqArray(std::vector<double>{2.0, 1.0}), false},
      {complex(1.0, 1.0), TqValue(1.0), false},
      {TqArray(std::vector<std::complex<double>>{{1.0, 0.0}, {kNaN, 3.0}}),
       TqArray(std::vector<double>{1.0, kNaN}), true},
      {TqValue(std::shared_ptr<TaqlTable>()), TqValue(std::shared_ptr<TaqlTable>()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_key(c.a, c.b), c.same) << debug_text(c.a) << " " << debug_text(c.b);
    EXPECT_EQ(same_key(c.b, c.a), c.same) << debug_text(c.a) << " " << debug_text(c.b);
    // Hashes are compared only for equal keys, since different keys are free to collide.
    if (c.same) {
      EXPECT_EQ(key_hash(c.a), key_hash(c.b)) << debug_text(c.a);
    }
  }
}

TEST(TaqlValue, CellsToValues) {
  // 4000000000 does not fit a signed 32-bit integer, so the cell has to widen to 64 bits without
  // wrapping to a negative number.
  EXPECT_EQ(cell_value(RecordValue(std::uint32_t{4000000000u})), TqValue(std::int64_t{4000000000}));
  EXPECT_EQ(cell_value(RecordValue(std::int16_t{-5})), TqValue(-5));
  // The float is widened as it is: the value is the double nearest to nothing but 0.1f itself,
  // which differs from the double 0.1.
  EXPECT_EQ(cell_value(RecordValue(0.1f)), TqValue(static_cast<double>(0.1f)));
  EXPECT_EQ(cell_value(RecordValue(std::complex<float>(1.5f, -2.0f))), boxed({TqValue(1.5), TqValue(-2.0)}));
  EXPECT_EQ(cell_value(RecordValue(types::TablePath{"./SUB"})), TqValue("./SUB"));
  types::TableRecord rec;
  rec.set("a", RecordValue(std::int32_t{1}));
  // A record cell turns into a string holding its JSON text; the backslashes come from the debug
  // form, which escapes the quotes.
  EXPECT_EQ(debug_text(cell_value(RecordValue(rec))), "Str(\"{\\\"a\\\":1}\")");

  // A 2 x 3 Int array becomes a flat list of six Ints that keeps its shape: it comes back
  // as Int64 [2, 3]. A list of one axis comes back as such.
  const ArrayValue grid{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}};
  const TqValue list = cell_value(RecordValue(grid));
  // == looks past the shape, so the shaped list equals a flat one. Only the conversion back to a
  // cell shows that the shape was kept.
  EXPECT_EQ(list, boxed({TqValue(1), TqValue(2), TqValue(3), TqValue(4), TqValue(5), TqValue(6)}));
  EXPECT_EQ(list.to_record(), RecordValue(ArrayValue{{2, 3}, std::vector<std::int64_t>{1, 2, 3, 4, 5, 6}}));
  EXPECT_EQ(cell_value(RecordValue(ArrayValue{{3}, std::vector<double>{1, 2, 3}})).to_record(),
            RecordValue(ArrayValue{{3}, std::vector<double>{1, 2, 3}}));
  const ArrayValue cx{{2}, std::vector<std::complex<float>>{{1, 2}, {3, 4}}};
  EXPECT_EQ(debug_text(cell_value(RecordValue(cx))), "Arr([Arr([Float(1.0), Float(2.0)]), Arr([Float(3.0), Float(4.0)])])");
}

TEST(TaqlValue, ValuesToCells) {
  const std::shared_ptr<TaqlTable> none;
  struct Case {
    TqValue value;
    RecordValue cell;
  };
  // Subtables and regexes have no cell form and become Int64 0. A list takes one element type: all
  // strings or all Bools stay as they are, while a mix goes to Double, with true as 1.0 and a
  // string as 0.0. A subtable beside the Int 3 counts as 0 and leaves the list Int64. An empty
  // list is Int64 with shape [0].
  const Case cases[] = {
      {TqValue(true), RecordValue(true)},
      {TqValue(7), RecordValue(std::int64_t{7})},
      {TqValue(2.5), RecordValue(2.5)},
      {TqValue("x"), RecordValue(std::string("x"))},
      {TqValue(none), RecordValue(std::int64_t{0})},
      {TqValue(TqRegex{}), RecordValue(std::int64_t{0})},
      {boxed({}), RecordValue(ArrayValue{{0}, std::vector<std::int64_t>{}})},
      {boxed({TqValue(1), TqValue(2.5)}), RecordValue(ArrayValue{{2}, std::vector<double>{1.0, 2.5}})},
      {boxed({TqValue(true), TqValue(1)}), RecordValue(ArrayValue{{2}, std::vector<double>{1.0, 1.0}})},
      {boxed({TqValue("s"), TqValue(1)}), RecordValue(ArrayValue{{2}, std::vector<double>{0.0, 1.0}})},
      {boxed({TqValue(none), TqValue(3)}), RecordValue(ArrayValue{{2}, std::vector<std::int64_t>{0, 3}})},
      {boxed({TqValue("a"), TqValue("b")}), RecordValue(ArrayValue{{2}, std::vector<std::string>{"a", "b"}})},
      {boxed({TqValue(true), TqValue(false)}), RecordValue(ArrayValue{{2}, std::vector<BoolElem>{true, false}})},
      {TqArray::bools({1}), RecordValue(ArrayValue{{1}, std::vector<BoolElem>{true}})},
      {TqArray(std::vector<std::complex<double>>{{1, 2}}), RecordValue(ArrayValue{{1}, std::vector<std::complex<double>>{{1, 2}}})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.to_record(), c.cell) << debug_text(c.value);
}

TEST(TaqlValue, TextAndDebugForms) {
  // Plain text never uses an exponent here. A whole number shows the exact value of its double, so
  // 1e23 prints as 99999999999999991611392, while 0.1 prints in its short form. The sign of -0.0
  // is lost, unlike in the debug form.
  const std::pair<TqValue, std::string> plain[] = {
      {TqValue(1e20), "100000000000000000000"},
      {TqValue(1e23), "99999999999999991611392"},
      {TqValue(2.5), "2.5"},
      {TqValue(-0.0), "0"},
      {TqValue(3.0), "3"},
      {TqValue(0.1), "0.1"},
      {TqValue(1e-7), "0.0000001"},
      {TqValue(kNaN), "NaN"},
      {TqValue(-kInf), "-inf"},
      {TqValue(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {TqValue(false), "false"},
      {boxed({}), "[array]"},
      {TqValue(std::shared_ptr<TaqlTable>()), "[query]"},
      {TqValue(TqRegex{}), "[regex]"},
  };
  for (const auto& [v, text] : plain) EXPECT_EQ(stringify(v), text);

  // The debug form names the kind and keeps Floats apart from Ints with a ".0" or an exponent. In
  // strings it escapes quotes, backslashes and control characters, but leaves the apostrophe and
  // the accented letter alone.
  const std::pair<TqValue, std::string> debug[] = {
      {TqValue(true), "Bool(true)"},
      {TqValue(-3), "Int(-3)"},
      {TqValue(1.0), "Float(1.0)"},
      {TqValue(1e16), "Float(1e16)"},
      {TqValue(1.5e-7), "Float(1.5e-7)"},
      {TqValue(-0.0), "Float(-0.0)"},
      {TqValue(-kInf), "Float(-inf)"},
      {TqValue("a\"\\\t\n\x01'é"), "Str(\"a\\\"\\\\\\t\\n\\u{1}'é\")"},
      {boxed({TqValue(1), TqValue(2.0)}), "Arr([Int(1), Float(2.0)])"},
      {TqValue(TqRegex{PatternKind::SqlPattern, "a%"}), "Regex(SqlPattern, \"a%\")"},
  };
  for (const auto& [v, text] : debug) EXPECT_EQ(debug_text(v), text);
}

TEST(TaqlValue, CoercionTable) {
  using types::DataType;
  const RecordValue text{std::string("12")};
  const ArrayValue arr{{1}, std::vector<double>{1.0}};
  struct Case {
    DataType target;
    RecordValue cell;
    RecordValue want;
  };
  // Reals lose their fraction first, then wrap to the width of a small target: 70000.7 gives 70000
  // - 65536 = 4464, and -1.9 gives -1, which is 255 as UChar. Int64 clamps at its limits instead,
  // and NaN gives 0. Truncation also decides Bool, so 0.7 is false and -2.0 true. Text is not
  // parsed: "12" becomes 0. Array and Table targets hand the cell back unchanged.
  const Case cases[] = {
      {DataType::Short, RecordValue(70000.7), RecordValue(std::int16_t{4464})},
      {DataType::UChar, RecordValue(std::int32_t{300}), RecordValue(std::uint8_t{44})},
      {DataType::UChar, RecordValue(-1.9), RecordValue(std::uint8_t{255})},
      {DataType::Int, RecordValue(std::nan("")), RecordValue(std::int32_t{0})},
      {DataType::Int64, RecordValue(1e300), RecordValue(std::numeric_limits<std::int64_t>::max())},
      {DataType::Int64, RecordValue(-1e300), RecordValue(std::numeric_limits<std::int64_t>::min())},
      {DataType::UInt, RecordValue(true), RecordValue(std::uint32_t{1})},
      {DataType::Int, text, RecordValue(std::int32_t{0})},
      {DataType::Bool, RecordValue(0.7), RecordValue(false)},
      {DataType::Bool, RecordValue(-2.0), RecordValue(true)},
      {DataType::Bool, text, RecordValue(false)},
      {DataType::Bool, RecordValue(std::complex<float>(1, 0)), RecordValue(false)},
      {DataType::Float, RecordValue(0.1), RecordValue(0.1f)},
      {DataType::Float, RecordValue(std::uint16_t{7}), RecordValue(7.0f)},
      {DataType::Double, RecordValue(true), RecordValue(1.0)},
      {DataType::Double, text, RecordValue(0.0)},
      {DataType::Complex, RecordValue(0.1), RecordValue(std::complex<float>(0.1f, 0.0f))},
      {DataType::Complex, RecordValue(std::complex<double>(0.1, 0.2)), RecordValue(std::complex<float>(0.1f, 0.2f))},
      {DataType::Complex, text, RecordValue(std::complex<float>(0, 0))},
      {DataType::DComplex, RecordValue(std::complex<float>(0.5f, 1.5f)), RecordValue(std::complex<double>(0.5, 1.5))},
      {DataType::DComplex, RecordValue(false), RecordValue(std::complex<double>(0, 0))},
      {DataType::String, RecordValue(std::int32_t{7}), RecordValue(std::string("7"))},
      {DataType::String, RecordValue(2.0), RecordValue(std::string("2"))},
      {DataType::String, RecordValue(arr), RecordValue(std::string("[array]"))},
      {DataType::String, RecordValue(std::complex<float>(1, 2)), RecordValue(std::string("[array]"))},
      {DataType::ArrayDouble, RecordValue(std::int32_t{5}), RecordValue(std::int32_t{5})},
      {DataType::Table, text, text},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(coerce_to(c.target, c.cell), c.want)
        << types::debug_text(c.target) << " <- " << types::debug_text(c.cell);
  }
}
