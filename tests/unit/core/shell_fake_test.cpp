/*
 * Drives an app through a fake backend with one page of a trusted origin and one of a foreign
 * origin, and checks that only the first gets commands answered and events delivered.
 */
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"

#include <gtest/gtest.h>

using shell::Json;

TEST(ShellApp, InvokePathChecksOriginAndAnswersNotFound) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  // Taken before the move below hands ownership to the app; the test steers the backend through
  // this pointer while the app lives.
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
  app.set_trusted_origins({"app://local"});
  app.set_invoke_handler([](shell::Invocation&& inv) {
    // False means the command is not handled, which the page sees as "not found"; names match by
    // exact case.
    if (inv.command != "echo") return false;
    inv.responder->resolve(*inv.payload);
    return true;
  });
  fake->start();
  ASSERT_TRUE(app.create_window({.label = "quickstart", .url = "app://local/quickstart"}).ok());
  ASSERT_TRUE(app.create_window({.label = "evil", .url = "https://evil.example/x"}).ok());

  auto ok = fake->invoke("quickstart", "echo", Json{{"a", 1}}).get();
  EXPECT_TRUE(ok.first);
  EXPECT_EQ(ok.second, (Json{{"a", 1}}));
  auto missing = fake->invoke("quickstart", "Echo", Json::object()).get();
  EXPECT_FALSE(missing.first);
  EXPECT_EQ(missing.second, "Command Echo not found");
  auto foreign = fake->invoke("evil", "echo", Json::object()).get();
  EXPECT_FALSE(foreign.first);

  std::vector<std::string> seen;
  app.listen("ping", [&](const shell::Event& e) { seen.push_back(e.source_label); });
  fake->page_emit("quickstart", "ping", 1);
  fake->page_emit("evil", "ping", 2);
  // Drained before the comparison, so that both emitted events have been dealt with.
  fake->drain();
  EXPECT_EQ(seen, std::vector<std::string>{"quickstart"});
  fake->stop();
}
