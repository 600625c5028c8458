/*
 * Checks how command-line words become the program's settings, and which addresses those settings
 * lead to. Most tests are tables: each row's arguments go to one function of app, and the result
 * is compared with the row's expectation, with the arguments printed on a mismatch. Reading
 * options also logs, so those tests make a LogCapture before the call and inspect its lines
 * afterwards. The last two tests cover the addresses, first with invented bases that make each
 * choice visible, then with the values built into the program.
 */
#include "analytics/keys.hpp"
#include "app/cli.hpp"
#include "app/config.hpp"
#include "support/app_harness.hpp"

#include <gtest/gtest.h>
#include <optional>

namespace {

using app::CliOptions;
using app::Environment;
using app::UpdaterSelection;

TEST(Cli, OptionsTable) {
  struct Case {
    std::vector<std::string> args;
    CliOptions expected;
    // Messages expected at Warn level, in the order logged. An empty list means the row must give
    // no warning at all.
    std::vector<std::string> warnings;
  } cases[] = {
      {{}, {UpdaterSelection::Prod, Environment::Prod}, {}},
      {{"-e", "local"}, {UpdaterSelection::Prod, Environment::Local}, {}},
      {{"--environment", "durian"}, {UpdaterSelection::Prod, Environment::Durian}, {}},
      {{"--environment=grape"}, {UpdaterSelection::Prod, Environment::Grape}, {}},
      {{"-u", "none"}, {UpdaterSelection::None, Environment::Prod}, {}},
      {{"--updater", "local_test", "-e", "canary"},
       {UpdaterSelection::LocalTest, Environment::Canary},
       {}},
      {{"-u", "test"}, {UpdaterSelection::Test, Environment::Prod}, {}},
      // A deep link stands first and does not disturb the options.
      {{"orupa://login-token/abc", "-e", "stage"},
       {UpdaterSelection::Prod, Environment::Stage},
       {}},
      // One bad value falls back alone; the other option keeps its reading.
      {{"-e", "Stage", "-u", "test"},
       {UpdaterSelection::Test, Environment::Prod},
       {"invalid environment: Stage, defaulting to prod"}},
      {{"-e", "local", "-u", "nightly"},
       {UpdaterSelection::Prod, Environment::Local},
       {"invalid updater: nightly, defaulting to prod"}},
      // Help and version requests were answered before the start (early_answer): ignored here.
      {{"--help", "-e", "cherry"}, {UpdaterSelection::Prod, Environment::Cherry}, {}},
      {{"-V"}, {UpdaterSelection::Prod, Environment::Prod}, {}},
  };
  for (const auto& c : cases) {
    // A capture made inside the loop, before the read, keeps one row's warnings from being counted
    // in the next.
    test_support::LogCapture logs;
    EXPECT_EQ(app::read_cli_options(c.args), c.expected) << testing::PrintToString(c.args);
    std::vector<std::string> warnings;
    for (auto& l : logs.lines())
      if (l.level == logging::Level::Warn) warnings.push_back(l.message);
    EXPECT_EQ(warnings, c.warnings) << testing::PrintToString(c.args);
    // The target is checked on lines of every level, not just the warnings. A row that logs
    // nothing passes here without a check.
    for (auto& l : logs.lines())
      EXPECT_EQ(l.target, "Orupa::cli");
  }
}

// Unlike a bad value, a line that cannot be parsed loses all its options: "--colour -e local"
// gives the default options, not Local. The three lines fail for different reasons: an unknown
// option, an option without its value, and a second bare word where only one may stand.
TEST(Cli, UnparsableLineFallsBackToProdForBoth) {
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--colour", "-e", "local"}, {"-e"}, {"a", "b", "-u", "none"}}) {
    test_support::LogCapture logs;
    EXPECT_EQ(app::read_cli_options(args), CliOptions{}) << testing::PrintToString(args);
    auto lines = logs.lines();
    // Stops the test here on a mismatch, because the checks below index lines[0], which must
    // exist.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, logging::Level::Warn);
    // This warning has another target than the bad-value warnings, which carry "Orupa::cli".
    EXPECT_EQ(lines[0].target, "oru-main");
    // rfind with start position 0 can match only at the very beginning, so this is a prefix test.
    // The parser's own wording after the prefix is left open.
    EXPECT_EQ(lines[0].message.rfind("error getting cli matches: ", 0), 0u) << lines[0].message;
  }
}

// One capture spans both reads. The count of 2 shows that a repeated bad value is reported again,
// so each extra call to read_cli_options adds its warnings to the log.
TEST(Cli, WarnsOnEveryRead) {
  test_support::LogCapture logs;
  (void)app::read_cli_options({"-u", "bogus"});
  (void)app::read_cli_options({"-u", "bogus"});
  EXPECT_EQ(logs.count_exact("invalid updater: bogus, defaulting to prod"), 2u);
}

TEST(Cli, HelpAndVersionAreAnsweredEarly) {
  const std::string version = "orupa " + std::string(app::config::kVersion) + "\n";
  // Taken from the function itself, so the table only checks which text is chosen. What the text
  // must contain is checked in the next test.
  const std::string usage = app::usage_text();
  struct Case {
    std::vector<std::string> args;
    // nullopt means there is nothing to answer early; a string is the complete text, with the
    // version's closing newline included.
    std::optional<std::string> answer;
  } cases[] = {
      {{}, std::nullopt},
      {{"--version"}, version},
      {{"-V"}, version},
      {{"--help"}, usage},
      {{"-h"}, usage},
      {{"-e", "local", "--version"}, version},
      {{"orupa://login-token/abc", "--help"}, usage},
      // The first request wins.
      {{"--version", "--help"}, version},
      {{"-h", "-V"}, usage},
      // An option's value and what follows "--" are not requests.
      {{"--environment", "--help"}, std::nullopt},
      {{"-u", "-V", "-e", "local"}, std::nullopt},
      {{"--", "--version"}, std::nullopt},
      {{"--environment=--help"}, std::nullopt},
      // Other options keep their reading (the warning, prod/prod).
      {{"--colour"}, std::nullopt},
      {{"--versions"}, std::nullopt},
      {{"orupa://--help"}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::early_answer(c.args), c.answer) << testing::PrintToString(c.args);
}

// Looks for fragments, so the layout around them may change. The two bracketed lists are matched
// whole, with order and spacing, so a new environment or updater value has to be added here too.
TEST(Cli, UsageNamesBothOptionsTheirValuesAndTheDeepLink) {
  const std::string usage = app::usage_text();
  for (const char* part :
       {"--help", "--version", "-e, --environment <ENV>", "-u, --updater <UPDATER>",
        "[prod, stage, canary, local, coconut, cherry, durian, grape]",
        "[prod, test, local_prod, local_test, none]", "orupa://login-token/"})
    EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
}

TEST(Cli, DeepLinkArgumentIsTheFirstLinkElseTheFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{}, ""},
      {{"orupa://login-token/a"}, "orupa://login-token/a"},
      {{"--environment", "local", "orupa://login-token/a"}, "orupa://login-token/a"},
      {{"-e", "local", "orupa://login-token/a", "orupa://login-token/b"}, "orupa://login-token/a"},
      {{"--environment", "local"}, "--environment"},
      {{"https://example.test/", "-e", "local"}, "https://example.test/"},
      // The scheme's prefix exactly: another scheme or a bare word is not a link.
      {{"-e", "local", "orupax://a"}, "-e"},
      {{"x", "ORUPA://a"}, "x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::deep_link_argument(c.args), c.expected) << testing::PrintToString(c.args);
}

// A restart keeps the options and words of the command line, but no link: its start handled it.
TEST(Cli, RestartArgumentsLeaveOutTheLinks) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      {{}, {}},
      {{"--environment", "canary", "--updater", "local_test", "orupa://open"},
       {"--environment", "canary", "--updater", "local_test"}},
      {{"orupa://login-token/a", "-e", "local", "orupa://login-token/b"}, {"-e", "local"}},
      {{"-e", "local", "orupax://a", "ORUPA://a"}, {"-e", "local", "orupax://a", "ORUPA://a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::restart_arguments(c.args), c.expected) << testing::PrintToString(c.args);
}

TEST(Cli, Endpoints) {
  app::Endpoints e;
  // The position in this list decides which environment a base belongs to: Prod reads the first,
  // Stage the second, Local the fourth and Grape the eighth. Reordering the entries, or the enum
  // alone, would send an environment to another's site.
  e.web_bases = {"https://p.example",     "https://s.example",  "https://c.example",
                 "http://localhost:3001", "https://co.example", "https://ch.example",
                 "https://d.example",     "https://g.example"};
  e.update_function = "https://u.example/updatesForVelmo";
  e.update_emulator = "http://localhost:5001/proj/us-central1/updatesForVelmo";
  EXPECT_EQ(app::conversation_url(e, Environment::Prod), "https://p.example/cc/conversation");
  EXPECT_EQ(app::conversation_url(e, Environment::Local), "http://localhost:3001/cc/conversation");
  EXPECT_EQ(app::conversation_url(e, Environment::Grape), "https://g.example/cc/conversation");

  // %7B and %7D are percent-encoded braces, so the query carries {{target}}, {{arch}} and
  // {{current_version}} still unfilled. updater_endpoint must leave them in this encoded form.
  const std::string placeholders = "&target=%7B%7Btarget%7D%7D&arch=%7B%7Barch%7D%7D&current_"
                                   "version=%7B%7Bcurrent_version%7D%7D";
  struct Case {
    UpdaterSelection updater;
    std::optional<std::string> url;
  } cases[] = {
      {UpdaterSelection::Prod, "https://u.example/updatesForVelmo?bucket=prod" + placeholders},
      {UpdaterSelection::Test, "https://u.example/updatesForVelmo?bucket=test" + placeholders},
      {UpdaterSelection::LocalProd,
       "http://localhost:5001/proj/us-central1/updatesForVelmo?bucket=prod" + placeholders},
      {UpdaterSelection::LocalTest,
       "http://localhost:5001/proj/us-central1/updatesForVelmo?bucket=test" + placeholders},
      {UpdaterSelection::None, std::nullopt},
  };
  // Two choices are combined: the Local selections take the emulator's address instead of the
  // function's, and the bucket is prod or test. LocalTest, for example, gives the emulator with
  // bucket=test, while None gives no address.
  for (const auto& c : cases)
    EXPECT_EQ(app::updater_endpoint(e, c.updater), c.url);

  // The vectors are compared whole, so order counts: the app's own origin comes first, then the
  // environment's base.
  EXPECT_EQ(app::trusted_origins(e, Environment::Prod),
            (std::vector<std::string>{"app://local", "https://p.example"}));
  EXPECT_EQ(
      app::trusted_origins(e, Environment::Local),
      (std::vector<std::string>{"app://local", "http://localhost:3001", "http://127.0.0.1:3001"}));
  EXPECT_EQ(app::navigation_origins(e, Environment::Stage),
            (std::vector<std::string>{"https://s.example"}));
}

TEST(Cli, BuildDefaults) {
  auto e = app::Endpoints::defaults();
  // The local environment is plain HTTP on loopback port 3001; the update emulator's path ends
  // in the function's name; the version is the project's.
  EXPECT_EQ(app::conversation_url(e, Environment::Local).rfind("http://", 0), 0u);
  EXPECT_NE(app::conversation_url(e, Environment::Local).find(":3001/cc/conversation"),
            std::string::npos);
  // The slash after the port makes the match exact: a longer number beginning with 5001 would not
  // pass.
  EXPECT_NE(e.update_emulator.find(":5001/"), std::string::npos);
  EXPECT_EQ(app::config::kVersion, "2.1.9");
  EXPECT_EQ(app::config::kIdentifier, "app.orupa");
  // Only the lengths of this key and the next are pinned, so a truncated value fails but another
  // of equal length passes.
  EXPECT_EQ(app::config::kUpdaterPubkey.size(), 152u);
  EXPECT_EQ(analytics::kWriteKeyProd.size(), 32u);
}

} // namespace
