#include "shell/qt/qt_backend.hpp"

#include "core/log.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/main_thread.hpp"
#include "shell/qt/navigation.hpp"
#include "shell/qt/qt_window.hpp"
#include "shell/qt/scheme_handler.hpp"
#include "shell/qt/x11.hpp"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QColor>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <QtGui/qguiapplication_platform.h>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

namespace shell::qt {

namespace {

// Every size a tray host or a window switcher asks for, at scale 1 and 2, scaled once from the
// image: a host that gets only a smaller image blows it up and blurs it.
QIcon icon_at_sizes(const QImage& image, std::initializer_list<int> sizes) {
  QIcon icon;
  for (int size : sizes) {
    if (size >= image.width() && size >= image.height()) continue;
    icon.addPixmap(QPixmap::fromImage(
        image.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
  icon.addPixmap(QPixmap::fromImage(image));
  return icon;
}

// Escape and the title-bar button dismiss the box (no answer) instead of picking a button.
class DismissableMessageBox final : public QMessageBox {
public:
  explicit DismissableMessageBox(QWidget* parent) : QMessageBox(parent) {}

protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->matches(QKeySequence::Cancel)) {
      reject();
      return;
    }
    QMessageBox::keyPressEvent(event);
  }
  void closeEvent(QCloseEvent* event) override { QDialog::closeEvent(event); }
};

// A left, a double and a right click of the icon are each one click for the program (the right
// one also opens the menu); a middle click and unknown reasons are not.
bool is_icon_click(QSystemTrayIcon::ActivationReason reason) {
  switch (reason) {
  case QSystemTrayIcon::Trigger:
  case QSystemTrayIcon::DoubleClick:
  case QSystemTrayIcon::Context:
    return true;
  default:
    return false;
  }
}

WindowEvent event_of(WindowEvent::Kind kind) {
  return WindowEvent{kind, {}, {}, 1.0};
}

std::string without_mnemonic(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') out += '&', ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

QString filter_text(const SaveDialog& dialog) {
  QStringList filters;
  for (const auto& [name, extensions] : dialog.filters) {
    QStringList patterns;
    for (const auto& ext : extensions)
      patterns << "*." + QString::fromStdString(ext);
    filters << QString::fromStdString(name) + " (" + patterns.join(' ') + ")";
  }
  return filters.join(";;");
}

} // namespace

struct QtBackend::Impl {
  QtBackendOptions options;
  std::unique_ptr<QApplication> app;
  QObject* context = nullptr; // receives posted work
  std::unique_ptr<QAbstractNativeEventFilter> map_watcher;
  std::unique_ptr<CompositorWatch> compositor;
  std::shared_ptr<MainThread> main;
  std::atomic<BackendSink*> sink{nullptr};

  mutable std::mutex windows_mutex;
  std::map<std::string, std::shared_ptr<WindowState>> windows;

  // Main thread only.
  QSystemTrayIcon* tray = nullptr;
  QMenu* tray_menu = nullptr;

  std::shared_ptr<WindowState> find(const std::string& label) const {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  void report(const std::string& label, const WindowEvent& event) {
    if (auto* s = sink.load()) s->on_window_event(label, event);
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

  // Without a compositing manager nothing blends a see-through window with what lies below: its
  // clear pixels show black. Such windows then get the page's own background on an opaque base
  // (white, as a page without a background shows in a browser), and lose it again once a
  // compositing manager runs.
  void see_through(WindowState& state) const {
    if (!state.config.transparent || !state.page) return;
    const bool composited = !compositor || compositor->composited();
    state.page->setBackgroundColor(composited ? QColor(Qt::transparent) : QColor(Qt::white));
  }
  void compositing_changed(bool composited) {
    if (composited)
      ORU_INFO("oru-shell", "a compositing manager runs: see-through windows are clear");
    else
      ORU_INFO("oru-shell", "no compositing manager: see-through windows are opaque");
    std::vector<std::shared_ptr<WindowState>> all;
    {
      std::lock_guard lock(windows_mutex);
      for (auto& [label, state] : windows)
        all.push_back(state);
    }
    for (auto& state : all)
      if (!state->closed) see_through(*state);
  }

  Result<std::shared_ptr<Window>> create(const WindowConfig& config);
  void hook_up(const std::shared_ptr<WindowState>& state);
  void destroy(const std::string& label);
  static void tear_down(WindowState& state);
  QSystemTrayIcon& tray_icon();
};

Result<std::shared_ptr<Window>> QtBackend::Impl::create(const WindowConfig& config) {
  if (find(config.label))
    return core::err("a window with label " + config.label + " already exists");
  const QUrl url(QString::fromStdString(config.url), QUrl::StrictMode);
  if (!url.isValid() || url.isRelative()) return core::err("invalid url: " + config.url);

  auto state = std::make_shared<WindowState>(config);
  const QString label = QString::fromStdString(config.label);
  if (config.data_dir) {
    const QString dir = QString::fromStdString(config.data_dir->string());
    state->profile = new QWebEngineProfile(label);
    state->profile->setPersistentStoragePath(dir);
    state->profile->setCachePath(dir + "/cache");
  } else {
    state->profile = new QWebEngineProfile(); // off the record: nothing reaches the disk
  }
  state->profile->installUrlSchemeHandler(kLocalScheme,
                                          new SchemeHandler(options.assets, state->profile));

  auto* widget = new HostWidget();
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(widget);
  layout->addWidget(view);
  auto* page =
      new WebPage(state->profile, view, config.label, config.navigation_origins, config.url,
                  [this](const QUrl& u, bool gesture) { return open_externally(u, gesture); });
  view->setPage(page);
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture,
                                 !config.allow_autoplay);

  auto* channel = new QWebChannel(page);
  auto* bridge = new Bridge(config.label, page, main, [this](Invocation inv) {
    if (auto* s = sink.load())
      s->on_invoke(std::move(inv));
    else
      inv.responder->reject("the application is shutting down");
  });
  channel->registerObject("bridge", bridge);
  page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
  const BridgeScripts scripts = bridge_scripts(config.label);
  QWebEngineScript relay;
  relay.setName("oru-relay");
  relay.setSourceCode(scripts.relay);
  relay.setWorldId(QWebEngineScript::ApplicationWorld);
  relay.setInjectionPoint(QWebEngineScript::DocumentCreation);
  relay.setRunsOnSubFrames(false);
  QWebEngineScript api;
  api.setName("oru-api");
  api.setSourceCode(scripts.page_api);
  api.setWorldId(QWebEngineScript::MainWorld);
  api.setInjectionPoint(QWebEngineScript::DocumentCreation);
  api.setRunsOnSubFrames(false);
  page->scripts().insert(relay);
  page->scripts().insert(api);

  Qt::WindowFlags flags = Qt::Window;
  if (config.skip_taskbar) flags = Qt::Tool;
  if (!config.decorations) flags |= Qt::FramelessWindowHint;
  if (config.always_on_top) flags |= Qt::WindowStaysOnTopHint;
  if (config.transparent) {
    flags |= Qt::NoDropShadowWindowHint;
    widget->setAttribute(Qt::WA_TranslucentBackground);
  }
  widget->setWindowFlags(flags);
  widget->setWindowTitle(QString::fromStdString(config.title));
  widget->resize(static_cast<int>(std::lround(config.width)),
                 static_cast<int>(std::lround(config.height)));
  if (config.min_size) {
    widget->setMinimumSize(static_cast<int>(std::lround(config.min_size->first)),
                           static_cast<int>(std::lround(config.min_size->second)));
  }

  state->widget = widget;
  state->view = view;
  state->page = page;
  state->bridge = bridge;
  state->last_scale = widget->devicePixelRatioF();
  see_through(*state);
  widget->all_workspaces = config.all_workspaces;
  hook_up(state);
  page->user_answered = [this, weak = std::weak_ptr<WindowState>(state)] {
    // A tear-down that waited for the dialog; not from inside the engine's call.
    if (auto s = weak.lock(); s && s->closed)
      main->post([this, label = s->label] { destroy(label); });
  };
  {
    std::lock_guard lock(windows_mutex);
    windows[config.label] = state;
  }
  if (config.all_workspaces) show_on_all_workspaces(*widget);
  if (config.load_on_first_use && !config.visible)
    state->unloaded_url = url;
  else
    page->load_natively(url);
  if (config.visible) widget->show();
  return std::shared_ptr<Window>(std::make_shared<QtWindow>(state, main));
}

void QtBackend::Impl::hook_up(const std::shared_ptr<WindowState>& state) {
  std::weak_ptr<WindowState> weak = state;
  const std::string label = state->label;
  HostWidget::Hooks hooks;
  hooks.close = [this, weak, label] {
    auto s = weak.lock();
    if (!s || s->close_seen) return;
    s->close_seen = true;
    if (!s->closing_natively) report(label, event_of(WindowEvent::Kind::CloseRequested));
    // Not from inside the widget's own event handler.
    main->post([this, label] { destroy(label); });
  };
  hooks.moved = [this, weak, label] {
    auto s = weak.lock();
    if (!s || !s->widget || s->closed) return;
    WindowEvent e = event_of(WindowEvent::Kind::Moved);
    const QPoint p = to_physical(s->widget->frameGeometry().topLeft(), *s->widget);
    e.position = {p.x(), p.y()};
    report(label, e);
  };
  hooks.resized = [this, weak, label] {
    auto s = weak.lock();
    if (!s || !s->widget || s->closed) return;
    WindowEvent e = event_of(WindowEvent::Kind::Resized);
    const double scale = s->widget->devicePixelRatioF();
    e.size = {to_physical(s->widget->width(), scale), to_physical(s->widget->height(), scale)};
    report(label, e);
  };
  hooks.activation = [this, weak, label](bool active) {
    auto s = weak.lock();
    if (!s || s->closed) return;
    report(label, event_of(active ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused));
  };
  hooks.screen_changed = [this, weak, label] {
    auto s = weak.lock();
    if (!s || !s->widget || s->closed) return;
    const double scale = s->widget->devicePixelRatioF();
    if (scale == s->last_scale) return;
    s->last_scale = scale;
    WindowEvent e = event_of(WindowEvent::Kind::ScaleFactorChanged);
    e.scale_factor = scale;
    report(label, e);
  };
  state->widget->set_hooks(std::move(hooks));
}

void QtBackend::Impl::tear_down(WindowState& state) {
  state.closed = true;
  if (state.widget) state.widget->set_hooks({});
  // Views and pages before their profile, or the engine warns and may crash at exit.
  delete state.devtools.data();
  delete state.widget.data();
  delete state.profile;
  state.profile = nullptr;
}

void QtBackend::Impl::destroy(const std::string& label) {
  std::shared_ptr<WindowState> state;
  {
    std::lock_guard lock(windows_mutex);
    auto it = windows.find(label);
    if (it == windows.end()) return;
    state = it->second;
    // The engine's call that shows the page's dialog is still running below us: the window goes
    // once the dialog is answered. Until then it takes no operations.
    if (state->page && state->page->waiting_for_user()) {
      state->closed = true;
      return;
    }
    windows.erase(it);
  }
  tear_down(*state);
  report(label, event_of(WindowEvent::Kind::Destroyed));
}

QSystemTrayIcon& QtBackend::Impl::tray_icon() {
  if (!tray) {
    tray = new QSystemTrayIcon(context);
    QObject::connect(tray, &QSystemTrayIcon::activated, context,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       if (!is_icon_click(reason)) return;
                       if (auto* s = sink.load()) s->on_tray_click();
                     });
  }
  return *tray;
}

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
  impl_->app = std::make_unique<QApplication>(argc, argv);
  QGuiApplication::setDesktopFileName(QString::fromStdString(impl_->options.app_id));
  if (const auto& png = impl_->options.window_icon_png; !png.empty()) {
    QImage image;
    if (image.loadFromData(png.data(), static_cast<int>(png.size()), "PNG"))
      QApplication::setWindowIcon(icon_at_sizes(image, {16, 22, 24, 32, 48, 64, 128}));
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
}

QtBackend::~QtBackend() {
  impl_->main->shut();
  impl_->sink = nullptr;
  std::map<std::string, std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(impl_->windows_mutex);
    windows.swap(impl_->windows);
  }
  for (auto& [label, state] : windows)
    Impl::tear_down(*state);
  delete impl_->tray;
  delete impl_->tray_menu;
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
      [this, config] { return impl_->create(config); }, std::nullopt);
}

std::shared_ptr<Window> QtBackend::window(const std::string& label) const {
  auto state = impl_->find(label);
  if (!state || state->closed) return nullptr;
  return std::make_shared<QtWindow>(state, impl_->main);
}

std::vector<std::string> QtBackend::window_labels() const {
  std::lock_guard lock(impl_->windows_mutex);
  std::vector<std::string> labels;
  for (const auto& [label, state] : impl_->windows)
    if (!state->closed) labels.push_back(label);
  return labels;
}

Status QtBackend::deliver(const std::string& label, const std::string& name,
                          const std::string& payload_text) {
  auto state = impl_->find(label);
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
    auto state = impl_->find(label);
    if (!state || state->closed || !state->widget) return core::err("window not found: " + label);
    state->widget->close();
    return {};
  });
}

Status QtBackend::set_tray(const std::string& icon_png_path, const std::string& tooltip) {
  return impl_->main->call<Status>([this, icon_png_path, tooltip]() -> Status {
    const std::string path = icon_png_path.empty() ? impl_->options.tray_icon_path : icon_png_path;
    const QString file = QString::fromStdString(path);
    QImage image;
    if (path.empty() || !QFileInfo(file).isFile() || !image.load(file))
      return core::err("cannot load the tray icon " + path);
    QSystemTrayIcon& tray = impl_->tray_icon();
    // The status-notifier export sends the sizes up to 64 px: 22 and 24 px panels at scale 1 and 2.
    tray.setIcon(icon_at_sizes(image, {16, 22, 24, 32, 44, 48, 64}));
    tray.setToolTip(QString::fromStdString(tooltip));
    // Shown with its first menu: an icon without one would offer nothing to click.
    if (impl_->tray_menu) tray.show();
    return {};
  });
}

Status QtBackend::set_tray_menu(const std::vector<TrayMenuItem>& items) {
  return impl_->main->call<Status>([this, items]() -> Status {
    // One menu for the icon's whole life, its actions changed in place: a new menu is registered
    // on the session bus anew, and a host's call already queued for the old one then lands on a
    // deleted object (a crash when the state changes while a panel reads the menu).
    const bool first = !impl_->tray_menu;
    if (first) impl_->tray_menu = new QMenu();
    QMenu& menu = *impl_->tray_menu;
    const QList<QAction*> actions = menu.actions();
    for (std::size_t i = 0; i < items.size(); ++i) {
      QAction* action = nullptr;
      if (i < static_cast<std::size_t>(actions.size())) {
        action = actions[static_cast<qsizetype>(i)];
      } else {
        action = menu.addAction(QString());
        QObject::connect(action, &QAction::triggered, impl_->context, [this, action] {
          if (auto* s = impl_->sink.load())
            s->on_tray_menu(action->data().toString().toStdString());
        });
      }
      const auto& item = items[i];
      action->setSeparator(item.separator);
      action->setText(item.separator ? QString() : QString::fromStdString(item.label));
      action->setEnabled(item.enabled);
      action->setData(QString::fromStdString(item.id));
    }
    for (auto i = static_cast<qsizetype>(items.size()); i < actions.size(); ++i) {
      menu.removeAction(actions[i]);
      delete actions[i];
    }
    QSystemTrayIcon& tray = impl_->tray_icon();
    if (first) tray.setContextMenu(&menu);
    // Shown with the first menu once it has its image (set_tray may come later, and shows it
    // then).
    if (!tray.icon().isNull()) tray.show();
    return {};
  });
}

bool QtBackend::tray_available() const {
  auto available = impl_->main->call<Result<bool>>(
      []() -> Result<bool> { return QSystemTrayIcon::isSystemTrayAvailable(); });
  return available.value_or(false);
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
        QWidget* parent = nullptr;
        if (!dialog.parent.empty())
          if (auto state = impl_->find(dialog.parent); state && !state->closed)
            parent = state->widget.data();
        DismissableMessageBox box(parent);
        box.setWindowTitle(QString::fromStdString(dialog.title));
        box.setText(QString::fromStdString(dialog.text));
        if (dialog.information) box.setIcon(QMessageBox::Information);
        std::vector<QPushButton*> buttons;
        for (const auto& text : dialog.buttons)
          buttons.push_back(box.addButton(QString::fromStdString(text), QMessageBox::AcceptRole));
        if (!buttons.empty()) box.setDefaultButton(buttons.front());
        box.exec();
        for (std::size_t i = 0; i < buttons.size(); ++i)
          if (box.clickedButton() == buttons[i])
            return std::optional(without_mnemonic(dialog.buttons[i]));
        return std::optional<std::string>();
      },
      std::nullopt);
  if (!answer.ok()) return std::nullopt;
  return answer.value();
}

std::optional<std::filesystem::path> QtBackend::save_dialog(const SaveDialog& dialog) {
  using Answer = Result<std::optional<std::filesystem::path>>;
  auto answer = impl_->main->call<Answer>(
      [dialog]() -> Answer {
        // Qt's own dialog, not the desktop's: the same everywhere, and drivable in tests.
        const QString chosen = QFileDialog::getSaveFileName(
            nullptr, QString::fromStdString(dialog.title),
            QString::fromStdString(dialog.default_path.value_or(std::string())),
            filter_text(dialog), nullptr, QFileDialog::DontUseNativeDialog);
        if (chosen.isEmpty()) return std::optional<std::filesystem::path>();
        return std::optional(std::filesystem::path(chosen.toStdString()));
      },
      std::nullopt);
  if (!answer.ok()) return std::nullopt;
  return answer.value();
}

Status QtBackend::write_clipboard_text(const std::string& text) {
  return impl_->main->call<Status>([text]() -> Status {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) return core::err("no clipboard");
    clipboard->setText(QString::fromStdString(text));
    return {};
  });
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
