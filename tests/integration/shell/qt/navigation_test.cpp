// Origins and the navigation rule as plain tables.
#include "shell/qt/navigation.hpp"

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
    EXPECT_EQ(shell::qt::decide_navigation(c.url, allowed), c.page) << c.url;
    EXPECT_EQ(shell::qt::decide_new_window(c.url), c.new_window) << c.url;
  }
  EXPECT_EQ(shell::qt::decide_navigation("https://web.example.com/", {}),
            Navigation::OpenExternally);
}

} // namespace
