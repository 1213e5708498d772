// Small text helpers shared by every module: the quoted form used in messages, lossy
// UTF-8 decoding of bytes that only get shown, ASCII letter case, the decimal number
// grammar of text formats, and the operating-system error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavorine::text {

// The value in double quotes, with \" \\ \t \r \n \0 escaped and any other
// non-printable code point written as \u{hex}. Invalid UTF-8 bytes show as U+FFFD.
std::string quoted(std::string_view value);

// One character between apostrophes, with the escapes of `quoted`: '\u{7}', 'é'.
std::string quoted_char(char32_t cp);

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Decodes the code point starting at bytes[i] and advances i past it. An invalid or
// truncated sequence yields U+FFFD and advances past its maximal valid prefix (at least
// one byte). REQUIRES: i < bytes.size().
char32_t decode_utf8(std::string_view bytes, std::size_t& i);

// Appends the code point as UTF-8. REQUIRES: cp <= U+10FFFF.
void append_utf8(std::string& out, char32_t cp);
// Writes the code point as UTF-8 at `out` and returns the bytes written (1 to 4).
// REQUIRES: cp <= U+10FFFF, room at `out` for the bytes it writes.
std::size_t put_utf8(char32_t cp, char* out);

// True when every byte is below 0x80.
bool is_ascii(std::string_view bytes);

// True when the bytes are well-formed UTF-8.
bool is_utf8(std::string_view bytes);

// ASCII letter case: only A-Z and a-z change; every other byte, those of UTF-8
// sequences included, stays as it is, whatever locale the process has set.
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string ascii_upper(std::string_view s);
std::string ascii_lower(std::string_view s);
// True when the two are equal once their ASCII letters are folded to one case.
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// A decimal number as text formats write one: an optional sign, then digits with an
// optional point (at least one digit on either side) and an optional exponent (e or E,
// an optional sign, digits), or inf, infinity or nan in any letter case. Nothing else:
// no blanks, underscores, hexadecimal or "nan(...)". A value beyond the double range
// reads as an infinity or a zero of its sign. Nothing when the text is not of that form.
std::optional<double> parse_decimal(std::string_view s);

// strtod in the C locale, whatever locale the process has set: the longest prefix of
// `s` that strtod reads (0 when there is none); values beyond the double range come back
// as infinities or zeros, as the decimal text rounds.
double c_locale_strtod(std::string_view s);

// The C library's text for an error number ("No such file or directory"); for a
// number of not_regular_error, what the file is instead: "a FIFO, not a regular file".
std::string os_error(int errnum);

// The kind of file a stat mode names: "a regular file", "a directory", "a FIFO", "a
// character device", "a block device", "a socket", "a symbolic link".
std::string_view file_kind(unsigned mode);

// The error number, of this system's own and below every operating-system one, that
// refuses a file that exists but is not a regular file (its stat mode): carried where
// operating-system errors are, so that every file error shows it the same way.
int not_regular_error(unsigned mode);

// "{path}: {os error text}", the form of every file error of the engine's writers.
std::string path_error(std::string_view path, int errnum);

}  // namespace tavorine::text
