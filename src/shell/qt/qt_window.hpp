#pragma once
// One window: a top-level widget holding the webview, its page with the navigation rule, its own
// profile and its bridge. Everything here except QtWindow's methods is main-thread only.
#include "shell/window.hpp"

#include <QPointer>
#include <QUrl>
#include <QWebEnginePage>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QScreen;
class QWebEngineProfile;
class QWebEngineView;

namespace shell::qt {

class Bridge;
class MainThread;

// Applies the navigation rule to everything the page itself starts; loads that native code asks
// for (the window's URL, navigate()) are exempt.
class WebPage final : public QWebEnginePage {
public:
  // Starts the system browser unless the backend's one limit refuses it (false).
  using Opener = std::function<bool(const QUrl&, bool user_gesture)>;
  // `own_url`: the page the window was made with, the only local page it may go to.
  WebPage(QWebEngineProfile* profile, QObject* parent, std::string label,
          std::vector<std::string> allowed_origins, std::string own_url, Opener open_externally);
  void load_natively(const QUrl& url);
  // The engine waits inside its call for the user to answer the page's dialog (a script dialog,
  // the file chooser) in a nested loop: until it returns, the page must not be deleted.
  bool waiting_for_user() const { return waiting_ > 0; }
  // Called when the last such dialog is answered.
  std::function<void()> user_answered;

protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                int line, const QString& source) override;
  void javaScriptAlert(const QUrl& origin, const QString& message) override;
  bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
  bool javaScriptPrompt(const QUrl& origin, const QString& message, const QString& default_value,
                        QString* result) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                          const QStringList& accepted_mime_types) override;

private:
  std::string label_;
  std::vector<std::string> allowed_;
  std::string own_url_;
  Opener open_externally_;
  bool native_load_pending_ = false;
  template <class F> auto waiting(F&& ask);
  int waiting_ = 0;
};

// Reports what happens to the top-level window; the backend turns it into window events.
class HostWidget final : public QWidget {
public:
  struct Hooks {
    std::function<void()> close;
    std::function<void()> moved;
    std::function<void()> resized;
    std::function<void(bool active)> activation;
    std::function<void()> screen_changed;
  };
  void set_hooks(Hooks hooks) { hooks_ = std::move(hooks); }
  // On every workspace, as last asked for: each new mapping of the window asks for it again.
  bool all_workspaces = false;
  // A size or place the program asked for holds until the window system has answered with it
  // once the window is on screen: the window manager's first placement may come after the request
  // (under load, after the window is mapped) and answer with the place the window was made with.
  // Such an answer asks again, a few times at most, so that a window manager that will not have
  // it does not loop.
  void request(std::optional<QSize> size, std::optional<QPoint> position);
  // The window system configured the window (X11: ConfigureNotify), after Qt has taken it in.
  void window_system_answered();

protected:
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  Hooks hooks_;
  std::optional<QSize> pending_size_;
  std::optional<QPoint> pending_position_;
  int size_asked_ = 0, position_asked_ = 0; // times asked again
  bool answered_ = false; // the window system configured the window since the last request
};

struct WindowState {
  explicit WindowState(WindowConfig c) : label(c.label), config(std::move(c)) {}
  const std::string label;
  const WindowConfig config;
  // Set once the window is being torn down; operations then fail.
  std::atomic<bool> closed{false};
  // Main thread only.
  QPointer<HostWidget> widget; // owns the view, which owns the page and the bridge
  QPointer<QWebEngineView> view;
  QPointer<WebPage> page;
  QPointer<Bridge> bridge;
  QPointer<QWebEngineView> devtools;
  QWebEngineProfile* profile = nullptr; // deleted after the widget
  QUrl unloaded_url;             // a reserve window's page, until its first use (empty: loaded)
  bool closing_natively = false; // close() asks for no close request
  bool close_seen = false;
  double last_scale = 1.0;
};

// Physical pixels of a logical point on `screen` (its native origin is its logical origin).
QPoint to_physical(QPoint logical, const QWidget& widget);
QPoint to_logical(QPoint physical, const QWidget& widget);
int to_physical(int logical, double scale);
int to_logical(int physical, double scale);

// A screen as the shell sees it: its area's origin as Qt places it, its size in physical pixels.
Monitor monitor_of(const QScreen& screen);
// Every screen, the primary first. Main thread only.
std::vector<Monitor> screens();

class QtWindow final : public Window {
public:
  QtWindow(std::shared_ptr<WindowState> state, std::shared_ptr<MainThread> main);
  const std::string& label() const override { return state_->label; }
  std::string url() const override;
  Status show() override;
  Status hide() override;
  Status set_focus() override;
  Status reload() override;
  Status navigate(const std::string& url) override;
  Status close() override;
  Result<bool> is_visible() const override;
  Result<bool> is_focused() const override;
  Result<bool> is_minimized() const override;
  Result<bool> is_maximized() const override;
  Status set_title(const std::string& title) override;
  Result<std::string> title() const override;
  Status set_size(PhysicalSize size) override;
  Status set_min_size(std::optional<PhysicalSize> size) override;
  Status set_position(PhysicalPosition position) override;
  Result<PhysicalSize> inner_size() const override;
  Result<PhysicalSize> outer_size() const override;
  Result<PhysicalPosition> inner_position() const override;
  Result<PhysicalPosition> outer_position() const override;
  Result<double> scale_factor() const override;
  Result<Monitor> current_monitor() const override;
  Status maximize() override;
  Status unmaximize() override;
  Status minimize() override;
  Status unminimize() override;
  Status start_dragging() override;
  Status set_always_on_top(bool on) override;
  Status open_devtools() override;
  Status set_visible_on_all_workspaces(bool on) override;
  Status set_shadow(bool on) override;
  Status request_attention() override;

private:
  template <class R> R on_widget(std::function<R(WindowState&, HostWidget&)> fn) const;

  std::shared_ptr<WindowState> state_;
  std::shared_ptr<MainThread> main_;
};

} // namespace shell::qt
