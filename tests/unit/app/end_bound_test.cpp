// The program's end is bounded whichever way it comes, the app's own teardown included: with a
// teardown that never ends (the browser engine's, its helper processes stopped), the tray's
// Quit, the main window's close and SIGTERM each end the process at the bound, with its line;
// until then a later launch hands over to the ending instance instead of starting a second one.
#include "app/assembly.hpp"
#include "app/icon.hpp"
#include "app/stop_signals.hpp"
#include "shell/fake/fake_backend.hpp"
#include "shell/single_instance.hpp"
#include "support/app_harness.hpp"
#include "support/temp_dir.hpp"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using test_support::Json;

// Long enough for a crowded machine; a guard against a hang, not a speed goal.
constexpr auto kWait = 20s;
constexpr auto kBound = 2000ms;

std::atomic<bool> g_teardown_held{false};

// A part whose last reference, which the app's own teardown lets go, never lets go: as the
// browser engine's teardown with its helper processes stopped.
std::shared_ptr<platform::MicrophoneAccess> held_at_teardown() {
  auto* microphone = new test_support::FakeMicrophone(platform::kStatusAllowed);
  return std::shared_ptr<platform::MicrophoneAccess>(microphone, [](platform::MicrophoneAccess*) {
    g_teardown_held = true;
    for (;;)
      std::this_thread::sleep_for(1s);
  });
}

enum class WayOut { TrayQuit, MainWindowClose, Sigterm };

class EndBoundDeath : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EndBoundDeath, EveryWayOutEndsWithinTheBoundAndAHandOffFindsTheEndingInstance) {
  struct Case {
    const char* what;
    WayOut way;
    bool killed_by_sigterm;
  } cases[] = {
      {"the tray's Quit", WayOut::TrayQuit, false},
      {"the main window's close", WayOut::MainWindowClose, false},
      {"SIGTERM", WayOut::Sigterm, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = [&] {
      // Never past the test's own bound: a run that does not end says so by its status.
      std::thread([] {
        std::this_thread::sleep_for(kWait);
        std::_Exit(42);
      }).detach();
      test_support::TempDir sockets;
      auto acquired = shell::acquire_single_instance({.dir = sockets.path()}, "");
      if (!acquired.ok()) std::_Exit(5);
      auto instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value()));

      auto clock = std::make_shared<runtime::ManualClock>();
      test_support::TempDir data;
      auto o = test_support::local_options();
      o.data_dir = data.path();
      o.stop_on_signals = c.way == WayOut::Sigterm;
      o.end_bound = kBound;
      auto backend = std::make_unique<shell::fake::FakeBackend>();
      auto* fake = backend.get();
      auto parts = [](shell::App&, const app::Options&) {
        auto p = test_support::bare_parts(held_at_teardown());
        p.ui_state = std::make_shared<ui_state::SharedUiState>();
        p.tray_icon = app::program_icon_png();
        return p;
      };
      auto* run = new test_support::ProgramRun(std::move(backend),
                                               std::make_shared<runtime::Runtime>(0, clock), o,
                                               parts, std::move(instance));
      (void)run; // ended by the bound, never destroyed
      if (!test_support::eventually(
              [&] { return fake->tray_menus_set() > 0 && fake->fake_window("offline"); }, kWait,
              5ms))
        std::_Exit(6);
      switch (c.way) {
      case WayOut::TrayQuit:
        fake->click_tray("quit");
        break;
      case WayOut::MainWindowClose:
        (void)fake->invoke("offline", "close_main_window", Json::object());
        break;
      case WayOut::Sigterm:
        ::raise(SIGTERM);
        break;
      }
      // The pages' grace before the exit passes on the run time's clock.
      if (!test_support::eventually_advancing(*clock, 100ms, [] { return g_teardown_held.load(); }))
        std::_Exit(8);
      auto later = shell::acquire_single_instance({.dir = sockets.path()}, "");
      const bool handed_over =
          later.ok() && std::holds_alternative<shell::HandedOff>(later.value());
      std::fputs(handed_over ? "the later launch handed over\n"
                             : "the later launch did not hand over\n",
                 stderr);
      for (;;)
        std::this_thread::sleep_for(1s);
    };
    const char* says = "the later launch handed over\n(.|\n)*"
                       "the stop did not end within 2000 ms: ending the program now";
    if (c.killed_by_sigterm)
      EXPECT_EXIT(body(), ::testing::KilledBySignal(SIGTERM), says);
    else
      EXPECT_EXIT(body(), ::testing::ExitedWithCode(app::kEndOverdueStatus), says);
  }
}

} // namespace
