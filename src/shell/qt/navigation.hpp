#pragma once
// Origins and the main-frame navigation rule, kept free of Qt types so that they can be tested as
// plain tables.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace shell::qt {

// scheme://host[:port] of an absolute URL, lower case, default ports left out; "" when the URL
// has no host (about:blank, data:, file:, a relative or malformed URL).
std::string origin_of(const std::string& url);

enum class Navigation { Allow, OpenExternally, Refuse };

// The rule for a page-initiated main-frame navigation: the window's own local page (`own_url`, the
// page it was made with, when that is a local one) and the listed origins stay in the window; any
// other http(s) URL goes to the system browser; everything else, another local page included, is
// refused. A local page of another window would run here with this window's grants.
Navigation decide_navigation(const std::string& url,
                             const std::vector<std::string>& allowed_origins,
                             const std::string& own_url);

// Where a window.open() or target=_blank link goes: never a new window of ours.
Navigation decide_new_window(const std::string& url);

// The one budget of every path that starts the system browser (window.open, a navigation to a
// foreign origin, "plugin:shell|open"), for all windows together: a launch the user did not ask
// for by a gesture goes at most once a second. A gesture's launch always goes (the engine grants
// one per gesture) and starts the second anew.
class OpenerLimit {
public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // Whether a launch may go at `now`; one that may is counted.
  bool allow(TimePoint now, bool user_gesture);
  // The launches refused so far; read on any thread.
  std::uint64_t refused() const { return refused_.load(); }

private:
  std::optional<TimePoint> last_;
  std::atomic<std::uint64_t> refused_{0};
};

} // namespace shell::qt
