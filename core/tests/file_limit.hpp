// Runs a callable with the process's file-size limit lowered, so that writes past the
// limit fail with EFBIG (SIGXFSZ ignored meanwhile): a disk that fills up, for tests
// that check what a failed write leaves behind.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>
#include <utility>

namespace tavorine::testing {

template <class F>
auto with_file_size_limit(std::uint64_t bytes, F&& f) {
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit lowered = saved;
  lowered.rlim_cur = bytes;
  ::setrlimit(RLIMIT_FSIZE, &lowered);
  auto result = std::forward<F>(f)();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
  return result;
}

}  // namespace tavorine::testing
