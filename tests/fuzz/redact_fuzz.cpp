/*
 * Hands each libFuzzer input unchanged to fuzz_redact_one and returns its result.
 */
#include "support/redact_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_redact_one(data, size);
}
