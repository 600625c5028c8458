#pragma once
// The two halves of a test main over the real Qt backend. The browser engine starts once per
// process and its loop must own the main thread, so the loop runs there and the tests run on a
// thread of their own; and the engine writes its profile and caches below the user's folders,
// so each run is given folders of its own first.
#include "shell/app.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Points TMPDIR, XDG_CACHE_HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, HOME (and XDG_RUNTIME_DIR when
// unset) at new folders inside a new temporary folder named after `name`, which it returns. Exits
// the process when no folder can be made: nothing could run.
std::filesystem::path private_home(const std::string& name);

// Runs the tests on their own thread once the app's loop is up, and ends the loop with their
// result; `before_exit` runs on that thread between the two. Returns the tests' result.
int run_tests_beside_loop(shell::App& app,
                          std::function<void(shell::App&, int rc)> before_exit = {});

} // namespace test_support
