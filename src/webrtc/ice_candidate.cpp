#include "webrtc/ice_candidate.hpp"

#include "core/shared_library.hpp"
#include "webrtc/signaling.hpp"

#include <dlfcn.h>
#include <mutex>
#include <nice/agent.h>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

namespace {

// The agent library is opened on the first candidate, not linked: with its UPnP, HTTP and TLS
// libraries it costs every start-up several milliseconds of symbol binding, and a connection
// loads it anyway (the ICE element of the media framework links it).
struct Parser {
  decltype(&nice_agent_parse_remote_candidate_sdp) parse = nullptr;
  decltype(&nice_candidate_free) free = nullptr;
  // The parser needs an agent to hang the candidate on, but reads nothing of its state: one
  // agent, never started, serves every check for the life of the process.
  NiceAgent* agent = nullptr;
};

const Parser* parser() {
  static Parser loaded;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: the agent lives as long as the process.
    void* library = dlopen("libnice.so.10", RTLD_NOW | RTLD_LOCAL);
    if (!library) return;
    decltype(&nice_agent_new_full) make = nullptr;
    Parser p;
    if (!core::find_entry(library, "nice_agent_new_full", make) ||
        !core::find_entry(library, "nice_agent_parse_remote_candidate_sdp", p.parse) ||
        !core::find_entry(library, "nice_candidate_free", p.free))
      return;
    p.agent = make(nullptr, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (p.agent) loaded = p;
  });
  return loaded.agent ? &loaded : nullptr;
}

// Whether a TCP candidate names its tcptype: libnice reads a missing one through a null string
// (a GLib critical) and takes it as simultaneous-open by accident, so it is refused first.
bool tcp_without_type(std::string_view line) {
  std::vector<std::string_view> tokens;
  for (std::size_t at = 0; at <= line.size();) {
    auto end = line.find(' ', at);
    if (end == std::string_view::npos) end = line.size();
    tokens.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  if (tokens.size() < 3 || g_ascii_strncasecmp(tokens[2].data(), "tcp", 3) != 0 ||
      tokens[2].size() != 3)
    return false;
  for (std::size_t i = 8; i + 1 < tokens.size(); i += 2)
    if (tokens[i] == "tcptype") return false;
  return true;
}

} // namespace

core::Status check_candidate_for_agent(std::string_view candidate) {
  // Bounds the line and gives garbage a reason before the agent's parser sees it.
  ORU_TRY(check_candidate_line(candidate));
  std::string line(candidate);
  if (line.rfind("a=", 0) != 0) line.insert(0, "a=");
  if (tcp_without_type(line)) return core::err("TCP candidate without a tcptype");
  const Parser* p = parser();
  if (!p) return core::err("the ICE agent library cannot be loaded");
  NiceCandidate* parsed = p->parse(p->agent, 1, line.c_str());
  if (!parsed) return core::err("the ICE agent cannot read the candidate");
  const guint component = parsed->component_id;
  p->free(parsed);
  if (component != 1)
    return core::err("candidate is for component " + std::to_string(component) +
                     ", which RTP and RTCP do not use (they share component 1)");
  return {};
}

} // namespace webrtc
