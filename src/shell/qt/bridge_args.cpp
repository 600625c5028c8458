#include "shell/qt/bridge_args.hpp"

#include "core/json_reader.hpp"

#include <string>

namespace shell::qt {

std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Json> read_call(std::string_view command, std::string_view args, const CallLimits& limits) {
  if (command.size() > kMaxCommandBytes)
    return core::err("command name too long: " + std::to_string(command.size()) +
                     " bytes (at most " + std::to_string(kMaxCommandBytes) + ")");
  const std::string cmd(command);
  if (args.empty()) return Json::object();
  if (args.size() > limits.max_argument_bytes)
    return core::err("arguments of " + cmd + " are too large: " + std::to_string(args.size()) +
                     " bytes (at most " + std::to_string(limits.max_argument_bytes) + ")");
  // The parser would stop at a NUL and take the head before it for the whole call.
  if (auto nul = core::json::refuse_nul(args); !nul)
    return core::err("invalid arguments for " + cmd + ": " + nul.error());
  // Before the parse: where the text is valid, the brackets outside strings are exactly the
  // nesting the parser would build, and where it is not, the parse stops at the fault.
  if (json_depth(args, limits.max_depth) > limits.max_depth)
    return core::err("arguments of " + cmd + " nest deeper than " +
                     std::to_string(limits.max_depth) + " levels");
  Json payload = Json::parse(args, nullptr, false);
  if (payload.is_discarded()) return core::err("invalid arguments for " + cmd);
  return payload;
}

} // namespace shell::qt
