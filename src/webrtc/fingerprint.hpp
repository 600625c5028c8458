#pragma once
// The peer's DTLS certificate against the a=fingerprint of its description: without this check
// whoever can put datagrams on the path can be the peer, and the signalling protects nothing.
#include "core/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

// One a=fingerprint value: the hash function's name in lower case and the digest's bytes.
struct Fingerprint {
  std::string hash;
  std::vector<std::uint8_t> digest;
  bool operator==(const Fingerprint&) const = default;
};

// Reads "sha-256 4A:AD:B9:..." (the hash name in either case, hex digits in either case, one
// byte per colon-separated pair). The hash name is not judged here; the digest is at most 64
// bytes.
core::Result<Fingerprint> read_fingerprint(std::string_view value);

// The a=fingerprint values that name the certificate of the description's one transport: those of
// the section that carries the BUNDLE group's transport (the group's first mid; the first section
// when there is no group), or the session's when that section has none.
std::vector<std::string> transport_fingerprints(std::string_view sdp);

// The digest of a PEM certificate's DER form with one of the hashes RFC 8122 names that can
// identify a certificate: sha-1, sha-224, sha-256, sha-384, sha-512. md5 and md2 are refused as
// too weak; any other name is unknown.
core::Result<std::vector<std::uint8_t>> certificate_digest(std::string_view hash,
                                                           std::string_view pem);

// Whether `peer_pem` (the certificate the handshake presented) is the one the description's
// fingerprints name: checked with the strongest hash among them, against each value of that hash.
// An error says why not.
core::Status check_peer_certificate(std::string_view sdp, std::string_view peer_pem);

// "AB:CD:..." for the log.
std::string fingerprint_text(const std::vector<std::uint8_t>& digest);

} // namespace webrtc
