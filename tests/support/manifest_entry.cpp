/*
 * Puts one input through the manifest reader and the signature check, and aborts when their
 * answers contradict each other or the known signature. The input is read with and without plain
 * http allowed; the lenient result goes on to verify_package with a fixed key and package, and a
 * signature accepted there is decoded and compared with kSigned. An input that does not read or
 * verify returns early, and one that passes the last check raises the counter behind
 * fuzz_manifest_verified.
 */
#include "support/manifest_entry.hpp"

#include "updater/manifest.hpp"
#include "updater/signature.hpp"

#include <cstdio>
#include <cstdlib>
#include <sodium.h>
#include <string>
#include <string_view>

namespace {

// Made by minisign for this entry alone: the public key file and the signature file of kPackage,
// each in base64 as a manifest and the program's configuration carry them.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOTNEMjZEMTBBRTNGNDk2MApSV1JnU1QrdUVHM1Nr"
    "MmlQd3dHd0dwMVhaSVV3ZURrUEhvaGp1YTdGOXVGSWs2OEQreG1XdXpvMAo=";
constexpr std::string_view kPackage = "orupa fuzz package\n";
// Its lines after the untrusted comment: what a signature that verifies must hold.
constexpr std::string_view kSigned =
    "RURgST+uEG3Sk4ANx+nK4lK3QSvEuujD0F9LEjqY8ku9EFl7F295aLOToHK4z+Mpr6DNj8zeOYqag+AHa2u/HCYZXeVQ"
    "YQwvJwg=\ntrusted comment: version:3.1.0\n"
    "1Cr5ES3Mh2fboSLCj60V4T3LZnonTs5kQXMlvVS6RHwjp/uUTu65qHxbRWoQ4ij7vijRv7v5jzZPSFA9y+reAw==\n";

std::size_t verified = 0;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

std::string decoded(std::string_view text) {
  // Four base64 characters carry three bytes, and the 3 added cover a length that is no multiple
  // of four: 10 characters get 10 / 4 * 3 + 3 = 9 bytes of room.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  // Without an end pointer, text left over after the base64 counts as an error, and an error gives
  // the empty string.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(n);
  return out;
}

bool same(const updater::AvailableUpdate& a, const updater::AvailableUpdate& b) {
  return a.version == b.version && a.url == b.url && a.signature == b.signature &&
         a.notes == b.notes && a.pub_date == b.pub_date;
}

} // namespace

int fuzz_manifest_one(const std::uint8_t* data, std::size_t size) {
  // Read on the first call and kept for all later inputs.
  static const auto key = updater::read_public_key(kPublicKey);
  if (!key) fail("the entry's own key does not read");
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const updater::Platform platform{"linux", "x86_64"};
  const auto strict = updater::read_manifest(body, platform, false);
  const auto lenient = updater::read_manifest(body, platform, true);
  // The check runs one way: a manifest that reads just with plain http allowed is a normal case.
  if (strict && (!lenient || !same(*strict, *lenient)))
    fail("allowing plain http changed a manifest that read without it");
  if (!lenient) return 0;
  const auto& update = *lenient;
  if (update.version.empty() || update.version.front() == 'v')
    fail("a version with its leading v or none at all");
  if (update.url.empty() || update.signature.empty())
    fail("a release without its url or signature");
  if (!updater::verify_package(*key, update.signature, kPackage, update.version)) return 0;
  // The lines after the untrusted comment, each without a CR at its end.
  std::string text = decoded(update.signature), rest;
  // Starting at the first line feed leaves the untrusted comment out. From "a\nb\r\nc" the loop
  // makes "b\nc\n": a last line without a line feed is taken to the end of the text, and then at
  // is npos and ends the loop.
  for (std::size_t at = text.find('\n'); at != std::string::npos && at + 1 < text.size();) {
    const std::size_t next = text.find('\n', at + 1);
    std::string_view line = std::string_view(text).substr(at + 1, next - at - 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest.append(line).push_back('\n');
    at = next;
  }
  if (rest != kSigned) fail("a signature verified that is not the package's");
  if (update.version != "3.1.0") fail("a signature verified for another version");
  ++verified;
  return 0;
}

std::size_t fuzz_manifest_verified() {
  return verified;
}
