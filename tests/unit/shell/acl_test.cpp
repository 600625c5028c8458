/*
 * Checks which page may run which command; a decision rests on the command key, the window's
 * label, the page's origin and the remote origins taken for the environment. A parameterized table
 * drives shell::acl::check through a small helper, while the AclTable tests hold the permission
 * list against a written-out copy and against the plugins' command list, so that a change to one
 * without the others fails. The remaining tests bring their own data for the pieces underneath:
 * the keyed command table, a window set other than the program's, and the label patterns.
 */
#include "shell/acl.hpp"
#include "shell/command_table.hpp"
#include "shell/plugins/plugin.hpp"
#include "support/fake_app.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <set>

namespace {

// Fills in the program's own windows, so a case gives only key, label, origin and remote origins.
// AclWindows below calls shell::acl::check directly because it brings a different window set.
core::Status check(std::string_view key, std::string_view label, std::string_view origin,
                   std::span<const std::string> remote) {
  return shell::acl::check(key, label, origin, remote, test_support::program_windows());
}

// This origin is never passed to remote_origins, yet cases at it succeed: local content is
// recognised without being listed as remote.
constexpr const char* kLocal = "app://local";
constexpr const char* kWeb = "https://app.oru.test"; // the selected environment's web base

// One row of the decision table. local_env picks the remote origins that the check runs against,
// and allowed is the expected outcome.
struct Case {
  const char* key;
  const char* label;
  const char* origin;
  bool local_env;
  bool allowed;
};

// GoogleTest finds this operator by argument-dependent lookup, so it has to stay in the namespace
// of Case. Without it a failing row would be printed as raw bytes, here mostly pointers.
std::ostream& operator<<(std::ostream& o, const Case& c) {
  return o << c.key << " from " << c.label << " at " << c.origin
           << (c.local_env ? " (local env)" : "");
}

class AclDecision : public testing::TestWithParam<Case> {};

TEST_P(AclDecision, FollowsTheGrants) {
  const Case& c = GetParam();
  const auto remote = c.local_env ? shell::acl::remote_origins("http://localhost:3001", true)
                                  : shell::acl::remote_origins(kWeb, false);
  auto s = check(c.key, c.label, c.origin, remote);
  EXPECT_EQ(s.ok(), c.allowed);
  if (!s.ok()) {
    // The refusal reads the same whether the label, the origin or the grant is at fault, and it is
    // compared whole, so rewording it fails each refused row.
    EXPECT_EQ(s.error(), std::string("Command ") + c.key + " not allowed by ACL");
  }
}

// Many rows differ from another in a single input, which shows what decided. With the local
// origin, plugin:window|start_dragging passes for aux-1 but not for offline, so the label decides
// there. Scheme, host and port must all agree with a remote origin: http, port 8443 and a longer
// host name each fail, while a trailing slash is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, AclDecision,
    testing::Values(
        // Both grants: every known window, local content; the web app's windows, remote content.
        Case{"plugin:event|emit", "orupa", kLocal, false, true},
        Case{"plugin:event|emit", "orupa", kWeb, false, true},
        Case{"plugin:event|emit", "offline", kLocal, false, true},
        Case{"plugin:event|listen", "quickstart", kLocal, false, true},
        Case{"plugin:app|version", "aux-2", kWeb, false, true},
        Case{"plugin:path|join", "offline", kLocal, false, true},
        Case{"plugin:window|scale_factor", "quickstart", kLocal, false, true},
        // emit_to: local pages only.
        Case{"plugin:event|emit_to", "orupa", kWeb, false, false},
        Case{"plugin:event|emit_to", "aux-1", kWeb, false, false},
        Case{"plugin:event|emit_to", "orupa", kLocal, false, true},
        Case{"plugin:event|emit_to", "quickstart", kLocal, false, true},
        // Web-app rights: the main and auxiliary windows, never the set-up and offline pages.
        Case{"plugin:window|start_dragging", "orupa", kWeb, false, true},
        Case{"plugin:window|start_dragging", "aux-1", kLocal, false, true},
        Case{"plugin:window|start_dragging", "offline", kLocal, false, false},
        Case{"plugin:clipboard-manager|write_text", "quickstart", kLocal, false, false},
        Case{"plugin:dialog|save", "offline", kLocal, false, false},
        Case{"plugin:fs|write_text_file", "quickstart", kLocal, false, false},
        Case{"plugin:shell|open", "offline", kLocal, false, false},
        Case{"plugin:window|set_size", "quickstart", kLocal, false, false},
        Case{"plugin:shell|open", "orupa", kWeb, false, true},
        // Remote content in a local page's window gets nothing.
        Case{"plugin:event|emit", "quickstart", kWeb, false, false},
        Case{"plugin:app|name", "offline", kWeb, false, false},
        // Every pooled auxiliary window, however many; other labels get nothing.
        Case{"plugin:event|listen", "aux-3", kLocal, false, true},
        Case{"plugin:window|start_dragging", "aux-12", kLocal, false, true},
        Case{"plugin:event|listen", "auxiliary", kLocal, false, false},
        Case{"plugin:event|listen", "settings", kLocal, false, false},
        Case{"plugin:app|name", "", kLocal, false, false},
        // Foreign origins: nothing, even commands granted to both.
        Case{"plugin:event|emit", "orupa", "https://evil.test", false, false},
        Case{"plugin:window|start_dragging", "orupa", "https://evil.test", false, false},
        Case{"plugin:event|emit", "orupa", "http://app.oru.test", false, false},
        Case{"plugin:event|emit", "orupa", "https://app.oru.test:8443", false, false},
        Case{"plugin:event|emit", "orupa", "https://app.oru.test.evil.test", false, false},
        Case{"plugin:event|emit", "orupa", "", false, false},
        Case{"plugin:event|emit", "orupa", "https://app.oru.test/", false, true},
        // The development server only when the environment is local, on both loopback names.
        Case{"plugin:event|emit", "orupa", "http://localhost:3001", false, false},
        Case{"plugin:event|emit", "orupa", "http://localhost:3001", true, true},
        Case{"plugin:event|emit", "orupa", "http://127.0.0.1:3001", true, true},
        Case{"plugin:event|emit", "orupa", "http://127.0.0.1:3002", true, false},
        Case{"plugin:event|emit", "orupa", kWeb, true, false},
        // Granted to nobody.
        Case{"plugin:window|hide", "orupa", kLocal, false, false},
        Case{"plugin:window|show", "quickstart", kLocal, false, false},
        Case{"plugin:window|close", "offline", kLocal, false, false},
        Case{"plugin:window|set_position", "orupa", kWeb, false, false},
        Case{"plugin:window|set_focus", "aux-1", kLocal, false, false},
        Case{"plugin:window|set_always_on_top", "orupa", kLocal, false, false},
        Case{"plugin:fs|read_file", "orupa", kWeb, false, false},
        Case{"plugin:event|", "orupa", kLocal, false, false},
        Case{"get_volume", "orupa", kLocal, false, false}));

// Adding or removing a key changes this count, so it has to be updated here as well as in the
// decided list of the next test.
TEST(AclTable, FiftyFiveSortedKeys) {
  auto perms = shell::acl::permissions();
  EXPECT_EQ(perms.size(), 55u);
  // A key that is the beginning of another sorts first, so plugin:fs|write comes before
  // plugin:fs|write_file.
  EXPECT_TRUE(std::is_sorted(perms.begin(), perms.end(),
                             [](const auto& a, const auto& b) { return a.key < b.key; }));
  // The sort check accepts equal neighbours and so cannot tell that a key is listed twice. The set
  // drops repeats, and its size matches the list's only when there are none.
  std::set<std::string_view> keys;
  for (const auto& p : perms)
    keys.insert(p.key);
  EXPECT_EQ(keys.size(), perms.size());
}

// What pages may do, key by key; a change here changes what the web app or the local pages can
// reach.
TEST(AclTable, GrantsAreTheDecidedOnes) {
  using enum shell::acl::Grant;
  // The rows must stand in the order of the permission list, which is sorted by key, since the two
  // are compared as sequences: a correct row in the wrong place fails too.
  const std::vector<std::pair<std::string_view, shell::acl::Grant>> decided = {
      {"plugin:app|name", Both},
      {"plugin:app|shell_version", Both},
      {"plugin:app|version", Both},
      {"plugin:clipboard-manager|write_text", WebApp},
      {"plugin:dialog|save", WebApp},
      {"plugin:event|emit", Both},
      {"plugin:event|emit_to", LocalPages},
      {"plugin:event|listen", Both},
      {"plugin:event|unlisten", Both},
      {"plugin:fs|copy_file", WebApp},
      {"plugin:fs|create", WebApp},
      {"plugin:fs|ftruncate", WebApp},
      {"plugin:fs|remove", WebApp},
      {"plugin:fs|rename", WebApp},
      {"plugin:fs|truncate", WebApp},
      {"plugin:fs|write", WebApp},
      {"plugin:fs|write_file", WebApp},
      {"plugin:fs|write_text_file", WebApp},
      {"plugin:path|basename", Both},
      {"plugin:path|dirname", Both},
      {"plugin:path|extname", Both},
      {"plugin:path|is_absolute", Both},
      {"plugin:path|join", Both},
      {"plugin:path|normalize", Both},
      {"plugin:path|resolve", Both},
      {"plugin:path|resolve_directory", Both},
      {"plugin:resources|close", Both},
      {"plugin:shell|open", WebApp},
      {"plugin:window|available_monitors", Both},
      {"plugin:window|current_monitor", Both},
      {"plugin:window|inner_position", Both},
      {"plugin:window|inner_size", Both},
      {"plugin:window|internal_toggle_maximize", Both},
      {"plugin:window|is_closable", Both},
      {"plugin:window|is_decorated", Both},
      {"plugin:window|is_focused", Both},
      {"plugin:window|is_fullscreen", Both},
      {"plugin:window|is_maximizable", Both},
      {"plugin:window|is_maximized", Both},
      {"plugin:window|is_minimizable", Both},
      {"plugin:window|is_minimized", Both},
      {"plugin:window|is_resizable", Both},
      {"plugin:window|is_visible", Both},
      {"plugin:window|maximize", WebApp},
      {"plugin:window|minimize", WebApp},
      {"plugin:window|outer_position", Both},
      {"plugin:window|outer_size", Both},
      {"plugin:window|primary_monitor", Both},
      {"plugin:window|scale_factor", Both},
      {"plugin:window|set_size", WebApp},
      {"plugin:window|set_title", Both},
      {"plugin:window|start_dragging", WebApp},
      {"plugin:window|theme", Both},
      {"plugin:window|title", Both},
      {"plugin:window|unminimize", WebApp},
  };
  // Copied into the same pair type as the decided list, so one equality covers length, order, keys
  // and grants.
  std::vector<std::pair<std::string_view, shell::acl::Grant>> granted;
  for (const auto& p : shell::acl::permissions())
    granted.emplace_back(p.key, p.grant);
  EXPECT_EQ(granted, decided);
}

// The ACL and the dispatcher read one table: a granted key always runs something, and every
// command runs for some window of the program.
TEST(AclTable, EveryGrantedKeyHasAHandlerAndEveryHandlerIsGranted) {
  const auto remote = shell::acl::remote_origins(kWeb, false);
  for (const auto& p : shell::acl::permissions()) {
    // The null check has to be an ASSERT, which leaves the test, because c is dereferenced right
    // after it.
    const auto* c = shell::plugins::find_command(p.key);
    ASSERT_NE(c, nullptr) << p.key;
    EXPECT_NE(c->run, nullptr) << p.key;
  }
  // Each permission key has found a command by now. With the keys unique, equal sizes then mean
  // that no command is left without a row in the permission list.
  EXPECT_EQ(shell::plugins::commands().size(), shell::acl::permissions().size());
  for (const auto& c : shell::plugins::commands()) {
    // Either window is enough. A web-app right such as plugin:clipboard-manager|write_text is
    // refused to quickstart, so such a key is reachable here through orupa alone.
    const bool reachable = check(c.key, "orupa", kLocal, remote).ok() ||
                           check(c.key, "quickstart", kLocal, remote).ok();
    EXPECT_TRUE(reachable) << c.key;
    // Compares addresses rather than keys, so the lookup has to return this very entry; with two
    // entries under one key, one of them would fail here.
    EXPECT_EQ(shell::plugins::find_command(c.key), &c) << c.key;
  }
  // Neither a command nobody implements nor a bare plugin prefix finds an entry; the lookup needs
  // the whole key.
  EXPECT_EQ(shell::plugins::find_command("plugin:fs|read_file"), nullptr);
  EXPECT_EQ(shell::plugins::find_command("plugin:app|"), nullptr);
}

// The windows are the caller's: only the labels it names get a grant's rights.
// The program's commands and the plugins' share the table: keys match byte for byte, and a key
// listed twice (one row's handler or grant never reached) stops the program at its first use.
struct Row {
  std::string_view key;
  // A plain number is enough to tell which row a lookup reached. Rows count from 1, which leaves 0
  // to mean that no row was found.
  int handler;
};

TEST(CommandTable, KeysMatchExactlyAcrossParts) {
  // Written with b before a, so the lookup must not depend on the rows being listed in sorted
  // order.
  constexpr Row first[] = {{"b", 1}, {"a", 2}};
  // The explicit length keeps the NUL and the b in the key. Built from the literal alone, the view
  // would end at the NUL and equal the key a of the first part, and the table would stop on a
  // duplicate.
  constexpr Row second[] = {{"plugin:x|y", 3}, {std::string_view("a\0b", 3), 4}};
  const shell::CommandTable<Row> table({first, second});
  const std::pair<std::string_view, int> cases[] = {
      {"a", 2},          {"b", 1},  {"plugin:x|y", 3}, {std::string_view("a\0b", 3), 4},
      {"A", 0},          {"a ", 0}, {"", 0},           {"plugin:x|", 0},
      {"plugin:x|yy", 0}};
  for (const auto& [key, handler] : cases) {
    // A miss comes back as a null pointer and is turned into 0, so hits and misses share one
    // comparison.
    const Row* row = table.find(key);
    EXPECT_EQ(row ? row->handler : 0, handler) << key;
  }
  EXPECT_EQ(table.rows().size(), 4u);
}

// The repeated key is split over the two parts, so looking for repeats within each part would not
// find it. EXPECT_DEATH runs the constructor in a child process, so the abort does not end the
// test program, and searches the child's error output for the text.
TEST(CommandTableDeathTest, AKeyListedTwiceAborts) {
  constexpr Row first[] = {{"a", 1}};
  constexpr Row second[] = {{"b", 2}, {"a", 3}};
  EXPECT_DEATH(shell::CommandTable<Row>({first, second}), "command a is listed twice");
}

TEST(AclWindows, OnlyTheGivenWindowsHaveTheGrants) {
  // main stands in both lists, while setup-1 matches only the pattern for local pages: it may run
  // plugin:event|emit_to but not plugin:window|start_dragging.
  const shell::acl::Windows windows{.web_app = {"main"}, .local_pages = {"main", "setup-*"}};
  const auto remote = shell::acl::remote_origins(kWeb, false);
  // Hides the outer Case within this test. It has no environment flag because the remote origins
  // are fixed above.
  struct Case {
    const char* key;
    const char* label;
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:window|start_dragging", "main", kWeb, true},
      {"plugin:window|start_dragging", "orupa", kWeb, false}, // the program's name, not given here
      {"plugin:window|start_dragging", "setup-1", kLocal, false},
      {"plugin:event|emit_to", "setup-1", kLocal, true},
      {"plugin:event|emit_to", "quickstart", kLocal, false},
      {"plugin:path|join", "main", kLocal, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::acl::check(c.key, c.label, c.origin, remote, windows).ok(), c.allowed)
        << c.key << " from " << c.label;
  // No windows given: nothing is granted.
  EXPECT_FALSE(shell::acl::check("plugin:path|join", "orupa", kLocal, remote, {}).ok());
}

TEST(AclGlob, Patterns) {
  // A pattern has to cover the whole text: aux-* rejects xaux-1, and orupa rejects orupa2. A star
  // may take nothing, so aux-* matches aux-, but a question mark needs a character, so a?c rejects
  // ac. In a*b*c against aXbY the stars can take X and Y, but nothing is left for the c.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"aux-*", "aux-1", true},   {"aux-*", "aux-", true},  {"aux-*", "aux", false},
      {"aux-*", "xaux-1", false}, {"orupa", "orupa", true}, {"orupa", "orupa2", false},
      {"a?c", "abc", true},       {"a?c", "ac", false},     {"*", "", true},
      {"a*b*c", "aXbYc", true},   {"a*b*c", "aXbY", false}, {"", "", true},
  };
  for (const auto& [pattern, text, match] : cases)
    EXPECT_EQ(shell::acl::glob_match(pattern, text), match) << pattern << " / " << text;
}

} // namespace
