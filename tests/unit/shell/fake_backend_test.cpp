#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"
#include "shell/plugins.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

#include <gtest/gtest.h>

using shell::Json;

TEST(ShellApp, InvokePathChecksOriginAndAnswersNotFound) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
  app.set_trusted_origins({"app://local"});
  auto plugins = shell::install_plugins(app, {.windows = test_support::program_windows()});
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

// Every hook hears each event once, in the order the hooks were added: a window's events come by
// the run events alone, and a tray click reaches every tray hook.
TEST(ShellApp, HooksHearEachEventOnceInTheOrderAdded) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
  std::mutex m;
  std::vector<std::string> heard;
  auto hear = [&](std::string what) {
    std::lock_guard lock(m);
    heard.push_back(std::move(what));
  };
  for (std::string hook : {"first", "second"}) {
    app.add_run_event_hook([&, hook](const shell::RunEvent& e) {
      using K = shell::WindowEvent::Kind;
      if (e.kind != shell::RunEvent::Kind::Window) return;
      if (e.window.kind == K::CloseRequested) hear(hook + " close " + e.label);
      if (e.window.kind == K::Destroyed) hear(hook + " gone " + e.label);
    });
    app.add_tray_hooks([&, hook](const std::string& id) { hear(hook + " menu " + id); }, [] {});
  }
  fake->start();
  ASSERT_TRUE(app.create_window({.label = "w", .url = "app://local/x"}).ok());
  fake->request_close("w");
  // The window goes in a later turn of the loop.
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(m);
    return heard.size() >= 4;
  }));
  fake->click_tray("quit");
  fake->drain();
  std::lock_guard lock(m);
  EXPECT_EQ(heard,
            (std::vector<std::string>{"first close w", "second close w", "first gone w",
                                      "second gone w", "first menu quit", "second menu quit"}));
  fake->stop();
}

// Native code that waits for a page to listen (a pending delivery) hears the first listening of
// an event and its end: not every call, and an end also when the window goes away or its page
// is replaced by a new document, whose own listens then begin anew.
TEST(ShellApp, PageListeningIsReportedAtItsFirstListenAndLastUnlisten) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
  app.set_trusted_origins({"app://local"});
  auto plugins = shell::install_plugins(app, {.windows = test_support::program_windows()});
  std::mutex m;
  std::vector<std::string> seen;
  app.add_page_listening_hook([&](const shell::App::PageListening& l) {
    std::lock_guard lock(m);
    seen.push_back(l.label + " " + l.event + (l.listening ? " on " + l.origin : " off"));
  });
  fake->start();
  ASSERT_TRUE(app.create_window({.label = "quickstart", .url = "app://local/quickstart"}).ok());
  auto call = [&](const char* command, const char* event, const char* document) {
    Json args{{"event", event}};
    if (*document) args["document"] = document;
    return fake->invoke("quickstart", command, args).get().first;
  };
  const struct {
    const char* command;
    const char* event;
    const char* document; // "": none named
    bool answered;
  } steps[] = {
      {"plugin:event|listen", "volume", "", true},     // reported: first
      {"plugin:event|listen", "volume", "", true},     // a second handler: nothing new
      {"plugin:event|unlisten", "volume", "", true},   // one is left
      {"plugin:event|unlisten", "ping", "", true},     // never listened: nothing
      {"plugin:event|listen", "bad name!", "", false}, // refused, nothing
      {"plugin:event|listen", "ping", "", true},       // reported
      {"plugin:event|unlisten", "volume", "", true},   // the last one: reported
      {"plugin:event|listen", "ping", "d2", true},     // a reload: the old ping ends, a new begins
      {"plugin:event|listen", "volume", "d2", true},   // reported
      {"plugin:event|unlisten", "ping", "", true},     // the old document's, late: nothing
      {"plugin:event|listen", "volume", "d3", true},   // another reload: both end, volume begins
  };
  for (const auto& s : steps)
    EXPECT_EQ(call(s.command, s.event, s.document), s.answered)
        << s.command << " " << s.event << " " << s.document;
  EXPECT_FALSE(app.page_listens("quickstart", "ping"));
  EXPECT_TRUE(app.page_listens("quickstart", "volume"));
  ASSERT_TRUE(app.window("quickstart")->close().ok());
  fake->drain();
  EXPECT_FALSE(app.page_listens("quickstart", "volume"));
  std::lock_guard lock(m);
  EXPECT_EQ(seen,
            (std::vector<std::string>{
                "quickstart volume on app://local", "quickstart ping on app://local",
                "quickstart volume off", "quickstart ping off", "quickstart ping on app://local",
                "quickstart volume on app://local", "quickstart ping off", "quickstart volume off",
                "quickstart volume on app://local", "quickstart volume off"}));
  fake->stop();
}
