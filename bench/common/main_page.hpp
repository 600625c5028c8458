#pragma once
// A benchmark of the real program on the Qt backend, driven from its main page.
#include "support/desktop_program.hpp"

#include <chrono>
#include <cstdio>
#include <functional>

namespace bench {

// Runs the program and, once its main page has loaded, `body` beside it; the body's exit code,
// or 1 when the page did not load within 90 s.
inline int run_on_main_page(test_support::DesktopProgram& desktop, int& argc, char** argv,
                            const std::function<int()>& body) {
  return desktop.run(argc, argv, [&]() -> int {
    if (!desktop.wait_main_page(std::chrono::seconds(90))) {
      std::fprintf(stderr, "the main page did not load\n");
      return 1;
    }
    return body();
  });
}

} // namespace bench
