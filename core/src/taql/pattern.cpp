#include "taql/pattern.hpp"

#include <unordered_map>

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
      rep.slot = static_cast<std::uint32_t>(repeats_ - 1);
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

// The matcher over one text, with the memory of what followed each repetition: a table
// of every (repetition, position) when that is small, else only the pairs met.
class Matcher {
 public:
  Matcher(std::u32string_view text, std::size_t slots, bool remember) : text_(text), remember_(remember) {
    const std::size_t positions = text.size() + 1;
    if (remember && slots != 0 && positions <= kMaxRegexMemo / slots) dense_.assign(slots * positions, kUnknown);
  }

  std::optional<std::size_t> seq(std::span<const RNode> list, std::size_t p);
  std::optional<std::size_t> node(const RNode& node, std::size_t p);

 private:
  static constexpr std::int64_t kUnknown = -2;
  static constexpr std::int64_t kNone = -1;

  // The end positions of the operand matched again and again from p, in order. A round
  // that ends where it began ends the repetition: repeating it would find nothing new.
  std::vector<std::size_t> repeat_ends(const RNode& operand, std::size_t p) {
    std::vector<std::size_t> ends;
    std::size_t q = p;
    while (const auto r = node(operand, q)) {
      ends.push_back(*r);
      if (*r == q) break;
      q = *r;
    }
    return ends;
  }

  // The rest of a list after the repetition `rep`, matched at p.
  std::optional<std::size_t> after(const RNode& rep, std::span<const RNode> rest, std::size_t p) {
    if (!remember_) return seq(rest, p);
    const std::size_t key = rep.slot * (text_.size() + 1) + p;
    std::int64_t* known = nullptr;
    if (!dense_.empty()) {
      known = &dense_[key];
    } else if (const auto it = sparse_.find(key); it != sparse_.end()) {
      known = &it->second;
    }
    if (known == nullptr || *known == kUnknown) {
      const auto r = seq(rest, p);
      const std::int64_t value = r ? static_cast<std::int64_t>(*r) : kNone;
      // The sparse table may have rehashed meanwhile: look the entry up again.
      if (!dense_.empty()) {
        dense_[key] = value;
      } else {
        sparse_[key] = value;
      }
      return r;
    }
    if (*known == kNone) return std::nullopt;
    return static_cast<std::size_t>(*known);
  }

  std::u32string_view text_;
  bool remember_;
  std::vector<std::int64_t> dense_;
  std::unordered_map<std::size_t, std::int64_t> sparse_;
};

std::optional<std::size_t> Matcher::seq(std::span<const RNode> list, std::size_t p) {
  const std::u32string_view text = text_;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const RNode& item = list[i];
    const std::span<const RNode> rest = list.subspan(i + 1);
    switch (item.kind) {
      case RNode::Kind::Char:
        if (p >= n || text[p] != item.ch) return std::nullopt;
        ++p;
        break;
      case RNode::Kind::Any:
        if (p >= n) return std::nullopt;
        ++p;
        break;
      case RNode::Kind::Start:
        if (p != 0) return std::nullopt;
        break;
      case RNode::Kind::End:
        if (p != n) return std::nullopt;
        break;
      case RNode::Kind::Class:
        if (p >= n || !in_class(item, text[p])) return std::nullopt;
        ++p;
        break;
      case RNode::Kind::Star:
      case RNode::Kind::Plus: {
        const std::vector<std::size_t> ends = repeat_ends(item.list.front(), p);
        for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
          if (const auto r = after(item, rest, *it)) return r;
        }
        if (item.kind == RNode::Kind::Plus) return std::nullopt;
        return after(item, rest, p);
      }
      case RNode::Kind::Opt: {
        if (const auto once = node(item.list.front(), p)) {
          if (const auto r = after(item, rest, *once)) return r;
        }
        return after(item, rest, p);
      }
      case RNode::Kind::Group:
      case RNode::Kind::Alt: {
        const auto r = node(item, p);
        if (!r) return std::nullopt;
        p = *r;
        break;
      }
    }
  }
  return p;
}

std::optional<std::size_t> Matcher::node(const RNode& item, std::size_t p) {
  switch (item.kind) {
    case RNode::Kind::Char:
    case RNode::Kind::Any:
    case RNode::Kind::Start:
    case RNode::Kind::End:
    case RNode::Kind::Class: return seq(std::span<const RNode>(&item, 1), p);
    case RNode::Kind::Star:
    case RNode::Kind::Plus:
    case RNode::Kind::Opt: {
      // Alone, a repetition takes its operand as often as it can and always succeeds.
      const std::vector<std::size_t> ends = repeat_ends(item.list.front(), p);
      if (ends.empty()) return p;
      return item.kind == RNode::Kind::Opt ? ends.front() : ends.back();
    }
    case RNode::Kind::Group: return seq(item.list, p);
    case RNode::Kind::Alt: {
      if (const auto r = seq(item.list, p)) return r;
      return seq(item.right, p);
    }
  }
  return std::nullopt;
}

// The number of repetition slots in a compiled list.
std::size_t slots_of(std::span<const RNode> list) {
  std::size_t slots = 0;
  for (const RNode& n : list) {
    if (n.kind == RNode::Kind::Star || n.kind == RNode::Kind::Plus || n.kind == RNode::Kind::Opt) {
      slots = std::max<std::size_t>(slots, n.slot + 1);
    }
    slots = std::max({slots, slots_of(n.list), slots_of(n.right)});
  }
  return slots;
}

}  // namespace

std::optional<std::size_t> rmatch_seq(std::span<const RNode> list, std::u32string_view text, std::size_t p) {
  return Matcher(text, 0, false).seq(list, p);
}

std::optional<std::size_t> rmatch_node(const RNode& node, std::u32string_view text, std::size_t p) {
  return Matcher(text, 0, false).node(node, p);
}

bool regex_search(std::span<const RNode> list, std::u32string_view text) {
  Matcher matcher(text, slots_of(list), true);
  const std::size_t last = !list.empty() && list.front().kind == RNode::Kind::Start ? 0 : text.size();
  for (std::size_t start = 0; start <= last; ++start) {
    if (matcher.seq(list, start)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------
// Wildcard matching

namespace {

// A wildcard pattern element: any run, any one character, or a literal.
struct WildTok {
  enum class Kind : std::uint8_t { Run, One, Lit };
  Kind kind;
  char32_t ch = 0;
};

// Whether the whole text matches the tokens. Row i of the programme says which token
// prefixes match the first i characters; only the previous row is kept.
bool wildcard_match(std::u32string_view t, const std::vector<WildTok>& q) {
  const std::size_t m = q.size();
  std::vector<std::uint8_t> prev(m + 1, 0), cur(m + 1, 0);
  prev[0] = 1;
  for (std::size_t j = 0; j < m; ++j) prev[j + 1] = q[j].kind == WildTok::Kind::Run && prev[j];
  for (std::size_t i = 1; i <= t.size(); ++i) {
    cur[0] = 0;
    bool any = false;
    for (std::size_t j = 0; j < m; ++j) {
      std::uint8_t v;
      switch (q[j].kind) {
        case WildTok::Kind::One: v = prev[j]; break;
        case WildTok::Kind::Run: v = cur[j] || prev[j + 1]; break;
        default: v = prev[j] && q[j].ch == t[i - 1]; break;
      }
      cur[j + 1] = v;
      any = any || v;
    }
    if (!any) return false;  // no prefix matches; none can later
    prev.swap(cur);
  }
  return prev[m] != 0;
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

}  // namespace

bool file_pattern_match(std::string_view text, std::string_view pattern) {
  std::vector<WildTok> q;
  for (const char32_t c : chars_of(pattern)) {
    q.push_back(c == U'*'   ? WildTok{WildTok::Kind::Run}
                : c == U'?' ? WildTok{WildTok::Kind::One}
                            : WildTok{WildTok::Kind::Lit, c});
  }
  return wildcard_match(chars_of(text), q);
}

bool sql_like(std::string_view text, std::string_view pattern, bool case_insensitive) {
  std::u32string t = chars_of(text);
  std::u32string p = chars_of(pattern);
  if (case_insensitive) {
    t = lower(t);
    p = lower(p);
  }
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
  return wildcard_match(t, q);
}

}  // namespace tavorine::taql
