// The event plugin: a page's events to every window (and native listeners) or to one window.
// This is the only way a page's event reaches them, so the access-control list sees every one.
#include "shell/plugins/plugin.hpp"

#include <algorithm>

namespace shell {

const std::vector<std::string_view> kReservedEvents = {
    "aux_window_set",
    "aux-window-closed-",
    "audio-all-stopped",
    "login-token",
    "request_end_conversation",
    "request_sign_out",
    "request_start_conversation",
    "screen-capture-error",
    "store://change",
    "volume",
    "webrtc-connection-state-change",
    "webrtc-metadata",
    "webrtc-t2w",
};

bool reserved_event(std::string_view name) {
  return std::any_of(kReservedEvents.begin(), kReservedEvents.end(), [&](std::string_view r) {
    // An entry ending in '-' reserves a whole prefix, so "aux-window-closed-" covers
    // "aux-window-closed-3", while "volume" reserves only itself and "volume2" stays free. back()
    // needs every entry to be non-empty.
    return r.back() == '-' ? name.starts_with(r) : name == r;
  });
}

namespace plugins {

namespace {

using enum acl::Grant;
using R = Result<Json>;

bool valid_event_name(std::string_view name) {
  // all_of is true for an empty range, so the empty name has to be refused on its own.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '/' || c == ':' || c == '_';
  });
}

// page_may_send is true for the emitting commands and false for listen: a page may listen for
// "volume" but gets an error when it tries to emit it.
Result<std::string> event_name(const Args& r, bool page_may_send) {
  ORU_TRY_ASSIGN(auto name, r.str("event"));
  if (!valid_event_name(name)) return r.error("event", "invalid event name");
  if (page_may_send && reserved_event(name))
    return core::err("Event " + name + " is reserved for the application");
  return name;
}

// Any value; missing is null.
Result<Json> payload(const Args& r) {
  ORU_TRY_ASSIGN(const Json* p, r.optional("payload"));
  return p ? *p : Json();
}

} // namespace

// The handlers check the event name before the application hears of it. The sender's window label
// and origin come from the invocation, not from the arguments, so the payload has no say in them.
struct EventPlugin {
  static R emit(Context& s, const Invocation& inv, const Args& r) {
    ORU_TRY_ASSIGN(auto name, event_name(r, true));
    ORU_TRY_ASSIGN(Json p, payload(r));
    // nullopt means no single target; emit_to passes its window label in this place.
    s.app.page_event({}, inv.window_label, inv.origin, name, std::move(p), std::nullopt);
    return Json(nullptr);
  }

  static R emit_to(Context& s, const Invocation& inv, const Args& r) {
    ORU_TRY_ASSIGN(auto target, r.str("target"));
    ORU_TRY_ASSIGN(auto name, event_name(r, true));
    if (!s.app.window(target)) return core::err("Window " + target + " not found");
    ORU_TRY_ASSIGN(Json p, payload(r));
    s.app.page_event({}, inv.window_label, inv.origin, name, std::move(p), target);
    return Json(nullptr);
  }

  // The page keeps its own handlers; the application learns what it listens for.
  static R listen(Context& s, const Invocation& inv, const Args& r) {
    ORU_TRY_ASSIGN(auto name, event_name(r, false));
    std::uint64_t id;
    {
      // The lock covers only the counter and is released before page_listen: the mutex is a leaf,
      // so no call into the application is made while it is held.
      std::lock_guard lock(s.mutex);
      id = s.next_listener++;
    }
    ORU_TRY_ASSIGN(auto document, r.opt_str("document"));
    s.app.page_listen({}, inv.window_label, inv.origin, name, true, document.value_or(""));
    return Json(id);
  }

  static R unlisten(Context& s, const Invocation& inv, const Args& r) {
    ORU_TRY_ASSIGN(auto name, r.str("event"));
    // A name nobody could listen for ends nothing.
    ORU_TRY_ASSIGN(auto document, r.opt_str("document"));
    // listen refuses such a name with an error, but here it is skipped and the call still answers
    // null. The listener is described by window, origin, name and document; no id is read.
    if (valid_event_name(name))
      s.app.page_listen({}, inv.window_label, inv.origin, name, false, document.value_or(""));
    return Json(nullptr);
  }
};

namespace {

// Static member functions have no this pointer, so they fit Handler just as free functions do.
constexpr Command kCommands[] = {
    {"plugin:event|emit", Both, EventPlugin::emit},
    {"plugin:event|emit_to", LocalPages, EventPlugin::emit_to},
    {"plugin:event|listen", Both, EventPlugin::listen},
    {"plugin:event|unlisten", Both, EventPlugin::unlisten},
};

} // namespace

std::span<const Command> event_commands() {
  return kCommands;
}

} // namespace plugins
} // namespace shell
