// Byte fixtures for format tests: hex("00 00 00 21") and the AipsIO string of a text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavorine::testing {

using Bytes = std::vector<std::uint8_t>;

// Hex digit pairs; blanks are ignored.
inline Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// A big-endian AipsIO string: u32 count, then the bytes.
inline Bytes be_string(std::string_view s) {
  const auto n = static_cast<std::uint32_t>(s.size());
  // Sized once: GCC 12 takes the growth of a four-byte vector for a write past it.
  Bytes out(4 + s.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(s.begin(), s.end(), out.begin() + 4);
  return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tavorine::testing
