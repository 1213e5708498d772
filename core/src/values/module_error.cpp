// The texts of the failures the table-file readers share.
#include "values/module_error.hpp"

#include <fmt/format.h>

namespace tavorine::error_text {

// The quote marks around both names come from text::quoted, not from the format string.
std::string unexpected_object(std::string_view found, std::string_view expected) {
  return fmt::format("unexpected object type {}, expected {}", text::quoted(found), text::quoted(expected));
}

// Both parameters are bool, so swapped arguments still compile and merely misreport: the data
// file's flag goes first.
std::string endian_mismatch(bool file_flag, bool table_flag) {
  const auto word = [](bool b) { return b ? "true" : "false"; };
  return fmt::format("data file endian flag {} does not match table flag {}", word(file_flag), word(table_flag));
}

}  // namespace tavorine::error_text
