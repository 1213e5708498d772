// The one exception type of the library: a broken internal invariant. Nothing a file or
// a caller can send may reach it; it is caught only at the Python boundary, which turns
// it into the module's panic exception after the report has gone to standard error.
#pragma once

#include <source_location>
#include <stdexcept>
#include <string>

namespace tavorine {

class Panic : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Writes the panic report (thread, source location, message) to standard error and
// throws Panic carrying the message.
[[noreturn]] void panic(const std::string& message,
                        std::source_location where = std::source_location::current());

}  // namespace tavorine

// TV_ASSERT(cond): an invariant the library itself guarantees.
#define TV_ASSERT(cond)                                             \
  do {                                                              \
    if (!(cond)) [[unlikely]]                                       \
      ::tavorine::panic("assertion failed: " #cond);                \
  } while (0)
