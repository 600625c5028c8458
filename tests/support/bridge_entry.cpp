/*
 * Checks shell::qt::read_call on arbitrary bytes against a verdict reached independently.
 * fuzz_bridge_one splits the input into a command and its argument text, and check tries them
 * under two sets of limits. There the size rules and DepthSax decide whether the call should pass.
 * A different answer, an empty or overlong refusal, or a value changed by writing and rereading it
 * aborts the process through fail.
 */
#include "support/bridge_entry.hpp"

#include "shell/qt/bridge_args.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using shell::Json;
using shell::qt::CallLimits;

// Nesting as the parser itself sees it: an independent measure for the reader's pre-scan.
struct DepthSax : nlohmann::json_sax<Json> {
  // Scalars leave both at 0; [[1],2] raises deepest to 2 and brings depth back to 0.
  std::size_t depth = 0, deepest = 0;
  bool open() {
    deepest = std::max(deepest, ++depth);
    return true;
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

[[noreturn]] void fail(const char* what, std::string_view command) {
  std::fprintf(stderr, "%s (command of %zu bytes)\n", what, command.size());
  std::abort();
}

void check(std::string_view command, std::string_view args, const CallLimits& limits) {
  auto read = shell::qt::read_call(command, args, limits);
  bool within = command.size() <= shell::qt::kMaxCommandBytes;
  if (within && !args.empty()) {
    // The parser stops at a NUL as at the end of the text, so it alone cannot judge one.
    DepthSax sax;
    // The order matters: oversized text is never parsed, and deepest is read only after sax_parse
    // has filled it. With max_depth 8, nine nested arrays give deepest 9, so a refusal is
    // expected.
    within = args.size() <= limits.max_argument_bytes &&
             args.find('\0') == std::string_view::npos && Json::sax_parse(args, &sax) &&
             sax.deepest <= limits.max_depth;
  }
  if (!read.ok()) {
    if (within) fail("JSON within the limits was refused", command);
    if (read.error().empty()) fail("a refusal without a text", command);
    // However long the command was, the refusal has to stay within this bound, so it cannot repeat
    // a huge command whole.
    if (read.error().size() > shell::qt::kMaxCommandBytes + 100)
      fail("a refusal echoes too much", command);
    return;
  }
  if (!within) fail("a call over the limits was let through", command);
  // Within the depth limit the recursive steps are safe: write the value out and read it back.
  const std::string text = read->dump(-1, ' ', false, Json::error_handler_t::replace);
  if (Json::parse(text, nullptr, false) != read.value())
    fail("the value does not survive", command);
}

} // namespace

int fuzz_bridge_one(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  std::string_view command = input.substr(0, nl);
  // Without a newline the whole input is the command and the arguments are empty; later newlines
  // stay in the arguments.
  std::string_view args = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  check(command, args, CallLimits{});
  // Here 4097 argument bytes are already too many, so small inputs can reach the refusals.
  check(command, args, CallLimits{.max_argument_bytes = 4096, .max_depth = 8});
  return 0;
}
