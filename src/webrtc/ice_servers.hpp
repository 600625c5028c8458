#pragma once
// The ICE server list: the web app's TURN credentials, the strict reader of their message, the
// default list, and the forms webrtcbin takes.
#include "core/result.hpp"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

struct Options;

// One server as the web app sends it.
struct IceServerV1 {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;
  bool operator==(const IceServerV1&) const = default;
};

struct TurnCredentialsMessage {
  std::vector<IceServerV1> turn_credentials;
};

enum class CredentialType { Unspecified, Password };

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  CredentialType credential_type = CredentialType::Unspecified;
  bool operator==(const IceServer&) const = default;
};

// Held by the conversation. Lock order: after the conversation's slot (the whole order:
// audio/stream_table.hpp).
struct IceServerSlot {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<std::vector<IceServer>> servers; // absent until the first valid message
  // The waits for a list begun so far, each counted once its deadline is taken.
  std::uint64_t waits = 0;
};

// Strict reader of the "webrtc-turn-credentials" payload text: exact keys, a key given twice
// is invalid, other keys skipped, the one- and three-element array forms, all or nothing.
core::Result<TurnCredentialsMessage> parse_turn_credentials(std::string_view text);

IceServer ice_server_from_v1(const IceServerV1& server);
std::vector<IceServer> default_ice_servers(const Options& options);

// Debug renderings for the log; credentials are masked, user information in URLs too.
std::string render_message(const TurnCredentialsMessage& message);
std::string render_servers(const std::vector<IceServer>& servers);

// Stores the default list followed by `received` and wakes every waiter. Called inline from the
// event handler, so that messages are stored in arrival order.
void store_ice_servers(IceServerSlot& slot, const Options& options,
                       const std::vector<IceServerV1>& received);

// What webrtcbin is given: the first STUN URL as "stun://host:port" and each TURN URL with its
// credentials as "turn(s)://user:pass@host:port[?transport=..]" (percent-encoded). The TURN
// strings hold the password: they never reach a log.
struct GstIceConfig {
  std::optional<std::string> stun_server;
  std::vector<std::string> turn_servers;
  std::size_t ignored = 0; // URLs webrtcbin cannot take (a second STUN server, unknown schemes)
};
GstIceConfig gst_ice_config(const std::vector<IceServer>& servers);

// Percent-encodes every byte outside RFC 3986 "unreserved".
std::string percent_encode(std::string_view text);

} // namespace webrtc
