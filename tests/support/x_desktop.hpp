#pragma once
// What the tests need of an X desktop that Xvfb and xdotool do not give: a stand-in XEmbed tray
// (a system-tray manager that docks icons in a box of its own in the screen's bottom right
// corner), the popup menus now on screen, a window's user time, and the start-up notification
// messages sent to the root window.
// Each opens its own connection to $DISPLAY; the tray serves it on a thread of its own.
#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

namespace test_support {

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py, int slack = 0) const {
    return px >= x - slack && px <= x + width + slack && py >= y - slack &&
           py <= y + height + slack;
  }
};

inline xcb_atom_t x_atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

class XConnection {
public:
  XConnection() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~XConnection() { xcb_disconnect(c_); }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;
  bool ok() const { return screen_ != nullptr; }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }
  int width() const { return screen_->width_in_pixels; }
  int height() const { return screen_->height_in_pixels; }

  // The viewable popups of programs: top-level windows that bypass the window manager
  // (override-redirect) and name their program (WM_CLASS), as a menu does; in root coordinates.
  // The test's own tray box names none. Qt marks its menus' type "normal", so the type cannot tell.
  std::vector<XRect> popup_menus() const {
    std::vector<XRect> found;
    auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root()), nullptr);
    if (!tree) return found;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
      const xcb_window_t w = children[i];
      auto* attributes = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, w), 0);
      const bool popup = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
                         attributes->override_redirect;
      std::free(attributes);
      if (!popup) continue;
      auto* property = xcb_get_property_reply(
          c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 64), nullptr);
      const bool named = property && xcb_get_property_value_length(property) > 0;
      std::free(property);
      if (!named) continue;
      if (auto* g = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, w), nullptr)) {
        found.push_back({g->x, g->y, g->width, g->height});
        std::free(g);
      }
    }
    std::free(tree);
    return found;
  }

  // Where the pointer is, in root coordinates.
  std::pair<int, int> pointer() const {
    auto* p = xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root()), nullptr);
    std::pair<int, int> at{p ? p->root_x : 0, p ? p->root_y : 0};
    std::free(p);
    return at;
  }

  // The user time a window manager reads for `window`: from the window its
  // _NET_WM_USER_TIME_WINDOW names, else its own; nullopt when there is none.
  std::optional<std::uint32_t> user_time(xcb_window_t window) const {
    if (auto other = property(window, "_NET_WM_USER_TIME_WINDOW", XCB_ATOM_WINDOW)) window = *other;
    return property(window, "_NET_WM_USER_TIME", XCB_ATOM_CARDINAL);
  }

private:
  std::optional<std::uint32_t> property(xcb_window_t window, const char* name,
                                        xcb_atom_t type) const {
    auto* reply = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, window, x_atom(c_, name), type, 0, 1), nullptr);
    std::optional<std::uint32_t> value;
    if (reply && xcb_get_property_value_length(reply) >= 4) {
      std::uint32_t v = 0;
      std::memcpy(&v, xcb_get_property_value(reply), sizeof v);
      value = v;
    }
    std::free(reply);
    return value;
  }

  xcb_connection_t* c_;
  const xcb_screen_t* screen_ = nullptr;
};

// Serves `c` on a thread: each event goes to `handle` until the object goes.
class XEventThread {
public:
  template <class Handle> void start(xcb_connection_t* c, Handle handle) {
    thread_ = std::jthread([c, handle](std::stop_token stop) mutable {
      while (!stop.stop_requested()) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
          handle(*event);
          std::free(event);
        }
        if (xcb_connection_has_error(c)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  void stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

private:
  std::jthread thread_;
};

// A system-tray manager in the XEmbed protocol: owns _NET_SYSTEM_TRAY_S0 and docks each icon
// that asks into a box in the screen's bottom right corner.
class XEmbedTray {
public:
  static constexpr int kBox = 48;

  XEmbedTray() {
    if (!x_.ok()) return;
    xcb_connection_t* c = x_.get();
    box_ = xcb_generate_id(c);
    const std::uint32_t values[] = {1, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY};
    xcb_create_window(
        c, XCB_COPY_FROM_PARENT, box_, x_.root(), static_cast<std::int16_t>(x_.width() - kBox),
        static_cast<std::int16_t>(x_.height() - kBox), kBox, kBox, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
        XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, box_);
    const xcb_atom_t selection = x_atom(c, "_NET_SYSTEM_TRAY_S0");
    opcode_ = x_atom(c, "_NET_SYSTEM_TRAY_OPCODE");
    xcb_set_selection_owner(c, box_, selection, XCB_CURRENT_TIME);
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    owned_ = owner && owner->owner == box_;
    std::free(owner);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = x_.root();
    manager.type = x_atom(c, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = box_;
    xcb_send_event(c, 0, x_.root(), XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&manager));
    xcb_flush(c);
    events_.start(c, [this](const xcb_generic_event_t& event) { on_event(event); });
  }
  ~XEmbedTray() { events_.stop(); }
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Empty when the tray runs; else why not.
  std::string problem() const {
    if (!x_.ok()) return "no X display";
    return owned_ ? "" : "another tray owns _NET_SYSTEM_TRAY_S0";
  }
  bool docked() const { return icon_.load() != XCB_NONE; }
  // The middle of the docked icon, in root coordinates.
  std::pair<int, int> icon_centre() const {
    return {x_.width() - kBox + kBox / 2, x_.height() - kBox + kBox / 2};
  }

private:
  void on_event(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return;
    const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (m.type != opcode_ || m.data.data32[1] != 0) return; // SYSTEM_TRAY_REQUEST_DOCK
    const xcb_window_t icon = m.data.data32[2];
    xcb_connection_t* c = x_.get();
    xcb_reparent_window(c, icon, box_, 0, 0);
    const std::uint32_t size[] = {kBox, kBox};
    xcb_configure_window(c, icon, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    xcb_map_window(c, icon);
    xcb_flush(c);
    icon_ = icon;
  }

  XConnection x_;
  xcb_window_t box_ = XCB_NONE;
  xcb_atom_t opcode_ = XCB_NONE;
  bool owned_ = false;
  std::atomic<xcb_window_t> icon_{XCB_NONE};
  XEventThread events_;
};

// The start-up notification messages programs send to the root window, each put together from its
// 20-byte client messages (per sender window, up to its NUL), in the order they were completed.
class StartupInfoWatch {
public:
  StartupInfoWatch() {
    if (!x_.ok()) return;
    xcb_connection_t* c = x_.get();
    begin_ = x_atom(c, "_NET_STARTUP_INFO_BEGIN");
    more_ = x_atom(c, "_NET_STARTUP_INFO");
    // The messages go to the root window's property-change listeners.
    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(c, x_.root(), XCB_CW_EVENT_MASK, &mask);
    xcb_flush(c);
    events_.start(c, [this](const xcb_generic_event_t& event) { on_event(event); });
  }
  ~StartupInfoWatch() { events_.stop(); }
  StartupInfoWatch(const StartupInfoWatch&) = delete;
  StartupInfoWatch& operator=(const StartupInfoWatch&) = delete;

  bool ok() const { return x_.ok(); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

private:
  void on_event(const xcb_generic_event_t& event) {
    if ((event.response_type & 0x7f) != XCB_CLIENT_MESSAGE) return;
    const auto& m = reinterpret_cast<const xcb_client_message_event_t&>(event);
    if (m.format != 8 || (m.type != begin_ && m.type != more_)) return;
    std::lock_guard lock(mutex_);
    if (m.type == begin_)
      partial_[m.window].clear();
    else if (!partial_.contains(m.window))
      return; // the rest of a message whose start came before the watch
    std::string& text = partial_[m.window];
    const auto* bytes = reinterpret_cast<const char*>(m.data.data8);
    const std::size_t n = strnlen(bytes, 20);
    text.append(bytes, n);
    if (n < 20) {
      done_.push_back(std::move(text));
      partial_.erase(m.window);
    }
  }

  XConnection x_;
  xcb_atom_t begin_ = XCB_NONE, more_ = XCB_NONE;
  mutable std::mutex mutex_;
  std::map<xcb_window_t, std::string> partial_;
  std::vector<std::string> done_;
  XEventThread events_;
};

} // namespace test_support
