/*
 * Carries query values from table cells through comparison and hashing and back into cells. A list
 * keeps its elements in one typed vector where it can and in a vector of boxed values otherwise,
 * and a complex number is a flagged list of two doubles. There are two notions of sameness, each
 * with its own hash: operator== with hash_value goes by kind and bits, same_key with key_hash goes
 * by numeric value, and the two halves of a pair must change together. On the way back,
 * stored_cell checks and shapes a value for an array cell, and the misfit checks must run before
 * coerce_to, which converts without reporting anything. The text forms serve output, debugging and
 * error messages.
 */
#include "taql/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quanta/calendar.hpp"
#include "taql/taql.hpp"
#include "text.hpp"
#include "values/json.hpp"

namespace tavorine::taql {

using types::ArrayData;
using types::ArrayValue;
using types::BoolElem;
using types::ElementKind;
using types::ValueKind;

std::string_view pattern_kind_name(PatternKind kind) {
  switch (kind) {
    case PatternKind::Regex: return "Regex";
    case PatternKind::Pattern: return "Pattern";
    case PatternKind::SqlPattern: return "SqlPattern";
  }
  return "Regex";
}

std::string_view tq_kind_name(TqKind kind) {
  // Indexed by the enumerator's number, so the names must stay in the order in which TqKind
  // declares its kinds.
  static constexpr std::string_view names[] = {"Bool", "Int", "Float", "Str", "Arr", "Subtable", "Regex"};
  return names[static_cast<std::size_t>(kind)];
}

// ---------------------------------------------------------------------------------------
// Lists

TqArray::TqArray() = default;
// The shape is held by a unique_ptr, so a copy needs a vector of its own. The complex flag must
// come along, or a copied complex number would turn into a plain list of two.
TqArray::TqArray(const TqArray& other)
    : data_(other.data_),
      shape_(other.shape_ ? std::make_unique<std::vector<std::uint32_t>>(*other.shape_) : nullptr),
      complex_number_(other.complex_number_) {}
TqArray::TqArray(TqArray&&) noexcept = default;
TqArray& TqArray::operator=(const TqArray& other) {
  // The copy is complete before it is moved in, so an exception while copying leaves this list
  // unchanged.
  if (this != &other) *this = TqArray(other);
  return *this;
}
TqArray& TqArray::operator=(TqArray&&) noexcept = default;

// Keeps a shape only when it has more than one axis and its extents multiply to the number of
// elements. For 6 elements {2, 3} is kept, while {6} and {4, 2} leave no shape. No shape means one
// axis, which the shape comparisons rely on.
void TqArray::set_shape(const std::vector<std::uint32_t>& shape) {
  std::uint64_t product = 1;
  bool fits = true;
  // The overflow check matters because a wrapped product could match by accident: four extents of
  // 65536 multiply to 2^64, which wraps to 0, the size of an empty list. After the first overflow
  // the remaining extents are skipped.
  for (const std::uint32_t extent : shape) fits = fits && !__builtin_mul_overflow(product, extent, &product);
  if (fits && shape.size() > 1 && product == size()) {
    shape_ = std::make_unique<std::vector<std::uint32_t>>(shape);
  } else {
    shape_.reset();
  }
}
TqArray::~TqArray() = default;
TqArray::TqArray(std::vector<TqValue> values) : data_(std::move(values)) {}
TqArray::TqArray(std::vector<std::int64_t> values) : data_(std::move(values)) {}
TqArray::TqArray(std::vector<double> values) : data_(std::move(values)) {}
TqArray::TqArray(std::vector<std::complex<double>> values) : data_(std::move(values)) {}
TqArray::TqArray(std::vector<std::string> values) : data_(std::move(values)) {}

// Stores the number as a Float list of real and imaginary part, so size() is 2 and at(0) is the
// real part. Code that walks elements must test the flag first, as element_list does.
TqArray TqArray::complex_number(std::complex<double> z) {
  TqArray a(std::vector<double>{z.real(), z.imag()});
  a.complex_number_ = true;
  return a;
}

// Each Bool takes one byte, which must be 0 or 1: at() reads any nonzero byte as true, but
// equality and hashing use the byte itself.
TqArray TqArray::bools(std::vector<std::uint8_t> values) {
  TqArray a;
  a.data_ = std::move(values);
  return a;
}

std::size_t TqArray::size() const {
  return std::visit([](const auto& v) { return v.size(); }, data_);
}

namespace {

TqValue complex_value(std::complex<double> z) { return TqArray::complex_number(z); }

}  // namespace

TqValue TqArray::at(std::size_t i) const {
  // The variant index follows the form: 0 boxed, 1 Bool, 2 Int, 3 Float, 4 Complex, 5 Str. The
  // same numbers are used with storage() throughout, so the alternatives cannot be reordered
  // alone. The index i is not checked.
  switch (form()) {
    case Form::Boxed: return std::get<0>(data_)[i];
    case Form::Bool: return std::get<1>(data_)[i] != 0;
    case Form::Int: return std::get<2>(data_)[i];
    case Form::Float: return std::get<3>(data_)[i];
    // An element of a Complex list comes out as a flagged two-element list, the same form a single
    // complex number has.
    case Form::Complex: return complex_value(std::get<4>(data_)[i]);
    case Form::Str: return std::get<5>(data_)[i];
  }
  return TqValue();
}

// Switches the list to boxed form in place and hands out its vector for changes. The shape and the
// complex flag stay as they are, so a caller who changes the number of elements has to set the
// shape anew.
std::vector<TqValue>& TqArray::boxed() {
  if (form() != Form::Boxed) {
    std::vector<TqValue> out;
    out.reserve(size());
    // The new vector is filled before data_ is replaced, since at() still reads the old storage.
    for (std::size_t i = 0; i < size(); ++i) out.push_back(at(i));
    data_ = std::move(out);
  }
  return std::get<0>(data_);
}

// ---------------------------------------------------------------------------------------
// Truth, equality, hashing

bool TqValue::truthy() const {
  switch (kind()) {
    case TqKind::Bool: return std::get<bool>(v_);
    case TqKind::Int: return std::get<std::int64_t>(v_) != 0;
    // NaN is true, because it compares unequal to 0.0; -0.0 is false.
    case TqKind::Float: return std::get<double>(v_) != 0.0;
    case TqKind::Str: return !std::get<std::string>(v_).empty();  // as Python and NumPy have it
    case TqKind::Arr: {
      // A complex number is true when it is not 0, as a number is.
      const TqArray& list = std::get<TqArray>(v_);
      // A list that is no complex number is true even when it is empty.
      return !list.is_complex_number() || list.at(0).truthy() || list.at(1).truthy();
    }
    default: return true;
  }
}

namespace {

// By bits a NaN equals a NaN of the same pattern, and 0.0 differs from -0.0. This matches feed,
// which hashes the same bits.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Compares the elements alone. Shape and complex flag do not enter, and feed leaves them out of
// the hash as well.
bool arrays_equal(const TqArray& a, const TqArray& b) {
  if (a.size() != b.size()) return false;
  if (a.form() == b.form()) {
    // Typed lists of one form compare their vectors directly (doubles by bits).
    switch (a.form()) {
      case TqArray::Form::Bool: return std::get<1>(a.storage()) == std::get<1>(b.storage());
      case TqArray::Form::Int: return std::get<2>(a.storage()) == std::get<2>(b.storage());
      case TqArray::Form::Float:
        return std::memcmp(std::get<3>(a.storage()).data(), std::get<3>(b.storage()).data(),
                           a.size() * sizeof(double)) == 0;
      case TqArray::Form::Complex:
        return std::memcmp(std::get<4>(a.storage()).data(), std::get<4>(b.storage()).data(),
                           a.size() * sizeof(std::complex<double>)) == 0;
      case TqArray::Form::Str: return std::get<5>(a.storage()) == std::get<5>(b.storage());
      case TqArray::Form::Boxed: break;
    }
  }
  // Reached by boxed lists and by lists of different forms. An Int list and a boxed list holding
  // the same integers are therefore equal, though their storage differs.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!(a.at(i) == b.at(i))) return false;
  }
  return true;
}

}  // namespace

bool operator==(const TqValue& a, const TqValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TqKind::Bool: return *a.get_if<bool>() == *b.get_if<bool>();
    case TqKind::Int: return *a.get_if<std::int64_t>() == *b.get_if<std::int64_t>();
    case TqKind::Float: return same_bits(*a.get_if<double>(), *b.get_if<double>());
    case TqKind::Str: return *a.get_if<std::string>() == *b.get_if<std::string>();
    case TqKind::Arr: return arrays_equal(*a.get_if<TqArray>(), *b.get_if<TqArray>());
    // A subquery result equals nothing, not even itself, so a value holding one is not found again
    // by equality.
    case TqKind::Subtable: return false;
    case TqKind::Regex:
      return a.get_if<TqRegex>()->kind == b.get_if<TqRegex>()->kind &&
             a.get_if<TqRegex>()->text == b.get_if<TqRegex>()->text;
  }
  return false;
}

namespace {

// A 64-bit multiply-xorshift hasher over the fed words, seeded once per process.
class Hasher {
 public:
  // The seed differs from one process to the next, so a hash must not be stored or compared across
  // runs. Within a process equal input gives equal hashes.
  Hasher() : h_(seed()) {}
  void word(std::uint64_t w) {
    h_ ^= w + 0x9e3779b97f4a7c15ULL + (h_ << 6) + (h_ >> 2);
    h_ *= 0xff51afd7ed558ccdULL;
    h_ ^= h_ >> 33;
  }
  void bytes(std::string_view s) {
    std::size_t i = 0;
    // Takes eight bytes at a time. A text of 10 bytes feeds one full word, then a tail word with
    // the last 2 bytes.
    for (; i + 8 <= s.size(); i += 8) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      word(w);
    }
    std::uint64_t tail = 0;
    // At most seven bytes are left, so they do not fill the word. memcpy is used because the text
    // has no guaranteed alignment.
    std::memcpy(&tail, s.data() + i, s.size() - i);
    // Mixing in the length of the tail keeps a text apart from the same text with zero bytes at
    // its end, which would otherwise leave the same tail word.
    word(tail ^ (std::uint64_t{s.size() - i} << 56));
    word(0xFF);
  }
  std::size_t value() const { return static_cast<std::size_t>(h_ ^ (h_ >> 29)); }

 private:
  static std::uint64_t seed() {
    // A local static is initialized once, even when several threads arrive together, so each
    // Hasher starts from the same seed.
    static const std::uint64_t s = [] {
      std::random_device rd;
      return (std::uint64_t{rd()} << 32) ^ rd();
    }();
    return s;
  }
  std::uint64_t h_;
};

// Declared ahead because feed and feed_element call each other for nested lists.
void feed(Hasher& h, const TqValue& v);

// Must feed exactly the words feed would feed for at(i), because a typed list and a boxed list
// with equal elements are equal and so must hash alike. The typed cases spare building a value for
// each element.
void feed_element(Hasher& h, const TqArray& a, std::size_t i) {
  switch (a.form()) {
    case TqArray::Form::Bool:
      h.word(static_cast<std::uint64_t>(TqKind::Bool));
      h.word(std::get<1>(a.storage())[i]);
      return;
    case TqArray::Form::Int:
      h.word(static_cast<std::uint64_t>(TqKind::Int));
      h.word(static_cast<std::uint64_t>(std::get<2>(a.storage())[i]));
      return;
    case TqArray::Form::Float:
      h.word(static_cast<std::uint64_t>(TqKind::Float));
      h.word(std::bit_cast<std::uint64_t>(std::get<3>(a.storage())[i]));
      return;
    default: feed(h, a.at(i)); return;
  }
}

void feed(Hasher& h, const TqValue& v) {
  // The kind goes in first, as equality demands equal kinds: Int 1 and Bool TRUE feed different
  // words.
  h.word(static_cast<std::uint64_t>(v.kind()));
  switch (v.kind()) {
    case TqKind::Bool: h.word(*v.get_if<bool>() ? 1 : 0); return;
    case TqKind::Int: h.word(static_cast<std::uint64_t>(*v.get_if<std::int64_t>())); return;
    case TqKind::Float: h.word(std::bit_cast<std::uint64_t>(*v.get_if<double>())); return;
    case TqKind::Str: h.bytes(*v.get_if<std::string>()); return;
    case TqKind::Arr: {
      const TqArray& a = *v.get_if<TqArray>();
      // The length marks where a nested list ends. Without it [[1], 2] and [[1, 2]] would differ
      // only in where the list tag stands.
      h.word(a.size());
      for (std::size_t i = 0; i < a.size(); ++i) feed_element(h, a, i);
      return;
    }
    // The kind alone will do, since no two subquery results are equal.
    case TqKind::Subtable: return;
    case TqKind::Regex:
      h.word(static_cast<std::uint64_t>(v.get_if<TqRegex>()->kind));
      h.bytes(v.get_if<TqRegex>()->text);
      return;
  }
}

}  // namespace

std::size_t hash_value(const TqValue& value) {
  Hasher h;
  feed(h, value);
  return h.value();
}

std::size_t hash_values(const std::vector<TqValue>& values) {
  Hasher h;
  // The number of values goes in front, so a row hashed here does not share the hash of its single
  // value from hash_value by design.
  h.word(values.size());
  for (const TqValue& v : values) feed(h, v);
  return h.value();
}

// ---------------------------------------------------------------------------------------
// Keys

std::uint64_t float_key_word(double x) {
  // NaN has many bit patterns; all are mapped to the one quiet NaN so that they form a single key.
  if (std::isnan(x)) return std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN());
  // -0.0 == 0.0 holds, so both zeros give the word of 0.0. Any other double keeps its own bits.
  return std::bit_cast<std::uint64_t>(x == 0.0 ? 0.0 : x);
}

namespace {

// A number as a key: an integer (Bool, Int, or a Float holding an integer within the
// range of Int, -0.0 included) or the word of any other double. Two numbers are the same
// key exactly when their forms are equal.
struct NumberKey {
  // Tells how word is to be read. It takes part in the comparison, so an integer whose bits happen
  // to equal those of some double is still a different key.
  bool integer = true;
  std::uint64_t word = 0;
  friend bool operator==(const NumberKey&, const NumberKey&) = default;
};

NumberKey double_key(double f) {
  // 2^63 is exactly representable as a double, while the largest Int is not, hence the strict
  // upper bound.
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test comes first because casting a double outside the range of Int is undefined. NaN
  // and the infinities fail it. So 3.0 becomes the integer 3, while 2.5 and 1e19 keep their double
  // word.
  if (f >= -kTwo63 && f < kTwo63 && std::trunc(f) == f) {
    return NumberKey{true, static_cast<std::uint64_t>(static_cast<std::int64_t>(f))};
  }
  return NumberKey{false, float_key_word(f)};
}

using ComplexParts = std::array<double, 2>;

// The parts of a complex number; nothing for every other value.
std::optional<ComplexParts> complex_parts(const TqValue& v) {
  const auto* list = v.get_if<TqArray>();
  // The flag alone is not enough: boxed() gives access to the elements of a flagged list, so the
  // size and the kinds of both parts are checked too.
  if (list == nullptr || !list->is_complex_number() || list->size() != 2) return std::nullopt;
  const TqValue re = list->at(0), im = list->at(1);
  if (!re.get_if<double>() || !im.get_if<double>()) return std::nullopt;
  return ComplexParts{*re.get_if<double>(), *im.get_if<double>()};
}

// A complex number is a real key when a part is NaN (every such number is the one NaN,
// as np.unique has complex NaNs) or its imaginary part is zero (COMPLEX(1, 0) = 1).
std::optional<double> real_of_complex_key(const ComplexParts& parts) {
  if (std::isnan(parts[0]) || std::isnan(parts[1])) return std::numeric_limits<double>::quiet_NaN();
  if (parts[1] == 0.0) return parts[0];
  return std::nullopt;
}

// TRUE, 1, 1.0 and COMPLEX(1, 0) all come out as the integer 1. Integers are not sent through
// double, so 9007199254740993 remains a different key from 9007199254740992.0. Nothing is returned
// for texts, lists, patterns, subquery results and truly complex numbers.
std::optional<NumberKey> number_key(const TqValue& v) {
  if (const auto* b = v.get_if<bool>()) return NumberKey{true, *b ? 1U : 0U};
  if (const auto* i = v.get_if<std::int64_t>()) return NumberKey{true, static_cast<std::uint64_t>(*i)};
  if (const auto* f = v.get_if<double>()) return double_key(*f);
  if (const auto parts = complex_parts(v)) {
    if (const auto real = real_of_complex_key(*parts)) return double_key(*real);
  }
  return std::nullopt;
}

// Two complex numbers that number_key leaves alone (both parts numbers, the imaginary
// one not zero) are the same key when their parts are, -0.0 the same as 0.0.
bool same_complex_key(const ComplexParts& a, const ComplexParts& b) {
  return float_key_word(a[0]) == float_key_word(b[0]) && float_key_word(a[1]) == float_key_word(b[1]);
}

bool same_shape_of(const TqArray& a, const TqArray& b) {
  if (a.size() != b.size()) return false;
  const auto* sa = a.shape();
  const auto* sb = b.shape();
  // Two lists without a shape match once their sizes do; a shaped and an unshaped list never
  // match.
  return sa == nullptr ? sb == nullptr : sb != nullptr && *sa == *sb;
}

bool same_list_key(const TqArray& a, const TqArray& b) {
  // Unlike operator==, keys take the shape into account: six elements as [2, 3] and as [3, 2] are
  // two keys.
  if (!same_shape_of(a, b)) return false;
  if (a.form() == TqArray::Form::Float && b.form() == TqArray::Form::Float) {
    const auto& x = std::get<3>(a.storage());
    const auto& y = std::get<3>(b.storage());
    for (std::size_t i = 0; i < x.size(); ++i) {
      // Gives the answer same_key would give for two doubles, without boxing them: == joins the
      // two zeros, and the NaN test joins all NaNs.
      if (!(x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i])))) return false;
    }
    return true;
  }
  // Boxed and Complex lists are left out because their elements may be the same key without being
  // identical, as with 1 and 1.0 or with two NaNs.
  if (a.form() == b.form() && a.form() != TqArray::Form::Boxed && a.form() != TqArray::Form::Complex) {
    return a.storage() == b.storage();  // integers, Bools and texts: equal elements are equal keys
  }
  // Lists of different forms end up here too, so the Int list [1, 2] and the Float list [1.0, 2.0]
  // are one key.
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_key(a.at(i), b.at(i))) return false;
  }
  return true;
}

// Numbers share one tag, so that 1, 1.0 and TRUE hash alike; complex numbers that are
// no real key have a tag beyond the kinds.
constexpr std::uint64_t kNumberTag = static_cast<std::uint64_t>(TqKind::Int);
// Regex is the last kind, so one more than its number cannot clash with the tag of a kind.
constexpr std::uint64_t kComplexTag = static_cast<std::uint64_t>(TqKind::Regex) + 1;

// Asks the same questions in the same order as same_key: real number, complex number, then kind.
// Whatever same_key calls equal must feed the same words here, or a hash lookup would miss it.
void feed_key(Hasher& h, const TqValue& v) {
  if (const auto n = number_key(v)) {
    h.word(kNumberTag);
    // Inverting the word of a non-integer double keeps it from feeding the same word as the
    // integer with those bits. A collision would cost time only, as same_key decides.
    h.word(n->integer ? n->word : ~n->word);
    return;
  }
  if (const auto parts = complex_parts(v)) {
    h.word(kComplexTag);
    h.word(float_key_word((*parts)[0]));
    h.word(float_key_word((*parts)[1]));
    return;
  }
  h.word(static_cast<std::uint64_t>(v.kind()));
  switch (v.kind()) {
    case TqKind::Str: h.bytes(*v.get_if<std::string>()); return;
    case TqKind::Arr: {
      const TqArray& a = *v.get_if<TqArray>();
      // The size is fed but not the shape, so lists that differ in shape alone collide and
      // same_key separates them.
      h.word(a.size());
      if (a.form() == TqArray::Form::Float) {
        // Walks the doubles directly instead of asking at() for each one; the words fed are the
        // same.
        for (const double x : std::get<3>(a.storage())) feed_key(h, x);
        return;
      }
      for (std::size_t i = 0; i < a.size(); ++i) feed_key(h, a.at(i));
      return;
    }
    case TqKind::Regex:
      h.word(static_cast<std::uint64_t>(v.get_if<TqRegex>()->kind));
      h.bytes(v.get_if<TqRegex>()->text);
      return;
    default: return;  // a subquery result: the same as nothing, any hash will do
  }
}

}  // namespace

bool same_key(const TqValue& a, const TqValue& b) {
  const auto na = number_key(a), nb = number_key(b);
  // A number is never the same key as something that is no number, so one side having a number key
  // settles the question.
  if (na || nb) return na && nb && *na == *nb;
  const auto ca = complex_parts(a), cb = complex_parts(b);
  // Both values are known not to be real keys by now. This must come before the kind check, which
  // would treat a complex number as an ordinary list.
  if (ca || cb) return ca && cb && same_complex_key(*ca, *cb);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TqKind::Str: return *a.get_if<std::string>() == *b.get_if<std::string>();
    case TqKind::Arr: return same_list_key(*a.get_if<TqArray>(), *b.get_if<TqArray>());
    case TqKind::Regex:
      return a.get_if<TqRegex>()->kind == b.get_if<TqRegex>()->kind &&
             a.get_if<TqRegex>()->text == b.get_if<TqRegex>()->text;
    // As with operator==, a subquery result is not even the same key as itself, so each one forms
    // a group of its own.
    default: return false;  // a subquery result
  }
}

std::size_t key_hash(const TqValue& value) {
  Hasher h;
  feed_key(h, value);
  return h.value();
}

std::size_t key_hash(std::span<const TqValue> row) {
  Hasher h;
  // The length goes in first, so a row of one value hashes differently from the value alone. Use
  // one of the two overloads consistently for a table.
  h.word(row.size());
  for (const TqValue& v : row) feed_key(h, v);
  return h.value();
}

// ---------------------------------------------------------------------------------------
// Cells to values and back

namespace {

// One overload for each element type of a stored array. The narrow types are widened to the form a
// list has for them: all integers to Int, float to double, and single complex to double complex.
struct ArrayToList {
  TqArray operator()(const std::vector<BoolElem>& v) const {
    // BoolElem wraps its Bool in a struct, so the elements are unpacked one by one into the bytes,
    // 0 or 1, that bools expects.
    std::vector<std::uint8_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = v[i].value ? 1 : 0;
    return TqArray::bools(std::move(out));
  }
  template <class I>
    requires std::is_integral_v<I>
  TqArray operator()(const std::vector<I>& v) const {
    return TqArray(std::vector<std::int64_t>(v.begin(), v.end()));
  }
  TqArray operator()(const std::vector<float>& v) const { return TqArray(std::vector<double>(v.begin(), v.end())); }
  TqArray operator()(const std::vector<double>& v) const { return TqArray(v); }
  TqArray operator()(const std::vector<std::complex<float>>& v) const {
    std::vector<std::complex<double>> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = {v[i].real(), v[i].imag()};
    return TqArray(std::move(out));
  }
  TqArray operator()(const std::vector<std::complex<double>>& v) const { return TqArray(v); }
  TqArray operator()(const std::vector<std::string>& v) const { return TqArray(v); }
};

}  // namespace

TqValue cell_value(const RecordValue& cell) {
  return std::visit(
      [](const auto& v) -> TqValue {
        using T = std::decay_t<decltype(v)>;
        // bool is an integral type in C++, so it has to be tested before the integers, or TRUE
        // would arrive as the Int 1.
        if constexpr (std::is_same_v<T, bool>) {
          return v;
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
          return complex_value({static_cast<double>(v.real()), static_cast<double>(v.imag())});
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, types::TablePath>) {
          // A table reference becomes the text of its path, and a record below becomes its JSON
          // text, so neither returns to its old cell kind through to_record.
          return v.path;
        } else if constexpr (std::is_same_v<T, types::TableRecord>) {
          return json::to_json(v);
        } else {
          // The remaining alternative is an array. set_shape drops a shape of one axis, so a plain
          // vector cell becomes a list without a shape.
          TqArray list = std::visit(ArrayToList{}, v.data.storage());
          list.set_shape(v.shape);
          return list;
        }
      },
      cell.payload());
}

namespace {

ArrayData boxed_array_data(const std::vector<TqValue>& values) {
  std::vector<RecordValue> cells;
  cells.reserve(values.size());
  for (const TqValue& v : values) cells.push_back(v.to_record());
  // One kind shared by all elements decides the type of the array. The tests look at the converted
  // cells, not at the values.
  const auto all = [&](ValueKind k) {
    return std::all_of(cells.begin(), cells.end(), [k](const RecordValue& c) { return c.kind() == k; });
  };
  if (all(ValueKind::Int64)) {
    std::vector<std::int64_t> out;
    for (const RecordValue& c : cells) out.push_back(*c.get_if<std::int64_t>());
    return out;
  }
  if (all(ValueKind::Double)) {
    std::vector<double> out;
    for (const RecordValue& c : cells) out.push_back(*c.get_if<double>());
    return out;
  }
  if (all(ValueKind::String)) {
    std::vector<std::string> out;
    // The cells are local to this function, so their texts can be moved out instead of copied.
    for (RecordValue& c : cells) out.push_back(std::move(*c.get_if<std::string>()));
    return out;
  }
  if (all(ValueKind::Bool)) {
    std::vector<BoolElem> out;
    for (const RecordValue& c : cells) out.push_back(*c.get_if<bool>());
    return out;
  }
  // Mixed numbers become doubles: [TRUE, 2, 2.5] is stored as 1.0, 2.0, 2.5.
  std::vector<double> out;
  for (const RecordValue& c : cells) {
    if (const auto* b = c.get_if<bool>()) {
      out.push_back(*b ? 1.0 : 0.0);
    } else if (const auto* i = c.get_if<std::int64_t>()) {
      out.push_back(static_cast<double>(*i));
    } else if (const auto* d = c.get_if<double>()) {
      out.push_back(*d);
    } else {
      // Keeps the array at its full length, so it still fits the shape. stored_cell turns away or
      // converts lists with such elements before it asks for a cell.
      out.push_back(0.0);
    }
  }
  return out;
}

}  // namespace

ArrayData elems_array_data(const TqArray& list) {
  // An empty boxed list has no element to tell its type, so it becomes an Int64 array. An empty
  // typed list keeps its own type.
  if (list.empty() && list.form() == TqArray::Form::Boxed) return std::vector<std::int64_t>{};
  switch (list.form()) {
    case TqArray::Form::Boxed: return boxed_array_data(std::get<0>(list.storage()));
    case TqArray::Form::Bool: {
      std::vector<BoolElem> out;
      for (std::uint8_t b : std::get<1>(list.storage())) out.push_back(b != 0);
      return out;
    }
    case TqArray::Form::Int: return std::get<2>(list.storage());
    case TqArray::Form::Float: return std::get<3>(list.storage());
    // Complex numbers stay complex: turning them into Double zeros would store a wrong
    // result with no error.
    case TqArray::Form::Complex: return std::get<4>(list.storage());
    case TqArray::Form::Str: return std::get<5>(list.storage());
  }
  return std::vector<std::int64_t>{};
}

RecordValue TqValue::to_record() const {
  switch (kind()) {
    case TqKind::Bool: return std::get<bool>(v_);
    case TqKind::Int: return std::get<std::int64_t>(v_);
    case TqKind::Float: return std::get<double>(v_);
    case TqKind::Str: return std::get<std::string>(v_);
    case TqKind::Arr: {
      const TqArray& a = std::get<TqArray>(v_);
      if (a.is_complex_number()) {
        // A complex number turns into a complex scalar cell, not an array of two, so this case
        // must precede the list cases.
        const auto& parts = std::get<std::vector<double>>(a.storage());
        return std::complex<double>(parts[0], parts[1]);
      }
      if (a.shape() != nullptr) return ArrayValue{*a.shape(), elems_array_data(a)};
      // A list without a shape gets its one axis written out, because a stored array carries
      // explicit extents.
      return ArrayValue{{static_cast<std::uint32_t>(a.size())}, elems_array_data(a)};
    }
    // Subquery results and patterns have no cell form and come out as the Int64 0.
    default: return std::int64_t{0};
  }
}

// The list behind a value when it really is one. Single values and complex numbers give null, so
// callers can step through the elements without splitting a complex number into its parts.
const TqArray* element_list(const TqValue& value) {
  const auto* list = value.get_if<TqArray>();
  return list != nullptr && !list->is_complex_number() ? list : nullptr;
}

// Shares the test of the const version. Casting const away is allowed here because the value
// passed in is not const.
TqArray* element_list(TqValue& value) { return const_cast<TqArray*>(element_list(std::as_const(value))); }

// Converts Bool, Int and Float. Integers beyond 2^53 may be rounded, and texts give nothing even
// when they spell a number.
std::optional<double> as_f(const TqValue& value) {
  if (const auto* b = value.get_if<bool>()) return *b ? 1.0 : 0.0;
  if (const auto* i = value.get_if<std::int64_t>()) return static_cast<double>(*i);
  if (const auto* f = value.get_if<double>()) return *f;
  return std::nullopt;
}

// Goes by content and does not ask for the complex flag: the plain list [1, 2] reads as 1+2i.
// Callers to whom the difference matters must check the flag themselves, as element_kind and
// stored_cell do.
std::optional<std::complex<double>> complex_of(const TqValue& value) {
  const auto* pair = value.get_if<TqArray>();
  if (pair == nullptr || pair->size() != 2) return std::nullopt;
  const auto re = as_f(pair->at(0)), im = as_f(pair->at(1));
  if (!re || !im) return std::nullopt;
  return std::complex<double>(*re, *im);
}

std::vector<std::uint32_t> list_extents(const TqArray& list) {
  if (const auto* shape = list.shape()) return *shape;
  // Having no shape means a single axis, so the extent is the number of elements.
  return {static_cast<std::uint32_t>(list.size())};
}

std::string shape_text(const TqArray& list) { return fmt::format("[{}]", fmt::join(list_extents(list), ", ")); }

bool same_shape(const TqArray& a, const TqArray& b) {
  if (a.size() != b.size()) return false;
  // Only shapes of more than one axis are stored, so two unshaped lists of equal size have the
  // same shape.
  const bool shaped_a = a.shape() != nullptr, shaped_b = b.shape() != nullptr;
  return shaped_a == shaped_b && (!shaped_a || *a.shape() == *b.shape());
}

namespace {

// The element kinds of a stack in the order they promote; Str promotes with nothing.
enum class StackKind : std::uint8_t { None, Bool, Int, Float, Complex, Str };

// Nothing is returned for what cannot be a single element of a stack: a list, a subquery result or
// a pattern. A complex number counts as one element in spite of being stored as a list.
std::optional<StackKind> element_kind(const TqValue& v) {
  switch (v.kind()) {
    case TqKind::Bool: return StackKind::Bool;
    case TqKind::Int: return StackKind::Int;
    case TqKind::Float: return StackKind::Float;
    case TqKind::Str: return StackKind::Str;
    case TqKind::Arr:
      if (v.get_if<TqArray>()->is_complex_number()) return StackKind::Complex;
      return std::nullopt;
    default: return std::nullopt;
  }
}

StackKind form_kind(TqArray::Form form) {
  switch (form) {
    case TqArray::Form::Bool: return StackKind::Bool;
    case TqArray::Form::Int: return StackKind::Int;
    case TqArray::Form::Float: return StackKind::Float;
    case TqArray::Form::Complex: return StackKind::Complex;
    case TqArray::Form::Str: return StackKind::Str;
    case TqArray::Form::Boxed: break;
  }
  // The form of a boxed list says nothing about its elements; stack_values examines them one by
  // one instead.
  return StackKind::None;
}

// The elements of the parts, in order, as one vector of `T`.
template <class T>
std::vector<T> stacked_elements(const std::vector<TqValue>& parts, std::size_t total) {
  std::vector<T> out;
  out.reserve(total);
  for (const TqValue& part : parts) {
    // Each part must be a list; stack_values has made sure of that, here and for the single
    // wrapped part.
    const TqArray& list = *part.get_if<TqArray>();
    // A part that already has the wanted type is copied as a block; the loop below converts the
    // others element by element.
    if (const auto* same = std::get_if<std::vector<T>>(&list.storage())) {
      out.insert(out.end(), same->begin(), same->end());
      continue;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      const TqValue x = list.at(i);
      if constexpr (std::is_same_v<T, std::string>) {
        // The pointers in these branches are used without a check. That holds because T was chosen
        // by widening over every element, so a Str stack meets texts alone and an Int stack meets
        // Bools and Ints alone.
        out.push_back(*x.get_if<std::string>());
      } else if constexpr (std::is_same_v<T, std::complex<double>>) {
        const auto re = as_f(x);
        // as_f gives nothing for a complex element, which then goes through complex_of. Real
        // numbers get an imaginary part of 0.
        out.push_back(re ? std::complex<double>(*re, 0.0) : *complex_of(x));
      } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        out.push_back(*x.get_if<bool>() ? 1 : 0);
      } else if constexpr (std::is_same_v<T, std::int64_t>) {
        const auto* b = x.get_if<bool>();
        out.push_back(b ? std::int64_t{*b} : *x.get_if<std::int64_t>());
      } else {
        out.push_back(*as_f(x));
      }
    }
  }
  return out;
}

}  // namespace

namespace {

// The elements of the lists `parts`, in order, in the typed vector of `kind`.
TqArray typed_elements(StackKind kind, const std::vector<TqValue>& parts, std::size_t total) {
  switch (kind) {
    case StackKind::Bool: return TqArray::bools(stacked_elements<std::uint8_t>(parts, total));
    // None means that no typed list and no element was seen, so the result is an empty Int list.
    case StackKind::None:
    case StackKind::Int: return TqArray(stacked_elements<std::int64_t>(parts, total));
    case StackKind::Float: return TqArray(stacked_elements<double>(parts, total));
    case StackKind::Complex: return TqArray(stacked_elements<std::complex<double>>(parts, total));
    case StackKind::Str: return TqArray(stacked_elements<std::string>(parts, total));
  }
  return TqArray();
}

}  // namespace

// Works in two ways. Parts without any list among them become the elements of one list; otherwise
// each part must be a list of the same shape, and the result gets a new first axis that counts the
// parts.
Result<TqValue, std::string> stack_values(std::string_view who, std::vector<TqValue> parts) {
  StackKind kind = StackKind::None;
  // The kind the elements so far and one of kind `k` promote to.
  const auto widen = [&](StackKind k) -> Result<void, std::string> {
    if (kind != StackKind::None && (k == StackKind::Str) != (kind == StackKind::Str)) {
      return fail(fmt::format("{} cannot stack texts with numbers", who));
    }
    // Promotion is the larger enumerator, so the order in StackKind matters: TRUE, 2 and 2.5 raise
    // the kind from Bool to Int to Float. Str is the largest, which is why mixing it with numbers
    // is refused above.
    kind = std::max(kind, k);
    return {};
  };
  const auto is_array = [](const TqValue& v) { return element_list(v) != nullptr; };
  const auto at = std::find_if(parts.begin(), parts.end(), is_array);
  if (at == parts.end()) {
    // Values: one array of them, unless one of them (a subquery result, a pattern) has no
    // element kind, when the list is kept as it is.
    if (!std::all_of(parts.begin(), parts.end(), [](const TqValue& v) { return element_kind(v).has_value(); })) {
      return TqValue(TqArray(std::move(parts)));
    }
    for (const TqValue& part : parts) TV_CHECK(widen(*element_kind(part)));
    // Read before the parts are moved away in the next statement.
    const std::size_t total = parts.size();
    // The values are wrapped as one boxed list, so that the code that joins lists also converts
    // single values. No parts at all give an empty Int list.
    return TqValue(typed_elements(kind, {TqValue(TqArray(std::move(parts)))}, total));
  }
  // Refers into parts, which therefore must stay untouched until the elements have been joined.
  const TqArray& first = *element_list(*at);
  // The number of parts becomes an extent, and extents have 32 bits.
  if (parts.size() > UINT32_MAX) return fail(fmt::format("{} cannot stack {} arrays along one axis", who, parts.size()));
  std::size_t total = 0;
  for (const TqValue& part : parts) {
    const TqArray* list = element_list(part);
    if (list == nullptr) {
      return fail(fmt::format("{} cannot stack parts of different shapes: an array of shape {} and {}", who,
                              shape_text(first), value_text(part)));
    }
    if (!same_shape(*list, first)) {
      return fail(fmt::format("{} cannot stack parts of different shapes: {} and {}", who, shape_text(first),
                              shape_text(*list)));
    }
    total += list->size();
    // A typed list contributes its kind even when it is empty, so an empty Str list still cannot
    // be stacked with numbers.
    if (list->form() != TqArray::Form::Boxed) {
      TV_CHECK(widen(form_kind(list->form())));
      continue;
    }
    // A boxed list may mix kinds, so each element widens the result, and one that is itself a list
    // is an error.
    for (const TqValue& x : std::get<0>(list->storage())) {
      const auto k = element_kind(x);
      if (!k) return fail(fmt::format("{} cannot stack {} as an element of an array", who, value_text(x)));
      TV_CHECK(widen(*k));
    }
  }
  // The new axis goes in front of the common shape: two parts of shape [2, 3] give [2, 2, 3], and
  // two plain lists of 3 give [2, 3].
  std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(parts.size())};
  const std::vector<std::uint32_t> inner = list_extents(first);
  shape.insert(shape.end(), inner.begin(), inner.end());
  TqArray out = typed_elements(kind, parts, total);
  out.set_shape(shape);
  return TqValue(std::move(out));
}

// The checked way from a value to a cell. to_record accepts any list and fills what it cannot
// convert with zeros, so boxed lists are examined here first.
Result<RecordValue, std::string> stored_cell(const TqValue& value) {
  const auto* list = value.get_if<TqArray>();
  // Single values and typed lists need no check: all elements of a typed list have one type
  // already.
  if (list == nullptr || list->form() != TqArray::Form::Boxed || list->is_complex_number()) return value.to_record();
  const auto& items = std::get<0>(list->storage());
  if (std::any_of(items.begin(), items.end(), [](const TqValue& v) { return element_list(v) != nullptr; })) {
    // A list of lists is stored as an array with one more axis, and uneven rows end in an error
    // from stack_values.
    return TV_TRY(stack_values("an array cell", items)).to_record();
  }
  // An array cell holds numbers, complex numbers among them, or texts alone. A list of
  // two numbers that no complex operation made stays a list, which no cell holds.
  bool texts = false, others = false, pairs = false;
  for (const TqValue& item : items) {
    const bool text = item.kind() == TqKind::Str;
    const auto* inner = item.get_if<TqArray>();
    const bool pair = inner != nullptr && inner->is_complex_number();
    // The first half rejects elements that are neither text nor number, such as a pattern. The
    // second rejects the first element that breaks with those before it, a text after a number or
    // the reverse.
    if ((!text && !pair && !as_f(item)) || (text ? others : texts)) {
      return fail(fmt::format("an array cell cannot hold {} as one of its elements", value_text(item)));
    }
    texts |= text;
    others |= !text;
    pairs |= pair;
  }
  // Without complex numbers to_record can pick the type: texts stay texts, and mixed numbers
  // become doubles.
  if (!pairs) return value.to_record();
  std::vector<std::complex<double>> complex;
  complex.reserve(items.size());
  for (const TqValue& item : items) {
    const auto x = as_f(item);
    // One complex element makes the whole array complex: [1, COMPLEX(0, 2)] is stored as 1+0i and
    // 0+2i.
    complex.push_back(x ? std::complex<double>(*x, 0.0) : *complex_of(item));
  }
  std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(complex.size())};
  // A list with several axes keeps its shape, as the number of elements has not changed.
  if (list->shape() != nullptr) shape = *list->shape();
  return RecordValue(ArrayValue{std::move(shape), std::move(complex)});
}

// ---------------------------------------------------------------------------------------
// Text forms

namespace {

std::string plain_float(double v) {
  if (std::isfinite(v) && v == std::trunc(v)) {
    // Covers -0.0 as well, which would otherwise be printed with a minus sign.
    if (v == 0) return "0";
    // The exact integer the double holds, also beyond 2^53.
    char buf[400];
    // The largest double has 309 digits before the point, so the buffer is long enough and the
    // result needs no error check. 1e20 gives 100000000000000000000, without an exponent.
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    return std::string(buf, r.ptr);
  }
  return types::plain_decimal(v);
}

}  // namespace

// The form a value takes as text, also when coerce_to stores it in a String column. Lists,
// subquery results and patterns give a fixed placeholder, not their content.
std::string stringify(const TqValue& value) {
  switch (value.kind()) {
    case TqKind::Bool: return *value.get_if<bool>() ? "true" : "false";
    case TqKind::Int: return std::to_string(*value.get_if<std::int64_t>());
    case TqKind::Float: return plain_float(*value.get_if<double>());
    case TqKind::Str: return *value.get_if<std::string>();
    case TqKind::Arr: return "[array]";
    case TqKind::Subtable: return "[query]";
    case TqKind::Regex: return "[regex]";
  }
  return {};
}

std::string debug_text(const TqValue& value) {
  // The kind stands in front, so values that look alike stay distinct: Int(1) and Str of the text
  // 1. List elements are written the same way, recursively.
  std::string out(tq_kind_name(value.kind()));
  out += '(';
  switch (value.kind()) {
    case TqKind::Bool: out += *value.get_if<bool>() ? "true" : "false"; break;
    case TqKind::Int: out += std::to_string(*value.get_if<std::int64_t>()); break;
    case TqKind::Float: out += types::debug_float(*value.get_if<double>()); break;
    case TqKind::Str: out += text::quoted(*value.get_if<std::string>()); break;
    case TqKind::Arr: {
      const TqArray& a = *value.get_if<TqArray>();
      out += '[';
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i) out += ", ";
        out += debug_text(a.at(i));
      }
      out += ']';
      break;
    }
    case TqKind::Subtable: {
      const auto& table = *value.get_if<std::shared_ptr<TaqlTable>>();
      // The pointer may be null, which is shown as None.
      out += table ? subtable_debug_text(*table) : "None";
      break;
    }
    case TqKind::Regex:
      out += pattern_kind_name(value.get_if<TqRegex>()->kind);
      out += ", ";
      out += text::quoted(value.get_if<TqRegex>()->text);
      break;
  }
  out += ')';
  return out;
}

std::string subtable_debug_text(const TaqlTable& table) {
  std::string out = "TaqlTable { colnames: [";
  for (std::size_t i = 0; i < table.colnames.size(); ++i) {
    if (i) out += ", ";
    out += text::quoted(table.colnames[i]);
  }
  out += "], columns: [";
  for (std::size_t c = 0; c < table.columns.size(); ++c) {
    if (c) out += ", ";
    out += '[';
    // Cells are listed column by column, and each column is read to its own length.
    for (std::size_t r = 0; r < table.columns[c].size(); ++r) {
      if (r) out += ", ";
      out += types::debug_text(table.columns[c][r]);
    }
    out += ']';
  }
  return out + "] }";
}

// ---------------------------------------------------------------------------------------
// Conversion to a column's type

namespace {

// The integer value of a numeric cell; nothing for the non-numeric kinds.
std::optional<std::int64_t> integer_of(const RecordValue& cell) {
  return std::visit(
      [](const auto& v) -> std::optional<std::int64_t> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? 1 : 0;
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<std::int64_t>(v);
        } else if constexpr (std::is_floating_point_v<T>) {
          // A plain cast of a double outside the range of the integer type is undefined in C++, so
          // floats do not take the path of the integers.
          return quanta::saturating_int(static_cast<double>(v));
        } else {
          return std::nullopt;
        }
      },
      cell.payload());
}

// The value of a real cell as a double; nothing for the others.
std::optional<double> real_of(const RecordValue& cell) {
  return std::visit(
      [](const auto& v) -> std::optional<double> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return v ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          return static_cast<double>(v);
        } else {
          // Complex cells count as not real: their real part is not taken, and the caller decides
          // what to do with them.
          return std::nullopt;
        }
      },
      cell.payload());
}

}  // namespace

namespace {

// The bounds of an integer data type; nothing for the other types.
std::optional<std::pair<std::int64_t, std::int64_t>> integer_bounds(DataType type) {
  // Takes a numeric_limits object so that the type of the limits can be deduced from the argument.
  // Each case then differs in its type alone.
  const auto of = [](auto limits) {
    using L = decltype(limits);
    return std::optional(std::pair<std::int64_t, std::int64_t>(L::min(), static_cast<std::int64_t>(L::max())));
  };
  switch (type) {
    case DataType::UChar: return of(std::numeric_limits<std::uint8_t>{});
    case DataType::Short: return of(std::numeric_limits<std::int16_t>{});
    case DataType::UShort: return of(std::numeric_limits<std::uint16_t>{});
    case DataType::Int: return of(std::numeric_limits<std::int32_t>{});
    case DataType::UInt: return of(std::numeric_limits<std::uint32_t>{});
    case DataType::Int64: return of(std::numeric_limits<std::int64_t>{});
    // Bool has no bounds here, so range_misfit lets any number into a Bool column.
    default: return std::nullopt;
  }
}

}  // namespace

// Returns the message for a number too large or too small for the target, and nothing when it
// fits. Cells that are not numbers pass, as their kind is judged by scalar_misfit.
std::optional<std::string> range_misfit(DataType target, const RecordValue& cell) {
  const auto outside_of = [&](auto shown) {
    return std::optional(fmt::format("the value {} is outside the range of {}", shown, types::data_type_name(target)));
  };
  if (target == DataType::Float || target == DataType::Complex) {
    if (!types::cell_overflows_float(cell)) return std::nullopt;
    if (const auto* d = cell.get_if<double>()) return outside_of(*d);
    return outside_of(types::debug_text(cell));
  }
  const auto bounds = integer_bounds(target);
  if (!bounds) return std::nullopt;
  const auto [low, high] = *bounds;
  const auto outside = std::visit(
      [&](const auto& v) -> std::optional<std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return std::nullopt;
        } else if constexpr (std::is_integral_v<T>) {
          // The cell may be signed or unsigned. std::cmp_less and std::cmp_greater compare the
          // mathematical values, where a plain < could turn a negative number into a huge one. For
          // a UChar column, 300 lies above 255 and is reported.
          if (std::cmp_less(v, low) || std::cmp_greater(v, high)) return fmt::format("{}", v);
          return std::nullopt;
        } else if constexpr (std::is_floating_point_v<T>) {
          if (!types::holds_truncated(static_cast<double>(v), low, high)) return fmt::format("{}", v);
          return std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      cell.payload());
  if (!outside) return std::nullopt;
  return outside_of(*outside);
}

std::optional<std::string> scalar_misfit(DataType target, const RecordValue& cell) {
  const auto to = types::element_kind_of(target);
  // A target type that is no element type is not judged here.
  if (!to) return std::nullopt;
  const bool complex_target = *to == ElementKind::Complex || *to == ElementKind::DComplex;
  bool fits = false;
  // Texts go only into String, complex numbers into complex types and String, and arrays, records
  // and tables into no scalar column.
  switch (cell.kind()) {
    case ValueKind::String: fits = *to == ElementKind::String; break;
    case ValueKind::Complex:
    case ValueKind::DComplex: fits = complex_target || *to == ElementKind::String; break;
    case ValueKind::Record:
    case ValueKind::Table:
    case ValueKind::Array: fits = false; break;
    default: fits = true; break;  // Bools and real numbers go into every scalar type
  }
  if (!fits) return fmt::format("cannot store {} as {}", types::debug_text(cell), types::data_type_name(target));
  // The kind fits, so what remains to be checked is the size of the number.
  return range_misfit(target, cell);
}

namespace {

enum class Family : std::uint8_t { Real, Complex, Text };

Family family(ElementKind kind) {
  switch (kind) {
    case ElementKind::Complex:
    case ElementKind::DComplex: return Family::Complex;
    case ElementKind::String: return Family::Text;
    default: return Family::Real;
  }
}

}  // namespace

Result<ArrayData, std::string> convert_elements(ArrayData data, DataType target) {
  const auto kind = types::element_kind_of(target);
  // Data already of the right kind is passed through without visiting its elements.
  if (!kind || data.kind() == *kind) return data;
  const Family from = family(data.kind()), to = family(*kind);
  // Real numbers may become anything. Complex elements and texts stay within their family, so
  // complex elements are refused for a String array, which is stricter than scalar_misfit is for
  // single cells.
  const bool allowed = from == to || (from == Family::Real && to != Family::Real);
  if (!allowed) {
    return fail(fmt::format("cannot store {} elements as {}", types::element_kind_name(data.kind()),
                            types::element_kind_name(*kind)));
  }
  ArrayData out = types::empty_array_data(*kind);
  std::optional<std::string> misfit;
  // Visits the empty output rather than the input, so that E is the element type to be produced.
  std::visit(
      [&](auto& elements) {
        using E = typename std::decay_t<decltype(elements)>::value_type;
        // The size has to be read before data is moved from in the loop below.
        elements.reserve(data.size());
        for (RecordValue& element : ArrayValue{{}, std::move(data)}.elements()) {
          // The range is checked before coerce_to, which would wrap the number without a word. The
          // first misfit ends the loop, and the partly filled output is dropped.
          if ((misfit = range_misfit(target, element))) return;
          RecordValue cell = coerce_to(target, std::move(element));
          if constexpr (std::is_same_v<E, types::BoolElem>) {
            // The converted cell holds a plain bool while the array stores BoolElem, so this type
            // cannot be fetched by its element type.
            elements.push_back(std::get<bool>(cell.payload()));
          } else {
            elements.push_back(std::move(std::get<E>(cell.payload())));
          }
        }
      },
      out.storage());
  if (misfit) return fail(std::move(*misfit));
  return out;
}


// Converts without any error: a cell with no numeric value becomes 0 or false, and the narrower
// integer types keep just the low bits, so 300 becomes 44 in a UChar. Callers that must notice
// this run scalar_misfit or range_misfit first.
RecordValue coerce_to(DataType target, RecordValue cell) {
  switch (target) {
    case DataType::Bool: {
      if (cell.kind() == ValueKind::Bool) return cell;
      const auto i = integer_of(cell);
      return i.has_value() && *i != 0;
    }
    case DataType::UChar: return static_cast<std::uint8_t>(integer_of(cell).value_or(0));
    case DataType::Short: return static_cast<std::int16_t>(integer_of(cell).value_or(0));
    case DataType::UShort: return static_cast<std::uint16_t>(integer_of(cell).value_or(0));
    case DataType::Int: return static_cast<std::int32_t>(integer_of(cell).value_or(0));
    case DataType::UInt: return static_cast<std::uint32_t>(integer_of(cell).value_or(0));
    case DataType::Int64: return integer_of(cell).value_or(0);
    case DataType::Float: return static_cast<float>(real_of(cell).value_or(0.0));
    case DataType::Double: return real_of(cell).value_or(0.0);
    case DataType::Complex: {
      if (cell.kind() == ValueKind::Complex) return cell;
      if (const auto* z = cell.get_if<std::complex<double>>()) {
        return std::complex<float>(static_cast<float>(z->real()), static_cast<float>(z->imag()));
      }
      // A real number gets the imaginary part 0.
      return std::complex<float>(static_cast<float>(real_of(cell).value_or(0.0)), 0.0f);
    }
    case DataType::DComplex: {
      if (cell.kind() == ValueKind::DComplex) return cell;
      if (const auto* z = cell.get_if<std::complex<float>>()) return std::complex<double>(z->real(), z->imag());
      return std::complex<double>(real_of(cell).value_or(0.0), 0.0);
    }
    case DataType::String:
      if (cell.kind() == ValueKind::String) return cell;
      return stringify(cell_value(cell));
    // For the remaining types the cell is passed on unchanged.
    default: return cell;
  }
}

std::string value_text(const TqValue& value) {
  switch (value.kind()) {
    case TqKind::Bool: return *value.get_if<bool>() ? "TRUE" : "FALSE";
    case TqKind::Int: return std::to_string(*value.get_if<std::int64_t>());
    case TqKind::Float: return types::debug_float(*value.get_if<double>());
    case TqKind::Str: return text::quoted(*value.get_if<std::string>());
    case TqKind::Arr: {
      const TqArray& list = *value.get_if<TqArray>();
      // Must precede the general case, or a complex number would be described as an array of 2
      // elements.
      if (list.is_complex_number()) {
        return fmt::format("COMPLEX({}, {})", types::debug_float(*list.at(0).get_if<double>()),
                           types::debug_float(*list.at(1).get_if<double>()));
      }
      return fmt::format("an array of {} elements", list.size());
    }
    case TqKind::Subtable: {
      const auto& sub = *value.get_if<std::shared_ptr<TaqlTable>>();
      // A null table counts as one with no rows.
      return fmt::format("a subquery result of {} rows", sub ? sub->nrow() : 0);
    }
    case TqKind::Regex: {
      // Indexed by PatternKind, so the words must follow the order of its enumerators.
      static constexpr std::string_view kMakers[] = {"REGEX", "PATTERN", "SQLPATTERN"};
      const TqRegex& r = *value.get_if<TqRegex>();
      return fmt::format("{}({})", kMakers[static_cast<std::size_t>(r.kind)], text::quoted(r.text));
    }
  }
  return {};
}

std::string_view kind_words(TqKind kind) {
  // Indexed by TqKind like the names in tq_kind_name; a new kind needs an entry at the same place
  // in both tables.
  static constexpr std::string_view kWords[] = {"a Bool",   "an integer",          "a floating-point number", "a text",
                                                "an array", "a subquery result", "a pattern"};
  return kWords[static_cast<std::size_t>(kind)];
}

}  // namespace tavorine::taql
