// Windows over the real backend: where their pages may go, their geometry in physical pixels, how
// they close, and where their profiles keep data.
#include "integration/shell/qt/harness.hpp"
#include "support/eventually.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>

namespace {

using harness::h;
using harness::Json;
using harness::local_window;
using Kind = shell::WindowEvent::Kind;

class WindowTest : public ::testing::Test {
protected:
  void TearDown() override {
    for (const auto& label : h().app->window_labels())
      harness::close_window(label);
  }
};

class Navigation : public WindowTest {};
class Geometry : public WindowTest {};
class Closing : public WindowTest {};
class Profile : public WindowTest {};
class Media : public WindowTest {};
class States : public WindowTest {};
class Reserve : public WindowTest {};

// A page that calls window.open() without the user's gesture reaches the system browser at most
// once a second, however often it calls. The backend's clock is held still, so "within a second"
// does not depend on how fast the machine runs the page.
TEST_F(Navigation, WindowOpenWithoutAGestureOpensTheBrowserAtMostOnceASecond) {
  h().local("/popups", harness::page(R"(
    (async () => {
      await oru.listen('open', e => {
        for (let i = 0; i < e.payload.times; ++i) window.open(e.payload.url + '?n=' + i);
        report({stage: 'opened'});
      });
      await report({stage: 'ready'});
    })();)"));
  const std::string foreign = "http://localhost:" + std::to_string(h().port);
  auto opened = harness::open_page(local_window("popups", "/popups"));
  ASSERT_TRUE(opened);
  h().opened.clear();
  // A second after any launch of a test before.
  h().freeze_clock();
  h().advance_clock(std::chrono::seconds(1));
  ASSERT_TRUE(
      h().app->emit_to("popups", "open", Json{{"url", foreign + "/a"}, {"times", 50}}).ok());
  ASSERT_TRUE(harness::wait_report("popups", "opened"));
  // A second later one more gets through; it also marks the end of the first burst, since the
  // page's requests arrive in order.
  h().advance_clock(std::chrono::seconds(1));
  ASSERT_TRUE(
      h().app->emit_to("popups", "open", Json{{"url", foreign + "/b"}, {"times", 50}}).ok());
  ASSERT_TRUE(harness::wait_report("popups", "opened"));
  std::vector<std::string> seen;
  while (auto url = h().opened.next()) {
    seen.push_back(*url);
    if (url->find("/b") != std::string::npos) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{foreign + "/a?n=0", foreign + "/b?n=0"}));
  h().thaw_clock();
  harness::close_window("popups");
}

TEST_F(Navigation, PagesStayOnLocalAndListedOrigins) {
  h().local("/nav", harness::page(R"(
    (async () => {
      await oru.listen('go', e => {
        if (e.payload.how === 'open') window.open(e.payload.url);
        else location.href = e.payload.url;
      });
      await oru.listen('ping', () => report({stage: 'pong'}));
      await report({stage: 'ready', href: location.href});
    })();)"));
  h().local("/other", harness::page("report({stage: 'ready', href: location.href});"));
  h().remote("/allowed", "<!doctype html><p>allowed</p>");
  const std::string allowed = h().http_origin();
  const std::string foreign = "http://localhost:" + std::to_string(h().port);

  enum class Outcome { Leaves, OpensExternally, Refused };
  struct Case {
    const char* how;
    std::string url;
    Outcome outcome;
    const char* log; // what a refusal logs
  };
  const std::vector<Case> cases = {
      {"location", "app://local/nav?again", Outcome::Leaves, nullptr},
      // Another local page would run with this window's grants.
      {"location", "app://local/other", Outcome::Refused,
       "refused navigation to app://local/other"},
      {"location", allowed + "/allowed", Outcome::Leaves, nullptr},
      {"location", foreign + "/foreign", Outcome::OpensExternally, nullptr},
      {"location", "app://other/page", Outcome::Refused, "refused navigation to app://other/page"},
      {"open", foreign + "/popup", Outcome::OpensExternally, nullptr},
      {"open", allowed + "/allowed?popup", Outcome::OpensExternally, nullptr},
      {"open", "app://local/other?popup", Outcome::Refused, "refused to open a window for app:"},
  };
  // Each launch of the browser is a second after the one before: the opener's limit lets it go.
  h().freeze_clock();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.how) + " " + c.url);
    h().advance_clock(std::chrono::seconds(1));
    auto config = local_window("nav-" + std::to_string(i), "/nav");
    config.navigation_origins = {allowed};
    auto opened = harness::open_page(config);
    ASSERT_TRUE(opened);
    const std::string doc = opened.ready.payload["doc"];
    h().opened.clear();
    h().hits.clear();
    h().log.clear();
    ASSERT_TRUE(h().app->emit_to(config.label, "go", Json{{"how", c.how}, {"url", c.url}}).ok());

    switch (c.outcome) {
    case Outcome::Leaves:
      if (c.url.rfind("app:", 0) == 0) {
        auto next = harness::wait_report(config.label, "ready");
        ASSERT_TRUE(next);
        EXPECT_EQ(next->payload["href"], c.url);
        EXPECT_NE(next->payload["doc"], doc);
      } else {
        ASSERT_TRUE(h().hits.until([](const harness::Hit& hit) { return hit.path == "/allowed"; }));
      }
      harness::close_window(config.label);
      continue;
    case Outcome::OpensExternally: {
      auto url = h().opened.next();
      ASSERT_TRUE(url);
      EXPECT_EQ(*url, c.url);
      break;
    }
    case Outcome::Refused:
      ASSERT_TRUE(h().log.until(
          [&](const std::string& line) { return line.find(c.log) != std::string::npos; }));
      break;
    }
    // The page that asked is still the one shown, and nothing reached the foreign server.
    ASSERT_TRUE(h().app->emit_to(config.label, "ping", nullptr).ok());
    auto pong = harness::wait_report(config.label, "pong");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->payload["doc"], doc);
    EXPECT_EQ(opened.window->url(), "app://local/nav");
    while (auto hit = h().hits.rx.try_recv())
      ADD_FAILURE() << "server was asked for " << hit->path;
    EXPECT_EQ(h().app->window_labels(), std::vector<std::string>{config.label});
    harness::close_window(config.label);
  }
  h().thaw_clock();
}

// window.open, a script's navigation to a foreign origin and the shell plugin's open share one
// limit: within a second only the first of them starts the browser, whichever path it takes.
TEST_F(Navigation, OneLimitForEveryPathToTheBrowser) {
  h().local("/launch", harness::page(R"(
    (async () => {
      await oru.listen('go', e => {
        for (let i = 0; i < e.payload.times; ++i) {
          const url = e.payload.url + '?n=' + i;
          if (e.payload.how === 'open') window.open(url);
          else location.href = url;
        }
        report({stage: 'went', how: e.payload.how});
      });
      await report({stage: 'ready'});
    })();)"));
  const std::string foreign = "http://localhost:" + std::to_string(h().port);
  auto opened = harness::open_page(local_window("launch", "/launch"));
  ASSERT_TRUE(opened);
  h().freeze_clock();
  h().advance_clock(std::chrono::seconds(1));
  h().opened.clear();
  struct Step {
    const char* how; // "open", "location" or "shell" (what "plugin:shell|open" calls)
    const char* path;
    bool advance; // a second after the step before
  };
  // Each path leads once and is refused in the same second by each of the others.
  const std::vector<Step> steps = {
      {"open", "/a", false},    {"location", "/b", false}, {"shell", "/c", false},
      {"location", "/d", true}, {"open", "/e", false},     {"shell", "/f", false},
      {"shell", "/g", true},    {"open", "/h", false},     {"location", "/i", false},
  };
  std::vector<std::string> expected, seen;
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.how) + " " + s.path);
    if (s.advance) h().advance_clock(std::chrono::seconds(1));
    const std::string url = foreign + s.path;
    const bool leads = s.advance || expected.empty();
    const auto refused = h().backend->launches_refused();
    if (std::string(s.how) == "shell") {
      auto status = h().backend->open_external(url + "?n=0");
      EXPECT_EQ(status.ok(), leads);
      if (!status.ok()) {
        EXPECT_EQ(status.error(), "refused to open " + url + "?n=0 again within a second");
      }
    } else {
      // A burst of window.open, or one navigation (a page's next one would cancel it).
      const std::uint64_t times = std::string(s.how) == "open" ? 20 : 1;
      ASSERT_TRUE(
          h().app->emit_to("launch", "go", Json{{"how", s.how}, {"url", url}, {"times", times}})
              .ok());
      // The step is over once the limit refused every request of it but the one that leads
      // (which the system browser is given, below).
      ASSERT_TRUE(test_support::eventually(
          [&] { return h().backend->launches_refused() == refused + times - (leads ? 1 : 0); },
          harness::kWait));
    }
    if (leads) {
      expected.push_back(url + "?n=0");
      auto launched = h().opened.next();
      ASSERT_TRUE(launched);
      seen.push_back(*launched);
    }
  }
  h().thaw_clock();
  while (auto url = h().opened.rx.try_recv())
    seen.push_back(*url);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(opened.window->url(), "app://local/launch");
  harness::close_window("launch");
}

TEST_F(Geometry, SizesAndPositionsArePhysicalPixels) {
  h().local("/geo", harness::page("report({stage: 'ready'});"));
  auto config = local_window("geo", "/geo");
  config.width = 400;
  config.height = 300;
  // Made at a position, it opens there (an even one: a whole logical pixel at a scale of 2).
  auto listed = h().app->backend().available_monitors();
  ASSERT_FALSE(listed.empty());
  const shell::PhysicalPosition born{listed.front().position.x + 100,
                                     listed.front().position.y + 60};
  config.position = born;
  auto opened = harness::open_page(config);
  ASSERT_TRUE(opened);
  auto& w = *opened.window;
  auto scale = w.scale_factor();
  ASSERT_TRUE(scale.ok());
  if (const char* forced = std::getenv("QT_SCALE_FACTOR")) {
    EXPECT_DOUBLE_EQ(*scale, std::atof(forced));
  }
  auto physical = [&](double logical) { return static_cast<int>(std::lround(logical * *scale)); };
  EXPECT_EQ(w.inner_size().value(), (shell::PhysicalSize{physical(400), physical(300)}));
  EXPECT_EQ(w.outer_position().value(), born);
  auto monitor = w.current_monitor();
  ASSERT_TRUE(monitor.ok());
  EXPECT_DOUBLE_EQ(monitor->scale_factor, *scale);
  // The window's monitor is one of the listed ones, described alike.
  auto all = h().app->backend().available_monitors();
  ASSERT_FALSE(all.empty());
  auto same = std::find_if(all.begin(), all.end(), [&](const shell::Monitor& m) {
    return m.name == monitor->name && m.position == monitor->position && m.size == monitor->size &&
           m.scale_factor == monitor->scale_factor;
  });
  EXPECT_NE(same, all.end()) << monitor->name;

  struct Case {
    shell::PhysicalSize size;
    shell::PhysicalPosition position;
  };
  // Even values: every one of them is a whole logical pixel at a scale of 1 or 2.
  const std::vector<Case> cases = {
      {{640, 480}, {100, 120}},
      {{502, 402}, {0, 0}},
      {{800, 600}, {36, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size.width) + "x" + std::to_string(c.size.height));
    ASSERT_TRUE(w.set_size(c.size).ok());
    ASSERT_TRUE(w.set_position(c.position).ok());
    // Each position differs from the one before, so both reports come, in either order.
    bool resized = false, moved = false;
    ASSERT_TRUE(h().window_events.until([&](const harness::WindowEventSeen& e) {
      if (e.label != "geo") return false;
      resized |= e.event.kind == Kind::Resized && e.event.size == c.size;
      moved |= e.event.kind == Kind::Moved && e.event.position == c.position;
      return resized && moved;
    })) << "resized "
        << resized << ", moved " << moved;
    // Read on the main thread too: the calls run inline there instead of waiting on themselves.
    shell::Result<shell::PhysicalSize> inner = shell::PhysicalSize{};
    shell::Result<shell::PhysicalPosition> outer = shell::PhysicalPosition{};
    ASSERT_TRUE(h().app
                    ->run_on_main([&] {
                      inner = w.inner_size();
                      outer = w.outer_position();
                    })
                    .ok());
    ASSERT_TRUE(inner.ok() && outer.ok());
    EXPECT_EQ(*inner, c.size);
    EXPECT_EQ(*outer, c.position);
    EXPECT_EQ(w.outer_position().value(), c.position);
  }

  // The minimum size bounds later resizes, in the same units.
  ASSERT_TRUE(w.set_min_size(shell::PhysicalSize{600, 400}).ok());
  ASSERT_TRUE(w.set_size({200, 100}).ok());
  EXPECT_EQ(w.inner_size().value(), (shell::PhysicalSize{600, 400}));
  ASSERT_TRUE(w.set_min_size(std::nullopt).ok());
  ASSERT_TRUE(w.set_size({200, 100}).ok());
  EXPECT_EQ(w.inner_size().value(), (shell::PhysicalSize{200, 100}));
  EXPECT_FALSE(w.set_size({0, 100}).ok());
}

// Only absurd geometry is refused: sizes past the engine's limit, and positions where the window
// would meet no screen or whose coordinates would overflow on the way to the toolkit. A refused
// value leaves the window as it was; a window larger than the screen, or partly off it, is
// applied as asked.
TEST_F(Geometry, OnlyAbsurdSizesAndPositionsAreRefused) {
  h().local("/bounds", harness::page("report({stage: 'ready'});"));
  auto opened = harness::open_page(local_window("bounds", "/bounds"));
  ASSERT_TRUE(opened);
  auto& w = *opened.window;
  auto monitor = w.current_monitor();
  ASSERT_TRUE(monitor.ok());
  // The offscreen platform has one screen.
  const int x = monitor->position.x, y = monitor->position.y;
  const int width = monitor->size.width, height = monitor->size.height;

  const shell::PhysicalSize start{400, 300};
  const shell::PhysicalPosition place{x + 20, y + 30};
  ASSERT_TRUE(w.set_size(start).ok());
  ASSERT_TRUE(w.set_position(place).ok());
  // A position is checked for the window with its frame.
  const auto outer = w.outer_size().value();
  const std::string framed = std::to_string(outer.width) + "x" + std::to_string(outer.height);
  struct Refused {
    const char* name;
    std::function<shell::Status()> op;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"past the engine's limit",
       [&] {
         return w.set_size({16385, 300});
       },
       "window size 16385x300 is too large (at most 16384x16384)"},
      {"65535 square",
       [&] {
         return w.set_size({65535, 65535});
       },
       "window size 65535x65535 is too large (at most 16384x16384)"},
      {"a huge minimum",
       [&] {
         return w.set_min_size(shell::PhysicalSize{65535, 65535});
       },
       "window size 65535x65535 is too large (at most 16384x16384)"},
      {"wholly right of the screen",
       [&] {
         return w.set_position({x + width, y});
       },
       "window position " + std::to_string(x + width) + "," + std::to_string(y) + " puts a " +
           framed + " window off every screen"},
      {"wholly above it",
       [&] {
         return w.set_position({x, y - outer.height});
       },
       "window position " + std::to_string(x) + "," + std::to_string(y - outer.height) +
           " puts a " + framed + " window off every screen"},
      {"far off",
       [&] {
         return w.set_position({INT_MAX, INT_MIN});
       },
       "window position 2147483647,-2147483648 is too far off (at most 16384 either way)"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto s = c.op();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), c.error);
  }
  // Nothing changed, and the window still answers.
  EXPECT_EQ(w.inner_size().value(), start);
  EXPECT_EQ(w.outer_position().value(), place);
  EXPECT_EQ(w.title().value(), "bounds");

  // Partly off the screen, or larger than it: taken (where a real window manager puts them is
  // the end-to-end tests' to show; the offscreen platform nudges its frame).
  const std::vector<shell::PhysicalPosition> partly_off = {
      {x - 30, y + 50},
      {x - outer.width + 2, y - outer.height + 2},
      {x + width - 2, y + height - 2}}; // even: the same figures at scale 2
  for (const auto& at : partly_off) {
    SCOPED_TRACE(std::to_string(at.x) + "," + std::to_string(at.y));
    auto s = w.set_position(at);
    EXPECT_TRUE(s.ok()) << s.error();
  }
  const shell::PhysicalSize larger{width + 100, height + 50};
  ASSERT_TRUE(w.set_size(larger).ok());
  EXPECT_EQ(w.inner_size().value(), larger);
}

TEST_F(Closing, CloseRequestOnlyWhenTheUserAsks) {
  h().local("/closing", harness::page("oru.invoke('hold', {}); report({stage: 'ready'});"));
  struct Case {
    const char* name;
    bool by_user;
    std::vector<Kind> events;
  };
  const std::vector<Case> cases = {
      {"title-bar button", true, {Kind::CloseRequested, Kind::Destroyed}},
      {"close()", false, {Kind::Destroyed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = std::string("closing-") + (c.by_user ? "user" : "native");
    auto opened = harness::open_page(local_window(label, "/closing"));
    ASSERT_TRUE(opened);
    auto held = h().held.next();
    ASSERT_TRUE(held);
    h().window_events.clear();

    ASSERT_TRUE((c.by_user ? h().backend->request_close(label) : opened.window->close()).ok());
    std::vector<Kind> seen;
    ASSERT_TRUE(h().window_events.until([&](const harness::WindowEventSeen& e) {
      if (e.label != label) return false;
      if (e.event.kind == Kind::CloseRequested || e.event.kind == Kind::Destroyed)
        seen.push_back(e.event.kind);
      return e.event.kind == Kind::Destroyed;
    }));
    EXPECT_EQ(seen, c.events);
    harness::sync_main();

    EXPECT_EQ(h().app->window(label), nullptr);
    auto delivered = h().backend->deliver(label, "tick", "1");
    ASSERT_FALSE(delivered.ok());
    EXPECT_EQ(delivered.error(), "window not found: " + label);
    auto title = opened.window->title();
    ASSERT_FALSE(title.ok());
    EXPECT_EQ(title.error(), "window closed: " + label);
    EXPECT_FALSE(opened.window->close().ok());
    EXPECT_FALSE(h().backend->request_close(label).ok());
    // An answer to a call of the window that went is dropped, from any thread.
    auto responder = held->responder;
    h().app->runtime().spawn([responder] { responder->resolve("too late"); });
  }
}

TEST_F(Profile, PersistentWhenGivenAFolderOffTheRecordOtherwise) {
  h().local("/storage", harness::page("localStorage.setItem('k', 'v'); report({stage: 'ready', v: "
                                      "localStorage.getItem('k')});"));
  const auto folder = h().temp / "persist_webview";
  auto config = local_window("persist", "/storage");
  config.data_dir = folder;
  auto persistent = harness::open_page(config);
  ASSERT_TRUE(persistent);
  EXPECT_EQ(persistent.ready.payload["v"], "v");
  auto ephemeral = harness::open_page(local_window("ephemeral", "/storage"));
  ASSERT_TRUE(ephemeral);
  EXPECT_EQ(ephemeral.ready.payload["v"], "v");
  harness::close_window("persist");
  harness::close_window("ephemeral");

  EXPECT_TRUE(std::filesystem::exists(folder / "Local Storage"));
  // Nothing else of this run holds web storage: the other profile stayed in memory.
  std::vector<std::string> stray;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(h().temp)) {
    if (entry.path().filename() == "Local Storage" &&
        entry.path().string().rfind(folder.string(), 0) != 0)
      stray.push_back(entry.path().string());
  }
  EXPECT_EQ(stray, std::vector<std::string>{});
}

// A reserve window's page is made on its first use, not with the window: until then a window
// kept hidden in reserve costs no page process. A plain hidden window made beside it loads at
// once, and has done so before the reserve is used.
TEST_F(Reserve, PageIsLoadedOnFirstUseOnly) {
  h().local("/reserve", harness::page("report({stage: 'ready'});"));
  const std::vector<std::pair<std::string, std::function<core::Status(shell::Window&)>>> uses = {
      {"sized",
       [](shell::Window& w) {
         return w.set_size({200, 100});
       }},
      {"placed",
       [](shell::Window& w) {
         return w.set_position({10, 10});
       }},
      {"shown", [](shell::Window& w) { return w.show(); }},
  };
  auto asked_for = [](const std::string& path) {
    auto all = h().requested_assets();
    return std::count(all.begin(), all.end(), path);
  };
  for (const auto& [use, act] : uses) {
    auto reserve = local_window("reserve-" + use, "/reserve?" + use);
    reserve.visible = false;
    reserve.load_on_first_use = true;
    auto created = h().app->create_window(reserve);
    ASSERT_TRUE(created.ok()) << created.error();
    auto window = created.value();
    auto plain = local_window("plain-" + use, "/reserve?plain-" + use);
    plain.visible = false;
    ASSERT_TRUE(harness::open_page(plain)) << use;
    EXPECT_EQ(asked_for("/reserve?" + use), 0) << use;
    EXPECT_EQ(window->url(), std::string(shell::kLocalOrigin) + "/reserve?" + use);

    ASSERT_TRUE(act(*window).ok()) << use;
    EXPECT_TRUE(harness::wait_report(reserve.label, "ready")) << use;
    // Kept from then on: a second use loads nothing again.
    ASSERT_TRUE(window->hide().ok());
    ASSERT_TRUE(window->show().ok());
    harness::sync_main();
    EXPECT_EQ(asked_for("/reserve?" + use), 1) << use;
  }
}

TEST_F(Media, PlaysWithoutAGestureOnlyWhereAllowed) {
  // A short silent WAV, played as soon as the page loads: no user gesture ever happens here.
  h().local("/autoplay", harness::page(R"(
    const rate = 8000, n = 800, bytes = new Uint8Array(44 + n), v = new DataView(bytes.buffer);
    const text = (at, s) => [...s].forEach((c, i) => { bytes[at + i] = c.charCodeAt(0); });
    text(0, 'RIFF'); v.setUint32(4, 36 + n, true); text(8, 'WAVEfmt '); v.setUint32(16, 16, true);
    v.setUint16(20, 1, true); v.setUint16(22, 1, true); v.setUint32(24, rate, true);
    v.setUint32(28, rate, true); v.setUint16(32, 1, true); v.setUint16(34, 8, true);
    text(36, 'data'); v.setUint32(40, n, true); bytes.fill(128, 44);
    const audio = new Audio(URL.createObjectURL(new Blob([bytes], {type: 'audio/wav'})));
    audio.play().then(() => report({stage: 'ready', play: 'played'}),
                      e => report({stage: 'ready', play: e.name}));)"));
  const std::vector<std::pair<bool, std::string>> cases = {{false, "NotAllowedError"},
                                                           {true, "played"}};
  for (const auto& [allow, outcome] : cases) {
    auto config = local_window(allow ? "autoplay-on" : "autoplay-off", "/autoplay");
    config.allow_autoplay = allow;
    auto opened = harness::open_page(config);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened.ready.payload["play"], outcome) << config.label;
    harness::close_window(config.label);
  }
}

TEST_F(States, OperationsChangeWhatTheWindowReports) {
  h().local("/state", harness::page("report({stage: 'ready', href: location.href});"));
  auto opened = harness::open_page(local_window("state", "/state"));
  ASSERT_TRUE(opened);
  auto& w = *opened.window;
  struct Case {
    const char* name;
    std::function<shell::Status()> op;
    bool visible, minimized, maximized;
  };
  const std::vector<Case> cases = {
      {"hide", [&] { return w.hide(); }, false, false, false},
      {"show", [&] { return w.show(); }, true, false, false},
      {"minimize", [&] { return w.minimize(); }, true, true, false},
      {"show again", [&] { return w.show(); }, true, false, false},
      {"maximize", [&] { return w.maximize(); }, true, false, true},
      {"unmaximize", [&] { return w.unmaximize(); }, true, false, false},
      {"always on top", [&] { return w.set_always_on_top(true); }, true, false, false},
      {"developer tools", [&] { return w.open_devtools(); }, true, false, false},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.op().ok()) << c.name;
    EXPECT_EQ(w.is_visible().value(), c.visible) << c.name;
    EXPECT_EQ(w.is_minimized().value(), c.minimized) << c.name;
    EXPECT_EQ(w.is_maximized().value(), c.maximized) << c.name;
  }
  ASSERT_TRUE(w.set_title("Captions").ok());
  EXPECT_EQ(w.title().value(), "Captions");

  // A second window takes the focus from the first.
  auto other = harness::open_page(local_window("state-2", "/state"));
  ASSERT_TRUE(other);
  h().window_events.clear();
  ASSERT_TRUE(w.set_focus().ok());
  EXPECT_TRUE(harness::wait_window_event("state", Kind::Focused));
  EXPECT_TRUE(w.is_focused().value());
  ASSERT_TRUE(other.window->set_focus().ok());
  EXPECT_TRUE(harness::wait_window_event("state", Kind::Unfocused));
  EXPECT_FALSE(w.is_focused().value());

  ASSERT_TRUE(w.navigate("app://local/state?again").ok());
  auto again = harness::wait_report("state", "ready");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["href"], "app://local/state?again");
  EXPECT_EQ(w.url(), "app://local/state?again");
  auto bad = w.navigate("not a url");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid url: not a url");
}

} // namespace
