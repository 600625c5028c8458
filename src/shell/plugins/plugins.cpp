#include "core/log.hpp"
#include "shell/plugins/plugin.hpp"

namespace shell {

Plugins::Plugins(App& app, PluginSettings settings)
    : impl_(std::make_unique<Impl>(app, std::move(settings))) {}

Plugins::~Plugins() = default;

void Plugins::handle(Invocation&& inv) {
  auto& responder = *inv.responder;
  if (auto s = acl::check(inv.command, inv.window_label, inv.origin, impl_->settings.remote_origins,
                          impl_->settings.windows);
      !s) {
    ORU_WARN(plugins::kTarget, "{} (window {}, origin {})", s.error(), inv.window_label,
             inv.origin);
    responder.reject(s.error());
    return;
  }
  // The check passed, so the table has the key.
  const plugins::Command* command = plugins::find_command(inv.command);
  if (!command) {
    responder.reject("Command " + inv.command + " not found");
    return;
  }
  const std::string name = inv.command.substr(inv.command.find('|') + 1);
  if (!inv.payload) {
    responder.reject("Command " + name + " takes JSON arguments");
    return;
  }
  // Missing arguments come as null, which has no keys, as {} has none.
  if (!inv.payload->is_null() && !inv.payload->is_object()) {
    responder.reject("invalid args for command `" + name + "`: expected an object");
    return;
  }
  Result<Json> answer = command->run(*impl_, inv, plugins::Args{{name, inv.payload}});
  if (answer)
    responder.resolve(std::move(answer).value());
  else
    responder.reject(answer.error());
}

std::shared_ptr<Plugins> install_plugins(App& app, PluginSettings settings) {
  auto plugins = std::make_shared<Plugins>(app, std::move(settings));
  app.set_plugin_handler([plugins](Invocation&& inv) { plugins->handle(std::move(inv)); });
  return plugins;
}

} // namespace shell
