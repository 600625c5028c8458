#pragma once
// One fuzz input plants a secret in one of the forms the log masks (a TURN URL's credential, its
// user part, a JSON or key=value credential, an ICE password, a sign-in token), with the user
// name, host and the text around it taken from the input. The entry aborts when the secret
// survives redact_secrets, or when the text it gives is not one pass's size.
#include <cstddef>
#include <cstdint>

int fuzz_redact_one(const std::uint8_t* data, std::size_t size);
