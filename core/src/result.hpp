// Result<T, E>: the return type of every engine call that can fail. Errors are plain
// values (one error type per module); exceptions are reserved for broken invariants
// (see panic.hpp).
#pragma once

#include <expected>
#include <utility>

namespace tavorine {

template <class T, class E>
using Result = std::expected<T, E>;

template <class E>
using Status = std::expected<void, E>;

template <class E>
[[nodiscard]] inline std::unexpected<std::decay_t<E>> fail(E&& error) {
  return std::unexpected<std::decay_t<E>>(std::forward<E>(error));
}

}  // namespace tavorine

// TV_TRY(expr): evaluates a Result; on error returns it from the enclosing function
// (converted to that function's error type, so a wrapping error needs a converting
// constructor from the inner one); otherwise yields the value.
#define TV_TRY(...)                                                      \
  ({                                                                     \
    auto&& tv_try_result_ = (__VA_ARGS__);                               \
    if (!tv_try_result_) [[unlikely]]                                    \
      return ::std::unexpected(std::move(tv_try_result_).error());       \
    std::move(tv_try_result_).value();                                   \
  })

// TV_TRY_MAP(expr, wrap): as TV_TRY, but the error is passed through wrap(error) first.
#define TV_TRY_MAP(expr, wrap)                                           \
  ({                                                                     \
    auto&& tv_try_result_ = (expr);                                      \
    if (!tv_try_result_) [[unlikely]]                                    \
      return ::std::unexpected(wrap(std::move(tv_try_result_).error())); \
    std::move(tv_try_result_).value();                                   \
  })

// TV_CHECK(status): for Status<E> (no value).
#define TV_CHECK(...)                                                    \
  do {                                                                   \
    auto&& tv_check_result_ = (__VA_ARGS__);                             \
    if (!tv_check_result_) [[unlikely]]                                  \
      return ::std::unexpected(std::move(tv_check_result_).error());     \
  } while (0)
