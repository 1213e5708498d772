// libFuzzer driver: FUZZ_ENTRY names the library's entry point, FUZZ_HEADER its header.
#include <cstddef>
#include <cstdint>

#include FUZZ_HEADER

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tavorine::fuzz::FUZZ_ENTRY(data, size);
  return 0;
}
