// The string functions of the function library. Lengths, positions and reversal count
// characters (Unicode scalar values), never bytes; case changes touch ASCII letters only.
#include <unicode/uchar.h>

#include <algorithm>

#include <fmt/format.h>

#include "taql/functions_internal.hpp"
#include "taql/pattern.hpp"
#include "text.hpp"

namespace tavorine::taql {

namespace {

// Byte offsets of the characters of a text, with the text's size as a final entry.
std::vector<std::size_t> char_starts(std::string_view text) {
  // Character k spans bytes starts[k] up to starts[k + 1], so there is one entry more than there
  // are characters: "aé" gives 0, 1, 3 and an empty text gives just 0.
  std::vector<std::size_t> starts;
  // A character takes at least one byte, so the byte count plus the final entry is enough room.
  starts.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size();) {
    starts.push_back(i);
    text::decode_utf8(text, i);
  }
  starts.push_back(text.size());
  return starts;
}

bool is_white_space(char32_t c) {
  // ASCII is settled here without asking ICU; the range from tab to carriage return also takes in
  // line feed, vertical tab and form feed.
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

TaqlOutcome<const std::string*> text_arg(std::string_view name, const TqValue& v) {
  // The result points into the argument itself, so it is valid only while that argument lives
  // unchanged.
  if (const auto* s = v.get_if<std::string>()) return s;
  return fail(eval_error(fmt::format("{} on non-string {}", name, value_text(v))));
}

// The functions that read a first text argument and ignore the rest.
TaqlOutcome<const std::string*> first_text(std::string_view name, const FnArgs& args) {
  if (args.empty()) TV_CHECK(arity(name, args, 1));
  return text_arg(name, args[0]);
}

TaqlOutcome<TqValue> fn_str(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  return stringify(args[0]);
}

TaqlOutcome<TqValue> fn_len(std::string_view name, FnArgs& args) {
  return char_count(*TV_TRY(first_text(name, args)));
}

TaqlOutcome<TqValue> fn_upper(std::string_view name, FnArgs& args) {
  return text::ascii_upper(*TV_TRY(first_text(name, args)));
}

TaqlOutcome<TqValue> fn_lower(std::string_view name, FnArgs& args) {
  return text::ascii_lower(*TV_TRY(first_text(name, args)));
}

TaqlOutcome<TqValue> fn_capitalize(std::string_view name, FnArgs& args) {
  std::string s = text::ascii_lower(*TV_TRY(first_text(name, args)));
  // Changing one byte is enough: a first character beyond ASCII starts with a byte that is no
  // ASCII letter and stays as it is.
  if (!s.empty()) s[0] = text::ascii_upper(s[0]);
  return s;
}

TaqlOutcome<TqValue> fn_sreverse(std::string_view name, FnArgs& args) {
  const std::string* s = TV_TRY(first_text(name, args));
  const std::vector<std::size_t> starts = char_starts(*s);
  std::string out;
  out.reserve(s->size());
  // Whole characters are copied from last to first, so the bytes within each keep their order:
  // "aé" appends bytes 1 to 2, then byte 0.
  for (std::size_t k = starts.size() - 1; k > 0; --k) out.append(*s, starts[k - 1], starts[k] - starts[k - 1]);
  return out;
}

template <int Mode>
TaqlOutcome<TqValue> fn_trim(std::string_view name, FnArgs& args) {
  TV_CHECK(arity_either(name, args, 1));
  const std::string* s = TV_TRY(text_arg(name, args[0]));
  // A missing set and an empty one both reach str_trim as an empty view, which there means white
  // space.
  const std::string* set = args.size() == 2 ? TV_TRY(text_arg(name, args[1])) : nullptr;
  return str_trim(*s, Mode, set ? std::string_view(*set) : std::string_view());
}

TaqlOutcome<std::int64_t> position_arg(std::string_view name, const TqValue& v, std::string_view which) {
  // A Bool counts as 0 or 1; a Float is refused even when its value is whole.
  if (const auto* i = v.get_if<std::int64_t>()) return *i;
  if (const auto* b = v.get_if<bool>()) return std::int64_t{*b};
  return fail(eval_error(fmt::format("{}: {} must be an integer", name, which)));
}

TaqlOutcome<TqValue> fn_substr(std::string_view name, FnArgs& args) {
  TV_CHECK(arity_either(name, args, 2));
  const std::string* s = TV_TRY(text_arg(name, args[0]));
  const std::int64_t start = TV_TRY(position_arg(name, args[1], "start"));
  std::optional<std::int64_t> end;
  if (args.size() == 3) end = TV_TRY(position_arg(name, args[2], "end"));
  return substr_of(*s, start, end);
}

TaqlOutcome<TqValue> fn_replace(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 3));
  const std::string* s = TV_TRY(text_arg(name, args[0]));
  const std::string* old = TV_TRY(text_arg(name, args[1]));
  const std::string* repl = TV_TRY(text_arg(name, args[2]));
  std::string out;
  // An empty search text matches everywhere without moving `from` forward, so the loop below would
  // never end. Here "ab" with "-" gives "-a-b-".
  if (old->empty()) {
    // New text before every character and at the end.
    const std::vector<std::size_t> starts = char_starts(*s);
    for (std::size_t k = 0; k + 1 < starts.size(); ++k) {
      out += *repl;
      out.append(*s, starts[k], starts[k + 1] - starts[k]);
    }
    return out + *repl;
  }
  std::size_t from = 0;
  // The search goes on in the source text just after each match, so inserted text is never
  // searched and matches do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
  for (std::size_t at = s->find(*old); at != std::string::npos; at = s->find(*old, from)) {
    out.append(*s, from, at - from);
    out += *repl;
    from = at + old->size();
  }
  out.append(*s, from);
  return out;
}

template <PatternKind Kind>
TaqlOutcome<TqValue> fn_pattern(std::string_view name, FnArgs& args) {
  TV_CHECK(arity(name, args, 1));
  auto* s = args[0].get_if<std::string>();
  if (!s) return fail(eval_error(fmt::format("{} expects a string pattern, got {}", name, value_text(args[0]))));
  // The pattern text is moved from, so the argument's string must not be relied on after this.
  return TqRegex{Kind, std::move(*s)};
}

}  // namespace

std::int64_t char_count(std::string_view text) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) text::decode_utf8(text, i);
  return n;
}

std::string str_trim(std::string_view text, int mode, std::string_view set) {
  // The set is compared by character, so a multi-byte character in it never matches part of
  // another.
  const std::u32string trimmable = chars_of(set);
  const auto is_trimmable = [&](char32_t c) {
    return trimmable.empty() ? is_white_space(c) : trimmable.find(c) != std::u32string::npos;
  };
  const std::vector<std::size_t> starts = char_starts(text);
  const auto char_at = [&](std::size_t k) {
    // decode_utf8 advances the offset it is given, hence the local copy.
    std::size_t i = starts[k];
    return text::decode_utf8(text, i);
  };
  std::size_t first = 0, last = starts.size() - 1;  // characters first..last-1 remain
  // Mode 2 trims the front only, 3 the end only, and any other value both. A text trimmed away
  // entirely leaves first equal to last, which gives an empty result.
  if (mode != 3) {
    while (first < last && is_trimmable(char_at(first))) ++first;
  }
  if (mode != 2) {
    while (last > first && is_trimmable(char_at(last - 1))) --last;
  }
  return std::string(text.substr(starts[first], starts[last] - starts[first]));
}

std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end) {
  const std::vector<std::size_t> starts = char_starts(text);
  const auto n = static_cast<std::int64_t>(starts.size() - 1);
  // Without this return, std::clamp below would get an upper bound of -1 under its lower bound of
  // 0, which is undefined.
  if (n == 0) return {};
  // Negative positions count from the end, then everything is clamped to a real character: for
  // "hello", -2 becomes 3, -9 becomes 0 and 9 becomes 4.
  const auto place = [n](std::int64_t p) { return std::clamp(p < 0 ? p + n : p, std::int64_t{0}, n - 1); };
  const std::int64_t from = place(start);
  // The end is inclusive: "hello" from 1 to -2 is characters 1 to 3, "ell".
  const std::int64_t to = end ? place(*end) : n - 1;
  if (to < from) return {};
  // `to` is at most n - 1, so the entry after it exists; for the last character it is the text's
  // size.
  const std::size_t b = starts[static_cast<std::size_t>(from)], e = starts[static_cast<std::size_t>(to) + 1];
  return std::string(text.substr(b, e - b));
}

void add_string_functions(FunctionTable& t) {
  t["STR"] = t["STRING"] = fn_str;
  t["LEN"] = t["STRLENGTH"] = fn_len;
  t["UPPER"] = t["UPCASE"] = t["TOUPPER"] = t["TO_UPPER"] = fn_upper;
  t["LOWER"] = t["DOWNCASE"] = t["TOLOWER"] = t["TO_LOWER"] = fn_lower;
  t["CAPITALIZE"] = fn_capitalize;
  t["SREVERSE"] = t["REVERSESTRING"] = fn_sreverse;
  // These numbers are the modes that str_trim tests for, so the two must change together.
  t["TRIM"] = fn_trim<1>;
  t["LTRIM"] = fn_trim<2>;
  t["RTRIM"] = fn_trim<3>;
  t["SUBSTR"] = t["SUBSTRING"] = fn_substr;
  t["REPLACE"] = fn_replace;
  t["REGEX"] = fn_pattern<PatternKind::Regex>;
  t["PATTERN"] = fn_pattern<PatternKind::Pattern>;
  t["SQLPATTERN"] = fn_pattern<PatternKind::SqlPattern>;
}

}  // namespace tavorine::taql
