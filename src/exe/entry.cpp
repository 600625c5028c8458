#include "exe/entry.hpp"

#include "app/assembly.hpp"
#include "app/config.hpp"
#include "shell/assets/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "shell/single_instance.hpp"

#include <csignal>
#include <cstdio>
#include <string>
#include <variant>
#include <vector>

namespace exe {

int run_program(int argc, char** argv, const std::function<void(app::Options&)>& adjust) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);

  auto acquired = shell::acquire_single_instance({.id = std::string(app::config::kIdentifier)},
                                                 args.empty() ? "" : args.front());
  std::unique_ptr<shell::SingleInstance> instance;
  if (!acquired.ok()) {
    // Without the hand-off the program still works; a second launch then runs on its own.
    std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().c_str());
  } else if (std::holds_alternative<shell::HandedOff>(acquired.value())) {
    return 0;
  } else if (auto* busy = std::get_if<shell::InstanceBusy>(&acquired.value())) {
    // An instance runs but does not take the link now: a second one must not start beside it.
    std::fprintf(stderr, "cannot hand over to the running instance: %s\n", busy->error.c_str());
    return 1;
  } else {
    instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value()));
  }

  auto backend = std::make_unique<shell::qt::QtBackend>(
      argc, argv,
      shell::qt::QtBackendOptions{
          .app_id = std::string(app::config::kIdentifier),
          .app_name = std::string(app::config::kProductName),
          .assets = [](const std::string& path) { return shell::assets::resolve(path); },
      });
  app::Options options;
  options.args = std::move(args);
  options.single_instance = instance.get();
  if (adjust) adjust(options);
  return app::build_and_run_app(std::move(backend), options);
}

} // namespace exe
