#pragma once
// One fuzz input is an update endpoint's answer, read as the update check reads it; the release it
// describes is then verified as the download is, against a key pair made for this entry and the
// one package it signed (its trusted comment names version 3.1.0). The entry aborts when a
// manifest read once is read otherwise with plain http allowed, when a release reads with
// fields it must not have, or when a signature verifies that is not the package's own (its
// untrusted comment aside, which no signature covers).
#include <cstddef>
#include <cstdint>

int fuzz_manifest_one(const std::uint8_t* data, std::size_t size);
// How many inputs so far described a release whose signature verified: a replay of the corpus
// that verifies none would check the oracle of nothing.
std::size_t fuzz_manifest_verified();
