#pragma once
// One fuzz input is "<command name>\n<arguments text>", read as the bridge reads a call from the
// page, once with the program's limits and once with small ones (so that short inputs reach the
// size refusal too). The entry aborts when a value over the limits is let through, when JSON
// within them is refused, or when a refusal echoes more than a short command name.
#include <cstddef>
#include <cstdint>

int fuzz_bridge_one(const std::uint8_t* data, std::size_t size);
