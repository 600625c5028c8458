#include "exe/entry.hpp"

#include "app/assembly.hpp"
#include "app/cli.hpp"
#include "app/config.hpp"
#include "app/icon.hpp"
#include "core/log.hpp"
#include "runtime/runtime.hpp"
#include "shell/assets/assets.hpp"
#include "shell/qt/qt_backend.hpp"
#include "shell/single_instance.hpp"
#include "signin/link.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace exe {
namespace {

// --help and --version are answered here, before the single-instance hand-off and before Qt
// starts: they need no display and must not reach a running instance as a link.
std::optional<int> answer_early_options(const std::vector<std::string>& args) {
  auto answer = app::early_answer(args);
  if (!answer) return std::nullopt;
  std::fputs(answer->c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Any local user may read a process's arguments in /proc/<pid>/cmdline for as long as it runs: a
// sign-in link's token is overwritten in the argument memory itself once it has been copied.
void hide_sign_in_tokens(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    signin::hide_link_in_place(argv[i]);
}

} // namespace

int run_program(int argc, char** argv, const std::function<void(app::Options&)>& adjust) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = answer_early_options(args)) return *code;
  hide_sign_in_tokens(argc, argv);

  const auto env = [](const char* name) { return std::getenv(name); };
  const shell::SingleInstanceOptions single{.id = std::string(app::config::kIdentifier)};
  const std::string_view link = app::deep_link_argument(args);
  // The running instance ends this launch's start-up feedback: this one shows no window.
  const shell::LaunchNotice launch = shell::launch_notice_from(env);
  // A running instance takes the link whether or not this launch has a display.
  auto reached = shell::hand_off_to_running_instance(single, link, launch);
  if (reached.ok() && reached.value()) {
    if (auto* busy = std::get_if<shell::InstanceBusy>(&*reached.value())) {
      // An instance runs but does not take the link now: a second one must not start beside it.
      std::fprintf(stderr, "cannot hand over to the running instance: %s\n", busy->error.c_str());
      return 1;
    }
    return 0;
  }

  // Past the hand-off, which needs no display: without one Qt would abort with a core dump. And
  // before this launch makes its socket and lock file, which it could not use.
  if (auto problem = shell::qt::display_problem(env)) {
    std::fprintf(stderr, "orupa: %s\n", problem->c_str());
    return 1;
  }
  app::Options options;
  options.args = args;
  if (adjust) adjust(options);
  // The engine would end the process with its own message, naming a switch and not the risk.
  if (auto problem = shell::qt::sandbox_problem(env, ::geteuid() == 0)) {
    app::install_log(options);
    ORU_ERROR("oru-main", "{}", *problem);
    std::fprintf(stderr, "orupa: %s\n", problem->c_str());
    return 1;
  }

  auto acquired = reached.ok() ? shell::acquire_single_instance(single, link, launch)
                               : core::Result<shell::Acquired>(core::err(reached.error()));
  std::unique_ptr<shell::SingleInstance> instance;
  if (!acquired.ok()) {
    // Without the hand-off the program still works; a second launch then runs on its own.
    std::fprintf(stderr, "single instance unavailable: %s\n", acquired.error().c_str());
  } else if (std::holds_alternative<shell::HandedOff>(acquired.value())) {
    return 0;
  } else if (auto* busy = std::get_if<shell::InstanceBusy>(&acquired.value())) {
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
          .window_icon_png = app::program_icon_png(),
      });
  return app::build_and_run_app({.backend = std::move(backend),
                                 .runtime = std::make_shared<runtime::Runtime>(),
                                 .single_instance = std::move(instance)},
                                options);
}

} // namespace exe
