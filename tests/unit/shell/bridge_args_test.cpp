// How the bridge reads a call from the page, before anything parses or writes out its value: the
// limits on depth, size and the command name, and the corpus of the bridge's fuzz target.
#include "shell/qt/bridge_args.hpp"
#include "support/bridge_entry.hpp"
#include "support/fuzz_replay.hpp"

#include <gtest/gtest.h>

namespace {

using shell::Json;
using shell::qt::kMaxArgumentBytes;
using shell::qt::kMaxArgumentDepth;
using shell::qt::read_call;

std::string arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i)
    text += "{\"a\":";
  return text + "null" + std::string(depth, '}');
}

std::string emit_of(const std::string& payload) {
  return R"({"event":"x","payload":)" + payload + "}";
}

TEST(BridgeCall, LimitsTable) {
  struct Case {
    const char* name;
    std::string command;
    std::string args;
    std::optional<std::string> error; // nullopt: accepted
  };
  const std::string deep = "arguments of plugin:event|emit nest deeper than 64 levels";
  const std::vector<Case> cases = {
      {"no arguments", "echo", "", std::nullopt},
      {"an object", "echo", R"({"a": [1, "x"]})", std::nullopt},
      {"depth 63", "echo", arrays(63), std::nullopt},
      {"depth 64", "echo", arrays(64), std::nullopt},
      {"depth 65", "echo", arrays(65), "arguments of echo nest deeper than 64 levels"},
      {"objects at depth 64", "echo", objects(64), std::nullopt},
      {"objects at depth 65", "echo", objects(65), "arguments of echo nest deeper than 64 levels"},
      {"an emit at depth 64", "plugin:event|emit", emit_of(arrays(63)), std::nullopt},
      {"an emit at depth 65", "plugin:event|emit", emit_of(arrays(64)), deep},
      {"100000 levels", "plugin:event|emit", emit_of(arrays(100000)), deep},
      {"100000 levels never closed", "plugin:event|emit", std::string(100000, '['), deep},
      // Brackets inside strings are text, quoted quotes and backslashes included.
      {"brackets in a string", "echo", "[\"" + std::string(100, '[') + "\"]", std::nullopt},
      {"a quoted quote", "echo", R"(["\"[[[[", "\\", [[1]]])", std::nullopt},
      {"not JSON", "echo", "{", "invalid arguments for echo"},
      // The parser would take the text before a NUL for the whole call, and the depth scan
      // would count brackets it never reads.
      {"a NUL after an object", "echo", std::string("{}\0{\"a\":1}", 10),
       "invalid arguments for echo: a NUL byte at offset 2, which no JSON text holds"},
      {"a NUL before brackets", "x", std::string("1\0[[[[[[[[[", 11),
       "invalid arguments for x: a NUL byte at offset 1, which no JSON text holds"},
      {"a NUL in a string", "echo", std::string("[\"a\0\"]", 6),
       "invalid arguments for echo: a NUL byte at offset 3, which no JSON text holds"},
      {"the largest text", "echo", "\"" + std::string(kMaxArgumentBytes - 2, 'x') + "\"",
       std::nullopt},
      {"one byte more", "echo", "\"" + std::string(kMaxArgumentBytes - 1, 'x') + "\"",
       "arguments of echo are too large: 4194305 bytes (at most 4194304)"},
      {"oversize and deep", "echo", std::string(kMaxArgumentBytes + 1, '['),
       "arguments of echo are too large: 4194305 bytes (at most 4194304)"},
      {"the longest command name", std::string(256, 'c'), "{}", std::nullopt},
      {"a longer command name", std::string(257, 'c'), "{}",
       "command name too long: 257 bytes (at most 256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_call(c.command, c.args);
    if (!c.error) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(*read, c.args.empty() ? Json::object() : Json::parse(c.args));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), *c.error);
    }
  }
}

TEST(BridgeCall, DepthScanTable) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"1", 0},
      {"{}", 1},
      {R"({"a": [1, {"b": []}]})", 4},
      {R"(["]]]", ["x"]])", 2},
      {R"(["\\", ["\\\"[[["]])", 2},
      {"]]][[", 2}, // closers with nothing open do not count down
      {arrays(10), 10},
  };
  for (const auto& [text, depth] : cases)
    EXPECT_EQ(shell::qt::json_depth(text, 1000), depth) << text;
  // Counting stops just past the limit.
  EXPECT_EQ(shell::qt::json_depth(arrays(100000), kMaxArgumentDepth), kMaxArgumentDepth + 1);
}

// Every seed of the bridge's fuzz target goes through the same entry as under libFuzzer.
TEST(FuzzCorpus, BridgeSeedsReplay) {
  test_support::replay_fuzz_corpus("bridge", fuzz_bridge_one);
}

} // namespace
