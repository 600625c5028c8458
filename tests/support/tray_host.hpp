#pragma once
// The tests' stand-in for a desktop's tray host: the exported tray icon found through the
// stand-in StatusNotifierWatcher (sni_watcher.py), its menu read and clicked over D-Bus with
// gdbus, as a panel would.
#include "support/eventually.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_support {

// Runs a shell command and returns what it printed; nullopt when it failed.
inline std::optional<std::string> shell_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string out;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
    out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

// The watcher script, from the source tree the tests run from.
inline std::filesystem::path sni_watcher_script() {
  const char* source = std::getenv("ORU_SOURCE_DIR");
  return std::filesystem::path(source ? source : ".") / "tests/support/sni_watcher.py";
}

struct MenuItem {
  std::string id; // dbusmenu's, new with every menu
  std::string label;
};

inline std::vector<std::string> labels(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items)
    out.push_back(item.label);
  return out;
}

class TrayHost {
public:
  // Bounds against a hang, not speed goals.
  static constexpr std::chrono::milliseconds kLimit{10000};
  static constexpr std::chrono::milliseconds kPoll{25};

  // `watcher_ready` is the watcher's READY_FILE; `bus` the session bus address the calls use
  // (empty: the one of the environment).
  explicit TrayHost(std::filesystem::path watcher_ready, std::string bus = "")
      : items_file_(watcher_ready.string() + ".items"), bus_(std::move(bus)) {}

  // The bus name the tray icon registered with the watcher.
  std::optional<std::string> service() const {
    std::ifstream items(items_file_);
    std::string sender, service;
    if (!(items >> sender >> service)) return std::nullopt;
    return service.front() == '/' ? sender : service;
  }

  // The service once an icon registered (it does so shortly after it is shown).
  std::optional<std::string> await_service(std::chrono::milliseconds limit = kLimit) const {
    std::optional<std::string> found;
    eventually([&] { return (found = service()).has_value(); }, limit, kPoll);
    return found;
  }

  std::optional<std::string> call(const std::string& service, const std::string& path,
                                  const std::string& method, const std::string& args) const {
    const std::string bus = bus_.empty() ? "" : "DBUS_SESSION_BUS_ADDRESS='" + bus_ + "' ";
    return shell_output(bus + "timeout 10 gdbus call --session --dest '" + service +
                        "' --object-path " + path + " --method " + method + " -- " + args +
                        " 2>&1");
  }

  // The exported menu's items in order.
  std::vector<MenuItem> menu(const std::string& service) const {
    auto layout =
        call(service, "/MenuBar", "com.canonical.dbusmenu.GetLayout", "0 -1 \"['label']\"");
    std::vector<MenuItem> items;
    if (!layout) return items;
    std::regex item(R"(\((\d+), \{[^}]*'label': <'([^']*)'>)");
    for (auto it = std::sregex_iterator(layout->begin(), layout->end(), item);
         it != std::sregex_iterator(); ++it)
      items.push_back({(*it)[1], (*it)[2]});
    return items;
  }

  // Polls the exported menu until it shows `want` (the export follows the menu asynchronously);
  // the last menu read.
  std::vector<MenuItem> await_menu(const std::string& service, const std::vector<std::string>& want,
                                   std::chrono::milliseconds limit = kLimit) const {
    std::vector<MenuItem> items;
    eventually([&] { return labels(items = menu(service)) == want; }, limit, kPoll);
    return items;
  }

  // Clicks an item as a panel does.
  bool click(const std::string& service, const MenuItem& item) const {
    return call(service, "/MenuBar", "com.canonical.dbusmenu.Event",
                item.id + " clicked '<\"\">' 0")
        .has_value();
  }

private:
  std::string items_file_;
  std::string bus_;
};

} // namespace test_support
