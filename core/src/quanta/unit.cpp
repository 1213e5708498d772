/*
 * Turns unit texts into dimensions and an SI factor, and supplies the exponent arithmetic that
 * quantities use as well. parse_unit strips the text and runs a Parser over it: parse_expr chains
 * factors with the operators, parse_factor reads a name or a parenthesised expression plus an
 * exponent, and lookup finds the name in the tables. Each step hands up a Term, and combine_dims,
 * scale_dims and int_power merge the Terms. The Parser's position is the only state that changes,
 * so one Parser serves one text.
 */
#include "quanta/unit.hpp"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "text.hpp"

namespace tavorine::quanta {
namespace {

// Derived units mostly need the first four exponents, so the rest default to zero. The order of
// the arguments is the order of the array.
constexpr Dims dims(std::int32_t m, std::int32_t kg, std::int32_t s, std::int32_t a,
                    std::int32_t k = 0, std::int32_t mol = 0, std::int32_t cd = 0,
                    std::int32_t rad = 0) {
  return Dims{m, kg, s, a, k, mol, cd, rad};
}

constexpr Dims kNone = dims(0, 0, 0, 0);
constexpr Dims kLength = base_dims(kMetre);
constexpr Dims kMass = base_dims(kKilogram);
constexpr Dims kTime = base_dims(kSecond);
constexpr Dims kAngle = base_dims(kRadian);

// "µ" below is U+00B5 MICRO SIGN (C2 B5), not the Greek letter mu.
constexpr UnitRow kUnits[] = {
    {"pct", kNone, 0.01},
    {"%", kNone, 0.01},
    {"ppm", kNone, 1e-6},
    {"m", kLength, 1},
    {"kg", kMass, 1},
    {"s", kTime, 1},
    {"A", base_dims(kAmpere), 1},
    {"K", base_dims(kKelvin), 1},
    {"mol", base_dims(kMole), 1},
    {"cd", base_dims(kCandela), 1},
    {"rad", kAngle, 1},
    {"km", kLength, 1000},
    {"cm", kLength, 0.01},
    {"mm", kLength, 0.001},
    {"um", kLength, 1e-6},
    {"\u00b5m", kLength, 1e-6},
    {"nm", kLength, 1e-9},
    {"pm", kLength, 1e-12},
    {"inch", kLength, 0.0254},
    {"ft", kLength, 0.3048},
    {"mi", kLength, 1609.344},
    {"au", kLength, 149597870700},
    {"ly", kLength, 9460730472580800},
    {"pc", kLength, 3.085677581491367e16},
    {"kpc", kLength, 3.085677581491367e19},
    {"Mpc", kLength, 3.085677581491367e22},
    {"g", kMass, 0.001},
    {"mg", kMass, 1e-6},
    {"ug", kMass, 1e-9},
    {"\u00b5g", kMass, 1e-9},
    {"t", kMass, 1000},
    {"ms", kTime, 0.001},
    {"us", kTime, 1e-6},
    {"ns", kTime, 1e-9},
    {"min", kTime, 60},
    {"h", kTime, 3600},
    {"hr", kTime, 3600},
    {"d", kTime, 86400},
    {"day", kTime, 86400},
    {"yr", kTime, 31557600},  // Julian year
    {"Hz", dims(0, 0, -1, 0), 1},
    {"N", dims(1, 1, -2, 0), 1},
    {"J", dims(2, 1, -2, 0), 1},
    {"W", dims(2, 1, -3, 0), 1},
    {"Pa", dims(-1, 1, -2, 0), 1},
    {"T", dims(0, 1, -2, -1), 1},
    {"V", dims(2, 1, -3, -1), 1},
    {"Wb", dims(2, 1, -2, -1), 1},
    {"C", dims(0, 0, 1, 1), 1},
    {"F", dims(-2, -1, 4, 2), 1},
    {"Jy", dims(0, 1, -2, 0), 1e-26},
    {"deg", kAngle, 0.017453292519943295},
    {"arcmin", kAngle, 0.0002908882086657216},
    {"arcsec", kAngle, 4.84813681109536e-6},
    {"mas", kAngle, 4.8481368110953594e-9},
};

// lookup tries these from top to bottom and takes the first whose remainder is a row of kUnits.
constexpr PrefixRow kPrefixes[] = {
    {"da", "deca", 10},      {"Y", "yotta", 1e24},   {"Z", "zetta", 1e21},
    {"E", "exa", 1e18},      {"P", "peta", 1e15},    {"T", "tera", 1e12},
    {"G", "giga", 1e9},      {"M", "mega", 1e6},     {"k", "kilo", 1000},
    {"h", "hecto", 100},     {"d", "deci", 0.1},     {"c", "centi", 0.01},
    {"m", "milli", 0.001},   {"u", "micro", 1e-6},   {"\u00b5", "micro", 1e-6},
    {"n", "nano", 1e-9},     {"p", "pico", 1e-12},   {"f", "femto", 1e-15},
    {"a", "atto", 1e-18},    {"z", "zepto", 1e-21},  {"y", "yocto", 1e-24},
};

// Beyond this many factors a general power replaces the multiplication loop.
constexpr std::uint64_t kPowerLoopLimit = 1024;

// The code point at s[i] and its length in bytes (an invalid sequence reads as U+FFFD).
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t next = i;
  const char32_t cp = text::decode_utf8(s, next);
  len = next - i;
  return cp;
}

bool is_space(char32_t c) {
  // ASCII is decided without ICU; the range from tab to carriage return also covers line feed,
  // vertical tab and form feed.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_name_char(char32_t c) {
  // The percent sign counts as a name character because it is a unit in the table. Digits do not,
  // and that is what ends the name in "m2" and starts its exponent.
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '%';
  // The micro sign is alphabetic and passes. The Greek letter mu passes too, but then lookup finds
  // no unit for it.
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

// The defaults are the neutral element of multiplication: no dimensions and factor 1.
struct Term {
  Dims dims{};
  double factor = 1.0;
};

const UnitRow* find_unit(std::string_view name) {
  for (const auto& row : kUnits)
    if (row.name == name) return &row;
  return nullptr;
}

Result<Term, Error> lookup(std::string_view name) {
  // The full name goes before any prefix, so "ft" is the foot and not a femtotonne, and "cd" is
  // the candela and not a centiday.
  if (const UnitRow* row = find_unit(name)) return Term{row->dims, row->factor};
  for (const auto& prefix : kPrefixes) {
    if (!name.starts_with(prefix.symbol)) continue;
    // A prefix that leaves no known unit does not end the search: for "dau", "da" leaves "u",
    // which is no unit, and the later "d" leaves "au", giving 0.1 * 149597870700.
    if (const UnitRow* row = find_unit(name.substr(prefix.symbol.size())))
      return Term{row->dims, prefix.factor * row->factor};
  }
  return fail(Error::unknown_unit(name));
}

// One parse of a (stripped) unit text. Operators apply left to right to the result so
// far and the next factor; no white space is allowed inside.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ >= text_.size(); }

  // Stops without an error at the first character that is no operator, leaving pos_ on it. The
  // caller judges it: parse_factor wants a closing parenthesis there, parse_unit the end of the
  // text.
  Result<Term, Error> parse_expr() {
    Term result = TV_TRY(parse_factor());
    while (!at_end()) {
      const char c = text_[pos_];
      if (c != '*' && c != '.' && c != '/') break;
      ++pos_;
      // After a trailing operator, as in "m/", this call finds the end of the text and reports a
      // missing unit name.
      const Term right = TV_TRY(parse_factor());
      const int sign = c == '/' ? -1 : 1;
      result.dims = TV_TRY_MAP(combine_dims(result.dims, right.dims, sign), range_error);
      // Operators have equal rank, so a slash covers just the next factor: m/s.kg is (m/s).kg, and
      // only s is divided out.
      result.factor = sign > 0 ? result.factor * right.factor : result.factor / right.factor;
    }
    return result;
  }

  Result<Term, Error> parse_factor() {
    if (at_end()) return fail(Error::expected_unit_name(""));
    Term term;
    bool named = false;
    std::string_view name;
    if (text_[pos_] == '(') {
      ++pos_;
      term = TV_TRY(parse_expr());
      // parse_expr has stopped either at the end or on a character it cannot use; both mean the
      // group was not closed.
      if (at_end() || text_[pos_] != ')') return fail(Error::unbalanced_parentheses());
      ++pos_;
    } else {
      const std::size_t start = pos_;
      std::size_t len = 0;
      while (!at_end() && is_name_char(decode_at(text_, pos_, len))) pos_ += len;
      if (pos_ == start) {
        // Decodes the whole code point, so that the error quotes a complete character and not its
        // first byte.
        decode_at(text_, pos_, len);
        return fail(Error::expected_unit_name(text_.substr(pos_, len)));
      }
      name = text_.substr(start, pos_ - start);
      named = true;
    }
    // The exponent is read before the name is looked up, so an unknown name with an exponent out
    // of range is reported for the exponent.
    const std::int64_t exponent = TV_TRY(parse_exponent());
    if (named) term = TV_TRY(lookup(name));
    // The exponent covers everything read so far in this factor: (km)2 squares the factor 1000 to
    // 1e6 and doubles the length exponent. Exponent 1 leaves the term as it is.
    if (exponent != 1) {
      term.dims = TV_TRY_MAP(scale_dims(term.dims, exponent), range_error);
      term.factor = int_power(term.factor, exponent);
    }
    return term;
  }

 private:
  // [ '^' ] [ '-' ] [ digits ]; no digit at all means 1, even after '^' or '-'.
  Result<std::int64_t, Error> parse_exponent() {
    if (!at_end() && text_[pos_] == '^') ++pos_;
    bool negative = false;
    if (!at_end() && text_[pos_] == '-') {
      ++pos_;
      negative = true;
    }
    // The magnitude of the lowest 32-bit exponent, which is one more than that of the highest.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 31;
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    bool too_large = false;
    while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      magnitude = magnitude * 10 + static_cast<std::uint64_t>(text_[pos_] - '0');
      // Holding the magnitude just above the limit keeps it from wrapping round, however many
      // digits follow. They are still consumed, so pos_ ends behind the number.
      if (magnitude > kLimit) too_large = true, magnitude = kLimit + 1;
      any_digit = true;
      ++pos_;
    }
    if (!any_digit) return 1;
    // Here 2147483648 is accepted with a minus sign and refused without one.
    if (too_large || (!negative && magnitude == kLimit)) return fail(range_error(Error::exponents_out_of_range()));
    return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
  }

  // Drops the error it is given, because combine_dims and scale_dims know only exponents, and
  // names the whole unit text instead.
  Error range_error(const Error&) const { return Error::exponent_out_of_range(text_); }

  std::string_view text_;
  std::size_t pos_ = 0;  // byte offset of the next code point
};

}  // namespace

// Both spans point at constants that live as long as the program, so callers may keep them.
std::span<const UnitRow> unit_table() { return kUnits; }
std::span<const PrefixRow> prefix_table() { return kPrefixes; }

std::string_view strip_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && is_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back over UTF-8 continuation bytes to the start of the last code point, at most four
    // bytes in all.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    const char32_t c = decode_at(text, start, len);
    // The decoded length must reach exactly to the end; otherwise the tail holds broken UTF-8,
    // which is not white space and stays in the text.
    if (start + len != end || !is_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

double int_power(double x, std::int64_t n) {
  // Negating in unsigned arithmetic keeps the lowest 64-bit integer from overflowing.
  const std::uint64_t count = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  double power = 1.0;
  if (count <= kPowerLoopLimit) {
    for (std::uint64_t i = 0; i < count; ++i) power *= x;
  } else {
    power = std::pow(x, static_cast<double>(count));
  }
  // A negative power is the reciprocal of the positive one: 1000 to the power -2 is 1 / 1e6. For n
  // = 0 the loop does not run and the result is 1, whatever x is.
  return n < 0 ? 1.0 / power : power;
}

Result<Dims, Error> combine_dims(const Dims& a, const Dims& b, int sign) {
  Dims out;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    // The builtins report when a result does not fit the 32-bit element. For m/s, subtracting
    // gives length 1 - 0 = 1 and time 0 - 1 = -1.
    const bool overflow = sign > 0 ? __builtin_add_overflow(a[i], b[i], &out[i])
                                   : __builtin_sub_overflow(a[i], b[i], &out[i]);
    if (overflow) return fail(Error::exponents_out_of_range());
  }
  return out;
}

Result<Dims, Error> scale_dims(const Dims& a, std::int64_t n) {
  Dims out;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    std::int64_t wide;
    // Two limits are checked: the product must fit 64 bits, as n may be any 64-bit number, and
    // then the 32 bits it is stored in.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(a[i]), n, &wide) ||
        wide < std::numeric_limits<std::int32_t>::min() || wide > std::numeric_limits<std::int32_t>::max())
      return fail(Error::exponents_out_of_range());
    out[i] = static_cast<std::int32_t>(wide);
  }
  return out;
}

// Writes exponents directly behind the names, a form that the parser reads. Without any dimension
// the text is empty, which parse_unit takes as the plain number.
std::string Unit::canonical_string() const {
  std::string out;
  for (std::size_t i = 0; i < kDimensionCount; ++i) {
    if (dims[i] == 0) continue;
    if (!out.empty()) out.push_back('.');
    out += kDimensionNames[i];
    if (dims[i] != 1) out += fmt::format("{}", dims[i]);
  }
  return out;
}

Result<Unit, Error> parse_unit(std::string_view text) {
  const std::string_view stripped = strip_space(text);
  // Blank text is a valid unit, the dimensionless one, so a bare number such as "42" needs no
  // special case in the callers.
  if (stripped.empty()) return Unit{};
  Parser parser(stripped);
  const Term term = TV_TRY(parser.parse_expr());
  // Something was left that continues no expression, such as the space in "m s" or a surplus
  // closing parenthesis.
  if (!parser.at_end()) return fail(Error::invalid_unit_string(stripped));
  // The unit keeps the spelling it was given, without the outer white space. For "km/h" that is
  // the text beside length 1, time -1 and the factor 1000 / 3600 = 0.2778.
  return Unit{std::string(stripped), term.dims, term.factor};
}

}  // namespace tavorine::quanta
