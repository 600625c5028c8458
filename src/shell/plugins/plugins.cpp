#include "core/log.hpp"
#include "shell/plugins/plugin.hpp"

namespace shell {

Plugins::Plugins(App& app, PluginSettings settings)
    : impl_(std::make_unique<Impl>(app, std::move(settings))) {}

Plugins::~Plugins() = default;

namespace {

// The answer of a file command whose turn came after the plugins went.
constexpr const char* kClosing = "the application is closing";

// The access-control check and the argument shape: the command's row when both pass.
Result<const plugins::Command*> check(plugins::Context& context, const Invocation& inv) {
  if (auto s = acl::check(inv.command, inv.window_label, inv.origin,
                          context.settings.remote_origins, context.settings.windows);
      !s) {
    ORU_WARN(plugins::kTarget, "{} (window {}, origin {})", s.error(), inv.window_label,
             inv.origin);
    return std::move(s).take_error();
  }
  // The check passed, so the table has the key.
  const plugins::Command* command = plugins::find_command(inv.command);
  if (!command) return core::err("Command " + inv.command + " not found");
  const std::string name = inv.command.substr(inv.command.find('|') + 1);
  if (!inv.payload) return core::err("Command " + name + " takes JSON arguments");
  // Missing arguments come as null, which has no keys, as {} has none.
  if (!inv.payload->is_null() && !inv.payload->is_object())
    return core::err("invalid args for command `" + name + "`: expected an object");
  return command;
}

Result<Json> run(plugins::Context& context, const plugins::Command& command,
                 const Invocation& inv) {
  const std::string name = inv.command.substr(inv.command.find('|') + 1);
  return command.run(context, inv, plugins::Args{{name, inv.payload}});
}

} // namespace

void Plugins::handle(Invocation&& inv) {
  auto command = check(*impl_, inv);
  if (!command) return inv.responder->answer(std::move(command).take_error());
  if ((*command)->runs == plugins::Runs::Here)
    return inv.responder->answer(run(*impl_, **command, inv));
  // Weakly: the strand is the plugins' own, and a task waiting in it must not keep them alive.
  impl_->files->post([weak = weak_from_this(), command = *command, inv = std::move(inv)] {
    auto self = weak.lock();
    if (!self) return inv.responder->answer(core::err(kClosing));
    inv.responder->answer(run(*self->impl_, *command, inv));
  });
}

std::shared_ptr<Plugins> install_plugins(App& app, PluginSettings settings) {
  auto plugins = std::make_shared<Plugins>(app, std::move(settings));
  app.set_plugin_handler([plugins](Invocation&& inv) { plugins->handle(std::move(inv)); });
  return plugins;
}

} // namespace shell
