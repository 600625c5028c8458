#include "shell/qt/x11.hpp"

#include "core/log.hpp"
#include "shell/qt/qt_window.hpp"
#include "shell/single_instance.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace shell::qt {

namespace {

xcb_atom_t atom_of(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

// The first 32-bit value of `window`'s property `name` of `type`; nullopt when it has none.
std::optional<std::uint32_t> property32(xcb_connection_t* c, xcb_window_t window, const char* name,
                                        xcb_atom_t type) {
  const xcb_atom_t atom = atom_of(c, name);
  if (atom == XCB_ATOM_NONE) return std::nullopt;
  auto* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, atom, type, 0, 1), nullptr);
  std::optional<std::uint32_t> value;
  if (reply && xcb_get_property_value_length(reply) >= 4) {
    std::uint32_t v = 0;
    std::memcpy(&v, xcb_get_property_value(reply), sizeof v);
    value = v;
  }
  std::free(reply);
  return value;
}

// The workspace the user is on, as the window manager publishes it (0 when it does not).
std::uint32_t current_desktop(xcb_connection_t* c, xcb_window_t root) {
  return property32(c, root, "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL).value_or(0);
}

} // namespace

// Qt has no call for it. A window manager reads _NET_WM_DESKTOP (0xFFFFFFFF: every workspace)
// once, when the window is mapped, and ignores later changes of the property: a mapped window
// asks the window manager with a client message to the root window instead.
void show_on_all_workspaces(QWidget& widget, bool on) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) {
    ORU_DEBUG("oru-shell", "not on X11: window {} stays on its workspace",
              widget.windowTitle().toStdString());
    return;
  }
  xcb_connection_t* c = x11->connection();
  const xcb_atom_t atom = atom_of(c, "_NET_WM_DESKTOP");
  if (atom == XCB_ATOM_NONE) {
    ORU_WARN("oru-shell", "cannot change the workspaces of a window: no atom _NET_WM_DESKTOP");
    return;
  }
  // The window handle's id, not the widget's: after a changed flag the widget may still name the
  // native window it had before.
  (void)widget.winId(); // makes the handle when there is none yet
  QWindow* handle = widget.windowHandle();
  if (!handle) return;
  const auto window = static_cast<xcb_window_t>(handle->winId());
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const bool mapped = widget.isVisible();
  if (on) {
    const std::uint32_t all = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom, XCB_ATOM_CARDINAL, 32, 1, &all);
  } else if (!mapped) {
    // Without the property the window manager puts the window on the current workspace.
    xcb_delete_property(c, window, atom);
  }
  if (mapped && screen) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom;
    message.data.data32[0] = on ? 0xFFFFFFFF : current_desktop(c, screen->root);
    message.data.data32[1] = 1; // the request comes from an application
    xcb_send_event(c, 0, screen->root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
  }
  xcb_flush(c);
}

namespace {

// The window a window manager reads `window`'s user time from: the one its
// _NET_WM_USER_TIME_WINDOW names (Qt makes one), else the window itself.
xcb_window_t user_time_window(xcb_connection_t* c, xcb_window_t window) {
  return property32(c, window, "_NET_WM_USER_TIME_WINDOW", XCB_ATOM_WINDOW).value_or(window);
}

xcb_window_t active_window(xcb_connection_t* c, xcb_window_t root) {
  return property32(c, root, "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW).value_or(XCB_WINDOW_NONE);
}

// The raise was asked for with Qt's last event time, which is older than the launch's click: a
// window manager that prevents focus stealing compares the launch's.
void activate_at(xcb_connection_t* c, xcb_window_t root, xcb_window_t window, std::uint32_t time) {
  const xcb_atom_t user_time = atom_of(c, "_NET_WM_USER_TIME");
  const xcb_atom_t activate = atom_of(c, "_NET_ACTIVE_WINDOW");
  if (user_time == XCB_ATOM_NONE || activate == XCB_ATOM_NONE) return;
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, user_time_window(c, window), user_time,
                      XCB_ATOM_CARDINAL, 32, 1, &time);
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = activate;
  message.data.data32[0] = 1; // the request comes from an application
  message.data.data32[1] = time;
  message.data.data32[2] = active_window(c, root);
  xcb_send_event(c, 0, root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
}

// The start-up notification protocol: the message, NUL included, in client messages of 20 bytes
// each to the root window, the first of type _NET_STARTUP_INFO_BEGIN, from a window of the
// sender's own.
void end_startup_sequence(xcb_connection_t* c, const xcb_screen_t* screen, std::string_view id) {
  const xcb_atom_t begin = atom_of(c, "_NET_STARTUP_INFO_BEGIN");
  const xcb_atom_t more = atom_of(c, "_NET_STARTUP_INFO");
  if (begin == XCB_ATOM_NONE || more == XCB_ATOM_NONE) return;
  std::string text = startup_remove_message(id);
  text.push_back('\0');
  const xcb_window_t sender = xcb_generate_id(c);
  const std::uint32_t override_redirect = 1;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, sender, screen->root, -100, -100, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                    &override_redirect);
  for (std::size_t at = 0; at < text.size(); at += 20) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 8;
    message.window = sender;
    message.type = at == 0 ? begin : more;
    std::memcpy(message.data.data8, text.data() + at, std::min<std::size_t>(20, text.size() - at));
    xcb_send_event(c, 0, screen->root, XCB_EVENT_MASK_PROPERTY_CHANGE,
                   reinterpret_cast<const char*>(&message));
  }
  xcb_destroy_window(c, sender);
}

} // namespace

void end_launch_feedback(QWidget* widget, const LaunchNotice& launch) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) {
    ORU_DEBUG("oru-shell", "not on X11: no start-up feedback to end for a later launch");
    return;
  }
  xcb_connection_t* c = x11->connection();
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (!screen) return;
  const QWindow* handle = widget ? widget->windowHandle() : nullptr;
  const auto time = startup_time(launch.startup_id);
  if (time && handle && handle->handle() && widget->isVisible())
    activate_at(c, screen->root, static_cast<xcb_window_t>(handle->winId()), *time);
  if (!launch.startup_id.empty()) {
    end_startup_sequence(c, screen, launch.startup_id);
    ORU_DEBUG("oru-shell", "ended the start-up feedback of {}", launch.startup_id);
  }
  xcb_flush(c);
}

namespace {

// Asks the window manager to put a mapped window above the others (EWMH _NET_WM_STATE).
void ask_to_keep_above(xcb_connection_t* c, xcb_window_t window) {
  const xcb_atom_t state = atom_of(c, "_NET_WM_STATE");
  const xcb_atom_t above = atom_of(c, "_NET_WM_STATE_ABOVE");
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (state == XCB_ATOM_NONE || above == XCB_ATOM_NONE || !screen) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = state;
  message.data.data32[0] = 1; // add
  message.data.data32[1] = above;
  message.data.data32[3] = 1; // the request comes from an application
  xcb_send_event(c, 0, screen->root,
                 XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                 reinterpret_cast<const char*>(&message));
  xcb_flush(c);
}

// The host whose native window is `id` now: a changed flag makes a new one, which the widget's
// own id may not name yet.
HostWidget* host_of(xcb_window_t id) {
  for (QWidget* top : QApplication::topLevelWidgets()) {
    auto* host = dynamic_cast<HostWidget*>(top);
    const QWindow* handle = host ? host->windowHandle() : nullptr;
    if (handle && handle->handle() && static_cast<xcb_window_t>(handle->winId()) == id) return host;
  }
  return nullptr;
}

class MapWatcher final : public QAbstractNativeEventFilter {
public:
  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY) {
      const xcb_window_t configured =
          reinterpret_cast<const xcb_configure_notify_event_t*>(event)->window;
      if (HostWidget* host = host_of(configured)) {
        // Looked at once Qt has handled the event.
        QPointer<HostWidget> alive = host;
        QTimer::singleShot(0, host, [alive] {
          if (alive) alive->window_system_answered();
        });
      }
      return false;
    }
    if ((event->response_type & 0x7f) != XCB_MAP_NOTIFY) return false;
    const xcb_window_t mapped = reinterpret_cast<const xcb_map_notify_event_t*>(event)->window;
    for (QWidget* top : QApplication::topLevelWidgets()) {
      auto* host = dynamic_cast<HostWidget*>(top);
      // The native window of now: a changed flag makes a new one, which the widget's own id
      // may not name yet.
      const QWindow* handle = host ? host->windowHandle() : nullptr;
      if (!handle || !handle->handle() || static_cast<xcb_window_t>(handle->winId()) != mapped)
        continue;
      if (host->all_workspaces) show_on_all_workspaces(*host);
      if (host->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
        if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
          ask_to_keep_above(x11->connection(), mapped);
      }
    }
    return false; // Qt handles the event as ever
  }
};

} // namespace

std::unique_ptr<QAbstractNativeEventFilter> make_map_watcher() {
  return std::make_unique<MapWatcher>();
}

int x_screen_number(const char* display) {
  if (!display) return 0;
  const char* colon = std::strrchr(display, ':');
  const char* dot = colon ? std::strchr(colon, '.') : nullptr;
  if (!dot || dot[1] < '0' || dot[1] > '9') return 0;
  int n = 0;
  for (const char* p = dot + 1; *p >= '0' && *p <= '9' && n < 1000; ++p)
    n = n * 10 + (*p - '0');
  return n;
}

namespace {

class AlwaysComposited final : public CompositorWatch {
public:
  bool composited() const override { return true; }
  QAbstractNativeEventFilter* filter() override { return nullptr; }
};

class XCompositorWatch final : public CompositorWatch, public QAbstractNativeEventFilter {
public:
  XCompositorWatch(xcb_connection_t* c, std::function<void(bool)> changed)
      : c_(c), changed_(std::move(changed)) {
    const int number = x_screen_number(std::getenv("DISPLAY"));
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c_));
    for (int i = 0; i < number && it.rem > 0; ++i)
      xcb_screen_next(&it);
    if (it.rem > 0 && it.data) root_ = it.data->root;
    selection_ = atom_of(c_, ("_NET_WM_CM_S" + std::to_string(number)).c_str());
    manager_ = atom_of(c_, "MANAGER");
    if (root_ != XCB_NONE && selection_ != XCB_NONE) follow_owner();
    if (root_ != XCB_NONE) {
      // A new owner may announce itself to the root window with StructureNotify (ICCCM 2.8); Qt
      // selects other events there, which stay.
      auto* attributes =
          xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, root_), nullptr);
      const std::uint32_t mask =
          (attributes ? attributes->your_event_mask : 0) | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      std::free(attributes);
      xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
    }
    look();
  }
  bool composited() const override { return owner_ != XCB_NONE; }
  QAbstractNativeEventFilter* filter() override { return this; }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t" || selection_ == XCB_NONE) return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    const std::uint8_t kind = event->response_type & 0x7f;
    if (owner_event_ != 0 && kind == owner_event_) {
      if (reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event)->selection ==
          selection_)
        look();
      return false;
    }
    switch (kind) {
    case XCB_CLIENT_MESSAGE: {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
      if (m->type == manager_ && m->format == 32 && m->data.data32[1] == selection_) look();
      break;
    }
    case XCB_DESTROY_NOTIFY:
      if (reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window == owner_) look();
      break;
    default:
      break;
    }
    return false;
  }

private:
  // Compositing managers take the selection without a word (picom and xcompmgr send no MANAGER
  // message): the server says when its owner changes, is destroyed or disconnects.
  void follow_owner() {
    const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c_, &xcb_xfixes_id);
    if (!fixes || !fixes->present) {
      ORU_INFO("oru-shell",
               "no XFixes: a compositing manager is seen only when it announces itself");
      return;
    }
    // Required before any other request of the extension; Qt asked on this connection already.
    std::free(xcb_xfixes_query_version_reply(
        c_, xcb_xfixes_query_version(c_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr));
    xcb_xfixes_select_selection_input(c_, root_, selection_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    owner_event_ = static_cast<std::uint8_t>(fixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  }

  void look() {
    const bool before = composited();
    xcb_window_t owner = XCB_NONE;
    if (selection_ != XCB_NONE) {
      auto* reply =
          xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
      if (reply) owner = reply->owner;
      std::free(reply);
    }
    if (owner != XCB_NONE) {
      // Its window's end is the owner's going.
      const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      xcb_change_window_attributes(c_, owner, XCB_CW_EVENT_MASK, &mask);
      xcb_flush(c_);
      // It may have gone between the two requests.
      auto* reply =
          xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
      owner = reply ? reply->owner : XCB_NONE;
      std::free(reply);
    }
    owner_ = owner;
    if (composited() != before && changed_) changed_(composited());
  }

  xcb_connection_t* c_;
  std::function<void(bool)> changed_;
  xcb_window_t root_ = XCB_NONE, owner_ = XCB_NONE;
  xcb_atom_t selection_ = XCB_NONE, manager_ = XCB_NONE;
  std::uint8_t owner_event_ = 0; // XFixes' selection notify; 0 without the extension
};

} // namespace

std::unique_ptr<CompositorWatch> make_compositor_watch(std::function<void(bool)> changed) {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  if (!x11 || !x11->connection()) return std::make_unique<AlwaysComposited>();
  return std::make_unique<XCompositorWatch>(x11->connection(), std::move(changed));
}

} // namespace shell::qt
