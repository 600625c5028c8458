/*
 * Puts a shell::App on the fake backend and drives it through that backend as a page would, with
 * bounded waits.
 */
#include "support/fake_app.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace test_support {

shell::acl::Windows program_windows() {
  return {.web_app = {"aux-*", "orupa"},
          .local_pages = {"aux-*", "offline", "orupa", "quickstart"}};
}

FakeApp::FakeApp(std::shared_ptr<runtime::Clock> clock, std::size_t threads)
    : runtime(std::make_shared<runtime::Runtime>(threads, std::move(clock))) {
  auto b = std::make_unique<shell::fake::FakeBackend>();
  // The app takes ownership below; this plain pointer stays for the tests and is good only while
  // the app lives.
  backend = b.get();
  app = std::make_unique<shell::App>(std::move(b), runtime);
}

FakeApp::~FakeApp() {
  if (started_) backend->stop();
  runtime->shutdown();
  app.reset();
}

void FakeApp::start() {
  backend->start();
  started_ = true;
}

void FakeApp::open_page(const std::string& label, const std::string& url) {
  shell::WindowConfig c;
  c.label = label;
  c.url = url;
  // A fatal assertion leaves only this function, so the test itself goes on after a failed window.
  ASSERT_TRUE(app->create_window(c).ok()) << label;
}

std::pair<bool, shell::Json> FakeApp::invoke(const std::string& command,
                                             std::optional<shell::Json> payload,
                                             const std::string& label,
                                             std::optional<std::string> origin) {
  auto f = backend->invoke(label, command, std::move(payload), std::move(origin));
  // Without the bound, a command that is never answered would hang the test in get().
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << command << " was not answered";
    return {false, shell::Json("unanswered")};
  }
  return f.get();
}

} // namespace test_support
