/*
 * Runs the positioner against the real shell window wrapper, store and worker threads, with a fake
 * backend in place of the desktop. One test follows the round trip from startup placement to a
 * user's move being stored. The other checks that style setters arrive at the shell's window.
 */
#include "positioner/remembered.hpp"
#include "positioner/shell_window.hpp"
#include "shell/fake/fake_backend.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

#include <functional>
#include <gtest/gtest.h>

namespace {

using namespace positioner;

TEST(ShellPositioner, PlacesTheMainWindowAndRemembersItsMoves) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  // Kept because ownership of the backend moves into the app below; the pointer is good for as
  // long as the app holds it.
  auto* fake = backend.get();
  fake->monitor = shell::Monitor{"m", {0, 0}, {2400, 1350}, 1.25};
  auto runtime = std::make_shared<runtime::Runtime>(2);
  shell::App app(std::move(backend), runtime);
  auto store = std::make_shared<store::Store>(std::nullopt, nullptr);
  bool closed = false;
  auto positioner = std::make_shared<Positioner>(shell_ports(
      app, store, "orupa", [] { return false; }, [&] { closed = true; }));
  // Moves made on the fake window reach the positioner through this hook.
  app.add_run_event_hook([&](const shell::RunEvent& e) { positioner->on_run_event(e); });
  fake->start();
  auto window = *app.create_window(test_support::main_window_config());

  positioner->position_at_startup(std::make_shared<ShellMainWindow>(window));
  // The placement runs on the worker threads, so the test has to wait for the flag before reading
  // the geometry.
  ASSERT_TRUE(test_support::eventually([&] { return positioner->state().positioned_at_startup; }));
  EXPECT_EQ(*window->inner_size(), (shell::PhysicalSize{1325, 875}));
  EXPECT_EQ(*window->outer_position(), (shell::PhysicalPosition{63, 63}));

  fake->user_moved("orupa", {70, 80});
  // The move event has to be delivered before the shutdown, or there would be no remembering task
  // to run.
  fake->drain();
  runtime->shutdown(); // runs the remembering task
  auto saved = load_saved_positioner_state(*store);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->expanded_view_state.position, (Position{70, 80}));
  EXPECT_FALSE(closed);
  fake->stop();
}

// The window styles of the UI modes reach the shell's window, not an error.
TEST(ShellPositioner, WindowStylesReachTheShellWindow) {
  // Pairs a setter with the call name the fake should record and the workspace flag its config
  // should then hold.
  struct Case {
    std::function<core::Status(ShellMainWindow&)> apply;
    std::string call;
    bool all_workspaces;
  } cases[] = {
      {[](ShellMainWindow& w) { return w.set_visible_on_all_workspaces(true); }, "all_workspaces",
       true},
      {[](ShellMainWindow& w) { return w.set_visible_on_all_workspaces(false); }, "one_workspace",
       false},
      {[](ShellMainWindow& w) { return w.set_shadow(false); }, "no_shadow", false},
      {[](ShellMainWindow& w) { return w.set_shadow(true); }, "shadow", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A new backend for each case keeps the recorded list down to the one call under test.
    shell::fake::FakeBackend backend;
    auto window = backend.create_window(test_support::main_window_config());
    ASSERT_TRUE(window.ok());
    ShellMainWindow main(*window);
    ASSERT_TRUE(c.apply(main).ok());
    auto fake = backend.fake_window("orupa");
    EXPECT_EQ(fake->presentation_calls(), std::vector<std::string>{c.call});
    // The shadow cases expect false here: changing the shadow leaves the workspace setting alone.
    EXPECT_EQ(fake->config().all_workspaces, c.all_workspaces);
  }
}

} // namespace
