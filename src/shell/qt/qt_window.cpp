/*
 * Puts a web page in a top-level widget and lets other threads control it. QtWindow's calls go
 * through on_widget(), which runs them on the main thread against the shared WindowState and gives
 * an error once the window is closed. WebPage decides which navigations stay, leave for the system
 * browser or stop, with a way past the rule for native loads. HostWidget passes window events to
 * its hooks and repeats a size or position request until the window system grants it or the tries
 * run out. Callers speak physical pixels and Qt logical ones, so values are converted on the way
 * in and out.
 */
#include "shell/qt/qt_window.hpp"

#include "core/log.hpp"
#include "shell/geometry.hpp"
#include "shell/qt/console.hpp"
#include "shell/qt/main_thread.hpp"
#include "shell/qt/navigation.hpp"
#include "shell/qt/x11.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>
#include <cmath>
#include <utility>

namespace shell::qt {

namespace {

// The encoded form keeps escapes such as %20, so the text can be parsed again as a strict URL.
std::string text_of(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

} // namespace

WebPage::WebPage(QWebEngineProfile* profile, QObject* parent, std::string label,
                 std::vector<std::string> allowed_origins, std::string own_url,
                 Opener open_externally)
    : QWebEnginePage(profile, parent), label_(std::move(label)),
      allowed_(std::move(allowed_origins)), own_url_(std::move(own_url)),
      open_externally_(std::move(open_externally)) {
  // window.open() and target=_blank never make a window of ours; not calling openIn() drops the
  // request.
  connect(
      this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        const QUrl url = request.requestedUrl();
        // The request is judged by its URL first, and only an http or https one reaches the
        // opener. The backend's opener returns false when the rate limit refused; a browser that
        // failed to start is logged there and still counts as true.
        if (decide_new_window(text_of(url)) != Navigation::OpenExternally) {
          ORU_WARN("oru-shell", "window {}: refused to open a window for {}", label_, text_of(url));
        } else if (!open_externally_(url, request.isUserInitiated())) {
          ORU_WARN("oru-shell",
                   "window {}: refused to open {} again within a second without a user gesture",
                   label_, text_of(url));
        }
      });
  connect(this, &QWebEnginePage::renderProcessTerminated, this,
          [this](RenderProcessTerminationStatus status, int code) {
            if (status == NormalTerminationStatus) return;
            ORU_ERROR("oru-shell", "window {}: the page's process ended ({}, exit code {})", label_,
                      static_cast<int>(status), code);
          });
}

void WebPage::load_natively(const QUrl& url) {
  // Set before load(), because the navigation request that load() causes looks for it.
  native_load_pending_ = true;
  load(url);
}

// Returns whether the engine may go on with a navigation. The checks run from the exempt cases to
// the general rule: subframes, the one awaited native load, reload and history, then
// decide_navigation(). A URL handed to the system browser still returns false, so the window keeps
// its present page.
bool WebPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) {
  ORU_TRACE("oru-shell", "window {}: navigation to {} (type {}, main frame {})", label_,
            text_of(url), static_cast<int>(type), is_main_frame);
  if (!is_main_frame) return true;
  // A native load arrives as a typed navigation. The flag is used up by the first one, so it
  // exempts a single navigation; a redirect that follows has its own type and is judged by the
  // rule below.
  if (native_load_pending_ && type == NavigationTypeTyped) {
    native_load_pending_ = false;
    return true;
  }
  // Going back or reloading returns to a document this rule or native code let in before.
  if (type == NavigationTypeReload || type == NavigationTypeBackForward) return true;
  switch (decide_navigation(text_of(url), allowed_, own_url_)) {
  case Navigation::Allow:
    return true;
  case Navigation::OpenExternally:
    // Which navigations a user's click started is not told here: each counts against the limit.
    if (open_externally_(url, false))
      ORU_INFO("oru-shell", "window {}: {} opens in the system browser", label_, text_of(url));
    else
      ORU_WARN("oru-shell",
               "window {}: refused to open {} in the system browser again within a "
               "second",
               label_, text_of(url));
    return false;
  case Navigation::Refuse:
    break;
  }
  ORU_WARN("oru-shell", "window {}: refused navigation to {}", label_, text_of(url));
  return false;
}

void WebPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message,
                                       int line, const QString& source) {
  console_seen(message, source);
  auto record = console_record(label_, message, line, source);
  logging::write_cut(logging::Level::Debug, "oru-webview", __FILE__, __LINE__,
                     std::move(record.message), std::move(record.whole));
}

// Runs a dialog of the engine and reports when the user is done with it. The dialogs run nested
// event loops, so calls can overlap; the counter makes user_answered fire only when the last one
// returns. The definition has to stay above its callers, since its return type is deduced from the
// body.
template <class F> auto WebPage::waiting(F&& ask) {
  struct Answered {
    WebPage& page;
    // A destructor does the reporting so that it runs after ask() has produced its result, works
    // for void results too, and also happens if ask() throws.
    ~Answered() {
      if (--page.waiting_ == 0 && page.user_answered) page.user_answered();
    }
  };
  ++waiting_;
  const Answered answered{*this};
  return ask();
}

void WebPage::javaScriptAlert(const QUrl& origin, const QString& message) {
  waiting([&] { QWebEnginePage::javaScriptAlert(origin, message); });
}

bool WebPage::javaScriptConfirm(const QUrl& origin, const QString& message) {
  return waiting([&] { return QWebEnginePage::javaScriptConfirm(origin, message); });
}

bool WebPage::javaScriptPrompt(const QUrl& origin, const QString& message,
                               const QString& default_value, QString* result) {
  return waiting(
      [&] { return QWebEnginePage::javaScriptPrompt(origin, message, default_value, result); });
}

QStringList WebPage::chooseFiles(FileSelectionMode mode, const QStringList& old_files,
                                 const QStringList& accepted_mime_types) {
  return waiting([&] { return QWebEnginePage::chooseFiles(mode, old_files, accepted_mime_types); });
}

// Accepting lets Qt go on and hide the widget after this returns, so the hook runs while the
// window is still there. Both the title bar and the program's own close() arrive here.
void HostWidget::closeEvent(QCloseEvent* event) {
  event->accept();
  if (hooks_.close) hooks_.close();
}

void HostWidget::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (hooks_.moved) hooks_.moved();
}

void HostWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (hooks_.resized) hooks_.resized();
}

namespace {

// How often a request is asked again when the window system answers otherwise.
constexpr int kAskAgain = 3;

} // namespace

// Compares what was asked for with what the window system gave, separately for size and position.
// A match ends the request; a difference sends it again. With kAskAgain at 3, a request goes out
// at most four times in this exchange: once at first and after each of three differing answers.
// The fourth differing answer drops it, so a window manager that insists on its own geometry is
// not fought forever.
void HostWidget::window_system_answered() {
  // Qt has taken the answer in by now: the widget's geometry is the window system's.
  answered_ = true;
  // Before the window is exposed nothing is repeated here; answered_ stays set for eventFilter(),
  // which settles the held requests at the first exposure.
  const QWindow* window = windowHandle();
  if (!window || !window->isExposed()) return;
  if (pending_size_) {
    if (*pending_size_ == size() || size_asked_ >= kAskAgain) {
      pending_size_.reset();
    } else {
      ++size_asked_;
      resize(*pending_size_);
    }
  }
  if (pending_position_) {
    if (*pending_position_ == pos() || position_asked_ >= kAskAgain) {
      pending_position_.reset();
    } else {
      ++position_asked_;
      move(*pending_position_);
    }
  }
}

void HostWidget::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::ActivationChange && hooks_.activation)
    hooks_.activation(isActiveWindow());
}

bool HostWidget::event(QEvent* event) {
  // Qt handles the event first, so the hook runs with its work done, and the result is kept to be
  // returned unchanged.
  bool handled = QWidget::event(event);
  // Sent to a top-level widget when its window moves to another screen (and scale).
  if (event->type() == QEvent::ScreenChangeInternal && hooks_.screen_changed)
    hooks_.screen_changed();
  return handled;
}

// Applies a size, a position or both, in logical pixels, and decides whether to hold them for a
// later check. A hidden widget only takes the values. A window shown but not yet exposed always
// holds them, and an exposed one holds only a value that differs from the present one. An argument
// left out leaves its pending request alone, while a new value replaces the old request and starts
// its count at 0.
void HostWidget::request(std::optional<QSize> size, std::optional<QPoint> position) {
  QWindow* window = windowHandle();
  const bool shown = isVisible() && window;
  const bool exposed = shown && window->isExposed();
  // Where the window is on screen and Qt believes it has the geometry already, nothing is sent
  // and no answer comes: nothing to hold.
  if (shown) answered_ = false;
  if (size) {
    // Read before resize(), which changes Qt's own size at once and would make the two equal. The
    // position below is handled in the same way.
    const bool sent = *size != this->size();
    resize(*size);
    if (shown && (sent || !exposed))
      pending_size_ = size, size_asked_ = 0;
    else
      pending_size_.reset();
  }
  if (position) {
    const bool sent = *position != pos();
    move(*position);
    if (shown && (sent || !exposed))
      pending_position_ = position, position_asked_ = 0;
    else
      pending_position_.reset();
  }
  // Installing the same filter again only moves it, so several requests before the first exposure
  // still give one call per event.
  if (shown && !exposed) window->installEventFilter(this);
}

// Waits for the first exposure after a request made too early, then repeats what is still pending.
// The requests stay pending after that, so that window_system_answered() can check how they were
// met.
bool HostWidget::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Expose && watched == windowHandle() && windowHandle()->isExposed()) {
    // The filter is needed once; request() installs it again if the window is asked for something
    // while unexposed.
    watched->removeEventFilter(this);
    // Answered before the window was on screen: Qt's geometry is the window system's, and what
    // matches holds already.
    if (answered_ && pending_size_ == size()) pending_size_.reset();
    // An empty optional is never equal to a value, so nothing happens here when no position is
    // pending.
    if (answered_ && pending_position_ == pos()) pending_position_.reset();
    // The size first: the window manager places the window with the size it has. Where Qt
    // believes the window has it already, nothing is sent; the window system's next answer
    // tells.
    if (pending_size_) resize(*pending_size_);
    if (pending_position_) move(*pending_position_);
  }
  // The base class returns false, which lets the event go on to the window itself.
  return QWidget::eventFilter(watched, event);
}

// Rounds to the nearest pixel, halves away from zero: 101 at scale 1.5 is 151.5 and gives 152.
int to_physical(int logical, double scale) {
  return static_cast<int>(std::lround(logical * scale));
}
// Not an exact inverse: 100 physical pixels at scale 1.5 give 67 logical ones, and those convert
// back to 101. A size read back after being set can therefore differ by a pixel.
int to_logical(int physical, double scale) {
  return static_cast<int>(std::lround(physical / scale));
}

// Scales only the distance from the screen's origin, which is the same in both systems. On a
// screen at (1920, 0) with scale 2, logical (2020, 50) lies (100, 50) inside and becomes (2120,
// 100); scaling the whole point would give x = 4040. Without a screen the point is returned as it
// came.
QPoint to_physical(QPoint logical, const QWidget& widget) {
  const QScreen* screen = widget.screen();
  if (!screen) return logical;
  const QPoint origin = screen->geometry().topLeft();
  const double scale = screen->devicePixelRatio();
  const QPoint offset = logical - origin;
  return origin + QPoint(to_physical(offset.x(), scale), to_physical(offset.y(), scale));
}

// The reverse, with the same fixed origin: on that screen physical (2120, 100) gives (2020, 50)
// again.
QPoint to_logical(QPoint physical, const QWidget& widget) {
  const QScreen* screen = widget.screen();
  if (!screen) return physical;
  const QPoint origin = screen->geometry().topLeft();
  const double scale = screen->devicePixelRatio();
  const QPoint offset = physical - origin;
  return origin + QPoint(to_logical(offset.x(), scale), to_logical(offset.y(), scale));
}

Monitor monitor_of(const QScreen& screen) {
  const QRect area = screen.geometry();
  const double scale = screen.devicePixelRatio();
  // A screen's origin is the same in logical and physical pixels; what lies within it scales.
  const QRect free = screen.availableGeometry();
  // The free area's offset is scaled like any distance within the screen: a panel 30 logical
  // pixels high at the top, at scale 2, moves the free area down by 60 physical ones.
  const QPoint offset = free.topLeft() - area.topLeft();
  return Monitor{
      screen.name().toStdString(),
      {area.x(), area.y()},
      {to_physical(area.width(), scale), to_physical(area.height(), scale)},
      scale,
      PhysicalRect{
          {area.x() + to_physical(offset.x(), scale), area.y() + to_physical(offset.y(), scale)},
          {to_physical(free.width(), scale), to_physical(free.height(), scale)}}};
}

// Lists the primary screen first, when there is one, and then the others in Qt's order. The loop
// skips the primary so that it does not appear twice.
std::vector<Monitor> screens() {
  std::vector<Monitor> all;
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (primary) all.push_back(monitor_of(*primary));
  for (const QScreen* screen : QGuiApplication::screens())
    if (screen && screen != primary) all.push_back(monitor_of(*screen));
  return all;
}

namespace {

// A reserve window's first use loads its page; the page's listens tell its users when it is ready.
void load_if_unloaded(WindowState& s) {
  // An empty URL means that the page was already loaded or sent elsewhere, so repeated calls do
  // nothing. Without a page the URL is kept.
  if (s.unloaded_url.isEmpty() || !s.page) return;
  // Copied out before the member is cleared, and cleared before loading, so the page is loaded
  // once.
  const QUrl url = s.unloaded_url;
  s.unloaded_url.clear();
  s.page->load_natively(url);
}

} // namespace

// A QtWindow is only a handle: the backend makes a new one for each lookup, and they share one
// WindowState. A handle kept after the window has gone still has a valid state to ask, and finds
// it closed.
QtWindow::QtWindow(std::shared_ptr<WindowState> state, std::shared_ptr<MainThread> main)
    : state_(std::move(state)), main_(std::move(main)) {}

// Runs fn on the main thread and returns its result or the error of the call itself. The work
// captures the shared state and not this, because a caller that gave up at the deadline may
// destroy its handle while the work is still queued.
template <class R> R QtWindow::on_widget(std::function<R(WindowState&, HostWidget&)> fn) const {
  return main_->call<R>([state = state_, fn = std::move(fn)]() -> R {
    // Checked on the main thread right before fn, since the window may have closed while the call
    // was queued. It is what lets fn take plain references.
    if (state->closed || !state->widget) return core::err("window closed: " + state->label);
    return fn(*state, *state->widget);
  });
}

std::string QtWindow::url() const {
  auto url = on_widget<Result<std::string>>([](WindowState& s, HostWidget&) -> Result<std::string> {
    // A reserve window reports the page it will load at first use, not the page's own URL. Errors,
    // a closed window included, end as an empty string.
    if (!s.unloaded_url.isEmpty()) return text_of(s.unloaded_url);
    return s.page ? text_of(s.page->url()) : std::string();
  });
  return url.value_or(std::string());
}

Status QtWindow::show() {
  return on_widget<Status>([](WindowState& s, HostWidget& w) -> Status {
    load_if_unloaded(s);
    // Before mapping: the window manager reads the property then.
    if (w.all_workspaces && !w.isVisible()) show_on_all_workspaces(w);
    // show() would leave a minimized window minimized, so that state has to be cleared instead.
    if (w.isMinimized())
      w.showNormal();
    else
      w.show();
    // Raising changes the stacking only; keyboard focus is the job of set_focus().
    w.raise();
    return {};
  });
}

Status QtWindow::hide() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    w.hide();
    return {};
  });
}

Status QtWindow::set_focus() {
  return on_widget<Status>([](WindowState& s, HostWidget& w) -> Status {
    w.raise();
    w.activateWindow();
    // Activating the window is not enough for typing to reach the page; the view inside must hold
    // the focus too.
    if (s.view) s.view->setFocus();
    return {};
  });
}

Status QtWindow::reload() {
  return on_widget<Status>([](WindowState& s, HostWidget&) -> Status {
    // Needs no native-load flag, because acceptNavigationRequest() lets reloads through.
    if (s.page) s.page->triggerAction(QWebEnginePage::Reload);
    return {};
  });
}

Status QtWindow::navigate(const std::string& url) {
  return on_widget<Status>([url](WindowState& s, HostWidget&) -> Status {
    QUrl target(QString::fromStdString(url), QUrl::StrictMode);
    if (!target.isValid() || target.isRelative()) return core::err("invalid url: " + url);
    // Cleared even before this load starts, or a later show() would load the reserve page over the
    // target. The target itself skips the origin rule, as it comes from native code.
    s.unloaded_url.clear();
    if (s.page) s.page->load_natively(target);
    return {};
  });
}

Status QtWindow::close() {
  return on_widget<Status>([](WindowState& s, HostWidget& w) -> Status {
    // Set first because close() delivers the close event, and with it the close hook, before it
    // returns. The backend's request_close() does not set it, which keeps the two kinds of close
    // apart.
    s.closing_natively = true;
    w.close();
    return {};
  });
}

Result<bool> QtWindow::is_visible() const {
  return on_widget<Result<bool>>(
      [](WindowState&, HostWidget& w) -> Result<bool> { return w.isVisible(); });
}

Result<bool> QtWindow::is_focused() const {
  return on_widget<Result<bool>>(
      [](WindowState&, HostWidget& w) -> Result<bool> { return w.isActiveWindow(); });
}

Result<bool> QtWindow::is_minimized() const {
  return on_widget<Result<bool>>(
      [](WindowState&, HostWidget& w) -> Result<bool> { return w.isMinimized(); });
}

Result<bool> QtWindow::is_maximized() const {
  return on_widget<Result<bool>>(
      [](WindowState&, HostWidget& w) -> Result<bool> { return w.isMaximized(); });
}

Status QtWindow::set_title(const std::string& title) {
  return on_widget<Status>([title](WindowState&, HostWidget& w) -> Status {
    w.setWindowTitle(QString::fromStdString(title));
    return {};
  });
}

Result<std::string> QtWindow::title() const {
  return on_widget<Result<std::string>>([](WindowState&, HostWidget& w) -> Result<std::string> {
    return w.windowTitle().toStdString();
  });
}

Status QtWindow::set_size(PhysicalSize size) {
  return on_widget<Status>([size](WindowState& s, HostWidget& w) -> Status {
    // Both checks come before load_if_unloaded(), so a refused size does not count as the reserve
    // window's first use.
    if (size.width <= 0 || size.height <= 0) return core::err("invalid window size");
    if (auto fits = check_window_size(size); !fits) return fits;
    load_if_unloaded(s);
    const double scale = w.devicePixelRatioF();
    const QSize logical(to_logical(size.width, scale), to_logical(size.height, scale));
    // Goes through request() and not resize(), so that the size is asked for again if the window
    // system answers with another.
    w.request(logical, std::nullopt);
    return {};
  });
}

Status QtWindow::set_min_size(std::optional<PhysicalSize> size) {
  return on_widget<Status>([size](WindowState&, HostWidget& w) -> Status {
    // No size means no minimum. A zero in one dimension is accepted too and leaves that one
    // unlimited, unlike set_size(), which wants both above zero.
    if (!size) {
      w.setMinimumSize(0, 0);
      return {};
    }
    if (size->width < 0 || size->height < 0) return core::err("invalid window size");
    if (auto fits = check_window_size(*size); !fits) return fits;
    const double scale = w.devicePixelRatioF();
    w.setMinimumSize(to_logical(size->width, scale), to_logical(size->height, scale));
    return {};
  });
}

Status QtWindow::set_position(PhysicalPosition position) {
  return on_widget<Status>([position](WindowState& s, HostWidget& w) -> Status {
    const double scale = w.devicePixelRatioF();
    // move() places the corner of the frame, so the size checked against the screens includes the
    // title bar and borders.
    const QSize outer = w.frameGeometry().size();
    const PhysicalSize size{to_physical(outer.width(), scale), to_physical(outer.height(), scale)};
    if (auto on = check_window_position(position, size, screens()); !on) return on;
    load_if_unloaded(s);
    const QPoint logical = to_logical(QPoint(position.x, position.y), w);
    w.request(std::nullopt, logical);
    return {};
  });
}

Result<PhysicalSize> QtWindow::inner_size() const {
  return on_widget<Result<PhysicalSize>>([](WindowState&, HostWidget& w) -> Result<PhysicalSize> {
    const double scale = w.devicePixelRatioF();
    return PhysicalSize{to_physical(w.width(), scale), to_physical(w.height(), scale)};
  });
}

Result<PhysicalSize> QtWindow::outer_size() const {
  return on_widget<Result<PhysicalSize>>([](WindowState&, HostWidget& w) -> Result<PhysicalSize> {
    const double scale = w.devicePixelRatioF();
    const QSize outer = w.frameGeometry().size();
    return PhysicalSize{to_physical(outer.width(), scale), to_physical(outer.height(), scale)};
  });
}

Result<PhysicalPosition> QtWindow::inner_position() const {
  return on_widget<Result<PhysicalPosition>>(
      [](WindowState&, HostWidget& w) -> Result<PhysicalPosition> {
        // geometry() leaves the frame out, whereas outer_position() uses frameGeometry(). With a
        // title bar of 30 logical pixels at scale 2, the two differ by 60 in y.
        const QPoint p = to_physical(w.geometry().topLeft(), w);
        return PhysicalPosition{p.x(), p.y()};
      });
}

Result<PhysicalPosition> QtWindow::outer_position() const {
  return on_widget<Result<PhysicalPosition>>(
      [](WindowState&, HostWidget& w) -> Result<PhysicalPosition> {
        const QPoint p = to_physical(w.frameGeometry().topLeft(), w);
        return PhysicalPosition{p.x(), p.y()};
      });
}

Result<double> QtWindow::scale_factor() const {
  return on_widget<Result<double>>(
      [](WindowState&, HostWidget& w) -> Result<double> { return w.devicePixelRatioF(); });
}

Result<Monitor> QtWindow::current_monitor() const {
  return on_widget<Result<Monitor>>([](WindowState&, HostWidget& w) -> Result<Monitor> {
    const QScreen* screen = w.screen();
    if (!screen) return core::err("no monitor");
    return monitor_of(*screen);
  });
}

Status QtWindow::maximize() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    w.showMaximized();
    return {};
  });
}

Status QtWindow::unmaximize() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    // showNormal() would also show a hidden window or restore a minimized one, so it is called
    // only when there is a maximized state to undo. unminimize() is guarded for the same reason.
    if (w.isMaximized()) w.showNormal();
    return {};
  });
}

Status QtWindow::minimize() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    w.showMinimized();
    return {};
  });
}

Status QtWindow::unminimize() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    if (w.isMinimized()) w.showNormal();
    return {};
  });
}

// Hands the drag to the window system, which then moves the window by itself. It fails where there
// is no native window yet or the platform does not take the request.
Status QtWindow::start_dragging() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    QWindow* handle = w.windowHandle();
    if (!handle || !handle->startSystemMove()) return core::err("window dragging is not available");
    return {};
  });
}

namespace {

// Changing a flag re-creates the native window hidden and without our properties.
void set_window_flag(HostWidget& w, Qt::WindowType flag, bool on) {
  // An unchanged flag returns early, which spares the window a needless re-creation.
  if (w.windowFlags().testFlag(flag) == on) return;
  // Read before the flag changes, as the change hides the widget; afterwards a window that was
  // hidden would look the same as one that was shown.
  const bool visible = w.isVisible();
  w.setWindowFlag(flag, on);
  // Put back before show(), so that the new native window has the property when it is mapped.
  if (w.all_workspaces) show_on_all_workspaces(w);
  if (visible) w.show();
}

} // namespace

Status QtWindow::set_always_on_top(bool on) {
  return on_widget<Status>([on](WindowState&, HostWidget& w) -> Status {
    set_window_flag(w, Qt::WindowStaysOnTopHint, on);
    return {};
  });
}

Status QtWindow::set_visible_on_all_workspaces(bool on) {
  return on_widget<Status>([on](WindowState&, HostWidget& w) -> Status {
    // Remembered besides being applied, because show() and set_window_flag() set the property
    // again from this field.
    w.all_workspaces = on;
    show_on_all_workspaces(w, on);
    return {};
  });
}

// X11 window managers draw no shadow of their own; compositors that do honour the hint.
Status QtWindow::set_shadow(bool on) {
  return on_widget<Status>([on](WindowState&, HostWidget& w) -> Status {
    // The Qt flag says "no shadow", hence the negation.
    set_window_flag(w, Qt::NoDropShadowWindowHint, !on);
    return {};
  });
}

Status QtWindow::request_attention() {
  return on_widget<Status>([](WindowState&, HostWidget& w) -> Status {
    // Until the user turns to the window (a duration of 0), not a passing flash.
    QApplication::alert(&w, 0);
    return {};
  });
}

Status QtWindow::open_devtools() {
  return on_widget<Status>([](WindowState& s, HostWidget&) -> Status {
    if (!s.page) return core::err("window closed: " + s.label);
    // The tools window is made on the first call, and later calls show and raise the same one.
    if (!s.devtools) {
      auto* view = new QWebEngineView();
      // The tools page uses the window's own profile and has the view as its parent, so it is
      // deleted with the view.
      view->setPage(new QWebEnginePage(s.profile, view));
      view->setWindowTitle(QString::fromStdString(s.label + " - developer tools"));
      view->resize(900, 600);
      // Connects the tools to the page they inspect; without it the view would show an ordinary
      // empty page.
      s.page->setDevToolsPage(view->page());
      s.devtools = view;
    }
    s.devtools->show();
    s.devtools->raise();
    return {};
  });
}

} // namespace shell::qt
