// Packing and unpacking of long runs of flags with 256-bit registers, chosen at run time:
// reading or writing a Bool column is bound by these loops and the memory they touch, and
// a 32-byte step does twice the work of the 16-byte one every x86-64 processor has.
#include "values/flag_bits.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TV_FLAG_KERNELS 1
#endif

namespace tavorine::flag_bits {

#ifdef TV_FLAG_KERNELS
namespace {

bool have_avx2() {
  // Asked once; the processor's features are read before the answer (this may run
  // before the runtime's own constructors have).
  static const bool avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return avx2;
}

// Thirty-two flags at a time: the mask of the bytes that are not zero has flag i at bit i.
__attribute__((target("avx2"))) void pack_flags_avx2(const uint8_t* flags, std::size_t n, uint8_t* out) {
  const __m256i zero = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(flags + i));
    const auto set = ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, zero)));
    std::memcpy(out + i / 8, &set, 4);  // little-endian: flags i .. i + 7 in the first byte
  }
  if (i < n) pack_flags_narrow(flags + i, n - i, out + i / 8);
}

// Four bytes at a time spread over the 32 lanes of a register, each lane tested against
// its own bit.
__attribute__((target("avx2"))) void unpack_flags_avx2(const uint8_t* bits, std::size_t n, uint8_t* out) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1,  //
                                          2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3);
  const __m256i lane_bits = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ULL));
  const __m256i one = _mm256_set1_epi8(1);
  std::size_t b = 0;
  for (; 8 * b + 32 <= n; b += 4) {
    uint32_t four;
    std::memcpy(&four, bits + b, 4);
    const __m256i v = _mm256_shuffle_epi8(_mm256_set1_epi32(static_cast<int>(four)), spread);
    const __m256i set = _mm256_cmpeq_epi8(_mm256_and_si256(v, lane_bits), lane_bits);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * b), _mm256_and_si256(set, one));
  }
  if (8 * b < n) unpack_flags_narrow(bits + b, n - 8 * b, out + 8 * b);
}

}  // namespace
#endif

void pack_flags_wide(const uint8_t* flags, std::size_t n, uint8_t* out) {
#ifdef TV_FLAG_KERNELS
  if (have_avx2()) return pack_flags_avx2(flags, n, out);
#endif
  pack_flags_narrow(flags, n, out);
}

void unpack_flags_wide(const uint8_t* bits, std::size_t n, uint8_t* out) {
#ifdef TV_FLAG_KERNELS
  if (have_avx2()) return unpack_flags_avx2(bits, n, out);
#endif
  unpack_flags_narrow(bits, n, out);
}

}  // namespace tavorine::flag_bits
