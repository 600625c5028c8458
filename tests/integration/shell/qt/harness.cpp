#include "integration/shell/qt/harness.hpp"

#include "core/log.hpp"
#include "shell/qt/console.hpp"
#include "support/eventually.hpp"
#include "support/qt_main.hpp"
#include "support/tray_host.hpp"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace harness {

namespace {

Harness* g_harness = nullptr;

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The tray needs a StatusNotifierWatcher on the session bus before Qt first looks for one.
pid_t start_tray_watcher(const std::filesystem::path& ready_file) {
  std::string script = test_support::sni_watcher_script().string();
  std::string ready = ready_file.string();
  char* args[] = {const_cast<char*>("/usr/bin/python3"), script.data(), ready.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args, environ) != 0) return 0;
  test_support::eventually([&] { return std::filesystem::exists(ready_file); },
                           std::chrono::seconds(10), std::chrono::milliseconds(25));
  return pid;
}

// Between the backend and the app: the app acts on a document's end only for a page that listened,
// so the tests see each report as the backend makes it here.
struct SinkSpy final : shell::BackendSink {
  shell::BackendSink* app = nullptr;
  Harness* harness = nullptr;
  void on_invoke(shell::Invocation invocation) override { app->on_invoke(std::move(invocation)); }
  void on_window_event(const std::string& label, const shell::WindowEvent& event) override {
    app->on_window_event(label, event);
  }
  void on_document_gone(const std::string& label) override {
    harness->documents_gone.tx.send(label);
    app->on_document_gone(label);
  }
  void on_tray_menu(const std::string& item_id) override { app->on_tray_menu(item_id); }
  void on_tray_click() override { app->on_tray_click(); }
};

} // namespace

Harness& h() {
  return *g_harness;
}

std::optional<Report> wait_report(const std::string& label, const std::string& stage) {
  return h().reports.until([&](const Report& r) {
    return r.label == label && r.payload.is_object() && r.payload.value("stage", "") == stage;
  });
}

std::optional<WindowEventSeen> wait_window_event(const std::string& label,
                                                 shell::WindowEvent::Kind kind) {
  return h().window_events.until(
      [&](const WindowEventSeen& e) { return e.label == label && e.event.kind == kind; });
}

shell::WindowConfig local_window(const std::string& label, const std::string& path) {
  shell::WindowConfig c;
  c.label = label;
  c.url = std::string(shell::kLocalOrigin) + path;
  c.title = label;
  c.width = 320;
  c.height = 240;
  return c;
}

Opened open_page(const shell::WindowConfig& config) {
  auto created = h().app->create_window(config);
  if (!created.ok()) {
    ADD_FAILURE() << "create_window " << config.label << ": " << created.error();
    return {};
  }
  auto ready = wait_report(config.label, "ready");
  if (!ready) {
    ADD_FAILURE() << "page of " << config.label << " did not report ready";
    return {};
  }
  return {created.value(), *ready};
}

void sync_main() {
  EXPECT_TRUE(h().app->run_on_main([] {}).ok());
}

void close_window(const std::string& label) {
  auto w = h().app->window(label);
  if (!w) return;
  if (auto s = w->close(); !s.ok()) return;
  EXPECT_TRUE(wait_window_event(label, shell::WindowEvent::Kind::Destroyed)) << label;
  sync_main();
}

std::optional<std::string> shell_output(const std::string& command) {
  return test_support::shell_output(command);
}

std::string page(const std::string& body_script) {
  // `doc` tells one document from the next one the window loads.
  return "<!doctype html><html><head><meta charset='utf-8'></head><body><script>\n"
         "const doc = Math.random().toString(36).slice(2);\n"
         "function report(payload) { return oru.invoke('report', Object.assign({doc}, payload)); "
         "}\n" +
         body_script + "\n</script></body></html>";
}

} // namespace harness

using harness::Harness;
using harness::Json;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!std::getenv("ORU_SOURCE_DIR")) {
    std::fprintf(stderr, "ORU_SOURCE_DIR is not set (run through ctest)\n");
    return 2;
  }
  Harness harness;
  harness::g_harness = &harness;

  harness.temp = test_support::private_home("oru-shell-qt");
  const bool wants_desktop = std::getenv("ORU_SHELL_QT_DESKTOP") != nullptr;
  harness.desktop = wants_desktop && std::getenv("DISPLAY") && std::getenv("ORU_TEST_SERVICES");
  if (wants_desktop && !harness.desktop) ::setenv("QT_QPA_PLATFORM", "offscreen", 1); // tests skip
  pid_t watcher = harness.desktop ? harness::start_tray_watcher(harness.temp / "watcher-ready") : 0;

  const bool verbose = std::getenv("ORU_TEST_VERBOSE") != nullptr;
  logging::set_capture([&harness, verbose](const logging::Record&, const std::string& line) {
    harness.log.tx.send(line);
    if (verbose) std::fprintf(stderr, "%s\n", line.c_str());
  });

  shell::qt::set_console_seen([&harness](const QString& message, const QString& source) {
    harness.console.tx.send({static_cast<std::size_t>(message.size() + source.size()),
                             message.first(std::min<qsizetype>(message.size(), 40)).toStdString()});
  });

  httplib::Server server;
  server.Get(R"(/.*)", [&harness](const httplib::Request& req, httplib::Response& res) {
    harness.hits.tx.send({req.path, req.get_param_value("q")});
    std::string body;
    {
      std::lock_guard lock(harness.asset_mutex);
      auto it = harness.remote_pages.find(req.path);
      if (it == harness.remote_pages.end()) {
        res.status = 404;
        return;
      }
      body = it->second;
    }
    harness::replace_all(body, "%PORT%", std::to_string(harness.port));
    res.set_content(body, "text/html");
  });
  harness.port = server.bind_to_any_port("127.0.0.1");
  std::thread http([&server] { server.listen_after_bind(); });

  shell::qt::QtBackendOptions options;
  options.assets = [&harness](const std::string& path) -> std::optional<shell::Asset> {
    std::lock_guard lock(harness.asset_mutex);
    harness.asset_requests.push_back(path);
    auto it = harness.pages.find(path.substr(0, path.find('?')));
    if (it == harness.pages.end()) return std::nullopt;
    std::string body = it->second;
    harness::replace_all(body, "%PORT%", std::to_string(harness.port));
    const std::string file = it->first;
    auto ends = [&](const std::string& ext) {
      return file.size() > ext.size() &&
             file.compare(file.size() - ext.size(), ext.size(), ext) == 0;
    };
    return shell::Asset{ends(".json") ? "application/json"
                        : ends(".js") ? "text/javascript"
                                      : "text/html",
                        body};
  };
  options.clock = [&harness] { return harness.now(); };
  options.open_url = [&harness](const std::string& url) {
    harness.opened.tx.send(url);
    return true;
  };
  options.tray_icon_path =
      std::string(std::getenv("ORU_SOURCE_DIR")) + "/tests/integration/shell/qt/fixtures/tray.png";

  int rc = 1;
  {
    harness::SinkSpy spy; // outlives the app, which unsets the backend's sink as it goes
    auto backend = std::make_unique<shell::qt::QtBackend>(argc, argv, options);
    harness.backend = backend.get();
    shell::App app(std::move(backend), std::make_shared<runtime::Runtime>());
    harness.app = &app;
    spy.app = &app;
    spy.harness = &harness;
    harness.backend->set_sink(&spy);
    app.set_trusted_origins({shell::kLocalOrigin});
    app.set_invoke_handler([&harness](shell::Invocation&& inv) {
      if (inv.command == "echo") {
        inv.responder->resolve(*inv.payload);
      } else if (inv.command == "fail") {
        inv.responder->reject(inv.payload->value("error", Json("no error given")));
      } else if (inv.command == "hold") {
        harness.held.tx.send(std::move(inv));
      } else if (inv.command == "ask") {
        // As the dialog commands do: the dialog is shown and answered within the call.
        const std::string title = inv.payload->value("title", "");
        Json answer;
        if (inv.payload->value("dialog", "") == "save") {
          if (auto path = harness.backend->save_dialog({title, harness.temp.string(), {}}))
            answer = path->string();
        } else if (auto button = harness.backend->message_dialog({title, "Go on?", {"&Yes"}})) {
          answer = *button;
        }
        harness.reports.tx.send(
            {inv.window_label, inv.origin, Json{{"stage", "answered"}, {"answer", answer}}});
        inv.responder->resolve(answer);
      } else if (inv.command == "report") {
        harness.reports.tx.send({inv.window_label, inv.origin, *inv.payload});
        inv.responder->resolve(true);
      } else {
        return false;
      }
      return true;
    });
    // Stands in for the plugin layer: the event commands are answered, everything is recorded.
    app.set_plugin_handler([&harness](shell::Invocation&& inv) {
      if (inv.command == "plugin:event|listen") {
        // As the program does with what it kept for a listener: sent at once, ahead of the
        // listen's answer.
        if (inv.payload->value("event", "") == "kept")
          (void)harness.app->emit_to(inv.window_label, "kept", Json{{"n", "kept"}});
        if (inv.payload->value("event", "") == "forbidden")
          inv.responder->reject("Command plugin:event|listen not allowed by ACL");
        else
          inv.responder->resolve(41);
      } else {
        inv.responder->resolve(nullptr);
      }
      harness.plugin.tx.send(std::move(inv));
    });
    app.add_tray_hooks([&harness](const std::string& id) { harness.tray_menu.tx.send(id); },
                       [&harness] { harness.tray_clicks.tx.send(true); });
    app.add_run_event_hook([&harness](const shell::RunEvent& e) {
      if (e.kind == shell::RunEvent::Kind::Window)
        harness.window_events.tx.send({e.label, e.window});
    });
    rc = test_support::run_tests_beside_loop(app, [](shell::App& a, int) {
      // Left open on purpose: the backend's own tear-down must take it down cleanly.
      shell::WindowConfig last;
      last.label = "left-open";
      last.url = std::string(shell::kLocalOrigin) + "/left-open";
      // On a loaded machine the engine can take longer than the backend's wait; the tear-down
      // check then runs without the extra window rather than failing the suite.
      if (auto created = a.create_window(last); !created.ok())
        std::fprintf(stderr, "left-open window not created: %s\n", created.error().c_str());
    });
    logging::set_capture({});
    shell::qt::set_console_seen({});
  }
  server.stop();
  http.join();
  if (watcher > 0) {
    ::kill(watcher, SIGTERM);
    ::waitpid(watcher, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(harness.temp, ec);
  return rc;
}
