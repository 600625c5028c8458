/*
 * Decides whether the certificate a peer presented is the one its session description names. The
 * description is split into lines, the fingerprints of the bundled transport are picked out and
 * parsed to bytes, and the certificate's own digest is computed with OpenSSL and compared with
 * them. The table of hashes, ordered by strength, drives both the choice of hash and the expected
 * digest length. Nothing is kept between calls, and each refusal comes back as an error text that
 * gives the reason.
 */
#include "webrtc/fingerprint.hpp"

#include "core/text.hpp"
#include "webrtc/sdp.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <fmt/format.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace webrtc {

namespace {

constexpr std::size_t kMaxDigestBytes = 64;  // sha-512's
constexpr std::size_t kMaxPemBytes = 65536;  // a certificate chain is far smaller
constexpr std::size_t kMaxFingerprints = 16; // per section; the rest are not looked at

// The name must be in lower case, since lookups compare it exactly with names that lower() has
// already folded; `bytes` is the length a digest of this hash must have.
struct Hash {
  const char* name;
  const EVP_MD* (*md)();
  std::size_t bytes;
};
// Strongest first: a description that names several is checked with the first it names.
constexpr std::array<Hash, 5> kHashes{{
    {"sha-512", EVP_sha512, 64},
    {"sha-384", EVP_sha384, 48},
    {"sha-256", EVP_sha256, 32},
    {"sha-224", EVP_sha224, 28},
    {"sha-1", EVP_sha1, 20},
}};
// Kept apart from kHashes so that these names get a "too weak" answer and not an "unknown" one.
constexpr std::array<const char*, 2> kWeakHashes{"md5", "md2"};

const Hash* find_hash(std::string_view name) {
  for (const auto& h : kHashes)
    if (name == h.name) return &h;
  return nullptr;
}
bool is_weak(std::string_view name) {
  return std::ranges::find(kWeakHashes, name) != kWeakHashes.end();
}

// The cast to unsigned char is needed: std::tolower is undefined for a negative char.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Gives the value after "a=name:", or an empty view when the line is another attribute. For
// "a=mid:0" the colon is checked at index 5 and the value starts at 6. An attribute with nothing
// after its colon also gives an empty view, so callers treat it as absent.
std::string_view attribute(std::string_view line, std::string_view name) {
  if (line.size() < name.size() + 3 || line.substr(0, 2) != "a=" ||
      line.substr(2, name.size()) != name || line[2 + name.size()] != ':')
    return {};
  return line.substr(3 + name.size());
}

} // namespace

core::Result<Fingerprint> read_fingerprint(std::string_view value) {
  value = core::trim_blanks(value);
  auto blank = value.find(' ');
  if (blank == std::string_view::npos || blank == 0)
    return core::err("no hash name and digest separated by a blank");
  Fingerprint f{lower(value.substr(0, blank)), {}};
  auto hex = core::trim_blanks(value.substr(blank + 1));
  // Sixty-four pairs with their colons take 191 characters. A text of 192 passes here but cannot
  // end on a full pair, so the loop refuses it.
  if (hex.size() > kMaxDigestBytes * 3) return core::err("the digest is too long");
  // Each round reads two digits and ends exactly at the text's end or steps over a colon. "4A:AD"
  // reads at 0 and 3 and stops as 3 + 2 is its length; "4A:" fails in the second round, and an
  // empty digest fails in the first.
  for (std::size_t at = 0;; at += 3) {
    if (at + 2 > hex.size()) return core::err("the digest is not pairs of hex digits");
    int hi = core::hex_digit(hex[at]), lo = core::hex_digit(hex[at + 1]);
    if (hi < 0 || lo < 0) return core::err("the digest is not pairs of hex digits");
    f.digest.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    if (at + 2 == hex.size()) break;
    if (hex[at + 2] != ':') return core::err("the digest's pairs are not separated by colons");
  }
  return f;
}

// One pass collects the values per section, and the choice comes afterwards, because the section
// named by the BUNDLE group is known only once its mid line has been read.
std::vector<std::string> transport_fingerprints(std::string_view sdp) {
  std::vector<std::string> session;
  std::string bundle_tag;
  struct Section {
    std::string mid;
    std::vector<std::string> fingerprints;
  };
  std::vector<Section> sections;
  for (const auto& line : sdp_lines(sdp)) {
    std::string_view l = line;
    if (l.starts_with("m=")) {
      sections.emplace_back();
      continue;
    }
    // Lines before the first m= line belong to the session, later ones to the section opened last.
    auto& into = sections.empty() ? session : sections.back().fingerprints;
    if (auto v = attribute(l, "fingerprint"); !v.empty()) {
      if (into.size() < kMaxFingerprints) into.emplace_back(v);
    } else if (auto mid = attribute(l, "mid"); !mid.empty() && !sections.empty()) {
      sections.back().mid = core::trim_blanks(mid);
    } else if (auto group = attribute(l, "group");
               sections.empty() && group.starts_with("BUNDLE ")) {
      // Only a group line at session level gets here. "BUNDLE 0 1" leaves "0 1" and so the tag
      // "0"; with a single mid, find gives npos and substr keeps the whole text.
      auto mids = core::trim_blanks(group.substr(7));
      bundle_tag = mids.substr(0, mids.find(' '));
    }
  }
  if (sections.empty()) return session;
  const Section* chosen = &sections.front();
  // If no section has the tag as its mid, the first section stays chosen.
  if (!bundle_tag.empty())
    for (const auto& s : sections)
      if (s.mid == bundle_tag) {
        chosen = &s;
        break;
      }
  return chosen->fingerprints.empty() ? session : chosen->fingerprints;
}

core::Result<std::vector<std::uint8_t>> certificate_digest(std::string_view hash,
                                                           std::string_view pem) {
  const std::string name = lower(hash);
  if (is_weak(name))
    return core::err(fmt::format("{} is too weak to name a certificate and is not accepted", name));
  const Hash* h = find_hash(name);
  if (!h) return core::err(fmt::format("the hash {} is unknown", core::debug_quote(name)));
  if (pem.empty()) return core::err("the peer presented no certificate");
  if (pem.size() > kMaxPemBytes) return core::err("the peer's certificate is too large");
  // The BIO reads from the caller's buffer without copying it, so `pem` must stay valid until the
  // parse is done. The size limit above also keeps the cast to int in range.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return core::err("out of memory reading the peer's certificate");
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return core::err("the peer's certificate does not read");
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  // The digest of the DER form, as a fingerprint is made.
  if (X509_digest(cert.get(), h->md(), digest.data(), &size) != 1 || size != h->bytes)
    return core::err(fmt::format("the certificate's {} digest cannot be made", h->name));
  // Cut to the real length, because the comparison with a parsed fingerprint is between whole
  // vectors: 32 bytes for sha-256, not the buffer's full size.
  digest.resize(size);
  return digest;
}

// Every fingerprint is parsed before any is compared, so one value that does not read, or has the
// wrong length for its hash, refuses the peer even if another would match. Weak and unknown hashes
// are passed over as long as a known one stands beside them.
core::Status check_peer_certificate(std::string_view sdp, std::string_view peer_pem) {
  const auto values = transport_fingerprints(sdp);
  if (values.empty()) return core::err("the peer's description carries no a=fingerprint");
  std::vector<Fingerprint> known;
  std::string weak, unknown;
  for (const auto& v : values) {
    auto f = read_fingerprint(v);
    if (!f)
      return core::err(fmt::format("the a=fingerprint {} does not read: {}",
                                   core::debug_quote(core::cut_text(v, 200)), f.error()));
    if (const Hash* h = find_hash(f->hash)) {
      if (f->digest.size() != h->bytes)
        return core::err(fmt::format("the a=fingerprint's {} digest has {} bytes, not {}", h->name,
                                     f->digest.size(), h->bytes));
      known.push_back(std::move(f).value());
    } else if (is_weak(f->hash)) {
      weak = f->hash;
    } else if (unknown.empty()) {
      unknown = core::cut_text(f->hash, 40);
    }
  }
  // `weak` and `unknown` serve only the message: when both occurred, the weak hash is the one
  // reported.
  if (known.empty()) {
    if (!weak.empty())
      return core::err(fmt::format("the peer's fingerprint uses {}, which is too weak to name a "
                                   "certificate and is not accepted",
                                   weak));
    return core::err(fmt::format("the peer's fingerprint uses the hash {}, which is unknown",
                                 core::debug_quote(unknown)));
  }
  // The strongest hash named is the one checked: a weaker match alone would not do.
  const Hash* strongest = nullptr;
  // With sha-1 and sha-256 both named, the table reaches sha-256 first and only those values are
  // compared.
  for (const auto& h : kHashes)
    if (std::ranges::any_of(known, [&](const Fingerprint& f) { return f.hash == h.name; })) {
      strongest = &h;
      break;
    }
  // `strongest` is set by now: `known` is not empty, and each of its entries was found in kHashes.
  auto digest = certificate_digest(strongest->name, peer_pem);
  if (!digest) return core::err(digest.error());
  // A description may list several values of one hash; a single match is enough.
  for (const auto& f : known)
    if (f.hash == strongest->name && f.digest == *digest) return {};
  return core::err(fmt::format("the peer's certificate ({} {}) is not the one its description's "
                               "a=fingerprint names",
                               strongest->name, fingerprint_text(*digest)));
}

// Two upper-case digits per byte, so the bytes 0xAB and 0x05 give "AB:05"; an empty digest gives
// an empty string.
std::string fingerprint_text(const std::vector<std::uint8_t>& digest) {
  std::string out;
  for (std::size_t i = 0; i < digest.size(); ++i)
    out += fmt::format("{}{:02X}", i ? ":" : "", digest[i]);
  return out;
}

} // namespace webrtc
