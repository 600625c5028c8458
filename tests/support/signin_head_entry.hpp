#pragma once
// One fuzz input is the bytes a client sends to the sign-in server, read as the server reads a
// request head: by the scan as they arrive (in pieces whose size the first byte chooses, and
// whole), then by the header reader. The entry aborts when the two scans disagree, when the reader
// reads past the head's end, or when a header the checks read (Origin, Sec-Fetch-Dest) is written
// in the head and the reader neither reports it nor refuses the head.
#include <cstddef>
#include <cstdint>

int fuzz_signin_head_one(const std::uint8_t* data, std::size_t size);
