// The program as src/exe builds it, on the Qt backend and through the same composition root, but
// with its update endpoint, update key and wait taken from the environment: the road tests serve
// their own signed packages on the loopback host. Built only with the tests.
//   ORU_TEST_UPDATE_CHECK     the check URL, in place of the local emulator's
//   ORU_TEST_UPDATE_KEY       base64 of the minisign public-key file, in place of the built-in key
//   ORU_TEST_UPDATE_DELAY_MS  the wait before the check (unset: the build's own)
#include "app/assembly.hpp"
#include "app/config.hpp"
#include "shell/assets/assets.hpp"
#include "shell/qt/qt_backend.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const char* check = std::getenv("ORU_TEST_UPDATE_CHECK");
  const char* key = std::getenv("ORU_TEST_UPDATE_KEY");
  if (!check || !key) {
    std::fprintf(stderr, "ORU_TEST_UPDATE_CHECK and ORU_TEST_UPDATE_KEY must be set\n");
    return 2;
  }
  app::Options options;
  options.args.assign(argv + 1, argv + argc);
  options.endpoints.update_emulator = check;
  options.updater.public_key = key;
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
