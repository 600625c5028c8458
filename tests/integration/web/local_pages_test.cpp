// The program's own pages in real windows: served from the embedded asset table by the Qt
// backend, talking to native code only through the bridge and the plugin commands. A screenshot
// of each page is kept in <build>/test-artifacts.
//
// The browser engine starts once per process and its loop owns the main thread, so main() runs
// the loop and the tests run on a thread of their own. The pages' own timers run on real time:
// the tests wait for what the pages do (with a guard against a hang), never for a duration.
#include "core/channel.hpp"
#include "core/log.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/assets/assets.hpp"
#include "shell/plugins.hpp"
#include "shell/qt/qt_backend.hpp"
#include "support/eventually.hpp"
#include "support/fake_app.hpp"
#include "support/qt_main.hpp"

#include <QApplication>
#include <QImage>
#include <QJsonDocument>
#include <QMouseEvent>
#include <QPixmap>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Json;

constexpr auto kWait = 30s; // only a guard against a hang, generous for sanitizer builds

// One command a page sent, as the handlers in main() record it. A command that came without a
// payload has null args.
struct Call {
  std::string label;
  std::string command;
  Json args;
};

// State shared by main(), the handlers and the test thread. main() sets the app, the plugins and
// the artifacts folder before the tests run. The mutex guards what changes later: access,
// online_answers, asset_requests and console. Calls travel through the channel instead, so waiting
// for one never holds the lock.
struct World {
  shell::App* app = nullptr;
  std::shared_ptr<shell::Plugins> plugins;
  core::Channel<Call>::Sender calls_tx;
  core::Channel<Call>::Receiver calls_rx;
  std::mutex mutex;
  // The answer to both microphone commands. The setup test relies on it starting as "Denied" and
  // changes it before it clicks "Allow".
  std::string access = "Denied";
  std::vector<bool> online_answers; // start_orupa answers for "offline", in order; then true
  std::vector<std::string> asset_requests;
  std::vector<std::string> console;
  fs::path artifacts;
};

// Points at the World on main()'s stack, which outlives the app and the test run.
World* g = nullptr;

// Takes calls off the channel until one matches and drops the others for good. A test must
// therefore ask for calls in the order the page makes them: waiting for start_orupa also discards
// the microphone polls queued before it. The deadline covers the whole search, so a page that
// keeps polling cannot extend it.
std::optional<Call> next_call(const std::function<bool(const Call&)>& match) {
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    auto c = g->calls_rx.recv_for(left);
    if (!c) return std::nullopt;
    if (match(*c)) return c;
  }
  return std::nullopt;
}

std::optional<Call> next_call(const std::string& label, const std::string& command) {
  return next_call([&](const Call& c) { return c.label == label && c.command == command; });
}

// Touches widgets, so it must run on the thread of the Qt loop; the callers below get there by
// post or run_on_main. The title must match exactly and be unique among the open windows. The view
// may be the window itself or a child of it.
QWebEngineView* view_titled(const QString& title) {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->windowTitle() != title) continue;
    if (auto* v = qobject_cast<QWebEngineView*>(w)) return v;
    if (auto* v = w->findChild<QWebEngineView*>()) return v;
  }
  return nullptr;
}

// Runs `script` in the page of the window titled `title`; its value as JSON.
std::optional<Json> run_js(const std::string& title, const std::string& script) {
  // Shared with the callbacks because they may still run after this function has given up waiting;
  // a promise on the stack would be gone by then. An empty result means no such window or no
  // answer in time, while a script that yields null gives a JSON null.
  auto result = std::make_shared<std::promise<std::optional<Json>>>();
  auto future = result->get_future();
  g->app->backend().post([=] {
    QWebEngineView* view = view_titled(QString::fromStdString(title));
    if (!view) {
      result->set_value(std::nullopt);
      return;
    }
    view->page()->runJavaScript(QString::fromStdString(script), [result](const QVariant& v) {
      // QJsonDocument holds only an array or an object at the top, so the value is wrapped in a
      // list and unwrapped after parsing: true becomes [true], and element 0 is true again.
      QByteArray text = QJsonDocument::fromVariant(QVariantList{v}).toJson(QJsonDocument::Compact);
      result->set_value(Json::parse(text.toStdString())[0]);
    });
  });
  if (future.wait_for(kWait) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// Waits until `script` yields something other than null or false; that value.
std::optional<Json> until_js(const std::string& title, const std::string& script) {
  // A missing window, null and false all lead to another try, so a script can return null for "not
  // yet". Other values end the wait, even 0 or an empty string. After a timeout the last value is
  // dropped and the result is empty.
  std::optional<Json> v;
  if (test_support::eventually(
          [&] { return (v = run_js(title, script)) && !v->is_null() && *v != Json(false); }, kWait,
          20ms))
    return v;
  return std::nullopt;
}

// A press and release at a point of the page, as the user's mouse would.
void click(const std::string& title, const Json& point) {
  // The point is [x, y] as the page's getBoundingClientRect gives it, used unchanged as widget
  // coordinates. That holds while the page is shown at zoom 1.
  const QPointF at(point[0].get<double>(), point[1].get<double>());
  EXPECT_TRUE(g->app
                  ->run_on_main([&] {
                    QWebEngineView* view = view_titled(QString::fromStdString(title));
                    ASSERT_NE(view, nullptr);
                    // The web view takes input through an inner widget, its focus proxy; mouse
                    // events sent to the view itself would not reach the page.
                    QWidget* target = view->focusProxy() ? view->focusProxy() : view;
                    const QPointF global = target->mapToGlobal(at);
                    QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton,
                                      Qt::LeftButton, Qt::NoModifier);
                    // On a release the button is no longer held, so the set of pressed buttons is
                    // empty, unlike in the press above.
                    QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton,
                                        Qt::NoButton, Qt::NoModifier);
                    QApplication::sendEvent(target, &press);
                    QApplication::sendEvent(target, &release);
                  })
                  .ok());
}

// Grabs the window until its picture satisfies `shows` (the engine delivers frames on its own
// schedule, after the document changed); keeps the last picture as <name>.png.
bool screenshot(const std::string& title, const std::string& name,
                const std::function<bool(const QImage&)>& shows) {
  // Lives outside the polling so that the last grab can still be saved when no picture ever
  // satisfies the check; the file then shows what the window looked like instead.
  QImage image;
  const bool ok = test_support::eventually(
      [&] {
        EXPECT_TRUE(g->app
                        ->run_on_main([&] {
                          if (QWebEngineView* view = view_titled(QString::fromStdString(title)))
                            image = view->window()->grab().toImage().convertToFormat(
                                QImage::Format_RGB32);
                        })
                        .ok());
        // The checks read pixels, so they run only once there is a picture. Until the window
        // exists the image stays null and the polling goes on.
        return !image.isNull() && shows(image);
      },
      kWait, 50ms);
  EXPECT_TRUE(image.save(QString::fromStdString((g->artifacts / (name + ".png")).string())))
      << name;
  return ok;
}

// Compares each channel separately, bounds included: red 0x50 (80) with tolerance 8 accepts 72 to
// 88.
bool near(QRgb c, int r, int g, int b, int tolerance = 16) {
  return std::abs(qRed(c) - r) <= tolerance && std::abs(qGreen(c) - g) <= tolerance &&
         std::abs(qBlue(c) - b) <= tolerance;
}

// Reads a page point straight from the window's picture, which works while the page fills the
// window from its top left corner at scale 1. dx moves sideways from a button's centre, off the
// label and onto its background.
QRgb at(const QImage& image, const Json& point, double dx = 0) {
  return image.pixel(static_cast<int>(point[0].get<double>() + dx),
                     static_cast<int>(point[1].get<double>()));
}

// Looks at every second pixel of every second row, a quarter of the picture, so the thing looked
// for must be more than one pixel wide and high.
bool any_pixel(const QImage& image, const std::function<bool(QRgb)>& match) {
  for (int y = 0; y < image.height(); y += 2)
    for (int x = 0; x < image.width(); x += 2)
      if (match(image.pixel(x, y))) return true;
  return false;
}

// A failure is recorded here and gives null, so callers assert on the result before going on. The
// title matters beyond looks: the helpers above find the window by it.
std::shared_ptr<shell::Window> open(const std::string& label, const std::string& path,
                                    const std::string& title) {
  shell::WindowConfig c;
  c.label = label;
  c.url = std::string(shell::kLocalOrigin) + path;
  c.title = title;
  c.width = 800;
  c.height = 600;
  auto w = g->app->create_window(c);
  EXPECT_TRUE(w.ok()) << (w.ok() ? "" : w.error());
  return w.ok() ? w.value() : nullptr;
}

// The centre of the button labelled `text` once it is enabled, in page coordinates.
std::string enabled_button(const std::string& text) {
  // Yields null while the button is missing or disabled, which keeps until_js polling, and
  // otherwise [x, y] for click and at. The text goes into a single-quoted script string, so it
  // must not contain an apostrophe. The first button containing the text wins.
  return "(() => { const b = [...document.querySelectorAll('button')].find(b => "
         "b.textContent.includes('" +
         text +
         "')); if (!b || b.disabled) return null; const r = b.getBoundingClientRect();"
         " return [r.x + r.width / 2, r.y + r.height / 2]; })()";
}

TEST(LocalPages, SetupPageStartsOnceAllIsSet) {
  auto w = open("quickstart", "/", "Setup Orupa");
  ASSERT_TRUE(w);
  // Two polls: the page is up and its timer runs.
  ASSERT_TRUE(next_call("quickstart", "check_microphone_access"));
  ASSERT_TRUE(next_call("quickstart", "check_microphone_access"));
  EXPECT_EQ(w->url(), "app://local/quickstart");
  ASSERT_TRUE(until_js("Setup Orupa", "document.body.innerText.includes('Quick Setup')"));
  auto allow = until_js("Setup Orupa", enabled_button("Allow"));
  ASSERT_TRUE(allow);
  // Asked once, not polled, since null is the expected answer here. The wait for "Allow" just
  // before makes sure the buttons are already drawn.
  EXPECT_EQ(run_js("Setup Orupa", enabled_button("All Set")), Json(nullptr));
  // enabled_button gives null for a disabled button, so the place of "All Set" is looked up
  // without that condition.
  auto all_set_box =
      run_js("Setup Orupa", "(() => { const r = [...document.querySelectorAll('button')]"
                            ".find(b => b.textContent === 'All Set').getBoundingClientRect();"
                            " return [r.x + r.width / 2, r.y + r.height / 2]; })()");
  ASSERT_TRUE(all_set_box && all_set_box->is_array());
  // "Allow" drawn in its gradient; "All Set" half transparent on white.
  EXPECT_TRUE(screenshot("Setup Orupa", "quickstart-waiting", [&](const QImage& i) {
    // The expected colour is the full one, 0x50 0xAC 0xED or 80, 172, 237, averaged with white:
    // (80 + 255) / 2 is about 167, (172 + 255) / 2 about 213, and (237 + 255) / 2 is 246.
    return qBlue(at(i, *allow, -30)) > qRed(at(i, *allow, -30)) + 60 &&
           near(at(i, *all_set_box, -50), 167, 213, 246, 24);
  }));

  // The user allows the microphone.
  {
    // Changed before the click, so that the request it causes is already answered with
    // "Authorized". The lock ends with the block because the command handler needs it to answer.
    std::lock_guard lock(g->mutex);
    g->access = "Authorized";
  }
  click("Setup Orupa", *allow);
  ASSERT_TRUE(next_call("quickstart", "request_microphone_access"));
  auto all_set = until_js("Setup Orupa", enabled_button("All Set"));
  ASSERT_TRUE(all_set);
  // "All Set" in full colour and the green check mark in place of "Allow".
  EXPECT_TRUE(screenshot("Setup Orupa", "quickstart-ready", [&](const QImage& i) {
    return near(at(i, *all_set, -50), 0x50, 0xAC, 0xED) &&
           any_pixel(i, [](QRgb c) { return near(c, 0x02, 0xC8, 0x74, 24); });
  }));

  click("Setup Orupa", *all_set);
  auto start = next_call("quickstart", "start_orupa");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args, Json::object());
  EXPECT_TRUE(
      until_js("Setup Orupa", "[...document.querySelectorAll('button')].every(b => b.disabled)"));
  (void)w->close();
}

TEST(LocalPages, OfflinePageRetriesUntilOnline) {
  {
    std::lock_guard lock(g->mutex);
    // Two refusals, then true once the list is empty. The three attempts awaited below are thus
    // the two refused ones and the one that succeeds, all made by the page without a click.
    g->online_answers = {false, false};
  }
  auto w = open("offline", "/offline", "Orupa is offline");
  ASSERT_TRUE(w);
  ASSERT_TRUE(until_js("Orupa is offline",
                       "document.body.innerText.includes('You are currently in offline mode')"));
  EXPECT_TRUE(screenshot("Orupa is offline", "offline", [](const QImage& i) {
    return any_pixel(i, [](QRgb c) { return near(c, 0x50, 0xAC, 0xEE, 8); });
  }));
  for (int attempt = 0; attempt < 3; ++attempt)
    ASSERT_TRUE(next_call("offline", "start_orupa")) << "attempt " << attempt;
  (void)w->close();
}

TEST(LocalPages, AuxPageShowsTheViewSetForItsWindow) {
  auto w = open("aux-1", "/aux", "aux-1");
  ASSERT_TRUE(w);
  // The events below must not go out before the page subscribes, so its listen call is awaited
  // first. The command is compared before the args are read, since other calls may carry args that
  // are not an object.
  auto listening = next_call([](const Call& c) {
    return c.label == "aux-1" && c.command == "plugin:event|listen" &&
           c.args.value("event", "") == "aux_window_set";
  });
  ASSERT_TRUE(listening);

  const std::string id = "aux_window_0c5e8f7a-1d2b-4c3d-9e8f-7a6b5c4d3e2f";
  const Json props = {{"optionsText",
                       {{"live", "Live"},
                        {"headerText", "A live captioner joined"},
                        {"report", "Report an issue"},
                        {"remove", "Remove captioner"},
                        {"removeUnderText", "Captions go back to automatic"}}},
                      {"currentTheme", "oceanBlue"}};
  // Addressed to another window, and sent first on purpose: once the button from the second event
  // shows, the page has also dealt with this one, and its "ignoring" line can be counted.
  ASSERT_TRUE(
      g->app
          ->emit("aux_window_set",
                 {{"id", id}, {"label", "aux-2"}, {"variant", "oneClickScribe"}, {"props", props}})
          .ok());
  ASSERT_TRUE(
      g->app
          ->emit("aux_window_set",
                 {{"id", id}, {"label", "aux-1"}, {"variant", "oneClickScribe"}, {"props", props}})
          .ok());
  auto report = until_js("aux-1", enabled_button("Report an issue"));
  ASSERT_TRUE(report);
  {
    // Scoped tightly: the log capture takes the same mutex for each console line, and the
    // screenshot that follows needs the main thread free.
    std::lock_guard lock(g->mutex);
    EXPECT_EQ(std::count_if(g->console.begin(), g->console.end(),
                            [](const std::string& l) {
                              return l.find("received set for another window, ignoring") !=
                                     std::string::npos;
                            }),
              1);
  }
  // The panel in the ocean-blue theme's dark gradient.
  EXPECT_TRUE(screenshot("aux-1", "aux-one-click-scribe", [](const QImage& i) {
    // A point in the middle, 20 pixels above the bottom edge. It must be dark (red below 100) and
    // clearly bluish.
    QRgb c = i.pixel(i.width() / 2, i.height() - 20);
    return qBlue(c) > qRed(c) + 20 && qRed(c) < 100;
  }));

  // One click leads to two calls, the message to the program and then the request to close. They
  // are awaited in that order because next_call drops what it skips.
  click("aux-1", *report);
  auto message = next_call("aux-1", "plugin:event|emit");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->args,
            (Json{{"event", "aux-window-message-" + id}, {"payload", {{"msg", "report-issue"}}}}));
  auto close = next_call("aux-1", "close_aux_window_by_id");
  ASSERT_TRUE(close);
  EXPECT_EQ(close->args, (Json{{"id", id}}));
  (void)w->close();
}

// Must stay last: it judges the paths collected while the earlier tests loaded their pages, and
// fails if none were requested.
TEST(LocalPages, EveryRequestedAssetCameFromTheTable) {
  std::lock_guard lock(g->mutex);
  ASSERT_FALSE(g->asset_requests.empty());
  for (const auto& path : g->asset_requests)
    EXPECT_TRUE(shell::assets::resolve(path)) << path;
}

} // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Declared before the app and outside its block, because the handlers, the asset source and the
  // log capture all keep references to it.
  World world;
  g = &world;
  std::tie(world.calls_tx, world.calls_rx) = core::Channel<Call>::make();

  const fs::path temp = test_support::private_home("oru-local-pages");
  const char* bin = std::getenv("ORU_BINARY_DIR");
  world.artifacts = fs::path(bin ? bin : ".") / "test-artifacts";
  fs::create_directories(world.artifacts);

  logging::set_capture([&world](const logging::Record& r, const std::string& line) {
    if (r.target == "oru-webview") {
      std::lock_guard lock(world.mutex);
      world.console.push_back(line);
    }
    if (std::getenv("ORU_TEST_VERBOSE")) std::fprintf(stderr, "%s\n", line.c_str());
  });

  shell::qt::QtBackendOptions options;
  // Notes each path before looking it up, including those the table does not have, so that the
  // last test can name them. The lookup itself runs without the lock.
  options.assets = [&world](const std::string& path) {
    {
      std::lock_guard lock(world.mutex);
      world.asset_requests.push_back(path);
    }
    return shell::assets::resolve(path);
  };
  options.open_url = [](const std::string&) { return false; };

  // The block destroys the app and its backend before the temporary folder is removed, and while
  // world still exists.
  int rc = 1;
  {
    auto backend = std::make_unique<shell::qt::QtBackend>(argc, argv, options);
    shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
    world.app = &app;
    app.set_trusted_origins({shell::kLocalOrigin});
    shell::PluginSettings settings{"Orupa", "2.1.9", "2.1.9"};
    settings.windows = test_support::program_windows();
    world.plugins = shell::install_plugins(app, settings);
    app.set_plugin_handler([&world](shell::Invocation&& inv) {
      // Recorded first, because the next line moves the invocation away.
      world.calls_tx.send({inv.window_label, inv.command, inv.payload.value_or(Json())});
      world.plugins->handle(std::move(inv));
    });
    // The program's commands that the pages use, as the command table answers them.
    app.set_invoke_handler([&world](shell::Invocation&& inv) {
      const std::string& cmd = inv.command;
      Json answer;
      {
        // Held only while the answer is chosen. Recording the call and resolving it happen after
        // the lock is released.
        std::lock_guard lock(world.mutex);
        if (cmd == "check_microphone_access")
          answer = world.access;
        else if (cmd == "request_microphone_access")
          answer = world.access;
        else if (cmd == "check_oru_mic")
          answer = true;
        else if (cmd == "check_need_oru_mic")
          answer = false;
        else if (cmd == "install_oru_mic")
          answer = nullptr;
        else if (cmd == "close_aux_window_by_id")
          answer = nullptr;
        else if (cmd == "start_orupa") {
          answer = true;
          // Only the offline window uses up the prepared answers; the setup page always gets true.
          if (inv.window_label == "offline" && !world.online_answers.empty()) {
            answer = world.online_answers.front();
            world.online_answers.erase(world.online_answers.begin());
          }
        } else {
          // Any other command is left unhandled and is not recorded, so next_call would never see
          // it.
          return false;
        }
      }
      // Recorded before the page gets its answer, so calls the page makes in response come later
      // in the channel.
      world.calls_tx.send({inv.window_label, cmd, inv.payload.value_or(Json())});
      inv.responder->resolve(answer);
      return true;
    });
    rc = test_support::run_tests_beside_loop(app);
    // The capture refers to world, so it is removed before world goes out of scope.
    logging::set_capture({});
  }
  std::error_code ec;
  // With an error code a failed removal does not throw, and the tests' result is still returned.
  fs::remove_all(temp, ec);
  return rc;
}
