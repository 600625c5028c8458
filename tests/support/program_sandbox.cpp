/*
 * Runs the program under test in a folder of its own, with a session bus, an optional tray watcher
 * and the development web app beside it. The shared state is env_: the constructor points it below
 * the folder, start_bus adds the bus address, and start_web_app and launch hand it on as it
 * stands, so the bus must be started before whatever is to use it. The start methods return an
 * empty string on success and otherwise the reason. The free functions read files, variables and X
 * windows for the tests.
 */
#include "support/program_sandbox.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <httplib.h>
#include <sstream>

namespace test_support {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An unset variable and an empty one give the same result.
std::string env_or(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A file that cannot be opened reads as empty, which lets report() and diagnostics() run before
// the logs exist.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string run_output(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
      out.append(buffer, n);
    ::pclose(pipe);
  }
  // Trailing line feeds go, as in a shell's $(...), so a window id can be put straight into the
  // next command.
  while (!out.empty() && out.back() == '\n')
    out.pop_back();
  return out;
}

std::ostream& operator<<(std::ostream& os, const XGeometry& g) {
  return os << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

std::string visible_window(const std::string& title) {
  // The anchors keep out windows whose title merely contains this one. Of several matches the
  // first is taken, and none gives an empty string.
  return run_output("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null | head -1");
}

std::optional<XGeometry> x_geometry(const std::string& id) {
  std::istringstream in(run_output("xdotool getwindowgeometry --shell " + id + " 2>/dev/null"));
  XGeometry g;
  // The output is lines such as "WIDTH=800", and other keys are passed over. All four values must
  // turn up: a window that is gone prints none, found stays 0 and the result is nullopt.
  int found = 0;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq);
    const int value = std::atoi(line.c_str() + eq + 1);
    if (key == "X") g.x = value, ++found;
    if (key == "Y") g.y = value, ++found;
    if (key == "WIDTH") g.width = value, ++found;
    if (key == "HEIGHT") g.height = value, ++found;
  }
  return found == 4 ? std::optional(g) : std::nullopt;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++n;
  return n;
}

std::string ProgramSandbox::unavailable() {
  if (env_or("ORU_TEST_SERVICES") != "1" || env_or("DISPLAY").empty())
    return "needs scripts/test-services (an X server and a sound server)";
  return "";
}

fs::path ProgramSandbox::program() {
  return fs::path(env_or("ORU_BINARY_DIR")) / "orupa";
}

ProgramSandbox::ProgramSandbox(const std::string& prefix) : folder_(prefix), dir_(folder_.path()) {
  // The folder also serves as XDG_RUNTIME_DIR, which must be open to its owner alone (mode 0700).
  fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  // The inherited environment comes first, so that the settings below replace its HOME, XDG
  // folders and the rest.
  env_ = e2e::current_env();
  e2e::keep_below(dir_, env_);
  // The default ICE list's public STUN server is out of reach in a test network.
  env_["ORU_STUN_SERVER"] = "";
  // In a sanitizer build: the browser engine's own build frees with mismatched sizes, and on X
  // the software GL driver leaves allocations that no library can be blamed for.
  env_["ASAN_OPTIONS"] = "new_delete_type_mismatch=0:detect_leaks=0";
  env_["QTWEBENGINE_DISABLE_SANDBOX"] = "1";
}

ProgramSandbox::~ProgramSandbox() {
  // The bus goes last because the watcher is its client. Each reset kills the process group and
  // reaps its leader, before the members, the folder among them, are destroyed.
  for (auto* p : {&devapp_, &watcher_, &bus_})
    p->reset();
}

fs::path ProgramSandbox::log_file() const {
  // Follows from the XDG_DATA_HOME that keep_below sets, and has to change with it.
  return dir_ / "data" / "app.orupa" / "logs" / "orupa2-debug.log";
}

fs::path ProgramSandbox::store_file() const {
  return dir_ / "data" / "app.orupa" / "orupa.store";
}

std::string ProgramSandbox::start_bus(bool with_watcher) {
  const std::string bus = "unix:path=" + (dir_ / "bus").string();
  bus_ = std::make_unique<e2e::Process>(std::vector<std::string>{"dbus-daemon", "--session",
                                                                 "--nofork", "--nopidfile",
                                                                 "--address=" + bus},
                                        env_, dir_ / "bus.log");
  // An early exit of the daemon ends the wait too, so a failed start is reported without using up
  // the whole limit.
  wait_until([&] { return fs::exists(dir_ / "bus") || !bus_->running(); }, kProgramStepLimit);
  if (!bus_->running()) return "the session bus did not start: " + read_text(dir_ / "bus.log");
  // Processes take their environment when they start, so this reaches the watcher and those
  // started later, not the bus itself.
  env_["DBUS_SESSION_BUS_ADDRESS"] = bus;
  tray_ = std::make_unique<TrayHost>(dir_ / "watcher-ready", bus);
  if (!with_watcher) return "";
  watcher_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{"/usr/bin/python3", sni_watcher_script().string(),
                               (dir_ / "watcher-ready").string()},
      env_, dir_ / "watcher.log");
  wait_until([&] { return fs::exists(dir_ / "watcher-ready") || !watcher_->running(); },
             kProgramStepLimit);
  if (!watcher_->running())
    return "the tray watcher did not start: " + read_text(dir_ / "watcher.log");
  return "";
}

std::string ProgramSandbox::start_web_app(const e2e::Env& options) {
  // Asked before the start, because a foreign server on the port would satisfy the wait below in
  // place of this one.
  if (web_app_answers())
    return "port " + std::to_string(kDevappPort) + " is taken by another server";
  // A copy, so the web app's settings do not reach the program through launch().
  e2e::Env web_env = env_;
  web_env["DEVAPP_OUT"] = (dir_ / "devapp").string();
  web_env["DEVAPP_QUIET"] = "1";
  // The page's own players stay silent: on the speaker sink they would reach a loopback capture.
  web_env["DEVAPP_MUTE"] = "1";
  // Applied last, so a test's options can replace the defaults above.
  for (const auto& [k, v] : options)
    web_env[k] = v;
  devapp_ = std::make_unique<e2e::Process>(
      std::vector<std::string>{
          "node", (fs::path(env_or("ORU_SOURCE_DIR")) / "tools/devapp/server.mjs").string()},
      web_env, dir_ / "devapp.log");
  wait_until([&] { return !devapp_->running() || web_app_answers(); }, kProgramStepLimit);
  if (!devapp_->running())
    return "the development web app did not start: " + read_text(dir_ / "devapp.log");
  return "";
}

bool ProgramSandbox::web_app_answers() const {
  httplib::Client http("127.0.0.1", kDevappPort);
  // Keeps each probe short, since start_web_app calls this in a polling loop.
  http.set_connection_timeout(std::chrono::seconds(1));
  auto r = http.Get("/");
  return r && r->status == 200;
}

bool ProgramSandbox::page_invokes(const std::string& cmd, const Json& args) {
  httplib::Client http("127.0.0.1", kDevappPort);
  auto r = http.Post("/control", Json{{"cmd", cmd}, {"args", args}}.dump(), "application/json");
  // False stands for a failed connection as well as for any other status.
  return r && r->status == 204;
}

Json ProgramSandbox::report() const {
  // The file is rewritten in place: a half-written one does not parse and is read again later.
  auto j = Json::parse(read_text(dir_ / "devapp" / "report.json"), nullptr, false);
  // Text that does not parse gives a discarded value, which is no object either. Callers can rely
  // on an object, on which value() does not throw for a missing key.
  return j.is_object() ? j : Json::object();
}

int ProgramSandbox::page_count(const std::string& line) const {
  // A missing "counts" and a line not yet counted both give 0.
  return report().value("counts", Json::object()).value(line, 0);
}

std::unique_ptr<e2e::Process> ProgramSandbox::launch(const std::vector<std::string>& argv) const {
  // The caller owns the process, and destroying it kills the whole group.
  return std::make_unique<e2e::Process>(argv, env_, program_log());
}

std::string ProgramSandbox::diagnostics() const {
  return "---- program output:\n" + program_output() + "\n---- web app output:\n" +
         read_text(dir_ / "devapp.log") + "\n---- page report:\n" + report().dump() + "\n";
}

} // namespace test_support
