// The vector that typed columns of TaQL live in: filled right after it is made, so it is
// allocated without value-initialising its elements.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tavorine::taql {

// Allocates without value-initialising: a column's vector is filled right after it is
// made, and the kernel hands out zeroed pages anyway. Elements that are plain bytes
// (complex numbers among them, whose own default constructor would write zeros) are not
// constructed at all: the storage the allocator hands out holds them already.
template <class T>
struct DefaultInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInit<U>;
  };
  DefaultInit() = default;
  template <class U>
  DefaultInit(const DefaultInit<U>&) {}  // NOLINT: allocators convert
  template <class U>
  void construct(U* p) noexcept {
    if constexpr (!(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>)) {
      ::new (static_cast<void*>(p)) U;
    }
  }
  template <class U, class... A>
  void construct(U* p, A&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
  }
};
template <class T>
using ColumnVector = std::vector<T, DefaultInit<T>>;

}  // namespace tavorine::taql
