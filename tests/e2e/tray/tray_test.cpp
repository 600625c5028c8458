// The built program's tray menu follows the UI state its page pushes, and the menu's items reach
// the page: the development web app pushes states with "redux_state_update" while a stand-in
// tray host reads and clicks the exported menu over D-Bus, on a session bus of the test's own
// (other tests' tray hosts own the watcher's name on the shared one).
#include "support/program_sandbox.hpp"
#include "support/x_desktop.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test_support::kProgramStartLimit;
using test_support::kProgramStepLimit;
using test_support::labels;
using test_support::wait_until;

class Tray : public ::testing::Test {
protected:
  void SetUp() override {
    if (auto why = test_support::ProgramSandbox::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(test_support::ProgramSandbox::program())) << "the program is not built";
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-tray");
    ASSERT_EQ(box_->start_bus(), "");
  }

  void TearDown() override {
    if (HasFailure() && box_) std::cerr << box_->diagnostics();
    instance_.reset();
    box_.reset();
  }

  std::unique_ptr<test_support::ProgramSandbox> box_;
  std::unique_ptr<Process> instance_;
};

Json redux_state(bool signed_in, bool in_conversation) {
  return {
      {"conversation", {{"isInConversation", in_conversation}}},
      {"userProfile",
       {{"parse", signed_in ? Json{{"oruId", "u-7f3a"}} : Json(nullptr)}, {"features", nullptr}}}};
}

// Each step pushes a state (or none, for the state at start-up), waits for the menu it makes, and
// clicks one item, whose request the page must receive exactly once. Then "Quit" ends the program.
TEST_F(Tray, MenuFollowsThePagesStateAndItsItemsReachThePage) {
  struct Step {
    std::string name;
    std::optional<Json> state;
    std::vector<std::string> menu;
    std::string click;   // empty: none
    std::string request; // the page's line for the request the item sends
  };
  const std::vector<std::string> signed_out = {"Open", "Sign in", "Quit"};
  const std::vector<Step> steps = {
      {"signed out at start", std::nullopt, signed_out, "", ""},
      {"signed in",
       redux_state(true, false),
       {"Open", "Sign out", "Start Captions", "Quit"},
       "Start Captions",
       "request_start_conversation"},
      {"in a conversation",
       redux_state(true, true),
       {"Open", "Sign out", "End Captions", "Quit"},
       "End Captions",
       "request_end_conversation"},
      {"signed out again", redux_state(false, false), signed_out, "", ""},
  };

  // The page only logs the requests: the test pushes each state itself.
  ASSERT_EQ(box_->start_web_app({{"DEVAPP_REQUESTS", "log"}}), "");
  std::vector<std::string> argv{test_support::ProgramSandbox::program().string()};
  for (const char* option : {"--environment", "local", "--updater", "none"})
    argv.push_back(option);
  instance_ = box_->launch(argv);
  // The page listens for the program's requests before it says it listens for the token.
  ASSERT_TRUE(wait_until(
      [&] {
        return !instance_->running() ||
               (box_->tray().service() && box_->page_count("listening for login-token") == 1);
      },
      kProgramStartLimit));
  ASSERT_TRUE(instance_->running()) << "the program ended";
  const std::string service = *box_->tray().service();

  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.state) {
      ASSERT_TRUE(box_->page_invokes("redux_state_update", {{"state", *step.state}}));
    }
    const auto items = box_->tray().await_menu(service, step.menu, kProgramStepLimit);
    ASSERT_EQ(labels(items), step.menu);
    if (step.click.empty()) continue;
    const int before = box_->page_count(step.request);
    auto item = std::find_if(items.begin(), items.end(),
                             [&](const auto& i) { return i.label == step.click; });
    ASSERT_TRUE(box_->tray().click(service, *item));
    ASSERT_TRUE(
        wait_until([&] { return box_->page_count(step.request) > before; }, kProgramStepLimit))
        << "the page did not receive " << step.request;
  }
  // The page's answer to its last push comes after the requests that came before it.
  const std::string last_push =
      "redux_state_update(" + Json{{"state", *steps.back().state}}.dump() + ") -> null";
  ASSERT_TRUE(wait_until([&] { return box_->page_count(last_push) == 1; }, kProgramStepLimit));
  for (const auto& step : steps) {
    if (!step.request.empty()) {
      EXPECT_EQ(box_->page_count(step.request), 1) << step.request;
    }
  }

  const auto items = box_->tray().menu(service);
  ASSERT_EQ(labels(items), signed_out);
  ASSERT_TRUE(box_->tray().click(service, items.back()));
  auto status = instance_->wait_for(kProgramStepLimit);
  EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe_status(status);
}

// A left click opens the same menu as a right click, at the pointer, on either kind of tray: an
// XEmbed tray passes the click itself, a status-notifier host sends Activate (the item says it
// is not a menu). The click is logged as every click of the icon is.
TEST_F(Tray, ALeftClickOpensTheMenuAtThePointer) {
  struct Case {
    std::string name;
    bool status_notifier;
  };
  const Case cases[] = {{"XEmbed tray", false}, {"status notifier host", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    instance_.reset();
    box_ = std::make_unique<test_support::ProgramSandbox>("oru-tray-click");
    ASSERT_EQ(box_->start_bus(c.status_notifier), "");
    std::unique_ptr<test_support::XEmbedTray> xembed;
    if (!c.status_notifier) {
      xembed = std::make_unique<test_support::XEmbedTray>();
      ASSERT_EQ(xembed->problem(), "");
    }
    test_support::XConnection x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.popup_menus().empty()) << "a menu is open before the test";
    // Online, so that no offline window comes and goes (a window shown takes a popup down).
    ASSERT_EQ(box_->start_web_app({{"DEVAPP_REQUESTS", "log"}}), "");
    instance_ = box_->launch({test_support::ProgramSandbox::program().string(), "--environment",
                              "local", "--updater", "none"});
    ASSERT_TRUE(wait_until(
        [&] {
          return !instance_->running() ||
                 ((c.status_notifier ? box_->tray().service().has_value() : xembed->docked()) &&
                  box_->page_count("listening for login-token") == 1);
        },
        kProgramStartLimit));
    ASSERT_TRUE(instance_->running()) << "the program ended";
    const auto log_clicks = [&] {
      return test_support::count_of(box_->program_output(), "Tray Icon clicked");
    };
    if (c.status_notifier) {
      const std::string service = *box_->tray().service();
      // Activate comes once the menu exists: the host shows the icon only then.
      ASSERT_FALSE(box_->tray().await_menu(service, {"Open", "Sign in", "Quit"}).empty());
      ASSERT_TRUE(box_->tray().call(service, "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem.Activate", "40 40"));
    } else {
      const auto [ix, iy] = xembed->icon_centre();
      ASSERT_EQ(test_support::run_output("xdotool mousemove " + std::to_string(ix) + " " +
                                         std::to_string(iy) + " click 1 2>&1"),
                "");
    }
    std::vector<test_support::XRect> menus;
    ASSERT_TRUE(wait_until([&] { return !(menus = x.popup_menus()).empty(); }, kProgramStepLimit))
        << "no menu opened";
    ASSERT_EQ(menus.size(), 1u);
    const auto [px, py] = x.pointer();
    // At the pointer: Qt keeps the menu on screen, so near a corner it opens above or left.
    EXPECT_TRUE(menus[0].contains(px, py, 2))
        << "menu at " << menus[0].x << "," << menus[0].y << " " << menus[0].width << "x"
        << menus[0].height << ", pointer at " << px << "," << py;
    EXPECT_TRUE(wait_until([&] { return log_clicks() == 1; }, kProgramStepLimit))
        << log_clicks() << " clicks logged";
    // The menu goes with Escape, before the next case looks for one.
    test_support::run_output("xdotool key Escape");
    ASSERT_TRUE(wait_until([&] { return x.popup_menus().empty(); }, kProgramStepLimit));
  }
}

} // namespace
} // namespace e2e
