#include "aux_windows/shell_ports.hpp"
#include "shell/fake/fake_backend.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"

#include <future>
#include <gtest/gtest.h>

namespace {

using namespace aux_windows;

TEST(ShellHost, LabelsOfThePool) {
  const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
      {"aux-1", 1},
      {"aux-255", 255},
      {"aux-0", std::nullopt},
      {"aux-256", std::nullopt},
      {"aux-01", std::nullopt},
      {"aux-", std::nullopt},
      {"aux-1x", std::nullopt},
      {"orupa", std::nullopt},
      {"xaux-1", std::nullopt},
  };
  for (const auto& [label, index] : cases)
    EXPECT_EQ(index_of(label), index) << label;
}

TEST(ShellHost, OpensThroughTheAppAndForgetsAWindowTheUserClosed) {
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  auto* fake = backend.get();
  auto runtime = std::make_shared<runtime::Runtime>(2);
  shell::App app(std::move(backend), runtime);
  auto pool = std::make_shared<AuxPool>(shell_ports(app, "/data"));
  // As the assembly adds them.
  app.add_run_event_hook(
      [weak = std::weak_ptr(pool)](const shell::RunEvent& e) { hear_run_event(weak, e); });
  app.add_page_listening_hook([weak = std::weak_ptr(pool)](const shell::App::PageListening& c) {
    hear_page_listening(weak, c);
  });
  fake->start();
  auto caller = *app.create_window(test_support::main_window_config());
  pool->setup();
  AuxWindowOptions options{std::nullopt, {300, 200}, AnchorRight{}, std::nullopt};
  std::promise<core::Status> opened;
  pool->open("example", nullptr, options, caller, [&](core::Status s) { opened.set_value(s); });
  ASSERT_TRUE(opened.get_future().get().ok()); // a worker's turn, then a step on the loop
  ASSERT_TRUE(fake->wait_delivered("aux-1", "aux_window_set"));
  EXPECT_EQ(fake->fake_window("aux-1")->config().data_dir,
            std::filesystem::path("/data/aux-1_webview"));
  // The spare made for the next opening costs no page process until it is used.
  for (const char* label : {"aux-1", "aux-2"})
    EXPECT_TRUE(fake->fake_window(label)->config().load_on_first_use) << label;

  fake->request_close("aux-1");
  // The destruction's hook queues the pool's operation behind any event of the showing; each
  // is a worker's turn and then a step on the loop.
  ASSERT_TRUE(
      test_support::eventually([&] { return pool->pending() == 0 && pool->used().empty(); }));
  EXPECT_TRUE(pool->ids().empty());
  runtime->shutdown();
  fake->stop();
}

} // namespace
