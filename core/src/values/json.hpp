// The compact JSON text form of records and values, and the path rules of subtable
// references.
//
// Writer: no white space between tokens (the one blank is inside a complex number,
// "[re, im]"); doubles in the shortest round-trip positional form (2.0 is "2", NaN is
// "NaN", infinities "inf"/"-inf"); arrays as {"shape":[...],"array":[flat elements]};
// Table values as "Table: " + the resolved path when a table directory is given.
//
// Parser: rebuilds booleans, null (as ""), Int/Int64 from integer tokens, Double from
// tokens with a point or exponent, strings, records and one-dimensional typed arrays.
// It also reads back what the writer emits for values JSON has no token for: NaN, inf
// and -inf, and integral doubles too large for Int64, come back as Double.
//
// Inside the library, descriptions and keywords travel as TableRecord values; this text
// form is for the places where text is what the user sees or sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "values/record.hpp"
#include "values/types.hpp"

namespace tavorine::json {

using record::RecordError;
using types::DataType;
using types::RecordDesc;
using types::RecordValue;
using types::TableRecord;

// The JSON string literal of a text: \" \\ \b \t \n \f \r, \u00XX for the other
// characters U+0000-U+001F and U+007F-U+009F, everything else copied as UTF-8.
std::string json_string(std::string_view text);

// `table_dir` resolves Table values (see resolve_subtable); without it a Table value is
// written as its stored path, unprefixed.
std::string to_json(const TableRecord& record, std::optional<std::string_view> table_dir = std::nullopt);
std::string to_json(const RecordValue& value, std::optional<std::string_view> table_dir = std::nullopt);

// Parses one object (surrounding white space allowed). Errors are
// RecordError::LegacyKeywordSet carrying the "JSON: ..." message.
Result<TableRecord, RecordError> parse_json_record(std::string_view text);

// One parsed value with the data type its field gets (a record's sub-description is the
// record's own description).
struct ParsedValue {
  DataType data_type = DataType::String;
  RecordValue value;
};

// Nested objects and lists beyond this depth are refused.
inline constexpr int kMaxJsonNesting = 256;

// The parser's steps over one text; each advances the position past what it consumed.
class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Result<TableRecord, RecordError> parse_object();
  Result<ParsedValue, RecordError> parse_value();
  Result<ParsedValue, RecordError> parse_array();
  Result<std::string, RecordError> parse_string();

  void skip_white_space();
  bool at_end() const { return pos_ >= text_.size(); }
  std::size_t pos() const { return pos_; }

 private:
  Status<RecordError> expect(char c);
  Result<ParsedValue, RecordError> parse_number();
  Result<ParsedValue, RecordError> parse_literal(std::string_view literal, ParsedValue value);
  Status<RecordError> enter();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

// The path a stored subtable reference P stands for, for the table directory D:
//   "./X" (one "./")    -> X beside the table (in D's parent)
//   "././X" (two or more) -> X inside D
//   "X"                -> D/X, or parent(D)/X when X's first component is D's name
//   absolute paths are kept.
// The result is lexically normalised.
std::string resolve_subtable(std::string_view stored, std::string_view table_dir);

// Resolves "." and ".." without touching the file system; ".." never climbs above the
// root or the start: a/./b/../c -> a/c, /../x -> /x, ../x -> x.
std::string lexical_normalize(std::string_view path);

// For writers and deleters: the resolved path of a subtable reference when it lies
// strictly inside `table_dir` (lexically, and without passing through a symbolic link
// below it); otherwise an error text. References read from files are data, and nothing
// that writes or removes may follow them out of the table.
Result<std::string, std::string> subtable_within(std::string_view table_dir, std::string_view stored);

}  // namespace tavorine::json

// The JSON form and the subtable path rules are also known by their record-module names.
namespace tavorine::record {
using json::json_string;
using json::JsonParser;
using json::lexical_normalize;
using json::parse_json_record;
using json::resolve_subtable;
}  // namespace tavorine::record
