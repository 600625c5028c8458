#include "app/assembly.hpp"

#include "app/commands.hpp"
#include "app/config.hpp"
#include "app/context.hpp"
#include "app/setup.hpp"
#include "app/windows.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "shell/acl.hpp"
#include "shell/plugins.hpp"
#include "shell/single_instance.hpp"

#include <csignal>

namespace app {

void assemble(shell::App& app, const Options& options, const Seams& seams) {
  auto ctx = std::make_shared<Context>();
  ctx->options = options;
  ctx->seams = seams;
  ctx->microphone =
      options.microphone ? options.microphone : platform::make_linux_microphone_access();
  ctx->master_volume =
      options.master_volume ? options.master_volume : platform::make_pulse_master_control();
  app.manage(ctx);

  app.set_setup_hook([](shell::App& a) { return app_setup(a); });
  if (seams.register_stream_table) seams.register_stream_table(app);
  app.set_invoke_handler(
      [&app](shell::Invocation&& inv) { return command_dispatcher(app, std::move(inv)); });
  app.add_window_event_hook([&app](const std::string& label, const shell::WindowEvent& event) {
    handle_window_event(app, label, event);
  });
  // Pages of other origins may not invoke anything; read once, from the environment chosen now.
  auto environment = read_cli_options(options.args).environment;
  app.set_trusted_origins(trusted_origins(options.endpoints, environment));
  shell::install_plugins(
      app, {.app_name = std::string(config::kProductName),
            .app_version = std::string(config::kVersion),
            .shell_version = std::string(config::kVersion),
            .remote_origins = shell::acl::remote_origins(web_base(options.endpoints, environment),
                                                         environment == Environment::Local)});
  if (options.single_instance)
    options.single_instance->start(
        [&app](const shell::SecondInstance& second) { on_second_instance(app, second); });
  if (seams.run_event_hook)
    app.set_run_event_hook(
        [&app, hook = seams.run_event_hook](const shell::RunEvent& event) { hook(app, event); });
}

int build_and_run_app(std::unique_ptr<shell::Backend> backend, const Options& options,
                      const Seams& seams) {
  // A hand-off peer or a page's socket that goes away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  // The data folder holds the webviews' profiles, the log and the tray icon: the user's alone.
  // Made here, before anything is written below it, and tightened when an older run left it open.
  std::optional<std::string> data_dir_error;
  if (options.data_dir) data_dir_error = core::make_private_dir(*options.data_dir);
  if (options.install_log) {
    auto dir = options.log_dir.empty() ? logging::default_log_dir() : options.log_dir;
    if (auto error = logging::install(logging::settings_from_env(), dir))
      ORU_ERROR("oru-main", "log file unavailable, logging to standard output only: {}", *error);
  }
  if (data_dir_error)
    ORU_ERROR("oru-main", "cannot create the data folder {}: {}", options.data_dir->string(),
              *data_dir_error);
  auto runtime = options.runtime ? options.runtime : std::make_shared<runtime::Runtime>();
  int code;
  {
    shell::App app(std::move(backend), runtime);
    assemble(app, options, seams);
    code = app.run();
    if (options.single_instance) options.single_instance->stop();
    if (seams.at_exit) seams.at_exit(app);
    // Tasks hold the application handle: none may outlive it.
    runtime->shutdown();
  }
  return code;
}

} // namespace app
