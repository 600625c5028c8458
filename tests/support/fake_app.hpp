#pragma once
// A shell::App over the fake backend with a run time of its own: what every test of the shell,
// or of an adapter over it, starts from. A test that wants the app's main loop running calls
// start() once its set-up is done (commands, plugins and windows registered before the loop sees
// them).
#include "runtime/runtime.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/fake/fake_backend.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace test_support {

// The windows of the access-control list's grants as the program names them (app/config.hpp), for
// the tests of the shell's plugins without the program.
shell::acl::Windows program_windows();

// The main window as the program names it, on a local page: what the tests of the parts that
// follow the main window (pool, positioner, store) open on the fake backend.
inline shell::WindowConfig main_window_config() {
  shell::WindowConfig c;
  c.label = "orupa";
  c.url = "app://local/x";
  return c;
}

class FakeApp {
public:
  // `clock`: the run time's clock (null: the real one); `threads`: its pool (0: the default).
  explicit FakeApp(std::shared_ptr<runtime::Clock> clock = nullptr, std::size_t threads = 0);
  // Stops the loop if start() ran it, then shuts the run time down before the app goes.
  virtual ~FakeApp();
  FakeApp(const FakeApp&) = delete;
  FakeApp& operator=(const FakeApp&) = delete;

  void start();
  // A window showing `url`, from which commands are invoked.
  void open_page(const std::string& label = "page", const std::string& url = "app://local/");
  // Invokes `command` as the page of `label` would and waits (bounded) for the answer {ok, value}.
  std::pair<bool, shell::Json> invoke(const std::string& command,
                                      std::optional<shell::Json> payload,
                                      const std::string& label = "page",
                                      std::optional<std::string> origin = std::nullopt);

  std::shared_ptr<runtime::Runtime> runtime;
  shell::fake::FakeBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;

private:
  bool started_ = false;
};

} // namespace test_support
