/*
 * Converts signalling messages between JSON text and their structures, and holds the text helpers
 * for SDP and ICE candidate lines. Outgoing messages are written with every key present, null
 * where a part is absent; incoming ones go through a reader that takes absent parts as empty but
 * refuses half-filled ones. Reading a message does not check its candidate's syntax: that is a
 * separate call on the candidate's text. The functions keep no state between calls, and malformed
 * input comes back as an error value.
 */
#include "webrtc/signaling.hpp"

#include "core/json_reader.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace webrtc {

namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

ordered description_json(const std::optional<SessionDescription>& d) {
  if (!d) return nullptr;
  ordered o = ordered::object();
  o["type"] = d->type;
  o["sdp"] = d->sdp;
  return o;
}

bool known_type(const std::string& t) {
  return t == "offer" || t == "pranswer" || t == "answer" || t == "rollback";
}

// Three outcomes: an absent, null or other non-object value gives an empty optional, a complete
// object gives a description, and an object with a missing or mistyped field gives an error. So
// {"offer":null} reads as no offer, while {"offer":{}} fails on `type`.
core::Result<std::optional<SessionDescription>> read_description(const json& root,
                                                                 const char* key) {
  auto it = root.find(key);
  if (it == root.end() || !it->is_object()) return std::optional<SessionDescription>{};
  const json& o = *it;
  auto type = o.find("type");
  if (type == o.end()) return core::err("missing field `type`");
  if (!type->is_string()) return core::err("invalid type for `type`, expected a string");
  auto t = type->get<std::string>();
  if (!known_type(t))
    return core::err(fmt::format(
        "unknown variant `{}`, expected one of `offer`, `pranswer`, `answer`, `rollback`", t));
  auto sdp = o.find("sdp");
  if (sdp == o.end()) return core::err("missing field `sdp`");
  if (!sdp->is_string()) return core::err("invalid type for `sdp`, expected a string");
  return std::optional<SessionDescription>{SessionDescription{t, sdp->get<std::string>()}};
}

} // namespace

std::string serialize_signaling_message(const SignalingMessage& m) {
  ordered o = ordered::object();
  o["offer"] = description_json(m.offer);
  o["answer"] = description_json(m.answer);
  if (m.ice_candidate) {
    const auto& c = *m.ice_candidate;
    ordered ci = ordered::object();
    ci["candidate"] = c.candidate;
    // Both branches are wrapped in `ordered` because the conditional needs one common type.
    ci["sdpMid"] = c.sdp_mid ? ordered(*c.sdp_mid) : ordered(nullptr);
    ci["sdpMLineIndex"] = c.sdp_mline_index ? ordered(*c.sdp_mline_index) : ordered(nullptr);
    ci["usernameFragment"] = c.username_fragment ? ordered(*c.username_fragment) : ordered(nullptr);
    o["iceCandidate"] = std::move(ci);
  } else {
    o["iceCandidate"] = nullptr;
  }
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw here.
  return o.dump(-1, ' ', false, ordered::error_handler_t::replace);
}

// `mid0` is the mid that goes with m-line index 0, which is fixed here; the username fragment
// stays empty and is serialized as null.
IceCandidateInit local_candidate_init(std::string candidate, std::string mid0) {
  return IceCandidateInit{std::move(candidate), std::move(mid0), 0, std::nullopt};
}

// Valid JSON that is not an object, such as [] or 5, gives an empty message rather than an error.
// Any failing part fails the whole message, so a caller never gets an offer without its broken
// answer being reported.
core::Result<SignalingMessage> read_w2t_message(std::string_view text) {
  ORU_TRY(core::json::refuse_nul(text));
  json root;
  try {
    root = json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return core::err(e.what());
  }
  SignalingMessage m;
  if (!root.is_object()) return m;
  auto offer = read_description(root, "offer");
  if (!offer) return core::err(offer.error());
  auto answer = read_description(root, "answer");
  if (!answer) return core::err(answer.error());
  m.offer = std::move(offer.value());
  m.answer = std::move(answer.value());
  if (auto it = root.find("iceCandidate"); it != root.end() && it->is_object()) {
    auto c = it->find("candidate");
    if (c == it->end() || !c->is_string()) return core::err("iceCandidate with no candidate");
    // Only the candidate's text is kept: an sdpMid or sdpMLineIndex in the input is dropped.
    m.ice_candidate =
        IceCandidateInit{c->get<std::string>(), std::nullopt, std::nullopt, std::nullopt};
  }
  return m;
}

// Dumping the SDP as a JSON string quotes it and escapes its line breaks, so the result stays on
// one line.
std::string render_description(const SessionDescription& d) {
  return fmt::format("RTCSessionDescription {{ sdp_type: {}, sdp: {} }}", d.type,
                     json(d.sdp).dump(-1, ' ', false, json::error_handler_t::replace));
}

// Replaces each occurrence, wherever it stands in the text. "setup:actpass" is left alone, as it
// differs from the pattern after "setup:act".
std::string rewrite_setup_active(std::string sdp) {
  static constexpr std::string_view from = "setup:active";
  static constexpr std::string_view to = "setup:passive";
  std::string out;
  // Each replacement adds one character (12 become 13), so the spare 16 cover sixteen of them
  // without reallocating.
  out.reserve(sdp.size() + 16);
  std::size_t pos = 0;
  for (;;) {
    auto hit = sdp.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(sdp, pos, hit - pos);
    out.append(to);
    // The search resumes in the source text, past the match, so replaced text is never scanned
    // again.
    pos = hit + from.size();
  }
  out.append(sdp, pos, std::string::npos);
  return out;
}

// Checks the first eight space-separated fields, except that the foundation (token 0) may be
// anything; later fields such as raddr are ignored. An empty candidate is refused for lacking the
// prefix.
core::Status check_candidate_line(std::string_view candidate) {
  std::string_view c = candidate;
  if (c.rfind("a=", 0) == 0) c.remove_prefix(2);
  if (c.rfind("candidate:", 0) != 0)
    return core::err("candidate does not begin with \"candidate:\"");
  c.remove_prefix(10);
  std::vector<std::string> tokens;
  std::istringstream in{std::string(c)};
  for (std::string t; in >> t;)
    tokens.push_back(t);
  if (tokens.size() < 8) return core::err("candidate has too few fields");
  auto numeric = [](const std::string& s, std::size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    return true;
  };
  if (!numeric(tokens[1], 3)) return core::err("candidate component is not a number");
  auto transport = tokens[2];
  for (auto& ch : transport)
    ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (transport != "udp" && transport != "tcp") return core::err("candidate transport is unknown");
  if (!numeric(tokens[3], 10)) return core::err("candidate priority is not a number");
  // The ICE agent takes addresses only as IP literals and drops anything else unseen.
  const auto& address = tokens[4];
  // Gives .local names their own message; the literal check below would refuse them too, but less
  // clearly.
  if (address.size() > 6 && address.compare(address.size() - 6, 6, ".local") == 0)
    return core::err("mDNS candidate addresses are not resolved");
  // Sized for IPv6, the larger of the two results; the parsed bytes themselves are not used.
  unsigned char ip[sizeof(in6_addr)];
  if (inet_pton(AF_INET, address.c_str(), ip) != 1 && inet_pton(AF_INET6, address.c_str(), ip) != 1)
    return core::err("candidate address is not an IP address");
  // The digit limit runs first, so std::stoul sees one to five digits and cannot throw; 70000
  // passes it and is then refused by the range.
  if (!numeric(tokens[5], 5) || std::stoul(tokens[5]) > 65535)
    return core::err("candidate port is not a port number");
  if (tokens[6] != "typ") return core::err("candidate has no type");
  const auto& type = tokens[7];
  if (type != "host" && type != "srflx" && type != "prflx" && type != "relay")
    return core::err("candidate type is unknown");
  return {};
}

} // namespace webrtc
