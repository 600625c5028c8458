#pragma once
// The shell's plugin commands ("plugin:<plugin>|<command>") that web content may invoke, one file
// per plugin under shell/plugins/, each command a row {key, grant, handler} of one table that the
// access-control list reads too. Each is checked against the access-control list (shell/acl.hpp) by
// the invoking window's label and native origin before it runs. Install once, before App::run():
//
//   auto plugins = shell::install_plugins(app, settings);  // App::set_plugin_handler
//
// Arguments are one JSON object (missing or null counts as {}); a bad argument is answered with
// "invalid args `<key>` for command `<command>`: <reason>" and changes nothing. Answers:
//
//   app      name, version, shell_version -> string
//   event    emit {event, payload}             -> null; to every window and native listeners
//            emit_to {target, event, payload}  -> null; to one window
//            listen {event} -> id (number); unlisten {event, eventId} -> null (the page keeps
//            its own handlers; these only pass the check)
//            Events that the program itself sends to web content (kReservedEvents) cannot be
//            emitted by a page.
//   path     basename {path, ext?}, dirname {path}, extname {path} (no dot), normalize {path},
//            is_absolute {path} -> bool, join {paths: [string]}, resolve {paths: [string]},
//            resolve_directory {directory, path?} with directory one of home, desktop, document,
//            download, config, data, cache, temp, appConfig, appData, appCache, appLog -> string
//   resources close {rid} -> null (closes a file opened by fs create)
//   window   on the invoking window only: available_monitors -> [Monitor], current_monitor,
//            primary_monitor -> Monitor | null, where Monitor is {name, position: {x, y},
//            size: {width, height}, scaleFactor}; inner_position, outer_position -> {x, y};
//            inner_size, outer_size -> {width, height}; scale_factor -> number; title -> string;
//            theme -> null (unknown); is_focused, is_maximized, is_minimized, is_visible,
//            is_closable, is_maximizable, is_minimizable, is_resizable, is_fullscreen -> bool;
//            set_title {title}, set_size {width, height} (physical pixels, at most the bounding
//            box of the monitors), maximize, minimize, unminimize, internal_toggle_maximize,
//            start_dragging -> null
//   clipboard-manager write_text {text} -> null
//   dialog   save {title?, defaultPath?, filters?: [{name, extensions: [string]}]}
//            -> the chosen path (string) or null when dismissed
//   fs       only on a file chosen in a save dialog of this session (the same absolute path,
//            without "." or ".." parts); every other path is refused. Symbolic links are never
//            followed in the last part, and the folder must still be the one chosen.
//            write_text_file {path, contents: string, append?}, write_file {path,
//            contents: [byte], append?}, truncate {path, len?}, remove {path},
//            rename {from, to}, copy_file {from, to} -> null;
//            create {path} -> rid (number); write {rid, contents: [byte]} -> bytes written;
//            ftruncate {rid, len?} -> null
//   shell    open {path: URL} -> null; only http, https and mailto URLs
//
// Threading: commands run on the thread that calls the handler (the backend's main thread), but
// for the fs commands and resources close: those wait for the disk, so after the checks each runs
// as a task of one strand on the run time, one at a time in the order asked, and is answered from
// there when its I/O is done. The plugins' lock is a leaf, held only to find or record a chosen
// file or a descriptor, never across I/O.
#include "shell/acl.hpp"
#include "shell/app.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct PluginSettings {
  std::string app_name;
  std::string app_version;
  std::string shell_version;
  std::string app_id = "app.orupa"; // names the app* folders of resolve_directory
  // The remote origins of the web-app grant: shell::acl::remote_origins(web base, local env).
  std::vector<std::string> remote_origins;
  // The windows of each grant: the product's (none when not given, so nothing is granted).
  acl::Windows windows;
};

// Event names that only the program emits to web content (a name ending in "-" is a prefix).
extern const std::vector<std::string_view> kReservedEvents;
bool reserved_event(std::string_view name);

class Plugins;

// Registers the handler with `app`; the returned object is kept alive by the handler too.
std::shared_ptr<Plugins> install_plugins(App& app, PluginSettings settings);

class Plugins : public std::enable_shared_from_this<Plugins> {
public:
  Plugins(App& app, PluginSettings settings);
  ~Plugins();
  Plugins(const Plugins&) = delete;
  Plugins& operator=(const Plugins&) = delete;

  // Checks and runs one "plugin:" command, answering through its responder.
  void handle(Invocation&& invocation);

  struct Impl; // the plugins' shared state, in plugins/plugin.hpp

private:
  std::unique_ptr<Impl> impl_;
};

namespace paths {
// Lexical path operations of the path plugin, on "/"-separated text.
std::string normalize(std::string_view path);
std::string basename(std::string_view path, std::string_view ext = {});
std::string dirname(std::string_view path);
std::string extname(std::string_view path);
} // namespace paths

} // namespace shell
