// Tray and dialogs on a real X server and session bus (the test services); skipped without them.
// The tray is driven over D-Bus as a desktop's tray host would; dialogs with xdotool.
#include "integration/shell/qt/harness.hpp"
#include "support/tray_host.hpp"
#include "tray/tray.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <thread>

namespace {

using harness::h;
using test_support::labels;

class Desktop : public ::testing::Test {
protected:
  void SetUp() override {
    if (!h().desktop) GTEST_SKIP() << "needs the test services (X server and session bus)";
  }
};

// The tray host of the test run's session bus, its watcher started by the harness.
const test_support::TrayHost& host() {
  static const test_support::TrayHost tray_host(h().temp / "watcher-ready");
  return tray_host;
}

std::optional<std::string> dbus_call(const std::string& service, const std::string& path,
                                     const std::string& method, const std::string& args) {
  return host().call(service, path, method, args);
}

using Steps = std::vector<std::pair<std::string, std::string>>; // xdotool command, argument

// The X id of a top-level window with exactly this title, once there is one.
std::optional<std::string> await_window(const std::string& title) {
  // xdotool ends at the X error of a window that went while it looked (another program's, on
  // this shared display): it looks again until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  do {
    auto id = harness::shell_output("timeout 5 xdotool search --sync --onlyvisible --name '^" +
                                    title + "$' 2>/dev/null | head -n1");
    if (id && !id->empty()) {
      id->erase(id->find_last_not_of('\n') + 1);
      return id;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// Gives a window the input focus, then types as a keyboard would: no window manager activates
// it, and events sent to a window directly confuse the next dialog.
void type_into(const std::string& id, const Steps& steps) {
  ASSERT_TRUE(harness::shell_output("timeout 5 xdotool windowfocus --sync " + id)) << id;
  for (const auto& [command, argument] : steps)
    ASSERT_TRUE(harness::shell_output("xdotool " + command + " '" + argument + "'"))
        << command << " " << argument;
}

// A small window titled with its label, showing a page of the harness's at "/<label>" that runs
// `script`; returned once the page has reported "ready".
harness::Opened open_titled_page(const std::string& label, const std::string& script) {
  h().local("/" + label, harness::page(script));
  shell::WindowConfig config;
  config.label = label;
  config.url = std::string(shell::kLocalOrigin) + "/" + label;
  config.width = 320;
  config.height = 240;
  config.title = label;
  return harness::open_page(config);
}

// Waits for a top-level window with exactly this title, then sends it keys or text.
std::thread drive_window(const std::string& title, Steps steps) {
  return std::thread([title, steps] {
    auto id = await_window(title);
    ASSERT_TRUE(id) << title;
    type_into(*id, steps);
  });
}

TEST_F(Desktop, TrayMenuAndClickReachTheApp) {
  ASSERT_TRUE(h().backend->tray_available());
  auto missing = h().backend->set_tray("/nonexistent/icon.png", "tip");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot load the tray icon /nonexistent/icon.png");
  ASSERT_TRUE(h().backend->set_tray("", "Captions").ok()); // the default icon
  ASSERT_TRUE(h().backend
                  ->set_tray_menu({{"show", "Show window", true, false},
                                   {"", "", true, true},
                                   {"later", "Not now", false, false},
                                   {"quit", "Quit", true, false}})
                  .ok());

  auto service = host().await_service();
  ASSERT_TRUE(service);
  auto layout = dbus_call(*service, "/MenuBar", "com.canonical.dbusmenu.GetLayout",
                          "0 -1 \"['label', 'enabled']\"");
  ASSERT_TRUE(layout);
  std::map<std::string, std::string> ids; // label -> dbusmenu id
  std::regex item(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
  for (auto it = std::sregex_iterator(layout->begin(), layout->end(), item);
       it != std::sregex_iterator(); ++it)
    ids[(*it)[2]] = (*it)[1];
  ASSERT_EQ(ids.size(), 3u) << *layout;
  EXPECT_NE(layout->find("'enabled': <false>"), std::string::npos) << *layout;

  for (const std::string label : {"Quit", "Show window"}) {
    ASSERT_TRUE(dbus_call(*service, "/MenuBar", "com.canonical.dbusmenu.Event",
                          ids[label] + " clicked '<\"\">' 0"));
  }
  EXPECT_EQ(h().tray_menu.next(), "quit");
  EXPECT_EQ(h().tray_menu.next(), "show");
  ASSERT_TRUE(
      dbus_call(*service, "/StatusNotifierItem", "org.kde.StatusNotifierItem.Activate", "0 0"));
  EXPECT_TRUE(h().tray_clicks.next());
}

// The host is handed the icon at every panel size up to 64 px, each scaled from the program's
// 256 px icon: a panel at scale 2 (44 or 48 px) finds one that it need not blow up and blur.
TEST_F(Desktop, TrayIconComesAtThePanelsSizes) {
  const std::string icon =
      std::string(std::getenv("ORU_SOURCE_DIR")) + "/icons/hicolor/256x256/apps/app.orupa.png";
  ASSERT_TRUE(h().backend->set_tray(icon, "").ok());
  auto service = host().await_service();
  ASSERT_TRUE(service);
  auto pixmaps = dbus_call(*service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                           "org.kde.StatusNotifierItem IconPixmap");
  ASSERT_TRUE(pixmaps);
  std::set<int> sizes;
  std::regex image(R"(\((\d+), (\d+), )");
  for (auto it = std::sregex_iterator(pixmaps->begin(), pixmaps->end(), image);
       it != std::sregex_iterator(); ++it) {
    EXPECT_EQ((*it)[1], (*it)[2]) << "square";
    sizes.insert(std::stoi((*it)[1]));
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 22, 24, 32, 44, 48, 64})) << pixmaps->substr(0, 300);
  ASSERT_TRUE(h().backend->set_tray("", "").ok()); // the other tests' icon again
}

// The icon's clicks as a tray host reports them: a left (Activate) and a right click (ContextMenu,
// which also opens the menu) reach the program, a middle one (SecondaryActivate) does not; each
// call has been handled when it returns. The title hosts show is the product's name.
TEST_F(Desktop, TrayIconClicksAndTitle) {
  ASSERT_TRUE(h().backend->set_tray("", "").ok());
  ASSERT_TRUE(h().backend->set_tray_menu({{"quit", "Quit", true, false}}).ok());
  auto service = host().await_service();
  ASSERT_TRUE(service);
  h().tray_clicks.clear();
  struct Case {
    const char* method;
    bool click;
  };
  const Case cases[] = {
      {"Activate", true}, {"SecondaryActivate", false}, {"ContextMenu", true}, {"Activate", true}};
  for (const auto& c : cases) {
    ASSERT_TRUE(dbus_call(*service, "/StatusNotifierItem",
                          std::string("org.kde.StatusNotifierItem.") + c.method, "0 0"))
        << c.method;
    EXPECT_EQ(h().tray_clicks.next(std::chrono::milliseconds(0)).has_value(), c.click) << c.method;
  }
  auto title = dbus_call(*service, "/StatusNotifierItem", "org.freedesktop.DBus.Properties.Get",
                         "org.kde.StatusNotifierItem Title");
  ASSERT_TRUE(title);
  EXPECT_EQ(*title, "(<'Orupa'>,)\n");
}

// The tray of the UI state, read and clicked over D-Bus as a desktop's tray host would.
TEST_F(Desktop, TrayMenuFollowsTheUiState) {
  ASSERT_TRUE(h().backend->set_tray("", "").ok());
  auto shared = std::make_shared<ui_state::SharedUiState>();
  auto tray = std::make_shared<tray::Tray>(shared, tray::shell_ports(*h().app, nullptr));
  shared->add_change_hook([tray] { tray->state_changed(); });
  ASSERT_TRUE(h().app->run_on_main([&] { tray->refresh(); }).ok());

  auto service = host().await_service();
  ASSERT_TRUE(service);
  const std::vector<std::string> signed_out = {"Open", "Sign in", "Quit"};
  EXPECT_EQ(labels(host().await_menu(*service, signed_out)), signed_out);

  auto state = ui_state::read_ui_state(
      shell::Json::parse(R"({"conversation":[false],"userProfile":[["u1"],null]})"));
  ASSERT_TRUE(state.ok());
  shared->update(*state);
  const std::vector<std::string> signed_in = {"Open", "Sign out", "Start Captions", "Quit"};
  auto items = host().await_menu(*service, signed_in);
  ASSERT_EQ(labels(items), signed_in);
  ASSERT_TRUE(host().click(*service, items[1]));
  EXPECT_EQ(h().tray_menu.next(), "sign_out");
}

// The menu changes while a tray host keeps reading it, as it does when the page's state changes
// under an open panel: every read is answered, and the last menu is the one shown and clicked.
TEST_F(Desktop, TrayMenuChangesWhileTheHostReadsIt) {
  ASSERT_TRUE(h().backend->set_tray("", "").ok());
  const std::vector<std::vector<shell::TrayMenuItem>> menus = {
      {{"open", "Open", true, false}, {"sign_in", "Sign in", true, false}, {"quit", "Quit"}},
      {{"open", "Open", true, false},
       {"", "", true, true},
       {"sign_out", "Sign out", true, false},
       {"start", "Start Captions", false, false},
       {"quit", "Quit"}},
  };
  ASSERT_TRUE(h().backend->set_tray_menu(menus[0]).ok());
  auto service = host().await_service();
  ASSERT_TRUE(service);

  // Hosts reading the layout in loops, each call queued behind the menu's changes.
  std::atomic<bool> reading{true};
  std::vector<std::thread> hosts;
  for (int i = 0; i < 3; ++i)
    hosts.emplace_back([&] {
      while (reading)
        (void)host().menu(*service);
    });
  for (int i = 0; i < 400; ++i)
    ASSERT_TRUE(h().backend->set_tray_menu(menus[i % 2]).ok());
  reading = false;
  for (auto& t : hosts)
    t.join();

  const std::vector<std::string> last = {"Open", "Sign out", "Start Captions", "Quit"};
  auto items = host().await_menu(*service, last);
  ASSERT_EQ(labels(items), last);
  ASSERT_TRUE(host().click(*service, items[1]));
  EXPECT_EQ(h().tray_menu.next(), "sign_out");
}

TEST_F(Desktop, MessageDialogAnswersWithTheChosenButton) {
  struct Case {
    const char* key;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {"Return", "Keep"},       // the first button is the default
      {"alt+d", "Discard"},     // its mnemonic, answered without the '&'
      {"Escape", std::nullopt}, // dismissed
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string title = "Unsaved" + std::to_string(i);
    std::thread driver = drive_window(title, {{"key", cases[i].key}});
    auto answer = h().backend->message_dialog({title, "Keep the changes?", {"&Keep", "&Discard"}});
    driver.join();
    EXPECT_EQ(answer, cases[i].answer) << cases[i].key;
  }
}

// A dialog given a window belongs to it: the desktop keeps it with that window (its
// WM_TRANSIENT_FOR names the window) rather than losing it behind.
TEST_F(Desktop, MessageDialogBelongsToItsWindow) {
  const std::string label = "dialog-owner";
  auto opened = open_titled_page(label, "report({stage: 'ready'});");
  ASSERT_TRUE(opened);
  auto owner = await_window(label);
  ASSERT_TRUE(owner);
  std::optional<std::string> transient_for;
  std::thread driver([&] {
    auto id = await_window("Owned");
    ASSERT_TRUE(id);
    transient_for = harness::shell_output("xprop -id " + *id + " WM_TRANSIENT_FOR");
    type_into(*id, {{"key", "Escape"}});
  });
  auto answer = h().backend->message_dialog(
      {.title = "Owned", .text = "Whose?", .buttons = {"OK"}, .parent = label});
  driver.join();
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_TRUE(transient_for);
  const auto hex = transient_for->find("0x");
  ASSERT_NE(hex, std::string::npos) << *transient_for;
  EXPECT_EQ(std::stoul(transient_for->substr(hex), nullptr, 16), std::stoul(*owner))
      << *transient_for;
  ASSERT_TRUE(opened.window->close().ok());
  EXPECT_TRUE(harness::wait_window_event(label, shell::WindowEvent::Kind::Destroyed));
}

// A dialog of a window's page waits for the user, who may let the program close the window
// first: the window goes once the dialog is answered, and a late answer to the page is dropped.
TEST_F(Desktop, WindowClosedWhileItsDialogIsOpen) {
  struct Case {
    std::string name;
    std::string script; // runs once the page is ready
    std::string title;  // of the dialog's window (a pattern)
    bool answered;      // the harness reports the dialog's answer
    bool click = false; // the dialog needs the user's gesture: a click into the page
  };
  const std::vector<Case> cases = {
      {"message", "oru.invoke('ask', {dialog: 'message', title: 'Asked by message'})",
       "Asked by message", true},
      {"save", "oru.invoke('ask', {dialog: 'save', title: 'Asked by save'})", "Asked by save",
       true},
      {"alert", "alert('gone?')", "Javascript Alert - .*", false},
      {"confirm", "confirm('gone?')", "Javascript Confirm - .*", false},
      {"prompt", "prompt('gone?', 'yes')", "Javascript Prompt - .*", false},
      {"file chooser",
       "document.body.innerHTML = '<input type=file style=\"position: fixed; inset: 0; "
       "width: 100%; height: 100%\">'",
       "Open", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string label = "asking-" + c.name;
    std::replace(label.begin(), label.end(), ' ', '-');
    auto opened =
        open_titled_page(label, "report({stage: 'ready'}).then(() => { " + c.script + "; });");
    ASSERT_TRUE(opened);
    if (c.click) {
      auto page = await_window(label);
      ASSERT_TRUE(page);
      ASSERT_TRUE(
          harness::shell_output("xdotool mousemove --sync --window " + *page + " 100 100 click 1"));
    }
    auto id = await_window(c.title);
    ASSERT_TRUE(id);

    ASSERT_TRUE(opened.window->close().ok());
    harness::sync_main(); // the window's tear-down has had its turn
    type_into(*id, {{"key", "Escape"}});
    EXPECT_TRUE(harness::wait_window_event(label, shell::WindowEvent::Kind::Destroyed));
    if (c.answered) {
      auto answer = harness::wait_report(label, "answered");
      ASSERT_TRUE(answer);
      EXPECT_TRUE(answer->payload["answer"].is_null());
    }
    harness::sync_main();
    EXPECT_EQ(h().app->window(label), nullptr);
  }
}

TEST_F(Desktop, SaveDialogReturnsTheChosenPath) {
  const auto suggested = h().temp / "untitled.txt";
  struct Case {
    Steps steps;
    std::optional<std::filesystem::path> answer;
  };
  // A bare name: a typed path would open the dialog's completer, which takes the Return key.
  const std::vector<Case> cases = {
      {{{"key", "Return"}}, suggested},
      {{{"key", "ctrl+a"}, {"type", "chosen.txt"}, {"key", "Return"}}, h().temp / "chosen.txt"},
      {{{"key", "Escape"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string title = "Save" + std::to_string(i);
    std::thread driver = drive_window(title, cases[i].steps);
    auto answer = h().backend->save_dialog({title, suggested.string(), {{"Text", {"txt"}}}});
    driver.join();
    EXPECT_EQ(answer, cases[i].answer) << i;
  }
}

} // namespace

namespace {

// A window asked to be on every workspace carries _NET_WM_DESKTOP 0xFFFFFFFF once shown; any
// other window does not.
TEST_F(Desktop, AllWorkspacesWindowsCarryTheDesktopProperty) {
  struct Case {
    std::string label;
    bool all_workspaces;
    std::string property; // as xprop prints it
  } cases[] = {
      {"everywhere", true, "_NET_WM_DESKTOP(CARDINAL) = 4294967295"},
      {"one-place", false, "_NET_WM_DESKTOP:  not found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    shell::WindowConfig config;
    config.label = c.label;
    config.url = std::string(shell::kLocalOrigin) + "/none";
    config.title = "workspaces " + c.label;
    config.visible = false;
    config.decorations = false;
    config.transparent = true;
    config.all_workspaces = c.all_workspaces;
    auto window = h().app->create_window(config);
    ASSERT_TRUE(window.ok());
    // Showing may make a new native window: the property must be on the one that is shown.
    ASSERT_TRUE((*window)->show().ok());
    auto id = harness::shell_output("timeout 15 xdotool search --sync --name '^" + config.title +
                                    "$' | head -1");
    ASSERT_TRUE(id && id->size() > 1);
    id->pop_back(); // the newline
    auto property = harness::shell_output("timeout 5 xprop -id " + *id + " _NET_WM_DESKTOP");
    ASSERT_TRUE(property);
    EXPECT_EQ(*property, c.property + "\n") << *id;
    harness::close_window(c.label);
  }
}

} // namespace
