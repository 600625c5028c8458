#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"
#include "shell/plugins.hpp"

#include <gtest/gtest.h>

using shell::Json;

TEST(ShellApp, InvokePathChecksOriginAndAnswersNotFound) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
  app.set_trusted_origins({"app://local"});
  auto plugins = shell::install_plugins(app, {});
  app.set_invoke_handler([](shell::Invocation&& inv) {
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
  ASSERT_TRUE(app.create_window({.label = "stranger", .url = "app://local/x"}).ok());
  // A page's events pass the checks of its commands: the origin first, then the ACL.
  const std::pair<const char*, Json> emits[] = {
      {"quickstart", nullptr},
      {"evil", "Command plugin:event|emit not allowed from origin https://evil.example"},
      {"stranger", "Command plugin:event|emit not allowed by ACL"},
  };
  for (const auto& [label, refusal] : emits)
    EXPECT_EQ(fake->page_emit(label, "ping", 1),
              std::make_pair(refusal.is_null(), refusal.is_null() ? Json(nullptr) : refusal))
        << label;
  fake->drain();
  EXPECT_EQ(seen, std::vector<std::string>{"quickstart"});
  fake->stop();
}
