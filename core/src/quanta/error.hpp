// The one error type of the quantities module. Its messages are plain texts that reach
// Python unchanged; the kind only tells the Python layer which exception class to use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "values/module_error.hpp"

namespace tavorine::quanta {

enum class ErrorKind {
  runtime,    // unit grammar, conformance and arithmetic failures (RuntimeError)
  bad_value,  // a malformed value given by the caller (ValueError)
};

class Error : public ModuleError<Error, ErrorKind> {
 public:
  // Unit grammar.
  static Error invalid_unit_string(std::string_view text);
  static Error expected_unit_name(std::string_view found);
  static Error unbalanced_parentheses();
  static Error unknown_unit(std::string_view name);
  static Error exponent_out_of_range(std::string_view text);
  // Quantities.
  static Error not_conforming(std::string_view target, std::string_view own);
  static Error cannot_add();
  static Error cannot_subtract();
  static Error exponents_out_of_range();
  static Error illegal_unit_type(std::string_view function, std::string_view unit);
  static Error atan2_must_conform();
  static Error zero_root_index();
  static Error index_out_of_range(std::string_view function, std::int64_t n);
  static Error invalid_quantity_string(std::string_view text);
  // Calendar.
  static Error mjd_out_of_range(double mjd);
  static Error date_out_of_range(std::int64_t year, std::int64_t month, std::int64_t day);
  static Error no_such_date(std::string_view text);

 private:
  friend ModuleError;
  using ModuleError::ModuleError;
};

}  // namespace tavorine::quanta
