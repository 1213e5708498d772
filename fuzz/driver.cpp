// libFuzzer driver: FUZZ_ENTRY names the entry point of the library to run.
#include <cstddef>
#include <cstdint>

namespace tavorine::fuzz {
int FUZZ_ENTRY(const std::uint8_t* data, std::size_t size);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return tavorine::fuzz::FUZZ_ENTRY(data, size);
}
