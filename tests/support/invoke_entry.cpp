#include "support/invoke_entry.hpp"

#include "app/assembly.hpp"
#include "shell/fake/fake_backend.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string_view>

namespace {

using shell::Json;

class FixedMicrophone final : public platform::MicrophoneAccess {
public:
  core::Result<std::uint8_t> capability_status() override { return std::uint8_t{4}; }
  core::Result<std::uint8_t> request_access() override { return std::uint8_t{2}; }
};

// Reads give the same level whatever was written; the point of this part is the range check in
// write(). Its condition is negated as a whole so that NaN, for which both comparisons are false,
// aborts too.
class NullVolume final : public platform::MasterVolume {
public:
  core::Result<platform::MasterVolumeState> read() override {
    return platform::MasterVolumeState{0.25f, false};
  }
  core::Status write(std::optional<bool>, float level) override {
    if (!(level >= 0 && level <= 1)) std::abort(); // the clamp let something through
    return {};
  }
};

// The parts as the commands see them, answering at once.
class Conversation final : public app::Conversation {
public:
  core::Status setup() override { return {}; }
  bool ready() const override { return true; }
  bool live() const override { return false; }
  core::Result<Json> close() override { return core::err("closed"); }
  void shutdown() override {}
};

class Recorder final : public app::Recorder {
public:
  core::Status setup() override { return {}; }
  core::Result<Json> start(const std::string& d) override {
    // An empty device name gives the commands a failing start to pass on; other names succeed.
    if (d.empty()) return core::err("can't get output devices: none");
    return Json(nullptr);
  }
  bool stop(const std::string& d) override { return d == "mic"; }
  void stop_all() override {}
  core::Result<Json> input_device_names() override { return Json::array(); }
  void shutdown() override {}
};

struct World {
  // Nothing here moves this clock on, so waits that depend on it don't run out between inputs.
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<runtime::Runtime> runtime = std::make_shared<runtime::Runtime>(0, clock);
  shell::fake::FakeBackend* backend = nullptr;
  std::unique_ptr<shell::App> app;

  World() {
    auto b = std::make_unique<shell::fake::FakeBackend>();
    backend = b.get();
    app = std::make_unique<shell::App>(std::move(b), runtime);
    app::Options o;
    o.install_log = false;
    o.data_dir.reset();
    for (auto& base : o.endpoints.web_bases)
      base = "http://127.0.0.1:9"; // refuses: stays local
    app::assemble(*app, o,
                  {.conversation = std::make_shared<Conversation>(),
                   .recorder = std::make_shared<Recorder>(),
                   .analytics = std::make_shared<analytics::LogTracker>(),
                   .microphone = std::make_shared<FixedMicrophone>(),
                   .master_volume = std::make_shared<NullVolume>()},
                  /*single_instance=*/nullptr);
    // The parts are assembled before the loop starts, and the page is opened last, since commands
    // are invoked under its label.
    backend->start();
    shell::WindowConfig page;
    page.label = "page";
    page.url = "app://local/";
    if (!app->create_window(page).ok()) std::abort();
  }
};

World& world() {
  static World* w = new World; // lives for the process: fuzz inputs share it
  return *w;
}

} // namespace

int fuzz_invoke_one(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto nl = input.find('\n');
  // Without a newline, `nl` is npos and the whole input is the command name.
  std::string command(input.substr(0, nl));
  // A page's command name reaches us through JSON text, so it is always valid UTF-8.
  try {
    (void)Json(command).dump();
  } catch (const Json::type_error&) {
    // dump() throws on invalid UTF-8; such an input is skipped, not counted as a fault.
    return 0;
  }
  std::string_view rest = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
  std::optional<Json> payload;
  Json parsed = Json::parse(rest, nullptr, /*allow_exceptions=*/false);
  // Text that isn't JSON, the empty text included, leaves the payload absent, while the text
  // "null" gives a payload that is present and null. So "name" and "name\nnull" are different
  // calls.
  if (!parsed.is_discarded()) payload = std::move(parsed);

  auto& w = world();
  auto answer = w.backend->invoke("page", command, std::move(payload));
  if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "command %s was not answered\n", command.c_str());
    // An abort is how the fuzzer learns of a fault; the line printed before it names the command.
    std::abort();
  }
  auto [ok, value] = answer.get();
  if (!ok && !value.is_string()) {
    std::fprintf(stderr, "command %s was refused with a non-text error\n", command.c_str());
    std::abort();
  }
  // The answer must be writable to the page as JSON text (this throws on invalid UTF-8).
  (void)value.dump();
  return 0;
}
