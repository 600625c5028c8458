#include "shell/qt/window_factory.hpp"

#include "core/paths.hpp"
#include "shell/qt/bridge.hpp"
#include "shell/qt/console.hpp"
#include "shell/qt/main_thread.hpp"
#include "shell/qt/scheme_handler.hpp"
#include "shell/qt/x11.hpp"

#include <QColor>
#include <QCoreApplication>
#include <QKeySequence>
#include <QShortcut>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineView>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

namespace shell::qt {

namespace {

WindowEvent event_of(WindowEvent::Kind kind) {
  return WindowEvent{kind, {}, {}, 1.0};
}

// A profile's HTTP cache: "<user cache folder>/<identifier>/<its data folder's name>", the
// identifier being the application's organisation (QtBackend sets it); nullopt without a home.
std::optional<std::filesystem::path> cache_dir_of(const std::filesystem::path& data_dir) {
  const std::string app = QCoreApplication::organizationName().toStdString();
  auto base = core::user_cache_dir();
  if (!base || app.empty()) return std::nullopt;
  return *base / app / data_dir.filename();
}

// Where earlier versions kept a profile's caches, inside its data folder: gone once, so that the
// data folder holds only what must persist.
void remove_caches_in_data(const std::filesystem::path& data_dir) {
  for (const char* name : {"cache", "GPUCache"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(data_dir / name, ec))
      std::filesystem::remove_all(data_dir / name, ec);
  }
}

// A script run as each document is created, before the page's own: the bridge's in the main
// frame, the console's bound in every frame.
QWebEngineScript document_script(const char* name, const QString& source,
                                 QWebEngineScript::ScriptWorldId world, bool sub_frames = false) {
  QWebEngineScript script;
  script.setName(name);
  script.setSourceCode(source);
  script.setWorldId(world);
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setRunsOnSubFrames(sub_frames);
  return script;
}

// Without a compositing manager nothing blends a see-through window with what lies below: its
// clear pixels show black. Such windows then get the page's own background on an opaque base
// (white, as a page without a background shows in a browser), and lose it again once a
// compositing manager runs.
void set_background(QWebEnginePage& page, bool composited) {
  page.setBackgroundColor(composited ? QColor(Qt::transparent) : QColor(Qt::white));
}

} // namespace

WindowFactory::WindowFactory(
    std::function<std::optional<shell::Asset>(const std::string& path)> assets,
    std::shared_ptr<MainThread> main, const std::atomic<BackendSink*>& sink,
    WebPage::Opener open_externally, std::function<bool()> composited)
    : assets_(std::move(assets)), main_(std::move(main)), sink_(sink),
      open_externally_(std::move(open_externally)), composited_(std::move(composited)) {}

std::shared_ptr<WindowState> WindowFactory::find(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> WindowFactory::labels() const {
  std::lock_guard lock(windows_mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, state] : windows_)
    if (!state->closed) labels.push_back(label);
  return labels;
}

void WindowFactory::report(const std::string& label, const WindowEvent& event) {
  if (auto* s = sink_.load()) s->on_window_event(label, event);
}

bool WindowFactory::see_through(WindowState& state) const {
  if (!state.config.transparent || !state.page) return false;
  set_background(*state.page, composited_());
  return true;
}

void WindowFactory::see_through_all() {
  std::vector<std::shared_ptr<WindowState>> all;
  {
    std::lock_guard lock(windows_mutex_);
    for (auto& [label, state] : windows_)
      all.push_back(state);
  }
  for (auto& state : all) {
    if (state->closed || !see_through(*state)) continue;
    // On a loaded machine the engine has kept showing its frame from before the change, for as
    // long as nothing else on the page moved, however often the window itself was repainted.
    // Going through the other background and back within one turn makes it draw the page anew
    // (the engine sees both before it draws); done again while a manager may still be handing
    // the windows over. The page is the timers' context: they go with it.
    for (const int ms : {200, 1500, 4000, 8000})
      QTimer::singleShot(ms, state->page.data(),
                         [composited_now = composited_, page = state->page.data()] {
                           const bool composited = composited_now();
                           set_background(*page, !composited);
                           set_background(*page, composited);
                         });
  }
}

void WindowFactory::close_all() {
  std::map<std::string, std::shared_ptr<WindowState>> windows;
  {
    std::lock_guard lock(windows_mutex_);
    windows.swap(windows_);
  }
  for (auto& [label, state] : windows)
    tear_down(*state);
}

Result<std::shared_ptr<Window>> WindowFactory::create(const WindowConfig& config) {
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
    remove_caches_in_data(*config.data_dir);
    if (auto cache = cache_dir_of(*config.data_dir))
      state->profile->setCachePath(QString::fromStdString(cache->string()));
    else
      state->profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
  } else {
    state->profile = new QWebEngineProfile(); // off the record: nothing reaches the disk
  }
  state->profile->installUrlSchemeHandler(kLocalScheme, new SchemeHandler(assets_, state->profile));

  auto* widget = new HostWidget();
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* view = new QWebEngineView(widget);
  layout->addWidget(view);
  auto* page =
      new WebPage(state->profile, view, config.label, config.navigation_origins, config.url,
                  [this](const QUrl& u, bool gesture) { return open_externally_(u, gesture); });
  view->setPage(page);
  page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture,
                                 !config.allow_autoplay);

  auto* channel = new QWebChannel(page);
  auto document_gone = [this, label = config.label] {
    if (auto* s = sink_.load()) s->on_document_gone(label);
  };
  auto* bridge = new Bridge(
      config.label, page, main_,
      [this](Invocation inv) {
        if (auto* s = sink_.load())
          s->on_invoke(std::move(inv));
        else
          inv.responder->reject("the application is shutting down");
      },
      document_gone);
  // A page whose process ended has lost its document, and no new one begins until it loads again.
  QObject::connect(
      page, &QWebEnginePage::renderProcessTerminated, page,
      [document_gone](QWebEnginePage::RenderProcessTerminationStatus, int) { document_gone(); });
  channel->registerObject("bridge", bridge);
  page->setWebChannel(channel, QWebEngineScript::ApplicationWorld);
  const BridgeScripts scripts = bridge_scripts(config.label);
  page->scripts().insert(
      document_script("oru-relay", scripts.relay, QWebEngineScript::ApplicationWorld));
  page->scripts().insert(
      document_script(kConsoleScriptName, console_script(), QWebEngineScript::MainWorld, true));
  page->scripts().insert(document_script("oru-api", scripts.page_api, QWebEngineScript::MainWorld));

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

  if (config.reload_keys) {
    // The window's own keys, not the desktop's: the page gets every other key as ever.
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_F5), QKeySequence(Qt::ControlModifier | Qt::Key_R)}) {
      auto* shortcut = new QShortcut(keys, widget);
      shortcut->setContext(Qt::WindowShortcut);
      QObject::connect(shortcut, &QShortcut::activated, page,
                       [page] { page->triggerAction(QWebEnginePage::Reload); });
    }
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
      main_->post([this, label = s->label] { destroy(label); });
  };
  {
    std::lock_guard lock(windows_mutex_);
    windows_[config.label] = state;
  }
  // A hidden window is asked for it when it is first shown (QtWindow::show): its native window,
  // made now, would cost the start-up a round of window-system work for a window nobody sees.
  if (config.all_workspaces && config.visible) show_on_all_workspaces(*widget);
  if (config.load_on_first_use && !config.visible)
    state->unloaded_url = url;
  else
    page->load_natively(url);
  if (config.position)
    widget->move(to_logical(QPoint(config.position->x, config.position->y), *widget));
  if (config.visible) widget->show();
  return std::shared_ptr<Window>(std::make_shared<QtWindow>(state, main_));
}

void WindowFactory::hook_up(const std::shared_ptr<WindowState>& state) {
  std::weak_ptr<WindowState> weak = state;
  const std::string label = state->label;
  HostWidget::Hooks hooks;
  hooks.close = [this, weak, label] {
    auto s = weak.lock();
    if (!s || s->close_seen) return;
    s->close_seen = true;
    if (!s->closing_natively) report(label, event_of(WindowEvent::Kind::CloseRequested));
    // Not from inside the widget's own event handler.
    main_->post([this, label] { destroy(label); });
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

void WindowFactory::tear_down(WindowState& state) {
  state.closed = true;
  if (state.widget) state.widget->set_hooks({});
  // Views and pages before their profile, or the engine warns and may crash at exit.
  delete state.devtools.data();
  delete state.widget.data();
  delete state.profile;
  state.profile = nullptr;
}

void WindowFactory::destroy(const std::string& label) {
  std::shared_ptr<WindowState> state;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    state = it->second;
    // The engine's call that shows the page's dialog is still running below us: the window goes
    // once the dialog is answered. Until then it takes no operations.
    if (state->page && state->page->waiting_for_user()) {
      state->closed = true;
      return;
    }
    windows_.erase(it);
  }
  tear_down(*state);
  report(label, event_of(WindowEvent::Kind::Destroyed));
}

} // namespace shell::qt
