#pragma once
// One fuzz input is "<command name>\n<payload>": the payload is used as a JSON payload when it
// parses and as a byte payload otherwise. It is dispatched on a long-lived application over the
// fake backend; the entry aborts unless it is answered once, with a JSON value or, for a
// refusal, a JSON string.
#include <cstddef>
#include <cstdint>

int fuzz_invoke_one(const std::uint8_t* data, std::size_t size);
