/*
 * Hands each libFuzzer input unchanged to fuzz_invoke_one and returns its result.
 */
#include "support/invoke_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_invoke_one(data, size);
}
