/*
 * Turns the text of a credentials message into typed server lists, publishes them to waiting
 * threads, and renders them for the log and for webrtcbin. The text becomes a JSON tree in
 * strict_parse, which the read_ helpers check piece by piece; the first error abandons the whole
 * message. store_ice_servers converts the accepted servers, puts the defaults in front and
 * replaces the slot's list under its mutex. gst_ice_config splits each URL with parse_url and
 * rebuilds it with the server's credentials, so unlike the renderings its output holds real
 * passwords.
 */
#include "webrtc/ice_servers.hpp"

#include "core/json_reader.hpp"
#include "core/log.hpp"
#include "core/redact.hpp"
#include "webrtc/options.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

namespace webrtc {

namespace {

using nlohmann::json;

constexpr const char* kMask = "***";

// Builds a DOM like json::parse, but refuses a key given twice in one object (the DOM parser
// silently keeps one of them).
class StrictDom {
public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  // The parser calls these in document order; returning true lets it go on, false stops it and
  // makes sax_parse return false.
  bool null() { return put(json(nullptr)); }
  bool boolean(bool v) { return put(json(v)); }
  bool number_integer(number_integer_t v) { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
  bool string(string_t& v) { return put(json(std::move(v))); }
  bool binary(binary_t& v) { return put(json::binary(std::move(v))); }
  bool start_object(std::size_t) {
    stack_.push_back(Frame{json::object(), {}, {}});
    return true;
  }
  // Only remembers the key: its value arrives in a later callback, and put() files it under
  // pending_key. The key goes into the set first, as a copy, so the string can be moved from
  // afterwards.
  bool key(string_t& k) {
    auto& f = stack_.back();
    if (!f.keys.insert(k).second) {
      error_ = fmt::format("duplicate field `{}`", k);
      return false;
    }
    f.pending_key = std::move(k);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) {
    stack_.push_back(Frame{json::array(), {}, {}});
    return true;
  }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  json result;
  std::string error_;

private:
  // A container that is still open. An array's frame leaves keys and pending_key unused.
  struct Frame {
    json value;
    std::set<std::string> keys;
    std::string pending_key;
  };
  // Files a finished value in the innermost open container, or as the result when none is open.
  // For [{"a":2}] the 2 goes into the object under "a", close() then puts the object into the
  // array, and closing the array sets the result.
  bool put(json v) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    auto& f = stack_.back();
    if (f.value.is_object())
      f.value[f.pending_key] = std::move(v);
    else
      f.value.push_back(std::move(v));
    return true;
  }
  bool close() {
    // The value is moved out before the pop destroys its frame, and the pop comes before put() so
    // that the parent is on top.
    json v = std::move(stack_.back().value);
    stack_.pop_back();
    return put(std::move(v));
  }
  std::vector<Frame> stack_;
};

core::Result<json> strict_parse(std::string_view text) {
  ORU_TRY(core::json::refuse_nul(text));
  StrictDom dom;
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &dom);
  } catch (const std::exception& e) {
    return core::err(e.what());
  }
  // error_ is filled by key() and parse_error(); the fixed text covers a stop that left no reason.
  if (!ok) return core::err(dom.error_.empty() ? "invalid JSON" : dom.error_);
  return std::move(dom.result);
}

// A null reads the same as an absent field, while "" stays a present string; ice_server_from_v1
// depends on that difference for the username.
core::Result<std::optional<std::string>> optional_text(const json& v, const char* what) {
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string())
    return core::err(fmt::format("invalid type for `{}`, expected a string", what));
  return std::optional<std::string>{v.get<std::string>()};
}

core::Result<std::vector<std::string>> read_urls(const json& v) {
  if (!v.is_array()) return core::err("invalid type for `urls`, expected a sequence");
  std::vector<std::string> urls;
  for (const auto& u : v) {
    if (!u.is_string()) return core::err("invalid type in `urls`, expected a string");
    urls.push_back(u.get<std::string>());
  }
  return urls;
}

// Takes a server as an object or as the array [urls, username, credential]. The array form is
// positional, so an absent name or credential must be written as null: two elements are refused.
core::Result<IceServerV1> read_server(const json& v) {
  IceServerV1 s;
  if (v.is_array()) {
    if (v.size() != 3)
      return core::err(fmt::format("invalid length {}, expected 3 elements", v.size()));
    auto urls = read_urls(v[0]);
    if (!urls) return core::err(urls.error());
    auto user = optional_text(v[1], "username");
    if (!user) return core::err(user.error());
    auto cred = optional_text(v[2], "credential");
    if (!cred) return core::err(cred.error());
    return IceServerV1{std::move(urls.value()), std::move(user.value()), std::move(cred.value())};
  }
  if (!v.is_object()) return core::err("invalid type, expected struct RTCIceServerV1");
  bool have_urls = false;
  for (const auto& [key, value] : v.items()) {
    if (key == "urls") {
      auto urls = read_urls(value);
      if (!urls) return core::err(urls.error());
      s.urls = std::move(urls.value());
      have_urls = true;
    } else if (key == "username") {
      auto user = optional_text(value, "username");
      if (!user) return core::err(user.error());
      s.username = std::move(user.value());
    } else if (key == "credential") {
      auto cred = optional_text(value, "credential");
      if (!cred) return core::err(cred.error());
      s.credential = std::move(cred.value());
    }
  }
  // A flag rather than a test for an empty list, because "urls": [] is accepted as given.
  if (!have_urls) return core::err("missing field `urls`");
  return s;
}

core::Result<std::vector<IceServerV1>> read_server_list(const json& v) {
  if (!v.is_array()) return core::err("invalid type for `turnCredentials`, expected a sequence");
  std::vector<IceServerV1> list;
  for (const auto& e : v) {
    auto s = read_server(e);
    if (!s) return core::err(s.error());
    list.push_back(std::move(s.value()));
  }
  return list;
}

// With the replace handler, invalid UTF-8 comes out as U+FFFD; the default handler would make
// dump() throw.
std::string json_quoted(std::string_view s) {
  return json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Hides what stands between the scheme and the last '@', so a password that itself contains '@' is
// covered whole: "turn:bob:p@w@host" gives "turn:***@host". With no colon before the '@' there is
// no scheme to keep, and "bob@host:1" gives "***@host:1".
std::string mask_url(const std::string& url) {
  auto at = url.rfind('@');
  if (at == std::string::npos) return url;
  auto colon = url.find(':');
  if (colon == std::string::npos || colon > at) return std::string(kMask) + url.substr(at);
  auto start = colon + 1;
  if (url.compare(start, 2, "//") == 0) start += 2;
  return url.substr(0, start) + kMask + url.substr(at);
}

std::string render_urls(const std::vector<std::string>& urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ", ";
    out += json_quoted(mask_url(urls[i]));
  }
  return out + "]";
}

// A masked value has a fixed length, so the log shows that a credential was present but not how
// long it is.
std::string render_opt(const std::optional<std::string>& v, bool secret) {
  if (!v) return "None";
  return "Some(" + (secret ? json_quoted(kMask) : json_quoted(*v)) + ")";
}

// A URL in pieces: the scheme in lower case, hostport with a port, and the query without its '?'.
struct ParsedUrl {
  std::string scheme;
  std::string hostport;
  std::string query;
};

// "TURNS:example.com?transport=tcp" gives "turns", "example.com:5349" and "transport=tcp". User
// information in the URL is dropped, since gst_ice_config takes the credentials from the server's
// own fields. Nothing is returned when the scheme or the host part is empty.
std::optional<ParsedUrl> parse_url(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  ParsedUrl p;
  p.scheme = url.substr(0, colon);
  for (auto& c : p.scheme)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string rest = url.substr(colon + 1);
  if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (auto q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.empty()) return std::nullopt;
  bool has_port = false;
  // A bracketed IPv6 address has colons of its own, so only one right after the ']' marks a port:
  // "[::1]" becomes "[::1]:3478" for stun.
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) return std::nullopt;
    has_port = close + 1 < rest.size() && rest[close + 1] == ':';
  } else {
    has_port = rest.find(':') != std::string::npos;
  }
  p.hostport = has_port ? rest : rest + (p.scheme == "turns" ? ":5349" : ":3478");
  return p;
}

} // namespace

core::Result<TurnCredentialsMessage> parse_turn_credentials(std::string_view text) {
  auto parsed = strict_parse(text);
  if (!parsed) return core::err(parsed.error());
  const json& v = parsed.value();
  if (v.is_array()) {
    if (v.size() != 1)
      return core::err(fmt::format("invalid length {}, expected 1 element", v.size()));
    auto list = read_server_list(v[0]);
    if (!list) return core::err(list.error());
    return TurnCredentialsMessage{std::move(list.value())};
  }
  if (!v.is_object())
    return core::err("invalid type, expected struct WebRTCTurnCredentialsMessage");
  // Optional, so that a missing field is an error while an empty list is a valid message.
  std::optional<std::vector<IceServerV1>> list;
  for (const auto& [key, value] : v.items()) {
    if (key != "turnCredentials") continue;
    auto l = read_server_list(value);
    if (!l) return core::err(l.error());
    list = std::move(l.value());
  }
  if (!list) return core::err("missing field `turnCredentials`");
  return TurnCredentialsMessage{std::move(*list)};
}

// The username's presence decides the type, not its content: "" still gives Password. A credential
// without a username gives Unspecified, and gst_ice_config then ignores the server's TURN URLs.
IceServer ice_server_from_v1(const IceServerV1& s) {
  IceServer out;
  out.urls = s.urls;
  out.username = s.username.value_or("");
  out.credential = s.credential.value_or("");
  out.credential_type = s.username ? CredentialType::Password : CredentialType::Unspecified;
  return out;
}

std::vector<IceServer> default_ice_servers(const Options& options) {
  if (options.stun_server.empty()) return {};
  return {IceServer{{options.stun_server}, "", "", CredentialType::Unspecified}};
}

std::string render_message(const TurnCredentialsMessage& m) {
  std::string out = "WebRTCTurnCredentialsMessage { turnCredentials: [";
  for (std::size_t i = 0; i < m.turn_credentials.size(); ++i) {
    const auto& s = m.turn_credentials[i];
    if (i) out += ", ";
    out += "RTCIceServerV1 { urls: " + render_urls(s.urls) +
           ", username: " + render_opt(s.username, false) +
           ", credential: " + render_opt(s.credential, true) + " }";
  }
  return out + "] }";
}

std::string render_servers(const std::vector<IceServer>& servers) {
  std::string out = "[";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const auto& s = servers[i];
    if (i) out += ", ";
    out +=
        "RTCIceServer { urls: " + render_urls(s.urls) + ", username: " + json_quoted(s.username) +
        ", credential: " + json_quoted(s.credential.empty() ? "" : kMask) + ", credential_type: " +
        (s.credential_type == CredentialType::Password ? "Password" : "Unspecified") + " }";
  }
  return out + "]";
}

// Replaces the former list instead of adding to it. An empty `received` still stores the defaults,
// which makes `servers` present for whoever waits on it.
void store_ice_servers(IceServerSlot& slot, const Options& options,
                       const std::vector<IceServerV1>& received) {
  std::vector<IceServer> list = default_ice_servers(options);
  for (const auto& s : received)
    list.push_back(ice_server_from_v1(s));
  {
    std::lock_guard lock(slot.mutex);
    // Rendered before the move below empties the list, and under the lock, so that log lines
    // follow the order of the stores.
    ORU_INFO("oru-webrtc", "new default servers: {}", core::mask_credentials(render_servers(list)));
    slot.servers = std::move(list);
    slot.cv.notify_all();
  }
}

// The bytes are read as unsigned because isalnum is undefined for negative values. "p@ss:1"
// becomes "p%40ss%3A1", which keeps '@' and ':' in a password from being read as URL separators.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

GstIceConfig gst_ice_config(const std::vector<IceServer>& servers) {
  GstIceConfig cfg;
  for (const auto& s : servers) {
    for (const auto& url : s.urls) {
      auto p = parse_url(url);
      if (!p) {
        ++cfg.ignored;
        continue;
      }
      if (p->scheme == "stun") {
        // The first STUN URL wins over the whole list; as store_ice_servers puts the defaults in
        // front, a configured STUN server goes before received ones.
        if (cfg.stun_server)
          ++cfg.ignored;
        else
          cfg.stun_server = "stun://" + p->hostport;
      } else if (p->scheme == "turn" || p->scheme == "turns") {
        if (s.credential_type != CredentialType::Password) {
          ++cfg.ignored;
          continue;
        }
        std::string query;
        if (p->query == "transport=udp" || p->query == "transport=tcp") query = "?" + p->query;
        cfg.turn_servers.push_back(p->scheme + "://" + percent_encode(s.username) + ":" +
                                   percent_encode(s.credential) + "@" + p->hostport + query);
      } else {
        ++cfg.ignored;
      }
    }
  }
  return cfg;
}

} // namespace webrtc
