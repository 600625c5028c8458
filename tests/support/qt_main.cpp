/*
 * Gives a test process its own folders and runs GoogleTest on a second thread while the calling
 * thread stays in the app's loop. The setup hook starts that thread, and its exit call ends the
 * loop. The join then comes before the result is read.
 */
#include "support/qt_main.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <thread>

namespace test_support {

std::filesystem::path private_home(const std::string& name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + name + ".XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(2);
  }
  const std::filesystem::path temp = pattern;
  // TMPDIR was read above before it changes here, so a second call nests its folder inside the
  // first one's tmp.
  for (const char* var : {"TMPDIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
    auto dir = temp / (std::string(var) == "TMPDIR" ? "tmp" : var);
    std::filesystem::create_directories(dir);
    ::setenv(var, dir.c_str(), 1);
  }
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    auto runtime_dir = temp / "runtime";
    std::filesystem::create_directories(runtime_dir);
    std::filesystem::permissions(runtime_dir, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
  }
  return temp;
}

int run_tests_beside_loop(shell::App& app, std::function<void(shell::App&, int rc)> before_exit) {
  // Stays 1 when the loop ends without the hook having run.
  int rc = 1;
  std::thread tests;
  app.set_setup_hook([&](shell::App& a) {
    tests = std::thread([&rc, &a, &before_exit] {
      rc = RUN_ALL_TESTS();
      if (before_exit) before_exit(a, rc);
      a.exit(rc);
    });
    return shell::Status{};
  });
  app.run();
  if (tests.joinable()) tests.join();
  return rc;
}

} // namespace test_support
