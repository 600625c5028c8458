/*
 * Takes a store through one run against a fake shell backend: a damaged file is set aside at
 * start, an insert reaches the window as an event, and the closing save puts it on disk.
 */
#include "shell/fake/fake_backend.hpp"
#include "store/setup.hpp"
#include "support/fake_app.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

TEST(SetupStore, LoadsKeepsADamagedFileAsideSendsChangesAndSavesLast) {
  TempDir dir;
  write_bytes(dir.path() / "orupa.store", "not json");
  auto backend = std::make_unique<shell::fake::FakeBackend>();
  // Taken before the move below, since the app then owns the backend and the test still has to
  // drive it.
  auto* fake = backend.get();
  shell::App app(std::move(backend), std::make_shared<runtime::Runtime>(2));
  fake->start();
  ASSERT_TRUE(app.create_window(test_support::main_window_config()).ok());

  auto s = std::make_shared<store::Store>(dir.path(), store::shell_change_sink(app));
  auto autosave = store::start_store(s);
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store.bad"), "not json");
  // Given as b, a; the event and the file below both hold a first, as object keys are kept sorted.
  ASSERT_TRUE(s->insert("positioner_state", store::Json{{"b", 1}, {"a", 2}}).ok());
  ASSERT_TRUE(fake->wait_delivered("orupa", "store://change"));
  EXPECT_EQ(fake->delivered_named("orupa", "store://change").at(0).text,
            R"({"path":"orupa.store","key":"positioner_state","value":{"a":2,"b":1}})");
  fake->stop();
  ASSERT_TRUE(autosave->stop_and_save().ok());
  EXPECT_EQ(read_bytes(dir.path() / "orupa.store"), R"({"positioner_state":{"a":2,"b":1}})");
}

} // namespace
