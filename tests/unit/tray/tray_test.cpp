// The tray menu on the fake backend: menus as the state changes, rebuilds on the UI thread only
// when the state differs from the one shown, and what each item does.
#include "core/log.hpp"
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"
#include "tray/tray.hpp"

#include <future>
#include <gtest/gtest.h>
#include <latch>

namespace {

using namespace std::chrono_literals;
using shell::Json;
using ui_state::UiState;

UiState read(const char* text) {
  auto state = ui_state::read_ui_state(Json::parse(text));
  EXPECT_TRUE(state.ok()) << text;
  return state.value_or({});
}

using Menu = std::vector<std::pair<std::string, std::string>>; // id, label

Menu menu_of(const std::vector<shell::TrayMenuItem>& items) {
  Menu out;
  for (const auto& item : items) {
    EXPECT_TRUE(item.enabled && !item.separator) << item.id;
    out.emplace_back(item.id, item.label);
  }
  return out;
}

const Menu kSignedOut = {{"show", "Open"}, {"sign_in", "Sign in"}, {"quit", "Quit"}};
const Menu kSignedIn = {{"show", "Open"},
                        {"sign_out", "Sign out"},
                        {"start_captions", "Start Captions"},
                        {"quit", "Quit"}};
const Menu kInConversation = {
    {"show", "Open"}, {"sign_out", "Sign out"}, {"end_captions", "End Captions"}, {"quit", "Quit"}};

class LogLines {
public:
  LogLines() {
    logging::set_capture([this](const logging::Record& r, const std::string&) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(r.message));
    });
  }
  ~LogLines() { logging::set_capture(nullptr); }
  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return std::count(lines_.begin(), lines_.end(), line);
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Rig {
  // `menu_error`: the first menus are refused with it.
  explicit Rig(std::string menu_error = "") {
    auto b = std::make_unique<shell::fake::FakeBackend>();
    backend = b.get();
    app = std::make_unique<shell::App>(std::move(b), runtime);
    backend->start();
    backend->fail_tray_menu(std::move(menu_error));
    EXPECT_TRUE(app->run_on_main([&] {
                     auto show = [this] {
                       if (!app->window("orupa")) return false;
                       ++shown;
                       return true;
                     };
                     auto start = [this] {
                       ++started;
                       return true;
                     };
                     tray =
                         std::make_shared<tray::Tray>(shared, tray::shell_ports(*app, show, start));
                     // As the assembly adds them.
                     std::weak_ptr<tray::Tray> weak = tray;
                     shared->add_change_hook([weak] {
                       if (auto t = weak.lock()) t->state_changed();
                     });
                     app->add_tray_hooks(
                         [weak](const std::string& id) {
                           if (auto t = weak.lock()) t->on_menu(id);
                         },
                         [weak] {
                           if (auto t = weak.lock()) t->on_click();
                         });
                     tray->start();
                   })
                    .ok());
  }
  ~Rig() {
    backend->stop();
    runtime->shutdown();
    tray.reset();
    app.reset();
  }
  Menu menu() { return menu_of(backend->tray_menu()); }
  // Holds the UI thread until the returned promise is set.
  std::promise<void> hold_ui_thread() {
    std::promise<void> release;
    auto held = std::make_shared<std::promise<void>>();
    auto entered = held->get_future();
    backend->post([held, released = release.get_future().share()] {
      held->set_value();
      released.wait();
    });
    entered.wait();
    return release;
  }

  LogLines logs;
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>();
  shell::fake::FakeBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;
  std::shared_ptr<ui_state::SharedUiState> shared = std::make_shared<ui_state::SharedUiState>();
  std::shared_ptr<tray::Tray> tray;
  std::atomic<int> shown{0};
  std::atomic<int> started{0}; // runs of the start routine asked for
};

TEST(Tray, MenuFollowsTheState) {
  Rig r;
  EXPECT_EQ(r.menu(), kSignedOut); // built at set-up, before any push
  struct Case {
    const char* state;
    Menu menu;
  };
  const std::vector<Case> cases = {
      {R"({"conversation":[false],"userProfile":[["u1"],null]})", kSignedIn},
      {R"({"conversation":[true],"userProfile":[["u1"],null]})", kInConversation},
      {R"({"conversation":[true],"userProfile":[[""],null]})", kInConversation}, // empty id
      {R"({"conversation":[true],"userProfile":[[null],null]})", kSignedOut},    // no id
      {R"({"conversation":[false],"userProfile":[["u2"],{"desktop-v2":true}]})", kSignedIn},
      {R"({"conversation":[true],"userProfile":[null,null]})", kSignedOut},
  };
  for (const auto& c : cases) {
    r.shared->update(read(c.state));
    r.backend->drain();
    EXPECT_EQ(r.menu(), c.menu) << c.state;
  }
}

TEST(Tray, OnlyADifferentStateRebuilds) {
  Rig r;
  r.backend->drain();
  ASSERT_EQ(r.backend->tray_menus_set(), 1u);
  ASSERT_EQ(r.logs.count("Redux state changed, updating tray"), 1u);
  // A notification without a change (as when pushes came and went) rebuilds nothing.
  r.tray->state_changed();
  r.tray->state_changed();
  r.backend->drain();
  EXPECT_EQ(r.backend->tray_menus_set(), 1u);
  // Flags alone: the same menu, built again.
  r.shared->update(read(R"({"conversation":[false],"userProfile":[null,{"x":true}]})"));
  r.backend->drain();
  EXPECT_EQ(r.backend->tray_menus_set(), 2u);
  EXPECT_EQ(r.logs.count("Redux state changed, updating tray"), 2u);
  EXPECT_EQ(r.menu(), kSignedOut);
}

TEST(Tray, AChangeUndoneBeforeTheRebuildCostsNothing) {
  Rig r;
  r.backend->drain();
  auto release = r.hold_ui_thread();
  r.shared->update(read(R"({"conversation":[true],"userProfile":[["u1"],null]})"));
  r.shared->update(UiState{});
  release.set_value();
  r.backend->drain();
  EXPECT_EQ(r.backend->tray_menus_set(), 1u);
  EXPECT_EQ(r.logs.count("Redux state changed, updating tray"), 1u);
}

// Pushes and readers never wait for the UI thread: the menu follows once it is free.
TEST(Tray, UpdatesDoNotWaitForTheUiThread) {
  Rig r;
  r.backend->drain();
  auto release = r.hold_ui_thread();
  auto pushed = std::async(std::launch::async, [&] {
    r.shared->update(read(R"({"conversation":[false],"userProfile":[["u1"],null]})"));
    return ui_state::user_id(r.shared->current());
  });
  EXPECT_EQ(pushed.get(), "u1");
  EXPECT_EQ(r.shared->current().user_profile.parse->oru_id, "u1");
  release.set_value();
  r.backend->drain();
  EXPECT_EQ(r.menu(), kSignedIn);
}

// A failed rebuild leaves the record of what is shown alone: the next change builds again,
// even one that lands back on the state that failed.
TEST(Tray, FailedRebuildIsMadeAgainAtTheNextChange) {
  Rig r;
  r.backend->drain();
  const char* signed_in = R"({"conversation":[false],"userProfile":[["u1"],null]})";
  r.backend->fail_tray_menu("menu refused");
  r.shared->update(read(signed_in));
  r.backend->drain();
  EXPECT_EQ(r.logs.count("Error updating tray: menu refused"), 1u);
  EXPECT_EQ(r.menu(), kSignedOut);
  r.backend->fail_tray_menu("");
  auto release = r.hold_ui_thread();
  r.shared->update(read(R"({"conversation":[true],"userProfile":[["u1"],null]})"));
  r.shared->update(read(signed_in));
  release.set_value();
  r.backend->drain();
  EXPECT_EQ(r.menu(), kSignedIn);
  EXPECT_EQ(r.logs.count("Error updating tray: menu refused"), 1u);
}

// The icon shows with the first menu that was built, not before: a rebuild that failed leaves
// it hidden until the next change builds one.
TEST(Tray, TheIconShowsWithItsFirstMenu) {
  struct Case {
    const char* name;
    bool first_menu_refused;
  };
  for (const Case c : {Case{"first menu built", false}, Case{"first menu refused", true}}) {
    SCOPED_TRACE(c.name);
    Rig r(c.first_menu_refused ? "menu refused" : "");
    r.backend->drain();
    ASSERT_TRUE(r.backend->set_tray("icon.png", "").ok()); // the image comes when the loop runs
    EXPECT_EQ(r.backend->tray_visible(), !c.first_menu_refused);
    if (!c.first_menu_refused) continue;
    EXPECT_EQ(r.logs.count("Error updating tray: menu refused"), 1u);
    r.backend->fail_tray_menu("");
    r.shared->update(read(R"({"conversation":[false],"userProfile":[["u1"],null]})"));
    r.backend->drain();
    EXPECT_TRUE(r.backend->tray_visible());
    EXPECT_EQ(r.menu(), kSignedIn);
  }
}

// The tray holds no worker of the run time between changes: every worker can meet at once.
TEST(Tray, HoldsNoWorker) {
  Rig r;
  r.shared->update(read(R"({"conversation":[false],"userProfile":[["u1"],null]})"));
  r.backend->drain();
  const auto n = static_cast<std::ptrdiff_t>(r.runtime->threads());
  auto met = std::make_shared<std::latch>(n);
  auto all = std::make_shared<std::promise<void>>();
  auto done = all->get_future();
  auto left = std::make_shared<std::atomic<std::ptrdiff_t>>(n);
  for (std::ptrdiff_t i = 0; i < n; ++i)
    r.runtime->spawn([met, all, left] {
      met->arrive_and_wait();
      if (--*left == 0) all->set_value();
    });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  if (done.wait_for(0s) != std::future_status::ready) met->count_down(n); // let them go
}

TEST(Tray, ItemsAct) {
  struct Case {
    const char* state;
    const char* item;
    std::vector<std::string> events; // at the page
    int shown;                       // calls to bring the main window forward
    const char* log;
    bool main_window = true;
    int started = 0; // runs of the start routine asked for
  };
  const char* idle = R"({"conversation":[false],"userProfile":[["u1"],null]})";
  const char* talking = R"({"conversation":[true],"userProfile":[["u1"],null]})";
  const std::vector<Case> cases = {
      {idle, "show", {"request_start_conversation"}, 1, "Show clicked"},
      {talking, "show", {}, 1, "Show clicked"},
      {idle, "sign_in", {}, 1, "Sign In clicked"},
      {idle, "sign_out", {"request_sign_out"}, 0, "Sign Out clicked"},
      {idle, "start_captions", {"request_start_conversation"}, 0, "Start Captions clicked"},
      {talking, "end_captions", {"request_end_conversation"}, 0, "End Captions clicked"},
      {idle, "Quit", {}, 0, nullptr}, // ids match exactly
      {idle, "", {}, 0, nullptr},
      // Without the main window: the start routine brings one (or the offline window), and
      // nothing is requested of a page that is not there.
      {idle, "show", {}, 0, "Show clicked", false, 1},
      {idle, "sign_in", {}, 0, "Sign In clicked", false, 1},
      {talking, "show", {}, 0, "Show clicked", false, 1},
      {idle, "sign_out", {"request_sign_out"}, 0, "Sign Out clicked", false},
  };
  for (const auto& c : cases) {
    Rig r;
    // Every page hears the requests: the offline page tells whether there were any.
    ASSERT_TRUE(r.app->create_window({.label = "offline", .url = "app://local/offline"}).ok());
    if (c.main_window) {
      ASSERT_TRUE(r.app->create_window({.label = "orupa", .url = "app://local/"}).ok());
    }
    r.shared->update(read(c.state));
    r.backend->click_tray(c.item);
    r.backend->drain();
    r.runtime->shutdown(); // the click's task, if it made one, has run
    std::vector<std::string> events;
    for (const auto& d : r.backend->delivered("offline")) {
      events.push_back(d.name);
      EXPECT_EQ(d.payload, Json(nullptr)) << c.item;
    }
    EXPECT_EQ(events, c.events) << c.item;
    EXPECT_EQ(r.shown, c.shown) << c.item;
    EXPECT_EQ(r.started, c.started) << c.item;
    if (c.log) {
      EXPECT_EQ(r.logs.count(c.log), 1u) << c.item;
    }
    EXPECT_FALSE(r.backend->exit_code()) << c.item;
    EXPECT_EQ(r.app->window("orupa") != nullptr, c.main_window) << c.item;
  }
}

TEST(Tray, QuitEndsTheProgramWithZero) {
  Rig r;
  r.backend->click_tray("quit");
  r.backend->wait_exit();
  EXPECT_EQ(r.backend->exit_code(), 0);
  EXPECT_EQ(r.logs.count("Quit clicked"), 1u);
}

TEST(Tray, IconClickIsLogged) {
  Rig r;
  r.app->on_tray_click();
  EXPECT_EQ(r.logs.count("Tray Icon clicked"), 1u);
}

} // namespace
