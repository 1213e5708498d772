#include "taql/pattern.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <numeric>

#include <unicode/ustring.h>

#include "text.hpp"

namespace tavorine::taql {

std::u32string chars_of(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) out.push_back(text::decode_utf8(utf8, i));
  return out;
}

// ---------------------------------------------------------------------------------------
// Regular-expression parsing

namespace {

const std::string kTrailing = "regex: trailing \\";
const std::string kTooComplex = "regex: pattern too complex";

RNode simple(RNode::Kind kind, char32_t ch = 0) {
  RNode n;
  n.kind = kind;
  n.ch = ch;
  return n;
}

}  // namespace

Result<std::vector<RNode>, std::string> RParse::parse_alt() {
  if (depth_++ > kMaxRegexNesting) return fail(std::string("regex: pattern nested too deeply"));
  std::vector<RNode> list = TV_TRY(parse_seq());
  while (!at_end() && pattern_[pos_] == U'|') {
    ++pos_;
    std::vector<RNode> right = TV_TRY(parse_seq());
    RNode alt = simple(RNode::Kind::Alt);
    alt.list = std::move(list);
    alt.right = std::move(right);
    list.clear();
    list.push_back(std::move(alt));
  }
  --depth_;
  return list;
}

Result<RNode, std::string> RParse::parse_class() {
  RNode node = simple(RNode::Kind::Class);
  if (!at_end() && pattern_[pos_] == U'^') {
    node.negated = true;
    ++pos_;
  }
  while (true) {
    if (at_end()) return fail(std::string("regex: unterminated [...]"));
    char32_t c = pattern_[pos_++];
    if (c == U']') return node;
    if (c == U'\\') {
      if (at_end()) return fail(kTrailing);
      c = pattern_[pos_++];
    }
    if (pos_ + 1 < pattern_.size() && pattern_[pos_] == U'-' && pattern_[pos_ + 1] != U']') {
      node.ranges.push_back({c, pattern_[pos_ + 1]});
      pos_ += 2;
    } else {
      node.ranges.push_back({c, c});
    }
  }
}

Result<std::vector<RNode>, std::string> RParse::parse_seq() {
  std::vector<RNode> list;
  while (!at_end()) {
    const char32_t c = pattern_[pos_];
    if (c == U'|' || c == U')') break;
    ++pos_;
    RNode atom;
    switch (c) {
      case U'$': atom = simple(RNode::Kind::End); break;
      case U'^': atom = simple(RNode::Kind::Start); break;
      case U'.': atom = simple(RNode::Kind::Any); break;
      case U'\\':
        if (at_end()) return fail(kTrailing);
        atom = simple(RNode::Kind::Char, pattern_[pos_++]);
        break;
      case U'(': {
        std::vector<RNode> inner = TV_TRY(parse_alt());
        if (at_end() || pattern_[pos_] != U')') return fail(std::string("regex: missing ')'"));
        ++pos_;
        atom = simple(RNode::Kind::Group);
        atom.list = std::move(inner);
        break;
      }
      case U'[': atom = TV_TRY(parse_class()); break;
      default: atom = simple(RNode::Kind::Char, c); break;
    }
    if (!at_end() && (pattern_[pos_] == U'?' || pattern_[pos_] == U'+' || pattern_[pos_] == U'*')) {
      const char32_t q = pattern_[pos_++];
      if (++repeats_ > kMaxRegexRepeats) return fail(kTooComplex);
      RNode rep = simple(q == U'?' ? RNode::Kind::Opt : q == U'+' ? RNode::Kind::Plus : RNode::Kind::Star);
      rep.list.push_back(std::move(atom));
      atom = std::move(rep);
    }
    list.push_back(std::move(atom));
  }
  return list;
}

Result<std::vector<RNode>, std::string> compile_regex(std::string_view pattern) {
  RParse parser(chars_of(pattern));
  std::vector<RNode> list = TV_TRY(parser.parse_alt());
  if (!parser.at_end()) return fail("invalid regex pattern " + text::quoted(pattern));
  return list;
}

// ---------------------------------------------------------------------------------------
// Regular-expression matching

namespace {

bool in_class(const RNode& node, char32_t c) {
  bool in = false;
  for (const RRange& r : node.ranges) {
    if (r.low <= c && c <= r.high) {
      in = true;
      break;
    }
  }
  return in != node.negated;
}

// The matcher over one text: the positions where a pattern can end, from the positions
// where it may begin. Every way of matching is followed at once, so groups and
// alternatives are tried in full ((a|ab)c matches abc, (a*)a matches aa), and the work
// grows with the text times the pattern, never exponentially: a repetition goes on from
// each position at most once.
class Matcher {
 public:
  // Positions ascending, without repeats.
  using Positions = std::vector<std::size_t>;

  explicit Matcher(std::u32string_view text) : text_(text) {}

  Positions seq(std::span<const RNode> list, Positions from) {
    for (const RNode& item : list) {
      if (from.empty()) break;
      from = node(item, from);
    }
    return from;
  }

  Positions node(const RNode& item, const Positions& from) {
    const std::u32string_view text = text_;
    const std::size_t n = text.size();
    Positions out;
    const auto step = [&](auto&& takes) {
      for (const std::size_t p : from) {
        if (p < n && takes(text[p])) out.push_back(p + 1);
      }
      return out;
    };
    switch (item.kind) {
      case RNode::Kind::Char: return step([&](char32_t c) { return c == item.ch; });
      case RNode::Kind::Any: return step([](char32_t) { return true; });
      case RNode::Kind::Class: return step([&](char32_t c) { return in_class(item, c); });
      case RNode::Kind::Start:
        if (!from.empty() && from.front() == 0) out.push_back(0);
        return out;
      case RNode::Kind::End:
        if (!from.empty() && from.back() == n) out.push_back(n);
        return out;
      case RNode::Kind::Group: return seq(item.list, from);
      case RNode::Kind::Alt: return joined(seq(item.list, from), seq(item.right, from));
      case RNode::Kind::Opt: return joined(from, node(item.list.front(), from));
      case RNode::Kind::Star: return repeated(item.list.front(), from);
      case RNode::Kind::Plus: return repeated(item.list.front(), node(item.list.front(), from));
    }
    return out;
  }

 private:
  static Positions joined(const Positions& a, const Positions& b) {
    Positions out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
  }

  // The positions reached by taking the operand any number of times (none included)
  // from `from`; each round goes on only from the positions it reached first.
  Positions repeated(const RNode& operand, Positions from) {
    // One mark per position for each depth of nested repetition, kept between calls
    // and cleared of the marks a call made before it returns.
    if (seen_.size() <= depth_) seen_.emplace_back(text_.size() + 1, false);
    std::vector<bool>& seen = seen_[depth_];
    ++depth_;
    Positions reached;
    for (const std::size_t p : from) {
      seen[p] = true;
      reached.push_back(p);
    }
    while (!from.empty()) {
      Positions next;
      for (const std::size_t p : node(operand, from)) {
        if (seen[p]) continue;
        seen[p] = true;
        reached.push_back(p);
        next.push_back(p);
      }
      from = std::move(next);
    }
    --depth_;
    for (const std::size_t p : reached) seen[p] = false;
    std::sort(reached.begin(), reached.end());
    return reached;
  }

  std::u32string_view text_;
  std::deque<std::vector<bool>> seen_;  // a deque: growing it moves no mark a caller holds
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<std::size_t> rmatch_seq(std::span<const RNode> list, std::u32string_view text, std::size_t p) {
  if (p > text.size()) return std::nullopt;
  const Matcher::Positions ends = Matcher(text).seq(list, {p});
  if (ends.empty()) return std::nullopt;
  return ends.back();
}

std::optional<std::size_t> rmatch_node(const RNode& node, std::u32string_view text, std::size_t p) {
  return rmatch_seq(std::span<const RNode>(&node, 1), text, p);
}

bool regex_search(std::span<const RNode> list, std::u32string_view text) {
  // Every start position at once: a match may begin anywhere.
  Matcher::Positions starts(text.size() + 1);
  std::iota(starts.begin(), starts.end(), std::size_t{0});
  return !Matcher(text).seq(list, std::move(starts)).empty();
}

// ---------------------------------------------------------------------------------------
// Wildcard matching

namespace {

// Whether the whole text of n characters, char_at(i) the i-th, matches the tokens. Row i
// of the programme says which token prefixes match the first i characters; only the
// previous row is kept, in `prev` and `cur`.
template <class CharAt>
bool wildcard_rows(std::size_t n, const CharAt& char_at, const std::vector<WildTok>& q, std::vector<std::uint8_t>& prev,
                   std::vector<std::uint8_t>& cur) {
  const std::size_t m = q.size();
  prev.assign(m + 1, 0);
  cur.assign(m + 1, 0);
  prev[0] = 1;
  for (std::size_t j = 0; j < m; ++j) prev[j + 1] = q[j].kind == WildTok::Kind::Run && prev[j];
  for (std::size_t i = 1; i <= n; ++i) {
    const char32_t c = char_at(i - 1);
    cur[0] = 0;
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
      std::uint8_t v;
      switch (q[j].kind) {
        case WildTok::Kind::One: v = prev[j]; break;
        case WildTok::Kind::Run: v = cur[j] || prev[j + 1]; break;
        default: v = prev[j] && q[j].ch == c; break;
      }
      cur[j + 1] = v;
      any = any || v;
    }
    if (!any) return false;  // no prefix matches; none can later
    prev.swap(cur);
  }
  return prev[m] != 0;
}

bool wildcard_match(std::u32string_view t, const std::vector<WildTok>& q) {
  std::vector<std::uint8_t> prev, cur;
  return wildcard_rows(t.size(), [&](std::size_t i) { return t[i]; }, q, prev, cur);
}

// Full Unicode lower-casing of the characters (one may become several).
std::u32string lower(const std::u32string& s) {
  UErrorCode status = U_ZERO_ERROR;
  std::int32_t len16 = 0;
  u_strFromUTF32(nullptr, 0, &len16, reinterpret_cast<const UChar32*>(s.data()), static_cast<int32_t>(s.size()),
                 &status);
  status = U_ZERO_ERROR;
  std::u16string utf16(static_cast<std::size_t>(len16), u'\0');
  u_strFromUTF32(reinterpret_cast<UChar*>(utf16.data()), len16, nullptr, reinterpret_cast<const UChar32*>(s.data()),
                 static_cast<int32_t>(s.size()), &status);
  if (U_FAILURE(status)) return s;
  status = U_ZERO_ERROR;
  const std::int32_t lower_len =
      u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(utf16.data()), len16, "", &status);
  status = U_ZERO_ERROR;
  std::u16string lowered(static_cast<std::size_t>(lower_len), u'\0');
  u_strToLower(reinterpret_cast<UChar*>(lowered.data()), lower_len, reinterpret_cast<const UChar*>(utf16.data()),
               len16, "", &status);
  if (U_FAILURE(status)) return s;
  std::u32string out;
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char32_t c = lowered[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < lowered.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (lowered[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

std::vector<WildTok> file_pattern_tokens(std::string_view pattern) {
  std::vector<WildTok> q;
  for (const char32_t c : chars_of(pattern)) {
    q.push_back(c == U'*'   ? WildTok{WildTok::Kind::Run}
                : c == U'?' ? WildTok{WildTok::Kind::One}
                            : WildTok{WildTok::Kind::Lit, c});
  }
  return q;
}

// The tokens of an SQL LIKE pattern of characters (lower-cased first for ILIKE).
std::vector<WildTok> like_tokens(const std::u32string& p) {
  std::vector<WildTok> q;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char32_t c = p[i];
    if (c == U'\\' && i + 1 < p.size()) {
      q.push_back({WildTok::Kind::Lit, p[++i]});
    } else if (c == U'%') {
      q.push_back({WildTok::Kind::Run});
    } else if (c == U'_') {
      q.push_back({WildTok::Kind::One});
    } else {
      q.push_back({WildTok::Kind::Lit, c});
    }
  }
  return q;
}

}  // namespace

bool file_pattern_match(std::string_view text, std::string_view pattern) {
  return wildcard_match(chars_of(text), file_pattern_tokens(pattern));
}

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
  std::u32string t = chars_of(text);
  std::u32string p = chars_of(pattern);
  if (case_insensitive) {
    t = lower(t);
    p = lower(p);
  }
  return wildcard_match(t, like_tokens(p));
}

// ---------------------------------------------------------------------------------------
// Patterns compiled once

namespace {

void finish_wildcards(std::vector<WildTok>& tokens, bool& ascii, std::optional<std::vector<std::string>>& pieces) {
  ascii = std::all_of(tokens.begin(), tokens.end(),
                      [](const WildTok& t) { return t.kind != WildTok::Kind::Lit || t.ch < 0x80; });
  if (!ascii || std::any_of(tokens.begin(), tokens.end(), [](const WildTok& t) { return t.kind == WildTok::Kind::One; })) {
    return;
  }
  pieces.emplace(1);
  for (const WildTok& t : tokens) {
    if (t.kind == WildTok::Kind::Run) {
      pieces->emplace_back();
    } else {
      pieces->back().push_back(static_cast<char>(t.ch));
    }
  }
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The wildcard tokens that match a text wherever the regular expression finds a match in
// it, for an expression of literals, "." and ".*" (".+"), optionally anchored by "^" and
// "$": a search is then a whole-text match with a run at each end not anchored. Nothing
// for any other expression. A literal prefix ("^ab.*") thus takes the road of LIKE 'ab%'.
std::optional<std::vector<WildTok>> regex_wildcards(std::span<const RNode> list) {
  std::vector<WildTok> q;
  const auto run = [&q] {
    if (q.empty() || q.back().kind != WildTok::Kind::Run) q.push_back({WildTok::Kind::Run});
  };
  std::size_t begin = 0;
  std::size_t end = list.size();
  if (begin < end && list[begin].kind == RNode::Kind::Start) {
    ++begin;
  } else {
    run();
  }
  const bool anchored_end = begin < end && list[end - 1].kind == RNode::Kind::End;
  if (anchored_end) --end;
  for (std::size_t i = begin; i < end; ++i) {
    const RNode& node = list[i];
    const bool any_operand = !node.list.empty() && node.list.front().kind == RNode::Kind::Any;
    switch (node.kind) {
      case RNode::Kind::Char: q.push_back({WildTok::Kind::Lit, node.ch}); break;
      case RNode::Kind::Any: q.push_back({WildTok::Kind::One}); break;
      case RNode::Kind::Star:
        if (!any_operand) return std::nullopt;
        run();
        break;
      case RNode::Kind::Plus:
        if (!any_operand) return std::nullopt;
        q.push_back({WildTok::Kind::One});
        run();
        break;
      default: return std::nullopt;
    }
  }
  if (!anchored_end) run();
  return q;
}

}  // namespace

Result<TextMatcher, std::string> TextMatcher::like(std::string_view pattern, bool case_insensitive) {
  TextMatcher m;
  m.kind_ = PatternKind::SqlPattern;
  m.case_insensitive_ = case_insensitive;
  m.pattern_ = pattern;
  const std::u32string p = chars_of(pattern);
  m.tokens_ = like_tokens(case_insensitive ? lower(p) : p);
  finish_wildcards(m.tokens_, m.ascii_tokens_, m.pieces_);
  // Lower-cased pieces meet ASCII texts lower-cased as they are compared.
  if (case_insensitive) m.pieces_.reset();
  return m;
}

Result<TextMatcher, std::string> TextMatcher::of_kind(PatternKind kind, std::string_view pattern) {
  if (kind == PatternKind::SqlPattern) return like(pattern, false);
  TextMatcher m;
  m.kind_ = kind;
  m.pattern_ = pattern;
  if (kind == PatternKind::Regex) {
    auto list = compile_regex(pattern);
    if (!list) return fail(std::move(list).error());
    m.regex_ = std::move(*list);
    if (auto tokens = regex_wildcards(m.regex_)) {
      m.tokens_ = std::move(*tokens);
      finish_wildcards(m.tokens_, m.ascii_tokens_, m.pieces_);
      m.regex_wildcards_ = m.ascii_tokens_;
    }
    return m;
  }
  m.tokens_ = file_pattern_tokens(pattern);
  finish_wildcards(m.tokens_, m.ascii_tokens_, m.pieces_);
  return m;
}

namespace {

// Whether `text` holds `piece` at `at`. Pieces are mostly a few bytes: compared in line,
// where a library compare would cost a call per text.
bool piece_at(std::string_view text, std::size_t at, std::string_view piece) {
  if (text.size() < at || text.size() - at < piece.size()) return false;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (text[at + i] != piece[i]) return false;
  }
  return true;
}

}  // namespace

bool TextMatcher::matches(std::string_view text) { return matches(text, text::is_ascii(text)); }

bool TextMatcher::matches(std::string_view text, bool ascii) {
  if (kind_ == PatternKind::Regex && !(ascii && regex_wildcards_)) {
    if (!ascii) return regex_search(regex_, chars_of(text));
    chars_.assign(text.begin(), text.end());
    return regex_search(regex_, chars_);
  }
  if (kind_ != PatternKind::Regex && (!ascii || !ascii_tokens_)) {
    return kind_ == PatternKind::Pattern ? file_pattern_match(text, pattern_) : sql_like(text, pattern_, case_insensitive_);
  }
  if (!pieces_) return wildcard_bytes(text);
  // Literals and runs: the first piece starts the text, the last ends it, and each one
  // between is found after the one before.
  const std::vector<std::string>& p = *pieces_;
  if (p.size() == 1) return text.size() == p[0].size() && piece_at(text, 0, p[0]);
  if (!piece_at(text, 0, p[0])) return false;
  std::size_t at = p[0].size();
  for (std::size_t i = 1; i + 1 < p.size(); ++i) {
    const std::size_t found = text.find(p[i], at);
    if (found == std::string_view::npos) return false;
    at = found + p[i].size();
  }
  return text.size() - at >= p.back().size() && piece_at(text, text.size() - p.back().size(), p.back());
}

// The programme of `wildcard_match` over the bytes of an ASCII text, in kept rows.
bool TextMatcher::wildcard_bytes(std::string_view t) {
  const auto byte = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(case_insensitive_ ? ascii_lower(t[i]) : t[i]));
  };
  return wildcard_rows(t.size(), byte, tokens_, prev_, cur_);
}

}  // namespace tavorine::taql
