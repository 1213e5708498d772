// FITS cards, the primary header and its checks, and the decoding of the raster.
#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "images/images.hpp"
#include "images/saturate.hpp"
#include "panic.hpp"
#include "text.hpp"
#include "values/byte_order.hpp"

namespace tavorine::images::fits {

namespace {

constexpr std::string_view kSimplePrefix = "SIMPLE  =";

bool is_white(std::string_view text, std::size_t i, std::size_t& next) {
  next = i;
  const char32_t c = text::decode_utf8(text, next);
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

// `text` (valid UTF-8) without Unicode white space at the chosen ends.
std::string_view trim(std::string_view text, bool front, bool back) {
  std::size_t begin = 0, end = text.size(), next = 0;
  if (front) {
    while (begin < end && is_white(text, begin, next)) begin = next;
  }
  if (back) {
    // Scan forward remembering where the last non-white code point ended.
    std::size_t last_end = begin;
    for (std::size_t i = begin; i < end; i = next) {
      if (!is_white(text, i, next)) last_end = next;
    }
    end = last_end;
  }
  return text.substr(begin, end - begin);
}

std::string decoded(std::span<const std::uint8_t> bytes) {
  return text::lossy_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal floating point: optional sign, digits with an optional point (at least one
// digit), optional exponent with optional sign and at least one digit.
bool is_decimal_float(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!all_digits(s.substr(i))) return false;
    i = s.size();
  }
  return i == s.size();
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  const bool plus = s.starts_with('+');
  if (plus) s.remove_prefix(1);
  const std::string_view digits = !plus && s.starts_with('-') ? s.substr(1) : s;
  if (!all_digits(digits)) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The string after an opening quote: '' stands for one quote, the next lone quote or the
// end of the text ends it; trailing white space is dropped, leading kept.
std::string quoted_string(std::string_view rest) {
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '\'') {
      if (i + 1 < rest.size() && rest[i + 1] == '\'') {
        out.push_back('\'');
        ++i;
        continue;
      }
      break;
    }
    out.push_back(rest[i]);
  }
  return std::string(trim(out, false, true));
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

template <class Stored, class Out>
void decode_floats(const std::uint8_t* in, std::span<Out> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = byte_order::load_big<Stored>(in + i * sizeof(Stored));
}

// value * BSCALE + BZERO, product first (the sources build without contraction); the
// BLANK value (when the header has one in the element's range) becomes NaN.
template <class Stored>
void decode_scaled(const std::uint8_t* in, std::span<double> out, double bscale, double bzero,
                   std::optional<std::int64_t> blank) {
  const bool has_blank = blank && *blank >= std::numeric_limits<Stored>::min() &&
                         *blank <= std::numeric_limits<Stored>::max();
  const auto blank_value = has_blank ? static_cast<Stored>(*blank) : Stored{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const Stored stored = byte_order::load_big<Stored>(in + i * sizeof(Stored));
    const double product = static_cast<double>(stored) * bscale;
    out[i] = has_blank && stored == blank_value ? std::numeric_limits<double>::quiet_NaN() : product + bzero;
  }
}

// The same for IEEE elements, which the standard scales as it scales integers.
template <class Stored>
void decode_scaled_floats(const std::uint8_t* in, std::span<double> out, double bscale, double bzero) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double product = static_cast<double>(byte_order::load_big<Stored>(in + i * sizeof(Stored))) * bscale;
    out[i] = product + bzero;
  }
}

// Maps the pages of a region of the file in one call before it is decoded, rather than
// one fault at a time; a kernel without the advice simply faults them in as read.
void prefault(std::span<const std::uint8_t> region) {
  if (region.empty()) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(region.data());
  const std::uintptr_t aligned = start - start % page;
  (void)::madvise(reinterpret_cast<void*>(aligned), region.size() + (start - aligned), MADV_POPULATE_READ);
}

// The decoded element count must equal the raster's.
Status<FitsError> check_count(const FitsLayout& layout, std::span<const std::uint8_t> data,
                              std::string_view path) {
  const std::uint64_t decoded = data.size() / layout.element_bytes();
  if (decoded != layout.pixel_count()) {
    return fail(FitsError::data(path, fmt::format("decoded {} pixels, expected {}", decoded,
                                                  layout.pixel_count())));
  }
  return {};
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------

FitsError FitsError::not_fits(std::string_view path, std::string_view reason) {
  return {Kind::NotFits, std::string(path), std::string(reason), 0};
}
FitsError FitsError::io(std::string_view path, std::string_view os_text) {
  return {Kind::Io, std::string(path), std::string(os_text), 0};
}
FitsError FitsError::malformed_card(std::string_view path, std::uint64_t byte, std::string message) {
  return {Kind::MalformedCard, std::string(path), std::move(message), byte};
}
FitsError FitsError::unsupported(std::string_view path, std::string feature) {
  return {Kind::Unsupported, std::string(path), std::move(feature), 0};
}
FitsError FitsError::data(std::string_view path, std::string text) {
  return {Kind::Data, std::string(path), std::move(text), 0};
}
FitsError FitsError::data_region(std::string_view path, std::uint64_t offset,
                                 std::optional<std::uint64_t> end, std::uint64_t file_length) {
  return data(path, fmt::format("data region {}..{} exceeds file length {}", offset,
                                end.value_or(std::numeric_limits<std::uint64_t>::max()), file_length));
}

FitsError FitsError::keyword(std::string_view path, std::string_view keyword, std::string why) {
  return {Kind::Keyword, std::string(path), fmt::format("invalid {}: {}", keyword, why), 0};
}

std::string FitsError::message() const {
  const std::string shown = text::lossy_utf8(path);
  switch (kind) {
    case Kind::NotFits: return fmt::format("{}: not a FITS file ({})", shown, detail);
    case Kind::MalformedCard: return fmt::format("{}: malformed card at byte {}: {}", shown, byte, detail);
    case Kind::Unsupported: return fmt::format("{}: unsupported FITS feature: {}", shown, detail);
    case Kind::Io:
    case Kind::Keyword:
    case Kind::Data: return fmt::format("{}: {}", shown, detail);
  }
  return {};
}

// ---- cards ----------------------------------------------------------------------------

namespace {

// Whether a keyword is one the image reads: the structure, the scaling, the brightness
// unit, beam and names, and the world-coordinate keywords (with an axis number, or the
// matrix's i_j, or the older iiijjj).
bool read_by_images(std::string_view keyword) {
  static constexpr std::string_view kWhole[] = {
      "SIMPLE",  "BITPIX",   "NAXIS",    "PCOUNT",  "GCOUNT",  "GROUPS",  "XTENSION", "BSCALE",  "BZERO",
      "BLANK",   "BUNIT",    "BMAJ",     "BMIN",    "BPA",     "OBJECT",  "TELESCOP", "LONPOLE", "LATPOLE",
      "RADESYS", "RADECSYS", "EQUINOX",  "EPOCH",   "RESTFRQ", "RESTFREQ", "RESTWAV", "SPECSYS", "WCSAXES",
      "A_ORDER", "B_ORDER",  "AP_ORDER", "BP_ORDER"};
  for (const std::string_view w : kWhole) {
    if (keyword == w) return true;
  }
  static constexpr std::string_view kNumbered[] = {"NAXIS", "CTYPE", "CRVAL", "CRPIX", "CDELT", "CUNIT", "CROTA",
                                                   "PC",    "CD",    "PV",    "PS",    "AP_",   "BP_",   "A_",
                                                   "B_"};
  for (const std::string_view prefix : kNumbered) {
    if (!keyword.starts_with(prefix) || keyword.size() == prefix.size()) continue;
    const std::string_view rest = keyword.substr(prefix.size());
    if (rest.find_first_not_of("0123456789_") == std::string_view::npos) return true;
  }
  return false;
}

// An unquoted value as written: cut at its comment, white space dropped at both ends.
std::string_view unquoted_text(std::string_view value) { return trim(value.substr(0, value.find('/')), true, true); }

// The keywords whose damaged value would misplace the data or misread its values: a
// header whose structure cannot be read is refused, never guessed.
bool structural(std::string_view keyword) {
  for (const std::string_view w : {"SIMPLE", "BITPIX", "NAXIS", "PCOUNT", "GCOUNT", "GROUPS", "XTENSION", "BSCALE",
                                   "BZERO", "BLANK"}) {
    if (keyword == w) return true;
  }
  return keyword.starts_with("NAXIS") && keyword.find_first_not_of("0123456789", 5) == std::string_view::npos;
}

// Whether a keyword the image reads holds text (a name, a unit, a frame).
bool holds_text(std::string_view keyword) {
  for (const std::string_view w : {"OBJECT", "TELESCOP", "BUNIT", "SPECSYS", "RADESYS", "RADECSYS"}) {
    if (keyword == w) return true;
  }
  for (const std::string_view prefix : {"CTYPE", "CUNIT", "PS"}) {
    if (keyword.starts_with(prefix) && keyword.size() > prefix.size() &&
        keyword.find_first_not_of("0123456789_", prefix.size()) == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A card the image reads whose value is not what its keyword takes, as other readers
// take it: unquoted text (EQUINOX = J2000, OBJECT = M31) and a number or logical where
// text belongs (OBJECT = 31) become the text as written, with a warning; text where a
// number belongs is left for the readers to pass over, with a warning. Nothing for a
// card whose value fits.
std::optional<std::string> read_as_text(Card& card, std::span<const std::uint8_t> bytes,
                                        const std::optional<CardError>& error) {
  const std::string field = decoded(bytes.subspan(9));
  const std::string text(unquoted_text(trim(field, true, true)));
  if (error) {
    card.value = text;
    return fmt::format("card {}: {}; kept as the text {}", card.keyword, error->message, text::quoted(text));
  }
  if (!card.value || card.keyword == "SIMPLE" || card.keyword == "GROUPS") return std::nullopt;
  const bool is_text = std::holds_alternative<std::string>(*card.value);
  if (holds_text(card.keyword) && !is_text) {
    card.value = text;
    return fmt::format("card {}: the value {} is not a quoted string; kept as the text", card.keyword,
                       text::quoted(text));
  }
  if (!holds_text(card.keyword) && (is_text || std::holds_alternative<bool>(*card.value))) {
    return fmt::format("card {}: the value {} is not a number; passed over", card.keyword,
                       text::quoted(is_text ? std::get<std::string>(*card.value) : text));
  }
  return std::nullopt;
}

}  // namespace

Result<Card, CardError> parse_card(std::span<const std::uint8_t> card) {
  TV_ASSERT(card.size() == kCardBytes);
  Card out;
  out.keyword = std::string(trim(decoded(card.first(8)), false, true));
  if (out.keyword.empty() || out.keyword == "COMMENT" || out.keyword == "HISTORY" || out.keyword == "END" ||
      card[8] != '=') {
    return out;
  }
  const std::string field = decoded(card.subspan(9));
  std::string_view value = trim(field, true, true);
  if (!value.empty() && value.front() == '\'') {
    out.value = quoted_string(value.substr(1));
    return out;
  }
  value = unquoted_text(value);
  if (value.empty()) return out;
  if (value == "T" || value == "F") {
    out.value = value == "T";
  } else if (value.find_first_of(".DdEe") != std::string_view::npos) {
    std::string number(value);
    std::replace_if(number.begin(), number.end(), [](char c) { return c == 'D' || c == 'd'; }, 'E');
    if (!is_decimal_float(number)) return fail(CardError{"bad float " + text::quoted(value)});
    out.value = text::c_locale_strtod(number);
  } else if (const auto v = parse_i64(value)) {
    out.value = *v;
  } else if (const auto digits = value.substr(value.starts_with('+') || value.starts_with('-') ? 1 : 0);
             all_digits(digits)) {
    // An integer beyond 64 bits is still a number: kept as the nearest double.
    out.value = text::c_locale_strtod(std::string(value));
  } else {
    return fail(CardError{"bad integer " + text::quoted(value)});
  }
  return out;
}

// ---- header look-ups ------------------------------------------------------------------

FitsHeader FitsHeader::from_cards(std::vector<Card> in_file_order) {
  // Keep the last card of each keyword, in the order of those last cards: the same as
  // putting them one by one, in one pass.
  FitsHeader h;
  std::unordered_map<std::string_view, bool> seen;
  std::vector<Card*> kept;
  for (auto it = in_file_order.rbegin(); it != in_file_order.rend(); ++it) {
    if (seen.emplace(it->keyword, true).second) kept.push_back(&*it);
  }
  h.cards_.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) h.cards_.push_back(std::move(**it));
  h.reindex();
  return h;
}

void FitsHeader::reindex() {
  index_.clear();
  for (std::size_t i = 0; i < cards_.size(); ++i) index_[cards_[i].keyword] = i;
}

void FitsHeader::put(Card card) {
  if (const auto it = index_.find(card.keyword); it != index_.end()) {
    cards_.erase(cards_.begin() + static_cast<std::ptrdiff_t>(it->second));
  }
  cards_.push_back(std::move(card));
  reindex();
}

const Card* FitsHeader::find(std::string_view keyword) const {
  const auto it = index_.find(std::string(keyword));
  return it == index_.end() ? nullptr : &cards_[it->second];
}

const CardValue* FitsHeader::get(std::string_view name) const {
  const Card* c = find(text::ascii_upper(name));
  return c && c->value ? &*c->value : nullptr;
}

std::optional<double> FitsHeader::f64_of(std::string_view name) const {
  const CardValue* v = get(name);
  if (v == nullptr) return std::nullopt;
  if (const auto* i = std::get_if<std::int64_t>(v)) return static_cast<double>(*i);
  if (const auto* d = std::get_if<double>(v)) return *d;
  return std::nullopt;
}

std::optional<double> FitsHeader::axis_f64(std::string_view prefix, std::uint64_t n) const {
  return f64_of(fmt::format("{}{}", prefix, n));
}

std::optional<std::string> FitsHeader::axis_str(std::string_view prefix, std::uint64_t n) const {
  return string_of(fmt::format("{}{}", prefix, n));
}

std::optional<std::string> FitsHeader::string_of(std::string_view name) const {
  const CardValue* v = get(name);
  const auto* s = v ? std::get_if<std::string>(v) : nullptr;
  if (s == nullptr) return std::nullopt;
  // Trailing NULs are padding, not text, and so are the blanks before them: records
  // drop trailing NULs too, so a value read here (an axis type, a unit, a frame) and
  // stored in a coordinate record reads back the same.
  std::string text = *s;
  while (!text.empty() && (text.back() == '\0' || text.back() == ' ')) text.pop_back();
  return text;
}

// ---- layout ---------------------------------------------------------------------------

std::uint64_t FitsLayout::pixel_count() const {
  // The open checked that this product (times the element size) fits the file.
  std::uint64_t n = 1;
  for (const std::uint64_t len : axis_lengths) n *= len;
  return n;
}

std::uint64_t FitsLayout::element_bytes() const {
  return static_cast<std::uint64_t>(bitpix < 0 ? -bitpix : bitpix) / 8;
}

namespace {

// BITPIX is mandatory and an integer card: a float or string value is a damaged header,
// not a hint to guess an element type from.
Status<FitsError> read_bitpix(const FitsHeader& h, std::string_view path, std::int32_t& bitpix) {
  const CardValue* value = h.get("BITPIX");
  if (value == nullptr) return fail(FitsError::keyword(path, "BITPIX", "missing"));
  const auto* integer = std::get_if<std::int64_t>(value);
  if (integer == nullptr) return fail(FitsError::keyword(path, "BITPIX", "not an integer"));
  bitpix = static_cast<std::int32_t>(std::clamp<std::int64_t>(*integer, INT32_MIN, INT32_MAX));
  if (bitpix != 8 && bitpix != 16 && bitpix != 32 && bitpix != 64 && bitpix != -32 && bitpix != -64) {
    return fail(FitsError::unsupported(path, fmt::format("BITPIX {}", bitpix)));
  }
  return {};
}

// An optional scaling keyword: absent gives `absent`; present, it must be a finite number.
Result<double, FitsError> finite_number(const FitsHeader& h, std::string_view path, std::string_view keyword,
                                        double absent) {
  const CardValue* value = h.get(keyword);
  if (value == nullptr) return absent;
  const auto number = h.f64_of(keyword);
  if (!number) return fail(FitsError::keyword(path, keyword, "not a number"));
  if (!std::isfinite(*number)) return fail(FitsError::keyword(path, keyword, fmt::format("{} is not finite", *number)));
  return *number;
}

// The number of world axes: WCSAXES, else the highest axis number of a world-coordinate
// keyword of the primary description (CTYPE3, PC1_4, PV3_1; not the alternates' CTYPE3A),
// as the standard defines it. At most kMaxAxes; larger numbers are ignored.
std::uint64_t world_axes(const FitsHeader& h) {
  if (const auto given = h.f64_of("WCSAXES")) {
    return *given >= 0.0 && *given <= static_cast<double>(kMaxAxes) ? static_cast<std::uint64_t>(*given) : 0;
  }
  const auto number = [](std::string_view digits) -> std::uint64_t {
    if (digits.empty() || digits.size() > 3 || !all_digits(digits)) return 0;
    std::uint64_t v = 0;
    for (const char c : digits) v = v * 10 + static_cast<std::uint64_t>(c - '0');
    return v <= kMaxAxes ? v : 0;
  };
  std::uint64_t highest = 0;
  for (const Card& card : h.cards()) {
    const std::string_view k = card.keyword;
    for (const std::string_view prefix : {"CTYPE", "CRVAL", "CRPIX", "CDELT", "CUNIT", "CROTA"}) {
      if (k.starts_with(prefix)) highest = std::max(highest, number(k.substr(prefix.size())));
    }
    for (const std::string_view prefix : {"PC", "CD", "PV"}) {
      if (!k.starts_with(prefix)) continue;
      const std::string_view rest = k.substr(2);
      const auto sep = rest.find('_');
      if (sep != std::string_view::npos) {
        highest = std::max(highest, number(rest.substr(0, sep)));
        if (prefix != "PV" && number(rest.substr(0, sep)) != 0) highest = std::max(highest, number(rest.substr(sep + 1)));
      } else if (prefix != "PV" && rest.size() == 6 && all_digits(rest)) {
        highest = std::max({highest, number(rest.substr(0, 3)), number(rest.substr(3))});
      }
    }
  }
  return highest;
}

// The cards of the primary header up to END, into layout.header; the data begins at the
// block after END's.
Status<FitsError> read_header_cards(std::span<const std::uint8_t> bytes, std::string_view path, FitsLayout& layout) {
  std::vector<Card> cards;
  bool ended = false;
  for (std::size_t block = 0; !ended && bytes.size() - block >= kBlockBytes; block += kBlockBytes) {
    for (std::size_t at = block; at < block + kBlockBytes; at += kCardBytes) {
      const auto card_bytes = bytes.subspan(at, kCardBytes);
      auto card = parse_card(card_bytes);
      if (!card || (read_by_images(card->keyword) && !structural(card->keyword))) {
        const std::string keyword(trim(decoded(card_bytes.first(8)), false, true));
        // A value nothing here reads does not keep the image from opening.
        if (!read_by_images(keyword)) continue;
        // Nor does one that names, measures or places something: it is read as other
        // readers read it, with a warning. Only the structure is refused when damaged.
        if (!card && structural(keyword)) {
          return fail(FitsError::malformed_card(path, at, std::move(card.error().message)));
        }
        Card read = card ? std::move(*card) : Card{keyword, std::nullopt};
        const std::optional<CardError> error = card ? std::nullopt : std::optional(card.error());
        if (auto warning = read_as_text(read, card_bytes, error)) layout.warnings.push_back(std::move(*warning));
        card = std::move(read);
      }
      if (card->keyword == "END") {
        ended = true;
        layout.data_offset = block + kBlockBytes;
        break;
      }
      if (card->keyword.empty() || card->keyword == "COMMENT" || card->keyword == "HISTORY") continue;
      cards.push_back(std::move(*card));
    }
  }
  if (!ended) return fail(FitsError::not_fits(path, "no END card"));
  layout.header = FitsHeader::from_cards(std::move(cards));
  return {};
}

// A plain primary HDU: SIMPLE = T, no random groups, no extension.
Status<FitsError> check_primary_hdu(const FitsHeader& h, std::string_view path) {
  const CardValue* simple = h.get("SIMPLE");
  if (simple == nullptr || std::get_if<bool>(simple) == nullptr || !std::get<bool>(*simple)) {
    return fail(FitsError::unsupported(path, "SIMPLE is not T"));
  }
  if (const CardValue* groups = h.get("GROUPS"); groups && std::get_if<bool>(groups) && std::get<bool>(*groups)) {
    return fail(FitsError::unsupported(path, "random-groups records"));
  }
  if (h.string_of("XTENSION")) return fail(FitsError::unsupported(path, "extension HDUs"));
  return {};
}

// A count (NAXIS, NAXISn, PCOUNT, GCOUNT) of 4.5 is a damaged card: taking it as 4
// would misplace every byte after it.
Status<FitsError> check_whole_count(std::string_view path, std::string_view keyword, double value) {
  if (value != std::trunc(value)) {
    return fail(FitsError::keyword(path, keyword, fmt::format("{} is not an integer", value)));
  }
  return {};
}

// NAXIS and every NAXISn, into layout.axis_lengths.
Status<FitsError> read_axis_lengths(const FitsHeader& h, std::string_view path, FitsLayout& layout) {
  const auto naxis = h.f64_of("NAXIS");
  if (!naxis || !(*naxis >= 0.0 && *naxis <= static_cast<double>(kMaxAxes))) {
    return fail(FitsError::unsupported(path, "missing/absurd NAXIS"));
  }
  TV_CHECK(check_whole_count(path, "NAXIS", *naxis));
  const auto n = static_cast<std::uint64_t>(*naxis);
  // A primary HDU without axes is a header alone (the images are in extensions);
  // whatever follows its header is not its data.
  if (n == 0) return fail(FitsError::data(path, "the primary HDU holds no data (NAXIS = 0)"));
  // Every NAXISn up to NAXIS is mandatory: a missing or negative one cannot be guessed
  // without misplacing every pixel after it.
  for (std::uint64_t i = 1; i <= n; ++i) {
    const std::string keyword = fmt::format("NAXIS{}", i);
    const auto v = h.f64_of(keyword);
    if (!v) return fail(FitsError::keyword(path, keyword, fmt::format("missing (NAXIS = {})", n)));
    if (!(*v >= 0.0)) return fail(FitsError::keyword(path, keyword, fmt::format("{} is negative", *v)));
    TV_CHECK(check_whole_count(path, keyword, *v));
    const std::uint64_t length = truncate_to<std::uint64_t>(*v);
    if (length > kMaxAxisLength) {
      return fail(FitsError::unsupported(path, fmt::format("NAXIS{} above {}", i, kMaxAxisLength)));
    }
    layout.axis_lengths.push_back(length);
  }
  return {};
}

// The length of the data region from the axes, BITPIX, PCOUNT and GCOUNT, held against
// the size of the file.
Status<FitsError> read_data_length(const FitsHeader& h, std::string_view path, std::uint64_t file_size,
                                   FitsLayout& layout) {
  const auto pcount_value = h.f64_of("PCOUNT");
  if (pcount_value) TV_CHECK(check_whole_count(path, "PCOUNT", *pcount_value));
  const std::uint64_t pcount = pcount_value ? truncate_to<std::uint64_t>(*pcount_value) : 0;
  const auto gcount_value = h.f64_of("GCOUNT");
  if (gcount_value) TV_CHECK(check_whole_count(path, "GCOUNT", *gcount_value));
  std::uint64_t gcount = gcount_value ? truncate_to<std::uint64_t>(*gcount_value) : 1;
  if (gcount == 0) gcount = 1;
  // g * e * (N + p), every step checked: an overflow is a region past any file.
  std::optional<std::uint64_t> length = 1;
  for (const std::uint64_t len : layout.axis_lengths) length = length ? checked_mul(*length, len) : length;
  if (length) length = checked_add(*length, pcount);
  if (length) length = checked_mul(*length, layout.element_bytes());
  if (length) length = checked_mul(*length, gcount);
  const auto end = length ? checked_add(layout.data_offset, *length) : std::nullopt;
  if (!end || *end > file_size) {
    return fail(FitsError::data_region(path, layout.data_offset, end, file_size));
  }
  layout.data_length = *length;
  return {};
}

// BSCALE, BZERO and, for integer pixels, BLANK.
Status<FitsError> read_scaling(const FitsHeader& h, std::string_view path, FitsLayout& layout) {
  layout.bscale = TV_TRY(finite_number(h, path, "BSCALE", 1.0));
  layout.bzero = TV_TRY(finite_number(h, path, "BZERO", 0.0));
  if (layout.bitpix > 0) {
    if (const auto* blank = h.get("BLANK"); blank && std::holds_alternative<std::int64_t>(*blank)) {
      layout.blank = std::get<std::int64_t>(*blank);
    }
  }
  return {};
}

}  // namespace

Result<FitsLayout, FitsError> read_layout(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (bytes.size() < kCardBytes ||
      std::memcmp(bytes.data(), kSimplePrefix.data(), kSimplePrefix.size()) != 0) {
    return fail(FitsError::not_fits(path, "no SIMPLE card"));
  }
  FitsLayout layout;
  TV_CHECK(read_header_cards(bytes, path, layout));
  const FitsHeader& h = layout.header;
  TV_CHECK(check_primary_hdu(h, path));
  TV_CHECK(read_axis_lengths(h, path, layout));
  // World axes beyond the data's (a spectrum with its position axes) are degenerate
  // pixel axes.
  while (layout.axis_lengths.size() < world_axes(h)) layout.axis_lengths.push_back(1);
  TV_CHECK(read_bitpix(h, path, layout.bitpix));
  TV_CHECK(read_data_length(h, path, bytes.size(), layout));
  TV_CHECK(read_scaling(h, path, layout));
  return layout;
}

// ---- raster ---------------------------------------------------------------------------

Decoded decoded_type(const FitsLayout& layout) {
  return layout.bitpix == -32 && layout.bscale == 1.0 && layout.bzero == 0.0 ? Decoded::Float : Decoded::Double;
}

Status<FitsError> decode_into(const FitsLayout& layout, std::span<const std::uint8_t> data,
                              std::string_view path, std::span<float> out) {
  TV_ASSERT(decoded_type(layout) == Decoded::Float);
  TV_CHECK(check_count(layout, data, path));
  TV_ASSERT(out.size() == layout.pixel_count());
  prefault(data);
  decode_floats<float>(data.data(), out);
  return {};
}

Status<FitsError> decode_into(const FitsLayout& layout, std::span<const std::uint8_t> data,
                              std::string_view path, std::span<double> out) {
  TV_ASSERT(decoded_type(layout) == Decoded::Double);
  TV_CHECK(check_count(layout, data, path));
  TV_ASSERT(out.size() == layout.pixel_count());
  prefault(data);
  const std::uint8_t* in = data.data();
  switch (layout.bitpix) {
    case 8: decode_scaled<std::uint8_t>(in, out, layout.bscale, layout.bzero, layout.blank); break;
    case 16: decode_scaled<std::int16_t>(in, out, layout.bscale, layout.bzero, layout.blank); break;
    case 32: decode_scaled<std::int32_t>(in, out, layout.bscale, layout.bzero, layout.blank); break;
    case 64: decode_scaled<std::int64_t>(in, out, layout.bscale, layout.bzero, layout.blank); break;
    case -32: decode_scaled_floats<float>(in, out, layout.bscale, layout.bzero); break;
    default:
      if (layout.bscale == 1.0 && layout.bzero == 0.0) {
        decode_floats<double>(in, out);
      } else {
        decode_scaled_floats<double>(in, out, layout.bscale, layout.bzero);
      }
      break;
  }
  return {};
}

// ---- the opened file ------------------------------------------------------------------

Result<FitsImage, FitsError> FitsImage::open(const std::string& path) {
  auto file = datafile::Buffer::open(path);
  if (!file) return fail(FitsError::io(path, file.error().error.message()));
  FitsImage image;
  image.layout_ = TV_TRY(read_layout(file->bytes(), path));
  image.path_ = path;
  image.file_ = std::move(*file);
  return image;
}

Result<std::span<const std::uint8_t>, FitsError> FitsImage::data() const {
  const std::uint64_t size = file_.size();
  const auto end = checked_add(layout_.data_offset, layout_.data_length);
  if (!end || *end > size) return fail(FitsError::data_region(path_, layout_.data_offset, end, size));
  return file_.bytes().subspan(layout_.data_offset, layout_.data_length);
}

Result<ArrayValue, FitsError> FitsImage::decode() const {
  const auto bytes = TV_TRY(data());
  TV_CHECK(check_count(layout_, bytes, path_));
  ArrayValue out;
  for (auto it = layout_.axis_lengths.rbegin(); it != layout_.axis_lengths.rend(); ++it) {
    out.shape.push_back(static_cast<std::uint32_t>(*it));
  }
  const std::size_t count = layout_.pixel_count();
  if (decoded_type(layout_) == Decoded::Float) {
    std::vector<float> values(count);
    TV_CHECK(fits::decode_into(layout_, bytes, path_, std::span<float>(values)));
    out.data = std::move(values);
  } else {
    std::vector<double> values(count);
    TV_CHECK(fits::decode_into(layout_, bytes, path_, std::span<double>(values)));
    out.data = std::move(values);
  }
  return out;
}

}  // namespace tavorine::images::fits
