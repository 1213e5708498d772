/*
 * Converts table records and their values to JSON text, parses JSON objects back into records, and
 * resolves the subtable paths stored in such records. Writing recurses through JsonWriter, which
 * appends everything to one string. Reading is recursive descent: the JsonParser methods share a
 * cursor, pos_, and a nesting count, depth_, and the first error ends the parse. The path helpers
 * work on text alone, apart from subtable_within, which also asks the file system about symbolic
 * links. The two halves meet at table references, which the writer prints as resolved paths when
 * it is given a table directory.
 */
#include "values/json.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "text.hpp"

namespace tavorine::json {

using types::ArrayValue;
using types::BoolElem;
using types::TablePath;

// ---- writer -----------------------------------------------------------------------

std::string json_string(std::string_view text) {
  // The text is walked byte by byte. Bytes of multi-byte characters pass through unchanged, except
  // for the C1 controls handled below. What gets escaped here matches what parse_string refuses to
  // read raw: quotes, backslashes, and the C0, DEL and C1 controls.
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      // The `continue` moves on to the next byte of the loop, while `break` in the default case
      // only leaves the switch and goes on to the control checks.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls, are two bytes in UTF-8.
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

namespace {

struct JsonWriter {
  // Directory against which table references are resolved; when unset they are written as stored.
  // It is a view, so the caller's text must outlive the writer.
  std::optional<std::string_view> table_dir;
  std::string out;

  void number(double v) { out += types::plain_decimal(v); }

  template <class T>
  void scalar(const T& v) {
    // The order of these branches matters: bool is itself an integral type, so it has to be caught
    // before the integer branch or it would not be printed as true or false.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, BoolElem>) {
      out += static_cast<bool>(v) ? "true" : "false";
    } else if constexpr (std::is_integral_v<T>) {
      out += fmt::format("{}", v);
    } else if constexpr (std::is_floating_point_v<T>) {
      number(static_cast<double>(v));
    } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
      // JSON has no complex type, so a complex number becomes a two-element list, real part first.
      out += '[';
      number(static_cast<double>(v.real()));
      out += ", ";
      number(static_cast<double>(v.imag()));
      out += ']';
    } else if constexpr (std::is_same_v<T, std::string>) {
      out += json_string(v);
    } else if constexpr (std::is_same_v<T, TableRecord>) {
      record(v);
    } else if constexpr (std::is_same_v<T, TablePath>) {
      if (table_dir)
        out += json_string("Table: " + resolve_subtable(v.path, *table_dir));
      else
        out += json_string(v.path);
    } else {
      // Turns a payload type that no branch handles into a compile error instead of letting it be
      // written wrongly.
      static_assert(std::is_same_v<T, ArrayValue>);
      array(v);
    }
  }

  template <class T>
  void list(const std::vector<T>& items) {
    out += '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ',';
      scalar(items[i]);
    }
    out += ']';
  }

  void array(const ArrayValue& a) {
    // The elements are written as one flat list in storage order, with the shape beside it, rather
    // than as nested lists. parse_value reads this form back as a nested record with the fields
    // "shape" and "array", not as an array value.
    out += "{\"shape\":";
    list(a.shape);
    out += ",\"array\":";
    std::visit([&](const auto& elems) { list(elems); }, a.data.storage());
    out += '}';
  }

  void record(const TableRecord& r) {
    out += '{';
    for (std::size_t i = 0; i < r.size(); ++i) {
      if (i) out += ',';
      // Names come from the description and values from a parallel list, so entry i of both must
      // belong to the same field.
      out += json_string(r.desc.fields[i].name);
      out += ':';
      value(r.values[i]);
    }
    out += '}';
  }

  void value(const RecordValue& v) {
    std::visit([&](const auto& p) { scalar(p); }, v.payload());
  }
};

}  // namespace

std::string to_json(const TableRecord& record, std::optional<std::string_view> table_dir) {
  JsonWriter w{table_dir, {}};
  w.record(record);
  // A member of a local object is not moved implicitly on return, so without std::move the whole
  // text would be copied.
  return std::move(w.out);
}

std::string to_json(const RecordValue& value, std::optional<std::string_view> table_dir) {
  JsonWriter w{table_dir, {}};
  w.value(value);
  return std::move(w.out);
}

// ---- parser -----------------------------------------------------------------------

namespace {

RecordError json_error(std::string message) { return RecordError::legacy_keyword_set(std::move(message)); }

// "Some(125)" for a byte, "None" at the end of the text.
std::string found_byte(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "None";
  return fmt::format("Some({})", static_cast<unsigned char>(text[pos]));
}

// The code point at `pos` and its length in bytes; an invalid sequence counts as one
// byte with a negative code point.
std::pair<UChar32, std::size_t> char_at(std::string_view text, std::size_t pos) {
  // U8_NEXT reads the first byte without a bounds check, so `pos` must be below the text size;
  // callers test that first.
  UChar32 c;
  std::int32_t i = static_cast<std::int32_t>(pos);
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  U8_NEXT(text.data(), i, length, c);
  return {c, static_cast<std::size_t>(i) - pos};
}

std::string encode_utf8(UChar32 c) {
  char buf[4];
  std::int32_t n = 0;
  // U8_APPEND sets the error flag for surrogates and for values above U+10FFFF, and the result is
  // then an empty string. Four bytes are enough for any valid code point.
  UBool error = false;
  U8_APPEND(buf, n, 4, c, error);
  return error ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// A negative code point, char_at's mark for invalid UTF-8, is not a control, so parse_string can
// report it with its own message.
bool is_control(UChar32 c) { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

enum class ElementClass { Integer, Double, String, Bool, Other };

// Both integer widths share one class, so a list such as [1, 3000000000] is not rejected as mixed;
// typed_array picks the common width afterwards.
ElementClass classify(const RecordValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Int:
    case types::ValueKind::Int64: return ElementClass::Integer;
    case types::ValueKind::Double: return ElementClass::Double;
    case types::ValueKind::String: return ElementClass::String;
    case types::ValueKind::Bool: return ElementClass::Bool;
    default: return ElementClass::Other;
  }
}

// Builds a one-dimensional array from items that parse_array has already found to be of one class.
// The unchecked dereferences below depend on that. Strings are moved out of `items`, so the caller
// must not use them afterwards.
ParsedValue typed_array(ElementClass cls, std::vector<RecordValue>& items) {
  const auto one_d = [&](auto elems, DataType type) {
    const auto n = static_cast<std::uint32_t>(elems.size());
    return ParsedValue{type, RecordValue(ArrayValue{{n}, std::move(elems)})};
  };
  switch (cls) {
    case ElementClass::Bool: {
      std::vector<BoolElem> out;
      for (const auto& v : items) out.push_back(*v.get_if<bool>());
      return one_d(std::move(out), DataType::ArrayBool);
    }
    case ElementClass::Integer: {
      std::vector<std::int64_t> wide;
      for (const auto& v : items)
        wide.push_back(v.get_if<std::int32_t>() ? *v.get_if<std::int32_t>() : *v.get_if<std::int64_t>());
      // A single 64-bit element widens the whole array: [1, 2] becomes ArrayInt, while [1,
      // 3000000000] becomes ArrayInt64.
      const bool narrow = std::all_of(items.begin(), items.end(),
                                      [](const RecordValue& v) { return v.get_if<std::int32_t>() != nullptr; });
      if (!narrow) return one_d(std::move(wide), DataType::ArrayInt64);
      return one_d(std::vector<std::int32_t>(wide.begin(), wide.end()), DataType::ArrayInt);
    }
    case ElementClass::Double: {
      std::vector<double> out;
      for (const auto& v : items) out.push_back(*v.get_if<double>());
      return one_d(std::move(out), DataType::ArrayDouble);
    }
    case ElementClass::String: {
      std::vector<std::string> out;
      for (auto& v : items) out.push_back(std::move(*v.get_if<std::string>()));
      return one_d(std::move(out), DataType::ArrayString);
    }
    case ElementClass::Other: break;
  }
  // Lists of records or lists have no array form; their elements are dropped.
  return one_d(std::vector<std::string>{}, DataType::ArrayString);
}

}  // namespace

void JsonParser::skip_white_space() {
  while (pos_ < text_.size()) {
    // Accepts Unicode white space, such as U+00A0, and not just the four characters JSON allows.
    // Invalid UTF-8 stops the skipping and is left for the next parsing step to report.
    const auto [c, len] = char_at(text_, pos_);
    if (c < 0 || !u_isUWhiteSpace(c)) return;
    pos_ += len;
  }
}

Status<RecordError> JsonParser::expect(char want) {
  // White space is not skipped here; callers do so first where it is allowed. On a mismatch the
  // cursor stays where it was.
  if (pos_ >= text_.size()) return fail(json_error(fmt::format("JSON: expected `{}`, found end", want)));
  const auto [c, len] = char_at(text_, pos_);
  if (c != static_cast<unsigned char>(want)) {
    const std::string found = c < 0 ? text::lossy_utf8(text_.substr(pos_, 1)) : encode_utf8(c);
    return fail(json_error(fmt::format("JSON: expected `{}`, found `{}`", want, found)));
  }
  pos_ += len;
  return {};
}

Status<RecordError> JsonParser::enter() {
  // Objects and arrays count against the same limit, which bounds the recursion and so the stack
  // that deeply nested input can use. Each successful exit from parse_object and parse_array must
  // lower depth_ again, or siblings would add up as if they were nested.
  if (++depth_ > kMaxJsonNesting)
    return fail(json_error(fmt::format("JSON: nested deeper than {} levels", kMaxJsonNesting)));
  return {};
}

Result<TableRecord, RecordError> JsonParser::parse_object() {
  TV_CHECK(expect('{'));
  TV_CHECK(enter());
  TableRecord record;
  skip_white_space();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return record;
  }
  while (true) {
    // After a comma the loop comes back here and needs another key, so {"a":1,} is an error,
    // although parse_array accepts a trailing comma.
    skip_white_space();
    std::string key = TV_TRY(parse_string());
    skip_white_space();
    TV_CHECK(expect(':'));
    skip_white_space();
    ParsedValue parsed = TV_TRY(parse_value());
    types::RecordDescField field;
    field.name = std::move(key);
    field.data_type = parsed.data_type;
    // Nested records carry their own description (the variable form).
    if (parsed.value.get_if<TableRecord>()) field.sub_desc = types::RecordDesc{};
    // Fields keep the order of the text. Names are not compared, so a repeated key adds a second
    // field instead of replacing the first. Description and value are appended together to keep
    // the two lists parallel.
    record.desc.fields.push_back(std::move(field));
    record.values.push_back(std::move(parsed.value));
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      --depth_;
      return record;
    }
    return fail(json_error(fmt::format("JSON: expected `,` or `}}` in object, found {}", found_byte(text_, pos_))));
  }
}

// Only the literal's own characters are compared. In `truex` the literal matches, and the `x` is
// then rejected by the enclosing object or array, which wants a comma or a closing bracket.
Result<ParsedValue, RecordError> JsonParser::parse_literal(std::string_view literal, ParsedValue value) {
  if (text_.substr(pos_, literal.size()) != literal)
    return fail(json_error(fmt::format("JSON: expected `{}`", literal)));
  pos_ += literal.size();
  return value;
}

Result<ParsedValue, RecordError> JsonParser::parse_value() {
  skip_white_space();
  if (pos_ >= text_.size()) return fail(json_error("JSON: unexpected value start None"));
  const char c = text_[pos_];
  switch (c) {
    case '[': return parse_array();
    case '{': {
      TableRecord nested = TV_TRY(parse_object());
      return ParsedValue{DataType::Record, RecordValue(std::move(nested))};
    }
    case 't': return parse_literal("true", {DataType::Bool, RecordValue(true)});
    case 'f': return parse_literal("false", {DataType::Bool, RecordValue(false)});
    // A null has no type of its own in a record and is read as an empty String.
    case 'n': return parse_literal("null", {DataType::String, RecordValue(std::string())});
    // The writer's forms of the doubles JSON has no token for.
    case 'N': return parse_literal("NaN", {DataType::Double, RecordValue(std::nan(""))});
    case 'i': return parse_literal("inf", {DataType::Double, RecordValue(HUGE_VAL)});
    case '"': {
      std::string s = TV_TRY(parse_string());
      return ParsedValue{DataType::String, RecordValue(std::move(s))};
    }
    default: break;
  }
  // Must come before the number test, which would also accept the minus sign and then fail on the
  // letters.
  if (c == '-' && text_.substr(pos_, 4) == "-inf")
    return parse_literal("-inf", {DataType::Double, RecordValue(-HUGE_VAL)});
  if (c == '-' || (c >= '0' && c <= '9')) return parse_number();
  return fail(json_error(fmt::format("JSON: unexpected value start {}", found_byte(text_, pos_))));
}

Result<ParsedValue, RecordError> JsonParser::parse_number() {
  const std::size_t start = pos_;
  // Collects every character that could occur in a number without checking their order. The
  // conversions below must then consume the whole token, so `1-2` is gathered as one token and
  // rejected as a bad int.
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) break;
    ++pos_;
  }
  const std::string token(text_.substr(start, pos_ - start));
  const auto parse_double = [&](const std::string& t) -> std::optional<double> {
    double v = 0;
    const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
    // Checked before the range error, so that only a complete number such as 1e400 reaches the
    // strtod fallback. The fallback is needed because from_chars leaves `v` unset when the result
    // is out of range.
    if (res.ptr != t.data() + t.size()) return std::nullopt;
    if (res.ec == std::errc::result_out_of_range) return text::c_locale_strtod(t);  // inf or 0
    if (res.ec != std::errc()) return std::nullopt;
    return v;
  };
  // A point or an exponent alone makes the value a Double: 1.0 and 1e3 are Doubles, 1 is an
  // integer.
  if (token.find_first_of(".eE") != std::string::npos) {
    const auto v = parse_double(token);
    if (!v) return fail(json_error("JSON: bad float"));
    return ParsedValue{DataType::Double, RecordValue(*v)};
  }
  std::int64_t i = 0;
  const char* first = token.data() + (token.starts_with('+') ? 1 : 0);
  const auto res = std::from_chars(first, token.data() + token.size(), i);
  if (res.ec == std::errc::result_out_of_range && res.ptr == token.data() + token.size()) {
    // An integral double written in full (1e100 is a 1 and 100 zeros): keep it a Double.
    if (const auto v = parse_double(token)) return ParsedValue{DataType::Double, RecordValue(*v)};
  }
  if (res.ec != std::errc() || res.ptr != token.data() + token.size() || first == token.data() + token.size())
    return fail(json_error("JSON: bad int"));
  // The smallest fitting type is chosen: 2147483647 is an Int, 2147483648 an Int64, and
  // 9223372036854775808 has already become a Double above.
  if (i >= INT32_MIN && i <= INT32_MAX)
    return ParsedValue{DataType::Int, RecordValue(static_cast<std::int32_t>(i))};
  return ParsedValue{DataType::Int64, RecordValue(i)};
}

Result<ParsedValue, RecordError> JsonParser::parse_array() {
  TV_CHECK(expect('['));
  TV_CHECK(enter());
  std::vector<RecordValue> items;
  std::optional<ElementClass> cls;
  skip_white_space();
  bool done = pos_ < text_.size() && text_[pos_] == ']';
  if (done) ++pos_;
  while (!done) {
    ParsedValue item = TV_TRY(parse_value());
    const ElementClass item_class = classify(item.value);
    // Integers and doubles are different classes, so [1, 2.5] fails. Lists and records both count
    // as Other and may stand side by side.
    if (cls && *cls != item_class) return fail(json_error("JSON: mixed-type array in keyword"));
    cls = item_class;
    items.push_back(std::move(item.value));
    skip_white_space();
    if (pos_ < text_.size() && text_[pos_] == ',') {
      ++pos_;
      skip_white_space();
      // A comma right before the closing bracket is accepted: [1,] equals [1].
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        break;
      }
      continue;
    }
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      break;
    }
    return fail(json_error(fmt::format("JSON: expected `,` or `]` in array, found {}", found_byte(text_, pos_))));
  }
  --depth_;
  // An empty list has no class to go by and becomes an ArrayString of length 0.
  return typed_array(cls.value_or(ElementClass::Other), items);
}

Result<std::string, RecordError> JsonParser::parse_string() {
  TV_CHECK(expect('"'));
  std::string out;
  while (true) {
    if (pos_ >= text_.size()) return fail(json_error("JSON: unterminated string"));
    const auto [c, len] = char_at(text_, pos_);
    if (c == '"') {
      ++pos_;
      return out;
    }
    // Line breaks are controls too, so this test has to precede the next one to give its more
    // specific message.
    if (c == '\n' || c == '\r') return fail(json_error("JSON: newline in string"));
    if (is_control(c)) return fail(json_error("JSON: unescaped control char in string"));
    if (c < 0) return fail(json_error("JSON: invalid UTF-8 in string"));
    if (c != '\\') {
      out.append(text_.substr(pos_, len));
      pos_ += len;
      continue;
    }
    ++pos_;
    if (pos_ >= text_.size()) return fail(json_error("JSON: bad escape"));
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        // The cursor is at most at the end of the text here, so the subtraction cannot wrap
        // around.
        if (text_.size() - pos_ < 4) return fail(json_error("JSON: bad \\u escape"));
        std::string_view digits = text_.substr(pos_, 4);
        if (!text::is_utf8(digits)) return fail(json_error("JSON: bad \\u"));
        pos_ += 4;
        if (digits.starts_with('+')) digits.remove_prefix(1);
        std::uint32_t code = 0;
        const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), code, 16);
        if (digits.empty() || res.ec != std::errc() || res.ptr != digits.data() + digits.size())
          return fail(json_error("JSON: bad \\u hex"));
        // A lone surrogate is no character and adds nothing.
        if (code < 0xD800 || code > 0xDFFF) out += encode_utf8(static_cast<UChar32>(code));
        break;
      }
      default: return fail(json_error("JSON: unknown escape"));
    }
  }
}

Result<TableRecord, RecordError> parse_json_record(std::string_view text) {
  JsonParser parser(text);
  parser.skip_white_space();
  TableRecord record = TV_TRY(parser.parse_object());
  parser.skip_white_space();
  // parse_object stops right after its closing brace, so without this test {"a":1} followed by
  // other text would be accepted.
  if (!parser.at_end()) return fail(json_error("trailing JSON after object"));
  return record;
}

// ---- subtable paths ---------------------------------------------------------------

namespace {

std::vector<std::string_view> components(std::string_view path) {
  // Runs of slashes count as one, so "//a/b/" gives "a" and "b", while "." and ".." are kept. The
  // leading slash is lost, and callers that care must test for it themselves. The results are
  // views into `path`.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t start = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i > start) out.push_back(path.substr(start, i - start));
  }
  return out;
}

// The last normal component of a path ("name"), or nothing for the root, the empty
// path and paths ending in "..".
std::optional<std::string_view> last_name(std::string_view path) {
  auto parts = components(path);
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return parts.back();
}

// The path without its last component; "." when there is no last normal component.
std::string parent_of(std::string_view path) {
  // Examples: "/data/t/." gives "/data", "/t" gives "/", and a bare "t" gives an empty string,
  // which join treats as no base at all.
  if (!last_name(path)) return ".";
  std::string_view p = path;
  while (p.size() > 1 && (p.ends_with('/') || p.ends_with("/."))) p.remove_suffix(p.ends_with('/') ? 1 : 2);
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return "";
  std::string_view parent = p.substr(0, slash);
  while (parent.size() > 1 && parent.ends_with('/')) parent.remove_suffix(1);
  return std::string(parent.empty() ? "/" : parent);
}

std::string join(std::string_view base, std::string_view rest) {
  // An absolute `rest` replaces the base entirely.
  if (rest.starts_with('/') || base.empty()) return std::string(rest);
  std::string out(base);
  if (!out.ends_with('/')) out += '/';
  out += rest;
  return out;
}

}  // namespace

std::string lexical_normalize(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  for (std::string_view part : components(path)) {
    if (part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, ".." is dropped: "/../a" becomes "/a" and "../a" becomes "a".
      // Symbolic links are not consulted, so the result can differ from what the file system would
      // reach.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

std::string resolve_subtable(std::string_view stored, std::string_view table_dir) {
  // The number of leading "./" selects the base directory. For table "/data/t": "./SUB" is beside
  // the table, "/data/SUB"; "././SUB" is inside it, "/data/t/SUB". Whatever starts with a slash
  // after the stripping is taken as absolute.
  std::size_t k = 0;
  while (stored.starts_with("./")) {
    stored.remove_prefix(2);
    ++k;
  }
  std::string joined;
  if (k == 0) {
    if (stored.starts_with('/')) {
      joined = std::string(stored);
    } else {
      const auto parts = components(stored);
      const auto name = last_name(table_dir);
      // Without a "./" prefix, a path that begins with the table's own name is relative to the
      // table's parent. For "/data/t", both "t/SUB" and "SUB" therefore give "/data/t/SUB".
      const bool names_table = !parts.empty() && name && parts.front() == *name;
      joined = join(names_table ? parent_of(table_dir) : std::string(table_dir), stored);
    }
  } else if (stored.starts_with('/')) {
    joined = std::string(stored);
  } else {
    joined = join(k == 1 ? parent_of(table_dir) : std::string(table_dir), stored);
  }
  return text::lossy_utf8(lexical_normalize(joined));
}

Result<std::string, std::string> subtable_within(std::string_view table_dir, std::string_view stored) {
  const std::string base = lexical_normalize(table_dir);
  const std::string resolved = resolve_subtable(stored, table_dir);
  // The trailing slash makes the comparison stop at a component boundary; otherwise "/data/t2"
  // would pass as being inside "/data/t".
  const std::string prefix = base.ends_with('/') ? base : base + "/";
  const auto refuse = [&] {
    return fail(fmt::format("subtable reference {} leads outside the table directory {}", text::quoted(stored),
                            text::quoted(table_dir)));
  };
  // The size test also refuses the directory itself, as when both sides are "/". An empty base,
  // which "." normalizes to, gives no prefix to compare with and is refused.
  if (base.empty() || resolved.size() <= prefix.size() || !resolved.starts_with(prefix)) return refuse();
  // A symbolic link inside the table could still lead out of it.
  std::string walked = base;
  for (std::string_view part : components(std::string_view(resolved).substr(prefix.size()))) {
    walked = join(walked, part);
    struct stat st;
    // lstat examines the link itself, where stat would follow it and hide it. Only components
    // below the table directory are tested, so the directory's own path may contain links.
    if (::lstat(walked.c_str(), &st) != 0) break;  // nothing further exists yet
    if (S_ISLNK(st.st_mode)) return refuse();
  }
  return resolved;
}

}  // namespace tavorine::json
