#include "shell/qt/qt_backend.hpp"

#include "core/log.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/clipboard.hpp"
#include "shell/qt/dialogs.hpp"
#include "shell/qt/main_thread.hpp"
#include "shell/qt/navigation.hpp"
#include "shell/qt/qt_window.hpp"
#include "shell/qt/scheme_handler.hpp"
#include "shell/qt/tray.hpp"
#include "shell/qt/window_factory.hpp"
#include "shell/qt/x11.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QUrl>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <vector>
#include <xcb/xcb.h>

namespace shell::qt {

struct QtBackend::Impl {
  QtBackendOptions options;
  std::unique_ptr<QApplication> app;
  QObject* context = nullptr; // receives posted work
  std::unique_ptr<QAbstractNativeEventFilter> map_watcher;
  std::unique_ptr<CompositorWatch> compositor;
  std::shared_ptr<MainThread> main;
  std::atomic<BackendSink*> sink{nullptr};
  // Made once the main thread is known; main thread only but for the factory's lookups.
  std::unique_ptr<WindowFactory> windows;
  std::unique_ptr<Tray> tray;
  // The window icon's sizes, decoded and scaled on a thread of their own while the start-up
  // goes on (tens of milliseconds of the UI thread otherwise); set before the first window or
  // dialog is made.
  std::future<std::vector<QImage>> icon_images;

  void set_window_icon() {
    if (!icon_images.valid()) return;
    QIcon icon;
    for (const QImage& image : icon_images.get())
      icon.addPixmap(QPixmap::fromImage(image));
    if (!icon.isNull()) QApplication::setWindowIcon(icon);
  }

  // Every path that starts the system browser goes through here (main thread only); false when
  // the limit refused it.
  OpenerLimit opener_limit;
  std::chrono::steady_clock::time_point now() const {
    return options.clock ? options.clock() : std::chrono::steady_clock::now();
  }
  bool open_externally(const QUrl& url, bool user_gesture) {
    if (!opener_limit.allow(now(), user_gesture)) return false;
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    bool opened = options.open_url ? options.open_url(text) : QDesktopServices::openUrl(url);
    if (!opened) ORU_WARN("oru-shell", "could not open {} in the system browser", text);
    return true;
  }

  void compositing_changed(bool composited) {
    if (composited)
      ORU_INFO("oru-shell", "a compositing manager runs: see-through windows are clear");
    else
      ORU_INFO("oru-shell", "no compositing manager: see-through windows are opaque");
    // The watch answers once while it is made, before there are windows.
    if (windows) windows->see_through_all();
  }
};

std::optional<std::string> platform_to_use(const std::function<const char*(const char*)>& env) {
  auto set = [&](const char* name) {
    const char* v = env(name);
    return v && *v;
  };
  if (set("QT_QPA_PLATFORM") || !set("DISPLAY")) return std::nullopt;
  const char* session = env("XDG_SESSION_TYPE");
  const bool wayland = set("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0);
  if (!wayland) return std::nullopt;
  return "xcb";
}

std::optional<std::string> display_problem(const std::function<const char*(const char*)>& env) {
  auto value = [&](const char* name) {
    const char* v = env(name);
    return std::string_view(v ? v : "");
  };
  const std::string_view platform = value("QT_QPA_PLATFORM");
  // Qt takes "xcb", or a list of platforms to try in turn, or a name with its options after ":".
  const std::string_view first = platform.substr(0, platform.find_first_of(";:"));
  if (!platform.empty() && first != "xcb") return std::nullopt;
  const std::string_view display = value("DISPLAY");
  if (platform.empty() && display.empty() && !value("WAYLAND_DISPLAY").empty())
    return std::nullopt; // a Wayland session without X11: Qt's choice and its report
  if (display.empty())
    return std::string("cannot open a display: DISPLAY is not set (set it to the X display to show "
                       "the windows on, for example DISPLAY=:0)");
  const std::string name(display);
  int screen = 0;
  xcb_connection_t* c = xcb_connect(name.c_str(), &screen);
  const int error = xcb_connection_has_error(c);
  xcb_disconnect(c);
  if (error == 0) return std::nullopt;
  // Shown as typed, but on one line and of a bounded length, whatever the variable holds.
  std::string shown = name.substr(0, 64);
  for (char& ch : shown)
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  if (name.size() > shown.size()) shown += "...";
  return "cannot open the display \"" + shown +
         "\": no X server answers there (set DISPLAY to the display of a running X server, for "
         "example DISPLAY=:0)";
}

std::optional<std::string> sandbox_problem(const std::function<const char*(const char*)>& env,
                                           bool root) {
  if (!root || env("QTWEBENGINE_DISABLE_SANDBOX")) return std::nullopt;
  // The engine takes its switches from this variable as words separated by blanks.
  const char* flags = env("QTWEBENGINE_CHROMIUM_FLAGS");
  std::string_view rest(flags ? flags : "");
  while (!rest.empty()) {
    const auto start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t\n"));
    if (word == "--no-sandbox") return std::nullopt;
    rest.remove_prefix(word.size());
  }
  return std::string(
      "cannot start as root: the browser engine runs its pages in a sandbox, which it does not "
      "support for root (run orupa as a normal user, or set QTWEBENGINE_DISABLE_SANDBOX=1 to run "
      "its pages without that sandbox, less well kept apart from the rest of the system)");
}

QtBackend::QtBackend(int& argc, char** argv, QtBackendOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // Before the application reads the platform; Qt's own setter takes its environment lock.
  if (auto platform = platform_to_use([](const char* name) { return std::getenv(name); })) {
    ORU_INFO("oru-shell", "a Wayland session: running on X11 ({}) to place the windows", *platform);
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
  }
  register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // The tray icon's title on the session bus is the application's name: the product's, which
  // the user knows it by. The identifier names the desktop entry.
  QCoreApplication::setApplicationName(QString::fromStdString(impl_->options.app_name));
  // Qt and the browser engine keep what no one placed below "<organisation>/<application>" of the
  // user's data and cache folders: with the identifier there, that is inside the program's own.
  QCoreApplication::setOrganizationName(QString::fromStdString(impl_->options.app_id));
  // The engine's GPU cache would sit beside a profile's persistent data, which it cannot be moved
  // from; the GL driver keeps compiled shaders in the cache folder all the same.
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  if (!flags.contains("--disable-gpu-shader-disk-cache"))
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
            (flags.isEmpty() ? flags : flags + ' ') + "--disable-gpu-shader-disk-cache");
  // The engine sets this Mesa variable when its first profile is made, when other threads already
  // read the environment. Adding a name then grows glibc's table of variables and frees the old
  // one under their feet; set first here, the engine's own setting only replaces its value.
  if (!qEnvironmentVariableIsSet("force_s3tc_enable")) qputenv("force_s3tc_enable", "true");
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QGuiApplication::setDesktopFileName(QString::fromStdString(impl_->options.app_id));
  if (const auto png = impl_->options.window_icon_png; !png.empty()) {
    impl_->icon_images = std::async(std::launch::async, [png] {
      QImage image;
      if (!image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
        return std::vector<QImage>{};
      return images_at_sizes(image, {16, 22, 24, 32, 48, 64, 128});
    });
  }
  // A tray program: closing the last window does not end it; the application decides.
  QApplication::setQuitOnLastWindowClosed(false);
  impl_->map_watcher = make_map_watcher();
  impl_->app->installNativeEventFilter(impl_->map_watcher.get());
  impl_->compositor = make_compositor_watch(
      [impl = impl_.get()](bool composited) { impl->compositing_changed(composited); });
  if (auto* filter = impl_->compositor->filter()) impl_->app->installNativeEventFilter(filter);
  if (!impl_->compositor->composited())
    ORU_INFO("oru-shell", "no compositing manager: see-through windows are opaque");
  impl_->context = new QObject();
  impl_->main = std::make_shared<MainThread>(impl_->context);
  Impl* impl = impl_.get();
  impl_->windows = std::make_unique<WindowFactory>(
      impl_->options.assets, impl_->main, impl_->sink,
      [impl](const QUrl& u, bool gesture) { return impl->open_externally(u, gesture); },
      [impl] { return !impl->compositor || impl->compositor->composited(); });
  impl_->tray = std::make_unique<Tray>(impl_->context, impl_->sink, impl_->options.tray_icon_path);
}

QtBackend::~QtBackend() {
  impl_->main->shut();
  impl_->sink = nullptr;
  impl_->windows->close_all();
  impl_->tray.reset();
  // Objects deleted later wait for a loop that has ended; queued work goes with the context.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  delete impl_->context;
  impl_->app->removeNativeEventFilter(impl_->map_watcher.get());
  if (auto* filter = impl_->compositor->filter()) impl_->app->removeNativeEventFilter(filter);
  impl_->compositor.reset();
  impl_->app.reset();
}

void QtBackend::set_sink(BackendSink* sink) {
  impl_->sink = sink;
}

int QtBackend::run(std::function<void()> on_ready) {
  if (on_ready) impl_->main->post(std::move(on_ready));
  const int code = QApplication::exec();
  // Callers on other threads get an error from now on instead of waiting for a dead loop.
  impl_->main->shut();
  return code;
}

void QtBackend::exit(int code) {
  impl_->main->post([code] { QCoreApplication::exit(code); });
}

void QtBackend::post(std::function<void()> fn) {
  impl_->main->post(std::move(fn));
}

bool QtBackend::on_main_thread() const {
  return impl_->main->on_main();
}

Result<std::shared_ptr<Window>> QtBackend::create_window(const WindowConfig& config) {
  // No deadline: the first window starts the browser engine, which takes many seconds on a busy
  // machine, and a caller that gave up would never learn of the window it made.
  return impl_->main->call<Result<std::shared_ptr<Window>>>(
      [this, config] {
        impl_->set_window_icon();
        return impl_->windows->create(config);
      },
      std::nullopt);
}

std::shared_ptr<Window> QtBackend::window(const std::string& label) const {
  auto state = impl_->windows->find(label);
  if (!state || state->closed) return nullptr;
  return std::make_shared<QtWindow>(state, impl_->main);
}

std::vector<std::string> QtBackend::window_labels() const {
  return impl_->windows->labels();
}

Status QtBackend::deliver(const std::string& label, const std::string& name,
                          const std::string& payload_text) {
  auto state = impl_->windows->find(label);
  if (!state || state->closed) return core::err("window not found: " + label);
  auto send = [state, name, payload_text] {
    if (!state->closed && state->bridge) state->bridge->send_event(name, payload_text);
  };
  if (impl_->main->on_main()) {
    send();
    return {};
  }
  if (!impl_->main->post(std::move(send))) return core::err(MainThread::kLoopGone);
  return {};
}

Status QtBackend::request_close(const std::string& label) {
  return impl_->main->call<Status>([this, label]() -> Status {
    auto state = impl_->windows->find(label);
    if (!state || state->closed || !state->widget) return core::err("window not found: " + label);
    state->widget->close();
    return {};
  });
}

Status QtBackend::set_tray(const std::string& icon_png_path, const std::string& tooltip) {
  return impl_->main->call<Status>(
      [this, icon_png_path, tooltip] { return impl_->tray->set_icon(icon_png_path, tooltip); });
}

Status QtBackend::set_tray_menu(const std::vector<TrayMenuItem>& items) {
  return impl_->main->call<Status>([this, items] { return impl_->tray->set_menu(items); });
}

bool QtBackend::tray_available() const {
  auto available =
      impl_->main->call<Result<bool>>([]() -> Result<bool> { return Tray::available(); });
  return available.value_or(false);
}

void QtBackend::answer_launch(const std::string& label, const LaunchNotice& launch) {
  // After the raise that answered the launch, which was posted before.
  impl_->main->post([this, label, launch] {
    auto state = impl_->windows->find(label);
    end_launch_feedback(state && !state->closed ? state->widget.data() : nullptr, launch);
  });
}

std::vector<Monitor> QtBackend::available_monitors() const {
  auto all = impl_->main->call<Result<std::vector<Monitor>>>(
      []() -> Result<std::vector<Monitor>> { return screens(); });
  return all.value_or({});
}

std::optional<std::string> QtBackend::message_dialog(const MessageDialog& dialog) {
  using Answer = Result<std::optional<std::string>>;
  auto answer = impl_->main->call<Answer>(
      [this, dialog]() -> Answer {
        impl_->set_window_icon();
        QWidget* parent = nullptr;
        if (!dialog.parent.empty())
          if (auto state = impl_->windows->find(dialog.parent); state && !state->closed)
            parent = state->widget.data();
        return run_message_dialog(dialog, parent);
      },
      std::nullopt);
  if (!answer.ok()) return std::nullopt;
  return answer.value();
}

std::optional<std::filesystem::path> QtBackend::save_dialog(const SaveDialog& dialog) {
  using Answer = Result<std::optional<std::filesystem::path>>;
  auto answer = impl_->main->call<Answer>(
      [this, dialog]() -> Answer {
        impl_->set_window_icon();
        return run_save_dialog(dialog);
      },
      std::nullopt);
  if (!answer.ok()) return std::nullopt;
  return answer.value();
}

Status QtBackend::write_clipboard_text(const std::string& text) {
  return impl_->main->call<Status>([text] { return set_clipboard_text(text); });
}

std::uint64_t QtBackend::launches_refused() const {
  return impl_->opener_limit.refused();
}

Status QtBackend::open_external(const std::string& url) {
  return impl_->main->call<Status>([this, url]() -> Status {
    const QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid() || target.isRelative()) return core::err("invalid url: " + url);
    // A command cannot tell a user's click from a script's loop: it counts as no gesture.
    if (!impl_->opener_limit.allow(impl_->now(), false))
      return core::err("refused to open " + url + " again within a second");
    bool opened =
        impl_->options.open_url ? impl_->options.open_url(url) : QDesktopServices::openUrl(target);
    if (!opened) return core::err("failed to open " + url);
    return {};
  });
}

} // namespace shell::qt
