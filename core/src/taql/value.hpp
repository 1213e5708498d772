// The values TaQL expressions compute with (`TqValue`), and the operations on single
// values that the evaluator, grouping and the statements share: truthiness, equality
// and hashing, the conversions between table cells and values, the text form, the debug
// text that error messages quote, and the conversion of a cell to a column's type.
//
// A value is one of seven kinds: Bool, Int (signed 64-bit), Float (double), Str (UTF-8
// text), Arr (an ordered list of values), Subtable (a subquery's result table, shared)
// and Regex (a pattern kind and its text). There is no null; a complex number is an Arr
// of two Floats, real part first.
//
// An Arr is held compactly when its elements allow: a list read from an array cell keeps
// the cell's elements in one typed vector (Bool bytes, 64-bit integers, doubles, complex
// pairs or texts) instead of one boxed value per element. The form is invisible: element
// i of a typed list is the value a boxed list would hold there, and equality, hashing,
// ordering and every text form see only the elements.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "values/types.hpp"

namespace tavorine::taql {

struct TaqlTable;
class TqValue;

using types::DataType;
using types::RecordValue;

enum class PatternKind : std::uint8_t { Regex, Pattern, SqlPattern };

// The seven kinds in the order whose index hashing feeds.
enum class TqKind : std::uint8_t { Bool, Int, Float, Str, Arr, Subtable, Regex };

std::string_view pattern_kind_name(PatternKind kind);
std::string_view tq_kind_name(TqKind kind);

struct TqRegex {
  PatternKind kind = PatternKind::Regex;
  std::string text;
};

// The element list of an Arr value.
class TqArray {
 public:
  // Storage forms: boxed values, or one typed vector whose elements are all of one kind
  // (Complex: two-Float lists).
  enum class Form : std::uint8_t { Boxed, Bool, Int, Float, Complex, Str };
  using Storage = std::variant<std::vector<TqValue>, std::vector<std::uint8_t>, std::vector<std::int64_t>,
                               std::vector<double>, std::vector<std::complex<double>>, std::vector<std::string>>;

  // Defined where TqValue is complete, which the boxed form needs.
  TqArray();
  TqArray(const TqArray&);
  TqArray(TqArray&&) noexcept;
  TqArray& operator=(const TqArray&);
  TqArray& operator=(TqArray&&) noexcept;
  ~TqArray();
  explicit TqArray(std::vector<TqValue> values);
  explicit TqArray(std::vector<std::int64_t> values);
  explicit TqArray(std::vector<double> values);
  explicit TqArray(std::vector<std::complex<double>> values);
  explicit TqArray(std::vector<std::string> values);
  // Bool elements, one byte each holding 0 or 1.
  static TqArray bools(std::vector<std::uint8_t> values);
  // One complex number: two Floats, real part first, marked as a number, so that the
  // complex functions tell it from a real list of two elements (a cell of two Doubles).
  static TqArray complex_number(std::complex<double> z);
  bool is_complex_number() const { return complex_number_; }

  Form form() const { return static_cast<Form>(data_.index()); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  // Element i as a value. REQUIRES: i < size().
  TqValue at(std::size_t i) const;
  // The boxed elements; converts a typed list in place first.
  std::vector<TqValue>& boxed();
  const Storage& storage() const { return data_; }

  // The shape of a list read from an array cell of several axes (NumPy order, last axis
  // fastest), which a result cell takes back; null for one axis. Equality, hashing and
  // ordering see only the elements.
  const std::vector<std::uint32_t>* shape() const { return shape_.get(); }
  // Keeps a shape of several axes whose product is the list's length; drops it otherwise.
  void set_shape(const std::vector<std::uint32_t>& shape);

 private:
  Storage data_;
  // Behind a pointer: most lists have one axis, and a value stays as small as a text.
  std::unique_ptr<std::vector<std::uint32_t>> shape_;
  bool complex_number_ = false;
};

class TqValue {
 public:
  using Payload = std::variant<bool, std::int64_t, double, std::string, TqArray, std::shared_ptr<TaqlTable>, TqRegex>;

  TqValue() : v_(std::int64_t{0}) {}
  TqValue(bool b) : v_(b) {}                      // NOLINT: values are built from literals
  TqValue(std::int64_t i) : v_(i) {}              // NOLINT
  TqValue(double f) : v_(f) {}                    // NOLINT
  TqValue(std::string s) : v_(std::move(s)) {}    // NOLINT
  TqValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  TqValue(TqArray a) : v_(std::move(a)) {}        // NOLINT
  TqValue(std::shared_ptr<TaqlTable> t) : v_(std::move(t)) {}  // NOLINT
  TqValue(TqRegex r) : v_(std::move(r)) {}        // NOLINT
  // Any other integer type is an Int.
  template <class I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, std::int64_t>)
  TqValue(I i) : v_(static_cast<std::int64_t>(i)) {}  // NOLINT

  TqKind kind() const { return static_cast<TqKind>(v_.index()); }
  const Payload& payload() const { return v_; }
  Payload& payload() { return v_; }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&v_); }
  template <class T>
  T* get_if() { return std::get_if<T>(&v_); }

  // The truth of the value where a condition is needed: Bool by value, Int when not 0,
  // Float when unequal to 0.0 (NaN true, -0.0 false), a text when not empty, a complex
  // number when not 0, every other kind true. A condition refuses an array
  // (`condition_truth`).
  bool truthy() const;
  // The cell this value is stored as: Bool, Int64, Double, String, a one-dimensional
  // Array (element type by elems_array_data); Subtable and Regex give Int64 0.
  RecordValue to_record() const;

  // Equality of GROUPBY keys: kinds must agree (Int 1 and Float 1.0 differ); Floats by
  // bit pattern; lists element by element; a Subtable equals nothing.
  friend bool operator==(const TqValue& a, const TqValue& b);

 private:
  Payload v_;
};

// Hash consistent with ==, seeded once per process.
std::size_t hash_value(const TqValue& value);
std::size_t hash_values(const std::vector<TqValue>& values);

struct TqValueHash {
  std::size_t operator()(const TqValue& v) const { return hash_value(v); }
  std::size_t operator()(const std::vector<TqValue>& v) const { return hash_values(v); }
};

// The one rule by which GROUPBY, UNIQUE and IN find two values the same: numbers (Bool as
// 0 or 1, Int, Float) by value, integers against doubles exactly, -0.0 the same as 0.0
// and every NaN the same as every other NaN (as np.unique has them); a complex number
// with a NaN part that NaN, one with a zero imaginary part its real part, others by
// their parts; texts bytewise;
// lists of one shape element by element by this rule; patterns by kind and text. A
// subquery result is the same as nothing.
bool same_key(const TqValue& a, const TqValue& b);
// A hash consistent with `same_key`, seeded once per process; of a row of values, all of
// them in order.
std::size_t key_hash(const TqValue& value);
std::size_t key_hash(std::span<const TqValue> row);
// The word a Float is keyed by: equal words exactly for doubles that `same_key` finds the
// same (every NaN one word, -0.0 that of 0.0).
std::uint64_t float_key_word(double x);

// The value of a table cell: integers become Int, Float/Double Float, complex numbers
// two-Float lists, Table its stored path and Record its compact JSON text as Str, an
// array the flat list of its elements (shape dropped, typed). Never fails.
TqValue cell_value(const RecordValue& cell);
// The array data a converted list is stored with: Int64 when every element becomes
// Int64 (also when there is none), else Double, String or Bool when all agree, else a
// Double array (Bool 1/0, Int64 its value, Double itself, anything else 0).
types::ArrayData elems_array_data(const TqArray& list);
// The list whose elements operators, statistics and the array functions take one by one:
// any list but a complex number, which is one value; null for every other value.
const TqArray* element_list(const TqValue& value);
TqArray* element_list(TqValue& value);
// The extents of a list as NumPy gives them: those of the cell or stack it was made
// from, else its length.
std::vector<std::uint32_t> list_extents(const TqArray& list);
// "[2, 3]": the extents of a list as messages show them.
std::string shape_text(const TqArray& list);
bool same_shape(const TqArray& a, const TqArray& b);
// The value ARRAY builds of its parts, and GAGGR of a group's cells, as NumPy's
// np.array and np.stack build it: of numbers or of texts, one typed array of them; of
// arrays of one shape, one typed array with a first axis more; the elements promoted to
// the widest numeric kind among them (Bool, Int, Float, complex). A subquery result or a
// pattern among values that are no arrays leaves the list as it is. Refused, with why,
// naming `who`: parts of different shapes (an array beside a value that is none among
// them), texts beside numbers, an element that no array holds (a list that is no complex
// number, a subquery result, a pattern), and more parts than an axis counts.
Result<TqValue, std::string> stack_values(std::string_view who, std::vector<TqValue> parts);
// The numeric view: Bool 1/0, Int and Float as doubles; nothing for the other kinds.
std::optional<double> as_f(const TqValue& value);
// The complex number a list of two numbers stands for; nothing for any other value.
std::optional<std::complex<double>> complex_of(const TqValue& value);
// The cell a computed value is stored as in a column: as `to_record` has it, except
// that a list of numbers among which are complex numbers is a complex array, a list of
// arrays is stacked as `stack_values` stacks it, and a list holding an element that no array cell can hold beside the others (a
// text among numbers, a list that is no complex number, a subquery result, a pattern) is
// refused with why, where `to_record` would store a zero in its place.
Result<RecordValue, std::string> stored_cell(const TqValue& value);

// The text form: "true"/"false", decimal integers, integral Floats as the exact integer,
// other Floats in shortest positional form, "NaN"/"inf"/"-inf", texts as they are,
// "[array]", "[query]", "[regex]".
std::string stringify(const TqValue& value);
// The debug text quoted by messages: Bool(true), Int(-3), Float(2.5), Str("a"),
// Arr([Int(1), Float(2.0)]), Regex(Pattern, "a*"), Subtable(...).
std::string debug_text(const TqValue& value);
// A value as messages about a wrong value show it, as a user would write it: TRUE, -3,
// 2.5, "a b" (quoted, control characters escaped), REGEX("a.*"), COMPLEX(1.0, 2.0); "an
// array of {} elements" for a list and "a subquery result of {} rows" for a subquery's
// result, whose contents are not spelt out.
std::string value_text(const TqValue& value);
// What a kind of value is called in messages: "an integer", "a text", "an array", ...
std::string_view kind_words(TqKind kind);
// The cell converted to a column's data type (integers wrap to the width, non-numeric
// cells give 0, texts are never parsed). Never fails.
RecordValue coerce_to(DataType target, RecordValue cell);

// Array elements converted to `target`'s element kind as coerce_to converts scalars
// (elements beyond an integer type's range refused as range_misfit says). Conversions
// that coerce_to would answer with zeros or "[array]" (texts into numbers, complex
// numbers into reals or texts) are refused; a target without an element kind keeps the
// elements.
Result<types::ArrayData, std::string> convert_elements(types::ArrayData data, DataType target);

// Why a numeric type cannot hold a numeric cell: "the value {} is outside the range of
// {}" for a number beyond an integer type's range or a floating-point value that is not
// finite (coerce_to would wrap it into another number), and for a finite value that Float
// or the parts of Complex would hold as an infinity; nothing when the type holds it, for
// other targets, or when the cell is not a number.
std::optional<std::string> range_misfit(DataType target, const RecordValue& cell);

// Why a scalar column of `target` cannot hold a cell: what range_misfit says, or, for
// a cell coerce_to would answer with a made-up value (0, false or a text of "[array]"),
// "cannot store {} as {}": a complex number in a column of real numbers, a text in a
// numeric column, an array or a record in any scalar column. Numbers go into complex and
// text columns, Bools into numeric ones. Nothing for targets without a scalar kind.
std::optional<std::string> scalar_misfit(DataType target, const RecordValue& cell);

// The debug text of a subquery's result table: its column names and cells.
std::string subtable_debug_text(const TaqlTable& table);

}  // namespace tavorine::taql
