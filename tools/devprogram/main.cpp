// The development program (orupa-dev): the program as src/exe builds it, on the Qt backend and
// through the same composition root, but with its update endpoint, update key, update wait and
// analytics API taken from the environment, so that `make run` and the end-to-end tests can serve
// it signed packages and take its analytics on the loopback host. Anyone who can set its
// environment can make it install what they signed: it is never shipped.
//   ORU_TEST_UPDATE_CHECK     the check URL, in place of the local emulator's
//   ORU_TEST_UPDATE_KEY       base64 of the minisign public-key file, in place of the built-in key
//   ORU_TEST_UPDATE_DELAY_MS  the wait before the check (unset: the build's own)
//   ORU_TEST_ANALYTICS_BASE   the local environment's analytics API (unset: the build's own)
#include "app/assembly.hpp"
#include "app/config.hpp"
#include "shell/assets/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "shell/single_instance.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* check = std::getenv("ORU_TEST_UPDATE_CHECK");
  const char* key = std::getenv("ORU_TEST_UPDATE_KEY");
  if (!check || !key) {
    std::fprintf(stderr, "ORU_TEST_UPDATE_CHECK and ORU_TEST_UPDATE_KEY must be set\n");
    return 2;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  // The hand-off to a running instance, as the program makes it.
  auto acquired = shell::acquire_single_instance({.id = std::string(app::config::kIdentifier)},
                                                 args.empty() ? "" : args.front());
  std::unique_ptr<shell::SingleInstance> instance;
  if (!acquired.ok()) {
    std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().c_str());
  } else if (std::holds_alternative<shell::HandedOff>(acquired.value())) {
    return 0;
  } else if (auto* busy = std::get_if<shell::InstanceBusy>(&acquired.value())) {
    std::fprintf(stderr, "cannot hand over to the running instance: %s\n", busy->error.c_str());
    return 1;
  } else {
    instance = std::move(std::get<std::unique_ptr<shell::SingleInstance>>(acquired.value()));
  }

  app::Options options;
  options.args = std::move(args);
  options.single_instance = instance.get();
  options.endpoints.update_emulator = check;
  options.updater.public_key = key;
  if (const char* analytics = std::getenv("ORU_TEST_ANALYTICS_BASE"))
    options.endpoints.analytics_api_local = analytics;
  if (const char* delay = std::getenv("ORU_TEST_UPDATE_DELAY_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(delay, &end, 10);
    if (end == delay || *end != '\0' || ms < 0) {
      std::fprintf(stderr, "ORU_TEST_UPDATE_DELAY_MS is not a count of milliseconds: %s\n", delay);
      return 2;
    }
    options.updater.delay = std::chrono::milliseconds(ms);
  }
  auto backend = std::make_unique<shell::qt::QtBackend>(
      argc, argv,
      shell::qt::QtBackendOptions{
          .app_id = std::string(app::config::kIdentifier),
          .assets = [](const std::string& path) { return shell::assets::resolve(path); },
      });
  return app::build_and_run_app(std::move(backend), options);
}
