// Origins and the navigation rule as plain tables.
#include "shell/qt/navigation.hpp"

#include <chrono>
#include <gtest/gtest.h>

namespace {

using shell::qt::Navigation;

TEST(Origin, IsSchemeHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app://local/offline?x=1#top", "app://local"},
      {"app://local", "app://local"},
      {"https://Web.Example.COM/path", "https://web.example.com"},
      {"https://web.example.com:443/", "https://web.example.com"},
      {"http://127.0.0.1:3001/x", "http://127.0.0.1:3001"},
      {"http://localhost:80/", "http://localhost"},
      {"https://user:secret@web.example.com:8443/a", "https://web.example.com:8443"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"about:blank", ""},
      {"data:text/html,hi", ""},
      {"file:///etc/passwd", ""},
      {"/relative/path", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases)
    EXPECT_EQ(shell::qt::origin_of(url), origin) << url;
}

TEST(Navigation, StaysOnTheLocalPagesAndListedOriginsOnly) {
  const std::vector<std::string> allowed = {"https://web.example.com", "http://127.0.0.1:3001/"};
  struct Case {
    std::string url;
    Navigation page;       // a main-frame navigation
    Navigation new_window; // window.open() or target=_blank
  };
  const std::vector<Case> cases = {
      {"app://local/quickstart", Navigation::Allow, Navigation::Refuse},
      {"https://web.example.com/app?x=1", Navigation::Allow, Navigation::OpenExternally},
      {"https://WEB.example.com:443/", Navigation::Allow, Navigation::OpenExternally},
      {"http://127.0.0.1:3001/", Navigation::Allow, Navigation::OpenExternally},
      {"http://web.example.com/", Navigation::OpenExternally, Navigation::OpenExternally},
      {"https://web.example.com:8443/", Navigation::OpenExternally, Navigation::OpenExternally},
      {"https://web.example.com.evil.example/", Navigation::OpenExternally,
       Navigation::OpenExternally},
      {"http://127.0.0.1:3002/", Navigation::OpenExternally, Navigation::OpenExternally},
      {"app://other/page", Navigation::Refuse, Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse, Navigation::Refuse},
      {"data:text/html,<p>x</p>", Navigation::Refuse, Navigation::Refuse},
      {"javascript:alert(1)", Navigation::Refuse, Navigation::Refuse},
      {"mailto:someone@example.com", Navigation::Refuse, Navigation::Refuse},
      {"about:blank", Navigation::Refuse, Navigation::Refuse},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell::qt::decide_navigation(c.url, allowed, "app://local/quickstart"), c.page)
        << c.url;
    EXPECT_EQ(shell::qt::decide_new_window(c.url), c.new_window) << c.url;
  }
  EXPECT_EQ(shell::qt::decide_navigation("https://web.example.com/", {}, ""),
            Navigation::OpenExternally);
}

// A window stays on its own local page; any other local page, which would run with this window's
// grants, is refused as a foreign origin that cannot open in the browser would be.
TEST(Navigation, LocalPagesOnlyInTheirOwnWindow) {
  const std::vector<std::string> web = {"https://web.example.com"};
  const std::vector<std::string> local = {"app://local"};
  struct Case {
    std::string own, url;
    std::vector<std::string> allowed;
    Navigation expected;
  };
  const std::vector<Case> cases = {
      // The main window shows the web app: no local page is its own.
      {"https://web.example.com/cc", "app://local/", web, Navigation::Refuse},
      {"https://web.example.com/cc", "app://local/quickstart", web, Navigation::Refuse},
      {"https://web.example.com/cc", "app://LOCAL/aux", web, Navigation::Refuse},
      {"https://web.example.com/cc", "https://web.example.com/other", web, Navigation::Allow},
      // A local window keeps its own page, with any query or fragment.
      {"app://local/offline", "app://local/offline", local, Navigation::Allow},
      {"app://local/offline", "app://local/offline?retry=1#top", local, Navigation::Allow},
      {"app://local/offline", "app://local/", local, Navigation::Refuse},
      {"app://local/offline", "app://local/quickstart", local, Navigation::Refuse},
      {"app://local/aux", "app://local/aux/../offline", local, Navigation::Refuse},
      {"app://local/aux", "https://web.example.com/", local, Navigation::OpenExternally},
      // Listing the local origin grants no other local page.
      {"https://web.example.com/cc", "app://local/quickstart", local, Navigation::Refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::qt::decide_navigation(c.url, c.allowed, c.own), c.expected)
        << c.own << " -> " << c.url;
}

// One budget for window.open, foreign navigations and "plugin:shell|open" alike.
TEST(OpenerLimit, OneLaunchASecondWithoutAGesture) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  struct Step {
    std::chrono::milliseconds at;
    bool gesture;
    bool allowed;
  };
  const std::vector<Step> steps = {
      {0ms, false, true},
      {1ms, false, false},
      {999ms, false, false},
      {1000ms, false, true},
      {1200ms, true, true},
      {1300ms, true, true},
      {2000ms, false, false},
      {2300ms, false, true},
      {2300ms, false, false},
      {9000ms, false, true},
      {9100ms, false, false},
      // A clock held still and let go again may go back: the budget starts anew.
      {5000ms, false, true},
      {5500ms, false, false},
  };
  shell::qt::OpenerLimit limit;
  for (const auto& s : steps)
    EXPECT_EQ(limit.allow(t0 + s.at, s.gesture), s.allowed)
        << "at " << s.at.count() << " ms, gesture " << s.gesture;
}

} // namespace
