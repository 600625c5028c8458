// The development program (orupa-dev): the program as src/exe builds it, on the Qt backend and
// through the same composition root, but with its update endpoint, update key, update wait and
// analytics API taken from the environment, so that `make run` and the end-to-end tests can serve
// it signed packages and take its analytics on the loopback host. Anyone who can set its
// environment can make it install what they signed: it is never shipped.
//   ORU_TEST_UPDATE_CHECK     the check URL, in place of the local emulator's
//   ORU_TEST_UPDATE_KEY       base64 of the minisign public-key file, in place of the built-in key
//   ORU_TEST_UPDATE_DELAY_MS  the wait before the check (unset: the build's own)
//   ORU_TEST_ANALYTICS_BASE   the local environment's analytics API (unset: the build's own)
#include "exe/entry.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

int main(int argc, char** argv) {
  const char* check = std::getenv("ORU_TEST_UPDATE_CHECK");
  const char* key = std::getenv("ORU_TEST_UPDATE_KEY");
  if (!check || !key) {
    std::fprintf(stderr, "ORU_TEST_UPDATE_CHECK and ORU_TEST_UPDATE_KEY must be set\n");
    return 2;
  }
  std::optional<std::chrono::milliseconds> delay;
  if (const char* text = std::getenv("ORU_TEST_UPDATE_DELAY_MS")) {
    char* end = nullptr;
    const long ms = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || ms < 0) {
      std::fprintf(stderr, "ORU_TEST_UPDATE_DELAY_MS is not a count of milliseconds: %s\n", text);
      return 2;
    }
    delay = std::chrono::milliseconds(ms);
  }
  const char* analytics = std::getenv("ORU_TEST_ANALYTICS_BASE");
  return exe::run_program(argc, argv, [&](app::Options& options) {
    options.endpoints.update_emulator = check;
    options.updater.public_key = key;
    if (analytics) options.endpoints.analytics_api_local = analytics;
    if (delay) options.updater.delay = *delay;
  });
}
