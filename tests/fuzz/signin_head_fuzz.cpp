/*
 * Hands each libFuzzer input unchanged to fuzz_signin_head_one and returns its result.
 */
#include "support/signin_head_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_signin_head_one(data, size);
}
