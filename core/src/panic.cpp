/*
 * Reports a broken invariant on standard error first, then unwinds by exception.
 */
#include "panic.hpp"

#include <pthread.h>

#include <cstdio>

namespace tavorine {

void panic(const std::string& message, std::source_location where) {
  char thread_name[32] = "<unnamed>";
  // Linux names fit in 16 bytes, terminator included, so 32 is ample.
  pthread_getname_np(pthread_self(), thread_name, sizeof thread_name);
  std::fprintf(stderr, "thread '%s' panicked at %s:%u:%u:\n%s\n", thread_name, where.file_name(),
               static_cast<unsigned>(where.line()), static_cast<unsigned>(where.column()),
               message.c_str());
  // Pushes the report out before unwinding, even if an uncaught throw ends the process.
  std::fflush(stderr);
  throw Panic(message);
}

}  // namespace tavorine
